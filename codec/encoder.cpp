// The LZW encoder: a hashed string table, a bit writer and the compression
// ratio watch that resets the table when coding stops paying.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#define NO_IMPORT_ARRAY
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <cstdlib>
#include <cstring>

#include "lzw.h"

namespace kestrune {

namespace {

// Register copy of the fields that change with every code written. The
// output buffer is bytes, which may alias anything, so working on the state
// directly would reload every field after each byte stored.
struct CodeWriter {
    std::uint32_t bit_buffer;
    std::int32_t bit_count;
    std::int32_t bits_out;
    unsigned width;
    std::uint8_t* cursor;

    explicit CodeWriter(const CodeStream* stream)
        : bit_buffer(stream->state->bit_buffer),
          bit_count(stream->state->bit_count),
          bits_out(stream->state->bits_out),
          width(stream->state->width),
          cursor(stream->cursor) {}

    void store(CodeStream* stream) const {
        LzwState* state = stream->state;
        state->bit_buffer = bit_buffer;
        state->bit_count = bit_count;
        state->bits_out = bits_out;
        state->width = static_cast<std::uint16_t>(width);
        stream->cursor = cursor;
    }

    // Appends one code of `width` bits; between codes at most 7 bits wait in
    // bit_buffer, so a code completes one or two bytes.
    void put_code(unsigned code) {
        bit_buffer = (bit_buffer << width) | code;
        bit_count += static_cast<std::int32_t>(width);
        *cursor++ = static_cast<std::uint8_t>(bit_buffer >> (bit_count - 8));
        bit_count -= 8;
        if (bit_count >= 8) {
            *cursor++ = static_cast<std::uint8_t>(bit_buffer >> (bit_count - 8));
            bit_count -= 8;
        }
        bits_out += static_cast<std::int32_t>(width);
    }
};

// After a full table or a ratio test that did not improve: a Clear code at
// the width in force, then a new epoch at 9 bits. next_ratio_check keeps its
// value on purpose: the next test comes when bytes_in, counting again from 0,
// reaches it.
void reset_table(LzwState* state, CodeWriter& out) {
    reset_hash_table(state);
    state->last_ratio = 0;
    out.put_code(CLEAR_CODE);
    state->bytes_in = 0;
    out.bits_out = static_cast<std::int32_t>(out.width);
    state->next_code = FIRST_CODE;
    state->max_code = (1 << MIN_WIDTH) - 1;
    out.width = MIN_WIDTH;
}

// Input bytes per output bit, scaled by 256; a ratio that does not rise from
// one test to the next means the table has stopped matching the data.
void test_ratio(LzwState* state, CodeWriter& out) {
    state->next_ratio_check = state->bytes_in + RATIO_CHECK_GAP;
    const auto ratio = static_cast<std::int32_t>(
        (static_cast<std::int64_t>(state->bytes_in) * 256) / out.bits_out);
    if (ratio > state->last_ratio) {
        state->last_ratio = ratio;
    } else {
        reset_table(state, out);
    }
}

// Looks the string pending + c up; returns its code, or -1 with *slot_out set
// to the empty slot where the new string belongs.
int find_string(const HashSlot* table, std::uint32_t pending, unsigned c,
                int* slot_out) {
    const std::int32_t key = static_cast<std::int32_t>((c << 12) + pending);
    int h = static_cast<int>((c << HASH_SHIFT) ^ pending);  // at most 8191
    if (table[h].key == key) return table[h].code;
    if (table[h].key >= 0) {
        const int step = (h == 0) ? 1 : HASH_SIZE - h;
        do {
            h -= step;
            if (h < 0) h += HASH_SIZE;
            if (table[h].key == key) return table[h].code;
        } while (table[h].key >= 0);
    }
    *slot_out = h;
    return -1;
}

}  // namespace

void reset_hash_table(LzwState* state) {
    HashSlot* table = state->hash_table;
    for (int i = 0; i < HASH_SIZE; ++i) table[i].key = -1;
}

int start_encoding(CodeStream* stream) {
    LzwState* state = stream->state;
    if (state->hash_table == nullptr) {
        state->hash_table =
            static_cast<HashSlot*>(std::malloc(sizeof(HashSlot) * HASH_SIZE));
        if (state->hash_table == nullptr) return 0;
    }
    state->width = MIN_WIDTH;
    state->max_code = (1 << MIN_WIDTH) - 1;
    state->next_code = FIRST_CODE;
    state->bit_buffer = 0;
    state->bit_count = 0;
    state->next_ratio_check = RATIO_CHECK_GAP;
    state->last_ratio = 0;
    state->bytes_in = 0;
    state->bits_out = 0;
    state->flush_limit = stream->buffer + stream->capacity - FLUSH_MARGIN;
    reset_hash_table(state);
    state->pending_code = NO_CODE;
    return 1;
}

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

int encode_run(CodeStream* stream, const std::uint8_t* data, std::int32_t n,
               PyObject* chunk_list, LzwState* state) {
    const std::uint8_t* end = data + (n > 0 ? n : 0);
    CodeWriter out(stream);
    if (state->pending_code == NO_CODE) {
        if (data == end) return 1;
        // The first code of a stream always fits: nothing is written yet.
        out.put_code(CLEAR_CODE);
        state->pending_code = *data++;
        state->bytes_in += 1;
    }
    HashSlot* const table = state->hash_table;
    std::uint32_t pending = state->pending_code;
    while (data != end) {
        const unsigned c = *data++;
        state->bytes_in += 1;
        int slot;
        const int code = find_string(table, pending, c, &slot);
        if (code >= 0) {
            pending = static_cast<std::uint32_t>(code);
            continue;
        }
        // A new string: write the code of the longest match, give the
        // extended string the next code and start again from c.
        if (out.cursor > state->flush_limit) {
            out.store(stream);
            if (!emit_chunk(stream, chunk_list)) return 0;
            out.cursor = stream->buffer;
        }
        out.put_code(pending);
        table[slot].key = static_cast<std::int32_t>((c << 12) + pending);
        table[slot].code = state->next_code;
        state->next_code += 1;
        pending = c;
        if (state->next_code == FULL_TABLE_CODE) {
            reset_table(state, out);
        } else if (state->next_code > state->max_code) {
            out.width += 1;
            state->max_code = static_cast<std::uint16_t>((1u << out.width) - 1);
        } else if (state->bytes_in >= state->next_ratio_check) {
            test_ratio(state, out);
        }
    }
    state->pending_code = pending;
    out.store(stream);
    return 1;
}

int finish_encoding(CodeStream* stream, PyObject* chunk_list) {
    LzwState* state = stream->state;
    if (stream->cursor > state->flush_limit) {
        if (!emit_chunk(stream, chunk_list)) return 0;
        stream->cursor = stream->buffer;
    }
    CodeWriter out(stream);
    if (state->pending_code != NO_CODE) {
        out.put_code(state->pending_code);
        state->pending_code = NO_CODE;
    }
    // At the width of the last data code, even when the reader has already
    // widened: files written this way exist and readers expect it.
    out.put_code(END_CODE);
    if (out.bit_count > 0) {
        *out.cursor++ = static_cast<std::uint8_t>(out.bit_buffer
                                                  << (8 - out.bit_count));
        out.bit_count = 0;
    }
    out.store(stream);
    return emit_chunk(stream, chunk_list);
}

}  // namespace kestrune
