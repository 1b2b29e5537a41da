"""SnapshotWriter, SnapshotMeta, load_snapshot and find_latest_snapshot."""

import os

import pytest

import tarnwick
from tarnwick import EntityGraph, HDict, Marker, Number, Ref, SharedGraph, SnapshotMeta
from tarnwick import SnapshotWriter
from tarnwick.graph import find_latest_snapshot, load_snapshot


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


def graph_at(version):
    """A shared graph with one entity whose version is `version` (>= 1)."""
    sg = SharedGraph()
    sg.add(entity("a", n=Number(0)))
    for i in range(1, version):
        sg.update("a", HDict({"n": Number(i)}))
    assert sg.version == version
    return sg


def snapshot_names(d):
    return sorted(n for n in os.listdir(d) if n.endswith(".hlss"))


def test_round_trip(tmp_path):
    d = tmp_path / "snaps" / "nested"
    w = SnapshotWriter(str(d))
    assert repr(w) == "SnapshotWriter"
    assert w.rotate() == 0 and find_latest_snapshot(str(d)) is None and not d.exists()

    src = SharedGraph()
    src.add(entity("site-1", site=Marker(), dis="Main"))
    src.add(entity("ahu-1", equip=Marker(), siteRef=Ref("site-1"), area=Number(12.5, "m²")))
    path = w.write(src)
    assert path == os.path.join(str(d), "snapshot-2.hlss")
    assert snapshot_names(d) == ["snapshot-2.hlss"]
    assert find_latest_snapshot(str(d)) == path

    dst = SharedGraph()
    meta = load_snapshot(path, dst)
    assert isinstance(meta, SnapshotMeta)
    assert (meta.entity_count, meta.graph_version, meta.path) == (2, 2, path)
    assert meta.timestamp > 0
    assert repr(meta) == f"SnapshotMeta(entities=2, version=2, path='{path}')"
    assert dst.version == 2 and len(dst) == 2
    assert dst.get("ahu-1") == src.get("ahu-1") and dst.get("site-1") == src.get("site-1")
    assert dst.refs_to("site-1") == ["ahu-1"]
    assert dst.changes_since(2) == []
    # The loaded entities have no change records: older versions are a gap.
    raises(RuntimeError, "changelog gap: requested version 0, floor is 2", dst.changes_since, 0)
    dst.add(entity("new"))
    assert [r.version for r in dst.changes_since(2)] == [3]


def test_load_merges_into_non_empty_graph(tmp_path):
    src = SharedGraph()
    for i in range(3):
        src.add(entity(f"e{i}", n=Number(i)))
    path = SnapshotWriter(str(tmp_path)).write(src)

    dst = SharedGraph()
    dst.add(entity("e0", n=Number(99)))
    for i in range(10):
        dst.update("e0", HDict({"k": Number(i)}))
    assert dst.version == 11
    meta = load_snapshot(path=path, graph=dst)
    assert meta.entity_count == 3  # the header's count, although e0 was skipped
    assert len(dst) == 3 and dst.get("e0")["n"] == Number(99)
    assert dst.version == 3  # set to the file's version, even though it is lower
    # A watcher that saw version 11 learns that it must re-read.
    raises(RuntimeError, "changelog gap: requested version 11, floor is 3", dst.changes_since, 11)
    assert dst.changes_since(3) == []
    # Later changes skip the versions the old state used.
    dst.update("e1", HDict({"k": Marker()}))
    assert dst.version == 12
    assert [r.version for r in dst.changes_since(3)] == [12]
    raises(RuntimeError, "changelog gap: requested version 8, floor is 3", dst.changes_since, 8)


def test_rotation_keeps_highest_versions(tmp_path):
    w = SnapshotWriter(str(tmp_path))
    sg = graph_at(1)
    for i in range(5, 17):  # versions 5..16: one- and two-digit names
        while sg.version < i:
            sg.update("a", HDict({"n": Number(sg.version)}))
        w.write(sg)
    names = snapshot_names(tmp_path)
    assert len(names) == 10
    assert "snapshot-5.hlss" not in names and "snapshot-6.hlss" not in names
    assert find_latest_snapshot(str(tmp_path)) == str(tmp_path / "snapshot-16.hlss")
    assert SnapshotWriter(str(tmp_path), max_snapshots=3).rotate() == 7
    assert snapshot_names(tmp_path) == [
        "snapshot-14.hlss", "snapshot-15.hlss", "snapshot-16.hlss"]


