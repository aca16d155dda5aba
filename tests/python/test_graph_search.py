import numpy as np
import pytest

import lorqdb


def exact_top(data, ids_alive, query, k, metric):
    d = data.astype(np.float64)
    q = query.astype(np.float64)
    if metric == "l2":
        dist = ((d - q) ** 2).sum(1)
    elif metric == "cosine":
        dist = 1 - d @ q / (np.linalg.norm(d, axis=1) * np.linalg.norm(q))
    else:
        dist = -(d @ q)
    order = [i for i in np.argsort(dist, kind="stable") if i in ids_alive]
    return order[:k]


def clustered(rng, centres, n, spread=0.35):
    labels = rng.integers(0, len(centres), n)
    points = centres[labels] + spread * rng.standard_normal((n, centres.shape[1]))
    return points.astype(np.float32)


@pytest.mark.parametrize("n", [99, 100, 101, 102, 250])
def test_results_exact_around_the_exhaustive_limit(rng, n):
    data = rng.standard_normal((n, 16)).astype(np.float32)
    db = lorqdb.open(":memory:", dimensions=16)
    for i, v in enumerate(data):
        db.set(str(i), v)
    alive = set(range(n))
    for q in rng.standard_normal((5, 16)).astype(np.float32):
        got = [int(h["id"]) for h in db.search(q, 10)]
        assert got == exact_top(data, alive, q, 10, "l2")


def test_deletes_and_replacements_never_shorten_results(rng):
    n = 2000
    data = rng.standard_normal((n, 8)).astype(np.float32)
    db = lorqdb.open(":memory:", dimensions=8)
    for i, v in enumerate(data):
        db.set(str(i), v)
    q = rng.standard_normal(8).astype(np.float32)
    # Delete the 300 records nearest to the query: every early graph candidate is a tombstone.
    nearest = exact_top(data, set(range(n)), q, 300, "l2")
    db.delete([str(i) for i in nearest])
    # Replace another 200 so that their old slots become tombstones as well.
    moved = exact_top(data, set(range(n)) - set(nearest), q, 200, "l2")
    for i in moved:
        data[i] = data[i] + 50.0
        db.set(str(i), data[i])
    alive = set(range(n)) - set(nearest)
    hits = db.search(q, 20)
    assert len(hits) == 20
    got = [int(h["id"]) for h in hits]
    assert all(i in alive for i in got)
    truth = exact_top(data, alive, q, 20, "l2")
    assert len(set(got) & set(truth)) >= 18

    # When fewer live records remain than k, every one of them comes back.
    db2 = lorqdb.open(":memory:", dimensions=8)
    for i in range(150):
        db2.set(str(i), data[i])
    db2.delete([str(i) for i in range(145)])
    assert sorted(int(h["id"]) for h in db2.search(q, 10)) == list(range(145, 150))


@pytest.mark.parametrize("load", ["single", "batch"])
@pytest.mark.parametrize("metric", ["l2", "cosine", "ip"])
def test_recall_at_default_ef_on_clustered_data(metric, load):
    rng = np.random.default_rng(2024)
    n, dim = 20_000, 128
    centres = rng.standard_normal((64, dim))
    data = clustered(rng, centres, n)
    queries = clustered(rng, centres, 100)
    db = lorqdb.open(":memory:", dimensions=dim, metric=metric)
    if load == "single":
        for i in range(n):
            db.set(str(i), data[i])
    else:
        db.set(ids=[str(i) for i in range(n)], vectors=data)  # one parallel graph build
    found = 0
    d64 = data.astype(np.float64)
    for q in queries:
        if metric == "l2":
            dist = ((d64 - q) ** 2).sum(1)
        elif metric == "cosine":
            dist = 1 - d64 @ q / (np.linalg.norm(d64, axis=1) * np.linalg.norm(q))
        else:
            dist = -(d64 @ q)
        truth = set(np.argpartition(dist, 10)[:10].tolist())
        got = {int(h["id"]) for h in db.search(q, 10)}
        found += len(got & truth)
    recall = found / (10 * len(queries))
    assert recall >= 0.95, f"recall@10 = {recall:.3f}"
