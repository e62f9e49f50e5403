// The locked cache's DMA: moving 32-byte lines between memory and the 16 KiB locked cache.
//
// The game starts a transfer by writing DMA lower (SPR 923) with its trigger bit set; DMA upper
// (SPR 922) holds the memory address and the high bits of the line count. The locked cache is guest
// memory at offset 0x20000000 (guest 0xE0000000). Bytes move one at a time so that a memory address
// in the hardware range goes through the register bus, as the console's bus would take it.
//
// Invariants:
//   1. The cache side never leaves the 16 KiB locked cache: its offset wraps within it.
//   2. The trigger bit is clear after every transfer, so a transfer runs once per trigger.
//
// Threads: the guest thread.
#include "hardware/hardware.h"

#include "runtime/runtime.h"

#define LOCKED_CACHE_TRIGGER 0x2u
#define LOCKED_CACHE_TO_CACHE 0x10u
#define LOCKED_CACHE_OFFSET_MASK 0x3FE0u
#define LOCKED_CACHE_WRAP (GUEST_LOCKED_CACHE_BYTES - 1)
#define LOCKED_CACHE_GUEST_ADDR 0xE0000000u
#define LOCKED_CACHE_LINE_BYTES 32u
#define LOCKED_CACHE_MOST_LINES 128u

static uint8_t locked_cache_read8(uint32_t address) {
    return guest_is_hardware(address) ? (uint8_t)hw_read(address, 1) : guest_read8(address);
}

static void locked_cache_write8(uint32_t address, uint8_t value) {
    if (guest_is_hardware(address))
        hw_write(address, value, 1);
    else
        guest_write8(address, value);
}

void locked_cache_transfer(void) {
    processor_state *state = cpu();
    uint32_t lower = state->spr[SPR_DMA_L];
    if (!(lower & LOCKED_CACHE_TRIGGER))
        return;
    uint32_t upper = state->spr[SPR_DMA_U];
    uint32_t lines = (upper & 0x1F) << 2 | (lower >> 2 & 3);
    uint32_t bytes = LOCKED_CACHE_LINE_BYTES * (lines ? lines : LOCKED_CACHE_MOST_LINES);
    uint32_t memory = (upper & 0x7FFFFFE0u) | 0x80000000u;
    uint32_t cache = lower & LOCKED_CACHE_OFFSET_MASK;
    for (uint32_t i = 0; i < bytes; i++) {
        uint32_t cache_address = LOCKED_CACHE_GUEST_ADDR + ((cache + i) & LOCKED_CACHE_WRAP); // keeps invariant 1
        if (lower & LOCKED_CACHE_TO_CACHE)
            guest_write8(cache_address, locked_cache_read8(memory + i));
        else
            locked_cache_write8(memory + i, guest_read8(cache_address));
    }
    state->spr[SPR_DMA_L] = lower & ~LOCKED_CACHE_TRIGGER; // keeps invariant 2
}
