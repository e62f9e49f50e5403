// The disc interface: the GameCube's drive registers at 0xCC006000-0xCC006027.
//
// A GameCube game drives the disc drive itself: it writes a 12-byte drive command (three words), a
// destination and a length, sets the start bit of the control register and waits for the disc
// interrupt. This module keeps those registers and carries out the drive commands games use —
// reads (the disc ID and data), seek, stop motor, request error, inquiry, the audio-streaming
// commands — against the disc drive (console/drive.cpp). Every command completes inside the write
// that starts it: the drive has no delay. Reads land in guest memory through drive_read, which
// tells the memory write watch first; the inquiry's answer is announced to the watch the same way.
//
// On a Wii nothing here is attached to the bus: Wii games reach the drive through IOS, and the bus
// reports the first access to these addresses as a gap.
//
// Registers (whole words; narrower accesses read or merge their bytes of the word):
//   status   0x01 break, 0x02/0x04 device-error mask/interrupt, 0x08/0x10 transfer-complete
//            mask/interrupt, 0x20/0x40 break mask/interrupt; interrupts are cleared by writing 1
//   cover    bit 0 cover open (no disc), bit 1 cover interrupt mask
//   commands the drive command, command byte in bits 24-31 of the first word
//   dma      address & 0x03FFFFE0, length & ~0x1F
//   control  bit 0 start, bit 1 DMA, bit 2 write
//   immediate the answer of immediate commands (request error, audio status)
//
// Invariants:
//   1. The disc line (cause bit 2) is raised exactly when status has (0x04 and 0x02) or (0x10 and
//      0x08), after every change of status.
//   2. Nothing is written to guest memory outside MEM1: every destination range is checked whole
//      before a byte moves.
//   3. A command ends with the start bit clear and either the transfer-complete interrupt (the DMA
//      registers advanced) or the device-error interrupt (`error` set, the DMA registers kept).
//
// Threads: the guest thread only.
#include "hardware/hardware.h"

#include "console/console.h"
#include "runtime/runtime.h"

#define DVDI_FIRST 0x006000u // register-file indexes
#define DVDI_END 0x006028u
#define DVDI_AT_STATUS 0x006000u
#define DVDI_AT_COVER 0x006004u
#define DVDI_AT_COMMAND0 0x006008u
#define DVDI_AT_COMMAND1 0x00600Cu
#define DVDI_AT_COMMAND2 0x006010u
#define DVDI_AT_DMA_ADDRESS 0x006014u
#define DVDI_AT_DMA_LENGTH 0x006018u
#define DVDI_AT_CONTROL 0x00601Cu
#define DVDI_AT_IMMEDIATE 0x006020u
#define DVDI_AT_CONFIGURATION 0x006024u

#define DVDI_STATUS_BREAK 0x01u
#define DVDI_STATUS_ERROR_MASK 0x02u
#define DVDI_STATUS_ERROR 0x04u
#define DVDI_STATUS_COMPLETE_MASK 0x08u
#define DVDI_STATUS_COMPLETE 0x10u
#define DVDI_STATUS_INTERRUPTS 0x54u // cleared by writing 1
#define DVDI_STATUS_MASKS 0x2Au      // taken as written
#define DVDI_COVER_OPEN 0x1u
#define DVDI_COVER_MASK 0x2u
#define DVDI_CONTROL_START 0x1u
#define DVDI_DMA_ADDRESS_MASK 0x03FFFFE0u
#define DVDI_DMA_LENGTH_MASK 0xFFFFFFE0u
#define DVDI_DISC_ID_BYTES 32u
#define DVDI_READ_DISC_ID 0x40u // the read command's subcommand byte
#define DVDI_INQUIRY_BYTES 12u
#define DVDI_STREAMING_FLAG_AT 8 // byte of the disc header that allows audio streaming

enum dvdi_command : uint8_t {
    DVDI_INQUIRY = 0x12,
    DVDI_READ = 0xA8,
    DVDI_SEEK = 0xAB,
    DVDI_REQUEST_ERROR = 0xE0,
    DVDI_AUDIO_STREAM = 0xE1,
    DVDI_AUDIO_STATUS = 0xE2,
    DVDI_STOP_MOTOR = 0xE3,
    DVDI_AUDIO_BUFFER = 0xE4,
};

struct dvdi_state {
    uint32_t status, cover;
    uint32_t commands[3];
    uint32_t dma_address, dma_length, control, immediate;
    uint32_t error;          // the code the next request-error command answers
    bool streaming_allowed;  // the disc allows audio streaming
};

