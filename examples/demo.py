"""Encode and decode a few kinds of data with kestrune and report how it went.

Run with:  python examples/demo.py
"""

import sys
import time
from pathlib import Path

import numpy as np

import kestrune

# The image maker of the tests and the benchmark.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from helpers import smooth_field  # noqa: E402


def image_like(rows=1024, cols=1024, seed=7):
    """An 8-bit greyscale picture: smooth shading and sensor noise."""
    return smooth_field((rows, cols), seed, 255, noise=0.008).astype(np.uint8)


def text_like(size=1 << 20):
    words = (
        "strip tile sample pixel offset count width height rows image "
        "compression predictor plane photometric resolution unit "
    ).split()
    rng = np.random.default_rng(11)
    text = " ".join(rng.choice(words, size // 6))
    return np.frombuffer(text.encode()[:size], dtype=np.uint8)


def random_bytes(size=1 << 20):
    return np.random.default_rng(3).integers(0, 256, size, dtype=np.uint8)


def best_time(function, *args, repeat=5):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        result = function(*args)
        best = min(best, time.perf_counter() - start)
    return best, result


def main():
    samples = {
        "image (1024x1024 uint8)": image_like(),
        "text (1 MiB)": text_like(),
        "random bytes (1 MiB)": random_bytes(),
    }
    print(f"{'data':26} {'input':>10} {'stream':>10} {'ratio':>7} "
          f"{'encode MB/s':>12} {'decode MB/s':>12}  round trip")
    for name, array in samples.items():
        size = array.nbytes
        encode_time, stream = best_time(kestrune.encode, array)
        decode_time, decoded = best_time(kestrune.decode, stream, size)
        same = decoded.tobytes() == array.tobytes()
        print(f"{name:26} {size:>10} {stream.size:>10} {size / stream.size:>7.2f} "
              f"{size / encode_time / 1e6:>12.0f} {size / decode_time / 1e6:>12.0f}  "
              f"{'ok' if same else 'MISMATCH'}")
        if not same:
            raise SystemExit(f"{name}: the stream did not decode to its input")


if __name__ == "__main__":
    main()
