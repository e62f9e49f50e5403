// Shader text from random register states: the TEV and transform recipes read from the input's
// BP, XF and CP values, the vertex and fragment text written from them, both compiled with
// libshaderc and validated with SPIRV-Tools (with and without dual-source blending), and every
// fragment input found among the vertex outputs at the same location and size, every vertex input
// among the host vertex's attributes. Any failure
// aborts with the text and the compiler's message.
//
// Input: the choices of the register-state generator (tests/gx/gx_shader_support.h), byte by
// byte; past its end the generator continues from a seed made of the input.
#include "fuzz/fuzz_quiet.h"
#include "gx/gx_shader_support.h"

#include <stdlib.h>
#include <unistd.h>

static void shader_fuzz_fail(const char *what, const char *text, const std::string &error) {
    std::string report = std::string("shader fuzz: ") + what + ": " + error + "\n" + text + "\n";
    (void)!write(2, report.data(), report.size());
    abort();
}

static void shader_fuzz_check(int kind, const gx_text *text, bool dual_source, std::vector<uint32_t> *words) {
    std::string error;
    if (!gx_shader_compile(kind, text->bytes, dual_source, words, &error))
        shader_fuzz_fail(kind ? "fragment" : "vertex", text->bytes, error);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool started = false;
    if (!started) {
        fuzz_quiet_stderr();
        gx_vertex_init();
        gx_parse_init();
        started = true;
    }
    uint64_t seed = 0x9E3779B97F4A7C15ull;
    for (size_t i = 0; i < size; i++)
        seed = (seed ^ data[i]) * 0x100000001B3ull;
    gx_shader_random random = {data, size, 0, seed | 1};
    bool bounding_box = gx_shader_random_state(&random);
    bool dual_source = gx_shader_random_chance(&random, 50);
    gx_tev_recipe tev;
    gx_transform_recipe transform;
    gx_pixel_values values;
    gx_tev_read(&tev, &values);
    gx_transform_read(&tev, &transform);
    gx_text vertex = {}, fragment = {};
    gx_transform_write_shader(&transform, &vertex);
    gx_tev_write_shader(&tev, bounding_box, &fragment);
    std::vector<uint32_t> vertex_words, fragment_words;
    shader_fuzz_check(0, &vertex, dual_source, &vertex_words);
    shader_fuzz_check(1, &fragment, dual_source, &fragment_words);
    if (gx_shader_unfed_input(vertex_words) >= 0)
        shader_fuzz_fail("vertex input", vertex.bytes, "location " + std::to_string(gx_shader_unfed_input(vertex_words)));
    std::map<uint32_t, uint32_t> outputs = gx_shader_interface(vertex_words, 3);
    for (const auto &[location, components] : gx_shader_interface(fragment_words, 1))
        if (!outputs.count(location) || outputs[location] != components)
            shader_fuzz_fail("stage interface", fragment.bytes, "location " + std::to_string(location));
    gx_text_free(&vertex);
    gx_text_free(&fragment);
    return 0;
}
