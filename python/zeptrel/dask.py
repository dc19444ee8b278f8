"""Score Dask arrays that are chunked by rows with an association monitor, on any Dask scheduler."""

import collections
import hashlib
import marshal
import math
import os
import threading
from typing import Any, Dict

try:
    import dask
    import dask.array
    import distributed  # noqa: F401  (the scheduler the extra promises; imported to report it missing)
except ImportError as missing:
    raise ImportError("zeptrel.dask needs Dask and its distributed scheduler; install the extra: "
                      "pip install 'zeptrel[dask]'") from missing
import numpy as np
from dask.base import tokenize

from zeptrel.core.kelvane import BlockwiseAssociationMonitor

_SCORE_BATCH = "zeptrel.dask.score_batch"
# Distinct monitors a process keeps restored; the least recently used is dropped first.
_RESTORED_MONITORS = 4


def _type_name(value):
    kind = type(value)
    return kind.__qualname__ if kind.__module__ == "builtins" else f"{kind.__module__}.{kind.__qualname__}"


class _ShippedMonitor:
    """A monitor dictionary as the graph carries it. It pickles as the dictionary alone, so every
    process that receives it digests the content it received, once, whatever the graph calls it."""

    __slots__ = ("monitor_dict", "_digest")

    def __init__(self, monitor_dict: Dict[str, Any]) -> None:
        self.monitor_dict = monitor_dict
        self._digest = None

    def __reduce__(self):
        return type(self), (self.monitor_dict,)

    def digest(self):
        """The SHA-256 of the dictionary's content, or None for content that is not plain data
        (which is restored for every chunk rather than trusted to a cache)."""
        if self._digest is None:
            try:
                # Version 2 writes no back-references, whose presence depends on reference counts;
                # it refuses anything but the exact built-in types, so equal bytes mean equal content.
                content = marshal.dumps(self.monitor_dict, 2)
            except ValueError:
                return None
            self._digest = hashlib.sha256(content).hexdigest()
        return self._digest


class _RestoredMonitors:
    """Monitors restored in this process, by the digest of the content they were restored from,
    least recently used first. A monitor is scored by one thread at a time, so each entry lends its
    idle copies out one per chunk, and a chunk that finds none restores another. Restoring and
    dropping monitors happen outside the lock, which guards the entries only."""

    def __init__(self):
        self._lock = threading.Lock()
        self._idle = collections.OrderedDict()

    def borrow(self, shipped):
        digest = shipped.digest()
        if digest is not None:
            with self._lock:
                idle = self._idle.get(digest)
                if idle:
                    return idle.pop()
        return BlockwiseAssociationMonitor.from_dict(shipped.monitor_dict)

    def give_back(self, shipped, monitor):
        digest = shipped.digest()
        if digest is None:
            return
        with self._lock:
            self._idle.setdefault(digest, []).append(monitor)
            self._idle.move_to_end(digest)
            dropped = self._idle.popitem(last=False) if len(self._idle) > _RESTORED_MONITORS else None
        del dropped  # its monitors are destroyed here, with the lock released

    def renew_lock(self):
        # A forked child inherits the lock as it was, possibly held by a thread that does not
        # exist there; the entries themselves are whole, since the fork happened under the GIL.
        self._lock = threading.Lock()


_restored_monitors = _RestoredMonitors()
os.register_at_fork(after_in_child=_restored_monitors.renew_lock)


class _ChunkScorer:
    """Scores one row chunk with the monitor restored from the graph's dictionary."""

    __slots__ = ("token",)

    def __init__(self, token: str) -> None:
        if type(token) is not str:
            subclass = (". Subclasses of built-in types are not accepted; pass a plain str."
                        if isinstance(token, str) else "")
            raise TypeError(f"Argument 'token' has incorrect type (expected str, got "
                            f"{_type_name(token)}){subclass}")
        self.token = token

    def __call__(self, shipped: _ShippedMonitor, S: np.ndarray, Z: np.ndarray) -> np.ndarray:
        """Score the rows of one chunk with this process's copy of the monitor restored from the
        shipped dictionary, restoring one first if every copy is busy. Copies are found by the
        content received, never by the token, which only names the graph's keys."""
        monitor = _restored_monitors.borrow(shipped)
        try:
            return monitor.score_batch(S, Z)
        finally:
            _restored_monitors.give_back(shipped, monitor)  # scoring leaves a monitor as it was

    def __reduce__(self) -> tuple[type["_ChunkScorer"], tuple[str]]:
        return type(self), (self.token,)


