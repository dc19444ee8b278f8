"""The native CPU engine against the PyTorch path of the same monitor."""

import signal
import threading
import time

import numpy as np
import pytest
import torch

from zeptrel.core.kelvane import BlockwiseAssociationMonitor


def fit_both(S, Z, **config):
    monitors = {}
    for native in (True, False):
        monitor = BlockwiseAssociationMonitor(**config)
        monitor._use_native_engine = native
        monitor.fit(S, Z)
        monitors[native] = monitor
    return monitors[True], monitors[False]


def torch_path_scores(monitor, S, Z):
    monitor._use_native_engine = False
    try:
        return monitor.score_batch(S, Z)
    finally:
        monitor._use_native_engine = True


@pytest.mark.parametrize(
    "config",
    [
        dict(hidden=(16, 16), context_dim=8, epochs=4, dropout=0.0),
        dict(hidden=(), context_dim=8, epochs=3, dropout=0.0, block_sizes=(13,), batch_size=7),
        # a large step makes training stall early: both engines must stop at the same epoch
        dict(hidden=(16,), context_dim=8, epochs=60, dropout=0.0, lr=0.05, patience=1),
    ],
)
def test_without_dropout_both_engines_follow_the_same_trajectory(related_data, config):
    S, Z = related_data
    native, reference = fit_both(S, Z, **config)
    for (name, a), b in zip(native._model.state_dict().items(), reference._model.state_dict().values()):
        torch.testing.assert_close(a, b, rtol=1e-4, atol=1e-4, msg=name)
    np.testing.assert_allclose(native.score_batch(S, Z), reference.score_batch(S, Z), rtol=1e-3, atol=1e-3)
    assert native.tau == pytest.approx(reference.tau, rel=1e-3)
    assert not native._model.training


def test_with_dropout_both_engines_train_and_detect_alike(related_data):
    S, Z = related_data
    native, reference = fit_both(S, Z, hidden=(32,), context_dim=16, epochs=40, lr=0.005, dropout=0.1)
    shuffled = np.roll(Z, 1, axis=0)
    for monitor in (native, reference):
        clean = monitor.score_batch(S, Z)
        assert np.median(monitor.score_batch(S, shuffled)) > 5 * np.median(clean)
    assert np.median(native.score_batch(S, Z)) == pytest.approx(np.median(reference.score_batch(S, Z)), rel=0.3)
    again = BlockwiseAssociationMonitor(hidden=(32,), context_dim=16, epochs=40, lr=0.005, dropout=0.1)
    np.testing.assert_array_equal(again.fit(S, Z), native.fit(S, Z))  # our dropout masks follow the seed


def test_native_scores_match_the_torch_path(fitted):
    monitor, S, Z, scores = fitted
    np.testing.assert_allclose(scores, torch_path_scores(monitor, S, Z), rtol=1e-5, atol=1e-5)
    assert monitor.score(S[0], Z[0]) == pytest.approx(scores[0], rel=1e-5)


@pytest.mark.parametrize(
    "change",
    [
        lambda m, other: m._model.load_state_dict(other._model.state_dict()),
        lambda m, other: torch.no_grad()(lambda: m._model.mu_heads[1].bias.add_(0.5))(),
        lambda m, other: torch.no_grad()(lambda: m._model.backbone[0].weight.mul_(1.1))(),
        lambda m, other: setattr(m._model.context.weight, "data", m._model.context.weight.data * 0.9),
        lambda m, other: setattr(m, "_model", other._model),
    ],
    ids=["load_state_dict", "in-place head", "in-place trunk", "data swap", "new model"],
)
def test_scoring_reads_the_current_weights(fitted, related_data, change):
    monitor, S, Z, scores = fitted
    other = BlockwiseAssociationMonitor(hidden=(32,), context_dim=16, epochs=2, dropout=0.0, random_state=5)
    other.fit(*related_data)
    monitor.score_batch(S, Z)  # warm whatever the engine keeps
    change(monitor, other)
    changed = monitor.score_batch(S, Z)
    assert not np.allclose(changed, scores)
    np.testing.assert_allclose(changed, torch_path_scores(monitor, S, Z), rtol=1e-5, atol=1e-5)


