// The launcher's settings file, its folders and the environment a game starts with.
#include "launcher/launcher.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

// SetUp points the launcher at a writable temp folder. TearDown puts back the real file functions
// and clears the failure step, so an injected failure never reaches the next test.
class Launcher : public ::testing::Test {
  protected:
    std::string folder;
    void SetUp() override {
        launcher_init();
        folder = test_make_folder();
        launcher_folders folders = {};
        ASSERT_TRUE(launcher_folders_for(folder.c_str(), &folders));
        launcher_use_folders(&folders);
    }
    void TearDown() override {
        host_file_use(nullptr);
        test_failing_at = TEST_FAIL_NONE;
        launcher_shutdown();
        test_remove_folder(folder);
    }
    std::string settings_path() const { return folder + "/" LAUNCHER_SETTINGS_FILE; }
};

static std::string launcher_test_text(const launcher_settings *settings) {
    char text[8192];
    // Only the returned length is used, so the string holds just the written settings text.
    size_t length = launcher_settings_text(settings, text, sizeof text);
    return std::string(text, length);
}

// Reads the text, writes the settings out again and gives back that file's text.
static std::string launcher_test_reread(const std::string &text) {
    launcher_settings settings;
    // Keys missing from the text keep their defaults, so the output is always a full settings
    // file.
    launcher_settings_from_text(text.data(), text.size(), &settings);
    return launcher_test_text(&settings);
}

TEST_F(Launcher, SavedDefaultsEqualTheGoldenFileAndLoadBackTheSame) {
    launcher_settings settings;
    launcher_defaults(&settings);
    // The defaults must match the golden file byte for byte. Saving goes through a ".part" file,
    // which must be gone afterwards.
    ASSERT_TRUE(launcher_save(&settings));
    std::string golden = test_read(SKERRY_TESTS_DIR "/launcher/launcher-settings.golden.ini");
    EXPECT_EQ(test_read(settings_path()), golden);
    EXPECT_FALSE(test_exists(settings_path() + ".part"));

    // Values other than the defaults, including a folder with spaces in it, must load back
    // unchanged.
    settings.volume = 37, settings.fullscreen = true;
    snprintf(settings.last_folder, sizeof settings.last_folder, "/home/player/discs with spaces");
    ASSERT_TRUE(launcher_save(&settings));
    launcher_settings loaded;
    launcher_load(&loaded);
    EXPECT_EQ(launcher_test_text(&loaded), launcher_test_text(&settings));
}

TEST_F(Launcher, ReadingTakesKnownLinesAndKeepsDefaultsForTheRest) {
    const struct {
        const char *name;
        std::string file;
        const char *expected_line;
    } cases[] = {
        {"volume above the range", "volume = 250\n", "volume = 200\n"},
        {"volume below the range", "volume = -5\n", "volume = 0\n"},
        {"volume that isn't a number", "volume = loud\n", "volume = 100\n"},
        {"volume with trailing text", "volume = 50%\n", "volume = 100\n"},
        {"flag on", "fullscreen = on\n", "fullscreen = yes\n"},
        {"flag in capitals", "fullscreen = Yes\n", "fullscreen = no\n"},
        {"flag true and 1", "auto_play = true\nverbose_log = 1\n", "auto_play = yes\nverbose_log = yes\n"},
        {"white space and CRLF", "  scale\t=  3  \r\n", "scale = 3\n"},
        {"text cut to its capacity", "scale = 123456789\n", "scale = 1234567\n"},
        {"a cut that ends in a space", "anti_aliasing = Oeen = on\n", "anti_aliasing = Oeen =\n"},
        {"comment, section and no equals", "# volume = 5\n[volume = 6]\nvolume 7\n", "volume = 100\n"},
        {"unknown key", "colour = blue\nvsync = mailbox\n", "vsync = mailbox\n"},
        {"value holding an equals sign", "last_folder = /a=b\n", "last_folder = /a=b\n"},
        {"no final line feed", "aspect = 4:3", "aspect = 4:3\n"},
        {"a line too long is skipped whole", "last_folder = " + std::string(700, 'x') + "\nvsync = off\n", "last_folder = \n"},
        {"the line after a long one is read", "last_folder = " + std::string(700, 'x') + "\nvsync = off\n", "vsync = off\n"},
    };
    // The cases show the rules. Volume is clamped to 0..200. A value that isn't a number, or has
    // trailing text, keeps the default 100. Flags take yes, on, true or 1 in lower case only. Text
    // is cut to its capacity, seven characters for scale, and trailing spaces left by the cut are
    // trimmed. Comments, sections, lines without '=' and lines too long are skipped, and the line
    // after a long one is still read.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string saved = launcher_test_reread(c.file);
        // The expected line may appear anywhere in the rewritten file.
        EXPECT_NE(saved.find(c.expected_line), std::string::npos) << saved;
    }
}

