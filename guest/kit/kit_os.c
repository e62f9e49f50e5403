/* The kit's minimal OS: interrupt entry and return, routed cause bits, idling, the time base. */
#include "kit_os.h"

#define KIT_OS_CURRENT_CONTEXT 0x800000D4u /* the OS global: the running thread's context */
#define KIT_OS_EXTERNAL_HANDLER 0x80003010u /* OS exception table, entry 4 */
#define KIT_OS_CAUSE 0xCC003000u
#define KIT_OS_MASK 0xCC003004u
#define KIT_OS_MSR_EE 0x8000u
#define KIT_OS_LINES 32

KIT_NATIVE_STUB(void, native_kit_load_context, (u32 context))
KIT_NATIVE_STUB(void, native_kit_idle_wait, (void))

/* The context record the runtime saves interrupted registers into (the console's layout, 0x2C8 bytes). */
static u8 kit_os_context[0x300] __attribute__((aligned(32)));
static kit_os_handler kit_os_handlers[KIT_OS_LINES];
static volatile u32 kit_os_taken;

static void kit_os_external(u32 kind, u32 context) {
    (void)kind;
    kit_os_taken++;
    u32 lines = kit_read32(KIT_OS_CAUSE) & kit_read32(KIT_OS_MASK);
    for (int bit = 0; bit < KIT_OS_LINES; bit++) {
        if ((lines & (1u << bit)) && kit_os_handlers[bit])
            kit_os_handlers[bit]();
    }
    native_kit_load_context(context);
}

void kit_os_start(void) {
    kit_write32(KIT_OS_CURRENT_CONTEXT, (u32)kit_os_context);
    kit_write32(KIT_OS_EXTERNAL_HANDLER, (u32)kit_os_external);
    kit_write32(KIT_OS_MASK, 0);
}

void kit_os_on(int bit, kit_os_handler handler) {
    kit_os_handlers[bit] = handler;
    kit_write32(KIT_OS_MASK, kit_read32(KIT_OS_MASK) | 1u << bit);
}

void kit_os_enable(void) {
    u32 msr;
    __asm__ volatile("mfmsr %0" : "=r"(msr));
    msr |= KIT_OS_MSR_EE;
    __asm__ volatile("mtmsr %0" : : "r"(msr));
}

void kit_os_idle(void) { native_kit_idle_wait(); }

u64 kit_os_time_base(void) {
    u32 upper, lower, again;
    do {
        __asm__ volatile("mftbu %0" : "=r"(upper));
        __asm__ volatile("mftb %0" : "=r"(lower));
        __asm__ volatile("mftbu %0" : "=r"(again));
    } while (upper != again);
    return (u64)upper << 32 | lower;
}

u32 kit_os_interrupts(void) { return kit_os_taken; }
