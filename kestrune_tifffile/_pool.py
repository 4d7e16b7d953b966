# pyright: strict
"""The worker processes of ``install(processes=N)`` and the shared memory they fill.

One pool per process, made on first need, made anew after a worker died, stopped by
``uninstall()`` and at exit. Blocks of shared memory belong to their creator, which unlinks
each in a ``finally``; workers attach by name and only close.
"""

from __future__ import annotations

import atexit
import contextlib
import mmap
import multiprocessing
import os
import signal
import sys
import threading
from concurrent.futures import ProcessPoolExecutor
from multiprocessing.shared_memory import SharedMemory
from typing import Any, Generator, Optional

# Linux shows each block of shared memory as a file here, which a second mapping can open
# so that a result outlives the block's name (see ``lasting_view``).
_SHM_FOLDER = "/dev/shm"


def default_start_method() -> str:
    """forkserver where the system has it (a fork of a small server, no fork of the caller's
    threads), spawn elsewhere."""
    return "forkserver" if "forkserver" in multiprocessing.get_all_start_methods() else "spawn"


def in_daemon() -> bool:
    """Whether this process is a daemon (a dask worker, a pool's child), which has no children."""
    return bool(multiprocessing.current_process().daemon)


def _worker_start() -> None:
    # Ctrl+C reaches the whole process group: the caller handles it, the workers go on.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    WORKERS.forget()  # what a fork copied of the caller's pool is not this process's
    import kestrune_tifffile

    kestrune_tifffile.install()  # in-process: a worker never starts workers of its own


class Workers:
    """The pool of this process: its size and start method, and the executor once needed."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._count: Optional[int] = None
        self._method = default_start_method()
        self._executor: Optional[ProcessPoolExecutor] = None

    @property
    def count(self) -> Optional[int]:
        return self._count

    def configure(self, count: Optional[int], method: str) -> None:
        """Take a new size (None: no processes); a running pool of another setup stops."""
        with self._lock:
            if (count, method) == (self._count, self._method):
                return
            self._count, self._method = count, method
            executor, self._executor = self._executor, None
        if executor is not None:
            executor.shutdown(wait=True)

    def executor(self) -> Optional[ProcessPoolExecutor]:
        """The pool, started if need be; None where this process works alone."""
        if self._count is None or in_daemon():
            return None
        with self._lock:
            if self._count is None:
                return None
            if self._executor is None:
                context = multiprocessing.get_context(self._method)
                self._executor = ProcessPoolExecutor(
                    self._count, mp_context=context, initializer=_worker_start)
            return self._executor

    def discard(self, executor: ProcessPoolExecutor) -> None:
        """Drop a pool whose worker died; the next call makes a new one."""
        with self._lock:
            if self._executor is executor:
                self._executor = None
        executor.shutdown(wait=False, cancel_futures=True)

    def forget(self) -> None:
        """No size and no pool, without stopping one: for a forked child."""
        self._lock = threading.Lock()
        self._count, self._executor = None, None

    def stop(self) -> None:
        """Stop the workers and forget the size."""
        self.configure(None, self._method)


WORKERS = Workers()
atexit.register(WORKERS.stop)


# -------------------------------------------------------------------------- shared memory


@contextlib.contextmanager
def created_block(size: int) -> Generator[SharedMemory, None, None]:
    """A new block of shared memory, closed and unlinked on every way out."""
    block = SharedMemory(create=True, size=max(size, 1))
    try:
        yield block
    finally:
        try:
            block.close()
        finally:
            block.unlink()


def attached_block(name: str) -> SharedMemory:
    """A worker's handle on its caller's block; the caller alone unlinks it."""
    if sys.version_info >= (3, 13):
        return SharedMemory(name, track=False)
    return SharedMemory(name)


def lasting_view(block: SharedMemory) -> Optional[mmap.mmap]:
    """A second mapping of the block that stays valid after the block is closed and
    unlinked, so that a result in it needs no copy; None where the system has no such file."""
    path = os.path.join(_SHM_FOLDER, block.name.lstrip("/"))
    if not sys.platform.startswith("linux") or not os.path.exists(path):
        return None
    descriptor = os.open(path, os.O_RDWR)
    try:
        return mmap.mmap(descriptor, block.size)
    finally:
        os.close(descriptor)


def result_of(future: Any) -> Any:
    return future.result()
