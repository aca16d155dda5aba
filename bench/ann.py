#!/usr/bin/env python3
"""Approximate nearest-neighbour benchmark: lorqdb against hnswlib, faiss-cpu and usearch.

For each dataset every library builds a graph index (M = 16, ef_construction = 100) over the base
vectors with two threads, then answers every query once per ef in 16, 32, 64, 128, 256 with k = 10,
one query per call from a Python loop on one thread. Reported per library and ef: build seconds,
recall@10 against an exact brute-force ranking, and queries per second. For the peers the
single-thread QPS of their batch-query call is also shown, for reference only.

Two throughput tables follow. Batch insert: vectors/s of each library's bulk add on the build
threads (the builds above), with lorqdb given both a list of {"id", "vector"} dicts and keyword
arrays (ids=, vectors=<2-D float32>). Batch search: queries/s of each library's batch-query call on
the build threads (lorqdb search_batch on its process-wide pool), per ef, next to the library's own
single-thread loop QPS and the ratio of the two.

Datasets:
  mnist      MNIST test images (../shared/data/mnist-test), 9,000 base / 1,000 queries, 784-d, L2
  synthetic  100,000 clustered 128-d vectors (100 centres ~ N(0, 1), points = centre +
             0.35 * N(0, 1)) and 1,000 queries from the same mixture, L2
  other      any folder under ../shared/data holding a 2-D float .npy or .fvecs file

Results go to bench/results/ann_<dataset>.md (the printed tables) and ann_<dataset>.png (recall
against QPS).

    python bench/ann.py [--quick] [--datasets mnist,synthetic] [--libraries lorqdb,hnswlib]
"""

import os

# Some processors get OPENBLAS_CORETYPE (and OPENBLAS_L2_SIZE) set in this environment because old
# OpenBLAS builds misbehave on them; a current NumPy is slowed down by them. They are removed, both
# together, before NumPy loads, for this process only (it computes the exact ground truth).
_OPENBLAS_OVERRIDES = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")
_REMOVED_OVERRIDES = {name: os.environ.pop(name) for name in _OPENBLAS_OVERRIDES
                      if name in os.environ}

import gc  # noqa: E402
import gzip  # noqa: E402
import importlib.metadata  # noqa: E402
import platform  # noqa: E402
import struct  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402

from benchutil import (  # noqa: E402
    confine_cpus, doc_parser, exact_sq_distances, load_average, parse_list, plot_recall_qps,
    qps_at_recall, quick_defaults, repo_commit, run_facts, write_report)

REPO_ROOT = Path(__file__).resolve().parent.parent
DEFAULT_DATA_ROOT = REPO_ROOT.parent / "shared" / "data"
DEFAULT_RESULTS_DIR = REPO_ROOT / "bench" / "results"

K = 10
M = 16
EF_CONSTRUCTION = 100
# From ef = k up; the QPS at the recall target is the best over the ef values that reach it.
EF_VALUES = (10, 12, 16, 32, 64, 128, 256)
RECALL_TARGET = 0.95
BUILD_RATIO_TARGET = 1.2   # lorqdb build seconds / hnswlib build seconds, at most
QPS_RATIO_TARGET = 1.0     # lorqdb QPS / hnswlib QPS at recall >= RECALL_TARGET, at least
INSERT_RATIO_TARGET = 1.0  # lorqdb batch insert vectors/s / hnswlib add_items vectors/s, at least
BATCH_SPEEDUP_TARGET = 1.5  # lorqdb search_batch QPS / its single-thread loop QPS, at least
CHECK_EF = 64              # ef of the recall check on the dict-built lorqdb database
QUERY_COUNT = 1000
ALL_LIBRARIES = ("lorqdb", "hnswlib", "faiss", "usearch")
PIP_NAMES = {"lorqdb": "lorqdb (./scripts/setup)", "hnswlib": "hnswlib", "faiss": "faiss-cpu",
             "usearch": "usearch"}


# --------------------------------------------------------------------------------------------
# Data


class Dataset:
    def __init__(self, name, base, queries, description):
        self.name = name
        self.base = np.ascontiguousarray(base, dtype=np.float32)
        self.queries = np.ascontiguousarray(queries, dtype=np.float32)
        self.description = description


def read_idx_images(path):
    """IDX image file (optionally gzipped): 16-byte header, big-endian dims, uint8 pixels."""
    opener = gzip.open if str(path).endswith(".gz") else open
    with opener(path, "rb") as f:
        raw = f.read()
    magic, count, rows, cols = struct.unpack(">4I", raw[:16])
    if magic != 2051:
        raise ValueError(f"{path}: IDX magic {magic}, expected 2051")
    pixels = np.frombuffer(raw, dtype=np.uint8, offset=16)
    if pixels.size != count * rows * cols:
        raise ValueError(f"{path}: {pixels.size} pixels, header says {count}x{rows}x{cols}")
    return pixels.reshape(count, rows * cols).astype(np.float32)


def load_mnist(data_root):
    path = data_root / "mnist-test" / "t10k-images-idx3-ubyte.gz"
    if not path.is_file():
        return None, f"{path} not found"
    images = read_idx_images(path)
    base, queries = images[:-QUERY_COUNT], images[-QUERY_COUNT:]
    description = (f"MNIST test images ({path.relative_to(data_root.parent)}), first "
                   f"{len(base):,} base / last {len(queries):,} queries, "
                   f"{images.shape[1]}-d uint8 cast to float32, L2")
    return Dataset("mnist", base, queries, description), None


def make_synthetic(n, dim, queries, centres, spread, seed):
    rng = np.random.default_rng(seed)
    centre_vectors = rng.standard_normal((centres, dim), dtype=np.float32)
    labels = rng.integers(0, centres, size=n + queries)
    points = centre_vectors[labels] + np.float32(spread) * rng.standard_normal(
        (n + queries, dim), dtype=np.float32)
    description = (f"synthetic Gaussian mixture: {centres} centres ~ N(0, 1), points = centre + "
                   f"{spread} * N(0, 1), {n:,} base / {queries:,} queries, {dim}-d float32, "
                   f"seed {seed}, L2")
    return Dataset("synthetic", points[:n], points[n:], description)


