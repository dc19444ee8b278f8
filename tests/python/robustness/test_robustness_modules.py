"""The instrumentor, the context engineer and the CIFAR-10 module under malformed input,
replaced state and faults: every call ends in the result a plain reference gives or in an
ordinary Python exception, never a crash, and hooks never outlive close().
"""

import inspect
import json

import numpy as np
import pytest
import torch
import torchvision
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st
from torch import nn
from torch.utils.hooks import RemovableHandle

from robustness_strategies import array_likes, failed, float_matrices, junk_values, outcome, ragged_lists
from zeptrel.core.instrumentor import AutoInstrumentor, _is_leaf_module
from zeptrel.core.tolvern import NeuralFeatureEngineer
from zeptrel.core.watch import ModelWatch
from zeptrel.data import dunmere

pytestmark = [pytest.mark.filterwarnings("ignore::RuntimeWarning"),
              pytest.mark.filterwarnings("ignore::UserWarning"),
              pytest.mark.slow]  # property-based: many examples each

# --------------------------------------------------------------------------------------------
# Models drawn at random: chains of leaves on a (rows, 4) tensor, nested, with shared leaves
# and leaves whose outputs are not single tensors (or that fail)


class Fn(nn.Module):
    """A leaf that applies `fn` to its input."""

    def __init__(self, fn, label):
        super().__init__()
        self.fn, self.label = fn, label

    def forward(self, x):
        return self.fn(x)

    def extra_repr(self):
        return self.label


class Fail(nn.Module):
    def forward(self, x):
        raise RuntimeError("this layer fails")


class Chain(nn.Module):
    """Runs its steps in order; a side step sees the running tensor but its output is dropped."""

    def __init__(self, steps):
        super().__init__()
        self.steps = nn.ModuleList(module for module, _ in steps)
        self.sides = [side for _, side in steps]

    def forward(self, x):
        for module, side in zip(self.steps, self.sides):
            y = module(x)
            if not side:
                x = y
        return x


MAIN_LEAVES = [lambda: nn.Identity(), lambda: nn.ReLU(), lambda: nn.Tanh(), lambda: nn.Linear(4, 4),
               lambda: nn.Dropout(0.5)]
SIDE_LEAVES = [
    lambda: Fn(lambda x: (x, x), "tuple"), lambda: Fn(lambda x: None, "None"), lambda: Fn(torch.sum, "0-D"),
    lambda: Fn(lambda x: x[0], "1-D"), lambda: Fn(lambda x: {"a": x}, "dict"), lambda: Fn(lambda x: [x], "list"),
    lambda: Fn(lambda x: x[:, :, None], "3-D"),
]


@st.composite
def chains(draw, depth=2):
    steps, shared = [], []
    for _ in range(draw(st.integers(0, 5))):
        kind = draw(st.sampled_from(["main", "side", "shared", "nested"] if depth else ["main", "side", "shared"]))
        if kind == "main":
            steps.append((draw(st.sampled_from(MAIN_LEAVES))(), False))
            shared.append(steps[-1][0])  # a later step may run this very leaf again
        elif kind == "side":
            steps.append((draw(st.sampled_from(SIDE_LEAVES))(), True))
        elif kind == "shared" and shared:
            steps.append((draw(st.sampled_from(shared)), False))
        elif kind == "nested":
            steps.append((draw(chains(depth=depth - 1)), False))
    return Chain(steps)


def reference_records(model, x):
    """(name, shape) of every tensor a leaf returned, in the order of the forward calls."""
    records, handles = [], []
    leaves = {name: m for name, m in model.named_modules() if not list(m.children())}
    for name, module in leaves.items():
        handles.append(module.register_forward_hook(
            lambda m, i, out, name=name: records.append((name, out.shape)) if isinstance(out, torch.Tensor) else None))
    try:
        with torch.no_grad():
            model(x)
    finally:
        for handle in handles:
            handle.remove()
    return leaves, records


def reference_selection(records):
    candidates = [name for name, shape in records if len(shape) >= 2]
    if not candidates:
        return []
    n = len(candidates)
    selected = []
    for i in sorted({int(0.1 * (n - 1)), int(0.5 * (n - 1)), int(0.9 * (n - 1))}):
        if candidates[i] not in selected:
            selected.append(candidates[i])
    return selected


def attached_hooks(model):
    return sum(len(m._forward_hooks) + len(m._forward_pre_hooks) for m in model.modules())


# --------------------------------------------------------------------------------------------
# Instrumentor


