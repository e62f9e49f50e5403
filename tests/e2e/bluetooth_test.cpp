// The Bluetooth program through the real executable: a game-side Bluetooth stack resets the
// controller, is offered player 1's remote, connects it, opens both HID channels, reads the
// calibration and the Nunchuk's identity (plain and encrypted with the all-zero key) and
// collects data reports.
#include "e2e/e2e.h"

#include <gtest/gtest.h>

TEST(BluetoothProgram, ConnectsARemoteAndReadsIt) {
    e2e_result run = e2e_run_guest("bluetooth", {"SKERRY_BLUETOOTH_LOG=1"});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    const char *lines[] = {
        "bluetooth: offered 01 00 1f 19 00 00\n",
        "bluetooth: both HID channels configured\n",
        "bluetooth: calibration 80 80 80 00 9a 9a 9a 00 40 e3\n",
        "bluetooth: extension 00 00 a4 20 00 00\n",
        "bluetooth: extension, decrypted 00 00 a4 20 00 00\n",
        "bluetooth: buttons and accelerometer 00 00 80 80 9a\n",
        "bluetooth: done\n",
    };
    size_t at = 0;
    for (const char *line : lines) {
        size_t found = run.output.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << run.output;
        at = found == std::string::npos ? at : found;
    }
}
