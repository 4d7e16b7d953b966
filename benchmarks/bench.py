"""Throughput and memory of kestrune against imagecodecs, the LZW codec TIFF readers call today.

    python benchmarks/bench.py [--quick] [--runs N] [--out PATH]

The tables go to stdout and a progress line per step to stderr; no file is written but the
bar chart of the codec figures, and that only with --out PATH.

Every input is measured in one process: for each direction the two libraries (and, for
decoding, a plain copy of the output size, the ceiling of any decoder) take turns run by run
on the same bytes, and each figure is the median of several runs. Decoding is given the output
size, as a TIFF reader gives the strip size, and both decoders read the same stream (the one
kestrune wrote). Throughput is in MB/s (10**6 bytes per second) of uncompressed data.

The file-level part reads and writes whole LZW TIFF files through tifffile, once with
kestrune as its LZW codec (kestrune_tifffile) and once with its own (imagecodecs), each with one
worker thread and with tifffile's default number of threads.

Peak memory is the resident high-water mark of a fresh process running one call (or, for the
strip row, the calls for all strips), less what it held just before: what the call needs
beyond its input, including its result.
"""

import argparse
import time
from pathlib import Path

import kestrune
from files import measure_files
from inputs import load_inputs
from report import chart, codec_title, print_codec_tables, print_file_tables, progress
from timing import check, measure_codec, measure_memory, memory_child


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--out", type=Path, metavar="PATH",
                        help="also write the bar chart there (PNG; none by default)")
    parser.add_argument("--quick", action="store_true", help="a fast smoke run: few short runs")
    parser.add_argument("--runs", type=int, metavar="N", help="timed runs per library (default 7, quick 2)")
    parser.add_argument("--memory-child", nargs=3, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.memory_child:
        memory_child(*args.memory_child)
        return

    runs = args.runs or (2 if args.quick else 7)
    target = 0.01 if args.quick else 0.1  # seconds per timed run

    started = time.perf_counter()
    progress("loading the inputs; both decoders must give them back")
    rows = load_inputs()
    streams_of = [[kestrune.encode(p) for p in pieces] for _, _, pieces in rows]
    for (_, _, pieces), streams in zip(rows, streams_of):
        check(pieces, streams)
    progress(f"{len(rows)} inputs; peak memory first, in fresh processes")
    memory = measure_memory(rows, streams_of)
    results = measure_codec(rows, streams_of, memory, runs, target)

    print_codec_tables(results, runs)
    print_file_tables(measure_files(runs, target))
    if args.out:
        chart(args.out, results, codec_title(runs))
        print(f"\nchart: {args.out}")
    progress(f"done in {time.perf_counter() - started:.0f} s")


if __name__ == "__main__":
    main()
