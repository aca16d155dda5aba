"""Full-text search (BM25) and hybrid search fused by rank."""

import os
import re

import pytest

import lorqdb
from test_persistence import run_child

DOCS = {
    "ml": "Machine-Learning 101: gradient descent for beginners",
    "cook": "A cookbook of French recipes: crème brûlée and soufflé",
    "db": "Databases store records; indexes make searching records fast",
    "mixed": "Learning to cook: recipes for machine owners",
}


def vec(i):
    return [float(i), 1.0, 0.5]


@pytest.fixture
def db():
    d = lorqdb.open(":memory:", dimensions=3)
    d.set([{"id": k, "vector": vec(i), "text": t} for i, (k, t) in enumerate(DOCS.items())])
    return d


def ids(hits):
    return [h["id"] for h in hits]


def test_texts_are_searchable_without_a_flush(db):
    assert db.has_text_search()
    hits = db.search_text("machine", 10)
    assert set(ids(hits)) == {"ml", "mixed"}
    assert all(h["score"] > 0 for h in hits)
    assert hits[0]["metadata"]["text"] in (DOCS["ml"], DOCS["mixed"])
    assert list(hits[0]) == ["id", "score", "metadata"]
    # Split at punctuation and lower-cased, accents kept.
    for query in ["learning", "101", "MACHINE", "Crème", "brûlée"]:
        assert db.search_text(query, 10), query
    assert db.search_text("creme", 10) == []


@pytest.mark.parametrize("query, expected", [
    ("recipes", {"cook", "mixed"}),
    ('"machine learning"', {"ml"}),
    ("+recipes +machine", {"mixed"}),
    ("recipes -machine", {"cook"}),
    ("records -fast", set()),
    ("cook soufflé", {"cook", "mixed"}),
])
def test_query_syntax(db, query, expected):
    assert set(ids(db.search_text(query, 10))) == expected


@pytest.mark.parametrize("query", [
    "NEAR(machine recipes)", "text:machine", "id:ml", "machine AND cook", "machin*", "^machine",
    "machine OR", "(recipes", "{text}: recipes", "records'; DROP TABLE documents; --",
])
def test_engine_syntax_is_plain_words(db, query):
    # The same hits as the query's words alone, and never an engine syntax error.
    words = " ".join(re.findall(r"[^\W_]+", query.lower()))
    assert db.search_text(query, 10) == db.search_text(words, 10)


@pytest.mark.parametrize("query, message", [
    ('"machine learning', "Invalid query: unbalanced quote"),
    ("-machine -recipes", "Invalid query: at least one word"),
])
def test_invalid_queries(db, query, message):
    with pytest.raises(RuntimeError, match=message):
        db.search_text(query, 10)


def test_refusals():
    d = lorqdb.open(":memory:", dimensions=3)
    with pytest.raises(ValueError, match="k must be greater than 0"):
        d.search_text("x", 0)
    with pytest.raises(RuntimeError, match=r"Text search not enabled\. Call enable_text_search"):
        d.search_text("x", 3)
    with pytest.raises(Exception, match="needs to be at least 15000000"):
        d.enable_text_search(buffer_mb=10)
    assert not d.has_text_search()
    with pytest.raises(ValueError, match="cannot have both 'text' field and 'metadata.text'"):
        d.set([{"id": "a", "vector": vec(1), "text": "x", "metadata": {"text": "y"}}])
    assert len(d) == 0 and not d.has_text_search()
    d.enable_text_search()
    assert d.search_text(" \t\n ", 5) == []


def test_replace_update_and_delete_stay_in_step(db):
    db.set([{"id": "ml", "vector": vec(9), "text": "quantum physics"}])
    assert "ml" not in ids(db.search_text("gradient", 10))
    assert ids(db.search_text("quantum", 10)) == ["ml"]
    db.update("db", text="graph theory")
    assert ids(db.search_text("graph", 10)) == ["db"]
    assert db.get("db")["metadata"]["text"] == "graph theory"
    db.delete("cook")
    assert "cook" not in ids(db.search_text("recipes", 10))
    # Metadata that merely holds a "text" key is not a text for the index.
    db.set("plain", vec(3), {"text": "unicorn"})
    assert db.search_text("unicorn", 10) == []


def test_update_with_text_without_an_index_creates_none():
    d = lorqdb.open(":memory:", dimensions=3)
    d.set("a", vec(1))
    d.update("a", text="hello world")
    assert not d.has_text_search()
    assert d.get("a")["metadata"] == {"text": "hello world"}


def test_hybrid_fuses_both_rankings(db):
    hits = db.search_hybrid(vec(0), "recipes", k=4, subscores=True)
    assert list(hits[0]) == ["id", "score", "metadata", "keyword_score", "semantic_score"]
    by_id = {h["id"]: h for h in hits}
    assert by_id["ml"]["keyword_score"] is None and by_id["ml"]["semantic_score"] == 0.0
    assert by_id["cook"]["keyword_score"] > 0
    # All weight on the vectors: the vector ranking decides.
    nearest_first = ids(db.search(vec(0), 4))
    assert ids(db.search_hybrid(vec(0), "recipes", k=4, alpha=1.0)) == nearest_first
    only_text = db.search_hybrid(vec(0), "recipes", k=4, alpha=0.0)
    assert set(ids(only_text)[:2]) == {"cook", "mixed"}
    first_in_both = db.search_hybrid(vec(3), "owners", k=1)[0]
    assert first_in_both["id"] == "mixed"
    assert first_in_both["score"] == pytest.approx(1 / 61, rel=1e-6)
    filtered = db.search_hybrid(vec(0), "recipes", k=4, filter={"text": {"$ne": DOCS["cook"]}})
    assert "cook" not in ids(filtered)


