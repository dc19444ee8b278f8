"""The demo's digits scenario: a small CNN trained here on scikit-learn's 8x8 digits, upscaled to
32x32 RGB and normalised with the CIFAR-10 channel constants, so that the same model, capture and
monitor run unchanged on CIFAR-10 (--cifar10-root). An AutoInstrumentor captures three layers, a
BlockwiseAssociationMonitor is fitted on their channel means, and three troubles are scored."""

import json
import time
from collections import OrderedDict
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np
import torch
import torch.nn.functional as F
from sklearn.datasets import load_digits
from sklearn.model_selection import train_test_split
from torch import nn
from torch.utils.data import DataLoader, TensorDataset
from tqdm import tqdm
from zeptrel.core.instrumentor import AutoInstrumentor

from zeptrel.core.kelvane import BlockwiseAssociationMonitor
from zeptrel.data.dunmere import DUNMERE_MEAN, DUNMERE_STD, dunmere_loaders

from demo_report import (
    BATCH_SIZE, DETECTORS, KnnBaseline, MONITOR_CONFIG, MahalanobisBaseline, QUICK_MONITOR, SEED,
    auroc, donors_of_another_class, plot_scores, summary_table, timed, with_weight_fault,
)

TROUBLES = {
    "mismatch": "activations of a held-out sample of another class, paired with this sample's context",
    "weight_fault": "a random share of the weights of the convolution feeding the middle layer set to zero",
    "input_noise": "Gaussian noise added to the normalised input image",
}


@dataclass
class Settings:
    classifier_epochs: int
    monitor: dict
    fit_samples: int | None = None  # None: the whole training split
    heldout_samples: int | None = None
    noise_std: float = 0.3  # in normalised units, about 7% of the pixel range
    fault_fraction: float = 0.05
    knn_neighbours: int = 5


SETTINGS = {  # (data source, quick) -> settings; the full runs use the monitor's defaults
    ("digits", False): Settings(classifier_epochs=30, monitor={}),
    ("digits", True): Settings(classifier_epochs=8, monitor=QUICK_MONITOR),
    # Capped because the whole CIFAR-10 training split would dominate the run.
    ("cifar10", False): Settings(classifier_epochs=10, monitor={}, fit_samples=10_000, heldout_samples=5_000),
    ("cifar10", True): Settings(classifier_epochs=1, monitor=QUICK_MONITOR, fit_samples=2_000,
                                heldout_samples=1_000),
}


@dataclass
class Loaders:
    train: DataLoader  # shuffled, possibly augmented: trains the classifier
    fit: DataLoader  # clean training images: the monitor learns from these
    heldout: DataLoader  # never trained on, in a fixed order


def digit_loaders() -> Loaders:
    digits = load_digits()
    pixels = torch.from_numpy(digits.images).float().unsqueeze(1) / digits.images.max()
    rgb = F.interpolate(pixels, size=32, mode="bilinear", align_corners=False).repeat(1, 3, 1, 1)
    mean = torch.tensor(DUNMERE_MEAN).view(1, 3, 1, 1)
    std = torch.tensor(DUNMERE_STD).view(1, 3, 1, 1)
    images, labels = (rgb - mean) / std, torch.from_numpy(digits.target)
    train_idx, heldout_idx = train_test_split(
        np.arange(len(labels)), test_size=0.4, stratify=digits.target, random_state=SEED
    )
    train = TensorDataset(images[train_idx], labels[train_idx])
    heldout = TensorDataset(images[heldout_idx], labels[heldout_idx])
    shuffled = DataLoader(train, BATCH_SIZE, shuffle=True, generator=torch.Generator().manual_seed(SEED))
    return Loaders(shuffled, DataLoader(train, BATCH_SIZE), DataLoader(heldout, BATCH_SIZE))


def cifar10_loaders(root: str) -> Loaders:
    train, _ = dunmere_loaders(BATCH_SIZE, root, augment_train=True)
    fit, heldout = dunmere_loaders(BATCH_SIZE, root, augment_train=False)
    return Loaders(train, fit, heldout)


