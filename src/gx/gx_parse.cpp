// The GX command parser and the register record every graphics stage reads.
//
// A command is an opcode byte and its operands, big-endian. parse_command takes one command from a
// byte range, applies it to the `gx` record (CP, BP and XF registers and XF memory), bumps the
// change counters that later stages compare to skip work, and calls the next stages for draws,
// copies, clears, presents, palette loads and the bounding box. Display lists are parsed in place
// from guest memory. Opcodes reach their handlers through a 256-entry table built at compile time.
//
// Invariants:
//   1. parse_command never reads past `available` bytes: every handler checks the full length of
//      its command before it reads an operand past the bytes already checked.
//   2. An incomplete command returns 0 and changes nothing, so the caller can offer it again with
//      more bytes and nothing is applied twice.
//   3. A display list is read only inside one guest RAM region: a list that would run past the end
//      of its region is cut there (gap "gx.display_list_past_ram").
//   4. Display lists nest at most GX_PARSE_LIST_DEPTH deep, and the lists called from inside a list
//      add up to at most GX_PARSE_NESTED_LIST_BYTES per outermost list, so a list that calls
//      itself neither overflows the host stack nor parses without end (gaps
//      "limit.gx_display_list_depth", "limit.gx_display_list_bytes").
//   5. The change counters only grow, and each grows at most once for each command applied (the
//      commands of a display list count one by one).
//   6. An indexed XF load from a hardware address never has side effects off the game's thread:
//      on the commands thread the register is peeked, not read.
//
// Threads: everything here runs on the parsing thread (the commands thread, or the game's thread
// under the graphics lock). The change counters are incremented atomically because translated code
// may note XF writes from the game's thread (gx_xf_note); frame statistics are atomics because the
// activity line takes them from the game's thread.
#include "gx/gx.h"

#include "hardware/hardware.h"
#include "launcher/launcher.h"
#include "runtime/runtime.h"

#include <stdio.h>

#define GX_PARSE_LIST_DEPTH 8
#define GX_PARSE_NESTED_LIST_BYTES 0x2000000u  // 32 MiB
#define GX_PARSE_UNKNOWN_PRINTED 20
#define GX_PARSE_TICKS_PER_MS 60750.0
#define GX_PARSE_CP_ARRAY_BASE_12 0xAC
#define GX_PARSE_CP_ARRAY_STRIDE_12 0xBC
#define GX_PARSE_COPY_TO_SCREEN 0x4000u
#define GX_PARSE_COPY_CLEAR 0x0800u
#define GX_PARSE_COPY_Y_SCALED 0x0400u
#define GX_PARSE_PIXEL_FORMAT_Z24 3

typedef uint32_t (*gx_parse_handler)(const uint8_t *bytes, uint32_t available);

struct gx_parse_state {
    uint32_t unknown_count;
    uint32_t list_depth;
    uint64_t nested_list_bytes;     // bytes of lists called from lists, under the outermost list
    bool frame_shown;               // a display copy was presented; the command's parser reports it
    uint64_t last_display_copy_tick; // 0 before the first display copy
    gx_host_vertex scratch[3];      // vertices of too-short draws, decoded and dropped
};

static constinit gx_parse_state gx_parse_module = {};

gx_registers gx = {};
gx_list_call gx_called_list = {0, 0, -1, nullptr};
uint32_t gx_last_draw_format = 0;
gx_frame_stats gx_stats = {};

extern "C" {
uint32_t gx_cp_written = 1;
uint32_t gx_settings_written = 1;
uint32_t gx_xf_written[4] = {1, 1, 1, 1};
}

static uint32_t gx_parse_be24(const uint8_t *p) { return (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2]; }

void gx_parse_init(void) {
    gx_parse_module = {};
    debug_graphics_second cleared;
    gx_parse_take_second(&cleared);
    gx = {};
    gx_called_list = {0, 0, -1, nullptr};
    gx_last_draw_format = 0;
    gx_cp_written = 1;
    gx_settings_written = 1;
    for (uint32_t &counter : gx_xf_written)
        counter = 1;
    gx_parse_start();
}

void gx_parse_start(void) {
    static const gx_register_source registers = {
        .cp = gx.cp,
        .bp = gx.bp,
        .cp_written = &gx_cp_written,
        .called_list = &gx_called_list,
    };
    gx_vertex_attach(&registers);
    gx_vertex_list_attach(&registers);
    gx_texture_attach(&registers);
}

void gx_parse_shutdown(void) { gx_parse_init(); }

uint32_t gx_parse_unknown_count(void) { return gx_parse_module.unknown_count; }

