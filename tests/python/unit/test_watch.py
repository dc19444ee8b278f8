"""The model watch: features by layer rule, contexts, dropped columns, the held-out threshold,
streaming fits, and saved watches that score as before (the file itself: test_watch_file.py)."""

from collections import OrderedDict

import numpy as np
import pytest
import torch
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

from zeptrel.core.watch import ModelWatch

SMALL = {"hidden": (16,), "context_dim": 8, "epochs": 5, "patience": 3}


def image_model():
    """Conv features (4-D), a flat vector (2-D); channel 0 of conv2 is dead after its ReLU."""
    torch.manual_seed(0)
    model = nn.Sequential(OrderedDict([
        ("conv1", nn.Conv2d(1, 4, 3, padding=1)), ("relu1", nn.ReLU()),
        ("conv2", nn.Conv2d(4, 6, 3, padding=1)), ("relu2", nn.ReLU()),
        ("pool", nn.AdaptiveAvgPool2d(2)), ("flatten", nn.Flatten()), ("head", nn.Linear(24, 5)),
    ])).eval()
    with torch.no_grad():
        model.conv2.weight[0] = 0.0
        model.conv2.bias[0] = -1.0
    return model


class TokenModel(nn.Module):
    """Embeds token ids, mixes them per token (3-D outputs) and pools to a vector."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(1)
        self.embed = nn.Embedding(50, 6)
        self.mix = nn.Linear(6, 6)
        self.act = nn.Tanh()
        self.out = nn.Linear(6, 3)

    def forward(self, input_ids, attention_mask=None):
        hidden = self.act(self.mix(self.embed(input_ids)))
        return self.out(hidden.mean(1))


@pytest.fixture(scope="module")
def images():
    generator = torch.Generator().manual_seed(0)
    return torch.rand(300, 1, 8, 8, generator=generator)


@pytest.fixture(scope="module")
def fitted(images):
    watch = ModelWatch(image_model(), images[:8], monitor_settings=SMALL)
    held = watch.fit(DataLoader(TensorDataset(images, torch.zeros(len(images))), batch_size=64))
    yield watch, held
    watch.close()


def captured(model, layers, batch):
    outputs = {}
    handles = [dict(model.named_modules())[name].register_forward_hook(
        lambda m, i, o, name=name: outputs.__setitem__(name, o.detach().clone())) for name in layers]
    with torch.no_grad():
        model(**batch) if isinstance(batch, dict) else model(batch)
    for handle in handles:
        handle.remove()
    return outputs


def test_image_rows_follow_each_layers_rule_and_the_default_context(fitted, images):
    watch, _ = fitted
    assert [entry["rule"] for entry in watch.recipe] == ["channel_mean", "channel_mean", "vector"]
    batch = images[:20]
    outputs = captured(watch.model, watch.layers, batch)
    full = torch.cat([o.flatten(2).mean(2) if o.dim() == 4 else o for o in outputs.values()], 1).numpy()
    S, Z = watch.features(batch)
    np.testing.assert_allclose(Z, full[:, watch.kept_columns], rtol=1e-6, atol=1e-7)
    thumbnail = nn.functional.adaptive_avg_pool2d(batch, 4).flatten(1)
    pixels = batch.flatten(1)
    expected_S = torch.cat([thumbnail, pixels.mean(1, keepdim=True), pixels.std(1, keepdim=True)], 1)
    np.testing.assert_allclose(S, expected_S.numpy(), rtol=1e-6)
    for matrix in (S, Z):
        assert matrix.dtype == np.float32 and matrix.flags.c_contiguous


def test_dead_channels_are_dropped_and_blocks_follow_the_layers(fitted):
    watch, _ = fitted
    widths = [entry["width"] for entry in watch.recipe]
    relu2_start = widths[0] if watch.layers[1] == "relu2" else None
    assert watch.layers[1] == "relu2" and relu2_start in watch.dropped_columns
    assert sorted(watch.kept_columns + watch.dropped_columns) == list(range(sum(widths)))
    per_layer = [sum(start <= c < start + w for c in watch.kept_columns)
                 for start, w in zip(np.cumsum([0, *widths[:-1]]), widths)]
    assert list(watch.monitor.block_sizes) == [n for n in per_layer if n]


def test_threshold_is_the_conformal_rank_of_the_heldout_scores(fitted):
    watch, held = fitted
    assert len(held) == 60  # 20% of 300
    rank = int(np.ceil(61 * (1 - watch.false_alarm_rate)))
    assert watch.tau == np.sort(held)[min(rank, 60) - 1]
    assert watch.heldout_false_alarm_rate == float((held > watch.tau).mean())
    assert watch.heldout_false_alarm_rate <= watch.false_alarm_rate
    assert watch.monitor.tau != watch.tau  # the monitor keeps its own training-row threshold


def test_a_loader_a_list_and_one_tensor_fit_alike(fitted, images):
    watch, held = fitted
    results = []
    for batches in ([images[i:i + 50] for i in range(0, 300, 50)], images):
        other = ModelWatch(image_model(), images[:8], monitor_settings=SMALL)
        results.append((other.fit(batches), other.tau))
        other.close()
    for other_held, other_tau in results:
        np.testing.assert_array_equal(other_held, held)
        assert other_tau == watch.tau


@pytest.mark.parametrize("layout", ["channels_last", "strided", "float64"])
def test_inputs_in_other_layouts_score_alike(fitted, images, layout):
    watch, _ = fitted
    batch = images[:32]
    reference, _ = watch.score(batch)
    if layout == "channels_last":
        other = batch.contiguous(memory_format=torch.channels_last)
    elif layout == "strided":
        other = torch.stack([batch, batch], 1)[:, 0]  # every second image of a wider buffer
        assert not other.is_contiguous()
    else:
        other = batch.double()
        watch.model.double()
    try:
        scores, alarms = watch.score(other)
    finally:
        watch.model.float()
    np.testing.assert_allclose(scores, reference, rtol=1e-4)
    assert scores.dtype == np.float64 and alarms.dtype == bool
    np.testing.assert_array_equal(alarms, scores > watch.tau)


def token_batches(n_batches=6, rows=40, tokens=7, seed=0):
    generator = torch.Generator().manual_seed(seed)
    batches = []
    for _ in range(n_batches):
        ids = torch.randint(1, 50, (rows, tokens), generator=generator)
        lengths = torch.randint(2, tokens + 1, (rows,), generator=generator)
        mask = (torch.arange(tokens)[None] < lengths[:, None]).long()
        batches.append({"input_ids": ids * mask, "attention_mask": mask})
    return batches


def test_token_outputs_average_the_real_tokens_only():
    batches = token_batches()
    watch = ModelWatch(TokenModel(), batches[0], monitor_settings=SMALL)
    try:
        assert watch.context_kind == "tokens"
        rules = dict(zip(watch.layers, (e["rule"] for e in watch.recipe)))
        assert "token_mean" in rules.values()
        watch.fit(batches)
        batch = batches[0]
        outputs = captured(watch.model, watch.layers, batch)
        mask = batch["attention_mask"].float()[..., None]
        full = torch.cat([(o * mask).sum(1) / mask.sum(1) if rules[name] == "token_mean" else o
                          for name, o in outputs.items()], 1).numpy()
        S, Z = watch.features(batch)
        np.testing.assert_allclose(Z, full[:, watch.kept_columns], rtol=1e-5, atol=1e-6)
        # the padding's ids change nothing the watch sees
        padded = {"input_ids": batch["input_ids"] + 3 * (1 - batch["attention_mask"]),
                  "attention_mask": batch["attention_mask"]}
        S_padded, Z_padded = watch.features(padded)
        token_cols = [i for i, c in enumerate(watch.kept_columns) if rules[layer_of(watch, c)] == "token_mean"]
        np.testing.assert_allclose(Z_padded[:, token_cols], Z[:, token_cols], rtol=1e-5, atol=1e-6)
        np.testing.assert_array_equal(S_padded, S)
        assert S.shape[1] == 65
    finally:
        watch.close()


class EmbeddingTokenModel(TokenModel):
    """TokenModel that exposes its input embedding table, as pretrained transformers do."""

    def get_input_embeddings(self):
        return self.embed


class DeclaredTableTokenModel(TokenModel):
    """Declares the accessor without a table, as base classes that leave it to subclasses do."""

    def get_input_embeddings(self):
        raise NotImplementedError


@pytest.mark.parametrize("model_type, kind, width", [
    (TokenModel, "tokens", 65),
    (DeclaredTableTokenModel, "tokens", 65),
    (EmbeddingTokenModel, "token_embedding", 7),
])
def test_token_context_reads_the_models_input_embeddings_when_it_has_them(model_type, kind, width, tmp_path):
    batches = token_batches()
    watch = ModelWatch(model_type(), batches[0], monitor_settings=SMALL)
    try:
        assert watch.context_kind == kind
        watch.fit(batches)
        batch = batches[1]
        S, _ = watch.features(batch)
        assert S.shape == (len(batch["input_ids"]), width)
        mask = batch["attention_mask"].float()
        np.testing.assert_allclose(S[:, -1], mask.sum(1).log1p().numpy(), rtol=1e-6)
        if kind == "token_embedding":
            table = watch.model.embed.weight.detach()
            means = (table[batch["input_ids"]] * mask[..., None]).sum(1) / mask.sum(1, keepdim=True)
            np.testing.assert_allclose(S[:, :-1], means.numpy(), rtol=1e-5, atol=1e-6)
        padded = {"input_ids": batch["input_ids"] + 3 * (1 - batch["attention_mask"]),
                  "attention_mask": batch["attention_mask"]}
        np.testing.assert_array_equal(watch.features(padded)[0], S)
        watch.save(tmp_path / "w.json")
        restored = ModelWatch.load(tmp_path / "w.json", model_type())
        try:
            assert restored.context_kind == kind
            np.testing.assert_array_equal(restored.score(batch)[0], watch.score(batch)[0])
        finally:
            restored.close()
    finally:
        watch.close()


def test_an_embedding_context_watch_loaded_on_a_model_without_the_table_says_so(tmp_path):
    batches = token_batches()
    watch = ModelWatch(EmbeddingTokenModel(), batches[0], monitor_settings=SMALL)
    watch.fit(batches)
    watch.save(tmp_path / "w.json")
    watch.close()
    restored = ModelWatch.load(tmp_path / "w.json", TokenModel())
    try:
        with pytest.raises(ValueError, match="no input embedding table"):
            restored.score(batches[0])
    finally:
        restored.close()


def test_a_closed_watch_says_it_is_closed_and_can_still_be_saved(images, tmp_path):
    watch = ModelWatch(image_model(), images[:8], monitor_settings=SMALL)
    assert watch.closed is False
    watch.fit(images)
    watch.close()
    assert watch.closed is True
    for call in (watch.score, watch.features, watch.fit):
        with pytest.raises(RuntimeError, match="the watch is closed"):
            call(images[:4])
    watch.save(tmp_path / "w.json")
    restored = ModelWatch.load(tmp_path / "w.json", image_model())
    try:
        assert restored.closed is False and restored.score(images[:4])[0].shape == (4,)
    finally:
        restored.close()

def layer_of(watch, column):
    start = 0
    for entry in watch.recipe:
        if column < start + entry["width"]:
            return entry["layer"]
        start += entry["width"]
    raise AssertionError(column)


def test_a_context_function_replaces_the_default_and_must_come_back_on_load(images, tmp_path):
    def brightness(x):
        return x.flatten(1).mean(1, keepdim=True) * torch.ones(1, 3)

    watch = ModelWatch(image_model(), images[:8], context=brightness, monitor_settings=SMALL)
    try:
        watch.fit(images)
        assert watch.context_kind == "custom" and watch.features(images[:4])[0].shape == (4, 3)
        watch.save(tmp_path / "w.json")
        with pytest.raises(ValueError, match="context function"):
            ModelWatch.load(tmp_path / "w.json", image_model())
        restored = ModelWatch.load(tmp_path / "w.json", image_model(), context=brightness)
        np.testing.assert_array_equal(restored.score(images)[0], watch.score(images)[0])
        restored.close()
    finally:
        watch.close()


@pytest.mark.parametrize("kwargs, error, match", [
    ({"holdout_share": 0.0}, ValueError, "holdout_share"),
    ({"holdout_share": 1.0}, ValueError, "holdout_share"),
    ({"false_alarm_rate": 1.5}, ValueError, "false_alarm_rate"),
    ({"false_alarm_rate": "0.1"}, TypeError, "false_alarm_rate"),
    ({"monitor_settings": {"block_sizes": (3,)}}, ValueError, "block_sizes"),
    ({"monitor_settings": [("epochs", 3)]}, TypeError, "monitor_settings"),
    ({"context": 3}, TypeError, "context"),
])
def test_bad_settings_are_refused(images, kwargs, error, match):
    with pytest.raises(error, match=match):
        ModelWatch(image_model(), images[:8], **kwargs)


def test_inputs_without_a_default_context_need_a_context_function():
    model = nn.Sequential(nn.Linear(4, 8), nn.ReLU(), nn.Linear(8, 2))
    with pytest.raises(ValueError, match="context="):
        ModelWatch(model, torch.randn(5, 4))
    watch = ModelWatch(model, torch.randn(5, 4), context=lambda x: x)
    watch.close()


@pytest.mark.parametrize("context, match", [
    (lambda x: x.flatten(1)[:3], "context of a batch of"),
    (lambda x: x.flatten(), "context of a batch of"),
    (lambda x: [["a"]] * len(x), "could not convert"),
])
def test_a_context_of_the_wrong_shape_fails_at_construction(images, context, match):
    with pytest.raises(ValueError, match=match):
        ModelWatch(image_model(), images[:8], context=context)


def test_unfitted_watch_and_too_little_data(images):
    watch = ModelWatch(image_model(), images[:8], monitor_settings=SMALL)
    try:
        for call in (lambda: watch.score(images), lambda: watch.features(images), lambda: watch.save("x.json")):
            with pytest.raises(RuntimeError, match="not fitted"):
                call()
        with pytest.raises(ValueError, match=r"2 samples cannot be split .* held-out share of 0\.2 "):
            watch.fit(images[:2])
        with pytest.raises(ValueError, match="no batches"):
            watch.fit([])
        assert watch.monitor is None and watch.tau is None
    finally:
        watch.close()
