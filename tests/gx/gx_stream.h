// A writer of GX command streams for tests and benchmarks, and helpers that feed a stream to the
// console the way a game does: FIFO registers set up like the game's graphics library sets them,
// then command bytes stored into the CPU's write pipe.
//
// gx_stream_* append commands to a byte vector (big-endian operands, as the game writes them);
// gx_stream_scene writes one frame of a realistic stream (vertex formats, matrices, texture and
// blend state, a palette load, draws of every kind, a display list, tokens, copies, a draw done).
// The call-log helpers read what the parser asked of the later stages (gx_stages).
#pragma once

#include "gx/gx.h"
#include "hardware/hardware.h"
#include "runtime/runtime.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

struct gx_stream {
    std::vector<uint8_t> bytes;
};

// ---- operands ----

inline void gx_stream_u8(gx_stream *s, uint32_t v) { s->bytes.push_back((uint8_t)v); }
inline void gx_stream_u16(gx_stream *s, uint32_t v) {
    gx_stream_u8(s, v >> 8);
    gx_stream_u8(s, v);
}
inline void gx_stream_u24(gx_stream *s, uint32_t v) {
    gx_stream_u8(s, v >> 16);
    gx_stream_u16(s, v);
}
inline void gx_stream_u32(gx_stream *s, uint32_t v) {
    gx_stream_u16(s, v >> 16);
    gx_stream_u16(s, v);
}
inline void gx_stream_f32(gx_stream *s, float v) {
    uint32_t bits;
    memcpy(&bits, &v, 4);
    gx_stream_u32(s, bits);
}

// ---- commands ----

inline void gx_stream_nop(gx_stream *s) { gx_stream_u8(s, GX_OP_NOP); }

inline void gx_stream_cp(gx_stream *s, uint32_t reg, uint32_t value) {
    gx_stream_u8(s, GX_OP_CP_LOAD);
    gx_stream_u8(s, reg);
    gx_stream_u32(s, value);
}

inline void gx_stream_bp(gx_stream *s, uint32_t reg, uint32_t value) {
    gx_stream_u8(s, GX_OP_BP_LOAD);
    gx_stream_u8(s, reg);
    gx_stream_u24(s, value);
}

inline void gx_stream_bp_mask(gx_stream *s, uint32_t mask) { gx_stream_bp(s, GX_BP_MASK, mask); }

inline void gx_stream_xf(gx_stream *s, uint32_t address, const uint32_t *words, uint32_t count) {
    gx_stream_u8(s, GX_OP_XF_LOAD);
    gx_stream_u16(s, count - 1);
    gx_stream_u16(s, address);
    for (uint32_t i = 0; i < count; i++)
        gx_stream_u32(s, words[i]);
}

inline void gx_stream_xf_floats(gx_stream *s, uint32_t address, const float *values, uint32_t count) {
    gx_stream_u8(s, GX_OP_XF_LOAD);
    gx_stream_u16(s, count - 1);
    gx_stream_u16(s, address);
    for (uint32_t i = 0; i < count; i++)
        gx_stream_f32(s, values[i]);
}

// An indexed XF load from vertex array 12-15.
inline void gx_stream_xf_indexed(gx_stream *s, uint32_t array, uint32_t index, uint32_t address, uint32_t count) {
    gx_stream_u8(s, GX_OP_XF_INDEXED_12 + 8 * (array - 12));
    gx_stream_u16(s, index);
    gx_stream_u16(s, (count - 1) << 12 | (address & 0xFFF));
}

inline void gx_stream_call(gx_stream *s, uint32_t address, uint32_t size) {
    gx_stream_u8(s, GX_OP_CALL_LIST);
    gx_stream_u32(s, address);
    gx_stream_u32(s, size);
}

// A draw command's header; the caller appends the packed vertices.
inline void gx_stream_draw(gx_stream *s, uint32_t primitive, uint32_t format, uint32_t count) {
    gx_stream_u8(s, GX_OP_DRAW | primitive << 3 | format);
    gx_stream_u16(s, count);
}

inline void gx_stream_token(gx_stream *s, uint32_t token, bool interrupt) {
    gx_stream_bp(s, interrupt ? GX_BP_TOKEN_INTERRUPT : GX_BP_TOKEN, token & 0xFFFF);
}

inline void gx_stream_draw_done(gx_stream *s) { gx_stream_bp(s, GX_BP_DRAW_DONE, 2); }

