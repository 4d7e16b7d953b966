"""Buffers in numcodecs' conventions, decodes bounded by what the caller knows, and the
one end code that readers without a size misread.

Every function takes the id of the codec it works for, so that its errors name that codec.
"""

from __future__ import annotations

import operator
from typing import Any, NamedTuple, Optional

import numpy as np
import numpy.typing as npt
from numcodecs.compat import ensure_contiguous_ndarray  # type: ignore[import-untyped]

import kestrune
from kestrune_common import FIRST_BOUND, LARGEST_DECODE, decode_whole

# A decode that must tell whether a stream holds a byte more than it needs asks kestrune
# for one byte more than that.
LARGEST_SIZE = LARGEST_DECODE - 1

# What one call without out may produce: larger than the chunks zarr users write, small
# enough that a hostile chunk cannot take the machine's memory.
DEFAULT_MAX_DECODED_SIZE = 1 << 28

# What stored metadata may raise a codec's max_decoded_size to in this process.
_decode_limit = DEFAULT_MAX_DECODED_SIZE

# The bound of an unknown stream starts at this many times its length, or FIRST_BOUND.
_USUAL_RATIO = 4  # TIFF LZW rarely packs image data tighter than this

END_CODE = 257


# ---------------------------------------------------------------------------- buffers


def contiguous_bytes(buf: Any, codec_id: str) -> npt.NDArray[np.uint8]:
    """buf's bytes in memory order, taken as numcodecs' own codecs take a buffer.

    A C- or Fortran-contiguous buffer is read as it lies in memory; any other is refused
    with numcodecs' reason, in the codec's name.
    """
    try:
        array = ensure_contiguous_ndarray(buf)
    except TypeError as exc:
        raise TypeError(f"{codec_id}: {exc}") from exc
    except ValueError as exc:
        raise ValueError(f"{codec_id}: {exc}") from exc
    return flat_bytes(array)


def writable_bytes(out: Any, codec_id: str) -> npt.NDArray[np.uint8]:
    """out's memory as a flat, writable uint8 array, in out's memory order."""
    if isinstance(out, np.ndarray) and out.dtype.hasobject:
        raise TypeError(f"{codec_id}: out holds Python objects, not bytes to fill")
    try:
        array = ensure_contiguous_ndarray(out)
    except TypeError as exc:
        raise TypeError(f"{codec_id}: out is not a buffer ({exc})") from exc
    except ValueError as exc:
        raise ValueError(f"{codec_id}: out must be one contiguous block of memory") from exc
    if not array.flags.writeable:
        raise ValueError(f"{codec_id}: out is read-only")
    return flat_bytes(array)


def flat_bytes(array: np.ndarray[Any, Any]) -> npt.NDArray[np.uint8]:
    # A view: ensure_contiguous_ndarray has made the array one-dimensional and contiguous.
    return array.view(np.uint8)


# ----------------------------------------------------------------------------- bounds


def checked_limit(limit: Any, codec_id: str, name: str = "max_decoded_size") -> int:
    """limit as a bound a decode takes: an integer from 0 to LARGEST_SIZE."""
    if isinstance(limit, bool):
        raise TypeError(f"{codec_id}: {name} must be an integer, got a bool")
    try:
        value = operator.index(limit)
    except TypeError:
        raise TypeError(
            f"{codec_id}: {name} must be an integer, got {type(limit).__name__}"
        ) from None
    if not 0 <= value <= LARGEST_SIZE:
        raise ValueError(f"{codec_id}: {name} must be from 0 to {LARGEST_SIZE}, got {value}")
    return value


def decode_limit() -> int:
    """The largest max_decoded_size that stored metadata may give a codec in this process."""
    return _decode_limit


def set_decode_limit(limit: int) -> None:
    """Let stored metadata give codecs a max_decoded_size of up to ``limit`` in this process.

    A store's metadata names each codec's max_decoded_size; a codec made from it decodes at
    most ``min(max_decoded_size, decode_limit())`` bytes without a size, so that a store
    cannot make a reader take more memory than the reader allows. The limit starts at
    ``DEFAULT_MAX_DECODED_SIZE``; codecs made in code keep the bound they are given.
    """
    global _decode_limit
    _decode_limit = checked_limit(limit, "kestrune_numcodecs.set_decode_limit", "limit")


class StoredBound(NamedTuple):
    """What a codec decodes at most without a size, and what errors call that bound."""

    limit: int
    why: str


def stored_bound(max_decoded_size: int, from_store: bool) -> StoredBound:
    """The bound of a codec's decodes without a size: the reader's limit caps a store's."""
    if from_store and max_decoded_size > _decode_limit:
        return StoredBound(
            _decode_limit,
            f"this process's decode limit, below the max_decoded_size of {max_decoded_size} "
            f"that the stored metadata names; kestrune_numcodecs.set_decode_limit"
            f"({max_decoded_size}) lets this process read it",
        )
    return StoredBound(max_decoded_size, "the codec's max_decoded_size")


