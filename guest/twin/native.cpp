// The twin program's native side: one line per kernel result, "twin: <name> <16 hex digits>".
#include "kit_native.h"

extern "C" void native_twin_result(void) {
    fputs("twin: ", stderr);
    print_guest_text(kit_arg(0));
    fprintf(stderr, " %08x%08x\n", kit_arg(1), kit_arg(2));
}
