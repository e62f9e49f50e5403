// The CPU's write pipe, the command FIFO registers of the CP, PE and PI, and the PE interrupts.
//
// The game writes command bytes to the write pipe at 0xCC008000. Every 32 bytes make a burst that
// goes into the PI FIFO in guest memory at the PI write pointer; the pump then moves the bytes
// between the CP read and write pointers to the parser. Threaded, the bytes are copied into the
// commands thread's ring (gx_commands); inline (titles that need exact FIFO behaviour, or
// SKERRY_GX_INLINE), they are staged in `stream` and parsed on the game's thread under the
// graphics lock. The FIFO registers live in the bus's register image (hw_peek/hw_poke); the
// computed ones (CP status, read-write distance, PE interrupt control, PE token) are answered here.
//
// State machine of the stream (every transition on the game's thread):
//   running --pump reaches the breakpoint (breakpoints honoured)--> at_breakpoint  [gx_pipe_feed_inline]
//   at_breakpoint --CP control store with bit 5 clear--> resume_state 1          [gx_pipe_write_cp]
//   resume_state 1 --video field--> resume_state 2                               [graphics_retrace]
//   resume_state 2 --interrupt poll--> running, pump                             [graphics_update]
//   any held state --PI FIFO reset--> running                                    [gx_pipe_reset_fifo]
//   running --token-with-interrupt command while pacing by token--> held_at_token [gx_pipe_note_token]
//   held_at_token --token read, acknowledged, or 120 fields--> token_seen --poll--> running
// While at a breakpoint, held at a token or waiting to resume, the pump takes no bytes.
//
// Invariants:
//   1. The pump never waits for the ring without bound on its own account: a FIFO run is handed
//      over in pieces no larger than the ring's free room, so a FIFO larger than the ring flows.
//   2. FIFO bytes outside guest RAM and the register space are read as zeros (no-op commands) with
//      gap "gx.fifo_outside_ram"; a burst whose PI write pointer lies outside guest RAM is dropped
//      with gap "gx.pi_fifo_outside_ram". Neither stops the game.
//   3. The CP read and write pointers the pump works with lie inside the FIFO; pointers the game
//      set outside it are brought inside (gap "gx.fifo_pointer_outside_fifo").
//   4. `stream_used` ≤ GX_PIPE_STREAM_BYTES; only the bytes of one incomplete command stay staged
//      after a parse, unless a token hold stopped it.
//   5. token_due and finish_due are set by the parser with exchange and cleared only by a
//      successful compare-and-swap in graphics_update, so each due interrupt is raised once.
//
// Names the bus, the poll and the video interface call, used as they are: graphics_pipe_write,
// graphics_write, graphics_read, graphics_pipe_reset, graphics_update, graphics_next_due,
// graphics_busy, graphics_retrace, gx_screen_copy_went_to, gx_stream_report.
//
// Threads: the game's thread runs the pipe, the pump, register reads and writes, graphics_update
// and graphics_retrace. The parser (on whichever thread parses) calls the gx_pipe_note_* functions;
// what they share with the game's thread is atomic.
#include "gx/gx.h"

#include "hardware/hardware.h"
#include "launcher/launcher.h"
#include "runtime/runtime.h"

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#define GX_PIPE_STREAM_BYTES 0x900000u  // holds the longest command (a draw of 65535 vertices)
#define GX_PIPE_INTERRUPT_DELAY_TICKS 12000u
#define GX_PIPE_TOKEN_RELEASE_FIELDS 120
#define GX_PIPE_WAIT_NS 50000
#define GX_PIPE_FLAG_HIGH 0x1u
#define GX_PIPE_FLAG_LOW 0x2u
#define GX_PIPE_REPORT_STAGED 24
#define GX_PIPE_RESET_CONTROL 0x0010u
#define GX_PIPE_RESET_HIGH_WATERMARK 0x1FFFFFE0u

enum gx_pipe_resume {
    GX_PIPE_RUNNING = 0,
    GX_PIPE_RELEASED = 1,     // breakpoint released; waits for the next video field
    GX_PIPE_FIELD_BEGUN = 2,  // resumes at the next interrupt poll
};

