"""kestrune under tifffile: reading files other projects wrote, writing files tifffile reads.

Whenever kestrune is meant to do the work, imagecodecs' LZW functions are replaced by ones
that refuse to run and tifffile's cached LZW entries are dropped, so a file that reads or
writes at all went through kestrune.
"""

import contextlib
import re
import sys
from pathlib import Path

import numpy as np
import pytest
import tifffile

# imagecodecs has no wheels for free-threaded interpreters; there these tests skip.
imagecodecs = pytest.importorskip("imagecodecs", reason="these tests compare with imagecodecs")

import kestrune
import kestrune_tifffile
from helpers import smooth_field as smooth

DATA = Path(__file__).parent / "data"
FILES = sorted(p.name for p in DATA.iterdir() if p.suffix in (".tif", ".tiff"))
LZW = 5
TABLES = ("DECOMPRESSORS", "COMPRESSORS")
ABSENT = object()


def lzw_entries():
    """tifffile's cached LZW entry of each table, ABSENT where none is cached."""
    return {name: getattr(tifffile.TIFF, name)._codecs.get(LZW, ABSENT) for name in TABLES}


@contextlib.contextmanager
def imagecodecs_refused():
    """imagecodecs' LZW unusable inside the block, and checked to be still so at its end."""
    calls = []

    def refusal(name):
        def refuse(*args, **kwargs):
            calls.append(name)
            raise AssertionError(f"imagecodecs.{name} was called")

        return refuse

    with pytest.MonkeyPatch.context() as patch:
        refusers = {}
        for name in ("lzw_decode", "lzw_encode"):
            getattr(imagecodecs, name)  # load the real one now, so that nothing loads it later
            refusers[name] = refusal(name)
            patch.setattr(imagecodecs, name, refusers[name])
        for table in TABLES:
            patch.delitem(getattr(tifffile.TIFF, table)._codecs, LZW, raising=False)
        yield
        for name, refuser in refusers.items():
            assert getattr(imagecodecs, name) is refuser, f"imagecodecs.{name} came back"
        assert calls == []


def outcome(read):
    """What a read gives: ("array", its bytes and shape) or (exception type, message)."""
    try:
        result = read()
    except Exception as exc:  # the point is to compare failures too
        return type(exc).__name__, str(exc)
    return "array", (result.dtype.str, result.shape, result.tobytes())


# ----------------------------------------------------------------- files others wrote


def every_segment(tif):
    return [sorted((index, data.tobytes()) for data, index, _ in page.segments())
            for page in tif.pages]


@pytest.mark.parametrize("name", FILES)
def test_third_party_file_reads_alike(name):
    path = DATA / name
    with tifffile.TiffFile(path) as tif:
        expected = [page.asarray() for page in tif.pages]
        expected_segments = every_segment(tif)
    with imagecodecs_refused(), kestrune_tifffile.installed():
        with tifffile.TiffFile(path) as tif:
            assert all(page.compression == LZW for page in tif.pages)
            one_thread = [page.asarray(maxworkers=1) for page in tif.pages]
            threads = [page.asarray(maxworkers=4) for page in tif.pages]
            segments = every_segment(tif)
        first = tifffile.imread(path)
    assert len(one_thread) == len(threads) == len(expected)
    for want, got, got_threaded in zip(expected, one_thread, threads):
        np.testing.assert_array_equal(got, want)
        np.testing.assert_array_equal(got_threaded, want)
    assert segments == expected_segments
    np.testing.assert_array_equal(first, expected[0])


