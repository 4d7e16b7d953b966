"""Many files on many processes: a process pool and a dask.distributed cluster reading with kestrune.

The cluster is real: a LocalCluster of two worker processes on 127.0.0.1, started once for
the module. Its workers load remote_reads as a preload, which makes imagecodecs' LZW refuse
to run there from the worker's start on; a file a worker reads went through kestrune.
"""

from __future__ import annotations

import ctypes
import multiprocessing
import sys
import threading
import time
from concurrent.futures import ProcessPoolExecutor, ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest
import tifffile

# The workers' imagecodecs is made to refuse, so that only kestrune can read there.
imagecodecs = pytest.importorskip("imagecodecs", reason="these tests make imagecodecs refuse")

import kestrune_tifffile  # noqa: E402
import remote_reads  # noqa: E402
from helpers import under_address_sanitizer  # noqa: E402
from kestrune_tifffile import _pool, _reads  # noqa: E402

try:
    import dask
    import dask.array as da
    import distributed
except ImportError:
    distributed = None

# kestrune is on no package index: its extra installs from the clone.
WITHOUT_DASK = ("needs dask[array] and distributed: pip install 'dask[array]' distributed, "
                'or pip install ".[dask]" in the kestrune clone')
needs_distributed = pytest.mark.skipif(distributed is None, reason=WITHOUT_DASK)

DATA = Path(__file__).parent / "data"
FILES = sorted(str(p) for p in DATA.iterdir() if p.suffix in (".tif", ".tiff"))
STACK_SHAPE, STACK_DTYPE = (96, 128), np.uint16


def local_reads(paths):
    """Every page of every file, read here with tifffile's own codec."""
    assert not kestrune_tifffile.is_installed()
    return [remote_reads.read_pages(path) for path in paths]


def assert_pages_equal(got, expected):
    assert len(got) == len(expected)
    for pages, want in zip(got, expected):
        assert len(pages) == len(want)
        for page, want_page in zip(pages, want):
            assert page.dtype == want_page.dtype
            np.testing.assert_array_equal(page, want_page)


@pytest.fixture
def local_lzw_refused(monkeypatch):
    """imagecodecs' LZW refuses to run in this process too, and kestrune is not installed
    here: whatever decodes, decodes elsewhere."""
    assert not kestrune_tifffile.is_installed()
    for name in ("lzw_decode", "lzw_encode"):
        getattr(imagecodecs, name)
        monkeypatch.setattr(imagecodecs, name, remote_reads._refuser(name))
    for table in remote_reads.TABLES:
        monkeypatch.delitem(getattr(tifffile.TIFF, table)._codecs, remote_reads.LZW,
                            raising=False)


@pytest.fixture(scope="module")
def stack_files(tmp_path_factory):
    """Six LZW files of one shape, strips with predictor 2 and tiles taking turns, and the
    stack of them as read here."""
    folder = tmp_path_factory.mktemp("stack")
    rng = np.random.default_rng(14)
    y, x = np.indices(STACK_SHAPE)
    paths = []
    for i in range(6):
        image = (1000 + 800 * np.sin((x + 7 * i) / 13) * np.cos(y / 11)
                 + rng.normal(0, 20, STACK_SHAPE)).astype(STACK_DTYPE)
        layout = dict(predictor=2, rowsperstrip=16) if i % 2 == 0 else dict(tile=(32, 64))
        path = folder / f"plane{i:02}.tif"
        tifffile.imwrite(path, image, compression="lzw", **layout)
        paths.append(str(path))
    expected = np.stack([pages[0] for pages in local_reads(paths)])
    return paths, expected


# ------------------------------------------------------------------------- process pool


def test_process_pool_reads_with_install_as_initializer():
    # spawn, as on macOS and Windows, and as a process with threads should start children.
    expected = local_reads(FILES)
    with ProcessPoolExecutor(2, mp_context=multiprocessing.get_context("spawn"),
                             initializer=kestrune_tifffile.install) as pool:
        results = list(pool.map(remote_reads.read_pages_refusing_imagecodecs, FILES))
    states = [state for state, _ in results]
    assert states == [{"kestrune installed": True, "imagecodecs refused": True}] * len(FILES)
    assert_pages_equal([pages for _, pages in results], expected)