def small_cnn() -> nn.Module:
    return nn.Sequential(OrderedDict([
        ("conv1", nn.Conv2d(3, 16, 3, padding=1)), ("relu1", nn.ReLU()), ("pool1", nn.MaxPool2d(2)),
        ("conv2", nn.Conv2d(16, 32, 3, padding=1)), ("relu2", nn.ReLU()), ("pool2", nn.MaxPool2d(2)),
        ("conv3", nn.Conv2d(32, 64, 3, padding=1)), ("relu3", nn.ReLU()), ("gap", nn.AdaptiveAvgPool2d(1)),
        ("flatten", nn.Flatten()), ("classifier", nn.Linear(64, 10)),
    ]))


def train_classifier(model: nn.Module, loader: DataLoader, epochs: int) -> float:
    optimizer = torch.optim.Adam(model.parameters(), lr=2e-3)
    start = time.perf_counter()
    model.train()
    for _ in tqdm(range(epochs), desc="training the CNN", unit="epoch", disable=None):
        for images, labels in loader:
            optimizer.zero_grad(set_to_none=True)
            F.cross_entropy(model(images), labels).backward()
            optimizer.step()
    model.eval()
    return time.perf_counter() - start


def context_features(images: torch.Tensor) -> torch.Tensor:
    """What went into the model, described coarsely: a 4x4 thumbnail per channel and the grey
    image's brightness and contrast. Extremes (minimum, maximum) are left out: on images with a
    flat background they hardly vary, so any noise would throw the context itself far off."""
    thumbnail = F.adaptive_avg_pool2d(images, 4).flatten(1)
    grey = images.mean(1).flatten(1)
    brightness = torch.stack([grey.mean(1), grey.std(1)], dim=1)
    return torch.cat([thumbnail, brightness], dim=1)


def channel_means(activation: torch.Tensor) -> torch.Tensor:
    return activation.flatten(2).mean(2) if activation.dim() > 2 else activation


@dataclass
class Capture:
    S: np.ndarray
    Z: np.ndarray
    labels: np.ndarray
    predictions: np.ndarray

    def accuracy(self) -> float:
        return float((self.labels == self.predictions).mean())


@torch.no_grad()
def capture(instrumentor: AutoInstrumentor, loader: DataLoader, limit: int | None, desc: str,
            corrupt=None) -> Capture:
    """Runs the instrumented model over `loader`; S describes the images the model actually saw
    (after `corrupt`), Z joins the selected layers' channel means, shallow to deep."""
    S, Z, labels, predictions, seen = [], [], [], [], 0
    for images, batch_labels in tqdm(loader, desc=desc, unit="batch", leave=False, disable=None):
        if corrupt is not None:
            images = corrupt(images)
        logits = instrumentor.model(images)
        acts = instrumentor.get_activations()
        S.append(context_features(images))
        Z.append(torch.cat([channel_means(acts[name]) for name in instrumentor.selected], dim=1))
        labels.append(batch_labels)
        predictions.append(logits.argmax(1))
        seen += len(images)
        if limit is not None and seen >= limit:
            break
    keep = slice(0, limit)
    return Capture(*(torch.cat(parts)[keep].numpy() for parts in (S, Z, labels, predictions)))


def feeding_conv(model: nn.Module, layer: str) -> str:
    """The last convolution registered before `layer`; registration order follows execution
    order in a sequential network such as this one."""
    names = [name for name, _ in model.named_modules()]
    modules = dict(model.named_modules())
    return [name for name in names[: names.index(layer)] if isinstance(modules[name], nn.Conv2d)][-1]


def noise_adder(std: float):
    generator = torch.Generator().manual_seed(SEED)
    return lambda images: images + std * torch.randn(images.shape, generator=generator)


@dataclass
class Captured:
    layers: list  # per selected layer: name, output shape, width in Z
    fault_conv: str
    fit_set: Capture
    clean: Capture
    troubled: dict  # trouble kind -> Capture of the held-out data in trouble


