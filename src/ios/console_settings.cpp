// The console's region settings (setting.txt) and the WiiConnect24 user ID.
//
// The region settings are 256 bytes of "KEY=value\r\n" lines, scrambled: each byte is XORed with
// the low byte of a 32-bit key that rotates left by one bit after every byte, so the same
// operation unscrambles them. The key is the console's own (SKERRY_SETTING_KEY, hexadecimal, the
// console's value by default): games read the scrambled copy start-up places in low memory and
// unscramble it themselves, so another key only suits games that never do.
//
// console_settings_make writes the file for the disc's region:
//   1. a region file in the storage layer belongs to the console it was imported from and is
//      never rewritten, whatever the disc;
//   2. otherwise the file in the saves layer follows the disc: it is written when it is missing or
//      differs from what the disc's region calls for, and left alone when it already matches.
// IPL.E60 (60 Hz video on a PAL console) is set with it: on for the European row, off for others.
//
// Names fixed from outside: console_setting, console_settings_make, console_settings_raw and
// wc24_request_user_id (called by start-up, video set-up, ES, the hardware layer and the network).
//
// Threads: start-up (main thread, before the guest thread exists) and the guest thread.
#include "ios/ios.h"

#include "runtime/runtime.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define CONSOLE_SETTINGS_DEFAULT_KEY 0x73B5DBFAu
#define CONSOLE_SETTINGS_LINE_BYTES 64u
#define CONSOLE_SETTINGS_ID_EXISTS 0x01000000u
#define CONSOLE_SETTINGS_WC24_ID_AT 8u
#define CONSOLE_SETTINGS_WC24_COUNTER_AT 16u
#define CONSOLE_SETTINGS_WC24_STATE_AT 20u
#define CONSOLE_SETTINGS_WC24_FAILED 0xF0FFFFFFu
#define CONSOLE_SETTINGS_WC24_WRITE_FAILED 0xF0u
#define CONSOLE_SETTINGS_ID_MIX 0x00005A5AC3C35A5Aull    // whitens the 48-bit ID
#define CONSOLE_SETTINGS_ID_CHECK 0x633ull               // CRC-10: x^10 + x^9 + x^5 + x^4 + x + 1
#define CONSOLE_SETTINGS_ID_PAYLOAD_MASK 0x3FFFFFFFFFull // 38 bits

struct console_settings_row {
    const char *letters; // the disc region letters this row serves ("" for the rest)
    const char *area, *model, *code, *video, *game;
};

struct console_settings_state {
    int key_read; // -1 until SKERRY_SETTING_KEY is read
    uint32_t key;
};

static constinit console_settings_state console_settings = {.key_read = -1, .key = CONSOLE_SETTINGS_DEFAULT_KEY};

static const console_settings_row console_settings_rows[] = {
    {"EN", "USA", "RVL-001(USA)", "LU", "NTSC", "US"},
    {"JW", "JPN", "RVL-001(JPN)", "LJ", "NTSC", "JP"},
    {"KQT", "KOR", "RVL-001(KOR)", "LKH", "NTSC", "KR"},
    {"", "EUR", "RVL-001(EUR)", "LEH", "PAL", "EU"},
};

void console_settings_init(void) { console_settings = {.key_read = -1, .key = CONSOLE_SETTINGS_DEFAULT_KEY}; }

void console_settings_shutdown(void) { console_settings_init(); }

// ---- the scramble ----

uint32_t console_settings_key(void) {
    if (console_settings.key_read >= 0)
        return console_settings.key;
    console_settings.key_read = 1;
    console_settings.key = CONSOLE_SETTINGS_DEFAULT_KEY;
    const char *text = getenv("SKERRY_SETTING_KEY");
    if (!text || !*text)
        return console_settings.key;
    char *end = nullptr;
    unsigned long long value = strtoull(text, &end, 16);
    if (*end || value > 0xFFFFFFFFull || text[0] == '-')
        fprintf(stderr, "storage: SKERRY_SETTING_KEY=%s isn't a 32-bit hexadecimal number, so the console's own key is used\n", text);
    else
        console_settings.key = (uint32_t)value;
    return console_settings.key;
}

void console_settings_scramble(uint8_t *data, size_t length, uint32_t key) {
    for (size_t i = 0; i < length; i++) {
        data[i] ^= (uint8_t)key;
        key = key << 1 | key >> 31;
    }
}

// ---- the text ----

static const console_settings_row *console_settings_row_for(uint8_t letter) {
    for (const console_settings_row &row : console_settings_rows) {
        if (!row.letters[0] || (letter && strchr(row.letters, letter)))
            return &row;
    }
    return &console_settings_rows[3];
}

