"""What a type checker sees of an installed kestrune_tifffile: checked, never run.

.ci/typecheck.sh runs mypy --strict and pyright (strict) on this file from its
own directory, where only the installed packages can answer. Each assert_type
fails when the adapter comes out untyped (its names are then Any), and each
ignore comment is reported as unused when a wrong call goes through.
"""

# pyright: strict, reportUnnecessaryTypeIgnoreComment=true

import numpy as np
import numpy.typing as npt
import tifffile
from typing_extensions import assert_type

import kestrune
import kestrune_tifffile

assert_type(kestrune_tifffile.__version__, str)
assert_type(kestrune_tifffile.install(), None)
assert_type(kestrune_tifffile.install(processes=4), None)
assert_type(kestrune_tifffile.install(processes=2, start_method="spawn"), None)
assert_type(kestrune_tifffile.is_installed(), bool)
with kestrune_tifffile.installed():
    image = np.zeros((64, 64), np.uint8)
    tifffile.imwrite("never-written.tif", image, compression="lzw")
kestrune_tifffile.uninstall()

# The codec as tifffile calls it, on bytes or on an array of samples.
stream = assert_type(kestrune_tifffile.encode(np.zeros(100, np.uint16)), bytes)
assert_type(kestrune_tifffile.decode(stream), npt.NDArray[np.uint8])
assert_type(kestrune_tifffile.decode(stream, out=100), npt.NDArray[np.uint8])
assert_type(kestrune_tifffile.decode(kestrune.encode(image), np.int64(image.nbytes)),
            npt.NDArray[np.uint8])

# Calls the adapter refuses.
kestrune_tifffile.install(1)  # type: ignore[call-arg]
kestrune_tifffile.install(processes="4")  # type: ignore[arg-type]
kestrune_tifffile.encode(stream, out=100)  # type: ignore[arg-type]
kestrune_tifffile.decode(stream, out=1.5)  # type: ignore[arg-type]
kestrune_tifffile.decode("a stream")  # type: ignore[arg-type]
