"""Activation capture: leaf discovery, hooks, hook removal and automatic layer selection."""

import ast
import copy
import gc
import inspect
import subprocess
import sys
import types
import typing
import weakref
from collections import OrderedDict, deque
from pathlib import Path

import pytest
import torch
from torch import nn

from optional_extras import require_torchvision

from zeptrel.core import instrumentor
from zeptrel.core.instrumentor import AutoInstrumentor, _is_leaf_module


# ---------------------------------------------------------------------------------------------
# Models and helpers


class Fn(nn.Module):
    """A leaf that applies `fn` to its input."""

    def __init__(self, fn):
        super().__init__()
        self.fn = fn

    def forward(self, x):
        return self.fn(x)


class Depth(nn.Module):
    """`n` identity leaves on a 2-D input, each followed by leaves whose 0-D and 1-D outputs
    must never count as candidates, so the candidates are exactly `layers.0` ... `layers.{n-1}`."""

    def __init__(self, n):
        super().__init__()
        self.layers = nn.ModuleList(nn.Identity() for _ in range(n))
        self.total = Fn(torch.sum)
        self.first_row = Fn(lambda x: x[0])

    def forward(self, x):
        self.total(x)
        self.first_row(x)
        for layer in self.layers:
            x = layer(x)
            self.total(x)
            self.first_row(x)
        return x


class Branchy(nn.Module):
    """`a` always runs; `b` only when asked; `fail` raises after `a` has run."""

    def __init__(self):
        super().__init__()
        self.a = nn.Linear(3, 3)
        self.b = nn.Linear(3, 3)
        self.fail = False

    def forward(self, x, use_b=True):
        x = self.a(x)
        if self.fail:
            raise RuntimeError("probe pass failed")
        return self.b(x) if use_b else x


