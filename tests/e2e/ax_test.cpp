// The AX mixer end to end: the ax program boots each version of AX through the mailbox (Wii
// groups U, F and S, the standard GameCube form and the old GameCube version), plays a looping PCM16 sine voice through command lists
// it builds in guest memory, and double-buffers AX's output through the audio DMA, under the real
// build/skerry with the WAV recording on and SDL2's disk driver as the sound device. Each version's
// stretch of the recording must be a 750 Hz tone (the source's 64-sample period read at a ratio
// of 1.5) at the voice's level, left at full volume and right at half, with no click at frame
// boundaries. A sixth stretch plays the sine as a looping ADPCM voice (500 Hz) half into main and
// half into aux A, returned through the aux command, under a master volume of a half: left at
// half the sine's level, right at a quarter. A seventh plays 6400 PCM8 samples of the sine once
// (500 Hz, 8-bit levels) on the GameCube form: the stretch lasts as long as the samples. The
// last plays the PCM16 sine at 500 Hz on group F under a master volume set per frame: a quarter,
// a ramp to unity over 96 frames, unity, then 0 within one frame, where the sound must end. Its
// level must follow the ramp sample by sample, with no click at any frame boundary.
#include "e2e/e2e.h"
#include "support/test_folder.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#define AX_E2E_RATE 32000.0
#define AX_E2E_SINE 20000.0
#define AX_E2E_SILENCE 256u // zero frames that separate two versions' stretches

struct ax_e2e_stretch {
    size_t first, end; // frames
};

// The stretches of sound between silences of at least AX_E2E_SILENCE frames.
static std::vector<ax_e2e_stretch> ax_e2e_stretches(const std::vector<int16_t> &s) {
    std::vector<ax_e2e_stretch> found;
    size_t frames = s.size() / 2, zeros = AX_E2E_SILENCE, first = 0;
    for (size_t i = 0; i < frames; i++) {
        bool silent = s[2 * i] == 0 && s[2 * i + 1] == 0;
        if (!silent && zeros >= AX_E2E_SILENCE)
            first = i;
        if (silent && ++zeros == AX_E2E_SILENCE)
            found.push_back({first, i + 1 - AX_E2E_SILENCE});
        if (!silent)
            zeros = 0;
    }
    if (zeros < AX_E2E_SILENCE)
        found.push_back({first, frames});
    return found;
}

struct ax_e2e_expected {
    double hertz, left;
    size_t frames_least, frames_most;
    double noise; // the second difference the samples' own quantisation may add
};

// The ramp stretch's master volume per frame (as the ax program sets it): a quarter for 120
// frames, up 0x100 a frame for 96, unity for 60, then 0. AX ramps from one frame's volume to the
// next across the frame's 96 samples.
#define AX_E2E_RAMP_QUARTER 120u
#define AX_E2E_RAMP_UP 96u
#define AX_E2E_RAMP_UNITY 60u
#define AX_E2E_RAMP_FRAMES (AX_E2E_RAMP_QUARTER + AX_E2E_RAMP_UP + AX_E2E_RAMP_UNITY + 1u)
#define AX_E2E_WII_FRAME 96u

static double ax_e2e_ramp_step(size_t k) {
    if (k + 1 >= AX_E2E_RAMP_FRAMES)
        return 0;
    size_t up = k < AX_E2E_RAMP_QUARTER ? 0 : std::min<size_t>(k - AX_E2E_RAMP_QUARTER + 1, AX_E2E_RAMP_UP);
    return (0x2000 + 0x100 * (double)up) / 0x8000;
}

// The master volume (1: unity) at sample j of the run, and its change per sample there.
static double ax_e2e_ramp_volume(size_t j) {
    size_t k = j / AX_E2E_WII_FRAME, i = j % AX_E2E_WII_FRAME;
    double from = k ? ax_e2e_ramp_step(k - 1) : 1.0, to = ax_e2e_ramp_step(k);
    return from + (to - from) * (double)(i + 1) / AX_E2E_WII_FRAME;
}

