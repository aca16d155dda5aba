#!/usr/bin/env python3
"""Filtered nearest-neighbour benchmark: lorqdb against hnswlib, faiss-cpu and exact NumPy scoring.

Every base record gets generated metadata: `cat` (random int in 0..99), `num` (uniform float in
[0, 1)) and `flag` (random bool); MNIST records also carry their `digit` label. Each query gets one
filter per selectivity, its value drawn from a seeded generator:

  1%   {"cat": c}                              c in 0..99
  10%  {"num": {"$gte": a, "$lt": a + 0.1}}    a in {0.00, 0.01, ..., 0.90}
  10%  {"digit": d}                            d in 0..9 (MNIST only)
  50%  {"flag": b}                             b in {True, False}

The exact filtered top 10 per query comes from NumPy (float64). For each selectivity the libraries
answer every query with k = 10, one query per call from a Python loop on one thread:

  lorqdb   search(q, 10, ef=EF, filter=<dict>)
  hnswlib  knn_query(q, k=10, filter=<allowed-label callable>) after set_ef(EF), num_threads=1
  faiss    IndexHNSWFlat.search with SearchParametersHNSW(sel=IDSelectorBitmap, efSearch=EF)
  numpy    exact L2 over the matching rows (row lists kept per filter value, gathered per query)

and the script reports recall@10 and queries per second per library and ef (16, 64, 128).

Datasets:
  mnist      MNIST test images and labels (../shared/data/mnist-test), 9,000 base / 1,000
             queries, 784-d, L2
  synthetic  100,000 clustered 128-d vectors (100 centres ~ N(0, 1), points = centre +
             0.35 * N(0, 1)) and 1,000 queries from the same mixture, L2

Results go to bench/results/filtered_<dataset>.md.

    python bench/filtered.py [--quick] [--datasets mnist,synthetic] [--libraries lorqdb,numpy]
"""

import os

# OPENBLAS_CORETYPE / OPENBLAS_L2_SIZE are set on some machines of this environment for old OpenBLAS
# builds and slow a current NumPy down; they are removed (for this process only) before NumPy loads.
_OPENBLAS_OVERRIDES = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")
_REMOVED_OVERRIDES = {name: os.environ.pop(name) for name in _OPENBLAS_OVERRIDES
                      if name in os.environ}

import contextlib  # noqa: E402
import datetime  # noqa: E402
import gc  # noqa: E402
import gzip  # noqa: E402
import importlib.metadata  # noqa: E402
import platform  # noqa: E402
import struct  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402

from benchutil import (  # noqa: E402
    available_cpus, cpu_model, doc_parser, exact_sq_distances, load_average, parse_list,
    quick_defaults, repo_commit)

REPO_ROOT = Path(__file__).resolve().parent.parent
DEFAULT_DATA_ROOT = REPO_ROOT.parent / "shared" / "data"
DEFAULT_RESULTS_DIR = REPO_ROOT / "bench" / "results"

K = 10
M = 16
EF_CONSTRUCTION = 100
DEFAULT_EF = (16, 64, 128)
RECALL_TARGET = 0.95
QPS_RATIO_TARGET = 2.0          # lorqdb QPS / best peer QPS at recall >= target, at least
QPS_TARGET_FAMILIES = ("cat", "num", "digit")   # the 1% and 10% filters
QUERY_COUNT = 1000
LONG_PASS = 5.0                 # seconds; a configuration whose pass takes longer runs one round
ALL_LIBRARIES = ("lorqdb", "hnswlib", "faiss", "numpy")
SEED = 20240611                 # synthetic data (the same set as bench/ann.py)
METADATA_SEED = 7001            # generated metadata and the per-query filter values


# --------------------------------------------------------------------------------------------
# Data


class Dataset:
    def __init__(self, name, base, queries, description, labels=None):
        self.name = name
        self.base = np.ascontiguousarray(base, dtype=np.float32)
        self.queries = np.ascontiguousarray(queries, dtype=np.float32)
        self.description = description
        self.labels = labels          # MNIST digit per base record, else None


def read_idx(path, magic_expected, header_ints):
    opener = gzip.open if str(path).endswith(".gz") else open
    with opener(path, "rb") as f:
        raw = f.read()
    header = struct.unpack(f">{header_ints}I", raw[:4 * header_ints])
    if header[0] != magic_expected:
        raise ValueError(f"{path}: IDX magic {header[0]}, expected {magic_expected}")
    data = np.frombuffer(raw, dtype=np.uint8, offset=4 * header_ints)
    if data.size != int(np.prod(header[1:])):
        raise ValueError(f"{path}: {data.size} bytes of data, header says {header[1:]}")
    return data, header[1:]


