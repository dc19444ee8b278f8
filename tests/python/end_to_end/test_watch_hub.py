"""The watch on models from the Hugging Face hub, loaded by name as a user loads them and fed the
batches of their own tokenizer and transforms: a sentence encoder through transformers (its
tokenizer's BatchEncoding, a ModelOutput back) and an ImageNet ResNet through timm (its own
evaluation transforms, BatchNorm layers). Skipped, saying why, when the hub cannot be reached."""

import itertools

import numpy as np
import pytest
import torch

from zeptrel.core.watch import ModelWatch

# A few hundred samples fit a small monitor on a thousand columns; the monitor says that is few.
pytestmark = pytest.mark.filterwarnings("ignore:fit.*rows per column:UserWarning")
SETTINGS = {"hidden": (32,), "context_dim": 16, "epochs": 8, "patience": 4}


def from_hub(load, name):
    try:
        return load(name)
    except (OSError, ValueError, RuntimeError) as error:  # what the hub clients raise when it is out of reach
        pytest.skip(f"the hub model {name} could not be loaded: {type(error).__name__}: {error}")


def sentences():
    subjects = ["The committee", "A young farmer", "Our neighbour", "The old train", "My sister", "The city council",
                "A small dog", "The orchestra"]
    verbs = ["approved", "painted", "forgot", "carried", "described", "repaired", "ignored", "celebrated"]
    objects = ["the new bridge", "a quiet garden", "the morning report", "an empty box", "the long winter",
               "a broken clock", "the river bank"]
    texts = [f"{s} {v} {o}." for s, v, o in itertools.product(subjects, verbs, objects)]
    return [texts[i] for i in np.random.default_rng(0).permutation(len(texts))]


def model_state(model):
    return [m.training for m in model.modules()], {k: v.clone() for k, v in model.state_dict().items()}


def assert_state(model, state):
    modes, tensors = model_state(model)
    assert modes == state[0]
    for key, value in tensors.items():
        assert torch.equal(value, state[1][key]), key


@pytest.fixture(scope="module")
def minilm():
    transformers = pytest.importorskip("transformers")
    name = "sentence-transformers/all-MiniLM-L6-v2"
    tokenizer = from_hub(transformers.AutoTokenizer.from_pretrained, name)
    model = from_hub(transformers.AutoModel.from_pretrained, name)
    return model.eval(), tokenizer


def test_a_hub_sentence_encoder_with_its_tokenizers_batches(minilm, tmp_path):
    model, tokenizer = minilm
    texts = sentences()
    batches = [tokenizer(texts[i:i + 64], padding=True, return_tensors="pt") for i in range(0, 384, 64)]
    watch = ModelWatch(model, batches[0], false_alarm_rate=0.05, monitor_settings=SETTINGS)
    try:
        assert watch.context_kind == "token_embedding"
        assert {entry["rule"] for entry in watch.recipe} == {"token_mean"}
        held = watch.fit(batches)
        assert np.isfinite(watch.tau) and len(held) == round(0.2 * 384)

        clean = tokenizer(texts[384:448], padding=True, return_tensors="pt")
        scores, alarms = watch.score(clean)
        outputs = model(**clean)  # the caller's own pass, its ModelOutput used as a server would
        assert outputs.last_hidden_state.shape[0] == 64
        own_pass, _ = watch.score(clean, forward=False)
        np.testing.assert_array_equal(own_pass, scores)
        assert alarms.mean() < 0.3

        # the same words in a random order do not fit what the encoder made of them
        generator = torch.Generator().manual_seed(0)
        shuffled = {key: value.clone() for key, value in clean.items()}
        for row, length in enumerate(clean["attention_mask"].sum(1).tolist()):
            order = torch.randperm(length - 2, generator=generator) + 1  # [CLS] and [SEP] stay
            shuffled["input_ids"][row, 1:length - 1] = clean["input_ids"][row, order]
        assert np.median(watch.score(shuffled)[0]) > np.median(scores)

        watch.save(tmp_path / "minilm.json")
    finally:
        watch.close()
    restored = ModelWatch.load(tmp_path / "minilm.json", model)
    try:
        np.testing.assert_array_equal(restored.score(clean)[0], scores)
        model.train()  # dropout on: the watch's own passes still score as in evaluation mode
        state = model_state(model)
        np.testing.assert_array_equal(restored.score(clean)[0], scores)
        assert_state(model, state)
    finally:
        model.eval()
        restored.close()


@pytest.fixture(scope="module")
def resnet18():
    timm = pytest.importorskip("timm")
    model = from_hub(lambda name: timm.create_model(name, pretrained=True), "hf-hub:timm/resnet18.a1_in1k")
    config = timm.data.resolve_model_data_config(model)
    return model.eval(), timm.data.create_transform(**config, is_training=False)


def photo_crops(count, seed):
    """Crops of the photographs scikit-learn ships, of varied sizes and places, as PIL images."""
    from PIL import Image
    from sklearn.datasets import load_sample_images

    photos = [Image.fromarray(image) for image in load_sample_images().images]
    rng = np.random.default_rng(seed)
    crops = []
    for _ in range(count):
        photo = photos[rng.integers(len(photos))]
        side = int(rng.integers(96, 320))
        left, top = int(rng.integers(0, photo.width - side)), int(rng.integers(0, photo.height - side))
        crops.append(photo.crop((left, top, left + side, top + side)))
    return crops


def test_a_hub_resnet_with_timms_transforms_in_training_mode(resnet18):
    model, transform = resnet18
    images = torch.stack([transform(crop) for crop in photo_crops(260, seed=0)])
    fresh = torch.stack([transform(crop) for crop in photo_crops(40, seed=1)])
    model.train()  # BatchNorm would update its running statistics on every pass it ran in this mode
    state = model_state(model)
    try:
        watch = ModelWatch(model, images[:16], false_alarm_rate=0.05, monitor_settings=SETTINGS)
        try:
            assert watch.context_kind == "image"
            watch.fit([images[i:i + 40] for i in range(0, 260, 40)])
            scores, _ = watch.score(fresh)
            np.testing.assert_array_equal(watch.score(fresh)[0], scores)
            assert_state(model, state)

            model.eval()
            with torch.no_grad():
                logits = model(fresh)
            assert logits.shape == (40, 1000)
            np.testing.assert_array_equal(watch.score(fresh, forward=False)[0], scores)
            noisy = fresh + 1.5 * torch.randn(fresh.shape, generator=torch.Generator().manual_seed(2))
            assert np.median(watch.score(noisy)[0]) > np.quantile(scores, 0.9)
        finally:
            watch.close()
    finally:
        model.eval()
