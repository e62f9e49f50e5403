// The AX mixer: voice block layouts, bus masks, the voice pipeline (sources, resampling,
// envelopes, filters, mixing), the command lists in each numbering, the mail protocol and the
// guards against guest data (refused lists, runaway chains, addresses outside RAM).
#include "audio/audio.h"

#include "hardware/hardware.h"
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>

#include <vector>

#define AX_TEST_LIST 0x80010000u
#define AX_TEST_SETUP 0x80011000u
#define AX_TEST_VOICE 0x80012000u
#define AX_TEST_SURROUND 0x80014000u
#define AX_TEST_OUTPUT 0x80015000u
#define AX_TEST_SAMPLES 0x80100000u // physical 0x100000: PCM16 sample address 0x80000
#define AX_TEST_PCM16_AT 0x80000u
#define AX_TEST_HASH_U 0x7699AF32u
#define AX_TEST_HASH_F 0x4CC52064u
#define AX_TEST_HASH_S 0xD9C4BF34u
#define AX_TEST_HASH_GAMECUBE 0x3AD3B7ACu
#define AX_TEST_SEND 0x80020000u
#define AX_TEST_RETURN 0x80021000u

// Wii local block offsets the tests set.
enum {
    AX_TEST_RESAMPLING = 8, AX_TEST_CONTROL_LOW = 14, AX_TEST_RUNNING = 16, AX_TEST_MAIN_L = 20, AX_TEST_MAIN_R = 24,
    AX_TEST_LAST_MAIN_L = 82, AX_TEST_VOLUME = 116, AX_TEST_LOOP = 120, AX_TEST_FORMAT = 122,
    AX_TEST_LOOP_START = 124, AX_TEST_END = 128, AX_TEST_CURRENT = 132, AX_TEST_GAIN = 168, AX_TEST_YN1 = 172,
    AX_TEST_YN2 = 174, AX_TEST_RATIO = 176, AX_TEST_FRACTION = 180, AX_TEST_HISTORY = 182, AX_TEST_ONE_POLE = 196,
    AX_TEST_BIQUAD = 204,
};

static uint64_t ax_test_now_ns;
static uint64_t ax_test_now(void) { return ax_test_now_ns; }
static void ax_test_sleep_until(uint64_t deadline) { ax_test_now_ns = deadline; }
static const time_host_clock AX_TEST_CLOCK = {.now_ns = ax_test_now, .sleep_until_ns = ax_test_sleep_until};

class Ax : public ::testing::Test {
  protected:
    void SetUp() override {
        guest_memory_init();
        gap_init();
        time_init();
        ax_test_now_ns = 1000000000000ull;
        time_use_clock(&AX_TEST_CLOCK);
        hardware_start();
        dsp_start();
        testing::internal::CaptureStderr();
        hw_write(HW_DSP_CONTROL_ADDR, 0x0800, 2);
        EXPECT_EQ(read_mail(), DSP_MAIL_ROM_READY);
    }
    void TearDown() override {
        testing::internal::GetCapturedStderr();
        ax_shutdown();
        dsp_shutdown();
        hw_shutdown();
        time_shutdown();
    }
    uint32_t read_mail() {
        uint32_t high = hw_read(DSP_FROM_DSP_HIGH_ADDR, 2);
        return high << 16 | hw_read(DSP_FROM_DSP_LOW_ADDR, 2);
    }
    void start(uint32_t hash) {
        ax_program.start(hash);
        ASSERT_EQ(read_mail(), 0xDCD10000u);
    }
    // Runs one frame of the list at AX_TEST_LIST; returns every mail the frame sent.
    std::vector<uint32_t> frame(uint32_t words, uint32_t address = AX_TEST_LIST) {
        ax_program.mail(0xBABE0000u | words);
        ax_program.mail(address);
        std::vector<uint32_t> mails;
        while (dsp_mail_pending())
            mails.push_back(read_mail());
        ax_program.mail(0xCDD10003u);
        return mails;
    }
    void list(const std::vector<uint16_t> &words) {
        for (size_t i = 0; i < words.size(); i++)
            guest_write16(AX_TEST_LIST + 2 * (uint32_t)i, words[i]);
    }
    // A looping PCM16 voice over `count` samples at AX_TEST_SAMPLES, mixed into main L and R.
    void voice(uint16_t *w, uint32_t count) {
        memset(w, 0, AX_VOICE_WORDS * 2);
        w[AX_TEST_RESAMPLING / 2] = 2;
        w[AX_TEST_CONTROL_LOW / 2] = 3; // main L, main R
        w[AX_TEST_RUNNING / 2] = 1;
        w[AX_TEST_MAIN_L / 2] = 0x8000;
        w[AX_TEST_MAIN_R / 2] = 0x4000;
        w[AX_TEST_VOLUME / 2] = 0x8000;
        w[AX_TEST_LOOP / 2] = 1;
        w[AX_TEST_FORMAT / 2] = 0x0A;
        w[AX_TEST_GAIN / 2] = 0x0800;
        set32(w, AX_TEST_LOOP_START, AX_TEST_PCM16_AT);
        set32(w, AX_TEST_END, AX_TEST_PCM16_AT + count - 1);
        set32(w, AX_TEST_CURRENT, AX_TEST_PCM16_AT);
        set32(w, AX_TEST_RATIO, 0x10000);
    }
    static void set32(uint16_t *w, uint32_t offset, uint32_t value) {
        w[offset / 2] = (uint16_t)(value >> 16);
        w[offset / 2 + 1] = (uint16_t)value;
    }
    static uint32_t get32(const uint16_t *w, uint32_t offset) { return (uint32_t)w[offset / 2] << 16 | w[offset / 2 + 1]; }
    void samples(const std::vector<int16_t> &values) {
        for (size_t i = 0; i < values.size(); i++)
            guest_write16(AX_TEST_SAMPLES + 2 * (uint32_t)i, (uint16_t)values[i]);
    }
    int16_t out_left(uint32_t i) { return (int16_t)guest_read16(AX_TEST_OUTPUT + 4 * i + 2); }
    int16_t out_right(uint32_t i) { return (int16_t)guest_read16(AX_TEST_OUTPUT + 4 * i); }
};

