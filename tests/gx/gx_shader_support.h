// What the shader tests, the shader fuzz target and the shader benchmark share: random register
// states biased to the values that change the shaders, the preamble the renderer puts before
// stage text, compiling with libshaderc in process, SPIRV-Tools validation, and reading the
// location and size of every stage input and output from the SPIR-V.
#pragma once

#include "gx/gx.h"

#include <shaderc/shaderc.h>
#include <spirv-tools/libspirv.h>

#include <stdint.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

// ---- random register states ----

// Choices come from the bytes first (a fuzz input), then from a xorshift generator.
struct gx_shader_random {
    const uint8_t *data;
    size_t size;
    size_t at;
    uint64_t state;
};

// Packs four bytes high byte first, so fuzz bytes 01 02 03 04 give 0x01020304. Each byte comes
// from `data` until `at` reaches `size`, then from one xorshift step (shifts 13, 7, 17) taking
// bits 24 to 31 of `state`. A word that starts near the end of the input mixes its last bytes with
// generated ones.
inline uint32_t gx_shader_random_word(gx_shader_random *r) {
    uint32_t value = 0;
    for (int i = 0; i < 4; i++) {
        uint32_t byte;
        if (r->at < r->size) {
            byte = r->data[r->at++];
        } else {
            r->state ^= r->state << 13;
            r->state ^= r->state >> 7;
            r->state ^= r->state << 17;
            byte = (uint32_t)(r->state >> 24) & 0xFF;
        }
        value = value << 8 | byte;
    }
    return value;
}

// `bound` must be nonzero, since the remainder by zero is undefined.
inline uint32_t gx_shader_random_below(gx_shader_random *r, uint32_t bound) { return gx_shader_random_word(r) % bound; }

// `bits` must stay below 32 for the shift to be defined; 24 gives the mask 0xFFFFFF.
inline uint32_t gx_shader_random_bits(gx_shader_random *r, int bits) { return gx_shader_random_word(r) & ((1u << bits) - 1); }

// True when a draw from 0 to 99 falls under `percent`, so 30 is true for 30 of the 100 residues.
inline bool gx_shader_random_chance(gx_shader_random *r, uint32_t percent) { return gx_shader_random_below(r, 100) < percent; }

// Returns the IEEE bit pattern, not the float. Seven draws in ten pick one of the eight listed
// values. The rest read a signed word as 16.16 fixed point, so 0x00018000 gives 1.5.
inline uint32_t gx_shader_random_float(gx_shader_random *r) {
    static const float values[] = {0.0f, 1.0f, -1.0f, 0.5f, 2.0f, -0.25f, 100.0f, 1e-6f};
    float value = gx_shader_random_chance(r, 70) ? values[gx_shader_random_below(r, 8)]
                                                 : (float)(int32_t)gx_shader_random_word(r) / 65536.0f;
    uint32_t bits;
    memcpy(&bits, &value, 4);
    return bits;
}

// Replaces `count` bits starting at bit `first` with `field` and drops any higher bits of `field`;
// value 0, first 7, count 3 and field 5 give 0x280. The generator is not read.
inline uint32_t gx_shader_random_field(gx_shader_random *r, uint32_t value, int first, int count, uint32_t field) {
    uint32_t mask = ((1u << count) - 1) << first;
    (void)r;
    return (value & ~mask) | ((field << first) & mask);
}

