import collections
import inspect

import numpy as np
import pytest
import torch

from zeptrel.core import kelvane
from zeptrel.core.kelvane import BlockwiseAssociationMonitor, _default_block_sizes
from zeptrel.core.tolvern import NeuralFeatureEngineer

DEFAULTS = dict(
    hidden=(64, 64), context_dim=32, epochs=120, batch_size=64, lr=0.001, weight_decay=0.0001,
    dropout=0.05, tau_quantile=0.995, random_state=0, patience=20, device="cpu", block_sizes=None,
)


def test_defaults_and_initial_state():
    monitor = BlockwiseAssociationMonitor()
    attrs = vars(monitor)
    assert list(attrs)[:12] == list(DEFAULTS)
    for name, value in DEFAULTS.items():
        assert attrs[name] == value and type(attrs[name]) is type(value)
    for name in ("tau", "s_dim", "z_dim", "input_dim", "_model", "inv_cov"):
        assert attrs[name] is None
    assert monitor.z_means == [] and monitor.z_scales == [] and monitor.z_means is not monitor.z_scales
    assert isinstance(monitor.s_engineer, NeuralFeatureEngineer)
    assert monitor._torch_device == torch.device("cpu")
    assert BlockwiseAssociationMonitor.__mro__ == (BlockwiseAssociationMonitor, object)
    assert BlockwiseAssociationMonitor.__doc__.splitlines()[0] == "Context-conditioned blockwise monitor."


def test_arguments_by_position_and_keyword_are_converted():
    hidden = (8,)
    monitor = BlockwiseAssociationMonitor(hidden, 4.9, 10.7, True, 1, 0, 0, 1, np.int64(3), 2.0, "cpu", (4, 4))
    assert monitor.hidden is hidden
    assert (monitor.context_dim, monitor.epochs, monitor.batch_size) == (4, 10, 1)
    assert type(monitor.lr) is float and monitor.lr == 1.0
    assert type(monitor.random_state) is int and monitor.random_state == 3
    assert monitor.block_sizes == (4, 4)
    assert BlockwiseAssociationMonitor(block_sizes=None).block_sizes is None


class NamedPair(collections.namedtuple("NamedPair", "a b")):
    pass


class Text(str):
    pass


@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(hidden=[64, 64]), "Argument 'hidden' has incorrect type (expected tuple, got list)"),
        (dict(block_sizes=[4, 4]), "Argument 'block_sizes' has incorrect type (expected tuple, got list)"),
        (dict(hidden=NamedPair(1, 2)),
         "Argument 'hidden' has incorrect type (expected tuple, got NamedPair). Subclasses"),
        (dict(device=Text("cpu")), "Argument 'device' has incorrect type (expected str, got Text). Subclasses"),
        (dict(device=None), "Argument 'device' has incorrect type (expected str, got NoneType)"),
        (dict(hidden=None), "expected tuple, got NoneType"),
        (dict(epochs="3"), "epochs"),
        (dict(lr="0.1"), "lr"),
        (dict(random_state=None), "random_state"),
        (dict(nonsense=1), "unexpected keyword argument 'nonsense'"),
    ],
)
def test_wrong_argument_types_raise_type_error(kwargs, message):
    with pytest.raises(TypeError) as info:
        BlockwiseAssociationMonitor(**kwargs)
    assert message in str(info.value)


def test_signature_and_annotations_are_visible():
    sig = inspect.signature(BlockwiseAssociationMonitor)
    assert list(sig.parameters) == list(DEFAULTS)
    assert sig.parameters["hidden"].default == (64, 64)
    assert BlockwiseAssociationMonitor.set_device.__annotations__ == {
        "device": "str", "return": "'BlockwiseAssociationMonitor'"}
    assert _default_block_sizes.__annotations__ == {"z_dim": "int", "return": "Tuple[int, ...]"}
    assert isinstance(inspect.getattr_static(BlockwiseAssociationMonitor, "_resolve_device"), staticmethod)
    assert isinstance(inspect.getattr_static(BlockwiseAssociationMonitor, "from_dict"), staticmethod)


