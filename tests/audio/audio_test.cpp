// Audio DMA and the sample ring: the registers, the block clock and its interrupts, stalls and
// let-go, the pull side with its rate correction and run-dries, the settings and the recording.
#include "audio/audio.h"

#include "hardware/hardware.h"
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

// Eight stereo frames at 32 kHz take 8 / 32000 s = 250000 ns, and each block the DMA plays adds
// eight frames to the ring, as the fill checks below show.
#define AUDIO_TEST_BLOCK_NS 250000ull // one block at 32 kHz
// The address is 32-byte aligned, so the start register's mask of 0x1FFFFFE0 keeps all of its
// physical part when it reads back.
#define AUDIO_TEST_BUFFER 0x80100000u
// The test sets this bit in the DSP control register so that an unanswered DMA interrupt stalls
// the DMA; answer_interrupt writes it again so it stays set.
#define AUDIO_TEST_DSP_MASK_AUDIO_DMA 0x10u
// interrupt_raised reads this status bit, and writing it back answers the interrupt.
#define AUDIO_TEST_DSP_STATUS_AUDIO_DMA 0x08u

// A hand-driven host clock: now returns the counter, and sleeping jumps the counter straight to
// the deadline, so nothing in the tests waits in real time.
static uint64_t audio_test_now_ns;
static uint64_t audio_test_now(void) { return audio_test_now_ns; }
static void audio_test_sleep_until(uint64_t deadline) { audio_test_now_ns = deadline; }
static const time_host_clock AUDIO_TEST_CLOCK = {.now_ns = audio_test_now, .sleep_until_ns = audio_test_sleep_until};

// Always fails and prints the message that the no-device test looks for on stderr.
static bool audio_test_device_open(void) {
    fprintf(stderr, "sound device: no such device\n");
    return false;
}
static void audio_test_device_close(void) {}
static const audio_device AUDIO_TEST_NO_DEVICE = {.name = "none", .open = audio_test_device_open, .close = audio_test_device_close};

// Frame i of the test buffer: right = i, left = -i - 1 (so the swap into left-right order shows).
static void audio_test_fill_buffer(uint32_t address, uint32_t frames, int16_t first) {
    for (uint32_t i = 0; i < frames; i++) {
        // The first halfword of each guest frame holds the right sample.
        guest_write16(address + 4 * i, (uint16_t)(int16_t)(first + (int16_t)i));
        // -(x) - 1 is the bitwise complement of x and never equals it, so with first = 100 frame 0
        // holds right 100 and left -101, and a swapped pair shows at once.
        guest_write16(address + 4 * i + 2, (uint16_t)(int16_t)(-(first + (int16_t)i) - 1));
    }
}

