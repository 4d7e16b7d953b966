"""Many files on many processes: a process pool and a dask.distributed cluster reading with kestrune.

The cluster is real: a LocalCluster of two worker processes on 127.0.0.1, started once for
the module. Its workers load remote_reads as a preload, which makes imagecodecs' LZW refuse
to run there from the worker's start on; a file a worker reads went through kestrune.
"""

from __future__ import annotations

import multiprocessing
import sys
import time
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import numpy as np
import pytest
import tifffile

# The workers' imagecodecs is made to refuse, so that only kestrune can read there.
imagecodecs = pytest.importorskip("imagecodecs", reason="these tests make imagecodecs refuse")

import kestrune_tifffile  # noqa: E402
import remote_reads  # noqa: E402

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


def test_dask_plugin_without_distributed_says_what_to_install(monkeypatch):
    monkeypatch.setitem(sys.modules, "distributed", None)
    kestrune_tifffile._plugin_class.cache_clear()
    try:
        with pytest.raises(ImportError, match=r'pip install distributed, or pip install '
                                              r'"\.\[dask\]" in the kestrune clone'):
            kestrune_tifffile.dask_plugin()
    finally:
        kestrune_tifffile._plugin_class.cache_clear()
