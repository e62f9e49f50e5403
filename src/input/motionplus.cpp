// The MotionPlus: a gyroscope that plugs between a remote and its attachment.
//
// It starts inactive, answering at register space 0xA6 while the attachment answers at 0xA4. The
// game activates it by writing a mode to 0xFE (4 alone, 5 with a Nunchuk passed through, 7 with a
// Classic Controller); it then takes over 0xA4, and after a short switch runs through a handshake
// whose progress register 0xF7 steps 0 -> 0x02 -> 0x0E (first answer block) -> 0x14 (the game's
// write to 0xF1) -> 0x1A (second answer block). A write to 0xF0, or another mode to 0xFE, sends it
// back to 0xA6.
//
// States and the functions that move them:
//   plugged at 0xA6 --motionplus_write(0xFE = 4/5/7)--> switching to 0xA4 (progress 0)
//   --motionplus_update after 20 ms--> progress 0x02 --after 0.5 s--> 0x0E
//   --motionplus_write(0xF1)--> 0x14 --after 0.5 s (30 ms when 0xF1 is 0)--> 0x1A
//   any --motionplus_write(0xF0, or 0xFE = other)--> switching to 0xA6.
//
// Read and write decisions use a mapping code: at 0xA4, 2 once the progress is non-zero, else 1;
// at 0xA6, 3 while still switching, else 0.
//
// Invariants:
//   1. Registers 0x00-0x05 hold the six data bytes last produced; bit 0 of 0x04 says whether an
//      attachment is plugged behind it.
//   2. Gyro counts are clamped in floating point before they become integers.
//
// Threads: the guest thread only.
#include "input/input.h"

#include <math.h>
#include <string.h>

#define MOTIONPLUS_MAP 0xFCu
#define MOTIONPLUS_MODE 0xFEu
#define MOTIONPLUS_PROGRESS 0xF7u
#define MOTIONPLUS_HANDSHAKE 0xF1u
#define MOTIONPLUS_AT_A4 0xA4u
#define MOTIONPLUS_AT_A6 0xA6u
#define MOTIONPLUS_SWITCH_TICKS 1215000ull   // 20 ms
#define MOTIONPLUS_ANSWER_TICKS 30375000ull  // 0.5 s
#define MOTIONPLUS_QUICK_TICKS 1822500ull    // 30 ms
#define MOTIONPLUS_SLOW_LIMIT 8.87037925719471
#define MOTIONPLUS_SLOW_SCALE 923.5230831145715
#define MOTIONPLUS_FAST_SCALE 207.79269370077856
#define MOTIONPLUS_ANSWER_BYTES 64u

struct motionplus_record {
    bool present;
    uint8_t registers[256];
    uint64_t switch_at;
};

struct motionplus_state {
    motionplus_record ports[ATTACHMENT_PORTS];
};

static constinit motionplus_state motionplus = {};

static const uint8_t motionplus_calibration_a[14] = {0x80, 0x00, 0x80, 0x00, 0x80, 0x00, 0x3C,
                                                     0x00, 0xC4, 0x00, 0x3C, 0x00, 0xC8, 0x0B};
static const uint8_t motionplus_calibration_b[14] = {0x80, 0x00, 0x80, 0x00, 0x80, 0x00, 0x3C,
                                                     0x00, 0xC4, 0x00, 0x3C, 0x00, 0x2D, 0xE9};
static const uint8_t motionplus_identity[6] = {0x00, 0x00, 0xA6, 0x20, 0x00, 0x05};

void motionplus_init(void) { memset(&motionplus, 0, sizeof motionplus); }

void motionplus_shutdown(void) { motionplus_init(); }

void motionplus_plug(int port, bool on) {
    motionplus_record *m = &motionplus.ports[port];
    memset(m, 0, sizeof *m);
    m->present = on;
    if (!on)
        return;
    uint8_t *g = m->registers;
    memcpy(g + 0x20, motionplus_calibration_a, 14);
    memcpy(g + 0x30, motionplus_calibration_b, 14);
    uint8_t both[28];
    memcpy(both, motionplus_calibration_a, 14);
    memcpy(both + 14, motionplus_calibration_b, 14);
    uint32_t crc = ~wii_remote_crc32(both, sizeof both, 0xFFFFFFFFu);
    g[0x2E] = (uint8_t)(crc >> 24), g[0x2F] = (uint8_t)(crc >> 16), g[0x3E] = (uint8_t)(crc >> 8), g[0x3F] = (uint8_t)crc;
    memcpy(g + 0xFA, motionplus_identity, 6);
}

bool motionplus_present(int port) { return motionplus.ports[port].present; }

