"""Write the type stubs of zeptrel's extension modules from the modules themselves.

Each stub states what its module's runtime states: the module docstring, the names it imports
for its annotations, its constants, and every function and class it defines, with the
parameters, annotations, defaults and docstrings that inspect reads from them. The build runs
this script on the freshly built modules, so no docstring or signature is written twice.

The modules import torch and numpy (and dunmere torchvision) when they load. A module that
cannot be imported in the building environment (an isolated build without torch, say) gets no
stub: the script says so and the build goes on.

    python tools/generate_stubs.py --package-root python --output build/stubs \\
        zeptrel.core.kelvane=path/to/kelvane.so ...
"""

import argparse
import ast
import builtins
import importlib
import inspect
import shutil
import sys
import tempfile
import textwrap
import types
import typing
from pathlib import Path

INDENT = "    "
LINE_LENGTH = 120  # the project's ruff line length

# The instance attributes of the classes and their annotations: the runtime sets them in C++,
# where they carry none. tests/python/unit/test_stubs.py checks that these are exactly the
# attributes a new instance has (a network's: its layers).
INSTANCE_ATTRIBUTES = {
    "zeptrel.core.kelvane._BlockPredictor": {
        "backbone": "nn.Sequential",
        "context": "nn.Linear",
        "mu_heads": "nn.ModuleList",
        "log_var_heads": "nn.ModuleList",
    },
    "zeptrel.core.kelvane.BlockwiseAssociationMonitor": {
        "hidden": "Tuple[int, ...]",
        "context_dim": "int",
        "epochs": "int",
        "batch_size": "int",
        "lr": "float",
        "weight_decay": "float",
        "dropout": "float",
        "tau_quantile": "float",
        "random_state": "int",
        "patience": "int",
        "device": "str",
        "block_sizes": "Tuple[int, ...] | None",
        "tau": "float | None",
        "s_dim": "int | None",
        "z_dim": "int | None",
        "input_dim": "int | None",
        "s_engineer": "NeuralFeatureEngineer",
        "z_means": "List[np.ndarray]",
        "z_scales": "List[np.ndarray]",
        "_model": "_BlockPredictor | None",
        "inv_cov": "np.ndarray | None",
        "_torch_device": "torch.device",
        "fit_engine": "str | None",
        "fit_fallback_reason": "str | None",
        "score_engine": "str | None",
        "score_fallback_reason": "str | None",
        "training_losses": "List[float]",
    },
    "zeptrel.core.tolvern.NeuralFeatureEngineer": {
        "mean_": "np.ndarray | None",
        "scale_": "np.ndarray | None",
    },
    "zeptrel.core.instrumentor.AutoInstrumentor": {
        "model": "nn.Module",
        "_leaf_by_name": "Dict[str, nn.Module]",
        "_probe_handles": "List[RemovableHandle]",
        "_keep_handles": "List[RemovableHandle]",
        "_records": "List[Tuple[str, torch.Size]]",
        "_latest_acts": "Dict[str, torch.Tensor]",
        "selected": "List[str]",
    },
}

