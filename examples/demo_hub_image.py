"""The demo's hub image scenario: an ImageNet classifier downloaded by name from the hub (by default
timm's ResNet-18) with a linear head trained here on MNIST digits, its inputs made by the model's
own transforms (timm's, or a transformers image processor), watched by a ModelWatch; five
troubles, the watch beside five detectors."""

import json
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import torch
import torch.nn.functional as F
from PIL import Image
from torch import nn

from demo_hub import HubScenario, run_hub
from demo_mnist import mnist_digits, sklearn_digits_in_mnist_frame
from demo_report import QUICK_MONITOR, SEED, donors_of_another_class
from hub_data import image_context, with_weight_noise

IMAGE_MODEL = "hf-hub:timm/resnet18.a1_in1k"
# The digits are 28 px: a network that takes any size sees them at 96 px rather than at its
# 224, five times fewer pixels to push through it for the same picture.
DIGIT_SIZE = 96


@dataclass
class HubImageSettings:
    head_samples: int  # train the linear head, used nowhere else
    fit_samples: int
    test_samples: int
    monitor: dict
    batch_size: int = 100
    false_alarm_rate: float = 0.01
    noise_sigma: float = 0.1  # on the [0, 1] pixel scale
    fgsm_epsilon: float = 0.01  # likewise
    fault_scale: float = 0.5  # Gaussian weight noise, in standard deviations of the layer's weights
    head_steps: int = 300


HUB_IMAGE_SETTINGS = {False: HubImageSettings(1500, 2000, 800, {}),
                      True: HubImageSettings(500, 500, 200, QUICK_MONITOR, head_steps=100)}


class Preprocess:
    """The model's own way from pictures to a batch: timm's evaluation transforms (a tensor batch)
    or a transformers image processor (a mapping with `pixel_values`); `mean` and `std` undo the
    normalisation, so that noise and adversarial steps are measured on the [0, 1] pixel scale."""

    def __init__(self, name: str, model: nn.Module):
        if timm_name(name):
            from timm.data import create_transform, resolve_data_config

            fixed = model.pretrained_cfg.get("fixed_input_size", False)
            config = resolve_data_config({} if fixed else {"input_size": (3, DIGIT_SIZE, DIGIT_SIZE)}, model=model)
            self.transform, self.processor = create_transform(**config), None
            mean, std = config["mean"], config["std"]
        else:
            from transformers import AutoImageProcessor

            self.processor = AutoImageProcessor.from_pretrained(name)
            mean, std = self.processor.image_mean, self.processor.image_std
        self.mean = torch.tensor(mean).view(1, 3, 1, 1)
        self.std = torch.tensor(std).view(1, 3, 1, 1)

    def batch(self, pictures: list):
        if self.processor is not None:
            return dict(self.processor(pictures, return_tensors="pt"))
        return torch.stack([self.transform(picture) for picture in pictures])

    def moved(self, batch, step: torch.Tensor):
        """The batch with `step` (on the [0, 1] scale) added to its pixels, kept in range."""
        pixels = pixels_of(batch) + step / self.std
        pixels = torch.maximum(torch.minimum(pixels, (1 - self.mean) / self.std), -self.mean / self.std)
        return {**batch, "pixel_values": pixels} if isinstance(batch, dict) else pixels


def timm_name(name: str):
    """The name timm loads the model by, or None for a transformers model: "hf-hub:..." and
    "local-dir:..." names, and folders whose config.json is timm's (it names an "architecture")."""
    if name.startswith(("hf-hub:", "local-dir:")):
        return name
    config = Path(name) / "config.json"
    if config.is_file() and "architecture" in json.loads(config.read_text()):
        return f"local-dir:{name}"
    return None


def pixels_of(batch) -> torch.Tensor:
    return batch["pixel_values"] if isinstance(batch, dict) else batch


def logits_of(model: nn.Module, batch) -> torch.Tensor:
    out = model(**batch) if isinstance(batch, dict) else model(batch)
    return out if isinstance(out, torch.Tensor) else out.logits


def pretrained_backbone(name: str) -> nn.Module:
    """An image classifier by timm name or folder, or by transformers name or folder."""
    if timm_name(name):
        import timm

        return timm.create_model(timm_name(name), pretrained=True).eval()
    from transformers import AutoModelForImageClassification

    return AutoModelForImageClassification.from_pretrained(name).eval()


def with_digit_head(model: nn.Module, preprocess: Preprocess, head_batches: list, labels: torch.Tensor,
                    steps: int) -> nn.Module:
    """Replaces the model's last linear layer by a 10-class one trained on the frozen features it
    receives (what the network computes of the head's own digits)."""
    name, last = [(name, module) for name, module in model.named_modules() if isinstance(module, nn.Linear)][-1]
    features = []
    handle = last.register_forward_pre_hook(lambda module, args: features.append(args[0].detach()))
    with torch.no_grad():
        for batch in head_batches:
            logits_of(model, batch)
    handle.remove()
    head = nn.Linear(last.in_features, 10)
    optimizer = torch.optim.Adam(head.parameters(), lr=1e-2, weight_decay=1e-4)
    features = torch.cat(features)
    for _ in range(steps):
        optimizer.zero_grad()
        F.cross_entropy(head(features), labels).backward()
        optimizer.step()
    head.requires_grad_(False)
    parent, _, child = name.rpartition(".")
    setattr(model.get_submodule(parent) if parent else model, child, head)
    return model.eval()


