"""pytest's part of the suite: the bigmem marker's skip and report header.

What the tests share besides (inputs, stream packers, known and broken
streams) is in helpers.py, which needs no pytest.
"""

import os

import pytest


# -- memory for the bigmem tests -------------------------------------------

# The decoder's test over 2 GiB holds its stream and its result at once: a
# peak of 4.1 GB resident, with room to spare.
BIGMEM_NEEDED = 4.5e9


def available_memory():
    """Bytes the system can give without swapping, or None where it cannot tell."""
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    try:  # other systems, and kernels older than MemAvailable: free pages only
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (AttributeError, ValueError, OSError):
        return None


def bigmem_skip_reason():
    """Why the bigmem tests cannot run here, or None to run them.

    CI always runs them (a machine too small fails there instead), and so does
    a machine whose free memory cannot be told.
    """
    available = available_memory()
    if os.environ.get("CI") == "true" or available is None or available >= BIGMEM_NEEDED:
        return None
    return (f"needs about {BIGMEM_NEEDED / 1e9:.1f} GB of free memory, "
            f"{available / 1e9:.1f} GB available")


def pytest_report_header(config):
    reason = bigmem_skip_reason()
    if reason:
        return f"bigmem tests: skipped, {reason}"
    available = available_memory()
    free = "free memory unknown" if available is None else f"{available / 1e9:.1f} GB available"
    return f"bigmem tests: run ({free})"


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item, nextitem):
    """With KESTRUNE_BIGMEM_LOCK naming a file, each bigmem test holds a lock on
    it, so that test sessions side by side (.ci/run's) run them one at a time."""
    lock = os.environ.get("KESTRUNE_BIGMEM_LOCK")
    if not lock or "bigmem" not in item.keywords:
        yield
        return
    import fcntl  # only where such sessions run: POSIX systems

    with open(lock, "a") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        yield


def pytest_configure(config):
    # pytest-xdist's marker, named here too for runs without pytest-xdist.
    config.addinivalue_line("markers", "xdist_group(name): tests that run in one worker")


def pytest_collection_modifyitems(config, items):
    reason = bigmem_skip_reason()
    for item in items:
        if "bigmem" in item.keywords:
            if reason:
                item.add_marker(pytest.mark.skip(reason=reason))
            # Under pytest-xdist with --dist loadgroup, all of them go to one
            # worker, one after another: two at once would need twice the memory.
            item.add_marker(pytest.mark.xdist_group("bigmem"))
