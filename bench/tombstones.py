"""Graph search over a database with deleted records.

Builds N random vectors (default 50,000 x 64) in memory, deletes a fraction of them (0%, 10%,
40%), and times k = 10 searches at one ef, reporting microseconds per query (best of 3 passes)
and recall@10 against the exact nearest live records. Deleted records must neither slow the
search down much nor crowd live ones out of the results.

    python3 bench/tombstones.py [--n 50000] [--dim 64] [--ef 64]
"""

import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import benchutil  # noqa: E402

import lorqdb  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--n", type=int, default=50_000)
    parser.add_argument("--dim", type=int, default=64)
    parser.add_argument("--ef", type=int, default=64)
    parser.add_argument("--queries", type=int, default=300)
    args = parser.parse_args()

    rng = np.random.default_rng(3)
    data = rng.standard_normal((args.n, args.dim)).astype(np.float32)
    queries = rng.standard_normal((args.queries, args.dim)).astype(np.float32)
    print(f"# Search with deleted records: {args.n:,} x {args.dim}, k 10, ef {args.ef}")
    print(f"CPU: {benchutil.cpu_model()}; load average {benchutil.load_average()}; "
          f"lorqdb at {os.path.dirname(lorqdb.__file__)}")
    print()
    print("| deleted | µs per query | recall@10 |")
    print("|---|---|---|")
    for fraction in (0.0, 0.1, 0.4):
        db = lorqdb.open(":memory:", dimensions=args.dim)
        db.set(ids=[str(i) for i in range(args.n)], vectors=data)
        dead = rng.choice(args.n, size=int(args.n * fraction), replace=False)
        if len(dead):
            db.delete([str(i) for i in dead])
        alive = np.setdiff1d(np.arange(args.n), dead)
        exact = [set(alive[np.argsort(((data[alive] - q) ** 2).sum(1))[:10]].tolist())
                 for q in queries[:100]]
        for q in queries[:20]:
            db.search(q, 10, ef=args.ef)
        best = float("inf")
        for _ in range(3):
            started = time.perf_counter()
            for q in queries:
                db.search(q, 10, ef=args.ef)
            best = min(best, (time.perf_counter() - started) / len(queries))
        recall = np.mean([len(exact[i] & {int(h["id"]) for h in db.search(q, 10, ef=args.ef)}) / 10
                          for i, q in enumerate(queries[:100])])
        print(f"| {fraction:.0%} | {best * 1e6:.1f} | {recall:.3f} |")


if __name__ == "__main__":
    main()