// The FIFO as the pump sees it.
struct gx_pipe_fifo {
    uint32_t control;
    uint32_t base;
    uint32_t end;  // aligned up to 32
    uint32_t size;
    uint32_t read;
    uint32_t write;
    uint32_t breakpoint;
    bool honours_breakpoint;
};

struct gx_pipe_state {
    // The CPU's write pipe and inline staging (game's thread).
    uint8_t burst[GX_BURST_BYTES];
    uint32_t burst_used;
    uint8_t *stream;
    uint32_t stream_used;
    // Stream holds (game's thread, except the atomics the parser sets).
    uint32_t fifo_flags;
    bool at_breakpoint;
    int resume_state;
    std::atomic<bool> paces_by_token;
    std::atomic<bool> held_at_token;
    std::atomic<bool> token_seen;
    std::atomic<uint32_t> retraces_held;
    std::atomic<int> threaded;  // -1 not decided, 0 inline, 1 the commands thread
    uint64_t ring_added;
    bool larger_than_ring_reported;
    int inline_asked;           // SKERRY_GX_INLINE: -1 not read yet
    // PE interrupts.
    uint32_t pe_enabled;
    std::atomic<uint32_t> pe_status;
    std::atomic<uint32_t> token_parsed;
    std::atomic<uint32_t> pe_token;
    std::atomic<uint64_t> token_due;   // tick at which the token interrupt becomes pending; 0 none
    std::atomic<uint64_t> finish_due;  // likewise for draw done
    // The last four display copies.
    std::atomic<uint32_t> screen_copies[4];
    std::atomic<uint32_t> screen_copy_count;
};

static constinit gx_pipe_state gx_pipe = {};

static void gx_pipe_pump(void);

void gx_pipe_init(void) {
    free(gx_pipe.stream);
    gx_pipe.stream = nullptr;
    gx_pipe.burst_used = 0;
    gx_pipe.stream_used = 0;
    gx_pipe.fifo_flags = 0;
    gx_pipe.at_breakpoint = false;
    gx_pipe.resume_state = GX_PIPE_RUNNING;
    gx_pipe.paces_by_token.store(false);
    gx_pipe.held_at_token.store(false);
    gx_pipe.token_seen.store(false);
    gx_pipe.retraces_held.store(0);
    gx_pipe.threaded.store(-1);
    gx_pipe.ring_added = 0;
    gx_pipe.larger_than_ring_reported = false;
    gx_pipe.inline_asked = -1;
    gx_pipe.pe_enabled = 0;
    gx_pipe.pe_status.store(0);
    gx_pipe.token_parsed.store(0);
    gx_pipe.pe_token.store(0);
    gx_pipe.token_due.store(0);
    gx_pipe.finish_due.store(0);
    for (std::atomic<uint32_t> &copy : gx_pipe.screen_copies)
        copy.store(0);
    gx_pipe.screen_copy_count.store(0);
}

void gx_pipe_shutdown(void) { gx_pipe_init(); }

static const hw_device gx_pipe_device = {
    .name = "graphics",
    .read = graphics_read,
    .write = graphics_write,
};

void gx_pipe_start(void) { hw_attach(HW_SLOT_GRAPHICS, &gx_pipe_device); }

uint64_t gx_pipe_bytes_handed(void) { return gx_pipe.ring_added; }

// ---- registers ----

// The address as the CP page sees it: 0x0C…, 0xCC… and 0xCD… all reach the same registers.
static uint32_t gx_pipe_register(uint32_t address) { return 0xCC000000u | (address & 0x00FFFFFFu); }

static uint32_t gx_pipe_cp16(uint32_t address) { return hw_peek(address, 2); }

// One 32-bit peek reads both halves: the low half is the first 16 bits.
static uint32_t gx_pipe_cp_address(uint32_t address) {
    uint32_t halves = hw_peek(address, 4);
    return (halves >> 16 | halves << 16) & GX_ADDRESS_MASK;
}

static void gx_pipe_set_cp_address(uint32_t address, uint32_t value) {
    hw_poke(address, (value & 0xFFFF) << 16 | ((value >> 16) & 0x1FFF), 4);
}

static uint32_t gx_pipe_align_end(uint32_t end) { return (end + 31) & ~31u; }

static bool gx_pipe_fifo_exact(void) { return title && title->fifo_exact; }

// ---- fetching FIFO bytes ----

