/* Faults: what the interpreter does with code it cannot run. KIT_FAULT (read by native code)
   chooses: 1 an unknown instruction, 2 a call to an address outside guest RAM. */
#include "kit.h"

KIT_NATIVE_STUB(u32, native_faults_which, (void))

int main(void) {
    switch (native_faults_which()) {
    case 1:
        __asm__ volatile(".long 0x00000000");
        break;
    case 2:
        ((void (*)(void))0x70000000)();
        break;
    default:
        break;
    }
    native_kit_print("faults: nothing went wrong");
    return 0;
}
