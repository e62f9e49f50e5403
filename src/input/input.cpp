// The input model: four players' controllers and one Balance Board, in physical units.
//
// Every input source writes here and every consumer reads from here. The model keeps what a player
// is doing (buttons as bits, the pointer and sticks from -1 to 1, acceleration in g, rotation in
// degrees per second, weight in kilograms); the devices turn that into their own report formats.
//
// Buttons come from three places that are ORed when read: `held` (keyboard, mouse, commands),
// `pad_buttons` (the gamepad poll replaces them whole) and `pressed`, a brief press that lapses
// 0.1 s of guest time after it was made. A shake is not stored in the accelerations: while it lasts
// each snapshot adds a fading ±g that flips sign every 60 ms.
//
// Snapshots also measure how old the gamepad's sample was when a reader first saw it; the
// statistics hand out and reset those ages (at most 1024 per period).
//
// The text commands ("p2 press a", "roll 90") drive the model from the control pipe, the scripted
// start and the bug-report stepper. Numbers that are not finite are refused.
//
// The host calls hand the model to a title library that replaced the game's own input routines:
// they take r3-r6 from the processor state and write big-endian records into guest memory.
//
// Invariants:
//   1. `lock` guards every field of the players, the board and the channels' previous buttons; no
//      function holds it while calling out of this module, except that the snapshot reads the guest
//      time under it.
//   2. A host call writes guest memory only inside guest RAM: a record that does not lie wholly in
//      one RAM region gets the call's failure answer and nothing is written.
//   3. Every float that becomes an integer on this path is clamped to the integer's range in
//      floating point first (not-a-number becomes 0).
//
// Threads: any thread may call any function; the host calls run on the guest thread.
#include "input/input.h"

#include "hardware/hardware.h"
#include "runtime/runtime.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>

#define INPUT_TICKS_PER_MS 60750.0
#define INPUT_SHAKE_FLIP_TICKS 3645000ull // the shake's sign flips every 60 ms
#define INPUT_SHAKE_PEAK_G 2.5
#define INPUT_SHAKE_FADING 0.65
#define INPUT_SHAKE_FLOOR 0.35
#define INPUT_BOARD_CHANNEL 3u
#define INPUT_DEFAULT_KILOGRAMS 60.0f

struct input_player {
    int connected;
    int attachment_set;
    uint32_t held, pressed, pad_buttons;
    uint64_t press_until, shake_until;
    // The physical state as a snapshot shows it, less the shake (buttons unused, attachment the
    // one chosen when attachment_set).
    input_snapshot_record state;
    int rumble;
    uint8_t leds;
    float battery;
    uint64_t pad_sampled_at, sample_seen;
    uint32_t snapshots;
    uint32_t age_count;
    float ages_ms[INPUT_AGE_SLOTS];
};

struct input_board_record {
    int enabled, on;
    float kilograms, x, y;
};

struct input_state {
    std::mutex lock;
    input_player players[INPUT_PLAYERS];
    input_board_record board;
    uint32_t previous[INPUT_PLAYERS]; // the buttons each channel's last input_read saw
};

static constinit input_state input = {};

static void input_reset_player(input_player *player, int number) {
    *player = {};
    player->connected = number == 0;
    player->state.accel[2] = 1;
    player->state.nunchuk_accel[2] = 1;
    player->battery = 1;
}

void input_init(void) {
    std::lock_guard<std::mutex> hold(input.lock);
    for (int p = 0; p < INPUT_PLAYERS; p++)
        input_reset_player(&input.players[p], p);
    input.board = {.enabled = 1, .on = 0, .kilograms = INPUT_DEFAULT_KILOGRAMS, .x = 0, .y = 0};
    memset(input.previous, 0, sizeof input.previous);
}

void input_shutdown(void) { input_init(); }

// The player record of an index, or null above 3. The caller holds the lock.
static input_player *input_player_at(int player) {
    return player >= 0 && player < INPUT_PLAYERS ? &input.players[player] : nullptr;
}

// Runs `change` on the player's record under the lock; nothing for an index above 3.
template <typename Change> static void input_with_player(int player, Change change) {
    std::lock_guard<std::mutex> hold(input.lock);
    if (input_player *record = input_player_at(player))
        change(record);
}

// Runs `change` under the lock.
template <typename Change> static void input_locked(Change change) {
    std::lock_guard<std::mutex> hold(input.lock);
    change();
}

// ---- buttons ----

