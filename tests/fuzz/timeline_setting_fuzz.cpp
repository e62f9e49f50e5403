// Fuzzes the SKERRY_TIMELINE parser: any text (as the environment gives it, ending in a zero).
#include "launcher/launcher.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text((const char *)data, size);
    timeline_setting setting;
    if (timeline_parse_setting(text.c_str(), &setting) && strlen(setting.path) >= sizeof setting.path)
        __builtin_trap();
    return 0;
}
