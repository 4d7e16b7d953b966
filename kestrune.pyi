"""TIFF LZW (compression 5) code streams of numpy arrays."""

from typing import Any

import numpy as np
import numpy.typing as npt

__version__: str

def encode(arr: np.ndarray) -> npt.NDArray[np.uint8]:
    """The LZW code stream of the bytes of ``arr``.

    arr: any numpy array whose items are data (not Python objects). One
        contiguous block (C or Fortran order) is read as it lies in memory; any
        other view as its elements in C order, the bytes of
        ``numpy.ascontiguousarray(arr).tobytes()``. Of any size, 2 GiB and more
        included.

    Returns a new one-dimensional uint8 array holding the stream; an empty
    ``arr`` gives the end code alone, ``80 80``.

    Raises TypeError when ``arr`` is not a numpy array or holds Python objects,
    MemoryError when memory runs out. From Python 3.11 on, the TypeError for
    bytes, bytearray and memoryview carries a note (PEP 678) naming
    ``numpy.frombuffer(data, numpy.uint8)``.
    """

def decode(arr: np.ndarray, size: int | np.integer[Any]) -> npt.NDArray[np.uint8]:
    """At most ``size`` bytes decoded from the LZW code stream held in ``arr``.

    arr: a numpy array holding the stream, its bytes read as ``encode`` reads
        its input: a stream of byte values belongs in a uint8 array, such as
        ``numpy.frombuffer(data, numpy.uint8)``.
    size: the number of bytes the stream decodes to, as a TIFF reader knows it
        for a strip or tile; 0 to 2**31 - 1.

    Returns a new one-dimensional uint8 array: exactly ``size`` bytes when the
    stream holds at least that many (the rest of the stream is not read), fewer
    when it ends first. A stream cut short or without its end code gives the
    bytes it holds.

    Raises ValueError for a negative ``size``, a stream packed least
    significant bit first ("bit-reversed") or a broken stream (a code before
    the first Clear code, a Clear or string code right after a Clear code, a
    data code once the string table is full, a code naming a string not yet
    defined); the message says so, and adds that the bytes were read as they
    lie in memory when ``arr``'s items are wider than one byte. TypeError when
    ``arr`` is not a numpy array or holds Python objects, or ``size`` is not an
    integer (with the note ``encode`` adds for bytes, bytearray and
    memoryview); OverflowError when ``size`` does not fit in 32 signed bits;
    MemoryError when memory runs out.
    """
