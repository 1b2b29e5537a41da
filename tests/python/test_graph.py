"""EntityGraph, SharedGraph, GraphDiff and DiffOp."""

import threading

import pytest

import tarnwick
from tarnwick import DefNamespace, EntityGraph, GraphError, HDict, HGrid, Marker, Number, Ref, Remove
from tarnwick import SharedGraph
from tarnwick.graph import DiffOp, GraphDiff


def raises(exc, message, fn, *args, **kwargs):
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    assert str(info.value) == message
    return info.value


def entity(id_, **tags):
    d = HDict({"id": Ref(id_)})
    for name, val in tags.items():
        d[name] = val
    return d


def building():
    """site-1 <- ahu-1 <- {p1, p2}; ahu-1 -> vav-1 (via ahuRef on vav-1)."""
    return [
        entity("site-1", site=Marker(), dis="Site"),
        entity("ahu-1", equip=Marker(), ahu=Marker(), siteRef=Ref("site-1")),
        entity("p1", point=Marker(), sensor=Marker(), equipRef=Ref("ahu-1"), curVal=Number(72)),
        entity("p2", point=Marker(), sp=Marker(), equipRef=Ref("ahu-1"), curVal=Number(55)),
        entity("vav-1", equip=Marker(), vav=Marker(), ahuRef=Ref("ahu-1")),
    ]


def grid_of(rows):
    g = HGrid()
    for row in rows:
        g.add_row(row)
    return g


@pytest.fixture(params=["entity", "shared"])
def graph(request):
    """The same building as an EntityGraph and as a SharedGraph."""
    g = EntityGraph()
    for e in building():
        g.add(e)
    return g if request.param == "entity" else SharedGraph(g)


@pytest.fixture(scope="module")
def std():
    return DefNamespace.load_standard()


def ns_with_lib():
    ns = DefNamespace()
    ns.load_xeto("Foo: Dict { site }", "mylib")
    assert len(ns.specs(None)) > 0
    return ns


# ---- EntityGraph: life cycle and changes ------------------------------------------------


def test_new_graph():
    g = EntityGraph()
    assert len(g) == 0 and not g and g.is_empty() and g.all() == [] and g.version == 0
    grid = g.to_grid()
    assert isinstance(grid, HGrid) and len(grid) == 0 and grid.col_names() == []
    assert repr(g) == "EntityGraph(len=0, version=0)" and str(g) == repr(g)
    assert g.changes_since(0) == []
    raises(TypeError, "EntityGraph.__new__() takes 0 positional arguments but 1 was given",
           EntityGraph, 1)
    assert EntityGraph.__module__ == "builtins" and tarnwick.graph.EntityGraph is EntityGraph
    assert EntityGraph.__text_signature__ == "()"
    assert EntityGraph.read.__text_signature__ == "($self, filter_expr, limit=0)"
    assert EntityGraph.is_empty.__text_signature__ == "($self)"
    with pytest.raises(TypeError):

        class Sub(EntityGraph):
            pass


def test_add_get_copies():
    g = EntityGraph()
    src = entity("site-1", site=Marker())
    assert g.add(src) == "site-1"
    assert g.version == 1 and "site-1" in g and len(g) == 1
    got = g.get("site-1")
    assert got == src and got is not src
    got["dis"] = "changed"
    src["area"] = 1
    assert g.get("site-1") == entity("site-1", site=Marker())
    assert g.get("@site-1") is None and "@site-1" not in g
    assert repr(g) == "EntityGraph(len=1, version=1)"


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda g: g.add(entity("site-1")), "entity already exists: site-1"),
        (lambda g: g.add(HDict({"dis": "x"})), "entity missing 'id' tag"),
        (lambda g: g.add(HDict({"id": "site-2"})), "entity id must be a Ref"),
        (lambda g: g.update("nope", HDict()), "entity not found: nope"),
        (lambda g: g.remove("nope"), "entity not found: nope"),
        (lambda g: g.read("site and"), None),
        (lambda g: g.to_grid("("), None),
    ],
)
def test_graph_errors_leave_graph_unchanged(call, message):
    g = EntityGraph()
    g.add(entity("site-1", site=Marker()))
    with pytest.raises(GraphError) as info:
        call(g)
    assert isinstance(info.value, tarnwick.HaystackError) and len(info.value.args) == 1
    if message is None:
        assert str(info.value).startswith("filter error: filter parse error at position ")
    else:
        assert str(info.value) == message
    assert g.version == 1 and len(g) == 1


