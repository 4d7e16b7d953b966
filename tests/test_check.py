"""python -m kestrune_tifffile check: kestrune against tifffile's own LZW codec on files.

The command runs as a user types it on the files in tests/data, and in-process through
main(argv) on files made here: files whose strips one or both codecs refuse, and a
kestrune whose functions are swapped for ones that go wrong where a test needs kestrune
at fault.
"""

import importlib.util
import re
import subprocess
import sys
import tracemalloc
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("tifffile", reason="the check reads TIFF files with tifffile")
import tifffile  # noqa: E402

import kestrune  # noqa: E402
import kestrune_tifffile  # noqa: E402
from kestrune_tifffile.__main__ import main  # noqa: E402
from kestrune_tifffile import _check  # noqa: E402
from kestrune_tifffile._check import comparison, first_difference, speed_lines  # noqa: E402
from helpers import under_address_sanitizer  # noqa: E402

DATA = Path(__file__).parent / "data"
FILES = sorted(str(p) for p in DATA.iterdir() if p.suffix in (".tif", ".tiff"))
# imagecodecs has no wheels for some free-threaded interpreters: there the check has
# nothing to compare with, which test_without_imagecodecs covers.
needs_imagecodecs = pytest.mark.skipif(importlib.util.find_spec("imagecodecs") is None,
                                       reason="the check compares with imagecodecs")
RATE = r"[\d.]+ (?:MB|kB)/s"
DURATION = r"[\d.]+ (?:s|ms|µs)"
SPEED = (rf"imagecodecs {DURATION} \({RATE}\), kestrune {DURATION} \({RATE}\): "
         r"kestrune (?:[\d.]+x faster|[\d.]+x slower|as fast)")
SPREAD = r"         runs spread imagecodecs \d+ %, kestrune \d+ %( UNSTEADY .+)?"


def run_check(*argv, before=None):
    """(exit status, stdout, stderr) of the command in a fresh interpreter, after ``before``."""
    if before is None:
        command = [sys.executable, "-m", "kestrune_tifffile", *argv]
    else:
        command = [sys.executable, "-c", f"import runpy, sys; {before}; "
                   f"runpy.run_module('kestrune_tifffile', run_name='__main__')", *argv]
    done = subprocess.run(command, capture_output=True, text=True)
    return done.returncode, done.stdout, done.stderr


def lines_of(output, path):
    """The lines a file's check printed: its own and the indented ones after it."""
    lines = output.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(f"{path}:"))
    end = next((i for i in range(start + 1, len(lines)) if not lines[i].startswith(" ")),
               len(lines))
    return lines[start:end]


@pytest.fixture
def quick(monkeypatch):
    """Runs of one call each: the in-process tests check what is said, not the times."""
    monkeypatch.setattr(_check, "RUN_SECONDS", 0)


# -- the repository's files, as a user runs it --------------------------------


@needs_imagecodecs
def test_files_of_other_writers_read_and_write_the_same():
    status, output, errors = run_check("check", *FILES)
    assert status == 0, output + errors
    assert errors == ""  # tifffile's records go under their file, not to stderr
    assert re.fullmatch(r"kestrune \S+ against tifffile \S+'s own LZW codec, imagecodecs \S+; "
                        r"times are medians of 5 runs, the codecs taking turns; a spread is "
                        r"the slowest run less the fastest, over the median",
                        output.splitlines()[0])
    for path in FILES:
        lines = [line for line in lines_of(output, path) if not line.startswith("  tifffile ")]
        head, same, read, read_spread, write, write_spread, back = lines
        assert re.fullmatch(rf"{re.escape(path)}: \d+ LZW pages? of \d+, [\d,]+ bytes decoded",
                            head)
        assert re.fullmatch(r"  pixels the same on \d+ LZW pages? that both codecs read", same)
        assert re.fullmatch(rf"  read   {SPEED}", read)
        assert re.fullmatch(rf"  write  {SPEED}", write)
        assert re.fullmatch(SPREAD, read_spread) and re.fullmatch(SPREAD, write_spread)
        assert back == "         kestrune's files read back the same with imagecodecs"
    assert output.splitlines()[-1] == f"{len(FILES)} files: {len(FILES)} same"


