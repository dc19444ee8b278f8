"""The monitor as its contract describes it, where earlier code drifted from it, and the faults that
contract leaves open, mended: each mend shows the fault it closes."""

import inspect
import re
import subprocess
import sys
import os
import textwrap
import threading
import warnings

import numpy as np
import pytest
import torch

from zeptrel.core.kelvane import BlockwiseAssociationMonitor, _BlockPredictor
from zeptrel.core.tolvern import NeuralFeatureEngineer

QUICK = dict(hidden=(16,), context_dim=8, epochs=5, dropout=0.0)
ENGINES = pytest.mark.parametrize("native", [True, False], ids=["native", "pytorch"])


def quick(native=True, **config):
    monitor = BlockwiseAssociationMonitor(**{**QUICK, **config})
    monitor._use_native_engine = native
    return monitor


def unpacking_error(value):
    """What the host itself raises for `_, mus, log_vars = value`."""
    try:
        _, mus, log_vars = value
    except (TypeError, ValueError) as error:
        return type(error), str(error)
    raise AssertionError("unpacked")


def run_fresh(source, timeout=120):
    """Runs `source` in a new interpreter with this one's import path; passes on exit status 0."""
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(source)], capture_output=True, text=True,
                          env=env, timeout=timeout)
    assert proc.returncode == 0, f"exit status {proc.returncode}\n{proc.stdout[-3000:]}\n{proc.stderr[-6000:]}"
    return proc.stdout


# ---------------------------------------------------------------------------------------------
# The described behaviour, where the code had drifted from it


class PlainScoreBatch(BlockwiseAssociationMonitor):
    """A subclass whose score_batch has the described signature, (S, Z) only."""

    def score_batch(self, S, Z):
        return BlockwiseAssociationMonitor.score_batch(self, S, Z) + 1.0


def score_through_a_plain_score_batch(fitted):
    monitor, S, Z, scores = fitted
    monitor.__class__ = PlainScoreBatch
    try:
        assert monitor.score(S[0], Z[0]) == pytest.approx(scores[0] + 1.0, rel=1e-6)
        assert monitor.score(S[0], Z[0], threads=1) == pytest.approx(scores[0] + 1.0, rel=1e-6)
        with pytest.raises(TypeError, match="threads"):  # asked for threads: they are passed on
            monitor.score(S[0], Z[0], threads=2)
    finally:
        monitor.__class__ = BlockwiseAssociationMonitor
    monitor.score_batch = lambda S, Z: np.array([7.0])
    try:
        assert monitor.score(S[0], Z[0]) == 7.0
    finally:
        del monitor.score_batch


class DoublingMonitor(BlockwiseAssociationMonitor):
    seen = []

    def _normalize_blocks(self, Z):
        self.seen.append(([m.copy() for m in self.z_means], self.block_sizes))
        return [2 * block for block in super()._normalize_blocks(Z)]


def fit_standardises_through_normalize_blocks(fitted):
    plain, S, Z, _ = fitted
    DoublingMonitor.seen.clear()
    doubling = DoublingMonitor(hidden=(32,), context_dim=16, epochs=40, lr=0.005, dropout=0.0)
    scores = doubling.fit(S, Z)
    means, layout = DoublingMonitor.seen[0]  # the call made by fit, with the new statistics
    assert layout == doubling.block_sizes
    for a, b in zip(means, doubling.z_means):
        np.testing.assert_array_equal(a, b)
    # trained on the blocks it scores: the training scores are as tight as a plain monitor's
    # (trained on other blocks than it scored, tau was 7 times the plain one)
    assert doubling.tau < 2 * plain.tau
    np.testing.assert_array_equal(doubling.score_batch(S, Z), scores)


class LockedEngineer(NeuralFeatureEngineer):
    """An engineer that copy.deepcopy cannot copy."""

    def __init__(self):
        super().__init__()
        self.lock = threading.Lock()


def fit_takes_an_engineer_deepcopy_refuses(fitted):
    _, S, Z, _ = fitted
    monitor = quick()
    monitor.s_engineer = LockedEngineer()
    monitor.fit(S, Z)
    learnt = monitor.s_engineer.mean_
    monitor.epochs = 0
    with pytest.raises(RuntimeError):
        monitor.fit(S + 1.0, Z)
    assert monitor.s_engineer.mean_ is learnt  # what the failed fit taught it is undone


def seeding_comes_first(fitted):
    _, S, Z, _ = fitted
    monitor = quick(random_state=1234, batch_size=0)
    torch.manual_seed(0), np.random.seed(0)
    with pytest.raises(ValueError, match="batch_size"):
        monitor.fit(S, Z)
    drawn = torch.rand(3), np.random.rand(3)
    torch.manual_seed(1234), np.random.seed(1234)
    torch.testing.assert_close(drawn[0], torch.rand(3), rtol=0, atol=0)
    np.testing.assert_array_equal(drawn[1], np.random.rand(3))


