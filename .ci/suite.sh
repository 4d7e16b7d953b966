#!/usr/bin/env bash
# Runs the test suite on one interpreter, in a virtual environment of its own
# outside the clone (made afresh each run).
#
# Usage: bash .ci/suite.sh [--wheel] NAME PYTHON PIP-INSTALL-ARGUMENTS... [-- PYTEST-ARGUMENTS...]
#
# --wheel: kestrune comes from a wheel, not from the clone: the one
# .ci/artifacts.sh left in dist/ for this interpreter, or else one built here
# from the sdist in dist/ and checked (.ci/artifacts.sh check). "{wheel}" in
# the pip arguments stands for its path ("{wheel}[test]" with the test extra).
# The tests run from tests/, so that only the installed packages can answer
# for kestrune and its adapters, and the script checks that they do.
# With KESTRUNE_TEST_WORKERS=N (N > 1) pytest-xdist runs the tests in N
# processes (tools.sh); with KESTRUNE_SUITE_IN_PARTS=1 as well, N pytest
# sessions run side by side instead, each with every Nth test.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
. .ci/tools.sh
export PIP_DISABLE_PIP_VERSION_CHECK=1

from_wheel=0
if [ "$1" = --wheel ]; then
    from_wheel=1
    shift
fi
name=$1 python=$2
shift 2
install=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do install+=("$1"); shift; done
[ $# -gt 0 ] && shift

venv=$(cache_dir)/venvs/$name
start=$SECONDS
"$python" -m venv --clear "$venv"

if [ $from_wheel = 1 ]; then
    # The interpreter's wheel tags: cp312-cp312, cp313-cp313t, ...
    tag=$("$venv/bin/python" -c 'import sys, sysconfig
t = "cp%d%d" % sys.version_info[:2]
print(t + "-" + t + ("t" if sysconfig.get_config_var("Py_GIL_DISABLED") else ""))')
    wheel=$(ls dist/kestrune-*-"$tag"-*manylinux*.whl 2>/dev/null | head -n 1 || true)
    if [ -n "$wheel" ]; then
        echo "== the wheel for $tag that .ci/artifacts.sh built: $wheel"
    else
        sdist=$(ls dist/kestrune-*.tar.gz)
        echo "== a wheel for $tag from $sdist"
        rm -rf "build/wheels/$name"
        "$venv/bin/python" -m pip wheel --quiet --no-deps --wheel-dir "build/wheels/$name" "$sdist"
        wheel=$(bash .ci/artifacts.sh check build/wheels/"$name"/kestrune-*.whl)
    fi
    install=("${install[@]//\{wheel\}/$wheel}")
fi
"$venv/bin/python" -m pip install --quiet "${install[@]}"
(cd / && "$venv/bin/python" - "$from_wheel" <<'PY'
import sys, sysconfig, numpy, tifffile
try:
    import imagecodecs
    codecs = imagecodecs.__version__
except ImportError:
    codecs = "not installed"
threading = "free-threaded" if sysconfig.get_config_var("Py_GIL_DISABLED") else "GIL"
print(f"Python {sys.version.split()[0]} ({threading}), numpy {numpy.__version__}, "
      f"tifffile {tifffile.__version__}, imagecodecs {codecs}")
if sys.argv[1] == "1":
    import kestrune, kestrune_tifffile
    site = sysconfig.get_path("platlib")
    for module in (kestrune, kestrune_tifffile):
        print(f"{module.__name__}: {module.__file__}")
        assert module.__file__.startswith(site), f"{module.__name__} is not the wheel's"
PY
)
if [ "${KESTRUNE_SUITE_IN_PARTS:-}" = 1 ] && [ "${KESTRUNE_TEST_WORKERS:-1}" -gt 1 ]; then
    mkdir -p "$root/build/ci-logs"
    (cd tests && pytest_in_parts "$KESTRUNE_TEST_WORKERS" "$root/build/ci-logs/$name-part" \
        "$venv/bin/python" -m pytest "$@")
else
    # shellcheck disable=SC2046
    (cd tests && "$venv/bin/python" -m pytest $(xdist_arguments) "$@")
fi
echo "== $name: $((SECONDS - start)) s"
