"""Many LZW TIFF files on N cores: kestrune's ways against imagecodecs' faster threaded way.

    taskset -c 0-10 python benchmarks/many_files.py [--rounds 3] [--workers 1,2,4,8]

One table of way, N and ratio, in two parts, over LZW files written into a temporary folder
that is removed at the end:

- arrays into the caller: a batch of 16-bit strips with predictor 2 and RGB tiles, 1, 4, 16
  and 64 MiB of each, every image returned to the calling process as an array. Each
  way runs in a process of its own pinned to the first N cores given, in the default
  environment (no allocator settings): imagecodecs with N threads over the files, and with
  the files in turn at tifffile's maxworkers=N; kestrune with install(processes=N), the
  files in turn and N threads over the files. A way's process starts its workers and reads
  the batch once before its timed runs; its figure is the median, over rounds, of the best
  of two runs in each round, the ways taking turns round by round.
  Besides the two ways, kestrune's N threads over files once more with every image of
  every run kept, so that no memory of an earlier image comes back: what a caller that
  holds on to all its images gets.
- reductions in the workers: benchmarks/scale_out.py's batch of 16 files of 9 to 15 MB
  (so many files of one size that N workers share them evenly), each file read and reduced
  where it is read, to a CRC-32 of its samples, as scale_out.py times it (imagecodecs'
  threads, a process pool with initializer=kestrune_tifffile.install, a dask LocalCluster
  with the plugin), this process and its children pinned to the first N cores.

Each ratio is the faster of imagecodecs' two ways over kestrune's way (above 1: kestrune
faster). Every way's pixels are checked against the first way's, by a CRC-32 of each image.
"""

from __future__ import annotations

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
import zlib
from pathlib import Path

import numpy as np
import tifffile

sys.path.insert(0, str(Path(__file__).parent))
import scale_out  # noqa: E402

MIB = 1 << 20
SIZES_MIB = (1, 4, 16, 64)
IMAGECODECS_WAYS = ("imagecodecs, N threads over files", "imagecodecs, files in turn, maxworkers=N")
KESTRUNE_WAYS = ("kestrune install(processes=N), N threads over files",
                 "kestrune install(processes=N), files in turn",
                 "kestrune install(processes=N), N threads over files, every image kept")


def write_batch(folder):
    """Strips (uint16, predictor 2, 32 rows) and RGB tiles (256 x 256) of each size; paths."""
    paths = []
    for i, mib in enumerate(SIZES_MIB):
        rows = int(np.sqrt(mib * MIB / 2 / 2))  # twice as wide as high, 2 bytes a sample
        image = (scale_out.smooth_field((rows, 2 * rows), 0.0025, i) * 4095).astype(np.uint16)
        path = Path(folder) / f"strips{mib:02}.tif"
        tifffile.imwrite(path, image, compression="lzw", predictor=2, rowsperstrip=32)
        paths.append(str(path))
        side = int(np.sqrt(mib * MIB / 3))
        planes = [scale_out.smooth_field((side, side), 0.01, 100 * i + c) for c in range(3)]
        image = (np.stack(planes, axis=-1) * 255).astype(np.uint8)
        path = Path(folder) / f"tiles{mib:02}.tif"
        tifffile.imwrite(path, image, compression="lzw", photometric="rgb", tile=(256, 256))
        paths.append(str(path))
    return paths


# ------------------------------------------------- arrays into the caller (in a child)


def reader(way, workers):
    """The function that reads the batch into a list of arrays the way names."""
    from concurrent.futures import ThreadPoolExecutor

    if way.startswith("kestrune"):
        import kestrune_tifffile

        kestrune_tifffile.install(processes=workers)
        maxworkers = None
    else:
        maxworkers = 1 if "threads over files" in way else workers
    read = lambda path: tifffile.imread(path, maxworkers=maxworkers)  # noqa: E731
    if "threads over files" in way:
        threads = ThreadPoolExecutor(workers)
        return lambda paths: list(threads.map(read, paths))
    return lambda paths: [read(path) for path in paths]


