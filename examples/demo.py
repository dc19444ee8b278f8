"""zeptrel from end to end: watch three layers of a network and score kinds of trouble.

    python examples/demo.py [--data hub|hub-text|hub-image|mnist|text|digits] [--model NAME_OR_FOLDER]
                            [--quick] [--out DIR] [--cifar10-root DIR] [--threads N]

By default (--data hub) two networks downloaded by name from the hub are watched through a
ModelWatch, one after the other, each writing into a folder of its own under --out: a sentiment
classifier on news sentences (demo_hub_text.py, --data hub-text) and an ImageNet classifier with a
linear head trained here on MNIST digits (demo_hub_image.py, --data hub-image); --model takes
another hub name or a local folder for the one chosen. Their data are files of installed packages;
demo_hub.py holds their shared flow and hub_data.py the data and troubles they share with
bench/detection_eval.py. Each writes report.json, summary.md, model.watch, heldout_scores.npz and
scores.png. With --data mnist (demo_mnist.py) the network is a LeNet-5 pretrained on MNIST, its
weights and 5,000 digits read from installed packages; with --data text (demo_text.py) a MiniLM
sentence encoder whose files ship in a package, on news sentences and movie reviews. With --data
digits (demo_digits.py), the fast offline option, a small CNN is trained here instead; without
--cifar10-root its images are scikit-learn's bundled handwritten digits (nothing is downloaded),
upscaled to 32x32 RGB and normalised with the CIFAR-10 channel constants, so that the same model,
capture and monitor run unchanged on CIFAR-10 from a folder that holds its archive; it writes
monitor.json in place of model.watch. Every file goes into --out (default demo_output/).
demo_report.py holds what the scenarios share: the detectors the watch is compared with, the
tables and the picture.
"""

import argparse
import os

import demo_digits
import demo_hub_image
import demo_hub_text
import demo_mnist
import demo_text


def both_hub_scenarios(args) -> dict:
    return {"hub-text": demo_hub_text.run(args), "hub-image": demo_hub_image.run(args)}


SCENARIOS = {"hub": both_hub_scenarios, "hub-text": demo_hub_text.run, "hub-image": demo_hub_image.run,
             "mnist": demo_mnist.run, "text": demo_text.run, "digits": demo_digits.run}


def default_threads() -> int:
    """The cores this process may use, at most 4: a network this small gains little from more
    threads, and a thread per core slows it down many times over when other work shares them."""
    # The affinity mask, where there is one, honours taskset and container CPU sets.
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    return min(cores, 4)


def parse_args(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true",
                        help="fewer classifier epochs and a smaller, shorter-trained monitor (for tests)")
    parser.add_argument("--out", default="demo_output", help="folder for the outputs (default: demo_output)")
    parser.add_argument("--data", choices=list(SCENARIOS), default="hub",
                        help="hub (default): hub-text, then hub-image; hub-text: a sentiment classifier from the "
                        "hub on news sentences; hub-image: an image classifier from the hub with a linear head "
                        "trained here on MNIST digits; mnist: a pretrained LeNet-5 on MNIST digits; text: a "
                        "pretrained MiniLM sentence encoder on news sentences; digits: train a small CNN on "
                        "scikit-learn's 8x8 digits (fast, offline)")
    parser.add_argument("--model", default=None, metavar="NAME_OR_FOLDER",
                        help="with --data hub-text or hub-image: another hub model name, or a local folder, in "
                        f"place of {demo_hub_text.TEXT_MODEL} or {demo_hub_image.IMAGE_MODEL}")
    parser.add_argument("--cifar10-root", default=None, metavar="DIR",
                        help="use CIFAR-10 from this folder (holding the archive) instead of the digits")
    parser.add_argument("--threads", type=int, default=default_threads(),
                        help="PyTorch CPU threads (default: the cores this process may use, at most 4); "
                        "results are reproducible for a given thread count")
    args = parser.parse_args(argv)
    if args.model is not None and args.data not in ("hub-text", "hub-image"):
        parser.error("--model takes a text classifier with --data hub-text or an image classifier with "
                     "--data hub-image")
    return args


def main(argv=None) -> dict:
    args = parse_args(argv)
    # CIFAR-10 runs the digits scenario's network, capture and monitor on other images.
    return SCENARIOS["digits" if args.cifar10_root else args.data](args)


if __name__ == "__main__":
    main()
