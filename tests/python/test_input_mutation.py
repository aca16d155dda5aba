"""Python code that runs while an argument is being converted (a __float__ of a vector element or a
metadata value) and changes the very list or dict being read.

Each case runs in a child process: reading freed memory may crash the interpreter. The conversion
works on what the caller passed when the call began.
"""
import subprocess
import sys
import textwrap

import pytest

PRELUDE = """
import lorqdb

DIM = 64
db = lorqdb.open(":memory:", dimensions=DIM)
churn = []


class Clears:
    # Converts to 1.0, emptying `target` first and then allocating, so that memory the reader
    # still points into is reused at once.
    def __init__(self, target=None):
        self.target = target

    def __float__(self):
        self.target.clear()
        churn.extend(bytearray(600) for _ in range(2000))
        churn.extend("y" * 301 + str(i) for i in range(2000))
        return 1.0


def row():
    # Distinct float objects, freed as soon as the list lets go of them.
    return [float(i) + 0.5 for i in range(DIM)]


def clearing_row():
    r = row()
    r[0] = Clears(r)
    return r


EXPECTED = [1.0] + row()[1:]
"""

CASES = {
    "set one vector": """
        db.set("x", clearing_row())
        assert db.get("x")["vector"] == EXPECTED
    """,
    "update vector": """
        db.set("x", row())
        db.update("x", vector=clearing_row())
        assert db.get("x")["vector"] == EXPECTED
    """,
    "list form item vector": """
        db.set([{"id": "x", "vector": clearing_row()}, {"id": "y", "vector": row()}])
        assert db.get("x")["vector"] == EXPECTED and len(db) == 2
    """,
    "list form outer list": """
        items = [{"id": f"i{i}", "vector": row()} for i in range(50)]
        items[0]["vector"][0] = Clears(items)
        assert db.set(items) == 50 and len(db) == 50
    """,
    "list form with text": """
        items = [{"id": f"i{i}", "vector": row(), "text": "t"} for i in range(50)]
        items[0]["vector"][0] = Clears(items)
        assert db.set(items) == 50 and len(db) == 50
    """,
    "keyword vectors": """
        rows = [row() for _ in range(50)]
        rows[0][0] = Clears(rows)
        assert db.set(ids=[f"i{i}" for i in range(50)], vectors=rows) == 50
        assert db.get("i0")["vector"] == EXPECTED and len(db) == 50
    """,
    "keyword metadatas": """
        metas = [{"n": i} for i in range(50)]
        metas[0]["n"] = Clears(metas)
        db.set(ids=[f"i{i}" for i in range(50)], vectors=[row()] * 50, metadatas=metas)
        assert [db.get(f"i{i}")["metadata"] for i in (0, 49)] == [{"n": 1.0}, {"n": 49}]
    """,
    "metadata dict": """
        meta = {}
        meta["k" * 300 + str(len(churn))] = Clears(meta)  # the dict holds the only reference
        db.set("x", row(), meta)
        assert db.get("x")["metadata"] == {"k" * 300 + "0": 1.0}
    """,
    "search query": """
        db.set("x", EXPECTED)
        assert db.search(clearing_row(), 1)[0]["distance"] == 0.0
    """,
    "search_batch query": """
        db.set("x", EXPECTED)
        hits = db.search_batch([clearing_row(), EXPECTED], 1)
        assert [h[0]["distance"] for h in hits] == [0.0, 0.0]
    """,
}


@pytest.mark.parametrize("case", sorted(CASES))
def test_conversion_reads_what_was_passed(case):
    code = PRELUDE + textwrap.dedent(CASES[case]) + "print('done')\n"
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "done"
