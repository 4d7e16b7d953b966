// The LZW encoder: a hashed string table, a bit writer and the compression
// ratio watch that resets the table when coding stops paying.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "lzw.h"
#include "portable.h"
#include "widths.h"

namespace kestrune {

namespace {

// Appends one code of `width` bits. Between codes at most 7 bits wait in
// bit_buffer, so a code completes one or two bytes; both bytes are stored
// every time and the cursor moves by the complete ones, which spares an
// unpredictable branch. A partial second byte is rewritten by the next code,
// and it still lies inside the buffer: at most 3 whole bytes follow a flush
// check, and FLUSH_MARGIN leaves room for them and one more.
inline void put_bits(std::uint32_t& bit_buffer, std::int32_t& bit_count, std::uint8_t*& cursor,
                     unsigned code, unsigned width) {
    bit_buffer = (bit_buffer << width) | code;
    bit_count += static_cast<std::int32_t>(width);
    const std::uint32_t aligned = bit_buffer << (32 - bit_count);
    cursor[0] = static_cast<std::uint8_t>(aligned >> 24);
    cursor[1] = static_cast<std::uint8_t>(aligned >> 16);
    cursor += bit_count >> 3;
    bit_count &= 7;
}

// Register copy of the state that changes with every byte or code. The output
// buffer is bytes, which may alias anything, so working on LzwState directly
// would reload every field after each byte stored. Input positions are
// indices into the current run: bytes_in is `index - epoch_start`, so the
// loop need not count bytes one by one.
struct Encoder {
    LzwState* state;
    HashSlot* table;
    std::uint32_t bit_buffer;
    std::int32_t bit_count;
    std::int32_t bits_out;
    unsigned width;
    unsigned max_code;
    unsigned next_code;
    std::uint8_t* cursor;
    std::uint8_t* flush_limit;
    std::int64_t epoch_start;   // index at which bytes_in was 0
    std::int64_t ratio_check;   // index at which bytes_in = next_ratio_check

    Encoder(CodeStream* stream, std::int64_t index)
        : state(stream->state),
          table(state->hash_table),
          bit_buffer(state->bit_buffer),
          bit_count(state->bit_count),
          bits_out(state->bits_out),
          width(state->width),
          max_code(state->max_code),
          next_code(state->next_code),
          cursor(stream->cursor),
          flush_limit(state->flush_limit),
          epoch_start(index - state->bytes_in),
          ratio_check(epoch_start + state->next_ratio_check) {}

    void store(CodeStream* stream, std::int64_t index) const {
        state->bit_buffer = bit_buffer;
        state->bit_count = bit_count;
        state->bits_out = bits_out;
        state->width = static_cast<std::uint16_t>(width);
        state->max_code = static_cast<std::uint16_t>(max_code);
        state->next_code = static_cast<std::uint16_t>(next_code);
        state->bytes_in = static_cast<std::int32_t>(index - epoch_start);
        state->next_ratio_check = static_cast<std::int32_t>(ratio_check - epoch_start);
        stream->cursor = cursor;
    }

    void put_code(unsigned code) {
        put_bits(bit_buffer, bit_count, cursor, code, width);
        bits_out += static_cast<std::int32_t>(width);
    }

    // After a full table or a ratio test that did not improve: a Clear code
    // at the width in force, then a new epoch at 9 bits. The distance to the
    // next ratio test is kept on purpose: it comes when bytes_in, counting
    // again from 0, reaches the old next_ratio_check.
    void reset_table(std::int64_t index) {
        reset_hash_table(state);
        state->last_ratio = 0;
        put_code(CLEAR_CODE);
        bits_out = static_cast<std::int32_t>(width);
        ratio_check += index - epoch_start;
        epoch_start = index;
        next_code = FIRST_CODE;
        max_code = (1u << MIN_WIDTH) - 1;
        width = MIN_WIDTH;
    }

