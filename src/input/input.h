// Input: the shared model of four players' controllers and one Balance Board, the host calls that
// hand it to the title library, and the controller settings (controllers.ini) that say which host
// keys and devices drive it.
//
// Chief header of the input subsystem. Writers (the window's key and mouse handlers, the gamepads,
// the text commands) and readers (the simulated remotes, the serial interface, the title library's
// host calls) all meet in input.cpp under its one lock.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---- shared constants ----

#define INPUT_PLAYERS 4
#define INPUT_AGE_SLOTS 1024
#define INPUT_PRESS_TICKS 6075000ull  // a brief press lasts 0.1 s of guest time
#define INPUT_SHAKE_TICKS 30375000ull // a shake lasts 0.5 s

// The button word: the low 16 bits are the Wii Remote's own core buttons; above them the Classic
// Controller's shoulders and the Nunchuk's C and Z.
#define INPUT_BUTTON_LEFT 0x1u
#define INPUT_BUTTON_RIGHT 0x2u
#define INPUT_BUTTON_DOWN 0x4u
#define INPUT_BUTTON_UP 0x8u
#define INPUT_BUTTON_PLUS 0x10u
#define INPUT_BUTTON_TWO 0x100u
#define INPUT_BUTTON_ONE 0x200u
#define INPUT_BUTTON_B 0x400u
#define INPUT_BUTTON_A 0x800u
#define INPUT_BUTTON_MINUS 0x1000u
#define INPUT_BUTTON_HOME 0x8000u
#define INPUT_BUTTON_L 0x10000u
#define INPUT_BUTTON_R 0x20000u
#define INPUT_BUTTON_ZL 0x40000u
#define INPUT_BUTTON_ZR 0x80000u
#define INPUT_BUTTON_C 0x100000u
#define INPUT_BUTTON_Z 0x200000u

enum input_attachment_kind {
    INPUT_ATTACHMENT_NONE = 0,
    INPUT_ATTACHMENT_NUNCHUK = 1,
    INPUT_ATTACHMENT_CLASSIC = 2,
};

// The records the host calls write into guest memory.
#define INPUT_STATUS_BYTES 176u
#define INPUT_SENSORS_BYTES 52u
#define INPUT_KIND_REMOTE 0u
#define INPUT_KIND_BOARD 3u
#define INPUT_KIND_NOTHING 253u

// ---- shared records ----

// What a reader gets of one player: buttons and the physical state, with a shake in progress added
// to both accelerations. All zero for a player index above 3.
struct input_snapshot_record {
    uint32_t buttons;
    float pointer_x, pointer_y, roll;
    float stick_lx, stick_ly, stick_rx, stick_ry;
    float accel[3];
    float nunchuk_x, nunchuk_y;
    float nunchuk_accel[3];
    float gyro[3];
    int32_t attachment;
    int32_t motionplus;
};
static_assert(sizeof(input_snapshot_record) == 84);

// How fresh the gamepad's samples were when snapshots read them, since the last call.
struct input_statistics {
    uint32_t snapshots;
    uint32_t ages;
    float median_ms; // 0 when no age was stored
    float p99_ms;
};

// ---- input.cpp: the input model, the text commands and the host calls ----
// Every function takes the model's lock for its duration and never calls out while holding it
// (the snapshot reads the guest time under it). Player indices above 3 are ignored; readers then
// answer 0. Any thread.

void input_init(void);
struct si_input;
// Player 1 as the GameCube controller in port 1 reads it (the serial interface's input).
extern const si_input input_gamecube_pad;
void input_shutdown(void);

