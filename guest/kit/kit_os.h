/* A minimal operating system for kit programs that take interrupts, as a game's OS does it.
 *
 * kit_os_start makes a context record the current one (the runtime saves the interrupted
 * registers there), installs the external-interrupt handler in the OS exception table and unmasks
 * nothing yet. kit_os_on(bit, handler) routes one processor-interface cause bit to a C function and
 * unmasks it; kit_os_enable turns external interrupts on (MSR EE). The handler runs with interrupts
 * off, calls every routed handler whose line is up, and returns to the interrupted code by loading
 * the context again, as the game's OS does.
 *
 * kit_os_idle waits the way a game's idle loop does: the host sleeps until the next event any
 * device expects, then polls. kit_os_time_base reads the guest time base (60.75 MHz on a Wii). */
#ifndef KIT_OS_H
#define KIT_OS_H

#include "kit.h"

#define KIT_OS_TICKS_A_SECOND 60750000u

typedef void (*kit_os_handler)(void);

void kit_os_start(void);
void kit_os_on(int bit, kit_os_handler handler);
void kit_os_enable(void);
void kit_os_idle(void);
u64 kit_os_time_base(void);
/* External interrupts taken so far. */
u32 kit_os_interrupts(void);

static inline u16 kit_read16(u32 address) { return *(volatile u16 *)address; }
static inline void kit_write16(u32 address, u16 value) { *(volatile u16 *)address = value; }

#endif