// held | pad | pressed, clearing a press whose time has passed. The caller holds the lock.
static uint32_t input_buttons_of(input_player *player, uint64_t now) {
    if (player->pressed && now >= player->press_until)
        player->pressed = 0;
    return player->held | player->pad_buttons | player->pressed;
}

void input_connect(int player, int on) {
    input_with_player(player, [&](input_player *record) { record->connected = on != 0; });
}

int input_connected(int player) {
    int on = 0;
    input_with_player(player, [&](input_player *record) { on = record->connected; });
    return on;
}

void input_hold(int player, uint32_t bits, bool on) {
    input_with_player(player,
                      [&](input_player *record) { record->held = on ? record->held | bits : record->held & ~bits; });
}

void input_press(int player, uint32_t bits) {
    uint64_t now = time_base();
    input_with_player(player, [&](input_player *record) {
        record->pressed |= bits;
        record->press_until = now + INPUT_PRESS_TICKS;
    });
}

void input_pad_buttons(int player, uint32_t bits) {
    input_with_player(player, [&](input_player *record) { record->pad_buttons = bits; });
}

uint32_t input_buttons(int player) {
    uint64_t now = time_base();
    uint32_t bits = 0;
    input_with_player(player, [&](input_player *record) { bits = input_buttons_of(record, now); });
    return bits;
}

uint32_t button_named(const char *name) {
    static const struct {
        const char *name;
        uint32_t bits;
    } buttons[] = {
        {"left", INPUT_BUTTON_LEFT},   {"right", INPUT_BUTTON_RIGHT}, {"down", INPUT_BUTTON_DOWN},
        {"up", INPUT_BUTTON_UP},       {"plus", INPUT_BUTTON_PLUS},   {"two", INPUT_BUTTON_TWO},
        {"one", INPUT_BUTTON_ONE},     {"b", INPUT_BUTTON_B},         {"a", INPUT_BUTTON_A},
        {"minus", INPUT_BUTTON_MINUS}, {"home", INPUT_BUTTON_HOME},   {"l", INPUT_BUTTON_L},
        {"r", INPUT_BUTTON_R},         {"zl", INPUT_BUTTON_ZL},       {"zr", INPUT_BUTTON_ZR},
        {"c", INPUT_BUTTON_C},         {"z", INPUT_BUTTON_Z},
    };
    for (const auto &button : buttons)
        if (strcmp(name, button.name) == 0)
            return button.bits;
    return 0;
}

// ---- motion, sticks and pointer ----

void input_pointer(int player, float x, float y) {
    input_with_player(player, [&](input_player *record) {
        record->state.pointer_x = x;
        record->state.pointer_y = y;
    });
}

void input_stick(int player, float x, float y) {
    input_with_player(player, [&](input_player *record) {
        record->state.stick_lx = x;
        record->state.stick_ly = y;
    });
}

void input_classic_sticks(int player, const float left[2], const float right[2]) {
    input_with_player(player, [&](input_player *record) {
        record->state.stick_lx = left[0];
        record->state.stick_ly = left[1];
        record->state.stick_rx = right[0];
        record->state.stick_ry = right[1];
    });
}

void input_accel(int player, const float v[3]) {
    input_with_player(player, [&](input_player *record) { memcpy(record->state.accel, v, 12); });
}
void input_roll(int player, float angle) {
    input_with_player(player, [&](input_player *record) { record->state.roll = angle; });
}

void input_motion(int player, const float v[3], float angle) {
    input_with_player(player, [&](input_player *record) {
        memcpy(record->state.accel, v, 12);
        record->state.roll = angle;
    });
}

void input_nunchuk(int player, float x, float y, const float v[3]) {
    input_with_player(player, [&](input_player *record) {
        record->state.nunchuk_x = x;
        record->state.nunchuk_y = y;
        memcpy(record->state.nunchuk_accel, v, 12);
    });
}

void input_nunchuk_stick(int player, float x, float y) {
    input_with_player(player, [&](input_player *record) {
        record->state.nunchuk_x = x;
        record->state.nunchuk_y = y;
    });
}

void input_nunchuk_accel(int player, const float v[3]) {
    input_with_player(player, [&](input_player *record) { memcpy(record->state.nunchuk_accel, v, 12); });
}

void input_gyro(int player, const float v[3]) {
    input_with_player(player, [&](input_player *record) { memcpy(record->state.gyro, v, 12); });
}

void input_shake(int player) {
    uint64_t now = time_base();
    input_with_player(player, [&](input_player *record) {
        if (now >= record->shake_until)
            record->shake_until = now + INPUT_SHAKE_TICKS;
    });
}