static double ax_e2e_ramp_slope(size_t k) {
    return fabs(ax_e2e_ramp_step(k) - (k ? ax_e2e_ramp_step(k - 1) : 1.0)) / AX_E2E_WII_FRAME;
}

// The ramp's stretch: it ends where the last frame's ramp reaches 0, which places every frame;
// the stretch's start must sit where that says the run began (no frame lost or repeated). Over
// each period (64 samples at 500 Hz) each channel's peak must lie between the envelope's least
// and greatest values there. The second difference of a sine of level L and angular step w under
// an envelope of slope s (per sample) that bends by b at a frame boundary is at most
// L (w^2 + 2 w s + b): on the flat and the slow ramp that is the sine's own bound; the drop to 0
// within a frame allows more, still far below the step a missing ramp would leave.
static void ax_e2e_check_ramp(const std::vector<int16_t> &s, const ax_e2e_stretch &stretch) {
    const size_t run = AX_E2E_RAMP_FRAMES * AX_E2E_WII_FRAME;
    ASSERT_GE(stretch.end, run);
    size_t t0 = stretch.end + 1 - run; // the drop's last sample rounds to 0
    EXPECT_NEAR((double)stretch.first, (double)t0, 24) << "the ramp's sound starts where its frames say";
    const double w = 2 * M_PI * 500 / AX_E2E_RATE;
    const double levels[2] = {AX_E2E_SINE * 0x7FFF / 0x8000, AX_E2E_SINE * 0x4000 / 0x8000};
    for (int c = 0; c < 2; c++) {
        const double level = levels[c];
        size_t worst_window = 0, windows = 0;
        double worst_miss = 0, worst_excess = -1e9;
        for (size_t j = 1600; j + 64 <= run - AX_E2E_WII_FRAME; j += 64, windows++) {
            int peak = 0;
            double least = 2, most = 0;
            for (size_t i = j; i < j + 64; i++) {
                peak = std::max(peak, abs(s[2 * (t0 + i) + c]));
                least = std::min(least, ax_e2e_ramp_volume(i));
                most = std::max(most, ax_e2e_ramp_volume(i));
            }
            double miss = std::max(least * level * 0.97 - 8 - peak, peak - most * level * 1.03 - 8);
            if (miss > worst_miss) {
                worst_miss = miss;
                worst_window = j;
            }
        }
        EXPECT_GT(windows, 250u);
        EXPECT_LE(worst_miss, 0) << "channel " << c << ": the level leaves the envelope at sample " << worst_window;
        for (size_t j = 1600; j + 1 < run; j++) {
            size_t k = j / AX_E2E_WII_FRAME;
            double slope = 0, bend = 0;
            for (size_t n = k ? k - 1 : 0; n <= k + 1; n++) {
                slope = std::max(slope, ax_e2e_ramp_slope(n));
                bend = std::max(bend, fabs(ax_e2e_ramp_slope(n) - ax_e2e_ramp_slope(n + 1)));
            }
            const int16_t *x = &s[2 * (t0 + j) + c];
            int second = abs(x[2] - 2 * x[0] + x[-2]);
            worst_excess = std::max(worst_excess, second - (level * (w * w + 2 * w * slope + bend) * 1.25 + 8));
        }
        EXPECT_LT(worst_excess, 0) << "channel " << c << ": a click in the ramp";
    }
}

