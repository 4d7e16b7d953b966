// kestrune's LZW codec: the TIFF 6.0 LZW code stream.
//
// The code stream
// ---------------
// A stream is a sequence of codes packed most significant bit first: the
// first code starts at bit 7 of byte 0 and each code follows the previous one
// directly, across byte boundaries.
//
//   0..255     the single bytes 0..255
//   256        CLEAR_CODE: empty the string table, width back to 9 bits
//   257        END_CODE: end of the stream
//   258..4093  strings defined while coding, numbered in the order they are
//              defined; each is a known string followed by one more byte
//
// Codes start 9 bits wide. The writer widens after it has given code 511,
// 1023 and 2047 (to 10, 11 and 12 bits) and resets its table with a Clear
// code when code 4094 would be next, or when the compression ratio stops
// improving. The reader defines each string one code after the writer does,
// so it widens as soon as its next free entry lies beyond 510, 1022 or 2046:
// the TIFF "one code early" switch, and for every data code both sides use
// the same width.
//
// The one place where the two widths differ is the end code: the writer
// defines no string for its last data code, so when its next code is 511,
// 1023 or 2047 at the end it writes END_CODE one bit narrower than the width
// the reader has just switched to. The bits after the end code are zero.
//
// Every non-empty stream begins with a Clear code; an empty input gives the
// end code alone, 0x80 0x80. Streams packed least significant bit first (old
// "bit-reversed" LZW) begin with the bytes 0x00 and xxxxxxx1 and are refused.
//
// Records
// -------
// One LzwState serves one stream in one direction. The caller creates it with
// both tables empty (new_state), the start operation of the direction in use
// fills its own table, and release_state frees whatever is there. CodeStream
// is the byte buffer the coder writes to (encoder) or reads from (decoder).
//
// The encoder's string table
// --------------------------
// The encoder knows a string by its key, prefix << 8 | byte: the code of a
// known string and the byte that extends it. The stream depends only on
// which strings the table holds, never on where they sit, so the table is
// laid out for the lookup of one key per input byte: open addressing over a
// power of two of slots. The lookup of prefix + byte starts at slot
// prefix + start[byte] and steps on by step[byte], wrapping at the end;
// both come from the byte alone, scattered by two odd multipliers, and
// every step is odd, so a probe sequence visits every slot. The strings
// that extend consecutive codes by one byte, as runs and repeated text
// make, lie side by side and stay in cache, and two bytes whose strings
// meet in a slot part at once. Every step is also longer than any two codes
// lie apart, in either table, so that a string pushed on from its slot never
// lands in the slot where a later string of the same byte starts: the
// strings of a run after busy data or of zero padding, all ending in one
// byte, are pushed on once at most by what was there before them, and do not
// push one another on in a chain. Slots are emptied all at once and never one
// by one, so a lookup ends at the slot of its key or at an empty slot,
// where the string belongs.
//
// A short stream starts on a first table of FIRST_HASH_SIZE slots, twice
// the 254 strings of 9-bit codes, so that a short input empties 2 KiB rather
// than 64 KiB. When the codes first grow to 10 bits its strings move into the
// full table of HASH_SIZE slots, which every epoch after a Clear code uses;
// an epoch defines at most 3836 strings, so the full table stays less than
// a quarter full and one probe mostly suffices. An input of FULL_TABLE_START
// bytes or more starts on the full table at once: nearly every such input
// reaches 10-bit codes, and the move (emptying the full table, then finding
// a slot there for each string of the first table) costs more than emptying
// the full table at the start; on 8 KiB strips it took 7 % of the time.
#ifndef KESTRUNE_CODEC_LZW_H
#define KESTRUNE_CODEC_LZW_H

#include <cstdint>

// The encoder hands its output to Python as numpy arrays in a list; the
// codec needs no more of Python than this opaque name.
typedef struct _object PyObject;