// Copies `length` FIFO bytes from guest `address` (keeps invariant 2). Game's thread only: a
// FIFO in the register space is read through the bus.
static void gx_pipe_fetch(uint32_t address, uint8_t *to, uint32_t length) {
    if (guest_range_is_ram(address, length)) {
        memcpy(to, guest_host(address), length);
        return;
    }
    for (uint32_t i = 0; i < length; i++) {
        uint32_t at = address + i;
        if (guest_is_hardware(at)) {
            to[i] = (uint8_t)hw_read(at, 1);
        } else if (guest_is_ram(at)) {
            to[i] = guest_read8(at);
        } else {
            gap_hit("gx.fifo_outside_ram", at & ~0xFFFu);
            to[i] = GX_OP_NOP;
        }
    }
}

static void gx_pipe_fill_ring(uint8_t *to, uint32_t length, void *context) {
    gx_pipe_fetch(*(const uint32_t *)context, to, length);
}

// ---- FIFO marks and the breakpoint ----

static void gx_pipe_check_marks(const gx_pipe_fifo *fifo, uint32_t read) {
    uint32_t distance = (uint32_t)(((uint64_t)fifo->write - read + fifo->size) % fifo->size);
    bool raised = false;
    if ((fifo->control & GX_CP_OVERFLOW_IRQ) && distance >= gx_pipe_cp_address(GX_CP_HIGH_WATERMARK))
        gx_pipe.fifo_flags |= GX_PIPE_FLAG_HIGH;
    if ((fifo->control & GX_CP_UNDERFLOW_IRQ) && distance <= gx_pipe_cp_address(GX_CP_LOW_WATERMARK)) {
        gx_pipe.fifo_flags |= GX_PIPE_FLAG_LOW;
        raise_irq(HW_IRQ_FIFO);
        raised = true;
    }
    if (!raised && gx_pipe.fifo_flags)
        raise_irq(HW_IRQ_FIFO);
}

static bool gx_pipe_breakpoint_inside(const gx_pipe_fifo *fifo) {
    return fifo->breakpoint >= fifo->base && fifo->breakpoint < fifo->end;
}

// Whether the read pointer has reached the breakpoint: inside the FIFO, when it lies at most half
// the FIFO behind the read pointer; outside, only at that very address.
static bool gx_pipe_breakpoint_reached(const gx_pipe_fifo *fifo, uint32_t read) {
    if (!gx_pipe_breakpoint_inside(fifo))
        return read == fifo->breakpoint;
    return ((uint64_t)read - fifo->breakpoint + fifo->size) % fifo->size < fifo->size / 2;
}

// How many bytes the read pointer may advance before it reaches the breakpoint (not yet reached).
static uint32_t gx_pipe_bytes_to_breakpoint(const gx_pipe_fifo *fifo, uint32_t read) {
    if (!gx_pipe_breakpoint_inside(fifo))
        return UINT32_MAX;
    return (uint32_t)(((uint64_t)fifo->breakpoint - read + fifo->size) % fifo->size);
}

// ---- the pump ----

static uint32_t gx_pipe_inside(const gx_pipe_fifo *fifo, uint32_t pointer) {
    if (pointer >= fifo->base && pointer < fifo->end)
        return pointer;
    gap_hit("gx.fifo_pointer_outside_fifo", pointer);
    return fifo->base + (uint32_t)(((uint64_t)pointer - fifo->base + fifo->size) % fifo->size);
}

// Reads the FIFO registers; false when reading is off or the FIFO is empty of meaning.
static bool gx_pipe_read_fifo(gx_pipe_fifo *fifo) {
    fifo->control = gx_pipe_cp16(GX_CP_CONTROL);
    if (!(fifo->control & GX_CP_READ_ENABLE))
        return false;
    fifo->base = gx_pipe_cp_address(GX_CP_FIFO_BASE);
    uint32_t end = gx_pipe_cp_address(GX_CP_FIFO_END);
    if (fifo->base >= end)
        return false;
    if ((fifo->control & GX_CP_LINKED) && (hw_peek(GX_PI_FIFO_BASE, 4) & GX_ADDRESS_MASK) == fifo->base)
        gx_pipe_set_cp_address(GX_CP_WRITE_POINTER, hw_peek(GX_PI_FIFO_WRITE_POINTER, 4));
    fifo->end = gx_pipe_align_end(end);
    fifo->size = fifo->end - fifo->base;
    fifo->read = gx_pipe_inside(fifo, gx_pipe_cp_address(GX_CP_READ_POINTER));
    fifo->write = gx_pipe_inside(fifo, gx_pipe_cp_address(GX_CP_WRITE_POINTER));
    fifo->breakpoint = gx_pipe_cp_address(GX_CP_BREAKPOINT);
    return true;
}

