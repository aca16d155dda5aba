#!/usr/bin/env python3
"""Sparse vector search benchmark: lorqdb's sparse_search against exact SciPy sparse products, on
TF-IDF vectors of 20 Newsgroups.

Data: scikit-learn's TfidfVectorizer (sublinear_tf=True, norm="l2", min_df=5, its default word
pattern and lower-casing) is fitted on the bodies of the 11,314 training posts of the bydate
archive (../shared/data/20newsgroups-bydate, read by text.py's reader); the documents are those
rows, the queries the first 1,000 test posts (Subject line and body) transformed by the same
vectorizer, a query without a non-zero entry left out. Weights are float32 everywhere: the rows
are computed in float64 and cast once, and lorqdb and SciPy are given the same float32 values.

Single-thread queries per second with k = 10, one query per call from a Python loop:

  lorqdb      sparse_search(indices, values, k=10) on lorqdb.open(":memory:", dimensions=2),
              every document written with set_sparse(id, indices, values, {"group": newsgroup})
              (the load is timed once and reported; it is not a query figure)
  scipy-csr   X @ q with X the documents as a float32 CSR matrix and q the query as a dense
              float32 vector, then np.argpartition and a sort of the 10 best
  scipy-csc   X @ q with X as a float32 CSC matrix and q as a one-column CSC matrix: only the
              documents sharing a dimension with the query are scored (the inverted-index form);
              the 10 best of the result's entries by np.argpartition and a sort

(X as CSR times q as a sparse column was ten times slower than both and is not run.) The query
objects of each library (lorqdb's index and value lists, SciPy's vectors) are made before the
timing. With a filter, each query keeps two of the 20 newsgroups (about 10% of the documents):
the groups in name order are paired (1st + 2nd, 3rd + 4th, ...) and query i takes pair i mod 10.
lorqdb is given filter={"group": {"$in": [g1, g2]}}; SciPy the rows of the pair's documents, cut
out of X once beforehand (one CSR and one CSC matrix per pair), and maps the hits back.

Correctness: every answer is compared with an exact ranking in float64 of the same float32
weights (documents with a positive score only). An answer matches when its ID list is the exact
one; IDs whose exact scores are within 1e-6 (relative) of each other count as tied and may swap;
anything else differs and the first such query is printed.

Timing: the configurations take turns in --rounds rounds of at least --min-time seconds each
(at least one pass over the queries), best kept, BLAS held to one thread; the load average is
recorded at the start and the end. Results go to bench/results/sparse.md, written only by a
complete run (not with --quick, --queries or --min-df).

    python bench/sparse.py [--quick] [--queries 1000] [--rounds 3] [--min-time 1.0]
"""

import gc
import importlib.metadata
import sys
import time
from pathlib import Path

# ann before NumPy: ann removes OpenBLAS overrides from the environment before NumPy loads.
from ann import environment_lines, timed_passes
import numpy as np  # noqa: I001 -- after ann, see above
from benchutil import (
    confine_cpus, doc_parser, load_average, quick_defaults, repo_commit, run_facts)
from filtered import single_blas_thread
from text import notes_lines, read_20newsgroups, write_result

REPO_ROOT = Path(__file__).resolve().parent.parent
DEFAULT_DATA_ROOT = REPO_ROOT.parent / "shared" / "data"
DEFAULT_RESULTS_DIR = REPO_ROOT / "bench" / "results"

K = 10
QUERY_COUNT = 1000
MIN_DF = 5            # a word must be in at least this many training bodies (~24,500 words)
TIE_TOLERANCE = 1e-6  # relative: exact scores this close are tied and may swap places
METHODS = ("lorqdb", "scipy-csr", "scipy-csc")
VARIANTS = ("unfiltered", "filtered")


# --------------------------------------------------------------------------------------------
# Data


