"""Scores that tell the truth: current weights and statistics always, one shape rule on every engine,
non-finite rows raised to +inf, corrupted dictionaries refused, and fits that warn when they cannot be trusted."""

import contextlib
import gc
import weakref
import json
import re
import warnings

import numpy as np
import pytest
import torch

from zeptrel.core.kelvane import BlockwiseAssociationMonitor
from zeptrel.core.tolvern import NeuralFeatureEngineer

# Below this many fitting rows per activation column the residual covariance is not worth trusting:
# on `related_data` (13 columns) held-out clean rows raised false alarms at 66 % with 2 rows per
# column, 30 % with 4, 18 % with 5 and 10 % with 10, against the 0.5 % that tau_quantile promises.
MIN_ROWS_PER_Z_COLUMN = 5

ENGINES = ["native", "torch", "hooked"]


@contextlib.contextmanager
def engine(monitor, name):
    """Score with `monitor` on the named engine: the native default, the PyTorch path chosen by the
    private switch, or the PyTorch path forced by a no-op global forward hook, as a profiler would add."""
    if name == "native":
        yield
    elif name == "torch":
        monitor._use_native_engine = False
        try:
            yield
        finally:
            monitor._use_native_engine = True
    else:
        handle = torch.nn.modules.module.register_module_forward_hook(lambda module, args, output: None)
        try:
            yield
        finally:
            handle.remove()


def scores_on(monitor, name, S, Z):
    with engine(monitor, name):
        return monitor.score_batch(S, Z)


def reference_scores(monitor, S, Z):
    """The described scoring in float64 NumPy, read afresh from the monitor's current state."""
    state = {k: v.detach().cpu().double().numpy() for k, v in monitor._model.state_dict().items()}
    engineer = monitor.s_engineer
    x = (np.asarray(S, np.float32).astype(np.float64) - engineer.mean_) / engineer.scale_
    trunk = sorted({int(k.split(".")[1]) for k in state if k.startswith("backbone.")})
    for i in trunk:
        x = np.maximum(x @ state[f"backbone.{i}.weight"].T + state[f"backbone.{i}.bias"], 0.0)
    ctx = np.maximum(x @ state["context.weight"].T + state["context.bias"], 0.0)
    Z = np.asarray(Z, np.float32).astype(np.float64)
    bounds = np.cumsum((0,) + tuple(monitor.block_sizes))
    residuals = []
    for j, (a, b) in enumerate(zip(bounds[:-1], bounds[1:])):
        mu = ctx @ state[f"mu_heads.{j}.weight"].T + state[f"mu_heads.{j}.bias"]
        residuals.append((Z[:, a:b] - monitor.z_means[j]) / monitor.z_scales[j] - mu)
    r = np.concatenate(residuals, axis=1)
    return np.einsum("ni,ij,nj->n", r, np.asarray(monitor.inv_cov, np.float64), r)


def assert_close_to_reference(scores, monitor, S, Z):
    np.testing.assert_allclose(scores, reference_scores(monitor, S, Z), rtol=1e-4, atol=1e-3)


def optimiser_step(monitor, S):
    """One plain SGD step on the monitor's network, as fine-tuning code would take it."""
    x = torch.from_numpy(monitor.s_engineer.transform(S))
    optimizer = torch.optim.SGD(monitor._model.parameters(), lr=0.5)
    _, mus, _ = monitor._model(x)
    torch.stack([mu.sum() for mu in mus]).sum().backward()
    optimizer.step()


def replace_parameter(layer, name, scale):
    setattr(layer, name, torch.nn.Parameter(getattr(layer, name).detach() * scale))


def scaled_copy(linear):
    other = torch.nn.Linear(linear.in_features, linear.out_features)
    other.load_state_dict({k: v * 3.0 for k, v in linear.state_dict().items()})
    return other.eval()


def load_other_weights(monitor, S, Z):
    other = BlockwiseAssociationMonitor(hidden=(32,), context_dim=16, epochs=2, dropout=0.0, random_state=5)
    other.fit(S, Z)
    monitor._model.load_state_dict(other._model.state_dict())


