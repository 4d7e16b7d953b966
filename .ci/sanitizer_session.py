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
