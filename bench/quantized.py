#!/usr/bin/env python3
"""Quantized graph search: lorqdb at full precision and with SQ8 codes against faiss and usearch.

Every configuration builds a graph index (M = 16, ef_construction = 100, L2) over the base vectors
with two threads, then answers every query once per ef with k = 10, one query per call from a
Python loop on one thread:

  lorqdb full     lorqdb.open(path, ..., quantization=None)
  lorqdb SQ8 oO   lorqdb.open(path, ..., quantization=True, oversample=O) for O in 1, 2, 3: one
                  database built once, flushed and closed, then opened once per oversample (from a
                  copy of its files, so that all are open side by side)
  faiss SQ8       faiss.IndexHNSWSQ(d, ScalarQuantizer.QT_8bit, 16), efConstruction = 100,
                  trained on the base vectors (the training is part of the build time)
  usearch i8      usearch Index(metric="l2sq", dtype="i8", connectivity=16, expansion_add=100)

Reported per dataset: build seconds; index bytes per vector (lorqdb: its graph segment files after
flush(); faiss: serialize_index; usearch: the file save() writes), next to the bytes of one vector
(d x 4 at full precision, d with 8-bit codes); recall@10 against an exact ranking and QPS for each
ef; and the QPS of every configuration read at the recall of the others (log-linear between ef
points), with the ratios lorqdb SQ8 / lorqdb full and lorqdb SQ8 / the better of faiss and usearch.

Datasets (loaders of ann.py):
  mnist        MNIST test images (../shared/data/mnist-test), 9,000 base / 1,000 queries, 784-d
  20ng-minilm  ../shared/data/20ng-minilm base.npy / queries.npy (first 1,000), 384-d unit vectors
  synthetic    ann.py's 100,000 x 128 clustered set (100 centres, spread 0.35, same seed)

Results go to bench/results/quantized_<dataset>.md (the printed tables) and .png (recall against
QPS).

    python bench/quantized.py [--quick] [--datasets mnist,synthetic] [--libraries lorqdb,faiss]
"""

import gc
import math
import shutil
import sys
import tempfile
import time
from pathlib import Path

# ann before NumPy: ann removes OpenBLAS overrides from the environment before NumPy loads.
from ann import (
    EF_CONSTRUCTION, K, M, QUERY_COUNT, Dataset, FaissIndex, LorqdbIndex, UsearchIndex,
    add_run_arguments, busy_core_notes, check_lorqdb_results, data_lines, environment_lines,
    exact_neighbours, load_mnist, load_vector_set, make_synthetic, single_query_pass,
    time_single_queries)
import numpy as np  # noqa: I001 -- after ann, see above
from benchutil import (
    confine_cpus, doc_parser, load_average, parse_list, plot_recall_qps, qps_at_recall,
    quick_defaults, recall_qps_frontier, repo_commit, run_facts, write_report)

EF_VALUES = (10, 16, 32, 64, 128, 256, 512)
OVERSAMPLES = (1.0, 2.0, 3.0)
ALL_LIBRARIES = ("lorqdb", "lorqdb-sq8", "faiss", "usearch")
DATASETS = ("mnist", "20ng-minilm", "synthetic")
PIP_NAMES = {"lorqdb": "lorqdb (./scripts/setup)", "lorqdb-sq8": "lorqdb (./scripts/setup)",
             "faiss": "faiss-cpu", "usearch": "usearch"}
SYNTHETIC = {"dim": 128, "centres": 100, "spread": 0.35}  # as in ann.py


def oversample_label(o):
    return f"{o:g}"


# --------------------------------------------------------------------------------------------
# Configurations: ann.py's adapters (set_ef, single_search, ids, version) with a name, the
# library they belong to, the bytes of one stored vector and the sizes of the built index.


