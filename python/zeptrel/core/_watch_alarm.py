"""One alarm from three views of a sample, each calibrated on held-out clean rows.

The association monitor sees activations that do not fit their own input, which no single-view
detector sees; an input that is itself unusual is seen at least as well by the novelty of the
activations or of the context alone. `CombinedAlarm` scores every sample in three views:

- "association": the monitor's score, computed by the caller (`score_batch` on the monitor's
  own features);
- "activations": the Mahalanobis distance of the raw kept Z from the clean fitting rows;
- "input": the Mahalanobis distance of the raw S from the clean fitting rows.

The novelty views read the raw columns, not the monitor's few shaped ones: under a Ledoit-Wolf
shrunk covariance a Gaussian is sound on far fewer rows than columns, and every direction of a
layer counts (a weight fault that moves a few hundred directions of DistilBERT's activations is
seen at 0.97 AUROC raw, at 0.76 through 320 whitened components).

Each view's score becomes a conformal p-value against the same view's scores of the held-out
clean rows, and the combined score is -log10 of the smallest of the three. The threshold `tau`
is the conformal quantile of the held-out rows' own combined scores, each computed against the
other held-out rows, so that new clean rows cross it at about the rate asked (within the
sampling spread of the held-out rows). Every alarm names the view whose p-value was smallest, or
the input where its own view alone is past `tau`.

The smallest p-value rather than Fisher's sum of their logarithms (calibrated the same way): a
trouble that shows in one view only, a mismatch above all, drowns in the other views' noise
under Fisher's sum (ResNet-18's mismatch AUROC 0.82 with it, 0.98 with the smallest)."""

from __future__ import annotations

import math

import numpy as np

from zeptrel.core._watch_shaping import first_non_finite
from zeptrel.core.kelvane import _novelty_pack, _novelty_scores

VIEWS = ("association", "activations", "input")
STATE_TAG = "zeptrel_combined_alarm_v2"
NOVELTY_VIEWS = ("activations", "input")