def load_mnist(data_root, query_count):
    folder = data_root / "mnist-test"
    images_path = folder / "t10k-images-idx3-ubyte.gz"
    labels_path = folder / "t10k-labels-idx1-ubyte.gz"
    for path in (images_path, labels_path):
        if not path.is_file():
            return None, f"{path} not found"
    pixels, (count, rows, cols) = read_idx(images_path, 2051, 4)
    labels, (label_count,) = read_idx(labels_path, 2049, 2)
    if label_count != count:
        raise ValueError(f"{labels_path}: {label_count} labels for {count} images")
    images = pixels.reshape(count, rows * cols).astype(np.float32)
    base, queries = images[:-QUERY_COUNT], images[-QUERY_COUNT:][:query_count]
    description = (f"MNIST test images ({images_path.relative_to(data_root.parent)}), first "
                   f"{len(base):,} base / {len(queries):,} queries from the last "
                   f"{QUERY_COUNT:,}, {rows * cols}-d uint8 cast to float32, L2; `digit` = the "
                   f"image's label")
    return Dataset("mnist", base, queries, description,
                   labels=labels[:-QUERY_COUNT].astype(np.int64)), None


def make_synthetic(n, dim, queries, centres, spread, seed, keep=None):
    """The clustered set of bench/ann.py (same generator, same draws); the first `keep` of its
    queries are used."""
    keep = queries if keep is None else keep
    rng = np.random.default_rng(seed)
    centre_vectors = rng.standard_normal((centres, dim), dtype=np.float32)
    labels = rng.integers(0, centres, size=n + queries)
    points = centre_vectors[labels] + np.float32(spread) * rng.standard_normal(
        (n + queries, dim), dtype=np.float32)
    description = (f"synthetic Gaussian mixture: {centres} centres ~ N(0, 1), points = centre + "
                   f"{spread} * N(0, 1), {n:,} base / {keep:,} queries, {dim}-d float32, "
                   f"seed {seed}, L2")
    return Dataset("synthetic", points[:n], points[n:n + keep], description)


# --------------------------------------------------------------------------------------------
# Metadata and filters


class Family:
    """One selectivity: per query a filter value (key); per key a mask over the base records and
    the filter in each library's form, built on first use and kept (outside any timing)."""

    def __init__(self, name, label, field, keys, mask_fn, dict_fn, n):
        self.name, self.label, self.field = name, label, field
        self.keys = keys              # per query
        self.mask_fn, self.dict_fn = mask_fn, dict_fn
        self.n = n
        self._masks, self._rows, self._lists, self._selectors = {}, {}, {}, {}

    def mask(self, key):
        if key not in self._masks:
            self._masks[key] = self.mask_fn(key)
        return self._masks[key]

    def rows(self, key):
        if key not in self._rows:
            self._rows[key] = np.flatnonzero(self.mask(key)).astype(np.int64)
        return self._rows[key]

    def filter_dict(self, key):
        return self.dict_fn(key)

    def allowed_callable(self, key):
        """For hnswlib: label -> bool. A list's bound __getitem__ is the fastest such callable
        (faster than `lambda label: allowed[label]` over a list or a NumPy array)."""
        if key not in self._lists:
            self._lists[key] = self.mask(key).tolist()
        return self._lists[key].__getitem__

    def faiss_selector(self, faiss, key):
        if key not in self._selectors:
            bits = np.packbits(self.mask(key), bitorder="little")
            selector = faiss.IDSelectorBitmap(self.n, faiss.swig_ptr(bits))
            self._selectors[key] = (selector, bits)     # bits must outlive the selector
        return self._selectors[key][0]

    def selectivity(self):
        return float(np.mean([self.mask(k).mean() for k in self.keys]))


def make_metadata(dataset, seed):
    n = len(dataset.base)
    rng = np.random.default_rng(seed)
    cat = rng.integers(0, 100, size=n)
    num = rng.random(n)
    flag = rng.random(n) < 0.5
    columns = {"cat": cat, "num": num, "flag": flag}
    if dataset.labels is not None:
        columns["digit"] = dataset.labels
    records = []
    for i in range(n):
        record = {"cat": int(cat[i]), "num": float(num[i]), "flag": bool(flag[i])}
        if dataset.labels is not None:
            record["digit"] = int(dataset.labels[i])
        records.append(record)
    return columns, records


