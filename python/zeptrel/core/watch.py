"""A model watch: capture, features, context, monitor, threshold and alarms in one object."""

from __future__ import annotations

import importlib.util
import inspect
import math
import os
import threading
import warnings
import weakref
from collections.abc import Mapping
from typing import Any, Callable, Dict, Iterable, List, NamedTuple, Optional, Sequence, Tuple, Union

import numpy as np
import torch
from torch import nn

from zeptrel.core import _watch_context, _watch_features, _watch_file
from zeptrel.core._watch_alarm import VIEWS, CombinedAlarm
from zeptrel.core._watch_features import LayerCapture, evaluation_pass, type_name
from zeptrel.core._watch_shaping import SHAPINGS, WatchShaping
from zeptrel.core.instrumentor import AutoInstrumentor
from zeptrel.core.kelvane import BlockwiseAssociationMonitor

# A column is constant on the fitting rows when its spread, in float64, is at most this share of
# (1 + |mean|): dead ReLU channels and BatchNorm channels of a constant, which would otherwise make
# every score explode.
CONSTANT_SPREAD = 1e-6
# Fitting rows per shaped column: the monitor's association is sharpest on few, strong components,
# about 60 rows per column (on 1,600 rows, ResNet-18's mismatch AUROC 0.96 at 20 rows per column,
# 0.98 at 40 to 80; DistilBERT's corrupted tokens 0.78 at 20, 0.81 at 40 to 60, while its weight
# fault, which the novelty of the raw activations sees, falls); where the rows are too few for one
# column per layer at that rate, the monitor's own least (below it the monitor warns that its
# residual covariance cannot be trusted).
MONITOR_ROWS_PER_COLUMN = 60.0
LEAST_ROWS_PER_COLUMN = 5.0
# Raw activations with at least this many fitting rows per column are not shaped: shaped, they
# would keep most of their components, and whitening nearly all of a layer buries its strong
# directions among its weak ones. Below it, shaping to MONITOR_ROWS_PER_COLUMN pays even where the
# raw columns are supported: a LeNet-5 fitted on 2,800 rows (11 a column) reads mismatch at 0.974
# AUROC raw and 0.995 through 46 components.
SUPPORTED_ROWS_PER_COLUMN = 30.0
# The monitor settings a watch passes on; block_sizes is the watch's own (one block per layer).
MONITOR_KEYS = tuple(name for name in inspect.signature(BlockwiseAssociationMonitor).parameters
                     if name != "block_sizes")

# Open watches, whose pass locks a forked child gets anew: a lock that another thread of the parent
# held at the fork would stay held in the child for ever.
_OPEN_WATCHES: "weakref.WeakSet[ModelWatch]" = weakref.WeakSet()


def _fresh_locks_in_child() -> None:
    for watch in list(_OPEN_WATCHES):
        watch._pass_lock = threading.Lock()


os.register_at_fork(after_in_child=_fresh_locks_in_child)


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


def _flag(value: Any, name: str, operation: str) -> bool:
    if not isinstance(value, bool):
        raise TypeError(f"ModelWatch.{operation}: {name} must be True or False, got {type_name(value)}")
    return value


def _monitor_settings(value: Any) -> Dict[str, Any]:
    """The monitor settings, checked before any pass of the model: known keys only, and values that
    the monitor's own constructor takes."""
    settings = {} if value is None else dict(_plain_dict(value, "monitor_settings"))
    if "block_sizes" in settings:
        raise ValueError("ModelWatch: monitor_settings may not set block_sizes; the watch gives one block per "
                         "layer")
    if "progress" in settings:
        raise ValueError("ModelWatch: monitor_settings may not set progress; it is an option of the watch's fit: "
                         "watch.fit(batches, progress=True)")
    unknown = [key for key in settings if key not in MONITOR_KEYS]
    if unknown:
        raise ValueError(f"ModelWatch: monitor_settings has keys that BlockwiseAssociationMonitor does not take: "
                         f"{', '.join(map(repr, unknown))}; its keys are {', '.join(MONITOR_KEYS)}")
    try:
        BlockwiseAssociationMonitor(**settings)
    except (TypeError, ValueError) as error:
        raise type(error)(f"ModelWatch: monitor_settings do not suit BlockwiseAssociationMonitor: {error}") from error
    return settings


