// The native side of the non-local jump program: reports, a native function between a setjmp and
// its longjmp, and readings of the host's stack and memory.
#include "kit_native.h"

#include <stdint.h>

extern "C" void native_nonlocal_report(void) {
    fputs("nonlocal: ", stderr);
    print_guest_text(kit_arg(0));
    fprintf(stderr, " %08x\n", kit_arg(1));
}

// Calls guest code at kit_arg(0) with kit_arg(1), with a return address inside itself, and returns
// the guest's r3 plus one. `frame_bytes` of guest stack frame of its own, as a translated function
// that calls has (0: none, as the runtime's own services).
static void nonlocal_call_guest(uint32_t stub, uint32_t frame_bytes) {
    processor_state *state = cpu();
    uint32_t function = kit_arg(0), saved_lr = state->lr, r1 = state->gpr[1];
    if (frame_bytes) {
        state->gpr[1] = r1 - frame_bytes;
        guest_write32(r1 - frame_bytes, r1); // the back chain
    }
    state->gpr[3] = kit_arg(1);
    state->lr = stub + 4;
    dispatch(function);
    state->gpr[1] = r1;
    state->lr = saved_lr;
    kit_return(state->gpr[3] + 1);
}

extern "C" void native_nonlocal_call_between(void) {
    static uint32_t stub = kit_guest_address("native_nonlocal_call_between");
    nonlocal_call_guest(stub, 32);
}

extern "C" void native_nonlocal_call_between_frameless(void) {
    static uint32_t stub = kit_guest_address("native_nonlocal_call_between_frameless");
    nonlocal_call_guest(stub, 0);
}

extern "C" void native_nonlocal_host_stack(void) { kit_return((uint32_t)(uintptr_t)__builtin_frame_address(0)); }

// The resident memory, in KiB, of the host stack this native code runs on (its mapping's Rss in
// /proc/self/smaps; 0 when it can't be read). Frames piling up on the stack would show here even
// where the stack pointer came back down; the process's other threads don't.
extern "C" void native_nonlocal_host_memory_kib(void) {
    uintptr_t here = (uintptr_t)__builtin_frame_address(0);
    unsigned long resident = 0;
    bool inside = false;
    FILE *file = fopen("/proc/self/smaps", "r");
    char line[512];
    while (file && fgets(line, sizeof line, file)) {
        unsigned long low, high, kib;
        if (sscanf(line, "%lx-%lx ", &low, &high) == 2)
            inside = here >= low && here < high;
        else if (inside && sscanf(line, "Rss: %lu kB", &kib) == 1)
            resident = kib;
    }
    if (file)
        fclose(file);
    kit_return((uint32_t)resident);
}