static std::vector<int16_t> ax_test_sine(uint32_t count, double period, double amplitude) {
    std::vector<int16_t> values(count);
    for (uint32_t i = 0; i < count; i++)
        values[i] = (int16_t)lround(amplitude * sin(2 * M_PI * i / period));
    return values;
}

// ---- coefficients, layouts, masks ----

TEST(AxCoefficients, ThreeMirroredUnityGainSetsThenZeros) {
    int16_t c[AX_COEFFICIENTS];
    ax_voice_coefficients(c);
    for (uint32_t set = 0; set < 3; set++) {
        for (uint32_t p = 0; p < 128; p++) {
            const int16_t *taps = c + 512 * set + 4 * p, *mirror = c + 512 * set + 4 * (127 - p);
            int sum = taps[0] + taps[1] + taps[2] + taps[3];
            EXPECT_GE(sum, 32708) << set << " " << p;
            EXPECT_LE(sum, 32752) << set << " " << p;
            for (int k = 0; k < 4; k++)
                EXPECT_EQ(taps[k], mirror[3 - k]) << set << " " << p;
        }
        // The last set keeps the sample it stands on; the first smooths.
        EXPECT_GT(c[512 * set + 1], 19000);
    }
    EXPECT_GT(c[1026], -200);
    EXPECT_GT(c[0], 5000);
    for (uint32_t i = 1536; i < AX_COEFFICIENTS; i++)
        ASSERT_EQ(c[i], 0);
}

TEST_F(Ax, ABlockNotRunningComesBackUnchangedInEveryLayout) {
    for (ax_group group : {AX_GROUP_U, AX_GROUP_F, AX_GROUP_S, AX_GROUP_GAMECUBE_OLD, AX_GROUP_GAMECUBE}) {
        uint32_t bytes = ax_voice_block_bytes(group);
        for (uint32_t i = 0; i < bytes; i += 2)
            guest_write16(AX_TEST_VOICE + i, (uint16_t)(0x5A00 + i));
        guest_write32(AX_TEST_VOICE, 0);                         // the chain's end
        guest_write16(AX_TEST_VOICE + (group >= AX_GROUP_GAMECUBE_OLD ? 14 : 16), 0); // not running
        std::vector<uint8_t> before(guest_host(AX_TEST_VOICE), guest_host(AX_TEST_VOICE) + bytes + 16);
        ax_mixer *mixer = ax_debug_mixer();
        mixer->group = group;
        mixer->frame = group >= AX_GROUP_GAMECUBE_OLD ? AX_FRAME_GAMECUBE : AX_FRAME_WII;
        mixer->voices_run = 0;
        ax_voice_run_list(mixer, AX_TEST_VOICE);
        std::vector<uint8_t> after(guest_host(AX_TEST_VOICE), guest_host(AX_TEST_VOICE) + bytes + 16);
        EXPECT_EQ(before, after) << "group " << group;
    }
}

