"""The default contexts of a watched model's batches: for images, each channel's 4x4 thumbnail and
each image's pixel mean and standard deviation, computed in one pass over the pixels; for tokens,
the mean of the model's own input embeddings or a hashed bag of token ids. A caller's own context
function goes through the same checks.

Everything is computed by PyTorch on the batch's own device; only the finished rows come back to
the CPU."""

from __future__ import annotations

import functools
import math
from collections.abc import Mapping
from typing import Any, Callable, List, NamedTuple, Optional, Tuple

import numpy as np
import torch
from torch import nn

from zeptrel.core._watch_features import attention_mask, masked_token_mean, to_float32_cpu, type_name

CONTEXT_KINDS = ("image", "tokens", "token_embedding", "custom")
THUMBNAIL_SIDE = 4  # image context: a 4x4 thumbnail per channel
TOKEN_BUCKETS = 64  # token context: hashed bag of token ids
# Knuth's multiplicative hash spreads neighbouring token ids over the buckets; ids stay far below
# 2**31, so the product fits in int64.
TOKEN_HASH = 2654435761
HASH_MODULUS = 4294967296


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
