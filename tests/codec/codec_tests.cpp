// Tests of the codec on its own, for what the Python suite cannot see: the
// encoder's chunks, the refused small buffer, release_state on partly built
// states, the one decode_run per start, and streams that must come out the
// same byte for byte on every compiler and processor (checked against hashes
// taken on x86-64). Plain C++ with no Python, so it also runs under
// emulation for other processors.
//
// The encoder hands its output to emit_chunk, which the host defines; here
// the "chunk list" is a ChunkSink that keeps copies.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lzw.h"

using namespace kestrune;

namespace {

using Bytes = std::vector<std::uint8_t>;

int failures = 0;

void check(bool ok, const std::string& what) {
    if (!ok) {
        ++failures;
        std::fprintf(stderr, "FAIL: %s\n", what.c_str());
    }
}

struct ChunkSink {
    std::vector<Bytes> chunks;
    PyObject* as_list() { return reinterpret_cast<PyObject*>(this); }
};

Bytes joined(const ChunkSink& sink) {
    Bytes out;
    for (const Bytes& chunk : sink.chunks) out.insert(out.end(), chunk.begin(), chunk.end());
    return out;
}

// Encodes data through a buffer of `capacity` bytes in runs of at most
// `run` bytes, telling start_encoding the input's length when `tell_length`;
// the chunks land in sink.
void encode_into(ChunkSink& sink, const Bytes& data, std::int64_t capacity,
                 std::size_t run = SIZE_MAX, bool tell_length = false) {
    Bytes buffer(static_cast<std::size_t>(capacity));
    LzwState* state = new_state();
    CodeStream stream{state, buffer.data(), capacity, buffer.data(), 0};
    const auto length = tell_length ? static_cast<std::int64_t>(data.size()) : 0;
    check(start_encoding(&stream, length) == 1, "start_encoding takes a buffer of " +
                                                    std::to_string(capacity) + " bytes");
    for (std::size_t done = 0; done < data.size(); done += run) {
        const std::size_t piece = std::min(run, data.size() - done);
        check(encode_run(&stream, data.data() + done, static_cast<std::int32_t>(piece),
                         sink.as_list(), state) == 1,
              "encode_run");
    }
    check(finish_encoding(&stream, sink.as_list()) == 1, "finish_encoding");
    release_state(state);
}

Bytes encode(const Bytes& data, std::int64_t capacity = MAX_CHUNK_CAPACITY,
             bool tell_length = false) {
    ChunkSink sink;
    encode_into(sink, data, capacity, SIZE_MAX, tell_length);
    return joined(sink);
}

struct Decoded {
    Bytes bytes;
    DecodeFault fault;
};

// Decodes into an exactly sized block of n bytes.
Decoded decode(const Bytes& stream, std::int32_t n) {
    Bytes input(stream);
    Bytes out(static_cast<std::size_t>(n));
    const auto length = static_cast<std::int64_t>(input.size());
    CodeStream cs{new_state(), input.data(), length, input.data(), length};
    check(setup_decoder(&cs) == 1 && start_decoding(&cs) == 1, "decoder set-up");
    const std::int32_t unfilled = decode_run(&cs, out.data(), n);
    const DecodeFault fault = cs.state->fault;
    release_state(cs.state);
    if (unfilled == DECODE_FAULT) return {{}, fault};
    out.resize(static_cast<std::size_t>(n - unfilled));
    return {out, fault};
}

std::string hex(const Bytes& bytes) {
    std::string out;
    char digits[4];
    for (std::uint8_t b : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        out += digits;
    }
    return out;
}

// ---- inputs: deterministic, the same on every host ------------------------

struct Random {
    std::uint64_t state;
    std::uint32_t next() {  // xorshift64*
        state ^= state >> 12;
        state ^= state << 25;
        state ^= state >> 27;
        return static_cast<std::uint32_t>((state * 0x2545F4914F6CDD1DULL) >> 32);
    }
};

Bytes random_bytes(std::size_t n, std::uint64_t seed) {
    Random rng{seed};
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng.next());
    return out;
}

