"""Multi-vector databases: documents as sets of token embeddings, ranked by MaxSim."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest

import lorqdb

DIM = 16
SMALL = {"repetitions": 4, "partition_bits": 3, "d_proj": 8}


def maxsim(query, doc):
    return float((np.asarray(query, np.float64) @ np.asarray(doc, np.float64).T).max(axis=1).sum())


def exact_top(query, docs, k):
    scores = {key: maxsim(query, doc) for key, doc in docs.items()}
    return sorted(scores, key=lambda key: -scores[key])[:k]


def make_docs(rng, n, prefix="d"):
    return {f"{prefix}{i}": rng.standard_normal((int(rng.integers(1, 9)), DIM)).astype(np.float32)
            for i in range(n)}


def scores_of(db, query):
    """Every document's score for the query (exhaustive below 5,000 documents)."""
    return {h["id"]: h["score"] for h in db.search(query, len(db))}


def assert_stored(db, docs):
    """Each document scores against its own tokens exactly as its tokens say: they are stored."""
    for key, doc in docs.items():
        assert scores_of(db, doc)[key] == pytest.approx(maxsim(doc, doc), rel=1e-4), key


@pytest.fixture
def mv():
    return lorqdb.open(":memory:", dimensions=DIM, multi_vector=SMALL)


def test_search_ranks_by_exact_maxsim(mv, rng):
    docs = make_docs(rng, 200)
    assert mv.set([{"id": k, "vectors": v, "metadata": {"n": len(v)}} for k, v in docs.items()]) == 200
    assert mv.is_multi_vector and mv.dimensions == DIM and len(mv) == 200
    for _ in range(5):
        query = rng.standard_normal((4, DIM)).astype(np.float32)
        hits = mv.search(query, 10)
        assert [h["id"] for h in hits] == exact_top(query, docs, 10)
        for h in hits:
            assert h["score"] == pytest.approx(maxsim(query, docs[h["id"]]), rel=1e-4, abs=1e-3)
            assert h["distance"] == pytest.approx(-h["score"])
            assert h["metadata"] == {"n": len(docs[h["id"]])}
        # A list of lists and a float64 array are the same query.
        assert [h["id"] for h in mv.search(query.tolist(), 10)] == [h["id"] for h in hits]
        assert [h["id"] for h in mv.search(query.astype(np.float64), 10)] == [h["id"] for h in hits]
    # Without reranking the ranking is by the documents' encodings: distances are not -MaxSim.
    approx = mv.search(query, 5, rerank=False)
    assert len(approx) == 5
    assert any(h["score"] != pytest.approx(maxsim(query, docs[h["id"]]), rel=1e-3) for h in approx)


def test_every_set_form_stores_tokens(mv, rng):
    docs = make_docs(rng, 6)
    mv.set("d0", docs["d0"], {"form": "single"})
    mv.set(ids=["d1", "d2"], vectors=[docs["d1"], docs["d2"].tolist()], metadatas=[{"form": "kw"}, None])
    mv.set([{"id": k, "vectors": docs[k]} for k in ("d3", "d4", "d5")])
    assert len(mv) == 6
    assert_stored(mv, docs)
    assert mv.get("d0")["metadata"] == {"form": "single"}
    assert mv.get("d1")["metadata"] == {"form": "kw"}
    # A metadata update keeps the tokens.
    mv.update("d0", metadata={"form": "updated"})
    assert_stored(mv, docs)
    assert mv.get("d0")["metadata"] == {"form": "updated"}


