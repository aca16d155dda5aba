"""Edges between record IDs: writes, lookups, walks and paths, bad input, and persistence (reopen,
record deletion, compaction, a killed writer)."""
import random
import signal
import subprocess
import sys
import time

import pytest

import lorqdb

INVALID_DIRECTION = "Invalid direction '{}'. Expected 'outgoing', 'incoming', or 'both'."


def edge(f, t, typ="t", weight=1.0, metadata=None):
    return {"from_id": f, "to_id": t, "edge_type": typ, "weight": weight, "metadata": metadata}


@pytest.fixture
def db():
    return lorqdb.open(":memory:", dimensions=2)


def chain(db):
    """a -> b -> c -> d of type t, and a shortcut a -> x -> d of type s."""
    db.add_edges([edge("a", "b"), edge("b", "c"), edge("c", "d"),
                  edge("a", "x", "s"), edge("x", "d", "s")])


def test_an_edge_reads_back_with_its_defaults(db):
    db.add_edge("a", "b", "t")
    assert db.get_edge("a", "b", "t") == edge("a", "b")
    assert db.get_edge("b", "a", "t") is None
    assert db.get_edge("a", "b", "other") is None
    db.add_edge("a", "b", "t", 0.5, {"k": [1, "x"]})
    assert db.get_edge("a", "b", "t") == edge("a", "b", weight=0.5, metadata={"k": [1, "x"]})
    assert db.edge_count() == 1


def test_re_adding_updates_in_place(db):
    assert db.add_edges([edge("a", "b", weight=1.0), edge("a", "c"),
                         edge("a", "b", weight=2.0)]) == 2
    assert db.neighbors("a") == ["b", "c"]
    assert db.get_edge("a", "b", "t")["weight"] == 2.0
    assert db.get_edges("b", "incoming") == [edge("a", "b", weight=2.0)]
    assert db.add_edges([{"from_id": "a", "to_id": "b", "edge_type": "u"}]) == 1
    assert db.edge_count() == 3
    assert sorted(db.edge_types()) == ["t", "u"]


@pytest.mark.parametrize("removed, left", [
    ("b", ["e", "c", "d"]),
    ("c", ["b", "e", "d"]),
    ("e", ["b", "c", "d"]),
])
def test_removing_moves_the_last_edge_into_the_gap(db, removed, left):
    db.add_edges([edge("a", n) for n in "bcde"])
    assert db.remove_edge("a", removed, "t") is True
    assert db.remove_edge("a", removed, "t") is False
    assert db.neighbors("a") == left
    assert db.edge_count() == 3


@pytest.mark.parametrize("direction, neighbors, degree", [
    ("outgoing", ["a", "b"], 2),
    ("incoming", ["a", "c"], 2),
    ("both", ["a", "b", "a", "c"], 3),
])
def test_a_self_loop_counts_once(db, direction, neighbors, degree):
    db.add_edges([edge("a", "a"), edge("a", "b"), edge("c", "a")])
    assert db.neighbors("a", direction) == neighbors
    assert len(db.get_edges("a", direction)) == degree
    assert db.node_degree("a", direction) == degree


def test_neighbours_are_not_de_duplicated_and_filter_by_type(db):
    db.add_edges([edge("a", "b", "x"), edge("a", "b", "y"), edge("b", "a", "x")])
    assert db.neighbors("a", "both") == ["b", "b", "b"]
    assert db.neighbors("a", "both", "x") == ["b", "b"]
    assert db.node_degree("a", edge_type="y") == 1
    assert db.get_edges("a", edge_type="y") == [edge("a", "b", "y")]


