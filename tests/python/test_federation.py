"""The Federation and ConnectorConfig classes of tarnwick.server, with two
real servers on 127.0.0.1: one serving entities, one federating it."""

import time

import pytest

import tarnwick
from tarnwick import server
from tarnwick.data import HDict, HGrid
from tarnwick.graph import SharedGraph
from tarnwick.kinds import Marker, Ref

from server_support import PASSWORD, free_port, http, start_background, users_file

Federation = server.Federation
ConnectorConfig = server.ConnectorConfig


def test_class_shapes():
    for cls in (Federation, ConnectorConfig):
        assert not hasattr(tarnwick, cls.__name__)
        assert cls.__module__ == "builtins"
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    assert Federation.__text_signature__ == "()"
    assert Federation.__doc__.startswith(
        "Federation manager \u2014 connects to remote Haystack servers for distributed queries.")
    assert ConnectorConfig.__text_signature__ == (
        "(name, url, username, password, id_prefix=None, ws_url=None, sync_interval_secs=None)")
    assert ConnectorConfig.__doc__ == (
        "Configuration for a federation connector to a remote Haystack server.")
    assert Federation.filter_cached.__text_signature__ == "($self, filter_expr, limit=0)"
    assert Federation.from_toml.__text_signature__ == "(path)"
    assert Federation.sync_all.__doc__ == (
        "Synchronously sync all connectors. Returns list of (name, result_string).")


def test_connector_config():
    c = ConnectorConfig("it's", "not a url", "u", "p")
    assert c.name == "it's" and c.url == "not a url"
    assert repr(c) == "ConnectorConfig(name='it's', url='not a url')"
    full = ConnectorConfig(name="n", url="http://h/api", username="u", password="p",
                           id_prefix="r1:", ws_url=None, sync_interval_secs=2 ** 64 - 1)
    assert full.name == "n"
    assert not hasattr(full, "password") and not hasattr(full, "username")
    with pytest.raises(AttributeError):
        full.name = "x"


@pytest.mark.parametrize("kwargs, error, message", [
    ({"sync_interval_secs": -1}, OverflowError, "^out of range integral"),
    ({"sync_interval_secs": 2 ** 64}, OverflowError, "^out of range integral"),
    ({"sync_interval_secs": "60"}, TypeError, "^argument 'sync_interval_secs': "),
    ({"id_prefix": 1}, TypeError, "^argument 'id_prefix': "),
    ({"ws_url": b"ws://h"}, TypeError, "^argument 'ws_url': "),
    ({"password": None}, TypeError, "^argument 'password': "),
])
def test_connector_config_argument_errors(kwargs, error, message):
    args = {"name": "n", "url": "http://h", "username": "u", "password": "p"}
    args.update(kwargs)
    with pytest.raises(error, match=message):
        ConnectorConfig(**args)


def test_empty_federation():
    fed = Federation()
    assert fed.connector_count() == 0
    assert fed.status() == [] and fed.sync_all() == [] and fed.all_cached_entities() == []
    assert repr(fed) == "Federation(connectors=0)"
    assert len(fed.filter_cached("site")) == 0
    with pytest.raises(tarnwick.HaystackError, match="^filter error: "):
        fed.filter_cached("site and")
    with pytest.raises(TypeError, match="^argument 'limit': "):
        fed.filter_cached("site", None)
    with pytest.raises(OverflowError):
        fed.filter_cached("site", -1)
    with pytest.raises(TypeError, match="^argument 'config': "):
        fed.add(HDict())


def test_same_config_added_twice():
    fed = Federation()
    cfg = ConnectorConfig("r", "http://127.0.0.1:1/api", "u", "p")
    assert fed.add(cfg) is None
    fed.add(config=cfg)
    assert fed.connector_count() == 2
    assert fed.status() == [("r", 0), ("r", 0)]
    assert repr(fed) == "Federation(connectors=2)"