# Every form in which ML code writes to a network's weights or a monitor's statistics; the first
# ones reach the memory without PyTorch's version counter seeing it.
WRITES = {
    ".data add_ on a head bias": lambda m, S, Z: m._model.mu_heads[0].bias.data.add_(100),
    ".data item assignment": lambda m, S, Z: m._model.context.weight.data.__setitem__((0, slice(None)), 2.0),
    ".data mul_ on the trunk": lambda m, S, Z: m._model.backbone[0].bias.data.mul_(-1.0),
    "NumPy view of a weight": lambda m, S, Z: m._model.backbone[0].weight.detach().numpy().__iadd__(0.5),
    "NumPy view of a head": lambda m, S, Z: m._model.mu_heads[2].weight.detach().numpy().__imul__(3.0),
    "copy_ under no_grad": lambda m, S, Z: torch.no_grad()(
        lambda: m._model.mu_heads[1].bias.copy_(m._model.mu_heads[1].bias + 1.0))(),
    "load_state_dict": load_other_weights,
    "optimiser step": lambda m, S, Z: optimiser_step(m, S),
    "replaced parameter": lambda m, S, Z: replace_parameter(m._model.mu_heads[1], "weight", 2.0),
    ".data = a new tensor": lambda m, S, Z: setattr(m._model.mu_heads[0].weight, "data",
                                                    m._model.mu_heads[0].weight.detach() * 2.0),
    "set_ under no_grad": lambda m, S, Z: torch.no_grad()(
        lambda: m._model.context.bias.set_(m._model.context.bias.detach() - 1.0))(),
    "replaced head module": lambda m, S, Z: m._model.mu_heads.__setitem__(0, scaled_copy(m._model.mu_heads[0])),
    "inv_cov in place": lambda m, S, Z: m.inv_cov.__imul__(3.0),
    "inv_cov one entry": lambda m, S, Z: m.inv_cov.__setitem__((0, 0), m.inv_cov[0, 0] + 50.0),
    "z_means in place": lambda m, S, Z: m.z_means[0].__iadd__(1.0),
    "z_scales one entry": lambda m, S, Z: m.z_scales[2].__setitem__(0, m.z_scales[2][0] * 4.0),
    "engineer mean in place": lambda m, S, Z: m.s_engineer.mean_.__iadd__(0.5),
    "engineer scale one entry": lambda m, S, Z: m.s_engineer.scale_.__setitem__(1, m.s_engineer.scale_[1] * 3.0),
}


@pytest.mark.parametrize("engine_name", ["native", "torch"])
@pytest.mark.parametrize("write", list(WRITES.values()), ids=list(WRITES))
def test_scores_follow_every_form_of_writing_the_state(fitted, related_data, write, engine_name):
    monitor, S, Z, scores = fitted
    with engine(monitor, engine_name):
        np.testing.assert_allclose(monitor.score_batch(S, Z), scores, rtol=1e-5, atol=1e-5)  # warm any copy
        write(monitor, *related_data)
        changed = monitor.score_batch(S, Z)
    assert not np.allclose(reference_scores(monitor, S, Z), scores, rtol=1e-3)  # the write matters
    assert_close_to_reference(changed, monitor, S, Z)
    # what is saved is what was scored
    restored = BlockwiseAssociationMonitor.from_dict(monitor.to_dict())
    np.testing.assert_allclose(restored.score_batch(S, Z), changed, rtol=1e-5, atol=1e-5)


def test_scores_follow_repeated_writes_to_the_same_tensor(fitted):
    monitor, S, Z, _ = fitted
    bias = monitor._model.mu_heads[0].bias
    for _ in range(3):
        bias.data.add_(1.0)
        assert_close_to_reference(monitor.score_batch(S[:50], Z[:50]), monitor, S[:50], Z[:50])


# ---------------------------------------------------------------------------------------------
# One shape rule on every engine