@pytest.mark.skipif(not hasattr(ctypes.CDLL(None), "mallinfo2"), reason="needs glibc 2.33+")
@pytest.mark.skipif(under_address_sanitizer(),
                    reason="AddressSanitizer's allocator takes the place of glibc's")
@pytest.mark.parametrize("environment, kept", [
    ({}, True),
    ({"MALLOC_TRIM_THRESHOLD_": "65536"}, False),  # as distributed starts its workers
    ({"GLIBC_TUNABLES": "glibc.malloc.trim_threshold=65536"}, False),
])
def test_a_pool_child_keeps_freed_memory_unless_its_environment_sets_the_allocator(
        monkeypatch, environment, kept):
    for name, value in environment.items():
        monkeypatch.setenv(name, value)
    with ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn"),
                             initializer=kestrune_tifffile.install) as pool:
        free_bytes = pool.submit(remote_reads.heap_kept_after_images).result()
    # Kept: the three 12 MiB images' memory waits for the next ones; else it went back.
    assert (free_bytes >= 30 << 20) == kept, free_bytes


# ----------------------------------------------------------- many files into the caller


@pytest.fixture(scope="module")
def mid_files(tmp_path_factory):
    """Eight LZW files of 1 to 3.5 MiB, below the size at which one page alone goes to the
    workers and from the one at which overlapping pages do, strips and tiles taking turns;
    their paths and images."""
    folder = tmp_path_factory.mktemp("mid")
    rng = np.random.default_rng(30)
    paths, images = [], []
    for i in range(8):
        rows = (256, 512, 768, 896)[i % 4]
        y, x = np.indices((rows, 2048))
        image = (2000 + 1500 * np.sin((x + 5 * i) / 17) * np.cos(y / 23)
                 + rng.normal(0, 30, (rows, 2048))).astype(np.uint16)
        layout = dict(predictor=2, rowsperstrip=16) if i % 2 == 0 else dict(tile=(64, 128))
        path = folder / f"mid{i}.tif"
        tifffile.imwrite(path, image, compression="lzw", **layout)
        paths.append(str(path))
        images.append(image)
    return paths, images


def assert_images_equal(got, expected):
    assert len(got) == len(expected)
    for image, want in zip(got, expected):
        np.testing.assert_array_equal(image, want)


def address(array):
    return array.__array_interface__["data"][0]


@pytest.fixture
def installed_with():
    yield lambda processes: kestrune_tifffile.install(processes=processes)
    kestrune_tifffile.uninstall()


def test_threads_over_files_send_overlapping_pages_to_the_workers(mid_files, installed_with,
                                                                  monkeypatch):
    paths, images = mid_files
    installed_with(2)
    assert all(_reads.SMALLEST_PAGE // _reads.OVERLAPPING <= image.nbytes < _reads.SMALLEST_PAGE
               for image in images)
    sent = []
    submit = _pool.WORKERS.submit
    monkeypatch.setattr(_pool.WORKERS, "submit",
                        lambda executor, task, share: sent.append(share.target) or
                        submit(executor, task, share))
    together = threading.Barrier(2)
    planned = _reads.planned_shares

    def planned_side_by_side(page, kwargs):  # both threads inside their reads, for sure
        together.wait(timeout=30)
        return planned(page, kwargs)

    monkeypatch.setattr(_reads, "planned_shares", planned_side_by_side)
    with ThreadPoolExecutor(2) as threads:
        assert_images_equal(list(threads.map(tifffile.imread, paths)), images)
    # Each page to the workers, its shares split between the two reads under way.
    assert len({name for name, _ in sent}) == len(paths)
    assert len(sent) == -(-2 * _reads.SHARES_PER_WORKER // 2) * len(paths)


def test_one_page_at_a_time_below_the_size_for_workers_is_read_here(mid_files, installed_with,
                                                                  monkeypatch):
    paths, images = mid_files
    installed_with(2)
    sent = []
    monkeypatch.setattr(_pool.WORKERS, "submit", lambda *args: sent.append(args))
    assert_images_equal([tifffile.imread(path) for path in paths], images)
    assert not sent


def test_one_process_reads_into_memory_kept_from_image_to_image(mid_files, installed_with):
    paths, images = mid_files
    installed_with(1)
    assert _pool.WORKERS.count is None
    assert not _reads.KEEP_SEGMENTS  # only the dask plugin decodes into kept numpy memory
    kept = [tifffile.imread(path) for path in paths]  # none overwrites another
    assert_images_equal(kept, images)
    kept[-1][...] = 0  # the caller's to change
    dropped = address(kept.pop())
    free = {address(block.memory) for block in _pool.BLOCKS._free}
    assert dropped in free  # its memory went back to be kept
    again = tifffile.imread(paths[-1])
    assert address(again) in free  # kept memory, its pages in place
    np.testing.assert_array_equal(again, images[-1])


# ------------------------------------------------------------------------ dask.distributed


@pytest.fixture(scope="module")
def cluster():
    if distributed is None:
        pytest.skip(WITHOUT_DASK)
    with distributed.LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address=None,
        # No dashboard; the scheduler's plain HTTP routes on a free port of 127.0.0.1, not
        # on 8787, which another cluster on the machine may hold.
        scheduler_kwargs={"dashboard_address": "127.0.0.1:0"},
        preload=["remote_reads"],
    ) as cluster:
        yield cluster


