// The extension port of each simulated remote: the Nunchuk's and the Classic Controller's register
// blocks, the six state bytes they report, and the extension encryption.
//
// A port holds a 256-byte register block, addressed with 8-bit wrap-around. Plugging clears the
// port; the block is built on first access: calibration at 0x20-0x2F (again at 0x30-0x3F) with its
// two check bytes, and the identity at 0xFA-0xFF.
//
// Encryption. The game writes a 16-byte key to 0x40-0x4F; the write of 0x4F builds two 8-byte
// tables A and B and sets the encrypting flag, and any write to 0xF0 clears it. While 0xF0 holds
// 0xAA and the flag is set, every byte b leaving the port at address r becomes
// (b - A[r & 7]) ^ B[r & 7]. The tables come from a key schedule: the key's last six bytes must be
// the check bytes of one of seven candidate rows; the row picks a pair of substitution tables that
// the key's first ten bytes index. A key matching no row gets a fallback pair and a final XOR byte.
// The all-zero key, which the console's library uses, gives A = B = 0x17 throughout, so a game
// decrypts with x = (b ^ 0x17) + 0x17.
//
// Invariants:
//   1. A port's block is valid exactly when `built` is set; attachment_plug clears it.
//   2. The schedule's tables are built once, by attachment_init, and never change.
//
// Threads: the guest thread only.
#include "input/input.h"

#include <stdio.h>
#include <string.h>

#define ATTACHMENT_KEY_AT 0x40u
#define ATTACHMENT_KEY_LAST 0x4Fu
#define ATTACHMENT_ENABLE 0xF0u
#define ATTACHMENT_ENCRYPTED 0xAAu
#define ATTACHMENT_ROWS 7
#define ATTACHMENT_TABLES 8

struct attachment_port {
    uint8_t registers[256];
    bool built;
    bool encrypting;
    int type;
    uint8_t a[8], b[8];
};

struct attachment_schedule {
    uint8_t check[256];                    // the key-check substitution table
    uint8_t rows[ATTACHMENT_ROWS][6];      // candidate rows c0..c5
    uint8_t tables[ATTACHMENT_TABLES][256]; // the substitution tables
    uint8_t fallback[2][256];
    uint8_t fallback_xor;
};

struct attachment_state {
    attachment_port ports[ATTACHMENT_PORTS];
    attachment_schedule schedule;
};

static constinit attachment_state attachment = {};

static const uint8_t attachment_nunchuk_calibration[14] = {0x80, 0x80, 0x80, 0x00, 0xB3, 0xB3, 0xB3,
                                                           0x00, 0xE0, 0x20, 0x80, 0xE0, 0x20, 0x80};
static const uint8_t attachment_classic_calibration[14] = {0xFF, 0x00, 0x80, 0xFF, 0x00, 0x80, 0xFF,
                                                           0x00, 0x80, 0xFF, 0x00, 0x80, 0x00, 0x00};
static const uint8_t attachment_nunchuk_identity[6] = {0x00, 0x00, 0xA4, 0x20, 0x00, 0x00};
static const uint8_t attachment_classic_identity[6] = {0x00, 0x00, 0xA4, 0x20, 0x01, 0x01};

// ---- the key schedule ----

static uint8_t attachment_ror(uint8_t value, uint32_t by) {
    by &= 7;
    return by ? (uint8_t)(value >> by | value << (8 - by)) : value;
}

// A fixed byte stream (xorshift32) that fills the schedule's tables the same way every run.
static uint8_t attachment_stream(uint32_t *state) {
    uint32_t x = *state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    *state = x;
    return (uint8_t)(x >> 24);
}

// Builds the schedule: the tables from a fixed stream, then row 0 and table 1's first byte set so
// that the all-zero key matches row 0 and gives A = B = 0x17 (invariant 2).
static void attachment_build_schedule(attachment_schedule *s) {
    uint32_t state = 0x57494921u;
    for (int i = 0; i < 256; i++)
        s->check[i] = attachment_stream(&state);
    for (int t = 0; t < ATTACHMENT_TABLES; t++)
        for (int i = 0; i < 256; i++)
            s->tables[t][i] = attachment_stream(&state);
    for (int r = 1; r < ATTACHMENT_ROWS; r++)
        for (int i = 0; i < 6; i++)
            s->rows[r][i] = attachment_stream(&state);
    for (int f = 0; f < 2; f++)
        for (int i = 0; i < 256; i++)
            s->fallback[f][i] = attachment_stream(&state);
    s->fallback_xor = attachment_stream(&state);
    uint8_t s0 = s->check[0];
    uint8_t doubled = (uint8_t)(2 * s0);
    uint8_t zero_row = (uint8_t)(attachment_ror(doubled, 8 - (s0 & 7)) ^ s0);
    memset(s->rows[0], zero_row, 6);
    s->tables[1][0] = (uint8_t)(s->tables[0][0] ^ 0x17);
}

