import math
import threading

import numpy as np
import pytest

import lorqdb


def reference_distances(metric, data, query):
    data64 = data.astype(np.float64)
    q = query.astype(np.float64)
    if metric == "l2":
        return np.sqrt(((data64 - q) ** 2).sum(axis=1))
    if metric == "cosine":
        return 1.0 - data64 @ q / (np.linalg.norm(data64, axis=1) * np.linalg.norm(q))
    return -(data64 @ q)


def score_of(metric, distance):
    return {"l2": 1.0 / (1.0 + distance), "cosine": 1.0 - distance, "ip": -distance}[metric]


@pytest.mark.parametrize("metric", ["l2", "cosine", "ip"])
@pytest.mark.parametrize("n, k", [(60, 10), (60, 40), (25, 30)])
def test_exhaustive_search_matches_numpy(rng, metric, n, k):
    dim = 24
    data = rng.standard_normal((n, dim)).astype(np.float32)
    db = lorqdb.open(":memory:", dimensions=dim, metric=metric)
    for i, v in enumerate(data):
        db.set(f"id{i}", v, {"i": i})
    for query in rng.standard_normal((5, dim)).astype(np.float32):
        hits = db.search(query, k)
        ref = reference_distances(metric, data, query)
        order = np.argsort(ref, kind="stable")[: min(k, n)]
        assert [h["id"] for h in hits] == [f"id{i}" for i in order]
        for h in hits:
            i = h["metadata"]["i"]
            assert h["distance"] == pytest.approx(ref[i], rel=1e-4, abs=1e-4)
            assert h["score"] == score_of(metric, h["distance"])
        assert [h["distance"] for h in hits] == sorted(h["distance"] for h in hits)
        assert list(hits[0]) == ["id", "distance", "score", "metadata"]


@pytest.mark.parametrize(
    "metric, stored, query, distance, score",
    [
        ("l2", [3.0, 4.0], [0.0, 0.0], 5.0, 1.0 / 6.0),
        ("l2", [1.0, 2.0], [1.0, 2.0], 0.0, 1.0),
        ("cosine", [1.0, 0.0], [1.0, 0.0], 0.0, 1.0),
        ("cosine", [0.0, 1.0], [1.0, 0.0], 1.0, 0.0),
        ("ip", [1.0, 2.0], [1.0, 1.0], -3.0, 3.0),
    ],
)
def test_distances_and_scores_per_metric(metric, stored, query, distance, score):
    db = lorqdb.open(":memory:", dimensions=2, metric=metric)
    db.set("x", stored)
    [hit] = db.search(query, 1)
    assert hit["distance"] == pytest.approx(distance, abs=1e-6)
    assert hit["score"] == pytest.approx(score, abs=1e-6)


def test_ties_keep_insertion_order_and_replaced_records_move_last():
    db = lorqdb.open(":memory:", dimensions=2)
    for name in ["a", "b", "c", "d"]:
        db.set(name, [1.0, 1.0])
    db.set("b", [1.0, 1.0])  # replaced: now the newest record
    assert [h["id"] for h in db.search([1.0, 1.0], 10)] == ["a", "c", "d", "b"]


def test_selection_path_returns_k_nearest_in_order():
    # 100 records with k=10 takes the bounded-selection path; distances are distinct integers.
    db = lorqdb.open(":memory:", dimensions=1)
    for i in np.random.default_rng(7).permutation(100):
        db.set(f"r{i}", [float(i)])
    hits = db.search([0.0], 10)
    assert [h["id"] for h in hits] == [f"r{i}" for i in range(10)]
    assert [h["distance"] for h in hits] == [float(i) for i in range(10)]


def test_k_larger_than_live_count_and_deleted_records_excluded(db3):
    for i in range(5):
        db3.set(str(i), [float(i), 0.0, 0.0])
    db3.delete(["1", "3"])
    hits = db3.search([0.0, 0.0, 0.0], 1000)
    assert [h["id"] for h in hits] == ["0", "2", "4"]


def test_empty_database_returns_empty_list(db3):
    assert db3.search([1.0, 2.0, 3.0], 5) == []


def test_cosine_zero_vector_sorts_last_and_max_distance_drops_it():
    db = lorqdb.open(":memory:", dimensions=2, metric="cosine")
    db.set("zero", [0.0, 0.0])
    db.set("far", [-1.0, 0.0])
    db.set("near", [1.0, 0.1])
    hits = db.search([1.0, 0.0], 3)
    assert [h["id"] for h in hits] == ["near", "far", "zero"]
    assert math.isnan(hits[2]["distance"])
    assert [h["id"] for h in db.search([1.0, 0.0], 3, max_distance=5.0)] == ["near", "far"]


