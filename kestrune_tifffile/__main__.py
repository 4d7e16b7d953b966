# pyright: strict
"""python -m kestrune_tifffile check FILE...: kestrune against tifffile's own LZW codec.

For each file, its LZW pages are read with tifffile's own codec (imagecodecs) and with
kestrune, pixel for pixel, and reading and writing them is timed with each. The exit
status is 0 when kestrune reads every LZW page as tifffile's own codec does, 1 when it
differs on a page or fails where that codec reads, 2 when a path cannot be checked or the
command line is wrong.
"""

from __future__ import annotations

import argparse
import sys
from typing import List, Optional, Sequence

import kestrune_tifffile
from kestrune_tifffile._check import check_files, version

LEAST_RUNS = 5
DEFAULT_RUNS = LEAST_RUNS


def _runs(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"a whole number of runs, {LEAST_RUNS} or more, not {text!r}") from None
    if value < LEAST_RUNS:
        raise argparse.ArgumentTypeError(
            f"{LEAST_RUNS} runs or more, so that their spread says something; not {value}")
    return value


def _version_text() -> str:
    return (f"kestrune_tifffile {kestrune_tifffile.__version__} (tifffile "
            f"{version('tifffile')}, imagecodecs {version('imagecodecs')})")


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python -m kestrune_tifffile",
        description="kestrune as tifffile's LZW codec: checks on your own files.")
    parser.add_argument("--version", action="version", version=_version_text())
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    check = commands.add_parser(
        "check", help="compare kestrune with tifffile's own LZW codec on TIFF files",
        description="Read the LZW pages of each file with tifffile's own codec (imagecodecs) "
                    "and with kestrune, say whether every pixel is the same (or where the "
                    "first difference is), and time reading and writing them with each. "
                    "Exit status 0 when kestrune reads every LZW page as tifffile's own "
                    "codec does (pages that both refuse, or only imagecodecs, are listed), "
                    "1 when it differs or fails where tifffile's own codec reads, "
                    "2 when a path cannot be checked (no TIFF file, missing, a folder).")
    check.add_argument("files", nargs="+", metavar="FILE", help="TIFF files to check")
    check.add_argument("--runs", type=_runs, default=DEFAULT_RUNS, metavar="N",
                       help=f"timed runs of each codec, the median taken and the spread "
                            f"shown ({LEAST_RUNS} or more, default {DEFAULT_RUNS})")
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the command line ``argv`` (sys.argv[1:] when None); returns the exit status."""
    args = _parser().parse_args(argv)
    files: List[str] = args.files
    runs: int = args.runs
    return check_files(files, runs)


if __name__ == "__main__":
    sys.exit(main())
