"""Evaluation data: CIFAR-10 loaders and un-normalisation."""