CONNECTOR = '[connectors.{key}]\nname = "{name}"\nurl = "http://127.0.0.1:1/api"\n' \
            'username = "u"\npassword = "p"\n'


def test_from_toml_str():
    text = CONNECTOR.format(key="b", name="second") + CONNECTOR.format(key="a", name="first")
    fed = Federation.from_toml_str(text)
    assert fed.connector_count() == 2
    assert sorted(name for name, _ in fed.status()) == ["first", "second"]
    assert Federation.from_toml_str(content="connectors = {}\n").connector_count() == 0


@pytest.mark.parametrize("text, message", [
    ("connectors = [", "invalid federation TOML: "),
    ("other = 1\n", "invalid federation TOML: "),
    ('[connectors.a]\nname = "a"\n', "invalid federation TOML: "),
    (CONNECTOR.format(key="a", name="a") + 'domain = "' + "d" * 257 + '"\n',
     "domain too long: 257 chars (max 256)"),
    (CONNECTOR.format(key="a", name="a") + 'domain = "bad domain"\n',
     "domain contains invalid characters: bad domain"),
])
def test_from_toml_str_errors(text, message):
    with pytest.raises(tarnwick.HaystackError) as info:
        Federation.from_toml_str(text)
    assert str(info.value).startswith(message)


def test_from_toml_file(tmp_path):
    path = tmp_path / "federation.toml"
    path.write_text(CONNECTOR.format(key="a", name="only"))
    assert Federation.from_toml(str(path)).status() == [("only", 0)]
    with pytest.raises(TypeError, match="^argument 'path': "):
        Federation.from_toml(path)
    missing = str(tmp_path / "missing.toml")
    with pytest.raises(tarnwick.HaystackError) as info:
        Federation.from_toml(missing)
    assert str(info.value).startswith(f"failed to read {missing}: ")


# ---- against real servers -------------------------------------------------------------


@pytest.fixture(scope="module")
def remote():
    """A server with one user and five entities; (port, graph)."""
    graph = SharedGraph()
    graph.add(HDict({"id": Ref("site-1"), "site": Marker(), "dis": "HQ"}))
    graph.add(HDict({"id": Ref("site-2"), "site": Marker(), "dis": "Annex"}))
    for i in range(3):
        graph.add(HDict({"id": Ref(f"eq-{i}"), "equip": Marker(), "siteRef": Ref("site-1")}))
    s = server.HaystackServer(graph)
    s.with_auth(server.AuthManager.from_toml_str("[users]\n" + users_file("fed")))
    return start_background(s), graph


def remote_config(port, name="remote", **kwargs):
    return ConnectorConfig(name, f"http://127.0.0.1:{port}/api", "fed", PASSWORD, **kwargs)


def test_sync_all_mirrors_a_remote_and_reports_failures(remote):
    port, _ = remote
    fed = Federation()
    fed.add(ConnectorConfig("dead", f"http://127.0.0.1:{free_port()}/api", "fed", PASSWORD))
    fed.add(remote_config(port, id_prefix="r1:"))
    fed.add(ConnectorConfig("badpw", f"http://127.0.0.1:{port}/api", "fed", "nope"))
    results = fed.sync_all()
    assert [name for name, _ in results] == ["dead", "remote", "badpw"]
    assert results[0][1].startswith("error: ")
    assert results[1] == ("remote", "ok: 5 entities")
    assert results[2][1].startswith("error: ")
    assert fed.status() == [("dead", 0), ("remote", 5), ("badpw", 0)]

    ids = sorted(d["id"].val for d in fed.all_cached_entities())
    assert ids == ["r1:eq-0", "r1:eq-1", "r1:eq-2", "r1:site-1", "r1:site-2"]
    equips = fed.filter_cached("equip")
    assert isinstance(equips, HGrid) and equips.cols() == [] and len(equips) == 3
    assert all(row["siteRef"] == Ref("r1:site-1") for row in equips)
    assert len(fed.filter_cached("equip", 2)) == 2
    assert len(fed.filter_cached(filter_expr="site", limit=0)) == 2
    assert len(fed.filter_cached("nothingHere")) == 0


