"""torchvision is an optional extra: without a working one, importing zeptrel.data.dunmere fails
with torchvision's own error (ModuleNotFoundError when it is not installed), which carries a note
saying what is missing and how to get it; the rest of the package imports and works.

Each case runs in a fresh interpreter whose torchvision is replaced by a fake package placed first
on sys.path (or hidden altogether), so it holds whether or not a real torchvision is installed.
"""

import json
import subprocess
import sys
import textwrap

import pytest

pytestmark = pytest.mark.slow  # fresh interpreters

# What a user meets: no torchvision at all, one built for another torch release (which fails in
# its own initialisation), and one whose own dependency is missing.
FAKE_TORCHVISIONS = {
    "not installed": (None, "torchvision, which is not installed", "ModuleNotFoundError",
                      "No module named 'torchvision'"),
    "built for another torch": (
        {"__init__.py": "raise RuntimeError('operator torchvision::nms does not exist')"},
        "torchvision, but importing it failed (RuntimeError: operator torchvision::nms does not exist)",
        "RuntimeError", "operator torchvision::nms does not exist",
    ),
    "missing its own dependency": (
        {"__init__.py": "", "transforms.py": "",
         "datasets.py": "raise ModuleNotFoundError(\"No module named 'PIL'\", name='PIL')"},
        "torchvision, but importing it failed (ModuleNotFoundError: No module named 'PIL')",
        "ModuleNotFoundError", "No module named 'PIL'",
    ),
}

SCRIPT = textwrap.dedent(
    """
    import importlib.abc, json, sys

    fake = sys.argv[1]
    if fake:
        sys.path.insert(0, fake)
    else:
        class HideTorchvision(importlib.abc.MetaPathFinder):
            def find_spec(self, name, path=None, target=None):
                if name.split(".")[0] == "torchvision":
                    raise ModuleNotFoundError(f"No module named {name!r}", name=name)

        sys.meta_path.insert(0, HideTorchvision())

    import numpy as np
    import torch

    result = {}
    try:
        import zeptrel.data.dunmere
    except BaseException as error:
        result.update(type=type(error).__name__, message=str(error),
                      notes=getattr(error, "__notes__", []), cause=repr(error.__cause__))
    result["dunmere_in_modules"] = "zeptrel.data.dunmere" in sys.modules

    from zeptrel.core.instrumentor import AutoInstrumentor
    from zeptrel.core.kelvane import BlockwiseAssociationMonitor
    from zeptrel.core.tolvern import NeuralFeatureEngineer

    rng = np.random.default_rng(0)
    S = rng.normal(size=(64, 3)).astype(np.float32)
    Z = np.tanh(S @ rng.normal(size=(3, 6))).astype(np.float32)
    monitor = BlockwiseAssociationMonitor(hidden=(8,), context_dim=4, epochs=2)
    scores = monitor.fit(S, Z)
    restored = BlockwiseAssociationMonitor.from_dict(monitor.to_dict())
    result["restored_scores_equal"] = bool((restored.score_batch(S, Z) == scores).all())

    model = torch.nn.Sequential(torch.nn.Linear(3, 4), torch.nn.Tanh(), torch.nn.Linear(4, 2))
    inst = AutoInstrumentor(model)
    inst.auto_select_layers(torch.zeros(2, 3))
    inst.enable_selected_hooks()
    model(torch.zeros(2, 3))
    result["selected"], result["captured"] = list(inst.selected), list(inst.get_activations())
    inst.close()
    result["torch_version"] = torch.__version__
    print(json.dumps(result))
    """
)


def run_with(tmp_path, files):
    fake = ""
    if files is not None:
        package = tmp_path / "fake" / "torchvision"
        package.mkdir(parents=True)
        for name, text in files.items():
            (package / name).write_text(text)
        fake = str(package.parent)
    done = subprocess.run([sys.executable, "-c", SCRIPT, fake], capture_output=True, text=True,
                          timeout=300, check=False)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("files, needs, error_type, message", FAKE_TORCHVISIONS.values(),
                         ids=FAKE_TORCHVISIONS.keys())
def test_dunmere_fails_with_the_error_of_torchvision_and_the_rest_works(tmp_path, files, needs, error_type,
                                                                        message):
    result = run_with(tmp_path, files)

    assert (result["type"], result["message"], result["cause"]) == (error_type, message, "None")
    assert result["notes"] == [
        f"zeptrel.data.dunmere needs {needs}. Install the torchvision release made for the "
        f"installed torch {result['torch_version']} (PyTorch's install selector names it), or run "
        'pip install "zeptrel[cifar]" to let pip choose one, which may replace torch.'
    ]
    assert result["dunmere_in_modules"] is False  # a later import tries again

    assert result["restored_scores_equal"] is True
    assert result["captured"] == result["selected"] != []


def test_an_interrupted_import_of_torchvision_stays_an_interrupt(tmp_path):
    result = run_with(tmp_path, {"__init__.py": "raise KeyboardInterrupt"})
    assert (result["type"], result["notes"]) == ("KeyboardInterrupt", [])
