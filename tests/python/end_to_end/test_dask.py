"""zeptrel.dask against in-process scoring, on a local cluster of two worker processes started
here, and on Dask's in-process schedulers; its refusals; and its import without the extra."""
import subprocess
import sys

import numpy as np
import pytest

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
cloudpickle = pytest.importorskip("cloudpickle")
dask = pytest.importorskip("dask")

import zeptrel.dask as zdask  # noqa: E402
from zeptrel.core.kelvane import BlockwiseAssociationMonitor  # noqa: E402

pytestmark = pytest.mark.end_to_end


@pytest.fixture(scope="module")
def client():
    # Worker processes are spawned with this process's environment, PYTHONPATH included.
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                  dashboard_address=None) as cluster, distributed.Client(cluster) as c:
        yield c


@pytest.fixture
def data(related_data):
    S, Z = related_data
    rng = np.random.default_rng(3)
    return np.concatenate([S, rng.normal(size=S.shape).astype(np.float32)]), \
        np.concatenate([Z, rng.normal(size=Z.shape).astype(np.float32)])


# Functions run on the workers, which cannot import this file: defined outside any importable
# module, they travel by value.
WORKER_HELPERS = """
def zeptrel_location():
    import zeptrel
    return zeptrel.__file__

def count_restores(dask_worker):
    # Counts, on this worker, the monitors restored from here on.
    from zeptrel.core.kelvane import BlockwiseAssociationMonitor
    worker = dask_worker
    worker.zeptrel_restores = 0
    restore = BlockwiseAssociationMonitor.from_dict

    def counted(d):
        worker.zeptrel_restores += 1
        return restore(d)

    BlockwiseAssociationMonitor.from_dict = staticmethod(counted)

def restores(dask_worker):
    return dask_worker.zeptrel_restores
"""
on_workers = {"__name__": "zeptrel_worker_helpers"}
exec(WORKER_HELPERS, on_workers)
zeptrel_location, count_restores, restores = (on_workers[name] for name in
                                              ("zeptrel_location", "count_restores", "restores"))


def test_workers_import_this_package(client):
    assert set(client.run(zeptrel_location).values()) == {zeptrel_location()}


# (row chunks, S column chunks, Z column chunks, how S is laid out before it becomes a Dask array)
LAYOUTS = [
    (100, -1, -1, "C"),
    (137, 2, 5, "F"),        # uneven rows; columns split, so both are rechunked into one
    ((1, 399, 400), -1, 4, "float64"),
]


@pytest.mark.parametrize("rows, s_cols, z_cols, layout", LAYOUTS)
def test_cluster_scores_equal_in_process_scores_bit_for_bit(client, fitted, data, rows, s_cols, z_cols, layout):
    monitor = fitted[0]
    S, Z = data
    S_in = {"C": S, "F": np.asfortranarray(S), "float64": S.astype(np.float64)}[layout]
    dS = da.from_array(S_in, chunks=(rows, s_cols))
    dZ = da.from_array(Z, chunks=(rows, z_cols))
    scores = zdask.score_batch(monitor, dS, dZ)
    assert scores.dtype == np.float64 and scores.chunks == (dS.chunks[0],)
    np.testing.assert_array_equal(scores.compute(), monitor.score_batch(S_in, Z))


def test_the_monitor_travels_once_and_each_worker_restores_it_once(client, fitted, data):
    monitor = fitted[0]
    monitor.tau *= 1.5  # a dictionary no earlier test has sent, whatever the fixture fits
    S, Z = data
    dS, dZ = da.from_array(S, chunks=(50, -1)), da.from_array(Z, chunks=(50, -1))
    scores = zdask.score_batch(monitor, dS, dZ)
    graph = dict(scores.__dask_graph__())
    assert sum(str(key).startswith("zeptrel-monitor-") for key in graph) == 1
    client.run(count_restores)
    for _ in range(2):  # the second run finds the monitors the first restored
        np.testing.assert_array_equal(scores.compute(), monitor.score_batch(S, Z))
    counts = client.run(restores)
    assert all(n <= 1 for n in counts.values()) and sum(counts.values()) >= 1, counts


def test_threads_of_one_process_share_restored_monitors_safely(fitted, data):
    monitor = fitted[0]
    S, Z = data
    refitted = BlockwiseAssociationMonitor.from_dict(monitor.to_dict())
    refitted.fit(S, Z[::-1])  # a second monitor, scored in the same graph
    dS, dZ = da.from_array(S, chunks=(7, -1)), da.from_array(Z, chunks=(7, -1))
    both = da.stack([zdask.score_batch(monitor, dS, dZ), zdask.score_batch(refitted, dS, dZ)])
    computed = both.compute(scheduler="threads", num_workers=8)
    np.testing.assert_array_equal(computed[0], monitor.score_batch(S, Z))
    np.testing.assert_array_equal(computed[1], refitted.score_batch(S, Z))


