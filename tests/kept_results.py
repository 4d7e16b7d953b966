"""What 100,000 kept results of a 23-byte stream, decoded with one size, cost.

    python tests/kept_results.py SIZE      # SIZE 0 is the stream's exact size

Run as a script it decodes the stream 100,000 times in its own process, keeps every
result, checks that each holds the 23 bytes, and prints the seconds the calls took, the
results kept (fewer when memory ran out), and the resident KiB and memory mappings they
added. kept_results(size) runs it in a fresh process and returns those four figures.

Linux only: it reads /proc/self. Plain Python and numpy, no pytest: tests/test_decode.py
checks the figures and benchmarks/edges.py prints them.
"""

import subprocess
import sys
import time
from typing import NamedTuple

import numpy as np

import kestrune

CALLS = 100_000
DATA = b"a strip of 23 bytes ..."


class KeptResults(NamedTuple):
    seconds: float
    kept: int
    kib: int  # resident memory added
    mappings: int  # memory mappings added


def kept_results(size):
    """The KeptResults of decoding with `size` (0: the exact size), from a fresh process."""
    done = subprocess.run([sys.executable, __file__, str(size)], capture_output=True, text=True)
    if done.returncode != 0:
        raise RuntimeError(f"{__file__} {size} failed:\n{done.stderr}")
    seconds, kept, kib, mappings = done.stdout.split()
    return KeptResults(float(seconds), int(kept), int(kib), int(mappings))


def resident_kib_and_mappings():
    with open("/proc/self/status") as status:
        kib = next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
    with open("/proc/self/maps") as maps:
        return kib, sum(1 for _ in maps)


def measure(size):
    data = np.frombuffer(DATA, np.uint8)
    stream = kestrune.encode(data)
    size = size or data.size
    before = resident_kib_and_mappings()
    start = time.perf_counter()
    kept = []
    try:
        for _ in range(CALLS):
            kept.append(kestrune.decode(stream, size))
    except MemoryError:
        pass
    seconds = time.perf_counter() - start
    after = resident_kib_and_mappings()
    if not all(result.tobytes() == DATA for result in kept):
        sys.exit("a kept result does not hold the stream's bytes")
    print(seconds, len(kept), after[0] - before[0], after[1] - before[1])


if __name__ == "__main__":
    measure(int(sys.argv[1]))
