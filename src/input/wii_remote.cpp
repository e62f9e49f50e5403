// The simulated Wii Remote and Balance Board behind each Bluetooth slot.
//
// The device side of the remote's HID protocol: output reports from the console (report ID first,
// the byte after it carrying the rumble bit) and input reports built from the input model's
// snapshots. It models the reporting modes, status reports and acknowledgements, the remote's
// calibration memory, the IR camera's registers (camera.cpp makes the dots), the extension port
// (attachment.cpp), the MotionPlus (motionplus.cpp) and, for slot 4, the Balance Board's registers and weights.
//
// A slot starts with no mode and sends only status reports and answers until the game sets one
// (report 0x12); a plug change or a new connection clears the mode again and sends a status report.
//
// Invariants:
//   1. The LEDs are kept as the LED report gives them (bits 4-7); the input model receives them in
//      its own convention (bits 0-3), converted in one place (wii_remote_tell_outputs).
//   2. Reads are answered in the order they were asked, each as a series of 0x21 reports that goes
//      into the ACL queue only while it has room (WII_REMOTE_READ_ROOM left over for data reports
//      and acknowledgements), so a large read is paced, never dropped and never fills the queue.
//   3. Every float packed into an integer field is clamped in floating point first.
//
// Threads: the guest thread only.
#include "input/input.h"

#include "runtime/runtime.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define WII_REMOTE_READ_ROOM 8u // packet slots a paced read leaves for everything else
#define WII_REMOTE_READS 8      // reads a remote keeps waiting, oldest first
#define WII_REMOTE_CHUNK_BYTES 16u
#define WII_REMOTE_ERROR 7u
#define WII_REMOTE_SPACE_EXTENSION 0x04A4u
#define WII_REMOTE_SPACE_MOTIONPLUS 0x04A6u
#define WII_REMOTE_SPACE_CAMERA 0x04B0u
#define WII_REMOTE_SPACE_REGISTERS 0x0400u // bit 2 of the space byte

// Reporting modes: offsets count from the report ID (0 means absent).
struct wii_remote_mode {
    uint8_t id;
    bool accelerometer;
    uint8_t extension_at, extension_bytes;
    uint8_t ir_at, ir_bytes;
    uint8_t length;
};

static const wii_remote_mode wii_remote_modes[] = {
    {0x30, false, 0, 0, 0, 0, 3},    {0x31, true, 0, 0, 0, 0, 6},    {0x32, false, 3, 8, 0, 0, 11},
    {0x33, true, 0, 0, 6, 12, 18},   {0x34, false, 3, 19, 0, 0, 22}, {0x35, true, 6, 16, 0, 0, 22},
    {0x36, false, 13, 9, 3, 10, 22}, {0x37, true, 16, 6, 6, 10, 22}, {0x3D, false, 1, 21, 0, 0, 22},
};

static const uint8_t wii_remote_calibration[10] = {0x80, 0x80, 0x80, 0x00, 0x9A, 0x9A, 0x9A, 0x00, 0x40, 0xE3};

// One read asked for by report 0x17, being answered chunk by chunk.
struct wii_remote_read {
    uint16_t space;
    uint16_t offset;
    uint32_t left;
};

struct wii_remote_record {
    const wii_remote_mode *mode; // null: none
    bool continuous;
    bool camera_on;
    bool speaker_on;
    int rumble;
    uint8_t leds; // bits 4-7 (invariant 1)
    uint64_t next_report_at;
    uint8_t last_report[WII_REMOTE_REPORT_BYTES];
    bool plug_known;
    bool motionplus_plugged;
    bool extension_seen;
    int attachment;
    uint8_t registers[256]; // the camera's (slots 0-3) or the board's
    bool board_started;
    wii_remote_read reads[WII_REMOTE_READS];
    uint32_t read_count;
};

struct wii_remote_state {
    wii_remote_record remotes[BLUETOOTH_SLOTS];
    wii_remote_sink sink; // null: bluetooth_send_report
    int log;              // SKERRY_BLUETOOTH_LOG, read once; -1 until then
};

static constinit wii_remote_state wii_remote = {};

void wii_remote_init(void) {
    memset(&wii_remote, 0, sizeof wii_remote);
    wii_remote.log = -1;
}

