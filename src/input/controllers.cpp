// Controller settings: controllers.ini, read once at start.
//
// The file says which host device drives which of the four players (keyboard, mouse, gamepads),
// what is plugged into each simulated remote, how gamepads move the pointer, whether the simulated
// Balance Board takes the keyboard, how real Wii Remotes are used ([remotes] mode), and which keys
// drive the keyboard player's 29 controls. A missing file is written with every setting present
// but commented out at its default, so the file documents itself.
//
// controllers_start: path (SKERRY_CONTROLLERS or "controllers.ini") -> read, or create with the
// default text and read -> parse over the defaults -> check that the keyboard and the mouse each
// drive at most one player -> apply (SKERRY_REMOTES unless set, the board, connections,
// attachments, SKERRY_ATTACHMENT). Any failure stops the program with the file's path, the line
// when known, and the message.
//
// Invariants:
//   1. A parse works on a copy of the defaults and takes effect only when the whole text and both
//      uniqueness checks passed: there is no partial application.
//   2. A pad serial number reaches the player whole (up to 63 characters); a longer one is an error
//      on its line, never cut.
//   3. An existing file is never overwritten: the defaults are written only to a file created new.
//
// Key codes are GLFW's (the window hands them over as they come).
//
// Threads: controllers_start and the parse run on the main thread at start; afterwards the
// settings are only read (main thread: keys and mouse; the gamepad poll).
#include "input/input.h"

#include "runtime/runtime.h"

#include <assert.h>
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// Largest file accepted. controllers_read asks for one byte more than this, so an overlong file is
// caught, and controllers_start's buffer holds that byte plus a terminator.
#define CONTROLLERS_FILE_BYTES 65535
// GLFW's code for F1. f2 to f12 follow it one apart, so "f3" maps to 292 and "f12" to 301.
#define CONTROLLERS_KEY_F1 290
// Key names "f1" to "f12" are accepted. The four-byte buffer in controllers_key_named fits "f12"
// and its terminator.
#define CONTROLLERS_FUNCTION_KEYS 12

// Names of the 29 controls, indexed by control number. They are the setting names in [keys], the
// text controllers_control_name hands out, and the order controllers_default_text writes them in.
// controllers_default_keys must follow the same order.
static const char *const controllers_control_names[CONTROLLERS_CONTROLS] = {
    "up", "down", "left", "right", "a", "b", "one", "two", "plus", "minus", "home", "l", "r", "zl", "zr", "c", "z",
    "stick_up", "stick_down", "stick_left", "stick_right", "shake", "next_attachment", "motionplus", "board",
    "lean_left", "lean_right", "lean_forward", "lean_back",
};

// Default key names, one per control in controllers_control_names order. Some keys drive more than
// one control: "c" is both r and c, "z" both zl and z, and "a" both stick_left and lean_left. Each
// name must be accepted by controllers_key_named, or the assert in controllers_fill_defaults
// fails.
static const char *const controllers_default_keys[CONTROLLERS_CONTROLS] = {
    "up", "down", "left", "right", "enter", "backspace", "1", "2", "equal", "minus", "h", "x", "c", "z", "v",
    "c",  "z",    "w",    "s",     "a",     "d",         "q", "f2", "f3",  "space", "a", "d", "w", "s",
};

// Named keys and their GLFW key codes.
static const struct {
    const char *name;
    int code;
} controllers_named_keys[] = {
    {"up", 265},          {"down", 264},           {"left", 263},          {"right", 262},
    {"enter", 257},       {"backspace", 259},      {"space", 32},          {"tab", 258},
    {"escape", 256},      {"home_key", 268},       {"end", 269},           {"minus", 45},
    {"equal", 61},        {"comma", 44},           {"period", 46},         {"slash", 47},
    {"semicolon", 59},    {"apostrophe", 39},      {"left_bracket", 91},   {"right_bracket", 93},
    {"backslash", 92},    {"grave", 96},           {"left_shift", 340},    {"right_shift", 344},
    {"left_control", 341}, {"right_control", 345}, {"left_alt", 342},      {"right_alt", 346},
    {"insert", 260},      {"delete", 261},         {"page_up", 266},       {"page_down", 267},
};