def test_test_files_cover_the_layouts_and_have_sources():
    sources = (DATA / "SOURCES").read_text().splitlines()
    listed = {line.split(" | ")[0] for line in sources if line and not line.startswith("#")}
    assert listed == set(FILES)
    assert sum((DATA / name).stat().st_size for name in FILES) < 2_000_000
    seen = set()
    for name in FILES:
        with tifffile.TiffFile(DATA / name) as tif:
            if len(tif.pages) > 1:
                seen.add("pages")
            for page in tif.pages:
                seen.add("tiles" if page.is_tiled else "strips")
                if not page.is_tiled and len(page.dataoffsets) > 1:
                    seen.add("several strips")
                if page.photometric == tifffile.PHOTOMETRIC.RGB and page.dtype == np.uint8:
                    seen.add("rgb8")
                seen.add(f"{page.dtype.kind}{page.dtype.itemsize * 8}")
                seen.add(f"predictor {int(page.predictor)}")
                seen.add(f"byte order {tif.byteorder}")
    wanted = {"pages", "tiles", "several strips", "rgb8", "i16", "f32", "predictor 2",
              "predictor 3", "byte order >", "byte order <"}
    assert wanted <= seen


# ------------------------------------------------------------------- files we write


WRITES = {
    "rgb_u8_strips": (
        lambda: smooth((100, 120, 3), 1, 255).clip(0, 255).astype(np.uint8),
        dict(photometric="rgb", rowsperstrip=16),
    ),
    "int16_big_endian": (
        lambda: (smooth((90, 70), 2, 3000) - 1000).astype(np.int16),
        dict(byteorder=">", rowsperstrip=20),
    ),
    "float32_predictor3": (
        lambda: smooth((64, 80), 3, 1.0).astype(np.float32),
        dict(predictor=3, rowsperstrip=16),
    ),
    "float32_big_endian_predictor3_tiles": (
        lambda: smooth((70, 100), 4, 100.0).astype(np.float32),
        dict(byteorder=">", predictor=3, tile=(32, 48)),
    ),
    "uint16_predictor2_tiles": (
        lambda: smooth((100, 150), 5, 4095).astype(np.uint16),
        dict(predictor=2, tile=(32, 64)),
    ),
    "rgb_u8_separate_planes_tiles": (
        lambda: smooth((3, 70, 90), 6, 255).clip(0, 255).astype(np.uint8),
        dict(photometric="rgb", planarconfig="separate", tile=(32, 32)),
    ),
    "bilevel": (
        lambda: smooth((50, 77), 7, 1.0) > 0.5,
        dict(rowsperstrip=10),
    ),
}


@pytest.mark.parametrize("name", list(WRITES))
def test_written_segments_are_kestrune_streams(name, tmp_path):
    make, options = WRITES[name]
    image = make()
    path = tmp_path / f"{name}.tif"
    with imagecodecs_refused(), kestrune_tifffile.installed():
        tifffile.imwrite(path, image, compression="lzw", **options)

    raw = path.read_bytes()
    with tifffile.TiffFile(path) as tif:  # tifffile's own codec from here on
        page = tif.pages[0]
        assert page.compression == LZW
        assert len(page.dataoffsets) > 1
        np.testing.assert_array_equal(page.asarray(), image)
        for offset, count in zip(page.dataoffsets, page.databytecounts):
            stored = raw[offset : offset + count]
            handed = np.frombuffer(imagecodecs.lzw_decode(stored), np.uint8)
            assert stored == kestrune.encode(handed).tobytes()


@pytest.mark.parametrize("byteorder", ["<", ">"])
def test_written_strips_hold_the_samples_in_file_byte_order(byteorder, tmp_path):
    image = (smooth((60, 50), 8, 60000)).astype(np.uint16)
    path = tmp_path / "strips.tif"
    with kestrune_tifffile.installed():
        tifffile.imwrite(path, image, compression="lzw", rowsperstrip=16, byteorder=byteorder)
    raw = path.read_bytes()
    with tifffile.TiffFile(path) as tif:
        page = tif.pages[0]
        stored = [raw[o : o + n] for o, n in zip(page.dataoffsets, page.databytecounts)]
    in_file_order = image.astype(image.dtype.newbyteorder(byteorder))
    expected = [kestrune.encode(in_file_order[i : i + 16]).tobytes() for i in range(0, 60, 16)]
    assert stored == expected


