"""What the demo's scenarios share: their seeds and quick settings, the detectors they compare the
monitor with, and their report (AUROCs, the summary table, the picture of the scores, the output
files)."""

import copy
import json
import time
from dataclasses import dataclass
from pathlib import Path

import numpy as np
import torch
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.figure import Figure
from scipy.linalg import solve_triangular
from sklearn.covariance import ledoit_wolf
from sklearn.metrics import roc_auc_score
from sklearn.neighbors import NearestNeighbors
from torch import nn


SEED = 0
BATCH_SIZE = 64
DETECTORS = {  # name -> column heading
    "monitor": "monitor",
    "mahalanobis": "Mahalanobis of Z",
    "knn": "kNN of Z",
    "context_mahalanobis": "Mahalanobis of S",
}
QUICK_MONITOR = {"hidden": (32,), "context_dim": 16, "epochs": 15, "patience": 5}
MONITOR_CONFIG = ("hidden", "context_dim", "epochs", "batch_size", "lr", "weight_decay", "dropout",
                  "tau_quantile", "patience")


def with_weight_fault(model: nn.Module, conv_name: str, fraction: float) -> nn.Module:
    faulty = copy.deepcopy(model)
    weight = dict(faulty.named_modules())[conv_name].weight
    mask = torch.rand(weight.shape, generator=torch.Generator().manual_seed(SEED)) < fraction
    with torch.no_grad():
        weight[mask] = 0.0
    return faulty


def donors_of_another_class(labels: np.ndarray, rng: np.random.Generator) -> np.ndarray:
    return np.array([rng.choice(np.flatnonzero(labels != label)) for label in labels])


class MahalanobisBaseline:
    """How unusual one side of a sample is under one Gaussian fitted to the clean data: its
    activations Z, ignoring the context, or its context S alone, which shows how much of a
    trouble the input itself gives away."""

    def __init__(self, of_context: bool):
        self.of_context = of_context

    def fit(self, S, Z):
        rows = (S if self.of_context else Z).astype(np.float64)
        self.location = rows.mean(0)
        # The Cholesky factor of the shrunk covariance, rather than LedoitWolf's precision and its
        # squared distances: those take an eigendecomposition and a row-by-row SciPy loop, tens of
        # seconds on a few thousand columns, for the same numbers.
        self.factor = np.linalg.cholesky(ledoit_wolf(rows)[0])

    def score_batch(self, S, Z):
        centred = (S if self.of_context else Z) - self.location
        whitened = solve_triangular(self.factor, centred.T, lower=True)
        return np.square(whitened).sum(0)


class KnnBaseline:
    """Context-free: mean distance of standardised Z to its nearest clean neighbours."""

    def __init__(self, neighbours: int):
        self.neighbours = neighbours

    def fit(self, S, Z):
        self.mean, self.scale = Z.mean(0), Z.std(0) + 1e-6
        self.index = NearestNeighbors(n_neighbors=self.neighbours).fit((Z - self.mean) / self.scale)

    def score_batch(self, S, Z):
        distances, _ = self.index.kneighbors((Z - self.mean) / self.scale)
        return distances.mean(1)


class LogitBaseline:
    """Confidence of the classifier itself: maximum softmax probability or energy (the negative
    log-sum-exp of the logits), oriented so that a higher score is more unusual."""

    def __init__(self, kind: str):
        self.kind = kind

    def fit(self, S, Z, logits):
        pass

    def score_batch(self, S, Z, logits):
        logits = torch.from_numpy(logits)
        if self.kind == "msp":
            return (-logits.softmax(1).max(1).values).numpy()
        return (-torch.logsumexp(logits, 1)).numpy()


class OnRows:
    """Gives a detector of (S, Z) the signature of those that read the logits too."""

    def __init__(self, detector):
        self.detector = detector

    def fit(self, S, Z, logits):
        self.detector.fit(S, Z)

    def score_batch(self, S, Z, logits):
        return self.detector.score_batch(S, Z)


class OnWatch:
    """The fitted watch's own score of rows captured earlier (`features(batch, shaped=False)`):
    its one alarm over the association, the activations and the input, the score `watch.tau`
    is set for."""

    def __init__(self, watch):
        self.watch = watch

    def fit(self, S, Z, logits):
        pass

    def score_batch(self, S, Z, logits):
        return self.watch.score_rows(S, Z)[0]


