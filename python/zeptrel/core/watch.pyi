"""A model watch: capture, features, context, monitor, threshold and alarms in one object."""

import os
from typing import Any, Callable, Dict, Iterable, List, Optional, Tuple, Union

import numpy as np
from torch import nn

from zeptrel.core.instrumentor import AutoInstrumentor
from zeptrel.core.kelvane import BlockwiseAssociationMonitor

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
    refuses to fit, score or give features, saying so, and can still be saved."""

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
    def __init__(
        self,
        model: nn.Module,
        example_batch: Any,
        context: Optional[Callable[[Any], Any]] = None,
        holdout_share: float = 0.2,
        false_alarm_rate: float = 0.01,
        random_state: int = 0,
        monitor_settings: Optional[Dict[str, Any]] = None,
    ) -> None: ...
    def fit(self, batches: Iterable[Any]) -> np.ndarray:
        """Fit on clean batches (a DataLoader, a list of batches; a single tensor or dict is one
        batch) and return the held-out rows' scores.

        The rows are shuffled with `random_state`; a `holdout_share` of them is held out and the rest
        fit a `BlockwiseAssociationMonitor` (its settings from `monitor_settings`, one block per layer).
        Columns constant on the fitting rows (spread at most 1e-6 x (1 + |mean|)) are dropped first
        and listed in `dropped_columns`. `tau` is the ceil((n + 1)(1 - false_alarm_rate))-th smallest
        held-out score (the largest when fewer rows allow no such rank), so new clean data crosses it
        at most `false_alarm_rate` of the time; `heldout_false_alarm_rate` is the share of held-out
        rows above it. The monitor's own `tau`, set from its training rows, is left as it is."""
    def features(self, batch: Any) -> Tuple[np.ndarray, np.ndarray]:
        """(S, Z) of one batch as the fitted monitor sees them: float32, C-contiguous, the
        dropped columns left out of Z."""
    def score(self, batch: Any) -> Tuple[np.ndarray, np.ndarray]:
        """Run the model on one batch and return (scores, alarms): the monitor's float64 score
        of every sample and whether it exceeds `tau`."""
    def save(self, path: Union[str, os.PathLike]) -> None:
        """Write the fitted watch to one JSON file: the monitor dictionary, the layer names, the
        feature recipe, the context kind, the dropped columns and the threshold. The file is
        written beside its destination and moved into place, so a failure leaves no partial file."""
    @staticmethod
    def load(
        path: Union[str, os.PathLike], model: nn.Module, context: Optional[Callable[[Any], Any]] = None
    ) -> ModelWatch:
        """Rebuild a watch saved with `save` on `model` (the same network; its weights are not in
        the file), hooking the saved layers. A watch fitted with a context function needs the
        same function again; one fitted with a default context takes none."""
    def close(self) -> None:
        """Remove the watch's hooks from the model and set `closed`; a closed watch fits and scores
        nothing (it raises RuntimeError saying it is closed) but can still be saved."""
