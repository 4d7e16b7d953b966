// _kestrune_kept_memory (used by kestrune_common.kept_memory): a numpy data-memory handler that keeps the
// memory of freed arrays of 64 KiB and more for the next array of about that
// size, up to 64 MiB per process.
//
// Where glibc's mmap threshold is fixed (MALLOC_TRIM_THRESHOLD_ in the
// environment, as dask.distributed starts its workers), every array from
// 128 KiB up is mapped afresh and unmapped when freed: each of its pages costs
// a page fault at its first touch. A stream of same-sized arrays (the decoded
// strips or tiles of a page) then pays for its memory as often as it is
// decoded. The blocks kept here stay mapped and in place from one array to the
// next, without changing the allocator of the process.
//
// numpy keeps on each array the handler that allocated it and frees the array
// through that handler, wherever and whenever that happens: arrays made while
// the handler is in use may outlive that use. Each block carries its capacity
// in a header in front of the array's data, so a block is kept or freed by
// what was allocated, whatever size numpy reports at the free. Blocks that are
// not kept, and every allocation below 64 KiB, come from numpy's default
// handler. The kept blocks are shared by all threads under one lock.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
// The handler functions came with numpy 1.22.
#define NPY_TARGET_VERSION NPY_1_22_API_VERSION
#include <numpy/arrayobject.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace {

// Arrays smaller than this come and go through numpy's default handler as
// they are: glibc serves them from its heap without fresh pages.
constexpr std::size_t SMALLEST_KEPT = std::size_t{64} << 10;
// What all kept blocks together may hold, headers included.
constexpr std::size_t KEPT_BYTES = std::size_t{64} << 20;
// A larger block is not kept: it would push out most of the others.
constexpr std::size_t LARGEST_KEPT = KEPT_BYTES / 4;
// At most this many blocks are kept (the bound over the smallest size).
constexpr std::size_t MAX_BLOCKS = KEPT_BYTES / SMALLEST_KEPT;
// The header in front of each array's data: its block's capacity. Its size
// keeps the data as aligned as the default handler's memory.
constexpr std::size_t HEADER = 16;
static_assert(sizeof(std::size_t) <= HEADER, "the header holds a size");

// A block of memory from the default handler: the header, then capacity bytes
// for an array's data.
struct Block {
    void* raw = nullptr;
    std::size_t capacity = 0;
};

void* data_of(void* raw) { return static_cast<char*>(raw) + HEADER; }
void* raw_of(void* data) { return static_cast<char*>(data) - HEADER; }
std::size_t capacity_of(void* raw) {
    std::size_t capacity;
    std::memcpy(&capacity, raw, sizeof capacity);
    return capacity;
}
void set_capacity(void* raw, std::size_t capacity) {
    std::memcpy(raw, &capacity, sizeof capacity);
}

// numpy's default handler, which the blocks come from and go back to; filled
// at import, before this handler can be used.
PyDataMemAllocator base{};

void base_free(Block block) { base.free(base.ctx, block.raw, block.capacity + HEADER); }

// Whether a block of this capacity may serve a request of size bytes: large
// enough, and not wasting more than a quarter of it.
bool serves(std::size_t capacity, std::size_t size) {
    return capacity >= size && capacity - size <= capacity / 4;
}

// The kept blocks, oldest first, and what they hold. Every member is guarded
// by lock; the counts are what stats() reports.
struct Kept {
    std::mutex lock;
    Block blocks[MAX_BLOCKS];
    std::size_t count = 0;
    std::size_t bytes = 0;  // capacities and headers of the kept blocks
    std::uint64_t reused = 0;
    std::uint64_t given_away = 0;  // blocks dropped to make room

    // The kept block that serves size bytes most closely, taken out; a block
    // with raw == nullptr where none does.
    Block take(std::size_t size) {
        std::lock_guard<std::mutex> guard(lock);
        std::size_t best = count;
        for (std::size_t i = 0; i < count; ++i) {
            if (serves(blocks[i].capacity, size) &&
                (best == count || blocks[i].capacity < blocks[best].capacity))
                best = i;
        }
        if (best == count) return Block{};
        Block found = blocks[best];
        remove(best);
        ++reused;
        return found;
    }

