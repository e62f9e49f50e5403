// The input model on a fake clock: brief presses, shakes, sample ages, the board's loads and the
// text commands; and the host calls writing their records into real guest memory.
#include "input/input.h"

#include "runtime/runtime.h"

#include <math.h>
#include <string.h>

#include <gtest/gtest.h>

// The fake clock's current time in nanoseconds; nothing but the test moves it.
static uint64_t input_test_ns;
// The fake time at SetUp, which at() counts from.
static uint64_t input_test_start_ns;
static uint64_t input_test_now(void) { return input_test_ns; }
// Sleeping jumps the clock straight to the deadline, so no test ever waits.
static void input_test_sleep_until(uint64_t deadline) { input_test_ns = deadline; }
static const time_host_clock INPUT_TEST_CLOCK = {.now_ns = input_test_now, .sleep_until_ns = input_test_sleep_until};

class Input : public ::testing::Test {
  protected:
    uint64_t start = 0; // the time base when the test began
    void SetUp() override {
        guest_memory_init();
        time_init();
        // The clock starts at 1000 seconds, away from zero.
        input_test_start_ns = input_test_ns = 1000ull * 1000000000ull;
        time_use_clock(&INPUT_TEST_CLOCK);
        input_init();
        title_use(nullptr);
        // Zeroes the processor state up to, but not including, its budget field, so the guest
        // registers the host calls read start clean.
        memset(cpu(), 0, offsetof(processor_state, budget));
        // The time base in ticks when the test began; at() works relative to it.
        start = time_base();
    }
    void TearDown() override {
        input_shutdown();
        time_shutdown();
    }
    // Moves the clock to `ticks` after the test began, exactly (the fake clock counts nanoseconds).
    void at(uint64_t ticks) {
        // The time base runs at 243 ticks per 4000 ns, and the nanoseconds are rounded up so the
        // tick count lands exactly on ticks: 1 tick gives (4000 + 242) / 243 = 17 ns. The assert
        // checks that it lands.
        input_test_ns = input_test_start_ns + (ticks * 4000 + 242) / 243;
        ASSERT_EQ(time_base() - start, ticks);
    }
};

// Every player starts at rest, with 1 g on z for the remote and the nunchuk and a full battery;
// only player 0 is connected.
TEST_F(Input, StartsWithPlayerOneConnectedAndEveryoneAtRest) {
    for (int p = 0; p < INPUT_PLAYERS; p++) {
        SCOPED_TRACE(p);
        EXPECT_EQ(input_connected(p), p == 0);
        input_snapshot_record state;
        input_snapshot(p, &state);
        EXPECT_EQ(state.accel[2], 1.0f);
        EXPECT_EQ(state.nunchuk_accel[2], 1.0f);
        EXPECT_EQ(state.attachment, INPUT_ATTACHMENT_CLASSIC) << "no attachment chosen yet";
        EXPECT_EQ(input_battery_level(p), 1.0f);
    }
    input_snapshot_record beyond;
    // Filling the record with 0xAA first means the zeros below prove the snapshot wrote it.
    memset(&beyond, 0xAA, sizeof beyond);
    input_snapshot(4, &beyond);
    EXPECT_EQ(beyond.buttons, 0u);
    EXPECT_EQ(beyond.accel[2], 0.0f) << "a player above 4 reads as all zeros";
    EXPECT_EQ(input_buttons(7), 0u);
    input_attach(0, INPUT_ATTACHMENT_NONE);
    EXPECT_EQ(input_attachment(0), INPUT_ATTACHMENT_NONE);
    // Type 3 is ignored, and the earlier NONE stays.
    input_attach(0, 3);
    EXPECT_EQ(input_attachment(0), INPUT_ATTACHMENT_NONE) << "only types 0-2";
}

