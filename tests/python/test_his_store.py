"""The HisStore class of tarnwick.server."""

import pytest

import tarnwick
from tarnwick import server

HisStore = server.HisStore


def test_class_shape():
    assert not hasattr(tarnwick, "HisStore")
    assert HisStore.__module__ == "builtins" and HisStore.__qualname__ == "HisStore"
    assert HisStore.__text_signature__ == "()"
    assert HisStore.__doc__ == (
        "In-memory history storage for time-series point data.")
    assert HisStore.len.__text_signature__ == "($self, id)"
    assert HisStore.len.__doc__ == "Number of historical items for a given entity ID."
    with pytest.raises(TypeError):
        type("Sub", (HisStore,), {})


def test_new_store_is_empty_for_every_id():
    store = HisStore()
    for pid in ["p1", "", "site-1 ahu", "\u00e9t\u00e9", "x" * 1000]:
        assert store.len(pid) == 0
    assert store.len(id="p1") == 0
    assert type(store.len("p1")) is int
    assert repr(store) == "HisStore()"
    # `len` is a method, not the length protocol.
    with pytest.raises(TypeError):
        len(store)


@pytest.mark.parametrize("call, message", [
    (lambda: HisStore(1), None),
    (lambda: HisStore(id="p"), None),
    (lambda: HisStore().len(), "HisStore.len() missing 1 required positional argument: 'id'"),
    (lambda: HisStore().len("a", "b"), None),
    (lambda: HisStore().len(ids="a"), "HisStore.len() got an unexpected keyword argument 'ids'"),
    (lambda: HisStore().len(1), "argument 'id': "),
    (lambda: HisStore().len(b"p1"), "argument 'id': "),
    (lambda: HisStore().len(None), "argument 'id': "),
])
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as err:
        call()
    if message is not None:
        assert str(err.value).startswith(message)


def test_no_comparison_or_hash_of_its_own():
    a, b = HisStore(), HisStore()
    assert a == a and a != b
    assert hash(a) == hash(a)
