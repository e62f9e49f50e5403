// The threads program's native code: a small OS and three threads, as translated code would run.
//
// The OS keeps one context per thread in guest memory and lists the threads in its active list.
// Its decrementer handler is a round-robin scheduler: it re-arms the decrementer and loads the next
// thread's context. Threads also give up the processor by themselves, saving their context and
// loading the next one, as OSYieldThread does. Each thread keeps checksums in r14-r31, in both
// paired-single slots of f14-f31 and in GQR1-GQR7, with copies on its host stack, and checks them
// after every poll and every switch; a thread also sets a jump buffer, yields, and longjmps back
// to it. After THREADS_SWITCHES switches the scheduler longjmps to the buffer main set before the
// first thread ran, on main's own stack; main checks the totals and the program returns.
#include "kit_native.h"

#define THREADS_COUNT 3
#define THREADS_SWITCHES 100000u
#define THREADS_SLICE_TICKS 600u  // about 10 µs of guest time per slice
#define THREADS_STEP_WORK 20      // budget charged per step of a thread's work
#define THREADS_YIELD_EVERY 700u  // steps between voluntary switches
#define THREADS_JUMP_EVERY 1900u  // steps between setjmp/longjmp round trips
#define THREADS_RECORD_BYTES 0x400u
#define THREADS_STACK_BYTES 0x4000u
#define THREADS_RETURN_SITE 0x80003F00u // a guest LR for the saves made from native code

struct threads_totals {
    uint32_t records, jump_buffers, stacks;
    uint32_t switches, by_timer, by_yield, longjmps;
    uint32_t runs[THREADS_COUNT];
    uint64_t steps[THREADS_COUNT];
};
static threads_totals threads;

static uint32_t threads_record(int index) { return threads.records + THREADS_RECORD_BYTES * (uint32_t)index; }
static uint32_t threads_context_of(int thread) { return threads_record(thread + 1); }
static uint32_t threads_jump_buffer(int index) { return threads.jump_buffers + 0x200u * (uint32_t)index; }

static int threads_current(void) {
    uint32_t current = guest_read32(0x800000D4);
    for (int i = 0; i < THREADS_COUNT; i++) {
        if (threads_context_of(i) == current)
            return i;
    }
    return -1;
}

// ---- the OS ----

// Picks the next thread and loads it; after the last switch, goes back to main instead.
[[noreturn]] static void threads_schedule(int from) {
    int next = (from + 1) % THREADS_COUNT;
    threads.switches++;
    threads.runs[next]++;
    if (threads.switches >= THREADS_SWITCHES) {
        cpu()->gpr[3] = threads_jump_buffer(0);
        cpu()->gpr[4] = 42;
        guest_longjmp_plain();
    }
    guest_write32(0x800000D4, threads_context_of(next));
    cpu()->gpr[3] = threads_context_of(next);
    load_context();
}

extern "C" void native_threads_decrementer_handler(void) {
    KIT_EXPECT_EQ(kit_arg(0), 8);
    KIT_EXPECT_EQ(cpu()->msr & MSR_EE, 0);
    int from = threads_current();
    KIT_EXPECT_EQ(kit_arg(1), threads_context_of(from));
    KIT_EXPECT_EQ(guest_read16(kit_arg(1) + 0x1A2) & 2, 2); // saved by the exception
    threads.by_timer++;
    decrementer_set(THREADS_SLICE_TICKS);
    threads_schedule(from);
}

extern "C" void native_threads_external_handler(void) {
    kit_fail(__FILE__, __LINE__, "an external interrupt with no device raising one", kit_arg(0), 0);
}

extern "C" void native_threads_exit(void) { kit_fail(__FILE__, __LINE__, "a thread returned", 0, 0); }

// OSYieldThread: save this thread's context; the first return switches, the second resumes it.
static void threads_yield(int self) {
    processor_state *state = cpu();
    state->lr = THREADS_RETURN_SITE;
    state->gpr[3] = threads_context_of(self);
    save_context();
    if (state->gpr[3] == 0) {
        threads.by_yield++;
        threads_schedule(self);
    }
}

// ---- the threads ----

struct threads_checksums {
    uint32_t gpr[18];   // r14-r31
    double fpr[18];     // f14-f31, slot 0
    double ps1[18];     // f14-f31, slot 1
    uint32_t gqr[7];    // GQR1-GQR7
};

// One step of a thread's work on its registers, mirrored in `sums`. Floating-point values stay
// small integers, which singles hold exactly (a paired setjmp keeps both slots as singles).
static void threads_step(int self, uint64_t step, threads_checksums *sums) {
    processor_state *state = cpu();
    for (int i = 0; i < 18; i++) {
        sums->gpr[i] = sums->gpr[i] * 0x9E3779B1u + (uint32_t)(i + 1 + 7 * self);
        sums->fpr[i] = (double)(((uint32_t)sums->fpr[i] + (uint32_t)(i + 3 + self)) & 0xFFFFF);
        sums->ps1[i] = (double)(((uint32_t)sums->ps1[i] * 3u + (uint32_t)(self + 1)) & 0xFFFFF);
        state->gpr[14 + i] = sums->gpr[i];
        state->fpr[14 + i] = sums->fpr[i];
        state->ps1[14 + i] = sums->ps1[i];
    }
    for (int i = 0; i < 7; i++) {
        sums->gqr[i] = (sums->gqr[i] << 5 | sums->gqr[i] >> 27) ^ (uint32_t)step;
        state->spr[SPR_GQR0 + 1 + i] = sums->gqr[i];
    }
}