def test_update_remove_and_change_records():
    g = EntityGraph()
    g.add(entity("site-1", dis="A"))
    g.update("site-1", HDict({"dis": "B", "area": Number(5)}))
    removed = g.remove("site-1")
    assert removed == entity("site-1", dis="B", area=Number(5))
    assert g.version == 3 and len(g) == 0

    add, upd, rem = g.changes_since(0)
    assert [r.version for r in (add, upd, rem)] == [1, 2, 3]
    assert all(r.ref_val == "site-1" and r.timestamp > 0 for r in (add, upd, rem))
    assert add.op is DiffOp.Add and upd.op is DiffOp.Update and rem.op is DiffOp.Remove
    assert add.new == entity("site-1", dis="A")
    assert add.old is None and add.changed_tags is None and add.previous_tags is None
    assert upd.changed_tags == HDict({"dis": "B", "area": Number(5)})
    assert upd.previous_tags == HDict({"dis": "A"})
    assert upd.old is None and upd.new is None
    assert rem.old == removed and rem.new is None
    assert repr(upd) == "GraphDiff(version=2, op=DiffOp.Update, ref='site-1')"
    # Each read is a fresh copy.
    first, second = rem.old, rem.old
    assert first == second and first is not second
    first["x"] = 1
    assert rem.old == removed
    assert [r.version for r in g.changes_since(2)] == [3]
    assert g.changes_since(3) == [] and g.changes_since(2**64 - 1) == []


def test_update_with_remove_value_deletes_tag():
    g = EntityGraph()
    g.add(entity("a", dis="x", area=Number(1)))
    g.update("a", HDict({"area": Remove()}))
    assert g.get("a") == entity("a", dis="x")
    (rec,) = g.changes_since(1)
    assert rec.changed_tags == HDict({"area": Remove()})


def test_changelog_gap():
    g = EntityGraph()
    g.add(entity("a"))
    for i in range(50000):
        g.update("a", HDict({"n": Number(i)}))
    assert g.version == 50001
    raises(RuntimeError, "changelog gap: requested version 0, floor is 1", g.changes_since, 0)
    records = g.changes_since(1)
    assert len(records) == 50000 and records[0].version == 2


def test_add_grid_and_from_grid():
    rows = [entity("a", site=Marker()), entity("b", site=Marker()), HDict({"dis": "no id"})]
    g = EntityGraph()
    raises(GraphError, "entity missing 'id' tag", g.add_grid, grid_of(rows))
    assert len(g) == 2 and g.version == 2
    assert EntityGraph().add_grid(HGrid()) == 0
    assert EntityGraph().add_grid(grid_of(rows[:2])) == 2

    built = EntityGraph.from_grid(grid_of(rows))
    assert len(built) == 2 and built.version == 2 and len(built.changes_since(0)) == 2
    raises(GraphError, "entity already exists: a", EntityGraph.from_grid,
           grid_of([rows[0], rows[0]]))
    raises(TypeError, "argument 'grid': 'list' object is not an instance of 'HGrid'",
           EntityGraph.from_grid, rows)


