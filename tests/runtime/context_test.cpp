// Guest contexts on host stacks: saves that return twice, loads that resume or start afresh,
// setjmp/longjmp across stacks, exception entry, the slot tables and the stops.
//
// Native functions registered at guest addresses stand in for translated code. A "thread" switches
// with context_test_switch(save, load), which saves one context and loads another in one frame, as
// the game OS's switch does, and returns when the saved context is loaded again. Its assembly core
// loads known values into every callee-saved register before the save and records what they hold
// when the save returns the second time.
#include "runtime/runtime.h"

#include "hardware/hardware.h"

#include <gtest/gtest.h>

#include <xmmintrin.h>

// Guest addresses of the main and second thread contexts. Dispatch codes start at
// CONTEXT_TEST_FIRST_CODE. CONTEXT_TEST_JUMP is a jump buffer.
#define CONTEXT_TEST_MAIN 0x80100000u
#define CONTEXT_TEST_OTHER 0x80101000u
#define CONTEXT_TEST_FIRST_CODE 0x80010000u
#define CONTEXT_TEST_JUMP 0x80102000u
#define CONTEXT_TEST_TABLE 0x80200000u // contexts for the slot-table tests, 0x400 apart
// 0x1F80 is the x86 power-on MXCSR, with every exception masked and rounding to nearest. 0x7F80
// also sets both rounding-control bits, which rounds toward zero.
#define CONTEXT_TEST_MXCSR_DEFAULT 0x1F80u
#define CONTEXT_TEST_MXCSR_TOWARD_ZERO 0x7F80u

extern "C" {
// The six callee-saved registers (rbx, rbp, r12–r15), stored by the core only when the save
// returns the second time.
uint64_t context_test_seen[6];
// The context the core puts into r3 before load_context.
uint32_t context_test_next;
// Points at the guest r3, so the assembly can read the save's return value without calling cpu().
uint32_t *context_test_r3;
// After its six pushes, the core drops 8 more bytes so the stack is 16-byte aligned at its calls.
void context_test_switch_core(void);
}

// Saves the context in r3, then loads context_test_next, unless the save returned 1 (the context
// was loaded again): then it records the callee-saved registers and returns.
__asm__(R"(
    .text
    .globl context_test_switch_core
    .type context_test_switch_core, @function
context_test_switch_core:
    pushq %rbx
    pushq %rbp
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    movabsq $0x1111111111111111, %rbx
    movabsq $0x2222222222222222, %rbp
    movabsq $0x3333333333333333, %r12
    movabsq $0x4444444444444444, %r13
    movabsq $0x5555555555555555, %r14
    movabsq $0x6666666666666666, %r15
    call save_context
    movq context_test_r3(%rip), %rax
    movl (%rax), %ecx
    testl %ecx, %ecx
    jnz 1f
    movl context_test_next(%rip), %ecx
    movl %ecx, (%rax)
    call load_context
1:
    leaq context_test_seen(%rip), %rax
    movq %rbx, 0(%rax)
    movq %rbp, 8(%rax)
    movq %r12, 16(%rax)
    movq %r13, 24(%rax)
    movq %r14, 32(%rax)
    movq %r15, 40(%rax)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbp
    popq %rbx
    ret
    .size context_test_switch_core, . - context_test_switch_core
)");

// The guest return address of every switch: a saved context resumes there.
#define CONTEXT_TEST_SWITCH_SITE 0x80009000u

// The guest LR becomes the switch site, so the saved context's PC is that site and a later load
// resumes inside this call. r3 names the context to save.
static void context_test_switch(uint32_t save, uint32_t load) {
    context_test_r3 = &cpu()->gpr[3];
    cpu()->lr = CONTEXT_TEST_SWITCH_SITE;
    cpu()->gpr[3] = save;
    context_test_next = load;
    context_test_switch_core();
}

