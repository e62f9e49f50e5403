// The sample accelerator: ADPCM worked by hand and through an encoder, PCM, the address walk with
// its frame headers and end rules, raw access, and the console's sample memory.
#include "audio/audio.h"

#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <math.h>

#include <string>
#include <vector>

#define DSP_ACCELERATOR_TEST_BYTES 0x00300000u // MEM1, as the accelerator addresses it on the Wii

// Coefficient pairs in 5.11 fixed point: none, 1.0, and a few second-order predictors.
static const int16_t DSP_ACCELERATOR_TEST_COEFFICIENTS[16] = {0, 0, 2048, 0, 4096, -2048, 3600, -1600,
                                                               1024, 0, 3000, -1000, 1800, -200, 3900, -1900};

// Counts calls to dsp_accelerator_test_end. SetUp wires both sample_end and raw_read_end to that
// function, so the count mixes sample ends and raw-read ends. Tests reset it before a run they
// measure.
static int dsp_accelerator_test_ends;
// Ignores which accelerator ended and only bumps the counter, so tests can compare the count with
// acc.ended.
static void dsp_accelerator_test_end(dsp_accelerator *) { dsp_accelerator_test_ends++; }

// Each test starts with fresh guest memory and accelerator state. It also gets an acc wired to the
// Wii byte accessors and the counting end callback, with stderr captured so "gap:" reports can be
// searched.
class DspAccelerator : public ::testing::Test {
  protected:
    void SetUp() override {
        guest_memory_init();
        dsp_accelerator_init();
        dsp_accelerator_test_ends = 0;
        // Zeroes every field, including addresses, history and pred_scale, before the callbacks
        // are set on top.
        acc = {};
        acc.read_byte = dsp_accelerator_wii_read;
        acc.write_byte = dsp_accelerator_wii_write;
        acc.sample_end = dsp_accelerator_test_end;
        acc.raw_read_end = dsp_accelerator_test_end;
        // Capture starts after init, so anything printed during init is not in said.
        testing::internal::CaptureStderr();
    }
    void TearDown() override {
        // Ends the capture opened in SetUp or in the last stderr_so_far, keeping its text in said.
        said += testing::internal::GetCapturedStderr();
        dsp_accelerator_shutdown();
    }
    // ADPCM at byte address `bytes`, from the first sample of its first frame to `end` (a nibble address).
    void adpcm_at(uint32_t bytes, uint32_t end) {
        acc.format = 0;
        // ADPCM addresses count nibbles. Byte address × 2 is the frame's header, and +2 skips both
        // header nibbles to the first sample. For example, bytes 0x300000 gives start 0x600002.
        acc.start_address = bytes * 2 + 2;
        acc.current_address = acc.start_address;
        acc.end_address = end;
        // Starting past the header means the accelerator never reads the first frame's header. The
        // pair (high nibble) and scale (low nibble) are therefore loaded by hand.
        acc.pred_scale = guest_read8(bytes);
        // A read while ended returns 0, so each setup clears it.
        acc.ended = 0;
    }
    int16_t sample() { return dsp_accelerator_read_sample(&acc, DSP_ACCELERATOR_TEST_COEFFICIENTS); }
    // Lets a test look at output mid-test without losing it. The returned text is everything said
    // since SetUp, not just the latest part.
    std::string stderr_so_far() {
        said += testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        return said;
    }
    dsp_accelerator acc = {};
    std::string said;
};

