"""A small scripted Haystack peer for the client tests.

It speaks the SCRAM login on GET {base}/about (HELLO, then SCRAM), checks the
bearer token on every other request, records what it received and answers
ops through a replaceable handler. It can run over TLS, demand client
certificates, and fall silent on purpose. Loopback only, ephemeral port.
"""

import base64
import hashlib
import hmac
import json
import os
import ssl
import struct
import subprocess
import threading
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TOKEN = "tok-fake-1"


def _b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def _unb64(text: str) -> bytes:
    return base64.b64decode(text + "=" * (-len(text) % 4))


def _hmac(key: bytes, msg: bytes) -> bytes:
    return hmac.new(key, msg, hashlib.sha256).digest()


def _params(text: str) -> dict:
    out = {}
    for part in text.split(","):
        name, _, value = part.strip().partition("=")
        out[name] = value
    return out


def zinc_grid(op: str) -> str:
    """A one-row grid naming the op, the fake's default answer."""
    return 'ver:"3.0"\nop\n"%s"\n' % op


class FakeHaystack:
    def __init__(self, users=None, tls=None, iterations=4096):
        self.users = users if users is not None else {"alice": "secret"}
        self.iterations = iterations
        self.requests = []  # (method, path, headers, body) of every op request
        self.peer_certs = []  # subjects of client certificates seen over TLS
        self.silent_login = False
        self.silent_ops = False
        # WebSocket: close instead of answering, or stop reading after the
        # first answer (a Close is then never answered).
        self.ws_close_on_request = False
        self.ws_stall = False
        self.ws_closes = 0  # Close frames received
        # op name and body text -> (status, body text, content type)
        self.handler = lambda op, body: (200, zinc_grid(op), "text/zinc")
        self._pending = {}
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._server = ThreadingHTTPServer(("127.0.0.1", 0), self._make_handler())
        self._server.daemon_threads = True
        self._server.handle_error = lambda request, address: None  # refused handshakes
        self._tls = tls
        if tls is not None:
            self._server.socket = tls.wrap_socket(
                self._server.socket, server_side=True, do_handshake_on_connect=False)
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)

    @property
    def port(self) -> int:
        return self._server.server_address[1]

    @property
    def url(self) -> str:
        scheme = "https" if self._tls is not None else "http"
        return f"{scheme}://127.0.0.1:{self.port}/api"

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._server.shutdown()
        self._server.server_close()

    def wait_silently(self):
        """Holds a request unanswered until `resume` or the end of the fake."""
        self._stop.wait(120)

    def resume(self):
        self.silent_login = self.silent_ops = False
        self._stop.set()

    # ---- the HTTP side --------------------------------------------------------------

    def _make_handler(self):
        fake = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def setup(self):
                super().setup()
                if isinstance(self.connection, ssl.SSLSocket):
                    self.connection.do_handshake()
                    cert = self.connection.getpeercert()
                    if cert:
                        with fake._lock:
                            fake.peer_certs.append(dict(x[0] for x in cert["subject"]))

            def send(self, status, body="", headers=()):
                data = body.encode()
                self.send_response(status)
                for name, value in headers:
                    self.send_header(name, value)
                self.send_header("Content-Length", str(len(data)))
                self.send_header("Connection", "close")
                self.end_headers()
                self.wfile.write(data)
                self.close_connection = True

            def do_GET(self):
                self.route("GET")

            def do_POST(self):
                self.route("POST")

            def route(self, method):
                authz = self.headers.get("Authorization", "")
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length).decode("utf-8", "replace") if length else ""
                if self.path.endswith("/about") and authz.startswith(("HELLO ", "SCRAM ")):
                    if fake.silent_login:
                        fake.wait_silently()
                        return
                    status, headers = fake._login(authz)
                    self.send(status, "", headers)
                    return
                if authz != "BEARER authToken=" + TOKEN:
                    self.send(401, "no token", [("Content-Type", "text/plain")])
                    return
                if (method == "GET" and self.path.endswith("/ws")
                        and self.headers.get("Upgrade", "").lower() == "websocket"):
                    self.websocket()
                    return
                with fake._lock:
                    fake.requests.append((method, self.path, dict(self.headers), body))
                if fake.silent_ops:
                    fake.wait_silently()  # then answer, if resumed
                op = self.path.rsplit("/", 1)[-1]
                status, text, ctype = fake.handler(op, body)
                self.send(status, text, [("Content-Type", ctype)])

            # ---- a minimal WebSocket endpoint: one JSON request per message

            def websocket(self):
                key = self.headers["Sec-WebSocket-Key"]
                accept = _b64(hashlib.sha1(
                    (key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
                self.send_response(101)
                self.send_header("Upgrade", "websocket")
                self.send_header("Connection", "Upgrade")
                self.send_header("Sec-WebSocket-Accept", accept)
                self.end_headers()
                self.wfile.flush()
                self.close_connection = True
                answered = 0
                while True:
                    frame = self.read_message()
                    if frame is None:
                        return
                    opcode, data = frame
                    if opcode == 8:
                        with fake._lock:
                            fake.ws_closes += 1
                        self.write_frame(8, b"")
                        return
                    if opcode == 9:
                        self.write_frame(10, data)
                        continue
                    text = zlib.decompress(data, -15).decode() if opcode == 2 else data.decode()
                    req = json.loads(text)
                    with fake._lock:
                        fake.requests.append(("WS", "/api/" + req["op"], {}, req["body"]))
                    if fake.ws_close_on_request:
                        # Our Close first, then wait for the client's answer.
                        self.write_frame(8, b"")
                        while (frame := self.read_message()) is not None and frame[0] != 8:
                            pass
                        return
                    status, body, _ = fake.handler(req["op"], req["body"])
                    self.write_frame(1, json.dumps({"id": req["id"], "body": body}).encode())
                    answered += 1
                    if fake.ws_stall:
                        fake.wait_silently()
                        return

            def read_message(self):
                payload, first = b"", None
                while True:
                    head = self.rfile.read(2)
                    if len(head) < 2:
                        return None
                    fin, opcode = head[0] & 0x80, head[0] & 0x0F
                    n = head[1] & 0x7F
                    if n == 126:
                        n = struct.unpack(">H", self.rfile.read(2))[0]
                    elif n == 127:
                        n = struct.unpack(">Q", self.rfile.read(8))[0]
                    mask = self.rfile.read(4) if head[1] & 0x80 else b"\0\0\0\0"
                    data = bytes(b ^ mask[i % 4] for i, b in enumerate(self.rfile.read(n)))
                    if opcode >= 8:
                        return opcode, data
                    first = opcode if first is None else first
                    payload += data
                    if fin:
                        return first, payload

            def write_frame(self, opcode, data):
                n = len(data)
                if n < 126:
                    head = bytes([0x80 | opcode, n])
                elif n < 65536:
                    head = bytes([0x80 | opcode, 126]) + struct.pack(">H", n)
                else:
                    head = bytes([0x80 | opcode, 127]) + struct.pack(">Q", n)
                try:
                    self.wfile.write(head + data)
                    self.wfile.flush()
                except OSError:
                    pass

        return Handler

    @property
    def ws_url(self) -> str:
        return f"ws://127.0.0.1:{self.port}/api/ws"

    # ---- SCRAM, server side -----------------------------------------------------------

    def _login(self, authz):
        scheme, _, rest = authz.partition(" ")
        params = _params(rest)
        if scheme == "HELLO":
            user = _unb64(params.get("username", "")).decode()
            first = _unb64(params.get("data", "")).decode()
            bare = first.split(",", 2)[2]  # after the "n,," header
            client_nonce = _params(bare)["r"]
            password = self.users.get(user)
            if password is None:
                return 403, []
            salt = os.urandom(16)
            nonce = client_nonce + _b64(os.urandom(12))
            server_first = f"r={nonce},s={_b64(salt)},i={self.iterations}"
            token = _b64(os.urandom(9))
            with self._lock:
                self._pending[token] = (user, password, salt, bare, server_first, nonce)
            return 401, [("WWW-Authenticate",
                          f"SCRAM handshakeToken={token}, hash=SHA-256, "
                          f"data={_b64(server_first.encode())}")]
        with self._lock:
            state = self._pending.pop(params.get("handshakeToken", ""), None)
        if state is None:
            return 403, []
        user, password, salt, bare, server_first, nonce = state
        final = _unb64(params.get("data", "")).decode()
        without_proof, _, proof_part = final.rpartition(",")
        proof = _unb64(proof_part[2:])
        salted = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, self.iterations)
        client_key = _hmac(salted, b"Client Key")
        stored = hashlib.sha256(client_key).digest()
        message = f"{bare},{server_first},{without_proof}".encode()
        signature = _hmac(stored, message)
        recovered = bytes(a ^ b for a, b in zip(proof, signature))
        if _params(without_proof).get("r") != nonce or hashlib.sha256(recovered).digest() != stored:
            return 403, []
        server_sig = _hmac(_hmac(salted, b"Server Key"), message)
        data = _b64(("v=" + _b64(server_sig)).encode())
        return 200, [("Authentication-Info", f"authToken={TOKEN}, data={data}")]


# ---- certificates ----------------------------------------------------------------------

def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def make_certificates(directory):
    """A CA, a server certificate for 127.0.0.1, a client certificate and an
    encrypted copy of its key, and a client certificate of a stranger CA."""
    d = str(directory)

    def ca(name):
        _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key",
                 "-out", f"{name}.pem", "-days", "2", "-subj", f"/CN={name}", cwd=d)

    def leaf(name, ca_name, ext):
        _openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key", "-out",
                 f"{name}.csr", "-subj", f"/CN={name}", cwd=d)
        with open(os.path.join(d, f"{name}.ext"), "w") as f:
            f.write(ext)
        _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", f"{ca_name}.pem", "-CAkey",
                 f"{ca_name}.key", "-CAcreateserial", "-out", f"{name}.pem", "-days", "2",
                 "-extfile", f"{name}.ext", cwd=d)

    ca("test-ca")
    ca("stranger-ca")
    leaf("server", "test-ca", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n")
    leaf("client", "test-ca", "extendedKeyUsage=clientAuth\n")
    leaf("stranger", "stranger-ca", "extendedKeyUsage=clientAuth\n")
    _openssl("pkey", "-in", "client.key", "-aes256", "-passout", "pass:hunter2", "-out",
             "client-enc.key", cwd=d)
    return {name: os.path.join(d, name) for name in os.listdir(d)}


def server_tls_context(certs, require_client_cert=True):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(certs["server.pem"], certs["server.key"])
    ctx.load_verify_locations(certs["test-ca.pem"])
    ctx.verify_mode = ssl.CERT_REQUIRED if require_client_cert else ssl.CERT_NONE
    return ctx
