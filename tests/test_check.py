"""python -m kestrune_tifffile check: kestrune against tifffile's own LZW codec on files.

The command runs as a user types it on the files in tests/data, and in-process through
main(argv) on files made here, with kestrune's functions swapped for ones that go wrong
where a test needs a difference or a failure to report.
"""

import importlib.util
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("tifffile", reason="the check reads TIFF files with tifffile")
import tifffile  # noqa: E402

import kestrune  # noqa: E402
import kestrune_tifffile  # noqa: E402
from kestrune_tifffile.__main__ import main  # noqa: E402
from kestrune_tifffile import _check  # noqa: E402
from kestrune_tifffile._check import first_difference  # noqa: E402

DATA = Path(__file__).parent / "data"
FILES = sorted(str(p) for p in DATA.iterdir() if p.suffix in (".tif", ".tiff"))
# imagecodecs has no wheels for free-threaded interpreters: there the check has nothing
# to compare with, which test_without_imagecodecs covers.
needs_imagecodecs = pytest.mark.skipif(importlib.util.find_spec("imagecodecs") is None,
                                       reason="the check compares with imagecodecs")
SPEED = (r"imagecodecs [\d.]+ ms \(\d+ MB/s\), kestrune [\d.]+ ms \(\d+ MB/s\): "
         r"kestrune [\d.]+x as fast")


def run_check(*argv, before=None):
    """(exit status, stdout) of the command in a fresh interpreter, after the code ``before``."""
    if before is None:
        command = [sys.executable, "-m", "kestrune_tifffile", *argv]
    else:
        command = [sys.executable, "-c", f"import runpy, sys; {before}; "
                   f"runpy.run_module('kestrune_tifffile', run_name='__main__')", *argv]
    done = subprocess.run(command, capture_output=True, text=True)
    assert done.returncode in (0, 1), done.stderr
    return done.returncode, done.stdout


def lines_of(output, path):
    """The lines a file's check printed: its own and the indented ones after it."""
    lines = output.splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith(f"{path}:"))
    end = next((i for i in range(start + 1, len(lines)) if not lines[i].startswith(" ")),
               len(lines))
    return lines[start:end]


# -- the repository's files, as a user runs it --------------------------------


@needs_imagecodecs
def test_files_of_other_writers_read_and_write_the_same():
    status, output = run_check("check", "--runs", "1", *FILES)
    assert status == 0, output
    assert re.fullmatch(r"kestrune \S+ against tifffile \S+'s own LZW codec, imagecodecs \S+; "
                        r"times are medians of 1 run, the codecs taking turns",
                        output.splitlines()[0])
    for path in FILES:
        head, same, read, write, back = lines_of(output, path)
        assert re.fullmatch(rf"{re.escape(path)}: \d+ LZW pages? of \d+, [\d,]+ bytes decoded",
                            head)
        assert same == "  pixels the same on every LZW page"
        assert re.fullmatch(rf"  read   {SPEED}", read)
        assert re.fullmatch(rf"  write  {SPEED}", write)
        assert back == "         kestrune's file reads back the same with imagecodecs"
    assert output.splitlines()[-1] == f"{len(FILES)} files: {len(FILES)} same"


def test_without_imagecodecs():
    # tifffile reads LZW only with imagecodecs; an import that fails takes it away.
    status, output = run_check("check", FILES[0], before="sys.modules['imagecodecs'] = None")
    assert status == 1
    assert re.fullmatch(r"cannot check: tifffile reads LZW only with imagecodecs, which it "
                        r"cannot load \(.+\); pip install imagecodecs, then run the check "
                        r"again\n", output)


@pytest.mark.parametrize("argv", [["check"], ["check", "--runs", "0", FILES[0]], [],
                                  ["compare", FILES[0]]],
                         ids=["no file", "no runs", "no command", "unknown command"])
def test_command_line_errors(argv, capsys):
    with pytest.raises(SystemExit) as caught:
        main(argv)
    assert caught.value.code == 2
    assert "usage: python -m kestrune_tifffile" in capsys.readouterr().err


# -- files that are not what the check compares ---------------------------------


def uncompressed(path):
    tifffile.imwrite(path, np.zeros((16, 16), np.uint8))
    tifffile.imwrite(path, np.zeros((8, 8), np.uint16), append=True, compression="zlib")


def text(path):
    path.write_text("not an image\n")


def nothing(path):
    pass


