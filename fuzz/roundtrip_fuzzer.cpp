// libFuzzer harness for the encoder and the decoder together: any bytes must
// come back from their own stream.
//
// Input: 1 byte choosing the encoder's output buffer capacity (5 to 64 bytes,
// so that the stream leaves the buffer in many chunks), 1 byte choosing where
// the input is split between two encode_run calls, then the data. What must
// hold:
//   - the chunks are one-dimensional uint8 arrays of at most the capacity, and
//     joined they give the same stream as one run through a buffer of the
//     capacity the module uses; an empty input gives the end code alone;
//   - decoding the stream into a block of at least the data's length gives
//     the data and leaves the rest of the block unfilled (sizes len, len + 1
//     and len + 100); a smaller block gets the data's first bytes and is full.
// Stream and blocks are exactly sized heap copies, so AddressSanitizer sees
// any access past them.
//
// The encoder hands its chunks to numpy, so the harness runs an embedded
// interpreter with numpy, started once. Every object comes from malloc
// (PYTHONMALLOC=malloc) so that leak checks can follow pointers between them.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "lzw.h"

using namespace kestrune;

namespace {

using Bytes = std::vector<std::uint8_t>;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "roundtrip_fuzzer: %s\n", what);
    std::abort();
}

void start_python() {
    PyPreConfig preconfig;
    PyPreConfig_InitPythonConfig(&preconfig);
    preconfig.allocator = PYMEM_ALLOCATOR_MALLOC;
    PyStatus status = Py_PreInitialize(&preconfig);
    if (PyStatus_Exception(status)) Py_ExitStatusException(status);

    PyConfig config;
    PyConfig_InitPythonConfig(&config);
    config.parse_argv = 0;
    config.install_signal_handlers = 0;  // libFuzzer's own handlers stay
    config.user_site_directory = 0;
#ifdef KESTRUNE_PYTHON_HOME
    // Where the interpreter that built this harness keeps its standard
    // library and site-packages (numpy among them).
    status = PyConfig_SetBytesString(&config, &config.home, KESTRUNE_PYTHON_HOME);
    if (PyStatus_Exception(status)) Py_ExitStatusException(status);
#endif
    status = Py_InitializeFromConfig(&config);
    PyConfig_Clear(&config);
    if (PyStatus_Exception(status)) Py_ExitStatusException(status);
    if (_import_array() < 0) {
        PyErr_Print();
        fail("numpy cannot be imported");
    }
}

// Encodes data through a buffer of `capacity` bytes, in two runs split at
// `split`, telling start_encoding the input's length when `tell_length` (as
// the module does); returns the joined chunks.
Bytes encode(const Bytes& data, std::int64_t capacity, std::size_t split, bool tell_length) {
    PyObject* chunks = PyList_New(0);
    LzwState* state = new_state();
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[static_cast<std::size_t>(capacity)]);
    if (chunks == nullptr || state == nullptr) fail("out of memory");
    CodeStream stream{state, buffer.get(), capacity, buffer.get(), 0};
    const auto length = tell_length ? static_cast<std::int64_t>(data.size()) : 0;
    if (!start_encoding(&stream, length)) fail("start_encoding failed");
    const std::uint8_t* bytes = data.data();
    const auto first = static_cast<std::int32_t>(split);
    const auto second = static_cast<std::int32_t>(data.size() - split);
    if (!encode_run(&stream, bytes, first, chunks, state) ||
        !encode_run(&stream, bytes + split, second, chunks, state) ||
        !finish_encoding(&stream, chunks)) {
        PyErr_Print();
        fail("the encoder failed");
    }
    release_state(state);

    Bytes joined;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(chunks); ++i) {
        PyObject* item = PyList_GET_ITEM(chunks, i);
        if (!PyArray_Check(item)) fail("a chunk is not an array");
        auto* chunk = reinterpret_cast<PyArrayObject*>(item);
        if (PyArray_NDIM(chunk) != 1 || PyArray_TYPE(chunk) != NPY_UBYTE ||
            !PyArray_IS_C_CONTIGUOUS(chunk))
            fail("a chunk is not a one-dimensional uint8 array");
        const npy_intp length = PyArray_DIM(chunk, 0);
        if (length > capacity) fail("a chunk is longer than the buffer");
        if (Py_REFCNT(item) != 1) fail("the list does not hold the only reference to a chunk");
        const auto* start = static_cast<const std::uint8_t*>(PyArray_DATA(chunk));
        joined.insert(joined.end(), start, start + length);
    }
    Py_DECREF(chunks);
    return joined;
}

// Decodes into an exactly sized block of n bytes; the bytes decoded, or
// aborts at a fault.
Bytes decode(const Bytes& stream, std::int32_t n) {
    std::unique_ptr<std::uint8_t[]> input(new std::uint8_t[stream.size()]);
    std::copy(stream.begin(), stream.end(), input.get());
    std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[static_cast<std::size_t>(n)]);
    const auto length = static_cast<std::int64_t>(stream.size());
    CodeStream cs{new_state(), input.get(), length, input.get(), length};
    if (cs.state == nullptr || !setup_decoder(&cs)) fail("out of memory");
    if (!start_decoding(&cs)) fail("the encoder's stream was refused as bit-reversed");
    const std::int32_t unfilled = decode_run(&cs, out.get(), n);
    release_state(cs.state);
    if (unfilled == DECODE_FAULT) fail("the encoder's stream does not decode");
    if (unfilled < 0 || unfilled > n) fail("unfilled count outside [0, n]");
    return Bytes(out.get(), out.get() + (n - unfilled));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    start_python();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* input, std::size_t size) {
    if (size < 2 || size > (1u << 20)) return 0;
    // From the smallest buffer start_encoding takes up.
    const std::int64_t capacity = MIN_BUFFER_CAPACITY + input[0] % 60;
    const Bytes data(input + 2, input + size);
    const std::size_t split = data.size() * input[1] / 255;

    const Bytes stream = encode(data, capacity, split, false);
    // The capacity the module gives this input, in one run, and its length
    // told, which picks the table the encoder starts on.
    const std::int64_t module_capacity =
        encoder_capacity(static_cast<std::int64_t>(data.size()));
    if (encode(data, module_capacity, data.size(), true) != stream)
        fail("the stream depends on the buffer, the runs or the table it starts on");
    if (data.empty() && stream != Bytes{0x80, 0x80}) fail("empty input: not the end code alone");

    const auto length = static_cast<std::int32_t>(data.size());
    for (std::int32_t extra : {0, 1, 100})
        if (decode(stream, length + extra) != data) fail("the stream does not give the data back");
    for (std::int32_t n : {length - 1, length / 2, length / 3 + 1, 1, 0}) {
        if (n < 0 || n > length) continue;
        if (decode(stream, n) != Bytes(data.begin(), data.begin() + n))
            fail("a smaller block does not get the data's first bytes");
    }
    return 0;
}
