// A GameCube's hardware for unit tests: fresh guest memory, time, gaps and drive, and slot A's
// memory card pointed into a fresh folder, so no test touches another's card.
#pragma once

#include "console/console.h"
#include "hardware/hardware.h"
#include "runtime/runtime.h"
#include "support/test_folder.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

// Sets everything up but the hardware itself (the test starts it when its disc or card is ready);
// the folder the card lives in.
inline std::string test_gamecube_open(void) {
    std::string root = test_make_folder();
    setenv("SKERRY_MEMORY_CARD_A", (root + "/card.raw").c_str(), 1);
    guest_memory_init();
    time_init();
    gap_init();
    drive_init();
    gamecube_mode = 1;
    return root;
}

inline void test_gamecube_close(const std::string &root) {
    exi_shutdown();
    exi_card_use_store(nullptr);
    hw_shutdown();
    drive_shutdown();
    time_shutdown();
    gap_shutdown();
    gamecube_mode = 0;
    unsetenv("SKERRY_MEMORY_CARD_A");
    test_remove_folder(root);
}

// A fixture with the hardware started on a GameCube, its start-up lines swallowed.
class GameCubeHardware : public ::testing::Test {
  protected:
    std::string root;
    void SetUp() override {
        root = test_gamecube_open();
        testing::internal::CaptureStderr();
        hardware_start();
    }
    void TearDown() override {
        testing::internal::GetCapturedStderr();
        test_gamecube_close(root);
    }
};
