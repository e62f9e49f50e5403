// The register bus: every guest access to a hardware register.
//
// hw_read and hw_write hand each access to the device that owns the address and otherwise keep it in
// the register file, a 16 MiB byte image indexed by address & 0xFFFFFF that holds register contents
// big-endian, so a register nobody models reads back what was written. The 0xCC… and 0xCD… pages
// share the image; devices that own addresses in the 0xCD page claim them before the image is used.
// Devices sit in a table of slots (hw_device, hw_slot) that their modules fill through hw_attach;
// the registers of the processor interface, the audio interface and the DSP control live in this
// subsystem and are handled here by address (pi.cpp, ai.cpp, dspi.cpp). The first read and the first
// write of every address are logged once, with the guest's return address.
//
// A read: the framebuffer device may claim it; registers whose value is computed (interrupt cause,
// video output status, sample counter, console revision, DSP control) are refreshed in the image;
// the image is read; then the video interface, the DSP mailboxes, audio DMA, disc, serial, external,
// IPC and graphics devices may each supply the value, the first claim winning.
// A write: the graphics write pipe (0xCC008000-0xCC008FFF) takes every write there; the framebuffer
// device may claim it; the cause register clears bits; disc, serial, external, IPC and graphics
// may claim it; the sample counter, audio control and DSP control are computed registers; the DSP
// mailboxes and audio DMA may claim it; anything left is stored, and then an ARAM DMA start, a
// display-interrupt change or a video timing change is acted on.
//
// Invariants:
//   1. An access never touches memory outside the register file, whatever its address and size:
//      the bytes of an access that would run past the end of the file are dropped (writes) or read
//      as zeros (reads).
//   2. Every device slot always holds a device (its absent device when nothing is attached), so
//      the claim loops never test for null.
//   3. A computed register's bytes in the image are refreshed before any read that covers them, so
//      1-, 2- and 4-byte reads of it agree.
//
// Threads: the guest thread (and graphics paths reading guest structures); nothing here locks.
#include "hardware/hardware.h"
#include "ios/ios.h"

#include "audio/audio.h"

#include "gx/gx.h"
#include "runtime/runtime.h"

#include <assert.h>
#include <stdio.h>
#include <stdlib.h>

#define HW_INDEX_MASK (HW_FILE_BYTES - 1)
#define HW_SEEN_READ 1u
#define HW_SEEN_WRITE 2u
#define HW_REVISION 0x246500B1u
#define HW_PIPE_FIRST 0x0C008000u // 0xCC008000-0xCC008FFF, any mirror of the 0xCC page
#define HW_PIPE_PAGE_MASK 0x0FFFF000u
#define HW_PIPE_SEEN_MASK 0x8FFFu

// Register-file indexes (address & 0xFFFFFF) the bus looks at.
#define HW_AT_VI_TIMING_FIRST 0x002000u
#define HW_AT_VI_TIMING_END 0x002014u
#define HW_AT_DISPLAY_INTERRUPTS 0x002030u
#define HW_AT_DISPLAY_INTERRUPTS_END 0x002040u
#define HW_AT_VI_CLOCK 0x00206Cu
#define HW_AT_VIDEO_STATUS_WORD 0x00206Cu
#define HW_AT_PE_COUNTERS 0x001018u
#define HW_AT_PE_COUNTERS_END 0x001030u
#define HW_AT_CAUSE 0x003000u
#define HW_AT_REVISION 0x00302Cu
#define HW_AT_DSP_CONTROL_WORD 0x005008u
#define HW_AT_ARAM_COUNT 0x005028u
#define HW_AT_ARAM_COUNT_LOW 0x00502Au
#define HW_AT_DI_FIRST 0x006000u
#define HW_AT_DI_END 0x006028u
#define HW_AT_AUDIO_CONTROL 0x006C00u
#define HW_AT_SAMPLE_COUNTER 0x006C08u

struct hw_state {
    uint8_t *registers; // HW_FILE_BYTES, big-endian register contents
    uint8_t *seen;      // HW_SEEN_* flags by the same index
    const hw_device *devices[HW_SLOTS];
    bool video_status_known;
    uint16_t video_status;
};

static bool hw_claims_nothing_read(uint32_t, int, uint32_t *) { return false; }
static bool hw_claims_nothing_write(uint32_t, uint32_t, int) { return false; }

