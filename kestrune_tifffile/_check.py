# pyright: strict
"""kestrune against tifffile's own LZW codec on the caller's files, for the check command.

For each file: its LZW pages read with tifffile's own codec (imagecodecs) and with kestrune
installed, pixel for pixel; then reading them and writing them again as LZW (each page's
predictor, strips or tiles, planar configuration, photometric and byte order) timed with
each codec, runs taken in turns, and each page kestrune wrote read back with tifffile's own
codec. Every reading and writing goes through tifffile as a user's program would, with the
worker threads tifffile picks for each codec.

kestrune is blamed only for its own faults: a page that kestrune reads otherwise than
tifffile's own codec, or fails to read where that codec reads it, or fails in another way
than a refusal where that codec refuses it. A page that both refuse agrees; a page that only
imagecodecs fails is said so.

Memory: one page at a time, at most two decoded copies of it (one per codec) and, while
writing, the stream written; the copies are compared in blocks, never copied whole.
"""

from __future__ import annotations

import contextlib
import io
import logging
import math
import os
import statistics
import time
import warnings
from dataclasses import dataclass, field
from importlib import metadata
from typing import (Any, Callable, ContextManager, Dict, Generator, List, Optional, Sequence,
                    Tuple)

import numpy as np
import numpy.typing as npt
import tifffile

import kestrune
import kestrune_tifffile

LZW = kestrune_tifffile.LZW
OURS = "kestrune"
THEIRS = "imagecodecs"  # tifffile's own LZW codec
COMPARED_BYTES = 16 << 20  # bytes of each page compared at a time
UNSTEADY = 0.20  # runs spread more than this (slowest less fastest, over the median)
SAME_WITH_REFUSALS = "same (refusals listed)"  # kestrune reads all that imagecodecs reads
RUN_SECONDS = 0.05  # a run of a short work repeats it for at least this long


@contextlib.contextmanager
def _tifffiles_own_codec() -> Generator[None, None, None]:
    """tifffile's own LZW codec inside the block; kestrune again after it if it was there."""
    was_installed = kestrune_tifffile.is_installed()
    kestrune_tifffile.uninstall()
    try:
        yield
    finally:
        if was_installed:
            kestrune_tifffile.install()


CODECS: Dict[str, Callable[[], ContextManager[None]]] = {
    THEIRS: _tifffiles_own_codec,
    OURS: kestrune_tifffile.installed,
}


def version(distribution: str) -> str:
    try:
        return metadata.version(distribution)
    except metadata.PackageNotFoundError:
        return "not installed"


def missing_codec() -> Optional[str]:
    """Why tifffile has no LZW codec of its own here, or None when it has one."""
    with _tifffiles_own_codec():
        try:
            tifffile.TIFF.DECOMPRESSORS[LZW]
        except Exception as exc:  # tifffile raises KeyError; any failure means no codec
            return f"tifffile reads LZW only with imagecodecs, which it cannot load ({exc})"
    return None


def _error_text(exc: BaseException) -> str:
    return f"{type(exc).__name__}: {exc}"


def _plural(count: int, word: str) -> str:
    return f"{count} {word}" if count == 1 else f"{count} {word}s"


class _Records(logging.Handler):
    """tifffile's log records and warnings during one file's check, each said once."""

    def __init__(self) -> None:
        super().__init__(logging.WARNING)
        self.lines: List[str] = []

    def emit(self, record: logging.LogRecord) -> None:
        self.add(f"{record.levelname.lower()}: {record.getMessage()}")

    def add(self, line: str) -> None:
        if line not in self.lines:
            self.lines.append(line)


@contextlib.contextmanager
def _tifffiles_records() -> Generator[_Records, None, None]:
    """tifffile's records collected (not printed) inside the block, for its file's lines."""
    records = _Records()
    logger = logging.getLogger("tifffile")
    propagate = logger.propagate
    logger.addHandler(records)
    logger.propagate = False
    try:
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            yield records
    finally:
        logger.removeHandler(records)
        logger.propagate = propagate
    for warning in caught:
        records.add(f"warning: {warning.message}")


# ------------------------------------------------------------------------------ pixels


def _flat(data: npt.NDArray[Any]) -> npt.NDArray[Any]:
    # A page tifffile decodes is contiguous, so this is a view; another array is copied.
    return data.reshape(-1) if data.flags.c_contiguous else np.ravel(data)


