"""Writes the seed corpora of the two fuzzers: fuzz/corpus/<fuzzer>/<name>.

    python fuzz/make_corpus.py [folder]

(into fuzz/corpus, or into the folder given.) It needs kestrune and numpy,
not pytest.

decode_fuzzer inputs are 3 bytes of output size (little endian) followed by a
code stream; roundtrip_fuzzer inputs are a capacity byte and a split byte
followed by the data. The streams come from kestrune.encode, or are packed
code by code here for the broken kinds the encoder never writes. Everything is
seeded, so the corpus is the same on every run.
"""

import pathlib
import random
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
# The tests' own makers and packers: plain Python, no pytest.
from helpers import (  # noqa: E402
    FULL_TABLE,
    encode,
    image8,
    literal_run,
    random_bytes,
    reader_stream,
    runs,
    text_like,
)
from lzw_model import CLEAR_CODE as CLEAR, END_CODE as END, FIRST_CODE as FIRST  # noqa: E402


DATA = {
    "empty": b"",
    "one_byte": b"A",
    "abababa": b"ABABABA",
    "zeros_20": bytes(20),
    "zeros_100000": bytes(100000),
    "text_2000": text_like(2000, 1),
    "image_3000": image8(3000, 2),
    "runs_4000": runs(4000, 3),
    "random_700": random_bytes(700, 4),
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


def broken_streams():
    """Streams the encoder never writes, one of each fault kind and more."""
    yield "no_clear_code", reader_stream([65, 66, END])
    yield "clear_clear", reader_stream([CLEAR, CLEAR, 65, END])
    yield "clear_string", reader_stream([CLEAR, FIRST, END])
    yield "undefined_string", reader_stream([CLEAR, 65, 66, 300, END])
    # 3838 strings defined, then one more data code.
    yield "table_full", reader_stream(FULL_TABLE + [1, END])
    yield "clears_alternating", reader_stream([CLEAR, 7] * 200 + [END])
    yield "no_end_code", encode(text_like(500, 1))[:-2]
    # A Clear code packed least significant bit first, then 'A'.
    yield "bit_reversed", bytes([0x00, 0x83, 0x04, 0x04])
    yield "short_0", b""
    yield "short_1", b"\x80"
    yield "short_2_end", b"\x80\x80"
    yield "short_3", b"\x80\x10\x60"


def write(out, fuzzer, name, content):
    folder = out / fuzzer
    folder.mkdir(parents=True, exist_ok=True)
    (folder / name).write_bytes(content)


def size_header(n):
    return (n % (1 << 24)).to_bytes(3, "little")


def main(out):
    for name, data in DATA.items():
        stream = encode(data)
        n = len(data)
        write(out, "decode_fuzzer", name, size_header(n) + stream)
        if n > 2:
            # A block that ends inside the output, often inside a string.
            write(out, "decode_fuzzer", name + "_cut", size_header(n // 2 + 1) + stream)
        if len(data) <= 30000:
            rng = random.Random(n)
            header = bytes([rng.randrange(256), rng.randrange(256)])
            write(out, "roundtrip_fuzzer", name, header + data)
    for name, stream in broken_streams():
        write(out, "decode_fuzzer", name, size_header(4000) + stream)


if __name__ == "__main__":
    main(pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else HERE / "corpus")