def test_namespace_is_taken_over(std):
    ns = ns_with_lib()
    g = EntityGraph.with_namespace(ns)
    assert len(ns) == 0 and ns.specs(None) == [] and g.version == 0
    g.add(entity("s", site=Marker()))
    assert [e["id"] for e in g.entities_fitting("mylib::Foo")] == [Ref("s")]
    assert EntityGraph().entities_fitting("mylib::Foo") == []

    ns = ns_with_lib()
    raises(GraphError, "entity already exists: a", EntityGraph.from_grid,
           grid_of([entity("a"), entity("a")]), ns)
    assert ns.specs(None) == []  # emptied although the build failed
    ns = ns_with_lib()
    g = EntityGraph.from_grid(grid_of([entity("a")]), ns=ns)
    assert len(g) == 1 and ns.specs(None) == []
    raises(TypeError, "argument 'ns': 'HDict' object is not an instance of 'DefNamespace'",
           EntityGraph.with_namespace, HDict())


def test_validate_reports_dangling_refs():
    g = EntityGraph()
    g.add(entity("p", point=Marker(), equipRef=Ref("gone")))
    assert g.validate() == [
        "[dangling_ref] p: tag 'equipRef' references 'gone' which does not exist in the graph"
    ]


def test_index_field_and_reads():
    g = EntityGraph()
    for e in building():
        g.add(e)
    assert g.index_field("curVal") is None and g.version == 5
    grid = g.read("curVal > 60")
    assert len(grid) == 1 and grid[0]["id"] == Ref("p1")
    assert len(g.read("point", limit=1)) == 1 and len(g.read("point", 0)) == 2
    assert len(g.to_grid()) == 5 and len(g.to_grid("equip")) == 2
    assert len(g.to_grid(filter_expr="")) == 5


# ---- both graph classes: queries ---------------------------------------------------------


def ids(dicts):
    return sorted(d["id"].val for d in dicts)


def test_queries(graph):
    assert len(graph) == 5 and graph.version == 5 and not graph.is_empty()
    assert ids(graph.all()) == ["ahu-1", "p1", "p2", "site-1", "vav-1"]
    assert graph.get("p1")["curVal"] == Number(72) and graph.get("zzz") is None
    assert sorted(graph.refs_from("vav-1")) == ["ahu-1"]
    assert sorted(graph.refs_to("ahu-1")) == ["p1", "p2", "vav-1"]
    assert sorted(graph.refs_to("ahu-1", "equipRef")) == ["p1", "p2"]
    assert graph.refs_to("ahu-1", ref_type=None) == graph.refs_to("ahu-1")
    assert sorted(graph.all_edges()) == [
        ("ahu-1", "siteRef", "site-1"),
        ("p1", "equipRef", "ahu-1"),
        ("p2", "equipRef", "ahu-1"),
        ("vav-1", "ahuRef", "ahu-1"),
    ]
    assert graph.shortest_path("p1", "site-1") == ["p1", "ahu-1", "site-1"]
    assert graph.shortest_path("ghost", "ghost") == ["ghost"]
    assert graph.shortest_path("p1", "ghost") == []
    assert ids(graph.children_of("ahu-1")) == ["p1", "p2", "vav-1"]
    assert ids(graph.equip_points("ahu-1")) == ["p1", "p2"]
    assert ids(graph.equip_points("ahu-1", "sensor")) == ["p1"]
    assert ids(graph.equip_points("ahu-1", filter="((")) == ["p1", "p2"]
    assert graph.site_for("p2")["id"] == Ref("site-1") and graph.site_for("ghost") is None
    assert graph.classify("ahu-1") == "ahu" and graph.classify("site-1") == "site"
    assert graph.classify("ghost") is None
    assert [e["id"].val for e in graph.ref_chain("p1", ["equipRef", "siteRef"])] == [
        "ahu-1", "site-1"]
    assert [e["id"].val for e in graph.ref_chain("p1", ("equipRef", "nope", "siteRef"))] == [
        "ahu-1"]