class SparseData:
    """The documents X and queries Q (float32 CSR, sorted indices), the documents' newsgroups,
    the vocabulary size and what was left out."""

    def __init__(self, X, Q, groups, vocabulary, dropped, fit_seconds):
        self.X, self.Q, self.groups = X, Q, groups
        self.vocabulary, self.dropped, self.fit_seconds = vocabulary, dropped, fit_seconds


def load_tfidf(data_root, query_count, min_df):
    from sklearn.feature_extraction.text import TfidfVectorizer
    posts = read_20newsgroups(data_root)
    train = [p for p in posts if p.split == "train"]
    test = [p for p in posts if p.split == "test"][:query_count]
    t0 = time.perf_counter()
    vectorizer = TfidfVectorizer(sublinear_tf=True, norm="l2", min_df=min_df, dtype=np.float64)
    X = vectorizer.fit_transform([p.body for p in train])
    fit_seconds = time.perf_counter() - t0
    Q = vectorizer.transform([f"{p.subject}\n{p.body}" for p in test])
    X, Q = X.astype(np.float32).tocsr(), Q.astype(np.float32).tocsr()
    X.sort_indices()
    Q.sort_indices()
    keep = np.flatnonzero(Q.getnnz(axis=1) > 0)
    return SparseData(X, Q[keep], np.array([p.group for p in train]),
                      len(vectorizer.vocabulary_), len(test) - len(keep), fit_seconds)


def row(matrix, i):
    start, end = matrix.indptr[i], matrix.indptr[i + 1]
    return matrix.indices[start:end], matrix.data[start:end]


def filter_pairs(groups):
    """The newsgroups in name order, paired: [(1st, 2nd), (3rd, 4th), ...]."""
    names = sorted(set(groups.tolist()))
    return [tuple(names[i:i + 2]) for i in range(0, len(names) - 1, 2)]


# --------------------------------------------------------------------------------------------
# Exact ranking and the checks against it


def exact_scores(data, chunk=100):
    """(queries, documents) float64 dot products of the float32 weights."""
    X64 = data.X.astype(np.float64).T.tocsc()
    Q64 = data.Q.astype(np.float64)
    out = np.empty((Q64.shape[0], data.X.shape[0]))
    for start in range(0, Q64.shape[0], chunk):
        out[start:start + chunk] = (Q64[start:start + chunk] @ X64).toarray()
    return out


def exact_top(scores, rows=None):
    """The exact top K among rows (all if None) with a positive score: score descending, ties
    by ID."""
    candidates = np.flatnonzero(scores > 0) if rows is None else rows[scores[rows] > 0]
    order = np.lexsort((candidates, -scores[candidates]))[:K]
    return candidates[order].tolist()


def compare(found, exact, scores, allowed):
    """None when found is the exact top K up to tied scores, else what differs. allowed: the set
    of IDs the filter keeps, or None."""
    if len(found) != len(exact):
        return f"{len(found)} hits, the exact ranking has {len(exact)}"
    if len(set(found)) != len(found):
        return "an ID returned twice"
    if allowed is not None:
        outside = [x for x in found if x not in allowed]
        if outside:
            return f"ID {outside[0]} is outside the filter"
    for rank, (x, y) in enumerate(zip(found, exact)):
        a, b = scores[x], scores[y]
        if x != y and abs(a - b) > TIE_TOLERANCE * max(abs(b), 1e-30):
            return (f"rank {rank + 1}: ID {x} (exact score {a:.9g}) where the exact ranking has "
                    f"ID {y} ({b:.9g})")
    return None


def check(found, exact, scores, allowed_sets):
    """Counts of exact matches, tie-only differences and real differences, and the first real
    difference (query index, what, found, exact)."""
    matched = tied = 0
    differing = []
    for i, (f, e) in enumerate(zip(found, exact)):
        if f == e:
            matched += 1
            continue
        problem = compare(f, e, scores[i], allowed_sets[i] if allowed_sets else None)
        if problem is None:
            tied += 1
        else:
            differing.append((i, problem, f, e))
    return {"matched": matched, "tied": tied, "differ": len(differing),
            "first": differing[0] if differing else None}