// ---- attachments and outputs ----

void input_attach(int player, int type) {
    if (type < INPUT_ATTACHMENT_NONE || type > INPUT_ATTACHMENT_CLASSIC)
        return;
    input_with_player(player, [&](input_player *record) {
        record->state.attachment = type;
        record->attachment_set = 1;
    });
}

static int input_attachment_of(const input_player *player) {
    return player->attachment_set ? player->state.attachment : INPUT_ATTACHMENT_CLASSIC;
}

int input_attachment(int player) {
    int type = 0;
    input_with_player(player, [&](input_player *record) { type = input_attachment_of(record); });
    return type;
}

static const char *const input_attachment_names[] = {"none", "nunchuk", "classic"};

int input_attachment_named(const char *name) {
    for (int type = 0; type < 3; type++)
        if (strcmp(name, input_attachment_names[type]) == 0)
            return type;
    return -1;
}

const char *input_attachment_name(int type) { return type >= 0 && type < 3 ? input_attachment_names[type] : "?"; }

void input_attach_motionplus(int player, int on) {
    input_with_player(player, [&](input_player *record) { record->state.motionplus = on != 0; });
}

int input_motionplus(int player) {
    int on = 0;
    input_with_player(player, [&](input_player *record) { on = record->state.motionplus; });
    return on;
}

void input_set_outputs(int player, int rumble, uint8_t leds) {
    input_with_player(player, [&](input_player *record) {
        record->rumble = rumble;
        record->leds = leds;
    });
}

uint64_t input_outputs(int player) {
    uint64_t both = 0;
    input_with_player(player,
                      [&](input_player *record) { both = (uint64_t)record->leds << 32 | (uint32_t)record->rumble; });
    return both;
}

void input_battery(int player, float level) {
    if (isnan(level))
        return;
    float clamped = level < 0 ? 0 : level > 1 ? 1 : level;
    input_with_player(player, [&](input_player *record) { record->battery = clamped; });
}

float input_battery_level(int player) {
    float level = 0;
    input_with_player(player, [&](input_player *record) { level = record->battery; });
    return level;
}

// ---- snapshots and their statistics ----

void input_pad_sampled(int player) {
    uint64_t now = time_base();
    input_with_player(player, [&](input_player *record) { record->pad_sampled_at = now; });
}

// The shake's acceleration now: ±2.5 g fading to ±0.875 g, negative in even 60 ms steps; 0 when no
// shake is in progress.
static float input_shake_g(const input_player *player, uint64_t now) {
    if (now >= player->shake_until)
        return 0;
    double remaining = (double)(player->shake_until - now) / (double)INPUT_SHAKE_TICKS;
    double g = (remaining * INPUT_SHAKE_FADING + INPUT_SHAKE_FLOOR) * INPUT_SHAKE_PEAK_G;
    return (float)((now / INPUT_SHAKE_FLIP_TICKS) % 2 == 0 ? -g : g);
}

// Counts the snapshot and keeps the age of a gamepad sample not seen before.
static void input_count_snapshot(input_player *player, uint64_t now) {
    player->snapshots++;
    if (player->pad_sampled_at == player->sample_seen)
        return;
    player->sample_seen = player->pad_sampled_at;
    if (player->age_count < INPUT_AGE_SLOTS)
        player->ages_ms[player->age_count++] =
            (float)(((double)now - (double)player->pad_sampled_at) / INPUT_TICKS_PER_MS);
}

void input_snapshot(int player, input_snapshot_record *out) {
    *out = {};
    std::lock_guard<std::mutex> hold(input.lock);
    input_player *record = input_player_at(player);
    if (!record)
        return;
    uint64_t now = time_base();
    *out = record->state;
    out->buttons = input_buttons_of(record, now);
    out->attachment = input_attachment_of(record);
    input_count_snapshot(record, now);
    float g = input_shake_g(record, now);
    for (int axis = 0; axis < 3; axis++) {
        out->accel[axis] += g;
        out->nunchuk_accel[axis] += g;
    }
}

static int input_by_size(const void *a, const void *b) {
    float x = *(const float *)a, y = *(const float *)b;
    return x < y ? -1 : x > y ? 1 : 0;
}

