"""How a watched model's batches become rows: the model's input taken from a loader's batch, the
feature rule of each layer's output, and the default contexts for images and tokens.

Everything is computed by PyTorch on the batch's own device; only the finished rows come back to
the CPU."""

from __future__ import annotations

from typing import Any, Callable, Optional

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


def model_input(batch: Any) -> Any:
    """The model's input in a loader's batch: a tuple or list batch (inputs, labels, ...) holds it
    first, anything else (a tensor, a dict of keyword arguments) is the input itself."""
    if isinstance(batch, (tuple, list)):
        if len(batch) == 0:
            raise ValueError(f"ModelWatch: an empty {type_name(batch)} batch holds no model input")
        return batch[0]
    return batch


def run_model(model: nn.Module, model_input: Any) -> Any:
    """Calls the model on its input: a dict as keyword arguments, anything else as the one argument."""
    if isinstance(model_input, dict):
        return model(**model_input)
    return model(model_input)


def attention_mask(model_input: Any) -> Optional[torch.Tensor]:
    """The attention mask of a dict input, or None."""
    if not isinstance(model_input, dict):
        return None
    mask = dict.get(model_input, "attention_mask")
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


def layer_features(output: Any, rule: str, mask: Optional[torch.Tensor], layer: str) -> torch.Tensor:
    """One layer's output as a (batch, width) float32 CPU tensor under its rule."""
    if not isinstance(output, torch.Tensor):
        raise ValueError(f"ModelWatch: layer {layer!r} produced no tensor output")
    if rule_for_rank(output.dim(), layer) != rule:
        raise ValueError(f"ModelWatch: layer {layer!r} returned a tensor of shape {output.shape!r}, which its "
                         f"recorded rule '{rule}' does not read")
    values = output.detach().float()
    if rule == "vector":
        features = values
    elif rule == "channel_mean":
        features = values.flatten(2).mean(2)
    elif mask is not None and mask.shape[0] == values.shape[0] and mask.shape[1] == values.shape[1]:
        weights = mask.to(values.device, values.dtype).unsqueeze(2)
        features = values.mul(weights).sum(1).div(weights.sum(1).clamp_min(1.0))
    else:
        features = values.mean(1)
    return to_float32_cpu(features)


def recipe_for(activations: dict, layers: list, mask: Optional[torch.Tensor]) -> list:
    """Each layer's entry in a watch's recipe: its name, the rule its output's rank asks for and
    the width of the features that rule gives."""
    recipe = []
    for layer in layers:
        output = activations[layer]
        rule = rule_for_rank(output.dim(), layer)
        features = layer_features(output, rule, mask, layer)
        recipe.append({"layer": layer, "rule": rule, "width": features.shape[1]})
    return recipe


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


def default_context_kind(model_input: Any, model: nn.Module) -> str:
    """"image"; for token batches "token_embedding" when the model has an input embedding table,
    else "tokens" (hashed token ids). ValueError when there is none."""
    if isinstance(model_input, torch.Tensor) and model_input.dim() == 4 and model_input.is_floating_point():
        return "image"
    if isinstance(model_input, dict):
        ids = dict.get(model_input, "input_ids")
        if isinstance(ids, torch.Tensor) and ids.dim() == 2 and not ids.is_floating_point():
            return "tokens" if input_embedding_table(model) is None else "token_embedding"
    raise ValueError("ModelWatch: no default context for this input (defaults exist for float image batches "
                     "(batch, channels, height, width) and dict batches with integer 'input_ids' (batch, tokens)); "
                     "pass context=, a function from the model's input to a (batch, features) array")


def image_context(images: torch.Tensor) -> torch.Tensor:
    images = images.detach().float()
    thumbnail = nn.functional.adaptive_avg_pool2d(images, THUMBNAIL_SIDE).flatten(1)
    pixels = images.flatten(1)
    return torch.cat((thumbnail, pixels.mean(1, keepdim=True), pixels.std(1, keepdim=True)), 1)


