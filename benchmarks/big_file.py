"""One big LZW TIFF file on N cores: tifffile's own codec in its threads against kestrune.

    python benchmarks/big_file.py [--runs 7] [--workers 1,2,4,8] [--cores 4-11]
                                  [--tifffile-threads default|all] [--only TEXT]
    python benchmarks/big_file.py --threshold [--workers 2,4]

Each file of the table is written once into a temporary folder (removed at the end), then
for each N the whole process is pinned to N cores (the first N of --cores, by default of
the cores this process may use) and three ways take turns run by run, reading the file
with ``tifffile.imread(path)`` and writing it into a new file with ``tifffile.imwrite(path,
data, compression="lzw", ...)``:

- tifffile's own codec (imagecodecs) with tifffile's default threads, which it picks from
  the N cores as in a process started on them (half of them, at least one), or one
  thread a core with ``--tifffile-threads all``;
- kestrune with ``kestrune_tifffile.install()``: in-process;
- kestrune with ``kestrune_tifffile.install(processes=N)``: N worker processes. Going back
  to tifffile's codec stops them, so each turn starts them again and warms them up with
  untimed reads and a write; their start, and what a read that needs a new block of
  shared memory costs beyond a warm one, are measured apart and printed at the end.

Each turn makes 3 reads and 3 writes and counts their medians, as a process that reads and
writes file after file runs. Every read must equal the image, and every file written with
processes must be byte for byte the file written in-process. Figures are medians in milliseconds; the
ratios are against tifffile's own codec. Other work on the machine makes wall-clock times
noisy: interleaving the ways spreads that noise over all of them.

``--threshold`` reads and writes single pages of growing size in-process and with N
processes, to show where processes start to pay.
"""

from __future__ import annotations

import argparse
import os
import platform
import statistics
import sys
import tempfile
import time
from importlib import metadata
from pathlib import Path

import numpy as np
import tifffile

import kestrune_tifffile


