// Fuzzes the settings file reader and the build output's line assembler with any bytes: the reader
// must leave a record whose text fields are terminated and whose volume is in range, whose saved
// text reads back to the same record; the assembler must hand on only lines that fit.
#include "launcher/launcher.h"

#include <string.h>

static void launcher_settings_fuzz_line(void *, const char *line) {
    if (strlen(line) >= LAUNCHER_OUTPUT_LINE_BYTES)
        __builtin_trap();
    int percent = -1, done = 0, total = 0;
    if (launcher_output_classify(line, &percent, &done, &total) == LAUNCHER_OUTPUT_LINE_PROGRESS &&
        (percent < 0 || percent > 100))
        __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    launcher_settings settings;
    launcher_settings_from_text((const char *)data, size, &settings);
    if (settings.volume < 0 || settings.volume > LAUNCHER_VOLUME_MOST ||
        memchr(settings.last_folder, 0, sizeof settings.last_folder) == nullptr)
        __builtin_trap();
    char text[8192], again_text[8192];
    size_t length = launcher_settings_text(&settings, text, sizeof text);
    launcher_settings again;
    launcher_settings_from_text(text, length, &again);
    if (length == 0 || launcher_settings_text(&again, again_text, sizeof again_text) != length ||
        memcmp(text, again_text, length) != 0)
        __builtin_trap();
    launcher_output output = {};
    launcher_output_take(&output, (const char *)data, size, launcher_settings_fuzz_line, nullptr);
    return 0;
}