TEST_F(Launcher, AFolderWithALineBreakCannotAddSettingLines) {
    launcher_settings settings;
    launcher_defaults(&settings);
    // The folder value holds line feeds that would add lines. It is written as empty, so the file
    // still has sixteen line feeds and the extra fullscreen and volume lines never appear.
    snprintf(settings.last_folder, sizeof settings.last_folder, "/discs\nfullscreen = yes\nvolume = 7");
    std::string text = launcher_test_text(&settings);
    EXPECT_EQ(test_count(text, "\n"), 16) << text;
    EXPECT_NE(text.find("last_folder = \n"), std::string::npos) << text;
    launcher_settings loaded;
    launcher_settings_from_text(text.data(), text.size(), &loaded);
    EXPECT_FALSE(loaded.fullscreen);
    EXPECT_EQ(loaded.volume, 100);
}

TEST_F(Launcher, AFailedSaveLeavesTheOldFileWhole) {
    launcher_settings settings;
    launcher_defaults(&settings);
    ASSERT_TRUE(launcher_save(&settings));
    std::string before = test_read(settings_path());
    // Each file step fails in turn. The old file must stay as it was, and no ".part" file may be
    // left.
    for (test_failing_step step : {TEST_FAIL_OPEN, TEST_FAIL_WRITE, TEST_FAIL_CLOSE, TEST_FAIL_RENAME}) {
        SCOPED_TRACE(step);
        test_failing_at = step;
        // host_file_use swaps in test file functions that fail at test_failing_at.
        host_file_use(&test_failing_files);
        settings.volume = 5;
        EXPECT_FALSE(launcher_save(&settings));
        EXPECT_EQ(test_read(settings_path()), before);
        EXPECT_FALSE(test_exists(settings_path() + ".part"));
    }
}

