"""One alarm from three views of a sample, each calibrated on held-out clean rows.

The association monitor sees activations that do not fit their own input, which no single-view
detector sees; an input that is itself unusual is seen at least as well by the novelty of the
activations or of the context alone. `CombinedAlarm` scores every sample in three views:

- "association": the monitor's score, computed by the caller (`score_batch` on the monitor's
  own features);
- "activations": the Mahalanobis distance of the shaped Z from the clean fitting rows;
- "input": the Mahalanobis distance of the shaped S from the clean fitting rows.

The novelty views may see a wider shaping of Z than the monitor does: a Gaussian needs fewer
rows per column than the monitor's network and residual covariance.

Each view's score becomes a conformal p-value against the same view's scores of the held-out
clean rows, and the combined score is -log10 of the smallest of the three. The threshold `tau`
is the conformal quantile of the held-out rows' own combined scores, each computed against the
other held-out rows, so that new clean rows cross it at about the rate asked (within the
sampling spread of the held-out rows). Every alarm names the view whose p-value was smallest."""

from __future__ import annotations

import math

import numpy as np

from zeptrel.core._watch_shaping import first_non_finite

VIEWS = ("association", "activations", "input")
STATE_TAG = "zeptrel_combined_alarm_v1"


class GaussianNovelty:
    """Squared Mahalanobis distance from the clean rows under a Ledoit-Wolf shrunk covariance."""

    def __init__(self, mean=None, precision=None):
        self.mean = mean
        self.precision = precision

    def fit(self, rows: np.ndarray) -> "GaussianNovelty":
        from sklearn.covariance import LedoitWolf

        rows = np.asarray(rows, dtype=np.float64)
        estimator = LedoitWolf().fit(rows)
        self.mean = estimator.location_
        self.precision = np.linalg.inv(estimator.covariance_)
        return self

    def score(self, rows: np.ndarray) -> np.ndarray:
        centred = np.asarray(rows, dtype=np.float64) - self.mean
        return np.einsum("ij,jk,ik->i", centred, self.precision, centred)


def tail_share(count: int) -> int:
    """How many of the largest reference scores the exponential tail is fitted on."""
    return max(5, int(math.ceil(0.1 * count)))


def surprisal(reference_sorted: np.ndarray, scores: np.ndarray, leave_one_out: bool = False) -> np.ndarray:
    """-log10 of the p-values of `scores` against the sorted clean reference scores of one view.

    Up to the k-th largest reference score u (k = `tail_share`), the conformal p-value
    (1 + reference scores at or above) / (references + 1). Above u, where the reference holds
    too few scores to rank by, an exponential tail (k / (references + 1)) exp(-(s - u) / beta),
    beta the mean excess of the k largest over u, keeps the values falling, so that samples far
    past every clean score still rank among themselves; it is computed in the log domain, so it
    never underflows. With `leave_one_out` the scores are the reference's own and each is ranked
    against the others."""
    reference_sorted, scores = _log_magnitude(reference_sorted), _log_magnitude(scores)
    count = len(reference_sorted)
    others = count - 1 if leave_one_out else count
    at_or_above = count - np.searchsorted(reference_sorted, scores, side="left")
    body = -np.log10((at_or_above + (0 if leave_one_out else 1)) / (others + 1.0))
    k = min(tail_share(count), count)
    top = reference_sorted[count - k :]
    threshold, beta = top[0], float(np.mean(top - top[0]))
    if not beta > 0:
        return body
    tail = -np.log10(k / (others + 1.0)) + (scores - threshold) / (beta * math.log(10.0))
    return np.where(scores > threshold, tail, body)


def _log_magnitude(scores) -> np.ndarray:
    """sign(s) log(1 + |s|): the order of the scores kept, and their heavy right tail (a few
    held-out rows far out) brought in, so that the exponential tail fitted on it falls off as a
    power law of the raw score and one far-out clean row does not flatten it for every other."""
    values = np.asarray(scores, dtype=np.float64)
    return np.sign(values) * np.log1p(np.abs(values))


