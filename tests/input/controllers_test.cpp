// Controller settings: every message controllers.ini can get, the default text, key names against
// GLFW's own key codes, and starting from a file (written when missing, applied to the input model).
#include "input/input.h"

#include "runtime/runtime.h"
#include "support/test_folder.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

// SetUp and TearDown both call controllers_init, so settings loaded by one test never reach the
// next, and input_init and input_shutdown bracket the input model each test drives.
class Controllers : public ::testing::Test {
  protected:
    void SetUp() override {
        controllers_init();
        input_init();
    }
    void TearDown() override {
        controllers_init();
        input_shutdown();
    }
};

static std::string controllers_test_repeat(char c, size_t count) { return std::string(count, c); }

// Each case gives a text, the number controllers_load_text must return and the exact message it
// must leave in the buffer. The number is the 1-based line of the first mistake, or -1 for a
// conflict that only shows once the whole text is read.
TEST_F(Controllers, EveryMistakeGetsItsLineAndMessage) {
    const std::string long_comment = "#" + controllers_test_repeat('x', 511);
    // A 64-character section name gets the same message as an empty one.
    const std::string long_section = "[" + controllers_test_repeat('s', 64) + "]";
    // 64 digits is one more than the 63 a serial may have; the passing test below uses exactly 63.
    const std::string serial_64 = "[player2]\nsource = pad:" + controllers_test_repeat('9', 64);
    static const char *const source_message = "source is keyboard, mouse, pad, pad:<serial number> or none, not ";
    static const char *const gyro_message = "gyro_speed is a number above 0, up to 20";
    static const char *const key_message =
        " isn't a key: use a letter, a digit, f1 to f12, or a name such as enter, space or left_shift";
    const std::string sections = "the sections are [remotes], [player1] to [player4], [board] and [keys]";
    const struct {
        std::string text;
        int line;
        std::string message;
    } cases[] = {
        {"\n\n" + long_comment, 3, "the line is longer than 511 characters"},
        {"[]", 1, "a section needs a name"},
        {"# x\n[   ]", 2, "a section needs a name"},
        {long_section, 1, "a section needs a name"},
        {"[player1", 1, "a section is written [name]"},
        {"[player1] extra", 1, "a section is written [name]"},
        {"[keys]\nup w", 2, "a setting is written name = value"},
        {"[keys]\n = w", 2, "a setting needs a name before its ="},
        {"[player1]\nsource = keyboard, joystick", 2, std::string(source_message) + "joystick"},
        {"[player1]\nsource = a,b,c,d,e,f,g,h,i", 2, std::string(source_message) + "a,b,c,d,e,f,g,h,i"},
        {serial_64, 2, "a pad's serial number has at most 63 characters"},
        {"[player1]\nattachment = wiimote", 2, "attachment is none, nunchuk or classic"},
        {"[player3]\nmotionplus = on", 2, "motionplus is yes or no"},
        {"[player4]\nsideways = 1", 2, "sideways is yes or no"},
        {"[player1]\npointer = mouse, trackball", 2, "pointer is mouse, gyro, stick or none, not trackball"},
        {"[player1]\ngyro_speed = 0", 2, gyro_message},
        {"[player1]\ngyro_speed = 21", 2, gyro_message},
        {"[player1]\ngyro_speed = 1.5x", 2, gyro_message},
        {"[player1]\ngyro_speed = nan", 2, gyro_message},
        {"[player1]\ngyro_speed =", 2, gyro_message},
        {"[player1]\nrecenter = dpad", 2,
         "recenter is a controller button: a, b, x, y, l, r, zl, zr, plus, minus, home, capture, left_stick, "
         "right_stick, a dpad_ direction, or none"},
        {"[player2]\nspeed = 2", 2,
         "a player's settings are source, attachment, motionplus, sideways, pointer, gyro_speed and recenter"},
        {"[remotes]\nmode = wild", 2, "[remotes] has mode = auto, real, simulated or loopback"},
        {"[remotes]\nspeed = auto", 2, "[remotes] has mode = auto, real, simulated or loopback"},
        {"[board]\nsource = mouse", 2, "[board] has source = keyboard or none"},
        {"[board]\nweight = 60", 2, "[board] has source = keyboard or none"},
        {"[keys]\nup = w, x, y, z, q", 2, "up takes at most 4 keys"},
        {"[keys]\nshake = f13", 2, std::string("f13") + key_message},
        {"[keys]\nshake = F1", 2, std::string("F1") + key_message},
        {"[keys]\njump = space", 2, "jump isn't a control: they're listed in the file the console writes"},
        {"[player5]\nsource = pad", 2, sections},
        {"[player1x]\nsource = pad", 2, sections},
        {"mode = auto", 1, sections},
        {"[player2]\nsource = keyboard", -1, "only one player can have the keyboard"},
        {"[player1]\nsource = keyboard\n[player3]\nsource = mouse, pad\n[player4]\nsource=mouse", -1,
         "only one player can have the mouse"},
    };
    for (const auto &c : cases) {
        // Long texts are cut to 80 characters so the trace stays readable.
        SCOPED_TRACE(c.text.substr(0, 80));
        // The buffer starts empty, so a case that wrongly succeeds shows up as an empty message
        // and not as stale text.
        char error[512] = "";
        EXPECT_EQ(controllers_load_text(c.text.c_str(), error, sizeof error), c.line);
        EXPECT_EQ(std::string(error), c.message);
        // After controllers_init the first player has the keyboard, so a case that tries to give
        // it to someone else would move it if a failed load were applied.
        EXPECT_EQ(controllers_keyboard_player(), 0) << "a failed parse changes nothing";
    }
}

