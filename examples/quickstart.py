"""lorqdb quick start: load a few thousand records into a database on disk, search them, close
the database and open it again.

Run with `make demo` (which builds lorqdb first) or `python examples/quickstart.py`.
"""

import os
import shutil
import sys
import tempfile
import time

import numpy as np

import lorqdb

DIM = 64
N = 5000
BATCH = 500
TOPICS = ["databases", "search", "graphs", "compilers", "networks", "storage"]


def progress(done, total, started, width=40):
    filled = width * done // total
    rate = done / max(time.perf_counter() - started, 1e-9)
    sys.stdout.write(
        f"\r  [{'#' * filled}{'.' * (width - filled)}] {done:>5}/{total} records  {rate:,.0f}/s"
    )
    if done == total:
        sys.stdout.write("\n")
    sys.stdout.flush()


def make_corpus(rng):
    """Vectors clustered by topic, so that nearest neighbours share a topic."""
    centres = rng.standard_normal((len(TOPICS), DIM)).astype(np.float32) * 3
    topic_ids = rng.integers(0, len(TOPICS), N)
    vectors = centres[topic_ids] + rng.standard_normal((N, DIM)).astype(np.float32)
    return centres, topic_ids, vectors


def show(title, hits):
    print(f"\n{title}")
    print(f"  {'id':<10} {'distance':>9} {'score':>7}  metadata")
    for hit in hits:
        print(f"  {hit['id']:<10} {hit['distance']:>9.4f} {hit['score']:>7.4f}  {hit['metadata']}")


def main():
    rng = np.random.default_rng(42)
    centres, topic_ids, vectors = make_corpus(rng)

    folder = os.path.join(tempfile.gettempdir(), "lorqdb-quickstart")
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    path = os.path.join(folder, "docs")
    db = lorqdb.open(path, dimensions=DIM, metric="cosine")
    print(f"Opened a new database at {path} ({DIM} dimensions, cosine distance).")
    print(f"Loading {N} records in batches of {BATCH}:")
    started = time.perf_counter()
    for start in range(0, N, BATCH):
        end = min(start + BATCH, N)
        db.set([
            {
                "id": f"doc-{i:05d}",
                "vector": vectors[i],
                "metadata": {"topic": TOPICS[topic_ids[i]], "year": 2000 + int(i % 25), "rank": i},
            }
            for i in range(start, end)
        ])
        progress(end, N, started)
    # Batches become durable at flush() (or close()); single writes are durable when set returns.
    db.flush()
    db.set("note-1", vectors[7] * 1.01, {"topic": TOPICS[topic_ids[7]], "kind": "note"})
    print(f"Stored {len(db)} records; 'doc-00042' in db: {'doc-00042' in db}")

    # Nearest neighbours of a stored record: itself first, then records of the same topic.
    probe = db.get("doc-00042")
    show(f"5 nearest to doc-00042 (topic {probe['metadata']['topic']!r}):",
         db.search(probe["vector"], k=5))

    # A query near a topic centre.
    topic = TOPICS[2]
    query = centres[2] + 0.1 * rng.standard_normal(DIM).astype(np.float32)
    hits = db.search(query, k=5)
    show(f"5 nearest to the centre of topic {topic!r}:", hits)
    same = sum(h["metadata"]["topic"] == topic for h in hits)
    print(f"  {same}/5 hits share the topic")

    # Filtered search: only records whose metadata matches.
    hits = db.search(query, k=5, filter={"topic": "databases", "year": {"$gte": 2015}})
    show("5 nearest to the 'graphs' centre among databases records from 2015 on:", hits)
    print(f"  records matching topic='storage': {db.count(filter={'topic': 'storage'})}")

    # Text search: records written with a "text" are indexed for keyword search (BM25).
    notes = {
        "note-db": ("databases", "Write-ahead logging keeps databases durable after a crash"),
        "note-search": ("search", "Search engines rank documents with BM25: rare matching words count most"),
        "note-graphs": ("graphs", "Graph search walks neighbours, like a search engine's crawler"),
    }
    db.set([{"id": note_id, "vector": centres[TOPICS.index(topic)], "text": text,
             "metadata": {"topic": topic}} for note_id, (topic, text) in notes.items()])
    print("\nKeyword search for 'search engine':")
    for hit in db.search_text("search engine", k=3):
        print(f"  {hit['id']:<12} bm25 {hit['score']:.3f}  {hit['metadata']['text']!r}")
    print("Hybrid search (near the 'graphs' centre, keywords 'crash durable'):")
    def shown(value):
        return "-" if value is None else f"{value:.3f}"

    for hit in db.search_hybrid(centres[2], "crash durable", k=3, subscores=True):
        print(f"  {hit['id']:<12} fused {hit['score']:.4f}  bm25 {shown(hit['keyword_score'])}  "
              f"distance {shown(hit['semantic_score'])}")

    # Updating and deleting.
    db.update("doc-00100", metadata={"topic": TOPICS[topic_ids[100]], "reviewed": True})
    db.set("doc-00042", centres[0], {"topic": TOPICS[0], "note": "moved"})
    db.delete(["doc-00001", "doc-00002"])
    print(f"\nAfter replacing doc-00042 and deleting two records: {len(db)} records")
    show("3 nearest to the centre of topic 'databases':", db.search(centres[0], k=3))

    started = time.perf_counter()
    queries = rng.standard_normal((100, DIM)).astype(np.float32)
    for q in queries:
        db.search(q, k=10)
    elapsed = time.perf_counter() - started
    print(f"\n100 graph searches (k=10) over {len(db)} records: "
          f"{elapsed * 1000 / 100:.3f} ms per query")

    # Close (which saves everything) and open the same path again.
    db.close()
    files = sorted(name for name in os.listdir(folder))
    print(f"\nClosed. Files on disk: {', '.join(files)}")
    started = time.perf_counter()
    with lorqdb.open(path) as db:
        opened_ms = (time.perf_counter() - started) * 1000
        print(f"Reopened in {opened_ms:.1f} ms: {len(db)} records, "
              f"'doc-00042' metadata {db.get('doc-00042')['metadata']}")
        show("3 nearest to the centre of topic 'databases' after reopening:",
             db.search(centres[0], k=3))


if __name__ == "__main__":
    main()
