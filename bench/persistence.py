"""Saving and reopening a database on disk.

Loads N random vectors (default 200,000 x 128) with a little metadata into a new database in
batches, flushes, closes, then measures:

- load + flush: the batch inserts (one parallel graph build per batch) and the flush;
- reopen (segments reused): open() of the closed database, whose saved graph segments are mapped;
- first query after that reopen (pages of the mapped graph come in on demand);
- reopen (rebuild): open() after deleting the segments directory, so the graph is rebuilt;
- first query after the rebuild.

    python3 bench/persistence.py [--n 200000] [--dim 128] [--dir /path]

Target: reopening with reused segments takes under 10% of the rebuild.
"""

import argparse
import os
import shutil
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchutil  # noqa: E402

import lorqdb  # noqa: E402


def timed(fn):
    started = time.perf_counter()
    result = fn()
    return time.perf_counter() - started, result


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--n", type=int, default=200_000)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--batch", type=int, default=50_000)
    parser.add_argument("--dir", default=None, help="where to create the database")
    args = parser.parse_args()

    rng = np.random.default_rng(11)
    data = rng.standard_normal((args.n, args.dim)).astype(np.float32)
    queries = rng.standard_normal((20, args.dim)).astype(np.float32)
    base = args.dir or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build")
    os.makedirs(base, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="persistence-", dir=base)
    path = os.path.join(folder, "db")
    rows = []
    try:
        def load():
            db = lorqdb.open(path, dimensions=args.dim)
            for start in range(0, args.n, args.batch):
                end = min(start + args.batch, args.n)
                db.set(ids=[f"v{i}" for i in range(start, end)], vectors=data[start:end],
                       metadatas=[{"i": i, "even": i % 2 == 0} for i in range(start, end)])
            db.flush()
            return db

        # Exact top 10 of each query, to judge the answers before and after reopening.
        exact = [set(np.argsort(((data - q) ** 2).sum(axis=1))[:10].tolist()) for q in queries]

        def recall(db):
            found = sum(len(exact[j] & {int(h["id"][1:]) for h in db.search(q, 10)})
                        for j, q in enumerate(queries))
            return found / (10 * len(queries))

        t_load, db = timed(load)
        recall_before = recall(db)
        db.close()
        rows.append(("load + flush", t_load))
        disk = sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(folder) for f in fs)

        t_open, db = timed(lambda: lorqdb.open(path))
        t_first, hits = timed(lambda: db.search(queries[0], 10))
        recall_reopened = recall(db)
        assert len(db) == args.n
        db.close()
        rows.append(("reopen (segments reused)", t_open))
        rows.append(("first query after reopen", t_first))

        shutil.rmtree(path + ".segments")
        t_rebuild, db = timed(lambda: lorqdb.open(path))
        t_first_rebuilt, _ = timed(lambda: db.search(queries[0], 10))
        recall_rebuilt = recall(db)
        db.close()
        rows.append(("reopen (segments deleted: rebuild)", t_rebuild))
        rows.append(("first query after rebuild", t_first_rebuilt))
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    print(f"# Save and reopen: {args.n:,} x {args.dim} float32, batches of {args.batch:,}")
    print(f"CPU: {benchutil.cpu_model()} ({benchutil.available_cpus()} usable); load average "
          f"{benchutil.load_average()}; commit {benchutil.repo_commit()}; "
          f"{disk / 2**20:,.0f} MiB on disk")
    print()
    print("| step | seconds |")
    print("|---|---|")
    for name, seconds in rows:
        print(f"| {name} | {seconds:.3f} |")
    print()
    print(f"reopen with reused segments / rebuild: {t_open / t_rebuild:.1%} (target < 10%)")
    print(f"recall@10 of {len(queries)} queries (ef_search 100): before closing "
          f"{recall_before:.3f}, after reopening {recall_reopened:.3f}, after the rebuild "
          f"{recall_rebuilt:.3f} (a background merge may have combined the batch segments)")


if __name__ == "__main__":
    main()
