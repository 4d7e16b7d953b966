"""What the tests, the fuzz corpus, the benchmark and the demo share: input
makers, stream packers, known streams and the table of broken streams.

Plain Python and numpy, no pytest: `fuzz/make_corpus.py`, `benchmarks/` and
`examples/demo.py` import it too. Every maker is seeded and returns bytes (or
an array), so a failing case can be rebuilt from its id alone.
"""

import ctypes
import random

import numpy as np

import kestrune
from lzw_model import (
    BIT_REVERSED_MESSAGE,
    CLEAR_CODE,
    END_CODE,
    FAULT_MESSAGES,
    FIRST_CODE,
    pack_codes,
)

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


def smooth_field(shape, seed, scale=1.0, noise=0.02):
    """A smooth surface in [0, scale] with Gaussian noise: the statistics of a camera image.

    Axis 0 is the rows and axis 1 the columns; further axes (samples) see the
    same surface, each with noise of its own.
    """
    rng = np.random.default_rng(seed)
    rows, cols = shape[:2]
    y, x = np.mgrid[0:rows, 0:cols]
    field = 0.45 + 0.3 * np.sin(x / 57.0) * np.cos(y / 41.0) + 0.2 * (x + y) / (rows + cols)
    field = field.reshape(field.shape + (1,) * (len(shape) - 2))
    return np.clip(field + rng.normal(0, noise, shape), 0, 1) * scale


def image8(n, seed):
    """Rows of 512 samples of a smooth 8-bit picture with a little noise."""
    rows = -(-n // 512)
    return (smooth_field((rows, 512), seed, noise=0.01) * 255).astype(np.uint8).tobytes()[:n]


def image16(n, seed):
    """12-bit sensor values in little-endian 16-bit samples, rows of 512."""
    rows = -(-(n // 2 + 1) // 512)
    samples = (smooth_field((rows, 512), seed, noise=0.01) * 4095).astype("<u2")
    return samples.tobytes()[:n]


def runs(n, seed):
    """Runs of one byte value, 1 to 600 bytes long."""
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < n:
        out += bytes([rng.randrange(256)]) * rng.randint(1, 600)
    return bytes(out[:n])


def zeros(n, seed=0):
    return bytes(n)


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


def encode(data):
    """kestrune's stream of the bytes ``data``, as bytes."""
    return kestrune.encode(u8(data)).tobytes()


# -- stream packers --------------------------------------------------------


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


def lsb_first(codes):
    """9-bit codes packed least significant bit first (the bit-reversed form)."""
    acc = 0
    for i, code in enumerate(codes):
        acc |= code << (9 * i)
    return acc.to_bytes((9 * len(codes) + 7) // 8, "little")


# -- known streams ---------------------------------------------------------

# id -> (data, the stream kestrune writes for it), worked out by hand
KNOWN_STREAMS = {
    "empty": (b"", bytes.fromhex("80 80")),
    "one byte": (b"A", bytes.fromhex("80 10 60 20")),
    "two bytes": (b"AB", bytes.fromhex("80 10 48 50 10")),
    "code of the string being defined": (b"ABABABA", bytes.fromhex("80 10 48 50 28 24 04")),
    "20 zeros": (bytes(20), bytes.fromhex("80 00 20 50 38 24 16 0b 01")),
}
ONE_BYTE_STREAM = KNOWN_STREAMS["one byte"][1]

# A Clear code and 3839 byte codes: the reader has defined 3838 strings and
# its table is full. A Clear or an end code may follow, a data code may not.
FULL_TABLE = [CLEAR_CODE] + [0] * 3839
FULL_TABLE_BYTES = bytes(3839)  # what it decodes to

# -- broken streams --------------------------------------------------------

# Every message decode gives for a broken stream, by kind.
STREAM_MESSAGES = {**FAULT_MESSAGES, "bit_reversed": BIT_REVERSED_MESSAGE}


def _fault_table():
    literals_254 = list(literal_run(254, seed=4))  # after them the reader is at 10 bits

    def codes(codes_before_end):
        return reader_stream(codes_before_end + [END_CODE])

    def row(name, stream, kind, size=100_000):
        return name, (stream, size, kind)

    rows = [
        row("data code first", codes([65]), "no_clear_code"),
        row("string code first", codes([258]), "no_clear_code"),
        row("zero byte, then an even one", b"\x00\x02" + random_bytes(50, 31), "no_clear_code"),
        row("Clear, Clear", codes([CLEAR_CODE, CLEAR_CODE]), "bad_code_after_clear"),
        row("Clear, 258", codes([CLEAR_CODE, 258]), "bad_code_after_clear"),
        row("later Clear, 511", codes([CLEAR_CODE, 65, 66, CLEAR_CODE, 511]),
            "bad_code_after_clear"),
        row("run of Clear codes", codes([CLEAR_CODE] * 10000), "bad_code_after_clear", 100),
        row("code above the next free entry", codes([CLEAR_CODE, 65, 259]), "undefined_string"),
        row("far above, after output", codes([CLEAR_CODE, 65, 66, 258, 511]), "undefined_string"),
        row("entry cleared by Clear", codes([CLEAR_CODE, 65, 66, CLEAR_CODE, 67, 259]),
            "undefined_string"),
        row("string code one ahead", codes([CLEAR_CODE, 7, FIRST_CODE + 1]), "undefined_string"),
        row("514 after the step to 10 bits, a 1 bit behind",
            codes([CLEAR_CODE] + literals_254 + [(514, 10), (1, 1)]), "undefined_string"),
        row("byte code after a full table", codes(FULL_TABLE + [65]), "table_full"),
        row("string code after a full table", codes(FULL_TABLE + [300]), "table_full"),
    ]
    for size in (0, 100):
        rows += [
            row(f"bit-reversed, two bytes, block of {size}", b"\x00\x01", "bit_reversed", size),
            row(f"bit-reversed Clear, A, end, block of {size}",
                lsb_first([CLEAR_CODE, 65, END_CODE]), "bit_reversed", size),
            row(f"bit-reversed Clear, A, B, AB, end, block of {size}",
                lsb_first([CLEAR_CODE, 65, 66, 258, END_CODE]), "bit_reversed", size),
        ]
    return dict(rows)


# id -> (stream, size, kind): decode(stream, size) fails with STREAM_MESSAGES[kind]
BROKEN_STREAMS = _fault_table()


def broken_stream(kind):
    """(stream, size) of the first row of the table that fails with the given kind."""
    return next((stream, size) for stream, size, k in BROKEN_STREAMS.values() if k == kind)


def under_address_sanitizer():
    """Whether this process runs with AddressSanitizer's runtime preloaded."""
    return hasattr(ctypes.CDLL(None), "__asan_init")
