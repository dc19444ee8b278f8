"""Side-by-side speed of the monitor's engines and its strongest peers, in one process on the same data.

    python bench/bench_monitor.py [--widths 64,256] [--threads 1,4] [--compile] [--quick]
    python bench/bench_monitor.py --scoring-table [--widths 64,256,1024,4096]

Engines: the native CPU engine; the library's PyTorch path; the plain eager loop of
tests/python/reference/eager_reference.py; a performance-minded rewrite (all heads in one Linear, fused
AdamW, foreach clipping; eager, and with --compile torch.compile'd, compile time apart); a bare
NumPy scorer; and that scorer exported to ONNX and run by ONNX Runtime (float32 throughout).
n = 10,000 rows, 16 context columns, defaults otherwise; every engine's whole fit runs
the same number of epochs. For each width and thread count: ms per training step and its ratio to
the FLOP bound (from a single-thread 1024^2 matmul, times the thread count), the whole fit and its
calibration, one-sample score latency, score_batch throughput and (one thread) peak memory of a
fit. Steps are timed from the fastest of several fits where fits are quick, the native engine's
over more epochs (see `fastest`). Then a "real pipeline" row: a Fortran-ordered float32 Z from a
column mask and a float64 S at default thread settings, beside the same data contiguous, fit and
score_batch.

--scoring-table times scoring alone, on one thread: score_batch against the NumPy scorer and ONNX
Runtime for each width and batch sizes from 1 to 100,000 rows (fewer where a call would take
minutes), then one sample on a layout of three blocks (one per layer, as a watch passes them),
fitted and restored by from_dict, against the NumPy scorer.
"""

import argparse
import contextlib
import inspect
import json
import os
import subprocess
import sys
import time
import warnings
import types

import numpy as np
import torch
from numpy.testing import assert_allclose
from threadpoolctl import threadpool_limits

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python", "reference"))
from eager_reference import eager_fit, eager_fit_and_calibrate, eager_score_batch  # noqa: E402

from anchors import (FusedFit, NumpyScorer, OnnxScorer, block_column_weights,  # noqa: E402
                     fused_from_block_predictor, fused_loss)
from zeptrel.core.kelvane import BlockwiseAssociationMonitor  # noqa: E402

S_DIM, N = 16, 10_000
# From this width on a whole fit runs one epoch: calibration (Ledoit-Wolf above all) dominates it.
WIDE = 4096


def make_data(n, z_dim, seed=0):
    rng = np.random.default_rng(seed)
    S = rng.normal(size=(n, S_DIM)).astype(np.float32)
    W = rng.normal(size=(S_DIM, z_dim)).astype(np.float32) / np.sqrt(S_DIM)
    Z = (np.tanh(S @ W) + 0.1 * rng.normal(size=(n, z_dim))).astype(np.float32)
    return S, Z


def monitor_for(epochs, native):
    monitor = BlockwiseAssociationMonitor(epochs=epochs, patience=10**6)
    monitor._use_native_engine = native
    return monitor


def takes_threads(method, probe):
    """Whether a monitor method takes the keyword-only `threads=`: from its signature, or else by
    calling `probe(threads=1)` and seeing whether the keyword is refused."""
    try:
        return "threads" in inspect.signature(method).parameters
    except (TypeError, ValueError):
        pass
    try:
        probe(threads=1)
    except TypeError as error:
        if "threads" in str(error):
            return False
        raise
    return True


@contextlib.contextmanager
def thread_count(threads):
    """BLAS and PyTorch both limited to `threads`, as a user would set them around a call."""
    previous = torch.get_num_threads()
    torch.set_num_threads(threads)
    try:
        with threadpool_limits(threads):
            yield
    finally:
        torch.set_num_threads(previous)


class TrainingDone(Exception):
    """Raised where calibration begins, so that a fit can be timed up to the end of training."""


@contextlib.contextmanager
def training_only():
    """Stop every monitor fit where calibration imports the Ledoit-Wolf estimator.

    The monitor imports it only when training is over, so a fit run under this block measures
    the engineer, the block statistics and the training loop, without calibration."""
    def stop(*args, **kwargs):
        raise TrainingDone

    saved = sys.modules.get("sklearn.covariance")
    sys.modules["sklearn.covariance"] = types.SimpleNamespace(LedoitWolf=stop)
    try:
        yield
    finally:
        if saved is None:
            del sys.modules["sklearn.covariance"]
        else:
            sys.modules["sklearn.covariance"] = saved