void input_connect(int player, int on);
int input_connected(int player);
void input_hold(int player, uint32_t bits, bool on);
// Presses buttons for 0.1 s of guest time.
void input_press(int player, uint32_t bits);
void input_pad_buttons(int player, uint32_t bits);
// held | pad buttons | pressed; a brief press lapses (and is cleared) once its time has passed.
uint32_t input_buttons(int player);
void input_pointer(int player, float x, float y);
// The Classic Controller's left stick.
void input_stick(int player, float x, float y);
void input_classic_sticks(int player, const float left[2], const float right[2]);
void input_accel(int player, const float v[3]);
// The roll angle in radians.
void input_roll(int player, float angle);
void input_motion(int player, const float v[3], float angle);
void input_nunchuk(int player, float x, float y, const float v[3]);
void input_nunchuk_stick(int player, float x, float y);
void input_nunchuk_accel(int player, const float v[3]);
// Rotation rates in degrees per second: pitch, roll, yaw.
void input_gyro(int player, const float v[3]);
// Starts a half-second shake unless one is already in progress.
void input_shake(int player);
// Types 0-2 only (input_attachment_kind); others are ignored.
void input_attach(int player, int type);
// The attachment chosen, or the Classic Controller when none ever was.
int input_attachment(int player);
// The attachment number of "none", "nunchuk" or "classic"; -1 for any other name.
int input_attachment_named(const char *name);
// The name of an attachment number, "?" for any other.
const char *input_attachment_name(int type);
void input_attach_motionplus(int player, int on);
int input_motionplus(int player);
// The game's rumble flag and LED nibble (outputs).
void input_set_outputs(int player, int rumble, uint8_t leds);
// Rumble in the low 32 bits, the LED byte above it.
uint64_t input_outputs(int player);
// Stored clamped to 0..1; a level that is not a number is ignored.
void input_battery(int player, float level);
float input_battery_level(int player);
// The gamepad sampled the player now.
void input_pad_sampled(int player);
void input_snapshot(int player, input_snapshot_record *out);
// Takes and resets the player's snapshot count and sample ages.
void input_stats(input_statistics *out, int player);

void input_board_enable(int on);
int input_board_enabled(void);
void input_board(int on, float kilograms, float x, float y);
void input_board_nudge(float x, float y);
void input_board_toggle(void);
float input_board_kilograms(void);
// The kilograms on the board when someone stands on it, else 0.
double input_board_total(void);
// The four sensor loads in kilograms: top right, bottom right, top left, bottom left.
void input_board_now(double out[4]);

// One text command ("p2 press a", "roll 90", "board on 80"); true when it was handled.
bool input_run_command(const char *text);
// The bits of a button name ("a", "home", "zl"); 0 for any other name.
uint32_t button_named(const char *name);

// The title library's input host calls: arguments in r3-r6 of the processor state, the result in
// r3, records written big-endian into guest memory. A record that does not lie wholly in guest RAM
// gets the call's failure answer and nothing is written. Guest thread.
extern "C" {
void input_probe(void);
void input_read(void);
void input_board_sensors(void);
void input_board_calibration(void);
void input_board_weights(void);
}

// ---- settings.cpp: the settings-file format ----
// Bracketed section names and "name = value" lines, "#" comments, and comma lists. The agreed names
// settings_parse and settings_list are the module's prefix.

#define SETTINGS_LINE_CHARS 511
#define SETTINGS_SECTION_CHARS 63
#define SETTINGS_MESSAGE_BYTES 256
// A list item is never cut: it is at most as long as the line that holds it.
#define SETTINGS_ITEM_BYTES (SETTINGS_LINE_CHARS + 1)

// Takes one setting; true to accept it. On refusal it may leave a message (SETTINGS_MESSAGE_BYTES).
typedef bool (*settings_handler)(void *context, const char *section, const char *name, const char *value,
                                 char *message);

// Parses a whole text; 0 when every line was accepted, else the first failing line's number (from
// 1) with its message in `error`.
[[nodiscard]] int settings_parse(const char *text, settings_handler handler, void *context, char *error, size_t size);
// Splits a value at commas into trimmed items, dropping empty ones; the count, or -1 when there are
// more than `max`.
[[nodiscard]] int settings_list(const char *text, char (*items)[SETTINGS_ITEM_BYTES], int max);

// ---- controllers.cpp: controller settings (controllers.ini) ----
// The agreed name bind_keys keeps no prefix.

