"""Monitors and context engineers survive pickling, in this process and in a fresh one, as
multiprocessing, Dask and Ray use them: they score bit-identically and carry no process-local state."""
import pickle
import subprocess
import sys

import numpy as np
import pytest

from zeptrel.core.kelvane import BlockwiseAssociationMonitor
from zeptrel.core.tolvern import NeuralFeatureEngineer

pytestmark = pytest.mark.slow  # fresh interpreters

# Unpickles (what, S, Z) from stdin in a fresh interpreter and pickles what it makes of them.
CHILD = """
import pickle, sys
what, S, Z = pickle.load(sys.stdin.buffer)
if hasattr(what, "score_batch"):
    result = what.score_batch(S, Z) if what.tau is not None else what.fit(S, Z)
else:
    result = what.transform(S)
pickle.dump(result, sys.stdout.buffer)
"""


def in_fresh_process(what, S, Z):
    child = subprocess.run([sys.executable, "-c", CHILD], input=pickle.dumps((what, S, Z)),
                           capture_output=True, check=False)
    assert child.returncode == 0, child.stderr.decode()
    return pickle.loads(child.stdout)


def small_monitor():
    return BlockwiseAssociationMonitor(hidden=(32,), context_dim=16, epochs=40, lr=0.005, dropout=0.0)


@pytest.fixture(params=["fitted", "restored", "refitted"])
def ready_monitor(request, fitted):
    monitor, S, Z, _ = fitted
    if request.param == "restored":
        monitor = BlockwiseAssociationMonitor.from_dict(monitor.to_dict())
    elif request.param == "refitted":
        monitor = small_monitor()
        monitor.fit(S[::-1] * 2.0, Z[::-1])
        monitor.epochs = 25
        monitor.fit(S, Z)
    return monitor, S, Z


def test_ready_monitors_score_bit_identically_after_pickling(ready_monitor):
    monitor, S, Z = ready_monitor
    expected = monitor.score_batch(S, Z)
    copy = pickle.loads(pickle.dumps(monitor))
    np.testing.assert_array_equal(copy.score_batch(S, Z), expected)
    np.testing.assert_array_equal(in_fresh_process(monitor, S, Z), expected)
    assert copy.to_dict() == monitor.to_dict()


def test_an_unfitted_monitor_fits_the_same_after_pickling(related_data):
    S, Z = related_data
    monitor = small_monitor()
    copy = pickle.loads(pickle.dumps(monitor))
    with pytest.raises(RuntimeError, match="Detector not fit/loaded"):
        copy.score_batch(S, Z)
    in_child = in_fresh_process(monitor, S, Z)
    np.testing.assert_array_equal(copy.fit(S, Z), monitor.fit(S, Z))
    np.testing.assert_array_equal(in_child, monitor.score_batch(S, Z))


@pytest.mark.parametrize("fit", [False, True], ids=["unfitted", "fitted"])
def test_the_engineer_transforms_bit_identically_after_pickling(related_data, fit):
    S, _ = related_data
    engineer = NeuralFeatureEngineer()
    if fit:
        engineer.fit_transform(S)
        np.testing.assert_array_equal(in_fresh_process(engineer, S, None), engineer.transform(S))
    copy = pickle.loads(pickle.dumps(engineer))
    assert copy.to_dict() == engineer.to_dict()
    if fit:
        np.testing.assert_array_equal(copy.transform(S), engineer.transform(S))


def test_a_pickle_carries_only_the_monitors_own_attributes(fitted):
    monitor, S, Z, _ = fitted
    before_scoring = pickle.dumps(monitor)
    for _ in range(2):  # the second call is served by the scoring engine the first one built
        monitor.score_batch(S, Z)
    assert pickle.dumps(monitor) == before_scoring
    copy = pickle.loads(before_scoring)
    assert set(vars(copy)) == set(vars(BlockwiseAssociationMonitor()))
    assert copy._model is not monitor._model and not copy._model.training
