# Sourced by the CI scripts: the Debian packages a step needs, installed only
# where that is allowed, and a record of the steps skipped for want of them.
#
# Installing is allowed under CI (CI=true) or when asked for with
# KESTRUNE_INSTALL_TOOLS=1. Anywhere else a missing package is named with the
# command that installs it, and nothing on the system changes: running the CI
# scripts on one's own machine never installs or upgrades packages unasked.

install_allowed() {
    [ "${CI:-}" = true ] || [ "${KESTRUNE_INSTALL_TOOLS:-}" = 1 ]
}

# need_packages PKG...
# Returns 0 once every package is installed. Returns 1, after saying what is
# missing and how to get it, when some are missing and installing is not
# allowed. An allowed install that fails stops the calling script: under CI a
# tool that cannot be had is an error, not a skip.
need_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q ' ok installed$'; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0

    if ! install_allowed; then
        echo "missing Debian packages: ${missing[*]}" >&2
        echo "  install them:         sudo apt-get install ${missing[*]}" >&2
        echo "  or let the script:    KESTRUNE_INSTALL_TOOLS=1 bash $0" >&2
        return 1
    fi
    # Lanes of .ci/run install side by side: one apt-get at a time, each
    # waiting for dpkg's lock too (other programs on the machine may hold it).
    local lock=${KESTRUNE_APT_LOCK:-${TMPDIR:-/tmp}/kestrune-apt.lock}
    (
        flock 9
        # What another lane installed meanwhile is not asked for again.
        local still=()
        for pkg in "${missing[@]}"; do
            dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q ' ok installed$' \
                || still+=("$pkg")
        done
        [ ${#still[@]} -eq 0 ] && exit 0
        echo "installing Debian packages: ${still[*]}"
        local apt=(env DEBIAN_FRONTEND=noninteractive apt-get -q -o DPkg::Lock::Timeout=600)
        [ "$(id -u)" -eq 0 ] || apt=(sudo -n "${apt[@]}")
        # The package lists are brought up to date once a run (once a script
        # outside .ci/run).
        local fresh=${KESTRUNE_APT_UPDATED:-}
        if ! command -v apt-get >/dev/null \
            || ! { { [ -n "$fresh" ] && [ -e "$fresh" ]; } || "${apt[@]}" update; } \
            || ! "${apt[@]}" install -y "${still[@]}"; then
            echo "error: could not install ${still[*]} with apt-get" >&2
            exit 1
        fi
        [ -z "$fresh" ] || : > "$fresh"
    ) 9> "$lock" || exit 1
}

# xdist_arguments: pytest's arguments for $KESTRUNE_TEST_WORKERS processes
# (pytest-xdist; the bigmem tests keep to one of them), none for one.
xdist_arguments() {
    local workers=${KESTRUNE_TEST_WORKERS:-1}
    if [ "$workers" -gt 1 ]; then
        echo "-n $workers --dist loadgroup"
    fi
}

_ci_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

# pytest_in_parts N LOG-PREFIX PYTEST-COMMAND...: the suite as N pytest
# sessions side by side, each with every Nth test (.ci/shard.py, which must be
# importable: .ci/ is put on PYTHONPATH), each session's output in
# LOG-PREFIX.I.log and then printed; fails if any session failed. For
# interpreters where pytest-xdist's workers would disturb what a test measures.
pytest_in_parts() {
    local parts=$1 prefix=$2 part pids=() labels=() logs=()
    shift 2
    for ((part = 0; part < parts; part++)); do
        labels+=("part $((part + 1)) of $parts")
        logs+=("$prefix.$part.log")
        KESTRUNE_SHARD="$part/$parts" PYTHONPATH="$_ci_dir${PYTHONPATH:+:$PYTHONPATH}" \
            "$@" -p shard > "${logs[-1]}" 2>&1 &
        pids+=($!)
    done
    collect_sessions pids labels logs
}

# collect_sessions PIDS LABELS LOGS: the names of three arrays, of background
# sessions' process ids, labels and log files. Waits for each session in turn,
# prints its label, status and log; returns the status of the first that failed.
collect_sessions() {
    local -n _pids=$1 _labels=$2 _logs=$3
    local i status=0 session_status
    for i in "${!_pids[@]}"; do
        session_status=0
        wait "${_pids[$i]}" || session_status=$?
        echo "== ${_labels[$i]} (status $session_status):"
        cat "${_logs[$i]}"
        [ "$status" -ne 0 ] || status=$session_status
    done
    return $status
}

# cache_dir: where the CI scripts keep what outlives a run (venvs, the
# free-threaded interpreter): $KESTRUNE_CACHE, else ~/.cache/kestrune.
cache_dir() {
    echo "${KESTRUNE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/kestrune}"
}

# test_venv NAME [PYTHON]: a new virtual environment at $(cache_dir)/venvs/NAME
# holding what the test extra names (not kestrune itself), and its bin folder
# first on PATH, so that python and pip are its own.
test_venv() {
    local venv
    venv=$(cache_dir)/venvs/$1
    "${2:-python}" -m venv --clear "$venv"
    # shellcheck disable=SC2046
    "$venv/bin/python" -m pip install --quiet $("$venv/bin/python" - <<'PY'
import tomllib
with open("pyproject.toml", "rb") as f:
    print(" ".join(tomllib.load(f)["project"]["optional-dependencies"]["test"]))
PY
)
    export VIRTUAL_ENV=$venv PATH=$venv/bin:$PATH
}

# skip_step NAME WHY
# Says loudly that a step did not run and, inside .ci/run, records it for the
# summary at the end.
skip_step() {
    printf '\n!! SKIPPED %s: %s\n\n' "$1" "$2" >&2
    if [ -n "${KESTRUNE_SKIPPED_STEPS:-}" ]; then
        printf '%s: %s\n' "$1" "$2" >> "$KESTRUNE_SKIPPED_STEPS"
    fi
}

# start_skip_record: the steps run after this (child scripts included) record
# their skips in one file.
start_skip_record() {
    mkdir -p build
    export KESTRUNE_SKIPPED_STEPS=$PWD/build/skipped-steps.txt
    : > "$KESTRUNE_SKIPPED_STEPS"
}

# report_skips: the record, at the end of a run that did not do everything.
report_skips() {
    [ -s "${KESTRUNE_SKIPPED_STEPS:-}" ] || return 0
    echo
    echo "== NOT EVERYTHING RAN: these steps were skipped"
    sed 's/^/   /' "$KESTRUNE_SKIPPED_STEPS"
    echo "   To run them, install what they name, or let the scripts install it:"
    echo "   KESTRUNE_INSTALL_TOOLS=1 bash .ci/run"
}
