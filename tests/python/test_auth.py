"""SCRAM message functions of tarnwick.auth, and the AuthManager class."""

import base64
import hashlib
import hmac

import pytest

import tarnwick
from tarnwick import auth

B64_ALPHABET = set("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")


def b64(text):
    return base64.b64encode(text.encode()).decode()


def test_functions_live_in_the_submodule_only():
    names = ["derive_credentials", "generate_nonce", "client_first_message",
             "client_final_message", "extract_client_nonce", "parse_auth_header",
             "format_www_authenticate", "format_auth_info"]
    for name in names:
        assert callable(getattr(auth, name))
        assert not hasattr(tarnwick, name)
    assert auth.derive_credentials.__text_signature__ == "(password, salt, iterations)"
    assert auth.derive_credentials.__doc__.endswith("Returns (stored_key, server_key) as bytes.")
    assert auth.client_first_message.__doc__ == (
        "Create the SCRAM client-first-message for a given username.")
    assert auth.format_auth_info.__text_signature__ == "(auth_token, data_b64)"


def test_derive_credentials_matches_scram_sha256():
    salt = b"0123456789abcdef"
    stored, server = auth.derive_credentials("pencil", salt, 4096)
    assert isinstance(stored, bytes) and isinstance(server, bytes)
    salted = hashlib.pbkdf2_hmac("sha256", b"pencil", salt, 4096)
    client_key = hmac.new(salted, b"Client Key", "sha256").digest()
    assert stored == hashlib.sha256(client_key).digest()
    assert server == hmac.new(salted, b"Server Key", "sha256").digest()
    assert auth.derive_credentials(password="pencil", salt=salt, iterations=4096) == (stored, server)
    assert auth.derive_credentials("p", b"s", 0) == auth.derive_credentials("p", b"s", 1)

    class SubBytes(bytes):
        pass
    assert auth.derive_credentials("pencil", SubBytes(salt), 4096) == (stored, server)


@pytest.mark.parametrize("kwargs, error", [
    ({"salt": "text"}, TypeError),
    ({"salt": bytearray(b"x")}, TypeError),
    ({"salt": memoryview(b"x")}, TypeError),
    ({"iterations": -1}, OverflowError),
    ({"iterations": 2 ** 32}, OverflowError),
    ({"iterations": "1"}, TypeError),
    ({"password": b"pw"}, TypeError),
])
def test_derive_credentials_argument_errors(kwargs, error):
    args = {"password": "pw", "salt": b"s", "iterations": 1}
    args.update(kwargs)
    with pytest.raises(error) as info:
        auth.derive_credentials(**args)
    if error is TypeError:
        assert str(info.value).startswith(f"argument '{next(iter(kwargs))}': ")


def test_generate_nonce():
    nonces = {auth.generate_nonce() for _ in range(20)}
    assert len(nonces) == 20
    for n in nonces:
        assert isinstance(n, str) and len(n) == 24 and set(n) <= B64_ALPHABET


def test_client_first_message_and_extraction():
    nonce, message = auth.client_first_message("user")
    assert len(nonce) == 24
    assert base64.b64decode(message).decode() == "n,,n=user,r=" + nonce
    assert auth.extract_client_nonce(message) == nonce
    assert auth.extract_client_nonce(client_first_b64=b64("n,,n=u,r=")) == ""
    _, odd = auth.client_first_message("a,b=c")
    assert base64.b64decode(odd).decode().startswith("n,,n=a,b=c,r=")


@pytest.mark.parametrize("value, message", [
    ("not base64!", "base64 decode error: Invalid symbol 32, offset 3."),
    (b64("y,,n=u,r=abc"), "handshake failed: missing GS2 header in client-first"),
    (b64("n,,n=u"), "handshake failed: missing r= nonce in client-first-message"),
    (b64("n,,n=u,r=ab").rstrip("="), "base64 decode error: Invalid padding"),
])
def test_extract_client_nonce_errors(value, message):
    with pytest.raises(tarnwick.AuthError) as info:
        auth.extract_client_nonce(value)
    assert info.value.args == (message,)
    assert isinstance(info.value, tarnwick.HaystackError)


def test_rfc7677_client_final():
    server_first = ("r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
                    "s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096")
    final, signature = auth.client_final_message(
        "pencil", "rOprNGfwEbeRWgbNEkqO", b64(server_first), "user")
    assert base64.b64decode(final).decode() == (
        "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,"
        "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=")
    assert base64.b64encode(signature).decode() == "6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4="


@pytest.mark.parametrize("server_first, message", [
    ("r=zzz,s=QUJD,i=1", "handshake failed: combined nonce does not start with client nonce"),
    ("s=QUJD,r=abc,i=1", "handshake failed: expected prefix 'r=' but got 's=QUJD'"),
    ("r=abc,s=QUJD", "handshake failed: invalid server-first-message format"),
    ("r=abc,s=QUJD,i=1,x=2", "handshake failed: invalid digit found in string"),
])
def test_client_final_message_errors(server_first, message):
    with pytest.raises(tarnwick.AuthError) as info:
        auth.client_final_message("pw", "abc", b64(server_first), "u")
    assert str(info.value) == message


