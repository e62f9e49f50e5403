// The DSP's sample accelerator: it walks sample memory between a start and an end address and
// decodes ADPCM or scales PCM one sample at a time, for AX's voices and for the DSP interpreter.
//
// Addresses count samples of the format: nibbles for 4-bit data (the high nibble of a byte
// first), bytes for 8-bit, 16-bit words for 16-bit (big-endian). ADPCM data comes in 8-byte
// frames of 16 nibbles whose first byte is the frame's header (the predictor's scale and
// coefficient pair); the walk skips the two header nibbles and loads the header as it enters a
// frame. Reaching the end address (plus the step the last move took) sends the walk back to the
// start, marks the accelerator ended and runs its sample-end function, which may move it (AX's
// looping does).
//
// Sample memory is reached through the accelerator's byte functions; the console's own
// (dsp_accelerator_wii_read and _write) map a byte address to audio RAM in GameCube mode (the
// 16 MiB at the start of MEM2's area) and to MEM1 or MEM2 on the Wii.
//
// Invariants:
//   1. The current address is stored with bit 30 clear; bit 31 only says writing is allowed, and
//      is never part of a memory address.
//   2. The console's byte functions never read or write outside guest RAM: an address outside it
//      reads as 0 and its write is dropped, with a gap.
//
// Threads: the guest thread.
#include "audio/audio.h"

#include "runtime/runtime.h"

#define DSP_ACCELERATOR_ADDRESS_BITS 0x3FFFFFFFu
#define DSP_ACCELERATOR_WRITING 0x80000000u
#define DSP_ACCELERATOR_SIZE_MASK 0x3u
#define DSP_ACCELERATOR_FROM_INPUT 0x4u
#define DSP_ACCELERATOR_KIND_MASK 0xCu
#define DSP_ACCELERATOR_KIND_INPUT 0x4u
#define DSP_ACCELERATOR_LARGEST_FORMAT 63u
#define DSP_ACCELERATOR_FRAME_NIBBLES 16u
#define DSP_ACCELERATOR_HEADER_NIBBLES 2u
#define DSP_ACCELERATOR_ARAM_MASK 0xFFFFFFu
#define DSP_ACCELERATOR_MEM2_MASK 0x3FFFFFFu
#define DSP_ACCELERATOR_MEM1_MASK 0x1FFFFFFu
#define DSP_ACCELERATOR_MEM2_BIT 0x10000000u

enum dsp_accelerator_size { DSP_ACCELERATOR_4BIT = 0, DSP_ACCELERATOR_8BIT = 1, DSP_ACCELERATOR_16BIT = 2 };

struct dsp_accelerator_state {
    bool aram; // GameCube mode: sample memory is audio RAM
};

static constinit dsp_accelerator_state dsp_accelerator_module = {};

static uint8_t dsp_accelerator_console_read(uint32_t byte_address);

// The byte at a sample byte address. The console's own memory (almost every user's) is read
// without the call through the function pointer.
static inline uint8_t dsp_accelerator_byte(const dsp_accelerator *acc, uint32_t byte_address) {
    if (acc->read_byte == dsp_accelerator_wii_read)
        return dsp_accelerator_console_read(byte_address);
    return acc->read_byte(acc->context, byte_address);
}

// ---- raw samples ----

static uint32_t dsp_accelerator_address(const dsp_accelerator *acc) { return acc->current_address & DSP_ACCELERATOR_ADDRESS_BITS; }

// Keeps invariant 1.
static void dsp_accelerator_move_to(dsp_accelerator *acc, uint32_t address) {
    acc->current_address = (acc->current_address & DSP_ACCELERATOR_WRITING) | (address & DSP_ACCELERATOR_ADDRESS_BITS);
}

// The sample at the current address as stored (a nibble is 0-15); false for the unsupported size 3.
static bool dsp_accelerator_raw_at(const dsp_accelerator *acc, uint32_t *sample) {
    uint32_t address = dsp_accelerator_address(acc);
    switch (acc->format & DSP_ACCELERATOR_SIZE_MASK) {
    case DSP_ACCELERATOR_4BIT: {
        uint8_t byte = dsp_accelerator_byte(acc, address >> 1);
        *sample = (address & 1) ? byte & 0xFu : byte >> 4;
        return true;
    }
    case DSP_ACCELERATOR_8BIT: *sample = dsp_accelerator_byte(acc, address); return true;
    case DSP_ACCELERATOR_16BIT:
        *sample = (uint32_t)dsp_accelerator_byte(acc, address * 2) << 8 | dsp_accelerator_byte(acc, address * 2 + 1);
        return true;
    default: gap_hit("limit.dsp_accelerator_format", acc->format); return false;
    }
}