@settings(max_examples=150, deadline=None)
@given(model=chains(), rows=st.integers(1, 3), passes=st.integers(1, 3))
def test_selection_and_capture_follow_the_reference_on_any_model(model, rows, passes):
    model.eval()
    x = torch.randn(rows, 4)
    leaves, records = reference_records(model, x)
    inst = AutoInstrumentor(model)
    assert inst._leaf_by_name == leaves
    selected = inst.auto_select_layers(x)
    assert selected is inst.selected and selected == reference_selection(records)
    assert inst._records == records and attached_hooks(model) == 0
    event(f"{len(selected)} layers selected")
    inst.selected = selected + [name for name in leaves if name not in selected][:1]
    inst.enable_selected_hooks()
    outputs = {}  # like the instrumentor's: not emptied between passes, keys in first-store order
    for _ in range(passes):
        handles = [leaves[name].register_forward_hook(
            lambda m, i, out, name=name: outputs.__setitem__(name, out) if isinstance(out, torch.Tensor) else None)
            for name in dict.fromkeys(inst.selected)]
        model(torch.randn(rows, 4))
        for handle in handles:
            handle.remove()
        captured = inst.get_activations()
        assert list(captured) == list(outputs)
        for name, tensor in captured.items():
            assert torch.equal(tensor, outputs[name]) and not tensor.requires_grad
            assert tensor.data_ptr() == outputs[name].data_ptr()
    inst.close()
    assert attached_hooks(model) == 0 and inst.get_activations() == {}


@settings(max_examples=100, deadline=None)
@given(model=chains(depth=1), position=st.integers(0, 6), rows=st.integers(1, 3))
def test_a_model_that_fails_mid_probe_keeps_the_selection_and_close_detaches_everything(model, position, rows):
    steps = list(zip(model.steps, model.sides))
    steps.insert(min(position, len(steps)), (Fail(), False))
    model = Chain(steps)
    inst = AutoInstrumentor(model)
    inst.selected = previous = ["never", "changed"]
    with pytest.raises(RuntimeError, match="this layer fails"):
        inst.auto_select_layers(torch.randn(rows, 4))
    assert inst.selected is previous
    inst.close()
    assert attached_hooks(model) == 0


STATE = ["_leaf_by_name", "_probe_handles", "_keep_handles", "_records", "_latest_acts", "selected"]
OPERATIONS = {
    "auto_select_layers": lambda inst: inst.auto_select_layers(torch.randn(2, 4)),
    "enable_selected_hooks": lambda inst: inst.enable_selected_hooks(),
    "forward": lambda inst: inst.model(torch.randn(2, 4)),
    "get_activations": lambda inst: inst.get_activations(),
    "_clear_probe": lambda inst: inst._clear_probe(),
    "_clear_keep": lambda inst: inst._clear_keep(),
    "close": lambda inst: inst.close(),
}


@settings(max_examples=300, deadline=None)
@given(model=chains(depth=1), data=st.data())
def test_replaced_state_and_any_call_order_fail_cleanly_and_close_still_detaches(model, data):
    inst = AutoInstrumentor(model)
    inst.selected = list(inst._leaf_by_name)
    inst.enable_selected_hooks()
    for _ in range(data.draw(st.integers(1, 6), label="steps")):
        if data.draw(st.booleans(), label="replace state"):
            name = data.draw(st.sampled_from(STATE), label="attribute")
            leaf_names = (st.sampled_from(list(inst._leaf_by_name) + ["", "missing", 3, None])
                          if isinstance(inst._leaf_by_name, dict) else st.none())
            setattr(inst, name, data.draw(st.one_of(junk_values(max_leaves=4), st.lists(leaf_names, max_size=4)),
                                          label=name))
        operation = data.draw(st.sampled_from(sorted(OPERATIONS)), label="operation")
        result = outcome(OPERATIONS[operation], inst)
        event(f"{operation}: {type(result.error).__name__ if failed(result) else 'ok'}")
    lists = [getattr(inst, name) for name in ("_probe_handles", "_keep_handles")]
    held = [handle for handles in lists if isinstance(handles, list)
            for handle in handles if isinstance(handle, RemovableHandle)]
    closed = outcome(inst.close)
    if all(isinstance(handles, list) for handles in lists):
        # a handle list holding junk still closes: a failing remove() is passed over
        assert not failed(closed), closed
    if not failed(closed):
        # every hook whose handle the instrumentor still held is gone (handles that were replaced
        # by junk are the caller's loss)
        for handle in held:
            hooks = handle.hooks_dict_ref()
            assert hooks is None or handle.id not in hooks