namespace kestrune {

constexpr int CLEAR_CODE = 256;
constexpr int END_CODE = 257;
constexpr int FIRST_CODE = 258;
constexpr int MIN_WIDTH = 9;
constexpr int MAX_WIDTH = 12;
constexpr int TABLE_SIZE = 4096;        // decoder entries, entry number = code
constexpr int FULL_TABLE_CODE = 4094;   // the encoder resets when it gets here
constexpr int HASH_BITS = 14;           // the encoder's full table:
constexpr int HASH_SIZE = 1 << HASH_BITS;  // 16384 slots
constexpr int FIRST_HASH_BITS = 9;      // the table a short stream starts on:
constexpr int FIRST_HASH_SIZE = 1 << FIRST_HASH_BITS;  // 512 slots
// Inputs of this many bytes or more start on the full table. Even runs of
// one byte, which define the fewest strings, code as fast or faster so from
// 4 KiB on; below it, runs and masks of 1-2 KiB code faster on the first table.
constexpr std::int64_t FULL_TABLE_START = 4096;
// start[byte] and step[byte] of a lookup: the top bits of byte times these.
constexpr std::uint32_t HASH_MULTIPLIER = 0x9E3779B1u;  // 2^32 / golden ratio
constexpr std::uint32_t STEP_MULTIPLIER = 0xCC9E2D51u;  // another odd constant
// The probe step of a byte: with x = byte * STEP_MULTIPLIER, its top 4 bits
// pick one of 16 blocks of FIRST_HASH_SIZE slots above TABLE_SIZE and its next
// 5 bits an odd offset in the block, 285..347, around 512 / golden ratio (316),
// so that the steps of the first table are far from 0 and from half its size
// (a step near 256 would come back near the start slot after two steps).
constexpr std::uint16_t probe_step(std::uint32_t byte) {
    const std::uint32_t x = byte * STEP_MULTIPLIER;
    return static_cast<std::uint16_t>(TABLE_SIZE + 285 + FIRST_HASH_SIZE * (x >> 28) +
                                      2 * ((x >> 23) & 31u));
}
constexpr int RATIO_CHECK_GAP = 10000;  // input bytes between ratio tests
constexpr int MAX_CHUNK_CAPACITY = 1 << 20;  // largest encoder output buffer
constexpr int FLUSH_MARGIN = 5;         // bytes kept free behind flush_limit
// The smallest output buffer start_encoding takes: room for the pending code,
// a Clear code, the end code and the last partial byte behind flush_limit.
constexpr int MIN_BUFFER_CAPACITY = FLUSH_MARGIN;
// The output buffer the module gives an input of `length` bytes: as long as
// the input, within MIN_BUFFER_CAPACITY..MAX_CHUNK_CAPACITY. The stream does
// not depend on the buffer's size, only the number of chunks does.
constexpr std::int64_t encoder_capacity(std::int64_t length) {
    return length < MIN_BUFFER_CAPACITY   ? MIN_BUFFER_CAPACITY
           : length > MAX_CHUNK_CAPACITY ? MAX_CHUNK_CAPACITY
                                          : length;
}
constexpr std::uint32_t NO_CODE = 0xFFFF;  // no string pending in the encoder

// The encoder's string table, slot by slot in two arrays: keys[i] holds the
// key of slot i (EMPTY_KEY when the slot is empty) and codes[i] the code
// given to that string. A lookup compares one key word per probe and loads
// the code only on a hit; only the keys need emptying. The full table takes
// slots 0..HASH_SIZE-1, the first table the FIRST_HASH_SIZE slots after.
struct HashTable {
    std::uint32_t keys[HASH_SIZE + FIRST_HASH_SIZE];  // prefix << 8 | byte
    std::uint16_t codes[HASH_SIZE + FIRST_HASH_SIZE];
};
// No key reaches bit 31 (keys have 20 bits); its bytes differ, so that a
// loop can fill it where memset cannot.
constexpr std::uint32_t EMPTY_KEY = 0x80000000u;

// One entry of the decoder's string table; entries 0..255 are the single
// bytes, 256 and 257 hold no string, 258 on are defined while decoding.
//
// The fields other than the position share one 64-bit word, by arithmetic
// on it, so that the layout is the same on every compiler and byte order:
//
//   bits  0..15  length    bits 16..23  first    bits 24..31  zero
//   bits 32..47  next      bits 48..55  value    bits 56..63  zero
//
// The decoder's loop reads the length and first byte of an entry as one
// 32-bit load of the low half, and defines a new entry with one store of its
// word less the value: over most of a long block the value, a byte of the
// output, is set once the run ends, for the entries of its last epoch only
// (fill_values in decoder.cpp). A word of zero holds no string.
//
// After a run, entries FIRST_CODE up to free_entry hold the strings of the
// epoch the run stopped in: the string of an entry is the string of its
// next() followed by its value(), length() bytes in all, starting with
// first(). The entries from free_entry on carry no meaning: they hold an
// earlier epoch's strings or were never written.
struct CodeEntry {
    // Where the whole string was last written in the output block of the
    // run; it means nothing once the run has returned. Every multi-byte
    // string is the previous code's output followed by one byte, so it
    // stands complete in the output already; decoding it again is one
    // forward copy instead of a walk along `next`.
    const std::uint8_t* position;
    // length | first << 16 | next << 32 | value << 48
    std::uint64_t word;

