import subprocess
import sys
import textwrap
import threading

import numpy as np

import lorqdb


def test_searches_and_writes_from_many_threads():
    rng = np.random.default_rng(5)
    dim = 16
    db = lorqdb.open(":memory:", dimensions=dim)
    base = rng.standard_normal((3000, dim)).astype(np.float32)
    db.set(ids=[f"b{i}" for i in range(3000)], vectors=base,
           metadatas=[{"group": i % 5} for i in range(3000)])
    stop = threading.Event()
    errors = []

    def searcher(seed):
        r = np.random.default_rng(seed)
        try:
            while not stop.is_set():
                q = r.standard_normal(dim).astype(np.float32)
                hits = db.search(q, 10, filter={"group": 2})
                assert all(h["metadata"]["group"] == 2 for h in hits)
                assert [h["distance"] for h in hits] == sorted(h["distance"] for h in hits)
                for result in db.search_batch(r.standard_normal((4, dim)).astype(np.float32), 5):
                    assert len(result) == 5
                db.count(filter={"group": {"$in": [1, 3]}})
                list(db.ids())[:10]
        except Exception as e:  # reported below
            errors.append(e)

    threads = [threading.Thread(target=searcher, args=(s,)) for s in range(3)]
    for t in threads:
        t.start()
    try:
        for round_ in range(30):
            batch = rng.standard_normal((50, dim)).astype(np.float32)
            db.set(ids=[f"w{round_}_{i}" for i in range(50)], vectors=batch,
                   metadatas=[{"group": i % 5} for i in range(50)])
            db.set(f"s{round_}", batch[0], {"group": 2})
            db.update(f"b{round_}", metadata={"group": 2})
            db.delete([f"w{round_}_0", f"b{1000 + round_}"])
            db.delete_by_filter({"group": 4, "never": True})
    finally:
        stop.set()
        for t in threads:
            t.join(timeout=120)
    assert not any(t.is_alive() for t in threads)
    assert not errors, errors[0]
    assert len(db) == 3000 + 30 * 50 + 30 - 30 - 30
    assert db.count(filter={"group": 2}) == sum(
        1 for item in db if item["metadata"].get("group") == 2)


def test_threads_opening_collections_at_once_finish(tmp_path):
    # Run in a child process: a deadlock would hang the interpreter for good.
    code = textwrap.dedent("""
        import sys, threading, lorqdb
        db = lorqdb.open(sys.argv[1], dimensions=3)

        def work(t):
            for i in range(20):
                db.collection(f"c{i}").set(f"x{t}", [1.0, 2.0, float(t)])

        threads = [threading.Thread(target=work, args=(t,)) for t in range(4)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(len(db.collections()), sum(len(db.collection(f"c{i}")) for i in range(20)))
    """)
    proc = subprocess.run([sys.executable, "-c", code, str(tmp_path / "db")],
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["20", "80"]
