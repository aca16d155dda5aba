import gc
import inspect

import numpy as np
import pytest

import lorqdb

INFO_KEYS = [
    "vector_count",
    "deleted_count",
    "dimensions",
    "metric",
    "frozen_segment_count",
    "mutable_segment_vectors",
    "vector_bytes",
    "graph_bytes",
    "total_memory_bytes",
    "wal_entries",
    "is_persistent",
    "hnsw_m",
    "hnsw_ef_construction",
    "hnsw_ef_search",
    "quantization",
    "segment_capacity",
]


def f32(x):
    return float(np.float32(x))


@pytest.fixture
def abc(db3):
    """db3 holding a, b, c written in that order."""
    db3.set("a", [0.1, 0.0, 0.0], {"n": 1})
    db3.set("b", [0.0, 0.2, 0.0], {"n": 2})
    db3.set("c", [0.0, 0.0, 0.3], {"n": 3})
    return db3


def item(id_, vector, metadata):
    return {"id": id_, "vector": [f32(x) for x in vector], "metadata": metadata}


ITEM_A = item("a", [0.1, 0.0, 0.0], {"n": 1})
ITEM_B = item("b", [0.0, 0.2, 0.0], {"n": 2})
ITEM_C = item("c", [0.0, 0.0, 0.3], {"n": 3})


# The two lazy iterators, each with the function that reduces what it yields to an ID.
ITERATORS = [
    pytest.param(lambda db: db.ids(), lambda x: x, id="ids"),
    pytest.param(lambda db: iter(db), lambda x: x["id"], id="items"),
]


# --- empty database -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda db: list(db.ids()), []),
        (lambda db: list(db), []),
        (lambda db: db.items(), []),
        (lambda db: db.count(), 0),
        (lambda db: db.count(filter=None), 0),
        (lambda db: db.is_empty(), True),
        (lambda db: db.info()["vector_count"], 0),
        (lambda db: db.info()["deleted_count"], 0),
        (lambda db: db.stats()["count"], 0),
        (lambda db: db.get_batch([]), []),
        (lambda db: db.get_batch(["x", "y"]), [None, None]),
        (lambda db: db.exists("x"), False),
    ],
)
def test_empty_database(db3, call, expected):
    assert call(db3) == expected


@pytest.mark.parametrize(
    "call, expected",
    [
        (lambda db: list(db.ids()), ["a", "b", "c"]),
        (lambda db: list(db), [ITEM_A, ITEM_B, ITEM_C]),
        (lambda db: db.items(), [ITEM_A, ITEM_B, ITEM_C]),
        (lambda db: db.count(), 3),
        (lambda db: db.is_empty(), False),
        (lambda db: db.exists("b"), True),
        (lambda db: db.exists("B"), False),
        (lambda db: db.info()["vector_count"], 3),
    ],
)
def test_filled_database(abc, call, expected):
    assert call(abc) == expected


def test_deletes_and_replacements_show_in_counts_and_order(abc):
    abc.delete("a")
    # Replacing gives the record a new slot, so it moves to the end of the store's order.
    abc.set("b", [1.0, 1.0, 1.0], {"n": 20})
    assert list(abc.ids()) == ["c", "b"]
    assert [x["id"] for x in abc] == ["c", "b"]
    assert [x["id"] for x in abc.items()] == ["c", "b"]
    assert abc.count() == len(abc) == 2
    assert not abc.exists("a") and abc.exists("b")
    assert abc.info()["vector_count"] == 2
    assert abc.info()["deleted_count"] == 2  # a deleted, b's old slot tombstoned


def test_is_empty_after_deleting_everything(abc):
    abc.delete(["a", "b", "c"])
    assert abc.is_empty() and abc.count() == 0 and list(abc) == []


def test_exists_refuses_non_str(abc):
    with pytest.raises(TypeError, match="id"):
        abc.exists(1)


# --- iterators ------------------------------------------------------------------------------


@pytest.mark.parametrize("make, key", ITERATORS)
def test_deleted_after_snapshot_is_skipped(abc, make, key):
    it = make(abc)
    assert key(next(it)) == "a"
    abc.delete(["b"])
    assert [key(x) for x in it] == ["c"]


