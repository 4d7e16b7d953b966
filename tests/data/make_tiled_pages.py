"""Writes tiled_pages_be.tif: what none of the shipped files here has.

Three big-endian pages of tiles (64 x 64, the right and bottom ones partly outside the
image), cut from kodim07-lzw.tif: float32 luminance with the floating-point predictor,
int16 with the horizontal predictor, and RGB in separate planes. Written by tifffile with
its own codec (imagecodecs), not with kestrune:

    python tests/data/make_tiled_pages.py
"""

from pathlib import Path

import numpy as np
import tifffile

HERE = Path(__file__).parent


def main():
    rgb = tifffile.imread(HERE / "kodim07-lzw.tif")[:200, :300]
    luminance = (rgb @ np.array([0.299, 0.587, 0.114])).astype(np.float32) / 255
    relief = (luminance * 4000 - 1500).astype(np.int16)
    planes = np.moveaxis(rgb, -1, 0)
    with tifffile.TiffWriter(HERE / "tiled_pages_be.tif", byteorder=">") as tif:
        common = dict(tile=(64, 64), compression="lzw")
        tif.write(luminance, predictor=3, photometric="minisblack", **common)
        tif.write(relief, predictor=2, photometric="minisblack", **common)
        tif.write(planes, predictor=False, photometric="rgb", planarconfig="separate", **common)


if __name__ == "__main__":
    main()