def settings_assigned_as_floats_are_used_as_they_are(fitted):
    _, S, Z, _ = fitted
    for name in ("epochs", "batch_size"):
        monitor = quick()
        setattr(monitor, name, 3.0)
        with pytest.raises(TypeError, match="'float' object cannot be interpreted as an integer"):
            monitor.fit(S, Z)
    lengths = {}
    for patience in (1, 1.5, 2):
        monitor = quick(epochs=200, lr=0.5)
        monitor.patience = patience
        monitor.fit(S, Z)
        lengths[patience] = len(monitor.training_losses)
    assert lengths[1.5] == lengths[2] != lengths[1]  # stagnant >= 1.5 first holds at 2


@pytest.fixture
def network_returning(monkeypatch):
    forward = _BlockPredictor.forward

    def install(make_result):
        monkeypatch.setattr(_BlockPredictor, "forward", lambda self, x: make_result(forward(self, x)))
    return install


def unpacking_messages_are_the_hosts(fitted, network_returning):
    _, S, Z, _ = fitted
    for make_result in (lambda out: out[:2], lambda out: (*out, None), lambda out: 5):
        expected = unpacking_error(make_result((1, 2, 3)))
        network_returning(make_result)
        with pytest.raises(expected[0]) as info:
            quick().fit(S, Z)
        assert str(info.value) == expected[1]


def iter_slices_is_a_generator(fitted):
    monitor = BlockwiseAssociationMonitor(block_sizes=(5, 5, 2))
    slices = monitor._iter_slices()
    assert inspect.isgenerator(slices)
    monitor.block_sizes = (1,)  # read when iteration begins
    assert next(slices) == (0, 1)
    slices.close()
    assert list(BlockwiseAssociationMonitor()._iter_slices()) == []


def normalize_blocks_slices_z_first(fitted):
    monitor = BlockwiseAssociationMonitor(block_sizes=(2, 2))
    with pytest.raises(TypeError):  # a list cannot be sliced by columns
        monitor._normalize_blocks([[1.0, 2.0, 3.0, 4.0]])
    with pytest.raises(IndexError):  # an array can: then the missing statistics show
        monitor._normalize_blocks(np.ones((1, 4), np.float32))


DEVIATIONS = {
    "1 score passes threads only when asked": score_through_a_plain_score_batch,
    "2 fit standardises through _normalize_blocks": fit_standardises_through_normalize_blocks,
    "3 any engineer fits, without a deep copy": fit_takes_an_engineer_deepcopy_refuses,
    "4 seeding comes before every refusal": seeding_comes_first,
    "5 epochs, batch_size and patience as they are": settings_assigned_as_floats_are_used_as_they_are,
    "6 the host's unpacking messages": unpacking_messages_are_the_hosts,
    "7 _iter_slices is a generator": iter_slices_is_a_generator,
    "8 _normalize_blocks slices Z before reading statistics": normalize_blocks_slices_z_first,
}


@pytest.mark.parametrize("case", list(DEVIATIONS.values()), ids=list(DEVIATIONS))
def test_the_described_behaviour(case, fitted, request):
    parameters = inspect.signature(case).parameters
    case(*[fitted if name == "fitted" else request.getfixturevalue(name) for name in parameters])


# ---------------------------------------------------------------------------------------------
# Mends


@pytest.mark.parametrize("shape", [(3, 13), (2, 1, 13), (2, 20)], ids=["3 rows", "2 rows of 1 x 13", "2 wide rows"])
def test_score_refuses_several_samples(fitted, shape):
    monitor, S, Z, scores = fitted
    z = np.resize(Z[:3], shape)
    # flattened, such a z used to score as its first row alone
    with pytest.raises(ValueError, match="score_batch"):
        monitor.score(S[0], z)
    with pytest.raises(ValueError, match="score_batch"):
        monitor.score(np.stack([S[0], S[0]]), Z[0])


@pytest.mark.parametrize("form", [lambda z: z, lambda z: z[None, :], lambda z: z[:, None],
                                  lambda z: z.reshape(1, 1, -1)],
                         ids=["vector", "one row", "one column", "1 x 1 x 13"])
def test_score_still_takes_one_sample_in_any_shape(fitted, form):
    monitor, S, Z, scores = fitted
    assert monitor.score(S[4], form(Z[4])) == pytest.approx(scores[4], rel=1e-6)


