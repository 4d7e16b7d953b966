# pyright: reportUnknownMemberType=false, reportUnknownVariableType=false, reportUnknownArgumentType=false
"""A large LZW write: tifffile cuts every segment here, the worker processes encode them.

tifffile's writer runs as ever in the caller's thread: it cuts strips or tiles, pads them
and hands each segment to its encode function, which applies the predictor and calls the
LZW codec. While a write is spread over the workers, each segment is copied into a window
of shared memory and a ticket stands for it; every few segments a piece of the window goes
to a worker. Where tifffile's encode function is its usual pairing of a predictor with
kestrune, the workers apply that predictor themselves, so that it too runs in parallel.
The streams replace the tickets in tifffile's order, so the file is byte for byte the one
written in-process; each goes to tifffile as soon as it and those before it are made, and
tifffile writes the first ones while the workers still encode the others.
"""

from __future__ import annotations

import collections
import inspect
import pickle
import threading
from concurrent.futures import Future, ProcessPoolExecutor
from dataclasses import dataclass
from typing import Any, Callable, Deque, Iterator, List, Optional, Tuple, Union

import numpy as np
import numpy.typing as npt

import kestrune
from kestrune_tifffile import _pool

# Writes of less stay in this process (see benchmarks/big_file.py --threshold).
SMALLEST_WRITE = 2 << 20
# Input held in shared memory at once; a larger page goes through in several windows.
WINDOW_BYTES = 64 << 20
PIECES_PER_WORKER = 4
# The least input a piece carries: below it a piece costs the caller more in handing it
# over than it gains in keeping more workers busy early. Not a piece a worker either: a
# worker that shares its core with the caller then holds up the whole write. 768 KiB
# wrote 4-32 MiB pages fastest at N = 2 to 8 (AMD EPYC; 256 KiB to 1 MiB measured).
SMALLEST_PIECE = 768 << 10

_local = threading.local()

# An LZW stream as tifffile gets it: bytes, or a view of a window's streams.
Stream = Union[bytes, memoryview]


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


@dataclass(frozen=True)
class Predictor:
    """tifffile's predictor function for a write, applied before LZW coding."""

    function: Callable[..., Any]
    axis: int

    def __call__(self, data: npt.NDArray[Any]) -> npt.NDArray[Any]:
        return np.asarray(self.function(data, axis=self.axis))


@dataclass
class Piece:
    """Segments of a window for one worker: (slot, shape) each, of the window's dtype."""

    source: Tuple[str, int]  # block name and size
    target: Tuple[str, int]
    live: List[str]
    chunksize: int
    dtype: str
    predictor: Optional[Predictor]
    segments: List[Tuple[int, Tuple[int, ...]]]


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


def predictor_of(encode: Callable[..., Any], lzw: Callable[..., Any]) -> Optional[Predictor]:
    """The predictor of tifffile's encode function when that function is tifffile's own
    predictor-then-codec pairing with ``lzw`` as the codec and a predictor the workers can
    import; None for any other function, whose work then stays in the caller."""
    try:
        parameters = inspect.signature(encode).parameters
    except (TypeError, ValueError):
        return None
    if (getattr(encode, "__module__", None) != "tifffile.tifffile"
            or list(parameters) != ["data", "predictorfunc", "compressor", "axis", "kwargs"]):
        return None
    defaults = {name: parameter.default for name, parameter in parameters.items()}
    function, axis = defaults["predictorfunc"], defaults["axis"]
    if defaults["compressor"] is not lzw or defaults["kwargs"] or not isinstance(axis, int):
        return None
    # Older releases pair even "no predictor" with their identity function.
    if function is getattr(inspect.getmodule(encode), "identityfunc", None):
        return None
    try:  # by reference: a module's function, the same in every worker
        if pickle.loads(pickle.dumps(function)) is not function:
            return None
    except Exception:
        return None
    return Predictor(function, axis)


