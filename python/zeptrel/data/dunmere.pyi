"""CIFAR-10 data loaders for Zeptrel realistic evals.

CIFAR-10: 60,000 32x32 RGB images, 10 classes:
  airplane, automobile, bird, cat, deer, dog, frog, horse, ship, truck

Normalization uses standard CIFAR-10 channel means and stds.

Functions
---------
dunmere_loaders
    The training and test loaders, images normalised with the constants below.
unnormalize
    The inverse of that normalisation, for showing images.

Constants
---------
DUNMERE_MEAN : tuple of float
    Channel means (red, green, blue) that the normalisation subtracts.
DUNMERE_STD : tuple of float
    Channel standard deviations (red, green, blue) that it divides by.
DUNMERE_CLASSES : list of str
    The ten class names; a label is an index into this list.

Both functions read DUNMERE_MEAN and DUNMERE_STD from the module at every call. The
module needs torchvision (the zeptrel[cifar] extra); without a working one, importing
it fails with torchvision's own error (ModuleNotFoundError when it is not installed),
whose note says what is missing and how to install it."""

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
    """Returns (train_loader, test_loader) for CIFAR-10.
    Downloads automatically on first run (~170MB).

    Parameters
    ----------
    batch_size : int, default=64
        Images per batch in both loaders. Both drop the last incomplete batch: with
        64, the test loader yields 156 batches and leaves out 16 of its images.
    data_root : str, default="./data"
        Folder that the CIFAR-10 archive is downloaded into on first use and read
        from afterwards.
    num_workers : int, default=0
        Worker processes of each loader; 0 loads in the calling process.
    augment_train : bool, default=True
        Random 32x32 crops of the image padded by 4 pixels and random horizontal
        flips for the training images; test images are never augmented.

    Returns
    -------
    train_loader : torch.utils.data.DataLoader
        The 50,000 training images, reshuffled on every pass.
    test_loader : torch.utils.data.DataLoader
        The 10,000 test images, always in the same order. A batch of either loader
        is (images, labels): float32 images of shape (batch_size, 3, 32, 32) in the
        normalised scale, and labels 0 to 9 that index DUNMERE_CLASSES.

    Raises
    ------
    TypeError
        If batch_size or num_workers is not a number, or data_root is not exactly
        a str.
    ValueError
        If the DataLoader refuses batch_size or num_workers (below 1, below 0).
    OSError
        If the archive is not in data_root and cannot be downloaded or written.
    RuntimeError
        If the archive in data_root fails its integrity check."""

def unnormalize(x: torch.Tensor) -> torch.Tensor:
    """Reverse CIFAR-10 normalization for visualization.

    Computes clamp(x * DUNMERE_STD + DUNMERE_MEAN, 0, 1), with the channels on the
    third axis from the end.

    Parameters
    ----------
    x : torch.Tensor of shape (n, 3, height, width) or (3, height, width)
        Normalised images, as the loaders deliver them, on any device.

    Returns
    -------
    images : torch.Tensor of shape (n, 3, height, width)
        Pixel values in 0 to 1 on the device of x, float64 for float64 input; a
        single image comes back with a leading axis of 1.

    Raises
    ------
    AttributeError
        If x is not a tensor (it has no device).
    RuntimeError
        If the channel axis of x does not broadcast against three channels."""