// The values accepted for a player's recenter setting, matched whole and case-sensitively. "none"
// is one of them.
static const char *const controllers_recenter_buttons[] = {
    "a", "b", "x", "y", "l", "r", "zl", "zr", "plus", "minus", "home", "capture", "left_stick", "right_stick",
    "dpad_up", "dpad_down", "dpad_left", "dpad_right", "none",
};

// The live settings. They start zeroed, so loaded is 0 until controllers_fill_defaults runs,
// either from controllers_init or lazily from controllers_get.
static constinit controllers_settings controllers = {};

// ---- defaults and queries ----

static void controllers_fill_defaults(controllers_settings *settings) {
    *settings = {};
    // Marks the record as filled, which stops controllers_get from refilling it and wiping later
    // changes.
    settings->loaded = 1;
    for (int p = 0; p < INPUT_PLAYERS; p++) {
        controllers_player_settings *player = &settings->players[p];
        // Only player 1 gets the keyboard and the mouse, so the defaults alone pass the one-player
        // checks in controllers_load_text.
        player->source = p == 0 ? CONTROLLERS_SOURCE_KEYBOARD | CONTROLLERS_SOURCE_MOUSE | CONTROLLERS_SOURCE_PAD
                                : CONTROLLERS_SOURCE_PAD;
        player->attachment = INPUT_ATTACHMENT_NUNCHUK;
        // Player 1's pointer follows the mouse and the gyro; other players follow only the gyro.
        player->pointer = p == 0 ? CONTROLLERS_POINTER_MOUSE | CONTROLLERS_POINTER_GYRO : CONTROLLERS_POINTER_GYRO;
        player->gyro_speed = 1.0f;
        snprintf(player->recenter, sizeof player->recenter, "right_stick");
    }
    // 1 means the keyboard drives the board and 0 means none, matching what the [board] handler
    // stores.
    settings->board_source = 1;
    snprintf(settings->remotes_mode, sizeof settings->remotes_mode, "auto");
    // Each control starts with exactly one key. The [[maybe_unused]] keeps builds where assert
    // compiles away free of warnings.
    for (int control = 0; control < CONTROLLERS_CONTROLS; control++) {
        [[maybe_unused]] bool known = controllers_key_named(controllers_default_keys[control], &settings->keys[control][0]);
        assert(known); // every default key is a key name
        settings->key_count[control] = 1;
    }
}

// Resets to the defaults, dropping anything loaded from a file or bound since.
void controllers_init(void) { controllers_fill_defaults(&controllers); }

// Every query goes through here, so a query made before init or start sees the defaults rather
// than zeroes.
static const controllers_settings *controllers_get(void) {
    if (!controllers.loaded)
        controllers_fill_defaults(&controllers);
    return &controllers;
}

const controllers_settings *controllers_current(void) { return controllers_get(); }

// An index out of range falls back to player 1's record instead of returning null.
const controllers_player_settings *controllers_player(int player) {
    return &controllers_get()->players[player >= 0 && player < INPUT_PLAYERS ? player : 0];
}

// Gives the lowest-numbered player whose source shares any bit with `source`, or -1 when none
// does. Once a load has succeeded, at most one player holds the keyboard and at most one the
// mouse, so "first" means "only".
static int controllers_first_player_with(const controllers_settings *settings, int source) {
    for (int p = 0; p < INPUT_PLAYERS; p++)
        if (settings->players[p].source & source)
            return p;
    return -1;
}

int controllers_keyboard_player(void) { return controllers_first_player_with(controllers_get(), CONTROLLERS_SOURCE_KEYBOARD); }
int controllers_mouse_player(void) { return controllers_first_player_with(controllers_get(), CONTROLLERS_SOURCE_MOUSE); }