# Changes of what the network computes, beyond its weights, made between two scoring calls.
COMPUTATION_CHANGES = {
    "forward hook on a head": lambda net: net.mu_heads[0].register_forward_hook(lambda mod, args, out: out * 2),
    "pre-hook on the trunk": lambda net: net.backbone[0].register_forward_pre_hook(lambda mod, args: (args[0] + 1,)),
    "forward of a head's own": lambda net: setattr(net.mu_heads[1], "forward", lambda x: x[:, :5] * 0),
    "changed class": lambda net: setattr(net.context, "__class__", type("Doubled", (torch.nn.Linear,), {
        "forward": lambda self, x: torch.nn.Linear.forward(self, x) * 2})),
}


@pytest.mark.parametrize("change", list(COMPUTATION_CHANGES.values()), ids=list(COMPUTATION_CHANGES))
def test_scores_follow_changes_of_the_computation_after_a_warm_call(fitted, change):
    monitor, S, Z, scores = fitted
    np.testing.assert_allclose(monitor.score_batch(S, Z), scores, rtol=1e-5, atol=1e-5)  # warm any copy
    change(monitor._model)
    changed = monitor.score_batch(S, Z)
    assert not np.allclose(changed, scores, rtol=1e-3)
    np.testing.assert_allclose(changed, scores_on(monitor, "torch", S, Z), rtol=1e-5, atol=1e-5)


class DoublingMonitor(BlockwiseAssociationMonitor):
    def _normalize_blocks(self, Z):
        return [2 * block for block in super()._normalize_blocks(Z)]


def test_a_subclass_that_normalises_its_own_way_is_heard_after_a_warm_call(fitted):
    monitor, S, Z, scores = fitted
    assert monitor.score(S[0], Z[0]) == monitor.score_batch(S[:1], Z[:1])[0]  # warm every check
    monitor.__class__ = DoublingMonitor
    try:
        doubled = monitor.score_batch(S, Z)
        one = monitor.score(S[0], Z[0])
        assert monitor.score_engine == "pytorch"
        reference = scores_on(monitor, "torch", S, Z)
        reference_one = scores_on(monitor, "torch", S[:1], Z[:1])[0]
    finally:
        monitor.__class__ = BlockwiseAssociationMonitor
    assert not np.allclose(doubled, scores, rtol=1e-3)
    np.testing.assert_array_equal(doubled, reference)
    assert one == reference_one


class OffsetMonitor(BlockwiseAssociationMonitor):
    def score_batch(self, S, Z, *, threads=1):
        return super().score_batch(S, Z, threads=threads) + 1.0


@pytest.mark.parametrize("where", ["subclass", "instance"])
def test_score_asks_a_replaced_score_batch_after_a_warm_call(fitted, where):
    monitor, S, Z, _ = fitted
    own = monitor.score(S[0], Z[0])  # warm: the monitor's own score_batch, called directly
    if where == "subclass":
        monitor.__class__ = OffsetMonitor
    else:
        monitor.score_batch = lambda S, Z, *, threads=1: np.array([own + 1.0, 0.0])
    try:
        assert monitor.score(S[0], Z[0]) == own + 1.0
    finally:
        monitor.__class__ = BlockwiseAssociationMonitor
        vars(monitor).pop("score_batch", None)
    assert monitor.score(S[0], Z[0]) == own


def test_a_scored_network_is_freed_with_its_monitor(related_data):
    # What the engine keeps to recognise an unchanged network must not keep the network alive,
    # however often its structure changed between calls.
    S, Z = related_data
    monitor = BlockwiseAssociationMonitor(epochs=2)
    monitor.fit(S, Z)
    handle = monitor._model.mu_heads[0].register_forward_hook(lambda mod, args, out: out)
    monitor.score_batch(S, Z)
    handle.remove()
    monitor.score(S[0], Z[0])
    network = weakref.ref(monitor._model)
    del monitor
    gc.collect()
    assert network() is None