// Compares two whole settings records byte for byte, to check that loading a text leaves exactly
// the defaults.
static bool controllers_test_same(const controllers_settings *a, const controllers_settings *b) {
    return memcmp(a, b, sizeof *a) == 0;
}

TEST_F(Controllers, TheDefaultTextGivesTheDefaultsCommentedOrNot) {
    // Copies the state straight after controllers_init, before any text is loaded, as the
    // reference defaults.
    static controllers_settings defaults;
    defaults = *controllers_current();
    char error[512];
    // A zero return is success; on failure the message is printed with the assertion.
    ASSERT_EQ(controllers_load_text(controllers_default_text(), error, sizeof error), 0) << error;
    EXPECT_TRUE(controllers_test_same(controllers_current(), &defaults));
    // Take the # away from every example line ("# name = value").
    std::string text = controllers_default_text(), uncommented;
    int examples = 0;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        // An example line starts with "# " and holds " = "; a line that also contains a colon is
        // not counted and stays commented.
        bool example = line.rfind("# ", 0) == 0 && line.find(" = ") != std::string::npos && line.find(':') == std::string::npos;
        examples += example;
        // Example lines lose only their leading "# " and keep " = ", so the result must still
        // parse.
        uncommented += (example ? line.substr(2) : line) + "\n";
        start = end + 1;
    }
    // One remotes mode, seven settings for each of four players, one board source and one line per
    // control: every setting appears exactly once as an example.
    EXPECT_EQ(examples, 1 + 7 * 4 + 1 + CONTROLLERS_CONTROLS);
    // Resets to the defaults again, so the uncommented text is loaded onto a fresh state and must
    // land on the same record.
    controllers_init();
    ASSERT_EQ(controllers_load_text(uncommented.c_str(), error, sizeof error), 0) << error;
    EXPECT_TRUE(controllers_test_same(controllers_current(), &defaults));
    // These checks on fixed pieces pin the exact layout of the default text, which is also what a
    // missing file is written with.
    EXPECT_EQ(text.rfind("# Skerry's controllers. Every setting is shown at its default, after a #. To change\n", 0), 0u);
    EXPECT_NE(text.find("\n[player2]\n# source = pad\n# attachment = nunchuk\n"), std::string::npos);
    EXPECT_NE(text.find("left_shift and so on, or none. Up to 4 keys each, with commas.\n# up = up\n"), std::string::npos);
    EXPECT_NE(text.find("# lean_back = s\n"), std::string::npos);
}