// Stage combiners, orders, indirect commands and konst selections.
inline void gx_shader_random_stages(gx_shader_random *r) {
    // Each of the sixteen stages gets a colour word at 0xC0 + 2s and an alpha word at 0xC1 + 2s.
    // The register at 0x10 + s is zero in 60 of 100 draws.
    for (uint32_t s = 0; s < 16; s++) {
        uint32_t color = gx_shader_random_bits(r, 24), alpha = gx_shader_random_bits(r, 24);
        if (gx_shader_random_chance(r, 30))
            color |= 3u << 16;  // compare mode
        if (gx_shader_random_chance(r, 30))
            alpha |= 3u << 16;
        gx.bp[0xC0 + 2 * s] = color;
        gx.bp[0xC1 + 2 * s] = alpha;
        gx.bp[0x10 + s] = gx_shader_random_chance(r, 60) ? 0 : gx_shader_random_bits(r, 21);
    }
    for (uint32_t i = 0; i < 8; i++) {
        uint32_t order = gx_shader_random_bits(r, 24);
        // Bits 7 to 9 and 19 to 21 are rewritten with a value from 0 to 7 that is drawn separately
        // from the rest of the word.
        order = gx_shader_random_field(r, order, 7, 3, gx_shader_random_below(r, 8));
        order = gx_shader_random_field(r, order, 19, 3, gx_shader_random_below(r, 8));
        gx.bp[0x28 + i] = order;
        gx.bp[0xF6 + i] = gx_shader_random_bits(r, 24);
    }
}

inline void gx_shader_random_bp(gx_shader_random *r) {
    // Bits 0 to 3 hold a value below 9, bits 10 to 13 one below 16, and bits 16 to 18 one below 5;
    // bit 19 is set in one draw in ten.
    uint32_t mode = gx_shader_random_below(r, 9) | gx_shader_random_below(r, 16) << 10 | gx_shader_random_below(r, 5) << 16;
    if (gx_shader_random_chance(r, 10))
        mode |= 1u << 19;
    gx.bp[0x00] = mode;
    for (uint32_t reg = 0x06; reg <= 0x0E; reg++)
        gx.bp[reg] = gx_shader_random_bits(r, 24);
    for (uint32_t reg = 0x25; reg <= 0x27; reg++)
        gx.bp[reg] = gx_shader_random_bits(r, 24);
    for (uint32_t reg = 0x30; reg <= 0x3F; reg++)
        gx.bp[reg] = gx_shader_random_bits(r, 16);
    for (uint32_t reg : {0x40u, 0x41u, 0x42u, 0x43u, 0xE8u, 0xE9u, 0xEAu, 0xEBu, 0xECu, 0xEDu, 0xEEu, 0xEFu, 0xF0u, 0xF2u,
                         0xF3u, 0xF4u, 0xF5u})
        gx.bp[reg] = gx_shader_random_bits(r, 24);
    gx.bp[0xF1] = gx_shader_random_bits(r, 21) | gx_shader_random_below(r, 8) << 21;
    // 0xF0 was already filled by the list above, so this later write replaces it with a value
    // below 40.
    gx.bp[0xF0] = gx_shader_random_below(r, 40);
    for (uint32_t map = 0; map < 4; map++) {
        gx.bp[0x80 + map] = gx_shader_random_bits(r, 24);
        gx.bp[0xA0 + map] = gx_shader_random_bits(r, 24);
        gx.bp[0x88 + map] = gx_shader_random_bits(r, 24);
        gx.bp[0xA8 + map] = gx_shader_random_bits(r, 24);
    }
    // Two banks of eight 24-bit words.
    for (uint32_t i = 0; i < 8; i++) {
        gx.tev_values[0][i] = gx_shader_random_bits(r, 24);
        gx.tev_values[1][i] = gx_shader_random_bits(r, 24);
    }
    // The stage registers are written after the general registers above.
    gx_shader_random_stages(r);
}