class CallRecorder(nn.Module):
    """Records how it was called; its one leaf always sees a 2-D tensor."""

    def __init__(self):
        super().__init__()
        self.lin = nn.Linear(3, 3)
        self.calls = []
        self.grad_enabled = []
        self.training_seen = []

    def forward(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        self.grad_enabled.append(torch.is_grad_enabled())
        self.training_seen.append(self.training)
        return self.lin(torch.zeros(2, 3))


class Recurrent(nn.Module):
    """Recurrent leaves return tuples; `unused` never runs."""

    def __init__(self):
        super().__init__()
        self.lstm = nn.LSTM(4, 5, batch_first=True)
        self.gru = nn.GRU(5, 5, batch_first=True)
        self.unused = nn.Linear(5, 5)
        self.head = nn.Linear(5, 2)

    def forward(self, x):
        x, _ = self.lstm(x)
        x, _ = self.gru(x)
        return self.head(x[:, -1])


class FakeHandle:
    def __init__(self, log, name, error=None):
        self.log, self.name, self.error = log, name, error

    def remove(self):
        self.log.append(self.name)
        if self.error is not None:
            raise self.error


def attached_hooks(model):
    """Forward hooks attached anywhere in `model`, by module name."""
    return {name: len(m._forward_hooks) for name, m in model.named_modules() if m._forward_hooks}


def keeping(model, *names):
    inst = AutoInstrumentor(model)
    inst.selected = list(names)
    inst.enable_selected_hooks()
    return inst


# ---------------------------------------------------------------------------------------------
# Leaf discovery and construction


def _shared_twice():
    m = nn.Module()
    m.first = m.second = nn.Linear(2, 2)
    return m


def _own_parameter_and_child():
    m = nn.Module()
    m.weight = nn.Parameter(torch.zeros(3))
    m.child = nn.ReLU()
    return m


@pytest.mark.parametrize(
    "make, leaves",
    [
        (lambda: nn.Linear(2, 2), [""]),
        (lambda: nn.Sequential(), [""]),
        (
            lambda: nn.Sequential(nn.Linear(2, 2), nn.Sequential(nn.ReLU(), nn.Linear(2, 2)), nn.Tanh()),
            ["0", "1.0", "1.1", "2"],
        ),
        (_own_parameter_and_child, ["child"]),
        (_shared_twice, ["first"]),
        (lambda: nn.Sequential(nn.Linear(2, 2), nn.ModuleList()), ["0", "1"]),
    ],
    ids=["single-layer", "empty-container", "nested", "parameters-and-child", "shared", "empty-list"],
)
def test_leaves_are_the_modules_without_children(make, leaves):
    model = make()
    inst = AutoInstrumentor(model)
    modules = dict(model.named_modules())
    assert list(inst._leaf_by_name) == leaves
    assert all(inst._leaf_by_name[name] is modules[name] for name in leaves)
    assert all(_is_leaf_module(modules[name]) for name in leaves)
    assert not any(_is_leaf_module(m) for name, m in modules.items() if name not in leaves)
    assert attached_hooks(model) == {}


def test_leaf_test_reads_children_of_any_object():
    assert _is_leaf_module(types.SimpleNamespace(children=lambda: iter(()))) is True
    assert _is_leaf_module(types.SimpleNamespace(children=lambda: iter([1]))) is False


def test_constructor_state_and_fixed_leaves():
    model = nn.Sequential(nn.Linear(2, 2))
    inst = AutoInstrumentor(model)
    assert list(vars(inst)) == [
        "model", "_leaf_by_name", "_probe_handles", "_keep_handles", "_records", "_latest_acts", "selected",
    ]
    assert inst.model is model
    assert (inst._probe_handles, inst._keep_handles, inst._records, inst._latest_acts, inst.selected) == (
        [], [], [], {}, [],
    )
    assert model.training  # mode untouched
    model.add_module("later", nn.ReLU())
    inst.selected = ["later"]
    inst.enable_selected_hooks()
    assert "later" not in inst._leaf_by_name and attached_hooks(model) == {}


class _NamedModulesRaise:
    def named_modules(self):
        raise RuntimeError("named_modules failed")


class _NamedModulesTriples:
    def named_modules(self):
        return [("a", nn.ReLU(), "extra")]


@pytest.mark.parametrize(
    "model, error, match",
    [
        (object(), AttributeError, "named_modules"),
        (_NamedModulesRaise(), RuntimeError, "named_modules failed"),
        (_NamedModulesTriples(), ValueError, "too many values to unpack"),
        (types.SimpleNamespace(named_modules=lambda: [("a", object())]), AttributeError, "children"),
    ],
    ids=["no-named-modules", "named-modules-raises", "not-pairs", "child-without-children"],
)
def test_constructor_failures_propagate(model, error, match):
    with pytest.raises(error, match=match):
        AutoInstrumentor(model)


# ---------------------------------------------------------------------------------------------
# Hooks called directly


TENSOR = torch.zeros(2, 3)
OUTPUTS = [
    (TENSOR, True),
    (nn.Parameter(torch.zeros(4)), True),
    ((TENSOR,), False),
    ([TENSOR], False),
    ({"out": TENSOR}, False),
    (None, False),
    (1.5, False),
]


@pytest.mark.parametrize("out, is_tensor", OUTPUTS)
def test_hooks_take_only_single_tensors(out, is_tensor):
    inst = AutoInstrumentor(nn.Linear(3, 3))
    assert inst._probe_hook("n")(None, (), out) is None
    assert inst._keep_hook("n")(None, (), out) is None
    if is_tensor:
        [(name, shape)] = inst._records
        assert name == "n" and type(shape) is torch.Size and shape == out.shape
        assert inst._latest_acts["n"].data_ptr() == out.data_ptr()
    assert len(inst._records) == len(inst._latest_acts) == int(is_tensor)


def test_hooks_write_into_the_containers_the_instrumentor_holds_now():
    inst = AutoInstrumentor(nn.Linear(3, 3))
    probe, keep = inst._probe_hook("n"), inst._keep_hook("n")
    inst._records, inst._latest_acts = deque(), OrderedDict()
    probe(None, (), TENSOR)
    keep(None, (), TENSOR)
    assert list(inst._records) == [("n", TENSOR.shape)]
    assert list(inst._latest_acts) == ["n"]


@pytest.mark.parametrize(
    "break_it, error",
    [
        (lambda inst: setattr(inst, "_latest_acts", None), TypeError),
        (lambda inst: delattr(inst, "_latest_acts"), AttributeError),
        (lambda inst: setattr(inst, "_records", ()), AttributeError),
        (lambda inst: delattr(inst, "_records"), AttributeError),
    ],
    ids=["acts-none", "acts-gone", "records-tuple", "records-gone"],
)
def test_hook_errors_propagate_into_the_forward_pass(break_it, error):
    model = nn.Sequential(nn.Linear(3, 3))
    inst = AutoInstrumentor(model)
    model[0].register_forward_hook(inst._keep_hook("0"))
    model[0].register_forward_hook(inst._probe_hook("0"))
    break_it(inst)
    with pytest.raises(error):
        model(torch.zeros(1, 3))


@pytest.mark.parametrize("factory", ["_probe_hook", "_keep_hook"])
@pytest.mark.parametrize("name", [1, None, b"a", ("a",), type("Name", (str,), {})("a")])
def test_hook_factories_refuse_names_that_are_not_strings(factory, name):
    inst = AutoInstrumentor(nn.Linear(3, 3))
    with pytest.raises(TypeError, match="Argument 'name' has incorrect type"):
        getattr(inst, factory)(name)


# ---------------------------------------------------------------------------------------------
# Keep hooks and captured activations


@pytest.mark.parametrize("grad_enabled", [True, False])
def test_kept_outputs_are_detached_views_of_the_layer_outputs(grad_enabled):
    model = nn.Sequential(nn.Conv2d(2, 3, 3), nn.Tanh())
    seen = {}
    model[0].register_forward_hook(lambda m, i, out: seen.setdefault("out", out))
    inst = keeping(model, "0")
    with torch.set_grad_enabled(grad_enabled):
        model(torch.randn(2, 2, 5, 5))
    out, kept = seen["out"], inst.get_activations()["0"]
    assert out.requires_grad is grad_enabled
    assert kept.grad_fn is None and not kept.requires_grad
    assert kept.data_ptr() == out.data_ptr() and kept.shape == out.shape == (2, 3, 3, 3)
    assert kept.dtype == out.dtype and kept.device == out.device
    assert torch.equal(kept, out)


def test_a_later_in_place_operation_shows_in_the_kept_output():
    model = nn.Sequential(nn.Linear(4, 8), nn.ReLU(inplace=True))
    inst = keeping(model, "0")
    with torch.no_grad():
        y = model(torch.randn(16, 4))
    kept = inst.get_activations()["0"]
    assert torch.equal(kept, y) and kept.min() >= 0


def test_kept_outputs_do_not_change_what_the_model_returns():
    model = nn.Sequential(nn.Linear(4, 4), nn.ReLU(), nn.Linear(4, 2)).eval()
    x = torch.randn(3, 4)
    with torch.no_grad():
        plain = model(x)
        inst = keeping(model, "0", "1", "2")
        hooked = model(x)
    assert torch.equal(plain, hooked)
    assert list(inst.get_activations()) == ["0", "1", "2"]


def test_a_leaf_that_runs_twice_keeps_its_last_output():
    model = nn.Module()
    model.lin = nn.Linear(3, 3)
    model.forward = lambda x: model.lin(model.lin(x))
    inst = keeping(model, "lin")
    y = model(torch.randn(2, 3))
    assert torch.equal(inst.get_activations()["lin"], y)


def test_entries_outlive_passes_that_skip_their_layer_and_keep_first_store_order():
    model = Branchy()
    inst = keeping(model, "b", "a")
    model(torch.randn(2, 3))
    first = inst.get_activations()
    assert list(first) == ["a", "b"]  # order of first store, not of `selected`
    model(torch.randn(2, 3), use_b=False)
    second = inst.get_activations()
    assert list(second) == ["a", "b"]
    assert second["b"] is first["b"] and second["a"] is not first["a"]


def test_tuple_outputs_of_recurrent_layers_are_never_kept_or_recorded():
    model = Recurrent()
    inst = keeping(model, "lstm", "gru", "unused", "head")
    x = torch.randn(2, 6, 4)
    model(x)
    assert list(inst.get_activations()) == ["head"]
    assert inst.auto_select_layers(x) == ["head"]
    assert [name for name, _ in inst._records] == ["head"]


def test_get_activations_returns_a_new_shallow_copy_each_time():
    model = nn.Sequential(nn.Linear(3, 3), nn.ReLU())
    inst = keeping(model, "0", "1")
    assert inst.get_activations() == {}
    model(torch.randn(2, 3))
    first, second = inst.get_activations(), inst.get_activations()
    assert first is not second and first is not inst._latest_acts
    del first["0"]
    third = inst.get_activations()
    assert list(third) == ["0", "1"] and all(third[k] is second[k] for k in third)


def test_enable_selected_hooks_replaces_hooks_and_skips_unknown_names():
    model = nn.Sequential(nn.Linear(3, 3), nn.Sequential(nn.ReLU()))
    inst = keeping(model, "1", "nope", "0", "1.0")
    model(torch.randn(2, 3))
    assert inst.get_activations()
    inst.enable_selected_hooks()
    assert attached_hooks(model) == {"0": 1, "1.0": 1}
    assert inst.get_activations() == {}
    inst.selected = ["0", "0"]
    inst.enable_selected_hooks()
    assert attached_hooks(model) == {"0": 2}
    model(torch.randn(2, 3))
    assert list(inst.get_activations()) == ["0"]


def test_close_removes_everything_and_can_be_called_any_time():
    model = nn.Sequential(nn.Linear(3, 3), nn.ReLU())
    inst = AutoInstrumentor(model)
    inst.close()
    inst.selected = ["0", "1"]
    inst.enable_selected_hooks()
    model(torch.randn(2, 3))
    inst.close()
    inst.close()
    assert attached_hooks(model) == {} and inst.get_activations() == {}
    assert inst.selected == ["0", "1"] and list(inst._leaf_by_name) == ["0", "1"]
    inst.enable_selected_hooks()
    model(torch.randn(2, 3))
    assert list(inst.get_activations()) == ["0", "1"]


def test_hooks_hold_the_instrumentor_until_removed_and_cycles_are_collected():
    model = nn.Sequential(nn.Linear(3, 3))
    ref = weakref.ref(keeping(model, "0"))
    gc.collect()
    assert ref() is not None  # the hook on the model holds it
    ref().close()
    assert ref() is None

    model = nn.Sequential(nn.Linear(3, 3))
    model_ref, inst_ref = weakref.ref(model), weakref.ref(keeping(model, "0"))
    del model
    gc.collect()
    assert model_ref() is None and inst_ref() is None


# ---------------------------------------------------------------------------------------------
# Hook removal


@pytest.mark.parametrize("clear, handles", [("_clear_probe", "_probe_handles"), ("_clear_keep", "_keep_handles")])
def test_clearing_passes_over_ordinary_failures_of_remove(clear, handles):
    inst = AutoInstrumentor(nn.Linear(3, 3))
    log = []
    old = [FakeHandle(log, "a", ValueError("a")), FakeHandle(log, "b"), FakeHandle(log, "c", RuntimeError("c"))]
    setattr(inst, handles, old)
    records, acts = inst._records, inst._latest_acts
    records.append(("n", TENSOR.shape))
    acts["n"] = TENSOR
    getattr(inst, clear)()
    assert log == ["a", "b", "c"]
    assert getattr(inst, handles) == [] and len(old) == 3
    assert inst._records is records and records == [("n", TENSOR.shape)]
    if clear == "_clear_keep":
        assert inst._latest_acts == {} and acts == {"n": TENSOR}
    else:
        assert inst._latest_acts is acts


@pytest.mark.parametrize("clear, handles", [("_clear_probe", "_probe_handles"), ("_clear_keep", "_keep_handles")])
@pytest.mark.parametrize("interrupt", [KeyboardInterrupt, SystemExit])
def test_clearing_lets_interrupts_through_and_keeps_its_state(clear, handles, interrupt):
    inst = AutoInstrumentor(nn.Linear(3, 3))
    log = []
    old = [FakeHandle(log, "a"), FakeHandle(log, "b", interrupt()), FakeHandle(log, "c")]
    setattr(inst, handles, old)
    acts = inst._latest_acts
    acts["n"] = TENSOR
    with pytest.raises(interrupt):
        getattr(inst, clear)()
    assert log == ["a", "b"]
    assert getattr(inst, handles) is old and len(old) == 3
    assert inst._latest_acts is acts and list(acts) == ["n"]


# ---------------------------------------------------------------------------------------------
# Automatic layer selection


DEPTH_TABLE = [
    (0, []),
    (1, [0]),
    (2, [0]),
    (3, [0, 1]),
    (4, [0, 1, 2]),
    (5, [0, 2, 3]),
    (6, [0, 2, 4]),
    (7, [0, 3, 5]),
    (10, [0, 4, 8]),
    (11, [1, 5, 9]),
    (12, [1, 5, 9]),
    (21, [2, 10, 18]),
    (50, [4, 24, 44]),
    (101, [10, 50, 90]),
]


@pytest.mark.parametrize("n, positions", DEPTH_TABLE)
def test_selection_takes_shallow_middle_and_deep_candidates(n, positions):
    inst = AutoInstrumentor(Depth(n))
    earlier = inst.selected
    selected = inst.auto_select_layers(torch.zeros(2, 3))
    assert selected == [f"layers.{i}" for i in positions]
    assert selected is inst.selected and selected is not earlier
    assert attached_hooks(inst.model) == {}
    assert sum(len(shape) >= 2 for _, shape in inst._records) == n


class _Repeated(nn.Module):
    """`stem`, then one `shared` leaf applied `repeats` times, then optionally `tail`."""

    def __init__(self, repeats, tail):
        super().__init__()
        self.stem, self.shared = nn.Linear(3, 3), nn.ReLU()
        self.tail = nn.Linear(3, 3) if tail else None
        self.repeats = repeats

    def forward(self, x):
        x = self.stem(x)
        for _ in range(self.repeats):
            x = self.shared(x)
        return self.tail(x) if self.tail is not None else x


@pytest.mark.parametrize(
    "repeats, tail, selected",
    [(10, False, ["shared"]), (5, True, ["stem", "shared"])],
)
def test_a_leaf_that_runs_several_times_fills_several_positions(repeats, tail, selected):
    inst = AutoInstrumentor(_Repeated(repeats, tail))
    assert inst.auto_select_layers(torch.zeros(2, 3)) == selected


def test_an_empty_selection_is_a_new_list_and_enables_nothing():
    model = nn.Sequential(nn.Linear(3, 3), nn.ReLU())
    inst = AutoInstrumentor(model)
    earlier = inst.selected
    assert inst.auto_select_layers(torch.zeros(3)) == []
    assert inst.selected is not earlier
    inst.enable_selected_hooks()
    assert attached_hooks(model) == {}


class Batch(dict):
    pass


TENSOR_BATCH = torch.zeros(2, 3)
BATCHES = [
    ({"x": TENSOR_BATCH, "scale": 2}, True),
    (Batch(x=TENSOR_BATCH), True),
    (OrderedDict(x=TENSOR_BATCH), True),
    (TENSOR_BATCH, False),
    ((TENSOR_BATCH, TENSOR_BATCH), False),
    ([TENSOR_BATCH], False),
    (types.MappingProxyType({"x": TENSOR_BATCH}), False),
]


@pytest.mark.parametrize("batch, as_keywords", BATCHES, ids=[type(b).__name__ for b, _ in BATCHES])
def test_dict_batches_are_keyword_arguments_and_all_else_one_positional(batch, as_keywords):
    model = CallRecorder()
    AutoInstrumentor(model).auto_select_layers(batch)
    [(args, kwargs)] = model.calls
    if as_keywords:
        assert args == () and kwargs == dict(batch) and kwargs is not batch
        assert all(kwargs[k] is batch[k] for k in batch)
    else:
        assert kwargs == {} and len(args) == 1 and args[0] is batch


def test_non_string_keys_of_a_dict_batch_are_refused_by_the_host():
    with pytest.raises(TypeError):
        AutoInstrumentor(CallRecorder()).auto_select_layers({1: TENSOR_BATCH})


@pytest.mark.parametrize("training", [True, False])
def test_selection_runs_without_gradients_in_the_callers_mode(training):
    model = CallRecorder().train(training)
    AutoInstrumentor(model).auto_select_layers(TENSOR_BATCH)
    assert model.grad_enabled == [False] and torch.is_grad_enabled()
    assert model.training_seen == [training] and model.training is training


def test_probing_keeps_no_output_alive():
    outputs = []

    def remember(x):
        y = x * 2
        outputs.append(weakref.ref(y))
        return y

    model = nn.Sequential(Fn(remember), Fn(remember))
    inst = AutoInstrumentor(model)
    inst.auto_select_layers(torch.zeros(2, 3))
    gc.collect()
    assert len(outputs) == 2 and all(ref() is None for ref in outputs)


def test_selection_leaves_keep_hooks_attached_and_refreshes_their_outputs():
    model = Branchy()
    inst = keeping(model, "b")
    model(torch.randn(2, 3))
    before = inst._latest_acts
    x = torch.randn(2, 3)
    assert inst.auto_select_layers(x) == ["a"]
    assert inst._latest_acts is not before
    with torch.no_grad():
        expected = model.b(model.a(x))
    acts = inst.get_activations()
    assert list(acts) == ["b"] and torch.equal(acts["b"], expected)
    assert attached_hooks(model) == {"b": 1}


def test_the_returned_list_is_what_enable_selected_hooks_reads():
    model = Branchy()
    inst = AutoInstrumentor(model)
    inst.auto_select_layers(torch.zeros(2, 3)).append("b")
    inst.enable_selected_hooks()
    assert attached_hooks(model) == {"a": 1, "b": 1}


def test_a_failed_probe_pass_removes_its_hooks_and_records_nothing_afterwards():
    # Left attached, the probe hooks recorded every later forward pass: 10,001 records after
    # 10,000 passes, and memory that only grew.
    model = Branchy()
    inst = AutoInstrumentor(model)
    inst.selected = earlier = ["b"]
    inst.enable_selected_hooks()
    records, acts = inst._records, inst._latest_acts
    model.fail = True
    with pytest.raises(RuntimeError, match="probe pass failed"):
        inst.auto_select_layers(torch.zeros(2, 3))
    assert inst.selected is earlier and earlier == ["b"]
    assert inst._records is not records and inst._latest_acts is not acts
    assert [name for name, _ in inst._records] == ["a"]
    assert attached_hooks(model) == {"b": 1} and inst._probe_handles == []

    model.fail = False
    for _ in range(10_000):
        model(torch.zeros(2, 3))
    assert [name for name, _ in inst._records] == ["a"]
    assert list(inst.get_activations()) == ["b"]  # the keep hooks go on as before
    assert inst.auto_select_layers(torch.zeros(2, 3)) == ["a"]
    inst.close()
    assert attached_hooks(model) == {}


def test_a_failure_while_removing_the_probe_hooks_keeps_the_probe_pass_error_as_its_context():
    model = Branchy()
    inst = AutoInstrumentor(model)
    model.fail = True
    calls = []

    def clear_probe():
        calls.append(len(inst._probe_handles))
        if len(calls) == 2:  # the removal after the failed pass
            raise KeyboardInterrupt
        AutoInstrumentor._clear_probe(inst)

    inst._clear_probe = clear_probe
    with pytest.raises(KeyboardInterrupt) as info:
        inst.auto_select_layers(torch.zeros(2, 3))
    assert isinstance(info.value.__context__, RuntimeError)
    assert str(info.value.__context__) == "probe pass failed"
    assert calls == [0, 2]


# ---------------------------------------------------------------------------------------------
# Real models, built without weights


def _tiny_vit():
    return require_torchvision().models.VisionTransformer(
        image_size=32, patch_size=8, num_layers=3, num_heads=2, hidden_dim=16, mlp_dim=32, num_classes=4
    )


@pytest.mark.parametrize(
    "make, size, expected",
    [
        (
            lambda: require_torchvision().models.resnet18(weights=None),
            64,
            ["layer1.0.bn1", "layer2.1.relu", "layer4.1.bn1"],
        ),
        (
            _tiny_vit,
            32,
            [
                "encoder.layers.encoder_layer_0.ln_1",
                "encoder.layers.encoder_layer_1.mlp.0",
                "encoder.layers.encoder_layer_2.mlp.3",
            ],
        ),
    ],
    ids=["resnet18", "vision-transformer"],
)
def test_real_models_select_capture_and_close(make, size, expected):
    torch.manual_seed(0)
    model = make().eval()
    inst = AutoInstrumentor(model)
    assert inst.auto_select_layers(torch.randn(2, 3, size, size)) == expected
    inst.enable_selected_hooks()

    reference, handles = {}, []
    for name in expected:
        module = inst._leaf_by_name[name]
        handles.append(module.register_forward_hook(lambda m, i, out, name=name: reference.__setitem__(name, out)))
    with torch.no_grad():
        model(torch.randn(2, 3, size, size))
    for handle in handles:
        handle.remove()

    acts = inst.get_activations()
    assert list(acts) == expected
    for name in expected:
        assert acts[name].shape == reference[name].shape and acts[name].dim() >= 2
        assert acts[name].data_ptr() == reference[name].data_ptr()
    inst.close()
    assert attached_hooks(model) == {}


# ---------------------------------------------------------------------------------------------
# Interface: names, annotations, signatures, argument counts, stubs


def _hooks():
    inst = AutoInstrumentor(nn.Linear(2, 2))
    return inst._probe_hook("n"), inst._keep_hook("n")


FUNCTIONS = [
    (_is_leaf_module, "_is_leaf_module", ["m"], {"m": "nn.Module", "return": "bool"}),
    (AutoInstrumentor.__init__, "AutoInstrumentor.__init__", ["self", "model"], {"model": "nn.Module"}),
    (AutoInstrumentor._clear_probe, "AutoInstrumentor._clear_probe", ["self"], {}),
    (AutoInstrumentor._clear_keep, "AutoInstrumentor._clear_keep", ["self"], {}),
    (AutoInstrumentor._probe_hook, "AutoInstrumentor._probe_hook", ["self", "name"], {"name": "str"}),
    (AutoInstrumentor._keep_hook, "AutoInstrumentor._keep_hook", ["self", "name"], {"name": "str"}),
    (
        AutoInstrumentor.auto_select_layers,
        "AutoInstrumentor.auto_select_layers",
        ["self", "example_batch"],
        {"return": "List[str]"},
    ),
    (AutoInstrumentor.enable_selected_hooks, "AutoInstrumentor.enable_selected_hooks", ["self"], {}),
    (
        AutoInstrumentor.get_activations,
        "AutoInstrumentor.get_activations",
        ["self"],
        {"return": "Dict[str, torch.Tensor]"},
    ),
    (AutoInstrumentor.close, "AutoInstrumentor.close", ["self"], {}),
    (_hooks()[0], "AutoInstrumentor._probe_hook.<locals>._hook", ["module", "inp", "out"], {}),
    (_hooks()[1], "AutoInstrumentor._keep_hook.<locals>._hook", ["module", "inp", "out"], {}),
]


@pytest.mark.parametrize("function, qualname, params, annotations", FUNCTIONS, ids=[f[1] for f in FUNCTIONS])
def test_functions_carry_their_names_annotations_and_signatures(function, qualname, params, annotations):
    assert function.__qualname__ == qualname
    assert function.__name__ == qualname.rsplit(".", 1)[-1]
    assert function.__module__ == "zeptrel.core.instrumentor"
    assert function.__annotations__ == annotations
    signature = inspect.signature(function)
    assert list(signature.parameters) == params
    assert all(p.default is inspect.Parameter.empty for p in signature.parameters.values())


def test_module_and_class_shape():
    assert (instrumentor.torch, instrumentor.nn) == (torch, nn)
    assert all(getattr(instrumentor, n) is getattr(typing, n) for n in ["Any", "Dict", "List", "Tuple"])
    assert AutoInstrumentor.__bases__ == (object,)
    assert AutoInstrumentor.__module__ == "zeptrel.core.instrumentor"
    methods = {k for k, v in vars(AutoInstrumentor).items() if callable(v)}
    assert methods == {
        "__init__", "_clear_probe", "_clear_keep", "_probe_hook", "_keep_hook",
        "auto_select_layers", "enable_selected_hooks", "get_activations", "close",
    }
    assert not hasattr(AutoInstrumentor, "__del__") and not hasattr(AutoInstrumentor, "__enter__")


def test_loading_fails_with_the_import_error_of_torch():
    code = "import sys; sys.modules['torch'] = None; import zeptrel.core.instrumentor"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert result.returncode != 0
    assert "ModuleNotFoundError: import of torch halted" in result.stderr


def test_arguments_by_name():
    lin = nn.Linear(3, 3)
    assert _is_leaf_module(m=lin) is True
    inst = AutoInstrumentor(model=lin)
    inst._keep_hook(name="x")(module=lin, inp=(), out=TENSOR)
    assert list(inst._latest_acts) == ["x"]
    assert inst.auto_select_layers(example_batch=torch.zeros(2, 3)) == [""]


_INST = AutoInstrumentor(nn.Linear(3, 3))


ARGUMENT_ERRORS = {
    "leaf-none": (lambda: _is_leaf_module(), r"_is_leaf_module\(\) missing 1 required positional argument: 'm'"),
    "leaf-two": (lambda: _is_leaf_module(nn.ReLU(), nn.ReLU()), "takes 1 positional argument but 2 were given"),
    "init-none": (lambda: AutoInstrumentor(), "missing 1 required positional argument: 'model'"),
    "probe-none": (lambda: _INST._probe_hook(), "missing 1 required positional argument: 'name'"),
    "keep-two": (lambda: _INST._keep_hook("a", "b"), "takes 2 positional arguments but 3 were given"),
    "keep-keyword": (lambda: _INST._keep_hook(label="a"), "unexpected keyword argument 'label'"),
    "select-none": (lambda: _INST.auto_select_layers(), "missing 1 required positional argument: 'example_batch'"),
    "enable-one": (lambda: _INST.enable_selected_hooks(1), "takes 1 positional argument but 2 were given"),
    "get-one": (lambda: _INST.get_activations(1), "takes 1 positional argument but 2 were given"),
    "close-one": (lambda: _INST.close(1), "takes 1 positional argument but 2 were given"),
    "clear-keyword": (lambda: _INST._clear_keep(x=1), "unexpected keyword argument 'x'"),
    "hook-two": (lambda: _hooks()[0](1, 2), "missing 1 required positional argument: 'out'"),
    "hook-four": (lambda: _hooks()[1](1, 2, 3, 4), "takes 3 positional arguments but 4 were given"),
}


@pytest.mark.parametrize("call, match", ARGUMENT_ERRORS.values(), ids=ARGUMENT_ERRORS.keys())
def test_wrong_argument_counts_raise_type_error(call, match):
    with pytest.raises(TypeError, match=match):
        call()


def _stub_tree():
    return ast.parse(Path(instrumentor.__file__).with_name("instrumentor.pyi").read_text())


def _cleandoc(obj):
    return inspect.cleandoc(obj.__doc__) if obj.__doc__ else None


def test_stubs_match_the_runtime_annotations_and_docstrings():
    tree = _stub_tree()
    assert ast.get_docstring(tree) == _cleandoc(instrumentor)
    defined = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            defined[node.name] = (node, getattr(instrumentor, node.name))
        elif isinstance(node, ast.ClassDef):
            runtime = getattr(instrumentor, node.name)
            assert ast.get_docstring(node) == _cleandoc(runtime)
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    defined[f"{node.name}.{item.name}"] = (item, vars(runtime)[item.name])
    assert set(defined) == {qualname for _, qualname, _, _ in FUNCTIONS if "<locals>" not in qualname}
    for node, runtime in defined.values():
        args = node.args.args
        annotations = {a.arg: ast.unparse(a.annotation) for a in args if a.annotation is not None}
        if node.returns is not None:
            annotations["return"] = ast.unparse(node.returns)
        assert annotations == runtime.__annotations__, node.name
        assert [a.arg for a in args] == list(inspect.signature(runtime).parameters), node.name
        assert ast.get_docstring(node) == _cleandoc(runtime), node.name


def test_a_hooked_model_can_be_copied_like_one_with_python_hooks():
    model = torch.nn.Sequential(torch.nn.Linear(2, 3), torch.nn.ReLU())
    inst = AutoInstrumentor(model)
    inst.selected = ["0"]
    inst.enable_selected_hooks()
    clone = copy.deepcopy(model)
    clone(torch.randn(1, 2))
    # hooks are shared by reference, as plain functions are, so the copy reports to `inst`
    assert list(inst.get_activations()) == ["0"]
    inst.close()
