"""A model watch in one JSON file: everything but the model, checked on the way back in so that a
damaged or foreign file is refused before any of it is used."""

from __future__ import annotations

import contextlib
import json
import os
from typing import Any

from zeptrel.core._watch_features import CONTEXT_KINDS, RULES
from zeptrel.core.kelvane import BlockwiseAssociationMonitor

FORMAT = "zeptrel_model_watch_v1"
# Attributes written to the file as they are, beside the monitor's dictionary.
PLAIN_KEYS = ("layers", "recipe", "context_kind", "dropped_columns", "holdout_share", "false_alarm_rate",
              "random_state", "tau", "heldout_false_alarm_rate")
MAX_LAYER_WIDTH = 1 << 40


def write_watch(path: str | os.PathLike, watch: Any) -> None:
    """Writes `watch` beside `path` and moves it into place, so a failure leaves no partial file."""
    saved = {"format": FORMAT}
    for key in PLAIN_KEYS:
        saved[key] = getattr(watch, key)
    saved["monitor"] = watch.monitor.to_dict()
    text = json.dumps(saved)
    destination = os.fspath(path)
    partial = destination + ".partial"
    try:
        with open(partial, "w", encoding="utf-8") as file:
            file.write(text)
        os.replace(partial, destination)
    except BaseException:
        # The original failure is what the caller needs to see; a partial file that cannot be
        # removed either changes nothing about it.
        with contextlib.suppress(OSError):
            os.remove(partial)
        raise


class _Refusal:
    """The error a file that cannot be used gives, naming the file and the reason, and the checks
    of single fields that raise it."""

    def __init__(self, path: str | bytes):
        self.path = path

    def __call__(self, why: str) -> ValueError:
        return ValueError(f"ModelWatch.load: {self.path!r} is not a usable saved model watch: {why}")

    def field(self, saved: dict, key: str, kind: type) -> Any:
        value = saved.get(key)
        if not isinstance(value, kind) or (kind is int and isinstance(value, bool)):
            raise self(f"'{key}' is missing or not a {kind.__name__}")
        return value

    def number(self, saved: dict, key: str) -> float:
        value = saved.get(key)
        if isinstance(value, bool) or not isinstance(value, (float, int)):
            raise self(f"'{key}' is missing or not a number")
        return float(value)


def _recipe_width(recipe: list, layers: list, refuse: _Refusal) -> int:
    """The total width of Z; checks every recipe entry against its layer name."""
    if len(recipe) != len(layers) or not layers:
        raise refuse("'recipe' must hold one entry per layer")
    total = 0
    for entry, layer in zip(recipe, layers):
        if not isinstance(layer, str):
            raise refuse("a layer name is not a string")
        if not isinstance(entry, dict):
            raise refuse("a recipe entry is not an object")
        name = refuse.field(entry, "layer", str)
        rule = refuse.field(entry, "rule", str)
        width = refuse.field(entry, "width", int)
        if name != layer:
            raise refuse("the recipe's layers differ from 'layers'")
        if rule not in RULES:
            raise refuse("a recipe entry has an unknown rule")
        if not 1 <= width <= MAX_LAYER_WIDTH:
            raise refuse("a recipe entry has an impossible width")
        total += width
    return total


def _kept_columns(dropped: list, total: int, refuse: _Refusal) -> list[int]:
    """The complement of the dropped columns, which must increase and lie inside [0, total)."""
    kept = []
    following = 0
    for column in dropped:
        if type(column) is not int:
            raise refuse("a dropped column is not an integer")
        if column < following or column >= total:
            raise refuse("'dropped_columns' must increase and lie inside Z")
        kept.extend(range(following, column))
        following = column + 1
    kept.extend(range(following, total))
    return kept


def read_watch(path: str | os.PathLike, with_context: bool) -> dict[str, Any]:
    """The attributes of the watch saved at `path`: every saved key, the rebuilt `monitor` and the
    `kept_columns`. `with_context` says whether the caller brings a context function, which a
    watch fitted with one needs and any other refuses."""
    destination = os.fspath(path)
    refuse = _Refusal(destination)
    with open(destination, "r", encoding="utf-8") as file:
        try:
            saved = json.load(file)
        except ValueError:
            raise refuse("it is not JSON") from None
    if not isinstance(saved, dict):
        raise refuse("it does not hold an object")
    if saved.get("format") != FORMAT:
        raise refuse(f"its format tag is not {FORMAT}")

    layers = refuse.field(saved, "layers", list)
    recipe = refuse.field(saved, "recipe", list)
    total = _recipe_width(recipe, layers, refuse)
    kept = _kept_columns(refuse.field(saved, "dropped_columns", list), total, refuse)
    kind = refuse.field(saved, "context_kind", str)
    if kind not in CONTEXT_KINDS:
        raise refuse("'context_kind' is unknown")
    if (kind == "custom") != with_context:
        raise ValueError("ModelWatch.load: this watch was fitted with a context function; pass it as context="
                         if kind == "custom" else
                         "ModelWatch.load: this watch uses the default context; pass no context")
    tau = refuse.number(saved, "tau")
    for key in ("holdout_share", "false_alarm_rate", "heldout_false_alarm_rate"):
        refuse.number(saved, key)
    refuse.field(saved, "random_state", int)
    monitor = BlockwiseAssociationMonitor.from_dict(refuse.field(saved, "monitor", dict))
    if sum(int(size) for size in monitor.block_sizes) != len(kept):
        raise refuse("the monitor's blocks do not cover the kept columns")

    state = {key: saved[key] for key in PLAIN_KEYS}
    state["tau"] = tau
    state["monitor"] = monitor
    state["kept_columns"] = kept
    return state
