"""Databases on disk: open, reopen, flush, close, and recovery after the process dies."""
import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import lorqdb


def run_child(code, *args, check=True):
    """Runs `code` in a fresh interpreter; the child usually ends with os._exit (no cleanup)."""
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code), *map(str, args)],
                          capture_output=True, text=True, timeout=120)
    if check and proc.returncode not in (0, 7):
        raise AssertionError(f"child failed ({proc.returncode}):\n{proc.stderr}")
    return proc


def vec(i, dim=4):
    return [float(i), float(i % 7), float(i % 3), 1.0][:dim]


@pytest.mark.parametrize("spelling", ["db", "db.lorq"])
def test_both_spellings_reach_the_same_files(tmp_path, spelling):
    db = lorqdb.open(str(tmp_path / "db"), dimensions=4)
    db.set("a", vec(1), {"k": 1})
    del db  # no flush: the record lives in the log only
    again = lorqdb.open(str(tmp_path / spelling))
    assert again.get("a")["metadata"] == {"k": 1}
    assert sorted(p.name for p in tmp_path.iterdir() if not p.name.endswith(".meta")) == [
        "db.lorq", "db.wal"]


def test_single_writes_survive_a_crash_with_metadata_and_filters(tmp_path):
    path = tmp_path / "db"
    run_child("""
        import os, sys, lorqdb
        db = lorqdb.open(sys.argv[1], dimensions=4, metric="cosine")
        for i in range(50):
            db.set(f"r{i}", [float(i), 1.0, 2.0, float(i % 5) + 1], {"group": i % 5, "i": i})
        db.delete(["r3", "r4"])
        db.update("r7", metadata={"group": 99, "i": 7})
        db.set("again", [1.0, 2.0, 3.0, 4.0])
        db.delete("again")
        db.set("again", [4.0, 3.0, 2.0, 1.0], {"group": 42})
        os._exit(7)
    """, path)
    db = lorqdb.open(str(path))
    assert db.info()["metric"] == "Cosine"
    assert len(db) == 49
    assert "r3" not in db and "r4" not in db
    assert db.get("r7")["metadata"] == {"group": 99, "i": 7}
    assert db.get("again")["vector"] == pytest.approx([4.0, 3.0, 2.0, 1.0])
    assert list(db.ids()).count("again") == 1
    hits = db.search([1.0, 1.0, 1.0, 1.0], 50, filter={"group": 99})
    assert [h["id"] for h in hits] == ["r7"]
    assert db.count(filter={"group": 2}) == 9  # r7 moved to group 99
    assert {h["id"] for h in db.search([1.0, 1.0, 1.0, 1.0], 50, filter={"group": 42})} == {"again"}


def test_reopening_without_writes_gives_the_same_records(tmp_path):
    path = str(tmp_path / "db")
    db = lorqdb.open(path, dimensions=4)
    for i in range(30):
        db.set(f"r{i}", vec(i), {"i": i})
    db.delete("r5")
    del db
    first = lorqdb.open(path)
    snap1 = sorted((k, tuple(v["vector"]), str(v["metadata"])) for k, v in
                   ((k, first.get(k)) for k in first.ids()))
    del first
    second = lorqdb.open(path)
    snap2 = sorted((k, tuple(v["vector"]), str(v["metadata"])) for k, v in
                   ((k, second.get(k)) for k in second.ids()))
    assert snap1 == snap2 and len(snap1) == 29


def test_flush_then_reopen_replays_nothing_and_reuses_segments(tmp_path, rng):
    path = str(tmp_path / "db")
    data = rng.standard_normal((3000, 16)).astype(np.float32)
    db = lorqdb.open(path, dimensions=16)
    db.set(ids=[f"v{i}" for i in range(3000)], vectors=data,
           metadatas=[{"i": i} for i in range(3000)])
    db.set("single", data[0] + 1)
    db.flush()
    assert db.info()["wal_entries"] == 0
    queries = rng.standard_normal((5, 16)).astype(np.float32)
    before = [[h["id"] for h in db.search(q, 10)] for q in queries]
    db.close()
    seg_dir = tmp_path / "db.segments"
    seg_files = {p.name: p.stat().st_ino for p in seg_dir.iterdir() if p.suffix == ".bin"}
    assert seg_files

    again = lorqdb.open(path)
    assert again.info()["wal_entries"] == 0
    assert len(again) == 3001
    assert [[h["id"] for h in again.search(q, 10)] for q in queries] == before
    # The graph was mapped from the saved files, not rebuilt.
    assert again.info()["frozen_segment_count"] >= 1
    again.flush()
    assert {p.name: p.stat().st_ino for p in seg_dir.iterdir() if p.suffix == ".bin"} == seg_files


