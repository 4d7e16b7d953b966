"""kestrune's TIFF LZW as a numcodecs codec, and as a zarr 3 codec where zarr 3 is installed.

    import numcodecs
    import kestrune_numcodecs

    codec = kestrune_numcodecs.LZW()                       # or numcodecs.get_codec({"id": "kestrune_lzw"})
    stream = codec.encode(image)                           # the LZW code stream of image's bytes
    restored = codec.decode(stream, out=np.empty_like(image))

The codec is found by its id ``kestrune_lzw`` through the ``numcodecs.codecs`` entry point,
so zarr 2 metadata that names it reads in any process where kestrune is installed. For zarr 3
arrays the same coding is the bytes-to-bytes codec ``ZarrLZW``, named ``kestrune_lzw`` in the
array metadata and found through the ``zarr.codecs`` entry point.

Buffers are taken as numcodecs' own codecs take them: the bytes of a contiguous buffer in
memory order, C or Fortran. Every decode is bounded: by ``out`` when given, by the chunk's
size in zarr 3, and otherwise by the codec's ``max_decoded_size``.

Metadata written with imagecodecs' LZW codec (id ``imagecodecs_lzw``, no parameters) holds
the same code streams. ``register_imagecodecs_lzw()`` makes that id resolve to kestrune's
codec in this process; nothing takes that id over unless it is called.
"""

from __future__ import annotations

import asyncio
import functools
import math
import operator
from collections.abc import Mapping
from typing import TYPE_CHECKING, Any, Optional, cast

import numpy as np
import numpy.typing as npt

import kestrune

try:
    import numcodecs  # type: ignore[import-untyped]  # numcodecs ships no types
    from numcodecs.abc import Codec  # type: ignore[import-untyped]
except ImportError as exc:  # the module is installed with kestrune, numcodecs is an extra
    raise ImportError(
        "kestrune_numcodecs needs numcodecs: pip install numcodecs"
    ) from exc

from kestrune_numcodecs._streams import (
    DEFAULT_MAX_DECODED_SIZE,
    LARGEST_SIZE,
    contiguous_bytes,
    decode_at_most,
    decode_exactly,
    stream_read_on_exactly,
    writable_bytes,
)

if TYPE_CHECKING:  # zarr 3 is only needed for ZarrLZW, which is built on first use
    from zarr.abc.codec import BytesBytesCodec
    from zarr.core.array_spec import ArraySpec

# ZarrLZW, the zarr 3 codec, is left out: a star import would import zarr for it.
__all__ = [
    "DEFAULT_MAX_DECODED_SIZE", "LZW", "ImagecodecsLZW", "register_imagecodecs_lzw",
]

__version__ = kestrune.__version__  # the one version of kestrune and its adapters
CODEC_ID = "kestrune_lzw"
IMAGECODECS_ID = "imagecodecs_lzw"


# ------------------------------------------------------------------------------ codec


