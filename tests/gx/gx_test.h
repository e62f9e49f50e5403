// The fixture of the graphics tests: fresh guest memory, a fresh register bus and interrupt lines,
// and fresh graphics modules for every test, so test order never matters.
#pragma once

#include "gx/gx_stream.h"

#include <gtest/gtest.h>

#include <stdlib.h>

// Interrupt cause bit `bit`, as the game reads it from the interrupt cause register.
inline bool gx_test_irq(int bit) { return (hw_read(HW_CAUSE_ADDR, 4) >> bit) & 1; }

inline void gx_test_start(void) {
    guest_memory_init();
    hw_init();
    pi_init();
    title_use(nullptr);
    gx_vertex_init();
    gx_vertex_list_init();
    gx_texture_init();
    gx_parse_init();
    gx_pipe_init();
    gx_commands_init();
    gx_pace_init();
    gx_stages_init();
    gx_draw_init();
}

inline void gx_test_stop(void) {
    gx_commands_shutdown();
    gx_draw_shutdown();
    gx_stages_shutdown();
    gx_pace_shutdown();
    gx_pipe_shutdown();
    gx_parse_shutdown();
    gx_texture_shutdown();
    gx_vertex_list_shutdown();
    gx_vertex_shutdown();
    pi_shutdown();
    hw_shutdown();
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

// The graphics fixture with the shader modules started and `table` as the back end.
class GxBackendTest : public GxTest {
protected:
    explicit GxBackendTest(const gx_backend_table *backend) : table(backend) {}
    void SetUp() override {
        GxTest::SetUp();
        gx_tev_init();
        gx_transform_init();
        gx_shader_init();
        saved_backend = gx_backend;
        gx_backend = table;
    }
    void TearDown() override {
        gx_backend = saved_backend;
        gx_shader_shutdown();
        gx_transform_shutdown();
        gx_tev_shutdown();
        GxTest::TearDown();
    }
    const gx_backend_table *table;
    const gx_backend_table *saved_backend = nullptr;
};
