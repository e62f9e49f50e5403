// The commands thread: its double-mapped ring, hand-over of work and the graphics lock. These
// tests also run under ThreadSanitizer (a build with -DSKERRY_SANITIZE=thread).
#include "gx/gx_test.h"

#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <vector>

namespace {

class GxCommands : public GxTest {
protected:
    void SetUp() override {
        GxTest::SetUp();
        ASSERT_TRUE(gx_commands_start());
    }
};

struct ring_source {
    const uint8_t *bytes;
};

void fill_from(uint8_t *to, uint32_t length, void *context) {
    ring_source *source = (ring_source *)context;
    memcpy(to, source->bytes, length);
    source->bytes += length;
}

// Hands bytes to the ring the way the pump does: in pieces no larger than the free room.
void put_all(const std::vector<uint8_t> &bytes) {
    ring_source source = {bytes.data()};
    size_t left = bytes.size();
    while (left) {
        uint32_t room = gx_commands_room();
        if (room == 0) {
            sched_yield();
            continue;
        }
        uint32_t piece = left < room ? (uint32_t)left : room;
        gx_commands_put(piece, fill_from, &source);
        left -= piece;
    }
}

TEST_F(GxCommands, WorkSeesEveryCommandHandedBeforeIt) {
    gx_stream s;
    for (uint32_t i = 0; i < 20000; i++)
        gx_stream_bp(&s, 0x01 + (i & 0x1F), i);
    put_all(s.bytes);
    uint32_t seen[2] = {};
    gx_run_on_graphics(
        [](void *argument) {
            uint32_t *out = (uint32_t *)argument;
            out[0] = gx.bp[0x01 + (19999 & 0x1F)];
            out[1] = gx_commands_is_commands_thread();
        },
        seen);
    EXPECT_EQ(seen[0], 19999u);
    EXPECT_EQ(seen[1], 1u);
    EXPECT_EQ(gx_commands_parsed(), s.bytes.size());
    EXPECT_FALSE(gx_commands_busy());
}

// A command that crosses the ring's end is parsed in place, from the second mapping.
TEST_F(GxCommands, ACommandAcrossTheRingsEndParsesWhole) {
    std::vector<uint32_t> words(0x10000, 0);
    gx_stream s;
    while (GX_RING_BYTES - 2 - s.bytes.size() >= 5 + 4 * 0x10000)
        gx_stream_xf(&s, 0, words.data(), 0x10000);
    uint32_t left = GX_RING_BYTES - 2 - (uint32_t)s.bytes.size();
    if (left >= 9)
        gx_stream_xf(&s, 0, words.data(), (left - 5) / 4);
    while (s.bytes.size() < GX_RING_BYTES - 2)
        gx_stream_nop(&s);
    gx_stream_bp(&s, 0x41, 0xC0FFEE);  // bytes 0xFFFFFE-0x1000002 of the ring
    gx_stages_log_start(1024);
    put_all(s.bytes);
    gx_test_settle();
    EXPECT_EQ(gx.bp[0x41], 0xC0FFEEu);
    std::vector<gx_stages_call> log = gx_stream_log();
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().hash, gx_stages_hash(s.bytes.data() + s.bytes.size() - 5, 5));
}

// Soon work runs at the next command boundary, even while the thread holds a picture for its
// field; plain work waits until every command before it has run.
TEST_F(GxCommands, SoonWorkRunsWhilePlainWorkWaits) {
    gx_pace_field_begun(2.0);  // half-second fields: the hold below lasts until the next field
    gx_stream s;
    gx_stream_bp(&s, GX_BP_COPY_DESTINATION, 0x100);
    gx_stream_bp(&s, GX_BP_COPY_EXECUTE, 0x004000);
    gx_stream_bp(&s, GX_BP_COPY_DESTINATION, 0x200);
    gx_stream_bp(&s, GX_BP_COPY_EXECUTE, 0x004000);  // a new picture at once: held
    gx_stream_bp(&s, 0x41, 0x41);
    put_all(s.bytes);
    while (!gx_pace_debug_holding())
        sched_yield();
    uint32_t soon[2] = {};
    gx_run_on_graphics_soon(
        [](void *argument) {
            uint32_t *out = (uint32_t *)argument;
            out[0] = gx_pace_debug_holding();
            out[1] = gx.bp[0x41];
        },
        soon);
    EXPECT_EQ(soon[0], 1u);
    EXPECT_EQ(soon[1], 0u);
    graphics_retrace(60.0);
    uint32_t plain = 0;
    gx_run_on_graphics([](void *argument) { *(uint32_t *)argument = gx.bp[0x41]; }, &plain);
    EXPECT_EQ(plain, 0x41u);
}

TEST_F(GxCommands, HandOversFromManyThreadsEachRunOnce) {
    static std::atomic<uint32_t> ran{0};
    ran = 0;
    uint32_t settings = gx_settings_written;
    auto hand = [](void *) -> void * {
        for (int i = 0; i < 200; i++) {
            gx_work work = (i & 1) ? (gx_work)[](void *) { ran++; } : (gx_work)[](void *) { ran += 2; };
            gx_run_on_graphics(work, nullptr);
        }
        return nullptr;
    };
    pthread_t threads[3];
    for (pthread_t &t : threads)
        pthread_create(&t, nullptr, hand, nullptr);
    for (pthread_t &t : threads)
        pthread_join(t, nullptr);
    EXPECT_EQ(ran.load(), 3u * 300u);
    EXPECT_EQ(gx_settings_written - settings, 600u);
}

TEST_F(GxCommands, TheGraphicsLockIsRecursiveAndExclusive) {
    static uint64_t shared = 0;
    shared = 0;
    auto work = [](void *) -> void * {
        for (int i = 0; i < 20000; i++) {
            gx_commands_lock();
            gx_commands_lock();
            shared++;
            gx_commands_unlock();
            shared++;
            gx_commands_unlock();
        }
        return nullptr;
    };
    pthread_t threads[2];
    for (pthread_t &t : threads)
        pthread_create(&t, nullptr, work, nullptr);
    for (pthread_t &t : threads)
        pthread_join(t, nullptr);
    EXPECT_EQ(shared, 80000u);
}

TEST(GxCommandsInline, WorkRunsAtOnceUnderTheLock) {
    gx_test_start();
    uint32_t settings = gx_settings_written;
    bool here = false;
    gx_run_on_graphics([](void *argument) { *(bool *)argument = !gx_commands_is_commands_thread(); }, &here);
    EXPECT_TRUE(here);
    EXPECT_EQ(gx_settings_written - settings, 1u);
    gx_test_stop();
}

}  // namespace
