"""How a watched model's batches become rows: batches and the model's input told apart in what a
caller passes, the watched layers' outputs kept per thread, the passes the watch runs itself and
the feature rule of each layer's output.

Everything is computed by PyTorch on the batch's own device; only the finished rows come back to
the CPU."""

from __future__ import annotations

import contextlib
import threading
import weakref
from collections.abc import Iterable, Mapping
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

import numpy as np
import torch
from torch import nn

RULES = ("vector", "token_mean", "channel_mean")


def type_name(value: Any) -> str:
    """The name the interpreter's own messages give `value`'s type: a built-in or extension type
    with its module ("numpy.float64"), a class defined in Python by its name alone."""
    kind = type(value)
    heap_type = bool(kind.__flags__ & (1 << 9))
    if heap_type or kind.__module__ == "builtins":
        return kind.__name__
    return f"{kind.__module__}.{kind.__qualname__}"


BATCH_FORMS = ("a tensor, a mapping of keyword arguments (a tokenizer's or image processor's output, a "
               "collator's dict) or a tuple/list (inputs, labels, ...) whose first item is one of those")


def is_model_input(value: Any) -> bool:
    """Whether `value` is what the model is called with: a tensor (the one argument) or a mapping
    (the keyword arguments)."""
    return isinstance(value, (torch.Tensor, Mapping))


def example_input(batch: Any) -> Any:
    """The model's input in the one batch a watch is made from; anything but one batch is refused,
    a loader with a hint on taking a batch from it."""
    if is_model_input(batch):
        return batch
    if isinstance(batch, (tuple, list)) and batch and is_model_input(batch[0]):
        return batch[0]
    hint = (": pass one of its batches, for example next(iter(loader))"
            if isinstance(batch, Iterable) and not isinstance(batch, (str, bytes, tuple, list, np.ndarray)) else "")
    raise TypeError(f"ModelWatch: example_batch must be one batch, {BATCH_FORMS}; got {type_name(batch)}{hint}")


def _alike(first: Any, other: Any) -> bool:
    """Whether `other` has the form of `first`, as the batches of one list do and a batch's labels
    mostly do not."""
    if isinstance(first, Mapping):
        return isinstance(other, Mapping)
    if isinstance(first, (tuple, list)):
        return isinstance(other, (tuple, list))
    return (isinstance(first, torch.Tensor) and isinstance(other, torch.Tensor) and first.dim() == other.dim()
            and first.is_floating_point() == other.is_floating_point())


def batches_of(value: Any, operation: str) -> Tuple[Iterable[Any], bool]:
    """(batches, whether `value` is one batch). One batch is a tensor, a mapping, or a tuple/list
    whose first item is one of those and whose other items are not all of its form (labels); a
    tuple/list of items of one form, a loader, a generator and any other iterable are batches."""
    if is_model_input(value):
        return (value,), True
    if isinstance(value, (tuple, list)):
        if value and is_model_input(value[0]) and not (len(value) > 1 and all(_alike(value[0], v) for v in value[1:])):
            return (value,), True
        return value, False
    if isinstance(value, Iterable) and not isinstance(value, (str, bytes, np.ndarray)):
        return value, False
    raise TypeError(f"ModelWatch.{operation}: expected one batch ({BATCH_FORMS}) or an iterable of batches (a "
                    f"DataLoader, a list, a generator); got {type_name(value)}")


def model_input(batch: Any, operation: str, index: int) -> Any:
    """The model's input in batch number `index` of a call."""
    if is_model_input(batch):
        return batch
    if isinstance(batch, (tuple, list)) and batch and is_model_input(batch[0]):
        return batch[0]
    raise TypeError(f"ModelWatch.{operation}: batch {index} is {type_name(batch)}, not a batch ({BATCH_FORMS})")


def run_model(model: nn.Module, model_input: Any) -> Any:
    """Calls the model on its input: a mapping as keyword arguments, a tensor as the one argument."""
    if isinstance(model_input, Mapping):
        return model(**model_input)
    return model(model_input)


def batch_tensors(model_input: Any) -> list:
    """The tensors the model is called with for this input."""
    if isinstance(model_input, Mapping):
        return [value for value in model_input.values() if isinstance(value, torch.Tensor)]
    return [model_input]


def attention_mask(model_input: Any) -> Optional[torch.Tensor]:
    """The attention mask of a mapping input, or None."""
    if not isinstance(model_input, Mapping):
        return None
    mask = model_input.get("attention_mask")
    if mask is None:
        return None
    if not isinstance(mask, torch.Tensor) or mask.dim() != 2:
        raise ValueError(f"ModelWatch: the batch's attention_mask must be a (batch, tokens) tensor, got {mask!r}")
    return mask


