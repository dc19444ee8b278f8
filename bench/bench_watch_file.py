"""Size and speed of a saved model watch: the file of a watch on DistilBERT SST-2 with its default
layers, the time and peak memory of `save` and of `load`, and a check that the restored watch
scores bit for bit as the saved one did. The first-format JSON file of the same watch is timed
beside it with --json.

Run from a staged or installed build, for example
    make stage && PYTHONPATH=build/stage python bench/bench_watch_file.py

The model is loaded by name from the hub, with its tokenizer. The rows are sentences of words
drawn from the tokenizer's own vocabulary (no data set ships with the packages this needs); what
the file holds depends on the watch's widths, not on what the sentences mean. The monitor trains
one epoch, which is enough to fill every array the file keeps. Each time is the median of
--repeats runs; peak memory is the largest resident set seen during one run above what the
process held before it.
"""

import argparse
import json
import os
import statistics
import tempfile
import threading
import time

import numpy as np
import psutil
from transformers import AutoModelForSequenceClassification, AutoTokenizer

from zeptrel.core import _watch_file
from zeptrel.core.watch import ModelWatch

MODEL = "distilbert/distilbert-base-uncased-finetuned-sst-2-english"


def sentence_batches(tokenizer, rows, batch_size, seed):
    rng = np.random.default_rng(seed)
    words = [word for word in tokenizer.get_vocab() if word.isalpha() and len(word) > 2]
    texts = [" ".join(rng.choice(words, size=rng.integers(4, 24))) for _ in range(rows)]
    # Plain dicts: the watch takes them whether or not it takes the tokenizer's own BatchEncoding.
    return [dict(tokenizer(texts[start:start + batch_size], return_tensors="pt", padding=True))
            for start in range(0, rows, batch_size)]


def measured(call, repeats):
    """(median seconds, peak resident bytes above the start of one run)."""
    process = psutil.Process()
    times, peaks = [], []
    for _ in range(repeats):
        base = process.memory_info().rss
        peak = [base]
        done = threading.Event()

        def sample():
            while not done.wait(0.005):
                peak[0] = max(peak[0], process.memory_info().rss)

        sampler = threading.Thread(target=sample)
        sampler.start()
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
        done.set()
        sampler.join()
        peaks.append(max(peak[0], process.memory_info().rss) - base)
    return statistics.median(times), max(peaks)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=1200, help="sentences to fit on (default 1200)")
    parser.add_argument("--repeats", type=int, default=5, help="timed runs of save and of load (default 5)")
    parser.add_argument("--json", action="store_true", help="also time the first-format JSON file")
    args = parser.parse_args()

    tokenizer = AutoTokenizer.from_pretrained(MODEL)
    model = AutoModelForSequenceClassification.from_pretrained(MODEL).eval()
    batches = sentence_batches(tokenizer, args.rows, 50, seed=0)
    watch = ModelWatch(model, batches[0], monitor_settings={"epochs": 1})
    start = time.perf_counter()
    watch.fit(batches)
    print(f"fit: {args.rows} rows, {sum(e['width'] for e in watch.recipe)} columns of Z "
          f"({watch.monitor.z_dim} kept, inv_cov {watch.monitor.inv_cov.dtype}), "
          f"{time.perf_counter() - start:.1f} s")
    probe = batches[1]
    expected = watch.score(probe)[0]

    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "distilbert.zpw")
        seconds, peak = measured(lambda: watch.save(path), args.repeats)
        print(f"save: {os.path.getsize(path) / 1e6:.1f} MB, {seconds:.2f} s, peak +{peak / 1e6:.0f} MB")
        seconds, peak = measured(lambda: ModelWatch.load(path, model).close(), args.repeats)
        restored = ModelWatch.load(path, model)
        scores = restored.score(probe)[0]
        restored.close()
        print(f"load: {seconds:.2f} s, peak +{peak / 1e6:.0f} MB; restored scores bit-identical: "
              f"{np.array_equal(scores, expected)}")
        if args.json:
            legacy = os.path.join(folder, "distilbert.json")

            def save_json():
                tree = _watch_file.watch_tree(watch)
                with open(legacy, "w", encoding="utf-8") as file:
                    json.dump({"format": _watch_file.LEGACY_FORMAT, **tree}, file)

            seconds, peak = measured(save_json, 1)
            print(f"first-format JSON save: {os.path.getsize(legacy) / 1e6:.1f} MB, {seconds:.2f} s, "
                  f"peak +{peak / 1e6:.0f} MB")
            seconds, peak = measured(lambda: ModelWatch.load(legacy, model).close(), 1)
            print(f"first-format JSON load: {seconds:.2f} s, peak +{peak / 1e6:.0f} MB")
    watch.close()


if __name__ == "__main__":
    main()
