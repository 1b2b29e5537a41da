"""Conversion between Python objects and Haystack values (through HDict)."""

import datetime as dt
import decimal
import fractions

import pytest

from tarnwick import (NA, Coord, HDateTime, HDict, HGrid, HList, Marker, Number, Ref, Remove,
                      Symbol, Uri, XStr)


def roundtrip(value):
    d = HDict()
    d["v"] = value
    return d["v"]


class Floaty:
    def __float__(self):
        return 2.5


class Indexy:
    def __index__(self):
        return 7


class MyStr(str):
    pass


@pytest.mark.parametrize("value, expected", [
    (None, None),
    (True, True),
    (False, False),
    (1, Number(1)),
    (1.5, Number(1.5)),
    (Floaty(), Number(2.5)),
    (Indexy(), Number(7)),
    (decimal.Decimal("0.5"), Number(0.5)),
    (fractions.Fraction(1, 4), Number(0.25)),
    (2 ** 53 + 1, Number(2.0 ** 53)),
    ("abc", "abc"),
    (MyStr("sub"), "sub"),
    (dt.date(2024, 2, 29), dt.date(2024, 2, 29)),
    (dt.time(12, 30, 15, 123456), dt.time(12, 30, 15, 123456)),
    (dt.time(1, 2, 3, tzinfo=dt.timezone.utc), dt.time(1, 2, 3)),
    (Marker(), Marker()), (NA(), NA()), (Remove(), Remove()),
    (Number(72, "\u00b0F"), Number(72, "\u00b0F")),
    (Ref("a", "A"), Ref("a", "A")), (Uri("u"), Uri("u")), (Symbol("s"), Symbol("s")),
    (XStr("Bin", "x"), XStr("Bin", "x")), (Coord(1.5, 2.5), Coord(1.5, 2.5)),
    (HDateTime(2024, 1, 1, 0, 0, 0, 3600, "Paris"), HDateTime(2024, 1, 1, 0, 0, 0, 3600, "Paris")),
    (HList([1, "a"]), HList([1, "a"])),
    (HDict({"x": 1}), HDict({"x": 1})),
])
def test_values_round_trip(value, expected):
    out = roundtrip(value)
    assert out == expected and type(out) is type(expected)
    if isinstance(value, (Number, HDict, HList, Marker)):
        assert out is not value


def test_ref_keeps_dis_and_bool_is_not_a_number():
    assert roundtrip(Ref("a", "A")).dis == "A"
    assert roundtrip(True) is True
    assert roundtrip(Number(72, "\u00b0F")).unit == "\u00b0F"


def test_grid_value_is_copied():
    g = HGrid()
    g.add_col("a")
    out = roundtrip(g)
    assert out == g and out is not g
    out.add_col("b")
    assert g.num_cols() == 1


@pytest.mark.parametrize("value, exc, message", [
    ({}, TypeError, "Cannot convert Python type 'dict' to Haystack Kind"),
    ([], TypeError, "Cannot convert Python type 'list' to Haystack Kind"),
    ((), TypeError, "Cannot convert Python type 'tuple' to Haystack Kind"),
    (b"x", TypeError, "Cannot convert Python type 'bytes' to Haystack Kind"),
    (10 ** 400, TypeError, "Cannot convert Python type 'int' to Haystack Kind"),
    ("\ud800", TypeError, "Cannot convert Python type 'str' to Haystack Kind"),
    (dt.datetime(2024, 1, 1), TypeError,
     "Use HDateTime for datetime values, not Python datetime directly"),
])
def test_unconvertible(value, exc, message):
    d = HDict({"keep": 1})
    with pytest.raises(exc) as info:
        d["v"] = value
    assert str(info.value) == message and info.value.args == (message,)
    assert d == HDict({"keep": 1})


def test_nested_values_are_independent():
    d = HDict({"inner": HDict({"a": 1})})
    first, second = d["inner"], d["inner"]
    assert first is not second
    first["b"] = 2
    assert second == HDict({"a": 1}) and d["inner"] == HDict({"a": 1})


def test_sub_microsecond_digits_are_dropped():
    from tarnwick import decode_scalar
    assert decode_scalar("text/zinc", "12:30:15.123456999") == dt.time(12, 30, 15, 123456)