bool console_settings_text(uint8_t letter, uint8_t out[CONSOLE_SETTINGS_BYTES]) {
    const console_settings_row *row = console_settings_row_for(letter);
    memset(out, 0, CONSOLE_SETTINGS_BYTES);
    int length = snprintf((char *)out, CONSOLE_SETTINGS_BYTES,
                          "AREA=%s\r\nMODEL=%s\r\nDVD=0\r\nMPCH=0x7FFE\r\nCODE=%s\r\nSERNO=000000000\r\nVIDEO=%s\r\nGAME=%s\r\n",
                          row->area, row->model, row->code, row->video, row->game);
    return length > 0 && length < (int)CONSOLE_SETTINGS_BYTES;
}

bool console_settings_lookup(const uint8_t *text, size_t length, const char *name, char *out, size_t size) {
    char prefix[CONSOLE_SETTINGS_LINE_BYTES];
    int prefix_length = snprintf(prefix, sizeof prefix, "%s=", name);
    if (prefix_length <= 0 || (size_t)prefix_length >= sizeof prefix || size == 0)
        return false;
    size_t at = 0;
    while (at < length) {
        size_t end = at;
        while (end < length && text[end] != '\r' && text[end] != '\n' && text[end] != 0)
            end++;
        if (end - at >= (size_t)prefix_length && memcmp(text + at, prefix, (size_t)prefix_length) == 0) {
            size_t value = end - at - (size_t)prefix_length;
            if (value >= size)
                return false;
            memcpy(out, text + at + prefix_length, value);
            out[value] = 0;
            return true;
        }
        at = end + 1;
    }
    return false;
}

// ---- the file ----

// The first 256 bytes of the region file as the game sees it (saves layer first); false unless all
// 256 could be read.
bool console_settings_raw(uint8_t buffer[CONSOLE_SETTINGS_BYTES]) {
    int file = titles_open(CONSOLE_SETTINGS_PATH);
    if (file < 0)
        return false;
    bool read = titles_read_exactly(file, buffer, CONSOLE_SETTINGS_BYTES);
    close(file);
    return read;
}

bool console_setting(const char *name, char *out, size_t size) {
    uint8_t text[CONSOLE_SETTINGS_BYTES];
    if (!console_settings_raw(text))
        return false;
    console_settings_scramble(text, sizeof text, console_settings_key());
    return console_settings_lookup(text, sizeof text, name, out, size);
}

// True when the layer holds the region file with exactly these bytes.
static bool console_settings_layer_holds(const nand_layer *layer, const uint8_t *bytes) {
    nand_path path;
    uint8_t *data = nullptr;
    uint64_t size = 0;
    if (!nand_layer_exists(layer) || !nand_path_parse(CONSOLE_SETTINGS_PATH, &path) ||
        !nand_read_whole(layer, path.relative, CONSOLE_SETTINGS_BYTES, &data, &size))
        return false;
    bool same = size == CONSOLE_SETTINGS_BYTES && memcmp(data, bytes, CONSOLE_SETTINGS_BYTES) == 0;
    free(data);
    return same;
}

void console_settings_make(uint8_t letter) {
    nand_path path;
    if (!nand_path_parse(CONSOLE_SETTINGS_PATH, &path) || nand_kind_of(&files_storage, &path, nullptr) != NAND_NONE)
        return; // a real console's file (rule 1)
    const console_settings_row *row = console_settings_row_for(letter);
    if (!files_system_setting_set("IPL.E60", strcmp(row->area, "EUR") == 0 ? 1 : 0) &&
        files_kind("/shared2/sys/SYSCONF", nullptr) != NAND_NONE)
        fprintf(stderr, "storage: couldn't set IPL.E60 in SYSCONF\n");
    uint8_t bytes[CONSOLE_SETTINGS_BYTES];
    if (!console_settings_text(letter, bytes))
        return;
    console_settings_scramble(bytes, sizeof bytes, console_settings_key());
    if (console_settings_layer_holds(&files_saves, bytes))
        return;
    if (files_make_parents(CONSOLE_SETTINGS_PATH) && files_write_whole(CONSOLE_SETTINGS_PATH, bytes, sizeof bytes))
        fprintf(stderr, "storage: setting.txt made for a %s console\n", row->area);
    else
        fprintf(stderr, "storage: couldn't make %s in the save folder\n", CONSOLE_SETTINGS_PATH);
}

// ---- the WiiConnect24 user ID ----
//
// The ID is 48 bits: a 38-bit payload (the area number in 3 bits, the model in 1, the low 29 bits
// of the console's device ID, the settings file's 5-bit counter), then the payload's 10 CRC-10 check
// bits (polynomial 0x633), all XORed with a fixed 48-bit pattern so that IDs of neighbouring
// consoles don't look alike. This is the runtime's own derivation: no service checks it any more.

