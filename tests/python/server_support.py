"""Helpers shared by the server and federation tests: free ports, a server
started in the background, users files and plain HTTP requests."""

import base64
import socket
import time
import urllib.error
import urllib.request

from tarnwick import auth

PASSWORD = "pw-for-tests"


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def users_file(name, password=PASSWORD):
    salt = b"salt-for-tests"
    stored, server = auth.derive_credentials(password, salt, 16)
    hash_ = "{}:16:{}:{}".format(base64.b64encode(salt).decode(),
                                 base64.b64encode(stored).decode(),
                                 base64.b64encode(server).decode())
    return f'[users.{name}]\npassword_hash = "{hash_}"\nrole = "admin"\n'


def http(port, path, body=None, timeout=10):
    """GET (or POST a Zinc body) on 127.0.0.1; (status, text)."""
    data = None if body is None else body.encode()
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=data,
                                 method="GET" if body is None else "POST")
    req.add_header("Accept", "text/zinc")
    if body is not None:
        req.add_header("Content-Type", "text/zinc")
    try:
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def wait_listening(port, deadline=15.0):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def start_background(server_obj):
    """Picks a free port, starts the server in the background and waits
    until it listens; returns the port."""
    port = free_port()
    server_obj.port(port)
    server_obj.run_background()
    assert wait_listening(port), server_obj.bg_error()
    return port
