// The NAND program's native code: which table to run (NAND_CASE=hostile for the paths that try to
// leave the NAND, anything else for the save sequence) and the closing line. Every request itself
// goes from guest code through IPC to the file-system device.
#include "kit_native.h"

#include <stdlib.h>
#include <string.h>

extern "C" void native_nand_case(void) {
    const char *which = getenv("NAND_CASE");
    kit_return(which && strcmp(which, "hostile") == 0 ? 1 : 0);
}

extern "C" void native_nand_report(void) {
    fprintf(stderr, "nand: %u steps answered as the console does\n", kit_arg(0));
}
