"""kestrune_common.kept_memory: numpy array memory of 64 KiB and more kept for reuse.

Which block an array got shows in its data address and in the module's counts; the
handler in use shows in numpy's get_handler_name. Every test starts with no block kept.
"""

from __future__ import annotations

import threading
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest

import kestrune_common

if np.lib.NumpyVersion(np.__version__) < "1.22.0":
    pytest.skip("numpy's data-memory handlers came with numpy 1.22", allow_module_level=True)

import _kestrune_kept_memory as _kept_memory  # noqa: E402

try:
    from numpy._core.multiarray import get_handler_name
except ImportError:  # numpy 1.x
    from numpy.core.multiarray import get_handler_name

KiB, MiB = 1 << 10, 1 << 20
OURS = "kestrune_kept_memory"


@pytest.fixture(autouse=True)
def nothing_kept():
    _kept_memory.clear()
    yield
    _kept_memory.clear()


def address(array):
    return array.__array_interface__["data"][0]


def counts():
    return _kept_memory.stats()


@pytest.mark.parametrize("first, second, kept, reused", [
    (200 * KiB, 200 * KiB, True, True),
    (200 * KiB, 160 * KiB, True, True),  # a quarter of the block unused at most
    (200 * KiB, 149 * KiB, True, False),  # more would sit idle
    (200 * KiB, 201 * KiB, True, False),  # too small
    (64 * KiB, 64 * KiB, True, True),  # the smallest size kept
    (64 * KiB - 1, 64 * KiB - 1, False, False),  # the default handler's, as it comes
    (16 * MiB, 16 * MiB, True, True),  # the largest
    (16 * MiB + 1, 16 * MiB + 1, False, False),
])
def test_a_freed_block_serves_the_next_array_of_about_its_size(first, second, kept, reused):
    with kestrune_common.kept_memory():
        array = np.empty(first, np.uint8)
        array[...] = 7
        freed = address(array)
        del array
        assert counts()["blocks"] == int(kept)
        again = np.empty(second, np.uint8)
        assert counts()["reused"] == int(reused)
        if reused:
            assert address(again) == freed
        again[...] = 9  # the whole array is its own to write
        assert int(again.sum(dtype=np.int64)) == 9 * second


def test_kept_blocks_stay_within_the_bound_and_the_newest_are_kept():
    size = MiB
    with kestrune_common.kept_memory():
        arrays = [np.ones(size, np.uint8) for _ in range(100)]
    addresses = [address(a) for a in arrays]
    while arrays:  # freed in order, through the handler they came from
        del arrays[0]
    fits = _kept_memory.KEPT_BYTES // (size + _kept_memory.HEADER)
    stats = counts()
    assert stats["blocks"] == fits < 100
    assert stats["bytes"] == fits * (size + _kept_memory.HEADER) <= _kept_memory.KEPT_BYTES
    assert stats["given_away"] == 100 - fits
    with kestrune_common.kept_memory():
        reused = [np.empty(size, np.uint8) for _ in range(fits)]
    assert {address(a) for a in reused} == set(addresses[-fits:])
    assert counts()["blocks"] == 0


def test_the_handler_before_stands_again_after_the_block_whatever_ends_it():
    before = get_handler_name()
    assert before != OURS
    with kestrune_common.kept_memory():
        assert get_handler_name() == OURS
        with kestrune_common.kept_memory():  # nested: the outer one's again after
            pass
        assert get_handler_name() == OURS
        with pytest.raises(KeyError), kestrune_common.kept_memory():
            raise KeyError("stop")
        assert get_handler_name() == OURS
    assert get_handler_name() == before
    assert get_handler_name(np.empty(200 * KiB, np.uint8)) == before
    with pytest.raises(TypeError, match="restore\\(\\) takes the handler that use\\(\\) returned"):
        _kept_memory.restore(object())
    assert get_handler_name() == before


def test_arrays_made_inside_outlive_the_block_and_go_back_when_freed():
    with kestrune_common.kept_memory():
        empty = np.full(300 * KiB, 0xFF, np.uint8)
        zeros = np.zeros(300 * KiB, np.uint8)  # numpy's calloc
        grown = np.arange(100 * KiB, dtype=np.uint8)
    assert {get_handler_name(a) for a in (empty, zeros, grown)} == {OURS}
    assert counts()["blocks"] == 0
    grown.resize(400 * KiB, refcheck=False)  # realloc through the array's own handler
    np.testing.assert_array_equal(grown[: 100 * KiB], np.arange(100 * KiB, dtype=np.uint8))
    grown[100 * KiB :] = 3
    freed = address(empty)
    del empty, grown
    assert counts()["blocks"] == 2
    with kestrune_common.kept_memory():
        zeroed = np.zeros(300 * KiB, np.uint8)  # the block that held 0xFF, cleared
    assert address(zeroed) == freed and not zeroed.any() and not zeros.any()
    assert counts()["reused"] == 1


def test_threads_keep_their_own_handler_and_share_the_blocks():
    seen = []
    with kestrune_common.kept_memory():  # a thread's context starts with numpy's default
        thread = threading.Thread(target=lambda: seen.append(get_handler_name()))
        thread.start()
        thread.join()
    assert seen and seen != [OURS]

    def churn(seed):
        rng = np.random.default_rng(seed)
        with kestrune_common.kept_memory():
            held = []
            for step in range(400):
                size = int(rng.choice([64 * KiB, 200 * KiB, 229 * KiB, 1 * MiB, 3 * MiB]))
                array = np.full(size, seed % 251, np.uint8)
                held.append(array)
                if len(held) > 6:
                    done = held.pop(int(rng.integers(len(held))))
                    assert (done == seed % 251).all()  # no other thread wrote into it
                    assert get_handler_name(done) == OURS
            return get_handler_name()

    with ThreadPoolExecutor(8) as threads:
        assert set(threads.map(churn, range(8))) == {OURS}
    stats = counts()
    assert stats["reused"] > 0 and 0 < stats["bytes"] <= _kept_memory.KEPT_BYTES


def test_without_numpys_handlers_the_block_changes_nothing(monkeypatch):
    monkeypatch.setattr(kestrune_common, "_KEPT_MEMORY", None)  # as under numpy < 1.22
    before = get_handler_name()
    with kestrune_common.kept_memory():
        assert get_handler_name() == before