def test_walks(graph):
    entities, edges = graph.neighbors("p1")
    assert ids(entities) == ["ahu-1", "p1"] and edges == [("p1", "equipRef", "ahu-1")]
    entities, edges = graph.neighbors("p1", hops=0)
    assert ids(entities) == ["p1"] and edges == []
    entities, _ = graph.neighbors("ahu-1", 1, ["siteRef"])
    assert ids(entities) == ["ahu-1", "site-1"]
    assert graph.neighbors("ahu-1", 1, ("siteRef",))[0] == entities
    assert graph.neighbors("ghost") == ([], [])

    sub = graph.subtree("site-1")
    assert [(d["id"].val, depth) for d, depth in sub][:2] == [("site-1", 0), ("ahu-1", 1)]
    assert sorted(d["id"].val for d, depth in sub if depth == 2) == ["p1", "p2", "vav-1"]
    assert [(d["id"].val, n) for d, n in graph.subtree("site-1", max_depth=0)] == [("site-1", 0)]
    assert graph.subtree("ghost") == []

    tree = graph.hierarchy_tree("site-1")
    assert list(tree) == ["entity", "depth", "children"]
    assert tree["entity"]["id"] == Ref("site-1") and tree["depth"] == 0
    (ahu,) = tree["children"]
    assert ahu["depth"] == 1 and ids(c["entity"] for c in ahu["children"]) == ["p1", "p2", "vav-1"]
    assert all(c["children"] == [] and c["depth"] == 2 for c in ahu["children"])
    assert graph.hierarchy_tree("site-1", 0)["children"] == []
    assert graph.hierarchy_tree("ghost") is None


def test_deep_hierarchy_tree_converts_without_recursion():
    g = EntityGraph()
    g.add(entity("n0"))
    depth = 3000
    for i in range(1, depth + 1):
        g.add(entity(f"n{i}", parentRef=Ref(f"n{i - 1}")))
    node = g.hierarchy_tree("n0", max_depth=depth + 10)
    for i in range(depth):
        assert node["depth"] == i
        (node,) = node["children"]
    assert node["entity"]["id"] == Ref(f"n{depth}") and node["children"] == []


@pytest.mark.parametrize("kind", ["entity", "shared"])
def test_hierarchy_walks_end_on_cycles_and_are_bounded(kind):
    def make(rows):
        g = EntityGraph()
        for row in rows:
            g.add(row)
        return g if kind == "entity" else SharedGraph(g)

    # Three entities naming each other in a ring: each appears once.
    ring = make([entity("a", upRef=Ref("c")), entity("b", upRef=Ref("a")), entity("c", upRef=Ref("b"))])
    tree = ring.hierarchy_tree("a", max_depth=2**63)
    (b,) = tree["children"]
    (c,) = b["children"]
    assert (b["entity"]["id"], c["entity"]["id"], c["children"]) == (Ref("b"), Ref("c"), [])
    assert [(d["id"].val, n) for d, n in ring.subtree("a", 2**63)] == [("a", 0), ("b", 1), ("c", 2)]

    # Two entities per layer, each naming both of the layer above: the paths
    # double with every layer, and the tree stops at its node limit.
    rows = [entity("top")]
    for k in range(1, 21):
        up = ["top", "top"] if k == 1 else [f"n{k - 1}_0", f"n{k - 1}_1"]
        rows += [entity(f"n{k}_{j}", aRef=Ref(up[0]), bRef=Ref(up[1])) for j in range(2)]
    layered = make(rows)
    raises(GraphError, "hierarchy walk exceeds 100000 nodes", layered.hierarchy_tree, "top", 1000)
    assert len(layered.hierarchy_tree("top", 1)["children"]) == 4
    assert len(layered.subtree("top", 1000)) == 41