def make_families(dataset, columns, query_count, seed):
    n = len(dataset.base)
    rng = np.random.default_rng(seed + 1)
    cat_keys = rng.integers(0, 100, size=query_count).tolist()
    num_keys = rng.integers(0, 91, size=query_count).tolist()      # a = key / 100
    flag_keys = (rng.random(query_count) < 0.5).tolist()
    digit_keys = rng.integers(0, 10, size=query_count).tolist()
    cat, num, flag = columns["cat"], columns["num"], columns["flag"]

    def num_bounds(key):
        a = key / 100
        return a, a + 0.1

    def num_mask(key):
        lo, hi = num_bounds(key)
        return (num >= lo) & (num < hi)

    def num_dict(key):
        lo, hi = num_bounds(key)
        return {"num": {"$gte": lo, "$lt": hi}}

    families = [
        Family("cat", "1% (cat)", "cat", cat_keys, lambda c: cat == c,
               lambda c: {"cat": c}, n),
        Family("num", "10% (num range)", "num", num_keys, num_mask, num_dict, n),
    ]
    if "digit" in columns:
        digit = columns["digit"]
        families.append(Family("digit", "10% (digit)", "digit", digit_keys,
                               lambda d: digit == d, lambda d: {"digit": d}, n))
    families.append(Family("flag", "50% (flag)", "flag", flag_keys, lambda b: flag == b,
                           lambda b: {"flag": b}, n))
    return families


# --------------------------------------------------------------------------------------------
# Exact filtered ground truth and recall


def filtered_ground_truth(dataset, families, chunk=50):
    """Per family: exact filtered top-k ids (n_queries, k; -1 pads when fewer match) and the
    squared distance of the k-th."""
    base, queries = dataset.base, dataset.queries
    b = base.astype(np.float64)
    b_norms = np.einsum("ij,ij->i", b, b)
    truth = {f.name: np.full((len(queries), K), -1, dtype=np.int64) for f in families}
    for start in range(0, len(queries), chunk):
        q = queries[start:start + chunk].astype(np.float64)
        d = b_norms[None, :] - 2.0 * (q @ b.T)   # + |q|^2, constant per row
        for j in range(len(q)):
            qi = start + j
            for f in families:
                rows = f.rows(f.keys[qi])
                if len(rows) == 0:
                    continue
                dr = d[j, rows]
                kk = min(K, len(rows))
                top = np.argpartition(dr, kk - 1)[:kk] if len(rows) > kk else np.arange(kk)
                top = top[np.argsort(dr[top], kind="stable")]
                truth[f.name][qi, :kk] = rows[top]
    kth = {}
    for name, ids in truth.items():
        dist = exact_sq_distances(base, queries, ids)
        # the k-th true distance, or the last one there is when fewer than k match
        finite = np.where(np.isfinite(dist), dist, -np.inf)
        kth[name] = finite.max(axis=1)
    return truth, kth


def score(dataset, family, found_ids, truth_ids, kth):
    """recall@k and result problems. A returned id counts as a hit when it matches the filter and
    is as close as the true k-th filtered neighbour (ties at the k-th distance are not held
    against a library); a filter-violating id never counts."""
    found = np.asarray(found_ids, dtype=np.int64)
    n = len(dataset.base)
    valid = (found >= 0) & (found < n)
    allowed = np.zeros(found.shape, dtype=bool)
    for qi in range(len(found)):
        m = family.mask(family.keys[qi])
        allowed[qi] = valid[qi] & m[np.where(valid[qi], found[qi], 0)]
    d = exact_sq_distances(dataset.base, dataset.queries, np.where(valid, found, -1))
    tolerance = 1e-6 * np.maximum(kth, 1e-12)
    hit = allowed & (d <= (kth + tolerance)[:, None])
    expected = (truth_ids >= 0).sum(axis=1)
    hits = np.minimum(hit.sum(axis=1), expected)
    recall = float(hits.sum() / max(expected.sum(), 1))
    violations = int((valid & ~allowed).sum())
    short = int(((found >= 0).sum(axis=1) < expected).sum())
    return recall, violations, short


# --------------------------------------------------------------------------------------------
# Libraries. Each adapter: build(base, metadata records, threads); searcher(family, ef) ->
# (callable q_index -> raw result); ids(raw) -> list of int ids (raw results are gathered during
# the first timed pass and converted afterwards).


def single_blas_thread():
    try:
        from threadpoolctl import threadpool_limits
    except ImportError:
        return contextlib.nullcontext()
    return threadpool_limits(limits=1)


