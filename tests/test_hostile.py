"""decode on hostile input: broken, cut, padded and crafted streams.

Whatever the bytes, decode gives a one-dimensional uint8 array of at most
`size` bytes or raises ValueError with one of its messages, and nothing else:
no other exception, no crash, no write into the input. For every stream the
results at several sizes must agree with each other (a smaller block holds a
prefix of a larger one) and with the reference model.
"""

import random

import numpy as np
import pytest

import kestrune
from helpers import (
    BROKEN_STREAMS,
    FULL_TABLE,
    FULL_TABLE_BYTES,
    KNOWN_STREAMS,
    STREAM_MESSAGES,
    encode,
    literal_run,
    random_bytes,
    reader_stream,
    text_like,
)
from lzw_model import (
    CLEAR_CODE as CLEAR,
    END_CODE as END,
    FIRST_CODE as FIRST,
    model_decode,
)

LARGEST_SIZE = 2**31 - 1  # the largest size the "i" argument format accepts
MESSAGES = set(STREAM_MESSAGES.values())


# Valid streams of several kinds: different widths, long strings, a table
# reset, the narrow end code.
VALID = {
    "text": encode(text_like(6000, 1)),
    "zeros": encode(bytes(30000)),
    "random": encode(random_bytes(3000, 2)),
    "narrow_end": encode(literal_run(766, 3)),
    "table_reset": encode(literal_run(4000, 4)),
}


def flipped(stream, count, seed):
    rng = random.Random(seed)
    out = bytearray(stream)
    for _ in range(count):
        out[rng.randrange(len(out))] ^= rng.randrange(1, 256)
    return bytes(out)


def hostile_streams():
    for n, seed in [(0, 0), (1, 1), (2, 2), (3, 3), (5, 4), (17, 5), (300, 6), (5000, 7)]:
        yield f"random_{n}_{seed}", random_bytes(n, seed)
    for seed in range(6):
        # random codes behind a valid Clear code get further than random bytes
        yield f"clear_then_random_{seed}", b"\x80" + random_bytes(400, seed)
    for kind, stream in VALID.items():
        for count, seed in [(1, 10), (1, 11), (4, 12), (40, 13)]:
            yield f"{kind}_flipped_{count}_{seed}", flipped(stream, count, seed)
        for cut in [1, 2, len(stream) // 3, len(stream) - 1]:
            yield f"{kind}_cut_{cut}", stream[:cut]
        for n, seed in [(1, 20), (7, 21), (300, 22)]:
            yield f"{kind}_garbage_{n}_{seed}", stream + random_bytes(n, seed)
        yield f"{kind}_twice", stream + stream
    # every broken stream of the table, whose messages test_decode checks
    broken = {stream: name for name, (stream, _, _) in reversed(BROKEN_STREAMS.items())}
    for stream, name in broken.items():
        yield "broken: " + name, stream
    yield "clear_run_no_end", reader_stream([CLEAR] * 10000)
    yield "clear_byte_run", reader_stream([CLEAR, 0x55] * 10000 + [END])
    yield "clear_at_12_bits_run", reader_stream(
        [CLEAR, 1] + [2] * 3000 + [(CLEAR, 12), 3] + [CLEAR, 3] * 49 + [END])
    # 3838 strings defined and no Clear code: the next data code is refused,
    # an end code or a Clear code is not.
    yield "full_table_then_code", reader_stream(FULL_TABLE + [1, END])
    yield "full_table_then_end", reader_stream(FULL_TABLE + [END])
    yield "full_table_then_clear", reader_stream(FULL_TABLE + [CLEAR, 9, END])
    # Each code names the string being defined: strings one byte longer each
    # time, the most output a stream of this length can ask for.
    yield "longest_strings", reader_stream([CLEAR, 7] + list(range(FIRST, 4096)) + [END])
    yield "end_code_only", reader_stream([END])
    yield "bit_reversed_garbage", b"\x00\xff" + random_bytes(50, 30)


HOSTILE = dict(hostile_streams())


def decode_or_error(stream, size):
    """decode's result as bytes, or the message of its ValueError."""
    holder = np.frombuffer(bytearray(stream), np.uint8)
    try:
        result = kestrune.decode(holder, size)
    except ValueError as error:
        assert str(error) in MESSAGES
        outcome = str(error)
    else:
        assert type(result) is np.ndarray
        assert result.dtype == np.uint8 and result.ndim == 1
        assert result.size <= size
        outcome = result.tobytes()
    assert holder.tobytes() == stream, "decode wrote into its input"
    return outcome


def model_or_error(stream, size):
    try:
        return model_decode(stream, size)
    except ValueError as error:
        return str(error)


@pytest.mark.parametrize("name", sorted(HOSTILE))
def test_hostile_stream(name):
    stream = HOSTILE[name]
    sizes = sorted({0, 1, 5, 1000, 3 * len(stream) + 10})
    outcomes = {size: decode_or_error(stream, size) for size in sizes}
    for size, outcome in outcomes.items():
        assert outcome == model_or_error(stream, size), size
    # A block that the stream filled holds a prefix of what a larger block
    # gets; a stream that ended before the block was full ends there for any
    # larger block too; a fault is a fault for any larger block.
    for small, large in zip(sizes, sizes[1:]):
        a, b = outcomes[small], outcomes[large]
        if isinstance(a, str):
            assert b == a
        elif isinstance(b, bytes):
            assert b[:small] == a
            assert len(a) == small or b == a
        else:
            assert len(a) == small


@pytest.mark.parametrize(
    "name, size, expected",
    [
        ("clear_byte_run", 30000, b"\x55" * 10000),
        ("clear_at_12_bits_run", 10000, b"\x01" + b"\x02" * 3000 + b"\x03" * 50),
        ("full_table_then_end", 10**7, FULL_TABLE_BYTES),
        ("full_table_then_clear", 10**7, FULL_TABLE_BYTES + b"\x09"),
        ("end_code_only", 100, b""),
    ],
)
def test_crafted_stream(name, size, expected):
    assert decode_or_error(HOSTILE[name], size) == expected


def test_longest_strings():
    # 3838 codes, each naming the string it defines: 1 + 2 + ... + 3839 bytes
    out = decode_or_error(HOSTILE["longest_strings"], LARGEST_SIZE)
    assert out == b"\x07" * (3839 * 3840 // 2)
    # a block ending inside one of those strings
    assert decode_or_error(HOSTILE["longest_strings"], 1_000_003) == b"\x07" * 1_000_003


@pytest.mark.parametrize(
    "stream, expected",
    [
        (KNOWN_STREAMS["one byte"][1], b"A"),
        (b"\x80\x10\x48\x50", b"AB"),  # no end code: stops at the last whole code
        (b"\x80\x80", b""),
        (b"\x80", b""),
        (b"", b""),
        (VALID["text"][:40], None),  # whatever 40 bytes of the stream give
    ],
    ids=["one_byte", "no_end_code", "end_code_only", "one_input_byte", "empty", "text_head"],
)
def test_largest_size_with_tiny_input(stream, expected):
    # The block is asked for at its largest; only what the stream holds comes
    # back, and the call does not touch the rest of the block.
    out = decode_or_error(stream, LARGEST_SIZE)
    if expected is None:
        expected = model_decode(stream, 10**6)
    assert out == expected
