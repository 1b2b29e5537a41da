"""Throughput of the module as Python sees it, on the generated entity grid.

Run by `make bench` (or: PYTHONPATH=build/release/src python bench/bench_python.py
[--rows N] [--repeat K] [--cpp-bench DIR | --no-cpp]).  The grid holds the same
rows as the C++ benchmarks' shared grid (bench/gen_grid.hpp): 50 sites, 5,000
equips and 94,950 points for 100,000 rows.  It is written here as Zinc text and
decoded by the module; the texts that the module then writes are byte for byte
those that the C++ benchmarks read.

Every figure is the best of K runs (wall clock): codec figures in MB/s of the
encoded text (UTF-8 bytes), row iteration in microseconds a row, graph figures
in entities a second or microseconds an operation.  A decode is timed without
freeing the grid it made (freed between runs), and "+ free" with it.  The
encoded texts hold characters past ASCII (degree and square signs), so each
decode includes the str's conversion to UTF-8, as for a str read fresh from a
file or a socket.

With 100,000 rows, the codec figures are set beside those of the C++
benchmarks for the same work (bench_zinc, bench_json, bench_hbf next to the
module's build folder, or --cpp-bench DIR): the codec runs go in K rounds,
each followed by one run of every C++ twin, so that both sides are timed in
the same minute on the same machine; the best of each is shown.
"""

import argparse
import json
import os
import subprocess
import time

import tarnwick
from tarnwick import EntityGraph, HDict, Number, Ref, decode_grid, encode_grid

COLS = ["id", "dis", "site", "equip", "point", "sensor", "sp", "siteRef", "equipRef", "curVal",
        "area", "kind", "unit", "tz", "installed", "mod", "tags", "geoCoord", "doc"]


def zinc_str(s):
    return '"' + s.replace("\\", "\\\\").replace('"', '\\"').replace("\n", "\\n") + '"'


def zinc_num(v, unit=""):
    text = repr(float(v))
    if text.endswith(".0"):
        text = text[:-2]
    return text + unit


def entity_zinc(rows):
    """The Zinc text of the generated grid (the rows of bench/gen_grid.hpp)."""
    out = ['ver:"3.0" dis:"Generated entities" view:"entities"\n', ",".join(COLS), "\n"]
    for i in range(rows):
        n = str(i)
        site, equip = i // 2000, i // 20
        cells = {}
        if i % 2000 == 0:
            cells["id"] = f'@s.{site} "Site {site}"'
            cells["dis"] = zinc_str(f"Site {site}")
            cells["site"] = "M"
            cells["area"] = zinc_num(12000.0 + site, "ft\u00b2")
            cells["tz"] = zinc_str("New_York")
            cells["geoCoord"] = f"C({40.7128 + site / 100!r},-74.006)"
        elif i % 20 == 0:
            cells["id"] = f'@e.{equip} "AHU-{equip}"'
            cells["dis"] = zinc_str(f"AHU-{equip}")
            cells["equip"] = "M"
            cells["siteRef"] = f"@s.{site}"
            cells["installed"] = "2019-03-14"
            cells["tags"] = '["ahu","hvac",3]'
            cells["doc"] = zinc_str(f'Air handler "{n}"\nServes floor {equip % 7}')
        else:
            cells["id"] = f'@p.{n} "AHU-{equip} Point {n}"'
            cells["dis"] = zinc_str(f"Discharge Air Temp {n}")
            cells["point"] = "M"
            cells["sensor" if i % 3 else "sp"] = "M"
            cells["siteRef"] = f"@s.{site}"
            cells["equipRef"] = f"@e.{equip}"
            cells["curVal"] = zinc_num(55.0 + (i % 1000) / 8.0, "\u00b0F")
            cells["kind"] = zinc_str("Number")
            cells["unit"] = zinc_str("\u00b0F")
            frac = ("", ".25", ".5", ".75")[i % 4]
            cells["mod"] = (f"2024-{1 + i % 12:02d}-{1 + i % 28:02d}T{i % 24:02d}:{i % 60:02d}:"
                            f"{i % 60:02d}{frac}-05:00 New_York")
            if i % 5 == 0:
                cells["tags"] = '["temp","air",1.5kW]'
        out.append(",".join(cells.get(c, "") for c in COLS))
        out.append("\n")
    return "".join(out)


def best(fn, repeat):
    times = []
    result = None
    for _ in range(repeat):
        t0 = time.perf_counter()
        result = fn()
        times.append(time.perf_counter() - t0)
    return min(times), result


def timed_once(fn):
    """(time of fn(), time of fn() plus dropping its result)."""
    t0 = time.perf_counter()
    r = fn()
    t1 = time.perf_counter()
    del r
    return t1 - t0, time.perf_counter() - t0