def read_fvecs(path):
    raw = np.fromfile(path, dtype=np.int32)
    if raw.size == 0:
        raise ValueError(f"{path} is empty")
    dim = int(raw[0])
    if dim <= 0 or raw.size % (dim + 1):
        raise ValueError(f"{path}: not an .fvecs file")
    return raw.reshape(-1, dim + 1)[:, 1:].copy().view(np.float32)


def read_matrix(path):
    if path.suffix == ".fvecs":
        return read_fvecs(path)
    matrix = np.load(path, allow_pickle=False, mmap_mode="r")
    if matrix.ndim != 2 or matrix.dtype.kind != "f":
        raise ValueError(f"{path}: {matrix.ndim}-d {matrix.dtype}, expected a 2-D float array")
    return np.asarray(matrix, dtype=np.float32)


def discover_vector_sets(data_root):
    """Other folders under data_root holding a vectors file (.npy or .fvecs, 2-D float)."""
    found, skipped = [], []
    if not data_root.is_dir():
        return found, skipped
    for folder in sorted(p for p in data_root.iterdir() if p.is_dir()):
        if folder.name == "mnist-test":
            continue
        files = sorted(p for p in folder.rglob("*")
                       if p.is_file() and p.suffix in (".npy", ".fvecs"))
        if not files:
            skipped.append(folder.name)
            continue
        found.append((folder.name, folder, files))
    return found, skipped


def load_vector_set(name, folder, files):
    queries_file = next((p for p in files if "quer" in p.stem.lower()), None)
    base_file = next((p for p in files if p is not queries_file and
                      any(w in p.stem.lower() for w in ("base", "vector", "embedding", "train"))),
                     None)
    if base_file is None:
        base_file = next(p for p in files if p is not queries_file)
    base = read_matrix(base_file)
    if queries_file is not None:
        queries = read_matrix(queries_file)[:QUERY_COUNT]
        split = f"base {base_file.name}, queries {queries_file.name}"
    else:
        if len(base) <= 2 * QUERY_COUNT:
            raise ValueError(f"{base_file}: only {len(base)} rows")
        base, queries = base[:-QUERY_COUNT], base[-QUERY_COUNT:]
        split = f"{base_file.name}: last {QUERY_COUNT:,} rows are the queries"
    if base.shape[1] != queries.shape[1]:
        raise ValueError(f"{folder}: base is {base.shape[1]}-d, queries {queries.shape[1]}-d")
    description = (f"{folder.name} ({split}), {len(base):,} base / {len(queries):,} queries, "
                   f"{base.shape[1]}-d, L2")
    return Dataset(name, base, queries, description)


# --------------------------------------------------------------------------------------------
# Exact ground truth and recall


def exact_neighbours(base, queries, k, chunk=64):
    """Exact top-k ids per query under squared L2 (float64, chunked) and the k-th distance."""
    b = base.astype(np.float64)
    b_norms = np.einsum("ij,ij->i", b, b)
    ids = np.empty((len(queries), k), dtype=np.int64)
    for start in range(0, len(queries), chunk):
        q = queries[start:start + chunk].astype(np.float64)
        d = b_norms[None, :] - 2.0 * (q @ b.T)  # + |q|^2, constant per row
        top = np.argpartition(d, k - 1, axis=1)[:, :k]
        order = np.argsort(np.take_along_axis(d, top, axis=1), axis=1, kind="stable")
        ids[start:start + chunk] = np.take_along_axis(top, order, axis=1)
    kth = exact_sq_distances(base, queries, ids)[:, -1]
    return ids, kth


def recall_at_k(base, queries, found_ids, kth, k):
    """Fraction of the true top-k found. A returned record as close as the true k-th neighbour
    counts as a hit, so ties at the k-th distance are not held against a library."""
    found = np.asarray(found_ids, dtype=np.int64)
    d = exact_sq_distances(base, queries, found)
    tolerance = 1e-6 * np.maximum(kth, 1e-12)
    hits = (d <= (kth + tolerance)[:, None]).sum(axis=1)
    return float(np.minimum(hits, k).sum() / (k * len(queries)))


# --------------------------------------------------------------------------------------------
# Libraries. Each adapter: build(base, threads), set_ef(ef), single_search() -> callable q -> raw
# result, ids(raw) -> list of int ids, optional batch(queries) -> (n, k) ids.


class LorqdbIndex:
    name = "lorqdb"
    batch = None
    threads_note = "process-wide pool (sized to the CPUs available to the process)"
    insert_call = "set(ids=[...], vectors=<2-D float32>)"
    insert_dicts_call = 'set([{"id": str, "vector": <NumPy row>}, ...])'
    parallel_call = "search_batch(queries, k, ef=ef) on the process-wide pool"

    def __init__(self, dim):
        import lorqdb
        self.lorqdb = lorqdb
        self.dim = dim
        self.ef = EF_VALUES[0]
        self.db = None

    @staticmethod
    def version():
        return importlib.metadata.version("lorqdb")

    # Whether set(ids=, vectors=<2-D ndarray>) works in the installed module; decided once per run
    # in a child process (see probe_lorqdb_ndarray_batch), None until then.
    ndarray_batch_ok = None
    ndarray_note = ""

    def prepare(self, n):
        self.keys = [str(i) for i in range(n)]
        self.items = None
        self.dict_db = None

    def open_db(self):
        return self.lorqdb.open(":memory:", dimensions=self.dim, m=M,
                                ef_construction=EF_CONSTRUCTION, metric="l2")

    def build(self, base, threads):
        self.db = self.open_db()
        # Fallback: a list of row views, the same per-row conversion inside the module.
        vectors = base if LorqdbIndex.ndarray_batch_ok is not False else list(base)
        written = self.db.set(ids=self.keys, vectors=vectors)
        if written != len(base):
            raise RuntimeError(f"lorqdb set() wrote {written} of {len(base)} records")

    def prepare_items(self, base):
        """The list of {"id", "vector"} dicts for build_dicts (vectors are 1-D row views of
        base); made once, outside the timed insert. Returns the seconds it took."""
        t0 = time.perf_counter()
        self.items = [{"id": key, "vector": row} for key, row in zip(self.keys, base)]
        return time.perf_counter() - t0

    def build_dicts(self, base, threads):
        """Batch insert of the same records as a list of dicts, into a database of its own."""
        self.dict_db = self.open_db()
        written = self.dict_db.set(self.items)
        if written != len(base):
            raise RuntimeError(f"lorqdb set([dicts]) wrote {written} of {len(base)} records")

    def release_dicts(self):
        self.dict_db = None

    def release(self):
        self.db = None

    def parallel_batch(self, queries, threads):
        # The pool is process-wide, sized to the CPUs the process may use (see main()).
        return self.db.search_batch(queries, K, ef=self.ef)

    @staticmethod
    def parallel_ids(raw):
        return [[int(hit["id"]) for hit in hits] for hits in raw]

    def set_ef(self, ef):
        self.ef = ef

    def single_search(self):
        search, ef = self.db.search, self.ef
        return lambda q: search(q, k=K, ef=ef)

    @staticmethod
    def ids(raw):
        return [int(hit["id"]) for hit in raw]


