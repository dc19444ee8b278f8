"""Arrays in every form a pipeline produces reach the native engine and fit and score exactly as
their C-ordered float32 copy does; the engine report says which engine ran and why."""

import numpy as np
import pytest
import torch

from zeptrel.core.kelvane import BlockwiseAssociationMonitor

SMALL = dict(hidden=(16,), context_dim=8, epochs=4, dropout=0.1, lr=0.01)


def make_data(n, seed):
    rng = np.random.default_rng(seed)
    S = rng.normal(size=(n, 4)).astype(np.float32)
    W = rng.normal(size=(4, 12)).astype(np.float32)
    Z = (np.tanh(S @ W) + 0.1 * rng.normal(size=(n, 12))).astype(np.float32)
    return S, Z


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


def every_other_column(a):
    wide = np.zeros((a.shape[0], 2 * a.shape[1]), a.dtype)
    wide[:, ::2] = a
    return wide[:, ::2]


def masked_columns_of_a_transpose(a):
    """What `Z[:, mask]` gives for a Z held transposed: a Fortran-ordered copy."""
    wide = np.concatenate([a, np.ones((a.shape[0], 1), a.dtype)], axis=1)
    held = np.ascontiguousarray(wide.T).T
    mask = np.ones(wide.shape[1], bool)
    mask[-1] = False
    return held[:, mask]


def unaligned(a):
    buffer = bytearray(a.nbytes + 1)
    u = np.frombuffer(buffer, dtype=a.dtype, offset=1, count=a.size).reshape(a.shape)
    u[...] = a
    return u


# Each form turns a contiguous float32 matrix into what a pipeline might hand over instead.
INPUT_FORMS = {
    "Fortran order": np.asfortranarray,
    "column mask of a transposed array": masked_columns_of_a_transpose,
    "every other column of a wider array": every_other_column,
    "negative strides": lambda a: a[::-1].copy()[::-1],
    "float64 in Fortran order": lambda a: np.asfortranarray(a.astype(np.float64)),
    "float16": lambda a: a.astype(np.float16),
    "integers": lambda a: np.round(10 * a).astype(np.int32),
    "nested lists": lambda a: a.tolist(),
    "NumPy view of a transposed torch tensor": lambda a: torch.from_numpy(a.T.copy()).T.numpy(),
    "read-only": read_only,
    "unaligned": unaligned,
}


def contiguous_float32(form):
    return np.ascontiguousarray(np.asarray(form, dtype=np.float32))


def assert_same_bits(a, b, what):
    a, b = np.asarray(a), np.asarray(b)
    assert a.dtype == b.dtype and a.shape == b.shape, what
    assert a.tobytes() == b.tobytes(), what


def assert_same_monitor(monitor, reference):
    assert monitor.tau == reference.tau
    assert_same_bits(monitor.inv_cov, reference.inv_cov, "inv_cov")
    for name in ("z_means", "z_scales"):
        for a, b in zip(getattr(monitor, name), getattr(reference, name), strict=True):
            assert_same_bits(a, b, name)
    for (name, a), b in zip(monitor._model.state_dict().items(), reference._model.state_dict().values()):
        assert_same_bits(a.numpy(), b.numpy(), name)
    assert monitor.s_engineer.to_dict() == reference.s_engineer.to_dict()
    assert monitor.training_losses == reference.training_losses