def training_seconds(fit):
    with training_only():
        start = time.perf_counter()
        try:
            fit()
        except TrainingDone:
            return time.perf_counter() - start
    raise RuntimeError("the fit did not reach calibration through sklearn.covariance; "
                       "training can no longer be timed apart")


def step_flops(monitor, z_dim, batch):
    """Multiply-adds of forward and backward (about 3x forward) of one training step, times 2."""
    widths = [S_DIM, *monitor.hidden, monitor.context_dim]
    macs = sum(a * b for a, b in zip(widths[:-1], widths[1:])) + 2 * monitor.context_dim * z_dim
    return 2 * 3 * macs * batch


def matmul_gflops():
    previous = torch.get_num_threads()
    torch.set_num_threads(1)
    a, b = torch.randn(1024, 1024), torch.randn(1024, 1024)
    a @ b
    start = time.perf_counter()
    reps = 5
    for _ in range(reps):
        a @ b
    elapsed = (time.perf_counter() - start) / reps
    torch.set_num_threads(previous)
    return 2 * 1024**3 / elapsed / 1e9


def timed(fn):
    """Seconds of one call, and what it returned."""
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def fastest(seconds_of, budget_s=3.0, most=5):
    """The fewest seconds among calls of `seconds_of` (which returns the seconds it measured): at
    least one call, more while they fit in `budget_s`.

    A training step is timed as the difference of two fits, each of which carries a tenth of a
    second or more of set-up (engineer, block statistics, the new network) beside the steps. One
    disturbance in one fit, such as the first fit after a change of thread settings, or another
    process on the core for a few milliseconds, moves that difference by more than all the steps
    it measures; the fastest of several fits leaves the disturbances out."""
    best, spent, calls = float("inf"), 0.0, 0
    while calls < most and (calls == 0 or spent + best < budget_s):
        seconds = seconds_of()
        best, spent, calls = min(best, seconds), spent + seconds, calls + 1
    return best


def rows_per_s(score_batch, S, Z):
    seconds, _ = timed(lambda: score_batch(S, Z))
    if seconds < 1.0:  # a second call only where it costs little
        seconds = min(seconds, timed(lambda: score_batch(S, Z))[0])
    return len(S) / seconds


def latency(fn, budget_s=0.5, min_reps=5):
    """Mean seconds per call over at least `min_reps` calls, or as many as fit in `budget_s`."""
    fn()
    reps, start = 0, time.perf_counter()
    while reps < min_reps or time.perf_counter() - start < budget_s:
        fn()
        reps += 1
    return (time.perf_counter() - start) / reps


def peak_memory_mb(native, z_dim, epochs):
    """Peak resident memory of a fresh process that fits once on one thread."""
    code = (
        "import resource, sys; sys.path.insert(0, %r); import bench_monitor as b;"
        "from threadpoolctl import threadpool_limits; threadpool_limits(1);"
        "S, Z = b.make_data(b.N, %d); m = b.monitor_for(%d, %r); m.fit(S, Z);"
        "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)"
    ) % (os.path.dirname(os.path.abspath(__file__)), z_dim, epochs, native)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return float(out.stdout.strip().splitlines()[-1])


def check_anchors(S, Z, epochs):
    """The anchors must compute the library's scores and loss before their times mean anything."""
    monitor = monitor_for(epochs, True)
    monitor.fit(S, Z)
    check_scorers(monitor, S, Z)
    # The fused loss against the per-block loss of the library's network, same weights, no dropout.
    model = monitor._model
    x = torch.from_numpy(monitor.s_engineer.transform(S[:256]))
    z = torch.from_numpy(np.concatenate(monitor._normalize_blocks(Z[:256]), axis=1))
    with torch.no_grad():
        _, mus, log_vars = model(x)
        bounds = np.cumsum((0,) + tuple(monitor.block_sizes))
        per_block = [((z[:, a:b] - mu) ** 2 * torch.exp(-lv) + lv).mean()
                     for a, b, mu, lv in zip(bounds[:-1], bounds[1:], mus, log_vars)]
        fused = fused_loss(fused_from_block_predictor(model), x, z, block_column_weights(monitor.block_sizes))
    assert_allclose(float(fused), float(torch.stack(per_block).mean()), rtol=1e-5)


