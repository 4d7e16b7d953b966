// The LZW decoder: a linked code table, strings copied forward from where
// they already stand in the output, and a 64-bit bit reader.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "lzw.h"
#include "portable.h"

namespace kestrune {

namespace {

// Reads codes most significant bit first. Up to 63 bits wait in `bits`
// (the low `count` of them unread), so a code rarely touches memory.
struct CodeReader {
    std::uint64_t bits;
    int count;
    const std::uint8_t* cursor;
    const std::uint8_t* end;

    std::int64_t bits_left() const {
        return count + 8 * static_cast<std::int64_t>(end - cursor);
    }

    // Tops `bits` up with whole bytes; needs count < 56.
    void refill() {
        if (end - cursor >= 8) {
            const std::uint64_t word = load_be64(cursor);
            const int take = (63 - count) >> 3;  // 6 or 7 bytes
            bits = (bits << (8 * take)) | (word >> (64 - 8 * take));
            cursor += take;
            count += 8 * take;
        } else {
            while (count <= 56 && cursor != end) {
                bits = (bits << 8) | *cursor++;
                count += 8;
            }
        }
    }

    // Makes at least `width` bits wait; false when the input holds fewer.
    bool fetch(int width) {
        if (count >= width) return true;
        if (bits_left() < width) return false;
        refill();
        return true;
    }

    // The caller has fetched, so that at least `width` bits wait.
    unsigned get_code(int width, unsigned mask) {
        count -= width;
        return static_cast<unsigned>(bits >> count) & mask;
    }

    // Called when the codes have just widened. A writer that gave no code to
    // its last string put the end code at the width before the switch, then
    // zero bits: read at the new width the next code looks like END_CODE
    // with a zero bit appended, and nothing but zero bits follow. Such an
    // input ends here, which the reader then sees as the input running out.
    void drop_narrow_end_code(int width) {
        if (bits_left() < width) return;
        if (count < width) refill();
        const unsigned next = static_cast<unsigned>(bits >> (count - width)) & ((1u << width) - 1);
        if (next != (END_CODE << 1)) return;
        count -= width;
        if (!rest_is_zero()) {
            count += width;
            return;
        }
        cursor = end;
        count = 0;
    }

    // Hands whole bytes fetched but not read back to the input, so that at
    // most 7 bits wait and the state's 32-bit bit_buffer holds them all.
    void give_back_bytes() {
        while (count >= 8) {
            --cursor;
            count -= 8;
        }
    }