// These offsets are from the context layout: the PC (SRR0) at 0x198, r1 at 0x004 (register i sits
// at 4*i) and the MSR at 0x19C.
static void context_test_prepare(uint32_t context, uint32_t pc, uint32_t r1, uint32_t msr) {
    guest_write32(context + 0x198, pc);
    guest_write32(context + 0x004, r1);
    guest_write32(context + 0x19C, msr);
}

// True only when the registers seen at the second return equal the values the core loaded before
// the save.
static bool context_test_callee_saved_kept(void) {
    static const uint64_t expected[6] = {0x1111111111111111, 0x2222222222222222, 0x3333333333333333,
                                         0x4444444444444444, 0x5555555555555555, 0x6666666666666666};
    return memcmp(context_test_seen, expected, sizeof expected) == 0;
}

// What the native threads saw, read back by the tests.
struct context_test_record {
    // The host address of a local variable in the native thread, which identifies the stack it ran
    // on.
    uintptr_t stack_address;
    // A general-purpose value the thread reports, usually the r3 it saw.
    uint32_t r3;
    uint32_t runs;
    // The word read from the interrupted context's PC slot while it was saved by an exception.
    uint32_t marker;
    uint16_t state;
    bool interrupts_on;
};
// There is one shared record, reset in SetUp, because the native threads take no arguments.
static context_test_record context_test_seen_by;

// Code indexes are spaced 0x100 apart: index 0 is 0x80010000, 1 is 0x80010100 and 5 is 0x80010500.
static uint32_t context_test_code(int index) { return CONTEXT_TEST_FIRST_CODE + 0x100u * (uint32_t)index; }

class Context : public ::testing::Test {
  protected:
    void SetUp() override {
        guest_memory_init();
        dispatch_reset();
        time_init();
        hw_init();
        pi_init();
        context_init();
        // Registers are cleared only up to budget, so budget and any later fields are left as they
        // are.
        memset(cpu(), 0, offsetof(processor_state, budget));
        context_test_seen_by = {};
        memset(context_test_seen, 0, sizeof context_test_seen);
        // The main thread's guest stack pointer, checked again after switches.
        cpu()->gpr[1] = 0x80400000u;
    }
    void TearDown() override {
        context_shutdown();
        dispatch_reset();
        // Several tests leave rounding toward zero set, so the host default is restored here.
        _mm_setcsr(CONTEXT_TEST_MXCSR_DEFAULT);
    }
};

// Host stacks more than 1 MiB apart are taken as different stacks.
static bool context_test_far_apart(uintptr_t a, uintptr_t b) { return (a > b ? a - b : b - a) > 0x100000u; }

// ---- saves, loads and fresh starts ----

// Clobbers every callee-saved register and the rounding mode, notes its stack, goes back to main.
static void context_test_clobbering_thread(void) {
    int here = 0;
    context_test_seen_by.stack_address = (uintptr_t)&here;
    context_test_seen_by.runs++;
    // Overwriting the callee-saved registers with 7 means main finding its own values proves the
    // switch restored them.
    __asm__ volatile("movq $7, %%rbx\n\tmovq $7, %%r12\n\tmovq $7, %%r13\n\tmovq $7, %%r14\n\tmovq $7, %%r15" ::
                         : "rbx", "r12", "r13", "r14", "r15");
    // The guest's rounding mode, which must still be in force when main resumes.
    _mm_setcsr(CONTEXT_TEST_MXCSR_TOWARD_ZERO);
    cpu()->gpr[3] = CONTEXT_TEST_MAIN;
    load_context();
}

