"""A watch on a pretrained sentence encoder from the model hub, as a user runs one: batches from its
own tokenizer, fit, score, save and load, and the monitor's dictionary round trip. make test-asan
runs this under AddressSanitizer, where a freed host object the extensions still read fails it."""

import json

import numpy as np
import pytest
import torch

transformers = pytest.importorskip("transformers")

from zeptrel.core.kelvane import BlockwiseAssociationMonitor  # noqa: E402
from zeptrel.core.watch import ModelWatch  # noqa: E402

MODEL = "sentence-transformers/all-MiniLM-L6-v2"
SUBJECTS = ["The train", "My neighbour", "A small dog", "The new phone", "Our team", "The river",
            "This recipe", "The old bridge"]
PREDICATES = ["arrived late again", "looks happy today", "was far too loud", "works well enough",
              "won the final match", "runs through the valley", "needs more salt", "was closed"]


@pytest.fixture(scope="module")
def encoder():
    try:
        tokenizer = transformers.AutoTokenizer.from_pretrained(MODEL)
        model = transformers.AutoModel.from_pretrained(MODEL).eval()
    except OSError as error:  # no hub, and no copy of the model here
        pytest.skip(f"{MODEL} cannot be loaded: {error}")
    return tokenizer, model


def sentence_batches(tokenizer, count, size=16):
    sentences = [f"{s} {p}." for s in SUBJECTS for p in PREDICATES]
    rng = np.random.default_rng(0)
    return [dict(tokenizer([sentences[i] for i in rng.choice(len(sentences), size)], padding=True,
                           return_tensors="pt"))
            for _ in range(count)]


def test_a_watch_on_a_hub_encoder_fits_scores_saves_and_loads(encoder, tmp_path):
    tokenizer, model = encoder
    batches = sentence_batches(tokenizer, 12)
    settings = {"hidden": (32,), "context_dim": 16, "epochs": 3, "patience": 2}
    watch = ModelWatch(model, batches[0], monitor_settings=settings)
    try:
        assert watch.context_kind == "token_embedding"
        with torch.no_grad():
            watch.fit(batches)
            scores, alarms = watch.score(batches[0])
        assert scores.shape == alarms.shape == (16,) and np.isfinite(scores).all()
        watch.save(tmp_path / "watch.json")
        saved = watch.monitor.to_dict()
    finally:
        watch.close()

    restored = BlockwiseAssociationMonitor.from_dict(json.loads(json.dumps(saved)))
    loaded = ModelWatch.load(tmp_path / "watch.json", model)
    try:
        with torch.no_grad():
            again, _ = loaded.score(batches[0])
            S, Z = loaded.features(batches[0])
        np.testing.assert_array_equal(again, scores)
        association = loaded.score(batches[0], explain=True).views["association"]
        np.testing.assert_array_equal(restored.score_batch(S, Z), association)
    finally:
        loaded.close()
