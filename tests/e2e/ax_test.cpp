// The AX mixer end to end: the ax program boots each version of AX through the mailbox (Wii
// groups U, F and S and the GameCube form), plays a looping PCM16 sine voice through command lists
// it builds in guest memory, and double-buffers AX's output through the audio DMA, under the real
// build/skerry with the WAV recording on and SDL2's disk driver as the sound device. Each version's
// stretch of the recording must be a 750 Hz tone (the source's 64-sample period read at a ratio
// of 1.5) at the voice's level, left at full volume and right at half, with no click at frame
// boundaries. A fifth stretch plays the sine as a looping ADPCM voice (500 Hz) half into main and
// half into aux A, returned through the aux command, under a master volume of a half: left at
// half the sine's level, right at a quarter. A sixth plays 6400 PCM8 samples of the sine once
// (500 Hz, 8-bit levels) on the GameCube form: the stretch lasts as long as the samples.
#include "e2e/e2e.h"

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

TEST(AxE2e, EachVersionPlaysTheVoiceAtItsPitchLevelAndPanWithoutClicks) {
    std::string dir = e2e_temp_folder();
    e2e_result run = e2e_run_guest("ax", {"SKERRY_AUDIO_WAV=" + dir + "/out.wav", "SDL_AUDIODRIVER=disk",
                                          "SDL_DISKAUDIOFILE=" + dir + "/device.raw"});
    std::vector<int16_t> s = e2e_samples16(e2e_read_file(dir + "/out.wav"), 44);
    unlink((dir + "/out.wav").c_str());
    unlink((dir + "/device.raw").c_str());
    rmdir(dir.c_str());
    ASSERT_EQ(run.exit_code, 0) << run.output;
    for (const char *line : {"ax: group U played\n", "ax: group F played\n", "ax: group S played\n", "ax: GameCube played\n",
                             "ax: ADPCM with aux A and master volume played\n", "ax: PCM8 one-shot played\n"})
        EXPECT_NE(run.output.find(line), std::string::npos) << line << run.output;

    const double pcm_left = AX_E2E_SINE * 0x7FFF / 0x8000;
    const size_t a_while = (size_t)(0.8 * AX_E2E_RATE), long_ago = 10 * (size_t)AX_E2E_RATE;
    const double pcm8_left = 78 * 256.0 * 0x7FFF / 0x8000; // the sine's peak in 8 bits
    const ax_e2e_expected expected[] = {
        {750, pcm_left, a_while, long_ago, 8},        {750, pcm_left, a_while, long_ago, 8},
        {750, pcm_left, a_while, long_ago, 8},        {750, pcm_left, a_while, long_ago, 8},
        {500, AX_E2E_SINE / 2, a_while, long_ago, 8}, {500, pcm8_left, 6390, 6410, 2 * 256}};
    std::vector<ax_e2e_stretch> stretches = ax_e2e_stretches(s);
    ASSERT_EQ(stretches.size(), 6u) << "one stretch of sound per version, one of ADPCM and one of PCM8";
    for (size_t k = 0; k < stretches.size(); k++) {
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
