import json

import numpy as np
import pytest
import torch

from zeptrel.core.kelvane import BlockwiseAssociationMonitor

KEYS = ["type", "hidden", "context_dim", "epochs", "batch_size", "lr", "weight_decay", "dropout",
        "tau_quantile", "random_state", "patience", "device", "tau", "s_dim", "z_dim", "input_dim",
        "block_sizes", "s_engineer", "z_means", "z_scales", "inv_cov", "state_dict"]


def test_to_dict_keys_and_value_forms(fitted):
    monitor, *_ = fitted
    d = monitor.to_dict()
    assert list(d) == KEYS and d["type"] == "blockwise_association_monitor_v1" and d["device"] == "cpu"
    assert d["hidden"] == [32] and d["block_sizes"] == [5, 5, 3]
    assert all(type(v) is float for v in d["z_means"][0])
    assert list(d["state_dict"]) == list(monitor._model.state_dict())
    json.dumps(d)
    d["z_means"][0][0] = 123.0
    assert monitor.z_means[0][0] != 123.0


def test_json_round_trip_scores_bit_identically(fitted):
    monitor, S, Z, scores = fitted
    restored = BlockwiseAssociationMonitor.from_dict(json.loads(json.dumps(monitor.to_dict())))
    np.testing.assert_array_equal(restored.score_batch(S, Z), scores)
    assert restored.tau == monitor.tau and restored.inv_cov.dtype == np.float64
    assert not restored._model.training
    for a, b in zip(restored._model.state_dict().values(), monitor._model.state_dict().values()):
        assert torch.equal(a, b)
    assert restored.to_dict() == json.loads(json.dumps(monitor.to_dict()))


def test_optional_keys(fitted):
    monitor, S, Z, scores = fitted
    d = monitor.to_dict()
    for key in ("type", "epochs", "batch_size", "lr", "weight_decay", "tau_quantile", "random_state",
                "patience", "device"):
        del d[key]
    restored = BlockwiseAssociationMonitor.from_dict(d)
    assert (restored.epochs, restored.lr, restored.device) == (120, 0.001, "cpu")
    np.testing.assert_array_equal(restored.score_batch(S, Z), scores)
    d["inv_cov"] = None
    restored = BlockwiseAssociationMonitor.from_dict(d)
    assert restored.inv_cov is None
    with pytest.raises(RuntimeError, match="^Detector not fit/loaded$"):
        restored.score_batch(S, Z)
    with pytest.raises(RuntimeError, match="^Detector not fit$"):
        restored.to_dict()


@pytest.mark.parametrize(
    "mutate, error",
    [
        (lambda d: d.pop("block_sizes"), KeyError),  # no heads: the first head entry is unknown
        (lambda d: d.pop("hidden"), RuntimeError),  # shapes differ from the default (64, 64)
        (lambda d: d["state_dict"].pop("context.bias"), RuntimeError),
        (lambda d: d.update(state_dict=None), AttributeError),
        (lambda d: d.update(s_dim="wide"), ValueError),
    ],
)
def test_restoring_with_missing_or_wrong_entries_fails(fitted, mutate, error):
    monitor, *_ = fitted
    d = monitor.to_dict()
    mutate(d)
    with pytest.raises(error):
        BlockwiseAssociationMonitor.from_dict(d)


def test_dropout_default_renumbers_the_trunk(related_data):
    S, Z = related_data
    monitor = BlockwiseAssociationMonitor(hidden=(8, 8), epochs=1, dropout=0.0)
    monitor.fit(S, Z)
    d = monitor.to_dict()
    del d["dropout"]  # the default 0.05 puts the second trunk layer at position 3, not 2
    with pytest.raises(KeyError, match="backbone.2.weight"):
        BlockwiseAssociationMonitor.from_dict(d)


def test_missing_required_keys_are_reported_in_order(fitted):
    monitor, *_ = fitted
    d = monitor.to_dict()
    for key in ("tau", "s_dim", "z_dim", "input_dim", "s_engineer", "z_means", "z_scales", "state_dict"):
        partial = {k: v for k, v in d.items() if k != key}
        with pytest.raises(KeyError) as info:
            BlockwiseAssociationMonitor.from_dict(partial)
        assert info.value.args == (key,)
    with pytest.raises(KeyError) as info:
        BlockwiseAssociationMonitor.from_dict({})
    assert info.value.args == ("tau",)


def test_from_dict_takes_only_exact_dicts_and_leaves_input_alone(fitted):
    monitor, *_ = fitted

    class Sub(dict):
        pass

    for value in (None, Sub(), [("tau", 1.0)]):
        with pytest.raises(TypeError, match="Argument 'd' has incorrect type"):
            BlockwiseAssociationMonitor.from_dict(value)
    d = monitor.to_dict()
    snapshot = json.dumps(d)
    assert type(BlockwiseAssociationMonitor.from_dict(d)) is BlockwiseAssociationMonitor
    assert json.dumps(d) == snapshot


def test_saving_an_unfitted_monitor():
    with pytest.raises(RuntimeError, match="^Detector not fit$"):
        BlockwiseAssociationMonitor().to_dict()