static constinit dvdi_state dvdi = {};

// ---- the line and the command's end ----

// Keeps invariant 1.
static void dvdi_update_line(void) {
    uint32_t s = dvdi.status;
    bool error = (s & DVDI_STATUS_ERROR) && (s & DVDI_STATUS_ERROR_MASK);
    bool complete = (s & DVDI_STATUS_COMPLETE) && (s & DVDI_STATUS_COMPLETE_MASK);
    if (error || complete)
        raise_irq(HW_IRQ_DISC);
    else
        clear_irq(HW_IRQ_DISC);
}

// Keeps invariant 3. `code` 0 is success.
static void dvdi_finish(uint32_t code) {
    if (code == 0) {
        dvdi.dma_address = (dvdi.dma_address + dvdi.dma_length) & DVDI_DMA_ADDRESS_MASK;
        dvdi.dma_length = 0;
        dvdi.status |= DVDI_STATUS_COMPLETE;
    } else {
        dvdi.error = code;
        dvdi.status |= DVDI_STATUS_ERROR;
    }
    dvdi.control &= ~DVDI_CONTROL_START;
    dvdi_update_line();
}

// ---- commands: each answers 0 on success or the drive's error code ----

// Keeps invariant 2: true when [offset, + bytes) lies wholly in MEM1.
static bool dvdi_fits_mem1(uint32_t offset, uint64_t bytes) { return (uint64_t)offset + bytes <= GUEST_MEM1_BYTES; }

static uint32_t dvdi_read_command(void) {
    uint32_t sub = dvdi.commands[0] & 0xFF;
    if (sub & ~DVDI_READ_DISC_ID) {
        gap_hit("hw.di_command", dvdi.commands[0]);
        return DVDI_ERROR_UNSUPPORTED;
    }
    uint64_t offset = sub == DVDI_READ_DISC_ID ? 0 : (uint64_t)dvdi.commands[1] * 4;
    uint32_t bytes = sub == DVDI_READ_DISC_ID ? DVDI_DISC_ID_BYTES : dvdi.commands[2];
    if (bytes > dvdi.dma_length)
        bytes = dvdi.dma_length;
    if (bytes == 0)
        return 0;
    if (!dvdi_fits_mem1(dvdi.dma_address, bytes)) {
        gap_hit("hw.di_command", dvdi.dma_address);
        return DVDI_ERROR_BAD_READ;
    }
    if (!drive_read(offset, bytes, guest_host(dvdi.dma_address)))
        return DVDI_ERROR_BAD_READ;
    return 0;
}

// The drive's identification: revision 2, dated 2006-05-26, release 0x41.
static uint32_t dvdi_inquiry(void) {
    static const uint32_t answer[3] = {0x00000002, 0x20060526, 0x41000000};
    uint32_t at = dvdi.dma_address & ~3u;
    if (!dvdi_fits_mem1(at, DVDI_INQUIRY_BYTES)) {
        gap_hit("hw.di_command", at);
        return DVDI_ERROR_BAD_READ;
    }
    watch_before_write(guest_host(at), DVDI_INQUIRY_BYTES);
    for (uint32_t i = 0; i < 3; i++)
        guest_write32(at + 4 * i, answer[i]);
    return 0;
}

static uint32_t dvdi_request_error(void) {
    dvdi.immediate = dvdi.error;
    dvdi.error = 0;
    return 0;
}

// Audio streaming is accepted and answered, never played: starting a stream is a gap.
static uint32_t dvdi_audio(uint8_t command) {
    if (!dvdi.streaming_allowed)
        return DVDI_ERROR_NO_STREAMING;
    if (command == DVDI_AUDIO_STREAM) {
        if (dvdi.commands[0] & 0x00FE0000u)
            return DVDI_ERROR_BAD_STREAM;
        bool start = !(dvdi.commands[0] & 0x00010000u);
        if (start && (dvdi.commands[1] || dvdi.commands[2]))
            gap_hit("hw.disc_audio_streaming", dvdi.commands[1]);
    }
    dvdi.immediate = 0;
    return 0;
}

static uint32_t dvdi_audio_buffer(void) {
    dvdi.streaming_allowed = (dvdi.commands[0] & 0x00010000u) != 0;
    return 0;
}

static uint32_t dvdi_unsupported(void) {
    gap_hit("hw.di_command", dvdi.commands[0]);
    return DVDI_ERROR_UNSUPPORTED;
}

