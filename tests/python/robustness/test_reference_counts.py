"""Every public call leaves the reference counts of what it touches as they were: the attributes
of the object it is called on (and every element of a tuple or list attribute), and the values a
caller passed in. A binding that releases a reference it never took frees an object the caller
still holds; widths outside CPython's small-integer cache (-5 to 256) make that visible at once,
since cached integers are never freed."""

import gc
import subprocess
import sys
import textwrap
import warnings
from collections import OrderedDict

import numpy as np
import pytest
import torch
from torch import nn

from zeptrel.core.instrumentor import AutoInstrumentor
from zeptrel.core.kelvane import BlockwiseAssociationMonitor
from zeptrel.core.tolvern import NeuralFeatureEngineer


def wide(value):
    """A new integer object that CPython does not cache (built at run time, not a constant)."""
    return int(str(value))


def counts(value):
    """Reference counts of `value`'s attributes and of the elements of its tuple and list
    attributes, or of `value` itself and its elements when it has no attributes."""
    gc.collect()
    found = {}
    attributes = vars(value) if hasattr(value, "__dict__") else {"": value}
    for name, attribute in attributes.items():
        if isinstance(attribute, str):
            continue
        found[name] = sys.getrefcount(attribute)
        elements = enumerate(attribute) if isinstance(attribute, (tuple, list)) else \
            attribute.items() if isinstance(attribute, dict) else ()
        for key, element in elements:
            if not isinstance(element, str):
                found[f"{name}[{key!r}]"] = sys.getrefcount(element)
    return found


def nested_counts(value, path="", found=None):
    """Reference counts of every object inside a dictionary or list given to a call."""
    found = {} if found is None else found
    found[path] = sys.getrefcount(value)
    items = value.items() if isinstance(value, dict) else enumerate(value) if isinstance(value, (list, tuple)) else ()
    for key, element in items:
        nested_counts(element, f"{path}[{key!r}]", found)
    return found


# Objects the whole interpreter shares (cached small integers, None, interned names) have counts
# that any unrelated code moves; what a call might free lives far below this. Strings are left
# out as well: a layer's name is also the key of its module in the model and of other models'
# modules of the same name, and a setting such as "auto" is held by every watch, which other tests
# create and free.
SHARED = 10_000


def assert_unchanged(before, after):
    changed = {name: (before[name], after.get(name)) for name in before
               if before[name] < SHARED and after.get(name) != before[name]}
    assert not changed, f"reference counts changed (before, after): {changed}"


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    S = rng.normal(size=(240, 4)).astype(np.float32)
    Z = np.tanh(S @ rng.normal(size=(4, 260))).astype(np.float32)
    return S, Z


@pytest.fixture(scope="module")
def monitor(data):
    width = wide(300)
    m = BlockwiseAssociationMonitor(hidden=(width, width), context_dim=wide(257), epochs=2,
                                    block_sizes=(wide(257), 3))
    with pytest.warns(UserWarning):  # fewer rows than a 260-column covariance wants
        m.fit(*data)
    return m


CALLS = {
    "to_dict": lambda m, S, Z: m.to_dict(),
    "score_batch": lambda m, S, Z: m.score_batch(S, Z),
    "score_batch on threads": lambda m, S, Z: m.score_batch(S, Z, threads=2),
    "score": lambda m, S, Z: m.score(S[0], Z[0]),
    "set_device": lambda m, S, Z: m.set_device(m.device),
    "_normalize_blocks": lambda m, S, Z: m._normalize_blocks(Z),
    "_iter_slices": lambda m, S, Z: list(m._iter_slices()),
    "from_dict": lambda m, S, Z: BlockwiseAssociationMonitor.from_dict(m.to_dict()).score_batch(S, Z),
}


@pytest.mark.parametrize("call", CALLS.values(), ids=CALLS.keys())
def test_monitor_calls_keep_the_monitors_references(monitor, data, call):
    before = counts(monitor)
    for _ in range(3):
        call(monitor, *data)
    assert_unchanged(before, counts(monitor))


def test_a_save_keeps_every_width_alive():
    """The saved widths are the monitor's own objects: a save that released them let new
    objects take their memory, and the monitor then held floats where its widths were."""
    script = textwrap.dedent("""
        import warnings
        import numpy as np
        from zeptrel.core.kelvane import BlockwiseAssociationMonitor
        warnings.simplefilter("ignore")
        r = np.random.default_rng(0)
        m = BlockwiseAssociationMonitor(epochs=1, block_sizes=(int("300"),), hidden=(int("700"),) * 2)
        m.fit(r.normal(size=(200, 4)).astype(np.float32), r.normal(size=(200, 300)).astype(np.float32))
        for _ in range(20):
            m.to_dict()
            filler = [float(j) + 0.5 for j in range(1000)]
            assert m.block_sizes == (300,) and m.hidden == (700, 700), (m.block_sizes, m.hidden)
    """)
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr


