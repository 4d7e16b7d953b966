"""ZarrLZW at every place a zarr 3 user can put it, written and read through zarr's own API.

Each chain either round-trips an array of each data type, with chunks at the array's edges
that the chunk shape does not divide, or is refused before any chunk is stored.
"""

from __future__ import annotations

import json

import numpy as np
import pytest

zarr = pytest.importorskip("zarr", reason="needs zarr 3")
if not zarr.__version__.startswith("3."):
    pytest.skip(f"ZarrLZW is a zarr 3 codec (installed: zarr {zarr.__version__})",
                allow_module_level=True)
pytest.importorskip("numcodecs", reason="needs numcodecs")

from zarr.codecs import (  # noqa: E402
    BloscCodec, BytesCodec, Crc32cCodec, GzipCodec, ShardingCodec, ZstdCodec,
)

import kestrune  # noqa: E402
import kestrune_numcodecs  # noqa: E402

LZW = kestrune_numcodecs.ZarrLZW

# zarr's advice that codecs around a sharding codec cost partial reads, for the chains
# that put them there on purpose.
pytestmark = pytest.mark.filterwarnings("ignore:Combining a `sharding_indexed` codec")

# Whether zarr states to each bytes-to-bytes codec what it decodes to (zarr 3.5 on).
STATES_SIZES = hasattr(zarr.core.array_spec.ArraySpec, "_decode_limit")


@pytest.fixture(scope="module", autouse=True)
def zarr_io_thread_stopped():
    # As in test_numcodecs_codec.py: zarr's I/O thread holds objects out of LSan's sight.
    yield
    cleanup = getattr(zarr.core.sync, "cleanup_resources", None)
    if cleanup is not None:
        cleanup()


SHAPE, CHUNKS, INNER = (37, 23), (16, 10), (8, 5)  # edge chunks in both dimensions

# chain -> create_array's codec options; each is called for a fresh set of codecs.
CHAINS = {
    "lzw": lambda: dict(compressors=[LZW()]),
    "lzw,gzip": lambda: dict(compressors=[LZW(), GzipCodec()]),
    "lzw,crc32c": lambda: dict(compressors=[LZW(), Crc32cCodec()]),
    "gzip,lzw": lambda: dict(compressors=[GzipCodec(), LZW()]),
    "zstd,lzw": lambda: dict(compressors=[ZstdCodec(), LZW()]),
    "blosc,lzw": lambda: dict(compressors=[BloscCodec(cname="lz4", shuffle="shuffle"), LZW()]),
    "crc32c,lzw": lambda: dict(compressors=[Crc32cCodec(), LZW()]),
    "lzw,lzw": lambda: dict(compressors=[LZW(), LZW()]),
    "lzw,lzw,lzw": lambda: dict(compressors=[LZW(), LZW(), LZW()]),
    "gzip,crc32c,lzw": lambda: dict(compressors=[GzipCodec(), Crc32cCodec(), LZW()]),
    "shard[lzw]": lambda: dict(serializer=ShardingCodec(
        chunk_shape=INNER, codecs=[BytesCodec(), LZW()])),
    "shard[gzip,lzw]": lambda: dict(serializer=ShardingCodec(
        chunk_shape=INNER, codecs=[BytesCodec(), GzipCodec(), LZW()])),
    "shard[lzw,lzw]": lambda: dict(serializer=ShardingCodec(
        chunk_shape=INNER, codecs=[BytesCodec(), LZW(), LZW()])),
    "shard,lzw": lambda: dict(serializer=ShardingCodec(chunk_shape=INNER), compressors=[LZW()]),
    "shard[lzw],gzip,lzw": lambda: dict(serializer=ShardingCodec(
        chunk_shape=INNER, codecs=[BytesCodec(), LZW()]), compressors=[GzipCodec(), LZW()]),
}

DTYPES = ["|u1", ">u2", "<f8", "|b1", "<c8"]