TEST_F(Context, SaveReturnsAgainOnItsOwnStackWithCalleeSavedRegistersAndTheGuestRoundingMode) {
    dispatch_register(context_test_code(0), context_test_clobbering_thread);
    context_test_prepare(CONTEXT_TEST_OTHER, context_test_code(0), 0x80500000u, 0);
    int here = 0;
    // Main's context is saved and OTHER is loaded, starting the native thread at code(0) on a
    // stack of its own.
    context_test_switch(CONTEXT_TEST_MAIN, CONTEXT_TEST_OTHER);

    EXPECT_EQ(cpu()->gpr[3], 1u) << "the save returns 1 when its context is loaded again";
    EXPECT_EQ(cpu()->gpr[1], 0x80400000u);
    EXPECT_TRUE(context_test_callee_saved_kept());
    EXPECT_EQ(_mm_getcsr(), CONTEXT_TEST_MXCSR_TOWARD_ZERO) << "a switch leaves MXCSR as the guest set it";
    EXPECT_EQ(context_test_seen_by.runs, 1u);
    EXPECT_TRUE(context_test_far_apart((uintptr_t)&here, context_test_seen_by.stack_address))
        << "the thread ran on a stack of its own";
}

// A thread that switches back to main each time it runs, counting its runs.
static void context_test_ping_thread(void) {
    // Every switch saves OTHER with its PC at the switch site, so the next load of OTHER resumes
    // inside this loop instead of calling the function again.
    for (;;) {
        context_test_seen_by.runs++;
        context_test_switch(CONTEXT_TEST_OTHER, CONTEXT_TEST_MAIN);
    }
}

static void context_test_replacement_thread(void) {
    context_test_seen_by.r3 = 0xFEED;
    cpu()->gpr[3] = CONTEXT_TEST_MAIN;
    load_context();
}

// The first three loads resume the thread. Changing the PC in OTHER to code(1) makes the next load
// start context_test_replacement_thread fresh instead, and the runs count stays at 3.
TEST_F(Context, ALoadResumesWhileThePcAndStackMatchAndRestartsOnANewStackWhenTheyDont) {
    dispatch_register(context_test_code(0), context_test_ping_thread);
    dispatch_register(context_test_code(1), context_test_replacement_thread);
    context_test_prepare(CONTEXT_TEST_OTHER, context_test_code(0), 0x80500000u, 0);
    for (int i = 0; i < 3; i++)
        context_test_switch(CONTEXT_TEST_MAIN, CONTEXT_TEST_OTHER);
    EXPECT_EQ(context_test_seen_by.runs, 3u) << "the same thread resumed each time";
    EXPECT_TRUE(context_test_callee_saved_kept());

    // The game restarts the thread at another PC: the saved continuation must not be resumed.
    guest_write32(CONTEXT_TEST_OTHER + 0x198, context_test_code(1));
    context_test_switch(CONTEXT_TEST_MAIN, CONTEXT_TEST_OTHER);
    EXPECT_EQ(context_test_seen_by.runs, 3u);
    EXPECT_EQ(context_test_seen_by.r3, 0xFEEDu);
    EXPECT_LE(context_debug_stack_count(), 1) << "the restarted thread's old stack was released";
}

// Restarts its own context (loaded with a new stack pointer each time) until it has run 50 times.
static void context_test_self_restarting_thread(void) {
    // Each start rewrites its own context with the same PC but a stack pointer 16 bytes lower.
    // Every load therefore mismatches and starts afresh, 50 times, which must not pile up host
    // stacks.
    if (++context_test_seen_by.runs < 50) {
        context_test_prepare(CONTEXT_TEST_OTHER, context_test_code(0), 0x80500000u - 16 * context_test_seen_by.runs, 0);
        cpu()->gpr[3] = CONTEXT_TEST_OTHER;
        load_context();
    }
    // The number of host stacks alive during the 50th start, reported to the test through r3.
    context_test_seen_by.r3 = (uint32_t)context_debug_stack_count();
    cpu()->gpr[3] = CONTEXT_TEST_MAIN;
    load_context();
}

