"""ZarrLZW, kestrune's LZW as a zarr 3 bytes-to-bytes codec; imported only where zarr 3 is.

A bytes-to-bytes codec decodes to whatever the codec before it wrote: right after the
array's serializer that is the chunk's own bytes, behind a checksum those and 4 more, behind
a compressor anything up to a little more than the chunk, after a sharding codec a whole
shard. The codec does not see its place in the chain, so it decodes to the size zarr states
for that place where zarr states one (zarr 3.5 and later), and otherwise to what the
stream holds, within a bound that every chunk it writes keeps to.
"""

from __future__ import annotations

import asyncio
import math
from collections.abc import Mapping
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, NamedTuple, Optional, cast

import numpy as np
import numpy.typing as npt
from zarr.abc.codec import BytesBytesCodec

import kestrune
from kestrune_numcodecs._streams import (
    DEFAULT_MAX_DECODED_SIZE,
    LARGEST_SIZE,
    StoredBound,
    checked_limit,
    decode_at_most,
    decode_exactly,
    decode_up_to,
    stored_bound,
)

if TYPE_CHECKING:
    from zarr.core.array_spec import ArraySpec
    from zarr.core.buffer import ArrayLike, Buffer

CODEC_ID = "kestrune_lzw"

# Behind a codec whose output has no size zarr states, a stream may hold twice the chunk
# and this much more (what zarr allows behind its compressors), or max_decoded_size,
# whichever is larger.
ROOM_BEHIND = 1 << 16
ZARR_SETTING = "zarr's setting codec_pipeline.max_decompressed_nbytes"