# Further help for the stubs of a module whose runtime docstrings are set texts that stay exactly
# as they are: the stub gives the runtime's text, then this. Keyed by qualified name.
DOC_SUPPLEMENTS = {
    "zeptrel.data.dunmere": """\
Functions
---------
dunmere_loaders
    The training and test loaders, images normalised with the constants below.
unnormalize
    The inverse of that normalisation, for showing images.

Constants
---------
DUNMERE_MEAN : tuple of float
    Channel means (red, green, blue) that the normalisation subtracts.
DUNMERE_STD : tuple of float
    Channel standard deviations (red, green, blue) that it divides by.
DUNMERE_CLASSES : list of str
    The ten class names; a label is an index into this list.

Both functions read DUNMERE_MEAN and DUNMERE_STD from the module at every call. The
module needs torchvision (the zeptrel[cifar] extra); without a working one, importing
it fails with torchvision's own error (ModuleNotFoundError when it is not installed),
whose note says what is missing and how to install it.""",
    "zeptrel.data.dunmere.dunmere_loaders": """\
Parameters
----------
batch_size : int, default=64
    Images per batch in both loaders. Both drop the last incomplete batch: with
    64, the test loader yields 156 batches and leaves out 16 of its images.
data_root : str, default="./data"
    Folder that the CIFAR-10 archive is downloaded into on first use and read
    from afterwards.
num_workers : int, default=0
    Worker processes of each loader; 0 loads in the calling process.
augment_train : bool, default=True
    Random 32x32 crops of the image padded by 4 pixels and random horizontal
    flips for the training images; test images are never augmented.

Returns
-------
train_loader : torch.utils.data.DataLoader
    The 50,000 training images, reshuffled on every pass.
test_loader : torch.utils.data.DataLoader
    The 10,000 test images, always in the same order. A batch of either loader
    is (images, labels): float32 images of shape (batch_size, 3, 32, 32) in the
    normalised scale, and labels 0 to 9 that index DUNMERE_CLASSES.

Raises
------
TypeError
    If batch_size or num_workers is not a number, or data_root is not exactly
    a str.
ValueError
    If the DataLoader refuses batch_size or num_workers (below 1, below 0).
OSError
    If the archive is not in data_root and cannot be downloaded or written.
RuntimeError
    If the archive in data_root fails its integrity check.""",
    "zeptrel.data.dunmere.unnormalize": """\
Computes clamp(x * DUNMERE_STD + DUNMERE_MEAN, 0, 1), with the channels on the
third axis from the end.

Parameters
----------
x : torch.Tensor of shape (n, 3, height, width) or (3, height, width)
    Normalised images, as the loaders deliver them, on any device.

Returns
-------
images : torch.Tensor of shape (n, 3, height, width)
    Pixel values in 0 to 1 on the device of x, float64 for float64 input; a
    single image comes back with a leading axis of 1.

Raises
------
AttributeError
    If x is not a tensor (it has no device).
RuntimeError
    If the channel axis of x does not broadcast against three channels.""",
}
# Where an annotation's names come from when the module itself does not hold them.
CONVENTIONAL_IMPORTS = {
    "np": "import numpy as np",
    "torch": "import torch",
    "nn": "from torch import nn",
    "RemovableHandle": "from torch.utils.hooks import RemovableHandle",
}


