// Fuzzes skerry-translate's reading of a program: any bytes as a DOL, and for every one it takes,
// function discovery (branches, jump tables, code pointers) and the C++ it writes.
#include "translate.h"

#include <stdio.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    translate_state state;
    std::string error;
    if (!translate_parse_dol(std::vector<uint8_t>(data, data + size), "fuzz.dol", &state.program, &error)) {
        if (error.empty())
            __builtin_trap(); // a refusal always says why
        return 0;
    }
    translate_discover(&state);
    FILE *out = fopen("/dev/null", "w");
    if (!out)
        return 0;
    translate_options options;
    options.dol = "fuzz.dol";
    size_t translated = 0;
    if (!translate_write_source(out, state, options, &translated) || translated > state.functions.size())
        __builtin_trap();
    fclose(out);
    return 0;
}