def test_writes_after_a_flush_are_recovered_into_the_saved_graph(tmp_path, rng):
    path = str(tmp_path / "db")
    data = rng.standard_normal((500, 8)).astype(np.float32)
    run_child("""
        import os, sys, numpy as np, lorqdb
        data = np.load(sys.argv[2])
        db = lorqdb.open(sys.argv[1], dimensions=8)
        db.set(ids=[f"v{i}" for i in range(400)], vectors=data[:400])
        db.flush()
        for i in range(400, 500):
            db.set(f"v{i}", data[i], {"late": True})
        db.delete(["v0", "v1"])
        os._exit(7)
    """, path, _save(tmp_path, data))
    db = lorqdb.open(path)
    assert len(db) == 498
    for i in (450, 499, 2, 399):
        assert db.search(data[i], 1)[0]["id"] == f"v{i}"
    assert {h["id"] for h in db.search(data[0], 500, filter={"late": True})} == {
        f"v{i}" for i in range(400, 500)}
    assert "v0" not in {h["id"] for h in db.search(data[0], 10)}


def _save(tmp_path, array):
    target = tmp_path / "data.npy"
    np.save(target, array)
    return target


def test_batches_become_durable_at_flush(tmp_path):
    path = tmp_path / "db"
    run_child("""
        import os, sys, lorqdb
        db = lorqdb.open(sys.argv[1], dimensions=4)
        db.set([{"id": "kept", "vector": [1, 2, 3, 4]}])
        db.flush()
        db.set([{"id": "lost", "vector": [4, 3, 2, 1]}])
        os._exit(7)
    """, path)
    db = lorqdb.open(str(path))
    assert "kept" in db and "lost" not in db


@pytest.mark.parametrize("crash_before_flush", [True, False])
def test_settings_survive_reopening(tmp_path, crash_before_flush):
    path = tmp_path / "db"
    run_child("""
        import os, sys, lorqdb
        db = lorqdb.open(sys.argv[1], dimensions=4, m=24, ef_construction=120, ef_search=70,
                         quantization=True)
        db.set("a", [1.0, 2.0, 3.0, 4.0])
        if sys.argv[2] == "False":
            db.flush()
        os._exit(7)
    """, path, crash_before_flush)
    info = lorqdb.open(str(path), m=8, metric="cosine").info()
    assert (info["hnsw_m"], info["hnsw_ef_construction"], info["hnsw_ef_search"]) == (24, 120, 70)
    assert info["quantization"] is True and info["metric"] == "L2"
    assert info["vector_count"] == 1


def test_metric_of_a_new_database_in_an_existing_directory(tmp_path):
    (tmp_path / "mydir").mkdir()
    db = lorqdb.open(str(tmp_path / "mydir"), dimensions=3, metric="cosine")
    assert db.info()["metric"] == "Cosine"
    db.set("a", [1.0, 0.0, 0.0])
    db.close()
    assert lorqdb.open(str(tmp_path / "mydir")).info()["metric"] == "Cosine"


def test_a_plain_file_is_refused(tmp_path):
    plain = tmp_path / "notes.txt"
    plain.write_text("hello")
    with pytest.raises(ValueError, match="not a lorqdb database"):
        lorqdb.open(str(plain))
    assert plain.read_text() == "hello"


def test_a_second_process_is_locked_out(tmp_path):
    path = str(tmp_path / "db")
    db = lorqdb.open(path, dimensions=3)
    db.set("a", [1.0, 2.0, 3.0])
    proc = run_child("""
        import sys, lorqdb
        try:
            lorqdb.open(sys.argv[1])
        except Exception as e:
            print(type(e).__name__, e)
    """, path)
    assert "Database is locked by another process" in proc.stdout
    db.close()
    proc = run_child("""
        import sys, lorqdb
        print(len(lorqdb.open(sys.argv[1])))
    """, path)
    assert proc.stdout.strip() == "1"


def test_close_releases_the_files_and_context_manager_flushes(tmp_path):
    path = str(tmp_path / "db")
    db = lorqdb.open(path, dimensions=3)
    db.set([{"id": "batch", "vector": [1, 2, 3]}])
    db.close()
    assert len(db) == 0 and db.search([1.0, 2.0, 3.0], 1) == []
    with pytest.raises(KeyError):
        with lorqdb.open(path) as again:
            assert "batch" in again
            again.set([{"id": "second", "vector": [3, 2, 1]}])
            raise KeyError("boom")
    del again
    assert set(lorqdb.open(path).ids()) == {"batch", "second"}