def test_refusals(fitted, data):
    monitor = fitted[0]
    S, Z = data
    dS, dZ = da.from_array(S, chunks=(100, -1)), da.from_array(Z, chunks=(100, -1))
    with pytest.raises(ValueError, match=r"same row chunks.*\(100, 100, 100, 100, 100, 100, 100, 100\).*\(80,"):
        zdask.score_batch(monitor, dS, dZ.rechunk((80, -1)))
    unknown = dS[dS[:, 0] > 0]
    with pytest.raises(ValueError, match="unknown size; call S.compute_chunk_sizes"):
        zdask.score_batch(monitor, unknown, dZ)
    with pytest.raises(ValueError, match="Z must be two-dimensional"):
        zdask.score_batch(monitor, dS, dZ[:, 0])
    with pytest.raises(TypeError, match="S must be a dask.array.Array, got numpy.ndarray"):
        zdask.score_batch(monitor, S, dZ)
    with pytest.raises(TypeError, match="monitor must be a BlockwiseAssociationMonitor, got dict"):
        zdask.score_batch(monitor.to_dict(), dS, dZ)
    with pytest.raises(RuntimeError, match="Detector not fit"):
        zdask.score_batch(BlockwiseAssociationMonitor(), dS, dZ)


@pytest.mark.parametrize("s_cols, z_cols, message", [
    (5, 4, "Z has 4 columns, the block layout needs 13"),
    (3, 13, "S has 3 columns, the monitor was fitted on 5"),
    (10, 13, "S has 10 columns, the monitor was fitted on 5"),
])
def test_a_width_that_is_not_the_monitors_is_refused_before_anything_runs(fitted, data, s_cols, z_cols, message):
    monitor = fitted[0]
    S, Z = data
    wide_S, wide_Z = np.hstack([S, S]), np.hstack([Z, Z])
    dS = da.from_array(wide_S[:, :s_cols], chunks=(100, 2))  # columns rechunked before the check
    dZ = da.from_array(wide_Z[:, :z_cols], chunks=(100, -1))
    with pytest.raises(ValueError, match=message):
        zdask.score_batch(monitor, dS, dZ)


def test_columns_past_the_layout_are_not_read_as_in_process(fitted, data):
    monitor = fitted[0]
    S, Z = data
    wide_Z = np.hstack([Z, Z])
    scores = zdask.score_batch(monitor, da.from_array(S, chunks=(100, -1)), da.from_array(wide_Z, chunks=(100, -1)))
    np.testing.assert_array_equal(scores.compute(scheduler="synchronous"), monitor.score_batch(S, wide_Z))


def test_chunk_errors_reach_the_caller_and_leave_the_monitor_usable(fitted, data):
    monitor = fitted[0]
    S, Z = data
    unreadable = S.astype(object)
    unreadable[450, 2] = "x"
    failing = zdask.score_batch(monitor, da.from_array(unreadable, chunks=(100, -1)),
                                da.from_array(Z, chunks=(100, -1)))
    with pytest.raises(ValueError, match="could not convert string to float: 'x'"):
        failing.compute(scheduler="sync")
    good = zdask.score_batch(monitor, da.from_array(S, chunks=(100, -1)), da.from_array(Z, chunks=(100, -1)))
    np.testing.assert_array_equal(good.compute(scheduler="sync"), monitor.score_batch(S, Z))


def shipped_monitor(scores):
    """The token and the value of the graph's one monitor key, as the module put it there."""
    graph = dict(scores.__dask_graph__())
    key = next(key for key in graph if str(key).startswith("zeptrel-monitor-"))
    return key.removeprefix("zeptrel-monitor-"), dask.get(graph, key)


@pytest.mark.parametrize("scheduler", ["sync", "cluster"])
def test_a_graph_that_carries_another_monitor_under_a_known_token_poisons_nothing(request, fitted, data, scheduler):
    monitor = fitted[0]
    S, Z = data
    other = BlockwiseAssociationMonitor.from_dict(monitor.to_dict())
    other.inv_cov = 2.0 * np.asarray(other.inv_cov)
    dS, dZ = da.from_array(S, chunks=(100, -1)), da.from_array(Z, chunks=(100, -1))
    genuine = zdask.score_batch(monitor, dS, dZ)
    token, _ = shipped_monitor(genuine)
    _, payload = shipped_monitor(zdask.score_batch(other, dS, dZ))
    # The other monitor's content for a block function that carries the genuine one's token. (Its
    # key is a name of its own: a scheduler still holding a key from one graph lends its value to
    # the next graph that names it, as Dask's keys promise; workers' caches must promise nothing.)
    carried = dask.delayed(payload, name=f"crafted-monitor-{token}", traverse=False)
    crafted = da.blockwise(zdask._ChunkScorer(token), "i", carried, None, dS, "ij", dZ, "ik", concatenate=True,
                           dtype=np.float64, meta=np.empty((0,), np.float64), name=f"crafted-{scheduler}")
    compute = ({"scheduler": "sync"} if scheduler == "sync"
               else {"scheduler": request.getfixturevalue("client").get})
    for _ in range(2):  # each order: the crafted graph first, then the genuine one, then again
        np.testing.assert_array_equal(crafted.compute(**compute), other.score_batch(S, Z))
        np.testing.assert_array_equal(genuine.compute(**compute), monitor.score_batch(S, Z))


