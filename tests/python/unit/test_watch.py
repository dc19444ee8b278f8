"""The model watch: features by layer rule, contexts, dropped columns, the held-out threshold,
streaming fits, saved watches that score as before (the file itself: test_watch_file.py), mapping
batches, the caller's own pass, the model's modes and buffers, and bad input refused with nothing
changed."""

import warnings
from collections import OrderedDict
from collections.abc import Mapping

import numpy as np
import pytest
import torch
from torch import nn
from torch.utils.data import DataLoader, TensorDataset

from zeptrel.core.watch import ModelWatch

SMALL = {"hidden": (16,), "context_dim": 8, "epochs": 5, "patience": 3}
RATE = 0.05  # 20 held-out rows suit it; the fits here hold out 48 or more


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
    watch = ModelWatch(image_model(), images[:8], monitor_settings=SMALL, false_alarm_rate=RATE)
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
    S, Z = watch.features(batch, shaped=False)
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
    assert list(watch.shapers.activations.input_sizes) == [n for n in per_layer if n]
    assert watch.monitor.block_sizes == watch.shapers.activations.block_sizes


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
        other = ModelWatch(image_model(), images[:8], monitor_settings=SMALL, false_alarm_rate=RATE)
        results.append((other.fit(batches), other.tau))
        other.close()
    for other_held, other_tau in results:
        np.testing.assert_array_equal(other_held, held)
        assert other_tau == watch.tau


@pytest.mark.parametrize("layout", ["channels_last", "strided", "float64"])
def test_inputs_in_other_layouts_score_alike(fitted, images, layout):
    watch, _ = fitted
    batch = images[:32]
    reference = watch.score(batch, explain=True)
    if layout == "channels_last":
        other = batch.contiguous(memory_format=torch.channels_last)
    elif layout == "strided":
        other = torch.stack([batch, batch], 1)[:, 0]  # every second image of a wider buffer
        assert not other.is_contiguous()
    else:
        other = batch.double()
        watch.model.double()
    try:
        scores, alarms, _, views = watch.score(other, explain=True)
    finally:
        watch.model.float()
    # the combined score ranks each view among the held-out rows, so only the views are continuous
    for name, view in views.items():
        np.testing.assert_allclose(view, reference.views[name], rtol=1e-4)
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
    watch = ModelWatch(TokenModel(), batches[0], monitor_settings=SMALL, false_alarm_rate=RATE)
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
        S, Z = watch.features(batch, shaped=False)
        np.testing.assert_allclose(Z, full[:, watch.kept_columns], rtol=1e-5, atol=1e-6)
        # the padding's ids change nothing the watch sees
        padded = {"input_ids": batch["input_ids"] + 3 * (1 - batch["attention_mask"]),
                  "attention_mask": batch["attention_mask"]}
        S_padded, Z_padded = watch.features(padded, shaped=False)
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
    watch = ModelWatch(model_type(), batches[0], monitor_settings=SMALL, false_alarm_rate=RATE)
    try:
        assert watch.context_kind == kind
        watch.fit(batches)
        batch = batches[1]
        S, _ = watch.features(batch, shaped=False)
        assert S.shape == (len(batch["input_ids"]), width)
        mask = batch["attention_mask"].float()
        np.testing.assert_allclose(S[:, -1], mask.sum(1).log1p().numpy(), rtol=1e-6)
        if kind == "token_embedding":
            table = watch.model.embed.weight.detach()
            means = (table[batch["input_ids"]] * mask[..., None]).sum(1) / mask.sum(1, keepdim=True)
            np.testing.assert_allclose(S[:, :-1], means.numpy(), rtol=1e-5, atol=1e-6)
        padded = {"input_ids": batch["input_ids"] + 3 * (1 - batch["attention_mask"]),
                  "attention_mask": batch["attention_mask"]}
        np.testing.assert_array_equal(watch.features(padded, shaped=False)[0], S)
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
    watch = ModelWatch(EmbeddingTokenModel(), batches[0], monitor_settings=SMALL, false_alarm_rate=RATE)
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
    watch = ModelWatch(image_model(), images[:8], monitor_settings=SMALL, false_alarm_rate=RATE)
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

    watch = ModelWatch(image_model(), images[:8], context=brightness, monitor_settings=SMALL, false_alarm_rate=RATE)
    try:
        watch.fit(images)
        assert watch.context_kind == "custom" and watch.features(images[:4], shaped=False)[0].shape == (4, 3)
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
    ({"random_state": -1}, ValueError, "random_state"),
    ({"random_state": 2**32}, ValueError, "random_state"),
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
    watch = ModelWatch(image_model(), images[:8], monitor_settings=SMALL, false_alarm_rate=RATE)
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


