# pyright: reportUnknownMemberType=false, reportUnknownVariableType=false, reportUnknownArgumentType=false
"""A large LZW page read by the worker processes, each decoding a share of its segments.

The pixels always come from the file object the caller holds, whatever happens to the
file's name meanwhile. Where that object is a plain file opened for reading, each worker
reads its share's segments from the same open file, through /proc/<caller>/fd/<n> (Linux),
checked to be the same file: the reads run side by side. Otherwise (BytesIO, gzip, a file
open for writing, no /proc) the caller reads the segments through tifffile's own file
handle, as tifffile does in-process, into a block of shared memory. Each worker decodes
its share of strips or tiles with tifffile's own decode function of that page (kestrune
plus tifffile's predictor and reshaping), made in the worker from the page's attributes,
into a page-sized block of shared memory. What tifffile logs while decoding comes back to
the caller's logging. The caller's tifffile keeps everything else: which page, what shape,
squeezing. A share that raises has the whole page read again in-process, so that a broken
file raises and logs exactly what it does without workers.
"""

from __future__ import annotations

import contextlib
import io
import logging
import operator
import os
import pickle
import stat
import sys
import threading
from concurrent.futures import Future
from dataclasses import dataclass, replace
from functools import reduce
from typing import Any, Callable, Dict, Iterator, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt
import tifffile

from kestrune_common import kept_memory
from kestrune_tifffile import _pool

LZW = 5
# Pages that decode to less stay in this process: below it, starting the shares costs
# more than the workers win (see benchmarks/big_file.py --threshold).
SMALLEST_PAGE = 4 << 20
# Shares per worker. Two would even out workers slowed by other work on the machine, but
# each share costs the caller a handover: one share each reads 8-16 MiB pages 15-30 %
# faster at N = 2 to 8 (benchmarks/big_file.py, AMD EPYC).
SHARES_PER_WORKER = 1
# Whether pages from SMALLEST_PAGE / KEPT_HERE up that stay in this process (no workers,
# as with processes=1 or in a daemon, or too small for them) are read into kept blocks: the
# blocks' pages, once in place, serve image after image, where memory fresh from the
# allocator costs about as much as decoding into it.
DECODE_HERE = False
KEPT_HERE = 16
# Whether the strips or tiles of a page decoded here, and what tifffile makes of them, are
# arrays in numpy memory kept for reuse (kestrune_common.kept_memory): where the allocator
# maps each of them afresh, as in a dask worker, which keeps distributed's settings.
KEEP_SEGMENTS = False
# While reads from several threads overlap (many files read side by side), the workers are
# kept busy by the many pages in flight rather than by the shares of one: pages down to
# SMALLEST_PAGE / OVERLAPPING go to them, in fewer shares each. Below that a page costs
# the workers more than its decoding here (a few milliseconds a call).
OVERLAPPING = 4
_ASARRAY_KEYWORDS = {"out", "squeeze", "lock", "maxworkers", "buffersize", "fillvalue"}
# What a worker's page is made without: the file, what tifffile derives from it, and
# texts that may be large (OME-XML) which decoding never reads.
_UNCARRIED = {"parent", "tags", "decode", "dataoffsets", "databytecounts", "maxworkers",
              "description", "description1"}
# Tags that tifffile's decoding never asks of an LZW page and that may hold many values.
_LARGE_TAGS = {273, 279, 320, 324, 325}
_TIFFFILE_LOGGER = "tifffile"


def _product(values: Sequence[int]) -> int:
    return reduce(operator.mul, values, 1)


@dataclass
class Tag:
    """A tag of a worker's page: what tifffile's decoding reads of one."""

    code: int
    count: int
    value: Any