// A smooth ramp with a little noise: the statistics of 8-bit image rows.
Bytes image8(std::size_t n, std::uint64_t seed) {
    Random rng{seed};
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i)
        out[i] = static_cast<std::uint8_t>((i % 512) / 3 + rng.next() % 4);
    return out;
}

// 16-bit samples whose low byte is noise: long probe chains in the encoder.
Bytes image16(std::size_t n, std::uint64_t seed) {
    Random rng{seed};
    Bytes out(n);
    for (std::size_t i = 0; i + 1 < n; i += 2) {
        out[i] = static_cast<std::uint8_t>(rng.next());
        out[i + 1] = static_cast<std::uint8_t>(8 + (i / 1024) % 4);
    }
    return out;
}

Bytes words(std::size_t n, std::uint64_t seed) {
    static const char* const vocabulary[] = {"strip ", "image ", "code ", "width ", "table ",
                                             "clear ", "the ", "of ", "a ", "string\n"};
    Random rng{seed};
    Bytes out;
    while (out.size() < n) {
        const char* word = vocabulary[rng.next() % 10];
        out.insert(out.end(), word, word + std::strlen(word));
    }
    out.resize(n);
    return out;
}

Bytes literal_run(int n) {  // 0, 1, ..., n-1: no pair of neighbours repeats
    Bytes out(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    return out;
}

std::uint64_t fnv1a(const Bytes& bytes) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (std::uint8_t b : bytes) h = (h ^ b) * 0x100000001b3ULL;
    return h;
}

// ---- tests -----------------------------------------------------------------

void test_known_streams() {
    struct Case {
        const char* name;
        Bytes data;
        const char* stream;
    };
    const Case cases[] = {
        {"empty", {}, "8080"},
        {"one byte", {0x41}, "80106020"},
        {"two bytes", {0x41, 0x42}, "8010485010"},
        {"a string naming the entry being defined", {0x41, 0x42, 0x41, 0x42, 0x41, 0x42, 0x41},
         "80104850282404"},
        {"20 zeros", Bytes(20, 0), "80002050382416 0b01"},
    };
    for (const Case& c : cases) {
        std::string want(c.stream);
        want.erase(std::remove(want.begin(), want.end(), ' '), want.end());
        const Bytes stream = encode(c.data);
        check(hex(stream) == want, std::string(c.name) + ": stream " + hex(stream));
        const Decoded back = decode(stream, static_cast<std::int32_t>(c.data.size()) + 10);
        check(back.bytes == c.data, std::string(c.name) + ": decodes back");
    }
    // The last data code and the end code at 9 bits although the reader
    // has widened to 10: 256 codes of 9 bits, 288 bytes.
    const Bytes stream = encode(literal_run(254));
    check(stream.size() == 288, "254 literals: 288 bytes");
    check(decode(stream, 1000).bytes == literal_run(254), "254 literals decode back");
}

void test_chunks() {
    const Bytes data = image16(6000, 7);
    const Bytes whole = encode(data);
    for (std::int64_t capacity : {5, 6, 7, 64, 1000}) {
        ChunkSink sink;
        encode_into(sink, data, capacity, 1777);  // in runs, too
        const std::string at = " (capacity " + std::to_string(capacity) + ")";
        check(joined(sink) == whole, "chunks join to the stream of one buffer" + at);
        // A chunk leaves once the buffer is past flush_limit, so every chunk
        // but the last is longer than capacity - FLUSH_MARGIN, and no chunk
        // is longer than the buffer: the count follows from the capacity.
        const std::size_t count = sink.chunks.size();
        bool sizes_ok = true;
        for (std::size_t i = 0; i < count; ++i) {
            const auto len = static_cast<std::int64_t>(sink.chunks[i].size());
            sizes_ok &= len <= capacity && (i + 1 == count || len > capacity - FLUSH_MARGIN);
        }
        check(sizes_ok, "chunk sizes" + at);
        const auto total = static_cast<std::int64_t>(whole.size());
        const std::int64_t fewest = (total + capacity - 1) / capacity;
        const std::int64_t most = total / (capacity - FLUSH_MARGIN + 1) + 1;
        check(static_cast<std::int64_t>(count) >= fewest &&
                  static_cast<std::int64_t>(count) <= most,
              "chunk count " + std::to_string(count) + at);
    }
}