def first_difference(theirs: npt.NDArray[Any], ours: npt.NDArray[Any]) -> Optional[str]:
    """Where two decoded pages first differ, bit for bit, or None when they are the same.

    Items are compared by their bytes (so that NaN equals itself and -0.0 differs from 0.0),
    COMPARED_BYTES at a time, so that no copy of a whole page is made.
    """
    if theirs.dtype != ours.dtype or theirs.shape != ours.shape:
        return (f"{THEIRS} gives {theirs.dtype} {theirs.shape}, "
                f"{OURS} gives {ours.dtype} {ours.shape}")
    their_items, our_items = _flat(theirs), _flat(ours)
    step = max(1, COMPARED_BYTES // max(1, theirs.itemsize))
    for start in range(0, their_items.size, step):
        their_bytes = their_items[start:start + step].view(np.uint8)
        our_bytes = our_items[start:start + step].view(np.uint8)
        if np.array_equal(their_bytes, our_bytes):
            continue
        first = start + int(np.argmax(their_bytes != our_bytes)) // theirs.itemsize
        index = tuple(int(i) for i in np.unravel_index(first, theirs.shape))
        return (f"at index {index}: {THEIRS} {their_items[first].item()!r}, "
                f"{OURS} {our_items[first].item()!r}")
    return None


def _refuses(exc: BaseException) -> bool:
    """Whether the error is a refusal of the page: by either codec, or by tifffile's rules."""
    return (isinstance(exc, (kestrune_tifffile.DecodeError, tifffile.TiffFileError))
            or type(exc).__module__.split(".")[0] == THEIRS)


def _same_way(theirs: BaseException, ours: BaseException) -> bool:
    return _refuses(ours) or type(ours) is type(theirs)


@dataclass
class FileCheck:
    """What the check found in one file."""

    path: str
    lzw_pages: List[int] = field(default_factory=lambda: [])
    page_count: int = 0
    others: List[str] = field(default_factory=lambda: [])  # compressions of the other pages
    read_by_both: List[int] = field(default_factory=lambda: [])
    decoded_bytes: int = 0  # of the pages both codecs read
    notes: List[str] = field(default_factory=lambda: [])  # pages where both or imagecodecs fail
    faults: List[str] = field(default_factory=lambda: [])  # where kestrune is at fault

    def heading(self) -> str:
        line = f"{self.path}: {_plural(len(self.lzw_pages), 'LZW page')} of {self.page_count}"
        if self.read_by_both:
            line += f", {self.decoded_bytes:,} bytes decoded"
        return line


def _compression_name(value: int) -> str:
    try:
        return tifffile.COMPRESSION(value).name
    except ValueError:
        return str(value)


def list_pages(check: FileCheck) -> None:
    """The file's LZW pages and the compressions of the others; raises when it is no TIFF."""
    with tifffile.TiffFile(check.path) as tif:
        check.page_count = len(tif.pages)
        for index, page in enumerate(tif.pages):
            if page.compression == LZW:
                check.lzw_pages.append(index)
            else:
                name = _compression_name(page.compression)
                if name not in check.others:
                    check.others.append(name)


def _read_page(path: str, index: int, codec: str) -> Any:
    """The page as read with the codec, or the exception that reading it raised.

    Each reading opens the file anew: a page keeps the decoder it first decoded with.
    """
    try:
        with CODECS[codec](), tifffile.TiffFile(path) as tif:
            return tif.pages[index].asarray()
    except MemoryError:
        raise  # the check itself cannot go on with this file
    except Exception as exc:
        return exc


def compare_pages(check: FileCheck) -> None:
    """Each LZW page read with both codecs, one page at a time, noting where they part."""
    for index in check.lzw_pages:
        theirs = _read_page(check.path, index, THEIRS)
        ours = _read_page(check.path, index, OURS)
        _compare_page(check, index, theirs, ours)
        del theirs, ours


def _compare_page(check: FileCheck, index: int, theirs: Any, ours: Any) -> None:
    page = f"page {index}"
    if isinstance(theirs, Exception) and isinstance(ours, Exception):
        both = f"{THEIRS}: {_error_text(theirs)}; {OURS}: {_error_text(ours)}"
        if _same_way(theirs, ours):
            check.notes.append(f"{page}: both codecs refuse it ({both})")
        else:
            check.faults.append(f"{page}: both fail, {OURS} otherwise than by a refusal "
                                f"({both})")
    elif isinstance(ours, Exception):
        check.faults.append(f"{page}: {OURS} fails where {THEIRS} reads it "
                            f"({_error_text(ours)})")
    elif isinstance(theirs, Exception):
        check.notes.append(f"{page}: only {THEIRS} fails ({_error_text(theirs)}); "
                           f"{OURS} reads it")
    else:
        difference = first_difference(theirs, ours)
        if difference is not None:
            check.faults.append(f"{page} differs {difference}")
        else:
            check.read_by_both.append(index)
            check.decoded_bytes += theirs.nbytes


# ------------------------------------------------------------------------------ timing

Runs = Dict[str, List[float]]  # {codec: seconds of each run}


def no_runs() -> Runs:
    return {codec: [] for codec in CODECS}


def _loops(work: Callable[[str], None]) -> int:
    """Calls of ``work`` in one run, so that a run lasts RUN_SECONDS or more.

    The first call, untimed, also warms the caches up for the runs.
    """
    with CODECS[THEIRS]():
        start = time.perf_counter()
        work(THEIRS)
        took = time.perf_counter() - start
    return max(1, math.ceil(RUN_SECONDS / max(took, 1e-9)))


def timed_in_turns(work: Callable[[str], None], runs: int, into: Optional[Runs] = None,
                   ) -> Runs:
    """Seconds of one ``work(codec)`` run by run, the codecs taking turns; added to ``into``.

    A run of a short work calls it several times (see _loops) and counts the mean.
    """
    seconds = no_runs() if into is None else into
    loops = _loops(work)
    for run in range(runs):
        order = list(CODECS) if run % 2 == 0 else list(reversed(CODECS))
        for codec in order:
            with CODECS[codec]():
                start = time.perf_counter()
                for _ in range(loops):
                    work(codec)
                took = (time.perf_counter() - start) / loops
            if len(seconds[codec]) <= run:
                seconds[codec].append(0.0)
            seconds[codec][run] += took
    return seconds


def read_all(path: str, pages: Sequence[int]) -> None:
    with tifffile.TiffFile(path) as tif:
        for index in pages:
            tif.pages[index].asarray()


def write_options(page: tifffile.TiffPage) -> Dict[str, Any]:
    """tifffile.TiffWriter.write arguments that lay a page out as the file has it."""
    options: Dict[str, Any] = {
        "compression": "lzw",
        "predictor": int(page.predictor),
        "photometric": page.photometric,
        "planarconfig": page.planarconfig,
        "metadata": None,
    }
    if page.extrasamples:
        options["extrasamples"] = page.extrasamples
    if page.colormap is not None and page.photometric == tifffile.PHOTOMETRIC.PALETTE:
        options["colormap"] = page.colormap
    if page.is_tiled:
        options["tile"] = (page.tilelength, page.tilewidth)
    else:
        options["rowsperstrip"] = page.rowsperstrip
    return options


def write_page(data: npt.NDArray[Any], writer: Dict[str, Any], options: Dict[str, Any]
               ) -> io.BytesIO:
    buffer = io.BytesIO()
    with tifffile.TiffWriter(buffer, **writer) as tw:
        tw.write(data, **options)
    return buffer


def _refusal(data: npt.NDArray[Any], writer: Dict[str, Any], options: Dict[str, Any]
             ) -> Optional[str]:
    """Why tifffile, with its own codec, does not write the page so; None when it does."""
    try:
        with _tifffiles_own_codec():
            write_page(data, writer, options)
    except MemoryError:
        raise
    except Exception as exc:
        return _error_text(exc)
    return None


@dataclass
class Writing:
    """The writing of a file's pages: its times, and what the check learnt on the way."""

    seconds: Runs = field(default_factory=no_runs)
    simplified: List[int] = field(default_factory=lambda: [])  # pages in tifffile's own layout
    refused: Optional[str] = None  # why tifffile writes a page in no layout at all
    errors: Dict[str, str] = field(default_factory=lambda: {})  # {codec: its first failure}


def _page_layout(data: npt.NDArray[Any], writer: Dict[str, Any], options: Dict[str, Any],
                 index: int, writing: Writing) -> Optional[Dict[str, Any]]:
    """The page's own layout, tifffile's where it refuses that one, or None for neither."""
    if _refusal(data, writer, options) is None:
        return options
    plain = {"compression": "lzw", "predictor": options["predictor"]}
    refusal = _refusal(data, writer, plain)
    if refusal is not None:
        writing.refused = f"page {index} ({refusal})"
        return None
    writing.simplified.append(index)
    return plain


def write_pages(check: FileCheck, runs: int) -> Writing:
    """Each page both codecs read, read again and written with each codec in turns.

    kestrune's file of each page is read back with tifffile's own codec; a difference goes
    to the check's faults.
    """
    writing = Writing()
    with tifffile.TiffFile(check.path) as tif:
        writer = {"byteorder": tif.byteorder, "bigtiff": tif.is_bigtiff}
        layouts = [write_options(tif.pages[index].aspage()) for index in check.read_by_both]
    for index, options in zip(check.read_by_both, layouts):
        data = _read_page(check.path, index, THEIRS)
        if isinstance(data, Exception):  # it read a moment ago: the file changed
            writing.errors[THEIRS] = (f"page {index}: reading it again with {THEIRS} fails "
                                      f"({_error_text(data)})")
            return writing
        layout = _page_layout(data, writer, options, index, writing)
        if layout is None:
            return writing
        chosen: Dict[str, Any] = layout
        ours: List[io.BytesIO] = []  # kestrune's stream of the last run alone

        def write(codec: str) -> None:
            if codec == OURS:
                ours.clear()
            try:
                stream = write_page(data, writer, chosen)
            except MemoryError:
                raise
            except Exception as exc:
                writing.errors.setdefault(codec, f"page {index}: writing with {codec} fails "
                                                 f"({_error_text(exc)})")
                return
            if codec == OURS:
                ours.append(stream)

        timed_in_turns(write, runs, writing.seconds)
        if writing.errors:
            return writing
        read_back = _read_back_difference(ours[0], data)
        del data, ours
        if read_back is not None:
            check.faults.append(f"page {index}, written by {OURS} and read back with "
                                f"{THEIRS}, differs {read_back}")
    return writing


def _read_back_difference(written: io.BytesIO, expected: npt.NDArray[Any]) -> Optional[str]:
    written.seek(0)
    with _tifffiles_own_codec(), tifffile.TiffFile(written) as tif:
        return first_difference(expected, tif.pages[0].asarray())


# ----------------------------------------------------------------------------- reports


def _duration(seconds: float) -> str:
    if seconds >= 1:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.1f} ms"
    return f"{seconds * 1e6:.0f} µs"