@pytest.mark.parametrize(
    "s_rows, z_rows, z_cols, words",
    [(1, 4, 13, ("rows", "1", "4")), (4, 1, 13, ("rows", "4", "1")), (4, 4, 12, ("columns", "12", "13"))],
    ids=["1 context row, 4 activation rows", "4 context rows, 1 activation row", "Z one column short"],
)
def test_shape_errors_are_the_same_on_every_engine(fitted, s_rows, z_rows, z_cols, words):
    monitor, S, Z, _ = fitted
    Zx = np.zeros((z_rows, z_cols), np.float32)
    messages = []
    for name in ENGINES:
        with pytest.raises(ValueError) as info:
            scores_on(monitor, name, S[:s_rows], Zx)
        messages.append(str(info.value))
    assert len(set(messages)) == 1, messages
    for word in words:
        assert re.search(rf"\b{word}\b", messages[0]), messages[0]


@pytest.mark.parametrize("engine_name", ENGINES)
def test_extra_activation_columns_are_ignored_on_every_engine(fitted, engine_name):
    monitor, S, Z, _ = fitted
    wide = np.concatenate([Z[:20], np.full((20, 7), 1e6, np.float32)], axis=1)
    plain = scores_on(monitor, engine_name, S[:20], Z[:20])
    np.testing.assert_array_equal(scores_on(monitor, engine_name, S[:20], wide), plain)
    np.testing.assert_allclose(plain, scores_on(monitor, "native", S[:20], Z[:20]), rtol=1e-5, atol=1e-5)


def fitted_state(monitor):
    """Everything a fit may replace, copied so that a later change shows."""
    return dict(
        dims=(monitor.s_dim, monitor.z_dim, monitor.input_dim, monitor.block_sizes, monitor.tau),
        objects=(monitor._model, monitor.inv_cov),
        z_means=[m.copy() for m in monitor.z_means], z_scales=[s.copy() for s in monitor.z_scales],
        engineer=None if getattr(monitor.s_engineer, "mean_", None) is None else
        (monitor.s_engineer.mean_.copy(), monitor.s_engineer.scale_.copy()))


def assert_same_state(before, after):
    assert before["dims"] == after["dims"]
    assert all(a is b for a, b in zip(before["objects"], after["objects"]))
    for key in ("z_means", "z_scales"):
        assert len(before[key]) == len(after[key])
        for a, b in zip(before[key], after[key]):
            np.testing.assert_array_equal(a, b)
    if before["engineer"] is None:
        assert after["engineer"] is None
    else:
        for a, b in zip(before["engineer"], after["engineer"]):
            np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("native", [True, False], ids=["native", "torch"])
@pytest.mark.parametrize("s_rows, z_rows", [(400, 399), (1, 400), (400, 1)])
def test_fit_refuses_differing_row_counts_before_changing_anything(fitted, native, s_rows, z_rows):
    monitor, S, Z, scores = fitted
    fresh = BlockwiseAssociationMonitor(hidden=(8,), epochs=2)
    threads = torch.get_num_threads()
    for target in (monitor, fresh):
        target._use_native_engine = native
        before = fitted_state(target)
        with pytest.raises(ValueError, match=r"\brows\b"):
            target.fit(S[:s_rows], Z[:z_rows])
        assert_same_state(before, fitted_state(target))
    assert torch.get_num_threads() == threads
    monitor._use_native_engine = True
    np.testing.assert_array_equal(monitor.score_batch(S, Z), scores)


# ---------------------------------------------------------------------------------------------
# Non-finite rows raise the alarm


FLOAT32_MAX = float(np.finfo(np.float32).max)

