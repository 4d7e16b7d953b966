# pyright: strict
"""kestrune as tifffile's LZW codec.

    import tifffile
    import kestrune_tifffile

    kestrune_tifffile.install()
    image = tifffile.imread("scan.tif")                    # LZW segments decoded by kestrune
    tifffile.imwrite("copy.tif", image, compression="lzw", rowsperstrip=64)

Only the LZW codec (compression 5) changes hands. Everything around it stays tifffile's
work: predictors, byte order, strips and tiles, planar configuration, pages, bit-packed
samples. tifffile has no public way to swap a codec; this module replaces the LZW entry in
the caches behind ``tifffile.TIFF.DECOMPRESSORS`` and ``tifffile.TIFF.COMPRESSORS``, and
refuses to install where a tifffile release keeps them elsewhere.

A page picks its decoder the first time it decodes, so install before opening the files.

Where the interpreter runs with its global lock, installing also keeps tifffile from
spreading LZW segments over worker threads: kestrune holds the lock through each call, so
more workers only add handoffs. tifffile then reads and writes LZW pages with one worker,
unless the caller passes ``maxworkers``. On a free-threaded interpreter tifffile's own
choice of workers stands.

Each process has its own tifffile, so each one that reads installs kestrune for itself: a
process pool through its initializer, dask.distributed workers through ``dask_plugin()``:

    with ProcessPoolExecutor(initializer=kestrune_tifffile.install) as pool: ...
    client.register_plugin(kestrune_tifffile.dask_plugin())
"""

from __future__ import annotations

import contextlib
import functools
import inspect
import multiprocessing
import operator
import sys
from typing import (
    TYPE_CHECKING,
    Any,
    Callable,
    Dict,
    Generator,
    Optional,
    SupportsIndex,
    Tuple,
    Union,
    cast,
)

import numpy as np
import numpy.typing as npt

import kestrune
from kestrune_common import FIRST_BOUND, LARGEST_DECODE, decode_whole

try:
    import tifffile
except ImportError as exc:  # the module is installed with kestrune, tifffile is an extra
    raise ImportError(  # kestrune is on no package index: its extra installs from the clone
        "kestrune_tifffile needs tifffile: pip install tifffile, "
        "or pip install \".[tiff]\" in the kestrune clone"
    ) from exc

from kestrune_tifffile import _pool, _reads, _writes

if TYPE_CHECKING:
    from distributed import Worker, WorkerPlugin

__all__ = [
    "DecodeError", "decode", "encode", "install", "uninstall", "installed", "is_installed",
    "dask_plugin",
]

__version__ = kestrune.__version__  # the one version of kestrune and its adapters
LZW = 5
TESTED_TIFFFILE = "2024.1.30 to 2027.1.1"

# What tifffile hands a codec: the segment's bytes, or an array of its samples.
SegmentData = Union[bytes, bytearray, memoryview, npt.NDArray[Any]]

_ABSENT = object()
# {table name: its LZW entry before install(), or _ABSENT}; None while not installed.
_saved: Optional[Dict[str, object]] = None
# {hook name: what tifffile held there before install()}; None while not installed.
_saved_workers: Optional[Dict[str, Any]] = None
# {hook name: what tifffile held there}; None while no worker processes are asked for.
_saved_process_hooks: Optional[Dict[str, Any]] = None


# ------------------------------------------------------------------------------- codec


def _as_array(data: SegmentData) -> npt.NDArray[Any]:
    return data if isinstance(data, np.ndarray) else np.frombuffer(data, np.uint8)


class DecodeError(ValueError, RuntimeError):
    """An LZW segment that kestrune cannot decode: a broken stream, or one of 2 GiB or more.

    It is a ValueError, as kestrune.decode raises, and a RuntimeError, as the errors of
    tifffile's own LZW codec (imagecodecs) are, so that code written for either catches it.
    """


