#!/usr/bin/env python3
"""Graph edge benchmark: lorqdb's edge store against a NetworkX DiGraph on a citation-like graph.

Data: --nodes papers "p0".."p{n-1}" and --edges directed, typed edges generated with a fixed seed:
each edge's source is drawn with probability proportional to a Pareto(2) "activity" of the paper
and its target proportional to a Pareto(1.2) "impact", so both out- and in-degrees follow power
laws (a few papers are cited tens of thousands of times). Self-loops and repeated (source,
target) pairs are dropped, so the graph is the same in both libraries (a DiGraph holds one edge
per pair); each edge gets one of four types ("cites" 70%, "extends" 15%, "uses" 10%,
"refutes" 5%) and a weight.

Timed, single thread, from Python:

  load           lorqdb: add_edges(batch) on lorqdb.open(":memory:") with batches of --batch edge
                 dicts {"from_id", "to_id", "edge_type", "weight"}; NetworkX:
                 G.add_edges_from(batch) with (u, v, {"edge_type": t, "weight": w}) tuples. The
                 inputs are built before the clock starts. With --disk also lorqdb on a database
                 on disk (every batch logged and forced to disk; a long log checkpointed).
  neighbors      lorqdb: neighbors(id) (outgoing); NetworkX: list(G.successors(id))
  traverse d     lorqdb: traverse(id, "outgoing", d); NetworkX: the nodes of
                 nx.single_source_shortest_path_length(G, id, cutoff=d) but the start
  shortest_path  lorqdb: shortest_path(a, b) (outgoing, max_depth 10; searched from both ends);
                 NetworkX: nx.shortest_path(G, a, b) (bidirectional breadth-first search), no path
                 or a longer one -> None

Query nodes and pairs are drawn with the same seed, uniformly among the papers. Each query kind
runs in --rounds rounds of at least --min-time seconds, the libraries taking turns; the best
round counts. Correctness: every answer is compared before timing: neighbours and traversals as
sets (neighbour lists also as multisets), paths by length (both shortest) and by checking that
every step of lorqdb's path is an edge; a path longer than 10 edges counts as no path for both.
The load average is recorded at the start and the end. Results go to bench/results/edges.md,
written only by a full-size run.

    python bench/edges.py [--quick] [--nodes 100000] [--edges 1000000] [--batch 10000]
                          [--rounds 3] [--min-time 1.0] [--disk]
"""

import argparse
import gc
import importlib.metadata
import random
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from benchutil import load_average, repo_commit, run_facts  # noqa: E402

import lorqdb  # noqa: E402
import networkx as nx  # noqa: E402

TYPES = ["cites", "extends", "uses", "refutes"]
TYPE_P = [0.70, 0.15, 0.10, 0.05]
MAX_PATH = 10


def make_graph(nodes, edges, seed):
    """(sources, targets, type indices, weights) of `edges` distinct non-loop pairs."""
    rng = np.random.default_rng(seed)
    activity = rng.pareto(2.0, nodes) + 1.0
    impact = rng.pareto(1.2, nodes) + 1.0
    src, dst = np.empty(0, np.int64), np.empty(0, np.int64)
    while len(src) < edges:
        want = int((edges - len(src)) * 1.3) + 1000
        s = rng.choice(nodes, want, p=activity / activity.sum())
        t = rng.choice(nodes, want, p=impact / impact.sum())
        keep = s != t
        src, dst = np.concatenate([src, s[keep]]), np.concatenate([dst, t[keep]])
        _, first = np.unique(src * nodes + dst, return_index=True)
        first.sort()  # keep the generation order
        src, dst = src[first], dst[first]
    src, dst = src[:edges], dst[:edges]
    types = rng.choice(len(TYPES), edges, p=TYPE_P)
    weights = rng.random(edges).astype(np.float32).astype(np.float64)
    return src, dst, types, weights


def timed(call, items, rounds_state):
    """Seconds per pass of call(item) over items: passes repeated for at least min_time."""
    min_time = rounds_state
    count, wall = 0, 0.0
    while True:
        t0 = time.perf_counter()
        for item in items:
            call(item)
        wall += time.perf_counter() - t0
        count += len(items)
        if wall >= min_time:
            return count / wall


def load_lorqdb(db, batches):
    t0 = time.perf_counter()
    added = 0
    for batch in batches:
        added += db.add_edges(batch)
    return time.perf_counter() - t0, added


def load_networkx(batches, names):
    g = nx.DiGraph()
    g.add_nodes_from(names)  # papers without edges are queried too (lorqdb needs no nodes)
    t0 = time.perf_counter()
    for batch in batches:
        g.add_edges_from(batch)
    return time.perf_counter() - t0, g


def nx_traverse(g, start, depth):
    reached = nx.single_source_shortest_path_length(g, start, cutoff=depth)
    del reached[start]
    return reached


def nx_path(g, a, b):
    try:
        path = nx.shortest_path(g, a, b)
    except nx.NetworkXNoPath:
        return None
    return path if len(path) - 1 <= MAX_PATH else None


