"""Every path of encode and decode, successful or not, called many thousands of
times: the process's memory does not grow, the references of the arguments
are where they were, and each result holds exactly one reference."""

import ctypes
import functools
import gc
import os
import random
import sys

import numpy as np
import pytest

import kestrune
from helpers import (
    ONE_BYTE_STREAM,
    STREAM_MESSAGES,
    ArraySubclass,
    broken_stream,
    u8,
    under_address_sanitizer,
)

PAGE = os.sysconf("SC_PAGE_SIZE")


def own(data):
    """A private copy of shared bytes: the tests below count the references of
    each argument and of what it is a view of, and other tests' garbage that
    holds the shared object may be collected in between."""
    return bytes(bytearray(data))


def broken(kind):
    """decode's arguments for a stream of the table of broken streams."""
    stream, size = broken_stream(kind)
    return u8(own(stream)), size


TEXT = np.frombuffer(b"the code stream of the strip, coded and decoded " * 40, np.uint8)
RANDOM = np.frombuffer(random.Random(1).randbytes(300), np.uint8)  # grows: several chunks
STREAM = kestrune.encode(TEXT)
STRIDED_STREAM = np.repeat(STREAM, 2)[::2]
BIG_SIZE = 2**31 - 1

# name -> (function, positional arguments, keyword arguments, exception or None)
CASES = {
    # encode, successful
    "encode": (kestrune.encode, (TEXT,), {}, None),
    "encode_keyword": (kestrune.encode, (), {"arr": TEXT}, None),
    "encode_chunks_joined": (kestrune.encode, (RANDOM,), {}, None),
    "encode_empty": (kestrune.encode, (np.zeros(0, np.uint8),), {}, None),
    "encode_zero_dim": (kestrune.encode, (np.array(3.5),), {}, None),
    "encode_int16_2d": (kestrune.encode, (np.arange(600, dtype=np.int16).reshape(20, 30),), {}, None),
    "encode_fortran": (kestrune.encode, (np.asfortranarray(np.arange(600.0).reshape(20, 30)),), {}, None),
    "encode_strided": (kestrune.encode, (TEXT[::3],), {}, None),
    "encode_broadcast": (kestrune.encode, (np.broadcast_to(TEXT[:50], (8, 50)),), {}, None),
    "encode_subclass": (kestrune.encode, (TEXT.view(ArraySubclass),), {}, None),
    # encode, refused
    "encode_bytes": (kestrune.encode, (b"AB",), {}, TypeError),
    "encode_objects": (kestrune.encode, (np.array([1, "a"], object),), {}, TypeError),
    "encode_record_with_object": (
        kestrune.encode, (np.zeros(3, [("a", "u1"), ("b", object)]),), {}, TypeError),
    "encode_no_argument": (kestrune.encode, (), {}, TypeError),
    "encode_two_arguments": (kestrune.encode, (TEXT, TEXT), {}, TypeError),
    "encode_bad_keyword": (kestrune.encode, (), {"array": TEXT}, TypeError),
    # decode, successful
    "decode": (kestrune.decode, (STREAM, TEXT.size), {}, None),
    "decode_keywords": (kestrune.decode, (), {"arr": STREAM, "size": TEXT.size}, None),
    "decode_inside_string": (kestrune.decode, (STREAM, 1001), {}, None),
    "decode_shortened": (kestrune.decode, (STREAM, TEXT.size + 1000), {}, None),
    "decode_size_0": (kestrune.decode, (STREAM, 0), {}, None),
    "decode_empty": (kestrune.decode, (np.zeros(0, np.uint8), 100), {}, None),
    "decode_strided": (kestrune.decode, (STRIDED_STREAM, TEXT.size), {}, None),
    "decode_int32_holder": (kestrune.decode, (np.frombuffer(own(ONE_BYTE_STREAM), np.int32), 10), {}, None),
    "decode_largest_size": (kestrune.decode, (STREAM[:30], BIG_SIZE), {}, None),
    # decode, refused
    "decode_negative_size": (kestrune.decode, (STREAM, -1), {}, ValueError),
    # one stream of each kind in the table of broken streams
    **{f"decode_{kind}": (kestrune.decode, broken(kind), {}, ValueError) for kind in STREAM_MESSAGES},
    "decode_bytes": (kestrune.decode, (b"\x80\x80", 10), {}, TypeError),
    "decode_objects": (kestrune.decode, (np.array([None, 1], object), 10), {}, TypeError),
    "decode_no_size": (kestrune.decode, (STREAM,), {}, TypeError),
    "decode_size_not_int": (kestrune.decode, (STREAM, 1.5), {}, TypeError),
    "decode_size_too_large": (kestrune.decode, (STREAM, 2**31), {}, OverflowError),
    "decode_bad_keyword": (kestrune.decode, (STREAM,), {"length": 10}, TypeError),
}