# ----------------------------------------------------------------- short segments


def release(version):
    return tuple(int(part) for part in version.split(".")[:3])


# From 2026.11.12 on, tifffile pads a segment that decodes short, or to nothing, with zeros
# and logs an error; earlier releases raise.
PADS_SHORT_SEGMENTS = release(tifffile.__version__) >= (2026, 11, 12)


def segment_file(path, streams, layout):
    """A 16 x 20 RGB uint16 file of two strips or one tile whose streams are given."""
    options = dict(rowsperstrip=8) if layout == "strips" else dict(tile=(16, 32))
    tifffile.imwrite(path, iter(streams), shape=(16, 20, 3), dtype=np.uint16,
                     photometric="rgb", compression="lzw", byteorder="<", **options)


def first_segment(layout):
    rng = np.random.default_rng(9)
    rows, width = (8, 20) if layout == "strips" else (16, 32)
    return rng.integers(0, 50, (rows, width, 3)).astype("<u2").tobytes()


@pytest.mark.parametrize("layout", ["strips", "tiles"])
@pytest.mark.parametrize("kept", [1, 59, 120, 240, -1], ids=lambda k: f"kept{k}")
def test_short_segment_reads_as_with_tifffiles_codec(layout, kept, tmp_path, caplog):
    # Streams that end early but cleanly: a sample cut in half, part of a row, whole rows,
    # all but the last byte.
    data = first_segment(layout)
    streams = [kestrune.encode(np.frombuffer(data[:kept], np.uint8)).tobytes()]
    if layout == "strips":
        streams.append(kestrune.encode(np.frombuffer(data, np.uint8)).tobytes())
    path = tmp_path / "short.tif"
    segment_file(path, streams, layout)
    theirs = outcome(lambda: tifffile.imread(path))
    with imagecodecs_refused(), kestrune_tifffile.installed():
        caplog.clear()
        ours = outcome(lambda: tifffile.imread(path))
    assert ours == theirs
    if not PADS_SHORT_SEGMENTS:
        assert theirs[0] != "array"
        return
    # Whole samples decoded are kept, the rest of the segment is zeros.
    whole_samples = len(data[:kept]) // 2 * 2
    padded = np.frombuffer(data[:whole_samples].ljust(len(data), b"\0"), "<u2")
    rows = 8 if layout == "strips" else 16
    image = np.frombuffer(ours[1][2], "<u2").reshape(16, 20, 3)
    np.testing.assert_array_equal(image[:rows], padded.reshape(rows, -1, 3)[:, :20])
    assert "truncated" in caplog.text


@pytest.mark.parametrize("stream", [b"\x80", b"\x80\x80"], ids=["one_byte", "end_code_only"])
def test_segment_that_decodes_to_nothing_reads_by_the_release(stream, tmp_path, caplog):
    # imagecodecs refuses both streams; kestrune reads them as empty segments, which
    # tifffile then pads or refuses as its release does.
    path = tmp_path / "empty.tif"
    segment_file(path, [stream, stream], "strips")
    with pytest.raises(Exception, match="IMCD_LZW_INVALID"):
        tifffile.imread(path)
    with imagecodecs_refused(), kestrune_tifffile.installed():
        caplog.clear()
        if PADS_SHORT_SEGMENTS:
            image = tifffile.imread(path)
            assert image.shape == (16, 20, 3) and not image.any()
            assert caplog.text.count("truncated strip") == 2
        else:
            with pytest.raises(tifffile.TiffFileError, match="cannot be reshaped from \\(0,\\)"):
                tifffile.imread(path)


# ------------------------------------------------------------- the codec functions


def assert_decoded(result, expected):
    # The decoded bytes as kestrune returns them, which tifffile takes as it takes bytes.
    assert isinstance(result, np.ndarray) and result.dtype == np.uint8 and result.ndim == 1
    assert result.tobytes() == expected.tobytes()