// Checks the range itself, so an invalid player reads as not pointing, where controllers_player
// would fall back to player 1.
bool controllers_mouse_points(int player) {
    return player >= 0 && player < INPUT_PLAYERS && (controllers_player(player)->pointer & CONTROLLERS_POINTER_MOUSE);
}

int controllers_board(void) { return controllers_get()->board_source; }

// Fills `out` with each control bound to `key`, in control order, and stops at `max`. A key listed
// twice for one control counts once because of the break. Example: GLFW's C (67) under the
// defaults gives r (12) and c (15), so the count is 2. CONTROLLERS_KEY_NONE never matches, so a
// control bound to "none" is never triggered.
int controllers_controls_for(int key, int *out, int max) {
    const controllers_settings *settings = controllers_get();
    int count = 0;
    for (int control = 0; control < CONTROLLERS_CONTROLS && count < max; control++) {
        for (int k = 0; k < settings->key_count[control]; k++) {
            if (settings->keys[control][k] == key && key != CONTROLLERS_KEY_NONE) {
                out[count++] = control;
                break;
            }
        }
    }
    return count;
}

const char *controllers_control_name(int control) {
    return control >= 0 && control < CONTROLLERS_CONTROLS ? controllers_control_names[control] : "?";
}

// Exact, case-sensitive match; -1 for any other name.
static int controllers_control_named(const char *name) {
    for (int control = 0; control < CONTROLLERS_CONTROLS; control++)
        if (strcmp(name, controllers_control_names[control]) == 0)
            return control;
    return -1;
}

// ---- key names ----

bool controllers_key_named(const char *name, int *code) {
    // A single lowercase letter maps to its uppercase ASCII code, which is GLFW's code for that
    // letter: "w" gives 87. Uppercase names are not accepted.
    if (name[0] >= 'a' && name[0] <= 'z' && name[1] == 0) {
        *code = name[0] - 'a' + 'A';
        return true;
    }
    // A single digit maps to its own ASCII code, which is GLFW's code for it: "1" gives 49.
    if (name[0] >= '0' && name[0] <= '9' && name[1] == 0) {
        *code = name[0];
        return true;
    }
    if (strcmp(name, "none") == 0) {
        *code = CONTROLLERS_KEY_NONE;
        return true;
    }
    for (int f = 1; f <= CONTROLLERS_FUNCTION_KEYS; f++) {
        char function_key[4];
        snprintf(function_key, sizeof function_key, "f%d", f);
        if (strcmp(name, function_key) == 0) {
            *code = CONTROLLERS_KEY_F1 + f - 1;
            return true;
        }
    }
    for (const auto &key : controllers_named_keys) {
        if (strcmp(name, key.name) == 0) {
            *code = key.code;
            return true;
        }
    }
    return false;
}

// Checks every name before storing anything, so a bad list leaves the control's previous keys in
// place. A negative count from settings_list is reported as too many keys.
static bool controllers_bind_into(controllers_settings *settings, int control, const char *text, char *error,
                                  size_t size) {
    char items[CONTROLLERS_KEYS_PER_CONTROL][SETTINGS_ITEM_BYTES];
    int count = settings_list(text, items, CONTROLLERS_KEYS_PER_CONTROL);
    const char *name = controllers_control_name(control);
    if (count < 0) {
        snprintf(error, size, "%s takes at most %d keys", name, CONTROLLERS_KEYS_PER_CONTROL);
        return false;
    }
    int codes[CONTROLLERS_KEYS_PER_CONTROL];
    for (int i = 0; i < count; i++) {
        if (!controllers_key_named(items[i], &codes[i])) {
            snprintf(error, size,
                     "%s isn't a key: use a letter, a digit, f1 to f12, or a name such as enter, space or left_shift",
                     items[i]);
            return false;
        }
    }
    // Only `count` codes are copied. Slots beyond key_count keep stale values, but every reader
    // stops at key_count.
    memcpy(settings->keys[control], codes, sizeof codes[0] * (size_t)count);
    settings->key_count[control] = count;
    return true;
}

