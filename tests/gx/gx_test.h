// The fixture of the graphics tests: fresh guest memory, fresh graphics modules and cleared
// CP/PE/PI registers for every test, so test order never matters.
#pragma once

#include "gx/gx_stream.h"

#include <gtest/gtest.h>

#include <stdlib.h>

// Interrupt cause bit `bit`, as the game reads it from the interrupt cause register.
inline bool gx_test_irq(int bit) { return (hw_read(0xCC003000u, 4) >> bit) & 1; }

inline void gx_test_clear_registers(void) {
    static const uint32_t ranges[][2] = {{0xCC000000u, 0x40}, {0xCC001000u, 0x18}, {0xCC003000u, 0x20}};
    for (const auto &range : ranges) {
        for (uint32_t i = 0; i < range[1]; i += 4)
            hw_poke(range[0] + i, 0, 4);
    }
}

inline void gx_test_start(void) {
    guest_memory_init();
    gx_test_clear_registers();
    title_use(nullptr);
    gx_parse_init();
    gx_pipe_init();
    gx_commands_init();
    gx_pace_init();
    gx_stages_init();
}

inline void gx_test_stop(void) {
    gx_commands_shutdown();
    gx_stages_shutdown();
    gx_pace_shutdown();
    gx_pipe_shutdown();
    gx_parse_shutdown();
    title_use(nullptr);
    guest_memory_shutdown();
}

// Waits until the commands thread has parsed every byte handed to it (no-op inline).
inline void gx_test_settle(void) {
    gx_run_on_graphics([](void *) {}, nullptr);
}

class GxTest : public testing::Test {
protected:
    void SetUp() override { gx_test_start(); }
    void TearDown() override {
        gx_test_stop();
        unsetenv("SKERRY_GX_INLINE");
        unsetenv("SKERRY_FRAMES_UNHELD");
    }
};
