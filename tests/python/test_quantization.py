"""Quantized databases: SQ8 codes in the graph, candidates rescored with the full vectors."""

import numpy as np
import pytest

import lorqdb
from test_persistence import run_child

DIMS = 128


def mixture(rng, n, centres):
    """n points around the given centres (each point = centre + 0.3 N(0, 1))."""
    picks = rng.integers(0, len(centres), n)
    return (centres[picks] + 0.3 * rng.standard_normal((n, centres.shape[1]))).astype(np.float32)


@pytest.fixture(scope="module")
def clustered():
    rng = np.random.default_rng(77)
    centres = rng.standard_normal((40, DIMS))
    return mixture(rng, 4000, centres), mixture(rng, 60, centres)


def exact_neighbours(base, query, k, keep=None):
    dist = np.sqrt(((base.astype(np.float64) - query) ** 2).sum(1))
    order = [int(i) for i in np.argsort(dist, kind="stable") if keep is None or keep(int(i))]
    return order[:k], dist


def check_exact(db, base, query, hits, k=10, keep=None):
    """Asserts that every distance is the exact one, nearest first; returns the recall."""
    truth, dist = exact_neighbours(base, query, k, keep)
    assert len(hits) == k
    for hit in hits:
        assert hit["distance"] == pytest.approx(dist[int(hit["id"])], rel=1e-5, abs=1e-6)
    assert [h["distance"] for h in hits] == sorted(h["distance"] for h in hits)
    return len({int(h["id"]) for h in hits} & set(truth)) / k


def fill(db, base, how):
    ids = [str(i) for i in range(len(base))]
    metadata = [{"i": i} for i in range(len(base))]
    if how == "single writes":
        for i, vector in enumerate(base):
            db.set(ids[i], vector, metadata[i])
    else:
        db.set([{"id": ids[i], "vector": base[i], "metadata": metadata[i]}
                for i in range(len(base))])


@pytest.mark.parametrize("how", ["single writes", "one batch"])
def test_searches_are_exact_and_find_the_neighbours(clustered, how):
    base, queries = clustered
    db = lorqdb.open(":memory:", dimensions=DIMS, quantization=True)
    fill(db, base, how)
    recall = {"plain": 0.0, "filtered": 0.0, "batch": 0.0}
    for query, batch_hits in zip(queries, db.search_batch(queries, 10)):
        recall["plain"] += check_exact(db, base, query, db.search(query, 10))
        recall["filtered"] += check_exact(db, base, query,
                                          db.search(query, 10, filter={"i": {"$lt": 3000}}),
                                          keep=lambda i: i < 3000)
        recall["batch"] += check_exact(db, base, query, batch_hits)
    for path, total in recall.items():
        assert total / len(queries) >= 0.95, (path, total / len(queries))


def test_without_rescoring_the_graph_distances_show(clustered):
    base, queries = clustered
    db = lorqdb.open(":memory:", dimensions=DIMS, quantization=True, rescore=False)
    fill(db, base[:1000], "one batch")
    off = 0
    for query in queries[:10]:
        _, dist = exact_neighbours(base[:1000], query, 10)
        off += sum(abs(h["distance"] - dist[int(h["id"])]) > 1e-4 * dist[int(h["id"])]
                   for h in db.search(query, 10))
    assert off > 0


def test_graph_nodes_hold_one_byte_per_dimension(tmp_path, clustered):
    base, _ = clustered
    per_vector = {}
    for quantization in (None, True):
        path = tmp_path / f"q{quantization}"
        db = lorqdb.open(str(path), dimensions=DIMS, quantization=quantization)
        fill(db, base, "one batch")
        db.flush()
        assert db.info()["graph_bytes"] > 0
        db.close()
        files = list((tmp_path / f"q{quantization}.segments").glob("segment_*.bin"))
        per_vector[quantization] = sum(f.stat().st_size for f in files) / len(base)
    # A node record: 132 bytes of neighbour list, the vector (512 bytes of floats or 128 of codes),
    # the slot and the level, padded to a multiple of 64: 704 and 320 bytes.
    assert per_vector[None] - per_vector[True] == pytest.approx(704 - 320, abs=8)


@pytest.mark.parametrize("flush", [False, True])
def test_reopened_after_single_writes_stays_quantized(tmp_path, clustered, flush):
    base, queries = clustered
    path = tmp_path / "db"
    np.save(tmp_path / "base.npy", base[:1500])
    run_child("""
        import os, sys, numpy as np, lorqdb
        base = np.load(sys.argv[2])
        db = lorqdb.open(sys.argv[1], dimensions=base.shape[1], quantization=True)
        for i, v in enumerate(base):
            db.set(str(i), v)
        if sys.argv[3] == "True":
            db.flush()
        os._exit(7)
    """, path, tmp_path / "base.npy", flush)
    db = lorqdb.open(str(path), dimensions=DIMS)
    assert db.info()["quantization"] is True and len(db) == 1500
    recall = sum(check_exact(db, base[:1500], q, db.search(q, 10)) for q in queries[:20])
    assert recall / 20 >= 0.95
    db.flush()
    db.close()
    assert b'"quantization_mode": "sq8"' in (tmp_path / "db.lorq").read_bytes()
    assert lorqdb.open(str(path)).info()["quantization"] is True


def test_refused_settings_write_nothing(tmp_path):
    path = tmp_path / "wide"
    with pytest.raises(ValueError, match="at most 65,535 dimensions, got 65536"):
        lorqdb.open(str(path), dimensions=65536, quantization=True)
    with pytest.raises(ValueError, match="only supports L2"):
        lorqdb.open(str(path), dimensions=4, quantization=True, metric="cosine")
    assert list(tmp_path.iterdir()) == []