// The raw sample as a signed value of its size.
static int32_t dsp_accelerator_signed(const dsp_accelerator *acc, uint32_t raw) {
    switch (acc->format & DSP_ACCELERATOR_SIZE_MASK) {
    case DSP_ACCELERATOR_4BIT: return (int32_t)(raw ^ 8u) - 8;
    case DSP_ACCELERATOR_8BIT: return (int8_t)raw;
    default: return (int16_t)raw;
    }
}

uint16_t dsp_accelerator_read_raw(dsp_accelerator *acc) {
    uint32_t sample = 0;
    if (!dsp_accelerator_raw_at(acc, &sample))
        return 0;
    if (dsp_accelerator_address(acc) == acc->end_address) {
        dsp_accelerator_move_to(acc, acc->start_address);
        if (acc->raw_read_end)
            acc->raw_read_end(acc);
    } else {
        dsp_accelerator_move_to(acc, dsp_accelerator_address(acc) + 1);
    }
    return (uint16_t)sample;
}

void dsp_accelerator_write_raw(dsp_accelerator *acc, uint16_t value) {
    if (!(acc->current_address & DSP_ACCELERATOR_WRITING)) {
        gap_hit("limit.dsp_accelerator_raw_write", acc->current_address);
        return;
    }
    uint32_t address = dsp_accelerator_address(acc);
    acc->write_byte(acc->context, address * 2, (uint8_t)(value >> 8));
    acc->write_byte(acc->context, address * 2 + 1, (uint8_t)value);
    dsp_accelerator_move_to(acc, address + 1);
    if (acc->raw_write_end)
        acc->raw_write_end(acc);
}

void dsp_accelerator_set_yn2(dsp_accelerator *acc, int16_t value) {
    acc->yn2 = value;
    acc->ended = 0;
}

// ---- decoded samples ----

static int16_t dsp_accelerator_clamp(int32_t value) {
    return (int16_t)(value > 32767 ? 32767 : value < -32768 ? -32768 : value);
}

// PCM: the input times the gain plus the two history terms, each product shifted on its own.
// Returns the end step (1); false for the unsupported shift selector.
static bool dsp_accelerator_pcm(dsp_accelerator *acc, int32_t input, int32_t c1, int32_t c2, int16_t *out) {
    static const int DSP_ACCELERATOR_SHIFTS[3] = {11, 0, 16};
    uint32_t selector = (acc->format >> 4) & 3u;
    if (selector == 3) {
        gap_hit("limit.dsp_accelerator_format", acc->format);
        return false;
    }
    int shift = DSP_ACCELERATOR_SHIFTS[selector];
    int32_t yn = ((int32_t)acc->gain * input >> shift) + (c1 * acc->yn1 >> shift) + (c2 * acc->yn2 >> shift);
    acc->yn2 = acc->yn1;
    acc->yn1 = (int16_t)yn;
    if ((acc->format & DSP_ACCELERATOR_KIND_MASK) != DSP_ACCELERATOR_KIND_INPUT)
        dsp_accelerator_move_to(acc, dsp_accelerator_address(acc) + 1);
    *out = (int16_t)yn;
    return true;
}

// ADPCM's walk after a sample: frame headers are loaded and skipped; an end on a frame boundary
// continues at start + 1, and an end on a header's second nibble continues at start. Returns the
// end step of the move.
static uint32_t dsp_accelerator_adpcm_step(dsp_accelerator *acc, uint32_t old) {
    uint32_t address = old + 1;
    uint32_t end = acc->end_address;
    uint32_t step = 1;
    if ((end & 15u) == 0 && address == end) {
        address = acc->start_address + 1;
    } else if ((end & 15u) == 1 && old == end - 2) {
        address = acc->start_address;
    } else if ((address & 15u) == 0) {
        acc->pred_scale = dsp_accelerator_byte(acc, address >> 1) & 0x7Fu;
        address += DSP_ACCELERATOR_HEADER_NIBBLES;
        step = 3;
    }
    dsp_accelerator_move_to(acc, address);
    return step;
}

static int16_t dsp_accelerator_adpcm(dsp_accelerator *acc, int32_t input, int32_t c1, int32_t c2) {
    int32_t scaled = input * (1 << (acc->pred_scale & 15u));
    int16_t yn = dsp_accelerator_clamp(scaled + ((c1 * acc->yn1 + c2 * acc->yn2 + 1024) >> 11));
    acc->yn2 = acc->yn1;
    acc->yn1 = yn;
    return yn;
}

