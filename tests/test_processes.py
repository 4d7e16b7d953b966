"""One large file on several worker processes: kestrune_tifffile.install(processes=N).

The pages and writes here are small, so the module lowers the sizes from which calls go to
the workers. Where a test must know that the workers did the work, decoding or encoding in
this process is made to fail: a call that succeeds then went through the workers. Every
test checks that no block of shared memory it made is left in the system.
"""

from __future__ import annotations

import contextlib
import dataclasses
import errno
import gc
import importlib.util
import io
import itertools
import logging
import multiprocessing
import os
import shutil
import signal
import subprocess
import sys
import sysconfig
import threading
import time
from concurrent.futures import ProcessPoolExecutor
from concurrent.futures.process import BrokenProcessPool

import numpy as np
import pytest
import tifffile

import kestrune
import kestrune_tifffile
from helpers import under_address_sanitizer
from kestrune_tifffile import _pool, _reads, _writes

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="POSIX signals and /dev/shm")

WORKERS = 2
SMALL = 1 << 14  # the sizes from which calls go to the workers, in these tests


def smooth(shape, dtype, seed, maximum=255):
    rng = np.random.default_rng(seed)
    y, x = np.indices(shape[:2])
    field = maximum * (0.5 + 0.3 * np.sin(x / 9.0 + seed) * np.cos(y / 7.0))
    if len(shape) == 3:
        field = field[..., None] + np.arange(shape[2]) * 3
    return np.clip(field + rng.normal(0, maximum / 60, shape), 0, maximum).astype(dtype)


# name: (the image, tifffile.imwrite's arguments)
CASES = {
    "uint8 strips, predictor 2": (lambda: smooth((300, 211), np.uint8, 1),
                                  dict(rowsperstrip=16, predictor=2)),
    "uint16 tiles": (lambda: smooth((200, 300), np.uint16, 2, 4095), dict(tile=(64, 64))),
    "uint16 tiles, predictor 2, big-endian": (
        lambda: smooth((200, 300), np.uint16, 3, 4095),
        dict(tile=(64, 64), predictor=2, byteorder=">")),
    "rgb8 tiles, predictor 2": (lambda: smooth((190, 170, 3), np.uint8, 4),
                                dict(tile=(32, 48), predictor=2, photometric="rgb")),
    "rgb8 planes in strips": (lambda: smooth((3, 150, 160), np.uint8, 5),
                              dict(rowsperstrip=8, photometric="rgb", planarconfig="separate")),
    "float32 strips, predictor 3": (lambda: smooth((120, 130), np.float32, 6),
                                    dict(rowsperstrip=5, predictor=3)),
    "pages of a stack": (lambda: smooth((4, 100, 120), np.uint16, 7, 999),
                         dict(rowsperstrip=10, predictor=2, photometric="minisblack")),
}
if importlib.util.find_spec("imagecodecs") is None:  # tifffile's floating-point predictor
    del CASES["float32 strips, predictor 3"]


@pytest.fixture(autouse=True)
def no_block_left(monkeypatch):
    """Every block of shared memory the calls took is gone once the kept ones are retired,
    as uninstall() and the end of the interpreter retire them."""
    made = []
    take = _pool.BLOCKS.take

    def recording(size):
        block = take(size)
        made.append(block.name)
        return block

    monkeypatch.setattr(_pool.BLOCKS, "take", recording)
    yield made
    gc.collect()  # results that were blocks give them back
    _pool.BLOCKS.clear()
    left = [name for name in made if os.path.exists(f"/dev/shm/{name.lstrip('/')}")]
    assert not left, f"shared memory left behind: {left}"


@pytest.fixture(autouse=True)
def small_calls_spread(monkeypatch):
    monkeypatch.setattr(_reads, "SMALLEST_PAGE", SMALL)
    monkeypatch.setattr(_writes, "SMALLEST_WRITE", SMALL)
    monkeypatch.setattr(_writes, "SMALLEST_PIECE", 0)  # writes of several pieces


@pytest.fixture(scope="module", autouse=True)
def uninstalled_at_the_end():
    yield
    kestrune_tifffile.uninstall()


@pytest.fixture
def spread():
    """kestrune installed with worker processes: one pool from test to test, unless a test
    between them set up another."""
    kestrune_tifffile.install(processes=WORKERS)


@pytest.fixture
def uninstalled():
    kestrune_tifffile.uninstall()
    yield
    kestrune_tifffile.uninstall()


@pytest.fixture
def alone_refused(monkeypatch):
    """kestrune fails in this process: what succeeds was decoded or encoded by the workers."""
    def refuse(*args):
        raise AssertionError("kestrune ran in the calling process")

    monkeypatch.setattr(kestrune, "decode", refuse)
    monkeypatch.setattr(kestrune, "encode", refuse)