inline void gx_shader_random_xf(gx_shader_random *r) {
    // Only the values 0 to 3.
    gx.xf[0x1009] = gx_shader_random_below(r, 4);
    for (uint32_t reg = 0x100A; reg <= 0x100D; reg++)
        gx.xf[reg] = gx_shader_random_word(r);
    for (uint32_t reg = 0x100E; reg <= 0x1011; reg++)
        gx.xf[reg] = gx_shader_random_chance(r, 30) ? gx_shader_random_bits(r, 2) : gx_shader_random_bits(r, 15);
    gx.xf[0x1012] = gx_shader_random_bits(r, 1);
    for (uint32_t reg = 0x1020; reg <= 0x1025; reg++)
        gx.xf[reg] = gx_shader_random_float(r);
    gx.xf[0x1026] = gx_shader_random_bits(r, 1);
    gx.xf[0x103F] = gx_shader_random_below(r, 16);
    for (uint32_t n = 0; n < 8; n++) {
        uint32_t control = gx_shader_random_bits(r, 18);
        // Bits 4 to 6 are zero in half the draws, so that case comes up more often than a uniform
        // pick would give.
        uint32_t kind = gx_shader_random_chance(r, 50) ? 0 : gx_shader_random_below(r, 8);
        control = gx_shader_random_field(r, control, 4, 3, kind);
        // Bits 7 to 11 hold a value below 13 in 80 of 100 draws; otherwise any 5-bit value,
        // including 13 to 31.
        control = gx_shader_random_field(r, control, 7, 5, gx_shader_random_chance(r, 80) ? gx_shader_random_below(r, 13) : gx_shader_random_bits(r, 5));
        gx.xf[0x1040 + n] = control;
        gx.xf[0x1050 + n] = gx_shader_random_bits(r, 9);
    }
    // 0x500 to 0x607 is 264 words, each a float pattern.
    for (uint32_t word = 0x500; word < 0x608; word++)
        gx.xf[word] = gx_shader_random_float(r);
}

// Fills BP, XF, the colour registers, the vertex format of the last draw and the draw's
// expansion and frozen-plane state; returns whether the bounding box is tracked.
inline bool gx_shader_random_state(gx_shader_random *r) {
    // The order sets the registers first, then reads the written set through `gx_parse_bump`, then
    // sets the draw globals.
    gx_shader_random_bp(r);
    gx_shader_random_xf(r);
    // Bits 11 and 12 are random, and bit 9 is always set.
    gx.cp[0x50] = gx_shader_random_below(r, 4) << 11 | 1u << 9;
    gx.cp[0x70] = gx_shader_random_bits(r, 1) << 9;
    gx_parse_bump(&gx_cp_written);
    gx_last_draw_format = 0;
    gx_expanding = gx_shader_random_below(r, 3);
    gx_frozen_plane_known = gx_shader_random_chance(r, 50);
    // The bounding box is tracked in about one state in five.
    return gx_shader_random_chance(r, 20);
}

// ---- compiling and reading SPIR-V ----

#define GX_SHADER_PREAMBLE                                                                                              \
    "#version 450\n#define GX_VARYING(n) layout(location = n)\n#define GX_BLOCK(n) layout(std140, set = 0, binding = n)\n" \
    "#define GX_MAP(n) layout(set = 1, binding = n)\n#define GX_BOUNDING_BOX layout(std430, set = 2, binding = 0)\n"      \
    "#define GX_DEPTH(z, w) ((z) + (w))\n#define GX_EARLY_TESTS\n"

// Compiles stage text (kind 0 vertex, 1 fragment) after `preamble`; false with the compiler's
// messages in `error` when it does not compile or does not validate.
inline bool gx_shader_compile_after(const std::string &preamble, int kind, const char *text, std::vector<uint32_t> *words,
                                    std::string *error) {
    // The compiler, the options and the validation context are each created once, on the first
    // call, and every later call reuses them.
    static shaderc_compiler_t compiler = shaderc_compiler_initialize();
    static shaderc_compile_options_t options = [] {
        shaderc_compile_options_t made = shaderc_compile_options_initialize();
        // This Vulkan 1.1 target matches the environment the validator uses below.
        shaderc_compile_options_set_target_env(made, shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_1);
        return made;
    }();
    // Line numbers in compiler messages count the preamble's lines as well, since it comes before
    // the stage text.
    std::string full = preamble + text;
    shaderc_compilation_result_t result =
        shaderc_compile_into_spv(compiler, full.c_str(), full.size(), kind ? shaderc_glsl_fragment_shader : shaderc_glsl_vertex_shader,
                                 kind ? "fragment" : "vertex", "main", options);
    bool compiled = shaderc_result_get_compilation_status(result) == shaderc_compilation_status_success;
    // The result is released on both the failing and the succeeding path.
    if (!compiled) {
        *error = shaderc_result_get_error_message(result);
        shaderc_result_release(result);
        return false;
    }
    size_t bytes = shaderc_result_get_length(result);
    // The SPIR-V length is a whole number of 32-bit words, so dividing by four loses nothing.
    words->resize(bytes / 4);
    memcpy(words->data(), shaderc_result_get_bytes(result), bytes);
    shaderc_result_release(result);
    static spv_context context = spvContextCreate(SPV_ENV_VULKAN_1_1);
    spv_diagnostic diagnostic = nullptr;
    // `words` stays filled even when validation fails, and `error` is written only on failure.
    bool valid = spvValidateBinary(context, words->data(), words->size(), &diagnostic) == SPV_SUCCESS;
    if (!valid)
        *error = std::string("validation: ") + (diagnostic ? diagnostic->error : "");
    spvDiagnosticDestroy(diagnostic);
    return valid;
}

