"""HaystackClient, WsClient and TlsConfig of tarnwick.client.

Most cases run against a scripted peer (fake_haystack) that records the exact
requests, speaks TLS with client certificates and can fall silent; the
end-to-end cases run against a real HaystackServer on 127.0.0.1.
"""

import datetime
import os
import pathlib
import signal
import socket
import threading
import time
import warnings

import pytest

import tarnwick
from tarnwick import ClientError, HaystackError, HCol, HDict, HGrid, Marker, Number, Ref
from tarnwick.client import HaystackClient, TlsConfig, WsClient

from fake_haystack import FakeHaystack, make_certificates, server_tls_context
from server_support import start_background, users_file


def raises(exc, message, fn, *args, **kwargs):
    with pytest.raises(exc) as info:
        fn(*args, **kwargs)
    if message is not None:
        assert str(info.value) == message
    return info.value


def decode(body):
    return tarnwick.decode_grid("text/zinc", body)


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def fake():
    with FakeHaystack() as f:
        yield f


@pytest.fixture
def client(fake):
    return HaystackClient.connect(fake.url, "alice", "secret")


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    return make_certificates(tmp_path_factory.mktemp("certs"))


# ---- class shapes ----------------------------------------------------------------------

@pytest.mark.parametrize("cls, summary", [
    (HaystackClient, "Haystack HTTP client with SCRAM authentication."),
    (WsClient, "Haystack WebSocket client with SCRAM authentication."),
    (TlsConfig, "TLS client configuration for mTLS connections."),
])
def test_class_shapes(cls, summary):
    name = cls.__name__
    assert not hasattr(tarnwick, name)
    assert getattr(tarnwick.client, name) is cls
    assert cls.__module__ == "builtins" and cls.__qualname__ == name
    assert cls.__doc__.splitlines()[0] == summary
    assert cls.__text_signature__ is None
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_method_tables_and_signatures():
    http = ["connect", "connect_tls", "about", "ops", "formats", "libs", "read", "read_by_ids",
            "nav", "defs", "watch_sub", "watch_poll", "watch_unsub", "point_write", "his_read",
            "his_write", "invoke_action", "specs", "spec", "load_lib", "unload_lib",
            "export_lib", "validate", "close", "call"]
    ws = ["connect", "about", "ops", "read", "read_by_ids", "nav", "watch_sub", "watch_poll",
          "his_read", "point_write", "call", "close"]
    for cls, names in [(HaystackClient, http), (WsClient, ws)]:
        assert [n for n in cls.__dict__ if not n.startswith("__")] == names
    sigs = {
        HaystackClient.connect: "(url, username, password)",
        HaystackClient.connect_tls: "(url, username, password, tls)",
        HaystackClient.read: "($self, filter, limit=None)",
        HaystackClient.watch_unsub: "($self, watch_id, ids=None)",
        HaystackClient.point_write: "($self, id, level, val)",
        HaystackClient.invoke_action: "($self, id, action, args=None)",
        HaystackClient.call: "($self, op, req)",
        WsClient.connect: "(url, ws_url, username, password)",
        WsClient.close: "($self)",
        TlsConfig.from_files: "(cert_path, key_path, ca_path=None)",
    }
    for fn, sig in sigs.items():
        assert fn.__text_signature__ == sig
    # Same texts for the methods both clients have.
    for name in ["read", "read_by_ids", "nav", "watch_sub", "watch_poll", "his_read",
                 "point_write"]:
        assert getattr(HaystackClient, name).__doc__ == getattr(WsClient, name).__doc__
    assert HaystackClient.about.__doc__ == "Query the server's about information."
    assert WsClient.about.__doc__ == "Query the server's about information over WebSocket."
    assert HaystackClient.connect_tls.__doc__.startswith("Connect with mTLS.")


# ---- TlsConfig -------------------------------------------------------------------------