@contextlib.contextmanager
def in_process():
    """Calls stay in this process, with the workers kept."""
    sizes = _reads.SMALLEST_PAGE, _writes.SMALLEST_WRITE
    _reads.SMALLEST_PAGE = _writes.SMALLEST_WRITE = 1 << 62
    try:
        yield
    finally:
        _reads.SMALLEST_PAGE, _writes.SMALLEST_WRITE = sizes


def written_in_process(path, image, arguments):
    with kestrune_tifffile.installed(), in_process():
        tifffile.imwrite(path, image, compression="lzw", **arguments)
    return path.read_bytes()


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    """{case: (image, path of the file written in-process, its bytes)}."""
    folder = tmp_path_factory.mktemp("in-process")
    made = {}
    for number, (name, (image, arguments)) in enumerate(CASES.items()):
        data = image()
        path = folder / f"case{number}.tif"
        kestrune_tifffile.install()
        try:
            tifffile.imwrite(path, data, compression="lzw", **arguments)
        finally:
            kestrune_tifffile.uninstall()
        made[name] = (data, path, path.read_bytes())
    return made


# ------------------------------------------------------------------------ what is spread


@pytest.mark.parametrize("case", CASES)
def test_reads_through_the_workers_equal_the_image(spread, files, case, alone_refused):
    image, path, _ = files[case]
    np.testing.assert_array_equal(tifffile.imread(path), image)
    with tifffile.TiffFile(path) as tif:
        page = tif.pages[0]
        out = np.full(page.shaped, 7, page.dtype)
        page.asarray(out=out)
        np.testing.assert_array_equal(out.reshape(page.shape), image[0] if image.ndim == 3
                                      and len(tif.pages) > 1 else image)


@pytest.mark.parametrize("case", CASES)
def test_writes_through_the_workers_are_the_files_written_in_process(spread, files, case,
                                                                     alone_refused, tmp_path):
    image, _, in_process = files[case]
    path = tmp_path / "spread.tif"
    tifffile.imwrite(path, image, compression="lzw", **CASES[case][1])
    assert path.read_bytes() == in_process


@pytest.mark.parametrize("case, predicts", [
    ("uint8 strips, predictor 2", True),
    ("uint16 tiles, predictor 2, big-endian", True),
    ("uint16 tiles", False),
])
def test_the_workers_apply_tifffiles_predictor(spread, files, case, predicts, monkeypatch,
                                               alone_refused, tmp_path):
    image, _, in_process = files[case]
    found = []
    recognise = _writes.predictor_of
    monkeypatch.setattr(_writes, "predictor_of", lambda *a: found.append(recognise(*a))
                        or found[-1])
    path = tmp_path / "spread.tif"
    tifffile.imwrite(path, image, compression="lzw", **CASES[case][1])
    assert [predictor is not None for predictor in found] == [predicts]
    assert path.read_bytes() == in_process


def test_a_write_over_several_windows_is_the_file_written_in_process(spread, files, monkeypatch,
                                                                     alone_refused, tmp_path):
    image, _, in_process = files["uint16 tiles"]
    monkeypatch.setattr(_writes, "WINDOW_BYTES", 3 * 64 * 64 * 2)  # three tiles a window
    path = tmp_path / "windows.tif"
    tifffile.imwrite(path, image, compression="lzw", **CASES["uint16 tiles"][1])
    assert path.read_bytes() == in_process


def test_small_pages_and_streams_stay_in_process(uninstalled, files, monkeypatch, tmp_path):
    image, path, in_process = files["uint8 strips, predictor 2"]
    monkeypatch.setattr(_reads, "SMALLEST_PAGE", image.nbytes + 1)
    monkeypatch.setattr(_writes, "SMALLEST_WRITE", 2 * image.nbytes)  # strips, padded
    kestrune_tifffile.install(processes=WORKERS)
    np.testing.assert_array_equal(tifffile.imread(path), image)
    tifffile.imwrite(tmp_path / "copy.tif", image, compression="lzw",
                     **CASES["uint8 strips, predictor 2"][1])
    # Whatever holds the file, a small page stays here.
    np.testing.assert_array_equal(tifffile.imread(io.BytesIO(path.read_bytes())), image)
    assert _pool.WORKERS._executor is None, "a worker was started"
    assert (tmp_path / "copy.tif").read_bytes() == in_process


def test_a_broken_segment_raises_what_it_raises_in_process(spread, files, tmp_path):
    _, path, raw = files["uint8 strips, predictor 2"]
    with tifffile.TiffFile(path) as tif:
        page = tif.pages[0]
        offset, count = page.dataoffsets[5], page.databytecounts[5]
    broken = bytearray(raw)
    broken[offset : offset + count] = bytes.fromhex("8010659010").ljust(count, b"\xff")
    broken_path = tmp_path / "broken.tif"
    broken_path.write_bytes(bytes(broken))
    with pytest.raises(kestrune_tifffile.DecodeError) as spread_error:
        tifffile.imread(broken_path)
    with in_process(), pytest.raises(kestrune_tifffile.DecodeError) as alone_error:
        tifffile.imread(broken_path)
    assert str(spread_error.value) == str(alone_error.value)