def encode_chunks_hook(original: Callable[..., Iterator[bytes]],
                       lzw: Callable[..., Any]) -> Callable[..., Iterator[Stream]]:
    """tifffile's encode_chunks, taking the planned writes to the workers; ``lzw`` is the
    codec that tifffile's encode functions call."""

    def encode_chunks(*args: Any, **kwargs: Any) -> Iterator[Stream]:
        planned, _local.plan = getattr(_local, "plan", None), None
        if planned is None or len(args) < 3 or args[0] != planned[0]:
            return original(*args, **kwargs)
        executor = _pool.WORKERS.executor()
        if executor is None:
            return original(*args, **kwargs)
        predictor = predictor_of(args[2], lzw)
        if predictor is not None:  # the workers predict: the window takes the raw segments
            args = (args[0], args[1], _add_to_window, *args[3:])
        return _spread(original(*args, **kwargs), planned[0], planned[1], executor, predictor)

    encode_chunks.__wrapped__ = original  # type: ignore[attr-defined]
    return encode_chunks


def _add_to_window(data: npt.NDArray[Any]) -> bytes:
    window = window_in_use()
    if window is None:  # tifffile asked for a segment outside of the spread's pulls
        raise RuntimeError("kestrune_tifffile: a segment came outside of its write")
    return window.add(data)


