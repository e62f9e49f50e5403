// Video interface timing: fields, half-lines, the beam position and the display interrupts.
//
// Nothing is scanned out here (graphics presents the picture); this module keeps the beam's timing
// exactly as the video registers program it, on the common tick clock. The beam moves in
// half-lines of L ticks: a frame is F = odd + even half-lines, a field begins at half-line 0 and at
// half-line `odd` of every frame. Counting starts at the first update; half-line h (counted from
// `origin`) begins at tick origin + h * L. Each update counts the half-lines that began since the
// last one and acts on the positions among them: a new field, and display interrupts whose
// programmed position was passed.
//
// The timing (L, the field lengths, the rate) is worked out from the registers on first use and
// forgotten whenever the game writes a timing register (vi_timing_changed). `origin` does not move
// then, so the beam carries on from where it is with the new line lengths. Rates within a field a
// second of 60 are made exactly 60, so a game's 59.94 Hz loop paces like the host's displays.
//
// Invariants:
//   1. done_through is the number of half-lines begun (counted from origin) that an update has
//      already acted on; half-lines below it never act again, so a position fires once a frame.
//   2. After a stall only the last frame's positions act: each field start and display interrupt
//      fires at most once per update, never once per missed frame.
//   3. origin + done_through stay small: once two or more whole frames lie between origin and now,
//      both move forward by whole frames, so the arithmetic in doubles stays exact enough.
//
// Names kept from outside this module: ensure_timing.
//
// Threads: the guest thread only (the interrupt poll, register reads and the idle sleeper).
#include "hardware/hardware.h"

#include "runtime/runtime.h"
#include "window/window.h"

#include <math.h>
#include <stdio.h>

#define VI_TICKS_A_SECOND 60750000.0
#define VI_SIXTY_FIELDS_TICKS 1012500.0 // ticks in a sixtieth of a second

// Registers (16 or 32 bits, big-endian in the register file).
#define VI_VERTICAL_TIMING 0xCC002000u   // 16: EQU bits 0-3, ACV bits 4-13
#define VI_DISPLAY_CONFIG 0xCC002002u    // 16: bit 0 enable, bit 2 progressive, bits 8-9 format
#define VI_HORIZONTAL_TIMING 0xCC002004u // 32: HLW bits 0-8, samples per half-line
#define VI_ODD_FIELD_TIMING 0xCC00200Cu  // 32: PRB bits 0-9, PSB bits 16-25
#define VI_EVEN_FIELD_TIMING 0xCC002010u
#define VI_BEAM_VERTICAL 0xCC00202Cu
#define VI_BEAM_HORIZONTAL 0xCC00202Eu
#define VI_DISPLAY_INTERRUPT_0 0xCC002030u // 32: bit 28 enable, bits 16-25 line, bits 0-9 sample
#define VI_CLOCK_SELECT 0xCC00206Cu        // 16: bit 0 set: 27 MHz, else 13.5 MHz

#define VI_TOP_FIELD_BASE 0xCC00201Cu // bit 28 set: address = value << 5, else value & 0xFFFFFF
#define VI_DISPLAY_INTERRUPTS 4
#define VI_CONFIG_ENABLE 0x1u
#define VI_FIELDS_WITHOUT_PICTURE 120 // fields showing a framebuffer nothing drew into, before the gap
#define VI_DISPLAY_INTERRUPT_ENABLE 0x10000000u
#define VI_CONFIG_PROGRESSIVE 0x4u
#define VI_CONFIG_FORMAT 0x300u
#define VI_CONFIG_FORMAT_PAL 0x100u

struct vi_timing {
    bool known;
    uint32_t odd, even;       // half-lines of the odd and the even field
    uint32_t samples;         // samples per half-line
    uint32_t frame;           // F = odd + even
    double half_line_ticks;   // L
    double field_rate;
};

struct vi_state {
    vi_timing timing;
    // The beam: cleared on start.
    uint64_t origin;          // the tick counting started from; 0 until the first update
    uint64_t done_through;    // invariant 1
    uint64_t fields;          // fields begun since start
    uint32_t fields_without;  // fields in a row whose framebuffer received no picture copy
    // The last timing printed, so each change is printed once.
    double printed_rate;
    uint32_t printed_frame;
};

static constinit vi_state vi = {};

void vi_init(void) { vi = {}; }
void vi_shutdown(void) { vi_init(); }

// ---- timing ----

static uint32_t vi_bits(uint32_t value, int first, int count) { return (value >> first) & ((1u << count) - 1); }