@needs_imagecodecs
@pytest.mark.parametrize("make, status, line", [
    (uncompressed, 0, r"{}: no LZW pages \(2 pages, compression NONE, ADOBE_DEFLATE\), "
                      r"nothing to compare"),
    (text, 1, r"{}: cannot be read as a TIFF file \(TiffFileError: .+\)"),
    (nothing, 1, r"{}: cannot be read as a TIFF file \(FileNotFoundError: .+\)"),
], ids=["no LZW pages", "not a TIFF file", "missing"])
def test_files_without_lzw_pages(make, status, line, tmp_path, capsys):
    path = tmp_path / "file.tif"
    make(path)
    assert main(["check", str(path)]) == status
    lines = capsys.readouterr().out.splitlines()
    assert re.fullmatch(line.format(re.escape(str(path))), lines[1])
    assert len(lines) == 3


# -- differences and failures, from a kestrune that goes wrong --------------------


def lzw_file(path, data):
    tifffile.imwrite(path, data[0], compression="lzw", rowsperstrip=8)
    for page in data[1:]:
        tifffile.imwrite(path, page, compression="lzw", rowsperstrip=8, append=True)


PAGES = np.arange(3 * 32 * 24, dtype=np.uint16).reshape(3, 32, 24)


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


def off_by_one(encode):
    """An encode of the segment's bytes plus one."""
    return lambda arr: encode(np.frombuffer(arr.tobytes(), np.uint8) + np.uint8(1))


@needs_imagecodecs
@pytest.mark.parametrize("name, replacement, problem", [
    ("decode", one_wrong_byte_on_page_1,
     r"  DIFFERENT: page 1 at index \(0, 0\): imagecodecs 768, kestrune 769"),
    ("decode", lambda decode: refusing,
     r"  FAILED: page 0: kestrune fails \(DecodeError: invalid LZW stream: made up by the test\)"),
    ("encode", off_by_one,
     r"  DIFFERENT: kestrune's file, read back with imagecodecs: page 0 at index \(0, 0\): "
     r"imagecodecs 0, kestrune 257"),
], ids=["a differing pixel", "a failing decode", "a file written otherwise"])
def test_problems_are_reported(name, replacement, problem, tmp_path, capsys, monkeypatch):
    path = tmp_path / "pages.tif"
    lzw_file(path, PAGES)
    monkeypatch.setattr(kestrune, name, replacement(getattr(kestrune, name)))
    assert main(["check", "--runs", "1", str(path)]) == 1
    output = capsys.readouterr().out
    assert re.fullmatch(problem, lines_of(output, path)[-1 if name == "encode" else 1])
    outcome = "failed" if "FAILED" in problem else "different"
    assert output.splitlines()[-1] == f"1 file: 1 {outcome}"


def tiles_of_8(write_options):
    """The page's layout in tiles of 8 by 8, which tifffile reads but does not write."""
    return lambda page: {**write_options(page), "tile": (8, 8)}


def no_layout(write_options):
    """A layout tifffile writes in no form: a predictor that no TIFF has."""
    return lambda page: {**write_options(page), "predictor": 99}


@needs_imagecodecs
@pytest.mark.parametrize("replacement, status, write_lines", [
    (tiles_of_8, 0, [rf"  write  {SPEED}",
                     "         kestrune's file reads back the same with imagecodecs",
                     "         pages 0, 1, 2 written in tifffile's own layout, as it does not "
                     "write the file's"]),
    (no_layout, 0, [r"  write  not timed: tifffile does not write page 0 \(ValueError: .+\) "
                    r"as LZW"]),
], ids=["layout refused", "nothing written"])
def test_layouts_tifffile_does_not_write(replacement, status, write_lines, tmp_path, capsys,
                                          monkeypatch):
    path = tmp_path / "pages.tif"
    lzw_file(path, PAGES)
    monkeypatch.setattr(_check, "write_options", replacement(_check.write_options))
    assert main(["check", "--runs", "1", str(path)]) == status
    lines = lines_of(capsys.readouterr().out, path)
    assert len(lines) == 4 + len(write_lines) - 1
    for pattern, line in zip(write_lines, lines[3:]):
        assert re.fullmatch(pattern, line)


@needs_imagecodecs
@pytest.mark.parametrize("installed", [False, True], ids=["not installed", "installed"])
def test_leaves_the_codec_as_it_found_it(installed, capsys):
    was = kestrune_tifffile.is_installed()
    (kestrune_tifffile.install if installed else kestrune_tifffile.uninstall)()
    try:
        assert main(["check", "--runs", "1", FILES[0]]) == 0
        assert kestrune_tifffile.is_installed() == installed
    finally:
        (kestrune_tifffile.install if was else kestrune_tifffile.uninstall)()


# -- where two pages first differ --------------------------------------------------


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
], ids=["same", "one pixel", "NaN", "negative zero", "shape", "dtype", "empty"])
def test_first_difference(theirs, ours, expected):
    assert first_difference(theirs, ours) == expected