def _spread(chunks: Iterator[Any], numchunks: int, chunksize: int,
            executor: ProcessPoolExecutor, predictor: Optional[Predictor]) -> Iterator[Stream]:
    per_window = max(1, WINDOW_BYTES // chunksize)
    left = numchunks
    while left > 0:
        count = min(left, per_window)
        left -= count
        last: Optional[bytes] = None
        with Window(executor, count, chunksize, predictor) as window:
            waiting: Deque[Any] = collections.deque()  # items not yet handed to tifffile
            for _ in range(count):
                _local.window = window
                try:
                    item = next(chunks, None)
                finally:
                    _local.window = None
                if item is None:
                    left = 0
                    break
                waiting.append(item)
                # Streams made already go out while the workers make the others; the
                # window's last one waits for the window to close, below.
                while len(waiting) > 1 and window.made(waiting[0], wait=False):
                    yield window.stream(waiting.popleft())
            window.send_the_rest()
            while len(waiting) > 1:
                window.made(waiting[0], wait=True)
                yield window.stream(waiting.popleft())
            if waiting:
                window.made(waiting[0], wait=True)
                last = bytes(window.stream(waiting.popleft()))
        # tifffile asks for nothing after its last segment, so the window closes first.
        if last is not None:
            yield last


class Window:
    """count slots of chunksize bytes in shared memory, and room for their streams.

    Without the workers (none to be had, or lost during the write) the window encodes
    here: a segment without a slot at once, a slot's segment when its stream is asked for.
    """

    def __init__(self, executor: ProcessPoolExecutor, count: int, chunksize: int,
                 predictor: Optional[Predictor]) -> None:
        self._executor: Optional[ProcessPoolExecutor] = executor
        self._count, self._chunksize, self._predictor = count, chunksize, predictor
        workers = _pool.WORKERS.count or 1
        self._piece_slots = max(1, -(-count // (workers * PIECES_PER_WORKER)),
                                -(-SMALLEST_PIECE // max(1, chunksize)))
        self._dtype: Optional[np.dtype[Any]] = None
        self._shapes: List[Tuple[int, ...]] = []
        self._unsent: List[Tuple[int, Tuple[int, ...]]] = []
        self._futures: List[Future[List[int]]] = []
        self._collected = 0  # futures whose lengths are in _lengths
        self._lengths: List[int] = []  # of the streams of slots 0, 1, ... made by workers

    def __enter__(self) -> "Window":
        self._blocks: List[_pool.Block] = []
        try:
            self._blocks = _pool.BLOCKS.take_each(
                (self._count * self._chunksize, self._count * _room(self._chunksize)))
        except _pool.NoSharedMemory as exc:
            _pool.say_in_process_once(exc)
            self._executor = None
        self._live = _pool.BLOCKS.live()
        return self

    def __exit__(self, error: Optional[type], *exc: Any) -> None:
        for future in self._futures:
            future.cancel()
        # Kept for the next write only when no worker can still be writing to them.
        done = error is None and all(f.done() and not f.cancelled() for f in self._futures)
        for block in self._blocks:
            (_pool.BLOCKS.give_back if done else _pool.BLOCKS.retire)(block)

    def add(self, data: npt.NDArray[Any]) -> bytes:
        """A ticket for the segment's stream, or the stream itself when it has no slot."""
        segment = np.ascontiguousarray(data)
        slot = len(self._shapes)
        if self._dtype is None:
            self._dtype = segment.dtype
        if (not self._blocks or slot >= self._count or segment.nbytes > self._chunksize
                or segment.dtype != self._dtype):
            return self._encode(segment)
        place = self._segment(slot, segment.shape)
        place[...] = segment
        del place
        self._shapes.append(segment.shape)
        self._unsent.append((slot, segment.shape))
        if len(self._unsent) >= self._piece_slots:
            self._send()
        return Ticket.of(slot)

    def _segment(self, slot: int, shape: Tuple[int, ...]) -> npt.NDArray[Any]:
        assert self._dtype is not None
        return _pool.view(self._blocks[0], slot * self._chunksize, shape, self._dtype)

    def _encode(self, segment: npt.NDArray[Any]) -> bytes:
        return _encoded(segment, self._predictor).tobytes()

    def _send(self) -> None:
        assert self._dtype is not None
        source, target = self._blocks
        piece = Piece((source.name, source.size), (target.name, target.size), self._live,
                      self._chunksize, self._dtype.str, self._predictor, self._unsent)
        self._unsent = []
        if self._executor is None:
            return
        try:
            self._futures.append(_pool.WORKERS.submit(self._executor, encode_piece, piece))
        except _pool.WorkersLost:
            self._executor = None

    def send_the_rest(self) -> None:
        if self._unsent:
            self._send()

    def made(self, item: bytes, wait: bool) -> bool:
        """Whether the item's stream is at hand (waiting for its piece if wait): a stream
        itself always is, a ticket once its piece and those before it are done."""
        if not isinstance(item, Ticket):
            return True
        while item.slot >= len(self._lengths) and self._executor is not None:
            if self._collected == len(self._futures):
                return False  # its piece is not sent yet
            future = self._futures[self._collected]
            if not wait and not future.done():
                return False
            try:
                self._lengths.extend(_pool.WORKERS.result(self._executor, future))
            except Exception:  # workers lost, or a piece that failed
                self._executor = None  # the slots left are encoded here
                break
            self._collected += 1
        return True

    def stream(self, item: bytes) -> Stream:
        """The item's LZW stream, once made(item): the worker's, in the window until the
        window closes, or made here for a slot no worker encoded when one died."""
        if not isinstance(item, Ticket):
            return item
        if item.slot >= len(self._lengths):
            segment = self._segment(item.slot, self._shapes[item.slot])
            try:
                return self._encode(segment)
            finally:
                del segment
        start = item.slot * _room(self._chunksize)
        return self._blocks[1].memory[start : start + self._lengths[item.slot]].data


def _encoded(segment: npt.NDArray[Any], predictor: Optional[Predictor]) -> npt.NDArray[np.uint8]:
    """The segment's LZW stream, after the write's predictor if it has one."""
    return kestrune.encode(segment if predictor is None else predictor(segment))


# --------------------------------------------------------------------------- in a worker


def encode_piece(piece: Piece) -> List[int]:
    """Encode the piece's segments into the caller's block; their lengths (run in a worker)."""
    source = _pool.attached_block(*piece.source, piece.live)
    target = _pool.attached_block(*piece.target, piece.live)
    room = _room(piece.chunksize)
    dtype = np.dtype(piece.dtype)
    lengths = []
    for slot, shape in piece.segments:
        segment = _pool.view(source, slot * piece.chunksize, shape, dtype)
        stream = _encoded(segment, piece.predictor)
        del segment
        if stream.nbytes > room:
            raise RuntimeError("kestrune_tifffile: an LZW stream outgrew its room")
        place = _pool.view(target, slot * room, stream.nbytes)
        place[...] = stream
        del place
        lengths.append(stream.nbytes)
    return lengths
