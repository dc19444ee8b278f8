import copy
import json
import math
import os
import resource
import subprocess
import sys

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
        (lambda d: d.pop("block_sizes"), ValueError),  # the empty layout covers none of z_dim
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


def negated(rows):
    return [[-v for v in row] for row in rows]


def with_entry(rows, i, j, value):
    rows = [list(row) for row in rows]
    rows[i][j] = value
    return rows


# Crafted files: each edit of a saved dictionary, the error and the words that name what is wrong.
CRAFTED = {
    "inv_cov negated": (lambda d: d.update(inv_cov=negated(d["inv_cov"])), ValueError,
                        "'inv_cov' is not positive semi-definite"),
    "inv_cov asymmetric": (lambda d: d.update(inv_cov=with_entry(d["inv_cov"], 0, 5, 3.0)), ValueError,
                           "'inv_cov' is not symmetric"),
    "inv_cov indefinite": (lambda d: d.update(inv_cov=np.diag([1.0] * 12 + [-1e-3]).tolist()), ValueError,
                           "'inv_cov' is not positive semi-definite"),
    "inv_cov NaN": (lambda d: d.update(inv_cov=with_entry(d["inv_cov"], 2, 2, math.nan)), ValueError,
                    "'inv_cov' holds values that are not finite"),
    "engineer scale 1e-40": (lambda d: d["s_engineer"]["scale"].__setitem__(1, 1e-40), ValueError,
                             "'scale' entry 1 is 1e-40; scales must be at least 1e-06"),
    "engineer scale inf": (lambda d: d["s_engineer"]["scale"].__setitem__(0, math.inf), ValueError,
                           "'scale' entry 0 is inf"),
    "engineer mean NaN": (lambda d: d["s_engineer"]["mean"].__setitem__(0, math.nan), ValueError,
                          "'mean' entry 0 is nan"),
    "z_dim above the layout": (lambda d: d.update(z_dim=14), ValueError,
                               r"'z_dim' is 14, but 'block_sizes' \(5, 5, 3\) covers 13 columns"),
    "z_dim beyond 64 bits": (lambda d: d.update(z_dim=10**400), ValueError, "'z_dim' is 1000"),
    "s_dim against the engineer": (lambda d: d.update(s_dim=6), ValueError,
                                   "'s_dim' is 6, but 's_engineer' was fitted on 5 context columns"),
    "input_dim against the engineer": (lambda d: d.update(input_dim=4), ValueError,
                                       "'input_dim' is 4, but 's_engineer' was fitted on 5"),
    "block_sizes empty": (lambda d: d.update(block_sizes=[]), ValueError,
                          r"'z_dim' is 13, but 'block_sizes' \(\) covers 0 columns"),
    "block_sizes wider than z_means": (lambda d: d.update(block_sizes=[5, 5, 3 + 10**9], z_dim=13 + 10**9),
                                       ValueError, "'z_means' block 2 has shape"),
    "dropout NaN": (lambda d: d.update(dropout=math.nan), ValueError, "'dropout' is nan"),
    "dropout negative": (lambda d: d.update(dropout=-0.5), ValueError, "'dropout' is -0.5"),
    "tau beyond float": (lambda d: d.update(tau=10**400), OverflowError,
                         "'tau' cannot be converted to float"),
    "tau infinite": (lambda d: d.update(tau=math.inf), ValueError, "'tau' is inf"),
    "s_dim not a number": (lambda d: d.update(s_dim="wide"), ValueError,
                           "'s_dim' cannot be converted to int"),
}


@pytest.mark.parametrize("mutate, error, words", CRAFTED.values(), ids=CRAFTED.keys())
def test_crafted_dictionaries_are_refused_naming_the_key(fitted, mutate, error, words):
    monitor, *_ = fitted
    d = monitor.to_dict()
    mutate(d)
    with pytest.raises(error, match=words):
        BlockwiseAssociationMonitor.from_dict(d)


def test_inverse_covariances_within_rounding_of_symmetric_and_definite_restore(fitted):
    # Inversion may leave a matrix a few units in the last place off symmetric, and a badly
    # conditioned one has eigenvalues within rounding of zero: such matrices restore.
    monitor, S, Z, scores = fitted
    d = json.loads(json.dumps(monitor.to_dict()))
    np.testing.assert_array_equal(BlockwiseAssociationMonitor.from_dict(d).score_batch(S, Z), scores)
    inv_cov = np.asarray(d["inv_cov"])
    off = inv_cov.copy()
    off[0, 5] += 1e-12 * np.abs(inv_cov).max()
    singular = np.outer(np.arange(1.0, 14.0), np.arange(1.0, 14.0))  # rank one
    nearly = np.diag([1.0] * 12 + [-1e-12])
    for matrix in (off, singular, nearly):
        d["inv_cov"] = matrix.tolist()
        np.testing.assert_array_equal(BlockwiseAssociationMonitor.from_dict(d).inv_cov, matrix)


NETWORK_WIDTHS = {
    "hidden": lambda d: d.update(hidden=[10**9]),
    "context_dim": lambda d: d.update(context_dim=10**9),
    "input_dim and engineer": lambda d: (d.update(input_dim=10**9, s_dim=10**9),
                                         d["s_engineer"].update(mean=None, scale=None)),
}

WIDTHS_UNDER_A_MEMORY_LIMIT = """
import json, resource, sys
from zeptrel.core.kelvane import BlockwiseAssociationMonitor
d = json.loads(sys.stdin.read())
resource.setrlimit(resource.RLIMIT_AS, (int(sys.argv[1]), int(sys.argv[1])))
try:
    BlockwiseAssociationMonitor.from_dict(d)
except RuntimeError as error:
    print(type(error).__name__, str(error).splitlines()[1])
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer's shadow memory needs more address space than any limit")
@pytest.mark.parametrize("mutate", NETWORK_WIDTHS.values(), ids=NETWORK_WIDTHS.keys())
def test_crafted_network_widths_are_refused_before_the_network_takes_memory(fitted, mutate):
    # A network 10**9 wide needs gigabytes: the stored weights' shapes refuse it first, with
    # PyTorch's own message, under an address-space limit far below what it would take.
    monitor, *_ = fitted
    d = copy.deepcopy(monitor.to_dict())
    mutate(d)
    usage = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
    limit = max(usage, 1 << 30) + (6 << 30)
    done = subprocess.run([sys.executable, "-c", WIDTHS_UNDER_A_MEMORY_LIMIT, str(limit)],
                          input=json.dumps(d), capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr[-2000:]
    assert done.stdout.startswith("RuntimeError \tsize mismatch for "), done.stdout