def _layer_names(layers: Any, model: nn.Module) -> Optional[List[str]]:
    """The layers the caller names, each once and each a module of `model`; None to let the watch
    choose."""
    if layers is None:
        return None
    if not isinstance(layers, (list, tuple)):
        raise TypeError(f"ModelWatch: layers must be a list of layer names, as model.named_modules() gives them, "
                        f"or None; got {type_name(layers)}")
    if not layers:
        raise ValueError("ModelWatch: layers is empty; name at least one layer, or pass None to let the watch "
                         "choose")
    modules = dict(model.named_modules())
    for name in layers:
        if type(name) is not str:
            raise TypeError(f"ModelWatch: every entry of layers must be a str, got {type_name(name)}")
        if name not in modules:
            some = ", ".join(repr(known) for known in list(modules)[1:6])
            raise ValueError(f"ModelWatch: the model has no layer named {name!r} (names are those of "
                             f"model.named_modules(), such as {some})")
    if len(set(layers)) != len(layers):
        raise ValueError(f"ModelWatch: layers names a layer twice: {list(layers)!r}")
    return list(layers)


def _leaf_layers(model: nn.Module) -> List[str]:
    return [name for name, module in model.named_modules() if next(module.children(), None) is None]


def _progress_bar(items: Iterable[Any], show: bool, description: str) -> Iterable[Any]:
    """`items` behind a tqdm bar when `show` and tqdm is installed, else as they are."""
    if not (show and _has_tqdm()):
        return items
    from tqdm import tqdm

    return tqdm(items, desc=description, unit="batch")


def _has_tqdm() -> bool:
    return importlib.util.find_spec("tqdm") is not None


def _column_owner(column: int, recipe: List[Dict[str, Any]]) -> str:
    start = 0
    for entry in recipe:
        start += entry["width"]
        if column < start:
            return entry["layer"]
    raise IndexError(column)


def _first_non_finite(S_parts: List[np.ndarray], Z_parts: List[np.ndarray], recipe: List[Dict[str, Any]]) -> str:
    """Names the first sample whose context or activations hold NaN or infinity, and what is wrong
    with it; an empty text when every value is finite."""
    offset = 0
    for batch, (S, Z) in enumerate(zip(S_parts, Z_parts)):
        bad_S, bad_Z = ~np.isfinite(S), ~np.isfinite(Z)
        bad_rows = bad_S.any(1) | bad_Z.any(1)
        if bad_rows.any():
            row = int(np.argmax(bad_rows))
            faults = []
            if bad_S[row].any():
                column = int(np.argmax(bad_S[row]))
                faults.append(f"its context holds {S[row, column]} (column {column})")
            if bad_Z[row].any():
                column = int(np.argmax(bad_Z[row]))
                faults.append(f"its activations hold {Z[row, column]} (column {column}, layer "
                              f"{_column_owner(column, recipe)!r})")
            return f"sample {row} of batch {batch} (row {offset + row} of the fitting data): {' and '.join(faults)}"
        offset += len(S)
    return ""


def _samples_needed(held: int, share: float) -> int:
    """The fewest samples of which a held-out share of `share` is at least `held` rows."""
    samples = math.ceil((held - 0.5) / share)
    while _round_half_away(share * samples) < held:
        samples += 1
    return samples


def _probe(model: nn.Module, inputs: Any, named: Optional[List[str]], context: Optional[Callable[[Any], Any]],
           kind: str) -> Tuple[List[str], List[Dict[str, Any]]]:
    """The one pass of the model on the example input: chooses the layers (unless `named`), makes
    their recipe and checks the rows and the context against it. Every probe hook is removed
    afterwards and every module gets its mode back, whatever happened."""
    mask = _watch_features.attention_mask(inputs)
    probe = LayerCapture(model, _leaf_layers(model) if named is None else named, keep=_watch_features.probe_keep(mask))
    instrumentor = None
    try:
        with evaluation_pass(model):
            if named is None:
                instrumentor = AutoInstrumentor(model)
                # the instrumentor calls with keyword arguments a dict only
                chosen = list(instrumentor.auto_select_layers(dict(inputs) if isinstance(inputs, Mapping) else inputs))
            else:
                _watch_features.run_model(model, inputs)
                chosen = named
        probed = probe.latest() or {}
    finally:
        probe.close()
        if instrumentor is not None:
            instrumentor.close()
    if not chosen:
        raise ValueError("ModelWatch: no layer of the model returned a tensor of two or more dimensions for the "
                         "example batch")
    recipe, features = _watch_features.recipe_for(probed, chosen)
    Z = _watch_features.activation_rows(recipe, lambda entry: features[entry["layer"]])
    # a context function that does not suit the batches fails here, not in a fit
    _watch_context.context_rows(context, kind, inputs, model, Z.shape[0])
    return chosen, recipe


def _check_context(context: Any, operation: str) -> None:
    if context is not None and not callable(context):
        raise TypeError(f"{operation}: context must be a function or None, got {type_name(context)}")