#define CONTROLLERS_CONTROLS 29
#define CONTROLLERS_KEYS_PER_CONTROL 4
#define CONTROLLERS_LIST_ITEMS 8
#define CONTROLLERS_SERIAL_CHARS 63
#define CONTROLLERS_SOURCE_KEYBOARD 1
#define CONTROLLERS_SOURCE_MOUSE 2
#define CONTROLLERS_SOURCE_PAD 4
#define CONTROLLERS_POINTER_MOUSE 1
#define CONTROLLERS_POINTER_GYRO 2
#define CONTROLLERS_POINTER_STICK 4
#define CONTROLLERS_KEY_NONE (-1) // a binding that matches no key

// The controls of [keys], by number.
enum controllers_control {
    CONTROLLERS_UP, CONTROLLERS_DOWN, CONTROLLERS_LEFT, CONTROLLERS_RIGHT,
    CONTROLLERS_A, CONTROLLERS_B, CONTROLLERS_ONE, CONTROLLERS_TWO, CONTROLLERS_PLUS, CONTROLLERS_MINUS,
    CONTROLLERS_HOME, CONTROLLERS_L, CONTROLLERS_R, CONTROLLERS_ZL, CONTROLLERS_ZR, CONTROLLERS_C, CONTROLLERS_Z,
    CONTROLLERS_STICK_UP, CONTROLLERS_STICK_DOWN, CONTROLLERS_STICK_LEFT, CONTROLLERS_STICK_RIGHT,
    CONTROLLERS_SHAKE, CONTROLLERS_NEXT_ATTACHMENT, CONTROLLERS_MOTIONPLUS, CONTROLLERS_BOARD,
    CONTROLLERS_LEAN_LEFT, CONTROLLERS_LEAN_RIGHT, CONTROLLERS_LEAN_FORWARD, CONTROLLERS_LEAN_BACK,
};

struct controllers_player_settings {
    int source;                               // CONTROLLERS_SOURCE_* bits
    char pad_serial[CONTROLLERS_SERIAL_CHARS + 1]; // empty: any gamepad
    int attachment;                           // input_attachment_kind
    int motionplus;
    int sideways;
    int pointer;                              // CONTROLLERS_POINTER_* bits
    float gyro_speed;
    char recenter[16];
};

struct controllers_settings {
    int loaded;
    controllers_player_settings players[INPUT_PLAYERS];
    int board_source; // 1 keyboard, 0 none
    char remotes_mode[16];
    int keys[CONTROLLERS_CONTROLS][CONTROLLERS_KEYS_PER_CONTROL];
    int key_count[CONTROLLERS_CONTROLS];
};

// Finds, writes when missing, reads, checks and applies controllers.ini (SKERRY_CONTROLLERS); any
// failure stops the program (exit 1). Start-up, main thread, before the window.
void controllers_start(void);
// Back to the defaults (tests).
void controllers_init(void);
// The complete text written when the file is missing.
const char *controllers_default_text(void);
// Parses a text over the defaults and checks that the keyboard and the mouse drive one player each;
// 0 on success (the settings then take effect), the failing line, or -1 for a uniqueness failure,
// with the message in `error`. On failure the settings stay as they were.
[[nodiscard]] int controllers_load_text(const char *text, char *error, size_t size);
// Player p's settings (0-3; any other p gives player 1's).
const controllers_player_settings *controllers_player(int player);
const controllers_settings *controllers_current(void);
// The first player the keyboard / the mouse drives, or -1.
int controllers_keyboard_player(void);
int controllers_mouse_player(void);
// True when the player's pointer follows the mouse.
bool controllers_mouse_points(int player);
int controllers_board(void);
// The controls bound to a key code (GLFW), in control order, at most `max`.
int controllers_controls_for(int key, int *out, int max);
const char *controllers_control_name(int control);
// The key code of a key name ("a", "f2", "left_shift", "none" -> CONTROLLERS_KEY_NONE); false for
// a name that isn't a key.
[[nodiscard]] bool controllers_key_named(const char *name, int *code);
// Replaces a control's keys by a comma list of key names, only when every item is a key; false with
// a message otherwise.
[[nodiscard]] bool bind_keys(int control, const char *text, char *error, size_t size);

