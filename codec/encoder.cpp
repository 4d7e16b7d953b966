// The LZW encoder: a hashed string table (laid out in lzw.h), a bit writer
// and the compression ratio watch that resets the table when coding stops
// paying.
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

// The bit writer of the quiet loop: codes gather in 64 bits and leave as
// whole bytes once every four to seven codes, one 8-byte store each time.
// Only the low `count` bits of `bits` are the stream's; what lies above them
// is shifted out unread.
struct WideBits {
    std::uint64_t bits;
    unsigned count;  // bits gathered and not yet stored
    std::uint8_t* cursor;

    // Stores the whole bytes gathered and keeps the rest (0..7 bits). Writes
    // 8 bytes at cursor, of which those past the whole ones are rewritten
    // later; count must be 1..64.
    void drain() {
        store_be64(cursor, bits << (64 - count));
        cursor += count >> 3;
        count &= 7;
    }
};

// Codes the quiet loop gathers between two drains of its bit writer: as many
// as fit into 64 bits above the 7 a drain may leave.
constexpr unsigned quiet_group(unsigned width) { return (64 - 7) / width; }

// Where the lookups of each byte start and how they step on: for byte b,
// start[b] comes from the top bits of b times HASH_MULTIPLIER, which scatter
// the bytes over the full table; the starts stay below HASH_SIZE - 4096, so
// that prefix + start[b] needs no wrapping.
//
// The steps are what keep probes short where one byte ends many strings of
// consecutive codes (a run after busy data, zero padding): those strings lie
// side by side, and a string pushed on from its slot by a step shorter than
// the span of codes lands in the slot of a later string of the same byte,
// which is pushed on in turn; with a step of 1 every string behind the first
// one pushed probes one slot more than the one before. So every step jumps
// further than any two codes lie apart, in both tables: 4381..12123 in the
// full table and 285..347 modulo the first table's 512 slots, odd in both,
// chosen by the top bits of b times STEP_MULTIPLIER (see probe_step).
struct SlotSpread {
    std::uint16_t start[256];
    std::uint16_t step[256];

    constexpr SlotSpread() : start(), step() {
        constexpr std::uint64_t starts = HASH_SIZE - TABLE_SIZE;
        for (std::uint32_t b = 0; b < 256; ++b) {
            start[b] = static_cast<std::uint16_t>((b * HASH_MULTIPLIER) * starts >> 32);
            step[b] = probe_step(b);
        }
    }
};
constexpr SlotSpread SPREAD{};

// Looks the key of prefix + byte up in a table of 1 << Bits slots. Returns
// whether it is there; `slot` ends at its slot, or at the empty slot where
// it belongs.
template <unsigned Bits>
KESTRUNE_ALWAYS_INLINE inline bool find_slot(const std::uint32_t* keys, std::uint32_t prefix,
                                             std::uint32_t byte, std::uint32_t key,
                                             std::size_t& slot) {
    constexpr std::size_t mask = (std::size_t{1} << Bits) - 1;
    std::size_t h = std::size_t{prefix} + SPREAD.start[byte];
    if constexpr (Bits != HASH_BITS) h &= mask;
    std::uint32_t found = keys[h];
    while (found != key) {
        if (found == EMPTY_KEY) {
            slot = h;
            return false;
        }
        h = (h + SPREAD.step[byte]) & mask;
        found = keys[h];
    }
    slot = h;
    return true;
}

inline bool find_slot(const std::uint32_t* keys, unsigned bits, std::uint32_t prefix,
                      std::uint32_t byte, std::uint32_t key, std::size_t& slot) {
    return bits == HASH_BITS ? find_slot<HASH_BITS>(keys, prefix, byte, key, slot)
                             : find_slot<FIRST_HASH_BITS>(keys, prefix, byte, key, slot);
}

// Fills keys with EMPTY_KEY. A loop of a fixed length that the compiler
// turns into wide stores; memset cannot write a key that is not one byte
// repeated.
template <int Count>
void empty_slots(std::uint32_t* keys) {
    static_assert(Count % 16 == 0, "whole blocks of 16 keys");
    for (int i = 0; i < Count; i += 16) {
        for (int j = 0; j < 16; ++j) keys[i + j] = EMPTY_KEY;
    }
}

