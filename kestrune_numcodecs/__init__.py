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

Metadata written with imagecodecs' LZW codec (id ``imagecodecs_lzw``, no parameters) holds
the same code streams. ``register_imagecodecs_lzw()`` makes that id resolve to kestrune's
codec in this process; nothing takes that id over unless it is called.
"""

from __future__ import annotations

import asyncio
from typing import TYPE_CHECKING, Any, cast

import numpy as np
import numpy.typing as npt

import kestrune

try:
    import numcodecs  # type: ignore[import-untyped]  # numcodecs ships no types
    from numcodecs.abc import Codec  # type: ignore[import-untyped]
except ImportError as exc:  # the module is installed with kestrune, numcodecs is an extra
    raise ImportError(
        "kestrune_numcodecs needs numcodecs: pip install 'kestrune[numcodecs]'"
    ) from exc

if TYPE_CHECKING:  # zarr 3 is only needed for ZarrLZW, which is built on first use
    from zarr.abc.codec import BytesBytesCodec

# ZarrLZW, the zarr 3 codec, is left out: a star import would import zarr for it.
__all__ = ["LZW", "ImagecodecsLZW", "register_imagecodecs_lzw"]

__version__ = kestrune.__version__  # the one version of kestrune and its adapters
CODEC_ID = "kestrune_lzw"

# kestrune.decode takes sizes up to this; a whole stream of unknown size grows to it.
_LARGEST_SIZE = 2**31 - 1
_FIRST_GUESS = 1 << 16
# A first guess for a whole stream: TIFF LZW rarely packs image data more than this.
_USUAL_RATIO = 4


# ---------------------------------------------------------------------------- buffers


def _bytes_in_c_order(buf: Any) -> np.ndarray[Any, Any]:
    """The bytes of any buffer, read in C order, as an array kestrune takes.

    An array that is not C-contiguous (Fortran order, strided views) is copied into C
    order first: kestrune itself reads a Fortran-ordered array in memory order.
    """
    if isinstance(buf, np.ndarray):
        if buf.dtype.hasobject:
            raise TypeError("kestrune_lzw: an array of Python objects has no bytes to encode")
        return np.ascontiguousarray(buf)
    view = memoryview(buf)
    return np.frombuffer(view if view.c_contiguous else view.tobytes(), np.uint8)


def _writable_bytes(out: Any) -> npt.NDArray[np.uint8]:
    """out's memory as a flat, writable uint8 array, in out's memory order."""
    if isinstance(out, np.ndarray):
        array = out
    else:
        view = memoryview(out)
        if not view.contiguous:
            raise ValueError("kestrune_lzw: out must be one contiguous block of memory")
        array = np.frombuffer(view, np.uint8)
    if not (array.flags.c_contiguous or array.flags.f_contiguous):
        raise ValueError("kestrune_lzw: out must be one contiguous block of memory")
    if not array.flags.writeable:
        raise ValueError("kestrune_lzw: out is read-only")
    flat = array.reshape(-1, order="A")  # a view: the array is contiguous in one order
    return flat.view(np.uint8)


# ------------------------------------------------------------------------------ codec


def decode_whole(stream: np.ndarray[Any, Any]) -> npt.NDArray[np.uint8]:
    """Every byte a code stream holds, where the caller does not know how many.

    kestrune.decode stops at a size bound; the bound grows until the stream ends below it.
    """
    size = min(max(_FIRST_GUESS, _USUAL_RATIO * stream.nbytes), _LARGEST_SIZE)
    while True:
        result = kestrune.decode(stream, size)
        if result.size < size:
            return result
        if size == _LARGEST_SIZE:
            raise ValueError(
                "kestrune_lzw: the stream decodes to 2 GiB or more; decode it into out"
            )
        size = min(size * 4, _LARGEST_SIZE)


def decode_into(stream: np.ndarray[Any, Any], out: Any) -> Any:
    """Fill out with the stream's bytes; out is left as it was when the stream holds fewer."""
    target = _writable_bytes(out)
    result = kestrune.decode(stream, target.size)
    if result.size < target.size:
        raise ValueError(
            f"kestrune_lzw: the stream holds {result.size} bytes, "
            f"out needs {target.size}"
        )
    target[:] = result
    return out


