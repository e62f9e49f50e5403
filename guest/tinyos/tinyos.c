/* The tinyos program: a tiny operating system of the game's kind, in guest code.
 *
 * Three threads run tinyos_spin (spin.S), which keeps checksums in r14-r31, in both paired-single
 * slots of f14-f31, and relies on GQR1-GQR7 holding the thread's own values; each thread checks
 * them after every batch. The decrementer's exception handler is a round-robin scheduler: it
 * re-arms the decrementer and loads the next thread's context, so threads are switched in the
 * middle of their loops. Threads also yield (save their context, load the next) and set a jump
 * buffer, yield, and longjmp back to it. After TINYOS_SWITCHES switches the scheduler longjmps to
 * the buffer main set before the first thread ran; main checks the totals and returns 0.
 *
 * Context save and load, setjmp and longjmp are native stubs calling the runtime's services, as
 * the title library's replacements of the game OS's functions are. Everything else is guest code. */
#include "kit.h"

#define TINYOS_THREADS 3
#define TINYOS_SWITCHES 100000u
#define TINYOS_SLICE 600u /* decrementer ticks, about 10 microseconds on a Wii */
#define TINYOS_STACK_BYTES 0x4000u
#define TINYOS_MSR_EE 0x8000u
#define TINYOS_MSR_FP 0x2000u
#define TINYOS_CURRENT_CONTEXT 0x800000D4u
#define TINYOS_ACTIVE_THREADS 0x800000DCu
#define TINYOS_EXTERNAL_HANDLER 0x80003010u
#define TINYOS_DECREMENTER_HANDLER 0x80003020u

/* A thread record: its context first, the next active thread's record at +0x2FC. */
typedef struct {
    u32 gpr[32];
    u32 cr, lr, ctr, xer;
    double fpr[32];
    u32 fpscr_pad, fpscr;
    u32 srr0, srr1;
    u16 mode, state;
    u32 gqr[8];
    u32 unused;
    double ps1[32];
    u8 rest[0x2FC - 0x2C8];
    u32 next;
} tinyos_thread;
_Static_assert(__builtin_offsetof(tinyos_thread, srr0) == 0x198, "the console's context layout");
_Static_assert(__builtin_offsetof(tinyos_thread, state) == 0x1A2, "the console's context layout");
_Static_assert(__builtin_offsetof(tinyos_thread, ps1) == 0x1C8, "the console's context layout");
_Static_assert(__builtin_offsetof(tinyos_thread, next) == 0x2FC, "the OS's active-thread link");

typedef struct {
    u32 iterations;
    u32 step;
    float pair_step[2];
    u32 gpr[18];
    float pair[18][2];
} tinyos_spin_record;

__attribute__((returns_twice)) u32 native_tinyos_save_context(tinyos_thread *context);
__attribute__((noreturn)) void native_tinyos_load_context(tinyos_thread *context);
__attribute__((returns_twice)) u32 native_tinyos_setjmp(u32 *buffer);
__attribute__((noreturn)) void native_tinyos_longjmp(u32 *buffer, u32 value);
KIT_NATIVE_STUB(u32, native_tinyos_save_context, (tinyos_thread *context))
KIT_NATIVE_STUB(u32, native_tinyos_setjmp, (u32 *buffer))
__attribute__((noipa, noinline, used)) void native_tinyos_load_context(tinyos_thread *context) {
    (void)context;
    for (;;)
        __asm__ volatile("trap");
}
__attribute__((noipa, noinline, used)) void native_tinyos_longjmp(u32 *buffer, u32 value) {
    (void)buffer, (void)value;
    for (;;)
        __asm__ volatile("trap");
}

void tinyos_spin(tinyos_spin_record *record);
void tinyos_set_gqrs(const u32 values[7]);
void tinyos_get_gqrs(u32 values[7]);

tinyos_thread tinyos_threads[TINYOS_THREADS + 1] __attribute__((aligned(32))); /* [0] is main */
u32 tinyos_jump_main[0x80] __attribute__((aligned(32)));
u32 tinyos_jump_thread[TINYOS_THREADS][0x80] __attribute__((aligned(32)));
u8 tinyos_stacks[TINYOS_THREADS][TINYOS_STACK_BYTES] __attribute__((aligned(32)));
tinyos_spin_record tinyos_spins[TINYOS_THREADS];

