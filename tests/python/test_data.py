"""HDict, HGrid, HCol and HList."""

import pytest

from tarnwick import HCol, HDict, HGrid, HList, Marker, Number, Ref, Remove


def raises(exc, message, fn, *args):
    with pytest.raises(exc) as info:
        fn(*args)
    assert str(info.value) == message
    return info.value


# ---- HDict ----------------------------------------------------------------------


def test_dict_construction():
    assert len(HDict()) == 0 and len(HDict(None)) == 0 and not HDict()
    d = HDict({"site": Marker(), "area": 5})
    assert d["area"] == Number(5) and d.has("site")
    assert HDict.from_dict({"a": "x"}) == HDict({"a": "x"})
    raises(TypeError, "argument 'tags': 'list' object is not an instance of 'dict'",
           HDict, [("a", 1)])
    raises(TypeError, "argument 'd': 'None' is not an instance of 'dict'", HDict.from_dict, None)
    raises(TypeError, "'int' object is not an instance of 'str'", HDict, {1: 2})
    raises(TypeError, "Cannot convert Python type 'list' to Haystack Kind", HDict, {"a": []})


def test_dict_source_changed_during_conversion():
    src = {"a": 1}

    class Grow:
        def __float__(self):
            src["zz"] = 1
            return 1.0

    src["b"] = Grow()
    with pytest.raises(RuntimeError, match="changed size during iteration"):
        HDict(src)


def test_dict_reads():
    d = HDict({"b": 1, "a": "x", "B": Marker(), "id": Ref("s1", "Site One")})
    assert d.sorted_keys() == ["B", "a", "b", "id"]
    assert sorted(d.keys()) == sorted(d.tag_names()) == d.sorted_keys()
    assert list(d) == d.keys()
    assert [k for k, _ in d.items()] == d.keys()
    assert d.values() == [v for _, v in d.items()]
    assert d.to_dict() == dict(d.items())
    assert (d.get("zz", 5), d.get("a", 5), d.get("zz"), d.get("zz", None)) == (5, "x", None, None)
    assert d.id() == Ref("s1") and d.ref_val == "s1" and d.dis() == "Site One"
    assert d.has("a") and d.missing("zz") and not d.is_empty()
    assert str(d) == repr(d) == "HDict({B: \u2713, a: x, b: 1, id: @s1 'Site One'})"
    assert str(HDict()) == "HDict({})"
    e = HDict({"id": "not a ref", "dis": Number(1)})
    assert (e.id(), e.ref_val, e.dis()) == (None, None, None)
    raises(KeyError, "'zz'", d.__getitem__, "zz")
    with pytest.raises(KeyError) as info:
        del d["zz"]
    assert info.value.args == ("zz",)
    raises(TypeError, "argument 'key': 'int' object is not an instance of 'str'",
           d.__contains__, 5)
    raises(TypeError, "argument 'name': 'int' object is not an instance of 'str'", d.has, 5)


def test_dict_changes_and_copies():
    d = HDict({"a": HList([1])})
    d["b"] = 2
    d.set("r", Remove())
    assert d["r"] == Remove()
    inner = d["a"]
    inner.push(2)
    assert d["a"] == HList([1]) and d["a"] is not d["a"]
    c = d.copy()
    c["zz"] = 1
    assert "zz" not in d and c != d
    del d["b"]
    assert "b" not in d
    before = d.copy()
    raises(TypeError, "Cannot convert Python type 'dict' to Haystack Kind", d.set, "x", {})
    assert d == before


def test_dict_merge():
    target = HDict({"r": 1, "keep": 2})
    target.merge(HDict({"r": Remove(), "new": 3}))
    assert target == HDict({"keep": 2, "new": 3})
    other = HDict({"r": Remove()})
    untouched = HDict({"x": 1})
    untouched.merge(other)
    assert untouched == HDict({"x": 1}) and other == HDict({"r": Remove()})
    raises(TypeError, "argument 'other': 'dict' object is not an instance of 'HDict'",
           target.merge, {})


def test_dict_self_reference_is_refused():
    d = HDict({"a": 1})
    raises(RuntimeError, "Already mutably borrowed", d.merge, d)
    raises(TypeError, "Cannot convert Python type 'HDict' to Haystack Kind", d.set, "me", d)
    with pytest.raises(TypeError):
        d["me"] = d
    assert d == HDict({"a": 1})
    d["copy"] = d.copy()
    assert d["copy"] == HDict({"a": 1})