// Pads with no-ops to a whole number of write-pipe bursts, as the game's flush does.
inline void gx_stream_pad(gx_stream *s) {
    while (s->bytes.size() % GX_BURST_BYTES)
        gx_stream_nop(s);
}

// ---- a realistic frame ----

// Vertex formats of the scene: format 0 is float position, RGBA8 colour and float texture
// coordinates (24 bytes); format 1 is S16 position with fraction 6, RGB565 colour and U16 texture
// coordinates (12 bytes); format 2 adds a position matrix index and takes the position by 8-bit
// index into array 0.
#define GX_STREAM_FORMAT0_BYTES 24u
#define GX_STREAM_FORMAT1_BYTES 12u

inline void gx_stream_vertex0(gx_stream *s, float x, float y, uint32_t color) {
    gx_stream_f32(s, x);
    gx_stream_f32(s, y);
    gx_stream_f32(s, -1.0f);
    gx_stream_u32(s, color);
    gx_stream_f32(s, x * 0.5f);
    gx_stream_f32(s, y * 0.5f);
}

inline void gx_stream_vertex1(gx_stream *s, uint32_t i) {
    gx_stream_u16(s, i * 3);
    gx_stream_u16(s, i * 5);
    gx_stream_u16(s, 0xFFC0);
    gx_stream_u16(s, 0xF800 | (i & 0x7FF));
    gx_stream_u16(s, i);
    gx_stream_u16(s, i * 2);
}

inline void gx_stream_vertex_formats(gx_stream *s, uint32_t array_base) {
    gx_stream_cp(s, 0x50, 1u << 9 | 1u << 13);  // position and colour 0 direct
    gx_stream_cp(s, 0x60, 1);                   // texture 0 direct
    gx_stream_cp(s, 0x70, 1 | 4u << 1 | 1u << 13 | 5u << 14 | 1u << 21 | 4u << 22 | 1u << 30);
    gx_stream_cp(s, 0x80, 0);
    gx_stream_cp(s, 0x90, 0);
    gx_stream_cp(s, 0x71, 1 | 3u << 1 | 6u << 4 | 0u << 14 | 1u << 21 | 2u << 22 | 1u << 30);
    gx_stream_cp(s, 0x72, 1 | 4u << 1 | 5u << 14 | 1u << 21 | 4u << 22);
    gx_stream_cp(s, 0x30, 0);
    gx_stream_cp(s, 0x40, 0);
    gx_stream_cp(s, 0xA0, array_base);
    gx_stream_cp(s, 0xB0, 12);
    gx_stream_cp(s, 0xAC, array_base);  // array 12: matrices for indexed XF loads
    gx_stream_cp(s, 0xBC, 48);
}

