"""Writes the seed corpora of the two fuzzers: fuzz/corpus/<fuzzer>/<name>.

    python fuzz/make_corpus.py

decode_fuzzer inputs are 3 bytes of output size (little endian) followed by a
code stream; roundtrip_fuzzer inputs are a capacity byte and a split byte
followed by the data. The streams come from kestrune.encode, or are packed
code by code here for the broken kinds the encoder never writes. Everything is
seeded, so the corpus is the same on every run.
"""

import pathlib
import random
import sys

import numpy as np

import kestrune

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
# Shared with the tests.
from conftest import literal_run, reader_stream as pack  # noqa: E402
from lzw_model import CLEAR_CODE as CLEAR, END_CODE as END, FIRST_CODE as FIRST  # noqa: E402


def text(n, seed=1):
    rng = random.Random(seed)
    words = "strip image codes width table clear string byte the of a".split()
    return " ".join(rng.choice(words) for _ in range(n)).encode()[:n]


def image(n, seed=2):
    x = np.arange(n)
    noise = np.random.default_rng(seed).integers(0, 3, n)
    return ((128 + 100 * np.sin(x / 40.0)) + noise).astype(np.uint8).tobytes()


def runs(n, seed=3):
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < n:
        out += bytes([rng.randrange(256)]) * rng.randint(1, 300)
    return bytes(out[:n])


DATA = {
    "empty": b"",
    "one_byte": b"A",
    "abababa": b"ABABABA",
    "zeros_20": bytes(20),
    "zeros_100000": bytes(100000),
    "text_2000": text(2000),
    "image_3000": image(3000),
    "runs_4000": runs(4000),
    "random_700": random.Random(4).randbytes(700),
    # The last data code goes out while the writer's next code is 511, 1023
    # or 2047: the end code is one bit narrower than the reader's width.
    "narrow_end_9": literal_run(254, 0),
    "narrow_end_10": literal_run(766, 0),
    "narrow_end_11": literal_run(1790, 0),
    # The table fills and the writer sends a Clear code at 12 bits.
    "table_reset": literal_run(3900, 0),
    # Good compression, then noise: the ratio watch resets the table.
    "ratio_reset": bytes(12000) + bytes(random.Random(5).choice(b"AB") for _ in range(12000)),
}


def encode(data):
    return kestrune.encode(np.frombuffer(data, np.uint8)).tobytes()


def broken_streams():
    """Streams the encoder never writes, one of each fault kind and more."""
    yield "no_clear_code", pack([65, 66, END])
    yield "clear_clear", pack([CLEAR, CLEAR, 65, END])
    yield "clear_string", pack([CLEAR, FIRST, END])
    yield "undefined_string", pack([CLEAR, 65, 66, 300, END])
    # 3838 strings defined, then one more data code.
    yield "table_full", pack([CLEAR, 0] + [0] * 3838 + [1, END])
    yield "clears_alternating", pack([CLEAR, 7] * 200 + [END])
    yield "no_end_code", encode(text(500))[:-2]
    # A Clear code packed least significant bit first, then 'A'.
    yield "bit_reversed", bytes([0x00, 0x83, 0x04, 0x04])
    yield "short_0", b""
    yield "short_1", b"\x80"
    yield "short_2_end", b"\x80\x80"
    yield "short_3", b"\x80\x10\x60"


def write(fuzzer, name, content):
    folder = HERE / "corpus" / fuzzer
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(content)


def size_header(n):
    return (n % (1 << 24)).to_bytes(3, "little")


def main():
    for name, data in DATA.items():
        stream = encode(data)
        n = len(data)
        write("decode_fuzzer", name, size_header(n) + stream)
        if n > 2:
            # A block that ends inside the output, often inside a string.
            write("decode_fuzzer", name + "_cut", size_header(n // 2 + 1) + stream)
        if len(data) <= 30000:
            rng = random.Random(n)
            header = bytes([rng.randrange(256), rng.randrange(256)])
            write("roundtrip_fuzzer", name, header + data)
    for name, stream in broken_streams():
        write("decode_fuzzer", name, size_header(4000) + stream)


if __name__ == "__main__":
    main()
