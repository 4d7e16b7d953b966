"""kestrune and threads: tifffile's worker threads, and scaling over threads.

    python benchmarks/threads.py workers [--runs N]   # GIL build: tifffile's workers
    python benchmarks/threads.py scaling [--runs N]   # any build: 1, 2, 4, 8 threads

``workers`` reads and writes two whole files through tifffile, in memory, with kestrune
installed and default settings, against the same with ``maxworkers=1``, against kestrune's
codec put in tifffile's tables without the worker hook (what ``install()`` did before), and
against tifffile's own codec (imagecodecs) with its threads.

``scaling`` runs kestrune's encode and decode, and tifffile's imread and imwrite (one worker
inside each call), in 1, 2, 4 and 8 threads at once, each thread on inputs of its own, and
gives the throughput against one thread. On a GIL build the calls hold the lock, so the
threads take turns; on a free-threaded build they run side by side.

Every figure is the median of N runs; the runs of all configurations are interleaved, each
round in a new random order, so a slow moment of a shared machine falls on all of them
alike. Pin the process to idle cores
(``taskset -c``) and read the thread counts above the number of cores as oversubscribed.
"""

import argparse
import contextlib
import io
import random
import statistics
import sys
import sysconfig
import threading
import time
from typing import Any, Callable

import numpy as np
import tifffile

import kestrune
import kestrune_tifffile

LZW = 5
MB = 1e6


def smooth_image(shape: tuple[int, ...], dtype: Any, scale: float, seed: int,
                 noise: float = 0.01) -> np.ndarray:
    """A photograph-like image: smooth shapes with a little noise."""
    rng = np.random.default_rng(seed)
    rows, cols = np.indices(shape[:2], dtype=np.float32)
    base = np.sin(rows / 97.0) * np.cos(cols / 61.0) * 0.4 + 0.5
    base += rng.normal(0, noise, shape[:2]).astype(np.float32)
    return (np.clip(base, 0, 1) * scale).astype(dtype)


FILES = {
    "4096x4096 uint8, 16-row strips, predictor 2": (
        smooth_image((4096, 4096), np.uint8, 255, 1), dict(rowsperstrip=16, predictor=2)),
    "2048x2048 uint16, 256x256 tiles": (
        smooth_image((2048, 2048), np.uint16, 4000, 2, noise=0.001), dict(tile=(256, 256))),
}


def interpreter() -> str:
    build = "free-threaded" if sysconfig.get_config_var("Py_GIL_DISABLED") else "GIL"
    return (f"Python {sys.version.split()[0]} ({build} build), numpy {np.__version__}, "
            f"tifffile {tifffile.__version__}")


def medians(cases: dict[Any, Callable[[], object]], runs: int) -> dict[Any, float]:
    """Median seconds of each case over interleaved runs (after one warm-up round).

    Each round runs the cases in a new random order, so that no case always follows the
    same one (a case after a threaded one finds other memory and caches).
    """
    times: dict[Any, list[float]] = {name: [] for name in cases}
    order = list(cases.items())
    shuffle = random.Random(13).shuffle
    for round_ in range(runs + 1):
        shuffle(order)
        for name, case in order:
            start = time.perf_counter()
            case()
            if round_:
                times[name].append(time.perf_counter() - start)
    return {name: statistics.median(t) for name, t in times.items()}


# ------------------------------------------------------------------- tifffile workers


class CodecOnly:
    """kestrune's codec in tifffile's LZW entries, tifffile's worker choice untouched."""

    def __enter__(self) -> None:
        self.saved = {table: getattr(tifffile.TIFF, table)._codecs.get(LZW)
                      for table in ("DECOMPRESSORS", "COMPRESSORS")}
        tifffile.TIFF.DECOMPRESSORS._codecs[LZW] = kestrune_tifffile.decode
        tifffile.TIFF.COMPRESSORS._codecs[LZW] = kestrune_tifffile.encode

    def __exit__(self, *exc: object) -> None:
        for table, entry in self.saved.items():
            cache = getattr(tifffile.TIFF, table)._codecs
            cache.pop(LZW, None)
            if entry is not None:
                cache[LZW] = entry


def imagecodecs_codec() -> Any:
    import imagecodecs  # noqa: F401  (tifffile's own LZW codec; fails here without it)

    return contextlib.nullcontext()


SETUPS: dict[str, Callable[[], Any]] = {
    "kestrune installed, default": kestrune_tifffile.installed,
    "kestrune installed, maxworkers=1": kestrune_tifffile.installed,
    "kestrune codec, tifffile's threads": CodecOnly,
    "imagecodecs, tifffile's threads": imagecodecs_codec,
}


