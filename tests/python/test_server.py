"""The HaystackServer class of tarnwick.server, against real servers on
127.0.0.1 (ephemeral ports, background threads)."""

import os
import socket
import subprocess
import sys
import textwrap
import time

import pytest

import tarnwick
from tarnwick import server
from tarnwick.data import HDict
from tarnwick.graph import EntityGraph, SharedGraph
from tarnwick.kinds import Marker, Ref
from tarnwick.ontology import DefNamespace

from server_support import free_port, http, start_background, users_file

HaystackServer = server.HaystackServer


def site(i):
    return HDict({"id": Ref(f"s{i}"), "site": Marker(), "dis": f"Site {i}"})


def test_class_shape():
    assert not hasattr(tarnwick, "HaystackServer")
    assert HaystackServer.__module__ == "builtins"
    assert HaystackServer.__qualname__ == "HaystackServer"
    assert HaystackServer.__text_signature__ == "(graph)"
    assert HaystackServer.__doc__.startswith("Embedded Haystack HTTP API server.")
    signatures = {
        "with_namespace": "($self, ns)", "with_auth": "($self, auth)",
        "with_federation": "($self, fed)", "port": "($self, port)", "host": "($self, host)",
        "run": "($self)", "run_background": "($self)", "bg_error": "($self)",
    }
    for name, sig in signatures.items():
        assert getattr(HaystackServer, name).__text_signature__ == sig
    assert HaystackServer.port.__doc__ == "Set the listen port (default 8080)."
    assert HaystackServer.run.__doc__ == (
        "Run the server (blocks the current thread, releases GIL).")
    assert HaystackServer.bg_error.__doc__ == "Retrieve the background server error, if any."
    assert HaystackServer.with_auth.__doc__.startswith("Set the auth manager.\n")
    with pytest.raises(TypeError):
        type("Sub", (HaystackServer,), {})


def test_constructor_needs_a_shared_graph():
    with pytest.raises(TypeError, match="^argument 'graph': "):
        HaystackServer(EntityGraph())
    with pytest.raises(TypeError):
        HaystackServer()
    s = HaystackServer(graph=SharedGraph())
    assert repr(s) == "HaystackServer(ready)"
    assert s.bg_error() is None


@pytest.mark.parametrize("value, error, message", [
    (65536, OverflowError, "^out of range integral type conversion attempted$"),
    (-1, OverflowError, "^out of range integral type conversion attempted$"),
    (2 ** 70, OverflowError, None),
    ("80", TypeError, "^argument 'port': "),
    (80.0, TypeError, "^argument 'port': "),
    (None, TypeError, "^argument 'port': "),
])
def test_port_argument_errors(value, error, message):
    s = HaystackServer(SharedGraph())
    with pytest.raises(error, match=message):
        s.port(value)
    assert repr(s) == "HaystackServer(ready)"


def test_builder_methods_return_none_and_accept_their_ranges():
    s = HaystackServer(SharedGraph())
    assert s.port(0) is None and s.port(65535) is None and s.port(port=8080) is None
    assert s.host("localhost") is None
    with pytest.raises(TypeError, match="^argument 'host': "):
        s.host(b"localhost")
    for method, name in [(s.with_namespace, "ns"), (s.with_auth, "auth"),
                         (s.with_federation, "fed")]:
        with pytest.raises(TypeError, match=f"^argument '{name}': "):
            method(HDict())
    assert repr(s) == "HaystackServer(ready)"


def test_consuming_builder_methods_empty_their_argument():
    s = HaystackServer(SharedGraph())
    ns = DefNamespace.load_standard()
    assert len(ns) > 0
    assert s.with_namespace(ns) is None
    assert len(ns) == 0 and ns.libs() == []
    auth = server.AuthManager.from_toml_str("[users]\n" + users_file("alice"))
    assert s.with_auth(auth) is None
    assert auth.is_enabled() is False
    fed = server.Federation()
    fed.add(server.ConnectorConfig("r", "http://127.0.0.1:1/api", "u", "p"))
    assert s.with_federation(fed) is None
    assert fed.connector_count() == 0 and fed.sync_all() == []
    # The emptied objects stay usable.
    fed.add(server.ConnectorConfig("r", "http://127.0.0.1:1/api", "u", "p"))
    assert fed.connector_count() == 1


def test_background_server_serves_the_shared_graph():
    graph = SharedGraph()
    graph.add(site(1))
    s = HaystackServer(graph)
    port = start_background(s)
    assert repr(s) == "HaystackServer(consumed)"
    assert s.bg_error() is None

    status, body = http(port, "/api/about")
    assert status == 200 and "productName" in body
    # Entities added after the start are served at once.
    graph.add(site(2))
    status, body = http(port, "/api/read", 'ver:"3.0"\nfilter\n"site"\n')
    assert status == 200
    assert "@s1" in body and "@s2" in body
    assert s.bg_error() is None

    # A consumed object: builder methods do nothing, runs refuse, the
    # consuming methods still empty their argument.
    s.port(1)
    s.host("example.invalid")
    auth = server.AuthManager.from_toml_str("[users]\n" + users_file("bob"))
    s.with_auth(auth)
    assert auth.is_enabled() is False
    for run in (s.run, s.run_background):
        with pytest.raises(tarnwick.HaystackError, match="^Server already consumed$"):
            run()
    assert repr(s) == "HaystackServer(consumed)"

    # The graph outlives the server object.
    del s
    assert len(graph) == 2 and graph.get("s2")["dis"] == "Site 2"


