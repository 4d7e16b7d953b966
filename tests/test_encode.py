"""kestrune.encode: exact streams, width steps, table resets, the ratio watch,
and which bytes of an array are encoded."""

import math
import random
import subprocess
import sys

import numpy as np
import pytest

import kestrune
from helpers import (
    INPUT_KINDS,
    KNOWN_STREAMS,
    ArraySubclass,
    as_bytes,
    literal_run,
    runs,
    u8,
    writer_width,
)
from lzw_model import (
    CLEAR_CODE,
    END_CODE,
    model_encode,
    model_encode_codes,
    model_probe_counts,
    pack_codes,
)


@pytest.fixture(params=["model", "module"])
def encode_bytes(request):
    """bytes -> stream, by the reference model and by the module."""
    if request.param == "model":
        return model_encode
    return lambda data: as_bytes(kestrune.encode(u8(data)))


def literal_stream(data):
    """The stream of an input in which no pair of neighbours repeats.

    Every byte is a single-byte code, every code but the last defines a
    string, and a Clear code at 12 bits follows the code that defines 4093.
    """
    codes, defined = [(CLEAR_CODE, 9)], 0
    for b in data[:-1]:
        codes.append((b, writer_width(defined)))
        defined += 1
        if defined == 4094 - 258:
            codes.append((CLEAR_CODE, 12))
            defined = 0
    width = writer_width(defined)
    return pack_codes(codes + [(data[-1], width), (END_CODE, width)])


ZERO_EPOCH = 3836 * 3837 // 2  # zero bytes covered by one full table


def zero_run_stream(n):
    """The stream of n zero bytes, built from its structure.

    In each epoch the strings are 1, 2, 3, ... zeros long: code 0, then codes
    258 up to 4092, then the Clear code at 12 bits; the last epoch ends with a
    shorter pending run of zeros. The ratio only rises on such input, so no
    ratio test resets the table.
    """
    if n == 0:
        return bytes.fromhex("8080")
    full, rest = divmod(n - 1, ZERO_EPOCH)
    rest += 1

    def code(j):
        return 0 if j == 0 else 257 + j

    epoch = [(code(j), writer_width(j)) for j in range(3836)] + [(CLEAR_CODE, 12)]
    whole = math.isqrt(8 * rest + 1)
    strings = (whole - 1) // 2  # complete strings before the pending one
    if strings * (strings + 1) // 2 >= rest:
        strings -= 1
    pending = rest - strings * (strings + 1) // 2
    width = writer_width(strings)
    last = [(code(j), writer_width(j)) for j in range(strings)]
    last += [(0 if pending == 1 else 256 + pending, width), (END_CODE, width)]
    return pack_codes([(CLEAR_CODE, 9)] + epoch * full + last)


def epoch_lengths(codes):
    """(width of the Clear code, strings defined before it) for each reset."""
    resets, defined = [], 0
    for code, width in codes[1:]:
        if code == CLEAR_CODE:
            resets.append((width, defined))
            defined = 0
        elif code != END_CODE:
            defined += 1
    return resets


# -- exact streams ---------------------------------------------------------


@pytest.mark.parametrize(
    "data, stream",
    [
        *[pytest.param(data, stream, id=name) for name, (data, stream) in KNOWN_STREAMS.items()],
        pytest.param(
            bytes(range(254)),
            pack_codes([(CLEAR_CODE, 9)] + [(b, 9) for b in range(254)] + [(END_CODE, 9)]),
            id="0..253 all 9 bits",
        ),
    ],
)
def test_known_stream(encode_bytes, data, stream):
    assert encode_bytes(data) == stream


def test_0_to_253_is_288_bytes():
    assert len(model_encode(bytes(range(254)))) == 288


@pytest.mark.parametrize(
    "n",
    [
        pytest.param(254, id="ends at 9 bits with next code 511"),
        pytest.param(255, id="first 10-bit code"),
        pytest.param(766, id="ends at 10 bits with next code 1023"),
        pytest.param(767, id="first 11-bit code"),
        pytest.param(1790, id="ends at 11 bits with next code 2047"),
        pytest.param(1791, id="first 12-bit code"),
        pytest.param(3836, id="ends with next code 4093"),
        pytest.param(3837, id="last byte fills the table"),
        pytest.param(3838, id="one code after the reset"),
        pytest.param(9000, id="two resets"),
    ],
)
def test_width_steps_and_table_reset(encode_bytes, n):
    data = literal_run(n, seed=n)
    assert encode_bytes(data) == literal_stream(data)


@pytest.mark.parametrize("n", [1, 20, 5000, ZERO_EPOCH, ZERO_EPOCH + 1, ZERO_EPOCH + 4000])
def test_zero_run_structure(n):
    # zero_run_stream stands in for the model on the 2 GiB input below
    assert zero_run_stream(n) == model_encode(bytes(n))


