/* The threads program: a tiny operating system of the game's kind, with three threads that keep
   checksums in their registers while a decrementer-driven round-robin scheduler switches between
   them. The OS's code and the threads are native (see native.cpp), standing in for translated
   code; this file holds their guest entry points and the OS's data in guest memory. */
#include "kit.h"

/* The entry point, the OS's exception handlers, the threads and a thread's exit routine. */
KIT_NATIVE_STUB(void, native_threads_start, (void))
KIT_NATIVE_STUB(void, native_threads_external_handler, (void))
KIT_NATIVE_STUB(void, native_threads_decrementer_handler, (void))
KIT_NATIVE_STUB(void, native_threads_worker_0, (void))
KIT_NATIVE_STUB(void, native_threads_worker_1, (void))
KIT_NATIVE_STUB(void, native_threads_worker_2, (void))
KIT_NATIVE_STUB(void, native_threads_exit, (void))

/* Thread records: each starts with its context; the OS's active list links them at +0x2FC. */
u8 threads_records[4][0x400] __attribute__((aligned(32)));
/* setjmp buffers: main's, then one per thread. */
u8 threads_jump_buffers[4][0x200] __attribute__((aligned(32)));
/* The threads' guest stacks. */
u8 threads_stacks[3][0x4000] __attribute__((aligned(32)));
