#!/usr/bin/env bash
# Type checks, with mypy --strict and pyright in strict mode:
# - the adapters' own source (kestrune_tifffile/; kestrune_numcodecs/, in
#   pyright's standard mode, as numcodecs ships no types);
# - what a user's script sees of the installed packages: the scripts in
#   tests/typecheck/, checked from that directory so that only the installed
#   kestrune-stubs and kestrune_tifffile can answer (its pyrightconfig.json
#   keeps pyright from taking the repository's root as its project). They fail
#   wherever a type comes out as Any, and their ignore comments are reported
#   as unused wherever a wrong call, such as kestrune_tifffile.install(1),
#   goes through.
#
# Usage: bash .ci/typecheck.sh   (kestrune installed in this python; installs
# mypy and pyright with pip)
set -euo pipefail
cd "$(dirname "$0")/.."

export PIP_DISABLE_PIP_VERSION_CHECK=1
# pyright runs on node: the machine's, or else one from PyPI.
pyright=pyright
command -v node >/dev/null || pyright="pyright[nodejs]"
pip install --quiet mypy "$pyright" typing_extensions
python=$(command -v python)
# The wrapper would otherwise ask PyPI whether a newer pyright is out.
export PYRIGHT_PYTHON_IGNORE_WARNINGS=1
# mypy's cache outside the clone: its files, there for a moment, would show in
# the git status that tests/test_docs.py compares while other lanes of
# .ci/run test beside this one.
export MYPY_CACHE_DIR=${KESTRUNE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrune}/mypy

echo "== types: the adapters' source (mypy, pyright)"
python -m mypy --strict --no-incremental kestrune_tifffile kestrune_numcodecs kestrune_common
python -m pyright --pythonpath "$python" kestrune_tifffile kestrune_numcodecs kestrune_common

echo "== types: scripts against the installed packages (mypy, pyright)"
cd tests/typecheck
python -m mypy --strict --no-incremental ./*.py
python -m pyright --pythonpath "$python" ./*.py