def _rate(bytes_per_second: float) -> str:
    if bytes_per_second >= 1e7:
        return f"{bytes_per_second / 1e6:.0f} MB/s"
    if bytes_per_second >= 1e6:
        return f"{bytes_per_second / 1e6:.1f} MB/s"
    if bytes_per_second >= 1e4:
        return f"{bytes_per_second / 1e3:.0f} kB/s"
    return f"{bytes_per_second / 1e3:.1f} kB/s"


def spread(times: Sequence[float]) -> float:
    """How far runs spread: the slowest less the fastest, over the median."""
    return (max(times) - min(times)) / statistics.median(times)


def comparison(theirs: float, ours: float) -> str:
    """"kestrune 1.20x faster" or "kestrune 1.05x slower", from the two median times."""
    if f"{theirs / ours:.2f}" == "1.00" or f"{ours / theirs:.2f}" == "1.00":
        return f"{OURS} as fast"
    if ours < theirs:
        return f"{OURS} {theirs / ours:.2f}x faster"
    return f"{OURS} {ours / theirs:.2f}x slower"


def speed_lines(label: str, seconds: Runs, nbytes: int) -> List[str]:
    """The line of one timed work, and a line of its runs' spread (marked when unsteady)."""
    medians = {codec: statistics.median(times) for codec, times in seconds.items()}
    figures = ", ".join(f"{codec} {_duration(medians[codec])} ({_rate(nbytes / medians[codec])})"
                        for codec in (THEIRS, OURS))
    spreads = ", ".join(f"{codec} {100 * spread(seconds[codec]):.0f} %" for codec in (THEIRS, OURS))
    unsteady = any(round(100 * spread(times)) > 100 * UNSTEADY for times in seconds.values())
    return [f"  {label:<6} {figures}: {comparison(medians[THEIRS], medians[OURS])}",
            f"         runs spread {spreads}"
            + (f" UNSTEADY (over {100 * UNSTEADY:.0f} %: other work on the CPU?)" if unsteady
               else "")]