class LorqdbLib:
    name = "lorqdb"
    exact = False
    build_note = "set(ids, vectors, metadatas): one parallel build on the process-wide pool"

    def __init__(self):
        import lorqdb
        self.lorqdb = lorqdb
        self.db = None

    @staticmethod
    def version():
        return importlib.metadata.version("lorqdb")

    def build(self, dataset, records, threads):
        base = dataset.base
        self.db = self.lorqdb.open(":memory:", dimensions=base.shape[1], m=M,
                                   ef_construction=EF_CONSTRUCTION)
        written = self.db.set(ids=[str(i) for i in range(len(base))], vectors=base,
                              metadatas=records)
        if written != len(base):
            raise RuntimeError(f"lorqdb set() wrote {written} of {len(base)} records")

    def release(self):
        self.db = None

    def searcher(self, dataset, family, ef):
        search, queries = self.db.search, list(dataset.queries)
        filters = [family.filter_dict(key) for key in family.keys]
        return lambda i: search(queries[i], K, ef=ef, filter=filters[i])

    @staticmethod
    def ids(raw):
        return [int(hit["id"]) for hit in raw]


class HnswlibLib:
    name = "hnswlib"
    exact = False
    build_note = "add_items(num_threads=threads)"

    def __init__(self):
        import hnswlib
        self.hnswlib = hnswlib
        self.index = None

    @staticmethod
    def version():
        return importlib.metadata.version("hnswlib")

    def build(self, dataset, records, threads):
        base = dataset.base
        self.index = self.hnswlib.Index(space="l2", dim=base.shape[1])
        self.index.init_index(max_elements=len(base), ef_construction=EF_CONSTRUCTION, M=M,
                              random_seed=100)
        self.index.add_items(base, np.arange(len(base)), num_threads=threads)

    def release(self):
        self.index = None

    def searcher(self, dataset, family, ef):
        self.index.set_ef(ef)
        knn, queries = self.index.knn_query, list(dataset.queries)
        allowed = [family.allowed_callable(key) for key in family.keys]

        def search(i):
            try:
                return knn(queries[i], k=K, num_threads=1, filter=allowed[i])[0][0]
            except RuntimeError:    # fewer than k found
                return np.empty(0, dtype=np.int64)
        return search

    @staticmethod
    def ids(raw):
        return [int(x) for x in raw]


class FaissLib:
    name = "faiss"
    exact = False
    build_note = "faiss.omp_set_num_threads(threads) for add(), 1 for search"

    def __init__(self):
        import faiss
        self.faiss = faiss
        self.index = None

    @staticmethod
    def version():
        return importlib.metadata.version("faiss-cpu")

    def build(self, dataset, records, threads):
        self.faiss.omp_set_num_threads(threads)
        try:
            self.index = self.faiss.IndexHNSWFlat(dataset.base.shape[1], M)
            self.index.hnsw.efConstruction = EF_CONSTRUCTION
            self.index.add(dataset.base)
        finally:
            self.faiss.omp_set_num_threads(1)

    def release(self):
        self.index = None

    def searcher(self, dataset, family, ef):
        self.faiss.omp_set_num_threads(1)
        search, queries = self.index.search, [q[None] for q in dataset.queries]
        params = {}
        for key in set(family.keys):
            params[key] = self.faiss.SearchParametersHNSW(
                sel=family.faiss_selector(self.faiss, key), efSearch=ef)
        per_query = [params[key] for key in family.keys]
        return lambda i: search(queries[i], K, params=per_query[i])[1][0]

    @staticmethod
    def ids(raw):
        return [int(x) for x in raw if x >= 0]


class NumpyLib:
    """Exact scoring of the matching rows; the row list per filter value and the base norms are
    kept beforehand, the rows are gathered per query."""
    name = "numpy"
    exact = True
    build_note = "row norms only"

    def __init__(self):
        self.base = None

    @staticmethod
    def version():
        return np.__version__

    def build(self, dataset, records, threads):
        self.base = dataset.base
        self.norms = np.einsum("ij,ij->i", self.base, self.base)

    def release(self):
        self.base = None

    def searcher(self, dataset, family, ef):
        base, norms, queries = self.base, self.norms, list(dataset.queries)
        rows = [family.rows(key) for key in family.keys]
        argpartition, argsort = np.argpartition, np.argsort

        def search(i):
            r = rows[i]
            d = norms[r] - 2.0 * (base[r] @ queries[i])
            if len(r) > K:
                top = argpartition(d, K - 1)[:K]
                return r[top[argsort(d[top])]]
            return r[argsort(d)]
        return search

    @staticmethod
    def ids(raw):
        return raw.tolist()


ADAPTERS = {"lorqdb": LorqdbLib, "hnswlib": HnswlibLib, "faiss": FaissLib, "numpy": NumpyLib}
PIP_NAMES = {"lorqdb": "lorqdb (./scripts/setup)", "hnswlib": "hnswlib", "faiss": "faiss-cpu",
             "numpy": "numpy"}


# --------------------------------------------------------------------------------------------
# Measurement


