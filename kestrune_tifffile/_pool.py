# pyright: strict
"""The worker processes of ``install(processes=N)`` and the shared memory they fill.

One pool per process, made on first need, made anew after a worker died or stalled, stopped
by ``uninstall()`` and at exit; a forked child starts with none. Blocks of shared memory
belong to their creator, which alone unlinks them; workers map them by name.
"""

from __future__ import annotations

import atexit
import contextlib
import ctypes
import ctypes.util
import errno
import importlib
import io
import logging
import mmap
import multiprocessing
import os
import secrets
import signal
import sys
import threading
import time
import weakref
from concurrent.futures import FIRST_COMPLETED, Future, ProcessPoolExecutor, wait
from concurrent.futures.process import BrokenProcessPool
from multiprocessing import resource_tracker
from typing import Any, Dict, Iterable, List, Optional, Set, Tuple, TypeVar, Union

import numpy as np
import numpy.typing as npt

_posixshmem: Any
try:  # POSIX shared memory, as multiprocessing.shared_memory uses it
    _posixshmem = importlib.import_module("_posixshmem")
except ImportError:  # Windows: the calls stay in-process
    _posixshmem = None

_log = logging.getLogger("kestrune_tifffile")

T = TypeVar("T")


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
    _leave_with_the_caller(caller)
    keep_freed_memory()
    import kestrune_tifffile

    kestrune_tifffile.install()  # in-process: a worker never starts workers of its own
    _warm_up()


def _warm_up() -> None:
    """Write and read a small LZW file with a predictor in memory: what decoding and
    encoding import on first use (tifffile's predictors come from imagecodecs where it is
    installed) is then in place before the worker's first task, which it would otherwise
    slow by some milliseconds."""
    import tifffile

    image = np.zeros((16, 16), np.uint16)
    with contextlib.suppress(Exception):  # only a head start: a task does the same again
        _address_space_unlimited()  # its module too
        buffer = io.BytesIO()
        tifffile.imwrite(buffer, image, compression="lzw", predictor=2, tile=(16, 16))
        buffer.seek(0)
        tifffile.imread(buffer)  # pyright: ignore[reportUnknownMemberType]


# glibc's mallopt parameters, and the values that keep freed memory in the process.
_M_TRIM_THRESHOLD, _M_MMAP_THRESHOLD = -1, -3
_TRIM_THRESHOLD = 1 << 30
_MMAP_THRESHOLD = 32 << 20  # glibc's largest on 64-bit systems
# Settings of the allocator in the environment, which whoever started the process chose.
_MALLOC_ENVIRONMENT = ("MALLOC_TRIM_THRESHOLD_", "MALLOC_MMAP_THRESHOLD_", "MALLOC_TOP_PAD_",
                       "MALLOC_MMAP_MAX_", "GLIBC_TUNABLES")
_kept_freed_memory = False


def keep_freed_memory() -> bool:
    """In a process kestrune set up (its workers, a pool's child that install() starts as
    the initializer): have glibc keep freed memory for the next allocation rather than
    give it back. By default glibc trims the main thread's heap after each large free and
    maps large arrays afresh, so that every page of the next image is a page fault, which
    costs about as much as decoding into it. Nothing changes where the environment sets
    the allocator (a dask worker's MALLOC_TRIM_THRESHOLD_) or the C library is not glibc.
    Whether the settings took."""
    global _kept_freed_memory
    if _kept_freed_memory:
        return True
    if any(name in os.environ for name in _MALLOC_ENVIRONMENT) or _in_dask_worker():
        return False
    try:
        libc = ctypes.CDLL(None)
        mallopt = libc.mallopt
        libc.gnu_get_libc_version  # glibc only: other C libraries' mallopt differ
    except (OSError, AttributeError):
        return False
    mallopt.restype = ctypes.c_int
    mallopt.argtypes = [ctypes.c_int, ctypes.c_int]
    # The mmap threshold first, as setting it also stops glibc's own moving of both.
    _kept_freed_memory = bool(mallopt(_M_MMAP_THRESHOLD, _MMAP_THRESHOLD)
                              and mallopt(_M_TRIM_THRESHOLD, _TRIM_THRESHOLD))
    return _kept_freed_memory


def _in_dask_worker() -> bool:
    """Whether a dask.distributed worker runs in this process, whose allocator is
    distributed's to set, whatever its configuration left in the environment."""
    worker = sys.modules.get("distributed.worker")
    return bool(getattr(getattr(worker, "Worker", None), "_instances", None))


def started_by_multiprocessing() -> bool:
    """Whether this process is a child that multiprocessing started (a ProcessPoolExecutor's
    or a multiprocessing.Pool's worker), as when install() is a pool's initializer."""
    return multiprocessing.parent_process() is not None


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