static bool gx_pipe_inline_asked(void) {
    if (gx_pipe.inline_asked < 0)
        gx_pipe.inline_asked = getenv("SKERRY_GX_INLINE") != nullptr;
    return gx_pipe.inline_asked > 0;
}

static void gx_pipe_decide(void) {
    if (gx_pipe_fifo_exact() || gx_pipe_inline_asked())
        gx_pipe.threaded.store(0);
    else
        gx_pipe.threaded.store(gx_commands_start() ? 1 : 0);
}

static void gx_pipe_wait_briefly(void) {
    struct timespec pause = {0, GX_PIPE_WAIT_NS};
    nanosleep(&pause, nullptr);
}

// Hands the bytes between the read and write pointers to the commands thread (keeps invariant 1).
static void gx_pipe_feed_ring(const gx_pipe_fifo *fifo) {
    if (fifo->size > GX_RING_BYTES && !gx_pipe.larger_than_ring_reported) {
        gx_pipe.larger_than_ring_reported = true;
        gap_hit("limit.gx_fifo_larger_than_ring", fifo->size);
    }
    uint32_t read = fifo->read;
    while (read != fifo->write) {
        uint32_t run = (read < fifo->write ? fifo->write : fifo->end) - read;
        uint32_t room;
        while ((room = gx_commands_room()) == 0)
            gx_pipe_wait_briefly();
        uint32_t piece = run < room ? run : room;
        gx_commands_put(piece, gx_pipe_fill_ring, &read);
        gx_pipe.ring_added += piece;
        read += piece;
        if (read == fifo->end)
            read = fifo->base;
    }
    gx_pipe_set_cp_address(GX_CP_READ_POINTER, read);
}

// Stages FIFO bytes for the inline parser, stopping at the breakpoint; returns the new read pointer.
static uint32_t gx_pipe_stage(const gx_pipe_fifo *fifo) {
    if (!gx_pipe.stream) {
        gx_pipe.stream = (uint8_t *)malloc(GX_PIPE_STREAM_BYTES);
        if (!gx_pipe.stream)
            stop_now(STOP_LIBRARY, "graphics: no memory for the command stream\n");
    }
    uint32_t read = fifo->read;
    while (read != fifo->write && gx_pipe.stream_used < GX_PIPE_STREAM_BYTES) {
        if (fifo->honours_breakpoint && gx_pipe_breakpoint_reached(fifo, read))
            break;
        uint32_t run = (read < fifo->write ? fifo->write : fifo->end) - read;
        uint32_t room = GX_PIPE_STREAM_BYTES - gx_pipe.stream_used;
        uint32_t piece = run < room ? run : room;
        if (fifo->honours_breakpoint) {
            uint32_t to_breakpoint = gx_pipe_bytes_to_breakpoint(fifo, read);
            piece = piece < to_breakpoint ? piece : to_breakpoint;
        }
        gx_pipe_fetch(read, gx_pipe.stream + gx_pipe.stream_used, piece);
        gx_pipe.stream_used += piece;
        read += piece;
        if (read == fifo->end)
            read = fifo->base;
    }
    return read;
}

// Parses the staged bytes under the graphics lock; the rest of an incomplete command stays staged.
static void gx_pipe_parse_stream(void) {
    uint64_t began = time_base();
    gx_commands_lock();
    uint32_t done = gx_parse_run(gx_pipe.stream, gx_pipe.stream_used, true);
    gx_pipe.stream_used -= done;
    if (done && gx_pipe.stream_used)
        memmove(gx_pipe.stream, gx_pipe.stream + done, gx_pipe.stream_used);
    gx_commands_unlock();
    stage_add(DEBUG_STAGE_STREAM, time_base() - began);
}