class LorqdbDisk(LorqdbIndex):
    """A lorqdb database on disk under `folder`. It is built, flushed and closed, its files are
    measured, and it is opened again for searching, so that every lorqdb row searches a graph
    loaded from its segment files."""

    def __init__(self, dim, folder, quantized, oversample=None):
        super().__init__(dim)
        self.folder = Path(folder)
        self.quantized = quantized
        self.oversample = oversample
        self.name = (f"lorqdb SQ8 o{oversample_label(oversample)}" if quantized
                     else "lorqdb full")
        self.library = "lorqdb-sq8" if quantized else "lorqdb"

    def vector_bytes(self):
        return self.dim if self.quantized else 4 * self.dim

    def open_db(self):
        return self.lorqdb.open(str(self.folder / "db.lorq"), dimensions=self.dim, m=M,
                                ef_construction=EF_CONSTRUCTION, metric="l2",
                                quantization=True if self.quantized else None,
                                oversample=self.oversample)

    def build(self, base, threads):
        self.prepare(len(base))
        self.folder.mkdir(parents=True, exist_ok=True)
        self.db = self.open_db()
        written = self.db.set(ids=self.keys, vectors=base)
        if written != len(base):
            raise RuntimeError(f"lorqdb set() wrote {written} of {len(base)} records")

    def save(self):
        """flush() and close(); returns the facts to report: flush seconds, the bytes of the
        graph segment files and of all the database's files."""
        t0 = time.perf_counter()
        self.db.flush()
        facts = {"flush": time.perf_counter() - t0}
        self.db.close()
        self.db = None
        segments = sorted((self.folder / "db.segments").glob("segment_*.bin"))
        facts["files_bytes"] = sum(p.stat().st_size for p in self.folder.rglob("*")
                                   if p.is_file())
        facts["index_bytes"] = sum(p.stat().st_size for p in segments) if segments else None
        facts["index_from"] = f"db.segments/segment_*.bin after flush() ({len(segments)} file(s))"
        return facts

    def reopen(self):
        """Opens the saved database; returns the facts to report: the seconds it took, what
        info() says of it and its bytes in memory."""
        gc.collect()
        t0 = time.perf_counter()
        self.db = self.open_db()
        facts = {"open": time.perf_counter() - t0}
        info = self.db.info()
        facts["info"] = {key: info[key] for key in ("quantization", "frozen_segment_count")
                         if key in info}
        if "graph_bytes" in info and "vector_bytes" in info:
            facts["memory"] = (info["graph_bytes"], info["vector_bytes"])
        return facts

    def walk_ef(self, ef):
        """The ef of the graph walk: a rescoring search fetches ceil(k x oversample) candidates
        and walks with at least that many."""
        if not self.quantized:
            return ef
        return max(ef, K, math.ceil(K * self.oversample))


class EightBitCodes:
    def vector_bytes(self):
        return self.dim


class FaissSQ8(EightBitCodes, FaissIndex):
    name = "faiss SQ8"
    library = "faiss"

    def build(self, base, threads):
        self.faiss.omp_set_num_threads(threads)
        try:
            self.index = self.faiss.IndexHNSWSQ(self.dim, self.faiss.ScalarQuantizer.QT_8bit, M)
            self.index.hnsw.efConstruction = EF_CONSTRUCTION
            self.index.train(base)
            self.index.add(base)
        finally:
            self.faiss.omp_set_num_threads(1)

    def save(self):
        return {"index_bytes": len(self.faiss.serialize_index(self.index)),
                "index_from": "len(faiss.serialize_index(index))"}


class UsearchI8(EightBitCodes, UsearchIndex):
    name = "usearch i8"
    library = "usearch"

    def build(self, base, threads):
        self.prepare(len(base))
        self.index = self.Index(ndim=self.dim, metric="l2sq", dtype="i8", connectivity=M,
                                expansion_add=EF_CONSTRUCTION, expansion_search=EF_VALUES[0])
        self.index.add(self.keys, base, threads=threads)
        self.sample = np.array(base[:8])

    def save(self):
        with tempfile.TemporaryDirectory(prefix="quantized-usearch-") as folder:
            path = Path(folder) / "index.usearch"
            self.index.save(str(path))
            size = path.stat().st_size
        return {"index_bytes": size, "index_from": "the file index.save() writes",
                "memory": self.index.memory_usage, "note": self.code_note()}

    def code_note(self):
        """What the stored codes of the first rows look like, when they are those rows scaled to
        unit length: then distances between codes no longer see the vectors' lengths."""
        stored = np.asarray(self.index.get(self.keys[:len(self.sample)], dtype="i8"),
                            dtype=np.float64).reshape(self.sample.shape)
        norms = np.linalg.norm(self.sample, axis=1, keepdims=True)
        scaled = 127.0 * self.sample / np.where(norms > 0, norms, 1.0)
        unit = float(np.abs(stored - scaled).max())
        lengths = norms.ravel()
        if unit <= 1.0 and float(lengths.max() - lengths.min()) > 1e-3 * float(lengths.max()):
            return (f"usearch i8: index.get() of the first {len(lengths)} rows gives the rows "
                    f"scaled to unit length x 127 (within {unit:.2f}), though their lengths "
                    f"range from {lengths.min():.3g} to {lengths.max():.3g}: its codes drop the "
                    f"vector lengths that L2 ranks by here")
        return None