static const hw_device hw_no_device = {
    .name = "none",
    .read = hw_claims_nothing_read,
    .write = hw_claims_nothing_write,
};

// Until the graphics module attaches its framebuffer device, framebuffer peeks read 0 (nothing has
// been drawn) and pokes are dropped, instead of landing on the registers that share their index.
static bool hw_is_efb(uint32_t address) { return (address >> 24 & 0xF) == 8; }

static bool hw_efb_absent_read(uint32_t address, int, uint32_t *value) {
    if (!hw_is_efb(address))
        return false;
    *value = 0;
    return true;
}

static bool hw_efb_absent_write(uint32_t address, uint32_t, int) { return hw_is_efb(address); }

static const hw_device hw_efb_absent = {
    .name = "framebuffer (none yet)",
    .read = hw_efb_absent_read,
    .write = hw_efb_absent_write,
};

static constinit hw_state hw = {
    .registers = nullptr,
    .seen = nullptr,
    .devices = {&hw_efb_absent, &hw_no_device, &hw_no_device, &hw_no_device, &hw_no_device, &hw_no_device,
                &hw_no_device, &hw_no_device, &hw_no_device},
    .video_status_known = false,
    .video_status = 0,
};
static_assert(HW_SLOTS == 9 && HW_SLOT_EFB == 0, "every slot starts with its absent device");

static const hw_device *hw_absent_device(int slot) { return slot == HW_SLOT_EFB ? &hw_efb_absent : &hw_no_device; }

static const hw_slot HW_READ_CLAIMS[] = {HW_SLOT_VIDEO, HW_SLOT_DSP,      HW_SLOT_AUDIO_DMA, HW_SLOT_DISC,
                                         HW_SLOT_SERIAL, HW_SLOT_EXTERNAL, HW_SLOT_IPC,       HW_SLOT_GRAPHICS};
static const hw_slot HW_WRITE_CLAIMS_FIRST[] = {HW_SLOT_DISC, HW_SLOT_SERIAL, HW_SLOT_EXTERNAL, HW_SLOT_IPC,
                                                HW_SLOT_GRAPHICS};
static const hw_slot HW_WRITE_CLAIMS_LATE[] = {HW_SLOT_DSP, HW_SLOT_AUDIO_DMA};

// ---- the register file ----

static void hw_open_file(void) {
    if (hw.registers)
        return;
    hw.registers = (uint8_t *)calloc(HW_FILE_BYTES, 1);
    hw.seen = (uint8_t *)calloc(HW_FILE_BYTES, 1);
    if (!hw.registers || !hw.seen)
        stop_now(STOP_LIBRARY, "no memory for the hardware registers\n");
}

static uint32_t hw_index(uint32_t address) { return address & HW_INDEX_MASK; }

uint32_t hw_peek(uint32_t address, int size) {
    hw_open_file();
    if (size < 1 || size > 4)
        return 0;
    uint32_t index = hw_index(address);
    if (index <= HW_FILE_BYTES - 4)
        return size == 4 ? read_be32(hw.registers + index) : read_be32(hw.registers + index) >> (32 - 8 * size);
    uint32_t value = 0;
    for (uint32_t i = 0; i < (uint32_t)size; i++) // keeps invariant 1: past the end reads as zero
        value = value << 8 | (index + i < HW_FILE_BYTES ? hw.registers[index + i] : 0);
    return value;
}

void hw_poke(uint32_t address, uint32_t value, int size) {
    hw_open_file();
    if (size < 1 || size > 4)
        return;
    uint32_t index = hw_index(address);
    for (uint32_t i = 0; i < (uint32_t)size && index + i < HW_FILE_BYTES; i++) // keeps invariant 1
        hw.registers[index + i] = (uint8_t)(value >> (8 * ((uint32_t)size - 1 - i)));
}

// The bytes of an access placed where they fall in the big-endian register word at word_address;
// *mask gets the bits they cover. Bytes outside the word are dropped.
static uint32_t hw_place(uint32_t word_address, uint32_t address, uint32_t value, int size, uint32_t *mask) {
    uint32_t placed = 0;
    *mask = 0;
    for (uint32_t i = 0; i < (uint32_t)size; i++) {
        uint32_t at = hw_index(address) + i - hw_index(word_address);
        if (at < 4) {
            uint32_t shift = 8 * (3 - at);
            placed |= (value >> (8 * ((uint32_t)size - 1 - i)) & 0xFF) << shift;
            *mask |= 0xFFu << shift;
        }
    }
    return placed;
}

