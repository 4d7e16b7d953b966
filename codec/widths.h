// One dispatch from the code width in force to code compiled for it, shared
// by the encoder and the decoder: their inner loops are templates on the
// width, so that shifts and masks are constants and the loop's state fits
// the registers, and each picks its copy here.
#ifndef KESTRUNE_CODEC_WIDTHS_H
#define KESTRUNE_CODEC_WIDTHS_H

#include <type_traits>

#include "lzw.h"

namespace kestrune {

// The width as a type: f's parameter, whose ::value is usable as a template
// argument, e.g. `[&](auto w) { return loop<decltype(w)::value>(...); }`.
template <unsigned Width>
using CodeWidth = std::integral_constant<unsigned, Width>;

static_assert(MIN_WIDTH == 9 && MAX_WIDTH == 12, "one case per code width");

// Returns f(CodeWidth<width>{}) for a width of MIN_WIDTH..MAX_WIDTH; f gives
// the same type for every width. The coders never hold another width; were
// one to reach here, it would run as MAX_WIDTH, whose copy reads and writes
// the most bits and stays inside every table.
template <typename F>
inline decltype(auto) at_code_width(unsigned width, F&& f) {
    switch (width) {
        case 9: return f(CodeWidth<9>{});
        case 10: return f(CodeWidth<10>{});
        case 11: return f(CodeWidth<11>{});
        default: return f(CodeWidth<12>{});
    }
}

}  // namespace kestrune

#endif
