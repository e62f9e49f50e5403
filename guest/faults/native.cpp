// Faults' native side: which fault to make, from KIT_FAULT.
#include "kit_native.h"

#include <stdlib.h>

extern "C" void native_faults_which(void) {
    const char *which = getenv("KIT_FAULT");
    kit_return(which ? (uint32_t)atoi(which) : 0);
}