@pytest.mark.parametrize(
    "z_dim, expected",
    [(0, (0,)), (1, (1,)), (4, (2, 2)), (6, (2, 2, 2)), (8, (2, 2, 2, 2)), (9, (9,)), (10, (5, 5)),
     (11, (5, 5, 1)), (12, (5, 5, 2)), (14, (5, 5, 4)), (16, (5, 5, 5, 1)), (16.0, (5, 5, 5, 1)),
     (20, (5, 5, 5, 5)), (64, (5,) * 12 + (4,)), (True, (1,))],
)
def test_default_block_sizes(z_dim, expected):
    assert _default_block_sizes(z_dim) == expected
    assert _default_block_sizes(z_dim=z_dim) == expected


def test_default_block_sizes_refuses_non_numbers():
    with pytest.raises(TypeError):
        _default_block_sizes("16")


def test_iter_slices_is_lazy_and_follows_block_sizes():
    monitor = BlockwiseAssociationMonitor(block_sizes=(5, 5, 2))
    slices = monitor._iter_slices()
    monitor.block_sizes = (3, 1)  # read when iteration begins, not when called
    assert list(slices) == [(0, 3), (3, 4)]
    monitor.block_sizes = (5, 5, 2)
    assert list(monitor._iter_slices()) == [(0, 5), (5, 10), (10, 12)]
    for empty in (None, ()):
        monitor.block_sizes = empty
        assert list(monitor._iter_slices()) == []
        assert monitor._normalize_blocks(np.zeros((2, 3), np.float32)) == []


def test_normalize_blocks():
    monitor = BlockwiseAssociationMonitor(block_sizes=(2, 1))
    with pytest.raises(IndexError):
        monitor._normalize_blocks(np.zeros((2, 3), np.float32))
    monitor.z_means = [np.array([1.0, 2.0], np.float32), np.array([3.0], np.float32)]
    monitor.z_scales = [np.array([1.0, 2.0], np.float32), np.array([0.5], np.float32)]
    Z = np.array([[1, 2, 3, 99], [2, 4, 4, 99]], np.float32)
    blocks = monitor._normalize_blocks(Z)
    assert [b.dtype for b in blocks] == [np.float32, np.float32]
    np.testing.assert_array_equal(blocks[0], [[0, 0], [1, 1]])
    np.testing.assert_array_equal(blocks[1], [[0], [2]])


@pytest.mark.parametrize(
    "device, cuda, expected",
    [("cpu", False, "cpu"), ("cuda", False, "cpu"), ("gpu", True, "cpu"), ("mps", True, "cpu"),
     ("", True, "cpu"), ("cuda", True, "cuda"), ("cuda:1", True, "cuda:1"), ("  CUDA ", False, "cpu")],
)
def test_resolve_device(monkeypatch, device, cuda, expected):
    monkeypatch.setattr(torch.cuda, "is_available", lambda: cuda)
    assert BlockwiseAssociationMonitor._resolve_device(device) == torch.device(expected)
    assert BlockwiseAssociationMonitor()._resolve_device(device=device) == torch.device(expected)


def test_resolve_device_refuses_what_is_not_a_string():
    with pytest.raises(TypeError):
        BlockwiseAssociationMonitor._resolve_device(None)


def test_cuda_request_without_cuda_falls_back_to_cpu():
    monitor = BlockwiseAssociationMonitor(device="cuda")
    assert monitor.device == "cuda" and monitor._torch_device == torch.device("cpu")


def test_set_device():
    monitor = BlockwiseAssociationMonitor()
    assert monitor.set_device("cpu") is monitor
    monitor._model = torch.nn.Linear(2, 2)
    assert monitor.set_device("meta-ish") is monitor
    assert monitor.device == "meta-ish" and next(monitor._model.parameters()).device.type == "cpu"
    with pytest.raises(TypeError):
        monitor.set_device(1)
    assert monitor.device == "meta-ish"


def test_engineer_is_looked_up_when_the_monitor_is_built(monkeypatch):
    class Broken:
        def __init__(self):
            raise RuntimeError("engineer unavailable")

    monkeypatch.setattr(kelvane, "NeuralFeatureEngineer", Broken)
    with pytest.raises(RuntimeError, match="engineer unavailable"):
        BlockwiseAssociationMonitor()
