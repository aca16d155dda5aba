import math

import numpy as np
import pytest

import lorqdb

RECORDS = [
    ("int5", {"n": 5, "tag": "a", "tags": ["x", "y"], "text": "hello world"}),
    ("float5", {"n": 5.0, "tag": "b", "tags": ["y"], "text": "Hello"}),
    ("big", {"n": 2**53, "tag": "a"}),
    ("big1", {"n": 2**53 + 1, "tag": "b"}),
    ("neg", {"n": -3, "tag": None, "tags": []}),
    ("str", {"n": "5", "tag": "c", "flag": True}),
    ("nested", {"n": 7.5, "obj": {"k": 1}, "flag": False}),
    ("empty", {}),
]


@pytest.fixture
def fdb():
    db = lorqdb.open(":memory:", dimensions=2)
    for i, (rid, meta) in enumerate(RECORDS):
        db.set(rid, [float(i), 1.0], meta)
    # Stored without metadata: never matched by count or delete, judged as {} by search.
    db.set([{"id": "none", "vector": [99.0, 1.0], "metadata": None}])
    return db


def search_ids(db, flt):
    return sorted(h["id"] for h in db.search([0.0, 1.0], 100, filter=flt))


@pytest.mark.parametrize(
    "flt, expected",
    [
        ({"n": 5}, ["int5"]),  # the integer 5 never equals the float 5.0
        ({"n": 5.0}, ["float5"]),
        ({"n": 2**53}, ["big"]),
        ({"n": 2**53 + 1}, ["big1"]),
        ({"n": {"$in": [5, 2**53 + 1]}}, ["big1", "int5"]),
        ({"n": {"$in": [5.0, "5", None]}}, ["float5", "str"]),
        ({"tag": None}, ["neg"]),
        ({"n": {"$gte": 5, "$lt": 7.5}}, ["float5", "int5"]),
        ({"n": {"$gt": -math.inf}}, ["big", "big1", "float5", "int5", "neg", "nested"]),
        ({"n": {"$gte": math.inf}}, []),
        ({"n": {"$lt": math.nan}}, []),
        # Ne also holds when the field is absent.
        ({"n": {"$ne": 5}}, ["big", "big1", "empty", "float5", "neg", "nested", "none", "str"]),
        ({"tags": {"$contains": "y"}}, []),  # arrays never contain, only strings do
        ({"text": {"$contains": "ello"}}, ["float5", "int5"]),
        ({"$or": [{"tag": "c"}, {"flag": False}]}, ["nested", "str"]),
        ({"$or": []}, []),
        ({"$not": {"tag": "a"}}, ["big1", "empty", "float5", "neg", "nested", "none", "str"]),
        ({"$and": [{"tag": "a"}, {"n": {"$gt": 100}}], "ignored": 1}, ["big"]),
        ({"missing": {"$ne": 1}}, sorted(rid for rid, _ in RECORDS) + ["none"]),
        # Values no record holds, and fields no record has.
        ({"tag": "zzz"}, []),
        ({"n": 6}, []),
        ({"n": {"$in": [6, 5]}}, ["int5"]),
        ({"missing": "x"}, []),
        ({"missing": {"$gte": 0}}, []),
        ({"tags": "x"}, []),
    ],
)
def test_search_count_and_delete_agree(fdb, flt, expected):
    # Search judges the record stored without metadata ("none") as {}; counting and deleting by
    # filter never touch it.
    assert search_ids(fdb, flt) == sorted(expected)
    with_metadata = [rid for rid in expected if rid != "none"]
    assert fdb.count(filter=flt) == len(with_metadata)
    assert fdb.delete_by_filter(flt) == len(with_metadata)
    assert all(rid not in fdb for rid in with_metadata)
    assert "none" in fdb


def test_empty_filter_counts_records_with_metadata(fdb):
    assert fdb.count(filter={}) == len(RECORDS)
    assert fdb.count() == len(RECORDS) + 1
    # Search judges a record without metadata as {}, which the empty filter accepts.
    assert "none" in search_ids(fdb, {})


