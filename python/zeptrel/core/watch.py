"""A model watch: capture, features, context, monitor, threshold and alarms in one object."""

from __future__ import annotations

import math
import os
from typing import Any, Callable, Dict, Iterable, List, Optional, Tuple, Union

import numpy as np
import torch
from torch import nn

from zeptrel.core import _watch_features, _watch_file
from zeptrel.core._watch_features import type_name
from zeptrel.core.instrumentor import AutoInstrumentor
from zeptrel.core.kelvane import BlockwiseAssociationMonitor

# A column is constant on the fitting rows when its spread is at most this share of (1 + |mean|):
# dead ReLU channels, which would otherwise make every score explode.
CONSTANT_SPREAD = 1e-6


def _float32_rows(array: Any) -> np.ndarray:
    return np.ascontiguousarray(array, dtype=np.float32)


def _real_number(value: Any, name: str) -> float:
    """A real-number argument by the interpreter's float conversion (never from text)."""
    kind = type(value)
    if isinstance(value, float) or hasattr(kind, "__float__") or hasattr(kind, "__index__"):
        try:
            return float(value)
        except TypeError:
            pass
    raise TypeError(f"Argument '{name}' must be a real number (got {type_name(value)})")


def _unit_share(value: Any, name: str) -> float:
    share = _real_number(value, name)
    if not 0.0 < share < 1.0:
        raise ValueError(f"ModelWatch: {name} must lie strictly between 0 and 1, got {value!r}")
    return share


def _integer(value: Any, name: str) -> int:
    """An integer argument: an int unchanged, any other number by integer conversion (2.9 -> 2)."""
    if type(value) is int:
        return value
    kind = type(value)
    if not isinstance(value, complex) and not any(hasattr(kind, method)
                                                  for method in ("__index__", "__int__", "__float__")):
        raise TypeError(f"Argument '{name}' must be a number (got {type_name(value)})")
    return int(value)


def _plain_dict(value: Any, name: str) -> dict:
    if type(value) is dict:
        return value
    message = f"Argument '{name}' has incorrect type (expected dict, got {type_name(value)})"
    if isinstance(value, dict):
        message += ". Subclasses of built-in types are not accepted; pass a plain dict."
    raise TypeError(message)


def _check_context(context: Any, operation: str) -> None:
    if context is not None and not callable(context):
        raise TypeError(f"{operation}: context must be a function or None, got {type_name(context)}")


def _round_half_away(value: float) -> int:
    """`value` (at least 0) rounded to the nearest integer, halves away from zero."""
    whole = math.floor(value)
    return whole + 1 if value - whole >= 0.5 else whole


def _threshold_at(sorted_scores: np.ndarray, rate: float) -> float:
    """Conformal rank: the ceil((n + 1)(1 - rate))-th smallest held-out score; with too few rows for
    that rank, the largest score."""
    n = len(sorted_scores)
    rank = math.ceil((n + 1.0) * (1.0 - rate) - 1e-9)
    return float(sorted_scores[min(max(rank, 1), n) - 1])


def _block_sizes(recipe: List[Dict[str, Any]], kept: List[int]) -> Tuple[int, ...]:
    """Widths of the kept columns inside each layer's range, layers that lost every column left out."""
    sizes = []
    start = 0
    following = 0
    for entry in recipe:
        end = start + entry["width"]
        count = 0
        while following < len(kept) and kept[following] < end:
            count += 1
            following += 1
        if count > 0:
            sizes.append(count)
        start = end
    return tuple(sizes)


