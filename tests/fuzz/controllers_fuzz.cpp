// Fuzzes controllers.ini: any text (as the file gives it, up to its first zero byte) through the
// parser, the handler and the checks; a text that parses must leave settings that hold together.
#include "input/input.h"

#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text((const char *)data, size);
    char error[SETTINGS_MESSAGE_BYTES + 64];
    controllers_init();
    if (controllers_load_text(text.c_str(), error, sizeof error) != 0)
        return 0;
    const controllers_settings *settings = controllers_current();
    for (int control = 0; control < CONTROLLERS_CONTROLS; control++)
        if (settings->key_count[control] < 0 || settings->key_count[control] > CONTROLLERS_KEYS_PER_CONTROL)
            __builtin_trap();
    for (int p = 0; p < INPUT_PLAYERS; p++) {
        const controllers_player_settings *player = controllers_player(p);
        if (!(player->gyro_speed > 0 && player->gyro_speed <= 20) || player->pad_serial[CONTROLLERS_SERIAL_CHARS] != 0)
            __builtin_trap();
    }
    return 0;
}