@pytest.mark.parametrize(
    "flt, exc, message",
    [
        ({"$and": {"a": 1}}, ValueError, "$and must be an array of filters"),
        ({"$and": [1]}, ValueError, "Each $and element must be a dict"),
        ({"$or": "x"}, ValueError, "$or must be an array of filters"),
        ({"$or": [[]]}, ValueError, "Each $or element must be a dict"),
        ({"$not": [1]}, ValueError, "$not must be a filter dict"),
        ({"n": {"$regex": "x"}}, ValueError, "Unknown filter operator: $regex"),
        ({"obj": {"k": 1}}, ValueError, "Unknown filter operator: k"),
        ({"n": {"$in": (1, 2)}}, TypeError, None),
        ({"n": {"$gt": "x"}}, TypeError, None),
        ({"n": {"$contains": 3}}, TypeError, None),
        ({"n": (1, 2)}, ValueError, "Unsupported type 'tuple' for metadata"),
    ],
)
def test_filter_syntax_errors(fdb, flt, exc, message):
    for call in (lambda: fdb.search([0, 1], 1, filter=flt), lambda: fdb.count(filter=flt),
                 lambda: fdb.delete_by_filter(flt)):
        with pytest.raises(exc) as info:
            call()
        if message:
            assert message in str(info.value)
    assert len(fdb) == len(RECORDS) + 1


@pytest.mark.parametrize("bad", [[("n", 5)], "n", 5, ("n", 5)])
def test_filter_must_be_a_dict(fdb, bad):
    calls = {
        "search": lambda: fdb.search([0, 1], 1, filter=bad),
        "search_batch": lambda: fdb.search_batch([[0, 1]], 1, filter=bad),
        "count": lambda: fdb.count(filter=bad),
        "delete_by_filter": lambda: fdb.delete_by_filter(bad),
    }
    for name, call in calls.items():
        with pytest.raises(TypeError) as info:
            call()
        assert type(info.value) is TypeError, name
        assert str(info.value) == (
            f"argument 'filter': expected dict, got '{type(bad).__name__}'"), name
    assert len(fdb) == len(RECORDS) + 1


def test_deeply_nested_filter_raises(fdb):
    flt = {}
    for _ in range(10_000):
        flt = {"$not": flt}
    with pytest.raises(ValueError):
        fdb.count(filter=flt)


@pytest.mark.parametrize(
    "n, every, exact",
    [
        (6000, 97, True),  # small index answers are scored exactly
        (6000, 10, True),
        (20000, 2, False),  # 10,000 matches: filtered graph search
        (20000, 3, False),
    ],
)
def test_filtered_search_returns_true_matches(n, every, exact):
    rng = np.random.default_rng(every)
    dim = 16
    data = rng.standard_normal((n, dim)).astype(np.float32)
    db = lorqdb.open(":memory:", dimensions=dim)
    db.set(ids=[str(i) for i in range(n)], vectors=data,
           metadatas=[{"bucket": i % every, "i": i} for i in range(n)])
    wanted = every - 1
    allowed = np.array([i % every == wanted for i in range(n)])
    found = total = 0
    for q in rng.standard_normal((20, dim)).astype(np.float32):
        hits = db.search(q, 10, filter={"bucket": wanted})
        assert all(h["metadata"]["bucket"] == wanted for h in hits)
        assert len(hits) == 10
        dist = ((data - q) ** 2).sum(1)
        dist[~allowed] = np.inf
        truth = np.argsort(dist, kind="stable")[:10].tolist()
        if exact:
            assert [int(h["id"]) for h in hits] == truth
        found += len(set(truth) & {int(h["id"]) for h in hits})
        total += 10
    assert found / total >= 0.95


def test_filtered_batch_search_and_deleted_records(fdb):
    fdb.delete("int5")
    batch = fdb.search_batch([[0.0, 1.0], [1.0, 1.0]], 10, filter={"n": {"$gte": 5}})
    for hits in batch:
        ids = {h["id"] for h in hits}
        assert "int5" not in ids
        assert ids == {"float5", "big", "big1", "nested"}