TEST_F(DspAccelerator, AdpcmWorkedByHand) {
    // Frame 1: pair 1 (c1 = 1.0), scale 2; nibbles 3, -1, 7, -8. Frame 2: pair 2 (2.0, -1.0), scale 0.
    static const uint8_t frames[16] = {0x12, 0x3F, 0x78, 0, 0, 0, 0, 0, 0x20, 0x10, 0, 0, 0, 0, 0, 0};
    // Writes through the host pointer backing the guest byte address, so the accelerator's Wii
    // reads see these 16 bytes.
    memcpy(guest_host(DSP_ACCELERATOR_TEST_BYTES), frames, sizeof frames);
    // End is the last nibble of the second frame (header nibble + 31), so no read in this test
    // reaches it.
    adpcm_at(DSP_ACCELERATOR_TEST_BYTES, DSP_ACCELERATOR_TEST_BYTES * 2 + 31);
    // yn = (nibble << scale) + ((c1 * yn1 + c2 * yn2 + 1024) >> 11)
    static const int16_t expected_first[] = {
        12,            // 3 << 2 + 0
        -4 + 12,       // -1 << 2, plus yn1 12
        28 + 8,        // 7 << 2, plus 8
        -32 + 36,      // -8 << 2, plus 36
    };
    // Pair 1 is {2048, 0}. For the second sample, (2048 × 12 + 1024) >> 11 = 25600 >> 11 = 12, and
    // -4 + 12 = 8. The others follow the same rule.
    for (int16_t expected : expected_first)
        EXPECT_EQ(sample(), expected);
    // Each zero nibble gives (2048 × 4 + 1024) >> 11 = 9216 >> 11 = 4.
    for (int i = 4; i < 14; i++)
        EXPECT_EQ(sample(), 4) << "zeros keep the last value with c1 = 1.0";
    // After 14 samples the address has stepped over frame 2's header at +16 to its first sample at
    // +18, and that header was loaded into pred_scale.
    EXPECT_EQ(acc.current_address, DSP_ACCELERATOR_TEST_BYTES * 2 + 18) << "the second frame's header is skipped";
    EXPECT_EQ(acc.pred_scale, 0x20u);
    // Pair 2 is {4096, -2048}. (4096 × 4 − 2048 × 4 + 1024) >> 11 = 9216 >> 11 = 4, plus nibble 1.
    EXPECT_EQ(sample(), 1 + 4) << "nibble 1, plus 2 × 4 − 4 (the ramp of pair 2)";
    // (4096 × 5 − 2048 × 4 + 1024) >> 11 = 13312 >> 11 = 6, plus nibble 0.
    EXPECT_EQ(sample(), 0 + 6) << "2 × 5 − 4";
}

TEST_F(DspAccelerator, AdpcmEndsAndLoopsByItsEndRules) {
    // All-zero data makes every sample and pred_scale 0, so only the address walk and end flag
    // vary.
    memset(guest_host(DSP_ACCELERATOR_TEST_BYTES), 0, 32);
    uint32_t first = DSP_ACCELERATOR_TEST_BYTES * 2;
    static const struct {
        const char *name;
        uint32_t end;      // as an offset from the first frame's header nibble
        int reads;         // samples read before the check
        uint32_t address;  // then, as an offset
        uint32_t ended;
    } cases[] = {
        {"the end inside a frame: start, ended", 5, 4, 2, 1},
        {"the last nibble of a frame: start, ended", 15, 14, 2, 1},
        {"the end on the next frame's header: start + 1, no end", 16, 14, 3, 0},
        {"the end on a header's second nibble: start, no end", 17, 14, 2, 0},
        {"past a frame: header skipped", 31, 15, 19, 0},
    };
    // Each case restarts from the first sample via adpcm_at and zeroes the counter, so checks are
    // per case. For example, end +5 with four reads consumes nibbles +2..+5, and the read at the
    // end wraps to start (+2).
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        adpcm_at(DSP_ACCELERATOR_TEST_BYTES, first + c.end);
        dsp_accelerator_test_ends = 0;
        for (int i = 0; i < c.reads; i++)
            sample();
        EXPECT_EQ(acc.current_address, first + c.address);
        EXPECT_EQ(acc.ended, c.ended);
        // The callback must have run exactly once when ended is set and never otherwise.
        EXPECT_EQ(dsp_accelerator_test_ends, (int)c.ended) << "the sample-end function runs at the end";
    }
    acc.ended = 1;
    // A nonzero history shows the 0 comes from the ended state, not from the prediction.
    acc.yn1 = 77;
    EXPECT_EQ(sample(), 0) << "ended: nothing more";
    dsp_accelerator_set_yn2(&acc, 0);
    EXPECT_EQ(acc.ended, 0u) << "setting yn2 starts it again";
}

