"""The Python blocks of the user documents run as a reader would copy them.

Each document's ```python blocks run in order, in one fresh interpreter whose
working directory is the clone's root, sharing their names as a reader's
session would. A document whose blocks need an optional extra that is not
installed runs the blocks before the first such one and then skips. In a git
checkout the blocks must leave `git status` as they found it: whatever they
write goes into a temporary folder.
"""

import ast
import importlib.util
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
DOCUMENTS = ["README.md", "benchmarks/README.md", *sorted(
    str(p.relative_to(ROOT)) for p in (ROOT / "docs").glob("*.md"))]
BLOCK = re.compile(r"^```python\n(.*?)^```", re.MULTILINE | re.DOTALL)

# Runs the blocks handed over on stdin; a failure names the document's line.
RUNNER = """
import json, sys
namespace = {"__name__": "__main__"}
for line, source in json.load(sys.stdin):
    exec(compile("\\n" * (line - 1) + source, sys.argv[1], "exec"), namespace)
"""


def python_blocks(document):
    """[(first line of the code, code)] of every ```python block, in order."""
    text = (ROOT / document).read_text()
    return [(text.count("\n", 0, m.start(1)) + 1, m.group(1)) for m in BLOCK.finditer(text)]


def missing_modules(source):
    """Top-level modules the block imports that this interpreter cannot find."""
    names = set()
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.Import):
            names.update(alias.name.split(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            names.add(node.module.split(".")[0])
    return sorted(name for name in names if importlib.util.find_spec(name) is None)


def git_status():
    """`git status --porcelain` of the clone, or None outside a git checkout."""
    if shutil.which("git") is None:
        return None
    result = subprocess.run(["git", "status", "--porcelain", "--untracked-files=all"],
                            cwd=ROOT, capture_output=True, text=True)
    return result.stdout if result.returncode == 0 else None


@pytest.mark.parametrize("document", DOCUMENTS)
def test_python_blocks_run_as_copied(document):
    import json

    blocks = python_blocks(document)
    runnable, skipped_for = [], None
    for line, source in blocks:
        missing = missing_modules(source)
        if missing:
            skipped_for = f"line {line} of {document} needs {', '.join(missing)}"
            break
        runnable.append((line, source))

    before = git_status()
    result = subprocess.run([sys.executable, "-c", RUNNER, str(ROOT / document)], cwd=ROOT,
                            input=json.dumps(runnable), capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    assert git_status() == before, "the blocks left files in the clone"
    if skipped_for:
        pytest.skip(skipped_for)
    if not blocks:
        pytest.skip(f"{document} has no Python blocks")