class Audio : public ::testing::Test {
  protected:
    // Guest memory and time come up before the hardware, and the fake clock is installed before
    // hardware_start; audio starts last, after the environment settings it reads have been cleared
    // and set.
    void SetUp() override {
        guest_memory_init();
        time_init();
        audio_test_now_ns = 1000000000000ull;
        time_use_clock(&AUDIO_TEST_CLOCK);
        hardware_start();
        // Clears the settings other tests set, so each test starts from the defaults; tests that
        // want a setting restart audio after setting it.
        for (const char *name : {"SKERRY_VOLUME", "SKERRY_AUDIO_BUFFER", "SKERRY_AUDIO_WAV", "SKERRY_MUTE"})
            unsetenv(name);
        // With SKERRY_MUTE set, audio_start here gives no device messages; the no-device test
        // unsets it to make audio_start try the device.
        setenv("SKERRY_MUTE", "1", 1);
        audio_use_device(&AUDIO_TEST_NO_DEVICE);
        audio_start();
        // Capture starts after audio_start, so `said` only gathers what the test itself causes.
        testing::internal::CaptureStderr();
        audio_update(time_base()); // the clock starts here
    }
    // Takes down audio before the hardware and time it was started on, and clears the device so
    // the next SetUp installs its own.
    void TearDown() override {
        said += testing::internal::GetCapturedStderr();
        audio_shutdown();
        audio_use_device(nullptr);
        unsetenv("SKERRY_MUTE");
        hw_shutdown();
        time_shutdown();
    }
    // Advances guest time by `blocks` 32 kHz block times, updating after each.
    void run_blocks(uint64_t blocks) {
        for (uint64_t i = 0; i < blocks; i++) {
            audio_test_now_ns += AUDIO_TEST_BLOCK_NS;
            audio_update(time_base());
        }
    }
    // Both address halves go in before the control word, because the control write with bit 15 set
    // starts the DMA; the low bits carry the length in blocks.
    void start_dma(uint32_t address, uint32_t length_blocks) {
        hw_write(AUDIO_DMA_START_HIGH_ADDR, address >> 16, 2);
        hw_write(AUDIO_DMA_START_LOW_ADDR, address & 0xFFFF, 2);
        hw_write(AUDIO_DMA_CONTROL_ADDR, 0x8000 | length_blocks, 2);
    }
    bool interrupt_raised() { return (hw_peek(HW_DSP_CONTROL_ADDR, 2) & AUDIO_TEST_DSP_STATUS_AUDIO_DMA) != 0; }
    // Writing the mask together with the status bit answers the interrupt and keeps the stall mask
    // on.
    void answer_interrupt() { hw_write(HW_DSP_CONTROL_ADDR, AUDIO_TEST_DSP_MASK_AUDIO_DMA | AUDIO_TEST_DSP_STATUS_AUDIO_DMA, 2); }
    audio_counts counts() {
        audio_counts c = {};
        // Taking the counts resets them, so a bare call, as in the single-frame run-dry test,
        // throws away what came before.
        audio_take_counts(&c);
        return c;
    }
    std::string stderr_so_far() {
        // GetCapturedStderr ends the capture, so it is restarted at once; `said` keeps everything
        // since SetUp, and TearDown adds the rest.
        said += testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        return said;
    }
    std::string said;
};

TEST_F(Audio, TheDmaRegistersReadBackAsTheGameWroteThem) {
    // The start high half keeps 13 bits (0xFFFF reads 0x1FFF) and the low half drops its low five
    // bits (0x123F reads 0x1220), so the start is always 32-byte aligned.
    static const struct {
        const char *name;
        uint32_t address;
        int size;
        uint32_t written, read;
    } cases[] = {
        {"whole start", AUDIO_DMA_START_HIGH_ADDR, 4, 0xFFFFFFFF, 0x1FFFFFE0},
        {"high half", AUDIO_DMA_START_HIGH_ADDR, 2, 0xFFFF, 0x1FFF},
        {"low half", AUDIO_DMA_START_LOW_ADDR, 2, 0x123F, 0x1220},
        {"control", AUDIO_DMA_CONTROL_ADDR, 2, 0x0005, 0x0005},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        hw_write(c.address, c.written, c.size);
        EXPECT_EQ(hw_read(c.address, c.size), c.read);
    }
    start_dma(AUDIO_TEST_BUFFER, 5);
    EXPECT_EQ(hw_read(AUDIO_DMA_START_HIGH_ADDR, 4), AUDIO_TEST_BUFFER & 0x1FFFFFE0);
    // Five blocks read back as 4: the register counts the blocks left minus one.
    EXPECT_EQ(hw_read(AUDIO_DMA_BLOCKS_LEFT_ADDR, 2), 4u) << "blocks left minus one";
    hw_write(AUDIO_DMA_BLOCKS_LEFT_ADDR, 7, 2);
    EXPECT_EQ(hw_read(AUDIO_DMA_BLOCKS_LEFT_ADDR, 2), 4u) << "not writable";
    // The refused write to the read-only register shows up on stderr as a gap with the written
    // value.
    EXPECT_NE(stderr_so_far().find("gap: hw.audio_dma_blocks_left 0x7"), std::string::npos) << said;
}

