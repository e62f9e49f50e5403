// Kept vertices of display-list draws: reuse while nothing changed, a decode after any change of
// an input, draws that can't be watched, the 64 MiB limit and the keep decision.
#include "gx/gx.h"

#include "runtime/runtime.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <vector>

static const uint32_t LIST_AT = 0x80050000;
static const uint32_t ARRAY_AT = 0x80040000;

// Vertex format 2: an 8-bit position index into array 0 (float x, y, z, stride 12) and a direct
// RGBA8 colour: five bytes a vertex.
struct VertexList : public testing::Test {
    uint32_t cp[256] = {};
    uint32_t bp[256] = {};
    uint32_t cp_written = 1;
    gx_list_call list = {};

    void SetUp() override {
        // Cleared first so a value left behind by a KeepingNeedsTheWatchAndTheSetting case cannot
        // turn watching off here.
        unsetenv("SKERRY_NO_WATCH");
        guest_memory_init();
        gx_vertex_init();
        gx_vertex_list_init();
        gx_register_source source = {.cp = cp, .bp = bp, .cp_written = &cp_written, .called_list = &list};
        gx_vertex_attach(&source);
        gx_vertex_list_attach(&source);
        // Turns keeping on regardless of SKERRY_LIST_CACHE; only KeepingNeedsTheWatchAndTheSetting
        // passes -1 so the setting and the watch decide.
        gx_vertex_list_debug_force(1);
        // Format 2's types: position (bits 9-10) is an 8-bit index into array 0, colour 0 (bits
        // 13-14) is direct.
        set_cp(0x50, GX_ATTRIBUTE_INDEX8 << 9 | GX_ATTRIBUTE_DIRECT << 13);
        // Format 2's table A: the position has z and float components with no fraction, and colour
        // 0 has alpha in format 5, RGBA8.
        set_cp(0x72, 1 | 4u << 1 | 5u << 14 | 1u << 13);
        set_cp(0xA0, ARRAY_AT);
        set_cp(0xB0, 12);
        // Each word gets a distinct float bit pattern, so reading a wrong element or a changed
        // byte alters the decoded position.
        for (uint32_t i = 0; i < 64; i++)
            guest_write32(ARRAY_AT + 4 * i, 0x3F800000u + (i << 16));
    }
    void TearDown() override {
        gx_vertex_list_shutdown();
        gx_vertex_shutdown();
        guest_memory_shutdown();
    }

    void set_cp(uint32_t number, uint32_t value) {
        cp[number] = value;
        cp_written++;
    }

    // Writes a list of `count` vertices using positions 0, 1, 2, ... (index 0xFF drops one).
    void write_list(uint32_t count, uint32_t drop_at = ~0u) {
        for (uint32_t i = 0; i < count; i++) {
            // Indices cycle 0-4, so only array elements 0 to 4 are ever read.
            guest_write8(LIST_AT + 5 * i, (uint8_t)(i == drop_at ? 0xFF : i % 5));
            // A distinct colour per vertex, stored unaligned right after its index byte.
            guest_write32(LIST_AT + 5 * i + 1, 0x10203040u + i);
        }
    }

    // What the command stream does when it calls a list: watch its bytes.
    void call_list(uint32_t size) {
        // The watch covers exactly the list's bytes; a watch of -1 marks the list as not watched.
        list = {.address = LIST_AT | 0x80000000u, .size = size, .watch = watch_range(LIST_AT, size),
                .host = guest_host(LIST_AT)};
    }

    std::vector<gx_host_vertex> draw(uint32_t offset, uint32_t count) {
        std::vector<gx_host_vertex> out(count);
        // Returns how many vertices survived drops, and the vector is cut to that count.
        uint32_t kept = gx_read_list_vertices(list.host + offset, 2, count, out.data());
        out.resize(kept);
        return out;
    }
};

TEST_F(VertexList, ADrawListedAgainReusesItsVertices) {
    // Vertex 3 gets index 0xFF, so 7 of 8 are kept; 40 bytes is 8 vertices of 5.
    write_list(8, 3);
    call_list(40);
    std::vector<gx_host_vertex> first = draw(0, 8);
    ASSERT_EQ(first.size(), 7u);
    EXPECT_EQ(gx_list_draws_decoded, 1u);
    EXPECT_EQ(gx_list_draws_reused, 0u);
    // The same call with nothing changed must be served from the kept vertices.
    call_list(40);
    std::vector<gx_host_vertex> again = draw(0, 8);
    EXPECT_EQ(gx_list_draws_reused, 1u);
    ASSERT_EQ(again.size(), 7u);
    EXPECT_EQ(memcmp(first.data(), again.data(), 7 * sizeof(gx_host_vertex)), 0);
    std::vector<gx_host_vertex> plain(8);
    // A plain decode of the same bytes must match the kept copy in all 7 vertices.
    gx_read_vertices(list.host, 2, 8, plain.data());
    EXPECT_EQ(memcmp(first.data(), plain.data(), 7 * sizeof(gx_host_vertex)), 0);
}