@pytest.mark.parametrize("src, dst, direction, depth, edge_type, path", [
    ("a", "c", "outgoing", 1, None, None),
    ("a", "c", "outgoing", 2, None, ["a", "b", "c"]),
    ("a", "d", "outgoing", 10, None, ["a", "x", "d"]),
    ("a", "d", "outgoing", 10, "t", ["a", "b", "c", "d"]),
    ("a", "d", "outgoing", 2, "t", None),
    ("c", "a", "outgoing", 10, None, None),
    ("c", "a", "incoming", 10, None, ["c", "b", "a"]),
    ("d", "b", "both", 2, None, ["d", "c", "b"]),
    ("a", "a", "outgoing", 0, None, ["a"]),
    ("a", "b", "outgoing", 0, None, None),
    ("a", "nowhere", "both", 10, None, None),
])
def test_paths_follow_direction_type_and_depth(db, src, dst, direction, depth, edge_type, path):
    chain(db)
    assert db.shortest_path(src, dst, direction, depth, edge_type) == path
    assert db.has_path(src, dst, direction, depth, edge_type) is (path is not None)
    # Keywords reach the same arguments.
    assert db.shortest_path(from_id=src, to_id=dst, direction=direction, max_depth=depth,
                            edge_type=edge_type) == path


def test_traversal_is_breadth_first_and_reports_the_edge_of_discovery(db):
    chain(db)
    assert db.traverse("a") == ["b", "x"]
    assert db.traverse("a", max_depth=0) == []
    assert db.traverse("a", "outgoing", 2) == ["b", "x", "c", "d"]
    assert db.traverse("d", "incoming", 1, "s") == ["x"]
    assert db.traverse_edges("d", "incoming", 2) == [
        {"id": "c", "depth": 1, "edge": edge("c", "d")},
        {"id": "x", "depth": 1, "edge": edge("x", "d", "s")},
        {"id": "b", "depth": 2, "edge": edge("b", "c")},
        {"id": "a", "depth": 2, "edge": edge("a", "x", "s")},
    ]


@pytest.mark.parametrize("depth, direction, edge_type, nodes, edges", [
    (0, "outgoing", None, {"a"}, 0),
    (1, "outgoing", None, {"a", "b"}, 4),
    (1, "outgoing", "t", {"a", "b"}, 3),
    (2, "outgoing", None, {"a", "b", "c"}, 5),
    (1, "incoming", None, {"a", "b"}, 4),
])
def test_subgraph_lists_each_edge_once(db, depth, direction, edge_type, nodes, edges):
    db.add_edges([edge("a", "b"), edge("b", "a"), edge("b", "b"), edge("a", "b", "u"),
                  edge("b", "c"), edge("c", "d")])
    sub = db.subgraph("a", depth, direction, edge_type)
    assert list(sub) == ["node_ids", "edges"]
    assert sorted(sub["node_ids"]) == sorted(nodes)
    triples = {(e["from_id"], e["to_id"], e["edge_type"]) for e in sub["edges"]}
    assert len(sub["edges"]) == len(triples) == edges
    assert all(f in nodes and t in nodes for f, t, _ in triples)


def test_a_database_without_edges_answers_every_query(db):
    assert db.edge_count() == 0
    assert db.get_edge("a", "b", "t") is None
    assert db.get_edges("a") == [] and db.neighbors("a") == []
    assert db.traverse("a", max_depth=3) == [] and db.traverse_edges("a") == []
    assert db.has_path("a", "a") is True and db.has_path("a", "b") is False
    assert db.shortest_path("a", "a") == ["a"] and db.shortest_path("a", "b") is None
    assert db.subgraph("a") == {"node_ids": ["a"], "edges": []}
    assert db.node_ids() == [] and db.edge_types() == [] and db.node_degree("a") == 0
    assert db.remove_edge("a", "b", "t") is False
    assert db.add_edges([]) == 0
    assert db.expand(["x", "x"]) == ["x", "x"]
    db.add_edge("y", "z", "t")
    assert db.expand(["x", "x"]) == ["x"]
    assert sorted(db.expand(["x", "y", "z"], "both")) == ["x", "y", "z"]