class HnswlibIndex:
    name = "hnswlib"
    threads_note = "add_items(num_threads=threads)"
    insert_call = "add_items(data, ids, num_threads=threads)"
    parallel_call = "knn_query(queries, k, num_threads=threads)"

    def __init__(self, dim):
        import hnswlib
        self.hnswlib = hnswlib
        self.dim = dim
        self.index = None

    @staticmethod
    def version():
        return importlib.metadata.version("hnswlib")

    def prepare(self, n):
        self.keys = np.arange(n)

    def build(self, base, threads):
        self.index = self.hnswlib.Index(space="l2", dim=self.dim)
        self.index.init_index(max_elements=len(base), ef_construction=EF_CONSTRUCTION, M=M,
                              random_seed=100)
        self.index.add_items(base, self.keys, num_threads=threads)

    def release(self):
        self.index = None

    def set_ef(self, ef):
        self.index.set_ef(ef)

    def single_search(self):
        knn = self.index.knn_query
        return lambda q: knn(q, k=K, num_threads=1)

    @staticmethod
    def ids(raw):
        return raw[0][0].tolist()

    def batch(self, queries):
        return self.index.knn_query(queries, k=K, num_threads=1)[0]

    def parallel_batch(self, queries, threads):
        return self.index.knn_query(queries, k=K, num_threads=threads)

    @staticmethod
    def parallel_ids(raw):
        return raw[0]


class FaissIndex:
    name = "faiss"
    threads_note = "faiss.omp_set_num_threads(threads)"
    insert_call = "IndexHNSWFlat.add(data), omp_set_num_threads(threads)"
    parallel_call = "search(queries, k), omp_set_num_threads(threads)"

    def __init__(self, dim):
        import faiss
        self.faiss = faiss
        self.dim = dim
        self.index = None

    @staticmethod
    def version():
        return importlib.metadata.version("faiss-cpu")

    def prepare(self, n):
        pass

    def build(self, base, threads):
        self.faiss.omp_set_num_threads(threads)
        try:
            self.index = self.faiss.IndexHNSWFlat(self.dim, M)
            self.index.hnsw.efConstruction = EF_CONSTRUCTION
            self.index.add(base)
        finally:
            self.faiss.omp_set_num_threads(1)

    def release(self):
        self.index = None

    def set_ef(self, ef):
        self.faiss.omp_set_num_threads(1)
        self.index.hnsw.efSearch = ef

    def single_search(self):
        search = self.index.search
        return lambda q: search(q[None], K)

    @staticmethod
    def ids(raw):
        return raw[1][0].tolist()

    def batch(self, queries):
        self.faiss.omp_set_num_threads(1)
        return self.index.search(queries, K)[1]

    def parallel_batch(self, queries, threads):
        self.faiss.omp_set_num_threads(threads)
        try:
            return self.index.search(queries, K)
        finally:
            self.faiss.omp_set_num_threads(1)

    @staticmethod
    def parallel_ids(raw):
        return raw[1]


class UsearchIndex:
    name = "usearch"
    threads_note = "add(threads=threads)"
    insert_call = "add(keys, data, threads=threads)"
    parallel_call = "search(queries, k, threads=threads)"

    def __init__(self, dim):
        from usearch.index import Index
        self.Index = Index
        self.dim = dim
        self.index = None

    @staticmethod
    def version():
        return importlib.metadata.version("usearch")

    def prepare(self, n):
        self.keys = np.arange(n, dtype=np.uint64)

    def build(self, base, threads):
        self.index = self.Index(ndim=self.dim, metric="l2sq", dtype="f32", connectivity=M,
                                expansion_add=EF_CONSTRUCTION, expansion_search=EF_VALUES[0])
        self.index.add(self.keys, base, threads=threads)

    def release(self):
        self.index = None

    def set_ef(self, ef):
        self.index.expansion_search = ef

    def single_search(self):
        search = self.index.search
        return lambda q: search(q, K)

    @staticmethod
    def ids(raw):
        return [int(key) for key in raw.keys]

    def batch(self, queries):
        return np.asarray(self.index.search(queries, K, threads=1).keys, dtype=np.int64)

    def parallel_batch(self, queries, threads):
        return self.index.search(queries, K, threads=threads)

    @staticmethod
    def parallel_ids(raw):
        return np.asarray(raw.keys, dtype=np.int64)


ADAPTERS = {"lorqdb": LorqdbIndex, "hnswlib": HnswlibIndex, "faiss": FaissIndex,
            "usearch": UsearchIndex}


_NDARRAY_PROBE = """
import numpy as np, lorqdb
x = np.random.default_rng(0).standard_normal((200, 8), dtype=np.float32)
db = lorqdb.open(":memory:", dimensions=8, metric="l2")
assert db.set(ids=[str(i) for i in range(200)], vectors=x) == 200
assert db.search(x[7], k=1)[0]["id"] == "7"
"""


def probe_lorqdb_ndarray_batch():
    """Runs a batch set() with a 2-D float32 array in a child process, so that a crash there
    cannot take the benchmark down. Returns (ok, description)."""
    proc = subprocess.run([sys.executable, "-c", _NDARRAY_PROBE], capture_output=True, text=True,
                          check=False, timeout=120)
    if proc.returncode == 0:
        return True, ""
    how = (f"killed by signal {-proc.returncode}" if proc.returncode < 0
           else f"exit status {proc.returncode}: {proc.stderr.strip().splitlines()[-1:]}")
    return False, (f"lorqdb set(ids=..., vectors=<2-D float32 ndarray>) failed in a child process "
                   f"({how}); lorqdb was given list(base) (a list of 1-D row views) instead")