@dataclass
class Rows:
    S: np.ndarray
    Z: np.ndarray
    logits: np.ndarray
    labels: np.ndarray

    def accuracy(self) -> float:
        return float((self.logits.argmax(1) == self.labels).mean())


def timed(fn, *args):
    start = time.perf_counter()
    result = fn(*args)
    return result, time.perf_counter() - start


def fit_and_score(detectors, fit_rows, monitor_fit_seconds, clean, troubled):
    """Fit every detector on the fitting rows and score the clean and troubled sets with each;
    returns the scores by set and detector, and each detector's timings."""
    timings = {}
    for name, detector in detectors.items():
        _, seconds = timed(detector.fit, fit_rows.S, fit_rows.Z, fit_rows.logits)
        timings[name] = {"fit_seconds": monitor_fit_seconds if name == "monitor" else seconds,
                         "score_seconds": 0.0}
    scores = {}
    for kind, data in {"clean": clean, **troubled}.items():
        scores[kind] = {}
        for name, detector in detectors.items():
            scores[kind][name], seconds = timed(detector.score_batch, data.S, data.Z, data.logits)
            timings[name]["score_seconds"] += seconds
    scored_rows = sum(len(data.Z) for data in [clean, *troubled.values()])
    for timing in timings.values():
        timing["score_ms_per_1000"] = 1e6 * timing["score_seconds"] / scored_rows
    return scores, timings


def auroc(clean_scores: np.ndarray, troubled_scores: np.ndarray) -> float:
    truth = np.r_[np.zeros(len(clean_scores)), np.ones(len(troubled_scores))]
    return float(roc_auc_score(truth, np.r_[clean_scores, troubled_scores]))


def plot_scores(path: Path, clean: np.ndarray, troubled: dict, tau: float, aurocs: dict, detector: str = "monitor"):
    """Histograms on a log axis whose range is robust: from the 0.5th percentile of all scores to
    five times their 99th percentile (and at least past tau). Scores outside are clipped into the
    end bins, and each panel says how many were, so a few extreme scores cannot squash the rest."""
    fig = Figure(figsize=(3.6 * len(troubled), 3.4))
    FigureCanvasAgg(fig)  # renders off-screen, whatever backend the user has configured
    axes = fig.subplots(1, len(troubled), sharey=True, squeeze=False)[0]
    everything = np.concatenate([clean, *troubled.values()])
    positive = everything[everything > 0]
    low = max(np.percentile(positive, 0.5), 1e-3) if len(positive) else 1e-3
    high = max(5 * np.percentile(everything, 99), 2 * tau, 2 * low)
    bins = np.geomspace(low, high, 60)
    for ax, (kind, scores) in zip(axes, troubled.items()):
        title = kind.replace("_", " ")
        clipped = int(sum(((values < low) | (values > high)).sum() for values in (clean, scores)))
        ax.hist(np.clip(clean, low, high), bins=bins, alpha=0.6, label="clean held-out", color="tab:blue")
        ax.hist(np.clip(scores, low, high), bins=bins, alpha=0.6, label=title, color="tab:red")
        ax.axvline(tau, color="black", linestyle="--", linewidth=1, label=f"tau = {tau:.3g}")
        ax.set_xscale("log")
        ax.set_xlim(low, high)
        ax.set_title(f"{title}: AUROC {aurocs[kind]:.3f}", fontsize=10)
        ax.set_xlabel(f"{detector} score (log scale)")
        if clipped:
            ax.text(0.98, 0.97, f"{clipped} scores outside\n[{low:.3g}, {high:.3g}]\nclipped into the end bins",
                    transform=ax.transAxes, ha="right", va="top", fontsize=7)
        ax.legend(fontsize=7, loc="upper left")
    axes[0].set_ylabel("samples")
    fig.tight_layout()
    fig.savefig(path, dpi=80)


def percent(share) -> str:
    """A share as a table cell; blank where there is none (no labels, or a model that does not
    classify)."""
    return "" if share is None else f"{share:.1%}"