# ---------------------------------------------------------------------------------- faults


def worker_pids(count=WORKERS):
    pids = set()
    while len(pids) < count:  # every worker takes one of the slow tasks
        executor = _pool.WORKERS.executor()
        try:
            pids |= set(executor.map(pid_after, [0.05] * count * 2))
        except BrokenProcessPool:  # a worker killed before, noticed only now
            _pool.WORKERS.discard(executor)
            pids = set()
    return pids


def pid_after(seconds):
    time.sleep(seconds)
    return os.getpid()


def big_case(tmp_path):
    image = smooth((2400, 1500), np.uint8, 11)
    path = tmp_path / "big.tif"
    arguments = dict(rowsperstrip=8, predictor=2)
    return image, path, arguments, written_in_process(path, image, arguments)


def wait_until_dead(pid):
    deadline = time.monotonic() + 10
    while _pool._alive(pid) and time.monotonic() < deadline:  # a zombie counts as dead
        time.sleep(0.01)


@pytest.mark.parametrize("when", [0, 1, 3])  # before the call; at the first, the third task
@pytest.mark.parametrize("call", ["read", "write"])
def test_a_killed_worker_leaves_the_call_right_and_the_next_one_working(spread, tmp_path,
                                                                        call, when,
                                                                        monkeypatch):
    image, path, arguments, in_process = big_case(tmp_path)
    copy = tmp_path / "copy.tif"
    monkeypatch.setattr(_reads, "SHARES_PER_WORKER", 2)  # reads of a third task and more

    def run():
        if call == "read":
            np.testing.assert_array_equal(tifffile.imread(path), image)
        else:
            tifffile.imwrite(copy, image, compression="lzw", **arguments)
            assert copy.read_bytes() == in_process

    victim = sorted(worker_pids())[0]
    submit = ProcessPoolExecutor.submit
    tasks = itertools.count(1)

    def killing(executor, *args, **kwargs):
        # At the third task of a write, some streams are in tifffile's hands already.
        if next(tasks) == when:
            os.kill(victim, signal.SIGKILL)
            wait_until_dead(victim)
        return submit(executor, *args, **kwargs)

    if when == 0:
        os.kill(victim, signal.SIGKILL)
        wait_until_dead(victim)
    monkeypatch.setattr(ProcessPoolExecutor, "submit", killing)
    run()
    monkeypatch.setattr(ProcessPoolExecutor, "submit", submit)
    run()  # the next call, with a new pool where the old one broke
    assert victim not in worker_pids()


@pytest.mark.skipif(
    bool(sysconfig.get_config_var("Py_GIL_DISABLED")),
    reason="on the free-threaded 3.13 the interrupt sent during the call at times never "
    "reaches it when other tests ran before in the session; the path is the same as with "
    "the lock",
)
@pytest.mark.parametrize("call", ["read", "write"])
def test_ctrl_c_during_a_call_leaves_no_shared_memory(spread, tmp_path, call, no_block_left,
                                                      monkeypatch):
    image, path, arguments, _ = big_case(tmp_path)
    worker_pids()  # started: the interrupt falls on the call, not on the start
    submit = ProcessPoolExecutor.submit

    def interrupted(executor, *args, **kwargs):
        future = submit(executor, *args, **kwargs)
        os.kill(os.getpid(), signal.SIGINT)  # Ctrl+C while the workers decode or encode
        return future

    monkeypatch.setattr(ProcessPoolExecutor, "submit", interrupted)
    with pytest.raises(KeyboardInterrupt):
        if call == "read":
            tifffile.imread(path)
        else:
            tifffile.imwrite(tmp_path / "copy.tif", image, compression="lzw", **arguments)
    monkeypatch.setattr(ProcessPoolExecutor, "submit", submit)
    assert no_block_left, "no call made shared memory"
    np.testing.assert_array_equal(tifffile.imread(path), image)


# -------------------------------------------------------------- where the workers come from


@pytest.mark.parametrize("start_method", [m for m in ("spawn", "forkserver")
                                          if m in multiprocessing.get_all_start_methods()])
def test_spawn_and_forkserver_workers_read_and_write(uninstalled, files, start_method,
                                                     monkeypatch, tmp_path):
    image, path, in_process = files["rgb8 tiles, predictor 2"]
    kestrune_tifffile.install(processes=WORKERS, start_method=start_method)
    monkeypatch.setattr(kestrune, "decode", None)  # fails here: the workers decode
    monkeypatch.setattr(kestrune, "encode", None)
    np.testing.assert_array_equal(tifffile.imread(path), image)
    tifffile.imwrite(tmp_path / "copy.tif", image, compression="lzw",
                     **CASES["rgb8 tiles, predictor 2"][1])
    assert _pool.WORKERS._method == start_method
    assert (tmp_path / "copy.tif").read_bytes() == in_process