TEST_F(Ax, ARunningVoiceChangesExactlyItsStateFields) {
    start(AX_TEST_HASH_F);
    uint16_t w[AX_VOICE_WORDS];
    voice(w, 1000);
    samples(ax_test_sine(1000, 50, 10000));
    ASSERT_TRUE(ax_voice_copy_out(AX_GROUP_F, AX_TEST_VOICE, w));
    uint32_t bytes = ax_voice_block_bytes(AX_GROUP_F);
    std::vector<uint8_t> before(guest_host(AX_TEST_VOICE), guest_host(AX_TEST_VOICE) + bytes);
    ax_voice_run_list(ax_debug_mixer(), AX_TEST_VOICE);
    std::vector<uint8_t> after(guest_host(AX_TEST_VOICE), guest_host(AX_TEST_VOICE) + bytes);
    // Group F keeps local 116 and on at guest 106 and on (10 bytes lower).
    std::vector<uint32_t> allowed = {AX_TEST_LAST_MAIN_L, 90, AX_TEST_CURRENT - 10, AX_TEST_CURRENT - 8,
                                     AX_TEST_YN1 - 10, AX_TEST_YN2 - 10};
    for (uint32_t i = 0; i < bytes; i += 2) {
        bool changed = memcmp(&before[i], &after[i], 2) != 0;
        bool listed = std::find(allowed.begin(), allowed.end(), i) != allowed.end();
        EXPECT_TRUE(!changed || listed) << "guest offset " << i;
    }
    ASSERT_TRUE(ax_voice_copy_in(AX_GROUP_F, AX_TEST_VOICE, w));
    EXPECT_EQ(get32(w, AX_TEST_CURRENT), AX_TEST_PCM16_AT + 96);
    EXPECT_EQ((int16_t)w[AX_TEST_YN1 / 2], ax_test_sine(1000, 50, 10000)[95]);
}

TEST(AxMask, TheMixerControlBitsPerForm) {
    struct {
        ax_group group;
        uint32_t control, mask;
    } cases[] = {
        {AX_GROUP_U, 1u << 0, 1u << 0},
        {AX_GROUP_U, 1u << 2, 0xFu},                        // main L and R with ramps
        {AX_GROUP_F, 1u << 4, 3u << 4},                     // main S ramped
        {AX_GROUP_S, 1u << 18, 0xFu << 6},                  // aux A L and R ramped
        {AX_GROUP_U, 1u << 24, 1u << 16},                   // aux B S
        {AX_GROUP_U, 1u << 30, 3u << 22},                   // aux C S ramped
        {AX_GROUP_GAMECUBE, 0x7u, 0x15u},                   // main L, R, S
        {AX_GROUP_GAMECUBE, 0xFu, 0x3Fu},                   // and their ramps
        {AX_GROUP_GAMECUBE, 0x8u, 0x2Au},                   // a ramp bit alone mixes nothing
        {AX_GROUP_GAMECUBE, 0x1180u, 3u << 10 | 1u << 16}, // aux A S ramped, aux B S
        {AX_GROUP_GAMECUBE_OLD, 0x0u, 0x5u},                // main L and R always
        {AX_GROUP_GAMECUBE_OLD, 0x4u, 0x15u},               // main S with bit 2
        {AX_GROUP_GAMECUBE_OLD, 0x3u, 0x5u | 0x140u | 0x5000u}, // aux A, aux B: L and R
        {AX_GROUP_GAMECUBE_OLD, 0x5u, 0x15u | 0x540u},      // aux A L, R, S
        {AX_GROUP_GAMECUBE_OLD, 0x6u, 0x15u | 0x15000u},    // aux B L, R, S
        {AX_GROUP_GAMECUBE_OLD, 0x11u, 0x5u | 0x140u | 0x5000u}, // main, aux A, aux B: L and R
        {AX_GROUP_GAMECUBE_OLD, 0x18u, 0xFu | 0xF000u},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ax_voice_bus_mask(c.group, c.control), c.mask) << c.group << " " << std::hex << c.control;
}

TEST(AxMix, WideAndScalarMixingGiveTheSameBuses) {
    uint32_t seed = 12345;
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
    static const uint16_t edges[] = {0, 0x7FFF, 0x8000, 0xFFFF};
    for (int round = 0; round < 200; round++) {
        uint32_t n = next() % 170;
        uint16_t volume = round < 4 ? edges[round] : (uint16_t)(next() >> 8);
        int16_t s[170];
        int32_t wide[170], scalar[170];
        for (uint32_t i = 0; i < 170; i++) {
            s[i] = (int16_t)(next() >> 16);
            wide[i] = scalar[i] = (int32_t)(next() >> 2) - 0x20000000; // no overflow
        }
        ax_voice_adder_wide.add(wide, s, n, volume);
        ax_voice_adder_scalar.add(scalar, s, n, volume);
        ASSERT_EQ(memcmp(wide, scalar, sizeof wide), 0) << "round " << round << " volume " << volume;
    }
}

// ---- the voice pipeline ----

class AxVoice : public Ax {
  protected:
    void SetUp() override {
        Ax::SetUp();
        start(AX_TEST_HASH_U);
        mixer = ax_debug_mixer();
        memset(mixer->bus, 0, sizeof mixer->bus);
    }
    void run(uint16_t *w) {
        ASSERT_TRUE(ax_voice_copy_out(AX_GROUP_U, AX_TEST_VOICE, w));
        memset(mixer->bus, 0, sizeof mixer->bus);
        mixer->voices_run = 0;
        ax_voice_run_list(mixer, AX_TEST_VOICE);
        ASSERT_TRUE(ax_voice_copy_in(AX_GROUP_U, AX_TEST_VOICE, w));
    }
    ax_mixer *mixer = nullptr;
};