def test_without_imagecodecs():
    # tifffile reads LZW only with imagecodecs; an import that fails takes it away.
    status, output, _ = run_check("check", FILES[0], before="sys.modules['imagecodecs'] = None")
    assert status == 2
    assert re.fullmatch(r"cannot check: tifffile reads LZW only with imagecodecs, which it "
                        r"cannot load \(.+\); pip install imagecodecs, then run the check "
                        r"again\n", output)


def test_version():
    status, output, _ = run_check("--version")
    assert status == 0
    assert output == (f"kestrune_tifffile {kestrune.__version__} (tifffile "
                      f"{tifffile.__version__}, imagecodecs {_check.version('imagecodecs')})\n")


@pytest.mark.parametrize("argv, message", [
    (["check"], "the following arguments are required: FILE"),
    (["check", "--runs", "abc", FILES[0]],
     "argument --runs: a whole number of runs, 5 or more, not 'abc'"),
    (["check", "--runs", "4", FILES[0]],
     "argument --runs: 5 runs or more, so that their spread says something; not 4"),
    ([], "the following arguments are required: COMMAND"),
    (["compare", FILES[0]], "argument COMMAND: invalid choice: 'compare'"),
], ids=["no file", "runs not a number", "too few runs", "no command", "unknown command"])
def test_command_line_errors(argv, message, capsys):
    with pytest.raises(SystemExit) as caught:
        main(argv)
    assert caught.value.code == 2
    error = capsys.readouterr().err
    assert "usage: python -m kestrune_tifffile" in error
    assert message in error


# -- paths it cannot check, files without LZW pages -----------------------------


def uncompressed(path):
    tifffile.imwrite(path, np.zeros((16, 16), np.uint8))
    tifffile.imwrite(path, np.zeros((8, 8), np.uint16), append=True, compression="zlib")


def text(path):
    path.write_text("not an image\n")


def empty(path):
    path.write_bytes(b"")


def folder(path):
    path.mkdir()


def nothing(path):
    pass


@needs_imagecodecs
@pytest.mark.parametrize("make, status, outcome, line", [
    (uncompressed, 0, "without LZW", r"{}: 0 LZW pages of 2\n"
                                     r"  no LZW pages \(compression NONE, ADOBE_DEFLATE\), "
                                     r"nothing to compare"),
    (text, 2, "not checked", r"{}: not checked: not a TIFF file \(TiffFileError: .+\)"),
    (empty, 2, "not checked", r"{}: not checked: not a TIFF file \(TiffFileError: .+\)"),
    (folder, 2, "not checked", r"{}: not checked: a folder; name the TIFF files in it"),
    (nothing, 2, "not checked", r"{}: not checked: no such file"),
], ids=["no LZW pages", "not a TIFF file", "empty", "a folder", "missing"])
def test_paths_without_lzw_pages(make, status, outcome, line, tmp_path, capsys):
    path = tmp_path / "file.tif"
    make(path)
    assert main(["check", str(path)]) == status
    lines = capsys.readouterr().out.splitlines()
    assert re.fullmatch(line.format(re.escape(str(path))), "\n".join(lines[1:-1]))
    assert lines[-1] == f"1 file: 1 {outcome}"


# -- pages that one or both codecs refuse ---------------------------------------


