# pyright: strict
"""python -m kestrune_tifffile check FILE...: kestrune against tifffile's own LZW codec.

For each file, its LZW pages are read with tifffile's own codec (imagecodecs) and with
kestrune, pixel for pixel, and reading and writing them is timed with each. The exit
status is 0 when no file differs or fails, 1 when one does, 2 for a wrong command line.
"""

from __future__ import annotations

import argparse
import sys
from typing import List, Optional, Sequence

from kestrune_tifffile._check import check_files

DEFAULT_RUNS = 3


def _positive(text: str) -> int:
    value = int(text)
    if value < 1:
        raise argparse.ArgumentTypeError(f"must be 1 or more, not {value}")
    return value


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="python -m kestrune_tifffile",
        description="kestrune as tifffile's LZW codec: checks on your own files.")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    check = commands.add_parser(
        "check", help="compare kestrune with tifffile's own LZW codec on TIFF files",
        description="Read the LZW pages of each file with tifffile's own codec (imagecodecs) "
                    "and with kestrune, say whether every pixel is the same (or where the "
                    "first difference is), and time reading and writing them with each. "
                    "Exit status 0 when no file differs or fails, else 1.")
    check.add_argument("files", nargs="+", metavar="FILE", help="TIFF files to check")
    check.add_argument("--runs", type=_positive, default=DEFAULT_RUNS, metavar="N",
                       help=f"timed runs of each codec, median taken (default {DEFAULT_RUNS})")
    return parser


def main(argv: Optional[Sequence[str]] = None) -> int:
    """Runs the command line ``argv`` (sys.argv[1:] when None); returns the exit status."""
    args = _parser().parse_args(argv)
    files: List[str] = args.files
    runs: int = args.runs
    return check_files(files, runs)


if __name__ == "__main__":
    sys.exit(main())
