// libFuzzer harness for the decoder alone: arbitrary bytes, arbitrary output
// size, no Python.
//
// Input: 3 bytes of output size (little endian, taken modulo 2^18), then the
// code stream. The stream is decoded twice, into a block of that size and
// into a larger one, each an exactly sized heap block (so that AddressSanitizer
// sees any read past the stream and any write past the block) and each filled
// with a different byte beforehand, as are the code table's entries from
// FIRST_CODE on (so that output made from bytes or entries the decoder never
// wrote would differ between the two). What must hold:
//   - decode_run returns a count of unfilled bytes in [0, n], or DECODE_FAULT
//     with the fault kind set (and no kind set otherwise);
//   - the stream is not written to;
//   - both decodes agree: the smaller block holds a prefix of the larger
//     block's output; a stream that ends early ends at the same byte in both;
//     a fault in the smaller block is a fault in the larger one, of the same
//     kind; a fault in the larger block only means the smaller one filled up.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lzw.h"

using namespace kestrune;

namespace {

constexpr std::int32_t MAX_OUTPUT = 1 << 18;

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "decode_fuzzer: %s\n", what);
    std::abort();
}

struct Decoded {
    std::int32_t result;  // decode_run's return value
    DecodeFault fault;
    bool refused;  // start_decoding refused the stream (bit-reversed form)
    std::unique_ptr<std::uint8_t[]> out;
};

Decoded decode(const std::uint8_t* stream, std::size_t length, std::int32_t n,
               std::uint8_t fill) {
    // Exactly sized copies: a read one byte past the stream or a write one
    // byte past the block lands in a redzone.
    std::unique_ptr<std::uint8_t[]> input(new std::uint8_t[length]);
    if (length > 0) std::memcpy(input.get(), stream, length);
    Decoded d{0, DecodeFault::none, false,
              std::unique_ptr<std::uint8_t[]>(new std::uint8_t[static_cast<std::size_t>(n)])};
    std::memset(d.out.get(), fill, static_cast<std::size_t>(n));

    CodeStream cs{new_state(), input.get(), static_cast<std::int64_t>(length), input.get(),
                  static_cast<std::int64_t>(length)};
    if (cs.state == nullptr || !setup_decoder(&cs)) fail("out of memory");
    // The entries from FIRST_CODE on start out as whatever the allocator
    // left there. Filled like the block here, a string or length the run
    // read from an entry it never defined would tell the two decodes apart.
    std::memset(static_cast<void*>(cs.state->code_table + FIRST_CODE), fill,
                (TABLE_SIZE - FIRST_CODE) * sizeof(CodeEntry));
    if (!start_decoding(&cs)) {
        if (!(length >= 2 && stream[0] == 0 && (stream[1] & 1) != 0))
            fail("start_decoding refused a stream not of the bit-reversed form");
        d.refused = true;
    } else {
        d.result = decode_run(&cs, d.out.get(), n);
        d.fault = cs.state->fault;
        if (d.result == DECODE_FAULT) {
            if (d.fault == DecodeFault::none) fail("fault without a fault kind");
        } else {
            if (d.result < 0 || d.result > n) fail("unfilled count outside [0, n]");
            if (d.fault != DecodeFault::none) fail("fault kind set without a fault");
        }
    }
    release_state(cs.state);
    if (length > 0 && std::memcmp(input.get(), stream, length) != 0)
        fail("the decoder wrote into its input");
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::int32_t n =
        static_cast<std::int32_t>((data[0] | (data[1] << 8) | (data[2] << 16)) % MAX_OUTPUT);
    const std::uint8_t* stream = data + 3;
    const std::size_t length = size - 3;

    const Decoded small = decode(stream, length, n, 0x00);
    const std::int32_t big_n = 2 * n + 64;
    const Decoded big = decode(stream, length, big_n, 0xFF);
    if (small.refused != big.refused) fail("refused once only");
    if (small.refused) return 0;

    const bool small_fault = small.result == DECODE_FAULT;
    const bool big_fault = big.result == DECODE_FAULT;
    if (small_fault) {
        if (!big_fault) fail("a fault in the small block only");
        if (small.fault != big.fault) fail("fault kinds differ");
        return 0;
    }
    const std::int32_t small_filled = n - small.result;
    if (big_fault) {
        if (small_filled != n) fail("a fault in the large block after the stream ended");
        return 0;
    }
    const std::int32_t big_filled = big_n - big.result;
    if (small_filled < n && big_filled != small_filled)
        fail("the stream ended at different bytes");
    if (small_filled == n && big_filled < n) fail("the large block holds less");
    if (std::memcmp(small.out.get(), big.out.get(), static_cast<std::size_t>(small_filled)) != 0)
        fail("the two blocks disagree");
    return 0;
}