TEST_F(Context, AThreadThatRestartsItselfLeavesNoStackBehind) {
    dispatch_register(context_test_code(0), context_test_self_restarting_thread);
    context_test_prepare(CONTEXT_TEST_OTHER, context_test_code(0), 0x80500000u, 0);
    context_test_switch(CONTEXT_TEST_MAIN, CONTEXT_TEST_OTHER);
    EXPECT_EQ(context_test_seen_by.runs, 50u);
    EXPECT_LE(context_test_seen_by.r3, 2u) << "stacks alive while the 50th start ran";
}

// Returning natively, the thread continues at the guest LR in its context (0x84), with r3 taken
// from 0x00C.
static void context_test_returning_thread(void) { context_test_seen_by.runs++; }

static void context_test_exit_routine(void) {
    context_test_seen_by.r3 = cpu()->gpr[3];
    cpu()->gpr[3] = CONTEXT_TEST_MAIN;
    load_context();
}

TEST_F(Context, AThreadThatReturnsRunsItsReturnAddress) {
    dispatch_register(context_test_code(0), context_test_returning_thread);
    dispatch_register(context_test_code(1), context_test_exit_routine);
    context_test_prepare(CONTEXT_TEST_OTHER, context_test_code(0), 0x80500000u, 0);
    guest_write32(CONTEXT_TEST_OTHER + 0x084, context_test_code(1)); // LR
    guest_write32(CONTEXT_TEST_OTHER + 0x00C, 0xABCD);               // r3
    context_test_switch(CONTEXT_TEST_MAIN, CONTEXT_TEST_OTHER);
    EXPECT_EQ(context_test_seen_by.runs, 1u);
    EXPECT_EQ(context_test_seen_by.r3, 0xABCDu);
}

// The save's first return puts 0 in r3 and stores 1 in the context's r3 slot. CR fields pack four
// bits each: cr0 = 8 and cr7 = 3 give 0x80000003. XER has SO in bit 31 and CA in bit 29 over 0x45,
// giving 0xA0000045. GQR3 is at 0x1A4 + 12 and ps1 of register 5 is at 0x1C8 + 40.
TEST_F(Context, SaveWritesTheGuestRegistersAndLoadBringsThemBack) {
    processor_state *state = cpu();
    for (uint32_t i = 0; i < 32; i++) {
        state->gpr[i] = 0x01010101u * i;
        state->fpr[i] = i + 0.5;
        state->ps1[i] = -(double)i;
    }
    state->gpr[1] = 0x80400000u;
    state->cr[0] = 8;
    state->cr[7] = 3;
    state->lr = context_test_code(5);
    state->ctr = 0x1234;
    state->xer_so = 1;
    state->xer_ca = 1;
    state->xer_rest = 0x45;
    state->msr = 0x2000;
    state->spr[SPR_GQR0 + 3] = 0x00070007;
    state->gpr[3] = CONTEXT_TEST_OTHER;
    save_context();
    EXPECT_EQ(state->gpr[3], 0u);
    EXPECT_EQ(guest_read32(CONTEXT_TEST_OTHER + 0x00C), 1u) << "a load makes the save return 1";
    EXPECT_EQ(guest_read32(CONTEXT_TEST_OTHER + 0x080), 0x80000003u);
    EXPECT_EQ(guest_read32(CONTEXT_TEST_OTHER + 0x08C), 0xA0000045u);
    EXPECT_EQ(guest_read32(CONTEXT_TEST_OTHER + 0x198), context_test_code(5)) << "SRR0 is the return address";
    EXPECT_EQ(guest_read32(CONTEXT_TEST_OTHER + 0x19C), 0x2000u);
    EXPECT_EQ(guest_read32(CONTEXT_TEST_OTHER + 0x1A4 + 12), 0x00070007u);
    double ps1_of_5 = 0;
    uint64_t bits = guest_read64(CONTEXT_TEST_OTHER + 0x1C8 + 8 * 5);
    memcpy(&ps1_of_5, &bits, sizeof bits);
    EXPECT_EQ(ps1_of_5, -5.0);
}