    // String length; 0 marks an entry with no string.
    unsigned length() const { return static_cast<unsigned>(word & LENGTH_MASK); }
    // First byte of the string.
    unsigned first() const { return static_cast<unsigned>(word >> FIRST_SHIFT) & 0xFFu; }
    // Last byte of the string.
    unsigned value() const { return static_cast<unsigned>(word >> VALUE_SHIFT) & 0xFFu; }
    // Entry number of the string without its last byte; NO_NEXT for bytes.
    unsigned next() const { return static_cast<unsigned>(word >> NEXT_SHIFT) & 0xFFFFu; }

    static constexpr std::uint64_t LENGTH_MASK = 0xFFFF;
    static constexpr int FIRST_SHIFT = 16;
    static constexpr int NEXT_SHIFT = 32;
    static constexpr int VALUE_SHIFT = 48;
    static constexpr unsigned NO_NEXT = 0xFFFF;

    static constexpr std::uint64_t make_word(unsigned length, unsigned first, unsigned value,
                                             unsigned next) {
        return std::uint64_t{length} | std::uint64_t{first} << FIRST_SHIFT |
               std::uint64_t{value} << VALUE_SHIFT | std::uint64_t{next} << NEXT_SHIFT;
    }
};

// Why decode_run stopped early; `none` unless it returned DECODE_FAULT.
enum class DecodeFault : std::uint8_t {
    none,
    no_clear_code,       // a data code before the first Clear code
    bad_code_after_clear,  // a Clear or string code right after a Clear code
    table_full,          // a data code after 3838 strings without a Clear
    undefined_string,    // a string code naming an entry that holds no string
    not_started,         // decode_run without a start_decoding before it
};

struct LzwState {
    // Both directions: the code width and the bit accumulator.
    std::uint16_t width;       // MIN_WIDTH..MAX_WIDTH
    std::uint16_t max_code;    // encoder: (1 << width) - 1
    std::uint16_t next_code;   // encoder: code of the next new string
    std::uint32_t bit_buffer;  // bits enter at the low end
    std::int32_t bit_count;    // encoder: bits not yet written (0..7 between
                               // codes); decoder: bits fetched, not consumed

    // Decoder; what each field holds when decode_run has stopped is said
    // at decode_run.
    std::int32_t width_mask;   // (1 << width) - 1
    std::int64_t bits_left;    // input bits not yet consumed; 64 bits so that
                               // inputs of 256 MiB and more count right
    CodeEntry* previous_entry;     // entry of the previous code; none (outside
                                   // the table) before the first Clear code
    CodeEntry* free_entry;         // next entry to fill
    CodeEntry* width_limit_entry;  // entry width_mask - 1: widen beyond it
    CodeEntry* code_table;         // TABLE_SIZE entries, owned, or none
    DecodeFault fault;             // set when decode_run meets a fault
    bool run_pending;              // set by start_decoding, cleared by decode_run

