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
import ctypes
import gc
import io
import os
import platform
import statistics
import subprocess
import sys
import tempfile
import time
from concurrent.futures import ThreadPoolExecutor
from importlib import metadata
from pathlib import Path

import imagecodecs
import numpy as np
import tifffile

import kestrune
import kestrune_tifffile

STRIP_BYTES = 8192
STRIP_COUNT = 300


# ---------------------------------------------------------------------------------- inputs


def smooth_field(shape, noise, seed):
    """A smooth surface in [0, 1] with Gaussian noise: the statistics of a camera image."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0 : shape[0], 0 : shape[1]]
    field = 0.45 + 0.3 * np.sin(x / 57.0) * np.cos(y / 41.0) + 0.2 * (x + y) / sum(shape)
    return np.clip(field + rng.normal(0, noise, shape), 0, 1)


def sample_data(name):
    """A sample file of matplotlib, or None where this version does not ship it."""
    from matplotlib import cbook

    try:
        return cbook.get_sample_data(name, asfileobj=False)
    except (OSError, ValueError):
        return None


def photo():
    path = sample_data("grace_hopper.jpg")
    if path is None:
        return None
    from PIL import Image  # matplotlib depends on Pillow and reads JPEG through it

    with Image.open(path) as im:
        return np.asarray(im.convert("RGB"))


def mri():
    path = sample_data("s1045.ima.gz")
    if path is None:
        return None
    import gzip

    # A raw 256 x 256 slice of 16-bit big-endian samples, kept in that byte order as a
    # big-endian TIFF would hold it.
    with gzip.open(path) as f:
        return np.frombuffer(f.read(), ">u2").reshape(256, 256)


def elevation():
    path = sample_data("jacksboro_fault_dem.npz")
    if path is None:
        return None
    with np.load(path) as dem:
        return dem["elevation"]


def text(nbytes=1 << 20):
    """Real text that every Python installation ships: the standard library's own modules."""
    out, total = [], 0
    for path in sorted(Path(os.__file__).parent.glob("*.py")):
        out.append(path.read_bytes())
        total += len(out[-1])
        if total >= nbytes:
            break
    return np.frombuffer(b"".join(out)[:nbytes], np.uint8)