void test_small_buffer_refused() {
    for (std::int64_t capacity = 0; capacity < MIN_BUFFER_CAPACITY; ++capacity) {
        std::uint8_t buffer[8];
        LzwState* state = new_state();
        CodeStream stream{state, buffer, capacity, buffer, 0};
        check(start_encoding(&stream) == 0,
              "a buffer of " + std::to_string(capacity) + " bytes is refused");
        check(state->hash_table == nullptr, "a refused start allocates nothing");
        release_state(state);
    }
    check(hex(encode({0x41}, MIN_BUFFER_CAPACITY)) == "80106020",
          "the smallest buffer taken holds a whole stream");
    check(encoder_capacity(0) == MIN_BUFFER_CAPACITY && encoder_capacity(1000) == 1000 &&
              encoder_capacity(std::int64_t{1} << 40) == MAX_CHUNK_CAPACITY,
          "the module's buffer: the input's length, within the limits");
}

void test_release_partly_built_states() {
    // Each one frees exactly what is there; the sanitizer run sees any leak
    // or double free.
    release_state(nullptr);
    release_state(new_state());

    LzwState* encoder_only = new_state();
    std::uint8_t buffer[16];
    CodeStream es{encoder_only, buffer, sizeof buffer, buffer, 0};
    check(start_encoding(&es) == 1 && encoder_only->hash_table != nullptr &&
              encoder_only->code_table == nullptr,
          "an encoder state holds the hash table only");
    release_state(encoder_only);

    LzwState* decoder_only = new_state();
    std::uint8_t input[2] = {0x80, 0x80};
    CodeStream ds{decoder_only, input, 2, input, 2};
    check(setup_decoder(&ds) == 1 && decoder_only->code_table != nullptr &&
              decoder_only->hash_table == nullptr,
          "a decoder state holds the code table only");
    release_state(decoder_only);
}

void test_one_run_per_start() {
    const Bytes data = words(5000, 3);
    Bytes stream = encode(data);
    const auto length = static_cast<std::int64_t>(stream.size());
    CodeStream cs{nullptr, stream.data(), length, stream.data(), length};
    check(setup_decoder(&cs) == 1 && start_decoding(&cs) == 1, "set-up");

    // The first block ends inside the stream and is freed at once: a second
    // run that read strings from it would be a use after free.
    auto* first = new std::uint8_t[100];
    check(decode_run(&cs, first, 100) == 0, "the first run fills its block");
    check(Bytes(first, first + 100) == Bytes(data.begin(), data.begin() + 100),
          "the first run's bytes");
    delete[] first;

    Bytes second(200, 0xAA);
    check(decode_run(&cs, second.data(), 200) == DECODE_FAULT &&
              cs.state->fault == DecodeFault::not_started,
          "a second run without a start is refused");
    check(second == Bytes(200, 0xAA), "the refused run writes nothing");

    cs.cursor = cs.buffer;
    check(start_decoding(&cs) == 1, "a new start");
    Bytes again(data.size());
    check(decode_run(&cs, again.data(), static_cast<std::int32_t>(again.size())) == 0 &&
              again == data,
          "after a new start the state decodes the stream again");
    release_state(cs.state);
}