// Reads exactly floor((fraction + 96 × ratio) / 0x10000) samples a frame, and the output follows
// the source's sine at the position the ratio implies.
TEST_F(AxVoice, ResamplersReadTheExactCountAndFollowTheSource) {
    const double period = 64, amplitude = 16000;
    samples(ax_test_sine(4000, period, amplitude));
    for (uint16_t type : {0, 1}) {
        for (uint32_t ratio : {0x8000u, 0xA000u, 0x10000u, 0x14000u, 0x1C000u, 0x20000u}) {
            uint16_t w[AX_VOICE_WORDS];
            voice(w, 4000);
            w[AX_TEST_RESAMPLING / 2] = type;
            w[AX_TEST_MAIN_L / 2] = 0x7FFF;
            set32(w, AX_TEST_RATIO, ratio);
            uint64_t f = 0, read = 0;
            double worst = 0;
            for (int frame = 0; frame < 5; frame++) {
                run(w);
                for (uint32_t i = 0; i < AX_FRAME_WII; i++) {
                    f += ratio;
                    read += f >> 16;
                    f &= 0xFFFF;
                    // Polyphase stands on the second of its four samples, linear on the first.
                    double at = (double)read - (type == 0 ? 3 : 4) + (double)f / 65536.0;
                    if (at < 2)
                        continue;
                    double expected = amplitude * sin(2 * M_PI * at / period) * 0x7FFF / 0x8000;
                    worst = fmax(worst, fabs(mixer->bus[0][i] - expected));
                }
                EXPECT_EQ(get32(w, AX_TEST_CURRENT), AX_TEST_PCM16_AT + read) << type << " " << ratio;
                EXPECT_EQ(w[AX_TEST_FRACTION / 2], f);
            }
            EXPECT_LT(worst, type == 0 ? 150.0 : 60.0) << "type " << type << " ratio " << std::hex << ratio;
        }
    }
}

TEST_F(AxVoice, AnEnormousRatioIsCappedAtSixteen) {
    uint16_t w[AX_VOICE_WORDS];
    voice(w, 0x100000);
    w[AX_TEST_RESAMPLING / 2] = 1;
    set32(w, AX_TEST_RATIO, 0xFFFFFFFFu);
    run(w);
    EXPECT_EQ(get32(w, AX_TEST_CURRENT), AX_TEST_PCM16_AT + 16 * AX_FRAME_WII);
    EXPECT_EQ(gap_debug_count("limit.ax_resampling_ratio", 0xFFFFFFFFu), 1u);
}

TEST_F(AxVoice, AOneShotVoiceStopsAtItsEndAndGivesZerosAfter) {
    samples(std::vector<int16_t>(40, 1000));
    uint16_t w[AX_VOICE_WORDS];
    voice(w, 40);
    w[AX_TEST_LOOP / 2] = 0;
    run(w);
    EXPECT_EQ(w[AX_TEST_RUNNING / 2], 0);
    EXPECT_EQ(mixer->bus[0][39], 1000);
    for (uint32_t i = 40; i < AX_FRAME_WII; i++)
        ASSERT_EQ(mixer->bus[0][i], 0) << i;
}

TEST_F(AxVoice, ALoopingVoiceWrapsToItsLoopStartWithoutAGap) {
    std::vector<int16_t> values(32);
    for (int i = 0; i < 32; i++)
        values[(size_t)i] = (int16_t)(100 * i);
    samples(values);
    uint16_t w[AX_VOICE_WORDS];
    voice(w, 32);
    run(w);
    for (uint32_t i = 0; i < AX_FRAME_WII; i++)
        ASSERT_EQ(mixer->bus[0][i], 100 * (int)(i % 32)) << i;
    EXPECT_EQ(w[AX_TEST_RUNNING / 2], 1);
}

