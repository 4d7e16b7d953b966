"""What kestrune's adapters share: decoding a stream whose decoded size nobody knows, and
array memory kept for reuse.

kestrune.decode stops at a size bound the caller gives. A codec asked for "every byte of
the stream" (tifffile's ``out=None``, numcodecs' ``decode`` without ``out``) grows that
bound until the stream ends below it, each adapter up to a limit of its own.
"""

from __future__ import annotations

import contextlib
import importlib
from typing import Any, Callable, ContextManager, Iterator, Optional

import numpy as np
import numpy.typing as npt

__all__ = ["FIRST_BOUND", "LARGEST_DECODE", "decode_whole", "kept_memory"]

# Where the bound starts unless the caller knows better: small streams need no large block.
FIRST_BOUND = 1 << 16
# The largest size kestrune.decode takes.
LARGEST_DECODE = 2**31 - 1

# The data-memory handler behind kept_memory(), a compiled module beside kestrune.
_KEPT_MEMORY: Any
try:
    _KEPT_MEMORY = importlib.import_module("_kestrune_kept_memory")
except ImportError:  # numpy before 1.22, which has no data-memory handlers
    _KEPT_MEMORY = None


def decode_whole(
    decode: Callable[[int], npt.NDArray[np.uint8]], first: int, last: int
) -> Optional[npt.NDArray[np.uint8]]:
    """Every byte of a stream, with ``decode(size)`` giving at most size bytes of it.

    The bound starts at ``first`` and grows fourfold up to ``last``; each step decodes again
    from the start, which costs at most a third more than one decode of the whole. Returns
    None when the stream fills the bound ``last``: it holds that many bytes or more.

    No step takes more than ``last`` bytes at once. kestrune.decode takes a block of
    ``size`` bytes and copies a result that fills at most half of a large block into one of
    its own, so one step holds up to one and a half times its bound: the steps below
    ``last`` stay within two thirds of it, and the step at ``last`` follows one above half
    of it, whose stream then fills more than half of ``last`` and is never copied. Each
    step's block is let go before the next is taken.
    """
    below_last = max(1, 2 * last // 3)
    size = min(first, below_last, last)
    while True:
        decoded = decode(size)
        if decoded.size < size:
            return decoded
        if size >= last:
            return None
        del decoded  # the next step decodes from the start again
        size = last if size >= below_last else min(size * 4, below_last)


def kept_memory() -> ContextManager[None]:
    """numpy allocates the data of arrays of 64 KiB and more made inside the block from
    memory kept for reuse, up to 64 MiB per process (the module _kestrune_kept_memory); the
    handler in use before stands again after the block.

    An array made inside the block gives its memory back to be kept whenever it is freed,
    inside the block or after it. Where the allocator of the process maps every large array
    afresh (glibc with MALLOC_TRIM_THRESHOLD_ set, as dask.distributed starts its workers),
    arrays of the same size made one after another then find their pages in place. The
    block changes nothing where numpy has no data-memory handlers (before numpy 1.22).
    """
    if _KEPT_MEMORY is None:
        return contextlib.nullcontext()
    return _in_kept_memory(_KEPT_MEMORY)


@contextlib.contextmanager
def _in_kept_memory(module: Any) -> Iterator[None]:
    previous = module.use()
    try:
        yield
    finally:
        module.restore(previous)