uint32_t hw_word_bytes(uint32_t word, uint32_t address, int size) {
    if (size == 4 && (address & 3) == 0)
        return word;
    uint32_t value = 0;
    for (uint32_t i = 0; i < (uint32_t)size; i++) {
        uint32_t at = (address & 3) + i;
        value = value << 8 | (at < 4 ? (word >> (8 * (3 - at)) & 0xFF) : 0);
    }
    return value;
}

uint32_t hw_word_merge(uint32_t word, uint32_t address, uint32_t value, int size) {
    if (size == 4 && (address & 3) == 0)
        return value;
    uint32_t mask = 0;
    uint32_t placed = hw_place(address & ~3u, address, value, size, &mask);
    return (word & ~mask) | placed;
}

// The register word holding `address` as it would read after the access, without storing it.
static uint32_t hw_merged_word(uint32_t address, uint32_t value, int size) {
    return hw_word_merge(hw_peek(address & ~3u, 4), address, value, size);
}

// ---- first accesses ----

static void hw_note_first(uint32_t index, uint8_t flag, const char *kind, uint32_t address, uint32_t value) {
    if (hw.seen[index] & flag)
        return;
    hw.seen[index] |= flag;
    fprintf(stderr, "hardware %s %08x = %08x from %08x\n", kind, address, value, cpu()->lr);
    if (!gamecube_mode && index >= HW_AT_DI_FIRST && index < HW_AT_DI_END)
        gap_hit("hw.registers_0xcd006000", address);
    if (flag == HW_SEEN_READ && index >= HW_AT_PE_COUNTERS && index < HW_AT_PE_COUNTERS_END)
        gap_hit("gx.pe_performance_counters", address);
}

// ---- reads ----

// Bit 0: a component cable unless SKERRY_CABLE says composite; bit 1: a Japanese console.
static uint16_t hw_video_status(void) {
    if (!hw.video_status_known) {
        const char *cable = getenv("SKERRY_CABLE");
        char game[16] = {};
        bool composite = cable && strcmp(cable, "composite") == 0;
        bool japanese = console_setting("GAME", game, sizeof game) && strcmp(game, "JP") == 0;
        hw.video_status = (uint16_t)((composite ? 0 : 1) | (japanese ? 2 : 0));
        hw.video_status_known = true;
    }
    return hw.video_status;
}

// Keeps invariant 3: writes the current value of a computed register into the image.
static void hw_refresh_computed(uint32_t address) {
    switch (hw_index(address) & ~3u) {
    case HW_AT_CAUSE: hw_poke(HW_CAUSE_ADDR, pi_cause_read(time_base()), 4); break;
    case HW_AT_VIDEO_STATUS_WORD: hw_poke(HW_VIDEO_STATUS_ADDR, hw_video_status(), 2); break;
    case HW_AT_SAMPLE_COUNTER: hw_poke(HW_SAMPLE_COUNTER_ADDR, ai_counter_read(time_base()), 4); break;
    case HW_AT_REVISION: hw_poke(HW_REVISION_ADDR, HW_REVISION, 4); break;
    case HW_AT_DSP_CONTROL_WORD: hw_poke(HW_DSP_CONTROL_ADDR, dspi_control_read(), 2); break;
    default: break;
    }
}

uint32_t hw_read(uint32_t address, int size) {
    uint32_t value = 0;
    if (hw.devices[HW_SLOT_EFB]->read(address, size, &value))
        return value;
    hw_refresh_computed(address);
    value = hw_peek(address, size);
    for (hw_slot slot : HW_READ_CLAIMS) {
        if (hw.devices[slot]->read(address, size, &value))
            break;
    }
    hw_note_first(hw_index(address), HW_SEEN_READ, "read ", address, value);
    return value;
}

// ---- writes ----

