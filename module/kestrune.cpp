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
#include <memory>

#include "lzw.h"

// The package's version from pyproject.toml, handed over by CMakeLists.txt.
#ifndef KESTRUNE_VERSION
#error "KESTRUNE_VERSION is not defined: build the module with CMakeLists.txt"
#endif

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

std::int64_t byte_length(PyArrayObject* array) {
    return static_cast<std::int64_t>(PyArray_ITEMSIZE(array)) *
           PyArray_MultiplyList(PyArray_DIMS(array), PyArray_NDIM(array));
}

bool is_one_block(PyArrayObject* array) {
    return PyArray_IS_C_CONTIGUOUS(array) || PyArray_IS_F_CONTIGUOUS(array);
}

constexpr const char* NOT_AN_ARRAY_MESSAGE = "first argument must be array object";

#if PY_VERSION_HEX >= 0x030B0000
// Bytes that arrive as Python's own buffers rather than as an array: the
// usual slip, whose fix the TypeError's note names.
bool is_python_buffer(PyObject* arg) {
    return PyBytes_Check(arg) || PyByteArray_Check(arg) || PyMemoryView_Check(arg);
}

constexpr const char* FROMBUFFER_NOTE =
    "kestrune takes numpy arrays: pass bytes, bytearray or memoryview data as "
    "numpy.frombuffer(data, numpy.uint8)";

// Raises the TypeError with FROMBUFFER_NOTE attached (PEP 678). The note is
// only a hint: when it cannot be added, the TypeError goes out without it.
void set_not_an_array_with_note() {
    PyObject* error = PyObject_CallFunction(PyExc_TypeError, "s", NOT_AN_ARRAY_MESSAGE);
    if (error == nullptr) {
        PyErr_Clear();
        PyErr_SetString(PyExc_TypeError, NOT_AN_ARRAY_MESSAGE);
        return;
    }
    PyObject* added = PyObject_CallMethod(error, "add_note", "s", FROMBUFFER_NOTE);
    if (added == nullptr) PyErr_Clear();
    Py_XDECREF(added);
    PyErr_SetObject(PyExc_TypeError, error);
    Py_DECREF(error);
}
#endif

void set_not_an_array(PyObject* arg) {
#if PY_VERSION_HEX >= 0x030B0000
    if (is_python_buffer(arg)) return set_not_an_array_with_note();
#else
    (void)arg;  // exceptions carry notes from Python 3.11 on
#endif
    PyErr_SetString(PyExc_TypeError, NOT_AN_ARRAY_MESSAGE);
}

// The argument as an array whose bytes can be read; none with a Python error.
PyArrayObject* as_byte_array(PyObject* arg) {
    if (!PyArray_Check(arg)) {
        set_not_an_array(arg);
        return nullptr;
    }
    auto* array = reinterpret_cast<PyArrayObject*>(arg);
    // Object references are addresses of this process, not data.
    if (PyDataType_REFCHK(PyArray_DESCR(array))) {
        PyErr_SetString(PyExc_TypeError, "array holds Python objects, not bytes");
        return nullptr;
    }
    return array;
}

// On success returns 1; on failure returns 0 with a Python error set.
int get_array_bytes(PyObject* arg, ArrayBytes* bytes) {
    PyArrayObject* array = as_byte_array(arg);
    if (array == nullptr) return 0;
    if (is_one_block(array)) {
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
    bytes->length = byte_length(owner);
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

// Starts the encoder over an input of `length` bytes; 0 with a Python error.
int start_call(EncodeCall* call, CodeStream* stream, std::int64_t length) {
    const std::int64_t capacity = encoder_capacity(length);
    call->chunks = PyList_New(0);
    if (call->chunks == nullptr) return 0;
    call->state = new_state();
    call->buffer = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(capacity)));
    if (call->state == nullptr || call->buffer == nullptr) {
        PyErr_NoMemory();
        return 0;
    }
    *stream = CodeStream{call->state, call->buffer, capacity, call->buffer, 0};
    // The buffer is never too small here, so a refusal means no memory.
    if (!start_encoding(stream, length)) {
        PyErr_NoMemory();
        return 0;
    }
    return 1;
}

// Encodes the next `length` input bytes; the encoder carries its string and
// code state from one run to the next, so pieces give the stream of the whole.
int feed(EncodeCall* call, CodeStream* stream, const std::uint8_t* data, std::int64_t length) {
    for (std::int64_t done = 0; done < length; done += MAX_RUN_LENGTH) {
        const auto piece = static_cast<std::int32_t>(std::min(length - done, MAX_RUN_LENGTH));
        if (!encode_run(stream, data + done, piece, call->chunks, call->state)) return 0;
    }
    return 1;
}

