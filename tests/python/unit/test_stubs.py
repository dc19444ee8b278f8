"""The stubs that ship beside each module say what its runtime says: the same functions, classes
and methods, with the same parameters, annotations, defaults and docstrings. The build writes the
extension modules' stubs from the runtime (tools/generate_stubs.py); these tests read the stubs
the package imported from holds, so a stale or missing stub fails here."""

import ast
import builtins
import functools
import importlib
import inspect
import runpy
import subprocess
import sys
from pathlib import Path

import pytest
import torch

ROOT = Path(__file__).resolve().parents[3]
GENERATOR = ROOT / "tools" / "generate_stubs.py"
GENERATED = ["zeptrel.core.kelvane", "zeptrel.core.tolvern", "zeptrel.core.instrumentor", "zeptrel.data.dunmere"]
# Modules written in Python carry their own annotations and docstrings: a stub beside one would be
# a second copy to keep in step, and an extension module left by an older build would shadow it.
PYTHON_MODULES = ["zeptrel.core.watch", "zeptrel.dask"]
NO_DEFAULT = object()


def import_or_skip(module_name):
    if module_name == "zeptrel.data.dunmere":
        from optional_extras import require_torchvision

        require_torchvision()
    return importlib.import_module(module_name)


def shipped_stub(module):
    """The stub beside the module's file, or None for a Python module that ships none."""
    location = Path(module.__file__)
    path = location.with_name(location.name.split(".")[0] + ".pyi")
    if not path.exists() and location.suffix == ".py":
        return None
    assert path.exists(), f"{module.__name__} ships without its stub {path.name}"
    return ast.parse(path.read_text(), filename=str(path))


def cleaned(doc):
    return None if doc is None else inspect.cleandoc(doc)


def stub_parameters(node):
    """(name, annotation, default, keyword-only) of every parameter, keyword-only ones last."""
    args = node.args
    positional = args.posonlyargs + args.args
    defaults = [NO_DEFAULT] * (len(positional) - len(args.defaults)) + list(args.defaults)
    keyword_defaults = [NO_DEFAULT if d is None else d for d in args.kw_defaults]
    return [(arg.arg, None if arg.annotation is None else ast.unparse(arg.annotation),
             default if default is NO_DEFAULT else ast.literal_eval(default), keyword_only)
            for arg, default, keyword_only in
            [(a, d, False) for a, d in zip(positional, defaults)] +
            [(a, d, True) for a, d in zip(args.kwonlyargs, keyword_defaults)]]


def runtime_parameters(function):
    return [(p.name, None if p.annotation is inspect.Parameter.empty else p.annotation,
             NO_DEFAULT if p.default is inspect.Parameter.empty else p.default,
             p.kind is inspect.Parameter.KEYWORD_ONLY)
            for p in inspect.signature(function).parameters.values()]


def runtime_methods(cls):
    methods = {}
    for name, value in vars(cls).items():
        function = value.__func__ if isinstance(value, staticmethod) else value
        if callable(function) and not isinstance(function, type) and (
                not name.startswith("__") or name == "__init__"):
            methods[name] = function
    return methods


def expected_doc(runtime_doc, qualified):
    """The runtime's docstring, and after it the further help the generator adds where the
    runtime's text is fixed (a module whose docstrings are set texts)."""
    supplement = generator_tables()["DOC_SUPPLEMENTS"].get(qualified)
    runtime_doc = cleaned(runtime_doc)
    return runtime_doc if supplement is None else runtime_doc + "\n\n" + inspect.cleandoc(supplement)


def compare_function(node, function, where):
    assert stub_parameters(node) == runtime_parameters(function), where
    for (_, _, stub_default, _), (_, _, runtime_default, _) in zip(stub_parameters(node),
                                                              runtime_parameters(function)):
        assert type(stub_default) is type(runtime_default), where
    declared = inspect.signature(function).return_annotation
    returns = None if node.returns is None else ast.unparse(node.returns)
    # A hand-kept stub may state a result the runtime leaves undeclared.
    if declared is not inspect.Signature.empty:
        assert returns == declared, where
    assert ast.get_docstring(node) == expected_doc(function.__doc__, where), where


@pytest.mark.parametrize("module_name", GENERATED)
def test_shipped_stub_matches_runtime(module_name):
    module = import_or_skip(module_name)
    tree = shipped_stub(module)
    if tree is None:
        pytest.skip(f"{module_name} is Python source: its own signatures are what tools read")
    assert ast.get_docstring(tree) == expected_doc(module.__doc__, module_name)
    stub_functions = {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}
    stub_classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    runtime_functions = {name for name, value in vars(module).items()
                         if inspect.isroutine(value) and getattr(value, "__module__", None) == module_name}
    assert set(stub_functions) == runtime_functions
    for name, node in stub_functions.items():
        compare_function(node, getattr(module, name), f"{module_name}.{name}")
    for name, node in stub_classes.items():
        cls = getattr(module, name)
        assert ast.get_docstring(node) == expected_doc(cls.__doc__, f"{module_name}.{name}"), name
        methods = {n.name: n for n in node.body if isinstance(n, ast.FunctionDef)
                   and (not n.name.startswith("__") or n.name == "__init__")}
        runtime = runtime_methods(cls)
        assert set(methods) == set(runtime), name
        for method, method_node in methods.items():
            compare_function(method_node, runtime[method], f"{module_name}.{name}.{method}")


