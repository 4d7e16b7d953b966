"""The encoder on the inputs that strain a hashed string table, against imagecodecs.

    python benchmarks/encode_strain.py [--runs N] [--instructions] [--only TEXT]

Pin it to one core (taskset -c N). Every input is 256 KiB unless said otherwise:

- busy data of four kinds (float32 noise, random bytes, a 16-bit image's samples, text), 16 KiB
  of it, then a run of one byte value to the end: the run's strings all end in that byte and
  take consecutive codes, so they meet the busy data's strings in the table wherever the
  table puts them side by side. Runs of 0x00, 0x01, 0x20, 0x55, 0x80 and 0xFF, and with
  --all-bytes every value;
- random bytes for 16, 64 and 128 KiB, then zeros;
- edge tiles of every dtype: a tile of 256 x 256 samples whose right and bottom parts lie
  past the image and are zero, as TIFF writers pad them;
- masks (0/255 and 0/1 blocks), ramps (bytes counting up, 16-bit counting up), two
  alternating bytes, and the LZW segments of the files in tests/data, decoded and coded again.

The rows give MB/s of uncompressed data (10**6 bytes per second, medians of interleaved runs)
and kestrune / imagecodecs; with --instructions also callgrind's instructions per byte of one
kestrune.encode call (6 calls less 1, over 5), and each row's share of random bytes' count.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

SIZE = 256 << 10
BUSY = 16 << 10
RUN_BYTES = (0x00, 0x01, 0x20, 0x55, 0x80, 0xFF)
DATA = HERE.parent / "tests" / "data"


def busy(kind, nbytes, seed=11):
    rng = np.random.default_rng(seed)
    if kind == "float32 noise":
        return rng.standard_normal(nbytes // 4).astype(np.float32).tobytes()
    if kind == "random":
        return rng.integers(0, 256, nbytes, dtype=np.uint8).tobytes()
    if kind == "u16 image":
        walk = np.cumsum(rng.integers(-24, 25, nbytes // 2)) + 30000
        return np.clip(walk, 0, 65535).astype("<u2").tobytes()
    with open(os.__file__, "rb") as f:  # text: the standard library's os.py
        return (f.read() * 2)[:nbytes]


def edge_tile(dtype):
    """A 256 x 256 tile of which the image covers 100 x 180 samples; the rest is zero."""
    rng = np.random.default_rng(4)
    tile = np.zeros((256, 256), dtype)
    info = np.iinfo(dtype) if np.dtype(dtype).kind in "iu" else None
    if info is None:
        part = rng.standard_normal((100, 180)).astype(dtype)
    else:
        y, x = np.mgrid[0:100, 0:180]
        field = (np.sin(x / 17) + np.cos(y / 23)) * 0.25 + 0.5 + rng.normal(0, 0.01, x.shape)
        part = (info.min + field * (info.max - info.min) * 0.9).astype(dtype)
    tile[:100, :180] = part
    return tile.tobytes()


def masks():
    y, x = np.mgrid[0:512, 0:512]
    blobs = ((x - 200) ** 2 + (y - 260) ** 2 < 150**2) | ((x // 64 + y // 48) % 5 == 0)
    return {"mask 0/255 512x512": (blobs * 255).astype(np.uint8).tobytes(),
            "mask 0/1 512x512": blobs.astype(np.uint8).tobytes()}


def file_segments():
    """{name: bytes}: each file's LZW segments in tests/data, decoded with kestrune."""
    import tifffile

    import kestrune

    out = {}
    for path in sorted(DATA.glob("*.tif*")):
        with tifffile.TiffFile(path) as tif:
            pieces = []
            for page in tif.pages:
                if page.compression != 5:
                    continue
                size = page.shape and int(np.prod(page.shape)) * page.dtype.itemsize
                for offset, count in zip(page.dataoffsets, page.databytecounts):
                    tif.filehandle.seek(offset)
                    raw = np.frombuffer(tif.filehandle.read(count), np.uint8)
                    pieces.append(kestrune.decode(raw, size).tobytes())
        if pieces:
            out[f"file {path.name} ({len(pieces)} seg.)"] = b"".join(pieces)
    return out