TEST_F(Audio, BlocksStreamOnTimeInLeftRightOrderAndEachBufferRaisesItsInterrupt) {
    hw_write(HW_DSP_CONTROL_ADDR, AUDIO_TEST_DSP_MASK_AUDIO_DMA, 2);
    audio_test_fill_buffer(AUDIO_TEST_BUFFER, 16, 100);
    start_dma(AUDIO_TEST_BUFFER, 2);
    uint64_t started = time_base();
    // The start interrupt is due 17 ticks after the start; 1000 ns at 0.06075 ticks a nanosecond
    // is 60 ticks, well past it.
    EXPECT_EQ(audio_next_due(), started + 17) << "the start interrupt";
    EXPECT_FALSE(interrupt_raised());
    audio_test_now_ns += 1000; // 60 ticks
    audio_update(time_base());
    EXPECT_TRUE(interrupt_raised()) << "the start interrupt";
    answer_interrupt();
    uint32_t before = audio_debug_fill();
    run_blocks(1);
    EXPECT_EQ(audio_debug_fill(), before + 8);
    int16_t frame[2];
    audio_debug_frame(before, frame);
    EXPECT_EQ(frame[0], -101) << "left";
    EXPECT_EQ(frame[1], 100) << "right";
    EXPECT_FALSE(interrupt_raised());
    // A two-block buffer after its first block reads 0, being two minus one block done, minus one.
    EXPECT_EQ(hw_read(AUDIO_DMA_BLOCKS_LEFT_ADDR, 2), 0u);
    hw_write(AUDIO_DMA_CONTROL_ADDR, 0x8003, 2); // a new length applies to the next buffer
    run_blocks(1);
    EXPECT_TRUE(interrupt_raised()) << "the second block ends the buffer and takes up the next";
    // The new length of 3 took effect with the next buffer, and 3 minus one gives 2.
    EXPECT_EQ(hw_read(AUDIO_DMA_BLOCKS_LEFT_ADDR, 2), 2u);
    audio_debug_frame(before + 8, frame);
    // The second block starts at frame 8, whose right sample is 100 + 8.
    EXPECT_EQ(frame[1], 108);
    answer_interrupt();
    run_blocks(1);
    audio_debug_frame(before + 16, frame);
    EXPECT_EQ(frame[1], 100) << "the buffer starts again at the start address";
}

TEST_F(Audio, ALengthOfZeroPlaysOneBlockAndInterruptsEveryBlock) {
    audio_test_fill_buffer(AUDIO_TEST_BUFFER, 8, 7);
    start_dma(AUDIO_TEST_BUFFER, 0); // no mask: the interrupt never stalls the DMA
    for (int i = 0; i < 3; i++) {
        // Without the mask only the status bit is written, which answers the previous interrupt so
        // the next one can be seen afresh.
        hw_write(HW_DSP_CONTROL_ADDR, AUDIO_TEST_DSP_STATUS_AUDIO_DMA, 2);
        run_blocks(1);
        EXPECT_TRUE(interrupt_raised()) << i;
    }
    int16_t frame[2];
    // The newest block starts with frame 0 of the buffer (right = 7), so each block of a
    // zero-length buffer replays the same eight frames.
    audio_debug_frame(audio_debug_fill() - 8, frame);
    EXPECT_EQ(frame[1], 7);
}

TEST_F(Audio, AnUnansweredInterruptStallsTheDmaUntilTheGraceTimeThenLetsGo) {
    hw_write(HW_DSP_CONTROL_ADDR, AUDIO_TEST_DSP_MASK_AUDIO_DMA, 2);
    audio_test_fill_buffer(AUDIO_TEST_BUFFER, 8, 1);
    start_dma(AUDIO_TEST_BUFFER, 1);
    run_blocks(1); // the start interrupt, not answered
    uint32_t fill = audio_debug_fill();
    // Together with the block before, 300 blocks have passed and the DMA is still stalled; the two
    // blocks after cross the grace time.
    run_blocks(299); // grace: a target of 4800 frames gives 300 blocks
    EXPECT_EQ(audio_debug_fill(), fill) << "stalled at the start of its buffer";
    EXPECT_EQ(stderr_so_far().find("unanswered"), std::string::npos);
    run_blocks(2);
    EXPECT_NE(stderr_so_far().find("audio: the game left the interrupt unanswered\n"), std::string::npos) << said;
    EXPECT_EQ(counts().times_let_go, 1u);
    answer_interrupt();
    run_blocks(4);
    // The buffer's length of 1 ends it after one block, and its end interrupt is left unanswered,
    // so the DMA stalls again for the rest of the four blocks.
    EXPECT_EQ(audio_debug_fill(), fill + 8) << "answered: one block, whose buffer's end interrupts again";
}

