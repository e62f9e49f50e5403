// Fuzzes looking up system settings in a SYSCONF image: item offsets, types and name lengths all
// come from the file.
#include "ios/ios.h"

#include <stdint.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const char *const names[] = {"IPL.AR", "IPL.CB", "IPL.CD", "IPL.NIK", "BT.BAR", "A", ""};
    uint8_t value[8];
    for (const char *name : names) {
        (void)files_system_setting_from(data, size, name, value, sizeof value);
        (void)files_system_setting_from(data, size, name, value, 1);
    }
    return 0;
}