static void gx_pipe_feed_inline(const gx_pipe_fifo *fifo) {
    uint32_t read = gx_pipe_stage(fifo);
    gx_pipe_set_cp_address(GX_CP_READ_POINTER, read);
    gx_pipe_parse_stream();
    if (gx_pipe_fifo_exact())
        gx_pipe_check_marks(fifo, read);
    if (!fifo->honours_breakpoint || !gx_pipe_breakpoint_reached(fifo, read))
        return;
    gx_pipe.at_breakpoint = true;
    if (fifo->control & GX_CP_BREAKPOINT_IRQ) {
        gx_pipe.paces_by_token.store(true);
        raise_irq(HW_IRQ_FIFO);
    }
}

static void gx_pipe_pump(void) {
    gx_pipe_fifo fifo;
    if (!gx_pipe_read_fifo(&fifo))
        return;
    bool exact = gx_pipe_fifo_exact();
    if (exact)
        gx_pipe_check_marks(&fifo, fifo.read);
    if (gx_pipe.at_breakpoint || gx_pipe.held_at_token.load() || gx_pipe.resume_state != GX_PIPE_RUNNING)
        return;
    if (gx_pipe.threaded.load() < 0)
        gx_pipe_decide();
    bool threaded = gx_pipe.threaded.load() == 1;
    fifo.honours_breakpoint = (fifo.control & GX_CP_BREAKPOINT_ENABLE) && (exact || !threaded);
    if (threaded)
        gx_pipe_feed_ring(&fifo);
    else
        gx_pipe_feed_inline(&fifo);
}

// ---- the write pipe ----

static void gx_pipe_send_burst(void) {
    uint32_t base = hw_peek(GX_PI_FIFO_BASE, 4) & GX_ADDRESS_MASK;
    uint32_t end = gx_pipe_align_end(hw_peek(GX_PI_FIFO_END, 4) & GX_ADDRESS_MASK);
    uint32_t write = hw_peek(GX_PI_FIFO_WRITE_POINTER, 4) & GX_ADDRESS_MASK;
    if (write >= end)
        write = base;
    if (guest_range_is_ram(write, GX_BURST_BYTES)) {
        watch_before_write(guest_host(write), GX_BURST_BYTES);
        memcpy(guest_host(write), gx_pipe.burst, GX_BURST_BYTES);
    } else {
        gap_hit("gx.pi_fifo_outside_ram", write);
    }
    write += GX_BURST_BYTES;
    bool linked = (gx_pipe_cp16(GX_CP_CONTROL) & GX_CP_LINKED) && base == gx_pipe_cp_address(GX_CP_FIFO_BASE);
    if (write >= end && linked)
        write = base;
    hw_poke(GX_PI_FIFO_WRITE_POINTER, write, 4);
    gx_pipe_pump();
    // A high watermark is taken before the game writes further, as the hardware would stall it.
    if ((gx_pipe.fifo_flags & GX_PIPE_FLAG_HIGH) && (cpu()->msr & MSR_EE))
        poll_interrupts();
}

void graphics_pipe_write(uint32_t value, int size) {
    if (gx_efb_pokes_waiting())
        gx_efb_send_pokes();
    if (gx_pipe.burst_used + (uint32_t)size < GX_BURST_BYTES) {
        uint32_t big_endian = __builtin_bswap32(value << (8 * (4 - size)));
        memcpy(gx_pipe.burst + gx_pipe.burst_used, &big_endian, (size_t)size);
        gx_pipe.burst_used += (uint32_t)size;
        return;
    }
    for (int i = size - 1; i >= 0; i--) {
        gx_pipe.burst[gx_pipe.burst_used++] = (uint8_t)(value >> (8 * i));
        if (gx_pipe.burst_used == GX_BURST_BYTES) {
            gx_pipe.burst_used = 0;
            gx_pipe_send_burst();
        }
    }
}

void graphics_pipe_reset(void) { gx_pipe.burst_used = 0; }

// ---- register writes ----

static void gx_pipe_reset_fifo(void) {
    gx_pipe.burst_used = 0;
    gx_pipe.stream_used = 0;
    gx_pipe.at_breakpoint = false;
    gx_pipe.resume_state = GX_PIPE_RUNNING;
    gx_pipe.fifo_flags = 0;
    hw_poke(GX_CP_CONTROL, GX_PIPE_RESET_CONTROL, 2);
    gx_pipe_set_cp_address(GX_CP_LOW_WATERMARK, 0);
    gx_pipe_set_cp_address(GX_CP_HIGH_WATERMARK, GX_PIPE_RESET_HIGH_WATERMARK);
    clear_irq(HW_IRQ_FIFO);
}

