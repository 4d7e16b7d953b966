# pyright: reportUnknownMemberType=false, reportUnknownVariableType=false, reportUnknownArgumentType=false
"""A large LZW page read by the worker processes, each decoding a share of its segments.

Each worker opens the file itself, reads the page's directory at the same offset and
decodes its share of strips or tiles with tifffile's own decode function of that page
(kestrune plus tifffile's predictor and reshaping) into one page-sized block of shared
memory. The caller's tifffile keeps everything else: which page, what shape, squeezing.
"""

from __future__ import annotations

import collections
import operator
import os
import weakref
from concurrent.futures import Future
from concurrent.futures.process import BrokenProcessPool
from dataclasses import dataclass
from functools import reduce
from multiprocessing.shared_memory import SharedMemory
from typing import Any, Callable, Dict, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt
import tifffile

from kestrune_tifffile import _pool

LZW = 5
# Pages that decode to less stay in this process: below it, starting the shares costs
# more than the workers win (see benchmarks/big_file.py --threshold).
SMALLEST_PAGE = 4 << 20
# Shares per worker: more than one evens out workers slowed by other work on the machine.
SHARES_PER_WORKER = 2
_ASARRAY_KEYWORDS = {"out", "squeeze", "lock", "maxworkers", "buffersize", "fillvalue"}


class LayoutMismatch(Exception):
    """The worker's reading of the page differs from the caller's: the caller reads it."""


def _product(values: Sequence[int]) -> int:
    return reduce(operator.mul, values, 1)


def layout(page: Any) -> Tuple[Any, ...]:
    """What must agree between the caller's page and a worker's for the same decoding."""
    return (tuple(page.shaped), page._dtype.str, page.compression, page.predictor,
            tuple(page.chunks), tuple(page.chunked), page.planarconfig, page.fillorder,
            page.bitspersample, page.imagewidth, page.imagelength, page.imagedepth)


def _file_path(page: Any) -> Optional[str]:
    """The path of the page's file when a worker can open the same bytes there."""
    handle = page.parent.filehandle
    if getattr(handle, "_offset", None) != 0 or not handle.is_file or handle.closed:
        return None
    path = handle.path
    try:
        if not os.path.samestat(os.fstat(handle.fileno()), os.stat(path)):
            return None
    except OSError:
        return None
    return str(path)


@dataclass
class Share:
    """A worker's part of a page: where to find the page and which segments to decode."""

    path: str
    ifd_offset: int
    index: Any
    layout: Tuple[Any, ...]
    block: str
    retired: List[str]
    shape: Tuple[int, ...]
    dtype: str
    fill: Any
    decode_args: Dict[str, Any]
    buffersize: Optional[int]
    indices: List[int]
    offsets: List[int]
    bytecounts: List[int]