void gx_parse_take_second(debug_graphics_second *out) {
    out->draws = gx_stats.draws.exchange(0, std::memory_order_relaxed);
    out->copies = gx_stats.copies.exchange(0, std::memory_order_relaxed);
    out->to_screen = gx_stats.to_screen.exchange(0, std::memory_order_relaxed);
    out->draw_done = gx_stats.draw_done.exchange(0, std::memory_order_relaxed);
    out->new_shaders = gx_stats.new_shaders.exchange(0, std::memory_order_relaxed);
    out->slowest_ms = gx_stats.slowest_ms.exchange(0, std::memory_order_relaxed);
    out->worst_frame_ms = gx_stats.worst_frame_ms.exchange(0, std::memory_order_relaxed);
    out->passes = gx_stats.passes.exchange(0, std::memory_order_relaxed);
    out->new_pipelines = gx_stats.new_pipelines.exchange(0, std::memory_order_relaxed);
    out->drains = gx_stats.drains.exchange(0, std::memory_order_relaxed);
    out->waited_reads = gx_stats.waited_reads.exchange(0, std::memory_order_relaxed);
}

// ---- change counters ----

void gx_xf_note(uint32_t start, uint32_t count) {
    uint64_t a = start, e = (uint64_t)start + count;
    if (a <= 0x3FF)
        gx_parse_bump(&gx_xf_written[0]);
    if (a <= 0x4FF && e >= 0x401)
        gx_parse_bump(&gx_xf_written[1]);
    if (a <= 0x5FF && e >= 0x501)
        gx_parse_bump(&gx_xf_written[2]);
    if (a <= 0xFFF && e >= 0x601)
        gx_parse_bump(&gx_xf_written[3]);
    if (e >= GX_XF_REGISTERS + 1)
        gx_parse_bump(&gx_settings_written);
}

// ---- simple commands ----

static uint32_t gx_parse_nop(const uint8_t *, uint32_t) { return 1; }

static uint32_t gx_parse_unknown(const uint8_t *bytes, uint32_t) {
    if (++gx_parse_module.unknown_count <= GX_PARSE_UNKNOWN_PRINTED)
        fprintf(stderr, "gx: unknown command %02x\n", bytes[0]);
    return 1;
}

static uint32_t gx_parse_cp_load(const uint8_t *bytes, uint32_t available) {
    if (available < 6)
        return 0;
    gx.cp[bytes[1]] = read_be32(bytes + 2);
    gx_parse_bump(&gx_cp_written);
    gx_parse_bump(&gx_settings_written);
    return 6;
}

// ---- XF loads ----

// Reports the clip-disable register once it is set by a write that reached it.
static void gx_parse_check_clip(uint32_t start, uint32_t count) {
    if (start <= GX_XF_CLIP_DISABLE && (uint64_t)start + count > GX_XF_CLIP_DISABLE && gx.xf[GX_XF_CLIP_DISABLE])
        gap_hit("gx.0x1005_clip_disable", gx.xf[GX_XF_CLIP_DISABLE]);
}

static uint32_t gx_parse_xf_load(const uint8_t *bytes, uint32_t available) {
    if (available < 5)
        return 0;
    uint32_t count = (uint32_t)read_be16(bytes + 1) + 1;
    uint32_t length = 5 + 4 * count;
    if (available < length)
        return 0;
    uint32_t start = read_be16(bytes + 3);
    // Words that would fall at 0x1100 or beyond are dropped; the command still takes its length.
    uint32_t kept = start < GX_XF_WORDS ? (count < GX_XF_WORDS - start ? count : GX_XF_WORDS - start) : 0;
    const uint8_t *words = bytes + 5;
    for (uint32_t k = 0; k < kept; k++)
        gx.xf[start + k] = read_be32(words + 4 * k);
    gx_xf_note(start, count);
    gx_parse_check_clip(start, count);
    return length;
}

// One word of an indexed XF load's source. Hardware addresses are read through the bus on the
// game's thread and peeked on the commands thread (invariant 6); addresses outside guest RAM
// read as zero.
static uint32_t gx_parse_indexed_word(uint32_t address) {
    if (guest_is_hardware(address))
        return gx_commands_is_commands_thread() ? hw_peek(address, 4) : hw_read(address, 4);
    if (guest_range_is_ram(address, 4))
        return guest_read32(address);
    gap_hit("gx.xf_indexed_load_outside_ram", address & 0xFFF00000u);
    return 0;
}