def strips():
    """A camera-like 8-bit image cut into strips of 8 KiB, as a TIFF writer cuts it."""
    img = (smooth_field((STRIP_COUNT * STRIP_BYTES // 2048, 2048), 0.006, 7) * 255).astype(np.uint8)
    return np.split(img.reshape(-1), STRIP_COUNT)


# name, kind, maker; the maker returns an array (one call) or a list of arrays (one call each).
INPUTS = [
    ("photo_rgb8 (grace_hopper.jpg)", "image", photo),
    ("mri_u16 (s1045.ima.gz)", "image", mri),
    ("dem_i16 (jacksboro_fault_dem)", "image", elevation),
    ("synthetic_u8 1024x1024", "image",
     lambda: (smooth_field((1024, 1024), 0.006, 1) * 255).astype(np.uint8)),
    ("synthetic_u16 1024x1024", "image",
     lambda: (smooth_field((1024, 1024), 0.002, 2) * 4095).astype(np.uint16)),
    ("text (stdlib .py) 1 MiB", "text", text),
    ("random 1 MiB", "random",
     lambda: np.random.default_rng(3).integers(0, 256, 1 << 20, dtype=np.uint8)),
    ("zeros 8 MiB", "run", lambda: np.zeros(8 << 20, np.uint8)),
    (f"strips {STRIP_COUNT}x8KiB (a call each)", "image", strips),
]


def made(name, make):
    """What the maker returns, or None, said on stderr, where matplotlib lacks its sample."""
    data = make()
    if data is None:
        progress(f"skipped {name}: not in this matplotlib")
    return data


def load_inputs():
    """[(name, kind, pieces)] where pieces is a list of 1-D uint8 arrays, one call each."""
    rows = []
    for name, kind, make in INPUTS:
        data = made(name, make)
        if data is None:
            continue
        pieces = data if isinstance(data, list) else [data]
        pieces = [np.frombuffer(np.ascontiguousarray(p).tobytes(), np.uint8) for p in pieces]
        rows.append((name, kind, pieces))
    return rows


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


def timed(calls, runs, target):
    """Median seconds per call of each callable; the callables take turns run by run."""
    loops = {}
    for label, call in calls.items():
        call()  # warm caches and page in the code
        t0 = time.perf_counter()
        call()
        loops[label] = max(1, round(target / max(time.perf_counter() - t0, 1e-7)))
    samples = {label: [] for label in calls}
    order = list(calls)
    for r in range(runs):
        for label in order if r % 2 == 0 else order[::-1]:
            call, n = calls[label], loops[label]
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
                [sys.executable, __file__, "--memory-child", str(folder), direction, label],
                env=env, capture_output=True, text=True, check=True,
            )
            return (i, direction, label), int(out.stdout.split()[-1]) / 1024

        workers = max(1, min(8, (os.cpu_count() or 2) // 2))
        with ThreadPoolExecutor(workers) as pool:
            return dict(pool.map(run, jobs))


# ------------------------------------------------------------------------------ whole files


def synthetic_u16():
    return (smooth_field((1024, 1024), 0.002, 2) * 4095).astype(np.uint16)


# name, maker, imwrite options; every layout cuts segments of 16 KiB or more, the size from
# which tifffile decodes LZW segments in threads.
TIFF_FILES = [
    ("photo rgb8, strips of 16 rows", photo, dict(rowsperstrip=16, predictor=False)),
    ("photo rgb8, strips, predictor 2", photo, dict(rowsperstrip=16, predictor=2)),
    ("photo rgb8, tiles 128x128, pred. 2", photo, dict(tile=(128, 128), predictor=2)),
    ("mri u16 big-endian, strips", mri, dict(rowsperstrip=32, predictor=False, byteorder=">")),
    ("dem i16, tiles 128x128, pred. 2", elevation, dict(tile=(128, 128), predictor=2)),
    ("synthetic u16 1024x1024, strips, pred. 2", synthetic_u16,
     dict(rowsperstrip=16, predictor=2)),
]

# label: (codec, worker threads); None is tifffile's default.
FILE_LABELS = {
    "kestrune": ("kestrune", 1),
    "imagecodecs": ("imagecodecs", 1),
    "imagecodecs threads": ("imagecodecs", None),
    "kestrune threads": ("kestrune", None),
}


def with_codec(codec, work):
    if codec == "imagecodecs":
        return work

    def run():
        with kestrune_tifffile.installed():
            work()

    return run


def file_operation(direction, label, path, image, options):
    codec, workers = FILE_LABELS[label]
    if direction == "read":
        work = lambda: tifffile.imread(path, maxworkers=workers)
    else:
        work = lambda: tifffile.imwrite(io.BytesIO(), image, compression="lzw",
                                        maxworkers=workers, **options)
    return with_codec(codec, work)


def make_tiff_files(folder):
    """[(name, path, image, options)]: LZW TIFF files written by tifffile with its own codec."""
    files = []
    for name, make, options in TIFF_FILES:
        image = made(name, make)
        if image is None:
            continue
        path = Path(folder) / f"{len(files)}.tif"
        tifffile.imwrite(path, image, compression="lzw", **options)
        files.append((name, path, image, options))
    return files


def check_files(files):
    """Both codecs must read every file back, and read kestrune's files, before timing."""
    for name, path, image, options in files:
        written = io.BytesIO()
        with kestrune_tifffile.installed():
            ours = tifffile.imread(path)
            tifffile.imwrite(written, image, compression="lzw", **options)
        if not (np.array_equal(ours, image) and np.array_equal(tifffile.imread(io.BytesIO(written.getvalue())), image)):
            raise SystemExit(f"{name}: kestrune_tifffile does not give back the image")


def measure_files(runs, target):
    """[{"name", "bytes", "segments", "read": {label: MB/s}, "write": {label: MB/s}}]."""
    results = []
    with tempfile.TemporaryDirectory(prefix="kestrune-bench-files-") as tmp:
        files = make_tiff_files(tmp)
        check_files(files)
        for name, path, image, options in files:
            progress(f"whole files: {name}")
            with tifffile.TiffFile(path) as tif:
                segments = len(tif.pages[0].dataoffsets)
            r = {"name": name, "bytes": image.nbytes, "segments": segments}
            for direction in ("read", "write"):
                calls = {label: file_operation(direction, label, path, image, options)
                         for label in FILE_LABELS}
                seconds = timed(calls, runs, target)
                r[direction] = {label: image.nbytes / t / 1e6 for label, t in seconds.items()}
            results.append(r)
    return results


def print_file_level(runs, target):
    results = measure_files(runs, target)
    print(f"\nwhole LZW TIFF files through tifffile {tifffile.__version__}: kestrune_tifffile "
          f"against tifffile's own codec, one thread each, and tifffile's default threads "
          f"(up to {tifffile.TIFF.MAXWORKERS} here)")
    header = ["file", "MiB", "segments", "kestrune", "imagecodecs", "vs peer",
              "imagecodecs threads", "kestrune threads"]
    for direction in ("read", "write"):
        print(f"\n{direction} (MB/s of pixels)")
        print(table(header, [
            [r["name"], f"{r['bytes'] / 2**20:.2f}", r["segments"]]
            + [f"{r[direction]['kestrune']:.0f}", f"{r[direction]['imagecodecs']:.0f}",
               f"{r[direction]['kestrune'] / r[direction]['imagecodecs']:.2f}x",
               f"{r[direction]['imagecodecs threads']:.0f}",
               f"{r[direction]['kestrune threads']:.0f}"]
            for r in results
        ]))


# ---------------------------------------------------------------------------------- report


def machine():
    model = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass

    def version(dist):
        try:
            return metadata.version(dist)
        except metadata.PackageNotFoundError:
            return "?"

    return (
        f"{model}, {os.cpu_count()} logical CPUs, {platform.system()} {platform.machine()}; "
        f"Python {platform.python_version()}, numpy {np.__version__}, "
        f"kestrune {version('kestrune')}, imagecodecs {version('imagecodecs')}"
    )


def table(header, rows):
    widths = [max(len(str(c)) for c in col) for col in zip(header, *rows)]
    fmt = lambda cells: "  ".join(
        str(c).ljust(w) if j == 0 else str(c).rjust(w) for j, (c, w) in enumerate(zip(cells, widths))
    )
    return "\n".join([fmt(header), fmt(["-" * w for w in widths]), *map(fmt, rows)])


def chart(path, results, title):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from matplotlib.ticker import FuncFormatter

    names = [r["name"] for r in results]
    smallest = min(v for r in results for d in ("encode", "decode") for v in r[d].values())
    left = 10 ** np.floor(np.log10(smallest))
    y = np.arange(len(names))
    fig, axes = plt.subplots(1, 2, figsize=(14, 0.55 * len(names) + 2), sharey=True)
    bars = {
        "encode": [("kestrune", "#1f77b4"), ("imagecodecs", "#ff7f0e")],
        "decode": [("kestrune", "#1f77b4"), ("imagecodecs", "#ff7f0e"), ("copy", "#bbbbbb")],
    }
    for ax, (direction, series) in zip(axes, bars.items()):
        h = 0.8 / len(series)
        for k, (label, colour) in enumerate(series):
            values = [r[direction][label] for r in results]
            ax.barh(y + (k - (len(series) - 1) / 2) * h, values, h, label=label, color=colour)
        for yi, r in zip(y, results):
            speedup = r[direction]["kestrune"] / r[direction]["imagecodecs"]
            ax.annotate(f"{speedup:.2f}x", (r[direction]["kestrune"], yi - (len(series) - 1) / 2 * h),
                        xytext=(3, 0), textcoords="offset points", va="center", fontsize=7)
        ax.set_xscale("log")
        # Bars on a log axis start at its left edge: put that edge on a decade below every bar
        # so that the lengths compare across the two panels.
        ax.set_xlim(left=left)
        ax.xaxis.set_major_formatter(FuncFormatter(lambda v, _: f"{v:g}"))
        ax.set_xlabel(f"{direction}: MB/s of uncompressed data (log scale)")
        ax.grid(axis="x", which="both", alpha=0.3)
        ax.legend(loc="lower center", bbox_to_anchor=(0.5, 1.0), ncol=3, frameon=False)
    axes[0].set_yticks(y, names)
    axes[0].invert_yaxis()
    fig.suptitle(title, fontsize=9)
    fig.tight_layout()
    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)


def progress(message):
    """A line on stderr while the benchmark runs; the tables go to stdout."""
    print(message, file=sys.stderr, flush=True)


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

    title = f"kestrune vs imagecodecs LZW, median of {runs} runs. {machine()}"
    print(title)
    print("MB/s of uncompressed data; peak = MiB resident beyond the input, result included.\n")
    mib = lambda x: "n/a" if x is None else f"{x:.2f}"
    print("encode")
    print(table(
        ["input", "kind", "MiB", "kestrune", "imagecodecs", "vs peer", "ratio", "peer ratio",
         "peak", "peer peak"],
        [[r["name"], r["kind"], mib(r["bytes"] / 2**20), f"{r['encode']['kestrune']:.0f}",
          f"{r['encode']['imagecodecs']:.0f}",
          f"{r['encode']['kestrune'] / r['encode']['imagecodecs']:.2f}x",
          f"{r['ratio']:.2f}", f"{r['peer_ratio']:.2f}",
          mib(r["encode_mem"]["kestrune"]), mib(r["encode_mem"]["imagecodecs"])] for r in results],
    ))
    print("\ndecode (output size given; both decode kestrune's stream)")
    print(table(
        ["input", "kind", "MiB", "kestrune", "imagecodecs", "vs peer", "copy", "vs copy",
         "peer vs copy", "peak", "peer peak"],
        [[r["name"], r["kind"], mib(r["bytes"] / 2**20), f"{r['decode']['kestrune']:.0f}",
          f"{r['decode']['imagecodecs']:.0f}",
          f"{r['decode']['kestrune'] / r['decode']['imagecodecs']:.2f}x",
          f"{r['decode']['copy']:.0f}",
          f"{r['decode']['kestrune'] / r['decode']['copy']:.3f}",
          f"{r['decode']['imagecodecs'] / r['decode']['copy']:.3f}",
          mib(r["decode_mem"]["kestrune"]), mib(r["decode_mem"]["imagecodecs"])] for r in results],
    ))
    print_file_level(runs, target)
    if args.out:
        chart(args.out, results, title)
        print(f"\nchart: {args.out}")
    progress(f"done in {time.perf_counter() - started:.0f} s")


if __name__ == "__main__":
    main()