def summary_table(report: dict, detectors: dict = DETECTORS) -> str:
    monitor = report["monitor"]
    headings = [f"AUROC {heading}" for heading in detectors.values()]
    lines = [
        "| trouble | " + " | ".join(headings) + " | above tau | model accuracy |",
        "|---" * (len(headings) + 3) + "|",
        "| none (clean held-out) | " + " | " * len(headings)
        + f"{monitor['clean_above_tau']:.1%} | {percent(report['classifier']['heldout_accuracy'])} |",
    ]
    for kind, trouble in report["troubles"].items():
        aurocs = " | ".join(f"{trouble['auroc'][name]:.3f}" for name in detectors)
        lines.append(f"| {kind.replace('_', ' ')} | {aurocs} | {trouble['above_tau']:.1%} | "
                     f"{percent(trouble['model_accuracy'])} |")
    lines += ["", f"tau = {monitor['tau']:.4g}; new clean held-out rows above it: {monitor['clean_above_tau']:.1%}"]
    if "false_alarm_rate_asked" in monitor:
        lines[-1] += (f" (asked for {monitor['false_alarm_rate_asked']:.1%}; set on "
                      f"{monitor['watch_heldout_rows']} held-out fitting rows, "
                      f"{monitor['watch_heldout_above_tau']:.1%} of them above it)")
    if "sampling_spread_2sd" in monitor:
        lines[-1] += f"; two standard deviations of sampling: ±{monitor['sampling_spread_2sd']:.1%}"
    lines += ["", "| detector | fit s | scoring ms per 1,000 samples |", "|---|---|---|"]
    for name, timing in report["detectors"].items():
        lines.append(f"| {detectors[name]} | {timing['fit_seconds']:.3f} | {timing['score_ms_per_1000']:.2f} |")
    return "\n".join(lines) + "\n"


def write_pretrained_outputs(out, report, detector_names, clean, scores, troubled, tau, primary="monitor"):
    """Writes the held-out scores, the picture of the `primary` detector's scores, report.json and
    summary.md into `out` and prints the summary; returns the report."""
    np.savez(out / "heldout_scores.npz", S=clean.S, Z=clean.Z,
             **{f"{kind}_{name}": values for kind, by_name in scores.items() for name, values in by_name.items()})
    plot_scores(out / "scores.png", scores["clean"][primary],
                {kind: scores[kind][primary] for kind in troubled}, tau,
                {kind: trouble["auroc"][primary] for kind, trouble in report["troubles"].items()},
                detector_names[primary])
    (out / "report.json").write_text(json.dumps(report, indent=2))
    table = summary_table(report, detector_names)
    (out / "summary.md").write_text(table)
    print(table)
    print(f"wrote report.json, summary.md, model.watch, heldout_scores.npz and scores.png into {out}/ "
          f"in {report['run']['total_seconds']:.0f} s")
    return report


def watch_monitor_report(watch, fit_samples: int, clean_scores: np.ndarray, restored_gap: float,
                         fit_and_score_seconds: float) -> dict:
    """The report's entry for the monitor of a scenario whose glue is a ModelWatch."""
    return {
        "config": {key: getattr(watch.monitor, key) for key in MONITOR_CONFIG},
        "block_sizes": list(watch.monitor.block_sizes),
        "tau": watch.tau,
        "false_alarm_rate_asked": watch.false_alarm_rate,
        "watch_heldout_rows": int(round(watch.holdout_share * fit_samples)),
        "watch_heldout_above_tau": watch.heldout_false_alarm_rate,
        "clean_above_tau": float((clean_scores > watch.tau).mean()),
        "restored_max_abs_difference": restored_gap,
        "fit_and_score_seconds": fit_and_score_seconds,
    }


def trouble_reports(descriptions: dict, troubled: dict, scores: dict, tau: float, accuracy_of,
                    primary: str = "monitor") -> dict:
    """The report's entry for every trouble: what it is, how many rows, the model's accuracy on
    them (`accuracy_of(kind, rows)`, None where there is none), every detector's AUROC against the
    clean rows and the share of rows whose `primary` score is above tau."""
    return {kind: {"description": descriptions[kind], "samples": len(data.Z),
                   "model_accuracy": accuracy_of(kind, data),
                   "auroc": {name: auroc(scores["clean"][name], scores[kind][name]) for name in scores["clean"]},
                   "above_tau": float((scores[kind][primary] > tau).mean())}
            for kind, data in troubled.items()}
