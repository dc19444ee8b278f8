"""Context feature engineering for the association monitor."""

from typing import Any, Dict

import numpy as np

class NeuralFeatureEngineer:
    """Standardises each context column with the mean and spread learnt from the fitting data."""

    mean_: np.ndarray | None
    scale_: np.ndarray | None
    def __init__(self) -> None: ...
    def fit_transform(self, S: np.ndarray) -> np.ndarray:
        """Learn each column's mean and population standard deviation (plus 1e-6) from S and
        return S standardised with them, as a new C-contiguous float32 array."""
    def transform(self, S: np.ndarray) -> np.ndarray:
        """Standardise S with the statistics learnt by fit_transform."""
    def to_dict(self) -> Dict[str, Any]:
        """Return the fitted statistics as a plain, JSON-serialisable dict."""
    @staticmethod
    def from_dict(value: Dict[str, Any]) -> "NeuralFeatureEngineer":
        """Rebuild an engineer from to_dict's result; its transform is bit-identical."""
