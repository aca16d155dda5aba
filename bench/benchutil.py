"""Helpers shared by the benchmark scripts: machine facts for the result headers, argument
parsing and exact nearest-neighbour distances."""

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


def parse_list(text, allowed, what):
    items = [t.strip() for t in text.split(",") if t.strip()]
    unknown = [t for t in items if t not in allowed]
    if unknown:
        sys.exit(f"unknown {what}: {', '.join(unknown)} (choose from {', '.join(allowed)})")
    return items