static void attachment_check_bytes(const uint8_t *k, const uint8_t c[6], uint8_t out[6]) {
    const uint8_t *S = attachment.schedule.check;
    out[0] = S[k[0]] ^ (uint8_t)(attachment_ror(S[k[2]] ^ c[0], S[k[1]]) - S[k[4]]);
    out[1] = S[k[5]] ^ (uint8_t)(attachment_ror(S[k[8]] ^ c[1], S[k[3]]) - S[k[6]]);
    out[2] = S[k[7]] ^ (uint8_t)(attachment_ror(S[k[5]] ^ c[2], S[k[2]]) - S[k[6]]);
    out[3] = S[k[9]] ^ (uint8_t)(attachment_ror(S[k[3]] ^ c[3], S[k[1]]) - S[k[7]]);
    out[4] = S[k[2]] ^ (uint8_t)(attachment_ror(S[k[8]] ^ c[4], S[k[9]]) - S[k[4]]);
    out[5] = S[k[5]] ^ (uint8_t)(attachment_ror(S[k[4]] ^ c[5], S[k[7]]) - S[k[0]]);
}

static void attachment_apply_tables(const uint8_t *T, const uint8_t *U, const uint8_t *k, uint8_t a[8], uint8_t b[8]) {
    const uint8_t ta[8] = {T[k[11]], T[k[13]], T[k[10]], T[k[15]], T[k[14]], T[k[12]], U[k[3]], U[k[1]]};
    const uint8_t ua[8] = {U[k[6]], U[k[4]], U[k[2]], U[k[7]], U[k[5]], U[k[0]], T[k[9]], T[k[8]]};
    const uint8_t tb[8] = {T[k[15]], T[k[10]], T[k[12]], T[k[13]], T[k[11]], T[k[14]], U[k[4]], U[k[3]]};
    const uint8_t ub[8] = {U[k[8]], U[k[5]], U[k[9]], U[k[0]], U[k[2]], U[k[1]], T[k[6]], T[k[7]]};
    for (int i = 0; i < 8; i++) {
        a[i] = ta[i] ^ ua[i];
        b[i] = tb[i] ^ ub[i];
    }
}

bool attachment_tables(const uint8_t key[16], uint8_t a[8], uint8_t b[8]) {
    const attachment_schedule *s = &attachment.schedule;
    for (int e = 0; e < ATTACHMENT_ROWS; e++) {
        uint8_t check[6];
        attachment_check_bytes(key, s->rows[e], check);
        if (memcmp(check, key + 10, 6) == 0) {
            attachment_apply_tables(s->tables[e], s->tables[e + 1], key, a, b);
            return true;
        }
    }
    attachment_apply_tables(s->fallback[0], s->fallback[1], key, a, b);
    for (int i = 0; i < 8; i++) {
        a[i] ^= s->fallback_xor;
        b[i] ^= s->fallback_xor;
    }
    return false;
}

// ---- the port ----

void attachment_init(void) {
    memset(attachment.ports, 0, sizeof attachment.ports);
    attachment_build_schedule(&attachment.schedule);
}

void attachment_shutdown(void) { memset(attachment.ports, 0, sizeof attachment.ports); }

void attachment_plug(int port, int type) {
    attachment_port *p = &attachment.ports[port];
    memset(p, 0, sizeof *p);
    p->type = type;
}

// Builds the block on first access (keeps invariant 1).
static attachment_port *attachment_built(int port) {
    attachment_port *p = &attachment.ports[port];
    if (p->built)
        return p;
    p->built = true;
    bool classic = p->type == INPUT_ATTACHMENT_CLASSIC;
    const uint8_t *calibration = classic ? attachment_classic_calibration : attachment_nunchuk_calibration;
    uint8_t block[16];
    memcpy(block, calibration, 14);
    uint8_t sum = 0;
    for (int i = 0; i < 14; i++)
        sum = (uint8_t)(sum + block[i]);
    block[14] = (uint8_t)(sum + 0x55);
    block[15] = (uint8_t)(sum + 0xAA);
    memcpy(p->registers + 0x20, block, 16);
    memcpy(p->registers + 0x30, block, 16);
    memcpy(p->registers + 0xFA, classic ? attachment_classic_identity : attachment_nunchuk_identity, 6);
    return p;
}

static void attachment_encrypt(const attachment_port *p, uint8_t address, uint8_t *out, uint32_t count) {
    if (!p->encrypting || p->registers[ATTACHMENT_ENABLE] != ATTACHMENT_ENCRYPTED)
        return;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t r = (address + i) & 7;
        out[i] = (uint8_t)(out[i] - p->a[r]) ^ p->b[r];
    }
}

void attachment_read(int port, uint8_t offset, uint8_t *out, uint32_t count) {
    const attachment_port *p = attachment_built(port);
    for (uint32_t i = 0; i < count; i++)
        out[i] = p->registers[(uint8_t)(offset + i)];
    attachment_encrypt(p, offset, out, count);
}