@dataclass(frozen=True)
class ZarrLZW(BytesBytesCodec):
    """TIFF LZW with kestrune, as a zarr 3 bytes-to-bytes codec named ``kestrune_lzw``.

    It stands anywhere among the bytes-to-bytes codecs, of an array or of a sharding
    codec's chunks. Where zarr states what the stream decodes to (zarr 3.5 on), it decodes
    exactly that much (right after the serializer, the chunk's bytes), or at most zarr's
    bound behind a compressor. Elsewhere it decodes what the stream holds, up to twice
    the chunk and 64 KiB or ``max_decoded_size`` (256 MiB unless given), whichever is
    larger; a write whose stream would hold more is refused before its chunk is stored.
    Metadata names ``max_decoded_size`` only where it is not the default, and a store's
    metadata cannot raise it past the reading process's ``decode_limit()``.
    """

    max_decoded_size: int = DEFAULT_MAX_DECODED_SIZE
    # Whether the codec comes from stored metadata, whose bound the reader's limit caps.
    _from_store: bool = field(default=False, compare=False, repr=False)

    is_fixed_size = False
    # At worst LZW writes a code of 12 bits for each byte, and a Clear code after every
    # few thousand: a stream holds at most about one and a half times its input and 4
    # bytes, within what zarr allows behind a compressor, so zarr bounds what decodes
    # behind ZarrLZW.
    _encoded_size_is_bounded = True

    def __post_init__(self) -> None:
        object.__setattr__(self, "max_decoded_size",
                           checked_limit(self.max_decoded_size, CODEC_ID))

    @classmethod
    def from_dict(cls, data: dict[str, Any]) -> ZarrLZW:
        if not isinstance(data, Mapping):
            raise TypeError(f"{CODEC_ID}: codec metadata is a dict, got {type(data).__name__}")
        if data.get("name") != CODEC_ID:
            raise ValueError(f"expected the codec {CODEC_ID!r}, got {data.get('name')!r}")
        configuration = data.get("configuration") or {}
        if not isinstance(configuration, Mapping) or set(configuration) - {"max_decoded_size"}:
            raise ValueError(
                f"{CODEC_ID} takes only max_decoded_size in its configuration, got "
                f"{configuration}"
            )
        return cls(**configuration, _from_store=True)

    def to_dict(self) -> dict[str, Any]:
        # The default stays unwritten, so that earlier releases read the metadata.
        if self.max_decoded_size == DEFAULT_MAX_DECODED_SIZE:
            return {"name": CODEC_ID}
        return {"name": CODEC_ID, "configuration": {"max_decoded_size": self.max_decoded_size}}

    def validate(self, *, shape: Any, dtype: Any, chunk_grid: Any) -> None:
        # A chunk larger than one stream decodes to cannot be read back from right after the
        # serializer, whatever it holds: refused when the array is made. After a sharding
        # codec the chunk is a shard, and ZarrLZW belongs in the shard's own codecs.
        size = _regular_chunk_size(chunk_grid, dtype)
        if size is not None and size > LARGEST_SIZE:
            raise ValueError(
                f"{CODEC_ID}: a chunk of this array holds {size} bytes, more than one stream "
                f"decodes to ({LARGEST_SIZE}); make the chunks smaller, or put ZarrLZW among "
                "the codecs of a sharding codec's chunks"
            )

    def _decode_sync(self, chunk_data: Buffer, chunk_spec: ArraySpec) -> Buffer:
        stream = chunk_data.as_numpy_array().view(np.uint8)
        decoded = self._decoded(stream, chunk_spec)
        return chunk_spec.prototype.buffer.from_array_like(_array_like(decoded))

    def _decoded(self, stream: npt.NDArray[np.uint8], chunk_spec: ArraySpec
                 ) -> npt.NDArray[np.uint8]:
        stated = _stated_size(chunk_spec)
        reader = _zarr_setting()  # the reader's own bound in zarr, which may lower any other
        if stated is not None:
            if reader is not None and reader < stated.nbytes:
                return decode_at_most(stream, reader, CODEC_ID, ZARR_SETTING)
            if stated.exact:
                holder = ("the chunk" if stated.nbytes == _chunk_byte_size(chunk_spec)
                          else "the codecs before it")
                return decode_exactly(stream, stated.nbytes, CODEC_ID, holder)
            return decode_at_most(stream, stated.nbytes, CODEC_ID,
                                  "what zarr allows behind the codec before it")
        bound = self._bound(chunk_spec)
        if reader is not None and reader < bound.limit:
            bound = StoredBound(reader, ZARR_SETTING)
        return _decoded_unplaced(stream, _chunk_byte_size(chunk_spec), bound)

    def _bound(self, chunk_spec: ArraySpec) -> StoredBound:
        bound = stored_bound(self.max_decoded_size, self._from_store)
        size = _chunk_byte_size(chunk_spec)
        if size is None or 2 * size + ROOM_BEHIND <= bound.limit:
            return bound
        return StoredBound(min(2 * size + ROOM_BEHIND, LARGEST_SIZE),
                           "twice the chunk's size and 64 KiB")

    def _encode_sync(self, chunk_data: Buffer, chunk_spec: ArraySpec) -> Buffer:
        data = chunk_data.as_numpy_array().view(np.uint8)
        # What this process cannot read back is not written: the bound is the one reads
        # keep to where zarr states no size, and where it states one, a stream holds no more.
        writes = self._bound(chunk_spec)
        if data.size > writes.limit:
            size = _chunk_byte_size(chunk_spec)
            chunk = "variable-length items" if size is None else str(size)
            raise ValueError(
                f"{CODEC_ID}: the codecs before it hand it {data.size} bytes for a chunk of "
                f"{chunk}, more than it reads back ({writes.limit}: "
                f"{writes.why}); give it a max_decoded_size of {data.size} or more, or put it "
                "right after the serializer or behind codecs that compress or check bytes"
            )
        encoded = kestrune.encode(data)
        return chunk_spec.prototype.buffer.from_array_like(_array_like(encoded))

    # kestrune keeps the interpreter lock, so a thread buys no parallelism; it keeps the
    # event loop free for the store's reads and writes meanwhile, as zarr's codecs do.
    async def _decode_single(self, chunk_data: Buffer, chunk_spec: ArraySpec) -> Buffer:
        return await asyncio.to_thread(self._decode_sync, chunk_data, chunk_spec)

    async def _encode_single(self, chunk_data: Buffer, chunk_spec: ArraySpec) -> Buffer:
        return await asyncio.to_thread(self._encode_sync, chunk_data, chunk_spec)

    def compute_encoded_size(self, input_byte_length: int, chunk_spec: ArraySpec) -> int:
        # zarr asks this only of codecs whose output has a fixed size, such as a shard's
        # index codecs; zarr 3.5 refuses ZarrLZW there when the sharding codec is made.
        raise NotImplementedError(
            f"{CODEC_ID}: a stream's size is known only once it is written, so ZarrLZW "
            "cannot stand among a shard's index codecs"
        )