// ---- bluetooth.cpp: the Bluetooth host controller /dev/usb/oh1/57e/305 ----
// The console's USB Bluetooth dongle with the Bluetooth side of the five devices behind it: HCI
// commands and events, offering devices as incoming connections, the device side of L2CAP
// signalling and HID framing. Slots 0-3 are the remotes of players 1-4, slot 4 the Balance Board.
// Exceptions to the prefix: the agreed names wii_remote_* called from here live in wii_remote.cpp.
// Guest thread only.

#define BLUETOOTH_SLOTS 5
#define BLUETOOTH_BOARD_SLOT 4
#define BLUETOOTH_EVENTS 32
#define BLUETOOTH_EVENT_PARAMETER_BYTES 255 // Remote Name Request Complete needs all 255
#define BLUETOOTH_PACKETS 64
#define BLUETOOTH_PACKET_BYTES 128
#define BLUETOOTH_READS 64
#define BLUETOOTH_OFFER_TICKS 607500000ull // an unanswered offer is withdrawn after 10 s

// One slot as the controller sees it (tests read it through bluetooth_debug_slot).
struct bluetooth_device {
    bool present;
    bool offered;
    bool connected;
    bool hung_up;
    bool key_deleted;
    int kind; // 0 none, 1 simulated, 2 real
    uint64_t offered_at;
    uint8_t address[6]; // HCI byte order
};

struct bluetooth_channel {
    uint16_t control_cid;   // the console's ID of the HID control channel; 0 when closed
    uint16_t interrupt_cid; // likewise for the interrupt channel
    uint8_t next_signal_id;
    bool console_opened;
};

void bluetooth_init(void);
void bluetooth_shutdown(void);
// The device table's handler: ioctlv USB messages; other commands answer 0.
int32_t bluetooth_request(uint32_t command, uint32_t request);
// A descriptor was closed: the pending reads are forgotten (never answered).
void bluetooth_closed(int32_t reason);
// Interrupt poll: follows device changes, offers devices, withdraws stale offers, lets connected
// devices report.
void bluetooth_update(uint64_t now);
// One input report (report ID first) on the slot's interrupt channel; dropped when it isn't open.
void bluetooth_send_report(int slot, const uint8_t *report, uint32_t length);
// How many more ACL packets the queue takes before it is full.
uint32_t bluetooth_packet_room(void);
// Rewrites the paired-device list (BT.DINF) of a SYSCONF image in place.
void bluetooth_register_remote(uint8_t *settings, size_t size);

const bluetooth_device *bluetooth_debug_slot(int slot);
const bluetooth_channel *bluetooth_debug_channel(int slot);
// Takes the oldest waiting event (code, length, parameters) / ACL packet; its length, 0 when none.
uint32_t bluetooth_debug_take_event(uint8_t *out);
uint32_t bluetooth_debug_take_packet(uint8_t *out);
uint32_t bluetooth_debug_packets(void);
uint32_t bluetooth_debug_skipped(void);

// ---- wii_remote.cpp: the simulated Wii Remote and Balance Board ----
// Each Bluetooth slot's device side of the remote's HID protocol: output reports from the console
// (report ID first) and input reports built from the input model's snapshots. Slot 4 is the board.
// Guest thread only.

#define WII_REMOTE_REPORT_BYTES 22
#define WII_REMOTE_REPORT_TICKS 607500ull // at most 100 data reports a second

typedef void (*wii_remote_sink)(int slot, const uint8_t *report, uint32_t length);

void wii_remote_init(void);
void wii_remote_shutdown(void);
// The console configured both HID channels of a slot.
void wii_remote_connected(int slot);
// One output report from the console.
void wii_remote_output(int slot, const uint8_t *report, uint32_t length);
// Produces at most one data report, and continues a paced memory read.
void wii_remote_update(int slot, uint64_t now);
void wii_remote_simulated_connected(int slot);
void wii_remote_simulated_output(int slot, const uint8_t *report, uint32_t length);
void wii_remote_simulated_update(int slot, uint64_t now);
// Replaces where finished reports go (null: bluetooth_send_report).
void wii_remote_simulated_sink(wii_remote_sink sink);
// trunc(value) clamped to 0..high, clamped in floating point first (a NaN gives 0).
int32_t wii_remote_count(double value, int32_t high);
// One step of the reflected CRC-32 (0xEDB88320) over `bytes`, from `crc`; start with 0xFFFFFFFF and
// invert the end result for the standard value.
uint32_t wii_remote_crc32(const uint8_t *bytes, size_t length, uint32_t crc);
// The sensor bar sits above the screen (from the settings' BT.BAR).
void camera_set_bar_above(bool above);

