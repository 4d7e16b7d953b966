"""What the scale-out tests run in other processes: pool workers and dask workers.

It imports nothing but what a reading process has, so that those processes load it fast.
As a dask preload (``preload=["remote_reads"]``) it makes imagecodecs' LZW refuse to run in
every worker from its start on, so that a file a worker reads went through kestrune.
"""

from __future__ import annotations

from typing import Any

import imagecodecs
import numpy as np
import tifffile

import kestrune_tifffile

LZW = 5
TABLES = ("DECOMPRESSORS", "COMPRESSORS")
REFUSAL = "imagecodecs.{} was called in a process where only kestrune may code LZW"


def _refuser(name: str) -> Any:
    def refuse(*args: Any, **kwargs: Any) -> Any:
        raise AssertionError(REFUSAL.format(name))

    refuse.refuses = True  # type: ignore[attr-defined]
    # tifffile (from 2026.12) takes codec functions from imagecodecs' modules only.
    refuse.__module__ = "imagecodecs"
    return refuse


def refuse_imagecodecs_lzw() -> None:
    """imagecodecs' LZW functions raise from now on, and tifffile forgets them if it cached
    them (kestrune's entries, where installed, stay)."""
    for name in ("lzw_decode", "lzw_encode"):
        getattr(imagecodecs, name)  # load the real one first, so that nothing loads it later
        setattr(imagecodecs, name, _refuser(name))
    for table in TABLES:
        cache = getattr(tifffile.TIFF, table)._codecs
        if cache.get(LZW) not in (kestrune_tifffile.decode, kestrune_tifffile.encode):
            cache.pop(LZW, None)


def dask_setup(worker: Any) -> None:
    refuse_imagecodecs_lzw()


def lzw_state() -> dict[str, bool]:
    """Whether kestrune is installed here and imagecodecs' LZW refuses to run."""
    return {
        "kestrune installed": kestrune_tifffile.is_installed(),
        "imagecodecs refused": all(
            getattr(getattr(imagecodecs, name), "refuses", False)
            for name in ("lzw_decode", "lzw_encode")
        ),
    }


def read_pages(path: str) -> list[np.ndarray[Any, Any]]:
    with tifffile.TiffFile(path) as tif:
        return [page.asarray() for page in tif.pages]


def read_pages_refusing_imagecodecs(path: str) -> tuple[dict[str, bool], list[Any]]:
    """A pool task: its process installed kestrune in the initializer, or it cannot read."""
    refuse_imagecodecs_lzw()
    return lzw_state(), read_pages(path)


def outcome_without_kestrune(path: str) -> str:
    """How a read ends in this process with kestrune taken out for a moment."""
    kestrune_tifffile.uninstall()
    try:
        tifffile.imread(path)
        return "read"
    except Exception as exc:  # the point is to see which error
        return f"{type(exc).__name__}: {exc}"
    finally:
        kestrune_tifffile._install_in_dask_worker()  # as the plugin installs it


def heap_kept_after_images(count: int = 3, size: int = 12 << 20) -> int:
    """Bytes that glibc keeps free in the main heap once count images of size bytes,
    made and dropped on this process's main thread, are gone."""
    import ctypes

    class Mallinfo2(ctypes.Structure):
        _fields_ = [(name, ctypes.c_size_t) for name in (
            "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks",
            "uordblks", "fordblks", "keepcost")]

    mallinfo2 = ctypes.CDLL(None).mallinfo2
    mallinfo2.restype = Mallinfo2
    images = [np.ones(size, np.uint8) for _ in range(count)]
    del images
    return int(mallinfo2().fordblks)
