#!/usr/bin/env bash
# Runs the test suite on one interpreter, in a virtual environment of its own
# outside the clone (made afresh each run).
#
# Usage: bash .ci/suite.sh NAME PYTHON PIP-INSTALL-ARGUMENTS... [-- PYTEST-ARGUMENTS...]
set -euo pipefail
cd "$(dirname "$0")/.."

name=$1 python=$2
shift 2
install=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do install+=("$1"); shift; done
[ $# -gt 0 ] && shift

cache=${KESTRUNE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrune}
venv=$cache/venvs/$name
start=$SECONDS
"$python" -m venv --clear "$venv"
"$venv/bin/python" -m pip install --quiet "${install[@]}"
"$venv/bin/python" - <<'PY'
import sys, sysconfig, numpy, tifffile
try:
    import imagecodecs
    codecs = imagecodecs.__version__
except ImportError:
    codecs = "not installed"
threading = "free-threaded" if sysconfig.get_config_var("Py_GIL_DISABLED") else "GIL"
print(f"Python {sys.version.split()[0]} ({threading}), numpy {numpy.__version__}, "
      f"tifffile {tifffile.__version__}, imagecodecs {codecs}")
PY
"$venv/bin/python" -m pytest "$@"
echo "== $name: $((SECONDS - start)) s"
