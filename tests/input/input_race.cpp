// The input model under ThreadSanitizer: writer threads (keys, the gamepad poll, commands) and a
// snapshot reader (a remote's report) hammer the model at once. Built as its own small binary,
// input.cpp compiled with -fsanitize=thread and the few runtime calls it makes supplied here, so
// the check needs no sanitizer build of the whole runtime. ThreadSanitizer fails the run on any data
// race; the reader also checks that it never sees a half-written pointer or stick.
#include "input/input.h"

#include "runtime/runtime.h"

#include <stdio.h>

#include <atomic>
#include <thread>

// ---- the runtime calls input.cpp makes ----

static std::atomic<uint64_t> input_race_ticks{1000};
uint64_t time_base(void) { return input_race_ticks.fetch_add(977, std::memory_order_relaxed); }
bool guest_range_is_ram(uint32_t, uint64_t) { return false; }
extern "C" {
const title_record *title = nullptr;
}

// ---- the race ----

#define INPUT_RACE_ROUNDS 20000

static std::atomic<bool> input_race_torn{false};

static void input_race_keys(void) {
    for (int i = 0; i < INPUT_RACE_ROUNDS; i++) {
        input_hold(0, INPUT_BUTTON_A, i & 1);
        float v = (float)(i % 100) / 100.0f;
        input_pointer(0, v, v);
        input_stick(0, -v, -v);
        if (i % 500 == 0)
            input_shake(0);
        input_board_nudge(v, -v);
        if (i % 1000 == 0)
            input_board_toggle();
    }
}

static void input_race_pads(void) {
    const float still[3] = {0, 0, 1};
    for (int i = 0; i < INPUT_RACE_ROUNDS; i++) {
        input_pad_buttons(0, (uint32_t)i & 0xFFFF);
        input_pad_sampled(0);
        input_gyro(0, still);
        input_battery(0, (float)(i % 10) / 10.0f);
        if (i % 100 == 0)
            input_run_command("p1 press home");
    }
}

static void input_race_reader(void) {
    input_snapshot_record state;
    input_statistics stats;
    double loads[4];
    for (int i = 0; i < INPUT_RACE_ROUNDS; i++) {
        input_snapshot(0, &state);
        if (state.pointer_x != state.pointer_y || state.stick_lx != state.stick_ly)
            input_race_torn = true;
        input_board_now(loads);
        (void)input_buttons(0);
        if (i % 1000 == 0)
            input_stats(&stats, 0);
    }
}

int main(void) {
    input_init();
    std::thread keys(input_race_keys), pads(input_race_pads), reader(input_race_reader);
    keys.join();
    pads.join();
    reader.join();
    if (input_race_torn) {
        fprintf(stderr, "input race: a snapshot saw a half-written pointer or stick\n");
        return 1;
    }
    fprintf(stderr, "input race: %d rounds of two writers and a reader, no tearing\n", INPUT_RACE_ROUNDS);
    return 0;
}
