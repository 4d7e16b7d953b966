"""kestrune.decode: known streams, blocks shorter and longer than the data,
every kind of broken stream, the narrow end code, and any stream at all."""

import sys

import numpy as np
import pytest
from hypothesis import given, settings, strategies as st

import kestrune
from helpers import (
    BROKEN_STREAMS,
    FULL_TABLE,
    INPUT_KINDS,
    KNOWN_STREAMS,
    ONE_BYTE_STREAM,
    STREAM_MESSAGES,
    ArraySubclass,
    as_bytes,
    literal_run,
    random_bytes,
    reader_stream,
    text_like,
    u8,
    under_address_sanitizer,
)
from kept_results import CALLS, kept_results
from lzw_model import (
    CLEAR_CODE as CLEAR,
    END_CODE as END,
    ModelBitReversed,
    ModelFault,
    WIDE_ITEMS_NOTE,
    model_decode,
    model_encode,
    model_encode_codes,
    pack_codes,
)


@pytest.fixture(params=["model", "module"])
def decode_bytes(request):
    """(stream, size) -> bytes, by the reference model and by the module."""
    if request.param == "model":
        return model_decode
    return lambda stream, size: as_bytes(kestrune.decode(u8(stream), size))


ABA, ABA_STREAM = KNOWN_STREAMS["code of the string being defined"]
LITERALS_766 = list(literal_run(766, seed=3))  # after them the reader is at 11 bits
LITERALS_254 = list(literal_run(254, seed=4))  # ... at 10 bits


# -- known streams ---------------------------------------------------------


@pytest.mark.parametrize(
    "stream, size, expected",
    [
        pytest.param(b"", 10, b"", id="empty input"),
        pytest.param(b"\x80", 10, b"", id="fewer bits than a code"),
        pytest.param(b"\x00", 10, b"", id="one zero byte"),
        pytest.param(reader_stream([CLEAR, END]), 10, b"", id="Clear then end"),
        *[pytest.param(stream, len(data) + 10, data, id=name)
          for name, (data, stream) in KNOWN_STREAMS.items()],
        pytest.param(ONE_BYTE_STREAM, 1, b"A", id="one byte, block of 1"),
        pytest.param(ONE_BYTE_STREAM, 0, b"", id="block of 0"),
        pytest.param(reader_stream([CLEAR, 65, 66]), 10, b"AB", id="no end code"),
        pytest.param(reader_stream([CLEAR, 65, 66, 258, END])[:4], 10, b"AB", id="cut inside a code"),
        pytest.param(reader_stream([CLEAR, 65, END, 66]), 10, b"A", id="codes after the end"),
        pytest.param(reader_stream([CLEAR, 65, CLEAR, END]), 10, b"A", id="end right after Clear"),
        pytest.param(
            reader_stream([CLEAR, 65, 66, CLEAR, 67, 65, 258, END]), 10, b"ABCACA", id="Clear empties the table"
        ),
        pytest.param(
            reader_stream([CLEAR] + LITERALS_766 + [CLEAR, 65, 66, 258, END]),
            2000,
            bytes(LITERALS_766) + b"ABAB",
            id="Clear at 11 bits",
        ),
        pytest.param(reader_stream([CLEAR, 65, 66, 500]), 2, b"AB", id="block full before a bad code"),
        pytest.param(reader_stream(FULL_TABLE + [CLEAR, 65, END]), 5000, bytes(FULL_TABLE[1:]) + b"A", id="Clear after a full table"),
        pytest.param(reader_stream(FULL_TABLE + [END]), 5000, bytes(FULL_TABLE[1:]), id="end after a full table"),
        pytest.param(b"\x00\x02", 0, b"", id="not bit-reversed, block of 0"),
    ],
)
def test_known_stream(decode_bytes, stream, size, expected):
    assert decode_bytes(stream, size) == expected