def timed_pass(search, count, min_time, keep):
    """Passes over all queries until min_time has elapsed. Returns (QPS, cpu/wall, raw results of
    the first pass or None, wall seconds)."""
    raw = [] if keep else None
    done, wall, cpu = 0, 0.0, 0.0
    while True:
        c0, t0 = time.process_time(), time.perf_counter()
        if raw is not None and done == 0:
            append = raw.append
            for i in range(count):
                append(search(i))
        else:
            for i in range(count):
                search(i)
        wall += time.perf_counter() - t0
        cpu += time.process_time() - c0
        done += count
        if wall >= min_time:
            return done / wall, cpu / wall, raw, wall


def check_lorqdb_distances(raws, dataset):
    """lorqdb reports the distance per hit; it must be the Euclidean distance to that record."""
    problems = []
    for qi, hits in enumerate(raws):
        if not hits:
            continue
        ids = np.array([[int(h["id"]) for h in hits]], dtype=np.int64)
        true_sq = exact_sq_distances(dataset.base, dataset.queries[qi:qi + 1], ids)[0]
        reported = np.array([h["distance"] for h in hits], dtype=np.float64)
        if np.any(np.abs(reported ** 2 - true_sq) > 1e-3 * np.maximum(true_sq, 1.0)):
            problems.append(f"query {qi}: reported distances {reported.tolist()} but exact "
                            f"Euclidean {np.sqrt(true_sq).tolist()}")
        elif np.any(np.diff(reported) < -1e-6 * np.maximum(reported[1:], 1.0)):
            problems.append(f"query {qi}: distances not ascending {reported.tolist()}")
        if len(problems) >= 5:
            break
    return problems


def measure_dataset(dataset, names, args):
    notes = []
    columns, records = make_metadata(dataset, args.metadata_seed)
    families = make_families(dataset, columns, len(dataset.queries), args.metadata_seed)
    if args.families:
        families = [f for f in families if f.name in args.families]

    t0 = time.perf_counter()
    truth, kth = filtered_ground_truth(dataset, families)
    print(f"exact filtered ground truth: {time.perf_counter() - t0:.1f} s", flush=True)

    libraries = []
    for name in names:
        try:
            libraries.append(ADAPTERS[name]())
        except ImportError as e:
            notes.append(f"{name} skipped: not installed ({e}); pip install {PIP_NAMES[name]}")
            print(f"note: {notes[-1]}", flush=True)

    build_seconds, failed = {}, set()
    for lib in libraries:
        gc.collect()
        t0 = time.perf_counter()
        try:
            lib.build(dataset, records, args.threads)
        except Exception as e:  # noqa: BLE001 -- reported, the other libraries carry on
            failed.add(lib.name)
            notes.append(f"{lib.name}: build failed: {type(e).__name__}: {e}")
            print(f"note: {notes[-1]}", flush=True)
            continue
        build_seconds[lib.name] = time.perf_counter() - t0
        print(f"build {lib.name:<8} {build_seconds[lib.name]:8.2f} s", flush=True)
    libraries = [lib for lib in libraries if lib.name not in failed]

    configs = [(lib, None if lib.exact else ef) for lib in libraries
               for ef in ([None] if lib.exact else args.ef)]
    recall, qps, cpu_ratio, problems, long_pass = {}, {}, {}, {}, set()
    count = len(dataset.queries)
    for family in families:
        t_family = time.perf_counter()
        for round_ in range(args.rounds):
            for lib, ef in configs:
                key = (family.name, lib.name, ef)
                if key in long_pass:
                    continue
                search = lib.searcher(dataset, family, ef)
                limits = single_blas_thread() if lib.exact else contextlib.nullcontext()
                try:
                    with limits:
                        value, ratio, raw, wall = timed_pass(search, count, args.min_time,
                                                             keep=(round_ == 0))
                except Exception as e:  # noqa: BLE001 -- reported with the results
                    problems.setdefault(key, []).append(
                        f"search raised {type(e).__name__}: {e}")
                    print(f"note: {family.name} {lib.name} ef={ef}: {problems[key][-1]}",
                          flush=True)
                    recall.setdefault(key, float("nan"))
                    qps.setdefault(key, float("nan"))
                    continue
                qps[key] = max(qps.get(key, 0.0), value)
                if wall >= LONG_PASS:
                    long_pass.add(key)
                cpu_ratio[key] = max(cpu_ratio.get(key, 0.0), ratio)
                if raw is None:
                    continue
                found = [lib.ids(r)[:K] for r in raw]
                padded = np.array([f + [-1] * (K - len(f)) for f in found], dtype=np.int64)
                r, violations, short = score(dataset, family, padded, truth[family.name],
                                             kth[family.name])
                recall[key] = r
                found_problems = []
                if violations:
                    found_problems.append(f"{violations} returned ids do not match the filter")
                if short:
                    found_problems.append(f"{short} queries returned fewer results than "
                                          f"min(k, matching records)")
                dupes = sum(len(set(f)) != len(f) for f in found)
                if dupes:
                    found_problems.append(f"{dupes} queries returned duplicate ids")
                if lib.name == "lorqdb":
                    found_problems += check_lorqdb_distances(raw, dataset)
                if found_problems:
                    problems[key] = found_problems
                    for p in found_problems:
                        print(f"note: {family.label} {lib.name} ef={ef}: {p}", flush=True)
            print(f"{family.label}: round {round_ + 1}/{args.rounds} done", flush=True)
        line = ", ".join(f"{lib.name}{'' if ef is None else f'@{ef}'} "
                         f"{recall.get((family.name, lib.name, ef), float('nan')):.3f}/"
                         f"{qps.get((family.name, lib.name, ef), float('nan')):,.0f}"
                         for lib, ef in configs)
        print(f"{family.label} [{time.perf_counter() - t_family:.0f} s] recall/QPS: {line}",
              flush=True)

    for key, ratio in sorted(cpu_ratio.items(), key=str):
        if ratio > 1.3:
            notes.append(f"{key[1]} ef={key[2]} on {key[0]}: process CPU time was {ratio:.2f}x "
                         f"wall time while timing (more than one core busy)")
    return {
        "families": families, "libraries": [lib.name for lib in libraries],
        "versions": {lib.name: lib.version() for lib in libraries},
        "build_notes": {lib.name: lib.build_note for lib in libraries},
        "exact": {lib.name: lib.exact for lib in libraries},
        "build": build_seconds, "recall": recall, "qps": qps, "problems": problems,
        "notes": notes,
    }