class WorkersLost(Exception):
    """The workers cannot finish a call: one died or stalled, or the pool is shutting down.
    The call goes on in-process."""


# The longest a call waits for the next of its tasks to finish before it counts the workers
# as stalled (a stopped worker, a machine swapping), stops them and finishes in-process.
STALL_SECONDS = 20.0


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
            if self._executor is not None and getattr(self._executor, "_broken", False):
                # A worker died after the last call's tasks were done: a new pool now.
                self._executor.shutdown(wait=False, cancel_futures=True)
                self._executor = None
            if self._executor is None:
                context = multiprocessing.get_context(self._method)
                try:  # its queues' locks live in /dev/shm too
                    self._executor = ProcessPoolExecutor(
                        self._count, mp_context=context, initializer=_worker_start,
                        initargs=(os.getpid(), _cores()))
                except OSError as exc:
                    say_in_process_once(exc)
                    return None
            return self._executor

    def submit(self, executor: ProcessPoolExecutor, task: Any, *args: Any) -> "Future[Any]":
        """executor.submit, with a pool that broke or shuts down (the interpreter's exit)
        raised as WorkersLost."""
        try:
            return executor.submit(task, *args)
        except (RuntimeError, OSError) as exc:  # BrokenProcessPool is a RuntimeError too
            self.discard(executor)
            raise WorkersLost(str(exc)) from exc

    def results(self, executor: ProcessPoolExecutor, futures: List["Future[T]"]) -> List[T]:
        """Each task's result in order, or the first error a task raised. A worker that
        died, or tasks of which none finished for STALL_SECONDS, raise WorkersLost, and the
        pool is replaced."""
        pending = set(futures)
        while pending:
            done, pending = wait(pending, STALL_SECONDS, FIRST_COMPLETED)
            if not done:
                self.discard(executor, kill=True)
                raise WorkersLost("the workers stalled")
            for future in done:
                error = future.exception()
                if isinstance(error, BrokenProcessPool):
                    self.discard(executor)
                    raise WorkersLost(str(error)) from error
                if error is not None:
                    raise error
        return [future.result() for future in futures]

    def result(self, executor: ProcessPoolExecutor, future: "Future[T]") -> T:
        """One task's result, as results() waits for it."""
        return self.results(executor, [future])[0]

    def discard(self, executor: ProcessPoolExecutor, kill: bool = False) -> None:
        """Drop a pool that broke or stalled, killing its workers if asked; the next call
        makes a new one."""
        with self._lock:
            if self._executor is executor:
                self._executor = None
        if kill:  # SIGKILL ends stopped processes too
            processes: Dict[int, Any] = getattr(executor, "_processes", None) or {}
            for process in list(processes.values()):
                with contextlib.suppress(Exception):
                    process.kill()
        executor.shutdown(wait=False, cancel_futures=True)

    def after_fork(self) -> None:
        """In a forked child: no size and no pool, without touching the parent's, whose
        queues and threads the child does not have. The child works in-process."""
        self._lock = threading.Lock()
        self._count, self._executor = None, None

    def stop(self) -> None:
        """Stop the workers and forget the size; retire the kept blocks."""
        self.configure(None, self._method)
        BLOCKS.clear()


WORKERS = Workers()


@atexit.register
def _at_exit() -> None:
    WORKERS.stop()
    BLOCKS.clear(in_use=True)


# -------------------------------------------------------------------------- shared memory


class NoSharedMemory(Exception):
    """No block of shared memory to be had: /dev/shm full, read-only or missing, or no
    address space left. The call goes on in-process."""


_said_in_process = False


def say_in_process_once(reason: BaseException) -> None:
    """Log, once a process, that calls run in-process for want of shared memory."""
    global _said_in_process
    if not _said_in_process:
        _said_in_process = True
        _log.warning("kestrune_tifffile: no shared memory for the worker processes (%s); "
                     "calls that find none run in this process", reason)


def _libc_mmap() -> Tuple[Any, Any]:
    libc = ctypes.CDLL(ctypes.util.find_library("c") or None, use_errno=True)
    mapper, unmapper = libc.mmap, libc.munmap
    mapper.restype = ctypes.c_void_p
    mapper.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int,
                       ctypes.c_int, ctypes.c_long]
    unmapper.restype = ctypes.c_int
    unmapper.argtypes = [ctypes.c_void_p, ctypes.c_size_t]
    return mapper, unmapper


_mmap, _munmap = _libc_mmap() if _posixshmem is not None else (None, None)
_MAP_FAILED = ctypes.c_void_p(-1).value
# Linux maps every page of a block at once, far cheaper than a fault at each page's first
# touch (on a KVM AMD EPYC, 0.5 against 4-8 ms for 8 MiB), which the caller's result or a
# worker would otherwise pay wherever it first touches the block.
_MAP_POPULATE = getattr(mmap, "MAP_POPULATE", 0)


