"""CIFAR-10 loaders and un-normalisation.

No archive can be downloaded here, so the data-set class is replaced by a fake that records how
it was built and serves generated images; one test reads the real archive when it is available.
"""

import inspect
import os
import pathlib

import numpy as np
import pytest
import torch
from torch.utils.data import DataLoader, RandomSampler, SequentialSampler

from optional_extras import require_torchvision

torchvision = require_torchvision()
from PIL import Image  # noqa: E402  (torchvision brings it)
from torchvision import transforms  # noqa: E402

from zeptrel.data import dunmere  # noqa: E402

MEAN = (0.4914, 0.4822, 0.4465)
STD = (0.247, 0.2435, 0.2616)
N_IMAGES = 37  # not a multiple of BATCH: the last batch is incomplete
BATCH = 8


def fake_image(index):
    """A 32x32 RGB image whose red channel is 5 * index everywhere; green and blue vary with the
    position, so that a crop or a flip changes the pixels."""
    pixels = np.empty((32, 32, 3), dtype=np.uint8)
    pixels[..., 0] = 5 * index
    pixels[..., 1] = np.arange(32, dtype=np.uint8)[None, :] * 8
    pixels[..., 2] = np.arange(32, dtype=np.uint8)[:, None] * 8
    return Image.fromarray(pixels, mode="RGB")


def image_index(images):
    """The fake index of every image of a batch of normalised fake images."""
    red = dunmere.unnormalize(images)[:, 0].mean(dim=(1, 2))
    return torch.round(red * 255 / 5).long().tolist()


class FakeCIFAR10(torch.utils.data.Dataset):
    built = []  # every instance, in the order of construction (reset by the fixture)

    def __init__(self, root, train=True, transform=None, target_transform=None, download=False):
        self.root, self.train, self.transform, self.download = root, train, transform, download
        FakeCIFAR10.built.append(self)

    def __len__(self):
        return N_IMAGES

    def __getitem__(self, index):
        return self.transform(fake_image(index)), index % 10


@pytest.fixture
def built(monkeypatch):
    monkeypatch.setattr(FakeCIFAR10, "built", [])
    monkeypatch.setattr(torchvision.datasets, "CIFAR10", FakeCIFAR10)
    return FakeCIFAR10.built


def loaders(**kwargs):
    kwargs.setdefault("batch_size", BATCH)
    kwargs.setdefault("data_root", "/nowhere/cifar")
    return dunmere.dunmere_loaders(**kwargs)


# --------------------------------------------------------------------------------------------
# Module surface


def test_module_docstring_constants_and_signatures():
    # The three docstrings are the documented texts exactly; the stub carries the further help.
    assert dunmere.__doc__ == (
        "\nCIFAR-10 data loaders for Zeptrel realistic evals.\n\n"
        "CIFAR-10: 60,000 32x32 RGB images, 10 classes:\n"
        "  airplane, automobile, bird, cat, deer, dog, frog, horse, ship, truck\n\n"
        "Normalization uses standard CIFAR-10 channel means and stds.\n"
    )
    assert type(dunmere.DUNMERE_MEAN) is tuple and dunmere.DUNMERE_MEAN == MEAN
    assert type(dunmere.DUNMERE_STD) is tuple and dunmere.DUNMERE_STD == STD
    assert all(type(v) is float for v in dunmere.DUNMERE_MEAN + dunmere.DUNMERE_STD)
    assert dunmere.DUNMERE_CLASSES == [
        "airplane", "automobile", "bird", "cat", "deer",
        "dog", "frog", "horse", "ship", "truck",
    ]
    assert type(dunmere.DUNMERE_CLASSES) is list

    assert str(inspect.signature(dunmere.dunmere_loaders)) == (
        "(batch_size: 'int' = 64, data_root: 'str' = './data', num_workers: 'int' = 0, "
        "augment_train: 'bool' = True)"
    )
    assert dunmere.dunmere_loaders.__annotations__ == {
        "batch_size": "int", "data_root": "str", "num_workers": "int", "augment_train": "bool",
    }
    assert dunmere.dunmere_loaders.__doc__ == (
        "\n    Returns (train_loader, test_loader) for CIFAR-10.\n"
        "    Downloads automatically on first run (~170MB).\n    "
    )
    assert str(inspect.signature(dunmere.unnormalize)) == "(x: 'torch.Tensor') -> 'torch.Tensor'"
    assert dunmere.unnormalize.__doc__ == "Reverse CIFAR-10 normalization for visualization."