@pytest.mark.parametrize("call, error, message", [
    (lambda db: db.set([{"id": "x", "vectors": []}]), ValueError, "Item 'x': 'vectors' must not be empty"),
    (lambda db: db.set([{"id": "x"}]), ValueError, "Item 'x' missing 'vectors' field (multi-vector store)"),
    (lambda db: db.set([{"id": "x", "vectors": [[1.0] * DIM, [1.0] * 3]}]), ValueError,
     "Token 1 has dimension 3 but expected 16"),
    (lambda db: db.set([{"id": "x", "vectors": [[float("nan")] * DIM]}]), ValueError,
     "Vector contains invalid values (NaN or Infinity)"),
    (lambda db: db.set([{"id": "x", "vectors": [[1.0] * DIM]}, {"id": "y", "vectors": "abc"}]),
     ValueError, "multi-vector query must be a 2D numpy array or list of lists"),
    (lambda db: db.set("x", [1.0] * DIM), RuntimeError,
     "Cannot store a single vector in a multi-vector store"),
    (lambda db: db.set("x", document="words"), ValueError, "A multi-vector database stores token"),
    (lambda db: db.update("d0", vector=[1.0] * 100), RuntimeError,
     "Cannot store a single vector in a multi-vector store"),
    (lambda db: db.search([1.0] * DIM, 3), RuntimeError,
     "Cannot query multi-vector store with single vector"),
    (lambda db: db.search(np.ones(DIM, np.float32), 3), RuntimeError,
     "Cannot query multi-vector store with single vector"),
    (lambda db: db.search([], 3), RuntimeError, "Cannot search with empty query tokens"),
    (lambda db: db.search([[1.0] * 3], 3), ValueError, "Query token 0 has dimension 3 but expected 16"),
    (lambda db: db.search([[1.0] * DIM], 3, filter={"a": 1}), RuntimeError,
     "Metadata filters are not yet supported for multi-vector search"),
    (lambda db: db.search([[1.0] * DIM], 3, max_distance=1.0), RuntimeError,
     "max_distance is not yet supported for multi-vector search"),
    (lambda db: db.search([[1.0] * DIM], 3, rerank_factor=0), ValueError,
     "rerank_factor must be at least 1"),
    (lambda db: db.search(np.ones((4, DIM), np.float32)[:, ::2], 3), ValueError,
     "2D array must be contiguous"),
])
def test_bad_input_is_refused_and_changes_nothing(mv, call, error, message):
    mv.set("d0", np.ones((2, DIM), np.float32))
    with pytest.raises(error, match=message.replace("(", r"\(").replace(")", r"\)")):
        call(mv)
    assert list(mv.ids()) == ["d0"]


def test_regular_database_refuses_token_queries(db3):
    db3.set("a", [1.0, 2.0, 3.0])
    with pytest.raises(ValueError, match="Cannot query regular store with token embeddings"):
        db3.search([[1.0, 2.0, 3.0], [0.0, 1.0, 0.0]], 1)
    with pytest.raises(ValueError, match="Cannot query regular store with token embeddings"):
        db3.search(np.ones((2, 3), np.float32), 1)


@pytest.mark.parametrize("kwargs, error, message", [
    ({"multi_vector": 1}, ValueError, "multi_vector must be True, False, or dict"),
    ({"multi_vector": True, "quantization": True}, ValueError,
     "Multi-vector stores don't support quantization yet"),
    ({"multi_vector": {"d_proj": 32}}, ValueError, r"d_proj \(32\) cannot exceed token_dim \(16\)"),
    ({"multi_vector": {"repetitions": "8"}}, TypeError, "repetitions"),
    ({"multi_vector": {"repetitions": None}}, TypeError, "repetitions"),
    ({"multi_vector": {"partition_bits": 300}}, (TypeError, ValueError, OverflowError), "partition_bits"),
    ({"multi_vector": {"partition_bits": 40}}, ValueError, "exceeds the maximum"),
])
def test_open_refuses_bad_configurations(kwargs, error, message):
    with pytest.raises(error, match=message):
        lorqdb.open(":memory:", dimensions=DIM, **kwargs)


def test_configuration_without_projection_and_with_pooling(rng):
    db = lorqdb.open(":memory:", dimensions=DIM, multi_vector={"d_proj": None, "pool_factor": 2,
                                                               "repetitions": 2})
    docs = {f"d{i}": rng.standard_normal((8, DIM)).astype(np.float32) for i in range(20)}
    db.set([{"id": k, "vectors": v} for k, v in docs.items()])
    hits = db.search(docs["d3"], 3)
    assert len(hits) == 3 and hits[0]["id"] == "d3"
    # Pooled to 4 tokens: the score is MaxSim against the pooled tokens, at most the unpooled one.
    assert hits[0]["score"] <= maxsim(docs["d3"], docs["d3"]) + 1e-3


def test_reopen_keeps_kind_dimensions_and_encoder(tmp_path, rng):
    path = str(tmp_path / "mv")
    docs = make_docs(rng, 30)
    db = lorqdb.open(path, dimensions=DIM, multi_vector={**SMALL, "seed": 5})
    db.set([{"id": k, "vectors": v} for k, v in docs.items()])
    query = rng.standard_normal((3, DIM)).astype(np.float32)
    before = db.search(query, 5, rerank=False)
    db.close()
    again = lorqdb.open(path)  # no multi_vector needed
    assert again.is_multi_vector and again.dimensions == DIM and len(again) == 30
    assert again.search(query, 5, rerank=False) == before
    assert [h["id"] for h in again.search(query, 5)] == exact_top(query, docs, 5)
    again.close()
    # A single-vector database is not opened as a multi-vector one.
    single = str(tmp_path / "single")
    lorqdb.open(single, dimensions=DIM).close()
    with pytest.raises(ValueError, match="Cannot open existing single-vector database with multi_vector=True"):
        lorqdb.open(single, dimensions=DIM, multi_vector=True)