// A small ADPCM encoder: for each frame, the pair and scale whose greedy nibbles decode closest.
static std::vector<uint8_t> dsp_accelerator_test_encode(const std::vector<int16_t> &pcm, std::vector<int16_t> *decoded) {
    // Tries all 8 pairs × 12 scales on each 14-sample frame. Every nibble is the rounded residual,
    // clamped to -8..7 and decoded back with the same rule as the accelerator. The candidate with
    // the smallest squared error wins. Each frame is a header byte (pair << 4 | scale) plus 7
    // bytes of nibbles.
    std::vector<uint8_t> out;
    int32_t yn1 = 0, yn2 = 0;
    for (size_t at = 0; at < pcm.size(); at += 14) {
        // Starts at infinity so the first candidate always becomes the best.
        double best_error = INFINITY;
        uint8_t best[8] = {};
        int16_t best_decoded[14] = {};
        int32_t best_yn1 = 0, best_yn2 = 0;
        for (int pair = 0; pair < 8; pair++) {
            for (int scale = 0; scale < 12; scale++) {
                int32_t c1 = DSP_ACCELERATOR_TEST_COEFFICIENTS[2 * pair], c2 = DSP_ACCELERATOR_TEST_COEFFICIENTS[2 * pair + 1];
                // Every candidate predicts from the previous frame's chosen decoded history, not
                // from the input samples, matching what the decoder will hold.
                int32_t h1 = yn1, h2 = yn2;
                // Only byte 0 is set; the zeroed rest lets nibbles be ORed in.
                uint8_t frame[8] = {(uint8_t)(pair << 4 | scale)};
                int16_t got[14];
                double error = 0;
                for (int i = 0; i < 14; i++) {
                    int32_t predicted = (c1 * h1 + c2 * h2 + 1024) >> 11;
                    // Dividing by 2^scale before rounding picks the nearest step. For example, a
                    // residual of 100 at scale 4 gives 6.25 → 6, which decodes to 96 + predicted.
                    double want = ((double)pcm[at + i] - predicted) / (1 << scale);
                    int32_t nibble = (int32_t)lround(want);
                    nibble = nibble < -8 ? -8 : nibble > 7 ? 7 : nibble;
                    int32_t yn = (nibble << scale) + predicted;
                    // Clamps to int16 range, as the decoded sample must fit.
                    yn = yn > 32767 ? 32767 : yn < -32768 ? -32768 : yn;
                    got[i] = (int16_t)yn;
                    error += ((double)yn - pcm[at + i]) * ((double)yn - pcm[at + i]);
                    h2 = h1;
                    h1 = yn;
                    // Even samples fill the high nibble and odd the low, the order the worked
                    // example decodes 0x3F as 3 then -1.
                    frame[1 + i / 2] |= (uint8_t)((nibble & 15) << (i % 2 ? 0 : 4));
                }
                // Strict less-than keeps the earliest pair and scale on equal error.
                if (error < best_error) {
                    best_error = error;
                    memcpy(best, frame, 8);
                    memcpy(best_decoded, got, sizeof got);
                    best_yn1 = h1;
                    best_yn2 = h2;
                }
            }
        }
        out.insert(out.end(), best, best + 8);
        decoded->insert(decoded->end(), best_decoded, best_decoded + 14);
        // The winner's last two decoded samples seed the next frame.
        yn1 = best_yn1;
        yn2 = best_yn2;
    }
    return out;
}