def middle_conv(model: nn.Module) -> str:
    names = [name for name, module in model.named_modules() if isinstance(module, nn.Conv2d)]
    return names[len(names) // 2]


class DonorInputs:
    """While open, the model's passes on a batch run on its donor batch's pixels: the watch reads
    the request's context and the donors' activations."""

    def __init__(self, model: nn.Module, donor_of: dict):
        self.donor_of = donor_of  # id of a batch's pixel tensor -> the donors' pixel tensor
        self.handle = model.register_forward_pre_hook(self._swap, with_kwargs=True)

    def _swap(self, module, args, kwargs):
        if args:
            donor = self.donor_of.get(id(args[0]))
            return None if donor is None else ((donor, *args[1:]), kwargs)
        donor = self.donor_of.get(id(kwargs.get("pixel_values")))
        return None if donor is None else (args, {**kwargs, "pixel_values": donor})

    def close(self):
        self.handle.remove()


def pictures_of(images: torch.Tensor) -> list:
    """[0, 1] grey images (n, 1, h, w) as RGB pictures, as a user's pictures would come."""
    grey = (images[:, 0] * 255).round().to(torch.uint8).numpy()
    return [Image.fromarray(picture, mode="L").convert("RGB") for picture in grey]


def scenario(args, settings: HubImageSettings) -> HubScenario:
    rng = np.random.default_rng(SEED)
    generator = torch.Generator().manual_seed(SEED)
    name = args.model or IMAGE_MODEL
    print(f"1/5 loading {name}, 5,000 MNIST digits, training a linear head for the ten digits")
    model = pretrained_backbone(name)
    preprocess = Preprocess(name, model)
    images, labels = mnist_digits(generator)
    bounds = np.cumsum([settings.head_samples, settings.fit_samples, settings.test_samples])
    head, fit, test = (slice(start, end) for start, end in zip([0, *bounds[:-1]], bounds))

    def batches(chunk: torch.Tensor) -> list:
        pictures = pictures_of(chunk)
        return [preprocess.batch(pictures[start:start + settings.batch_size])
                for start in range(0, len(pictures), settings.batch_size)]

    model = with_digit_head(model, preprocess, batches(images[head]), labels[head], settings.head_steps)
    clean_batches, clean_labels = batches(images[test]), labels[test].numpy()

    @torch.no_grad()
    def plain(batch):
        return logits_of(model, batch)

    def mismatch(rows_of):
        donors = donors_of_another_class(clean_labels, rng)
        every = torch.cat([pixels_of(batch) for batch in clean_batches])
        donor_of, start = {}, 0
        for batch in clean_batches:
            pixels = pixels_of(batch)
            donor_of[id(pixels)] = every[donors[start:start + len(pixels)]]
            start += len(pixels)
        swap = DonorInputs(model, donor_of)
        try:
            return rows_of(clean_batches, labels=clean_labels[donors])
        finally:
            swap.close()

    def noise(rows_of):
        return rows_of([preprocess.moved(batch, settings.noise_sigma * torch.randn(
            pixels_of(batch).shape, generator=generator)) for batch in clean_batches], labels=clean_labels)

    def adversarial(batch, batch_labels):
        pixels = pixels_of(batch).clone().requires_grad_(True)
        moving = {**batch, "pixel_values": pixels} if isinstance(batch, dict) else pixels
        F.cross_entropy(logits_of(model, moving), batch_labels).backward()
        model.zero_grad(set_to_none=True)
        return preprocess.moved(batch, settings.fgsm_epsilon * pixels.grad.sign())

    def fgsm(rows_of):
        label_batches = torch.from_numpy(clean_labels).split(settings.batch_size)
        return rows_of([adversarial(batch, y) for batch, y in zip(clean_batches, label_batches)],
                       labels=clean_labels)

    fault_layer = middle_conv(model)

    def weight_fault(rows_of):
        return with_weight_noise(model, fault_layer, settings.fault_scale, generator,
                                 lambda: rows_of(clean_batches, labels=clean_labels))

    def other_source(rows_of):
        return rows_of(batches(sklearn_digits_in_mnist_frame(settings.test_samples, generator)))

    troubles = {
        "mismatch": ("activations and output of a held-out digit of another class, paired with this digit's "
                     "context", mismatch),
        "input_noise": (f"Gaussian noise of {settings.noise_sigma} on the [0, 1] pixel scale, kept in range", noise),
        "fgsm": (f"FGSM against the network, epsilon {settings.fgsm_epsilon} on the [0, 1] pixel scale", fgsm),
        "weight_fault": (f"Gaussian noise of {settings.fault_scale} weight standard deviations on {fault_layer}",
                         weight_fault),
        "other_source": ("scikit-learn's 8x8 digits resized to 20x20 and padded to the 28x28 MNIST frame",
                         other_source),
    }
    return HubScenario(
        source="hub-image", network=f"{name} (image classifier from the hub) with a linear head for the ten digits",
        model=model, fit_batches=batches(images[fit]), clean_batches=clean_batches, clean_labels=clean_labels,
        run=plain, context=lambda batch: image_context(pixels_of(batch)), mask=lambda batch: None,
        troubles=troubles, same_inputs={"input_noise", "fgsm", "weight_fault"},
        data={"model": name, "image_size": list(pixels_of(clean_batches[0]).shape[1:]),
              "head_samples": settings.head_samples},
    )


def run(args) -> dict:
    return run_hub(args, HUB_IMAGE_SETTINGS, scenario)
