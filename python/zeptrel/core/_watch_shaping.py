"""Feature shaping for the watch: per-block principal components, whitened, sized to the rows.

Wide layers fed raw into the association monitor leave far fewer fitting rows than columns, so
its covariance and its network learn noise. A `FeatureShaper` learns, on the clean fitting rows,
one projection per block of columns (a watched layer, or the whole context): the columns are
centred and scaled, the leading principal components are kept and whitened, and optionally the
energy left outside them becomes one more column, so that a departure in directions the clean
rows never used still shows. The number of components comes from the row count: the shaped
width of all blocks together stays at or below `rows / rows_per_column`. The same projection is
applied at scoring, and its state is plain arrays and JSON-able scalars (`state` and
`FeatureShaper.from_state`)."""

from __future__ import annotations

import math

import numpy as np

STATE_TAG = "zeptrel_feature_shaper_v1"
# Components whose variance is below this share of the block's largest one are noise of the
# decomposition, not directions of the data; whitening them would blow that noise up.
_RELATIVE_VARIANCE_FLOOR = 1e-9
# Keeps the logarithm of a residual energy finite on rows that lie inside the kept subspace.
_ENERGY_FLOOR = 1e-12


def first_non_finite(matrix: np.ndarray, what: str) -> None:
    """Raise ValueError naming the first row (and column) of `matrix` that is NaN or infinite."""
    bad = ~np.isfinite(matrix)
    if bad.any():
        row, column = np.argwhere(bad)[0]
        value = matrix[row, column]
        kind = "NaN" if np.isnan(value) else "an infinite value"
        raise ValueError(f"{what}: row {int(row)} holds {kind} in column {int(column)}; every row must be finite")


def _finite_number(value) -> bool:
    return type(value) in (float, int) and math.isfinite(value)


def _as_matrix(rows, what: str) -> np.ndarray:
    matrix = np.asarray(rows, dtype=np.float64)
    if matrix.ndim != 2:
        raise ValueError(f"{what}: expected a (rows, columns) matrix, got {matrix.ndim} dimensions")
    first_non_finite(matrix, what)
    return matrix