def test_tls_config_reads_files_unparsed(tmp_path):
    cert, key, ca, empty = (tmp_path / n for n in ["c.pem", "k.pem", "ca.pem", "e.pem"])
    cert.write_bytes(b"x" * 1234)
    key.write_bytes(b"not pem at all \x00\xff" * 5)
    ca.write_bytes(b"C" * 7)
    empty.write_bytes(b"")
    cases = [
        ((str(cert), str(key)), "TlsConfig(cert=1234B, key=85B, ca=None)"),
        ((str(cert), str(key), None), "TlsConfig(cert=1234B, key=85B, ca=None)"),
        ((str(cert), str(key), str(ca)), "TlsConfig(cert=1234B, key=85B, ca=7B)"),
        ((str(empty), str(empty), str(empty)), "TlsConfig(cert=0B, key=0B, ca=0B)"),
    ]
    for args, text in cases:
        cfg = TlsConfig.from_files(*args)
        assert repr(cfg) == str(cfg) == text
    cfg = TlsConfig.from_files(key_path=str(key), cert_path=str(cert), ca_path=str(ca))
    assert repr(cfg) == "TlsConfig(cert=1234B, key=85B, ca=7B)"


def test_tls_config_file_errors(tmp_path):
    good = tmp_path / "good.pem"
    good.write_text("PEM")
    missing = str(tmp_path / "missing.pem")
    no_file = "No such file or directory (os error 2)"
    cases = [
        ((missing, missing), f"reading cert '{missing}': {no_file}"),
        ((str(good), missing), f"reading key '{missing}': {no_file}"),
        ((str(good), str(good), missing), f"reading CA '{missing}': {no_file}"),
        ((str(tmp_path), str(good)), f"reading cert '{tmp_path}': Is a directory (os error 21)"),
        (("rel/../nothing here", str(good)),
         f"reading cert 'rel/../nothing here': {no_file}"),
    ]
    for args, text in cases:
        err = raises(ClientError, text, TlsConfig.from_files, *args)
        assert err.args == (text,)
    raises(TypeError, "argument 'cert_path': 'PosixPath' object is not an instance of 'str'",
           TlsConfig.from_files, pathlib.Path(good), str(good))
    raises(TypeError, "argument 'ca_path': 'bytes' object is not an instance of 'str'",
           TlsConfig.from_files, str(good), str(good), b"x")
    raises(TypeError, "TlsConfig.from_files() missing 1 required positional argument: 'key_path'",
           TlsConfig.from_files, str(good))


# ---- HaystackClient against the scripted peer ------------------------------------------

