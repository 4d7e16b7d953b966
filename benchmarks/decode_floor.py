"""The decoder against imagecodecs and against the floor of any LZW decoder: reading the codes.

    python benchmarks/decode_floor.py [--runs N] [--only TEXT]

Pin it to one core (taskset -c N). The floor is a C loop built here with the system's C
compiler at -O2, the flags of the module: it reads the codes of a stream, 9 to 12 bits most
significant bit first from one 64-bit load each, follows the widths as a reader must (a
Clear code starts again at 9 bits, the width grows one code early) and adds the codes up so
that none is skipped, and does nothing else: no table, no output. No decoder can take less
work per code than that, so kestrune's share of it, floor time / kestrune time, is how much
of a decoder's time is more than the bits themselves.

A second loop, the writing floor, also writes each code's bytes into an output block as a
decoder does (one 8-byte store for a string of up to 8 bytes, 16-byte stores up to 64, memset
beyond) and moves on by the string's length, known beforehand: a decoder's reading and
writing without its table. kestrune's share of it is how much of its time the table takes.

Every decoder reads the same streams, given the output size: the LZW segments of the files in
tests/data as their writers made them (third-party encoders), and kestrune's streams of
matplotlib's sample images, synthetic images, 300 strips of 8 KiB (a call each), text, random
bytes and runs of zeros from 16 KiB to 8 MiB. MB/s is of uncompressed data (10**6 bytes per
second), medians of interleaved runs. A last line gives the time of one call on a stream of
28 bytes, the fixed cost of a call, for both libraries.
"""

import argparse
import ctypes
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
DATA = HERE.parent / "tests" / "data"