void wii_remote_shutdown(void) { wii_remote_init(); }

void wii_remote_simulated_sink(wii_remote_sink sink) { wii_remote.sink = sink; }

int32_t wii_remote_count(double value, int32_t high) {
    if (!(value > 0.0))
        return 0;
    if (value >= (double)high)
        return high;
    return (int32_t)value;
}

static bool wii_remote_logging(void) {
    if (wii_remote.log < 0) {
        const char *value = getenv("SKERRY_BLUETOOTH_LOG");
        wii_remote.log = value && *value && strcmp(value, "0") != 0;
    }
    return wii_remote.log == 1;
}

static void wii_remote_send(int slot, const uint8_t *report, uint32_t length) {
    if (wii_remote.sink)
        wii_remote.sink(slot, report, length);
    else
        bluetooth_send_report(slot, report, length);
}

static bool wii_remote_is_board(int slot) { return slot == BLUETOOTH_BOARD_SLOT; }

// The two core-button bytes of a button word (0 for the board).
static void wii_remote_core_bytes(int slot, uint32_t word, uint8_t out[2]) {
    if (wii_remote_is_board(slot))
        word = 0;
    out[0] = (uint8_t)(word & 0x1F);
    out[1] = (uint8_t)(word >> 8 & 0x9F);
}

static void wii_remote_core_now(int slot, uint8_t out[2]) {
    wii_remote_core_bytes(slot, wii_remote_is_board(slot) ? 0 : input_buttons(slot), out);
}

// Hands the game's rumble and LEDs to the input model (invariant 1: LEDs in bits 0-3 there).
static void wii_remote_tell_outputs(int slot) {
    const wii_remote_record *r = &wii_remote.remotes[slot];
    if (!wii_remote_is_board(slot))
        input_set_outputs(slot, r->rumble, (uint8_t)(r->leds >> 4));
}

static void wii_remote_acknowledge(int slot, uint8_t id, uint8_t error) {
    uint8_t report[5] = {0x22, 0, 0, id, error};
    wii_remote_core_now(slot, report + 1);
    wii_remote_send(slot, report, sizeof report);
}

static void wii_remote_status(int slot) {
    const wii_remote_record *r = &wii_remote.remotes[slot];
    bool board = wii_remote_is_board(slot);
    float level = board ? 1.0f : input_battery_level(slot);
    bool seen = board || r->extension_seen;
    uint8_t flags = (uint8_t)((level < 0.1f ? 1 : 0) | (seen ? 2 : 0) | (r->speaker_on ? 4 : 0) |
                              (r->camera_on ? 8 : 0) | (r->leds & 0xF0));
    uint8_t report[7] = {0x20, 0, 0, flags, 0, 0, (uint8_t)wii_remote_count(level * 200.0 + 0.5, 255)};
    wii_remote_core_now(slot, report + 1);
    wii_remote_send(slot, report, sizeof report);
}

// ---- the plug state ----

// Whether the console sees an extension: the attachment, or what a plugged MotionPlus shows.
static bool wii_remote_visible(int slot, uint64_t now) {
    const wii_remote_record *r = &wii_remote.remotes[slot];
    bool seen = r->attachment != INPUT_ATTACHMENT_NONE;
    return r->motionplus_plugged ? motionplus_seen(slot, seen, now) : seen;
}

// Takes the attachment and MotionPlus from the input model; on an unforced call a change the
// console can notice clears the mode and sends a status report.
static void wii_remote_follow_plug(int slot, bool forced, uint64_t now) {
    if (wii_remote_is_board(slot))
        return;
    wii_remote_record *r = &wii_remote.remotes[slot];
    int attached = input_attachment(slot);
    bool with_motionplus = input_motionplus(slot) != 0;
    bool fresh = forced || !r->plug_known;
    bool attachment_changed = attached != r->attachment, motionplus_changed = with_motionplus != r->motionplus_plugged;
    if ((attachment_changed || fresh) && attached != INPUT_ATTACHMENT_NONE)
        attachment_plug(slot, attached);
    if (motionplus_changed || fresh)
        motionplus_plug(slot, with_motionplus);
    r->attachment = attached;
    r->motionplus_plugged = with_motionplus;
    r->plug_known = true;
    if (with_motionplus)
        motionplus_update(slot, attached != INPUT_ATTACHMENT_NONE, now);
    bool seen = wii_remote_visible(slot, now);
    bool visibility_changed = seen != r->extension_seen;
    r->extension_seen = seen;
    if (forced || !((attachment_changed && !with_motionplus) || motionplus_changed || visibility_changed))
        return;
    if (attachment_changed || motionplus_changed)
        fprintf(stderr, "remotes: player %d's remote now has %s%s plugged in\n", slot + 1,
                with_motionplus ? "a MotionPlus and " : "", input_attachment_name(attached));
    r->mode = nullptr;
    wii_remote_status(slot);
}

