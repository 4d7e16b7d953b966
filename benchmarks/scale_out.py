"""Many LZW TIFF files on many cores: tifffile's own codec in threads against kestrune in processes.

    taskset -c 0-10 python benchmarks/scale_out.py [--files 16] [--runs 5] [--workers 1,2,4,8]

A batch of large LZW TIFF files (half of them strips with predictor 2, half tiles) is written
into a temporary folder, which is removed at the end. Each file is read and reduced where it
is read, to a checksum (CRC-32) of its samples, as a pipeline keeps its results on its
workers. For
each worker count N the batch is read by:

- tifffile's own codec (imagecodecs) with N threads in one process: the files spread over a
  pool of N threads, each file read with one thread; and each file in turn read with
  tifffile's maxworkers=N, its own threads over the file's segments;
- kestrune in N processes of a ProcessPoolExecutor (spawn, initializer=kestrune_tifffile.install),
  started before the clusters so that the clusters' MALLOC_TRIM_THRESHOLD_ does not reach
  them;
- kestrune on a dask.distributed LocalCluster of N worker processes of one thread each on
  127.0.0.1, with kestrune_tifffile.dask_plugin() registered: once as distributed sets its
  workers up, once with the workers' statistical profiler off.

Pools and clusters are started before timing and kept for all runs of their N: a pipeline pays
their start once. Within each N the ways take turns run by run, and each figure is the median
of the runs. Every way's checksums are checked against the first.

Pin the whole process tree with taskset: for each N this process, and the pools and
workers it starts, run on the first N of the cores given, and N should not exceed them.
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import platform
import statistics
import sys
import tempfile
import time
import zlib
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor
from importlib import metadata
from pathlib import Path

import numpy as np
import tifffile

import kestrune_tifffile

STRIP_SHAPE, STRIP_DTYPE = (2048, 3584), np.uint16  # 14.7 MB
TILE_SHAPE, TILE_DTYPE = (2048, 2048, 3), np.uint8  # 12.6 MB


# ----------------------------------------------------------------------------- the files


def smooth_field(shape, noise, seed):
    """A smooth surface in [0, 1] with Gaussian noise: the statistics of a camera image."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0 : shape[0], 0 : shape[1]]
    phase = rng.uniform(0, 6)
    field = 0.45 + 0.3 * np.sin(x / 57.0 + phase) * np.cos(y / 41.0) + 0.2 * (x + y) / sum(shape)
    return np.clip(field + rng.normal(0, noise, shape), 0, 1)


def write_batch(folder, count):
    """count LZW files, strips with predictor 2 and tiles taking turns; their paths."""
    paths = []
    for i in range(count):
        path = Path(folder) / f"scan{i:03}.tif"
        if i % 2 == 0:  # 12-bit sensor values, strips of 32 rows, horizontal differencing
            image = (smooth_field(STRIP_SHAPE, 0.0025, i) * 4095).astype(STRIP_DTYPE)
            tifffile.imwrite(path, image, compression="lzw", predictor=2, rowsperstrip=32)
        else:  # an RGB picture in 256 x 256 tiles
            planes = [smooth_field(TILE_SHAPE[:2], 0.01, 1000 * i + c) for c in range(3)]
            image = (np.stack(planes, axis=-1) * 255).astype(TILE_DTYPE)
            tifffile.imwrite(path, image, compression="lzw", photometric="rgb", tile=(256, 256))
        paths.append(str(path))
    return paths


# ---------------------------------------------------------------------------- the readers


def checksum(path, maxworkers=1):
    """The file read and reduced to the CRC-32 of its samples, where it is read."""
    return zlib.crc32(tifffile.imread(path, maxworkers=maxworkers))


def tifffile_file_threads(paths, workers, pool):
    return list(pool.map(checksum, paths))


def tifffile_segment_threads(paths, workers, pool):
    return [checksum(path, maxworkers=workers) for path in paths]


def kestrune_pool(paths, workers, pool):
    return list(pool.map(checksum, paths))


def kestrune_cluster(paths, workers, client):
    return client.gather(client.map(checksum, paths, pure=False))


# ------------------------------------------------------------------------------ running


def start_cluster(workers, profiler):
    import dask
    from distributed import Client, LocalCluster

    # The workers' statistical profiler wakes every 10 ms and needs the interpreter lock,
    # which kestrune holds through each segment: the task waits while it runs.
    with dask.config.set({"distributed.worker.profile.enabled": profiler}):
        cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                               host="127.0.0.1", dashboard_address=None,
                               scheduler_kwargs={"dashboard_address": "127.0.0.1:0"})
    client = Client(cluster)
    client.register_plugin(kestrune_tifffile.dask_plugin())
    return cluster, client