def token_weights(model_input: dict) -> torch.Tensor:
    """Weights of the real tokens: the attention mask, or every token when there is none."""
    ids = model_input["input_ids"]
    mask = attention_mask(model_input)
    if mask is None:
        return torch.ones_like(ids, dtype=torch.float32)
    return mask.to(ids.device, torch.float32)


def hashed_token_context(model_input: dict) -> torch.Tensor:
    """Share of each hashed token bucket among the real tokens, then the log of the token count."""
    ids = model_input["input_ids"]
    weights = token_weights(model_input)
    buckets = ids.long().mul(TOKEN_HASH).remainder(HASH_MODULUS).remainder(TOKEN_BUCKETS)
    counts = torch.zeros(ids.shape[0], TOKEN_BUCKETS, device=ids.device).scatter_add_(1, buckets, weights)
    lengths = weights.sum(1, keepdim=True)
    return torch.cat((counts.div(lengths.clamp_min(1.0)), lengths.log1p()), 1)


def embedding_token_context(model_input: dict, model: nn.Module) -> torch.Tensor:
    """The mean of the model's own input embeddings over the real tokens, then the log of the token
    count: what the tokens mean before the network mixes them, so that the monitor can tell whether
    the layers' outputs fit the words that went in."""
    table = input_embedding_table(model)
    if table is None:
        raise ValueError("ModelWatch: this watch's context is the model's input embeddings, but the model has no "
                         "input embedding table (get_input_embeddings() with a 2-D weight)")
    ids = model_input["input_ids"].to(table.device).long()
    weights = token_weights(model_input).to(table.device).unsqueeze(2)
    embedded = nn.functional.embedding(ids, table).float()
    lengths = weights.sum(1)
    means = embedded.mul(weights).sum(1).div(lengths.clamp_min(1.0))
    return torch.cat((means, lengths.log1p()), 1)


def context_rows(context: Optional[Callable[[Any], Any]], kind: str, model_input: Any, model: nn.Module,
                 rows: int) -> np.ndarray:
    """The context rows of a batch: the user's function, or the default of `kind`, as a C-contiguous
    float32 matrix with `rows` rows."""
    if context is not None:
        raw = context(model_input)
    elif kind == "image":
        raw = image_context(model_input)
    elif kind == "token_embedding":
        raw = embedding_token_context(model_input, model)
    else:
        raw = hashed_token_context(model_input)
    if isinstance(raw, torch.Tensor):
        raw = to_float32_cpu(raw).numpy()
    matrix = np.ascontiguousarray(raw, dtype=np.float32)
    if matrix.ndim != 2 or matrix.shape[0] != rows:
        raise ValueError(f"ModelWatch: the context of a batch of {rows} samples must be a ({rows}, features) "
                         f"matrix, got shape {matrix.shape!r}")
    return matrix


def batch_rows(watch: Any, batch: Any) -> tuple[np.ndarray, np.ndarray]:
    """Runs the watch's model on one batch and returns (S, Z) with every feature column of every
    layer in the watch's recipe."""
    inputs = model_input(batch)
    run_model(watch.model, inputs)
    activations = watch.instrumentor.get_activations()
    mask = attention_mask(inputs)
    parts = []
    rows = -1
    for entry in watch.recipe:
        layer = entry["layer"]
        if layer not in activations:
            raise ValueError(f"ModelWatch: layer {layer!r} did not run for this batch")
        features = layer_features(activations[layer], entry["rule"], mask, layer)
        width, recorded = features.shape[1], entry["width"]
        if width != recorded:
            raise ValueError(f"ModelWatch: layer {layer!r} gave {width} features per sample, the watch records "
                             f"{recorded}")
        if rows >= 0 and features.shape[0] != rows:
            raise ValueError(f"ModelWatch: layer {layer!r} gave {features.shape[0]} rows, an earlier layer {rows}")
        rows = features.shape[0]
        parts.append(features)
    Z = torch.cat(parts, 1).numpy()
    S = context_rows(watch.context, watch.context_kind, inputs, watch.model, rows)
    return S, Z