static uint32_t gx_parse_xf_indexed(const uint8_t *bytes, uint32_t available) {
    if (available < 5)
        return 0;
    uint32_t array = (uint32_t)(bytes[0] - GX_OP_XF_INDEXED_12) >> 3;  // arrays 12-15 as 0-3
    uint32_t index = read_be16(bytes + 1);
    uint32_t count = (uint32_t)(bytes[3] >> 4) + 1;
    uint32_t start = (uint32_t)(bytes[3] & 0xF) << 8 | bytes[4];
    uint32_t base = gx.cp[GX_PARSE_CP_ARRAY_BASE_12 + array];
    uint32_t stride = gx.cp[GX_PARSE_CP_ARRAY_STRIDE_12 + array] & 0xFF;
    uint32_t source = (stride * index + base) | 0x80000000u;
    for (uint32_t k = 0; k < count; k++)
        gx.xf[start + k] = gx_parse_indexed_word(source + 4 * k);  // start + k < 0x1010 < GX_XF_WORDS
    gx_xf_note(start, count);
    return 5;
}

// ---- display lists ----

// Bytes from `address` to the end of the guest RAM region it lies in (0 outside guest RAM).
static uint32_t gx_parse_ram_room(uint32_t address) {
    uint32_t offset = address & GUEST_OFFSET_MASK;
    if ((address & 0x3FFFC000u) == GUEST_LOCKED_CACHE_OFFSET)
        return GUEST_LOCKED_CACHE_OFFSET + GUEST_LOCKED_CACHE_BYTES - offset;
    if (offset < GUEST_MEM1_BYTES)
        return GUEST_MEM1_BYTES - offset;
    if ((address & 0x3C000000u) == GUEST_MEM2_OFFSET)
        return GUEST_MEM2_OFFSET + GUEST_MEM2_BYTES - offset;
    return 0;
}

// Whether a list of `size` bytes may be parsed at the current depth; counts it against the
// nested budget (invariant 4).
static bool gx_parse_list_allowed(uint32_t size) {
    if (gx_parse_module.list_depth == 0) {
        gx_parse_module.nested_list_bytes = 0;
        return true;
    }
    if (gx_parse_module.list_depth >= GX_PARSE_LIST_DEPTH) {
        gap_hit("limit.gx_display_list_depth", GX_PARSE_LIST_DEPTH);
        return false;
    }
    if (gx_parse_module.nested_list_bytes + size > GX_PARSE_NESTED_LIST_BYTES) {
        gap_hit("limit.gx_display_list_bytes", GX_PARSE_NESTED_LIST_BYTES);
        return false;
    }
    gx_parse_module.nested_list_bytes += size;
    return true;
}

static void gx_parse_list(uint32_t address, uint32_t size) {
    gx_list_call saved = gx_called_list;
    uint32_t cached = address | 0x80000000u;
    int64_t watch = gx_lists_kept() ? watch_range(cached, size) : -1;
    const uint8_t *host = guest_host(address);
    gx_called_list = {cached, size, watch, host};
    gx_record_list_enter();
    gx_parse_module.list_depth++;
    gx_parse(host, size);
    gx_parse_module.list_depth--;
    gx_record_list_leave();
    gx_called_list = saved;
}

static uint32_t gx_parse_call_list(const uint8_t *bytes, uint32_t available) {
    if (available < 9)
        return 0;
    uint32_t address = read_be32(bytes + 1);
    uint32_t size = read_be32(bytes + 5);
    uint32_t room = gx_parse_ram_room(address);
    if (room == 0)
        return 9;
    if (size > room) {
        gap_hit("gx.display_list_past_ram", address);
        size = room;
    }
    if (gx_parse_list_allowed(size))
        gx_parse_list(address, size);
    return 9;
}

// ---- BP loads ----

static void gx_parse_copy_gaps(uint32_t v) {
    if (v & GX_PARSE_COPY_TO_SCREEN) {
        if ((v >> 7) & 3)
            gap_hit("pixel.gamma_on_xfb_copy_1_0_1_7_2_2", (v >> 7) & 3);
        return;
    }
    if ((v & GX_PARSE_COPY_Y_SCALED) && (gx.bp[GX_BP_COPY_Y_SCALE] & 0x1FF) != 0x100)
        gap_hit("pixel.copy_y_scale", gx.bp[GX_BP_COPY_Y_SCALE] & 0x1FF);
    if ((v >> 12) & 3)
        gap_hit("pixel.field_copy_frame_to_field", (v >> 12) & 3);
}