# --------------------------------------------------------------------------------------------
# Data sets, pipelines and loader settings


def step_description(step):
    """A transform step as (type, its parameters that matter)."""
    if isinstance(step, transforms.RandomCrop):
        return transforms.RandomCrop, (tuple(step.size), step.padding)
    if isinstance(step, transforms.RandomHorizontalFlip):
        return transforms.RandomHorizontalFlip, step.p
    if isinstance(step, transforms.Normalize):
        return transforms.Normalize, (tuple(step.mean), tuple(step.std))
    return type(step), None


DEFAULT_FLIP_P = inspect.signature(transforms.RandomHorizontalFlip).parameters["p"].default
PLAIN = [(transforms.ToTensor, None), (transforms.Normalize, (MEAN, STD))]
AUGMENTED = [
    (transforms.RandomCrop, ((32, 32), 4)),
    (transforms.RandomHorizontalFlip, DEFAULT_FLIP_P),
] + PLAIN


# augment_train is taken by its truth value, whatever the object
TRUTH_CASES = [True, False, 1, "no", object(), 0, "", [], None]


@pytest.mark.parametrize(
    "augment_train", TRUTH_CASES, ids=[type(v).__name__ + "-" + str(bool(v)) for v in TRUTH_CASES]
)
def test_data_sets_and_pipelines(built, augment_train):
    train_loader, test_loader = loaders(augment_train=augment_train)
    expected_train = AUGMENTED if augment_train else PLAIN

    assert [(d.root, d.train, d.download) for d in built] == [
        ("/nowhere/cifar", True, True),
        ("/nowhere/cifar", False, True),
    ]
    train_set, test_set = built
    assert train_loader.dataset is train_set and test_loader.dataset is test_set
    for data_set, expected in [(train_set, expected_train), (test_set, PLAIN)]:
        assert type(data_set.transform) is transforms.Compose
        assert [step_description(s) for s in data_set.transform.transforms] == expected
    train_steps = set(map(id, train_set.transform.transforms))
    assert train_steps.isdisjoint(map(id, test_set.transform.transforms))


def test_loader_settings(built):
    result = dunmere.dunmere_loaders(16, "root", 2, False)  # every parameter by position
    assert type(result) is tuple and len(result) == 2
    train_loader, test_loader = result
    reference = DataLoader(built[0])
    for loader, sampler in [(train_loader, RandomSampler), (test_loader, SequentialSampler)]:
        assert type(loader) is DataLoader
        assert type(loader.sampler) is sampler
        assert (loader.batch_size, loader.drop_last, loader.num_workers) == (16, True, 2)
        assert loader.pin_memory is False
        for name in ["collate_fn", "timeout", "worker_init_fn", "generator",
                     "persistent_workers", "multiprocessing_context", "in_order"]:
            assert getattr(loader, name) == getattr(reference, name), name


def test_default_arguments(built):
    train_loader, _ = dunmere.dunmere_loaders()
    assert [d.root for d in built] == ["./data", "./data"]
    assert (train_loader.batch_size, train_loader.num_workers) == (64, 0)
    assert [step_description(s) for s in built[0].transform.transforms] == AUGMENTED


@pytest.mark.parametrize(
    "kwargs, batch_size, num_workers",
    [({"batch_size": 8.9}, 8, 0), ({"batch_size": True}, 1, 0),
     ({"batch_size": np.int64(5)}, 5, 0), ({"num_workers": 2.0}, BATCH, 2),
     ({"num_workers": np.float32(1.7)}, BATCH, 1)],
)
def test_numbers_are_converted_to_int(built, kwargs, batch_size, num_workers):
    for loader in loaders(**kwargs):
        assert type(loader.batch_size) is int and loader.batch_size == batch_size
        assert type(loader.num_workers) is int and loader.num_workers == num_workers


class RootName(str):
    pass


