"""Sparse vectors: writing them alone or with a dense vector, sparse search and dense-sparse
fusion, their input forms and refusals, and durability."""

import math

import numpy as np
import pytest

import lorqdb
from test_persistence import run_child


def ids(hits):
    return [h["id"] for h in hits]


@pytest.fixture
def db():
    return lorqdb.open(":memory:", dimensions=2)


def test_not_enabled_then_empty_then_dot_products(db):
    with pytest.raises(RuntimeError, match=r"^Sparse index not enabled\. Call enable_sparse\(\) first$"):
        db.sparse_search({1: 1.0})
    assert not db.has_sparse()
    db.enable_sparse()
    assert db.has_sparse()
    assert db.sparse_search({1: 1.0}) == []
    db.set_sparse("a", [1, 3], [2.0, 1.0], {"kind": "x"})
    db.set_sparse("b", {10: 0.5, 42: 1.2})
    # The dict form with metadata in the third place, as the values-required message shows it.
    db.set_sparse("c", {99: 1.0}, {"third": True})
    assert db.sparse_search({99: 1.0})[0]["metadata"] == {"third": True}
    hits = db.sparse_search([1, 3], [0.5, 4.0])
    assert hits == [{"id": "a", "score": 5.0, "metadata": {"kind": "x"}}]
    assert ids(db.sparse_search({42: 1.0, 10: 1.0})) == ["b"]
    # A record with only a sparse vector: zeros for get(), never found by vector search.
    assert db.get("a")["vector"] == [0.0, 0.0]
    db.set("dense", [0.1, 0.1])
    assert ids(db.search([0.0, 0.0], k=10)) == ["dense"]
    # A second sparse write replaces the first; a dense write keeps it.
    db.set_sparse("a", {7: 1.0})
    assert db.sparse_search({1: 1.0}) == []
    db.update("a", metadata={"m": 2})
    db.update("a", text="some words")
    assert ids(db.search([0.0, 0.0], k=10)) == ["dense"]
    db.set("a", [1.0, 1.0])
    assert ids(db.sparse_search({7: 1.0})) == ["a"]
    assert ids(db.search([1.0, 1.0], k=1)) == ["a"]
    db.delete("a")
    assert db.sparse_search({7: 1.0}) == []


@pytest.mark.parametrize("call, error, message", [
    (lambda d: d.set_sparse("x", [1, 2]), ValueError,
     r"^values required when indices is a list\. Use set_sparse\(id, indices, values, metadata\) "
     r"or set_sparse\(id, \{dim: weight\}, metadata\)$"),
    (lambda d: d.set_sparse("x", [1, 2, 3], [0.1, 0.2]), ValueError,
     r"^indices and values must have the same length: 3 vs 2$"),
    (lambda d: d.set_sparse("x", "12", [0.1, 0.2]), TypeError, "indices_or_dict"),
    (lambda d: d.set_sparse("x", [1], "1"), TypeError, "values"),
    (lambda d: d.set_sparse("x", [-1], [0.5]), OverflowError, "indices_or_dict"),
    (lambda d: d.set_sparse("x", [2**32], [0.5]), OverflowError, "indices_or_dict"),
    (lambda d: d.set_sparse("x", {"a": 1.0}), TypeError, "indices_or_dict"),
    (lambda d: d.set_sparse("x", [1], [math.nan]), RuntimeError,
     r"^sparse vector weights must be finite, found NaN$"),
    (lambda d: d.set_sparse("x", {1: math.inf}), RuntimeError,
     r"^sparse vector weights must be finite, found inf$"),
    (lambda d: d.set_sparse("x", {1: 1.0}, metadata=[1]), TypeError, "metadata"),
    (lambda d: d.sparse_search({1: 1.0}, k=0), ValueError, r"^k must be greater than 0$"),
    (lambda d: d.sparse_search({1: 1.0}, filter=[1]), TypeError, "filter"),
    (lambda d: d.hybrid_sparse_search([1.0, 0.0], {1: 1.0}, alpha=1.5), ValueError,
     r"^alpha must be between 0\.0 and 1\.0, got 1\.5$"),
    (lambda d: d.hybrid_sparse_search([1.0, 0.0], {1: 1.0}, alpha=math.nan), ValueError,
     r"^alpha must be between 0\.0 and 1\.0, got nan$"),
    (lambda d: d.hybrid_sparse_search([1.0, 0.0], {1: 1.0}, k=0), ValueError,
     r"^k must be greater than 0$"),
    (lambda d: d.set_hybrid_sparse("x", [1.0, 2.0, 3.0], {1: 1.0}), ValueError, "dimension"),
])
def test_bad_input_is_refused_and_changes_nothing(db, call, error, message):
    db.enable_sparse()
    db.set_sparse("keep", {1: 1.0})
    with pytest.raises(error, match=message):
        call(db)
    assert ids(db.sparse_search({1: 1.0, 2: 1.0, 4294967295: 1.0}, k=10)) == ["keep"]
    assert len(db) == 1