class Tags:
    """A worker's page's tags: those the caller's page holds, but for a few large ones
    that decoding never reads, and which raise here rather than read as absent."""

    def __init__(self, tags: Dict[int, Tag], left_out: List[int]) -> None:
        self._tags, self._left_out = tags, set(left_out)

    def _known(self, code: int) -> None:
        if code in self._left_out:
            raise LookupError(f"tag {code} is not carried to the workers")

    def get(self, code: int, default: Any = None) -> Any:
        self._known(code)
        return self._tags.get(code, default)

    def valueof(self, code: int, default: Any = None) -> Any:
        self._known(code)
        tag = self._tags.get(code)
        return default if tag is None else tag.value

    def __contains__(self, code: object) -> bool:
        if isinstance(code, int):
            self._known(code)
        return code in self._tags

    def __getitem__(self, code: int) -> Tag:
        self._known(code)
        return self._tags[code]


class File:
    """A worker's page's parent: what tifffile's decoding reads of the file, and the cache
    of decode functions that releases keep there (``root`` or ``_parent``)."""

    def __init__(self, attributes: Dict[str, Any]) -> None:
        vars(self).update(attributes)
        self._decoders: Dict[Any, Any] = {}
        self.root = self._parent = self


@dataclass
class DetachedPage:
    """A page's attributes, tags and file attributes, from which a worker makes the page."""

    attributes: Dict[str, Any]
    tags: Dict[int, Tag]
    left_out: List[int]
    file: Dict[str, Any]

    def made(self) -> Any:
        page: Any = tifffile.TiffPage.__new__(tifffile.TiffPage)
        vars(page).update(self.attributes)
        page.parent = File(self.file)
        page.tags = Tags(self.tags, self.left_out)
        return page


def detached(keyframe: Any) -> Optional[bytes]:
    """What a worker needs to make the keyframe's decode function, pickled once for all
    shares; None where some of it does not go to another process."""
    attributes = {name: value for name, value in vars(keyframe).items()
                  if name not in _UNCARRIED}
    tags, left_out = {}, []
    for code, tag in keyframe.tags.items():
        if code in _LARGE_TAGS or tag.count > 4096:
            left_out.append(code)
        else:
            tags[code] = Tag(code, tag.count, tag.value)
    parent = keyframe.parent
    # Only EER pages (compressions 65000 to 65002, never LZW) read is_eer and _superres.
    file = {"byteorder": parent.byteorder, "tiff": parent.tiff, "is_eer": False,
            "_superres": getattr(parent, "_superres", 0)}
    try:
        return pickle.dumps(DetachedPage(attributes, tags, left_out, file))
    except Exception:
        return None


@dataclass(frozen=True)
class OpenFile:
    """The caller's open file as a worker opens it again: by the caller's descriptor under
    /proc, which names the open file itself rather than a path, and checked by device and
    inode, so that a descriptor the caller has meanwhile closed and reused fails."""

    path: str  # /proc/<caller>/fd/<n>
    device: int
    inode: int
    offset: int  # where tifffile's file starts in it (a file embedded in another)


class FileUnreachable(OSError):
    """A worker could not open the caller's file again (no /proc, or no access to the
    caller's descriptors there): the caller reads files for the workers from now on."""


# Whether workers may read the caller's files themselves; off once a worker could not.
WORKERS_READ_FILES = sys.platform.startswith("linux")


def _open_file(handle: Any) -> Optional[OpenFile]:
    """How workers reach the file behind tifffile's handle, or None where the caller reads
    it: anything but a plain file open only for reading (whose bytes all are in the file:
    a file open for writing may hold some in its buffer)."""
    fh: Any = getattr(handle, "_fh", None)
    offset = getattr(handle, "_offset", None)
    if (not WORKERS_READ_FILES or type(fh) not in (io.BufferedReader, io.FileIO)
            or not isinstance(offset, int) or offset < 0):
        return None
    try:
        descriptor = fh.fileno()
        status = os.fstat(descriptor)
    except (OSError, ValueError):
        return None
    if not stat.S_ISREG(status.st_mode):
        return None
    return OpenFile(f"/proc/{os.getpid()}/fd/{descriptor}", status.st_dev, status.st_ino,
                    offset)


