"""The association monitor: learns how activation blocks depend on the input's context."""

from typing import Any, Dict, Iterable, List, Tuple

import numpy as np
import torch
from torch import nn

from zeptrel.core.tolvern import NeuralFeatureEngineer as NeuralFeatureEngineer

def _default_block_sizes(z_dim: int) -> Tuple[int, ...]:
    """Default split of z_dim activation columns into consecutive blocks summing to z_dim."""

class _BlockPredictor(nn.Module):
    backbone: nn.Sequential
    context: nn.Linear
    mu_heads: nn.ModuleList
    log_var_heads: nn.ModuleList
    def __init__(
        self,
        input_dim: int,
        hidden: Tuple[int, ...],
        block_sizes: Tuple[int, ...],
        context_dim: int,
        dropout: float,
    ) -> None: ...
    def forward(self, x: torch.Tensor) -> tuple[torch.Tensor, list[torch.Tensor], list[torch.Tensor]]: ...

class BlockwiseAssociationMonitor:
    """Context-conditioned blockwise monitor.

    Keeps the Zeptrel idea intact by preserving the association between S, the input or batch
    context, and the Z blocks: shallow, mid and deep activations, or grouped update behaviour.
    It learns on clean data how every block of Z depends on the engineered context, calibrates
    the residual covariance and a score threshold `tau`, and scores new samples by how far
    their activations depart from what their context predicts."""

    hidden: Tuple[int, ...]
    context_dim: int
    epochs: int
    batch_size: int
    lr: float
    weight_decay: float
    dropout: float
    tau_quantile: float
    random_state: int
    patience: int
    device: str
    block_sizes: Tuple[int, ...] | None
    tau: float | None
    s_dim: int | None
    z_dim: int | None
    input_dim: int | None
    s_engineer: NeuralFeatureEngineer
    z_means: List[np.ndarray]
    z_scales: List[np.ndarray]
    _model: _BlockPredictor | None
    inv_cov: np.ndarray | None
    _torch_device: torch.device
    def __init__(
        self,
        hidden: Tuple[int, ...] = (64, 64),
        context_dim: int = 32,
        epochs: int = 120,
        batch_size: int = 64,
        lr: float = 0.001,
        weight_decay: float = 0.0001,
        dropout: float = 0.05,
        tau_quantile: float = 0.995,
        random_state: int = 0,
        patience: int = 20,
        device: str = "cpu",
        block_sizes: Tuple[int, ...] | None = None,
    ) -> None: ...
    @staticmethod
    def _resolve_device(device: str) -> torch.device:
        """The device the monitor computes on: a CUDA device when `device` (trimmed, lower-cased)
        starts with 'cuda' and CUDA is available, else the CPU."""
    def set_device(self, device: str) -> "BlockwiseAssociationMonitor":
        """Switch the compute device, moving the network if there is one; returns the monitor."""
    def _iter_slices(self) -> Iterable[tuple[int, int]]:
        """Yield the (start, end) column range of every block, in order."""
    def _normalize_blocks(self, Z: np.ndarray) -> list[np.ndarray]:
        """Cut Z into its blocks and standardise each with the fitted statistics."""
    def fit(self, S: np.ndarray, Z: np.ndarray) -> np.ndarray:
        """Fit the monitor on clean data and return the training scores.

        Seeds PyTorch and NumPy from `random_state`, fixes the block layout, fits the context
        engineer, standardises every block, trains a new block predictor with AdamW and early
        stopping (PyTorch limited to one CPU thread meanwhile), then estimates the inverse
        residual covariance (Ledoit-Wolf) and sets `tau` to the `tau_quantile` of the scores.

        S and Z must have the same number of rows (ValueError, before anything changes). fit
        warns (UserWarning, changing no result) about columns of Z or S that are constant on the
        fitting rows, and about fewer than 5 rows per column of Z, too few to trust the
        covariance and so tau.

        The native engine trains when all of these hold, PyTorch itself otherwise: the monitor
        computes on the CPU; `_use_native_engine` is unset or true; `input_dim`, `hidden`,
        `block_sizes` and `context_dim` are plain integers (tuples of them) that the engine
        takes; the engineered context and the standardised blocks are C-order float32 matrices of
        the layout's widths; the network is the plain block predictor (its own class, forward
        and layers, no hook on it or global, no PyTorch function or dispatch mode active); and
        lr, weight_decay, dropout, batch_size and random_state are settings the engine takes.
        Both start from the same weights (the network built under the seed) and batch orders
        (torch.randperm), but the native engine draws dropout masks from its own generator,
        seeded from `random_state`: fits are reproducible on each engine, and the same settings
        can give different monitors on the two. Ctrl-C interrupts a long fit."""
    def score_batch(self, S: np.ndarray, Z: np.ndarray) -> np.ndarray:
        """Score n samples: the squared Mahalanobis length, under `inv_cov`, of each row's joined
        block residuals (standardised activations minus the means predicted from the context).
        Returns a new float64 array of n scores; the quadratic form is taken in double precision.

        S and Z must have the same number of rows and Z at least the layout's columns (columns
        past it are ignored); otherwise ValueError, the same on both engines. A row whose score is
        not a finite number (NaN or infinity in its S or Z, or an overflow inside the
        computation) scores +inf, so that it crosses any threshold; other rows are unaffected."""
    def score(self, s: np.ndarray, z: np.ndarray) -> float:
        """Score one sample; `s` and `z` are flattened into one row each."""
    def to_dict(self) -> Dict[str, Any]:
        """Save the fitted monitor as a plain dictionary of host values (22 keys)."""
    @staticmethod
    def from_dict(d: Dict[str, Any]) -> "BlockwiseAssociationMonitor":
        """Rebuild a ready monitor from a dictionary written by to_dict.

        Values that would score garbage are refused with ValueError naming the key (and the
        state entry): a tau that is not finite; NaN or infinity in a weight, `inv_cov`, `z_means`
        or `z_scales`; scales that are zero, negative or subnormal; statistics or an `inv_cov`
        whose shapes do not fit the block layout. The dictionary is only read."""