class StubWriter:
    def __init__(self, module: types.ModuleType):
        self.module = module
        self.name = module.__name__
        self.lines: list[str] = []
        self.used_names: set[str] = set()

    def defined_here(self, value) -> bool:
        return getattr(value, "__module__", None) == self.name

    def write(self) -> str:
        namespace = [(name, value) for name, value in vars(self.module).items() if not name.startswith("__")]
        constants = [(name, value) for name, value in namespace if constant_annotation(value) is not None]
        if constants:
            self.lines.append("")
            self.lines += [f"{name}: {constant_annotation(value)}" for name, value in constants]
        for name, value in namespace:
            if inspect.isroutine(value) and self.defined_here(value):
                self.lines.append("")
                self.function(name, value, "", f"{self.name}.{name}")
            elif self.is_host_class(value):
                self.lines.append("")
                self.cls(name, value)
        body, self.lines = self.lines, []
        self.docstring(self.module.__doc__, "", self.name)
        self.imports()
        return "\n".join(self.lines + body) + "\n"

    def is_host_class(self, value) -> bool:
        # Only plain host classes carry host signatures; nanobind's own types here are internal
        # helpers (iterators) whose slots inspect cannot describe.
        return inspect.isclass(value) and type(value) is type and self.defined_here(value)

    def annotation(self, annotation) -> str:
        """The annotation as the stub writes it, noting the names it needs."""
        # The runtime's annotations are the strings a stub writes; anything else is spelt by inspect.
        text = annotation if isinstance(annotation, str) else inspect.formatannotation(annotation)
        self.used_names |= names_in(text)
        return text

    def imports(self):
        typing_names, module_imports, from_imports = set(), set(), set()
        held = {name: value for name, value in vars(self.module).items() if not name.startswith("__")}
        for name, value in held.items():
            if isinstance(value, types.ModuleType):
                module_imports.add(import_line(name, value.__name__))
            elif getattr(typing, name, None) is value:
                typing_names.add(name)
            elif inspect.isclass(value) and not self.defined_here(value):
                from_imports.add(f"from {value.__module__} import {name} as {name}")
        for name in sorted(self.used_names - set(held) - set(dir(builtins))):
            if name in CONVENTIONAL_IMPORTS:
                module_imports.add(CONVENTIONAL_IMPORTS[name])
            elif hasattr(typing, name):
                typing_names.add(name)
            else:
                raise LookupError(f"{self.name}: an annotation uses {name!r}, which the module does not "
                                  "hold; add its import to CONVENTIONAL_IMPORTS")
        groups = [[f"from typing import {', '.join(sorted(typing_names))}"] if typing_names else [],
                  sorted(module_imports, key=lambda line: (line.split()[1], line.startswith("from"))),
                  sorted(from_imports)]
        for group in groups:
            if group:
                self.lines.append("")
                self.lines += group

    def docstring(self, doc, indent, qualified):
        if doc is None:
            return
        text = inspect.cleandoc(doc)
        if qualified in DOC_SUPPLEMENTS:
            text += "\n\n" + inspect.cleandoc(DOC_SUPPLEMENTS[qualified])
        text = text.replace("\\", "\\\\").replace('"""', '\\"\\"\\"')
        first, *rest = text.split("\n")
        body = [f"{indent}{line}" if line else "" for line in rest]
        self.lines += [f'{indent}"""{first}', *body] if body else [f'{indent}"""{first}']
        self.lines[-1] += '"""'

    def cls(self, name, cls):
        bases = [self.reference(base) for base in cls.__bases__ if base is not object]
        self.lines.append(f"class {name}({', '.join(bases)}):" if bases else f"class {name}:")
        body_start = len(self.lines)
        self.docstring(cls.__doc__, INDENT, f"{self.name}.{name}")
        attributes = INSTANCE_ATTRIBUTES.get(f"{self.name}.{name}", {})
        if attributes and cls.__doc__ is not None:
            self.lines.append("")
        self.lines += [f"{INDENT}{attribute}: {self.annotation(annotation)}"
                       for attribute, annotation in attributes.items()]
        if attributes:
            self.lines.append("")
        for method_name, value in vars(cls).items():
            if method_name.startswith("__") and method_name != "__init__":
                continue
            if isinstance(value, staticmethod):
                self.lines.append(f"{INDENT}@staticmethod")
                self.function(method_name, value.__func__, INDENT, f"{self.name}.{name}.{method_name}")
            elif isinstance(value, classmethod):
                self.lines.append(f"{INDENT}@classmethod")
                self.function(method_name, value.__func__, INDENT, f"{self.name}.{name}.{method_name}")
            elif inspect.isroutine(value):
                self.function(method_name, value, INDENT, f"{self.name}.{name}.{method_name}")
        if len(self.lines) == body_start:
            self.lines.append(f"{INDENT}...")

    def reference(self, cls) -> str:
        """How the stub names `cls`: a name of the module, or an attribute of one of its modules."""
        for name, value in vars(self.module).items():
            if value is cls:
                return name
        for name, value in vars(self.module).items():
            if isinstance(value, types.ModuleType) and getattr(value, cls.__name__, None) is cls:
                return f"{name}.{cls.__name__}"
        raise LookupError(f"{self.name}: no name of the module reaches the base class {cls!r}")

    def function(self, name, function, indent, qualified):
        signature = inspect.signature(function)
        parameters = parameter_texts(signature, self.annotation)
        returns = ""
        if signature.return_annotation is not inspect.Signature.empty:
            returns = f" -> {self.annotation(signature.return_annotation)}"
        head = f"{indent}def {name}({', '.join(parameters)}){returns}:"
        if len(head) > LINE_LENGTH:
            self.lines.append(f"{indent}def {name}(")
            self.lines += [f"{indent}{INDENT}{parameter}," for parameter in parameters]
            head = f"{indent}){returns}:"
        if function.__doc__ is None:
            self.lines.append(f"{head} ...")
        else:
            self.lines.append(head)
            self.docstring(function.__doc__, indent + INDENT, qualified)


def names_in(annotation: str) -> set[str]:
    """The top-level names an annotation refers to, inside quoted forward references too."""
    names = set()
    for node in ast.walk(ast.parse(annotation, mode="eval")):
        if isinstance(node, ast.Name):
            names.add(node.id)
        elif isinstance(node, ast.Constant) and isinstance(node.value, str):
            names |= names_in(node.value)
    return names


def import_line(alias: str, full_name: str) -> str:
    parent, _, last = full_name.rpartition(".")
    if full_name == alias:
        return f"import {alias}"
    if last == alias:
        return f"from {parent} import {alias}"
    return f"import {full_name} as {alias}"