    // Encoder.
    std::uint32_t pending_code;      // string matched so far, or NO_CODE
    std::int32_t next_ratio_check;   // bytes_in at which to test the ratio
    std::int32_t last_ratio;         // ratio at the previous test; 0 after reset
    std::int32_t bytes_in;           // input bytes since the last reset
    std::int32_t bits_out;           // code bits written since the last reset
    std::uint8_t* flush_limit;       // buffer + capacity - FLUSH_MARGIN
    HashTable* hash_table;           // owned, or none
    std::uint32_t hash_bits;         // FIRST_HASH_BITS while the stream is on
                                     // the first table, then HASH_BITS
};

struct CodeStream {
    LzwState* state;
    std::uint8_t* buffer;   // encoder: output buffer; decoder: input bytes
    std::int64_t capacity;  // encoder: buffer size; decoder: input length
    std::uint8_t* cursor;   // next byte to write or read
    std::int64_t count;     // encoder: length of the last chunk emitted;
                            // decoder: input length
};

// Operations return 1 on success and 0 on failure, except decode_run.

// A state with both tables empty, or none when memory runs out.
LzwState* new_state();
// Frees the code table, the hash table and the state; none is allowed.
void release_state(LzwState* state);

// Encoder: start_encoding, encode_run over the input (in as many pieces as
// needed), finish_encoding. Whenever the buffer is nearly full, and once at
// the end, its bytes leave through emit_chunk; a 0 result from encode_run or
// finish_encoding passes on emit_chunk's failure.
//
// start_encoding returns 0, and leaves the state as it was, when the buffer
// holds fewer than MIN_BUFFER_CAPACITY bytes; it also returns 0 when the hash
// table cannot be allocated. input_length is the length of the whole input
// when the caller knows it, 0 otherwise; it picks the table the stream starts
// on (see above), never the bytes of the stream.
int start_encoding(CodeStream* stream, std::int64_t input_length = 0);
// Empties the full string table and puts it in use.
void reset_hash_table(LzwState* state);
int encode_run(CodeStream* stream, const std::uint8_t* data, std::int32_t n,
               PyObject* chunk_list, LzwState* state);
int finish_encoding(CodeStream* stream, PyObject* chunk_list);
// Sets stream->count to the bytes between buffer and cursor and hands them
// to chunk_list; 1 on success, 0 on failure. The encoder calls it and leaves
// its definition to the host: codec/chunks.cpp appends a new uint8 array to a
// Python list (0 means a Python error is set); another host may link its own.
int emit_chunk(CodeStream* stream, PyObject* chunk_list);

// Decoder: setup_decoder, start_decoding, then one decode_run per stream.
// Entries of the table record where their strings stand in the output block
// of that run, and a block that ends inside a string drops its tail, so a
// run cannot be continued into another block: a second decode_run on the
// same state, without a start_decoding before it, is refused (DECODE_FAULT,
// fault not_started) and reads nothing.
int setup_decoder(CodeStream* stream);
// 0 for a stream of the bit-reversed form, which is not decoded.
int start_decoding(CodeStream* stream);

constexpr std::int32_t DECODE_FAULT = -1;
// Decodes into the n bytes at out. Returns how many of them it left unfilled,
// or DECODE_FAULT with state->fault set when the stream is broken or the
// run was not started; bytes written before a fault carry no meaning.
//
// A run stops at the end code, when fewer than `width` bits are left, when
// the block is full (also inside a string: the code is handled whole, only
// its string is cut) or at a fault. It then leaves in the state:
//   - width, width_mask, width_limit_entry: the width the next code would be
//     read at, (1 << width) - 1, and entry width_mask - 1, beyond which
//     free_entry makes the codes one bit wider (at 12 bits they stay);
//   - bits_left, bit_count, bit_buffer and stream->cursor: the input bits not
//     yet consumed; bit_count (0..7) of them wait in the low end of
//     bit_buffer (zero above them), the rest are the bytes from cursor on;
//   - free_entry: the next entry to fill, table + TABLE_SIZE once the table
//     is full; previous_entry: the entry of the last code handled, none
//     before the first Clear code (see CodeEntry for the table).
// A fault leaves the code that caused it read but not handled: no entry
// defined for it, previous_entry that of the code before. When the codes
// widen and all that is left of the input is an end code at the width
// before, followed by zero bits, the run takes that as the end of the
// input: bits_left is then 0. After a full block nothing behind the last
// code handled is consumed, not even an end code that follows it.
std::int32_t decode_run(CodeStream* stream, std::uint8_t* out, std::int32_t n);

}  // namespace kestrune

#endif