def _too_large(size_text: str) -> DecodeError:
    return DecodeError(
        f"kestrune_tifffile.decode: the segment decodes to {size_text} bytes, and kestrune "
        f"decodes at most {LARGEST_DECODE:,} bytes (2 GiB - 1) per segment; write the image in "
        f"smaller strips or tiles (tifffile's rowsperstrip or tile), or read this file with "
        f"tifffile's own codec after kestrune_tifffile.uninstall()"
    )


def _decoded(stream: npt.NDArray[Any], size: int) -> npt.NDArray[np.uint8]:
    """kestrune.decode, with a broken stream raised as DecodeError (kestrune's message)."""
    try:
        return kestrune.decode(stream, size)
    except ValueError as exc:
        raise DecodeError(str(exc)) from exc


def decode(data: SegmentData, out: Optional[SupportsIndex] = None) -> npt.NDArray[np.uint8]:
    """Decoded bytes of an LZW segment, as a one-dimensional uint8 array.

    tifffile takes an array from a decompressor as it takes bytes, so the segment reaches it
    without a copy. ``out`` is the number of bytes the segment decodes to, as tifffile hands
    it; the result is shorter when the stream holds fewer. With ``out=None`` the whole stream
    is decoded. A broken stream, or a segment beyond kestrune's 2 GiB limit, raises
    DecodeError.
    """
    stream = _as_array(data)
    if out is None:
        return _decode_all(stream)
    try:
        size = operator.index(out)
    except TypeError:
        raise TypeError("kestrune_tifffile.decode: out must be a size in bytes or None") from None
    if size > LARGEST_DECODE:
        raise _too_large(f"{size:,}")
    return _decoded(stream, size)


def _decode_all(stream: npt.NDArray[Any]) -> npt.NDArray[np.uint8]:
    decoded = decode_whole(lambda size: _decoded(stream, size), FIRST_BOUND, LARGEST_DECODE)
    if decoded is None:
        raise _too_large(f"{LARGEST_DECODE:,} or more")
    return decoded


def encode(data: SegmentData, out: None = None) -> bytes:
    """LZW code stream, as bytes, of the segment tifffile hands over (an array or bytes)."""
    if out is not None:
        raise TypeError("kestrune_tifffile.encode: out is not supported")
    window = _writes.window_in_use()
    if window is not None:  # a write spread over the worker processes
        return window.add(_as_array(data))
    return kestrune.encode(_as_array(data)).tobytes()


# -------------------------------------------------------------------------------- hook

_REPLACEMENTS: Dict[str, Callable[..., Any]] = {"DECOMPRESSORS": decode, "COMPRESSORS": encode}


def _tifffile_version() -> str:
    # Every release has __version__, though its __all__ does not name it.
    return str(getattr(tifffile, "__version__", "?"))


def _caches() -> Dict[str, Dict[Any, Any]]:
    """{table name: the dict in which that tifffile table caches its codec per compression}."""
    caches: Dict[str, Dict[Any, Any]] = {}
    for name in _REPLACEMENTS:
        cache = getattr(getattr(tifffile.TIFF, name, None), "_codecs", None)
        if not isinstance(cache, dict):
            raise RuntimeError(
                f"tifffile {_tifffile_version()} keeps no codec cache at TIFF.{name}._codecs, "
                f"so kestrune cannot take over its LZW codec "
                f"(kestrune_tifffile is tested with tifffile {TESTED_TIFFFILE})"
            )
        caches[name] = cache
    return caches


# tifffile asks two places how many threads to spread a page's segments over: for reading,
# the page's ``maxworkers`` (0 also keeps pages of a series off threads); for writing,
# ``TiffWriter._maxworkers(maxworkers, numchunks, chunksize, compression)``.
_WRITER_PARAMETERS = ("maxworkers", "numchunks", "chunksize", "compression")
_NO_THREADS = 0


def _lock_held_through_calls() -> bool:
    """Whether the interpreter runs with its global lock, as every GIL build does."""
    is_gil_enabled: Callable[[], bool] = getattr(sys, "_is_gil_enabled", lambda: True)
    return is_gil_enabled()


