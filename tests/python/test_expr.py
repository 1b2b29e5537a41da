"""The Expr class."""

import datetime
import math
from collections import OrderedDict

import pytest

import tarnwick
from tarnwick import NA, Expr, Number, Ref


def raises(exc, message, fn, *args, **kwargs):
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    assert str(info.value) == message
    return info.value


def test_eval_results():
    e = Expr.parse("($temp - 32) * 5 / 9")
    r = e.eval({"temp": 212.0})
    assert isinstance(r, Number) and r.val == 100.0 and r.unit is None
    assert e.eval_number({"temp": 212.0}) == 100.0
    assert Expr.parse("$a + 1").eval({"a": Number(5, "kW")}) == Number(6)
    assert Expr.parse("$a > 5").eval({"a": Number(6, "°F")}) is True
    assert Expr.parse("null").eval({}) is None
    assert Expr.parse('"a\\nb"').eval({}) == "a\\nb"
    assert Expr.parse("if $c then 1 else $x").eval({"c": True}) == Number(1)
    assert Expr.parse("between(1, 1, 1)").eval({}) is True
    assert Expr.parse("$r").eval({"r": Ref("x")}) == Ref("x")


@pytest.mark.parametrize("src, variables", [
    ("$x + 1", {}),
    ("$x / 0", {"x": 1}),
    ("7 % 0", {}),
    ("$s + 1", {"s": "text"}),
    ('"a" == "a"', {}),
    ("true == true", {}),
    ("false and $x", {}),
    ("if 1 then 2 else 3", {}),
    ("clamp(5, 3, 0)", {}),
    ("sqrt(-1)", {}),
    ("foo(1)", {}),
    ("avg()", {}),
])
def test_eval_na(src, variables):
    e = Expr.parse(src)
    assert isinstance(e.eval(variables), NA)
    assert math.isnan(e.eval_number(variables))
    assert e.eval_bool(variables) is False


def test_eval_number_and_bool():
    assert math.isnan(Expr.parse("1 < 2").eval_number({}))
    assert Expr.parse("1 < 2").eval_bool({}) is True
    assert Expr.parse("1").eval_bool({}) is False
    assert Expr.parse("$x").eval_number({"x": Number(2.5, "m")}) == 2.5
    assert Expr.parse("$x").eval_number(variables={"x": 3}) == 3.0


def test_variables_and_repr():
    e = Expr.parse("$b + $a * $a")
    assert e.variables() == ["a", "b"]
    assert repr(e) == str(e) == "Expr(vars=[a, b])"
    v = e.variables()
    v.append("z")
    assert e.variables() == ["a", "b"]
    c = Expr.parse("1 + 2")
    assert (repr(c), c.variables()) == ("Expr()", [])
    assert Expr.parse("$b + $_ + $B + $1 + $b").variables() == ["1", "B", "_", "b"]
    a, b = Expr.parse("$x"), Expr.parse("$x")
    assert a != b and a == a
    hash(a)


@pytest.mark.parametrize("src, message", [
    ("1 +", "expr error at 3: unexpected end of expression"),
    ("", "expr error at 0: unexpected end of expression"),
    ("x + 1", "expr error at 0: unexpected character 'x'"),
    ("1 = 1", "expr error at 2: unexpected trailing input"),
    ("if $a then 1", "expr error at 12: expected 'else'"),
    ("\"é", "expr error at 3: unterminated string"),
    ("é", "expr error at 0: unexpected character 'é'"),
    ("1" + " " * 4096, "expr error at 0: expression source exceeds maximum length of 4096 bytes"),
    ("(" * 64 + "1" + ")" * 64, "expr error at 64: expression exceeds maximum nesting depth"),
])
def test_parse_errors(src, message):
    raises(ValueError, message, Expr.parse, src)


def test_limits_accepted():
    assert Expr.parse("(" * 63 + "1" + ")" * 63).eval({}) == Number(1)
    assert Expr.parse("-" * 4095 + "1").eval_number({}) == -1.0
    assert Expr.parse("1" + "+1" * 2047).eval_number({}) == 2048.0


def test_argument_errors():
    e = Expr.parse("$x")
    raises(TypeError, "Cannot convert Python type 'object' to Haystack Kind", Expr.parse("1").eval, {"x": object()})
    raises(TypeError, "argument 'variables': 'int' object is not an instance of 'str'", e.eval, {1: 2})
    raises(TypeError, "argument 'variables': 'list' object is not an instance of 'dict'",
           e.eval, [("x", 1)])
    with pytest.raises(TypeError, match="variables"):
        e.eval(tarnwick.HDict())
    with pytest.raises(TypeError, match="Use HDateTime"):
        e.eval_bool({"x": datetime.datetime(2024, 1, 1, tzinfo=datetime.timezone.utc)})
    raises(TypeError, "argument 'source': 'bytes' object is not an instance of 'str'", Expr.parse, b"1")
    with pytest.raises(TypeError):
        e.eval()
    with pytest.raises(TypeError):
        Expr()
    # A dict subclass is accepted.
    assert e.eval(OrderedDict(x=1)) == Number(1)


def test_docs_and_layout():
    assert Expr.__doc__.startswith("Parsed Haystack expression that can be evaluated with variable bindings.")
    assert Expr.parse.__text_signature__ == "(source)"
    assert Expr.eval.__text_signature__ == "($self, variables)"
    assert Expr.eval_number.__doc__.endswith("Returns NaN if the result is not a number.")
    assert Expr.eval_bool.__doc__.endswith("Returns False if the result is not a boolean.")
    assert Expr.variables.__text_signature__ == "($self)"
    assert tarnwick.expr.Expr is Expr
    assert Expr.__module__ == "builtins"