TEST_F(DspAccelerator, AnEncodedSineDecodesAsTheEncoderDecodedIt) {
    // 40 frames of a sine with period 37 samples, which is not a multiple of 14, so frames start
    // at different phases.
    std::vector<int16_t> pcm(14 * 40);
    for (size_t i = 0; i < pcm.size(); i++)
        pcm[i] = (int16_t)lround(12000 * sin(2 * M_PI * (double)i / 37.0));
    std::vector<int16_t> decoded;
    std::vector<uint8_t> data = dsp_accelerator_test_encode(pcm, &decoded);
    memcpy(guest_host(DSP_ACCELERATOR_TEST_BYTES), data.data(), data.size());
    // End is the last nibble of the data: size × 2 nibbles past the header nibble, minus one.
    adpcm_at(DSP_ACCELERATOR_TEST_BYTES, DSP_ACCELERATOR_TEST_BYTES * 2 + (uint32_t)data.size() * 2 - 1);
    double signal = 0, noise = 0;
    for (size_t i = 0; i < pcm.size(); i++) {
        int16_t got = sample();
        // Stops at the first mismatch instead of reporting hundreds.
        ASSERT_EQ(got, decoded[i]) << "sample " << i;
        signal += (double)pcm[i] * pcm[i];
        noise += ((double)got - pcm[i]) * ((double)got - pcm[i]);
    }
    // Signal-to-noise ratio in decibels must exceed 25.
    EXPECT_GT(10 * log10(signal / noise), 25.0);
    // The last read lands on the end address, so the walk has ended and wrapped to the start.
    EXPECT_EQ(acc.ended, 1u);
    EXPECT_EQ(acc.current_address, acc.start_address);
}

