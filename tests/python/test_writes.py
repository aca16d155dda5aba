import subprocess
import sys
import textwrap

import numpy as np
import pytest

import lorqdb


def embed_lengths(texts):
    return [[float(len(t)), 1.0, 0.0] for t in texts]


@pytest.fixture
def edb():
    return lorqdb.open(":memory:", dimensions=3, embedding_fn=embed_lengths)


def test_list_form_writes_everything_and_replaces_existing(db3):
    db3.set("a", [9, 9, 9], {"old": True})
    n = db3.set([
        {"id": "a", "vector": [1, 0, 0], "metadata": {"k": 1}},
        {"id": "b", "vector": np.array([0, 1, 0], dtype=np.float32)},
        {"id": "c", "vector": (0, 0, 1), "metadata": None},
    ])
    assert n == 3 and len(db3) == 3
    assert db3.get("a") == {"id": "a", "vector": [1.0, 0.0, 0.0], "metadata": {"k": 1}}
    assert db3.get("b")["metadata"] == {}
    assert db3.get("c")["metadata"] == {}  # an explicit None stores no metadata
    assert [item["metadata"] for item in db3.items()][2] is None
    assert [h["id"] for h in db3.search([0, 0, 1], 1)] == ["c"]


def test_empty_batches_write_nothing(db3):
    assert db3.set([]) == 0
    assert db3.set(ids=[], vectors=[]) == 0
    assert len(db3) == 0


def test_keyword_forms(edb):
    assert edb.set(ids=["x", "y", "z"], vectors=[[1, 0, 0], [0, 1, 0], [0, 0, 1]],
                   metadatas=[{"n": 1}]) == 3
    assert edb.get("x")["metadata"] == {"n": 1}
    assert edb.get("y")["metadata"] == {}
    assert edb.set(ids=["d1", "d2"], documents=["ab", "abcd"]) == 2
    assert edb.get("d2")["vector"] == [4.0, 1.0, 0.0]
    with pytest.raises(ValueError) as info:
        edb.set(ids=["a", "b"], vectors=[[1, 2, 3]])
    assert str(info.value) == "ids and vectors must have same length: 2 vs 1"
    with pytest.raises(ValueError) as info:
        edb.set(ids=["a"], documents=["x", "y"])
    assert str(info.value) == "ids and documents must have same length: 1 vs 2"
    with pytest.raises(ValueError, match="Cannot provide both vectors and documents"):
        edb.set(ids=["a"], documents=["x"], vectors=[[1, 2, 3]])


def test_documents_in_list_form_are_embedded_in_one_call():
    calls = []

    def embed(texts):
        calls.append(list(texts))
        return np.array([[len(t), 0, 0] for t in texts], dtype=np.float32)

    db = lorqdb.open(":memory:", dimensions=3, embedding_fn=embed)
    db.set([{"id": "1", "document": "one"}, {"id": "2", "vector": [0, 0, 1]},
            {"id": "3", "document": "three"}])
    assert calls == [["one", "three"]]
    assert db.get("3")["vector"] == [5.0, 0.0, 0.0]


def test_text_goes_into_metadata(db3):
    db3.set([{"id": "t", "vector": [1, 2, 3], "text": "hello world", "metadata": {"a": 1}},
             {"id": "u", "vector": [1, 2, 3], "text": "kept for indexing", "metadata": [1, 2]}])
    assert db3.get("t")["metadata"] == {"a": 1, "text": "hello world"}
    assert db3.get("u")["metadata"] == [1, 2]


@pytest.mark.parametrize(
    "items, message",
    [
        ([{"id": "a", "vector": [1, 2, 3]}, "nope"], "Item at index 1 must be a dict"),
        ([{"id": "a", "vector": [1, 2, 3]}, {"vector": [1, 2, 3]}], "Item at index 1 missing 'id' field"),
        ([{"id": "a", "document": 5}], "Item 'a': 'document' must be a string"),
        ([{"id": "a", "vector": None, "document": "x"}],
         "Item 'a': cannot have both 'vector' and 'document' - use one or the other"),
        ([{"id": "a"}], "Item 'a' must have either 'vector' or 'document' field"),
        ([{"id": "a", "vector": [1, 2, 3], "text": 3}], "Item 'a': 'text' must be a string"),
        ([{"id": "a", "vector": [1, 2, 3], "text": "x", "metadata": {"text": "y"}}],
         "Item 'a': cannot have both 'text' field and 'metadata.text' - use one or the other"),
        ([{"id": "a", "document": "x"}],
         "No embedding function configured. Pass embedding_fn to open() or provide vectors directly."),
    ],
)
def test_list_form_errors_write_nothing(db3, items, message):
    with pytest.raises(ValueError) as info:
        db3.set(items)
    assert str(info.value) == message
    assert len(db3) == 0


def test_bad_vector_anywhere_in_a_batch_writes_nothing(db3):
    db3.set("keep", [1, 1, 1])
    for bad in ([1, 2], [1, float("nan"), 3]):
        with pytest.raises(ValueError):
            db3.set([{"id": "keep", "vector": [2, 2, 2]}, {"id": "new", "vector": bad}])
        assert db3.get("keep")["vector"] == [1.0, 1.0, 1.0]
        assert "new" not in db3