@settings(max_examples=100, deadline=None)
@given(value=junk_values(max_leaves=3))
def test_module_functions_and_hook_factories_take_what_they_declare(value):
    is_leaf = outcome(_is_leaf_module, value)
    reference = outcome(lambda: not list(value.children()))
    assert failed(is_leaf) == failed(reference) and (failed(is_leaf) or is_leaf == reference)
    inst = AutoInstrumentor(nn.Linear(2, 2))
    for factory in (inst._probe_hook, inst._keep_hook):
        hook = outcome(factory, value)
        assert failed(hook) == (type(value) is not str)
    constructed = outcome(AutoInstrumentor, value)
    assert failed(constructed) == failed(outcome(lambda: [(n, list(m.children())) for n, m in value.named_modules()]))


def test_hook_capture_over_many_passes_holds_one_output_per_layer():
    model = nn.Sequential(nn.Linear(4, 8), nn.ReLU(), nn.Linear(8, 4))
    inst = AutoInstrumentor(model)
    inst.auto_select_layers(torch.randn(2, 4))
    inst.enable_selected_hooks()
    kept = []
    for _ in range(2000):
        with torch.no_grad():
            model(torch.randn(3, 4))
        kept.append(inst.get_activations())
    assert {len(acts) for acts in kept} == {len(inst.selected)}
    # the instrumentor holds the latest outputs only: earlier ones are referenced by `kept` alone
    first = kept[0][inst.selected[0]]
    assert sum(1 for acts in kept if acts[inst.selected[0]] is first) == 1
    inst.close()
    assert attached_hooks(model) == 0


# --------------------------------------------------------------------------------------------
# Context engineer


def reference_standardised(S):
    S = np.asarray(S, dtype=np.float32)
    mean = S.astype(np.float64).mean(axis=0)
    scale = S.astype(np.float64).std(axis=0) + 1e-6
    return ((S - mean.astype(np.float32)) / scale.astype(np.float32)).astype(np.float32)


@settings(max_examples=200, deadline=None)
@given(st.data())
def test_the_engineer_standardises_any_array_like_as_its_float32_matrix(data):
    rows, cols = data.draw(st.integers(1, 8), label="rows"), data.draw(st.integers(1, 5), label="columns")
    S, canonical = data.draw(array_likes(rows, cols), label="S")
    engineer = NeuralFeatureEngineer()
    result = engineer.fit_transform(S)
    expected = NeuralFeatureEngineer().fit_transform(canonical)
    np.testing.assert_array_equal(result, expected)
    assert result.dtype == np.float32 and result.flags.c_contiguous and result.shape == (rows, cols)
    if np.isfinite(canonical).all() and np.abs(canonical).max(initial=0) < 1e6:
        np.testing.assert_allclose(result, reference_standardised(canonical), rtol=1e-4, atol=1e-3)
    again, _ = data.draw(array_likes(rows, cols), label="S again")
    if np.isfinite(engineer.scale_).all():  # a restored engineer refuses scales that are not finite
        restored = NeuralFeatureEngineer.from_dict(json.loads(json.dumps(engineer.to_dict())))
        np.testing.assert_array_equal(restored.transform(again), engineer.transform(again))


def malformed(rows, cols):
    def shaped(shape):
        return float_matrices(1, int(np.prod(shape)), special=False).map(lambda m: m.reshape(shape))

    return st.one_of(junk_values(), ragged_lists(), shaped(()), shaped((cols,)), shaped((rows, cols, 1)),
                     shaped((rows, cols + 1)), shaped((0, cols)), st.just(np.full((rows, cols), "x")))


@settings(max_examples=200, deadline=None)
@given(S=malformed(3, 4), fitted=st.booleans())
def test_the_engineer_refuses_malformed_context_cleanly_and_keeps_what_it_learnt(S, fitted):
    engineer = NeuralFeatureEngineer()
    if fitted:
        engineer.fit_transform(np.random.default_rng(0).normal(size=(5, 4)).astype(np.float32))
    learnt = engineer.to_dict()
    result = outcome(engineer.transform if fitted else engineer.fit_transform, S)
    event(type(result.error).__name__ if failed(result) else "result")
    if fitted or failed(result):
        assert engineer.to_dict() == learnt, "a refused call changed what the engineer learnt"


ENGINEER_ENTRIES = {
    "mean": [[0.0, 1.0], [], [1.0], ["0", 1.0], [float("nan"), 1.0], [True, 2], (0.0, 1.0), None],
    "scale": [[1.0, 2.0], [0.0, 1.0], [-1.0, 1.0], [float("inf"), 1.0], [1.0], None, [1, 2]],
    "type": ["neural_feature_engineer_v1", "other", None, 3],
}


