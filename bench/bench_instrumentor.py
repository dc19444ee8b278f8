"""Cost of activation capture: a forward pass with the instrumentor's three keep hooks against the
same pass with plain Python forward hooks that do the same work (isinstance check, detach, store
in a dict looked up on the owner), and against no hooks at all. The extra cost of a hooked pass is
mostly PyTorch's: its slower call path for modules with hooks, detach itself, and keeping three
outputs alive between passes.

Run from a staged or installed build, for example
    make stage && PYTHONPATH=build/stage python bench/bench_instrumentor.py

Everything runs on the CPU in eval mode under torch.no_grad(), on one PyTorch thread so that the
figures are steady. Each figure is the median of all timed passes or calls.
"""

import argparse
import itertools
import statistics
import time

import torch
from torch import nn

from zeptrel.core.instrumentor import AutoInstrumentor


class SmallCNN(nn.Module):
    def __init__(self):
        super().__init__()
        layers = []
        for c_in, c_out in [(3, 16), (16, 32), (32, 64)]:
            layers += [nn.Conv2d(c_in, c_out, 3, padding=1), nn.BatchNorm2d(c_out), nn.ReLU(), nn.MaxPool2d(2)]
        self.features = nn.Sequential(*layers)
        self.pool = nn.AdaptiveAvgPool2d(1)
        self.head = nn.Linear(64, 10)

    def forward(self, x):
        return self.head(self.pool(self.features(x)).flatten(1))


class TransformerBlock(nn.Module):
    """Pre-norm self-attention and MLP, written out so that every sub-layer is a leaf that runs."""

    def __init__(self, dim=64, heads=4, hidden=128):
        super().__init__()
        self.heads = heads
        self.norm1 = nn.LayerNorm(dim)
        self.qkv = nn.Linear(dim, 3 * dim)
        self.proj = nn.Linear(dim, dim)
        self.norm2 = nn.LayerNorm(dim)
        self.fc1 = nn.Linear(dim, hidden)
        self.act = nn.GELU()
        self.fc2 = nn.Linear(hidden, dim)

    def forward(self, x):
        b, t, d = x.shape
        q, k, v = self.qkv(self.norm1(x)).view(b, t, 3, self.heads, d // self.heads).permute(2, 0, 3, 1, 4)
        attn = nn.functional.scaled_dot_product_attention(q, k, v)
        x = x + self.proj(attn.transpose(1, 2).reshape(b, t, d))
        return x + self.fc2(self.act(self.fc1(self.norm2(x))))


class PythonCapture:
    """The same capture written with ordinary Python forward hooks."""

    def __init__(self):
        self._latest_acts = {}

    def _keep_hook(self, name):
        def _hook(module, inp, out):
            if isinstance(out, torch.Tensor):
                self._latest_acts[name] = out.detach()

        return _hook


def bench_model(label, model, x, passes):
    """One model and three configurations: no hooks, the Python hooks and the instrumentor's
    hooks on the same layers. They take turns pass by pass, going through every order in turn, so
    that drift in the machine's speed and the state one pass leaves for the next reach all three
    alike; the hooks are attached before and removed after each timed pass, outside the timing."""
    model.eval()
    inst = AutoInstrumentor(model)
    names = inst.auto_select_layers(x)
    python = PythonCapture()
    modules = dict(model.named_modules())
    configs = [
        ("none", []),
        ("python", [(modules[n], python._keep_hook(n)) for n in names]),
        ("native", [(modules[n], inst._keep_hook(n)) for n in names]),
    ]
    orders = list(itertools.permutations(configs))
    samples = {key: [] for key, _ in configs}
    with torch.no_grad():
        for i in range(passes + passes // 10):
            for key, hooks in orders[i % len(orders)]:
                handles = [module.register_forward_hook(hook) for module, hook in hooks]
                start = time.perf_counter_ns()
                model(x)
                elapsed = time.perf_counter_ns() - start
                for handle in handles:
                    handle.remove()
                if i >= passes // 10:  # the first tenth warms up
                    samples[key].append(elapsed)
    assert list(inst.get_activations()) == list(python._latest_acts) == names
    return label, names, {k: statistics.median(v) / 1000 for k, v in samples.items()}


def bench_hook_alone(rounds, calls):
    """One hook call on a tensor output, the work PyTorch does once per kept layer and pass."""
    module, out = nn.Identity(), torch.zeros(8, 64)
    native = AutoInstrumentor(module)._keep_hook("layer")
    python = PythonCapture()._keep_hook("layer")
    per_call = {"python": [], "native": []}
    for _ in range(rounds):
        for key, hook in (("python", python), ("native", native)):
            start = time.perf_counter_ns()
            for _ in range(calls):
                hook(module, (out,), out)
            per_call[key].append((time.perf_counter_ns() - start) / calls)
    return {k: statistics.median(v) for k, v in per_call.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--passes", type=int, default=3000, help="timed forward passes per configuration")
    parser.add_argument("--rounds", type=int, default=10, help="rounds of 20000 calls of the hook alone")
    args = parser.parse_args()
    torch.set_num_threads(1)
    torch.manual_seed(0)

    rows = [
        bench_model("small CNN, 8x3x32x32", SmallCNN(), torch.randn(8, 3, 32, 32), args.passes),
        bench_model("transformer block, 8x16x64", TransformerBlock(), torch.randn(8, 16, 64), args.passes),
        # Almost nothing but hook work: the bound on what a faster hook could gain.
        bench_model("5 identity layers, 4x4", nn.Sequential(*[nn.Identity() for _ in range(5)]),
                    torch.zeros(4, 4), args.passes),
    ]
    print(f"torch {torch.__version__}, CPU, 1 thread, eval, no_grad; median of {args.passes} passes each\n")
    print("| model | kept layers | no hooks (µs) | Python hooks (µs) | instrumentor (µs) "
          "| Python hooks' extra (µs) | instrumentor's extra (µs) | instrumentor / Python |")
    print("|---|---|---:|---:|---:|---:|---:|---:|")
    for label, names, med in rows:
        print(f"| {label} | {', '.join(names)} | {med['none']:.1f} | {med['python']:.1f} | {med['native']:.1f} "
              f"| {med['python'] - med['none']:.2f} | {med['native'] - med['none']:.2f} "
              f"| {med['native'] / med['python']:.3f} |")

    alone = bench_hook_alone(args.rounds, 20000)
    print("\n| one keep hook call | Python (ns) | instrumentor (ns) | instrumentor / Python |")
    print("|---|---:|---:|---:|")
    print(f"| 8x64 tensor output | {alone['python']:.0f} | {alone['native']:.0f} "
          f"| {alone['native'] / alone['python']:.3f} |")


if __name__ == "__main__":
    main()
