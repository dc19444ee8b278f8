"""Hypothesis strategies and checks shared by the robustness tests.

Values come in two kinds: array-likes that NumPy converts to a float32 matrix (in every dtype,
layout and container a caller might hand over), and junk that no entry point should accept
quietly. `outcome` runs one call and insists that it either returns or raises an ordinary,
readable Python exception.
"""

import json
import math
import os
import subprocess
import sys
import textwrap
from fractions import Fraction

import numpy as np
import torch
from hypothesis import strategies as st

# --------------------------------------------------------------------------------------------
# Outcomes


class Failed:
    """A call that raised; `error` is the exception."""

    def __init__(self, error):
        self.error = error

    def __repr__(self):
        return f"Failed({type(self.error).__name__}: {self.error})"


# Raised by the host when native code breaks its own contract; never acceptable.
BROKEN_CONTRACT = (SystemError,)
# Messages of the generic fallbacks for C++ exceptions: they name no operation.
VAGUE_MESSAGES = ("unknown native error", "a value could not be converted to the expected type")


def outcome(call, *args, **kwargs):
    """The result of `call`, or Failed(error) when it raised an ordinary exception that says
    what went wrong. KeyboardInterrupt and other non-Exception errors propagate."""
    try:
        return call(*args, **kwargs)
    except Exception as error:  # noqa: BLE001 - the point is to look at every kind
        assert_clear(error)
        return Failed(error)


def assert_clear(error):
    assert not isinstance(error, BROKEN_CONTRACT), f"native code broke the C-API contract: {error!r}"
    message = str(error).strip()
    assert message, f"{type(error).__name__} without a message"
    assert message not in VAGUE_MESSAGES, f"{type(error).__name__} with a message that names nothing: {message}"


def failed(result):
    return isinstance(result, Failed)


# --------------------------------------------------------------------------------------------
# Array-likes: every way of handing over the same float32 matrix


def _unaligned(a):
    """A copy of `a` whose data starts one byte past an aligned address."""
    buffer = bytearray(a.nbytes + 1)
    u = np.frombuffer(buffer, dtype=a.dtype, offset=1, count=a.size).reshape(a.shape)
    u[...] = a
    return u


def _strided(a):
    """A view of `a`'s values that skips every other row and column of a larger array."""
    big = np.zeros((2 * a.shape[0] + 1, 2 * a.shape[1] + 1) + a.shape[2:], dtype=a.dtype)
    big[1::2, 1::2] = a
    return big[1::2, 1::2]


def _flipped(a):
    """Negative strides: the values of `a`, read through a view of a reversed copy."""
    return np.ascontiguousarray(a[::-1, ::-1])[::-1, ::-1]


def _read_only(a):
    a = a.copy()
    a.setflags(write=False)
    return a


def _numeric_only(layout):
    """Layouts that only exist for numbers (raw buffers, byte orders, tensors) leave object
    arrays as they are."""
    return lambda a: a.copy() if a.dtype == object else layout(a)


LAYOUTS = {
    "C": lambda a: np.ascontiguousarray(a),
    "Fortran": lambda a: np.asfortranarray(a),
    "strided": _strided,
    "negative strides": _flipped,
    "transposed view": lambda a: np.ascontiguousarray(a.T).T,
    "unaligned": _numeric_only(_unaligned),
    "read-only": _read_only,
    "big-endian": _numeric_only(lambda a: a.astype(a.dtype.newbyteorder(">"))),
    "nested list": lambda a: a.tolist(),
    "tuple of tuples": lambda a: tuple(tuple(row) for row in a.tolist()),
    "tensor": _numeric_only(lambda a: torch.from_numpy(np.ascontiguousarray(a))),
    "tensor view": _numeric_only(lambda a: torch.from_numpy(np.ascontiguousarray(a.T)).T),
}

