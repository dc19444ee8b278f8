# One watch shared by a server's threads: every call gets its own batch's scores, whether the watch
# runs the model itself or reads the caller's pass, with batches of different sizes in flight at
# once; and a child forked while another thread is inside the watch scores without hanging. Each
# case runs in a fresh interpreter with a timeout, so a deadlock fails the test instead of hanging it.
import os
import subprocess
import sys
import textwrap

PRELUDE = """
import os
import sys
import threading
from collections import OrderedDict

import numpy as np
import torch
from torch import nn

from zeptrel.core.watch import ModelWatch

torch.set_num_threads(1)
torch.manual_seed(0)
model = nn.Sequential(OrderedDict([
    ("conv1", nn.Conv2d(1, 4, 3, padding=1)), ("relu1", nn.ReLU()),
    ("conv2", nn.Conv2d(4, 6, 3, padding=1)), ("relu2", nn.ReLU()),
    ("pool", nn.AdaptiveAvgPool2d(2)), ("flatten", nn.Flatten()), ("head", nn.Linear(24, 5)),
])).eval()
generator = torch.Generator().manual_seed(1)
images = torch.rand(400, 1, 8, 8, generator=generator)
watch = ModelWatch(model, images[:8], false_alarm_rate=0.05,
                   monitor_settings={"hidden": (16,), "context_dim": 8, "epochs": 5, "patience": 3})
watch.fit(images)
# batches of different sizes, so that an activation of one thread's batch in another's fails loudly
batches = [images[start:start + size] for start, size in zip(range(0, 400, 40), (3, 17, 40, 1, 25, 8, 33, 12, 40, 5))]
expected = [watch.score(batch)[0] for batch in batches]
"""


def run_in_subprocess(body, timeout=240):
    """Runs PRELUDE and `body` in a new interpreter with this one's import path; the case passes
    when it exits with status 0 within `timeout` seconds."""
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
    proc = subprocess.run([sys.executable, "-c", PRELUDE + textwrap.dedent(body)], capture_output=True, text=True,
                          env=env, timeout=timeout)
    assert proc.returncode == 0, f"exit status {proc.returncode}\n{proc.stdout[-3000:]}\n{proc.stderr[-6000:]}"


def test_threads_sharing_one_watch_each_get_their_own_batchs_scores():
    run_in_subprocess("""
        mismatches = []
        errors = []
        start = threading.Barrier(8)

        def serve(worker):
            try:
                start.wait()
                for round in range(30):
                    index = (worker * 7 + round) % len(batches)
                    batch = batches[index]
                    if (worker + round) % 2:
                        scores, _ = watch.score(batch)
                    else:
                        with torch.no_grad():
                            model(batch)  # the server's own prediction
                        scores, _ = watch.score(batch, forward=False)
                    if not np.array_equal(scores, expected[index]):
                        mismatches.append((worker, round, index))
            except BaseException as error:
                errors.append(error)

        threads = [threading.Thread(target=serve, args=(worker,)) for worker in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        if errors:
            raise errors[0]
        assert not mismatches, f"{len(mismatches)} of 240 calls got other scores: {mismatches[:5]}"
        assert all(not module.training for module in model.modules())
    """)


def test_a_child_forked_while_a_thread_scores_can_score():
    run_in_subprocess("""
        import signal
        import time

        stop = threading.Event()
        inside = threading.Event()
        model.head.register_forward_hook(lambda module, args, output: time.sleep(0.02))  # passes hold the lock long

        def busy():
            while not stop.is_set():
                watch.score(batches[2])
                inside.set()

        thread = threading.Thread(target=busy)
        thread.start()
        inside.wait()
        children = []
        for _ in range(5):
            time.sleep(0.01)
            child = os.fork()
            if child == 0:
                signal.alarm(20)  # a child that hangs ends, and its exit status says so
                status = 0 if np.array_equal(watch.score(batches[1])[0], expected[1]) else 3
                os._exit(status)
            children.append(child)
        stop.set()
        thread.join()
        for child in children:
            _, status = os.waitpid(child, 0)
            assert os.waitstatus_to_exitcode(status) == 0, status
    """, timeout=90)