@dataclass
class Share:
    """A worker's part of a page: where its segments' bytes are (the caller's file, or the
    source block), and where they go in the target block."""

    page: bytes  # a pickled DetachedPage
    file: Optional[OpenFile]  # None: the segments are in the source block
    source: Tuple[str, int]  # block name and size
    target: Tuple[str, int]
    live: List[str]
    shape: Tuple[int, ...]
    dtype: str
    fill: Any
    decode_args: Dict[str, Any]
    log_level: int
    segments: List[Tuple[int, int, int]]  # index, start in the file or source, length


def _fill_value(keyframe: Any, fillvalue: Optional[float]) -> Any:
    # tifffile from 2025 takes a fill value; before, empty segments take nodata.
    if hasattr(keyframe, "_fillvalue"):
        return keyframe._fillvalue(fillvalue)
    return keyframe.nodata


class Calls:
    """The number of page reads under way in this process's threads."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self.count = 0

    def __enter__(self) -> None:
        with self._lock:
            self.count += 1

    def __exit__(self, *exc_info: Any) -> None:
        with self._lock:
            self.count -= 1


CALLS = Calls()


def planned_shares(page: Any, kwargs: Dict[str, Any]) -> Optional[int]:
    """The number of shares to read this page in with the workers; 0 to read it here into
    kept memory; None to leave it to tifffile. Called inside CALLS, which counts this read
    too."""
    workers = _pool.WORKERS.count
    here = workers is None or _pool.in_daemon()
    if (here and not DECODE_HERE) or not set(kwargs) <= _ASARRAY_KEYWORDS:
        return None
    out = kwargs.get("out")
    if out is not None and not isinstance(out, np.ndarray):
        return None
    keyframe = page.keyframe
    if (keyframe.compression != LZW or keyframe.dtype is None or keyframe.is_subsampled
            or keyframe.jpegheader is not None or len(page.dataoffsets) < 2):
        return None
    size = _product(keyframe.shaped) * keyframe._dtype.itemsize
    if size < SMALLEST_PAGE // KEPT_HERE or not _regular(page):
        return None
    overlapping = max(1, CALLS.count)
    smallest = SMALLEST_PAGE if overlapping == 1 else SMALLEST_PAGE // OVERLAPPING
    if here or workers is None or size < smallest:
        return 0  # read here, into kept memory
    return -(-workers * SHARES_PER_WORKER // overlapping)


def read_page(page: Any, shares: int, kwargs: Dict[str, Any],
              in_process: Callable[[], npt.NDArray[Any]]) -> npt.NDArray[Any]:
    """The page as TiffPage.asarray returns it, decoded by the workers, or in this process
    into kept memory where it has no workers (install(processes=1), a daemon), where the
    page is too small for them or where it cannot go to them."""
    if page.parent.filehandle.closed:
        return in_process()
    executor = _pool.WORKERS.executor() if shares else None
    keyframe = page.keyframe
    carried = detached(keyframe) if executor is not None else None
    shape, dtype = tuple(keyframe.shaped), keyframe._dtype
    opened = _open_file(page.parent.filehandle) if carried is not None else None
    sizes = [_product(shape) * dtype.itemsize]
    if opened is None:
        sizes.append(sum(page.databytecounts))
    try:
        target, *sources = _pool.BLOCKS.take_each(sizes, shared=carried is not None)
    except _pool.NoSharedMemory as exc:
        _pool.say_in_process_once(exc)
        return in_process()
    fillvalue = kwargs.get("fillvalue")
    fill = _fill_value(keyframe, fillvalue)
    decode_args = {} if fillvalue is None else {"_fillvalue": fill}
    try:
        if executor is None or carried is None:
            _decode_here(page, kwargs, sources[0], target, shape, dtype, fill, decode_args)
            records: List[List[Dict[str, Any]]] = []
        else:
            source = (sources[0].name, sources[0].size) if sources else ("", 0)
            base = Share(carried, opened, source, (target.name, target.size),
                         _pool.BLOCKS.live(), shape, dtype.str, fill, decode_args,
                         logging.getLogger(_TIFFFILE_LOGGER).getEffectiveLevel(), [])
            records = _decode_in_workers(page, kwargs, sources, shares, executor, base)
    except Exception:  # workers lost, or a share that raised: tifffile reads it here
        for block in (target, *sources):
            _pool.BLOCKS.retire(block)
        return in_process()
    except BaseException:
        for block in (target, *sources):
            _pool.BLOCKS.retire(block)
        raise
    for block in sources:
        _pool.BLOCKS.give_back(block)
    for share_records in records:
        _relog(share_records)
    return _shaped(_result(target, shape, dtype, kwargs.get("out")), keyframe,
                   kwargs.get("squeeze", True))


def _decode_in_workers(page: Any, kwargs: Dict[str, Any], sources: List[_pool.Block],
                       shares: int, executor: Any,
                       base: Share) -> List[List[Dict[str, Any]]]:
    """The shares handed to the workers, which read their segments themselves, or each as
    soon as the caller has read it into the source block; their log records."""
    if sources:
        planned = _shares(page, kwargs, sources[0], shares)
    else:
        planned = iter(_planned(page, shares))
    futures: List[Future[List[Dict[str, Any]]]] = []
    try:
        for segments in planned:
            share = replace(base, segments=segments)
            futures.append(_pool.WORKERS.submit(executor, decode_share, share))
        return _pool.WORKERS.results(executor, futures)
    except FileUnreachable:
        global WORKERS_READ_FILES
        WORKERS_READ_FILES = False
        raise
    finally:
        for future in futures:
            future.cancel()


def _decode_here(page: Any, kwargs: Dict[str, Any], source: _pool.Block,
                 target: _pool.Block, shape: Tuple[int, ...], dtype: np.dtype[Any], fill: Any,
                 decode_args: Dict[str, Any]) -> None:
    """The page read and decoded in this process into the target block, whose pages, kept
    from call to call, are in place already. tifffile logs as it does in-process (its
    logger is left alone: other threads log through it meanwhile)."""
    keyframe = page.keyframe
    with kwargs.get("lock") or page.parent.filehandle.lock:
        decode = keyframe.decode
    result = _pool.view(target, 0, shape, dtype)
    with kept_memory() if KEEP_SEGMENTS else contextlib.nullcontext():
        for segments in _shares(page, kwargs, source, 1):
            _decode_segments(decode, source, segments, result, keyframe, fill, decode_args)


def _regular(page: Any) -> bool:
    """Whether every segment of the page has an offset and bytes, and the page has as many
    of them as chunks. tifffile reads other pages, of damaged or sparse files, in ways of
    its own that change from release to release (empty, filled, logged or refused): those
    pages it reads in-process."""
    offsets, bytecounts = page.dataoffsets, page.databytecounts
    return (len(offsets) == len(bytecounts) == _product(page.chunked)
            and all(offset > 0 for offset in offsets) and all(size > 0 for size in bytecounts))


def _planned(page: Any, count: int) -> List[List[Tuple[int, int, int]]]:
    """The page's segments (index, offset, length) in file order, as tifffile reads them,
    in count runs of about equal compressed bytes."""
    segments = sorted(zip(range(len(page.dataoffsets)), page.dataoffsets, page.databytecounts),
                      key=lambda segment: segment[1])
    total = sum(size for _, _, size in segments)
    shares: List[List[Tuple[int, int, int]]] = [[] for _ in range(count)]
    done = 0
    for segment in segments:
        shares[min(count - 1, done * count // total)].append(segment)
        done += segment[2]
    return [share for share in shares if share]


def _shares(page: Any, kwargs: Dict[str, Any], source: _pool.Block,
            count: int) -> Iterator[List[Tuple[int, int, int]]]:
    """The page's segments read through tifffile's file handle, in file order, into the
    source block: count runs of about equal compressed bytes, each yielded as (index,
    start in the block, length) once read, so that the first workers decode while the
    caller reads the rest. Neighbouring segments are read at once, straight into the block."""
    handle = page.parent.filehandle
    lock = kwargs.get("lock") or handle.lock
    end = 0
    for planned in _planned(page, count):
        share: List[Tuple[int, int, int]] = []
        for run in _runs(planned):
            end = _read_run(handle, lock, run, source, end, share)
        yield share


def _read_run(handle: Any, lock: Any, run: List[Tuple[int, int, int]], source: _pool.Block,
              start: int, share: List[Tuple[int, int, int]]) -> int:
    """Read segments that follow each other in the file through tifffile's handle, under
    its lock, into the block from start (see _fill_run)."""
    with lock:
        handle.seek(run[0][1])
        return _fill_run(run, source, start, share, lambda memory, done: handle.readinto(memory))


def _fill_run(run: List[Tuple[int, int, int]], block: _pool.Block, start: int,
              placed: List[Tuple[int, int, int]],
              read: Callable[[memoryview, int], int]) -> int:
    """Segments that follow each other in the file read into the block from start, by
    read(memory, bytes of the run read so far) until the run is in or the file ends; each
    added to placed as (index, start in the block, length), shortened where the file
    ended first. The block's next free byte."""
    wanted = sum(size for _, _, size in run)
    memory = block.memory[start : start + wanted].data
    got = 0
    while got < wanted:
        count = read(memory[got:], got)
        if not count:
            break
        got += count
    del memory
    for index, offset, size in run:
        place = offset - run[0][1]
        placed.append((index, start + place, max(0, min(size, got - place))))
    return start + wanted