# (matrix, value, whole row): one entry of the row, or every entry of it
CORRUPTIONS = {
    "NaN in S": ("S", np.nan, False),
    "+inf in S": ("S", np.inf, False),
    "-inf in S": ("S", -np.inf, False),
    "NaN in Z": ("Z", np.nan, False),
    "+inf in Z": ("Z", np.inf, False),
    "-inf in Z": ("Z", -np.inf, False),
    # finite inputs whose float32 arithmetic overflows: in the network's sums for S, in the
    # standardisation (every scale is below 1 here) and so the quadratic form for Z
    "huge S row": ("S", FLOAT32_MAX, True),
    "huge negative S row": ("S", -FLOAT32_MAX, True),
    "huge Z row": ("Z", FLOAT32_MAX, True),
    "huge negative Z row": ("Z", -FLOAT32_MAX, True),
}


@pytest.mark.parametrize("engine_name", ENGINES)
@pytest.mark.parametrize("where, value, whole_row", list(CORRUPTIONS.values()), ids=list(CORRUPTIONS))
def test_non_finite_rows_score_infinity_and_leave_other_rows_alone(fitted, engine_name, where, value, whole_row):
    monitor, S, Z, _ = fitted
    S8, Z8 = S[:8].copy(), Z[:8].copy()
    clean = scores_on(monitor, engine_name, S8, Z8)
    target = S8 if where == "S" else Z8
    if whole_row:
        target[[3, 6]] = value
    else:
        target[3, 1] = value
        target[6, -1] = value
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # NumPy may note the overflow; the score is the point
        scores = scores_on(monitor, engine_name, S8, Z8)
        with engine(monitor, engine_name):
            single = monitor.score(S8[3], Z8[3])
    assert scores[3] == np.inf and scores[6] == np.inf and single == np.inf
    others = [0, 1, 2, 4, 5, 7]
    np.testing.assert_array_equal(scores[others], clean[others])


# ---------------------------------------------------------------------------------------------
# Corrupted dictionaries are refused, naming what is wrong


def set_entry(d, key, path, value):
    """Set d[key][path...] to value, following nested lists."""
    target = d[key]
    for index in path[:-1]:
        target = target[index]
    target[path[-1]] = value


def set_weight(d, name, path, value):
    target = d["state_dict"][name]
    for index in path[:-1]:
        target = target[index]
    target[path[-1]] = value


NAN, INF = float("nan"), float("inf")
SUBNORMAL = 1e-40  # below float32's smallest normal number, 1.18e-38

REFUSED_EDITS = {
    "tau NaN": (lambda d: d.update(tau=NAN), r"\btau\b"),
    "tau inf": (lambda d: d.update(tau=INF), r"\btau\b"),
    "tau -inf": (lambda d: d.update(tau=-INF), r"\btau\b"),
    "tau 'nan'": (lambda d: d.update(tau="nan"), r"\btau\b"),
    "tau 'inf'": (lambda d: d.update(tau="inf"), r"\btau\b"),
    "NaN head bias": (lambda d: set_weight(d, "mu_heads.0.bias", [1], NAN), r"mu_heads\.0\.bias"),
    "inf trunk weight": (lambda d: set_weight(d, "backbone.0.weight", [0, 0], INF), r"backbone\.0\.weight"),
    "-inf context weight": (lambda d: set_weight(d, "context.weight", [2, 3], -INF), r"context\.weight"),
    "NaN log-variance head": (lambda d: set_weight(d, "log_var_heads.1.bias", [0], NAN), r"log_var_heads\.1\.bias"),
    "inv_cov NaN": (lambda d: set_entry(d, "inv_cov", [0, 0], NAN), r"\binv_cov\b"),
    "inv_cov inf": (lambda d: set_entry(d, "inv_cov", [3, 4], INF), r"\binv_cov\b"),
    "inv_cov 1x1": (lambda d: d.update(inv_cov=[[1.0]]), r"\binv_cov\b"),
    "inv_cov 1 x z_dim": (lambda d: d.update(inv_cov=[d["inv_cov"][0]]), r"\binv_cov\b"),
    "inv_cov one column short": (lambda d: d.update(inv_cov=[row[:-1] for row in d["inv_cov"]]), r"\binv_cov\b"),
    "z_means NaN": (lambda d: set_entry(d, "z_means", [0, 2], NAN), r"\bz_means\b"),
    "z_means inf": (lambda d: set_entry(d, "z_means", [2, 0], INF), r"\bz_means\b"),
    "z_means block one short": (lambda d: d["z_means"][1].pop(), r"\bz_means\b"),
    "z_means block missing": (lambda d: d["z_means"].pop(), r"\bz_means\b"),
    "z_scales NaN": (lambda d: set_entry(d, "z_scales", [0, 0], NAN), r"\bz_scales\b"),
    "z_scales inf": (lambda d: set_entry(d, "z_scales", [1, 4], INF), r"\bz_scales\b"),
    "z_scales zero": (lambda d: set_entry(d, "z_scales", [2, 1], 0.0), r"\bz_scales\b"),
    "z_scales negative": (lambda d: set_entry(d, "z_scales", [0, 3], -0.5), r"\bz_scales\b"),
    "z_scales subnormal": (lambda d: set_entry(d, "z_scales", [1, 0], SUBNORMAL), r"\bz_scales\b"),
    "z_scales block one long": (lambda d: d["z_scales"][2].append(1.0), r"\bz_scales\b"),
    "engineer mean NaN": (lambda d: set_entry(d, "s_engineer", ["mean", 0], NAN), r"s_engineer|'mean'"),
    "engineer mean inf": (lambda d: set_entry(d, "s_engineer", ["mean", 4], INF), r"s_engineer|'mean'"),
    "engineer scale inf": (lambda d: set_entry(d, "s_engineer", ["scale", 1], INF), r"s_engineer|'scale'"),
    "engineer scale zero": (lambda d: set_entry(d, "s_engineer", ["scale", 2], 0.0), r"s_engineer|'scale'"),
}


