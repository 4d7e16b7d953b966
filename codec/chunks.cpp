// The encoder's hand-off of output to Python: each chunk of the output
// buffer becomes a new one-dimensional uint8 array in the caller's list.
// The only part of codec/ that needs Python and numpy; a host without them
// links an emit_chunk of its own.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define NO_IMPORT_ARRAY
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <cstring>

#include "lzw.h"

namespace kestrune {

int emit_chunk(CodeStream* stream, PyObject* chunk_list) {
    stream->count = stream->cursor - stream->buffer;
    npy_intp length = static_cast<npy_intp>(stream->count);
    PyObject* chunk =
        PyArray_Empty(1, &length, PyArray_DescrFromType(NPY_UBYTE), 0);
    if (chunk == nullptr) return 0;
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(chunk)),
                stream->buffer, static_cast<std::size_t>(stream->count));
    const int appended = PyList_Append(chunk_list, chunk);
    Py_DECREF(chunk);
    return appended == 0 ? 1 : 0;
}

}  // namespace kestrune