def test_set_device_changes_nothing_unless_it_succeeds(fitted, monkeypatch):
    monitor, S, Z, scores = fitted
    monkeypatch.setattr(torch.cuda, "is_available", lambda: True)
    model = monitor._model
    for name in ("cuda:x", "cuda"):  # PyTorch refuses the name; there is no CUDA device to move to
        with pytest.raises((RuntimeError, AssertionError)):
            monitor.set_device(name)
        assert monitor.device == "cpu" and monitor._torch_device == torch.device("cpu") and monitor._model is model
        assert all(p.device.type == "cpu" for p in model.parameters())
    # trimmed and lower-cased, as the test that chose CUDA read it
    for name in (" cuda", "CUDA", " Cuda:1 "):
        expected = torch.device(name.strip().lower())
        assert BlockwiseAssociationMonitor._resolve_device(name) == expected
        assert BlockwiseAssociationMonitor(device=name)._torch_device == expected
    monkeypatch.undo()
    np.testing.assert_array_equal(monitor.score_batch(S, Z), scores)


def test_a_native_fit_leaves_pytorch_thread_count_alone():
    # A thread whose first parallel PyTorch call came while a fit had set the count to 1 kept one
    # thread for good.
    run_fresh("""
        import sys, threading, types
        import numpy as np, torch
        from zeptrel.core.kelvane import BlockwiseAssociationMonitor

        torch.set_num_threads(3)
        seen = []

        class Bar:  # tqdm's place: the first epoch starts a thread that asks for its count
            def __init__(self, **kwargs):
                self.worker = None
            def set_postfix(self, *args, **kwargs):
                pass
            def update(self, n):
                if self.worker is None:
                    self.worker = threading.Thread(target=lambda: seen.append(torch.get_num_threads()))
                    self.worker.start()
                    self.worker.join()
            def close(self):
                pass

        sys.modules["tqdm"] = types.SimpleNamespace(tqdm=Bar)
        rng = np.random.default_rng(0)
        S = rng.normal(size=(300, 4)).astype(np.float32)
        Z = np.tanh(S @ rng.normal(size=(4, 8))).astype(np.float32)
        monitor = BlockwiseAssociationMonitor(epochs=3, hidden=(8,))
        monitor.fit(S, Z, progress=True)
        assert monitor.fit_engine == "native"
        assert seen == [3], seen
        assert torch.get_num_threads() == 3
    """)


@ENGINES
@pytest.mark.parametrize(
    "change, words",
    [
        (dict(epochs=0), r"\bepochs is 0\b"),
        (dict(epochs=-3), r"\bepochs is -3\b"),
        (dict(S=(3, 1, np.nan)), r"\bS row 3, column 1 is nan\b"),
        (dict(Z=(5, 2, np.inf)), r"\bZ row 5, column 2 is inf\b"),
        (dict(Z=(0, 12, -np.inf)), r"\bZ row 0, column 12 is -inf\b"),
    ],
    ids=["epochs 0", "epochs -3", "NaN in S", "inf in Z", "-inf in Z"],
)
def test_failed_training_names_its_cause(related_data, native, change, words):
    S, Z = (a.copy() for a in related_data)
    for name, target in (("S", S), ("Z", Z)):
        if name in change:
            row, column, value = change[name]
            target[row, column] = value
    monitor = quick(native, **{k: v for k, v in change.items() if k == "epochs"})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)
        with pytest.raises(RuntimeError) as info:
            monitor.fit(S, Z)
    assert str(info.value) == "Association monitor failed to train"
    assert info.value.__cause__ is not None and re.search(words, str(info.value.__cause__)), info.value.__cause__


@pytest.mark.parametrize(
    "S_form, Z_form, words",
    [
        (lambda S: S[:, 0], lambda Z: Z, r"\bS\b.*two-dimensional"),
        (lambda S: S, lambda Z: Z[:, 0], r"\bZ\b.*two-dimensional"),
        (lambda S: S[:1], lambda Z: Z[:1], r"\b1 row\b.*at least 2"),
        (lambda S: np.repeat(S[:1], 50, 0), lambda Z: np.repeat(Z[:1], 50, 0), r"\bsame sample\b"),
    ],
    ids=["1-D S", "1-D Z", "one row", "identical rows"],
)
def test_fit_refuses_data_it_cannot_learn_from_in_plain_words(related_data, S_form, Z_form, words):
    # (an IndexError, or NumPy's "Singular matrix", before)
    S, Z = related_data
    monitor = quick()
    with pytest.raises(ValueError, match=words):
        monitor.fit(S_form(S), Z_form(Z))
    assert monitor._model is None and monitor.z_means == []


