#!/usr/bin/env bash
# The Python module built with Clang (warnings as errors) into a folder of its
# own, and the test suite against it, in the Python that runs this script.
#
# Usage: bash .ci/clang.sh [pytest arguments]   (default: the whole suite,
# in $KESTRUNE_TEST_WORKERS processes: xdist_arguments in tools.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
. .ci/tools.sh
export PIP_DISABLE_PIP_VERSION_CHECK=1
build=build/ci
started=$SECONDS

echo "== the module built with Clang, and the test suite against it"
if ! need_packages clang; then
    skip_step "Clang build" "needs clang"
    exit 0
fi
site=$PWD/$build/clang/site
rm -rf "$site"
CXX=clang++ SKBUILD_CMAKE_DEFINE="KESTRUNE_WERROR=ON" \
    pip install --no-deps --target "$site" -C build-dir="$build/clang/cmake" .
imported=$(PYTHONPATH=$site python -c 'import kestrune; print(kestrune.__file__)')
case $imported in
    "$site"/*) ;;
    *) echo "error: the Clang run imports $imported, not the build in $site" >&2; exit 1 ;;
esac
# shellcheck disable=SC2046
PYTHONPATH=$site python -m pytest $(xdist_arguments) "$@"
echo "== Clang build and suite done in $((SECONDS - started)) s"