def test_dict_iteration_is_a_snapshot():
    d = HDict({"a": 1, "b": 2})
    seen = []
    for name in d:
        seen.append(name)
        d[name + "x"] = 1
    assert sorted(seen) == ["a", "b"]
    it = iter(HDict())
    assert list(it) == [] and list(it) == []


def test_dict_equality_rules():
    assert HDict({"a": 1, "b": 2}) == HDict({"b": 2, "a": 1})
    d = HDict()
    assert (d == 5, d != 5, d == d) == (False, True, True)
    raises(TypeError, "HDict only supports == and != comparison", lambda: d < d)
    with pytest.raises(TypeError):
        hash(d)


# ---- HGrid and HCol ------------------------------------------------------------------


def three_row_grid():
    return HGrid.from_parts(HDict({"ver": "3.0"}), [HCol("id"), HCol("dis")],
                            [HDict({"id": Ref("a")}), HDict({"id": Ref("b")}),
                             HDict({"extra": Marker()})])


def test_grid_basics():
    g = HGrid()
    assert (len(g), g.is_empty(), g.num_cols(), g.col_names(), str(g)) == \
        (0, True, 0, [], "HGrid(cols: [], rows: 0)")
    g = three_row_grid()
    assert str(g) == repr(g) == "HGrid(cols: [id, dis], rows: 3)"
    assert g[-1] == HDict({"extra": Marker()}) and g[-3] == g.rows()[0]
    for bad in (3, -4):
        raises(IndexError, "grid row index out of range", g.__getitem__, bad)
    with pytest.raises(TypeError, match="^argument 'index': "):
        g[0:1]
    assert [r for r in g] == g.rows()
    assert HDict({"extra": Marker()}) in g
    assert g.meta() == HDict({"ver": "3.0"}) and g.col("dis").name == "dis"
    assert g.col("zz") is None


def test_grid_changes_and_copies():
    g = HGrid()
    g.add_col("a")
    g.add_col("a", HDict({"m": 1}))
    assert g.col_names() == ["a", "a"] and g.col("a").meta == HDict()
    g.add_row(HDict({"zz": 1}))
    g.set_meta(HDict({"err": Number(0)}))
    assert g.is_err() and len(g) == 1
    g.meta()["x"] = 1
    g[0]["y"] = 2
    g.rows()[0]["y"] = 2
    assert "x" not in g.meta() and g[0] == HDict({"zz": 1})
    raises(TypeError, "argument 'row': 'dict' object is not an instance of 'HDict'", g.add_row, {})
    raises(TypeError, "argument 'name': 'None' is not an instance of 'str'", g.add_col, None)


# Rows handed out share their tags with the grid until one side changes: no
# change through any handed-out row, nested value or copy reaches the grid,
# and no later change of the grid reaches a row already handed out.
ROW_GETTERS = {
    "iteration": lambda g: next(iter(g)),
    "index": lambda g: g[0],
    "rows": lambda g: g.rows()[0],
    "copy of a row": lambda g: g[0].copy(),
}
ROW_CHANGES = {
    "set": lambda r: r.set("dis", "changed"),
    "item": lambda r: r.__setitem__("new", Number(1)),
    "delete": lambda r: r.__delitem__("id"),
    "merge": lambda r: r.merge(HDict({"site": Remove(), "x": Marker()})),
    "nested": lambda r: r["sub"].set("deep", Marker()),
}


@pytest.mark.parametrize("getter", list(ROW_GETTERS))
@pytest.mark.parametrize("change", list(ROW_CHANGES))
def test_changing_a_row_never_changes_the_grid(getter, change):
    from tarnwick import decode_grid, encode_grid
    g = decode_grid("text/zinc", 'ver:"3.0"\nid,dis,site,sub\n@a "A","A",M,{x:1}\n@b,"B",,\n')
    before = encode_grid("text/zinc", g)
    first = g[0]
    row = ROW_GETTERS[getter](g)
    ROW_CHANGES[change](row)
    assert encode_grid("text/zinc", g) == before
    assert first == g[0] and g[0]["dis"] == "A" and g[0]["sub"] == HDict({"x": Number(1)})
    assert row != g[0] or change == "nested"


