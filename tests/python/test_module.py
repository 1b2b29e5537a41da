"""Module layout, exception types and the common argument errors."""

import subprocess
import sys

import pytest

import tarnwick
from tarnwick import HDict


def test_root_attributes():
    assert tarnwick.__version__ == "0.1.0"
    assert tarnwick.__doc__ == ""
    assert tarnwick.__all__[:4] == ["__version__", "Marker", "NA", "Remove"]
    assert tarnwick.__all__[-2:] == ["AuthError", "ClientError"]
    # every listed name is present, each once
    assert len(set(tarnwick.__all__)) == len(tarnwick.__all__)
    for name in tarnwick.__all__:
        getattr(tarnwick, name)


def test_registration_order_of_built_parts():
    names = tarnwick.__all__
    classes = ["Marker", "NA", "Remove", "Number", "Ref", "Uri", "Symbol", "XStr", "Coord",
               "HDateTime", "HDict", "HGrid", "HList", "HCol"]
    functions = ["encode_grid", "decode_grid", "encode_scalar", "decode_scalar",
                 "encode_grid_binary", "decode_grid_binary", "encode_dict_binary",
                 "decode_dict_binary", "convert", "compatible", "quantity", "base_unit"]
    subs = ["kinds", "data", "codecs", "filter", "expr", "units", "graph", "ontology", "auth",
            "client", "server"]
    excs = ["HaystackError", "CodecError", "FilterError", "GraphError", "AuthError",
            "ClientError"]
    order = [names.index(n) for n in classes + functions + subs + excs]
    assert order == sorted(order)
    assert tarnwick.kinds.__all__ == classes[:10]
    assert tarnwick.data.__all__ == ["HDict", "HGrid", "HList", "HCol"]
    assert tarnwick.codecs.__all__ == functions[:8]
    assert tarnwick.units.__all__ == functions[8:]


def test_submodules_and_shared_objects():
    assert tarnwick.Marker is tarnwick.kinds.Marker
    assert tarnwick.HDict is tarnwick.data.HDict
    assert tarnwick.encode_grid is not tarnwick.codecs.encode_grid
    assert tarnwick.encode_grid.__module__ == "tarnwick"
    assert tarnwick.codecs.encode_grid.__module__ == "codecs"
    assert tarnwick.codecs.encode_grid.__self__ is tarnwick.codecs
    for name in ["kinds", "data", "codecs", "filter", "expr", "units", "graph", "ontology",
                 "auth", "client", "server"]:
        sub = getattr(tarnwick, name)
        assert sub.__name__ == name
        assert sub.__doc__ is None
        assert sys.modules["tarnwick." + name] is sub
    assert not hasattr(tarnwick.graph, "GraphError")
    for missing in ["DiffOp", "load_snapshot", "derive_credentials", "CmpOp"]:
        with pytest.raises(AttributeError):
            getattr(tarnwick, missing)


def test_class_names_and_flags():
    assert HDict.__module__ == "builtins"
    assert HDict.__name__ == HDict.__qualname__ == "HDict"
    assert tarnwick.HaystackError.__module__ == "tarnwick"
    with pytest.raises(TypeError):
        class Sub(tarnwick.Number):  # noqa: F841 - classes are final
            pass
    it_type = type(iter(HDict()))
    assert it_type.__name__ == "PyDictKeyIter"
    assert it_type.__doc__ is None
    with pytest.raises(TypeError):
        it_type()


def test_text_signatures_and_docs():
    assert tarnwick.encode_grid.__text_signature__ == "(codec_name, grid)"
    assert tarnwick.encode_grid.__doc__.splitlines() == [
        "Encode an HGrid to a string using the specified codec.",
        "Supported codecs: 'text/zinc', 'application/json', 'text/trio', 'text/csv'."]
    assert HDict.get.__text_signature__ == "($self, name, default=None)"
    assert HDict.from_dict.__text_signature__ == "(d)"
    assert tarnwick.HDateTime.__text_signature__ == (
        "(year, month, day, hour, minute, second, offset_seconds, tz_name)")
    assert tarnwick.Marker.__doc__ == (
        "Haystack Marker tag value. Represents presence of a tag with no value.")
    assert tarnwick.units.convert.__doc__.startswith(
        "Convert a numeric value between compatible units.")


def test_fresh_interpreter_imports_submodule_by_dotted_name():
    code = ("import tarnwick.units as u, sys; "
            "assert 'tarnwick' in sys.modules; print(u.convert(0, 'celsius', 'K'))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True)
    assert out.stdout.strip() == "273.15"


EXCEPTIONS = [
    ("CodecError", "Error encoding or decoding Haystack data."),
    ("FilterError", "Error parsing or evaluating a filter expression."),
    ("GraphError", "Error performing a graph operation."),
    ("AuthError", "Error during SCRAM authentication."),
    ("ClientError", "Error in the Haystack client."),
]


def test_exception_types():
    base = tarnwick.HaystackError
    assert base.__bases__ == (Exception,)
    assert base.__doc__ == "Base exception for all Haystack errors."
    for name, doc in EXCEPTIONS:
        exc = getattr(tarnwick, name)
        assert exc.__bases__ == (base,)
        assert exc.__doc__ == doc
        assert exc.__module__ == "tarnwick" and exc.__name__ == name
    assert not issubclass(ValueError, base)


def test_codec_failure_carries_display_text():
    with pytest.raises(tarnwick.CodecError) as info:
        tarnwick.decode_scalar("text/zinc", "@@@")
    assert info.value.args == (str(info.value),)
    assert str(info.value).startswith("parse error at position ")


@pytest.mark.parametrize("call, message", [
    (lambda: tarnwick.encode_grid(),
     "encode_grid() missing 2 required positional arguments: 'codec_name' and 'grid'"),
    (lambda: tarnwick.HDateTime(2024, 1),
     "HDateTime.__new__() missing 6 required positional arguments: 'day', 'hour', 'minute', "
     "'second', 'offset_seconds', and 'tz_name'"),
    (lambda: tarnwick.Number(),
     "Number.__new__() missing 1 required positional argument: 'val'"),
    (lambda: HDict().get("a", 1, 2),
     "HDict.get() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: HDict().keys(1), "HDict.keys() takes 0 positional arguments but 1 was given"),
    (lambda: tarnwick.Marker(1), "Marker.__new__() takes 0 positional arguments but 1 was given"),
    (lambda: HDict().get(nam="a"), "HDict.get() got an unexpected keyword argument 'nam'"),
    (lambda: HDict().get("a", name="a"), "HDict.get() got multiple values for argument 'name'"),
    (lambda: tarnwick.encode_grid(1, tarnwick.HGrid()),
     "argument 'codec_name': 'int' object is not an instance of 'str'"),
    (lambda: tarnwick.encode_grid("text/zinc", None),
     "argument 'grid': 'None' is not an instance of 'HGrid'"),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_keyword_arguments_work():
    grid = tarnwick.HGrid()
    assert tarnwick.encode_grid(grid=grid, codec_name="text/zinc") == \
        tarnwick.encode_grid("text/zinc", grid)


@pytest.mark.skipif(sys.platform != "linux", reason="reads the ELF dynamic symbol table")
def test_only_the_init_entry_is_exported():
    import shutil
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    out = subprocess.run([nm, "-D", "--defined-only", tarnwick.__file__], capture_output=True,
                         text=True, check=True).stdout
    assert [line.split()[-1] for line in out.splitlines() if line.strip()] == ["PyInit_tarnwick"]