# Each Python figure and the C++ benchmark (executable, name) timing the same
# work on the same grid.
CPP_TWINS = {
    ("Zinc", "encode"): ("bench_zinc", "BM_ZincEncodeGrid100k"),
    ("Zinc", "decode"): ("bench_zinc", "BM_ZincDecodeGrid100k"),
    ("Zinc", "decode + free"): ("bench_zinc", "BM_ZincDecodeAndFreeGrid100k"),
    ("JSON v3", "encode"): ("bench_json", "BM_Json3EncodeGrid100k"),
    ("JSON v3", "decode + free"): ("bench_json", "BM_Json3DecodeGrid100k"),
    ("JSON v4", "encode"): ("bench_json", "BM_Json4EncodeGrid100k"),
    ("JSON v4", "decode + free"): ("bench_json", "BM_Json4DecodeGrid100k"),
    ("binary", "encode"): ("bench_hbf", "BM_HbfEncodeGrid100k"),
    ("binary", "decode"): ("bench_hbf", "BM_HbfDecodeGrid100kReadOnly"),
    ("binary", "decode + free"): ("bench_hbf", "BM_HbfDecodeGrid100k"),
}


def cpp_round(bench_dir, best_of):
    """Runs each benchmark of CPP_TWINS once, keeping the best time in seconds
    by name in `best_of`; False when the executables are not there."""
    by_exe = {}
    for exe, name in CPP_TWINS.values():
        by_exe.setdefault(exe, []).append(name)
    found = False
    for exe, names in by_exe.items():
        path = os.path.join(bench_dir, exe)
        if not os.access(path, os.X_OK):
            continue
        found = True
        cmd = [path, "--benchmark_filter=^(" + "|".join(names) + ")$",
               "--benchmark_min_time=0.000001", "--benchmark_format=json"]
        run = subprocess.run(cmd, capture_output=True, text=True, check=True)
        scale = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
        for b in json.loads(run.stdout)["benchmarks"]:
            t = b["real_time"] * scale[b["time_unit"]]
            name = b["run_name"]
            best_of[name] = min(best_of.get(name, t), t)
    return found


def codec_figures(grid, k, between):
    """Prints the codec table; returns {(codec, work): seconds}.  The runs go
    in k rounds of one run each, with `between()` called after each round."""
    codecs = [("Zinc", "text/zinc"), ("JSON v3", "application/json;v=3"),
              ("JSON v4", "application/json")]
    texts = {name: encode_grid(codec, grid) for name, codec in codecs}
    blob = tarnwick.encode_grid_binary(grid)
    for name, codec in codecs:
        assert len(decode_grid(codec, texts[name])) == len(grid)
    assert len(tarnwick.decode_grid_binary(blob)) == len(grid)
    work = []
    for name, codec in codecs:
        work.append((name, lambda codec=codec: encode_grid(codec, grid),
                     lambda codec=codec, name=name: decode_grid(codec, texts[name])))
    work.append(("binary", lambda: tarnwick.encode_grid_binary(grid),
                 lambda: tarnwick.decode_grid_binary(blob)))
    figures = {}

    def keep(key, t):
        figures[key] = min(figures.get(key, t), t)
    for _ in range(k):
        for name, enc, dec in work:
            keep((name, "encode"), timed_once(enc)[1])
            call, total = timed_once(dec)
            keep((name, "decode"), call)
            keep((name, "decode + free"), total)
        between()

    print(f"{'codec':<22}{'size MB':>9}{'encode MB/s':>13}{'decode MB/s':>13}"
          f"{'encode ms':>11}{'decode ms':>11}{'+ free ms':>11}")
    sizes = {name: len(texts[name].encode()) / 1e6 for name, _ in codecs}
    # The binary form is compressed: its MB/s are of the compressed bytes.
    sizes["binary"] = len(blob) / 1e6
    for name, _, _ in work:
        size = sizes[name]
        enc_t, dec_t = figures[(name, "encode")], figures[(name, "decode")]
        label = "binary (compressed)" if name == "binary" else name
        print(f"{label:<22}{size:>9.1f}{size / enc_t:>13.0f}{size / dec_t:>13.0f}"
              f"{enc_t * 1e3:>11.0f}{dec_t * 1e3:>11.0f}"
              f"{figures[(name, 'decode + free')] * 1e3:>11.0f}")
    return figures


