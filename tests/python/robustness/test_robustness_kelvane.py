"""The association monitor under malformed input, replaced state, faults and persistence.

Every case ends in a correct result or an ordinary Python exception that says what went wrong,
never a crash or a hang. Where a failure must leave the monitor alone it does: scoring never
changes it, a refused constructor sets nothing, a failed restore leaves nothing behind, and a
failed fit keeps exactly what was there before the failing step. The PyTorch path (selected by
the private switch `_use_native_engine = False`) is the reference for what the native engine
must compute.
"""

import contextlib
import copy
import gc
import inspect
import json
import signal
import types
import weakref

import numpy as np
import pytest
import torch
import torch.utils._python_dispatch
from hypothesis import HealthCheck, assume, event, given, settings
from hypothesis import strategies as st

from robustness_strategies import (
    array_likes,
    failed,
    float_matrices,
    json_round_trip,
    junk_values,
    monitor_snapshot,
    outcome,
    ragged_lists,
    run_isolated,
    same_outcome,
)
from zeptrel.core import kelvane
from zeptrel.core.kelvane import BlockwiseAssociationMonitor, _BlockPredictor, _default_block_sizes
from zeptrel.core.tolvern import NeuralFeatureEngineer

# NaN, infinities, complex values, tensors where arrays belong and degenerate sizes are fed on
# purpose; NumPy's and PyTorch's warnings about them are expected (the monitor issues none).
pytestmark = [pytest.mark.filterwarnings("ignore::RuntimeWarning"),
              pytest.mark.filterwarnings("ignore::UserWarning"),
              pytest.mark.filterwarnings("ignore:__array_wrap__:DeprecationWarning"),
              pytest.mark.slow]  # property-based: many examples each

S_DIM, Z_DIM = 4, 12  # the default layout of 12 columns is (5, 5, 2)
SMALL = dict(hidden=(8,), context_dim=8, epochs=3, dropout=0.1, lr=0.01)


def make_data(n, seed=11, s_dim=S_DIM, z_dim=Z_DIM):
    rng = np.random.default_rng(seed)
    S = rng.normal(size=(n, s_dim)).astype(np.float32)
    W = rng.normal(size=(s_dim, z_dim)).astype(np.float32)
    Z = (np.tanh(S @ W) + 0.1 * rng.normal(size=(n, z_dim))).astype(np.float32)
    return S, Z


@pytest.fixture(scope="module")
def data():
    return make_data(120)


@pytest.fixture(scope="module")
def saved(data):
    """The dictionary of a small fitted monitor; tests restore their own copies from it."""
    monitor = BlockwiseAssociationMonitor(**SMALL)
    monitor.fit(*data)
    return monitor.to_dict()


def restore(saved, native=True):
    monitor = BlockwiseAssociationMonitor.from_dict(saved)
    monitor._use_native_engine = native
    return monitor


@pytest.fixture(scope="module")
def monitor(saved):
    """One restored monitor shared by the scoring properties, which must never change it."""
    return restore(saved)


@contextlib.contextmanager
def engine(monitor, native):
    previous = monitor._use_native_engine
    monitor._use_native_engine = native
    try:
        yield monitor
    finally:
        monitor._use_native_engine = previous


def score_both(monitor, S, Z, method="score_batch"):
    """(native, reference) outcomes of one scoring call; neither may change the monitor."""
    before = monitor_snapshot(monitor)
    results = []
    for native in (True, False):
        torch.manual_seed(0)  # a network left in training mode draws the same dropout masks
        with engine(monitor, native):
            results.append(outcome(getattr(monitor, method), S, Z))
        assert monitor_snapshot(monitor) == before, "scoring changed the monitor"
    return tuple(results)


def matrix_shape(value):
    """Shape of what np.asarray makes of `value` as a float32 matrix, or None."""
    converted = outcome(np.asarray, value, dtype=np.float32)
    return None if failed(converted) or converted.ndim != 2 else converted.shape


# --------------------------------------------------------------------------------------------
# Scoring


@settings(max_examples=150, deadline=None)
@given(st.data())
def test_any_array_like_scores_as_its_float32_matrix(monitor, data):
    n = data.draw(st.integers(0, 12), label="rows")
    extra = data.draw(st.integers(0, 2), label="columns past the last block")
    S, S_canonical = data.draw(array_likes(n, S_DIM), label="S")
    Z, Z_canonical = data.draw(array_likes(n, Z_DIM + extra), label="Z")
    expected = monitor.score_batch(S_canonical, Z_canonical)
    native, reference = score_both(monitor, S, Z)
    assert not failed(native), native
    np.testing.assert_array_equal(native, expected)
    same_outcome(native, reference)


def malformed_matrices(rows, cols):
    """Values for S or Z that are wrong in one way: rank, width, rows, contents or type."""
    def shaped(shape):
        return float_matrices(1, int(np.prod(shape)), special=False).map(lambda m: m.reshape(shape))

    return st.one_of(
        junk_values(),
        ragged_lists(),
        shaped(()),
        shaped((cols,)),
        shaped((rows, cols, 1)),
        shaped((rows, 1, cols)),
        shaped((rows, max(cols - 1, 0))),
        shaped((rows, cols + 3)),
        shaped((rows + 1, cols)),
        shaped((1, cols)),
        shaped((0, cols)),
        st.just(np.full((rows, cols), "x")),
        st.just(np.zeros((rows, cols), dtype=complex) + 1j),
        array_likes(rows, cols).map(lambda pair: pair[0]),
    )


@settings(max_examples=200, deadline=None)
@given(st.data())
def test_malformed_scoring_input_fails_cleanly_and_changes_nothing(monitor, data):
    n = data.draw(st.integers(1, 6), label="rows")
    S = data.draw(malformed_matrices(n, S_DIM), label="S")
    Z = data.draw(malformed_matrices(n, Z_DIM), label="Z")
    native, reference = score_both(monitor, S, Z)
    s_shape, z_shape = matrix_shape(S), matrix_shape(Z)
    if s_shape and z_shape and (s_shape[0] != z_shape[0] or z_shape[1] < Z_DIM):
        # NumPy and PyTorch broadcast a single row, or a last block cut down to one column,
        # into a result; the native path refuses matrices that do not fit together
        assert failed(native) and isinstance(native.error, ValueError), native
    else:
        same_outcome(native, reference)