class NoTruth:
    def __bool__(self):
        raise ZeroDivisionError("no truth value")


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        pytest.param({"batch_size": "8"}, TypeError,
                     "Argument 'batch_size' must be a number (got str)", id="batch_size-str"),
        pytest.param({"batch_size": None}, TypeError,
                     "Argument 'batch_size' must be a number (got NoneType)", id="batch_size-None"),
        pytest.param({"num_workers": [2]}, TypeError,
                     "Argument 'num_workers' must be a number (got list)", id="num_workers-list"),
        pytest.param({"data_root": RootName("data")}, TypeError,
                     "Argument 'data_root' has incorrect type (expected str, got RootName). "
                     "Subclasses of built-in types are not accepted; pass a plain str.",
                     id="data_root-str-subclass"),
        pytest.param({"data_root": None}, TypeError,
                     "Argument 'data_root' has incorrect type (expected str, got NoneType)",
                     id="data_root-None"),
        pytest.param({"data_root": pathlib.Path("data")}, TypeError,
                     "Argument 'data_root' has incorrect type (expected str, got "
                     f"{type(pathlib.Path('data')).__name__})", id="data_root-Path"),
        pytest.param({"augment_train": NoTruth()}, ZeroDivisionError, "no truth value",
                     id="augment_train-truth-fails"),
    ],
)
def test_argument_errors_come_before_any_data_set(built, kwargs, error, message):
    with pytest.raises(error) as excinfo:
        loaders(**kwargs)
    assert str(excinfo.value) == message
    assert built == []


@pytest.mark.parametrize("kwargs", [{"batch_size": 0}, {"num_workers": -1}])
def test_values_the_loader_refuses_raise_its_own_error(built, kwargs):
    settings = {"batch_size": BATCH, "num_workers": 0, **kwargs}
    with pytest.raises(Exception) as expected:
        DataLoader(FakeCIFAR10("x"), **settings)
    with pytest.raises(type(expected.value)) as excinfo:
        loaders(**kwargs)
    assert str(excinfo.value) == str(expected.value)


@pytest.mark.parametrize("failing_split", [True, False])
def test_data_set_error_passes_through_unchanged(monkeypatch, failing_split):
    error = RuntimeError("Dataset not found or corrupted. You can use download=True to download it")

    class Unreachable(FakeCIFAR10):
        def __init__(self, root, train=True, transform=None, download=False):
            if train == failing_split:
                raise error

    monkeypatch.setattr(torchvision.datasets, "CIFAR10", Unreachable)
    with pytest.raises(RuntimeError) as excinfo:
        loaders()
    assert excinfo.value is error


def test_constants_are_read_at_every_call(built, monkeypatch):
    monkeypatch.setattr(dunmere, "DUNMERE_MEAN", (0.0, 0.5, 1.0))
    monkeypatch.setattr(dunmere, "DUNMERE_STD", (1.0, 2.0, 4.0))
    for data_set in loaders():
        normalize = data_set.dataset.transform.transforms[-1]
        assert (tuple(normalize.mean), tuple(normalize.std)) == ((0.0, 0.5, 1.0), (1.0, 2.0, 4.0))
    x = torch.full((1, 3, 1, 1), 0.125)
    assert dunmere.unnormalize(x).flatten().tolist() == [0.125, 0.75, 1.0]


# --------------------------------------------------------------------------------------------
# Batches


@pytest.mark.parametrize("augment_train", [True, False])
def test_batches_drop_the_incomplete_last_batch(built, augment_train):
    for loader in loaders(augment_train=augment_train):
        batches = list(loader)
        assert len(loader) == len(batches) == N_IMAGES // BATCH
        for images, labels in batches:
            assert images.dtype == torch.float32 and images.shape == (BATCH, 3, 32, 32)
            assert labels.dtype == torch.int64 and labels.shape == (BATCH,)
            assert 0 <= labels.min() and labels.max() <= 9