def _result(block: _pool.Block, shape: Tuple[int, ...], dtype: np.dtype[Any],
            out: Optional[npt.NDArray[Any]]) -> npt.NDArray[Any]:
    """The decoded page: the block itself, which goes back to be kept once the result is
    gone; or, when the caller hands ``out``, a copy there."""
    if out is None:
        return _pool.leased(block, shape, dtype, _pool.BLOCKS.give_back)
    decoded = _pool.view(block, 0, shape, dtype)
    try:
        result = tifffile.create_output(out, shape, dtype)
        np.copyto(result, decoded)
    except BaseException:
        del decoded
        _pool.BLOCKS.retire(block)
        raise
    del decoded
    _pool.BLOCKS.give_back(block)
    return result


def _shaped(result: npt.NDArray[Any], keyframe: Any, squeeze: bool) -> npt.NDArray[Any]:
    # As TiffPage.asarray ends: the normalized shape, squeezed when asked.
    result = result.reshape(keyframe.shaped)
    if squeeze:
        try:
            result = result.reshape(keyframe.shape)
        except ValueError:
            pass
    return result


def _relog(records: List[Dict[str, Any]]) -> None:
    """A worker's log records, handed to the caller's loggers of the same names."""
    for fields in records:
        logger = logging.getLogger(fields["name"])
        if logger.isEnabledFor(fields["levelno"]):
            logger.handle(logging.makeLogRecord(fields))


