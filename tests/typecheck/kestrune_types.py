"""What a type checker sees of an installed kestrune: checked, never run.

.ci/typecheck.sh runs mypy and pyright on this file from its own directory,
where only the installed stubs can answer. Each assert_type
fails when the checker finds no stubs (kestrune is then Any), and each ignore
comment is reported as unused when the stubs let a wrong call through.
"""

# pyright: strict, reportUnnecessaryTypeIgnoreComment=true

import numpy as np
import numpy.typing as npt
from typing_extensions import assert_type

import kestrune

assert_type(kestrune.__version__, str)

image = np.zeros((64, 512), np.uint16)

stream = kestrune.encode(image)
assert_type(stream, npt.NDArray[np.uint8])

# The size as a TIFF reader has it: a Python int or a numpy integer.
assert_type(kestrune.decode(stream, image.nbytes), npt.NDArray[np.uint8])
assert_type(kestrune.decode(stream, np.int64(image.nbytes)), npt.NDArray[np.uint8])
assert_type(kestrune.decode(stream, np.uint32(image.nbytes)), npt.NDArray[np.uint8])
assert_type(kestrune.decode(arr=stream, size=100), npt.NDArray[np.uint8])

# Calls the module refuses.
kestrune.encode(b"bytes")  # type: ignore[arg-type]
kestrune.decode(stream, 1.5)  # type: ignore[arg-type]
kestrune.decode(stream, "100")  # type: ignore[arg-type]
kestrune.decode(stream)  # type: ignore[call-arg]