// Changes the live settings directly. No uniqueness check applies to keys.
bool bind_keys(int control, const char *text, char *error, size_t size) {
    if (control < 0 || control >= CONTROLLERS_CONTROLS) {
        snprintf(error, size, "%d isn't a control", control);
        return false;
    }
    // Fills the defaults first when nothing is loaded. Otherwise a later controllers_get would see
    // loaded still 0 and overwrite this binding with the defaults.
    controllers_get();
    return controllers_bind_into(&controllers, control, text, error, size);
}

// ---- the settings handler ----

static bool controllers_is_one_of(const char *value, const char *const *names, size_t count) {
    for (size_t i = 0; i < count; i++)
        if (strcmp(value, names[i]) == 0)
            return true;
    return false;
}

// Only the exact lowercase words are accepted. The result is stored as 1 or 0.
static bool controllers_yes_no(const char *name, const char *value, int *out, char *message) {
    if (strcmp(value, "yes") != 0 && strcmp(value, "no") != 0) {
        snprintf(message, SETTINGS_MESSAGE_BYTES, "%s is yes or no", name);
        return false;
    }
    *out = value[0] == 'y';
    return true;
}

// One item of a source list; false with a message for an unknown or overlong one.
static bool controllers_source_item(controllers_player_settings *player, const char *item, char *message) {
    // Each item ORs its bit in, so a list such as "keyboard, pad" builds up the whole source.
    if (strcmp(item, "keyboard") == 0) {
        player->source |= CONTROLLERS_SOURCE_KEYBOARD;
    } else if (strcmp(item, "mouse") == 0) {
        player->source |= CONTROLLERS_SOURCE_MOUSE;
    } else if (strcmp(item, "pad") == 0) {
        player->source |= CONTROLLERS_SOURCE_PAD;
    } else if (strncmp(item, "pad:", 4) == 0 && item[4]) {
        // Too long a serial is refused rather than cut, which keeps invariant 2.
        if (strlen(item + 4) > CONTROLLERS_SERIAL_CHARS) {
            snprintf(message, SETTINGS_MESSAGE_BYTES, "a pad's serial number has at most %d characters",
                     CONTROLLERS_SERIAL_CHARS);
            return false;
        }
        player->source |= CONTROLLERS_SOURCE_PAD;
        // When several pad:<serial> items appear, the last one's serial is the one kept.
        snprintf(player->pad_serial, sizeof player->pad_serial, "%s", item + 4);
    } else if (strcmp(item, "none") != 0) {
        snprintf(message, SETTINGS_MESSAGE_BYTES, "source is keyboard, mouse, pad, pad:<serial number> or none, not %.160s",
                 item);
        return false;
    }
    return true;
}

static bool controllers_set_source(controllers_player_settings *player, const char *value, char *message) {
    char items[CONTROLLERS_LIST_ITEMS][SETTINGS_ITEM_BYTES];
    int count = settings_list(value, items, CONTROLLERS_LIST_ITEMS);
    if (count < 0) {
        snprintf(message, SETTINGS_MESSAGE_BYTES, "source is keyboard, mouse, pad, pad:<serial number> or none, not %.160s",
                 value);
        return false;
    }
    // Clears the source before the items are applied, so a new list replaces the default instead
    // of adding to it. A failure partway leaves a half-built player, but only in the parse copy,
    // which controllers_load_text then discards.
    player->source = 0;
    player->pad_serial[0] = 0; // the serial is part of the source a new list replaces
    for (int i = 0; i < count; i++)
        if (!controllers_source_item(player, items[i], message))
            return false;
    return true;
}