def load_libraries(names, dim):
    libraries, notes = [], []
    for name in names:
        try:
            libraries.append(ADAPTERS[name](dim))
        except ImportError as e:
            notes.append(f"{name} skipped: not installed ({e}); pip install {PIP_NAMES[name]}")
            print(f"note: {notes[-1]}", flush=True)
    return libraries, notes


# --------------------------------------------------------------------------------------------
# Measurement


def pad_ids(ids, k):
    return list(ids)[:k] + [-1] * (k - len(ids))


def check_lorqdb_results(raw_results, dataset, found_ids):
    """Consistency of lorqdb's answers: k distinct ids per query, distances in order and equal to
    the Euclidean (or squared Euclidean) distance to the returned record."""
    problems = []
    exact = exact_sq_distances(dataset.base, dataset.queries,
                               np.asarray([pad_ids(i, K) for i in found_ids], dtype=np.int64))
    for qi, hits in enumerate(raw_results):
        ids = found_ids[qi]
        if len(ids) != min(K, len(dataset.base)):
            problems.append(f"query {qi}: {len(ids)} results, expected {K}")
        if len(set(ids)) != len(ids):
            problems.append(f"query {qi}: duplicate ids {ids}")
        if any(not 0 <= i < len(dataset.base) for i in ids):
            problems.append(f"query {qi}: id out of range in {ids}")
            continue
        reported = np.array([hit["distance"] for hit in hits], dtype=np.float64)
        if np.any(np.diff(reported) < -1e-6 * np.maximum(np.abs(reported[1:]), 1.0)):
            problems.append(f"query {qi}: distances not in ascending order {reported.tolist()}")
        true_sq = exact[qi, :len(ids)]
        scale = np.maximum(true_sq, 1.0)
        as_euclidean = np.abs(reported ** 2 - true_sq) <= 1e-3 * scale
        as_squared = np.abs(reported - true_sq) <= 1e-3 * scale
        if not (as_euclidean.all() or as_squared.all()):
            problems.append(f"query {qi}: reported distances {reported.tolist()} differ from the "
                            f"exact squared distances {true_sq.tolist()}")
        if len(problems) >= 10:
            problems.append("(further checks stopped)")
            break
    return problems


def timed_passes(search, queries, min_time):
    """Repeats passes over the queries until min_time has elapsed; returns (QPS, cpu/wall)."""
    count, wall, cpu = 0, 0.0, 0.0
    while True:
        c0, t0 = time.process_time(), time.perf_counter()
        for q in queries:
            search(q)
        wall += time.perf_counter() - t0
        cpu += time.process_time() - c0
        count += len(queries)
        if wall >= min_time:
            return count / wall, cpu / wall


def single_query_pass(lib, ef, dataset, kth):
    """One untimed pass over the queries at this ef, one query per call: (the raw results, the
    ids found per query, recall@K)."""
    lib.set_ef(ef)
    search = lib.single_search()
    raw = [search(q) for q in dataset.queries]
    found = [lib.ids(r) for r in raw]
    recall = recall_at_k(dataset.base, dataset.queries,
                         np.asarray([pad_ids(f, K) for f in found], dtype=np.int64), kth, K)
    return raw, found, recall


def time_single_queries(lib, ef, queries, min_time, qps, cpu_ratio):
    """Times lib's one-query-per-call loop at this ef (timed_passes) and keeps the best QPS and
    process CPU / wall ratio seen under (lib.name, ef) in qps and cpu_ratio."""
    lib.set_ef(ef)
    value, ratio = timed_passes(lib.single_search(), queries, min_time)
    key = (lib.name, ef)
    qps[key] = max(qps.get(key, 0.0), value)
    cpu_ratio[key] = max(cpu_ratio.get(key, 0.0), ratio)


def busy_core_notes(cpu_ratio):
    """Notes for the (name, ef) timings during which the process used more than one core."""
    return [f"{name} ef={ef}: process CPU time was {ratio:.2f}x wall time during single-query "
            f"timing (more than one core busy)"
            for (name, ef), ratio in sorted(cpu_ratio.items()) if ratio > 1.3]


def timed_batches(call, queries, min_time):
    """Repeats one batch call over all the queries until min_time has elapsed; returns
    (QPS, cpu/wall)."""
    count, wall, cpu = 0, 0.0, 0.0
    while True:
        c0, t0 = time.process_time(), time.perf_counter()
        call(queries)
        wall += time.perf_counter() - t0
        cpu += time.process_time() - c0
        count += len(queries)
        if wall >= min_time:
            return count / wall, cpu / wall


def id_matrix(rows, n, k):
    """(len(rows), k) int64 ids: rows padded with -1 to k, ids outside [0, n) replaced by -1."""
    out = np.full((len(rows), k), -1, dtype=np.int64)
    for i, row in enumerate(rows):
        row = np.asarray(row, dtype=np.int64).ravel()[:k]
        out[i, :len(row)] = row
    out[(out < 0) | (out >= n)] = -1
    return out