def report_reading(check: FileCheck, runs: int) -> List[str]:
    seconds = timed_in_turns(lambda codec: read_all(check.path, check.read_by_both), runs)
    return speed_lines("read", seconds, check.decoded_bytes)


def report_writing(check: FileCheck, runs: int) -> List[str]:
    """The write lines; a failure, or a page that reads back otherwise, goes to the faults."""
    writing = write_pages(check, runs)
    if writing.refused is not None:
        return [f"  write  not timed: tifffile does not write {writing.refused} as LZW"]
    if writing.errors:
        # kestrune failing to write is its fault, whatever imagecodecs did
        (check.faults if OURS in writing.errors else check.notes).extend(
            writing.errors.values())
        return ["  write  not timed: writing failed"]
    lines = speed_lines("write", writing.seconds, check.decoded_bytes)
    if not check.faults:
        lines.append(f"         {OURS}'s files read back the same with {THEIRS}")
    if writing.simplified:
        pages = ", ".join(map(str, writing.simplified))
        word = "page" if len(writing.simplified) == 1 else "pages"
        lines.append(f"         {word} {pages} written in tifffile's own layout, "
                     f"as it does not write the file's")
    return lines


@dataclass
class Report:
    """One file's outcome and the lines it prints."""

    outcome: str  # "same", SAME_WITH_REFUSALS, "without LZW", "different" or "not checked"
    lines: List[str]