@pytest.mark.parametrize(
    "data",
    [
        pytest.param(ABA, id="ABABABA"),
        pytest.param(bytes(3000), id="zeros"),
        pytest.param(text_like(5000, seed=7), id="text"),
    ],
)
def test_block_shorter_than_data(data):
    # the strings of zeros are up to 77 bytes long, so most cuts fall inside one
    stream = model_encode(data)
    for size in sorted({0, 1, 2, 3, 5, 6, 77, 1000, len(data) - 1}):
        if size < len(data):
            assert model_decode(stream, size) == data[:size]
            assert as_bytes(kestrune.decode(u8(stream), size)) == data[:size]


# -- broken streams --------------------------------------------------------


# Every message of a broken stream, from the table of broken streams; in an
# array of wider items the message also says how its bytes were read.
@pytest.mark.parametrize("dtype", [np.uint8, np.uint16, np.int64, np.float32])
@pytest.mark.parametrize("name", list(BROKEN_STREAMS))
def test_broken_stream(name, dtype):
    stream, size, kind = BROKEN_STREAMS[name]
    expected_fault = ModelBitReversed if kind == "bit_reversed" else ModelFault
    with pytest.raises(expected_fault) as fault:
        model_decode(stream, size)
    assert getattr(fault.value, "kind", "bit_reversed") == kind
    itemsize = np.dtype(dtype).itemsize
    padded = stream + bytes(-len(stream) % itemsize)  # zeros after the stream's end
    with pytest.raises(ValueError) as error:
        kestrune.decode(np.frombuffer(padded, dtype), size)
    note = WIDE_ITEMS_NOTE if itemsize > 1 else ""
    assert str(error.value) == STREAM_MESSAGES[kind] + note


# -- the end code one bit narrower than the reader -------------------------

# Prefixes of random_bytes(20000, seed) whose stream ends while the writer's
# next code is 511, 1023 or 2047: the end code is one bit narrower than the
# width the reader has just switched to, and `pad` zero bits follow it. (In a
# first epoch the step to 10 bits always ends on a byte boundary, so those
# cases come from later epochs.)
NARROW_ENDS = [
    pytest.param(0, 4206, 9, 6, id="9 of 10 bits, epoch 2"),
    pytest.param(0, 12081, 9, 2, id="9 of 10 bits, epoch 4"),
    pytest.param(0, 776, 10, 7, id="10 of 11 bits"),
    pytest.param(0, 12594, 10, 1, id="10 of 11 bits, one zero bit"),
    pytest.param(0, 1818, 11, 6, id="11 of 12 bits"),
    pytest.param(1, 5765, 11, 4, id="11 of 12 bits, epoch 2"),
]


@pytest.mark.parametrize("seed, length, end_width, pad", NARROW_ENDS)
def test_narrow_end_code(seed, length, end_width, pad):
    data = random_bytes(20000, seed)[:length]
    codes = model_encode_codes(data)
    last_clear = max(i for i, (code, _) in enumerate(codes) if code == CLEAR)
    next_code = 258 + len(codes) - last_clear - 3  # no string for the last data code
    assert codes[-1] == (END, end_width) and next_code == (1 << end_width) - 1
    assert -sum(width for _, width in codes) % 8 == pad
    stream = as_bytes(kestrune.encode(u8(data)))
    assert stream == pack_codes(codes)
    for extra in (b"", b"\0\0\0"):
        for size in (length, length + 1, length + 1000):
            assert model_decode(stream + extra, size) == data
            assert as_bytes(kestrune.decode(u8(stream + extra), size)) == data


def string_of(code, literals):
    """The string of a code defined while decoding the literals after a Clear."""
    strings = [bytes([a, b]) for a, b in zip(literals, literals[1:])]
    return strings[code - 258]