def measure_dataset(dataset, names, args):
    dim = dataset.base.shape[1]
    n = len(dataset.base)
    queries = list(dataset.queries)  # one contiguous 1-D float32 array per query

    t0 = time.perf_counter()
    gt_ids, kth = exact_neighbours(dataset.base, dataset.queries, K)
    gt_seconds = time.perf_counter() - t0
    print(f"exact ground truth: {gt_seconds:.1f} s", flush=True)

    libraries, notes = load_libraries(names, dim)
    for lib in libraries:
        lib.prepare(n)
    if any(lib.name == "lorqdb" for lib in libraries):
        if LorqdbIndex.ndarray_batch_ok is None:
            LorqdbIndex.ndarray_batch_ok, LorqdbIndex.ndarray_note = probe_lorqdb_ndarray_batch()
        if not LorqdbIndex.ndarray_batch_ok:
            notes.append(LorqdbIndex.ndarray_note)
            print(f"note: {notes[-1]}", flush=True)

    # lorqdb's batch insert is also timed with a list of {"id", "vector"} dicts, into a database
    # of its own that is dropped at once; the dicts are made beforehand, outside the timing.
    dict_seconds, dict_failed, items_seconds, dict_recall = [], False, None, None
    for lib in libraries:
        if lib.name == "lorqdb":
            items_seconds = lib.prepare_items(dataset.base)

    # Builds, interleaved across libraries when repeated; the fastest build is reported and the
    # index of the last one is searched.
    build_seconds = {lib.name: [] for lib in libraries}
    failed = set()
    for repeat in range(args.build_repeats):
        for lib in libraries:
            if lib.name == "lorqdb" and not dict_failed:
                lib.release()  # as before the keyword-array build: one database at a time
                gc.collect()
                t0 = time.perf_counter()
                try:
                    lib.build_dicts(dataset.base, args.threads)
                except Exception as e:  # noqa: BLE001 -- reported, the rest carries on
                    dict_failed = True
                    notes.append(f"lorqdb: batch insert of a list of dicts failed: "
                                 f"{type(e).__name__}: {e}")
                    print(f"note: {notes[-1]}", flush=True)
                else:
                    seconds = time.perf_counter() - t0
                    dict_seconds.append(seconds)
                    print(f"insert lorqdb (list of dicts) {seconds:8.2f} s (repeat {repeat + 1}/"
                          f"{args.build_repeats})", flush=True)
                    if repeat == args.build_repeats - 1:
                        dict_recall = check_dict_build(lib, dataset, kth, notes)
                lib.release_dicts()
            if lib.name in failed:
                continue
            lib.release()
            gc.collect()
            t0 = time.perf_counter()
            try:
                lib.build(dataset.base, args.threads)
            except Exception as e:  # noqa: BLE001 -- reported, the other libraries carry on
                failed.add(lib.name)
                notes.append(f"{lib.name}: build failed: {type(e).__name__}: {e}")
                print(f"note: {notes[-1]}", flush=True)
                continue
            seconds = time.perf_counter() - t0
            build_seconds[lib.name].append(seconds)
            print(f"build {lib.name:<8} {seconds:8.2f} s (repeat {repeat + 1}/"
                  f"{args.build_repeats})", flush=True)
    libraries = [lib for lib in libraries if lib.name not in failed]

    # One untimed pass per ef gives recall (and warms caches).
    recall, lorqdb_single_ids = {}, {}
    for lib in libraries:
        for ef in EF_VALUES:
            raw, found, recall[lib.name, ef] = single_query_pass(lib, ef, dataset, kth)
            if lib.name == "lorqdb":
                lorqdb_single_ids[ef] = id_matrix(found, n, K)
                problems = check_lorqdb_results(raw, dataset, found)
                for p in problems:
                    notes.append(f"lorqdb ef={ef}: {p}")
                    print(f"note: {notes[-1]}", flush=True)

    # Batch search on the build threads: one untimed call per library and ef gives recall (and,
    # for lorqdb, agreement with its single-query answers); it is timed in the rounds below.
    par_recall, par_qps, par_cpu = {}, {}, {}
    par_failed = set()
    for lib in libraries:
        for ef in EF_VALUES:
            lib.set_ef(ef)
            try:
                raw = lib.parallel_batch(dataset.queries, args.threads)
                found = id_matrix(lib.parallel_ids(raw), n, K)
            except Exception as e:  # noqa: BLE001 -- reported, the other libraries carry on
                par_failed.add(lib.name)
                notes.append(f"{lib.name}: batch search failed at ef={ef}: "
                             f"{type(e).__name__}: {e}")
                print(f"note: {notes[-1]}", flush=True)
                break
            par_recall[lib.name, ef] = recall_at_k(dataset.base, dataset.queries, found, kth, K)
            if lib.name == "lorqdb":
                single = lorqdb_single_ids.get(ef)
                if single is not None:
                    differ = int(np.sum(np.any(found != single, axis=1)))
                    if differ:
                        notes.append(f"lorqdb ef={ef}: search_batch returned different ids from "
                                     f"search() for {differ} of {len(queries)} queries (recall "
                                     f"{par_recall[lib.name, ef]:.4f} batch, "
                                     f"{recall[lib.name, ef]:.4f} single)")
                        print(f"note: {notes[-1]}", flush=True)

    # Timed passes in rounds; within a round all libraries run each ef back to back, so background
    # load falls on them alike. The best round is reported. Each library's batch search on the
    # build threads is timed right after its single-query loop, so that the two see the same load.
    qps, cpu_ratio, batch_qps = {}, {}, {}
    for round_ in range(args.rounds):
        for ef in EF_VALUES:
            for lib in libraries:
                time_single_queries(lib, ef, queries, args.min_time, qps, cpu_ratio)
                key = (lib.name, ef)
                if lib.batch is not None:
                    t0 = time.perf_counter()
                    lib.batch(dataset.queries)
                    batch_qps[key] = max(batch_qps.get(key, 0.0),
                                         len(queries) / (time.perf_counter() - t0))
                if lib.name not in par_failed:
                    value, ratio = timed_batches(
                        lambda qs, lib=lib: lib.parallel_batch(qs, args.threads),
                        dataset.queries, args.min_time)
                    if value > par_qps.get(key, 0.0):
                        par_qps[key], par_cpu[key] = value, ratio
        print(f"timing round {round_ + 1}/{args.rounds} done", flush=True)

    if args.threads > 1:
        for lib in libraries:
            ratios = [par_cpu[key] for key in par_cpu if key[0] == lib.name]
            if ratios and float(np.median(ratios)) < 0.75 * args.threads:
                notes.append(f"{lib.name}: median process CPU time / wall time during batch "
                             f"search was {float(np.median(ratios)):.2f} for {args.threads} "
                             f"threads (the cores were not all available to it, or it did not "
                             f"use them)")
                print(f"note: {notes[-1]}", flush=True)

    notes.extend(busy_core_notes(cpu_ratio))

    return {
        "libraries": [lib.name for lib in libraries],
        "versions": {lib.name: lib.version() for lib in libraries},
        "threads_notes": {lib.name: lib.threads_note for lib in libraries},
        "build": {name: min(times) for name, times in build_seconds.items() if times},
        "build_all": build_seconds,
        "recall": recall, "qps": qps, "batch_qps": batch_qps,
        "notes": notes, "gt_seconds": gt_seconds,
        "n": n, "query_count": len(queries),
        "insert_calls": {lib.name: lib.insert_call for lib in libraries},
        "lorqdb_dicts": {"seconds": min(dict_seconds) if dict_seconds else None,
                         "all": dict_seconds, "call": LorqdbIndex.insert_dicts_call,
                         "items_seconds": items_seconds, "recall": dict_recall},
        "parallel_calls": {lib.name: lib.parallel_call for lib in libraries
                           if lib.name not in par_failed},
        "par_recall": par_recall, "par_qps": par_qps, "par_cpu": par_cpu,
    }