# --------------------------------------------------------------------------------------------
# The searches. Each setup returns, per variant, (prepared queries, search callable, to_ids),
# where to_ids turns one raw answer into [(ID, score), ...].


def lorqdb_setup(db, data, pair_of):
    search = db.sparse_search
    plain = [tuple(part.tolist() for part in row(data.Q, i)) for i in range(data.Q.shape[0])]
    filters = [{"group": {"$in": list(pair)}} for pair in filter_pairs(data.groups)]
    filtered = [(ix, vals, filters[pair_of[i]]) for i, (ix, vals) in enumerate(plain)]

    def to_ids(raw):
        return [(int(hit["id"]), hit["score"]) for hit in raw]
    return {"unfiltered": (plain, lambda q: search(q[0], q[1], K), to_ids),
            "filtered": (filtered, lambda q: search(q[0], q[1], K, q[2]), to_ids)}


def best_k(scores):
    """Positions of the K largest scores, best first."""
    if len(scores) > K:
        top = np.argpartition(scores, -K)[-K:]
        return top[np.argsort(-scores[top])]
    return np.argsort(-scores)


def scipy_to_ids(raw):
    ids, scores = raw
    return [(int(x), float(s)) for x, s in zip(ids, scores) if s > 0]


def scipy_csr_setup(data, pair_of, subsets):
    X = data.X
    dim = X.shape[1]

    def dense(i):
        q = np.zeros(dim, dtype=np.float32)
        ix, vals = row(data.Q, i)
        q[ix] = vals
        return q
    queries = [dense(i) for i in range(data.Q.shape[0])]
    parts = [(X[rows], rows) for rows in subsets]

    def search(q):
        scores = X @ q
        top = best_k(scores)
        return top, scores[top]

    def search_filtered(item):
        q, (matrix, rows) = item
        scores = matrix @ q
        top = best_k(scores)
        return rows[top], scores[top]
    return {"unfiltered": (queries, search, scipy_to_ids),
            "filtered": ([(q, parts[pair_of[i]]) for i, q in enumerate(queries)],
                         search_filtered, scipy_to_ids)}


def scipy_csc_setup(data, pair_of, subsets):
    import scipy.sparse as sp
    X = data.X.tocsc()
    dim = X.shape[1]

    def column(i):
        ix, vals = row(data.Q, i)
        return sp.csc_matrix((vals, ix, np.array([0, len(ix)])), shape=(dim, 1))
    queries = [column(i) for i in range(data.Q.shape[0])]
    parts = [(data.X[rows].tocsc(), rows) for rows in subsets]

    def search(q):
        result = X @ q
        top = best_k(result.data)
        return result.indices[top], result.data[top]

    def search_filtered(item):
        q, (matrix, rows) = item
        result = matrix @ q
        top = best_k(result.data)
        return rows[result.indices[top]], result.data[top]
    return {"unfiltered": (queries, search, scipy_to_ids),
            "filtered": ([(q, parts[pair_of[i]]) for i, q in enumerate(queries)],
                         search_filtered, scipy_to_ids)}


def load_lorqdb(data):
    """A lorqdb database in memory holding every document, and the seconds its set_sparse calls
    took (the index and value lists and metadata are made beforehand)."""
    import lorqdb
    records = [(str(i), *(part.tolist() for part in row(data.X, i)), {"group": str(g)})
               for i, g in enumerate(data.groups)]
    gc.collect()
    db = lorqdb.open(":memory:", dimensions=2)
    set_sparse = db.set_sparse
    t0 = time.perf_counter()
    for id_, ix, vals, meta in records:
        set_sparse(id_, ix, vals, meta)
    seconds = time.perf_counter() - t0
    if db.count() != len(records):
        raise RuntimeError(f"lorqdb holds {db.count()} records, {len(records)} were written")
    return db, seconds


# --------------------------------------------------------------------------------------------
# Measurement


