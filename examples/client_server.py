"""tarnwick as server and client in one program: a HaystackServer serves a
small building in the background, and a HaystackClient logs in with SCRAM,
reads by filter, writes a point and sees the change through a watch, writes
and reads history, and the shared graph is walked from Python.

Run it with the module on the path, for example:

    PYTHONPATH=build/release/src .venv/bin/python examples/client_server.py
"""

import base64
import os
import socket
import time

import tarnwick as hs
from tarnwick import auth
from tarnwick.client import HaystackClient
from tarnwick.server import AuthManager, HaystackServer


def users_toml(users):
    """A users file: each password stored only as its SCRAM verifier."""
    b64 = lambda b: base64.b64encode(b).decode()  # noqa: E731
    lines = []
    for name, (password, role) in users.items():
        salt, iterations = os.urandom(16), 10_000
        stored_key, server_key = auth.derive_credentials(password, salt, iterations)
        lines += [f"[users.{name}]",
                  f'password_hash = "{b64(salt)}:{iterations}:{b64(stored_key)}:{b64(server_key)}"',
                  f'role = "{role}"', ""]
    return "\n".join(lines)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, server, seconds=10.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if server.bg_error() is not None:
            raise SystemExit(f"server failed: {server.bg_error()}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise SystemExit("server did not start")


# ---- the server -------------------------------------------------------------------------

graph = hs.SharedGraph()
for tags in [
    {"id": hs.Ref("site-1"), "dis": "HQ", "site": hs.Marker()},
    {"id": hs.Ref("ahu-1"), "dis": "AHU-1", "equip": hs.Marker(), "ahu": hs.Marker(),
     "siteRef": hs.Ref("site-1")},
    {"id": hs.Ref("sat-1"), "dis": "Supply Air Temp", "point": hs.Marker(), "his": hs.Marker(),
     "writable": hs.Marker(), "kind": "Number", "unit": "\u00b0F",
     "equipRef": hs.Ref("ahu-1")},
    {"id": hs.Ref("fan-1"), "dis": "Fan Status", "point": hs.Marker(), "kind": "Bool",
     "equipRef": hs.Ref("ahu-1")},
]:
    graph.add(hs.HDict(tags))

server = HaystackServer(graph)
server.with_auth(AuthManager.from_toml_str(users_toml({"operator": ("demo-pass", "operator")})))
port = free_port()
server.port(port)
server.run_background()  # returns at once; the server runs on its own thread
wait_listening(port, server)
url = f"http://127.0.0.1:{port}/api"
print(f"server on {url}")

# ---- the client --------------------------------------------------------------------------

client = HaystackClient.connect(url, "operator", "demo-pass")  # SCRAM login
print("about:", client.about().rows()[0]["serverName"])

points = client.read("point and equipRef->siteRef==@site-1")
print("points:", sorted(r["dis"] for r in points.rows()))

# A watch sees the point write.
watch = client.watch_sub(["sat-1"], "1min")
watch_id = watch.meta()["watchId"]
client.point_write("sat-1", 8, hs.Number(55.5, "\u00b0F"))
for row in client.watch_poll(watch_id).rows():
    print(f"watch {watch_id}: {row['id'].val} curVal={row['curVal']}")
client.watch_unsub(watch_id)

# History in, history out.
client.his_write("sat-1", [
    hs.HDict({"ts": hs.HDateTime(2024, 3, 1, hour, 0, 0, 0, "UTC"),
              "val": hs.Number(54 + hour, "\u00b0F")})
    for hour in range(4)
])
for row in client.his_read("sat-1", "2024-03-01").rows():
    print("his:", row["ts"].dt().isoformat(), row["val"])

# Failures are ClientError (a HaystackError).
try:
    HaystackClient.connect(url, "operator", "wrong")
except hs.ClientError as err:
    print("wrong password:", err)
client.close()

# ---- one graph walk ----------------------------------------------------------------------

# The server and this program share the graph: the write above is here too.
print("local curVal:", graph.get("sat-1")["curVal"])


def show(node):
    print("  " * node["depth"] + f"{node['entity'].dis()} (@{node['entity'].id().val})")
    for child in node["children"]:
        show(child)


show(graph.hierarchy_tree("site-1"))