def check_scorers(monitor, S, Z):
    """The peers' scores against the monitor's: float64 scorers to 1e-4, ONNX Runtime's float32
    quadratic form to 1e-3."""
    expected = monitor.score_batch(S, Z)
    peers = ((FusedFit.scorer_of(monitor), 1e-4), (NumpyScorer(monitor), 1e-4), (OnnxScorer(monitor), 1e-3))
    for scorer, rtol in peers:
        assert_allclose(scorer.score_batch(S, Z), expected, rtol=rtol, err_msg=type(scorer).__name__)
        assert_allclose(scorer.score(S[3], Z[3]), monitor.score(S[3], Z[3]), rtol=rtol)


class Width:
    """Data, settings and the FLOP bound of one width of Z."""

    def __init__(self, z_dim, n, epochs, score_rows, gflops):
        self.z_dim = z_dim
        self.S, self.Z = make_data(n, z_dim)
        self.S_score, self.Z_score = make_data(score_rows, z_dim, seed=1)
        self.epochs = 1 if z_dim >= WIDE else epochs
        # Steps are timed as the difference of training-only fits of two epoch counts; the native
        # engine's epochs take a few ms below WIDE, so it runs more of them to outweigh the set-up.
        self.step_epochs = max(self.epochs, 2)
        self.native_step_epochs = self.step_epochs if z_dim >= WIDE else max(self.step_epochs, 10)
        monitor = monitor_for(1, True)
        self.steps_per_epoch = -(-n // monitor.batch_size)
        self.bound_ms = step_flops(monitor, z_dim, monitor.batch_size) / (gflops * 1e9) * 1e3


def library_row(width, native, threads, accepts):
    """The library's fit and scoring on one engine; figures its keywords cannot ask for are None."""
    if native and threads > 1 and not any(accepts.values()):
        return {}
    kw = {name: ({"threads": threads} if ok else {}) for name, ok in accepts.items()}
    can = {name: not native or threads == 1 or ok for name, ok in accepts.items()}
    row = {}
    w = width
    if can["fit"]:
        def fit(epochs):
            return monitor_for(epochs, native).fit(w.S, w.Z, **kw["fit"])

        epochs = w.native_step_epochs if native else w.step_epochs
        one = fastest(lambda: training_seconds(lambda: fit(1)))
        more = fastest(lambda: training_seconds(lambda: fit(epochs)))
        epoch_s = (more - one) / (epochs - 1)
        row["ms_per_step"] = epoch_s / w.steps_per_epoch * 1e3
        fitted = monitor_for(w.epochs, native)
        row["fit_s"], _ = timed(lambda: fitted.fit(w.S, w.Z, **kw["fit"]))
        row["calibration_s"] = row["fit_s"] - (one + (w.epochs - 1) * epoch_s)
    else:
        fitted = monitor_for(w.epochs, native)
        with thread_count(1):
            fitted.fit(w.S, w.Z)
    if can["score"]:
        row["score_us"] = latency(lambda: fitted.score(w.S[0], w.Z[0], **kw["score"])) * 1e6
    if can["score_batch"]:
        row["rows_per_s"] = rows_per_s(lambda S, Z: fitted.score_batch(S, Z, **kw["score_batch"]),
                                       w.S_score, w.Z_score)
    return row


def eager_row(width):
    w = width
    one = fastest(lambda: timed(lambda: eager_fit(monitor_for(1, False), w.S, w.Z))[0])
    more = fastest(lambda: timed(lambda: eager_fit(monitor_for(w.step_epochs, False), w.S, w.Z))[0])
    fit_s, (fitted, _) = timed(lambda: eager_fit_and_calibrate(monitor_for(w.epochs, False), w.S, w.Z))
    return dict(ms_per_step=(more - one) / ((w.step_epochs - 1) * w.steps_per_epoch) * 1e3, fit_s=fit_s,
                score_us=latency(lambda: eager_score_batch(fitted, w.S[:1], w.Z[:1])) * 1e6,
                rows_per_s=rows_per_s(lambda S, Z: eager_score_batch(fitted, S, Z), w.S_score, w.Z_score))


def fused_row(width, compiled):
    w = width
    fits = []

    def train_seconds():
        fits.append(FusedFit(monitor_for(w.epochs, False), w.S, w.Z, compiled=compiled))
        return fits[-1].timings["train_s"]

    # Its steps are timed inside the fit, and as the fastest of several fits like every engine's.
    fastest(train_seconds, most=1 if compiled else 5)
    fitted = min(fits, key=lambda f: f.timings["train_s"])
    t = fitted.timings
    row = dict(ms_per_step=t["train_s"] / fitted.steps * 1e3, fit_s=t["fit_s"], calibration_s=t["calibration_s"])
    if compiled:
        row["compile_s"] = t["compile_s"]
    else:  # compiling changes the training step only; scoring is the same eager code
        row["score_us"] = latency(lambda: fitted.score(w.S[0], w.Z[0])) * 1e6
        row["rows_per_s"] = rows_per_s(fitted.score_batch, w.S_score, w.Z_score)
    return row


def scorer_row(width, scorer_class):
    w = width
    monitor = monitor_for(w.epochs, True)
    with thread_count(1):
        monitor.fit(w.S, w.Z)
    scorer = scorer_class(monitor)
    return dict(score_us=latency(lambda: scorer.score(w.S[0], w.Z[0])) * 1e6,
                rows_per_s=rows_per_s(scorer.score_batch, w.S_score, w.Z_score))


def pipeline_row(z_dim, n, epochs):
    """Fit and score_batch on pipeline-shaped inputs beside the same values contiguous float32,
    at the process's default thread settings."""
    S, Z = make_data(n, z_dim)
    S_score, Z_score = make_data(min(n, 50_000), z_dim, seed=1)

    def as_pipeline(S, Z):
        # Activations stored layer-major (columns contiguous), with dead columns masked out.
        mask = np.ones(z_dim + z_dim // 8 + 2, dtype=bool)
        mask[::9] = False
        mask[np.flatnonzero(mask)[z_dim:]] = False
        full = np.zeros((len(mask), len(Z)), dtype=np.float32)
        full[mask] = Z.T
        Z_pipe = full.T[:, mask]
        return S.astype(np.float64), Z_pipe

    S_pipe, Z_pipe = as_pipeline(S, Z)
    S_score_pipe, Z_score_pipe = as_pipeline(S_score, Z_score)
    assert Z_pipe.flags.f_contiguous and not Z_pipe.flags.c_contiguous and np.array_equal(Z_pipe, Z)
    result = {}
    for name, (fit_in, score_in) in {"contiguous": ((S, Z), (S_score, Z_score)),
                                     "pipeline": ((S_pipe, Z_pipe), (S_score_pipe, Z_score_pipe))}.items():
        monitor = BlockwiseAssociationMonitor(epochs=epochs, patience=10**6)
        start = time.perf_counter()
        fit_scores = monitor.fit(*fit_in)
        fit_s = time.perf_counter() - start
        start = time.perf_counter()
        scores = monitor.score_batch(*score_in)
        batch_s = time.perf_counter() - start
        engines = {k: v for k, v in vars(monitor).items() if "engine" in k and isinstance(v, str)}
        result[name] = dict(fit_s=fit_s, rows_per_s=len(score_in[0]) / batch_s, engines=engines,
                            scores=np.concatenate([fit_scores, scores]))
    a, b = result["contiguous"].pop("scores"), result["pipeline"].pop("scores")
    result["bit_identical"] = bool(np.array_equal(a, b))
    result["max_relative_difference"] = float(np.max(np.abs(a - b) / np.maximum(np.abs(a), 1e-300)))
    result["scores_close"] = bool(np.allclose(a, b, rtol=1e-5))
    return result


BATCH_SIZES = (1, 2, 15, 16, 100, 1_000, 10_000, 100_000)
# A batch is left out where one call would take more than about a minute on the slowest engine.
MAX_BATCH_WORK = 2 * 10**11


def seconds_per_call(fn, budget_s=0.3, most=200):
    """The fewest seconds of one call among as many as fit in `budget_s` (at least two)."""
    best, spent, calls = float("inf"), 0.0, 0
    while calls < 2 or (calls < most and spent < budget_s):
        seconds, _ = timed(fn)
        best, spent, calls = min(best, seconds), spent + seconds, calls + 1
    return best


def three_blocks(z_dim):
    third = z_dim // 3
    return (third, third, z_dim - 2 * third)


def scoring_table(widths, markdown_path):
    """score_batch by batch size beside the NumPy scorer and ONNX Runtime, then one sample on a
    three-block layout, fitted and restored, beside the NumPy scorer; one thread throughout."""
    lines = ["| columns | rows | native rows/s | NumPy rows/s | ONNX Runtime rows/s | native / NumPy | native / ONNX |",
             "|---:|---:|---:|---:|---:|---:|---:|"]
    one = ["| columns | monitor | native µs | NumPy µs | NumPy / native |", "|---:|---|---:|---:|---:|"]
    with thread_count(1), warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        print(f"cores: {os.cpu_count()} (affinity {len(os.sched_getaffinity(0))}); load {os.getloadavg()[0]:.1f}")
        for z_dim in widths:
            fit_rows = max(2_000, 2 * z_dim)
            S, Z = make_data(fit_rows, z_dim)
            monitor = monitor_for(1, True)
            monitor.fit(S, Z)
            check_scorers(monitor, S[:500], Z[:500])
            peers = {"native": monitor.score_batch, "numpy": NumpyScorer(monitor).score_batch,
                     "onnx": OnnxScorer(monitor).score_batch}
            sizes = [n for n in BATCH_SIZES if n * z_dim * z_dim <= MAX_BATCH_WORK]
            Sb, Zb = make_data(max(sizes), z_dim, seed=1)
            print(f"\nz_dim={z_dim}, default blocks ({len(monitor.block_sizes)}), score_batch rows/s, one thread")
            print(f"{'rows':>8} {'native':>12} {'NumPy':>12} {'ONNX RT':>12} {'vs NumPy':>9} {'vs ONNX':>8}")
            for n in sizes:
                rates = {name: n / seconds_per_call(lambda: fn(Sb[:n], Zb[:n])) for name, fn in peers.items()}
                ratios = rates["native"] / rates["numpy"], rates["native"] / rates["onnx"]
                print(f"{n:>8} {rates['native']:>12,.0f} {rates['numpy']:>12,.0f} {rates['onnx']:>12,.0f}"
                      f" {ratios[0]:>8.2f}x {ratios[1]:>7.2f}x")
                lines.append(f"| {z_dim} | {n:,} | {rates['native']:,.0f} | {rates['numpy']:,.0f} | "
                             f"{rates['onnx']:,.0f} | {ratios[0]:.2f}× | {ratios[1]:.2f}× |")
            layered = BlockwiseAssociationMonitor(epochs=1, patience=10**6, block_sizes=three_blocks(z_dim))
            layered.fit(S, Z)
            restored = BlockwiseAssociationMonitor.from_dict(layered.to_dict())
            assert restored.inv_cov.dtype == np.float64 and layered.inv_cov.dtype == np.float32
            s, z = S[0], Z[0]
            for label, m in (("fitted", layered), ("restored", restored)):
                scorer = NumpyScorer(m)
                assert_allclose(scorer.score(s, z), m.score(s, z), rtol=1e-4)
                native_us = seconds_per_call(lambda: m.score(s, z), most=2000) * 1e6
                numpy_us = seconds_per_call(lambda: scorer.score(s, z), most=2000) * 1e6
                print(f"one sample, three blocks, {label:>8}: native {native_us:9.1f} us, NumPy {numpy_us:9.1f} us,"
                      f" {numpy_us / native_us:5.2f}x")
                one.append(f"| {z_dim} | {label} | {native_us:.1f} | {numpy_us:.1f} | {numpy_us / native_us:.2f}× |")
    if markdown_path:
        with open(markdown_path, "w") as f:
            f.write("\n".join(lines) + "\n\n" + "\n".join(one) + "\n")


ENGINES = ("native", "torch", "eager", "fused", "fused-compiled", "numpy", "onnx")
LABELS = {"native": "native engine", "torch": "library PyTorch path", "eager": "plain eager loop",
          "fused": "fused rewrite, eager", "fused-compiled": "fused rewrite, compiled", "numpy": "NumPy scorer",
          "onnx": "ONNX Runtime, float32"}


def cell(row, key, fmt):
    value = row.get(key)
    return "n/a" if value is None else format(value, fmt)


def print_width(width, threads, rows):
    bound = width.bound_ms / threads
    print(f"\nz_dim={width.z_dim}, {threads} thread(s), n={len(width.S)}, {width.epochs} epoch(s) per fit, "
          f"FLOP bound {bound:.4f} ms/step, score_batch of {len(width.S_score)} rows")
    print(f"{'engine':>24} {'ms/step':>9} {'x bound':>8} {'fit s':>8} {'calib s':>8} {'compile s':>9}"
          f" {'score us':>10} {'rows/s':>11} {'peak MB':>8}")
    for name, row in rows.items():
        ratio = None if row.get("ms_per_step") is None else row["ms_per_step"] / bound
        shown_ratio = "n/a" if ratio is None else f"{ratio:.1f}"
        print(f"{LABELS[name]:>24} {cell(row, 'ms_per_step', '.3f'):>9} {shown_ratio:>8}"
              f" {cell(row, 'fit_s', '.2f'):>8} {cell(row, 'calibration_s', '.2f'):>8}"
              f" {cell(row, 'compile_s', '.1f'):>9} {cell(row, 'score_us', '.1f'):>10}"
              f" {cell(row, 'rows_per_s', ',.0f'):>11} {cell(row, 'peak_mb', '.0f'):>8}")


def markdown(results):
    lines = ["| columns | threads | engine | ms per step | × FLOP bound | whole fit (s) | of it calibration (s) "
             "| compile (s) | `score` one sample (µs) | `score_batch` rows/s |",
             "|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|"]
    for key, rows in results["widths"].items():
        z_dim, threads = key.split("/")
        bound = results["flop_bound_ms"][z_dim] / int(threads)
        for name, row in rows.items():
            ratio = None if row.get("ms_per_step") is None else row["ms_per_step"] / bound
            lines.append(f"| {z_dim} | {threads} | {LABELS[name]} | {cell(row, 'ms_per_step', '.3f')} | "
                         f"{'n/a' if ratio is None else f'{ratio:.1f}'} | {cell(row, 'fit_s', '.2f')} | "
                         f"{cell(row, 'calibration_s', '.2f')} | {cell(row, 'compile_s', '.1f')} | "
                         f"{cell(row, 'score_us', '.1f')} | {cell(row, 'rows_per_s', ',.0f')} |")
    return "\n".join(lines).replace("| n/a |", "| — |").replace("| n/a |", "| — |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--widths", default="64,256", help="activation columns, comma-separated (64,256,1024,4096)")
    parser.add_argument("--threads", default="1,4", help="thread counts, comma-separated")
    parser.add_argument("--epochs", type=int, default=3, help=f"epochs per fit below {WIDE} columns (one from there)")
    parser.add_argument("--compile", action="store_true", help="also time the torch.compile'd fused rewrite")
    parser.add_argument("--compile-budget", type=float, default=60.0,
                        help="seconds of compilation after which the compiled variant is skipped for wider widths")
    parser.add_argument("--engines", default="native,torch,eager,fused,numpy,onnx",
                        help="engines to time, comma-separated (at 4096 columns the library's PyTorch path and "
                             "the plain eager loop take hours; native,fused,numpy,onnx does not)")
    parser.add_argument("--scoring-table", action="store_true",
                        help="time scoring alone on one thread: score_batch by batch size beside the NumPy scorer and "
                             "ONNX Runtime, and one sample on three blocks, fitted and restored")
    parser.add_argument("--quick", action="store_true", help="tiny smoke run: 1,000 rows, 64 columns, 2 epochs")
    parser.add_argument("--json", help="also write the figures to this file")
    parser.add_argument("--markdown", help="also write the tables as Markdown to this file")
    args = parser.parse_args()
    n = 1_000 if args.quick else N
    widths = [64] if args.quick else [int(w) for w in args.widths.split(",")]
    epochs = 2 if args.quick else args.epochs
    thread_counts = [int(t) for t in args.threads.split(",")]
    engines = args.engines.split(",")
    timed_engines = [name for name in ENGINES if name != "fused-compiled"]  # that one: --compile
    unknown = set(engines) - set(timed_engines)
    if unknown:
        parser.error(f"unknown engines {sorted(unknown)}; choose from {', '.join(timed_engines)}")

    if args.scoring_table:
        scoring_table([int(w) for w in args.widths.split(",")] if args.widths != "64,256" else [64, 256, 1024, 4096],
                      args.markdown)
        return

    warm_S, warm_Z = make_data(256, 64)
    probe = monitor_for(1, True)
    # The warm-up fits are small on purpose; the monitor's few-rows warning says nothing here.
    with thread_count(1), warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        for native in (True, False):  # first calls import parts of torch and scikit-learn
            monitor_for(1, native).fit(warm_S, warm_Z)
        eager_fit(monitor_for(1, False), warm_S, warm_Z)
        FusedFit(monitor_for(1, False), warm_S, warm_Z)
        probe.fit(warm_S, warm_Z)
        accepts = {
            "fit": takes_threads(probe.fit, lambda **kw: monitor_for(1, True).fit(warm_S, warm_Z, **kw)),
            "score": takes_threads(probe.score, lambda **kw: probe.score(warm_S[0], warm_Z[0], **kw)),
            "score_batch": takes_threads(probe.score_batch, lambda **kw: probe.score_batch(warm_S, warm_Z, **kw)),
        }
        check_anchors(*make_data(2_000, 64), epochs=2)
    gflops = matmul_gflops()
    print(f"cores: {os.cpu_count()} (affinity {len(os.sched_getaffinity(0))}); "
          f"single-thread matmul {gflops:.1f} GFLOP/s; load {os.getloadavg()[0]:.1f}")
    print("monitor methods taking threads=: " + ", ".join(f"{k} {'yes' if v else 'no'}" for k, v in accepts.items()))
    print("anchors checked: the fused rewrite's and the NumPy scorer's scores, and the fused loss, match the library's")
    results = {"gflops": gflops, "threads_keyword": accepts, "flop_bound_ms": {}, "widths": {}, "pipeline": {}}
    compile_enabled = args.compile
    for z_dim in widths:
        width = Width(z_dim, n, epochs, 2_000 if args.quick else min(50_000, 40_000_000 // z_dim), gflops)
        results["flop_bound_ms"][str(z_dim)] = width.bound_ms
        for threads in thread_counts:
            with thread_count(threads):
                timers = {"native": lambda: library_row(width, True, threads, accepts),
                          "torch": lambda: library_row(width, False, threads, accepts),
                          "eager": lambda: eager_row(width), "fused": lambda: fused_row(width, compiled=False)}
                rows = {name: timer() for name, timer in timers.items() if name in engines}
                if compile_enabled:
                    rows["fused-compiled"] = fused_row(width, compiled=True)
                    if rows["fused-compiled"]["compile_s"] > args.compile_budget:
                        print(f"compiling took {rows['fused-compiled']['compile_s']:.0f} s; "
                              "the compiled variant is skipped from here on")
                        compile_enabled = False
                for name, scorer_class in (("numpy", NumpyScorer), ("onnx", OnnxScorer)):
                    if name in engines:
                        rows[name] = scorer_row(width, scorer_class)
            if threads == 1 and z_dim < WIDE:
                for name in ("native", "torch"):
                    if name in rows:
                        rows[name]["peak_mb"] = peak_memory_mb(name == "native", z_dim, width.epochs)
            results["widths"][f"{z_dim}/{threads}"] = rows
            print_width(width, threads, rows)
    pipeline_width = 256 if 256 in widths else widths[0]
    results["pipeline"] = pipeline = pipeline_row(pipeline_width, n, epochs)
    print(f"\nreal pipeline, z_dim={pipeline_width}, default thread settings, {epochs} epochs")
    for name in ("contiguous", "pipeline"):
        r = pipeline[name]
        print(f"{name:>12}: fit {r['fit_s']:.2f} s, score_batch {r['rows_per_s']:,.0f} rows/s {r['engines'] or ''}")
    print(f"pipeline / contiguous fit: {pipeline['pipeline']['fit_s'] / pipeline['contiguous']['fit_s']:.2f}x; "
          f"scores bit-identical: {'yes' if pipeline['bit_identical'] else 'no'}, "
          f"equal within 1e-5: {'yes' if pipeline['scores_close'] else 'no'} "
          f"(largest relative difference {pipeline['max_relative_difference']:.2e})")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2)
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write(markdown(results) + "\n")


if __name__ == "__main__":
    main()