# --------------------------------------------------------------------------------------------
# Data


def load_dataset(name, args):
    if name == "mnist":
        dataset, problem = load_mnist(args.data_root)
        if dataset is None:
            return None, problem
    elif name == "synthetic":
        dataset = make_synthetic(args.synthetic_n, SYNTHETIC["dim"], QUERY_COUNT,
                                 SYNTHETIC["centres"], SYNTHETIC["spread"], args.seed)
    else:
        folder = args.data_root / name
        files = sorted(p for p in folder.glob("*") if p.suffix in (".npy", ".fvecs"))
        if not files:
            return None, f"no .npy or .fvecs file in {folder}"
        try:
            dataset = load_vector_set(name, folder, files)
        except (OSError, ValueError) as e:
            return None, str(e)
    base = dataset.base[:args.base_limit or None]
    queries = dataset.queries[:args.queries or None]
    if len(base) < len(dataset.base) or len(queries) < len(dataset.queries):
        dataset = Dataset(dataset.name, base, queries,
                          f"{dataset.description}; this run: the first {len(base):,} base and "
                          f"first {len(queries):,} queries")
    return dataset, None


# --------------------------------------------------------------------------------------------
# Measurement


def make_configs(names, dim, oversamples, folder, notes):
    """The configurations to run, in table order, and the lorqdb SQ8 ones (built once)."""
    configs, sq8 = [], []
    try:
        if "lorqdb" in names:
            configs.append(LorqdbDisk(dim, folder / "full", quantized=False))
        if "lorqdb-sq8" in names:
            sq8 = [LorqdbDisk(dim, folder / f"sq8-o{oversample_label(o)}", quantized=True,
                              oversample=o) for o in oversamples]
            configs.extend(sq8)
    except ImportError as e:
        notes.append(f"lorqdb skipped: not installed ({e}); pip install {PIP_NAMES['lorqdb']}")
        print(f"note: {notes[-1]}", flush=True)
        configs, sq8 = [], []
    for name, cls in (("faiss", FaissSQ8), ("usearch", UsearchI8)):
        if name in names:
            try:
                configs.append(cls(dim))
            except ImportError as e:
                notes.append(f"{name} skipped: not installed ({e}); pip install "
                             f"{PIP_NAMES[name]}")
                print(f"note: {notes[-1]}", flush=True)
    return configs, sq8