@pytest.mark.parametrize("edit, key", list(REFUSED_EDITS.values()), ids=list(REFUSED_EDITS))
def test_from_dict_refuses_corrupted_values_naming_the_key(fitted, edit, key):
    monitor, *_ = fitted
    d = json.loads(json.dumps(monitor.to_dict()))
    edit(d)
    snapshot = repr(d)
    with pytest.raises(ValueError, match=key):
        BlockwiseAssociationMonitor.from_dict(d)
    assert repr(d) == snapshot


@pytest.mark.parametrize(
    "edit, tau",
    [(lambda d: d.update(tau="0.5"), 0.5), (lambda d: d.update(tau=3), 3.0),
     (lambda d: d.update(tau=np.float32(2.5)), 2.5), (lambda d: None, None)],
    ids=["tau '0.5'", "tau int", "tau NumPy float", "unchanged"],
)
def test_accepted_conversions_still_load_and_score_as_before(fitted, edit, tau):
    monitor, S, Z, scores = fitted
    d = monitor.to_dict()
    edit(d)
    restored = BlockwiseAssociationMonitor.from_dict(d)
    assert restored.tau == (monitor.tau if tau is None else tau) and type(restored.tau) is float
    np.testing.assert_array_equal(restored.score_batch(S, Z), scores)