@pytest.mark.parametrize(
    "tail, expected_tail",
    [
        pytest.param([(END, 10)], "", id="narrow end code"),
        pytest.param([(END, 10), (0, 8)], "", id="narrow end code, zero byte behind"),
        pytest.param([(514, 11), (1, 1)], "514", id="514, a 1 bit behind"),
        pytest.param([(515, 11)], "515", id="515, zero bits behind"),
        pytest.param([(514, 11), (65, 11), (END, 11)], "514+A", id="514, more codes behind"),
        pytest.param([(65, 11), (514, 11)], "A+514", id="514 when the width did not just grow"),
    ],
)
def test_only_a_narrow_end_code_ends_the_stream(decode_bytes, tail, expected_tail):
    # after 766 byte codes the reader has defined entries up to 1022 and reads
    # 11 bits; only 514 followed by nothing but zero bits is the end code
    expected = {
        "": b"",
        "514": string_of(514, LITERALS_766),
        "515": string_of(515, LITERALS_766),
        "514+A": string_of(514, LITERALS_766) + b"A",
        "A+514": b"A" + string_of(514, LITERALS_766),
    }[expected_tail]
    stream = reader_stream([CLEAR] + LITERALS_766 + tail)
    assert decode_bytes(stream, 5000) == bytes(LITERALS_766) + expected


def test_narrow_end_code_after_step_to_10_bits(decode_bytes):
    # without the extra zero bits the stream would end on a byte boundary and
    # the reader would stop for want of 10 bits
    stream = reader_stream([CLEAR] + LITERALS_254 + [(END, 9), (0, 3)])
    assert len(stream) * 8 - 9 * 256 == 8
    assert decode_bytes(stream, 5000) == bytes(LITERALS_254)


# -- round trips -----------------------------------------------------------


