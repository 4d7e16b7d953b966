// The LZW decoder: a linked code table, strings copied forward from where
// they already stand in the output, and a 64-bit bit reader.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

#include "lzw.h"
#include "portable.h"
#include "widths.h"

namespace kestrune {

namespace {

// Reads codes most significant bit first. The unread bits wait at the top
// of `bits`, the first of them in bit 63, `count` of them; below them `bits`
// holds zero bits or the next bits of the input, fetched early by a wide
// load, which the next refill puts in the same places again. A code is then
// one shift of `bits` for its value and one to drop it.
struct CodeReader {
    std::uint64_t bits;
    int count;
    const std::uint8_t* cursor;
    const std::uint8_t* end;

    std::int64_t bits_left() const {
        return count + 8 * static_cast<std::int64_t>(end - cursor);
    }

    // refill() where 8 input bytes are left: one load.
    void refill_wide() {
        bits |= load_be64(cursor) >> count;
        cursor += (63 - count) >> 3;
        count |= 56;  // count + 8 * the bytes taken
    }

    // Tops `bits` up to 56 or more bits with whole bytes, from 8 input
    // bytes in one load where there are 8.
    void refill() {
        if (KESTRUNE_LIKELY(end - cursor >= 8)) {
            refill_wide();
        } else {
            while (count <= 56 && cursor != end) {
                bits |= std::uint64_t{*cursor++} << (56 - count);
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

    // The next code, without reading it; at least `width` bits wait.
    unsigned peek(int width) const { return static_cast<unsigned>(bits >> (64 - width)); }

    // The code after the next `before` bits, without reading either; at
    // least before + width bits wait.
    unsigned peek_after(int before, int width) const {
        return static_cast<unsigned>((bits << before) >> (64 - width));
    }

    // Drops the next code, which waits.
    void skip(int width) {
        bits <<= width;
        count -= width;
    }

    // The caller has fetched, so that at least `width` bits wait.
    unsigned get_code(int width) {
        const unsigned code = peek(width);
        skip(width);
        return code;
    }

    // Called when the codes have just widened. A writer that gave no code to
    // its last string put the end code at the width before the switch, then
    // zero bits: read at the new width the next code looks like END_CODE
    // with a zero bit appended, and nothing but zero bits follow. Such an
    // input ends here, which the reader then sees as the input running out.
    void drop_narrow_end_code(int width) {
        if (!fetch(width) || peek(width) != (END_CODE << 1)) return;
        CodeReader rest = *this;
        rest.get_code(width);
        if (!rest.rest_is_zero()) return;
        bits = 0;
        cursor = end;
        count = 0;
    }

    // Hands whole bytes fetched but not read back to the input, so that at
    // most 7 bits wait, and returns those bits in the low end of a word, as
    // the state's 32-bit bit_buffer holds them.
    std::uint32_t give_back_bytes() {
        while (count >= 8) {
            --cursor;
            count -= 8;
        }
        return count > 0 ? static_cast<std::uint32_t>(bits >> (64 - count)) : 0;
    }

    // The byte that holds the next unread bit, and how many of its bits
    // have been read: where a loop that reads whole bytes takes over. The
    // bits waiting are always those of the input bytes right before
    // `cursor`, so that such a loop may load them again.
    const std::uint8_t* unread_byte() const { return cursor - (count + 7) / 8; }
    unsigned bits_read_of_unread_byte() const {
        return static_cast<unsigned>((8 - (count & 7)) & 7);
    }

    // Goes on reading from bit `read` (0 to 7) of the byte at `at`, as such
    // a loop leaves the input, with bits waiting as after refill(). `at` lies
    // at or before `end`, and before it when `read` is not 0.
    void resume_at(const std::uint8_t* at, unsigned read) {
        cursor = at;
        bits = 0;
        count = 0;
        if (read != 0) {
            bits = std::uint64_t{*cursor++} << (56 + read);
            count = static_cast<int>(8 - read);
        }
        refill();
    }

    // Whether everything after the current read position is zero bits.
    bool rest_is_zero() const {
        if ((bits & ~(~std::uint64_t{0} >> count)) != 0) return false;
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

// Entries 0..257 as every table starts: the single bytes, then Clear and
// end with no string. One copy of them sets up a table.
constexpr CodeEntry first_entry(unsigned code) {
    return code < 256 ? CodeEntry{&BYTE_VALUES.bytes[code],
                                  CodeEntry::make_word(1, code, code, CodeEntry::NO_NEXT)}
                      : CodeEntry{nullptr, 0};
}

struct FirstEntries {
    CodeEntry entries[FIRST_CODE];
};

template <std::size_t... code>
constexpr FirstEntries first_entries(std::index_sequence<code...>) {
    return FirstEntries{{first_entry(code)...}};
}

constexpr FirstEntries FIRST_ENTRIES = first_entries(std::make_index_sequence<FIRST_CODE>{});

// Copies a string of len bytes from src, which lies before out, to out in
// one 8-byte move or in 16-byte moves: up to 15 bytes more than the string
// are read and written. The caller has checked that they lie inside the
// output block; the extra bytes are overwritten by the strings that follow.
// Only bytes from index len on can overlap the destination, so the string
// itself comes out whole. Most strings are short: the first move is the
// whole copy. With `eight_first`, strings of up to 8 bytes, most of those of
// images, take 8: a source written moments before is then more often read
// back from the store that wrote it, and the decoder of images ran some 8 %
// faster. Where strings are longer, as in text, the test of the length
// goes wrong often, and one 16-byte move for all of them wins (text decoded
// 14-16 % faster on an AMD EPYC). Inlined by force: with two copies of the
// loops GCC otherwise kept the 16-byte piece on the stack, and runs of one
// byte decoded 10-15 % slower.
template <bool eight_first>
KESTRUNE_ALWAYS_INLINE inline void copy_wide(std::uint8_t* out, const std::uint8_t* src,
                                             std::size_t len) {
    if (eight_first && KESTRUNE_LIKELY(len <= 8)) {
        std::uint8_t eight[8];
        std::memcpy(eight, src, 8);
        std::memcpy(out, eight, 8);
        return;
    }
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

// Strings of a run longer than this are not written one by one: the codes
// of a long run name the entry being defined one after the other, and
// one_byte_run takes them in a loop of its own, which only counts their
// lengths, and writes the run's bytes with a few memsets. Runs of zeros of
// 16 KiB to 256 KiB decoded 25-35 % faster so than with a memset for each
// string, 8 MiB 7-28 %, 1 MiB as fast (on an AMD EPYC).
constexpr std::size_t RUN_LOOP_FROM = 64;

// Writes a string of a run: len bytes of `value`, len at most RUN_LOOP_FROM,
// and up to 15 more that the strings after it overwrite, as copy_wide does.
inline void fill_run(std::uint8_t* out, std::uint8_t value, std::size_t len) {
    std::uint8_t piece[16];
    std::memset(piece, value, sizeof piece);
    for (std::size_t i = 0; i < len; i += sizeof piece) std::memcpy(out + i, piece, sizeof piece);
}

// Copies exactly n bytes from src, which lies n bytes or more before out,
// without a call for the short strings that the end of a block leaves: two
// moves that overlap each other where n is not a width of its own.
inline void copy_exact(std::uint8_t* out, const std::uint8_t* src, std::size_t n) {
    const auto move = [&](std::size_t at, auto width) KESTRUNE_ALWAYS_INLINE {
        std::uint8_t piece[decltype(width)::value];
        std::memcpy(piece, src + at, sizeof piece);
        std::memcpy(out + at, piece, sizeof piece);
    };
    if (n >= 16) {
        std::memcpy(out, src, n);
    } else if (n >= 8) {
        move(0, std::integral_constant<std::size_t, 8>{});
        move(n - 8, std::integral_constant<std::size_t, 8>{});
    } else if (n >= 4) {
        move(0, std::integral_constant<std::size_t, 4>{});
        move(n - 4, std::integral_constant<std::size_t, 4>{});
    } else if (n != 0) {
        out[0] = src[0];
        out[n / 2] = src[n / 2];
        out[n - 1] = src[n - 1];
    }
}

// Headroom that copy_wide needs behind a string.
constexpr std::size_t COPY_SLACK = 15;

// A place in the output as a number, for bounds that may lie outside the block.
inline std::uintptr_t address_of(const std::uint8_t* p) { return reinterpret_cast<std::uintptr_t>(p); }

// Entry k from FIRST_CODE on holds at most k - 256 bytes (entry 258 two):
// its string is the string of a code before it and one byte more. So until
// `defined` reaches entry `event`, no code's string is longer than this, the
// code naming the entry being defined included.
constexpr std::size_t longest_before(std::size_t event) { return event - 1 - 256; }

// Room that `strings` strings in a row take with copy_wide at most until
// `defined` reaches entry `event`.
constexpr std::size_t room_of(std::size_t strings, std::size_t event) {
    return strings * longest_before(event) + COPY_SLACK;
}

// The codes of `width` bits that one refill of 56 bits or more holds, which
// the loops over common codes read as a group: 6 at 9 bits, 5 at 10 and 11,
// 4 at 12.
constexpr unsigned group_of(unsigned width) { return 56 / width; }

inline std::int32_t fail(LzwState* state, DecodeFault fault) {
    state->fault = fault;
    return DECODE_FAULT;
}

// log2 of the size of an entry, so that a code shifted by it is the offset
// of its entry in the table.
constexpr int ENTRY_SHIFT = 4;
static_assert(sizeof(CodeEntry) == std::size_t{1} << ENTRY_SHIFT, "entries of 16 bytes");

// The low half of an entry's word, its length and first byte (bits 24..31
// are zero), as a 32-bit load of its own where the byte order is known. A
// load of the whole word of an entry defined moments before would span two
// stores, of the word and of its value byte, and wait until both had left
// for the cache; this one is served from the store of the word.
inline std::uint32_t low_half(const CodeEntry* entry) {
#if defined(KESTRUNE_LITTLE_ENDIAN) || defined(KESTRUNE_BIG_ENDIAN)
#if defined(KESTRUNE_LITTLE_ENDIAN)
    constexpr std::size_t at = 0;
#else
    constexpr std::size_t at = 4;
#endif
    std::uint32_t half;
    std::memcpy(&half, reinterpret_cast<const unsigned char*>(&entry->word) + at, sizeof half);
    return half;
#else
    return static_cast<std::uint32_t>(entry->word);
#endif
}

// Sets the value of an entry whose word has zero value bits: one byte
// stored where the byte order is known.
inline void set_value(CodeEntry* entry, std::uint8_t value) {
#if defined(KESTRUNE_LITTLE_ENDIAN) || defined(KESTRUNE_BIG_ENDIAN)
#if defined(KESTRUNE_LITTLE_ENDIAN)
    constexpr std::size_t at = CodeEntry::VALUE_SHIFT / 8;
#else
    constexpr std::size_t at = 7 - CodeEntry::VALUE_SHIFT / 8;
#endif
    std::memcpy(reinterpret_cast<unsigned char*>(&entry->word) + at, &value, 1);
#else
    entry->word |= std::uint64_t{value} << CodeEntry::VALUE_SHIFT;
#endif
}

// The part of a new entry known from the previous code alone, kept from one
// code to the next: its length and first byte (the previous string's, plus
// one byte) and its `next` (the previous code), from the low half of the
// previous code's word. The current code adds the value, its own first byte.
inline std::uint64_t pending_word(std::uint32_t previous_low, unsigned previous_code) {
    return std::uint64_t{previous_low} + 1 +
           (std::uint64_t{previous_code} << CodeEntry::NEXT_SHIFT);
}

// pending_word for the code whose entry lies `offset` bytes into the table.
inline std::uint64_t pending_word_at(std::uint32_t previous_low, std::size_t offset) {
    return std::uint64_t{previous_low} + 1 +
           (std::uint64_t{offset} << (CodeEntry::NEXT_SHIFT - ENTRY_SHIFT));
}


// The registers of decode_run's loop. `defined` is the next entry to fill;
// when it reaches `event` the codes widen or the table is full, and once it
// is full `event` is none.
struct Epoch {
    CodeEntry* table;
    CodeEntry* defined;
    CodeEntry* event;
    unsigned width;
    unsigned mask;
};

inline bool table_full(const Epoch& e) { return e.event == nullptr; }

inline void set_width(Epoch& e, unsigned width) {
    e.width = width;
    e.mask = (1u << width) - 1;
    // Beyond entry mask - 1 the codes widen; at 12 bits only the end of the
    // table is left.
    e.event = e.table + (width < MAX_WIDTH ? e.mask : unsigned{TABLE_SIZE});
}

// `defined` has just reached `event`: the codes widen, or the table is
// full. Returns whether they widened.
inline bool pass_event(Epoch& e) {
    if (e.defined == e.table + TABLE_SIZE) {
        e.event = nullptr;
        return false;
    }
    set_width(e, e.width + 1);
    return true;
}

// A Clear code: an empty table and 9-bit codes. The entries from 258 on
// keep the strings of an epoch before, or were never written; those from
// `defined` on hold no string of this epoch, and the loop reads none of
// them: it compares the code with `defined` first.
inline void clear_table(Epoch& e) {
    e.defined = e.table + FIRST_CODE;
    set_width(e, MIN_WIDTH);
}

// Everything a run keeps in registers, in one record so that the loops over
// common codes can take it whole and give it back.
struct Run {
    CodeReader in;
    Epoch e;
    std::uint64_t pending;  // 0 until the first Clear code
    // Where the previous code's string starts in the output.
    const std::uint8_t* previous_position;
    std::uint8_t* out;
    std::uint8_t* out_end;
    // Output bytes all of one value, [run_start, run_end), made by codes
    // that each name the entry being defined (see common_codes); empty at
    // the start of the block. run_end is at most out.
    const std::uint8_t* run_start;
    const std::uint8_t* run_end;
    // Whether the strings lately were long enough on average that copy_wide
    // does better without its 8-byte move (see judge_strings).
    bool long_strings;
    // Codes and output bytes of the far_from_end loops so far.
    std::size_t far_codes;
    std::size_t far_bytes;
    // The entries of this epoch before this one may lack their value, which
    // fill_values sets when the run ends (see common_codes).
    CodeEntry* valueless_end;
};

// Why common_codes handed the run back.
enum class Handback : std::uint8_t {
    code,      // the next code, which waits unread, is not for the common path
    run_over,  // the input or the output block is used up; ends the run
               // as an end code would
    at_event,  // `defined` has reached `event`
    near_end,  // a far_from_end loop has come close to the end of the block
               // or the input, or to the next event: the careful loop goes on
};

// Calls f with the places 0..count-1 of a group, as integral constants.
template <unsigned... place, typename F>
KESTRUNE_ALWAYS_INLINE inline bool for_places(std::integer_sequence<unsigned, place...>, F&& f) {
    return (f(std::integral_constant<unsigned, place>{}) && ...);
}

// Decodes codes of `width` bits while they take the common path: a defined
// string, the table not full, and no change of width due. Hands the run
// back before the first code that does not, leaving it unread, or when the
// run is over, at an event or near an end. One copy per width, so
// that the width is a constant of the loop; the fields of the run are taken
// into locals for the loop, which keeps them in registers.
//
// While 8 input bytes are left, one refill makes at least 56 bits wait,
// enough for a group of group_of(width) codes, which are then read without a
// test of the bits waiting; the last bytes of the input are read a code at a
// time. A far_from_end loop counts out beforehand how many groups can pass
// with neither the input nor the next event in reach, and runs while the
// block has room for group_of(width) strings as long as any entry before
// the event can hold: its codes look at nothing but their entry. At 10 and
// 12 bits four codes fill 5 and 6 whole bytes, and the far_from_end loops
// read such groups of four instead (whole_byte_group), fewer codes than
// that room is for: each from one load at a byte address and the same
// shift, with no count of bits kept.
template <unsigned width, bool far_from_end, bool eight_first, bool keep_values>
KESTRUNE_NOINLINE Handback common_codes(Run& run) {
    constexpr unsigned group = group_of(width);
    CodeReader in = run.in;
    CodeEntry* const table = run.e.table;
    // A code's entry from its offset in the table, in bytes, which comes
    // from the bits directly: the loads add it to the table's address in
    // their own addressing, and the entry is compared with `defined`.
    const auto entry_at = [table](std::size_t offset) KESTRUNE_ALWAYS_INLINE {
        return reinterpret_cast<CodeEntry*>(reinterpret_cast<unsigned char*>(table) + offset);
    };
    CodeEntry* defined = run.e.defined;
    CodeEntry* const event = run.e.event;
    std::uint64_t pending = run.pending;
    const std::uint8_t* previous_position = run.previous_position;
    std::uint8_t* out = run.out;
    std::uint8_t* const out_end = run.out_end;
    // Below wide_end_of_group a group's strings are copied with copy_wide
    // without a look at the room left: the entry numbers bound the strings'
    // lengths, so short blocks and the first widths of an epoch have it
    // too. Elsewhere a string goes to copy_wide where it ends at wide_limit
    // or before, one addition and one comparison a code. The limit is an
    // address, not a pointer, as it lies before the block when the block is
    // shorter than COPY_SLACK.
    const auto event_code = static_cast<std::size_t>(event - table);
    const auto room_at_start = static_cast<std::size_t>(out_end - out);
    const std::uintptr_t wide_limit =
        address_of(out_end) >= COPY_SLACK ? address_of(out_end) - COPY_SLACK : 0;
    const auto fits_wide = [wide_limit](const std::uint8_t* at, std::size_t length) {
        return address_of(at) + length <= wide_limit;
    };
    const std::uint8_t* const wide_end_of_group =
        room_at_start > room_of(group, event_code) ? out_end - room_of(group, event_code) : out;
    const std::uint8_t* run_start = run.run_start;
    const std::uint8_t* run_end = run.run_end;
    Handback result = Handback::run_over;
    // Where a code that stops the loop leaves the bits of its group: the
    // codes before it, or those through it, are taken.
    int taken = 0;

    // Decodes the code in `place` of those waiting at the top of `bits`, the
    // codes before it decoded already but not yet taken from the reader: the
    // codes of a group leave it together. False when the loop has to stop,
    // with the bits to take from the reader in `taken`, counted from the
    // group's first bit (also where the group was loaded on its own). A code
    // beyond `defined` names no string of this epoch, and `defined` itself
    // the entry being defined; the entry of neither is read. Below `defined`
    // only Clear and end hold no string.
    auto decode_at = [&](std::uint64_t bits, auto place, auto event_in_reach)
                         KESTRUNE_ALWAYS_INLINE -> bool {
        constexpr bool check_event = !far_from_end && decltype(event_in_reach)::value;
        constexpr int before = static_cast<int>(decltype(place)::value * width);
        constexpr int through = before + static_cast<int>(width);
        // The code times the size of an entry, taken from the bits in one
        // shift and one mask: the entry's offset in the table, which the
        // loads below add to the table's address themselves.
        const std::size_t offset = static_cast<std::size_t>(bits >> (64 - ENTRY_SHIFT - through)) &
                                   (std::size_t{(1u << width) - 1} << ENTRY_SHIFT);
        CodeEntry* const fresh = defined;
        const CodeEntry* const entry = entry_at(offset);
        if (KESTRUNE_UNLIKELY(entry >= fresh)) {
            // The code naming the entry being defined, as every code of a
            // run of one byte does, stays on this path while the block has
            // room for any string; near its end, and for a code beyond it,
            // the run hands back.
            const std::size_t length = pending & CodeEntry::LENGTH_MASK;
            if (entry != fresh || (!far_from_end && !fits_wide(out, length))) {
                taken = before;
                result = Handback::code;
                return false;
            }
            // The previous string and its own first byte. A run of one
            // byte value is coded so, code after code: each string is the
            // previous one and one more of that byte. Its strings are
            // stored as that byte, rather than copied from the previous
            // string, written just now, which each copy would have to wait
            // for.
            const auto first = static_cast<std::uint8_t>(pending >> CodeEntry::FIRST_SHIFT);
            const bool in_run = previous_position >= run_start && out == run_end;
            // Long strings of a run go to a loop of their own, which
            // writes many of them with one memset (one_byte_run).
            if (in_run && length > RUN_LOOP_FROM) {
                taken = before;
                result = Handback::code;
                return false;
            }
            fresh->position = previous_position;
            fresh->word = pending;
            if (keep_values) set_value(fresh, first);
            ++defined;
            pending = pending_word_at(static_cast<std::uint32_t>(pending), offset);
            if (in_run) {
                fill_run(out, first, length);
            } else {
                // Right before out and one byte shorter: copied as it is,
                // then the last byte set.
                copy_wide<eight_first>(out, previous_position, length - 1);
                out[length - 1] = first;
                // A single byte twice starts a run.
                if (length == 2) run_start = previous_position;
            }
            previous_position = out;
            out += length;
            if (in_run || length == 2) run_end = out;
            if (check_event && KESTRUNE_UNLIKELY(defined == event)) {
                taken = through;
                result = Handback::at_event;
                return false;
            }
            return true;
        }
        const std::uint32_t low = low_half(entry);
        const std::size_t length = low & CodeEntry::LENGTH_MASK;
        if (KESTRUNE_UNLIKELY(length == 0)) {
            taken = before;
            result = Handback::code;
            return false;
        }
        const std::uint8_t* source = entry->position;
        fresh->position = previous_position;
        fresh->word = pending;
        if (keep_values) set_value(fresh, static_cast<std::uint8_t>(low >> CodeEntry::FIRST_SHIFT));
        ++defined;
        pending = pending_word_at(low, offset);
        previous_position = out;
        if (!far_from_end && KESTRUNE_UNLIKELY(!fits_wide(out, length))) {
            const std::size_t room = static_cast<std::size_t>(out_end - out);
            copy_exact(out, source, std::min(length, room));
            if (length >= room) {  // the block ends here or inside this string
                taken = through;
                out = out_end;
                result = Handback::run_over;
                return false;
            }
        } else {
            copy_wide<eight_first>(out, source, length);
        }
        out += length;
        if (check_event && KESTRUNE_UNLIKELY(defined == event)) {
            taken = through;
            result = Handback::at_event;
            return false;
        }
        return true;
    };
    // Decodes the `codes` codes at the top of `bits`, a group; false where
    // one stops the loop, as decode_at.
    auto decode_places = [&](std::uint64_t bits, auto codes, auto event_in_reach)
                             KESTRUNE_ALWAYS_INLINE -> bool {
        return for_places(std::make_integer_sequence<unsigned, decltype(codes)::value>{},
                          [&](auto place) KESTRUNE_ALWAYS_INLINE {
                              return decode_at(bits, place, event_in_reach);
                          });
    };
    // Decodes the codes of a group, which wait in `in`, and takes them.
    // With event_in_reach false, the group surely ends before the event.
    auto decode_group = [&](auto event_in_reach) KESTRUNE_ALWAYS_INLINE -> bool {
        if (!decode_places(in.bits, std::integral_constant<unsigned, group>{}, event_in_reach)) {
            in.skip(taken);
            return false;
        }
        in.skip(static_cast<int>(group * width));
        return true;
    };

    static_assert(group * width <= 56, "a group fits in one refill");
    // As many groups as surely end before the next event and leave 8 bytes
    // of input for the refill before each: no group takes more than 7
    // bytes, and the refill reads at most 8 bytes beyond what the codes
    // before it took.
    const auto groups_before_event =
        static_cast<std::ptrdiff_t>((event - defined) / group);
    const std::ptrdiff_t groups_in_input = (in.end - in.cursor - 16) / 8;
    std::ptrdiff_t groups = std::min(groups_before_event, groups_in_input);
    // The far_from_end loops end where `defined` reaches groups_end: a
    // group defines one entry a code. The loop of whole-byte groups counts
    // its own groups.
    constexpr unsigned whole_byte_group = width == 10 || width == 12 ? 4 : 0;
    static_assert(whole_byte_group == 0 ||
                      (whole_byte_group * width % 8 == 0 && 7 + whole_byte_group * width <= 64 &&
                       whole_byte_group <= group),
                  "a group of whole bytes fits in one load after any bit of its first byte, "
                  "in the room counted for a group");
    if constexpr (far_from_end && whole_byte_group != 0) {
        result = Handback::near_end;
        constexpr std::size_t group_bytes = whole_byte_group * width / 8;
        const std::uint8_t* at = in.unread_byte();
        unsigned read = in.bits_read_of_unread_byte();
        // Each group loads the 8 bytes at `at`: the count keeps every load
        // inside the input.
        const std::ptrdiff_t groups_of_four = std::min(
            static_cast<std::ptrdiff_t>((event - defined) / whole_byte_group),
            (in.end - at - 8) / static_cast<std::ptrdiff_t>(group_bytes));
        CodeEntry* const groups_end = defined + std::max<std::ptrdiff_t>(groups_of_four, 0) *
                                                    whole_byte_group;
        bool stopped = false;
        while (defined < groups_end && out < wide_end_of_group) {
            if (!decode_places(load_be64(at) << read,
                               std::integral_constant<unsigned, whole_byte_group>{},
                               std::false_type{})) {
                const unsigned read_to = read + static_cast<unsigned>(taken);
                at += read_to / 8;
                read = read_to % 8;
                stopped = true;
                break;
            }
            at += group_bytes;
        }
        in.resume_at(at, read);
        if (stopped) goto done;
        if (defined == event) result = Handback::at_event;
    } else if (far_from_end) {
        result = Handback::near_end;
        CodeEntry* const groups_end = defined + std::max<std::ptrdiff_t>(groups, 0) * group;
        while (defined < groups_end && out < wide_end_of_group) {
            in.refill_wide();
            if (!decode_group(std::false_type{})) goto done;
        }
        if (defined == event) result = Handback::at_event;
    } else {
        // The groups counted out first test neither the event nor the end
        // of the input; those after them, near either, test what they can
        // reach.
        for (; groups > 0; --groups) {
            in.refill_wide();
            if (!decode_group(std::false_type{})) goto done;
        }
        if (defined == event) {  // they end at the event, which the run passes
            result = Handback::at_event;
            goto done;
        }
        while (in.end - in.cursor >= 8) {
            in.refill_wide();
            if (event - defined > group) {
                if (!decode_group(std::false_type{})) goto done;
            } else if (!decode_group(std::true_type{})) {
                goto done;
            }
        }
        for (;;) {
            if (!in.fetch(static_cast<int>(width))) {
                result = Handback::run_over;  // input used up: as an end code
                break;
            }
            if (!decode_at(in.bits, std::integral_constant<unsigned, 0>{}, std::true_type{})) {
                in.skip(taken);
                break;
            }
            in.skip(static_cast<int>(width));
        }
    }
done:
    run.in = in;
    if (!keep_values) run.valueless_end = defined;
    run.e.defined = defined;
    run.pending = pending;
    run.previous_position = previous_position;
    run.out = out;
    run.run_start = run_start;
    run.run_end = run_end;
    return result;
}

// The far_from_end loops, where long blocks spend their time, come in both
// copies, and leave the values of the entries they define to fill_values
// while much of the block is left: the epoch they define them in is then
// seldom the one the run ends in, whose values fill_values sets. Near the
// end of a block every loop sets them.
template <bool far_from_end>
Handback common_codes_at_width(Run& r, bool keep_values) {
    return at_code_width(r.e.width, [&](auto width) {
        constexpr unsigned w = decltype(width)::value;
        if constexpr (far_from_end) {
            if (!keep_values) {
                if (r.long_strings) return common_codes<w, true, false, false>(r);
                return common_codes<w, true, true, false>(r);
            }
        }
        return common_codes<w, far_from_end, true, true>(r);
    });
}

// Strings of 3 to 4.5 bytes a code on average, as those of text (3.4), are
// copied in 16-byte moves from the first: many of them are longer than 8
// bytes, many shorter, and the test between the two goes wrong often. Below,
// as in images (1.0 to 2.0 bytes a code), the 8-byte move wins; above, as
// in a 16-bit image of 4.9 bytes a code, or in runs, it was found to win or
// to make no difference (on an AMD EPYC).
constexpr std::size_t LONG_STRINGS_FROM = 6;   // half bytes a code: 3 bytes
constexpr std::size_t LONG_STRINGS_BELOW = 9;  // half bytes a code: 4.5 bytes

// Picks the copy for the codes that follow from all that the far_from_end
// loops have decoded in this run: the strings of an epoch start short and
// grow, the average over many epochs tells the kind of data.
void judge_strings(Run& r, std::size_t codes, std::size_t bytes) {
    r.far_codes += codes;
    r.far_bytes += bytes;
    const std::size_t halves = 2 * r.far_bytes;
    r.long_strings = halves >= LONG_STRINGS_FROM * r.far_codes &&
                     halves < LONG_STRINGS_BELOW * r.far_codes;
}

// Room left in the block below which the loops set the value of every entry
// they define. Above it they leave the values to fill_values, which costs
// a store an entry of the last epoch once, where setting them costs one a
// code all along.
constexpr std::size_t VALUES_IN_LOOPS_BELOW = 8 << 10;
// Bytes a code on average from which the loops set the values all along:
// with strings that long, as in runs, the copies take the time, and one
// more store a code costs less than fill_values' (runs of zeros of 1 MiB
// decoded 5-7 % slower without them, on an AMD EPYC).
constexpr std::size_t VALUES_IN_LOOPS_FROM = 16;

// The table is not full here: a full table leaves only Clear and end to
// decode, which the run reads one at a time.
Handback run_common_codes(Run& r) {
    const auto event_code = static_cast<std::size_t>(r.e.event - r.e.table);
    const unsigned group = group_of(r.e.width);
    if (static_cast<std::size_t>(r.out_end - r.out) > room_of(group, event_code) &&
        r.in.end - r.in.cursor >= 32 && r.e.event - r.e.defined >= group) {
        const CodeEntry* const defined = r.e.defined;
        const std::uint8_t* const out = r.out;
        const bool keep_values =
            static_cast<std::size_t>(r.out_end - r.out) < VALUES_IN_LOOPS_BELOW ||
            r.far_bytes >= VALUES_IN_LOOPS_FROM * r.far_codes;
        const Handback result = common_codes_at_width<true>(r, keep_values);
        judge_strings(r, static_cast<std::size_t>(r.e.defined - defined),
                      static_cast<std::size_t>(r.out - out));
        if (result != Handback::near_end) return result;
    }
    return common_codes_at_width<false>(r, true);
}

// Once the table is full only Clear and end are left to decode, which the
// run takes one at a time: the next code waits, or the input is used up.
Handback code_after_full_table(Run& r) {
    return r.in.fetch(static_cast<int>(r.e.width)) ? Handback::code : Handback::run_over;
}

// Bytes of a run that one_byte_run lets pile up before it writes them: it
// writes them as it goes, so that the stores of a long run overlap the work
// on the codes after them. Runs of zeros of 8 MiB decoded some 15 % faster
// so than with one memset at the end, those of 1 MiB some 8 % (on an AMD
// EPYC).
constexpr std::size_t RUN_FILL_PIECE = 64 << 10;

// Takes the code just read, which names the entry being defined while the
// previous string lies in the run of one byte value that ends at out, and
// every code after it that does the same, up to the next event or the end
// of the block: each string is the previous one and one more byte of the
// run's value. The loop defines the entries and adds up the lengths, and
// memset writes the run's bytes, RUN_FILL_PIECE or more at a time and the
// rest at the end. False when the block is full.
bool one_byte_run(Run& r) {
    const auto value = static_cast<std::uint8_t>(r.pending >> CodeEntry::FIRST_SHIFT);
    const std::uint64_t value_bits = std::uint64_t{value} << CodeEntry::VALUE_SHIFT;
    const auto width = static_cast<int>(r.e.width);
    // Locals, which stay in registers: the stores to the entries might
    // alias the fields of the run.
    CodeReader in = r.in;
    CodeEntry* const table = r.e.table;
    CodeEntry* const event = r.e.event;
    CodeEntry* defined = r.e.defined;
    std::uint64_t pending = r.pending;
    const std::uint8_t* previous_position = r.previous_position;
    std::uint8_t* out = r.out;
    std::uint8_t* const out_end = r.out_end;
    std::uint8_t* unwritten = out;
    bool room_left = true;
    for (;;) {
        const std::size_t length = pending & CodeEntry::LENGTH_MASK;
        defined->position = previous_position;
        defined->word = pending | value_bits;
        pending = pending_word(static_cast<std::uint32_t>(pending),
                               static_cast<unsigned>(defined - table));
        ++defined;
        previous_position = out;
        if (length >= static_cast<std::size_t>(out_end - out)) {
            out = out_end;  // the block ends here or inside this string
            room_left = false;
            break;
        }
        out += length;
        if (static_cast<std::size_t>(out - unwritten) >= RUN_FILL_PIECE) {
            std::memset(unwritten, value, static_cast<std::size_t>(out - unwritten));
            unwritten = out;
        }
        if (defined == event || !in.fetch(width) ||
            in.peek(width) != static_cast<unsigned>(defined - table))
            break;
        in.skip(width);
    }
    std::memset(unwritten, value, static_cast<std::size_t>(out - unwritten));
    r.in = in;
    r.e.defined = defined;
    r.pending = pending;
    r.previous_position = previous_position;
    r.out = out;
    r.run_end = out;
    if (defined == event && pass_event(r.e) && room_left)
        r.in.drop_narrow_end_code(static_cast<int>(r.e.width));
    return room_left;
}

// Reads and decodes the waiting code that the common path left: Clear, end,
// a code while the table is full, a code naming no string of this epoch,
// or the code naming the entry being defined. False when the run stops
// there: at the end code, a fault (set in `fault`), a full block, or the
// input used up.
bool decode_aside(Run& r, DecodeFault& fault) {
    const unsigned code = r.in.get_code(static_cast<int>(r.e.width));
    if (code == END_CODE) return false;
    if (code == CLEAR_CODE) {
        clear_table(r.e);
        r.valueless_end = r.e.defined;
        if (!r.in.fetch(MIN_WIDTH)) return false;
        const unsigned first = r.in.get_code(MIN_WIDTH);
        if (first == END_CODE) return false;
        if (first >= 256) {  // a Clear or string code
            fault = DecodeFault::bad_code_after_clear;
            return false;
        }
        r.pending = pending_word(static_cast<std::uint32_t>(r.e.table[first].word), first);
        r.previous_position = r.out;
        *r.out++ = static_cast<std::uint8_t>(first);
        return true;
    }
    if (table_full(r.e)) {
        fault = DecodeFault::table_full;
        return false;
    }
    if (r.e.table + code != r.e.defined) {
        fault = DecodeFault::undefined_string;
        return false;
    }
    // The run test of common_codes' loops, spelled out there too: a shared
    // function for it made GCC lay those loops out otherwise, and runs of
    // zeros of 16 KiB decoded 3 % slower (on an AMD EPYC).
    if (r.previous_position >= r.run_start && r.out == r.run_end) return one_byte_run(r);
    // The code names the entry being defined: the previous string and its
    // own first byte, which lands right behind it in the output.
    const unsigned first = (r.pending >> CodeEntry::FIRST_SHIFT) & 0xFFu;
    r.e.defined->position = r.previous_position;
    r.e.defined->word = r.pending;
    set_value(r.e.defined, static_cast<std::uint8_t>(first));
    const std::size_t length = r.pending & CodeEntry::LENGTH_MASK;
    r.pending = pending_word(static_cast<std::uint32_t>(r.pending), code);
    const bool widened = ++r.e.defined == r.e.event && pass_event(r.e);
    const std::size_t room = static_cast<std::size_t>(r.out_end - r.out);
    copy_exact(r.out, r.previous_position, std::min(length - 1, room));
    if (length <= room) r.out[length - 1] = static_cast<std::uint8_t>(first);
    r.previous_position = r.out;
    if (length >= room) {
        r.out = r.out_end;
        return false;
    }
    r.out += length;
    if (widened) r.in.drop_narrow_end_code(static_cast<int>(r.e.width));
    return true;
}

// Sets the values of the entries of the epoch the run stopped in, which
// the loops leave out: the value of an entry is the first byte of the
// string of the code after the one that defined it (or of that code itself,
// when it names the entry being defined, whose string starts with the same
// byte). That string stands where the next entry's position points, and
// for the last entry, at the run's previous_position: a byte each, loaded
// once a run, where storing it for every code cost the loops a store each.
void fill_values(const Run& r) {
    CodeEntry* const end = r.valueless_end;
    CodeEntry* entry = r.e.table + FIRST_CODE;
    if (end == entry) return;
    for (; entry + 1 != end; ++entry) set_value(entry, entry[1].position[0]);
    set_value(entry, end == r.e.defined ? r.previous_position[0] : end->position[0]);
}

// Leaves the register copies of one run in the state and the stream.
void store_state(CodeStream* stream, const Run& r) {
    LzwState* state = stream->state;
    CodeReader in = r.in;
    state->bit_buffer = in.give_back_bytes();
    state->bit_count = in.count;
    state->bits_left = in.bits_left();
    state->width = static_cast<std::uint16_t>(r.e.width);
    state->width_mask = static_cast<std::int32_t>(r.e.mask);
    state->previous_entry =
        r.pending != 0 ? r.e.table + ((r.pending >> CodeEntry::NEXT_SHIFT) & 0xFFFF) : nullptr;
    state->free_entry = r.e.defined;
    state->width_limit_entry = r.e.table + (r.e.mask - 1);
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
        // Not zeroed: the entries from FIRST_CODE on are written before they
        // are read, in each epoch anew (see clear_table).
        state->code_table =
            static_cast<CodeEntry*>(std::malloc(TABLE_SIZE * sizeof(CodeEntry)));
        if (state->code_table == nullptr) return 0;
        std::memcpy(static_cast<void*>(state->code_table), FIRST_ENTRIES.entries,
                    sizeof FIRST_ENTRIES.entries);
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
// The common loops send every code they do not take back here: Clear and
// end (entries 256 and 257 hold no string), any code beyond `defined` (a
// string code not defined in this epoch), and the code naming the entry
// being defined near the end of the block. Once the table is full, codes
// come here one by one.
std::int32_t decode_run(CodeStream* stream, std::uint8_t* out, std::int32_t n) {
    LzwState* state = stream->state;
    if (!state->run_pending) return fail(state, DecodeFault::not_started);
    state->run_pending = false;
    std::uint8_t* const out_end = out + (n > 0 ? n : 0);
    const int unread = state->bit_count;
    const std::uint64_t unread_bits =
        unread > 0 ? std::uint64_t{state->bit_buffer & ((1u << unread) - 1)} << (64 - unread)
                   : 0;
    Run r{CodeReader{unread_bits, unread, stream->cursor, stream->buffer + stream->count},
          Epoch{state->code_table, state->free_entry, nullptr, 0, 0},
          0,
          nullptr,
          out,
          out_end,
          out,
          out,
          false,
          0,
          0,
          state->free_entry};
    set_width(r.e, state->width);
    DecodeFault fault = DecodeFault::none;

    Handback next = Handback::run_over;
    if (r.out != r.out_end && r.in.fetch(static_cast<int>(r.e.width))) {
        const unsigned first = r.in.peek(static_cast<int>(r.e.width));
        if (first == END_CODE || first == CLEAR_CODE) {
            next = Handback::code;
        } else {
            r.in.skip(static_cast<int>(r.e.width));
            fault = DecodeFault::no_clear_code;
        }
    }
    while (next != Handback::run_over) {
        if (next == Handback::at_event) {
            if (pass_event(r.e)) r.in.drop_narrow_end_code(static_cast<int>(r.e.width));
        } else if (!decode_aside(r, fault)) {
            break;
        }
        if (r.out == r.out_end) break;
        next = table_full(r.e) ? code_after_full_table(r) : run_common_codes(r);
    }
    // A block that filled up with a code that defined the last entry before
    // a change of width still makes that change; the input after it is not
    // looked at.
    if (r.e.defined == r.e.event) pass_event(r.e);

    fill_values(r);
    store_state(stream, r);
    if (fault != DecodeFault::none) return fail(state, fault);
    return static_cast<std::int32_t>(out_end - r.out);
}

}  // namespace kestrune