// A copy to the external framebuffer: the game finished a picture.
static void gx_parse_display_copy(void) {
    uint64_t now = time_base();
    double ms = gx_parse_module.last_display_copy_tick ? (double)(now - gx_parse_module.last_display_copy_tick) / GX_PARSE_TICKS_PER_MS : 0.0;
    gx_parse_module.last_display_copy_tick = now;
    if ((float)ms > gx_stats.worst_frame_ms.load(std::memory_order_relaxed))
        gx_stats.worst_frame_ms.store((float)ms, std::memory_order_relaxed);
    stage_frame(ms);
    gx_stats.to_screen.fetch_add(1, std::memory_order_relaxed);
    uint32_t destination = gx.bp[GX_BP_COPY_DESTINATION] << 5;
    gx_pipe_note_screen_copy(destination);
    gx_pace_hold_for_field(destination);
    gx_bounding_box_off();
    timeline_mark("present", 'B');
    uint64_t began = time_base();
    gx_present();
    timeline_mark("present", 'E');
    timeline_frame_shown();
    stage_add(DEBUG_STAGE_PRESENT, time_base() - began);
    gx_parse_module.frame_shown = true;
}

static void gx_parse_copy(uint32_t v) {
    gx_stats.copies.fetch_add(1, std::memory_order_relaxed);
    gx_parse_copy_gaps(v);
    if (v & GX_PARSE_COPY_TO_SCREEN)
        gx_parse_display_copy();
    else
        gx_copy_to_texture(v, (gx.bp[GX_BP_PIXEL_FORMAT] & 7) == GX_PARSE_PIXEL_FORMAT_Z24);
    if (v & GX_PARSE_COPY_CLEAR) {
        timeline_mark("clear", 'B');
        gx_clear();
        timeline_mark("clear", 'E');
    }
}

static void gx_parse_gen_mode_gaps(uint32_t v) {
    if (v & 0x200)
        gap_hit("pixel.multisample_and_aa_modes", 9);
}

static void gx_parse_preload_gaps(uint32_t v) {
    if (v)
        gap_hit("gx.0x60_0x63_texture_preload", v);
}

static void gx_parse_pixel_format_gaps(uint32_t v) {
    if ((v & 7) == 2)
        gap_hit("pixel.z16_precision_formats", (v >> 3) & 7);
    else if ((v & 7) >= 4)
        gap_hit("pixel.efb_y8_u8_v8_yuv420", v & 7);
}

static void gx_parse_draw_done(void) {
    timeline_mark("draw done read", 'i');
    gx_stats.draw_done.fetch_add(1, std::memory_order_relaxed);
    gx_pipe_note_draw_done();
}

// The side effects of a BP load; `v` is the stored value, `loaded` the value as the command had it.
static void gx_parse_bp_effects(uint32_t reg, uint32_t v, uint32_t loaded) {
    if (reg >= GX_BP_TEV_REGISTERS && reg < GX_BP_TEV_REGISTERS + 8) {
        gx.tev_values[(loaded >> 23) & 1][reg - GX_BP_TEV_REGISTERS] = v;
        return;
    }
    switch (reg) {
    case GX_BP_GEN_MODE: gx_parse_gen_mode_gaps(v); break;
    case GX_BP_PIXEL_FORMAT: gx_parse_pixel_format_gaps(v); break;
    case GX_BP_PRELOAD_MODE: gx_parse_preload_gaps(v); break;
    case GX_BP_DRAW_DONE: gx_parse_draw_done(); break;
    case GX_BP_TOKEN_INTERRUPT: gx_pipe_note_token(loaded & 0xFFFF, true); break;
    case GX_BP_TOKEN: gx_pipe_note_token(loaded & 0xFFFF, false); break;
    case GX_BP_COPY_EXECUTE: gx_parse_copy(v); break;
    case GX_BP_BOX_LEFT_RIGHT: gx_bounding_box_write(reg, v); break;
    case GX_BP_BOX_TOP_BOTTOM: gx_bounding_box_write(reg, v); break;
    case GX_BP_PALETTE_LOAD: gx_load_palette(); break;
    default: break;
    }
}

static uint32_t gx_parse_bp_load(const uint8_t *bytes, uint32_t available) {
    if (available < 5)
        return 0;
    uint32_t reg = bytes[1];
    uint32_t loaded = gx_parse_be24(bytes + 2);
    gx_parse_bump(&gx_settings_written);
    if (reg == GX_BP_MASK) {
        gx.bp[GX_BP_MASK] = loaded;
        return 5;
    }
    uint32_t mask = gx.bp[GX_BP_MASK] ? gx.bp[GX_BP_MASK] : 0xFFFFFFu;
    gx.bp[reg] = (gx.bp[reg] & ~mask) | (loaded & mask);
    gx.bp[GX_BP_MASK] = 0;
    gx_parse_bp_effects(reg, gx.bp[reg], loaded);
    return 5;
}

