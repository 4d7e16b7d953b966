"""kestrune's LZW as a numcodecs codec, and as a zarr codec for each zarr major version installed.

Streams are checked against kestrune.encode of the same bytes and decoded with imagecodecs'
LZW too, a decoder that is not kestrune's.
"""

from __future__ import annotations

import json
import pickle
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

imagecodecs = pytest.importorskip("imagecodecs", reason="these tests compare with imagecodecs")

import kestrune  # noqa: E402
import remote_reads  # noqa: E402

numcodecs = pytest.importorskip("numcodecs", reason="needs numcodecs: pip install numcodecs")
import kestrune_numcodecs  # noqa: E402  (needs numcodecs)
from kestrune_numcodecs import LZW  # noqa: E402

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

# buffer -> the bytes it holds, in C order
BUFFERS = {
    "bytes": (lambda: IMAGE.tobytes(), IMAGE.tobytes()),
    "bytearray": (lambda: bytearray(IMAGE.tobytes()), IMAGE.tobytes()),
    "memoryview": (lambda: memoryview(IMAGE), IMAGE.tobytes()),
    "strided_memoryview": (lambda: memoryview(IMAGE[:, ::3]), IMAGE[:, ::3].tobytes()),
    "uint16_c": (lambda: IMAGE, IMAGE.tobytes()),
    "uint16_fortran": (lambda: np.asfortranarray(IMAGE), IMAGE.tobytes()),
    "reversed_view": (lambda: IMAGE[::-1, ::-2], IMAGE[::-1, ::-2].tobytes()),
    "float64_big_endian": (lambda: IMAGE.astype(">f8"), IMAGE.astype(">f8").tobytes()),
    "read_only": (lambda: np.frombuffer(IMAGE.tobytes(), "<u2"), IMAGE.tobytes()),
    "structured": (lambda: np.zeros(5, "u1,<i4,>f2"), np.zeros(5, "u1,<i4,>f2").tobytes()),
    "zero_dimensional": (lambda: np.array(3.5, "<f4"), np.array(3.5, "<f4").tobytes()),
    "empty": (lambda: np.zeros((0, 4), np.int32), b""),
    "large": (lambda: BIG, BIG.tobytes()),
}


@pytest.mark.parametrize("kind", list(BUFFERS))
def test_encode_takes_any_buffer_as_its_bytes_in_c_order(kind):
    make, data = BUFFERS[kind]
    stream = LZW().encode(make())
    assert isinstance(stream, bytes)
    assert stream == kestrune.encode(np.frombuffer(data, np.uint8)).tobytes()
    if data:  # imagecodecs calls the stream of no bytes invalid
        assert imagecodecs.lzw_decode(stream) == data
    decoded = LZW().decode(stream)
    assert bytes(decoded) == data


@pytest.mark.parametrize("buf", [np.array([1, None], object), [1, 2, 3], "text"],
                         ids=["object_array", "list", "str"])
def test_encode_refuses_what_holds_no_bytes(buf):
    with pytest.raises(TypeError):
        LZW().encode(buf)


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


@pytest.mark.parametrize("kept", [0, 1, IMAGE.nbytes - 1])
def test_decode_of_a_short_stream_raises_and_leaves_out_untouched(kept):
    stream = LZW().encode(IMAGE.tobytes()[:kept])
    out = np.full(IMAGE.shape, 7, IMAGE.dtype)
    message = f"the stream holds {kept} bytes, out needs {IMAGE.nbytes}"
    with pytest.raises(ValueError, match=message):
        LZW().decode(stream, out=out)
    assert (out == 7).all()


def test_decode_into_a_larger_stream_takes_the_size_of_out():
    out = np.empty(1000, np.uint8)
    LZW().decode(LZW().encode(IMAGE), out=out)
    assert out.tobytes() == IMAGE.tobytes()[:1000]


@pytest.mark.parametrize("out, message", [
    (bytes(10), "read-only"),
    (np.zeros(10, np.uint8)[::2], "one contiguous block"),
    (np.frombuffer(bytes(10), np.uint8), "read-only"),
], ids=["bytes", "strided", "read_only_array"])
def test_decode_refuses_an_out_it_cannot_fill(out, message):
    with pytest.raises(ValueError, match=message):
        LZW().decode(LZW().encode(b"0123456789"), out=out)


def test_config_round_trips_and_names_the_codec():
    codec = LZW()
    assert codec.get_config() == {"id": "kestrune_lzw"}
    assert LZW.from_config(codec.get_config()) == codec
    assert numcodecs.get_codec(codec.get_config()) == codec
    assert type(numcodecs.get_codec({"id": "kestrune_lzw"})) is LZW
    assert repr(codec) == "LZW()"
    assert pickle.loads(pickle.dumps(codec)) == codec
    with pytest.raises(TypeError, match="takes no parameters"):
        LZW.from_config({"id": "kestrune_lzw", "level": 3})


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


def test_imagecodecs_id_is_taken_only_when_asked(numcodecs_registry):
    assert imagecodecs_lzw_class() is not kestrune_numcodecs.ImagecodecsLZW
    kestrune_numcodecs.register_imagecodecs_lzw()
    codec = numcodecs.get_codec({"id": "imagecodecs_lzw"})
    assert type(codec) is kestrune_numcodecs.ImagecodecsLZW
    assert codec.get_config() == {"id": "imagecodecs_lzw"}
    assert codec.encode(IMAGE) == LZW().encode(IMAGE)
    # imagecodecs' own registration leaves a registered id alone.
    import imagecodecs.numcodecs

    imagecodecs.numcodecs.register_codecs(verbose=False)
    assert imagecodecs_lzw_class() is kestrune_numcodecs.ImagecodecsLZW