// Offset of the table in use in the keys and codes of the HashTable.
std::size_t table_offset(const LzwState* state) {
    return state->hash_bits == HASH_BITS ? 0 : HASH_SIZE;
}

// At the first switch to 10-bit codes: the strings of the first table go
// into the emptied full table, which the stream uses from then on.
void move_to_full_table(LzwState* state) {
    reset_hash_table(state);
    HashTable* table = state->hash_table;
    for (int i = HASH_SIZE; i < HASH_SIZE + FIRST_HASH_SIZE; ++i) {
        const std::uint32_t key = table->keys[i];
        if (key == EMPTY_KEY) continue;
        std::size_t slot = 0;
        find_slot<HASH_BITS>(table->keys, key >> 8, key & 0xFFu, key, slot);
        table->keys[slot] = key;
        table->codes[slot] = table->codes[i];
    }
}

// Register copy of the state that changes with every byte or code. The output
// buffer is bytes, which may alias anything, so working on LzwState directly
// would reload every field after each byte stored. Input positions are
// indices into the current run: bytes_in is `index - epoch_start`, so the
// loop need not count bytes one by one.
struct Encoder {
    LzwState* state;
    std::uint32_t* keys;     // the table in use, of 1 << table_bits slots
    std::uint16_t* codes;
    unsigned table_bits;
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
          keys(nullptr),
          codes(nullptr),
          table_bits(0),
          bit_buffer(state->bit_buffer),
          bit_count(state->bit_count),
          bits_out(state->bits_out),
          width(state->width),
          max_code(state->max_code),
          next_code(state->next_code),
          cursor(stream->cursor),
          flush_limit(state->flush_limit),
          epoch_start(index - state->bytes_in),
          ratio_check(epoch_start + state->next_ratio_check) {
        use_table_of(state);
    }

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

    void use_table_of(const LzwState* s) {
        if (s->hash_table == nullptr) return;  // finish_encoding needs no table
        keys = s->hash_table->keys + table_offset(s);
        codes = s->hash_table->codes + table_offset(s);
        table_bits = s->hash_bits;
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
        use_table_of(state);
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
    // (a code takes at most 2 bytes). The quiet loop's 8-byte stores must
    // also stay inside the buffer: they start at most (7 + codes * width) / 8
    // bytes past cursor.
    unsigned quiet_budget() const {
        if (cursor > flush_limit) return 0;
        const unsigned event_code = max_code + 1 < FULL_TABLE_CODE ? max_code + 1 : FULL_TABLE_CODE;
        const unsigned by_table = event_code - next_code - 1;
        const auto by_buffer = static_cast<unsigned>((flush_limit - cursor) / 2 + 1);
        const std::int64_t room = flush_limit + FLUSH_MARGIN - cursor - 8;
        const auto by_stores = static_cast<unsigned>(room > 0 ? (room * 8 - 7) / width : 0);
        return std::min({by_table, by_buffer, by_stores});
    }

    // Gives the string pending + c the next code in the empty slot found for
    // it, widening the codes or resetting the table when that is due.
    void define_string(std::size_t slot, std::uint32_t key, std::int64_t index) {
        keys[slot] = key;
        codes[slot] = static_cast<std::uint16_t>(next_code);
        next_code += 1;
        if (next_code == FULL_TABLE_CODE) {
            reset_table(index);
        } else if (next_code > max_code) {
            width += 1;
            max_code = (1u << width) - 1;
            if (table_bits != HASH_BITS) {
                move_to_full_table(state);
                use_table_of(state);
            }
        } else if (index >= ratio_check) {
            test_ratio(index);
        }
    }
};

}  // namespace

void reset_hash_table(LzwState* state) {
    empty_slots<HASH_SIZE>(state->hash_table->keys);
    state->hash_bits = HASH_BITS;
}