def test_subtree_is_bounded():
    # One more entity below the root than a walk may list.
    g = HGrid()
    g.add_row(HDict({"id": Ref("top")}))
    top = Ref("top")
    for i in range(100000):
        g.add_row(HDict({"id": Ref(f"n{i}"), "siteRef": top}))
    eg = EntityGraph.from_grid(g)
    raises(GraphError, "hierarchy walk exceeds 100000 nodes", eg.subtree, "top", 1)
    assert eg.subtree("top", 0) == [(eg.get("top"), 0)]
    raises(GraphError, "hierarchy walk exceeds 100000 nodes", SharedGraph(eg).subtree, "top")


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda g: g.read("site", None), TypeError,
         "argument 'limit': 'NoneType' object cannot be interpreted as an integer"),
        (lambda g: g.read("site", -1), OverflowError, None),
        (lambda g: g.subtree("site-1", max_depth=None), TypeError, None),
        (lambda g: g.changes_since(-1), OverflowError, None),
        (lambda g: g.changes_since(2**64), OverflowError, None),
        (lambda g: g.get(Ref("site-1")), TypeError,
         "argument 'ref_val': 'Ref' object is not an instance of 'str'"),
        (lambda g: g.add({"id": Ref("x")}), TypeError,
         "argument 'entity': 'dict' object is not an instance of 'HDict'"),
        (lambda g: g.neighbors("p1", 1, "siteRef"), TypeError, None),
        (lambda g: g.neighbors("p1", 1, {"siteRef"}), TypeError, None),
        (lambda g: g.ref_chain("p1", ["equipRef", 3]), TypeError, None),
        (lambda g: g.ref_chain("p1"), TypeError, None),
        (lambda g: g.refs_from("p1", 5), TypeError, None),
    ],
)
def test_argument_errors(graph, call, exc, message):
    with pytest.raises(exc) as info:
        call(graph)
    if message is not None:
        assert str(info.value) == message
    assert graph.version == 5


def test_str_is_not_a_tag_list():
    g = EntityGraph()
    with pytest.raises(TypeError, match="^argument 'ref_types': "):
        g.neighbors("p1", 1, "siteRef")
    with pytest.raises(TypeError, match="^argument 'ref_tags': "):
        g.ref_chain("p1", "siteRef")


def test_entity_graph_membership_and_to_grid_args():
    g = EntityGraph()
    raises(TypeError, "argument 'ref_val': 'Ref' object is not an instance of 'str'",
           lambda: Ref("a") in g)
    raises(TypeError, "argument 'filter_expr': 'None' is not an instance of 'str'",
           g.to_grid, None)


def test_borrow_conflict_through_callback():
    g = EntityGraph()
    g.add(entity("a", site=Marker()))

    class Sneaky:
        def __index__(self):
            g.add(entity("b"))
            return 0

    raises(RuntimeError, "Already borrowed", g.read, "site", Sneaky())
    assert len(g) == 1

    # A shared borrow lets reading callbacks through.
    class Counter:
        def __index__(self):
            return len(g)

    assert len(g.read("site", Counter())) == 1

    # A SharedGraph cannot take a graph that a running call holds.
    class Takeover:
        def __index__(self):
            SharedGraph(g)
            return 0

    raises(RuntimeError, "Already borrowed", g.read, "site", Takeover())
    assert len(g) == 1


# ---- DiffOp and GraphDiff --------------------------------------------------------------


def test_diff_op():
    assert DiffOp.Add == DiffOp.Add and DiffOp.Add != DiffOp.Update
    assert (DiffOp.Add == 0) is False and DiffOp.Add != 0
    assert [int(op) for op in (DiffOp.Add, DiffOp.Update, DiffOp.Remove)] == [0, 1, 2]
    assert repr(DiffOp.Remove) == "DiffOp.Remove"
    with pytest.raises(TypeError):
        DiffOp.Add < DiffOp.Update
    with pytest.raises(TypeError):
        hash(DiffOp.Add)
    for cls in (DiffOp, GraphDiff):
        with pytest.raises(TypeError):
            cls()
    assert not hasattr(tarnwick, "DiffOp") and not hasattr(tarnwick, "GraphDiff")
    assert GraphDiff.__doc__.startswith("Record of a single change to the entity graph.")


def test_graph_diff_identity_semantics():
    g = EntityGraph()
    g.add(entity("a"))
    r1, r2 = g.changes_since(0)[0], g.changes_since(0)[0]
    assert r1 != r2 and r1 == r1
    assert hash(r1) == hash(r1)


# ---- SharedGraph -----------------------------------------------------------------------