def test_the_block_function_pickles_as_its_token():
    scorer = zdask._ChunkScorer("abc")
    pickle = __import__("pickle")
    for dumps, loads in [(cloudpickle.dumps, cloudpickle.loads), (pickle.dumps, pickle.loads)]:
        copy = loads(dumps(scorer))
        assert type(copy) is zdask._ChunkScorer and copy.token == "abc"
    with pytest.raises(TypeError, match="token"):
        zdask._ChunkScorer(b"abc")


# The start of the scripts below: a small fitted monitor and the graph that scores its rows.
SCRIPT_WITH_A_GRAPH = """
import os, threading
import dask.array as da, distributed, numpy as np
import zeptrel.dask as zdask
from zeptrel.core.kelvane import BlockwiseAssociationMonitor

def fitted_graph():
    rng = np.random.default_rng(0)
    S = rng.normal(size=(300, 6)).astype(np.float32)
    Z = (S @ rng.normal(size=(6, 8)) + 0.1 * rng.normal(size=(300, 8))).astype(np.float32)
    monitor = BlockwiseAssociationMonitor(hidden=(8,), context_dim=4, epochs=3)
    monitor.fit(S, Z)
    chunks = (70, -1)
    return monitor, S, Z, zdask.score_batch(monitor, da.from_array(S, chunks=chunks), da.from_array(Z, chunks=chunks))
"""

FORK_WHILE_ANOTHER_THREAD_HOLDS_THE_CACHE = SCRIPT_WITH_A_GRAPH + """
monitor, S, Z, scores = fitted_graph()
scores.compute(scheduler="sync")
holding, release = threading.Event(), threading.Event()

def hold_the_cache():
    with zdask._restored_monitors._lock:
        holding.set()
        release.wait()

threading.Thread(target=hold_the_cache).start()
holding.wait()
child = os.fork()
if child == 0:
    os._exit(0 if np.array_equal(scores.compute(scheduler="sync"), monitor.score_batch(S, Z)) else 1)
release.set()
print(os.waitstatus_to_exitcode(os.waitpid(child, 0)[1]))
"""


def test_a_child_forked_while_another_thread_holds_the_cache_scores(tmp_path):
    script = tmp_path / "fork_while_held.py"
    script.write_text(FORK_WHILE_ANOTHER_THREAD_HOLDS_THE_CACHE)
    result = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0 and result.stdout.strip() == "0", result.stderr


# distributed keeps block functions (in task state, caches and its threads) until the interpreter
# exits; the thread parked here holds a graph to the very end so that this happens on every run.
EXIT_AFTER_SCORING_ON_A_CLUSTER = SCRIPT_WITH_A_GRAPH + """
if __name__ == "__main__":
    monitor, S, Z, scores = fitted_graph()
    parked = dict(scores.__dask_graph__())
    threading.Thread(target=lambda graph: threading.Event().wait(), args=(parked,), daemon=True).start()
    with distributed.LocalCluster(n_workers=2, processes=True, threads_per_worker=1,
                                  dashboard_address=None) as cluster, distributed.Client(cluster):
        assert np.array_equal(scores.compute(), monitor.score_batch(S, Z))
    print("scored")
"""


def test_a_program_that_scored_on_a_cluster_exits_without_leak_reports(tmp_path):
    script = tmp_path / "score_and_exit.py"
    script.write_text(EXIT_AFTER_SCORING_ON_A_CLUSTER)
    result = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=240)
    assert result.returncode == 0 and result.stdout.strip() == "scored", result.stderr
    assert "leaked" not in result.stderr, result.stderr


@pytest.mark.parametrize("missing", ["dask", "distributed"])
def test_without_the_extra_the_import_error_names_it(missing):
    code = (f"import sys; sys.modules[{missing!r}] = None\n"
            "try:\n    import zeptrel.dask\n"
            "except ImportError as e:\n"
            "    print(e); print(type(e.__cause__).__name__, e.__cause__)\n")
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    message, cause = result.stdout.splitlines()
    assert "pip install 'zeptrel[dask]'" in message
    assert cause.startswith("ModuleNotFoundError") and missing in cause
