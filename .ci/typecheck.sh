#!/usr/bin/env bash
# Type checkers find the installed kestrune's stubs: mypy and pyright check
# tests/typecheck/kestrune_types.py, which fails wherever kestrune's types come
# out as Any or a wrong call goes through.
#
# The check runs on a copy of that file in an empty directory: from the
# repository, the checkers would take the kestrune.pyi at its top instead of
# the one the wheel installed.
#
# Usage: bash .ci/typecheck.sh   (kestrune installed in this python; installs
# mypy and pyright with pip)
set -euo pipefail
cd "$(dirname "$0")/.."
example=tests/typecheck/kestrune_types.py

export PIP_DISABLE_PIP_VERSION_CHECK=1
# pyright runs on node: the machine's, or else one from PyPI.
pyright=pyright
command -v node >/dev/null || pyright="pyright[nodejs]"
pip install --quiet mypy "$pyright" typing_extensions

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$example" "$work/"
cd "$work"
python=$(command -v python)

echo "== types: mypy"
python -m mypy --strict --no-incremental "$(basename "$example")"
echo "== types: pyright"
# The wrapper would otherwise ask PyPI whether a newer pyright is out.
PYRIGHT_PYTHON_IGNORE_WARNINGS=1 python -m pyright --pythonpath "$python" "$(basename "$example")"
