"""Codec functions, with round-trip properties over generated grids."""

import datetime as dt

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import tarnwick
from tarnwick import (NA, CodecError, Coord, HCol, HDateTime, HDict, HGrid, HList, Marker,
                      Number, Ref, Remove, Symbol, Uri, XStr, decode_dict_binary, decode_grid,
                      decode_grid_binary, decode_scalar, encode_dict_binary, encode_grid,
                      encode_grid_binary, encode_scalar)

TEXT_CODECS = ["text/zinc", "application/json", "application/json;v=3"]
UNITS = [None, "m", "kW", "\u00b0F", "%", "m\u00b3/h", "kWh"]
ZONES = ["UTC", "New_York", "London", "Paris", "Tokyo", "GMT+5", "Los_Angeles"]
ID_CHARS = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_:-.~"

tag_names = st.from_regex(r"[a-z][a-zA-Z0-9_]{0,8}", fullmatch=True)
ids = st.text(ID_CHARS, min_size=1, max_size=12)
finite = st.floats(allow_nan=False, allow_infinity=False)
texts = st.text(max_size=20)
URI_CHARS = st.characters(exclude_categories=("Cs",), exclude_characters="\r\n")

scalars = st.one_of(
    st.just(Marker()), st.just(NA()), st.just(Remove()), st.booleans(),
    st.builds(Number, finite, st.sampled_from(UNITS)),
    texts,
    st.builds(Ref, ids, st.one_of(st.none(), texts)),
    st.builds(Uri, st.text(URI_CHARS, max_size=20)),
    st.builds(Symbol, ids.filter(lambda s: s[0].isalpha())),
    st.dates(),
    st.times(),
    st.builds(lambda d, h, m, s, off, tz: HDateTime(d.year, d.month, d.day, h, m, s, off, tz),
              st.dates(min_value=dt.date(1900, 1, 2), max_value=dt.date(2100, 12, 30)),
              st.integers(0, 23), st.integers(0, 59), st.integers(0, 59),
              st.integers(-50400, 50400).map(lambda s: s - s % 900),
              st.sampled_from(ZONES)),
    st.builds(Coord, st.floats(-90, 90), st.floats(-180, 180)),
    st.builds(XStr, st.sampled_from(["Bin", "Hex", "Span", "Blob"]), texts),
)
values = st.one_of(scalars, st.lists(scalars, max_size=3).map(HList),
                   st.dictionaries(tag_names, scalars, max_size=3).map(HDict))
rows = st.lists(st.dictionaries(tag_names, values, min_size=1, max_size=5), max_size=4)


def grid_of(row_dicts, meta=None):
    names = sorted({n for r in row_dicts for n in r})
    return HGrid.from_parts(HDict(meta or {}), [HCol(n) for n in names],
                            [HDict(r) for r in row_dicts])


@settings(max_examples=150, deadline=None)
@given(rows, st.sampled_from(TEXT_CODECS))
def test_text_codecs_round_trip_grids(row_dicts, codec):
    grid = grid_of(row_dicts, {"title": "t"})
    assert decode_grid(codec, encode_grid(codec, grid)) == grid


@settings(max_examples=100, deadline=None)
@given(rows)
def test_trio_round_trips_rows(row_dicts):
    # Trio carries entities only: grid meta and column meta are not written.
    grid = grid_of(row_dicts)
    assert decode_grid("text/trio", encode_grid("text/trio", grid)).rows() == grid.rows()


@settings(max_examples=150, deadline=None)
@given(rows, st.dictionaries(tag_names, values, max_size=3))
def test_binary_round_trips_grids_and_dicts(row_dicts, meta):
    grid = grid_of(row_dicts, meta)
    data = encode_grid_binary(grid)
    assert isinstance(data, bytes) and data[:3] == b"HBF"
    assert decode_grid_binary(data) == grid
    for r in row_dicts:
        d = HDict(r)
        assert decode_dict_binary(encode_dict_binary(d)) == d