def build_all(configs, sq8, base, threads, notes):
    """Builds every configuration once and measures it. The lorqdb databases are flushed and
    closed, then opened again; the SQ8 one is built once and its files are copied for each
    further oversample, so that all are open side by side (a database is locked by the handle
    that opens it). Returns {name: facts} and the configurations that built."""
    n = len(base)
    facts, failed = {}, set()
    for config in [c for c in configs if c not in sq8[1:]]:
        gc.collect()
        t0 = time.perf_counter()
        try:
            config.build(base, threads)
        except Exception as e:  # noqa: BLE001 -- reported, the others carry on
            notes.append(f"{config.name}: build failed: {type(e).__name__}: {e}")
            print(f"note: {notes[-1]}", flush=True)
            failed.update(c.name for c in (sq8 if config in sq8 else [config]))
            continue
        fact = {"build": time.perf_counter() - t0, "vector_bytes": config.vector_bytes()}
        fact.update(config.save())
        facts[config.name] = fact
        print(f"build {config.name:<16} {fact['build']:8.2f} s"
              + (f", flush {fact['flush']:.2f} s" if "flush" in fact else "")
              + (f", {fact['index_bytes'] / n:,.1f} index bytes/vector"
                 if fact["index_bytes"] else ""), flush=True)
        if fact["index_bytes"] is None:
            notes.append(f"{config.name}: no graph segment file after flush()")
        if fact.get("note"):
            notes.append(fact["note"])

    if sq8 and sq8[0].name not in failed:
        for config in sq8[1:]:
            shutil.copytree(sq8[0].folder, config.folder)
            facts[config.name] = dict(facts[sq8[0].name], built_as=sq8[0].name)

    for config in configs:
        if isinstance(config, LorqdbDisk) and config.name not in failed:
            try:
                facts[config.name].update(config.reopen())
            except Exception as e:  # noqa: BLE001
                notes.append(f"{config.name}: open after flush failed: {type(e).__name__}: {e}")
                print(f"note: {notes[-1]}", flush=True)
                failed.add(config.name)
                continue
            fact = facts[config.name]
            print(f"open  {config.name:<16} {fact['open']:8.2f} s", flush=True)
            if fact["open"] > 0.25 * fact["build"]:
                notes.append(f"{config.name}: opening the flushed database took "
                             f"{fact['open']:.2f} s, against {fact['build']:.2f} s for the build")
    return facts, [c for c in configs if c.name not in failed]


def measure_dataset(dataset, names, args):
    n = len(dataset.base)
    queries = list(dataset.queries)
    notes = []

    t0 = time.perf_counter()
    _, kth = exact_neighbours(dataset.base, dataset.queries, K)
    gt_seconds = time.perf_counter() - t0
    print(f"exact ground truth: {gt_seconds:.1f} s", flush=True)

    with tempfile.TemporaryDirectory(prefix="quantized-", dir=args.tmp_dir) as folder:
        configs, sq8 = make_configs(names, dataset.base.shape[1], args.oversample, Path(folder),
                                    notes)
        facts, configs = build_all(configs, sq8, dataset.base, args.threads, notes)

        # One untimed pass per ef gives recall (and warms caches); ef outermost, so that the
        # configurations take turns.
        recall = {}
        for ef in args.ef:
            for config in configs:
                raw, found, recall[config.name, ef] = single_query_pass(config, ef, dataset, kth)
                if isinstance(config, LorqdbDisk):
                    for problem in check_lorqdb_results(raw, dataset, found):
                        notes.append(f"{config.name} ef={ef}: {problem}")
                        print(f"note: {notes[-1]}", flush=True)

        # Timed passes in rounds; within a round every configuration runs each ef back to back,
        # so that background load falls on them alike. The best round is reported.
        qps, cpu_ratio = {}, {}
        for round_ in range(args.rounds):
            for ef in args.ef:
                for config in configs:
                    time_single_queries(config, ef, queries, args.min_time, qps, cpu_ratio)
            print(f"timing round {round_ + 1}/{args.rounds} done", flush=True)

        versions = {}
        for config in configs:
            versions.setdefault(config.library.split("-")[0], config.version())
        for config in configs:
            if isinstance(config, LorqdbDisk):
                config.db.close()
                config.db = None

    notes.extend(busy_core_notes(cpu_ratio))
    return {
        "configs": [c.name for c in configs],
        "walk_ef": {(c.name, ef): c.walk_ef(ef) for c in configs if isinstance(c, LorqdbDisk)
                    for ef in args.ef},
        "facts": facts, "recall": recall, "qps": qps, "ef": tuple(args.ef),
        "versions": versions, "notes": notes, "gt_seconds": gt_seconds,
        "n": n, "dim": dataset.base.shape[1], "query_count": len(queries),
    }


# --------------------------------------------------------------------------------------------
# Reporting


def curve(result, name):
    return [(result["recall"][name, ef], result["qps"][name, ef]) for ef in result["ef"]]


def beaten(result, name, ef):
    """Whether another ef of the same configuration has at least this recall and more QPS."""
    return (result["recall"][name, ef], result["qps"][name, ef]) not in \
        recall_qps_frontier(curve(result, name))