def check_dict_build(lib, dataset, kth, notes):
    """Recall@10 of the dict-built lorqdb database at ef CHECK_EF (one untimed batch search), so
    that it can be set against the keyword-built one's; None if the search failed."""
    try:
        raw = lib.dict_db.search_batch(dataset.queries, K, ef=CHECK_EF)
        found = id_matrix(lib.parallel_ids(raw), len(dataset.base), K)
    except Exception as e:  # noqa: BLE001
        notes.append(f"lorqdb: search on the dict-built database failed: {type(e).__name__}: {e}")
        print(f"note: {notes[-1]}", flush=True)
        return None
    value = recall_at_k(dataset.base, dataset.queries, found, kth, K)
    print(f"lorqdb (list of dicts) recall@{K} at ef {CHECK_EF}: {value:.4f}", flush=True)
    return value


# --------------------------------------------------------------------------------------------
# Reporting


def best_at_target(result, name):
    """(smallest ef with recall >= target, recall there, best QPS among such ef, its ef)."""
    ok = [ef for ef in EF_VALUES if result["recall"].get((name, ef), 0.0) >= RECALL_TARGET]
    if not ok:
        return None
    best_ef = max(ok, key=lambda ef: result["qps"][name, ef])
    return ok[0], result["recall"][name, ok[0]], result["qps"][name, best_ef], best_ef


def format_tables(dataset, result, env):
    lines = [f"# ANN benchmark: {dataset.name}", ""]
    lines.extend(data_lines(dataset))
    lines.append(f"- build: {env['threads']} threads "
                 f"({'; '.join(f'{n}: {t}' for n, t in result['threads_notes'].items())}); "
                 f"fastest of {env['build_repeats']} build(s)")
    lines.append(f"- QPS: one query per call from a Python loop, one thread, best of "
                 f"{env['rounds']} round(s) of >= {env['min_time']} s per library and ef; "
                 f"batch QPS = the library's own batch call on one thread, for reference only")
    lines.extend(environment_lines(env, result["versions"]))
    lines.append("")

    lines.append("| library | build s | ef | recall@10 | QPS | batch QPS (ref) |")
    lines.append("|---|---:|---:|---:|---:|---:|")
    for name in result["libraries"]:
        for ef in EF_VALUES:
            batch = result["batch_qps"].get((name, ef))
            lines.append(f"| {name} | {result['build'][name]:.2f} | {ef} | "
                         f"{result['recall'][name, ef]:.4f} | {result['qps'][name, ef]:,.0f} | "
                         f"{f'{batch:,.0f}' if batch else '-'} |")
    lines.append("")

    lines.append(f"QPS at recall@10 >= {RECALL_TARGET}:")
    lines.append("")
    lines.append("| library | smallest ef | recall there | best QPS (ef) |")
    lines.append("|---|---:|---:|---:|")
    for name in result["libraries"]:
        hit = best_at_target(result, name)
        if hit is None:
            lines.append(f"| {name} | not reached | - | - |")
        else:
            lines.append(f"| {name} | {hit[0]} | {hit[1]:.4f} | {hit[2]:,.0f} ({hit[3]}) |")
    lines.append("")

    lines.extend(insert_table(result, env))
    lines.extend(parallel_table(result, env))

    lines.append("Targets:")
    lines.append("")
    lines.extend(f"- {line}" for line in target_lines(result))
    if result["notes"]:
        lines.append("")
        lines.append("Notes:")
        lines.append("")
        lines.extend(f"- {note}" for note in result["notes"])
    return "\n".join(lines) + "\n"


def data_lines(dataset):
    """The data and index lines of a result header."""
    return [f"- data: {dataset.description}",
            f"- index: M = {M}, ef_construction = {EF_CONSTRUCTION}; k = {K}; recall@{K} "
            f"against exact brute force (a hit is any result as close as the true {K}th "
            f"neighbour)"]


def environment_lines(env, versions):
    """The machine, load average, versions, date and environment lines of a result header."""
    lines = [f"- machine: {env['cpu']}, {env['cpus']} CPUs available; load average "
             f"{env['load_start']} at start, {env['load_end']} at end; {env['platform']}",
             f"- versions: {', '.join(f'{n} {v}' for n, v in versions.items())}, "
             f"numpy {np.__version__}, python {platform.python_version()}"
             f"{'; repo HEAD ' + env['commit'] if env['commit'] else ''}",
             f"- date: {env['date']}"]
    if _REMOVED_OVERRIDES:
        lines.append(f"- removed from the environment: "
                     f"{', '.join(f'{k}={v}' for k, v in _REMOVED_OVERRIDES.items())}")
    return lines


def insert_rates(result):
    """[(library, form label, call, best seconds, vectors/s)] for the batch insert table."""
    rows, n = [], result["n"]
    for name in result["libraries"]:
        if name == "lorqdb":
            d = result["lorqdb_dicts"]
            if d["seconds"]:
                rows.append(("lorqdb", "list of dicts", d["call"], d["seconds"],
                             n / d["seconds"]))
            rows.append(("lorqdb", "keyword arrays", result["insert_calls"][name],
                         result["build"][name], n / result["build"][name]))
        else:
            rows.append((name, "bulk add", result["insert_calls"][name], result["build"][name],
                         n / result["build"][name]))
    return rows


