// EFB copies to memory.
//
// Copies are not held on the card yet: every copy is in guest memory as soon as it is made, so a
// texture read from memory never has a copy to land first.
//
// Threads: the thread that parses graphics commands.
#include "gx/gx.h"

// Nothing is held: memory already holds every copy.
void gx_copy_prepare_read(uint32_t, uint32_t) {}
