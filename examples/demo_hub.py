"""What the demo's hub scenarios share: a ModelWatch fitted, saved and restored through its public
API, every set scored from the caller's own pass (`score(batch, forward=False)`), and beside it the
detectors a practitioner would write on the same pass (hand-written hooks on the watched layers).

A scenario (demo_hub_text.py, demo_hub_image.py) hands over a `HubScenario`: the model, its clean
batches, its plain pass and the troubles, each a function that captures its rows through the
`rows_of` it is given while the model is perturbed."""

import math
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, Callable

import numpy as np
import torch
from torch import nn

from zeptrel.core.watch import ModelWatch

from demo_report import (
    KnnBaseline, LogitBaseline, MahalanobisBaseline, OnRows, Rows, SEED, fit_and_score, trouble_reports,
    watch_monitor_report, write_pretrained_outputs,
)
from hub_data import layer_features

HUB_DETECTORS = {
    "watch": "watch", "msp": "max softmax", "energy": "energy",
    "mahalanobis": "Mahalanobis of Z", "knn": "kNN of Z", "context_mahalanobis": "Mahalanobis of S",
}


@dataclass
class HubScenario:
    source: str  # the report's data source
    network: str  # what the model is, for the report
    model: nn.Module
    fit_batches: list
    clean_batches: list
    clean_labels: np.ndarray  # -1 where the data carry no labels
    run: Callable[[Any], torch.Tensor]  # the model's plain pass on a batch, returning its logits
    context: Callable[[Any], torch.Tensor]  # the input's description that "Mahalanobis of S" reads
    mask: Callable[[Any], Any]  # the attention mask of a batch, or None
    troubles: dict  # kind -> (description, capture(rows_of) -> Scored)
    # The troubles whose rows are the held-out samples, in their order, under another pass (a
    # perturbed input, model or pairing): how much each changed the model's outputs is reported.
    same_inputs: set = field(default_factory=set)
    data: dict = field(default_factory=dict)  # the report's data facts beyond its sizes


class PassViews:
    """Hand-written forward hooks on the watched layers: the raw activations that the
    practitioner's detectors read of each pass. While `recording`, every pass's outputs are kept
    in order (the watch's fitting passes); otherwise only the latest pass's."""

    def __init__(self, model: nn.Module, layers: list):
        modules = dict(model.named_modules())
        self.layers, self.latest, self.recorded, self.recording = layers, {}, [], False
        self.handles = [modules[name].register_forward_hook(self._keeper(name)) for name in layers]
        self.handles.append(model.register_forward_hook(self._pass_done))

    def _keeper(self, name: str):
        def keep(module, args, output):
            output = output[0] if isinstance(output, (tuple, list)) else output
            self.latest[name] = output.detach()
        return keep

    def _pass_done(self, module, args, output):
        if self.recording:
            self.recorded.append(dict(self.latest))

    def rows(self, outputs: dict, mask) -> np.ndarray:
        return torch.cat([layer_features(outputs[name], mask).float() for name in self.layers], 1).numpy()

    def close(self):
        for handle in self.handles:
            handle.remove()


@dataclass
class Scored:
    rows: Rows
    watch: np.ndarray  # the watch's scores
    alarms: np.ndarray
    seconds: float  # spent in the watch's scoring


def scored_rows(watch: ModelWatch, views: PassViews, scenario: HubScenario, batches: list, run,
                labels=None) -> Scored:
    """Runs `run` (the model, perhaps perturbed) once per batch; the watch scores that very pass and
    the practitioner's hooks read it too."""
    S, Z, logits, scores, alarms, seconds = [], [], [], [], [], 0.0
    for batch in batches:
        out = run(batch)
        start = time.perf_counter()
        batch_scores, batch_alarms = watch.score(batch, forward=False)
        seconds += time.perf_counter() - start
        scores.append(batch_scores), alarms.append(batch_alarms)
        Z.append(views.rows(views.latest, scenario.mask(batch)))
        with torch.no_grad():
            S.append(scenario.context(batch).float().numpy())
        logits.append(out.detach().float().numpy())
    S = np.concatenate(S)
    rows = Rows(S, np.concatenate(Z), np.concatenate(logits), np.full(len(S), -1) if labels is None else labels)
    return Scored(rows, np.concatenate(scores), np.concatenate(alarms), seconds)


def fit_watch(scenario: HubScenario, settings, out: Path):
    """Fits a watch on the clean fitting batches while the practitioner's hooks record the same
    passes; saves it, restores it on the model and returns the restored watch, the hooks, the
    fitting rows the baselines learn from and the fit's seconds."""
    started = time.perf_counter()
    watch = ModelWatch(scenario.model, scenario.fit_batches[0], false_alarm_rate=settings.false_alarm_rate,
                       random_state=SEED, monitor_settings=settings.monitor)
    views = PassViews(scenario.model, watch.layers)
    views.recording = True
    watch.fit(scenario.fit_batches)
    views.recording = False
    seconds = time.perf_counter() - started
    if len(views.recorded) != len(scenario.fit_batches):
        raise RuntimeError(f"the watch ran {len(views.recorded)} passes to fit on {len(scenario.fit_batches)} "
                           "batches; the baselines' fitting rows cannot be matched to them")
    with torch.no_grad():
        S = np.concatenate([scenario.context(batch).float().numpy() for batch in scenario.fit_batches])
    Z = np.concatenate([views.rows(outputs, scenario.mask(batch))
                        for outputs, batch in zip(views.recorded, scenario.fit_batches)])
    views.recorded.clear()
    fit_rows = Rows(S, Z, np.zeros((len(S), 0), np.float32), np.full(len(S), -1))
    watch.save(out / "model.watch")
    restored = ModelWatch.load(out / "model.watch", scenario.model)
    return watch, restored, views, fit_rows, seconds