def qps_text(result, name, ef):
    return f"{result['qps'][name, ef]:,.0f}" + (" *" if beaten(result, name, ef) else "")


def number(value):
    return "-" if value is None else f"{value:,.0f}"


def ratio(ours, theirs):
    return "-" if ours is None or theirs is None else f"{ours / theirs:.2f}x"


def sq8_names(result):
    return [name for name in result["configs"] if name.startswith("lorqdb SQ8")]


def peer_names(result):
    return [name for name in result["configs"] if not name.startswith("lorqdb")]


def best_peer(result, recall):
    """(QPS, name) of the faster peer at this recall; (None, None) when no peer reaches it."""
    found = [(value, name) for name in peer_names(result)
             for value in [qps_at_recall(curve(result, name), recall)] if value is not None]
    return max(found) if found else (None, None)


def build_table(result, env):
    n = result["n"]
    lines = [f"Build with {env['threads']} threads (lorqdb: its process-wide pool, on the "
             f"{env['cpus']} CPU(s) the process may use), and bytes per vector:", ""]
    lines.append("| configuration | build s | flush s | open s | index bytes / vector | "
                 "vector bytes / node | all files / vector | in memory / vector |")
    lines.append("|---|---:|---:|---:|---:|---:|---:|---:|")
    for name in result["configs"]:
        f = result["facts"][name]
        build = f"{f['build']:.2f}" + (f" (= {f['built_as']})" if "built_as" in f else "")
        cells = [f"{f[key]:.2f}" if key in f else "-" for key in ("flush", "open")]
        cells.append(f"{f['index_bytes'] / n:,.1f}" if f["index_bytes"] else "-")
        cells.append(f"{f['vector_bytes']:,}")
        cells.append(f"{f['files_bytes'] / n:,.1f}" if "files_bytes" in f else "-")
        memory = f.get("memory")
        if isinstance(memory, tuple):
            cells.append(f"{memory[0] / n:,.1f} graph + {memory[1] / n:,.1f} vectors")
        else:
            cells.append(f"{memory / n:,.1f}" if memory else "-")
        lines.append(f"| {name} | {build} | " + " | ".join(cells) + " |")
    lines.append("")
    sources = {}
    for name in result["configs"]:
        sources.setdefault(result["facts"][name]["index_from"], []).append(name)
    lines.append("Index bytes / vector: " + "; ".join(
        f"{', '.join(names)}: {how}" for how, names in sources.items()) + f", divided by n = "
        f"{n:,}. Vector bytes / node: the size of one stored vector (d x 4 at full precision, "
        f"d with 8-bit codes), for reference. All files: every file of the lorqdb database "
        f"after flush(). In memory: lorqdb info()['graph_bytes'] and ['vector_bytes'] after "
        f"opening; usearch index.memory_usage.")
    lines.append("")
    return lines


def sweep_table(result):
    lines = ["| configuration | ef | walk ef | recall@10 | QPS |", "|---|---:|---:|---:|---:|"]
    for name in result["configs"]:
        for ef in result["ef"]:
            walk = result["walk_ef"].get((name, ef))
            lines.append(f"| {name} | {ef} | {'-' if walk is None else walk} | "
                         f"{result['recall'][name, ef]:.4f} | {qps_text(result, name, ef)} |")
    lines.append("")
    lines.append("\\* another ef of the same configuration reached at least this recall with more "
                 "QPS; such points are left out when a curve is read at a given recall.")
    lines.append("")
    return lines