// ---- the Balance Board's registers ----

uint32_t wii_remote_crc32(const uint8_t *bytes, size_t length, uint32_t crc) {
    for (size_t i = 0; i < length; i++) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; bit++)
            crc = crc & 1 ? crc >> 1 ^ 0xEDB88320u : crc >> 1;
    }
    return crc;
}

static void wii_remote_put_be16(uint8_t *at, uint32_t value) {
    at[0] = (uint8_t)(value >> 8);
    at[1] = (uint8_t)value;
}

static uint8_t *wii_remote_board_registers(void) {
    wii_remote_record *r = &wii_remote.remotes[BLUETOOTH_BOARD_SLOT];
    if (r->board_started)
        return r->registers;
    r->board_started = true;
    uint8_t *g = r->registers;
    static const uint16_t points[3] = {2000, 3700, 5400}; // 0, 17 and 34 kg of each sensor
    g[0x20] = 0x01, g[0x21] = 0x69;
    for (int p = 0; p < 3; p++)
        for (int s = 0; s < 4; s++)
            wii_remote_put_be16(g + 0x24 + 8 * p + 2 * s, points[p]);
    g[0x60] = 0x19, g[0x61] = 0x01;
    const uint8_t tail[4] = {g[0x20], g[0x21], g[0x60], g[0x61]};
    uint32_t crc = ~wii_remote_crc32(tail, 4, wii_remote_crc32(g + 0x24, 0x3C - 0x24, 0xFFFFFFFFu));
    for (int i = 0; i < 4; i++)
        g[0x3C + i] = (uint8_t)(crc >> (24 - 8 * i));
    static const uint8_t identity[6] = {0x00, 0x00, 0xA4, 0x20, 0x04, 0x02};
    memcpy(g + 0xFA, identity, 6);
    return g;
}

static void wii_remote_board_bytes(uint8_t *out, uint32_t count) {
    double loads[4];
    input_board_now(loads);
    uint8_t bytes[11] = {};
    for (int i = 0; i < 4; i++)
        wii_remote_put_be16(bytes + 2 * i, 2000u + (uint32_t)wii_remote_count(100.0 * loads[i] + 0.5, 65535 - 2000));
    bytes[8] = 0x19, bytes[9] = 0x00, bytes[10] = 0x83;
    memset(out, 0xFF, count);
    memcpy(out, bytes, count < sizeof bytes ? count : sizeof bytes);
}

// ---- reads and writes ----

// A read at 0xA4 or 0xA6: the MotionPlus first when one is plugged, else (or when it says the
// attachment answers) the attachment; 0 or the error code.
static uint8_t wii_remote_read_extension(int slot, uint16_t space, uint8_t offset, uint8_t *out, uint32_t count) {
    motionplus_answer answer = MOTIONPLUS_NOT_MINE;
    if (wii_remote.remotes[slot].motionplus_plugged)
        answer = motionplus_read(slot, space == WII_REMOTE_SPACE_MOTIONPLUS, offset, out, count, time_base());
    else if (space == WII_REMOTE_SPACE_MOTIONPLUS)
        answer = MOTIONPLUS_ERROR;
    if (answer == MOTIONPLUS_DONE)
        return 0;
    if (answer == MOTIONPLUS_ERROR || wii_remote.remotes[slot].attachment == INPUT_ATTACHMENT_NONE)
        return WII_REMOTE_ERROR;
    attachment_read(slot, offset, out, count);
    return 0;
}

