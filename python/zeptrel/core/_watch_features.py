"""How a watched model's batches become rows: batches and the model's input told apart in what a
caller passes, the watched layers' outputs kept per thread, the passes the watch runs itself, the
feature rule of each layer's output, and the default contexts for images and tokens.

Everything is computed by PyTorch on the batch's own device; only the finished rows come back to
the CPU."""

from __future__ import annotations

import contextlib
import functools
import math
import threading
import weakref
from collections.abc import Iterable, Mapping
from typing import Any, Callable, Dict, Iterator, List, NamedTuple, Optional, Tuple

import numpy as np
import torch
from torch import nn

THUMBNAIL_SIDE = 4  # image context: a 4x4 thumbnail per channel
TOKEN_BUCKETS = 64  # token context: hashed bag of token ids
# Knuth's multiplicative hash spreads neighbouring token ids over the buckets; ids stay far below
# 2**31, so the product fits in int64.
TOKEN_HASH = 2654435761
HASH_MODULUS = 4294967296

RULES = ("vector", "token_mean", "channel_mean")
CONTEXT_KINDS = ("image", "tokens", "token_embedding", "custom")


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


def input_embedding_table(model: nn.Module) -> Optional[torch.Tensor]:
    """The model's input embedding table (`get_input_embeddings().weight`, detached), or None when
    the model has no such 2-D float table."""
    # getattr with a default passes on only AttributeError: a module's __getattr__ is Python code,
    # and a Ctrl-C raised there must reach the caller.
    get_input_embeddings = getattr(model, "get_input_embeddings", None)
    if get_input_embeddings is None:
        return None
    try:
        embeddings = get_input_embeddings()
    except NotImplementedError:  # models that declare the method but keep no table
        return None
    if embeddings is None:
        return None
    weight = getattr(embeddings, "weight", None)
    if not isinstance(weight, torch.Tensor) or weight.dim() != 2 or not weight.is_floating_point():
        return None
    return weight.detach()


def _images(model_input: Any) -> Any:
    """The images of an input: the tensor itself, or a mapping's `pixel_values`."""
    return model_input.get("pixel_values") if isinstance(model_input, Mapping) else model_input


def default_context_kind(model_input: Any, model: nn.Module) -> str:
    """"image" for float image batches, given as the tensor or as a mapping's `pixel_values`; for
    mappings with integer `input_ids`, "token_embedding" when the model has an input embedding
    table, else "tokens" (hashed token ids). ValueError when there is none."""
    images = _images(model_input)
    if isinstance(images, torch.Tensor) and images.dim() == 4 and images.is_floating_point():
        return "image"
    if isinstance(model_input, Mapping):
        ids = model_input.get("input_ids")
        if isinstance(ids, torch.Tensor) and ids.dim() == 2 and not ids.is_floating_point():
            return "tokens" if input_embedding_table(model) is None else "token_embedding"
    raise ValueError("ModelWatch: no default context for this input (defaults exist for float image batches "
                     "(batch, channels, height, width), as a tensor or a mapping's 'pixel_values', and for "
                     "mappings with integer 'input_ids' (batch, tokens)); pass context=, a function from the "
                     "model's input to a (batch, features) array")


# Rows whose squared mean exceeds this many times their variance lose more than about one digit
# of the variance to cancellation in the sum-of-squares formula, so they are recomputed around
# their mean.
CANCELLATION = 10.0


