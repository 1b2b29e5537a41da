"""What the writers write reads back the same, or the writer refuses it."""

import logging
import os
import re

import pytest

from tarnwick import (CodecError, Coord, HDateTime, HDict, HGrid, HList, Marker, Number, Ref,
                      Remove, SharedGraph, SnapshotWriter, Symbol, Uri, XStr, decode_grid,
                      decode_grid_binary, decode_scalar, encode_grid, encode_grid_binary,
                      encode_scalar)
from tarnwick.graph import load_snapshot

TEXT_CODECS = ["text/zinc", "text/trio", "application/json", "application/json;v=3"]
E_UNITS = ["EUR", "euro", "EGP", "egyptian_pound", "ETB", "ethiopian_birr", "ERN", "EER",
           "energy_efficiency_ratio", "east_caribbean_dollar"]


def one_row(value, name="v"):
    grid = HGrid()
    grid.add_col(name)
    grid.add_row(HDict({name: value}))
    return grid


def read_back(codec, grid):
    if codec == "binary":
        return decode_grid_binary(encode_grid_binary(grid))
    return decode_grid(codec, encode_grid(codec, grid))


@pytest.mark.parametrize("codec", TEXT_CODECS + ["binary"])
@pytest.mark.parametrize("unit", E_UNITS)
def test_units_beginning_with_e_read_back(codec, unit):
    for val in [5, -1.5, 0, float("inf")]:
        value = Number(val, unit)
        assert read_back(codec, one_row(value))[0]["v"] == value
    assert decode_scalar("text/zinc", "5EUR") == Number(5, "EUR")
    assert decode_scalar("text/zinc", "1e3") == Number(1000)


@pytest.mark.parametrize("value, message", [
    (Number(1, "m s"), 'unit "m s" cannot be written as Zinc'),
    (Ref("x,y"), 'ref id "x,y" cannot be written as Zinc'),
    (XStr("bin", "x"), 'XStr type name "bin" cannot be written as Zinc'),
    (Symbol("p q"), 'symbol "p q" cannot be written as Zinc'),
    (HDateTime(2024, 1, 1, 0, 0, 0, 0, "New York"),
     'time zone name "New York" cannot be written as Zinc'),
    (HDict({"x y": Marker()}), 'tag name "x y" cannot be written as Zinc'),
    (HDict({"a\nb": Marker()}), 'tag name "a\\nb" cannot be written as Zinc'),
    (Coord(91, 0), "coord C(91,0) cannot be written as Zinc (latitude within -90..90 and "
                   "longitude within -180..180)"),
])
def test_zinc_refuses_what_it_cannot_read_back(value, message):
    for codec in ["text/zinc", "text/trio"]:
        with pytest.raises(CodecError) as info:
            encode_grid(codec, one_row(value))
        assert str(info.value) == "encoding error: " + message
    with pytest.raises(CodecError) as info:
        encode_scalar("text/zinc", value)
    assert str(info.value) == "encoding error: " + message


@pytest.mark.parametrize("codec", TEXT_CODECS + ["binary"])
@pytest.mark.parametrize("value", [
    Number(1, "m s"), Ref("x,y"), XStr("bin", "x"), Symbol("p q"), Uri("a`b\\c\nd\\:e"),
    HDateTime(2024, 1, 1, 0, 0, 0, 0, "New York"), HDateTime(9999, 12, 31, 23, 0, 0, -7200, "X"),
    HDict({"x y": Marker(), "a,b": 1}), Coord(-0.0, 0.0),
])
def test_hostile_values_read_back_or_are_refused(codec, value):
    grid = one_row(value)
    try:
        back = read_back(codec, grid)
    except CodecError as e:
        assert str(e).startswith("encoding error: ")
        return
    assert back[0]["v"] == value


def test_deep_values_are_refused_where_they_are_built():
    v = HList([1])
    depth = 1
    with pytest.raises(ValueError) as info:
        for _ in range(40_000):
            v = HList([v])
            depth += 1
    assert str(info.value) == "value nested more than 100 levels deep (lists, dicts and grids)"
    # Lists of 100 nested values are the deepest values: the list that holds
    # them is no value itself.
    assert depth == 101
    with pytest.raises(ValueError):
        encode_scalar("text/zinc", v)
    with pytest.raises(ValueError):
        HDict({"x": v})
    inner = v[0]
    assert decode_scalar("text/zinc", encode_scalar("text/zinc", inner)) == inner
    del v, inner


def test_coord_negative_zero_equals_and_hashes_like_zero():
    assert Coord(0.0, 1) == Coord(-0.0, 1)
    assert hash(Coord(0.0, 1)) == hash(Coord(-0.0, 1))
    assert hash(Coord(1, -0.0)) == hash(Coord(1, 0.0))
    assert len({Coord(0.0, 0.0), Coord(-0.0, -0.0)}) == 1


def test_snapshot_refuses_what_it_cannot_load_back(tmp_path):
    w = SnapshotWriter(str(tmp_path), 2)
    g = SharedGraph()
    g.add(HDict({"id": Ref("a"), "price": Number(5, "EUR")}))
    first = w.write(g)
    with open(first, "rb") as f:
        kept = f.read()
    for tag, value in [("unit", Number(1, "m s")), ("x y", Marker()), ("empty", None)]:
        g.update("a", HDict({tag: value}))
        with pytest.raises(RuntimeError) as info:
            w.write(g)
        assert f"entity @a, tag '{tag}'" in str(info.value)
        g.update("a", HDict({tag: Remove()}))
        assert sorted(os.listdir(tmp_path)) == [os.path.basename(first)]
        with open(first, "rb") as f:
            assert f.read() == kept
    dst = SharedGraph()
    meta = load_snapshot(first, dst)
    assert meta.skipped_rows == 0
    assert dst.get("a")["price"] == Number(5, "EUR")


def test_snapshot_load_reports_skipped_rows(tmp_path, caplog):
    w = SnapshotWriter(str(tmp_path))
    src = SharedGraph()
    for i in range(3):
        src.add(HDict({"id": Ref(f"e{i}"), "n": Number(i)}))
    path = w.write(src)
    dst = SharedGraph()
    dst.add(HDict({"id": Ref("e1"), "n": Number(99)}))
    with caplog.at_level(logging.WARNING, logger="tarnwick.graph"):
        meta = load_snapshot(path, dst)
    assert meta.skipped_rows == 1
    assert dst.get("e1")["n"] == Number(99)
    messages = [r.getMessage() for r in caplog.records]
    assert len(messages) == 1
    assert re.fullmatch(f"snapshot {re.escape(path)}: skipped row [0-2]: @e1: "
                        "entity already exists: e1", messages[0])