// ---- draws ----

static void gx_parse_drop_vertices(const uint8_t *data, uint32_t format, uint32_t count) {
    // Too-short quads, triangles, strips and fans are decoded and dropped, so the decoder's memory
    // of the last normal stays what the hardware would have.
    if (count != 0 && count <= 3)
        gx_read_vertices(data, format, count, gx_parse_module.scratch);
}

static uint32_t gx_parse_draw(const uint8_t *bytes, uint32_t available) {
    if (available < 3)
        return 0;
    uint32_t primitive = (bytes[0] >> 3) & 7;
    uint32_t format = bytes[0] & 7;
    uint32_t count = read_be16(bytes + 1);
    uint32_t length = 3 + gx_vertices_size(format, count);
    if (available < length)
        return 0;
    const uint8_t *data = bytes + 3;
    gx_stats.draws.fetch_add(1, std::memory_order_relaxed);
    gx_last_draw_format = format;
    if (length == 3 && count != 0) {
        // A format without attributes: a 3-byte command would ask for up to 65,535 vertices of
        // nothing, which no game draws; dropping it keeps such a stream from costing unbounded work.
        gap_hit("gx.draw_without_vertex_data", count);
        return length;
    }
    if (gx_draw_wanted(primitive, count)) {
        gx_host_vertex *out = gx_draw_reserve(count);
        uint32_t decoded = gx_called_list.host ? gx_read_list_vertices(data, format, count, out)
                                               : gx_read_vertices(data, format, count, out);
        gx_draw(primitive, decoded);
    } else if (!gx_draw_expanded(primitive, format, data, count)) {
        gx_parse_drop_vertices(data, format, count);
    }
    return length;
}

// ---- the opcode table and the parse loops ----

struct gx_parse_table {
    gx_parse_handler handlers[256];
};

static consteval gx_parse_table gx_parse_make_table(void) {
    gx_parse_table table = {};
    for (gx_parse_handler &handler : table.handlers)
        handler = gx_parse_unknown;
    table.handlers[GX_OP_NOP] = gx_parse_nop;
    table.handlers[GX_OP_UNKNOWN_NOP_44] = gx_parse_nop;
    table.handlers[GX_OP_INVALIDATE_VERTEX_CACHE] = gx_parse_nop;
    table.handlers[GX_OP_CP_LOAD] = gx_parse_cp_load;
    table.handlers[GX_OP_XF_LOAD] = gx_parse_xf_load;
    table.handlers[GX_OP_XF_INDEXED_12] = gx_parse_xf_indexed;
    table.handlers[GX_OP_XF_INDEXED_13] = gx_parse_xf_indexed;
    table.handlers[GX_OP_XF_INDEXED_14] = gx_parse_xf_indexed;
    table.handlers[GX_OP_XF_INDEXED_15] = gx_parse_xf_indexed;
    table.handlers[GX_OP_CALL_LIST] = gx_parse_call_list;
    table.handlers[GX_OP_BP_LOAD] = gx_parse_bp_load;
    for (int op = GX_OP_DRAW; op < GX_OP_DRAW + 0x40; op++)
        table.handlers[op] = gx_parse_draw;
    return table;
}

static constexpr gx_parse_table gx_parse_opcodes = gx_parse_make_table();

uint32_t parse_command(const uint8_t *bytes, uint32_t available) {
    if (available == 0)
        return 0;
    return gx_parse_opcodes.handlers[bytes[0]](bytes, available);
}

uint32_t gx_parse_next(const uint8_t *bytes, uint32_t available) {
    uint32_t taken = parse_command(bytes, available);
    if (taken == 0)
        return 0;
    if (gx_recording.load(std::memory_order_relaxed))
        gx_record_command(bytes, taken);
    if (gx_parse_module.frame_shown) {
        gx_parse_module.frame_shown = false;
        gx_record_frame_shown();
    }
    return taken;
}

uint32_t gx_parse_run(const uint8_t *bytes, uint32_t length, bool stop_at_token_hold) {
    uint32_t done = 0;
    while (done < length) {
        uint32_t taken = gx_parse_next(bytes + done, length - done);
        if (taken == 0)
            break;
        done += taken;
        if (stop_at_token_hold && gx_pipe_is_held_at_token())
            break;
    }
    return done;
}

uint32_t gx_parse(const uint8_t *bytes, uint32_t length) { return gx_parse_run(bytes, length, false); }