TEST_F(Audio, AJumpInGuestTimeRestartsTheClockInsteadOfABurst) {
    run_blocks(10);
    uint32_t fill = audio_debug_fill();
    // 2000 blocks is half a second of guest time at once; the clock restarts from here and the
    // jump counts as one let-go.
    audio_test_now_ns += 2000 * AUDIO_TEST_BLOCK_NS;
    audio_update(time_base());
    EXPECT_EQ(audio_debug_fill(), fill) << "no burst of missed blocks";
    EXPECT_EQ(counts().times_let_go, 1u);
    run_blocks(1);
    EXPECT_EQ(audio_debug_fill(), fill + 8);
}

TEST_F(Audio, AChangeOfTheSampleRateRestartsTheClockWithoutRetimingPastBlocks) {
    run_blocks(1000);
    uint32_t fill = audio_debug_fill();
    hw_poke(HW_AUDIO_CONTROL_ADDR + 3, 0x00, 1); // 48 kHz
    audio_update(time_base());
    EXPECT_EQ(audio_debug_fill(), fill) << "1000 blocks at 6000 a second would be 500 blocks more";
    // At 48 kHz, 1 ms holds 48 frames, which is six blocks of eight.
    audio_test_now_ns += 1000000; // 1 ms: 6 blocks at 48 kHz
    audio_update(time_base());
    EXPECT_EQ(audio_debug_fill(), fill + 6 * 8);
    EXPECT_EQ(counts().times_let_go, 0u);
}

TEST_F(Audio, ABlockOutsideGuestRamIsSilenceAndAGap) {
    // 0x817FFFE0 plus one 32-byte block (eight frames of four bytes) is physical 0x1800000, the
    // address the gap message reports.
    start_dma(0x817FFFE0, 2); // the second block lies past MEM1
    run_blocks(3);
    EXPECT_NE(stderr_so_far().find("gap: hw.audio_dma_start_length 0x1800000\n"), std::string::npos) << said;
    EXPECT_EQ(audio_debug_fill(), 24u) << "the DMA goes on with silence";
}

TEST_F(Audio, VolumeScalesTheRingButNotTheRecording) {
    static const struct {
        const char *name;
        const char *volume;
        int16_t sample;
        int16_t played;
    } cases[] = {
        {"silent", "0", 1000, 0},
        {"half", "50", -1001, -500},
        {"300 acts as 200 and clamps", "300", 30000, 32767},
        {"a negative full-scale sample clamps", "200", -32768, -32768},
        {"a word keeps 100", "loud", 1234, 1234},
    };
    std::string wav = testing::TempDir() + "audio_volume.wav";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Settings are read when audio starts, so audio restarts for each case, and the update
        // after audio_start restarts the block clock as in SetUp.
        audio_shutdown();
        setenv("SKERRY_VOLUME", c.volume, 1);
        setenv("SKERRY_AUDIO_WAV", wav.c_str(), 1);
        audio_start();
        audio_update(time_base());
        for (uint32_t i = 0; i < 8; i++) {
            guest_write16(AUDIO_TEST_BUFFER + 4 * i, (uint16_t)c.sample);
            guest_write16(AUDIO_TEST_BUFFER + 4 * i + 2, (uint16_t)c.sample);
        }
        start_dma(AUDIO_TEST_BUFFER, 1);
        run_blocks(1);
        int16_t frame[2];
        audio_debug_frame(audio_debug_fill() - 8, frame);
        EXPECT_EQ(frame[0], c.played);
        audio_shutdown(); // closes the recording
        FILE *file = fopen(wav.c_str(), "rb");
        ASSERT_NE(file, nullptr);
        std::vector<uint8_t> bytes(44 + 32);
        EXPECT_EQ(fread(bytes.data(), 1, bytes.size(), file), bytes.size());
        fclose(file);
        // The WAV data is little-endian; the last two of the 44 + 32 bytes are the last sample of
        // the one block written, and both samples of every frame equal c.sample.
        int16_t recorded = (int16_t)(bytes[44 + 32 - 2] | bytes[44 + 32 - 1] << 8);
        EXPECT_EQ(recorded, c.sample) << "the recording holds the sample before the volume";
    }
    unsetenv("SKERRY_VOLUME");
    unsetenv("SKERRY_AUDIO_WAV");
    remove(wav.c_str());
}