// The console's area number for an AREA value (Japan 0, America 1, Europe 2, Korea 6).
static uint32_t console_settings_area_number(const char *area) {
    static const struct {
        const char *area;
        uint32_t number;
    } areas[] = {{"JPN", 0}, {"USA", 1}, {"EUR", 2}, {"AUS", 3}, {"BRA", 4}, {"TWN", 5}, {"KOR", 6}, {"HKG", 7}};
    for (const auto &entry : areas) {
        if (strcmp(area, entry.area) == 0)
            return entry.number;
    }
    return 2;
}

// The model bit: 1 for a retail console ("RVL"), 0 for any other.
static uint32_t console_settings_model_number(const char *model) { return strncmp(model, "RVL", 3) == 0 ? 1 : 0; }

uint64_t console_settings_id_check(uint64_t payload) {
    uint64_t remainder = (payload & CONSOLE_SETTINGS_ID_PAYLOAD_MASK) << 10;
    for (int bit = 47; bit >= 10; bit--) {
        if (remainder >> bit & 1)
            remainder ^= CONSOLE_SETTINGS_ID_CHECK << (bit - 10);
    }
    return remainder & 0x3FF;
}

uint64_t console_settings_user_id(const char *area, const char *model, uint32_t counter) {
    uint64_t payload = (uint64_t)(console_settings_area_number(area) & 7) << 35 |
                       (uint64_t)console_settings_model_number(model) << 34 | (uint64_t)(ES_DEVICE_ID & 0x1FFFFFFFu) << 5 |
                       (counter & 0x1F);
    return (payload << 10 | console_settings_id_check(payload)) ^ CONSOLE_SETTINGS_ID_MIX;
}

static void console_settings_user_id_reply(uint8_t *reply, uint32_t result, uint64_t id, uint32_t state) {
    write_be32(reply, result);
    write_be32(reply + 4, (uint32_t)(id >> 32));
    write_be32(reply + 8, (uint32_t)id);
    write_be32(reply + 12, state);
}

int32_t wc24_request_user_id(uint8_t reply[WC24_USER_ID_REPLY_BYTES]) {
    uint8_t settings[SYSTEM_FILES_WC24_SETTINGS_BYTES];
    console_settings_user_id_reply(reply, CONSOLE_SETTINGS_WC24_FAILED, 0, 0);
    int file = titles_open(SYSTEM_FILES_WC24_SETTINGS);
    bool read = file >= 0 && titles_read_exactly(file, settings, sizeof settings);
    if (file >= 0)
        close(file);
    if (!read)
        return (int32_t)CONSOLE_SETTINGS_WC24_FAILED;
    uint32_t state = read_be32(settings + CONSOLE_SETTINGS_WC24_STATE_AT);
    uint64_t id = (uint64_t)read_be32(settings + CONSOLE_SETTINGS_WC24_ID_AT) << 32 | read_be32(settings + CONSOLE_SETTINGS_WC24_ID_AT + 4);
    int32_t result = state == CONSOLE_SETTINGS_ID_EXISTS ? WC24_ID_EXISTS : WC24_ID_NOT_MADE;
    if (state == 0) {
        char area[16], model[32];
        if (!console_setting("AREA", area, sizeof area) || !console_setting("MODEL", model, sizeof model)) {
            console_settings_user_id_reply(reply, (uint32_t)-1, 0, 0);
            return -1;
        }
        uint32_t counter = read_be32(settings + CONSOLE_SETTINGS_WC24_COUNTER_AT);
        id = console_settings_user_id(area, model, counter);
        state = CONSOLE_SETTINGS_ID_EXISTS;
        write_be32(settings + CONSOLE_SETTINGS_WC24_ID_AT, (uint32_t)(id >> 32));
        write_be32(settings + CONSOLE_SETTINGS_WC24_ID_AT + 4, (uint32_t)id);
        write_be32(settings + CONSOLE_SETTINGS_WC24_STATE_AT, state);
        system_files_seal_wc24_settings(settings, sizeof settings);
        bool written = files_write_whole(SYSTEM_FILES_WC24_SETTINGS, settings, sizeof settings) &&
                       files_write_whole(SYSTEM_FILES_WC24_BACKUP, settings, sizeof settings);
        result = written ? IOS_OK : (int32_t)CONSOLE_SETTINGS_WC24_WRITE_FAILED;
        if (written)
            fprintf(stderr, "wc24: made this console's user ID\n");
    }
    console_settings_user_id_reply(reply, (uint32_t)result, id, state);
    return result;
}