// Every key name must map to GLFW's code for the same key; the Home key is spelled home_key.
TEST_F(Controllers, KeyNamesAreGlfwKeyCodes) {
    static const struct {
        const char *name;
        int code;
    } keys[] = {
        {"a", GLFW_KEY_A},
        {"z", GLFW_KEY_Z},
        {"0", GLFW_KEY_0},
        {"9", GLFW_KEY_9},
        {"f1", GLFW_KEY_F1},
        {"f12", GLFW_KEY_F12},
        {"up", GLFW_KEY_UP},
        {"down", GLFW_KEY_DOWN},
        {"left", GLFW_KEY_LEFT},
        {"right", GLFW_KEY_RIGHT},
        {"enter", GLFW_KEY_ENTER},
        {"backspace", GLFW_KEY_BACKSPACE},
        {"space", GLFW_KEY_SPACE},
        {"tab", GLFW_KEY_TAB},
        {"escape", GLFW_KEY_ESCAPE},
        {"home_key", GLFW_KEY_HOME},
        {"end", GLFW_KEY_END},
        {"minus", GLFW_KEY_MINUS},
        {"equal", GLFW_KEY_EQUAL},
        {"comma", GLFW_KEY_COMMA},
        {"period", GLFW_KEY_PERIOD},
        {"slash", GLFW_KEY_SLASH},
        {"semicolon", GLFW_KEY_SEMICOLON},
        {"apostrophe", GLFW_KEY_APOSTROPHE},
        {"left_bracket", GLFW_KEY_LEFT_BRACKET},
        {"right_bracket", GLFW_KEY_RIGHT_BRACKET},
        {"backslash", GLFW_KEY_BACKSLASH},
        {"grave", GLFW_KEY_GRAVE_ACCENT},
        {"left_shift", GLFW_KEY_LEFT_SHIFT},
        {"right_shift", GLFW_KEY_RIGHT_SHIFT},
        {"left_control", GLFW_KEY_LEFT_CONTROL},
        {"right_control", GLFW_KEY_RIGHT_CONTROL},
        {"left_alt", GLFW_KEY_LEFT_ALT},
        {"right_alt", GLFW_KEY_RIGHT_ALT},
        {"insert", GLFW_KEY_INSERT},
        {"delete", GLFW_KEY_DELETE},
        {"page_up", GLFW_KEY_PAGE_UP},
        {"page_down", GLFW_KEY_PAGE_DOWN},
    };
    for (const auto &key : keys) {
        SCOPED_TRACE(key.name);
        int code = 0;
        ASSERT_TRUE(controllers_key_named(key.name, &code));
        EXPECT_EQ(code, key.code);
    }
    // Single letters map onto GLFW's contiguous A to Z codes, so 'c' must give GLFW_KEY_A + 2.
    for (char letter = 'a'; letter <= 'z'; letter++) {
        const char name[2] = {letter, 0};
        int code = 0;
        ASSERT_TRUE(controllers_key_named(name, &code));
        EXPECT_EQ(code, GLFW_KEY_A + (letter - 'a'));
    }
    // Names are lower case only, function keys run from f1 to f12, and digits are single
    // characters, so each of these fails.
    static const char *const not_keys[] = {"f13", "F1", "A", "f0", "", "ctrl", "10"};
    for (const char *name : not_keys) {
        int code = 0;
        EXPECT_FALSE(controllers_key_named(name, &code)) << name;
    }
}

// With the default bindings C drives two controls and W drives two, and the order in the output
// array is checked as well.
TEST_F(Controllers, KeysDriveTheControlsBoundToThem) {
    int controls[CONTROLLERS_CONTROLS];
    ASSERT_EQ(controllers_controls_for(GLFW_KEY_C, controls, CONTROLLERS_CONTROLS), 2);
    EXPECT_EQ(controls[0], CONTROLLERS_R);
    EXPECT_EQ(controls[1], CONTROLLERS_C);
    // max caps how many controls are written and counted, here one of C's two.
    EXPECT_EQ(controllers_controls_for(GLFW_KEY_C, controls, 1), 1) << "at most max";
    ASSERT_EQ(controllers_controls_for(GLFW_KEY_W, controls, CONTROLLERS_CONTROLS), 2);
    EXPECT_EQ(controls[0], CONTROLLERS_STICK_UP);
    EXPECT_EQ(controls[1], CONTROLLERS_LEAN_FORWARD);
    char error[512];
    // "none" takes a slot of its own, so up holds three entries; binding stick_up to none takes W
    // away from it.
    ASSERT_EQ(controllers_load_text("[keys]\nup = w, up, none\nstick_up = none", error, sizeof error), 0) << error;
    EXPECT_EQ(controllers_current()->key_count[CONTROLLERS_UP], 3);
    // W now drives up in place of stick_up, while lean_forward keeps it.
    ASSERT_EQ(controllers_controls_for(GLFW_KEY_W, controls, CONTROLLERS_CONTROLS), 2);
    EXPECT_EQ(controls[0], CONTROLLERS_UP);
    EXPECT_EQ(controls[1], CONTROLLERS_LEAN_FORWARD);
    // The none key code drives nothing, even though up has a none entry.
    EXPECT_EQ(controllers_controls_for(CONTROLLERS_KEY_NONE, controls, CONTROLLERS_CONTROLS), 0);
    // The whole list is refused because f13 is not a key, and Q still drives exactly one control
    // afterwards.
    EXPECT_FALSE(bind_keys(CONTROLLERS_SHAKE, "q, f13", error, sizeof error));
    ASSERT_EQ(controllers_controls_for(GLFW_KEY_Q, controls, CONTROLLERS_CONTROLS), 1) << "kept when a key is wrong";
    EXPECT_STREQ(controllers_control_name(CONTROLLERS_LEAN_BACK), "lean_back");
    // An index past the controls gives "?" and does not fail.
    EXPECT_STREQ(controllers_control_name(29), "?");
}

