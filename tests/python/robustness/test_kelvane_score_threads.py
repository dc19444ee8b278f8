# score_batch's `threads`: every thread count gives the one-thread scores bit for bit, whatever
# way the rows split into chunks, and bad counts are refused before anything is computed.
import os
import signal
import subprocess
import sys
import threading

import numpy as np
import pytest

from zeptrel.core.kelvane import BlockwiseAssociationMonitor

pytestmark = [pytest.mark.threads, pytest.mark.sanitizer]


@pytest.fixture(scope="module")
def fitted():
    rng = np.random.default_rng(3)
    S = rng.normal(size=(600, 6)).astype(np.float32)
    Z = np.tanh(S @ rng.normal(size=(6, 40))).astype(np.float32)
    monitor = BlockwiseAssociationMonitor(epochs=2)
    monitor.fit(S, Z)
    return monitor, rng


@pytest.mark.parametrize("rows", [1, 255, 257, 5003])
def test_every_thread_count_scores_bit_identically(fitted, rows):
    monitor, rng = fitted
    S = rng.normal(size=(rows, 6)).astype(np.float32)
    Z = rng.normal(size=(rows, 40)).astype(np.float32)
    Z[rows // 2, 3] = np.nan  # an unscorable row stays +inf on every count
    one = monitor.score_batch(S, Z)
    for threads in (0, 2, 4, np.int64(3)):
        np.testing.assert_array_equal(monitor.score_batch(S, Z, threads=threads), one)
    assert monitor.score(S[0], Z[0], threads=4) == one[0]


def test_the_pytorch_path_accepts_threads_and_ignores_them(fitted):
    monitor, rng = fitted
    S = rng.normal(size=(300, 6)).astype(np.float32)
    Z = rng.normal(size=(300, 40)).astype(np.float32)
    native = monitor.score_batch(S, Z)
    monitor._use_native_engine = False
    try:
        torch_scores = monitor.score_batch(S, Z, threads=4)
        np.testing.assert_array_equal(torch_scores, monitor.score_batch(S, Z))
    finally:
        del monitor._use_native_engine
    np.testing.assert_allclose(torch_scores, native, rtol=1e-4)


@pytest.mark.parametrize("threads, error, words", [
    (-1, ValueError, "positive number of threads"),
    (2.0, TypeError, "integer number of threads"),
    ("4", TypeError, "integer number of threads"),
    (None, TypeError, "integer number of threads"),
])
def test_bad_thread_counts_are_refused(fitted, threads, error, words):
    monitor, rng = fitted
    S = rng.normal(size=(4, 6)).astype(np.float32)
    Z = rng.normal(size=(4, 40)).astype(np.float32)
    for call in (lambda: monitor.score_batch(S, Z, threads=threads),
                 lambda: monitor.score(S[0], Z[0], threads=threads)):
        with pytest.raises(error, match=words):
            call()


def test_threads_is_keyword_only(fitted):
    monitor, rng = fitted
    S = rng.normal(size=(2, 6)).astype(np.float32)
    with pytest.raises(TypeError, match="positional"):
        monitor.score_batch(S, S, 2)


@pytest.mark.parametrize("threads", [1, 4])
def test_ctrl_c_stops_a_long_batch_on_any_thread_count(fitted, threads):
    monitor, rng = fitted
    S = rng.normal(size=(1_500_000, 6)).astype(np.float32)
    Z = rng.normal(size=(1_500_000, 40)).astype(np.float32)
    # a shell that starts the tests in the background leaves SIGINT ignored
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = threading.Timer(0.02, os.kill, (os.getpid(), signal.SIGINT))
    try:
        timer.start()
        with pytest.raises(KeyboardInterrupt):
            # Calls of about 50 ms on four threads, one after another, so that a timer that a
            # loaded machine runs late still lands inside one; the gaps between them are
            # microseconds.
            for _ in range(100):
                monitor.score_batch(S, Z, threads=threads)
    finally:
        timer.cancel()
        signal.signal(signal.SIGINT, previous)


SMALL_STACK_SCORER = """
import threading, warnings
import numpy as np
from zeptrel.core.kelvane import BlockwiseAssociationMonitor

warnings.simplefilter("ignore")
rng = np.random.default_rng(0)
S = rng.normal(size=(600, 4)).astype(np.float32)
Z = rng.normal(size=(600, 1024)).astype(np.float32)
def new_monitor():
    return BlockwiseAssociationMonitor(epochs=1, hidden=(16,), context_dim=8)
monitor = new_monitor()
fit_scores = monitor.fit(S, Z)
narrow = new_monitor()  # one sample's scratch of this width lies on the thread's stack
narrow.fit(S, Z[:, :128])
threading.stack_size(64 * 1024)
got = {}
def score_and_refit():
    got["batch"] = monitor.score_batch(S[:200], Z[:200])
    got["one"] = monitor.score(S[0], Z[0])
    got["narrow"] = narrow.score(S[0], Z[0, :128])
    got["fit"] = new_monitor().fit(S, Z, threads=2)
thread = threading.Thread(target=score_and_refit)
thread.start()
thread.join()
assert np.array_equal(got["batch"], monitor.score_batch(S[:200], Z[:200]))
assert got["one"] == got["batch"][0]
assert got["narrow"] == narrow.score_batch(S[:1], Z[:1, :128])[0]
assert np.array_equal(got["fit"], fit_scores)
"""


def test_a_thread_with_a_small_stack_scores_and_fits_a_wide_layer():
    # Servers shrink their threads' stacks. In a child process, so that a crash fails this test
    # instead of ending the run.
    # BLAS on one thread: the fit's calibration is not what this test is about, and under
    # ThreadSanitizer (make test-tsan) the uninstrumented BLAS threads would be reported as races.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), OPENBLAS_NUM_THREADS="1")
    proc = subprocess.run([sys.executable, "-c", SMALL_STACK_SCORER], capture_output=True, text=True, env=env,
                          timeout=300)
    assert proc.returncode == 0, f"exit status {proc.returncode}\n{proc.stderr[-3000:]}"


def test_counts_beyond_64_bits_are_refused_as_too_large(fitted):
    monitor, rng = fitted
    S = rng.normal(size=(4, 6)).astype(np.float32)
    Z = rng.normal(size=(4, 40)).astype(np.float32)
    for call in (lambda: monitor.score_batch(S, Z, threads=2**63),
                 lambda: monitor.score(S[0], Z[0], threads=2**64),
                 lambda: monitor.fit(S, Z, threads=2**63)):
        with pytest.raises(OverflowError, match="too large for a 64-bit number of threads"):
            call()


CORES_OF_THE_MASK = """
import os, threading
import numpy as np, torch
os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
torch.set_num_threads(1)
from zeptrel.core.kelvane import BlockwiseAssociationMonitor

rng = np.random.default_rng(0)
S = rng.normal(size=(300, 6)).astype(np.float32)
Z = np.tanh(S @ rng.normal(size=(6, 40))).astype(np.float32)
monitor = BlockwiseAssociationMonitor(epochs=1, hidden=(8,), context_dim=4)
monitor.fit(S, Z)
S, Z = np.tile(S, (1000, 1)), np.tile(Z, (1000, 1))
monitor.score_batch(S[:10], Z[:10])

def threads_now():
    return len(os.listdir("/proc/self/task"))

done, peak = threading.Event(), [0]
def count():
    while not done.is_set():
        peak[0] = max(peak[0], threads_now())
before = threads_now()
counter = threading.Thread(target=count)
counter.start()
for threads in (10**6, 64):
    monitor.score_batch(S, Z, threads=threads)
done.set()
counter.join()
print(peak[0] - before - 1)
"""


def test_scoring_starts_no_more_threads_than_the_affinity_mask_has_cores():
    # A process pinned to two cores: score_batch(threads=10**6) runs on two threads, as fit would.
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p), OPENBLAS_NUM_THREADS="1",
               OMP_NUM_THREADS="1")
    proc = subprocess.run([sys.executable, "-c", CORES_OF_THE_MASK], capture_output=True, text=True, env=env,
                          timeout=300)
    assert proc.returncode == 0, proc.stderr[-3000:]
    # The calling thread and one helper; ThreadSanitizer's runtime starts a thread of its own.
    sanitizer_threads = 1 if "libtsan" in os.environ.get("LD_PRELOAD", "") else 0
    assert int(proc.stdout.strip().splitlines()[-1]) <= 1 + sanitizer_threads
