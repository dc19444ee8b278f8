"""The demo's hub text scenario: a sentiment classifier downloaded by name from the hub (by default
DistilBERT fine-tuned on SST-2), with its own tokenizer, on English news sentences, watched by a
ModelWatch; seven troubles, the watch beside five detectors."""

from dataclasses import dataclass

import numpy as np
import torch
import torch.nn.functional as F
from torch import nn

from demo_hub import HubScenario, run_hub
from demo_report import QUICK_MONITOR, SEED
from hub_data import corrupt_tokens, text_corpora, token_context, with_weight_noise

TEXT_MODEL = "distilbert/distilbert-base-uncased-finetuned-sst-2-english"
MAX_TOKENS = 64
OTHER_DOMAINS = ("speeches", "reviews", "tweets")


@dataclass
class HubTextSettings:
    fit_samples: int
    test_samples: int
    monitor: dict
    donor_pool: int  # unused news sentences the mismatch's donors are drawn from
    batch_size: int = 50
    false_alarm_rate: float = 0.01
    corrupted_share: float = 0.3
    noise_sigma: float = 1.5  # in standard deviations of the embedding table
    fgsm_epsilon: float = 0.5  # likewise
    fault_scale: float = 2.0  # Gaussian weight noise, in standard deviations of the layer's weights


HUB_TEXT_SETTINGS = {False: HubTextSettings(1200, 300, {}, 20_000),
                     True: HubTextSettings(500, 100, QUICK_MONITOR, 4_000)}


def pretrained_classifier(name: str):
    """A sequence classifier and its tokenizer, by hub name or from a local folder."""
    from transformers import AutoModelForSequenceClassification, AutoTokenizer

    return AutoModelForSequenceClassification.from_pretrained(name).eval(), AutoTokenizer.from_pretrained(name)