FLOOR_SOURCE = r"""
#include <stdint.h>
#include <string.h>

/* The 64 bits of s from bit pos on, most significant first: a code of `width` bits there is
   the top `width` of them. */
static inline uint64_t bits_at(const uint8_t *s, uint64_t pos) {
    uint64_t word;
    memcpy(&word, s + (pos >> 3), 8);
    return __builtin_bswap64(word) << (pos & 7);
}

/* The codes of each stream, read and added up, `repeats` times over; streams[i] has 8 zero
   bytes behind it. */
uint64_t read_codes(const uint8_t *const *streams, const int64_t *lengths, int64_t count,
                    int64_t repeats, int64_t *codes_read) {
    uint64_t sum = 0;
    int64_t codes = 0;
    for (int64_t i = 0; i < count * repeats; ++i) {
        const uint8_t *s = streams[i % count];
        const uint64_t total = (uint64_t)lengths[i % count] * 8;
        uint64_t pos = 0;
        unsigned width = 9, next = 257, widen_at = 511;
        while (pos + width <= total) {
            const unsigned code = (unsigned)(bits_at(s, pos) >> (64 - width));
            pos += width;
            ++codes;
            sum += code;
            if (__builtin_expect((code | 1) == 257, 0)) { /* Clear or end */
                if (code == 257) break;
                width = 9, next = 257, widen_at = 511;
                continue;
            }
            if (++next == widen_at && width < 12) {
                ++width;
                widen_at = (1u << width) - 1;
            }
        }
    }
    *codes_read = codes;
    return sum;
}

/* The length of the string of each code of a stream, as a reader's table has it, in
   lengths[0..room-1]; returns the number of codes read. Only lengths are kept: the writing
   floor below needs nothing else to place each code's bytes. */
int64_t string_lengths(const uint8_t *s, int64_t length, uint16_t *lengths, int64_t room) {
    static uint16_t table[4096];
    const uint64_t total = (uint64_t)length * 8;
    uint64_t pos = 0;
    unsigned width = 9, free_entry = 258, widen_at = 511, previous = 0;
    int64_t n = 0;
    while (pos + width <= total && n < room) {
        const unsigned code = (unsigned)(bits_at(s, pos) >> (64 - width));
        pos += width;
        if ((code | 1) == 257) {
            if (code == 257) break;
            width = 9, free_entry = 258, widen_at = 511, previous = 0;
            continue;
        }
        const unsigned len = code < 256 ? 1 : code < free_entry ? table[code] : previous + 1;
        lengths[n++] = (uint16_t)len;
        if (previous != 0 && free_entry < 4096) table[free_entry++] = (uint16_t)(previous + 1);
        previous = len;
        if (free_entry == widen_at && width < 12) {
            ++width;
            widen_at = (1u << width) - 1;
        }
    }
    return n;
}

/* read_codes, and for each code a store of its string's length in bytes into an output
   block, as a decoder writes its output, but with no table: one 8-byte store for a string of
   up to 8 bytes, 16-byte stores up to 64, memset beyond. string_lengths_of[i] are
   string_lengths' of streams[i], counts[i] how many; outs[i] has room for the strings and 16
   bytes more. */
uint64_t write_codes(const uint8_t *const *streams,
                     const uint16_t *const *string_lengths_of, const int64_t *counts,
                     uint8_t *const *outs, int64_t count, int64_t repeats) {
    uint64_t sum = 0;
    for (int64_t i = 0; i < count * repeats; ++i) {
        const uint8_t *s = streams[i % count];
        const uint16_t *lens = string_lengths_of[i % count];
        const int64_t codes = counts[i % count];
        uint8_t *out = outs[i % count];
        uint64_t pos = 0;
        unsigned width = 9, next = 257, widen_at = 511;
        for (int64_t j = 0; j < codes; ++j) {
            const uint64_t word = bits_at(s, pos);
            const unsigned code = (unsigned)(word >> (64 - width));
            pos += width;
            if (__builtin_expect((code | 1) == 257, 0)) { /* Clear: not a code with bytes */
                width = 9, next = 257, widen_at = 511;
                --j;
                continue;
            }
            const unsigned len = lens[j];
            if (__builtin_expect(len <= 8, 1)) {
                memcpy(out, &word, 8);
            } else if (len <= 64) {
                uint8_t piece[16];
                memcpy(piece, &word, 8);
                memcpy(piece + 8, &word, 8);
                for (unsigned k = 0; k < len; k += 16) memcpy(out + k, piece, 16);
            } else {
                memset(out, (int)code, len);
            }
            out += len;
            sum += code;
            if (++next == widen_at && width < 12) {
                ++width;
                widen_at = (1u << width) - 1;
            }
        }
        sum += (uint64_t)(out - outs[i % count]);
    }
    return sum;
}
"""


def build_floor(folder):
    source = Path(folder) / "floor.c"
    library = Path(folder) / "floor.so"
    source.write_text(FLOOR_SOURCE)
    subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-o", str(library), str(source)], check=True)
    lib = ctypes.CDLL(str(library))
    lib.read_codes.restype = ctypes.c_uint64
    lib.read_codes.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int64, ctypes.c_int64,
                               ctypes.c_void_p]
    lib.string_lengths.restype = ctypes.c_int64
    lib.string_lengths.argtypes = [ctypes.c_void_p, ctypes.c_int64, ctypes.c_void_p,
                                   ctypes.c_int64]
    lib.write_codes.restype = ctypes.c_uint64
    lib.write_codes.argtypes = [ctypes.c_void_p] * 4 + [ctypes.c_int64, ctypes.c_int64]
    return lib


def padded_streams(streams):
    """The streams with 8 zero bytes behind each, for the loops' 8-byte loads."""
    return [np.concatenate([np.asarray(s, np.uint8), np.zeros(8, np.uint8)]) for s in streams]


def addresses(arrays):
    """The arrays' data addresses, as a C array of pointers."""
    return np.array([a.ctypes.data for a in arrays], np.uint64)


