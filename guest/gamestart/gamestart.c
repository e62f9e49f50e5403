/* The gamestart program: the requests a game sends to ES and to the disc device as it starts, each
   printed with its answer and the bytes it got, so the end-to-end test can hold them against the
   files it made.

   Until the interpreter runs guest code the entry point is native: native_gamestart_start builds each
   request in this program's memory (the record, the vectors and the buffers below) exactly as the
   game's IOS library does, and hands it to IOS. */
#include "kit.h"

/* Room for one request record, an ioctlv's vectors and the buffers they point at. */
u32 gamestart_request[16] __attribute__((aligned(32)));
u32 gamestart_vectors[16] __attribute__((aligned(32)));
u8 gamestart_buffer[0x8000] __attribute__((aligned(32)));

KIT_NATIVE_STUB(void, native_gamestart_start, (void))
