// The bundled demo boots, runs its C in the interpreter, prints through native code, runs a frame loop
// on the retrace interrupt and returns; every frame it reads player 1 through the input host calls,
// so the keys and mouse controllers.ini names show up in what it prints.
#include "e2e/e2e.h"
#include "support/test_folder.h"

#include <stdio.h>
#include <unistd.h>

#include <gtest/gtest.h>

#define E2E_DEMO_WINDOW_SECONDS 30

TEST(Demo, BootsPrintsPlaysItsToneAndReturns) {
    std::string wav = e2e_temp_folder() + "/demo.wav";
    e2e_result run = e2e_run_guest("demo", {"SKERRY_DEMO_SECONDS=3", "SKERRY_AUDIO_WAV=" + wav});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("Morrow demo: hello from the guest program"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("fibonacci(24): 0000b520"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("primes below 10000: 000004cd"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("frames shown: 000000b4\n"), std::string::npos) << run.output; // 3 s of retraces
    EXPECT_EQ(run.output.find("frames shown: 000000f0\n"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("player 1 is there, kind 00000000"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("controllers: wrote "), std::string::npos) << "a fresh folder gets the defaults";
    EXPECT_NE(run.output.find("Morrow demo: frames on the retrace interrupt, done"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("the program returned"), std::string::npos) << run.output;
    // The tone it makes through AX: 406.25 Hz (the marker's start), left and right alike.
    std::vector<int16_t> samples = e2e_samples16(test_read(wav), 44);
    unlink(wav.c_str());
    rmdir(wav.substr(0, wav.rfind('/')).c_str());
    std::vector<int16_t> left;
    for (size_t i = 0; i + 1 < samples.size(); i += 2)
        if (samples[i] != 0 || !left.empty())
            left.push_back(samples[i]);
    ASSERT_GT(left.size(), 32000u) << "at least a second of the tone";
    EXPECT_NEAR(e2e_frequency(left.data() + 3200, 32000 - 6400, 32000.0), 406.25, 2.0);
}

// A controllers.ini of the given text in a fresh folder; its path.
static std::string e2e_demo_settings(const char *text) {
    std::string path = e2e_temp_folder() + "/controllers.ini";
    FILE *file = fopen(path.c_str(), "wb");
    if (file) {
        fputs(text, file);
        fclose(file);
    }
    return path;
}

// Keys and mouse buttons as controllers.ini binds them: A moved to J, B to K, the arrows as they are.
TEST(Demo, PlayerOneFollowsTheKeysAndMouseOfControllersIni) {
    std::string settings = e2e_demo_settings("[keys]\na = j\nb = k, f5\n");
    e2e_process process;
    ASSERT_TRUE(e2e_start(e2e_guest_options("demo", {"SKERRY_CONTROLLERS=" + settings}), &process));
    unsigned long window = e2e_find_window(&process, E2E_DEMO_WINDOW_SECONDS);
    ASSERT_NE(window, 0u) << e2e_wait(&process).output;
    std::string id = std::to_string(window);
    ASSERT_TRUE(e2e_wait_for_output(&process, "demo: buttons", E2E_DEMO_WINDOW_SECONDS)) << e2e_wait(&process).output;
    // The pointer over a 16:9 window that the picture fills: (320, 540) is (-0.5, 0.5).
    e2e_x_tool(&process, "xdotool mousemove --window " + id + " 320 540");
    EXPECT_TRUE(e2e_wait_for_output(&process, "pointer -500 500", 10)) << process.output;
    static const struct {
        const char *action;
        const char *shown;
    } steps[] = {
        {"keydown %w j", "demo: buttons 00000800 pressed 00000800 released 00000000"},
        {"keydown %w Right", "demo: buttons 00000802 pressed 00000002 released 00000000"},
        {"keyup %w j", "demo: buttons 00000002 pressed 00000000 released 00000800"},
        {"keyup %w Right", "demo: buttons 00000000 pressed 00000000 released 00000002"},
        {"keydown %w Return keydown %w k", "demo: buttons 00000400 pressed 00000400"}, // Enter drives nothing now
        {"keyup %w k keyup %w Return", "demo: buttons 00000000 pressed 00000000 released 00000400"},
        {"keydown %w F5", "demo: buttons 00000400 pressed 00000400"},
        {"keyup %w F5", "demo: buttons 00000000 pressed 00000000 released 00000400"},
        {"mousedown %w 1", "demo: buttons 00000800 pressed 00000800"},
        {"mouseup %w 1", "demo: buttons 00000000 pressed 00000000 released 00000800"},
        {"mousedown %w 3", "demo: buttons 00000400 pressed 00000400"},
        {"mouseup %w 3", "demo: buttons 00000000 pressed 00000000 released 00000400"},
    };
    for (const auto &step : steps) {
        SCOPED_TRACE(step.action);
        std::string command = step.action;
        for (size_t at; (at = command.find("%w")) != std::string::npos;)
            command.replace(at, 2, "--window " + id);
        size_t from = process.output.size();
        e2e_x_tool(&process, "xdotool " + command);
        EXPECT_TRUE(e2e_wait_for_output(&process, step.shown, 10, from));
    }
    EXPECT_NE(process.output.find("[---------------------"), std::string::npos) << "holding right moved the marker";
    e2e_close_window(&process, window);
    e2e_result run = e2e_wait(&process);
    EXPECT_EQ(run.exit_code, 0) << run.output;
}

// The controllers start before the window: a mistake in controllers.ini stops the start (exit 1)
// with its line, even where no window could be made.
TEST(Demo, AMistakeInControllersIniStopsTheStart) {
    std::string settings = e2e_demo_settings("[player1]\nsource = keyboard\ngyro_speed = 25\n");
    e2e_run_options options = e2e_guest_options("demo", {"SKERRY_CONTROLLERS=" + settings});
    options.no_display = true;
    e2e_result run = e2e_run(options);
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_NE(run.output.find("stop: " + settings + " line 3: gyro_speed is a number above 0, up to 20\n"),
              std::string::npos)
        << run.output;
}
