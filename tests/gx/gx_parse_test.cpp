// The command parser: every opcode's effect on the register record, the change counters and the
// later stages; incomplete commands; display lists and their limits; the XF change-counter rule.
#include "gx/gx_test.h"

#include "launcher/launcher.h"

#include <string>
#include <vector>

namespace {

// Snapshot of the global change counters. Tests take one before and one after a step and subtract
// to count bumps. The XF entries are regions 0 to 3, which XfNoteAppliesTheRegionRule maps as
// 0x000-0x3FF, 0x400-0x4FF, 0x500-0x5FF and 0x600-0xFFF.
struct counters {
    uint32_t cp, settings, xf[4];
};

// Copies the globals by value, so a later write does not change a snapshot. The struct has only
// uint32_t members, so it has no padding bytes and EachCommandsEffect can compare two snapshots
// with memcmp.
counters counters_now(void) {
    return {gx_cp_written, gx_settings_written,
            {gx_xf_written[0], gx_xf_written[1], gx_xf_written[2], gx_xf_written[3]}};
}

// Packs a list's bytes into guest memory and returns its size.
uint32_t put_list(uint32_t address, void (*write)(gx_stream *)) {
    // Built locally, so each call starts from an empty stream before `write` fills it.
    gx_stream list;
    write(&list);
    // Pads before storing. The returned size is therefore the padded length a display-list call
    // must cover, not the bytes `write` produced.
    gx_stream_pad(&list);
    gx_stream_put(address, &list);
    return (uint32_t)list.bytes.size();
}

// Sets BP 0x41 to 0xABCD. The display-list cases check for that value to prove the list body ran.
void list_sets_blend(gx_stream *s) { gx_stream_bp(s, 0x41, 0x00ABCD); }

// Format 0: position x, y, z as floats, nothing else (12 bytes a vertex).
void prepare_float_positions(void) {
    // write_positions depends on this 12-byte layout. For example, a three-vertex triangle draw
    // takes a 3-byte header plus 3 x 12 = 36 bytes, the "3 + 36" in parse_cases.
    gx.cp[0x50] = 1u << 9;
    gx.cp[0x70] = 1 | 4u << 1;
}

// Format 0: position and normal, each x, y, z as floats (24 bytes a vertex).
void prepare_positions_and_normals(void) {
    // Three vertices at 24 bytes each, plus the 3-byte header, give the "3 + 72" length of the
    // three-vertex quads case.
    gx.cp[0x50] = 1u << 9 | 1u << 11;
    gx.cp[0x70] = 1 | 4u << 1 | 4u << 10;
}

// Three such vertices; vertex i has the normal (0, 0, i + 1).
void write_three_with_normals(gx_stream *s, uint32_t primitive) {
    // Writes exactly three vertices whatever the primitive, so with GX_QUADS the draw is one
    // vertex short of a quad.
    gx_stream_draw(s, primitive, 0, 3);
    for (uint32_t i = 0; i < 3; i++) {
        // Each vertex is position (i, 1, 2) followed by its normal. The quads case checks that a
        // cached normal z equals 3.0f, the third vertex's value, which shows the vertices were
        // decoded even though nothing was drawn.
        for (float v : {(float)i, 1.0f, 2.0f, 0.0f, 0.0f, (float)(i + 1)})
            gx_stream_f32(s, v);
    }
}

// Prepares the palette-load case: BP 0x64 points at the source, and the halfwords at that address
// are what the load is expected to copy.
void put_palette_source(void) {
    gx.bp[0x64] = 0x1000;  // the source is BP 0x64 x 32: guest 0x20000
    // Sixteen halfwords make the 32 bytes that one palette load moves. The case expects loaded[0]
    // == 0x8000 and loaded[15] == 0x800F.
    for (uint32_t i = 0; i < 16; i++)
        guest_write16(0x80020000u + 2 * i, 0x8000u | i);
}

// Floats count up from 0, three per vertex. A count of 0 writes only the 3-byte draw header, which
// the no-vertex case relies on.
void write_positions(gx_stream *s, uint32_t primitive, uint32_t count) {
    gx_stream_draw(s, primitive, 0, count);
    for (uint32_t i = 0; i < 3 * count; i++)
        gx_stream_f32(s, (float)i);
}

// One row of EachCommandsEffect. `length` is the exact number of bytes the parser must consume.
// The bump fields are the expected counter differences. `calls` is the expected description of the
// later-stage log. `check` is an optional extra test run last.
struct parse_case {
    const char *name;
    void (*prepare)(void);
    void (*write)(gx_stream *s);
    uint32_t length;
    uint32_t cp_bumps, settings_bumps;
    uint32_t xf_bumps[4];
    const char *calls;
    bool (*check)(void);
};

// Several rows write more bytes than `length`. The unknown opcode writes 5 but takes 1. The XF
// load at 0x10FE takes 5 + 4 x 4 = 21 bytes, yet only two words land. The all-regions load takes 5
// + 4 x 0xC02 bytes.
const parse_case parse_cases[] = {
    {"no-op", nullptr, [](gx_stream *s) { gx_stream_nop(s); }, 1, 0, 0, {}, "", nullptr},
    {"no-op 0x44", nullptr, [](gx_stream *s) { gx_stream_u8(s, 0x44); }, 1, 0, 0, {}, "", nullptr},
    {"vertex cache invalidation", nullptr, [](gx_stream *s) { gx_stream_u8(s, 0x48); }, 1, 0, 0, {}, "", nullptr},
    {"unknown opcode takes one byte", nullptr, [](gx_stream *s) { gx_stream_u8(s, 0x01); gx_stream_u32(s, 0); }, 1, 0, 0, {}, "", nullptr},
    {"CP load", nullptr, [](gx_stream *s) { gx_stream_cp(s, 0x50, 0x12345678); }, 6, 1, 1, {}, "",
     [] { return gx.cp[0x50] == 0x12345678u; }},
    {"XF register load", nullptr, [](gx_stream *s) { const uint32_t w = 2; gx_stream_xf(s, 0x1009, &w, 1); }, 9, 0, 1, {}, "",
     [] { return gx.xf[0x1009] == 2; }},
    {"XF load of 4 words at 0x10FE keeps 2 and takes 21 bytes", nullptr,
     [](gx_stream *s) { const uint32_t w[4] = {1, 2, 3, 4}; gx_stream_xf(s, 0x10FE, w, 4); }, 21, 0, 1, {}, "",
     [] { return gx.xf[0x10FE] == 1 && gx.xf[0x10FF] == 2 && gx.tev_values[0][0] == 0 && gx.tev_values[0][1] == 0; }},
    {"XF load over 0x3FE-0x401 touches matrices and normal matrices", nullptr,
     [](gx_stream *s) { const uint32_t w[4] = {5, 6, 7, 8}; gx_stream_xf(s, 0x3FE, w, 4); }, 21, 0, 0, {1, 1, 0, 0}, "",
     [] { return gx.xf[0x3FE] == 5 && gx.xf[0x401] == 8; }},
    {"XF load of a post-transform matrix", nullptr,
     [](gx_stream *s) { const uint32_t w[12] = {}; gx_stream_xf(s, 0x500, w, 12); }, 53, 0, 0, {0, 0, 1, 0}, "", nullptr},
    {"XF load of a light", nullptr,
     [](gx_stream *s) { const uint32_t w[16] = {}; gx_stream_xf(s, 0x600, w, 16); }, 69, 0, 0, {0, 0, 0, 1}, "", nullptr},
    {"XF load at 0x1100 stores nothing", nullptr,
     [](gx_stream *s) { const uint32_t w = 0xFFFFFFFF; gx_stream_xf(s, 0x1100, &w, 1); }, 9, 0, 1, {}, "",
     [] { return gx.tev_values[0][0] == 0; }},
    {"XF load over every region bumps each counter once", nullptr,
     [](gx_stream *s) { std::vector<uint32_t> w(0xC02, 9); gx_stream_xf(s, 0x3FF, w.data(), 0xC02); }, 5 + 4 * 0xC02, 0, 1,
     {1, 1, 1, 1}, "", [] { return gx.xf[0x3FF] == 9 && gx.xf[0x1000] == 9; }},
    {"indexed XF load from guest memory",
     [] {
         // For array 13, the base address is in CP 0xAD and the stride in CP 0xBD.
         gx.cp[0xAD] = 0x80001000u;  // array 13
         // The stride here is 0x10, so index 2 reads from 0x80001000 + 2 x 0x10 = 0x80001020,
         // where the four words are written. The array-15 row uses the same rule: base 0x2000,
         // stride 36, index 1 reads guest 0x80002000 + 36.
         gx.cp[0xBD] = 0x110;        // the stride is its low 8 bits
         for (uint32_t k = 0; k < 4; k++)
             guest_write32(0x80001020u + 4 * k, 0xA0 + k);
     },
     [](gx_stream *s) { gx_stream_xf_indexed(s, 13, 2, 0x010, 4); }, 5, 0, 0, {1, 0, 0, 0}, "",
     [] { return gx.xf[0x10] == 0xA0 && gx.xf[0x13] == 0xA3; }},
    {"indexed XF load of normal matrix rows from array 15",
     [] { gx.cp[0xAF] = 0x00002000u; gx.cp[0xBF] = 36; guest_write32(0x80002000u + 36, 0x3F800000u); },
     [](gx_stream *s) { gx_stream_xf_indexed(s, 15, 1, 0x400, 9); }, 5, 0, 0, {0, 1, 0, 0}, "",
     [] { return gx.xf[0x400] == 0x3F800000u; }},
    {"indexed XF load from a hardware register reads the bus",
     [] { gx.cp[0xAC] = 0xCC004010u; hw_poke(0xCC004010u, 0xCAFEF00Du, 4); },
     [](gx_stream *s) { gx_stream_xf_indexed(s, 12, 0, 0x020, 1); }, 5, 0, 0, {1, 0, 0, 0}, "",
     [] { return gx.xf[0x20] == 0xCAFEF00Du; }},
    {"indexed XF load outside guest RAM reads zeros",
     [] { gx.cp[0xAC] = 0x85000000u; gx.xf[0x30] = 7; },
     [](gx_stream *s) { gx_stream_xf_indexed(s, 12, 0, 0x030, 1); }, 5, 0, 0, {1, 0, 0, 0}, "",
     [] { return gx.xf[0x30] == 0; }},
    {"BP load", nullptr, [](gx_stream *s) { gx_stream_bp(s, 0x41, 0x123456); }, 5, 0, 1, {}, "",
     [] { return gx.bp[0x41] == 0x123456u; }},
    {"BP mask load only sets the mask", nullptr, [](gx_stream *s) { gx_stream_bp_mask(s, 0x0000FF); }, 5, 0, 1, {}, "",
     [] { return gx.bp[GX_BP_MASK] == 0xFFu && gx.bp[0x41] == 0; }},
    {"masked BP load keeps the other bits and uses up the mask",
     [] { gx.bp[0x41] = 0xFFFFFF; gx.bp[GX_BP_MASK] = 0x0000FF; },
     [](gx_stream *s) { gx_stream_bp(s, 0x41, 0x000000); }, 5, 0, 1, {}, "",
     [] { return gx.bp[0x41] == 0xFFFF00u && gx.bp[GX_BP_MASK] == 0; }},
    {"TEV register load with bit 23 goes to the second bank", nullptr,
     [](gx_stream *s) { gx_stream_bp(s, 0xE0, 0x8012FF); }, 5, 0, 1, {}, "",
     [] { return gx.tev_values[1][0] == 0x8012FFu && gx.tev_values[0][0] == 0 && gx.bp[0xE0] == 0x8012FFu; }},
    {"TEV register load without bit 23 goes to the first bank", nullptr,
     [](gx_stream *s) { gx_stream_bp(s, 0xE3, 0x0000AB); }, 5, 0, 1, {}, "",
     [] { return gx.tev_values[0][3] == 0xABu && gx.tev_values[1][3] == 0; }},
    {"draw done becomes due", nullptr, [](gx_stream *s) { gx_stream_draw_done(s); }, 5, 0, 1, {}, "",
     [] { return graphics_next_due() != 0; }},
    {"token with interrupt becomes due and is not yet readable", nullptr,
     [](gx_stream *s) { gx_stream_token(s, 0xBEEF, true); }, 5, 0, 1, {}, "",
     [] {
         // Starts at 1 so that passing requires the read to actually store 0, rather than leaving
         // the variable untouched.
         uint32_t token = 1;
         return graphics_next_due() != 0 && graphics_read(GX_PE_TOKEN, 2, &token) && token == 0;
     }},
    {"token without interrupt is readable at once", nullptr,
     [](gx_stream *s) { gx_stream_token(s, 0xBEEF, false); }, 5, 0, 1, {}, "",
     [] {
         // Starts at 0 so that only a read that really stored 0xBEEF passes.
         uint32_t token = 0;
         return graphics_next_due() == 0 && graphics_read(GX_PE_TOKEN, 2, &token) && token == 0xBEEF;
     }},
    {"texture copy of depth", [] { gx.bp[GX_BP_PIXEL_FORMAT] = 3; },
     [](gx_stream *s) { gx_stream_bp(s, GX_BP_COPY_EXECUTE, 0x000001); }, 5, 0, 1, {}, "copy:1/1", nullptr},
    {"texture copy with clear", nullptr,
     [](gx_stream *s) { gx_stream_bp(s, GX_BP_COPY_EXECUTE, 0x000801); }, 5, 0, 1, {}, "copy:801/0 clear", nullptr},
    {"display copy with clear presents, then clears", [] { gx.bp[GX_BP_COPY_DESTINATION] = 0x1234; },
     [](gx_stream *s) { gx_stream_bp(s, GX_BP_COPY_EXECUTE, 0x004800); }, 5, 0, 1, {}, "box-off present:1234 clear shown",
     [] { return gx_screen_copy_went_to(0x1234u << 5) && !gx_screen_copy_went_to(0x1235u << 5); }},
    {"bounding box", nullptr, [](gx_stream *s) { gx_stream_bp(s, 0x55, 0x0A0005); }, 5, 0, 1, {}, "box:55/a0005", nullptr},
    {"palette load: 32 bytes to palette memory at 512", put_palette_source,
     [](gx_stream *s) { gx_stream_bp(s, GX_BP_PALETTE_LOAD, 1u << 10 | 1); }, 5, 0, 1, {}, "",
     [] {
         // Zero-filled, so an unfilled entry fails the 0x8000 / 0x800F comparisons.
         uint16_t loaded[16] = {};
         gx_palette_peek(1, loaded, 16);
         return gx_texture_debug_palette_loads() == 1 && loaded[0] == 0x8000 && loaded[15] == 0x800F;
     }},
    {"triangles", prepare_float_positions, [](gx_stream *s) { write_positions(s, GX_TRIANGLES, 3); }, 3 + 36, 0, 0, {},
     "draw:p2/3", [] { return gx_last_draw_format == 0; }},
    {"quads with four vertices", prepare_float_positions, [](gx_stream *s) { write_positions(s, GX_QUADS, 4); }, 3 + 48, 0, 0,
     {}, "draw:p0/4", nullptr},
    {"quads with three vertices are decoded and dropped", prepare_positions_and_normals,
     [](gx_stream *s) { write_three_with_normals(s, GX_QUADS); }, 3 + 72, 0, 0, {}, "",
     [] { return gx_cached_normals[0][2] == 3.0f; }},
    {"a line strip is expanded", prepare_float_positions, [](gx_stream *s) { write_positions(s, GX_LINE_STRIP, 4); }, 3 + 48,
     0, 0, {}, "expand:p6/f0/4", nullptr},
    {"a draw of no vertices takes its header", prepare_float_positions,
     [](gx_stream *s) { write_positions(s, GX_TRIANGLE_FAN, 0); }, 3, 0, 0, {}, "", nullptr},
    {"display list in MEM1", [] { put_list(0x80010000u, list_sets_blend); },
     [](gx_stream *s) { gx_stream_call(s, 0x00010000u, 32); }, 9, 0, 1, {}, "enter:80010000/32 leave",
     [] { return gx.bp[0x41] == 0xABCDu && gx_called_list.host == nullptr; }},
    {"display list in MEM2", [] { put_list(0x90001000u, list_sets_blend); },
     [](gx_stream *s) { gx_stream_call(s, 0x90001000u, 32); }, 9, 0, 1, {}, "enter:90001000/32 leave",
     [] { return gx.bp[0x41] == 0xABCDu; }},
    {"display list in the locked cache", [] { put_list(0xE0000000u, list_sets_blend); },
     [](gx_stream *s) { gx_stream_call(s, 0xE0000000u, 32); }, 9, 0, 1, {}, "enter:e0000000/32 leave", nullptr},
    {"display list just past MEM1 is skipped", nullptr,
     [](gx_stream *s) { gx_stream_call(s, 0x81800000u, 32); }, 9, 0, 0, {}, "", nullptr},
    {"display list running past MEM1 is cut at its end", [] { put_list(0x817FFFE0u, list_sets_blend); },
     [](gx_stream *s) { gx_stream_call(s, 0x817FFFE0u, 0x1000); }, 9, 0, 1, {}, "enter:817fffe0/32 leave",
     [] { return gx.bp[0x41] == 0xABCDu; }},
};

// No extra members; setup and teardown come from GxTest.
class GxParse : public GxTest {};

// Runs every parse_cases row in one test. Each row gets a fresh graphics state from a stop and
// start, so registers, counters and logs from earlier rows cannot leak in.
TEST_F(GxParse, EachCommandsEffect) {
    for (const parse_case &c : parse_cases) {
        SCOPED_TRACE(c.name);
        gx_test_stop();
        gx_test_start();
        if (c.prepare)
            c.prepare();
        gx_stream s;
        c.write(&s);
        // Guards the `length - 1` below and confirms the row wrote at least the bytes it claims
        // the command takes.
        ASSERT_GE(s.bytes.size(), c.length);
        // Starts the later-stage log anew for this row, so `calls` describes only this command.
        gx_stages_log_start(64);

        // Offered one byte short, the command is left alone and nothing changes.
        gx_registers before = gx;
        // Snapshot for the short-input check: parse_command must return 0 and leave the registers,
        // counters and stage log exactly as they were.
        counters was = counters_now();
        // For a 1-byte command the length offered is 0.
        EXPECT_EQ(parse_command(s.bytes.data(), c.length - 1), 0u);
        EXPECT_EQ(memcmp(&before, &gx, sizeof gx), 0);
        counters unchanged = counters_now();
        EXPECT_EQ(memcmp(&was, &unchanged, sizeof was), 0);
        EXPECT_EQ(gx_stages_log_count(), 0u);

        // Offered the whole buffer, the parser must stop at exactly `length`. That shows trailing
        // bytes, such as the unknown opcode's four zero bytes, belong to the next command.
        EXPECT_EQ(gx_parse_next(s.bytes.data(), (uint32_t)s.bytes.size()), c.length);
        counters now = counters_now();
        EXPECT_EQ(now.cp - was.cp, c.cp_bumps);
        EXPECT_EQ(now.settings - was.settings, c.settings_bumps);
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(now.xf[i] - was.xf[i], c.xf_bumps[i]) << "XF region " << i;
        // With false, the description is compared against strings that hold no "cmd:" entries. The
        // true form used in later tests also lists each parsed command.
        EXPECT_EQ(gx_stream_describe(gx_stream_log(), false), c.calls);
        if (c.check) {
            EXPECT_TRUE(c.check());
        }
    }
}

// gx_parse_take_second hands over the counts gathered so far and starts new ones, so the second
// call sees 0 draws.
TEST_F(GxParse, CountsTheSecondsDrawsAndCopies) {
    gx_stream list = gx_stream_list();
    gx_stream_put(0x80300000u, &list);
    gx_stream s;
    // The scene's display list sits at 0x80300000. The list's draw is counted alongside the
    // frame's own six.
    gx_stream_scene(&s, 0, 0x80300000u, (uint32_t)list.bytes.size(), 0x80310000u);
    ASSERT_EQ(gx_parse(s.bytes.data(), (uint32_t)s.bytes.size()), s.bytes.size());
    debug_graphics_second second;
    gx_parse_take_second(&second);
    EXPECT_EQ(second.draws, 7u);  // six in the frame, one in its display list
    EXPECT_EQ(second.copies, 2u);
    EXPECT_EQ(second.to_screen, 1u);
    EXPECT_EQ(second.draw_done, 1u);
    EXPECT_EQ(second.worst_frame_ms, 0.0);  // the first display copy has no frame before it
    gx_parse_take_second(&second);
    EXPECT_EQ(second.draws, 0u);
}

// gx_xf_note bumps each region counter at most once per call, and the settings counter for
// anything at 0x1000 or above. For example, 0x4FF + 2 covers 0x4FF and 0x500, so regions 1 and 2
// bump; 0x1000 + 1 bumps only settings.
TEST_F(GxParse, XfNoteAppliesTheRegionRule) {
    static const struct {
        uint32_t start, count;
        uint32_t xf[4];
        uint32_t settings;
    } cases[] = {
        {0x3FF, 1, {1, 0, 0, 0}, 0},   {0x400, 1, {0, 1, 0, 0}, 0},   {0x4FF, 2, {0, 1, 1, 0}, 0},
        {0x5FF, 2, {0, 0, 1, 1}, 0},   {0xFFF, 2, {0, 0, 0, 1}, 1},   {0x1000, 1, {0, 0, 0, 0}, 1},
        {0x400, 0x200, {0, 1, 1, 0}, 0}, {0x000, 0x1001, {1, 1, 1, 1}, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.start << "+" << c.count);
        counters was = counters_now();
        gx_xf_note(c.start, c.count);
        counters now = counters_now();
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(now.xf[i] - was.xf[i], c.xf[i]) << "region " << i;
        EXPECT_EQ(now.settings - was.settings, c.settings);
    }
}

// A BP mask applies to the single next BP load and is then cleared.
TEST_F(GxParse, MaskCoversExactlyTheNextLoad) {
    gx_stream s;
    gx_stream_bp(&s, 0x41, 0xFFFFFF);
    gx_stream_bp_mask(&s, 0x00F000);
    gx_stream_bp(&s, 0x41, 0x000000);
    gx_stream_bp(&s, 0x42, 0x123456);
    gx_stream_bp_mask(&s, 0);
    gx_stream_bp(&s, 0x43, 0xABCDEF);
    EXPECT_EQ(gx_parse(s.bytes.data(), (uint32_t)s.bytes.size()), s.bytes.size());
    // Only the mask bits 0x00F000 take the new zeros, so 0xFFFFFF becomes 0xFF0FFF.
    EXPECT_EQ(gx.bp[0x41], 0xFF0FFFu);
    // The mask was used up by the 0x41 load, so all 24 bits of 0x42 are written.
    EXPECT_EQ(gx.bp[0x42], 0x123456u);
    EXPECT_EQ(gx.bp[0x43], 0xABCDEFu);  // a mask of 0 writes all 24 bits
}

// Offers the stream one byte at a time, always starting from the first unparsed byte. A draw of
// six 12-byte vertices (3 + 72 = 75 bytes) must return 0 until its last byte arrives, and must
// then be logged once.
TEST_F(GxParse, ADrawIsParsedOnlyOnceAllItsVerticesArrived) {
    prepare_float_positions();
    gx_stream s;
    write_positions(&s, GX_TRIANGLES, 6);
    gx_stream_bp(&s, 0x41, 1);
    gx_stages_log_start(64);
    std::vector<uint8_t> staged;
    uint32_t parsed = 0;
    for (uint8_t byte : s.bytes) {
        staged.push_back(byte);
        // `parsed` only advances when a whole command is taken, so incomplete bytes are offered
        // again with the next one.
        parsed += gx_parse(staged.data() + parsed, (uint32_t)staged.size() - parsed);
    }
    EXPECT_EQ(parsed, s.bytes.size());
    EXPECT_EQ(gx_stream_describe(gx_stream_log(), true), "draw:p2/6 cmd:90/75 cmd:61/5");
}

// Each unknown 0x07 byte is consumed on its own, so 21 bytes are 21 commands. Only 20 print a
// line, but the count still reaches 21.
TEST_F(GxParse, OnlyTheFirstTwentyUnknownOpcodesArePrinted) {
    std::vector<uint8_t> unknown(21, 0x07);
    testing::internal::CaptureStderr();
    EXPECT_EQ(gx_parse(unknown.data(), (uint32_t)unknown.size()), 21u);
    std::string printed = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (size_t at = printed.find("gx: unknown command 07\n"); at != std::string::npos; at = printed.find("gx: unknown command 07\n", at + 1))
        lines++;
    EXPECT_EQ(lines, 20u);
    EXPECT_EQ(gx_parse_unknown_count(), 21u);
}

// An outer list calls an inner one. The "@n" suffix in the log is the nesting depth, so the inner
// BP write appears at depth 2 and the outer one at depth 1 after "leave".
TEST_F(GxParse, ListsNestAndRestoreTheCalledList) {
    gx_stream inner;
    gx_stream_bp(&inner, 0x42, 0x42);
    gx_stream_pad(&inner);
    gx_stream_put(0x80020000u, &inner);
    gx_stream outer;
    gx_stream_call(&outer, 0x80020000u, 32);
    gx_stream_bp(&outer, 0x41, 0x41);
    gx_stream_pad(&outer);
    gx_stream_put(0x80010000u, &outer);
    gx_stream s;
    gx_stream_call(&s, 0x80010000u, 32);
    gx_stages_log_start(256);
    // Only the top-level 9-byte call command is consumed from `s`. The nested bytes come from
    // guest memory.
    EXPECT_EQ(gx_parse(s.bytes.data(), (uint32_t)s.bytes.size()), 9u);
    std::string calls = gx_stream_describe(gx_stream_log(), true);
    EXPECT_EQ(calls.substr(0, calls.find(" cmd:00")), "enter:80010000/32 enter:80020000/32 cmd:61/5@2");
    EXPECT_NE(calls.find("leave cmd:40/9@1 cmd:61/5@1"), std::string::npos) << calls;
    EXPECT_EQ(gx.bp[0x42], 0x42u);
    EXPECT_EQ(gx.bp[0x41], 0x41u);
    // After the outermost list returns, the called-list record is reset to no host pointer and a
    // watch of -1.
    EXPECT_EQ(gx_called_list.host, nullptr);
    EXPECT_EQ(gx_called_list.watch, -1);
}

// A list that calls itself (twice, so its work would double at every level) must end, without
// overflowing the stack, within the nesting limit and the nested-bytes budget.
TEST_F(GxParse, AListThatCallsItselfEnds) {
    // Two calls to its own address and then a BP write, padded to 32 bytes and zero-extended to
    // the 64 bytes each call covers.
    gx_stream list;
    gx_stream_call(&list, 0x80030000u, 64);
    gx_stream_call(&list, 0x80030000u, 64);
    gx_stream_bp(&list, 0x41, 0x77);
    gx_stream_pad(&list);
    gx_stream_pad(&list);
    ASSERT_EQ(list.bytes.size(), 32u);
    list.bytes.resize(64, 0);
    gx_stream_put(0x80030000u, &list);
    gx_stream s;
    gx_stream_call(&s, 0x80030000u, 64);
    gx_stages_log_start(1u << 20);
    testing::internal::CaptureStderr();
    EXPECT_EQ(gx_parse(s.bytes.data(), (uint32_t)s.bytes.size()), 9u);
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("limit.gx_display_list_depth"), std::string::npos) << printed;
    uint32_t deepest = 0;
    for (const gx_stages_call &c : gx_stream_log())
        deepest = c.kind == GX_STAGES_COMMAND && c.c > deepest ? c.c : deepest;
    // Depth in a command entry is held in `c`. The deepest reached is 8 before the depth limit
    // reported on stderr stops further nesting, yet the BP write at each level still runs.
    EXPECT_EQ(deepest, 8u);
    EXPECT_EQ(gx.bp[0x41], 0x77u);
}

