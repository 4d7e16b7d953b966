"""Whole LZW TIFF files read and written through tifffile, with kestrune_tifffile and with
tifffile's own codec, with one worker thread and with tifffile's default threads."""

import io
import tempfile
from pathlib import Path

import numpy as np
import tifffile

import kestrune_tifffile
from inputs import elevation, made, mri, photo, synthetic_u16
from report import progress
from timing import timed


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


# Labels whose runs read and write with kestrune installed: once a run, outside the time,
# as a program installs it once and then reads and writes its files.
KESTRUNE_SETTINGS = {label: kestrune_tifffile.installed
                     for label, (codec, _) in FILE_LABELS.items() if codec == "kestrune"}


def file_operation(direction, label, path, image, options):
    _, workers = FILE_LABELS[label]
    if direction == "read":
        return lambda: tifffile.imread(path, maxworkers=workers)
    return lambda: tifffile.imwrite(io.BytesIO(), image, compression="lzw",
                                    maxworkers=workers, **options)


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
                seconds = timed(calls, runs, target, KESTRUNE_SETTINGS)
                r[direction] = {label: image.nbytes / t / 1e6 for label, t in seconds.items()}
            results.append(r)
    return results

