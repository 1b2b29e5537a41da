"""DefNamespace and its views Def, Lib, Spec, Slot and DefKind."""

import pytest

from tarnwick import DefNamespace, HDict, Marker, Ref
from tarnwick.ontology import Def, DefKind, Lib, Slot, Spec

LIB_A = """pragma: Lib <
  version: "1.2.3"
  doc: "Library a"
>

// A foo
Foo: Dict <abstract> {
  site
  elec?
  dis: Str
  q: Query
  t: Str?
}

Bar: Foo { child: Foo }
"""

LIB_B = """pragma: Lib < depends: { { lib: "a" } } >
Baz: Foo
"""


def raises(exc, message, fn, *args, **kwargs):
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    assert str(info.value) == message
    return info.value


@pytest.fixture(scope="module")
def std():
    return DefNamespace.load_standard()


# ---- DefNamespace -----------------------------------------------------------------


def test_empty_namespace():
    ns = DefNamespace()
    assert len(ns) == 0 and not ns
    assert repr(ns) == "DefNamespace(defs=0)" and str(ns) == repr(ns)
    assert ns.defs() == [] and ns.libs() == [] and ns.specs(None) == []
    for query in (ns.subtypes, ns.supertypes, ns.mandatory_tags, ns.tags_for, ns.choices):
        assert query("site") == []
    assert ns.get_def("site") is None and ns.get_lib("ph") is None and ns.get_spec("a::B") is None
    assert not ns.contains("site")
    assert ns.is_a("site", "site") and not ns.is_a("site", "entity")
    assert ns.fits(HDict(), "site") and ns.fits_explain(HDict(), "site") == []
    assert ns.unload_lib("nothing") is None
    with pytest.raises(TypeError):
        "site" in ns
    raises(TypeError, "DefNamespace.__new__() takes 0 positional arguments but 1 was given",
           DefNamespace, 1)


def test_standard_taxonomy(std):
    assert len(std) > 700 and repr(std) == f"DefNamespace(defs={len(std)})"
    assert {lib.name for lib in std.libs()} >= {"ph", "phScience", "phIoT", "phIct"}
    assert std.contains("site") and not std.contains("nosuchdef")
    for name, sup, expected in [("ahu", "equip", True), ("ahu", "entity", True),
                                ("site", "equip", False), ("zz", "zz", True), ("zz", "site", False)]:
        assert std.is_a(name, sup) is expected, (name, sup)
    sups = std.supertypes("ahu")
    assert sups[0] == "airHandlingEquip" and "equip" in sups and "ahu" not in sups
    assert "ahu" in std.subtypes("airHandlingEquip")
    assert sorted(std.mandatory_tags("ahu")) == ["ahu", "equip"]
    assert {"dis", "area"} <= set(std.tags_for("site"))
    # With `of`: the subtypes of the target; without: the choice index.
    fluids = std.choices("pipeFluid")
    assert "water" in fluids and "fluid" not in fluids
    assert "discharge" in std.choices("ductSection")
    assert std.choices("site") == []


def test_fits_and_validation(std):
    assert not std.fits(HDict(), "site")
    assert std.fits_explain(HDict(), "site") == ["missing mandatory marker 'site' for spec 'site'"]
    assert std.fits(HDict({"site": Marker()}), "site")
    assert std.fits(HDict(), "not-a-def")
    ahu = HDict({"ahu": Marker()})
    issue = "Entity claims 'ahu' but is missing mandatory marker 'equip'"
    assert std.validate_entity(ahu) == [f"[missing_marker] ?: {issue}"]
    ahu["id"] = Ref("a-1")
    assert std.validate_entity(ahu) == [f"[missing_marker] a-1: {issue}"]
    ahu["equip"] = Marker()
    assert std.validate_entity(ahu) == []


def test_standard_libraries_stay(std):
    # The def libraries list their depends as "lib:ph", which does not name
    # the library itself, so the bundled rule is the one that answers.
    for name in ("ph", "phIoT", "ph.equips"):
        raises(ValueError, f"cannot unload bundled library '{name}'", std.unload_lib, name)
        raises(ValueError, f"load error: cannot replace bundled library '{name}'",
               std.load_xeto, "Foo: Dict\n", name)
    assert std.get_lib("ph") is not None and std.contains("site")