def pooling_windows(side: int) -> Tuple[Tuple[int, int], ...]:
    """The [start, end) pixel ranges that adaptive average pooling of `side` pixels to
    THUMBNAIL_SIDE cells averages: floor(i * side / 4) to ceil((i + 1) * side / 4), so that
    neighbouring windows of a side not divisible by 4 can share the pixel where they meet."""
    return tuple((cell * side // THUMBNAIL_SIDE, -(-(cell + 1) * side // THUMBNAIL_SIDE))
                 for cell in range(THUMBNAIL_SIDE))


def _members(windows: Tuple[Tuple[int, int], ...], parts: List[Tuple[int, int]]) -> List[List[float]]:
    """Which of the [first, last) `parts` each [start, end) window covers, as 0/1 rows."""
    return [[float(start <= first and last <= end) for first, last in parts] for start, end in windows]


class SidePlan(NamedTuple):
    """How one side of an image is pooled to the thumbnail's 4 cells: the lengths of the disjoint
    bands that the windows' edges cut it into, and, as float64 (parts, 4) 0/1 matrices on the
    images' device, the bands and the single pixels that each window covers."""
    band_lengths: Tuple[int, ...]
    band_members: torch.Tensor
    pixel_members: torch.Tensor


@functools.lru_cache(maxsize=64)
def _side_plan(side: int, device: torch.device) -> SidePlan:
    """The plan of a side of `side` pixels on `device`; read-only once made, so threads share it."""
    windows = pooling_windows(side)
    edges = sorted({edge for window in windows for edge in window})
    bands = list(zip(edges, edges[1:]))

    def members(parts: List[Tuple[int, int]]) -> torch.Tensor:
        return torch.tensor(_members(windows, parts), dtype=torch.float64, device=device).T.contiguous()

    return SidePlan(tuple(last - first for first, last in bands), members(bands),
                    members([(pixel, pixel + 1) for pixel in range(side)]))


def _band_sums(pixels: torch.Tensor, lengths: Tuple[int, ...], dim: int) -> torch.Tensor:
    """Sums over consecutive bands of dimension `dim`: one reduction when the bands are equal,
    one per band otherwise."""
    if len(set(lengths)) == 1:
        return pixels.unflatten(dim, (len(lengths), lengths[0])).sum(dim + 1)
    return torch.stack([band.sum(dim) for band in pixels.split(lengths, dim)], dim)


def _thumbnail_and_total(images: torch.Tensor) -> Tuple[torch.Tensor, torch.Tensor]:
    """The (batch, channels * 16) 4x4 thumbnail that adaptive_avg_pool2d gives (its windows
    exactly, its values to float rounding) and each image's float64 pixel sum, in one pass over
    the pixels. The pass sums one side over its bands, in the images' own memory order: the
    columns when their bands are equal (one reduction) and the images are not channels-last,
    else the rows, whose bands, however uneven, are runs of whole rows. The small rest (bands
    and pixels into windows, the totals) is summed in float64, one matrix product per side."""
    rows, columns = _side_plan(images.shape[2], images.device), _side_plan(images.shape[3], images.device)
    if _channels_last(images):
        bands = _band_sums(_pixel_rows(images)[0], rows.band_lengths, 1).permute(0, 3, 1, 2)
        by_columns = False
    else:
        by_columns = len(set(columns.band_lengths)) == 1
        bands = (_band_sums(images, columns.band_lengths, 3) if by_columns
                 else _band_sums(images, rows.band_lengths, 2))
    # (batch, channels, column parts, row parts), contiguous, so that each product is one GEMM
    sums = bands.transpose(2, 3).to(torch.float64, memory_format=torch.contiguous_format)
    if by_columns:
        cells = (sums @ rows.pixel_members).transpose(2, 3) @ columns.band_members
    else:
        cells = (sums @ rows.band_members).transpose(2, 3) @ columns.pixel_members
    areas = rows.pixel_members.sum(0)[:, None] * columns.pixel_members.sum(0)
    return (cells / areas).float().flatten(1), sums.sum((1, 2, 3))


def _pixel_rows(images: torch.Tensor) -> Tuple[torch.Tensor, Tuple[int, ...]]:
    """The images as rows of pixels in their memory order, and the dimensions that a row spans:
    (batch, height, width, channels) and its last two for channels-last images, else the images
    and their last dimension."""
    if _channels_last(images):
        return images.permute(0, 2, 3, 1), (2, 3)
    return images, (3,)


def _channels_last(images: torch.Tensor) -> bool:
    return images.is_contiguous(memory_format=torch.channels_last) and not images.is_contiguous()


def _sum_of_squares(images: torch.Tensor) -> torch.Tensor:
    """Each image's float64 sum of squared pixels: float32 norms of its rows of pixels, squared and
    summed in float64, so that a large image loses no more than a row's rounding."""
    pixels, row = _pixel_rows(images)
    return torch.linalg.vector_norm(pixels, dim=row).double().square().flatten(1).sum(1)


def pixel_mean_and_std(images: torch.Tensor, total: torch.Tensor) -> Tuple[torch.Tensor, torch.Tensor]:
    """Each image's mean and unbiased standard deviation over all its pixels, as (batch, 1) float32
    columns: from the pixel sum (`total`, float64) and the sum of squares, combined in float64,
    except for the rare low-contrast rows where that formula would cancel, which are summed again
    around their mean."""
    count = math.prod(images.shape[1:])
    mean = total / count
    variance = (_sum_of_squares(images) - total * mean).div(count - 1).clamp_min(0.0)
    shaky = torch.nonzero(mean.square() > CANCELLATION * variance).flatten()
    if len(shaky) > 0:
        centred = images[shaky] - mean[shaky].to(images.dtype).view(-1, 1, 1, 1)
        offset = centred.sum((1, 2, 3)).double()
        variance[shaky] = (_sum_of_squares(centred) - offset * offset / count).div(count - 1).clamp_min(0.0)
    return mean.float().unsqueeze(1), variance.sqrt().float().unsqueeze(1)


def image_context(images: torch.Tensor) -> torch.Tensor:
    """The default context of a (batch, channels, height, width) image batch: each channel's 4x4
    thumbnail, then each image's pixel mean and standard deviation."""
    if images.shape[-1] == 0 or images.shape[-2] == 0 or images.shape[1] == 0:
        raise ValueError(f"ModelWatch: the image context needs images with pixels, got a batch of shape "
                         f"{tuple(images.shape)}")
    images = images.detach().float()
    thumbnail, total = _thumbnail_and_total(images)
    return torch.cat((thumbnail, *pixel_mean_and_std(images, total)), 1)


def _entry(model_input: Any, key: str, kind: str) -> torch.Tensor:
    """`model_input[key]`, which the watch's default context of `kind` reads."""
    value = model_input.get(key) if isinstance(model_input, Mapping) else None
    if not isinstance(value, torch.Tensor):
        raise ValueError(f"ModelWatch: this watch's default context ({kind}) reads the batch's {key!r}, and this "
                         f"batch has none (its model input is {type_name(model_input)})")
    return value


def token_weights(model_input: Mapping) -> torch.Tensor:
    """Weights of the real tokens: the attention mask, or every token when there is none."""
    ids = model_input["input_ids"]
    mask = attention_mask(model_input)
    if mask is None:
        return torch.ones_like(ids, dtype=torch.float32)
    return mask.to(ids.device, torch.float32)


def hashed_token_context(model_input: Mapping) -> torch.Tensor:
    """Share of each hashed token bucket among the real tokens, then the log of the token count."""
    ids = model_input["input_ids"]
    weights = token_weights(model_input)
    buckets = ids.long().mul(TOKEN_HASH).remainder(HASH_MODULUS).remainder(TOKEN_BUCKETS)
    counts = torch.zeros(ids.shape[0], TOKEN_BUCKETS, device=ids.device).scatter_add_(1, buckets, weights)
    lengths = weights.sum(1, keepdim=True)
    return torch.cat((counts.div(lengths.clamp_min(1.0)), lengths.log1p()), 1)


def embedding_token_context(model_input: Mapping, model: nn.Module) -> torch.Tensor:
    """The mean of the model's own input embeddings over the real tokens, then the log of the token
    count: what the tokens mean before the network mixes them, so that the monitor can tell whether
    the layers' outputs fit the words that went in."""
    table = input_embedding_table(model)
    if table is None:
        raise ValueError("ModelWatch: this watch's context is the model's input embeddings, but the model has no "
                         "input embedding table (get_input_embeddings() with a 2-D weight)")
    ids = model_input["input_ids"].to(table.device).long()
    weights = token_weights(model_input).to(table.device)
    embedded = nn.functional.embedding(ids, table).float()
    return torch.cat((masked_token_mean(embedded, weights), weights.sum(1, keepdim=True).log1p()), 1)


def context_rows(context: Optional[Callable[[Any], Any]], kind: str, model_input: Any, model: nn.Module,
                 rows: int) -> np.ndarray:
    """The context rows of a batch: the user's function, or the default of `kind`, as a C-contiguous
    float32 matrix with `rows` rows."""
    if context is not None:
        raw = context(model_input)
    elif kind == "image":
        raw = image_context(model_input if isinstance(model_input, torch.Tensor)
                            else _entry(model_input, "pixel_values", kind))
    else:
        _entry(model_input, "input_ids", kind)
        raw = (embedding_token_context(model_input, model) if kind == "token_embedding"
               else hashed_token_context(model_input))
    if isinstance(raw, torch.Tensor):
        raw = to_float32_cpu(raw).numpy()
    matrix = np.ascontiguousarray(raw, dtype=np.float32)
    if matrix.ndim != 2 or matrix.shape[0] != rows:
        raise ValueError(f"ModelWatch: the context of a batch of {rows} samples must be a ({rows}, features) "
                         f"matrix, got shape {matrix.shape!r}")
    return matrix