def test_edge_metadata_round_trips(db):
    db.add_edges([{"from_id": "a", "to_id": "b", "edge_type": "t", "metadata": None},
                  {"from_id": "a", "to_id": "c", "edge_type": "t", "weight": 3,
                   "metadata": {"n": -1, "f": 0.5, "s": "é", "l": [True, None]}}])
    assert db.get_edge("a", "b", "t")["metadata"] is None
    assert db.get_edge("a", "c", "t") == edge("a", "c", weight=3.0,
                                              metadata={"n": -1, "f": 0.5, "s": "é",
                                                        "l": [True, None]})


DIRECTED_CALLS = {
    "get_edges": lambda db, d: db.get_edges("a", d),
    "neighbors": lambda db, d: db.neighbors("a", d),
    "node_degree": lambda db, d: db.node_degree("a", d),
    "expand": lambda db, d: db.expand(["a"], d),
    "traverse": lambda db, d: db.traverse("a", d),
    "traverse_edges": lambda db, d: db.traverse_edges("a", d),
    "has_path": lambda db, d: db.has_path("a", "b", d),
    "shortest_path": lambda db, d: db.shortest_path("a", "b", d),
    "subgraph": lambda db, d: db.subgraph("a", 1, d),
}


@pytest.mark.parametrize("call", DIRECTED_CALLS.values(), ids=DIRECTED_CALLS.keys())
@pytest.mark.parametrize("word", ["Outgoing", "BOTH", "in", ""])
def test_direction_words_are_exact(db, call, word):
    db.add_edge("a", "b", "t")
    with pytest.raises(ValueError) as info:
        call(db, word)
    assert str(info.value) == INVALID_DIRECTION.format(word)
    with pytest.raises(TypeError):
        call(db, None)


DEPTH_CALLS = {
    "traverse": lambda db, n: db.traverse("a", max_depth=n),
    "traverse_edges": lambda db, n: db.traverse_edges("a", max_depth=n),
    "has_path": lambda db, n: db.has_path("a", "b", max_depth=n),
    "shortest_path": lambda db, n: db.shortest_path("a", "b", max_depth=n),
    "subgraph": lambda db, n: db.subgraph("a", n),
}


@pytest.mark.parametrize("call", DEPTH_CALLS.values(), ids=DEPTH_CALLS.keys())
def test_a_negative_depth_is_a_conversion_error(db, call):
    db.add_edge("a", "b", "t")
    with pytest.raises(OverflowError):
        call(db, -1)
    with pytest.raises(TypeError):
        call(db, 1.5)


GOOD = {"from_id": "a", "to_id": "b", "edge_type": "t"}


@pytest.mark.parametrize("edges, error, message", [
    ("ab", TypeError, "argument 'edges'"),
    (b"ab", TypeError, "argument 'edges'"),
    (7, TypeError, "argument 'edges'"),
    ({"from_id": "a"}, TypeError, "argument 'edges'"),
    ([GOOD, ("a", "b", "t")], TypeError, "argument 'edges'"),
    ([GOOD, {}], ValueError, "Edge dict missing 'from_id'"),
    ([GOOD, {"from_id": "a", "edge_type": "t"}], ValueError, "Edge dict missing 'to_id'"),
    ([GOOD, {"from_id": "a", "to_id": "b"}], ValueError, "Edge dict missing 'edge_type'"),
    ([GOOD, {"to_id": 1, "edge_type": 2}], ValueError, "Edge dict missing 'from_id'"),
    ([GOOD, {**GOOD, "from_id": 1}], TypeError, "argument 'from_id'"),
    ([GOOD, {**GOOD, "edge_type": None}], TypeError, "argument 'edge_type'"),
    ([GOOD, {**GOOD, "weight": None}], TypeError, "argument 'weight'"),
    ([GOOD, {**GOOD, "weight": "1"}], TypeError, "argument 'weight'"),
    ([GOOD, {**GOOD, "metadata": {"x": object()}}], ValueError, "Unsupported type 'object'"),
])
def test_a_bad_batch_changes_nothing(db, edges, error, message):
    db.add_edge("keep", "me", "t")
    with pytest.raises(error) as info:
        db.add_edges(edges)
    assert message in str(info.value)
    assert db.edge_count() == 1
    assert db.get_edge("a", "b", "t") is None


