// Fuzzes the input model's text commands (the control pipe's lines): any text, on a model whose
// numbers must stay finite whatever the commands said.
#include "input/input.h"

#include "runtime/runtime.h"

#include <math.h>

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool started = false;
    if (!started) {
        time_init();
        time_start();
        started = true;
    }
    input_init();
    std::string text((const char *)data, size);
    input_run_command(text.c_str());
    for (int p = 0; p < INPUT_PLAYERS; p++) {
        input_snapshot_record state;
        input_snapshot(p, &state);
        const float *numbers = &state.pointer_x;
        for (int i = 0; i < 18; i++)
            if (!isfinite(numbers[i]))
                __builtin_trap();
    }
    double loads[4];
    input_board_now(loads);
    for (double load : loads)
        if (!isfinite(load))
            __builtin_trap();
    return 0;
}
