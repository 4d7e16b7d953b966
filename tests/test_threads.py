"""kestrune and threads: free-threaded interpreters, and tifffile's worker threads.

On a free-threaded interpreter the module runs without the global lock, so calls from many
threads run side by side and must still give exactly what one thread gives. On GIL builds,
installing the tifffile adapter keeps tifffile's LZW segments on one worker.
"""

import importlib.util
import os
import subprocess
import sys
import sysconfig
import threading
from concurrent import futures
from pathlib import Path

import numpy as np
import pytest

import kestrune

tifffile = pytest.importorskip("tifffile")
import kestrune_tifffile  # noqa: E402  (needs tifffile)
from lzw_model import model_decode  # noqa: E402

DATA = Path(__file__).parent / "data"
LZW = 5
FREE_THREADED = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))
LOCK_HELD = getattr(sys, "_is_gil_enabled", lambda: True)()

free_threaded_only = pytest.mark.skipif(
    not FREE_THREADED, reason="needs a free-threaded CPython build (--disable-gil)"
)


# ------------------------------------------------------------- free-threaded builds


@free_threaded_only
def test_import_leaves_the_lock_off():
    code = "import sys, kestrune, kestrune_tifffile; print(sys._is_gil_enabled())"
    env = {k: v for k, v in os.environ.items() if k != "PYTHON_GIL"}
    result = subprocess.run([sys.executable, "-W", "error", "-c", code], env=env,
                            capture_output=True, text=True, check=True)
    assert result.stdout.strip() == "False", result.stderr
    assert result.stderr == ""


