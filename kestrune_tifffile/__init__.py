# pyright: strict
"""kestrune as tifffile's LZW codec.

    import tifffile
    import kestrune_tifffile

    kestrune_tifffile.install()
    image = tifffile.imread("scan.tif")                    # LZW segments decoded by kestrune
    tifffile.imwrite("copy.tif", image, compression="lzw", rowsperstrip=64)

Only the LZW codec (compression 5) changes hands. Everything around it stays tifffile's
work: predictors, byte order, strips and tiles, planar configuration, pages, bit-packed
samples. tifffile has no public way to swap a codec; this module replaces the LZW entry in
the caches behind ``tifffile.TIFF.DECOMPRESSORS`` and ``tifffile.TIFF.COMPRESSORS``, and
refuses to install where a tifffile release keeps them elsewhere.

A page picks its decoder the first time it decodes, so install before opening the files.
"""

from __future__ import annotations

import contextlib
import operator
from typing import Any, Callable, Dict, Generator, Optional, SupportsIndex, Union

import numpy as np
import numpy.typing as npt

import kestrune

try:
    import tifffile
except ImportError as exc:  # the module is installed with kestrune, tifffile is an extra
    raise ImportError(
        "kestrune_tifffile needs tifffile: pip install 'kestrune[tiff]'"
    ) from exc

__all__ = ["decode", "encode", "install", "uninstall", "installed", "is_installed"]

LZW = 5
TESTED_TIFFFILE = "2024.1.30 to 2026.3.3"

# kestrune.decode takes sizes up to this; a whole stream of unknown size grows to it.
_LARGEST_SIZE = 2**31 - 1
_FIRST_GUESS = 1 << 16

# What tifffile hands a codec: the segment's bytes, or an array of its samples.
SegmentData = Union[bytes, bytearray, memoryview, npt.NDArray[Any]]

_ABSENT = object()
# {table name: its LZW entry before install(), or _ABSENT}; None while not installed.
_saved: Optional[Dict[str, object]] = None


# ------------------------------------------------------------------------------- codec


def _as_array(data: SegmentData) -> npt.NDArray[Any]:
    return data if isinstance(data, np.ndarray) else np.frombuffer(data, np.uint8)


def decode(data: SegmentData, out: Optional[SupportsIndex] = None) -> bytes:
    """Decoded bytes of an LZW segment, as tifffile's decompressors return them.

    ``out`` is the number of bytes the segment decodes to, as tifffile hands it; the result
    is shorter when the stream holds fewer. With ``out=None`` the whole stream is decoded.
    """
    stream = _as_array(data)
    if out is None:
        return _decode_all(stream)
    try:
        size = operator.index(out)
    except TypeError:
        raise TypeError("kestrune_tifffile.decode: out must be a size in bytes or None") from None
    return kestrune.decode(stream, size).tobytes()


def _decode_all(stream: npt.NDArray[Any]) -> bytes:
    size = _FIRST_GUESS
    while True:
        result = kestrune.decode(stream, size)
        if result.size < size:
            return result.tobytes()
        if size == _LARGEST_SIZE:
            raise ValueError("kestrune_tifffile.decode: the stream holds 2 GiB or more; pass out")
        size = min(size * 4, _LARGEST_SIZE)


def encode(data: SegmentData, out: None = None) -> bytes:
    """LZW code stream, as bytes, of the segment tifffile hands over (an array or bytes)."""
    if out is not None:
        raise TypeError("kestrune_tifffile.encode: out is not supported")
    return kestrune.encode(_as_array(data)).tobytes()


# -------------------------------------------------------------------------------- hook

_REPLACEMENTS: Dict[str, Callable[..., bytes]] = {"DECOMPRESSORS": decode, "COMPRESSORS": encode}


def _tifffile_version() -> str:
    # Every release has __version__, though its __all__ does not name it.
    return str(getattr(tifffile, "__version__", "?"))


def _caches() -> Dict[str, Dict[Any, Any]]:
    """{table name: the dict in which that tifffile table caches its codec per compression}."""
    caches: Dict[str, Dict[Any, Any]] = {}
    for name in _REPLACEMENTS:
        cache = getattr(getattr(tifffile.TIFF, name, None), "_codecs", None)
        if not isinstance(cache, dict):
            raise RuntimeError(
                f"tifffile {_tifffile_version()} keeps no codec cache at TIFF.{name}._codecs, "
                f"so kestrune cannot take over its LZW codec "
                f"(kestrune_tifffile is tested with tifffile {TESTED_TIFFFILE})"
            )
        caches[name] = cache
    return caches


def is_installed() -> bool:
    """Whether tifffile's LZW codec is kestrune's now."""
    return _saved is not None


def install() -> None:
    """Make tifffile decode and encode LZW with kestrune. Calling it again changes nothing."""
    global _saved
    caches = _caches()
    if _saved is not None:
        return
    _saved = {name: cache.get(LZW, _ABSENT) for name, cache in caches.items()}
    for name, cache in caches.items():
        cache[LZW] = _REPLACEMENTS[name]


def uninstall() -> None:
    """Give tifffile back the LZW entries it had before install(); nothing when not installed."""
    global _saved
    if _saved is None:
        return
    caches = _caches()
    for name, cache in caches.items():
        if _saved[name] is _ABSENT:
            cache.pop(LZW, None)
        else:
            cache[LZW] = _saved[name]
    _saved = None


@contextlib.contextmanager
def installed() -> Generator[None, None, None]:
    """kestrune as tifffile's LZW codec inside the block; as it was before, after it."""
    already = is_installed()
    install()
    try:
        yield
    finally:
        if not already:
            uninstall()