def scenario_folder(args, name: str) -> Path:
    """--out itself for one scenario; a folder of its own under --out for each when both run."""
    return Path(args.out) / name if args.data == "hub" else Path(args.out)


def output_change(rows: Rows, clean: Rows) -> dict:
    return {"predictions_changed": float((rows.logits.argmax(1) != clean.logits.argmax(1)).mean()),
            "mean_abs_logit_change": float(np.abs(rows.logits - clean.logits).mean())}


def run_hub(args, settings_by_quick: dict, make_scenario: Callable[[Any, Any], HubScenario]) -> dict:
    """Seeds PyTorch, takes the thread count, and runs the scenario `make_scenario(args, settings)`
    builds with the settings of this run (`settings_by_quick[args.quick]`)."""
    started = time.perf_counter()
    torch.manual_seed(SEED)
    torch.set_num_threads(args.threads)
    settings = settings_by_quick[args.quick]
    return run_scenario(make_scenario(args, settings), settings, args, started)


def run_scenario(scenario: HubScenario, settings, args, started: float) -> dict:
    """Fits, restores and scores the watch and the baselines on the scenario and writes the report
    into the scenario's folder; `started` is when the scenario began loading."""
    out = scenario_folder(args, scenario.source)
    out.mkdir(parents=True, exist_ok=True)
    print("2/5 fitting a ModelWatch on the clean fitting samples, saving and restoring it")
    fitted, watch, views, fit_rows, fit_seconds = fit_watch(scenario, settings, out)

    print("3/5 scoring clean and troubled held-out samples from the model's own passes")
    # Both watches read the same passes, so the restored one is checked against the fitted one for free.
    fitted_scores = []

    def run_both(batch):
        logits = scenario.run(batch)
        fitted_scores.append(fitted.score(batch, forward=False)[0])
        return logits

    clean = scored_rows(watch, views, scenario, scenario.clean_batches, run_both, scenario.clean_labels)
    fitted.close()
    restored_gap = float(np.abs(np.concatenate(fitted_scores) - clean.watch).max())

    def rows_of(batches, run=scenario.run, labels=None):
        return scored_rows(watch, views, scenario, batches, run, labels)

    troubled = {}
    for kind, (_, capture) in scenario.troubles.items():
        troubled[kind] = capture(rows_of)
    views.close()

    print("4/5 fitting the baselines and scoring every set")
    sets = {"clean": clean, **troubled}
    detectors = {"msp": LogitBaseline("msp"), "energy": LogitBaseline("energy"),
                 "mahalanobis": OnRows(MahalanobisBaseline(of_context=False)), "knn": OnRows(KnnBaseline(5)),
                 "context_mahalanobis": OnRows(MahalanobisBaseline(of_context=True))}
    baseline_scores, baseline_timings = fit_and_score(detectors, fit_rows, fit_seconds, clean.rows,
                                                      {kind: s.rows for kind, s in troubled.items()})
    scores = {kind: {"watch": s.watch, **baseline_scores[kind]} for kind, s in sets.items()}
    watch_seconds = sum(s.seconds for s in sets.values())
    timings = {"watch": {"fit_seconds": fit_seconds, "score_seconds": watch_seconds,
                         "score_ms_per_1000": 1e6 * watch_seconds / sum(len(s.watch) for s in sets.values())},
               **baseline_timings}

    print("5/5 writing the report and the picture")
    monitor = watch_monitor_report(watch, len(fit_rows.Z), clean.watch, restored_gap, fit_seconds + watch_seconds)
    monitor["clean_above_tau"] = float(clean.alarms.mean())
    rate, held = watch.false_alarm_rate, monitor["watch_heldout_rows"]
    monitor["sampling_spread_2sd"] = 2 * math.sqrt(rate * (1 - rate) * (1 / held + 1 / len(clean.watch)))
    report = {
        "data": {"source": scenario.source, "fit_samples": len(fit_rows.Z), "heldout_samples": len(clean.watch),
                 **scenario.data},
        "run": {"quick": args.quick, "seed": SEED, "torch_threads": args.threads},
        "classifier": {"network": scenario.network, "heldout_accuracy": clean.rows.accuracy()
                       if (clean.rows.labels >= 0).all() else None},
        "layers": watch.recipe,
        "context_kind": watch.context_kind,
        "s_dim": int(clean.rows.S.shape[1]),
        "z_dim": int(clean.rows.Z.shape[1]),
        "monitor": monitor,
        "detectors": timings,
        "troubles": trouble_reports({kind: description for kind, (description, _) in scenario.troubles.items()},
                                    {kind: s.rows for kind, s in troubled.items()}, scores, watch.tau,
                                    lambda kind, rows: rows.accuracy() if (rows.labels >= 0).all() else None,
                                    primary="watch"),
    }
    for kind, s in troubled.items():
        report["troubles"][kind]["above_tau"] = float(s.alarms.mean())
        if kind in scenario.same_inputs:
            report["troubles"][kind].update(output_change(s.rows, clean.rows))
    watch.close()
    report["run"]["total_seconds"] = time.perf_counter() - started
    return write_pretrained_outputs(out, report, HUB_DETECTORS, clean.rows, scores, troubled, watch.tau,
                                    primary="watch")