void attachment_write(int port, uint8_t offset, const uint8_t *data, uint32_t count) {
    attachment_port *p = attachment_built(port);
    for (uint32_t i = 0; i < count; i++) {
        uint8_t at = (uint8_t)(offset + i);
        p->registers[at] = data[i];
        if (at == ATTACHMENT_ENABLE)
            p->encrypting = false;
        if (at != ATTACHMENT_KEY_LAST)
            continue;
        if (!attachment_tables(p->registers + ATTACHMENT_KEY_AT, p->a, p->b))
            fprintf(stderr, "attachment: the game's key isn't one the Wii makes, so fallback tables are used\n");
        p->encrypting = true;
    }
}

// ---- state bytes ----

static void attachment_nunchuk_bytes(const input_snapshot_record *s, uint8_t out[6]) {
    out[0] = (uint8_t)wii_remote_count(96.0 * s->nunchuk_x + 128.0 + 0.5, 255);
    out[1] = (uint8_t)wii_remote_count(96.0 * s->nunchuk_y + 128.0 + 0.5, 255);
    int32_t n[3];
    for (int i = 0; i < 3; i++) {
        n[i] = wii_remote_count(204.0 * s->nunchuk_accel[i] + 512.0 + 0.5, 1023);
        out[2 + i] = (uint8_t)(n[i] >> 2);
    }
    uint8_t buttons = (s->buttons & INPUT_BUTTON_Z ? 0 : 1) | (s->buttons & INPUT_BUTTON_C ? 0 : 2);
    out[5] = (uint8_t)(buttons | (n[0] & 3) << 2 | (n[1] & 3) << 4 | (n[2] & 3) << 6);
}

// Active-low button bits of the Classic Controller's bytes 4 and 5.
static const struct {
    uint32_t button;
    uint8_t byte, bit;
} attachment_classic_buttons[] = {
    {INPUT_BUTTON_RIGHT, 4, 7}, {INPUT_BUTTON_DOWN, 4, 6}, {INPUT_BUTTON_L, 4, 5},  {INPUT_BUTTON_MINUS, 4, 4},
    {INPUT_BUTTON_HOME, 4, 3},  {INPUT_BUTTON_PLUS, 4, 2}, {INPUT_BUTTON_R, 4, 1},  {INPUT_BUTTON_ZL, 5, 7},
    {INPUT_BUTTON_B, 5, 6},     {INPUT_BUTTON_TWO, 5, 5},  {INPUT_BUTTON_A, 5, 4},  {INPUT_BUTTON_ONE, 5, 3},
    {INPUT_BUTTON_ZR, 5, 2},    {INPUT_BUTTON_LEFT, 5, 1}, {INPUT_BUTTON_UP, 5, 0},
};

static void attachment_classic_bytes(const input_snapshot_record *s, uint8_t out[6]) {
    uint32_t lx = (uint32_t)wii_remote_count((s->stick_lx + 1.0) / 2.0 * 63.0 + 0.5, 63);
    uint32_t ly = (uint32_t)wii_remote_count((s->stick_ly + 1.0) / 2.0 * 63.0 + 0.5, 63);
    uint32_t rx = (uint32_t)wii_remote_count((s->stick_rx + 1.0) / 2.0 * 31.0 + 0.5, 31);
    uint32_t ry = (uint32_t)wii_remote_count((s->stick_ry + 1.0) / 2.0 * 31.0 + 0.5, 31);
    uint32_t lt = s->buttons & INPUT_BUTTON_L ? 31 : 0, rt = s->buttons & INPUT_BUTTON_R ? 31 : 0;
    out[0] = (uint8_t)((rx >> 3 & 3) << 6 | lx);
    out[1] = (uint8_t)((rx >> 1 & 3) << 6 | ly);
    out[2] = (uint8_t)((rx & 1) << 7 | (lt >> 3 & 3) << 5 | ry);
    out[3] = (uint8_t)((lt & 7) << 5 | rt);
    out[4] = out[5] = 0xFF;
    for (const auto &b : attachment_classic_buttons)
        if (s->buttons & b.button)
            out[b.byte] &= (uint8_t)~(1u << b.bit);
}

void attachment_plain_bytes(int port, const input_snapshot_record *snapshot, uint8_t out[6]) {
    if (attachment.ports[port].type == INPUT_ATTACHMENT_CLASSIC)
        attachment_classic_bytes(snapshot, out);
    else
        attachment_nunchuk_bytes(snapshot, out);
}

void attachment_fill(int port, const input_snapshot_record *snapshot, uint8_t *out, uint32_t count) {
    const attachment_port *p = attachment_built(port);
    uint8_t state[6] = {};
    attachment_plain_bytes(port, snapshot, state);
    memset(out, 0xFF, count);
    memcpy(out, state, count < 6 ? count : 6);
    attachment_encrypt(p, 0, out, count);
}