def test_connect_logs_in_and_every_op_sends_its_request(fake, client):
    assert repr(client) == str(client) == "HaystackClient(http)"
    grid = HGrid.from_parts(HDict({"x": Number(1)}), [HCol("a")], [HDict({"a": Marker()})])
    ts = tarnwick.HDateTime(2024, 1, 2, 3, 4, 5, 0, "UTC")
    # (call, method, op, check of the decoded request grid)
    cases = [
        (lambda c: c.about(), "GET", "about", None),
        (lambda c: c.ops(), "GET", "ops", None),
        (lambda c: c.formats(), "GET", "formats", None),
        (lambda c: c.libs(), "POST", "libs", lambda g: g.num_cols() == 0 and len(g) == 0),
        (lambda c: c.read("site"), "POST", "read",
         lambda g: g.col_names() == ["filter"] and g.rows()[0].to_dict() == {"filter": "site"}),
        (lambda c: c.read("site", None), "POST", "read",
         lambda g: g.col_names() == ["filter"]),
        (lambda c: c.read(limit=0, filter="x"), "POST", "read",
         lambda g: g.col_names() == ["filter", "limit"] and g.rows()[0]["limit"] == Number(0)),
        (lambda c: c.read("site", 2**64 - 1), "POST", "read",
         lambda g: g.rows()[0]["limit"] == Number(float(2**64 - 1))),
        (lambda c: c.read_by_ids(["a", "b-2", "a"]), "POST", "read",
         lambda g: [r["id"].val for r in g.rows()] == ["a", "b-2", "a"]
         and g.rows()[1]["id"].dis is None),
        (lambda c: c.read_by_ids(()), "POST", "read",
         lambda g: g.col_names() == ["id"] and len(g) == 0),
        (lambda c: c.nav(), "POST", "nav", lambda g: g.col_names() == ["navId"]
         and g.rows()[0].is_empty()),
        (lambda c: c.nav("site-1"), "POST", "nav", lambda g: g.rows()[0]["navId"] == "site-1"),
        (lambda c: c.defs("^point"), "POST", "defs", lambda g: g.rows()[0]["filter"] == "^point"),
        (lambda c: c.specs(), "POST", "specs", lambda g: g.col_names() == ["lib"]),
        (lambda c: c.spec("ph::Site"), "POST", "spec", lambda g: g.rows()[0]["qname"] == "ph::Site"),
        (lambda c: c.load_lib("mine", "Foo: Dict {}"), "POST", "loadLib",
         lambda g: g.rows()[0].to_dict() == {"name": "mine", "source": "Foo: Dict {}"}),
        (lambda c: c.unload_lib("mine"), "POST", "unloadLib", lambda g: g.rows()[0]["name"] == "mine"),
        (lambda c: c.export_lib("mine"), "POST", "exportLib", lambda g: g.rows()[0]["name"] == "mine"),
        (lambda c: c.watch_sub(["p1", "p2"], "1min"), "POST", "watchSub",
         lambda g: g.meta()["lease"] == "1min" and len(g) == 2),
        (lambda c: c.watch_poll("w-1"), "POST", "watchPoll",
         lambda g: g.meta()["watchId"] == "w-1" and g.num_cols() == 0),
        (lambda c: c.watch_unsub("w-1"), "POST", "watchUnsub",
         lambda g: g.meta()["watchId"] == "w-1" and len(g) == 0),
        (lambda c: c.watch_unsub("w-1", []), "POST", "watchUnsub", lambda g: len(g) == 0),
        (lambda c: c.watch_unsub("w-1", ["p1"]), "POST", "watchUnsub",
         lambda g: g.rows()[0]["id"] == Ref("p1")),
        (lambda c: c.point_write("p1", 0, None), "POST", "pointWrite",
         lambda g: g.col_names() == ["id", "level", "val"] and g.rows()[0]["level"] == Number(0)
         and g.rows()[0].get("val") is None),
        (lambda c: c.point_write("p1", 200, 72.5), "POST", "pointWrite",
         lambda g: g.rows()[0]["level"] == Number(200) and g.rows()[0]["val"] == Number(72.5)),
        (lambda c: c.point_write("p1", True, "on"), "POST", "pointWrite",
         lambda g: g.rows()[0]["level"] == Number(1) and g.rows()[0]["val"] == "on"),
        (lambda c: c.his_read("p1", "2024-01-01,2024-01-31"), "POST", "hisRead",
         lambda g: g.rows()[0].to_dict() == {"id": Ref("p1"), "range": "2024-01-01,2024-01-31"}),
        (lambda c: c.his_write("p1", [HDict({"ts": ts, "val": Number(1.5)})]), "POST", "hisWrite",
         lambda g: g.meta()["id"] == Ref("p1") and g.col_names() == ["ts", "val"]
         and g.rows()[0]["val"] == Number(1.5)),
        (lambda c: c.invoke_action("p1", "reset"), "POST", "invokeAction",
         lambda g: g.rows()[0].to_dict() == {"id": Ref("p1"), "action": "reset"}),
        (lambda c: c.invoke_action("p1", "set", HDict({"id": "x", "to": Number(3)})), "POST",
         "invokeAction",
         lambda g: g.rows()[0].to_dict() == {"id": Ref("p1"), "action": "set", "to": Number(3)}),
        (lambda c: c.validate([HDict({"b": Marker()}), HDict({"a": "x", "c": Marker()})]), "POST",
         "validate", lambda g: g.col_names() == ["a", "b", "c"] and len(g) == 2),
        (lambda c: c.call("customOp", grid), "POST", "customOp",
         lambda g: g.rows()[0]["a"] == Marker() and g.meta()["x"] == Number(1)),
    ]
    for call, method, op, check in cases:
        fake.requests.clear()
        result = call(client)
        assert isinstance(result, HGrid)
        assert result.rows()[0]["op"] == op
        (m, path, headers, body) = fake.requests[0]
        assert (m, path) == (method, "/api/" + op), op
        assert headers["Accept"] == "text/zinc"
        if check is None:
            assert body == "" and "Content-Type" not in headers
        else:
            assert headers["Content-Type"] == "text/zinc"
            assert check(decode(body)), (op, body)
    # An id keeps a leading "@": the text is the ref value unchanged, which
    # Zinc cannot carry, so the call fails before anything is sent.
    fake.requests.clear()
    with pytest.raises(ClientError, match='ref id "@b" cannot be written as Zinc'):
        client.read_by_ids(["@b"])
    assert fake.requests == []
    # call leaves its grid as it was.
    assert len(grid) == 1 and grid.meta()["x"] == Number(1)