    // Whether everything after the current read position is zero bits.
    bool rest_is_zero() const {
        if (count > 0 && (bits & ((std::uint64_t{1} << count) - 1)) != 0)
            return false;
        for (const std::uint8_t* p = cursor; p != end; ++p)
            if (*p != 0) return false;
        return true;
    }
};

// The single-byte strings, for entries 0..255 to point at: every entry's
// string then stands somewhere complete, and a literal is a copy like any
// other code. The padding lets a 16-byte move start at byte 255.
struct ByteValues {
    std::uint8_t bytes[256 + 16];
    constexpr ByteValues() : bytes() {
        for (int i = 0; i < 256; ++i) bytes[i] = static_cast<std::uint8_t>(i);
    }
};
constexpr ByteValues BYTE_VALUES;

// Copies a string of len bytes from src, which lies before out, to out in
// 16-byte moves: up to 15 bytes more than the string are read and written.
// The caller has checked that they lie inside the output block; the extra
// bytes are overwritten by the strings that follow. Only bytes from index
// len on can overlap the destination, so the string itself comes out whole.
inline void copy_wide(std::uint8_t* out, const std::uint8_t* src, std::size_t len) {
    for (std::size_t i = 0; i < len; i += 16) {
        std::uint8_t piece[16];
        std::memcpy(piece, src + i, 16);
        std::memcpy(out + i, piece, 16);
    }
}

// Headroom that copy_wide needs behind a string.
constexpr std::size_t COPY_SLACK = 15;

inline std::int32_t fail(LzwState* state, DecodeFault fault) {
    state->fault = fault;
    return DECODE_FAULT;
}

// The code bounds of the current epoch, kept in registers by decode_run.
// free_index is the next entry to fill; codes below ordinary_end, other than
// Clear and end, name a defined string and leave room for a new one: the
// common case. ordinary_end is 0 before the first Clear code and once all
// 4096 entries are in use (4096 & 4095), so that every data code then takes
// the careful path. The codes widen once free_index passes limit_index.
struct CodeBounds {
    int width;
    unsigned mask;
    unsigned free_index;
    unsigned limit_index;
    unsigned ordinary_end;
};

inline CodeBounds bounds_of(const LzwState& state) {
    const auto free_index = static_cast<unsigned>(state.free_entry - state.code_table);
    return CodeBounds{state.width, static_cast<unsigned>(state.width_mask), free_index,
                      static_cast<unsigned>(state.width_limit_entry - state.code_table),
                      state.previous_entry != nullptr ? free_index & (TABLE_SIZE - 1) : 0};
}

// Counts a new entry, and widens the codes once the next free entry lies
// beyond width_mask - 1.
inline void count_entry(CodeBounds& b, CodeReader& in) {
    b.free_index += 1;
    b.ordinary_end = b.free_index & (TABLE_SIZE - 1);
    if (b.free_index > b.limit_index && b.width < MAX_WIDTH) {
        b.width += 1;
        b.mask = (1u << b.width) - 1;
        b.limit_index = b.mask - 1;
        in.drop_narrow_end_code(b.width);
    }
}

// After a Clear code: an empty table and 9-bit codes, then the epoch's first
// code. Returns it, or END_CODE when the input ends before it.
inline unsigned start_epoch(CodeBounds& b, CodeReader& in) {
    b.width = MIN_WIDTH;
    b.mask = (1u << MIN_WIDTH) - 1;
    b.free_index = FIRST_CODE;
    b.limit_index = b.mask - 1;
    b.ordinary_end = FIRST_CODE;
    if (!in.fetch(MIN_WIDTH)) return END_CODE;
    return in.get_code(MIN_WIDTH, b.mask);
}

// Why a data code outside the common case cannot be decoded, if it can't.
inline DecodeFault unusual_code_fault(unsigned code, const CodeBounds& b, bool after_clear) {
    if (b.free_index == TABLE_SIZE) return DecodeFault::table_full;
    if (!after_clear) return DecodeFault::no_clear_code;
    if (code > b.free_index) return DecodeFault::undefined_string;
    return DecodeFault::none;
}

// Leaves the register copies of one run in the state and the stream.
void store_state(CodeStream* stream, CodeReader in, const CodeBounds& b, CodeEntry* previous,
                 const std::uint8_t* previous_position) {
    LzwState* state = stream->state;
    in.give_back_bytes();
    state->width = static_cast<std::uint16_t>(b.width);
    state->width_mask = static_cast<std::int32_t>(b.mask);
    state->bit_buffer = static_cast<std::uint32_t>(in.bits);
    state->bit_count = in.count;
    state->bits_left = in.bits_left();
    state->previous_entry = previous;
    state->free_entry = state->code_table + b.free_index;
    state->width_limit_entry = state->code_table + b.limit_index;
    state->previous_position = previous_position;
    stream->cursor = const_cast<std::uint8_t*>(in.cursor);
}

}  // namespace

int setup_decoder(CodeStream* stream) {
    if (stream->state == nullptr) {
        stream->state = new_state();
        if (stream->state == nullptr) return 0;
    }
    LzwState* state = stream->state;
    if (state->code_table == nullptr) {
        // Zeroed, so entries 256 on hold no string until they are defined.
        state->code_table =
            static_cast<CodeEntry*>(std::calloc(TABLE_SIZE, sizeof(CodeEntry)));
        if (state->code_table == nullptr) return 0;
        for (int code = 0; code < 256; ++code) {
            CodeEntry& entry = state->code_table[code];
            entry.next = nullptr;
            entry.length = 1;
            entry.value = static_cast<std::uint8_t>(code);
            entry.first = static_cast<std::uint8_t>(code);
            entry.position = &BYTE_VALUES.bytes[code];
        }
    }
    return 1;
}

int start_decoding(CodeStream* stream) {
    // A Clear code packed least significant bit first: byte 0 is zero and
    // bit 0 of byte 1 is set. A shorter input has nothing to decode anyway.
    if (stream->count >= 2 && stream->buffer[0] == 0 &&
        (stream->buffer[1] & 1) != 0)
        return 0;
    LzwState* state = stream->state;
    CodeEntry* table = state->code_table;
    state->width = MIN_WIDTH;
    state->bit_buffer = 0;
    state->bit_count = 0;
    state->width_mask = (1 << MIN_WIDTH) - 1;
    state->bits_left = stream->count * 8;
    state->free_entry = table + FIRST_CODE;
    // Entries from 258 on are not emptied here nor at a Clear code: an entry
    // at or beyond free_entry holds no string of this epoch, and the decoder
    // tests that bound instead of the entry's length, with the same answer.
    state->previous_entry = nullptr;
    state->width_limit_entry = table + state->width_mask - 1;
    state->fault = DecodeFault::none;
    state->run_pending = true;
    state->previous_position = nullptr;
    return 1;
}

// The previous entry's first byte and length are kept in registers: the
// output is bytes, which may alias the table, so read through `previous` they
// would be loaded again after every string copied (15-20% faster). Every new
// entry is the previous code's string plus one byte, so it stands complete
// where that string starts, previous_position. A new entry is defined in two
// places, for a common code and for one naming the entry being defined:
// written out twice, since as one helper the compiler merges two of its byte
// stores and decoding is 8-10% slower.
std::int32_t decode_run(CodeStream* stream, std::uint8_t* out, std::int32_t n) {
    LzwState* state = stream->state;
    if (!state->run_pending) return fail(state, DecodeFault::not_started);
    state->run_pending = false;
    CodeEntry* const table = state->code_table;
    std::uint8_t* const out_end = out + (n > 0 ? n : 0);
    CodeReader in{state->bit_buffer, state->bit_count, stream->cursor,
                  stream->buffer + stream->count};
    CodeBounds bounds = bounds_of(*state);
    CodeEntry* previous = state->previous_entry;
    unsigned previous_first = previous != nullptr ? previous->first : 0;
    unsigned previous_length = previous != nullptr ? previous->length : 0;
    const std::uint8_t* previous_position = state->previous_position;
    DecodeFault fault = DecodeFault::none;

    while (out != out_end) {
        if (!in.fetch(bounds.width)) break;  // input used up: as an end code
        unsigned code = in.get_code(bounds.width, bounds.mask);
        std::size_t length;
        const std::uint8_t* source;
        if (code < bounds.ordinary_end && code - CLEAR_CODE >= 2u) {
            CodeEntry* entry = table + code;
            CodeEntry* defined = table + bounds.free_index;
            defined->next = previous;
            defined->first = static_cast<std::uint8_t>(previous_first);
            defined->length = static_cast<std::uint16_t>(previous_length + 1);
            defined->value = entry->first;
            defined->position = previous_position;
            length = entry->length;
            source = entry->position;
            previous = entry;
            previous_first = entry->first;
            previous_length = static_cast<unsigned>(length);
        } else if (code == END_CODE) {
            break;
        } else if (code == CLEAR_CODE) {
            code = start_epoch(bounds, in);
            if (code == END_CODE) break;
            if (code >= 256) {  // a Clear or string code
                fault = DecodeFault::bad_code_after_clear;
                break;
            }
            previous = table + code;
            previous_first = code;
            previous_length = 1;
            previous_position = out;
            *out++ = static_cast<std::uint8_t>(code);
            continue;
        } else if ((fault = unusual_code_fault(code, bounds, previous != nullptr)) !=
                   DecodeFault::none) {
            break;
        } else {
            // The code names the entry being defined: the previous string
            // and its own first byte, which lands right behind it in the output.
            CodeEntry* entry = table + code;
            entry->next = previous;
            entry->first = static_cast<std::uint8_t>(previous_first);
            entry->length = static_cast<std::uint16_t>(previous_length + 1);
            entry->value = static_cast<std::uint8_t>(previous_first);
            entry->position = previous_position;
            length = ++previous_length;
            const std::size_t room = static_cast<std::size_t>(out_end - out);
            std::memcpy(out, previous_position, std::min(length - 1, room));
            if (length <= room) out[length - 1] = static_cast<std::uint8_t>(previous_first);
            previous = entry;
            previous_position = out;
            count_entry(bounds, in);
            if (length > room) {
                out = out_end;
                break;
            }
            out += length;
            continue;
        }
        count_entry(bounds, in);
        previous_position = out;
        const std::size_t room = static_cast<std::size_t>(out_end - out);
        if (room >= length + COPY_SLACK) {
            copy_wide(out, source, length);
        } else {
            std::memcpy(out, source, std::min(length, room));
            if (length > room) {  // the block ends inside this string
                out = out_end;
                break;
            }
        }
        out += length;
    }

    store_state(stream, in, bounds, previous, previous_position);
    if (fault != DecodeFault::none) return fail(state, fault);
    return static_cast<std::int32_t>(out_end - out);
}

}  // namespace kestrune
