// The DSP interface: the DSP control register, the DSP interrupt line and the ARAM DMA.
//
// The DSP control register (0xCC00500A, 16 bits) mixes three owners: the DSP's own bits 0xC07
// (reset, interrupt, halt, init; owned by the DSP module, read and written through dsp_control_read
// and dsp_control_write), three interrupt status bits (0x08 audio DMA, 0x20 ARAM DMA, 0x80 DSP),
// each cleared by writing 1, and their masks (0x10, 0x40, 0x100), taken as written. The DSP line
// (cause bit 6) is worked out again after every change: raised when any status bit is set together
// with its mask.
//
// ARAM lives in the MEM2 area of guest memory (offset 0x10000000 + ARAM address) in both console
// modes. A transfer moves whole 32-byte units between MEM1 and ARAM at once, advances both address
// registers, leaves the count register holding only its direction bit and sets the ARAM-DMA status.
// Parameters outside MEM1 or ARAM are reported as a gap and move nothing.
//
// Invariants:
//   1. The DSP line is raised exactly when (control & 0xA8) & ((control >> 1) & 0xA8) is non-zero.
//   2. A transfer never reads or writes outside MEM1 and the 64 MiB of ARAM.
//
// Threads: the guest thread.
#include "hardware/hardware.h"

#include "audio/audio.h"
#include "runtime/runtime.h"

#define DSPI_DSP_BITS 0x0C07u
#define DSPI_TAKEN_BITS 0x0150u          // the masks: set as written
#define DSPI_STATUS_BITS 0x00A8u         // the statuses: cleared by writing 1
#define DSPI_AUDIO_DMA_STATUS 0x0008u
#define DSPI_ARAM_DMA_STATUS 0x0020u
#define DSPI_DSP_STATUS 0x0080u
#define DSPI_UNMODELLED_BITS 0xF000u
#define DSPI_RESET_AUDIO_DMA 0x0001u
#define DSPI_ADDRESS_MASK 0x03FFFFE0u
#define DSPI_TO_MAIN_MEMORY 0x80000000u
#define DSPI_ARAM_BYTES 0x04000000ull     // MEM2's 64 MiB
#define DSPI_GAMECUBE_ARAM_BYTES 0x1000000ull
#define DSPI_MIRRORED_ARAM_BYTES 0x400000u // the lower 4 MiB, mirrored above when the size register says so
#define DSPI_ARAM_SIZE_LOW_ADDR 0xCC005013u
#define DSPI_ARAM_MODE_ADDR 0xCC005016u
#define DSPI_ARAM_REFRESH_ADDR 0xCC00501Au

static uint32_t dspi_control(void) { return hw_peek(HW_DSP_CONTROL_ADDR, 2); }

// Keeps invariant 1.
static void dspi_update_line(uint32_t control) {
    if (control & DSPI_STATUS_BITS & (control >> 1))
        raise_irq(HW_IRQ_DSP);
    else
        clear_irq(HW_IRQ_DSP);
}

static void dspi_set_status(uint32_t bits) {
    uint32_t control = dspi_control() | bits;
    hw_poke(HW_DSP_CONTROL_ADDR, control, 2);
    dspi_update_line(control);
}

uint32_t dspi_control_read(void) { return (dspi_control() & ~DSPI_DSP_BITS) | (dsp_control_read() & DSPI_DSP_BITS); }

void dsp_control_set(uint32_t value) {
    uint32_t dsp_bits = dsp_control_write(value);
    if (value & DSPI_UNMODELLED_BITS)
        gap_hit("hw.control_register", value);
    if (value & DSPI_RESET_AUDIO_DMA)
        audio_dma_reset();
    uint32_t old = dspi_control();
    uint32_t control = (dsp_bits & DSPI_DSP_BITS) | (value & DSPI_TAKEN_BITS) | (old & ~value & DSPI_STATUS_BITS);
    hw_poke(HW_DSP_CONTROL_ADDR, control, 2);
    dspi_update_line(control);
}

