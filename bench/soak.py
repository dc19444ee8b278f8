"""Long runs: memory stays flat over many calls into the native modules.

    PYTHONPATH=build/stage python bench/soak.py [--quick]

Loops, each after a warm-up of a tenth of its calls:

- `score` of one sample on the native engine (100,000 calls);
- `score_batch` of 256 rows on the native engine (10,000 calls);
- save and restore: to_dict, json round trip, from_dict, one score (1,000 cycles);
- small fits on the native engine and on the PyTorch path (200 each);
- forward passes of a small model with the instrumentor's keep hooks attached, reading
  get_activations after each (100,000 passes), and whole instrumentor lifetimes (construct,
  auto_select_layers, enable_selected_hooks, one pass, close; 2,000 of them).

For each loop it prints resident memory (VmRSS) before and after, its growth per 10,000 calls,
and the growth of the interpreter's allocated blocks (sys.getallocatedblocks), which counts every
object a binding forgets to release. Exits with status 1 when a loop grows beyond its tolerance.
"""

import argparse
import gc
import json
import sys
import time

import numpy as np
import torch
from torch import nn

from zeptrel.core.instrumentor import AutoInstrumentor
from zeptrel.core.kelvane import BlockwiseAssociationMonitor

# A loop leaks when the interpreter holds more than this many blocks afterwards (one object per
# call would be tens of thousands), or when its resident memory grows by more than this.
BLOCK_TOLERANCE = 2_000
RSS_TOLERANCE_KB = 8 * 1024


def rss_kb():
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")


def make_data(n, s_dim=8, z_dim=24, seed=0):
    rng = np.random.default_rng(seed)
    S = rng.normal(size=(n, s_dim)).astype(np.float32)
    W = rng.normal(size=(s_dim, z_dim)).astype(np.float32) / np.sqrt(s_dim)
    Z = (np.tanh(S @ W) + 0.1 * rng.normal(size=(n, z_dim))).astype(np.float32)
    return S, Z


def soak(name, calls, step):
    """Runs `step(i)` `calls` times after a warm-up and reports memory before and after."""
    for i in range(max(1, calls // 10)):
        step(i)
    gc.collect()
    rss_before, blocks_before = rss_kb(), sys.getallocatedblocks()
    start = time.perf_counter()
    for i in range(calls):
        step(i)
    elapsed = time.perf_counter() - start
    gc.collect()
    rss_after, blocks_after = rss_kb(), sys.getallocatedblocks()
    growth = rss_after - rss_before
    blocks = blocks_after - blocks_before
    ok = blocks <= BLOCK_TOLERANCE and growth <= RSS_TOLERANCE_KB
    print(f"{name:<46} {calls:>7,} calls {elapsed * 1e6 / calls:9.1f} us/call | RSS {rss_before / 1024:7.1f} MB -> "
          f"{rss_after / 1024:7.1f} MB, {growth:+6,} kB ({growth * 10_000 / calls:+9.1f} kB per 10k calls) | "
          f"blocks {blocks:+6,} | {'flat' if ok else 'GROWS'}", flush=True)
    return ok


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="a tenth of every loop")
    args = parser.parse_args()
    scale = 10 if args.quick else 1
    torch.manual_seed(0)
    torch.set_num_threads(1)  # tensors this small only pay for a thread pool, and its memory is noise

    S, Z = make_data(2_000)
    monitor = BlockwiseAssociationMonitor(hidden=(32,), context_dim=16, epochs=5, dropout=0.0)
    monitor.fit(S, Z)
    saved_json = json.dumps(monitor.to_dict())
    s, z = S[0], Z[0]
    S_batch, Z_batch = S[:256], Z[:256]

    def save_and_restore(i):
        restored = BlockwiseAssociationMonitor.from_dict(json.loads(json.dumps(monitor.to_dict())))
        restored.score(s, z)

    S_fit, Z_fit = make_data(200, seed=1)

    def fit_on(native):
        def step(i):
            m = BlockwiseAssociationMonitor(hidden=(8,), context_dim=8, epochs=2, dropout=0.1, random_state=i)
            m._use_native_engine = native
            m.fit(S_fit, Z_fit)
        return step

    model = nn.Sequential(nn.Conv2d(3, 4, 3), nn.ReLU(), nn.Flatten(), nn.Linear(4 * 6 * 6, 10))
    images = torch.randn(2, 3, 8, 8)
    inst = AutoInstrumentor(model)
    inst.auto_select_layers(images)
    inst.enable_selected_hooks()

    def capture(i):
        with torch.no_grad():
            model(images)
        inst.get_activations()

    def lifetime(i):
        other = AutoInstrumentor(model)
        other.auto_select_layers(images)
        other.enable_selected_hooks()
        with torch.no_grad():
            model(images)
        other.get_activations()
        other.close()

    print(f"soak: saved monitor is {len(saved_json) / 1024:.0f} kB of JSON; threads {torch.get_num_threads()}")
    results = [
        soak("score, one sample, native engine", 100_000 // scale, lambda i: monitor.score(s, z)),
        soak("score_batch, 256 rows, native engine", 10_000 // scale, lambda i: monitor.score_batch(S_batch, Z_batch)),
        soak("to_dict -> json -> from_dict -> score", 1_000 // scale, save_and_restore),
        soak("fit, 200 rows, native engine", 200 // scale, fit_on(True)),
        soak("fit, 200 rows, PyTorch path", 200 // scale, fit_on(False)),
        soak("forward pass with keep hooks, get_activations", 100_000 // scale, capture),
        soak("instrumentor lifetime (select, hook, close)", 2_000 // scale, lifetime),
    ]
    inst.close()
    if not all(results):
        print("soak: memory grew in at least one loop")
        sys.exit(1)
    print("soak: memory flat in every loop")


if __name__ == "__main__":
    main()