@pytest.mark.parametrize("module_name", PYTHON_MODULES)
def test_python_modules_are_imported_from_their_source_and_keep_no_stub(module_name):
    module = importlib.import_module(module_name)
    assert Path(module.__file__).suffix == ".py"
    assert not Path(module.__file__).with_suffix(".pyi").exists()
    assert not (ROOT / "python").joinpath(*module_name.split(".")).with_suffix(".pyi").exists()


def stub_names(tree):
    """Every name the stub defines or imports at its top level."""
    names = set()
    for node in tree.body:
        if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            names |= {alias.asname or alias.name.split(".")[0] for alias in node.names}
    return names


def annotation_names(annotation):
    """The names an annotation refers to, inside quoted forward references too."""
    names = set()
    for node in ast.walk(annotation):
        if isinstance(node, ast.Name):
            names.add(node.id)
        elif isinstance(node, ast.Constant) and isinstance(node.value, str):
            names |= annotation_names(ast.parse(node.value, mode="eval"))
    return names


@pytest.mark.parametrize("module_name", GENERATED)
def test_every_name_an_annotation_uses_is_imported_or_defined(module_name):
    tree = shipped_stub(import_or_skip(module_name))
    annotations = [node.annotation for node in ast.walk(tree) if isinstance(node, (ast.arg, ast.AnnAssign))]
    annotations += [node.returns for node in ast.walk(tree) if isinstance(node, ast.FunctionDef)]
    used = set().union(*(annotation_names(a) for a in annotations if a is not None))
    known = stub_names(tree) | set(dir(builtins))
    assert used <= known, sorted(used - known)


@functools.cache
def generator_tables():
    """The generator's tables, read once: every docstring compared asks for them."""
    return runpy.run_path(str(GENERATOR))


def new_instances():
    """Qualified class name -> the attributes a new instance holds (a network's: its layers)."""
    from zeptrel.core.instrumentor import AutoInstrumentor
    from zeptrel.core.kelvane import BlockwiseAssociationMonitor, _BlockPredictor
    from zeptrel.core.tolvern import NeuralFeatureEngineer

    return {
        "zeptrel.core.kelvane._BlockPredictor": dict(_BlockPredictor(4, (8,), (2, 2), 3, 0.0).named_children()),
        "zeptrel.core.kelvane.BlockwiseAssociationMonitor": vars(BlockwiseAssociationMonitor()),
        "zeptrel.core.tolvern.NeuralFeatureEngineer": vars(NeuralFeatureEngineer()),
        "zeptrel.core.instrumentor.AutoInstrumentor": vars(AutoInstrumentor(torch.nn.Linear(2, 2))),
    }


def test_declared_instance_attributes_are_those_a_new_instance_has():
    declared = generator_tables()["INSTANCE_ATTRIBUTES"]
    instances = new_instances()
    assert set(declared) == set(instances)
    for qualified, attributes in instances.items():
        assert list(declared[qualified]) == list(attributes), qualified


def test_a_build_that_cannot_import_torch_writes_the_other_stubs_and_says_why(tmp_path):
    extensions = [f"{name}={import_or_skip(name).__file__}" for name in GENERATED]
    output = tmp_path / "stubs"
    # The generator as an isolated build runs it: numpy is there, torch cannot be imported.
    code = ("import runpy, sys; sys.modules['torch'] = None; sys.argv = sys.argv[1:]; "
            "runpy.run_path(sys.argv[0], run_name='__main__')")
    result = subprocess.run(
        [sys.executable, "-c", code, str(GENERATOR), "--package-root", str(ROOT / "python"),
         "--output", str(output), "--stamp", str(output / "generated.stamp"), *extensions],
        capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    # the engineer needs numpy only; no stamp, so that the next build tries the others again
    assert sorted(p.relative_to(output).as_posix() for p in output.rglob("*.*")) == ["zeptrel/core/tolvern.pyi"]
    message = " ".join(result.stderr.split())
    torch_modules = [name for name in GENERATED if name != "zeptrel.core.tolvern"]
    assert all(f"{name} (import of torch halted" in message for name in torch_modules), message
    assert "zeptrel.core.tolvern" not in message and "--no-build-isolation" in message
