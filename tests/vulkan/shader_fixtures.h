// Small stage texts (bodies, without the preamble) and their SPIR-V, for the shader cache's tests.
#pragma once

#include "support/test_folder.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include <shaderc/shaderc.h>

// Reads the position (location 0, three floats) and colour (location 1, four bytes).
#define SHADER_FIXTURE_VERTEX                                                                                 \
    "layout(location = 0) in vec3 position;\nlayout(location = 1) in uvec4 color;\n"                          \
    "layout(location = 0) out vec4 shade;\n"                                                                  \
    "void main() { gl_Position = vec4(position, 1.0); shade = vec4(color) / 255.0; }\n"
// Reads only location 2 (two floats): a different input mask.
#define SHADER_FIXTURE_VERTEX_COORDINATE                                                                      \
    "layout(location = 2) in vec2 coordinate;\nlayout(location = 0) out vec4 shade;\n"                        \
    "void main() { gl_Position = vec4(coordinate, 0.0, 1.0); shade = vec4(coordinate, 0.0, 1.0); }\n"
// Reads no located input.
#define SHADER_FIXTURE_VERTEX_NO_INPUTS                                                                       \
    "layout(location = 0) out vec4 shade;\n"                                                                  \
    "void main() { gl_Position = vec4(float(gl_VertexIndex), 0.0, 0.0, 1.0); shade = vec4(1.0); }\n"
#define SHADER_FIXTURE_FRAGMENT                                                                               \
    "layout(location = 0) in vec4 shade;\nlayout(location = 0) out vec4 result;\n"                            \
    "void main() { result = shade; }\n"

// SPIR-V of "#version 450" and a body, compiled as a vertex (0) or fragment (1) stage.
inline std::vector<uint8_t> shader_fixture_spirv(int kind, const char *body) {
    std::string text = std::string("#version 450\n") + body;
    shaderc_compiler_t compiler = shaderc_compiler_initialize();
    shaderc_compile_options_t options = shaderc_compile_options_initialize();
    shaderc_compile_options_set_target_env(options, shaderc_target_env_vulkan, shaderc_env_version_vulkan_1_1);
    shaderc_compilation_result_t result =
        shaderc_compile_into_spv(compiler, text.data(), text.size(), kind ? shaderc_fragment_shader : shaderc_vertex_shader,
                                 "fixture", "main", options);
    std::vector<uint8_t> spirv;
    if (shaderc_result_get_compilation_status(result) == shaderc_compilation_status_success) {
        const char *bytes = shaderc_result_get_bytes(result);
        spirv.assign(bytes, bytes + shaderc_result_get_length(result));
    } else {
        ADD_FAILURE() << shaderc_result_get_error_message(result);
    }
    shaderc_result_release(result);
    shaderc_compile_options_release(options);
    shaderc_compiler_release(compiler);
    return spirv;
}

// A whole file's bytes (empty when it can't be read), and writing them.
inline std::vector<uint8_t> shader_fixture_read(const std::string &path) {
    std::string bytes = test_read(path);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

inline void shader_fixture_write(const std::string &path, const std::vector<uint8_t> &bytes) {
    ASSERT_TRUE(test_write(path, std::string(bytes.begin(), bytes.end())));
}