// ADPCM (two 8-byte frames whose headers give scale 10 and the coefficient pair 0 = no
// prediction, so each sample is its nibble << 10) and PCM8 (gain 0x100), both looping: the loop
// takes the loop's pred_scale, and the sequence repeats with no gap.
TEST_F(AxVoice, AdpcmAndPcm8VoicesDecodeAndLoop) {
    uint8_t adpcm[16];
    std::vector<int32_t> expected;
    for (int b = 0; b < 16; b++) {
        adpcm[b] = b % 8 == 0 ? 0x0A : (uint8_t)(b * 0x13);
        if (b % 8 == 0)
            continue;
        for (int nibble : {adpcm[b] >> 4, adpcm[b] & 15})
            expected.push_back(((nibble ^ 8) - 8) * 1024);
    }
    memcpy(guest_host(AX_TEST_SAMPLES), adpcm, sizeof adpcm);
    uint16_t w[AX_VOICE_WORDS];
    voice(w, 1);
    uint32_t nibbles = (AX_TEST_SAMPLES & 0x1FFFFFFFu) * 2;
    w[AX_TEST_FORMAT / 2] = 0;
    w[170 / 2] = 0x0A; // pred_scale
    w[190 / 2] = 0x0A; // loop pred_scale
    set32(w, AX_TEST_LOOP_START, nibbles + 2);
    set32(w, AX_TEST_END, nibbles + 31);
    set32(w, AX_TEST_CURRENT, nibbles + 2);
    run(w);
    for (uint32_t i = 0; i < AX_FRAME_WII; i++)
        ASSERT_EQ(mixer->bus[0][i], expected[i % expected.size()]) << "ADPCM sample " << i;
    EXPECT_EQ(w[AX_TEST_RUNNING / 2], 1);

    for (int b = 0; b < 16; b++)
        guest_write8(AX_TEST_SAMPLES + (uint32_t)b, (uint8_t)(b * 17 - 100));
    voice(w, 1);
    w[AX_TEST_FORMAT / 2] = 0x19;
    w[AX_TEST_GAIN / 2] = 0x0100;
    uint32_t bytes = AX_TEST_SAMPLES & 0x1FFFFFFFu;
    set32(w, AX_TEST_LOOP_START, bytes);
    set32(w, AX_TEST_END, bytes + 15);
    set32(w, AX_TEST_CURRENT, bytes);
    run(w);
    for (uint32_t i = 0; i < AX_FRAME_WII; i++)
        ASSERT_EQ(mixer->bus[0][i], (int8_t)((i % 16) * 17 - 100) * 256) << "PCM8 sample " << i;
}

// Group U: the update list changes the block before each of the three 32-sample sub-frames, in
// order, by the counts at 106-110; a count that does not fit in the 32 entries is ignored.
TEST_F(AxVoice, UpdatesApplyBeforeEachSubFrame) {
    samples(std::vector<int16_t>(200, 10000));
    uint16_t w[AX_VOICE_WORDS];
    voice(w, 200);
    const uint32_t updates = 0x80030000u;
    // Two updates: main L's volume to 0x4000, then the mixer control to main R alone.
    uint16_t list[] = {AX_TEST_MAIN_L / 2, 0x4000, AX_TEST_CONTROL_LOW / 2, 2};
    for (uint32_t i = 0; i < 4; i++)
        guest_write16(updates + 2 * i, list[i]);
    w[106 / 2] = 0;
    w[108 / 2] = 1;
    w[110 / 2] = 40;
    set32(w, 112, updates);
    run(w);
    EXPECT_EQ(mixer->bus[0][0], 10000);
    EXPECT_EQ(mixer->bus[0][31], 10000);
    EXPECT_EQ(mixer->bus[0][32], 5000);
    EXPECT_EQ(mixer->bus[0][64], 5000) << "the third sub-frame's count does not fit";
    EXPECT_EQ(w[AX_TEST_MAIN_L / 2], 0x4000);
    w[106 / 2] = 1;
    w[108 / 2] = 1;
    w[110 / 2] = 0;
    run(w);
    EXPECT_EQ(mixer->bus[0][0], 5000);
    EXPECT_EQ(mixer->bus[0][32], 0) << "main L off from the second sub-frame";
    EXPECT_EQ(mixer->bus[1][32], 5000);
}

TEST_F(AxVoice, EnvelopeAndBusRampsStepPerSample) {
    samples(std::vector<int16_t>(200, 16384));
    uint16_t w[AX_VOICE_WORDS];
    voice(w, 200);
    w[AX_TEST_VOLUME / 2] = 0x4000;
    w[AX_TEST_VOLUME / 2 + 1] = 0x80; // envelope delta
    w[AX_TEST_CONTROL_LOW / 2] = 4;    // main L and R with ramps
    w[AX_TEST_MAIN_R / 2] = 0x2000;
    w[AX_TEST_MAIN_R / 2 + 1] = (uint16_t)-0x40;
    run(w);
    for (uint32_t i = 0; i < AX_FRAME_WII; i++) {
        int32_t s = 16384 * (int32_t)(0x4000 + 0x80 * i) >> 15;
        ASSERT_EQ(mixer->bus[0][i], s * 0x8000 >> 15) << i;
        ASSERT_EQ(mixer->bus[1][i], s * (int32_t)(0x2000 - 0x40 * i) >> 15) << i;
    }
    EXPECT_EQ(w[AX_TEST_VOLUME / 2], 0x4000 + 96 * 0x80);
    EXPECT_EQ(w[AX_TEST_MAIN_R / 2], 0x2000 - 96 * 0x40);
}

