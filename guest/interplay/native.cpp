// Interplay's native side: a native function that calls guest code through dispatch, as translated
// code does for a call it cannot resolve statically, and a plain one.
#include "kit_native.h"

// Runs guest code at kit_arg(0) with kit_arg(1) in r3; returns its r3 plus one. Like a translated
// function, it keeps its own LR and passes the guest a return address of its own (inside the stub).
extern "C" void native_interplay_call_guest(void) {
    static uint32_t stub = kit_guest_address("native_interplay_call_guest");
    uint32_t function = kit_arg(0), saved_lr = cpu()->lr;
    cpu()->gpr[3] = kit_arg(1);
    cpu()->lr = stub + 4;
    dispatch(function);
    cpu()->lr = saved_lr;
    kit_return(cpu()->gpr[3] + 1);
}

extern "C" void native_interplay_twice(void) { kit_return(kit_arg(0) * 2); }