def test_xeto_lifecycle():
    ns = DefNamespace()
    assert ns.load_xeto(LIB_A, "a") == ["a::Foo", "a::Bar"]
    assert [s.qname for s in ns.specs("a")] == ["a::Foo", "a::Bar"]
    assert ns.specs("other") == [] and len(ns.specs(None)) == 2
    assert len(ns) == 0  # a Xeto library brings specs, not defs

    raises(ValueError, "load error: library 'b' depends on 'zz' which is not loaded",
           ns.load_xeto, LIB_B.replace('"a"', '"zz"'), "b")
    assert ns.load_xeto(LIB_B, "b") == ["b::Baz"]
    assert ns.get_lib("b").depends == ["a"]
    raises(ValueError, "cannot unload 'a': library 'b' depends on it", ns.unload_lib, "a")

    text = ns.export_lib_xeto("a")
    assert "Foo" in text and "Bar" in text
    assert DefNamespace().load_xeto(text, "a") == ["a::Foo", "a::Bar"]
    raises(ValueError, "library 'zz' not found", ns.export_lib_xeto, "zz")

    # A reload replaces the library's specs.
    assert ns.load_xeto("Foo: Dict { site }\nQux: Foo\n", "a") == ["a::Foo", "a::Qux"]
    assert [s.qname for s in ns.specs("a")] == ["a::Foo", "a::Qux"]

    kept = ns.get_spec("a::Foo")
    assert ns.unload_lib("b") is None and ns.unload_lib("a") is None
    assert ns.specs("a") == [] and ns.get_lib("a") is None and ns.get_spec("a::Foo") is None
    assert kept.qname == "a::Foo" and [s.name for s in kept.slots] == ["site"]


def test_failed_load_changes_nothing():
    ns = DefNamespace()
    ns.load_xeto(LIB_A, "a")
    err = raises(ValueError, "parse error at line 1, col 6: expected Ident, got LBrace ('{')",
                 ns.load_xeto, "Foo: {", "a")
    assert err.args == ("parse error at line 1, col 6: expected Ident, got LBrace ('{')",)
    assert [s.qname for s in ns.specs("a")] == ["a::Foo", "a::Bar"]
    assert ns.get_lib("a").version == "1.2.3"


def test_argument_errors(std):
    raises(TypeError, "argument 'entity': 'dict' object is not an instance of 'HDict'",
           std.fits, {"site": Marker()}, "site")
    raises(TypeError, "argument 'entity': 'None' is not an instance of 'HDict'",
           std.validate_entity, None)
    raises(TypeError, "argument 'type_name': 'int' object is not an instance of 'str'",
           std.fits_explain, HDict(), 3)
    raises(TypeError, "argument 'symbol': 'int' object is not an instance of 'str'", std.get_def, 1)
    raises(TypeError, "DefNamespace.specs() missing 1 required positional argument: 'lib'",
           std.specs)
    raises(TypeError, "DefNamespace.load_xeto() missing 1 required positional argument: 'lib_name'",
           DefNamespace().load_xeto, "Foo: Dict\n")
    assert std.is_a(supertype="equip", name="ahu")


# ---- views --------------------------------------------------------------------------


def test_def_view(std):
    site = std.get_def("site")
    assert type(site) is Def
    assert repr(site) == "Def(symbol='site', lib='phIoT', kind=DefKind.Entity)"
    assert site.symbol == "site" and site.lib == "phIoT" and site.kind is DefKind.Entity
    assert site.is_ == ["entity", "geoPlace"] and site.mandatory and site.of is None
    assert site.doc and site.tag_on == []
    assert std.get_def("siteRef").of == "site" and "equip" in std.get_def("siteRef").tag_on

    tags = site.tags
    assert isinstance(tags, HDict) and tags["def"] is not None
    tags["extra"] = Marker()
    assert not site.tags.has("extra") and not std.get_def("site").tags.has("extra")
    site.is_.append("x")
    assert site.is_ == ["entity", "geoPlace"]

    again = std.get_def("site")
    assert again is not site and again != site and again.tags == site.tags


@pytest.mark.parametrize("symbol, kind", [
    ("site", "Entity"), ("ahu", "Marker"), ("lib:ph", "Lib"), ("ductSection", "Choice"),
    ("coord", "Val"), ("filetype", "Feature"), ("hot-water", "Conjunct"),
])
def test_def_kinds(std, symbol, kind):
    assert std.get_def(symbol).kind is getattr(DefKind, kind)


def test_lib_view(std):
    phiot = std.get_lib("phIoT")
    assert type(phiot) is Lib and phiot.name == "phIoT" and phiot.version
    assert len(phiot) > 0 and repr(phiot) == f"Lib(name='phIoT', defs={len(phiot)})"
    assert "lib:ph" in phiot.depends
    defs = phiot.defs()
    assert len(defs) == len(phiot) and all(d.lib == "phIoT" for d in defs)
    assert phiot.get_def("ahu").symbol == "ahu" and phiot.get_def("filetype") is None
    raises(TypeError, "argument 'symbol': 'int' object is not an instance of 'str'",
           phiot.get_def, 1)
    assert {lib.name: len(lib) for lib in std.libs()}["phIoT"] == len(phiot)

    ns = DefNamespace()
    ns.load_xeto(LIB_A, "a")
    a = ns.get_lib("a")
    assert len(a) == 0 and not a and a.defs() == [] and repr(a) == "Lib(name='a', defs=0)"
    assert (a.version, a.doc, a.depends) == ("1.2.3", "Library a", [])