// ---- attachment.cpp: the extension port (Nunchuk, Classic Controller) and its encryption ----
// Four ports, one per remote. The 256-byte register block is built on first access after a plug.

#define ATTACHMENT_PORTS 4

void attachment_init(void);
void attachment_shutdown(void);
// Plugs an attachment (input_attachment_kind) into a port: a fresh register block.
void attachment_plug(int port, int type);
// Reads/writes the port's registers from an 8-bit offset with wrap-around; reads leave encrypted
// bytes while encryption is in force.
void attachment_read(int port, uint8_t offset, uint8_t *out, uint32_t count);
void attachment_write(int port, uint8_t offset, const uint8_t *data, uint32_t count);
// The six plain state bytes of the plugged attachment.
void attachment_plain_bytes(int port, const input_snapshot_record *snapshot, uint8_t out[6]);
// The extension bytes of a data report: six state bytes, 0xFF up to `count`, encrypted in force.
void attachment_fill(int port, const input_snapshot_record *snapshot, uint8_t *out, uint32_t count);
// The encryption tables a 16-byte key makes; false when the key matches no candidate and the
// fallback tables were used.
bool attachment_tables(const uint8_t key[16], uint8_t a[8], uint8_t b[8]);

// ---- camera.cpp: the IR camera's dots ----

// The two dots the sensor bar makes for a pointer (x, y, -1..1) and a roll angle (radians); a
// missing dot is (1023, 1023).
void camera_dots(float x, float y, float roll, int32_t dots[4][2]);
// The IR bytes of a data report from the camera registers (0xFF when off or in another mode).
void camera_fill(const uint8_t registers[256], float x, float y, float roll, uint8_t *out, uint32_t count);

// ---- motionplus.cpp: the MotionPlus, its activation and pass-through ----
// Four, one per remote. Register 0xFC says where it is mapped (0xA6 inactive, 0xA4 active), 0xFE
// the activation mode the game wrote, 0xF7 the activation progress. Times are guest ticks.

enum motionplus_answer {
    MOTIONPLUS_DONE = 0,
    MOTIONPLUS_NOT_MINE = 1, // the attachment behind it answers instead
    MOTIONPLUS_ERROR = 2,
};

void motionplus_init(void);
void motionplus_shutdown(void);
// Plugs (a fresh register block) or unplugs the port's MotionPlus.
void motionplus_plug(int port, bool on);
bool motionplus_present(int port);
// A read or write addressed at 0xA6 (`at_a6`) or 0xA4, from an 8-bit offset with wrap-around.
motionplus_answer motionplus_read(int port, bool at_a6, uint8_t offset, uint8_t *out, uint32_t count, uint64_t now);
motionplus_answer motionplus_write(int port, bool at_a6, uint8_t offset, const uint8_t *data, uint32_t count,
                                   uint64_t now);
// Advances the activation; `attachment` tells whether an attachment is plugged behind it.
void motionplus_update(int port, bool attachment, uint64_t now);
// Whether the console sees an extension, given the attachment's own visibility.
bool motionplus_seen(int port, bool attachment_seen, uint64_t now);
// Its bytes replace the attachment's in data reports.
bool motionplus_active(int port);
// The extension bytes of a data report: a gyro frame or a pass-through frame of the attachment's
// six plain state bytes (`attachment_bytes`, null when none is plugged).
void motionplus_fill(int port, const input_snapshot_record *snapshot, const uint8_t *attachment_bytes, uint8_t *out,
                     uint32_t count);