static void gx_pipe_clear_flags(uint32_t value) {
    gx_pipe.fifo_flags &= ~value;
    if (gx_pipe.fifo_flags == 0 && !gx_pipe.at_breakpoint)
        clear_irq(HW_IRQ_FIFO);
}

static void gx_pipe_write_pe_control(uint32_t value) {
    gx_pipe.pe_enabled = value & (GX_PE_TOKEN_ENABLE | GX_PE_FINISH_ENABLE);
    gx_pipe.pe_status.fetch_and(~(value & (GX_PE_TOKEN_PENDING | GX_PE_FINISH_PENDING)));
    bool token_due = gx_pipe.token_due.load() != 0;
    if (value & GX_PE_TOKEN_PENDING) {
        clear_irq(HW_IRQ_TOKEN);
        if (!token_due)
            gx_pipe.pe_token.store(gx_pipe.token_parsed.load());
        if (gx_pipe.held_at_token.load() && !token_due)
            gx_pipe.token_seen.store(true);
    }
    if (value & GX_PE_FINISH_PENDING)
        clear_irq(HW_IRQ_DRAW_DONE);
}

static void gx_pipe_write_cp(uint32_t address, uint32_t value, int size) {
    hw_poke(address, value, size);
    if (address <= GX_CP_CONTROL && address + (uint32_t)size > GX_CP_CONTROL) {
        uint32_t control = gx_pipe_cp16(GX_CP_CONTROL);
        if (!(control & GX_CP_BREAKPOINT_ENABLE) && gx_pipe.at_breakpoint) {
            gx_pipe.at_breakpoint = false;
            gx_pipe.resume_state = GX_PIPE_RELEASED;
            clear_irq(HW_IRQ_FIFO);
            return;
        }
        if (!(control & GX_CP_READ_ENABLE))
            return;
    }
    gx_pipe.resume_state = GX_PIPE_RUNNING;
    gx_pipe_pump();
}

// The 16 bits of a store that fall on the 16-bit register at `reg`.
static uint32_t gx_pipe_half_of(uint32_t address, uint32_t value, int size, uint32_t reg) {
    if (size == 4)
        return (address == reg ? value >> 16 : value) & 0xFFFF;
    if (size == 1)
        return (address == reg ? value << 8 : value) & 0xFFFF;
    return value & 0xFFFF;
}

bool graphics_write(uint32_t address, uint32_t value, int size) {
    uint32_t reg = gx_pipe_register(address);
    if (reg >= GX_PIPE_FIRST && reg <= GX_PIPE_LAST) {
        graphics_pipe_write(value, size);
        return true;
    }
    if (reg == GX_PI_FIFO_RESET) {
        if (value & 1)
            gx_pipe_reset_fifo();
        return true;
    }
    if (reg == GX_PE_INTERRUPT_CONTROL) {
        gx_pipe_write_pe_control(gx_pipe_half_of(reg, value, size, GX_PE_INTERRUPT_CONTROL));
        return true;
    }
    if (reg == GX_CP_CLEAR) {
        gx_pipe_clear_flags(gx_pipe_half_of(reg, value, size, GX_CP_CLEAR));
        return true;
    }
    // A 32-bit store at the status address also writes the control register.
    bool covers_control = reg == GX_CP_STATUS && size == 4;
    if ((reg >= GX_CP_CONTROL && reg <= GX_CP_LAST_REGISTER) || covers_control) {
        gx_pipe_write_cp(reg, value, size);
        return true;
    }
    return false;
}

// ---- register reads ----

static uint32_t gx_pipe_distance(void) {
    uint32_t base = gx_pipe_cp_address(GX_CP_FIFO_BASE);
    uint32_t size = gx_pipe_align_end(gx_pipe_cp_address(GX_CP_FIFO_END)) - base;
    uint32_t read = gx_pipe_cp_address(GX_CP_READ_POINTER), write = gx_pipe_cp_address(GX_CP_WRITE_POINTER);
    return write - read + (write < read ? size : 0);
}