def _not_checked(path: str) -> Optional[str]:
    """Why the path cannot be opened as a file, before tifffile tries; None when it can."""
    if not os.path.lexists(path):
        return "no such file"
    if os.path.isdir(path):
        return "a folder; name the TIFF files in it"
    return None


def check_file(path: str, runs: int) -> Report:
    """The check of one file; out of memory, only this file goes unchecked."""
    reason = _not_checked(path)
    if reason is not None:
        return Report("not checked", [f"{path}: not checked: {reason}"])
    check = FileCheck(path)
    with _tifffiles_records() as records:
        try:
            list_pages(check)
        except MemoryError:
            raise
        except Exception as exc:
            return Report("not checked", [f"{path}: not checked: not a TIFF file "
                                          f"({_error_text(exc)})"])
        try:
            outcome, body = _check_pages(check, runs)
        except MemoryError:
            outcome, body = "not checked", _problem_lines(check) + [
                "  not checked to the end: out of memory (MemoryError)"]
    logged = [f"  tifffile {line}" for line in records.lines]
    return Report(outcome, [check.heading(), *logged, *body])


def _problem_lines(check: FileCheck) -> List[str]:
    return ([f"  DIFFERENT: {fault}" for fault in check.faults]
            + [f"  {note}" for note in check.notes])


def _check_pages(check: FileCheck, runs: int) -> Tuple[str, List[str]]:
    """(outcome, lines below the heading) of a TIFF file."""
    if not check.lzw_pages:
        others = ", ".join(check.others) or "none"
        return "without LZW", [f"  no LZW pages (compression {others}), nothing to compare"]
    compare_pages(check)
    if check.faults:
        timing = ["  not timed: kestrune must read the pages as imagecodecs does first"]
    elif not check.read_by_both:
        timing = ["  not timed: no page that both codecs read"]
    else:
        timing = [f"  pixels the same on {_plural(len(check.read_by_both), 'LZW page')} "
                  f"that both codecs read",
                  *report_reading(check, runs), *report_writing(check, runs)]
    return _outcome(check), _problem_lines(check) + timing


def _outcome(check: FileCheck) -> str:
    if check.faults:
        return "different"
    return SAME_WITH_REFUSALS if check.notes else "same"


# Exit statuses: kestrune at fault on some file outranks a path that could not be checked.
EXIT_SAME, EXIT_DIFFERENT, EXIT_NOT_CHECKED = 0, 1, 2


def check_files(paths: Sequence[str], runs: int) -> int:
    """Prints the check of each file and returns the exit status.

    1 when kestrune differs on some file, or fails where tifffile's own codec reads; else
    2 when some path could not be checked (no TIFF file, missing, a folder, out of
    memory); else 0.
    """
    missing = missing_codec()
    if missing is not None:
        print(f"cannot check: {missing}; pip install imagecodecs, then run the check again")
        return EXIT_NOT_CHECKED
    print(f"kestrune {kestrune.__version__} against tifffile {version('tifffile')}'s own "
          f"LZW codec, imagecodecs {version('imagecodecs')}; times are medians of "
          f"{_plural(runs, 'run')}, the codecs taking turns; a spread is the slowest run "
          f"less the fastest, over the median")
    outcomes: Dict[str, int] = {}
    for path in paths:
        report = check_file(path, runs)
        outcomes[report.outcome] = outcomes.get(report.outcome, 0) + 1
        print("\n".join(report.lines), flush=True)
    counts = ", ".join(f"{count} {outcome}" for outcome, count in outcomes.items())
    print(f"{_plural(len(paths), 'file')}: {counts}")
    if outcomes.get("different"):
        return EXIT_DIFFERENT
    return EXIT_NOT_CHECKED if outcomes.get("not checked") else EXIT_SAME