    // Input bytes per output bit, scaled by 256; a ratio that does not rise
    // from one test to the next means the table has stopped matching.
    void test_ratio(std::int64_t index) {
        ratio_check = index + RATIO_CHECK_GAP;
        const std::int64_t bytes_in = index - epoch_start;
        const auto ratio = static_cast<std::int32_t>((bytes_in * 256) / bits_out);
        if (ratio > state->last_ratio) {
            state->last_ratio = ratio;
        } else {
            reset_table(index);
        }
    }

    // How many new strings can be coded before any check could fire: the
    // codes widen or the table fills, or the buffer might pass flush_limit
    // (a code takes at most 2 bytes).
    unsigned quiet_budget() const {
        if (cursor > flush_limit) return 0;
        const unsigned event_code = max_code + 1 < FULL_TABLE_CODE ? max_code + 1 : FULL_TABLE_CODE;
        const unsigned by_table = event_code - next_code - 1;
        const auto by_buffer = static_cast<unsigned>((flush_limit - cursor) / 2 + 1);
        return by_table < by_buffer ? by_table : by_buffer;
    }

    // Gives the string pending + c the next code in the empty slot found for
    // it, widening the codes or resetting the table when that is due.
    void define_string(int slot, std::uint32_t key, std::int64_t index) {
        table[slot].set(key, next_code);
        next_code += 1;
        if (next_code == FULL_TABLE_CODE) {
            reset_table(index);
        } else if (next_code > max_code) {
            width += 1;
            max_code = (1u << width) - 1;
        } else if (index >= ratio_check) {
            test_ratio(index);
        }
    }
};

// A probe compares whole slot words: one load and two compares. The key
// matches when the words differ in the code bits only; empty slots have the
// largest words.
constexpr std::uint32_t EMPTY_WORD_MIN = EMPTY_KEY << 12;

// Looks the string with this key up, starting at slot h; returns its code,
// or -1 with *slot_out set to the empty slot where the new string belongs.
// Probing moves down by a step that depends on h, wrapping at the end.
inline int find_string(const HashSlot* table, std::uint32_t key, int h, int* slot_out) {
    const std::uint32_t wanted = key << 12;
    std::uint32_t word = table[h].word;
    if ((word ^ wanted) >= 4096 && word < EMPTY_WORD_MIN) {
        const int step = (h == 0) ? 1 : HASH_SIZE - h;
        do {
            h -= step;
            if (h < 0) h += HASH_SIZE;
            word = table[h].word;
        } while ((word ^ wanted) >= 4096 && word < EMPTY_WORD_MIN);
    }
    if ((word ^ wanted) < 4096) return static_cast<int>(HashSlot{word}.code());
    *slot_out = h;
    return -1;
}

}  // namespace

void reset_hash_table(LzwState* state) {
    // All bits set makes every key EMPTY_KEY. It also sets every code, which
    // no one reads in an empty slot, and lets the fill run at memset's speed.
    std::memset(state->hash_table, 0xFF, sizeof(HashSlot) * HASH_SIZE);
}

int start_encoding(CodeStream* stream) {
    // Checked before flush_limit is computed: it lies FLUSH_MARGIN bytes
    // before the end, which a smaller buffer does not have.
    if (stream->capacity < MIN_BUFFER_CAPACITY) return 0;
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

// Codes the bytes from data[index] up to data[limit] or until `budget` new
// strings have been given codes, whichever comes first, and returns where it
// stopped. The caller has made sure that no check can fire on the way (see
// Encoder::quiet_budget), so this loop makes none: the width stays, the
// buffer has room and no ratio test is due. Most of the input passes here.
// One copy per code width, so that the width is a constant and the loop's
// state fits the registers; out of line, so that it does not share
// encode_run's.
template <unsigned Width>
KESTRUNE_NOINLINE std::int64_t encode_quiet_at(
    Encoder& enc, const std::uint8_t* data, std::int64_t index, std::int64_t limit,
    unsigned budget, std::uint32_t& pending_code) {
    HashSlot* const table = enc.table;
    const std::uint8_t* in = data + index;
    const std::uint8_t* const end = data + limit;
    std::uint32_t pending = pending_code;
    const unsigned first_code = enc.next_code;
    const unsigned stop_code = first_code + budget;
    unsigned next_code = first_code;
    std::uint32_t bit_buffer = enc.bit_buffer;
    std::int32_t bit_count = enc.bit_count;
    std::uint8_t* cursor = enc.cursor;
    while (in != end) {
        const unsigned c = *in++;
        const std::uint32_t key = (c << 12) + pending;
        int slot;
        const int code = find_string(table, key, static_cast<int>((c << HASH_SHIFT) ^ pending), &slot);
        if (code >= 0) {
            pending = static_cast<std::uint32_t>(code);
            continue;
        }
        put_bits(bit_buffer, bit_count, cursor, pending, Width);
        table[slot].set(key, next_code);
        next_code += 1;
        pending = c;
        if (next_code == stop_code) break;
    }
    enc.bits_out += static_cast<std::int32_t>(Width * (next_code - first_code));
    enc.next_code = next_code;
    enc.bit_buffer = bit_buffer;
    enc.bit_count = bit_count;
    enc.cursor = cursor;
    pending_code = pending;
    return in - data;
}

std::int64_t encode_quiet(Encoder& enc, const std::uint8_t* data, std::int64_t index,
                          std::int64_t limit, unsigned budget, std::uint32_t& pending_code) {
    return at_code_width(enc.width, [&](auto width) {
        return encode_quiet_at<decltype(width)::value>(enc, data, index, limit, budget,
                                                       pending_code);
    });
}

int encode_run(CodeStream* stream, const std::uint8_t* data, std::int32_t n,
               PyObject* chunk_list, LzwState* state) {
    if (n <= 0) return 1;
    std::int64_t index = 0;
    if (state->pending_code == NO_CODE) {
        // The first code of a stream always fits: nothing is written yet.
        Encoder start(stream, 0);
        start.put_code(CLEAR_CODE);
        state->pending_code = data[0];
        index = 1;
        start.store(stream, index);
    }
    Encoder enc(stream, index);
    std::uint32_t pending = state->pending_code;
    while (index < n) {
        // A ratio test is due at the first new string once bytes_in reaches
        // next_ratio_check, which is after the byte at ratio_check - 1.
        const std::int64_t quiet_end = std::min<std::int64_t>(n, enc.ratio_check - 1);
        const unsigned budget = enc.quiet_budget();
        if (budget > 0 && index < quiet_end) {
            index = encode_quiet(enc, data, index, quiet_end, budget, pending);
            continue;
        }
        // Up to the next new string, with every check.
        while (index < n) {
            const unsigned c = data[index++];
            const std::uint32_t key = (c << 12) + pending;
            int slot;
            const int code = find_string(enc.table, key, static_cast<int>((c << HASH_SHIFT) ^ pending), &slot);
            if (code >= 0) {
                pending = static_cast<std::uint32_t>(code);
                continue;
            }
            // A new string: write the code of the longest match, give the
            // extended string the next code and start again from c.
            if (enc.cursor > enc.flush_limit) {
                enc.store(stream, index);
                if (!emit_chunk(stream, chunk_list)) return 0;
                enc.cursor = stream->buffer;
            }
            enc.put_code(pending);
            pending = c;
            enc.define_string(slot, key, index);
            break;
        }
    }
    state->pending_code = pending;
    enc.store(stream, index);
    return 1;
}

int finish_encoding(CodeStream* stream, PyObject* chunk_list) {
    LzwState* state = stream->state;
    if (stream->cursor > state->flush_limit) {
        if (!emit_chunk(stream, chunk_list)) return 0;
        stream->cursor = stream->buffer;
    }
    Encoder out(stream, 0);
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
    out.store(stream, 0);
    return emit_chunk(stream, chunk_list);
}

}  // namespace kestrune
