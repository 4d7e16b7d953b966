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

KEPT_CHILD = """if True:
    import sys, time
    import numpy as np, kestrune

    def resident_kib_and_mappings():
        with open("/proc/self/status") as status:
            kib = next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
        with open("/proc/self/maps") as maps:
            return kib, sum(1 for _ in maps)

    data = np.frombuffer(b"a strip of 23 bytes ...", np.uint8)
    stream = kestrune.encode(data)
    size = int(sys.argv[1]) or data.size
    before = resident_kib_and_mappings()
    start = time.perf_counter()
    kept = []
    try:
        for _ in range(100_000):
            kept.append(kestrune.decode(stream, size))
    except MemoryError:
        pass
    seconds = time.perf_counter() - start
    after = resident_kib_and_mappings()
    print(seconds, len(kept), after[0] - before[0], after[1] - before[1])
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
        seconds, kept, kib, mappings = child(KEPT_CHILD, size)
        print(f"{label:>12} {seconds:8.2f} {kept:8.0f} {kib / 1024:8.1f} "
              f"{kib * 1024 / kept:8.0f} {mappings:+9.0f}")

    print(f"\nencode of one byte broadcast to {args.encode_bytes:,} bytes")
    seconds, peak_kib, stream_bytes = child(ENCODE_CHILD, args.encode_bytes)
    print(f"{seconds:.1f} s, peak +{peak_kib / 1024:.1f} MiB, stream {stream_bytes:,.0f} bytes")


if __name__ == "__main__":
    main()