TEST_F(Controllers, PlayersTakeTheirSettings) {
    // 63 characters is the longest serial accepted.
    const std::string serial = controllers_test_repeat('7', 63);
    // The text ends in \r\n, so a carriage return before the final newline must not spoil the last
    // value.
    const std::string text = "[player1]\nsource = mouse\n[player2]\nsource = keyboard, pad:" + serial +
                             "\nattachment = classic\nmotionplus = yes\nsideways = yes\npointer = stick, none\n"
                             "gyro_speed = 20\nrecenter = dpad_up\n[board]\nsource = none\n[remotes]\nmode = real\r\n";
    char error[512];
    ASSERT_EQ(controllers_load_text(text.c_str(), error, sizeof error), 0) << error;
    // Players are indexed from 0, so index 1 is [player2].
    const controllers_player_settings *two = controllers_player(1);
    // source is a bit set: "keyboard, pad:<serial>" sets both bits and keeps the serial.
    EXPECT_EQ(two->source, CONTROLLERS_SOURCE_KEYBOARD | CONTROLLERS_SOURCE_PAD);
    EXPECT_EQ(std::string(two->pad_serial), serial) << "a 63-character serial arrives whole";
    EXPECT_EQ(two->attachment, INPUT_ATTACHMENT_CLASSIC);
    EXPECT_EQ(two->motionplus, 1);
    EXPECT_EQ(two->sideways, 1);
    // Of "stick, none", stick is the value that lands.
    EXPECT_EQ(two->pointer, CONTROLLERS_POINTER_STICK);
    EXPECT_EQ(two->gyro_speed, 20.0f);
    EXPECT_STREQ(two->recenter, "dpad_up");
    // The keyboard moves to the second player, the mouse stays with the first, and mouse_points is
    // true for the first player only.
    EXPECT_EQ(controllers_keyboard_player(), 1);
    EXPECT_EQ(controllers_mouse_player(), 0);
    EXPECT_FALSE(controllers_mouse_points(1));
    EXPECT_TRUE(controllers_mouse_points(0));
    // With the board's source set to none, the board query answers 0.
    EXPECT_EQ(controllers_board(), 0);
    EXPECT_STREQ(controllers_current()->remotes_mode, "real");
    // An index past the four players gets the first player's record.
    EXPECT_EQ(controllers_player(9), controllers_player(0));
    // The second source line replaces the first one whole, serial included.
    ASSERT_EQ(controllers_load_text("[player2]\nsource = pad:AB12\nsource = pad", error, sizeof error), 0);
    EXPECT_STREQ(controllers_player(1)->pad_serial, "") << "a later source list replaces the serial too";
    // When no player names a device, both queries answer -1.
    ASSERT_EQ(controllers_load_text("[player1]\nsource = none\n[player2]\nsource=none", error, sizeof error), 0);
    EXPECT_EQ(controllers_keyboard_player(), -1);
    EXPECT_EQ(controllers_mouse_player(), -1);
}

// ---- starting from the file ----