static bool controllers_set_pointer(controllers_player_settings *player, const char *value, char *message) {
    static const char *const names[] = {"mouse", "gyro", "stick"};
    char items[CONTROLLERS_LIST_ITEMS][SETTINGS_ITEM_BYTES];
    int count = settings_list(value, items, CONTROLLERS_LIST_ITEMS);
    if (count < 0) {
        snprintf(message, SETTINGS_MESSAGE_BYTES, "pointer is mouse, gyro, stick or none, not %.160s", value);
        return false;
    }
    int bits = 0;
    // Each name's bit is 1 shifted by its index in `names`: mouse is 1, gyro 2, stick 4. For
    // example, "mouse, stick" gives 5, and "none" adds 0.
    for (int i = 0; i < count; i++) {
        int which = 0;
        while (which < 3 && strcmp(items[i], names[which]) != 0)
            which++;
        if (which == 3 && strcmp(items[i], "none") != 0) {
            snprintf(message, SETTINGS_MESSAGE_BYTES, "pointer is mouse, gyro, stick or none, not %.160s", items[i]);
            return false;
        }
        bits |= which < 3 ? 1 << which : 0;
    }
    player->pointer = bits;
    return true;
}

static bool controllers_set_gyro_speed(controllers_player_settings *player, const char *value, char *message) {
    char *end = nullptr;
    errno = 0;
    float speed = strtof(value, &end);
    // Rejects text with no number (end == value) and text with anything after the number (*end).
    // It also rejects values outside (0, 20]. A NaN fails the range test, and "1.5x" fails on the
    // trailing text.
    if (end == value || *end || !(speed > 0 && speed <= 20)) {
        snprintf(message, SETTINGS_MESSAGE_BYTES, "gyro_speed is a number above 0, up to 20");
        return false;
    }
    player->gyro_speed = speed;
    return true;
}

static bool controllers_player_setting(controllers_player_settings *player, const char *name, const char *value,
                                       char *message) {
    if (strcmp(name, "source") == 0)
        return controllers_set_source(player, value, message);
    if (strcmp(name, "attachment") == 0) {
        int type = input_attachment_named(value);
        if (type < 0)
            snprintf(message, SETTINGS_MESSAGE_BYTES, "attachment is none, nunchuk or classic");
        else
            player->attachment = type;
        return type >= 0;
    }
    if (strcmp(name, "motionplus") == 0)
        return controllers_yes_no(name, value, &player->motionplus, message);
    if (strcmp(name, "sideways") == 0)
        return controllers_yes_no(name, value, &player->sideways, message);
    if (strcmp(name, "pointer") == 0)
        return controllers_set_pointer(player, value, message);
    if (strcmp(name, "gyro_speed") == 0)
        return controllers_set_gyro_speed(player, value, message);
    // The value is copied only after it matches the list, so recenter always holds one of
    // controllers_recenter_buttons.
    if (strcmp(name, "recenter") == 0) {
        size_t count = sizeof controllers_recenter_buttons / sizeof controllers_recenter_buttons[0];
        if (controllers_is_one_of(value, controllers_recenter_buttons, count)) {
            snprintf(player->recenter, sizeof player->recenter, "%s", value);
            return true;
        }
        snprintf(message, SETTINGS_MESSAGE_BYTES,
                 "recenter is a controller button: a, b, x, y, l, r, zl, zr, plus, minus, home, capture, left_stick, "
                 "right_stick, a dpad_ direction, or none");
        return false;
    }
    snprintf(message, SETTINGS_MESSAGE_BYTES,
             "a player's settings are source, attachment, motionplus, sideways, pointer, gyro_speed and recenter");
    return false;
}

// The player of a section "player1" to "player4"; -1 for any other section.
static int controllers_player_section(const char *section) {
    // Matches exactly one digit from 1 to INPUT_PLAYERS with nothing after it. "player3" gives 2,
    // while "player0" and "player10" give -1.
    bool player = strncmp(section, "player", 6) == 0 && section[6] >= '1' && section[6] <= '0' + INPUT_PLAYERS &&
                  section[7] == 0;
    return player ? section[6] - '1' : -1;
}

