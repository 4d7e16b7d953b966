# pyright: strict
"""kestrune against tifffile's own LZW codec on the caller's files, for the check command.

For each file: its LZW pages read with tifffile's own codec (imagecodecs) and with kestrune
installed, pixel for pixel; then reading them and writing them again as LZW (each page's
predictor, strips or tiles, planar configuration, photometric and byte order) timed with
each codec, runs taken in turns, and the file kestrune wrote read back with tifffile's own
codec. Every reading and writing goes through tifffile as a user's program would, with the
worker threads tifffile picks for each codec. A file's decoded LZW pages are held in memory
while it is checked, for the writing.
"""

from __future__ import annotations

import contextlib
import io
import logging
import statistics
import time
from dataclasses import dataclass, field
from importlib import metadata
from typing import Any, Callable, ContextManager, Dict, Generator, List, Optional, Sequence, Tuple

import numpy as np
import numpy.typing as npt
import tifffile

import kestrune
import kestrune_tifffile

LZW = kestrune_tifffile.LZW
OURS = "kestrune"
THEIRS = "imagecodecs"  # tifffile's own LZW codec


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


def _version(distribution: str) -> str:
    try:
        return metadata.version(distribution)
    except metadata.PackageNotFoundError:
        return "?"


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


@contextlib.contextmanager
def _quiet_tifffile() -> Generator[None, None, None]:
    """tifffile's warnings about a file's tags, said once when it is first read, not per run."""
    logger = logging.getLogger("tifffile")
    level = logger.level
    logger.setLevel(logging.ERROR)
    try:
        yield
    finally:
        logger.setLevel(level)


# ------------------------------------------------------------------------------ pixels


def first_difference(theirs: npt.NDArray[Any], ours: npt.NDArray[Any]) -> Optional[str]:
    """Where two decoded pages first differ, bit for bit, or None when they are the same."""
    if theirs.dtype != ours.dtype or theirs.shape != ours.shape:
        return (f"{THEIRS} gives {theirs.dtype} {theirs.shape}, "
                f"{OURS} gives {ours.dtype} {ours.shape}")
    if theirs.tobytes() == ours.tobytes():
        return None
    # Items compared by their bytes, so that NaN equals itself and -0.0 differs from 0.0.
    items = theirs.size
    their_bytes = np.ascontiguousarray(theirs).reshape(-1).view(np.uint8).reshape(items, -1)
    our_bytes = np.ascontiguousarray(ours).reshape(-1).view(np.uint8).reshape(items, -1)
    first = int(np.argmax(np.any(their_bytes != our_bytes, axis=1)))
    index = tuple(int(i) for i in np.unravel_index(first, theirs.shape))
    return (f"at index {index}: {THEIRS} {theirs.reshape(-1)[first].item()!r}, "
            f"{OURS} {ours.reshape(-1)[first].item()!r}")


@dataclass
class FileCheck:
    """What the check found in one file."""

    path: str
    lzw_pages: List[int] = field(default_factory=lambda: [])
    page_count: int = 0
    others: List[str] = field(default_factory=lambda: [])  # compressions of the other pages
    arrays: List[npt.NDArray[Any]] = field(default_factory=lambda: [])  # as tifffile's codec reads
    decoded_bytes: int = 0
    differences: List[str] = field(default_factory=lambda: [])
    failures: List[str] = field(default_factory=lambda: [])

    def outcome(self) -> str:
        return "failed" if self.failures else "different" if self.differences else "same"

    def problem_lines(self) -> List[str]:
        return ([f"  FAILED: {text}" for text in self.failures]
                + [f"  DIFFERENT: {text}" for text in self.differences])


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


def _read_page(tif: tifffile.TiffFile, index: int, codec: str) -> Any:
    """The page as read with the codec, or the exception that reading it raised."""
    try:
        with CODECS[codec]():
            return tif.pages[index].asarray()
    except Exception as exc:
        return exc


