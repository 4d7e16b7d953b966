"""Instructions per input byte of kestrune's and imagecodecs' encoders and decoders, counted by
valgrind's callgrind.

    python benchmarks/instructions.py [--jobs N] [--direction D ...] [--input NAME ...]

Wall-clock figures move with whatever else the machine runs; instruction counts do not. Each
figure here comes from two runs of a fresh interpreter under callgrind that differ only in how
often they make the same call, once and six times: (instructions of 6 calls - of 1) / 5 is the
cost of one call; start-up, imports, making the input and its stream cancel out. Divided by
the uncompressed length it is instructions per byte; divided by the codes in the stream, per
code. Both encoders read the same input; both decoders read the stream kestrune wrote, given
the output size.

The inputs are made here from fixed seeds, so that every machine codes the same bytes:

- random: 1 MiB of uniformly random bytes; strings of one or two bytes, the per-code cost
  at its plainest.
- noisy: an 8-bit image of 1024 rows, each a random walk (steps of -4..4), as noisy sensor
  data: short strings, as in photos.
- photo-like: an 8-bit 1024 x 1024 smooth surface with a little Gaussian noise, the statistics
  of a camera image: longer strings.
- image12: 12-bit samples of a 1024 x 512 smooth surface with a little noise, in little-endian
  16-bit words, as a 12-bit sensor's TIFF holds them: a high byte that repeats beside a low
  byte that does not, the data on which a poorly spread string table probes longest.
- text: the first 1 MiB of the standard library's own .py files (the same bytes for one
  Python version).

Needs valgrind on PATH. Runs one callgrind process per job at a time (default 2); the counts do
not depend on how busy the machine is.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np

LIBRARIES = ("kestrune", "imagecodecs")
DIRECTIONS = ("encode", "decode")
REPEATS = (1, 6)  # calls per run: the difference is 5 calls


def random_bytes():
    return np.random.default_rng(3).integers(0, 256, 1 << 20, dtype=np.uint8)


def noisy_image():
    rng = np.random.default_rng(5)
    steps = rng.integers(-4, 5, (1024, 1024))
    steps[:, 0] = rng.integers(0, 256, 1024)  # each row starts at a random level
    return (np.cumsum(steps, axis=1) % 256).astype(np.uint8)


def photo_like():
    rng = np.random.default_rng(1)
    y, x = np.mgrid[0:1024, 0:1024]
    field = 0.45 + 0.3 * np.sin(x / 57.0) * np.cos(y / 41.0) + 0.2 * (x + y) / 2048
    return (np.clip(field + rng.normal(0, 0.006, field.shape), 0, 1) * 255).astype(np.uint8)


def image12():
    rng = np.random.default_rng(7)
    y, x = np.mgrid[0:1024, 0:512]
    field = 0.45 + 0.3 * np.sin(x / 57.0) * np.cos(y / 41.0) + 0.2 * (x + y) / 1536
    return (np.clip(field + rng.normal(0, 0.002, field.shape), 0, 1) * 4095).astype("<u2")


def text():
    out, total = [], 0
    for path in sorted(Path(os.__file__).parent.glob("*.py")):
        out.append(path.read_bytes())
        total += len(out[-1])
        if total >= 1 << 20:
            break
    return np.frombuffer(b"".join(out)[: 1 << 20], np.uint8)


INPUTS = {"random": random_bytes, "noisy": noisy_image, "photo-like": photo_like,
          "image12": image12, "text": text}


def input_and_stream(name):
    import kestrune

    data = np.frombuffer(np.ascontiguousarray(INPUTS[name]()).tobytes(), np.uint8)
    return data, kestrune.encode(data)


def count_codes(stream):
    """Codes in a stream up to and including its end code, by the rules of the widths."""
    bits = np.unpackbits(np.frombuffer(stream.tobytes(), np.uint8))
    weights = {w: 1 << np.arange(w - 1, -1, -1) for w in range(9, 13)}
    position, width, next_code, codes = 0, 9, 258, 0
    previous = None
    while position + width <= bits.size:
        code = int(bits[position : position + width] @ weights[width])
        position += width
        codes += 1
        if code == 257:
            break
        if code == 256:
            width, next_code, previous = 9, 258, None
            continue
        if previous is not None:
            next_code += 1
        previous = code
        if next_code + 1 >= (1 << width) and width < 12:
            width += 1
    return codes


def child(direction, library, name, repeats):
    """Runs under callgrind: makes the input and its stream, then makes one call `repeats` times."""
    data, stream = input_and_stream(name)
    if library == "kestrune":
        import kestrune

        calls = {"encode": lambda: kestrune.encode(data),
                 "decode": lambda: kestrune.decode(stream, data.size)}
    else:
        import imagecodecs

        calls = {"encode": lambda: imagecodecs.lzw_encode(data),
                 "decode": lambda: imagecodecs.lzw_decode(stream, out=data.size)}
    call = calls[direction]
    for _ in range(repeats):
        call()


def instructions(direction, library, name, repeats, folder):
    """Instructions callgrind counts for one child run."""
    log = Path(folder) / f"{direction}-{library}-{name}-{repeats}.log"
    env = {**os.environ, "PYTHONHASHSEED": "0", "OPENBLAS_NUM_THREADS": "1",
           "OMP_NUM_THREADS": "1"}
    subprocess.run(
        ["valgrind", "--tool=callgrind", f"--log-file={log}", "--callgrind-out-file=/dev/null",
         sys.executable, __file__, "--child", direction, library, name, str(repeats)],
        env=env, check=True, stdout=subprocess.DEVNULL,
    )
    found = re.search(r"Collected : (\d+)", log.read_text())
    if found is None:
        raise SystemExit(f"no instruction count in {log}")
    return int(found.group(1))


def check(names):
    """Both decoders must give back every input, and both encoders write streams that decode
    to it, before anything is counted."""
    import imagecodecs
    import kestrune

    facts = {}
    for name in names:
        data, stream = input_and_stream(name)
        if kestrune.decode(stream, data.size).tobytes() != data.tobytes():
            raise SystemExit(f"{name}: kestrune.decode does not give back the input")
        if imagecodecs.lzw_decode(stream, out=data.size) != data.tobytes():
            raise SystemExit(f"{name}: imagecodecs.lzw_decode does not give back the input")
        if imagecodecs.lzw_decode(imagecodecs.lzw_encode(data), out=data.size) != data.tobytes():
            raise SystemExit(f"{name}: imagecodecs.lzw_encode does not keep the input")
        facts[name] = (data.size, stream.size, count_codes(stream))
    return facts


def print_table(direction, names, libraries, facts, counts):
    print(f"\n{direction}")
    header = ["input", "bytes", "codes", "bytes/code"]
    for lib in libraries:
        header += [f"{lib} /byte", f"{lib} /code"]
    if len(libraries) == 2:
        header.append("kestrune / imagecodecs")
    rows = []
    for name in names:
        size, _, codes = facts[name]
        row = [name, str(size), str(codes), f"{size / codes:.2f}"]
        per_byte = {}
        for lib in libraries:
            one_call = (counts[direction, lib, name, REPEATS[1]]
                        - counts[direction, lib, name, REPEATS[0]]) / (REPEATS[1] - REPEATS[0])
            per_byte[lib] = one_call / size
            row += [f"{one_call / size:.1f}", f"{one_call / codes:.1f}"]
        if len(libraries) == 2:
            row.append(f"{per_byte['kestrune'] / per_byte['imagecodecs']:.2f}")
        rows.append(row)
    widths = [max(len(c) for c in col) for col in zip(header, *rows)]
    for cells in [header, ["-" * w for w in widths], *rows]:
        print("  ".join(c.ljust(w) if j == 0 else c.rjust(w)
                        for j, (c, w) in enumerate(zip(cells, widths))))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--jobs", type=int, default=2, help="callgrind runs at a time (default 2)")
    parser.add_argument("--direction", action="append", choices=DIRECTIONS,
                        help="only this direction (repeatable; default both)")
    parser.add_argument("--input", action="append", choices=list(INPUTS),
                        help="only this input (repeatable; default all)")
    parser.add_argument("--library", action="append", choices=LIBRARIES,
                        help="only this library (repeatable; default both)")
    parser.add_argument("--child", nargs=4, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        direction, library, name, repeats = args.child
        child(direction, library, name, int(repeats))
        return

    directions = args.direction or list(DIRECTIONS)
    names = args.input or list(INPUTS)
    libraries = args.library or list(LIBRARIES)
    facts = check(names)
    jobs = [(d, lib, name, r) for d in directions for name in names for lib in libraries
            for r in REPEATS]
    with tempfile.TemporaryDirectory(prefix="kestrune-instructions-") as folder:
        with ThreadPoolExecutor(max(1, args.jobs)) as pool:
            counts = dict(zip(jobs, pool.map(lambda job: instructions(*job, folder), jobs)))

    import platform
    from importlib import metadata

    versions = ", ".join(f"{lib} {metadata.version(lib)}" for lib in libraries)
    print(f"callgrind instructions per call, (6 calls - 1 call) / 5, per uncompressed byte and "
          f"per code of kestrune's stream; Python {platform.python_version()} "
          f"{platform.machine()}, numpy {np.__version__}, {versions}")
    for direction in directions:
        print_table(direction, names, libraries, facts, counts)


if __name__ == "__main__":
    main()
