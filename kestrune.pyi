from typing import Any

import numpy as np
import numpy.typing as npt

def encode(arr: np.ndarray) -> npt.NDArray[np.uint8]:
    """encode(array) - return LZW encoded array"""

def decode(arr: np.ndarray, size: int | np.integer[Any]) -> npt.NDArray[np.uint8]:
    """decode(array, size) - return LZW decoded array of size (or less)"""
