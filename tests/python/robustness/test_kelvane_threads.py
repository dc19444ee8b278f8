"""Monitors in a multi-threaded server: shared scoring, hot reloads, per-thread monitors, fits beside
scorers and fits that overlap. Every result is compared bit for bit with the single-threaded one.

Each case runs in its own interpreter, so that heap corruption fails the case instead of killing
the test run. ZEPTREL_STRESS_SECONDS sets how long each case hammers (default 2 s; raise it for a
soak run).
"""

import os
import subprocess
import sys
import textwrap

import pytest

pytestmark = [pytest.mark.threads, pytest.mark.sanitizer]

STRESS_SECONDS = float(os.environ.get("ZEPTREL_STRESS_SECONDS", "2"))

PRELUDE = """
import gc
import sys
import threading
import time

import numpy as np
import torch
from zeptrel.core.kelvane import BlockwiseAssociationMonitor

SECONDS = float(sys.argv[1])
NATIVE = sys.argv[2] == "native"
SMALL = dict(hidden=(16,), context_dim=8, epochs=3, dropout=0.1, lr=0.01)


def make_data(n, seed):
    rng = np.random.default_rng(seed)
    S = rng.normal(size=(n, 4)).astype(np.float32)
    W = rng.normal(size=(4, 12)).astype(np.float32)
    Z = (np.tanh(S @ W) + 0.1 * rng.normal(size=(n, 12))).astype(np.float32)
    return S, Z


def new_monitor(**config):
    monitor = BlockwiseAssociationMonitor(**{**SMALL, **config})
    monitor._use_native_engine = NATIVE
    return monitor


def restored(saved):
    monitor = BlockwiseAssociationMonitor.from_dict(saved)
    monitor._use_native_engine = NATIVE
    return monitor


def fitted(seed):
    monitor = new_monitor(random_state=seed)
    monitor.fit(*make_data(120, seed))
    return monitor


def assert_same_bits(result, expected, what="scores"):
    assert result.dtype == expected.dtype and result.shape == expected.shape, \
        f"{what}: {result.dtype} {result.shape} where {expected.dtype} {expected.shape} belongs"
    if result.tobytes() != expected.tobytes():
        differ = np.count_nonzero((result != expected) & ~(np.isnan(result) & np.isnan(expected)))
        raise AssertionError(f"{what}: {differ} of {result.size} entries differ, starting "
                             f"{result.ravel()[:3]} where {expected.ravel()[:3]} belongs")


def assert_same_fit(monitor, scores, reference, reference_scores):
    assert_same_bits(scores, reference_scores, "training scores")
    assert monitor.tau == reference.tau
    assert_same_bits(monitor.inv_cov, reference.inv_cov, "inv_cov")
    for (name, a), b in zip(monitor._model.state_dict().items(), reference._model.state_dict().values()):
        assert_same_bits(a.numpy(), b.numpy(), name)


def hammer(*bodies):
    '''Runs every body over and over, each in its own thread, until SECONDS have passed or one
    fails; re-raises the first failure. A body gets the number of rounds it has done so far.'''
    deadline = time.monotonic() + SECONDS
    stop = threading.Event()
    errors, rounds = [], [0] * len(bodies)

    def loop(i, body):
        try:
            while not stop.is_set() and time.monotonic() < deadline:
                body(rounds[i])
                rounds[i] += 1
        except BaseException as error:  # a failure in any thread ends them all
            errors.append(error)
            stop.set()

    threads = [threading.Thread(target=loop, args=(i, body)) for i, body in enumerate(bodies)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    if errors:
        raise errors[0]
    assert all(rounds), f"a thread never finished a round: {rounds}"
"""


def run_in_subprocess(body, engine="native", timeout=None):
    """Runs PRELUDE and `body` in a new interpreter with this one's environment and import path;
    the case passes when it exits with status 0."""
    source = PRELUDE + textwrap.dedent(body)
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    proc = subprocess.run([sys.executable, "-c", source, str(STRESS_SECONDS), engine], capture_output=True,
                          text=True, env=env, timeout=timeout or 120 + 10 * STRESS_SECONDS)
    assert proc.returncode == 0, f"exit status {proc.returncode}\n{proc.stdout[-3000:]}\n{proc.stderr[-6000:]}"


ENGINES = pytest.mark.parametrize("engine", ["native", "pytorch"])