# --------------------------------------------------------------------------- in a worker


class _Collect(logging.Handler):
    def __init__(self) -> None:
        super().__init__()
        self.records: List[Dict[str, Any]] = []

    def emit(self, record: logging.LogRecord) -> None:
        fields = dict(vars(record))
        fields["msg"], fields["args"] = record.getMessage(), None
        if record.exc_info:
            fields["exc_text"] = logging.Formatter().formatException(record.exc_info)
        fields["exc_info"] = None
        self.records.append(fields)


def _collected(level: int) -> Callable[[], List[Dict[str, Any]]]:
    """Start collecting what tifffile logs, at the caller's level; the stop function
    returns the records."""
    logger = logging.getLogger(_TIFFFILE_LOGGER)
    saved = logger.handlers, logger.propagate, logger.level
    collect = _Collect()
    logger.handlers, logger.propagate = [collect], False
    logger.setLevel(level)

    def stop() -> List[Dict[str, Any]]:
        logger.handlers, logger.propagate = saved[0], saved[1]
        logger.setLevel(saved[2])
        return collect.records

    return stop


def decode_share(share: Share) -> List[Dict[str, Any]]:
    """Decode the share's segments into the caller's block; what tifffile logged meanwhile
    (run in a worker)."""
    stop = _collected(share.log_level)
    try:
        page = pickle.loads(share.page).made()
        target = _pool.attached_block(*share.target, share.live)
        result = _pool.view(target, 0, share.shape, np.dtype(share.dtype))
        if share.file is None:
            source = _pool.attached_block(*share.source, share.live)
            segments = share.segments
        else:
            # The worker's allocator keeps freed memory (keep_freed_memory) up to its
            # mmap threshold, so that a share's bytes find their pages in place, and
            # gives larger blocks back: a worker holds no page's bytes between tasks.
            source = _pool.Block.private(sum(size for _, _, size in share.segments))
            segments = _read_share(share.file, share.segments, source)
        _decode_segments(page.decode, source, segments, result, page, share.fill,
                         share.decode_args)
    finally:
        records = stop()
    return records