TEST(AxE2e, EachVersionPlaysTheVoiceAtItsPitchLevelAndPanWithoutClicks) {
    std::string dir = e2e_temp_folder();
    e2e_result run = e2e_run_guest("ax", {"SKERRY_AUDIO_WAV=" + dir + "/out.wav", "SDL_AUDIODRIVER=disk",
                                          "SDL_DISKAUDIOFILE=" + dir + "/device.raw"});
    std::vector<int16_t> s = e2e_samples16(test_read(dir + "/out.wav"), 44);
    unlink((dir + "/out.wav").c_str());
    unlink((dir + "/device.raw").c_str());
    rmdir(dir.c_str());
    ASSERT_EQ(run.exit_code, 0) << run.output;
    for (const char *line : {"ax: group U played\n", "ax: group F played\n", "ax: group S played\n",
                             "ax: GameCube played\n", "ax: old GameCube played\n",
                             "ax: ADPCM with aux A and master volume played\n", "ax: PCM8 one-shot played\n",
                             "ax: master-volume ramp played\n"})
        EXPECT_NE(run.output.find(line), std::string::npos) << line << run.output;

    const double pcm_left = AX_E2E_SINE * 0x7FFF / 0x8000;
    const size_t a_while = (size_t)(0.8 * AX_E2E_RATE), long_ago = 10 * (size_t)AX_E2E_RATE;
    const double pcm8_left = 78 * 256.0 * 0x7FFF / 0x8000; // the sine's peak in 8 bits
    const ax_e2e_expected expected[] = {
        {750, pcm_left, a_while, long_ago, 8},        {750, pcm_left, a_while, long_ago, 8},
        {750, pcm_left, a_while, long_ago, 8},        {750, pcm_left, a_while, long_ago, 8},
        {750, pcm_left, a_while, long_ago, 8},        {500, AX_E2E_SINE / 2, a_while, long_ago, 8},
        {500, pcm8_left, 6390, 6410, 2 * 256}};
    const size_t steady = sizeof expected / sizeof expected[0];
    std::vector<ax_e2e_stretch> stretches = ax_e2e_stretches(s);
    ASSERT_EQ(stretches.size(), steady + 1) << "one stretch of sound per version, of ADPCM, of PCM8 and of the ramp";
    ax_e2e_check_ramp(s, stretches[steady]);
    for (size_t k = 0; k < steady; k++) {
        const ax_e2e_stretch &stretch = stretches[k];
        const double hertz = expected[k].hertz, level = expected[k].left;
        EXPECT_GE(stretch.end - stretch.first, expected[k].frames_least) << "stretch " << k;
        EXPECT_LE(stretch.end - stretch.first, expected[k].frames_most) << "stretch " << k;
        size_t from = stretch.first + 1600, to = stretch.end - 1600; // away from the DMA's start and stop
        std::vector<int16_t> left, right;
        for (size_t i = from; i < to; i++) {
            left.push_back(s[2 * i]);
            right.push_back(s[2 * i + 1]);
        }
        EXPECT_NEAR(e2e_frequency(left.data(), left.size(), AX_E2E_RATE), hertz, 2.0) << "stretch " << k;
        EXPECT_NEAR(e2e_frequency(right.data(), right.size(), AX_E2E_RATE), hertz, 2.0) << "stretch " << k;
        int peak_left = 0, peak_right = 0, worst_bend = 0;
        for (size_t i = 1; i + 1 < left.size(); i++) {
            peak_left = std::max(peak_left, abs(left[i]));
            peak_right = std::max(peak_right, abs(right[i]));
            worst_bend = std::max(worst_bend, abs(left[i + 1] - 2 * left[i] + left[i - 1]));
        }
        EXPECT_NEAR(peak_left, level, level * 0.03) << "stretch " << k;
        EXPECT_NEAR((double)peak_right / peak_left, 0.5, 0.01) << "right at half the left's volume, stretch " << k;
        // A sine's second difference is at most its level times (2 pi f / rate) squared (434 at
        // 750 Hz); a click at a frame boundary would be far above.
        double smooth = level * pow(2 * M_PI * hertz / AX_E2E_RATE, 2);
        EXPECT_LT(worst_bend, smooth * 1.25 + expected[k].noise) << "a click, stretch " << k;
    }
}