def smooth_field(shape, noise, seed):
    """A smooth surface in [0, 1] with Gaussian noise: the statistics of a camera image."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0 : shape[0], 0 : shape[1]]
    field = 0.45 + 0.3 * np.sin(x / 57.0 + seed) * np.cos(y / 41.0) + 0.2 * (x + y) / sum(shape)
    return np.clip(field + rng.normal(0, noise, shape), 0, 1)


def gray(shape, dtype, maximum, seed):
    return (smooth_field(shape, 0.004, seed) * maximum).astype(dtype)


def rgb(shape, seed):
    planes = [smooth_field(shape, 0.01, seed + c) for c in range(3)]
    return (np.stack(planes, axis=-1) * 255).astype(np.uint8)


# name, layout, the image, tifffile.imwrite's arguments
FILES = [
    ("uint8 4096 x 4096", "16-row strips, predictor 2",
     lambda: gray((4096, 4096), np.uint8, 255, 1), dict(rowsperstrip=16, predictor=2)),
    ("uint16 2048 x 2048", "256 x 256 tiles",
     lambda: gray((2048, 2048), np.uint16, 4095, 2), dict(tile=(256, 256))),
    ("uint16 2048 x 2048", "256 x 256 tiles, predictor 2",
     lambda: gray((2048, 2048), np.uint16, 4095, 3), dict(tile=(256, 256), predictor=2)),
    ("rgb8 2048 x 2048", "256 x 256 tiles, predictor 2",
     lambda: rgb((2048, 2048), 4), dict(tile=(256, 256), predictor=2, photometric="rgb")),
    ("uint8 4096 x 8192", "16-row strips",
     lambda: gray((4096, 8192), np.uint8, 255, 5), dict(rowsperstrip=16)),
]


# Calls of each way in one turn, their median the turn's figure: a process that reads and
# writes file after file runs like this.
CALLS_PER_TURN = 3


def timed(call):
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def timed_write(path, image, arguments):
    """Seconds of one imwrite into a file that does not exist yet.

    Overwriting a file first truncates it, and on a file system that discards freed blocks
    at once (ext4 mounted with discard, as on the machine of these figures) that costs tens
    of milliseconds for a large file, the same for every codec: the old file goes before
    the clock starts, as a program writing new files never pays it.
    """
    path.unlink(missing_ok=True)
    return timed(lambda: tifffile.imwrite(path, image, compression="lzw", **arguments))


# tifffile's threads: None for its default, or one per core (--tifffile-threads all).
THREADS_PER_CORE = None


def pin(cores):
    """Run on these cores as on a machine that has only them.

    tifffile takes its default number of threads (half the cores it may use) the first
    time it needs it and keeps it: forgetting it lets tifffile choose anew, as it would in
    a process started on these cores.
    """
    if hasattr(os, "sched_setaffinity"):
        os.sched_setaffinity(0, cores)
    if THREADS_PER_CORE:
        os.environ["TIFFFILE_NUM_THREADS"] = str(len(cores))
    vars(tifffile.TIFF).pop("MAXWORKERS", None)


def set_way(way, workers, warm_up):
    """tifffile's codec ("tifffile"), kestrune in-process ("install") or with workers.

    Going back to tifffile's codec stops the workers and lets go of their shared memory,
    so each turn of the processes starts them again and warms them up with untimed calls
    (warm_up: the path, the image and imwrite's arguments) before its timed ones, as a
    process that reads and writes file after file runs: a write, and two reads, the first
    image held while the second is read, as a loop over files holds the last image while
    it reads the next. Each read needs a block of shared memory for its image that the
    last image does not hold; a new block costs several milliseconds (printed at the end),
    which a loop pays for its first two files only.
    """
    if way == "tifffile":
        kestrune_tifffile.uninstall()
    elif way == "install":
        kestrune_tifffile.install()
    else:
        kestrune_tifffile.install(processes=workers)
        path, image, arguments = warm_up
        held = tifffile.imread(path)
        tifffile.imread(path)  # while the last image is held, as in a loop over files
        del held
        tifffile.imwrite(path.with_suffix(".warm.tif"), image, compression="lzw", **arguments)


def worker_start(path, workers):
    """Seconds the first read with new workers takes beyond a warm one (their start), and
    the second, made while the first image is held (a new block for its image)."""
    kestrune_tifffile.uninstall()
    kestrune_tifffile.install(processes=workers)
    start = time.perf_counter()
    held = tifffile.imread(path)
    first = time.perf_counter() - start
    second = timed(lambda: tifffile.imread(path))
    del held
    warm = statistics.median(timed(lambda: tifffile.imread(path)) for _ in range(3))
    return first - warm, second - warm


def measure_file(folder, entry, workers, runs):
    """{(way, "read"|"write"): median seconds} for one file and N, checked as it goes."""
    name, layout, make, arguments = entry
    image = make()
    path = folder / "big.tif"
    tifffile.imwrite(path, image, compression="lzw", **arguments)
    reference = None  # the file kestrune writes in-process
    copy = folder / "copy.tif"
    ways = ["tifffile", "install"] + (["processes"] if workers > 1 else [])
    samples = {(way, op): [] for way in ways for op in ("read", "write")}
    for run in range(runs + 1):  # the first run warms up and checks
        for way in ways:
            set_way(way, workers, (path, image, arguments))
            start = time.perf_counter()
            got = tifffile.imread(path)
            reads = [time.perf_counter() - start]
            reads += [timed(lambda: tifffile.imread(path)) for _ in range(CALLS_PER_TURN - 1)]
            writes = [timed_write(copy, image, arguments) for _ in range(CALLS_PER_TURN)]
            read_time, write_time = statistics.median(reads), statistics.median(writes)
            if run == 0:
                assert np.array_equal(got, image), (name, layout, way)
                if way == "install":
                    reference = copy.read_bytes()
                elif way == "processes":
                    assert copy.read_bytes() == reference, (name, layout, way)
                continue
            samples[(way, "read")].append(read_time)
            samples[(way, "write")].append(write_time)
    kestrune_tifffile.uninstall()
    return {key: statistics.median(values) for key, values in samples.items()}, image.nbytes


def machine(cores):
    versions = ", ".join(f"{name} {metadata.version(name)}" for name in
                         ("tifffile", "imagecodecs", "numpy"))
    return (f"{platform.processor() or platform.machine()}, cores {cores}, "
            f"Python {platform.python_version()}, {versions}")


def table(folder, counts, cores, runs):
    threads = "a thread a core" if THREADS_PER_CORE else "its default threads"
    print(f"median milliseconds of {runs} interleaved runs; ratios against tifffile's codec "
          f"with {threads}; {machine(cores[: max(counts)])}")
    print("| file | layout | N | read: tifffile, install(), processes=N | read ratio "
          "install() / processes | write: tifffile, install(), processes=N | write ratio "
          "install() / processes |")
    print("|---|---|---|---|---|---|---|")
    starts = {}
    for entry in FILES:
        for workers in counts:
            pin(cores[:workers])
            if workers > 1 and workers not in starts:
                starts[workers] = worker_start(str(folder / "start.tif"), workers)
            seconds, _ = measure_file(folder, entry, workers, runs)
            cells = []
            for op in ("read", "write"):
                base = seconds[("tifffile", op)]
                ways = [w for w in ("tifffile", "install", "processes") if (w, op) in seconds]
                cells.append(", ".join(f"{seconds[(w, op)] * 1e3:.1f}" for w in ways))
                cells.append(" / ".join(f"{base / seconds[(w, op)]:.2f}x" for w in ways[1:]))
            print(f"| {entry[0]} | {entry[1]} | {workers} | " + " | ".join(cells) + " |",
                  flush=True)
            print(f"  {entry[0]}, {entry[1]}, N={workers} done", file=sys.stderr, flush=True)
    kestrune_tifffile.uninstall()
    for workers, (start, block) in starts.items():
        print(f"start of {workers} workers (first read beyond a warm one): {start * 1e3:.0f} "
              f"ms; a new block (a read while the first image is held): {block * 1e3:.1f} ms")


def threshold(folder, counts, cores, runs):
    """Single pages of growing size, read and written in-process and with N workers.

    The sizes from which kestrune_tifffile sends calls to the workers are set to 0 here,
    so that every page goes there: the figures show where that starts to pay.
    """
    from kestrune_tifffile import _reads, _writes

    _reads.SMALLEST_PAGE = _writes.SMALLEST_WRITE = 0
    print("| page | N | read install() / processes=N (ms) | write install() / processes=N (ms) |")
    print("|---|---|---|---|")
    for workers in counts:
        pin(cores[:workers])
        for rows in (64, 128, 256, 512, 1024, 2048, 4096):
            image = gray((rows, 2048), np.uint8, 255, rows)
            path = folder / "page.tif"
            tifffile.imwrite(path, image, compression="lzw", rowsperstrip=16, predictor=2)
            figures = []
            for op in ("read", "write"):
                samples = {"install": [], "processes": []}
                for _ in range(runs):
                    for way in samples:
                        set_way(way, workers, (path, image, dict(rowsperstrip=16,
                                                                 predictor=2)))
                        if op == "read":
                            samples[way].append(timed(lambda: tifffile.imread(path)))
                        else:
                            samples[way].append(timed_write(
                                folder / "copy.tif", image, dict(rowsperstrip=16, predictor=2)))
                figures.append(" / ".join(f"{statistics.median(s) * 1e3:.2f}"
                                          for s in samples.values()))
            print(f"| {image.nbytes / 2**20:.2f} MiB | {workers} | {figures[0]} | {figures[1]} |",
                  flush=True)
    kestrune_tifffile.uninstall()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=7, help="timed runs per way, file and N")
    parser.add_argument("--workers", default="1,2,4,8", help="worker counts, comma separated")
    parser.add_argument("--cores", default=None,
                        help="cores to pin to, as 4-11 or 4,5,6 (default: those allowed)")
    parser.add_argument("--tifffile-threads", choices=("default", "all"), default="default",
                        help="tifffile's threads: its default (half the cores) or one a core")
    parser.add_argument("--only", default="",
                        help="only the files whose name and layout hold this text")
    parser.add_argument("--threshold", action="store_true",
                        help="pages of growing size instead of the table's files")
    args = parser.parse_args()
    counts = [int(n) for n in args.workers.split(",")]
    FILES[:] = [entry for entry in FILES if args.only in f"{entry[0]}, {entry[1]}"]
    global THREADS_PER_CORE
    THREADS_PER_CORE = args.tifffile_threads == "all"
    if args.cores:
        cores = [c for part in args.cores.split(",") for c in
                 (range(int(part.split("-")[0]), int(part.split("-")[-1]) + 1))]
    else:
        cores = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else []
    if cores and max(counts) > len(cores):
        parser.error(f"N={max(counts)} needs as many cores, {len(cores)} given")
    with tempfile.TemporaryDirectory(prefix="kestrune-big-file-") as name:
        folder = Path(name)
        tifffile.imwrite(folder / "start.tif", gray((2048, 2048), np.uint8, 255, 9),
                         compression="lzw", rowsperstrip=16)
        (threshold if args.threshold else table)(folder, counts, cores, args.runs)


if __name__ == "__main__":
    main()
