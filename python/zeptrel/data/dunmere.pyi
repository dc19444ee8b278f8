"""
CIFAR-10 data loaders for Zeptrel realistic evals.

CIFAR-10: 60,000 32x32 RGB images, 10 classes:
  airplane, automobile, bird, cat, deer, dog, frog, horse, ship, truck

Normalization uses standard CIFAR-10 channel means and stds.
"""

import torch
from torch.utils.data import DataLoader

DUNMERE_MEAN: tuple[float, float, float]
"""Channel means (red, green, blue) that the loaders subtract; read at every call."""
DUNMERE_STD: tuple[float, float, float]
"""Channel standard deviations (red, green, blue) that the loaders divide by; read at every call."""
DUNMERE_CLASSES: list[str]
"""The ten class names; a label is an index into this list."""

def dunmere_loaders(
    batch_size: int = 64,
    data_root: str = "./data",
    num_workers: int = 0,
    augment_train: bool = True,
) -> tuple[DataLoader, DataLoader]:
    """
    Returns (train_loader, test_loader) for CIFAR-10.
    Downloads automatically on first run (~170MB).
    """

def unnormalize(x: torch.Tensor) -> torch.Tensor:
    """Reverse CIFAR-10 normalization for visualization."""