PyObject* finish_call(EncodeCall* call, CodeStream* stream) {
    if (!finish_encoding(stream, call->chunks)) return nullptr;
    return join_chunks(call->chunks);
}

PyObject* encode_bytes(const std::uint8_t* data, std::int64_t length) {
    EncodeCall call;
    CodeStream stream{};
    if (!start_call(&call, &stream, length)) return nullptr;
    if (!feed(&call, &stream, data, length)) return nullptr;
    return finish_call(&call, &stream);
}

// ---- encode of strided arrays ---------------------------------------------

// The most bytes of a strided array gathered at once: its elements are copied
// in C order into a buffer of this size and encoded piece by piece, so a
// broadcast view of any size costs no more memory than this and the stream.
constexpr std::int64_t GATHER_CAPACITY = std::int64_t{1} << 21;

// A bounded buffer of gathered input bytes, encoded whenever it is full.
struct Gatherer {
    EncodeCall* call;
    CodeStream* stream;
    std::uint8_t* buffer;
    std::int64_t capacity;
    std::int64_t used;

    int flush() {
        const int ok = feed(call, stream, buffer, used);
        used = 0;
        return ok;
    }
    // Appends `length` bytes from one place; 0 with a Python error.
    int append_block(const std::uint8_t* data, std::int64_t length) {
        while (length > 0) {
            const std::int64_t n = std::min(length, capacity - used);
            std::memcpy(buffer + used, data, static_cast<std::size_t>(n));
            used += n;
            data += n;
            length -= n;
            if (used == capacity && !flush()) return 0;
        }
        return 1;
    }
};

// Copies up to `count` items of N bytes, `stride` bytes apart, to `out`;
// the item size is fixed so that each copy compiles to one load and store.
template <std::size_t N>
void gather_items(std::uint8_t* out, const std::uint8_t* in, npy_intp stride, npy_intp count) {
    for (npy_intp i = 0; i < count; ++i, in += stride, out += N) std::memcpy(out, in, N);
}

void gather_fixed(std::uint8_t* out, const std::uint8_t* in, npy_intp stride, npy_intp count,
                  npy_intp item_size) {
    switch (item_size) {
        case 1: return gather_items<1>(out, in, stride, count);
        case 2: return gather_items<2>(out, in, stride, count);
        case 4: return gather_items<4>(out, in, stride, count);
        case 8: return gather_items<8>(out, in, stride, count);
        case 16: return gather_items<16>(out, in, stride, count);
        default:
            for (npy_intp i = 0; i < count; ++i, in += stride, out += item_size)
                std::memcpy(out, in, static_cast<std::size_t>(item_size));
    }
}

// Appends `count` items of `item_size` bytes, `stride` bytes apart.
int append_items(Gatherer* gather, const std::uint8_t* in, npy_intp stride, npy_intp count,
                 npy_intp item_size) {
    if (stride == item_size)
        return gather->append_block(in, static_cast<std::int64_t>(count) * item_size);
    while (count > 0) {
        const npy_intp fit = static_cast<npy_intp>((gather->capacity - gather->used) / item_size);
        if (fit == 0) {
            // An item larger than the room left: it goes in by its bytes.
            if (!gather->append_block(in, item_size)) return 0;
            in += stride;
            --count;
            continue;
        }
        const npy_intp n = std::min(count, fit);
        std::uint8_t* out = gather->buffer + gather->used;
        if (stride == 0 && item_size == 1) {
            std::memset(out, *in, static_cast<std::size_t>(n));  // a broadcast byte
        } else {
            gather_fixed(out, in, stride, n, item_size);
        }
        gather->used += static_cast<std::int64_t>(n) * item_size;
        in += stride * n;
        count -= n;
        if (gather->used == gather->capacity && !gather->flush()) return 0;
    }
    return 1;
}

// Releases numpy's iterator on every path.
struct IteratorOwner {
    NpyIter* iterator = nullptr;
    IteratorOwner() = default;
    IteratorOwner(const IteratorOwner&) = delete;
    IteratorOwner& operator=(const IteratorOwner&) = delete;
    ~IteratorOwner() {
        if (iterator != nullptr) NpyIter_Deallocate(iterator);
    }
};