// ---- setjmp and longjmp ----

static void context_test_longjmp_thread(void) {
    processor_state *state = cpu();
    // r13–r31 are clobbered so the test can see that longjmp brings back the values held at the
    // setjmp.
    for (uint32_t i = 13; i < 32; i++)
        state->gpr[i] = 0xBAD;
    state->gpr[3] = CONTEXT_TEST_JUMP;
    state->gpr[4] = context_test_seen_by.r3; // the value to deliver
    context_test_seen_by.runs++;
    guest_longjmp();
}

// Runs only when the buffer's LR has been redirected to code(1). It records its stack and the
// delivered value, then returns to main.
static void context_test_after_fresh_setjmp(void) {
    int here = 0;
    context_test_seen_by.stack_address = (uintptr_t)&here;
    context_test_seen_by.r3 = cpu()->gpr[3];
    cpu()->gpr[3] = CONTEXT_TEST_MAIN;
    load_context();
}

// Sets the jump buffer, then lets another thread longjmp to it; returns what the setjmp returned.
static __attribute__((noinline)) uint32_t context_test_setjmp_then_switch(uint32_t value, bool redirect) {
    // static volatile, so the value is read from memory after guest_setjmp returns the second
    // time.
    static volatile uint32_t delivered;
    processor_state *state = cpu();
    for (uint32_t i = 13; i < 32; i++)
        state->gpr[i] = 0x100 + i;
    // The values longjmp must bring back: r13–r31, both halves of register 14 and the LR.
    state->fpr[14] = 2.5;
    state->ps1[14] = 3.25;
    state->lr = context_test_code(9);
    state->gpr[3] = CONTEXT_TEST_JUMP;
    guest_setjmp();
    delivered = state->gpr[3];
    if (delivered == 0) {
        // Zeroed after the first return, so nonzero values later can only come from the buffer.
        state->fpr[14] = state->ps1[14] = 0;
        context_test_seen_by.r3 = value;
        if (redirect)
            guest_write32(CONTEXT_TEST_JUMP, context_test_code(1)); // the buffer's LR changes
        // OTHER runs context_test_longjmp_thread, which jumps to CONTEXT_TEST_JUMP with value =
        // the recorded r3.
        context_test_switch(CONTEXT_TEST_MAIN, CONTEXT_TEST_OTHER);
    }
    return delivered;
}

// The delivered value is 0 and arrives as 1, like C's longjmp.
TEST_F(Context, LongjmpResumesTheSetjmpOnItsStackAndAValueOfZeroArrivesAsOne) {
    dispatch_register(context_test_code(0), context_test_longjmp_thread);
    context_test_prepare(CONTEXT_TEST_OTHER, context_test_code(0), 0x80500000u, 0);
    uint32_t delivered = context_test_setjmp_then_switch(0, false);
    EXPECT_EQ(delivered, 1u);
    EXPECT_EQ(context_test_seen_by.runs, 1u);
    for (uint32_t i = 13; i < 32; i++)
        EXPECT_EQ(cpu()->gpr[i], 0x100 + i) << "r" << i;
    EXPECT_EQ(cpu()->fpr[14], 2.5);
    EXPECT_EQ(cpu()->ps1[14], 3.25) << "both paired-single slots come back through GQR0";
    EXPECT_EQ(cpu()->lr, context_test_code(9));
}

// With the LR redirected, the longjmp starts code(1) afresh on a new stack and delivers 42.
TEST_F(Context, LongjmpToABufferWhoseReturnAddressChangedContinuesThereOnAFreshStack) {
    dispatch_register(context_test_code(0), context_test_longjmp_thread);
    dispatch_register(context_test_code(1), context_test_after_fresh_setjmp);
    context_test_prepare(CONTEXT_TEST_OTHER, context_test_code(0), 0x80500000u, 0);
    int here = 0;
    context_test_setjmp_then_switch(42, true);
    EXPECT_EQ(context_test_seen_by.r3, 42u);
    EXPECT_TRUE(context_test_far_apart((uintptr_t)&here, context_test_seen_by.stack_address))
        << "the code after the setjmp ran on another stack";
}

