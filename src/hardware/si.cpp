// The serial interface: the GameCube controller ports at 0xCC006400-0xCC00643F.
//
// One standard GameCube controller sits in port 1 (channel 0), driven by player 1 of the input
// model, and only on a GameCube; ports 2-4, and every port on a Wii, answer "no response". The
// game talks to a port in two ways:
//   - polling: once a video field (si_poll, from the video interface) a fresh controller report
//     lands in channel 0's input words and its read status (RDST) is set; reading the input words
//     clears it;
//   - transfers: the game puts a command in the 128-byte transfer buffer at 0xCC006480 (plain
//     register-file storage) and starts a transfer through the communication register; the answer
//     replaces the command in the buffer and the transfer-complete interrupt (TCINT) is set.
// Writing the status register with bit 31 copies channel 0's output buffer to the controller:
// command 0x40 sets the rumble and, while polling is off, the analog mode of later reports.
//
// The controller report: a high word of buttons (bit 0x80 always set) and the main stick, and a
// low word of the C stick and the triggers packed by the analog mode. Triggers are digital (0 or
// 255). Player 1's state comes through a small table (si_input) so the input model can be plugged
// in, and tests can install a snapshot of their own; until then nothing is held.
//
// Invariants:
//   1. RDSTINT (communication bit 28) is set exactly when some channel's RDST bit is set.
//   2. The serial line (cause bit 3) is raised exactly when TCINT and its mask, or RDSTINT and
//      its mask, are both set; both invariants hold after every register access and poll.
//
// Threads: the guest thread only (register accesses, and si_poll from the interrupt poll).
#include "hardware/hardware.h"

#include "runtime/runtime.h"

#include <math.h>

#define SI_FIRST 0x006400u // register-file indexes
#define SI_CHANNEL_END 0x006430u
#define SI_AT_POLL 0x006430u
#define SI_AT_COMMUNICATION 0x006434u
#define SI_AT_STATUS 0x006438u
#define SI_AT_EXI_CLOCK 0x00643Cu
#define SI_END 0x006440u
#define SI_CHANNELS 4
#define SI_BUFFER_ADDR 0xCC006480u

#define SI_TCINT 0x80000000u
#define SI_TCINT_MASK 0x40000000u
#define SI_COMMUNICATION_ERROR 0x20000000u
#define SI_RDSTINT 0x10000000u
#define SI_RDSTINT_MASK 0x08000000u
#define SI_COMMUNICATION_KEPT 0x30000000u  // error and RDSTINT: not written by the game
#define SI_COMMUNICATION_TAKEN 0x4FFFFFFEu
#define SI_TRANSFER_START 0x1u
#define SI_STATUS_RDST_ALL 0x20202020u
#define SI_STATUS_RDST0 0x20000000u
#define SI_STATUS_NO_RESPONSE0 0x08000000u
#define SI_STATUS_POLLED 0x20080808u // RDST for channel 0, no response for channels 1-3
#define SI_STATUS_ERRORS_KEPT 0xF0F0F0F0u
#define SI_STATUS_COPY 0x80000000u
#define SI_STATUS_AFTER_COPY 0x6FEFEFEFu
#define SI_NOTHING_CONNECTED 0xC0000000u // error status and error latch in an input high word
#define SI_ERROR_LATCH 0x40000000u
#define SI_POLL_CHANNEL0 0x80u
#define SI_BUTTON_ALWAYS 0x0080u

enum si_command : uint8_t {
    SI_IDENTIFY = 0x00,
    SI_READ = 0x40,
    SI_ORIGIN = 0x41,
    SI_CALIBRATE = 0x42,
    SI_RESET = 0xFF,
};

struct si_state {
    uint32_t out[SI_CHANNELS], in_high[SI_CHANNELS], in_low[SI_CHANNELS];
    uint32_t poll, communication, status, exi_clock;
    uint32_t mode; // the controller's analog mode
};

static void si_nothing_held(si_pad *out) { *out = {}; }
static void si_no_rumble(bool) {}

static const si_input si_no_input = {
    .snapshot = si_nothing_held,
    .set_rumble = si_no_rumble,
};

static constinit si_state si = {.mode = 3};
static constinit const si_input *si_source = &si_no_input;

// ---- the line ----