void test_faults() {
    struct Case {
        const char* name;
        Bytes stream;
        DecodeFault fault;
    };
    // Codes packed by hand at 9 bits: Clear is 1 0000 0000, end 1 0000 0001.
    const Case cases[] = {
        {"a data code before any Clear", {0x20, 0xC0, 0x40}, DecodeFault::no_clear_code},
        {"Clear, Clear", {0x80, 0x40, 0x00}, DecodeFault::bad_code_after_clear},
        {"Clear, 258", {0x80, 0x40, 0x80}, DecodeFault::bad_code_after_clear},
        {"Clear, A, 259", {0x80, 0x10, 0x60, 0x60}, DecodeFault::undefined_string},
    };
    for (const Case& c : cases) {
        const Decoded got = decode(c.stream, 100);
        check(got.fault == c.fault, std::string(c.name) + ": fault");
    }
}

// Hashes of the streams taken on x86-64: every other host must write the
// same bytes and read them back.
void test_same_bytes_on_every_host() {
    struct Case {
        const char* name;
        Bytes data;
        std::uint64_t hash;
    };
    const Case cases[] = {
        {"random", random_bytes(200000, 1), 0x5d0fa0109f7a1819ULL},
        {"image8", image8(300000, 2), 0x4e7fed7d2ab3990fULL},
        {"image16", image16(300000, 3), 0xa20a2254a9f4ed7eULL},
        {"words", words(300000, 4), 0x50c1a6798d682175ULL},
        {"zeros", Bytes(1 << 20, 0), 0x4031c01507bcff14ULL},
        {"literals", literal_run(256), 0x09ad6d9fe6c2c596ULL},
    };
    for (const Case& c : cases) {
        const Bytes stream = encode(c.data, 4096);
        char digits[32];
        std::snprintf(digits, sizeof digits, "%016llx",
                      static_cast<unsigned long long>(fnv1a(stream)));
        check(fnv1a(stream) == c.hash, std::string(c.name) + ": stream hash " + digits);
        // Told the length, the encoder starts on its full table: other slots, same bytes.
        check(encode(c.data, 4096, true) == stream,
              std::string(c.name) + ": the same stream when the length is known");
        const auto n = static_cast<std::int32_t>(c.data.size());
        check(decode(stream, n + 100).bytes == c.data, std::string(c.name) + ": decodes back");
        check(decode(stream, n / 3).bytes == Bytes(c.data.begin(), c.data.begin() + n / 3),
              std::string(c.name) + ": a block ending inside the stream");
    }
}


// ---- the state a run leaves -------------------------------------------------

struct SizedCode {
    unsigned code;
    unsigned width;
};

// Packs codes most significant bit first, zero bits up to the last byte.
Bytes pack(const std::vector<SizedCode>& codes) {
    Bytes out;
    std::uint64_t bits = 0;
    int count = 0;
    for (const SizedCode& c : codes) {
        bits = bits << c.width | c.code;
        count += static_cast<int>(c.width);
        while (count >= 8) {
            count -= 8;
            out.push_back(static_cast<std::uint8_t>(bits >> count));
        }
    }
    if (count > 0) out.push_back(static_cast<std::uint8_t>(bits << (8 - count)));
    return out;
}

// The codes at the reader's widths: 9 bits after a Clear, one bit more once
// the reader's next free entry lies beyond entry 510, 1022 and 2046. The
// reader defines an entry for every data code but the first after a Clear,
// until the table is full.
std::vector<SizedCode> at_reader_widths(const std::vector<unsigned>& codes) {
    std::vector<SizedCode> sized;
    unsigned width = MIN_WIDTH;
    int free_entry = FIRST_CODE;
    bool after_clear = false;
    for (unsigned code : codes) {
        sized.push_back({code, width});
        if (code == CLEAR_CODE) {
            width = MIN_WIDTH;
            free_entry = FIRST_CODE;
            after_clear = true;
        } else if (code != END_CODE && !after_clear && free_entry < TABLE_SIZE) {
            ++free_entry;
            if (free_entry > (1 << width) - 2 && width < MAX_WIDTH) ++width;
        } else {
            after_clear = false;
        }
    }
    return sized;
}

