"""Filter, Path, CmpOp and the functions parse_filter and matches_filter."""

import datetime
import inspect
import threading

import pytest

import tarnwick
from tarnwick import Filter, FilterError, HDict, HGrid, Marker, Number, Ref, matches_filter, parse_filter
from tarnwick.filter import CmpOp, Path


def raises(exc, message, fn, *args, **kwargs):
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    assert str(info.value) == message
    return info.value


# ---- parsing and debug text ------------------------------------------------------

@pytest.mark.parametrize("text, debug", [
    ("site", 'Has(Path(["site"]))'),
    ("not equip", 'Missing(Path(["equip"]))'),
    ("equipRef->siteRef", 'Has(Path(["equipRef", "siteRef"]))'),
    ("site and area > 1000",
     'And(Has(Path(["site"])), Cmp { path: Path(["area"]), op: Gt, '
     'val: Number(Number { val: 1000.0, unit: None }) })'),
    ("a or b", 'Or(Has(Path(["a"])), Has(Path(["b"])))'),
    ("ph::Site", 'SpecMatch("ph::Site")'),
    ('dis == "x\\ty"', 'Cmp { path: Path(["dis"]), op: Eq, val: Str("x\\ty") }'),
    ("r == @a", 'Cmp { path: Path(["r"]), op: Eq, val: Ref(HRef { val: "a", dis: None }) }'),
    ("d >= 2024-01-02", 'Cmp { path: Path(["d"]), op: Ge, val: Date(2024-01-02) }'),
    ("v < 1.5e-5kW", 'Cmp { path: Path(["v"]), op: Lt, val: Number(Number { val: 1.5e-5, unit: Some("kW") }) }'),
])
def test_parse_debug_text(text, debug):
    assert parse_filter(text) == debug
    f = Filter.parse(text)
    assert str(f) == debug
    assert repr(f) == debug


@pytest.mark.parametrize("text, message", [
    ("", "filter parse error at position 0: empty filter expression"),
    ("   ", "filter parse error at position 3: empty filter expression"),
    ("(a", "filter parse error at position 2: expected closing ')'"),
    ("curVal = 5", "filter parse error at position 7: unexpected trailing input: '= 5'"),
    ("ph::", "filter parse error at position 4: expected type name after '::'"),
])
def test_parse_errors(text, message):
    raises(FilterError, message, Filter.parse, text)
    raises(FilterError, message, parse_filter, text)
    raises(FilterError, message, matches_filter, text, HDict())
    assert isinstance(FilterError(""), tarnwick.HaystackError)


def test_deep_chains_and_nesting():
    text = " or ".join(["a"] * 20000) + " or site"
    f = Filter.parse(text)
    assert f.matches(HDict({"site": Marker()}))
    assert str(f).startswith("Or(Or(")
    assert f == Filter.parse(text)
    left, right = f.children()
    assert right == Filter.has("site")
    with pytest.raises(FilterError, match="maximum nesting depth"):
        parse_filter("(" * 50 + "a" + ")" * 50)


def test_filters_built_step_by_step():
    # A filter grown in a loop shares its earlier steps: every step stays a
    # value of its own.
    site, equip = Filter.has("site"), Filter.has("equip")
    steps = [site]
    f = site
    for i in range(4000):
        f = (f & equip) if i % 2 == 0 else (f | site)
        steps.append(f)
    assert f.matches(HDict({"site": Marker()})) and not f.matches(HDict({"equip": Marker()}))
    left, right = f.children()
    assert left == steps[-2] and right == site
    assert steps[1] == site & equip and str(steps[2]) == str((site & equip) | site)
    del steps, left
    assert f.children()[1] == site  # the shared parts outlive the other holders


# ---- builders and inspection ----------------------------------------------------------

def test_builders():
    assert str(Filter.has("site")) == 'Has(Path(["site"]))'
    assert str(Filter.missing("equip")) == 'Missing(Path(["equip"]))'
    eq = Filter.eq("equipRef->siteRef", 1)
    assert eq.path.segments == ["equipRef->siteRef"]
    assert Filter.parse("equipRef->siteRef == 1").path.segments == ["equipRef", "siteRef"]
    assert Filter.has("").path.segments == [""]
    f = Filter.cmp(Path(["a", "b"]), CmpOp.Ge, 5)
    assert str(f) == 'Cmp { path: Path(["a", "b"]), op: Ge, val: Number(Number { val: 5.0, unit: None }) }'
    assert Filter.cmp(Path([]), CmpOp.Eq, None).path.segments == []
    # Keywords work under the signature names.
    assert Filter.eq(tag="a", val=True) == Filter.parse("a == T")
    assert Filter.cmp(path=Path.single("x"), op=CmpOp.Lt, val=Number(2, "kW")) == Filter.parse("x < 2kW")