def test_latest_is_by_version_not_name(tmp_path):
    w = SnapshotWriter(str(tmp_path))
    w.write(graph_at(9))
    w.write(graph_at(10))
    assert find_latest_snapshot(str(tmp_path)) == str(tmp_path / "snapshot-10.hlss")


def test_zero_max_and_repeated_writes(tmp_path):
    sg = graph_at(4)
    w = SnapshotWriter(str(tmp_path), 0)
    path = w.write(sg)
    # Keeping none never deletes the file just written: the path stays loadable.
    assert path.endswith("snapshot-4.hlss") and snapshot_names(tmp_path) == ["snapshot-4.hlss"]
    assert load_snapshot(path, SharedGraph()).graph_version == 4
    w.write(graph_at(5))
    assert snapshot_names(tmp_path) == ["snapshot-5.hlss"]
    assert w.rotate() == 1 and snapshot_names(tmp_path) == []  # an explicit rotate keeps none

    w = SnapshotWriter(str(tmp_path))
    assert w.write(sg) == w.write(sg) == path
    assert snapshot_names(tmp_path) == ["snapshot-4.hlss"]
    assert [n for n in os.listdir(tmp_path) if n.startswith(".")] == []


def test_load_failures_leave_graph_untouched(tmp_path):
    good = SnapshotWriter(str(tmp_path)).write(graph_at(2))
    data = bytearray(open(good, "rb").read())

    short = tmp_path / "short.hlss"
    short.write_bytes(b"0123456789")
    bad_magic = tmp_path / "magic.hlss"
    bad_magic.write_bytes(b"XXXX" + bytes(data[4:]))
    flipped = tmp_path / "flipped.hlss"
    data[30] ^= 0xFF
    flipped.write_bytes(bytes(data))

    sg = SharedGraph()
    sg.add(entity("keep"))
    raises(RuntimeError, "invalid magic bytes", load_snapshot, str(short), sg)
    raises(RuntimeError, "invalid magic bytes", load_snapshot, str(bad_magic), sg)
    with pytest.raises(RuntimeError, match=r"^CRC32 mismatch: expected 0x[0-9a-f]{8}, got 0x"):
        load_snapshot(str(flipped), sg)
    with pytest.raises(RuntimeError, match="^I/O error: "):
        load_snapshot(str(tmp_path / "missing.hlss"), sg)
    with pytest.raises(RuntimeError) as info:
        load_snapshot(str(short), sg)
    assert not isinstance(info.value, tarnwick.HaystackError)
    assert len(sg) == 1 and sg.version == 1


def test_directory_that_is_a_file(tmp_path):
    f = tmp_path / "plain"
    f.write_text("x")
    with pytest.raises(RuntimeError, match="^I/O error: "):
        SnapshotWriter(str(f)).write(graph_at(1))
    with pytest.raises(RuntimeError, match="^I/O error: "):
        find_latest_snapshot(str(f))


def test_argument_errors(tmp_path):
    raises(TypeError, "argument 'max_snapshots': 'NoneType' object cannot be interpreted as an "
           "integer", SnapshotWriter, str(tmp_path), None)
    with pytest.raises(OverflowError):
        SnapshotWriter(str(tmp_path), -1)
    raises(TypeError, "argument 'dir': 'PosixPath' object is not an instance of 'str'",
           SnapshotWriter, tmp_path)
    raises(TypeError, "argument 'dir': 'bytes' object is not an instance of 'str'",
           find_latest_snapshot, b"/tmp")
    w = SnapshotWriter(str(tmp_path))
    raises(TypeError, "argument 'graph': 'EntityGraph' object is not an instance of "
           "'SharedGraph'", w.write, EntityGraph())
    raises(TypeError, "argument 'graph': 'EntityGraph' object is not an instance of "
           "'SharedGraph'", load_snapshot, "x", EntityGraph())
    raises(TypeError, "load_snapshot() missing 1 required positional argument: 'graph'",
           load_snapshot, "x")
    with pytest.raises(TypeError):
        SnapshotMeta()
    assert os.listdir(tmp_path) == []
    assert SnapshotWriter.__text_signature__ == "(dir, max_snapshots=10)"
    assert load_snapshot.__text_signature__ == "(path, graph)"
    assert not hasattr(tarnwick, "load_snapshot") and not hasattr(tarnwick, "find_latest_snapshot")