static int motionplus_code(const motionplus_record *m, uint64_t now) {
    if (m->registers[MOTIONPLUS_MAP] == MOTIONPLUS_AT_A4)
        return m->registers[MOTIONPLUS_PROGRESS] ? 2 : 1;
    return now < m->switch_at ? 3 : 0;
}

// Whether a read or write at this space is the MotionPlus's own, the attachment's, or refused.
static motionplus_answer motionplus_decide(const motionplus_record *m, bool at_a6, uint64_t now) {
    int code = motionplus_code(m, now);
    if (m->registers[MOTIONPLUS_MAP] == MOTIONPLUS_AT_A6 && code == 0 && !at_a6)
        return MOTIONPLUS_NOT_MINE;
    return (at_a6 && code == 0) || (!at_a6 && code == 2) ? MOTIONPLUS_DONE : MOTIONPLUS_ERROR;
}

motionplus_answer motionplus_read(int port, bool at_a6, uint8_t offset, uint8_t *out, uint32_t count, uint64_t now) {
    const motionplus_record *m = &motionplus.ports[port];
    motionplus_answer answer = motionplus_decide(m, at_a6, now);
    if (answer == MOTIONPLUS_DONE)
        for (uint32_t i = 0; i < count; i++)
            out[i] = m->registers[(uint8_t)(offset + i)];
    return answer;
}

static void motionplus_map(motionplus_record *m, uint8_t where, uint64_t now) {
    m->registers[MOTIONPLUS_MAP] = where;
    m->switch_at = now + MOTIONPLUS_SWITCH_TICKS;
}

static void motionplus_activation(motionplus_record *m, uint64_t now) {
    uint8_t v = m->registers[MOTIONPLUS_MODE];
    int code = motionplus_code(m, now);
    bool mode = v == 4 || v == 5 || v == 7;
    if (mode && code != 2) {
        motionplus_map(m, MOTIONPLUS_AT_A4, now);
        memset(m->registers, 0, 0x15);
        m->registers[MOTIONPLUS_PROGRESS] = 0;
    } else if (!mode && code != 0) {
        motionplus_map(m, MOTIONPLUS_AT_A6, now);
    }
}

motionplus_answer motionplus_write(int port, bool at_a6, uint8_t offset, const uint8_t *data, uint32_t count,
                                   uint64_t now) {
    motionplus_record *m = &motionplus.ports[port];
    int code = motionplus_code(m, now);
    motionplus_answer answer = motionplus_decide(m, at_a6, now);
    if (answer != MOTIONPLUS_DONE)
        return answer;
    for (uint32_t i = 0; i < count; i++)
        m->registers[(uint8_t)(offset + i)] = data[i];
    if (offset == MOTIONPLUS_MODE) {
        motionplus_activation(m, now);
    } else if (code != 0 && offset == MOTIONPLUS_HANDSHAKE && m->registers[MOTIONPLUS_PROGRESS] == 0x0E) {
        m->switch_at = now + (m->registers[MOTIONPLUS_HANDSHAKE] ? MOTIONPLUS_ANSWER_TICKS : MOTIONPLUS_QUICK_TICKS);
        m->registers[MOTIONPLUS_PROGRESS] = 0x14;
    } else if (code != 0 && offset == 0xF0) {
        motionplus_map(m, MOTIONPLUS_AT_A6, now);
        return MOTIONPLUS_NOT_MINE; // the same write reaches the attachment too
    }
    return MOTIONPLUS_DONE;
}

// The handshake's three fixed answer blocks, made from a fixed byte stream.
static void motionplus_answer_block(int which, uint8_t out[MOTIONPLUS_ANSWER_BYTES]) {
    uint32_t x = 0x4D504C55u + (uint32_t)which * 0x9E3779B9u;
    for (uint32_t i = 0; i < MOTIONPLUS_ANSWER_BYTES; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = (uint8_t)(x >> 24);
    }
}

// An attachment was plugged in behind it: it takes the attachment's identity and calibration.
static void motionplus_take_attachment(int port, motionplus_record *m) {
    uint8_t off = 0x55, identity[6];
    attachment_write(port, 0xF0, &off, 1);
    attachment_read(port, 0xFA, identity, 6);
    m->registers[0xF8] = identity[0];
    m->registers[0xF6] = identity[4];
    m->registers[0xF9] = identity[5];
    attachment_read(port, 0x20, m->registers + 0x40, 16);
}

