"""Shared inputs and stream helpers for the codec tests.

Every generator is seeded and returns bytes, so a failing case can be rebuilt
from its id alone.
"""

import os
import random

import numpy as np
import pytest

from lzw_model import CLEAR_CODE, END_CODE, FIRST_CODE, pack_codes


@pytest.fixture(scope="session")
def kestrune():
    return pytest.importorskip("kestrune")


# -- memory for the bigmem tests -------------------------------------------

# The decoder's test over 2 GiB holds its stream and its result at once: a
# peak of 4.1 GB resident, with room to spare.
BIGMEM_NEEDED = 4.5e9


def available_memory():
    """Bytes the system can give without swapping, or None where it cannot tell."""
    try:
        with open("/proc/meminfo") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    try:  # other systems, and kernels older than MemAvailable: free pages only
        return os.sysconf("SC_AVPHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    except (AttributeError, ValueError, OSError):
        return None


def bigmem_skip_reason():
    """Why the bigmem tests cannot run here, or None to run them.

    CI always runs them (a machine too small fails there instead), and so does
    a machine whose free memory cannot be told.
    """
    available = available_memory()
    if os.environ.get("CI") == "true" or available is None or available >= BIGMEM_NEEDED:
        return None
    return (f"needs about {BIGMEM_NEEDED / 1e9:.1f} GB of free memory, "
            f"{available / 1e9:.1f} GB available")


def pytest_report_header(config):
    reason = bigmem_skip_reason()
    if reason:
        return f"bigmem tests: skipped, {reason}"
    available = available_memory()
    free = "free memory unknown" if available is None else f"{available / 1e9:.1f} GB available"
    return f"bigmem tests: run ({free})"


def pytest_collection_modifyitems(config, items):
    reason = bigmem_skip_reason()
    if reason:
        for item in items:
            if "bigmem" in item.keywords:
                item.add_marker(pytest.mark.skip(reason=reason))


# -- inputs ----------------------------------------------------------------


def random_bytes(n, seed):
    return random.Random(seed).randbytes(n)


def text_like(n, seed):
    """Words of a small Zipf-distributed vocabulary, with spaces and newlines."""
    rng = random.Random(seed)
    letters = "etaoinshrdlucmfwypvbgkjqxz"
    vocab = [
        "".join(rng.choice(letters) for _ in range(rng.randint(1, 9)))
        for _ in range(400)
    ]
    weights = [1 / (i + 1) for i in range(len(vocab))]
    parts, total = [], 0
    while total < n:
        line = " ".join(rng.choices(vocab, weights, k=rng.randint(3, 14))) + "\n"
        parts.append(line)
        total += len(line)
    return "".join(parts).encode()[:n]


def _smooth_field(n_samples, seed, row=512):
    rng = np.random.default_rng(seed)
    rows = -(-n_samples // row)
    y, x = np.mgrid[0:rows, 0:row]
    field = 0.5 + 0.3 * np.sin(x / 31.0) * np.cos(y / 19.0) + 0.15 * (x / row)
    return np.clip(field + rng.normal(0, 0.01, field.shape), 0, 1).ravel()


def image8(n, seed):
    """Rows of a smooth 8-bit picture with a little noise."""
    return (_smooth_field(n, seed) * 255).astype(np.uint8).tobytes()[:n]


def image16(n, seed):
    """12-bit sensor values in little-endian 16-bit samples."""
    samples = (_smooth_field(n // 2 + 1, seed) * 4095).astype("<u2")
    return samples.tobytes()[:n]


def runs(n, seed):
    """Runs of one byte value, 1 to 600 bytes long."""
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < n:
        out += bytes([rng.randrange(256)]) * rng.randint(1, 600)
    return bytes(out[:n])


def mixture(n, seed):
    """Segments of 1 to 30 KB of the other kinds, back to back.

    The ratio changes with every switch between well and badly compressible
    data, and epochs end on the ratio as well as on a full table.
    """
    rng = random.Random(seed)
    kinds = [random_bytes, text_like, image8, image16, runs, zeros]
    out = bytearray()
    while len(out) < n:
        kind = rng.choice(kinds)
        out += kind(rng.randint(1000, 30000), rng.randrange(1 << 30))
    return bytes(out[:n])


def zeros(n, seed=0):
    return bytes(n)


def literal_run(n, seed):
    """n bytes in which no pair of neighbours occurs twice (up to 65536 bytes).

    The encoder then writes every byte as a single-byte code and defines one
    string per code but the last, so each width step and the table reset at
    4094 come at a known place in the stream.
    """
    rng = random.Random(seed)
    prev = rng.randrange(256)
    out, seen = [prev], set()
    while len(out) < n:
        free = [b for b in range(256) if (prev, b) not in seen]
        b = rng.choice(free) if free else None
        if b is None:
            raise ValueError("dead end; choose another seed or a shorter run")
        seen.add((prev, b))
        out.append(b)
        prev = b
    return bytes(out)


INPUT_KINDS = {
    "random": random_bytes,
    "text": text_like,
    "image8": image8,
    "image16": image16,
    "runs": runs,
    "mixture": mixture,
    "zeros": zeros,
}


# -- streams ---------------------------------------------------------------


def writer_width(defined):
    """Width of the encoder's codes once ``defined`` strings exist in the epoch."""
    next_code = FIRST_CODE + defined
    return 9 if next_code <= 511 else 10 if next_code <= 1023 else 11 if next_code <= 2047 else 12


def reader_stream(codes, wrap=False):
    """Pack codes at the widths a reader expects them.

    The reader defines a string for every code other than Clear and end that
    does not directly follow a Clear, and widens when its next free entry
    passes 510, 1022 and 2046. A (code, width) pair is packed at that width
    and counts like the code. A code too wide for its place is an error, or
    with ``wrap`` cut to its low bits.
    """
    packed = []
    width, free, after_clear = 9, FIRST_CODE, False
    for code in codes:
        if isinstance(code, tuple):
            packed.append(code)
            code = code[0]
        else:
            if code >> width:
                if not wrap:
                    raise ValueError(f"code {code} does not fit in {width} bits")
                code &= (1 << width) - 1
            packed.append((code, width))
        if code == CLEAR_CODE:
            width, free, after_clear = 9, FIRST_CODE, True
        elif code != END_CODE:
            if not after_clear:
                free += 1
                if free > (1 << width) - 2 and width < 12:
                    width += 1
            after_clear = False
    return pack_codes(packed)


class ArraySubclass(np.ndarray):
    """An ndarray subclass: the module takes any array, its subclasses too."""


def u8(data):
    """bytes as the one-dimensional uint8 array the module takes."""
    return np.frombuffer(data, np.uint8)


def as_bytes(result):
    """Bytes of a codec result, checking it is a one-dimensional uint8 array."""
    assert isinstance(result, np.ndarray)
    assert result.dtype == np.uint8 and result.ndim == 1
    return result.tobytes()