def measure(paths, workers, runs):
    """{way: median seconds} for one worker count, the ways taking turns run by run."""
    assert not kestrune_tifffile.is_installed()  # threads in this process: tifffile's own codec
    threads = ThreadPoolExecutor(workers)
    processes = ProcessPoolExecutor(workers, mp_context=multiprocessing.get_context("spawn"),
                                    initializer=kestrune_tifffile.install)
    # The pool's workers start now, before the clusters: a LocalCluster puts its workers'
    # MALLOC_TRIM_THRESHOLD_ into this process's environment, which children started later
    # would inherit. The setting is taken out again once the clusters run.
    for _ in processes.map(time.sleep, [0.2] * workers):
        pass
    environment = dict(os.environ)
    clusters = [start_cluster(workers, profiler) for profiler in (True, False)]
    os.environ.clear()
    os.environ.update(environment)
    ways = {
        "tifffile, threads over files": (tifffile_file_threads, threads),
        "tifffile, maxworkers over segments": (tifffile_segment_threads, None),
        "kestrune, process pool": (kestrune_pool, processes),
        "kestrune, LocalCluster": (kestrune_cluster, clusters[0][1]),
        "kestrune, LocalCluster, profiler off": (kestrune_cluster, clusters[1][1]),
    }
    try:
        reference = None
        for way, (read, resource) in ways.items():  # warm up: imports, page cache, check
            result = read(paths, workers, resource)
            reference = result if reference is None else reference
            assert result == reference, way
        samples = {way: [] for way in ways}
        for run in range(runs):
            for way, (read, resource) in ways.items():
                start = time.perf_counter()
                read(paths, workers, resource)
                samples[way].append(time.perf_counter() - start)
            print(f"  N={workers} run {run + 1}/{runs}", file=sys.stderr, flush=True)
    finally:
        for cluster, client in clusters:
            client.close()
            cluster.close()
        processes.shutdown()
        threads.shutdown()
    return {way: statistics.median(s) for way, s in samples.items()}


def measure_on_cores(paths, workers, runs):
    """measure() with this process and its children on the first N cores it has."""
    cores = sorted(os.sched_getaffinity(0))
    os.sched_setaffinity(0, cores[:workers])
    try:
        return measure(paths, workers, runs)
    finally:
        os.sched_setaffinity(0, cores)


def cpu_name():
    """The processor's model name, as lscpu gives it."""
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def machine():
    cores = sorted(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else None
    versions = ", ".join(f"{name} {metadata.version(name)}" for name in
                         ("tifffile", "imagecodecs", "numpy", "distributed"))
    return (f"{cpu_name()}, cores {cores} of {os.cpu_count()}, "
            f"Python {platform.python_version()}, {versions}")


def report(figures, total_mb, count, runs):
    print(f"{count} LZW TIFF files, {total_mb:.0f} MB decoded in all; "
          f"median seconds of {runs} interleaved runs; {machine()}")
    ways = list(next(iter(figures.values())))
    kestrune_ways = [w for w in ways if w.startswith("kestrune")]
    print("| N | " + " | ".join(ways) + " | "
          + " | ".join(f"{w[len('kestrune, '):]} vs best tifffile" for w in kestrune_ways) + " |")
    print("|---" * (1 + len(ways) + len(kestrune_ways)) + "|")
    for workers, seconds in figures.items():
        best_tifffile = min(v for k, v in seconds.items() if k.startswith("tifffile"))
        cells = [f"{seconds[w]:.3f} s ({total_mb / seconds[w]:.0f} MB/s)" for w in ways]
        cells += [f"{best_tifffile / seconds[w]:.2f}x" for w in kestrune_ways]
        print(f"| {workers} | " + " | ".join(cells) + " |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--files", type=int, default=16, help="files in the batch (12 to 32)")
    parser.add_argument("--runs", type=int, default=5, help="timed runs per way and N")
    parser.add_argument("--workers", default="1,2,4,8", help="worker counts, comma separated")
    args = parser.parse_args()
    counts = [int(n) for n in args.workers.split(",")]
    with tempfile.TemporaryDirectory(prefix="kestrune-scale-out-") as folder:
        print(f"writing {args.files} files ...", file=sys.stderr, flush=True)
        paths = write_batch(folder, args.files)
        total_mb = sum(tifffile.TiffFile(p).pages[0].nbytes for p in paths) / 1e6
        sizes = [os.path.getsize(p) / 1e6 for p in paths]
        layout = (f"files of {min(sizes[0::2]):.1f} to {max(sizes[0::2]):.1f} MB (strips, "
                  f"predictor 2), {min(sizes[1::2]):.1f} to {max(sizes[1::2]):.1f} MB (tiles)")
        print(layout, file=sys.stderr, flush=True)
        figures = {n: measure_on_cores(paths, n, args.runs) for n in counts}
    print(layout)
    report(figures, total_mb, args.files, args.runs)


if __name__ == "__main__":
    main()