def test_grid_iteration_sees_the_rows_of_its_start():
    g = HGrid()
    for i in range(3):
        g.add_row(HDict({"n": Number(i)}))
    it = iter(g)
    seen = [next(it)["n"]]
    g.add_row(HDict({"n": Number(9)}))
    seen += [r["n"] for r in it]
    assert seen == [Number(0), Number(1), Number(2)] and len(g) == 4
    assert next(it, None) is None
    # An iterator keeps its grid's rows alive on its own.
    it = iter(HGrid.from_parts(HDict(), [HCol("n")], [HDict({"n": Number(5)})]))
    assert next(it) == HDict({"n": Number(5)}) and next(it, None) is None
    # Rows and the dicts added from them stay independent both ways.
    src = HDict({"a": Number(1)})
    g.add_row(src)
    src["a"] = Number(2)
    assert g[-1]["a"] == Number(1)


def test_grid_from_parts_argument_errors():
    raises(TypeError, "argument 'cols': 'str' object is not an instance of 'HCol'",
           HGrid.from_parts, HDict(), ["a"], [])
    raises(TypeError, "argument 'meta': 'None' is not an instance of 'HDict'",
           HGrid.from_parts, None, [], [])
    raises(TypeError, "argument 'rows': 'int' object is not an instance of 'HDict'",
           HGrid.from_parts, HDict(), [], [1])
    raises(TypeError, "argument 'rows': 'str' object is not an instance of 'HDict'",
           HGrid.from_parts, HDict(), [], HDict({"a": 1}))
    raises(TypeError, "argument 'cols': Can't extract `str` to `Vec`",
           HGrid.from_parts, HDict(), "ab", [])
    raises(TypeError, "argument 'rows': 'set' object is not an instance of 'Sequence'",
           HGrid.from_parts, HDict(), [], set())
    src = three_row_grid()
    row = HDict({"a": 1})
    g = HGrid.from_parts(HDict(), (), src)
    assert g.rows() == src.rows()
    assert len(HGrid.from_parts(HDict(), [], [row, row])) == 2


def test_grid_equality():
    a, b = three_row_grid(), three_row_grid()
    assert a == b
    swapped = HGrid.from_parts(a.meta(), a.cols(), [a[1], a[0], a[2]])
    assert swapped != a
    cols_swapped = HGrid.from_parts(a.meta(), a.cols()[::-1], a.rows())
    assert cols_swapped != a
    assert a != HDict()
    raises(TypeError, "HGrid only supports == and != comparison", lambda: a < b)


def test_hcol():
    c = HCol("a'b", HDict({"unit": "kW"}))
    assert (repr(c), str(c), c.name) == ("HCol('a'b')", "a'b", "a'b")
    m = c.meta
    m["x"] = 1
    assert c.meta == HDict({"unit": "kW"})
    assert HCol("a") != HCol("a")
    hash(c)
    with pytest.raises(AttributeError):
        c.name = "z"
    raises(TypeError, "argument 'meta': 'dict' object is not an instance of 'HDict'", HCol, "a", {})


# ---- HList ---------------------------------------------------------------------------


def test_list_construction():
    assert len(HList()) == 0 and len(HList(None)) == 0 and not HList()
    assert HList(range(3)) == HList((0, 1, 2)) == HList([Number(0), Number(1), Number(2)])
    assert list(HList(HDict({"b": 1, "a": 2}))) == HDict({"b": 1, "a": 2}).keys()
    assert list(HList(three_row_grid())) == three_row_grid().rows()
    raises(TypeError, "argument 'items': Can't extract `str` to `Vec`", HList, "abc")
    for bad, name in [({1}, "set"), ((x for x in []), "generator"), (5, "int")]:
        raises(TypeError, f"argument 'items': '{name}' object is not an instance of 'Sequence'",
               HList, bad)
    raises(TypeError, "Cannot convert Python type 'dict' to Haystack Kind", HList, [1, {}])
    inner = HList([1])
    outer = HList([inner])
    inner.push(2)
    assert outer[0] == HList([1])


def test_list_indexing():
    lst = HList([1, "a", Marker()])
    assert (lst[-1], lst[-3], lst.len, len(lst)) == (Marker(), Number(1), 3, 3)
    for bad in (3, -4):
        raises(IndexError, "list index out of range", lst.__getitem__, bad)
        raises(IndexError, "list index out of range", lst.__setitem__, bad, {})
        raises(IndexError, "list index out of range", lst.__delitem__, bad)
    raises(TypeError, "Cannot convert Python type 'dict' to Haystack Kind", lst.__setitem__, 0, {})
    assert lst[0] == Number(1)
    with pytest.raises(TypeError, match="^argument 'index': "):
        lst[0:1]
    with pytest.raises(OverflowError):
        lst[2 ** 70]
    lst[1] = "b"
    del lst[0]
    assert lst == HList(["b", Marker()]) and str(lst) == "[b, \u2713]"
    assert str(HList()) == repr(HList()) == "[]"