def test_a_dict_subclass_is_an_edge(db):
    class Edge(dict):
        pass
    assert db.add_edges((Edge(GOOD),)) == 1


@pytest.mark.parametrize("args, kwargs, error", [
    ((1, "b", "t"), {}, TypeError),
    (("a", "b", None), {}, TypeError),
    (("a", "b", "t"), {"weight": None}, TypeError),
    (("a", "b", "t"), {"weight": "heavy"}, TypeError),
    (("a", "b", "t"), {"metadata": {"x": {1, 2}}}, ValueError),
])
def test_add_edge_refuses_bad_arguments(db, args, kwargs, error):
    with pytest.raises(error):
        db.add_edge(*args, **kwargs)
    assert db.edge_count() == 0


def test_closed_database_has_no_edges_but_takes_new_ones(tmp_path):
    db = lorqdb.open(str(tmp_path / "db"), dimensions=2)
    db.add_edge("a", "b", "t")
    db.close()
    assert db.edge_count() == 0 and db.neighbors("a") == []
    db.add_edge("c", "d", "t")
    assert db.neighbors("c") == ["d"]


def test_deleting_records_removes_their_edges_also_after_reopen(tmp_path):
    path = str(tmp_path / "db")
    db = lorqdb.open(path, dimensions=2)
    db.set([{"id": i, "vector": [1.0, 2.0]} for i in "abc"])
    db.flush()  # a batch of records is durable from its flush on
    db.add_edges([edge("a", "b"), edge("b", "c"), edge("c", "a"), edge("b", "out")])
    db.delete("b")
    assert db.edge_count() == 1
    assert db.get_edges("a", "both") == [edge("c", "a")]
    assert "b" not in db.node_ids()
    # The edge store survives both the log and a committed file.
    del db
    db = lorqdb.open(path)
    assert db.edge_count() == 1
    assert sorted(db.node_ids()) == ["a", "c"]
    db.flush()
    db.delete("c")
    del db
    db = lorqdb.open(path)
    assert db.edge_count() == 0


def test_compaction_keeps_edges_between_ids_that_are_not_records(tmp_path):
    path = str(tmp_path / "db")
    db = lorqdb.open(path, dimensions=2)
    db.set([{"id": f"r{i}", "vector": [float(i), 1.0]} for i in range(8)])
    db.add_edges([edge("doc", "chunk"), edge("r0", "paper"), edge("r0", "r1"), edge("r7", "r0")])
    for i in range(2, 8):
        db.delete(f"r{i}")
    assert db.compact() == 6
    expected = sorted([edge("doc", "chunk"), edge("r0", "paper"), edge("r0", "r1")],
                      key=lambda e: e["from_id"] + e["to_id"])
    for _ in range(2):
        got = sorted(db.get_edges("doc") + db.get_edges("r0", "outgoing"),
                     key=lambda e: e["from_id"] + e["to_id"])
        assert got == expected
        db.close()
        db = lorqdb.open(path)


class Model:
    """The edges as a plain dict: (from, to, type) -> weight."""

    def __init__(self):
        self.edges = {}

    def remove_all_for(self, node):
        self.edges = {k: w for k, w in self.edges.items() if node not in k[:2]}

    def check(self, db, names):
        assert db.edge_count() == len(self.edges)
        for n in names:
            out = sorted(t for (f, t, _) in self.edges if f == n)
            inc = sorted(f for (f, t, _) in self.edges if t == n)
            assert sorted(db.neighbors(n, "outgoing")) == out, n
            assert sorted(db.neighbors(n, "incoming")) == inc, n
        for (f, t, typ), w in self.edges.items():
            assert db.get_edge(f, t, typ)["weight"] == w


