import numpy as np
import pytest
import torch

from eager_reference import eager_fit, eager_fit_and_calibrate
from zeptrel.core.kelvane import BlockwiseAssociationMonitor


def test_fit_matches_hand_written_eager_loop(related_data):
    S, Z = related_data
    config = dict(hidden=(16,), context_dim=8, epochs=6, dropout=0.1, patience=3, block_sizes=(5, 5, 3),
                  batch_size=50)
    monitor = BlockwiseAssociationMonitor(**config)
    monitor._use_native_engine = False
    scores = monitor.fit(S, Z)
    reference, reference_scores = eager_fit_and_calibrate(BlockwiseAssociationMonitor(**config), S, Z)
    for (name, ours), theirs in zip(monitor._model.state_dict().items(), reference._model.state_dict().values()):
        torch.testing.assert_close(ours, theirs, rtol=0, atol=0, msg=name)
    np.testing.assert_array_equal(scores, reference_scores)
    assert monitor.tau == reference.tau
    assert not monitor._model.training


def test_fit_sets_state_and_returns_training_scores(fitted):
    monitor, S, Z, scores = fitted
    assert scores.shape == (len(S),) and scores.dtype == np.float64
    assert (monitor.s_dim, monitor.z_dim, monitor.input_dim) == (5, 13, 5)
    assert monitor.block_sizes == (5, 5, 3)
    assert [m.dtype for m in monitor.z_means] == [np.float32] * 3
    np.testing.assert_allclose(monitor.z_scales[2], Z[:, 10:].std(0) + 1e-6, rtol=1e-5)
    assert monitor.inv_cov.shape == (13, 13)
    assert monitor.tau == float(np.quantile(scores, monitor.tau_quantile))
    np.testing.assert_array_equal(monitor.score_batch(S, Z), scores)


def test_detects_activations_that_belong_to_another_context(fitted):
    monitor, S, Z, scores = fitted
    shuffled = monitor.score_batch(S, np.roll(Z, 1, axis=0))
    assert np.median(shuffled) > 5 * np.median(scores)
    assert np.mean(shuffled > monitor.tau) > 0.7


def test_same_seed_same_result(related_data):
    S, Z = related_data
    runs = [BlockwiseAssociationMonitor(hidden=(8,), epochs=3).fit(S, Z) for _ in range(2)]
    np.testing.assert_array_equal(*runs)


@pytest.mark.parametrize("tau_quantile, pick", [(1.0, np.max), (0.0, np.min)])
def test_tau_quantile_extremes(related_data, tau_quantile, pick):
    S, Z = related_data
    monitor = BlockwiseAssociationMonitor(hidden=(8,), epochs=2, tau_quantile=tau_quantile)
    assert monitor.tau == pick(monitor.fit(S, Z)) or monitor.tau == pick(monitor.score_batch(S, Z))


def test_layout_errors_and_layout_reuse(related_data):
    S, Z = related_data
    monitor = BlockwiseAssociationMonitor(block_sizes=(4, 4))
    with pytest.raises(ValueError) as info:
        monitor.fit(S, Z[:, :10])
    assert str(info.value) == "Block sizes (4, 4) do not sum to z_dim=10"
    assert monitor.z_dim is None and monitor._model is None  # a fit that raises changes nothing
    monitor = BlockwiseAssociationMonitor(hidden=(8,), epochs=1)
    monitor.fit(S[:, :2], Z[:, :6])
    assert monitor.block_sizes == (2, 2, 2)
    with pytest.raises(ValueError, match="do not sum to z_dim=13"):
        monitor.fit(S, Z)
    monitor.block_sizes = None
    monitor.fit(S, Z)
    assert monitor.block_sizes == (5, 5, 3)


