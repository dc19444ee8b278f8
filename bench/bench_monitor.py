"""Side-by-side speed of the monitor's engines, in one process on the same data.

    python bench/bench_monitor.py [--quick]

Engines: the native CPU engine, the library's PyTorch path (the same algorithm through torch's
Python API), and a plain eager PyTorch loop written by hand (training and calibration). Every
fit runs a fixed number of epochs, so each engine does the same work. Reports ms per training step and
whole-fit time for n = 10,000 rows with 16 context columns and 64, then 256, activation columns;
the FLOP-bound time of a step from a single-thread large matmul measured in the same run; score
latency for one sample; score_batch throughput for 50,000 rows; and the peak memory of a fit.
NumPy's BLAS runs on one thread throughout, the same for every engine.
"""

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np
import torch
from threadpoolctl import threadpool_limits

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "python", "reference"))
from eager_reference import eager_fit, eager_fit_and_calibrate, eager_score_batch  # noqa: E402

from zeptrel.core.kelvane import BlockwiseAssociationMonitor  # noqa: E402

S_DIM, N = 16, 10_000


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


def timed(fn, repeat=1):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def latency(fn, reps):
    fn()
    start = time.perf_counter()
    for _ in range(reps):
        fn()
    return (time.perf_counter() - start) / reps


def peak_memory_mb(engine, z_dim, epochs):
    """Peak resident memory of a fresh process that fits once with `engine`."""
    code = (
        "import resource, sys; sys.path.insert(0, %r); import bench_monitor as b;"
        "S, Z = b.make_data(b.N, %d); m = b.monitor_for(%d, %r); m.fit(S, Z);"
        "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024)"
    ) % (os.path.dirname(os.path.abspath(__file__)), z_dim, epochs, engine == "native")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return float(out.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer epochs and repetitions")
    parser.add_argument("--json", help="also write the figures to this file")
    args = parser.parse_args()
    epochs = 3 if args.quick else 20
    gflops = matmul_gflops()
    warm_S, warm_Z = make_data(256, 64)
    for native in (True, False):  # first calls import parts of torch and scikit-learn
        monitor_for(1, native).fit(warm_S, warm_Z)
    eager_fit(monitor_for(1, False), warm_S, warm_Z)
    results = {"single_thread_matmul_gflops": gflops, "fit": {}, "score": {}}
    print(f"single-thread matmul: {gflops:.1f} GFLOP/s\n")
    print(f"fit, n={N}, {S_DIM} context columns, {epochs} epochs, defaults otherwise")
    print(f"{'z_dim':>6} {'engine':>8} {'ms/step':>9} {'x bound':>8} {'fit s':>8} {'fit vs eager':>13} {'FLOP-bound ms':>14} {'peak MB':>8}")
    for z_dim in (64, 256):
        S, Z = make_data(N, z_dim)
        monitor = monitor_for(epochs, True)
        steps = epochs * -(-N // monitor.batch_size)
        bound_ms = step_flops(monitor, z_dim, monitor.batch_size) / (gflops * 1e9) * 1e3
        runs = {
            "native": lambda: monitor_for(epochs, True).fit(S, Z),
            "torch": lambda: monitor_for(epochs, False).fit(S, Z),
            "eager": lambda: eager_fit_and_calibrate(monitor_for(epochs, False), S, Z),
        }
        one_epoch = {
            "native": lambda: monitor_for(1, True).fit(S, Z),
            "torch": lambda: monitor_for(1, False).fit(S, Z),
            "eager": lambda: eager_fit_and_calibrate(monitor_for(1, False), S, Z),
        }
        repeats = {"native": 3, "torch": 1, "eager": 1}  # the native fits are short enough to repeat
        times = {name: timed(run, repeats[name]) for name, run in runs.items()}
        for name, seconds in times.items():
            # The difference to a one-epoch fit leaves out what every fit pays once (engineer,
            # statistics, calibration), so it is the training steps alone.
            step_s = (seconds - timed(one_epoch[name], repeats[name])) / (steps - steps // epochs)
            memory = peak_memory_mb(name, z_dim, epochs) if name != "eager" else float("nan")
            row = dict(ms_per_step=step_s * 1e3, fit_s=seconds, speedup_vs_eager=times["eager"] / seconds,
                       flop_bound_ms=bound_ms, peak_mb=memory)
            results["fit"][f"{z_dim}/{name}"] = row
            print(f"{z_dim:>6} {name:>8} {row['ms_per_step']:>9.3f} {row['ms_per_step'] / bound_ms:>8.1f}"
                  f" {seconds:>8.2f} {row['speedup_vs_eager']:>12.1f}x"
                  f" {bound_ms:>14.4f} {memory:>8.0f}")

    S, Z = make_data(N, 64)
    fitted = monitor_for(epochs, True)
    fitted.fit(S, Z)
    S_big, Z_big = make_data(50_000, 64, seed=1)
    print("\nscoring, z_dim=64")
    print(f"{'engine':>8} {'one-sample us':>14} {'50k rows/s':>12}")
    for name in ("native", "torch", "eager"):
        fitted._use_native_engine = name == "native"
        if name == "eager":
            one = latency(lambda: eager_score_batch(fitted, S[:1], Z[:1]), 2000)
            batch = timed(lambda: eager_score_batch(fitted, S_big, Z_big), 3)
        else:
            one = latency(lambda: fitted.score(S[0], Z[0]), 2000)
            batch = timed(lambda: fitted.score_batch(S_big, Z_big), 3)
        results["score"][name] = dict(one_sample_us=one * 1e6, rows_per_s=len(S_big) / batch)
        print(f"{name:>8} {one * 1e6:>14.1f} {len(S_big) / batch:>12.0f}")
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2)


if __name__ == "__main__":
    # One BLAS thread for every engine: calibration's small matrix work is then steady instead of
    # swinging with the load on a shared machine.
    with threadpool_limits(1):
        main()