def test_order_of_passes(built):
    torch.manual_seed(0)
    train_loader, test_loader = loaders(augment_train=False)

    def one_pass(loader):
        images = torch.cat([batch for batch, _ in loader])
        return image_index(images), images

    test_order, test_images = one_pass(test_loader)
    assert test_order == list(range(N_IMAGES // BATCH * BATCH))  # the last 5 never come
    assert one_pass(test_loader)[0] == test_order

    # Without augmentation a training image is the same tensor on every pass and equals its
    # test-split twin; only the order changes.
    first_order, first_images = one_pass(train_loader)
    second_order, second_images = one_pass(train_loader)
    assert first_order != second_order
    for order, images in [(first_order, first_images), (second_order, second_images)]:
        for position, index in enumerate(order):
            if index < len(test_order):
                assert torch.equal(images[position], test_images[index])


# --------------------------------------------------------------------------------------------
# unnormalize


def channels(r, g, b):
    return torch.tensor([r, g, b]).view(1, 3, 1, 1)


UNNORMALIZE_CASES = {
    "batch keeps its shape": (torch.zeros(4, 3, 32, 32), channels(*MEAN).expand(4, 3, 32, 32)),
    "single image gains a batch axis": (torch.zeros(3, 32, 32),
                                        channels(*MEAN).expand(1, 3, 32, 32)),
    "one channel broadcasts to three": (torch.ones(2, 1, 5, 7),
                                        channels(*(m + s for m, s in zip(MEAN, STD)))
                                        .expand(2, 3, 5, 7)),
    "red -3.0 clamps to 0.0": (channels(-3.0, 0.0, 1.0), channels(0.0, 0.4822, 0.7081)),
    "values above 1.0 clamp to 1.0": (channels(3.0, -1.0, 2.0), channels(1.0, 0.2387, 0.9697)),
}


@pytest.mark.parametrize("x, expected", UNNORMALIZE_CASES.values(), ids=UNNORMALIZE_CASES.keys())
def test_unnormalize_values_and_shapes(x, expected):
    result = dunmere.unnormalize(x)
    assert result.shape == expected.shape
    torch.testing.assert_close(result, expected, rtol=0, atol=1e-6)


@pytest.mark.parametrize(
    "dtype, result_dtype",
    [(torch.float32, torch.float32), (torch.float64, torch.float64),
     (torch.float16, torch.float32)],
)
def test_unnormalize_follows_type_promotion(dtype, result_dtype):
    x = torch.linspace(-2, 2, 3 * 4 * 4).view(1, 3, 4, 4).to(dtype)
    result = dunmere.unnormalize(x)
    assert result.dtype == result_dtype
    expected = torch.clamp(
        x.double() * channels(*STD).double() + channels(*MEAN).double(), 0, 1
    )
    torch.testing.assert_close(result.double(), expected, rtol=0, atol=1e-6)


def test_unnormalize_stays_on_the_input_device():
    result = dunmere.unnormalize(torch.empty(2, 3, 4, 4, device="meta"))
    assert result.device.type == "meta" and result.shape == (2, 3, 4, 4)


def test_unnormalize_inverts_the_test_pipeline(built):
    _, test_loader = loaders()
    image = fake_image(17)
    normalized = test_loader.dataset.transform(image)
    torch.testing.assert_close(
        dunmere.unnormalize(normalized)[0], transforms.ToTensor()(image), rtol=0, atol=1e-6
    )


def test_unnormalize_channel_mismatch_is_the_library_error():
    with pytest.raises(RuntimeError, match="size of tensor a"):
        dunmere.unnormalize(torch.zeros(2, 2, 4, 4))


# --------------------------------------------------------------------------------------------
# The real archive


@pytest.fixture
def cifar10_root(request):
    root = request.config.getoption("--cifar10-root") or os.environ.get("ZEPTREL_CIFAR10_ROOT")
    if not root or not os.path.isdir(os.path.join(root, "cifar-10-batches-py")):
        pytest.skip("no CIFAR-10 archive: give --cifar10-root or ZEPTREL_CIFAR10_ROOT")
    return root


def test_real_archive(cifar10_root):
    train_loader, test_loader = dunmere.dunmere_loaders(data_root=cifar10_root)
    assert (len(train_loader), len(test_loader)) == (781, 156)
    assert (len(train_loader.dataset), len(test_loader.dataset)) == (50_000, 10_000)
    for loader in (train_loader, test_loader):
        images, labels = next(iter(loader))
        assert images.dtype == torch.float32 and images.shape == (64, 3, 32, 32)
        assert labels.dtype == torch.int64 and 0 <= labels.min() and labels.max() <= 9
        shown = dunmere.unnormalize(images)
        assert 0.0 <= shown.min() and shown.max() <= 1.0
    assert torch.equal(next(iter(test_loader))[0], next(iter(test_loader))[0])