def test_an_engineer_that_waits_for_another_fit_does_not_deadlock():
    # The library's lock was held around the engineer's fit_transform.
    run_fresh("""
        import threading
        import numpy as np
        from zeptrel.core.kelvane import BlockwiseAssociationMonitor
        from zeptrel.core.tolvern import NeuralFeatureEngineer

        rng = np.random.default_rng(0)
        S = rng.normal(size=(200, 4)).astype(np.float32)
        Z = np.tanh(S @ rng.normal(size=(4, 8))).astype(np.float32)
        small = dict(epochs=2, hidden=(8,), context_dim=4, dropout=0.1)
        alone = BlockwiseAssociationMonitor(**small, random_state=3)
        alone_scores = alone.fit(S, Z)

        class Waiting(NeuralFeatureEngineer):
            def fit_transform(self, S):
                other = BlockwiseAssociationMonitor(**small, random_state=3)
                scores = []
                worker = threading.Thread(target=lambda: scores.append(other.fit(S, Z)))
                worker.start()
                worker.join()
                np.testing.assert_array_equal(scores[0], alone_scores)
                return super().fit_transform(S)

        for native in (True, False):
            monitor = BlockwiseAssociationMonitor(**small, random_state=3)
            monitor._use_native_engine = native
            monitor.s_engineer = Waiting()
            monitor.fit(S, Z)
        print("done")
    """, timeout=60)


def test_a_child_forked_during_a_fit_fits_and_restores_its_thread_count():
    # A child forked while another thread was inside fit deadlocked on the generator lock, and
    # inherited the count of active fits, so that its fits never restored the thread count.
    run_fresh("""
        import os, threading, time
        import numpy as np, torch
        from zeptrel.core.kelvane import BlockwiseAssociationMonitor

        torch.set_num_threads(1)  # a forked child cannot use a parent's OpenMP pool in any case
        rng = np.random.default_rng(0)
        S = rng.normal(size=(300, 4)).astype(np.float32)
        Z = np.tanh(S @ rng.normal(size=(4, 8))).astype(np.float32)
        small = dict(epochs=2, hidden=(8,), context_dim=4, dropout=0.1)

        def monitor(native, **config):
            m = BlockwiseAssociationMonitor(**{**small, **config})
            m._use_native_engine = native
            return m

        monitor(True).fit(S, Z)  # every import done: a fork during an import hangs on its lock
        monitor(False).fit(S, Z)
        stop = threading.Event()

        def fitting():  # the PyTorch path: the generator lock on every batch, one thread meanwhile
            while not stop.is_set():
                monitor(False, epochs=50, patience=10**6, batch_size=8).fit(S, Z)

        worker = threading.Thread(target=fitting)
        worker.start()
        children = []
        for i in range(12):
            time.sleep(0.05)
            pid = os.fork()
            if pid == 0:
                status = 1
                try:
                    monitor(True).fit(S, Z)
                    torch.set_num_threads(2)
                    monitor(False).fit(S, Z)
                    status = 0 if torch.get_num_threads() == 2 else 3
                finally:
                    os._exit(status)
            children.append(pid)
        stop.set()
        worker.join()
        deadline = time.monotonic() + 60
        statuses = {}
        while len(statuses) < len(children) and time.monotonic() < deadline:
            for pid in children:
                if pid not in statuses:
                    done, status = os.waitpid(pid, os.WNOHANG)
                    if done:
                        statuses[pid] = os.waitstatus_to_exitcode(status)
            time.sleep(0.05)
        for pid in children:
            if pid not in statuses:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
        hung = len(children) - len(statuses)
        failed = [code for code in statuses.values() if code != 0]
        assert hung == 0 and not failed, f"{hung} of {len(children)} children hung; exit codes {failed}"
    """, timeout=150)


def test_a_seed_the_generators_refuse_leaves_later_fits_sound():
    # The refused seed throws while the fit's random stream is being made; that stream must not
    # stay registered as the generators' holder, or the next fit reads a dead stream's memory.
    run_fresh("""
        import numpy as np
        from zeptrel.core.kelvane import BlockwiseAssociationMonitor
        rng = np.random.default_rng(0)
        S, Z = rng.normal(size=(80, 3)).astype(np.float32), rng.normal(size=(80, 4)).astype(np.float32)
        for bad in (2**70, -1):
            try:
                BlockwiseAssociationMonitor(epochs=1, random_state=bad).fit(S, Z)
            except (RuntimeError, ValueError, OverflowError):
                pass
            else:
                raise AssertionError(f"random_state {bad} was accepted")
            filler = [bytearray(4096) for _ in range(256)]  # new objects over the dead stream's memory
            first = BlockwiseAssociationMonitor(epochs=2).fit(S, Z)
            again = BlockwiseAssociationMonitor(epochs=2).fit(S, Z)
            np.testing.assert_array_equal(first, again)
    """)