def test_other_networks_take_the_torch_path(fitted):
    monitor, S, Z, scores = fitted

    class Wrapped(torch.nn.Module):
        def __init__(self, inner):
            super().__init__()
            self.inner = inner

        def forward(self, x):
            ctx, mus, log_vars = self.inner(x)
            return ctx, [mu + 1.0 for mu in mus], log_vars

    monitor._model = Wrapped(monitor._model)
    assert np.median(monitor.score_batch(S, Z)) > np.median(scores)


def test_changed_statistics_are_used_or_reported(fitted):
    monitor, S, Z, scores = fitted
    monitor.z_means = [m + 0.1 for m in monitor.z_means]
    np.testing.assert_allclose(monitor.score_batch(S, Z), torch_path_scores(monitor, S, Z), rtol=1e-5, atol=1e-5)
    monitor.z_means = monitor.z_means[:1]
    with pytest.raises(IndexError):
        monitor.score_batch(S, Z)


# Every form in which inv_cov reaches scoring: float32 after fit, float64 after from_dict, and
# layouts a user's own code produces; each is read as its float64 values, whatever the layout.
INV_COV_FORMS = {
    "float32 as fitted": lambda c: c.astype(np.float32),
    "float64 as restored": lambda c: c.astype(np.float64),
    "float64 in Fortran order": lambda c: np.asfortranarray(c.astype(np.float64)),
    "float32 transposed view": lambda c: np.ascontiguousarray(c.T.astype(np.float32)).T,
    "every other column of a wider matrix": lambda c: np.repeat(c.astype(np.float64), 2, axis=1)[:, ::2],
    "nested lists": lambda c: c.astype(np.float64).tolist(),
}


@pytest.mark.parametrize("form", list(INV_COV_FORMS.values()), ids=list(INV_COV_FORMS))
@pytest.mark.parametrize("rows", [1, 40], ids=["one row", "packed rows"])
def test_inv_cov_is_read_as_its_values_in_every_form(fitted, form, rows):
    monitor, S, Z, _ = fitted
    values = np.asarray(monitor.inv_cov, np.float32)
    monitor.inv_cov = np.ascontiguousarray(values, np.float64)
    expected = monitor.score_batch(S[:rows], Z[:rows])
    monitor.inv_cov = form(values)
    np.testing.assert_array_equal(monitor.score_batch(S[:rows], Z[:rows]), expected)
    np.testing.assert_allclose(torch_path_scores(monitor, S[:rows], Z[:rows]), expected, rtol=1e-5)


@pytest.fixture(scope="module")
def wide_monitor():
    """A monitor of 600 activation columns: wide enough that a few rows go through the inverse
    covariance together, unpacked, and longer batches through packed slices of it."""
    rng = np.random.default_rng(11)
    S = rng.normal(size=(3000, 6)).astype(np.float32)
    Z = (np.tanh(S @ rng.normal(size=(6, 600))) + 0.1 * rng.normal(size=(3000, 600))).astype(np.float32)
    monitor = BlockwiseAssociationMonitor(epochs=1, block_sizes=(200, 200, 200))
    monitor.fit(S, Z)
    return monitor, S[:140], Z[:140]


@pytest.mark.parametrize("dtype", [np.float32, np.float64], ids=["fitted float32", "float64 copy"])
def test_a_row_scores_the_same_bits_alone_and_in_batches_of_every_size(wide_monitor, dtype):
    monitor, S, Z = wide_monitor
    fitted_inv_cov = monitor.inv_cov
    try:
        monitor.inv_cov = np.asarray(fitted_inv_cov, dtype)
        alone = np.array([monitor.score(s, z) for s, z in zip(S, Z)])
        for size in (2, 3, 4, 5, 17, 129):
            in_batches = np.concatenate([monitor.score_batch(S[i:i + size], Z[i:i + size])
                                         for i in range(0, len(S), size)])
            np.testing.assert_array_equal(in_batches, alone, err_msg=f"batches of {size} rows")
        np.testing.assert_allclose(torch_path_scores(monitor, S, Z), alone, rtol=1e-5)
    finally:
        monitor.inv_cov = fitted_inv_cov