def test_argument_errors_send_nothing(fake, client):
    H = "HaystackClient"
    out_of_range = "out of range integral type conversion attempted"
    cases = [
        (lambda: client.read("x", -1), OverflowError, None),
        (lambda: client.read("x", 2**64), OverflowError, None),
        (lambda: client.read("x", 2.5), TypeError,
         "argument 'limit': 'float' object cannot be interpreted as an integer"),
        (lambda: client.read(None), TypeError, "argument 'filter': 'None' is not an instance of 'str'"),
        (lambda: client.read(b"site"), TypeError,
         "argument 'filter': 'bytes' object is not an instance of 'str'"),
        (lambda: client.read(), TypeError, f"{H}.read() missing 1 required positional argument: 'filter'"),
        (lambda: client.read("x", 1, 2), TypeError, None),
        (lambda: client.read(filter="x", lim=1), TypeError,
         f"{H}.read() got an unexpected keyword argument 'lim'"),
        (lambda: client.about(1), TypeError, None),
        (lambda: client.close(x=1), TypeError, None),
        (lambda: client.read_by_ids("abc"), TypeError, "argument 'ids': Can't extract `str` to `Vec`"),
        (lambda: client.read_by_ids(["a", 1]), TypeError,
         "argument 'ids': 'int' object is not an instance of 'str'"),
        (lambda: client.read_by_ids(5), TypeError,
         "argument 'ids': 'int' object is not an instance of 'Sequence'"),
        (lambda: client.watch_unsub("w", "p1"), TypeError, "argument 'ids': Can't extract `str` to `Vec`"),
        (lambda: client.point_write("p", 256, 1), OverflowError, out_of_range),
        (lambda: client.point_write("p", -1, 1), OverflowError, out_of_range),
        (lambda: client.point_write("p", 2**70, 1), OverflowError, None),
        (lambda: client.point_write("p", 1.0, 1), TypeError,
         "argument 'level': 'float' object cannot be interpreted as an integer"),
        (lambda: client.point_write("p", 1), TypeError,
         f"{H}.point_write() missing 1 required positional argument: 'val'"),
        (lambda: client.point_write("p", 1, datetime.datetime(2024, 1, 1)), TypeError,
         "Use HDateTime for datetime values, not Python datetime directly"),
        (lambda: client.point_write("p", 1, object()), TypeError,
         "Cannot convert Python type 'object' to Haystack Kind"),
        (lambda: client.his_write("p", [HDict(), 1]), TypeError,
         "argument 'items': 'int' object is not an instance of 'HDict'"),
        (lambda: client.validate([HDict(), "x"]), TypeError,
         "argument 'entities': 'str' object is not an instance of 'HDict'"),
        (lambda: client.invoke_action("p", "a", {"x": 1}), TypeError,
         "argument 'args': 'dict' object is not an instance of 'HDict'"),
        (lambda: client.call("read", "grid"), TypeError,
         "argument 'req': 'str' object is not an instance of 'HGrid'"),
        (lambda: client.read("\ud800"), UnicodeEncodeError, None),
    ]
    for call, exc, message in cases:
        raises(exc, message, call)
    assert fake.requests == []


def test_server_failures_raise_client_error(fake, client):
    cases = [
        ((500, "boom", "text/plain"), "server error: HTTP 500 Internal Server Error \u2014 boom"),
        ((403, "", "text/plain"), "server error: HTTP 403 Forbidden \u2014 "),
        ((200, 'ver:"3.0" err dis:"no such point"\nempty\n', "text/zinc"),
         "server error: no such point"),
        ((200, 'ver:"3.0" err\nempty\n', "text/zinc"), "server error: unknown server error"),
        ((200, 'ver:"3.0" err dis:5\nempty\n', "text/zinc"), "server error: unknown server error"),
    ]
    for answer, text in cases:
        fake.handler = lambda op, body, answer=answer: answer
        err = raises(ClientError, text, client.read, "site")
        assert isinstance(err, HaystackError) and err.args == (text,)
    fake.handler = lambda op, body: (200, "this is not zinc {", "text/zinc")
    assert str(raises(ClientError, None, client.about)).startswith("codec error: ")
    # Remote error texts are cut before they reach the message.
    fake.handler = lambda op, body: (500, "y" * 100_000, "text/plain")
    err = str(raises(ClientError, None, client.about))
    assert len(err) < 4300 and err.endswith("y\u2026 (100000 bytes)")
    # The client stays usable after each failure.
    fake.handler = lambda op, body: (200, 'ver:"3.0"\nop\n"fine"\n', "text/zinc")
    assert client.about().rows()[0]["op"] == "fine"