def test_a_monitor_with_constant_columns_round_trips(related_data):
    # the 1e-6 scale of a constant column is small but a legitimate value to save and restore
    S, Z = related_data
    Z = Z.copy()
    Z[:, 4] = 0.0
    monitor = BlockwiseAssociationMonitor(hidden=(16,), context_dim=8, epochs=5, dropout=0.0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        scores = monitor.fit(S, Z)
    assert monitor.z_scales[0][4] == np.float32(1e-6)
    restored = BlockwiseAssociationMonitor.from_dict(json.loads(json.dumps(monitor.to_dict())))
    np.testing.assert_array_equal(restored.score_batch(S, Z), scores)


@pytest.mark.parametrize(
    "edit, error, match",
    [
        (lambda d: d.pop("z_scales"), KeyError, "z_scales"),
        (lambda d: d.pop("tau"), KeyError, "tau"),
        (lambda d: d["state_dict"]["mu_heads.0.bias"].pop(), RuntimeError, "size mismatch"),
        (lambda d: d["state_dict"].update({"context.weight": [[0.0] * 31] * 16}), RuntimeError, "size mismatch"),
    ],
    ids=["missing z_scales", "missing tau", "head bias one short", "context weight of another width"],
)
def test_missing_keys_and_wrong_weight_shapes_fail_as_before(fitted, edit, error, match):
    monitor, *_ = fitted
    d = monitor.to_dict()
    edit(d)
    with pytest.raises(error, match=match):
        BlockwiseAssociationMonitor.from_dict(d)


# ---------------------------------------------------------------------------------------------
# Dictionaries that JSON accepts


def test_to_dict_writes_plain_integers_for_numpy_layouts(related_data):
    S, Z = related_data
    sizes = tuple(np.diff(np.cumsum([0, 5, 5, 3])))  # np.int64 entries, as layout code computes them
    monitor = BlockwiseAssociationMonitor(hidden=(np.int64(16), np.int32(8)), block_sizes=sizes,
                                          context_dim=np.int64(8), epochs=np.int64(3), dropout=0.0)
    scores = monitor.fit(S, Z)
    d = monitor.to_dict()
    text = json.dumps(d)
    assert d["hidden"] == [16, 8] and d["block_sizes"] == [5, 5, 3]
    assert all(type(v) is int for v in d["hidden"] + d["block_sizes"])
    assert all(type(d[k]) is int for k in ("context_dim", "epochs", "s_dim", "z_dim", "input_dim"))
    restored = BlockwiseAssociationMonitor.from_dict(json.loads(text))
    np.testing.assert_array_equal(restored.score_batch(S, Z), scores)


# ---------------------------------------------------------------------------------------------
# Fits that cannot be trusted say so; fits that can stay silent and unchanged


def user_warnings(record, word):
    return [str(w.message) for w in record if issubclass(w.category, UserWarning) and word in str(w.message)]


def quick_monitor(native=True, **config):
    monitor = BlockwiseAssociationMonitor(**{**dict(hidden=(16,), context_dim=8, epochs=5, dropout=0.0), **config})
    monitor._use_native_engine = native
    return monitor


@pytest.mark.parametrize("native", [True, False], ids=["native", "torch"])
@pytest.mark.parametrize("matrix, columns", [("Z", (3, 9)), ("S", (1,)), ("Z", (12,))])
def test_constant_columns_are_warned_about_by_count_and_index(related_data, native, matrix, columns):
    S, Z = (a.copy() for a in related_data)
    target = Z if matrix == "Z" else S
    for value, column in enumerate(columns):
        target[:, column] = 0.25 * value - 1.0
    monitor = quick_monitor(native)
    with pytest.warns(UserWarning) as record:
        scores = monitor.fit(S, Z)
    texts = user_warnings(record, "constant")
    assert len(texts) == 1, [str(w.message) for w in record]
    text = texts[0]
    assert re.search(rf"\b{matrix}\b", text), text
    assert re.search(rf"\b{len(columns)}\b", text), text
    for column in columns:
        assert re.search(rf"\b{column}\b", text), text
    # the warning changes no result: the arithmetic is what it always was
    if matrix == "Z":
        bounds = np.cumsum((0,) + monitor.block_sizes)
        for column in columns:
            block = int(np.searchsorted(bounds, column, side="right")) - 1
            assert monitor.z_scales[block][column - bounds[block]] == np.float32(1e-6)
    silent = quick_monitor(native)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)
        np.testing.assert_array_equal(silent.fit(S, Z), scores)


@pytest.mark.parametrize("native", [True, False], ids=["native", "torch"])
def test_few_rows_warn_that_the_covariance_cannot_be_trusted(related_data, native):
    S, Z = related_data
    threshold = MIN_ROWS_PER_Z_COLUMN * Z.shape[1]
    for rows in (2, threshold - 1):
        with pytest.warns(UserWarning) as record:
            quick_monitor(native).fit(S[:rows], Z[:rows])
        texts = user_warnings(record, "covariance")
        assert len(texts) == 1 and re.search(rf"\b{rows}\b", texts[0]), [str(w.message) for w in record]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        quick_monitor(native).fit(S[:threshold], Z[:threshold])


