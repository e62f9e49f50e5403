// The boot ROM and clock chip: device 1 of the external interface's channel 0.
//
// The game talks to the chip in commands: after chip select the first four bytes form a command
// word (first byte highest), the bytes after it move data. Bit 31 of the command is "write"; the
// chip address is bits 6-30. Three spaces answer:
//   - the clock and settings space (command bits 16-30 = 0x2000): 68 bytes, the real-time clock
//     (bytes 0-3, big-endian seconds) followed by the 64-byte SRAM of console settings;
//   - one 32-bit register at chip address 0x21000800;
//   - the boot ROM (chip addresses below 0x200000), read-only: the two boot-ROM fonts, and the ROM's
//     code, which no game needs and reads as zeros with a gap.
// The clock counts guest seconds: clock = seconds now − IPL.CB + bias, where IPL.CB is the console's
// counter bias setting and `bias` is moved by a game's write of the clock so that later reads count
// on from the value written. The SRAM's checksum and inverse checksum are worked out again at every
// command, so they always match the settings the game wrote.
//
// Nothing here is stored: the clock and settings start fresh with every process.
//
// Invariants:
//   1. Every access into the clock and settings space stays inside its 68 bytes (the index wraps).
//   2. SRAM 0x00 and 0x02 hold the sum of the halfwords at 0x0C-0x13 and −sum − 4 from the moment
//      a command word is complete.
//
// Threads: the guest thread only.
#include "hardware/hardware.h"

#include "ios/ios.h"
#include "runtime/runtime.h"

#define EXI_CLOCK_SPACE_BYTES 68u
#define EXI_CLOCK_SRAM_AT 4u // the SRAM's offset in the space
#define EXI_CLOCK_TICKS_A_SECOND 60750000u
#define EXI_CLOCK_WRITE 0x80000000u
#define EXI_CLOCK_SPACE_COMMAND 0x2000u // command bits 16-30
#define EXI_CLOCK_SPACE_FIRST 0x800000u // chip address of clock byte 0
#define EXI_CLOCK_REGISTER_ADDRESS 0x840020u
#define EXI_CLOCK_ROM_END 0x200000u
#define EXI_CLOCK_SRAM_FLAGS 0x13u
#define EXI_CLOCK_SRAM_FLAGS_START 0x2Cu
#define EXI_CLOCK_FLASH_ID 0x14u
#define EXI_CLOCK_FLASH_ID_BYTES 12u
#define EXI_CLOCK_FLASH_CHECKSUM_A 0x3Au
#define EXI_CLOCK_FLASH_CHECKSUM_B 0x3Bu
#define EXI_CLOCK_CHECKED_FIRST 0x0Cu // the halfwords the checksums cover: 0x0C-0x13
#define EXI_CLOCK_CHECKED_END 0x14u

struct exi_clock_state {
    uint32_t command;
    uint32_t command_bytes; // of the command word received since chip select (at most 4 counted)
    uint32_t data_index;    // bytes moved since the command word
    uint32_t chip_register; // at chip address 0x21000800
    uint32_t written_clock; // the clock value the game is writing, assembled byte by byte
    int64_t bias;           // seconds added to the clock
    int64_t counter_bias;   // the IPL.CB setting; -1: not read yet
    uint8_t space[EXI_CLOCK_SPACE_BYTES];
    bool initialised;
};

static constinit exi_clock_state exi_clock = {.counter_bias = -1};

static uint8_t *exi_clock_sram_bytes(void) { return exi_clock.space + EXI_CLOCK_SRAM_AT; }

void exi_clock_init(void) {
    if (exi_clock.initialised)
        return;
    exi_clock = {};
    exi_clock.counter_bias = -1;
    uint8_t *sram = exi_clock_sram_bytes();
    sram[EXI_CLOCK_SRAM_FLAGS] = EXI_CLOCK_SRAM_FLAGS_START;
    sram[EXI_CLOCK_FLASH_CHECKSUM_A] = 0xFF;
    sram[EXI_CLOCK_FLASH_CHECKSUM_B] = 0xFF;
    exi_clock.initialised = true;
}

void exi_clock_shutdown(void) {
    exi_clock = {};
    exi_clock.counter_bias = -1;
}

const uint8_t *exi_clock_sram(void) { return exi_clock_sram_bytes(); }

// The flash ID a console derives from a card it formatted: the card's first 12 bytes less a
// pseudo-random sequence seeded by the format time in bytes 14-19.
void exi_clock_set_flash_id(const uint8_t *image) {
    uint64_t x = 0;
    for (int i = 14; i < 20; i++)
        x = x << 8 | image[i];
    uint8_t *sram = exi_clock_sram_bytes();
    uint8_t sum = 0;
    for (uint32_t i = 0; i < EXI_CLOCK_FLASH_ID_BYTES; i++) {
        x = (x * 1103515245ull + 12345ull) >> 16;
        sram[EXI_CLOCK_FLASH_ID + i] = (uint8_t)(image[i] - (uint8_t)x);
        sum = (uint8_t)(sum + sram[EXI_CLOCK_FLASH_ID + i]);
        x = ((x * 1103515245ull + 12345ull) >> 16) & 0x7FFF;
    }
    sram[EXI_CLOCK_FLASH_CHECKSUM_A] = (uint8_t)~sum;
}

