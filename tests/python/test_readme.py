"""The README's Python examples run as printed, each in a fresh interpreter in an empty folder."""
import pathlib
import re
import subprocess
import sys

import pytest

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
# Fenced blocks opened with ```python, indented or not (examples inside list items are indented).
BLOCK = re.compile(r"^([ \t]*)```python\n(.*?)^\1```", re.DOTALL | re.MULTILINE)


def python_blocks():
    text = README.read_text(encoding="utf-8")
    blocks = []
    for match in BLOCK.finditer(text):
        indent = match.group(1)
        code = "\n".join(line[len(indent):] for line in match.group(2).splitlines())
        blocks.append(pytest.param(code, id=f"line{text.count(chr(10), 0, match.start()) + 1}"))
    return blocks


def test_readme_examples_are_found():
    # Guards the extraction itself: a changed fence style must not silently skip every example.
    assert len(python_blocks()) >= 5


@pytest.mark.parametrize("code", python_blocks())
def test_readme_example_runs(tmp_path, code):
    proc = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
