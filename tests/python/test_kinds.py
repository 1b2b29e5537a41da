"""The scalar value classes and HDateTime."""

import datetime as dt
import math
import struct

import pytest

from tarnwick import NA, Coord, HDateTime, Marker, Number, Ref, Remove, Symbol, Uri, XStr


def siphash13(data: bytes) -> int:
    """Reference SipHash-1-3 with a zero key, as a signed 64-bit value."""
    mask = (1 << 64) - 1

    def rotl(x, b):
        return ((x << b) | (x >> (64 - b))) & mask

    v0, v1, v2, v3 = (0x736F6D6570736575, 0x646F72616E646F6D, 0x6C7967656E657261,
                      0x7465646279746573)

    def rnd():
        nonlocal v0, v1, v2, v3
        v0 = (v0 + v1) & mask; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32)
        v2 = (v2 + v3) & mask; v3 = rotl(v3, 16); v3 ^= v2
        v0 = (v0 + v3) & mask; v3 = rotl(v3, 21); v3 ^= v0
        v2 = (v2 + v1) & mask; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32)

    tail = len(data) % 8
    for i in range(0, len(data) - tail, 8):
        m = int.from_bytes(data[i:i + 8], "little")
        v3 ^= m; rnd(); v0 ^= m
    m = int.from_bytes(data[len(data) - tail:], "little") | ((len(data) & 0xFF) << 56)
    v3 ^= m; rnd(); v0 ^= m
    v2 ^= 0xFF
    rnd(); rnd(); rnd()
    h = v0 ^ v1 ^ v2 ^ v3
    h = h - (1 << 64) if h >= 1 << 63 else h
    return -2 if h == -1 else h


def text(s):
    return s.encode() + b"\xff"


def f64(x):
    return struct.pack("<d", x)


def opt(s):
    return struct.pack("<Q", 0) if s is None else struct.pack("<Q", 1) + text(s)


@pytest.mark.parametrize("obj, data", [
    (Number(72.5, "\u00b0F"), f64(72.5) + opt("\u00b0F")),
    (Number(1), f64(1.0) + opt(None)),
    (Ref("a", "One"), text("a")),
    (Uri("http://x"), text("http://x")),
    (Symbol("hot-water"), text("hot-water")),
    (XStr("Bin", "text/plain"), text("Bin") + text("text/plain")),
    (Coord(37.5, -77.25), f64(37.5) + f64(-77.25)),
])
def test_keyed_hash(obj, data):
    assert hash(obj) == siphash13(data)


def test_negative_zero_hashes_like_zero():
    assert Number(-0.0) == Number(0.0)
    assert hash(Number(-0.0)) == hash(Number(0.0))
    assert hash(Number(-0.0, "m")) == hash(Number(0.0, "m"))


def test_marker_na_remove():
    assert Marker() == Marker() and Marker() is not Marker()
    assert (hash(Marker()), hash(NA()), hash(Remove())) == (0, 1, 2)
    assert (Marker() == NA(), Marker() != NA(), Marker() < 5, Marker() >= Marker()) == \
        (False, True, False, False)
    assert (bool(Marker()), bool(NA()), bool(Remove())) == (True, False, False)
    assert (str(Marker()), str(NA()), str(Remove())) == ("\u2713", "NA", "remove")
    assert (repr(Marker()), repr(NA()), repr(Remove())) == ("Marker()", "NA()", "Remove()")


@pytest.mark.parametrize("obj, s, r", [
    (Number(72), "72", "Number(72)"),
    (Number(72.5, "\u00b0F"), "72.5\u00b0F", "Number(72.5, '\u00b0F')"),
    (Number(-0.0), "-0", "Number(-0)"),
    (Number(1e21), "1" + "0" * 21, "Number(1" + "0" * 21 + ")"),
    (Number(1e-7), "0.0000001", "Number(0.0000001)"),
    (Number(math.inf), "INF", "Number(inf)"),
    (Number(-math.inf, "m"), "-INFm", "Number(-inf, 'm')"),
    (Number(math.nan), "NaN", "Number(NaN)"),
    (Ref("a", "One"), "@a 'One'", "Ref('a', 'One')"),
    (Ref("it's"), "@it's", "Ref('it's')"),
    (Uri("http://x"), "http://x", "Uri('http://x')"),
    (Symbol(""), "^", "Symbol('')"),
    (XStr("Bin", "text/plain"), 'Bin("text/plain")', "XStr('Bin', 'text/plain')"),
    (Coord(37.5, -77.25), "C(37.5,-77.25)", "Coord(37.5, -77.25)"),
])
def test_texts(obj, s, r):
    assert (str(obj), repr(obj)) == (s, r)


def test_number_fields_and_conversions():
    n = Number(72)
    assert n.val == 72.0 and isinstance(n.val, float) and n.unit is None
    assert Number(True).val == 1.0
    assert Number(1, "").unit == "" and Number(1, "") != Number(1)
    assert float(Number(1.5, "m")) == 1.5
    assert int(Number(-1.7)) == -1
    assert int(Number(2.0 ** 63)) == 2 ** 63 - 1
    assert int(Number(-(2.0 ** 63))) == -(2 ** 63)
    for bad in [math.inf, math.nan, 1e19]:
        with pytest.raises(OverflowError, match="^Number value out of range for integer "
                                                "conversion$"):
            int(Number(bad))
    with pytest.raises(AttributeError):
        n.val = 2
    with pytest.raises(TypeError, match="^argument 'val': "):
        Number("72")
    with pytest.raises(TypeError, match="^argument 'unit': "):
        Number(72, 5)
    with pytest.raises(OverflowError):
        Number(10 ** 400)