@pytest.mark.parametrize("form", INPUT_FORMS.values(), ids=INPUT_FORMS.keys())
def test_every_input_form_fits_and_scores_natively_as_its_contiguous_float32_copy(form):
    S, Z = (form(a) for a in make_data(150, seed=1))
    S_new, Z_new = (form(a) for a in make_data(40, seed=2))
    reference = BlockwiseAssociationMonitor(**SMALL)
    reference_scores = reference.fit(contiguous_float32(S), contiguous_float32(Z))
    monitor = BlockwiseAssociationMonitor(**SMALL)
    scores = monitor.fit(S, Z)
    assert (monitor.fit_engine, monitor.fit_fallback_reason) == ("native", None)
    assert reference.fit_engine == "native"
    assert_same_bits(scores, reference_scores, "training scores")
    assert_same_monitor(monitor, reference)
    assert_same_bits(monitor.score_batch(S_new, Z_new),
                     reference.score_batch(contiguous_float32(S_new), contiguous_float32(Z_new)), "scores")
    assert (monitor.score_engine, monitor.score_fallback_reason) == ("native", None)
    s_row, z_row = np.asarray(S_new)[3], np.asarray(Z_new)[3]  # strided rows of a strided matrix
    assert monitor.score(s_row, z_row) == reference.score(contiguous_float32(s_row), contiguous_float32(z_row))


# The same settings spelt differently: NumPy integers, a layout from np.cumsum, a list made a tuple.
SPELLINGS = {
    "NumPy integer sizes": dict(hidden=(np.int64(16),), context_dim=np.int64(8)),
    "layout from np.cumsum": dict(block_sizes=tuple(np.diff(np.cumsum([0, 5, 5, 2])))),
    "layout from a list": dict(block_sizes=tuple([5, 5, 2])),
}


@pytest.mark.parametrize("spelling", SPELLINGS.values(), ids=SPELLINGS.keys())
def test_how_a_setting_is_spelt_changes_neither_the_engine_nor_the_monitor(spelling):
    S, Z = make_data(150, seed=3)
    plain = {"hidden": (16,), "context_dim": 8, "block_sizes": (5, 5, 2)}
    reference = BlockwiseAssociationMonitor(**{**SMALL, **plain})
    reference_scores = reference.fit(S, Z)
    monitor = BlockwiseAssociationMonitor(**{**SMALL, **plain})
    for name, value in spelling.items():  # set between fits, as a configuration search would
        setattr(monitor, name, value)
    scores = monitor.fit(S, Z)
    assert monitor.fit_engine == reference.fit_engine == "native"
    assert_same_bits(scores, reference_scores, "training scores")
    assert_same_monitor(monitor, reference)
    assert_same_bits(monitor.score_batch(S, Z), reference_scores, "scores")
    assert monitor.score_engine == "native"


def switched_off(monitor):
    monitor._use_native_engine = False


def global_forward_hook(monitor):
    handle = torch.nn.modules.module.register_module_forward_hook(lambda module, args, output: None)
    return handle.remove


FALLBACKS = {
    "a global forward hook": (global_forward_hook, "the network is not the plain block predictor"),
    "the private switch": (switched_off, "the native engine is switched off"),
}


@pytest.mark.parametrize("set_up, reason", FALLBACKS.values(), ids=FALLBACKS.keys())
def test_the_engine_report_names_the_pytorch_path_and_why_it_ran(set_up, reason):
    S, Z = make_data(80, seed=4)
    monitor = BlockwiseAssociationMonitor(**SMALL)
    assert (monitor.fit_engine, monitor.fit_fallback_reason) == (None, None)
    assert (monitor.score_engine, monitor.score_fallback_reason) == (None, None)
    undo = set_up(monitor)
    try:
        monitor.fit(S, Z)
        assert (monitor.fit_engine, monitor.fit_fallback_reason) == ("pytorch", reason)
        assert (monitor.score_engine, monitor.score_fallback_reason) == ("pytorch", reason)
    finally:
        if undo:
            undo()
    monitor._use_native_engine = True
    monitor.score_batch(S, Z)  # the report follows the latest call
    assert (monitor.score_engine, monitor.score_fallback_reason) == ("native", None)
    assert (monitor.fit_engine, monitor.fit_fallback_reason) == ("pytorch", reason)
    restored = BlockwiseAssociationMonitor.from_dict(monitor.to_dict())
    assert len(monitor.to_dict()) == 22 and restored.fit_engine is None
