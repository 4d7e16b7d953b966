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

namespace {

// Register copy of the decoder's state for one run. The output is bytes,
// which may alias anything, so fields read through LzwState would be loaded
// again after every string copied.
struct Decoder {
    CodeEntry* table;
    CodeReader in;
    int width;
    unsigned mask;
    unsigned free_index;
    unsigned limit_index;
    CodeEntry* previous;
    // The previous entry's first byte and length, so that defining the next
    // entry needs no load through `previous`: 15-20% faster.
    unsigned previous_first;
    unsigned previous_length;
    // Where the previous code's string starts in the output; the next entry
    // is that string plus one byte, so it stands complete there.
    const std::uint8_t* previous_position;
    // Codes below this bound, other than Clear and end, name a string that is
    // already defined and leave room for a new one: the common case. It is 0
    // before the first Clear code and once all 4096 entries are in use
    // (4096 & 4095), so that every data code then takes the careful path.
    unsigned ordinary_end;

    explicit Decoder(const CodeStream* stream)
        : table(stream->state->code_table),
          in{stream->state->bit_buffer, stream->state->bit_count, stream->cursor,
             stream->buffer + stream->count},
          width(stream->state->width),
          mask(static_cast<unsigned>(stream->state->width_mask)),
          free_index(static_cast<unsigned>(stream->state->free_entry - table)),
          limit_index(static_cast<unsigned>(stream->state->width_limit_entry - table)),
          previous(stream->state->previous_entry),
          previous_first(previous != nullptr ? previous->first : 0),
          previous_length(previous != nullptr ? previous->length : 0),
          previous_position(stream->state->previous_position),
          ordinary_end(previous != nullptr ? free_index & (TABLE_SIZE - 1) : 0) {}

    void store(CodeStream* stream) {
        LzwState* state = stream->state;
        in.give_back_bytes();
        state->width = static_cast<std::uint16_t>(width);
        state->width_mask = static_cast<std::int32_t>(mask);
        state->bit_buffer = static_cast<std::uint32_t>(in.bits);
        state->bit_count = in.count;
        state->bits_left = in.bits_left();
        state->previous_entry = previous;
        state->free_entry = table + free_index;
        state->width_limit_entry = table + limit_index;
        state->previous_position = previous_position;
        stream->cursor = const_cast<std::uint8_t*>(in.cursor);
    }

    // After a Clear code: an empty table at 9 bits, then the first code of
    // the epoch, a single byte. Returns that byte, END_CODE when the stream
    // ends there, or CLEAR_CODE for a Clear or string code, which is a fault.
    unsigned start_epoch() {
        free_index = FIRST_CODE;
        width = MIN_WIDTH;
        mask = (1u << MIN_WIDTH) - 1;
        limit_index = mask - 1;
        if (!in.fetch(MIN_WIDTH)) return END_CODE;
        const unsigned code = in.get_code(MIN_WIDTH, mask);
        if (code == END_CODE) return END_CODE;
        if (code >= 256) return CLEAR_CODE;
        previous = table + code;
        previous_first = code;
        previous_length = 1;
        ordinary_end = FIRST_CODE;
        return code;
    }

    // Why a data code outside the common case cannot be decoded, if it can't.
    DecodeFault check_unusual(unsigned code) const {
        if (free_index == TABLE_SIZE) return DecodeFault::table_full;
        if (previous == nullptr) return DecodeFault::no_clear_code;
        if (code > free_index) return DecodeFault::undefined_string;
        return DecodeFault::none;
    }

    // Defines the next entry: the previous string and `value`. Then the codes
    // widen once the next free entry lies beyond width_mask - 1.
    void define_entry(unsigned value) {
        CodeEntry* const defined = table + free_index;
        defined->value = static_cast<std::uint8_t>(value);
        defined->next = previous;
        defined->first = static_cast<std::uint8_t>(previous_first);
        defined->length = static_cast<std::uint16_t>(previous_length + 1);
        defined->position = previous_position;
        free_index += 1;
        ordinary_end = free_index & (TABLE_SIZE - 1);
        if (free_index > limit_index && width < MAX_WIDTH) {
            width += 1;
            mask = (1u << width) - 1;
            limit_index = mask - 1;
            in.drop_narrow_end_code(width);
        }
    }
};

}  // namespace

std::int32_t decode_run(CodeStream* stream, std::uint8_t* out, std::int32_t n) {
    LzwState* state = stream->state;
    if (!state->run_pending) return fail(state, DecodeFault::not_started);
    state->run_pending = false;
    std::uint8_t* const out_end = out + (n > 0 ? n : 0);
    Decoder d(stream);
    DecodeFault fault = DecodeFault::none;

    while (out != out_end) {
        if (!d.in.fetch(d.width)) break;  // input used up: as an end code
        const unsigned code = d.in.get_code(d.width, d.mask);
        if (code >= d.ordinary_end || code - CLEAR_CODE < 2u) {
            if (code == END_CODE) break;
            if (code == CLEAR_CODE) {
                const unsigned first = d.start_epoch();
                if (first == END_CODE) break;
                if (first == CLEAR_CODE) {
                    fault = DecodeFault::bad_code_after_clear;
                    break;
                }
                d.previous_position = out;
                *out++ = static_cast<std::uint8_t>(first);
                continue;
            }
            fault = d.check_unusual(code);
            if (fault != DecodeFault::none) break;
        }
        // A code that names the very entry being defined stands for the
        // previous string followed by its own first byte.
        CodeEntry* const entry = d.table + code;
        const bool names_new_entry = code == d.free_index;
        d.define_entry(names_new_entry ? d.previous_first : entry->first);

        const std::size_t length = entry->length;
        const std::uint8_t* const source = entry->position;
        d.previous = entry;
        d.previous_first = entry->first;
        d.previous_length = static_cast<unsigned>(length);
        d.previous_position = out;
        // A string naming the new entry stands in the output but for its
        // last byte, which the copy's source overlaps: that byte is set
        // after the copy.
        const std::size_t room = static_cast<std::size_t>(out_end - out);
        if (room >= length + COPY_SLACK) {
            copy_wide(out, source, length);
        } else {
            std::memcpy(out, source, std::min(room, length - names_new_entry));
            if (length > room) {  // the block ends inside this string
                out = out_end;
                break;
            }
        }
        if (names_new_entry) out[length - 1] = static_cast<std::uint8_t>(d.previous_first);
        out += length;
    }

    d.store(stream);
    if (fault != DecodeFault::none) return fail(state, fault);
    return static_cast<std::int32_t>(out_end - out);
}

}  // namespace kestrune
