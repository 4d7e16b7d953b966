"""The inputs of the benchmarks: real images that matplotlib ships, synthetic images, text,
random bytes, zeros and strips, each as the arrays one call or one call each takes."""

import os
import sys
from pathlib import Path

import numpy as np

from report import progress

# The synthetic images come from the makers the tests use.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from helpers import smooth_field  # noqa: E402

STRIP_BYTES = 8192
STRIP_COUNT = 300
# Strips so short that the fixed cost of a call, not the coding, is what is measured.
SHORT_STRIP_BYTES = 28


# ---------------------------------------------------------------------------------- inputs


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


def strips(strip_bytes=STRIP_BYTES):
    """A camera-like 8-bit image cut into STRIP_COUNT strips, as a TIFF writer cuts it."""
    img = smooth_field((-(-STRIP_COUNT * strip_bytes // 2048), 2048), 7, 255, noise=0.006)
    return np.split(img.astype(np.uint8).reshape(-1)[: STRIP_COUNT * strip_bytes], STRIP_COUNT)


def synthetic_u16():
    return smooth_field((1024, 1024), 2, 4095, noise=0.002).astype(np.uint16)



# name, kind, maker; the maker returns an array (one call) or a list of arrays (one call each).
INPUTS = [
    ("photo_rgb8 (grace_hopper.jpg)", "image", photo),
    ("mri_u16 (s1045.ima.gz)", "image", mri),
    ("dem_i16 (jacksboro_fault_dem)", "image", elevation),
    ("synthetic_u8 1024x1024", "image",
     lambda: smooth_field((1024, 1024), 1, 255, noise=0.006).astype(np.uint8)),
    ("synthetic_u16 1024x1024", "image", synthetic_u16),
    ("text (stdlib .py) 1 MiB", "text", text),
    ("random 1 MiB", "random",
     lambda: np.random.default_rng(3).integers(0, 256, 1 << 20, dtype=np.uint8)),
    ("zeros 8 MiB", "run", lambda: np.zeros(8 << 20, np.uint8)),
    (f"strips {STRIP_COUNT}x8KiB (a call each)", "image", strips),
    (f"strips {STRIP_COUNT}x{SHORT_STRIP_BYTES}B (a call each)", "image",
     lambda: strips(SHORT_STRIP_BYTES)),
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