def batchnorm_model():
    """A model in training mode whose BatchNorm and Dropout act differently in evaluation mode; the
    BatchNorm's channel 0 is the constant -0.760875463."""
    torch.manual_seed(2)
    model = nn.Sequential(OrderedDict([
        ("conv", nn.Conv2d(1, 4, 3, padding=1)), ("bn", nn.BatchNorm2d(4)), ("relu", nn.ReLU()),
        ("pool", nn.AdaptiveAvgPool2d(2)), ("flatten", nn.Flatten()), ("drop", nn.Dropout(0.5)),
        ("head", nn.Linear(16, 3)),
    ]))
    with torch.no_grad():
        model.bn.weight[0] = 0.0
        model.bn.bias[0] = -0.760875463
        model.bn.running_mean.uniform_(-0.1, 0.1)
    return model.train()


def model_state(model):
    """Everything of a model that a watch must leave as it found it: the hooks on every module,
    every module's mode, every parameter and buffer."""
    hooks = [(name, len(m._forward_hooks), len(m._forward_pre_hooks)) for name, m in model.named_modules()]
    return hooks, [m.training for m in model.modules()], {k: v.clone() for k, v in model.state_dict().items()}


def assert_unchanged(model, before):
    hooks, modes, tensors = model_state(model)
    assert hooks == before[0] and modes == before[1]
    assert tensors.keys() == before[2].keys()
    for key, value in tensors.items():
        assert torch.equal(value, before[2][key]), key


def test_the_watchs_own_passes_leave_a_training_model_as_it_was(images):
    model = batchnorm_model()
    model.drop.eval()  # a mixed mode is given back module by module
    calls = []
    model.register_forward_pre_hook(lambda module, args: calls.append(len(args[0])))
    before = model_state(model)
    watch = ModelWatch(model, images[:8], monitor_settings=SMALL, false_alarm_rate=RATE)
    try:
        assert calls == [8]  # the constructor runs the example once
        hooks, modes, tensors = model_state(model)
        assert modes == before[1] and hooks != before[0]
        watch.fit(images)
        first, _ = watch.score(images[:40])
        second, _ = watch.score(images[:40])
        np.testing.assert_array_equal(first, second)  # no dropout, no batch statistics
        _, modes, tensors = model_state(model)
        assert modes == before[1]
        for key, value in tensors.items():
            assert torch.equal(value, before[2][key]), key
    finally:
        watch.close()
    assert_unchanged(model, before)


def test_constancy_is_decided_in_float64():
    # 2,000 rows of the constant -0.760875463: float32 gives the column a spread of 8.5e-6,
    # above the 1.8e-6 that counts as constant, and the monitor would be fitted on it.
    generator = torch.Generator().manual_seed(4)
    images = torch.rand(2000, 1, 8, 8, generator=generator)
    model = batchnorm_model().eval()
    watch = ModelWatch(model, images[:8], layers=["bn", "head"], monitor_settings=SMALL)
    try:
        watch.fit([images[i:i + 500] for i in range(0, 2000, 500)])
        assert watch.recipe[0] == {"layer": "bn", "rule": "channel_mean", "width": 4}
        assert watch.dropped_columns == [0]
    finally:
        watch.close()