def floor_call(lib, streams):
    """(run, repeats, codes): run reads the codes of all streams `repeats` times over in one C
    call, enough of them that the call's own cost does not count; codes is those of one pass."""
    padded = padded_streams(streams)
    pointers = addresses(padded)
    lengths = np.array([s.size for s in streams], np.int64)
    codes = np.zeros(1, np.int64)
    lib.read_codes(pointers.ctypes.data, lengths.ctypes.data, len(padded), 1, codes.ctypes.data)
    one_pass = int(codes[0])
    repeats = max(1, 1_000_000 // one_pass)

    def run():
        lib.read_codes(pointers.ctypes.data, lengths.ctypes.data, len(padded), repeats,
                       codes.ctypes.data)

    run.keep = padded  # the streams live as long as the callable
    return run, repeats, one_pass


def writing_floor_call(lib, streams, sizes, repeats):
    """run: the floor that also writes each code's bytes, over all streams `repeats` times in
    one C call, as floor_call's run."""
    padded = padded_streams(streams)
    string_lengths, outs = [], []
    for p, s, n in zip(padded, streams, sizes):
        lens = np.zeros(s.size * 8 // 9 + 1, np.uint16)
        count = lib.string_lengths(p.ctypes.data, s.size, lens.ctypes.data, lens.size)
        written = int(lens[:count].sum(dtype=np.int64))
        if written < n:
            raise SystemExit("the writing floor's strings fall short of a stream's bytes")
        string_lengths.append(lens[:count].copy())
        outs.append(np.zeros(written + 64, np.uint8))
    streams_at, lengths_at, outs_at = addresses(padded), addresses(string_lengths), addresses(outs)
    counts = np.array([a.size for a in string_lengths], np.int64)

    def run():
        lib.write_codes(streams_at.ctypes.data, lengths_at.ctypes.data, counts.ctypes.data,
                        outs_at.ctypes.data, len(padded), repeats)

    run.keep = (padded, string_lengths, outs)
    return run


def file_rows():
    """(name, kind, streams, sizes) for the LZW segments of each file in tests/data."""
    import tifffile

    import kestrune

    rows = []
    for path in sorted(DATA.glob("*.tif*")):
        streams, sizes = [], []
        with tifffile.TiffFile(path) as tif:
            for page in tif.pages:
                if page.compression != 5:
                    continue
                bound = int(np.prod(page.shape)) * page.dtype.itemsize
                for offset, count in zip(page.dataoffsets, page.databytecounts):
                    tif.filehandle.seek(offset)
                    raw = np.frombuffer(tif.filehandle.read(count), np.uint8)
                    streams.append(raw)
                    sizes.append(kestrune.decode(raw, bound).size)
        if streams:
            rows.append((f"file {path.name} ({len(streams)} seg.)", "file", streams, sizes))
    return rows


def kestrune_rows():
    import kestrune
    from inputs import load_inputs

    rows = []
    for name, kind, pieces in load_inputs():
        if name.startswith("zeros") or "28B" in name:
            continue
        rows.append((name, kind, [kestrune.encode(p) for p in pieces], [p.size for p in pieces]))
    for kib in (16, 64, 256, 1024, 8192):
        n = kib << 10
        rows.append((f"zeros {kib} KiB", "run", [kestrune.encode(np.zeros(n, np.uint8))], [n]))
    return rows


def decode_calls(streams, sizes):
    import imagecodecs

    import kestrune

    pairs = list(zip(streams, sizes))

    def ours():
        for s, n in pairs:
            kestrune.decode(s, n)

    def theirs():
        for s, n in pairs:
            imagecodecs.lzw_decode(s, out=n)

    return {"kestrune": ours, "imagecodecs": theirs}


def check(streams, sizes):
    import imagecodecs

    import kestrune

    for s, n in zip(streams, sizes):
        if kestrune.decode(s, n).tobytes() != imagecodecs.lzw_decode(s, out=n):
            raise SystemExit("kestrune and imagecodecs decode a stream differently")


def fixed_cost(runs):
    """Seconds per call of each decoder on a 28-byte strip."""
    import imagecodecs

    import kestrune
    from timing import timed

    strip = np.frombuffer(bytes(range(28)), np.uint8)
    stream = kestrune.encode(strip)
    calls = 2000
    def ours():
        for _ in range(calls):
            kestrune.decode(stream, 28)

    def theirs():
        for _ in range(calls):
            imagecodecs.lzw_decode(stream, out=28)

    seconds = timed({"kestrune": ours, "imagecodecs": theirs}, runs, 0.05)
    return {k: t / calls for k, t in seconds.items()}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=7, help="timed runs (default 7)")
    parser.add_argument("--only", help="only the rows whose name holds this text")
    args = parser.parse_args()

    from report import machine, progress, table
    from timing import timed

    rows = [r for r in file_rows() + kestrune_rows() if not args.only or args.only in r[0]]
    out, ratios, shares, writing_shares = [], [], [], []
    with tempfile.TemporaryDirectory(prefix="kestrune-floor-") as folder:
        lib = build_floor(folder)
        for i, (name, kind, streams, sizes) in enumerate(rows):
            check(streams, sizes)
            floor, repeats, codes = floor_call(lib, streams)
            writing = writing_floor_call(lib, streams, sizes, repeats)
            seconds = timed({**decode_calls(streams, sizes), "floor": floor, "writing": writing},
                            args.runs, 0.05)
            seconds["floor"] /= repeats
            seconds["writing"] /= repeats
            nbytes = sum(sizes)
            mbs = {k: nbytes / t / 1e6 for k, t in seconds.items()}
            share = seconds["floor"] / seconds["kestrune"]
            ratio = mbs["kestrune"] / mbs["imagecodecs"]
            ratios.append(ratio)
            shares.append((kind, share))
            writing_shares.append((kind, seconds["writing"] / seconds["kestrune"]))
            row = [name, kind, f"{nbytes / 2**20:.2f}", f"{nbytes / codes:.2f}",
                   f"{mbs['kestrune']:.0f}", f"{mbs['imagecodecs']:.0f}", f"{ratio:.2f}",
                   f"{codes / seconds['floor'] / 1e6:.0f}", f"{codes / seconds['kestrune'] / 1e6:.0f}",
                   f"{codes / seconds['imagecodecs'] / 1e6:.0f}", f"{100 * share:.0f} %",
                   f"{100 * seconds['floor'] / seconds['imagecodecs']:.0f} %",
                   f"{codes / seconds['writing'] / 1e6:.0f}",
                   f"{100 * seconds['writing'] / seconds['kestrune']:.0f} %"]
            out.append(row)
            progress(f"[{i + 1}/{len(rows)}] " + "  ".join(row))
    cost = fixed_cost(args.runs)
    print(f"decode and the code-reading floor; {machine()}; medians of {args.runs} "
          f"interleaved runs")
    print(table(["input", "kind", "MiB", "bytes/code", "kestrune MB/s", "imagecodecs MB/s",
                 "kestrune / ic", "floor Mcodes/s", "kestrune Mcodes/s", "ic Mcodes/s",
                 "kestrune of floor", "ic of floor", "writing floor Mcodes/s",
                 "kestrune of writing floor"], out))
    ratios.sort()
    images = sorted(s for k, s in shares if k == "image")
    print(f"\nkestrune / imagecodecs: median {statistics.median(ratios):.2f}, lowest "
          f"{ratios[0]:.2f}")
    if images:
        print(f"kestrune's share of the floor on image rows: {100 * images[0]:.0f} to "
              f"{100 * images[-1]:.0f} %, median {100 * statistics.median(images):.0f} %")
    writing_images = sorted(s for k, s in writing_shares if k == "image")
    if writing_images:
        print(f"kestrune's share of the writing floor on image rows: "
              f"{100 * writing_images[0]:.0f} to {100 * writing_images[-1]:.0f} %, median "
              f"{100 * statistics.median(writing_images):.0f} %")
    print(f"one call on a 28-byte strip: kestrune {cost['kestrune'] * 1e6:.2f} us, imagecodecs "
          f"{cost['imagecodecs'] * 1e6:.2f} us")


if __name__ == "__main__":
    main()