def conformal_threshold(scores: np.ndarray, rate: float) -> float:
    """The ceil((n + 1)(1 - rate))-th smallest score, or the largest where n is too small."""
    ordered = np.sort(scores)
    rank = int(math.ceil((len(ordered) + 1) * (1.0 - rate)))
    return float(ordered[min(rank, len(ordered)) - 1])


class CombinedAlarm:
    """Joins the association score, the novelty of the shaped activations and that of the shaped
    context into one score and one alarm at the false-alarm rate asked.

    Parameters
    ----------
    false_alarm_rate : float, default=0.01
        Share of new clean rows expected above `tau`, in (0, 1). With fewer than
        ceil(1 / rate) - 1 held-out rows `tau` is their largest combined score, which new clean
        rows cross less often than asked; the caller warns about that.

    Attributes (after `fit`)
    ------------------------
    tau : float
        Threshold on the combined score; an alarm is a combined score above it.
    heldout_false_alarm_rate : float
        Share of the held-out rows whose own combined score is above `tau`."""

    def __init__(self, false_alarm_rate: float = 0.01):
        if not 0.0 < false_alarm_rate < 1.0:
            raise ValueError(f"false_alarm_rate must lie in (0, 1), got {false_alarm_rate!r}")
        self.false_alarm_rate = float(false_alarm_rate)
        self.activations = GaussianNovelty()
        self.input = GaussianNovelty()
        self.reference: dict[str, np.ndarray] = {}
        self.tau: float | None = None
        self.heldout_false_alarm_rate: float | None = None

    def fit(self, association_heldout, S_fit, Z_fit, S_heldout, Z_heldout) -> np.ndarray:
        """Fit the two novelty views on the fitting rows, calibrate every view and `tau` on the
        held-out rows (never seen by the monitor or the shaping; `association_heldout` is the
        monitor's score of each), and return the held-out rows' combined scores. Nothing changes
        when it raises."""
        S_fit, Z_fit, S_heldout, Z_heldout = (
            _finite_rows(rows, what)
            for rows, what in (
                (S_fit, "fitting S"),
                (Z_fit, "fitting Z"),
                (S_heldout, "held-out S"),
                (Z_heldout, "held-out Z"),
            )
        )
        activations, context = GaussianNovelty().fit(Z_fit), GaussianNovelty().fit(S_fit)
        views = {
            "association": _finite_scores(association_heldout, len(S_heldout), "held-out association"),
            "activations": activations.score(Z_heldout),
            "input": context.score(S_heldout),
        }
        for name, scores in views.items():
            first_non_finite(scores.reshape(-1, 1), f"combined alarm: held-out {name} scores")
        ordered = {name: np.sort(views[name]) for name in VIEWS}
        combined = np.max([surprisal(ordered[name], views[name], leave_one_out=True) for name in VIEWS], axis=0)
        self.activations, self.input = activations, context
        self.reference = ordered
        self.tau = conformal_threshold(combined, self.false_alarm_rate)
        self.heldout_false_alarm_rate = float(np.mean(combined > self.tau))
        return combined

    def view_scores(self, association, S, Z) -> dict:
        """The raw score of every view, by name. An association score that is not a number (the
        monitor's score of a row it cannot score) counts as infinitely far from the clean rows."""
        values = np.asarray(association, dtype=np.float64)
        if values.shape != (len(S),):
            raise ValueError(f"combined alarm: association scores have shape {values.shape}, expected ({len(S)},)")
        return {
            "association": np.where(np.isnan(values), np.inf, values),
            "activations": self.activations.score(Z),
            "input": self.input.score(S),
        }

    def explain(self, association, S, Z):
        """(combined scores, alarms, raised_by, view scores): -log10 of the smallest view p-value
        per row, whether it is above `tau`, per row the name of the view that gave the smallest
        p-value, and `view_scores`."""
        if self.tau is None:
            raise RuntimeError("combined alarm: score called before fit")
        S, Z = _finite_rows(S, "S"), _finite_rows(Z, "Z")
        scores = self.view_scores(association, S, Z)
        surprise = np.stack([surprisal(self.reference[name], scores[name]) for name in VIEWS])
        combined = surprise.max(axis=0)
        raised_by = np.asarray(VIEWS, dtype=object)[surprise.argmax(axis=0)]
        return combined, combined > self.tau, raised_by, scores

    def score(self, association, S, Z):
        """(combined scores, alarms, raised_by) of `explain`."""
        return self.explain(association, S, Z)[:3]

    def state(self) -> tuple[dict, dict]:
        """(arrays, scalars): float64 arrays and JSON-able values for `from_state`."""
        if self.tau is None:
            raise RuntimeError("combined alarm: nothing to save before fit")
        arrays = {f"reference.{name}": self.reference[name] for name in VIEWS}
        for name, novelty in (("activations", self.activations), ("input", self.input)):
            arrays[f"{name}.mean"], arrays[f"{name}.precision"] = novelty.mean, novelty.precision
        scalars = {
            "tag": STATE_TAG,
            "false_alarm_rate": self.false_alarm_rate,
            "tau": self.tau,
            "heldout_false_alarm_rate": self.heldout_false_alarm_rate,
        }
        return arrays, scalars

    @classmethod
    def from_state(cls, arrays: dict, scalars: dict) -> "CombinedAlarm":
        if scalars.get("tag") != STATE_TAG:
            raise ValueError(f"combined alarm: not a saved alarm (tag {scalars.get('tag')!r})")
        alarm = cls(scalars["false_alarm_rate"])
        for name in ("activations", "input"):
            mean = np.asarray(arrays[f"{name}.mean"], dtype=np.float64)
            precision = np.asarray(arrays[f"{name}.precision"], dtype=np.float64)
            if mean.ndim != 1 or not len(mean) or precision.shape != (len(mean), len(mean)):
                raise ValueError(
                    f"combined alarm: saved {name} view has mean {mean.shape} and precision {precision.shape}"
                )
            first_non_finite(precision, f"combined alarm: saved {name} precision")
            first_non_finite(mean.reshape(1, -1), f"combined alarm: saved {name} mean")
            setattr(alarm, name, GaussianNovelty(mean, precision))
        reference = {}
        for name in VIEWS:
            scores = np.asarray(arrays[f"reference.{name}"], dtype=np.float64)
            if scores.ndim != 1 or not len(scores):
                raise ValueError(f"combined alarm: saved {name} reference scores have shape {scores.shape}")
            first_non_finite(scores.reshape(-1, 1), f"combined alarm: saved {name} reference scores")
            reference[name] = np.sort(scores)
        alarm.reference = reference
        for key in ("tau", "heldout_false_alarm_rate"):
            value = scalars[key]
            if type(value) not in (float, int) or not math.isfinite(value):
                raise ValueError(f"combined alarm: saved {key} is not a finite number")
        alarm.tau = float(scalars["tau"])
        alarm.heldout_false_alarm_rate = float(scalars["heldout_false_alarm_rate"])
        return alarm


def _finite_rows(rows, what: str) -> np.ndarray:
    matrix = np.asarray(rows, dtype=np.float32)
    if matrix.ndim != 2:
        raise ValueError(f"combined alarm: {what} must be a (rows, columns) matrix, got {matrix.ndim} dimensions")
    first_non_finite(matrix, f"combined alarm: {what}")
    return np.ascontiguousarray(matrix)


def _finite_scores(scores, rows: int, what: str) -> np.ndarray:
    values = np.asarray(scores, dtype=np.float64)
    if values.shape != (rows,):
        raise ValueError(f"combined alarm: {what} scores have shape {values.shape}, expected ({rows},)")
    first_non_finite(values.reshape(-1, 1), f"combined alarm: {what} scores")
    return values