def call(case):
    function, args, kwargs, error = CASES[case]
    if error is None:
        return function(*args, **kwargs)
    try:
        function(*args, **kwargs)
    except error:
        return None
    raise AssertionError(f"{case}: {error.__name__} not raised")


def test_cases_take_their_paths():
    # The broken streams' messages are checked with their table (test_decode).
    # More than one chunk is joined for this input (its stream outgrows it).
    assert kestrune.encode(RANDOM).size > RANDOM.size
    assert kestrune.decode(*CASES["decode_largest_size"][1]).size < 1000


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd",
        "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]


@functools.lru_cache(maxsize=None)
def glibc_mallinfo2():
    """glibc's mallinfo2, looked up once: a measure must not itself allocate
    from round to round (a fresh CDLL each round grew the interpreter's blocks
    on a free-threaded build once other tests had run). None elsewhere."""
    try:
        mallinfo2 = ctypes.CDLL(None).mallinfo2
    except AttributeError:
        return None
    mallinfo2.restype = MallInfo2
    return mallinfo2


def heap_in_use():
    """Bytes the C heap has handed out and not got back (glibc), or None."""
    mallinfo2 = glibc_mallinfo2()
    if mallinfo2 is None:
        return None
    info = mallinfo2()
    return info.uordblks + info.hblkhd


def memory():
    """What the process holds, by several measures, each with how much it may
    grow over the calls without that counting as a leak.

    The resident size counts pages, and a lost block may sit in a hole of the
    heap that is resident already; the heap's own count and the interpreter's
    count of its small-object blocks see every block.
    """
    with open("/proc/self/statm") as statm:
        size, resident = (int(field) * PAGE for field in statm.read().split()[:2])
    measures = {
        "resident bytes": (resident, 256 * 1024),
        # a lost mapping shows in the virtual size only
        "virtual bytes": (size, 16 * 1024 * 1024),
        "interpreter blocks": (sys.getallocatedblocks(), 200),
    }
    heap = heap_in_use()
    if heap is not None:
        measures["heap bytes"] = (heap, 64 * 1024)
    return measures


# Every call makes and frees its allocations: the code table (96 KiB), the
# hash table, the output buffer, the result. A call that lost even one heap
# block (32 bytes at the least) or one object would leave 20000 of them.
CALLS = 20000


@pytest.mark.parametrize("case", sorted(CASES))
def test_memory_does_not_grow(case):
    if under_address_sanitizer():
        pytest.skip("ASan keeps freed memory in quarantine; the leak check of its run covers this")
    for _ in range(CALLS // 10):  # warm-up: caches, free lists, the heap's top
        call(case)
    gc.collect()
    before = memory()
    # In rounds, so that a large leak stops the test before it fills memory.
    per_round = CALLS // 20
    for done in range(per_round, CALLS + 1, per_round):
        for _ in range(per_round):
            call(case)
        gc.collect()
        for measure, (value, tolerance) in memory().items():
            growth = value - before[measure][0]
            assert growth < tolerance, f"{measure} grew by {growth} in {done} calls"


def count_references(case, watched, calls):
    """References of the watched objects before and after the calls, and the
    references each result had (free of assertions: pytest's rewriting of
    them keeps values such as None in the test's frame). A few calls first:
    what the interpreter sets up over a call site's first runs (its adaptive
    specialisation, an exception's notes the first time) moves the counts
    once, and is no reference lost per call."""
    for _ in range(min(calls, 100)):
        call(case)
    before = [sys.getrefcount(obj) for obj in watched]
    result_references = set()
    for _ in range(calls):
        result = call(case)
        result_references.add(sys.getrefcount(result))
        del result
    after = [sys.getrefcount(obj) for obj in watched]
    return before, after, result_references


@pytest.mark.parametrize("case", sorted(CASES))
def test_references_stay_where_they_were(case):
    function, args, kwargs, error = CASES[case]
    # the arguments, what their views are of, and what the module hands out
    # or raises: the uint8 descriptor, None, the exception's type
    watched = [*args, *kwargs.values(), np.dtype(np.uint8), None, error]
    watched += [a.base for a in args if isinstance(a, np.ndarray) and a.base is not None]
    # A reference lost per call shows after one call; a few calls more show
    # that it is per call. (Under ASan a 2 GiB block costs most of a second.)
    calls = 10 if case == "decode_largest_size" else 1000
    before, after, result_references = count_references(case, watched, calls)
    # The descriptor, None and the exception's type are the whole interpreter's: where
    # they are not immortal (before 3.12) other work in the process moves their counts by
    # one or two now and then, while a reference lost or kept per call moves them by calls.
    shared = range(len(args) + len(kwargs), len(args) + len(kwargs) + 3)
    for index, (b, a) in enumerate(zip(before, after)):
        assert abs(a - b) < (max(1, calls // 10) if index in shared else 1), (before, after)
    if error is None:
        # the variable and getrefcount's argument: nothing else holds a result
        assert result_references == {2}
        result = call(case)
        assert type(result) is np.ndarray and result.base is None
