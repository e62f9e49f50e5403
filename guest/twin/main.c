/* The twin program: runs every twin kernel interpreted and reports each result through native code. */
#include "kit.h"
#include "twin.h"

KIT_NATIVE_STUB(void, native_twin_result, (const char *name, u32 high, u32 low))

int main(void) {
    for (int i = 0; i < twin_kernel_count; i++) {
        uint64_t result = twin_kernels[i].run();
        native_twin_result(twin_kernels[i].name, (u32)(result >> 32), (u32)result);
    }
    return 0;
}