Bytes pack_reader_codes(const std::vector<unsigned>& codes) { return pack(at_reader_widths(codes)); }

// What decode_run leaves, worked out the plain way: a code at a time, the
// strings as byte vectors.
struct Walk {
    Bytes out;
    DecodeFault fault = DecodeFault::none;
    unsigned width = MIN_WIDTH;
    std::int64_t bits_left = 0;
    int free_entry = FIRST_CODE;
    int previous = -1;          // none before the first Clear code
    bool narrow_end = false;    // stopped at an end code one bit narrower
    std::vector<Bytes> strings;  // by entry
    std::vector<int> prefix;     // by entry: the entry without the last byte
};

Walk walk(const Bytes& stream, std::int32_t n) {
    Walk w;
    w.strings.resize(TABLE_SIZE);
    w.prefix.assign(TABLE_SIZE, -1);
    for (unsigned b = 0; b < 256; ++b) w.strings[b] = Bytes{static_cast<std::uint8_t>(b)};
    const auto total = static_cast<std::int64_t>(8 * stream.size());
    std::int64_t pos = 0;
    auto read = [&](unsigned width) {
        unsigned code = 0;
        for (unsigned i = 0; i < width; ++i, ++pos)
            code = code << 1 | ((stream[static_cast<std::size_t>(pos >> 3)] >> (7 - (pos & 7))) & 1u);
        return code;
    };
    auto rest_is_zero = [&] {
        for (std::int64_t p = pos; p < total; ++p)
            if ((stream[static_cast<std::size_t>(p >> 3)] >> (7 - (p & 7))) & 1u) return false;
        return true;
    };
    const auto limit = static_cast<std::size_t>(std::max(n, 0));
    bool widened = false;
    while (w.out.size() < limit && total - pos >= w.width) {
        const unsigned code = read(w.width);
        const bool after_widening = widened;
        widened = false;
        if (after_widening && code == (END_CODE << 1) && rest_is_zero()) {
            w.narrow_end = true;
            pos = total;
            break;
        }
        if (code == END_CODE) break;
        if (code == CLEAR_CODE) {
            w.free_entry = FIRST_CODE;
            w.width = MIN_WIDTH;
            if (total - pos < MIN_WIDTH) break;
            const unsigned first = read(MIN_WIDTH);
            if (first == END_CODE) break;
            if (first >= 256) {
                w.fault = DecodeFault::bad_code_after_clear;
                break;
            }
            w.out.push_back(static_cast<std::uint8_t>(first));
            w.previous = static_cast<int>(first);
            continue;
        }
        if (w.previous < 0) {
            w.fault = DecodeFault::no_clear_code;
            break;
        }
        if (w.free_entry == TABLE_SIZE) {
            w.fault = DecodeFault::table_full;
            break;
        }
        if (code > static_cast<unsigned>(w.free_entry)) {
            w.fault = DecodeFault::undefined_string;
            break;
        }
        Bytes defined = w.strings[static_cast<std::size_t>(w.previous)];
        defined.push_back(code == static_cast<unsigned>(w.free_entry) ? defined[0]
                                                                       : w.strings[code][0]);
        w.strings[static_cast<std::size_t>(w.free_entry)] = defined;
        w.prefix[static_cast<std::size_t>(w.free_entry)] = w.previous;
        ++w.free_entry;
        if (w.free_entry > (1 << w.width) - 2 && w.width < MAX_WIDTH) {
            ++w.width;
            widened = true;
        }
        w.previous = static_cast<int>(code);
        const Bytes& string = w.strings[code];
        const std::size_t take = std::min(string.size(), limit - w.out.size());
        w.out.insert(w.out.end(), string.begin(), string.begin() + static_cast<std::ptrdiff_t>(take));
    }
    w.bits_left = total - pos;
    return w;
}

