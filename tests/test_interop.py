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


def literal_run(n, seed=0):
    """n bytes in which no pair of neighbours occurs twice.

    Every byte then goes out as a single-byte code and each code but the last defines one
    string, so the writer's next code at the end is 258 + n - 1. That puts the end of the stream
    exactly where we want it: n = 254, 766, 1790 end with next code 511, 1023, 2047 (the end
    code is one bit narrower than the reader's width), n = 3837 ends as the table fills.
    """
    rng = np.random.default_rng(seed)
    prev = int(rng.integers(256))
    out, seen = [prev], set()
    while len(out) < n:
        b = int(rng.integers(256))
        if (prev, b) not in seen:
            seen.add((prev, b))
            out.append(b)
            prev = b
    return np.array(out, np.uint8)


def smooth_field(shape, seed):
    """A smooth surface with a little noise, in [0, 1]: the statistics of a photograph."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0 : shape[0], 0 : shape[1]]
    field = 0.5 + 0.25 * np.sin(x / 37.0) * np.cos(y / 23.0) + 0.2 * (x + y) / sum(shape)
    return np.clip(field + rng.normal(0, 0.01, shape), 0, 1)


def image_u8(seed=1):
    rgb = np.stack([smooth_field((384, 512), seed + c) for c in range(3)], axis=-1)
    return (rgb * 255).astype(np.uint8)


def image_u16(seed=2):
    # 12-bit sensor values in 16-bit samples, 1.5 MiB: more than one output chunk of input.
    return (smooth_field((768, 1024), seed) * 4095).astype(np.uint16)


def text(n=200_000, seed=3):
    words = (
        "the strip of image data is compressed with codes that grow from nine to twelve "
        "bits as the table of strings fills and a clear code starts it again"
    ).split()
    rng = np.random.default_rng(seed)
    picked = rng.choice(words, size=n // 5)
    return np.frombuffer(" ".join(picked).encode()[:n], np.uint8)


def runs(seed=4):
    """Runs of random bytes with random lengths from 1 to 2000."""
    rng = np.random.default_rng(seed)
    values = rng.integers(0, 256, 800).astype(np.uint8)
    return np.repeat(values, rng.integers(1, 2000, values.size))


def random_bytes(n, seed=5):
    return np.random.default_rng(seed).integers(0, 256, n, dtype=np.uint8)


DATA = {
    "empty": lambda: np.zeros(0, np.uint8),
    "one_byte": lambda: np.array([0x41], np.uint8),
    "random_64KiB": lambda: random_bytes(1 << 16),
    # Its stream is longer than 1 MiB, so the encoder hands it out in several chunks.
    "random_1536KiB": lambda: random_bytes(3 << 19),
    "text": text,
    "image_u8_rgb": image_u8,
    "image_u16": image_u16,
    "runs": runs,
    "zeros_2MiB": lambda: np.zeros(2 << 20, np.uint8),
    **{
        f"literals_{n}": functools.partial(literal_run, n)
        for n in (253, 254, 255, 766, 767, 1790, 1791, 3836, 3837, 3838)
    },
}


@functools.cache
def data(name):
    arr = DATA[name]()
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