static void threads_check(const threads_checksums *sums) {
    const processor_state *state = cpu();
    for (int i = 0; i < 18; i++) {
        KIT_EXPECT_EQ(state->gpr[14 + i], sums->gpr[i]);
        KIT_EXPECT_EQ(state->fpr[14 + i] == sums->fpr[i], 1);
        KIT_EXPECT_EQ(state->ps1[14 + i] == sums->ps1[i], 1);
    }
    for (int i = 0; i < 7; i++)
        KIT_EXPECT_EQ(state->spr[SPR_GQR0 + 1 + i], sums->gqr[i]);
    KIT_EXPECT_EQ(state->spr[SPR_GQR0], 0);
}

// Sets the thread's jump buffer, lets the others run, and longjmps back with 0 (arriving as 1).
static __attribute__((noinline)) void threads_jump_round_trip(int self, const threads_checksums *sums) {
    processor_state *state = cpu();
    state->lr = THREADS_RETURN_SITE;
    state->gpr[3] = threads_jump_buffer(self + 1);
    guest_setjmp();
    if (state->gpr[3] == 0) {
        threads_yield(self);
        for (int i = 14; i < 32; i++)
            state->gpr[i] = 0xBAD; // the longjmp brings the callee-saved registers back
        state->gpr[3] = threads_jump_buffer(self + 1);
        state->gpr[4] = 0;
        guest_longjmp();
    }
    KIT_EXPECT_EQ(state->gpr[3], 1);
    threads.longjmps++;
    threads_check(sums);
}

[[noreturn]] static void threads_worker(int self) {
    processor_state *state = cpu();
    threads_checksums sums = {};
    for (int i = 0; i < 7; i++)
        sums.gqr[i] = 0x01010101u * (uint32_t)(self + 1) + (uint32_t)i;
    for (uint64_t step = 1;; step++) {
        threads_step(self, step, &sums);
        threads.steps[self]++;
        state->budget -= THREADS_STEP_WORK;
        if (state->budget < 0)
            poll_interrupts(); // the decrementer switches threads in here
        threads_check(&sums);
        if (step % THREADS_YIELD_EVERY == 0) {
            threads_yield(self);
            threads_check(&sums);
        }
        if (step % THREADS_JUMP_EVERY == 0)
            threads_jump_round_trip(self, &sums);
    }
}

extern "C" void native_threads_worker_0(void) { threads_worker(0); }
extern "C" void native_threads_worker_1(void) { threads_worker(1); }
extern "C" void native_threads_worker_2(void) { threads_worker(2); }

// ---- main ----

static void threads_set_up_os(void) {
    threads.records = kit_guest_address("threads_records");
    threads.jump_buffers = kit_guest_address("threads_jump_buffers");
    threads.stacks = kit_guest_address("threads_stacks");
    KIT_EXPECT_EQ(threads.records && threads.jump_buffers && threads.stacks, 1);
    guest_write32(0x80003010, kit_guest_address("native_threads_external_handler"));
    guest_write32(0x80003020, kit_guest_address("native_threads_decrementer_handler"));
    guest_write32(0x800000DC, threads_record(0)); // the active list: main, then the three threads
    for (int i = 0; i <= THREADS_COUNT; i++)
        guest_write32(threads_record(i) + 0x2FC, i < THREADS_COUNT ? threads_record(i + 1) : 0);
    for (int i = 0; i < THREADS_COUNT; i++) {
        uint32_t context = threads_context_of(i);
        static const char *const entries[] = {"native_threads_worker_0", "native_threads_worker_1", "native_threads_worker_2"};
        guest_write32(context + 0x198, kit_guest_address(entries[i]));
        guest_write32(context + 0x19C, MSR_EE);
        guest_write32(context + 0x004, threads.stacks + THREADS_STACK_BYTES * (uint32_t)(i + 1) - 16);
        guest_write32(context + 0x084, kit_guest_address("native_threads_exit"));
    }
}

extern "C" void native_threads_start(void) {
    processor_state *state = cpu();
    threads_set_up_os();
    state->lr = THREADS_RETURN_SITE;
    state->gpr[3] = threads_jump_buffer(0);
    guest_setjmp_plain();
    if (state->gpr[3] == 0) {
        decrementer_set(THREADS_SLICE_TICKS);
        guest_write32(0x800000D4, threads_context_of(0));
        threads.runs[0]++;
        state->gpr[3] = threads_context_of(0);
        load_context();
    }
    KIT_EXPECT_EQ(state->gpr[3], 42); // the scheduler's longjmp, from a thread's stack to main's
    KIT_EXPECT_EQ(threads.switches, THREADS_SWITCHES);
    for (int i = 0; i < THREADS_COUNT; i++) {
        uint32_t fair = THREADS_SWITCHES / THREADS_COUNT;
        KIT_EXPECT_EQ(threads.runs[i] + 1 >= fair && threads.runs[i] <= fair + 1, 1);
    }
    KIT_EXPECT_EQ(threads.by_timer > 0 && threads.by_yield > 0 && threads.longjmps > 0, 1);
    fprintf(stderr, "threads: %u switches (%u by the decrementer, %u yields), %u longjmps, steps %llu %llu %llu\n",
            threads.switches, threads.by_timer, threads.by_yield, threads.longjmps, (unsigned long long)threads.steps[0],
            (unsigned long long)threads.steps[1], (unsigned long long)threads.steps[2]);
    state->gpr[3] = 0;
}