TEST_F(AxVoice, TheOnePoleFilterFollowsItsTwoCoefficients) {
    samples(std::vector<int16_t>(200, 8000));
    uint16_t w[AX_VOICE_WORDS];
    voice(w, 200);
    w[AX_TEST_ONE_POLE / 2] = 1;
    w[AX_TEST_ONE_POLE / 2 + 2] = 0x4000; // a: half the input
    w[AX_TEST_ONE_POLE / 2 + 3] = 0x4000; // b: half the previous output
    run(w);
    int32_t y = 0;
    for (uint32_t i = 0; i < AX_FRAME_WII; i++) {
        y = (0x4000 * 8000 + 0x4000 * y) >> 15;
        ASSERT_EQ(mixer->bus[0][i], y) << i;
    }
    EXPECT_EQ((int16_t)w[AX_TEST_ONE_POLE / 2 + 1], y);
}

TEST_F(Ax, TheBiquadOfGroupFPassesAtUnityAndSmooths) {
    start(AX_TEST_HASH_F);
    ax_mixer *mixer = ax_debug_mixer();
    samples(std::vector<int16_t>(200, 8000));
    for (uint16_t b1 : {0, 0x2000}) {
        uint16_t w[AX_VOICE_WORDS];
        voice(w, 200);
        w[AX_TEST_BIQUAD / 2] = 1;
        w[AX_TEST_BIQUAD / 2 + 5] = 0x4000; // b0 unity
        w[AX_TEST_BIQUAD / 2 + 6] = b1;
        ASSERT_TRUE(ax_voice_copy_out(AX_GROUP_F, AX_TEST_VOICE, w));
        memset(mixer->bus, 0, sizeof mixer->bus);
        ax_voice_run_list(mixer, AX_TEST_VOICE);
        if (b1 == 0) {
            for (uint32_t i = 0; i < AX_FRAME_WII; i++)
                ASSERT_NEAR(mixer->bus[0][i], 8000, 1) << i;
        } else {
            EXPECT_NEAR(mixer->bus[0][0], 8000, 1);
            EXPECT_NEAR(mixer->bus[0][5], 12000, 1);
        }
    }
}

// The remote path: 18 samples a frame at 6 kHz, a 1 kHz tone keeps its pitch (six samples a
// period), and only the buses the remote mixer control names are mixed.
TEST_F(AxVoice, TheRemotePathMixesSixKilohertzIntoTheNamedRemoteBuses) {
    samples(ax_test_sine(4000, 32, 12000));
    uint16_t w[AX_VOICE_WORDS];
    voice(w, 4000);
    w[224 / 2] = 1;       // remote mixing on
    w[226 / 2] = 0x0010;  // remote 2 main (bits 4-5), no ramp
    w[236 / 2] = 0x8000;  // its volume
    std::vector<int32_t> remote;
    for (int frame = 0; frame < 6; frame++) {
        run(w);
        for (uint32_t i = 0; i < AX_FRAME_REMOTE; i++) {
            remote.push_back(mixer->bus[AX_BUS_REMOTE + 2][i]);
            ASSERT_EQ(mixer->bus[AX_BUS_REMOTE][i], 0);
            ASSERT_EQ(mixer->bus[AX_BUS_REMOTE + 3][i], 0);
        }
    }
    int crossings = 0;
    int32_t peak = 0;
    for (size_t i = 6; i < remote.size(); i++) {
        crossings += remote[i - 1] < 0 && remote[i] >= 0;
        peak = std::max(peak, abs(remote[i]));
    }
    EXPECT_NEAR(crossings, (remote.size() - 6) / 6.0, 1.0) << "1 kHz at 6 kHz: six samples a period";
    EXPECT_GT(peak, 9000);
    EXPECT_LT(peak, 12100);
}

// ---- lists and mail ----

// The same frame written in each Wii numbering: set up, the voice list, output.
TEST_F(Ax, OneListInEveryNumberingGivesTheSameOutput) {
    samples(ax_test_sine(2000, 40, 12000));
    std::vector<int16_t> first;
    for (uint32_t hash : {AX_TEST_HASH_U, AX_TEST_HASH_F, AX_TEST_HASH_S}) {
        start(hash);
        ax_group group = ax_group_for(hash);
        uint16_t w[AX_VOICE_WORDS];
        voice(w, 2000);
        ASSERT_TRUE(ax_voice_copy_out(group, AX_TEST_VOICE, w));
        memset(guest_host(AX_TEST_SETUP), 0, 120);
        uint16_t v_hi = AX_TEST_VOICE >> 16, v_lo = AX_TEST_VOICE & 0xFFFF;
        uint16_t s_hi = AX_TEST_SETUP >> 16, s_lo = AX_TEST_SETUP & 0xFFFF;
        uint16_t o[4] = {AX_TEST_SURROUND >> 16, AX_TEST_SURROUND & 0xFFFF, AX_TEST_OUTPUT >> 16, AX_TEST_OUTPUT & 0xFFFF};
        if (group == AX_GROUP_U)
            list({0, s_hi, s_lo, 4, v_hi, v_lo, 5, 12, o[0], o[1], o[2], o[3], 15});
        else if (group == AX_GROUP_F)
            list({0, s_hi, s_lo, 4, v_hi, v_lo, 11, 0x8000, o[0], o[1], o[2], o[3], 14});
        else
            list({0, s_hi, s_lo, 4, v_hi, v_lo, 11, o[0], o[1], o[2], o[3], 14});
        std::vector<uint32_t> mails = frame(13);
        EXPECT_EQ(mails, (std::vector<uint32_t>{0xDCD10004u, 0xDCD10002u})) << hash;
        std::vector<int16_t> out;
        for (uint32_t i = 0; i < AX_FRAME_WII; i++) {
            out.push_back(out_left(i));
            out.push_back(out_right(i));
        }
        if (first.empty())
            first = out;
        EXPECT_EQ(out, first) << std::hex << hash;
        EXPECT_EQ(out[2 * 10], ax_test_sine(2000, 40, 12000)[10]);
        EXPECT_EQ(out[2 * 10 + 1], ax_test_sine(2000, 40, 12000)[10] / 2);
    }
}