static vi_timing vi_timing_from_registers(void) {
    uint32_t vertical = hw_peek(VI_VERTICAL_TIMING, 2);
    uint32_t equ = vi_bits(vertical, 0, 4), acv = vi_bits(vertical, 4, 10);
    uint32_t odd_field = hw_peek(VI_ODD_FIELD_TIMING, 4), even_field = hw_peek(VI_EVEN_FIELD_TIMING, 4);
    vi_timing t = {};
    t.known = true;
    t.odd = vi_bits(odd_field, 0, 10) + 3 * equ + 2 * acv + vi_bits(odd_field, 16, 10);
    t.even = 3 * equ + 2 * acv + vi_bits(even_field, 0, 10) + vi_bits(even_field, 16, 10);
    t.samples = vi_bits(hw_peek(VI_HORIZONTAL_TIMING, 4), 0, 9);
    double clock_hz = hw_peek(VI_CLOCK_SELECT, 2) & 1 ? 27000000.0 : 13500000.0;
    if (!t.odd || !t.even || !t.samples) {
        // Not programmed yet: NTSC's 525 half-lines of 429 samples.
        t.odd = t.even = 525;
        t.samples = 429;
        clock_hz = 13500000.0;
    }
    t.frame = t.odd + t.even;
    t.half_line_ticks = VI_TICKS_A_SECOND / clock_hz * t.samples;
    t.field_rate = VI_TICKS_A_SECOND / (t.half_line_ticks * t.odd);
    if (t.field_rate > 59 && t.field_rate < 61) {
        t.half_line_ticks = VI_SIXTY_FIELDS_TICKS / t.odd;
        t.field_rate = 60;
    }
    return t;
}

void ensure_timing(void) {
    if (vi.timing.known)
        return;
    vi.timing = vi_timing_from_registers();
    const vi_timing *t = &vi.timing;
    if (t->field_rate == vi.printed_rate && t->frame == vi.printed_frame)
        return;
    vi.printed_rate = t->field_rate;
    vi.printed_frame = t->frame;
    fprintf(stderr, "vi: %u and %u half-lines a field, %u samples each, %.3f fields a second%s\n", t->odd, t->even,
            t->samples, t->field_rate, vi_is_progressive() ? ", progressive" : "");
}

void vi_timing_changed(void) { vi.timing.known = false; }

double vi_field_rate(void) {
    ensure_timing();
    return vi.timing.field_rate;
}

int vi_is_pal(void) { return (hw_peek(VI_DISPLAY_CONFIG, 2) & VI_CONFIG_FORMAT) == VI_CONFIG_FORMAT_PAL; }
int vi_is_progressive(void) { return (hw_peek(VI_DISPLAY_CONFIG, 2) & VI_CONFIG_PROGRESSIVE) != 0; }

// ---- positions in the frame ----

// The first half-line at or after `from` whose position in the frame is `position` (< F).
static uint64_t vi_next_at(uint32_t position, uint64_t from) {
    uint64_t frame = vi.timing.frame;
    return from + (position + frame - from % frame) % frame;
}

static bool vi_occurs(uint32_t position, uint64_t from, uint64_t to) { return vi_next_at(position, from) < to; }

// The half-line of the frame at which display interrupt k fires; false when it is off or its line
// lies beyond the frame, where the beam never gets.
static bool vi_display_interrupt_position(int k, uint32_t *position) {
    uint32_t value = hw_peek(VI_DISPLAY_INTERRUPT_0 + 4u * (uint32_t)k, 4);
    if (!(value & VI_DISPLAY_INTERRUPT_ENABLE))
        return false;
    uint32_t line = vi_bits(value, 16, 10), sample = vi_bits(value, 0, 10);
    uint32_t at = line ? 2 * (line - 1) : 0;
    if (sample > vi.timing.samples)
        at++;
    if (at >= vi.timing.frame)
        return false;
    *position = at;
    return true;
}

// ---- updates ----

// The external framebuffer the top field shows, or 0 when none is set.
static uint32_t vi_top_field_address(void) {
    uint32_t value = hw_peek(VI_TOP_FIELD_BASE, 4);
    return value & 0x10000000u ? (value << 5) & 0x1FFFFFE0u : value & 0xFFFFFFu;
}

// A game that shows a framebuffer no picture copy went to (it draws there with the processor, or
// points the video elsewhere) keeps showing the last picture presented: reported after 120 fields.
static void vi_check_shown_picture(void) {
    uint32_t address = vi_top_field_address();
    if (!(hw_peek(VI_DISPLAY_CONFIG, 2) & VI_CONFIG_ENABLE) || !address)
        return;
    if (gx_screen_copy_went_to(address)) {
        vi.fields_without = 0;
        return;
    }
    if (++vi.fields_without == VI_FIELDS_WITHOUT_PICTURE)
        gap_hit("hw.framebuffer_addresses_0x1c_0x2a", address);
}

// A new field has begun: graphics may present, the window counts a frame, the controllers are polled.
static void vi_field_began(void) {
    vi.fields++;
    graphics_retrace(vi.timing.field_rate);
    window_frame_shown();
    vi_check_shown_picture();
    si_poll();
}