def test_list_changes():
    lst = HList([1, 2])
    raises(RuntimeError, "Already mutably borrowed", lst.extend, lst)
    raises(TypeError, "Cannot convert Python type 'HList' to Haystack Kind", lst.push, lst)
    with pytest.raises(TypeError):
        lst[0] = lst
    assert lst == HList([1, 2])
    lst.extend(HList(lst))
    assert len(lst) == 4
    raises(TypeError, "argument 'other': 'list' object is not an instance of 'HList'",
           lst.extend, [1])
    seen = []
    for item in lst:
        seen.append(item)
        lst.push(0)
    assert len(seen) == 4
    d = HDict({"a": 1})
    holder = HList([d])
    holder[0]["b"] = 2
    assert holder[0] == d
    lst.clear()
    assert lst.is_empty() and lst == HList()


def test_list_equality_and_membership():
    assert HList([1, 2]) == HList([1, 2]) and HList([1, 2]) != HList([2, 1])
    assert HList([1]) != [Number(1)]
    assert Number(2) in HList([1, 2]) and 3 not in HList([1, 2])
    raises(TypeError, "HList only supports == and != comparison", lambda: HList() < HList())
    with pytest.raises(TypeError):
        hash(HList())


def test_reentrant_calls_meet_the_borrow_flag():
    lst = HList([1])
    seen = []

    class Sneaky:
        def __float__(self):
            for attempt in (lambda: lst.push(2), lambda: len(lst)):
                try:
                    attempt()
                except RuntimeError as e:
                    seen.append(str(e))
            return 3.0

    lst[0] = Sneaky()  # the value converts while the list is held for the change
    assert seen == ["Already borrowed", "Already mutably borrowed"]
    assert lst == HList([3])


def test_large_dict_changed_one_tag_at_a_time():
    # Tags added out of name order, some removed, some merged over: the dict
    # answers like a Python dict at every step that reads it.
    d, model = HDict(), {}
    for i in range(20000, 0, -1):
        d[f"t{i}"] = Number(i)
        model[f"t{i}"] = Number(i)
        if i % 997 == 0:
            assert len(d) == len(model) and f"t{i}" in d and d[f"t{i}"] == Number(i)
    for i in range(1, 20001, 3):
        del d[f"t{i}"]
        del model[f"t{i}"]
    d.merge(HDict({"t2": Remove(), "t5": Marker(), "zz": "end"}))
    del model["t2"]
    model["t5"] = Marker()
    model["zz"] = "end"
    assert len(d) == len(model)
    assert d.sorted_keys() == sorted(model)
    assert all(d[k] == v for k, v in model.items())
    assert d.copy() == d and HDict(model) == d


def test_row_walks_over_all_kinds_of_rows():
    # Empty rows, rows with many tags, rows with changes still pending and
    # plain rows, in grids of every length up to past the look-ahead.
    big = HDict({f"t{i}": Number(i) for i in range(300)})
    for i in range(0, 300, 3):
        big[f"t{i}"] = "changed"
    kinds = [HDict(), big, HDict({"id": Ref("p"), "curVal": Number(1, "kW")}), HDict({"m": Marker()})]
    for n in range(12):
        rows = [kinds[(n + i) % len(kinds)] for i in range(n)]
        g = HGrid.from_parts(HDict(), [HCol("id")], rows)
        assert [r for r in g] == rows == [g[i] for i in range(n)]
        assert [r.get("t3") for r in g] == [r.get("t3") for r in rows]


def test_objects_made_again_from_freed_ones_are_whole():
    # Classes of one size share the freed objects that new ones are made from.
    import sys
    from tarnwick import NA, Coord, Remove, Symbol, Uri
    classes = [Marker, NA, Remove, Uri, Symbol, Number, Ref, Coord, HDict, HList, HGrid]
    before = [sys.getrefcount(c) for c in classes]
    for i in range(300):
        made = [Marker(), NA(), Remove(), Uri(f"u{i}"), Symbol(f"s{i}"), Number(i, "m"),
                Ref(f"r{i}", "R"), Coord(1.0, float(i)), HDict({"n": Number(i)}),
                HList([i]), HGrid()]
        assert [type(o) for o in made] == classes
        assert (made[3].val, made[4].val, made[5].val, made[6].dis, made[7].lng,
                made[8]["n"], made[9][0], len(made[10])) == \
            (f"u{i}", f"s{i}", i, "R", float(i), Number(i), Number(i), 0)
        del made
    assert [sys.getrefcount(c) for c in classes] == before