// Fills one chunk of a read from its space; 0 or the error code.
static uint8_t wii_remote_read_chunk(int slot, uint16_t space, uint16_t offset, uint8_t *out, uint32_t count) {
    bool board = wii_remote_is_board(slot);
    if (!(space & WII_REMOTE_SPACE_REGISTERS)) {
        for (uint32_t i = 0; i < count; i++) {
            uint32_t at = offset + i;
            out[i] = at >= 0x16 && at < 0x2A ? wii_remote_calibration[(at - 0x16) % 10] : 0;
        }
        return 0;
    }
    if (space == WII_REMOTE_SPACE_EXTENSION && board) {
        const uint8_t *g = wii_remote_board_registers();
        for (uint32_t i = 0; i < count; i++)
            out[i] = g[(uint8_t)(offset + i)];
        return 0;
    }
    if (space == WII_REMOTE_SPACE_EXTENSION || space == WII_REMOTE_SPACE_MOTIONPLUS)
        return board ? WII_REMOTE_ERROR : wii_remote_read_extension(slot, space, (uint8_t)offset, out, count);
    if (space == WII_REMOTE_SPACE_CAMERA && !board) {
        for (uint32_t i = 0; i < count; i++)
            out[i] = offset + i <= 0xFF ? wii_remote.remotes[slot].registers[offset + i] : 0;
        return 0;
    }
    return WII_REMOTE_ERROR;
}

// Sends the chunks of the oldest reads while the queue has room (invariant 2).
static void wii_remote_continue_reads(int slot) {
    wii_remote_record *r = &wii_remote.remotes[slot];
    while (r->read_count && (wii_remote.sink || bluetooth_packet_room() > WII_REMOTE_READ_ROOM)) {
        wii_remote_read *read = &r->reads[0];
        uint32_t count = read->left < WII_REMOTE_CHUNK_BYTES ? read->left : WII_REMOTE_CHUNK_BYTES;
        uint8_t report[WII_REMOTE_REPORT_BYTES] = {0x21};
        wii_remote_core_now(slot, report + 1);
        uint8_t error = wii_remote_read_chunk(slot, read->space, read->offset, report + 6, count);
        if (error)
            memset(report + 6, 0, WII_REMOTE_CHUNK_BYTES);
        report[3] = (uint8_t)((count - 1) << 4 | error);
        wii_remote_put_be16(report + 4, read->offset);
        wii_remote_send(slot, report, sizeof report);
        read->offset = (uint16_t)(read->offset + count);
        read->left -= count;
        if (error || !read->left) {
            r->read_count--;
            memmove(r->reads, r->reads + 1, r->read_count * sizeof r->reads[0]);
        }
    }
}

static uint16_t wii_remote_space(const uint8_t *report) { return (uint16_t)((report[1] & 0xFE) << 8 | report[2]); }

static void wii_remote_on_read(int slot, const uint8_t *report, uint32_t length) {
    if (length < 7)
        return;
    wii_remote_record *r = &wii_remote.remotes[slot];
    uint32_t size = (uint32_t)(report[5] << 8 | report[6]);
    if (!size)
        return;
    if (r->read_count == WII_REMOTE_READS) {
        gap_hit("limit.remote_reads_waiting", (uint32_t)slot);
        return;
    }
    r->reads[r->read_count++] = {wii_remote_space(report), (uint16_t)(report[3] << 8 | report[4]), size};
    wii_remote_continue_reads(slot);
}

// Stores what a write may change of the board's registers: 0x40-0xF9 outside 0x60-0x61.
static void wii_remote_write_board(uint8_t offset, const uint8_t *data, uint32_t count) {
    uint8_t *g = wii_remote_board_registers();
    for (uint32_t i = 0; i < count; i++) {
        uint8_t at = (uint8_t)(offset + i);
        if (at >= 0x40 && at <= 0xF9 && at != 0x60 && at != 0x61)
            g[at] = data[i];
    }
}

