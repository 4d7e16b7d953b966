// The kestrune extension module: encode(arr) and decode(arr, size) over the
// LZW codec in codec/, taking and returning numpy arrays.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lzw.h"

namespace {

using namespace kestrune;

// The largest piece of input handed to encode_run at once: its count is a
// signed 32-bit value, and the encoder's state carries over between pieces.
constexpr std::int64_t MAX_RUN_LENGTH = std::int64_t{1} << 30;

// The bytes of an array argument, in memory order when the array is one
// contiguous block (C or Fortran order), otherwise in C order from a copy.
struct ArrayBytes {
    PyArrayObject* owner = nullptr;  // the array or its copy; keeps data alive
    const std::uint8_t* data = nullptr;
    std::int64_t length = 0;
    std::int64_t itemsize = 1;  // of the array's elements; the bytes are read as they lie

    ArrayBytes() = default;
    ArrayBytes(const ArrayBytes&) = delete;
    ArrayBytes& operator=(const ArrayBytes&) = delete;
    ~ArrayBytes() { Py_XDECREF(owner); }
};

// On success returns 1; on failure returns 0 with a Python error set.
int get_array_bytes(PyObject* arg, ArrayBytes* bytes) {
    if (!PyArray_Check(arg)) {
        PyErr_SetString(PyExc_TypeError, "first argument must be array object");
        return 0;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(arg);
    // Object references are addresses of this process, not data.
    if (PyDataType_REFCHK(PyArray_DESCR(array))) {
        PyErr_SetString(PyExc_TypeError, "array holds Python objects, not bytes");
        return 0;
    }
    if (PyArray_IS_C_CONTIGUOUS(array) || PyArray_IS_F_CONTIGUOUS(array)) {
        Py_INCREF(array);
        bytes->owner = array;
    } else {
        // A strided, reversed or broadcast view: its elements do not lie in
        // one block from the data pointer, so read them from a C-order copy.
        bytes->owner = reinterpret_cast<PyArrayObject*>(
            PyArray_NewCopy(array, NPY_CORDER));
        if (bytes->owner == nullptr) return 0;
    }
    PyArrayObject* owner = bytes->owner;
    bytes->data = static_cast<const std::uint8_t*>(PyArray_DATA(owner));
    bytes->itemsize = static_cast<std::int64_t>(PyArray_ITEMSIZE(owner));
    bytes->length = bytes->itemsize *
                    PyArray_MultiplyList(PyArray_DIMS(owner), PyArray_NDIM(owner));
    return 1;
}

PyObject* new_byte_array(std::int64_t length) {
    npy_intp dims[1] = {static_cast<npy_intp>(length)};
    return PyArray_Empty(1, dims, PyArray_DescrFromType(NPY_UBYTE), 0);
}

// ---- encode ---------------------------------------------------------------

// Everything one encode call owns besides its result, released on every path.
struct EncodeCall {
    PyObject* chunks = nullptr;
    LzwState* state = nullptr;
    std::uint8_t* buffer = nullptr;

    EncodeCall() = default;
    EncodeCall(const EncodeCall&) = delete;
    EncodeCall& operator=(const EncodeCall&) = delete;
    ~EncodeCall() {
        release_state(state);
        std::free(buffer);
        Py_XDECREF(chunks);
    }
};

// The single chunk itself, or all chunks copied back to back into one array.
PyObject* join_chunks(PyObject* chunks) {
    const Py_ssize_t chunk_count = PyList_GET_SIZE(chunks);
    if (chunk_count == 1) {
        PyObject* only = PyList_GET_ITEM(chunks, 0);
        Py_INCREF(only);
        return only;
    }
    std::int64_t total = 0;
    for (Py_ssize_t i = 0; i < chunk_count; ++i)
        total += PyArray_NBYTES(
            reinterpret_cast<PyArrayObject*>(PyList_GET_ITEM(chunks, i)));
    PyObject* joined = new_byte_array(total);
    if (joined == nullptr) return nullptr;
    auto* cursor = static_cast<std::uint8_t*>(
        PyArray_DATA(reinterpret_cast<PyArrayObject*>(joined)));
    for (Py_ssize_t i = 0; i < chunk_count; ++i) {
        auto* chunk = reinterpret_cast<PyArrayObject*>(PyList_GET_ITEM(chunks, i));
        const auto size = static_cast<std::size_t>(PyArray_NBYTES(chunk));
        std::memcpy(cursor, PyArray_DATA(chunk), size);
        cursor += size;
    }
    return joined;
}

PyObject* encode_bytes(const std::uint8_t* data, std::int64_t length) {
    EncodeCall call;
    const std::int64_t capacity = encoder_capacity(length);
    call.chunks = PyList_New(0);
    if (call.chunks == nullptr) return nullptr;
    call.state = new_state();
    call.buffer = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(capacity)));
    if (call.state == nullptr || call.buffer == nullptr) return PyErr_NoMemory();
    CodeStream stream{call.state, call.buffer, capacity, call.buffer, 0};
    // The buffer is never too small here, so a refusal means no memory.
    if (!start_encoding(&stream)) return PyErr_NoMemory();
    for (std::int64_t done = 0; done < length; done += MAX_RUN_LENGTH) {
        const auto piece = static_cast<std::int32_t>(std::min(length - done, MAX_RUN_LENGTH));
        if (!encode_run(&stream, data + done, piece, call.chunks, call.state)) return nullptr;
    }
    if (!finish_encoding(&stream, call.chunks)) return nullptr;
    return join_chunks(call.chunks);
}