// A display list inside a display list repeatedly calls one big XF list. All nested calls draw
// from one shared byte budget, reported as limit.gx_display_list_bytes once spent.
TEST_F(GxParse, ListCallsFromListsShareOneBudget) {
    // 200 calls from inside a list of a list holding one 256 KiB XF load: 50 MiB if all ran.
    const uint32_t list_at = 0x80100000u, big_at = 0x80200000u;
    gx_stream load;
    std::vector<uint32_t> words(0x10000, 0);
    gx_stream_xf(&load, 0, words.data(), 0x10000);
    gx_stream_pad(&load);
    gx_stream_put(big_at, &load);
    // Just over 0x40000 bytes, 4 x 0x10000 words plus the header and padding, so 0x2000000 / big
    // is 127.
    const uint32_t big = (uint32_t)load.bytes.size();
    gx_stream list;
    for (int i = 0; i < 200; i++)
        gx_stream_call(&list, big_at, big);
    gx_stream_pad(&list);
    gx_stream_put(list_at, &list);
    gx_stream s;
    gx_stream_call(&s, list_at, (uint32_t)list.bytes.size());
    gx_stages_log_start(1u << 16);
    testing::internal::CaptureStderr();
    EXPECT_EQ(gx_parse(s.bytes.data(), (uint32_t)s.bytes.size()), 9u);
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("limit.gx_display_list_bytes"), std::string::npos) << printed;
    uint32_t entered = 0;
    for (const gx_stages_call &c : gx_stream_log())
        entered += c.kind == GX_STAGES_LIST_ENTER;
    // One enter for the outer list plus 127 for the big list, which the 0x2000000-byte budget
    // allows. The other 73 calls are skipped.
    EXPECT_EQ(entered, 1u + 0x2000000u / big);
}