class GaussianNovelty:
    """Squared Mahalanobis distance from the clean rows under their Ledoit-Wolf shrunk covariance,
    kept as its leading principal axes: the shrunk covariance is (1 - a) C + a m I (C the rows'
    covariance, m its mean variance, a the Ledoit-Wolf shrinkage), so every direction outside the
    axes of C has the one variance a m, and a wide layer's distance needs only the axes, not a
    (columns x columns) precision. The shrinkage and the axes come from the smaller of the two Gram
    matrices, so a layer of thousands of columns fits in about the time of its (rows x rows) one.
    Every axis of C is kept: on DistilBERT's 4,608 activation columns keeping the 300 largest of
    1,599 lost 0.04 AUROC on corrupted tokens."""

    def __init__(self, mean=None, axes=None, variances=None, floor=None):
        self.mean = mean
        self.axes = axes  # (columns, kept), orthonormal, float32
        self.variances = variances  # shrunk variance along each kept axis
        self.floor = floor  # shrunk variance of every other direction

    @property
    def axes(self):
        return self._axes

    @axes.setter
    def axes(self, axes):
        # float32, as the file keeps them, and packed once for the kernel, which reads them a panel
        # of columns at a time. The view's own copy is read-only: a write in place would leave the
        # packed copy behind and the scores silently stale, so the axes change only through here.
        if axes is None:
            self._axes = self._packed = None
            return
        own = np.array(axes, dtype=np.float32, order="C")
        own.setflags(write=False)
        self._axes, self._packed = own, _novelty_pack(own)

    def fit(self, rows: np.ndarray) -> "GaussianNovelty":
        rows = np.asarray(rows, dtype=np.float64)
        count, width = rows.shape
        mean = rows.mean(axis=0)
        centred = rows - mean
        squared_norms = np.einsum("ij,ij->i", centred, centred)
        wide = count < width
        gram = centred @ centred.T if wide else centred.T @ centred
        shrinkage, mean_variance = _ledoit_wolf_shrinkage(gram, squared_norms, count, width)
        eigenvalues, vectors = np.linalg.eigh(gram)
        eigenvalues, vectors = eigenvalues[::-1], vectors[:, ::-1]
        keep = max(1, int(np.sum(eigenvalues > _RELATIVE_EIGENVALUE_FLOOR * max(eigenvalues[0], 1e-300))))
        eigenvalues, vectors = eigenvalues[:keep], vectors[:, :keep]
        axes = (centred.T @ vectors) / np.sqrt(np.maximum(eigenvalues, 1e-300)) if wide else vectors
        floor = max(shrinkage * mean_variance, _FLOOR_SHARE * mean_variance, 1e-300)
        self.mean = mean
        # Kept in float32, as the file keeps them (float64 would double a wide layer's share of it
        # for digits that change no rank), so the fitted and the restored view score alike.
        self.axes = axes
        self.variances = (1.0 - shrinkage) * np.maximum(eigenvalues, 0.0) / count + floor
        self.floor = float(floor)
        return self

    def arrays(self) -> dict:
        return {"mean": self.mean, "axes": self.axes.copy(), "variances": self.variances}

    @classmethod
    def from_arrays(cls, arrays: dict, floor, what: str) -> "GaussianNovelty":
        """A saved view, every array and the floor checked; ValueError names what is wrong."""
        mean, axes, variances = (np.asarray(arrays[f"{what}.{name}"], dtype=np.float64)
                                 for name in ("mean", "axes", "variances"))
        if mean.ndim != 1 or not len(mean) or axes.ndim != 2 or axes.shape[0] != len(mean) or not axes.shape[1] \
                or variances.shape != (axes.shape[1],):
            raise ValueError(f"combined alarm: saved {what} view has mean {mean.shape}, axes {axes.shape} and "
                             f"variances {variances.shape}")
        for name, value in (("mean", mean), ("axes", axes), ("variances", variances)):
            first_non_finite(value.reshape(len(value), -1), f"combined alarm: saved {what} {name}")
        if not np.all(variances > 0) or type(floor) not in (float, int) or not math.isfinite(floor) or floor <= 0:
            raise ValueError(f"combined alarm: saved {what} view has a variance that is not a positive number")
        return cls(mean, axes, variances, float(floor))

    def score(self, rows: np.ndarray, threads: int = 1) -> np.ndarray:
        # The core's kernel, not a BLAS product: BLAS rounds differently with how many rows it
        # holds and how many threads it runs, and a sample's score must depend on neither.
        def contiguous(values):
            return np.ascontiguousarray(values, dtype=np.float64)

        return _novelty_scores(contiguous(rows), contiguous(self.mean), self._packed,
                               contiguous(self.variances), float(self.floor), threads)


# Eigenvalues below this share of the largest are rounding noise of the Gram matrix.
_RELATIVE_EIGENVALUE_FLOOR = 1e-12
# The exponential tail's scale, as a share of 1 + |u| in log magnitude, where the k largest
# reference scores are all equal to u.
_FLAT_TAIL_SCALE = 1e-2
# The variance outside the axes is at least this share of the mean variance, so that rows far
# outside the span of the clean rows score large but finite when the shrinkage comes out as 0.
_FLOOR_SHARE = 1e-6