// Decodes `stream` into n bytes with the entries from FIRST_CODE on filled
// with `poison` first, as a reused block of memory could hold anything, and
// checks the result and every field the run leaves against walk().
void check_run(const std::string& name, const Bytes& stream, std::int32_t n,
               std::uint8_t poison) {
    const std::string at = name + " (n " + std::to_string(n) + ", poison " +
                           std::to_string(poison) + "): ";
    const Walk want = walk(stream, n);
    Bytes input(stream);
    Bytes out(static_cast<std::size_t>(n) + 1, 0xEE);
    const auto length = static_cast<std::int64_t>(input.size());
    CodeStream cs{new_state(), input.data(), length, input.data(), length};
    check(setup_decoder(&cs) == 1 && start_decoding(&cs) == 1, at + "set-up");
    LzwState* state = cs.state;
    CodeEntry* table = state->code_table;
    std::memset(static_cast<void*>(table + FIRST_CODE), poison,
                (TABLE_SIZE - FIRST_CODE) * sizeof(CodeEntry));
    const std::int32_t unfilled = decode_run(&cs, out.data(), n);

    if (want.fault != DecodeFault::none) {
        check(unfilled == DECODE_FAULT && state->fault == want.fault, at + "the fault");
    } else {
        check(unfilled == n - static_cast<std::int32_t>(want.out.size()) &&
                  state->fault == DecodeFault::none,
              at + "the unfilled count");
        check(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(want.out.size())) ==
                      want.out &&
                  out[static_cast<std::size_t>(n)] == 0xEE,
              at + "the bytes");
    }
    const auto width = static_cast<std::int32_t>(want.width);
    check(state->width == want.width && state->width_mask == (1 << width) - 1 &&
              state->width_limit_entry == table + ((1 << width) - 2),
          at + "width " + std::to_string(state->width) + ", want " + std::to_string(width));
    check(state->bits_left == want.bits_left, at + "bits_left");
    const std::int64_t bytes_left = want.bits_left / 8;
    const int bits_waiting = static_cast<int>(want.bits_left % 8);
    const std::uint32_t waiting_bits =
        bits_waiting == 0 ? 0
                          : input[static_cast<std::size_t>(length - bytes_left - 1)] &
                                ((1u << bits_waiting) - 1);
    check(cs.cursor == input.data() + (length - bytes_left) && state->bit_count == bits_waiting &&
              state->bit_buffer == waiting_bits,
          at + "cursor, bit_count and bit_buffer");
    check(state->free_entry == table + want.free_entry, at + "free_entry");
    check(state->previous_entry == (want.previous < 0 ? nullptr : table + want.previous),
          at + "previous_entry");

    bool bytes_ok = true;
    for (unsigned b = 0; b < 256; ++b)
        bytes_ok &= table[b].length() == 1 && table[b].first() == b && table[b].value() == b &&
                    table[b].next() == CodeEntry::NO_NEXT;
    check(bytes_ok && table[CLEAR_CODE].length() == 0 && table[END_CODE].length() == 0,
          at + "entries 0..257");
    bool strings_ok = true;
    for (int e = FIRST_CODE; e < want.free_entry; ++e) {
        const CodeEntry& entry = table[e];
        const Bytes& string = want.strings[static_cast<std::size_t>(e)];
        strings_ok &= entry.length() == string.size() && entry.first() == string.front() &&
                      entry.value() == string.back() &&
                      entry.next() == static_cast<unsigned>(want.prefix[static_cast<std::size_t>(e)]);
    }
    check(strings_ok, at + "the entries of the epoch");
    release_state(state);
}

void check_runs(const std::string& name, const Bytes& stream, const std::vector<std::int32_t>& sizes) {
    for (std::int32_t n : sizes)
        for (unsigned poison : {0x00u, 0xFFu, 0x5Au})
            check_run(name, stream, n, static_cast<std::uint8_t>(poison));
}

