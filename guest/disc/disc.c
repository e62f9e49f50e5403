/* The disc program: its native entry point reads files of its own disc through the drive into
   `disc_buffer` (see native.cpp). */
#include "kit.h"

u8 disc_buffer[16384] __attribute__((aligned(32)));

KIT_NATIVE_STUB(void, native_disc_start, (void))