// ---- the clock ----

static int64_t exi_clock_counter_bias(void) {
    if (exi_clock.counter_bias < 0) {
        uint8_t bytes[4] = {};
        exi_clock.counter_bias = files_system_setting("IPL.CB", bytes, sizeof bytes) == sizeof bytes ? read_be32(bytes) : 0;
    }
    return exi_clock.counter_bias;
}

static int64_t exi_clock_seconds_now(void) { return (int64_t)(time_base() / EXI_CLOCK_TICKS_A_SECOND); }

// Keeps invariant 2, and puts the clock's current value in bytes 0-3.
static void exi_clock_command_complete(void) {
    uint32_t clock = (uint32_t)(exi_clock_seconds_now() - exi_clock_counter_bias() + exi_clock.bias);
    write_be32(exi_clock.space, clock);
    uint8_t *sram = exi_clock_sram_bytes();
    uint32_t sum = 0;
    for (uint32_t at = EXI_CLOCK_CHECKED_FIRST; at < EXI_CLOCK_CHECKED_END; at += 2)
        sum += (uint32_t)sram[at] << 8 | sram[at + 1];
    uint16_t inverse = (uint16_t)(0u - sum - 4u);
    sram[0] = (uint8_t)(sum >> 8), sram[1] = (uint8_t)sum;
    sram[2] = (uint8_t)(inverse >> 8), sram[3] = (uint8_t)inverse;
}

// A byte of the clock and settings space. Keeps invariant 1.
static uint8_t exi_clock_space_byte(uint32_t address, bool write, uint8_t out) {
    uint32_t index = (address - EXI_CLOCK_SPACE_FIRST + exi_clock.data_index) % EXI_CLOCK_SPACE_BYTES;
    exi_clock.data_index++;
    if (!write)
        return exi_clock.space[index];
    exi_clock.space[index] = out;
    if (index < 4) {
        exi_clock.written_clock = exi_clock.written_clock << 8 | out;
        if (index == 3) // later reads count on from the written value
            exi_clock.bias = (int64_t)exi_clock.written_clock + exi_clock_counter_bias() - exi_clock_seconds_now();
    }
    return 0;
}

static uint8_t exi_clock_register_byte(bool write, uint8_t out) {
    uint32_t shift = 8 * (3 - exi_clock.data_index % 4);
    exi_clock.data_index++;
    uint8_t answer = (uint8_t)(exi_clock.chip_register >> shift);
    if (write)
        exi_clock.chip_register = (exi_clock.chip_register & ~(0xFFu << shift)) | (uint32_t)out << shift;
    return write ? 0 : answer;
}

// ---- the boot ROM ----

// The ROM's code is not here; its two fonts are built in, and everything past a font's image reads
// as zeros.
static uint8_t exi_clock_rom_byte(uint32_t offset) {
    if (offset < EXI_CLOCK_JAPANESE_FONT_ROM_AT) {
        gap_hit("hw.ipl_rom_code", offset);
        return 0;
    }
    if (offset >= EXI_CLOCK_WESTERN_FONT_ROM_AT)
        return offset - EXI_CLOCK_WESTERN_FONT_ROM_AT < data_font_western_bytes
                   ? data_font_western[offset - EXI_CLOCK_WESTERN_FONT_ROM_AT]
                   : 0;
    return offset - EXI_CLOCK_JAPANESE_FONT_ROM_AT < data_font_japanese_bytes
               ? data_font_japanese[offset - EXI_CLOCK_JAPANESE_FONT_ROM_AT]
               : 0;
}

// ---- bytes ----

void exi_clock_select(void) {
    exi_clock.command_bytes = 0;
    exi_clock.data_index = 0;
}

uint8_t exi_clock_byte(uint8_t out) {
    exi_clock_init();
    if (exi_clock.command_bytes < 4) {
        exi_clock.command = (exi_clock.command_bytes == 0 ? 0 : exi_clock.command << 8) | out;
        if (++exi_clock.command_bytes == 4)
            exi_clock_command_complete();
        return 0xFF;
    }
    bool write = (exi_clock.command & EXI_CLOCK_WRITE) != 0;
    uint32_t address = (exi_clock.command >> 6) & 0x1FFFFFFu;
    if ((exi_clock.command >> 16 & 0x7FFF) == EXI_CLOCK_SPACE_COMMAND)
        return exi_clock_space_byte(address, write, out);
    if (address == EXI_CLOCK_REGISTER_ADDRESS)
        return exi_clock_register_byte(write, out);
    if (write || address >= EXI_CLOCK_ROM_END)
        return 0;
    return exi_clock_rom_byte(address + exi_clock.data_index++);
}