def allot_components(widths, rows: int, rows_per_column: float, residual_energy: bool) -> list[int]:
    """Components kept per block: an even share of the column budget `rows / rows_per_column`,
    each block capped by its own width and by rows - 1, and what a narrow block leaves given to
    the others. The residual column, where asked, is counted in the budget too."""
    extra = 1 if residual_energy else 0
    budget = int(math.floor(rows / rows_per_column)) - extra * len(widths)
    caps = [max(0, min(int(width), rows - 1)) for width in widths]
    if budget < len(widths):
        raise ValueError(
            f"feature shaping: {rows} fitting rows at {rows_per_column:g} rows per column support "
            f"{int(rows // rows_per_column)} columns, too few for {len(widths)} blocks; "
            f"fit on at least {int(math.ceil(rows_per_column * (1 + extra) * len(widths)))} rows"
        )
    kept = [0] * len(widths)
    open_blocks = [k for k, cap in enumerate(caps) if cap > 0]
    while budget > 0 and open_blocks:
        share = max(1, budget // len(open_blocks))
        for k in list(open_blocks):
            step = min(share, caps[k] - kept[k], budget)
            kept[k] += step
            budget -= step
            if kept[k] == caps[k]:
                open_blocks.remove(k)
            if budget == 0:
                break
    return kept


def _principal_axes(centred: np.ndarray) -> tuple[np.ndarray, np.ndarray]:
    """Principal axes (columns, largest variance first) and their variances, from the
    eigendecomposition of the smaller of the two Gram matrices: cheaper than an SVD of a wide
    layer and as exact in float64."""
    rows, columns = centred.shape
    if rows < columns:
        eigenvalues, vectors = np.linalg.eigh(centred @ centred.T)
        eigenvalues, vectors = eigenvalues[::-1], vectors[:, ::-1]
        positive = eigenvalues > 0
        axes = (centred.T @ vectors[:, positive]) / np.sqrt(eigenvalues[positive])
        eigenvalues = eigenvalues[positive]
    else:
        eigenvalues, axes = np.linalg.eigh(centred.T @ centred)
        eigenvalues, axes = np.clip(eigenvalues[::-1], 0.0, None), axes[:, ::-1]
    return axes, eigenvalues / max(rows - 1, 1)


class _BlockProjection:
    """One block's centring, scaling, whitened components and residual-energy statistics."""

    def __init__(self, mean, scale, components, spread, energy_centre, energy_scale):
        self.mean = mean
        self.scale = scale
        self.components = components  # (columns, kept), orthonormal columns
        self.spread = spread  # standard deviation along each kept component
        self.energy_centre = energy_centre  # None: no residual column
        self.energy_scale = energy_scale

    @classmethod
    def fit(cls, block: np.ndarray, kept: int, residual_energy: bool) -> "_BlockProjection":
        mean = block.mean(axis=0)
        spread = block.std(axis=0)
        constant = spread <= 1e-6 * (1.0 + np.abs(mean))
        # A column constant on the clean rows still counts when it moves at scoring, in the
        # scale of the block's other columns rather than its own (zero) spread.
        typical = float(np.median(spread[~constant])) if (~constant).any() else 1.0
        scale = np.where(constant, typical, spread)
        centred = (block - mean) / scale
        right, variances = _principal_axes(centred)
        useful = int(np.sum(variances > _RELATIVE_VARIANCE_FLOOR * max(variances[0], 1e-300)))
        kept = max(1, min(kept, useful))
        components = np.ascontiguousarray(right[:, :kept])
        projection = cls(mean, scale, components, np.sqrt(variances[:kept]), None, None)
        # A block whose every direction is kept leaves no energy outside: the column would be
        # constant on the clean rows.
        if residual_energy and kept < useful:
            log_energy = projection._log_residual_energy(centred)
            projection.energy_centre = float(log_energy.mean())
            projection.energy_scale = float(log_energy.std()) or 1.0
        return projection

    def _log_residual_energy(self, centred: np.ndarray) -> np.ndarray:
        inside = centred @ self.components
        energy = np.einsum("ij,ij->i", centred, centred) - np.einsum("ij,ij->i", inside, inside)
        return np.log(np.maximum(energy, 0.0) + _ENERGY_FLOOR)

    @property
    def width(self) -> int:
        return self.components.shape[1] + (self.energy_centre is not None)

    def transform(self, block: np.ndarray) -> np.ndarray:
        centred = (block - self.mean) / self.scale
        shaped = (centred @ self.components) / self.spread
        if self.energy_centre is None:
            return shaped
        energy = (self._log_residual_energy(centred) - self.energy_centre) / self.energy_scale
        return np.column_stack([shaped, energy])

    def arrays(self) -> dict:
        return {"mean": self.mean, "scale": self.scale, "components": self.components, "spread": self.spread}

    def scalars(self) -> dict:
        return {"energy_centre": self.energy_centre, "energy_scale": self.energy_scale}


class FeatureShaper:
    """Learns per-block whitened principal components on clean rows and applies them.

    Parameters
    ----------
    rows_per_column : float, default=10.0
        Fitting rows required per shaped column: all blocks together get at most
        floor(rows / rows_per_column) columns, residual columns included.
    residual_energy : bool, default=True
        Add, per block, the standardised logarithm of the squared distance of a row from the
        kept components' subspace, so that departures outside it stay visible.

    Attributes (after `fit`)
    ------------------------
    input_sizes : tuple of int
        Widths of the blocks the shaper was fitted on, in column order.
    block_sizes : tuple of int
        Widths of the shaped blocks, in the same order; their sum is the shaped width.
    fitted_rows : int
        Number of rows the shaper was fitted on."""

    def __init__(self, rows_per_column: float = 10.0, residual_energy: bool = True):
        if not rows_per_column > 0:
            raise ValueError(f"rows_per_column must be positive, got {rows_per_column!r}")
        self.rows_per_column = float(rows_per_column)
        self.residual_energy = bool(residual_energy)
        self.input_sizes: tuple[int, ...] | None = None
        self.block_sizes: tuple[int, ...] | None = None
        self.fitted_rows: int | None = None
        self._blocks: list[_BlockProjection] = []

    def fit(self, rows, input_sizes=None) -> "FeatureShaper":
        """Learn the projections on clean `rows` (n, sum(input_sizes)); one block when
        `input_sizes` is None. Refuses non-finite rows, naming the first; changes nothing then."""
        matrix = _as_matrix(rows, "feature shaping fit")
        sizes = (matrix.shape[1],) if input_sizes is None else tuple(int(size) for size in input_sizes)
        if sum(sizes) != matrix.shape[1] or any(size < 1 for size in sizes):
            raise ValueError(f"feature shaping fit: block sizes {sizes} do not split {matrix.shape[1]} columns")
        kept = allot_components(sizes, len(matrix), self.rows_per_column, self.residual_energy)
        edges = np.cumsum((0,) + sizes)
        blocks = [
            _BlockProjection.fit(matrix[:, start:end], count, self.residual_energy)
            for start, end, count in zip(edges[:-1], edges[1:], kept)
        ]
        self._blocks = blocks
        self.input_sizes = sizes
        self.block_sizes = tuple(block.width for block in blocks)
        self.fitted_rows = len(matrix)
        return self

    def transform(self, rows) -> np.ndarray:
        """The shaped rows as a C-contiguous float32 matrix (n, sum(block_sizes))."""
        if self.input_sizes is None:
            raise RuntimeError("feature shaping: transform called before fit")
        matrix = _as_matrix(rows, "feature shaping transform")
        if matrix.shape[1] != sum(self.input_sizes):
            raise ValueError(
                f"feature shaping transform: expected {sum(self.input_sizes)} columns, got {matrix.shape[1]}"
            )
        edges = np.cumsum((0,) + self.input_sizes)
        parts = [
            block.transform(matrix[:, start:end]) for block, start, end in zip(self._blocks, edges[:-1], edges[1:])
        ]
        return np.ascontiguousarray(np.concatenate(parts, axis=1), dtype=np.float32)

    def state(self) -> tuple[dict, dict]:
        """(arrays, scalars): a dict of float64 NumPy arrays and a JSON-able dict that
        `from_state` rebuilds the shaper from, bit for bit."""
        if self.input_sizes is None:
            raise RuntimeError("feature shaping: nothing to save before fit")
        arrays = {
            f"block{k}.{name}": value for k, block in enumerate(self._blocks) for name, value in block.arrays().items()
        }
        scalars = {
            "tag": STATE_TAG,
            "rows_per_column": self.rows_per_column,
            "residual_energy": self.residual_energy,
            "input_sizes": list(self.input_sizes),
            "fitted_rows": self.fitted_rows,
            "blocks": [block.scalars() for block in self._blocks],
        }
        return arrays, scalars

    @classmethod
    def from_state(cls, arrays: dict, scalars: dict) -> "FeatureShaper":
        if scalars.get("tag") != STATE_TAG:
            raise ValueError(f"feature shaping: not a saved shaper (tag {scalars.get('tag')!r})")
        shaper = cls(scalars["rows_per_column"], scalars["residual_energy"])
        sizes, extras = scalars["input_sizes"], scalars["blocks"]
        if not isinstance(sizes, list) or not isinstance(extras, list) or not sizes or len(sizes) != len(extras):
            raise ValueError("feature shaping: a saved shaper needs one entry of 'blocks' per input size")
        if any(type(size) is not int or size < 1 for size in sizes) or type(scalars["fitted_rows"]) is not int:
            raise ValueError("feature shaping: a saved shaper's input sizes and row count must be positive integers")
        blocks = []
        for k, (size, extra) in enumerate(zip(sizes, extras)):
            parts = {
                name: np.asarray(arrays[f"block{k}.{name}"], dtype=np.float64)
                for name in ("mean", "scale", "components", "spread")
            }
            kept = parts["spread"].shape[0] if parts["spread"].ndim == 1 else 0
            expected = {"mean": (size,), "scale": (size,), "components": (size, kept), "spread": (max(kept, 1),)}
            for name, shape in expected.items():
                if parts[name].shape != shape:
                    raise ValueError(
                        f"feature shaping: saved block {k} {name} has shape {parts[name].shape}, expected {shape}"
                    )
            for name, value in parts.items():
                first_non_finite(value.reshape(len(value), -1), f"feature shaping: saved block {k} {name}")
            if not np.all(parts["scale"] > 0) or not np.all(parts["spread"] > 0):
                raise ValueError(f"feature shaping: saved block {k} has a scale or spread that is not positive")
            centre, energy_scale = extra.get("energy_centre"), extra.get("energy_scale")
            residual = _finite_number(centre) and _finite_number(energy_scale) and energy_scale > 0
            if not residual and (centre, energy_scale) != (None, None):
                raise ValueError(f"feature shaping: saved block {k} has an unusable residual-energy centre or scale")
            blocks.append(
                _BlockProjection(
                    parts["mean"],
                    parts["scale"],
                    parts["components"],
                    parts["spread"],
                    extra["energy_centre"],
                    extra["energy_scale"],
                )
            )
        shaper._blocks = blocks
        shaper.input_sizes = tuple(int(size) for size in scalars["input_sizes"])
        shaper.block_sizes = tuple(block.width for block in blocks)
        shaper.fitted_rows = int(scalars["fitted_rows"])
        return shaper


class WatchShaping:
    """A model watch's shapings for its association monitor, both fitted on the same clean
    fitting rows: the context (one block) and the activations (one block per layer). Rows that
    hold NaN or infinity come out as rows of NaN."""

    def __init__(self, context: FeatureShaper, activations: FeatureShaper):
        self.context = context
        self.activations = activations

    @classmethod
    def fit(cls, S, Z, layer_widths, rows_per_column: float) -> "WatchShaping":
        return cls(FeatureShaper(rows_per_column).fit(S), FeatureShaper(rows_per_column).fit(Z, layer_widths))

    def monitor_rows(self, S, Z) -> tuple[np.ndarray, np.ndarray]:
        return _rows_through(self.context, S), _rows_through(self.activations, Z)

    def state(self) -> dict:
        """A tree of plain values and float64 arrays that `from_state` rebuilds the shapings from."""
        tree = {}
        for name in SHAPING_PARTS:
            arrays, scalars = getattr(self, name).state()
            tree[name] = {"arrays": arrays, "scalars": scalars}
        return tree

    @classmethod
    def from_state(cls, tree: dict) -> "WatchShaping":
        """The shapings of a `state` tree; ValueError names what is missing or inconsistent."""
        if not isinstance(tree, dict) or set(tree) != set(SHAPING_PARTS):
            raise ValueError(f"feature shaping: a saved watch shaping holds the parts {', '.join(SHAPING_PARTS)}")
        parts = {}
        for name in SHAPING_PARTS:
            part = tree[name]
            if not isinstance(part, dict) or not isinstance(part.get("arrays"), dict) or not isinstance(
                part.get("scalars"), dict
            ):
                raise ValueError(f"feature shaping: the saved {name} shaping has no arrays and scalars")
            try:
                parts[name] = FeatureShaper.from_state(part["arrays"], part["scalars"])
            except (KeyError, TypeError, IndexError) as error:
                raise ValueError(f"feature shaping: the saved {name} shaping is incomplete ({error!r})") from None
        return cls(**parts)


SHAPING_PARTS = ("context", "activations")
# What a watch's `shaping` may be: shaped features, or the raw columns.
SHAPINGS = ("auto", None)


def _rows_through(shaper: FeatureShaper, rows) -> np.ndarray:
    """`shaper.transform` of the finite rows, rows of NaN for the others."""
    matrix = np.asarray(rows)
    finite = np.isfinite(matrix).all(axis=1)
    if finite.all():
        return shaper.transform(matrix)
    shaped = np.full((len(matrix), sum(shaper.block_sizes)), np.nan, dtype=np.float32)
    if finite.any():
        shaped[finite] = shaper.transform(matrix[finite])
    return shaped
