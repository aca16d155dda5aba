#!/usr/bin/env python3
"""Incremental insert benchmark: one vector per call, lorqdb against hnswlib.

For each dataset, N vectors (128-d float32 by default) are inserted one at a time into
  lorqdb   lorqdb.open(":memory:", dimensions=D) and db.set(id, vector) in a loop
           (this includes the Python-side conversion and the record table, not only the graph);
  hnswlib  Index(space="l2", dim=D), init_index(N, M=16, ef_construction=100) and
           add_items(vector, id, num_threads=1) in a loop.
Both use M = 16, ef_construction = 100, L2. Each build is repeated, the libraries taking turns so
that both see the same load, and the best run is reported (other work on the machine only ever
slows a run down), as wall-clock and as process CPU time (which leaves out the time other processes
held the core), with the load average. Quality is shown as recall@10 at ef = 64 over the queries,
against an exact NumPy ranking.

Datasets:
  random     N(0, 1) in every coordinate
  clustered  64 centres ~ N(0, 1), points = centre + 0.3 * N(0, 1)

    python bench/insert.py [--n 20000] [--queries 200] [--repeats 3]
                           [--datasets random,clustered] [--libraries lorqdb,hnswlib]
"""

import argparse
import os
import sys
import time

import numpy as np

from benchutil import load_average, parse_list

K = 10
EF_SEARCH = 64
M = 16
EF_CONSTRUCTION = 100
DATASETS = ("random", "clustered")
LIBRARIES = ("lorqdb", "hnswlib")


def make_data(name, n, queries, dim, seed):
    rng = np.random.default_rng(seed)
    if name == "random":
        base = rng.standard_normal((n, dim), dtype=np.float32)
        query = rng.standard_normal((queries, dim), dtype=np.float32)
    else:
        centres = rng.standard_normal((64, dim), dtype=np.float32)
        pick = rng.integers(0, 64, n + queries)
        points = centres[pick] + 0.3 * rng.standard_normal((n + queries, dim), dtype=np.float32)
        base, query = points[:n], points[n:]
    return np.ascontiguousarray(base, np.float32), np.ascontiguousarray(query, np.float32)


def exact_top_k(base, queries, k):
    base64 = base.astype(np.float64)
    norms = np.einsum("ij,ij->i", base64, base64)
    out = np.empty((len(queries), k), dtype=np.int64)
    for start in range(0, len(queries), 100):
        q = queries[start:start + 100].astype(np.float64)
        d = norms[None, :] - 2.0 * q @ base64.T
        part = np.argpartition(d, k, axis=1)[:, :k]
        order = np.take_along_axis(d, part, axis=1).argsort(axis=1)
        out[start:start + 100] = np.take_along_axis(part, order, axis=1)
    return out


def recall(found, truth):
    hits = sum(len(set(f) & set(t)) for f, t in zip(found, truth.tolist()))
    return hits / truth.size


def run_lorqdb(base, queries):
    import lorqdb

    db = lorqdb.open(":memory:", dimensions=base.shape[1], m=M, ef_construction=EF_CONSTRUCTION)
    ids = [str(i) for i in range(len(base))]
    rows = list(base)
    start, cpu_start = time.perf_counter(), time.process_time()
    for i, v in zip(ids, rows):
        db.set(i, v)
    seconds, cpu = time.perf_counter() - start, time.process_time() - cpu_start
    found = [[int(h["id"]) for h in db.search(q, k=K, ef=EF_SEARCH)] for q in queries]
    return seconds, cpu, found


def run_hnswlib(base, queries):
    import hnswlib

    index = hnswlib.Index(space="l2", dim=base.shape[1])
    index.init_index(max_elements=len(base), M=M, ef_construction=EF_CONSTRUCTION, random_seed=100)
    rows = [base[i:i + 1] for i in range(len(base))]
    labels = [np.array([i]) for i in range(len(base))]
    start, cpu_start = time.perf_counter(), time.process_time()
    for v, label in zip(rows, labels):
        index.add_items(v, label, num_threads=1)
    seconds, cpu = time.perf_counter() - start, time.process_time() - cpu_start
    index.set_ef(EF_SEARCH)
    found = [index.knn_query(q, k=K, num_threads=1)[0][0].tolist() for q in queries]
    return seconds, cpu, found


RUNNERS = {"lorqdb": run_lorqdb, "hnswlib": run_hnswlib}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--n", type=int, default=20_000)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--queries", type=int, default=200)
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--datasets", default=",".join(DATASETS))
    parser.add_argument("--libraries", default=",".join(LIBRARIES))
    args = parser.parse_args()
    datasets = parse_list(args.datasets, DATASETS, "dataset")
    libraries = parse_list(args.libraries, LIBRARIES, "library")

    print(f"n={args.n} dim={args.dim} queries={args.queries} M={M} "
          f"ef_construction={EF_CONSTRUCTION} recall@{K} at ef={EF_SEARCH}, "
          f"best of {args.repeats}, one thread, cpus={os.cpu_count()}")
    print(f"load average at start: {load_average()}")
    rows = []
    for name in datasets:
        base, queries = make_data(name, args.n, args.queries, args.dim, args.seed)
        truth = exact_top_k(base, queries, K)
        best = {lib: (float("inf"), float("inf")) for lib in libraries}
        found = {}
        for _ in range(args.repeats):
            for lib in libraries:
                seconds, cpu, found[lib] = RUNNERS[lib](base, queries)
                best[lib] = (min(best[lib][0], seconds), min(best[lib][1], cpu))
        for lib in libraries:
            seconds, cpu = best[lib]
            rows.append((name, lib, args.n / seconds, 1e6 * seconds / args.n, 1e6 * cpu / args.n,
                         recall(found[lib], truth)))
            print(f"  {name:<9} {lib:<8} {rows[-1][2]:9.0f} vectors/s  {rows[-1][3]:7.1f} us/insert"
                  f"  {rows[-1][4]:7.1f} us CPU/insert  recall@{K}={rows[-1][5]:.4f}", flush=True)
        if "lorqdb" in best and "hnswlib" in best:
            print(f"  {name:<9} lorqdb time / hnswlib time: "
                  f"{best['lorqdb'][0] / best['hnswlib'][0]:.2f} wall-clock, "
                  f"{best['lorqdb'][1] / best['hnswlib'][1]:.2f} CPU")
    print(f"load average at end: {load_average()}")

    print(f"\n| dataset | library | vectors/s | us/insert | CPU us/insert | recall@{K} (ef {EF_SEARCH}) |")
    print("|---|---|---:|---:|---:|---:|")
    for name, lib, rate, us, cpu_us, rec in rows:
        print(f"| {name} | {lib} | {rate:.0f} | {us:.1f} | {cpu_us:.1f} | {rec:.4f} |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