class _Mapping:
    """A shared mapping of a file, unmapped once nothing views it.

    Python's mmap keeps a duplicate of the file's descriptor for as long as it lives; this
    mapping keeps none, so that pages held by the caller hold no descriptors.
    """

    def __init__(self, descriptor: int, size: int, populate: bool = False) -> None:
        assert _mmap is not None and _munmap is not None
        flags = mmap.MAP_SHARED | (_MAP_POPULATE if populate else 0)
        address = _mmap(None, size, mmap.PROT_READ | mmap.PROT_WRITE, flags, descriptor, 0)
        if address is None or address == _MAP_FAILED:
            number = ctypes.get_errno()
            raise OSError(number, os.strerror(number))
        self.__array_interface__ = {"data": (address, False), "shape": (size,),
                                    "typestr": "|u1", "version": 3}
        unmap = weakref.finalize(self, _munmap, address, size)
        unmap.atexit = False  # views may outlive the interpreter's last collection


class Block:
    """A block of shared memory: its name, size, creator and memory (bytes, which keep the
    mapping alive as long as any view of them)."""

    def __init__(self, name: str, size: int, memory: npt.NDArray[np.uint8]) -> None:
        self.name, self.size, self.memory = name, size, memory
        self.creator = os.getpid()
        self.retired = False

    @classmethod
    def create(cls, size: int) -> "Block":
        """A new block, its pages reserved: where /dev/shm cannot hold them this raises
        OSError here, rather than SIGBUS at the first write to a page beyond its room."""
        if _posixshmem is None:
            raise OSError(errno.ENOSYS, "no POSIX shared memory on this system")
        while True:
            name = "/kestrune_" + secrets.token_hex(8)
            try:
                descriptor = _posixshmem.shm_open(name, os.O_CREAT | os.O_EXCL | os.O_RDWR,
                                                  mode=0o600)
            except FileExistsError:
                continue
            break
        try:
            if hasattr(os, "posix_fallocate"):
                os.posix_fallocate(descriptor, 0, size)
            else:  # macOS: sparse, as its shared memory always is
                os.ftruncate(descriptor, size)
            memory = np.asarray(_Mapping(descriptor, size, populate=True))
        except BaseException:
            _posixshmem.shm_unlink(name)
            raise
        finally:
            os.close(descriptor)
        # The tracker unlinks what a killed caller left behind.
        resource_tracker.register(name, "shared_memory")
        return cls(name, size, memory)

    @classmethod
    def private(cls, size: int) -> "Block":
        """A block of this process's own memory, for pages decoded here: no name to share,
        and no room taken in /dev/shm."""
        return cls("", size, np.empty(size, np.uint8))

    @classmethod
    def attach(cls, name: str, size: int) -> "Block":
        """A worker's mapping of its caller's block, every page mapped at once: a worker
        writes to a different part of the block from call to call, and a fault at each
        page's first touch costs several times what mapping them all here does."""
        assert _posixshmem is not None
        descriptor = _posixshmem.shm_open(name, os.O_RDWR, mode=0o600)
        try:
            return cls(name, size, np.asarray(_Mapping(descriptor, size, populate=True)))
        finally:
            os.close(descriptor)

    def unlink(self) -> None:
        """Remove the name; the memory goes once the last mapping of it goes."""
        if not self.name:
            return
        assert _posixshmem is not None
        with contextlib.suppress(FileNotFoundError):
            _posixshmem.shm_unlink(self.name)
        resource_tracker.unregister(self.name, "shared_memory")


def _address_space_unlimited() -> bool:
    """Whether no limit is set on this process's address space (ulimit -v), which kept
    blocks would take from the caller's own arrays."""
    try:
        import resource
    except ImportError:  # Windows
        return True
    return resource.getrlimit(resource.RLIMIT_AS)[0] == resource.RLIM_INFINITY


