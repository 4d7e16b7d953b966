"""Interoperability with the LZW codecs that Python TIFF readers and writers use today.

`imagecodecs` (lzw_encode / lzw_decode) and `tifffile` are run as black boxes: every stream we
write must decode in them, every stream they write must decode here, and TIFF strips must pass
both ways through a real file.
"""

import functools

import imagecodecs
import numpy as np
import pytest
import tifffile

import kestrune
from helpers import image8, image16, literal_run, random_bytes, runs, text_like


def as_array(make, n, seed, shape=None):
    """The bytes of one of the shared input makers as a read-only uint8 array."""
    arr = np.frombuffer(make(n, seed), np.uint8)
    return arr if shape is None else arr.reshape(shape)


def image_u8():
    return as_array(image8, 384 * 512 * 3, 1, (384, 512, 3))


def image_u16():
    # 12-bit sensor values in 16-bit samples, 1.5 MiB: more than one output chunk of input.
    return as_array(image16, 768 * 1024 * 2, 2).view("<u2").reshape(768, 1024)


# literals_n: n bytes in which no pair of neighbours occurs twice, so every byte goes out as a
# single-byte code and each code but the last defines one string: the writer's next code at
# the end is 258 + n - 1. n = 254, 766, 1790 end with next code 511, 1023, 2047 (the end code
# is one bit narrower than the reader's width); n = 3837 ends as the table fills.
DATA = {
    "empty": lambda: np.zeros(0, np.uint8),
    "one_byte": lambda: np.array([0x41], np.uint8),
    "random_64KiB": lambda: as_array(random_bytes, 1 << 16, 5),
    # Its stream is longer than 1 MiB, so the encoder hands it out in several chunks.
    "random_1536KiB": lambda: as_array(random_bytes, 3 << 19, 5),
    "text": lambda: as_array(text_like, 200_000, 3),
    "image_u8_rgb": image_u8,
    "image_u16": image_u16,
    "runs": lambda: as_array(runs, 700_000, 4),
    "zeros_2MiB": lambda: np.zeros(2 << 20, np.uint8),
    **{
        f"literals_{n}": functools.partial(as_array, literal_run, n, 0)
        for n in (253, 254, 255, 766, 767, 1790, 1791, 3836, 3837, 3838)
    },
}


@functools.cache
def data(name):
    arr = np.array(DATA[name]())
    arr.setflags(write=False)
    return arr


@pytest.mark.parametrize("name", list(DATA))
def test_imagecodecs_decodes_our_stream(name):
    # Given the output size, as every TIFF reader gives the strip size.
    arr = data(name)
    assert imagecodecs.lzw_decode(kestrune.encode(arr), out=arr.nbytes) == arr.tobytes()


def _peer_limit(reason):
    # Strict: the marker must go as soon as either side changes.
    return pytest.mark.xfail(strict=True, reason=reason)


# Without a size, imagecodecs reads on to the end code, and two of our streams trip it:
# - an empty input: we write the end code alone (0x80 0x80), which it rejects (it writes
#   Clear + end itself);
# - an end code one bit narrower than the reader's width (the stream ends with next code 1023
#   or 2047): it reads the end code and a zero bit as code 514 and appends that string's bytes.
#   (At 511 it comes out right.) Our streams keep this end code: files already written have it.
UNBOUNDED_CASES = [
    pytest.param(name, marks=_peer_limit("rejects a stream of the end code alone"))
    if name == "empty"
    else pytest.param(name, marks=_peer_limit("misreads the narrow end code as code 514"))
    if name in ("literals_766", "literals_1790")
    else name
    for name in DATA
]


@pytest.mark.parametrize("name", UNBOUNDED_CASES)
def test_imagecodecs_decodes_our_stream_without_size(name):
    arr = data(name)
    assert imagecodecs.lzw_decode(kestrune.encode(arr)) == arr.tobytes()


@pytest.mark.parametrize("name", list(DATA))
def test_we_decode_imagecodecs_stream(name):
    arr = data(name)
    stream = np.frombuffer(imagecodecs.lzw_encode(arr.tobytes()), np.uint8)
    # Exactly the length, and room to spare: the reader must stop at the end code either way.
    for size in (arr.nbytes, arr.nbytes + 4097):
        out = kestrune.decode(stream, size)
        assert out.dtype == np.uint8 and out.ndim == 1
        assert out.tobytes() == arr.tobytes()


# (image, rows per strip): several strips each, the last one short.
TIFF_IMAGES = {
    "rgb_u8": (lambda: image_u8()[:200], 24),
    "gray_u16": (lambda: image_u16()[:300, :500], 32),
}


@pytest.mark.parametrize("name", list(TIFF_IMAGES))
def test_tifffile_reads_strips_we_compressed(name, tmp_path):
    make, rows = TIFF_IMAGES[name]
    img = np.ascontiguousarray(make())
    strips = [kestrune.encode(img[i : i + rows]).tobytes() for i in range(0, len(img), rows)]
    path = tmp_path / "ours.tif"
    tifffile.imwrite(
        path,
        iter(strips),
        shape=img.shape,
        dtype=img.dtype,
        photometric="rgb" if img.ndim == 3 else "minisblack",
        rowsperstrip=rows,
        compression="lzw",
        byteorder="<",
    )
    with tifffile.TiffFile(path) as tif:
        page = tif.pages[0]
        assert page.compression == tifffile.COMPRESSION.LZW
        # The file holds our strips as they are, not recompressed.
        raw = path.read_bytes()
        held = [raw[o : o + n] for o, n in zip(page.dataoffsets, page.databytecounts)]
        assert held == strips
        np.testing.assert_array_equal(page.asarray(), img)


@pytest.mark.parametrize("name", list(TIFF_IMAGES))
def test_we_decode_strips_tifffile_wrote(name, tmp_path):
    make, rows = TIFF_IMAGES[name]
    img = np.ascontiguousarray(make())
    path = tmp_path / "theirs.tif"
    tifffile.imwrite(
        path, img, rowsperstrip=rows, compression="lzw", predictor=False, byteorder="<"
    )
    raw = np.fromfile(path, np.uint8)
    expected = img.astype(img.dtype.newbyteorder("<"))
    row_bytes = expected[0].nbytes
    with tifffile.TiffFile(path) as tif:
        page = tif.pages[0]
        assert page.compression == tifffile.COMPRESSION.LZW
        assert page.predictor == tifffile.PREDICTOR.NONE
        segments = list(zip(page.dataoffsets, page.databytecounts))
    assert len(segments) > 2
    for i, (offset, count) in enumerate(segments):
        want = expected[i * rows : (i + 1) * rows].tobytes()
        # A reader asks for a full strip; the last strip is short and must come back short.
        got = kestrune.decode(raw[offset : offset + count], rows * row_bytes)
        assert got.tobytes() == want, f"strip {i}"