// Writes up to 16 bytes (clamped to what arrived); the acknowledgement's error code.
static uint8_t wii_remote_write(int slot, const uint8_t *report, uint32_t length) {
    if (length < 6)
        return 0;
    uint16_t space = wii_remote_space(report), offset = (uint16_t)(report[3] << 8 | report[4]);
    uint32_t count = report[5] < WII_REMOTE_CHUNK_BYTES ? report[5] : WII_REMOTE_CHUNK_BYTES;
    if (count > length - 6)
        count = length - 6;
    const uint8_t *data = report + 6;
    bool board = wii_remote_is_board(slot);
    wii_remote_record *r = &wii_remote.remotes[slot];
    if (space == WII_REMOTE_SPACE_EXTENSION && board) {
        wii_remote_write_board((uint8_t)offset, data, count);
    } else if (space == WII_REMOTE_SPACE_EXTENSION || space == WII_REMOTE_SPACE_MOTIONPLUS) {
        if (board)
            return WII_REMOTE_ERROR;
        motionplus_answer answer = MOTIONPLUS_NOT_MINE;
        if (r->motionplus_plugged)
            answer = motionplus_write(slot, space == WII_REMOTE_SPACE_MOTIONPLUS, (uint8_t)offset, data, count, time_base());
        else if (space == WII_REMOTE_SPACE_MOTIONPLUS)
            answer = MOTIONPLUS_ERROR;
        if (answer == MOTIONPLUS_DONE)
            return 0;
        if (answer == MOTIONPLUS_ERROR || r->attachment == INPUT_ATTACHMENT_NONE)
            return WII_REMOTE_ERROR;
        attachment_write(slot, (uint8_t)offset, data, count);
    } else if (space == WII_REMOTE_SPACE_CAMERA && !board) {
        for (uint32_t i = 0; i < count && offset + i <= 0xFF; i++)
            r->registers[offset + i] = data[i];
    }
    return 0;
}

// ---- output reports ----

static const wii_remote_mode *wii_remote_mode_find(uint8_t id) {
    for (const wii_remote_mode &mode : wii_remote_modes)
        if (mode.id == id)
            return &mode;
    return nullptr;
}

static void wii_remote_on_mode(int slot, const uint8_t *report, uint32_t length) {
    wii_remote_record *r = &wii_remote.remotes[slot];
    r->continuous = length > 1 && (report[1] & 4);
    uint8_t id = length > 2 ? report[2] : 0;
    const wii_remote_mode *mode = wii_remote_mode_find(id);
    if (mode)
        r->mode = mode;
    else if (id == 0x3E || id == 0x3F)
        gap_hit("ctl.0x3e_0x3f_interleaved", id);
    memset(r->last_report, 0, sizeof r->last_report);
    wii_remote_acknowledge(slot, 0x12, 0);
}

void wii_remote_simulated_output(int slot, const uint8_t *report, uint32_t length) {
    if (slot < 0 || slot >= BLUETOOTH_SLOTS || length < 1)
        return;
    wii_remote_record *r = &wii_remote.remotes[slot];
    if (!wii_remote_is_board(slot) && !r->plug_known)
        wii_remote_follow_plug(slot, true, time_base());
    uint8_t id = report[0], first = length > 1 ? report[1] : 0;
    bool wants_ack = first & 2;
    if (length > 1 && (first & 1) != r->rumble) {
        r->rumble = first & 1;
        wii_remote_tell_outputs(slot);
    }
    switch (id) {
    case 0x10: case 0x19: case 0x1A: break;
    case 0x11:
        r->leds = first & 0xF0;
        wii_remote_tell_outputs(slot);
        break;
    case 0x12: wii_remote_on_mode(slot, report, length); return;
    case 0x13: r->camera_on = first & 4; break;
    case 0x14:
        r->speaker_on = first & 4;
        if (r->speaker_on)
            gap_hit("ctl.0x14_speaker_enable", first);
        break;
    case 0x15: wii_remote_status(slot); return;
    case 0x16: wii_remote_acknowledge(slot, 0x16, wii_remote_write(slot, report, length)); return;
    case 0x17: wii_remote_on_read(slot, report, length); return;
    case 0x18: gap_hit("ctl.0x18_speaker_data", 0); return;
    default: gap_hit("ctl.unknown_output_report", id); return;
    }
    if (wants_ack)
        wii_remote_acknowledge(slot, id, 0);
}

// ---- data reports ----

static void wii_remote_accelerometer(const float accel[3], uint8_t *report) {
    int32_t n[3];
    for (int i = 0; i < 3; i++) {
        n[i] = wii_remote_count(104.0 * accel[i] + 512.0 + 0.5, 1023);
        report[3 + i] = (uint8_t)(n[i] >> 2);
    }
    report[1] |= (uint8_t)((n[0] & 3) << 5);
    report[2] |= (uint8_t)((n[1] >> 1 & 1) << 5 | (n[2] >> 1 & 1) << 6);
}