@settings(max_examples=300, deadline=None)
@given(st.data())
def test_the_engineer_restores_any_dictionary_or_refuses_it_cleanly(data):
    d = {}
    for key, values in ENGINEER_ENTRIES.items():
        if data.draw(st.booleans(), label=f"has {key}"):
            d[key] = data.draw(st.one_of(st.sampled_from(values), junk_values(max_leaves=3)), label=key)
    before = repr(d)
    restored = outcome(NeuralFeatureEngineer.from_dict, d)
    assert repr(d) == before
    event(type(restored.error).__name__ if failed(restored) else "restored")
    if failed(restored):
        return
    width = len(restored.mean_) if restored.mean_ is not None else 2
    result = outcome(restored.transform, np.ones((3, width), np.float32))
    assert failed(result) == (restored.mean_ is None)
    again = outcome(restored.to_dict)
    assert not failed(again)
    assert json.dumps(NeuralFeatureEngineer.from_dict(again).to_dict()) == json.dumps(again)


@settings(max_examples=150, deadline=None)
@given(name=st.sampled_from(["mean_", "scale_"]),
       value=st.one_of(junk_values(max_leaves=3), st.sampled_from([
           np.ones(4), np.ones(4, np.float64), np.ones(3, np.float32), np.ones((1, 4), np.float32),
           np.ones(8, np.float32)[::2], [1.0] * 4, torch.ones(4), np.zeros(4, np.float32)])))
def test_the_engineer_transforms_with_replaced_statistics_or_fails_cleanly(name, value):
    engineer = NeuralFeatureEngineer()
    engineer.fit_transform(np.random.default_rng(1).normal(size=(5, 4)).astype(np.float32))
    setattr(engineer, name, value)
    S = np.random.default_rng(2).normal(size=(3, 4)).astype(np.float32)
    result = outcome(engineer.transform, S)
    reference = outcome(lambda: ((S - np.asarray(engineer.mean_, dtype=np.float32).reshape(4))
                                 / np.asarray(engineer.scale_, dtype=np.float32).reshape(4)).astype(np.float32))
    if not failed(result):
        assert not failed(reference)
        np.testing.assert_array_equal(result, reference)


# --------------------------------------------------------------------------------------------
# CIFAR-10 loaders and un-normalisation


class FakeCIFAR10(torch.utils.data.Dataset):
    def __init__(self, root, train=True, transform=None, target_transform=None, download=False):
        self.transform = transform

    def __len__(self):
        return 5

    def __getitem__(self, index):
        return torch.zeros(3, 32, 32), index


def as_integer(value):
    if type(value) is int:
        return value
    if isinstance(value, complex) or not any(hasattr(type(value), m) for m in ("__index__", "__int__", "__float__")):
        raise TypeError("not a number")
    return int(value)


