// Holding finished pictures for the video field: only new pictures that come too soon or past the
// credit wait, only on the commands thread, never with SKERRY_FRAMES_UNHELD.
#include "gx/gx_test.h"

#include <pthread.h>
#include <time.h>

namespace {

struct holds {
    bool held[3];
};

void sleep_ms(int ms) {
    struct timespec pause = {0, ms * 1000000L};
    nanosleep(&pause, nullptr);
}

class GxPace : public GxTest {
protected:
    // Runs `work` on the commands thread, where holds happen.
    void on_commands_thread(gx_work work, void *argument) {
        ASSERT_TRUE(gx_commands_start());
        gx_run_on_graphics(work, argument);
    }
};

TEST_F(GxPace, TheSamePictureAgainIsNeverHeld) {
    gx_pace_field_begun(2.0);
    holds h = {};
    on_commands_thread(
        [](void *argument) {
            holds *out = (holds *)argument;
            for (bool &held : out->held)
                held = gx_pace_hold_for_field(0x00D00000u);
        },
        &h);
    EXPECT_FALSE(h.held[0] || h.held[1] || h.held[2]);
}

// A new picture soon after the previous one, in the same field, waits for the next field.
TEST_F(GxPace, ANewPictureTooSoonWaitsForTheNextField) {
    gx_pace_field_begun(2.0);  // half-second fields, so only the next field ends the hold
    pthread_t video;
    pthread_create(&video, nullptr, [](void *) -> void * {
        while (!gx_pace_debug_holding())
            sleep_ms(1);
        gx_pace_field_begun(2.0);
        return nullptr;
    }, nullptr);
    holds h = {};
    uint64_t fields[2] = {};
    struct context {
        holds *h;
        uint64_t *fields;
    } c = {&h, fields};
    on_commands_thread(
        [](void *argument) {
            context *out = (context *)argument;
            out->h->held[0] = gx_pace_hold_for_field(0x00D00000u);
            out->fields[0] = gx_pace_fields_begun();
            out->h->held[1] = gx_pace_hold_for_field(0x00E00000u);
            out->fields[1] = gx_pace_fields_begun();
        },
        &c);
    pthread_join(video, nullptr);
    EXPECT_FALSE(h.held[0]);
    EXPECT_TRUE(h.held[1]);
    EXPECT_EQ(fields[1], fields[0] + 1);  // it ended because the field began
}

// A game earns one picture per field, up to two: the third new picture in one field waits even
// when it does not come soon after the second.
TEST_F(GxPace, TheCreditOfTwoPicturesRunsOut) {
    gx_pace_field_begun(1000.0);  // 1 ms fields: pictures 2 ms apart are never "soon after"
    holds h = {};
    on_commands_thread(
        [](void *argument) {
            holds *out = (holds *)argument;
            for (uint32_t i = 0; i < 3; i++) {
                out->held[i] = gx_pace_hold_for_field(0x00D00000u + (i << 16));
                sleep_ms(2);
            }
        },
        &h);
    EXPECT_FALSE(h.held[0]);
    EXPECT_FALSE(h.held[1]);
    EXPECT_TRUE(h.held[2]);
}

TEST_F(GxPace, NothingIsHeldWhenTurnedOffOrOffTheCommandsThread) {
    gx_pace_field_begun(2.0);
    EXPECT_FALSE(gx_pace_hold_for_field(0x00D00000u));
    EXPECT_FALSE(gx_pace_hold_for_field(0x00E00000u));  // the game's thread never waits here
    gx_pace_init();
    setenv("SKERRY_FRAMES_UNHELD", "1", 1);
    gx_pace_field_begun(2.0);
    holds h = {};
    on_commands_thread(
        [](void *argument) {
            holds *out = (holds *)argument;
            for (uint32_t i = 0; i < 3; i++)
                out->held[i] = gx_pace_hold_for_field(0x00D00000u + (i << 16));
        },
        &h);
    EXPECT_FALSE(h.held[0] || h.held[1] || h.held[2]);
}

TEST_F(GxPace, FieldLengthFollowsTheVideoRate) {
    EXPECT_EQ(gx_field_nanoseconds(), 16666666u);
    graphics_retrace(50.0);
    EXPECT_EQ(gx_field_nanoseconds(), 20000000u);
    graphics_retrace(0.5);  // not a rate: the length stays
    EXPECT_EQ(gx_field_nanoseconds(), 20000000u);
    EXPECT_EQ(gx_pace_fields_begun(), 2u);
}

}  // namespace
