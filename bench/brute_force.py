#!/usr/bin/env python3
"""Exhaustive top-k search: lorqdb's C++ scan against NumPy doing the same work on one thread.

Generates seeded float32 base vectors and queries, writes them in the format read by
bench_brute_force (see bench/bench_brute_force.cpp), runs that program, times NumPy on the same
data, and prints a table of milliseconds per query plus how many of lorqdb's top-k IDs NumPy also
finds.

NumPy does, per query: one matrix-vector product X @ q, then for L2 `sq_norms - 2 * X @ q`
(squared norms precomputed), for Cosine `X @ q / norms` (norms precomputed), for InnerProduct the
product itself; then np.argpartition for the k best and a sort of those k.

    python bench/brute_force.py [--binary build/cpp/bench_brute_force] [--n 100000] ...
"""

import os
import sys

# Captured before anything below changes the environment: the C++ program runs with it unchanged.
_ORIGINAL_ENV = dict(os.environ)

# Some processors get OPENBLAS_CORETYPE (and OPENBLAS_L2_SIZE) set in this environment because old
# OpenBLAS builds misbehave on them; a current NumPy is slowed down by them. They are removed, both
# together, for this process only, which is the one that times NumPy.
_OPENBLAS_OVERRIDES = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")
_REMOVED_OVERRIDES = {name: os.environ.pop(name) for name in _OPENBLAS_OVERRIDES
                      if name in os.environ}

# One thread, whichever BLAS NumPy uses. Must be set before NumPy is imported.
for _name in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS",
              "BLIS_NUM_THREADS", "VECLIB_MAXIMUM_THREADS", "NUMEXPR_NUM_THREADS"):
    os.environ[_name] = "1"

import argparse  # noqa: E402
import contextlib  # noqa: E402
import struct  # noqa: E402
import subprocess  # noqa: E402
import tempfile  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402

try:
    from threadpoolctl import threadpool_info, threadpool_limits  # noqa: E402
except ImportError:  # the environment variables above still pin one thread
    threadpool_info = None
    threadpool_limits = None

REPO_ROOT = Path(__file__).resolve().parent.parent
METRICS = ("L2", "Cosine", "InnerProduct")
FILE_MAGIC = b"LQBF"
FILE_VERSION = 1


def make_data(n, dim, queries, seed):
    rng = np.random.default_rng(seed)
    base = rng.standard_normal((n, dim), dtype=np.float32)
    query = rng.standard_normal((queries, dim), dtype=np.float32)
    return base, query


def write_data(path, base, query):
    n, dim = base.shape
    with open(path, "wb") as f:
        f.write(FILE_MAGIC)
        f.write(struct.pack("<4I", FILE_VERSION, n, dim, query.shape[0]))
        f.write(np.ascontiguousarray(base, dtype="<f4").tobytes())
        f.write(np.ascontiguousarray(query, dtype="<f4").tobytes())


def parse_fields(line):
    fields = {}
    for token in line.split()[1:]:
        key, _, value = token.partition("=")
        fields[key] = value
    return fields


def run_lorqdb(binary, data_path, k, repeats):
    cmd = [str(binary), str(data_path), "--k", str(k), "--repeats", str(repeats)]
    proc = subprocess.run(cmd, env=_ORIGINAL_ENV, capture_output=True, text=True, check=False)
    if proc.returncode != 0:
        sys.exit(f"{binary} failed ({proc.returncode}):\n{proc.stderr}")
    mean_ms, topk, info = {}, {}, {}
    for line in proc.stdout.splitlines():
        kind = line.split(" ", 1)[0]
        fields = parse_fields(line)
        if kind == "result":
            mean_ms[fields["metric"]] = float(fields["mean_ms"])
        elif kind == "topk":
            ids = [int(x) for x in fields["ids"].split(",") if x]
            topk[(fields["metric"], int(fields["query"]))] = ids
        elif kind in ("tier", "load"):
            info[kind] = fields
    return mean_ms, topk, info


class NumpySearch:
    """The same per-query work as the C++ scan, with per-record constants precomputed."""

    def __init__(self, base):
        self.base = base
        self.sq_norms = np.einsum("ij,ij->i", base, base)
        self.norms = np.sqrt(self.sq_norms)

    def search(self, metric, q, k):
        dots = self.base @ q
        if metric == "L2":
            dist = self.sq_norms - 2.0 * dots
        elif metric == "Cosine":
            dist = -(dots / self.norms)
        else:
            dist = -dots
        top = np.argpartition(dist, k)[:k]
        return top[np.argsort(dist[top], kind="stable")]