class ControllersStart : public Controllers {
  protected:
    std::string folder, path;
    // Each test gets its own folder, with SKERRY_CONTROLLERS pointing at a controllers.ini inside
    // it. SKERRY_REMOTES and SKERRY_ATTACHMENT are cleared so values from the shell can't change
    // the outcome.
    void SetUp() override {
        Controllers::SetUp();
        folder = test_make_folder();
        path = folder + "/controllers.ini";
        setenv("SKERRY_CONTROLLERS", path.c_str(), 1);
        unsetenv("SKERRY_REMOTES");
        unsetenv("SKERRY_ATTACHMENT");
    }
    // The variables are unset before the folder is removed and before the base fixture resets the
    // settings and shuts input down.
    void TearDown() override {
        unsetenv("SKERRY_CONTROLLERS");
        unsetenv("SKERRY_REMOTES");
        unsetenv("SKERRY_ATTACHMENT");
        test_remove_folder(folder);
        Controllers::TearDown();
    }
    // ASSERT_TRUE in a void helper returns only from the helper, so a failed write does not end
    // the test by itself.
    void write(const std::string &text) { ASSERT_TRUE(test_write(path, text)); }
    std::string read() { return test_read(path); }
};

TEST_F(ControllersStart, WritesTheDefaultsWhenTheFileIsMissing) {
    testing::internal::CaptureStderr();
    // The missing file is written with the default text, and one line on stderr says so.
    controllers_start();
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "controllers: wrote " + path + " with every setting at its default\n");
    EXPECT_EQ(read(), controllers_default_text());
    // With no SKERRY_REMOTES set, the file's [remotes] mode is put into the environment.
    EXPECT_STREQ(getenv("SKERRY_REMOTES"), "auto");
    EXPECT_EQ(input_connected(0), 1);
    EXPECT_EQ(input_connected(1), 0) << "pad-only players wait for their pad";
    // The default text gives the first player a nunchuk and leaves the board on.
    EXPECT_EQ(input_attachment(0), INPUT_ATTACHMENT_NUNCHUK);
    EXPECT_EQ(input_board_enabled(), 1);
}

TEST_F(ControllersStart, AppliesTheFileWithTheEnvironmentWinning) {
    write("[remotes]\nmode = simulated\n[player1]\nsource=pad\n[player3]\nsource = keyboard\nattachment = none\n"
          "motionplus = yes\n[board]\nsource = none\n");
    // Both variables are set before starting, so they must win over the file's mode and over the
    // first player's attachment.
    setenv("SKERRY_REMOTES", "real", 1);
    setenv("SKERRY_ATTACHMENT", "classic", 1);
    controllers_start();
    EXPECT_STREQ(getenv("SKERRY_REMOTES"), "real");
    EXPECT_EQ(input_attachment(0), INPUT_ATTACHMENT_CLASSIC);
    // The third player takes the keyboard, since the first player's source is pad only, and is
    // connected; its own attachment and motionplus lines apply.
    EXPECT_EQ(input_connected(2), 1);
    EXPECT_EQ(input_attachment(2), INPUT_ATTACHMENT_NONE);
    EXPECT_EQ(input_motionplus(2), 1);
    // The board's source of none turns the board off.
    EXPECT_EQ(input_board_enabled(), 0);
}

TEST_F(ControllersStart, StopsOnABadFile) {
    write("[player1]\nsource = keyboard\n\n[keys]\nup = jump\n");
    EXPECT_EXIT(controllers_start(), testing::ExitedWithCode(STOP_INPUT),
                "stop: " + path + " line 5: jump isn't a key");
    write("[player1]\nsource = keyboard\n[player2]\nsource = keyboard\n");
    // A conflict across sections has no line, so the message gives only the path.
    EXPECT_EXIT(controllers_start(), testing::ExitedWithCode(STOP_INPUT),
                "stop: " + path + ": only one player can have the keyboard");
    // The length of 14 keeps the zero byte after "[keys]" inside the string.
    write(std::string("[keys]\0up = w\n", 14));
    EXPECT_EXIT(controllers_start(), testing::ExitedWithCode(STOP_INPUT), "zero byte");
    // 70000 newlines are all empty lines, but the file is refused for its size.
    write(std::string(70000, '\n'));
    EXPECT_EXIT(controllers_start(), testing::ExitedWithCode(STOP_INPUT), "it's longer than a settings file can be");
    // An empty file is valid, so the stop here comes from the bad SKERRY_ATTACHMENT value.
    write("");
    setenv("SKERRY_ATTACHMENT", "wiimote", 1);
    EXPECT_EXIT(controllers_start(), testing::ExitedWithCode(STOP_INPUT),
                "stop: SKERRY_ATTACHMENT is none, nunchuk or classic, not wiimote");
}
