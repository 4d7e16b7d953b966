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
        if (KESTRUNE_UNLIKELY(end - cursor < 8) && bits_left() < width) return false;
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
// Most strings are short: the first move is the whole copy.
inline void copy_wide(std::uint8_t* out, const std::uint8_t* src, std::size_t len) {
    std::uint8_t piece[16];
    std::memcpy(piece, src, 16);
    std::memcpy(out, piece, 16);
    if (KESTRUNE_UNLIKELY(len > 16)) {
        for (std::size_t i = 16; i < len; i += 16) {
            std::memcpy(piece, src + i, 16);
            std::memcpy(out + i, piece, 16);
        }
    }
}

// Headroom that copy_wide needs behind a string.
constexpr std::size_t COPY_SLACK = 15;
// No string is longer than this: an epoch defines at most 3838 strings, each
// one byte longer than one before it. While this much room and COPY_SLACK
// are left, any string can be copied with copy_wide.
constexpr std::size_t LONGEST_STRING = TABLE_SIZE;

inline std::int32_t fail(LzwState* state, DecodeFault fault) {
    state->fault = fault;
    return DECODE_FAULT;
}

// What the table looks like once all 4096 entries are in use: no string at
// all, so that every data code leaves the common path, where it faults.
constexpr CodeEntry EMPTY_TABLE[TABLE_SIZE] = {};

// The part of a new entry known from the previous code alone, kept from one
// code to the next: its length and first byte (the previous string's, plus
// one byte) and its `next` (the previous code). The current code adds the
// value, its own first byte.
inline std::uint64_t pending_word(std::uint64_t previous_word, unsigned previous_code) {
    constexpr std::uint64_t length_and_first = 0xFFFFFF;
    return (previous_word & length_and_first) + 1 +
           (std::uint64_t{previous_code} << CodeEntry::NEXT_SHIFT);
}

inline std::uint64_t with_value(std::uint64_t pending, unsigned value) {
    return pending | std::uint64_t{value} << CodeEntry::VALUE_SHIFT;
}

// with_value(pending, the first byte of the entry whose word is given).
inline std::uint64_t with_first_of(std::uint64_t pending, std::uint64_t word) {
    constexpr std::uint64_t first_bits = std::uint64_t{0xFF} << CodeEntry::FIRST_SHIFT;
    return pending | (word & first_bits) << (CodeEntry::VALUE_SHIFT - CodeEntry::FIRST_SHIFT);
}

// The registers of decode_run's loop. `lookup` is the code table, or
// EMPTY_TABLE once it is full. `defined` is the next entry to fill; when it
// reaches `event` the codes widen or the table is full.
struct Epoch {
    CodeEntry* table;
    const CodeEntry* lookup;
    CodeEntry* defined;
    CodeEntry* event;
    int width;
    unsigned mask;
};

inline void set_width(Epoch& e, int width) {
    e.width = width;
    e.mask = (1u << width) - 1;
    // Beyond entry mask - 1 the codes widen; at 12 bits only the end of the
    // table is left.
    e.event = e.table + (width < MAX_WIDTH ? static_cast<int>(e.mask) : TABLE_SIZE);
}

// `defined` has just reached `event`.
inline void pass_event(Epoch& e, CodeReader& in) {
    if (e.defined == e.table + TABLE_SIZE) {
        e.lookup = EMPTY_TABLE;
        e.event = nullptr;
        return;
    }
    set_width(e, e.width + 1);
    in.drop_narrow_end_code(e.width);
}

// A Clear code: an empty table and 9-bit codes. The entries from 258 on keep
// the strings of the epoch before; those from `defined` on hold no string of
// this epoch, which the loop tests.
inline void clear_table(Epoch& e) {
    e.lookup = e.table;
    e.defined = e.table + FIRST_CODE;
    set_width(e, MIN_WIDTH);
}

