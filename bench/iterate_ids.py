"""Peak memory of iterating over the IDs of a large database.

Loads N records (default 1,000,000, four dimensions) into an in-memory database once, then runs
each scenario in a child process forked from the loaded one and measures how much the resident set
grows at its peak while the scenario runs:

- snapshot:  it = db.ids()                  (the iterator holding its ID snapshot, not stepped)
- for-loop:  for id in db.ids(): pass       (lazy iteration, one Python str alive at a time)
- list:      ids = list(db.ids())           (every ID as a Python str in one list)
- items-it:  for x in db: pass              (lazy iteration over whole records)

Before a scenario the child collects garbage and returns free heap memory to the system
(malloc_trim), so that memory freed while loading cannot hide new allocations; the peak is then the
kernel's high-water mark (VmHWM), reset through /proc/self/clear_refs right before the scenario.
Where that reset is not allowed, a sampling thread reads VmRSS every millisecond instead (less
exact).

    python3 bench/iterate_ids.py [--n 1000000] [--batch 100000]
"""

import argparse
import ctypes
import gc
import json
import os
import threading
import time

import numpy as np

SCENARIOS = {
    "snapshot": "it = db.ids()",
    "for-loop": "for id in db.ids(): pass",
    "list": "ids = list(db.ids())",
    "items-it": "for x in db: pass",
}


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"{field} not in /proc/self/status")


def reset_peak():
    """Resets VmHWM to the current RSS; False where the kernel refuses."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


class RssSampler(threading.Thread):
    def __init__(self):
        super().__init__(daemon=True)
        self.peak = status_kib("VmRSS")
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            self.peak = max(self.peak, status_kib("VmRSS"))
            time.sleep(0.001)


def load(n, batch):
    import lorqdb

    db = lorqdb.open(":memory:", dimensions=4)
    rng = np.random.default_rng(42)
    for start in range(0, n, batch):
        stop = min(n, start + batch)
        ids = [f"id-{i:07d}" for i in range(start, stop)]
        db.set(ids=ids, vectors=rng.standard_normal((stop - start, 4), dtype=np.float32))
    assert len(db) == n
    return db


def trim_heap():
    try:
        ctypes.CDLL("libc.so.6").malloc_trim(0)
    except (OSError, AttributeError):
        pass


def measure(db, scenario):
    code = compile(SCENARIOS[scenario], scenario, "exec")
    scope = {"db": db}
    gc.collect()
    trim_heap()
    exact = reset_peak()
    before = status_kib("VmRSS")
    sampler = None
    if not exact:
        sampler = RssSampler()
        sampler.start()
    t0 = time.perf_counter()
    exec(code, scope)
    run_s = time.perf_counter() - t0
    if exact:
        peak = status_kib("VmHWM")
    else:
        sampler.stop.set()
        sampler.join()
        peak = max(sampler.peak, status_kib("VmRSS"))
    after = status_kib("VmRSS") - before  # growth still resident at the end
    return {"scenario": scenario, "peak_kib": peak - before, "after_kib": after,
            "seconds": run_s, "exact": exact}


def run_forked(db, scenario):
    """Runs one scenario in a forked child so that scenarios do not share freed memory."""
    read_fd, write_fd = os.pipe()
    pid = os.fork()
    if pid == 0:  # child
        os.close(read_fd)
        status = 0
        try:
            with os.fdopen(write_fd, "w") as out:
                out.write(json.dumps(measure(db, scenario)))
        except BaseException:
            import traceback
            traceback.print_exc()
            status = 1
        os._exit(status)
    os.close(write_fd)
    with os.fdopen(read_fd) as f:
        data = f.read()
    _, status = os.waitpid(pid, 0)
    if status != 0 or not data:
        raise RuntimeError(f"scenario {scenario} failed")
    return json.loads(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--batch", type=int, default=100_000)
    args = parser.parse_args()

    t0 = time.perf_counter()
    db = load(args.n, args.batch)
    load_s = time.perf_counter() - t0
    rows = [run_forked(db, name) for name in SCENARIOS]

    mib = 1024.0
    print(f"{args.n:,} IDs, 4 dimensions; growth of the resident set over the state after loading")
    print(f"(loading took {load_s:.1f} s; "
          f"peak {'VmHWM after reset' if all(r['exact'] for r in rows) else 'sampled VmRSS'})")
    print()
    print(f"| {'scenario':<8} | {'code':<26} | {'peak MiB':>8} | {'after MiB':>9} | {'seconds':>7} |")
    print(f"|{'-' * 10}|{'-' * 28}|{'-' * 10}|{'-' * 11}|{'-' * 9}|")
    for r in rows:
        print(f"| {r['scenario']:<8} | {SCENARIOS[r['scenario']]:<26} | "
              f"{r['peak_kib'] / mib:>8.1f} | {r['after_kib'] / mib:>9.1f} | {r['seconds']:>7.2f} |")


if __name__ == "__main__":
    main()