static void wii_remote_extension_bytes(int slot, const input_snapshot_record *s, uint64_t now, uint8_t *out,
                                       uint32_t count) {
    if (wii_remote_is_board(slot)) {
        wii_remote_board_bytes(out, count);
        return;
    }
    wii_remote_record *r = &wii_remote.remotes[slot];
    if (!r->plug_known)
        wii_remote_follow_plug(slot, true, now);
    bool plugged = r->attachment != INPUT_ATTACHMENT_NONE;
    if (!wii_remote_visible(slot, now)) {
        memset(out, 0, count);
    } else if (r->motionplus_plugged && motionplus_active(slot)) {
        uint8_t state[6];
        if (plugged)
            attachment_plain_bytes(slot, s, state);
        motionplus_fill(slot, s, plugged ? state : nullptr, out, count);
    } else {
        attachment_fill(slot, s, out, count);
    }
}

// Builds the mode's data report from a snapshot.
static void wii_remote_build(int slot, const input_snapshot_record *s, uint64_t now, uint8_t *report) {
    const wii_remote_record *r = &wii_remote.remotes[slot];
    const wii_remote_mode *mode = r->mode;
    memset(report, 0, WII_REMOTE_REPORT_BYTES);
    report[0] = mode->id;
    if (mode->id != 0x3D)
        wii_remote_core_bytes(slot, s->buttons, report + 1);
    if (mode->accelerometer)
        wii_remote_accelerometer(s->accel, report);
    if (mode->ir_bytes) {
        if (wii_remote_is_board(slot))
            memset(report + mode->ir_at, 0xFF, mode->ir_bytes);
        else
            camera_fill(r->registers, s->pointer_x, s->pointer_y, s->roll, report + mode->ir_at, mode->ir_bytes);
    }
    if (mode->extension_bytes)
        wii_remote_extension_bytes(slot, s, now, report + mode->extension_at, mode->extension_bytes);
}

void wii_remote_simulated_update(int slot, uint64_t now) {
    wii_remote_continue_reads(slot);
    wii_remote_follow_plug(slot, false, now);
    wii_remote_record *r = &wii_remote.remotes[slot];
    if (!r->mode || now < r->next_report_at)
        return;
    r->next_report_at = now + WII_REMOTE_REPORT_TICKS;
    input_snapshot_record snapshot = {};
    if (!wii_remote_is_board(slot))
        input_snapshot(slot, &snapshot);
    uint8_t report[WII_REMOTE_REPORT_BYTES];
    wii_remote_build(slot, &snapshot, now, report);
    const wii_remote_mode *mode = r->mode;
    bool always = mode->accelerometer || r->continuous || (mode->ir_bytes && r->camera_on);
    if (!always && memcmp(report, r->last_report, mode->length) == 0)
        return;
    if (wii_remote_logging() && (report[1] != r->last_report[1] || report[2] != r->last_report[2]))
        fprintf(stderr, "bluetooth: device %d sends buttons %02x%02x at %llu\n", slot, report[2], report[1],
                (unsigned long long)now);
    memcpy(r->last_report, report, sizeof report);
    wii_remote_send(slot, report, mode->length);
}

// ---- the slot's entry points ----

void wii_remote_simulated_connected(int slot) {
    wii_remote_record *r = &wii_remote.remotes[slot];
    r->mode = nullptr;
    r->leds = 0;
    r->rumble = 0;
    r->read_count = 0;
    wii_remote_follow_plug(slot, true, time_base());
    wii_remote_tell_outputs(slot);
    wii_remote_status(slot);
}

void wii_remote_connected(int slot) {
    if (slot >= 0 && slot < BLUETOOTH_SLOTS)
        wii_remote_simulated_connected(slot);
}

void wii_remote_output(int slot, const uint8_t *report, uint32_t length) {
    wii_remote_simulated_output(slot, report, length);
}

void wii_remote_update(int slot, uint64_t now) {
    if (slot >= 0 && slot < BLUETOOTH_SLOTS)
        wii_remote_simulated_update(slot, now);
}