def _shares(offsets: Sequence[int], bytecounts: Sequence[int], count: int) -> List[List[int]]:
    """Segment indices in count runs of about equal compressed bytes."""
    total = sum(bytecounts) or 1
    shares: List[List[int]] = [[] for _ in range(count)]
    done = 0
    for index, size in enumerate(bytecounts[: len(offsets)]):
        shares[min(count - 1, done * count // total)].append(index)
        done += size
    return [share for share in shares if share]


def _fill_value(keyframe: Any, fillvalue: Optional[float]) -> Any:
    # tifffile from 2025 takes a fill value; before, empty segments take nodata.
    if hasattr(keyframe, "_fillvalue"):
        return keyframe._fillvalue(fillvalue)
    return keyframe.nodata


def planned_shares(page: Any, kwargs: Dict[str, Any]) -> Optional[int]:
    """The number of workers to read this page with, or None to read it here."""
    if _pool.WORKERS.count is None or not set(kwargs) <= _ASARRAY_KEYWORDS:
        return None
    out = kwargs.get("out")
    if out is not None and not isinstance(out, np.ndarray):
        return None
    keyframe = page.keyframe
    if (keyframe.compression != LZW or keyframe.dtype is None or keyframe.is_subsampled
            or keyframe.jpegheader is not None or len(page.dataoffsets) < 2):
        return None
    if _product(keyframe.shaped) * keyframe._dtype.itemsize < SMALLEST_PAGE:
        return None
    return _pool.WORKERS.count


def read_page(page: Any, workers: int, kwargs: Dict[str, Any],
              in_process: Callable[[], npt.NDArray[Any]]) -> npt.NDArray[Any]:
    """The page as TiffPage.asarray returns it, decoded by the workers."""
    path = _file_path(page)
    executor = _pool.WORKERS.executor()
    if path is None or executor is None:
        return in_process()
    keyframe = page.keyframe
    shape, dtype = tuple(keyframe.shaped), keyframe._dtype
    fillvalue = kwargs.get("fillvalue")
    fill = _fill_value(keyframe, fillvalue)
    block = _pool.BLOCKS.take(_product(shape) * dtype.itemsize)
    try:
        base = Share(path, page.offset, page.index, layout(keyframe), block.name,
                     _pool.BLOCKS.retired(), shape, dtype.str, fill,
                     {} if fillvalue is None else {"_fillvalue": fill},
                     kwargs.get("buffersize"), [], [], [])
        offsets, bytecounts = list(page.dataoffsets), list(page.databytecounts)
        futures: List[Future[None]] = []
        try:
            for indices in _shares(offsets, bytecounts, workers * SHARES_PER_WORKER):
                share = Share(**{**vars(base), "indices": indices,
                                 "offsets": [offsets[i] for i in indices],
                                 "bytecounts": [bytecounts[i] for i in indices]})
                futures.append(executor.submit(decode_share, share))
            for future in futures:
                future.result()
        finally:
            for future in futures:
                future.cancel()
    except (BrokenProcessPool, LayoutMismatch) as exc:
        _pool.BLOCKS.retire(block)
        if isinstance(exc, BrokenProcessPool):
            _pool.WORKERS.discard(executor)
        return in_process()
    except BaseException:
        _pool.BLOCKS.retire(block)
        raise
    return _shaped(_result(block, shape, dtype, kwargs.get("out")), keyframe,
                   kwargs.get("squeeze", True))


def _result(block: SharedMemory, shape: Tuple[int, ...], dtype: np.dtype[Any],
            out: Optional[npt.NDArray[Any]]) -> npt.NDArray[Any]:
    """The decoded page: the block itself, which goes back to be kept once the result is
    gone; or, when the caller hands ``out``, a copy there."""
    flat = _pool.view(block, 0, _product(shape), dtype)
    if out is None:
        weakref.finalize(flat, _pool.BLOCKS.give_back, block)
        return flat.reshape(shape)
    decoded = flat.reshape(shape)
    del flat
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


# --------------------------------------------------------------------------- in a worker


# A worker's pages opened lately, by file and directory: reading the file's header and the
# page's directory again for every share would cost more than a small share's decoding.
_OPEN_PAGES = 4
_open_pages: "collections.OrderedDict[Tuple[Any, ...], Tuple[Any, Any]]" = collections.OrderedDict()


def _opened_page(share: Share) -> Any:
    """The share's page, opened in this worker; opened anew when the file changed."""
    status = os.stat(share.path)
    key = (share.path, status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns,
           status.st_ctime_ns, share.ifd_offset, share.layout)
    if key in _open_pages:
        _open_pages.move_to_end(key)
        return _open_pages[key][1]
    tif = tifffile.TiffFile(share.path)
    try:
        tif.filehandle.seek(share.ifd_offset)
        page = tifffile.TiffPage(tif, index=share.index)
        if layout(page) != share.layout:
            raise LayoutMismatch(share.path)
    except BaseException:
        tif.close()
        raise
    _open_pages[key] = (tif, page)
    while len(_open_pages) > _OPEN_PAGES:
        _open_pages.popitem(last=False)[1][0].close()
    return page


def decode_share(share: Share) -> None:
    """Decode the share's segments into the caller's block (run in a worker)."""
    page = _opened_page(share)
    decode = page.decode
    block = _pool.attached_block(share.block, share.retired)
    result = _pool.view(block, 0, share.shape, np.dtype(share.dtype))
    segments = page.parent.filehandle.read_segments(
        share.offsets, share.bytecounts, share.indices, sort=True, buffersize=share.buffersize)
    for data, index in segments:
        _place(decode(data, index, _fullsize=False, **share.decode_args), result, page,
               share.fill)


def _place(decoded: Any, result: npt.NDArray[Any], page: Any, fill: Any) -> None:
    # Where TiffPage.asarray puts a decoded segment in the page.
    segment, (s, d, h, w, _), shape = decoded
    window = result[s, d : d + shape[0], h : h + shape[1], w : w + shape[2]]
    if segment is None:
        window[...] = fill
    else:
        window[...] = segment[: page.imagedepth - d, : page.imagelength - h,
                              : page.imagewidth - w]