TEST_F(Audio, TheRecordingIsAValidWaveFileAfterEveryBlockAndStopsBeforeFourGigabytes) {
    std::string wav = testing::TempDir() + "audio_header.wav";
    audio_shutdown();
    setenv("SKERRY_AUDIO_WAV", wav.c_str(), 1);
    audio_start();
    audio_update(time_base());
    run_blocks(3);
    FILE *file = fopen(wav.c_str(), "rb");
    ASSERT_NE(file, nullptr);
    uint8_t header[44];
    ASSERT_EQ(fread(header, 1, 44, file), 44u);
    fseek(file, 0, SEEK_END);
    EXPECT_EQ(ftell(file), 44 + 3 * 32);
    fclose(file);
    // RIFF size 36 + 96, a 16-byte PCM format chunk with 2 channels, 32000 Hz (0x7D00), 128000
    // bytes a second (0x1F400, four bytes a frame), block align 4, 16 bits, then 96 data bytes for
    // three blocks of 32.
    static const uint8_t expected[44] = {'R', 'I', 'F', 'F', 36 + 96, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                                         16, 0, 0, 0, 1, 0, 2, 0, 0x00, 0x7D, 0, 0, 0x00, 0xF4, 0x01, 0,
                                         4, 0, 16, 0, 'd', 'a', 't', 'a', 96, 0, 0, 0};
    EXPECT_EQ(memcmp(header, expected, 44), 0);

    // The RIFF size is 36 plus the data bytes: 0xFFFFFFFF - 67 + 32 + 36 is 0x100000000, which
    // does not fit in 32 bits, so the next block must end the recording.
    audio_debug_set_wave_bytes(0xFFFFFFFFull - 36 - 31); // one more block would wrap the RIFF size
    run_blocks(2);
    EXPECT_NE(stderr_so_far().find("audio: the WAV recording ends here: it reached the 4 GiB"), std::string::npos) << said;
    unsetenv("SKERRY_AUDIO_WAV");
    audio_shutdown();
    remove(wav.c_str());
}

TEST_F(Audio, AFullRingDropsWholeBlocksAndCountsThem) {
    run_blocks(AUDIO_RING_FRAMES / 8);
    EXPECT_EQ(audio_debug_fill(), AUDIO_RING_FRAMES);
    EXPECT_EQ(counts().samples_dropped, 0u);
    // With no pulls the full ring takes nothing more: five blocks are 40 frames dropped, counted
    // in frames.
    run_blocks(5);
    EXPECT_EQ(counts().samples_dropped, 40u);
}

TEST_F(Audio, TheBufferSettingTable) {
    static const struct {
        const char *value;
        audio_buffer_setting expected;
    } cases[] = {
        {nullptr, {4800, 1600, 12800}}, {"0", {4800, 1600, 12800}},    {"-5", {4800, 1600, 12800}},
        {"soon", {4800, 1600, 12800}},  {"150ms", {4800, 1600, 12800}}, {"1", {1920, 640, 12800}},
        {"60", {1920, 640, 12800}},     {"150", {4800, 1600, 12800}},   {"210", {6720, 2240, 13440}},
        {"400", {12800, 4266, 14336}},  {"1000", {12800, 4266, 14336}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "unset");
        audio_buffer_setting got = audio_buffer_setting_from(c.value);
        EXPECT_EQ(got.target, c.expected.target);
        EXPECT_EQ(got.step, c.expected.step);
        EXPECT_EQ(got.max_target, c.expected.max_target);
    }
}