def test_builder_argument_errors():
    raises(TypeError, "argument 'tag': 'int' object is not an instance of 'str'", Filter.has, 1)
    raises(TypeError, "argument 'path': 'list' object is not an instance of 'Path'",
           Filter.cmp, ["a"], CmpOp.Eq, 1)
    raises(TypeError, "argument 'op': 'str' object is not an instance of 'CmpOp'",
           Filter.cmp, Path(["a"]), "==", 1)
    raises(TypeError, "Cannot convert Python type 'object' to Haystack Kind", Filter.eq, "a", object())
    with pytest.raises(TypeError, match="Use HDateTime"):
        Filter.eq("ts", datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc))
    with pytest.raises(TypeError):
        Filter.has()
    with pytest.raises(TypeError):
        Filter()
    with pytest.raises(TypeError):
        Filter.parse(b"site")


def test_inspection():
    f = Filter.parse("a == 1")
    assert f.node_type == "cmp"
    assert f.path.segments == ["a"]
    assert f.op is CmpOp.Eq
    assert f.val() == Number(1)
    assert f.children() is None
    assert Filter.eq("a", None).val() is None
    h = Filter.has("a")
    assert (h.node_type, h.op, h.val(), h.children()) == ("has", None, None, None)
    assert Filter.missing("a").node_type == "missing"
    s = Filter.parse("ph::Site")
    assert (s.node_type, s.path) == ("specMatch", None)
    o = Filter.parse("a or b")
    assert (o.node_type, o.path, o.op) == ("or", None, None)
    assert Filter.parse("a and b").node_type == "and"
    # val() makes a new object each time.
    r = Filter.eq("r", Ref("x"))
    assert r.val() == Ref("x") and r.val() is not r.val()
    # The path is a copy each time.
    assert f.path is not f.path


def test_combinators_and_equality():
    a, b = Filter.has("a"), Filter.has("b")
    ab = a & b
    assert str(ab) == 'And(Has(Path(["a"])), Has(Path(["b"])))'
    assert ab == a.and_(b)
    assert (a | b) == a.or_(b)
    assert ab != b & a
    assert ab != a | b
    assert a & a == a.and_(a)
    left, right = ab.children()
    assert left == a and right == b
    assert left is not a
    g = a
    g &= b
    assert g == ab and a == Filter.has("a")
    assert Filter.parse("a == NaN") != Filter.parse("a == NaN")
    assert (a == 1) is False and (a != 1) is True
    assert (a == "a") is False
    for bad in (1, "a", None):
        with pytest.raises(TypeError):
            a & bad
        with pytest.raises(TypeError):
            bad | a
    raises(TypeError, "argument 'other': 'int' object is not an instance of 'Filter'", a.and_, 1)
    raises(TypeError, "Filter only supports == and != comparison", lambda: a < b)
    # NaN comparisons stay unequal also through combined (shared) subtrees.
    nan = Filter.parse("a == NaN")
    assert (nan & a) != (nan & a) and (a & b) == (a & b)
    raises(TypeError, "Filter only supports == and != comparison", lambda: a >= b)
    with pytest.raises(TypeError):
        a < 1
    with pytest.raises(TypeError):
        hash(a)
    with pytest.raises(TypeError):
        iter(a)
    with pytest.raises(TypeError):
        len(a)


# ---- evaluation --------------------------------------------------------------------------

def test_matches():
    e = HDict({"site": Marker(), "area": 2000, "equipRef": Ref("e"), "dis": "b"})
    assert Filter.parse("site and area > 1000").matches(e)
    assert not Filter.parse("area > 1000kW").matches(e)
    assert Filter.parse('dis > "a"').matches(entity=e)
    assert not Filter.parse("equipRef->siteRef").matches(e)
    assert Filter.parse("not equipRef->siteRef").matches(e)
    assert not Filter.parse("equipRef->siteRef != 1").matches(e)
    assert not Filter.parse("ph::Site").matches(e)
    assert not Filter.parse("missing != 1").matches(e)
    # One segment holding "->" is a plain tag name, not a ref path.
    assert not Filter.eq("equipRef->siteRef", 1).matches(HDict({"equipRef": Ref("e"), "siteRef": 1}))
    assert not Filter.cmp(Path([]), CmpOp.Ne, 1).matches(e)
    assert matches_filter("site", e) is True
    assert matches_filter(filter_expr="equip", entity=e) is False
    raises(TypeError, "argument 'entity': 'dict' object is not an instance of 'HDict'",
           Filter.has("a").matches, {"a": 1})
    # A wrong entity is reported before a bad expression.
    raises(TypeError, "argument 'entity': 'int' object is not an instance of 'HDict'",
           matches_filter, "((", 1)
    raises(TypeError, "argument 'entity': 'HGrid' object is not an instance of 'HDict'",
           matches_filter, "a", HGrid())