def measure(data, args, notes):
    n = data.X.shape[0]
    pairs = filter_pairs(data.groups)
    subsets = [np.flatnonzero(np.isin(data.groups, pair)) for pair in pairs]
    if min(len(rows) for rows in subsets) <= K:
        sys.exit(f"a filter keeps {K} documents or fewer")
    pair_of = [i % len(pairs) for i in range(data.Q.shape[0])]

    db, load_seconds = load_lorqdb(data)
    print(f"lorqdb: {n:,} set_sparse calls in {load_seconds:.2f} s "
          f"({n / load_seconds:,.0f} records/s)", flush=True)
    setups = {"lorqdb": lorqdb_setup(db, data, pair_of),
              "scipy-csr": scipy_csr_setup(data, pair_of, subsets),
              "scipy-csc": scipy_csc_setup(data, pair_of, subsets)}

    t0 = time.perf_counter()
    scores = exact_scores(data)
    exact = {"unfiltered": [exact_top(s) for s in scores],
             "filtered": [exact_top(s, subsets[pair_of[i]]) for i, s in enumerate(scores)]}
    allowed = {"unfiltered": None,
               "filtered": [set(subsets[pair_of[i]].tolist()) for i in range(len(scores))]}
    print(f"exact float64 ranking: {time.perf_counter() - t0:.1f} s", flush=True)
    # What a query costs an inverted index: the postings of its dimensions, and the documents
    # they reach (with a positive score), in all and within its filter.
    postings = float(np.mean((data.Q > 0).astype(np.int64) @ data.X.getnnz(axis=0)))
    reached = {"unfiltered": float(np.mean((scores > 0).sum(axis=1))),
               "filtered": float(np.mean([(s[subsets[pair_of[i]]] > 0).sum()
                                          for i, s in enumerate(scores)]))}
    print(f"per query: {postings:,.0f} postings, reaching {reached['unfiltered']:,.0f} "
          f"documents ({reached['filtered']:,.0f} within the filter)", flush=True)

    checks, score_error = {}, {}
    qps, cpu = {}, {}
    with single_blas_thread():
        # One untimed pass per configuration gives the answers that are checked.
        for variant in VARIANTS:
            for method in METHODS:
                queries, search, to_ids = setups[method][variant]
                answers = [to_ids(search(q)) for q in queries]
                found = [[x for x, _ in a] for a in answers]
                result = check(found, exact[variant], scores, allowed[variant])
                checks[variant, method] = result
                score_error[variant, method] = max(
                    (abs(s - scores[i, x]) / scores[i, x] for i, a in enumerate(answers)
                     for x, s in a), default=0.0)
                print(f"check {variant:<10} {method:<9} {result['matched']} exact, "
                      f"{result['tied']} tie swaps, {result['differ']} differ; largest relative "
                      f"score error {score_error[variant, method]:.2e}", flush=True)
                if result["first"]:
                    i, problem, f, e = result["first"]
                    print(f"  first differing query: #{i}: {problem}\n  found {f}\n  exact {e}",
                          flush=True)
        for round_ in range(args.rounds):
            for variant in VARIANTS:
                for method in METHODS:
                    queries, search, _ = setups[method][variant]
                    value, ratio = timed_passes(search, queries, args.min_time)
                    key = variant, method
                    qps[key] = max(qps.get(key, 0.0), value)
                    cpu[key] = max(cpu.get(key, 0.0), ratio)
            print(f"timing round {round_ + 1}/{args.rounds}: " + "; ".join(
                f"{v} {m} {qps[v, m]:,.0f} QPS" for v in VARIANTS for m in METHODS), flush=True)
    db.close()
    for (variant, method), ratio in sorted(cpu.items()):
        if ratio > 1.3:
            notes.append(f"{variant} {method}: process CPU time was {ratio:.2f}x wall time "
                         f"during the timing (more than one core busy)")
    shares = [len(rows) / n for rows in subsets]
    return {"qps": qps, "checks": checks, "score_error": score_error, "load": load_seconds,
            "documents": n, "queries": data.Q.shape[0], "pairs": pairs, "shares": shares,
            "postings": postings, "reached": reached}


