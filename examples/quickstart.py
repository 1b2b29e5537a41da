"""A first tour of tarnwick: build a grid of entities, write it in Zinc, JSON and
the binary format, read it back, and convert a unit.

Run it with the module on the path, for example:

    PYTHONPATH=build/release/src .venv/bin/python examples/quickstart.py
"""

import datetime

import tarnwick as hs

# Entities are HDicts: tag names mapped to Haystack values.  Markers, refs,
# numbers with units and dates all have classes of their own; str, bool,
# int/float, datetime.date and datetime.time convert directly.
site = hs.HDict({
    "id": hs.Ref("site-1", "Main Site"),
    "dis": "Main Site",
    "site": hs.Marker(),
    "area": hs.Number(4500, "m\u00b2"),
    "geoCoord": hs.Coord(51.5074, -0.1278),
    "opened": datetime.date(2019, 4, 1),
})
meter = hs.HDict({
    "id": hs.Ref("meter-1"),
    "dis": "Main Meter",
    "equip": hs.Marker(),
    "siteRef": hs.Ref("site-1"),
})
point = hs.HDict({
    "id": hs.Ref("temp-1"),
    "dis": "Zone Temp",
    "point": hs.Marker(),
    "equipRef": hs.Ref("meter-1"),
    "curVal": hs.Number(72.5, "\u00b0F"),
    "lastUpdate": hs.HDateTime(2024, 1, 15, 10, 30, 0, -18000, "New_York"),
})

# A grid: metadata, columns, rows.  Columns are listed explicitly.
entities = [site, meter, point]
names = sorted({name for e in entities for name in e.keys()})
grid = hs.HGrid.from_parts(hs.HDict({"title": "Quickstart"}),
                           [hs.HCol(n) for n in names], entities)
print(grid)                      # HGrid(cols: [...], rows: 3)

# Text encodings are chosen by MIME type.
zinc = hs.encode_grid("text/zinc", grid)
json = hs.encode_grid("application/json", grid)
print(zinc)
print(json[:80], "...")

# The binary format gives bytes.
data = hs.encode_grid_binary(grid)
print(f"binary: {len(data)} bytes, zinc: {len(zinc)} characters")

# Reading back gives equal grids.
assert hs.decode_grid("text/zinc", zinc) == grid
assert hs.decode_grid("application/json", json) == grid
assert hs.decode_grid_binary(data) == grid

# Rows come back as HDicts; values come back as Python objects.
temp = hs.decode_grid_binary(data)[2]
print(temp.dis(), temp["curVal"], temp["lastUpdate"].dt())

# Units convert between units of one quantity.
celsius = hs.convert(temp["curVal"].val, "\u00b0F", "\u00b0C")
print(f"{temp['curVal']} is {celsius:.2f}\u00b0C ({hs.quantity('\u00b0F')})")

# Failures raise the module's exceptions with the library's message.
try:
    hs.decode_grid("text/zinc", "not zinc")
except hs.CodecError as err:
    print("CodecError:", err)