def test_search_equals_exact_dot_products_with_and_without_filters():
    rng = np.random.default_rng(3)
    db = lorqdb.open(":memory:", dimensions=2)
    rows = {}
    for i in range(300):
        dims = rng.choice(50, size=int(rng.integers(1, 6)), replace=False)
        weights = rng.random(len(dims)).astype(np.float32)
        rows[f"r{i}"] = (dict(zip(dims.tolist(), weights.tolist())), i % 4)
        db.set_sparse(f"r{i}", dims.tolist(), weights.tolist(), {"g": i % 4})
    for _ in range(20):
        qd = rng.choice(50, size=4, replace=False).tolist()
        qw = rng.random(4).tolist()
        for flt, keep in [(None, lambda g: True), ({"g": 1}, lambda g: g == 1),
                          ({"g": {"$ne": 1}}, lambda g: g != 1)]:
            expected = {}
            for rid, (vec, g) in rows.items():
                shared = [d for d in qd if d in vec]
                if shared and keep(g):
                    expected[rid] = sum(np.float32(vec[d]) * np.float32(w)
                                        for d, w in zip(qd, qw) if d in vec)
            hits = db.sparse_search(qd, qw, k=10, filter=flt)
            best = sorted(expected.values(), reverse=True)[:10]
            assert [h["score"] for h in hits] == pytest.approx(best, rel=1e-5)
            for h in hits:
                assert h["score"] == pytest.approx(expected[h["id"]], rel=1e-5)


def test_hybrid_fuses_ranks_and_runs_one_side_at_either_end(db):
    db.set("a", [1.0, 0.0])
    db.set("b", [0.0, 1.0])
    assert ids(db.hybrid_sparse_search([1.0, 0.0], {1: 1.0}, k=2, alpha=1.0)) == ["a", "b"]
    with pytest.raises(RuntimeError, match="Sparse index not enabled"):
        db.hybrid_sparse_search([1.0, 0.0], {1: 1.0}, k=2)
    db.set_hybrid_sparse("a", [1.0, 0.0], {1: 1.0}, metadata={"m": 1})
    db.set_hybrid_sparse("b", [0.0, 1.0], [1], [0.5])
    hits = db.hybrid_sparse_search([1.0, 0.0], {1: 1.0}, k=2)
    assert ids(hits) == ["a", "b"]
    assert hits[0]["score"] == pytest.approx(0.5 / 61 + 0.5 / 61, rel=1e-6)
    assert hits[0]["metadata"] == {"m": 1}
    assert ids(db.hybrid_sparse_search([0.0, 1.0], {1: 1.0}, k=2, alpha=0.0)) == ["a", "b"]
    assert ids(db.hybrid_sparse_search([0.0, 1.0], {1: 1.0}, k=1, filter={"m": 1})) == ["a"]


def test_acknowledged_sparse_writes_survive_a_crash(tmp_path):
    path = tmp_path / "db"
    run_child("""
        import os, sys, lorqdb
        db = lorqdb.open(sys.argv[1], dimensions=2)
        db.set_sparse("flushed", {1: 1.0})
        db.set("dense", [0.0, 0.1])
        db.flush()
        for i in range(20):
            db.set_sparse(f"s{i}", {2: float(i + 1)}, {"i": i})
        db.set_hybrid_sparse("h", [0.5, 0.5], {2: 100.0})
        db.set("flushed", [0.2, 0.2])   # a dense write keeps the sparse vector
        db.delete("s0")
        db.update("s5", metadata={"i": 50})        # still no dense vector
        db.update("s6", text="words")              # likewise
        os._exit(7)
    """, path)
    db = lorqdb.open(str(path))
    assert db.has_sparse()
    hits = db.sparse_search({2: 1.0}, k=50)
    assert ids(hits) == ["h"] + [f"s{i}" for i in range(19, 0, -1)]
    assert hits[1]["metadata"] == {"i": 19}
    assert ids(db.sparse_search({1: 1.0})) == ["flushed"]
    assert db.get("s5")["metadata"] == {"i": 50}
    # Records with only a sparse vector stay out of vector search after the reopen, updated or not.
    assert set(ids(db.search([0.0, 0.0], k=50))) == {"dense", "h", "flushed"}
    db.close()
    db = lorqdb.open(str(path))
    assert len(db.sparse_search({2: 1.0}, k=50)) == 20


def test_merge_brings_sparse_vectors_along():
    source = lorqdb.open(":memory:", dimensions=2)
    source.set_sparse("only", {5: 2.0}, {"k": 1})
    source.set_hybrid_sparse("both", [1.0, 0.0], {5: 1.0})
    source.set("plain", [0.0, 1.0])
    target = lorqdb.open(":memory:", dimensions=2)
    target.set("mine", [0.5, 0.5])
    assert target.merge_from(source, "s-") == 3
    assert ids(target.sparse_search({5: 1.0})) == ["s-only", "s-both"]
    assert set(ids(target.search([0.0, 0.0], k=10))) == {"mine", "s-both", "s-plain"}