def compare_with_cpp(figures, cpp, bench_dir, k):
    if not cpp:
        print(f"(no C++ codec benchmarks in {bench_dir}: no comparison)")
        return
    print(f"the same work in C++ ({bench_dir}, best of {k} runs, each just after "
          "a Python round):")
    print(f"{'work':<28}{'Python ms':>11}{'C++ ms':>9}{'Python/C++':>12}")
    for (codec, work), (_, bench) in CPP_TWINS.items():
        if bench not in cpp:
            continue
        py_t, cpp_t = figures[(codec, work)], cpp[bench]
        ratio = py_t / cpp_t
        mark = "" if ratio <= 1.10 else "  (more than 10% behind)"
        print(f"{codec + ' ' + work:<28}{py_t * 1e3:>11.0f}{cpp_t * 1e3:>9.0f}{ratio:>12.2f}{mark}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--cpp-bench", help="folder of the C++ benchmark executables "
                    "(default: bench/ beside the module's build folder)")
    ap.add_argument("--no-cpp", action="store_true", help="no comparison with C++")
    args = ap.parse_args()
    k = args.repeat

    text = entity_zinc(args.rows)
    grid = decode_grid("text/zinc", text)
    print(f"tarnwick {getattr(tarnwick, '__version__', '')}: generated grid of {len(grid)} rows, "
          f"{len(text.encode()) / 1e6:.1f} MB of Zinc; best of {k} runs")

    compare = not args.no_cpp and args.rows == 100_000
    bench_dir = args.cpp_bench or os.path.join(
        os.path.dirname(os.path.dirname(os.path.abspath(tarnwick.__file__))), "bench")
    cpp = {}
    figures = codec_figures(grid, k, lambda: compare and cpp_round(bench_dir, cpp))
    if compare:
        compare_with_cpp(figures, cpp, bench_dir, k)

    def iterate():
        n = 0
        for row in grid:
            if row.get("curVal") is not None:
                n += 1
        return n
    it_t, _ = best(iterate, k)
    print(f"row iteration, one tag read: {it_t / len(grid) * 1e6:.3f} us/row")
    ix_t, _ = best(lambda: [grid[i]["id"] for i in range(len(grid))], k)
    print(f"row indexing, one tag read:  {ix_t / len(grid) * 1e6:.3f} us/row")

    load_t, g = best(lambda: EntityGraph.from_grid(grid), k)
    print(f"graph load (from_grid): {len(g) / load_t / 1e6:.2f} M entities/s "
          f"({load_t * 1e3:.0f} ms for {len(g)})")
    points = [f"p.{i}" for i in range(1, args.rows) if i % 20 != 0][:10_000]
    get_t, _ = best(lambda: [g.get(p) for p in points], k)
    print(f"graph get:                {get_t / len(points) * 1e6:.2f} us/entity")
    for f in ["equipRef == @e.77", "point and sensor", "curVal > 170\u00b0F"]:
        def read():
            g.update(points[0], HDict())  # moves the version: no cached answer
            return g.read(f)
        read_t, res = best(read, k)
        print(f"graph read {f!r:<24} {read_t * 1e3:8.2f} ms, {len(res)} rows")
    refs_t, _ = best(lambda: [g.refs_to(f"e.{j}") for j in range(1000)], k)
    print(f"graph refs_to:            {refs_t / 1000 * 1e6:.2f} us/call")

    # Every run changes every value (a change to the same value records no
    # new edges).  The changes are made before timing.
    equips = max(1, args.rows // 20)
    runs = iter(range(1, 1 << 30))

    def timed_updates(make):
        r = next(runs)
        changes = [make(j, r) for j in range(len(points))]
        t0 = time.perf_counter()
        for pid, ch in zip(points, changes):
            g.update(pid, ch)
        return time.perf_counter() - t0

    def update_figure(make):
        return min(timed_updates(make) for _ in range(k)) / len(points) * 1e6
    ref_us = update_figure(lambda j, r: HDict({"equipRef": Ref(f"e.{(j * 7 + r) % equips}")}))
    num_us = update_figure(lambda j, r: HDict({"curVal": Number(60.0 + j + r * 0.5, "\u00b0F")}))
    print(f"graph update, ref tag:    {ref_us:.2f} us/update")
    print(f"graph update, number tag: {num_us:.2f} us/update")

    def update_then_refs_to():
        r = next(runs)
        changes = [HDict({"equipRef": Ref(f"e.{(j * 7 + r) % equips}")}) for j in range(len(points))]
        t0 = time.perf_counter()
        for j, (pid, ch) in enumerate(zip(points, changes)):
            g.update(pid, ch)
            g.refs_to(f"e.{(j * 7 + r) % equips}")
        return time.perf_counter() - t0
    mixed = min(update_then_refs_to() for _ in range(k)) / len(points) * 1e6
    print(f"graph ref update + refs_to: {mixed:.2f} us/pair (CSR rebuilds included)")


if __name__ == "__main__":
    main()