// Each setting the code does not model prints one "gap:" line naming it, with the offending
// field's value in hex.
TEST_F(GxParse, UnmodelledSettingsAreReported) {
    static const struct {
        const char *name;
        uint32_t reg, value;
        const char *printed;
    } cases[] = {
        {"multisampling", GX_BP_GEN_MODE, 0x000200, "gap: pixel.multisample_and_aa_modes 0x9"},
        {"16-bit depth", GX_BP_PIXEL_FORMAT, 2 | 5 << 3, "gap: pixel.z16_precision_formats 0x5"},
        {"YUV frame buffer", GX_BP_PIXEL_FORMAT, 5, "gap: pixel.efb_y8_u8_v8_yuv420 0x5"},
        {"texture preload", GX_BP_PRELOAD_MODE, 0x31337, "gap: gx.0x60_0x63_texture_preload 0x31337"},
        {"gamma on a display copy", GX_BP_COPY_EXECUTE, 0x004000 | 2 << 7, "gap: pixel.gamma_on_xfb_copy_1_0_1_7_2_2 0x2"},
        {"field copy", GX_BP_COPY_EXECUTE, 0x002000, "gap: pixel.field_copy_frame_to_field 0x2"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        gx_stream s;
        gx_stream_bp(&s, c.reg, c.value);
        testing::internal::CaptureStderr();
        gx_parse(s.bytes.data(), (uint32_t)s.bytes.size());
        EXPECT_NE(testing::internal::GetCapturedStderr().find(c.printed), std::string::npos);
    }
    // A copy Y scale and XF 0x1005 are reported as gaps only when a copy runs or the register is
    // loaded. Both must appear in one parse.
    gx_stream s;
    gx_stream_bp(&s, GX_BP_COPY_Y_SCALE, 0x0C3);
    gx_stream_bp(&s, GX_BP_COPY_EXECUTE, 0x000400);
    const uint32_t clip = 0x5A5A;
    gx_stream_xf(&s, 0x1005, &clip, 1);
    testing::internal::CaptureStderr();
    gx_parse(s.bytes.data(), (uint32_t)s.bytes.size());
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("gap: pixel.copy_y_scale 0xc3"), std::string::npos) << printed;
    EXPECT_NE(printed.find("gap: gx.0x1005_clip_disable 0x5a5a"), std::string::npos) << printed;
}

}  // namespace