@pytest.mark.parametrize("n", [1, 2, 5, 1000, 60_000])
@pytest.mark.parametrize("kind", sorted(INPUT_KINDS))
def test_round_trip(kind, n):
    data = INPUT_KINDS[kind](n, seed=n + 11)
    stream = kestrune.encode(u8(data))
    for size in (n // 2, n - 1, n, n + 1, n + 5000):
        if size >= 0:
            assert as_bytes(kestrune.decode(stream, size)) == data[:size]


def runs_apart(lengths, between):
    """Runs of byte 7 of the given lengths, `between` before each."""
    return b"".join(between + b"\x07" * n for n in lengths)


# Runs of one byte decode code after code from the entry being defined, and
# the decoder copies their strings from the start of the run's bytes: runs
# that start after other bytes, after a lone byte of the same value, that
# follow one another with one other byte between (each starts anew), and a
# run longer than one table (a Clear code inside it).
RUNS = [
    pytest.param(runs_apart([5000], b"ab"), id="one run"),
    pytest.param(runs_apart([1, 2, 3, 40, 700, 3000], b"\x07x"), id="same byte before"),
    pytest.param(runs_apart([300, 2500, 9000, 17], b"q"), id="one byte between"),
    pytest.param(runs_apart([200, 3000], text_like(2000, seed=3)), id="text between"),
    pytest.param(bytes(7_400_000) + b"end", id="longer than a table"),
]


def repeated_block(n, period, seed):
    """A random block of `period` bytes over and over: its strings grow by a
    byte or so with every pass, to hundreds of bytes."""
    block = np.random.default_rng(seed).integers(0, 256, period, dtype=np.uint8).tobytes()
    return (block * (n // period + 1))[:n]


@pytest.mark.parametrize("period", [37, 200, 1500])
def test_long_strings_near_the_end_of_the_block(period):
    # Long strings are copied with a look at the room left; blocks that end
    # at every offset near a long one make those copies come near the end.
    data = repeated_block(60_000, period, seed=period)
    stream = kestrune.encode(u8(data))
    assert model_decode(stream.tobytes(), len(data)) == data
    for size in [*range(len(data) - 700, len(data) + 1, 13), 1000, 4321, 30_000]:
        assert as_bytes(kestrune.decode(stream, size)) == data[:size]


@pytest.mark.parametrize(
    "tail",
    [pytest.param(bytes(2500), id="run"), pytest.param(repeated_block(4000, 37, seed=2), id="repeats")],
)
def test_strings_that_grow_late_in_a_short_block(tail):
    # In a short block strings copy without a look at the room left as long
    # as the entry numbers keep them short; here they are short for most of
    # the block and grow only in its last part, where it ends at every offset.
    data = INPUT_KINDS["random"](6000, seed=11) + tail
    stream = kestrune.encode(u8(data))
    for size in range(len(data) - 600, len(data) + 1):
        assert as_bytes(kestrune.decode(stream, size)) == data[:size]


def test_data_that_changes_kind():
    # Strings are copied one way where they average text's lengths and
    # another where they are shorter, as in images, chosen from the strings
    # decoded so far: a stream whose data changes kind changes between them.
    data = (text_like(300_000, seed=4) + INPUT_KINDS["image8"](300_000, seed=4) +
            text_like(300_000, seed=5))
    stream = kestrune.encode(u8(data))
    for size in (len(data), 150_001, 450_003, 750_007):
        assert as_bytes(kestrune.decode(stream, size)) == data[:size]


@pytest.mark.parametrize("data", RUNS)
def test_runs_of_one_byte(data):
    stream = kestrune.encode(u8(data))
    if len(data) < 100_000:
        assert model_decode(stream.tobytes(), len(data)) == data
    for size in sorted({len(data), len(data) - 1, len(data) // 2, len(data) // 3 + 7}):
        assert as_bytes(kestrune.decode(stream, size)) == data[:size]


@pytest.mark.parametrize("kind", ["random", "image8", "mixture"])
def test_round_trip_long(kind):
    data = INPUT_KINDS[kind](2_000_000, seed=5)
    stream = kestrune.encode(u8(data))
    assert model_decode(stream.tobytes(), len(data)) == data
    for size in (1_234_567, len(data), len(data) + 1):
        assert as_bytes(kestrune.decode(stream, size)) == data[:size]


# -- any stream ------------------------------------------------------------


def flip(data_and_bits):
    data, bits = data_and_bits
    stream = bytearray(model_encode(data))
    for bit in bits:
        bit %= len(stream) * 8
        stream[bit // 8] ^= 0x80 >> (bit % 8)
    return bytes(stream)


codes = st.one_of(st.integers(0, 300), st.integers(0, 4095))
streams = st.one_of(
    st.binary(max_size=40),
    st.lists(codes, max_size=400).map(lambda c: reader_stream([CLEAR] + c, wrap=True)),
    st.tuples(st.binary(max_size=3000), st.lists(st.integers(0, 1 << 16), min_size=1, max_size=3)).map(flip),
)


def assert_decodes_as_model(stream, size):
    """kestrune gives the model's bytes, or raises the model's error."""
    try:
        expected = model_decode(stream, size)
    except ValueError as error:
        with pytest.raises(ValueError) as raised:
            kestrune.decode(u8(stream), size)
        assert str(raised.value) == str(error)
    else:
        assert as_bytes(kestrune.decode(u8(stream), size)) == expected


@settings(max_examples=500, deadline=None)
@given(stream=streams, size=st.one_of(st.integers(0, 64), st.integers(0, 4000)))
def test_any_stream_decodes_as_model_or_raises(stream, size):
    assert_decodes_as_model(stream, size)


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("kind", ["random", "image8", "text"])
def test_long_broken_stream_decodes_as_model_or_raises(kind, seed):
    # In blocks of more than 16 KiB most codes are decoded by a loop that
    # looks at neither the room left nor the input left per code: a broken
    # code late in the stream, or the input cut short, must end the run there
    # as anywhere else.
    rng = np.random.default_rng(seed)
    data = INPUT_KINDS[kind](60_000, seed=seed)
    stream = bytearray(kestrune.encode(u8(data)).tobytes())
    flips = seed % 3  # none, one or two flipped bits in the second half
    for bit in rng.integers(len(stream) * 4, len(stream) * 8, size=flips):
        stream[bit // 8] ^= 0x80 >> (bit % 8)
    stream = bytes(stream[: rng.integers(len(stream) * 3 // 4, len(stream) + 1)])
    size = len(data) + 100
    assert_decodes_as_model(stream, size)


# -- how the stream is held ------------------------------------------------

DATA = text_like(3001, seed=9)
STREAM = model_encode(DATA) + b"\0" * (-len(model_encode(DATA)) % 4)  # zeros behind the end


def spread(stream, step):
    holder = np.zeros(len(stream) * step, np.uint8)
    holder[::step] = u8(stream)
    return holder[::step]


def in_column(stream):
    holder = np.zeros((len(stream), 3), np.uint8)
    holder[:, 1] = u8(stream)
    return holder[:, 1]


@pytest.mark.parametrize(
    "make",
    [
        pytest.param(lambda s: u8(s).reshape(4, -1), id="2-D"),
        pytest.param(lambda s: u8(s).view("<u4"), id="uint32"),
        pytest.param(lambda s: u8(s).reshape(-1, 2).T, id="F-ordered"),
        pytest.param(lambda s: u8(s).view(np.float64 if len(s) % 8 == 0 else np.int16), id="float"),
        pytest.param(lambda s: spread(s, 2), id="every other element"),
        pytest.param(lambda s: in_column(s), id="column"),
        pytest.param(lambda s: u8(s[::-1])[::-1], id="reversed"),
    ],
)
def test_stream_in_any_array(make):
    assert as_bytes(kestrune.decode(make(STREAM), 5000)) == DATA


def test_result_is_new_array():
    stream = u8(ABA_STREAM)
    first = kestrune.decode(stream, 100)
    second = kestrune.decode(stream, 100)
    first[:] = 0
    assert as_bytes(second) == ABA and first.flags.writeable


# -- results shorter than size ---------------------------------------------


@pytest.mark.parametrize(
    "length, size",
    [
        (3000, 2**17 - 1),  # a small block: shortened in place
        (2**16, 2**17),  # half of a large block: copied out
        (2**16 + 1, 2**17),  # more than half: shortened in place
        (3000, 10**7),
        (0, 2**20),
    ],
)
def test_result_shorter_than_size(length, size):
    data = text_like(length, seed=length)
    result = kestrune.decode(kestrune.encode(u8(data)), size)
    assert as_bytes(result) == data
    assert result.flags.owndata and result.flags.writeable and result.base is None


def check_kept_results_cost(size):
    # Shortened in place, every result kept a mapping of at least a page of
    # its own: 100,000 of them took 270 MiB, and with size 2**31 - 1 close to
    # all the mappings a process may have.
    exact = kept_results(0)
    generous = kept_results(size)
    assert exact.kept == generous.kept == CALLS  # no MemoryError on the way
    assert generous.kib < 2 * exact.kib
    assert generous.mappings < 100


@pytest.mark.skipif(sys.platform != "linux", reason="reads /proc/self of a Linux process")
def test_kept_results_of_a_large_size_cost_what_their_bytes_need():
    check_kept_results_cost(10**6)


@pytest.mark.bigmem  # 2 GiB of address space for each of 100,000 calls
@pytest.mark.skipif(sys.platform != "linux", reason="reads /proc/self of a Linux process")
@pytest.mark.skipif(under_address_sanitizer(),
                    reason="ASan maps and poisons each 2 GiB block: 100,000 calls take hours")
def test_kept_results_of_the_largest_size_cost_what_their_bytes_need():
    check_kept_results_cost(2**31 - 1)


# -- arguments -------------------------------------------------------------

ONE = u8(ONE_BYTE_STREAM)


def test_keywords():
    assert as_bytes(kestrune.decode(arr=ONE, size=5)) == b"A"
    assert as_bytes(kestrune.decode(ONE, size=5)) == b"A"


@pytest.mark.parametrize("dtype", [np.int8, np.uint8, np.int32, np.uint32, np.int64, np.uint64])
def test_numpy_integer_size(dtype):
    # Sizes often come out of numpy: a TIFF reader holds its byte counts in arrays.
    data = text_like(100, 1)
    stream = kestrune.encode(u8(data))
    for size in (0, 7, 100, 120):
        assert as_bytes(kestrune.decode(stream, dtype(size))) == data[:size]


@pytest.mark.parametrize("size, error", [(np.uint64(2**31), OverflowError), (np.float64(5), TypeError)])
def test_numpy_size_refused(size, error):
    with pytest.raises(error):
        kestrune.decode(ONE, size)


@pytest.mark.parametrize(
    "args, kwargs, error",
    [
        pytest.param((ONE,), {}, TypeError, id="missing size"),
        pytest.param((), {}, TypeError, id="no argument"),
        pytest.param((ONE, 1, 2), {}, TypeError, id="three arguments"),
        pytest.param((ONE, 1.5), {}, TypeError, id="float size"),
        pytest.param((ONE, "5"), {}, TypeError, id="str size"),
        pytest.param((ONE, None), {}, TypeError, id="None size"),
        pytest.param((), {"arr": ONE, "length": 5}, TypeError, id="keyword length"),
        pytest.param((ONE, 2**31), {}, OverflowError, id="size 2**31"),
        pytest.param((ONE, -(2**31) - 1), {}, OverflowError, id="size -2**31 - 1"),
    ],
)
def test_argument_errors(args, kwargs, error):
    with pytest.raises(error):
        kestrune.decode(*args, **kwargs)


@pytest.mark.parametrize("size", [-1, -(2**31)])
def test_negative_size(size):
    with pytest.raises(ValueError, match="^size must not be negative$"):
        kestrune.decode(ONE, size)


@pytest.mark.parametrize(
    "value", [bytes(ONE), bytearray(ONE), list(ONE), memoryview(ONE)], ids=lambda v: type(v).__name__
)
def test_not_an_array(value):
    # pytest's match reads the notes too (the one for bytes-like values) after the message.
    with pytest.raises(TypeError) as caught:
        kestrune.decode(value, 5)
    assert str(caught.value) == "first argument must be array object"


def test_ndarray_subclass():
    assert as_bytes(kestrune.decode(ONE.view(ArraySubclass), 5)) == b"A"


def test_object_array_refused():
    with pytest.raises(TypeError, match="^array holds Python objects, not bytes$"):
        kestrune.decode(np.array([0x80, 0x10, 0x60, 0x20], dtype=object), 5)


# -- inputs of 256 MiB and more --------------------------------------------

# Four (Clear, byte) pairs are 72 bits, nine whole bytes: tiled, they make a
# long valid stream without an end code at almost no cost.
PAIRS = reader_stream([CLEAR, 1, CLEAR, 2, CLEAR, 3, CLEAR, 4])
LAST_PAIRS = reader_stream([CLEAR, 5, CLEAR, 6, CLEAR, 7, CLEAR, 8])


def tiled_stream(min_bytes):
    groups = -(-min_bytes // len(PAIRS))
    stream = np.empty(groups * len(PAIRS), np.uint8)
    stream.reshape(groups, len(PAIRS))[:] = u8(PAIRS)
    stream[-len(LAST_PAIRS):] = u8(LAST_PAIRS)
    return stream, groups


def check_tiled(result, groups):
    assert result.dtype == np.uint8 and result.shape == (4 * groups,)
    assert (result[:-4].reshape(-1, 4) == [1, 2, 3, 4]).all()
    assert result[-4:].tolist() == [5, 6, 7, 8]


@pytest.mark.bigmem
def test_input_over_256_mib():
    stream, groups = tiled_stream(2**28 + 5)
    check_tiled(kestrune.decode(stream, 4 * groups + 100), groups)


@pytest.mark.bigmem
def test_input_over_2_gib():
    # decoded correctly or refused with an error; never a wrong result
    stream, groups = tiled_stream(2**31 + 5)
    try:
        result = kestrune.decode(stream, 4 * groups)
    except (ValueError, OverflowError) as error:
        assert str(error)
    else:
        check_tiled(result, groups)