@functools.lru_cache(maxsize=8)
def _parameter_names(function: Callable[..., Any]) -> Tuple[str, ...]:
    """The names of a function's parameters; inspect.signature took half of an install()."""
    return tuple(inspect.signature(function).parameters)


def _worker_hooks() -> Dict[str, Any]:
    """{hook name: what tifffile holds there}, or an error where a release has other hooks."""
    reader = vars(tifffile.TiffPage).get("maxworkers")
    writer = vars(tifffile.TiffWriter).get("_maxworkers")
    if not (
        isinstance(reader, functools.cached_property)
        and isinstance(writer, staticmethod)
        and _parameter_names(writer.__func__) == _WRITER_PARAMETERS
    ):
        raise RuntimeError(
            f"tifffile {_tifffile_version()} picks its worker threads elsewhere than "
            f"TiffPage.maxworkers and TiffWriter._maxworkers, so kestrune cannot keep LZW "
            f"segments on one worker (kestrune_tifffile is tested with tifffile "
            f"{TESTED_TIFFFILE})"
        )
    return {"maxworkers": reader, "_maxworkers": writer}


def _reader_workers(tifffiles_choice: Callable[[Any], int]) -> property:
    def maxworkers(page: Any) -> int:
        if page.compression == LZW and _lock_held_through_calls():
            return _NO_THREADS
        return tifffiles_choice(page)

    maxworkers.__doc__ = "Threads for decoding segments: none for LZW pages under the lock."
    return property(maxworkers)


def _writer_workers(tifffiles_choice: Callable[[Optional[int], int, int, int], int]) -> Any:
    def _maxworkers(
        maxworkers: Optional[int], numchunks: int, chunksize: int, compression: int
    ) -> int:
        if compression == LZW and _writes.plan(numchunks, chunksize):
            return 1  # tifffile cuts the segments in this thread, the processes encode them
        if (
            compression == LZW
            and maxworkers in (None, 0)  # the caller left it to tifffile
            and _lock_held_through_calls()
        ):
            return 1
        return tifffiles_choice(maxworkers, numchunks, chunksize, compression)

    return staticmethod(_maxworkers)


def _install_workers(hooks: Dict[str, Any]) -> None:
    setattr(tifffile.TiffPage, "maxworkers", _reader_workers(hooks["maxworkers"].func))
    setattr(tifffile.TiffWriter, "_maxworkers", _writer_workers(hooks["_maxworkers"].__func__))


def _restore_workers(saved: Dict[str, Any]) -> None:
    setattr(tifffile.TiffPage, "maxworkers", saved["maxworkers"])
    setattr(tifffile.TiffWriter, "_maxworkers", saved["_maxworkers"])


# ----------------------------------------------------------------------- processes

# Where a page's segments and a writer's segments can go to worker processes: the reading
# of one page (TiffPage.asarray, which TiffFrame.asarray calls too) and the encoding of one
# write's segments (tifffile's module function encode_chunks, which TiffWriter.write calls).
_TIFFFILE_MODULE = getattr(tifffile, "tifffile", None)


def _process_hooks() -> Dict[str, Any]:
    """{hook name: what tifffile holds there}, or an error where a release has other hooks."""
    asarray = vars(tifffile.TiffPage).get("asarray")
    encode_chunks = getattr(_TIFFFILE_MODULE, "encode_chunks", None)
    if not (callable(asarray) and callable(encode_chunks)
            and "out" in inspect.signature(asarray).parameters):
        raise RuntimeError(
            f"tifffile {_tifffile_version()} reads pages and encodes segments elsewhere than "
            f"TiffPage.asarray and tifffile.tifffile.encode_chunks, so kestrune cannot spread "
            f"them over processes (kestrune_tifffile is tested with tifffile "
            f"{TESTED_TIFFFILE}); install() without processes works there"
        )
    return {"asarray": asarray, "encode_chunks": encode_chunks}


