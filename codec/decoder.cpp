// The LZW decoder: a linked code table, strings copied forward from where
// they already stand in the output, and a 64-bit bit reader.
#include <cstdlib>
#include <cstring>

#include "lzw.h"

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
            std::uint64_t word;
            std::memcpy(&word, cursor, 8);
            word = __builtin_bswap64(word);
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

    // The caller has made sure that at least `width` bits are left.
    unsigned get_code(int width, unsigned mask) {
        if (count < width) refill();
        count -= width;
        return static_cast<unsigned>(bits >> count) & mask;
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

// Writes len bytes that stand at src, earlier in the same output block, to
// out. The string being defined by a code that names itself overlaps its
// own source by one byte, so the copy runs strictly forward. When there is
// room, 8-byte moves may write up to 7 bytes past the string; those bytes
// lie inside the block and are overwritten by the next string.
inline void copy_string(std::uint8_t* out, const std::uint8_t* src,
                        std::size_t len, const std::uint8_t* out_end) {
    const std::size_t distance = static_cast<std::size_t>(out - src);
    if (distance >= 8 && static_cast<std::size_t>(out_end - out) >= len + 7) {
        for (std::size_t i = 0; i < len; i += 8) std::memcpy(out + i, src + i, 8);
    } else if (distance >= len) {
        std::memcpy(out, src, len);
    } else {
        for (std::size_t i = 0; i < len; ++i) out[i] = src[i];
    }
}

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
    state->width_grew = false;
    state->previous_position = nullptr;
    return 1;
}

std::int32_t decode_run(CodeStream* stream, std::uint8_t* out, std::int32_t n) {
    LzwState* state = stream->state;
    CodeEntry* const table = state->code_table;
    CodeEntry* const table_end = table + TABLE_SIZE;
    std::uint8_t* const out_end = out + (n > 0 ? n : 0);

    CodeReader in{state->bit_buffer, state->bit_count, stream->cursor,
                  stream->buffer + stream->count};
    int width = state->width;
    unsigned mask = static_cast<unsigned>(state->width_mask);
    CodeEntry* free_entry = state->free_entry;
    CodeEntry* limit = state->width_limit_entry;
    CodeEntry* previous = state->previous_entry;
    bool width_grew = state->width_grew;
    // A new entry is the previous code's string plus one byte, so it stands
    // complete where that string starts.
    const std::uint8_t* previous_position = state->previous_position;
    std::int32_t result = 0;

    while (out != out_end) {
        if (in.bits_left() < width) break;  // input used up: as an end code
        unsigned code = in.get_code(width, mask);
        if (width_grew) {
            width_grew = false;
            // The writer put its end code at the width before the switch,
            // followed by zero bits: read at the new width it looks like
            // END_CODE with a zero bit appended.
            if (code == (END_CODE << 1) && in.rest_is_zero()) break;
        }
        if (code == END_CODE) break;
        if (code == CLEAR_CODE) {
            free_entry = table + FIRST_CODE;
            width = MIN_WIDTH;
            mask = (1u << MIN_WIDTH) - 1;
            limit = table + mask - 1;
            if (in.bits_left() < MIN_WIDTH) break;
            code = in.get_code(MIN_WIDTH, mask);
            if (code == END_CODE) break;
            if (code >= 256) {
                result = fail(state, DecodeFault::bad_code_after_clear);
                break;
            }
            previous = table + code;
            previous_position = out;
            *out++ = static_cast<std::uint8_t>(code);
            continue;
        }
        if (free_entry == table_end) {
            result = fail(state, DecodeFault::table_full);
            break;
        }
        if (previous == nullptr) {
            result = fail(state, DecodeFault::no_clear_code);
            break;
        }
        CodeEntry* entry = table + code;
        if (entry > free_entry) {
            result = fail(state, DecodeFault::undefined_string);
            break;
        }
        // Define the previous string plus the first byte of this one; a code
        // naming the entry being defined ends with the previous first byte.
        free_entry->next = previous;
        free_entry->first = previous->first;
        free_entry->length = static_cast<std::uint16_t>(previous->length + 1);
        free_entry->value = entry < free_entry ? entry->first : previous->first;
        free_entry->position = previous_position;
        ++free_entry;
        if (free_entry > limit && width < MAX_WIDTH) {
            width += 1;
            mask = (1u << width) - 1;
            limit = table + mask - 1;
            width_grew = true;
        }
        previous = entry;
        previous_position = out;
        if (code < 256) {
            *out++ = static_cast<std::uint8_t>(code);
            continue;
        }
        const std::size_t length = entry->length;
        const std::size_t room = static_cast<std::size_t>(out_end - out);
        if (length > room) {  // the block ends inside this string
            copy_string(out, entry->position, room, out_end);
            out += room;
            break;
        }
        copy_string(out, entry->position, length, out_end);
        out += length;
    }

    state->width = static_cast<std::uint16_t>(width);
    state->width_mask = static_cast<std::int32_t>(mask);
    state->bit_buffer = static_cast<std::uint32_t>(in.bits);
    state->bit_count = in.count;
    state->bits_left = in.bits_left();
    state->previous_entry = previous;
    state->free_entry = free_entry;
    state->width_limit_entry = limit;
    state->width_grew = width_grew;
    state->previous_position = previous_position;
    stream->cursor = const_cast<std::uint8_t*>(in.cursor);
    if (result == DECODE_FAULT) return result;
    return static_cast<std::int32_t>(out_end - out);
}

}  // namespace kestrune