def test_spec_and_slot_views():
    ns = DefNamespace()
    ns.load_xeto(LIB_A, "a")
    foo = ns.get_spec("a::Foo")
    assert type(foo) is Spec and repr(foo) == "Spec(qname='a::Foo', slots=5)"
    assert (foo.qname, foo.name, foo.lib, foo.doc) == ("a::Foo", "Foo", "a", "A foo")
    assert foo.is_abstract and foo.base == "Dict"
    assert foo.markers() == ["site", "elec"] and foo.mandatory_markers() == ["site"]
    bar = ns.get_spec("a::Bar")
    assert bar.base == "a::Foo" and not bar.is_abstract and bar.markers() == []

    slots = foo.slots
    assert all(type(s) is Slot for s in slots) and slots[0] is not foo.slots[0]
    rows = [(repr(s), s.name, s.type_ref, s.is_marker, s.is_query, s.is_maybe) for s in slots]
    assert rows == [
        ("Slot(name='site', marker)", "site", None, True, False, False),
        ("Slot(name='elec', marker)", "elec", None, True, False, True),
        ("Slot(name='dis', type='Str')", "dis", "Str", False, False, False),
        ("Slot(name='q', type='?')", "q", None, False, True, False),
        ("Slot(name='t', type='Str')", "t", "Str", False, False, True),
    ]
    assert repr(bar.slots[0]) == "Slot(name='child', type='a::Foo')"


# ---- DefKind ------------------------------------------------------------------------


def test_def_kind_members():
    names = ["Marker", "Val", "Entity", "Feature", "Conjunct", "Choice", "Lib"]
    assert [k for k in vars(DefKind) if k in names] == names
    for number, name in enumerate(names):
        member = getattr(DefKind, name)
        assert member is getattr(DefKind, name) and type(member) is DefKind
        assert int(member) == number
        assert repr(member) == str(member) == f"DefKind.{name}"
    assert DefKind.Val == DefKind.Val and DefKind.Val != DefKind.Entity
    assert not (DefKind.Val == 1) and DefKind.Val != 1
    with pytest.raises(TypeError):
        DefKind.Val < DefKind.Lib
    with pytest.raises(TypeError):
        hash(DefKind.Val)
    with pytest.raises(TypeError):
        {DefKind.Val}
    with pytest.raises(TypeError):
        [0, 1][DefKind.Val]


@pytest.mark.parametrize("cls", [Def, Lib, Spec, Slot, DefKind])
def test_views_cannot_be_made_or_subclassed(cls):
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_class_names_and_docs():
    import tarnwick.ontology as onto

    assert onto.__all__ == ["DefNamespace", "Spec", "Slot", "Def", "DefKind", "Lib"]
    assert onto.DefNamespace is DefNamespace and DefNamespace.__module__ == "builtins"
    assert DefNamespace.__text_signature__ == "()"
    assert DefNamespace.is_a.__text_signature__ == "($self, name, supertype)"
    assert DefNamespace.load_standard.__doc__.startswith("Load the bundled standard")
    assert Def.__doc__.startswith("A Haystack definition record.")


def test_loads_that_would_lose_or_corrupt_specs_are_refused():
    std = DefNamespace.load_standard()
    cases = [
        ("Foo: Dict\n", "", 'load error: invalid library name: ""'),
        ("Foo: Dict\n", "my lib", 'load error: invalid library name: "my lib"'),
        ("Foo: Dict\n", "a\nb", 'load error: invalid library name: "a\\nb"'),
        ("Foo: Dict\nFoo: Dict { site }\n", "d", "load error: duplicate spec 'Foo' in library 'd'"),
        ("Foo: Dict { n: Number 1e400 }\n", "d",
         "parse error at line 0, col 0: invalid number: 1e400"),
    ]
    for src, name, message in cases:
        raises(ValueError, message, std.load_xeto, src, name)
    assert std.get_lib("d") is None

    assert std.load_xeto("p::Q: Dict { site }\n", "x") == ["x::p::Q"]
    raises(ValueError, "load error: spec 'x::p::Q' of library 'x::p' is already defined by "
           "library 'x'", std.load_xeto, "Q: Dict\n", "x::p")
    assert [s.name for s in std.get_spec("x::p::Q").slots] == ["site"]


def test_exported_def_library_loads_again():
    std = DefNamespace.load_standard()
    text = std.export_lib_xeto("phIoT")
    assert '"lib:' not in text
    assert std.load_xeto(text, "iotCopy") == []
    assert std.get_lib("iotCopy").depends == ["ph", "phScience"]