def test_decode_takes_tifffiles_arguments():
    data = np.frombuffer(b"strip of image bytes " * 20_000, np.uint8)  # decodes beyond 64 KiB
    stream = kestrune.encode(data).tobytes()
    for out in (data.size, np.int64(data.size), data.size + 1000):
        assert_decoded(kestrune_tifffile.decode(stream, out=out), data)
    assert_decoded(kestrune_tifffile.decode(stream, out=100), data[:100])
    assert_decoded(kestrune_tifffile.decode(stream), data)
    assert_decoded(kestrune_tifffile.decode(np.frombuffer(stream, np.uint8), out=7), data[:7])
    with pytest.raises(TypeError, match="out must be a size in bytes or None"):
        kestrune_tifffile.decode(stream, out=bytearray(10))


def test_encode_takes_arrays_and_bytes():
    image = smooth((40, 30, 3), 10, 255).astype(np.uint8)
    expected = kestrune.encode(image).tobytes()
    assert kestrune_tifffile.encode(image) == expected
    assert kestrune_tifffile.encode(image.tobytes()) == expected
    assert kestrune_tifffile.encode(image[:, ::-1]) == kestrune.encode(image[:, ::-1]).tobytes()
    with pytest.raises(TypeError, match="out is not supported"):
        kestrune_tifffile.encode(image, out=100)


# ------------------------------------------------------- broken and oversized segments

# Clear, "A", then code 300, a string not yet defined, and the end code.
BROKEN = bytes.fromhex("8010659010")
LIMIT = 2**31 - 1


def kestrunes_message(stream):
    with pytest.raises(ValueError) as raised:
        kestrune.decode(np.frombuffer(stream, np.uint8), 100)
    assert not isinstance(raised.value, RuntimeError)
    return str(raised.value)


def test_broken_strip_raises_what_code_for_either_codec_catches(tmp_path):
    path = tmp_path / "broken.tif"
    good = kestrune.encode(np.frombuffer(first_segment("strips"), np.uint8)).tobytes()
    segment_file(path, [good, BROKEN], "strips")
    with pytest.raises(RuntimeError):  # what tifffile's own codec raises
        tifffile.imread(path)
    with imagecodecs_refused(), kestrune_tifffile.installed():
        with pytest.raises(kestrune_tifffile.DecodeError) as raised:
            tifffile.imread(path)
    assert isinstance(raised.value, ValueError) and isinstance(raised.value, RuntimeError)
    assert str(raised.value) == kestrunes_message(BROKEN)


@pytest.mark.parametrize("out", [100, None])
def test_decode_of_a_broken_stream(out):
    with pytest.raises(kestrune_tifffile.DecodeError) as raised:
        kestrune_tifffile.decode(BROKEN, out=out)
    assert str(raised.value) == kestrunes_message(BROKEN)


def limit_message(size):
    return (f"the segment decodes to {size} bytes, and kestrune decodes at most {LIMIT:,} bytes "
            f"(2 GiB - 1) per segment; write the image in smaller strips or tiles "
            f"(tifffile's rowsperstrip or tile), or read this file with tifffile's own codec "
            f"after kestrune_tifffile.uninstall()")


@pytest.mark.parametrize("out", [LIMIT + 1, 2**40])
def test_decode_beyond_the_limit_says_the_sizes_and_what_to_do(out):
    stream = kestrune.encode(np.frombuffer(b"a short strip", np.uint8)).tobytes()
    assert kestrune_tifffile.decode(stream, out=LIMIT).tobytes() == b"a short strip"
    with pytest.raises(kestrune_tifffile.DecodeError, match=re.escape(limit_message(f"{out:,}"))):
        kestrune_tifffile.decode(stream, out=out)