static uint32_t gx_pipe_read_token(void) {
    stage_note(DEBUG_NOTE_TOKEN_READS);
    bool due = gx_pipe.token_due.load() != 0;
    uint32_t status = gx_pipe.pe_status.load();
    bool signalled = (status & GX_PE_TOKEN_PENDING) && (gx_pipe.pe_enabled & GX_PE_TOKEN_ENABLE);
    if (!due && gx_pipe.held_at_token.load() && !signalled)
        gx_pipe.token_seen.store(true);
    return gx_pipe.pe_token.load() & 0xFFFF;
}

// The computed 16-bit registers; false for the stored ones.
static bool gx_pipe_read16(uint32_t reg, uint32_t *out) {
    switch (reg) {
    case GX_CP_STATUS: *out = (uint32_t)gx_pipe.at_breakpoint << 4 | gx_pipe.fifo_flags | GX_CP_STATUS_IDLE; return true;
    case GX_CP_DISTANCE: *out = gx_pipe_distance() & 0xFFFF; return true;
    case GX_CP_DISTANCE + 2: *out = gx_pipe_distance() >> 16; return true;
    case GX_PE_INTERRUPT_CONTROL: *out = gx_pipe.pe_status.load() | gx_pipe.pe_enabled; return true;
    case GX_PE_TOKEN: *out = gx_pipe_read_token(); return true;
    default: return false;
    }
}

static uint32_t gx_pipe_half_or_stored(uint32_t reg, bool *computed) {
    uint32_t value;
    if (gx_pipe_read16(reg, &value)) {
        *computed = true;
        return value;
    }
    return hw_peek(reg, 2);
}

bool graphics_read(uint32_t address, int size, uint32_t *out) {
    if (gx_bounding_box_read(address, out))
        return true;
    uint32_t reg = gx_pipe_register(address);
    bool computed = false;
    uint32_t value;
    if (size == 4) {
        uint32_t high = gx_pipe_half_or_stored(reg, &computed);
        value = high << 16 | gx_pipe_half_or_stored(reg + 2, &computed);
    } else {
        value = gx_pipe_half_or_stored(reg & ~1u, &computed);
        if (size == 1)
            value = (reg & 1) ? value & 0xFF : value >> 8;
    }
    if (computed)
        *out = value;
    return computed;
}

// ---- the parser's notes ----

void gx_pipe_note_draw_done(void) { gx_pipe.finish_due.exchange(time_base() + GX_PIPE_INTERRUPT_DELAY_TICKS); }

void gx_pipe_note_token(uint32_t token, bool interrupt) {
    gx_pipe.token_parsed.exchange(token);
    timeline_mark("token read", 'i');
    if (!interrupt) {
        if (gx_pipe.token_due.load() == 0 && !(gx_pipe.pe_status.load() & GX_PE_TOKEN_PENDING))
            gx_pipe.pe_token.exchange(token);
        return;
    }
    gx_pipe.token_due.exchange(time_base() + GX_PIPE_INTERRUPT_DELAY_TICKS);
    if (gx_pipe.paces_by_token.load()) {
        gx_pipe.retraces_held.store(0);
        gx_pipe.token_seen.store(false);
        gx_pipe.held_at_token.store(true);
    }
}

bool gx_pipe_is_held_at_token(void) { return gx_pipe.held_at_token.load(std::memory_order_relaxed); }

void gx_pipe_note_screen_copy(uint32_t destination) {
    uint32_t slot = gx_pipe.screen_copy_count.fetch_add(1) & 3;
    gx_pipe.screen_copies[slot].store(destination);
}

bool gx_screen_copy_went_to(uint32_t address) {
    for (const std::atomic<uint32_t> &copy : gx_pipe.screen_copies) {
        uint32_t destination = copy.load();
        if (destination && (destination & GX_ADDRESS_MASK) == (address & GX_ADDRESS_MASK))
            return true;
    }
    return false;
}

// ---- the poll, the idle wait and the video fields ----

// Makes a due interrupt pending: true when this caller cleared `due` (invariant 5).
static bool gx_pipe_take_due(std::atomic<uint64_t> *due, uint64_t now) {
    uint64_t at = due->load();
    return at && now >= at && due->compare_exchange_strong(at, 0);
}