def rule_for_rank(rank: int, layer: str) -> str:
    """The feature rule for a layer output of `rank` dimensions."""
    if rank == 2:
        return "vector"
    if rank == 3:
        return "token_mean"
    if rank >= 4:
        return "channel_mean"
    raise ValueError(f"ModelWatch: layer {layer!r} returned a tensor of {rank} dimension(s); a watched layer "
                     "needs (batch, width) or more")


def to_float32_cpu(tensor: torch.Tensor) -> torch.Tensor:
    return tensor.detach().to("cpu", torch.float32)


def masked_token_mean(values: torch.Tensor, weights: torch.Tensor) -> torch.Tensor:
    """The mean over tokens of `values` (batch, tokens, width) weighted by `weights` (batch,
    tokens), a sequence with no weight giving zeros. A batched matrix product: a weighted sum
    through `values * weights` would build a temporary as large as the layer's output (55 MB for
    32 padded sentences of a DistilBERT) and take ten times as long."""
    sums = torch.bmm(weights.unsqueeze(1), values).squeeze(1)
    return sums.div(weights.sum(1, keepdim=True).clamp_min(1.0))


def layer_features(output: Any, rule: str, mask: Optional[torch.Tensor], layer: str) -> torch.Tensor:
    """One layer's output as a (batch, width) float32 CPU tensor under its rule."""
    if not isinstance(output, torch.Tensor):
        raise ValueError(f"ModelWatch: layer {layer!r} returned {type_name(output)}, not a tensor; a watched layer "
                         "must return a tensor of shape (batch, width) or more")
    if rule_for_rank(output.dim(), layer) != rule:
        raise ValueError(f"ModelWatch: layer {layer!r} returned a tensor of shape {output.shape!r}, which its "
                         f"recorded rule '{rule}' does not read")
    values = output.detach().float()
    if rule == "vector":
        features = values
    elif rule == "channel_mean":
        features = values.flatten(2).mean(2)
    elif mask is not None and mask.shape[0] == values.shape[0] and mask.shape[1] == values.shape[1]:
        features = masked_token_mean(values, mask.to(values.device, values.dtype))
    else:
        features = values.mean(1)
    return to_float32_cpu(features)


def _detached(layer: str, output: Any) -> Any:
    return output.detach() if isinstance(output, torch.Tensor) else output


class LayerCapture:
    """The latest output of each named layer of a model, kept per thread.

    Every thread that runs the model reads the outputs of its own latest pass, whatever other
    threads run meanwhile. A call of the whole model first forgets the previous pass's outputs, so
    a layer that did not run in a pass (an early exit, a switched-off branch, a module replaced
    since the hooks were attached) is missing from it rather than stale. `keep(layer, output)`
    makes what is kept of an output (by default the output, detached)."""

    def __init__(self, model: nn.Module, layers: List[str], keep: Callable[[str, Any], Any] = _detached) -> None:
        self._local = threading.local()
        self._keep = keep
        self._handles: list = []
        modules = dict(model.named_modules())
        try:
            # Prepended, so that the inputs recorded are the ones the caller passed.
            self._handles.append(model.register_forward_pre_hook(self._start_pass, prepend=True, with_kwargs=True))
            for layer in layers:
                self._handles.append(modules[layer].register_forward_hook(self._keeper(layer)))
        except BaseException:
            self.close()
            raise

    def _start_pass(self, module: nn.Module, args: tuple, kwargs: dict) -> None:
        self._local.outputs = {}
        # Weak references: an identity check that a freed and reallocated tensor cannot pass.
        self._local.inputs = [weakref.ref(value) for value in (*args, *kwargs.values())
                              if isinstance(value, torch.Tensor)]

    def _keeper(self, layer: str) -> Callable[..., None]:
        def hook(module: nn.Module, args: tuple, output: Any) -> None:
            outputs = getattr(self._local, "outputs", None)
            if outputs is None:  # the layer ran on its own, outside a call of the whole model
                outputs = self._local.outputs = {}
            outputs[layer] = self._keep(layer, output)

        return hook

    def latest(self) -> Optional[Dict[str, Any]]:
        """What this thread's latest pass kept, by layer; None when the model has not run in this
        thread since the capture began or since `forget`."""
        return getattr(self._local, "outputs", None)

    def ran_on(self, tensors: List[torch.Tensor]) -> bool:
        """Whether this thread's latest call of the model was given one of `tensors`."""
        inputs = getattr(self._local, "inputs", ())
        return any(reference() is tensor for reference in inputs for tensor in tensors)

    def forget(self) -> None:
        """Drops this thread's kept outputs, which frees their memory."""
        self._local.__dict__.clear()

    def close(self) -> None:
        """Removes every hook; what any thread kept is dropped with the capture."""
        handles, self._handles = self._handles, []
        for handle in handles:
            handle.remove()