def workers(runs: int) -> None:
    print(f"{interpreter()}; medians of {runs} interleaved runs, in memory\n")
    for label, (image, layout) in FILES.items():
        data = io.BytesIO()
        tifffile.imwrite(data, image, compression="lzw", **layout)
        stored = data.getvalue()
        cases: dict[Any, Callable[[], object]] = {}
        for setup_name, setup in SETUPS.items():
            options = {"maxworkers": 1} if "maxworkers=1" in setup_name else {}

            def read(setup: Callable[[], Any] = setup, options: dict = options) -> object:
                with setup():
                    return tifffile.imread(io.BytesIO(stored), **options)

            def write(setup: Callable[[], Any] = setup, options: dict = options) -> object:
                with setup():
                    tifffile.imwrite(io.BytesIO(), image, compression="lzw", **layout,
                                     **options)
                return None

            cases[("read", setup_name)] = read
            cases[("write", setup_name)] = write
        for name, case in cases.items():  # every setup reads back the same image
            if name[0] == "read":
                assert np.array_equal(case(), image), name
        times = medians(cases, runs)
        print(f"{label} ({image.nbytes / MB:.1f} MB, LZW file {len(stored) / MB:.1f} MB)\n")
        print("| setup | read ms | write ms | read vs default | write vs default |")
        print("|---|---:|---:|---:|---:|")
        default = "kestrune installed, default"
        for setup_name in SETUPS:
            r, w = times[("read", setup_name)], times[("write", setup_name)]
            r0, w0 = times[("read", default)], times[("write", default)]
            print(f"| {setup_name} | {r * 1e3:.0f} | {w * 1e3:.0f} | "
                  f"{r0 / r:.2f}x | {w0 / w:.2f}x |")
        print()


# -------------------------------------------------------------------- thread scaling


THREADS = (1, 2, 4, 8)


def in_threads(count: int, work: Callable[[int], object]) -> None:
    """work(0) ... work(count - 1) in as many threads, started together."""
    start = threading.Barrier(count)

    def run(index: int) -> None:
        start.wait()
        work(index)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()


def scaling(runs: int) -> None:
    print(f"{interpreter()}; medians of {runs} interleaved runs\n")
    images = [smooth_image((1024, 1024), np.uint8, 255, seed)
              for seed in range(max(THREADS))]  # 1 MB each, one per thread
    streams = [kestrune.encode(image) for image in images]
    files = []
    for image in images:
        data = io.BytesIO()
        with kestrune_tifffile.installed():
            tifffile.imwrite(data, image, compression="lzw", rowsperstrip=64, predictor=2)
        files.append(data.getvalue())
    repeats = 16  # calls per thread

    def encode(i: int) -> None:
        for _ in range(repeats):
            kestrune.encode(images[i])

    def decode(i: int) -> None:
        for _ in range(repeats):
            kestrune.decode(streams[i], images[i].nbytes)

    def imread(i: int) -> None:
        for _ in range(repeats):
            tifffile.imread(io.BytesIO(files[i]), maxworkers=1)

    def imwrite(i: int) -> None:
        for _ in range(repeats):
            tifffile.imwrite(io.BytesIO(), images[i], compression="lzw", rowsperstrip=64,
                             predictor=2, maxworkers=1)

    work = {"kestrune.encode": encode, "kestrune.decode": decode,
            "tifffile.imread": imread, "tifffile.imwrite": imwrite}
    cases: dict[Any, Callable[[], object]] = {
        (name, count): (lambda fn=fn, count=count: in_threads(count, fn))
        for name, fn in work.items() for count in THREADS}
    with kestrune_tifffile.installed():
        times = medians(cases, runs)
    print("| work, 1 MB uint8 per call | " + " | ".join(f"{n} threads" for n in THREADS)
          + " |")
    print("|---|" + "---:|" * len(THREADS))
    for name in work:
        cells = []
        for count in THREADS:
            rate = count * repeats * images[0].nbytes / MB / times[(name, count)]
            speedup = times[(name, 1)] * count / times[(name, count)]
            cells.append(f"{rate:.0f} MB/s ({speedup:.2f}x)")
        print(f"| {name} | " + " | ".join(cells) + " |")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("what", choices=["workers", "scaling"])
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    with kestrune_tifffile.installed():
        pass  # refuses here, before any timing, where tifffile lacks the hooks
    (workers if args.what == "workers" else scaling)(args.runs)


if __name__ == "__main__":
    main()