@pytest.fixture(scope="module")
def client(cluster):
    with distributed.Client(cluster) as client:
        client.register_plugin(kestrune_tifffile.dask_plugin())
        yield client


def wait_for_worker_count(client, count, timeout=60):
    deadline = time.monotonic() + timeout
    while len(client.scheduler_info()["workers"]) != count:
        assert time.monotonic() < deadline, f"the cluster did not come to {count} workers"
        time.sleep(0.05)


# What every worker must report: kestrune installed, imagecodecs' LZW refusing to run.
READY = {(("imagecodecs refused", True), ("kestrune installed", True))}


def worker_states(client, workers=None):
    """The distinct LZW states the workers report."""
    states = client.run(remote_reads.lzw_state, workers=workers).values()
    return {tuple(sorted(state.items())) for state in states}


@needs_distributed
def test_workers_read_the_test_files_as_they_read_here(client):
    assert worker_states(client) == READY
    expected = local_reads(FILES)
    futures = client.map(remote_reads.read_pages, FILES, pure=False)
    assert_pages_equal(client.gather(futures), expected)


@needs_distributed
def test_workers_cannot_read_without_kestrune(client):
    # What makes the other tests mean something: the workers' imagecodecs refuses.
    outcomes = client.run(remote_reads.outcome_without_kestrune, FILES[0])
    assert len(outcomes) == 2
    for outcome in outcomes.values():
        assert "imagecodecs.lzw_decode was called" in outcome
    assert worker_states(client) == READY


@needs_distributed
def test_dask_array_over_a_stack_of_files_equals_the_local_read(client, stack_files,
                                                                local_lzw_refused):
    paths, expected = stack_files
    planes = [da.from_delayed(dask.delayed(tifffile.imread)(path), STACK_SHAPE, STACK_DTYPE)
              for path in paths]
    stack = da.stack(planes)
    sums = stack.sum(axis=(1, 2), dtype=np.int64)  # reduced where the files are read
    got, got_sums = dask.compute(stack, sums)
    np.testing.assert_array_equal(got, expected)
    np.testing.assert_array_equal(got_sums, expected.sum(axis=(1, 2), dtype=np.int64))


@needs_distributed
def test_registering_the_plugin_again_changes_nothing(client, cluster):
    def plugin_ids(dask_worker):
        return {name: id(plugin) for name, plugin in dask_worker.plugins.items()}

    registered = dict(cluster.scheduler.worker_plugins)
    before = client.run(plugin_ids)
    client.register_plugin(kestrune_tifffile.dask_plugin())
    assert dict(cluster.scheduler.worker_plugins) == registered
    assert kestrune_tifffile.PLUGIN_NAME in registered
    assert client.run(plugin_ids) == before


@needs_distributed
def test_a_worker_that_joins_later_gets_the_plugin(client, cluster):
    first = set(client.scheduler_info()["workers"])
    cluster.scale(3)
    try:
        client.wait_for_workers(3, timeout=60)
        joined = sorted(set(client.scheduler_info()["workers"]) - first)
        assert len(joined) == 1
        assert worker_states(client, joined) == READY
        future = client.submit(remote_reads.read_pages, FILES[0], workers=joined, pure=False)
        assert_pages_equal([future.result()], local_reads(FILES[:1]))
    finally:
        cluster.scale(2)
        wait_for_worker_count(client, 2)