class LZW(Codec):  # type: ignore[misc]  # Codec is untyped
    """TIFF LZW with kestrune: the code stream of a buffer's bytes, and back.

    ``encode`` takes any buffer (bytes, bytearray, memoryview, arrays of any dtype and
    order, read as their bytes in C order) and returns the stream as bytes. ``decode``
    fills ``out`` when given, whose size in bytes is the size decoded, and returns it; a
    stream that ends before ``out`` is full raises ValueError and leaves ``out`` untouched.
    Without ``out`` it returns every byte of the stream as a uint8 array.
    """

    codec_id = CODEC_ID

    def encode(self, buf: Any) -> bytes:  # pyright: ignore[reportIncompatibleMethodOverride]
        return kestrune.encode(_bytes_in_c_order(buf)).tobytes()

    def decode(self, buf: Any, out: Any = None) -> Any:
        stream = _bytes_in_c_order(buf)
        if out is None:
            return decode_whole(stream)
        return decode_into(stream, out)

    def get_config(self) -> dict[str, Any]:
        return {"id": self.codec_id}

    @classmethod
    def from_config(cls, config: dict[str, Any]) -> LZW:
        config = {key: value for key, value in config.items() if key != "id"}
        if config:
            raise TypeError(f"{cls.codec_id} takes no parameters, got {sorted(config)}")
        return cls()

    def __repr__(self) -> str:
        return f"{type(self).__name__}()"


class ImagecodecsLZW(LZW):
    """kestrune's LZW under imagecodecs' id: its streams are the same TIFF LZW streams.

    The id stays ``imagecodecs_lzw``, so metadata that a zarr library rewrites still names
    the codec imagecodecs' users read it with.
    """

    codec_id = "imagecodecs_lzw"


def register_imagecodecs_lzw() -> None:
    """Make the numcodecs id ``imagecodecs_lzw`` resolve to kestrune's codec in this process.

    It replaces whatever that id resolved to. imagecodecs' own
    ``imagecodecs.numcodecs.register_codecs()`` leaves an id that is already registered as
    it is, unless it is called with ``force=True``.
    """
    numcodecs.register_codec(ImagecodecsLZW)


# ----------------------------------------------------------------------------- zarr 3


def _zarr_codec_class() -> type[BytesBytesCodec]:
    """The zarr 3 codec class, built the first time it is asked for."""
    try:
        from zarr.abc.codec import BytesBytesCodec
    except ImportError as exc:
        raise ImportError(
            "kestrune_numcodecs.ZarrLZW is a zarr 3 codec and needs zarr 3: pip install 'zarr>=3'"
        ) from exc

    from dataclasses import dataclass

    if TYPE_CHECKING:
        from zarr.core.array_spec import ArraySpec
        from zarr.core.buffer import ArrayLike, Buffer

    @dataclass(frozen=True)
    class ZarrLZW(BytesBytesCodec):
        """TIFF LZW with kestrune, as a zarr 3 bytes-to-bytes codec named ``kestrune_lzw``."""

        is_fixed_size = False

        @classmethod
        def from_dict(cls, data: dict[str, Any]) -> ZarrLZW:
            if data.get("name") != CODEC_ID:
                raise ValueError(f"expected the codec {CODEC_ID!r}, got {data.get('name')!r}")
            if data.get("configuration"):
                raise ValueError(f"{CODEC_ID} takes no configuration, got {data['configuration']}")
            return cls()

        def to_dict(self) -> dict[str, Any]:
            return {"name": CODEC_ID}

        def _decode_sync(self, chunk_data: Buffer, chunk_spec: ArraySpec) -> Buffer:
            decoded = decode_whole(chunk_data.as_numpy_array())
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


def __getattr__(name: str) -> Any:
    # ZarrLZW exists once asked for, so that importing this module never imports zarr, and
    # zarr's entry point and pickle find it by its name all the same.
    if name == "ZarrLZW":
        cls = _zarr_codec_class()
        globals()[name] = cls
        return cls
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