// The settings_parse callback. `context` is the parse copy from controllers_load_text, never the
// live settings. A false return carries its message in `message`.
static bool controllers_handle(void *context, const char *section, const char *name, const char *value,
                               char *message) {
    controllers_settings *settings = (controllers_settings *)context;
    int player = controllers_player_section(section);
    if (player >= 0)
        return controllers_player_setting(&settings->players[player], name, value, message);
    if (strcmp(section, "remotes") == 0) {
        static const char *const modes[] = {"auto", "real", "simulated", "loopback"};
        // In [remotes], a wrong name and a wrong value get the same message.
        if (strcmp(name, "mode") == 0 && controllers_is_one_of(value, modes, 4)) {
            snprintf(settings->remotes_mode, sizeof settings->remotes_mode, "%s", value);
            return true;
        }
        snprintf(message, SETTINGS_MESSAGE_BYTES, "[remotes] has mode = auto, real, simulated or loopback");
        return false;
    }
    if (strcmp(section, "board") == 0) {
        // The [board] section accepts only "source"; keyboard stores 1 and none stores 0.
        bool known = strcmp(name, "source") == 0 && (!strcmp(value, "keyboard") || !strcmp(value, "none"));
        if (known)
            settings->board_source = strcmp(value, "keyboard") == 0;
        else
            snprintf(message, SETTINGS_MESSAGE_BYTES, "[board] has source = keyboard or none");
        return known;
    }
    if (strcmp(section, "keys") == 0) {
        int control = controllers_control_named(name);
        if (control >= 0)
            return controllers_bind_into(settings, control, value, message, SETTINGS_MESSAGE_BYTES);
        // The %.100s cap keeps an overlong name from crowding out the rest of the message.
        snprintf(message, SETTINGS_MESSAGE_BYTES, "%.100s isn't a control: they're listed in the file the console writes",
                 name);
        return false;
    }
    snprintf(message, SETTINGS_MESSAGE_BYTES, "the sections are [remotes], [player1] to [player%d], [board] and [keys]",
             INPUT_PLAYERS);
    return false;
}

// ---- parsing a whole text ----

static bool controllers_one_player_has(const controllers_settings *settings, int source, const char *what, char *error,
                                       size_t size) {
    int players = 0;
    for (int p = 0; p < INPUT_PLAYERS; p++)
        players += (settings->players[p].source & source) != 0;
    if (players < 2)
        return true;
    snprintf(error, size, "only one player can have the %s", what);
    return false;
}

// Returns 0 on success, the failing line number from settings_parse, or -1 when a one-player check
// fails; a check failure has no line. The copy is static, so a whole settings record is never
// built on the stack.
int controllers_load_text(const char *text, char *error, size_t size) {
    static controllers_settings parsed;
    controllers_fill_defaults(&parsed);
    int line = settings_parse(text, controllers_handle, &parsed, error, size);
    if (line != 0)
        return line;
    // The checks run on the merged result. "[player2] source = keyboard" on its own therefore
    // fails, because player 1's default still holds the keyboard; player 1's source has to change
    // as well.
    if (!controllers_one_player_has(&parsed, CONTROLLERS_SOURCE_KEYBOARD, "keyboard", error, size) ||
        !controllers_one_player_has(&parsed, CONTROLLERS_SOURCE_MOUSE, "mouse", error, size))
        return -1;
    // The only place a parse reaches the live settings, and it replaces them whole.
    controllers = parsed;
    return 0;
}

// ---- the default text ----

