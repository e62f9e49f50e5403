// Console hardware: the memory-mapped registers, the interrupt lines and the console's interfaces.
//
// Chief header of the hardware subsystem. Every guest access to a hardware register goes through
// hw_read/hw_write, which route it to the device that owns the address.
#pragma once

#include <stdint.h>

// ---- hw.cpp: the register bus ----

extern "C" {
uint32_t hw_read(uint32_t address, int size);
void hw_write(uint32_t address, uint32_t value, int size);
uint32_t hw_peek(uint32_t address, int size);
void hw_poke(uint32_t address, uint32_t value, int size);
}
void hardware_start(void);
