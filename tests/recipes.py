"""Runs every recipe of the user documents with only the extra it names installed.

    python tests/recipes.py [--python PATH] [--jobs N] [--keep] [--list]

A recipe is a run of ```python blocks in README.md or docs/*.md that starts
with the install command the text gives the reader: an inline code span that
is exactly `pip install .` or `pip install ".[EXTRA]"` (several extras
joined by commas, as pip takes them). Every block after such a span, up to
the next one, belongs to its recipe and shares its names, as a reader's
session would. A document whose first block comes before any such span is
an error: each recipe must say what to install.

For each distinct set of extras the script makes a fresh virtual environment
under $KESTRUNE_CACHE/recipes (by default ~/.cache/kestrune/recipes), runs
`pip install ".[EXTRA]"` from the clone there and nothing else (no test
tools), and runs each of its recipes as a user runs what they copied: saved
as a script file (each block at its line of the document, so that a
traceback's line numbers are the document's) in a temporary folder outside
the clone, and run with `python SCRIPT` from the clone's root. A recipe fails
when it exits with an error, or when its standard error holds a traceback or
a warning (a script that starts processes without the `__main__` guard, for
one, exits 0 after its children's tracebacks). The environments are made and
run side by side. At the end the clone's `git status` must be as it was.
Prints one line per recipe and closes with "recipes: N passed, N failed";
exits 1 when one failed.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
BLOCK = re.compile(r"^```python\n(.*?)^```", re.MULTILINE | re.DOTALL)
# `pip install .` or `pip install ".[a,b]"`, as a whole inline code span.
INSTALL = re.compile(r'`pip install (?:\.|"\.\[([\w,-]+)\]")`')

# What marks a recipe's standard error as a failure: a traceback, or a warning as the
# warnings module prints it ("file:line: SomeWarning: message") or as logging does.
PROBLEM = re.compile(r"^Traceback \(most recent call last\):|^(?:.*:\d+: )?\w*Warning: |"
                     r" - WARNING - ", re.MULTILINE)


def script_text(blocks):
    """The blocks [(first line, code), ...] as one script, each at its line of the document."""
    lines = []
    for line, source in blocks:
        lines += [""] * (line - 1 - len(lines))
        lines += source.splitlines()
    return "\n".join(lines) + "\n"


def save_script(folder, document, blocks):
    """The recipe saved in ``folder`` as a user saves it; returns the script's path."""
    script = Path(folder) / f"{Path(document).stem}_{blocks[0][0]}.py"
    script.write_text(script_text(blocks))
    return script


# What the machine, not the recipe, says: distributed's dashboard finds its usual port
# taken (by another recipe or test run side by side) and takes another.
MACHINE_NOTICE = re.compile(r"^.*UserWarning: Port \d+ is already in use\.\n"
                            r"(?:Perhaps you already have a cluster running\?\n)?"
                            r"(?:Hosting the HTTP server on port \d+ instead\n)?"
                            r"(?:  warnings\.warn\(\n)?", re.MULTILINE)


# What distributed says, now and then, as a local cluster closes: a worker's heartbeat met
# the scheduler already gone (its own shutdown race, dask/distributed#7192), logged with
# the tracebacks of the closed connection and nothing else.
_CLOSED_CONNECTION = (r"Traceback \(most recent call last\):\n(?:  [^\n]*\n)+"
                      r"(?:tornado\.iostream\.StreamClosedError|"
                      r"distributed\.comm\.core\.CommClosedError): [^\n]*(?:\n|$)")
CLUSTER_CLOSING = re.compile(
    r"^[^\n]* - distributed\.worker - ERROR - Failed to communicate with scheduler during "
    r"heartbeat\.\n" + _CLOSED_CONNECTION +
    r"(?:\nThe above exception was the direct cause of the following exception:\n\n"
    + _CLOSED_CONNECTION + r")*", re.MULTILINE)


def stderr_problem(stderr):
    """Why a recipe's standard error marks it failed (its first problem line), or None."""
    stderr = CLUSTER_CLOSING.sub("", MACHINE_NOTICE.sub("", stderr))
    found = PROBLEM.search(stderr)
    if found is None:
        return None
    return stderr[stderr.rfind("\n", 0, found.start()) + 1:].splitlines()[0]


def run_script(python, script, env=None, timeout=600):
    """(ok, standard error) of ``python SCRIPT`` from the clone's root."""
    ran = subprocess.run([str(python), str(script)], cwd=ROOT, env=env, capture_output=True,
                         text=True, timeout=timeout)
    problem = stderr_problem(ran.stderr)
    ok = ran.returncode == 0 and problem is None
    if ran.returncode == 0 and problem is not None:
        return ok, f"exit status 0, but on standard error: {problem}\n{ran.stderr.strip()}"
    return ok, ran.stderr.strip()


def documents():
    """The documents whose recipes run: the README and docs/*.md, relative to the root."""
    return ["README.md", *sorted(str(p.relative_to(ROOT)) for p in (ROOT / "docs").glob("*.md"))]


