"""A model watch in one file: everything but the model, checked on the way back in so that a
damaged or foreign file is refused, naming what is wrong, before any of it is used.

Layout: the 8 bytes `MAGIC`, the header's length as a little-endian 64-bit integer, the header
(UTF-8 JSON), then, from the next multiple of `ALIGNMENT`, the data section: every large array as
raw little-endian bytes at its own aligned offset. The header holds the watch's fields and the
monitor dictionary with each array replaced by a reference {"$array": name}, and the table
"arrays": name -> dtype, shape, layout, offset (into the data section) and byte count; a square
matrix symmetric but for a few entries is kept as its upper triangle and those entries. Any value
of the saved tree that is a NumPy array, or a list of floats, becomes such an array, so more named
arrays join the file by adding them to the tree. Nothing is pickled.

The files of the first version were one JSON object with the monitor dictionary inline; they are
recognised and refused, saying to fit the watch again: their tau is on the monitor's own scale,
not the combined alarm's. Version 2 files, whose alarm judged the novelty of shaped features, are
refused the same way."""

from __future__ import annotations

import contextlib
import json
import math
import os
import secrets
import struct
from typing import Any, Callable

import numpy as np

from zeptrel.core._watch_alarm import CombinedAlarm
from zeptrel.core._watch_features import CONTEXT_KINDS, RULES, type_name
from zeptrel.core._watch_shaping import SHAPINGS, WatchShaping
from zeptrel.core.kelvane import BlockwiseAssociationMonitor

MAGIC = b"ZPTWATCH"
FORMAT = "zeptrel_model_watch"
VERSION = 3
# Version 2 files hold an alarm whose novelty views read shaped features; their tau is not that of
# today's alarm, so they are refused like the first format.
SHAPED_NOVELTY_VERSION = 2
LEGACY_FORMAT = "zeptrel_model_watch_v1"
ALIGNMENT = 64
REFERENCE = "$array"
# Attributes written to the file as they are, beside the monitor's dictionary.
PLAIN_KEYS = ("layers", "recipe", "context_kind", "dropped_columns", "holdout_share", "false_alarm_rate",
              "random_state", "tau", "heldout_false_alarm_rate", "shaping")
# The subtrees of the shapings and of the combined alarm: JSON-able values and float64 arrays.
STATE_KEYS = ("shapers", "alarm")
# Keys of the header that are the file's own, not the watch's.
FILE_KEYS = ("format", "version", "arrays")
# The element types an array may have on disk, all little-endian.
ARRAY_DTYPES = frozenset({"<f4", "<f8", "<i4", "<i8", "|u1", "|b1"})
MAX_ARRAY_DIMS = 32
# The header holds no bulk data; a larger length field is a damaged file, not a long read.
MAX_HEADER_BYTES = 1 << 28
MAX_LAYER_WIDTH = 1 << 40
# The monitor's seed reaches NumPy's legacy generator, which takes 32 bits.
SEED_LIMIT = 1 << 32
# The monitor dictionary's entries that `from_dict` converts with NumPy or PyTorch, which take its
# arrays as they are read; every other array goes back as the lists `to_dict` wrote.
MONITOR_ARRAY_KEYS = frozenset({"z_means", "z_scales", "inv_cov", "state_dict"})
_PREFIX = struct.Struct("<8sQ")