def _round_half_away(value: float) -> int:
    """`value` (at least 0) rounded to the nearest integer, halves away from zero."""
    whole = math.floor(value)
    return whole + 1 if value - whole >= 0.5 else whole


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


def _shaping_choice(value: Any) -> Optional[str]:
    if value is None or (type(value) is str and value in SHAPINGS):
        return value
    raise ValueError(f"ModelWatch: shaping must be 'auto' or None, got {value!r}")


def _rows_per_column(rows: int, layers: int) -> float:
    """The fitting rows per shaped column: MONITOR_ROWS_PER_COLUMN where the rows allow one
    component and one residual column per layer at that rate; else the rate that gives each layer
    those two columns, but never below the monitor's least, so that fewer rows never get more
    columns."""
    return max(LEAST_ROWS_PER_COLUMN, min(MONITOR_ROWS_PER_COLUMN, math.floor(rows / (2 * layers))))


REASON_DTYPE = f"<U{max(len(view) for view in VIEWS)}"


class WatchScores(NamedTuple):
    """What `ModelWatch.score(..., explain=True)` gives, one entry per sample."""

    scores: np.ndarray  # the combined float64 score
    alarms: np.ndarray  # scores above tau
    reasons: np.ndarray  # the view that raised each alarm; "" where there is none
    views: Dict[str, np.ndarray]  # every view's own float64 score, by name


