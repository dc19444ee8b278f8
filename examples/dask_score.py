"""Score 10,000,000 rows on a local Dask cluster with zeptrel.dask, watching a progress bar.

    python examples/dask_score.py [--rows N] [--workers N]

The rows never exist in one place: every chunk of context S and activations Z is generated on the
worker that scores it. The monitor is fitted here on 20,000 clean rows and travels to the workers
once, as its dictionary. For a real cluster, pass its scheduler's address to Client instead of
starting a LocalCluster.
"""

import argparse

import dask.array as da
import numpy as np
from distributed import Client, LocalCluster, progress

import zeptrel.dask as zdask
from zeptrel.core.kelvane import BlockwiseAssociationMonitor

S_DIM, Z_DIM, CHUNK = 16, 64, 250_000
W = np.random.default_rng(0).normal(size=(S_DIM, Z_DIM)).astype(np.float32) / np.sqrt(S_DIM)


def traffic(block_info=None):
    """One chunk of [S | Z]: activations that follow the context, one row in a thousand not."""
    n = block_info[None]["chunk-shape"][0]
    rng = np.random.default_rng(block_info[None]["chunk-location"][0] + 1)
    S = rng.normal(size=(n, S_DIM)).astype(np.float32)
    Z = (np.tanh(S @ W) + 0.1 * rng.normal(size=(n, Z_DIM))).astype(np.float32)
    broken = rng.random(n) < 0.001
    Z[broken] = rng.normal(size=(int(broken.sum()), Z_DIM)).astype(np.float32)
    return np.concatenate([S, Z], axis=1)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, default=10_000_000)
    parser.add_argument("--workers", type=int, default=4)
    args = parser.parse_args()

    rng = np.random.default_rng(123)
    S_clean = rng.normal(size=(20_000, S_DIM)).astype(np.float32)
    Z_clean = (np.tanh(S_clean @ W) + 0.1 * rng.normal(size=S_clean.shape[:1] + (Z_DIM,))).astype(np.float32)
    monitor = BlockwiseAssociationMonitor(epochs=20)
    monitor.fit(S_clean, Z_clean)

    chunks = (CHUNK,) * (args.rows // CHUNK) + ((args.rows % CHUNK,) if args.rows % CHUNK else ())
    rows = da.map_blocks(traffic, chunks=(chunks, (S_DIM + Z_DIM,)), dtype=np.float32,
                         meta=np.empty((0, 0), np.float32))
    scores = zdask.score_batch(monitor, rows[:, :S_DIM], rows[:, S_DIM:])
    alarms = scores > monitor.tau

    with LocalCluster(n_workers=args.workers, threads_per_worker=1, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        summary = client.compute([alarms.sum(), scores.max()])
        progress(summary)  # a text progress bar here, a widget in a notebook
        n_alarms, highest = client.gather(summary)
    print(f"\nscored {args.rows:,} rows on {args.workers} workers: {n_alarms:,} above tau={monitor.tau:.2f} "
          f"({n_alarms / args.rows:.3%}), highest score {highest:.1f}")


if __name__ == "__main__":
    main()
