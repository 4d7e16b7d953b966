#!/usr/bin/env bash
# The sdist in dist/ (.ci/artifacts.sh), unpacked outside the clone and set
# up as the README's Set-up says, with nothing else: a new virtual
# environment, `pip install . && python examples/demo.py`, then the README's
# test command, without the bigmem tests (the README's own run in the clone
# has them).
set -euo pipefail
cd "$(dirname "$0")/.."
. .ci/tools.sh
export PIP_DISABLE_PIP_VERSION_CHECK=1
start=$SECONDS

sdist=$PWD/$(ls dist/kestrune-*.tar.gz)
work=$(cache_dir)/sdist
rm -rf "$work"
mkdir -p "$work"
tar -xzf "$sdist" -C "$work"
cd "$work"/kestrune-*/
echo "== $(basename "$sdist") unpacked in $PWD"
# shellcheck disable=SC2046
python3 -m venv .venv && . .venv/bin/activate
pip install . && python examples/demo.py
# shellcheck disable=SC2046
pip install ".[test]" && python -m pytest $(xdist_arguments) -m "not bigmem"
echo "== sdist: $((SECONDS - start)) s"
