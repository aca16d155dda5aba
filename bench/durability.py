"""Durable single-record writes: lorqdb set() against SQLite, one durable insert per call.

Both sides make every write durable before the call returns, on the same disk:

- lorqdb: db.set(id, vector, metadata) on a database on disk (the write-ahead log is forced to
  disk inside the call; the graph index is updated too).
- SQLite: WAL journal mode with synchronous=FULL, one INSERT per transaction of the same ID,
  vector (float32 bytes) and metadata (JSON text).

    python3 bench/durability.py [--n 2000] [--dim 128] [--dir /path/on/the/disk/to/test]

Prints a table of writes per second and the ratio (lorqdb / SQLite). The figure is dominated by
the disk's flush latency; run it on the disk you care about (--dir), on a quiet machine.

Two reference rows, not part of the ratio, show what the graph index alone costs per call with no
disk involved: lorqdb set() on an in-memory database, and hnswlib add_items() of one vector at a
time (M 16, ef_construction 100, as lorqdb's defaults; skipped when hnswlib is not installed). A
durable set() cannot return sooner than its graph insert, so where these rows are slower than
SQLite's durable insert, no overlap of the disk flush with the insert can reach SQLite's rate.
"""

import argparse
import json
import os
import shutil
import sqlite3
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchutil  # noqa: E402

import lorqdb  # noqa: E402


def run_lorqdb(folder, ids, vectors, metas):
    db = lorqdb.open(os.path.join(folder, "bench"), dimensions=vectors.shape[1])
    started = time.perf_counter()
    for i, key in enumerate(ids):
        db.set(key, vectors[i], metas[i])
    elapsed = time.perf_counter() - started
    db.close()
    return elapsed


def run_lorqdb_memory(folder, ids, vectors, metas):
    db = lorqdb.open(":memory:", dimensions=vectors.shape[1])
    started = time.perf_counter()
    for i, key in enumerate(ids):
        db.set(key, vectors[i], metas[i])
    return time.perf_counter() - started


def run_hnswlib_memory(folder, ids, vectors, metas):
    import hnswlib

    index = hnswlib.Index(space="l2", dim=vectors.shape[1])
    index.init_index(max_elements=len(ids), M=16, ef_construction=100)
    started = time.perf_counter()
    for i in range(len(ids)):
        index.add_items(vectors[i:i + 1], [i], num_threads=1)
    return time.perf_counter() - started


def run_sqlite(folder, ids, vectors, metas):
    con = sqlite3.connect(os.path.join(folder, "bench.sqlite"), isolation_level=None)
    con.execute("PRAGMA journal_mode=WAL")
    con.execute("PRAGMA synchronous=FULL")
    con.execute("CREATE TABLE records (id TEXT PRIMARY KEY, vector BLOB, metadata TEXT)")
    texts = [json.dumps(m) for m in metas]
    started = time.perf_counter()
    for i, key in enumerate(ids):
        con.execute("BEGIN")
        con.execute("INSERT OR REPLACE INTO records VALUES (?, ?, ?)",
                    (key, vectors[i].tobytes(), texts[i]))
        con.execute("COMMIT")
    elapsed = time.perf_counter() - started
    con.close()
    return elapsed


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--n", type=int, default=2000, help="writes per run")
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--rounds", type=int, default=3, help="alternating rounds; best is kept")
    parser.add_argument("--dir", default=None, help="directory on the disk to test")
    args = parser.parse_args()

    rng = np.random.default_rng(7)
    vectors = rng.standard_normal((args.n, args.dim)).astype(np.float32)
    ids = [f"doc-{i:07d}" for i in range(args.n)]
    metas = [{"source": "bench", "n": i, "tag": f"t{i % 17}"} for i in range(args.n)]

    base = args.dir or os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build")
    os.makedirs(base, exist_ok=True)
    runs = [("lorqdb", run_lorqdb), ("sqlite", run_sqlite),
            ("lorqdb in memory (reference)", run_lorqdb_memory)]
    try:
        import hnswlib  # noqa: F401

        runs.append(("hnswlib in memory (reference)", run_hnswlib_memory))
    except ImportError:
        pass
    best = {name: float("inf") for name, _ in runs}
    for _ in range(args.rounds):
        for name, fn in runs:
            folder = tempfile.mkdtemp(prefix="durability-", dir=base)
            try:
                best[name] = min(best[name], fn(folder, ids, vectors, metas))
            finally:
                shutil.rmtree(folder, ignore_errors=True)

    print(f"# Durable single writes: {args.n} records x {args.dim} dims, best of {args.rounds}")
    print(f"CPU: {benchutil.cpu_model()}; load average {benchutil.load_average()}; "
          f"commit {benchutil.repo_commit()}; directory {os.path.realpath(base)}; "
          f"SQLite {sqlite3.sqlite_version}")
    print()
    print("| system | writes/s | ms/write |")
    print("|---|---|---|")
    for name in best:
        print(f"| {name} | {args.n / best[name]:,.0f} | {best[name] * 1000 / args.n:.3f} |")
    print()
    print(f"ratio lorqdb/SQLite: {best['sqlite'] / best['lorqdb']:.2f}x")


if __name__ == "__main__":
    main()
