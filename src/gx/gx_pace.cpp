// Video fields, and holding finished pictures back so the game does not run ahead of them.
//
// The video interface tells us when each field begins (gx_pace_field_begun). A display copy asks
// gx_pace_hold_for_field before the picture is presented. A game earns a credit of one picture per
// field, up to two; a new picture (a copy to a new destination) that comes when the credit is used
// up, or less than a third of a field after the previous picture within the same field, waits on
// the commands thread until the next field begins, but never longer than one field length plus
// 2 ms after the current field began. Work handed over as "soon", and pictures the back end holds,
// keep being served while it waits.
//
// Invariants:
//   1. Only the commands thread ever holds; inline parsing (on the game's thread) never waits here,
//      because the game's thread is the one that would begin the next field.
//   2. A copy to the same destination as the previous one is never held.
//   3. `allowed` stays within 0..2.
//
// Threads: gx_pace_field_begun runs on the game's thread; the hold on the parsing thread. The
// field state they share is atomic.
#include "gx/gx.h"

#include "launcher/launcher.h"

#include <stdlib.h>
#include <time.h>

#define GX_PACE_FIELD_NS 16666666u  // a sixtieth of a second until the video interface says otherwise
#define GX_PACE_GRACE_NS 2000000u
#define GX_PACE_CREDIT 2

struct gx_pace_state {
    std::atomic<uint64_t> field_length_ns;
    std::atomic<uint64_t> field_began_ns;
    std::atomic<uint64_t> fields_begun;
    std::atomic<bool> holding;
    // The hold (parsing thread).
    int unheld;  // SKERRY_FRAMES_UNHELD: -1 not read yet
    int64_t allowed;
    uint64_t counted_field;
    int64_t last_field;
    uint32_t last_address;
    uint64_t last_time_ns;
};

static constinit gx_pace_state gx_pace = {
    .field_length_ns{GX_PACE_FIELD_NS}, .field_began_ns{0}, .fields_begun{0}, .holding{false}, .unheld = -1,
    .allowed = GX_PACE_CREDIT, .counted_field = 0, .last_field = -1, .last_address = 0, .last_time_ns = 0,
};

void gx_pace_init(void) {
    gx_pace.field_length_ns.store(GX_PACE_FIELD_NS);
    gx_pace.field_began_ns.store(0);
    gx_pace.fields_begun.store(0);
    gx_pace.holding.store(false);
    gx_pace.unheld = -1;
    gx_pace.allowed = GX_PACE_CREDIT;
    gx_pace.counted_field = 0;
    gx_pace.last_field = -1;
    gx_pace.last_address = 0;
    gx_pace.last_time_ns = 0;
}

void gx_pace_shutdown(void) { gx_pace_init(); }

uint64_t gx_pace_now_ns(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * 1000000000u + (uint64_t)now.tv_nsec;
}

void gx_pace_field_begun(double rate) {
    if (rate > 1.0)
        gx_pace.field_length_ns.store((uint64_t)(1e9 / rate));
    gx_pace.field_began_ns.exchange(gx_pace_now_ns());
    gx_pace.fields_begun.fetch_add(1);
}

uint64_t gx_pace_fields_begun(void) { return gx_pace.fields_begun.load(); }

bool gx_pace_debug_holding(void) { return gx_pace.holding.load(); }

uint64_t gx_field_nanoseconds(void) { return gx_pace.field_length_ns.load(); }

static bool gx_pace_is_off(void) {
    if (gx_pace.unheld < 0)
        gx_pace.unheld = getenv("SKERRY_FRAMES_UNHELD") != nullptr;
    return gx_pace.unheld > 0;
}

// Adds the credit of the fields begun since the last count (keeps invariant 3).
static void gx_pace_count_fields(uint64_t begun) {
    int64_t allowed = gx_pace.allowed + (int64_t)(begun - gx_pace.counted_field);
    gx_pace.allowed = allowed < GX_PACE_CREDIT ? allowed : GX_PACE_CREDIT;
    gx_pace.counted_field = begun;
}

// Waits for the next field, or one field length and 2 ms after the current one began.
static void gx_pace_wait_for_field(void) {
    uint64_t begun = gx_pace.fields_begun.load();
    uint64_t deadline = gx_pace.field_began_ns.load() + gx_pace.field_length_ns.load() + GX_PACE_GRACE_NS;
    timeline_mark("held for the field", 'B');
    gx_pace.holding.store(true);
    while (gx_pace.fields_begun.load() == begun && gx_pace_now_ns() < deadline)
        gx_commands_wait_holding();
    gx_pace.holding.store(false);
    timeline_mark("held for the field", 'E');
}

bool gx_pace_hold_for_field(uint32_t destination) {
    uint64_t begun = gx_pace.fields_begun.load();
    uint64_t now = gx_pace_now_ns();
    gx_pace_count_fields(begun);
    bool soon_after = (int64_t)begun == gx_pace.last_field && now - gx_pace.last_time_ns < gx_pace.field_length_ns.load() / 3;
    bool new_picture = destination != gx_pace.last_address;
    bool held = !gx_pace_is_off() && gx_commands_is_commands_thread() && new_picture && (soon_after || gx_pace.allowed <= 0);
    if (held) {
        gx_pace_wait_for_field();
        begun = gx_pace.fields_begun.load();
        gx_pace_count_fields(begun);
        now = gx_pace_now_ns();
    }
    if (new_picture) {
        gx_pace.last_time_ns = now;
        if (gx_pace.allowed > 0)
            gx_pace.allowed--;
    }
    gx_pace.last_field = (int64_t)begun;
    gx_pace.last_address = destination;
    return held;
}