# --------------------------------------------------------------------------------------------
# Reporting


METHOD_LINES = {
    "lorqdb": '`lorqdb.open(":memory:", dimensions=2)`, one `set_sparse(id, indices, values, '
              '{"group": newsgroup})` per document; `sparse_search(indices, values, k=10)`, '
              'the index and value lists made beforehand; filtered: `filter={"group": {"$in": '
              '[g1, g2]}}`',
    "scipy-csr": "X as a float32 CSR matrix, the query as a dense float32 vector (made "
                 "beforehand): `scores = X @ q`, `np.argpartition` and a sort of the 10 best; "
                 "filtered: the same over the pair's rows of X, cut out once beforehand, hits "
                 "mapped back",
    "scipy-csc": "X as a float32 CSC matrix, the query as a one-column CSC matrix (made "
                 "beforehand): `X @ q` scores only the documents sharing a dimension with the "
                 "query; the 10 best of its entries by `np.argpartition` and a sort; filtered: "
                 "the pair's rows of X as a CSC matrix, cut out once beforehand",
}


def report(data, result, env, versions, notes, args):
    n, nq = result["documents"], result["queries"]
    lines = ["# Sparse vector search: lorqdb against exact SciPy products on 20 Newsgroups "
             "TF-IDF", ""]
    lines.append(f"- data: 20 Newsgroups (bydate); scikit-learn `TfidfVectorizer(sublinear_tf="
                 f"True, norm=\"l2\", min_df={args.min_df})` fitted on the bodies of the {n:,} "
                 f"training posts (the documents); queries = the first {nq + data.dropped:,} "
                 f"test posts, Subject line and body, transformed by it ({data.dropped} without "
                 f"a non-zero entry left out: {nq:,} queries); weights float32 in every library")
    lines.append(f"- vocabulary {data.vocabulary:,} words; non-zeros per document "
                 f"{data.X.nnz / n:.1f} on average ({int((data.X.getnnz(axis=1) == 0).sum())} "
                 f"documents have none), per query {data.Q.nnz / nq:.1f}; a query's dimensions "
                 f"have {result['postings']:,.0f} postings (document entries) on average, "
                 f"reaching {result['reached']['unfiltered']:,.0f} documents "
                 f"({result['reached']['filtered']:,.0f} within its filter)")
    lines.append(f"- filtered: query i keeps the documents of newsgroup pair i mod "
                 f"{len(result['pairs'])} (the groups in name order, paired 1st + 2nd, 3rd + "
                 f"4th, ...): {min(result['shares']):.1%} to {max(result['shares']):.1%} of the "
                 f"documents, {np.mean(result['shares']):.1%} on average")
    lines.extend(f"- {method}: {METHOD_LINES[method]}" for method in METHODS)
    lines.append(f"- lorqdb load: {n:,} `set_sparse` calls in {result['load']:.2f} s "
                 f"({n / result['load']:,.0f} records/s), timed once")
    lines.append(f"- timing: k = {K}, one query per call from a Python loop on one thread "
                 f"(BLAS limited to one thread), best of {args.rounds} round(s) of >= "
                 f"{args.min_time} s per configuration (at least one pass over the queries), the "
                 f"configurations taking turns in each round; speed-up = QPS / the faster SciPy "
                 f"form's QPS")
    lines.append(f"- correctness: each answer against an exact float64 ranking of the float32 "
                 f"weights (documents with a positive score); exact = the same ID list; tie swap "
                 f"= IDs whose exact scores are within {TIE_TOLERANCE:g} (relative) changed "
                 f"places; differ = anything else")
    lines.extend(environment_lines(env, versions))
    lines.append("")
    for variant in VARIANTS:
        qps = {m: result["qps"][variant, m] for m in METHODS}
        best_scipy = max(qps["scipy-csr"], qps["scipy-csc"])
        title = ("all documents" if variant == "unfiltered" else
                 "two newsgroups of 20 per query")
        lines.append(f"## {variant} ({title})")
        lines.append("")
        lines.append(f"| library | QPS (k = {K}) | ms / query | speed-up vs SciPy | exact "
                     f"top-{K} | tie swaps | differ | max score error |")
        lines.append("|---|---:|---:|---:|---:|---:|---:|---:|")
        for method in METHODS:
            c = result["checks"][variant, method]
            lines.append(f"| {method} | {qps[method]:,.0f} | {1000 / qps[method]:.3f} | "
                         f"{qps[method] / best_scipy:.2f} | {c['matched'] / nq:.1%} | "
                         f"{c['tied']} | {c['differ']} | "
                         f"{result['score_error'][variant, method]:.1e} |")
        lines.append("")
        lines.extend(difference_lines(result["checks"], variant))
    return "\n".join(lines + notes_lines(notes)) + "\n"