def _reader_asarray(tifffiles_asarray: Callable[..., Any]) -> Callable[..., Any]:
    @functools.wraps(tifffiles_asarray)
    def asarray(page: Any, *args: Any, **kwargs: Any) -> Any:
        with _reads.CALLS:
            shares = None if args else _reads.planned_shares(page, kwargs)
            if shares is None:
                return tifffiles_asarray(page, *args, **kwargs)
            return _reads.read_page(page, shares, kwargs,
                                    lambda: tifffiles_asarray(page, *args, **kwargs))

    return asarray


def _install_process_hooks(hooks: Dict[str, Any]) -> None:
    setattr(tifffile.TiffPage, "asarray", _reader_asarray(hooks["asarray"]))
    setattr(_TIFFFILE_MODULE, "encode_chunks",
            _writes.encode_chunks_hook(hooks["encode_chunks"], encode))


def _restore_process_hooks(saved: Dict[str, Any]) -> None:
    setattr(tifffile.TiffPage, "asarray", saved["asarray"])
    setattr(_TIFFFILE_MODULE, "encode_chunks", saved["encode_chunks"])


def _checked_processes(processes: Optional[int], start_method: Optional[str]) -> Optional[int]:
    if processes is None:
        if start_method is not None:
            raise ValueError("kestrune_tifffile.install: start_method needs processes")
        return None
    given = cast(object, processes)  # callers without a type checker pass anything
    if isinstance(given, bool) or not isinstance(given, int):
        raise TypeError("kestrune_tifffile.install: processes must be a count of worker "
                        "processes (an int) or None")
    if processes < 1:
        raise ValueError("kestrune_tifffile.install: processes must be 1 or more")
    methods = multiprocessing.get_all_start_methods()
    if start_method is not None and start_method not in methods:
        raise ValueError(f"kestrune_tifffile.install: start_method must be one of "
                         f"{', '.join(methods)}")
    return processes


def _set_processes(processes: Optional[int], start_method: Optional[str]) -> None:
    global _saved_process_hooks
    if processes is not None and _saved_process_hooks is None:
        hooks = _process_hooks()
        _install_process_hooks(hooks)
        _saved_process_hooks = hooks
    if processes is not None:
        # One process is this one: a worker would only add the handoffs. Pages are then
        # read here into kept memory, as they are in daemons, which have no workers.
        _reads.DECODE_HERE = True
        _pool.WORKERS.configure(processes if processes > 1 else None,
                                start_method or _pool.default_start_method())
        return
    _reads.DECODE_HERE = _reads.KEEP_SEGMENTS = False
    _pool.WORKERS.stop()  # and the kept blocks with them
    if _saved_process_hooks is not None:
        _restore_process_hooks(_saved_process_hooks)
        _saved_process_hooks = None


def is_installed() -> bool:
    """Whether tifffile's LZW codec is kestrune's now."""
    return _saved is not None


def install(*, processes: Optional[int] = None, start_method: Optional[str] = None) -> None:
    """Make tifffile decode and encode LZW with kestrune.

    In a child that multiprocessing started, as a process pool's initializer
    (``ProcessPoolExecutor(initializer=kestrune_tifffile.install)``), install() reads as
    with ``processes=1`` unless given processes, and has glibc keep freed memory for the
    next image instead of giving it back, unless the environment sets the allocator
    (``MALLOC_TRIM_THRESHOLD_`` and the like).

    With ``processes=N`` (2 or more), the pages of large LZW files that tifffile reads, and
    the segments of large LZW images that it writes, are spread over N worker processes of
    this process, started on first need with ``start_method`` (forkserver where the system
    has it, else spawn). Smaller pages and writes, daemonic processes (a dask worker, a
    pool's child), forked children of this process, and calls that find no shared memory
    stay in-process. While reads from several threads overlap (many files read side by
    side), pages down to 1 MiB go to the workers. Pages from 256 KiB up that stay here are
    read into memory kept from call to call, as with ``processes=1``, which has no workers,
    and in daemonic processes; the memory of an image goes back to be kept once the image
    is gone.
    None is tifffile's own reading with kestrune's codec. Calling it again with other
    arguments changes only the workers.
    """
    child = _pool.started_by_multiprocessing()
    if child and processes is None and start_method is None:
        processes = 1  # a pool's child reads into kept memory, as with processes=1
    _install(processes, start_method)
    if child:
        _pool.keep_freed_memory()