@settings(max_examples=200, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(arguments=st.fixed_dictionaries({}, optional={
    "batch_size": st.one_of(st.integers(-2, 2**62), junk_values(max_leaves=2)),
    "data_root": st.one_of(st.just("/nowhere"), junk_values(max_leaves=2)),
    "num_workers": st.one_of(st.integers(-2, 2), junk_values(max_leaves=2)),
    "augment_train": junk_values(max_leaves=2),
}))
def test_loaders_take_their_arguments_by_the_rules_or_refuse_them(arguments):
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(torchvision.datasets, "CIFAR10", FakeCIFAR10)
        result = outcome(dunmere.dunmere_loaders, **arguments)
    event(type(result.error).__name__ if failed(result) else "loaders")
    rules = [("batch_size", as_integer), ("data_root", lambda v: v if type(v) is str else _refuse()),
             ("num_workers", as_integer)]
    for name, rule in rules:
        if name in arguments and failed(outcome(rule, arguments[name])):
            assert failed(result), f"{name}={arguments[name]!r} was accepted"
            return
    if failed(result):
        return
    train, test = result
    assert train.batch_size == as_integer(arguments.get("batch_size", 64))
    assert train.drop_last and test.drop_last and train.num_workers == as_integer(arguments.get("num_workers", 0))


def _refuse():
    raise TypeError("not a string")


def reference_unnormalize(x):
    mean = torch.tensor(dunmere.DUNMERE_MEAN, device=x.device).view(1, 3, 1, 1)
    std = torch.tensor(dunmere.DUNMERE_STD, device=x.device).view(1, 3, 1, 1)
    return torch.clamp(x * std + mean, 0.0, 1.0)


TENSOR_DTYPES = [torch.float32, torch.float64, torch.float16, torch.bfloat16, torch.int64, torch.uint8, torch.bool,
                 torch.complex64]


@settings(max_examples=200, deadline=None)
@given(shape=st.lists(st.integers(0, 4), min_size=0, max_size=5).map(tuple), dtype=st.sampled_from(TENSOR_DTYPES),
       layout=st.sampled_from(["plain", "transposed", "strided", "requires grad", "special values"]),
       seed=st.integers(0, 2**16))
def test_unnormalize_computes_the_reference_for_any_tensor(shape, dtype, layout, seed):
    x = (torch.randn(shape, generator=torch.Generator().manual_seed(seed)) * 3).to(dtype)
    if layout == "transposed" and x.dim() >= 2:
        x = x.transpose(-1, -2)
    elif layout == "strided" and x.dim() >= 1:
        x = torch.repeat_interleave(x, 2, dim=-1)[..., ::2]
    elif layout == "requires grad" and x.is_floating_point():
        x = x.detach().requires_grad_(True)
    elif layout == "special values" and x.is_floating_point() and x.numel():
        x = x.clone()
        x.view(-1)[0] = float("nan")
        x.view(-1)[-1] = float("inf")
    result, expected = outcome(dunmere.unnormalize, x), outcome(reference_unnormalize, x)
    event(type(expected.error).__name__ if failed(expected) else "result")
    assert failed(result) == failed(expected), (result, expected)
    if not failed(result):
        assert result.dtype == expected.dtype and result.shape == expected.shape
        assert torch.equal(result.detach(), expected.detach()) or torch.allclose(
            result.detach(), expected.detach(), equal_nan=True)


@settings(max_examples=150, deadline=None)
@given(x=junk_values(max_leaves=3),
       constant=st.sampled_from(["DUNMERE_MEAN", "DUNMERE_STD", None]),
       replacement=st.one_of(st.sampled_from([(0.5, 0.5, 0.5), (1.0,), [0.1, 0.2, 0.3], "abc", None]),
                             junk_values(max_leaves=2)))
def test_unnormalize_of_anything_or_with_replaced_constants_fails_cleanly(x, constant, replacement):
    x = x if constant is None else torch.randn(2, 3, 4, 4)
    with pytest.MonkeyPatch.context() as patch:
        if constant is not None:
            patch.setattr(dunmere, constant, replacement)
        result, expected = outcome(dunmere.unnormalize, x), outcome(reference_unnormalize, x)
    assert failed(result) == failed(expected), (result, expected)
    if not failed(result) and isinstance(result, torch.Tensor):
        assert torch.allclose(result, expected, equal_nan=True)


# --------------------------------------------------------------------------------------------
# Every native function and method, called with junk for `self` and every argument


def native_functions():
    from zeptrel.core import kelvane

    functions = {}
    for owner in (kelvane.BlockwiseAssociationMonitor, kelvane._BlockPredictor, AutoInstrumentor,
                  NeuralFeatureEngineer, ModelWatch):
        for name, value in vars(owner).items():
            function = value.__func__ if isinstance(value, staticmethod) else value
            native = getattr(function, "__wrapped__", function)  # auto_select_layers runs under no_grad
            if type(native).__name__ in ("native_method", "native_function"):
                functions[f"{owner.__name__}.{name}"] = function
    for module in (kelvane, dunmere):
        for name in dir(module):
            value = getattr(module, name)
            if type(value).__name__ == "native_function":
                functions[f"{module.__name__}.{name}"] = value
    inst = AutoInstrumentor(nn.Linear(2, 2))
    functions["probe hook"] = inst._probe_hook("layer")
    functions["keep hook"] = inst._keep_hook("layer")
    return functions


NATIVE_FUNCTIONS = native_functions()


@settings(max_examples=400, deadline=None)
@given(name=st.sampled_from(sorted(NATIVE_FUNCTIONS)), data=st.data())
def test_every_native_function_fails_cleanly_on_junk_arguments(name, data):
    function = NATIVE_FUNCTIONS[name]
    count = len(inspect.signature(function).parameters)
    arguments = [data.draw(junk_values(max_leaves=3), label=f"argument {i}") for i in range(count)]
    if name == "zeptrel.data.dunmere.dunmere_loaders":
        arguments[1] = "/nowhere"  # a string here would reach the (real) data set, which downloads
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(torchvision.datasets, "CIFAR10", FakeCIFAR10)
        result = outcome(function, *arguments)
        if hasattr(result, "__next__"):  # _iter_slices reads the layout only when iterated
            result = outcome(list, result)
    event(f"{name}: {type(result.error).__name__ if failed(result) else 'returned'}")
