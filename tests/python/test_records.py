import math
import sys

import numpy as np
import pytest

import lorqdb


def test_set_get_delete_round_trip(db3):
    assert db3.set("a", [1.0, 2.0, 3.0], {"k": "v"}) == 1
    assert db3.set("b", (4, 5, 6)) == 1
    assert db3.get("a") == {"id": "a", "vector": [1.0, 2.0, 3.0], "metadata": {"k": "v"}}
    assert db3.get("b")["metadata"] == {}
    assert db3.get("missing") is None
    assert len(db3) == 2 and db3 and "a" in db3

    assert db3.delete(["a", "nope"]) == 1
    assert "a" not in db3 and db3.get("a") is None and len(db3) == 1
    assert db3.delete("a") == 0
    assert db3.delete("b") == 1
    assert len(db3) == 0 and not db3


def test_replacing_an_id_keeps_count_and_returns_new_data(db3):
    db3.set("a", [1, 1, 1], {"v": 1})
    db3.set("a", [2, 2, 2], {"v": 2})
    assert len(db3) == 1
    assert db3.get("a") == {"id": "a", "vector": [2.0, 2.0, 2.0], "metadata": {"v": 2}}
    hits = db3.search([2, 2, 2], 5)
    assert [h["id"] for h in hits] == ["a"]


def test_vectors_are_float32(db3):
    db3.set("a", np.array([0.1, 1e-50, 3.0], dtype=np.float64))
    assert db3.get("a")["vector"] == [float(np.float32(0.1)), 0.0, 3.0]


@pytest.mark.parametrize(
    "vector, exc, message",
    [
        ([1.0, 2.0], ValueError, "Vector dimension mismatch: store expects 3, got 2"),
        ([1.0, 2.0, 3.0, 4.0], ValueError, "Vector dimension mismatch: store expects 3, got 4"),
        ([1.0, float("nan"), 3.0], ValueError, "Vector contains invalid values (NaN or Infinity)"),
        ([1.0, float("inf"), 3.0], ValueError, "Vector contains invalid values (NaN or Infinity)"),
        # Finite as a float64 but infinite once converted to float32.
        ([1.0, 1e300, 3.0], ValueError, "Vector contains invalid values (NaN or Infinity)"),
        ("abc", TypeError, "vector"),
        ([1.0, "x", 3.0], TypeError, "vector"),
        (5, TypeError, "vector"),
    ],
)
def test_bad_vectors_change_nothing(db3, vector, exc, message):
    db3.set("keep", [1, 2, 3], {"n": 1})
    with pytest.raises(exc) as info:
        db3.set("keep", vector, {"n": 2})
    assert message in str(info.value)
    # The record that would have been replaced is intact.
    assert db3.get("keep") == {"id": "keep", "vector": [1.0, 2.0, 3.0], "metadata": {"n": 1}}
    assert len(db3) == 1


def test_dimensions_are_fixed_by_open_even_before_first_write():
    db = lorqdb.open(":memory:")
    with pytest.raises(ValueError, match="store expects 128, got 3"):
        db.set("a", [1, 2, 3])
    db.set("a", [0.5] * 128)
    assert len(db) == 1


@pytest.mark.parametrize(
    "given, stored",
    [
        ({"b": 1, "a": 2}, {"a": 2, "b": 1}),
        ({"nan": float("nan"), "inf": float("-inf")}, {"inf": None, "nan": None}),
        ({"i": 1, "f": 1.0, "neg": -5, "big": 2**63 + 1, "huge": 10**400},
         {"big": float(2**63 + 1), "f": 1.0, "huge": None, "i": 1, "neg": -5}),
        ({"u64max": 2**64 - 1, "i64min": -(2**63)}, {"i64min": -(2**63), "u64max": float(2**64 - 1)}),
        ({"nested": {"z": [1, "two", None, True, {"y": 2, "x": 1}]}},
         {"nested": {"z": [1, "two", None, True, {"x": 1, "y": 2}]}}),
        ({"np_int": np.int64(7), "np_float": np.float32(0.5)}, {"np_float": 0.5, "np_int": 7}),
        ({"unicode ключ": "значение ✓"}, {"unicode ключ": "значение ✓"}),
        ({}, {}),
    ],
)
def test_metadata_round_trip(db3, given, stored):
    db3.set("a", [1, 2, 3], given)
    # get() and search hits convert the stored document the same way.
    for got in (db3.get("a")["metadata"], db3.search([1, 2, 3], 1)[0]["metadata"]):
        assert got == stored
        assert list(got) == sorted(stored)
        # Integers stay integers and floats stay floats.
        for key, value in stored.items():
            assert type(got[key]) is type(value)