static uint32_t dvdi_run(uint8_t command) {
    if (command == DVDI_INQUIRY)
        return dvdi_inquiry();
    if (command == DVDI_REQUEST_ERROR)
        return dvdi_request_error();
    if (!drive_has_disc())
        return DVDI_ERROR_NO_DISC;
    switch (command) {
    case DVDI_READ: return dvdi_read_command();
    case DVDI_SEEK:
    case DVDI_STOP_MOTOR: return 0;
    case DVDI_AUDIO_STREAM:
    case DVDI_AUDIO_STATUS: return dvdi_audio(command);
    case DVDI_AUDIO_BUFFER: return dvdi_audio_buffer();
    default: return dvdi_unsupported();
    }
}

static void dvdi_start_command(void) {
    uint8_t command = (uint8_t)(dvdi.commands[0] >> 24);
    if (command != DVDI_REQUEST_ERROR)
        dvdi.error = 0;
    dvdi_finish(dvdi_run(command));
}

// ---- the registers ----

static void dvdi_write_status(uint32_t value) {
    if (value & DVDI_STATUS_BREAK)
        gap_hit("hw.di_command", value);
    dvdi.status = (dvdi.status & ~value & DVDI_STATUS_INTERRUPTS) | (value & DVDI_STATUS_MASKS);
    dvdi_update_line();
}

// The register word at a register-file index; null for the configuration word and other indexes.
static uint32_t *dvdi_word(uint32_t index) {
    switch (index) {
    case DVDI_AT_STATUS: return &dvdi.status;
    case DVDI_AT_COVER: return &dvdi.cover;
    case DVDI_AT_COMMAND0: return &dvdi.commands[0];
    case DVDI_AT_COMMAND1: return &dvdi.commands[1];
    case DVDI_AT_COMMAND2: return &dvdi.commands[2];
    case DVDI_AT_DMA_ADDRESS: return &dvdi.dma_address;
    case DVDI_AT_DMA_LENGTH: return &dvdi.dma_length;
    case DVDI_AT_CONTROL: return &dvdi.control;
    case DVDI_AT_IMMEDIATE: return &dvdi.immediate;
    default: return nullptr;
    }
}

static void dvdi_write_word(uint32_t index, uint32_t value) {
    switch (index) {
    case DVDI_AT_STATUS: dvdi_write_status(value); break;
    case DVDI_AT_COVER:
        dvdi.cover = (value & DVDI_COVER_MASK) | (dvdi.cover & DVDI_COVER_OPEN);
        dvdi_update_line();
        break;
    case DVDI_AT_DMA_ADDRESS: dvdi.dma_address = value & DVDI_DMA_ADDRESS_MASK; break;
    case DVDI_AT_DMA_LENGTH: dvdi.dma_length = value & DVDI_DMA_LENGTH_MASK; break;
    case DVDI_AT_CONTROL:
        dvdi.control = value & 7;
        if (value & DVDI_CONTROL_START)
            dvdi_start_command();
        break;
    case DVDI_AT_CONFIGURATION: break; // read-only
    default: *dvdi_word(index) = value; break;
    }
}

static bool dvdi_owns(uint32_t address) {
    uint32_t index = address & 0xFFFFFFu;
    return gamecube_mode && index >= DVDI_FIRST && index < DVDI_END;
}

bool dvdi_read(uint32_t address, int size, uint32_t *value) {
    if (!dvdi_owns(address))
        return false;
    uint32_t index = address & 0xFFFFFCu;
    const uint32_t *word = dvdi_word(index);
    *value = hw_word_bytes(word ? *word : 1, address, size); // the configuration word reads 1
    return true;
}

bool dvdi_write(uint32_t address, uint32_t value, int size) {
    if (!dvdi_owns(address))
        return false;
    uint32_t index = address & 0xFFFFFCu;
    const uint32_t *word = dvdi_word(index);
    dvdi_write_word(index, hw_word_merge(word ? *word : 1, address, value, size));
    return true;
}

static const hw_device dvdi_device = {
    .name = "disc",
    .read = dvdi_read,
    .write = dvdi_write,
};

void dvdi_start(void) {
    dvdi = {};
    uint8_t header[DVDI_DISC_ID_BYTES] = {};
    bool read = drive_has_disc() && drive_read(0, sizeof header, header);
    dvdi.cover = drive_has_disc() ? 0 : DVDI_COVER_OPEN;
    dvdi.streaming_allowed = read && header[DVDI_STREAMING_FLAG_AT] != 0;
    hw_attach(HW_SLOT_DISC, &dvdi_device);
}

uint32_t dvdi_debug_error(void) { return dvdi.error; }