def test_port_in_use_reaches_the_error_slot_and_run():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        port = taken.getsockname()[1]

        bg = HaystackServer(SharedGraph())
        bg.port(port)
        bg.run_background()
        deadline = time.monotonic() + 20
        while bg.bg_error() is None and time.monotonic() < deadline:
            time.sleep(0.02)
        text = bg.bg_error()
        assert text is not None and "in use" in text
        assert bg.bg_error() == text

        fg = HaystackServer(SharedGraph())
        fg.port(port)
        with pytest.raises(tarnwick.HaystackError) as info:
            fg.run()
        assert str(info.value) == text
        assert repr(fg) == "HaystackServer(consumed)"
        assert fg.bg_error() is None
        with pytest.raises(tarnwick.HaystackError, match="^Server already consumed$"):
            fg.run()


def test_foreign_host_address_reaches_the_error_slot():
    # An address of no local interface (a documentation range): bind fails.
    s = HaystackServer(SharedGraph())
    s.host("192.0.2.1")
    s.port(free_port())
    s.run_background()
    deadline = time.monotonic() + 30
    while s.bg_error() is None and time.monotonic() < deadline:
        time.sleep(0.02)
    assert s.bg_error() == "Cannot assign requested address"


def run_script(body, timeout=60):
    """Runs a Python script with the module on its path; (returncode, output)."""
    env = dict(os.environ)
    here = os.path.dirname(os.path.abspath(__file__))
    env["PYTHONPATH"] = os.pathsep.join([here] + sys.path)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(body)], env=env,
                          capture_output=True, text=True, timeout=timeout)
    return proc.returncode, proc.stdout + proc.stderr


# While run() blocks, the object is held exclusively; Ctrl-C stops the server,
# run() returns, and the interpreter still raises KeyboardInterrupt (the
# server chains to its handler and restores it afterwards).
INTERRUPT_SCRIPT = """
import os, signal, threading
from tarnwick import server
from tarnwick.graph import SharedGraph
from server_support import free_port, http, wait_listening

s = server.HaystackServer(SharedGraph())
port = free_port()
s.port(port)
seen = []

def poke():
    if not wait_listening(port):
        seen.append("never listened")
    seen.append(http(port, "/api/about")[0])
    for call in (lambda: repr(s), s.bg_error, lambda: s.port(1), s.run):
        try:
            call()
            seen.append("no error")
        except RuntimeError as e:
            seen.append(str(e))
    os.kill(os.getpid(), signal.SIGINT)

threading.Thread(target=poke).start()
try:
    s.run()
    import time
    time.sleep(2)
    print("run returned without KeyboardInterrupt")
except KeyboardInterrupt:
    print("interrupted", seen, repr(s))
try:
    os.kill(os.getpid(), signal.SIGINT)
    import time
    time.sleep(2)
    print("second interrupt lost")
except KeyboardInterrupt:
    print("handler restored")
"""


def test_interrupt_stops_run_and_still_reaches_python():
    rc, out = run_script(INTERRUPT_SCRIPT)
    assert rc == 0, out
    assert ("interrupted [200, 'Already mutably borrowed', 'Already mutably borrowed', "
            "'Already borrowed', 'Already borrowed'] HaystackServer(consumed)") in out, out
    assert "handler restored" in out, out


# A terminate signal, whose previous handling is the default, stops the
# servers (blocking and background) without ending the process.
TERMINATE_SCRIPT = """
import os, signal, threading
from tarnwick import server
from tarnwick.graph import SharedGraph
from server_support import free_port, wait_listening

bg = server.HaystackServer(SharedGraph())
bg_port = free_port()
bg.port(bg_port)
bg.run_background()
s = server.HaystackServer(SharedGraph())
port = free_port()
s.port(port)

def stop():
    wait_listening(port)
    wait_listening(bg_port)
    os.kill(os.getpid(), signal.SIGTERM)

threading.Thread(target=stop).start()
print("run gave", s.run())
import time
deadline = time.monotonic() + 10
while wait_listening(bg_port, 0.2) and time.monotonic() < deadline:
    time.sleep(0.1)
print("background stopped", not wait_listening(bg_port, 0.2), bg.bg_error())
"""


def test_terminate_stops_servers_and_run_returns_none():
    rc, out = run_script(TERMINATE_SCRIPT)
    assert rc == 0, out
    assert "run gave None" in out, out
    assert "background stopped True None" in out, out


# The process exits while a background server answers and client calls are
# under way on daemon threads: the run times are stopped before the exit
# destroys what their workers use, and the exit neither hangs nor crashes.
EXIT_SCRIPT = """
import threading
import tarnwick
from tarnwick import server
from tarnwick.client import HaystackClient
from server_support import start_background, users_file

graph = tarnwick.SharedGraph()
for i in range(2000):
    graph.add(tarnwick.HDict({"id": tarnwick.Ref(f"p{i}"), "point": tarnwick.Marker(),
                              "dis": f"Point {i}"}))
srv = server.HaystackServer(graph)
srv.with_auth(server.AuthManager.from_toml_str(users_file("alice", "s3cret")))
port = start_background(srv)
url = f"http://127.0.0.1:{port}/api"
started = threading.Barrier(5)

def hammer():
    c = HaystackClient.connect(url, "alice", "s3cret")
    started.wait()
    while True:
        c.read("point")

for _ in range(4):
    threading.Thread(target=hammer, daemon=True).start()
started.wait()
print("exiting")
"""


def test_exit_with_calls_in_flight():
    rc, out = run_script(EXIT_SCRIPT)
    assert rc == 0, out
    assert "exiting" in out