def data_of(dtype):
    """Half noise, which compressors cannot shrink, so that the codecs before ZarrLZW hand it
    more bytes than the chunk holds; half a smooth ramp, which they shrink."""
    rng = np.random.default_rng(7)
    noise = rng.integers(0, 256, np.prod(SHAPE) * np.dtype(dtype).itemsize, np.uint8)
    data = noise.view(np.dtype(dtype).newbyteorder("=")).astype(dtype).reshape(SHAPE)
    if data.dtype.kind == "b":
        data = noise[: data.size].reshape(SHAPE) > 127
    if data.dtype.kind in "fc":  # noise bytes hold NaNs, which compare unequal
        data[np.isnan(data)] = 0
    ramp = (np.arange(np.prod(SHAPE)).reshape(SHAPE) // 40 % 2).astype(dtype)
    data[SHAPE[0] // 2:] = ramp[SHAPE[0] // 2:]
    return data


def lzw_metadata(path):
    """Every kestrune_lzw entry of the array's codecs, inside sharding codecs too."""
    found = []

    def walk(codecs):
        for codec in codecs:
            if codec["name"] == "kestrune_lzw":
                found.append(codec)
            walk(codec.get("configuration", {}).get("codecs", []))

    walk(json.loads((path / "zarr.json").read_text())["codecs"])
    return found


def chunk_files(path):
    return sorted(p for p in path.joinpath("c").rglob("*") if p.is_file()) \
        if path.joinpath("c").exists() else []


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("chain", list(CHAINS))
def test_every_chain_round_trips_through_zarrs_own_api(chain, dtype, tmp_path):
    data = data_of(dtype)
    path = tmp_path / "a.zarr"
    array = zarr.create_array(store=str(path), shape=SHAPE, chunks=CHUNKS, dtype=data.dtype,
                              **CHAINS[chain]())
    array[...] = data
    read = zarr.open_array(str(path), mode="r")
    np.testing.assert_array_equal(read[...], data)
    np.testing.assert_array_equal(read[30:, 20:], data[30:, 20:])  # one edge chunk alone
    assert len(chunk_files(path)) == 9  # 3 x 3 chunks, or shards
    # The metadata and streams the earlier release wrote for the same chain, which it could
    # not read back behind other codecs: such arrays read as these do.
    assert all(codec == {"name": "kestrune_lzw"} for codec in lzw_metadata(path))


def test_right_after_the_serializer_the_stream_is_the_chunks_own(tmp_path):
    data = data_of("<u2")
    path = tmp_path / "a.zarr"
    array = zarr.create_array(store=str(path), shape=SHAPE, chunks=CHUNKS, dtype=data.dtype,
                              **CHAINS["lzw"]())
    array[...] = data
    assert json.loads((path / "zarr.json").read_text())["codecs"][-1] == {"name": "kestrune_lzw"}
    stored = (path / "c" / "0" / "0").read_bytes()
    assert stored == kestrune.encode(np.ascontiguousarray(data[:16, :10])).tobytes()


@pytest.mark.parametrize("chain", ["lzw", "gzip,lzw", "lzw,lzw"])
def test_variable_length_strings_round_trip_where_no_size_is_known(chain, tmp_path):
    data = np.array(["a", "bb", "", "dddd" * 50, "é" * 9] * 9)
    path = tmp_path / "s.zarr"
    array = zarr.create_array(store=str(path), shape=data.shape, chunks=(4,), dtype=str,
                              **CHAINS[chain]())
    array[...] = data
    np.testing.assert_array_equal(zarr.open_array(str(path), mode="r")[...], data)


# -------------------------------------------------------------------- refused chains


def test_chunks_larger_than_one_stream_are_refused_before_anything_is_stored(tmp_path):
    path = tmp_path / "big.zarr"
    with pytest.raises(ValueError, match="^kestrune_lzw: a chunk of this array holds 2147483648 "
                                         "bytes, more than one stream decodes to"):
        zarr.create_array(store=str(path), shape=(2**31,), chunks=(2**31,), dtype="|u1",
                          compressors=[LZW()])
    assert not path.exists() or not any(path.iterdir())


@pytest.mark.skipif(not STATES_SIZES, reason="zarr before 3.5 takes any compressor among a "
                    "shard's index codecs (Gzip too), then cannot read the shard")
def test_zarr_itself_refuses_it_among_a_shards_index_codecs():
    with pytest.raises(ValueError, match="index_codecs. must produce a fixed-size encoding"):
        ShardingCodec(chunk_shape=INNER, index_codecs=[BytesCodec(), LZW()])


def test_a_write_it_could_not_read_back_is_refused_before_its_chunk_is_stored(tmp_path):
    """After a sharding codec of one-byte inner chunks, a shard is mostly index (16 bytes an
    inner chunk): more than twice the shard's data and 64 KiB, which ZarrLZW bounds a stream
    by with a max_decoded_size of 0."""
    shape = (20_000,)
    data = np.arange(shape[0], dtype=np.uint8)

    def write(path, codec):
        array = zarr.create_array(store=str(path), shape=shape, chunks=shape, dtype="|u1",
                                  serializer=ShardingCodec(chunk_shape=(1,)),
                                  compressors=[codec])
        array[...] = data

    path = tmp_path / "tight.zarr"
    with pytest.raises(ValueError, match=r"^kestrune_lzw: the codecs before it hand it 3\d{5} "
                                         r"bytes for a chunk of 20000, more than it reads back"):
        write(path, LZW(max_decoded_size=0))
    assert chunk_files(path) == []
    write(tmp_path / "default.zarr", LZW())
    np.testing.assert_array_equal(zarr.open_array(str(tmp_path / "default.zarr"))[...], data)


# ------------------------------------------------------------------ configuration


def test_max_decoded_size_is_written_only_where_it_is_not_the_default(tmp_path):
    path = tmp_path / "a.zarr"
    zarr.create_array(store=str(path), shape=(10,), chunks=(5,), dtype="|u1",
                      compressors=[LZW(max_decoded_size=1000)])
    metadata = json.loads((path / "zarr.json").read_text())["codecs"][-1]
    assert metadata == {"name": "kestrune_lzw", "configuration": {"max_decoded_size": 1000}}
    assert LZW.from_dict(metadata) == LZW(max_decoded_size=1000)
    assert LZW().to_dict() == {"name": "kestrune_lzw"}
    with pytest.raises(ValueError, match="^kestrune_lzw: max_decoded_size must be from 0"):
        LZW.from_dict({"name": "kestrune_lzw", "configuration": {"max_decoded_size": -1}})


# ------------------------------------------------------------------- readers' bounds


@pytest.fixture
def decode_limit():
    """The process's decode limit, set back after the test."""
    before = kestrune_numcodecs.decode_limit()
    yield
    kestrune_numcodecs.set_decode_limit(before)


def bomb_stream():
    """A stream of zeros that decodes to 64 MiB."""
    return kestrune.encode(np.zeros(64 << 20, np.uint8)).tobytes()


def test_a_stores_max_decoded_size_cannot_pass_the_readers_limit(tmp_path, decode_limit):
    """After a sharding codec zarr states no size: the store's 2**31 - 2 gives way to the
    reader's limit, where twice the shard and 64 KiB is less."""
    path = tmp_path / "greedy.zarr"
    data = np.arange(400, dtype="<u2")
    array = zarr.create_array(store=str(path), shape=data.shape, chunks=(400,), dtype=data.dtype,
                              serializer=ShardingCodec(chunk_shape=(100,)),
                              compressors=[LZW(max_decoded_size=2**31 - 2)])
    array[...] = data
    (path / "c" / "0").write_bytes(bomb_stream())
    kestrune_numcodecs.set_decode_limit(1 << 20)
    with pytest.raises(ValueError, match="^kestrune_lzw: the stream holds more than 1048576 bytes, "
                                         "this process's decode limit, below the max_decoded_size "
                                         "of 2147483646 that the stored metadata names"):
        zarr.open_array(str(path), mode="r")[...]


@pytest.mark.skipif(not STATES_SIZES, reason="zarr's max_decompressed_nbytes is of zarr 3.5 on")
def test_zarrs_own_setting_lowers_every_bound(tmp_path):
    path = tmp_path / "a.zarr"
    data = np.arange(4096, dtype="<u2")
    array = zarr.create_array(store=str(path), shape=data.shape, chunks=(4096,), dtype=data.dtype,
                              compressors=[GzipCodec(), LZW()])
    array[...] = data
    with zarr.config.set({"codec_pipeline.max_decompressed_nbytes": 1000}):
        with pytest.raises(ValueError, match="more than 1000 bytes, zarr's setting codec_pipeline"):
            zarr.open_array(str(path), mode="r")[...]
    np.testing.assert_array_equal(zarr.open_array(str(path), mode="r")[...], data)