TEST_F(Ax, AMasterVolumeOfZeroRampsTheOutputDownOverOneFrame) {
    start(AX_TEST_HASH_F);
    guest_write32(AX_TEST_SETUP, 10000);
    guest_write32(AX_TEST_SETUP + 6, 10000);
    uint16_t o[4] = {AX_TEST_SURROUND >> 16, AX_TEST_SURROUND & 0xFFFF, AX_TEST_OUTPUT >> 16, AX_TEST_OUTPUT & 0xFFFF};
    list({0, AX_TEST_SETUP >> 16, AX_TEST_SETUP & 0xFFFF, 11, 0, o[0], o[1], o[2], o[3], 14});
    frame(10);
    EXPECT_NEAR(out_left(0), 10000 * 95 / 96, 2);
    EXPECT_NEAR(out_left(47), 10000 / 2, 2);
    EXPECT_EQ(out_left(95), 0);
    EXPECT_EQ(out_right(95), 0);
}

TEST_F(Ax, TheCompressorLeavesQuietFramesAloneAndScalesLoudOnes) {
    start(AX_TEST_HASH_U);
    guest_write32(AX_TEST_SETUP, 10000);
    for (uint32_t i = 0; i < 96; i++)
        guest_write16(AX_TEST_SAMPLES + 2 * i, 0x4000); // row 0: half
    uint16_t t_hi = AX_TEST_SAMPLES >> 16, t_lo = AX_TEST_SAMPLES & 0xFFFF;
    for (uint16_t threshold : {20000, 5000}) {
        list({0, AX_TEST_SETUP >> 16, AX_TEST_SETUP & 0xFFFF, 11, threshold, 0, t_hi, t_lo, 15});
        frame(9);
        EXPECT_EQ(ax_debug_mixer()->bus[0][50], threshold == 20000 ? 10000 : 5000);
    }
    // A loud frame resets the index to 2; the quiet frames after it release through the rows at
    // 2112 + (index - 1) × 192 bytes: index 1 (a quarter), then 0 (an eighth), then nothing.
    for (uint32_t i = 0; i < 96; i++) {
        guest_write16(AX_TEST_SAMPLES + 2112 + 192 + 2 * i, 0x2000);
        guest_write16(AX_TEST_SAMPLES + 2112 + 2 * i, 0x1000);
    }
    const int32_t after[] = {5000, 2500, 1250, 10000};
    for (int f = 0; f < 4; f++) {
        list({0, AX_TEST_SETUP >> 16, AX_TEST_SETUP & 0xFFFF, 11, (uint16_t)(f == 0 ? 5000 : 20000), 2, t_hi, t_lo, 15});
        frame(9);
        EXPECT_EQ(ax_debug_mixer()->bus[0][50], after[f]) << "frame " << f;
    }
}