def test_close_changes_nothing_over_http(fake, client):
    assert client.close() is None
    assert client.close() is None
    assert client.about().rows()[0]["op"] == "about"
    assert repr(client) == "HaystackClient(http)"


def test_forked_child_builds_its_own_run_time(fake, client):
    # The parent's client run time exists; a child made by fork has none of
    # its worker threads and must build its own instead of waiting forever.
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
        pid = os.fork()
    if pid == 0:
        code = 1
        try:
            child = HaystackClient.connect(fake.url, "alice", "secret")
            code = 0 if child.about().rows()[0]["op"] == "about" else 1
        finally:
            os._exit(code)
    deadline = time.monotonic() + 30
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            pytest.fail("the forked child's client call hung")
        time.sleep(0.05)
    assert os.waitstatus_to_exitcode(status) == 0
    assert client.about().rows()[0]["op"] == "about"


def test_login_failures(fake):
    cases = [
        ((fake.url, "alice", "wrong"),
         "authentication failed: SCRAM phase failed with status 403 Forbidden"),
        ((fake.url, "mallory", "secret"),
         "authentication failed: expected 401 from HELLO, got 403 Forbidden"),
        ((fake.url + "/", "alice", "wrong"),
         "authentication failed: SCRAM phase failed with status 403 Forbidden"),
    ]
    for args, text in cases:
        raises(ClientError, text, HaystackClient.connect, *args)
    err = raises(ClientError, None, HaystackClient.connect,
                 f"http://127.0.0.1:{closed_port()}/api", "alice", "secret")
    assert str(err).startswith("transport error: error connecting: ")
    err = raises(ClientError, None, HaystackClient.connect, "not a url", "alice", "secret")
    assert str(err).startswith("transport error: builder error: ")
    assert fake.requests == []  # no op was ever sent


def test_call_keeps_its_grid_borrowed_while_waiting(fake, client):
    req = HGrid()
    fake.silent_ops = True
    result = {}

    def run():
        try:
            result["grid"] = client.call("read", req)
        except Exception as e:  # noqa: BLE001 - reported below
            result["error"] = e

    t = threading.Thread(target=run)
    t.start()
    deadline = time.monotonic() + 10
    while not fake.requests and time.monotonic() < deadline:
        time.sleep(0.01)
    assert fake.requests, "the call never reached the server"
    # This thread runs while the other waits, and may not change the grid.
    raises(RuntimeError, "Already borrowed", req.add_row, HDict())
    assert repr(client) == "HaystackClient(http)"
    fake.resume()
    t.join(15)
    assert not t.is_alive()
    assert result["grid"].rows()[0]["op"] == "read"
    req.add_row(HDict())


def test_silent_servers_end_in_client_error_within_their_limits(fake):
    """A login that never gets an answer and an op that never gets one both
    give up after 30 seconds; Python threads keep running meanwhile."""
    client = HaystackClient.connect(fake.url, "alice", "secret")
    with FakeHaystack() as silent_login:
        silent_login.silent_login = True
        fake.silent_ops = True
        outcome = {}

        def attempt(name, fn):
            start = time.monotonic()
            try:
                fn()
                outcome[name] = ("no error", time.monotonic() - start)
            except ClientError as e:
                outcome[name] = (str(e), time.monotonic() - start)

        threads = [
            threading.Thread(target=attempt, args=(
                "login", lambda: HaystackClient.connect(silent_login.url, "alice", "secret"))),
            threading.Thread(target=attempt, args=("op", lambda: client.read("site"))),
        ]
        for t in threads:
            t.start()
        ticks = 0
        while any(t.is_alive() for t in threads) and ticks < 4500:
            time.sleep(0.01)
            ticks += 1
        for t in threads:
            t.join(5)
        assert ticks > 100  # this thread kept running while both waited
        login_text, login_time = outcome["login"]
        op_text, op_time = outcome["op"]
        assert login_text == "transport error: login timed out after 30s"
        assert op_text == "transport error: error reading response: operation timed out"
        for took in (login_time, op_time):
            assert 29 <= took < 40


