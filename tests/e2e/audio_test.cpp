// Sound end to end: the audio program plays a 1 kHz sine through the audio DMA under the real
// build/skerry, with the WAV recording on and SDL2's disk audio driver as the sound device. The
// recording must hold exactly the samples the guest wrote; the device's output must be a clean
// 1 kHz tone (an analyser below: zero crossings for the frequency, a least-squares sine fit for
// the noise) with no hole once it has begun. The same program boots DSP programs through the
// mailbox registers.
#include "e2e/e2e.h"
#include "support/test_folder.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#define AUDIO_E2E_RATE 32000.0
#define AUDIO_E2E_WINDOW 2048u

static std::vector<int> audio_e2e_table(const std::string &output) {
    std::vector<int> table;
    size_t at = output.find("audio: table ");
    if (at == std::string::npos)
        return table;
    std::istringstream line(output.substr(at + 13, output.find('\n', at) - at - 13));
    int value = 0;
    while (line >> value)
        table.push_back(value);
    return table;
}

// Signal to noise of a window against the best sine (with an offset) at `hertz`, in decibels.
static double audio_e2e_snr(const int16_t *left, size_t count, double hertz) {
    double w = 2 * M_PI * hertz / AUDIO_E2E_RATE;
    // Normal equations for x ≈ a sin + b cos + c.
    double m[3][4] = {};
    for (size_t i = 0; i < count; i++) {
        double row[3] = {sin(w * (double)i), cos(w * (double)i), 1.0};
        for (int r = 0; r < 3; r++) {
            for (int c = 0; c < 3; c++)
                m[r][c] += row[r] * row[c];
            m[r][3] += row[r] * left[i];
        }
    }
    for (int p = 0; p < 3; p++) {
        for (int r = p + 1; r < 3; r++) {
            double f = m[r][p] / m[p][p];
            for (int c = p; c < 4; c++)
                m[r][c] -= f * m[p][c];
        }
    }
    double x[3];
    for (int r = 2; r >= 0; r--) {
        x[r] = m[r][3];
        for (int c = r + 1; c < 3; c++)
            x[r] -= m[r][c] * x[c];
        x[r] /= m[r][r];
    }
    double signal = 0, noise = 0;
    for (size_t i = 0; i < count; i++) {
        double fit = x[0] * sin(w * (double)i) + x[1] * cos(w * (double)i) + x[2];
        signal += fit * fit;
        noise += (left[i] - fit) * (left[i] - fit);
    }
    return 10 * log10(signal / (noise > 1e-9 ? noise : 1e-9));
}

// One run of the program serves every test of the suite.
class AudioE2e : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        char folder[] = "/tmp/skerry-audio-XXXXXX";
        if (!mkdtemp(folder))
            return;
        dir = folder;
        run = e2e_run_guest("audio", {"SKERRY_AUDIO_WAV=" + dir + "/out.wav", "SDL_AUDIODRIVER=disk",
                                      "SDL_DISKAUDIOFILE=" + dir + "/device.raw"});
    }
    static void TearDownTestSuite() {
        unlink((dir + "/out.wav").c_str());
        unlink((dir + "/device.raw").c_str());
        rmdir(dir.c_str());
    }
    static std::string dir;
    static e2e_result run;
};

std::string AudioE2e::dir;
e2e_result AudioE2e::run = {-1, ""};

TEST_F(AudioE2e, TheMailboxReachesEachProgramAndAHandOverResumes) {
    ASSERT_EQ(run.exit_code, 0) << run.output;
    for (const char *line : {"audio: program 3ad3b7ac (43 bytes at ", "audio: AX reached\n", "audio: Zelda reached\n",
                             "audio: memory card reached\n", "gap: audio.unknown_program 0x12345678\n",
                             "audio: AX parked and resumed\n"})
        EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
}

TEST_F(AudioE2e, TheRecordingHoldsExactlyTheGuestsSamples) {
    ASSERT_EQ(run.exit_code, 0) << run.output;
    std::vector<int> table = audio_e2e_table(run.output);
    ASSERT_EQ(table.size(), 32u) << run.output;
    std::string wav = test_read(dir + "/out.wav");
    ASSERT_GT(wav.size(), 44u);
    EXPECT_EQ(memcmp(wav.data(), "RIFF", 4), 0);
    uint32_t data_bytes = (uint8_t)wav[40] | (uint8_t)wav[41] << 8 | (uint8_t)wav[42] << 16 | (uint32_t)(uint8_t)wav[43] << 24;
    EXPECT_EQ(data_bytes, wav.size() - 44);
    std::vector<int16_t> samples = e2e_samples16(wav, 44);
    size_t frames = samples.size() / 2, first = 0;
    while (first < frames && samples[2 * first] == 0)
        first++;
    ASSERT_GT(first, 0u) << "silence before the DMA starts";
    ASSERT_GT(frames - first, (size_t)(3 * 32000)) << "at least three seconds of the sine";
    for (size_t j = first - 1; j < frames; j++) {
        int expected = table[(j - first + 1) % 32];
        ASSERT_EQ(samples[2 * j], expected) << "left, frame " << j - first + 1 << " of the sine";
        ASSERT_EQ(samples[2 * j + 1], -expected) << "right, frame " << j - first + 1 << " of the sine";
    }
}

TEST_F(AudioE2e, TheDeviceHearsACleanOneKilohertzToneWithoutHoles) {
    ASSERT_EQ(run.exit_code, 0) << run.output;
    std::vector<int16_t> samples = e2e_samples16(test_read(dir + "/device.raw"), 0);
    size_t frames = samples.size() / 2, first = 0;
    while (first < frames && samples[2 * first] == 0)
        first++;
    size_t end = frames > 3200 ? frames - 3200 : 0; // the process may end in the middle of a buffer
    ASSERT_GT(end, first + 2 * 32000) << "at least two seconds of sound";
    size_t zeros = 0;
    for (size_t i = first; i < end; i++) {
        zeros = samples[2 * i] == 0 && samples[2 * i + 1] == 0 ? zeros + 1 : 0;
        ASSERT_LT(zeros, 8u) << "a hole at frame " << i - first << " after the start";
    }
    std::vector<int16_t> left(frames);
    for (size_t i = 0; i < frames; i++)
        left[i] = samples[2 * i];
    int windows = 0;
    for (size_t at = first + 3200; at + AUDIO_E2E_WINDOW <= end; at += AUDIO_E2E_WINDOW, windows++) {
        double hertz = e2e_frequency(&left[at], AUDIO_E2E_WINDOW, AUDIO_E2E_RATE);
        EXPECT_NEAR(hertz, 1000.0, 7.0) << "window at " << at - first;
        EXPECT_GE(audio_e2e_snr(&left[at], AUDIO_E2E_WINDOW, hertz), 40.0) << "window at " << at - first;
    }
    EXPECT_GT(windows, 20);
}

TEST(AudioE2eNoDevice, AGameWithoutASoundDeviceCarriesOnSilently) {
    e2e_result run = e2e_run_guest("audio", {"SDL_AUDIODRIVER=no-such-driver"});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("sound device: "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("no sound output: the game carries on silently\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("audio: DMA interrupts: "), std::string::npos) << "the DMA runs on: " << run.output;
}