def insert_table(result, env):
    rows = insert_rates(result)
    hnsw = next((r[4] for r in rows if r[0] == "hnswlib"), None)
    lines = [f"Batch insert throughput ({result['n']:,} vectors into an empty index, "
             f"{env['threads']} threads, fastest of {env['build_repeats']}; the keyword-array "
             f"and peer rows are the builds above):", ""]
    lines.append("| library | input | call | seconds | vectors/s | / hnswlib |")
    lines.append("|---|---|---|---:|---:|---:|")
    for name, form, call, seconds, rate in rows:
        vs = f"{rate / hnsw:.2f}x" if hnsw else "-"
        lines.append(f"| {name} | {form} | `{call}` | {seconds:.2f} | {rate:,.0f} | {vs} |")
    lines.append("")
    d = result.get("lorqdb_dicts", {})
    if d.get("items_seconds") is not None and d.get("seconds"):
        extra = (f"making the list of {result['n']:,} dicts took {d['items_seconds']:.2f} s "
                 f"before the timing (not included)")
        if d.get("recall") is not None and ("lorqdb", CHECK_EF) in result["recall"]:
            extra += (f"; recall@{K} at ef {CHECK_EF}: dict-built {d['recall']:.4f}, "
                      f"keyword-built {result['recall']['lorqdb', CHECK_EF]:.4f}")
        lines.append(f"lorqdb list of dicts: {extra}.")
        lines.append("")
    if LorqdbIndex.ndarray_batch_ok is False and "lorqdb" in result["libraries"]:
        lines.append("lorqdb keyword arrays: given list(base) instead of the 2-D array (see "
                     "notes).")
        lines.append("")
    return lines


def parallel_table(result, env):
    names = [n for n in result["libraries"] if n in result["parallel_calls"]]
    if not names:
        return []
    lines = [f"Batch search throughput ({result['query_count']:,} queries per call, k = {K}, "
             f"{env['threads']} threads, best of {env['rounds']} round(s) of >= "
             f"{env['min_time']} s; loop QPS = the single-thread one-query-per-call QPS above):",
             ""]
    lines.append("| library | ef | recall@10 | batch QPS | CPU / wall | loop QPS | batch / loop |")
    lines.append("|---|---:|---:|---:|---:|---:|---:|")
    for name in names:
        for ef in EF_VALUES:
            key = (name, ef)
            if key not in result["par_qps"]:
                continue
            batch, loop = result["par_qps"][key], result["qps"].get(key)
            lines.append(f"| {name} | {ef} | {result['par_recall'][key]:.4f} | {batch:,.0f} | "
                         f"{result['par_cpu'][key]:.2f} | {f'{loop:,.0f}' if loop else '-'} | "
                         f"{f'{batch / loop:.2f}x' if loop else '-'} |")
    lines.append("")
    lines.append("Calls: " + "; ".join(f"{n}: `{result['parallel_calls'][n]}`" for n in names)
                 + ".")
    lines.append("")
    if "lorqdb" in names and "hnswlib" in names:
        lines.append("| ef | lorqdb search_batch QPS | hnswlib knn_query QPS | lorqdb / hnswlib |")
        lines.append("|---:|---:|---:|---:|")
        for ef in EF_VALUES:
            a, b = result["par_qps"].get(("lorqdb", ef)), result["par_qps"].get(("hnswlib", ef))
            if a and b:
                lines.append(f"| {ef} | {a:,.0f} | {b:,.0f} | {a / b:.2f}x |")
        lines.append("")
    return lines


def target_lines(result):
    names = result["libraries"]
    out = []
    if "lorqdb" not in names or "hnswlib" not in names:
        out.append("build and QPS: not evaluated: needs both lorqdb and hnswlib")
    else:
        out.extend(search_target_lines(result))
        out.extend(insert_target_lines(result))
    if "lorqdb" in names:
        out.extend(batch_search_target_lines(result))
    return out


def search_target_lines(result):
    out = []
    ours, theirs = result["build"]["lorqdb"], result["build"]["hnswlib"]
    ratio = ours / theirs
    out.append(f"build: lorqdb {ours:.2f} s / hnswlib {theirs:.2f} s = {ratio:.2f}x "
               f"(target <= {BUILD_RATIO_TARGET}x): "
               f"{'MET' if ratio <= BUILD_RATIO_TARGET else 'NOT MET'}")
    a, b = best_at_target(result, "lorqdb"), best_at_target(result, "hnswlib")
    if a is None:
        out.append(f"QPS at recall >= {RECALL_TARGET}: NOT MET (lorqdb never reaches "
                   f"{RECALL_TARGET})")
    elif b is None:
        out.append(f"QPS at recall >= {RECALL_TARGET}: MET (hnswlib never reaches "
                   f"{RECALL_TARGET}; lorqdb {a[2]:,.0f} QPS at ef {a[3]})")
    else:
        ratio = a[2] / b[2]
        out.append(f"QPS at recall >= {RECALL_TARGET}: lorqdb {a[2]:,.0f} (ef {a[3]}) / hnswlib "
                   f"{b[2]:,.0f} (ef {b[3]}) = {ratio:.2f}x (target >= {QPS_RATIO_TARGET}x): "
                   f"{'MET' if ratio >= QPS_RATIO_TARGET else 'NOT MET'}")
        # The ef grid is coarse and the libraries reach different recall at the same ef, so also
        # compare with hnswlib's curve read at lorqdb's recall.
        lorq_recall = result["recall"]["lorqdb", a[3]]
        theirs_there = interpolated_qps(result, "hnswlib", lorq_recall)
        if theirs_there is not None:
            out.append(f"informative, not a target: hnswlib interpolated to lorqdb's recall "
                       f"{lorq_recall:.4f} gives {theirs_there:,.0f} QPS; lorqdb "
                       f"{a[2]:,.0f} = {a[2] / theirs_there:.2f}x")
    return out


def insert_target_lines(result):
    rates = {(name, form): rate for name, form, _, _, rate in insert_rates(result)}
    theirs = rates["hnswlib", "bulk add"]
    out = []
    for form in ("list of dicts", "keyword arrays"):
        ours = rates.get(("lorqdb", form))
        if ours is None:
            out.append(f"batch insert ({form}): NOT MET (no measurement; see notes)")
            continue
        ratio = ours / theirs
        out.append(f"batch insert ({form}): lorqdb {ours:,.0f} vectors/s / hnswlib add_items "
                   f"{theirs:,.0f} = {ratio:.2f}x (target >= {INSERT_RATIO_TARGET}x): "
                   f"{'MET' if ratio >= INSERT_RATIO_TARGET else 'NOT MET'}")
    return out