@needs_distributed
def test_workers_read_large_pages_into_kept_memory_with_their_allocator_as_it_was(
        client, mid_files):
    paths, images = mid_files
    worker = sorted(client.scheduler_info()["workers"])[0]

    def read(path):  # the image is gone once the task is
        image = tifffile.imread(path)
        return image.__array_interface__["data"][0], int(image.astype(np.int64).sum())

    def kept_and_allocator():
        import os

        from kestrune_tifffile import _pool

        return ({block.memory.__array_interface__["data"][0] for block in _pool.BLOCKS._free},
                os.environ.get("MALLOC_TRIM_THRESHOLD_"), _pool._kept_freed_memory)

    def on_the_worker(function, *args):
        return client.submit(function, *args, workers=[worker], pure=False).result()

    trim = dask.config.get("distributed.nanny.pre-spawn-environ", {}).get(
        "MALLOC_TRIM_THRESHOLD_")
    memory, checksum = on_the_worker(read, paths[-1])
    kept, environment, changed = on_the_worker(kept_and_allocator)
    assert memory in kept  # the image's memory went back to be kept
    assert (environment, changed) == (None if trim is None else str(trim), False)
    again, checksum_again = on_the_worker(read, paths[-1])
    assert again in kept and checksum_again == checksum == int(images[-1].astype(np.int64).sum())

    def tuned_without_the_setting():  # a cluster configured without it: still distributed's
        import os

        from kestrune_tifffile import _pool

        saved = os.environ.pop("MALLOC_TRIM_THRESHOLD_", None)
        try:
            return _pool.keep_freed_memory()
        finally:
            if saved is not None:
                os.environ["MALLOC_TRIM_THRESHOLD_"] = saved

    assert client.run(tuned_without_the_setting, workers=[worker]) == {worker: False}


@needs_distributed
def test_workers_decode_strips_into_kept_numpy_memory_inside_their_reads_only(client,
                                                                             mid_files):
    paths, images = mid_files
    worker = sorted(client.scheduler_info()["workers"])[0]
    strips = images[0].shape[0] // 16  # of 64 KiB each, the smallest size kept

    def read_twice(path):
        import _kestrune_kept_memory as _kept_memory
        from kestrune_tifffile import _reads

        try:
            from numpy._core.multiarray import get_handler_name
        except ImportError:  # numpy 1.x
            from numpy.core.multiarray import get_handler_name

        _kept_memory.clear()
        handler = get_handler_name()
        first = tifffile.imread(path)
        after_first = _kept_memory.stats()
        second = tifffile.imread(path)
        return (_reads.KEEP_SEGMENTS, handler, get_handler_name(), get_handler_name(second),
                after_first, _kept_memory.stats(), int(first.astype(np.int64).sum()),
                int(second.astype(np.int64).sum()))

    (keeping, before, after, image_handler, first, second, *sums) = client.submit(
        read_twice, paths[0], workers=[worker], pure=False).result()
    assert keeping and before == after != "kestrune_kept_memory" != image_handler
    # The strips' memory freed into kept blocks, one strip's serving the next: the second
    # read finds (all but at most one of) its strips' memory kept.
    # (How many stay kept between reads depends on which arrays of the read are still
    # alive when the worker counts: at most a few.)
    assert first["blocks"] <= 4 and second["blocks"] <= 4
    assert second["reused"] - first["reused"] >= strips - 1
    assert second["given_away"] == 0
    assert sums == [int(images[0].astype(np.int64).sum())] * 2


def test_dask_plugin_without_distributed_says_what_to_install(monkeypatch):
    monkeypatch.setitem(sys.modules, "distributed", None)
    kestrune_tifffile._plugin_class.cache_clear()
    try:
        with pytest.raises(ImportError, match=r'pip install distributed, or pip install '
                                              r'"\.\[dask\]" in the kestrune clone'):
            kestrune_tifffile.dask_plugin()
    finally:
        kestrune_tifffile._plugin_class.cache_clear()
