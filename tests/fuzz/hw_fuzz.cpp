// Fuzzes the register bus with guest accesses: any address in the hardware pages, any size, any
// value, interleaved with hardware updates. Whatever the guest writes (ARAM DMA parameters,
// control registers, disc commands, controller transfers, memory-card and clock-chip command
// bytes, DMA parameters, sizes at the top of the file), the bus answers and never touches memory
// outside the register file, guest RAM or ARAM. The memory card lives in a temporary file of its own.
#include "hardware/hardware.h"

#include "runtime/runtime.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

// One access per 10 bytes: page selector, 3 index bytes, size, 4 value bytes, operation.
#define HW_FUZZ_RECORD_BYTES 10

static const uint32_t HW_FUZZ_PAGES[] = {0xCC000000u, 0xCD000000u, 0xC8000000u, 0x0C000000u};

static char hw_fuzz_card[] = "/tmp/skerry-fuzz-card-XXXXXX";

static void hw_fuzz_remove_card(void) { unlink(hw_fuzz_card); }

static void hw_fuzz_once(const uint8_t *record, uint64_t *now) {
    uint32_t address = HW_FUZZ_PAGES[record[0] & 3] | (uint32_t)record[1] << 16 | (uint32_t)record[2] << 8 | record[3];
    if (record[0] & 4)
        address = (address & ~0xFFFFu) | 0x5000u | (address & 0xFF); // the DSP interface, often
    else if (record[0] & 8) // the disc, serial and external interfaces, often
        address = (address & ~0xFFFFu) | (0x6000u + 0x400u * (record[0] >> 4 & 3)) | (address & 0x3F);
    int size = 1 << (record[4] % 3);
    uint32_t value = read_be32(record + 5);
    switch (record[9] % 4) {
    case 0: hw_read(address, size); break;
    case 1: hw_write(address, value, size); break;
    case 2: hw_poke(address, value, size); break;
    default:
        *now += value & 0xFFFFF;
        hardware_update(*now);
        break;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool started = false;
    if (!started) { // the register file carries over from input to input, as it does in a game
        guest_memory_init();
        if (!freopen("/dev/null", "w", stderr)) // the first-access lines would drown the report
            return 0;
        gamecube_mode = 1; // the GameCube's ARAM rules are the stricter ones, and it has a card
        int made = mkstemp(hw_fuzz_card);
        if (made < 0)
            return 0;
        close(made); // an empty file: the card is made in it
        atexit(hw_fuzz_remove_card);
        setenv("SKERRY_MEMORY_CARD_A", hw_fuzz_card, 1);
        hardware_start();
        started = true;
    }
    uint64_t now = 0;
    for (size_t at = 0; at + HW_FUZZ_RECORD_BYTES <= size; at += HW_FUZZ_RECORD_BYTES)
        hw_fuzz_once(data + at, &now);
    return 0;
}
