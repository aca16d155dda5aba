"""Helpers shared by the benchmark scripts: machine facts for the result headers, argument
parsing, exact nearest-neighbour distances, reading a recall/QPS curve at a given recall and
plotting such curves."""

import argparse
import datetime
import os
import platform
import subprocess
import sys
from pathlib import Path

import numpy as np

REPO_ROOT = Path(__file__).resolve().parent.parent


def exact_sq_distances(base, queries, ids):
    """Squared L2 from each query to each of its listed ids (float64; -1 ids give +inf)."""
    safe = np.where(ids < 0, 0, ids)
    out = np.empty(ids.shape, dtype=np.float64)
    for start in range(0, len(queries), 100):
        q = queries[start:start + 100].astype(np.float64)[:, None, :]
        diff = base[safe[start:start + 100]].astype(np.float64) - q
        out[start:start + 100] = np.einsum("ijk,ijk->ij", diff, diff)
    out[ids < 0] = np.inf
    return out


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def repo_commit():
    try:
        proc = subprocess.run(["git", "-C", str(REPO_ROOT), "rev-parse", "--short", "HEAD"],
                              capture_output=True, text=True, check=False, timeout=10)
        return proc.stdout.strip() if proc.returncode == 0 else ""
    except (OSError, subprocess.SubprocessError):
        return ""


def run_facts(commit):
    """Machine facts and the date for a result header: cpu, cpus, platform, commit, date."""
    return {"cpu": cpu_model(), "cpus": available_cpus(), "platform": platform.platform(),
            "commit": commit,
            "date": datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z")}


def write_report(results_dir, stem, text, plot):
    """Prints a result text and writes it to results_dir/<stem>.md; plot(path) draws
    results_dir/<stem>.png and returns whether it could."""
    print()
    print(text, flush=True)
    md_path = results_dir / f"{stem}.md"
    md_path.write_text(text)
    png_path = results_dir / f"{stem}.png"
    saved = plot(png_path)
    print(f"wrote {md_path}" + (f" and {png_path}" if saved else ""), flush=True)


def load_average():
    try:
        return " ".join(f"{x:.2f}" for x in os.getloadavg())
    except OSError:
        return "?"


def available_cpus():
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


def confine_cpus(threads):
    """lorqdb's worker pool takes every CPU the process may use: with more CPUs than `threads`,
    confine the process to the first `threads` of them, so that every library builds with the
    same number of cores (single-query timing is one thread either way)."""
    cpus = available_cpus()
    if cpus > threads and hasattr(os, "sched_setaffinity"):
        allowed = sorted(os.sched_getaffinity(0))[:threads]
        os.sched_setaffinity(0, allowed)
        print(f"note: confined to CPUs {allowed} ({threads} of {cpus}) so lorqdb's pool "
              f"builds with {threads} threads like the others", flush=True)
    elif cpus < threads:
        print(f"note: only {cpus} CPU(s) available for {threads} build threads", flush=True)


def recall_qps_frontier(points):
    """The points of a recall/QPS curve (an iterable of (recall, QPS), in any order) that no
    other point beats, i.e. none has at least the recall and more QPS; ascending recall."""
    frontier, best = [], 0.0
    for recall, qps in sorted(points, key=lambda p: (-p[0], -p[1])):
        if qps > best:
            frontier.append((recall, qps))
            best = qps
    return frontier[::-1]


def qps_at_recall(points, recall):
    """QPS of a recall/QPS curve (an iterable of (recall, QPS) points, in any order) at the given
    recall, log-linear between the two bracketing points of its frontier (a point beaten by
    another with at least its recall and more QPS is left out: that other ef setting is the one
    to use; below the frontier's lowest recall, its first point is the one to use); None outside
    the recall range the curve covers."""
    points = list(points)
    frontier = recall_qps_frontier(points)
    if not frontier or not min(r for r, _ in points) <= recall <= frontier[-1][0]:
        return None
    if recall <= frontier[0][0]:
        return frontier[0][1]
    for (r1, q1), (r2, q2) in zip(frontier, frontier[1:]):
        if recall == r2:
            return q2
        if r1 < recall < r2:
            t = (recall - r1) / (r2 - r1)
            return float(np.exp(np.log(q1) + t * (np.log(q2) - np.log(q1))))
    return None


def plot_recall_qps(path, curves, title, footer, k, recall_line=None):
    """Recall@k against single-thread QPS (log scale), one line a curve. Each curve is a dict:
    label, recall and qps (lists), marker, and optionally bold (a thicker line) and points (a
    label for each point, written next to it). Returns False, with a note, without
    matplotlib."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError as e:
        print(f"note: no plot ({e}); pip install matplotlib", flush=True)
        return False
    fig, ax = plt.subplots(figsize=(7.5, 5))
    for curve in curves:
        xs, ys = curve["recall"], curve["qps"]
        ax.plot(xs, ys, marker=curve.get("marker", "o"), label=curve["label"],
                linewidth=2.2 if curve.get("bold") else 1.2)
        for text, x, y in zip(curve.get("points") or (), xs, ys):
            ax.annotate(text, (x, y), textcoords="offset points", xytext=(4, 4), fontsize=7)
    if recall_line is not None:
        ax.axvline(recall_line, color="grey", linestyle="--", linewidth=0.8)
    ax.set_yscale("log")
    ax.set_xlabel(f"recall@{k}")
    ax.set_ylabel("queries per second (1 thread, one query per call)")
    ax.set_title(title, fontsize=10)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
    fig.text(0.01, 0.01, footer, fontsize=7, color="grey")
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)
    return True


def doc_parser(doc):
    """An argument parser described by a script's docstring: its first paragraph as the
    description, the rest, as written, after the options."""
    paragraphs = doc.split("\n\n")
    return argparse.ArgumentParser(description=paragraphs[0],
                                   formatter_class=argparse.RawDescriptionHelpFormatter,
                                   epilog="\n\n".join(paragraphs[1:]))


def quick_defaults(args, **defaults):
    """Fills the options left unset (None) from name=(value with --quick, value without)."""
    for name, (quick, full) in defaults.items():
        if getattr(args, name) is None:
            setattr(args, name, quick if args.quick else full)


def parse_list(text, allowed, what):
    items = [t.strip() for t in text.split(",") if t.strip()]
    unknown = [t for t in items if t not in allowed]
    if unknown:
        sys.exit(f"unknown {what}: {', '.join(unknown)} (choose from {', '.join(allowed)})")
    return items
