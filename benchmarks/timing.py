"""Timing and peak memory: the libraries take turns run by run on the same bytes; the peak
of a call is measured in a fresh process (bench.py --memory-child)."""

import contextlib
import ctypes
import gc
import os
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import imagecodecs
import numpy as np

import kestrune
from report import progress

# The command line whose --memory-child runs one measured call.
BENCH_SCRIPT = str(Path(__file__).with_name("bench.py"))

# ------------------------------------------------------------------------------ operations


LABELS = {"encode": ("kestrune", "imagecodecs"), "decode": ("kestrune", "imagecodecs", "copy")}


def operation(direction, label, pieces, sizes, streams):
    """One measured call over all pieces of an input (each piece its own library call)."""
    if direction == "encode":
        call = {"kestrune": kestrune.encode, "imagecodecs": imagecodecs.lzw_encode}[label]
        args = [((p,), {}) for p in pieces]
    elif label == "copy":
        call, args = np.copy, [((p,), {}) for p in pieces]
    elif label == "kestrune":
        call, args = kestrune.decode, [((s, n), {}) for s, n in zip(streams, sizes)]
    else:
        call, args = imagecodecs.lzw_decode, [((s,), {"out": n}) for s, n in zip(streams, sizes)]

    def run():
        for a, k in args:
            call(*a, **k)

    return run


def check(pieces, streams):
    """Both decoders must give back the input before anything is timed."""
    for p, s in zip(pieces, streams):
        if kestrune.decode(s, p.size).tobytes() != p.tobytes():
            raise SystemExit("kestrune.decode does not give back kestrune.encode's input")
        if imagecodecs.lzw_decode(s, out=p.size) != p.tobytes():
            raise SystemExit("imagecodecs.lzw_decode does not give back kestrune.encode's input")


def timed(calls, runs, target, settings=None):
    """Median seconds per call of each callable; the callables take turns run by run.

    settings maps a label to a context manager factory that each of that label's runs
    enters before its first call and leaves after its last, outside the time: the setting
    up a user does once (installing a codec), not once a call."""
    settings = settings or {}
    setting = lambda label: settings.get(label, contextlib.nullcontext)()
    loops = {}
    for label, call in calls.items():
        with setting(label):
            call()  # warm caches and page in the code
            t0 = time.perf_counter()
            call()
            loops[label] = max(1, round(target / max(time.perf_counter() - t0, 1e-7)))
    samples = {label: [] for label in calls}
    order = list(calls)
    for r in range(runs):
        for label in order if r % 2 == 0 else order[::-1]:
            call, n = calls[label], loops[label]
            with setting(label):
                t0 = time.perf_counter()
                for _ in range(n):
                    call()
                samples[label].append((time.perf_counter() - t0) / n)
    return {label: statistics.median(s) for label, s in samples.items()}


# ---------------------------------------------------------------------------------- memory


def _resident_kib():
    # smaps_rollup walks the page tables: exact, unlike the batched counters behind VmRSS/VmHWM.
    with open("/proc/self/smaps_rollup") as f:
        for line in f:
            if line.startswith("Rss:"):
                return int(line.split()[1])
    raise RuntimeError("no Rss in /proc/self/smaps_rollup")


# The memory child runs with an allocator that never gives memory back (no mmap below 32 MiB,
# no trimming), so its resident size after a call is the high-water mark of the call. Before
# the call, malloc_trim drops the free pages left by setting up, so that the call cannot reuse
# them unseen. No single block in this benchmark reaches 32 MiB.
MEMORY_CHILD_ENV = {
    "MALLOC_MMAP_THRESHOLD_": str(32 << 20),
    "MALLOC_TRIM_THRESHOLD_": str(1 << 40),
    "MALLOC_TOP_PAD_": "0",
    "MALLOC_ARENA_MAX": "1",
    "OPENBLAS_NUM_THREADS": "1",  # numpy need not start its thread pool here
}


