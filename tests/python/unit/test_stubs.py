"""Each module's stub says what its runtime says: the same functions, classes and methods, with
the same parameters, annotations, defaults and docstrings. Defaults therefore live in the
runtime's parameter tables only; the stub follows them or this test fails."""

import ast
import importlib
import inspect
from pathlib import Path

import pytest

PACKAGE = Path(__file__).resolve().parents[3] / "python"
MODULES = ["zeptrel.core.kelvane", "zeptrel.core.tolvern", "zeptrel.core.instrumentor",
           "zeptrel.data.dunmere", "zeptrel.core.watch", "zeptrel.dask"]
# Modules whose runtime docstrings are fixed texts: their stubs open with those texts and go on
# with the help (parameters, results, errors) that the runtime leaves out.
EXTENDED_IN_STUB = {"zeptrel.data.dunmere"}
NO_DEFAULT = object()


def stub_tree(module_name):
    path = PACKAGE.joinpath(*module_name.split(".")).with_suffix(".pyi")
    return ast.parse(path.read_text())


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


def same_doc(stub_doc, runtime_doc, extended):
    runtime_doc = cleaned(runtime_doc)
    if extended and stub_doc is not None and runtime_doc is not None:
        return stub_doc == runtime_doc or stub_doc.startswith(runtime_doc + "\n")
    return stub_doc == runtime_doc


def compare_function(node, function, where, extended=False):
    assert stub_parameters(node) == runtime_parameters(function), where
    for (_, _, stub_default, _), (_, _, runtime_default, _) in zip(stub_parameters(node),
                                                              runtime_parameters(function)):
        assert type(stub_default) is type(runtime_default), where
    declared = inspect.signature(function).return_annotation
    returns = None if node.returns is None else ast.unparse(node.returns)
    # A stub may state a result the runtime leaves undeclared (fit's scores, for one).
    if declared is not inspect.Signature.empty:
        assert returns == declared, where
    assert same_doc(ast.get_docstring(node), function.__doc__, extended), where


@pytest.mark.parametrize("module_name", MODULES)
def test_stub_matches_runtime(module_name):
    module = importlib.import_module(module_name)
    tree = stub_tree(module_name)
    extended = module_name in EXTENDED_IN_STUB
    assert same_doc(ast.get_docstring(tree), module.__doc__, extended)
    stub_functions = {n.name: n for n in tree.body if isinstance(n, ast.FunctionDef)}
    stub_classes = {n.name: n for n in tree.body if isinstance(n, ast.ClassDef)}
    runtime_functions = {name for name, value in vars(module).items()
                         if inspect.isroutine(value) and getattr(value, "__module__", None) == module_name}
    assert set(stub_functions) == runtime_functions
    for name, node in stub_functions.items():
        compare_function(node, getattr(module, name), f"{module_name}.{name}", extended)
    for name, node in stub_classes.items():
        cls = getattr(module, name)
        assert same_doc(ast.get_docstring(node), cls.__doc__, extended), name
        methods = {n.name: n for n in node.body if isinstance(n, ast.FunctionDef)
                   and (not n.name.startswith("__") or n.name == "__init__")}
        runtime = runtime_methods(cls)
        assert set(methods) == set(runtime), name
        for method, method_node in methods.items():
            compare_function(method_node, runtime[method], f"{name}.{method}", extended)