def batch_search_target_lines(result):
    ratios = [(ef, result["par_qps"][key] / result["qps"][key]) for ef in EF_VALUES
              for key in [("lorqdb", ef)] if key in result["par_qps"] and key in result["qps"]]
    if not ratios:
        return ["batch search: NOT MET (lorqdb search_batch not measured; see notes)"]
    low = [ef for ef, r in ratios if r < BATCH_SPEEDUP_TARGET]
    listed = ", ".join(f"ef {ef} {r:.2f}x" for ef, r in ratios)
    verdict = "MET" if not low else f"NOT MET (below at ef {', '.join(map(str, low))})"
    return [f"batch search: lorqdb search_batch QPS / its single-thread loop QPS: {listed} "
            f"(target >= {BATCH_SPEEDUP_TARGET}x at every ef): {verdict}"]


def interpolated_qps(result, name, recall):
    """QPS of a library at the given recall, log-linear between its two bracketing ef points;
    None outside the recall range it covered."""
    return qps_at_recall([(result["recall"][name, ef], result["qps"][name, ef])
                          for ef in EF_VALUES], recall)


def save_plot(dataset, result, env, path):
    markers = {"lorqdb": "o", "hnswlib": "s", "faiss": "^", "usearch": "D"}
    curves = [{"label": f"{name} (build {result['build'][name]:.1f} s)",
               "recall": [result["recall"][name, ef] for ef in EF_VALUES],
               "qps": [result["qps"][name, ef] for ef in EF_VALUES],
               "marker": markers.get(name, "o"), "bold": name == "lorqdb",
               "points": [f"ef {ef}" for ef in EF_VALUES] if name == "lorqdb" else None}
              for name in result["libraries"]]
    return plot_recall_qps(
        path, curves,
        f"{dataset.name}: {len(dataset.base):,} x {dataset.base.shape[1]}, M={M}, "
        f"ef_construction={EF_CONSTRUCTION}",
        f"load average {env['load_start']} / {env['load_end']}; {env['date']}", K,
        recall_line=RECALL_TARGET)


# --------------------------------------------------------------------------------------------


def add_run_arguments(parser):
    """The options ann.py shares with the scripts built on it: data and results folders, the
    synthetic seed, build threads and the timing rounds."""
    parser.add_argument("--data-root", type=Path, default=DEFAULT_DATA_ROOT)
    parser.add_argument("--results-dir", type=Path, default=DEFAULT_RESULTS_DIR)
    parser.add_argument("--seed", type=int, default=20240611, help="synthetic data seed")
    parser.add_argument("--threads", type=int, default=2, help="build threads")
    parser.add_argument("--rounds", type=int, help="timing rounds, best reported "
                        "(default 3; 1 with --quick)")
    parser.add_argument("--min-time", type=float, help="seconds of queries per library (or "
                        "configuration), ef and round (default 0.3; 0.1 with --quick)")


def main():
    parser = doc_parser(__doc__)
    parser.add_argument("--quick", action="store_true",
                        help="smoke run: 20,000 synthetic vectors, one build, one timing round")
    parser.add_argument("--datasets", help="comma-separated: mnist, synthetic and any vector set "
                        "found under --data-root (default: all)")
    parser.add_argument("--libraries", default=",".join(ALL_LIBRARIES),
                        help=f"comma-separated subset of {','.join(ALL_LIBRARIES)}")
    parser.add_argument("--synthetic-n", type=int, help="synthetic base vectors "
                        "(default 100,000; 20,000 with --quick)")
    parser.add_argument("--build-repeats", type=int, help="builds per library, fastest reported "
                        "(default 2; 1 with --quick)")
    add_run_arguments(parser)
    args = parser.parse_args()
    quick_defaults(args, synthetic_n=(20_000, 100_000), build_repeats=(1, 2), rounds=(1, 3),
                   min_time=(0.1, 0.3))
    if min(args.build_repeats, args.rounds, args.threads) < 1 or args.synthetic_n <= K:
        sys.exit("--build-repeats, --rounds and --threads must be >= 1, --synthetic-n > k")

    confine_cpus(args.threads)

    names = parse_list(args.libraries, ALL_LIBRARIES, "libraries")
    extra, no_vectors = discover_vector_sets(args.data_root)
    known = ["mnist", "synthetic"] + [name for name, _, _ in extra]
    wanted = parse_list(args.datasets, known, "datasets") if args.datasets else known
    if no_vectors and not args.datasets:
        print(f"note: no vectors file in {', '.join(no_vectors)} under {args.data_root} "
              f"(text corpora); skipped", flush=True)

    args.results_dir.mkdir(parents=True, exist_ok=True)
    commit = repo_commit()
    summary = []
    for name in wanted:
        if name == "mnist":
            dataset, problem = load_mnist(args.data_root)
            if dataset is None:
                print(f"note: mnist skipped: {problem}", flush=True)
                continue
        elif name == "synthetic":
            dataset = make_synthetic(args.synthetic_n, 128, QUERY_COUNT, 100, 0.35, args.seed)
        else:
            _, folder, files = next(e for e in extra if e[0] == name)
            try:
                dataset = load_vector_set(name, folder, files)
            except (OSError, ValueError) as e:
                print(f"note: {name} skipped: {e}", flush=True)
                continue

        print(f"\n=== {dataset.name}: {dataset.description}", flush=True)
        env = {"threads": args.threads, "build_repeats": args.build_repeats,
               "rounds": args.rounds, "min_time": args.min_time, **run_facts(commit),
               "load_start": load_average()}
        result = measure_dataset(dataset, names, args)
        env["load_end"] = load_average()
        if not result["libraries"]:
            print("note: no library ran", flush=True)
            continue

        write_report(args.results_dir, f"ann_{dataset.name}", format_tables(dataset, result, env),
                     lambda path: save_plot(dataset, result, env, path))
        summary.append((dataset.name, target_lines(result)))

    if summary:
        print("\n=== targets")
        for name, lines in summary:
            for line in lines:
                print(f"{name}: {line}")


if __name__ == "__main__":
    main()