# ---------------------------------------------------------------------------- decodes


def decode_exactly(
    stream: npt.NDArray[np.uint8], size: int, codec_id: str, holder: str
) -> npt.NDArray[np.uint8]:
    """The stream's bytes, which must be exactly ``size``, the size of ``holder``.

    Asking for one byte more tells a stream that holds more from one that fits, and keeps
    the cost of any stream at about ``size`` bytes of output.
    """
    if size > LARGEST_SIZE:
        raise ValueError(
            f"{codec_id}: {holder} needs {size} bytes; one stream decodes to at most "
            f"{LARGEST_SIZE}"
        )
    decoded = decode_up_to(stream, size + 1, codec_id)
    if decoded.size != size:
        found = f"more than {size}" if decoded.size > size else f"{decoded.size}"
        raise ValueError(f"{codec_id}: the stream holds {found} bytes, {holder} needs {size}")
    return decoded


def decode_at_most(
    stream: npt.NDArray[np.uint8], limit: int, codec_id: str, why: str, first: int = 0
) -> npt.NDArray[np.uint8]:
    """Every byte of a stream of unknown size, refusing one that holds more than ``limit``.

    The bound grows from a guess, or from ``first`` when the caller knows the stream holds
    more, so that a small stream needs no block of ``limit`` bytes; each step decodes again
    from the start, which costs at most a third more than one. No step holds more than
    ``limit`` and one byte. ``why`` says what ``limit`` is, for the error.
    """
    guess = max(FIRST_BOUND, _USUAL_RATIO * stream.size, first)
    decoded = decode_whole(lambda size: decode_up_to(stream, size, codec_id), guess, limit + 1)
    if decoded is None:
        raise ValueError(f"{codec_id}: the stream holds more than {limit} bytes, {why}")
    return decoded


def decode_up_to(
    stream: npt.NDArray[np.uint8], size: int, codec_id: str
) -> npt.NDArray[np.uint8]:
    """The stream's first ``size`` bytes, or all of them where it holds fewer."""
    try:
        return kestrune.decode(stream, size)
    except ValueError as exc:
        raise ValueError(f"{codec_id}: {exc}") from exc


# ------------------------------------------------------------- streams read without size

# kestrune writes its end code at the width in force for its own codes. When the writer has
# just given the last code of a width (511, 1023, 2047), a reader defines one more string on
# reading the last data code and reads one bit wider: a reader bounded by a size stops
# before the end code, but one that reads on takes the end code and a bit behind it as some
# other code. The end code written one bit wider is read right by both.


def stream_read_on_exactly(data: npt.NDArray[np.uint8], codec_id: str) -> bytes:
    """kestrune's stream of data, with its end code widened where a reader reads on past it.

    Whether the end code is narrower than the reader's width shows in the widened stream
    itself: where it is, the widened end code is read as the end, and the stream decodes,
    read on, to exactly data; where it is not, the reader takes the widened end code's first
    bits as the byte 128 (or a fault), and the stream as written is the right one.
    """
    if data.size > LARGEST_SIZE:  # a stream this long cannot be read on past to check it
        raise ValueError(
            f"{codec_id}: writes streams of at most {LARGEST_SIZE} bytes; "
            f"{data.size} bytes go through kestrune_lzw"
        )
    stream = kestrune.encode(data).tobytes()
    widened = end_code_widened(stream)
    if widened is not None and _reads_on_to(widened, data):
        return widened
    return stream


def end_code_widened(stream: bytes) -> Optional[bytes]:
    """The stream with a zero bit put in front of its end code, or None when it ends in none.

    The end code, 257, is odd, so the stream's last set bit is its last bit; the zero bits
    behind it are padding. Its 9 low bits are 1 0000 0001, and any wider end code is those
    with zeros in front, so widening it by one bit puts a zero before its last 9 bits.
    """
    if not stream or stream[-1] == 0:
        return None
    tail_length = min(3, len(stream))  # the end code and its padding lie in at most 3 bytes
    tail = int.from_bytes(stream[len(stream) - tail_length:], "big")
    padding = _trailing_zeros(tail)
    if (tail >> padding) & 0x1FF != END_CODE or 8 * tail_length - padding < 9:
        return None
    before_end = tail >> (padding + 9)
    bits = 8 * tail_length - padding + 1
    fill = -bits % 8
    widened_tail = ((before_end << 10 | END_CODE) << fill).to_bytes((bits + fill) // 8, "big")
    return stream[: len(stream) - tail_length] + widened_tail


def _trailing_zeros(value: int) -> int:
    return (value & -value).bit_length() - 1


def _reads_on_to(stream: bytes, data: npt.NDArray[np.uint8]) -> bool:
    try:
        decoded = kestrune.decode(np.frombuffer(stream, np.uint8), data.size + 1)
    except ValueError:
        return False
    return bool(np.array_equal(decoded, data))