def test_number_comparison():
    assert Number(1, "m") == Number(1.0, "m")
    assert Number(1, "m") != Number(1, "ft")
    assert not (Number(1, "m") < Number(2, "ft")) and not (Number(1, "m") > Number(2, "ft"))
    assert Number(1) < Number(2) and Number(2) >= Number(2)
    nan = Number(math.nan)
    assert nan != Number(math.nan) and hash(nan) == hash(Number(math.nan))
    assert not (nan < Number(1))
    assert (Number(1) == 1, Number(1) != 1) == (False, True)
    with pytest.raises(TypeError):
        Number(1) < 1  # noqa: B015


def test_other_scalar_comparisons():
    assert Ref("a", "One") == Ref("a", "Two") and hash(Ref("a", "One")) == hash(Ref("a"))
    assert not (Ref("a") < Ref("b"))
    assert not (Uri("a") < Uri("b")) and Uri("a") != "a"
    items = [Uri("b"), Uri("a")]
    assert sorted(items) == items
    assert XStr("Bin", "x") != XStr("Hex", "x")
    assert Coord(math.nan, 0) != Coord(math.nan, 0)
    assert Symbol("a") == Symbol("a")


NY = (2024, 1, 15, 10, 30, 0, -18000, "New_York")


def test_hdatetime_basics():
    a = HDateTime(*NY)
    assert str(a) == "2024-01-15T10:30:00-05:00 New_York"
    assert repr(a) == "HDateTime(2024-01-15T10:30:00-05:00 New_York)"
    assert a.tz_name == "New_York"
    assert a.dt() == dt.datetime(2024, 1, 15, 10, 30,
                                 tzinfo=dt.timezone(dt.timedelta(seconds=-18000)))
    assert a.dt().utcoffset() == dt.timedelta(seconds=-18000)
    b = HDateTime(2024, 1, 15, 15, 30, 0, 0, "New_York")
    assert a == b and hash(a) == hash(b) and str(a) != str(b)
    c = HDateTime(2024, 1, 15, 15, 30, 0, 0, "UTC")
    d = HDateTime(2024, 1, 15, 15, 30, 0, 0, "London")
    assert (c == d, c < d, c > d, c <= d, c >= d) == (False, False, False, True, True)
    assert HDateTime(2024, 1, 1, 0, 0, 0, 0, "UTC") < HDateTime(2024, 1, 1, 0, 0, 1, 0, "UTC")
    assert HDateTime(2024, 1, 1, 0, 0, 0, 0, "UTC") != \
        dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
    assert HDateTime(2024, 2, 29, 0, 0, 0, 86399, "").tz_name == ""


@pytest.mark.parametrize("args, message", [
    ((2024, 1, 1, 0, 0, 0, 86400, "x"), "invalid timezone offset"),
    ((2024, 1, 1, 0, 0, 0, -86400, "x"), "invalid timezone offset"),
    ((2024, 13, 1, 0, 0, 0, 90000, "x"), "invalid timezone offset"),
    ((2024, 2, 30, 0, 0, 0, 0, "x"), "invalid datetime"),
    ((2023, 2, 29, 0, 0, 0, 0, "x"), "invalid datetime"),
    ((2024, 0, 1, 0, 0, 0, 0, "x"), "invalid datetime"),
    ((2024, 1, 0, 0, 0, 0, 0, "x"), "invalid datetime"),
    ((2024, 1, 1, 24, 0, 0, 0, "x"), "invalid datetime"),
    ((2024, 1, 1, 0, 60, 0, 0, "x"), "invalid datetime"),
    ((2024, 1, 1, 0, 0, 60, 0, "x"), "invalid datetime"),
    ((262143, 1, 1, 0, 0, 0, 0, "x"), "invalid datetime"),
    ((262142, 12, 31, 23, 59, 59, -86399, "x"), "invalid datetime"),  # UTC leaves the range
])
def test_hdatetime_invalid(args, message):
    with pytest.raises(ValueError) as info:
        HDateTime(*args)
    assert str(info.value) == message


def test_hdatetime_argument_errors_and_extremes():
    with pytest.raises(OverflowError):
        HDateTime(2024, -1, 1, 0, 0, 0, 0, "x")
    with pytest.raises(OverflowError):
        HDateTime(2 ** 40, 1, 1, 0, 0, 0, 0, "x")
    with pytest.raises(TypeError, match="^argument 'tz_name': "):
        HDateTime(2024, 1, 1, 0, 0, 0, 0, None)
    with pytest.raises(TypeError, match="^argument 'hour': "):
        HDateTime(2024, 1, 1, 1.5, 0, 0, 0, "x")
    year0 = HDateTime(0, 1, 1, 0, 0, 0, 0, "UTC")
    assert str(year0).startswith("0000-01-01")
    with pytest.raises(ValueError):
        year0.dt()
    assert str(HDateTime(-262143, 1, 1, 0, 0, 0, 0, "x")).startswith("-262143-01-01T")