def inputs(all_bytes=False):
    """[(name, bytes)] in the order of the table."""
    rows = []
    for kind in ("float32 noise", "random", "u16 image", "text"):
        for value in range(256) if all_bytes else RUN_BYTES:
            rows.append((f"{kind} 16K, then {value:#04x}",
                         busy(kind, BUSY) + bytes([value]) * (SIZE - BUSY)))
    for kib in (16, 64, 128):
        rows.append((f"random {kib}K, then zeros", busy("random", kib << 10) + bytes(SIZE - (kib << 10))))
    for dtype in ("u1", "u2", "i2", "u4", "f4", "f8"):
        rows.append((f"edge tile {np.dtype(dtype).name} 256x256", edge_tile(dtype)))
    rows += masks().items()
    rows.append(("ramp u8", bytes(range(256)) * (SIZE // 256)))
    rows.append(("ramp u16", np.arange(SIZE // 2, dtype="<u2").tobytes()))
    rows.append(("two bytes alternating", b"\x00\xff" * (SIZE // 2)))
    rows.append(("random", busy("random", SIZE)))
    rows += file_segments().items()
    return rows


def instructions_per_byte(data):
    """Callgrind's instructions of one kestrune.encode call on data, per byte."""
    counts = []
    with tempfile.TemporaryDirectory(prefix="kestrune-strain-") as folder:
        path = Path(folder) / "data.bin"
        path.write_bytes(data)
        for repeats in (1, 6):
            log = Path(folder) / f"{repeats}.log"
            subprocess.run(
                ["valgrind", "--tool=callgrind", f"--log-file={log}",
                 "--callgrind-out-file=/dev/null", sys.executable, __file__, "--child",
                 str(path), str(repeats)],
                env={**os.environ, "PYTHONHASHSEED": "0", "OPENBLAS_NUM_THREADS": "1"},
                check=True, stdout=subprocess.DEVNULL)
            counts.append(int(re.search(r"Collected : (\d+)", log.read_text()).group(1)))
    return (counts[1] - counts[0]) / 5 / len(data)


def child(path, repeats):
    import kestrune

    data = np.fromfile(path, np.uint8)
    for _ in range(int(repeats)):
        kestrune.encode(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=7, help="timed runs per library (default 7)")
    parser.add_argument("--instructions", action="store_true",
                        help="also count instructions per byte with callgrind (slow)")
    parser.add_argument("--all-bytes", action="store_true",
                        help="runs of every byte value after each kind of busy data")
    parser.add_argument("--only", help="only the rows whose name holds this text")
    parser.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        child(*args.child)
        return

    import imagecodecs

    import kestrune
    from report import machine, progress, table
    from timing import timed

    rows = [(n, d) for n, d in inputs(args.all_bytes) if not args.only or args.only in n]
    random_ipb = instructions_per_byte(busy("random", SIZE)) if args.instructions else None
    out = []
    for i, (name, data) in enumerate(rows):
        arr = np.frombuffer(data, np.uint8)
        stream = kestrune.encode(arr)
        if imagecodecs.lzw_decode(stream, out=arr.size) != data:
            raise SystemExit(f"{name}: imagecodecs does not decode kestrune's stream to the input")
        seconds = timed({"kestrune": lambda: kestrune.encode(arr),
                         "imagecodecs": lambda: imagecodecs.lzw_encode(arr)}, args.runs, 0.05)
        speed = {k: len(data) / t / 1e6 for k, t in seconds.items()}
        row = [name, f"{len(data) >> 10} KiB", f"{len(data) / stream.size:.2f}",
               f"{speed['kestrune']:.0f}", f"{speed['imagecodecs']:.0f}",
               f"{speed['kestrune'] / speed['imagecodecs']:.2f}"]
        if args.instructions:
            ipb = instructions_per_byte(data)
            row += [f"{ipb:.1f}", f"{ipb / random_ipb:.2f}"]
        out.append(row)
        progress(f"[{i + 1}/{len(rows)}] {'  '.join(row)}")
    header = ["input", "size", "ratio", "kestrune MB/s", "imagecodecs MB/s", "kestrune / ic"]
    if args.instructions:
        header += ["instr/byte", "of random's"]
    print(f"encode, straining inputs; {machine()}; medians of {args.runs} interleaved runs")
    print(table(header, out))
    ratios = sorted(float(r[5]) for r in out)
    print(f"\nkestrune / imagecodecs: lowest {ratios[0]:.2f}, median {ratios[len(ratios) // 2]:.2f}")


if __name__ == "__main__":
    main()