// The plain buffer stores the FPSCR as the low word of a double whose high word is 0xFFF80000. f31
// lands at 0x60 + 8*17.
TEST_F(Context, ThePlainLayoutKeepsItsFpscrAtF0AndCopiesSlotZeroIntoSlotOne) {
    processor_state *state = cpu();
    state->fpscr = 0x000000F9; // RN 1 and every enable bit
    state->fpr[31] = 7.0;
    state->ps1[31] = 9.0;
    state->lr = context_test_code(1);
    state->gpr[3] = CONTEXT_TEST_JUMP;
    guest_setjmp_plain();
    EXPECT_EQ(guest_read32(CONTEXT_TEST_JUMP + 0xF0), 0xFFF80000u);
    EXPECT_EQ(guest_read32(CONTEXT_TEST_JUMP + 0xF4), 0x000000F9u);
    uint64_t bits = guest_read64(CONTEXT_TEST_JUMP + 0x60 + 8 * 17);
    double f31 = 0;
    memcpy(&f31, &bits, sizeof bits);
    EXPECT_EQ(f31, 7.0);
}

// ---- exceptions ----

static void context_test_handler(void) {
    // r3 carries the exception number (8 for the decrementer) and r4 the interrupted context. The
    // interrupted context's PC slot at 0x198 holds a marker, and its state at 0x1A2 gets bit 2.
    processor_state *state = cpu();
    context_test_seen_by.r3 = state->gpr[3];
    context_test_seen_by.marker = guest_read32(CONTEXT_TEST_MAIN + 0x198);
    context_test_seen_by.state = guest_read16(CONTEXT_TEST_MAIN + 0x1A2);
    context_test_seen_by.interrupts_on = (state->msr & MSR_EE) != 0;
    EXPECT_EQ(state->gpr[4], CONTEXT_TEST_MAIN);
    // r20 is clobbered so the test can see the interrupted registers restored.
    state->gpr[20] = 0xDEAD;
    // 0x800000D4 holds the current context, which is set before each load as the game's switch
    // would.
    guest_write32(0x800000D4, CONTEXT_TEST_OTHER);
    state->gpr[3] = CONTEXT_TEST_OTHER;
    load_context(); // another thread runs; it loads the interrupted one again
}

static void context_test_resuming_interrupted(void) {
    guest_write32(0x800000D4, CONTEXT_TEST_MAIN);
    cpu()->gpr[3] = CONTEXT_TEST_MAIN;
    load_context();
}

// Each pass interrupts main, runs the handler and OTHER, and comes back. The marker begins at
// 0xFFFFFFF8: the next is 0xFFFFFFFC, and the one after that wraps to 0xE0000004.
TEST_F(Context, AnInterruptedContextLoadedLaterReturnsFromTheExceptionEntry) {
    dispatch_register(context_test_code(0), context_test_handler);
    dispatch_register(context_test_code(1), context_test_resuming_interrupted);
    context_test_prepare(CONTEXT_TEST_OTHER, context_test_code(1), 0x80500000u, 0);
    guest_write32(0x800000D4, CONTEXT_TEST_MAIN);
    cpu()->msr = MSR_EE;
    cpu()->gpr[20] = 0x2020;
    context_debug_set_marker(0xFFFFFFF8u);
    for (uint32_t expected_marker : {0xFFFFFFFCu, 0xE0000004u}) {
        enter_exception(CONTEXT_EXCEPTION_DECREMENTER, context_test_code(0));
        EXPECT_EQ(context_test_seen_by.r3, 8u);
        EXPECT_EQ(context_test_seen_by.marker, expected_marker) << "markers cycle within their own range";
        EXPECT_EQ(context_test_seen_by.state & 2, 2) << "the context is marked as saved by an exception";
        EXPECT_FALSE(context_test_seen_by.interrupts_on) << "the handler runs with interrupts off";
        EXPECT_EQ(cpu()->gpr[20], 0x2020u) << "the interrupted registers are back";
        EXPECT_EQ(cpu()->msr, MSR_EE);
        EXPECT_EQ(guest_read16(CONTEXT_TEST_MAIN + 0x1A2) & 2, 0) << "loading clears the exception mark";
    }
}