@pytest.mark.parametrize(
    "result, message",
    [
        ([[1, 2, 3]], "embedding_fn returned 1 vectors for 2 documents"),
        (["a", "b"], "embedding_fn must return a 2D numpy array or list of lists of floats"),
        (42, "embedding_fn must return a 2D numpy array or list of lists of floats"),
        (np.asfortranarray(np.ones((2, 3), dtype=np.float32)), None),
        (np.ones((2, 3), dtype=np.float64), None),
        (np.ones((4, 3), dtype=np.float32)[::2], "embedding_fn returned non-contiguous array"),
    ],
)
def test_embedding_fn_results_are_checked(result, message):
    db = lorqdb.open(":memory:", dimensions=3, embedding_fn=lambda texts: result)
    if message is None:
        assert db.set(ids=["a", "b"], documents=["x", "y"]) == 2
        return
    with pytest.raises(ValueError) as info:
        db.set(ids=["a", "b"], documents=["x", "y"])
    assert str(info.value) == message
    assert len(db) == 0


def test_embedding_fn_exceptions_propagate():
    def boom(texts):
        raise KeyError("model missing")

    db = lorqdb.open(":memory:", dimensions=3, embedding_fn=boom)
    with pytest.raises(KeyError):
        db.set("a", document="x")


def test_update_forms(db3):
    db3.set("a", [1, 0, 0], {"v": 1})
    db3.set("b", [0, 1, 0])
    db3.update("a", metadata={"v": 2})
    assert db3.get("a") == {"id": "a", "vector": [1.0, 0.0, 0.0], "metadata": {"v": 2}}
    db3.update("a", vector=[0, 0, 1])
    assert db3.get("a") == {"id": "a", "vector": [0.0, 0.0, 1.0], "metadata": {"v": 2}}
    assert db3.search([0, 0, 1], 1)[0]["id"] == "a"
    db3.update("b", text="some words")
    assert db3.get("b")["metadata"] == {"text": "some words"}

    with pytest.raises(ValueError) as info:
        db3.update("a")
    assert str(info.value) == "update() requires at least one of vector, metadata, or text"
    with pytest.raises(ValueError, match="Vector with ID 'zz' not found"):
        db3.update("zz", metadata={})
    with pytest.raises(RuntimeError, match="Vector with ID 'zz' not found"):
        db3.update("zz", text="x")
    with pytest.raises(ValueError, match="Cannot provide both 'text' parameter and 'metadata.text'"):
        db3.update("a", metadata={"text": 1}, text="x")
    with pytest.raises(ValueError, match="NaN or Infinity"):
        db3.update("a", vector=[float("inf"), 0, 0])
    assert db3.get("a")["vector"] == [0.0, 0.0, 1.0]


def test_batch_then_single_writes_stay_searchable(rng):
    data = rng.standard_normal((3000, 16)).astype(np.float32)
    db = lorqdb.open(":memory:", dimensions=16)
    db.set(ids=[str(i) for i in range(2000)], vectors=data[:2000])
    db.set(ids=[str(i) for i in range(2000, 2500)], vectors=data[2000:2500])
    for i in range(2500, 3000):
        db.set(str(i), data[i])
    for i in rng.choice(3000, 20, replace=False):
        assert db.search(data[i], 1)[0]["id"] == str(i)


@pytest.mark.parametrize("bad", [
    {"id": "late", "vector": [1, 2], "text": "short vector"},
    {"id": "late", "vector": [1, float("inf"), 3], "text": "infinite"},
    {"id": "late", "vector": [1, 2, 3], "metadata": {"big": "x" * (16 * 2**20)}},
    {"id": "x" * 65537, "vector": [1, 2, 3], "text": "long id"},
])
def test_batch_with_text_checks_every_item_before_writing(db3, bad):
    db3.set("keep", [1, 1, 1], {"v": 0})
    items = [{"id": "keep", "vector": [2, 2, 2], "text": "replaced?"},
             {"id": "new", "vector": [3, 3, 3], "text": "added?"}, bad]
    with pytest.raises(ValueError):
        db3.set(items)
    assert len(db3) == 1
    assert db3.get("keep") == {"id": "keep", "vector": [1.0, 1.0, 1.0], "metadata": {"v": 0}}


def test_batch_with_text_is_logged_item_by_item(tmp_path):
    path = str(tmp_path / "db")
    code = textwrap.dedent("""
        import os, sys, lorqdb
        db = lorqdb.open(sys.argv[1], dimensions=3)
        db.set([{"id": "a", "vector": [1, 0, 0], "text": "first"},
                {"id": "b", "vector": [0, 1, 0], "metadata": {"n": 2}}])
        os._exit(0)  # no flush, no close
    """)
    subprocess.run([sys.executable, "-c", code, path], check=True, timeout=60)
    db = lorqdb.open(path)
    assert db.get("a")["metadata"] == {"text": "first"}
    assert db.get("b")["metadata"] == {"n": 2}