inline bool gx_shader_compile(int kind, const char *text, bool dual_source, std::vector<uint32_t> *words,
                              std::string *error) {
    // GX_NO_DUAL_SOURCE is defined only when `dual_source` is false.
    std::string preamble = std::string(GX_SHADER_PREAMBLE) + (dual_source ? "" : "#define GX_NO_DUAL_SOURCE\n");
    return gx_shader_compile_after(preamble, kind, text, words, error);
}

// Location -> component count of every variable of `storage` (1 Input, 3 Output) with a location.
inline std::map<uint32_t, uint32_t> gx_shader_interface(const std::vector<uint32_t> &words, uint32_t storage) {
    // Walks the instructions after the five-word header. In each instruction's first word, the low
    // 16 bits are the opcode and the high 16 bits are the word count.
    std::map<uint32_t, uint32_t> locations, pointee, components, result;
    std::map<uint32_t, uint32_t> pointer_class, variable_type;
    for (size_t at = 5; at < words.size();) {
        uint32_t opcode = words[at] & 0xFFFF, count = words[at] >> 16;
        // A zero count would never advance `at`, so the walk stops there.
        if (count == 0)
            break;
        const uint32_t *op = &words[at];
        // Decoration 30 is Location: op[1] is the target id and op[3] is the location number.
        if (opcode == 71 && count >= 4 && op[2] == 30)  // OpDecorate Location
            locations[op[1]] = op[3];
        else if (opcode == 22 || opcode == 21)          // OpTypeFloat, OpTypeInt
            components[op[1]] = 1;
        else if (opcode == 23)                          // OpTypeVector
            components[op[1]] = op[3];
        else if (opcode == 32) {                        // OpTypePointer
            // op[2] is the storage class and op[3] is the pointed-to type id.
            pointer_class[op[1]] = op[2];
            pointee[op[1]] = op[3];
        } else if (opcode == 59)                        // OpVariable
            variable_type[op[2]] = op[1];
        at += count;
    }
    for (const auto &[variable, type] : variable_type) {
        // Variables without a Location decoration, such as built-ins, are skipped.
        if (pointer_class[type] != storage || !locations.count(variable))
            continue;
        // A scalar counts 1 and a vecN counts N, so a vec3 output at location 2 adds {2: 3}. Any
        // other pointee type reads 0 from the map default.
        result[locations[variable]] = components[pointee[type]];
    }
    return result;
}

// Whether every input of a vertex stage is an attribute of the host vertex with the same number
// of components; the first location that is not, or -1.
inline int gx_shader_unfed_input(const std::vector<uint32_t> &vertex_words) {
    // The map is ordered by location, so the lowest failing location is returned.
    for (const auto &[location, components] : gx_shader_interface(vertex_words, 1))
        if (location >= GX_HOST_VERTEX_ATTRIBUTES || gx_host_vertex_layout[location].components != components)
            return (int)location;
    return -1;
}
