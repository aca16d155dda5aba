"""Saving and reopening a database on disk.

Loads N random vectors (default 200,000 x 128) with a little metadata into a new database in
batches, then measures:

- load: the batch inserts (one parallel graph build per batch);
- flush (full): the first save of everything;
- flush after 1% changes: 1% of the records replaced by a batch, then a save;
- reopen (segments reused): open() of the closed database, whose saved graph segments are mapped
  (and, in this version, checked);
- first query after that reopen;
- reopen (rebuild): open() after deleting the segments directory, so the graph is rebuilt;
- first query after the rebuild.

Each save also reports the bytes the process wrote (write and pwrite calls, /proc/self/io), next to
the size of the database on disk: a save after 1% changes should write about 1% of the data plus
the database file's record table, not everything again.

    python3 bench/persistence.py [--n 200000] [--dim 128] [--dir /path]

Targets: reopening with reused segments takes under 10% of the rebuild; a flush after 1% changes
does not rewrite what did not change.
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


def bytes_written():
    """Bytes this process has passed to write calls so far (0 where /proc is missing)."""
    try:
        with open("/proc/self/io") as f:
            for line in f:
                if line.startswith("wchar:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def disk_size(folder):
    return sum(os.path.getsize(os.path.join(d, f)) for d, _, fs in os.walk(folder) for f in fs)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--n", type=int, default=200_000)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--batch", type=int, default=50_000)
    parser.add_argument("--dir", default=None, help="where to create the database")
    parser.add_argument("--label", default="", help="printed in the heading (e.g. a version)")
    args = parser.parse_args()

    rng = np.random.default_rng(11)
    data = rng.standard_normal((args.n, args.dim)).astype(np.float32)
    queries = rng.standard_normal((20, args.dim)).astype(np.float32)
    base = args.dir or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build")
    os.makedirs(base, exist_ok=True)
    folder = tempfile.mkdtemp(prefix="persistence-", dir=base)
    path = os.path.join(folder, "db")
    rows = []  # (step, seconds, MiB written or None)
    try:
        def load():
            db = lorqdb.open(path, dimensions=args.dim)
            for start in range(0, args.n, args.batch):
                end = min(start + args.batch, args.n)
                db.set(ids=[f"v{i}" for i in range(start, end)], vectors=data[start:end],
                       metadatas=[{"i": i, "even": i % 2 == 0} for i in range(start, end)])
            return db

        def saved(name, fn):
            written = bytes_written()
            seconds, _ = timed(fn)
            rows.append((name, seconds, (bytes_written() - written) / 2**20))

        t_load, db = timed(load)
        rows.append(("load (batches, parallel graph builds)", t_load, None))
        saved("flush (full)", db.flush)
        disk = disk_size(folder)

        # 1% of the records replaced with new vectors.
        changed = rng.choice(args.n, size=max(1, args.n // 100), replace=False)
        fresh = rng.standard_normal((len(changed), args.dim)).astype(np.float32)
        data[changed] = fresh
        db.set(ids=[f"v{i}" for i in changed], vectors=fresh,
               metadatas=[{"i": int(i), "even": int(i) % 2 == 0} for i in changed])
        saved("flush after 1% changes", db.flush)
        recall_before = None

        # Exact top 10 of each query, to judge the answers before and after reopening.
        exact = [set(np.argsort(((data - q) ** 2).sum(axis=1))[:10].tolist()) for q in queries]

        def recall(db):
            found = sum(len(exact[j] & {int(h["id"][1:]) for h in db.search(q, 10)})
                        for j, q in enumerate(queries))
            return found / (10 * len(queries))

        recall_before = recall(db)
        db.close()

        t_open, db = timed(lambda: lorqdb.open(path))
        t_first, hits = timed(lambda: db.search(queries[0], 10))
        recall_reopened = recall(db)
        assert len(db) == args.n
        db.close()
        rows.append(("reopen (segments reused)", t_open, None))
        rows.append(("first query after reopen", t_first, None))

        shutil.rmtree(path + ".segments")
        t_rebuild, db = timed(lambda: lorqdb.open(path))
        t_first_rebuilt, _ = timed(lambda: db.search(queries[0], 10))
        recall_rebuilt = recall(db)
        db.close()
        rows.append(("reopen (segments deleted: rebuild)", t_rebuild, None))
        rows.append(("first query after rebuild", t_first_rebuilt, None))
    finally:
        shutil.rmtree(folder, ignore_errors=True)

    print(f"# Save and reopen{' (' + args.label + ')' if args.label else ''}: "
          f"{args.n:,} x {args.dim} float32, batches of {args.batch:,}")
    print(f"CPU: {benchutil.cpu_model()} ({benchutil.available_cpus()} usable); load average "
          f"{benchutil.load_average()}; commit {benchutil.repo_commit()}; "
          f"{disk / 2**20:,.0f} MiB on disk after the full flush; lorqdb at "
          f"{os.path.dirname(lorqdb.__file__)}")
    print()
    print("| step | seconds | MiB written |")
    print("|---|---|---|")
    for name, seconds, mib in rows:
        written = "" if mib is None else f"{mib:,.1f}"
        print(f"| {name} | {seconds:.3f} | {written} |")
    print()
    print(f"reopen with reused segments / rebuild: {t_open / t_rebuild:.1%} (target < 10%)")
    print(f"recall@10 of {len(queries)} queries (ef_search 100): before closing "
          f"{recall_before:.3f}, after reopening {recall_reopened:.3f}, after the rebuild "
          f"{recall_rebuilt:.3f} (a background merge may have combined the batch segments)")


if __name__ == "__main__":
    main()
