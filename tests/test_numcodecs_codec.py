"""kestrune's LZW as a numcodecs codec, and as a zarr codec for each zarr major version installed.

Streams are checked against kestrune.encode of the same bytes and decoded with imagecodecs'
LZW too, a decoder that is not kestrune's.
"""

from __future__ import annotations

import array
import json
import pickle
import subprocess
import sys
import weakref
from pathlib import Path

import numpy as np
import pytest

imagecodecs = pytest.importorskip("imagecodecs", reason="these tests compare with imagecodecs")

import helpers  # noqa: E402
import kestrune  # noqa: E402
import remote_reads  # noqa: E402
from lzw_model import CLEAR_CODE, END_CODE  # noqa: E402

numcodecs = pytest.importorskip("numcodecs", reason="needs numcodecs: pip install numcodecs")
import kestrune_numcodecs  # noqa: E402  (needs numcodecs)
from kestrune_numcodecs import LZW  # noqa: E402
from numcodecs.compat import ensure_bytes  # noqa: E402

try:
    import zarr
except ImportError:
    zarr = None
ZARR_MAJOR = int(zarr.__version__.split(".")[0]) if zarr is not None else None


@pytest.fixture(scope="module", autouse=True)
def zarr_io_thread_stopped():
    """zarr 3 runs its I/O in a thread of its own, started on first use; stop it after these
    tests. Objects that only its Python frames hold are out of a leak checker's sight while it
    runs (.ci/sanitizers.sh would report them); zarr starts it anew when used again."""
    yield
    cleanup = getattr(getattr(getattr(zarr, "core", None), "sync", None), "cleanup_resources",
                      None)
    if cleanup is not None:
        cleanup()


def smooth(shape, dtype, seed=3):
    rng = np.random.default_rng(seed)
    grid = np.indices(shape).sum(axis=0)
    return (1000 + 900 * np.sin(grid / 23.0) + rng.normal(0, 5, shape)).astype(dtype)


IMAGE = smooth((120, 200), "<u2")  # 48 000 bytes
BIG = np.zeros(3_000_000, np.uint8)  # decodes far past the codec's first guess at a size
FORTRAN = np.asfortranarray(IMAGE)

# Buffers numcodecs' codecs take as their bytes in memory order.
BUFFERS = {
    "bytes": lambda: IMAGE.tobytes(),
    "bytearray": lambda: bytearray(IMAGE.tobytes()),
    "memoryview": lambda: memoryview(IMAGE),
    "array_array": lambda: array.array("b", IMAGE.tobytes()),
    "uint16_c": lambda: IMAGE,
    "uint16_fortran": lambda: FORTRAN,
    "bool_fortran": lambda: np.asfortranarray(IMAGE[:100, :10] % 3 == 0),
    "float64_big_endian": lambda: IMAGE.astype(">f8"),
    "datetime64": lambda: IMAGE.astype("datetime64[s]"),
    "read_only": lambda: np.frombuffer(IMAGE.tobytes(), "<u2"),
    "structured": lambda: np.zeros(5, "u1,<i4,>f2"),
    "zero_dimensional": lambda: np.array(3.5, "<f4"),
    "empty": lambda: np.zeros((0, 4), np.int32),
    "large": lambda: BIG,
}


def memory_bytes(buf):
    """The bytes numcodecs' Zlib codes and gives back for buf."""
    zlib = numcodecs.Zlib()
    return bytes(zlib.decode(zlib.encode(buf)))


@pytest.mark.parametrize("kind", list(BUFFERS))
def test_encode_codes_a_contiguous_buffer_in_memory_order_as_zlib_does(kind):
    buf = BUFFERS[kind]()
    data = memory_bytes(buf)
    stream = LZW().encode(buf)
    assert isinstance(stream, bytes)
    assert stream == kestrune.encode(np.frombuffer(data, np.uint8)).tobytes()
    if data:  # imagecodecs calls the stream of no bytes invalid
        assert imagecodecs.lzw_decode(stream) == data
    assert bytes(LZW().decode(stream)) == data


def test_a_fortran_ordered_array_is_coded_as_it_lies_in_memory():
    assert FORTRAN.tobytes(order="A") != IMAGE.tobytes()
    assert bytes(LZW().decode(LZW().encode(FORTRAN))) == FORTRAN.tobytes(order="A")


@pytest.mark.parametrize("buf", [
    np.array([1, None], object),
    [1, 2, 3],
    "text",
], ids=["object_array", "list", "str"])
def test_encode_refuses_what_holds_no_bytes(buf):
    with pytest.raises(TypeError, match="^kestrune_lzw: "):
        LZW().encode(buf)
    with pytest.raises(TypeError):
        numcodecs.Zlib().encode(buf)


@pytest.mark.parametrize("buf", [
    IMAGE[:, ::3],
    IMAGE[::-1, ::-2],
    memoryview(IMAGE[:, ::3]),
], ids=["strided_array", "reversed_view", "strided_memoryview"])
def test_encode_refuses_a_non_contiguous_buffer_as_zlib_does(buf):
    with pytest.raises(ValueError, match="^kestrune_lzw: an array with contiguous memory"):
        LZW().encode(buf)
    with pytest.raises(ValueError):
        numcodecs.Zlib().encode(buf)