class LZW(Codec):  # type: ignore[misc]  # Codec is untyped
    """TIFF LZW with kestrune: the code stream of a buffer's bytes, and back.

    ``encode`` takes a buffer (bytes, bytearray, memoryview, arrays of any dtype) that is
    contiguous in C or Fortran order and codes its bytes as they lie in memory, as
    numcodecs' own codecs do; other buffers raise ValueError. It returns the stream as
    bytes. ``decode`` fills ``out`` when given, whose size in bytes is the size the stream
    must decode to, and returns it; a stream that holds fewer bytes or more raises
    ValueError and leaves ``out`` untouched. Without ``out`` it returns every byte of the
    stream as a uint8 array, and raises ValueError for a stream that holds more than
    ``max_decoded_size`` bytes (256 MiB unless given; at most 2**31 - 2), which bounds what
    a hostile chunk can cost.
    """

    codec_id = CODEC_ID
    _parameters: frozenset[str] = frozenset({"max_decoded_size"})

    def __init__(self, max_decoded_size: int = DEFAULT_MAX_DECODED_SIZE) -> None:
        self.max_decoded_size = _checked_limit(max_decoded_size, self._name)

    @property
    def _name(self) -> str:
        # What errors call the codec: its id, which numcodecs' Codec declares optional.
        return str(self.codec_id)

    def encode(self, buf: Any) -> bytes:  # pyright: ignore[reportIncompatibleMethodOverride]
        return kestrune.encode(contiguous_bytes(buf, self._name)).tobytes()

    def decode(self, buf: Any, out: Any = None) -> Any:
        stream = contiguous_bytes(buf, self._name)
        if out is None:
            return decode_at_most(stream, self.max_decoded_size, self._name)
        target = writable_bytes(out, self._name)
        target[:] = decode_exactly(stream, target.size, self._name, "out")
        return out

    def get_config(self) -> dict[str, Any]:
        return {"id": self.codec_id, "max_decoded_size": self.max_decoded_size}

    @classmethod
    def from_config(cls, config: Any) -> LZW:
        # numcodecs.get_codec hands the config without its id; a config with an id must
        # name this codec.
        if not isinstance(config, Mapping):
            raise TypeError(
                f"{cls.codec_id}: a codec config is a dict, got {type(config).__name__}"
            )
        parameters = dict(config)
        named = parameters.pop("id", cls.codec_id)
        if named != cls.codec_id:
            raise ValueError(f"{cls.codec_id}: the config is one of the codec {named!r}")
        unknown = [key for key in parameters if key not in cls._parameters]
        if unknown:
            raise TypeError(
                f"{cls.codec_id}: unknown parameters {sorted(map(repr, unknown))}; "
                f"it takes {sorted(cls._parameters) or 'none'}"
            )
        return cls(**parameters)

    def __repr__(self) -> str:
        config = self.get_config()
        parameters = ", ".join(f"{key}={config[key]!r}" for key in config if key != "id")
        return f"{type(self).__name__}({parameters})"


def _checked_limit(limit: Any, codec_id: str) -> int:
    if isinstance(limit, bool):
        raise TypeError(f"{codec_id}: max_decoded_size must be an integer, got a bool")
    try:
        value = operator.index(limit)
    except TypeError:
        raise TypeError(
            f"{codec_id}: max_decoded_size must be an integer, got {type(limit).__name__}"
        ) from None
    if not 0 <= value <= LARGEST_SIZE:
        raise ValueError(
            f"{codec_id}: max_decoded_size must be from 0 to {LARGEST_SIZE}, got {value}"
        )
    return value


class ImagecodecsLZW(LZW):
    """kestrune's LZW under imagecodecs' id, writing streams imagecodecs' codec reads right.

    The id stays ``imagecodecs_lzw`` and the config holds nothing else, as imagecodecs' own
    codec writes it, so that metadata a zarr library rewrites still reads with imagecodecs.
    imagecodecs' codec decodes without a size, reading on to the end code: where kestrune's
    end code is one bit narrower than such a reader's width, the stream is written with the
    end code widened, which every reader takes as the end. Decodes are bounded by
    ``DEFAULT_MAX_DECODED_SIZE`` without ``out``.
    """

    codec_id = IMAGECODECS_ID
    _parameters: frozenset[str] = frozenset()

    def __init__(self) -> None:
        super().__init__()

    def encode(self, buf: Any) -> bytes:  # pyright: ignore[reportIncompatibleMethodOverride]
        return stream_read_on_exactly(contiguous_bytes(buf, self._name), self._name)

    def get_config(self) -> dict[str, Any]:
        return {"id": self.codec_id}


def register_imagecodecs_lzw() -> None:
    """Make the numcodecs id ``imagecodecs_lzw`` resolve to kestrune's codec in this process.

    It replaces whatever that id resolved to. imagecodecs' own
    ``imagecodecs.numcodecs.register_codecs()`` leaves an id that is already registered as
    it is, unless it is called with ``force=True``.
    """
    numcodecs.register_codec(ImagecodecsLZW)


# ----------------------------------------------------------------------------- zarr 3