    // Keep the block for reuse, dropping the oldest kept blocks while there is
    // no room for it. Whether it was kept; a block not kept is the caller's.
    bool keep(Block block) {
        for (;;) {
            Block oldest;
            {
                std::lock_guard<std::mutex> guard(lock);
                if (bytes + block.capacity + HEADER <= KEPT_BYTES && count < MAX_BLOCKS) {
                    blocks[count++] = block;
                    bytes += block.capacity + HEADER;
                    return true;
                }
                if (count == 0) {
                    ++given_away;
                    return false;
                }
                oldest = blocks[0];
                remove(0);
                ++given_away;
            }
            base_free(oldest);  // outside the lock: it may give memory back to the system
        }
    }

    // The oldest kept block, taken out; raw == nullptr when none is kept.
    Block take_oldest() {
        std::lock_guard<std::mutex> guard(lock);
        if (count == 0) return Block{};
        Block oldest = blocks[0];
        remove(0);
        return oldest;
    }

  private:
    // Called with lock held.
    void remove(std::size_t index) {
        bytes -= blocks[index].capacity + HEADER;
        std::memmove(&blocks[index], &blocks[index + 1], (count - index - 1) * sizeof(Block));
        --count;
    }
};

// Never destroyed: arrays that this handler allocated may be freed at any
// point of the interpreter's shutdown, after static objects would be gone.
Kept& kept = *new Kept;

// ---- the handler's functions ----------------------------------------------
// numpy calls them with or without the interpreter lock, from any thread;
// none of them touches a Python object.

// A block for size bytes from the default handler, zeroed with zeroed;
// nullptr when it has none.
void* fresh(std::size_t size, bool zeroed) {
    if (size > SIZE_MAX - HEADER) return nullptr;
    void* raw = zeroed ? base.calloc(base.ctx, 1, size + HEADER)
                       : base.malloc(base.ctx, size + HEADER);
    if (raw == nullptr) return nullptr;
    set_capacity(raw, size);
    return data_of(raw);
}

void* reused(std::size_t size) {
    if (size < SMALLEST_KEPT || size > LARGEST_KEPT) return nullptr;
    Block block = kept.take(size);
    return block.raw == nullptr ? nullptr : data_of(block.raw);
}

void* kept_malloc(void*, std::size_t size) {
    void* data = reused(size);
    return data != nullptr ? data : fresh(size, false);
}

void* kept_calloc(void*, std::size_t count, std::size_t item_size) {
    if (item_size != 0 && count > SIZE_MAX / item_size) return nullptr;
    std::size_t size = count * item_size;
    void* data = reused(size);
    if (data == nullptr) return fresh(size, true);
    std::memset(data, 0, size);
    return data;
}

void* kept_realloc(void*, void* data, std::size_t size) {
    if (data == nullptr) return fresh(size, false);
    if (size > SIZE_MAX - HEADER) return nullptr;
    void* raw = base.realloc(base.ctx, raw_of(data), size + HEADER);
    if (raw == nullptr) return nullptr;  // the old block stands, as realloc leaves it
    set_capacity(raw, size);
    return data_of(raw);
}

void kept_free(void*, void* data, std::size_t) {
    if (data == nullptr) return;
    Block block{raw_of(data), capacity_of(raw_of(data))};
    if (block.capacity >= SMALLEST_KEPT && block.capacity <= LARGEST_KEPT && kept.keep(block))
        return;
    base_free(block);
}

PyDataMem_Handler handler = {
    "kestrune_kept_memory",
    1,  // the version of the struct numpy reads
    {nullptr, kept_malloc, kept_calloc, kept_realloc, kept_free},
};

// ---- module ---------------------------------------------------------------

constexpr const char* CAPSULE_NAME = "mem_handler";

// The capsule numpy takes as a handler; made once, at import.
PyObject* handler_capsule = nullptr;

// use() -> the handler in use before, for restore().
PyObject* use(PyObject*, PyObject*) { return PyDataMem_SetHandler(handler_capsule); }

PyObject* restore(PyObject*, PyObject* previous) {
    if (!PyCapsule_IsValid(previous, CAPSULE_NAME)) {
        PyErr_SetString(PyExc_TypeError,
                        "restore() takes the handler that use() returned");
        return nullptr;
    }
    PyObject* replaced = PyDataMem_SetHandler(previous);
    if (replaced == nullptr) return nullptr;
    Py_DECREF(replaced);
    Py_RETURN_NONE;
}