int start_encoding(CodeStream* stream, std::int64_t input_length) {
    // Checked before flush_limit is computed: it lies FLUSH_MARGIN bytes
    // before the end, which a smaller buffer does not have.
    if (stream->capacity < MIN_BUFFER_CAPACITY) return 0;
    LzwState* state = stream->state;
    if (state->hash_table == nullptr) {
        state->hash_table = static_cast<HashTable*>(std::malloc(sizeof(HashTable)));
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
    if (input_length >= FULL_TABLE_START) {
        reset_hash_table(state);
    } else {
        // The full table is emptied only when the stream first needs it.
        empty_slots<FIRST_HASH_SIZE>(state->hash_table->keys + HASH_SIZE);
        state->hash_bits = FIRST_HASH_BITS;
    }
    state->pending_code = NO_CODE;
    return 1;
}

// Codes the bytes from data[index] up to data[limit] or until `groups` times
// quiet_group(Width) new strings have been given codes, whichever comes
// first, and returns where it stopped. The caller has made sure that no check can fire on the way (see
// Encoder::quiet_budget), so this loop makes none: the width stays, the
// buffer has room and no ratio test is due. Most of the input passes here.
// One copy per code width and table, so that both are constants and the
// loop's state fits the registers; out of line, so that it does not share
// encode_run's.
template <unsigned Width, unsigned Bits>
KESTRUNE_NOINLINE std::int64_t encode_quiet_at(
    Encoder& enc, const std::uint8_t* data, std::int64_t index, std::int64_t limit,
    unsigned groups, std::uint32_t& pending_code) {
    constexpr unsigned group = quiet_group(Width);
    std::uint32_t* const keys = enc.keys;
    std::uint16_t* const codes = enc.codes;
    const std::uint8_t* const end = data + limit;
    std::int64_t at = index - limit;  // counts up to 0 at the end
    std::uint32_t pending = pending_code;
    const unsigned first_code = enc.next_code;
    unsigned next_code = first_code;
    WideBits out{enc.bit_buffer, static_cast<unsigned>(enc.bit_count), enc.cursor};
    unsigned group_left = group;
    do {
        const std::uint32_t c = end[at];
        const std::uint32_t key = (pending << 8) | c;
        std::size_t slot;
        if (find_slot<Bits>(keys, pending, c, key, slot)) {
            pending = codes[slot];
            continue;
        }
        out.bits = (out.bits << Width) | pending;
        keys[slot] = key;
        codes[slot] = static_cast<std::uint16_t>(next_code);
        next_code += 1;
        pending = key & 0xFFu;  // c, without keeping c alive in a register
        if (--group_left == 0) {
            out.count += group * Width;
            out.drain();
            group_left = group;
            if (--groups == 0) {
                ++at;
                break;
            }
        }
    } while (++at != 0);
    out.count += (group - group_left) * Width;
    if (out.count >= 8) out.drain();
    enc.bits_out += static_cast<std::int32_t>(Width * (next_code - first_code));
    enc.next_code = next_code;
    enc.bit_buffer = static_cast<std::uint32_t>(out.bits);
    enc.bit_count = static_cast<std::int32_t>(out.count);
    enc.cursor = out.cursor;
    pending_code = pending;
    return limit + at;
}

// Only 9-bit codes meet the first table: the stream leaves it at its first
// 10-bit code.
std::int64_t encode_quiet(Encoder& enc, const std::uint8_t* data, std::int64_t index,
                          std::int64_t limit, unsigned groups, std::uint32_t& pending_code) {
    return at_code_width(enc.width, [&](auto width) {
        constexpr unsigned w = decltype(width)::value;
        if constexpr (w == MIN_WIDTH) {
            if (enc.table_bits != HASH_BITS) {
                return encode_quiet_at<w, FIRST_HASH_BITS>(enc, data, index, limit, groups,
                                                           pending_code);
            }
        }
        return encode_quiet_at<w, HASH_BITS>(enc, data, index, limit, groups, pending_code);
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
        const unsigned groups = enc.quiet_budget() / quiet_group(enc.width);
        if (groups > 0 && index < quiet_end) {
            index = encode_quiet(enc, data, index, quiet_end, groups, pending);
            continue;
        }
        // Up to the next new string, with every check.
        while (index < n) {
            const unsigned c = data[index++];
            const std::uint32_t key = (pending << 8) | c;
            std::size_t slot;
            if (find_slot(enc.keys, enc.table_bits, pending, c, key, slot)) {
                pending = enc.codes[slot];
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