void motionplus_update(int port, bool attachment, uint64_t now) {
    motionplus_record *m = &motionplus.ports[port];
    if (!m->present || m->registers[MOTIONPLUS_MAP] == MOTIONPLUS_AT_A6)
        return;
    uint8_t *progress = &m->registers[MOTIONPLUS_PROGRESS];
    if (*progress == 0 && now >= m->switch_at) {
        *progress = 0x02;
        m->switch_at = now + MOTIONPLUS_ANSWER_TICKS;
    }
    if (*progress == 0)
        return;
    if (attachment != (bool)(m->registers[0x04] & 1)) {
        if (attachment)
            motionplus_take_attachment(port, m);
        m->registers[0x04] = (uint8_t)((m->registers[0x04] & ~1u) | (attachment ? 1u : 0u));
    }
    if (now < m->switch_at)
        return;
    if (*progress == 0x02) {
        motionplus_answer_block(0, m->registers + 0x50);
        *progress = 0x0E;
    } else if (*progress == 0x14) {
        motionplus_answer_block(m->registers[MOTIONPLUS_HANDSHAKE] ? 1 : 2, m->registers + 0x50);
        *progress = 0x1A;
    }
}

bool motionplus_seen(int port, bool attachment_seen, uint64_t now) {
    const motionplus_record *m = &motionplus.ports[port];
    if (m->registers[MOTIONPLUS_MAP] == MOTIONPLUS_AT_A4)
        return m->registers[MOTIONPLUS_PROGRESS] != 0;
    return now >= m->switch_at && attachment_seen;
}

bool motionplus_active(int port) {
    const motionplus_record *m = &motionplus.ports[port];
    return m->present && m->registers[MOTIONPLUS_MAP] == MOTIONPLUS_AT_A4 && m->registers[MOTIONPLUS_PROGRESS] != 0;
}

// ---- data bytes ----

// One axis in counts around 8192 (invariant 2); `slow` says which scale was used.
static uint32_t motionplus_counts(float degrees, bool *slow) {
    double r = degrees * M_PI / 180.0;
    if (r != r)
        r = 0.0;
    *slow = fabs(r) < MOTIONPLUS_SLOW_LIMIT;
    double v = r * (*slow ? MOTIONPLUS_SLOW_SCALE : MOTIONPLUS_FAST_SCALE);
    if (v <= -8192.0)
        return 0;
    if (v >= 8191.0)
        return 16383;
    long counts = lround(v) + 8192;
    return (uint32_t)(counts < 0 ? 0 : counts > 16383 ? 16383 : counts);
}

static void motionplus_gyro_frame(const input_snapshot_record *s, uint8_t extension, uint8_t out[6]) {
    bool pitch_slow, roll_slow, yaw_slow;
    uint32_t pitch = motionplus_counts(s->gyro[0], &pitch_slow);
    uint32_t roll = motionplus_counts(s->gyro[1], &roll_slow);
    uint32_t yaw = motionplus_counts(s->gyro[2], &yaw_slow);
    out[0] = (uint8_t)yaw;
    out[1] = (uint8_t)roll;
    out[2] = (uint8_t)pitch;
    out[3] = (uint8_t)((yaw >> 8) << 2 | (uint32_t)yaw_slow << 1 | (uint32_t)pitch_slow);
    out[4] = (uint8_t)((roll >> 8) << 2 | (uint32_t)roll_slow << 1 | extension);
    out[5] = (uint8_t)((pitch >> 8) << 2 | 0x02);
}

static void motionplus_pass_frame(uint8_t mode, const uint8_t in[6], uint8_t extension, uint8_t out[6]) {
    memcpy(out, in, 6);
    uint8_t h = in[5], g = in[4];
    if (mode == 5) {
        out[5] = (uint8_t)(((h & 3) << 2 | (h & 0x08) << 1 | (g & 1) << 7 | (h & 0x80) >> 1 | (h & 0x20)) & ~3u);
        out[4] = (uint8_t)((g & ~1u) | extension);
        return;
    }
    out[0] = (uint8_t)((in[0] & ~1u) | (h & 1));
    out[1] = (uint8_t)((in[1] & ~1u) | (h >> 1 & 1));
    out[5] = (uint8_t)(h & ~3u);
    out[4] = (uint8_t)((in[4] & ~1u) | extension);
}

void motionplus_fill(int port, const input_snapshot_record *snapshot, const uint8_t *attachment_bytes, uint8_t *out,
                     uint32_t count) {
    motionplus_record *m = &motionplus.ports[port];
    uint8_t *g = m->registers;
    uint8_t extension = g[0x04] & 1;
    uint8_t mode = g[MOTIONPLUS_MODE];
    bool pass = (g[0x05] & 2) && attachment_bytes && (mode == 5 || mode == 7);
    uint8_t frame[6];
    if (pass)
        motionplus_pass_frame(mode, attachment_bytes, extension, frame);
    else
        motionplus_gyro_frame(snapshot, extension, frame);
    memcpy(g, frame, 6);
    memset(out, 0, count);
    memcpy(out, g, count < 0x15 ? count : 0x15);
}