// The registers whose writes are computed rather than stored; true when the write was one of them.
static bool hw_write_computed(uint32_t address, uint32_t value, int size) {
    uint32_t word_index = hw_index(address) & ~3u;
    switch (word_index) {
    case HW_AT_SAMPLE_COUNTER: ai_counter_write(time_base(), hw_merged_word(address, value, size)); return true;
    case HW_AT_AUDIO_CONTROL: audio_control_write(hw_merged_word(address, value, size)); return true;
    case HW_AT_DSP_CONTROL_WORD:
        if (hw_index(address) + (uint32_t)size <= HW_AT_DSP_CONTROL_WORD + 2)
            return false; // only the upper half of this word: a plain register
        dsp_control_set(hw_merged_word(address, value, size) & 0xFFFF);
        return true;
    default: return false;
    }
}

// What a stored write sets going: an ARAM DMA, a change of the video line or of the video timing.
static void hw_after_store(uint32_t address, int size) {
    uint32_t index = hw_index(address);
    if ((index & ~1u) == HW_AT_ARAM_COUNT_LOW || (index == HW_AT_ARAM_COUNT && size == 4))
        accelerator_dma();
    if (index >= HW_AT_DISPLAY_INTERRUPTS && index < HW_AT_DISPLAY_INTERRUPTS_END)
        update_video_interrupt();
    if ((index >= HW_AT_VI_TIMING_FIRST && index < HW_AT_VI_TIMING_END) || (index & ~1u) == HW_AT_VI_CLOCK)
        vi_timing_changed();
}

static bool hw_offer_write(const hw_slot *slots, size_t count, uint32_t address, uint32_t value, int size) {
    for (size_t i = 0; i < count; i++) {
        if (hw.devices[slots[i]]->write(address, value, size))
            return true;
    }
    return false;
}

void hw_write(uint32_t address, uint32_t value, int size) {
    hw_open_file();
    if ((address & HW_PIPE_PAGE_MASK) == HW_PIPE_FIRST) {
        hw_note_first(address & HW_PIPE_SEEN_MASK, HW_SEEN_WRITE, "write", address, value);
        graphics_pipe_write(value, size);
        return;
    }
    if (hw.devices[HW_SLOT_EFB]->write(address, value, size))
        return;
    hw_note_first(hw_index(address), HW_SEEN_WRITE, "write", address, value);
    if ((hw_index(address) & ~3u) == HW_AT_CAUSE) {
        uint32_t mask = 0;
        pi_cause_clear(hw_place(address & ~3u, address, value, size, &mask));
        return;
    }
    if (hw_offer_write(HW_WRITE_CLAIMS_FIRST, sizeof HW_WRITE_CLAIMS_FIRST / sizeof *HW_WRITE_CLAIMS_FIRST, address, value, size))
        return;
    if (hw_write_computed(address, value, size))
        return;
    if (hw_offer_write(HW_WRITE_CLAIMS_LATE, sizeof HW_WRITE_CLAIMS_LATE / sizeof *HW_WRITE_CLAIMS_LATE, address, value, size))
        return;
    hw_poke(address, value, size);
    hw_after_store(address, size);
}

// ---- devices, start, update ----

void hw_attach(hw_slot slot, const hw_device *device) {
    assert(slot >= 0 && slot < HW_SLOTS);
    hw.devices[slot] = device ? device : hw_absent_device(slot);
}

void hw_init(void) {
    hw_shutdown();
    hw_open_file();
}

void hw_shutdown(void) {
    free(hw.registers);
    free(hw.seen);
    hw.registers = nullptr;
    hw.seen = nullptr;
    for (int slot = 0; slot < HW_SLOTS; slot++)
        hw.devices[slot] = hw_absent_device(slot);
    hw.video_status_known = false;
}

void hardware_start(void) {
    hw_init();
    pi_init();
    ai_init();
    ai_start();
    dspi_start();
    vi_start();
    si_start();
    if (!gamecube_mode)
        ipc_start();
    if (gamecube_mode) {
        dvdi_start();
        exi_start();
        dsp_accelerator_use_aram();
    }
}

void hardware_update(uint64_t now) {
    console_update_drive();
    ai_update(now);
    dsp_update(now);
    pi_update_buttons(now);
}

void hardware_describe(void) {
    uint32_t msr = cpu()->msr;
    fprintf(stderr, "state: msr %08x, interrupts %s, cause %08x, mask %08x\n", msr, (msr & MSR_EE) ? "on" : "off",
            pi_cause_read(time_base()), hw_peek(HW_MASK_ADDR, 4));
    ipc_describe();
}