@contextlib.contextmanager
def evaluation_pass(model: nn.Module) -> Iterator[None]:
    """Runs the block with every module of `model` in evaluation mode and without gradients, then
    gives each module back the mode it had, whether or not the block raised. Modes are read and
    set as the `training` attributes themselves, so a model's own `train()` that does more than
    set them (freezing some layers, say) is neither called nor undone."""
    modes = [(module, module.training) for module in model.modules()]
    try:
        for module, _ in modes:
            module.training = False
        with torch.no_grad():
            yield
    finally:
        for module, training in modes:
            module.training = training


def any_module_training(model: nn.Module) -> bool:
    """Whether any module of `model` is in training mode: `model.modules()` without the dotted
    names that it builds for every module, so that a check on every call costs a few
    microseconds. Read afresh each time, so modules added, removed or switched since are seen."""
    pending, seen = [model], {id(model)}
    for module in pending:
        if module.training:
            return True
        for child in module._modules.values():
            if child is not None and id(child) not in seen:
                seen.add(id(child))
                pending.append(child)
    return False


def probe_keep(mask: Optional[torch.Tensor]) -> Callable[[str, Any], Any]:
    """What a probe pass keeps of a layer's output: (rule, features) for a tensor of two or more
    dimensions, otherwise a description of what the layer returned, for the error a watched layer
    of that kind gets. Reducing in the hook keeps a pass over every layer of a large model small."""
    def keep(layer: str, output: Any) -> Any:
        if isinstance(output, torch.Tensor) and output.dim() >= 2:
            rule = rule_for_rank(output.dim(), layer)
            return rule, layer_features(output, rule, mask, layer)
        if isinstance(output, torch.Tensor):
            return f"a tensor of shape {tuple(output.shape)}"
        return type_name(output)

    return keep


def recipe_for(probed: Dict[str, Any], layers: List[str]) -> Tuple[List[Dict[str, Any]], Dict[str, torch.Tensor]]:
    """Each layer's entry in a watch's recipe (its name, the rule its output's rank asks for and the
    width of the features that rule gives) and its features, from what a probe pass kept."""
    recipe = []
    features = {}
    for layer in layers:
        kept = probed.get(layer)
        if kept is None:
            raise ValueError(f"ModelWatch: layer {layer!r} did not run for the example batch")
        if isinstance(kept, str):
            raise ValueError(f"ModelWatch: layer {layer!r} returned {kept} for the example batch; a watched layer "
                             "must return a tensor of shape (batch, width) or more")
        rule, features[layer] = kept
        recipe.append({"layer": layer, "rule": rule, "width": features[layer].shape[1]})
    return recipe, features


def activation_rows(recipe: List[Dict[str, Any]], features_of: Callable[[Dict[str, Any]], torch.Tensor]) -> np.ndarray:
    """Z: every layer's features side by side, checked against the recipe's widths and for one row
    per sample in every layer. `features_of(entry)` gives a recipe entry's (batch, width) features."""
    parts = []
    rows = -1
    for entry in recipe:
        layer = entry["layer"]
        features = features_of(entry)
        width, recorded = features.shape[1], entry["width"]
        if width != recorded:
            raise ValueError(f"ModelWatch: layer {layer!r} gave {width} features per sample, the watch records "
                             f"{recorded}")
        if rows >= 0 and features.shape[0] != rows:
            raise ValueError(f"ModelWatch: layer {layer!r} gave {features.shape[0]} rows, an earlier layer {rows}")
        rows = features.shape[0]
        parts.append(features)
    return torch.cat(parts, 1).numpy()


def captured_rows(recipe: List[Dict[str, Any]], outputs: Dict[str, Any], mask: Optional[torch.Tensor]) -> np.ndarray:
    """Z from the outputs one pass kept; a watched layer missing from them is refused, named."""
    def features_of(entry: Dict[str, Any]) -> torch.Tensor:
        layer = entry["layer"]
        if layer not in outputs:
            raise ValueError(f"ModelWatch: layer {layer!r} did not run in the model's pass on this batch (an early "
                             "exit, a switched-off branch or a module replaced since the watch was made); the watch "
                             "reads only passes in which every watched layer ran")
        return layer_features(outputs[layer], entry["rule"], mask, layer)

    return activation_rows(recipe, features_of)