static volatile u32 tinyos_switches, tinyos_by_timer, tinyos_by_yield, tinyos_longjmps;
static volatile u32 tinyos_runs[TINYOS_THREADS];

static inline void tinyos_set_decrementer(u32 ticks) { __asm__ volatile("mtdec %0" : : "r"(ticks)); }

/* OSDisableInterrupts and OSRestoreInterrupts: the scheduler's data is only touched with
   interrupts off, so a decrementer cannot switch threads in the middle of a yield. */
static inline u32 tinyos_disable_interrupts(void) {
    u32 msr;
    __asm__ volatile("mfmsr %0" : "=r"(msr));
    __asm__ volatile("mtmsr %0" : : "r"(msr & ~TINYOS_MSR_EE) : "memory");
    return msr;
}

static inline void tinyos_restore_interrupts(u32 msr) { __asm__ volatile("mtmsr %0" : : "r"(msr) : "memory"); }

static tinyos_thread *tinyos_context_of(int thread) { return &tinyos_threads[thread + 1]; }

static int tinyos_current(void) {
    u32 current = kit_read32(TINYOS_CURRENT_CONTEXT);
    for (int i = 0; i < TINYOS_THREADS; i++) {
        if ((u32)tinyos_context_of(i) == current)
            return i;
    }
    native_kit_fail("the current context is a thread's", current, 0);
    return 0;
}

/* Loads the next thread round the circle; after the last switch, goes back to main. */
__attribute__((noreturn)) static void tinyos_schedule(int from) {
    int next = (from + 1) % TINYOS_THREADS;
    tinyos_switches++;
    tinyos_runs[next]++;
    if (tinyos_switches >= TINYOS_SWITCHES)
        native_tinyos_longjmp(tinyos_jump_main, 42);
    kit_write32(TINYOS_CURRENT_CONTEXT, (u32)tinyos_context_of(next));
    native_tinyos_load_context(tinyos_context_of(next));
}

void tinyos_decrementer_handler(u32 kind, tinyos_thread *context) {
    KIT_CHECK_EQ(kind, 8, "the decrementer's exception number");
    KIT_CHECK_EQ((u32)context, kit_read32(TINYOS_CURRENT_CONTEXT), "the interrupted context");
    KIT_CHECK_EQ(context->state & 2, 2, "the context is marked as saved by an exception");
    tinyos_by_timer++;
    tinyos_set_decrementer(TINYOS_SLICE);
    tinyos_schedule(tinyos_current());
}

void tinyos_external_handler(u32 kind, tinyos_thread *context) {
    (void)context;
    native_kit_fail("an external interrupt nobody raised", kind, 0);
}

void tinyos_thread_exit(void) { native_kit_fail("a thread returned", 0, 0); }

static void tinyos_yield(int self) {
    u32 msr = tinyos_disable_interrupts();
    if (native_tinyos_save_context(tinyos_context_of(self)) == 0) {
        tinyos_by_yield++;
        tinyos_schedule(self);
    }
    tinyos_restore_interrupts(msr);
}

static void tinyos_jump_round_trip(int self) {
    u32 value = native_tinyos_setjmp(tinyos_jump_thread[self]);
    if (value == 0) {
        tinyos_yield(self);
        native_tinyos_longjmp(tinyos_jump_thread[self], 0);
    }
    KIT_CHECK_EQ(value, 1, "a longjmp of 0 arrives as 1");
    tinyos_longjmps++;
}

