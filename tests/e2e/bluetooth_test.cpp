// The Bluetooth program through the real executable: a game-side Bluetooth stack resets the
// controller, is offered the remotes of players 1 and 2 and the Balance Board, connects them, opens their HID
// channels, reads the calibration and the Nunchuk's identity (plain and encrypted with the
// all-zero key), activates the MotionPlus, turns the camera on and collects data reports (buttons,
// accelerometer, IR dots, board weights) while the keyboard presses and releases A (bound to J
// here) in the window. The session is recorded as a btsnoop file, which Wireshark's tshark decodes.
#include "e2e/e2e.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <string>

#define BLUETOOTH_E2E_SECONDS 30

// What tshark (Wireshark's reader) prints for a recording with a display filter, one field a line.
static std::string bluetooth_e2e_tshark(const std::string &file, const std::string &filter, const char *field) {
    std::string command = "tshark -r '" + file + "' -Y '" + filter + "' -T fields -e " + field + " 2>/dev/null";
    std::string out;
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        pclose(pipe);
    }
    return out;
}

static int bluetooth_e2e_lines(const std::string &text) {
    int lines = 0;
    for (char c : text)
        lines += c == '\n';
    return lines;
}

TEST(BluetoothProgram, ConnectsARemoteAndTheBoardAndFollowsTheKeys) {
    std::string folder = e2e_temp_folder(), settings = folder + "/controllers.ini", snoop = folder + "/session.btsnoop";
    if (FILE *file = fopen(settings.c_str(), "wb")) {
        fputs("[player1]\nsource = keyboard\nmotionplus = yes\npointer = none\n[player2]\nsource = mouse\npointer = none\n"
              "[keys]\na = j\n", file);
        fclose(file);
    }
    e2e_process process;
    ASSERT_TRUE(e2e_start(e2e_guest_options("bluetooth", {"SKERRY_CONTROLLERS=" + settings, "SKERRY_BLUETOOTH_SNOOP=" + snoop}), &process));
    unsigned long window = e2e_find_window(&process, BLUETOOTH_E2E_SECONDS);
    ASSERT_NE(window, 0u) << e2e_wait(&process).output;
    std::string id = std::to_string(window);
    const char *ready = "bluetooth: remote 1 buttons, accelerometer, dots 00 00 80 80 9a bf fc 13 41 fc 23 ff ff ff ff ff ff\n";
    ASSERT_TRUE(e2e_wait_for_output(&process, ready, BLUETOOTH_E2E_SECONDS)) << e2e_wait(&process).output;
    e2e_x_tool(&process, "xdotool keydown --window " + id + " j");
    const char *pressed = "bluetooth: remote 1 buttons, accelerometer, dots 00 08 80 80 9a bf fc 13 41 fc 23 ff ff ff ff ff ff\n";
    EXPECT_TRUE(e2e_wait_for_output(&process, pressed, BLUETOOTH_E2E_SECONDS));
    e2e_x_tool(&process, "xdotool keyup --window " + id + " j");
    e2e_result run = e2e_wait(&process);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    const char *lines[] = {
        "bluetooth: offered 01 00 1f 19 00 00\n",
        "bluetooth: offered 01 00 1f 19 00 01\n",
        "bluetooth: offered 01 00 1f 19 00 04\n",
        "bluetooth: two remotes and the board are connected\n",
        "bluetooth: calibration 80 80 80 00 9a 9a 9a 00 40 e3\n",
        "bluetooth: extension 00 00 a4 20 00 00\n",
        "bluetooth: extension, decrypted 00 00 a4 20 00 00\n",
        "bluetooth: MotionPlus 00 00 a4 20 04 05\n",
        "bluetooth: remote 2 buttons, accelerometer, dots 00 00 80 80 9a ff ff ff ff ff ff ff ff ff ff ff ff\n",
        "bluetooth: board identity 00 00 a4 20 04 02\n",
        "bluetooth: board weights 07 d0 07 d0 07 d0 07 d0\n",
        "bluetooth: done\n",
    };
    size_t at = 0;
    for (const char *line : lines) {
        size_t found = run.output.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << run.output;
        at = found == std::string::npos ? at : found + 1;
    }
    size_t shown = run.output.find(ready), held = run.output.find(pressed, shown), back = run.output.find(ready, held);
    EXPECT_TRUE(shown != std::string::npos && held != std::string::npos && back != std::string::npos) << run.output;
    // The recording decodes cleanly: every command, event, signal and report.
    EXPECT_EQ(bluetooth_e2e_lines(bluetooth_e2e_tshark(snoop, "frame", "frame.number")) > 40, true);
    EXPECT_EQ(bluetooth_e2e_tshark(snoop, "_ws.malformed || _ws.expert.severity == error", "frame.number"), "");
    EXPECT_EQ(bluetooth_e2e_tshark(snoop, "bthci_cmd", "bthci_cmd.opcode").substr(0, 14), "0x0c03\n0x0c1a\n");
    EXPECT_EQ(bluetooth_e2e_lines(bluetooth_e2e_tshark(snoop, "btl2cap.cmd_code == 0x02", "btl2cap.psm")), 6);
    EXPECT_GT(bluetooth_e2e_lines(bluetooth_e2e_tshark(snoop, "bthid", "frame.number")), 3);
}
