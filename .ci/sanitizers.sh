#!/usr/bin/env bash
# The test suite against a build of the extension with AddressSanitizer and
# UndefinedBehaviorSanitizer.
#
# The sanitized module goes into a directory of its own (build/sanitize/site)
# that is put first on PYTHONPATH for the test run only; the package installed
# in the interpreter's site-packages is not touched. The interpreter itself is
# not instrumented, so the sanitizer runtime is preloaded into it.
#
# Fails on any ASan or UBSan report and on any leak. Leaks are looked for once,
# when the tests are done and before the interpreter shuts down (the session
# plugin .ci/sanitizer_session.py): at that point everything the interpreter
# still uses is reachable, so every leak record is a real leak, the module's or
# another's; what the interpreter never frees at shutdown is not looked at.
#
# Usage: bash .ci/sanitizers.sh [pytest arguments]   (default: the whole suite)
# Extra runtime options go into ASAN_OPTIONS / UBSAN_OPTIONS as usual and win
# over the ones set here, e.g. ASAN_OPTIONS=fast_unwind_on_malloc=0 for whole
# allocation stacks through the interpreter (several times slower).
set -euo pipefail
cd "$(dirname "$0")/.."
. .ci/tools.sh
root=$PWD
work=$root/build/sanitize
started=$SECONDS

export PIP_DISABLE_PIP_VERSION_CHECK=1
# gcc's runtime is the one preloaded below, so gcc builds the module.
export CXX=g++

echo "== sanitized build (ASan + UBSan)"
rm -rf "$work/site"
mkdir -p "$work"
# Only this option: warnings are the normal build's business.
SKBUILD_CMAKE_DEFINE="KESTRUNE_SANITIZE=ON" \
    pip install --no-deps --target "$work/site" -C build-dir="$work/cmake" \
    -C install.strip=false .

# kestrune, and the numpy memory handler beside it.
for module in "$work"/site/kestrune*.so "$work"/site/_kestrune_kept_memory*.so; do
    if [ ! -e "$module" ] || ! readelf -d "$module" | grep -q 'libasan'; then
        echo "error: $module is not linked with AddressSanitizer" >&2
        exit 1
    fi
done

libasan=$(g++ -print-file-name=libasan.so)
libubsan=$(g++ -print-file-name=libubsan.so)
for lib in "$libasan" "$libubsan"; do
    [ -e "$lib" ] || { echo "error: sanitizer runtime $lib not found" >&2; exit 1; }
done

# The pytest plugin of this run (.ci/sanitizer_session.py) shows and checks
# which kestrune the session imports, and runs the leak check at exit. It goes
# beside the sanitized module, the one directory put on PYTHONPATH.
cp .ci/sanitizer_session.py "$work/site/"

mkdir -p "$work/logs"
rm -rf "$work"/logs/*

# The runtime's options (the caller's own come last and win):
# - ASan: stop at the first report, with a status of its own; leak detection
#   on, but run by the plugin instead of at process exit; malloc returns NULL
#   when it cannot serve a request, as it does without ASan.
# - UBSan: the module is built with -fno-sanitize-recover, so every report
#   stops the process; its status and a stack are set here.
# - PYTHONMALLOC=malloc: every object comes from malloc, so ASan sees overruns
#   of Python objects and the leak check can follow pointers between them.
export ASAN_OPTIONS="detect_leaks=1:leak_check_at_exit=0:halt_on_error=1:exitcode=86:allocator_may_return_null=1:detect_stack_use_after_return=0${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export LSAN_OPTIONS="max_leaks=0${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="halt_on_error=1:exitcode=87:print_stacktrace=1:report_error_type=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export PYTHONMALLOC=malloc
export KESTRUNE_SANITIZED_SITE="$work/site"
export PYTHONPATH="$work/site${PYTHONPATH:+:$PYTHONPATH}"

echo "== the interpreter with the sanitizer runtime imports:"
LD_PRELOAD="$libasan:$libubsan" python -c 'import kestrune; print(kestrune.__file__)'

# sanitized_pytest NAME [pytest arguments]: one test session under the
# sanitizers; says what its status means. LeakSanitizer's own tracer now and
# then dies while it stops the threads for the check at exit ("LeakSanitizer
# has encountered a fatal error" in the check's report, status 86): a fault of
# the runtime, after every test passed, that says nothing of leaks. Such a
# session runs once more, and a second such failure fails it.
sanitized_pytest() {
    local name=$1 status attempt leaks
    shift
    leaks=$(mktemp -d "$work/logs/leaks.XXXXXX")
    for attempt in 1 2; do
        status=0
        KESTRUNE_SANITIZER_LOGS=$leaks LD_PRELOAD="$libasan:$libubsan" \
            python -m pytest -p sanitizer_session "$@" || status=$?
        if [ "$attempt" -eq 1 ] && [ "$status" -eq 86 ] &&
            grep -qs "LeakSanitizer has encountered a fatal error" "$leaks"/leaks.*.txt; then
            echo "== sanitizers, $name: LeakSanitizer's tracer failed in the check at exit; once more"
            rm -f "$leaks"/leaks.*.txt
            continue
        fi
        break
    done
    case $status in
        0) echo "== sanitizers, $name: clean ($((SECONDS - started)) s)" ;;
        86) echo "== sanitizers, $name: AddressSanitizer report (above)" ;;
        87) echo "== sanitizers, $name: UndefinedBehaviorSanitizer report (above)" ;;
        88) echo "== sanitizers, $name: memory leaked (records above; for whole allocation stacks run"
            echo "   ASAN_OPTIONS=fast_unwind_on_malloc=0 bash .ci/sanitizers.sh [tests])" ;;
        *) echo "== sanitizers, $name: the test session failed (status $status)" ;;
    esac
    return $status
}

# With KESTRUNE_TEST_WORKERS=N (N > 1) or KESTRUNE_BIGMEM_LOCK set (as .ci/run
# does), and no pytest arguments: the tests without bigmem in N sessions, each
# with every Nth test (.ci/shard.py), and the bigmem tests in one more, all
# side by side, each session with its own leak check at exit. (In
# pytest-xdist's workers the check would have to run while their own frames,
# which LSan does not see, still hold objects: it reported such objects.)
workers=${KESTRUNE_TEST_WORKERS:-1}
status=0
if [ $# -gt 0 ] || { [ "$workers" -le 1 ] && [ -z "${KESTRUNE_BIGMEM_LOCK:-}" ]; }; then
    echo "== test suite under ASan + UBSan"
    sanitized_pytest "the suite" "$@" || status=$?
    exit $status
fi

cp .ci/shard.py "$work/site/"
echo "== test suite under ASan + UBSan: the bigmem tests, and the others in $workers parts, side by side"
labels=("the bigmem tests")
logs=("$work/logs/bigmem.log")
sanitized_pytest "bigmem" -m bigmem > "${logs[0]}" 2>&1 &
pids=($!)
for ((part = 0; part < workers; part++)); do
    labels+=("part $((part + 1)) of $workers")
    logs+=("$work/logs/part-$part.log")
    # These parts have time to spare, the bigmem session (one test at a time
    # on the machine) has not: they run at a lower CPU priority.
    (
        renice -n 10 -p "$BASHPID" > /dev/null
        KESTRUNE_SHARD="$part/$workers" sanitized_pytest "${labels[-1]}" -p shard -m "not bigmem"
    ) > "${logs[-1]}" 2>&1 &
    pids+=($!)
done
collect_sessions pids labels logs || status=$?
echo "== sanitizers: $((SECONDS - started)) s, status $status"
exit $status