void graphics_update(void) {
    if (gx_pipe.held_at_token.load() && gx_pipe.token_seen.load()) {
        gx_pipe.held_at_token.store(false);
        gx_pipe_pump();
    }
    if (gx_pipe.resume_state == GX_PIPE_FIELD_BEGUN) {
        gx_pipe.resume_state = GX_PIPE_RUNNING;
        gx_pipe_pump();
    }
    if (gx_pipe.pe_status.load() & (GX_PE_TOKEN_PENDING | GX_PE_FINISH_PENDING))
        return;
    uint64_t now = time_base();
    if (gx_pipe_take_due(&gx_pipe.token_due, now)) {
        gx_pipe.pe_token.store(gx_pipe.token_parsed.load());
        gx_pipe.pe_status.fetch_or(GX_PE_TOKEN_PENDING);
        if (gx_pipe.pe_enabled & GX_PE_TOKEN_ENABLE)
            raise_irq(HW_IRQ_TOKEN);
        return;
    }
    if (gx_pipe_take_due(&gx_pipe.finish_due, now)) {
        gx_pipe.pe_status.fetch_or(GX_PE_FINISH_PENDING);
        if (gx_pipe.pe_enabled & GX_PE_FINISH_ENABLE)
            raise_irq(HW_IRQ_DRAW_DONE);
    }
}

uint64_t graphics_next_due(void) {
    uint64_t token = gx_pipe.token_due.load(), finish = gx_pipe.finish_due.load();
    if (!token)
        return finish;
    return finish && finish < token ? finish : token;
}

bool graphics_busy(void) { return gx_pipe.threaded.load() == 1 && gx_commands_busy(); }

void graphics_retrace(double rate) {
    gx_pace_field_begun(rate);
    if (gx_pipe.resume_state == GX_PIPE_RELEASED)
        gx_pipe.resume_state = GX_PIPE_FIELD_BEGUN;
    // A game that never reads the token it waits on is let go after two seconds of fields.
    if (gx_pipe.held_at_token.load() && gx_pipe.retraces_held.fetch_add(1) + 1 >= GX_PIPE_TOKEN_RELEASE_FIELDS)
        gx_pipe.token_seen.store(true);
}

// ---- the stream report ----

void gx_stream_report(void) {
    fprintf(stderr, "stream: %u bytes waiting, control %x, read %x, write %x, cpu write %x:", gx_pipe.stream_used,
            gx_pipe_cp16(GX_CP_CONTROL), gx_pipe_cp_address(GX_CP_READ_POINTER),
            gx_pipe_cp_address(GX_CP_WRITE_POINTER), hw_peek(GX_PI_FIFO_WRITE_POINTER, 4));
    uint32_t staged = gx_pipe.stream && gx_pipe.stream_used < GX_PIPE_REPORT_STAGED ? gx_pipe.stream_used : GX_PIPE_REPORT_STAGED;
    for (uint32_t i = 0; gx_pipe.stream && i < staged; i++)
        fprintf(stderr, " %02x", gx_pipe.stream[i]);
    fprintf(stderr, "\n  held: at breakpoint %d, at token %d (seen %d, retraces %d, paces by token %d), resume state %d, threaded %d",
            gx_pipe.at_breakpoint, (int)gx_pipe.held_at_token.load(), (int)gx_pipe.token_seen.load(),
            (int)gx_pipe.retraces_held.load(), (int)gx_pipe.paces_by_token.load(), gx_pipe.resume_state,
            gx_pipe.threaded.load());
    fprintf(stderr, "\n  %llu bytes handed to the commands thread so far, FIFO %x to %x", (unsigned long long)gx_pipe.ring_added,
            gx_pipe_cp_address(GX_CP_FIFO_BASE), gx_pipe_cp_address(GX_CP_FIFO_END));
    fprintf(stderr, "\n  the CPU's write pipe holds %u bytes not yet sent:", gx_pipe.burst_used);
    for (uint32_t i = 0; i < gx_pipe.burst_used; i++)
        fprintf(stderr, " %02x", gx_pipe.burst[i]);
    fprintf(stderr, "\n  vertex format %x %x, needs %u for one vertex of format 0\n", gx.cp[0x50], gx.cp[0x60],
            gx_vertices_size(0, 1));
}