def test_same_seed_gives_the_same_encoding_in_another_process(rng):
    docs = np.random.default_rng(3).standard_normal((10, 3, DIM)).astype(np.float32)
    query = np.random.default_rng(4).standard_normal((2, DIM)).astype(np.float32)
    code = textwrap.dedent(f"""
        import numpy as np, lorqdb
        docs = np.random.default_rng(3).standard_normal((10, 3, {DIM})).astype(np.float32)
        query = np.random.default_rng(4).standard_normal((2, {DIM})).astype(np.float32)
        for seed in (7, 8):
            db = lorqdb.open(":memory:", dimensions={DIM}, multi_vector={{"seed": seed, "d_proj": 8}})
            db.set([{{"id": str(i), "vectors": d}} for i, d in enumerate(docs)])
            print([(h["id"], h["distance"]) for h in db.search(query, 10, rerank=False)])
    """)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         timeout=120).stdout.splitlines()
    local = []
    for seed in (7, 8):
        db = lorqdb.open(":memory:", dimensions=DIM, multi_vector={"seed": seed, "d_proj": 8})
        db.set([{"id": str(i), "vectors": d} for i, d in enumerate(docs)])
        local.append(str([(h["id"], h["distance"]) for h in db.search(query, 10, rerank=False)]))
    assert out == local
    assert local[0] != local[1]  # another seed, another encoding


def test_compaction_keeps_tokens_with_their_documents(tmp_path, rng):
    path = str(tmp_path / "mv")
    db = lorqdb.open(path, dimensions=DIM, multi_vector=SMALL)
    docs = make_docs(rng, 60)
    db.set([{"id": k, "vectors": v} for k, v in docs.items()])
    gone = [f"d{i}" for i in range(0, 60, 2)]
    db.delete(gone)
    for key in gone:
        del docs[key]
    db.compact()
    query = rng.standard_normal((3, DIM)).astype(np.float32)
    assert [h["id"] for h in db.search(query, 10)] == exact_top(query, docs, 10)
    db.close()
    again = lorqdb.open(path)
    assert [h["id"] for h in again.search(query, 10)] == exact_top(query, docs, 10)
    assert_stored(again, docs)


KILL_WRITER = """
import os, sys, numpy as np, lorqdb
db = lorqdb.open(sys.argv[1], dimensions=16, multi_vector={"repetitions": 4, "partition_bits": 3, "d_proj": 8})
start = int(sys.argv[2])
out = os.fdopen(1, "w", buffering=1)
for i in range(start, start + 100000):
    tokens = np.random.default_rng(i).standard_normal((1 + i % 4, 16)).astype(np.float32)
    if i % 2:
        db.set([{"id": f"k{i}", "vectors": tokens, "metadata": {"i": i}}])
    else:
        db.set(f"k{i}", tokens, {"i": i})
    if i % 5 == 0:
        db.update(f"k{i}", metadata={"i": i, "u": True})
    out.write(f"+k{i}\\n")
"""


def test_killed_writer_never_loses_an_acknowledged_document(tmp_path):
    path = str(tmp_path / "mv")
    acked = set()
    start = 0
    for delay in (1.0, 2.0, 1.5):
        proc = subprocess.Popen([sys.executable, "-c", KILL_WRITER, path, str(start)],
                                stdout=subprocess.PIPE, text=True)
        time.sleep(delay)
        proc.send_signal(signal.SIGKILL)
        out, _ = proc.communicate(timeout=30)
        acked.update(line[1:] for line in out.split("\n")[:-1] if line.startswith("+"))
        db = lorqdb.open(path)
        assert db.is_multi_vector and db.dimensions == 16
        assert acked <= set(db.ids())
        # Acknowledged documents kept their tokens and metadata.
        sample = sorted(acked)[:: max(1, len(acked) // 20)]
        assert_stored(db, {key: np.random.default_rng(int(key[1:])).standard_normal(
            (1 + int(key[1:]) % 4, 16)).astype(np.float32) for key in sample})
        for key in sample:
            assert db.get(key)["metadata"]["i"] == int(key[1:])
        # The reopened database takes writes.
        db.set(f"after{start}", np.ones((2, 16), np.float32))
        db.close()
        start += 100000
    assert len(acked) > 0