def _row_chunked_array(value, name):
    """`value` as a two-dimensional Dask array of known chunk sizes whose columns form one chunk."""
    if not isinstance(value, dask.array.Array):
        raise TypeError(f"{_SCORE_BATCH}: {name} must be a dask.array.Array, got {_type_name(value)}")
    if value.ndim != 2:
        raise ValueError(f"{_SCORE_BATCH}: {name} must be two-dimensional (rows, columns), "
                         f"got {value.ndim} dimensions")
    if any(math.isnan(rows) for rows in value.chunks[0]):
        raise ValueError(f"{_SCORE_BATCH}: {name} has row chunks of unknown size; "
                         f"call {name}.compute_chunk_sizes() first")
    if any(math.isnan(columns) for columns in value.chunks[1]):
        raise ValueError(f"{_SCORE_BATCH}: {name} has column chunks of unknown size; "
                         f"call {name}.compute_chunk_sizes() first")
    # Every chunk scores whole rows, so the columns form one chunk.
    return value if value.numblocks[1] == 1 else value.rechunk({1: -1})


def _require_width(array, name, needed, what, extra_allowed=False):
    if array.shape[1] < needed or (array.shape[1] > needed and not extra_allowed):
        raise ValueError(f"{_SCORE_BATCH}: {name} has {array.shape[1]} columns, {what} {needed}")


def score_batch(monitor: BlockwiseAssociationMonitor, S: dask.array.Array, Z: dask.array.Array) -> dask.array.Array:
    """Score the rows of two Dask arrays chunked alike by rows; returns a lazy float64 Dask array
    of scores with one chunk per row chunk, bit-identical to monitor.score_batch on each chunk.

    The monitor enters the graph once, as its to_dict() dictionary; every process that runs
    chunks restores it once (BlockwiseAssociationMonitor.from_dict) and scores with the native
    engine. Columns split over several chunks are rechunked into one; row chunks that differ
    between S and Z, an S whose width is not the monitor's and a Z narrower than its block layout
    are refused with ValueError here, before anything is computed; as in monitor.score_batch,
    columns of Z past the layout are not read."""
    if not isinstance(monitor, BlockwiseAssociationMonitor):
        raise TypeError(f"{_SCORE_BATCH}: monitor must be a BlockwiseAssociationMonitor, got {_type_name(monitor)}")
    S = _row_chunked_array(S, "S")
    Z = _row_chunked_array(Z, "Z")
    if S.chunks[0] != Z.chunks[0]:
        raise ValueError(f"{_SCORE_BATCH}: S and Z must have the same row chunks, row i of Z belonging to "
                         f"row i of S; S has row chunks {S.chunks[0]!r} and Z has {Z.chunks[0]!r} "
                         "(rechunk one like the other, e.g. Z.rechunk({0: S.chunks[0]}))")

    monitor_dict = monitor.to_dict()
    _require_width(S, "S", monitor_dict["s_dim"], "the monitor was fitted on")
    # As in monitor.score_batch, columns of Z past the block layout are not read.
    _require_width(Z, "Z", sum(monitor_dict["block_sizes"]), "the block layout needs", extra_allowed=True)
    # The dictionary enters the graph once, as one literal key that every chunk task reads.
    token = tokenize(monitor_dict)
    shipped = dask.delayed(_ShippedMonitor(monitor_dict), name=f"zeptrel-monitor-{token}", traverse=False)
    # Rows pair up chunk by chunk (index i); each side's single column chunk is its own index.
    return dask.array.blockwise(_ChunkScorer(token), "i", shipped, None, S, "ij", Z, "ik",
                                concatenate=True, dtype=np.float64, meta=np.empty((0,), dtype=np.float64),
                                name=f"zeptrel-score-{tokenize(token, S.name, Z.name)}")