def test_values_given_to_the_constructor_fit_and_from_dict_keep_their_references(data):
    width = wide(300)
    hidden = (width, width)
    sizes = (wide(257), 3)
    given = {"hidden": hidden, "sizes": sizes}
    before = nested_counts(given)
    m = BlockwiseAssociationMonitor(hidden=hidden, epochs=1, block_sizes=sizes)
    with pytest.warns(UserWarning):
        m.fit(*data)
    for _ in range(3):
        m.to_dict()
    d = m.to_dict()
    del m, d
    gc.collect()
    assert_unchanged(before, nested_counts(given))

    m = BlockwiseAssociationMonitor(hidden=hidden, epochs=1, block_sizes=sizes)
    with pytest.warns(UserWarning):
        m.fit(*data)
    d = m.to_dict()
    del m

    before = nested_counts(d)
    restored = BlockwiseAssociationMonitor.from_dict(d)
    del restored
    gc.collect()
    assert_unchanged(before, nested_counts(d))


def test_engineer_calls_keep_their_references(data):
    S, _ = data
    engineer = NeuralFeatureEngineer()
    engineer.fit_transform(S)
    before = counts(engineer)
    for _ in range(3):
        engineer.transform(S)
        saved = engineer.to_dict()
        NeuralFeatureEngineer.from_dict(saved).transform(S)
    assert_unchanged(before, counts(engineer))
    before = nested_counts(saved)
    NeuralFeatureEngineer.from_dict(saved)
    gc.collect()
    assert_unchanged(before, nested_counts(saved))


def small_model():
    torch.manual_seed(0)
    return nn.Sequential(OrderedDict([
        ("conv", nn.Conv2d(1, 3, 3, padding=1)), ("relu", nn.ReLU()), ("flatten", nn.Flatten()),
        ("head", nn.Linear(3 * 6 * 6, wide(300))), ("out", nn.Linear(wide(300), 2)),
    ])).eval()


def test_instrumentor_calls_keep_their_references():
    model = small_model()
    batch = torch.rand(4, 1, 6, 6)
    instrumentor = AutoInstrumentor(model)
    model_count = sys.getrefcount(model)
    instrumentor.auto_select_layers(batch)
    instrumentor.enable_selected_hooks()
    with torch.no_grad():
        model(batch)
    before = counts(instrumentor)
    for _ in range(3):
        instrumentor.get_activations()
        with torch.no_grad():
            model(batch)
    assert_unchanged(before, counts(instrumentor))
    instrumentor.close()
    gc.collect()
    assert sys.getrefcount(model) <= model_count


def test_watch_and_dask_calls_keep_their_references(tmp_path):
    from zeptrel.core.watch import ModelWatch

    model = small_model()
    images = torch.rand(200, 1, 6, 6, generator=torch.Generator().manual_seed(1))
    settings = {"hidden": (wide(300),), "context_dim": 8, "epochs": 2}
    watch = ModelWatch(model, images[:8], monitor_settings=settings)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        watch.fit([images])
    watch.score(images[:5])
    watch.save(tmp_path / "model.watch")
    ModelWatch.load(tmp_path / "model.watch", model).close()
    before = counts(watch) | {f"monitor.{k}": v for k, v in counts(watch.monitor).items()}
    for _ in range(3):
        watch.score(images[:5])
        watch.save(tmp_path / "model.watch")
        ModelWatch.load(tmp_path / "model.watch", model).close()
    after = counts(watch) | {f"monitor.{k}": v for k, v in counts(watch.monitor).items()}
    assert_unchanged(before, after)
    watch.close()

    dask_array = pytest.importorskip("dask.array")
    from zeptrel.dask import score_batch

    monitor = watch.monitor
    rng = np.random.default_rng(0)
    S = rng.normal(size=(64, monitor.s_dim)).astype(np.float32)
    Z = rng.normal(size=(64, monitor.z_dim)).astype(np.float32)
    def score_on_dask():
        score_batch(monitor, dask_array.from_array(S, chunks=(16, -1)),
                    dask_array.from_array(Z, chunks=(16, -1))).compute(scheduler="synchronous")

    score_on_dask()  # the process's cache of restored monitors keeps what the first call made
    before = counts(monitor)
    for _ in range(3):
        score_on_dask()
    assert_unchanged(before, counts(monitor))