# dtype name -> how float32 values become that dtype exactly (or as nearly as it can hold)
DTYPES = {
    "float32": lambda v: v.astype(np.float32),
    "float64": lambda v: v.astype(np.float64),
    "float16": lambda v: v.astype(np.float16),
    "int8": lambda v: np.nan_to_num(v, posinf=0, neginf=0).clip(-100, 100).astype(np.int8),
    "int64": lambda v: np.nan_to_num(v, posinf=0, neginf=0).clip(-1e6, 1e6).astype(np.int64),
    "uint8": lambda v: np.nan_to_num(v, posinf=0, neginf=0).clip(0, 255).astype(np.uint8),
    "bool": lambda v: v != 0,
    "object": lambda v: v.astype(object),
}

SPECIAL_FLOATS = [np.nan, np.inf, -np.inf, 3e38, -3e38, 1e-45, -0.0, 1e30]


@st.composite
def float_matrices(draw, rows, cols, special=True):
    """A float32 matrix of the given shape, standard-normal-ish, with a few special values."""
    seed = draw(st.integers(0, 2**32 - 1))
    values = np.random.default_rng(seed).normal(size=(rows, cols)).astype(np.float32)
    if special and rows * cols and draw(st.booleans()):
        for _ in range(draw(st.integers(1, 3))):
            r, c = draw(st.integers(0, rows - 1)), draw(st.integers(0, cols - 1))
            values[r, c] = draw(st.sampled_from(SPECIAL_FLOATS))
    return values


@st.composite
def array_likes(draw, rows, cols, special=True):
    """(value, canonical): `value` is the drawn matrix in some dtype, layout or container, and
    `canonical` is what np.asarray(value, dtype=np.float32) makes of it, C-contiguous."""
    values = draw(float_matrices(rows, cols, special=special))
    dtype = draw(st.sampled_from(sorted(DTYPES)))
    # nested containers of no rows or columns have no second dimension left to show
    layouts = sorted(LAYOUTS) if rows and cols else sorted(set(LAYOUTS) - {"nested list", "tuple of tuples"})
    layout = draw(st.sampled_from(layouts))
    typed = DTYPES[dtype](values)
    value = LAYOUTS[layout](typed)
    canonical = np.ascontiguousarray(np.asarray(typed, dtype=np.float32))
    return value, canonical


# --------------------------------------------------------------------------------------------
# Junk


class Exploding:
    """Fails whenever the host asks it for a number, a length, an item or a truth value."""

    def _fail(self, *args):
        raise RuntimeError("Exploding refuses to be used")

    __index__ = __int__ = __float__ = __len__ = __iter__ = __getitem__ = __bool__ = _fail
    __array__ = _fail


class Weird(float):
    """A float subclass: exact-type checks must refuse it where they refuse subclasses."""


def _generator():
    yield from (1.0, 2.0)


JUNK_SCALARS = [
    None, True, 0, -1, 7, 2**63, 2**70, -(2**70), 0.5, -0.0, math.nan, math.inf, -math.inf, 1e308,
    1 + 2j, Fraction(1, 3), Weird(2.5), np.float32(1.5), np.int64(3), np.bool_(True),
    "", "cpu", "3", "nan", b"\x00\x01", bytearray(b"12"),
]


def junk_values(max_leaves=6):
    """Host values of every shape: scalars, containers, arrays, tensors and hostile objects."""
    leaves = st.one_of(
        st.sampled_from(JUNK_SCALARS),
        st.builds(object),
        st.builds(Exploding),
        st.builds(_generator),
        st.just(Ellipsis),
        st.just(print),
        st.sampled_from([np.zeros(()), np.zeros((0,)), np.zeros((2, 0)), np.ones((3, 3, 3)),
                         np.array(["a", "b"]), np.array([1.0, None], dtype=object)]),
        st.sampled_from([torch.zeros(()), torch.ones(2, 2, requires_grad=True),
                         torch.ones(3, dtype=torch.float64), torch.zeros(2, 2).to_sparse()]),
    )
    return st.recursive(
        leaves,
        lambda children: st.one_of(
            st.lists(children, max_size=3),
            st.lists(children, max_size=3).map(tuple),
            st.dictionaries(st.sampled_from(["a", "weight", "0", "type"]), children, max_size=2),
            st.lists(children, max_size=2).map(set_or_list),
        ),
        max_leaves=max_leaves,
    )