TEST_F(VertexList, AnyChangedInputForcesADecode) {
    static const struct {
        const char *name;
        void (*change)(VertexList *t);
        bool decoded;
    } cases[] = {
        {"nothing changed", [](VertexList *) {}, false},
        {"unrelated memory written", [](VertexList *) { guest_write8(0x80060000, 1); }, false},
        {"one byte of a used array element", [](VertexList *) { guest_write8(ARRAY_AT + 12 * 4 + 1, 0x55); }, true},
        {"one byte of the list", [](VertexList *) { guest_write8(LIST_AT + 6, 0x77); }, true},
        {"the array base", [](VertexList *t) { t->set_cp(0xA0, ARRAY_AT + 12); }, true},
        {"the array stride", [](VertexList *t) { t->set_cp(0xB0, 24); }, true},
        {"the attribute table", [](VertexList *t) { t->set_cp(0x72, t->cp[0x72] | 1u << 30); }, true},
        {"the default matrix indices", [](VertexList *t) { t->set_cp(0x30, 5); }, true},
        {"another format's table", [](VertexList *t) { t->set_cp(0x73, 7); }, false},
    };
    // ARRAY_AT + 49 lies in element 4, which vertex 4 reads; LIST_AT + 6 is a colour byte of
    // vertex 1; 0x73 is format 3's table A, which format 2 never reads.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Fresh state per case, so counters and kept vertices start over and the first draw
        // decodes and keeps.
        TearDown();
        SetUp();
        write_list(8);
        call_list(40);
        draw(0, 8);
        c.change(this);
        call_list(40);
        uint32_t decoded = gx_list_draws_decoded;
        std::vector<gx_host_vertex> got = draw(0, 8);
        // Exactly one decode when an input changed, none when it did not.
        EXPECT_EQ(gx_list_draws_decoded - decoded, c.decoded ? 1u : 0u);
        std::vector<gx_host_vertex> plain(8);
        // Kept or decoded, the result must equal a plain decode of the current bytes and
        // registers.
        uint32_t kept = gx_read_vertices(list.host, 2, 8, plain.data());
        ASSERT_EQ(got.size(), kept);
        EXPECT_EQ(memcmp(got.data(), plain.data(), kept * sizeof(gx_host_vertex)), 0);
    }
}

TEST_F(VertexList, DrawsThatCannotBeWatchedAreDecodedEveryTime) {
    static const struct {
        const char *name;
        uint32_t array_base;
        bool list_watched;
    } cases[] = {
        {"list not watched", ARRAY_AT, false},
        {"array in the locked cache", 0xE0000000, true},
        {"array outside guest RAM", 0x81800000, true},
    };
    // The cases share one fixture, so decodes are counted as a difference and each case rewrites
    // the array base.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        set_cp(0xA0, c.array_base);
        write_list(4);
        call_list(20);
        if (!c.list_watched)
            list.watch = -1;
        uint32_t decoded = gx_list_draws_decoded;
        draw(0, 4);
        draw(0, 4);
        // Both draws decode, so neither reuses anything.
        EXPECT_EQ(gx_list_draws_decoded - decoded, 2u);
        EXPECT_EQ(gx_vertex_list_debug_kept_bytes(), 0u);
    }
}

TEST_F(VertexList, KeptVerticesStayWithin64MiB) {
    // 0xFFFF vertices of 5 bytes per draw, eight draws packed back to back in one list.
    const uint32_t count = 0xFFFF, draws = 8, stride = count * 5;
    for (uint32_t i = 0; i < count * draws; i++)
        guest_write8(LIST_AT + 5 * i, (uint8_t)(i % 5));
    call_list(stride * draws);
    for (uint32_t d = 0; d < draws; d++)
        draw(d * stride, count);
    uint64_t one = (uint64_t)count * sizeof(gx_host_vertex);
    // Holds only if seven draws' vertices fit within 64 MiB and an eighth would not.
    EXPECT_EQ(gx_vertex_list_debug_kept_bytes(), 7 * one); // the eighth would pass 64 MiB
    uint32_t decoded = gx_list_draws_decoded;
    // Draw 0 was kept and is reused; draw 7 was refused and decodes, giving one decode in all.
    draw(0, count);
    draw(7 * stride, count);
    EXPECT_EQ(gx_list_draws_decoded - decoded, 1u);
}

TEST_F(VertexList, KeepingNeedsTheWatchAndTheSetting) {
    static const struct {
        const char *name;
        bool watching, setting, kept;
    } cases[] = {
        {"watch and setting", true, true, true},
        {"no setting", true, false, false},
        {"no watch", false, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // With SKERRY_NO_WATCH set, watch_start is expected not to start watching.
        if (!c.watching)
            setenv("SKERRY_NO_WATCH", "1", 1);
        if (c.setting)
            setenv("SKERRY_LIST_CACHE", "1", 1);
        watch_start(4096);
        // -1 lifts the fixture's forcing, so the decision comes from the setting and the watch.
        gx_vertex_list_debug_force(-1);
        EXPECT_EQ(gx_lists_kept(), c.kept);
        // Cleared so the next case starts with neither variable set.
        unsetenv("SKERRY_NO_WATCH");
        unsetenv("SKERRY_LIST_CACHE");
    }
}