def _aligned(offset: int) -> int:
    return -(-offset // ALIGNMENT) * ALIGNMENT


def _float_rows(value: list | tuple) -> np.ndarray | None:
    """A nested list of floats as the narrowest float array that holds it bit for bit; None for
    anything else (ragged, empty, integers, text)."""
    first = value
    while isinstance(first, (list, tuple)) and first:
        first = first[0]
    if type(first) is not float:
        return None
    try:
        # With the element type given NumPy converts at once instead of inspecting every leaf.
        array = np.array(value, dtype=np.float64)
    except (ValueError, TypeError):
        return None
    narrow = array.astype(np.float32)
    # The cast keeps the sign of zero and turns no number into NaN, so equal values are equal bits.
    return narrow if np.array_equal(narrow, array) else array


class _ArrayWriter:
    """Replaces the arrays of a tree by references and lays the arrays out one after another."""

    def __init__(self) -> None:
        self.table: dict[str, dict[str, Any]] = {}
        self.blocks: list[tuple[int, np.ndarray, bool]] = []
        self.size = 0

    def encode(self, value: Any, name: str) -> Any:
        if isinstance(value, (np.ndarray, np.generic)):
            return self._reference(np.asarray(value), name)
        if isinstance(value, dict):
            if REFERENCE in value:
                raise ValueError(f"ModelWatch.save: the key {REFERENCE!r} under {name!r} is reserved for arrays")
            return {key: self.encode(item, f"{name}/{key}") for key, item in value.items()}
        if isinstance(value, (list, tuple)):
            rows = _float_rows(value)
            if rows is not None:
                return self._reference(rows, name)
            return [self.encode(item, f"{name}/{index}") for index, item in enumerate(value)]
        return value

    def _reference(self, array: np.ndarray, name: str) -> dict[str, str]:
        stored = np.asarray(array, dtype=array.dtype.newbyteorder("<"), order="C")
        if stored.dtype.str not in ARRAY_DTYPES:
            raise TypeError(f"ModelWatch.save: {name!r} is an array of {array.dtype}, which the file cannot hold "
                            f"(it holds {', '.join(sorted(ARRAY_DTYPES))})")
        exceptions = _mirror_exceptions(stored)
        entry = {"dtype": stored.dtype.str, "shape": list(stored.shape)}
        if exceptions is None:
            entry.update(layout="full", nbytes=stored.nbytes)
        else:
            n = stored.shape[0]
            entry.update(layout="upper_triangle", exceptions=exceptions.size,
                         nbytes=_triangle_bytes(n, exceptions.size, stored.itemsize))
        entry["offset"] = _aligned(self.size)
        self.table[name] = entry
        self.blocks.append((entry["offset"], stored, exceptions))
        self.size = entry["offset"] + entry["nbytes"]
        return {REFERENCE: name}

    def write_data(self, file: Any, start: int) -> None:
        for offset, array, exceptions in self.blocks:
            file.seek(start + offset)
            if exceptions is None:
                file.write(memoryview(array.reshape(-1)).cast("B"))
                continue
            for row in range(array.shape[0]):
                file.write(memoryview(array[row, row:]))
            file.write(memoryview(exceptions.astype("<i8")))
            file.write(memoryview(array.reshape(-1)[exceptions]))


def _triangle_bytes(n: int, exceptions: int, itemsize: int) -> int:
    """Bytes of a square's upper triangle, row by row, then the flat indices (int64) and the values
    of the lower entries that differ from their mirror image."""
    return n * (n + 1) // 2 * itemsize + exceptions * (8 + itemsize)


def _mirror_exceptions(array: np.ndarray) -> np.ndarray | None:
    """For a square matrix symmetric but for a few entries, as the inverse covariance is (its
    float32 inverse is symmetric up to rounding), the flat indices of the lower entries whose bits
    differ from their mirror's; None when the whole matrix is as small."""
    if array.ndim != 2 or array.shape[0] != array.shape[1] or array.shape[0] < 2:
        return None
    bits = array.view(np.dtype(f"u{array.itemsize}"))
    exceptions = np.flatnonzero(np.tril(bits != bits.T, -1))
    if _triangle_bytes(array.shape[0], exceptions.size, array.itemsize) >= array.nbytes:
        return None
    return exceptions


def watch_tree(watch: Any) -> dict[str, Any]:
    """What the file keeps of `watch`: its plain attributes and the monitor dictionary."""
    tree = {key: getattr(watch, key) for key in PLAIN_KEYS}
    tree["monitor"] = watch.monitor.to_dict()
    tree["shapers"] = None if watch.shapers is None else watch.shapers.state()
    arrays, scalars = watch.alarm.state()
    tree["alarm"] = {"arrays": arrays, "scalars": scalars}
    return tree


def file_path(path: Any, operation: str) -> str:
    """`path` as a str path; bytes and other values are refused, saying what was given."""
    given = path
    if isinstance(path, os.PathLike):
        path = os.fspath(path)
    if not isinstance(path, str):
        raise TypeError(f"{operation}: path must be a str or os.PathLike giving a str, got {type_name(given)}")
    return path


def write_watch(path: str, tree: dict[str, Any]) -> None:
    """Writes `tree` (see `watch_tree`) to a new file beside `path`, flushed to disk, and moves it
    into place, so that a reader sees the old file or the new one, never a part of either."""
    reserved = set(tree) & set(FILE_KEYS)
    if reserved:
        raise ValueError(f"ModelWatch.save: the keys {sorted(reserved)} are the file's own")
    arrays = _ArrayWriter()
    header = {"format": FORMAT, "version": VERSION, **arrays.encode(tree, "")}
    header["arrays"] = arrays.table
    try:
        text = json.dumps(header, allow_nan=False).encode("utf-8")
    except ValueError as error:
        raise ValueError(f"ModelWatch.save: the watch holds a number that is not finite ({error}); a file of it "
                         "would not load") from None
    start = _aligned(_PREFIX.size + len(text))
    with _replacing(path) as file:
        file.write(_PREFIX.pack(MAGIC, len(text)))
        file.write(text)
        file.write(bytes(start - _PREFIX.size - len(text)))
        arrays.write_data(file, start)
        file.truncate(start + arrays.size)


@contextlib.contextmanager
def _replacing(path: str):
    """A binary file that replaces `path` once the block ends without an error. The temporary
    file gets a fresh name and is created exclusively, so neither another save nor a link planted
    beside `path` shares it; `path` keeps its permission bits, a new file gets the umask's."""
    folder, name = os.path.split(os.path.abspath(path))
    mode = None
    with contextlib.suppress(FileNotFoundError):
        mode = os.stat(path).st_mode & 0o7777
    flags = os.O_WRONLY | os.O_CREAT | os.O_EXCL | getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_NOFOLLOW", 0)
    while True:
        partial = os.path.join(folder, f".{name}.{secrets.token_hex(8)}.partial")
        try:
            descriptor = os.open(partial, flags, 0o666)
            break
        except FileExistsError:
            continue
    try:
        with open(descriptor, "wb") as file:
            if mode is not None:
                os.fchmod(file.fileno(), mode)
            yield file
            file.flush()
            os.fsync(file.fileno())
        os.replace(partial, path)
    except BaseException:
        # The original failure is what the caller needs to see; a temporary file that cannot be
        # removed either changes nothing about it.
        with contextlib.suppress(OSError):
            os.remove(partial)
        raise
    _sync_folder(folder)


def _sync_folder(folder: str) -> None:
    """Flushes the folder's entry of the replaced file, where the platform allows it."""
    with contextlib.suppress(OSError):
        descriptor = os.open(folder, os.O_RDONLY | getattr(os, "O_DIRECTORY", 0))
        try:
            os.fsync(descriptor)
        finally:
            os.close(descriptor)


def _shown(value: Any) -> str:
    text = repr(value)
    return text if len(text) <= 40 else f"{text[:20]}...({len(text)} characters)"


class _Refusal:
    """The error a file that cannot be used gives, naming the file and the reason, and the checks
    of single fields that raise it."""

    def __init__(self, path: str):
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
        try:
            number = float(value)
        except OverflowError:
            number = math.inf
        if not math.isfinite(number):
            raise self(f"'{key}' must be a finite number, got {_shown(value)}")
        return number

    def share(self, saved: dict, key: str, ends_included: bool = False) -> float:
        """A number in (0, 1), or in [0, 1] with `ends_included`."""
        share = self.number(saved, key)
        if not (0.0 <= share <= 1.0 if ends_included else 0.0 < share < 1.0):
            between = "between 0 and 1" if ends_included else "strictly between 0 and 1"
            raise self(f"'{key}' must lie {between}, got {_shown(saved[key])}")
        return share

    def count(self, value: Any, what: str, low: int, high: int) -> int:
        if type(value) is not int:
            raise self(f"{what} is not an integer")
        if not low <= value <= high:
            raise self(f"{what} is {_shown(value)}, outside [{low}, {high}]")
        return value


class _ArrayTable:
    """The data section's table, every entry checked against the file before any array is read;
    the arrays do not overlap, so what reading them allocates is bounded by the file's size."""

    def __init__(self, table: Any, data_start: int, file_size: int, refuse: _Refusal):
        if not isinstance(table, dict):
            raise refuse("'arrays' is missing or not an object")
        self.entries = {}
        spans = []
        for name, entry in table.items():
            where = f"array {_shown(name)}"
            if not isinstance(entry, dict):
                raise refuse(f"{where} is not described by an object")
            dtype = entry.get("dtype")
            if not isinstance(dtype, str) or dtype not in ARRAY_DTYPES:
                raise refuse(f"{where} has the element type {_shown(dtype)}, not one of {sorted(ARRAY_DTYPES)}")
            shape = entry.get("shape")
            if not isinstance(shape, list) or len(shape) > MAX_ARRAY_DIMS:
                raise refuse(f"{where} has no shape of at most {MAX_ARRAY_DIMS} dimensions")
            for extent in shape:
                refuse.count(extent, f"a dimension of {where}", 0, file_size)
            layout = entry.get("layout")
            itemsize = np.dtype(dtype).itemsize
            if layout == "upper_triangle" and len(shape) == 2 and shape[0] == shape[1]:
                n = shape[0]
                exceptions = refuse.count(entry.get("exceptions"), f"the exceptions of {where}", 0,
                                          n * (n - 1) // 2)
                nbytes = _triangle_bytes(n, exceptions, itemsize)
            elif layout == "full":
                exceptions = None
                nbytes = math.prod(shape) * itemsize
            else:
                raise refuse(f"{where} has the layout {_shown(layout)}, not 'full' or a square's 'upper_triangle'")
            if entry.get("nbytes") != nbytes:
                raise refuse(f"{where} of shape {shape} needs {nbytes} bytes, its 'nbytes' says "
                             f"{_shown(entry.get('nbytes'))}")
            offset = refuse.count(entry.get("offset"), f"the offset of {where}", 0, file_size)
            if offset % ALIGNMENT or data_start + offset + nbytes > file_size:
                raise refuse(f"{where} does not lie, aligned, inside the file ({file_size} bytes)")
            self.entries[name] = (np.dtype(dtype), tuple(shape), data_start + offset, exceptions)
            spans.append((offset, offset + nbytes, name))
        spans.sort()
        for (_, end, name), (start, _, following) in zip(spans, spans[1:]):
            if start < end:
                raise refuse(f"arrays {_shown(name)} and {_shown(following)} overlap")
        self.unread = set(self.entries)

    def shape(self, value: Any) -> tuple[int, ...] | None:
        """The shape of the array `value` refers to; None when it is no reference."""
        name = _reference_name(value)
        return None if name is None or name not in self.entries else self.entries[name][1]

    def resolve(self, value: Any, file: Any, refuse: _Refusal, as_lists: bool = False) -> Any:
        """`value` with every reference replaced by its array, read from `file`, or with
        `as_lists` by the array's nested lists."""
        name = _reference_name(value)
        if name is not None:
            if name not in self.unread:
                raise refuse(f"the reference to array {_shown(name)} names no array, or one already used")
            self.unread.discard(name)
            array = self._read(name, file, refuse)
            return array.tolist() if as_lists else array
        if isinstance(value, dict):
            return {key: self.resolve(item, file, refuse, as_lists) for key, item in value.items()}
        if isinstance(value, list):
            return [self.resolve(item, file, refuse, as_lists) for item in value]
        return value

    def _read(self, name: str, file: Any, refuse: _Refusal) -> np.ndarray:
        dtype, shape, position, exceptions = self.entries[name]
        file.seek(position)

        def read(count: int, element: np.dtype) -> np.ndarray:
            stored = np.empty(count, dtype=element)
            if file.readinto(memoryview(stored).cast("B")) != stored.nbytes:
                raise refuse(f"array {_shown(name)} ends before its last byte (the file is truncated)")
            return stored.astype(element.newbyteorder("="), copy=False)

        if exceptions is None:
            return read(math.prod(shape), dtype).reshape(shape)
        n = shape[0]
        packed = read(n * (n + 1) // 2, dtype)
        indices = read(exceptions, np.dtype("<i8"))
        values = read(exceptions, dtype)
        rows, columns = np.divmod(indices, n)
        if np.any(np.diff(indices) <= 0) or np.any(indices < 0) or np.any(rows <= columns) or np.any(rows >= n):
            raise refuse(f"the exceptions of array {_shown(name)} are not increasing entries below the diagonal")
        full = np.empty(shape, dtype=packed.dtype)
        row_start = 0
        for row in range(n):
            row_end = row_start + n - row
            full[row, row:] = packed[row_start:row_end]
            row_start = row_end
        np.copyto(full, full.T, where=np.tri(n, k=-1, dtype=bool))
        full.reshape(-1)[indices] = values
        return full


def _reference_name(value: Any) -> str | None:
    if isinstance(value, dict) and len(value) == 1 and isinstance(value.get(REFERENCE), str):
        return value[REFERENCE]
    return None


def _header(file: Any, file_size: int, refuse: _Refusal) -> tuple[dict, int]:
    """The parsed header of a current file and where its data section starts."""
    prefix = file.read(_PREFIX.size)
    if len(prefix) < _PREFIX.size:
        raise refuse("it ends inside its header")
    _, length = _PREFIX.unpack(prefix)
    if length > min(MAX_HEADER_BYTES, file_size - _PREFIX.size):
        raise refuse(f"its header length {length} does not fit the file ({file_size} bytes)")
    header = _parsed_json(file.read(length), refuse)
    if header.get("format") != FORMAT:
        raise refuse(f"its format tag is not {FORMAT}")
    if header.get("version") == SHAPED_NOVELTY_VERSION:
        raise refuse(f"it is version {SHAPED_NOVELTY_VERSION}, saved by an earlier zeptrel whose alarm judged the "
                     "novelty of the shaped features, not of the raw ones, so its tau does not fit this alarm; fit "
                     "the watch again and save it")
    if header.get("version") != VERSION:
        raise refuse(f"it is version {_shown(header.get('version'))}; this zeptrel reads version {VERSION}")
    return header, _aligned(_PREFIX.size + length)


def _parsed_json(text: bytes, refuse: _Refusal) -> dict:
    try:
        parsed = json.loads(text.decode("utf-8"))
    except (ValueError, RecursionError):
        # UnicodeDecodeError and JSONDecodeError are ValueErrors; RecursionError is a nesting
        # deeper than the parser follows.
        raise refuse("its header is not JSON") from None
    if not isinstance(parsed, dict):
        raise refuse("its header does not hold an object")
    return parsed


def _recipe(recipe: list, layers: list, refuse: _Refusal) -> list[dict[str, Any]]:
    """The recipe rebuilt from its checked entries, one per layer in the order of `layers`."""
    if len(recipe) != len(layers) or not layers:
        raise refuse("'recipe' must hold one entry per layer")
    if not all(isinstance(layer, str) for layer in layers) or len(set(layers)) != len(layers):
        raise refuse("'layers' must be distinct strings")
    rebuilt = []
    for index, (entry, layer) in enumerate(zip(recipe, layers)):
        if not isinstance(entry, dict):
            raise refuse(f"'recipe' entry {index} is not an object")
        name = refuse.field(entry, "layer", str)
        rule = refuse.field(entry, "rule", str)
        width = refuse.count(entry.get("width"), f"'recipe' entry {index} 'width'", 1, MAX_LAYER_WIDTH)
        if name != layer:
            raise refuse("the recipe's layers differ from 'layers'")
        if rule not in RULES:
            raise refuse(f"'recipe' entry {index} has the unknown rule {_shown(rule)}")
        rebuilt.append({"layer": name, "rule": rule, "width": width})
    return rebuilt


def _read_width(saved: dict, shape_of: Callable[[Any], Any], refuse: _Refusal) -> tuple[int, list[int]]:
    """How many raw activation columns the watch reads and how they split into blocks, bounded by
    arrays the file holds (the monitor's matrix for raw features, the activation shaping's
    centring vectors for shaped ones), so that nothing here can make the load allocate more than
    the file holds."""
    monitor = refuse.field(saved, "monitor", dict)
    z_dim = refuse.count(monitor.get("z_dim"), "the monitor's 'z_dim'", 1, MAX_LAYER_WIDTH)
    if shape_of(monitor.get("inv_cov")) != (z_dim, z_dim):
        raise refuse(f"the monitor's 'inv_cov' is not a {z_dim} x {z_dim} matrix")
    block_sizes = refuse.field(monitor, "block_sizes", list)
    blocks = [refuse.count(size, "a size in the monitor's 'block_sizes'", 1, z_dim) for size in block_sizes]
    if sum(blocks) != z_dim:
        raise refuse(f"the monitor's 'block_sizes' sum to {sum(blocks)}, its 'z_dim' is {z_dim}")
    if saved["shaping"] is None or saved.get("shapers") is None:  # raw features, asked for or supported
        return z_dim, blocks
    shaping = refuse.field(saved, "shapers", dict).get("activations")
    if not isinstance(shaping, dict) or not isinstance(shaping.get("arrays"), dict):
        raise refuse("the activation shaping is missing or not an object")
    sizes = shaping.get("scalars", {}).get("input_sizes") if isinstance(shaping.get("scalars"), dict) else None
    if not isinstance(sizes, list) or not sizes:
        raise refuse("the activation shaping has no input sizes")
    for index, size in enumerate(sizes):
        if type(size) is not int or shape_of(shaping["arrays"].get(f"block{index}.mean")) != (size,):
            raise refuse(f"the activation shaping's block {index} has no centring vector of its input size")
    return sum(sizes), list(sizes)


def _checked_widths(saved: dict, recipe: list[dict], shape_of: Callable[[Any], Any],
                    refuse: _Refusal) -> list[int]:
    """The kept columns, once the recipe's widths, the dropped columns and the widths the watch
    reads agree."""
    width, blocks = _read_width(saved, shape_of, refuse)
    dropped = refuse.field(saved, "dropped_columns", list)
    total = sum(entry["width"] for entry in recipe)
    if total != width + len(dropped):
        raise refuse(f"the recipe's widths sum to {total} columns; the watch reads {width} and "
                     f"'dropped_columns' lists {len(dropped)}")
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
    per_layer = []
    start = 0
    for entry in recipe:
        end = start + entry["width"]
        count = sum(1 for column in kept if start <= column < end)
        if count:
            per_layer.append(count)
        start = end
    if per_layer != blocks:
        raise refuse(f"the blocks the watch reads {blocks} are not the kept columns of each layer {per_layer}")
    return kept


def read_watch(path: str, with_context: bool) -> dict[str, Any]:
    """The attributes of the watch saved at `path`: every saved key, the rebuilt `monitor` and the
    `kept_columns`. `with_context` says whether the caller brings a context function, which a
    watch fitted with one needs and any other refuses."""
    refuse = _Refusal(path)
    with open(path, "rb") as file:
        file_size = os.fstat(file.fileno()).st_size
        if file.read(len(MAGIC)) == MAGIC:
            file.seek(0)
            saved, data_start = _header(file, file_size, refuse)
            table = _ArrayTable(saved.get("arrays"), data_start, file_size, refuse)
            state = _checked_state(saved, table.shape, with_context, refuse)
            monitor_dict = {key: table.resolve(item, file, refuse, as_lists=key not in MONITOR_ARRAY_KEYS)
                            for key, item in saved["monitor"].items()}
            states = {key: table.resolve(saved[key], file, refuse) for key in STATE_KEYS}
        else:
            file.seek(0)
            saved = _parsed_json(file.read(), refuse)
            if saved.get("format") != LEGACY_FORMAT:
                raise refuse(f"its format tag is not {FORMAT}")
            raise refuse(EARLIER_WATCH)
    try:
        state["monitor"] = BlockwiseAssociationMonitor.from_dict(monitor_dict)
    except (TypeError, ValueError, KeyError, OverflowError, RuntimeError, AttributeError) as error:
        raise refuse(f"its monitor dictionary is refused: {type(error).__name__}: {error}") from error
    _rebuild_views(state, states, refuse)
    return state


# Files of the first format, and any without a combined alarm, hold a watch whose tau is a
# threshold on the monitor's score alone; scoring them as today's watch would be wrong.
EARLIER_WATCH = ("it was saved by an earlier zeptrel, whose watch alarmed on the monitor's score alone; fit the "
                 "watch again and save it")


def _rebuild_views(state: dict[str, Any], states: dict[str, Any], refuse: _Refusal) -> None:
    """Adds the shapings and the combined alarm to `state`, once their widths agree with the
    monitor's and the kept columns."""
    alarm_tree = states["alarm"]
    try:
        unshaped = state["shaping"] is None or states["shapers"] is None
        shapers = None if unshaped else WatchShaping.from_state(states["shapers"])
        if not isinstance(alarm_tree, dict):
            raise ValueError("the combined alarm is not an object")
        alarm = CombinedAlarm.from_state(alarm_tree.get("arrays"), alarm_tree.get("scalars"))
    except (TypeError, ValueError, KeyError, AttributeError) as error:
        raise refuse(f"its shapings or combined alarm are refused: {error}") from None
    monitor = state["monitor"]
    if shapers is None:
        widths = {"the activations": (len(state["kept_columns"]), int(monitor.z_dim))}
        context_width = int(monitor.s_dim)
    else:
        # the shaping's input sizes were checked against the kept columns of each layer
        widths = {"the monitor's blocks": (tuple(monitor.block_sizes), shapers.activations.block_sizes),
                  "the monitor's context": (int(monitor.s_dim), sum(shapers.context.block_sizes))}
        context_width = sum(shapers.context.input_sizes)
    widths["the activations' novelty"] = (len(alarm.activations.mean), len(state["kept_columns"]))
    widths["the input's novelty"] = (len(alarm.input.mean), context_width)
    for what, (found, expected) in widths.items():
        if found != expected:
            raise refuse(f"{what} have width {found}, the rest of the watch {expected}")
    state["shapers"], state["alarm"] = shapers, alarm


def _checked_state(saved: dict, shape_of: Callable[[Any], Any], with_context: bool,
                   refuse: _Refusal) -> dict[str, Any]:
    """Every field but the monitor, checked as the constructor and `fit` would have made it."""
    if any(key not in saved for key in STATE_KEYS):
        raise refuse(EARLIER_WATCH)
    shaping = saved.get("shaping")
    if shaping not in SHAPINGS:
        raise refuse(f"'shaping' is {_shown(shaping)}, not one of {SHAPINGS}")
    layers = refuse.field(saved, "layers", list)
    recipe = _recipe(refuse.field(saved, "recipe", list), layers, refuse)
    kind = refuse.field(saved, "context_kind", str)
    if kind not in CONTEXT_KINDS:
        raise refuse(f"'context_kind' {_shown(kind)} is unknown")
    if (kind == "custom") != with_context:
        raise ValueError("ModelWatch.load: this watch was fitted with a context function; pass it as context="
                         if kind == "custom" else
                         "ModelWatch.load: this watch uses the default context; pass no context")
    state = {
        "layers": list(layers),
        "recipe": recipe,
        "context_kind": kind,
        "holdout_share": refuse.share(saved, "holdout_share"),
        "false_alarm_rate": refuse.share(saved, "false_alarm_rate"),
        "random_state": refuse.count(saved.get("random_state"), "'random_state'", 0, SEED_LIMIT - 1),
        "tau": refuse.number(saved, "tau"),
        "heldout_false_alarm_rate": refuse.share(saved, "heldout_false_alarm_rate", ends_included=True),
        "shaping": shaping,
    }
    state["kept_columns"] = _checked_widths(saved, recipe, shape_of, refuse)
    state["dropped_columns"] = list(saved["dropped_columns"])
    return state