@pytest.mark.parametrize("make, key", ITERATORS)
def test_deleting_every_remaining_id_ends_iteration(abc, make, key):
    it = make(abc)
    assert key(next(it)) == "a"
    abc.delete(["b", "c"])
    with pytest.raises(StopIteration):
        next(it)


@pytest.mark.parametrize("make, key", ITERATORS)
def test_added_after_snapshot_is_not_yielded(abc, make, key):
    it = make(abc)
    abc.set("d", [1.0, 1.0, 1.0])
    abc.set(ids=["e", "f"], vectors=[[1.0, 2.0, 3.0], [3.0, 2.0, 1.0]])
    assert [key(x) for x in it] == ["a", "b", "c"]
    assert len(abc) == 6


@pytest.mark.parametrize("make, key", ITERATORS)
def test_deleted_then_readded_is_yielded_once_in_snapshot_position(abc, make, key):
    it = make(abc)
    abc.delete("a")
    abc.set("a", [5.0, 5.0, 5.0])
    assert [key(x) for x in it] == ["a", "b", "c"]


def test_replaced_record_is_yielded_with_current_data(abc):
    it = iter(abc)
    assert next(it) == ITEM_A
    abc.set("b", [7.0, 8.0, 9.0], {"new": True})
    abc.update("c", metadata={"n": 30})
    assert list(it) == [item("b", [7.0, 8.0, 9.0], {"new": True}), item("c", [0.0, 0.0, 0.3], {"n": 30})]


@pytest.mark.parametrize("make, key", ITERATORS)
def test_iterator_outlives_database_object(make, key):
    db = lorqdb.open(":memory:", dimensions=2)
    db.set(ids=["x", "y"], vectors=[[1.0, 2.0], [3.0, 4.0]])
    it = make(db)
    del db
    gc.collect()
    assert [key(x) for x in it] == ["x", "y"]


@pytest.mark.parametrize("make, key", ITERATORS)
def test_exhausted_iterator_stays_exhausted(abc, make, key):
    it = make(abc)
    assert iter(it) is it
    assert len(list(it)) == 3
    abc.set("z", [1.0, 1.0, 1.0])
    for _ in range(2):
        with pytest.raises(StopIteration):
            next(it)


def test_each_call_makes_an_independent_iterator(abc):
    first, second = abc.ids(), abc.ids()
    assert first is not second
    assert next(first) == "a"
    assert list(second) == ["a", "b", "c"]
    assert list(first) == ["b", "c"]


def test_iterator_classes():
    db = lorqdb.open(":memory:", dimensions=2)
    assert type(db.ids()) is lorqdb.VectorDatabaseIdIterator
    item_iterator = type(iter(db))
    assert item_iterator.__name__ == "VectorDatabaseIterator"
    assert item_iterator.__module__ == "lorqdb"
    assert not hasattr(lorqdb, "VectorDatabaseIterator")
    for cls in (lorqdb.VectorDatabaseIdIterator, item_iterator):
        with pytest.raises(TypeError):
            cls()


# --- get_batch ------------------------------------------------------------------------------


def test_get_batch_duplicates_and_missing(abc):
    assert abc.get_batch(["a", "missing", "a", "c"]) == [ITEM_A, None, ITEM_A, ITEM_C]
    assert abc.get_batch(("b",)) == [ITEM_B]


def test_get_batch_entries_match_get(abc):
    abc.delete("b")
    ids = ["c", "b", "a"]
    assert abc.get_batch(ids) == [abc.get(i) for i in ids]


@pytest.mark.parametrize("ids", ["a", b"a", 5, None, ["a", 1], [b"a"]])
def test_get_batch_refuses_non_str_sequences(abc, ids):
    with pytest.raises(TypeError, match="ids"):
        abc.get_batch(ids)


def test_vectors_come_back_as_float32_values(db3):
    v = [0.1, -1e-3, 3.4028235e38]
    db3.set("v", v)
    expected = [f32(x) for x in v]
    assert db3.get_batch(["v"])[0]["vector"] == expected
    assert next(iter(db3))["vector"] == expected
    assert db3.items()[0]["vector"] == expected
    assert all(type(x) is float for x in db3.items()[0]["vector"])