def time_numpy(searcher, metric, queries, k, repeats):
    searcher.search(metric, queries[0], k)  # warm-up
    times = []
    results = []
    for r in range(repeats):
        for q in queries:
            start = time.perf_counter()
            ids = searcher.search(metric, q, k)
            times.append(time.perf_counter() - start)
            if r == 0:
                results.append(ids)
    return 1e3 * sum(times) / len(times), results


def blas_description():
    if threadpool_info is None:
        return "threadpoolctl not installed; BLAS pinned to one thread through the environment"
    parts = []
    for pool in threadpool_info():
        if pool.get("user_api") != "blas":
            continue
        parts.append(f"{pool.get('internal_api')} {pool.get('version')} "
                     f"kernel={pool.get('architecture')} threads={pool.get('num_threads')}")
    return "; ".join(parts) or "no BLAS found"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", type=Path,
                        default=REPO_ROOT / "build" / "cpp" / "bench_brute_force",
                        help="bench_brute_force executable")
    parser.add_argument("--n", type=int, default=100_000, help="base vectors")
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--queries", type=int, default=50)
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--repeats", type=int, default=3, help="passes over the queries")
    parser.add_argument("--seed", type=int, default=20240611)
    parser.add_argument("--data", type=Path, help="keep the generated data file here")
    args = parser.parse_args()

    if not args.binary.is_file():
        sys.exit(f"{args.binary} not found: build with -DLORQ_BUILD_BENCH=ON, or pass --binary")
    if not 0 < args.k < args.n:
        sys.exit("--k must be between 1 and --n - 1")

    base, queries = make_data(args.n, args.dim, args.queries, args.seed)
    with contextlib.ExitStack() as stack:
        if args.data is None:
            data_path = Path(stack.enter_context(tempfile.TemporaryDirectory())) / "data.lqbf"
        else:
            data_path = args.data
        write_data(data_path, base, queries)
        lorq_ms, lorq_topk, info = run_lorqdb(args.binary, data_path, args.k, args.repeats)

    limits = threadpool_limits(limits=1) if threadpool_limits else contextlib.nullcontext()
    with limits:
        blas = blas_description()
        searcher = NumpySearch(base)
        numpy_ms, numpy_topk = {}, {}
        for metric in METRICS:
            numpy_ms[metric], numpy_topk[metric] = time_numpy(
                searcher, metric, queries, args.k, args.repeats)

    print(f"data: {args.n} x {args.dim} float32, {args.queries} queries, k={args.k}, "
          f"{args.repeats} passes, seed {args.seed}")
    print(f"lorqdb kernels: {info.get('tier', {}).get('name', '?')}, "
          f"load {float(info.get('load', {}).get('seconds', 'nan')):.2f} s")
    print(f"numpy {np.__version__}: {blas}")
    if _REMOVED_OVERRIDES:
        removed = ", ".join(f"{k}={v}" for k, v in _REMOVED_OVERRIDES.items())
        print(f"numpy timed without {removed}")
    print()
    print(f"{'metric':<14}{'lorqdb ms/query':>17}{'NumPy ms/query':>16}"
          f"{'ratio (numpy/lorqdb)':>22}")
    for metric in METRICS:
        ours, theirs = lorq_ms.get(metric), numpy_ms[metric]
        ratio = theirs / ours if ours else float("nan")
        print(f"{metric:<14}{ours if ours is not None else float('nan'):>17.3f}"
              f"{theirs:>16.3f}{ratio:>22.2f}")
    print()

    for metric in METRICS:
        overlap = 0
        exact = 0
        for qi in range(args.queries):
            ours = lorq_topk.get((metric, qi), [])
            theirs = [int(x) for x in numpy_topk[metric][qi]]
            overlap += len(set(ours) & set(theirs))
            exact += ours == theirs
        recall = overlap / (args.k * args.queries) if args.queries else float("nan")
        print(f"recall {metric}: {recall:.4f} of NumPy's top-{args.k} "
              f"({exact}/{args.queries} queries in identical order)")


if __name__ == "__main__":
    main()