# --------------------------------------------------------------------------------------------
# Reporting


def ef_values(result, name, ef_list):
    return [None] if result["exact"][name] else list(ef_list)


def smallest_ef_at_target(result, family, name, ef_list):
    """(ef, recall, QPS) at the smallest ef reaching the recall target, or None."""
    for ef in ef_values(result, name, ef_list):
        key = (family, name, ef)
        r = result["recall"].get(key, 0.0)
        if r == r and r >= RECALL_TARGET:
            return ef, r, result["qps"][key]
    return None


def best_ef_at_target(result, family, name, ef_list):
    """(ef, recall, QPS) of the fastest ef reaching the recall target, or None."""
    ok = [ef for ef in ef_values(result, name, ef_list)
          if result["recall"].get((family, name, ef), 0.0) >= RECALL_TARGET]
    if not ok:
        return None
    ef = max(ok, key=lambda e: result["qps"][family, name, e])
    return ef, result["recall"][family, name, ef], result["qps"][family, name, ef]


def fmt_ef(ef):
    return "exact" if ef is None else str(ef)


def target_lines(result, ef_list):
    out = []
    names = result["libraries"]
    if "lorqdb" not in names:
        return ["not evaluated: lorqdb did not run"]
    for family in result["families"]:
        hit = best_ef_at_target(result, family.name, "lorqdb", ef_list)
        if hit is None:
            best = max(ef_list, key=lambda e: result["recall"].get((family.name, "lorqdb", e),
                                                                   0.0))
            out.append(f"{family.label}: recall@{K} >= {RECALL_TARGET}: NOT MET (best "
                       f"{result['recall'].get((family.name, 'lorqdb', best), 0.0):.4f} at ef "
                       f"{best})")
        else:
            out.append(f"{family.label}: recall@{K} >= {RECALL_TARGET}: MET (ef {hit[0]}: "
                       f"recall {hit[1]:.4f}, {hit[2]:,.0f} QPS)")
    peers = [n for n in names if n != "lorqdb"]
    for family in result["families"]:
        if family.name not in QPS_TARGET_FAMILIES:
            continue
        ours = smallest_ef_at_target(result, family.name, "lorqdb", ef_list)
        theirs = [(n, smallest_ef_at_target(result, family.name, n, ef_list)) for n in peers]
        theirs = [(n, t) for n, t in theirs if t is not None]
        if ours is None:
            out.append(f"{family.label}: QPS >= {QPS_RATIO_TARGET}x best peer: NOT MET (lorqdb "
                       f"does not reach recall {RECALL_TARGET})")
            continue
        if not theirs:
            out.append(f"{family.label}: QPS >= {QPS_RATIO_TARGET}x best peer: MET (no peer "
                       f"reaches recall {RECALL_TARGET}; lorqdb {ours[2]:,.0f} QPS at ef "
                       f"{ours[0]})")
            continue
        peer, (pef, _, pqps) = max(theirs, key=lambda t: t[1][2])
        ratio = ours[2] / pqps
        out.append(f"{family.label}: QPS >= {QPS_RATIO_TARGET}x best peer: lorqdb {ours[2]:,.0f} "
                   f"(ef {ours[0]}) / {peer} {pqps:,.0f} (ef {fmt_ef(pef)}) = {ratio:.2f}x: "
                   f"{'MET' if ratio >= QPS_RATIO_TARGET else 'NOT MET'}")
    return out