def compare_pages(check: FileCheck) -> None:
    """Each LZW page read with both codecs, noting where one fails or they differ."""
    # A page keeps the decoder it first decoded with: each codec reads its own TiffFile.
    with tifffile.TiffFile(check.path) as for_theirs, tifffile.TiffFile(check.path) as for_ours:
        for index in check.lzw_pages:
            results = {THEIRS: _read_page(for_theirs, index, THEIRS),
                       OURS: _read_page(for_ours, index, OURS)}
            _compare_page(check, index, results)


def _compare_page(check: FileCheck, index: int, results: Dict[str, Any]) -> None:
    theirs, ours = results[THEIRS], results[OURS]
    if isinstance(theirs, Exception) or isinstance(ours, Exception):
        failed = [f"{codec} fails ({_error_text(result)})"
                  for codec, result in results.items() if isinstance(result, Exception)]
        check.failures.append(f"page {index}: {', '.join(failed)}")
        return
    difference = first_difference(theirs, ours)
    if difference is not None:
        check.differences.append(f"page {index} {difference}")
    check.arrays.append(theirs)
    check.decoded_bytes += theirs.nbytes


# ------------------------------------------------------------------------------ timing


def timed_in_turns(work: Callable[[str], None], runs: int) -> Dict[str, float]:
    """{codec: median seconds of ``work(codec)``}, the codecs taking turns run by run."""
    seconds: Dict[str, List[float]] = {codec: [] for codec in CODECS}
    for run in range(runs):
        order = list(CODECS) if run % 2 == 0 else list(reversed(CODECS))
        for codec in order:
            with CODECS[codec]():
                start = time.perf_counter()
                work(codec)
                seconds[codec].append(time.perf_counter() - start)
    return {codec: statistics.median(times) for codec, times in seconds.items()}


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


@dataclass
class Layout:
    """How the file's LZW pages are written: TiffWriter's arguments, then each page's."""

    writer: Dict[str, Any]
    pages: List[Dict[str, Any]]
    simplified: List[int] = field(default_factory=lambda: [])  # pages in tifffile's own layout
    refused: Optional[str] = None  # why tifffile writes the pages in no layout at all


def _refusal(data: npt.NDArray[Any], writer: Dict[str, Any], options: Dict[str, Any]
             ) -> Optional[str]:
    """Why tifffile, with its own codec, does not write the page so; None when it does."""
    try:
        with _tifffiles_own_codec(), tifffile.TiffWriter(io.BytesIO(), **writer) as tw:
            tw.write(data, **options)
    except Exception as exc:
        return _error_text(exc)
    return None


def file_layout(check: FileCheck) -> Layout:
    """The file's own layout for each page, or tifffile's where it refuses the file's."""
    with tifffile.TiffFile(check.path) as tif:
        writer = {"byteorder": tif.byteorder, "bigtiff": tif.is_bigtiff}
        layout = Layout(writer, [write_options(tif.pages[index].aspage())
                                 for index in check.lzw_pages])
    for position, data in enumerate(check.arrays):
        if _refusal(data, writer, layout.pages[position]) is None:
            continue
        plain = {"compression": "lzw", "predictor": layout.pages[position]["predictor"]}
        refusal = _refusal(data, writer, plain)
        if refusal is not None:
            layout.refused = f"page {check.lzw_pages[position]} ({refusal})"
            break
        layout.pages[position] = plain
        layout.simplified.append(check.lzw_pages[position])
    return layout


def write_all(arrays: Sequence[npt.NDArray[Any]], layout: Layout) -> bytes:
    buffer = io.BytesIO()
    with tifffile.TiffWriter(buffer, **layout.writer) as tw:
        for data, options in zip(arrays, layout.pages):
            tw.write(data, **options)
    return buffer.getvalue()


def read_back_difference(written: bytes, arrays: Sequence[npt.NDArray[Any]]) -> Optional[str]:
    """Where the pages of a written file, read with tifffile's own codec, first differ."""
    with _tifffiles_own_codec(), tifffile.TiffFile(io.BytesIO(written)) as tif:
        for index, expected in enumerate(arrays):
            difference = first_difference(expected, tif.pages[index].asarray())
            if difference is not None:
                return f"page {index} {difference}"
    return None


# ----------------------------------------------------------------------------- reports