def _read_share(file: OpenFile, segments: List[Tuple[int, int, int]],
                block: _pool.Block) -> List[Tuple[int, int, int]]:
    """The share's segments (in file order) read from the caller's open file into the
    block; each (index, start there, length), shortened where the file ends first, as the
    caller's own reads would be."""
    try:
        descriptor = os.open(file.path, os.O_RDONLY | getattr(os, "O_CLOEXEC", 0))
    except OSError as exc:
        raise FileUnreachable(exc.errno, f"cannot open the caller's file: {exc.strerror}")
    try:
        status = os.fstat(descriptor)
        if (status.st_dev, status.st_ino) != (file.device, file.inode):
            # Closed and reused meanwhile: this page is read in-process, as closed files are.
            raise OSError("the caller's descriptor names another file now")
        placed: List[Tuple[int, int, int]] = []
        start = 0
        for run in _runs(segments):
            # pread at the run's place: no position the caller's handle relies on moves.
            at = file.offset + run[0][1]
            start = _fill_run(run, block, start, placed,
                              lambda memory, done: os.preadv(descriptor, [memory], at + done))
    finally:
        os.close(descriptor)
    return placed


def _runs(segments: List[Tuple[int, int, int]]) -> Iterator[List[Tuple[int, int, int]]]:
    """The segments in runs of neighbours in the file, each run read at once."""
    run: List[Tuple[int, int, int]] = []
    for segment in segments:
        if run and segment[1] != run[-1][1] + run[-1][2]:
            yield run
            run = []
        run.append(segment)
    if run:
        yield run


def _decode_segments(decode: Any, source: _pool.Block, segments: List[Tuple[int, int, int]],
                     result: npt.NDArray[Any], page: Any, fill: Any,
                     decode_args: Dict[str, Any]) -> None:
    for index, start, size in segments:
        data = _pool.view(source, start, size)
        _place(decode(data, index, _fullsize=False, **decode_args), result, page, fill)


def _place(decoded: Any, result: npt.NDArray[Any], page: Any, fill: Any) -> None:
    # Where TiffPage.asarray puts a decoded segment in the page.
    segment, (s, d, h, w, _), shape = decoded
    window = result[s, d : d + shape[0], h : h + shape[1], w : w + shape[2]]
    if segment is None:
        window[...] = fill
    else:
        window[...] = segment[: page.imagedepth - d, : page.imagelength - h,
                              : page.imagewidth - w]