class Encoding(Mapping):
    """A mapping that is no dict, as a tokenizer's BatchEncoding and an image processor's
    BatchFeature are."""

    def __init__(self, **values):
        self._values = values

    def __getitem__(self, key):
        return self._values[key]

    def __iter__(self):
        return iter(self._values)

    def __len__(self):
        return len(self._values)


class PixelModel(nn.Module):
    """Takes its images as the keyword argument pixel_values and returns a dict, as hub image
    models do."""

    def __init__(self):
        super().__init__()
        self.net = image_model()

    def forward(self, pixel_values):
        return {"logits": self.net(pixel_values)}


def test_mappings_are_keyword_arguments_and_pixel_values_get_the_image_context(images):
    batches = token_batches()
    watch = ModelWatch(EmbeddingTokenModel(), Encoding(**batches[0]), monitor_settings=SMALL, false_alarm_rate=RATE)
    try:
        assert watch.context_kind == "token_embedding"
        watch.fit([Encoding(**batch) for batch in batches])
        for got, want in zip(watch.score(Encoding(**batches[1])), watch.score(batches[1])):
            np.testing.assert_array_equal(got, want)
    finally:
        watch.close()

    pixel_model = PixelModel().eval()
    watch = ModelWatch(pixel_model, Encoding(pixel_values=images[:8]), monitor_settings=SMALL, false_alarm_rate=RATE)
    try:
        assert watch.context_kind == "image"
        watch.fit([{"pixel_values": images[i:i + 100]} for i in range(0, 300, 100)])
        S, Z = watch.features(Encoding(pixel_values=images[:10]), shaped=False)
        thumbnail = nn.functional.adaptive_avg_pool2d(images[:10], 4).flatten(1)
        pixels = images[:10].flatten(1)
        expected = torch.cat([thumbnail, pixels.mean(1, keepdim=True), pixels.std(1, keepdim=True)], 1)
        np.testing.assert_allclose(S, expected.numpy(), rtol=1e-6)
    finally:
        watch.close()


@pytest.mark.parametrize("kind", ["uniform", "normalised", "low contrast", "constant"])
def test_the_image_context_keeps_the_mean_and_spread_of_every_image(kind):
    from zeptrel.core._watch_features import image_context

    generator = torch.Generator().manual_seed(5)
    noise = torch.rand(6, 3, 20, 12, generator=generator)
    images = {"uniform": noise, "normalised": (noise - 0.45) / 0.23, "low contrast": 100.0 + 1e-3 * noise,
              "constant": torch.full((6, 3, 20, 12), 0.3)}[kind]
    S = image_context(images).double()
    pixels = images.double().flatten(1)
    np.testing.assert_allclose(S[:, -2], pixels.mean(1), rtol=1e-6)
    np.testing.assert_allclose(S[:, -1], pixels.std(1), rtol=1e-5, atol=1e-7)