static void controllers_append(char *text, size_t size, size_t *used, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
// Appends printf-style output after `used`. When the output would not fit, vsnprintf truncates it
// and `used` stops at size - 1. Every later append then has one byte left and writes only the
// terminator. Example: with size 8192 and used 8190, a five-character write leaves used at 8191. A
// negative return leaves `used` unchanged.
static void controllers_append(char *text, size_t size, size_t *used, const char *format, ...) {
    va_list arguments;
    va_start(arguments, format);
    int wrote = vsnprintf(text + *used, size - *used, format, arguments);
    va_end(arguments);
    if (wrote > 0)
        *used = *used + (size_t)wrote < size ? *used + (size_t)wrote : size - 1;
}

static const char controllers_header[] =
    "# Skerry's controllers. Every setting is shown at its default, after a #. To change\n"
    "# one, take its # away and edit it. The environment variables SKERRY_REMOTES and\n"
    "# SKERRY_ATTACHMENT, when set, win over [remotes] mode and player 1's attachment.\n"
    "\n[remotes]\n"
    "# Real Wii Remotes and Balance Boards: auto takes real ones as they link and simulates\n"
    "# the rest; real, simulated or loopback.\n"
    "# mode = auto\n";

// The two %s are the source and the pointer. controllers_default_text passes values that must
// match controllers_fill_defaults, so that removing a # changes nothing.
static const char controllers_player1_text[] =
    "# What drives this player: keyboard, mouse, pad (the next controller to connect),\n"
    "# pad:<serial number> (that one controller), or none. Several, with commas.\n"
    "# source = %s\n"
    "# What's plugged into the remote: none, nunchuk or classic. F2 changes it while playing.\n"
    "# attachment = nunchuk\n"
    "# A Wii MotionPlus between the remote and its attachment, for the games that use one: yes or no. F3 changes it.\n"
    "# motionplus = no\n"
    "# A controller held sideways, as a Wii Remote alone is in some games: yes or no.\n"
    "# sideways = no\n"
    "# What moves the pointer: mouse, gyro, stick (a controller's right stick) or none.\n"
    "# pointer = %s\n"
    "# How fast the gyro moves the pointer, and the button that brings it back to the middle.\n"
    "# gyro_speed = 1.0\n# recenter = right_stick\n";

static const char controllers_other_player_text[] = "# source = %s\n"
                                                    "# attachment = nunchuk\n"
                                                    "# motionplus = no\n"
                                                    "# sideways = no\n"
                                                    "# pointer = %s\n"
                                                    "# gyro_speed = 1.0\n# recenter = right_stick\n";

// The %d is the number of keys a control can take.
static const char controllers_board_and_keys[] =
    "\n[board]\n# The simulated Balance Board, in games made for one: keyboard, or none.\n# source = keyboard\n"
    "\n[keys]\n# The keyboard's controls, for the player it drives, and their keys: letters, digits,\n"
    "# f1 to f12, up, down, left, right, enter, backspace, space, tab, escape, minus, equal,\n"
    "# left_shift and so on, or none. Up to %d keys each, with commas.\n";

// Rebuilds the same static buffer on each call and returns it. A second call overwrites the text a
// caller may still hold.
const char *controllers_default_text(void) {
    static char text[8192];
    size_t used = 0;
    text[0] = 0;
    controllers_append(text, sizeof text, &used, "%s", controllers_header);
    // Sections are numbered from 1, the form controllers_player_section parses.
    for (int p = 1; p <= INPUT_PLAYERS; p++) {
        controllers_append(text, sizeof text, &used, "\n[player%d]\n", p);
        if (p == 1)
            controllers_append(text, sizeof text, &used, controllers_player1_text, "keyboard, mouse, pad", "mouse, gyro");
        else
            controllers_append(text, sizeof text, &used, controllers_other_player_text, "pad", "gyro");
    }
    controllers_append(text, sizeof text, &used, controllers_board_and_keys, CONTROLLERS_KEYS_PER_CONTROL);
    // One commented line per control, taken from the two tables, so the written file lists every
    // control with its default key.
    for (int control = 0; control < CONTROLLERS_CONTROLS; control++)
        controllers_append(text, sizeof text, &used, "# %s = %s\n", controllers_control_names[control],
                           controllers_default_keys[control]);
    return text;
}

// ---- start ----

[[noreturn]] static void controllers_stop(const char *path, int line, const char *message) {
    if (line > 0)
        stop_now(STOP_INPUT, "%s line %d: %s\n", path, line, message);
    stop_now(STOP_INPUT, "%s: %s\n", path, message);
}

// Opens the file, first writing the defaults into a new one when there is none.
static FILE *controllers_open(const char *path) {
    // The "e" asks for close-on-exec where the C library supports it.
    FILE *file = fopen(path, "rbe");
    if (file)
        return file;
    // The "x" makes the open fail when the file already exists. A file that is there but
    // unreadable is therefore kept, and the reopen below reports why it can't be read.
    FILE *created = fopen(path, "wbxe"); // never replaces a file that is there but unreadable
    if (created) {
        const char *text = controllers_default_text();
        bool written = fwrite(text, 1, strlen(text), created) == strlen(text);
        // The note is printed only when every byte was written and the close succeeded.
        if (fclose(created) == 0 && written)
            fprintf(stderr, "controllers: wrote %s with every setting at its default\n", path);
    }
    // Reopens whatever is at the path now, whether or not this call wrote it. A failure stops the
    // program with the reopen's own errno.
    file = fopen(path, "rbe");
    if (!file)
        controllers_stop(path, 0, strerror(errno));
    return file;
}

static void controllers_read(const char *path, char *text) {
    FILE *file = controllers_open(path);
    // Asks for one byte past the limit: a file of exactly 65535 bytes is accepted, and a 65536th
    // byte shows it is too long.
    size_t length = fread(text, 1, CONTROLLERS_FILE_BYTES + 1, file);
    bool failed = ferror(file);
    fclose(file);
    // A read error is reported as EIO, because fread does not set errno.
    if (failed)
        controllers_stop(path, 0, strerror(EIO));
    if (length > CONTROLLERS_FILE_BYTES)
        controllers_stop(path, 0, "it's longer than a settings file can be");
    // The parser works on a C string, so an embedded zero would silently end the text early; such
    // a file is refused instead.
    if (memchr(text, 0, length))
        controllers_stop(path, 0, "it holds a zero byte, so it isn't a text file");
    // length is at most 65535 here, so the terminator fits within the 65537-byte buffer.
    text[length] = 0;
}

// Connections, attachments, the board and the remotes mode; SKERRY_REMOTES set by the user wins.
static void controllers_apply(void) {
    setenv("SKERRY_REMOTES", controllers.remotes_mode, 0);
    input_board_enable(controllers.board_source);
    for (int p = 0; p < INPUT_PLAYERS; p++) {
        const controllers_player_settings *player = &controllers.players[p];
        // Only a player with the keyboard or the mouse is connected here. A pad-only player is not
        // connected by this function.
        if (player->source & (CONTROLLERS_SOURCE_KEYBOARD | CONTROLLERS_SOURCE_MOUSE))
            input_connect(p, 1);
        // Every player's attachment is set explicitly, which also marks it as chosen in the input
        // model.
        input_attach(p, player->attachment);
        input_attach_motionplus(p, player->motionplus);
    }
    // Read after the loop, so a valid value replaces player 1's attachment from the file. An
    // invalid value stops the program.
    const char *attachment = getenv("SKERRY_ATTACHMENT");
    if (!attachment)
        return;
    int type = input_attachment_named(attachment);
    if (type < 0)
        stop_now(STOP_INPUT, "SKERRY_ATTACHMENT is none, nunchuk or classic, not %s\n", attachment);
    input_attach(0, type);
}

void controllers_start(void) {
    // Static buffer sized for the file limit, the extra byte read, and a terminator.
    static char text[CONTROLLERS_FILE_BYTES + 2];
    const char *chosen = getenv("SKERRY_CONTROLLERS");
    // An empty SKERRY_CONTROLLERS counts as unset and falls back to "controllers.ini".
    const char *path = chosen && *chosen ? chosen : "controllers.ini";
    controllers_read(path, text);
    char error[SETTINGS_MESSAGE_BYTES + 64];
    int line = controllers_load_text(text, error, sizeof error);
    if (line != 0)
        controllers_stop(path, line, error);
    // Runs only after a load that succeeded, so a file that fails to load changes no connection,
    // attachment or environment variable.
    controllers_apply();
}