void input_stats(input_statistics *out, int player) {
    static thread_local float ages[INPUT_AGE_SLOTS];
    *out = {};
    uint32_t count = 0;
    {
        std::lock_guard<std::mutex> hold(input.lock);
        input_player *record = input_player_at(player);
        if (!record)
            return;
        out->snapshots = record->snapshots;
        count = record->age_count;
        memcpy(ages, record->ages_ms, count * sizeof ages[0]);
        record->snapshots = 0;
        record->age_count = 0;
    }
    out->ages = count;
    if (count == 0)
        return;
    qsort(ages, count, sizeof ages[0], input_by_size);
    out->median_ms = ages[count / 2];
    out->p99_ms = ages[count * 99 / 100];
}

// ---- the Balance Board ----

void input_board_enable(int on) {
    input_locked([&] { input.board.enabled = on != 0; });
}

int input_board_enabled(void) {
    int on = 0;
    input_locked([&] { on = input.board.enabled; });
    return on;
}

void input_board(int on, float kilograms, float x, float y) {
    input_locked([&] {
        input.board.on = on != 0;
        input.board.kilograms = kilograms;
        input.board.x = x;
        input.board.y = y;
    });
}

void input_board_nudge(float x, float y) {
    input_locked([&] {
        input.board.x = x;
        input.board.y = y;
    });
}
void input_board_toggle(void) {
    input_locked([&] { input.board.on = !input.board.on; });
}

float input_board_kilograms(void) {
    float kilograms = 0;
    input_locked([&] { kilograms = input.board.kilograms; });
    return kilograms;
}

double input_board_total(void) {
    double total = 0;
    input_locked([&] { total = input.board.on ? input.board.kilograms : 0; });
    return total;
}

// Positive x leans right, positive y forward, toward the top sensors.
void input_board_now(double out[4]) {
    input_board_record board;
    input_locked([&] { board = input.board; });
    double w = board.on ? board.kilograms : 0;
    double fx = (1 + (double)board.x) / 2, fy = (1 + (double)board.y) / 2;
    out[0] = w * fx * fy;
    out[1] = w * fx * (1 - fy);
    out[2] = w * (1 - fx) * fy;
    out[3] = w * (1 - fx) * (1 - fy);
}

// ---- text commands ----

// True when the first `count` numbers are all finite.
static bool input_all_finite(const float *numbers, int count) {
    for (int i = 0; i < count; i++)
        if (!isfinite(numbers[i]))
            return false;
    return true;
}

// Scans exactly `count` numbers with a format; false when any is missing or not finite.
static bool input_scan_numbers(const char *text, const char *format, float *v, int count) {
    int got = sscanf(text, format, &v[0], &v[1], &v[2]);
    return got == count && input_all_finite(v, count);
}

// True when the command's first word is `word`.
static bool input_first_word_is(const char *text, const char *word) {
    char first[16];
    return sscanf(text, "%15s", first) == 1 && strcmp(first, word) == 0;
}

// The commands that name a word: buttons, attachments and MotionPlus.
static bool input_word_command(int player, const char *text) {
    char word[16];
    uint32_t bits = 0;
    if (sscanf(text, "press %15s", word) == 1 && (bits = button_named(word)) != 0) {
        input_press(player, bits);
    } else if (sscanf(text, "hold %15s", word) == 1 && (bits = button_named(word)) != 0) {
        input_hold(player, bits, true);
    } else if (sscanf(text, "release %15s", word) == 1 && (bits = button_named(word)) != 0) {
        input_hold(player, bits, false);
    } else {
        return false;
    }
    return true;
}

static bool input_motion_command(int player, const char *text) {
    float v[3] = {};
    if (input_scan_numbers(text, "pointer %f %f", v, 2)) {
        input_pointer(player, v[0], v[1]);
    } else if (input_scan_numbers(text, "stick %f %f", v, 2)) {
        input_stick(player, v[0], v[1]);
    } else if (input_scan_numbers(text, "accel %f %f %f", v, 3)) {
        input_accel(player, v);
    } else if (input_scan_numbers(text, "roll %f", v, 1)) {
        double angle = (double)v[0] * M_PI / 180;
        float down[3] = {(float)-sin(angle), 0, (float)cos(angle)};
        input_motion(player, down, (float)angle);
    } else if (input_first_word_is(text, "shake")) {
        input_shake(player);
    } else if (input_scan_numbers(text, "nunchuk stick %f %f", v, 2)) {
        input_nunchuk_stick(player, v[0], v[1]);
    } else if (input_scan_numbers(text, "nunchuk accel %f %f %f", v, 3)) {
        input_nunchuk_accel(player, v);
    } else {
        return false;
    }
    return true;
}