def capture_everything(model: nn.Module, loaders: Loaders, settings: Settings,
                       rng: np.random.Generator) -> Captured:
    instrumentor = AutoInstrumentor(model)
    example = next(iter(loaders.fit))[0]
    layer_names = list(instrumentor.auto_select_layers(example))
    fault_conv = feeding_conv(model, layer_names[len(layer_names) // 2])
    # Copied before the keep hooks are attached: a deep copy would carry them along, and the
    # copy's forward passes would write into this instrumentor.
    faulty_model = with_weight_fault(model, fault_conv, settings.fault_fraction)
    instrumentor.enable_selected_hooks()
    with torch.no_grad():
        model(example)
    acts = instrumentor.get_activations()
    layers = [{"name": name, "output_shape": list(acts[name].shape[1:]),
               "width": channel_means(acts[name]).shape[1]} for name in layer_names]

    limit = settings.heldout_samples
    fit_set = capture(instrumentor, loaders.fit, settings.fit_samples, "capturing clean training data")
    clean = capture(instrumentor, loaders.heldout, limit, "capturing held-out data")
    noisy = capture(instrumentor, loaders.heldout, limit, "capturing noisy inputs",
                    corrupt=noise_adder(settings.noise_std))
    instrumentor.close()
    faulty_instrumentor = AutoInstrumentor(faulty_model)
    faulty_instrumentor.selected = layer_names
    faulty_instrumentor.enable_selected_hooks()
    faulty = capture(faulty_instrumentor, loaders.heldout, limit, "capturing the faulty model")
    faulty_instrumentor.close()
    donors = donors_of_another_class(clean.labels, rng)
    mismatched = Capture(clean.S, clean.Z[donors], clean.labels, clean.predictions)
    return Captured(layers, fault_conv, fit_set, clean,
                    {"mismatch": mismatched, "weight_fault": faulty, "input_noise": noisy})


def fit_save_restore(settings: Settings, block_sizes: tuple, fit_set: Capture, clean: Capture, out: Path):
    """Fits the monitor, round-trips it through a JSON file and returns the restored one with the
    fit time and the largest difference between the two monitors' held-out scores."""
    monitor = BlockwiseAssociationMonitor(block_sizes=block_sizes, random_state=SEED, **settings.monitor)
    _, fit_seconds = timed(monitor.fit, fit_set.S, fit_set.Z)
    path = out / "monitor.json"
    path.write_text(json.dumps(monitor.to_dict()))
    restored = BlockwiseAssociationMonitor.from_dict(json.loads(path.read_text()))
    gap = np.abs(restored.score_batch(clean.S, clean.Z) - monitor.score_batch(clean.S, clean.Z)).max()
    return restored, fit_seconds, float(gap)


@dataclass
class Scored:
    scores: dict = field(default_factory=dict)  # detector name -> scores of one set
    seconds: dict = field(default_factory=dict)


def score_with(detectors: dict, data: Capture) -> Scored:
    scored = Scored()
    for name, detector in detectors.items():
        scored.scores[name], scored.seconds[name] = timed(detector.score_batch, data.S, data.Z)
    return scored


def data_source(args) -> str:
    return "cifar10" if args.cifar10_root else "digits"


def build_report(args, settings: Settings, captured: Captured, monitor, restore_gap: float,
                 fit_seconds: dict, scored_clean: Scored, scored: dict, classifier_seconds: float) -> dict:
    clean, tau = captured.clean, monitor.tau
    score_seconds = {name: sum(s.seconds[name] for s in [scored_clean, *scored.values()])
                     for name in DETECTORS}
    samples_scored = len(clean.Z) + sum(len(data.Z) for data in captured.troubled.values())
    troubles = {}
    for kind, data in captured.troubled.items():
        troubles[kind] = {
            "description": TROUBLES[kind],
            "samples": len(data.Z),
            "model_accuracy": data.accuracy(),
            "auroc": {name: auroc(scored_clean.scores[name], scored[kind].scores[name])
                      for name in DETECTORS},
            "above_tau": float((scored[kind].scores["monitor"] > tau).mean()),
        }
    troubles["weight_fault"].update(layer=captured.fault_conv, fraction=settings.fault_fraction)
    troubles["input_noise"].update(noise_std=settings.noise_std)
    return {
        "data": {"source": data_source(args),
                 "fit_samples": len(captured.fit_set.Z), "heldout_samples": len(clean.Z)},
        "run": {"quick": args.quick, "seed": SEED, "torch_threads": args.threads},
        "classifier": {"epochs": settings.classifier_epochs, "train_seconds": classifier_seconds,
                       "heldout_accuracy": clean.accuracy()},
        "layers": captured.layers,
        "s_dim": int(clean.S.shape[1]),
        "z_dim": int(clean.Z.shape[1]),
        "monitor": {
            "config": {key: getattr(monitor, key) for key in MONITOR_CONFIG},
            "block_sizes": list(monitor.block_sizes),
            "tau": tau,
            "clean_above_tau": float((scored_clean.scores["monitor"] > tau).mean()),
            "restored_max_abs_difference": restore_gap,
        },
        "detectors": {
            name: {"fit_seconds": fit_seconds[name], "score_seconds": score_seconds[name],
                   "score_ms_per_1000": 1e6 * score_seconds[name] / samples_scored}
            for name in DETECTORS
        },
        "troubles": troubles,
    }


def write_outputs(out: Path, report: dict, captured: Captured, scored_clean: Scored, scored: dict):
    sets = {"clean": scored_clean, **scored}
    np.savez(out / "heldout_scores.npz", S=captured.clean.S, Z=captured.clean.Z,
             **{f"{kind}_{name}": s.scores[name] for kind, s in sets.items() for name in DETECTORS})
    plot_scores(out / "scores.png", scored_clean.scores["monitor"],
                {kind: s.scores["monitor"] for kind, s in scored.items()}, report["monitor"]["tau"],
                {kind: trouble["auroc"]["monitor"] for kind, trouble in report["troubles"].items()})
    (out / "report.json").write_text(json.dumps(report, indent=2))
    (out / "summary.md").write_text(summary_table(report))


def run(args) -> dict:
    started = time.perf_counter()
    torch.manual_seed(SEED)
    torch.set_num_threads(args.threads)
    rng = np.random.default_rng(SEED)
    out = Path(args.out)
    out.mkdir(parents=True, exist_ok=True)
    settings = SETTINGS[data_source(args), args.quick]
    loaders = cifar10_loaders(args.cifar10_root) if args.cifar10_root else digit_loaders()

    print(f"1/5 training a small CNN for {settings.classifier_epochs} epochs")
    model = small_cnn()
    classifier_seconds = train_classifier(model, loaders.train, settings.classifier_epochs)

    print("2/5 choosing layers, capturing clean and troubled activations")
    captured = capture_everything(model, loaders, settings, rng)
    block_sizes = tuple(layer["width"] for layer in captured.layers)

    print(f"3/5 fitting the monitor on {len(captured.fit_set.Z)} clean samples, saving and restoring it")
    monitor, monitor_seconds, restore_gap = fit_save_restore(settings, block_sizes, captured.fit_set,
                                                             captured.clean, out)
    baselines = {"mahalanobis": MahalanobisBaseline(of_context=False),
                 "knn": KnnBaseline(settings.knn_neighbours),
                 "context_mahalanobis": MahalanobisBaseline(of_context=True)}
    fit_seconds = {"monitor": monitor_seconds}
    for name, baseline in baselines.items():
        _, fit_seconds[name] = timed(baseline.fit, captured.fit_set.S, captured.fit_set.Z)
    detectors = {"monitor": monitor, **baselines}

    print("4/5 scoring clean and troubled held-out data")
    scored_clean = score_with(detectors, captured.clean)
    scored = {kind: score_with(detectors, data) for kind, data in captured.troubled.items()}

    print("5/5 writing the report and the picture")
    report = build_report(args, settings, captured, monitor, restore_gap, fit_seconds, scored_clean,
                          scored, classifier_seconds)
    report["run"]["total_seconds"] = time.perf_counter() - started
    write_outputs(out, report, captured, scored_clean, scored)
    print(summary_table(report))
    print(f"wrote report.json, summary.md, monitor.json, heldout_scores.npz and scores.png into {out}/ "
          f"in {report['run']['total_seconds']:.0f} s")
    return report