def format_tables(dataset, result, env, args):
    lines = [f"# Filtered search benchmark: {dataset.name}", ""]
    lines.append(f"- data: {dataset.description}")
    lines.append(f"- metadata (seed {args.metadata_seed}): cat = random int in 0..99, num = "
                 f"uniform float in [0, 1), flag = random bool"
                 f"{', digit = MNIST label' if dataset.labels is not None else ''}; "
                 f"filter values drawn per query from a seeded generator")
    lines.append(f"- index: M = {M}, ef_construction = {EF_CONSTRUCTION}, L2; k = {K}; "
                 f"recall@{K} against the exact filtered top {K} (a hit is a returned record "
                 f"that matches the filter and is as close as the true {K}th)")
    lines.append(f"- build: {env['threads']} threads ("
                 f"{'; '.join(f'{n}: {t}' for n, t in result['build_notes'].items())}); "
                 f"build seconds: "
                 f"{', '.join(f'{n} {s:.2f}' for n, s in result['build'].items())}")
    lines.append(f"- QPS: one query per call from a Python loop over all queries, one thread "
                 f"(faiss omp 1, hnswlib num_threads=1, NumPy BLAS limited to 1 thread), best of "
                 f"{args.rounds} round(s) of >= {args.min_time} s (one round when a pass takes "
                 f">= {LONG_PASS:.0f} s); hnswlib gets a list's "
                 f"__getitem__ as filter, faiss an IDSelectorBitmap, NumPy a kept row list "
                 f"per filter value")
    lines.append(f"- machine: {env['cpu']}, {env['cpus']} CPUs available; load average "
                 f"{env['load_start']} at start, {env['load_end']} at end; {env['platform']}")
    lines.append(f"- versions: {', '.join(f'{n} {v}' for n, v in result['versions'].items())}, "
                 f"python {platform.python_version()}"
                 f"{'; repo HEAD ' + env['commit'] if env['commit'] else ''}")
    lines.append(f"- date: {env['date']}")
    if _REMOVED_OVERRIDES:
        lines.append(f"- removed from the environment: "
                     f"{', '.join(f'{k}={v}' for k, v in _REMOVED_OVERRIDES.items())}")
    lines.append("")

    lines.append(f"| selectivity | library | ef | recall@{K} | QPS |")
    lines.append("|---|---|---:|---:|---:|")
    for family in result["families"]:
        label = f"{family.label}, measured {100 * family.selectivity():.1f}%"
        for name in result["libraries"]:
            for ef in ef_values(result, name, args.ef):
                key = (family.name, name, ef)
                r, q = result["recall"].get(key, float("nan")), result["qps"].get(key,
                                                                                   float("nan"))
                flag = " (!)" if key in result["problems"] else ""
                lines.append(f"| {label} | {name} | {fmt_ef(ef)} | {r:.4f}{flag} | {q:,.0f} |")
    lines.append("")

    lines.append(f"At recall@{K} >= {RECALL_TARGET} (smallest ef reaching it):")
    lines.append("")
    lines.append("| selectivity | library | ef | recall@10 | QPS |")
    lines.append("|---|---|---:|---:|---:|")
    for family in result["families"]:
        for name in result["libraries"]:
            hit = smallest_ef_at_target(result, family.name, name, args.ef)
            if hit is None:
                lines.append(f"| {family.label} | {name} | not reached | - | - |")
            else:
                lines.append(f"| {family.label} | {name} | {fmt_ef(hit[0])} | {hit[1]:.4f} | "
                             f"{hit[2]:,.0f} |")
    lines.append("")

    lines.append("Targets:")
    lines.append("")
    lines.extend(f"- {line}" for line in target_lines(result, args.ef))
    if result["problems"] or result["notes"]:
        lines.append("")
        lines.append("Notes:")
        lines.append("")
        for (family, name, ef), items in sorted(result["problems"].items(), key=str):
            for item in items:
                lines.append(f"- (!) {family} {name} ef={fmt_ef(ef)}: {item}")
        lines.extend(f"- {note}" for note in result["notes"])
    return "\n".join(lines) + "\n"