@pytest.mark.parametrize("epochs, batch_size", [(0, 64), (-1, 64)])
def test_no_epoch_means_failure_and_threads_restored(related_data, epochs, batch_size):
    S, Z = related_data
    torch.set_num_threads(3)
    monitor = BlockwiseAssociationMonitor(epochs=epochs, batch_size=batch_size)
    with pytest.raises(RuntimeError, match="^Association monitor failed to train$"):
        monitor.fit(S, Z)
    assert torch.get_num_threads() == 3
    assert monitor._model is None and monitor.inv_cov is None and monitor.z_dim is None


def test_non_finite_inputs_fail_to_train(related_data):
    S, Z = related_data
    Z = Z.copy()
    Z[0, 0] = np.nan
    with pytest.raises(RuntimeError, match="Association monitor failed to train"):
        BlockwiseAssociationMonitor(hidden=(8,), epochs=2).fit(S, Z)


@pytest.mark.parametrize("batch_size", [0, -5])
def test_batch_size_below_one_is_refused_before_anything_changes(related_data, batch_size):
    S, Z = related_data
    monitor = BlockwiseAssociationMonitor(batch_size=batch_size)
    with pytest.raises(ValueError, match="batch_size"):
        monitor.fit(S, Z)
    assert monitor.s_dim is None and monitor.block_sizes is None


def test_thread_count_restored_after_an_exception_in_training(related_data, monkeypatch):
    S, Z = related_data
    torch.set_num_threads(2)
    seen = []

    def exploding_clip(parameters, max_norm):
        seen.append(torch.get_num_threads())
        raise KeyboardInterrupt

    monkeypatch.setattr(torch.nn.utils, "clip_grad_norm_", exploding_clip)
    monitor = BlockwiseAssociationMonitor(hidden=(8,), epochs=2)
    monitor._use_native_engine = False
    with pytest.raises(KeyboardInterrupt):
        monitor.fit(S, Z)
    assert seen == [1] and torch.get_num_threads() == 2
    assert monitor._model is None and monitor.z_means == []


def test_a_threshold_quantile_outside_0_1_leaves_the_monitor_unfitted(related_data):
    S, Z = related_data
    monitor = BlockwiseAssociationMonitor(hidden=(8,), epochs=2, tau_quantile=1.5)
    with pytest.raises(ValueError):
        monitor.fit(S, Z)
    assert monitor._model is None and monitor.inv_cov is None and monitor.tau is None


def test_patience_and_batches(related_data):
    S, Z = related_data
    for patience in (0, 1):
        monitor = BlockwiseAssociationMonitor(hidden=(8,), epochs=50, patience=patience, lr=0.5)
        _, _, epochs_run = eager_fit(monitor, S, Z)
        assert epochs_run < 50
    monitor = BlockwiseAssociationMonitor(hidden=(8,), epochs=1, batch_size=10_000)
    monitor.fit(S[:130].tolist(), Z[:130].tolist())  # nested lists are converted too
    assert monitor.input_dim == 5


def test_score_batch_and_score(fitted):
    monitor, S, Z, scores = fitted
    assert monitor.score(S[3], Z[3]) == pytest.approx(scores[3], rel=1e-5)
    assert monitor.score(s=S[3:4], z=Z[3:4]) == monitor.score(S[3], Z[3])
    assert isinstance(monitor.score(S[3], Z[3]), float)
    wide = np.hstack([Z, np.full((len(Z), 2), 1e9, np.float32)])
    np.testing.assert_array_equal(monitor.score_batch(S, wide), scores)  # columns past the blocks are ignored
    np.testing.assert_allclose(monitor.score_batch(S[:7].tolist(), Z[:7].tolist()), scores[:7], rtol=1e-6)
    assert (scores >= 0).all()


def test_scoring_before_fit_raises():
    monitor = BlockwiseAssociationMonitor()
    for call in (lambda: monitor.score_batch(np.zeros((1, 2)), np.zeros((1, 2))),
                 lambda: monitor.score(np.zeros(2), np.zeros(2))):
        with pytest.raises(RuntimeError, match="^Detector not fit/loaded$"):
            call()
