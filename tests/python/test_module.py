"""The module surface: version, exception types, the contract submodule, signatures, stub."""

import ast
import inspect
import pathlib
import types

import pytest

from process_support import run_python
from vorel import _vorel

STUB = pathlib.Path(_vorel.__file__).with_name("_vorel.pyi")


def test_version():
    assert _vorel.VERSION == "0.3.337"


def test_exception_types_names_and_bases():
    for name in ["BlobNotFound", "DocNotFound", "ConnectionError", "TicketError"]:
        exc = getattr(_vorel, name)
        assert issubclass(exc, _vorel.MeshError)
        assert f"{exc.__module__}.{exc.__qualname__}" == f"vorel.{name}"
    assert _vorel.MeshError.__bases__ == (Exception,)
    assert _vorel.StreamAcquireError.__bases__ == (Exception,)
    assert not issubclass(_vorel.StreamAcquireError, _vorel.MeshError)
    assert _vorel.ConnectionError is not ConnectionError
    assert f"{_vorel.StreamAcquireError.__module__}.StreamAcquireError" == "vorel.StreamAcquireError"


def test_mesh_error_handler_does_not_catch_stream_acquire_error():
    with pytest.raises(_vorel.StreamAcquireError):
        try:
            raise _vorel.StreamAcquireError("POOL_FULL: busy")
        except _vorel.MeshError:
            pytest.fail("MeshError handler caught StreamAcquireError")


def test_contract_is_a_submodule_attribute_only():
    assert _vorel.contract.__name__ == "contract"
    assert callable(_vorel.contract.encode_frame)
    assert not hasattr(_vorel, "encode_frame")
    with pytest.raises(ModuleNotFoundError):
        __import__("vorel._vorel.contract")


def test_recv_constants():
    assert (_vorel.RECV_OK, _vorel.RECV_END_OF_STREAM, _vorel.RECV_TIMEOUT) == (0, 1, 2)


def _public_callables(namespace):
    for name in dir(namespace):
        value = getattr(namespace, name)
        if name.startswith("_") or isinstance(value, type) and issubclass(value, BaseException):
            continue
        if callable(value):
            yield name, value
            if isinstance(value, type):
                for attr, member in vars(value).items():
                    if not attr.startswith("_") and callable(member):
                        yield f"{name}.{attr}", getattr(value, attr)


def test_every_function_and_class_has_a_signature():
    for namespace in (_vorel, _vorel.contract):
        for name, value in _public_callables(namespace):
            inspect.signature(value)  # raises ValueError when the text signature is missing


def test_import_starts_no_thread():
    out = run_python(
        "import os\n"
        "before = len(os.listdir('/proc/self/task'))\n"
        "import vorel._vorel\n"
        "print(before, len(os.listdir('/proc/self/task')))\n"
    )
    before, after = out.split()
    assert before == after


def _stub_names():
    tree = ast.parse(STUB.read_text())
    names, submodule = set(), set()
    for node in tree.body:
        if isinstance(node, ast.ClassDef) and node.name == "contract":
            submodule = {n.name for n in node.body if isinstance(n, ast.FunctionDef)}
            names.add("contract")
        elif isinstance(node, (ast.ClassDef, ast.FunctionDef)):
            names.add(node.name)
        elif isinstance(node, ast.AnnAssign):
            names.add(node.target.id)
    return names, submodule


def test_stub_matches_the_module():
    names, submodule = _stub_names()
    module_names = {n for n in dir(_vorel) if not n.startswith("_")}
    assert names == module_names
    assert submodule == {n for n in dir(_vorel.contract) if not n.startswith("_")}


FUNCTIONS = (ast.FunctionDef, ast.AsyncFunctionDef)


def _stub_parameters(function):
    args = function.args
    names = [a.arg for a in args.posonlyargs + args.args]
    names += ["*" + args.vararg.arg] if args.vararg else []
    names += [a.arg for a in args.kwonlyargs]
    names += ["**" + args.kwarg.arg] if args.kwarg else []
    return [n for n in names if n != "self"]


def _module_parameters(function):
    prefix = {inspect.Parameter.VAR_POSITIONAL: "*", inspect.Parameter.VAR_KEYWORD: "**"}
    return [prefix.get(p.kind, "") + p.name for p in inspect.signature(function).parameters.values()
            if p.name != "self"]


def _stub_members(cls_node):
    """Each public member of a stub class: its parameters, or None for a property or field."""
    members = {}
    for item in cls_node.body:
        if isinstance(item, FUNCTIONS) and not item.name.startswith("_"):
            decorators = {d.id for d in item.decorator_list if isinstance(d, ast.Name)}
            members[item.name] = None if "property" in decorators else _stub_parameters(item)
        elif isinstance(item, ast.AnnAssign):
            members[item.target.id] = None
    return members


def test_stub_classes_match_their_methods_and_parameters():
    mismatches = []
    for node in ast.parse(STUB.read_text()).body:
        if not isinstance(node, (ast.ClassDef, *FUNCTIONS)):
            continue
        target = getattr(_vorel, node.name)
        if isinstance(node, FUNCTIONS):
            if _stub_parameters(node) != _module_parameters(target):
                mismatches.append(node.name)
            continue
        if isinstance(target, type) and issubclass(target, BaseException):
            continue
        members = _stub_members(node)
        if set(members) != {n for n in dir(target) if not n.startswith("_")}:
            mismatches.append(f"{node.name} members")
        for name, parameters in members.items():
            if parameters is not None and parameters != _module_parameters(getattr(target, name)):
                mismatches.append(f"{node.name}.{name}")
    assert mismatches == []


def _reports_its_name(function, name):
    with pytest.raises(TypeError) as raised:
        function(_no_such_parameter=1)
    return f"{name}()" in str(raised.value)


def test_argument_errors_name_the_method_called():
    """A function, static method or method reports its own name, also when it shares its C++
    body with another (decode_fory / decode_canonical, the hook manager's two setters)."""
    manager = _vorel.HookManager()
    cases = [(manager.set_before_connect, "set_before_connect"),
             (manager.set_after_connect, "set_after_connect")]
    for namespace in (_vorel, _vorel.contract):
        for dotted, value in _public_callables(namespace):
            if isinstance(value, types.BuiltinFunctionType):  # functions and static methods
                cases.append((value, dotted.rpartition(".")[2]))
    assert {name for _, name in cases} >= {"decode_canonical", "decode_fory", "create_deny"}
    assert [name for function, name in cases if not _reports_its_name(function, name)] == []