def test_max_distance_keeps_hits_at_the_limit(db3):
    db3.set("at", [0.5, 0.0, 0.0])
    db3.set("beyond", [0.5000001, 0.0, 0.0])
    assert [h["id"] for h in db3.search([0.0, 0.0, 0.0], 5, max_distance=0.5)] == ["at"]


def test_hit_metadata_is_a_fresh_copy_with_every_key_intact():
    # Far more distinct keys than the key-string cache keeps, long and non-ASCII ones among them,
    # and the same keys on every record: each hit must carry exactly its record's document.
    db = lorqdb.open(":memory:", dimensions=2)
    long_key = "k" * 200
    for i in range(300):
        meta = {f"field_{i}_{j}": j for j in range(20)}
        meta.update({"shared": i, "ключ ✓": [i, {"x": i}], long_key: str(i)})
        db.set(f"r{i}", [float(i), 0.0], meta)
    for i in (0, 150, 299):
        hit = db.search([float(i), 0.0], 1)[0]
        assert hit["id"] == f"r{i}"
        expected = {f"field_{i}_{j}": j for j in range(20)}
        expected.update({"shared": i, "ключ ✓": [i, {"x": i}], long_key: str(i)})
        assert hit["metadata"] == expected
        # Changing what a search returned changes neither the record nor later hits.
        hit["metadata"]["shared"] = -1
        hit["metadata"]["ключ ✓"][1]["x"] = -1
        assert db.search([float(i), 0.0], 1)[0]["metadata"] == expected
        assert db.get(f"r{i}")["metadata"] == expected


@pytest.mark.parametrize(
    "metric, query, kwargs, exc, message",
    [
        ("l2", [1, 2, 3], {"k": 0}, ValueError, "k must be greater than 0"),
        ("l2", [1, 2], {"k": 1}, ValueError,
         "Query vector dimension (2) does not match database dimension (3)"),
        ("l2", [1, float("nan")], {"k": 1}, ValueError, "Query vector dimension (2)"),
        ("l2", [1, float("nan"), 3], {"k": 1}, ValueError,
         "Query vector contains invalid values (NaN or Infinity)"),
        ("l2", [1, 1e300, 3], {"k": 1}, ValueError, "NaN or Infinity"),
        ("cosine", [0, 0, 0], {"k": 1}, ValueError,
         "Cannot search cosine index with zero vector query"),
        ("l2", [1, 2, 3], {"k": 5, "ef": 4}, ValueError, "ef (4) must be >= k (5)"),
        ("l2", [1, 2, 3], {"k": 1, "max_distance": -0.1}, ValueError,
         "max_distance must be non-negative"),
        ("l2", [1, 2, 3], {"k": 1, "max_distance": float("nan")}, ValueError,
         "max_distance must be non-negative"),
        ("l2", "text", {"k": 1}, ValueError,
         "String query requires an embedding function. Pass embedding_fn to open() or provide a "
         "vector query."),
        ("l2", {"a": 1}, {"k": 1}, ValueError,
         "query must be a list of floats or 1D numpy array (dtype=float32)"),
        ("l2", [1, "x", 3], {"k": 1}, ValueError, "query must be a list of floats"),
        ("l2", 3.0, {"k": 1}, ValueError, "query must be a list of floats"),
        ("l2", [1, 2, 3], {"k": -1}, OverflowError, "k"),
        ("l2", [1, 2, 3], {"k": "1"}, TypeError, "k"),
    ],
)
def test_search_errors(metric, query, kwargs, exc, message):
    db = lorqdb.open(":memory:", dimensions=3, metric=metric)
    db.set("a", [1, 2, 3])
    with pytest.raises(exc) as info:
        db.search(query, **kwargs)
    assert type(info.value) is exc
    assert message in str(info.value)


def test_huge_k_and_ef_do_not_overflow_or_allocate(db3):
    db3.set("a", [1, 2, 3])
    huge = 2**64 - 1
    assert [h["id"] for h in db3.search([1, 2, 3], huge, ef=huge)] == ["a"]


