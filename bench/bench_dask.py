"""Rows per second of zeptrel.dask.score_batch on local clusters of 1, 2 and 4 worker processes
(one thread each), beside in-process BlockwiseAssociationMonitor.score_batch, in one run.

    python bench/bench_dask.py [--rows N] [--chunk N]

The rows are generated on the workers, chunk by chunk, and held there before timing, so the
figures are those of scoring and of gathering the scores; every figure is the best of three runs. Prints one JSON line.
"""

import argparse
import functools
import json
import os
import time

import dask.array as da
import numpy as np
from distributed import Client, LocalCluster, wait

import zeptrel.dask as zdask
from zeptrel.core.kelvane import BlockwiseAssociationMonitor

S_DIM, Z_DIM = 16, 64


def rows_of_chunk(block_info=None):
    """The chunk's rows of [S | Z], the same for a chunk index wherever it is made."""
    location = block_info[None]["chunk-location"][0]
    n = block_info[None]["chunk-shape"][0]
    rng = np.random.default_rng(location)
    S = rng.normal(size=(n, S_DIM)).astype(np.float32)
    W = np.random.default_rng(12345).normal(size=(S_DIM, Z_DIM)).astype(np.float32) / np.sqrt(S_DIM)
    Z = (np.tanh(S @ W) + 0.1 * rng.normal(size=(n, Z_DIM))).astype(np.float32)
    return np.concatenate([S, Z], axis=1)


def best_of_three(run):
    times = []
    for _ in range(3):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=2_000_000)
    parser.add_argument("--chunk", type=int, default=50_000)
    args = parser.parse_args()

    both = da.map_blocks(rows_of_chunk, chunks=((args.chunk,) * (args.rows // args.chunk), (S_DIM + Z_DIM,)),
                         dtype=np.float32, meta=np.empty((0, 0), np.float32))
    local = both.compute(scheduler="sync")
    S_local, Z_local = local[:, :S_DIM], local[:, S_DIM:]
    monitor = BlockwiseAssociationMonitor(epochs=5)
    monitor.fit(S_local[:10_000], Z_local[:10_000])
    expected = monitor.score_batch(S_local, Z_local)
    in_process_seconds = best_of_three(functools.partial(monitor.score_batch, S_local, Z_local))
    report = {"rows": args.rows, "chunk_rows": args.chunk, "nproc": os.cpu_count(),
              "affinity_cores": len(os.sched_getaffinity(0)), "in_process_rows_per_s": args.rows / in_process_seconds}
    del local, S_local, Z_local

    for workers in (1, 2, 4):
        with LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                          dashboard_address=None, memory_limit=0) as cluster, Client(cluster):
            held = both.persist()
            wait(held)
            scores = zdask.score_batch(monitor, held[:, :S_DIM], held[:, S_DIM:])
            assert np.array_equal(scores.compute(), expected)  # also restores the monitor everywhere

            report[f"workers_{workers}_rows_per_s"] = args.rows / best_of_three(scores.compute)
    one = report["workers_1_rows_per_s"]
    report["scaling_vs_1_worker"] = {w: round(report[f"workers_{w}_rows_per_s"] / one, 2) for w in (1, 2, 4)}
    print(json.dumps(report))


if __name__ == "__main__":
    main()