// Moves origin and done_through forward by whole frames (invariant 3).
static void vi_keep_numbers_small(uint64_t now) {
    double frame_ticks = vi.timing.frame * vi.timing.half_line_ticks;
    uint64_t frames = (uint64_t)((double)(now - vi.origin) / frame_ticks);
    if (frames < 2)
        return;
    vi.origin += (uint64_t)llround((double)(frames - 1) * frame_ticks);
    vi.done_through -= (frames - 1) * vi.timing.frame;
}

void vi_update(uint64_t now) {
    ensure_timing();
    if (vi.origin == 0 || vi.origin > now)
        vi.origin = now;
    uint64_t begun = (uint64_t)((double)(now - vi.origin) / vi.timing.half_line_ticks) + 1;
    if (begun <= vi.done_through)
        return;
    uint64_t from = vi.done_through;
    if (begun - from > vi.timing.frame)
        from = begun - vi.timing.frame; // invariant 2
    vi.done_through = begun;
    if (vi_occurs(0, from, begun) || vi_occurs(vi.timing.odd, from, begun))
        vi_field_began();
    for (int k = 0; k < VI_DISPLAY_INTERRUPTS; k++) {
        uint32_t position;
        if (vi_display_interrupt_position(k, &position) && vi_occurs(position, from, begun))
            vi_display_interrupt(k);
    }
    vi_keep_numbers_small(now);
}

uint64_t vi_next_due(uint64_t now) {
    if (vi.origin == 0)
        return now;
    ensure_timing();
    uint64_t next = vi_next_at(0, vi.done_through);
    uint64_t odd_end = vi_next_at(vi.timing.odd, vi.done_through);
    next = odd_end < next ? odd_end : next;
    for (int k = 0; k < VI_DISPLAY_INTERRUPTS; k++) {
        uint32_t position;
        if (!vi_display_interrupt_position(k, &position))
            continue;
        uint64_t at = vi_next_at(position, vi.done_through);
        next = at < next ? at : next;
    }
    return vi.origin + (uint64_t)((double)next * vi.timing.half_line_ticks) + 1;
}

// ---- the beam position ----

void vi_beam_at(uint64_t now, uint32_t *vertical, uint32_t *horizontal) {
    ensure_timing();
    double half_lines = vi.origin && now > vi.origin ? (double)(now - vi.origin) / vi.timing.half_line_ticks : 0;
    double whole = floor(half_lines);
    uint64_t k = (uint64_t)whole % vi.timing.frame;
    *vertical = (uint32_t)(k / 2 + 1);
    *horizontal = (uint32_t)((half_lines - whole + (double)(k & 1)) * vi.timing.samples) + 1;
}

bool vi_read(uint32_t address, uint32_t *out) { return vi_read_at(address, time_base(), out); }

bool vi_read_at(uint32_t address, uint64_t now, uint32_t *out) {
    uint32_t offset = address & 0xFFFFFFu;
    if (offset != (VI_BEAM_VERTICAL & 0xFFFFFFu) && offset != (VI_BEAM_HORIZONTAL & 0xFFFFFFu))
        return false;
    uint32_t vertical, horizontal;
    vi_beam_at(now, &vertical, &horizontal);
    *out = offset == (VI_BEAM_VERTICAL & 0xFFFFFFu) ? vertical : horizontal;
    return true;
}

uint64_t vi_debug_fields(void) { return vi.fields; }

// ---- the bus ----

// Reads of the beam-position word at 0xCC00202C: the vertical position in its upper half, the
// horizontal in its lower; a narrower read gets its bytes of the word.
static bool vi_bus_read(uint32_t address, int size, uint32_t *value) {
    uint32_t index = address & 0xFFFFFFu;
    if ((index & ~3u) != (VI_BEAM_VERTICAL & 0xFFFFFFu) || size < 1 || size > 4 || (index & 3) + (uint32_t)size > 4)
        return false;
    uint32_t vertical, horizontal;
    vi_beam_at(time_base(), &vertical, &horizontal);
    uint32_t word = (vertical & 0xFFFF) << 16 | (horizontal & 0xFFFF);
    uint32_t shift = 8 * (4 - (index & 3) - (uint32_t)size);
    *value = size == 4 ? word : (word >> shift) & ((1u << (8 * size)) - 1);
    return true;
}

static bool vi_bus_write(uint32_t address, uint32_t value, int size) {
    (void)address, (void)value, (void)size;
    return false; // writes are stored; the bus reports timing changes through vi_timing_changed
}

static const hw_device vi_device = {
    .name = "video",
    .read = vi_bus_read,
    .write = vi_bus_write,
};

void vi_start(void) { hw_attach(HW_SLOT_VIDEO, &vi_device); }
