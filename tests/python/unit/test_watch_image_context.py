"""The default image context: the 4x4 thumbnail of adaptive average pooling (its uneven, overlapping
windows exactly) and each image's pixel mean and spread, for images of every size, layout and float
dtype that a model takes."""

import numpy as np
import pytest
import torch
from torch import nn

from zeptrel.core._watch_context import image_context, pooling_windows


def layouts(images):
    """The same images as a model may be given them."""
    wider = torch.stack([images, images], 2)[:, :, 0]  # every second plane of a wider buffer
    transposed = images.transpose(2, 3).contiguous().transpose(2, 3)  # column-major planes
    return {"contiguous": images, "channels_last": images.contiguous(memory_format=torch.channels_last),
            "strided": wider, "column-major": transposed}


def reference_context(images):
    """The context computed in float64 from the float32 pixels the watch reads."""
    pixels = images.float().double()
    flat = pixels.flatten(1)
    return torch.cat([nn.functional.adaptive_avg_pool2d(pixels, 4).flatten(1), flat.mean(1, keepdim=True),
                      flat.std(1, keepdim=True)], 1)


SHAPES = [(32, 3, 224, 224), (1, 3, 225, 223), (2, 3, 299, 301), (3, 2, 17, 5), (4, 1, 3, 2), (2, 3, 1, 6),
          (2, 3, 9, 4)]


@pytest.mark.parametrize("shape", SHAPES, ids=lambda shape: "x".join(map(str, shape)))
@pytest.mark.parametrize("dtype", [torch.float32, torch.float64, torch.float16, torch.bfloat16], ids=str)
def test_the_context_is_adaptive_pooling_and_pixel_statistics_in_every_layout(shape, dtype):
    generator = torch.Generator().manual_seed(sum(shape))
    images = (torch.randn(shape, generator=generator) * 0.5 + 1.5).to(dtype)
    want = reference_context(images)
    # what the watch computed before, with adaptive_avg_pool2d in float32: new and old agree
    old_thumbnail = nn.functional.adaptive_avg_pool2d(images.float(), 4).flatten(1)
    for layout, given in layouts(images).items():
        got = image_context(given)
        assert got.dtype == torch.float32 and got.shape == (shape[0], shape[1] * 16 + 2), layout
        np.testing.assert_allclose(got[:, :-2].double(), want[:, :-2], rtol=2e-7, atol=1e-7, err_msg=layout)
        np.testing.assert_allclose(got[:, :-2], old_thumbnail, rtol=1e-5, atol=1e-6, err_msg=layout)
        np.testing.assert_allclose(got[:, -2].double(), want[:, -2], rtol=2e-7, err_msg=layout)
        np.testing.assert_allclose(got[:, -1].double(), want[:, -1], rtol=2e-6, err_msg=layout)


@pytest.mark.parametrize("side", [1, 2, 3, 4, 5, 6, 7, 9, 13, 223, 225, 299])
def test_the_pooling_windows_are_adaptive_poolings_own(side):
    # one bright pixel per position: each cell averages exactly the pixels of its window
    pixels = torch.eye(side).reshape(side, 1, 1, side)
    pooled = nn.functional.adaptive_avg_pool2d(pixels, (1, 4)).reshape(side, 4)
    windows = pooling_windows(side)
    for cell, (start, end) in enumerate(windows):
        inside = torch.zeros(side)
        inside[start:end] = 1.0 / (end - start)
        torch.testing.assert_close(pooled[:, cell], inside)
    thumbnail = image_context(pixels.expand(side, 1, 4, side))[:, :16].reshape(side, 4, 4)
    torch.testing.assert_close(thumbnail, pooled[:, None, :].expand(side, 4, 4), rtol=1e-6, atol=1e-7)
    thumbnail = image_context(pixels.transpose(2, 3).expand(side, 1, side, 4))[:, :16].reshape(side, 4, 4)
    torch.testing.assert_close(thumbnail, pooled[:, :, None].expand(side, 4, 4), rtol=1e-6, atol=1e-7)


def test_low_contrast_images_beside_ordinary_ones_keep_their_spread():
    # the low-contrast rows take another formula; their places in the batch must not mix up
    generator = torch.Generator().manual_seed(7)
    noise = torch.rand(8, 3, 20, 12, generator=generator)
    images = torch.where(torch.arange(8)[:, None, None, None] % 3 == 0, 100.0 + 1e-3 * noise, noise)
    images[5] = 0.25  # constant
    for layout, given in layouts(images).items():
        got = image_context(given).double()
        want = reference_context(images)
        np.testing.assert_allclose(got[:, -2], want[:, -2], rtol=1e-7, err_msg=layout)
        np.testing.assert_allclose(got[:, -1], want[:, -1], rtol=1e-6, atol=1e-9, err_msg=layout)
        assert got[5, -1] == 0.0


@pytest.mark.parametrize("shape", [(2, 3, 0, 5), (2, 3, 5, 0), (2, 0, 5, 5)])
def test_images_without_pixels_are_refused(shape):
    with pytest.raises(ValueError, match="needs images with pixels"):
        image_context(torch.zeros(shape))


def test_an_empty_batch_has_no_context_rows():
    assert image_context(torch.zeros(0, 3, 8, 8)).shape == (0, 50)
