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
    echo "installing Debian packages: ${missing[*]}"
    local apt=(env DEBIAN_FRONTEND=noninteractive apt-get -q)
    [ "$(id -u)" -eq 0 ] || apt=(sudo -n "${apt[@]}")
    if ! command -v apt-get >/dev/null \
        || ! { [ -n "${_apt_lists_fresh:-}" ] || "${apt[@]}" update; } \
        || ! "${apt[@]}" install -y "${missing[@]}"; then
        echo "error: could not install ${missing[*]} with apt-get" >&2
        exit 1
    fi
    _apt_lists_fresh=1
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
