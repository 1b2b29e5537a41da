"""Unit conversion and lookups."""

import pytest

import tarnwick
from tarnwick import base_unit, compatible, convert, quantity


@pytest.mark.parametrize("val, src, dst, expected", [
    (212, "\u00b0F", "\u00b0C", 100.0),
    (0, "celsius", "K", 273.15),
    (100, "\u00b0C", "\u00b0F", 211.99999999999997),
    (212, "\u00b0F", "\u00b0F", 211.99999999999997),  # no shortcut for equal units
    (1.5, "kW", "W", 1500.0),
    (2, "km", "meter", 2000.0),
])
def test_convert(val, src, dst, expected):
    out = convert(val, src, dst)
    assert isinstance(out, float) and out == expected


@pytest.mark.parametrize("src, dst, message", [
    ("\u00b0F", "m", "incompatible units: fahrenheit and meter"),
    ("nope", "also-nope", "unknown unit: nope"),
    ("\u00b0F", "nope", "unknown unit: nope"),
])
def test_convert_errors(src, dst, message):
    with pytest.raises(ValueError) as info:
        convert(1, src, dst)
    assert str(info.value) == message and info.value.args == (message,)
    assert not isinstance(info.value, tarnwick.HaystackError)


def test_argument_forms():
    class Half:
        def __float__(self):
            return 0.5
    assert convert(Half(), "kW", "W") == 500.0
    assert convert(val=1, from_unit="kW", to_unit="W") == 1000.0
    with pytest.raises(TypeError, match="^argument 'val': "):
        convert("1", "kW", "W")
    with pytest.raises(TypeError, match="^argument 'to_unit': "):
        convert(1, "kW", None)
    with pytest.raises(TypeError, match="^argument 'qty': "):
        base_unit(5)


def test_lookups():
    assert (quantity("\u00b0F"), quantity("nope")) == ("temperature", None)
    assert (base_unit("temperature"), base_unit("length"), base_unit("nope")) == \
        ("celsius", "meter", None)
    assert compatible("kW", "W") and not compatible("\u00b0F", "kW")
    assert tarnwick.units.convert(1, "kW", "W") == convert(1, "kW", "W")
    assert not compatible("nope", "nope")


def test_unit_without_conversion_factor():
    # "%" is in the database but has no conversion factor
    with pytest.raises(ValueError, match="^unknown unit: %$"):
        convert(1, "%", "%")
    assert not compatible("%", "%")