@settings(max_examples=150, deadline=None)
@given(values, st.sampled_from(TEXT_CODECS))
def test_scalars_round_trip(value, codec):
    assert decode_scalar(codec, encode_scalar(codec, value)) == value


def test_binary_drops_sub_millisecond_digits():
    src = decode_scalar("text/zinc", "2024-01-15T10:30:00.123456-05:00 New_York")
    grid = HGrid()
    grid.add_col("t")
    grid.add_row(HDict({"t": src, "time": dt.time(1, 2, 3, 456789)}))
    row = decode_grid_binary(encode_grid_binary(grid))[0]
    assert row["t"] == decode_scalar("text/zinc", "2024-01-15T10:30:00.123-05:00 New_York")
    assert row["t"] != src
    assert row["time"] == dt.time(1, 2, 3, 456789)


def test_encode_and_decode_examples():
    grid = HGrid()
    grid.add_col("id")
    grid.add_col("dis")
    grid.add_row(HDict({"id": Ref("a"), "dis": "A"}))
    assert encode_grid("text/zinc", grid) == 'ver:"3.0"\nid,dis\n@a,"A"\n'
    assert encode_grid("text/csv", grid) == 'id,dis\n@a,"A"\n' or \
        encode_grid("text/csv", grid).startswith('"id"')
    assert decode_scalar("text/zinc", "72.5\u00b0F") == Number(72.5, "\u00b0F")
    a = decode_scalar("text/zinc", "@x")
    assert a == Ref("x") and a is not decode_scalar("text/zinc", "@x")
    one = decode_grid("text/zinc", 'ver:"3.0"\na\n1\n')
    assert one is not decode_grid("text/zinc", 'ver:"3.0"\na\n1\n') and one[0]["a"] == Number(1)


@pytest.mark.parametrize("name", ["TEXT/ZINC", "text/zinc ", "application/json; v=3",
                                  "text/plain"])
def test_unknown_codec_names(name):
    with pytest.raises(CodecError) as info:
        decode_grid(name, "")
    assert str(info.value) == (f"unknown codec: '{name}' (try 'text/zinc', 'application/json', "
                               "'text/trio')")
    with pytest.raises(CodecError) as info:
        encode_grid(name, HGrid())
    assert str(info.value).startswith(f"unknown codec: '{name}' (try")
    with pytest.raises(CodecError) as info:
        decode_scalar(name, "")
    assert str(info.value) == f"unknown codec: '{name}'"


def test_codec_failures():
    with pytest.raises(CodecError) as info:
        decode_grid("text/csv", "a,b\n1,2\n")
    assert str(info.value) == "parse error at position 0: CSV decode not supported"
    # the codec name is checked before the value is converted
    with pytest.raises(CodecError, match="^unknown codec: 'nope'$"):
        encode_scalar("nope", {})
    with pytest.raises(TypeError, match="^Cannot convert Python type 'dict' to Haystack Kind$"):
        encode_scalar("text/zinc", {})
    with pytest.raises(CodecError):
        decode_scalar("text/zinc", "@@@")
    with pytest.raises(CodecError):
        decode_grid("application/json", "{")
    with pytest.raises(UnicodeEncodeError):
        decode_grid("text/zinc", "\ud800")


def test_binary_argument_and_input_errors():
    with pytest.raises(TypeError) as info:
        decode_grid_binary(bytearray(b"HBF\x01\x00"))
    assert str(info.value) == "argument 'data': 'bytearray' object is not an instance of 'bytes'"
    with pytest.raises(TypeError, match="^argument 'data': "):
        decode_dict_binary("HBF")
    with pytest.raises(TypeError, match="^argument 'dict': "):
        encode_dict_binary({})
    for bad in [b"", b"HB", b"XXXXXXXX", b"HBF\x01\x00\x11", b"HBF\x01\x01garbage"]:
        with pytest.raises(CodecError):
            decode_grid_binary(bad)
    with pytest.raises(CodecError, match="^invalid HBF magic header$"):
        decode_grid_binary(b"XXXXXXXX")