def check(db, g, names, queries, pairs):
    """Compares every answer; returns (problems, facts about the answers)."""
    problems, facts = [], {}
    for q in queries["neighbors"]:
        mine, theirs = db.neighbors(names[q]), list(g.successors(names[q]))
        if sorted(mine) != sorted(theirs):
            problems.append(f"neighbors({names[q]})")
    for depth in (1, 2, 3):
        sizes = []
        for q in queries[f"traverse {depth}"]:
            mine = db.traverse(names[q], "outgoing", depth)
            theirs = nx_traverse(g, names[q], depth)
            if len(mine) != len(set(mine)) or set(mine) != set(theirs):
                problems.append(f"traverse({names[q]}, {depth})")
            sizes.append(len(mine))
        facts[f"traverse {depth}"] = f"{np.mean(sizes):,.0f} nodes reached on average"
    lengths, found = [], 0
    for a, b in pairs:
        mine, theirs = db.shortest_path(names[a], names[b]), nx_path(g, names[a], names[b])
        if (mine is None) != (theirs is None) or (mine and len(mine) != len(theirs)):
            problems.append(f"shortest_path({names[a]}, {names[b]})")
        elif mine:
            found += 1
            lengths.append(len(mine) - 1)
            if mine[0] != names[a] or mine[-1] != names[b] or not all(
                    g.has_edge(u, v) for u, v in zip(mine, mine[1:])):
                problems.append(f"shortest_path({names[a]}, {names[b]}) is no path")
    facts["shortest_path"] = (f"{found} of {len(pairs)} pairs connected within {MAX_PATH} edges"
                              + (f", {np.mean(lengths):.2f} edges on average" if lengths else ""))
    return problems, facts


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--nodes", type=int, default=100_000)
    parser.add_argument("--edges", type=int, default=1_000_000)
    parser.add_argument("--batch", type=int, default=10_000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--min-time", type=float, default=1.0)
    parser.add_argument("--seed", type=int, default=20261215)
    parser.add_argument("--disk", action="store_true", help="also load a database on disk")
    parser.add_argument("--quick", action="store_true", help="10,000 nodes, 100,000 edges")
    args = parser.parse_args()
    if args.quick:
        args.nodes, args.edges, args.rounds, args.min_time = 10_000, 100_000, 1, 0.3
    full = (args.nodes, args.edges) == (100_000, 1_000_000) and not args.quick

    env = {**run_facts(repo_commit()), "load_start": load_average()}
    print(f"load average at start: {env['load_start']}", flush=True)
    src, dst, types, weights = make_graph(args.nodes, args.edges, args.seed)
    names = [f"p{i}" for i in range(args.nodes)]
    out_deg = np.bincount(src, minlength=args.nodes)
    in_deg = np.bincount(dst, minlength=args.nodes)
    print(f"graph: {args.nodes:,} nodes, {len(src):,} edges; max out-degree {out_deg.max():,}, "
          f"max in-degree {in_deg.max():,}", flush=True)

    ours, theirs = [], []
    for start in range(0, len(src), args.batch):
        sl = slice(start, start + args.batch)
        ours.append([{"from_id": names[s], "to_id": names[t], "edge_type": TYPES[k],
                      "weight": float(w)}
                     for s, t, k, w in zip(src[sl], dst[sl], types[sl], weights[sl])])
        theirs.append([(names[s], names[t], {"edge_type": TYPES[k], "weight": float(w)})
                       for s, t, k, w in zip(src[sl], dst[sl], types[sl], weights[sl])])

    # Each round loads a fresh database and a fresh graph; the best round counts.
    rows = {"load (add_edges)": {"lorqdb": 0.0, "networkx": 0.0}}
    db = g = None
    for _ in range(args.rounds):
        db = None
        gc.collect()
        db = lorqdb.open(":memory:")
        seconds, added = load_lorqdb(db, ours)
        assert added == len(src) == db.edge_count(), (added, db.edge_count())
        best = rows["load (add_edges)"]
        best["lorqdb"] = max(best["lorqdb"], len(src) / seconds)
        g = None
        gc.collect()
        seconds, g = load_networkx(theirs, names)
        assert g.number_of_edges() == len(src)
        best["networkx"] = max(best["networkx"], len(src) / seconds)
    disk_rate = None
    if args.disk:
        with tempfile.TemporaryDirectory() as tmp:
            disk = lorqdb.open(str(Path(tmp) / "db"))
            seconds, _ = load_lorqdb(disk, ours)
            t0 = time.perf_counter()
            disk.close()
            disk_rate = (len(src) / seconds, time.perf_counter() - t0)
            del disk
    del ours, theirs

    rnd = random.Random(args.seed)
    queries = {"neighbors": [rnd.randrange(args.nodes) for _ in range(10_000)],
               "traverse 1": [rnd.randrange(args.nodes) for _ in range(2_000)],
               "traverse 2": [rnd.randrange(args.nodes) for _ in range(500)],
               "traverse 3": [rnd.randrange(args.nodes) for _ in range(100)]}
    pairs = [(rnd.randrange(args.nodes), rnd.randrange(args.nodes)) for _ in range(200)]
    problems, facts = check(db, g, names, queries, pairs)

    calls = {
        "neighbors": (lambda q: db.neighbors(names[q]),
                      lambda q: list(g.successors(names[q])), queries["neighbors"]),
        "shortest_path": (lambda p: db.shortest_path(names[p[0]], names[p[1]]),
                          lambda p: nx_path(g, names[p[0]], names[p[1]]), pairs),
    }
    for depth in (1, 2, 3):
        calls[f"traverse {depth}"] = (
            lambda q, d=depth: db.traverse(names[q], "outgoing", d),
            lambda q, d=depth: nx_traverse(g, names[q], d), queries[f"traverse {depth}"])
    for name, (mine, other, items) in calls.items():
        best = {"lorqdb": 0.0, "networkx": 0.0}
        for _ in range(args.rounds):
            best["lorqdb"] = max(best["lorqdb"], timed(mine, items, args.min_time))
            best["networkx"] = max(best["networkx"], timed(other, items, args.min_time))
        rows[name] = best
        print(f"{name}: lorqdb {best['lorqdb']:,.0f}/s, networkx {best['networkx']:,.0f}/s",
              flush=True)
    env["load_end"] = load_average()

    versions = {"lorqdb": importlib.metadata.version("lorqdb"), "networkx": nx.__version__}
    lines = [
        "# Graph edges: lorqdb against a NetworkX DiGraph on a citation-like graph",
        "",
        f"- graph: {args.nodes:,} nodes, {len(src):,} directed edges (seed {args.seed}): "
        f"sources drawn by a Pareto(2) activity, targets by a Pareto(1.2) impact, no self-loops or "
        f"repeated pairs; max out-degree {out_deg.max():,}, max in-degree {in_deg.max():,}; "
        f"types {', '.join(f'{t} {p:.0%}' for t, p in zip(TYPES, TYPE_P))}; float32 weights",
        f"- load: batches of {args.batch:,} edges built beforehand; lorqdb `add_edges(dicts)` on "
        "`open(\":memory:\")`; NetworkX `G.add_edges_from((u, v, attrs))` on a `DiGraph` (its "
        "nodes added beforehand, untimed); a fresh database and graph each round",
        "- queries (outgoing, single thread, one call per query from a Python loop): "
        "`neighbors(id)` vs `list(G.successors(id))`; `traverse(id, \"outgoing\", d)` vs "
        "`single_source_shortest_path_length(G, id, cutoff=d)`; `shortest_path(a, b)` (max depth "
        "10) vs `nx.shortest_path(G, a, b)`, both searching from both ends; "
        f"query nodes uniform over the papers: {len(queries['neighbors']):,} / "
        f"{len(queries['traverse 1']):,} / {len(queries['traverse 2']):,} / "
        f"{len(queries['traverse 3']):,} for neighbors / depth 1 / 2 / 3, {len(pairs)} pairs",
        f"- answers: {'; '.join(f'{k}: {v}' for k, v in facts.items())}",
        f"- correctness: {'every answer identical as a set (paths: same length, valid)' if not problems else f'{len(problems)} differences, first {problems[0]}'}",
        f"- timing: best of {args.rounds} round(s) of >= {args.min_time} s per library and kind, "
        "the libraries taking turns",
        f"- machine: {env['cpu']}, {env['cpus']} CPUs available; load average "
        f"{env['load_start']} at start, {env['load_end']} at end; {env['platform']}",
        f"- versions: {', '.join(f'{n} {v}' for n, v in versions.items())}, numpy {np.__version__}, "
        f"python {sys.version.split()[0]}{'; repo HEAD ' + env['commit'] if env['commit'] else ''}",
        f"- date: {env['date']}",
        "",
        "| operation | lorqdb /s | NetworkX /s | speed-up |",
        "|---|---:|---:|---:|",
    ]
    for name, best in rows.items():
        unit = " edges" if name.startswith("load") else ""
        lines.append(f"| {name} | {best['lorqdb']:,.0f}{unit} | {best['networkx']:,.0f}{unit} | "
                     f"{best['lorqdb'] / best['networkx']:.2f}x |")
    if disk_rate:
        lines += ["", f"lorqdb on disk: {disk_rate[0]:,.0f} edges/s through `add_edges` (each "
                  f"batch logged and forced to disk, long logs checkpointed), then `close()` in "
                  f"{disk_rate[1]:.2f} s."]
    text = "\n".join(lines) + "\n"
    print()
    print(text, flush=True)
    if problems:
        print(f"differences: {problems[:10]}", file=sys.stderr)
    if full:
        out = Path(__file__).resolve().parent / "results" / "edges.md"
        out.write_text(text)
        print(f"wrote {out}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
