"""Context feature engineering for the association monitor.

The monitor never feeds the raw context S to its network: NeuralFeatureEngineer turns S
into the features the network reads, each column standardised with the mean and spread
learnt from the fitting data, and saves what it learnt as a plain dictionary that the
monitor's own dictionary carries."""

from typing import Any, Dict

import numpy as np

class NeuralFeatureEngineer:
    """Standardises each context column with the mean and spread learnt from the fitting data.

    A column's spread is its population standard deviation plus 1e-6, so a constant column
    becomes zeros rather than a division by zero. The monitor makes one with no arguments,
    calls `fit_transform` once per fit and `transform` whenever it scores; it works the same
    way on its own.

    Attributes
    ----------
    mean_ : ndarray of shape (s_dim,) or None
        Column means learnt by `fit_transform`, float32; None until fitted.
    scale_ : ndarray of shape (s_dim,) or None
        Column standard deviations plus 1e-6, float32; None until fitted."""

    mean_: np.ndarray | None
    scale_: np.ndarray | None
    def __init__(self) -> None:
        """Make an engineer that has learnt nothing yet (mean_ and scale_ None)."""
    def fit_transform(self, S: np.ndarray) -> np.ndarray:
        """Learn each column's mean and population standard deviation (plus 1e-6) from S and
        return S standardised with them, as a new C-contiguous float32 array.

        Parameters
        ----------
        S : array-like of shape (n_samples, s_dim)
            Context rows to learn from: anything NumPy converts to float32, in any memory
            layout.

        Returns
        -------
        S_eng : ndarray of shape (n_samples, s_dim)
            (S - mean_) / scale_, in float32.

        Raises
        ------
        ValueError
            If S is not two-dimensional or has no rows; nothing is learnt then. NumPy's own
            error ends the call when S cannot be converted to float32."""
    def transform(self, S: np.ndarray) -> np.ndarray:
        """Standardise S with the statistics learnt by fit_transform.

        Parameters
        ----------
        S : array-like of shape (n_samples, s_dim)
            Context rows with as many columns as the fitting data had.

        Returns
        -------
        S_eng : ndarray of shape (n_samples, s_dim)
            (S - mean_) / scale_, a new C-contiguous float32 array.

        Raises
        ------
        ValueError
            If the engineer is not fitted yet, S is not two-dimensional, or S
            has another number of columns than the fitting data."""
    def to_dict(self) -> Dict[str, Any]:
        """Return the fitted statistics as a plain, JSON-serialisable dict.

        Returns
        -------
        d : dict
            {"type": "neural_feature_engineer_v1", "mean": [...], "scale": [...]}:
            the statistics as lists of floats, or None for an unfitted engineer."""
    @staticmethod
    def from_dict(value: Dict[str, Any]) -> "NeuralFeatureEngineer":
        """Rebuild an engineer from to_dict's result; its transform is bit-identical.

        Parameters
        ----------
        value : dict
            A dictionary written by `to_dict` (exactly a dict); a missing "type" is accepted.

        Returns
        -------
        engineer : NeuralFeatureEngineer
            A new engineer holding the stored statistics.

        Raises
        ------
        TypeError
            If value is not a dict, or "mean" or "scale" is neither None nor a list of
            numbers.
        KeyError
            If "mean" or "scale" is missing.
        ValueError
            If "type" names another format, only one of "mean" and "scale" is None,
            their lengths differ, a statistic is not finite, or a scale is below 1e-06
            (fit_transform never makes one that small)."""