/* One batch of the thread's loop; the checksums must come out as the steps say. */
static void tinyos_batch(int self, tinyos_spin_record *spin, const u32 gqrs[7]) {
    u32 expected_gpr[18];
    float expected_pair[18][2];
    spin->iterations = 40 + (u32)self;
    for (int i = 0; i < 18; i++) {
        expected_gpr[i] = spin->gpr[i] + spin->iterations * spin->step;
        expected_pair[i][0] = spin->pair[i][0] + (float)spin->iterations * spin->pair_step[0];
        expected_pair[i][1] = spin->pair[i][1] + (float)spin->iterations * spin->pair_step[1];
    }
    tinyos_spin(spin);
    for (int i = 0; i < 18; i++) {
        KIT_CHECK_EQ(spin->gpr[i], expected_gpr[i], "a GPR checksum");
        KIT_CHECK_EQ(spin->pair[i][0] == expected_pair[i][0], 1, "a paired-single slot 0 checksum");
        KIT_CHECK_EQ(spin->pair[i][1] == expected_pair[i][1], 1, "a paired-single slot 1 checksum");
    }
    u32 now[7];
    tinyos_get_gqrs(now);
    for (int i = 0; i < 7; i++)
        KIT_CHECK_EQ(now[i], gqrs[i], "a GQR");
}

/* A thread's body: r3 holds its number (from its context). */
void tinyos_worker(int self) {
    tinyos_spin_record *spin = &tinyos_spins[self];
    u32 gqrs[7];
    for (int i = 0; i < 7; i++)
        gqrs[i] = 0x00070007u * (u32)(self + 1) + (u32)i * 0x0100;
    tinyos_set_gqrs(gqrs);
    spin->step = 0x9E3779B1u + (u32)self;
    spin->pair_step[0] = 1.0f;
    spin->pair_step[1] = 2.0f + (float)self;
    for (int i = 0; i < 18; i++) {
        spin->gpr[i] = (u32)self << 24 | (u32)i * 0x111;
        spin->pair[i][0] = (float)(self * 1000 + i);
        spin->pair[i][1] = (float)(self * 1000 + i + 500);
    }
    for (u32 batch = 1;; batch++) {
        tinyos_batch(self, spin, gqrs);
        if (batch % 3 == 0)
            tinyos_yield(self);
        if (batch % 17 == 0)
            tinyos_jump_round_trip(self);
    }
}

static void tinyos_make_threads(void) {
    kit_write32(TINYOS_EXTERNAL_HANDLER, (u32)tinyos_external_handler);
    kit_write32(TINYOS_DECREMENTER_HANDLER, (u32)tinyos_decrementer_handler);
    kit_write32(TINYOS_ACTIVE_THREADS, (u32)&tinyos_threads[0]);
    for (int i = 0; i < TINYOS_THREADS; i++) {
        tinyos_thread *thread = tinyos_context_of(i);
        tinyos_threads[i].next = (u32)thread;
        thread->srr0 = (u32)tinyos_worker;
        thread->srr1 = TINYOS_MSR_EE | TINYOS_MSR_FP;
        thread->gpr[1] = (u32)&tinyos_stacks[i][TINYOS_STACK_BYTES - 16];
        thread->gpr[3] = (u32)i;
        thread->lr = (u32)tinyos_thread_exit;
    }
}

int main(void) {
    tinyos_make_threads();
    u32 value = native_tinyos_setjmp(tinyos_jump_main);
    if (value == 0) {
        tinyos_set_decrementer(TINYOS_SLICE);
        tinyos_runs[0]++;
        kit_write32(TINYOS_CURRENT_CONTEXT, (u32)tinyos_context_of(0));
        native_tinyos_load_context(tinyos_context_of(0));
    }
    KIT_CHECK_EQ(value, 42, "the scheduler's longjmp back to main");
    KIT_CHECK_EQ(tinyos_switches, TINYOS_SWITCHES, "switches");
    for (int i = 0; i < TINYOS_THREADS; i++) {
        u32 fair = TINYOS_SWITCHES / TINYOS_THREADS;
        KIT_CHECK_EQ(tinyos_runs[i] + 1 >= fair && tinyos_runs[i] <= fair + 1, 1, "round-robin turns");
    }
    KIT_CHECK_EQ(tinyos_by_timer > 0 && tinyos_by_yield > 0 && tinyos_longjmps > 0, 1, "every kind of switch");
    native_kit_print_hex("tinyos: switches", tinyos_switches);
    native_kit_print_hex("tinyos: by the decrementer", tinyos_by_timer);
    native_kit_print_hex("tinyos: longjmps", tinyos_longjmps);
    return 0;
}