def recipes(document, text=None):
    """[(extras, [(line, code), ...])] of a document, in order.

    extras is a sorted tuple of extra names, () for a plain `pip install .`.
    Raises ValueError when a block comes before any install command.
    """
    if text is None:
        text = (ROOT / document).read_text()
    found, position = [], 0
    for match in BLOCK.finditer(text):
        installs = list(INSTALL.finditer(text, position, match.start()))
        line = text.count("\n", 0, match.start(1)) + 1
        if installs:
            names = installs[-1].group(1)
            extras = tuple(sorted(set(names.split(",")))) if names else ()
            found.append((extras, []))
        elif not found:
            raise ValueError(f"{document}:{line}: the block comes before any "
                             '`pip install .` or `pip install ".[EXTRA]"`')
        found[-1][1].append((line, match.group(1)))
        position = match.end()
    return found


def git_status():
    """`git status --porcelain` of the clone, or None outside a git checkout."""
    if shutil.which("git") is None:
        return None
    result = subprocess.run(["git", "status", "--porcelain", "--untracked-files=all"],
                            cwd=ROOT, capture_output=True, text=True)
    return result.stdout if result.returncode == 0 else None


def clean_environment():
    """The environment for pip and the recipes: nothing from the caller's Python setup."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("PYTHONPATH", "PYTHONHOME", "VIRTUAL_ENV", "PYTHONSTARTUP")}
    env["PYTHONNOUSERSITE"] = "1"
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    return env


def label(extras):
    return ",".join(extras) if extras else "none"


def target(extras):
    """What pip installs from the clone for these extras."""
    return f".[{','.join(extras)}]" if extras else "."


def run_extras(python, cache, extras, todo, keep):
    """Makes the environment for one set of extras and runs its recipes there.

    Returns [(document, first line, ok, seconds, message)].
    """
    venv = cache / label(extras)
    env = clean_environment()
    started = time.perf_counter()
    steps = [[python, "-m", "venv", "--clear", str(venv)],
             [str(venv / "bin" / "python"), "-m", "pip", "install", "--quiet", target(extras)]]
    for step in steps:
        made = subprocess.run(step, cwd=ROOT, env=env, capture_output=True, text=True)
        if made.returncode != 0:
            message = f"`{' '.join(step)}` failed:\n{made.stdout}{made.stderr}"
            return [(doc, blocks[0][0], False, 0.0, message) for doc, blocks in todo]
    setup = time.perf_counter() - started

    results = []
    with tempfile.TemporaryDirectory(prefix="kestrune-recipes-") as folder:
        for document, blocks in todo:
            began = time.perf_counter()
            script = save_script(folder, document, blocks)
            try:
                ok, message = run_script(venv / "bin" / "python", script, env)
            except subprocess.TimeoutExpired:
                ok, message = False, "did not finish in 600 s"
            results.append((document, blocks[0][0], ok, time.perf_counter() - began,
                            message if not ok else f"(environment made in {setup:.0f} s)"))
    if not keep:
        shutil.rmtree(venv, ignore_errors=True)
    return results


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--python", default=sys.executable,
                        help="the interpreter the environments are made from (default: this one)")
    parser.add_argument("--jobs", type=int, default=0,
                        help="environments made and run at a time (default: all)")
    parser.add_argument("--keep", action="store_true",
                        help="keep the environments afterwards (removed by default)")
    parser.add_argument("--list", action="store_true",
                        help="list the recipes and the extras they name, and run nothing")
    args = parser.parse_args()

    by_extras, unnamed = {}, []
    for document in documents():
        try:
            for extras, blocks in recipes(document):
                by_extras.setdefault(extras, []).append((document, blocks))
        except ValueError as error:
            unnamed.append(str(error))
    if args.list:
        for extras, todo in by_extras.items():
            for document, blocks in todo:
                lines = ", ".join(str(line) for line, _ in blocks)
                print(f'pip install "{target(extras)}": {document}, blocks at lines {lines}')
        for message in unnamed:
            print(f"error: {message}")
        return 1 if unnamed else 0

    default_cache = Path(os.environ.get("XDG_CACHE_HOME", Path.home() / ".cache")) / "kestrune"
    cache = Path(os.environ.get("KESTRUNE_CACHE", default_cache)) / "recipes"
    cache.mkdir(parents=True, exist_ok=True)
    before = git_status()
    started = time.perf_counter()
    with ThreadPoolExecutor(args.jobs or len(by_extras)) as pool:
        futures = [pool.submit(run_extras, args.python, cache, extras, todo, args.keep)
                   for extras, todo in by_extras.items()]
        outcome = [(extras, f.result()) for extras, f in zip(by_extras, futures)]

    passed, failed = 0, len(unnamed)
    for message in unnamed:
        print(f"FAIL {message}")
    for extras, results in outcome:
        for document, line, ok, seconds, message in results:
            print(f"{'ok  ' if ok else 'FAIL'} [{label(extras)}] {document}:{line} ({seconds:.1f} s)"
                  + (f" {message}" if ok else ""))
            if not ok:
                print("    " + message.replace("\n", "\n    "))
            passed, failed = passed + ok, failed + (not ok)
    if git_status() != before:
        print("FAIL the recipes or their installs left files in the clone:\n"
              + (git_status() or ""))
        failed += 1
    print(f"({time.perf_counter() - started:.0f} s in all)")
    print(f"recipes: {passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