def test_shared_graph_takes_entity_graph():
    eg = EntityGraph.with_namespace(ns_with_lib())
    eg.add(entity("s", site=Marker()))
    sg = SharedGraph(eg)
    assert len(sg) == 1 and sg.version == 1
    assert len(eg) == 0 and eg.version == 0 and eg.entities_fitting("mylib::Foo") == []
    assert [e["id"] for e in sg.entities_fitting("mylib::Foo")] == [Ref("s")]
    eg.add(entity("later"))
    assert not sg.contains("later") and sg.contains("s")
    raises(TypeError, "argument 'graph': 'HDict' object is not an instance of 'EntityGraph'",
           SharedGraph, HDict())


def test_shared_graph_basics():
    for sg in (SharedGraph(), SharedGraph(None), SharedGraph(graph=None)):
        assert len(sg) == 0 and sg.is_empty() and sg.version == 0 and not sg
        assert repr(sg) == "SharedGraph(len=0, version=0)"
    sg = SharedGraph()
    with pytest.raises(TypeError):
        "a" in sg
    assert sg.subscriber_count == 0
    e = raises(GraphError, "entity missing 'id' tag", sg.add, HDict({"dis": "x"}))
    assert isinstance(e, tarnwick.HaystackError)
    assert sg.add(entity("a", site=Marker())) == "a"
    sg.update("a", HDict({"dis": "A"}))
    assert sg.get("a")["dis"] == "A" and sg.version == 2
    raises(GraphError, "entity not found: b", sg.update, "b", HDict())
    assert [r.op for r in sg.changes_since(0)] == [DiffOp.Add, DiffOp.Update]
    assert sg.remove("a") == entity("a", site=Marker(), dis="A")
    assert sg.is_empty() and repr(sg) == "SharedGraph(len=0, version=3)"
    for name in ("with_namespace", "add_grid", "index_field", "to_grid"):
        assert not hasattr(sg, name)
    assert SharedGraph.__text_signature__ == "(graph=None)"
    assert SharedGraph.read.__text_signature__ == "($self, filter_expr, limit=0)"


def test_shared_graph_read_and_all():
    sg = SharedGraph.from_grid(grid_of(building() + [HDict({"dis": "no id"})]))
    assert len(sg) == 5 and sg.version == 5
    assert len(sg.read("point")) == 2 and len(sg.read("point", limit=1)) == 1
    assert len(sg.read("equip", 0)) == 2 and len(sg.all()) == 5
    with pytest.raises(GraphError, match="^filter error: "):
        sg.read("(")
    raises(TypeError, "argument 'filter_expr': 'int' object is not an instance of 'str'",
           sg.read, 5)


def test_shared_from_grid_empties_namespace_on_failure():
    ns = ns_with_lib()
    raises(GraphError, "entity already exists: a", SharedGraph.from_grid,
           grid_of([entity("a"), entity("a")]), ns)
    assert ns.specs(None) == [] and len(ns) == 0


def test_shared_graph_from_two_threads():
    sg = SharedGraph()
    errors = []
    start = threading.Barrier(3)

    def writer(prefix):
        try:
            start.wait()
            for i in range(300):
                sg.add(entity(f"{prefix}{i}", point=Marker(), n=Number(i)))
                if i % 3 == 0:
                    sg.update(f"{prefix}{i}", HDict({"even": Marker()}))
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    def reader():
        try:
            start.wait()
            while len(sg) < 600:
                grid = sg.read("point")
                assert all(row.has("id") for row in grid)
                assert len(sg.all()) >= len(grid)
        except Exception as exc:  # pragma: no cover - reported below
            errors.append(exc)

    threads = [threading.Thread(target=writer, args=(p,)) for p in ("a", "b")]
    threads.append(threading.Thread(target=reader))
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=60)
    assert errors == [] and not any(t.is_alive() for t in threads)
    assert len(sg) == 600 and sg.version == 600 + 2 * 100
    assert len(sg.read("even")) == 200
    assert len(sg.changes_since(0)) == 800
