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
memory order, C or Fortran. Every decode is bounded: by ``out`` when given, by the size zarr 3
states for the codec's place in the chain, and otherwise by the codec's ``max_decoded_size``,
which a store's metadata may lower but not raise past ``decode_limit()`` of the reading
process (``set_decode_limit`` raises that).

Metadata written with imagecodecs' LZW codec (id ``imagecodecs_lzw``, no parameters) holds
the same code streams. ``register_imagecodecs_lzw()`` makes that id resolve to kestrune's
codec in this process; nothing takes that id over unless it is called.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import TYPE_CHECKING, Any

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
    checked_limit,
    contiguous_bytes,
    decode_at_most,
    decode_exactly,
    decode_limit,
    set_decode_limit,
    stored_bound,
    stream_read_on_exactly,
    writable_bytes,
)

if TYPE_CHECKING:  # zarr 3 is only needed for ZarrLZW, which is imported on first use
    from kestrune_numcodecs._zarr3 import ZarrLZW as ZarrLZW

# ZarrLZW, the zarr 3 codec, is left out: a star import would import zarr for it.
__all__ = [
    "DEFAULT_MAX_DECODED_SIZE", "LZW", "ImagecodecsLZW", "decode_limit",
    "register_imagecodecs_lzw", "set_decode_limit",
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
    a hostile chunk can cost. A codec made from a config, as numcodecs and zarr make it from
    stored metadata, keeps to ``decode_limit()`` where its config names more.
    """

    codec_id = CODEC_ID
    _parameters: frozenset[str] = frozenset({"max_decoded_size"})
    # Whether the codec comes from a config, whose bound the reader's limit caps.
    _from_store = False

    def __init__(self, max_decoded_size: int = DEFAULT_MAX_DECODED_SIZE) -> None:
        self.max_decoded_size = checked_limit(max_decoded_size, self._name)

    @property
    def _name(self) -> str:
        # What errors call the codec: its id, which numcodecs' Codec declares optional.
        return str(self.codec_id)

    def encode(self, buf: Any) -> bytes:  # pyright: ignore[reportIncompatibleMethodOverride]
        return kestrune.encode(contiguous_bytes(buf, self._name)).tobytes()

    def decode(self, buf: Any, out: Any = None) -> Any:
        stream = contiguous_bytes(buf, self._name)
        if out is None:
            limit, why = stored_bound(self.max_decoded_size, self._from_store)
            return decode_at_most(
                stream, limit, self._name,
                f"{why}; decode it into out, or name a larger max_decoded_size",
            )
        target = writable_bytes(out, self._name)
        target[:] = decode_exactly(stream, target.size, self._name, "out")
        return out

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
        codec = cls(**parameters)
        codec._from_store = True  # private, so that numcodecs' get_config leaves it out
        return codec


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
    # A bound of the class, not a parameter: numcodecs' config and repr name none.
    max_decoded_size = DEFAULT_MAX_DECODED_SIZE

    def __init__(self) -> None:
        pass

    def encode(self, buf: Any) -> bytes:  # pyright: ignore[reportIncompatibleMethodOverride]
        return stream_read_on_exactly(contiguous_bytes(buf, self._name), self._name)


def register_imagecodecs_lzw() -> None:
    """Make the numcodecs id ``imagecodecs_lzw`` resolve to kestrune's codec in this process.

    It replaces whatever that id resolved to. imagecodecs' own
    ``imagecodecs.numcodecs.register_codecs()`` leaves an id that is already registered as
    it is, unless it is called with ``force=True``.
    """
    numcodecs.register_codec(ImagecodecsLZW)


# ----------------------------------------------------------------------------- zarr 3


def __getattr__(name: str) -> Any:
    # ZarrLZW exists once asked for, so that importing this module never imports zarr, and
    # zarr's entry point and pickle find it by its name all the same.
    if name == "ZarrLZW":
        try:
            from zarr.abc.codec import BytesBytesCodec  # noqa: F401
        except ImportError as exc:
            raise ImportError(
                "kestrune_numcodecs.ZarrLZW is a zarr 3 codec and needs zarr 3: "
                "pip install 'zarr>=3'"
            ) from exc
        from kestrune_numcodecs._zarr3 import ZarrLZW

        return ZarrLZW
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