class Gated(nn.Module):
    """Skips its second layer when told to, as an early exit or a feature flag does."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(3)
        self.first = nn.Linear(4, 6)
        self.second = nn.Linear(6, 6)
        self.skip_second = False

    def forward(self, x):
        hidden = torch.tanh(self.first(x))
        return hidden if self.skip_second else self.second(hidden)


def test_a_watched_layer_that_did_not_run_is_refused_by_name():
    inputs = torch.randn(300, 4, generator=torch.Generator().manual_seed(6))
    model = Gated()
    watch = ModelWatch(model, inputs[:8], context=lambda x: x, layers=["first", "second"], monitor_settings=SMALL,
                       false_alarm_rate=RATE)
    try:
        assert watch.layers == ["first", "second"] and [e["width"] for e in watch.recipe] == [6, 6]
        watch.fit(inputs)
        batch = inputs[:5]
        model(batch)
        watch.score(batch, forward=False)
        model.skip_second = True
        for forward in (True, False):
            model(batch)  # its outputs of the layer that ran before are not reused
            with pytest.raises(ValueError, match="layer 'second' did not run"):
                watch.score(batch, forward=forward)
        model.skip_second = False
        model.second = nn.Linear(6, 6)  # the hooked module is no longer the one that runs
        with pytest.raises(ValueError, match="layer 'second' did not run"):
            watch.score(batch)
    finally:
        watch.close()


def test_forward_false_scores_the_callers_own_pass(fitted, images):
    watch, _ = fitted
    batch, other = images[:32], images[32:64]
    calls = []
    handle = watch.model.register_forward_pre_hook(lambda module, args: calls.append(1))
    try:
        reference = watch.score(batch)
        calls.clear()
        watch.model(batch)
        for got, want in zip(watch.score(batch, forward=False), reference):
            np.testing.assert_array_equal(got, want)
        np.testing.assert_array_equal(watch.features((batch, torch.zeros(32)), forward=False)[1],
                                      watch.features(batch)[1])
        assert len(calls) == 2  # the caller's pass and features' own
        watch.model(other)
        with pytest.raises(ValueError, match="not given this batch's tensors"):
            watch.score(batch, forward=False)
        with pytest.raises(TypeError, match="forward=False reads the model's latest pass"):
            watch.score([other, other], forward=False)
        watch.score(batch)  # the watch's own pass is not one the caller ran
        with pytest.raises(RuntimeError, match="there is none"):
            watch.score(batch, forward=False)
    finally:
        handle.remove()


def test_scoring_the_callers_pass_of_a_training_model_warns_once(images):
    model = batchnorm_model()
    watch = ModelWatch(model, images[:8], monitor_settings=SMALL, false_alarm_rate=RATE)
    try:
        watch.fit(images)
        batch = images[:16]
        with torch.no_grad():
            model(batch)
        with pytest.warns(RuntimeWarning, match="training mode"):
            watch.score(batch, forward=False)
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            model(batch)
            watch.score(batch, forward=False)
    finally:
        watch.close()


def _switch_a_module_to_training(model):
    model.drop.train()


def _add_a_training_module_beside_a_shared_one(model):
    model.bn.register_module("unused", None)
    model.bn.shared = model.relu  # one module under two names, seen once
    model.bn.extra = nn.Sequential(nn.Identity(), nn.Dropout(0.5))  # built in training mode


def _add_a_training_module_then_remove_it(model):
    model.bn.extra = nn.Dropout(0.5)
    model(torch.zeros(2, 1, 8, 8))
    del model.bn.extra


@pytest.mark.parametrize("change, warns", [(_switch_a_module_to_training, True),
                                           (_add_a_training_module_beside_a_shared_one, True),
                                           (_add_a_training_module_then_remove_it, False)])
def test_the_training_mode_check_sees_the_model_as_it_is_at_each_call(images, change, warns):
    model = batchnorm_model().eval()
    watch = ModelWatch(model, images[:8], monitor_settings=SMALL, false_alarm_rate=RATE)
    try:
        watch.fit(images)
        batch = images[:16]
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            model(batch)
            watch.score(batch, forward=False)
            change(model)
            model(batch)
            if not warns:
                watch.score(batch, forward=False)
                return
        with pytest.warns(RuntimeWarning, match="training mode"):
            watch.score(batch, forward=False)
    finally:
        watch.close()

def test_a_list_or_a_loader_of_batches_scores_every_batch(fitted, images):
    watch, _ = fitted
    first, second = images[:10], images[10:25]
    expected = np.concatenate([watch.score(first)[0], watch.score(second)[0]])
    labels = torch.zeros(25, dtype=torch.long)
    for batches in ([first, second], (first, second), [(first, labels[:10]), (second, labels[10:])],
                    DataLoader(TensorDataset(images[:25], labels), batch_size=10), iter([first, second])):
        scores, alarms = watch.score(batches)
        np.testing.assert_array_equal(scores, expected)
        assert alarms.shape == (25,)
    np.testing.assert_array_equal(watch.score([first, labels[:10]])[0], expected[:10])  # (inputs, labels)
    np.testing.assert_array_equal(watch.score(first, threads=2)[0], expected[:10])


@pytest.mark.parametrize("call, error, match", [
    (lambda w, x: w.score([1, 2]), TypeError, "batch 0 is int, not a batch"),
    (lambda w, x: w.score(x.numpy()), TypeError, "got numpy.ndarray"),
    (lambda w, x: w.score("images"), TypeError, "expected one batch .* or an iterable of batches"),
    (lambda w, x: w.score(3), TypeError, "got int"),
    (lambda w, x: w.score([]), ValueError, "no batches"),
    (lambda w, x: w.score(x, forward=1), TypeError, "forward must be True or False"),
    (lambda w, x: w.fit(x, progress="yes"), TypeError, "progress must be True or False"),
    (lambda w, x: w.score(x, threads=-1), ValueError, "threads"),
])
def test_calls_with_what_is_not_a_batch_are_refused_saying_what_was_given(fitted, images, call, error, match):
    watch, _ = fitted
    before = model_state(watch.model)
    tau, monitor = watch.tau, watch.monitor
    with pytest.raises(error, match=match):
        call(watch, images[:8])
    assert_unchanged(watch.model, before)
    assert watch.tau == tau and watch.monitor is monitor


@pytest.mark.parametrize("kwargs, error, match", [
    ({"monitor_settings": {"epochs": 2, "epoch": 3}}, ValueError,
     r"BlockwiseAssociationMonitor does not take: 'epoch'; its keys are hidden, context_dim, epochs"),
    ({"monitor_settings": {"progress": True}}, ValueError, r"watch.fit\(batches, progress=True\)"),
    ({"monitor_settings": {"epochs": "many"}}, TypeError, "monitor_settings do not suit BlockwiseAssociationMonitor"),
    ({"layers": "conv"}, TypeError, "layers must be a list of layer names"),
    ({"layers": []}, ValueError, "layers is empty"),
    ({"layers": ["conv", "nope"]}, ValueError, "no layer named 'nope'"),
    ({"layers": ["conv", "conv"]}, ValueError, "names a layer twice"),
    ({"layers": [0]}, TypeError, "must be a str"),
    ({"example_batch": "loader"}, TypeError, r"example_batch must be one batch.*DataLoader: pass one of its batches"),
    ({"example_batch": [1, 2]}, TypeError, "example_batch must be one batch.*got list"),
    ({"example_batch": torch.rand(4, 3, 8, 8)}, RuntimeError, "channels"),  # the model's own error
    ({"context": lambda x: x.flatten(1)[:3]}, ValueError, "context of a batch of 8 samples"),
])
def test_a_refused_construction_leaves_the_model_as_it_was(images, kwargs, error, match):
    model = batchnorm_model()
    before = model_state(model)
    arguments = {"example_batch": images[:8], **kwargs}
    if arguments["example_batch"] == "loader":
        arguments["example_batch"] = DataLoader(TensorDataset(images), batch_size=8)
    with pytest.raises(error, match=match):
        ModelWatch(model, **arguments)
    assert_unchanged(model, before)


def test_the_first_non_finite_sample_is_named_and_nothing_is_fitted(images):
    watch = ModelWatch(image_model(), images[:8], monitor_settings=SMALL, false_alarm_rate=RATE)
    try:
        damaged = images.clone()
        damaged[70, 0, 3, 3] = float("nan")
        damaged[90, 0, 0, 0] = float("inf")
        with pytest.raises(ValueError, match=r"sample 6 of batch 1 \(row 70 of the fitting data\): its context "
                                             r"holds nan \(column \d+\) and its activations hold nan \(column 0, "
                                             r"layer 'conv1'\)"):
            watch.fit(DataLoader(TensorDataset(damaged), batch_size=64))
        assert watch.monitor is None and watch.tau is None
    finally:
        watch.close()


def test_too_few_heldout_rows_for_the_rate_warn_with_the_number_needed(images):
    watch = ModelWatch(image_model(), images[:8], false_alarm_rate=0.01, monitor_settings=SMALL)
    try:
        with pytest.warns(UserWarning, match=r"held-out share is 60 rows, fewer than the 100 that a false_alarm_rate "
                                             r"of 0.01 needs.*at least 498 samples"):
            watch.fit(images)
        assert np.isfinite(watch.tau)
        with warnings.catch_warnings():
            warnings.simplefilter("error", UserWarning)
            watch.false_alarm_rate = 1 / 60
            watch.fit(images)  # 60 held-out rows are enough for one in 60
    finally:
        watch.close()


def test_layers_are_saved_with_the_watch(images, tmp_path):
    watch = ModelWatch(image_model(), images[:8], layers=["conv2", "head"], monitor_settings=SMALL,
                       false_alarm_rate=RATE)
    try:
        watch.fit(images)
        watch.save(tmp_path / "w.json")
        restored = ModelWatch.load(tmp_path / "w.json", image_model())
        assert restored.layers == ["conv2", "head"] and restored.recipe == watch.recipe
        np.testing.assert_array_equal(restored.score(images)[0], watch.score(images)[0])
        restored.close()
    finally:
        watch.close()


def test_a_fit_whose_heldout_scores_overflow_sets_no_threshold(images, monkeypatch):
    from zeptrel.core import watch as watch_module

    class Overflowing(watch_module.BlockwiseAssociationMonitor):
        def score_batch(self, S, Z, threads=1):
            return np.full(len(S), np.inf)

    watch = ModelWatch(image_model(), images[:8], monitor_settings=SMALL, false_alarm_rate=RATE)
    try:
        monkeypatch.setattr(watch_module, "BlockwiseAssociationMonitor", Overflowing)
        with pytest.raises(ValueError, match="60 of the 60 held-out scores are not finite"):
            watch.fit(images)
        assert watch.tau is None and watch.monitor is None
    finally:
        watch.close()


def test_progress_shows_the_capture_and_the_training(images, capsys):
    pytest.importorskip("tqdm")
    watch = ModelWatch(image_model(), images[:8], monitor_settings=SMALL, false_alarm_rate=RATE)
    try:
        watch.fit([images[:150], images[150:]])
        assert capsys.readouterr().err == ""
        watch.fit([images[:150], images[150:]], progress=True)
        shown = capsys.readouterr().err
        assert "ModelWatch.fit: capture" in shown and "2/2" in shown and "epoch" in shown.lower()
    finally:
        watch.close()


def wide_model():
    """Two wide hidden layers and a head: 650 activation columns from an 8-wide input."""
    torch.manual_seed(4)
    return nn.Sequential(OrderedDict([
        ("wide1", nn.Linear(8, 300)), ("act1", nn.Tanh()), ("wide2", nn.Linear(300, 300)), ("act2", nn.Tanh()),
        ("head", nn.Linear(300, 50)),
    ])).eval()


WIDE_LAYERS = ["act1", "act2", "head"]


@pytest.fixture(scope="module")
def wide():
    inputs = torch.randn(6500, 8, generator=torch.Generator().manual_seed(8))
    watch = ModelWatch(wide_model(), inputs[:8], context=lambda x: x, layers=WIDE_LAYERS,
                       monitor_settings={"hidden": (64,), "context_dim": 8, "epochs": 60, "patience": 10},
                       false_alarm_rate=RATE, holdout_share=0.25)
    with warnings.catch_warnings():
        warnings.simplefilter("error", UserWarning)  # the monitor's own "too few rows" warning among them
        watch.fit(inputs[:2400])
    yield watch, inputs[2400:]
    watch.close()


def test_shaping_fits_the_monitor_to_its_rows_and_raw_columns_do_not(wide):
    watch, _ = wide
    fit_rows = 1800
    assert sum(entry["width"] for entry in watch.recipe) == 650
    assert watch.monitor.z_dim <= fit_rows / 60 and watch.monitor.s_dim <= 8
    assert len(watch.monitor.block_sizes) == 3
    # the novelty of the activations reads every kept raw column
    assert watch.alarm.activations.mean.shape == (len(watch.kept_columns),)
    raw = ModelWatch(wide_model(), torch.randn(8, 8), context=lambda x: x, layers=WIDE_LAYERS,
                     monitor_settings=SMALL, false_alarm_rate=RATE, shaping=None)
    try:
        with pytest.warns(UserWarning, match="too few to trust the residual covariance"):
            raw.fit(torch.randn(2400, 8, generator=torch.Generator().manual_seed(9)))
        assert raw.shapers is None and raw.monitor.z_dim == 650
    finally:
        raw.close()
    with pytest.raises(ValueError, match="shaping must be 'auto' or None"):
        ModelWatch(wide_model(), torch.randn(8, 8), context=lambda x: x, shaping="pca")


def test_new_clean_data_crosses_tau_at_the_rate_asked(wide):
    watch, fresh = wide
    _, alarms = watch.score(fresh)
    held = 600
    spread = 3 * np.sqrt(RATE * (1 - RATE) * (1 / held + 1 / len(fresh)))
    assert abs(alarms.mean() - RATE) < spread


def test_each_alarm_names_the_view_that_raised_it(wide):
    watch, fresh = wide
    S, Z = watch.features(fresh[:1000], shaped=False)
    donors = np.random.default_rng(0).permutation(1000)
    cases = {
        "association": (S, Z[donors]),  # another sample's activations beside this sample's input
        "input": (S * 6.0, Z),  # an input far from any seen, its activations as usual
    }
    for reason, (S_case, Z_case) in cases.items():
        result = watch.score_rows(S_case, Z_case, explain=True)
        named = result.reasons[result.alarms]
        assert result.alarms.mean() > 2 * RATE and (named == reason).mean() > 0.8, (reason, result.alarms.mean(),
                                                                                   (named == reason).mean())
        assert set(result.reasons[~result.alarms]) <= {""}
        np.testing.assert_array_equal(result.views["association"],
                                      watch.monitor.score_batch(*watch.shapers.monitor_rows(S_case, Z_case)))
    damaged = Z[:3].copy()
    damaged[1, 5] = np.nan
    result = watch.score_rows(S[:3], damaged, explain=True)
    assert result.scores[1] == np.inf and result.alarms[1] and result.reasons[1] == "activations"
    assert np.isfinite(result.scores[[0, 2]]).all()


def test_layers_the_rows_support_stay_raw_and_restore_so(images, tmp_path):
    """Thirty fitting rows a raw column or more: the monitor reads the raw columns, as with
    shaping=None, and the saved watch says so."""
    many = torch.rand(1200, 1, 8, 8, generator=torch.Generator().manual_seed(3))
    watch = ModelWatch(image_model(), many[:8], monitor_settings=SMALL)
    try:
        watch.fit(many)
        assert watch.shaping == "auto" and watch.shapers is None
        assert watch.monitor.z_dim == len(watch.kept_columns) and 30 * watch.monitor.z_dim <= 960
        watch.save(tmp_path / "raw.zpw")
        restored = ModelWatch.load(tmp_path / "raw.zpw", image_model())
        try:
            np.testing.assert_array_equal(restored.score(images)[0], watch.score(images)[0])
        finally:
            restored.close()
    finally:
        watch.close()


def test_a_shaped_watch_restores_bit_identically(wide, tmp_path):
    watch, fresh = wide
    watch.save(tmp_path / "w.zpw")
    restored = ModelWatch.load(tmp_path / "w.zpw", wide_model(), context=lambda x: x)
    try:
        assert restored.shaping == "auto" and restored.tau == watch.tau
        got, want = restored.score(fresh, explain=True), watch.score(fresh, explain=True)
        for field in ("scores", "alarms", "reasons"):
            np.testing.assert_array_equal(getattr(got, field), getattr(want, field))
        for name in want.views:
            np.testing.assert_array_equal(got.views[name], want.views[name])
    finally:
        restored.close()