// GameCube: aux A sends its three buses (640 bytes apart) and returns three into main; main is
// written out as 32-bit buses and the output as (right, left); command 7 loads main from memory.
TEST_F(Ax, GameCubeAuxSendReturnAndOutput) {
    start(AX_TEST_HASH_GAMECUBE);
    for (uint32_t k = 0; k < 9; k++)
        guest_write32(AX_TEST_SETUP + 6 * k, 100 * (k + 1)); // bus k = 100 (k + 1)
    const uint32_t send = AX_TEST_SEND, back = AX_TEST_RETURN;
    for (uint32_t c = 0; c < 3; c++)
        for (uint32_t i = 0; i < 160; i++)
            guest_write32(back + 640 * c + 4 * i, 1000 * (c + 1));
    uint16_t o[4] = {AX_TEST_SURROUND >> 16, AX_TEST_SURROUND & 0xFFFF, AX_TEST_OUTPUT >> 16, AX_TEST_OUTPUT & 0xFFFF};
    list({0, AX_TEST_SETUP >> 16, AX_TEST_SETUP & 0xFFFF, 4, AX_TEST_SEND >> 16, AX_TEST_SEND & 0xFFFF, AX_TEST_RETURN >> 16,
          AX_TEST_RETURN & 0xFFFF,
          14, o[0], o[1], o[2], o[3], 15});
    EXPECT_EQ(frame(14), std::vector<uint32_t>{0xDCD10002u});
    for (uint32_t c = 0; c < 3; c++)
        EXPECT_EQ(guest_read32(send + 640 * c + 4 * 159), 100 * (4 + c)) << "aux A channel " << c;
    EXPECT_EQ(guest_read32(AX_TEST_SURROUND + 4 * 159), 300u + 3000u);
    EXPECT_EQ(out_left(159), 100 + 1000);
    EXPECT_EQ(out_right(159), 200 + 2000);
    list({7, AX_TEST_RETURN >> 16, AX_TEST_RETURN & 0xFFFF, 17, AX_TEST_RETURN >> 16, AX_TEST_RETURN & 0xFFFF, 15});
    frame(7);
    EXPECT_EQ(ax_debug_mixer()->bus[0][5], -1000);
    EXPECT_EQ(ax_debug_mixer()->bus[1][5], -1000);
    EXPECT_EQ(ax_debug_mixer()->bus[2][5], 0);
    // Command 1: the three inputs into main at unity, aux A at a half, aux B at nothing.
    list({0, AX_TEST_SETUP >> 16, AX_TEST_SETUP & 0xFFFF, 1, AX_TEST_RETURN >> 16, AX_TEST_RETURN & 0xFFFF, 0x8000,
          0x4000, 0, 15});
    frame(10);
    for (int bus = 0; bus < 9; bus++)
        EXPECT_EQ(ax_debug_mixer()->bus[bus][7], 100 * (bus + 1) + (bus < 3 ? 1000 * (bus + 1) : bus < 6 ? 500 * (bus - 2) : 0))
            << "bus " << bus;
}

TEST_F(Ax, ATooLongListIsRefusedAndRunsAsAnEmptyOne) {
    start(AX_TEST_HASH_U);
    guest_write32(AX_TEST_SETUP, 777);
    list({0, AX_TEST_SETUP >> 16, AX_TEST_SETUP & 0xFFFF, 15});
    frame(4);
    EXPECT_EQ(ax_debug_mixer()->bus[0][0], 777);
    guest_write32(AX_TEST_SETUP, 555);
    EXPECT_EQ(frame(512), std::vector<uint32_t>{0xDCD10002u});
    EXPECT_EQ(gap_debug_count("limit.ax_command_list", 512), 1u);
    EXPECT_EQ(ax_debug_mixer()->bus[0][0], 777) << "the previous frame's list did not run again";
}

TEST_F(Ax, GuestDataCannotHangOrReachOutsideRam) {
    start(AX_TEST_HASH_GAMECUBE);
    // A chain that points at itself, and a list that replaces itself forever.
    uint16_t w[AX_VOICE_WORDS] = {};
    set32(w, 0, AX_TEST_VOICE);
    ASSERT_TRUE(ax_voice_copy_out(AX_GROUP_GAMECUBE, AX_TEST_VOICE, w));
    list({2, AX_TEST_VOICE >> 16, AX_TEST_VOICE & 0xFFFF, 3, 13, AX_TEST_LIST >> 16, AX_TEST_LIST & 0xFFFF, 8});
    EXPECT_EQ(frame(8), std::vector<uint32_t>{0xDCD10002u});
    EXPECT_GE(gap_debug_count("limit.ax_voices", AX_TEST_VOICE), 1u);
    EXPECT_EQ(gap_debug_count("limit.ax_list_replacements", AX_TEST_LIST), 1u);
    // A list that ends mid-command, and addresses outside guest RAM.
    list({0, 0x8000});
    frame(2);
    EXPECT_EQ(gap_debug_count("limit.ax_command_list", 3), 1u);
    list({14, 0x8400, 0, 0x8400, 0x0400, 6, 0x8500, 0, 15});
    EXPECT_EQ(frame(9), std::vector<uint32_t>{0xDCD10002u});
    EXPECT_EQ(gap_debug_count("audio.ax_memory_range", 0x84000000u), 1u);
    EXPECT_EQ(gap_debug_count("audio.ax_memory_range", 0x85000000u), 1u);
    frame(4, 0x87000000u);
    EXPECT_EQ(gap_debug_count("audio.ax_memory_range", 0x87000000u), 1u);
}

TEST_F(Ax, UnknownCommandsAndMailAreNotedAndTheFrameStillEnds) {
    start(AX_TEST_HASH_S);
    list({15});
    EXPECT_EQ(frame(1), std::vector<uint32_t>{0xDCD10002u});
    EXPECT_EQ(gap_debug_count("unlisted.audio.ax_command", 15), 1u);
    ax_program.mail(0x12345678);
    EXPECT_EQ(gap_debug_count("unlisted.audio.ax_mail", 0x12345678), 1u);
}
