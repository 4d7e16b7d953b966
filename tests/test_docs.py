"""The Python recipes of the user documents run as a reader would copy them.

Each recipe (the ```python blocks from one install command of a document to
the next, sharing their names as a reader's session would; tests/recipes.py
says how they are found) is saved as a script file in a temporary folder and
run with this interpreter from the clone's root, as a user runs what they
saved: it must exit 0 with no traceback or warning on standard error. A
recipe whose blocks need an optional extra that is not installed runs the
blocks before the first such one and then skips. In a git checkout the
recipes must leave `git status` as they found it: whatever they write goes
into a temporary folder.

Each recipe also names what to install before it (`pip install .` or
`pip install ".[EXTRA]"` as an inline code span; tests/recipes.py, run by
.ci/recipes.sh, runs it with that alone), every such extra exists, every
link between the documents leads to a file and heading, and the README stays
within 200 lines with the two set-up commands first.
"""

import ast
import importlib.util
import re
import sys
from pathlib import Path

import pytest

import recipes as recipe_harness  # tests/recipes.py, the recipes' own runner

ROOT = Path(__file__).resolve().parents[1]
DOCUMENTS = ["README.md", "benchmarks/README.md", *sorted(
    str(p.relative_to(ROOT)) for p in (ROOT / "docs").glob("*.md"))]
RECIPES = [(document, blocks) for document in recipe_harness.documents()
           for _, blocks in recipe_harness.recipes(document)]


def missing_modules(source):
    """Top-level modules the block imports that this interpreter cannot find."""
    names = set()
    for node in ast.walk(ast.parse(source)):
        if isinstance(node, ast.Import):
            names.update(alias.name.split(".")[0] for alias in node.names)
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            names.add(node.module.split(".")[0])
    return sorted(name for name in names if importlib.util.find_spec(name) is None)


@pytest.mark.parametrize("document, blocks", RECIPES,
                         ids=[f"{document}:{blocks[0][0]}" for document, blocks in RECIPES])
def test_recipes_run_as_saved_scripts(document, blocks, tmp_path):
    runnable, skipped_for = [], None
    for line, source in blocks:
        missing = missing_modules(source)
        if missing:
            skipped_for = f"line {line} of {document} needs {', '.join(missing)}"
            break
        runnable.append((line, source))

    if runnable:
        script = recipe_harness.save_script(tmp_path, document, runnable)
        before = recipe_harness.git_status()
        ok, stderr = recipe_harness.run_script(sys.executable, script, timeout=120)
        assert ok, f"{document} (script lines are the document's):\n{stderr}"
        assert recipe_harness.git_status() == before, "the recipe left files in the clone"
    if skipped_for:
        pytest.skip(skipped_for)


# What distributed logs when a worker's heartbeat meets a scheduler that closed first.
CLOSED = ('  File "/x/distributed/comm/tcp.py", line 225, in read\n'
          "    frames = await stream.read_bytes(size)\n")
CLUSTER_CLOSING = (
    "2027-01-03 10:59:54,676 - distributed.worker - ERROR - Failed to communicate with "
    "scheduler during heartbeat.\nTraceback (most recent call last):\n" + CLOSED +
    "tornado.iostream.StreamClosedError: Stream is closed\n\nThe above exception was the "
    "direct cause of the following exception:\n\nTraceback (most recent call last):\n" + CLOSED
    + "distributed.comm.core.CommClosedError: in <TCP (closed)>: Stream is closed\n")


@pytest.mark.parametrize("stderr, problem", [
    ("", None),
    ("some progress\n", None),
    ('Traceback (most recent call last):\n  File "x.py", line 3\nRuntimeError: boom\n',
     "Traceback (most recent call last):"),
    ("/usr/lib/python3.13/multiprocessing/resource_tracker.py:301: UserWarning: "
     "resource_tracker: There appear to be 15 leaked semaphore objects\n",
     "/usr/lib/python3.13/multiprocessing/resource_tracker.py:301: UserWarning: "
     "resource_tracker: There appear to be 15 leaked semaphore objects"),
    ("2027-01-03 10:00:00,000 - distributed.worker - WARNING - a worker went away\n",
     "2027-01-03 10:00:00,000 - distributed.worker - WARNING - a worker went away"),
    ("/x/distributed/node.py:195: UserWarning: Port 8787 is already in use.\n"
     "Perhaps you already have a cluster running?\n"
     "Hosting the HTTP server on port 40123 instead\n  warnings.warn(\n", None),
    (CLUSTER_CLOSING, None),
    (CLUSTER_CLOSING + 'Traceback (most recent call last):\n  File "x.py", line 3\n'
     "ValueError: boom\n", "Traceback (most recent call last):"),
    (CLUSTER_CLOSING.replace("CommClosedError", "ValueError"),
     "Traceback (most recent call last):"),
], ids=["nothing", "other output", "a traceback", "a warning", "a logged warning",
        "the dashboard's port taken", "a cluster closing", "a cluster closing, then a traceback",
        "a heartbeat failing otherwise"])
def test_what_fails_a_recipe_on_standard_error(stderr, problem):
    assert recipe_harness.stderr_problem(stderr) == problem


def test_a_script_keeps_the_documents_lines():
    text = recipe_harness.script_text([(3, "a = 1\n"), (7, "b = a\nc = b\n")])
    assert text.splitlines() == ["", "", "a = 1", "", "", "", "b = a", "c = b"]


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