static bool input_device_command(int player, const char *text) {
    char word[16];
    float v[3] = {};
    int type = -1;
    if (sscanf(text, "attach %15s", word) == 1 && (type = input_attachment_named(word)) >= 0) {
        input_attach(player, type);
    } else if (sscanf(text, "motionplus %15s", word) == 1 && (!strcmp(word, "on") || !strcmp(word, "off"))) {
        input_attach_motionplus(player, strcmp(word, "on") == 0);
    } else if (input_scan_numbers(text, "gyro %f %f %f", v, 3)) {
        input_gyro(player, v);
    } else if (input_first_word_is(text, "connect") || input_first_word_is(text, "disconnect")) {
        input_connect(player, input_first_word_is(text, "connect"));
    } else {
        return false;
    }
    return true;
}

// "board on|off [kilograms [x [y]]]": kilograms default to the current value, the balance to 0.
static bool input_board_command(const char *text) {
    char word[16];
    float v[3] = {input_board_kilograms(), 0, 0};
    int got = sscanf(text, "board %15s %f %f %f", word, &v[0], &v[1], &v[2]);
    if (got < 1 || (strcmp(word, "on") != 0 && strcmp(word, "off") != 0) || !input_all_finite(v, 3))
        return false;
    input_board(strcmp(word, "on") == 0, v[0], v[1], v[2]);
    return true;
}

bool input_run_command(const char *text) {
    int player = 0, used = 0;
    // A width keeps the scan from overflowing; any number beyond 4 is refused anyway.
    bool prefixed = sscanf(text, " p%3d %n", &player, &used) == 1 && used > 0;
    if (prefixed && (player < 1 || player > INPUT_PLAYERS))
        return false;
    player = prefixed ? player - 1 : 0;
    const char *rest = text + (prefixed ? used : 0);
    if (input_word_command(player, rest) || input_motion_command(player, rest) || input_device_command(player, rest))
        return true;
    return !prefixed && input_board_command(rest);
}

// ---- host calls ----

// Whole-range RAM check of a guest record: keeps invariant 2.
static bool input_record_fits(uint32_t address, uint64_t length) {
    return address != 0 && guest_range_is_ram(address, length);
}

static void input_write_float(uint32_t address, float value) {
    uint32_t bits;
    memcpy(&bits, &value, 4);
    guest_write32(address, bits);
}

static void input_write_double(uint32_t address, double value) {
    uint64_t bits;
    memcpy(&bits, &value, 8);
    guest_write64(address, bits);
}

static bool input_title_uses_board(void) { return title && title->balance_board != 0; }

enum input_channel_device { INPUT_CHANNEL_EMPTY, INPUT_CHANNEL_REMOTE, INPUT_CHANNEL_BOARD };

// What answers on a channel: the board on channel 3 when the title uses one and it is enabled
// (before player 4's remote), a connected player's remote, or nothing.
static int input_channel_device(uint32_t channel) {
    if (channel >= INPUT_PLAYERS)
        return INPUT_CHANNEL_EMPTY;
    if (channel == INPUT_BOARD_CHANNEL && input_title_uses_board() && input_board_enabled())
        return INPUT_CHANNEL_BOARD;
    return input_connected((int)channel) ? INPUT_CHANNEL_REMOTE : INPUT_CHANNEL_EMPTY;
}

void input_probe(void) {
    uint32_t channel = cpu()->gpr[3], kind_addr = cpu()->gpr[4];
    if (kind_addr != 0 && !input_record_fits(kind_addr, 4)) {
        cpu()->gpr[3] = (uint32_t)-1;
        return;
    }
    int device = input_channel_device(channel);
    uint32_t kind = device == INPUT_CHANNEL_REMOTE  ? INPUT_KIND_REMOTE
                    : device == INPUT_CHANNEL_BOARD ? INPUT_KIND_BOARD
                                                    : INPUT_KIND_NOTHING;
    if (kind_addr != 0)
        guest_write32(kind_addr, kind);
    cpu()->gpr[3] = device == INPUT_CHANNEL_EMPTY ? (uint32_t)-1 : 0;
}

// Buttons, and those newly pressed and released since the channel's previous read.
static void input_write_buttons(uint32_t channel, uint32_t record, uint32_t buttons) {
    uint32_t previous = 0;
    input_locked([&] {
        previous = input.previous[channel];
        input.previous[channel] = buttons;
    });
    guest_write32(record, buttons);
    guest_write32(record + 4, buttons & ~previous);
    guest_write32(record + 8, previous & ~buttons);
}