def test_random_edge_writes_match_a_plain_model_across_reopen(tmp_path):
    rnd = random.Random(23)
    path = str(tmp_path / "db")
    names = [f"n{i}" for i in range(8)]
    db = lorqdb.open(path, dimensions=2)
    model = Model()
    for step in range(1500):
        op = rnd.random()
        f, t, typ = rnd.choice(names), rnd.choice(names), rnd.choice("xy")
        if op < 0.35:
            w = float(rnd.randrange(100))
            assert (db.add_edge(f, t, typ, w)) is None
            model.edges[(f, t, typ)] = w
        elif op < 0.5:
            batch = [(rnd.choice(names), rnd.choice(names), rnd.choice("xy"),
                      float(rnd.randrange(100))) for _ in range(rnd.randrange(1, 6))]
            new = len({b[:3] for b in batch} - set(model.edges))
            assert db.add_edges([edge(*b) for b in batch]) == new
            model.edges.update({b[:3]: b[3] for b in batch})
        elif op < 0.8:
            assert db.remove_edge(f, t, typ) is (model.edges.pop((f, t, typ), None) is not None)
        elif op < 0.9:
            db.set(f, [1.0, 0.0])  # edges survive writes to the record
        else:
            if db.delete(f):
                model.remove_all_for(f)
        if step % 100 == 0:
            model.check(db, names)
        if step % 300 == 299:
            if rnd.random() < 0.5:
                db.flush()
            del db  # no flush: the log carries what was written since
            db = lorqdb.open(path)
            model.check(db, names)
    model.check(db, names)


KILL_EDGE_WRITER = """
import os, sys, lorqdb
db = lorqdb.open(sys.argv[1], dimensions=2)
start = int(sys.argv[2])
out = os.fdopen(1, "w", buffering=1)
for i in range(start, start + 1000000):
    db.add_edge(f"n{i}", f"n{i + 1}", "one", float(i))
    out.write(f"+one {i}\\n")
    db.add_edges([{"from_id": f"n{i}", "to_id": f"m{j}", "edge_type": "batch"} for j in range(20)])
    out.write(f"+batch {i}\\n")
    if i % 2 == 0 and i > start:
        out.write(f"~one {i - 1}\\n")
        db.remove_edge(f"n{i - 1}", f"n{i}", "one")
        out.write(f"-one {i - 1}\\n")
"""


def test_killed_edge_writer_never_loses_an_acknowledged_write(tmp_path):
    path = str(tmp_path / "db")
    rnd = random.Random(7)
    added, removed, batches = set(), set(), set()
    start = 0
    for _ in range(6):
        proc = subprocess.Popen([sys.executable, "-c", KILL_EDGE_WRITER, path, str(start)],
                                stdout=subprocess.PIPE, text=True)
        time.sleep(rnd.uniform(0.2, 0.6))
        proc.send_signal(signal.SIGKILL)
        out, _ = proc.communicate(timeout=30)
        for line in out.split("\n")[:-1]:  # the last piece may be a cut-off line
            kind, i = line.split()
            if kind == "+one":
                added.add(int(i))
            elif kind == "+batch":
                batches.add(int(i))
            elif kind == "~one":
                added.discard(int(i))  # either outcome is fine until acknowledged
            elif kind == "-one":
                removed.add(int(i))
        db = lorqdb.open(path)
        for i in added:
            assert db.get_edge(f"n{i}", f"n{i + 1}", "one")["weight"] == float(i)
        for i in removed:
            assert db.get_edge(f"n{i}", f"n{i + 1}", "one") is None
        for i in rnd.sample(sorted(batches), min(20, len(batches))):
            assert db.node_degree(f"n{i}", "outgoing", "batch") == 20
        del db
        start += 1000000
    assert added and removed and batches  # the writers got that far