def test_deep_nesting_is_refused_not_crashing():
    deep = "[" * 100_000
    for codec in ["text/zinc", "application/json"]:
        with pytest.raises(CodecError):
            decode_scalar(codec, deep)


def test_encoders_leave_arguments_unchanged():
    grid = HGrid()
    grid.add_col("a")
    grid.add_row(HDict({"a": 1}))
    before = HGrid.from_parts(grid.meta(), grid.cols(), grid.rows())
    for codec in TEXT_CODECS + ["text/trio", "text/csv"]:
        encode_grid(codec, grid)
    encode_grid_binary(grid)
    assert grid == before
    assert tarnwick.codecs.encode_grid("text/zinc", grid) == encode_grid("text/zinc", grid)


@settings(max_examples=300, deadline=None)
@given(rows, st.data())
def test_damaged_input_fails_cleanly(row_dicts, data):
    """Malformed bytes and text give a CodecError (or a value), never a crash."""
    grid = grid_of(row_dicts)
    blob = bytearray(encode_grid_binary(grid))
    for _ in range(data.draw(st.integers(1, 4))):
        at = data.draw(st.integers(0, len(blob) - 1))
        blob[at] = data.draw(st.integers(0, 255))
    cut = data.draw(st.integers(0, len(blob)))
    for damaged in (bytes(blob), bytes(blob[:cut])):
        for decode in (decode_grid_binary, decode_dict_binary):
            try:
                decode(damaged)
            except CodecError:
                pass
    codec = data.draw(st.sampled_from(TEXT_CODECS + ["text/trio"]))
    text = encode_grid(codec, grid)
    cut = data.draw(st.integers(0, len(text)))
    noise = data.draw(st.text(max_size=5))
    for damaged in (text[:cut], text[:cut] + noise + text[cut:]):
        for decode in (decode_grid, decode_scalar):
            try:
                decode(codec, damaged)
            except CodecError:
                pass


@pytest.mark.parametrize("codec", TEXT_CODECS + ["text/trio", "text/csv"])
def test_encoded_text_holds_every_character_wherever_it_falls(codec):
    # Plain ASCII texts and texts with wider characters at any place (the
    # ends of eight- and 64-byte blocks included) come out whole; Latin-1
    # letters may come before still wider characters.
    for wide in ["", "\u00e9", "\u00ff\u0080", "\u20ac", "\U0001f600", "\u00e9x\u20ac",
                 "\u00e9" * 9 + "\U0001f600"]:
        for at in range(0, 140, 7):
            text = "a" * at + wide + "z" * (at % 9)
            grid = HGrid.from_parts(HDict(), [HCol("s")], [HDict({"s": text})])
            out = encode_grid(codec, grid)
            assert out.isascii() == (wide == "")
            assert text in out.replace('\\"', '"')
            if codec != "text/csv":
                assert decode_grid(codec, out) == grid
    assert encode_scalar("text/zinc", "") == '""'


def test_texts_past_32_mib_come_out_whole():
    for tail in ["", "\u00b0F"]:
        text = "x" * (33 << 20) + tail
        grid = HGrid.from_parts(HDict(), [HCol("s")], [HDict({"s": text})])
        out = encode_grid("text/zinc", grid)
        assert out == f'ver:"3.0"\ns\n"{text}"\n'
        assert decode_grid("text/zinc", out)[0]["s"] == text


def test_decoders_read_every_kind_of_str():
    # ASCII, Latin-1 (any place, either end of eight-byte blocks included),
    # wider characters, and str subclasses.
    class Text(str):
        pass
    for wide in ["", "\u00e9", "\u0080\u00ff", "\u20ac", "\U0001f600"]:
        for at in range(0, 40, 3):
            value = "a" * at + wide + "b" * (at % 11)
            for text in [f'"{value}"', Text(f'"{value}"')]:
                assert decode_scalar("text/zinc", text) == value
                assert decode_scalar("application/json", text) == value
    grid = decode_grid("text/zinc", Text('ver:"3.0"\nu\n"\u00b0F"\n'))
    assert grid[0]["u"] == "\u00b0F"