@pytest.mark.parametrize(
    "S_rows, Z_cols, error",
    [(5, 13, ValueError), (4, 12, ValueError), (4, 20, None)],
)
def test_shape_mismatches_raise_clear_errors(fitted, S_rows, Z_cols, error):
    monitor, S, Z, _ = fitted
    Zx = np.zeros((4, Z_cols), np.float32)
    if error is None:
        assert monitor.score_batch(S[:S_rows], Zx).shape == (4,)
    else:
        with pytest.raises(error):
            monitor.score_batch(S[:S_rows], Zx)


def test_ctrl_c_interrupts_a_long_native_fit(related_data):
    S, Z = related_data
    S, Z = np.tile(S, (50, 1)), np.tile(Z, (50, 1))
    torch.set_num_threads(2)
    monitor = BlockwiseAssociationMonitor(epochs=10_000, patience=10_000)
    # A runner started in the background may have inherited SIGINT as ignored.
    previous_handler = signal.signal(signal.SIGINT, signal.default_int_handler)
    timer = threading.Timer(0.5, signal.raise_signal, args=(signal.SIGINT,))
    start = time.monotonic()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            monitor.fit(S, Z)
    finally:
        timer.cancel()
        signal.signal(signal.SIGINT, previous_handler)
    assert time.monotonic() - start < 5.0
    assert torch.get_num_threads() == 2
    assert monitor._model is None and monitor.inv_cov is None and monitor.z_dim is None


@pytest.mark.parametrize("native, progress", [(True, False), (True, True), (False, False)])
def test_ctrl_c_at_any_moment_of_a_fit_interrupts_it(native, progress):
    if progress:
        pytest.importorskip("tqdm", reason="the progress bar needs tqdm, which comes with zeptrel[demo]")
    # One batch per epoch, so that much of the time goes to the Python work between batches
    # (drawing the epoch's order, recording its loss), where a pending signal must not be dropped;
    # fitted once first, so that every interrupt lands in training rather than in first imports
    rng = np.random.default_rng(3)
    S, Z = rng.normal(size=(32, 3)).astype(np.float32), rng.normal(size=(32, 2)).astype(np.float32)
    monitor = BlockwiseAssociationMonitor(hidden=(4,), context_dim=2, dropout=0.0, epochs=1, patience=50_000)
    monitor._use_native_engine = native
    expected = monitor.fit(S, Z)
    monitor.epochs = 50_000
    previous_handler = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        for delay in rng.uniform(0.002, 0.03, size=20):
            timer = threading.Timer(delay, signal.raise_signal, args=(signal.SIGINT,))
            timer.start()
            try:
                with pytest.raises(KeyboardInterrupt):
                    monitor.fit(S, Z, progress=progress)
            finally:
                timer.cancel()
                timer.join()
    finally:
        signal.signal(signal.SIGINT, previous_handler)
    np.testing.assert_array_equal(monitor.score_batch(S, Z), expected)  # each interrupted fit rolled back


def test_ctrl_c_interrupts_a_long_native_score_batch():
    rng = np.random.default_rng(0)
    monitor = BlockwiseAssociationMonitor(hidden=(32, 32), context_dim=16, epochs=2, dropout=0.0)
    monitor.fit(rng.normal(size=(200, 2)).astype(np.float32), rng.normal(size=(200, 2)).astype(np.float32))
    # 40 million rows of width 2 (about 2 GB in all) keep the engine busy for seconds
    rows = np.ones((40_000_000, 2), np.float32)
    # A runner started in the background may have inherited SIGINT as ignored.
    previous_handler = signal.signal(signal.SIGINT, signal.default_int_handler)
    sent = []

    def interrupt():
        sent.append(time.monotonic())
        signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)

    timer = threading.Timer(0.2, interrupt)
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            monitor.score_batch(rows, rows)
        interrupted = time.monotonic()
    finally:
        timer.cancel()
        signal.signal(signal.SIGINT, previous_handler)
    assert sent, "the scores came back before the interrupt was sent"
    assert interrupted - sent[0] < 1.0, f"KeyboardInterrupt arrived {interrupted - sent[0]:.2f} s after SIGINT"