@pytest.mark.parametrize("n", [2 * ZERO_EPOCH, 3 * ZERO_EPOCH + 77])
def test_zero_runs_over_several_epochs(n):
    assert as_bytes(kestrune.encode(np.zeros(n, np.uint8))) == zero_run_stream(n)


# -- ratio watch -----------------------------------------------------------


def test_ratio_drop_resets_table(encode_bytes):
    # 12000 zeros compress very well; by the second test, 10000 bytes later,
    # two-letter noise has pulled the ratio down, and the table is reset at
    # 11 bits with room left in it.
    rng = random.Random(5)
    data = bytes(12000) + bytes(rng.choice(b"AB") for _ in range(12000))
    codes = model_encode_codes(data)
    assert epoch_lengths(codes) == [(11, 1237)]
    assert encode_bytes(data) == pack_codes(codes)


# Each of these inputs resets on the ratio, and each tells apart a near miss of
# the rules from the right stream: a test at > instead of >= 10000 bytes, or
# also when the width grows; a reset on a ratio equal to the last one, or not
# on one; after a reset, bits counted from 0 or 9 instead of the Clear code's
# width, the input count from 1, the last ratio or the next test position kept
# or restarted; the ratio taken before the code that triggers it is counted.
@pytest.mark.parametrize("seed", [338, 580, 0])
def test_ratio_watch(encode_bytes, seed):
    data = runs(100_000, seed)
    codes = model_encode_codes(data)
    assert any(defined < 3836 for _, defined in epoch_lengths(codes))
    assert encode_bytes(data) == pack_codes(codes)


# -- the module against the model ------------------------------------------


@pytest.mark.parametrize("n", [1, 4, 5, 6, 777, 20_000, 250_000])
@pytest.mark.parametrize("kind", sorted(INPUT_KINDS))
def test_matches_model(kind, n):
    data = INPUT_KINDS[kind](n, seed=n)
    assert as_bytes(kestrune.encode(u8(data))) == model_encode(data)


@pytest.mark.parametrize(
    "kind, n",
    [("random", 1_300_000), ("text", 2_500_000), ("image16", 1_048_577), ("mixture", 1_500_000)],
)
def test_inputs_over_one_output_buffer(kind, n):
    # a buffer of 1 MiB: these streams leave it in several chunks or in one
    data = INPUT_KINDS[kind](n, seed=1)
    assert as_bytes(kestrune.encode(u8(data))) == model_encode(data)