def read_and_write_in_a_daemon(path, copy):
    """In a pool's daemonic child: install with workers, read and write; what happened."""
    import kestrune_tifffile
    from kestrune_tifffile import _pool, _reads, _writes

    _reads.SMALLEST_PAGE = _writes.SMALLEST_WRITE = SMALL
    kestrune_tifffile.install(processes=WORKERS)
    image = tifffile.imread(path)
    tifffile.imwrite(copy, image, compression="lzw", rowsperstrip=16, predictor=2)
    started = _pool.WORKERS._executor is not None
    kestrune_tifffile.uninstall()
    return multiprocessing.current_process().daemon, started, image


def test_a_daemonic_process_reads_and_writes_in_process(files, tmp_path):
    image, path, in_process = files["uint8 strips, predictor 2"]
    copy = tmp_path / "copy.tif"
    with multiprocessing.get_context("spawn").Pool(1) as pool:
        daemon, started, got = pool.apply(read_and_write_in_a_daemon, (str(path), str(copy)))
    assert daemon and not started
    np.testing.assert_array_equal(got, image)
    assert copy.read_bytes() == in_process


# ----------------------------------------------------------------------- how workers stop


def alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


@pytest.mark.parametrize("stop", ["uninstall()", "install()"])
def test_uninstall_and_install_without_processes_stop_the_workers(uninstalled, stop):
    tifffiles = vars(tifffile.TiffPage)["asarray"], tifffile.tifffile.encode_chunks
    kestrune_tifffile.install(processes=WORKERS)
    pids = worker_pids()
    if stop == "install()":
        kestrune_tifffile.install()
        assert kestrune_tifffile.is_installed()
    else:
        kestrune_tifffile.uninstall()
    assert not any(alive(pid) for pid in pids)
    assert _pool.WORKERS.count is None and _pool.WORKERS._executor is None
    assert (vars(tifffile.TiffPage)["asarray"], tifffile.tifffile.encode_chunks) == tifffiles


EXIT_SCRIPT = """
import sys
import numpy as np, tifffile, kestrune_tifffile
from kestrune_tifffile import _pool, _reads, _writes
_reads.SMALLEST_PAGE = _writes.SMALLEST_WRITE = 1 << 14
_reads.SHARES_PER_WORKER, _writes.SMALLEST_PIECE = 2, 0  # tasks enough for both workers
kestrune_tifffile.install(processes=2)
image = np.arange(300 * 200, dtype=np.uint16).reshape(300, 200) % 1000
tifffile.imwrite(sys.argv[1], image, compression="lzw", rowsperstrip=8)
held = tifffile.imread(sys.argv[1])  # a view of shared memory, alive to the end
assert (held == image).all()
assert _pool.WORKERS._executor is not None
print(" ".join(str(p) for p in _pool.WORKERS._executor._processes))
"""