@functools.lru_cache(maxsize=None)
def _zarr_codec_class() -> type[BytesBytesCodec]:
    # Built on first use, so that importing this module never imports zarr.
    try:
        from zarr.abc.codec import BytesBytesCodec
    except ImportError as exc:
        raise ImportError(
            "kestrune_numcodecs.ZarrLZW is a zarr 3 codec and needs zarr 3: pip install 'zarr>=3'"
        ) from exc

    from dataclasses import dataclass

    if TYPE_CHECKING:
        from zarr.core.buffer import ArrayLike, Buffer

    @dataclass(frozen=True)
    class ZarrLZW(BytesBytesCodec):
        """TIFF LZW with kestrune, as a zarr 3 bytes-to-bytes codec named ``kestrune_lzw``.

        A chunk decodes to exactly the bytes zarr says it holds (shape by item size):
        a stream that holds fewer or more raises ValueError, at a cost bounded by the
        chunk's size. That is what the codec receives where zarr puts compressors, right
        after the serializer; chunks of variable-length data types are bounded by
        ``DEFAULT_MAX_DECODED_SIZE`` instead.
        """

        is_fixed_size = False

        @classmethod
        def from_dict(cls, data: dict[str, Any]) -> ZarrLZW:
            if not isinstance(data, Mapping):
                raise TypeError(
                    f"{CODEC_ID}: codec metadata is a dict, got {type(data).__name__}"
                )
            if data.get("name") != CODEC_ID:
                raise ValueError(f"expected the codec {CODEC_ID!r}, got {data.get('name')!r}")
            if data.get("configuration"):
                raise ValueError(f"{CODEC_ID} takes no configuration, got {data['configuration']}")
            return cls()

        def to_dict(self) -> dict[str, Any]:
            return {"name": CODEC_ID}

        def _decode_sync(self, chunk_data: Buffer, chunk_spec: ArraySpec) -> Buffer:
            stream = chunk_data.as_numpy_array().view(np.uint8)
            size = _chunk_byte_size(chunk_spec)
            if size is None:
                decoded = decode_at_most(stream, DEFAULT_MAX_DECODED_SIZE, CODEC_ID)
            else:
                decoded = decode_exactly(stream, size, CODEC_ID, "the chunk")
            return chunk_spec.prototype.buffer.from_array_like(_array_like(decoded))

        def _encode_sync(self, chunk_data: Buffer, chunk_spec: ArraySpec) -> Buffer:
            encoded = kestrune.encode(chunk_data.as_numpy_array())
            return chunk_spec.prototype.buffer.from_array_like(_array_like(encoded))

        # kestrune keeps the interpreter lock, so a thread buys no parallelism; it keeps
        # the event loop free for the store's reads and writes meanwhile, as zarr's codecs do.
        async def _decode_single(self, chunk_data: Buffer, chunk_spec: ArraySpec) -> Buffer:
            return await asyncio.to_thread(self._decode_sync, chunk_data, chunk_spec)

        async def _encode_single(self, chunk_data: Buffer, chunk_spec: ArraySpec) -> Buffer:
            return await asyncio.to_thread(self._encode_sync, chunk_data, chunk_spec)

        def compute_encoded_size(self, input_byte_length: int, chunk_spec: ArraySpec) -> int:
            raise NotImplementedError

    def _array_like(array: npt.NDArray[np.uint8]) -> ArrayLike:
        # A one-dimensional uint8 array is what zarr's buffers hold; zarr's ArrayLike
        # protocol is not written so that type checkers see that.
        return cast("ArrayLike", array)

    ZarrLZW.__module__ = __name__
    ZarrLZW.__qualname__ = "ZarrLZW"
    return ZarrLZW


def _chunk_byte_size(chunk_spec: ArraySpec) -> Optional[int]:
    """The bytes of a chunk of zarr's stated shape and data type; None for variable-length data.

    zarr 3.0 states the data type as a numpy dtype, later releases as a type that names one.
    """
    dtype: Any = chunk_spec.dtype
    native = np.dtype(dtype.to_native_dtype() if hasattr(dtype, "to_native_dtype") else dtype)
    if native.hasobject or native.kind == "T":  # Python objects, numpy's variable strings
        return None
    return math.prod(chunk_spec.shape) * int(native.itemsize)


def __getattr__(name: str) -> Any:
    # ZarrLZW exists once asked for, so that importing this module never imports zarr, and
    # zarr's entry point and pickle find it by its name all the same.
    if name == "ZarrLZW":
        return _zarr_codec_class()
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