static void context_test_returning_handler(void) {}

TEST_F(Context, AnExceptionHandlerThatReturnsStopsTheGame) {
    dispatch_register(context_test_code(0), context_test_returning_handler);
    guest_write32(0x800000D4, CONTEXT_TEST_MAIN);
    // The death test runs in a child process; exit code 6 and the handler's hex address are
    // expected.
    EXPECT_EXIT(enter_exception(CONTEXT_EXCEPTION_EXTERNAL, context_test_code(0)), ::testing::ExitedWithCode(6),
                "stop: exception handler 80010000 returned");
}

// OTHER was never saved or prepared, so loading it stops with code 5 and prints the recorded
// history, here main's save.
TEST_F(Context, LoadingAContextWithoutAStartAddressStopsAndPrintsTheHistory) {
    cpu()->lr = 0x80001234u;
    cpu()->gpr[3] = CONTEXT_TEST_MAIN;
    save_context();
    cpu()->gpr[3] = CONTEXT_TEST_OTHER;
    EXPECT_EXIT(load_context(), ::testing::ExitedWithCode(5),
                "stop: context 80101000 has no start address \\(called from 80001234\\)\n"
                "  save      context 80100000 pc 80001234 stack 80400000 link 80001234\n");
}

// ---- full tables ----

static uint32_t context_test_table_entry(int i) { return CONTEXT_TEST_TABLE + 0x400u * (uint32_t)i; }

// Links the first `listed` table contexts into the OS's active list, ending the list with `tail`.
static void context_test_link_active(int listed, uint32_t tail) {
    // The list head is at 0x800000DC and each context's next link is at +0x2FC. With listed = 0,
    // the head is the tail.
    guest_write32(0x800000DC, listed ? context_test_table_entry(0) : tail);
    for (int i = 0; i < listed; i++)
        guest_write32(context_test_table_entry(i) + 0x2FC, i + 1 < listed ? context_test_table_entry(i + 1) : tail);
}

static void context_test_save_all(int count) {
    for (int i = 0; i < count; i++) {
        cpu()->gpr[3] = context_test_table_entry(i);
        save_context();
    }
}

// With every slot saved and listed, saving one more stops. That happens only in the death test's
// child, so here the table is still full afterwards.
TEST_F(Context, AFullTableStopsUnlessAThreadHasLeftTheActiveList) {
    context_test_save_all(CONTEXT_SLOTS);
    context_test_link_active(CONTEXT_SLOTS, 0);
    cpu()->gpr[3] = context_test_table_entry(CONTEXT_SLOTS);
    EXPECT_EXIT(save_context(), ::testing::ExitedWithCode(5), "stop: too many thread contexts");

    // The list breaks off at an address outside guest RAM: the threads after it count as ended,
    // and the walk reads nothing there.
    context_test_link_active(CONTEXT_SLOTS - 2, 0x88000000u);
    uint32_t opened = guest_memory_opened_count();
    testing::internal::CaptureStderr();
    save_context();
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "threads: context 8023f800 isn't in use any more, its slot goes to 80240000\n");
    // The count of guest memory openings is unchanged, so the walk stopped at 0x88000000 without
    // reading it.
    EXPECT_EQ(guest_memory_opened_count(), opened);
    EXPECT_EQ(context_debug_slot_of(context_test_table_entry(CONTEXT_SLOTS - 2)), -1);
    EXPECT_NE(context_debug_slot_of(context_test_table_entry(CONTEXT_SLOTS)), -1);
}

