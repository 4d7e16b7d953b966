# pyright: reportUnknownMemberType=false, reportUnknownVariableType=false, reportUnknownArgumentType=false
"""A large LZW write: tifffile prepares every segment here, the worker processes encode them.

tifffile's writer runs as ever in the caller's thread: it cuts strips or tiles, pads them,
applies the predictor and hands each segment to its LZW codec. While a write is spread over
the workers, that codec copies the segment into a window of shared memory and hands back a
ticket; every few segments a piece of the window goes to a worker; once the window is full,
the encoded segments replace the tickets in tifffile's order, so the file is byte for byte
the one written in-process.
"""

from __future__ import annotations

import threading
from concurrent.futures import Future, ProcessPoolExecutor
from concurrent.futures.process import BrokenProcessPool
from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple

import numpy as np
import numpy.typing as npt

import kestrune
from kestrune_tifffile import _pool

# Writes of less stay in this process (see benchmarks/big_file.py --threshold).
SMALLEST_WRITE = 2 << 20
# Input held in shared memory at once; a larger page goes through in several windows.
WINDOW_BYTES = 64 << 20
PIECES_PER_WORKER = 2

_local = threading.local()


def _room(size: int) -> int:
    # An LZW stream of n bytes takes at most 12 bits a byte, and a few codes more.
    return 2 * size + 64


class Ticket(bytes):
    """Stands, in tifffile's hands, for a segment whose stream a worker makes: bytes, as an
    LZW codec returns, though never written."""

    slot: int

    @classmethod
    def of(cls, slot: int) -> "Ticket":
        ticket = cls()
        ticket.slot = slot
        return ticket


@dataclass
class Piece:
    """Segments of a window for one worker: (slot, size) each."""

    source: str
    target: str
    retired: List[str]
    chunksize: int
    segments: List[Tuple[int, int]]


def plan(numchunks: int, chunksize: int) -> bool:
    """Whether tifffile's next encode_chunks in this thread goes to the workers; called as
    tifffile picks its writer threads."""
    if (_pool.WORKERS.count is None or _pool.in_daemon() or chunksize <= 0
            or numchunks * chunksize < SMALLEST_WRITE or numchunks < 2):
        _local.plan = None
        return False
    _local.plan = (numchunks, chunksize)
    return True


def window_in_use() -> Optional["Window"]:
    """The window that takes this thread's segments now, if a write is spread."""
    return getattr(_local, "window", None)


def encode_chunks_hook(original: Callable[..., Iterator[bytes]]) -> Callable[..., Iterator[bytes]]:
    """tifffile's encode_chunks, taking the planned writes to the workers."""

    def encode_chunks(*args: Any, **kwargs: Any) -> Iterator[bytes]:
        planned, _local.plan = getattr(_local, "plan", None), None
        if planned is None or not args or args[0] != planned[0]:
            return original(*args, **kwargs)
        executor = _pool.WORKERS.executor()
        if executor is None:
            return original(*args, **kwargs)
        return _spread(original(*args, **kwargs), planned[0], planned[1], executor)

    encode_chunks.__wrapped__ = original  # type: ignore[attr-defined]
    return encode_chunks