// Block sizes that stop a run everywhere of interest in a stream decoding
// to `length` bytes: nothing, one byte, inside, exactly full, beyond.
std::vector<std::int32_t> sizes_for(std::size_t length) {
    const auto n = static_cast<std::int32_t>(length);
    return {0, 1, 2, n / 7, n / 3, n / 2 + 1, n - 1, n, n + 1, n + 100};
}

// Lengths of random_bytes(., 9) whose streams end one bit narrow at 11 and 12 bits.
constexpr std::size_t NARROW11 = 768, NARROW12 = 1814;

// Busy data, then a run long enough for strings of hundreds of bytes that
// widen the codes twice while the run goes on. Not of zeros, so that an
// entry whose value was never set shows.
Bytes image8_then_run() {
    Bytes bytes = image8(30000, 6);
    bytes.resize(bytes.size() + 600000, 0xC3);
    return bytes;
}

// Blocks of every size over a stream that fills its table: wherever a block
// ends, the loops near its end meet each change of width and the full
// table at every place of their groups of codes.
void test_every_block_size() {
    const Bytes data = image8(9000, 11);
    const Bytes stream = encode(data);
    bool ok = true;
    for (std::size_t n = 1; n <= data.size(); ++n) {
        const Decoded got = decode(stream, static_cast<std::int32_t>(n));
        ok &= got.fault == DecodeFault::none &&
              got.bytes == Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    }
    check(ok, "image8(9000): a block of every size gets the data's first bytes");
}