def test_large_vectors_round_trip():
    vectors = np.random.default_rng(7).standard_normal((3, 1536)).astype(np.float32)
    db = lorqdb.open(":memory:", dimensions=1536)
    db.set(ids=["p", "q", "r"], vectors=vectors)
    by_id = {x["id"]: x["vector"] for x in db.items()}
    assert by_id["q"] == vectors[1].tolist()
    assert next(iter(db))["vector"] == vectors[0].tolist()
    assert db.get_batch(["r"])[0]["vector"] == vectors[2].tolist()


# --- metadata -------------------------------------------------------------------------------

# (how the record is written, its metadata as seen through get / get_batch / iteration, as seen
# through items()). A record written without metadata stores {}; an explicit None in the item
# list or in metadatas= stores no metadata at all, which get() reports as {} and items() as None.
METADATA_CASES = [
    pytest.param(lambda db: db.set("r", [1, 2, 3]), {}, {}, id="set-without-metadata"),
    pytest.param(lambda db: db.set("r", [1, 2, 3], None), {}, {}, id="set-metadata-None"),
    pytest.param(lambda db: db.set([{"id": "r", "vector": [1, 2, 3]}]), {}, {}, id="list-no-key"),
    pytest.param(lambda db: db.set(ids=["r"], vectors=[[1, 2, 3]]), {}, {}, id="keyword-form"),
    pytest.param(
        lambda db: db.set([{"id": "r", "vector": [1, 2, 3], "metadata": None}]),
        {},
        None,
        id="list-metadata-None",
    ),
    pytest.param(
        lambda db: db.set(ids=["r"], vectors=[[1, 2, 3]], metadatas=[None]),
        {},
        None,
        id="keyword-metadata-None",
    ),
    pytest.param(
        lambda db: db.set("r", [1, 2, 3], {"b": [1, None], "a": {"y": 1.5}}),
        {"a": {"y": 1.5}, "b": [1, None]},
        {"a": {"y": 1.5}, "b": [1, None]},
        id="nested",
    ),
]


@pytest.mark.parametrize("write, via_get, via_items", METADATA_CASES)
def test_metadata_as_reported_by_each_reader(db3, write, via_get, via_items):
    write(db3)
    assert db3.get("r")["metadata"] == via_get
    assert db3.get_batch(["r"])[0]["metadata"] == via_get
    assert next(iter(db3))["metadata"] == via_get
    assert db3.items()[0]["metadata"] == via_items
    assert list(db3.items()[0]["metadata"] or {}) == sorted(via_items or {})


# --- count ----------------------------------------------------------------------------------


@pytest.mark.parametrize("bad", [[("n", 1)], "n", 3])
def test_count_filter_must_be_a_dict(abc, bad):
    with pytest.raises(TypeError, match="filter"):
        abc.count(filter=bad)


# --- info, stats ----------------------------------------------------------------------------


def test_info_keys_types_and_values():
    db = lorqdb.open(":memory:", dimensions=3, m=8, ef_construction=50, ef_search=40)
    db.set(ids=["a", "b", "c"], vectors=[[1, 0, 0], [0, 1, 0], [0, 0, 1]])
    db.delete("a")
    info = db.info()
    assert list(info) == INFO_KEYS
    assert info["vector_count"] == 2
    assert info["deleted_count"] == 1
    assert info["dimensions"] == 3
    assert info["metric"] == "L2"
    assert (info["hnsw_m"], info["hnsw_ef_construction"], info["hnsw_ef_search"]) == (8, 50, 40)
    assert info["is_persistent"] is False and info["quantization"] is False
    assert info["vector_bytes"] == 4 * 3 * 2
    assert info["total_memory_bytes"] == info["vector_bytes"] + info["graph_bytes"]
    assert all(type(info[k]) is int for k in INFO_KEYS if k not in ("metric", "is_persistent", "quantization"))


def test_info_defaults():
    info = lorqdb.open(":memory:", dimensions=3).info()
    assert (info["hnsw_m"], info["hnsw_ef_construction"], info["hnsw_ef_search"]) == (16, 100, 100)


