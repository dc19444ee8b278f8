"""Scoring and calibration speed of the native engine against a minimal NumPy scorer.

    python bench/bench_scoring.py [--widths 64 256 1024 4096] [--rows 10000] [--batch 1000000]

For each width: one fit of one epoch on `--rows` rows (16 context columns, default settings),
with the calibration's Ledoit-Wolf step timed with and without the precision matrix (the
covariance is the same either way); then one-sample `score` latency beside the minimal NumPy
scorer of bench/anchors.py (the engineer, the forward pass of the means with all heads in one
matrix, the residuals and the quadratic form with a float64 copy of `inv_cov` made once, checking
nothing); then `score_batch` of `--batch` rows on 1, 2 and 4
threads (64 columns only, where the rows are cheap enough to make a million). NumPy's BLAS runs
on one thread throughout.
"""

import argparse
import os
import time
import timeit

import numpy as np
import torch
from threadpoolctl import threadpool_limits

from anchors import NumpyScorer  # the same NumPy scorer as the engines' benchmark
from bench_monitor import make_data  # and the same data
from zeptrel.core.kelvane import BlockwiseAssociationMonitor


def best_of(fn, number, repeat=5):
    return min(timeit.repeat(fn, number=number, repeat=repeat)) / number


def ledoit_wolf_seconds(residuals):
    from sklearn.covariance import LedoitWolf

    times = {}
    for store in (True, False):
        start = time.perf_counter()
        cov = LedoitWolf(store_precision=store).fit(residuals).covariance_
        times[store] = (time.perf_counter() - start, cov)
    assert np.array_equal(times[True][1], times[False][1])
    return times[True][0], times[False][0]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--widths", type=int, nargs="+", default=[64, 256, 1024, 4096])
    parser.add_argument("--rows", type=int, default=10_000)
    parser.add_argument("--batch", type=int, default=1_000_000)
    args = parser.parse_args()
    torch.set_num_threads(1)
    print(f"cores: {os.cpu_count()}, usable: {len(os.sched_getaffinity(0))}, "
          f"load average: {' '.join(f'{v:.2f}' for v in os.getloadavg())}")
    with threadpool_limits(1):
        for width in args.widths:
            S, Z = make_data(args.rows, width)
            monitor = BlockwiseAssociationMonitor(epochs=1)
            start = time.perf_counter()
            monitor.fit(S, Z)
            fit_s = time.perf_counter() - start
            s, z = S[0], Z[0]
            scorer = NumpyScorer(monitor)
            reps = max(20, 20_000 // width)
            native_us = best_of(lambda: monitor.score(s, z), reps) * 1e6
            numpy_us = best_of(lambda: scorer.score(s, z), reps) * 1e6
            print(f"{width:5d} columns: fit {fit_s:7.2f} s | score {native_us:9.1f} us | "
                  f"NumPy scorer {numpy_us:9.1f} us | {numpy_us / native_us:5.2f}x")
            if width == args.widths[0]:
                rng = np.random.default_rng(1)
                lw = rng.normal(size=(args.rows, max(args.widths))).astype(np.float32)
                full, bare = ledoit_wolf_seconds(lw)
                print(f"      Ledoit-Wolf at {max(args.widths)} columns: {full:.2f} s with the "
                      f"precision matrix, {bare:.2f} s without (same covariance)")
                Sb, Zb = make_data(args.batch, width, seed=2)
                one = monitor.score_batch(Sb, Zb)
                base = None
                for threads in (1, 2, 4):
                    seconds = best_of(lambda: monitor.score_batch(Sb, Zb, threads=threads), 1, 3)
                    base = base or seconds
                    assert np.array_equal(monitor.score_batch(Sb, Zb, threads=threads), one)
                    print(f"      score_batch {args.batch} rows, threads={threads}: "
                          f"{seconds * 1e3:8.1f} ms, {args.batch / seconds / 1e6:6.2f} M rows/s, "
                          f"{base / seconds:4.2f}x one thread")


if __name__ == "__main__":
    main()
