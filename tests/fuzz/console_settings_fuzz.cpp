// Fuzzes reading keys from region settings text: the file comes from a NAND folder, so its lines,
// their lengths and what ends them are outside input. The text is unscrambled first, as the
// runtime reads it.
#include "ios/ios.h"

#include <stdint.h>
#include <string.h>

#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const char *const names[] = {"AREA", "MODEL", "VIDEO", "GAME", "A", "", "AREA=x"};
    std::vector<uint8_t> text(data, data + size);
    console_settings_scramble(text.data(), text.size(), 0x73B5DBFAu);
    for (const char *name : names) {
        char value[32];
        (void)console_settings_lookup(text.data(), text.size(), name, value, sizeof value);
        (void)console_settings_lookup(data, size, name, value, 1);
    }
    return 0;
}