@pytest.mark.parametrize(
    "make_query",
    [
        lambda q: q.astype(np.float32),
        lambda q: q.astype(np.float64),
        lambda q: q.astype(np.float32).tolist(),
        lambda q: tuple(q.tolist()),
        lambda q: np.ascontiguousarray(np.stack([q, q]).T.astype(np.float32)[:, 0]),
    ],
)
def test_query_input_forms_agree(rng, make_query):
    data = rng.standard_normal((30, 8)).astype(np.float32)
    db = lorqdb.open(":memory:", dimensions=8)
    for i, v in enumerate(data):
        db.set(str(i), v)
    q = rng.standard_normal(8)
    expected = db.search(q.astype(np.float32).tolist(), 5)
    assert db.search(make_query(q), 5) == expected


def test_non_contiguous_float32_query_is_refused(db3):
    db3.set("a", [1, 2, 3])
    strided = np.arange(6, dtype=np.float32)[::2]
    with pytest.raises(ValueError) as info:
        db3.search(strided, 1)
    assert str(info.value) == "Invalid numpy array: The given array is not contiguous"


def test_searches_run_in_parallel_with_python_threads(rng):
    dim = 64
    db = lorqdb.open(":memory:", dimensions=dim)
    data = rng.standard_normal((2000, dim)).astype(np.float32)
    for i, v in enumerate(data):
        db.set(str(i), v)
    queries = rng.standard_normal((40, dim)).astype(np.float32)
    expected = [db.search(q, 3) for q in queries]
    results = {}
    errors = []

    def worker(t):
        try:
            results[t] = [db.search(q, 3) for q in queries]
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=worker, args=(t,)) for t in range(4)]
    for t in threads:
        t.start()
    # Writers and readers interleave with the searches without deadlock.
    for i in range(200):
        db.set(f"w{i}", data[i] + 1000.0)
        assert f"w{i}" in db
    for t in threads:
        t.join(timeout=60)
        assert not t.is_alive()
    assert not errors
    for t in range(4):
        assert results[t] == expected


def test_string_queries_are_embedded():
    seen = []

    def embed(texts):
        seen.append(list(texts))
        return [[float(len(t)), 0.0] for t in texts]

    db = lorqdb.open(":memory:", dimensions=2, embedding_fn=embed)
    db.set("short", [2.0, 0.0])
    db.set("long", [9.0, 0.0])
    assert db.search("hey", 1)[0]["id"] == "short"
    assert seen[-1] == ["hey"]


def test_search_batch_matches_single_searches(rng):
    data = rng.standard_normal((500, 12)).astype(np.float32)
    db = lorqdb.open(":memory:", dimensions=12, metric="cosine")
    db.set(ids=[str(i) for i in range(500)], vectors=data)
    queries = rng.standard_normal((7, 12)).astype(np.float32)
    batch = db.search_batch(queries, 5, ef=50)
    assert batch == [db.search(q, 5, ef=50) for q in queries]
    assert db.search_batch(queries.tolist(), 5, ef=50) == batch
    assert db.search_batch([], 3) == []
    assert db.search_batch(np.asfortranarray(queries), 5, ef=50) == batch


@pytest.mark.parametrize(
    "queries, exc, message",
    [
        (np.zeros((4, 6), dtype=np.float32)[:, ::2], ValueError, "2D array must be contiguous"),
        ([1.0, 2.0, 3.0], ValueError, "queries must be a 2D numpy array or list of lists"),
        ("abc", ValueError, "queries must be a 2D numpy array or list of lists"),
        ([[1, 2, 3], [1, 2]], ValueError, "Query dimension mismatch: expected 3, got 2"),
    ],
)
def test_search_batch_errors(db3, queries, exc, message):
    db3.set("a", [1, 2, 3])
    with pytest.raises(exc) as info:
        db3.search_batch(queries, 1)
    assert message in str(info.value)


def test_quantized_store_with_rescoring_answers_large_k(rng):
    # 40 x oversample 3 = 120 candidates, more than the default search width of 100.
    data = rng.standard_normal((1000, 8)).astype(np.float32)
    db = lorqdb.open(":memory:", dimensions=8, quantization=True)
    db.set(ids=[str(i) for i in range(1000)], vectors=data)
    q = rng.standard_normal(8).astype(np.float32)
    hits = db.search(q, 40)
    assert len(hits) == 40
    exact = np.argsort(((data - q) ** 2).sum(1))[:40]
    assert len({int(h["id"]) for h in hits} & set(exact.tolist())) >= 38
    assert [h["distance"] for h in hits] == sorted(h["distance"] for h in hits)