def repeated(n, seed, period):
    """A random block of `period` bytes over and over: its strings come back
    after the codes have widened and after the table has filled."""
    block = random.Random(seed).randbytes(period)
    return (block * (n // period + 1))[:n]


# The string table of an input shorter than 4096 bytes starts small and moves
# its strings into the full table at the first 10-bit code; longer inputs
# start on the full table; every table reset empties the full table. Each case
# makes strings of the first table come back after the move, or fills the
# table at 4094 codes over several epochs, around the sizes where those
# events fall; each is encoded from one block and from a strided view (whose
# bytes are gathered into a buffer and encoded from there).
TABLE_CASES = [
    pytest.param(lambda n, s: repeated(n, s, 200), [300, 600, 2000, 9000], id="period 200"),
    pytest.param(lambda n, s: repeated(n, s, 251), [500, 4000, 30_000], id="period 251"),
    pytest.param(lambda n, s: repeated(n, s, 3000), [6000, 12_000, 60_000], id="period 3000"),
    pytest.param(INPUT_KINDS["random"], [255, 256, 3837, 3838, 4095, 4096, 7700],
                 id="random"),
    pytest.param(INPUT_KINDS["image16"], [600, 5000, 70_000], id="image16"),
    pytest.param(INPUT_KINDS["runs"], [1000, 40_000], id="runs"),
]


@pytest.mark.parametrize("make, sizes", TABLE_CASES)
def test_table_moves_and_resets_match_model(make, sizes):
    for n in sizes:
        for seed in (1, 2, 3):
            data = make(n, seed)
            want = model_encode(data)
            assert as_bytes(kestrune.encode(u8(data))) == want, (n, seed)
            strided = np.zeros(2 * n, np.uint8)
            strided[::2] = np.frombuffer(data, np.uint8)
            assert as_bytes(kestrune.encode(strided[::2])) == want, (n, seed)


@pytest.mark.parametrize("kind", ["random", "text", "image16"])
def test_slot_table_answers_like_dict(kind):
    data = INPUT_KINDS[kind](30_000, seed=2)
    assert model_encode(data, exact_hash=True) == model_encode(data)


def float_noise(n, seed):
    return np.random.default_rng(seed).standard_normal(n // 4).astype(np.float32).tobytes()


def padded_tile(dtype):
    """A 128 x 128 tile of which the image covers 50 x 90 samples; the rest is zero."""
    tile = np.zeros((128, 128), dtype)
    rng = np.random.default_rng(4)
    tile[:50, :90] = (rng.standard_normal((50, 90)) * 900 + 1000).astype(dtype)
    return tile.tobytes()


def busy_then_run(make, value):
    return make(8192, 3) + bytes([value]) * 40_000


# Inputs on which one byte ends many strings of consecutive codes, next to the
# strings of other data: those strings lie side by side in the encoder's table,
# and a poor probe step makes each one that is pushed on push the next ones.
STRAINING_INPUTS = [
    *(pytest.param(lambda make=make, value=value: busy_then_run(make, value),
                   id=f"{name} then {value:#04x}")
      for name, make in [("random", INPUT_KINDS["random"]), ("float32", float_noise),
                         ("image16", INPUT_KINDS["image16"]), ("text", INPUT_KINDS["text"])]
      for value in (0x00, 0x01, 0x80, 0xFF)),
    *(pytest.param(lambda dtype=dtype: padded_tile(dtype), id=f"tile {dtype} padded")
      for dtype in ("u1", "u2", "u4", "f4", "f8")),
    pytest.param(lambda: np.kron(np.eye(8, dtype=np.uint8) * 255, np.ones((24, 24), np.uint8))
                 .tobytes() * 4, id="mask"),
    pytest.param(lambda: np.arange(24_000, dtype="<u2").tobytes(), id="ramp u16"),
    pytest.param(lambda: b"\x00\xff" * 20_000, id="two bytes alternating"),
]


@pytest.mark.parametrize("make", STRAINING_INPUTS)
def test_probes_per_lookup_stay_bounded(make):
    # Random bytes probe about 1.15 slots per lookup; with probe steps of 1
    # for byte 0, busy data then zeros took 23 per lookup and 93 at most, and
    # zero-padded tiles 3 to 8 per lookup.
    data = make()
    lookups, probes, longest = model_probe_counts(data)
    assert probes / lookups < 2 and longest <= 32, (probes / lookups, longest)
    assert as_bytes(kestrune.encode(u8(data))) == model_encode(data)


# -- which bytes an array stands for ---------------------------------------


def grid(dtype="u1", shape=(6, 8)):
    return (np.arange(math.prod(shape)) * 37 % 251).astype(dtype).reshape(shape)


CONTIGUOUS = [
    pytest.param(lambda: np.array(-2, np.int32), id="zero-dimensional"),
    pytest.param(lambda: grid("<i2", (2, 3)) * 300, id="(2, 3) int16"),
    pytest.param(lambda: grid(">f8", (3, 5)), id="big-endian float64"),
    pytest.param(lambda: grid("?", (17,)), id="bool"),
    pytest.param(
        lambda: np.array([(1, 2.5), (200, -1.0)], dtype=[("a", "u1"), ("b", "<f8")]),
        id="structured",
    ),
    pytest.param(lambda: np.zeros((0, 5), np.float32), id="empty (0, 5)"),
    pytest.param(lambda: np.asfortranarray(grid("<u2")), id="F-ordered"),
    pytest.param(lambda: grid().T, id="transposed (F-contiguous view)"),
    pytest.param(lambda: grid().view(ArraySubclass), id="ndarray subclass"),
]


@pytest.mark.parametrize("make", CONTIGUOUS)
def test_contiguous_array_read_in_memory_order(make):
    arr = make()
    memory = arr.ravel(order="K").tobytes()
    assert len(memory) == arr.nbytes
    assert as_bytes(kestrune.encode(arr)) == model_encode(memory)


STRIDED = [
    pytest.param(lambda: grid().ravel()[::2], id="every other element"),
    pytest.param(lambda: grid("<u2").ravel()[::-1], id="reversed"),
    pytest.param(lambda: grid()[:, 3], id="column"),
    pytest.param(lambda: grid("<i4")[1:5, ::3], id="2-D slice"),
    pytest.param(lambda: np.asfortranarray(grid())[::2, 1:], id="slice of F-ordered"),
    pytest.param(lambda: np.broadcast_to(grid()[0], (5, 8)), id="broadcast, zero strides"),
]


@pytest.mark.parametrize("make", STRIDED)
def test_strided_array_read_in_c_order(make):
    arr = make()
    assert not (arr.flags.c_contiguous or arr.flags.f_contiguous)
    expected = np.ascontiguousarray(arr).tobytes()
    assert as_bytes(kestrune.encode(arr)) == model_encode(expected)


# Views whose elements span several of the pieces in which a strided input is
# gathered (2 MiB): each piece must carry on where the last one stopped.
BIG_ITEM = np.dtype([("pixels", "u1", (3 * 2**20 + 1,))])  # larger than a piece
LONG_STRIDED = [
    pytest.param(lambda: np.broadcast_to(np.uint8(9), (5 * 2**20 + 3,)), id="broadcast byte"),
    pytest.param(lambda: np.broadcast_to(grid(">i2", (1, 1000)), (3000, 1000)),
                 id="broadcast big-endian row"),
    pytest.param(lambda: np.broadcast_to(np.array([1.5, -2.0], "<f8"), (400_000, 2)).T,
                 id="broadcast, transposed"),
    pytest.param(lambda: (np.arange(700_001) % 977 * 0.37).astype("<f8")[::-1], id="reversed"),
    pytest.param(lambda: grid("<u2", (3000, 1000))[:, :999], id="rows of a wider block"),
    pytest.param(lambda: grid("u1", (1001, 9000)).view("S3")[::2, ::-1], id="3-byte items"),
    pytest.param(
        lambda: np.frombuffer(bytes(1) + grid("<u4", (3, 800_000)).tobytes(), "<u4",
                              offset=1).reshape(3, -1)[:, ::3],
        id="unaligned",
    ),
    pytest.param(lambda: grid("u1", (5, BIG_ITEM.itemsize)).view(BIG_ITEM)[::2, 0],
                 id="items larger than a piece"),
    pytest.param(lambda: np.broadcast_to(grid("u1", (1, BIG_ITEM.itemsize)).view(BIG_ITEM), (3, 1)),
                 id="broadcast item larger than a piece"),
]


@pytest.mark.parametrize("make", LONG_STRIDED)
def test_long_strided_array_read_in_c_order(make):
    arr = make()
    assert not (arr.flags.c_contiguous or arr.flags.f_contiguous)
    assert arr.nbytes > 2**21
    contiguous = np.ascontiguousarray(arr)
    assert as_bytes(kestrune.encode(arr)) == as_bytes(kestrune.encode(contiguous))


def test_empty_strided_array():
    for arr in (np.zeros((0, 6), "<i2")[:, ::2], np.zeros((4, 6))[::-1, :0]):
        assert as_bytes(kestrune.encode(arr)) == bytes.fromhex("8080")


@pytest.mark.skipif(sys.platform != "linux", reason="reads the resident peak of a Linux process")
def test_strided_array_encoded_without_a_whole_copy():
    # 64 MiB of a broadcast byte: before, a C-order copy of the whole view
    # raised the peak by 64 MiB; gathered in pieces, by a few MiB.
    script = """if True:
        import resource, numpy as np, kestrune
        view = np.broadcast_to(np.uint8(3), (64 << 20,))
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        stream = kestrune.encode(view)
        grown = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
        print(grown, stream.nbytes)
        """
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          check=True)
    grown_kib, stream_bytes = map(int, done.stdout.split())
    assert stream_bytes < 1 << 20
    assert grown_kib < 12 << 10


@pytest.mark.parametrize(
    "arr",
    [
        pytest.param(np.array([1, "a", None], dtype=object), id="object"),
        pytest.param(np.zeros(3, dtype=[("n", "u1"), ("o", "O")]), id="object field"),
        pytest.param(np.empty(0, dtype=object), id="empty object"),
        pytest.param(np.array([1, "a", None, 2], dtype=object)[::-2], id="strided object"),
    ],
)
def test_object_array_refused(arr):
    with pytest.raises(TypeError, match="^array holds Python objects, not bytes$"):
        kestrune.encode(arr)


# -- arguments -------------------------------------------------------------


def test_keyword_arr():
    assert as_bytes(kestrune.encode(arr=u8(b"AB"))) == bytes.fromhex("8010485010")


@pytest.mark.parametrize(
    "args, kwargs",
    [
        pytest.param((), {}, id="no argument"),
        pytest.param((u8(b"A"), u8(b"A")), {}, id="two arguments"),
        pytest.param((), {"array": u8(b"A")}, id="keyword array"),
        pytest.param((u8(b"A"),), {"arr": u8(b"A")}, id="arr twice"),
    ],
)
def test_argument_errors(args, kwargs):
    with pytest.raises(TypeError):
        kestrune.encode(*args, **kwargs)


@pytest.mark.parametrize(
    "value", [b"AB", bytearray(b"AB"), [65, 66], memoryview(b"AB"), None], ids=lambda v: type(v).__name__
)
def test_not_an_array(value):
    # pytest's match reads the notes too (the one for bytes-like values) after the message.
    with pytest.raises(TypeError) as caught:
        kestrune.encode(value)
    assert str(caught.value) == "first argument must be array object"


# -- inputs of 2 GiB and more ----------------------------------------------


@pytest.mark.bigmem
def test_input_over_2_gib():
    n = 2**31 + 4097
    stream = as_bytes(kestrune.encode(np.zeros(n, np.uint8)))
    assert stream == zero_run_stream(n)