def matched_sq8_table(result):
    """The other configurations read at the recall of each lorqdb SQ8 point."""
    others = [name for name in result["configs"] if name not in sq8_names(result)]
    full = "lorqdb full" if "lorqdb full" in others else None
    peers = peer_names(result)
    lines = ["At lorqdb SQ8's recall points: QPS of the other configurations read at that "
             "recall (log-linear between their ef points; - = outside their range); ratios of "
             "lorqdb SQ8's QPS there to lorqdb full and to the faster of "
             f"{' and '.join(peers) if peers else 'the peers (none ran)'}:", ""]
    lines.append("| lorqdb SQ8 | ef | recall@10 | QPS | " + " | ".join(others) +
                 " | SQ8 / full | SQ8 / peer |")
    lines.append("|---|---:|---:|---:|" + "---:|" * len(others) + "---:|---|")
    for name in sq8_names(result):
        points = curve(result, name)
        for ef in result["ef"]:
            r = result["recall"][name, ef]
            ours = qps_at_recall(points, r)
            cells = [number(qps_at_recall(curve(result, other), r)) for other in others]
            full_qps = qps_at_recall(curve(result, full), r) if full else None
            peer_qps, peer = best_peer(result, r)
            lines.append(f"| {name.removeprefix('lorqdb SQ8 ')} | {ef} | {r:.4f} | "
                         f"{qps_text(result, name, ef)} | " + " | ".join(cells) +
                         f" | {ratio(ours, full_qps)} | {ratio(ours, peer_qps)}"
                         f"{f' ({peer})' if peer else ''} |")
    lines.append("")
    return lines


def matched_others_table(result):
    """Each lorqdb SQ8 configuration read at the recall of the other configurations' points."""
    sq8 = sq8_names(result)
    others = [name for name in result["configs"] if name not in sq8]
    lines = ["At the other configurations' recall points: lorqdb SQ8's QPS read at that recall, "
             "and its ratio to the configuration's QPS there:", ""]
    lines.append("| configuration | ef | recall@10 | QPS | " +
                 " | ".join(name.removeprefix("lorqdb ") for name in sq8) + " |")
    lines.append("|---|---:|---:|---:|" + "---:|" * len(sq8))
    for name in others:
        points = curve(result, name)
        for ef in result["ef"]:
            r = result["recall"][name, ef]
            theirs = qps_at_recall(points, r)
            cells = []
            for s in sq8:
                ours = qps_at_recall(curve(result, s), r)
                cells.append("-" if ours is None else f"{ours:,.0f} ({ratio(ours, theirs)})")
            lines.append(f"| {name} | {ef} | {r:.4f} | {qps_text(result, name, ef)} | "
                         + " | ".join(cells) + " |")
    lines.append("")
    return lines


def format_tables(dataset, result, env):
    lines = [f"# Quantized graph search: {dataset.name}", ""]
    lines.extend(data_lines(dataset))
    lines.append("- configurations: lorqdb full = `lorqdb.open(path, quantization=None)`; lorqdb "
                 "SQ8 oO = `quantization=True, oversample=O` (built once, flushed, closed and "
                 "opened once per oversample, from a copy of its files); every lorqdb row "
                 "searches a database opened after flush(); faiss SQ8 = `IndexHNSWSQ(d, "
                 "ScalarQuantizer.QT_8bit, M)` with `hnsw.efConstruction`, trained on the base "
                 "vectors (in the build time); usearch i8 = `Index(metric=\"l2sq\", dtype=\"i8\", "
                 "connectivity=M, expansion_add=ef_construction)`")
    lines.append(f"- QPS: one query per call from a Python loop, one thread, best of "
                 f"{env['rounds']} round(s) of >= {env['min_time']} s per configuration and ef, "
                 f"the configurations taking turns at each ef; walk ef = the ef of lorqdb's graph "
                 f"walk, at least the ceil(k x oversample) candidates a rescoring search fetches")
    lines.extend(environment_lines(env, result["versions"]))
    infos = [f"{name}: {result['facts'][name]['info']}" for name in result["configs"]
             if result["facts"][name].get("info")]
    if infos:
        lines.append(f"- lorqdb info() after opening: {'; '.join(infos)}")
    lines.append("")
    lines.extend(build_table(result, env))
    lines.extend(sweep_table(result))
    if sq8_names(result):
        lines.extend(matched_sq8_table(result))
        lines.extend(matched_others_table(result))
    if result["notes"]:
        lines.append("Notes:")
        lines.append("")
        lines.extend(f"- {note}" for note in result["notes"])
    return "\n".join(lines) + "\n"