// Encodes the elements of a non-contiguous array in C order, exactly as the
// bytes of its C-ordered copy, without making that copy. The elements keep
// their dtype and byte order as they lie in memory. Only arrays of one
// element or more get here: an empty array is one (empty) block.
PyObject* encode_strided(PyArrayObject* array) {
    const std::int64_t length = byte_length(array);
    EncodeCall call;
    CodeStream stream{};
    if (!start_call(&call, &stream, length)) return nullptr;
    const std::int64_t capacity = std::min(length, GATHER_CAPACITY);
    std::uint8_t* buffer = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(capacity)));
    if (buffer == nullptr) return PyErr_NoMemory();
    std::unique_ptr<std::uint8_t, decltype(&std::free)> buffer_owner(buffer, &std::free);
    Gatherer gather{&call, &stream, buffer, capacity, 0};

    IteratorOwner owner;
    owner.iterator = NpyIter_New(array, NPY_ITER_READONLY | NPY_ITER_EXTERNAL_LOOP,
                                 NPY_CORDER, NPY_NO_CASTING, nullptr);
    if (owner.iterator == nullptr) return nullptr;
    NpyIter_IterNextFunc* next = NpyIter_GetIterNext(owner.iterator, nullptr);
    if (next == nullptr) return nullptr;
    char** data = NpyIter_GetDataPtrArray(owner.iterator);
    const npy_intp* stride = NpyIter_GetInnerStrideArray(owner.iterator);
    const npy_intp* count = NpyIter_GetInnerLoopSizePtr(owner.iterator);
    const npy_intp item_size = PyArray_ITEMSIZE(array);
    do {
        if (!append_items(&gather, reinterpret_cast<const std::uint8_t*>(data[0]), stride[0],
                          *count, item_size))
            return nullptr;
    } while (next(owner.iterator));
    if (!gather.flush()) return nullptr;
    return finish_call(&call, &stream);
}

PyObject* encode(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"arr", nullptr};
    PyObject* arg = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O", const_cast<char**>(keywords), &arg))
        return nullptr;
    PyArrayObject* array = as_byte_array(arg);
    if (array == nullptr) return nullptr;
    // An empty array is one block of no bytes, whatever its strides.
    if (!is_one_block(array) && byte_length(array) > 0) return encode_strided(array);
    return encode_bytes(static_cast<const std::uint8_t*>(PyArray_DATA(array)),
                        byte_length(array));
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

// Blocks from this size on may be a memory mapping of their own (glibc's
// smallest mmap threshold, 128 KiB). Shortened in place, such a block stays
// a mapping with at least one page, however few bytes it keeps, and a
// process has only so many mappings (65530 by default on Linux).
constexpr std::int32_t OWN_MAPPING_SIZE = 1 << 17;

// Whether a result of `length` bytes decoded into a block of `size` bytes
// is better copied out than shortened in place: when the block is large
// enough to be a mapping and the bytes fill at most half of it.
bool copy_out(std::int32_t length, std::int32_t size) {
    return size >= OWN_MAPPING_SIZE && length <= size / 2;
}

// A new array of exactly `length` bytes copied from `result`; none with
// numpy's error. The caller releases the large block.
PyObject* copy_of_start(PyObject* result, std::int32_t length) {
    PyObject* exact = new_byte_array(length);
    if (exact == nullptr) return nullptr;
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(exact)),
                PyArray_DATA(reinterpret_cast<PyArrayObject*>(result)),
                static_cast<std::size_t>(length));
    return exact;
}

// The result cut to the `length` bytes decoded: in place, or copied out of
// a large block that they fill only in small part.
int cut_result(DecodeCall* call, std::int32_t length, std::int32_t size) {
    if (!copy_out(length, size)) return shorten(call->result, length);
    PyObject* exact = copy_of_start(call->result, length);
    if (exact == nullptr) return 0;
    Py_DECREF(call->result);
    call->result = exact;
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
    if (unfilled > 0 && !cut_result(&call, size - unfilled, size)) return nullptr;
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

// Each docstring opens with the function's signature in the form CPython
// takes apart ("--" and a blank line end it): inspect.signature and help()
// read the keywords from it, and __doc__ keeps only the text after it.
PyMethodDef methods[] = {
    {"encode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(encode)),
     METH_VARARGS | METH_KEYWORDS,
     "encode($module, /, arr)\n--\n\n"
     "encode(array) - return LZW encoded array"},
    {"decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decode)),
     METH_VARARGS | METH_KEYWORDS,
     "decode($module, /, arr, size)\n--\n\n"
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
    PyObject* module = PyModule_Create(&module_definition);
    if (module == nullptr) return nullptr;
#ifdef Py_GIL_DISABLED
    // Every call owns its records and numpy's function table is only read, so on a
    // free-threaded interpreter the calls run side by side without the lock.
    if (PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
#endif
    if (PyModule_AddStringConstant(module, "__version__", KESTRUNE_VERSION) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
