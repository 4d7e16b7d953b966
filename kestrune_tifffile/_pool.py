# pyright: strict
"""The worker processes of ``install(processes=N)`` and the shared memory they fill.

One pool per process, made on first need, made anew after a worker died, stopped by
``uninstall()`` and at exit. Blocks of shared memory belong to their creator, which unlinks
each in a ``finally``; workers attach by name and only close.
"""

from __future__ import annotations

import atexit
import collections
import contextlib
import multiprocessing
import os
import signal
import sys
import threading
import time
from concurrent.futures import ProcessPoolExecutor
from multiprocessing.shared_memory import SharedMemory
from typing import Any, Deque, Dict, List, Optional, Set, Tuple, Union

import numpy as np
import numpy.typing as npt

def default_start_method() -> str:
    """forkserver where the system has it (a fork of a small server, no fork of the caller's
    threads), spawn elsewhere."""
    return "forkserver" if "forkserver" in multiprocessing.get_all_start_methods() else "spawn"


def in_daemon() -> bool:
    """Whether this process is a daemon (a dask worker, a pool's child), which has no children."""
    return bool(multiprocessing.current_process().daemon)


def _cores() -> Optional[Set[int]]:
    return set(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else None


def _worker_start(caller: int, cores: Optional[Set[int]]) -> None:
    # Ctrl+C reaches the whole process group: the caller handles it, the workers go on.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    # A forkserver hands on the cores it was started on: the workers take the caller's.
    if cores is not None and hasattr(os, "sched_setaffinity"):
        with contextlib.suppress(OSError):
            os.sched_setaffinity(0, cores)
    WORKERS.forget()  # what a fork copied of the caller's pool is not this process's
    _leave_with_the_caller(caller)
    import kestrune_tifffile

    kestrune_tifffile.install()  # in-process: a worker never starts workers of its own


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    try:  # a caller that died but was not reaped yet is a zombie
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rpartition(")")[2].split()[0] != "Z"
    except (OSError, IndexError):
        return True


def _leave_with_the_caller(caller: int) -> None:
    """A worker whose caller was killed (SIGKILL, SIGTERM) would wait for tasks forever, and
    a forkserver outlives the caller: the worker ends once the caller is gone."""

    def watch() -> None:
        while _alive(caller):
            time.sleep(_WATCH_SECONDS)
        os._exit(0)

    threading.Thread(target=watch, name="kestrune-caller-watch", daemon=True).start()


_WATCH_SECONDS = 0.5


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
        if in_daemon():
            return None
        with self._lock:
            if self._count is None:
                return None
            if self._executor is None:
                context = multiprocessing.get_context(self._method)
                self._executor = ProcessPoolExecutor(
                    self._count, mp_context=context, initializer=_worker_start,
                    initargs=(os.getpid(), _cores()))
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
        """Stop the workers and forget the size; retire the kept blocks."""
        self.configure(None, self._method)
        BLOCKS.clear()


WORKERS = Workers()
atexit.register(WORKERS.stop)


# -------------------------------------------------------------------------- shared memory


class Block(SharedMemory):
    """A block of shared memory this process made.

    A decoded page handed to the caller is a view of its block. A block still viewed at
    the end of the interpreter cannot close: its pages stay mapped until the last view
    goes, and the interpreter's last collection must not report that as an error.
    """

    def __del__(self) -> None:
        with contextlib.suppress(BufferError):
            self.close()


class Blocks:
    """Blocks of shared memory kept from call to call.

    The first touch of a page of shared memory costs more than decoding into it (on Linux,
    several microseconds a page), so a block serves one call after another, its pages
    already in place in the caller and in each worker that attached it. A block goes back
    only once no worker writes to it any more; a call that fails retires its blocks.
    """

    KEPT_BYTES = 512 << 20
    RETIRED_NAMES = 256

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._free: List[SharedMemory] = []
        self._retired: Deque[str] = collections.deque(maxlen=self.RETIRED_NAMES)

    def take(self, size: int) -> SharedMemory:
        """A block of at least size bytes (at most twice that), kept or new."""
        size = max(size, 1)
        with self._lock:
            for index, block in enumerate(self._free):
                if size <= block.size <= 2 * size:
                    return self._free.pop(index)
        return Block(create=True, size=size)

    def give_back(self, block: SharedMemory) -> None:
        with self._lock:
            self._free.append(block)
            while sum(b.size for b in self._free) > self.KEPT_BYTES:
                self._retire(self._free.pop(0))

    def retire(self, block: SharedMemory) -> None:
        with self._lock:
            self._retire(block)

    def _retire(self, block: SharedMemory) -> None:
        # A result may still be a view of it: its pages then go with the view.
        with contextlib.suppress(BufferError):
            block.close()
        with contextlib.suppress(FileNotFoundError):
            block.unlink()
        self._retired.append(block.name)

    def retired(self) -> List[str]:
        """Names of the blocks retired lately, which the workers close when they see them."""
        with self._lock:
            return list(self._retired)

    def clear(self) -> None:
        """Retire every kept block."""
        with self._lock:
            while self._free:
                self._retire(self._free.pop())


BLOCKS = Blocks()


# A worker's handles on its caller's blocks, by name: mapped once, closed when retired.
_attached: Dict[str, SharedMemory] = {}


def attached_block(name: str, retired: List[str]) -> SharedMemory:
    """A worker's handle on its caller's block; the caller alone unlinks it."""
    for old in retired:
        block = _attached.pop(old, None)
        if block is not None:
            with contextlib.suppress(BufferError):
                block.close()
    if name not in _attached:
        if sys.version_info >= (3, 13):
            _attached[name] = SharedMemory(name, track=False)
        else:
            _attached[name] = SharedMemory(name)
    return _attached[name]


def buffer(block: SharedMemory) -> memoryview:
    """The memory of an open block."""
    memory = block.buf
    if memory is None:
        raise RuntimeError("kestrune_tifffile: a block of shared memory was used after closing")
    return memory


def view(block: SharedMemory, start: int, shape: Union[int, Tuple[int, ...]],
         dtype: npt.DTypeLike = np.uint8) -> npt.NDArray[Any]:
    """The block's memory from start as an array of that shape and dtype, bytes by default
    (deleted before the block closes)."""
    return np.ndarray(shape, dtype, buffer(block), start)