def _spread(chunks: Iterator[Any], numchunks: int, chunksize: int,
            executor: ProcessPoolExecutor) -> Iterator[bytes]:
    per_window = max(1, WINDOW_BYTES // chunksize)
    left = numchunks
    while left > 0:
        count = min(left, per_window)
        left -= count
        with Window(executor, count, chunksize) as window:
            items: List[Any] = []
            for _ in range(count):
                _local.window = window
                try:
                    item = next(chunks, None)
                finally:
                    _local.window = None
                if item is None:
                    left = 0
                    break
                items.append(item)
            streams = window.streams()
            encoded = [streams[i.slot] if isinstance(i, Ticket) else i for i in items]
        yield from encoded


class Window:
    """count slots of chunksize bytes in shared memory, and room for their streams."""

    def __init__(self, executor: ProcessPoolExecutor, count: int, chunksize: int) -> None:
        self._executor: Optional[ProcessPoolExecutor] = executor
        self._count, self._chunksize = count, chunksize
        workers = _pool.WORKERS.count or 1
        self._piece_slots = max(1, -(-count // (workers * PIECES_PER_WORKER)))
        self._sizes: List[int] = []
        self._unsent: List[Tuple[int, int]] = []
        self._futures: List[Future[List[int]]] = []

    def __enter__(self) -> "Window":
        self._source = _pool.BLOCKS.take(self._count * self._chunksize)
        try:
            self._target = _pool.BLOCKS.take(self._count * _room(self._chunksize))
        except BaseException:
            _pool.BLOCKS.retire(self._source)
            raise
        self._retired = _pool.BLOCKS.retired()
        return self

    def __exit__(self, error: Optional[type], *exc: Any) -> None:
        for future in self._futures:
            future.cancel()
        # Kept for the next write only when no worker can still be writing to them.
        done = error is None and all(f.done() and not f.cancelled() for f in self._futures)
        for block in (self._source, self._target):
            (_pool.BLOCKS.give_back if done else _pool.BLOCKS.retire)(block)

    def add(self, data: npt.NDArray[Any]) -> bytes:
        """A ticket for the segment's stream, or the stream itself when it has no slot."""
        flat = np.ascontiguousarray(data).reshape(-1).view(np.uint8)
        slot = len(self._sizes)
        if slot >= self._count or flat.nbytes > self._chunksize:
            return kestrune.encode(flat).tobytes()
        place = _pool.view(self._source, slot * self._chunksize, flat.nbytes)
        place[...] = flat
        del place
        self._sizes.append(flat.nbytes)
        self._unsent.append((slot, flat.nbytes))
        if len(self._unsent) >= self._piece_slots:
            self._send()
        return Ticket.of(slot)

    def _send(self) -> None:
        piece = Piece(self._source.name, self._target.name, self._retired, self._chunksize,
                      self._unsent)
        self._unsent = []
        if self._executor is None:
            return
        try:
            self._futures.append(self._executor.submit(encode_piece, piece))
        except BrokenProcessPool:
            self._broken()

    def _broken(self) -> None:
        if self._executor is not None:
            _pool.WORKERS.discard(self._executor)
            self._executor = None

    def streams(self) -> Dict[int, bytes]:
        """{slot: its LZW stream}, made here for every slot when a worker died."""
        if self._unsent:
            self._send()
        lengths: List[int] = []
        try:
            for future in self._futures:
                lengths.extend(future.result())
        except BrokenProcessPool:
            self._broken()
        if self._executor is None:
            return {slot: self._encode_here(slot) for slot in range(len(self._sizes))}
        room = _room(self._chunksize)
        memory = _pool.buffer(self._target)
        return {slot: bytes(memory[slot * room : slot * room + length])
                for slot, length in enumerate(lengths)}

    def _encode_here(self, slot: int) -> bytes:
        segment = _pool.view(self._source, slot * self._chunksize, self._sizes[slot])
        try:
            return kestrune.encode(segment).tobytes()
        finally:
            del segment


# --------------------------------------------------------------------------- in a worker


def encode_piece(piece: Piece) -> List[int]:
    """Encode the piece's segments into the caller's block; their lengths (run in a worker)."""
    source = _pool.attached_block(piece.source, piece.retired)
    target = _pool.attached_block(piece.target, [])
    room = _room(piece.chunksize)
    lengths = []
    for slot, size in piece.segments:
        segment = _pool.view(source, slot * piece.chunksize, size)
        stream = kestrune.encode(segment)
        del segment
        if stream.nbytes > room:
            raise RuntimeError("kestrune_tifffile: an LZW stream outgrew its room")
        place = _pool.view(target, slot * room, stream.nbytes)
        place[...] = stream
        del place
        lengths.append(stream.nbytes)
    return lengths