def save_plot(dataset, result, env, path):
    markers = {"lorqdb full": "o", "faiss SQ8": "^", "usearch i8": "D"}
    markers.update(zip(sq8_names(result), "sPXv<>"))
    curves = []
    for name in result["configs"]:
        points = curve(result, name)
        label = f"{name} (build {result['facts'][name]['build']:.1f} s)"
        curves.append({"label": label, "recall": [r for r, _ in points],
                       "qps": [q for _, q in points], "marker": markers.get(name, "s"),
                       "bold": name.startswith("lorqdb"),
                       "points": [f"ef {ef}" for ef in result["ef"]]
                       if name == "lorqdb full" else None})
    return plot_recall_qps(
        path, curves,
        f"{dataset.name}: {len(dataset.base):,} x {dataset.base.shape[1]}, M={M}, "
        f"ef_construction={EF_CONSTRUCTION}, SQ8 / i8 against full precision",
        f"load average {env['load_start']} / {env['load_end']}; {env['date']}", K)


# --------------------------------------------------------------------------------------------


def main():
    parser = doc_parser(__doc__)
    parser.add_argument("--quick", action="store_true",
                        help="smoke run: the first 5,000 base vectors and 200 queries of each "
                        "dataset, one timing round")
    parser.add_argument("--datasets", default=",".join(DATASETS),
                        help=f"comma-separated subset of {','.join(DATASETS)}")
    parser.add_argument("--libraries", default=",".join(ALL_LIBRARIES),
                        help=f"comma-separated subset of {','.join(ALL_LIBRARIES)} (lorqdb = "
                        f"full precision, lorqdb-sq8 = the SQ8 rows)")
    parser.add_argument("--oversample", default=",".join(f"{o:g}" for o in OVERSAMPLES),
                        help="comma-separated oversample values of the lorqdb SQ8 rows")
    parser.add_argument("--ef", default=",".join(map(str, EF_VALUES)),
                        help="comma-separated ef values of the sweep")
    parser.add_argument("--tmp-dir", type=Path, help="where the lorqdb databases are built "
                        "(default: the system temporary directory)")
    parser.add_argument("--base-limit", type=int, help="use only the first N base vectors "
                        "(5,000 with --quick)")
    parser.add_argument("--queries", type=int, help="use only the first Q queries "
                        "(200 with --quick)")
    parser.add_argument("--synthetic-n", type=int, default=100_000,
                        help="synthetic base vectors")
    add_run_arguments(parser)
    args = parser.parse_args()
    if args.quick:
        args.base_limit = args.base_limit or 5_000
        args.queries = args.queries or 200
    quick_defaults(args, rounds=(1, 3), min_time=(0.1, 0.3))
    try:
        args.ef = sorted({int(x) for x in args.ef.split(",") if x.strip()})
        args.oversample = sorted({float(x) for x in args.oversample.split(",") if x.strip()})
    except ValueError as e:
        sys.exit(f"--ef and --oversample take comma-separated numbers: {e}")
    if not args.ef or args.ef[0] < K or not args.oversample or min(args.oversample) <= 0:
        sys.exit(f"--ef values must be >= k = {K}, --oversample values > 0")
    if min(args.rounds, args.threads) < 1 or args.synthetic_n <= K:
        sys.exit("--rounds and --threads must be >= 1, --synthetic-n > k")

    confine_cpus(args.threads)
    names = parse_list(args.libraries, ALL_LIBRARIES, "libraries")
    wanted = parse_list(args.datasets, DATASETS, "datasets")
    args.results_dir.mkdir(parents=True, exist_ok=True)
    commit = repo_commit()
    for name in wanted:
        load_start = load_average()
        dataset, problem = load_dataset(name, args)
        if dataset is None:
            print(f"note: {name} skipped: {problem}", flush=True)
            continue
        print(f"\n=== {dataset.name}: {dataset.description}", flush=True)
        env = {"threads": args.threads, "rounds": args.rounds, "min_time": args.min_time,
               **run_facts(commit), "load_start": load_start}
        result = measure_dataset(dataset, names, args)
        env["load_end"] = load_average()
        if not result["configs"]:
            print("note: no configuration ran", flush=True)
            continue
        write_report(args.results_dir, f"quantized_{dataset.name}",
                     format_tables(dataset, result, env),
                     lambda path: save_plot(dataset, result, env, path))


if __name__ == "__main__":
    main()
