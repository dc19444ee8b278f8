"""What fit keeps of its epochs (the loss record) and shows of them (an optional progress bar)."""

import sys

import numpy as np
import pytest

from zeptrel.core.kelvane import BlockwiseAssociationMonitor

SMALL = dict(hidden=(16,), context_dim=8, dropout=0.0, lr=0.01)


def make_data(n=120, seed=0):
    rng = np.random.default_rng(seed)
    S = rng.normal(size=(n, 4)).astype(np.float32)
    Z = (np.tanh(S @ rng.normal(size=(4, 12))) + 0.1 * rng.normal(size=(n, 12))).astype(np.float32)
    return S, Z


@pytest.mark.parametrize("native", [True, False], ids=["native", "pytorch"])
def test_the_loss_record_holds_one_mean_loss_per_epoch_run(native):
    S, Z = make_data()
    losses = {}
    for patience, epochs in ((10**6, 7), (1, 200)):  # every epoch; then an early stop
        # a large step makes training stall early
        monitor = BlockwiseAssociationMonitor(**{**SMALL, "lr": 0.5 if patience == 1 else 0.01},
                                              epochs=epochs, patience=patience)
        monitor._use_native_engine = native
        monitor.fit(S, Z)
        record = monitor.training_losses
        assert all(type(loss) is float and np.isfinite(loss) for loss in record)
        losses[patience] = record
    assert len(losses[10**6]) == 7 and losses[10**6][-1] < losses[10**6][0]
    early = losses[1]
    assert 1 < len(early) < 200
    assert early[-1] + 1e-5 >= min(early[:-1])  # the last epoch was the one that did not improve


def test_the_loss_record_is_the_same_on_both_engines_without_dropout():
    S, Z = make_data()
    records = []
    for native in (True, False):
        monitor = BlockwiseAssociationMonitor(**SMALL, epochs=5)
        monitor._use_native_engine = native
        monitor.fit(S, Z)
        records.append(monitor.training_losses)
    np.testing.assert_allclose(records[0], records[1], rtol=1e-4)


def test_the_loss_record_is_replaced_by_each_fit_and_not_saved():
    S, Z = make_data()
    monitor = BlockwiseAssociationMonitor(**SMALL, epochs=3)
    assert monitor.training_losses == []
    monitor.fit(S, Z)
    first = monitor.training_losses
    monitor.epochs = 5
    monitor.fit(S, Z)
    assert len(first) == 3 and len(monitor.training_losses) == 5 and monitor.training_losses is not first
    saved = monitor.to_dict()
    assert len(saved) == 22 and "training_losses" not in saved
    assert BlockwiseAssociationMonitor.from_dict(saved).training_losses == []


@pytest.mark.parametrize("native", [True, False], ids=["native", "pytorch"])
def test_fit_prints_nothing_unless_progress_is_asked_for(native, capsys):
    S, Z = make_data()
    monitor = BlockwiseAssociationMonitor(**SMALL, epochs=3)
    monitor._use_native_engine = native
    monitor.fit(S, Z)
    assert capsys.readouterr() == ("", "")
    pytest.importorskip("tqdm", reason="the progress bar needs tqdm, which comes with zeptrel[demo]")
    monitor.fit(S, Z, progress=True)
    shown = capsys.readouterr()
    assert shown.out == "" and "3/3" in shown.err
    assert "loss=" in shown.err and "best loss=" in shown.err


def test_progress_is_keyword_only():
    S, Z = make_data()
    with pytest.raises(TypeError, match="positional"):
        BlockwiseAssociationMonitor(**SMALL, epochs=1).fit(S, Z, True)


def test_progress_without_tqdm_names_it_before_anything_changes(monkeypatch):
    S, Z = make_data()
    monitor = BlockwiseAssociationMonitor(**SMALL, epochs=1)
    monkeypatch.setitem(sys.modules, "tqdm", None)  # what a missing package meets
    with pytest.raises(ImportError, match="tqdm"):
        monitor.fit(S, Z, progress=True)
    assert monitor._model is None and monitor.z_dim is None and monitor.training_losses == []
    monitor.fit(S, Z)  # without a bar tqdm is not needed
    assert monitor.fit_engine == "native"