def test_flush_goes_to_the_opened_directory_after_chdir(tmp_path, monkeypatch):
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    monkeypatch.chdir(tmp_path / "a")
    db = lorqdb.open("db", dimensions=3)
    db.set([{"id": "x", "vector": [1, 2, 3]}])
    monkeypatch.chdir(tmp_path / "b")
    db.flush()
    db.close()
    assert (tmp_path / "a" / "db.lorq").is_file()
    assert not (tmp_path / "b" / "db.lorq").exists()
    assert db.stats()["path"] == "db"


def test_corrupted_manifest_fails_the_open(tmp_path):
    path = str(tmp_path / "db")
    db = lorqdb.open(path, dimensions=3)
    db.set("a", [1.0, 2.0, 3.0], {"name": "x" * 100})
    db.close()
    raw = bytearray((tmp_path / "db.lorq").read_bytes())
    raw[8192 + 8 + 20] ^= 0xFF  # inside the encoded manifest
    (tmp_path / "db.lorq").write_bytes(bytes(raw))
    with pytest.raises(RuntimeError, match="Manifest CRC mismatch - data may be corrupted"):
        lorqdb.open(path)


def test_a_torn_log_tail_loses_only_the_torn_entry(tmp_path):
    path = str(tmp_path / "db")
    db = lorqdb.open(path, dimensions=3)
    for i in range(5):
        db.set(f"r{i}", [float(i), 1.0, 2.0])
    del db
    wal = tmp_path / "db.wal"
    wal.write_bytes(wal.read_bytes()[:-5])
    db = lorqdb.open(path)
    assert sorted(db.ids()) == ["r0", "r1", "r2", "r3"]
    db.set("r9", [9.0, 9.0, 9.0])  # follows the last complete entry
    del db
    assert sorted(lorqdb.open(path).ids()) == ["r0", "r1", "r2", "r3", "r9"]


def test_log_checkpoint_keeps_every_record(tmp_path):
    path = tmp_path / "db"
    run_child("""
        import os, sys, lorqdb
        db = lorqdb.open(sys.argv[1], dimensions=2)
        for i in range(10_050):
            db.set(f"r{i}", [float(i), 1.0], {"i": i})
        db.delete("r10")
        db.update("r20", metadata={"i": -20})
        print(db.info()["wal_entries"])
        os._exit(7)
    """, path)
    db = lorqdb.open(str(path))
    assert len(db) == 10_049
    assert db.get("r20")["metadata"] == {"i": -20}
    assert db.get("r10049")["vector"] == pytest.approx([10049.0, 1.0])
    assert db.count(filter={"i": {"$gte": 10_000}}) == 50


def test_refuses_records_the_files_cannot_hold():
    db = lorqdb.open(":memory:", dimensions=2)
    with pytest.raises(ValueError, match="ID length 65537 bytes exceeds maximum 65536"):
        db.set("x" * 65537, [1.0, 2.0])
    with pytest.raises(ValueError, match="exceeds maximum"):
        db.set([{"id": "big", "vector": [1.0, 2.0], "metadata": {"t": "x" * (16 * 1024 * 1024)}}])
    assert len(db) == 0


KILL_WRITER = """
import os, sys, lorqdb
db = lorqdb.open(sys.argv[1], dimensions=4)
start = int(sys.argv[2])
out = os.fdopen(1, "w", buffering=1)
for i in range(start, start + 100000):
    db.set(f"k{i}", [float(i), 1.0, 2.0, 3.0], {"i": i})
    if i % 3 == 0:
        out.write(f"~k{i - 1}\\n")  # about to delete: either outcome is fine until acknowledged
        db.delete(f"k{i - 1}")
        out.write(f"-k{i - 1}\\n")
    out.write(f"+k{i}\\n")
"""


def test_killed_writer_never_loses_an_acknowledged_record(tmp_path):
    import random
    import signal
    import time

    path = str(tmp_path / "db")
    rnd = random.Random(99)
    acked, deleted = set(), set()
    start = 0
    for _ in range(20):
        proc = subprocess.Popen([sys.executable, "-c", KILL_WRITER, path, str(start)],
                                stdout=subprocess.PIPE, text=True)
        time.sleep(rnd.uniform(0.05, 0.4))
        proc.send_signal(signal.SIGKILL)
        out, _ = proc.communicate(timeout=30)
        for line in out.split("\n")[:-1]:  # the last piece may be a cut-off line
            if line.startswith("+"):
                acked.add(line[1:])
            elif line.startswith("~"):
                acked.discard(line[1:])
            elif line.startswith("-"):
                deleted.add(line[1:])
        db = lorqdb.open(path)
        present = set(db.ids())
        assert acked <= present, sorted(acked - present)[:5]
        assert not (deleted & present)
        for key in rnd.sample(sorted(acked), min(5, len(acked))):
            i = int(key[1:])
            assert db.get(key)["metadata"] == {"i": i}
        del db
        start += 100000
