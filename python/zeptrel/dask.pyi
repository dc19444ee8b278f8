"""Score Dask arrays that are chunked by rows with an association monitor, on any Dask scheduler."""

from typing import Any, Dict

import dask.array
import numpy as np

from zeptrel.core.kelvane import BlockwiseAssociationMonitor

class _ChunkScorer:
    """Scores one row chunk with the monitor restored from the graph's dictionary."""

    token: str
    def __init__(self, token: str) -> None: ...
    def __call__(self, monitor_dict: Dict[str, Any], S: np.ndarray, Z: np.ndarray) -> np.ndarray: ...
    def __reduce__(self) -> tuple[type["_ChunkScorer"], tuple[str]]: ...

def score_batch(
    monitor: BlockwiseAssociationMonitor, S: dask.array.Array, Z: dask.array.Array
) -> dask.array.Array:
    """Score the rows of two Dask arrays chunked alike by rows; returns a lazy float64 Dask array
    of scores with one chunk per row chunk, bit-identical to monitor.score_batch on each chunk.

    The monitor enters the graph once, as its to_dict() dictionary; every process that runs
    chunks restores it once (BlockwiseAssociationMonitor.from_dict) and scores with the native
    engine. Columns split over several chunks are rechunked into one; row chunks that differ
    between S and Z are refused with ValueError."""