@pytest.mark.bigmem
def test_strips_under_and_over_the_limit_written_and_read(tmp_path):
    # A strip of 2 GiB or more is written, since tifffile has written the file's
    # header before it hands over the first strip and a refusal would leave a
    # broken file; kestrune cannot read that strip back, tifffile's own codec can.
    # Peak resident: 4.3 GB; about 60 s.
    row = (np.arange(2**20) // 4099 % 256).astype(np.uint8)
    for rows in (2047, 2048):  # 2 GiB - 1 MiB, then 2 GiB
        image = np.broadcast_to(row, (rows, row.size))
        path = tmp_path / f"{rows}.tif"
        with imagecodecs_refused(), kestrune_tifffile.installed():
            tifffile.imwrite(path, image, compression="lzw", rowsperstrip=rows)
            with tifffile.TiffFile(path) as tif:
                if rows == 2047:
                    read = tif.asarray()
                else:
                    message = limit_message(f"{rows << 20:,}")
                    with pytest.raises(kestrune_tifffile.DecodeError, match=re.escape(message)):
                        tif.asarray()
                    read = None
        if read is None:
            read = tifffile.imread(path)  # tifffile's own codec
        assert read.shape == image.shape
        assert all((read[i : i + 256] == row).all() for i in range(0, rows, 256))
        del read
        path.unlink()


# ------------------------------------------------------------ install and uninstall


@pytest.fixture(params=["nothing cached", "imagecodecs cached", "another codec cached"])
def prior_entries(request, monkeypatch):
    """tifffile's LZW entries in one of the states a user's process can be in."""
    for table in TABLES:
        cache = getattr(tifffile.TIFF, table)._codecs
        if request.param == "nothing cached":
            monkeypatch.delitem(cache, LZW, raising=False)
        elif request.param == "imagecodecs cached":
            getattr(tifffile.TIFF, table)[LZW]  # tifffile caches the codec on first lookup
        else:
            monkeypatch.setitem(cache, LZW, lambda data, out=None: data)
    yield lzw_entries()
    kestrune_tifffile.uninstall()


def kestrune_entries():
    return {"DECOMPRESSORS": kestrune_tifffile.decode, "COMPRESSORS": kestrune_tifffile.encode}


def test_install_twice_then_uninstall_restores(prior_entries):
    kestrune_tifffile.install()
    kestrune_tifffile.install()
    assert lzw_entries() == kestrune_entries()
    assert kestrune_tifffile.is_installed()
    kestrune_tifffile.uninstall()
    assert lzw_entries() == prior_entries
    assert not kestrune_tifffile.is_installed()
    kestrune_tifffile.uninstall()
    assert lzw_entries() == prior_entries


def test_installed_restores_after_an_error_and_when_nested(prior_entries):
    with pytest.raises(KeyError):
        with kestrune_tifffile.installed():
            assert lzw_entries() == kestrune_entries()
            raise KeyError("inside")
    assert lzw_entries() == prior_entries
    with kestrune_tifffile.installed():
        with kestrune_tifffile.installed():
            pass
        assert lzw_entries() == kestrune_entries()
    assert lzw_entries() == prior_entries


@pytest.mark.parametrize("table", TABLES)
def test_install_refuses_when_the_cache_is_not_there(table, monkeypatch):
    before = lzw_entries()
    monkeypatch.delattr(getattr(tifffile.TIFF, table), "_codecs")
    message = f"tifffile {tifffile.__version__} keeps no codec cache at TIFF.{table}._codecs"
    with pytest.raises(RuntimeError, match=re.escape(message)):
        kestrune_tifffile.install()
    assert not kestrune_tifffile.is_installed()
    monkeypatch.undo()
    assert lzw_entries() == before


def test_import_without_tifffile_says_what_to_install(monkeypatch):
    monkeypatch.setitem(sys.modules, "tifffile", None)
    monkeypatch.delitem(sys.modules, "kestrune_tifffile")
    # kestrune is on no package index: the message names the package, and the clone's extra
    with pytest.raises(ImportError, match=r'pip install tifffile, or pip install "\.\[tiff\]" '
                                          r"in the kestrune clone"):
        import kestrune_tifffile  # noqa: F401