def difference_lines(checks, variant):
    """A paragraph per library whose answers differ from the exact ranking beyond ties: the
    first such query."""
    out = []
    for method in METHODS:
        if checks[variant, method]["first"]:
            i, problem, found, exact = checks[variant, method]["first"]
            out += [f"First differing {method} answer: query #{i}: {problem}; found {found}, "
                    f"exact {exact}.", ""]
    return out


def main():
    parser = doc_parser(__doc__)
    parser.add_argument("--quick", action="store_true",
                        help="smoke run: 200 queries, one round of 0.1 s; nothing written")
    parser.add_argument("--queries", type=int, help=f"test posts taken as queries (default "
                        f"{QUERY_COUNT}; 200 with --quick)")
    parser.add_argument("--min-df", type=int, default=MIN_DF,
                        help="TfidfVectorizer min_df: training bodies a word must be in")
    parser.add_argument("--rounds", type=int, help="timing rounds, best kept (default 3; 1 with "
                        "--quick)")
    parser.add_argument("--min-time", type=float, help="seconds of queries per configuration "
                        "and round, at least one pass (default 1.0; 0.1 with --quick)")
    parser.add_argument("--threads", type=int, default=2, help="CPUs the process may use "
                        "(queries run on one thread either way)")
    parser.add_argument("--data-root", type=Path, default=DEFAULT_DATA_ROOT)
    parser.add_argument("--results-dir", type=Path, default=DEFAULT_RESULTS_DIR)
    args = parser.parse_args()
    quick_defaults(args, queries=(200, QUERY_COUNT), rounds=(1, 3), min_time=(0.1, 1.0))
    if min(args.queries, args.rounds, args.min_df, args.threads) < 1:
        sys.exit("--queries, --rounds, --min-df and --threads must be >= 1")
    complete = not args.quick and args.queries == QUERY_COUNT and args.min_df == MIN_DF

    confine_cpus(args.threads)
    env = {**run_facts(repo_commit()), "load_start": load_average()}
    print(f"load average at start: {env['load_start']}", flush=True)
    data = load_tfidf(args.data_root, args.queries, args.min_df)
    print(f"TF-IDF: {data.X.shape[0]:,} documents, vocabulary {data.vocabulary:,} "
          f"(fitted in {data.fit_seconds:.1f} s), {data.X.nnz / data.X.shape[0]:.1f} non-zeros "
          f"per document; {data.Q.shape[0]:,} queries ({data.dropped} left out), "
          f"{data.Q.nnz / max(1, data.Q.shape[0]):.1f} non-zeros per query", flush=True)
    if data.Q.shape[0] == 0:
        sys.exit("no query has a non-zero entry")
    notes = []
    result = measure(data, args, notes)
    env["load_end"] = load_average()
    print(f"load average at end: {env['load_end']}", flush=True)
    versions = {name: importlib.metadata.version(name)
                for name in ("lorqdb", "scipy", "scikit-learn")}
    write_result(args, "sparse", report(data, result, env, versions, notes, args), complete)


if __name__ == "__main__":
    main()
