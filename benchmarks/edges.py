"""Memory and time of kestrune at the edges of size: broadcast inputs and generous size bounds.

    python benchmarks/edges.py [--encode-bytes N]

Linux only (it reads /proc/self). Each figure comes from a fresh process:

- encode of a zero-stride view (one byte broadcast to N bytes, default 2**33): seconds and the
  peak resident memory the call adds;
- 100,000 results of a 23-byte stream decoded with size 2**31 - 1, 10**6 and its exact size,
  all kept: seconds, and the resident memory and memory mappings they add.
"""

import argparse
import subprocess
import sys
from pathlib import Path

# The kept results are measured by the script the tests check them with.
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
from kept_results import kept_results  # noqa: E402

ENCODE_CHILD = """if True:
    import resource, sys, time
    import numpy as np, kestrune

    view = np.broadcast_to(np.uint8(0), (int(sys.argv[1]),))
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    start = time.perf_counter()
    stream = kestrune.encode(view)
    seconds = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    print(seconds, peak, stream.nbytes)
    """

def child(script, *args):
    done = subprocess.run([sys.executable, "-c", script, *map(str, args)],
                          capture_output=True, text=True, check=True)
    return [float(x) for x in done.stdout.split()]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--encode-bytes", type=int, default=2**33, metavar="N")
    args = parser.parse_args()

    print("100,000 kept results of a 23-byte stream")
    print(f"{'size':>12} {'seconds':>8} {'kept':>8} {'MiB':>8} {'B each':>8} {'mappings':>9}")
    for label, size in (("exact", 0), ("10**6", 10**6), ("2**31 - 1", 2**31 - 1)):
        seconds, kept, kib, mappings = kept_results(size)
        print(f"{label:>12} {seconds:8.2f} {kept:8.0f} {kib / 1024:8.1f} "
              f"{kib * 1024 / kept:8.0f} {mappings:+9.0f}")

    print(f"\nencode of one byte broadcast to {args.encode_bytes:,} bytes")
    seconds, peak_kib, stream_bytes = child(ENCODE_CHILD, args.encode_bytes)
    print(f"{seconds:.1f} s, peak +{peak_kib / 1024:.1f} MiB, stream {stream_bytes:,.0f} bytes")


if __name__ == "__main__":
    main()