void audio_dma_interrupt(void) { dspi_set_status(DSPI_AUDIO_DMA_STATUS); }
void dsp_interrupt(void) { dspi_set_status(DSPI_DSP_STATUS); }

bool audio_dma_interrupt_unanswered(void) {
    uint32_t both = DSPI_AUDIO_DMA_STATUS | (DSPI_AUDIO_DMA_STATUS << 1);
    return (dspi_control() & both) == both;
}

// ---- ARAM DMA ----

struct dspi_transfer {
    uint32_t main_address; // guest offset in MEM1
    uint32_t aram_address; // offset in ARAM
    uint32_t bytes;
    bool to_main_memory;
};

// Keeps invariant 2: false (after a gap report) when the transfer would leave MEM1 or ARAM.
static bool dspi_transfer_is_sound(const dspi_transfer *transfer) {
    uint64_t aram_end = (uint64_t)transfer->aram_address + transfer->bytes;
    if (gamecube_mode) {
        if (transfer->aram_address >= DSPI_GAMECUBE_ARAM_BYTES)
            return false;
        if (aram_end > DSPI_GAMECUBE_ARAM_BYTES) {
            gap_hit("hw.aram", transfer->aram_address);
            return false;
        }
    }
    uint64_t main_end = (uint64_t)transfer->main_address + transfer->bytes;
    if (main_end > GUEST_MEM1_BYTES || aram_end > DSPI_ARAM_BYTES) {
        gap_hit("hw.ar_dma_registers", transfer->main_address);
        return false;
    }
    return true;
}

static void dspi_copy(const dspi_transfer *transfer) {
    uint8_t *main = guest_host(transfer->main_address);
    uint8_t *aram = guest_host(GUEST_MEM2_OFFSET + transfer->aram_address);
    if (transfer->to_main_memory) {
        memmove(main, aram, transfer->bytes);
        return;
    }
    memmove(aram, main, transfer->bytes);
    // A GameCube with the 4 MiB ARAM configuration (size register low nibble 4) mirrors its lower
    // 4 MiB above it.
    bool mirrored = gamecube_mode && (hw_peek(DSPI_ARAM_SIZE_LOW_ADDR, 1) & 0xF) == 4;
    if (mirrored && transfer->aram_address < DSPI_MIRRORED_ARAM_BYTES) {
        uint32_t room = DSPI_MIRRORED_ARAM_BYTES - transfer->aram_address; // the mirror ends at 8 MiB
        uint32_t bytes = transfer->bytes < room ? transfer->bytes : room;
        memmove(aram + DSPI_MIRRORED_ARAM_BYTES, main, bytes);
    }
}

void accelerator_dma(void) {
    uint32_t count = hw_peek(HW_ARAM_DMA_COUNT_ADDR, 4);
    dspi_transfer transfer = {
        .main_address = hw_peek(HW_ARAM_DMA_MAIN_ADDR, 4) & DSPI_ADDRESS_MASK,
        .aram_address = hw_peek(HW_ARAM_DMA_ARAM_ADDR, 4) & DSPI_ADDRESS_MASK,
        .bytes = count & DSPI_ADDRESS_MASK,
        .to_main_memory = (count & DSPI_TO_MAIN_MEMORY) != 0,
    };
    if (transfer.bytes != 0 && dspi_transfer_is_sound(&transfer))
        dspi_copy(&transfer);
    hw_poke(HW_ARAM_DMA_MAIN_ADDR, (transfer.main_address + transfer.bytes) & DSPI_ADDRESS_MASK, 4);
    hw_poke(HW_ARAM_DMA_ARAM_ADDR, (transfer.aram_address + transfer.bytes) & DSPI_ADDRESS_MASK, 4);
    hw_poke(HW_ARAM_DMA_COUNT_ADDR, count & DSPI_TO_MAIN_MEMORY, 4);
    dspi_set_status(DSPI_ARAM_DMA_STATUS);
}

void dspi_start(void) {
    if (!gamecube_mode)
        return;
    hw_poke(DSPI_ARAM_MODE_ADDR, 0x0001, 2);
    hw_poke(DSPI_ARAM_REFRESH_ADDR, 0x009C, 2);
}