def test_sync_all_follows_remote_changes(remote):
    port, graph = remote
    fed = Federation()
    fed.add(remote_config(port))
    assert fed.sync_all() == [("remote", "ok: 5 entities")]
    graph.add(HDict({"id": Ref("site-3"), "site": Marker()}))
    try:
        assert fed.sync_all() == [("remote", "ok: 6 entities")]
        assert len(fed.filter_cached("site")) == 3
    finally:
        graph.remove("site-3")
    assert fed.sync_all() == [("remote", "ok: 5 entities")]
    assert len(fed.filter_cached("site")) == 2


def test_federating_server_serves_remote_entities(remote):
    port, _ = remote
    fed = Federation()
    fed.add(remote_config(port, id_prefix="r1:", sync_interval_secs=1))
    local = SharedGraph()
    local.add(HDict({"id": Ref("local-site"), "site": Marker()}))
    front = server.HaystackServer(local)
    front.with_federation(fed)
    assert fed.connector_count() == 0 and fed.sync_all() == []
    front_port = start_background(front)

    deadline = time.monotonic() + 30
    body = ""
    while time.monotonic() < deadline:
        status, body = http(front_port, "/api/read", 'ver:"3.0"\nfilter\n"site"\n')
        assert status == 200, body
        if "@r1:site-1" in body:
            break
        time.sleep(0.2)
    assert "@local-site" in body and "@r1:site-1" in body and "@r1:site-2" in body
    assert front.bg_error() is None


@pytest.mark.parametrize("url, ws_url", [
    ("not a url", None),
    ("", None),
    ("ftp://127.0.0.1/api", None),
    ("http://[::1/api", None),
    ("http://127.0.0.1:{closed}/api", "ws://127.0.0.1:{closed}/api/ws"),
    ("http://127.0.0.1:{closed}/api", "not a url"),
])
def test_unusable_remotes_give_error_entries(url, ws_url):
    closed = free_port()
    fed = Federation()
    fed.add(ConnectorConfig("bad", url.format(closed=closed), "u", "p",
                            ws_url=None if ws_url is None else ws_url.format(closed=closed)))
    [(name, result)] = fed.sync_all()
    assert name == "bad" and result.startswith("error: connection failed: ")
    assert fed.status() == [("bad", 0)] and fed.all_cached_entities() == []


def test_sync_all_releases_the_interpreter_and_holds_the_federation():
    """While sync_all waits on a slow remote, other threads run; `add` on the
    same federation is refused, the queries work."""
    import http.server
    import threading

    arrived = threading.Event()
    release = threading.Event()

    class Slow(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            arrived.set()
            release.wait(20)
            self.send_error(404)

        def log_message(self, *args):
            pass

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Slow)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    try:
        fed = Federation()
        fed.add(ConnectorConfig("slow", f"http://127.0.0.1:{httpd.server_port}/api", "u", "p"))
        results = []
        worker = threading.Thread(target=lambda: results.append(fed.sync_all()))
        worker.start()
        assert arrived.wait(20)
        with pytest.raises(RuntimeError, match="^Already borrowed$"):
            fed.add(ConnectorConfig("other", "http://127.0.0.1:1/api", "u", "p"))
        assert fed.status() == [("slow", 0)] and fed.connector_count() == 1
        assert repr(fed) == "Federation(connectors=1)"
        assert len(fed.filter_cached("site")) == 0
        release.set()
        worker.join(60)
        assert not worker.is_alive()
        [[(name, result)]] = results
        assert name == "slow" and result.startswith("error: ")
        fed.add(ConnectorConfig("other", "http://127.0.0.1:1/api", "u", "p"))
        assert fed.connector_count() == 2
    finally:
        release.set()
        httpd.shutdown()
        httpd.server_close()