def _ledoit_wolf_shrinkage(gram: np.ndarray, squared_norms: np.ndarray, count: int, width: int):
    """(shrinkage, mean variance) of the Ledoit-Wolf estimate for centred rows, from either Gram
    matrix (rows x rows or columns x columns: both have the same squared entries and trace) and
    the rows' squared norms, as scikit-learn's `ledoit_wolf_shrinkage` computes them."""
    trace = float(np.sum(squared_norms)) / count
    mean_variance = trace / width
    cross = float(np.sum(gram * gram)) / count**2
    fourth = float(np.sum(squared_norms * squared_norms))
    beta = (fourth / count - cross) / (width * count)
    delta = (cross - 2.0 * mean_variance * trace + width * mean_variance**2) / width
    beta = min(beta, delta)
    return (0.0 if beta <= 0 or delta <= 0 else beta / delta), mean_variance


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
        # A reference whose largest scores are all alike (a context constant on the clean rows)
        # has no tail to fit; a small one still ranks the scores past it, so that a row far past
        # every clean score is not capped at the reference's smallest p-value, which `tau` may
        # not exceed.
        beta = _FLAT_TAIL_SCALE * (1.0 + abs(float(threshold)))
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

    def view_scores(self, association, S, Z, threads: int = 1) -> dict:
        """The raw score of every view, by name, the novelty views on `threads` native threads (0:
        every core). An association score that is not a number (the monitor's score of a row it
        cannot score) counts as infinitely far from the clean rows."""
        values = np.asarray(association, dtype=np.float64)
        if values.shape != (len(S),):
            raise ValueError(f"combined alarm: association scores have shape {values.shape}, expected ({len(S)},)")
        return {
            "association": np.where(np.isnan(values), np.inf, values),
            "activations": self.activations.score(Z, threads),
            "input": self.input.score(S, threads),
        }

    def explain(self, association, S, Z, threads: int = 1):
        """(combined scores, alarms, raised_by, view scores): -log10 of the smallest view p-value
        per row, whether it is above `tau`, per row the name of the view that raised it, and
        `view_scores`. The input is named wherever its own view is above `tau`, since what the
        monitor predicts from an input unlike any it was fitted on is an extrapolation that any
        activations depart from; elsewhere the view that gave the smallest p-value is named.
        `threads` as in `view_scores`."""
        if self.tau is None:
            raise RuntimeError("combined alarm: score called before fit")
        S, Z = _finite_rows(S, "S"), _finite_rows(Z, "Z")
        scores = self.view_scores(association, S, Z, threads)
        surprise = np.stack([surprisal(self.reference[name], scores[name]) for name in VIEWS])
        combined = surprise.max(axis=0)
        strongest = surprise.argmax(axis=0)
        strongest[surprise[VIEWS.index("input")] > self.tau] = VIEWS.index("input")
        raised_by = np.asarray(VIEWS, dtype=object)[strongest]
        return combined, combined > self.tau, raised_by, scores

    def score(self, association, S, Z):
        """(combined scores, alarms, raised_by) of `explain`."""
        return self.explain(association, S, Z)[:3]

    def state(self) -> tuple[dict, dict]:
        """(arrays, scalars): float64 arrays and JSON-able values for `from_state`."""
        if self.tau is None:
            raise RuntimeError("combined alarm: nothing to save before fit")
        arrays = {f"reference.{name}": self.reference[name] for name in VIEWS}
        for name in NOVELTY_VIEWS:
            arrays.update({f"{name}.{part}": value for part, value in getattr(self, name).arrays().items()})
        scalars = {
            "tag": STATE_TAG,
            "false_alarm_rate": self.false_alarm_rate,
            "tau": self.tau,
            "heldout_false_alarm_rate": self.heldout_false_alarm_rate,
            **{f"{name}.floor": getattr(self, name).floor for name in NOVELTY_VIEWS},
        }
        return arrays, scalars

    @classmethod
    def from_state(cls, arrays: dict, scalars: dict) -> "CombinedAlarm":
        if scalars.get("tag") != STATE_TAG:
            raise ValueError(f"combined alarm: not a saved alarm (tag {scalars.get('tag')!r})")
        alarm = cls(scalars["false_alarm_rate"])
        for name in NOVELTY_VIEWS:
            setattr(alarm, name, GaussianNovelty.from_arrays(arrays, scalars.get(f"{name}.floor"), name))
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