PyObject* encode(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"arr", nullptr};
    PyObject* arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O", const_cast<char**>(keywords), &arg))
        return nullptr;
    ArrayBytes input;
    if (!get_array_bytes(arg, &input)) return nullptr;
    return encode_bytes(input.data, input.length);
}

// ---- decode ---------------------------------------------------------------

// Why decode refuses a stream, in the words of its ValueError.
const char* fault_message(DecodeFault fault) {
    switch (fault) {
        case DecodeFault::no_clear_code:
            return "invalid LZW stream: a code comes before the first Clear code";
        case DecodeFault::bad_code_after_clear:
            return "invalid LZW stream: a Clear code or a string code follows a Clear code";
        case DecodeFault::table_full:
            return "invalid LZW stream: a code comes after the string table is full";
        case DecodeFault::undefined_string:
            return "invalid LZW stream: a code names a string not yet defined";
        case DecodeFault::none:
        case DecodeFault::not_started:  // each call starts its one run
            break;
    }
    return "invalid LZW stream";
}

constexpr const char* BIT_REVERSED_MESSAGE =
    "bit-reversed LZW streams (least significant bit first) are not supported";

// The one place where a refused or broken stream becomes a Python exception.
// A stream held in items wider than a byte (numpy.array(list(data)) is int64)
// was read as those items' bytes, which is seldom what the caller meant: the
// message says so.
void set_stream_error(const char* message, bool wide_items) {
    if (!wide_items) {
        PyErr_SetString(PyExc_ValueError, message);
        return;
    }
    PyErr_Format(PyExc_ValueError,
                 "%s; the array's items are wider than one byte, and its bytes were read as "
                 "they lie in memory (a stream of byte values goes in as "
                 "numpy.frombuffer(data, numpy.uint8))",
                 message);
}

struct DecodeCall {
    LzwState* state = nullptr;
    PyObject* result = nullptr;  // handed to the caller by release_result

    DecodeCall() = default;
    DecodeCall(const DecodeCall&) = delete;
    DecodeCall& operator=(const DecodeCall&) = delete;
    ~DecodeCall() {
        release_state(state);
        Py_XDECREF(result);
    }
    PyObject* release_result() {
        PyObject* out = result;
        result = nullptr;
        return out;
    }
};

// Shortens the result in place to the bytes decoded; 0 with numpy's error.
int shorten(PyObject* result, std::int32_t length) {
    npy_intp dims[1] = {length};
    PyArray_Dims shape = {dims, 1};
    PyObject* none = PyArray_Resize(reinterpret_cast<PyArrayObject*>(result),
                                    &shape, 0, NPY_CORDER);
    if (none == nullptr) return 0;
    Py_DECREF(none);
    return 1;
}

PyObject* decode_bytes(const std::uint8_t* data, std::int64_t length, std::int32_t size,
                       bool wide_items) {
    DecodeCall call;
    call.result = new_byte_array(size);
    if (call.result == nullptr) return nullptr;
    call.state = new_state();
    if (call.state == nullptr) return PyErr_NoMemory();
    auto* input = const_cast<std::uint8_t*>(data);
    CodeStream stream{call.state, input, length, input, length};
    if (!setup_decoder(&stream)) return PyErr_NoMemory();
    if (!start_decoding(&stream)) {
        set_stream_error(BIT_REVERSED_MESSAGE, wide_items);
        return nullptr;
    }
    auto* out = static_cast<std::uint8_t*>(
        PyArray_DATA(reinterpret_cast<PyArrayObject*>(call.result)));
    const std::int32_t unfilled = decode_run(&stream, out, size);
    if (unfilled == DECODE_FAULT) {
        set_stream_error(fault_message(call.state->fault), wide_items);
        return nullptr;
    }
    if (unfilled > 0 && !shorten(call.result, size - unfilled)) return nullptr;
    return call.release_result();
}

PyObject* decode(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"arr", "size", nullptr};
    PyObject* arg = nullptr;
    int size = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Oi", const_cast<char**>(keywords), &arg,
                                     &size))
        return nullptr;
    ArrayBytes input;
    if (!get_array_bytes(arg, &input)) return nullptr;
    if (size < 0) {
        PyErr_SetString(PyExc_ValueError, "size must not be negative");
        return nullptr;
    }
    return decode_bytes(input.data, input.length, size, input.itemsize > 1);
}

// ---- module ---------------------------------------------------------------

PyMethodDef methods[] = {
    {"encode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(encode)),
     METH_VARARGS | METH_KEYWORDS, "encode(array) - return LZW encoded array"},
    {"decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decode)),
     METH_VARARGS | METH_KEYWORDS,
     "decode(array, size) - return LZW decoded array of size (or less)"},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "kestrune",  // name
    nullptr,     // no docstring
    -1,          // no per-module state
    methods,
    nullptr,  // slots
    nullptr,  // traverse
    nullptr,  // clear
    nullptr,  // free
};

}  // namespace

PyMODINIT_FUNC PyInit_kestrune() {
    import_array();
    if (PyErr_Occurred()) {
        PyErr_SetString(PyExc_ImportError,
                        "can't initialize module kestrune (failed to import numpy)");
        return nullptr;
    }
    return PyModule_Create(&module_definition);
}
