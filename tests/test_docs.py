"""The Python blocks of the user documents run as a reader would copy them.

Each document's ```python blocks run in order, in one fresh interpreter whose
working directory is the clone's root, sharing their names as a reader's
session would. A document whose blocks need an optional extra that is not
installed runs the blocks before the first such one and then skips. In a git
checkout the blocks must leave `git status` as they found it: whatever they
write goes into a temporary folder.

Each recipe also names what to install before it (`pip install .` or
`pip install ".[EXTRA]"` as an inline code span; tests/recipes.py, run by
.ci/recipes.sh, runs it with that alone), every such extra exists, every
link between the documents leads to a file and heading, and the README stays
within 200 lines with the two set-up commands first.
"""

import ast
import importlib.util
import re
import subprocess
import sys
from pathlib import Path

import pytest

import recipes as recipe_harness  # tests/recipes.py, the recipes' own runner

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

    before = recipe_harness.git_status()
    result = subprocess.run([sys.executable, "-c", RUNNER, str(ROOT / document)], cwd=ROOT,
                            input=json.dumps(runnable), capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    assert recipe_harness.git_status() == before, "the blocks left files in the clone"
    if skipped_for:
        pytest.skip(skipped_for)
    if not blocks:
        pytest.skip(f"{document} has no Python blocks")


# -- what the documents say around their blocks -------------------------------

LINK = re.compile(r"\]\(([^)\s]+)\)")


def defined_extras():
    tomllib = pytest.importorskip("tomllib", reason="reads pyproject.toml (Python 3.11+)")
    with open(ROOT / "pyproject.toml", "rb") as f:
        return set(tomllib.load(f)["project"]["optional-dependencies"])


@pytest.mark.parametrize("document", recipe_harness.documents())
def test_every_recipe_names_an_extra_that_exists(document):
    """.ci/recipes.sh installs what the text tells the reader to install, so each must exist."""
    extras = defined_extras()
    for named, blocks in recipe_harness.recipes(document):  # ValueError: a block names none
        assert set(named) <= extras, f"{document}:{blocks[0][0]} names {named}; pyproject has {extras}"


@pytest.mark.parametrize("text, expected", [
    ('`pip install .`\n```python\na = 1\n```\n```python\nb = a\n```\n', [((), [3, 6])]),
    ('`pip install ".[dask]"`\n```python\na\n```\nthen `pip install ".[tiff,zarr]"`\n'
     '```python\nb\n```\n', [(("dask",), [3]), (("tiff", "zarr"), [7])]),
    ('`pip install ".[tiff]"` and later `pip install .`\n```python\na\n```\n', [((), [3])]),
    # the install nearest before the block counts, not one after it or one outside a code span
    ('`pip install .`\n```python\na\n```\npip install ".[dask]"\n```python\nb\n```\n'
     '`pip install ".[tiff]"`\n', [((), [3, 7])]),
])
def test_a_recipe_runs_from_its_install_command_to_the_next(text, expected):
    found = recipe_harness.recipes("doc.md", text)
    assert [(extras, [line for line, _ in blocks]) for extras, blocks in found] == expected


def test_a_block_before_any_install_command_is_refused():
    with pytest.raises(ValueError, match="doc.md:2: the block comes before any"):
        recipe_harness.recipes("doc.md", '```python\na\n```\n`pip install .`\n```python\nb\n```\n')


def github_anchor(heading):
    """The anchor GitHub gives a Markdown heading."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


@pytest.mark.parametrize("document", DOCUMENTS)
def test_links_between_the_documents_lead_somewhere(document):
    source = ROOT / document
    for target in LINK.findall(source.read_text()):
        if re.match(r"[a-z]+:", target):
            continue  # a web address
        path, _, anchor = target.partition("#")
        linked = (source.parent / path).resolve() if path else source
        assert linked.exists(), f"{document} links to {target}, which does not exist"
        if anchor and linked.suffix == ".md":
            headings = re.findall(r"^#+ (.*)$", linked.read_text(), re.MULTILINE)
            assert anchor in {github_anchor(h) for h in headings}, \
                f"{document} links to {target}: no such heading"


def test_the_readme_stays_short():
    """What kestrune is, set-up, speed and a first use on its first screen; the rest in docs/."""
    lines = (ROOT / "README.md").read_text().splitlines()
    assert len(lines) <= 200
    commands = [line for line in lines if line.startswith("pip install")]
    assert commands[:2] == [
        'pip install . && python examples/demo.py          # install, encode and decode some real-looking data',
        'pip install ".[test]" && python -m pytest         # install the test tools, run the tests',
    ]