def codes(*values):
    """A code stream of 9-bit codes, as LZW starts out."""
    bits = "".join(format(value, "09b") for value in values)
    bits += "0" * (-len(bits) % 8)
    return np.frombuffer(int(bits, 2).to_bytes(len(bits) // 8, "big"), np.uint8)


CLEAR, END = 256, 257
PAGES = np.arange(3 * 32 * 24, dtype=np.uint16).reshape(3, 32, 24)


def lzw_file(path, data, strips=None):
    """An LZW file of the pages, in strips of 8 rows; ``strips`` {call: stream} replaces
    the stream of the n-th strip written (counting from 1 over all pages)."""
    real, calls, strips = kestrune.encode, [], strips or {}

    def encode(arr):
        calls.append(None)
        return strips[len(calls)] if len(calls) in strips else real(arr)

    with pytest.MonkeyPatch.context() as patch, kestrune_tifffile.installed():
        patch.setattr(kestrune, "encode", encode)
        for index, page in enumerate(data):
            tifffile.imwrite(path, page, compression="lzw", rowsperstrip=8, append=index > 0)


def pads_short_strips(tmp_path):
    """Whether this tifffile pads a strip that decodes short and logs it, as releases from
    2026 on do; earlier ones raise TiffFileError, which check counts as a refusal."""
    path = tmp_path / "probe.tif"
    whole = kestrune.encode(PAGES[0, :8])
    lzw_file(path, PAGES[:1], {1: whole[: len(whole) // 2]})
    with kestrune_tifffile.installed():
        try:
            tifffile.imread(path)
        except tifffile.TiffFileError:
            return False
    return True


@needs_imagecodecs
def test_pages_refused_are_listed_and_agree(tmp_path, capsys, quick):
    path = tmp_path / "pages.tif"
    # Page 0 reads; page 1's second strip is an end code alone, which kestrune reads as
    # empty (tifffile pads it) and imagecodecs refuses; page 2's third strip names a code
    # not yet defined, which both refuse.
    lzw_file(path, PAGES, {4 + 2: codes(END), 8 + 3: codes(CLEAR, 300, END)})
    assert main(["check", "--runs", "5", str(path)]) == 0
    output = capsys.readouterr().out
    lines = lines_of(output, path)
    assert lines[0] == f"{path}: 3 LZW pages of 3, {PAGES[0].nbytes:,} bytes decoded"
    if pads_short_strips(tmp_path):
        assert re.fullmatch(r"  tifffile error: <tifffile.TiffPage 1 @\d+> truncated strip "
                            r"@ \(0, 0, 8, 0, 0\) \(0 < 192 samples\) padded", lines[1])
        assert re.fullmatch(r"  page 1: only imagecodecs fails \(ImcdError: .+\); kestrune "
                            r"reads it", lines[2])
    else:  # tifffile refuses the empty strip whatever the codec
        lines.insert(1, "")
        assert re.fullmatch(r"  page 1: both codecs refuse it \(imagecodecs: ImcdError: .+; "
                            r"kestrune: TiffFileError: corrupted strip .+\)", lines[2])
    # Older imagecodecs decode that strip to nothing, which tifffile then refuses.
    assert re.fullmatch(r"  page 2: both codecs refuse it \(imagecodecs: \w+: .+; "
                        r"kestrune: DecodeError: invalid LZW stream: a Clear code or a string "
                        r"code follows a Clear code\)", lines[3])
    assert lines[4] == "  pixels the same on 1 LZW page that both codecs read"
    assert len(lines) == 10  # the times of page 0 follow
    assert output.splitlines()[-1] == "1 file: 1 same (refusals listed)"


@needs_imagecodecs
def test_tifffiles_records_go_under_their_file_once(tmp_path, capsys, quick):
    # The first strip's stream cut short: both codecs give fewer bytes, and tifffile logs
    # that it pads the strip every time it reads the page.
    if not pads_short_strips(tmp_path):
        pytest.skip(f"tifffile {tifffile.__version__} raises on a short strip, logging nothing")
    whole = kestrune.encode(PAGES[0, :8])
    short = tmp_path / "short.tif"
    lzw_file(short, PAGES[:1], {1: whole[:len(whole) // 2]})
    clean = tmp_path / "clean.tif"
    lzw_file(clean, PAGES[:1])
    assert main(["check", "--runs", "5", str(short), str(clean)]) == 0
    captured = capsys.readouterr()
    assert captured.err == ""
    logged = [line for line in lines_of(captured.out, short) if line.startswith("  tifffile")]
    assert len(logged) == 1
    assert re.fullmatch(r"  tifffile error: <tifffile.TiffPage 0 @\d+> truncated strip "
                        r"@ \(0, 0, 0, 0, 0\) \(\d+ < 192 samples\) padded", logged[0])
    assert not any(line.startswith("  tifffile") for line in lines_of(captured.out, clean))


# -- kestrune at fault, from a kestrune that goes wrong -----------------------------


def one_wrong_byte_on_page_1(decode):
    """A decode that changes the first byte of the result in page 1's first strip."""
    calls = []

    def wrong(stream, size):
        result = decode(stream, size)
        calls.append(None)
        if len(calls) == 1 + 4:  # pages of 4 strips: the first strip of page 1
            result = result.copy()
            result[0] ^= 1
        return result

    return wrong


def refusing(*args):
    raise ValueError("invalid LZW stream: made up by the test")


def crashing(*args):
    raise TypeError("made up by the test")


def off_by_one(encode):
    """An encode of the segment's bytes plus one."""
    return lambda arr: encode(np.frombuffer(arr.tobytes(), np.uint8) + np.uint8(1))


@needs_imagecodecs
# Each page where kestrune is at fault has its line; the first one is shown here.
@pytest.mark.parametrize("name, replacement, strips, pages, problem", [
    ("decode", one_wrong_byte_on_page_1, None, 1,
     r"page 1 differs at index \(0, 0\): imagecodecs 768, kestrune 769"),
    ("decode", lambda decode: refusing, None, 3,
     r"page 0: kestrune fails where imagecodecs reads it \(DecodeError: invalid LZW stream: "
     r"made up by the test\)"),
    ("decode", lambda decode: crashing, {2: codes(CLEAR, 300, END)}, 3,
     r"page 0: both fail, kestrune otherwise than by a refusal \(imagecodecs: \w+: .+; "
     r"kestrune: TypeError: made up by the test\)"),
    ("encode", off_by_one, None, 3,
     r"page 0, written by kestrune and read back with imagecodecs, differs at index \(0, 0\): "
     r"imagecodecs 0, kestrune 257"),
    ("encode", lambda encode: crashing, None, 1,
     r"page 0: writing with kestrune fails \(TypeError: made up by the test\)"),
], ids=["a differing pixel", "a failing decode", "a crash where both fail",
        "a file written otherwise", "a failing write"])
def test_kestrunes_faults_are_reported(name, replacement, strips, pages, problem, tmp_path,
                                       capsys, monkeypatch, quick):
    path = tmp_path / "pages.tif"
    lzw_file(path, PAGES, strips)
    monkeypatch.setattr(kestrune, name, replacement(getattr(kestrune, name)))
    assert main(["check", "--runs", "5", str(path)]) == 1
    output = capsys.readouterr().out
    faults = [line for line in lines_of(output, path) if line.startswith("  DIFFERENT: ")]
    assert re.fullmatch(problem, faults[0][len("  DIFFERENT: "):])
    assert len(faults) == pages
    assert output.splitlines()[-1] == "1 file: 1 different"


@needs_imagecodecs
@pytest.mark.parametrize("kinds, status", [
    (["same", "missing"], 2),
    (["missing", "different"], 1),
    (["same", "out of memory", "same"], 2),
], ids=["a path not checked", "kestrune at fault outranks it", "out of memory"])
def test_exit_status_over_several_files(kinds, status, tmp_path, capsys, monkeypatch, quick):
    paths = [str(tmp_path / f"{number}-{kind}.tif") for number, kind in enumerate(kinds)]
    for path, kind in zip(paths, kinds):
        if kind != "missing":
            lzw_file(path, PAGES[:1])
    compare = _check.compare_pages

    def compare_as_named(check):
        if "out of memory" in check.path:
            raise MemoryError
        compare(check)
        if "different" in check.path:
            check.faults.append("made up by the test")

    monkeypatch.setattr(_check, "compare_pages", compare_as_named)
    assert main(["check", "--runs", "5", *paths]) == status
    output = capsys.readouterr().out
    last_lines = {"same": "         kestrune's files read back the same with imagecodecs",
                  "out of memory": "  not checked to the end: out of memory (MemoryError)",
                  "different": "  not timed: kestrune must read the pages as imagecodecs does "
                               "first",
                  "missing": f"{paths[kinds.index('missing')]}: not checked: no such file"
                             if "missing" in kinds else None}
    for path, kind in zip(paths, kinds):
        assert lines_of(output, path)[-1] == last_lines[kind]


def tiles_of_8(write_options):
    """The page's layout in tiles of 8 by 8, which tifffile reads but does not write."""
    return lambda page: {**write_options(page), "tile": (8, 8)}


def no_layout(write_options):
    """A layout tifffile writes in no form: a predictor that no TIFF has."""
    return lambda page: {**write_options(page), "predictor": 99}


@needs_imagecodecs
@pytest.mark.parametrize("replacement, write_lines", [
    (tiles_of_8, [rf"  write  {SPEED}", SPREAD,
                  "         kestrune's files read back the same with imagecodecs",
                  "         pages 0, 1, 2 written in tifffile's own layout, as it does not "
                  "write the file's"]),
    (no_layout, [r"  write  not timed: tifffile does not write page 0 \(ValueError: .+\) "
                 r"as LZW"]),
], ids=["layout refused", "nothing written"])
def test_layouts_tifffile_does_not_write(replacement, write_lines, tmp_path, capsys,
                                          monkeypatch, quick):
    path = tmp_path / "pages.tif"
    lzw_file(path, PAGES)
    monkeypatch.setattr(_check, "write_options", replacement(_check.write_options))
    assert main(["check", "--runs", "5", str(path)]) == 0
    lines = lines_of(capsys.readouterr().out, path)
    assert len(lines) == 4 + len(write_lines)
    for pattern, line in zip(write_lines, lines[4:]):
        assert re.fullmatch(pattern, line)


@needs_imagecodecs
@pytest.mark.parametrize("installed", [False, True], ids=["not installed", "installed"])
def test_leaves_the_codec_as_it_found_it(installed, capsys, quick):
    was = kestrune_tifffile.is_installed()
    (kestrune_tifffile.install if installed else kestrune_tifffile.uninstall)()
    try:
        assert main(["check", FILES[0]]) == 0
        assert kestrune_tifffile.is_installed() == installed
    finally:
        (kestrune_tifffile.install if was else kestrune_tifffile.uninstall)()


# -- where two pages first differ, and how times are said ----------------------------


@pytest.mark.parametrize("theirs, ours, expected", [
    (np.arange(6).reshape(2, 3), np.arange(6).reshape(2, 3), None),
    (np.arange(6).reshape(2, 3), np.array([[0, 1, 2], [3, 5, 5]]),
     "at index (1, 1): imagecodecs 4, kestrune 5"),
    (np.array([np.nan, 1.0]), np.array([np.nan, 1.0]), None),
    (np.array([0.0, 1.0]), np.array([-0.0, 1.0]), "at index (0,): imagecodecs 0.0, kestrune -0.0"),
    (np.zeros((2, 3), np.uint8), np.zeros((3, 2), np.uint8),
     "imagecodecs gives uint8 (2, 3), kestrune gives uint8 (3, 2)"),
    (np.zeros(4, np.uint8), np.zeros(4, np.int8),
     "imagecodecs gives uint8 (4,), kestrune gives int8 (4,)"),
    (np.zeros((2, 0)), np.zeros((2, 0)), None),
    # past the first blocks of 8 bytes, in the high byte of a big-endian item
    (np.arange(40, dtype=">u2").reshape(4, 10),
     np.where(np.arange(40) == 27, 27 + 256, np.arange(40)).astype(">u2").reshape(4, 10),
     "at index (2, 7): imagecodecs 27, kestrune 283"),
    (np.arange(40, dtype=np.uint16).reshape(4, 10)[:, ::2],
     np.arange(40, dtype=np.uint16).reshape(4, 10)[:, ::2].copy(), None),
], ids=["same", "one pixel", "NaN", "negative zero", "shape", "dtype", "empty",
        "a later block", "not contiguous"])
def test_first_difference(theirs, ours, expected, monkeypatch):
    monkeypatch.setattr(_check, "COMPARED_BYTES", 8)
    assert first_difference(theirs, ours) == expected


@pytest.mark.skipif(under_address_sanitizer(), reason="tracemalloc's own records show as "
                    "leaks to LeakSanitizer; the plain runs measure this")
def test_pages_are_compared_without_a_copy_of_either(monkeypatch):
    monkeypatch.setattr(_check, "COMPARED_BYTES", 1 << 20)
    size = 32 << 20
    theirs = np.zeros(size, np.uint8)
    ours = theirs.copy()
    ours[-1] = 1
    tracemalloc.start()  # numpy reports its buffers to tracemalloc
    try:
        difference = first_difference(theirs, ours)
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert difference == f"at index ({size - 1},): imagecodecs 0, kestrune 1"
    assert peak < 4 * _check.COMPARED_BYTES < size


@pytest.mark.parametrize("theirs, ours, expected", [
    (1.2, 1.0, "kestrune 1.20x faster"),
    (1.0, 1.25, "kestrune 1.25x slower"),
    (1.0, 1.002, "kestrune as fast"),
    (1.002, 1.0, "kestrune as fast"),
])
def test_comparison_words(theirs, ours, expected):
    assert comparison(theirs, ours) == expected


@pytest.mark.parametrize("runs, nbytes, expected", [
    ({"imagecodecs": [2e-3] * 5, "kestrune": [1e-3, 1e-3, 1e-3, 1.1e-3, 1e-3]}, 10**6,
     ["  read   imagecodecs 2.0 ms (500 MB/s), kestrune 1.0 ms (1000 MB/s): kestrune 2.00x "
      "faster", "         runs spread imagecodecs 0 %, kestrune 10 %"]),
    ({"imagecodecs": [2e-4, 2e-4, 3e-4, 2e-4, 2e-4], "kestrune": [1e-4] * 5}, 100,
     ["  read   imagecodecs 200 µs (500 kB/s), kestrune 100 µs (1.0 MB/s): kestrune 2.00x "
      "faster", "         runs spread imagecodecs 50 %, kestrune 0 % UNSTEADY (over 20 %: "
      "other work on the CPU?)"]),
    ({"imagecodecs": [1.0] * 5, "kestrune": [2.0] * 5}, 10**3,
     ["  read   imagecodecs 1.00 s (1.0 kB/s), kestrune 2.00 s (0.5 kB/s): kestrune 2.00x "
      "slower", "         runs spread imagecodecs 0 %, kestrune 0 %"]),
    # the mark follows the figure shown: 20 % is not over 20 %, 21 % is
    ({"imagecodecs": [1.0, 1.0, 1.0, 1.0, 1.2004], "kestrune": [1.0] * 5}, 10**9,
     ["  read   imagecodecs 1.00 s (1000 MB/s), kestrune 1.00 s (1000 MB/s): kestrune as fast",
      "         runs spread imagecodecs 20 %, kestrune 0 %"]),
    ({"imagecodecs": [1.0, 1.0, 1.0, 1.0, 1.21], "kestrune": [1.0] * 5}, 10**9,
     ["  read   imagecodecs 1.00 s (1000 MB/s), kestrune 1.00 s (1000 MB/s): kestrune as fast",
      "         runs spread imagecodecs 21 %, kestrune 0 % UNSTEADY (over 20 %: other work on "
      "the CPU?)"]),
], ids=["steady", "unsteady, small", "slow", "20 %", "21 %"])
def test_speed_lines(runs, nbytes, expected):
    assert speed_lines("read", runs, nbytes) == expected