PyObject* stats(PyObject*, PyObject*) {
    std::size_t count, bytes;
    std::uint64_t reused_count, given_away;
    {
        std::lock_guard<std::mutex> guard(kept.lock);
        count = kept.count;
        bytes = kept.bytes;
        reused_count = kept.reused;
        given_away = kept.given_away;
    }
    return Py_BuildValue("{s:n,s:n,s:K,s:K}", "blocks", static_cast<Py_ssize_t>(count),
                         "bytes", static_cast<Py_ssize_t>(bytes), "reused",
                         static_cast<unsigned long long>(reused_count), "given_away",
                         static_cast<unsigned long long>(given_away));
}

PyObject* clear(PyObject*, PyObject*) {
    for (Block block = kept.take_oldest(); block.raw != nullptr; block = kept.take_oldest())
        base_free(block);
    std::lock_guard<std::mutex> guard(kept.lock);
    kept.reused = kept.given_away = 0;
    Py_RETURN_NONE;
}

PyMethodDef methods[] = {
    {"use", use, METH_NOARGS,
     "use($module, /)\n--\n\n"
     "Make numpy allocate array data here in the current context; return the handler\n"
     "in use before, for restore()."},
    {"restore", restore, METH_O,
     "restore($module, previous, /)\n--\n\n"
     "Make numpy allocate with previous, the handler that use() returned."},
    {"stats", stats, METH_NOARGS,
     "stats($module, /)\n--\n\n"
     "The kept blocks and bytes, and the counts of blocks reused and given away."},
    {"clear", clear, METH_NOARGS,
     "clear($module, /)\n--\n\n"
     "Give every kept block back to numpy's default handler and start the counts again."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "_kestrune_kept_memory",
    "Array memory of 64 KiB and more kept for reuse (a numpy data-memory handler).",
    -1,  // no per-module state
    methods,
    nullptr,  // slots
    nullptr,  // traverse
    nullptr,  // clear
    nullptr,  // free
};

// Copy the default handler's functions; 0 on success, -1 with an exception set.
int take_base() {
    auto* defaults = static_cast<PyDataMem_Handler*>(
        PyCapsule_GetPointer(PyDataMem_DefaultHandler, CAPSULE_NAME));
    if (defaults == nullptr) return -1;
    base = defaults->allocator;
    return 0;
}

int add_constants(PyObject* module) {
    if (PyModule_AddIntConstant(module, "SMALLEST_KEPT", static_cast<long>(SMALLEST_KEPT)) < 0 ||
        PyModule_AddIntConstant(module, "LARGEST_KEPT", static_cast<long>(LARGEST_KEPT)) < 0 ||
        PyModule_AddIntConstant(module, "KEPT_BYTES", static_cast<long>(KEPT_BYTES)) < 0 ||
        PyModule_AddIntConstant(module, "HEADER", static_cast<long>(HEADER)) < 0)
        return -1;
    Py_INCREF(handler_capsule);
    if (PyModule_AddObject(module, "HANDLER", handler_capsule) < 0) {
        Py_DECREF(handler_capsule);
        return -1;
    }
    return 0;
}

}  // namespace

PyMODINIT_FUNC PyInit__kestrune_kept_memory() {
    // An ImportError, which the package takes as "no kept memory here", rather than
    // numpy's own error and report on stderr.
    if (_import_array() < 0) {
        PyErr_SetString(PyExc_ImportError,
                        "_kestrune_kept_memory needs numpy 1.22 or newer");
        return nullptr;
    }
    if (handler_capsule == nullptr) {
        if (take_base() < 0) return nullptr;
        handler_capsule = PyCapsule_New(&handler, CAPSULE_NAME, nullptr);
        if (handler_capsule == nullptr) return nullptr;
    }
    PyObject* module = PyModule_Create(&module_definition);
    if (module == nullptr) return nullptr;
#ifdef Py_GIL_DISABLED
    // The kept blocks are guarded by their own lock.
    if (PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
#endif
    if (add_constants(module) < 0) {
        Py_DECREF(module);
        return nullptr;
    }
    return module;
}