@pytest.mark.parametrize("header, expected", [
    ("HELLO username=" + b64("alice"), {"type": "hello", "username": "alice", "data": None}),
    ("  HELLO data=Zm9v , username=" + b64("bob") + " ",
     {"type": "hello", "username": "bob", "data": "Zm9v"}),
    ("SCRAM hash=SHA-256, handshakeToken=t, data=x",
     {"type": "scram", "handshake_token": "t", "data": "x"}),
    ("BEARER authToken=abc", {"type": "bearer", "auth_token": "abc"}),
    ("BEARER authToken=  abc, def  ", {"type": "bearer", "auth_token": "abc, def"}),
])
def test_parse_auth_header(header, expected):
    out = auth.parse_auth_header(header)
    assert type(out) is dict and out == expected
    assert list(out)[0] == "type" and list(out) == list(expected)


@pytest.mark.parametrize("header, message", [
    ("Basic dXNlcjpwdw==",
     "invalid auth header: unrecognized auth scheme: Basic dXNlcjpwdw=="),
    ("  Bearer authToken=x ", "invalid auth header: unrecognized auth scheme: Bearer authToken=x"),
    ("HELLO data=x", "invalid auth header: missing username= in HELLO"),
    ("HELLO username=YWxpY2U", "base64 decode error: Invalid padding"),
    ("SCRAM handshakeToken=t", "invalid auth header: missing data= in SCRAM"),
    ("BEARER token=abc", "invalid auth header: missing authToken= in BEARER"),
])
def test_parse_auth_header_errors(header, message):
    with pytest.raises(tarnwick.AuthError) as info:
        auth.parse_auth_header(header=header)
    assert info.value.args == (message,)


def test_format_headers():
    assert auth.format_www_authenticate("T", "SHA-256", "D") == \
        "SCRAM handshakeToken=T, hash=SHA-256, data=D"
    assert auth.format_www_authenticate("", "", "") == "SCRAM handshakeToken=, hash=, data="
    assert auth.format_auth_info(auth_token="T", data_b64="D") == "authToken=T, data=D"
    with pytest.raises(TypeError, match="^argument 'hash': "):
        auth.format_www_authenticate("T", None, "D")
    with pytest.raises(TypeError):
        auth.format_auth_info("T")


# ---- AuthManager ------------------------------------------------------------------

AuthManager = getattr(getattr(tarnwick, "server", None), "AuthManager", None)
needs_manager = pytest.mark.skipif(AuthManager is None,
                                   reason="AuthManager is not built into this module")


def users_file(*names):
    stored, server = auth.derive_credentials("pw", b"salt", 16)
    hash_ = "{}:16:{}:{}".format(base64.b64encode(b"salt").decode(),
                                 base64.b64encode(stored).decode(),
                                 base64.b64encode(server).decode())
    body = "".join(f'[users.{n}]\npassword_hash = "{hash_}"\nrole = "viewer"\n' for n in names)
    return "[users]\n" + body


@needs_manager
def test_auth_manager_construction():
    empty = AuthManager.empty()
    assert empty.is_enabled() is False and repr(empty) == "AuthManager(enabled=false)"
    loaded = AuthManager.from_toml_str(users_file("alice"))
    assert loaded.is_enabled() is True and repr(loaded) == "AuthManager(enabled=true)"
    assert AuthManager.from_toml_str(content="[users]\n").is_enabled() is False
    with pytest.raises(TypeError):
        AuthManager()
    assert AuthManager.__module__ == "builtins"
    assert AuthManager.empty.__text_signature__ == "()"


@needs_manager
def test_auth_manager_from_path(tmp_path):
    path = tmp_path / "users.toml"
    path.write_text(users_file("alice", "bob"))
    assert AuthManager.from_toml(str(path)).is_enabled()
    with pytest.raises(TypeError, match="^argument 'path': "):
        AuthManager.from_toml(path)
    missing = str(tmp_path / "missing.toml")
    with pytest.raises(tarnwick.AuthError) as info:
        AuthManager.from_toml(missing)
    assert str(info.value).startswith("failed to read " + missing + ": ")


@needs_manager
@pytest.mark.parametrize("content, message", [
    ("[other]\n", "TOML parse error: "),
    ('[users.a]\npassword_hash = "a:b:c"\n', "expected 4 colon-separated fields, got 3"),
    ('[users.a]\npassword_hash = "AA==:x:AA==:AA=="\n',
     "invalid iterations: invalid digit found in string"),
])
def test_auth_manager_errors(content, message):
    with pytest.raises(tarnwick.AuthError) as info:
        AuthManager.from_toml_str(content)
    assert str(info.value).startswith(message)