def test_interpreter_exit_stops_the_workers_without_a_word(tmp_path):
    # Also with a decoded page still held: its block cannot close, and must not say so.
    result = subprocess.run([sys.executable, "-W", "error", "-c", EXIT_SCRIPT,
                             str(tmp_path / "exit.tif")], capture_output=True, text=True,
                            timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    pids = [int(p) for p in result.stdout.split()]
    assert 1 <= len(pids) <= 2  # the pool starts a worker only where no idle one waits
    deadline = time.monotonic() + 10
    while any(alive(pid) for pid in pids) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not any(alive(pid) for pid in pids)


# ------------------------------------------------------------------------- what is refused


@pytest.mark.parametrize("arguments, error, message", [
    (dict(processes=0), ValueError, "processes must be 1 or more"),
    (dict(processes=-2), ValueError, "processes must be 1 or more"),
    (dict(processes="4"), TypeError, "processes must be a count of worker processes"),
    (dict(processes=2.0), TypeError, "processes must be a count of worker processes"),
    (dict(processes=True), TypeError, "processes must be a count of worker processes"),
    (dict(processes=2, start_method="thread"), ValueError, "start_method must be one of"),
    (dict(start_method="spawn"), ValueError, "start_method needs processes"),
])
def test_install_refuses_what_is_not_a_count_of_processes(uninstalled, arguments, error,
                                                          message):
    with pytest.raises(error, match=message):
        kestrune_tifffile.install(**arguments)
    assert not kestrune_tifffile.is_installed()
    assert _pool.WORKERS.count is None


def test_one_process_is_this_one(uninstalled, files):
    image, path, _ = files["uint16 tiles"]
    kestrune_tifffile.install(processes=1)
    assert _pool.WORKERS.count is None
    np.testing.assert_array_equal(tifffile.imread(path), image)
    assert _pool.WORKERS._executor is None


def test_a_process_pools_worker_reads_and_writes(files, tmp_path):
    # Daemonic or not (it depends on the Python release), it works: in-process or with workers.
    image, path, _ = files["uint16 tiles"]
    with ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")) as pool:
        daemon, started, got = pool.submit(read_and_write_in_a_daemon, str(path),
                                           str(tmp_path / "copy.tif")).result()
    np.testing.assert_array_equal(got, image)
    assert started != daemon


def test_workers_end_when_their_caller_is_killed(tmp_path):
    # SIGKILL leaves no time for cleaning up: the workers notice that the caller is gone.
    script = EXIT_SCRIPT + "import time; sys.stdout.flush(); time.sleep(120)\n"
    caller = subprocess.Popen([sys.executable, "-c", script, str(tmp_path / "killed.tif")],
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        pids = [int(p) for p in caller.stdout.readline().split()]
        assert 1 <= len(pids) <= 2
    finally:
        caller.kill()
        caller.wait()
        caller.stdout.close()
    # A worker still starting (importing numpy and tifffile, slow on a loaded machine)
    # watches for its caller only once it has started: allow for that.
    deadline = time.monotonic() + 60
    while any(alive(pid) for pid in pids) and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not any(alive(pid) for pid in pids)


# ------------------------------------------------------------ what users' machines do


def page_read_in_workers(tif):
    """The first page, read through the workers (decoding here fails meanwhile)."""
    decode = kestrune.decode
    kestrune.decode = None
    try:
        return tif.pages[0].asarray()
    finally:
        kestrune.decode = decode


def refuse_reading_here(monkeypatch):
    """The caller reading segments for the workers fails: where the workers read the
    caller's file themselves (Linux), a read that succeeds was read by them."""
    if not _reads.WORKERS_READ_FILES:
        return

    def refuse(*args):
        raise AssertionError("the caller read the segments")

    monkeypatch.setattr(_reads, "_read_run", refuse)


@pytest.mark.parametrize("attack", ["replaced", "deleted", "renamed", "relative name, chdir"])
def test_the_pixels_come_from_the_file_the_caller_opened(spread, files, tmp_path, attack,
                                                         monkeypatch):
    image, path, raw = files["uint16 tiles"]
    other_image, _, other = files["uint16 tiles, predictor 2, big-endian"]
    folder, elsewhere = tmp_path / "here", tmp_path / "elsewhere"
    folder.mkdir()
    elsewhere.mkdir()
    (folder / "image.tif").write_bytes(raw)
    (elsewhere / "image.tif").write_bytes(other)  # the same name, other pixels
    monkeypatch.chdir(folder)
    with contextlib.ExitStack() as stack:
        # A file object opened by a relative name keeps that name.
        source = (stack.enter_context(open("image.tif", "rb")) if attack.startswith("relative")
                  else folder / "image.tif")
        tif = stack.enter_context(tifffile.TiffFile(source))
        if attack == "replaced":  # as editors and acquisition software save
            os.replace(elsewhere / "image.tif", folder / "image.tif")
        elif attack == "deleted":
            os.unlink(folder / "image.tif")
        elif attack == "renamed":
            os.rename(folder / "image.tif", folder / "moved.tif")
        else:
            monkeypatch.chdir(elsewhere)
        refuse_reading_here(monkeypatch)
        np.testing.assert_array_equal(page_read_in_workers(tif), image)
    assert not np.array_equal(image, other_image)


def test_a_file_embedded_in_another_is_read_by_the_workers_at_its_offset(spread, files,
                                                                         tmp_path, monkeypatch):
    image, _, raw = files["uint16 tiles"]
    (tmp_path / "outer.bin").write_bytes(b"\xff" * 1000 + raw)
    refuse_reading_here(monkeypatch)
    with tifffile.TiffFile(tifffile.FileHandle(tmp_path / "outer.bin", offset=1000)) as tif:
        np.testing.assert_array_equal(page_read_in_workers(tif), image)


@pytest.mark.skipif(not _reads.WORKERS_READ_FILES, reason="workers read files through /proc")
@pytest.mark.parametrize("reach", ["no such descriptor", "another file now"])
def test_workers_that_cannot_reach_the_callers_file_leave_its_reading_to_the_caller(
        spread, files, monkeypatch, reach):
    image, path, _ = files["uint16 tiles"]
    _, other, _ = files["rgb8 tiles, predictor 2"]
    reached = _reads._open_file

    def unreachable(handle):
        opened = reached(handle)
        if opened is None:  # the workers read no files any more
            return None
        if reach == "no such descriptor":
            return dataclasses.replace(opened, path=f"/proc/{os.getpid()}/fd/999999")
        return dataclasses.replace(opened, path=str(other))  # a file of other pixels

    monkeypatch.setattr(_reads, "WORKERS_READ_FILES", True)
    monkeypatch.setattr(_reads, "_open_file", unreachable)
    with tifffile.TiffFile(path) as tif:
        np.testing.assert_array_equal(tif.pages[0].asarray(), image)  # read here
        # A file the workers cannot open leaves them none from now on; one that changed
        # under a descriptor is only read here.
        assert _reads.WORKERS_READ_FILES == (reach == "another file now")
        if not _reads.WORKERS_READ_FILES:
            np.testing.assert_array_equal(page_read_in_workers(tif), image)  # caller reads


def test_files_in_memory_and_compressed_files_go_to_the_workers(spread, files, tmp_path):
    import gzip

    image, path, raw = files["rgb8 tiles, predictor 2"]
    with tifffile.TiffFile(io.BytesIO(raw)) as tif:
        np.testing.assert_array_equal(page_read_in_workers(tif), image)
    (tmp_path / "image.tif.gz").write_bytes(gzip.compress(raw))
    with gzip.open(tmp_path / "image.tif.gz") as compressed, tifffile.TiffFile(compressed) as tif:
        np.testing.assert_array_equal(page_read_in_workers(tif), image)


@pytest.mark.parametrize("error", [errno.ENOSPC, errno.EROFS, errno.ENOENT, errno.ENOMEM])
def test_without_shared_memory_calls_run_in_process_and_say_so_once(spread, files, tmp_path,
                                                                    monkeypatch, caplog,
                                                                    error):
    image, path, in_process = files["uint8 strips, predictor 2"]
    monkeypatch.setattr(_pool, "_said_in_process", False)
    _pool.BLOCKS.clear()

    def refused(size):
        raise OSError(error, os.strerror(error))

    monkeypatch.setattr(_pool.Block, "create", refused)
    with caplog.at_level(logging.WARNING, "kestrune_tifffile"):
        for _ in range(2):
            np.testing.assert_array_equal(tifffile.imread(path), image)
            tifffile.imwrite(tmp_path / "copy.tif", image, compression="lzw",
                             **CASES["uint8 strips, predictor 2"][1])
            assert (tmp_path / "copy.tif").read_bytes() == in_process
    said = [r.getMessage() for r in caplog.records if r.name == "kestrune_tifffile"]
    assert len(said) == 1 and "no shared memory" in said[0], said


def test_kept_blocks_give_way_to_a_new_one(spread, files, monkeypatch):
    image, path, _ = files["uint16 tiles"]
    tifffile.imread(path)  # its blocks are kept now
    kept = list(_pool.BLOCKS._free)
    assert kept
    create = _pool.Block.create

    def full_while_blocks_are_kept(size):
        if _pool.BLOCKS._free:
            raise OSError(errno.ENOSPC, "no room")
        return create(size)

    monkeypatch.setattr(_pool.Block, "create", full_while_blocks_are_kept)
    block = _pool.BLOCKS.take(4 * max(b.size for b in kept))  # fits no kept block
    assert not _pool.BLOCKS._free and all(b.retired for b in kept)
    _pool.BLOCKS.retire(block)


SMALL_SHM_SCRIPT = """
import logging, sys
import numpy as np, tifffile, kestrune_tifffile
from kestrune_tifffile import _writes
logging.basicConfig()
if __name__ == "__main__":
    kestrune_tifffile.install(processes=4)
    for megabytes in (8, 30, 8, 128):  # kept blocks fill /dev/shm before the larger ones
        rows = megabytes * 1024 // 8
        y, x = np.indices((rows, 8192), dtype=np.uint32)
        image = ((x * 7 + y * 3) % 251).astype(np.uint8)
        image[::7] = (x[::7] * 2654435761 >> 24).astype(np.uint8)  # some noise
        path = f"{sys.argv[1]}.{megabytes}.tif"
        tifffile.imwrite(path, image, compression="lzw", rowsperstrip=64)
        _writes.SMALLEST_WRITE = 1 << 62  # the same write in this process
        tifffile.imwrite(path + ".alone.tif", image, compression="lzw", rowsperstrip=64)
        _writes.SMALLEST_WRITE = 2 << 20
        with open(path, "rb") as spread, open(path + ".alone.tif", "rb") as alone:
            assert spread.read() == alone.read()
        assert (tifffile.imread(path) == image).all()
    print("done")
"""


def private_dev_shm(options):
    """A command prefix that runs a command with a tmpfs of these options as /dev/shm, in
    a mount namespace of its own; None where this machine does not allow it."""
    if sys.platform != "linux" or os.geteuid() != 0 or not shutil.which("unshare"):
        return None
    probe = subprocess.run(["unshare", "-m", "sh", "-c",
                            f"mount -t tmpfs -o {options} tmpfs /dev/shm"],
                           capture_output=True)
    if probe.returncode != 0:
        return None
    return ["unshare", "-m", "sh", "-c",
            f'mount -t tmpfs -o {options} tmpfs /dev/shm && exec "$@"', "sh"]


@pytest.mark.parametrize("options", ["size=64m", "size=64m,ro"])
def test_a_small_or_read_only_dev_shm_never_kills_the_caller(tmp_path, options):
    prefix = private_dev_shm(options)
    if prefix is None:
        pytest.skip("needs root and unshare -m for a private /dev/shm")
    result = subprocess.run([*prefix, sys.executable, "-c", SMALL_SHM_SCRIPT,
                             str(tmp_path / "big.tif")],
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, (result.returncode, result.stderr)
    assert result.stdout.strip() == "done"
    assert result.stderr.count("no shared memory for the worker processes") <= 1


ADDRESS_SPACE_SCRIPT = """
import resource, sys
import numpy as np, tifffile, kestrune_tifffile
from kestrune_tifffile import _writes
if __name__ == "__main__":
    image = ((np.arange(64 << 20, dtype=np.uint32) * 2654435761) >> 27).astype(np.uint8)
    image = image.reshape(-1, 8192)
    kestrune_tifffile.install(processes=4)
    with open("/proc/self/status") as status:
        size = next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))
    limit = (size << 10) + 3 * image.nbytes  # room for the write in this process
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    _writes.SMALLEST_WRITE = 1 << 62
    tifffile.imwrite(sys.argv[1] + ".alone.tif", image, compression="lzw", rowsperstrip=64)
    _writes.SMALLEST_WRITE = 2 << 20
    for _ in range(2):
        tifffile.imwrite(sys.argv[1], image, compression="lzw", rowsperstrip=64)
        with open(sys.argv[1], "rb") as spread, open(sys.argv[1] + ".alone.tif", "rb") as alone:
            assert spread.read() == alone.read()
    print("done")
"""


@pytest.mark.skipif(not os.path.exists("/proc/self/status"), reason="reads VmSize")
@pytest.mark.skipif(under_address_sanitizer(),
                    reason="AddressSanitizer's allocator needs room that the limit leaves out")
def test_a_limit_on_the_address_space_leaves_writes_as_in_process(tmp_path):
    result = subprocess.run([sys.executable, "-c", ADDRESS_SPACE_SCRIPT,
                             str(tmp_path / "as.tif")], capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "done"


FORK_SCRIPT = """
import os, sys, time
import numpy as np, tifffile, kestrune_tifffile
from kestrune_tifffile import _reads, _writes
_reads.SMALLEST_PAGE = _writes.SMALLEST_WRITE = 1 << 14
kestrune_tifffile.install(processes=2)
image = np.arange(600 * 400, dtype=np.uint16).reshape(600, 400) % 1000
tifffile.imwrite(sys.argv[1], image, compression="lzw", rowsperstrip=8)
assert (tifffile.imread(sys.argv[1]) == image).all()  # the workers exist now
child = os.fork()
if child == 0:
    ok = (tifffile.imread(sys.argv[1]) == image).all()
    tifffile.imwrite(sys.argv[1] + ".child.tif", image, compression="lzw", rowsperstrip=8)
    ok = ok and (tifffile.imread(sys.argv[1] + ".child.tif") == image).all()
    os._exit(0 if ok else 1)
deadline = time.monotonic() + 60
pid, status = os.waitpid(child, os.WNOHANG)
while pid == 0 and time.monotonic() < deadline:
    time.sleep(0.05)
    pid, status = os.waitpid(child, os.WNOHANG)
if pid == 0:  # waiting on its parent's workers: killed, so that it outlives no test run
    os.kill(child, 9)
    raise SystemExit("the forked child hung")
assert os.waitstatus_to_exitcode(status) == 0, status
assert (tifffile.imread(sys.argv[1]) == image).all()  # the parent's workers still serve
print("done")
"""


def test_a_forked_child_works_without_its_parents_workers(tmp_path):
    result = subprocess.run([sys.executable, "-W", "error", "-c", FORK_SCRIPT,
                             str(tmp_path / "fork.tif")],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "done"


@pytest.mark.parametrize("call", ["read", "write"])
def test_stopped_workers_cost_a_bounded_wait(spread, tmp_path, call, monkeypatch):
    image, path, arguments, in_process = big_case(tmp_path)
    monkeypatch.setattr(_pool, "STALL_SECONDS", 0.5)
    stopped = worker_pids()
    for pid in stopped:
        os.kill(pid, signal.SIGSTOP)
    try:
        start = time.monotonic()
        if call == "read":
            np.testing.assert_array_equal(tifffile.imread(path), image)
        else:
            tifffile.imwrite(tmp_path / "copy.tif", image, compression="lzw", **arguments)
            assert (tmp_path / "copy.tif").read_bytes() == in_process
        assert time.monotonic() - start < 30
        for pid in stopped:
            wait_until_dead(pid)
            assert not _pool._alive(pid), "a stalled worker was left"
    finally:
        for pid in stopped:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, signal.SIGCONT)
    assert not stopped & worker_pids()  # a new pool serves the next calls


EXIT_WRITE_SCRIPT = """
import sys, threading
import numpy as np, tifffile, kestrune_tifffile
from kestrune_tifffile import _reads, _writes
_reads.SMALLEST_PAGE = _writes.SMALLEST_WRITE = 1 << 14
image = (np.arange(3000 * 2000, dtype=np.uint32) % 251).astype(np.uint8).reshape(3000, 2000)
with kestrune_tifffile.installed():
    tifffile.imwrite(sys.argv[1] + ".alone.tif", image, compression="lzw", rowsperstrip=8)
kestrune_tifffile.install(processes=2)
tifffile.imread(sys.argv[1] + ".alone.tif")  # the workers exist now
threading.Thread(target=tifffile.imwrite, args=(sys.argv[1], image),
                 kwargs=dict(compression="lzw", rowsperstrip=8)).start()
"""


def test_a_write_in_a_thread_at_interpreter_exit_completes(tmp_path):
    path = tmp_path / "exit.tif"
    result = subprocess.run([sys.executable, "-W", "error", "-c", EXIT_WRITE_SCRIPT,
                             str(path)], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stderr == ""
    assert path.read_bytes() == (tmp_path / "exit.tif.alone.tif").read_bytes()


def open_descriptors():
    return len(os.listdir("/proc/self/fd"))


@pytest.mark.skipif(not os.path.isdir("/proc/self/fd"), reason="counts /proc/self/fd")
def test_kept_pages_hold_no_file_descriptors(spread, files):
    image, path, _ = files["uint16 tiles"]
    tifffile.imread(path)  # the workers and the resource tracker are up
    before = open_descriptors()
    pages = [tifffile.imread(path) for _ in range(40)]
    assert open_descriptors() <= before
    assert all(np.array_equal(page, image) for page in pages)


def worker_mappings_of_deleted_blocks(pids):
    names = set()
    for pid in pids:
        with open(f"/proc/{pid}/maps") as maps:
            names |= {line.split()[-2] for line in maps
                      if "/dev/shm/" in line and line.rstrip().endswith("(deleted)")}
    return names


@pytest.mark.skipif(not os.path.isdir("/proc/self"), reason="reads /proc/PID/maps")
def test_workers_let_go_of_blocks_the_caller_retired(spread, files, monkeypatch):
    image, path, _ = files["uint16 tiles"]
    monkeypatch.setattr(_pool.Blocks, "KEPT_BYTES", 0)  # every block retired after its call
    pids = worker_pids()
    held = [tifffile.imread(path) for _ in range(300)]  # 300 blocks and more in use
    del held  # and retired

    def holding_more():  # workers that map more of retired blocks than the last call's two
        return [pid for pid in pids if len(worker_mappings_of_deleted_blocks([pid])) > 2]

    # A worker lets go at its next task, and which worker takes a share is the pool's
    # choice: a fast worker may take every share of a call. Reads go on until each has had
    # one, which a worker that kept its mappings never passes.
    for _ in range(50):
        tifffile.imread(path)
        if not holding_more():
            break
    assert holding_more() == []


def damaged_copy(raw, path, tmp_path, damage):
    """The file damaged in one of the ways that tifffile reads in its own way: from 2026
    it logs and pads or fills where earlier releases raise."""
    with tifffile.TiffFile(path) as tif:
        page = tif.pages[0]
        offset, count = page.dataoffsets[3], page.databytecounts[3]
        counts, offsets = page.tags[279], page.tags[273]
        counts_at, offsets_entry = counts.valueoffset, offsets.offset
    damaged = bytearray(raw)
    if damage == "a stream cut short":
        short = kestrune.encode(np.zeros(10, np.uint8)).tobytes()
        damaged[offset : offset + count] = short.ljust(count, b"\0")
    elif damage == "the file cut short":
        del damaged[page.dataoffsets[-3] + 5 :]
    elif damage == "a strip of no bytes":
        damaged[counts_at + 4 * 3 : counts_at + 4 * 4] = (0).to_bytes(4, "little")
    else:  # fewer strip offsets than strips
        count_at = offsets_entry + 4
        fewer = int.from_bytes(damaged[count_at : count_at + 4], "little") - 2
        damaged[count_at : count_at + 4] = fewer.to_bytes(4, "little")
    damaged_path = tmp_path / "damaged.tif"
    damaged_path.write_bytes(bytes(damaged))
    return damaged_path


def what_reading_says(path, caplog):
    caplog.clear()
    try:
        outcome = tifffile.imread(path).tobytes()
    except Exception as exc:
        outcome = f"{type(exc).__name__}: {exc}"
    return outcome, [(r.name, r.levelno, r.getMessage()) for r in caplog.records]


@pytest.mark.parametrize("damage", ["a stream cut short", "the file cut short",
                                    "a strip of no bytes", "fewer offsets than strips"])
def test_a_damaged_file_reads_logs_and_raises_as_in_process(spread, files, tmp_path, caplog,
                                                            damage):
    _, path, raw = files["uint8 strips, predictor 2"]
    damaged = damaged_copy(raw, path, tmp_path, damage)
    with caplog.at_level(logging.DEBUG, "tifffile"):
        through_workers = what_reading_says(damaged, caplog)
        with in_process():
            alone = what_reading_says(damaged, caplog)
    assert through_workers == alone