TEST_F(Launcher, EnvironmentFollowsTheSettingsAndNeverOverridesTheUser) {
    static const char *const names[] = {"SKERRY_SCALE",        "SKERRY_ASPECT",     "SKERRY_VOLUME",          "SKERRY_FPS",
                                        "SKERRY_AUDIO_BUFFER", "SKERRY_FULLSCREEN", "SKERRY_NO_SHADER_CACHE", "SKERRY_PRESENT",
                                        "SKERRY_ATTACHMENT",   "SKERRY_AA",         "SKERRY_ANISO",           "SKERRY_VERBOSE"};
    static const struct {
        const char *name, *vsync;
        bool fullscreen, shader_cache, show_fps, verbose;
        const char *present, *fullscreen_variable, *no_cache, *fps, *verbose_variable;
    } cases[] = {
        {"defaults", "on", false, true, true, false, nullptr, nullptr, nullptr, "1", nullptr},
        {"everything switched", "off", true, false, false, true, "immediate", "1", "1", "0", "1"},
        {"mailbox", "mailbox", false, true, true, false, "mailbox", nullptr, nullptr, "1", nullptr},
    };
    // A null value means the variable must be unset. "(unset)" only makes a failure message
    // readable.
    auto expect_variable = [](const char *name, const char *value) {
        const char *set = getenv(name);
        if (value)
            EXPECT_STREQ(set ? set : "(unset)", value) << name;
        else
            EXPECT_EQ(set, nullptr) << name << " = " << set;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Every variable is cleared before each case, so values from the case before can't pass a
        // check.
        for (const char *name : names)
            unsetenv(name);
        // SCALE is already set, and applying the settings must leave it as "2".
        setenv("SKERRY_SCALE", "2", 1); // the user's own choice
        launcher_settings settings;
        launcher_defaults(&settings);
        snprintf(settings.vsync, sizeof settings.vsync, "%s", c.vsync);
        settings.fullscreen = c.fullscreen, settings.shader_cache = c.shader_cache;
        settings.show_fps = c.show_fps, settings.verbose_log = c.verbose, settings.volume = 140;
        // The expected values show the rules. FPS is always set, to 1 or 0. PRESENT is set only
        // when vsync isn't "on": "off" gives immediate and "mailbox" gives mailbox. FULLSCREEN and
        // VERBOSE are set only when on, and NO_SHADER_CACHE only when the cache is off. Volume 140
        // passes through as it is.
        launcher_apply_env(&settings);
        expect_variable("SKERRY_SCALE", "2");
        expect_variable("SKERRY_ASPECT", "16:9");
        expect_variable("SKERRY_VOLUME", "140");
        expect_variable("SKERRY_AUDIO_BUFFER", "150");
        expect_variable("SKERRY_ATTACHMENT", "nunchuk");
        expect_variable("SKERRY_AA", "Off");
        expect_variable("SKERRY_ANISO", "Off");
        expect_variable("SKERRY_FPS", c.fps);
        expect_variable("SKERRY_PRESENT", c.present);
        expect_variable("SKERRY_FULLSCREEN", c.fullscreen_variable);
        expect_variable("SKERRY_NO_SHADER_CACHE", c.no_cache);
        expect_variable("SKERRY_VERBOSE", c.verbose_variable);
    }
    // Clears the variables again so later tests start without them.
    for (const char *name : names)
        unsetenv(name);
}

TEST_F(Launcher, AFolderThatIsNotWritableSendsThePlayersFilesToTheXdgFolders) {
    launcher_folders folders = {};
    ASSERT_TRUE(launcher_folders_for(folder.c_str(), &folders));
    EXPECT_TRUE(folders.portable);
    EXPECT_EQ(std::string(folders.config), folder);
    EXPECT_EQ(std::string(folders.data), folder);

    // Keeps the user's variables so they can be put back at the end.
    std::string home = getenv("HOME") ? getenv("HOME") : "", config = getenv("XDG_CONFIG_HOME") ? getenv("XDG_CONFIG_HOME") : "";
    std::string data = getenv("XDG_DATA_HOME") ? getenv("XDG_DATA_HOME") : "";
    setenv("HOME", folder.c_str(), 1);
    unsetenv("XDG_DATA_HOME");
    setenv("XDG_CONFIG_HOME", (folder + "/conf").c_str(), 1);
    // /proc/self can't be written even by root.
    bool found = launcher_folders_for("/proc/self", &folders);
    EXPECT_TRUE(found);
    EXPECT_FALSE(folders.portable);
    EXPECT_EQ(std::string(folders.app), "/proc/self");
    EXPECT_EQ(std::string(folders.config), folder + "/conf/morrow");
    EXPECT_EQ(std::string(folders.data), folder + "/.local/share/morrow");

    launcher_use_folders(&folders);
    launcher_settings settings;
    launcher_defaults(&settings);
    // Once these folders are in use, the settings file is saved in the XDG config folder.
    EXPECT_TRUE(launcher_save(&settings));
    EXPECT_TRUE(test_exists(folder + "/conf/morrow/" LAUNCHER_SETTINGS_FILE));
    unsetenv("XDG_CONFIG_HOME");
    unsetenv("HOME");
    // With neither HOME nor XDG_CONFIG_HOME set, no folders can be found.
    EXPECT_FALSE(launcher_folders_for("/proc/self", &folders));
    if (!home.empty())
        setenv("HOME", home.c_str(), 1);
    if (!config.empty())
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    if (!data.empty())
        setenv("XDG_DATA_HOME", data.c_str(), 1);
}
