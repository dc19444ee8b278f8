"""The watch's file: a JSON header and raw arrays, restored bit for bit; first-format JSON files;
crafted files refused with what is wrong named; saves that are atomic under threads, processes,
planted links and kept permissions."""

import json
import math
import os
import struct
import subprocess
import sys
import threading

import numpy as np
import pytest
import torch
from torch import nn

from test_watch import SMALL, image_model
from zeptrel.core import _watch_file
from zeptrel.core.watch import ModelWatch

PREFIX = struct.Struct("<8sQ")
UNIT_TESTS = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="module")
def images():
    return torch.rand(240, 1, 8, 8, generator=torch.Generator().manual_seed(3))


@pytest.fixture(scope="module")
def fitted(images):
    watch = ModelWatch(image_model(), images[:8], monitor_settings=SMALL)
    watch.fit(images)
    yield watch
    watch.close()


@pytest.fixture(scope="module")
def saved_file(fitted, tmp_path_factory):
    path = tmp_path_factory.mktemp("saved") / "watch.zpw"
    fitted.save(path)
    return path


def file_parts(path):
    """(header, data section) of a saved file."""
    data = path.read_bytes()
    magic, length = PREFIX.unpack_from(data)
    assert magic == _watch_file.MAGIC
    start = -(-(PREFIX.size + length) // 64) * 64
    return json.loads(data[PREFIX.size:PREFIX.size + length]), data[start:]


def write_parts(path, header, section, text=None):
    text = json.dumps(header).encode() if text is None else text
    start = -(-(PREFIX.size + len(text)) // 64) * 64
    padding = bytes(start - PREFIX.size - len(text))
    path.write_bytes(PREFIX.pack(_watch_file.MAGIC, len(text)) + text + padding + section)


def loaded_scores(path, images):
    restored = ModelWatch.load(path, image_model())
    try:
        return restored.score(images)[0]
    finally:
        restored.close()


def test_save_and_load_score_bit_identically(fitted, saved_file, images):
    header, section = file_parts(saved_file)
    assert (header["format"], header["version"]) == ("zeptrel_model_watch", 3)
    assert header["layers"] == fitted.layers and header["recipe"] == fitted.recipe
    assert header["dropped_columns"] == fitted.dropped_columns and header["tau"] == fitted.tau
    inv_cov = header["arrays"][header["monitor"]["inv_cov"]["$array"]]
    z_dim = fitted.monitor.z_dim
    held = fitted.monitor.inv_cov.dtype.newbyteorder("<").str  # float32: the covariance is fitted in float32
    assert inv_cov == {**inv_cov, "dtype": held, "shape": [z_dim, z_dim], "layout": "upper_triangle"}
    weights = [header["arrays"][ref["$array"]] for ref in header["monitor"]["state_dict"].values()]
    assert {entry["dtype"] for entry in weights} == {"<f4"}  # float32 weights take 4 bytes each
    assert len(section) < 1.05 * sum(entry["nbytes"] for entry in header["arrays"].values()) + 64 * len(weights)
    assert os.listdir(saved_file.parent) == ["watch.zpw"]
    restored = ModelWatch.load(saved_file, image_model())
    try:
        assert restored.tau == fitted.tau and restored.kept_columns == fitted.kept_columns
        assert restored.monitor.to_dict() == fitted.monitor.to_dict()
        for got, want in zip(restored.score(images), fitted.score(images)):
            np.testing.assert_array_equal(got, want)
    finally:
        restored.close()


def test_files_of_watches_that_alarmed_on_the_monitor_alone_are_refused_saying_why(fitted, saved_file, tmp_path):
    # their tau is a threshold on the monitor's score, which today's combined score is not
    legacy = {"format": "zeptrel_model_watch_v1", **{key: getattr(fitted, key) for key in _watch_file.PLAIN_KEYS},
              "monitor": fitted.monitor.to_dict()}
    path = tmp_path / "old.json"
    path.write_text(json.dumps(legacy))
    header, section = file_parts(saved_file)
    without_alarm = tmp_path / "no_alarm.zpw"
    write_parts(without_alarm, {key: value for key, value in header.items() if key != "alarm"}, section)
    for old in (path, without_alarm):
        with pytest.raises(ValueError, match="saved by an earlier zeptrel, whose watch alarmed on the monitor's "
                                             "score alone; fit the watch again"):
            ModelWatch.load(old, image_model())


def test_named_arrays_of_any_kind_round_trip_through_the_data_section(tmp_path):
    symmetric = np.array([[1.0, 2.0], [2.0, 3.0]])
    signed_zeros = np.array([[1.0, 0.0], [-0.0, 1.0]])  # equal, but not to the bit: kept whole
    nearly = np.add.outer(np.arange(6.0), np.arange(6.0)).astype(np.float32)
    nearly[4, 1] = np.nextafter(nearly[1, 4], np.float32(9))  # a float32 inverse's rounding
    arrays = {"projection": np.arange(12, dtype=np.float64).reshape(3, 4) / 7, "symmetric": symmetric,
              "signed_zeros": signed_zeros, "nearly": nearly, "counts": np.array([3, -1], dtype=np.int64),
              "mask": np.array([True, False]), "scale": np.float32(2.5),
              "empty": np.zeros((0, 3), np.float32), "big_endian": np.arange(3, dtype=">f8")}
    tree = {"shaping": {"arrays": arrays, "scalars": {"rows_per_column": 10.0}}, "thirds": [1 / 3, 2 / 3]}
    path = tmp_path / "arrays.zpw"
    _watch_file.write_watch(str(path), tree)
    refuse = _watch_file._Refusal(str(path))
    with open(path, "rb") as file:
        header, start = _watch_file._header(file, os.path.getsize(path), refuse)
        table = _watch_file._ArrayTable(header["arrays"], start, os.path.getsize(path), refuse)
        restored = table.resolve({key: header[key] for key in tree}, file, refuse)
    assert header["shaping"]["scalars"] == {"rows_per_column": 10.0}
    layouts = [header["arrays"][f"/shaping/arrays/{name}"] for name in ("symmetric", "signed_zeros", "nearly")]
    assert [(entry["layout"], entry.get("exceptions")) for entry in layouts] == [
        ("upper_triangle", 0), ("full", None), ("upper_triangle", 1)]
    for name, array in arrays.items():
        got = restored["shaping"]["arrays"][name]
        assert got.dtype == array.dtype.newbyteorder("=") and got.shape == np.shape(array) and got.flags.writeable
        assert got.tobytes() == np.asarray(array, got.dtype).tobytes()
    assert restored["thirds"].dtype == np.float64 and restored["thirds"].tolist() == [1 / 3, 2 / 3]
    data = bytearray(path.read_bytes())
    index_at = start + layouts[2]["offset"] + 21 * 4
    data[index_at:index_at + 8] = struct.pack("<q", 1 * 6 + 4)  # above the diagonal
    path.write_bytes(bytes(data))
    with open(path, "rb") as file:
        table = _watch_file._ArrayTable(header["arrays"], start, os.path.getsize(path), refuse)
        with pytest.raises(ValueError, match="not increasing entries below the diagonal"):
            table.resolve(header["shaping"], file, refuse)
    for tree, error, message in [({"bad": np.array([None])}, TypeError, "'/bad' is an array of object"),
                                 ({"tau": math.nan}, ValueError, "holds a number that is not finite"),
                                 ({"arrays": {}}, ValueError, r"the keys \['arrays'\] are the file's own")]:
        with pytest.raises(error, match=message):
            _watch_file.write_watch(str(path), tree)


def edit_header(change):
    def crafted(header, section):
        change(header)
        return header, section, None
    return crafted


def first_entry(header, key):
    return header["arrays"][header["monitor"][key]["$array"]]


def setting(key, value):
    return edit_header(lambda header: header.__setitem__(key, value))


def raw(text_of):
    return lambda header, section: (header, section, text_of(header))


CRAFTED = {
    "tau 10**400": (setting("tau", 10**400), "'tau' must be a finite number, got 1000"),
    "tau NaN": (setting("tau", math.nan), "'tau' must be a finite number, got nan"),
    "tau infinite": (setting("tau", math.inf), "'tau' must be a finite number, got inf"),
    "tau as text": (setting("tau", "1.0"), "'tau' is missing or not a number"),
    "holdout_share 10**400": (setting("holdout_share", 10**400), "'holdout_share' must be a finite number"),
    "holdout_share 5": (setting("holdout_share", 5.0), "'holdout_share' must lie strictly between 0 and 1"),
    "false_alarm_rate 10**400": (setting("false_alarm_rate", 10**400), "'false_alarm_rate' must be a finite"),
    "false_alarm_rate 2": (setting("false_alarm_rate", 2.0), "'false_alarm_rate' must lie strictly between"),
    "held-out rate 1.5": (setting("heldout_false_alarm_rate", 1.5), "'heldout_false_alarm_rate' must lie between"),
    "random_state -1": (setting("random_state", -1), r"'random_state' is -1, outside \[0, 4294967295\]"),
    "random_state 2**64": (setting("random_state", 2**64), "'random_state' is 18446744073709551616, outside"),
    "random_state 1.5": (setting("random_state", 1.5), "'random_state' is not an integer"),
    "recipe width 10**20": (edit_header(lambda h: h["recipe"][0].update(width=10**20)),
                            r"'recipe' entry 0 'width' is 100000000000000000000, outside \[1, "),
    "recipe one wider": (edit_header(lambda h: h["recipe"][0].update(width=h["recipe"][0]["width"] + 1)),
                         "the recipe's widths sum to"),
    "unknown rule": (edit_header(lambda h: h["recipe"][0].update(rule="max")), "unknown rule 'max'"),
    "renamed layer": (edit_header(lambda h: h["layers"].__setitem__(0, "nope")), "differ from 'layers'"),
    "repeated layer": (edit_header(lambda h: h["layers"].__setitem__(1, h["layers"][0])), "distinct strings"),
    "dropped outside Z": (edit_header(lambda h: h["dropped_columns"].__setitem__(-1, 10_000)),
                          "must increase and lie inside Z"),
    "dropped unsorted": (edit_header(lambda h: h["dropped_columns"].insert(0, h["dropped_columns"][0] + 1)),
                         "the recipe's widths sum to"),
    "monitor z_dim 10**6": (edit_header(lambda h: h["monitor"].update(z_dim=10**6)),
                            "'inv_cov' is not a 1000000 x 1000000 matrix"),
    "blocks not the layers'": (edit_header(lambda h: h["monitor"].update(
        block_sizes=[sum(h["monitor"]["block_sizes"])])), "its monitor dictionary is refused"),
    "shaping not the layers'": (edit_header(lambda h: h["shapers"]["activations"]["scalars"].update(
        input_sizes=[1, *h["shapers"]["activations"]["scalars"]["input_sizes"]])), "has no centring vector"),
    "shaping unknown": (setting("shaping", "pca"), "'shaping' is 'pca', not one of"),
    "novelty wider": (edit_header(lambda h: h["arrays"][h["alarm"]["arrays"]["activations.mean"]["$array"]].update(
        shape=[1], nbytes=8)), "combined alarm"),
    "novelty floor zero": (edit_header(lambda h: h["alarm"]["scalars"].update({"input.floor": 0.0})),
                           "saved input view has a variance that is not a positive number"),
    "novelty axes of another layer": (edit_header(lambda h: h["arrays"][h["alarm"]["arrays"]["input.axes"]["$array"]]
                                                  .update(shape=[1, 1], nbytes=4)), "saved input view has mean"),
    "no monitor": (edit_header(lambda h: h.pop("monitor")), "'monitor' is missing"),
    "context kind": (setting("context_kind", "audio"), "'context_kind' 'audio' is unknown"),
    "array 10**6 square": (edit_header(lambda h: first_entry(h, "inv_cov").update(
        shape=[10**6, 10**6], nbytes=4 * 10**6 * (10**6 + 1) // 2)), "'/monitor/inv_cov' is 1000000, outside"),
    "array past the end": (edit_header(lambda h: first_entry(h, "inv_cov").update(
        shape=[150, 150], nbytes=4 * 150 * 151 // 2)), "does not lie, aligned, inside the file"),
    "array bytes miscounted": (edit_header(lambda h: first_entry(h, "inv_cov").update(nbytes=8)),
                               "its 'nbytes' says 8"),
    "array of objects": (edit_header(lambda h: first_entry(h, "inv_cov").update(dtype="|O")), "element type '|O'"),
    "mirror exceptions 10**9": (edit_header(lambda h: first_entry(h, "inv_cov").update(exceptions=10**9)),
                                "the exceptions of array '/monitor/inv_cov' is 1000000000, outside"),
    "array type a list": (edit_header(lambda h: first_entry(h, "inv_cov").update(dtype=["<f4"])),
                          r"element type \['<f4'\]"),
    "array unaligned": (edit_header(lambda h: first_entry(h, "inv_cov").update(offset=1)), "aligned, inside"),
    "arrays overlap": (edit_header(lambda h: h["arrays"][h["monitor"]["z_scales"]["$array"]].update(
        offset=first_entry(h, "inv_cov")["offset"])), "overlap"),
    "array used twice": (edit_header(lambda h: h["monitor"].update(z_scales=h["monitor"]["z_means"])),
                         "names no array, or one already used"),
    "unknown array": (edit_header(lambda h: h["monitor"].update(inv_cov={"$array": "elsewhere"})),
                      "'inv_cov' is not a"),
    "weights of another shape": (edit_header(lambda h: h["arrays"][h["monitor"]["state_dict"][
        next(iter(h["monitor"]["state_dict"]))]["$array"]].update(shape=[1], nbytes=4)),
        "its monitor dictionary is refused: RuntimeError"),
    "truncated data": (lambda header, section: (header, section[: len(section) // 2], None), "inside the file"),
    "version 4": (setting("version", 4), "it is version 4; this zeptrel reads version 3"),
    "version 2, shaped novelty": (setting("version", 2), "it is version 2, saved by an earlier zeptrel whose alarm "
                                  "judged the novelty of the shaped features.*fit the watch again"),
    "foreign tag": (setting("format", "something_else"), "its format tag is not zeptrel_model_watch"),
    "header not JSON": (raw(lambda header: b'{"format": '), "its header is not JSON"),
    "header not UTF-8": (raw(lambda header: b'{"\xff": 1}'), "its header is not JSON"),
    "header nested deeply": (raw(lambda header: b"[" * 200_000 + b"]" * 200_000), "its header is not JSON"),
    "header a list": (raw(lambda header: b"[]"), "does not hold an object"),
}


@pytest.mark.parametrize("case", list(CRAFTED))
def test_crafted_files_are_refused_naming_what_is_wrong(saved_file, tmp_path, case):
    craft, message = CRAFTED[case]
    header, section, text = craft(*file_parts(saved_file))
    path = tmp_path / "crafted.zpw"
    write_parts(path, header, section, text)
    with pytest.raises(ValueError, match=message) as refused:
        ModelWatch.load(path, image_model())
    assert "crafted.zpw' is not a usable saved model watch" in str(refused.value)


@pytest.mark.parametrize("content, message", [
    (b"", "its header is not JSON"),
    (b"ZPTWATCH\x05", "it ends inside its header"),
    (PREFIX.pack(b"ZPTWATCH", 1 << 62), "its header length 4611686018427387904 does not fit"),
    (json.dumps({"format": "something_else"}).encode(), "its format tag is not zeptrel_model_watch"),
    (bytes(range(256)), "its header is not JSON"),
])
def test_files_that_are_no_watch_at_all_are_refused(tmp_path, content, message):
    path = tmp_path / "other.bin"
    path.write_bytes(content)
    with pytest.raises(ValueError, match=message):
        ModelWatch.load(path, image_model())


class BytesPath:
    def __fspath__(self):
        return b"watch.zpw"


@pytest.mark.parametrize("path, given", [(b"watch.zpw", "bytes"), (3, "int"), (None, "NoneType"),
                                         (BytesPath(), "BytesPath")])
def test_paths_that_are_not_text_say_what_was_given(fitted, path, given):
    expected = f"path must be a str or os.PathLike giving a str, got {given}"
    with pytest.raises(TypeError, match=f"ModelWatch.save: {expected}"):
        fitted.save(path)
    with pytest.raises(TypeError, match=f"ModelWatch.load: {expected}"):
        ModelWatch.load(path, image_model())


def test_a_saved_layer_the_model_lacks_is_named(saved_file):
    with pytest.raises(ValueError, match="no layer named"):
        ModelWatch.load(saved_file, nn.Sequential(nn.Conv2d(1, 4, 3)))


def test_a_planted_partial_link_is_never_written_through(fitted, images, tmp_path):
    victim = tmp_path / "victim.txt"
    victim.write_text("keep me")
    path = tmp_path / "watch.zpw"
    os.symlink(victim, tmp_path / "watch.zpw.partial")
    fitted.save(path)
    assert victim.read_text() == "keep me" and os.path.islink(tmp_path / "watch.zpw.partial")
    np.testing.assert_array_equal(loaded_scores(path, images), fitted.score(images)[0])


def test_a_replaced_file_keeps_its_mode_and_a_new_one_takes_the_umask(fitted, tmp_path):
    kept = tmp_path / "private.zpw"
    kept.write_bytes(b"old")
    os.chmod(kept, 0o600)
    fitted.save(kept)
    assert os.stat(kept).st_mode & 0o7777 == 0o600
    previous = os.umask(0o027)
    try:
        fitted.save(tmp_path / "new.zpw")
    finally:
        os.umask(previous)
    assert os.stat(tmp_path / "new.zpw").st_mode & 0o7777 == 0o640


def test_a_failed_save_leaves_the_old_file_and_no_temporary(fitted, saved_file, tmp_path, monkeypatch):
    path = tmp_path / "watch.zpw"
    path.write_bytes(saved_file.read_bytes())

    def failing_sync(descriptor):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, "fsync", failing_sync)
    with pytest.raises(OSError, match="No space left"):
        fitted.save(path)
    assert path.read_bytes() == saved_file.read_bytes() and os.listdir(tmp_path) == ["watch.zpw"]


def test_threads_saving_to_one_path_always_leave_a_loadable_file(fitted, images, tmp_path):
    path = tmp_path / "watch.zpw"
    fitted.save(path)
    failures = []

    def save_rounds():
        try:
            for _ in range(30):
                fitted.save(path)
        except BaseException as error:  # noqa: BLE001 - reported below
            failures.append(error)

    savers = [threading.Thread(target=save_rounds) for _ in range(4)]
    for thread in savers:
        thread.start()
    loads = 0
    while any(thread.is_alive() for thread in savers) or loads == 0:
        ModelWatch.load(path, image_model()).close()
        loads += 1
    for thread in savers:
        thread.join()
    assert not failures and os.listdir(tmp_path) == ["watch.zpw"]
    np.testing.assert_array_equal(loaded_scores(path, images), fitted.score(images)[0])


SAVER = """
import sys
sys.path.insert(0, sys.argv[1])
from test_watch import image_model
from zeptrel.core.watch import ModelWatch
watch = ModelWatch.load(sys.argv[2], image_model())
watch.tau = float(sys.argv[4])  # tells the two savers' files apart
for _ in range(150):
    watch.save(sys.argv[3])
"""


def test_two_processes_saving_to_one_path_always_leave_a_loadable_file(fitted, saved_file, tmp_path):
    path = tmp_path / "shared.zpw"
    fitted.save(path)
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p)}
    savers = [subprocess.Popen([sys.executable, "-c", SAVER, UNIT_TESTS, str(saved_file), str(path), str(tau)],
                               env=env, stderr=subprocess.PIPE, text=True) for tau in (1.0, 2.0)]
    seen = set()
    try:
        while any(saver.poll() is None for saver in savers):
            restored = ModelWatch.load(path, image_model())
            seen.add(restored.tau)
            restored.close()
        for saver in savers:
            assert saver.wait(timeout=120) == 0, saver.stderr.read()
    finally:
        for saver in savers:
            saver.kill()
            saver.wait()
    assert seen <= {fitted.tau, 1.0, 2.0} and ModelWatch.load(path, image_model()).tau in (1.0, 2.0)
    assert os.listdir(tmp_path) == ["shared.zpw"]