# ---- Path ------------------------------------------------------------------------------------

def test_path():
    p = Path(["equipRef", "siteRef"])
    assert (len(p), str(p), repr(p)) == (2, "equipRef->siteRef", "Path(equipRef->siteRef)")
    assert p.first() == "equipRef" and not p.is_single()
    s = Path.single("equipRef->siteRef")
    assert (len(s), str(s), s.is_single()) == (1, "equipRef->siteRef", True)
    assert str(s) == str(p) and s != p
    assert Path(["a"]) != Path(["a"])
    q = Path(("a", "b"))
    assert q.segments == ["a", "b"]
    segs = q.segments
    segs.append("c")
    assert q.segments == ["a", "b"] and q.segments is not q.segments
    empty = Path([])
    assert (len(empty), str(empty), repr(empty), empty.is_single()) == (0, "", "Path()", False)
    with pytest.raises(IndexError):
        empty.first()
    assert Path(segments=["x"]).first() == "x"
    assert Path.single(name="y").first() == "y"
    hash(p)  # identity hash
    for bad in ("site", ["a", 1], 1):
        with pytest.raises(TypeError, match="segments"):
            Path(bad)
    with pytest.raises(TypeError):
        Path()
    with pytest.raises(TypeError):
        iter(p)
    assert inspect.signature(Path) is not None
    assert Path.__text_signature__ == "(segments)"
    assert Path.__module__ == "builtins"
    assert "equipRef->siteRef" in Path.__doc__


# ---- CmpOp -----------------------------------------------------------------------------------

def test_cmp_op():
    names = ["Eq", "Ne", "Lt", "Le", "Gt", "Ge"]
    for i, name in enumerate(names):
        op = getattr(CmpOp, name)
        assert op is getattr(CmpOp, name)
        assert int(op) == i
        assert repr(op) == str(op) == f"CmpOp.{name}"
    assert [k for k in vars(CmpOp) if k in names] == names
    assert CmpOp.Le == CmpOp.Le and CmpOp.Le != CmpOp.Lt
    assert (CmpOp.Le == 3) is False and (CmpOp.Eq == 0) is False
    with pytest.raises(TypeError):
        CmpOp.Le < CmpOp.Gt
    with pytest.raises(TypeError):
        hash(CmpOp.Eq)
    with pytest.raises(TypeError):
        [0, 1][CmpOp.Ne]
    with pytest.raises(TypeError):
        CmpOp()
    assert Filter.parse("a > 1").op is CmpOp.Gt
    f = Filter.cmp(Path(["a"]), CmpOp.Ge, 5)
    assert f.op is CmpOp.Ge
    assert CmpOp.__doc__ == "Comparison operator for filter expressions."


def test_cmp_op_members_shared_across_threads():
    seen = []
    def work():
        seen.append(Filter.parse("a <= 1").op)
    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert all(op is CmpOp.Le for op in seen)


# ---- docs and layout -----------------------------------------------------------------------

def test_docs_and_layout():
    assert Filter.__doc__.startswith("Haystack filter expression with builder pattern and AST inspection.")
    assert Filter.__text_signature__ is None
    assert Filter.parse.__text_signature__ == "(expr)"
    assert Filter.cmp.__text_signature__ == "(path, op, val)"
    assert Filter.and_.__text_signature__ == "($self, other)"
    assert Filter.parse.__doc__.endswith("Parse a filter expression string.")
    assert Filter.eq.__doc__.endswith('Create an "equals" comparison: path == val.')
    assert parse_filter.__text_signature__ == "(expr)"
    assert matches_filter.__text_signature__ == "(filter_expr, entity)"
    assert "FilterError" in parse_filter.__doc__
    assert Filter.node_type.__doc__.startswith("Get the node type as a string")
    assert tarnwick.filter.Filter is Filter
    assert tarnwick.filter.__all__ == ["Filter", "CmpOp", "Path", "parse_filter", "matches_filter"]
    assert not hasattr(tarnwick, "CmpOp") and not hasattr(tarnwick, "Path")
    with pytest.raises(TypeError):
        type("Sub", (Filter,), {})