def speed_line(label: str, seconds: Dict[str, float], nbytes: int) -> str:
    def figure(codec: str) -> str:
        return f"{codec} {seconds[codec] * 1e3:.1f} ms ({nbytes / seconds[codec] / 1e6:.0f} MB/s)"

    ratio = seconds[THEIRS] / seconds[OURS]
    return f"  {label:<6} {figure(THEIRS)}, {figure(OURS)}: kestrune {ratio:.2f}x as fast"


def _plural(count: int, word: str) -> str:
    return f"{count} {word}" if count == 1 else f"{count} {word}s"


def report_reading(check: FileCheck, runs: int) -> str:
    seconds = timed_in_turns(lambda codec: read_all(check.path, check.lzw_pages), runs)
    return speed_line("read", seconds, check.decoded_bytes)


def report_writing(check: FileCheck, runs: int) -> str:
    """The write line; a failure, or a file that reads back otherwise, goes to check."""
    layout = file_layout(check)
    if layout.refused is not None:
        return f"  write  not timed: tifffile does not write {layout.refused} as LZW"
    written: Dict[str, bytes] = {}
    errors: Dict[str, str] = {}

    def write(codec: str) -> None:
        try:
            written[codec] = write_all(check.arrays, layout)
        except Exception as exc:
            errors[codec] = _error_text(exc)

    seconds = timed_in_turns(write, runs)
    if errors:
        check.failures += [f"writing with {codec} fails ({text})" for codec, text in errors.items()]
        return "  write  not timed: writing failed"
    line = speed_line("write", seconds, check.decoded_bytes)
    difference = read_back_difference(written[OURS], check.arrays)
    if difference is None:
        line += f"\n         {OURS}'s file reads back the same with {THEIRS}"
    else:
        check.differences.append(f"{OURS}'s file, read back with {THEIRS}: {difference}")
    if layout.simplified:
        pages = ", ".join(map(str, layout.simplified))
        word = "page" if len(layout.simplified) == 1 else "pages"
        line += (f"\n         {word} {pages} written in tifffile's own layout, "
                 f"as it does not write the file's")
    return line


def check_file(path: str, runs: int) -> Tuple[str, List[str]]:
    """(outcome, lines): outcome "same", "without LZW", "different" or "failed"."""
    check = FileCheck(path)
    try:
        list_pages(check)
    except Exception as exc:
        return "failed", [f"{path}: cannot be read as a TIFF file ({_error_text(exc)})"]
    if not check.lzw_pages:
        others = ", ".join(check.others) or "none"
        return "without LZW", [f"{path}: no LZW pages ({_plural(check.page_count, 'page')}, "
                               f"compression {others}), nothing to compare"]
    with _quiet_tifffile():
        compare_pages(check)
        lines = [f"{path}: {_plural(len(check.lzw_pages), 'LZW page')} of "
                 f"{check.page_count}, {check.decoded_bytes:,} bytes decoded"]
        if check.outcome() != "same":
            return check.outcome(), lines + check.problem_lines() + [
                "  not timed: the pages must read the same first"]
        lines.append("  pixels the same on every LZW page")
        lines.append(report_reading(check, runs))
        lines.append(report_writing(check, runs))
    return check.outcome(), lines + check.problem_lines()


def check_files(paths: Sequence[str], runs: int) -> int:
    """Prints the check of each file; 0 when no file differs or fails, else 1."""
    missing = missing_codec()
    if missing is not None:
        print(f"cannot check: {missing}; pip install imagecodecs, then run the check again")
        return 1
    print(f"kestrune {kestrune.__version__} against tifffile {_version('tifffile')}'s own "
          f"LZW codec, imagecodecs {_version('imagecodecs')}; times are medians of "
          f"{_plural(runs, 'run')}, the codecs taking turns")
    outcomes: Dict[str, int] = {}
    for path in paths:
        outcome, lines = check_file(path, runs)
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
        print("\n".join(lines), flush=True)
    counts = ", ".join(f"{count} {outcome}" for outcome, count in outcomes.items())
    print(f"{_plural(len(paths), 'file')}: {counts}")
    return 1 if outcomes.get("different") or outcomes.get("failed") else 0
