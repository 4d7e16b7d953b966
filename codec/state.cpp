// Creation and release of the codec state shared by both directions.
#include <cstdlib>

#include "lzw.h"

namespace kestrune {

LzwState* new_state() {
    // calloc leaves both tables empty and every field zero; the start
    // operation of the direction in use sets the fields it needs.
    return static_cast<LzwState*>(std::calloc(1, sizeof(LzwState)));
}

void release_state(LzwState* state) {
    if (state == nullptr) return;
    std::free(state->code_table);
    std::free(state->hash_table);
    std::free(state);
}

}  // namespace kestrune