def _install(processes: Optional[int], start_method: Optional[str]) -> None:
    global _saved, _saved_workers
    processes = _checked_processes(processes, start_method)
    caches = _caches()
    if _saved is None:
        hooks = _worker_hooks()
        _saved = {name: cache.get(LZW, _ABSENT) for name, cache in caches.items()}
        for name, cache in caches.items():
            cache[LZW] = _REPLACEMENTS[name]
        _saved_workers = hooks
        _install_workers(hooks)
    _set_processes(processes, start_method)


def uninstall() -> None:
    """Give tifffile back the LZW entries and worker choices it had before install(), and
    stop the worker processes."""
    global _saved, _saved_workers
    if _saved is None:
        return
    _set_processes(None, None)
    caches = _caches()
    for name, cache in caches.items():
        if _saved[name] is _ABSENT:
            cache.pop(LZW, None)
        else:
            cache[LZW] = _saved[name]
    _saved = None
    if _saved_workers is not None:
        _restore_workers(_saved_workers)
        _saved_workers = None


@contextlib.contextmanager
def installed() -> Generator[None, None, None]:
    """kestrune as tifffile's LZW codec inside the block; as it was before, after it."""
    already = is_installed()
    if not already:  # as installed, worker processes included
        install()
    try:
        yield
    finally:
        if not already:
            uninstall()


# --------------------------------------------------------------------- dask.distributed

PLUGIN_NAME = "kestrune-tifffile"


def dask_plugin() -> WorkerPlugin:
    """A dask.distributed worker plugin that installs kestrune as tifffile's LZW codec.

        client.register_plugin(kestrune_tifffile.dask_plugin())

    The scheduler keeps the plugin and sets it up on every worker: those connected when it
    is registered and those that join or restart later. It always has the same name and
    registering it again changes nothing. kestrune stays installed for the life of each
    worker process, as ``install(processes=1)``: large LZW pages are read into memory kept
    from image to image, and their strips and tiles are decoded into numpy memory kept
    from one to the next (kestrune_common.kept_memory, up to 64 MiB per worker), while the
    worker's allocator stays as distributed set it. Every worker needs kestrune and
    tifffile installed.
    """
    return _plugin_class()()


def _install_in_dask_worker() -> None:
    """install() as the dask plugin does it in a worker's process."""
    _install(1, None)
    _reads.KEEP_SEGMENTS = True


@functools.lru_cache(maxsize=None)
def _plugin_class() -> type[WorkerPlugin]:
    # Built on first use, so that distributed is imported only by those who use it.
    try:
        from distributed import WorkerPlugin
    except ImportError as exc:
        raise ImportError(
            "kestrune_tifffile.dask_plugin needs distributed: pip install distributed, "
            "or pip install \".[dask]\" in the kestrune clone"
        ) from exc

    class KestruneLZW(WorkerPlugin):
        """Installs kestrune as tifffile's LZW codec in the worker's process."""

        name = PLUGIN_NAME
        idempotent = True  # a second registration of this name is ignored

        def setup(self, worker: Worker) -> None:
            # Pages read into kept memory, which spares the worker a page fault at every
            # page of every image, and their strips and tiles decoded into numpy memory
            # kept for reuse, which spares one at every page of every strip: the allocator
            # stays as distributed set it. A process that installed kestrune itself (a
            # cluster of threads in the client's process) keeps what it asked for.
            if not is_installed():
                _install_in_dask_worker()

    return KestruneLZW