def test_websocket_connect_failures(fake):
    err = raises(ClientError, None, WsClient.connect, fake.url,
                 f"ws://127.0.0.1:{closed_port()}/api/ws", "alice", "secret")
    assert str(err).startswith("transport error: WebSocket connect failed: ")
    # An HTTP endpoint that does not upgrade.
    err = raises(ClientError, None, WsClient.connect, fake.url,
                 f"ws://127.0.0.1:{fake.port}/api/about", "alice", "secret")
    assert str(err).startswith("transport error: WebSocket connect failed: ")
    # The login comes first: a wrong password opens no WebSocket.
    raises(ClientError, "authentication failed: SCRAM phase failed with status 403 Forbidden",
           WsClient.connect, fake.url, f"ws://127.0.0.1:{closed_port()}/x", "alice", "nope")


# ---- TLS with client certificates ------------------------------------------------------

def test_tls_login_presents_the_client_certificate(certs):
    with FakeHaystack(tls=server_tls_context(certs)) as f:
        tls = TlsConfig.from_files(certs["client.pem"], certs["client.key"], certs["test-ca.pem"])
        client = HaystackClient.connect_tls(f.url, "alice", "secret", tls)
        assert repr(client) == "HaystackClient(http)"
        assert client.read("site").rows()[0]["op"] == "read"
        assert {"commonName": "client"} in f.peer_certs
        # The configuration serves again, and a wrong password still fails.
        raises(ClientError, "authentication failed: SCRAM phase failed with status 403 Forbidden",
               HaystackClient.connect_tls, f.url, "alice", "bad", tls)
        raises(TypeError, "argument 'tls': 'str' object is not an instance of 'TlsConfig'",
               HaystackClient.connect_tls, f.url, "alice", "secret", "tls")


def test_tls_refusals(certs, tmp_path):
    junk = tmp_path / "junk.pem"
    junk.write_text("this is no certificate\n")
    with FakeHaystack(tls=server_tls_context(certs)) as f:
        cases = [
            # encrypted key: no passphrase is ever asked for
            ((certs["client.pem"], certs["client-enc.key"], certs["test-ca.pem"]),
             "connection error: invalid client certificate: "),
            ((str(junk), certs["client.key"], certs["test-ca.pem"]),
             "connection error: invalid client certificate: no certificate found in PEM data"),
            ((certs["client.pem"], certs["stranger.key"], certs["test-ca.pem"]),
             "connection error: invalid client certificate: private key does not match the "
             "certificate"),
            ((certs["client.pem"], certs["client.key"], str(junk)),
             "connection error: invalid CA certificate: no certificate found in PEM data"),
            # the server's certificate is not trusted without its CA
            ((certs["client.pem"], certs["client.key"]), "transport error: TLS handshake failed: "),
            # a certificate the server does not trust
            ((certs["stranger.pem"], certs["stranger.key"], certs["test-ca.pem"]),
             "transport error: "),
        ]
        for files, prefix in cases:
            tls = TlsConfig.from_files(*files)
            err = raises(ClientError, None, HaystackClient.connect_tls, f.url, "alice", "secret",
                         tls)
            assert str(err).startswith(prefix), (files, str(err))
        assert f.requests == []


# ---- WsClient against the scripted peer ----------------------------------------------------

SENT_AFTER_CLOSE = "transport error: WebSocket protocol error: Sending after closing is not allowed"


@pytest.fixture
def ws(fake):
    return WsClient.connect(fake.url, fake.ws_url, "alice", "secret")