def parameter_texts(signature: inspect.Signature, annotation) -> list[str]:
    texts, marked_keyword_only = [], False
    kinds = [p.kind for p in signature.parameters.values()]
    for index, parameter in enumerate(signature.parameters.values()):
        if parameter.kind is inspect.Parameter.KEYWORD_ONLY and not marked_keyword_only:
            texts.append("*")
            marked_keyword_only = True
        text = parameter.name
        if parameter.kind is inspect.Parameter.VAR_POSITIONAL:
            text, marked_keyword_only = f"*{text}", True
        elif parameter.kind is inspect.Parameter.VAR_KEYWORD:
            text = f"**{text}"
        if parameter.annotation is not inspect.Parameter.empty:
            text += f": {annotation(parameter.annotation)}"
        if parameter.default is not inspect.Parameter.empty:
            text += (" = " if parameter.annotation is not inspect.Parameter.empty else "=") + default_text(
                parameter.default)
        texts.append(text)
        following = kinds[index + 1] if index + 1 < len(kinds) else None
        if parameter.kind is inspect.Parameter.POSITIONAL_ONLY and following is not inspect.Parameter.POSITIONAL_ONLY:
            texts.append("/")
    return texts


def default_text(value) -> str:
    """The default as a literal when it is one, else `...` (what a stub writes for an object)."""
    text = repr(value)
    try:
        if ast.literal_eval(text) == value and type(ast.literal_eval(text)) is type(value):
            return text
    except (ValueError, SyntaxError):
        pass
    return "..."


def constant_annotation(value) -> str | None:
    """The annotation of a module constant (a number, a string or a tuple or list of them)."""
    if type(value) in (bool, int, float, str):
        return type(value).__name__
    if type(value) is tuple and value and all(type(item) in (bool, int, float, str) for item in value):
        return f"tuple[{', '.join(type(item).__name__ for item in value)}]"
    if type(value) is list and value and len({type(item) for item in value}) == 1 and \
            type(value[0]) in (bool, int, float, str):
        return f"list[{type(value[0]).__name__}]"
    return None


def stub_path(output: Path, module_name: str) -> Path:
    return output.joinpath(*module_name.split(".")).with_suffix(".pyi")


def importable_tree(package_root: Path, extensions: dict[str, Path], workspace: Path) -> Path:
    """A copy of the package's Python sources with the built extension modules in their places."""
    tree = workspace / "runtime"
    for package in package_root.iterdir():
        if package.is_dir() and (package / "__init__.py").exists():
            shutil.copytree(package, tree / package.name, ignore=shutil.ignore_patterns("__pycache__", "*.pyi"))
    for module_name, built in extensions.items():
        destination = tree.joinpath(*module_name.split(".")[:-1]) / built.name
        shutil.copy2(built, destination)
    return tree


def generate(package_root: Path, extensions: dict[str, Path], output: Path) -> list[str]:
    """Write every module's stub under `output`; returns the modules that could not be imported."""
    for module_name in extensions:
        stub_path(output, module_name).unlink(missing_ok=True)
    missing = []
    with tempfile.TemporaryDirectory() as workspace:
        sys.path.insert(0, str(importable_tree(package_root, extensions, Path(workspace))))
        for module_name in extensions:
            try:
                module = importlib.import_module(module_name)
            except ImportError as error:
                # nanobind reports a failed initialisation as such; its cause says what failed
                while error.__cause__ is not None:
                    error = error.__cause__
                missing.append(f"{module_name} ({error})")
                continue
            path = stub_path(output, module_name)
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(StubWriter(module).write())
    return missing


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--package-root", type=Path, required=True,
                        help="the folder that holds the package's Python sources (zeptrel/)")
    parser.add_argument("--output", type=Path, required=True, help="where the stubs' package tree is written")
    parser.add_argument("--stamp", type=Path, help="touched when every module got its stub")
    parser.add_argument("extensions", nargs="+", metavar="MODULE=FILE",
                        help="a module's dotted name and its built extension file")
    args = parser.parse_args(argv)
    extensions = {}
    for item in args.extensions:
        module_name, separator, file = item.partition("=")
        if not separator:
            parser.error(f"expected MODULE=FILE, got {item!r}")
        extensions[module_name] = Path(file)
    args.output.mkdir(parents=True, exist_ok=True)
    missing = generate(args.package_root, extensions, args.output)
    if missing:
        print(textwrap.fill(
            "zeptrel: no type stubs for " + "; ".join(missing) + ". The build environment cannot import "
            "these modules (they need torch and numpy, dunmere also torchvision), so the package ships "
            "without their stubs; build with `pip install --no-build-isolation .` in an environment that "
            "has them to ship the stubs.", LINE_LENGTH), file=sys.stderr)
    elif args.stamp:
        args.stamp.touch()
    return 0


if __name__ == "__main__":
    sys.exit(main())