@pytest.mark.parametrize(
    "metric, name",
    [
        (None, "L2"),
        ("l2", "L2"),
        ("Euclidean", "L2"),
        ("cosine", "Cosine"),
        ("COSINE", "Cosine"),
        ("dot", "InnerProduct"),
        ("ip", "InnerProduct"),
    ],
)
def test_info_metric_names(metric, name):
    assert lorqdb.open(":memory:", dimensions=2, metric=metric).info()["metric"] == name


@pytest.mark.parametrize("dimensions, reported", [(0, 128), (5, 5)])
def test_stats(dimensions, reported):
    db = lorqdb.open(":memory:", dimensions=dimensions)
    db.set(ids=["a", "b"], vectors=[[1.0] * reported, [2.0] * reported])
    db.delete("b")
    stats = db.stats()
    assert list(stats) == ["dimensions", "count", "path"]
    assert stats == {"dimensions": reported, "count": 1, "path": ":memory:"}


# --- properties -----------------------------------------------------------------------------


def test_ef_search_round_trip(db3):
    assert db3.ef_search == 100
    db3.ef_search = 250
    assert db3.ef_search == 250
    assert db3.info()["hnsw_ef_search"] == 250
    db3.ef_search = 0  # no range check
    assert db3.ef_search == 0


def test_ef_search_from_open():
    assert lorqdb.open(":memory:", dimensions=2, ef_search=33).ef_search == 33


def test_ef_search_cannot_be_deleted(db3):
    db3.ef_search = 77
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del db3.ef_search
    assert db3.ef_search == 77


@pytest.mark.parametrize(
    "value, exc",
    [(-1, OverflowError), (2**64, OverflowError), (1.5, TypeError), ("10", TypeError), (None, TypeError)],
)
def test_ef_search_bad_values(db3, value, exc):
    db3.ef_search = 64
    with pytest.raises(exc, match="ef_search"):
        db3.ef_search = value
    assert db3.ef_search == 64


def test_embedding_fn_is_the_object_given():
    def embed(texts):
        return [[1.0, 0.0] for _ in texts]

    assert lorqdb.open(":memory:", dimensions=2, embedding_fn=embed).embedding_fn is embed
    assert lorqdb.open(":memory:", dimensions=2).embedding_fn is None


@pytest.mark.parametrize("name, value", [("embedding_fn", None), ("is_multi_vector", True)])
def test_read_only_properties(db3, name, value):
    with pytest.raises(AttributeError):
        setattr(db3, name, value)


def test_is_multi_vector_false(db3):
    assert db3.is_multi_vector is False


# --- docstrings -----------------------------------------------------------------------------


@pytest.mark.parametrize(
    "name, signature",
    [
        ("get_batch", "(ids)"),
        ("exists", "(id)"),
        ("count", "(filter=None)"),
        ("ids", "()"),
        ("items", "()"),
        ("is_empty", "()"),
        ("info", "()"),
        ("stats", "()"),
    ],
)
def test_text_signatures(db3, name, signature):
    func = getattr(lorqdb.VectorDatabase, name)
    assert func.__text_signature__ == "(self" + (", " if signature != "()" else "") + signature[1:]
    assert func.__doc__  # prose after the signature
    assert str(inspect.signature(getattr(db3, name))) == signature


@pytest.mark.parametrize(
    "method",
    [
        lambda db: lorqdb.VectorDatabase.__iter__,
        lambda db: lorqdb.VectorDatabaseIdIterator.__iter__,
        lambda db: lorqdb.VectorDatabaseIdIterator.__next__,
        lambda db: type(iter(db)).__iter__,
        lambda db: type(iter(db)).__next__,
    ],
)
def test_protocol_methods_have_text_signatures(db3, method):
    func = method(db3)
    assert func.__text_signature__ == "(self, /)"
    assert func.__doc__


@pytest.mark.parametrize("name", ["ef_search", "embedding_fn", "is_multi_vector"])
def test_properties_have_plain_docstrings(name):
    doc = getattr(lorqdb.VectorDatabase, name).__doc__
    assert doc and "\n--\n" not in doc and not doc.startswith(name + "(")
