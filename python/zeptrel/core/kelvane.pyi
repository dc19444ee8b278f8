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
    fit_engine: str | None
    fit_fallback_reason: str | None
    score_engine: str | None
    score_fallback_reason: str | None
    training_losses: List[float]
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
    def fit(self, S: np.ndarray, Z: np.ndarray, *, progress: bool = False) -> np.ndarray:
        """Fit the monitor on clean data and return the training scores.

        Seeds PyTorch and NumPy from `random_state`, fixes the block layout, fits the context
        engineer, standardises every block, trains a new block predictor with AdamW and early
        stopping (PyTorch limited to one CPU thread meanwhile), then estimates the inverse
        residual covariance (Ledoit-Wolf) and sets `tau` to the `tau_quantile` of the scores.
        S and Z may be any array-like; each is converted once to a C-ordered float32 array, so
        every layout and dtype fits exactly as that array does.

        On the CPU the training loop runs in the native engine: the initial weights come from
        building the network under the seed and the batch orders from torch.randperm, as in
        PyTorch, while dropout masks come from the engine's own generator, seeded from
        `random_state`, so fits stay reproducible (but differ from PyTorch's masks). Ctrl-C
        interrupts a long fit. Other devices, and networks, hooks or modes the engine cannot
        reproduce, train through PyTorch itself. After a fit, `fit_engine` names the engine that
        trained ("native" or "pytorch"), `fit_fallback_reason` says why PyTorch did (None
        otherwise) and `training_losses` holds the mean training loss of every epoch.

        A fit that raises leaves every attribute as it was, the context engineer's state
        included. Fits of different monitors may run in several threads at once: each gives the
        monitor it gives alone, and PyTorch's thread count returns to its value before the first.
        With `progress=True` a tqdm bar (which needs the tqdm package) shows the epochs, the
        loss and the best loss; nothing is printed otherwise."""
    def score_batch(self, S: np.ndarray, Z: np.ndarray) -> np.ndarray:
        """Score n samples: the squared Mahalanobis length, under `inv_cov`, of each row's joined
        block residuals (standardised activations minus the means predicted from the context).
        Returns a new float64 array of n scores; the quadratic form is taken in double precision.
        S and Z may be any array-like, converted once to C-ordered float32 arrays. Afterwards
        `score_engine` names the engine that scored ("native" or "pytorch") and
        `score_fallback_reason` says why PyTorch did (None otherwise)."""
    def score(self, s: np.ndarray, z: np.ndarray) -> float:
        """Score one sample; `s` and `z` are flattened into one row each."""
    def to_dict(self) -> Dict[str, Any]:
        """Save the fitted monitor as a plain dictionary of host values (22 keys)."""
    @staticmethod
    def from_dict(d: Dict[str, Any]) -> "BlockwiseAssociationMonitor":
        """Rebuild a ready monitor from a dictionary written by to_dict."""
