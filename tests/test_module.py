"""What the module shows of itself: signatures, docstrings and version, and the
note that the TypeError for Python's own byte buffers carries."""

import inspect
import pydoc
import re
import sys
import traceback
from pathlib import Path

import numpy as np
import pytest

import kestrune

PYPROJECT = Path(__file__).resolve().parents[1] / "pyproject.toml"
NOTE = ("kestrune takes numpy arrays: pass bytes, bytearray or memoryview data as "
        "numpy.frombuffer(data, numpy.uint8)")
STREAM = kestrune.encode(np.frombuffer(b"A", np.uint8))


# -- signatures and docstrings ---------------------------------------------

FUNCTIONS = [
    pytest.param(kestrune.encode, "(arr)", "encode(array) - return LZW encoded array",
                 id="encode"),
    pytest.param(kestrune.decode, "(arr, size)",
                 "decode(array, size) - return LZW decoded array of size (or less)",
                 id="decode"),
]


@pytest.mark.parametrize("function, signature, doc", FUNCTIONS)
def test_signature_and_docstring(function, signature, doc):
    assert str(inspect.signature(function)) == signature
    assert function.__doc__ == doc


@pytest.mark.parametrize("function, signature, doc", FUNCTIONS)
def test_help_shows_the_keywords(function, signature, doc):
    # help() prints what render_doc returns.
    text = pydoc.render_doc(kestrune, renderer=pydoc.plaintext)
    assert f"{function.__name__}{signature}\n        {doc}\n" in text


def test_keywords_as_the_signature_names_them():
    # The signature is written by hand; the argument parser's keywords must match it.
    assert kestrune.encode(arr=np.frombuffer(b"A", np.uint8)).tobytes() == STREAM.tobytes()
    assert kestrune.decode(arr=STREAM, size=1).tobytes() == b"A"


# -- version ---------------------------------------------------------------


def pyproject_version():
    text = PYPROJECT.read_text(encoding="utf-8")
    return re.search(r'^version = "([^"]+)"$', text, re.MULTILINE).group(1)


@pytest.mark.skipif(not PYPROJECT.exists(), reason="the tests run outside the source tree")
def test_version_is_the_packages():
    assert kestrune.__version__ == pyproject_version()


@pytest.mark.parametrize("adapter", ["kestrune_tifffile", "kestrune_numcodecs"])
def test_adapters_have_kestrunes_version(adapter):
    module = pytest.importorskip(adapter, exc_type=ImportError)
    assert module.__version__ == kestrune.__version__


# -- the TypeError for what is not an array ---------------------------------

CALLS = [
    pytest.param(kestrune.encode, (), id="encode"),
    pytest.param(kestrune.decode, (5,), id="decode"),
]
BUFFERS = [STREAM.tobytes(), bytearray(STREAM), memoryview(STREAM.tobytes()),
           memoryview(STREAM).cast("I")]
NOT_BUFFERS = [[0x80, 0x10], "80 10", None, 5]


def raised(function, value, rest):
    """The TypeError, once its message is checked (pytest's match would read the notes too)."""
    with pytest.raises(TypeError) as caught:
        function(value, *rest)
    assert str(caught.value) == "first argument must be array object"
    return caught.value


@pytest.mark.skipif(sys.version_info < (3, 11), reason="exceptions carry notes from 3.11 on")
@pytest.mark.parametrize("value", BUFFERS, ids=lambda v: type(v).__name__)
@pytest.mark.parametrize("function, rest", CALLS)
def test_python_buffers_get_the_note(function, rest, value):
    assert raised(function, value, rest).__notes__ == [NOTE]
    # The note's advice works.
    assert function(np.frombuffer(value, np.uint8), *rest) is not None


@pytest.mark.skipif(sys.version_info >= (3, 11), reason="exceptions carry notes from 3.11 on")
@pytest.mark.parametrize("value", BUFFERS, ids=lambda v: type(v).__name__)
@pytest.mark.parametrize("function, rest", CALLS)
def test_python_buffers_before_notes(function, rest, value):
    assert not hasattr(raised(function, value, rest), "__notes__")


@pytest.mark.parametrize("value", NOT_BUFFERS, ids=lambda v: type(v).__name__)
@pytest.mark.parametrize("function, rest", CALLS)
def test_other_values_get_no_note(function, rest, value):
    assert not hasattr(raised(function, value, rest), "__notes__")


@pytest.mark.skipif(sys.version_info < (3, 11), reason="exceptions carry notes from 3.11 on")
def test_the_note_is_printed_with_the_error():
    error = raised(kestrune.encode, b"AB", ())
    text = "".join(traceback.format_exception(type(error), error, None))
    assert text == f"TypeError: first argument must be array object\n{NOTE}\n"