static void input_write_remote(uint32_t channel, uint32_t record) {
    input_snapshot_record state;
    input_snapshot((int)channel, &state);
    input_write_buttons(channel, record, state.buttons);
    input_write_float(record + 16, -1.0f);
    input_write_float(record + 24, 1.0f);
    input_write_float(record + 32, state.pointer_x);
    input_write_float(record + 36, state.pointer_y);
    input_write_float(record + 52, 1.0f);
    input_write_float(record + 72, 1.5f);
    guest_write8(record + 92, INPUT_KIND_REMOTE);
    guest_write8(record + 93, 0);
    guest_write8(record + 94, 2);
    guest_write8(record + 95, 3);
}

static void input_write_board(uint32_t channel, uint32_t record) {
    double loads[4];
    input_board_now(loads);
    input_write_buttons(channel, record, 0);
    guest_write8(record + 92, INPUT_KIND_BOARD);
    input_write_double(record + 96, input_board_total());
    for (uint32_t i = 0; i < 4; i++) {
        input_write_double(record + 104 + 8 * i, loads[i]);
        input_write_double(record + 136 + 8 * i, loads[i]);
    }
}

void input_read(void) {
    uint32_t channel = cpu()->gpr[3], record = cpu()->gpr[4];
    int device = input_channel_device(channel);
    if (device == INPUT_CHANNEL_EMPTY || !input_record_fits(record, INPUT_STATUS_BYTES)) {
        cpu()->gpr[3] = 0;
        return;
    }
    memset(guest_host(record), 0, INPUT_STATUS_BYTES);
    if (device == INPUT_CHANNEL_BOARD)
        input_write_board(channel, record);
    else
        input_write_remote(channel, record);
    cpu()->gpr[3] = 1;
}

// A load in hundredths of a kilogram as the board's 16-bit sensor word; keeps invariant 3.
static uint16_t input_sensor_word(double kilograms) {
    double hundredths = trunc(100 * kilograms);
    if (!(hundredths > 0))
        return 0;
    return hundredths >= 65535 ? 65535 : (uint16_t)hundredths;
}

void input_board_sensors(void) {
    uint32_t record = cpu()->gpr[4];
    if (!input_record_fits(record, INPUT_SENSORS_BYTES))
        return;
    double loads[4];
    input_board_now(loads);
    memset(guest_host(record), 0, INPUT_SENSORS_BYTES);
    guest_write8(record + 40, 3);
    for (uint32_t i = 0; i < 4; i++)
        guest_write16(record + 42 + 2 * i, input_sensor_word(loads[i]));
    guest_write8(record + 50, 25);
    guest_write8(record + 51, 200);
}

void input_board_calibration(void) {
    uint32_t record = cpu()->gpr[4], length = cpu()->gpr[6];
    if (!input_record_fits(record, length)) {
        cpu()->gpr[3] = (uint32_t)-1;
        return;
    }
    memset(guest_host(record), 0, length);
    uint32_t flag_addr = title ? title->balance_board : 0;
    if (input_record_fits(flag_addr, 4))
        guest_write32(flag_addr, 1);
    cpu()->gpr[3] = 0;
}

void input_board_weights(void) {
    uint32_t record = cpu()->gpr[4], count = cpu()->gpr[5];
    uint32_t written = count < 4 ? count : 4;
    if (written && !input_record_fits(record, 8ull * written)) {
        cpu()->gpr[3] = (uint32_t)-1;
        return;
    }
    double loads[4];
    input_board_now(loads);
    for (uint32_t i = 0; i < written; i++)
        input_write_double(record + 8 * i, loads[i]);
    cpu()->gpr[3] = 0;
}

// ---- the GameCube controller in port 1 ----

static void input_gamecube_pad_snapshot(si_pad *out) {
    input_snapshot_record now;
    input_snapshot(0, &now);
    *out = {.buttons = now.buttons, .lx = now.stick_lx, .ly = now.stick_ly, .rx = now.stick_rx, .ry = now.stick_ry};
}

// The game's rumble switch; the LEDs the player record also keeps stay as they are.
static void input_gamecube_pad_rumble(bool on) {
    input_set_outputs(0, on ? 1 : 0, (uint8_t)(input_outputs(0) >> 32));
}

const si_input input_gamecube_pad = {.snapshot = input_gamecube_pad_snapshot, .set_rumble = input_gamecube_pad_rumble};