TEST_F(Input, ABriefPressLapsesAfterATenthOfASecond) {
    // B is held and A only pressed, so only A lapses after INPUT_PRESS_TICKS.
    input_hold(0, INPUT_BUTTON_B, true);
    input_press(0, INPUT_BUTTON_A);
    at(INPUT_PRESS_TICKS - 1);
    EXPECT_EQ(input_buttons(0), INPUT_BUTTON_A | INPUT_BUTTON_B);
    at(INPUT_PRESS_TICKS);
    EXPECT_EQ(input_buttons(0), INPUT_BUTTON_B);
    at(INPUT_PRESS_TICKS - 1 + INPUT_PRESS_TICKS); // cleared, not just hidden
    // Pad buttons add to what is held, so the snapshot holds B and HOME but not the lapsed A.
    input_pad_buttons(0, INPUT_BUTTON_HOME);
    input_snapshot_record state;
    input_snapshot(0, &state);
    EXPECT_EQ(state.buttons, INPUT_BUTTON_B | INPUT_BUTTON_HOME);
}

TEST_F(Input, AShakeFadesFlipsEverySixtyMillisecondsAndIsNotExtended) {
    // The first shake starts at tick 0 and ends at INPUT_SHAKE_TICKS; the second, halfway, must
    // not move that end.
    input_shake(0);
    at(INPUT_SHAKE_TICKS / 2);
    input_shake(0); // in progress: no new end
    // Moments are ticks from the start, so the loop moves the clock back to 0 after the halfway
    // shake and samples the fade from its beginning.
    static const uint64_t moments[] = {0, 1000, 3645000, 10000000, INPUT_SHAKE_TICKS - 1};
    for (uint64_t moment : moments) {
        SCOPED_TRACE(moment);
        at(moment);
        uint64_t now = time_base();
        // The added acceleration fades linearly from 2.5 g at the start to 0.35 × 2.5 = 0.875 g at
        // the end; at moment 0 it is (1 × 0.65 + 0.35) × 2.5 = 2.5.
        double g = ((double)(INPUT_SHAKE_TICKS - moment) / INPUT_SHAKE_TICKS * 0.65 + 0.35) * 2.5;
        // The sign flips every 3 645 000 ticks (60 ms at 60 750 ticks per ms) and is negative in
        // even periods. The periods are counted on the absolute time base, not from the shake's
        // start.
        if ((now / 3645000) % 2 == 0)
            g = -g;
        input_snapshot_record state;
        input_snapshot(0, &state);
        EXPECT_NEAR(state.accel[0], g, 1e-5);
        EXPECT_NEAR(state.accel[2], 1 + g, 1e-5);
        EXPECT_NEAR(state.nunchuk_accel[1], g, 1e-5);
    }
    at(INPUT_SHAKE_TICKS);
    input_snapshot_record after;
    input_snapshot(0, &after);
    EXPECT_EQ(after.accel[0], 0.0f) << "the first shake's end holds";
    EXPECT_EQ(after.accel[2], 1.0f) << "the stored acceleration never changed";
}

TEST_F(Input, StatisticsGiveTheMedianAndNinetyNinthPercentileOfSampleAges) {
    input_snapshot_record state;
    // 200 samples, each read 1..200 ms after it was taken (ticks per millisecond: 60 750).
    for (uint64_t i = 0; i < 200; i++) {
        // Samples are 100 000 000 ticks apart, so each read, at most 200 ms later, comes before
        // the next sample.
        uint64_t sampled = 100000000 * (i + 1);
        at(sampled);
        input_pad_sampled(0);
        // Sample i is read 200 − i ms after it was taken: 200 ms for the first and 1 ms for the
        // last.
        at(sampled + 60750 * (200 - i));
        input_snapshot(0, &state);
        input_snapshot(0, &state); // the same sample again: counted, no new age
    }
    input_statistics stats;
    input_stats(&stats, 0);
    EXPECT_EQ(stats.snapshots, 400u);
    EXPECT_EQ(stats.ages, 200u);
    // The ages run from 1 to 200 ms; the expected median is the 101st sorted age and the 99th
    // percentile the 199th.
    EXPECT_FLOAT_EQ(stats.median_ms, 101.0f);
    EXPECT_FLOAT_EQ(stats.p99_ms, 199.0f);
    input_stats(&stats, 0);
    EXPECT_EQ(stats.snapshots, 0u) << "reading the statistics resets them";
    // With nothing counted since the last read, the median reads as zero too.
    EXPECT_EQ(stats.median_ms, 0.0f);
    // At most 1024 ages a period.
    for (uint64_t i = 0; i < 1025; i++) {
        // Player 1's samples are 1000 ticks apart and each is read at once; all 1025 snapshots
        // count, but one age past the 1024 cap is not kept.
        at(200000000000 + 1000 * i);
        input_pad_sampled(1);
        input_snapshot(1, &state);
    }
    input_stats(&stats, 1);
    EXPECT_EQ(stats.snapshots, 1025u);
    EXPECT_EQ(stats.ages, 1024u);
}