void test_state_after_runs() {
    // Encoded data: the end code, full blocks and blocks ending inside
    // strings, after widths of 10, 11 and 12 bits and table resets.
    struct Data {
        const char* name;
        Bytes bytes;
    };
    const Data data[] = {
        {"words", words(40000, 5)},
        {"image8", image8(30000, 6)},
        {"random", random_bytes(12000, 7)},
        {"zeros", Bytes(100000, 0)},
        {"image8, then a run", image8_then_run()},
    };
    for (const Data& d : data) check_runs(d.name, encode(d.bytes), sizes_for(d.bytes.size()));

    // Every block size over a stream that widens to 10 bits.
    const Bytes text = words(1500, 8);
    const Bytes text_stream = encode(text);
    check(walk(text_stream, 2000).width == 10, "words(1500) widens to 10 bits");
    for (std::int32_t n = 0; n <= static_cast<std::int32_t>(text.size()) + 2; ++n)
        check_run("words(1500)", text_stream, n, 0xFF);

    // End codes one bit narrower than the reader's width, at each widening.
    // The writer's first epoch reaches 10 bits after exactly 256 codes of 9
    // bits, with no zero bit behind its end code: there the input runs out.
    // A later epoch, after a Clear in the middle of a byte, leaves zero bits.
    std::vector<unsigned> second_epoch{CLEAR_CODE, 65, CLEAR_CODE};
    for (unsigned b = 0; b < 254; ++b) second_epoch.push_back(b);
    std::vector<SizedCode> narrow10 = at_reader_widths(second_epoch);
    narrow10.push_back({END_CODE, MIN_WIDTH});
    Bytes narrow10_bytes{65};
    narrow10_bytes.insert(narrow10_bytes.end(), 254, 0);
    for (unsigned b = 0; b < 254; ++b) narrow10_bytes[1 + b] = static_cast<std::uint8_t>(b);
    // A run of one byte from the first code, each code naming the entry
    // being defined, up to the widening to 10 bits; then the end code at 9
    // bits.
    std::vector<unsigned> one_byte_run{CLEAR_CODE, 65, CLEAR_CODE, 0xC3};
    for (unsigned c = FIRST_CODE; c <= 510; ++c) one_byte_run.push_back(c);
    std::vector<SizedCode> one_byte_run_codes = at_reader_widths(one_byte_run);
    one_byte_run_codes.push_back({END_CODE, MIN_WIDTH});
    Bytes one_byte_run_bytes(1 + 254 * 255 / 2, 0xC3);
    one_byte_run_bytes[0] = 65;
    struct Narrow {
        const char* name;
        Bytes stream;
        Bytes bytes;
        unsigned width;
        bool zero_bits_behind;
    };
    const Narrow narrow[] = {
        {"254 literals", encode(literal_run(254)), literal_run(254), 10, false},
        {"a second epoch of 254 literals", pack(narrow10), narrow10_bytes, 10, true},
        {"a run of one byte to 10 bits", pack(one_byte_run_codes), one_byte_run_bytes, 10, true},
        {"random(NARROW11)", encode(random_bytes(NARROW11, 9)), random_bytes(NARROW11, 9), 11,
         true},
        {"random(NARROW12)", encode(random_bytes(NARROW12, 9)), random_bytes(NARROW12, 9), 12,
         true},
    };
    for (const Narrow& c : narrow) {
        const Walk w = walk(c.stream, static_cast<std::int32_t>(c.bytes.size()) + 10);
        check(w.narrow_end == c.zero_bits_behind && w.width == c.width && w.out == c.bytes,
              std::string(c.name) + ": ends with a narrow end code");
        check_runs(c.name, c.stream, sizes_for(c.bytes.size()));
    }

    // A full table: 3838 definitions after the first code, then Clear and
    // end still decode and any data code faults.
    std::vector<unsigned> codes{CLEAR_CODE};
    for (int i = 0; i < TABLE_SIZE - FIRST_CODE + 1; ++i) codes.push_back(static_cast<unsigned>(i % 256));
    std::vector<unsigned> then_data = codes, then_clear = codes;
    then_data.push_back(7);
    then_clear.insert(then_clear.end(), {CLEAR_CODE, 65, 66, END_CODE});
    check(walk(pack_reader_codes(then_data), 1 << 20).fault == DecodeFault::table_full,
          "a data code after a full table faults");
    check_runs("a data code after a full table", pack_reader_codes(then_data), {100, 3839, 3840, 5000});
    check_runs("Clear after a full table", pack_reader_codes(then_clear), {3840, 3841, 3842, 5000});

    // Faults, and streams that stop before any string.
    const std::vector<std::vector<unsigned>> broken = {
        {65, CLEAR_CODE},                                  // no Clear first
        {CLEAR_CODE, CLEAR_CODE},                          // Clear, Clear
        {CLEAR_CODE, 258},                                 // Clear, string
        {CLEAR_CODE, 65, 66, 260},                         // beyond the next free entry
        {CLEAR_CODE, 65, 66, 259, 259, 4000},              // far beyond it
        {CLEAR_CODE, 65, 66, CLEAR_CODE, 67, 259},         // an entry of the epoch before
        {CLEAR_CODE, 65, 66, 258, 261, END_CODE},          // a code naming the entry being defined
        {END_CODE},
        {CLEAR_CODE, END_CODE},
        {CLEAR_CODE},
    };
    for (const auto& stream_codes : broken) {
        std::string name = "codes";
        for (unsigned c : stream_codes) name += " " + std::to_string(c);
        check_runs(name, pack_reader_codes(stream_codes), {0, 1, 3, 100});
    }
}
}  // namespace

int kestrune::emit_chunk(CodeStream* stream, PyObject* chunk_list) {
    stream->count = stream->cursor - stream->buffer;
    reinterpret_cast<ChunkSink*>(chunk_list)->chunks.emplace_back(stream->buffer, stream->cursor);
    return 1;
}

int main() {
    test_known_streams();
    test_chunks();
    test_small_buffer_refused();
    test_release_partly_built_states();
    test_one_run_per_start();
    test_faults();
    test_same_bytes_on_every_host();
    test_state_after_runs();
    test_every_block_size();
    if (failures != 0) {
        std::fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    std::printf("codec tests: all passed\n");
    return 0;
}