class Blocks:
    """Blocks of shared memory kept from call to call.

    The first touch of a page of shared memory costs more than decoding into it (on Linux,
    several microseconds a page), so a block serves one call after another, its pages
    already in place in the caller and in each worker that mapped it. A block goes back
    only once no worker writes to it any more; a call that fails retires its blocks. Kept
    blocks give way when a new one finds no room, and none are kept under a limit on the
    address space.
    """

    KEPT_BYTES = 512 << 20

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._free: List[Block] = []
        self._live: Dict[str, Block] = {}  # made here and not retired: free or in use

    def take(self, size: int) -> Block:
        """A block of shared memory of at least size bytes (at most twice that), kept or
        new; NoSharedMemory where none can be had, even after the kept ones gave way."""
        size = max(size, 1)
        block = self._kept(size, shared=True)
        if block is not None:
            return block
        try:
            block = self._create(size)
        except OSError:
            self.clear()  # room for the new one, then one more try
            try:
                block = self._create(size)
            except OSError as exc:
                raise NoSharedMemory(str(exc)) from exc
        return block

    def take_each(self, sizes: Iterable[int], shared: bool = True) -> List[Block]:
        """A block of each size, of shared memory or this process's own; where one cannot
        be had, those taken already are retired and NoSharedMemory is raised."""
        blocks: List[Block] = []
        try:
            for size in sizes:
                blocks.append(self.take(size) if shared else self.take_private(size))
        except BaseException:
            for block in blocks:
                self.retire(block)
            raise
        return blocks

    def take_private(self, size: int) -> Block:
        """A block of this process's own memory of at least size bytes, kept or new."""
        size = max(size, 1)
        return self._kept(size, shared=False) or Block.private(size)

    def _kept(self, size: int, shared: bool) -> Optional[Block]:
        with self._lock:
            for index, block in enumerate(self._free):
                if size <= block.size <= 2 * size and bool(block.name) == shared:
                    return self._free.pop(index)
        return None

    def _create(self, size: int) -> Block:
        try:
            block = Block.create(size)
        except MemoryError as exc:
            raise OSError(errno.ENOMEM, "no address space for a block") from exc
        with self._lock:
            self._live[block.name] = block
        return block

    def give_back(self, block: Block) -> None:
        # Not a block retired already, nor a forked child's copy of its parent's.
        if block.retired or block.creator != os.getpid():
            return
        kept = self.KEPT_BYTES if _address_space_unlimited() else 0
        with self._lock:
            self._free.append(block)
            while sum(b.size for b in self._free) > kept:
                self._retire(self._free.pop(0))

    def retire(self, block: Block) -> None:
        if block.creator != os.getpid():
            return
        with self._lock:
            self._retire(block)

    def _retire(self, block: Block) -> None:
        # A result may still be a view of it: its pages then go with the view. Once only,
        # so that the tracker hears of each name once.
        if block.retired:
            return
        block.retired = True
        block.unlink()
        self._live.pop(block.name, None)

    def live(self) -> List[str]:
        """Names of the blocks not retired, which workers may keep mapped."""
        with self._lock:
            return list(self._live)

    def clear(self, in_use: bool = False) -> None:
        """Retire every kept block, and with in_use those that results still view, whose
        pages then go with the last view (at exit, when no worker writes any more)."""
        with self._lock:
            while self._free:
                self._retire(self._free.pop())
            if in_use:
                for block in list(self._live.values()):
                    self._retire(block)

    def after_fork(self) -> None:
        """In a forked child: forget the parent's blocks, which only the parent unlinks."""
        self._lock = threading.Lock()
        self._free, self._live = [], {}


BLOCKS = Blocks()


def _after_fork_in_child() -> None:
    WORKERS.after_fork()
    BLOCKS.after_fork()
    _attached.clear()


# A worker's mappings of its caller's blocks, by name: mapped once, dropped once retired.
_attached: Dict[str, Block] = {}


def attached_block(name: str, size: int, live: Iterable[str]) -> Block:
    """A worker's mapping of its caller's block. Mappings of blocks that the caller has
    retired since (those not in live) go first, so that their memory goes back."""
    keep = set(live)
    keep.add(name)
    for old in [old for old in _attached if old not in keep]:
        del _attached[old]
    block = _attached.get(name)
    if block is None or block.size != size:
        block = _attached[name] = Block.attach(name, size)
    return block


def view(block: Block, start: int, shape: Union[int, Tuple[int, ...]],
         dtype: npt.DTypeLike = np.uint8) -> npt.NDArray[Any]:
    """The block's memory from start as an array of that shape and dtype, bytes by default."""
    return np.ndarray(shape, dtype, block.memory, start)


class _Lease:
    """The owner of a result's memory in a block: numpy hands every view of the result
    this object as its base, so that it lives exactly as long as the last of them."""

    def __init__(self, block: Block, shape: Tuple[int, ...], dtype: np.dtype[Any]) -> None:
        self.memory = block.memory  # keeps the mapping
        self.__array_interface__ = {"data": (block.memory.ctypes.data, False),
                                    "shape": shape, "typestr": dtype.str, "version": 3}


def leased(block: Block, shape: Tuple[int, ...], dtype: np.dtype[Any],
           released: Any) -> npt.NDArray[Any]:
    """The block's memory from its start as an array; released(block) once no view of that
    array is left."""
    lease = _Lease(block, shape, dtype)
    weakref.finalize(lease, released, block)
    return np.asarray(lease)


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_after_fork_in_child)