TEST_F(DspAccelerator, PcmScalesByGainAndShift) {
    static const struct {
        const char *name;
        uint16_t format;
        int16_t gain;
        uint8_t bytes[4];
        int16_t expected[2];
        uint32_t step; // address move per sample
    } cases[] = {
        {"16-bit, gain 1.0 in 5.11", 0x0A, 0x0800, {0x12, 0x34, 0xFE, 0xDC}, {0x1234, -292}, 1},
        {"8-bit, shift 0", 0x19, 0x0100, {0x7F, 0x80}, {0x7F00, -32768}, 1},
        {"8-bit, shift 16", 0x29, 0x4000, {0x40, 0xC0}, {0x40 * 0x4000 >> 16, -0x40 * 0x4000 >> 16}, 1},
        {"input register", 0x06, 0x0800, {}, {321, 321}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        memcpy(guest_host(DSP_ACCELERATOR_TEST_BYTES), c.bytes, 4);
        // Designated initialisation clears every other field, callbacks included, so read_byte is
        // set again below.
        acc = {.format = c.format, .gain = c.gain, .input = 321};
        acc.read_byte = dsp_accelerator_wii_read;
        // Format low bits 2 select word addresses, so the same bytes are addressed at half the
        // byte address.
        uint32_t first = (c.format & 3) == 2 ? DSP_ACCELERATOR_TEST_BYTES / 2 : DSP_ACCELERATOR_TEST_BYTES;
        acc.start_address = acc.current_address = first;
        // Far enough that two reads never reach the end.
        acc.end_address = first + 100;
        for (int16_t expected : c.expected)
            EXPECT_EQ(sample(), expected);
        EXPECT_EQ(acc.current_address, first + 2 * c.step);
        // After two reads the history has shifted, leaving the first sample in yn2.
        EXPECT_EQ(acc.yn2, c.expected[0]);
    }
    // An 8-bit read at the end address wraps to the start.
    acc = {.format = 0x19, .gain = 0x100};
    acc.read_byte = dsp_accelerator_wii_read;
    acc.start_address = DSP_ACCELERATOR_TEST_BYTES;
    // Start at the byte before, so the wrap is visible as a move back of one.
    acc.current_address = acc.end_address = DSP_ACCELERATOR_TEST_BYTES + 1;
    sample();
    EXPECT_EQ(acc.current_address, DSP_ACCELERATOR_TEST_BYTES);
    EXPECT_EQ(acc.ended, 1u);
}

TEST_F(DspAccelerator, RawReadsWrapAndRawWritesNeedTheWriteBit) {
    static const uint8_t bytes[4] = {0xAB, 0xCD, 0x12, 0x34};
    memcpy(guest_host(DSP_ACCELERATOR_TEST_BYTES), bytes, 4);
    acc.format = 2;
    // Format 2 addresses 16-bit words big-endian, so word BYTES / 2 reads 0xABCD.
    acc.start_address = acc.current_address = DSP_ACCELERATOR_TEST_BYTES / 2;
    acc.end_address = acc.start_address + 1;
    EXPECT_EQ(dsp_accelerator_read_raw(&acc), 0xABCDu);
    // This read is at the end address: it returns the word, wraps to start and calls raw_read_end
    // once.
    EXPECT_EQ(dsp_accelerator_read_raw(&acc), 0x1234u);
    EXPECT_EQ(acc.current_address, acc.start_address) << "the end wraps to the start";
    EXPECT_EQ(dsp_accelerator_test_ends, 1);
    acc.format = 0;
    // Format 0 counts nibbles: an odd address picks the low nibble of byte 0xAB.
    acc.current_address = DSP_ACCELERATOR_TEST_BYTES * 2 + 1;
    EXPECT_EQ(dsp_accelerator_read_raw(&acc), 0xBu) << "the low nibble second";

    acc.current_address = DSP_ACCELERATOR_TEST_BYTES / 2;
    // Without bit 30 in the address the write is refused and reported.
    dsp_accelerator_write_raw(&acc, 0x5555);
    EXPECT_NE(stderr_so_far().find("gap: limit.dsp_accelerator_raw_write"), std::string::npos) << said;
    // Word 0x08000000 is byte 0x10000000, which bit 28 maps to MEM2, read back at guest
    // 0x90000000.
    acc.current_address = 0x80000000u | 0x40000000u | (0x10000000u / 2); // writing, bit 30 set by the DSP
    dsp_accelerator_write_raw(&acc, 0x5678);
    EXPECT_EQ(guest_read16(0x90000000), 0x5678u);
    EXPECT_EQ(acc.current_address, 0x80000000u | (0x10000000u / 2 + 1)) << "bit 30 is dropped, bit 31 kept";
}

TEST_F(DspAccelerator, SampleMemoryStaysInGuestRam) {
    // Guest writes through the cached views of MEM1 and MEM2 at offsets 0x10 and 0xF00010.
    guest_write8(0x80000010, 0x11);
    guest_write8(0x90000010, 0x22);
    guest_write8(0x90F00010, 0x33);
    static const struct {
        const char *name;
        bool aram;
        uint32_t address;
        uint8_t expected;
    } cases[] = {
        {"MEM1", false, 0x00000010, 0x11},
        {"MEM2 by bit 28", false, 0x10000010, 0x22},
        {"past MEM1 reads 0", false, 0x01900010, 0},
        {"audio RAM", true, 0x00F00010, 0x33},
        {"audio RAM wraps at 16 MiB", true, 0x01F00010, 0x33},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Re-initialising clears any audio RAM mode left by the previous case.
        dsp_accelerator_init();
        if (c.aram)
            dsp_accelerator_use_aram();
        // A null accelerator is passed, so these reads depend only on the address and the mode.
        EXPECT_EQ(dsp_accelerator_wii_read(nullptr, c.address), c.expected);
    }
    // The address past MEM1 is reported with its value in hex.
    EXPECT_NE(stderr_so_far().find("gap: limit.dsp_accelerator_memory 0x1900010"), std::string::npos) << said;
    dsp_accelerator_init();
    // Even an all-ones address lands at MEM2's last byte, guest 0x93FFFFFF.
    dsp_accelerator_wii_write(nullptr, 0xFFFFFFFF, 0x44);
    EXPECT_EQ(guest_read8(0x93FFFFFF), 0x44u) << "a write lands in MEM2 whatever the address";
}