def test_ws_ops_travel_over_one_connection(fake, ws):
    assert repr(ws) == str(ws) == "WsClient(websocket)"
    long_filter = "dis==\"" + "x" * 3000 + "\""  # sent deflated in a binary frame
    cases = [
        (lambda c: c.about(), "about", lambda g: len(g) == 0),
        (lambda c: c.ops(), "ops", lambda g: len(g) == 0),
        (lambda c: c.read("site", 3), "read", lambda g: g.rows()[0]["limit"] == Number(3)),
        (lambda c: c.read(long_filter), "read", lambda g: g.rows()[0]["filter"] == long_filter),
        (lambda c: c.read_by_ids(["a", "b"]), "read", lambda g: len(g) == 2),
        (lambda c: c.nav("n"), "nav", lambda g: g.rows()[0]["navId"] == "n"),
        (lambda c: c.watch_sub(["a"]), "watchSub", lambda g: "lease" not in g.meta()),
        (lambda c: c.watch_poll("w"), "watchPoll", lambda g: g.meta()["watchId"] == "w"),
        (lambda c: c.his_read("p", "today"), "hisRead", lambda g: g.rows()[0]["range"] == "today"),
        (lambda c: c.point_write("p", 17, Number(1, "kW")), "pointWrite",
         lambda g: g.rows()[0]["val"] == Number(1, "kW")),
        (lambda c: c.call("myOp", HGrid()), "myOp", lambda g: len(g) == 0),
    ]
    for call, op, check in cases:
        fake.requests.clear()
        assert call(ws).rows()[0]["op"] == op
        (kind, path, _, body) = fake.requests[0]
        assert (kind, path) == ("WS", "/api/" + op)
        assert check(decode(body)), op
    raises(OverflowError, "out of range integral type conversion attempted",
           ws.point_write, "p", 256, 1)
    raises(TypeError, "argument 'ids': Can't extract `str` to `Vec`", ws.read_by_ids, "a")
    raises(OverflowError, None, ws.read, "site", -1)


def test_ws_close_refuses_everything_after(fake, ws):
    assert ws.about().rows()[0]["op"] == "about"
    assert ws.close() is None
    for call in (ws.about, ws.close, lambda: ws.read("site")):
        raises(ClientError, SENT_AFTER_CLOSE, call)
    assert repr(ws) == "WsClient(websocket)"
    deadline = time.monotonic() + 5
    while fake.ws_closes == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    assert fake.ws_closes == 1


def test_ws_close_does_not_wait_for_the_peer(fake, ws):
    fake.ws_stall = True  # answers once, then never reads again
    assert ws.about().rows()[0]["op"] == "about"
    start = time.monotonic()
    assert ws.close() is None
    assert time.monotonic() - start < 2
    raises(ClientError, SENT_AFTER_CLOSE, ws.about)


def test_ws_close_fails_calls_waiting_in_other_threads(fake, ws):
    fake.handler = lambda op, body: (time.sleep(3), (200, 'ver:"3.0"\nop\n"late"\n', ""))[1]
    result = {}

    def waiting():
        try:
            ws.read("site")
        except ClientError as e:
            result["error"] = str(e)

    t = threading.Thread(target=waiting)
    t.start()
    deadline = time.monotonic() + 5
    while not fake.requests and time.monotonic() < deadline:
        time.sleep(0.01)
    start = time.monotonic()
    assert ws.close() is None
    t.join(5)
    assert time.monotonic() - start < 2
    assert result["error"].endswith("connection closed")


def test_ws_peer_close_and_server_errors(fake, ws):
    fake.handler = lambda op, body: (200, 'ver:"3.0" err dis:"bad op"\nempty\n', "")
    raises(ClientError, "server error: bad op", ws.about)
    fake.handler = lambda op, body: (200, "not zinc {", "")
    assert str(raises(ClientError, None, ws.about)).startswith("codec error: ")
    fake.ws_close_on_request = True
    assert str(raises(ClientError, None, ws.about)).endswith("connection closed")
    # The reader is gone: later calls fail at once or run into their limit.
    assert str(raises(ClientError, None, ws.about)).startswith(("transport error: ", "request timed"))


def test_ws_threads_share_one_client(fake, ws):
    fake.handler = lambda op, body: (200, body.replace("filter", "op", 1), "")
    results, errors = {}, []

    def reader(i):
        try:
            for _ in range(20):
                got = ws.read(f"tag{i}").rows()[0]["op"]
                assert got == f"tag{i}", got
            results[i] = True
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=reader, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert errors == [] and len(results) == 4


# ---- end to end against a HaystackServer ---------------------------------------------------

def building():
    def e(id_, **tags):
        d = HDict({"id": Ref(id_)})
        for name, val in tags.items():
            d[name] = val
        return d
    return [
        e("site-1", site=Marker(), dis="HQ"),
        e("ahu-1", equip=Marker(), ahu=Marker(), siteRef=Ref("site-1"), dis="AHU"),
        e("sat-1", point=Marker(), writable=Marker(), his=Marker(), equipRef=Ref("ahu-1"),
          siteRef=Ref("site-1"), kind="Number", unit="°F", dis="Supply Temp"),
    ]