def reshapes(length):
    """Shapes that hold exactly `length` entries, which `score` flattens into one row."""
    shapes = [(length,), (1, length), (length, 1), (1, 1, length)]
    shapes += [(d, length // d) for d in range(2, length) if length % d == 0][:2]
    return st.sampled_from(shapes)


@settings(max_examples=100, deadline=None)
@given(st.data())
def test_score_flattens_any_shape_of_one_sample(monitor, data):
    s_shape = data.draw(reshapes(S_DIM), label="s shape")
    z_shape = data.draw(reshapes(Z_DIM), label="z shape")
    s, s_row = data.draw(array_likes(1, S_DIM), label="s")
    z, z_row = data.draw(array_likes(1, Z_DIM), label="z")
    s = np.asarray(s, dtype=np.float32).reshape(s_shape) if not isinstance(s, (list, tuple)) else s
    z = np.asarray(z, dtype=np.float32).reshape(z_shape) if not isinstance(z, (list, tuple)) else z
    expected = monitor.score_batch(s_row, z_row)[0]
    native, reference = score_both(monitor, s, z, method="score")
    assert type(native) is float and type(reference) is float
    np.testing.assert_equal(native, expected)
    same_outcome(np.array([native]), np.array([reference]))


@settings(max_examples=100, deadline=None)
@given(s=st.one_of(junk_values(), st.integers(0, 9).map(np.ones)),
       z=st.one_of(junk_values(), st.integers(0, 15).map(np.ones)))
def test_score_of_a_malformed_sample_fails_cleanly(monitor, s, z):
    native, reference = score_both(monitor, s, z, method="score")
    z_row = outcome(lambda: np.asarray(z, dtype=np.float32).reshape(1, -1))
    if not failed(reference) and not failed(z_row) and z_row.shape[1] < Z_DIM:
        # the last block cut down to one column broadcasts on the PyTorch path only
        assert failed(native) and isinstance(native.error, ValueError), native
    else:
        same_outcome(np.array([native]) if not failed(native) else native,
                     np.array([reference]) if not failed(reference) else reference)


# --------------------------------------------------------------------------------------------
# State replaced between calls: whatever the attributes hold, both engines agree


def statistics_variants(entries):
    """Replacements for `z_means` or `z_scales`, each a list of per-block vectors."""
    return st.one_of(
        st.sampled_from([
            [a.astype(np.float64) for a in entries],
            [a.astype(np.float16) for a in entries],
            [a.reshape(1, -1) for a in entries],
            tuple(entries),
            entries[:-1],
            entries + [entries[-1]],
            [a[::-1].copy() for a in entries],
            [a.tolist() for a in entries],
            [float(a[0]) for a in entries],
            [np.full_like(a, np.nan) for a in entries],
            [np.zeros_like(a) for a in entries],
            [-a for a in entries],
            [np.repeat(a, 2)[::2] for a in entries],
            [a[:-1] for a in entries],
            [np.concatenate([a, a]) for a in entries],
            [torch.from_numpy(a.copy()) for a in entries],
            [],
        ]),
        junk_values(),
        junk_values().map(lambda junk: [junk, *entries[1:]]),
    )


def inv_cov_variants(inv_cov):
    skewed = inv_cov + np.triu(np.full_like(inv_cov, 0.01), 1)
    big = np.zeros((2 * len(inv_cov), 2 * len(inv_cov)))
    big[::2, ::2] = inv_cov
    return st.one_of(
        st.sampled_from([
            inv_cov.astype(np.float32), inv_cov.astype(np.float16), skewed, skewed.T,
            np.asfortranarray(skewed), big[::2, ::2], inv_cov.tolist(), inv_cov[:-1], inv_cov[:, :-1],
            np.pad(inv_cov, (0, 1)), inv_cov.ravel(), inv_cov[0, 0], np.full_like(inv_cov, np.nan),
            np.full_like(inv_cov, np.inf), -inv_cov, inv_cov.astype(np.int64), inv_cov[None],
            torch.from_numpy(inv_cov.copy()), inv_cov.astype(complex),
        ]),
        junk_values(),
    )


def frozen(x):
    x = x.copy()
    x.setflags(write=False)
    return x


# What an engineer's transform might return instead of a new C-ordered float32 matrix.
ENGINEERED_FORMS = {
    "float64": lambda x: x.astype(np.float64),
    "Fortran": np.asfortranarray,
    "negative strides": lambda x: np.flipud(np.flipud(x).copy()),
    "first row only": lambda x: x[0],
    "nested list": lambda x: x.tolist(),
    "tensor": torch.from_numpy,
    "one column less": lambda x: x[:, :-1].copy(),
    "one row more": lambda x: np.concatenate([x, x[:1]]),
    "three-dimensional": lambda x: x[:, None, :].copy(),
    "read-only": frozen,
    "subclass": lambda x: x.view(np.recarray),
    "big-endian": lambda x: x.astype(">f4"),
}


class Reshaping:
    """An engineer whose transform hands back the real features in another form."""

    def __init__(self, inner, form):
        self.inner, self.form = inner, form

    def transform(self, S):
        return ENGINEERED_FORMS[self.form](self.inner.transform(S))

    def to_dict(self):
        return {"form": self.form}

    def __repr__(self):
        return f"Reshaping({self.form!r})"


BLOCK_LAYOUTS = [[5, 5, 2], (5.0, 5, 2), (np.int64(5), 5, 2), (12,), (4, 4, 4), (5, 7), (6, 6), (5, 5, 2, 1),
                 (5, 5), None, (), (True, 11), (5, 5, 2.5), (-5, 15, 2), (0, 5, 5, 2)]


def replacement(name, monitor, saved):
    if name in ("z_means", "z_scales"):
        return statistics_variants(getattr(monitor, name))
    if name == "inv_cov":
        return inv_cov_variants(monitor.inv_cov)
    if name == "block_sizes":
        return st.one_of(st.sampled_from(BLOCK_LAYOUTS), junk_values())
    if name == "_torch_device":
        return st.one_of(st.sampled_from([torch.device("cpu"), "cpu", torch.device("meta"), None]), junk_values())
    if name == "s_engineer":
        unfitted = NeuralFeatureEngineer()
        narrow = NeuralFeatureEngineer()
        narrow.fit_transform(np.ones((3, S_DIM - 1), np.float32))
        reshaped = [Reshaping(monitor.s_engineer, form) for form in ENGINEERED_FORMS]
        return st.one_of(st.sampled_from([unfitted, narrow, NeuralFeatureEngineer, *reshaped]), junk_values())
    if name == "_normalize_blocks":
        own = monitor._normalize_blocks
        return st.sampled_from([
            lambda Z: [2 * block for block in own(Z)],
            lambda Z: tuple(own(Z)),
            lambda Z: own(Z)[:-1],
            lambda Z: [block.astype(np.float64) for block in own(Z)],
            lambda Z: [np.asfortranarray(block) for block in own(Z)],
            own,
        ])
    if name == "_model":
        other = _BlockPredictor(input_dim=S_DIM, hidden=(4,), block_sizes=(5, 5, 2), context_dim=8, dropout=0.0).eval()
        training = BlockwiseAssociationMonitor.from_dict(saved)._model.train()
        return st.one_of(st.sampled_from([None, other, training, torch.nn.Identity(), print]), junk_values())
    raise AssertionError(name)


REPLACEABLE = ["z_means", "z_scales", "inv_cov", "block_sizes", "_torch_device", "s_engineer", "_model",
               "_normalize_blocks"]


@settings(max_examples=300, deadline=None)
@given(st.data())
def test_replaced_state_is_used_or_refused_alike_by_both_engines(saved, data):
    S, Z = make_data(6, seed=3)
    monitor = restore(saved)
    for name in data.draw(st.lists(st.sampled_from(REPLACEABLE), min_size=1, max_size=2, unique=True), label="names"):
        setattr(monitor, name, data.draw(replacement(name, monitor, saved), label=name))
    native, reference = score_both(monitor, S, Z)
    same_outcome(native, reference)


# --------------------------------------------------------------------------------------------
# The network changed under the monitor: the native engine computes what PyTorch computes, or
# leaves the call to PyTorch


class Doubling(torch.nn.Linear):
    """A head that doubles what a Linear layer computes."""

    def forward(self, x):
        return 2 * super().forward(x)


class Scale(torch.nn.Module):
    def forward(self, weight):
        return 2 * weight


def doubling_copy(linear):
    head = Doubling(linear.in_features, linear.out_features)
    head.load_state_dict(linear.state_dict())
    return head


def swap_data(parameter, view):
    """Points `parameter` at another view of its own memory: its address and version stay."""
    parameter.data = view(parameter.data)


def global_hook(model):
    return torch.nn.modules.module.register_module_forward_hook(lambda module, inputs, output: None)


def class_forward(model):
    own = _BlockPredictor.forward
    _BlockPredictor.forward = lambda self, x: (lambda c, mus, lvs: (c, [mu + 1 for mu in mus], lvs))(*own(self, x))

    def undo():
        _BlockPredictor.forward = own
    return undo


NETWORK_CHANGES = {
    "forward hook on the context layer": lambda m: m.context.register_forward_hook(lambda mod, i, out: out * 0.5),
    "forward pre-hook on a mean head":
        lambda m: m.mu_heads[0].register_forward_pre_hook(lambda mod, args: (args[0] * 2,)),
    "forward hook on the network": lambda m: m.register_forward_hook(
        lambda mod, i, out: (out[0], [mu + 1 for mu in out[1]], out[2])),
    "backward hook on a trunk layer": lambda m: m.backbone[0].register_full_backward_hook(lambda *args: None),
    "global forward hook": global_hook,
    "rectifier replaced by tanh": lambda m: m.backbone.__setitem__(1, torch.nn.Tanh()),
    "rectifier removed": lambda m: setattr(m, "backbone", torch.nn.Sequential(m.backbone[0], m.backbone[2])),
    "layer added to the trunk": lambda m: m.backbone.append(torch.nn.Linear(8, 8)),
    "dropout layer left in training mode": lambda m: m.backbone[2].train(),
    "forward replaced on the network": lambda m: setattr(m, "forward", lambda x: (x, [], [])),
    "forward replaced on the class": class_forward,
    "mean head of another class": lambda m: m.mu_heads.__setitem__(0, doubling_copy(m.mu_heads[0])),
    "parametrised context weight": lambda m: torch.nn.utils.parametrize.register_parametrization(
        m.context, "weight", Scale()),
    "log-variance head removed": lambda m: setattr(m, "log_var_heads", torch.nn.ModuleList(list(m.log_var_heads)[:-1])),
    "log-variance head too wide": lambda m: m.log_var_heads.__setitem__(0, torch.nn.Linear(8, 3)),
    "log-variance head reading another width": lambda m: m.log_var_heads.__setitem__(0, torch.nn.Linear(7, 5)),
    "mean head without bias": lambda m: m.mu_heads.__setitem__(0, torch.nn.Linear(8, 5, bias=False)),
    "network in double precision": lambda m: m.double(),
    "context weight swapped for its transpose": lambda m: swap_data(m.context.weight, lambda d: d.t()),
    "mean head weight swapped for fewer rows": lambda m: swap_data(m.mu_heads[0].weight, lambda d: d[:4]),
    "mean head bias swapped for fewer entries": lambda m: swap_data(m.mu_heads[0].bias, lambda d: d[:4]),
    "trunk bias swapped for its integer bits": lambda m: swap_data(
        m.backbone[0].bias.requires_grad_(False), lambda d: d.view(torch.int32)),
}


@pytest.mark.parametrize("change", NETWORK_CHANGES.values(), ids=NETWORK_CHANGES.keys())
def test_scoring_computes_what_the_network_now_holds(saved, change):
    S, Z = make_data(6, seed=3)
    monitor = restore(saved)
    monitor.score_batch(S, Z)  # whatever the engine keeps now holds the network before the change
    undo = change(monitor._model)
    try:
        native, reference = score_both(monitor, S, Z)
    finally:
        if isinstance(undo, torch.utils.hooks.RemovableHandle):
            undo.remove()
        elif isinstance(undo, types.FunctionType):
            undo()
    same_outcome(native, reference)


def test_log_variance_memory_swapped_in_place_does_not_enter_a_native_score(saved):
    # The log-variance heads never enter a score. Once the engine's copy is confirmed, a swap of
    # their memory in place (which no module dictionary sees) is not looked for on every call;
    # the native scores are those of the unchanged mean path, to the bit.
    S, Z = make_data(6, seed=3)
    monitor = restore(saved)
    before = monitor.score_batch(S, Z)
    swap_data(monitor._model.log_var_heads[1].weight, lambda d: d[:2])
    np.testing.assert_array_equal(monitor.score_batch(S, Z), before)
    assert monitor.score_engine == "native"


ISOLATED_NETWORKS = """
    import contextlib

    import numpy as np
    import torch
    from zeptrel.core.kelvane import BlockwiseAssociationMonitor

    class Lying(torch.Tensor):
        def data_ptr(self):
            return 64

    def shrink(size):
        return lambda m: m.context.weight.untyped_storage().resize_(size)

    def lying(m):
        m.context._parameters["weight"] = torch.Tensor._make_subclass(Lying, m.context.weight.detach())

    class LyingMode(torch.overrides.TorchFunctionMode):
        def __torch_function__(self, func, types, args=(), kwargs=None):
            return 64 if func is torch.Tensor.data_ptr else func(*args, **(kwargs or {}))

    def lying_mode(m):
        m.context.weight.data = m.context.weight.data.clone()  # the engine must read it afresh
        return LyingMode()  # active while scoring

    CHANGES = {
        "storage shrunk under a weight": shrink(4),
        "storage released under a weight": shrink(0),
        "weight whose class reports another address": lying,
        "function mode that reports another address": lying_mode,
    }

    def run(name):
        rng = np.random.default_rng(0)
        S = rng.normal(size=(200, 4)).astype(np.float32)
        Z = rng.normal(size=(200, 12)).astype(np.float32)
        monitor = BlockwiseAssociationMonitor(hidden=(64,), context_dim=256, epochs=1, dropout=0.0)
        monitor.fit(S, Z)
        context = CHANGES[name](monitor._model)
        outcomes = []
        with context if isinstance(context, torch.overrides.TorchFunctionMode) else contextlib.nullcontext():
            for native in (True, False):
                monitor._use_native_engine = native
                try:
                    outcomes.append(monitor.score_batch(S, Z))
                except Exception as error:
                    outcomes.append(type(error).__name__)
        native, reference = outcomes
        if isinstance(reference, str) or isinstance(native, str):
            return "both raised" if isinstance(native, str) and isinstance(reference, str) else repr(outcomes)
        return "same scores" if np.allclose(native, reference, equal_nan=True) else repr(outcomes)
"""
ISOLATED_NETWORK_CASES = ["storage shrunk under a weight", "storage released under a weight",
                          "weight whose class reports another address", "function mode that reports another address"]


@pytest.fixture(scope="module")
def isolated_networks():
    return run_isolated(ISOLATED_NETWORKS, ISOLATED_NETWORK_CASES)


@pytest.mark.parametrize("case", ISOLATED_NETWORK_CASES)
def test_scoring_reads_only_memory_that_a_weight_owns(isolated_networks, case):
    assert isolated_networks[case] in ("both raised", "same scores"), isolated_networks[case]


# --------------------------------------------------------------------------------------------
# Arguments: the declared types are enforced at the call, and a refused call sets nothing


def number_like(value):
    """Whether the host counts `value` as a number for integer conversion."""
    kind = type(value)
    return isinstance(value, complex) or any(hasattr(kind, m) for m in ("__index__", "__int__", "__float__"))


def as_integer(value):
    if type(value) is int:
        return value
    if not number_like(value):
        raise TypeError("not a number")
    return int(value)


def as_real(value):
    if isinstance(value, (str, bytes, bytearray, memoryview)):
        raise TypeError("not a real number")
    return float(value)


def exactly(kind, none_allowed=False):
    def take(value):
        if value is None and none_allowed:
            return None
        if type(value) is not kind:
            raise TypeError(f"not a {kind.__name__}")
        return value
    return take


CONSTRUCTOR_RULES = {
    "hidden": exactly(tuple), "context_dim": as_integer, "epochs": as_integer, "batch_size": as_integer,
    "lr": as_real, "weight_decay": as_real, "dropout": as_real, "tau_quantile": as_real,
    "random_state": as_integer, "patience": as_integer, "device": exactly(str),
    "block_sizes": exactly(tuple, none_allowed=True),
}
# The documented defaults are checked in unit/test_kelvane_config.py; here they are only a base.
CONSTRUCTOR_DEFAULTS = {name: p.default for name, p in
                        inspect.signature(BlockwiseAssociationMonitor.__init__).parameters.items()
                        if name != "self"}


def expected_conversion(rules, arguments):
    """What the argument rules make of `arguments`, in parameter order: the converted values, or
    the type of the exception that the first refused argument raises."""
    converted = {}
    for name, rule in rules.items():
        try:
            converted[name] = rule(arguments[name])
        except Exception as error:  # noqa: BLE001 - the type is what is compared
            return type(error)
    return converted


def same_value(a, b):
    return type(a) is type(b) and (a is b or a == b or (a != a and b != b))


@settings(max_examples=300, deadline=None)
@given(changes=st.dictionaries(st.sampled_from(sorted(CONSTRUCTOR_RULES)), junk_values(max_leaves=3), max_size=4))
def test_the_constructor_converts_every_argument_or_sets_nothing(changes):
    arguments = {**CONSTRUCTOR_DEFAULTS, **changes}
    expected = expected_conversion(CONSTRUCTOR_RULES, arguments)
    monitor = BlockwiseAssociationMonitor.__new__(BlockwiseAssociationMonitor)
    result = outcome(monitor.__init__, **changes)
    if isinstance(expected, type):
        assert failed(result) and isinstance(result.error, expected), (result, expected)
        assert vars(monitor) == {}, "a refused constructor set attributes"
        return
    if failed(result):  # the device resolves through PyTorch, which may refuse the string
        assert isinstance(result.error, RuntimeError) and "device" in changes, result
        return
    for name, value in expected.items():
        assert same_value(getattr(monitor, name), value), (name, getattr(monitor, name), value)


@settings(max_examples=150, deadline=None)
@given(device=st.one_of(junk_values(max_leaves=2), st.sampled_from(["cuda", " CUDA:0", "mps", "meta", "cpu:0", "x"])))
def test_set_device_and_resolve_device_take_a_string_or_change_nothing(saved, device):
    monitor = restore(saved)
    before = monitor_snapshot(monitor)
    resolved = outcome(BlockwiseAssociationMonitor._resolve_device, device)
    result = outcome(monitor.set_device, device)
    if type(device) is not str:
        assert failed(resolved) and isinstance(resolved.error, TypeError)
        assert failed(result) and isinstance(result.error, TypeError)
        assert monitor_snapshot(monitor) == before
    elif failed(resolved):  # PyTorch's own error for the string: only `device` has changed
        assert failed(result) and monitor.device is device
        assert {k: v for k, v in monitor_snapshot(monitor).items() if k != "device"} == \
            {k: v for k, v in before.items() if k != "device"}
    else:
        assert result is monitor and monitor._torch_device == resolved


def default_layout(z_dim):
    if z_dim == 16:
        return (5, 5, 5, 1)
    if z_dim == 6:
        return (2, 2, 2)
    base5, rem = divmod(z_dim, 5)
    if base5 >= 2:
        return (5,) * base5 + ((rem,) if rem else ())
    if z_dim % 4 == 0 and z_dim >= 8:
        return (z_dim // 4,) * 4
    if z_dim % 2 == 0 and z_dim >= 4:
        return (z_dim // 2,) * 2
    return (z_dim,)


# Widths whose layouts no memory holds (2^62 / 5 blocks and more): a clear MemoryError, at once.
HUGE_WIDTHS = [2**62, 2**63 - 1, 10**15, 2**63, 2**70]


@settings(max_examples=200, deadline=None)
@given(z_dim=st.one_of(st.integers(-50, 500), st.floats(-50, 500), st.sampled_from(HUGE_WIDTHS),
                       junk_values(max_leaves=2)))
def test_default_block_sizes_follow_the_rules_for_any_number(z_dim):
    result = outcome(_default_block_sizes, z_dim)  # a result or a clear error, whatever the size
    size = outcome(as_integer, z_dim)
    if failed(size):
        assert failed(result), result
    elif abs(size) < 10**6:  # beyond that the reference itself cannot hold the layout
        assert result == default_layout(size) and type(result) is tuple and all(type(v) is int for v in result)


@settings(max_examples=150, deadline=None)
@given(arguments=st.fixed_dictionaries({
    "input_dim": st.one_of(st.integers(1, 6), junk_values(max_leaves=2)),
    "hidden": st.one_of(st.lists(st.integers(1, 6), max_size=2).map(tuple), junk_values(max_leaves=2)),
    "block_sizes": st.one_of(st.lists(st.integers(1, 4), max_size=3).map(tuple), junk_values(max_leaves=2)),
    "context_dim": st.one_of(st.integers(1, 6), junk_values(max_leaves=2)),
    "dropout": st.one_of(st.sampled_from([0.0, 0.2]), junk_values(max_leaves=2)),
}))
def test_the_block_predictor_refuses_wrong_types_before_building_anything(arguments):
    rules = {"input_dim": as_integer, "hidden": exactly(tuple), "block_sizes": exactly(tuple),
             "context_dim": as_integer, "dropout": as_real}
    expected = expected_conversion(rules, arguments)
    network = _BlockPredictor.__new__(_BlockPredictor)
    result = outcome(network.__init__, **arguments)
    if isinstance(expected, type):
        assert failed(result) and isinstance(result.error, expected), (result, expected)
        if expected is TypeError:
            assert vars(network) == {}, "a refused network was partly built"
    elif not failed(result):
        x = torch.zeros(2, expected["input_dim"])
        ctx, mus, log_vars = network(x)
        assert ctx.shape == (2, expected["context_dim"])
        assert [tuple(mu.shape) for mu in mus] == [(2, b) for b in expected["block_sizes"]]


@settings(max_examples=150, deadline=None)
@given(block_sizes=st.one_of(st.sampled_from(BLOCK_LAYOUTS), junk_values(max_leaves=3)),
       Z=st.one_of(array_likes(3, Z_DIM).map(lambda pair: pair[0]), junk_values(max_leaves=2)))
def test_block_slices_and_normalisation_follow_the_layout_or_fail_cleanly(saved, block_sizes, Z):
    assume(not hasattr(block_sizes, "__next__"))  # an iterator reads once: nothing to compare with
    monitor = restore(saved)
    monitor.block_sizes = block_sizes

    def slices():
        start = 0
        for size in () if block_sizes is None else block_sizes:
            end = start + int(size)
            yield (start, end)
            start = end

    def normalised():
        return [((Z[:, start:end] - mean) / scale).astype(np.float32)
                for (start, end), mean, scale in zip(slices(), monitor.z_means, monitor.z_scales, strict=False)]

    result, expected = outcome(lambda: list(monitor._iter_slices())), outcome(lambda: list(slices()))
    assert failed(result) == failed(expected), (result, expected)
    if not failed(result):
        assert result == expected
    result = outcome(monitor._normalize_blocks, Z)
    reference = outcome(normalised)
    if len(expected if not failed(expected) else ()) > len(monitor.z_means) and not failed(reference):
        assert failed(result) and isinstance(result.error, IndexError)  # a block without statistics
        return
    assert failed(result) == failed(reference), (result, reference)
    if not failed(result):
        assert len(result) == len(reference)
        for a, b in zip(result, reference):
            np.testing.assert_array_equal(a, b)


# --------------------------------------------------------------------------------------------
# Fitting


FITTED = ("_model", "inv_cov", "tau")


def fit_outcome(monitor, S, Z):
    """Fits and returns (outcome, names of the attributes the call replaced); the thread count
    is the caller's again afterwards, whatever happened."""
    torch.set_num_threads(2)
    before = {name: value for name, value in vars(monitor).items()}
    result = outcome(monitor.fit, S, Z)
    assert torch.get_num_threads() == 2, "fit left PyTorch's thread count changed"
    after = vars(monitor)
    changed = {name for name in after if name not in before or after[name] is not before[name]}
    if failed(result):
        assert monitor.tau is before["tau"], "a failed fit set a new threshold"
    return result, changed


def fitted_monitor(native, **config):
    """A monitor already fitted once, so that a failing fit has old state to keep."""
    monitor = BlockwiseAssociationMonitor(**{**SMALL, **config})
    monitor._use_native_engine = native
    monitor.fit(*make_data(40, seed=5))
    return monitor


@settings(max_examples=30, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(s_rows=st.integers(2, 60), z_rows=st.integers(2, 60))
def test_fitting_rows_that_differ_fails_as_on_the_pytorch_path(s_rows, z_rows):
    assume(s_rows != z_rows)
    S, _ = make_data(s_rows, seed=1)
    _, Z = make_data(z_rows, seed=2)
    results = {}
    for native in (True, False):
        monitor = fitted_monitor(native)
        results[native] = fit_outcome(monitor, S, Z)
    (native, native_changed), (reference, reference_changed) = results[True], results[False]
    assert failed(native) and failed(reference)
    assert type(native.error) is type(reference.error)
    assert native_changed == reference_changed


ISOLATED_FITS = """
    import numpy as np
    from zeptrel.core.kelvane import BlockwiseAssociationMonitor

    def run(name):
        s_rows, z_rows = map(int, name.split("x"))
        rng = np.random.default_rng(0)
        S = rng.normal(size=(s_rows, 4)).astype(np.float32)
        Z = rng.normal(size=(z_rows, 12)).astype(np.float32)
        monitor = BlockwiseAssociationMonitor(hidden=(8,), context_dim=8, epochs=1, dropout=0.0)
        try:
            monitor.fit(S, Z)
        except Exception as error:
            return type(error).__name__
        return "fitted"
"""
ISOLATED_FIT_CASES = ["200000x3", "50000x1", "3x200000", "100000x99999"]


@pytest.fixture(scope="module")
def isolated_fits():
    return run_isolated(ISOLATED_FITS, ISOLATED_FIT_CASES)


@pytest.mark.parametrize("case", ISOLATED_FIT_CASES)
def test_fitting_rows_that_differ_by_far_never_crashes(isolated_fits, case):
    assert isolated_fits[case] in ("IndexError", "RuntimeError", "ValueError"), isolated_fits[case]


class ScalingLinear(torch.overrides.TorchFunctionMode):
    """Doubles what every linear layer computes, as a quantisation or scaling study might."""

    def __torch_function__(self, func, types, args=(), kwargs=None):
        out = func(*args, **(kwargs or {}))
        return 2 * out if func is torch.nn.functional.linear else out


class ShiftingMatmul(torch.utils._python_dispatch.TorchDispatchMode):
    """Adds 0.5 to every matrix product, below autograd."""

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        out = func(*args, **(kwargs or {}))
        return out + 0.5 if func in (torch.ops.aten.addmm.default, torch.ops.aten.mm.default) else out


@pytest.mark.parametrize("mode", [ScalingLinear, ShiftingMatmul], ids=["function mode", "dispatch mode"])
def test_scoring_and_fitting_under_a_pytorch_mode_compute_what_the_mode_makes(saved, data, mode):
    S, Z = make_data(6, seed=3)
    monitor = restore(saved)
    plain = monitor.score_batch(S, Z)
    with mode():
        native, reference = score_both(monitor, S, Z)
    same_outcome(native, reference)
    assert not np.allclose(native, plain)
    fits = []
    for native_engine in (True, False):
        fresh = BlockwiseAssociationMonitor(**{**SMALL, "dropout": 0.0})
        fresh._use_native_engine = native_engine
        with mode():
            fits.append(fresh.fit(*data))
    np.testing.assert_array_equal(*fits)


FIT_INTERCEPTS = {
    "global forward hook": lambda calls: torch.nn.modules.module.register_module_forward_hook(
        lambda module, inputs, output: calls.append(type(module).__name__) or (
            output * 0.5 if isinstance(module, torch.nn.Linear) else None)),
    "global forward pre-hook": lambda calls: torch.nn.modules.module.register_module_forward_pre_hook(
        lambda module, inputs: calls.append(type(module).__name__)),
}


@pytest.mark.parametrize("intercept", FIT_INTERCEPTS.values(), ids=FIT_INTERCEPTS.keys())
def test_fitting_with_hooks_runs_the_hooks_as_the_pytorch_path_does(data, intercept):
    results = {}
    for native in (True, False):
        calls = []
        handle = intercept(calls)
        try:
            monitor = BlockwiseAssociationMonitor(**SMALL)
            monitor._use_native_engine = native
            results[native] = (monitor.fit(*data), calls)
        finally:
            handle.remove()
    (native_scores, native_calls), (reference_scores, reference_calls) = results[True], results[False]
    assert native_calls == reference_calls and reference_calls
    np.testing.assert_array_equal(native_scores, reference_scores)


@settings(max_examples=10, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(patience=st.integers(-(2**63), -1), native=st.booleans())
def test_a_negative_patience_stops_as_patience_zero_does(data, patience, native):
    scores = []
    for value in (patience, 0):
        monitor = BlockwiseAssociationMonitor(**{**SMALL, "epochs": 40, "lr": 0.5, "patience": value})
        monitor._use_native_engine = native
        scores.append(monitor.fit(*data))
    np.testing.assert_array_equal(*scores)


@settings(max_examples=12, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(batch_size=st.sampled_from([2**31, 2**62, 2**63 - 1, 2**80, np.int64(7), True]), native=st.booleans())
def test_integer_batch_sizes_are_taken_however_large(batch_size, native):
    S, Z = make_data(30, seed=8)
    scores = []
    for value in (batch_size, min(int(batch_size), 30)):
        monitor = BlockwiseAssociationMonitor(**{**SMALL, "batch_size": 4})
        monitor.batch_size = value  # replaced after construction: nothing converts it before fit
        monitor._use_native_engine = native
        scores.append(monitor.fit(S, Z))
    np.testing.assert_array_equal(*scores)


# Faults injected into one fit, one per step of fit: the engineer, the network's construction,
# the training loop, the network's forward, the gradient clipping, the covariance estimator, the
# matrix inverse, the engineer in calibration and the threshold quantile. Whichever step raises,
# the monitor keeps every attribute it had.
FAULT_STAGES = {
    "engineer fit_transform": {},
    "network construction": {},
    "training loop": {},
    # a replaced forward is something the native engine cannot reproduce: PyTorch's path trains
    "network forward": {},
    "gradient clipping": dict(torch_only=True),
    "covariance estimator": {},
    "matrix inverse": {},
    "engineer transform in calibration": {},
    "threshold quantile": {},
}
FAULTS = {
    "RuntimeError": lambda: RuntimeError("injected fault"),
    "MemoryError": lambda: MemoryError("injected fault"),
    "KeyboardInterrupt": lambda: KeyboardInterrupt(),
}


class FaultyEngineer(NeuralFeatureEngineer):
    """The real engineer, except that one of its methods raises. What it learns it keeps in its own
    attributes, which a failed fit puts back."""

    def __init__(self, failing, fault):
        super().__init__()
        self.failing, self.fault = failing, fault

    def fit_transform(self, S):
        if self.failing == "fit_transform":
            raise self.fault()
        return super().fit_transform(S)

    def transform(self, S):
        if self.failing == "transform":
            raise self.fault()
        return super().transform(S)


def raising(fault, after=0, wrapped=None):
    """A stand-in that calls `wrapped` `after` times, then raises."""
    calls = []

    def stand_in(*args, **kwargs):
        calls.append(1)
        if len(calls) > after:
            raise fault()
        return wrapped(*args, **kwargs)
    return stand_in


def inject(patch, monitor, stage, fault, k):
    import sklearn.covariance

    if stage == "engineer fit_transform":
        monitor.s_engineer = FaultyEngineer("fit_transform", fault)
    elif stage == "engineer transform in calibration":
        monitor.s_engineer = FaultyEngineer("transform", fault)
    elif stage == "network construction":
        patch.setattr(kelvane, "_BlockPredictor", raising(fault))
    elif stage == "network forward":
        patch.setattr(_BlockPredictor, "forward", raising(fault, after=k, wrapped=_BlockPredictor.forward))
    elif stage == "training loop":
        patch.setattr(torch, "randperm", raising(fault, after=k, wrapped=torch.randperm))
    elif stage == "gradient clipping":
        patch.setattr(torch.nn.utils, "clip_grad_norm_",
                      raising(fault, after=k, wrapped=torch.nn.utils.clip_grad_norm_))
    elif stage == "covariance estimator":
        patch.setattr(sklearn.covariance, "LedoitWolf", raising(fault))
    elif stage == "matrix inverse":
        patch.setattr(np.linalg, "inv", raising(fault))
    elif stage == "threshold quantile":
        patch.setattr(np, "quantile", raising(fault))


@settings(max_examples=100, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(stage=st.sampled_from(sorted(FAULT_STAGES)), fault=st.sampled_from(sorted(FAULTS)),
       native=st.booleans(), k=st.integers(0, 2))
def test_a_fault_in_fit_leaves_every_attribute_as_it_was(stage, fault, native, k):
    expected = FAULT_STAGES[stage]
    native = native and not expected.get("torch_only")
    monitor = BlockwiseAssociationMonitor(**SMALL)
    monitor._use_native_engine = native
    monitor.fit(*make_data(40, seed=5, s_dim=3, z_dim=6))  # the old fit: other widths, layout (2, 2, 2)
    monitor.block_sizes = None
    S, Z = make_data(40, seed=6)
    torch.set_num_threads(2)
    thread_calls = []
    with pytest.MonkeyPatch.context() as patch:
        set_threads = torch.set_num_threads
        patch.setattr(torch, "set_num_threads", lambda n: thread_calls.append(n) or set_threads(n))
        inject(patch, monitor, stage, FAULTS[fault], k)
        before = dict(vars(monitor))
        with pytest.raises(type(FAULTS[fault]())):
            monitor.fit(S, Z)
    assert torch.get_num_threads() == 2 and torch.is_grad_enabled()
    if stage in ("engineer fit_transform", "network construction"):
        assert thread_calls == [], "the thread count was touched before training began"
    assert vars(monitor).keys() == before.keys()
    for name in before:
        assert vars(monitor)[name] is before[name], f"{name} changed"
    assert monitor.s_dim == 3 and monitor.z_dim == 6 and monitor.block_sizes is None
    assert [len(m) for m in monitor.z_means] == [2, 2, 2] and monitor.input_dim == 3
    assert monitor.inv_cov.shape == (6, 6)


@pytest.mark.parametrize("native", [True, False], ids=["native", "pytorch"])
@pytest.mark.parametrize("epoch", [0, 2])
def test_an_interrupt_signal_during_training_leaves_the_old_network(native, epoch):
    monitor = fitted_monitor(native)
    before = dict(vars(monitor))
    calls, randperm = [], torch.randperm

    def interrupting_randperm(*args, **kwargs):
        calls.append(1)
        if len(calls) == epoch + 1:
            signal.raise_signal(signal.SIGINT)  # Python's own handler turns it into KeyboardInterrupt
        return randperm(*args, **kwargs)

    torch.set_num_threads(2)
    # a shell that starts the tests in the background leaves SIGINT ignored
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.MonkeyPatch.context() as patch:
            patch.setattr(torch, "randperm", interrupting_randperm)
            with pytest.raises(KeyboardInterrupt):
                monitor.fit(*make_data(50, seed=9))
    finally:
        signal.signal(signal.SIGINT, previous)
    assert len(calls) == epoch + 1 and torch.get_num_threads() == 2
    for name in FITTED:
        assert vars(monitor)[name] is before[name]


def content(value):
    """What a monitor attribute holds, compared by value: arrays and tensors by their bytes, networks
    by their mode and state, engineers by their saved state and their attributes."""
    if isinstance(value, torch.nn.Module):
        return ("module", type(value), value.training, [(k, content(v)) for k, v in value.state_dict().items()])
    if isinstance(value, torch.Tensor):
        return ("tensor", value.dtype, tuple(value.shape), value.detach().cpu().numpy().tobytes())
    if isinstance(value, np.ndarray):
        return ("array", value.dtype.str, value.shape, value.tobytes())
    if isinstance(value, (list, tuple)):
        return (type(value), [content(v) for v in value])
    if isinstance(value, dict):
        return (dict, [(k, content(v)) for k, v in value.items()])
    if hasattr(value, "__dict__") and not callable(value):
        saved = repr(outcome(value.to_dict)) if hasattr(value, "to_dict") else None
        return ("object", type(value), saved, content(vars(value)))
    return ("value", type(value), repr(value))


def monitor_content(monitor):
    return {name: content(value) for name, value in vars(monitor).items()}


def interrupt_in_second_epoch(patch, monitor):
    calls, randperm = [], torch.randperm

    def interrupting_randperm(*args, **kwargs):
        calls.append(1)
        if len(calls) == 2:
            signal.raise_signal(signal.SIGINT)  # Python's own handler turns it into KeyboardInterrupt
        return randperm(*args, **kwargs)
    patch.setattr(torch, "randperm", interrupting_randperm)


def with_value(row, column, value):
    def change(matrix):
        matrix = matrix.copy()
        matrix[row, column] = value
        return matrix
    return change


# Each failing fit: (set-up, change to S, change to Z, exception); the injected faults of every
# stage of fit join them below.
FAILING_FITS = {
    "no epochs": (lambda patch, monitor: setattr(monitor, "epochs", 0), None, None, RuntimeError),
    "NaN in the activations": (None, None, with_value(3, 2, np.nan), RuntimeError),
    "infinity in the context": (None, with_value(0, 1, np.inf), None, RuntimeError),
    "interrupt signal in the second epoch": (interrupt_in_second_epoch, None, None, KeyboardInterrupt),
    **{f"fault in {stage}": (
        (lambda patch, monitor, stage=stage: inject(patch, monitor, stage, FAULTS["RuntimeError"], 1)),
        None, None, RuntimeError) for stage in sorted(FAULT_STAGES)},
}


FAILING_FIT_CASES = [
    pytest.param(case, native, id=f"{name}-{'native' if native else 'pytorch'}")
    for name, case in FAILING_FITS.items() for native in (True, False)
    # the native trainer clips its gradients itself: a fault injected into PyTorch's clipping never fires
    if not (native and FAULT_STAGES.get(name.removeprefix("fault in "), {}).get("torch_only"))
]


@pytest.mark.parametrize("fitted_before", [True, False], ids=["refit", "first fit"])
@pytest.mark.parametrize("case, native", FAILING_FIT_CASES)
def test_a_failed_fit_leaves_every_attribute_as_it_was(case, fitted_before, native):
    set_up, change_S, change_Z, error = case
    monitor = BlockwiseAssociationMonitor(**SMALL)
    monitor._use_native_engine = native
    probe = make_data(9, seed=2, s_dim=3, z_dim=6)
    if fitted_before:  # a narrower context, and the layout (2, 2, 2) that the new fit keeps
        monitor.fit(*make_data(40, seed=5, s_dim=3, z_dim=6))
        scores_before = monitor.score_batch(*probe)
    S, Z = make_data(40, seed=6, z_dim=6 if fitted_before else Z_DIM)
    S, Z = (change_S or np.asarray)(S), (change_Z or np.asarray)(Z)
    torch.set_num_threads(2)
    # a shell that starts the tests in the background leaves SIGINT ignored
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.MonkeyPatch.context() as patch:
            if set_up:
                set_up(patch, monitor)
            before = monitor_content(monitor)
            with pytest.raises(error):
                monitor.fit(S, Z)
    finally:
        signal.signal(signal.SIGINT, previous)
    assert torch.get_num_threads() == 2
    after = monitor_content(monitor)
    assert after.keys() == before.keys()
    changed = sorted(name for name in before if after[name] != before[name])
    assert not changed, f"the failed fit changed {changed}"
    # (a faulty engineer that the set-up put in place cannot score as the fitted one did)
    if fitted_before and not isinstance(monitor.s_engineer, FaultyEngineer):
        np.testing.assert_array_equal(monitor.score_batch(*probe), scores_before)


class CountingEngineer:
    """The real engineer, counting the fits it is asked for."""

    def __init__(self):
        self.inner, self.fits = NeuralFeatureEngineer(), 0

    def fit_transform(self, S):
        self.fits += 1
        return self.inner.fit_transform(S)

    def transform(self, S):
        return self.inner.transform(S)


@pytest.mark.parametrize("native", [True, False], ids=["native", "pytorch"])
@pytest.mark.parametrize("tau_quantile", [1.5, -0.1, float("nan")])
def test_a_threshold_quantile_outside_0_1_is_refused_before_training(native, tau_quantile):
    refused = outcome(np.quantile, np.zeros(3), tau_quantile)
    assert failed(refused)
    monitor = fitted_monitor(native)
    monitor.tau_quantile = tau_quantile
    monitor.s_engineer = CountingEngineer()
    built = []
    before = monitor_content(monitor)
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(kelvane, "_BlockPredictor", lambda **kwargs: built.append(kwargs) or _BlockPredictor(**kwargs))
        with pytest.raises(type(refused.error)):
            monitor.fit(*make_data(40, seed=6))
    assert built == [] and monitor.s_engineer.fits == 0, "fit trained before refusing the quantile"
    assert monitor_content(monitor) == before


ISOLATED_COVARIANCE = """
    import sys

    import numpy as np
    from zeptrel.core import kelvane
    from zeptrel.core.kelvane import BlockwiseAssociationMonitor

    def run(name):
        sys.modules["sklearn.covariance"] = None  # what a failing import of the estimator meets
        built = []
        network = kelvane._BlockPredictor
        kelvane._BlockPredictor = lambda **kwargs: built.append(kwargs) or network(**kwargs)
        rng = np.random.default_rng(0)
        monitor = BlockwiseAssociationMonitor(hidden=(8,), context_dim=8, epochs=2)
        monitor._use_native_engine = name == "native"
        try:
            monitor.fit(rng.normal(size=(40, 4)).astype(np.float32), rng.normal(size=(40, 12)).astype(np.float32))
        except ImportError:
            return f"ImportError after building {len(built)} networks"
        return "fitted"
"""


@pytest.mark.parametrize("engine", ["native", "pytorch"])
def test_a_missing_covariance_estimator_is_reported_before_training(engine):
    result = run_isolated(ISOLATED_COVARIANCE, [engine])[engine]
    assert result == "ImportError after building 0 networks", result


# Configuration attributes are plain attributes: whatever is assigned between fits reaches the
# next fit unchecked, which must train or fail cleanly on both paths.
CONFIGURATION = {
    "hidden": [(), (1,), (8, 8), [8], (0,), (-1,), (8.5,), (np.int64(8),), (True,)],
    "context_dim": [1, 0, -1, 8.5, np.int64(4)],
    "epochs": [0, -1, 1, 2.5, "3", np.int64(2)],
    "batch_size": [0, -1, 1, 7, 2**64, "x", float("nan")],
    "lr": [0.0, -1.0, float("nan"), float("inf"), 1e308, "x"],
    "weight_decay": [-1.0, float("nan"), 1e308],
    "dropout": [0.0, 0.5, 1.0, 1.5, -0.1, float("nan")],
    "tau_quantile": [0.0, 1.0, 1.5, float("nan"), -0.5],
    "random_state": [-1, 2**32 - 1, 2**32, 2**64, 1.5],
    "patience": [0, 2**63 - 1, 2**63, 1.5],
    "block_sizes": BLOCK_LAYOUTS,
}


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.data())
def test_configuration_replaced_between_fits_trains_or_fails_cleanly(data):
    names = data.draw(st.lists(st.sampled_from(sorted(CONFIGURATION)), min_size=1, max_size=3, unique=True))
    changes = {name: data.draw(st.one_of(st.sampled_from(CONFIGURATION[name]), junk_values(max_leaves=2)),
                               label=name) for name in names}
    S, Z = make_data(30, seed=4)
    for native in (True, False):
        monitor = fitted_monitor(native, epochs=2)
        for name, value in changes.items():
            setattr(monitor, name, value)
        result, changed = fit_outcome(monitor, S, Z)
        if not failed(result):
            assert result.shape == (30,) and result.dtype == np.float64
            assert set(FITTED) <= changed


# Sizes no machine can allocate: each must end in an exception, quickly, before training.
HUGE = {
    "trunk layer of 2^40 units": dict(hidden=(2**40,)),
    "trunk layer of 2^62 units": dict(hidden=(2**62,)),
    "context of 2^40 units": dict(context_dim=2**40),
    "context of 2^63 units": dict(context_dim=2**63),
    "blocks of 2^40 and 12 - 2^40 columns": dict(block_sizes=(2**40, 12 - 2**40)),
}


@pytest.mark.parametrize("native", [True, False], ids=["native", "pytorch"])
@pytest.mark.parametrize("config", HUGE.values(), ids=HUGE.keys())
def test_sizes_beyond_any_memory_fail_before_training(data, config, native):
    monitor = fitted_monitor(native)
    for name, value in config.items():
        setattr(monitor, name, value)
    result, changed = fit_outcome(monitor, *data)
    assert failed(result) and not changed & set(FITTED)


# --------------------------------------------------------------------------------------------
# Persistence


@settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(hidden=st.lists(st.integers(1, 8), max_size=2).map(tuple), context_dim=st.integers(1, 8),
       blocks=st.one_of(st.none(), st.lists(st.integers(1, 5), min_size=1, max_size=4).map(tuple)),
       default_width=st.integers(1, 14), s_dim=st.integers(1, 5), rows=st.integers(10, 60),
       epochs=st.integers(1, 3), dropout=st.sampled_from([0.0, 0.1]), batch_size=st.integers(1, 64),
       seed=st.integers(0, 2**16), native=st.booleans())
def test_save_and_restore_through_json_is_bit_exact(hidden, context_dim, blocks, default_width, s_dim, rows,
                                                    epochs, dropout, batch_size, seed, native):
    z_dim = sum(blocks) if blocks else default_width
    S, Z = make_data(rows, seed=seed, s_dim=s_dim, z_dim=z_dim)
    monitor = BlockwiseAssociationMonitor(hidden=hidden, context_dim=context_dim, epochs=epochs, dropout=dropout,
                                          batch_size=batch_size, random_state=seed, block_sizes=blocks)
    monitor._use_native_engine = native
    scores = monitor.fit(S, Z)
    saved = monitor.to_dict()
    restored = BlockwiseAssociationMonitor.from_dict(json_round_trip(saved))
    restored._use_native_engine = native
    np.testing.assert_array_equal(restored.score_batch(S, Z), scores)
    S_new, Z_new = make_data(7, seed=seed + 1, s_dim=s_dim, z_dim=z_dim)
    np.testing.assert_array_equal(restored.score_batch(S_new, Z_new), monitor.score_batch(S_new, Z_new))
    assert restored.tau == monitor.tau and restored.block_sizes == monitor.block_sizes
    assert restored.inv_cov.tobytes() == monitor.inv_cov.astype(np.float64).tobytes()
    for name in ("z_means", "z_scales"):
        assert [a.tobytes() for a in getattr(restored, name)] == [a.tobytes() for a in getattr(monitor, name)]
    for (name, a), b in zip(restored._model.state_dict().items(), monitor._model.state_dict().values()):
        assert torch.equal(a, b), name
    assert restored.to_dict() == json_round_trip(saved)


def forgiving(edit):
    """`edit`, or no change where an earlier edit left a value it cannot take."""
    def apply(value):
        try:
            return edit(value)
        except Exception:  # noqa: BLE001 - junk put there by an earlier edit may refuse anything
            return value
    return apply


def dictionary_mutations(saved):
    """Edits of a monitor dictionary, key by key and inside its nested entries."""
    keys = sorted(saved)
    weights = sorted(saved["state_dict"])

    def top(key, value):
        return lambda d: d.__setitem__(key, value)

    def drop(key):
        return lambda d: d.pop(key, None)

    def weight(name, edit):
        return lambda d: d["state_dict"].__setitem__(name, edit(d["state_dict"][name])) \
            if isinstance(d.get("state_dict"), dict) and name in d["state_dict"] else None

    def nested(key, edit):
        return lambda d: d.__setitem__(key, edit(d[key])) if key in d else None

    def transposed(value):
        return np.asarray(value).T.tolist() if np.ndim(value) == 2 else value

    edits = {
        "transposed": transposed,
        "truncated": lambda v: v[:-1] if isinstance(v, list) else v,
        "nested deeper": lambda v: [v],
        "flattened": lambda v: np.ravel(v).tolist() if isinstance(v, list) else v,
        "ragged": lambda v: v[:-1] + [v[-1][:-1]] if isinstance(v, list) and v and isinstance(v[-1], list) else v,
        "as text": lambda v: json.dumps(v),
        "as array": lambda v: np.asarray(v),
        "with NaN": lambda v: (np.asarray(v, dtype=float) * np.nan).tolist() if np.ndim(v) else float("nan"),
    }
    edits = {name: forgiving(edit) for name, edit in edits.items()}
    return st.one_of(
        st.sampled_from(keys).map(drop),
        st.tuples(st.sampled_from(keys), junk_values()).map(lambda kv: top(*kv)),
        st.tuples(st.sampled_from(weights), st.sampled_from(sorted(edits))).map(
            lambda we: weight(we[0], edits[we[1]])),
        st.sampled_from(weights).map(lambda w: lambda d: d["state_dict"].pop(w, None)
                                     if isinstance(d.get("state_dict"), dict) else None),
        st.tuples(st.sampled_from(weights), junk_values()).map(lambda wj: weight(wj[0], lambda v: wj[1])),
        st.just(lambda d: d["state_dict"].__setitem__("extra.weight", [[1.0]])
                if isinstance(d.get("state_dict"), dict) else None),
        st.tuples(st.sampled_from(["z_means", "z_scales", "inv_cov", "hidden", "block_sizes", "s_engineer"]),
                  st.sampled_from(sorted(edits))).map(lambda ke: nested(ke[0], edits[ke[1]])),
        st.tuples(st.sampled_from(["mean", "scale", "type"]), junk_values()).map(
            lambda kj: lambda d: d["s_engineer"].__setitem__(*kj) if isinstance(d.get("s_engineer"), dict) else None),
    )


@contextlib.contextmanager
def tracked_instances():
    """Weak references to every monitor and network built inside the block."""
    built = []
    with pytest.MonkeyPatch.context() as patch:
        for cls in (BlockwiseAssociationMonitor, _BlockPredictor):
            def tracking_init(self, *args, __init=cls.__init__, **kwargs):
                built.append(weakref.ref(self))
                return __init(self, *args, **kwargs)
            patch.setattr(cls, "__init__", tracking_init)
        yield built


@settings(max_examples=250, deadline=None)
@given(st.data())
def test_a_mutated_dictionary_restores_or_fails_leaving_nothing_behind(saved, data):
    d = copy.deepcopy(saved)
    for mutate in data.draw(st.lists(dictionary_mutations(saved), min_size=1, max_size=3), label="mutations"):
        mutate(d)
    before = repr(d)
    with tracked_instances() as built:
        restored = outcome(BlockwiseAssociationMonitor.from_dict, d)
    assert repr(d) == before, "from_dict changed the dictionary it was given"
    event(type(restored.error).__name__ if failed(restored) else "restored")
    if failed(restored):
        restored = None  # its traceback holds the frames that saw the half-built objects
        if any(ref() is not None for ref in built):
            gc.collect()
        assert all(ref() is None for ref in built), "a failed restore left a monitor or network alive"
        return
    restored._use_native_engine = True
    S, Z = make_data(5, seed=3)
    same_outcome(*score_both(restored, S, Z))
    outcome(restored.to_dict)
