"""Context feature engineering for the association monitor."""

from typing import Any, Dict

import numpy as np

class NeuralFeatureEngineer:
    """Standardises each context column with the mean and spread learnt from the fitting data."""

    mean_: np.ndarray | None
    scale_: np.ndarray | None
    def __init__(self) -> None: ...
    def fit_transform(self, S: np.ndarray) -> np.ndarray: ...
    def transform(self, S: np.ndarray) -> np.ndarray: ...
    def to_dict(self) -> Dict[str, Any]: ...
    @staticmethod
    def from_dict(value: Dict[str, Any]) -> "NeuralFeatureEngineer": ...