// Goes straight back to main, leaving the interrupted context saved by the exception.
static void context_test_switching_handler(void) {
    cpu()->gpr[3] = CONTEXT_TEST_MAIN;
    load_context();
}

// Main is interrupted with the first table context current (which no active list holds); the
// handler goes back to main, which fills the rest of the table with listed contexts and one more.
static void context_test_fill_around_an_interrupted_context(void) {
    processor_state *state = cpu();
    state->lr = context_test_code(2);
    state->gpr[3] = CONTEXT_TEST_MAIN;
    save_context();
    // The first return interrupts entry(0). The second, after the handler loads main, has r3 = 1
    // and skips this branch.
    if (state->gpr[3] == 0) {
        guest_write32(0x800000D4, context_test_table_entry(0));
        enter_exception(CONTEXT_EXCEPTION_EXTERNAL, context_test_code(0));
    }
    guest_write32(0x800000DC, CONTEXT_TEST_MAIN);
    uint32_t previous = CONTEXT_TEST_MAIN;
    // Main and entries 1 to CONTEXT_SLOTS - 2 are listed and fill the table together with
    // entry(0). Saving entry(CONTEXT_SLOTS - 1) needs a slot, and only the unlisted entry(0) could
    // give one up.
    for (int i = 1; i < CONTEXT_SLOTS - 1; i++) {
        state->gpr[3] = context_test_table_entry(i);
        save_context();
        guest_write32(previous + 0x2FC, context_test_table_entry(i));
        previous = context_test_table_entry(i);
    }
    guest_write32(previous + 0x2FC, 0);
    state->gpr[3] = context_test_table_entry(CONTEXT_SLOTS - 1);
    save_context();
}

TEST_F(Context, AContextSavedByAnExceptionIsNeverGivenAway) {
    dispatch_register(context_test_code(0), context_test_switching_handler);
    EXPECT_EXIT(context_test_fill_around_an_interrupted_context(), ::testing::ExitedWithCode(5),
                "stop: too many thread contexts");
}

static void context_test_after_lost_buffer(void) {
    context_test_seen_by.r3 = cpu()->gpr[3];
    cpu()->gpr[3] = CONTEXT_TEST_MAIN;
    load_context();
}

// Jumps to entry(0), the buffer that lost its slot, delivering 7.
static void context_test_longjmp_to_first_buffer(void) {
    cpu()->gpr[3] = context_test_table_entry(0);
    cpu()->gpr[4] = 7;
    guest_longjmp_plain();
}

TEST_F(Context, JumpBuffersBeyondTheTableReuseTheLeastRecentlyUsed) {
    dispatch_register(context_test_code(0), context_test_longjmp_to_first_buffer);
    dispatch_register(context_test_code(1), context_test_after_lost_buffer);
    context_test_prepare(CONTEXT_TEST_OTHER, context_test_code(0), 0x80500000u, 0);
    cpu()->lr = context_test_code(1);
    // CONTEXT_JUMP_SLOTS + 1 buffers are set with LR = code(1), so the first must give up its
    // slot. The lost buffer's longjmp then continues at that LR with r3 = 7.
    for (int i = 0; i <= CONTEXT_JUMP_SLOTS; i++) {
        cpu()->gpr[3] = context_test_table_entry(i);
        guest_setjmp_plain();
    }
    EXPECT_EQ(context_debug_slot_of(context_test_table_entry(0)), -1) << "the oldest buffer gave up its slot";
    EXPECT_NE(context_debug_slot_of(context_test_table_entry(1)), -1);
    context_test_switch(CONTEXT_TEST_MAIN, CONTEXT_TEST_OTHER);
    EXPECT_EQ(context_test_seen_by.r3, 7u) << "the lost buffer's longjmp continues at its LR";
}