def mixed_inputs():
    """Inputs that reach the code-width steps, table resets and literal runs."""
    rng = np.random.default_rng(13)
    text = np.frombuffer(b"the quick brown fox jumps over the lazy dog. " * 6000, np.uint8)
    noise = rng.integers(0, 256, 150_000, dtype=np.uint8)
    image = (np.add.outer(np.arange(300), np.arange(400)) // 3 % 256).astype(np.uint8)
    return [text, noise, image, rng.integers(0, 4, (200, 300)).astype(np.uint16)]


@free_threaded_only
def test_sixteen_threads_give_the_single_thread_results():
    shared = mixed_inputs()
    own = [[np.roll(data, 7 * worker) for data in shared] for worker in range(16)]
    expected = {}
    for key, data in [(("shared", i), d) for i, d in enumerate(shared)] + [
            (("own", w, i), d) for w, row in enumerate(own) for i, d in enumerate(row)]:
        stream = kestrune.encode(data)
        expected[key] = (stream.tobytes(), kestrune.decode(stream, data.nbytes).tobytes())
    shared_streams = [np.frombuffer(expected[("shared", i)][0], np.uint8)
                      for i in range(len(shared))]
    start = threading.Barrier(16)

    def work(worker):
        start.wait()
        mismatches = []
        for round_ in range(6):
            for i in range(len(shared)):
                # Odd workers decode where even ones encode, so both run at once.
                if (worker + round_ + i) % 2:
                    got = kestrune.decode(shared_streams[i], shared[i].nbytes).tobytes()
                    if got != expected[("shared", i)][1]:
                        mismatches.append(("decode shared", i))
                else:
                    if kestrune.encode(shared[i]).tobytes() != expected[("shared", i)][0]:
                        mismatches.append(("encode shared", i))
                stream = kestrune.encode(own[worker][i])
                want_stream, want_bytes = expected[("own", worker, i)]
                if stream.tobytes() != want_stream:
                    mismatches.append(("encode own", i))
                if kestrune.decode(stream, own[worker][i].nbytes).tobytes() != want_bytes:
                    mismatches.append(("decode own", i))
        return mismatches

    with futures.ThreadPoolExecutor(16) as pool:
        results = list(pool.map(work, range(16)))
    assert results == [[]] * 16


TEST_FILES = sorted(p.name for p in DATA.iterdir() if p.suffix in (".tif", ".tiff"))


@free_threaded_only
@pytest.mark.parametrize("name", TEST_FILES)
def test_tifffile_reads_the_test_files_without_imagecodecs(name):
    if importlib.util.find_spec("imagecodecs") is not None:
        pytest.skip("imagecodecs is installed; this is about interpreters that lack it")
    path = DATA / name
    cache = tifffile.TIFF.DECOMPRESSORS._codecs
    with pytest.MonkeyPatch.context() as patch:
        patch.setitem(cache, LZW, lambda data, out=None: model_decode(bytes(data), out))
        expected = [page_outcome(page) for page in tifffile.TiffFile(path).pages]
    with kestrune_tifffile.installed(), tifffile.TiffFile(path) as tif:
        got = [page_outcome(page, maxworkers=8) for page in tif.pages]
    assert got == expected
    for page, outcome in zip(tifffile.TiffFile(path).pages, got):
        if page.predictor == 3:  # floating point: tifffile undoes it only with imagecodecs
            assert outcome[0] == "ValueError" and "requires the 'imagecodecs' package" in outcome[1]
        else:
            assert outcome[0] == "array"


def page_outcome(page, **options):
    try:
        data = page.asarray(**options)
    except Exception as exc:
        return type(exc).__name__, str(exc)
    return "array", data.dtype.str, data.shape, data.tobytes()


# ----------------------------------------------------------- tifffile's worker threads


@pytest.fixture
def executors(monkeypatch):
    """The worker counts of the thread pools tifffile starts."""
    started = []

    class Recording(futures.ThreadPoolExecutor):
        def __init__(self, max_workers=None, *args, **kwargs):
            started.append(max_workers)
            super().__init__(max_workers, *args, **kwargs)

    monkeypatch.setattr(tifffile.tifffile, "ThreadPoolExecutor", Recording)
    # tifffile's default is half the cores it may run on: a 2-core machine gets no pools.
    monkeypatch.setattr(tifffile.TIFF, "MAXWORKERS", 4)
    yield started
    kestrune_tifffile.uninstall()


@pytest.fixture
def codec_alone(monkeypatch):
    """kestrune's codec in tifffile's LZW entries with tifffile's worker choice untouched, so
    that the tests need no imagecodecs."""
    monkeypatch.setitem(tifffile.TIFF.DECOMPRESSORS._codecs, LZW, kestrune_tifffile.decode)
    monkeypatch.setitem(tifffile.TIFF.COMPRESSORS._codecs, LZW, kestrune_tifffile.encode)


def many_segments(path, compression):
    image = (np.add.outer(np.arange(1024), np.arange(512)) % 251).astype(np.uint8)
    tifffile.imwrite(path, image, compression=compression, rowsperstrip=64, predictor=2,
                     maxworkers=1)
    return image


@pytest.mark.parametrize("caller", [{}, {"maxworkers": 3}], ids=["default", "maxworkers=3"])
def test_installed_lzw_reads_and_writes_on_the_workers_tifffile_or_the_caller_picks(
        caller, codec_alone, executors, tmp_path):
    image = many_segments(tmp_path / "lzw.tif", "lzw")
    tifffile.imread(tmp_path / "lzw.tif", **caller)
    tifffile.imwrite(tmp_path / "copy.tif", image, compression="lzw", rowsperstrip=64,
                     **caller)
    tifffiles_choice = list(executors)
    executors.clear()
    kestrune_tifffile.install()
    np.testing.assert_array_equal(tifffile.imread(tmp_path / "lzw.tif", **caller), image)
    tifffile.imwrite(tmp_path / "copy.tif", image, compression="lzw", rowsperstrip=64,
                     **caller)
    if caller:
        assert executors == tifffiles_choice == [3, 3]
    elif LOCK_HELD:
        assert executors == []  # one worker: no pool at all
        assert len(tifffiles_choice) == 2  # tifffile on its own spreads these segments
    else:
        assert executors == tifffiles_choice
    np.testing.assert_array_equal(tifffile.imread(tmp_path / "copy.tif"), image)


def test_other_compressions_keep_tifffiles_workers(codec_alone, executors, tmp_path):
    image = many_segments(tmp_path / "zlib.tif", "zlib")

    def read_and_write():
        tifffile.imread(tmp_path / "zlib.tif")
        tifffile.imwrite(tmp_path / "copy.tif", image, compression="zlib", rowsperstrip=64)

    read_and_write()
    tifffiles_choice = list(executors)
    executors.clear()
    with kestrune_tifffile.installed():
        read_and_write()
    assert tifffiles_choice and executors == tifffiles_choice


def test_uninstall_gives_back_the_same_worker_hooks():
    before = {"page": vars(tifffile.TiffPage)["maxworkers"],
              "writer": vars(tifffile.TiffWriter)["_maxworkers"]}
    with kestrune_tifffile.installed():
        assert vars(tifffile.TiffPage)["maxworkers"] is not before["page"]
        assert vars(tifffile.TiffWriter)["_maxworkers"] is not before["writer"]
    assert vars(tifffile.TiffPage)["maxworkers"] is before["page"]
    assert vars(tifffile.TiffWriter)["_maxworkers"] is before["writer"]


@pytest.mark.parametrize("release_change", [
    ("TiffPage", "maxworkers", property(lambda page: 1)),
    ("TiffWriter", "_maxworkers", staticmethod(lambda maxworkers, numchunks: 1)),
    ("TiffWriter", "_maxworkers", None),
], ids=["page property", "writer signature", "writer missing"])
def test_install_refuses_a_release_without_the_worker_hooks(release_change, monkeypatch):
    owner, name, value = release_change
    cls = getattr(tifffile, owner)
    if value is None:
        monkeypatch.delattr(cls, name)
    else:
        monkeypatch.setattr(cls, name, value)
    caches = {table: dict(getattr(tifffile.TIFF, table)._codecs)
              for table in ("DECOMPRESSORS", "COMPRESSORS")}
    with pytest.raises(RuntimeError, match=rf"tifffile {tifffile.__version__} picks its worker "
                       r"threads elsewhere .* cannot keep LZW segments on one worker"):
        kestrune_tifffile.install()
    assert not kestrune_tifffile.is_installed()
    assert caches == {table: dict(getattr(tifffile.TIFF, table)._codecs) for table in caches}