// ---- the pull side ----

TEST_F(Audio, PullingWaitsForTheTargetThenFadesIn) {
    int16_t out[2 * 512];
    audio_pull(out, 0);
    EXPECT_FALSE(audio_debug_playing()) << "a pull of nothing while waiting changes nothing";
    audio_test_fill_buffer(AUDIO_TEST_BUFFER, 8, 1000);
    start_dma(AUDIO_TEST_BUFFER, 1);
    // 598 blocks leave the ring at 4784 frames, 16 short of the 4800 target, so the pull only
    // gives silence.
    run_blocks(4800 / 8 - 2);
    memset(out, 0x55, sizeof out);
    audio_pull(out, 512);
    EXPECT_FALSE(audio_debug_playing());
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[2 * 511 + 1], 0);
    audio_counts c = counts();
    EXPECT_EQ(c.silence_played, 0u) << "silence before the first start is not counted";
    // All ones means no fill has been recorded yet.
    EXPECT_EQ(c.fill_low, 0xFFFFFFFFu);
    run_blocks(2);
    audio_pull(out, 512);
    EXPECT_TRUE(audio_debug_playing());
    EXPECT_EQ(out[0], 0) << "the fade starts from nothing";
    // The fade scales frame n by n / 96, and the eight-frame buffer makes right sample n equal
    // 1000 + n % 8.
    EXPECT_EQ(out[2 * 48 + 1], (1000 + 48 % 8) * 48 / 96);
    EXPECT_EQ(out[2 * 200 + 1], 1000 + 200 % 8) << "after the fade the samples are whole";
    c = counts();
    EXPECT_EQ(c.fill_low, 4800u);
    EXPECT_EQ(c.fill_high, 4800u);
}

TEST_F(Audio, RunningDryFadesOutAndRaisesTheTargetUpToItsMaximum) {
    // Each run-dry raises the target by the 1600 step from 4800, and it stays at the 12800 maximum
    // from then on.
    static const uint32_t targets[] = {6400, 8000, 9600, 11200, 12800, 12800, 12800};
    int16_t out[2 * 512];
    audio_test_fill_buffer(AUDIO_TEST_BUFFER, 8, 1000);
    start_dma(AUDIO_TEST_BUFFER, 1);
    for (uint32_t target : targets) {
        run_blocks(audio_debug_target() / 8);
        audio_pull(out, 512);
        ASSERT_TRUE(audio_debug_playing());
        // Pulling on until playback stops empties the ring, which is one run-dry per round.
        while (audio_debug_playing())
            audio_pull(out, 512);
        EXPECT_EQ(audio_debug_target(), target);
        EXPECT_EQ(counts().ran_dry, 1u);
    }
}

TEST_F(Audio, APullWithFewerThanTwoFramesRunsDryAtOnce) {
    audio_test_fill_buffer(AUDIO_TEST_BUFFER, 8, 1000);
    start_dma(AUDIO_TEST_BUFFER, 1);
    run_blocks(4800 / 8);
    int16_t out[2 * 512];
    // Single-frame pulls keep playing down to a fill of one frame.
    while (audio_debug_fill() > 1) {
        audio_pull(out, 1);
        ASSERT_TRUE(audio_debug_playing());
    }
    counts();
    memset(out, 0x55, sizeof out);
    audio_pull(out, 4);
    EXPECT_FALSE(audio_debug_playing());
    EXPECT_EQ(out[0], 0) << "nothing interpolated from a single frame";
    audio_counts c = counts();
    EXPECT_EQ(c.ran_dry, 1u);
    EXPECT_EQ(c.silence_played, 4u);
    // The run-dry raised the target by one step, from 4800 to 6400.
    EXPECT_EQ(audio_debug_target(), 6400u);
}