@pytest.mark.parametrize("native", [True, False], ids=["native", "torch"])
def test_normal_fits_warn_about_nothing(related_data, native):
    S, Z = related_data
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        monitor = BlockwiseAssociationMonitor(hidden=(32,), context_dim=16, epochs=40, lr=0.005, dropout=0.0)
        monitor._use_native_engine = native
        monitor.fit(S, Z)


@pytest.mark.parametrize("magnitude", [1e19, 1e30])
def test_huge_activations_get_finite_scales_and_the_monitor_still_detects(fitted, magnitude):
    reference, S, Z, _ = fitted
    huge = Z.copy()
    huge[:, :5] *= np.float32(magnitude)  # block 0 only: the float32 variance overflows there
    monitor = BlockwiseAssociationMonitor(hidden=(32,), context_dim=16, epochs=40, lr=0.005, dropout=0.0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", RuntimeWarning)  # NumPy's note on the float32 overflow
        scores = monitor.fit(S, huge)
    expected = (huge[:, :5].astype(np.float64).std(0) + 1e-6).astype(np.float32)
    assert np.all(np.isfinite(monitor.z_scales[0])) and np.all(np.isfinite(monitor.z_means[0]))
    np.testing.assert_allclose(monitor.z_scales[0], expected, rtol=1e-5)
    # the other blocks keep their float32 statistics to the last bit
    for block in (1, 2):
        np.testing.assert_array_equal(monitor.z_scales[block], reference.z_scales[block])
        np.testing.assert_array_equal(monitor.z_means[block], reference.z_means[block])
    shuffled = monitor.score_batch(S, np.roll(huge, 1, axis=0))
    assert np.all(np.isfinite(scores)) and np.median(shuffled) > 5 * np.median(scores)
    assert np.mean(shuffled > monitor.tau) > 0.7


def test_normal_statistics_are_the_float32_ones_to_the_last_bit(fitted):
    monitor, S, Z, _ = fitted
    bounds = np.cumsum((0,) + monitor.block_sizes)
    for k, (a, b) in enumerate(zip(bounds[:-1], bounds[1:])):
        np.testing.assert_array_equal(monitor.z_means[k], Z[:, a:b].mean(0).astype(np.float32))
        np.testing.assert_array_equal(monitor.z_scales[k], (Z[:, a:b].std(0) + 1e-6).astype(np.float32))


# ---------------------------------------------------------------------------------------------
# Messages that say what went wrong


def test_engineer_from_dict_shows_the_bad_scale():
    engineer = NeuralFeatureEngineer()
    engineer.fit_transform(np.arange(6, dtype=np.float32).reshape(3, 2))
    d = engineer.to_dict()
    d["scale"] = [1.0, -2.5]
    with pytest.raises(ValueError) as info:
        NeuralFeatureEngineer.from_dict(d)
    assert "-2.5" in str(info.value) and "%g" not in str(info.value)


@pytest.mark.parametrize("native", [True, False], ids=["native", "torch"])
@pytest.mark.parametrize("block_sizes, empty", [((0, 13), 0), ((5, 0, 8), 1)])
def test_an_empty_block_is_named_as_the_reason_training_failed(related_data, native, block_sizes, empty):
    S, Z = related_data
    monitor = quick_monitor(native, block_sizes=block_sizes)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", UserWarning)  # PyTorch notes that a zero-element layer is not initialised
        with pytest.raises(RuntimeError) as info:
            monitor.fit(S, Z)
    assert str(info.value) == "Association monitor failed to train"
    reasons = " ".join([str(info.value.__cause__ or "")] + list(getattr(info.value, "__notes__", [])))
    assert re.search(rf"\bblock {empty}\b", reasons) and "empty" in reasons, reasons