def set_or_list(items):
    try:
        return set(items)
    except TypeError:
        return items


def ragged_lists():
    """Nested lists that no array shape fits."""
    return st.sampled_from([[[1.0, 2.0], [3.0]], [[1.0], 2.0], [[[1.0]], [2.0]], [[], [1.0]]])


# --------------------------------------------------------------------------------------------
# Checks


def same_outcome(native, reference, rtol=1e-4, atol=1e-4):
    """Two scoring paths agree: both failed, or both returned close float64 scores (values that
    are not finite on the reference path are not finite on the other either)."""
    if failed(reference):
        assert failed(native), f"native path returned {native!r} where the PyTorch path raised {reference!r}"
        return
    assert not failed(native), f"native path raised {native!r} where the PyTorch path returned scores"
    assert native.dtype == np.float64 and native.shape == reference.shape
    finite = np.isfinite(reference)
    assert np.array_equal(np.isfinite(native), finite), (native, reference)
    np.testing.assert_allclose(native[finite], reference[finite], rtol=rtol, atol=atol)


def snapshot(value):
    """A comparable picture of a monitor attribute: identity plus content."""
    if isinstance(value, torch.nn.Module):
        state = {k: (v.dtype, tuple(v.shape), v.detach().cpu().numpy().tobytes())
                 for k, v in value.state_dict().items()}
        return ("module", id(value), value.training, state)
    if isinstance(value, np.ndarray):
        return ("array", id(value), value.dtype.str, value.shape, value.tobytes())
    if isinstance(value, list):
        return ("list", id(value), [snapshot(v) for v in value])
    if hasattr(value, "to_dict") and hasattr(value, "transform"):
        return ("engineer", id(value), repr(outcome(value.to_dict)))
    return ("value", id(value), repr(value))


# Scoring writes only its engine report, which says which engine scored last.
SCORE_REPORT = ("score_engine", "score_fallback_reason")


def monitor_snapshot(monitor):
    return {name: snapshot(value) for name, value in vars(monitor).items() if name not in SCORE_REPORT}


def json_round_trip(d):
    return json.loads(json.dumps(d))


# --------------------------------------------------------------------------------------------
# Isolation: a crash of the interpreter becomes a failing case instead of a dead test run


def run_isolated(cases_source, case_names, timeout=120):
    """Runs `cases_source` (which defines a function `run(name)` returning a short text) in a
    new interpreter, once per name, and returns {name: text}. A case that kills the interpreter
    maps to "died: <exit status>"; the cases after it run in a fresh interpreter."""
    driver = textwrap.dedent(
        """
        import json, sys
        {source}
        for name in json.loads(sys.argv[1]):
            print("start", json.dumps(name), flush=True)
            try:
                text = run(name)
            except Exception as error:
                text = f"raised {{type(error).__name__}}: {{error}}"
            print("done", json.dumps(text), flush=True)
        """
    ).format(source=textwrap.dedent(cases_source).strip())
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    results, pending = {}, list(case_names)
    while pending:
        proc = subprocess.run([sys.executable, "-c", driver, json.dumps(pending)], capture_output=True,
                              text=True, timeout=timeout, env=env)
        current = None
        for line in proc.stdout.splitlines():
            kind, _, payload = line.partition(" ")
            if kind == "start":
                current = json.loads(payload)
            elif kind == "done" and current is not None:
                results[current] = json.loads(payload)
                current = None
        if current is None:
            missing = [name for name in pending if name not in results]
            assert not missing, f"the interpreter stopped before {missing}: {proc.stderr[-2000:]}"
            break
        results[current] = f"died: status {proc.returncode} {proc.stderr[-2000:]}".strip()
        pending = pending[pending.index(current) + 1:]
    return results