// A move of `step` past the end address: back to the start, ended, and the sample-end function.
static void dsp_accelerator_check_end(dsp_accelerator *acc, uint32_t step) {
    if (dsp_accelerator_address(acc) != acc->end_address + step) [[likely]]
        return;
    dsp_accelerator_move_to(acc, acc->start_address);
    acc->ended = 1;
    if (acc->sample_end)
        acc->sample_end(acc);
}

// The usual case, 4-bit ADPCM from memory, without the format's other branches.
static int16_t dsp_accelerator_adpcm_nibble(dsp_accelerator *acc, const int16_t coefficients[16]) {
    uint32_t old = dsp_accelerator_address(acc);
    uint8_t byte = dsp_accelerator_byte(acc, old >> 1);
    int32_t input = (int32_t)(((old & 1) ? byte & 15u : byte >> 4) ^ 8u) - 8;
    uint32_t pair = (acc->pred_scale >> 4) & 7u;
    int16_t yn = dsp_accelerator_adpcm(acc, input, coefficients[2 * pair], coefficients[2 * pair + 1]);
    dsp_accelerator_check_end(acc, dsp_accelerator_adpcm_step(acc, old));
    return yn;
}

int16_t dsp_accelerator_read_sample(dsp_accelerator *acc, const int16_t coefficients[16]) {
    if (acc->ended)
        return 0;
    if (acc->format == 0) [[likely]]
        return dsp_accelerator_adpcm_nibble(acc, coefficients);
    if (acc->format > DSP_ACCELERATOR_LARGEST_FORMAT)
        gap_hit("limit.dsp_accelerator_format", acc->format);
    int32_t input = acc->input;
    if (!(acc->format & DSP_ACCELERATOR_FROM_INPUT)) {
        uint32_t raw = 0;
        if (!dsp_accelerator_raw_at(acc, &raw))
            return 0;
        input = dsp_accelerator_signed(acc, raw);
    }
    uint32_t pair = (acc->pred_scale >> 4) & 7u;
    int32_t c1 = coefficients[2 * pair], c2 = coefficients[2 * pair + 1];
    uint32_t old = dsp_accelerator_address(acc);
    int16_t yn = 0;
    uint32_t step = 1;
    if (acc->format & DSP_ACCELERATOR_KIND_MASK) {
        if (!dsp_accelerator_pcm(acc, input, c1, c2, &yn))
            return 0;
    } else {
        yn = dsp_accelerator_adpcm(acc, input, c1, c2);
        step = dsp_accelerator_adpcm_step(acc, old);
    }
    dsp_accelerator_check_end(acc, step);
    return yn;
}

// ---- the console's sample memory ----

static uint32_t dsp_accelerator_write_target(uint32_t byte_address) {
    uint32_t mask = dsp_accelerator_module.aram ? DSP_ACCELERATOR_ARAM_MASK : DSP_ACCELERATOR_MEM2_MASK;
    return GUEST_MEM2_OFFSET + (byte_address & mask);
}

// The guest offset of a sample byte to read; false (with a gap) outside guest RAM.
static bool dsp_accelerator_read_target(uint32_t byte_address, uint32_t *offset) {
    if (dsp_accelerator_module.aram || (byte_address & DSP_ACCELERATOR_MEM2_BIT)) {
        *offset = dsp_accelerator_write_target(byte_address);
        return true;
    }
    *offset = byte_address & DSP_ACCELERATOR_MEM1_MASK;
    if (*offset < GUEST_MEM1_BYTES)
        return true;
    gap_hit("limit.dsp_accelerator_memory", byte_address);
    return false;
}

static uint8_t dsp_accelerator_console_read(uint32_t byte_address) {
    uint32_t offset = 0;
    return dsp_accelerator_read_target(byte_address, &offset) ? guest_read8(offset) : 0;
}

uint8_t dsp_accelerator_wii_read(void *context, uint32_t byte_address) {
    (void)context;
    return dsp_accelerator_console_read(byte_address);
}

void dsp_accelerator_wii_write(void *context, uint32_t byte_address, uint8_t value) {
    (void)context;
    guest_write8(dsp_accelerator_write_target(byte_address), value);
}

void dsp_accelerator_use_aram(void) { dsp_accelerator_module.aram = true; }

void dsp_accelerator_init(void) { dsp_accelerator_shutdown(); }

void dsp_accelerator_shutdown(void) { dsp_accelerator_module = {}; }
