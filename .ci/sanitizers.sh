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
# plugin below): at that point everything the interpreter still uses is
# reachable, so every leak record is a real leak, the module's or another's;
# what the interpreter never frees at shutdown is not looked at.
#
# Usage: bash .ci/sanitizers.sh [pytest arguments]   (default: the whole suite)
# Extra runtime options go into ASAN_OPTIONS / UBSAN_OPTIONS as usual and win
# over the ones set here, e.g. ASAN_OPTIONS=fast_unwind_on_malloc=0 for whole
# allocation stacks through the interpreter (several times slower).
set -euo pipefail
cd "$(dirname "$0")/.."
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

module=$(ls "$work"/site/kestrune*.so)
if ! readelf -d "$module" | grep -q 'libasan'; then
    echo "error: $module is not linked with AddressSanitizer" >&2
    exit 1
fi

libasan=$(g++ -print-file-name=libasan.so)
libubsan=$(g++ -print-file-name=libubsan.so)
for lib in "$libasan" "$libubsan"; do
    [ -e "$lib" ] || { echo "error: sanitizer runtime $lib not found" >&2; exit 1; }
done

# A pytest plugin for this run only: it shows and checks which kestrune the
# session imports, and runs the leak check at exit.
cat > "$work/site/sanitizer_session.py" <<'PLUGIN'
"""pytest plugin of the sanitizer run: which kestrune is under test; the leak check."""
import atexit
import ctypes
import gc
import os
import re
import sys

import pytest

# A frame of the module's own code: its shared object, its sources, or its
# C++ namespace (frames are symbolized when the runtime can, raw otherwise).
MODULE_FRAME = re.compile(
    r"kestrune\.cpython|kestrune::|/module/kestrune\.cpp|/codec/[A-Za-z_]+\.(cpp|h)\b")
LEAK_HEADER = re.compile(r"^(Direct|Indirect) leak of \d+ byte")
LEAK_STATUS = 88


def pytest_report_header(config):
    import kestrune
    return f"kestrune under test: {kestrune.__file__}"


def pytest_configure(config):
    import kestrune
    expected = os.environ["KESTRUNE_SANITIZED_SITE"]
    if os.path.dirname(os.path.realpath(kestrune.__file__)) != os.path.realpath(expected):
        raise pytest.UsageError(f"kestrune was imported from {kestrune.__file__}, not {expected}")
    if not hasattr(ctypes.CDLL(None), "__lsan_do_recoverable_leak_check"):
        raise pytest.UsageError("the sanitizer runtime is not loaded into this interpreter")
    atexit.register(leak_check)


def leak_records(report):
    """The leak records of an LSan report, each a list of lines."""
    records, current = [], None
    for line in report.splitlines():
        if LEAK_HEADER.match(line):
            current = [line]
            records.append(current)
        elif current is not None:
            if line.strip():
                current.append(line)
            else:
                current = None
    return records


def leak_check():
    """Every heap block that nothing points to any more, once the tests are done.

    It runs at exit, before the interpreter tears itself down, when no test
    frame is left: everything the interpreter still uses is reachable then
    (with PYTHONMALLOC=malloc every object is a heap block that LSan follows),
    so any record is a real leak. A block the module allocated shows the
    module's frames; an object it created through numpy or the interpreter and
    then lost may show their frames only, and fails all the same.
    """
    gc.collect()
    path = os.path.join(os.environ["KESTRUNE_SANITIZER_LOGS"], f"leaks.{os.getpid()}.txt")
    sys.stdout.flush()
    sys.stderr.flush()
    saved = os.dup(2)
    with open(path, "w") as report_file:
        os.dup2(report_file.fileno(), 2)
        try:
            ctypes.CDLL(None).__lsan_do_recoverable_leak_check()
        finally:
            os.dup2(saved, 2)
            os.close(saved)
    with open(path) as report_file:
        records = leak_records(report_file.read())
    ours = [r for r in records if any(MODULE_FRAME.search(line) for line in r[1:])]
    print(f"leak check: {len(records)} leak record(s), {len(ours)} with frames of kestrune",
          flush=True)
    if records:
        for record in records:
            print(("[kestrune] " if record in ours else "") + "\n".join(record) + "\n")
        sys.stdout.flush()
        os._exit(LEAK_STATUS)
PLUGIN

mkdir -p "$work/logs"
rm -f "$work"/logs/*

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
export KESTRUNE_SANITIZER_LOGS="$work/logs"
export PYTHONPATH="$work/site${PYTHONPATH:+:$PYTHONPATH}"

echo "== the interpreter with the sanitizer runtime imports:"
LD_PRELOAD="$libasan:$libubsan" python -c 'import kestrune; print(kestrune.__file__)'

echo "== test suite under ASan + UBSan"
status=0
LD_PRELOAD="$libasan:$libubsan" python -m pytest -p sanitizer_session "$@" || status=$?

case $status in
    0) echo "== sanitizers: clean ($((SECONDS - started)) s)" ;;
    86) echo "== sanitizers: AddressSanitizer report (above)" ;;
    87) echo "== sanitizers: UndefinedBehaviorSanitizer report (above)" ;;
    88) echo "== sanitizers: memory leaked (records above; for whole allocation stacks run"
        echo "   ASAN_OPTIONS=fast_unwind_on_malloc=0 bash .ci/sanitizers.sh [tests])" ;;
    *) echo "== sanitizers: the test session failed (status $status)" ;;
esac
exit $status