def _decoded_unplaced(stream: npt.NDArray[np.uint8], size: Optional[int], bound: StoredBound
                      ) -> npt.NDArray[np.uint8]:
    """A stream whose size zarr does not state, decoded within ``bound``.

    One decode to the chunk's size is all that a chunk right after the serializer needs,
    and all that a shorter stream (a compressor's, behind one) holds; a stream that holds
    more is read again, up to the bound.
    """
    first = 0
    if size is not None and size < LARGEST_SIZE:
        decoded = decode_up_to(stream, size + 1, CODEC_ID)
        if decoded.size <= size:
            return decoded
        del decoded
        first = 4 * (size + 1)
    return decode_at_most(stream, bound.limit, CODEC_ID, bound.why, first)


class _Stated(NamedTuple):
    nbytes: int
    exact: bool


def _stated_size(chunk_spec: ArraySpec) -> Optional[_Stated]:
    """What zarr states the stream decodes to, or None where it states nothing.

    From zarr 3.5 the codec pipelines hand each bytes-to-bytes codec the size its output
    has (exact) or cannot pass, worked out from the chunk and the codecs before it.
    """
    stated = getattr(chunk_spec, "_decode_limit", None)
    nbytes = getattr(stated, "nbytes", None)
    if not isinstance(nbytes, int) or nbytes < 0 or nbytes > LARGEST_SIZE:
        return None
    return _Stated(nbytes, bool(getattr(stated, "exact", False)))


def _zarr_setting() -> Optional[int]:
    """zarr's codec_pipeline.max_decompressed_nbytes, the reader's own bound, where set."""
    from zarr.core.config import config

    value = config.get("codec_pipeline.max_decompressed_nbytes", None)
    if isinstance(value, bool) or not isinstance(value, int) or value <= 0:
        return None  # unset; zarr's own codecs refuse a setting that is no positive integer
    return min(value, LARGEST_SIZE)


def _chunk_byte_size(chunk_spec: ArraySpec) -> Optional[int]:
    """The bytes of a chunk of zarr's stated shape and data type; None for variable-length data."""
    itemsize = _item_size(chunk_spec.dtype)
    return None if itemsize is None else math.prod(chunk_spec.shape) * itemsize


def _regular_chunk_size(chunk_grid: Any, dtype: Any) -> Optional[int]:
    shape = getattr(chunk_grid, "chunk_shape", None)
    itemsize = _item_size(dtype)
    if itemsize is None or not isinstance(shape, tuple):
        return None
    return math.prod(shape) * itemsize


def _item_size(dtype: Any) -> Optional[int]:
    # zarr 3.0 states the data type as a numpy dtype, later releases as a type that names one.
    native = np.dtype(dtype.to_native_dtype() if hasattr(dtype, "to_native_dtype") else dtype)
    if native.hasobject or native.kind == "T":  # Python objects, numpy's variable strings
        return None
    return int(native.itemsize)


def _array_like(array: npt.NDArray[np.uint8]) -> ArrayLike:
    # A one-dimensional uint8 array is what zarr's buffers hold; zarr's ArrayLike protocol
    # is not written so that type checkers see that.
    return cast("ArrayLike", array)


ZarrLZW.__module__ = "kestrune_numcodecs"
ZarrLZW.__qualname__ = "ZarrLZW"