class ModelWatch:
    """Watches a PyTorch model from capture to alarm.

    Given the model and an example batch, the watch chooses a shallow, a middle and a deep layer
    (`AutoInstrumentor.auto_select_layers`), keeps their outputs, and turns every batch into rows:

    - `Z`, per layer in `layers`, by its rule in `recipe`: a (batch, width) output is taken as it
      is ("vector"); a (batch, tokens, width) output is averaged over its tokens ("token_mean"),
      over the real tokens only when the batch is a dict with an `attention_mask` whose shape is
      (batch, tokens); an output of four or more dimensions, (batch, channels, ...), becomes its
      channel means ("channel_mean").
    - `S`, the context: `context(model_input)` when a function is given (its result is read as a
      (batch, features) float32 matrix); otherwise, for float image batches (batch, channels,
      height, width), a 4x4 average-pooled thumbnail of every channel followed by the image's mean
      and standard deviation over all its pixels; for dict batches with integer `input_ids`, the
      mean of the model's own input embeddings (`model.get_input_embeddings().weight`) over the
      real tokens followed by log(1 + token count) (`context_kind` "token_embedding"), or, for a
      model without such a table, the share of the real tokens in each of 64 hashed token-id
      buckets followed by log(1 + token count) ("tokens").

    A batch is what a loader yields: a tuple or list (inputs, labels, ...) gives its first item
    to the model, anything else is the model's input itself; a dict input is passed as keyword
    arguments. `fit` sets the association monitor, `tau` and `heldout_false_alarm_rate`;
    `score` returns scores and alarms; `save` and `load` keep everything but the model in one
    JSON file. The hooks stay attached until `close()`, which sets `closed`; a closed watch
    refuses to fit, score or give features, saying so, and can still be saved.

    Parameters
    ----------
    model : torch.nn.Module
        The network to watch; the watch hooks three of its layers and runs it on every batch it
        is given, under `torch.no_grad()`.
    example_batch : Any
        One batch as the loader yields it; the watch runs the model on it to choose the layers,
        record each one's rule and width, and check the context.
    context : callable or None, default=None
        A function from the model's input to a (batch, features) array or tensor, the context
        `S`; None takes the default context for image and token batches.
    holdout_share : float, default=0.2
        The share of the fitting rows held out to set `tau`, strictly between 0 and 1.
    false_alarm_rate : float, default=0.01
        The share of clean samples that may cross `tau`, strictly between 0 and 1.
    random_state : int, default=0
        Seeds the split into fitting and held-out rows and, unless `monitor_settings` sets its
        own, the monitor.
    monitor_settings : dict or None, default=None
        Keyword arguments for the `BlockwiseAssociationMonitor` that `fit` makes; `block_sizes`
        is the watch's (one block per layer) and may not be set.

    Attributes
    ----------
    model : torch.nn.Module
        The watched network.
    instrumentor : AutoInstrumentor
        The hooks that keep the watched layers' outputs.
    layers : list of str
        The watched layers, shallow to deep.
    recipe : list of dict
        Per layer its name ("layer"), its rule ("rule") and its feature width ("width").
    context_kind : str
        "image", "tokens", "token_embedding" or "custom" (a context function).
    monitor : BlockwiseAssociationMonitor or None
        The fitted monitor; None until `fit` or `load`.
    kept_columns, dropped_columns : list of int
        The columns of `Z` the monitor reads and those dropped as constant.
    tau : float or None
        The alarm threshold set on the held-out rows.
    heldout_false_alarm_rate : float or None
        The share of held-out rows above `tau`.
    closed : bool
        Whether `close()` removed the hooks.
    """

    model: nn.Module
    instrumentor: AutoInstrumentor
    layers: List[str]
    recipe: List[Dict[str, Any]]
    context: Optional[Callable[[Any], Any]]
    context_kind: str
    holdout_share: float
    false_alarm_rate: float
    random_state: int
    monitor_settings: Dict[str, Any]
    monitor: Optional[BlockwiseAssociationMonitor]
    kept_columns: List[int]
    dropped_columns: List[int]
    tau: Optional[float]
    heldout_false_alarm_rate: Optional[float]
    closed: bool

    @torch.no_grad()
    def __init__(
        self,
        model: nn.Module,
        example_batch: Any,
        context: Optional[Callable[[Any], Any]] = None,
        holdout_share: float = 0.2,
        false_alarm_rate: float = 0.01,
        random_state: int = 0,
        monitor_settings: Optional[Dict[str, Any]] = None,
    ) -> None:
        _check_context(context, "ModelWatch")
        holdout = _unit_share(holdout_share, "holdout_share")
        rate = _unit_share(false_alarm_rate, "false_alarm_rate")
        seed = _integer(random_state, "random_state")
        settings = {} if monitor_settings is None else dict(_plain_dict(monitor_settings, "monitor_settings"))
        if "block_sizes" in settings:
            raise ValueError("ModelWatch: monitor_settings may not set block_sizes; the watch gives one block per "
                             "layer")

        inputs = _watch_features.model_input(example_batch)
        kind = "custom" if context is not None else _watch_features.default_context_kind(inputs, model)
        instrumentor = AutoInstrumentor(model)
        layers = list(instrumentor.auto_select_layers(inputs))
        if not layers:
            raise ValueError("ModelWatch: no layer of the model returned a tensor of two or more dimensions for "
                             "the example batch")
        instrumentor.enable_selected_hooks()
        try:
            _watch_features.run_model(model, inputs)
            recipe = _watch_features.recipe_for(instrumentor.get_activations(), layers,
                                                _watch_features.attention_mask(inputs))
            self.model = model
            self.instrumentor = instrumentor
            self.layers = layers
            self.recipe = recipe
            self.context = context
            self.context_kind = kind
            self.holdout_share = holdout
            self.false_alarm_rate = rate
            self.random_state = seed
            self.monitor_settings = settings
            self.monitor = None
            self.kept_columns = []
            self.dropped_columns = []
            self.tau = None
            self.heldout_false_alarm_rate = None
            self.closed = False
            _watch_features.batch_rows(self, example_batch)  # the context function fails here, not in a fit
        except BaseException:
            instrumentor.close()
            raise

    @torch.no_grad()
    def fit(self, batches: Iterable[Any]) -> np.ndarray:
        """Fit on clean batches and return the held-out rows' scores.

        The rows are shuffled with `random_state`; a `holdout_share` of them is held out and the rest
        fit a `BlockwiseAssociationMonitor` (its settings from `monitor_settings`, one block per layer).
        Columns constant on the fitting rows (spread at most 1e-6 x (1 + |mean|)) are dropped first
        and listed in `dropped_columns`. `tau` is the ceil((n + 1)(1 - false_alarm_rate))-th smallest
        held-out score (the largest when fewer rows allow no such rank), so new clean data crosses it
        at most `false_alarm_rate` of the time; `heldout_false_alarm_rate` is the share of held-out
        rows above it. The monitor's own `tau`, set from its training rows, is left as it is.

        Parameters
        ----------
        batches : Iterable[Any]
            A DataLoader or a list of batches; a single tensor or dict is one batch.

        Returns
        -------
        numpy.ndarray
            The float64 scores of the held-out rows, in the shuffled order.
        """
        self._require_open("fit")
        one_batch = isinstance(batches, (dict, torch.Tensor))
        rows = [_watch_features.batch_rows(self, batch) for batch in ([batches] if one_batch else batches)]
        if not rows:
            raise ValueError("ModelWatch.fit: no batches to fit on")
        S = np.concatenate([s for s, _ in rows])
        Z = np.concatenate([z for _, z in rows])

        n = S.shape[0]
        share = float(self.holdout_share)
        held = _round_half_away(share * n)
        if held < 1 or n - held < 2:
            raise ValueError(f"ModelWatch.fit: {n} samples cannot be split into fitting rows and a held-out share of "
                             f"{share:g} (each side needs rows)")
        order = np.random.default_rng(self.random_state).permutation(n)
        held_rows, fit_rows = order[:held], order[held:]

        Z_fit = Z[fit_rows]
        constant = np.less_equal(Z_fit.std(0), (np.abs(Z_fit.mean(0)) + 1.0) * CONSTANT_SPREAD)
        kept = np.flatnonzero(np.logical_not(constant))
        dropped = np.flatnonzero(constant)
        kept_list = kept.tolist()
        if not kept_list:
            raise ValueError("ModelWatch.fit: every activation column is constant on the fitting rows")

        settings = dict(self.monitor_settings)
        settings.setdefault("random_state", self.random_state)
        settings["block_sizes"] = _block_sizes(self.recipe, kept_list)
        monitor = BlockwiseAssociationMonitor(**settings)

        def kept_rows(which):
            return _float32_rows(np.take(Z[which], kept, axis=1))

        monitor.fit(_float32_rows(S[fit_rows]), kept_rows(fit_rows))
        held_scores = monitor.score_batch(_float32_rows(S[held_rows]), kept_rows(held_rows))
        tau = _threshold_at(np.sort(held_scores), float(self.false_alarm_rate))
        measured = np.greater(held_scores, tau).mean()

        self.monitor = monitor
        self.kept_columns = kept_list
        self.dropped_columns = dropped.tolist()
        self.tau = tau
        self.heldout_false_alarm_rate = float(measured)
        return held_scores

    @torch.no_grad()
    def features(self, batch: Any) -> Tuple[np.ndarray, np.ndarray]:
        """(S, Z) of one batch as the fitted monitor sees them: float32, C-contiguous, the
        dropped columns left out of Z.

        Parameters
        ----------
        batch : Any
            One batch as the loader yields it.

        Returns
        -------
        tuple of numpy.ndarray
            The context rows `S` and the activation rows `Z` of the batch's samples.
        """
        return self._monitor_rows("features", batch)

    @torch.no_grad()
    def score(self, batch: Any) -> Tuple[np.ndarray, np.ndarray]:
        """Run the model on one batch and return (scores, alarms): the monitor's float64 score
        of every sample and whether it exceeds `tau`.

        Parameters
        ----------
        batch : Any
            One batch as the loader yields it; the model runs on it.

        Returns
        -------
        tuple of numpy.ndarray
            The float64 scores and the boolean alarms (score > `tau`), one per sample.
        """
        scores = self.monitor.score_batch(*self._monitor_rows("score", batch))
        return scores, np.greater(scores, self.tau)

    def save(self, path: Union[str, os.PathLike]) -> None:
        """Write the fitted watch to one file: a JSON header with the layer names, the feature
        recipe, the context kind, the dropped columns, the threshold and the monitor dictionary,
        then the monitor's arrays as raw little-endian blocks (nothing is pickled). The file is
        written under a fresh name beside its destination, flushed to disk and moved into place,
        so a failure, or another save to the same path at the same time, leaves no partial file;
        a file already there keeps its permission bits.

        Parameters
        ----------
        path : Union[str, os.PathLike]
            Where the file goes; a file already there is replaced.
        """
        destination = _watch_file.file_path(path, "ModelWatch.save")
        self._require_fitted("save")
        _watch_file.write_watch(destination, _watch_file.watch_tree(self))

    @staticmethod
    def load(
        path: Union[str, os.PathLike], model: nn.Module, context: Optional[Callable[[Any], Any]] = None
    ) -> ModelWatch:
        """Rebuild a watch saved with `save` on `model` (the same network; its weights are not in
        the file), hooking the saved layers. A watch fitted with a context function needs the
        same function again; one fitted with a default context takes none. Every field, array
        and width of the file is checked before anything is built from it: a damaged or foreign
        file raises ValueError naming what is wrong. Files of zeptrel's first watch format (one
        JSON object) load as well.

        Parameters
        ----------
        path : Union[str, os.PathLike]
            The file `save` wrote.
        model : torch.nn.Module
            The network the watch was fitted on, its weights loaded by the caller.
        context : callable or None, default=None
            The context function the watch was fitted with, if any.

        Returns
        -------
        ModelWatch
            The restored watch, hooked to `model` and ready to score.
        """
        source = _watch_file.file_path(path, "ModelWatch.load")
        _check_context(context, "ModelWatch.load")
        state = _watch_file.read_watch(source, with_context=context is not None)
        modules = dict(model.named_modules())
        for layer in state["layers"]:
            if layer not in modules:
                raise ValueError(f"ModelWatch.load: the model has no layer named {layer!r}")
        watch = ModelWatch.__new__(ModelWatch)
        watch.__dict__.update(state)
        watch.context = context
        watch.monitor_settings = {}
        instrumentor = AutoInstrumentor(model)
        instrumentor.selected = list(state["layers"])
        instrumentor.enable_selected_hooks()
        watch.model = model
        watch.instrumentor = instrumentor
        watch.closed = False
        return watch

    def close(self) -> None:
        """Remove the watch's hooks from the model and set `closed`; a closed watch fits and scores
        nothing (it raises RuntimeError saying it is closed) but can still be saved."""
        self.instrumentor.close()
        self.closed = True

    def _monitor_rows(self, operation: str, batch: Any) -> Tuple[np.ndarray, np.ndarray]:
        """(S, Z) of one batch with Z's dropped columns left out, from an open, fitted watch."""
        self._require_open(operation)
        self._require_fitted(operation)
        S, Z = _watch_features.batch_rows(self, batch)
        return S, _float32_rows(np.take(Z, self.kept_columns, axis=1))

    # Checked before `_require_fitted`: once the hooks are gone no layer output arrives, and a
    # missing output would otherwise read as a layer that did not run.
    def _require_open(self, operation: str) -> None:
        if self.closed:
            raise RuntimeError(f"ModelWatch.{operation}: the watch is closed (close() removed its hooks); "
                               "ModelWatch.load hooks the model again")

    def _require_fitted(self, operation: str) -> None:
        if self.monitor is None:
            raise RuntimeError(f"ModelWatch.{operation}: the watch is not fitted (call fit or load)")