def body_linear(model: nn.Module) -> str:
    """The middle linear layer of the network's body (the classifier head, its last two linear
    layers, left out): where a fault changes what every later layer sees."""
    names = [name for name, module in model.named_modules() if isinstance(module, nn.Linear)][:-2]
    return names[len(names) // 2]


class EmbeddingShift:
    """Adds `delta` (when set) to the output of the model's input embeddings: noise or an
    adversarial step inside the model, while the tokens the watch's context reads stay clean."""

    def __init__(self, model: nn.Module):
        self.delta = None
        self.handle = model.get_input_embeddings().register_forward_hook(
            lambda module, args, output: output if self.delta is None else output + self.delta)

    def close(self):
        self.handle.remove()


class DonorInputs:
    """While open, the model's passes on a batch run on its donor batch instead (the same keys,
    each row another sentence of the same token count): the watch reads the request's context and
    the donors' activations."""

    def __init__(self, model: nn.Module, donor_of: dict):
        self.donor_of = donor_of  # id of a batch's input_ids -> its donor batch
        self.handle = model.register_forward_pre_hook(self._swap, with_kwargs=True)

    def _swap(self, module, args, kwargs):
        donor = self.donor_of.get(id(kwargs.get("input_ids")))
        return None if donor is None else (args, {**kwargs, **donor})

    def close(self):
        self.handle.remove()


def length_sorted_batches(tokenizer, texts: list, size: int) -> list:
    """Tokenizer batches of sentences of similar token counts, so that little is padding."""
    lengths = [len(ids) for ids in tokenizer(texts, truncation=True, max_length=MAX_TOKENS)["input_ids"]]
    order = np.argsort(lengths, kind="stable")
    return [dict(tokenizer([texts[i] for i in order[start:start + size]], padding=True, truncation=True,
                           max_length=MAX_TOKENS, return_tensors="pt"))
            for start in range(0, len(texts), size)]


def donor_batches(tokenizer, batches: list, articles: np.ndarray, pool: list, pool_articles: np.ndarray,
                  rng: np.random.Generator) -> dict:
    """For every row of every batch a news sentence of another article with the same token count,
    tokenized into a batch of the same shape and attention mask; keyed by the batch's input_ids."""
    lengths = np.array([len(ids) for ids in tokenizer(pool, truncation=True, max_length=MAX_TOKENS)["input_ids"]])
    donor_of, row = {}, 0
    for batch in batches:
        counts = batch["attention_mask"].sum(1).numpy()
        chosen = []
        for count in counts:
            candidates = np.flatnonzero((lengths == count) & (pool_articles != articles[row]))
            if not len(candidates):
                raise SystemExit(f"no donor sentence of {count} tokens: raise the donor pool")
            chosen.append(pool[rng.choice(candidates)])
            row += 1
        donor = dict(tokenizer(chosen, padding=True, truncation=True, max_length=MAX_TOKENS, return_tensors="pt"))
        assert torch.equal(donor["attention_mask"], batch["attention_mask"])
        donor_of[id(batch["input_ids"])] = donor
    return donor_of


def articles_of(tokenizer, batches_texts: list, articles: np.ndarray) -> np.ndarray:
    """The article of every row of length-sorted batches of these sentences, in the batches' order."""
    lengths = [len(ids) for ids in tokenizer(batches_texts, truncation=True, max_length=MAX_TOKENS)["input_ids"]]
    return articles[np.argsort(lengths, kind="stable")]


def scenario(args, settings: HubTextSettings) -> HubScenario:
    rng = np.random.default_rng(SEED)
    generator = torch.Generator().manual_seed(SEED)
    name = args.model or TEXT_MODEL
    print(f"1/5 loading {name} and its tokenizer, news sentences and three other domains")
    model, tokenizer = pretrained_classifier(name)
    corpora = text_corpora()
    news, article = corpora["news"]
    order = rng.permutation(len(news))
    fit_ids = order[:settings.fit_samples]
    test_ids = order[settings.fit_samples:settings.fit_samples + settings.test_samples]
    pool_ids = order[settings.fit_samples + settings.test_samples:][:settings.donor_pool]

    def batches(texts):
        return length_sorted_batches(tokenizer, texts, settings.batch_size)

    test_texts = [news[i] for i in test_ids]
    fit_batches, clean_batches = batches([news[i] for i in fit_ids]), batches(test_texts)
    table = model.get_input_embeddings().weight.detach()

    @torch.no_grad()
    def plain(batch):
        return model(**batch).logits

    def mask(batch):
        return batch["attention_mask"]

    def mismatch(rows_of):
        donor_of = donor_batches(tokenizer, clean_batches, articles_of(tokenizer, test_texts, article[test_ids]),
                                 [news[i] for i in pool_ids], article[pool_ids], rng)
        swap = DonorInputs(model, donor_of)
        try:
            return rows_of(clean_batches)
        finally:
            swap.close()

    special = torch.tensor(sorted(set(tokenizer.all_special_ids)))

    def corrupted(rows_of):
        return rows_of([corrupt_tokens(batch, settings.corrupted_share, special, tokenizer.vocab_size, generator)
                        for batch in clean_batches])

    embedding_std = float(table.std())

    def shifted(delta_of):
        def capture(rows_of):
            shift = EmbeddingShift(model)

            def run(batch):
                shift.delta = None
                shift.delta = delta_of(batch)
                return plain(batch)

            try:
                return rows_of(clean_batches, run)
            finally:
                shift.close()
        return capture

    def real_tokens(batch):
        return batch["attention_mask"].unsqueeze(-1).to(table.dtype)

    def noise(batch):
        shape = (*batch["input_ids"].shape, table.shape[1])
        return settings.noise_sigma * embedding_std * torch.randn(shape, generator=generator) * real_tokens(batch)

    def fgsm(batch):
        """One signed-gradient step on the embeddings away from the model's own prediction."""
        embeddings = model.get_input_embeddings()(batch["input_ids"]).detach().requires_grad_(True)
        inputs = {key: value for key, value in batch.items() if key != "input_ids"}
        with torch.enable_grad():
            logits = model(inputs_embeds=embeddings, **inputs).logits
            F.cross_entropy(logits, logits.argmax(1)).backward()
        model.zero_grad(set_to_none=True)
        return settings.fgsm_epsilon * embedding_std * embeddings.grad.sign() * real_tokens(batch)

    fault_layer = body_linear(model)

    def weight_fault(rows_of):
        return with_weight_noise(model, fault_layer, settings.fault_scale, generator, lambda: rows_of(clean_batches))

    def other_domain(domain):
        texts = corpora[domain]
        chosen = [texts[i] for i in rng.permutation(len(texts))[:settings.test_samples]]
        return lambda rows_of: rows_of(batches(chosen))

    troubles = {
        "mismatch": ("activations and output of a news sentence of another article with the same token count, "
                     "paired with this sentence's context", mismatch),
        "corrupted_tokens": (f"{settings.corrupted_share:.0%} of the real tokens (special tokens aside) replaced "
                             "by random vocabulary ids", corrupted),
        "embedding_noise": (f"Gaussian noise of {settings.noise_sigma} embedding standard deviations added to the "
                            "real tokens' input embeddings", shifted(noise)),
        "fgsm": (f"one FGSM step of {settings.fgsm_epsilon} embedding standard deviations on the input embeddings, "
                 "away from the model's prediction", shifted(fgsm)),
        "weight_fault": (f"Gaussian noise of {settings.fault_scale} weight standard deviations on {fault_layer}",
                         weight_fault),
        **{f"other_domain_{domain}": (f"{domain} instead of news sentences", other_domain(domain))
           for domain in OTHER_DOMAINS},
    }
    return HubScenario(
        source="hub-text", network=f"{name} (sequence classifier from the hub)", model=model,
        fit_batches=fit_batches, clean_batches=clean_batches, clean_labels=np.full(len(test_ids), -1),
        run=plain, context=lambda batch: token_context(table, batch), mask=mask, troubles=troubles,
        same_inputs={"mismatch", "corrupted_tokens", "embedding_noise", "fgsm", "weight_fault"},
        data={"model": name, "max_tokens": MAX_TOKENS, "news_sentences": len(news)},
    )


def run(args) -> dict:
    return run_hub(args, HUB_TEXT_SETTINGS, scenario)