@ENGINES
def test_threads_scoring_one_monitor_get_the_single_threaded_scores(engine):
    run_in_subprocess("""
        monitor = fitted(0)
        batches = [make_data(n, 100 + n) for n in (1, 7, 64, 300)]
        expected = [monitor.score_batch(S, Z) for S, Z in batches]
        single = monitor.score(batches[2][0][5], batches[2][1][5])

        def scorer(k):
            def body(round):
                i = (k + round) % len(batches)
                assert_same_bits(monitor.score_batch(*batches[i]), expected[i])
                assert monitor.score(batches[2][0][5], batches[2][1][5]) == single
            return body

        hammer(*(scorer(k) for k in range(8)))
    """, engine)


def test_scorers_beside_a_hot_reload_get_the_saved_monitors_scores():
    run_in_subprocess("""
        saved = fitted(0).to_dict()
        S, Z = make_data(50, 3)
        expected = restored(saved).score_batch(S, Z)
        current = [restored(saved)]

        def reloader(round):
            current[0] = restored(saved)  # the monitor it replaces is dropped here, under the scorers
            if round % 8 == 7:
                gc.collect()

        def scorer(round):
            assert_same_bits(current[0].score_batch(S, Z), expected)

        hammer(reloader, *[scorer] * 6)
    """)


def test_threads_with_their_own_monitors_replaced_now_and_then_score_exactly():
    run_in_subprocess("""
        saved = [fitted(seed).to_dict() for seed in (0, 1)]
        S, Z = make_data(50, 3)
        expected = [restored(d).score_batch(S, Z) for d in saved]

        def owner(k):
            d, wanted = saved[k % 2], expected[k % 2]
            mine = [restored(d)]

            def body(round):
                if round % 4 == 3:
                    mine[0] = restored(d)
                assert_same_bits(mine[0].score_batch(S, Z), wanted)
            return body

        hammer(*(owner(k) for k in range(6)))
    """)


@ENGINES
def test_scorers_of_one_monitor_beside_a_fit_of_another(engine):
    run_in_subprocess("""
        monitor = fitted(0)
        S, Z = make_data(50, 3)
        expected = monitor.score_batch(S, Z)
        training = make_data(200, 5)
        reference = new_monitor(random_state=1)
        reference_scores = reference.fit(*training)

        def fitter(round):
            other = new_monitor(random_state=1)
            assert_same_fit(other, other.fit(*training), reference, reference_scores)

        def scorer(round):
            assert_same_bits(monitor.score_batch(S, Z), expected)

        hammer(fitter, *[scorer] * 4)
    """, engine)


@ENGINES
def test_overlapping_fits_restore_the_thread_count_from_before_the_first(engine):
    # The second fit starts while the first trains with one thread, and ends after it.
    run_in_subprocess("""
        torch.set_num_threads(3)
        S, Z = make_data(2000, 5)
        training = dict(epochs=1500 if NATIVE else 6, patience=10**6)  # about half a second either way
        new_monitor(epochs=1).fit(S, Z)  # the first fit imports the covariance estimator

        def fit(delay):
            time.sleep(delay)
            new_monitor(**training).fit(S, Z)

        def count_in_a_new_thread():
            seen = []
            thread = threading.Thread(target=lambda: seen.append(torch.get_num_threads()))
            thread.start()
            thread.join()
            return seen[0]

        deadline = time.monotonic() + SECONDS
        trials = 0
        while trials == 0 or time.monotonic() < deadline:
            threads = [threading.Thread(target=fit, args=(delay,)) for delay in (0.0, 0.1)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            trials += 1
            assert torch.get_num_threads() == 3, (trials, torch.get_num_threads())
            assert count_in_a_new_thread() == 3, (trials, count_in_a_new_thread())
    """, engine)


@ENGINES
def test_concurrent_fits_give_the_monitors_of_sequential_fits(engine):
    run_in_subprocess("""
        settings = [dict(random_state=1, epochs=6), dict(random_state=2, epochs=6, batch_size=16)]
        data = [make_data(300, 11), make_data(300, 12)]

        def fit(i):
            monitor = new_monitor(**settings[i])
            return monitor, monitor.fit(*data[i])

        sequential = [fit(i) for i in range(2)]
        deadline = time.monotonic() + SECONDS
        trials = 0
        while trials == 0 or time.monotonic() < deadline:
            results = [None, None]
            start = threading.Barrier(2)

            def run(i):
                start.wait()
                results[i] = fit(i)

            threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join()
            trials += 1
            assert all(results), "a fit raised (its traceback is above)"
            for (monitor, scores), (reference, reference_scores) in zip(results, sequential):
                assert_same_fit(monitor, scores, reference, reference_scores)
    """, engine)
