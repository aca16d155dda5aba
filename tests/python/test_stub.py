"""The type stub shipped beside the extension, and the docstrings, match the module."""
import ast
import importlib.metadata
import inspect
import pathlib
import re

import pytest

import lorqdb

STUB = pathlib.Path(lorqdb.__file__).with_name("lorqdb.pyi")
CLASSES = ["VectorDatabase", "VectorDatabaseIdIterator"]


def runtime_callables():
    """(qualified name, callable) of open() and of every method with a text signature."""
    found = [("open", lorqdb.open)]
    for cls_name in CLASSES:
        for name, member in vars(getattr(lorqdb, cls_name)).items():
            # pybind11's __init__ only refuses construction: objects come from open().
            if name != "__init__" and getattr(member, "__text_signature__", None):
                found.append((f"{cls_name}.{name}", member))
    return found


def stub_signature(node):
    """The signature of a stub function, without annotations."""
    args = node.args
    params = []
    positional = args.posonlyargs + args.args
    defaults = [inspect.Parameter.empty] * (len(positional) - len(args.defaults)) + [
        ast.literal_eval(d) for d in args.defaults]
    for i, (arg, default) in enumerate(zip(positional, defaults)):
        kind = (inspect.Parameter.POSITIONAL_ONLY if i < len(args.posonlyargs)
                else inspect.Parameter.POSITIONAL_OR_KEYWORD)
        params.append(inspect.Parameter(arg.arg, kind, default=default))
    for arg, default in zip(args.kwonlyargs, args.kw_defaults):
        value = inspect.Parameter.empty if default is None else ast.literal_eval(default)
        params.append(inspect.Parameter(arg.arg, inspect.Parameter.KEYWORD_ONLY, default=value))
    return inspect.Signature(params)


def stub_definitions():
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    defs = {}
    for node in tree.body:
        if isinstance(node, ast.FunctionDef):
            defs[node.name] = node
        elif isinstance(node, ast.ClassDef):
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    defs.setdefault(f"{node.name}.{item.name}", item)
    return defs


def test_stub_is_installed_beside_the_extension():
    assert STUB.is_file()


@pytest.mark.parametrize("name, func", runtime_callables(), ids=lambda v: v if isinstance(v, str) else "")
def test_stub_signatures_match_the_module(name, func):
    defs = stub_definitions()
    assert name in defs, f"{name} missing from the stub"
    assert str(stub_signature(defs[name])) == str(inspect.signature(func))


def test_stub_covers_every_property():
    defs = stub_definitions()
    for name, member in vars(lorqdb.VectorDatabase).items():
        if isinstance(member, property):
            assert f"VectorDatabase.{name}" in defs, name


@pytest.mark.parametrize("name, func", runtime_callables(), ids=lambda v: v if isinstance(v, str) else "")
def test_docstrings_name_every_argument(name, func):
    body = func.__doc__ or ""  # the text after the signature lines
    assert body.strip(), f"{name} has no description"
    for param in inspect.signature(func).parameters:
        if param != "self":
            assert re.search(rf"\b{param}\b", body), f"{name}: argument {param} not described"


def test_version_comes_from_the_package_metadata():
    assert re.fullmatch(r"\d+\.\d+\.\d+", importlib.metadata.version("lorqdb"))
    assert not hasattr(lorqdb, "__version__")