// Leaves the register copies of one run in the state and the stream.
void store_state(CodeStream* stream, CodeReader in, const Epoch& e, std::uint64_t pending,
                 const std::uint8_t* previous_position) {
    LzwState* state = stream->state;
    in.give_back_bytes();
    state->width = static_cast<std::uint16_t>(e.width);
    state->width_mask = static_cast<std::int32_t>(e.mask);
    state->bit_buffer = static_cast<std::uint32_t>(in.bits);
    state->bit_count = in.count;
    state->bits_left = in.bits_left();
    state->previous_entry =
        pending != 0 ? e.table + ((pending >> CodeEntry::NEXT_SHIFT) & 0xFFFF) : nullptr;
    state->free_entry = e.defined;
    state->width_limit_entry = e.table + (e.mask - 1);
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
        for (unsigned code = 0; code < 256; ++code) {
            CodeEntry& entry = state->code_table[code];
            entry.word = CodeEntry::make_word(1, code, code, CodeEntry::NO_NEXT);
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
    state->previous_entry = nullptr;
    state->width_limit_entry = table + state->width_mask - 1;
    state->fault = DecodeFault::none;
    state->run_pending = true;
    state->previous_position = nullptr;
    return 1;
}

// One run decodes a whole stream from its start: start_decoding has set the
// state to the start of a stream, and the first code must be a Clear code.
//
// The loop keeps what it needs of the previous code in registers: where its
// string starts in the output (every new entry is that string plus one byte,
// so it stands complete there) and `pending`, the new entry's word less its
// value. The output is bytes, which may alias the table, so read through the
// table these would be loaded again after every string copied.
//
// One test sends every code that the common path does not take aside: its
// entry holds no string (Clear and end: entries 256 and 257 are empty; any
// data code once the table is full, `lookup` being EMPTY_TABLE then) or lies
// at or beyond `defined` (a string code not defined in this epoch, or the
// code naming the entry being defined).
std::int32_t decode_run(CodeStream* stream, std::uint8_t* out, std::int32_t n) {
    LzwState* state = stream->state;
    if (!state->run_pending) return fail(state, DecodeFault::not_started);
    state->run_pending = false;
    std::uint8_t* const out_end = out + (n > 0 ? n : 0);
    // Below here every string is copied with copy_wide without a look at the
    // room left.
    constexpr std::int32_t wide_margin = LONGEST_STRING + COPY_SLACK;
    const std::uint8_t* const wide_end = n > wide_margin ? out_end - wide_margin : out;
    CodeReader in{state->bit_buffer, state->bit_count, stream->cursor,
                  stream->buffer + stream->count};
    Epoch e{state->code_table, state->code_table, state->free_entry, nullptr, 0, 0};
    set_width(e, state->width);
    std::uint64_t pending = 0;  // 0 until the first Clear code
    const std::uint8_t* previous_position = nullptr;
    DecodeFault fault = DecodeFault::none;

    unsigned code = END_CODE;
    if (out != out_end && in.fetch(e.width)) code = in.get_code(e.width, e.mask);
    if (code != END_CODE && code != CLEAR_CODE) {
        fault = DecodeFault::no_clear_code;
        code = END_CODE;
    }
    while (code != END_CODE) {
        if (code == CLEAR_CODE) {
            clear_table(e);
            if (!in.fetch(MIN_WIDTH)) break;
            code = in.get_code(MIN_WIDTH, e.mask);
            if (code == END_CODE) break;
            if (code >= 256) {  // a Clear or string code
                fault = DecodeFault::bad_code_after_clear;
                break;
            }
            pending = pending_word(e.table[code].word, code);
            previous_position = out;
            *out++ = static_cast<std::uint8_t>(code);
        } else if (e.lookup == EMPTY_TABLE) {
            fault = DecodeFault::table_full;
            break;
        } else if (e.lookup + code != e.defined) {
            fault = DecodeFault::undefined_string;
            break;
        } else {
            // The code names the entry being defined: the previous string
            // and its own first byte, which lands right behind it in the output.
            const unsigned first = (pending >> CodeEntry::FIRST_SHIFT) & 0xFFu;
            const std::uint64_t defined_word = with_value(pending, first);
            e.defined->position = previous_position;
            e.defined->word = defined_word;
            const std::size_t length = defined_word & CodeEntry::LENGTH_MASK;
            pending = pending_word(defined_word, code);
            if (++e.defined == e.event) pass_event(e, in);
            const std::size_t room = static_cast<std::size_t>(out_end - out);
            std::memcpy(out, previous_position, std::min(length - 1, room));
            if (length <= room) out[length - 1] = static_cast<std::uint8_t>(first);
            previous_position = out;
            if (length >= room) {
                out = out_end;
                break;
            }
            out += length;
        }

        // The common path, until a code it does not take.
        if (out == out_end) break;
        for (;;) {
            if (!in.fetch(e.width)) {
                code = END_CODE;  // input used up: as an end code
                break;
            }
            code = in.get_code(e.width, e.mask);
            const CodeEntry* entry = e.lookup + code;
            const std::uint64_t word = entry->word;
            const std::size_t length = word & CodeEntry::LENGTH_MASK;
            if (KESTRUNE_UNLIKELY(length == 0 || entry >= e.defined)) break;
            const std::uint8_t* source = entry->position;
            e.defined->position = previous_position;
            e.defined->word = with_first_of(pending, word);
            pending = pending_word(word, code);
            previous_position = out;
            if (KESTRUNE_UNLIKELY(++e.defined == e.event)) pass_event(e, in);
            if (KESTRUNE_UNLIKELY(out >= wide_end)) {
                const std::size_t room = static_cast<std::size_t>(out_end - out);
                if (length + COPY_SLACK <= room) {
                    copy_wide(out, source, length);
                } else {
                    std::memcpy(out, source, std::min(length, room));
                    if (length >= room) {  // the block ends here or inside this string
                        out = out_end;
                        code = END_CODE;
                        break;
                    }
                }
            } else {
                copy_wide(out, source, length);
            }
            out += length;
        }
    }

    store_state(stream, in, e, pending, previous_position);
    if (fault != DecodeFault::none) return fail(state, fault);
    return static_cast<std::int32_t>(out_end - out);
}

}  // namespace kestrune