TEST_F(Audio, ALongBufferSettingNeverRaisesTheTargetPastWhatTheRingHolds) {
    audio_shutdown();
    setenv("SKERRY_AUDIO_BUFFER", "400", 1);
    audio_start();
    // The setting is read by audio_start, so it can be cleared at once; 400 gives a target of
    // 12800 and a maximum of 14336.
    unsetenv("SKERRY_AUDIO_BUFFER");
    audio_update(time_base());
    int16_t out[2 * 512];
    for (int dry = 0; dry < 3; dry++) {
        run_blocks(audio_debug_target() / 8);
        audio_pull(out, 512);
        ASSERT_TRUE(audio_debug_playing()) << "the ring reaches the target after run-dry " << dry;
        while (audio_debug_playing())
            audio_pull(out, 512);
        EXPECT_LE(audio_debug_target(), 14336u);
    }
}

// The guest's clock runs `drift` faster than the device's; the device pulls 512 frames every 16 ms.
static audio_counts audio_test_simulate(double drift, uint32_t seconds) {
    audio_counts total = {};
    total.fill_low = 0xFFFFFFFFu;
    uint64_t guest_start = time_base();
    uint64_t host_ns = 0, next_pull_ns = 0;
    int16_t out[2 * 512];
    while (host_ns < (uint64_t)seconds * 1000000000ull) {
        host_ns += 1000000; // the guest polls every millisecond of host time
        // Guest time runs at 0.06075 ticks a host nanosecond, scaled by the drift.
        audio_update(guest_start + (uint64_t)((double)host_ns * 0.06075 * (1.0 + drift)));
        // Catches up every pull that fell due during this millisecond.
        while (next_pull_ns <= host_ns) {
            audio_pull(out, 512);
            next_pull_ns += 16000000;
        }
    }
    audio_take_counts(&total);
    return total;
}

TEST_F(Audio, TheRateCorrectionAbsorbsASmallDriftWithoutRunningDryOrDropping) {
    for (double drift : {0.004, -0.004}) {
        SCOPED_TRACE(drift);
        audio_shutdown();
        audio_start();
        audio_update(time_base());
        audio_counts c = audio_test_simulate(drift, 180);
        EXPECT_EQ(c.ran_dry, 0u);
        EXPECT_EQ(c.samples_dropped, 0u);
        EXPECT_EQ(c.times_let_go, 0u);
        // Over 180 s a drift of 0.4 % either way stays inside the correction: the fill never comes
        // near empty or full.
        EXPECT_GT(c.fill_low, 512u);
        EXPECT_LT(c.fill_high, 12000u);
    }
}

TEST_F(Audio, ALargeDriftDropsOrRunsDryAsTheRingOverflowsOrEmpties) {
    audio_counts fast = audio_test_simulate(0.03, 120);
    EXPECT_EQ(fast.ran_dry, 0u);
    EXPECT_EQ(fast.samples_dropped % 8, 0u) << "whole blocks";
    // Once full, the ring takes only what the device plays at 0.6 % over its rate.
    double expected = 32000.0 * (1.03 - 1.006) * 120 - (16384 - 4800);
    EXPECT_NEAR(fast.samples_dropped, expected, expected * 0.1);

    audio_shutdown();
    audio_start();
    audio_update(time_base());
    audio_counts slow = audio_test_simulate(-0.03, 120);
    EXPECT_EQ(slow.samples_dropped, 0u);
    EXPECT_GE(slow.ran_dry, 6u);
    EXPECT_GT(slow.silence_played, 0u);
    // 4800 + 5 × 1600 = 12800, so five run-dries reach the maximum and later ones leave it there.
    EXPECT_EQ(audio_debug_target(), 12800u) << "the target grows by its step and stops at the maximum";
}

TEST_F(Audio, WithoutASoundDeviceTheGameCarriesOnSilently) {
    audio_shutdown();
    unsetenv("SKERRY_MUTE");
    audio_start();
    // The device's own message comes first, then the note that play goes on without sound.
    EXPECT_NE(stderr_so_far().find("sound device: no such device\nno sound output: the game carries on silently\n"),
              std::string::npos)
        << said;
    audio_update(time_base());
    run_blocks(3);
    // The DMA and the ring still run: three blocks give 24 frames.
    EXPECT_EQ(audio_debug_fill(), 24u);
}