@pytest.fixture(scope="module")
def live():
    graph = tarnwick.SharedGraph()
    for ent in building():
        graph.add(ent)
    srv = tarnwick.server.HaystackServer(graph)
    srv.with_auth(tarnwick.server.AuthManager.from_toml_str(users_file("alice", "s3cret")))
    srv.with_namespace(tarnwick.DefNamespace.load_standard())
    port = start_background(srv)
    return {"url": f"http://127.0.0.1:{port}/api", "graph": graph, "port": port}


def test_live_login_and_reads(live):
    c = HaystackClient.connect(live["url"], "alice", "s3cret")
    about = c.about()
    assert isinstance(about, HGrid) and len(about) == 1
    assert "read" in [r["name"] for r in c.ops().rows()]
    assert len(c.formats()) >= 1
    sites = c.read("site")
    assert [r["dis"] for r in sites.rows()] == ["HQ"]
    assert len(c.read("point or equip", 1)) == 1
    by_id = c.read_by_ids(["ahu-1"])
    assert by_id.rows()[0]["dis"] == "AHU"
    assert len(c.nav()) >= 1
    assert len(c.libs()) >= 1
    assert len(c.defs()) > 0
    req = HGrid.from_parts(HDict(), [HCol("filter")], [HDict({"filter": "equip"})])
    assert [r["dis"] for r in c.call("read", req).rows()] == ["AHU"]
    err = raises(ClientError, None, c.read, "site and (")
    assert str(err).startswith("server error: ")
    # A second client logs in on its own.
    other = HaystackClient.connect(live["url"] + "/", "alice", "s3cret")
    assert len(other.read("site")) == 1


def test_live_refused_logins(live):
    for user, password in [("alice", "wrong"), ("nobody", "s3cret"), ("alice", "")]:
        err = raises(ClientError, None, HaystackClient.connect, live["url"], user, password)
        assert str(err).startswith("authentication failed: "), str(err)


def test_live_point_write_seen_through_a_watch(live):
    c = HaystackClient.connect(live["url"], "alice", "s3cret")
    sub = c.watch_sub(["sat-1"], "1min")
    watch_id = sub.meta()["watchId"]
    assert [r["id"].val for r in sub.rows()] == ["sat-1"]
    c.point_write("sat-1", 8, Number(55.5, "°F"))
    polled = c.watch_poll(watch_id)
    assert [r["curVal"] for r in polled.rows()] == [Number(55.5, "°F")]
    assert live["graph"].get("sat-1")["curVal"] == Number(55.5, "°F")
    raises(ClientError, None, c.point_write, "ahu-1", 8, 1)  # not writable
    c.watch_unsub(watch_id)
    assert str(raises(ClientError, None, c.watch_poll, watch_id)).startswith("server error: ")
    # No action is registered on this server.
    err = raises(ClientError, None, c.invoke_action, "sat-1", "reset", HDict({"force": Marker()}))
    assert str(err).startswith("server error: ") and isinstance(err, HaystackError)
    assert c.close() is None and len(c.read("site")) == 1


def test_live_history_round_trip(live):
    c = HaystackClient.connect(live["url"], "alice", "s3cret")
    items = [HDict({"ts": tarnwick.HDateTime(2024, 3, 1, h, 0, 0, 0, "UTC"),
                    "val": Number(60 + h, "°F")}) for h in range(3)]
    c.his_write("sat-1", items)
    his = c.his_read("sat-1", "2024-03-01")
    assert [r["val"] for r in his.rows()] == [Number(60 + h, "°F") for h in range(3)]


def test_live_ontology_ops(live):
    c = HaystackClient.connect(live["url"], "alice", "s3cret")
    assert len(c.specs()) > 0
    source = "Widget: Dict { widget }\nGadget: Widget\n"
    c.load_lib("acme.widgets", source)
    assert "Widget" in tarnwick.encode_grid("text/zinc", c.export_lib("acme.widgets"))
    assert len(c.spec("acme.widgets::Widget")) == 1
    c.unload_lib("acme.widgets")
    raises(ClientError, None, c.spec, "acme.widgets::Widget")
    report = c.validate([HDict({"id": Ref("v-1"), "site": Marker()})])
    assert isinstance(report, HGrid)