def child(way, workers, runs, paths):
    """Run in a way's own process: the best of runs timed reads, and each image's CRC-32."""
    read = reader(way, workers)
    images = read(paths)  # the workers start, the files come into the page cache
    checks = [zlib.crc32(np.ascontiguousarray(image)) for image in images]
    kept = [images] if "every image kept" in way else []
    del images
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        images = read(paths)
        best = min(best, time.perf_counter() - start)
        if "every image kept" in way:  # no memory of an earlier run comes back
            kept.append(images)
        del images
    print(json.dumps({"seconds": best, "checks": checks}))


def run_child(way, workers, cores, paths):
    command = [sys.executable, __file__, "--child", way, str(workers), *paths]
    environment = {k: v for k, v in os.environ.items() if not k.startswith("MALLOC_")}
    done = subprocess.run(command, capture_output=True, text=True, check=True, env=environment,
                          preexec_fn=lambda: os.sched_setaffinity(0, cores[:workers]))
    return json.loads(done.stdout.splitlines()[-1])


def arrays_into_the_caller(paths, counts, rounds, cores):
    """{N: {way: median seconds}}, the ways and counts taking turns round by round."""
    ways = IMAGECODECS_WAYS + KESTRUNE_WAYS
    samples = {n: {way: [] for way in ways} for n in counts}
    reference = None
    for turn in range(rounds):
        for n in counts:
            for way in ways:
                result = run_child(way, n, cores, paths)
                reference = reference or result["checks"]
                assert result["checks"] == reference, (way, n)
                samples[n][way].append(result["seconds"])
        print(f"  arrays into the caller: round {turn + 1}/{rounds}", file=sys.stderr, flush=True)
    return {n: {way: statistics.median(s) for way, s in ways_.items()}
            for n, ways_ in samples.items()}


# --------------------------------------------------------- reductions in the workers


def reductions_in_the_workers(paths, counts, runs):
    return {n: scale_out.measure_on_cores(paths, n, runs) for n in counts}


# ------------------------------------------------------------------------- the table


def table(arrays, reductions):
    """The one table: part, way, N, kestrune's seconds, imagecodecs' best, their ratio."""
    rows = []
    for n, seconds in arrays.items():
        best = min(seconds[w] for w in IMAGECODECS_WAYS)
        rows += [("arrays into the caller", w, n, seconds[w], best) for w in KESTRUNE_WAYS]
    for n, seconds in reductions.items():
        best = min(v for w, v in seconds.items() if w.startswith("tifffile"))
        rows += [("reductions in the workers", w, n, v, best)
                 for w, v in seconds.items() if w.startswith("kestrune")]
    print("| part | way | N | kestrune s | imagecodecs' faster threaded way s | ratio |")
    print("|---|---|---|---|---|---|")
    for part, way, n, ours, theirs in rows:
        print(f"| {part} | {way} | {n} | {ours:.3f} | {theirs:.3f} | {theirs / ours:.2f}x |")


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--child":
        child(sys.argv[2], int(sys.argv[3]), 2, sys.argv[4:])
        return
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3, help="rounds of every way and N")
    parser.add_argument("--workers", default="1,2,4,8", help="worker counts, comma separated")
    parser.add_argument("--part", choices=("both", "arrays", "reductions"), default="both")
    args = parser.parse_args()
    counts = [int(n) for n in args.workers.split(",")]
    cores = sorted(os.sched_getaffinity(0))
    if max(counts) > len(cores):
        parser.error(f"N up to {max(counts)} needs as many cores; this process has {len(cores)}")
    with tempfile.TemporaryDirectory(prefix="kestrune-many-files-") as folder:
        print("writing the files ...", file=sys.stderr, flush=True)
        paths = write_batch(folder)
        total = sum(tifffile.imread(p).nbytes for p in paths)
        arrays = (arrays_into_the_caller(paths, counts, args.rounds, cores)
                  if args.part != "reductions" else {})
        even = scale_out.write_batch(folder, 16) if args.part != "arrays" else []
        reductions = (reductions_in_the_workers(even, counts, 2 * args.rounds + 1)
                      if args.part != "arrays" else {})
    print(f"arrays: {len(paths)} LZW files of 1 to 64 MiB (strips with predictor 2, RGB "
          f"tiles), {total / 1e6:.0f} MB decoded in all; reductions: {len(even)} files of 9 to "
          f"15 MB; {scale_out.machine()}; each N on the first N of those cores")
    table(arrays, reductions)


if __name__ == "__main__":
    main()