def memory_child(folder, direction, label):
    """Runs in a fresh process: prints the call's peak resident KiB beyond what it held before."""
    folder = Path(folder)
    sizes = np.load(folder / "data_sizes.npy").tolist()
    if direction == "encode":
        data = np.fromfile(folder / "data.bin", np.uint8)
        pieces, streams = np.split(data, np.cumsum(sizes)[:-1]), None
    else:  # the decoder's input is the stream; it needs only the sizes of the data
        stream = np.fromfile(folder / "stream.bin", np.uint8)
        cuts = np.cumsum(np.load(folder / "stream_sizes.npy"))[:-1]
        pieces, streams = None, np.split(stream, cuts)
    call = operation(direction, label, pieces, sizes, streams)
    # numpy asks for huge pages on large blocks, which would count in 2 MiB steps.
    np._core.multiarray._set_madvise_hugepage(False)
    warm = np.frombuffer(b"warm up the code " * 64, np.uint8)
    operation(direction, label, [warm], [warm.size], [kestrune.encode(warm)])()
    gc.collect()
    gc.disable()
    ctypes.CDLL(None).malloc_trim(0)
    before = _resident_kib()
    call()
    print(_resident_kib() - before)


def measure_memory(rows, streams_of):
    """{(row index, direction, label): peak MiB}, one fresh process per figure; {} off glibc Linux."""
    if not (Path("/proc/self/smaps_rollup").exists() and hasattr(ctypes.CDLL(None), "malloc_trim")):
        print("peak memory not measured: needs Linux with glibc", file=sys.stderr)
        return {}
    env = {**os.environ, **MEMORY_CHILD_ENV}
    jobs = []
    with tempfile.TemporaryDirectory(prefix="kestrune-bench-") as tmp:
        for i, (_, _, pieces) in enumerate(rows):
            folder = Path(tmp) / str(i)
            folder.mkdir()
            streams = streams_of[i]
            np.concatenate(pieces).tofile(folder / "data.bin")
            np.concatenate(streams).tofile(folder / "stream.bin")
            np.save(folder / "data_sizes.npy", np.array([p.size for p in pieces]))
            np.save(folder / "stream_sizes.npy", np.array([s.size for s in streams]))
            for direction in LABELS:
                for label in ("kestrune", "imagecodecs"):
                    jobs.append(((i, direction, label), folder))

        def run(job):
            (i, direction, label), folder = job
            out = subprocess.run(
                [sys.executable, BENCH_SCRIPT, "--memory-child", str(folder), direction, label],
                env=env, capture_output=True, text=True, check=True,
            )
            return (i, direction, label), int(out.stdout.split()[-1]) / 1024

        workers = max(1, min(8, (os.cpu_count() or 2) // 2))
        with ThreadPoolExecutor(workers) as pool:
            return dict(pool.map(run, jobs))



def measure_codec(rows, streams_of, memory, runs, target):
    """[{"name", "kind", "bytes", "ratio", "peer_ratio", direction: {label: MB/s},
    direction + "_mem": {label: peak MiB or None}}], one per input row."""
    results = []
    gc.disable()
    try:
        for i, ((name, kind, pieces), streams) in enumerate(zip(rows, streams_of)):
            nbytes = sum(p.size for p in pieces)
            sizes = [p.size for p in pieces]
            r = {"name": name, "kind": kind, "bytes": nbytes,
                 "ratio": nbytes / sum(s.size for s in streams),
                 "peer_ratio": nbytes / sum(len(imagecodecs.lzw_encode(p)) for p in pieces)}
            for direction, labels in LABELS.items():
                calls = {label: operation(direction, label, pieces, sizes, streams)
                         for label in labels}
                seconds = timed(calls, runs, target)
                r[direction] = {label: nbytes / t / 1e6 for label, t in seconds.items()}
                progress(f"[{i + 1}/{len(rows)}] {direction} {name}: " + ", ".join(
                    f"{label} {speed:.0f} MB/s" for label, speed in r[direction].items()))
                r[direction + "_mem"] = {label: memory.get((i, direction, label))
                                         for label in ("kestrune", "imagecodecs")}
            results.append(r)
    finally:
        gc.enable()
    return results