def test_integer_and_float_kinds_survive(db3):
    db3.set("a", [1, 2, 3], {"i": 5, "f": 5.0, "b": True})
    meta = db3.get("a")["metadata"]
    assert type(meta["i"]) is int and type(meta["f"]) is float and meta["b"] is True


@pytest.mark.parametrize(
    "metadata, exc, message",
    [
        ({"t": (1, 2)}, ValueError,
         "Unsupported type 'tuple' for metadata. Supported: str, int, float, bool, None, list, dict"),
        ({"s": {1, 2}}, ValueError, "Unsupported type 'set'"),
        ({"b": b"raw"}, ValueError, "Unsupported type 'bytes'"),
        ({1: "int key"}, TypeError, "metadata keys must be str"),
    ],
)
def test_unsupported_metadata(db3, metadata, exc, message):
    with pytest.raises(exc, match=None) as info:
        db3.set("a", [1, 2, 3], metadata)
    assert message in str(info.value)
    assert "a" not in db3


def test_self_containing_or_very_deep_metadata_raises_instead_of_crashing(db3):
    loop = []
    loop.append(loop)
    with pytest.raises(ValueError, match="nested too deeply"):
        db3.set("a", [1, 2, 3], {"loop": loop})

    deep = current = {}
    for _ in range(100_000):
        current["x"] = {}
        current = current["x"]
    with pytest.raises(ValueError, match="nested too deeply"):
        db3.set("a", [1, 2, 3], deep)

    ok = current = {}
    for _ in range(200):
        current["x"] = {}
        current = current["x"]
    db3.set("a", [1, 2, 3], ok)
    assert "a" in db3


def test_membership_and_get_need_str_ids(db3):
    with pytest.raises(TypeError, match="id"):
        1 in db3
    with pytest.raises(TypeError, match="id"):
        db3.get(1)
    with pytest.raises(TypeError, match="ids"):
        db3.delete([1])
    with pytest.raises(TypeError, match="ids"):
        db3.delete(5)


@pytest.mark.parametrize(
    "args, kwargs, exc, message",
    [
        ((), {}, ValueError, "set() requires either (id, vector) or a list of items or (ids=, vectors=)"),
        (("a",), {}, ValueError, "vector or document required when id is a string"),
        (("a", [1, 2, 3]), {"document": "text"}, ValueError, "Cannot provide both vector and document"),
        ((7, [1, 2, 3]), {}, ValueError, "First argument must be a string (id) or list of dicts"),
        (("a",), {"document": "text"}, ValueError,
         "No embedding function configured. Pass embedding_fn to open() or provide vectors directly."),
    ],
)
def test_set_argument_errors(db3, args, kwargs, exc, message):
    with pytest.raises(exc) as info:
        db3.set(*args, **kwargs)
    assert str(info.value) == message


def test_set_with_document_uses_embedding_fn():
    calls = []

    def embed(texts):
        calls.append(list(texts))
        return [[float(len(t)), 0.0, 1.0] for t in texts]

    db = lorqdb.open(":memory:", dimensions=3, embedding_fn=embed)
    assert db.set("a", document="hello", metadata={"lang": "en"}) == 1
    assert calls == [["hello"]]
    assert db.get("a") == {"id": "a", "vector": [5.0, 0.0, 1.0], "metadata": {"lang": "en"}}


@pytest.mark.parametrize("metadata", [[1, 2], "text", 5, (("k", 1),)])
def test_single_writes_take_only_a_dict_as_metadata(db3, metadata):
    kind = type(metadata).__name__
    with pytest.raises(TypeError) as info:
        db3.set("a", [1, 2, 3], metadata)
    assert str(info.value) == f"argument 'metadata': expected dict or None, got '{kind}'"
    assert "a" not in db3
    db3.set("b", [1, 2, 3], {"keep": 1})
    with pytest.raises(TypeError) as info:
        db3.update("b", metadata=metadata)
    assert str(info.value) == f"argument 'metadata': expected dict or None, got '{kind}'"
    with pytest.raises(TypeError, match="'metadata'"):
        db3.update("b", metadata=metadata, text="x")
    assert db3.get("b")["metadata"] == {"keep": 1}


@pytest.mark.parametrize("bad_id", [5, None, b"x", 1.5])
def test_list_form_ids_must_be_str(db3, bad_id):
    with pytest.raises(TypeError) as info:
        db3.set([{"id": "ok", "vector": [1, 2, 3]}, {"id": bad_id, "vector": [1, 2, 3]}])
    assert str(info.value) == f"argument 'id': expected str, got '{type(bad_id).__name__}'"
    assert len(db3) == 0