// Keeps invariants 1 and 2.
static void si_update_line(void) {
    if (si.status & SI_STATUS_RDST_ALL)
        si.communication |= SI_RDSTINT;
    else
        si.communication &= ~SI_RDSTINT;
    uint32_t c = si.communication;
    if (((c & SI_TCINT) && (c & SI_TCINT_MASK)) || ((c & SI_RDSTINT) && (c & SI_RDSTINT_MASK)))
        raise_irq(HW_IRQ_SERIAL);
    else
        clear_irq(HW_IRQ_SERIAL);
}

// ---- the controller report ----

uint8_t si_stick_byte(float x) {
    if (x != x)
        return 128; // no position: centred
    double scaled = x >= 0 ? trunc((double)x * 127 + 0.5) : trunc((double)x * 127 - 0.5);
    double v = scaled + 128;
    return (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
}

// Input-model button bits to the controller's button word.
static uint16_t si_buttons(uint32_t held) {
    static const struct {
        uint32_t input;
        uint16_t pad;
    } map[] = {
        {0x1, 0x0001},     {0x2, 0x0002},     {0x4, 0x0004},     {0x8, 0x0008},     // the cross
        {0x10, 0x1000},    {0x100, 0x0800},   {0x200, 0x0400},   {0x400, 0x0200},   // Start, Y, X, B
        {0x800, 0x0100},   {0x10000, 0x0040}, {0x40000, 0x0040}, {0x20000, 0x0010}, // A, L (l, zl), Z (r)
        {0x80000, 0x0020},                                                          // R (zr)
    };
    uint16_t word = SI_BUTTON_ALWAYS;
    for (const auto &m : map)
        word |= (held & m.input) ? m.pad : 0;
    return word;
}

static uint32_t si_low_word(uint32_t mode, uint32_t cx, uint32_t cy, uint32_t l, uint32_t r) {
    switch (mode) {
    case 1: return (cx >> 4) << 28 | (cy >> 4) << 24 | l << 16 | r << 8;
    case 2: return (cx >> 4) << 28 | (cy >> 4) << 24 | (l >> 4) << 20 | (r >> 4) << 16;
    case 3: return cx << 24 | cy << 16 | l << 8 | r;
    case 4: return cx << 24 | cy << 16;
    default: return cx << 24 | cy << 16 | (l >> 4) << 12 | (r >> 4) << 8; // 0, and 5 or more
    }
}

void controller_answer(uint32_t *high, uint32_t *low) {
    si_pad pad = {};
    si_source->snapshot(&pad);
    uint16_t buttons = si_buttons(pad.buttons);
    uint32_t l = (buttons & 0x0040) ? 255 : 0, r = (buttons & 0x0020) ? 255 : 0;
    *high = (uint32_t)buttons << 16 | (uint32_t)si_stick_byte(pad.lx) << 8 | si_stick_byte(pad.ly);
    *low = si_low_word(si.mode, si_stick_byte(pad.rx), si_stick_byte(pad.ry), l, r);
}

void si_use_input(const si_input *input) { si_source = input ? input : &si_no_input; }

// ---- polling ----

void si_poll(void) {
    if (!gamecube_mode)
        return;
    uint32_t high, low;
    controller_answer(&high, &low);
    si.in_high[0] = high | (si.in_high[0] & SI_ERROR_LATCH);
    si.in_low[0] = low;
    for (int c = 1; c < SI_CHANNELS; c++)
        si.in_high[c] |= SI_NOTHING_CONNECTED;
    si.status |= SI_STATUS_POLLED;
    si_update_line();
}

// ---- transfers ----

static void si_answer(const uint8_t *bytes, uint32_t count) {
    for (uint32_t i = 0; i < count; i++)
        hw_poke(SI_BUFFER_ADDR + i, bytes[i], 1);
}

static void si_no_response(int channel) {
    si.status |= SI_STATUS_NO_RESPONSE0 >> (8 * channel);
    si.communication |= SI_TCINT | SI_COMMUNICATION_ERROR;
}

// Channel 0 on a GameCube: the controller answers the command in the transfer buffer.
static void si_controller_transfer(void) {
    uint8_t command = (uint8_t)hw_peek(SI_BUFFER_ADDR, 1);
    if (command == SI_IDENTIFY || command == SI_RESET) {
        static const uint8_t identity[3] = {0x09, 0x00, 0x00};
        si_answer(identity, sizeof identity);
    } else if (command == SI_READ) {
        uint32_t high, low;
        controller_answer(&high, &low);
        uint8_t report[8];
        write_be32(report, high);
        write_be32(report + 4, low);
        si_answer(report, sizeof report);
    } else if (command == SI_ORIGIN || command == SI_CALIBRATE) {
        static const uint8_t origin[10] = {0x00, 0x00, 0x80, 0x80, 0x80, 0x80, 0x00, 0x00, 0x00, 0x00};
        si_answer(origin, sizeof origin);
    } else {
        gap_hit("hw.gc_controller_wheel_keyboard_dance_mat", command);
        si_no_response(0);
        return;
    }
    si.communication = (si.communication | SI_TCINT) & ~SI_COMMUNICATION_ERROR;
}

static void si_write_communication(uint32_t value) {
    uint32_t kept = SI_COMMUNICATION_KEPT | ((value & SI_TCINT) ? 0 : SI_TCINT);
    si.communication = (si.communication & kept) | (value & SI_COMMUNICATION_TAKEN);
    if (value & SI_TRANSFER_START) {
        int channel = (int)((value >> 1) & 3);
        if (channel != 0 || !gamecube_mode)
            si_no_response(channel);
        else
            si_controller_transfer();
    }
    si_update_line();
}

// The copy command: channel 0's output buffer goes to the controller.
static void si_copy_output(void) {
    uint32_t out = si.out[0];
    if (!gamecube_mode || ((out >> 16) & 0xFF) == 0)
        return;
    if (((out >> 16) & 0xFF) != SI_READ) {
        gap_hit("hw.gc_controller_wheel_keyboard_dance_mat", out);
        return;
    }
    si_source->set_rumble((out & 0xFF) == 1);
    if (!(si.poll & SI_POLL_CHANNEL0))
        si.mode = (out >> 8) & 0xFF;
}

static void si_write_status(uint32_t value) {
    si.status &= ~value | SI_STATUS_ERRORS_KEPT;
    if (value & SI_STATUS_COPY) {
        si_copy_output();
        si.status &= SI_STATUS_AFTER_COPY;
    }
    si_update_line();
}

// ---- the registers ----

// A channel register: its word and whether it is an input word.
static uint32_t *si_channel_word(uint32_t index, int *channel, bool *input) {
    uint32_t at = index - SI_FIRST;
    *channel = (int)(at / 12);
    uint32_t offset = at % 12;
    *input = offset != 0;
    if (offset == 0)
        return &si.out[*channel];
    return offset == 4 ? &si.in_high[*channel] : &si.in_low[*channel];
}

static bool si_owns(uint32_t address) {
    uint32_t index = address & 0xFFFFFFu;
    return index >= SI_FIRST && index < SI_END;
}

bool si_read(uint32_t address, int size, uint32_t *value) {
    if (!si_owns(address))
        return false;
    uint32_t index = address & 0xFFFFFCu;
    uint32_t word = 0;
    if (index < SI_CHANNEL_END) {
        int channel;
        bool input;
        word = *si_channel_word(index, &channel, &input);
        if (input) { // reading the input clears the channel's read status
            si.status &= (uint32_t)((int32_t)0xDFFFFFFF >> (8 * channel));
            si_update_line();
        }
    } else {
        word = index == SI_AT_POLL ? si.poll : index == SI_AT_COMMUNICATION ? si.communication
               : index == SI_AT_STATUS ? si.status : si.exi_clock;
    }
    *value = hw_word_bytes(word, address, size);
    return true;
}

bool si_write(uint32_t address, uint32_t value, int size) {
    if (!si_owns(address))
        return false;
    uint32_t index = address & 0xFFFFFCu;
    if (index < SI_CHANNEL_END) {
        int channel;
        bool input;
        uint32_t *word = si_channel_word(index, &channel, &input);
        *word = hw_word_merge(*word, address, value, size);
        return true;
    }
    switch (index) {
    case SI_AT_POLL: si.poll = hw_word_merge(si.poll, address, value, size); break;
    // The bytes a narrower write leaves out clear nothing: they read as 0 in the status and keep
    // everything but TCINT in the communication register.
    case SI_AT_COMMUNICATION: si_write_communication(hw_word_merge(si.communication & ~SI_TCINT, address, value, size)); break;
    case SI_AT_STATUS: si_write_status(hw_word_merge(0, address, value, size)); break;
    default: si.exi_clock = hw_word_merge(si.exi_clock, address, value, size); break;
    }
    return true;
}

static const hw_device si_device = {
    .name = "serial",
    .read = si_read,
    .write = si_write,
};

void si_start(void) {
    si = {};
    si.mode = 3;
    hw_attach(HW_SLOT_SERIAL, &si_device);
}