inline void gx_stream_transform(gx_stream *s, uint32_t frame) {
    const float projection[7] = {1.5f, 0.0f, 2.0f, 0.0f, -1.0f, -0.1f, 0.0f};
    const float viewport[6] = {320.0f, -240.0f, 16777215.0f, 662.0f, 582.0f, 16777215.0f};
    float matrix[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, -(float)frame};
    const float normals[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    float light[16] = {};
    for (int i = 0; i < 16; i++)
        light[i] = (float)(i + frame);
    gx_stream_xf_floats(s, 0x1020, projection, 7);
    gx_stream_xf_floats(s, 0x101A, viewport, 6);
    gx_stream_xf_floats(s, 0x000, matrix, 12);
    gx_stream_xf_floats(s, 0x400, normals, 9);
    gx_stream_xf_floats(s, 0x600, light, 16);
    const uint32_t registers[2] = {1, 1};  // colour and texture-coordinate counts
    gx_stream_xf(s, 0x1009, registers, 1);
    gx_stream_xf(s, 0x103F, registers + 1, 1);
    gx_stream_xf_indexed(s, 12, frame & 3, 0x00C, 12);
}

inline void gx_stream_pixel_state(gx_stream *s) {
    gx_stream_bp(s, GX_BP_GEN_MODE, 0x010010);
    gx_stream_bp(s, 0x20, 342 << 12 | 342);
    gx_stream_bp(s, 0x21, (342 + 639) << 12 | (342 + 527));
    gx_stream_bp(s, 0x40, 0x17);
    gx_stream_bp(s, 0x41, 0x04BC);
    gx_stream_bp(s, GX_BP_PIXEL_FORMAT, 0);
    gx_stream_bp(s, 0xC0, 0x08FAF0);
    gx_stream_bp(s, 0xC1, 0x08FFF0);
    gx_stream_bp(s, 0xF3, 0x3F0000);
    gx_stream_bp_mask(s, 0x00FF00);
    gx_stream_bp(s, 0xE0, 0x8012FF);
    gx_stream_bp(s, 0xE1, 0x00FF80);
    gx_stream_bp(s, 0x88, 0x0FF0FF);  // texture map 0: image 0
    gx_stream_bp(s, 0x94, 0x00A000);  // image 3: address
    gx_stream_bp(s, 0x64, 0x00B000);  // palette source
    gx_stream_bp(s, GX_BP_PALETTE_LOAD, 0x000200);
}

// A display list: state changes and a strip, as games build them once and call every frame.
inline gx_stream gx_stream_list(void) {
    gx_stream list;
    gx_stream_cp(&list, 0x50, 1u << 9 | 1u << 13);
    gx_stream_cp(&list, 0x60, 1);
    gx_stream_bp(&list, 0x41, 0x04BD);
    gx_stream_draw(&list, GX_TRIANGLE_STRIP, 0, 6);
    for (uint32_t i = 0; i < 6; i++)
        gx_stream_vertex0(&list, (float)i, (float)(i & 1), 0xFF00FFFFu);
    gx_stream_pad(&list);
    return list;
}

// Writes a stream's bytes into guest memory (display lists, arrays).
inline void gx_stream_put(uint32_t address, const gx_stream *s) {
    memcpy(guest_host(address), s->bytes.data(), s->bytes.size());
}

// Matrices and positions for the indexed loads and draws of the scene, at `array_base`.
inline void gx_stream_put_arrays(uint32_t array_base) {
    for (uint32_t i = 0; i < 64; i++)
        guest_write32(array_base + 4 * i, 0x3F800000u + i);
}

// One frame of a realistic stream. The display list lives at `list_address` (put there by
// gx_stream_put with gx_stream_list()); vertex arrays at `array_base`.
inline void gx_stream_scene(gx_stream *s, uint32_t frame, uint32_t list_address, uint32_t list_bytes, uint32_t array_base) {
    gx_stream_vertex_formats(s, array_base);
    gx_stream_transform(s, frame);
    gx_stream_pixel_state(s);
    gx_stream_draw(s, GX_TRIANGLE_STRIP, 0, 4);
    for (uint32_t i = 0; i < 4; i++)
        gx_stream_vertex0(s, (float)(i & 1), (float)(i >> 1), 0xFFFFFFFFu - i);
    gx_stream_draw(s, GX_QUADS, 1, 8);
    for (uint32_t i = 0; i < 8; i++)
        gx_stream_vertex1(s, i + frame);
    gx_stream_draw(s, GX_TRIANGLE_FAN, 0, 5);
    for (uint32_t i = 0; i < 5; i++)
        gx_stream_vertex0(s, (float)i, 1.0f, 0x80808080u);
    gx_stream_draw(s, GX_LINE_STRIP, 1, 4);
    for (uint32_t i = 0; i < 4; i++)
        gx_stream_vertex1(s, i);
    gx_stream_draw(s, GX_TRIANGLES, 1, 3000);  // larger than many bursts and FIFO wraps
    for (uint32_t i = 0; i < 3000; i++)
        gx_stream_vertex1(s, i ^ frame);
    gx_stream_cp(s, 0x50, 1u << 0 | 2u << 9 | 1u << 13);  // matrix index, indexed position, colour
    gx_stream_cp(s, 0x60, 0);
    gx_stream_draw(s, GX_POINTS, 2, 3);
    for (uint32_t i = 0; i < 3; i++) {
        gx_stream_u8(s, 3 * i);
        gx_stream_u8(s, i);
        gx_stream_u32(s, 0x11223344u);
    }
    gx_stream_call(s, list_address, list_bytes);
    gx_stream_token(s, 0x1000 + frame, false);
    gx_stream_bp(s, 0x49, 0);
    gx_stream_bp(s, 0x4A, 639 | 527 << 10);
    gx_stream_bp(s, GX_BP_COPY_DESTINATION, 0x00C000 + frame);
    gx_stream_bp(s, GX_BP_COPY_EXECUTE, 0x000803);  // texture copy with clear
    gx_stream_token(s, 0x2000 + frame, true);
    gx_stream_bp(s, GX_BP_COPY_DESTINATION, 0x00D000 + (frame & 1) * 0x100);
    gx_stream_bp(s, GX_BP_COPY_EXECUTE, 0x004803);  // display copy with clear
    gx_stream_draw_done(s);
    gx_stream_pad(s);
}

// ---- feeding the console ----

// Sets up the PI and CP FIFO at `base` (`size` bytes, a multiple of 32) as the game's graphics
// library does, with both pointers `start` bytes in (so the stream wraps at a chosen point), the
// CP linked to the PI, reading on, and interrupts off. Pumps nothing.
inline void gx_stream_set_fifo(uint32_t base, uint32_t size, uint32_t start) {
    uint32_t physical = base & GX_ADDRESS_MASK;
    uint32_t end = physical + size - 4;
    uint32_t at = physical + start;
    hw_poke(GX_PI_FIFO_BASE, physical, 4);
    hw_poke(GX_PI_FIFO_END, end, 4);
    hw_poke(GX_PI_FIFO_WRITE_POINTER, at, 4);
    uint32_t registers[][2] = {{GX_CP_FIFO_BASE, physical},         {GX_CP_FIFO_END, end},
                               {GX_CP_HIGH_WATERMARK, size - 0x4000}, {GX_CP_LOW_WATERMARK, size / 2},
                               {GX_CP_WRITE_POINTER, at},           {GX_CP_READ_POINTER, at},
                               {GX_CP_BREAKPOINT, 0}};
    for (auto &r : registers) {
        hw_poke(r[0], r[1] & 0xFFFF, 2);
        hw_poke(r[0] + 2, r[1] >> 16, 2);
    }
    (void)graphics_write(GX_CP_CONTROL, GX_CP_READ_ENABLE | GX_CP_LINKED, 2);
}

// Stores a stream into the write pipe in stores of `store_bytes` (1, 2 or 4), as the game's
// command macros do; a tail shorter than a store goes in single bytes.
inline void gx_stream_feed(const gx_stream *s, int store_bytes) {
    size_t i = 0, n = s->bytes.size();
    for (; i + (size_t)store_bytes <= n; i += (size_t)store_bytes) {
        uint32_t value = 0;
        for (int k = 0; k < store_bytes; k++)
            value = value << 8 | s->bytes[i + (size_t)k];
        (void)graphics_write(GX_PIPE_FIRST, value, store_bytes);
    }
    for (; i < n; i++)
        (void)graphics_write(GX_PIPE_FIRST, s->bytes[i], 1);
}

// ---- the call log ----

inline std::vector<gx_stages_call> gx_stream_log(void) {
    uint32_t count = gx_stages_log_count();
    const gx_stages_call *calls = gx_stages_log_calls();
    return std::vector<gx_stages_call>(calls, calls + count);
}

inline bool operator==(const gx_stages_call &a, const gx_stages_call &b) {
    return a.kind == b.kind && a.a == b.a && a.b == b.b && a.c == b.c && a.hash == b.hash;
}

// The log as short words ("draw:p2/3 clear ..."); commands are left out unless asked for.
inline std::string gx_stream_describe(const std::vector<gx_stages_call> &calls, bool with_commands) {
    std::string text;
    char word[64];
    for (const gx_stages_call &c : calls) {
        switch (c.kind) {
        case GX_STAGES_COMMAND:
            if (!with_commands)
                continue;
            snprintf(word, sizeof word, c.c ? "cmd:%02x/%u@%u" : "cmd:%02x/%u", c.a, c.b, c.c);
            break;
        case GX_STAGES_DRAW: snprintf(word, sizeof word, "draw:p%u/%u", c.a, c.b); break;
        case GX_STAGES_DRAW_EXPANDED: snprintf(word, sizeof word, "expand:p%u/f%u/%u", c.a, c.b, c.c); break;
        case GX_STAGES_CLEAR: snprintf(word, sizeof word, "clear"); break;
        case GX_STAGES_PRESENT: snprintf(word, sizeof word, "present:%x", c.a); break;
        case GX_STAGES_COPY: snprintf(word, sizeof word, "copy:%x/%u", c.a, c.b); break;
        case GX_STAGES_BOX_WRITE: snprintf(word, sizeof word, "box:%x/%x", c.a, c.b); break;
        case GX_STAGES_BOX_OFF: snprintf(word, sizeof word, "box-off"); break;
        case GX_STAGES_LIST_ENTER: snprintf(word, sizeof word, "enter:%x/%u", c.a, c.b); break;
        case GX_STAGES_LIST_LEAVE: snprintf(word, sizeof word, "leave"); break;
        case GX_STAGES_FRAME_SHOWN: snprintf(word, sizeof word, "shown"); break;
        default: snprintf(word, sizeof word, "?%u", c.kind); break;
        }
        if (!text.empty())
            text += ' ';
        text += word;
    }
    return text;
}