// With x and y in -1..1, the cases fit shares of (1 + x) / 2 to the right and (1 + y) / 2 to the
// top. At 80 kg and x = y = -0.5 both shares are 0.25, giving top right 80 × 0.25 × 0.25 = 5 and
// bottom left 80 × 0.75 × 0.75 = 45.
TEST_F(Input, TheBoardSplitsItsWeightOverFourSensors) {
    static const struct {
        const char *name;
        int on;
        float kilograms, x, y;
        double loads[4]; // top right, bottom right, top left, bottom left
    } cases[] = {
        {"centred", 1, 60, 0, 0, {15, 15, 15, 15}},
        {"all forward right", 1, 60, 1, 1, {60, 0, 0, 0}},
        {"leaning left and back", 1, 80, -0.5f, -0.5f, {5, 15, 15, 45}},
        {"nobody on it", 0, 60, 1, 1, {0, 0, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        input_board(c.on, c.kilograms, c.x, c.y);
        double loads[4];
        input_board_now(loads);
        for (int i = 0; i < 4; i++)
            EXPECT_DOUBLE_EQ(loads[i], c.loads[i]) << i;
        // The total is the kilograms while someone is on the board and zero otherwise.
        EXPECT_DOUBLE_EQ(input_board_total(), c.on ? c.kilograms : 0);
    }
}

// ---- text commands ----

TEST_F(Input, RunsTextCommands) {
    // A command may start with p1 to p4. These are refused: p0, p5, a player number too big to
    // parse, missing or non-finite numbers, unknown words, a weight of 1e99 and a player prefix on
    // board.
    static const struct {
        const char *text;
        bool handled;
    } cases[] = {
        {"press a", true},          {"p2 hold b", true},        {"p4 release b", true},    {"p5 hold a", false},
        {"p0 hold a", false},       {"p99999999999 hold a", false},       {"press bogus", false},     {"hold", false},           {"pointer 0.5 -0.25", true},
        {"pointer 0.5", false},     {"pointer nan 0", false},   {"stick inf 0", false},    {"roll 90", true},
        {"shake", true},            {"shaken", false},          {"p3 nunchuk stick 1 0", true},
        {"nunchuk accel 0 1 0", true}, {"attach none", true},   {"attach wiimote", false}, {"motionplus on", true},
        {"motionplus maybe", false}, {"gyro 1 2 3", true},      {"gyro 1 2 -nan", false},  {"p2 connect", true},
        {"board on", true},         {"board off 70 0.5", true}, {"p1 board on", false},    {"board sideways", false},
        {"board on 1e99", false},   {"dance", false},           {"", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(input_run_command(c.text), c.handled);
    }
}

TEST_F(Input, CommandsReachThePlayerTheyName) {
    // p3 names the third player, index 2: its hold and its press both show in its buttons, while
    // the first player's stay empty.
    ASSERT_TRUE(input_run_command("p3 hold a"));
    ASSERT_TRUE(input_run_command("p3 press home"));
    EXPECT_EQ(input_buttons(2), INPUT_BUTTON_A | INPUT_BUTTON_HOME);
    EXPECT_EQ(input_buttons(0), 0u);
    // roll takes degrees: 90 becomes π/2 in the snapshot, and gravity moves from z to −x.
    ASSERT_TRUE(input_run_command("roll 90"));
    input_snapshot_record state;
    input_snapshot(0, &state);
    EXPECT_NEAR(state.roll, M_PI / 2, 1e-6);
    EXPECT_NEAR(state.accel[0], -1, 1e-6);
    EXPECT_NEAR(state.accel[1], 0, 1e-6);
    EXPECT_NEAR(state.accel[2], 0, 1e-6);
    ASSERT_TRUE(input_run_command("p2 connect"));
    EXPECT_EQ(input_connected(1), 1);
    ASSERT_TRUE(input_run_command("attach nunchuk"));
    EXPECT_EQ(input_attachment(0), INPUT_ATTACHMENT_NUNCHUK);
    // "board on" keeps the kilograms and centres the balance.
    input_board(0, 72, 0.5f, 0.5f);
    ASSERT_TRUE(input_run_command("board on"));
    double loads[4];
    input_board_now(loads);
    EXPECT_DOUBLE_EQ(loads[0], 18);
    EXPECT_DOUBLE_EQ(input_board_total(), 72);
}

// ---- host calls ----

#define INPUT_TEST_RECORD 0x80100000u

// Host calls take their arguments from guest registers r3 to r6 and leave their answer in r3, so
// this loads the registers and runs the call.
static void input_test_call(void (*call)(void), uint32_t r3, uint32_t r4, uint32_t r5 = 0, uint32_t r6 = 0) {
    cpu()->gpr[3] = r3;
    cpu()->gpr[4] = r4;
    cpu()->gpr[5] = r5;
    cpu()->gpr[6] = r6;
    call();
}

// Reads the 8 bytes at address as one 64-bit value through guest_read64 and reinterprets its bits
// as a double.
static double input_test_double(uint32_t address) {
    uint64_t bits = guest_read64(address);
    double value;
    memcpy(&value, &bits, 8);
    return value;
}

TEST_F(Input, ReadWritesTheRemoteStatusRecordAndItsChanges) {
    // 0xEE over the record and the 4 bytes after it shows which bytes the read wrote.
    memset(guest_host(INPUT_TEST_RECORD), 0xEE, INPUT_STATUS_BYTES + 4);
    input_hold(0, INPUT_BUTTON_A | INPUT_BUTTON_B, true);
    input_pointer(0, 0.25f, -0.5f);
    // Channel 0 goes in r3 and the record's address in r4; r3 comes back as 1 on a successful
    // read.
    input_test_call(input_read, 0, INPUT_TEST_RECORD);
    EXPECT_EQ(cpu()->gpr[3], 1u);
    // The whole record, byte for byte: buttons, newly pressed, released, then the remote's floats
    // (-1.0, 1.0, pointer x and y, 1.0, 1.5) and its kind bytes, zero everywhere else.
    uint8_t expected[INPUT_STATUS_BYTES] = {};
    const struct {
        uint32_t offset, word;
    } words[] = {{0, 0xC00}, {4, 0xC00}, {16, 0xBF800000}, {24, 0x3F800000}, {32, 0x3E800000},
                 {36, 0xBF000000}, {52, 0x3F800000}, {72, 0x3FC00000}, {92, 0x00000203}};
    for (const auto &w : words)
        write_be32(expected + w.offset, w.word);
    for (uint32_t at = 0; at < INPUT_STATUS_BYTES; at++)
        ASSERT_EQ(guest_read8(INPUT_TEST_RECORD + at), expected[at]) << "byte " << at;
    EXPECT_EQ(guest_read32(INPUT_TEST_RECORD + INPUT_STATUS_BYTES), 0xEEEEEEEEu) << "nothing past the record";
    // The second read: B let go, HOME pressed.
    input_hold(0, INPUT_BUTTON_B, false);
    input_hold(0, INPUT_BUTTON_HOME, true);
    input_test_call(input_read, 0, INPUT_TEST_RECORD);
    // Compared with the first read, HOME is new at +4 and B is released at +8, while A, still
    // held, appears only at +0.
    EXPECT_EQ(guest_read32(INPUT_TEST_RECORD), INPUT_BUTTON_A | INPUT_BUTTON_HOME);
    EXPECT_EQ(guest_read32(INPUT_TEST_RECORD + 4), INPUT_BUTTON_HOME);
    EXPECT_EQ(guest_read32(INPUT_TEST_RECORD + 8), INPUT_BUTTON_B);
}

TEST_F(Input, TheBoardAnswersOnChannelThreeForATitleThatUsesIt) {
    // A title record with its stamp and the address of a board word lets channel 3 answer as the
    // board.
    static title_record record = {};
    record.stamp = TITLE_STAMP;
    record.balance_board = 0x80200000u;
    title_use(&record);
    // 80 kg with y = 1 puts all the weight on the top sensors, so top right and top left each
    // carry 40.
    input_board(1, 80, 0, 1);
    input_test_call(input_probe, 3, INPUT_TEST_RECORD);
    // The probe answers 0 and writes the board's kind at the record.
    EXPECT_EQ(cpu()->gpr[3], 0u);
    EXPECT_EQ(guest_read32(INPUT_TEST_RECORD), INPUT_KIND_BOARD);
    input_test_call(input_read, 3, INPUT_TEST_RECORD);
    EXPECT_EQ(cpu()->gpr[3], 1u);
    EXPECT_EQ(guest_read8(INPUT_TEST_RECORD + 92), INPUT_KIND_BOARD);
    // The total weight is a double at +96, and the four loads appear twice, at +104 and at +136.
    EXPECT_EQ(input_test_double(INPUT_TEST_RECORD + 96), 80.0);
    static const double loads[4] = {40, 0, 40, 0};
    for (uint32_t i = 0; i < 4; i++) {
        EXPECT_EQ(input_test_double(INPUT_TEST_RECORD + 104 + 8 * i), loads[i]) << i;
        EXPECT_EQ(input_test_double(INPUT_TEST_RECORD + 136 + 8 * i), loads[i]) << i;
    }
    input_test_call(input_board_sensors, 0, INPUT_TEST_RECORD);
    EXPECT_EQ(guest_read8(INPUT_TEST_RECORD + 40), 3u);
    // The 16-bit values at +42 and +46 are nonzero where loads[0] and loads[2] carry 40 kg, and
    // +44, matching the empty bottom right sensor, is 0.
    EXPECT_EQ(guest_read16(INPUT_TEST_RECORD + 42), 4000u);
    EXPECT_EQ(guest_read16(INPUT_TEST_RECORD + 44), 0u);
    EXPECT_EQ(guest_read16(INPUT_TEST_RECORD + 46), 4000u);
    EXPECT_EQ(guest_read8(INPUT_TEST_RECORD + 50), 25u);
    EXPECT_EQ(guest_read8(INPUT_TEST_RECORD + 51), 200u);
    input_board(1, 1e30f, 0, 0);
    input_test_call(input_board_sensors, 0, INPUT_TEST_RECORD);
    EXPECT_EQ(guest_read16(INPUT_TEST_RECORD + 42), 0xFFFFu) << "an impossible weight saturates";
    memset(guest_host(INPUT_TEST_RECORD), 0xEE, 64);
    // Calibration with a 24-byte length in r6 writes up to +24 and no further, answers 0 and sets
    // the title's board word to 1.
    input_test_call(input_board_calibration, 0, INPUT_TEST_RECORD, 0, 24);
    EXPECT_EQ(cpu()->gpr[3], 0u);
    EXPECT_EQ(guest_read32(INPUT_TEST_RECORD + 20), 0u);
    EXPECT_EQ(guest_read32(INPUT_TEST_RECORD + 24), 0xEEEEEEEEu);
    EXPECT_EQ(guest_read32(0x80200000u), 1u) << "the title's board word";
    input_board(1, 60, 0, 0);
    // r5 asks for nine weights, but only four are written: the fourth, at +24, is 60 / 4 = 15 kg.
    input_test_call(input_board_weights, 0, INPUT_TEST_RECORD, 9);
    EXPECT_EQ(cpu()->gpr[3], 0u);
    EXPECT_EQ(input_test_double(INPUT_TEST_RECORD + 24), 15.0);
    EXPECT_EQ(guest_read32(INPUT_TEST_RECORD + 32), 0xEEEEEEEEu) << "at most four weights";
    // With the board disabled, channel 3 has neither a board nor a fourth player, so the probe
    // answers -1 even with a zero record address.
    input_board_enable(0);
    input_test_call(input_probe, 3, 0);
    EXPECT_EQ(cpu()->gpr[3], (uint32_t)-1) << "a disabled board and no player 4";
}

TEST_F(Input, ProbesAndReadsAnswerForConnectedPlayersOnly) {
    // Each channel is probed and then read; only the connected player 0 answers, and channel 3
    // answers nothing here because SetUp uses no title record.
    static const struct {
        uint32_t channel;
        uint32_t result, kind, read;
    } cases[] = {
        {0, 0, INPUT_KIND_REMOTE, 1},
        {1, (uint32_t)-1, INPUT_KIND_NOTHING, 0},
        {3, (uint32_t)-1, INPUT_KIND_NOTHING, 0}, // no board in a title that doesn't use one
        {4, (uint32_t)-1, INPUT_KIND_NOTHING, 0},
        {0xFFFFFFFF, (uint32_t)-1, INPUT_KIND_NOTHING, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.channel);
        input_test_call(input_probe, c.channel, INPUT_TEST_RECORD);
        EXPECT_EQ(cpu()->gpr[3], c.result);
        EXPECT_EQ(guest_read32(INPUT_TEST_RECORD), c.kind);
        input_test_call(input_read, c.channel, INPUT_TEST_RECORD);
        EXPECT_EQ(cpu()->gpr[3], c.read);
    }
}

// A record that leaves guest RAM gets the failure answer and nothing is written.
TEST_F(Input, RecordsOutsideGuestRamAreRefusedWhole) {
    static title_record record = {};
    record.stamp = TITLE_STAMP;
    record.balance_board = 0x80200000u;
    title_use(&record);
    // MEM1 starts at 0x80000000 and runs for GUEST_MEM1_BYTES; each record below either runs past
    // the end of a RAM area or sits outside RAM.
    const uint32_t mem1_end = 0x80000000u + GUEST_MEM1_BYTES;
    static const struct {
        const char *name;
        void (*call)(void);
        uint32_t r3, r4, r5, r6;
        uint32_t failure;
        uint32_t watched; // an address inside RAM the call must leave alone
    } cases[] = {
        {"probe's kind over MEM1's end", input_probe, 0, mem1_end - 2, 0, 0, (uint32_t)-1, mem1_end - 2},
        {"read over MEM1's end", input_read, 0, mem1_end - 100, 0, 0, 0, mem1_end - 100},
        {"read at a hardware register", input_read, 0, 0xCC003000u, 0, 0, 0, 0},
        {"read over the locked cache's end", input_read, 0, 0xE0003F80u, 0, 0, 0, 0xE0003F80u},
        {"sensors over MEM2's end (r3 untouched)", input_board_sensors, 0, 0x93FFFFF0u, 0, 0, 0, 0x93FFFFF0u},
        {"calibration of a huge length", input_board_calibration, 0, INPUT_TEST_RECORD, 0, 0x80000000u,
         (uint32_t)-1, INPUT_TEST_RECORD},
        {"weights over MEM1's end", input_board_weights, 0, mem1_end - 16, 4, 0, (uint32_t)-1, mem1_end - 16},
    };
    input_board(1, 60, 0, 0);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The watched word, at the start of a record that would cross an end, is filled with a
        // pattern that must survive the refused call.
        if (c.watched)
            guest_write32(c.watched, 0xA5A5A5A5u);
        // The title's board word is cleared for each case and must still be 0 afterwards, so a
        // refused calibration does not set it either.
        guest_write32(0x80200000u, 0);
        cpu()->gpr[3] = 0xDEAD;
        input_test_call(c.call, c.r3, c.r4, c.r5, c.r6);
        // Each refusal leaves its failure value in r3: -1 for probe, calibration and weights, and
        // 0 for read and sensors.
        EXPECT_EQ(cpu()->gpr[3], c.failure);
        if (c.watched) {
            EXPECT_EQ(guest_read32(c.watched), 0xA5A5A5A5u);
        }
        EXPECT_EQ(guest_read32(0x80200000u), 0u);
    }
}
