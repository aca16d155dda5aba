"""compact, optimize, merge_from and named collections."""
import numpy as np
import pytest

import lorqdb


def filled(path, n=10, dim=4, prefix="r"):
    db = lorqdb.open(path, dimensions=dim)
    for i in range(n):
        db.set(f"{prefix}{i}", [float(i), 1.0, 0.5, float(i % 3)][:dim], {"i": i, "odd": i % 2 == 1})
    return db


def test_compact_renumbers_and_keeps_search_and_filters():
    db = filled(":memory:")
    assert db.compact() == 0
    db.delete(["r1", "r4", "r7"])
    assert db.compact() == 3
    assert db.compact() == 0
    assert sorted(db.ids()) == sorted(f"r{i}" for i in range(10) if i not in (1, 4, 7))
    assert db.search([5.0, 1.0, 0.5, 2.0], 1)[0]["id"] == "r5"
    assert {h["id"] for h in db.search([0.0] * 4, 10, filter={"odd": True})} == {"r3", "r5", "r9"}
    assert db.info()["deleted_count"] == 0


def test_compacting_everything_away_and_writing_again():
    db = filled(":memory:")
    db.delete([f"r{i}" for i in range(10)])
    assert db.compact() == 10 and len(db) == 0
    db.set("new", [1.0, 2.0, 3.0, 4.0])
    assert db.search([1.0, 2.0, 3.0, 4.0], 1)[0]["id"] == "new"


def test_compaction_survives_checkpoints_and_reopening(tmp_path):
    path = str(tmp_path / "db")
    db = filled(path, n=200)
    db.flush()
    db.delete([f"r{i}" for i in range(0, 200, 2)])
    assert db.compact() == 100
    db.set("after", [7.0, 7.0, 7.0, 7.0], {"i": -1})
    del db  # no flush: the compaction itself was never saved, the log was
    db = lorqdb.open(path)
    assert len(db) == 101 and "r1" in db and "r0" not in db and "after" in db
    assert db.get("r199")["metadata"] == {"i": 199, "odd": True}
    db.compact()
    db.flush()
    db.close()
    db = lorqdb.open(path)
    assert len(db) == 101
    assert all(not i.startswith("__slot_") for i in db.ids())
    assert db.search([199.0, 1.0, 0.5, 1.0], 1)[0]["id"] == "r199"
    assert {h["id"] for h in db.search([0.0] * 4, 200, filter={"i": {"$lt": 10}})} == {
        "r1", "r3", "r5", "r7", "r9", "after"}


def test_flush_compacts_beyond_a_quarter_of_tombstones(tmp_path):
    db = filled(str(tmp_path / "db"), n=100)
    db.delete([f"r{i}" for i in range(25)])
    db.flush()
    assert db.info()["deleted_count"] == 25
    db.delete("r25")
    db.flush()
    assert db.info()["deleted_count"] == 0 and len(db) == 74


def test_optimize_merges_segments(rng):
    db = lorqdb.open(":memory:", dimensions=8)
    assert db.optimize() == 0
    for b in range(3):
        data = rng.standard_normal((300, 8)).astype(np.float32)
        db.set(ids=[f"b{b}-{i}" for i in range(300)], vectors=data)
    db.set("single", rng.standard_normal(8).astype(np.float32))
    merged = db.optimize()
    assert merged == 901
    info = db.info()
    assert info["frozen_segment_count"] == 1 and info["mutable_segment_vectors"] == 0
    probe = db.get("b2-17")["vector"]
    assert db.search(probe, 1)[0]["id"] == "b2-17"


def test_merge_from_prefixes_skips_existing_and_indexes_metadata():
    target = filled(":memory:", n=3)
    source = filled(":memory:", n=5, prefix="s")
    source.set("r0", [9.0, 9.0, 9.0, 9.0])
    with pytest.raises(ValueError, match="cannot merge a database into itself"):
        target.merge_from(target)
    assert target.merge_from(source, key_prefix="x/") == 6
    assert target.merge_from(source, key_prefix="x/") == 0
    assert target.get("x/s3")["metadata"] == {"i": 3, "odd": True}
    assert {h["id"] for h in target.search([0.0] * 4, 20, filter={"i": 3})} == {"x/s3"}
    assert len(source) == 6
    with pytest.raises(RuntimeError, match=r"Dimension mismatch: self=4, other=2"):
        target.merge_from(_two_dims())


def _two_dims():
    db = lorqdb.open(":memory:", dimensions=2)
    db.set("a", [1.0, 2.0])
    return db


def test_collections_live_under_the_database_path(tmp_path):
    path = str(tmp_path / "db")
    db = lorqdb.open(path, dimensions=3)
    assert db.collections() == []
    b = db.collection("b")
    assert db.collection("b") is b
    db.collection("ä_1")
    b.set("x", [1.0, 2.0, 3.0])
    assert db.collections() == ["b", "ä_1"]
    for bad, message in [("", "cannot be empty"), ("my-data", "alphanumeric"), ("a/b", "alphanumeric")]:
        with pytest.raises(ValueError, match=message):
            db.collection(bad)
    with pytest.raises(ValueError, match="Collection 'zzz' not found"):
        db.delete_collection("zzz")
    b.close()
    db.delete_collection("b")
    assert db.collections() == ["ä_1"]
    assert len(db.collection("b")) == 0
    assert not (tmp_path / "db" / "collections" / "b.vecs").exists()

    memory = lorqdb.open(":memory:", dimensions=3)
    assert memory.collections() == []
    for call in (memory.collection, memory.delete_collection):
        with pytest.raises(ValueError, match="Collections require persistent storage"):
            call("a")


def test_collection_reopens_with_its_records(tmp_path):
    path = str(tmp_path / "db")
    db = lorqdb.open(path, dimensions=3)
    db.collection("notes").set("n1", [1.0, 0.0, 0.0], {"t": "hello"})
    del db
    db = lorqdb.open(path)
    assert db.collection("notes").get("n1")["metadata"] == {"t": "hello"}


def collection_files(tmp_path, name):
    return sorted(p.name for p in (tmp_path / "db" / "collections").glob(name + ".*"))


@pytest.mark.parametrize("same_parent", [True, False])
def test_deleting_a_collection_closes_its_open_handles(tmp_path, same_parent):
    path = str(tmp_path / "db")
    db = lorqdb.open(path, dimensions=3)
    old = db.collection("c")
    old.set("kept?", [1.0, 2.0, 3.0], {"v": 1})
    old.set([{"id": "batch", "vector": [3.0, 2.0, 1.0]}])
    old.flush()
    old.set("logged", [1.0, 1.0, 1.0])
    assert collection_files(tmp_path, "c")
    if not same_parent:
        # The handle outlives the object that made it; a second object deletes the collection.
        db.close()
        del db
        db = lorqdb.open(path)

    db.delete_collection("c")
    assert collection_files(tmp_path, "c") == []
    assert db.collections() == []
    # The old handle behaves as a closed database: empty and in memory.
    assert len(old) == 0 and old.get("kept?") is None and old.search([1.0, 2.0, 3.0], 1) == []

    new = db.collection("c")
    assert new is not old and len(new) == 0
    new.set("fresh", [0.0, 0.0, 1.0])
    # Nothing written through the old handle reaches the new collection, flushed or not.
    old.set("stale", [1.0, 0.0, 0.0])
    old.flush()
    old.close()
    assert sorted(new.ids()) == ["fresh"]
    new.close()
    db.close()
    del db, new
    reopened = lorqdb.open(path).collection("c")
    assert sorted(reopened.ids()) == ["fresh"]