@pytest.mark.parametrize("arr", [
    np.asfortranarray(np.arange(1000).reshape(100, 10) % 3 == 0),
    np.asfortranarray(smooth((60, 100), "<u2")),
    np.asfortranarray(smooth((7, 11, 13), ">i8")),
    smooth((60, 100), "<f4"),
    np.arange(1000).astype("datetime64[ms]"),
], ids=["bool_fortran", "uint16_fortran", "int64_3d_fortran", "float32_c", "datetime64"])
def test_numcodecs_own_checks_pass(arr):
    common = pytest.importorskip("numcodecs.tests.common",
                                 reason="this numcodecs ships without its tests")
    common.check_encode_decode(arr, LZW())
    common.check_config(LZW())
    common.check_config(LZW(max_decoded_size=1000))
    common.check_err_decode_object_buffer(LZW())
    common.check_err_encode_object_buffer(LZW())


OUTS = {
    "same_array": lambda: np.empty_like(IMAGE),
    "fortran_array": lambda: np.empty(IMAGE.shape[::-1], IMAGE.dtype, order="F"),
    "bytearray": lambda: bytearray(IMAGE.nbytes),
    "memoryview": lambda: memoryview(bytearray(IMAGE.nbytes)),
    "other_dtype": lambda: np.empty(IMAGE.nbytes // 8, "<f8"),
}


@pytest.mark.parametrize("kind", list(OUTS))
def test_decode_fills_out_in_its_memory_order_and_returns_it(kind):
    stream = LZW().encode(IMAGE)
    out = OUTS[kind]()
    assert LZW().decode(stream, out=out) is out
    filled = out if isinstance(out, np.ndarray) else np.frombuffer(out, np.uint8)
    assert filled.tobytes(order="A") == IMAGE.tobytes()
    expected = OUTS[kind]()
    numcodecs.Zlib().decode(numcodecs.Zlib().encode(IMAGE), out=expected)
    assert ensure_bytes(out) == ensure_bytes(expected)


@pytest.mark.parametrize("kept, found", [
    (0, "0"), (1, "1"), (IMAGE.nbytes - 1, f"{IMAGE.nbytes - 1}"),
    (IMAGE.nbytes + 1, f"more than {IMAGE.nbytes}"), (BIG.size, f"more than {IMAGE.nbytes}"),
], ids=["empty", "one_byte", "one_short", "one_more", "far_more"])
def test_decode_of_a_stream_of_another_size_raises_and_leaves_out_untouched(kept, found):
    data = np.concatenate([IMAGE.view(np.uint8).ravel(), BIG])[:kept]
    stream = LZW().encode(data)
    out = np.full(IMAGE.shape, 7, IMAGE.dtype)
    message = f"^kestrune_lzw: the stream holds {found} bytes, out needs {IMAGE.nbytes}$"
    with pytest.raises(ValueError, match=message):
        LZW().decode(stream, out=out)
    assert (out == 7).all()


@pytest.mark.parametrize("out, error, message", [
    (bytes(10), ValueError, "out is read-only"),
    (np.frombuffer(bytes(10), np.uint8), ValueError, "out is read-only"),
    (np.zeros(20, np.uint8)[::2], ValueError, "out must be one contiguous block"),
    (np.empty(10, object), TypeError, "out holds Python objects"),
    ([0] * 10, TypeError, "out is not a buffer"),
], ids=["bytes", "read_only_array", "strided", "object_array", "list"])
def test_decode_refuses_an_out_it_cannot_fill_in_its_own_words(out, error, message):
    with pytest.raises(error, match=f"^kestrune_lzw: {message}"):
        LZW().decode(LZW().encode(b"0123456789"), out=out)


def test_a_broken_stream_raises_naming_the_codec():
    with pytest.raises(ValueError, match="^kestrune_lzw: invalid LZW stream"):
        LZW().decode(b"\x00\x00\x00")


@pytest.mark.parametrize("limit", [0, 1000, IMAGE.nbytes - 1])
def test_decode_without_out_stops_at_max_decoded_size(limit):
    stream = LZW().encode(IMAGE)
    message = f"^kestrune_lzw: the stream holds more than {limit} bytes, the codec's max_decoded_size"
    with pytest.raises(ValueError, match=message):
        LZW(max_decoded_size=limit).decode(stream)
    assert bytes(LZW(max_decoded_size=IMAGE.nbytes).decode(stream)) == IMAGE.tobytes()
    # out sets the size, whatever the limit
    out = np.empty_like(IMAGE)
    LZW(max_decoded_size=limit).decode(stream, out=out)
    assert (out == IMAGE).all()


def test_default_max_decoded_size_is_the_documented_one():
    assert LZW().max_decoded_size == kestrune_numcodecs.DEFAULT_MAX_DECODED_SIZE == 1 << 28
    assert kestrune_numcodecs.decode_limit() == 1 << 28


def traced_peak(call):
    """The most memory numpy and Python held at once during call(), over what they held
    before (numpy's blocks are traced by tracemalloc)."""
    import tracemalloc

    if helpers.under_address_sanitizer():
        pytest.skip("tracemalloc's own records show as leaks to LSan; the plain runs measure this")
    tracemalloc.start()
    try:
        call()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


LIMIT = 3 << 20  # large enough that kestrune copies short results out of its blocks
SLACK = 64 << 10  # the interpreter's own objects meanwhile


def stream_of(kind, n):
    data = np.zeros(n, np.uint8) if kind == "zeros" else \
        np.frombuffer(helpers.random_bytes(n, 5), np.uint8)
    return LZW().encode(data)


class DecodeCalls:
    """kestrune.decode, recording what each call holds at once: the blocks of earlier calls
    still alive, its own block of size bytes, and the copy of a result that fills at most
    half of a block of 128 KiB or more (as docs/api.md describes kestrune.decode)."""

    def __init__(self, decode):
        self.decode, self.results, self.held = decode, [], []

    def __call__(self, stream, size):
        alive = sum(result().nbytes for result in self.results if result() is not None)
        decoded = self.decode(stream, size)
        copied = size >= 1 << 17 and decoded.size <= size // 2
        self.held.append(alive + size + (decoded.size if copied else 0))
        self.results.append(weakref.ref(decoded))
        return decoded


@pytest.mark.parametrize("kind", ["zeros", "noise"])
@pytest.mark.parametrize("fraction", [0.1, 0.3, 0.34, 0.5, 0.51, 0.67, 0.7, 0.99, 1, 1.01, 4])
def test_decode_without_out_holds_at_most_its_bound_at_once(kind, fraction, monkeypatch):
    """Each step of the growing bound decodes from the start into a block of its own; no
    step may hold more than the bound, with the block before it or a copy of its result."""
    n = int(fraction * LIMIT)
    stream = stream_of(kind, n)
    calls = DecodeCalls(kestrune.decode)
    monkeypatch.setattr(kestrune, "decode", calls)
    codec = LZW(max_decoded_size=LIMIT)
    if n <= LIMIT:
        assert codec.decode(stream).size == n
    else:
        with pytest.raises(ValueError, match=f"^kestrune_lzw: the stream holds more than {LIMIT} "
                                             "bytes, the codec's max_decoded_size; decode it"):
            codec.decode(stream)
    assert max(calls.held) <= LIMIT + 1
    assert sum(calls.held) <= 2 * max(n, 1 << 16) + LIMIT  # a few steps, not many


@pytest.mark.parametrize("kind", ["zeros", "noise"])
def test_decode_of_a_stream_past_its_bound_peaks_at_the_bound(kind):
    """Measured: every step fills its block there, which kestrune then neither shortens nor
    copies (tracemalloc counts numpy 2's shortening in place as a second block)."""
    stream = stream_of(kind, 4 * LIMIT)
    codec = LZW(max_decoded_size=LIMIT)

    def decode():
        with pytest.raises(ValueError, match="more than 3145728 bytes"):
            codec.decode(stream)

    assert traced_peak(decode) <= LIMIT + 1 + SLACK


@pytest.fixture
def decode_limit():
    """The process's decode limit, set back after the test."""
    before = kestrune_numcodecs.decode_limit()
    yield
    kestrune_numcodecs.set_decode_limit(before)


def test_stored_configs_cannot_raise_the_bound_past_the_readers_limit(decode_limit):
    stream = LZW().encode(BIG)  # 3,000,000 bytes
    stored_config = {"id": "kestrune_lzw", "max_decoded_size": 2**31 - 2}
    kestrune_numcodecs.set_decode_limit(1 << 20)
    stored = numcodecs.get_codec(stored_config)
    message = ("^kestrune_lzw: the stream holds more than 1048576 bytes, this process's decode "
               "limit, below the max_decoded_size of 2147483646 that the stored metadata names; "
               r"kestrune_numcodecs.set_decode_limit\(2147483646\) lets this process read it")
    for codec in [stored, pickle.loads(pickle.dumps(stored))]:  # as dask ships it to workers
        with pytest.raises(ValueError, match=message):
            codec.decode(stream)
        # what it writes back to metadata, and shows, is what the store holds
        assert codec.get_config() == stored_config
        assert repr(codec) == "LZW(max_decoded_size=2147483646)"
    assert LZW(max_decoded_size=2**31 - 2).decode(stream).size == BIG.size  # made in code
    out = np.empty_like(BIG)  # out sets the size, whatever the limits
    assert stored.decode(stream, out=out) is out and not out.any()
    with pytest.raises(ValueError, match="more than 1000 bytes, the codec's max_decoded_size"):
        numcodecs.get_codec({"id": "kestrune_lzw", "max_decoded_size": 1000}).decode(stream)
    kestrune_numcodecs.set_decode_limit(2**31 - 2)  # the reader opts in
    assert stored.decode(stream).size == BIG.size


@pytest.mark.parametrize("limit, error, message", [
    (-1, ValueError, "limit must be from 0 to 2147483646, got -1"),
    (2**31 - 1, ValueError, "limit must be from 0 to 2147483646"),
    (1.0, TypeError, "limit must be an integer, got float"),
    (True, TypeError, "limit must be an integer, got a bool"),
])
def test_set_decode_limit_takes_what_a_decode_takes(decode_limit, limit, error, message):
    with pytest.raises(error, match=f"^kestrune_numcodecs.set_decode_limit: {message}"):
        kestrune_numcodecs.set_decode_limit(limit)
    assert kestrune_numcodecs.decode_limit() == 1 << 28


def test_config_round_trips_and_names_the_codec():
    codec = LZW()
    assert codec.get_config() == {"id": "kestrune_lzw", "max_decoded_size": 1 << 28}
    assert LZW.from_config(codec.get_config()) == codec
    assert numcodecs.get_codec(codec.get_config()) == codec
    assert numcodecs.get_codec({"id": "kestrune_lzw"}) == codec  # metadata of earlier releases
    small = numcodecs.get_codec({"id": "kestrune_lzw", "max_decoded_size": 1000})
    assert type(small) is LZW and small.max_decoded_size == 1000
    assert repr(codec) == "LZW(max_decoded_size=268435456)"
    assert pickle.loads(pickle.dumps(small)) == small


@pytest.mark.parametrize("config, error, message", [
    (None, TypeError, "a codec config is a dict, got NoneType"),
    ("kestrune_lzw", TypeError, "a codec config is a dict, got str"),
    ({"id": "zlib"}, ValueError, "the config is one of the codec 'zlib'"),
    ({"id": "imagecodecs_lzw"}, ValueError, "the config is one of the codec 'imagecodecs_lzw'"),
    ({"id": "kestrune_lzw", "level": 3}, TypeError, "unknown parameters \\[\"'level'\"\\]"),
    ({1: 2}, TypeError, "unknown parameters \\['1'\\]"),
    ({"max_decoded_size": "big"}, TypeError, "max_decoded_size must be an integer, got str"),
    ({"max_decoded_size": True}, TypeError, "max_decoded_size must be an integer, got a bool"),
    ({"max_decoded_size": 1.5}, TypeError, "max_decoded_size must be an integer, got float"),
    ({"max_decoded_size": -1}, ValueError, "max_decoded_size must be from 0 to 2147483646"),
    ({"max_decoded_size": 2**31 - 1}, ValueError, "max_decoded_size must be from 0"),
], ids=["none", "str", "other_codec", "imagecodecs_id", "unknown_parameter", "non_str_key",
        "limit_str", "limit_bool", "limit_float", "limit_negative", "limit_too_large"])
def test_from_config_refuses_what_is_not_a_config_of_this_codec(config, error, message):
    with pytest.raises(error, match=f"^kestrune_lzw: {message}"):
        LZW.from_config(config)


def test_found_by_id_in_a_fresh_process():
    script = (
        "import sys, numcodecs\n"
        "codec = numcodecs.get_codec({'id': 'kestrune_lzw'})\n"
        "print(type(codec).__module__, type(codec).__name__, codec.get_config()['id'])\n"
        "print(codec.decode(codec.encode(b'abcabcabc')).tobytes().decode())\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120, check=True)
    assert done.stdout.split() == ["kestrune_numcodecs", "LZW", "kestrune_lzw", "abcabcabc"]


# --------------------------------------------------------------------- imagecodecs' id


@pytest.fixture
def numcodecs_registry(monkeypatch):
    """numcodecs' registry as it is, given back after the test."""
    monkeypatch.setattr(numcodecs.registry, "codec_registry",
                        dict(numcodecs.registry.codec_registry))


def imagecodecs_lzw_class():
    try:
        return type(numcodecs.get_codec({"id": "imagecodecs_lzw"}))
    except ValueError:  # UnknownCodecError from numcodecs 0.14 on, a ValueError before
        return None


def imagecodecs_codec():
    return pytest.importorskip("imagecodecs.numcodecs").Lzw()


def test_imagecodecs_id_is_taken_only_when_asked(numcodecs_registry):
    assert imagecodecs_lzw_class() is not kestrune_numcodecs.ImagecodecsLZW
    kestrune_numcodecs.register_imagecodecs_lzw()
    codec = numcodecs.get_codec({"id": "imagecodecs_lzw"})
    assert type(codec) is kestrune_numcodecs.ImagecodecsLZW
    assert codec.get_config() == imagecodecs_codec().get_config() == {"id": "imagecodecs_lzw"}
    assert bytes(codec.decode(codec.encode(IMAGE))) == IMAGE.tobytes()
    # imagecodecs' own registration leaves a registered id alone.
    import imagecodecs.numcodecs

    imagecodecs.numcodecs.register_codecs(verbose=False)
    assert imagecodecs_lzw_class() is kestrune_numcodecs.ImagecodecsLZW


@pytest.mark.parametrize("config, error", [
    ({"id": "kestrune_lzw"}, ValueError),
    ({"max_decoded_size": 10}, TypeError),
    (None, TypeError),
])
def test_imagecodecs_alias_takes_only_its_own_empty_config(config, error):
    assert repr(kestrune_numcodecs.ImagecodecsLZW()) == "ImagecodecsLZW()"
    assert kestrune_numcodecs.ImagecodecsLZW.from_config({"id": "imagecodecs_lzw"}).get_config() \
        == {"id": "imagecodecs_lzw"}
    with pytest.raises(error, match="^imagecodecs_lzw: "):
        kestrune_numcodecs.ImagecodecsLZW.from_config(config)


ALIAS_KINDS = {"random": helpers.random_bytes, "text": helpers.text_like,
               "image16": helpers.image16, "runs": helpers.runs}
ALIAS_LENGTHS = 4600  # past the last widening (2047 codes) and a full table for random data


@pytest.mark.parametrize("kind", list(ALIAS_KINDS))
def test_alias_streams_read_exactly_with_imagecodecs_codec_at_every_length(kind):
    """imagecodecs' codec decodes without a size and reads on to the end code, so it misreads
    kestrune's end code where that is one bit narrower than its width; the alias widens it
    there, and only there."""
    reader = imagecodecs_codec()
    alias = kestrune_numcodecs.ImagecodecsLZW()
    data = np.frombuffer(ALIAS_KINDS[kind](ALIAS_LENGTHS, 1), np.uint8)
    misread, widened = [], 0
    for n in range(1, ALIAS_LENGTHS + 1):
        chunk = data[:n]
        stream = alias.encode(chunk)
        plain = LZW().encode(chunk)
        widened += stream != plain
        assert kestrune.decode(np.frombuffer(stream, np.uint8), n).tobytes() == chunk.tobytes()
        if bytes(reader.decode(stream)) != chunk.tobytes():
            misread.append(n)
    assert misread == []
    assert 0 < widened < 10  # the few lengths whose last code is the last of a width


def test_alias_widens_the_end_code_of_a_known_narrow_stream():
    # 254 bytes without a repeated pair define strings 258 to 510: the last data code and
    # the end code are both 9 bits wide (2304 bits, 288 bytes), where a reader reads 10.
    data = bytes(range(254))
    plain = LZW().encode(data)
    widened = kestrune_numcodecs.ImagecodecsLZW().encode(data)
    assert len(plain) == 288 and len(widened) == 289
    plain_bits = int.from_bytes(plain, "big")
    widened_bits = int.from_bytes(widened, "big") >> 7  # 2305 bits, 7 of padding
    assert plain_bits & 0x1FF == 257 and widened_bits & 0x3FF == 257  # end codes of 9, 10 bits
    assert widened_bits >> 10 == plain_bits >> 9  # every code before them as it was
    assert kestrune.decode(np.frombuffer(widened, np.uint8), 1000).tobytes() == data
    assert bytes(imagecodecs_codec().decode(widened)) == data
    # An end code as wide as the writer's own codes stays as it is.
    assert kestrune_numcodecs.ImagecodecsLZW().encode(data[:200]) == LZW().encode(data[:200])


# ------------------------------------------------------------------------------- zarr

# (zarr major version, array format, codec): the zarr round trips this zarr can make.
ZARR_CASES = {
    2: [("zarr2", 2)],
    3: [("zarr3_format2", 2), ("zarr3_format3", 3)],
}.get(ZARR_MAJOR, [])
needs_zarr = pytest.mark.skipif(
    not ZARR_CASES, reason=f"needs zarr 2 or 3 (installed: {zarr and zarr.__version__})")
needs_zarr3 = pytest.mark.skipif(
    ZARR_MAJOR != 3, reason="ZarrLZW is a zarr 3 codec; zarr 3 is not installed")


def compressor_options(zarr_format, compressor=None):
    if zarr_format == 3:
        return dict(compressors=[kestrune_numcodecs.ZarrLZW()])
    compressor = compressor or LZW()
    if ZARR_MAJOR == 3:
        return dict(compressors=compressor)
    return dict(compressor=compressor)


def write_zarr(path, data, zarr_format, chunks, order="C", compressor=None, filters=None,
               compressors=None):
    options = compressor_options(zarr_format, compressor)
    if compressors is not None:
        options["compressors"] = compressors
    if filters:
        options["filters"] = filters
    if ZARR_MAJOR == 3:
        if zarr_format == 2:
            options["order"] = order
        array = zarr.create_array(store=str(path), shape=data.shape, chunks=chunks,
                                  dtype=data.dtype, zarr_format=zarr_format, **options)
    else:
        array = zarr.open_array(str(path), mode="w", shape=data.shape, chunks=chunks,
                                dtype=data.dtype, order=order, **options)
    array[...] = data
    return array


def codec_metadata(path, zarr_format):
    if zarr_format == 2:
        return json.loads((path / ".zarray").read_text())["compressor"]
    return json.loads((path / "zarr.json").read_text())["codecs"][-1]


def chunk_file(path, zarr_format, index=(0, 0)):
    if zarr_format == 2:
        return path / ".".join(map(str, index))
    return path.joinpath("c", *map(str, index))


def read_in_fresh_process(path):
    """The array at path, read by a new interpreter that finds the codec by its metadata."""
    script = (
        "import sys, zarr, numpy as np\n"
        "data = zarr.open_array(sys.argv[1], mode='r')[...]\n"
        "np.save(sys.argv[2], data)\n"
    )
    saved = path.parent / f"{path.name}.npy"
    subprocess.run([sys.executable, "-c", script, str(path), str(saved)], capture_output=True,
                   text=True, timeout=120, check=True)
    return np.load(saved)


@needs_zarr
@pytest.mark.parametrize("case, zarr_format", ZARR_CASES, ids=[c for c, _ in ZARR_CASES])
def test_zarr_array_round_trips_through_the_codec(case, zarr_format, tmp_path):
    data = smooth((130, 90), "<i4", seed=4)
    path = tmp_path / f"{case}.zarr"
    write_zarr(path, data, zarr_format, chunks=(64, 64))
    expected_meta = ({"id": "kestrune_lzw", "max_decoded_size": 1 << 28} if zarr_format == 2
                     else {"name": "kestrune_lzw"})
    assert codec_metadata(path, zarr_format) == expected_meta
    stored = chunk_file(path, zarr_format).read_bytes()
    assert stored == kestrune.encode(np.ascontiguousarray(data[:64, :64])).tobytes()
    np.testing.assert_array_equal(zarr.open_array(str(path), mode="r")[...], data)
    np.testing.assert_array_equal(read_in_fresh_process(path), data)


# (dtype, shape, chunks): edge chunks in every dimension but the last case's
ORDER_CASES = [
    ("<u2", (60, 100), (32, 32)),
    ("|b1", (100, 10), (33, 7)),
    (">f8", (17, 23, 5), (8, 8, 3)),
    ("<i4", (130, 90), (64, 64)),
    ("<c8", (40, 40), (20, 40)),
]


@needs_zarr
@pytest.mark.parametrize("order", ["F", "C"])
@pytest.mark.parametrize("dtype, shape, chunks", ORDER_CASES,
                         ids=[f"{d[1:]}_{len(s)}d" for d, s, _ in ORDER_CASES])
def test_zarr2_arrays_in_either_order_read_back_equal_in_a_fresh_process(order, dtype, shape,
                                                                        chunks, tmp_path):
    data = (np.arange(np.prod(shape)).reshape(shape) % 251).astype(dtype)
    path = tmp_path / f"{order}.zarr"
    write_zarr(path, data, 2, chunks, order=order)
    np.testing.assert_array_equal(read_in_fresh_process(path), data)
    # Each chunk's stream holds the bytes that numcodecs' Zlib keeps in the same place.
    zlib_path = tmp_path / f"{order}_zlib.zarr"
    write_zarr(zlib_path, data, 2, chunks, order=order, compressor=numcodecs.Zlib())
    zlib_chunk = numcodecs.Zlib().decode(chunk_file(zlib_path, 2, (0,) * len(shape)).read_bytes())
    stream = chunk_file(path, 2, (0,) * len(shape)).read_bytes()
    assert bytes(LZW().decode(stream)) == bytes(zlib_chunk)


# filters -> whether the compressor got the chunk in Fortran order, and the earlier release
# scrambled it: only where the last filter keeps the chunk's shape and order.
EARLIER_RELEASE_FILTERS = {
    "none": (None, True),
    "astype": ([numcodecs.AsType(encode_dtype="<u4", decode_dtype="<u2")], True),
    "delta": ([numcodecs.Delta(dtype="<u2")], False),
}


@needs_zarr
@pytest.mark.parametrize("kind", list(EARLIER_RELEASE_FILTERS))
def test_fortran_arrays_of_the_earlier_release_read_right_once_their_order_is_c(kind, tmp_path,
                                                                                monkeypatch):
    """The earlier release coded each chunk in C order whatever the order it came in: the
    chunks of a Fortran-ordered array that reached it in that order hold C-ordered data,
    which the metadata's order, set to "C", describes."""
    filters, scrambled = EARLIER_RELEASE_FILTERS[kind]
    data = np.arange(6000, dtype="<u2").reshape(60, 100)
    path = tmp_path / "earlier.zarr"
    earlier_encode = lambda self, buf: kestrune.encode(np.ascontiguousarray(buf)).tobytes()  # noqa: E731
    monkeypatch.setattr(LZW, "encode", earlier_encode)
    write_zarr(path, data, 2, (32, 32), order="F", filters=filters)
    monkeypatch.undo()
    read = zarr.open_array(str(path), mode="r")[...]
    if not scrambled:
        np.testing.assert_array_equal(read, data)
        return
    assert (read != data).sum() > 5000
    metadata = json.loads((path / ".zarray").read_text())
    metadata["order"] = "C"
    (path / ".zarray").write_text(json.dumps(metadata))
    np.testing.assert_array_equal(read_in_fresh_process(path), data)


# A 64 x 64 uint16 chunk is 8192 bytes.
CHUNK = np.arange(64 * 64, dtype="<u2").reshape(64, 64)


def bomb(epochs):
    """A stream of ``epochs`` full string tables of zeros: 7.4 MB of output per 5.4 KB."""
    codes = []
    for _ in range(epochs):
        codes += [CLEAR_CODE, 0, *range(258, 4094)]
    return helpers.reader_stream([*codes, END_CODE])


HOSTILE_CHUNKS = {
    "clear_one_byte_end": (bytes.fromhex("80102020"), "1"),
    "end_only": (bytes.fromhex("8080"), "0"),
    "one_byte_short": (LZW().encode(CHUNK.tobytes()[:-1]), "8191"),
    "one_byte_more": (LZW().encode(CHUNK.tobytes() + b"\x01"), "more than 8192"),
    "bomb": (bomb(20), "more than 8192"),
}


# Whether zarr states to each bytes-to-bytes codec what it decodes to (zarr 3.5 on).
STATES_SIZES = ZARR_MAJOR == 3 and hasattr(zarr.core.array_spec.ArraySpec, "_decode_limit")


def hostile_zarr3_array(path, payload):
    """A 128 x 128 uint16 array of 64 x 64 chunks whose first chunk's stream is payload.

    With a max_decoded_size of 0, a stream whose size zarr does not state (zarr before 3.5)
    is read up to twice the chunk and 64 KiB: 81,920 bytes."""
    write_zarr(path, np.tile(CHUNK, (2, 2)), 3, (64, 64),
               compressors=[kestrune_numcodecs.ZarrLZW(max_decoded_size=0)])
    chunk_file(path, 3).write_bytes(payload)
    return zarr.open_array(str(path), mode="r")


@needs_zarr3
@pytest.mark.parametrize("kind", list(HOSTILE_CHUNKS))
def test_zarr3_chunk_of_another_size_raises_naming_the_codec_and_sizes(kind, tmp_path):
    payload, found = HOSTILE_CHUNKS[kind]
    array = hostile_zarr3_array(tmp_path / "hostile.zarr", payload)
    np.testing.assert_array_equal(array[64:, 64:], CHUNK)
    if STATES_SIZES:
        message = f"^kestrune_lzw: the stream holds {found} bytes, the chunk needs 8192$"
    elif kind == "bomb":
        message = "^kestrune_lzw: the stream holds more than 81920 bytes"
    else:
        message = None  # a stream of the wrong size goes on to the serializer, which refuses it
    with pytest.raises(ValueError, match=message):
        array[:64, :64]


@needs_zarr3
def test_zarr3_chunks_of_variable_length_strings_have_no_size_and_read_back(tmp_path):
    data = np.array(["a", "bb", "ccc", "", "dddd" * 50] * 7)
    path = tmp_path / "strings.zarr"
    array = zarr.create_array(store=str(path), shape=data.shape, chunks=(4,), dtype=str,
                              compressors=[kestrune_numcodecs.ZarrLZW()])
    array[...] = data
    np.testing.assert_array_equal(zarr.open_array(str(path), mode="r")[...], data)


@needs_zarr3
def test_zarr3_hostile_chunk_takes_no_more_memory_than_its_bound(tmp_path):
    """A stream that decodes to 147 MB in place of an 8 KiB chunk is read no further than the
    chunk's bytes and one more where zarr states the size, or than its bound of 80 KiB
    (numpy's blocks are traced by tracemalloc)."""
    if helpers.under_address_sanitizer():
        pytest.skip("tracemalloc's own tracebacks of zarr's threads show as leaks to LSan; "
                    "the plain runs measure this")
    import tracemalloc

    array = hostile_zarr3_array(tmp_path / "bomb.zarr", bomb(20))
    tracemalloc.start()
    try:
        with pytest.raises(ValueError, match="the stream holds more than (8192|81920) bytes"):
            array[:64, :64]
        _, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert peak < 4 << 20


@needs_zarr
@pytest.mark.parametrize("kind", ["clear_one_byte_end", "end_only", "bomb"])
def test_zarr2_hostile_chunk_is_bounded_by_max_decoded_size(kind, tmp_path):
    payload, _ = HOSTILE_CHUNKS[kind]
    path = tmp_path / "hostile.zarr"
    write_zarr(path, np.tile(CHUNK, (2, 2)), 2, (64, 64), compressor=LZW(max_decoded_size=9000))
    chunk_file(path, 2).write_bytes(payload)
    array = zarr.open_array(str(path), mode="r")
    np.testing.assert_array_equal(array[64:, 64:], CHUNK)
    # zarr 2 hands decode an out of the chunk's size where it reads a whole chunk, zarr 3
    # never does; without it the codec's max_decoded_size bounds the decode, and what does
    # not fill the chunk is left to zarr to refuse.
    message = "^kestrune_lzw: the stream holds more than" if kind == "bomb" else None
    for selection in [np.s_[:64, :64], np.s_[:10, :10]]:
        with pytest.raises(ValueError, match=message):
            array[selection]


@needs_zarr
def test_zarr2_store_naming_a_larger_bound_is_read_within_the_readers_limit(tmp_path,
                                                                           decode_limit):
    """The store's metadata asks for 2**31 - 2 bytes a chunk, its chunk decodes to 147 MB:
    a read that hands the codec no out stops at the reader's limit."""
    path = tmp_path / "greedy.zarr"
    write_zarr(path, np.tile(CHUNK, (2, 2)), 2, (64, 64),
               compressor=LZW(max_decoded_size=2**31 - 2))
    assert codec_metadata(path, 2)["max_decoded_size"] == 2**31 - 2
    chunk_file(path, 2).write_bytes(bomb(20))
    kestrune_numcodecs.set_decode_limit(4 << 20)
    array = zarr.open_array(str(path), mode="r")

    def read():
        with pytest.raises(ValueError, match="more than 4194304 bytes, this process's decode"):
            array[:10, :10]

    # the bound, the stream that the store hands over, zarr's chunk
    assert traced_peak(read) <= (4 << 20) + 1 + len(bomb(20)) + CHUNK.nbytes + SLACK


@needs_zarr
def test_zarr2_array_written_through_the_alias_reads_with_imagecodecs(numcodecs_registry,
                                                                     tmp_path):
    imagecodecs_numcodecs = pytest.importorskip("imagecodecs.numcodecs")
    # Chunks of 255 uint16 values without repeats: the last code of each is the last of
    # 9 bits, where kestrune's end code is narrower than a reader's width.
    data = (np.arange(255 * 20) % 65521 * 257).astype("<u2").reshape(20, 255)
    kestrune_numcodecs.register_imagecodecs_lzw()
    path = tmp_path / "alias.zarr"
    write_zarr(path, data, 2, (1, 127), compressor=kestrune_numcodecs.ImagecodecsLZW())
    assert codec_metadata(path, 2) == {"id": "imagecodecs_lzw"}
    numcodecs.register_codec(imagecodecs_numcodecs.Lzw)
    read = zarr.open_array(str(path), mode="r")
    codec = read.compressors[0] if ZARR_MAJOR == 3 else read.compressor
    assert type(codec) is imagecodecs_numcodecs.Lzw
    np.testing.assert_array_equal(read[...], data)


@needs_zarr
def test_zarr_metadata_of_imagecodecs_reads_through_kestrune(numcodecs_registry, tmp_path,
                                                            monkeypatch):
    imagecodecs_numcodecs = pytest.importorskip("imagecodecs.numcodecs")
    data = smooth((70, 50), "<u2", seed=5)
    path = tmp_path / "imagecodecs.zarr"
    numcodecs.register_codec(imagecodecs_numcodecs.Lzw)  # zarr 2 looks the codec up to write
    write_zarr(path, data, 2, (32, 32), compressor=imagecodecs_numcodecs.Lzw())
    assert codec_metadata(path, 2) == {"id": "imagecodecs_lzw"}

    kestrune_numcodecs.register_imagecodecs_lzw()
    for name in ("lzw_decode", "lzw_encode"):  # only kestrune can read it now
        monkeypatch.setattr(imagecodecs, name, remote_reads._refuser(name))
    read = zarr.open_array(str(path), mode="r")
    codec = read.compressors[0] if ZARR_MAJOR == 3 else read.compressor
    assert type(codec) is kestrune_numcodecs.ImagecodecsLZW
    np.testing.assert_array_equal(read[...], data)


@needs_zarr3
def test_zarr3_codec_names_itself_and_ships_to_workers():
    from zarr.registry import get_codec_class

    codec_class = kestrune_numcodecs.ZarrLZW
    assert get_codec_class("kestrune_lzw") is codec_class
    codec = codec_class.from_dict({"name": "kestrune_lzw"})
    assert codec.to_dict() == {"name": "kestrune_lzw"}
    assert codec_class.from_dict({"name": "kestrune_lzw", "configuration": {}}) == codec
    assert pickle.loads(pickle.dumps(codec)) == codec
    with pytest.raises(ValueError, match="takes only max_decoded_size in its configuration"):
        codec_class.from_dict({"name": "kestrune_lzw", "configuration": {"level": 1}})
    with pytest.raises(ValueError, match="expected the codec 'kestrune_lzw', got 'zstd'"):
        codec_class.from_dict({"name": "zstd"})
    with pytest.raises(TypeError, match="^kestrune_lzw: codec metadata is a dict"):
        codec_class.from_dict(None)


def test_zarr3_codec_class_is_built_once_and_found_in_a_fresh_process():
    pytest.importorskip("zarr.abc.codec", reason="ZarrLZW is a zarr 3 codec")
    assert kestrune_numcodecs.ZarrLZW is kestrune_numcodecs.ZarrLZW
    script = ("import zarr.registry as r, kestrune_numcodecs as k\n"
              "print(r.get_codec_class('kestrune_lzw') is k.ZarrLZW)\n")
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120, check=True)
    assert done.stdout.strip() == "True"