# --------------------------------------------------------------------------------------------


def main():
    parser = doc_parser(__doc__)
    parser.add_argument("--quick", action="store_true",
                        help="smoke run: 20,000 synthetic vectors, 200 queries, one round")
    parser.add_argument("--datasets", default="mnist,synthetic",
                        help="comma-separated: mnist, synthetic (default: both)")
    parser.add_argument("--libraries", default=",".join(ALL_LIBRARIES),
                        help=f"comma-separated subset of {','.join(ALL_LIBRARIES)}")
    parser.add_argument("--filters", help="comma-separated subset of cat, num, digit, flag "
                        "(default: all)")
    parser.add_argument("--ef", default=",".join(map(str, DEFAULT_EF)),
                        help="comma-separated ef values (default 16,64,128)")
    parser.add_argument("--queries", type=int, help="queries per dataset (default 1,000; 200 "
                        "with --quick)")
    parser.add_argument("--synthetic-n", type=int, help="synthetic base vectors "
                        "(default 100,000; 20,000 with --quick)")
    parser.add_argument("--seed", type=int, default=SEED, help="synthetic data seed")
    parser.add_argument("--metadata-seed", type=int, default=METADATA_SEED)
    parser.add_argument("--threads", type=int, default=2, help="build threads")
    parser.add_argument("--rounds", type=int, help="timing rounds, best reported "
                        "(default 2; 1 with --quick)")
    parser.add_argument("--min-time", type=float, help="seconds of queries per library, ef and "
                        "round, at least one pass over all queries (default 0.3; 0.1 with "
                        "--quick)")
    parser.add_argument("--data-root", type=Path, default=DEFAULT_DATA_ROOT)
    parser.add_argument("--results-dir", type=Path, default=DEFAULT_RESULTS_DIR)
    args = parser.parse_args()
    quick_defaults(args, synthetic_n=(20_000, 100_000), queries=(200, QUERY_COUNT),
                   rounds=(1, 2), min_time=(0.1, 0.3))
    args.ef = [int(x) for x in args.ef.split(",") if x.strip()]
    args.families = (parse_list(args.filters, ("cat", "num", "digit", "flag"), "filters")
                     if args.filters else None)
    if (min(args.rounds, args.threads, args.queries) < 1 or args.queries > QUERY_COUNT
            or not args.ef or min(args.ef) < K or args.synthetic_n <= K):
        sys.exit("--rounds, --threads must be >= 1, 1 <= --queries <= 1000, ef >= k, "
                 "--synthetic-n > k")

    # lorqdb's pool takes every CPU the process may use: with more CPUs than build threads the
    # process is confined to `threads` of them, so every library builds on as many cores.
    cpus = available_cpus()
    if cpus > args.threads and hasattr(os, "sched_setaffinity"):
        allowed = sorted(os.sched_getaffinity(0))[:args.threads]
        os.sched_setaffinity(0, allowed)
        print(f"note: confined to CPUs {allowed} ({args.threads} of {cpus})", flush=True)

    names = parse_list(args.libraries, ALL_LIBRARIES, "libraries")
    wanted = parse_list(args.datasets, ("mnist", "synthetic"), "datasets")
    args.results_dir.mkdir(parents=True, exist_ok=True)
    commit = repo_commit()
    summary = []
    for name in wanted:
        if name == "mnist":
            dataset, problem = load_mnist(args.data_root, args.queries)
            if dataset is None:
                print(f"note: mnist skipped: {problem}", flush=True)
                continue
        else:
            dataset = make_synthetic(args.synthetic_n, 128, QUERY_COUNT, 100, 0.35, args.seed,
                                     keep=args.queries)

        print(f"\n=== {dataset.name}: {dataset.description}", flush=True)
        env = {"threads": args.threads, "cpu": cpu_model(), "cpus": available_cpus(),
               "platform": platform.platform(), "commit": commit, "load_start": load_average(),
               "date": datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z")}
        result = measure_dataset(dataset, names, args)
        env["load_end"] = load_average()
        if not result["libraries"]:
            print("note: no library ran", flush=True)
            continue
        text = format_tables(dataset, result, env, args)
        print()
        print(text, flush=True)
        path = args.results_dir / f"filtered_{dataset.name}.md"
        path.write_text(text)
        print(f"wrote {path}", flush=True)
        summary.append((dataset.name, target_lines(result, args.ef)))

    if summary:
        print("\n=== targets")
        for name, lines in summary:
            for line in lines:
                print(f"{name}: {line}")


if __name__ == "__main__":
    main()