class ModelWatch:
    """Watches a PyTorch model from capture to alarm.

    Given the model and an example batch, the watch hooks a few of the model's layers (those named
    in `layers`, or a shallow, a middle and a deep one that `AutoInstrumentor.auto_select_layers`
    chooses) and turns every batch into rows:

    - `Z`, per watched layer, by its rule in `recipe`: a (batch, width) output is taken as it is
      ("vector"); a (batch, tokens, width) output is averaged over its tokens ("token_mean"), over
      the real tokens only when the model input is a mapping with an `attention_mask` whose shape
      is (batch, tokens); an output of four or more dimensions, (batch, channels, ...), becomes its
      channel means ("channel_mean").
    - `S`, the context: `context(model_input)` when a function is given (its result is read as a
      (batch, features) float32 matrix); otherwise, for float image batches (batch, channels,
      height, width), given as the tensor or as a mapping's `pixel_values`, a 4x4 average-pooled
      thumbnail of every channel followed by the image's mean and standard deviation over all its
      pixels; for mappings with integer `input_ids`, the mean of the model's own input embeddings
      (`model.get_input_embeddings().weight`) over the real tokens followed by log(1 + token count)
      (`context_kind` "token_embedding"), or, for a model without such a table, the share of the
      real tokens in each of 64 hashed token-id buckets followed by log(1 + token count)
      ("tokens").

    A batch is what a loader, a tokenizer or an image processor gives: a tensor is the model's one
    argument; a mapping (a dict, a tokenizer's `BatchEncoding`, an image processor's
    `BatchFeature`, a collator's output) holds its keyword arguments; a tuple or list (inputs,
    labels, ...) holds the model input first. Whatever the model returns (a tensor, a tuple, a
    dict, a `ModelOutput`) is left alone.

    Features are shaped to the data (`shaping="auto"`, the default): on the clean fitting rows,
    after the columns constant there are dropped, each layer's columns and the context become
    whitened principal components, with the energy left outside the kept components as one more
    column per block where some is left. The monitor reads at most one shaped column per 60
    fitting rows, its context and its activations alike (where the rows are too few for one
    component and one residual column per layer at 60, the rate that leaves those, down to the
    monitor's least of 5 rows per column), so that a wide network fitted on a few thousand rows
    gets a monitor its rows support. Activations whose raw columns have at least 30 fitting rows
    each are not shaped. `shaping=None` feeds the raw columns to the monitor instead. The novelty
    views read the raw rows either way.

    `fit` sets the association monitor, the combined alarm, `tau` and
    `heldout_false_alarm_rate`. One alarm sees three views of every sample: "association" (the
    monitor's score: the activations do not fit their own input, which no single-view detector
    sees), "activations" (the Gaussian novelty of the raw kept activations, under a Ledoit-Wolf
    shrunk covariance: they are unusual) and "input" (the same of the raw context: the input is
    unusual). Each view's score becomes a conformal p-value against the same view's scores of the
    held-out rows, and the combined score is -log10 of the smallest of the three. `score` returns
    the combined scores and the alarms (combined score above `tau`), either from a pass of the
    model that the watch runs itself or, with `forward=False`, from the pass the caller has just
    run (a server that predicts pays one pass for the prediction and the watch);
    `score(..., explain=True)` also names the view that raised each alarm and gives every view's
    own score, the monitor's association score among them (`views["association"]`, which is also
    `watch.monitor.score_batch(*watch.features(batch))`). `save` and `load` keep everything but
    the model in one file. The hooks stay attached until `close()`, which sets `closed`; a closed
    watch refuses to fit, score or give features, saying so, and can still be saved.

    The watch's own passes run with every module in evaluation mode and without gradients, one at
    a time, and give each module back its mode: neither a model in training mode nor its buffers
    (BatchNorm's running statistics) are changed by them. Threads may share one watch: every call
    reads the activations of its own thread's pass. The constructor runs the model once, on the
    example batch; a constructor that fails leaves no hook on the model.

    Parameters
    ----------
    model : torch.nn.Module
        The network to watch; the watch hooks its layers and, unless `score` is told
        `forward=False`, runs it on every batch it is given.
    example_batch : Any
        One batch as the loader, tokenizer or processor gives it (not the loader itself); the
        watch runs the model on it to choose the layers, record each one's rule and width, and
        check the context.
    context : callable or None, default=None
        A function from the model's input to a (batch, features) array or tensor, the context
        `S`; None takes the default context for image and token batches.
    holdout_share : float, default=0.2
        The share of the fitting rows held out to set `tau`, strictly between 0 and 1. `tau` means
        what it promises only when the held-out rows number at least ceil(1 / false_alarm_rate)
        (100 at the default rate); `fit` warns, naming the number needed, when they do not.
    false_alarm_rate : float, default=0.01
        The share of new clean samples that should cross `tau`, strictly between 0 and 1.
    random_state : int, default=0
        Seeds the split into fitting and held-out rows and, unless `monitor_settings` sets its
        own, the monitor.
    monitor_settings : dict or None, default=None
        Keyword arguments for the `BlockwiseAssociationMonitor` that `fit` makes, checked before
        the model runs: any of hidden, context_dim, epochs, batch_size, lr, weight_decay, dropout,
        tau_quantile, random_state, patience and device (help(BlockwiseAssociationMonitor) says
        what each does). `block_sizes` is the watch's (one block per layer) and `progress` is
        `fit`'s own option; neither may be set here.
    layers : list of str or None, default=None
        The layers to watch, by their names in `model.named_modules()`, each returning a tensor
        of shape (batch, width) or more; None lets the watch choose a shallow, a middle and a deep
        leaf layer. Saved with the watch.
    shaping : "auto" or None, default="auto"
        "auto" shapes the context and each layer's activations on the clean fitting rows, as
        above; None keeps the raw columns (the monitor then warns when its rows are too few for
        them). Saved with the watch.

    Attributes
    ----------
    model : torch.nn.Module
        The watched network.
    layers : list of str
        The watched layers, in the order of their columns in `Z`.
    recipe : list of dict
        Per layer its name ("layer"), its rule ("rule") and its feature width ("width").
    context_kind : str
        "image", "tokens", "token_embedding" or "custom" (a context function).
    shaping : "auto" or None
        Whether the features are shaped.
    monitor : BlockwiseAssociationMonitor or None
        The fitted monitor, which reads the shaped features; None until `fit` or `load`. Its own
        `monitor.tau` is set from its training rows, which it has fitted, and is not the threshold
        to alarm on: use `tau`.
    shapers : WatchShaping or None
        The fitted shapings of the monitor's features (`shapers.context`,
        `shapers.activations`); None until fitted, with `shaping=None`, or where the raw
        activations have at least 30 fitting rows per column.
    alarm : CombinedAlarm or None
        The fitted combined alarm; None until `fit` or `load`.
    kept_columns, dropped_columns : list of int
        The columns of the raw `Z` the watch reads and those dropped as constant.
    tau : float or None
        The alarm threshold on the combined score, set on the held-out rows, which neither the
        monitor nor the shaping has seen: new clean data like the fitting data crosses it at
        about `false_alarm_rate`, within the sampling spread of that many held-out rows.
        `score`'s alarms are combined scores above it.
    heldout_false_alarm_rate : float or None
        The share of held-out rows whose combined score, each ranked against the other held-out
        rows, is above `tau`.
    closed : bool
        Whether `close()` removed the hooks.
    """

    model: nn.Module
    layers: List[str]
    recipe: List[Dict[str, Any]]
    context: Optional[Callable[[Any], Any]]
    context_kind: str
    holdout_share: float
    false_alarm_rate: float
    random_state: int
    monitor_settings: Dict[str, Any]
    shaping: Optional[str]
    monitor: Optional[BlockwiseAssociationMonitor]
    shapers: Optional[WatchShaping]
    alarm: Optional[CombinedAlarm]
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
        layers: Optional[Sequence[str]] = None,
        shaping: Optional[str] = "auto",
    ) -> None:
        if not isinstance(model, nn.Module):
            raise TypeError(f"ModelWatch: model must be a torch.nn.Module, got {type_name(model)}")
        _check_context(context, "ModelWatch")
        holdout = _unit_share(holdout_share, "holdout_share")
        rate = _unit_share(false_alarm_rate, "false_alarm_rate")
        seed = _integer(random_state, "random_state")
        if not 0 <= seed < _watch_file.SEED_LIMIT:  # the monitor seeds NumPy's 32-bit generator with it
            raise ValueError(f"ModelWatch: random_state must be an integer from 0 to 2**32 - 1, got {seed}")
        settings = _monitor_settings(monitor_settings)
        named = _layer_names(layers, model)
        shaped = _shaping_choice(shaping)
        inputs = _watch_features.example_input(example_batch)
        kind = "custom" if context is not None else _watch_context.default_context_kind(inputs, model)

        chosen, recipe = _probe(model, inputs, named, context, kind)
        self.model = model
        self.layers = chosen
        self.recipe = recipe
        self.context = context
        self.context_kind = kind
        self.holdout_share = holdout
        self.false_alarm_rate = rate
        self.random_state = seed
        self.monitor_settings = settings
        self.shaping = shaped
        self.monitor = None
        self.shapers = None
        self.alarm = None
        self.kept_columns = []
        self.dropped_columns = []
        self.tau = None
        self.heldout_false_alarm_rate = None
        self._attach(model)

    def _attach(self, model: nn.Module) -> None:
        """Hooks the watched layers and sets up what the watch's passes share."""
        self.model = model
        self._capture = LayerCapture(model, self.layers)
        self._pass_lock = threading.Lock()
        self._warned_training = False
        self.closed = False
        _OPEN_WATCHES.add(self)

    def fit(self, batches: Iterable[Any], progress: bool = False) -> np.ndarray:
        """Fit on clean batches and return the held-out rows' scores.

        The model runs on every batch (see the class docstring). The rows are shuffled with
        `random_state`; a `holdout_share` of them is held out and the rest fit a
        `BlockwiseAssociationMonitor` (its settings from `monitor_settings`, one block per layer).
        Columns constant on the fitting rows (spread at most 1e-6 x (1 + |mean|), in float64) are
        dropped first and listed in `dropped_columns`. `tau` is the ceil((n + 1)(1 -
        false_alarm_rate))-th smallest of the n held-out scores (the largest when fewer rows allow
        no such rank), so that new clean data crosses it at about `false_alarm_rate`, within the
        sampling spread of n rows; `heldout_false_alarm_rate` is the share of held-out rows above
        it. The monitor's own `tau`, set from its training rows, is left as it is and is not the
        one to alarm on.

        A sample whose context or activations hold NaN or infinity is refused, named, before
        anything is fitted; fewer held-out rows than ceil(1 / false_alarm_rate) give a warning
        that names the number needed. A fit that raises leaves the watch as it was.

        Parameters
        ----------
        batches : Iterable[Any]
            A DataLoader, a list or any iterable of batches; one batch alone is taken as a list
            of one.
        progress : bool, default=False
            Show tqdm progress bars of the capture and of the monitor's training, when tqdm is
            installed; nothing is shown otherwise.

        Returns
        -------
        numpy.ndarray
            The float64 scores of the held-out rows, in the shuffled order.
        """
        self._require_open("fit")
        show = _flag(progress, "progress", "fit")
        S_parts, Z_parts = self._rows("fit", batches, True, show)
        bad = _first_non_finite(S_parts, Z_parts, self.recipe)
        if bad:
            raise ValueError(f"ModelWatch.fit: {bad}; the watch fits on finite clean samples only, so drop or "
                             "repair that sample")
        S = np.concatenate(S_parts)
        Z = np.concatenate(Z_parts)

        n = S.shape[0]
        share = float(self.holdout_share)
        rate = float(self.false_alarm_rate)
        held = _round_half_away(share * n)
        if held < 1 or n - held < 2:
            raise ValueError(f"ModelWatch.fit: {n} samples cannot be split into fitting rows and a held-out share of "
                             f"{share:g} (each side needs rows)")
        if held < 1.0 / rate:
            needed = math.ceil(1.0 / rate)
            warnings.warn(f"ModelWatch.fit: the held-out share is {held} rows, fewer than the {needed} that a "
                          f"false_alarm_rate of {rate:g} needs; with so few, tau is the largest held-out score and "
                          f"new clean data crosses it less often than asked. Fit on at least "
                          f"{_samples_needed(needed, share)} samples, or raise holdout_share or false_alarm_rate.",
                          UserWarning, stacklevel=2)
        order = np.random.default_rng(self.random_state).permutation(n)
        held_rows, fit_rows = order[:held], order[held:]

        Z_fit = Z[fit_rows].astype(np.float64)
        constant = np.less_equal(Z_fit.std(0), (np.abs(Z_fit.mean(0)) + 1.0) * CONSTANT_SPREAD)
        kept = np.flatnonzero(np.logical_not(constant))
        dropped = np.flatnonzero(constant)
        kept_list = kept.tolist()
        if not kept_list:
            raise ValueError("ModelWatch.fit: every activation column is constant on the fitting rows")

        layer_widths = _block_sizes(self.recipe, kept_list)
        S_fit, S_held = _float32_rows(S[fit_rows]), _float32_rows(S[held_rows])
        Z_fit = _float32_rows(np.take(Z[fit_rows], kept, axis=1))
        Z_held = _float32_rows(np.take(Z[held_rows], kept, axis=1))
        shapers = None
        # Activations with rows enough to spare are kept as they are: shaping would whiten
        # nearly all of them (a LeNet-5's mismatch AUROC, 0.98 raw, fell to 0.74 whitened in
        # full).
        if self.shaping == "auto" and Z_fit.shape[1] * SUPPORTED_ROWS_PER_COLUMN > len(fit_rows):
            try:
                shapers = WatchShaping.fit(S_fit, Z_fit, layer_widths,
                                           _rows_per_column(len(fit_rows), len(layer_widths)))
            except ValueError as error:
                raise ValueError(f"ModelWatch.fit: {error}, or pass shaping=None") from error
            monitor_fit, monitor_held = shapers.monitor_rows(S_fit, Z_fit), shapers.monitor_rows(S_held, Z_held)
        else:
            monitor_fit, monitor_held = (S_fit, Z_fit), (S_held, Z_held)

        settings = dict(self.monitor_settings)
        settings.setdefault("random_state", self.random_state)
        settings["block_sizes"] = tuple(shapers.activations.block_sizes) if shapers else layer_widths
        monitor = BlockwiseAssociationMonitor(**settings)
        monitor.fit(*monitor_fit, progress=show and _has_tqdm())
        association = monitor.score_batch(*monitor_held)
        if not np.isfinite(association).all():
            raise ValueError(f"ModelWatch.fit: {int(np.sum(~np.isfinite(association)))} of the {held} held-out "
                             "scores are not finite numbers (the monitor overflowed on them), so no threshold can be "
                             "set; fit on more samples or on smaller activations")
        alarm = CombinedAlarm(rate)
        # the novelty views read the raw rows: see _watch_alarm
        held_scores = alarm.fit(association, S_fit, Z_fit, S_held, Z_held)

        self.monitor = monitor
        self.shapers = shapers
        self.alarm = alarm
        self.kept_columns = kept_list
        self.dropped_columns = dropped.tolist()
        self.tau = alarm.tau
        self.heldout_false_alarm_rate = alarm.heldout_false_alarm_rate
        return held_scores

    def features(self, batch: Any, *, forward: bool = True, shaped: bool = True) -> Tuple[np.ndarray, np.ndarray]:
        """(S, Z) of one batch, or of several side by side: float32, C-contiguous, the dropped
        columns left out of Z. Shaped (the default), they are what the monitor reads, so that
        `watch.monitor.score_batch(*watch.features(batch))` is the monitor's own association
        score; a sample whose raw context or activations hold NaN or infinity has shaped rows of
        NaN, which the monitor scores +inf.

        Parameters
        ----------
        batch : Any
            One batch, or an iterable of batches, as `score` takes them.
        forward : bool, keyword-only, default=True
            Whether the watch runs the model itself or reads the caller's latest pass, as in
            `score`.
        shaped : bool, keyword-only, default=True
            The shaped features (True) or the raw context and kept activation columns (False);
            the same with `shaping=None`.

        Returns
        -------
        tuple of numpy.ndarray
            The context rows `S` and the activation rows `Z` of the batch's samples.
        """
        S, Z = self._monitor_rows("features", batch, forward)
        if _flag(shaped, "shaped", "features") and self.shapers is not None:
            return self.shapers.monitor_rows(S, Z)
        return S, Z

    def score(self, batch: Any, *, forward: bool = True, threads: int = 1, explain: bool = False
              ) -> Union[Tuple[np.ndarray, np.ndarray], WatchScores]:
        """Score one batch, or several, and return (scores, alarms): the combined float64 score
        of every sample (see the class docstring) and whether it exceeds `tau`.

        One batch is a tensor, a mapping (a tokenizer's or image processor's output, a dict) or a
        tuple/list (inputs, labels, ...) whose first item is one of those; a DataLoader, a
        generator, or a tuple/list whose items all have one form (all tensors of one rank, all
        mappings, all tuples) is a sequence of batches, scored in order. So an autoencoder's
        batch (inputs, inputs) reads as two batches: pass its inputs alone. Anything else is
        refused, saying what was given.

        With `forward=True` the watch runs the model on each batch itself (in evaluation mode,
        without gradients, one pass at a time, the model's modes and buffers left as they were).
        With `forward=False` it runs nothing and scores the activations that this thread's
        latest call of the model kept, which must have been given this batch's tensors: a server
        that calls `model(**batch)` scores that very pass with `score(batch, forward=False)`.
        Scoring a model in training mode that way warns once, since dropout and batch statistics
        make its scores noisy. A watched layer that did not run in the pass is refused, named.
        A sample whose context or activations hold NaN or infinity scores +inf and raises an
        alarm, its reason "input" or "activations".

        Parameters
        ----------
        batch : Any
            One batch, or an iterable of batches (one batch only with `forward=False`).
        forward : bool, keyword-only, default=True
            Run the model on the batch (True) or read the caller's latest pass of it (False).
        threads : int, keyword-only, default=1
            Native threads that share the monitor's scoring (passed to `score_batch`) and the
            alarm's novelty views; 0 means every core this process may run on.
        explain : bool, keyword-only, default=False
            Also say why: return a `WatchScores` (scores, alarms, reasons, views) instead of the
            pair. `reasons[i]` is the view that raised sample i's alarm ("association": its
            activations do not fit its input; "activations": they are unusual; "input": the
            input is unusual, named first wherever its view alone is past `tau`), "" for a
            sample without alarm; `views` maps each view to its own float64 score
            (`views["association"]` is the monitor's).

        Returns
        -------
        tuple of numpy.ndarray, or WatchScores
            The float64 scores and the boolean alarms (score > `tau`), one per sample.
        """
        explained = _flag(explain, "explain", "score")
        S, Z = self._monitor_rows("score", batch, forward)
        result = self._scored(S, Z, threads)
        return result if explained else (result.scores, result.alarms)

    def score_rows(self, S: Any, Z: Any, *, threads: int = 1, explain: bool = False
                   ) -> Union[Tuple[np.ndarray, np.ndarray], WatchScores]:
        """Score rows captured earlier, as `features(batch, shaped=False)` gives them (the raw
        context and the kept activation columns), exactly as `score` scores the batch they came
        from; `threads` and `explain` as in `score`.

        Parameters
        ----------
        S, Z : array-like
            (samples, context width) and (samples, len(kept_columns)) real matrices.

        Returns
        -------
        tuple of numpy.ndarray, or WatchScores
            As `score` returns them.
        """
        self._require_fitted("score_rows")
        explained = _flag(explain, "explain", "score_rows")
        S_rows, Z_rows = _float32_rows(S), _float32_rows(Z)
        if S_rows.ndim != 2 or Z_rows.ndim != 2 or len(S_rows) != len(Z_rows):
            raise ValueError(f"ModelWatch.score_rows: S and Z must be matrices of one row per sample, got shapes "
                             f"{S_rows.shape} and {Z_rows.shape}")
        if Z_rows.shape[1] != len(self.kept_columns):
            raise ValueError(f"ModelWatch.score_rows: Z must have the {len(self.kept_columns)} kept activation "
                             f"columns (features(batch, shaped=False) gives them), got {Z_rows.shape[1]}")
        result = self._scored(S_rows, Z_rows, threads)
        return result if explained else (result.scores, result.alarms)

    def _scored(self, S: np.ndarray, Z: np.ndarray, threads: int) -> WatchScores:
        """Every view's score and the combined one of the raw rows (S, Z); rows that hold NaN or
        infinity are infinitely unusual."""
        bad_S, bad_Z = ~np.isfinite(S).all(1), ~np.isfinite(Z).all(1)
        good = np.flatnonzero(~(bad_S | bad_Z))
        count = len(S)
        scores = np.full(count, np.inf)
        alarms = np.ones(count, dtype=bool)
        reasons = np.where(bad_Z, "activations", "input").astype(REASON_DTYPE)
        views = {name: np.full(count, np.inf) for name in VIEWS}
        S_good, Z_good = S[good], Z[good]
        if self.shapers is not None:
            monitor_S, monitor_Z = self.shapers.monitor_rows(S_good, Z_good)
        else:
            monitor_S, monitor_Z = S_good, Z_good
        if len(good):
            association = self.monitor.score_batch(monitor_S, monitor_Z, threads=threads)
            combined, _, raised_by, view_scores = self.alarm.explain(association, S_good, Z_good, threads)
            raised = np.greater(combined, self.tau)
            scores[good], alarms[good] = combined, raised
            reasons[good] = np.where(raised, raised_by.astype(REASON_DTYPE), "")
            for name in VIEWS:
                views[name][good] = view_scores[name]
        return WatchScores(scores, alarms, reasons, views)

    def _rows(self, operation: str, batches: Any, forward: bool, progress: bool = False
              ) -> Tuple[List[np.ndarray], List[np.ndarray]]:
        """(S, Z) of every batch given, with every feature column of every layer in the recipe."""
        items, single = _watch_features.batches_of(batches, operation)
        if not forward and not single:
            raise TypeError(f"ModelWatch.{operation}: forward=False reads the model's latest pass, which ran on one "
                            f"batch; got {type_name(batches)}, which holds several: pass the one batch")
        S_parts, Z_parts = [], []
        for index, batch in enumerate(_progress_bar(items, progress, f"ModelWatch.{operation}: capture")):
            inputs = _watch_features.model_input(batch, operation, index)
            outputs = self._own_pass(inputs) if forward else self._callers_pass(operation, inputs)
            with torch.no_grad():
                Z = _watch_features.captured_rows(self.recipe, outputs, _watch_features.attention_mask(inputs))
                S_parts.append(_watch_context.context_rows(self.context, self.context_kind, inputs, self.model,
                                                           Z.shape[0]))
            Z_parts.append(Z)
        if not S_parts:
            raise ValueError(f"ModelWatch.{operation}: no batches")
        return S_parts, Z_parts

    def _own_pass(self, inputs: Any) -> Dict[str, Any]:
        """The watched layers' outputs of a pass that the watch runs itself. The lock keeps one
        thread's switch to evaluation mode and back from overlapping another's."""
        with self._pass_lock:
            try:
                with evaluation_pass(self.model):
                    _watch_features.run_model(self.model, inputs)
                return self._capture.latest() or {}
            finally:
                self._capture.forget()

    def _callers_pass(self, operation: str, inputs: Any) -> Dict[str, Any]:
        """The watched layers' outputs of this thread's latest call of the model, which must have
        been given this batch's tensors."""
        outputs = self._capture.latest()
        if outputs is None:
            raise RuntimeError(f"ModelWatch.{operation}: forward=False reads the model's latest pass in this thread, "
                               "and there is none (the model has not been called in this thread since the watch "
                               "was made or ran its own pass); call the model on the batch first, or use "
                               "forward=True")
        if not self._capture.ran_on(_watch_features.batch_tensors(inputs)):
            raise ValueError(f"ModelWatch.{operation}: the model's latest pass in this thread was not given this "
                             "batch's tensors; with forward=False pass the batch the model was called with (the "
                             "same tensor objects), or use forward=True")
        if not self._warned_training and _watch_features.any_module_training(self.model):
            self._warned_training = True
            warnings.warn("ModelWatch: the model is in training mode, so dropout and batch statistics make the "
                          "scores of its passes noisy; call model.eval() before the passes the watch reads, or "
                          "score with forward=True (the watch's own passes run in evaluation mode)",
                          RuntimeWarning, stacklevel=5)
        return outputs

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
        JSON object) are refused, saying to fit again: their tau is not the combined alarm's.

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
        watch._attach(model)
        return watch

    def close(self) -> None:
        """Remove the watch's hooks from the model and set `closed`; a closed watch fits and scores
        nothing (it raises RuntimeError saying it is closed) but can still be saved."""
        self._capture.close()
        self.closed = True
        _OPEN_WATCHES.discard(self)

    def _monitor_rows(self, operation: str, batch: Any, forward: bool) -> Tuple[np.ndarray, np.ndarray]:
        """(S, Z) of the batches given, with Z's dropped columns left out, from an open, fitted watch."""
        self._require_open(operation)
        self._require_fitted(operation)
        S_parts, Z_parts = self._rows(operation, batch, _flag(forward, "forward", operation))
        return np.concatenate(S_parts), _float32_rows(np.take(np.concatenate(Z_parts), self.kept_columns, axis=1))

    # Checked before `_require_fitted`: once the hooks are gone no layer output arrives, and a
    # missing output would otherwise read as a layer that did not run.
    def _require_open(self, operation: str) -> None:
        if self.closed:
            raise RuntimeError(f"ModelWatch.{operation}: the watch is closed (close() removed its hooks); "
                               "ModelWatch.load hooks the model again")

    def _require_fitted(self, operation: str) -> None:
        if self.monitor is None:
            raise RuntimeError(f"ModelWatch.{operation}: the watch is not fitted (call fit or load)")