# ------------------------------------------------------------------------------- zarr

# (zarr major version, array format, codec): the zarr round trips this zarr can make.
ZARR_CASES = {
    2: [("zarr2", 2)],
    3: [("zarr3_format2", 2), ("zarr3_format3", 3)],
}.get(ZARR_MAJOR, [])
needs_zarr = pytest.mark.skipif(
    not ZARR_CASES, reason=f"needs zarr 2 or 3 (installed: {zarr and zarr.__version__})")


def compressor_options(zarr_format):
    if zarr_format == 3:
        return dict(compressors=[kestrune_numcodecs.ZarrLZW()])
    if ZARR_MAJOR == 3:
        return dict(compressors=LZW())
    return dict(compressor=LZW())


def write_zarr(path, data, zarr_format, chunks):
    options = compressor_options(zarr_format)
    if ZARR_MAJOR == 3:
        array = zarr.create_array(store=str(path), shape=data.shape, chunks=chunks,
                                  dtype=data.dtype, zarr_format=zarr_format, **options)
    else:
        array = zarr.open_array(str(path), mode="w", shape=data.shape, chunks=chunks,
                                dtype=data.dtype, **options)
    array[...] = data
    return array


def codec_metadata(path, zarr_format):
    if zarr_format == 2:
        return json.loads((path / ".zarray").read_text())["compressor"]
    return json.loads((path / "zarr.json").read_text())["codecs"][-1]


def first_chunk_file(path, zarr_format):
    return path / ("0.0" if zarr_format == 2 else "c/0/0")


@needs_zarr
@pytest.mark.parametrize("case, zarr_format", ZARR_CASES, ids=[c for c, _ in ZARR_CASES])
def test_zarr_array_round_trips_through_the_codec(case, zarr_format, tmp_path):
    data = smooth((130, 90), "<i4", seed=4)
    path = tmp_path / f"{case}.zarr"
    write_zarr(path, data, zarr_format, chunks=(64, 64))
    expected_meta = {"id": "kestrune_lzw"} if zarr_format == 2 else {"name": "kestrune_lzw"}
    assert codec_metadata(path, zarr_format) == expected_meta
    stored = first_chunk_file(path, zarr_format).read_bytes()
    assert stored == kestrune.encode(np.ascontiguousarray(data[:64, :64])).tobytes()
    np.testing.assert_array_equal(zarr.open_array(str(path), mode="r")[...], data)
    # A fresh process finds the codec from the metadata alone.
    script = (
        "import sys, zarr, numpy as np\n"
        f"data = zarr.open_array({str(path)!r}, mode='r')[...]\n"
        "print(data.dtype.str, data.shape, int(data.astype(np.int64).sum()))\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=120, check=True)
    assert done.stdout.strip() == f"{data.dtype.str} {data.shape} {int(data.sum())}"


@needs_zarr
def test_zarr_metadata_of_imagecodecs_reads_through_kestrune(numcodecs_registry, tmp_path,
                                                            monkeypatch):
    imagecodecs_numcodecs = pytest.importorskip("imagecodecs.numcodecs")
    data = smooth((70, 50), "<u2", seed=5)
    path = tmp_path / "imagecodecs.zarr"
    numcodecs.register_codec(imagecodecs_numcodecs.Lzw)  # zarr 2 looks the codec up to write
    if ZARR_MAJOR == 3:
        array = zarr.create_array(store=str(path), shape=data.shape, chunks=(32, 32),
                                  dtype=data.dtype, zarr_format=2,
                                  compressors=imagecodecs_numcodecs.Lzw())
    else:
        array = zarr.open_array(str(path), mode="w", shape=data.shape, chunks=(32, 32),
                                dtype=data.dtype, compressor=imagecodecs_numcodecs.Lzw())
    array[...] = data
    assert codec_metadata(path, 2) == {"id": "imagecodecs_lzw"}

    kestrune_numcodecs.register_imagecodecs_lzw()
    for name in ("lzw_decode", "lzw_encode"):  # only kestrune can read it now
        monkeypatch.setattr(imagecodecs, name, remote_reads._refuser(name))
    read = zarr.open_array(str(path), mode="r")
    codec = read.compressors[0] if ZARR_MAJOR == 3 else read.compressor
    assert type(codec) is kestrune_numcodecs.ImagecodecsLZW
    np.testing.assert_array_equal(read[...], data)


@pytest.mark.skipif(ZARR_MAJOR != 3, reason="ZarrLZW is a zarr 3 codec; zarr 3 is not installed")
def test_zarr3_codec_names_itself_and_ships_to_workers():
    from zarr.registry import get_codec_class

    codec_class = kestrune_numcodecs.ZarrLZW
    assert get_codec_class("kestrune_lzw") is codec_class
    codec = codec_class.from_dict({"name": "kestrune_lzw"})
    assert codec.to_dict() == {"name": "kestrune_lzw"}
    assert codec_class.from_dict({"name": "kestrune_lzw", "configuration": {}}) == codec
    assert pickle.loads(pickle.dumps(codec)) == codec
    with pytest.raises(ValueError, match="takes no configuration"):
        codec_class.from_dict({"name": "kestrune_lzw", "configuration": {"level": 1}})
