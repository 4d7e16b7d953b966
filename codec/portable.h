// Everything compiler- or processor-specific that the codec uses, in one
// place: the rest of codec/ is plain C++17.
//
// - KESTRUNE_NOINLINE: keeps a function out of line (a hint to the optimiser,
//   never needed for correctness).
// - KESTRUNE_ALWAYS_INLINE: asks for a function or lambda to be inlined at
//   every call, for a step the optimiser would otherwise call four times
//   (a hint; where there is no such attribute it is left to the optimiser).
// - KESTRUNE_LIKELY(c), KESTRUNE_UNLIKELY(c): c, with a hint that it is
//   mostly true or rarely true, so that the optimiser gives the common path
//   the registers and the straight-line code.
// - load_be64: the 8 bytes at p as one big-endian number, the byte order of
//   the code stream (packed most significant bit first), on any host.
// - store_be64: the other way: word into the 8 bytes at p, most significant
//   byte first.
//
// Branches for GCC and Clang, for MSVC, and a plain fallback for the rest.
#ifndef KESTRUNE_CODEC_PORTABLE_H
#define KESTRUNE_CODEC_PORTABLE_H

#include <cstdint>
#include <cstring>

#if defined(_MSC_VER) && !defined(__clang__)
#include <stdlib.h>  // _byteswap_uint64
#endif

#if defined(__GNUC__) || defined(__clang__)
#define KESTRUNE_NOINLINE __attribute__((noinline))
#define KESTRUNE_ALWAYS_INLINE __attribute__((always_inline))
#define KESTRUNE_LIKELY(c) __builtin_expect(!!(c), 1)
#define KESTRUNE_UNLIKELY(c) __builtin_expect(!!(c), 0)
#elif defined(_MSC_VER)
#define KESTRUNE_NOINLINE __declspec(noinline)
#define KESTRUNE_ALWAYS_INLINE
#define KESTRUNE_LIKELY(c) (c)
#define KESTRUNE_UNLIKELY(c) (c)
#else
#define KESTRUNE_NOINLINE
#define KESTRUNE_ALWAYS_INLINE
#define KESTRUNE_LIKELY(c) (c)
#define KESTRUNE_UNLIKELY(c) (c)
#endif

namespace kestrune {

// The host's byte order where the compiler tells it; MSVC targets only
// little-endian processors. Elsewhere it stays unknown and loads assemble
// their bytes one by one, which is right on every host.
#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__) && \
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define KESTRUNE_LITTLE_ENDIAN 1
#elif defined(__BYTE_ORDER__) && defined(__ORDER_BIG_ENDIAN__) && \
    __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define KESTRUNE_BIG_ENDIAN 1
#elif defined(_MSC_VER)
#define KESTRUNE_LITTLE_ENDIAN 1
#endif

inline std::uint64_t load_be64(const std::uint8_t* p) {
#if defined(KESTRUNE_BIG_ENDIAN)
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);  // an unaligned load, without UB
    return word;
#elif defined(KESTRUNE_LITTLE_ENDIAN) && (defined(__GNUC__) || defined(__clang__))
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return __builtin_bswap64(word);
#elif defined(KESTRUNE_LITTLE_ENDIAN) && defined(_MSC_VER)
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    return _byteswap_uint64(word);
#else
    std::uint64_t word = 0;
    for (int i = 0; i < 8; ++i) word = (word << 8) | p[i];
    return word;
#endif
}

inline void store_be64(std::uint8_t* p, std::uint64_t word) {
#if defined(KESTRUNE_BIG_ENDIAN)
    std::memcpy(p, &word, sizeof word);
#elif defined(KESTRUNE_LITTLE_ENDIAN) && (defined(__GNUC__) || defined(__clang__))
    word = __builtin_bswap64(word);
    std::memcpy(p, &word, sizeof word);
#elif defined(KESTRUNE_LITTLE_ENDIAN) && defined(_MSC_VER)
    word = _byteswap_uint64(word);
    std::memcpy(p, &word, sizeof word);
#else
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<std::uint8_t>(word);
        word >>= 8;
    }
#endif
}

}  // namespace kestrune

#endif