@pytest.mark.parametrize("kwargs, message", [
    ({"query_vector": [1.0, 1.0, 1.0], "query_text": "x", "k": 0}, "k must be greater than 0"),
    ({"query_vector": [1.0, 1.0, 1.0], "query_text": "x", "alpha": 1.5},
     "alpha must be between 0.0 and 1.0, got 1.5"),
    ({"query_vector": [1.0, 1.0, 1.0], "query_text": "x", "alpha": float("nan")},
     "alpha must be between 0.0 and 1.0"),
    ({"query_vector": [1.0, 1.0, 1.0], "query_text": "x", "rrf_k": 0},
     "rrf_k must be greater than 0"),
    ({"query_vector": [1.0, 1.0, 1.0]}, "query_text is required when query_vector is provided"),
    ({"query_vector": "words"}, "String query requires an embedding function"),
    ({"query_vector": [1.0, 1.0], "query_text": "x"},
     "Query vector dimension 2 does not match store dimension 3"),
])
def test_hybrid_refusals(db, kwargs, message):
    with pytest.raises(ValueError, match=message):
        db.search_hybrid(**kwargs)


def file_state(path):
    st = os.stat(path)
    return st.st_ino, st.st_size, st.st_mtime_ns


def test_texts_survive_reopening_and_an_unchanged_database_is_not_written(tmp_path):
    path = str(tmp_path / "db")
    d = lorqdb.open(path, dimensions=3)
    created = file_state(tmp_path / "db.lorq")
    d.set([{"id": k, "vector": vec(i), "text": t} for i, (k, t) in enumerate(DOCS.items())])
    assert set(ids(d.search_text("recipes", 10))) == {"cook", "mixed"}
    # The search committed the new texts, not the database file: the writes are in the log.
    assert file_state(tmp_path / "db.lorq") == created
    before = {name: file_state(tmp_path / name) for name in ("db.lorq", "db.text", "db.wal")}
    for _ in range(3):
        d.search_text("recipes", 10)
        d.search_hybrid(vec(1), "records", k=2)
    assert {name: file_state(tmp_path / name) for name in before} == before
    d.close()
    d = lorqdb.open(path)
    assert d.has_text_search()
    assert set(ids(d.search_text("recipes", 10))) == {"cook", "mixed"}
    d.compact()
    d.delete("db")
    d.compact()
    assert d.search_text("indexes", 10) == []
    assert ids(d.search_text("gradient", 10)) == ["ml"]


def test_acknowledged_texts_survive_a_crash(tmp_path):
    path = tmp_path / "db"
    run_child("""
        import os, sys, lorqdb
        db = lorqdb.open(sys.argv[1], dimensions=3)
        db.set([{"id": "kept", "vector": [1, 2, 3], "text": "committed words"}])
        db.flush()
        for i in range(50):
            db.set([{"id": f"t{i}", "vector": [i, 1, 2], "text": f"logged zebra{i}"}])
        db.set("meta", [1, 1, 1], {"text": "giraffe"})
        db.delete("kept")
        db.update("t3", text="replaced okapi")
        os._exit(7)
    """, path)
    d = lorqdb.open(str(path))
    assert d.has_text_search()
    found = set(ids(d.search_text("logged", 100)))
    assert found == {f"t{i}" for i in range(50)} - {"t3"}
    assert ids(d.search_text("okapi", 10)) == ["t3"]
    assert d.search_text("committed", 10) == []  # deleted after its text was committed
    assert d.search_text("giraffe", 10) == []    # metadata only, never a text


def test_a_large_batch_is_searchable_at_once_and_survives_a_crash_during_its_commit(tmp_path):
    # About 400 KB of text: the text index commits its SQLite copy in the background, and the
    # process dies right after the first searches, while that commit may still be running.
    path = tmp_path / "db"
    run_child("""
        import os, sys, lorqdb
        db = lorqdb.open(sys.argv[1], dimensions=3)
        filler = " ".join(f"word{j}" for j in range(60))
        db.set([{"id": f"d{i}", "vector": [i, 1, 2],
                 "text": f"{'needle haystack' if i % 10 == 0 else 'straw bale'} {filler} n{i}"}
                for i in range(1000)])
        assert len(db.search_text("needle", 1000)) == 100
        assert len(db.search_text('"needle haystack"', 1000)) == 100
        assert len(db.search_text('"haystack needle"', 1000)) == 0
        db.set([{"id": "late", "vector": [0, 0, 1], "text": "needle haystack late"}])
        assert len(db.search_text("needle", 1000)) == 101
        os._exit(7)
    """, path)
    d = lorqdb.open(str(path))
    assert len(d.search_text("needle", 1000)) == 101
    assert len(d.search_text('"needle haystack"', 1000)) == 101
    assert ids(d.search_text("n999", 5)) == ["d999"]


def test_delete_collection_removes_the_text_index(tmp_path):
    d = lorqdb.open(str(tmp_path / "db"), dimensions=3)
    c = d.collection("notes")
    c.set([{"id": "a", "vector": vec(1), "text": "hello"}])
    assert ids(c.search_text("hello", 5)) == ["a"]
    assert [p.name for p in tmp_path.rglob("*.text")] == ["notes.text"]
    d.delete_collection("notes")
    assert list(tmp_path.rglob("notes.text*")) == []
