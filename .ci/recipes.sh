#!/usr/bin/env bash
# Runs each recipe of README.md and docs/*.md in a fresh virtual environment
# that holds only the extra the recipe names (tests/recipes.py says how a
# recipe names it). The environments go under $KESTRUNE_CACHE/recipes.
#
# Usage: bash .ci/recipes.sh [--python PATH] [--jobs N] [--keep] [--list]
set -euo pipefail
cd "$(dirname "$0")/.."
python=$(command -v python || command -v python3)
exec "$python" tests/recipes.py "$@"
