"""What help() shows: numpy-doc sections that name every parameter with the runtime's own
defaults, a Returns section where there is a result, and examples that run as written. The
CIFAR-10 module keeps fixed texts as its runtime docstrings; its stub carries those sections."""

import ast
import doctest
import importlib
import inspect
import re
from pathlib import Path

import pytest

# (module, dotted object, whether it documents a result); a class documents its constructor.
DOCUMENTED = [
    ("zeptrel.core.kelvane", "_default_block_sizes", True),
    ("zeptrel.core.kelvane", "BlockwiseAssociationMonitor", False),
    ("zeptrel.core.kelvane", "BlockwiseAssociationMonitor.set_device", True),
    ("zeptrel.core.kelvane", "BlockwiseAssociationMonitor.fit", True),
    ("zeptrel.core.kelvane", "BlockwiseAssociationMonitor.score_batch", True),
    ("zeptrel.core.kelvane", "BlockwiseAssociationMonitor.score", True),
    ("zeptrel.core.kelvane", "BlockwiseAssociationMonitor.to_dict", True),
    ("zeptrel.core.kelvane", "BlockwiseAssociationMonitor.from_dict", True),
    ("zeptrel.core.tolvern", "NeuralFeatureEngineer.fit_transform", True),
    ("zeptrel.core.tolvern", "NeuralFeatureEngineer.transform", True),
    ("zeptrel.core.tolvern", "NeuralFeatureEngineer.to_dict", True),
    ("zeptrel.core.tolvern", "NeuralFeatureEngineer.from_dict", True),
    ("zeptrel.core.instrumentor", "AutoInstrumentor", False),
    ("zeptrel.core.instrumentor", "AutoInstrumentor.__init__", False),
    ("zeptrel.core.instrumentor", "AutoInstrumentor.auto_select_layers", True),
    ("zeptrel.core.instrumentor", "AutoInstrumentor.get_activations", True),
    ("zeptrel.core.watch", "ModelWatch", False),
    ("zeptrel.core.watch", "ModelWatch.fit", True),
    ("zeptrel.core.watch", "ModelWatch.features", True),
    ("zeptrel.core.watch", "ModelWatch.score", True),
    ("zeptrel.core.watch", "ModelWatch.save", False),
    ("zeptrel.core.watch", "ModelWatch.load", True),
    ("zeptrel.data.dunmere", "dunmere_loaders", True),
    ("zeptrel.data.dunmere", "unnormalize", True),
]
WITH_EXAMPLES = [("zeptrel.core.kelvane", "BlockwiseAssociationMonitor"),
                 ("zeptrel.core.instrumentor", "AutoInstrumentor")]


STUB_DOCUMENTED = {"zeptrel.data.dunmere"}


def stub_doc(module_name, name):
    """The docstring of `name` in the stub shipped beside the imported module."""
    location = Path(importlib.import_module(module_name).__file__)
    path = location.with_name(location.name.split(".")[0] + ".pyi")
    [node] = [n for n in ast.parse(path.read_text()).body if getattr(n, "name", None) == name]
    return ast.get_docstring(node)


def resolve(module_name, dotted):
    obj = importlib.import_module(module_name)
    for part in dotted.split("."):
        obj = getattr(obj, part)
    return obj


def sections(doc):
    """Section title -> its entry lines (those not indented), from a numpy-doc docstring."""
    lines = inspect.cleandoc(doc).splitlines()
    found, current = {}, None
    for line, underline in zip(lines, lines[1:] + [""]):
        if underline and set(underline) == {"-"} and len(underline) == len(line):
            current = found.setdefault(line, [])
        elif current is not None and line and not line.startswith(" ") and set(line) != {"-"}:
            current.append(line)
    return found


def documented_parameters(entries):
    """name -> the default the entry states (None when it states none)."""
    parsed = {}
    for entry in entries:
        match = re.fullmatch(r"(\w+) : .*?(?:, default=(.+))?", entry)
        assert match, f"not a numpy-doc parameter line: {entry!r}"
        parsed[match[1]] = match[2]
    return parsed


def shown_default(value):
    return f'"{value}"' if isinstance(value, str) else repr(value)


@pytest.mark.parametrize("module_name, dotted, has_result", DOCUMENTED,
                         ids=[f"{m}.{d}" for m, d, _ in DOCUMENTED])
def test_every_parameter_is_documented_with_its_default(module_name, dotted, has_result):
    obj = resolve(module_name, dotted)
    found = sections(stub_doc(module_name, dotted) if module_name in STUB_DOCUMENTED else obj.__doc__)
    signature = inspect.signature(obj.__init__ if inspect.isclass(obj) else obj)
    parameters = [p for name, p in signature.parameters.items() if name != "self"]
    documented = documented_parameters(found.get("Parameters", []))
    assert list(documented) == [p.name for p in parameters]
    for p in parameters:
        expected = None if p.default is inspect.Parameter.empty else shown_default(p.default)
        assert documented[p.name] == expected, p.name
    assert ("Returns" in found) == has_result
    order = ["Parameters", "Returns", "Raises", "Attributes", "See Also", "Examples"]
    present = [title for title in found if title in order]
    assert present == sorted(present, key=order.index) and set(found) <= set(order)


def test_the_monitor_docstring_keeps_its_opening_lines():
    from zeptrel.core.kelvane import BlockwiseAssociationMonitor

    assert BlockwiseAssociationMonitor.__doc__.startswith(
        "Context-conditioned blockwise monitor.\n\n"
        "Keeps the Zeptrel idea intact by preserving the association between S, the input or batch\n"
        "context, and the Z blocks: shallow, mid and deep activations, or grouped update behaviour.\n")
    attributes = documented_parameters(sections(BlockwiseAssociationMonitor.__doc__)["Attributes"])
    assert list(attributes) == ["s_dim", "z_dim", "input_dim", "block_sizes", "z_means", "z_scales",
                                "inv_cov", "tau", "s_engineer", "_model"]


@pytest.mark.parametrize("module_name, dotted", WITH_EXAMPLES, ids=[d for _, d in WITH_EXAMPLES])
def test_examples_run_as_written(module_name, dotted):
    obj = resolve(module_name, dotted)
    finder = doctest.DocTestFinder(recurse=False)
    runner = doctest.DocTestRunner(optionflags=doctest.NORMALIZE_WHITESPACE)
    tests = finder.find(obj, dotted, globs={})
    assert tests and tests[0].examples
    for test in tests:
        runner.run(test)
    assert runner.summarize(verbose=False).failed == 0
