// Guest threads and contexts on host stacks.
//
// Translated code keeps the guest's call chain on the host stack (a guest call is a host call), so
// a guest thread switch must switch host stacks too. Every guest context gets a slot that records a
// host continuation (context_switch.S) together with the guest PC and stack pointer it was saved
// with. Loading a context whose saved PC (SRR0) and r1 still match its slot resumes that
// continuation; anything else starts the context afresh on a new host stack at its saved PC. The
// game's setjmp buffers get slots of their own the same way, and interrupts enter the game's
// exception handlers here (enter_exception), recording the interrupted context with a marker PC
// (0xE0000004, 0xE0000008, ...) where no code can be.
//
// Names fixed from outside: the services save_context, load_context, guest_setjmp(_plain),
// guest_longjmp(_plain), and the internal steps enter_exception, slot_for, start_fresh,
// thread_start, write_registers, print_history. context_save_body and the two setjmp bodies have C
// linkage because context_switch.S jumps to them.
//
// Host stacks: a context stack is a 32 MiB anonymous mapping committed by the kernel on first touch,
// with a guard page at its bottom. A stack is reference counted: one reference for each slot whose
// recorded continuation lives on it, and one while code runs on it. It is released when the count
// reaches zero; a stack the code is still running on when that happens (it is being left) goes on
// the doomed list and is released at the next service call or thread start, which always runs on
// another stack. The stack the guest thread was created with is never counted or released.
//
// Invariants:
//   1. A slot's continuation is resumed only when the slot is `recorded` and its pc and r1 equal
//      the PC and r1 being loaded; a mismatch always means a fresh start.
//   2. stacks[i].refs = (running_stack == i) + the number of recorded slots whose
//      continuation_stack is i. A stack with a continuation on it or code running on it is never
//      released; one whose count reached zero while it was being left stays doomed (mapped, with
//      no reference) only until the next service call or thread start.
//   3. A slot recorded by an exception (its context was interrupted, its continuation sits inside
//      an interrupt poll) is never chosen as a victim when the table is full.
//   4. Exception markers stay within CONTEXT_MARKER_FIRST..CONTEXT_MARKER_LAST and cycle there.
//   5. The active-thread walk reads only threads that lie wholly in guest RAM.
//
// A slot keeps one continuation: the last capture, by an exception or by a save or setjmp
// (`by_exception` says which); only the last one can match the context's saved PC and r1.
//
// Slot life: free -> claimed by slot_for (first save, load, exception or setjmp of its address)
// -> recorded (save/setjmp: by_exception 0; exception: 1) -> resumed by a matching load or longjmp,
// or restarted by start_fresh on a mismatch -> freed only when chosen as a victim (a context whose
// thread left the OS's active list, or the least recently used jump buffer).
//
// AddressSanitizer builds tell the sanitizer of every switch (start before leaving a stack, finish
// on arrival), or it would take frames left on another stack for overflows.
//
// Threads: everything here runs on the guest thread; switching stacks is a jump within it.
#include "runtime/runtime.h"

#include <assert.h>
#include <errno.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#define CONTEXT_TELLS_SANITIZER 1
#else
#define CONTEXT_TELLS_SANITIZER 0
#endif

#define CONTEXT_ALL_SLOTS (CONTEXT_SLOTS + CONTEXT_JUMP_SLOTS)
#define CONTEXT_STACKS (CONTEXT_ALL_SLOTS + 2)
#define CONTEXT_STACK_BYTES 0x2000000ull // reserved per context; the kernel commits pages on touch
#define CONTEXT_GUARD_BYTES 0x1000ull
#define CONTEXT_HISTORY 24
#define CONTEXT_DOOMED 4
#define CONTEXT_REUSE_MESSAGES 3
#define CONTEXT_ACTIVE_WALK_LIMIT 1023
#define CONTEXT_MARKER_FIRST 0xE0000004u
#define CONTEXT_MARKER_LAST 0xFFFFFFFCu
#define CONTEXT_NONE (-1) // no slot; or the stack the guest thread was created with

// The game OS's context record (big-endian, the console's offsets).
#define CONTEXT_GPRS 0x000u
#define CONTEXT_CR 0x080u
#define CONTEXT_LR 0x084u
#define CONTEXT_CTR 0x088u
#define CONTEXT_XER 0x08Cu
#define CONTEXT_FPRS 0x090u
#define CONTEXT_SRR0 0x198u
#define CONTEXT_SRR1 0x19Cu
#define CONTEXT_STATE 0x1A2u
#define CONTEXT_GQRS 0x1A4u
#define CONTEXT_PS1 0x1C8u
#define CONTEXT_STATE_EXCEPTION 0x0002u

// Low-memory globals of the game's OS.
#define CONTEXT_CURRENT_ADDR 0x800000D4u
#define CONTEXT_ACTIVE_HEAD_ADDR 0x800000DCu
#define CONTEXT_THREAD_LINK 0x2FCu

// Jump buffers (the game's C library), in two layouts.
#define CONTEXT_JUMP_LR 0x00u
#define CONTEXT_JUMP_CR 0x04u
#define CONTEXT_JUMP_R1 0x08u
#define CONTEXT_JUMP_R2 0x0Cu
#define CONTEXT_JUMP_R13 0x14u
#define CONTEXT_JUMP_FPRS 0x60u
#define CONTEXT_JUMP_FPSCR_HIGH 0xFFF80000u

struct context_jump_layout {
    uint32_t stride;
    uint32_t fpscr_offset;
    bool paired; // both paired-single slots follow each entry at +8, quantized through GQR0
};

static const context_jump_layout CONTEXT_JUMP_PAIRED = {0x10, 0x180, true};
static const context_jump_layout CONTEXT_JUMP_PLAIN = {0x08, 0xF0, false};

struct context_slot {
    uint32_t address;          // guest context or jump buffer; 0 = free
    uint32_t pc;               // guest PC at the last save (a marker for an exception)
    uint32_t r1;               // guest stack pointer at the last save
    bool recorded;             // `continuation` holds a capture
    bool by_exception;         // captured by enter_exception (else by a save or setjmp)
    bool resumed;              // the continuation was resumed by a load since it was recorded
    int16_t owner;             // the slot running when the continuation was captured
    int16_t continuation_stack; // the stack the continuation lives on
    uint64_t last_use;
    context_continuation continuation;
    interpreter_frame *interpreter_frames; // the interpreter's chain where the continuation was captured
};

struct context_host_stack {
    uint8_t *base; // lowest address (the guard page); null = free record
    uint32_t refs;
};

struct context_event {
    const char *kind;
    uint32_t address, pc, r1, lr;
};

struct context_state {
    // Context slots first, then jump-buffer slots: `running` and `owner` index this one table.
    context_slot slots[CONTEXT_ALL_SLOTS];
    context_host_stack stacks[CONTEXT_STACKS];
    int16_t doomed[CONTEXT_DOOMED];
    int doomed_count;
    int running;       // the slot whose stack is in use; CONTEXT_NONE = the guest thread's own
    int running_stack; // the stack in use; CONTEXT_NONE = the guest thread's own
    uint64_t uses;
    uint32_t start_pc;
    uint32_t marker;
    uint32_t reuse_messages;
    context_event history[CONTEXT_HISTORY];
    uint32_t history_count;
    int trace_threads; // -1 until TRACE_THREADS is read
    // The guest thread's own stack, as the sanitizer reported it when it was first left.
    const void *own_stack_bottom;
    size_t own_stack_bytes;
};

// The state before any switch: running on the guest thread's own stack, no marker handed out.
static constinit context_state context = {
    .doomed_count = 0,
    .running = CONTEXT_NONE,
    .running_stack = CONTEXT_NONE,
    .uses = 0,
    .start_pc = 0,
    .marker = CONTEXT_MARKER_FIRST - 4,
    .reuse_messages = 0,
    .history_count = 0,
    .trace_threads = -1,
};

// Written by the service entries in context_switch.S, read at once by the bodies.
extern "C" __attribute__((visibility("hidden"))) context_continuation context_entry_capture;
context_continuation context_entry_capture;

extern "C" {
void context_save_body(void);
void context_setjmp_paired_body(void);
void context_setjmp_plain_body(void);
}

static void context_reset(void) {
    const void *own_stack_bottom = context.own_stack_bottom;
    size_t own_stack_bytes = context.own_stack_bytes;
    memset(&context, 0, sizeof context);
    context.own_stack_bottom = own_stack_bottom;
    context.own_stack_bytes = own_stack_bytes;
    context.running = CONTEXT_NONE;
    context.running_stack = CONTEXT_NONE;
    context.marker = CONTEXT_MARKER_FIRST - 4;
    context.trace_threads = -1;
}

// ---- host stacks ----

static void context_stack_close(int index) {
    context_host_stack *stack = &context.stacks[index];
    munmap(stack->base, CONTEXT_STACK_BYTES);
    stack->base = nullptr;
    stack->refs = 0;
}

// A new stack with one reference (for the code about to run on it). Stops with exit 5 without memory.
static int context_stack_open(void) {
    int index = 0;
    while (index < CONTEXT_STACKS && context.stacks[index].base)
        index++;
    assert(index < CONTEXT_STACKS); // keeps invariant 2: at most one stack per slot, plus the running one
    void *base = mmap(nullptr, CONTEXT_STACK_BYTES, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
    if (base == MAP_FAILED || mprotect(base, CONTEXT_GUARD_BYTES, PROT_NONE) != 0)
        stop_now(STOP_CONTEXTS, "no memory for a thread's stack (error %lu)\n", (unsigned long)errno);
    context.stacks[index].base = (uint8_t *)base;
    context.stacks[index].refs = 1;
    return index;
}

static void context_stack_take(int index) {
    if (index != CONTEXT_NONE)
        context.stacks[index].refs++;
}

// Drops a continuation's reference. The running stack keeps its own reference, so a stack released
// here is never the one the code runs on.
static void context_stack_drop(int index) {
    if (index == CONTEXT_NONE)
        return;
    assert(context.stacks[index].refs > 0);
    if (--context.stacks[index].refs == 0) {
        assert(index != context.running_stack);
        context_stack_close(index);
    }
}

// Drops the running reference of the stack being left. The code still runs on it until the switch,
// so a last reference dooms the stack instead of releasing it.
static void context_stack_leave(int index) {
    if (index == CONTEXT_NONE)
        return;
    assert(context.stacks[index].refs > 0);
    if (--context.stacks[index].refs != 0)
        return;
    assert(context.doomed_count < CONTEXT_DOOMED);
    context.doomed[context.doomed_count++] = (int16_t)index;
}

// Releases the stacks that were left with no reference. Every caller runs on another stack: nothing
// can switch back to a doomed stack, since no continuation lives on it.
static void context_release_doomed(void) {
    for (int i = 0; i < context.doomed_count; i++) {
        assert(context.doomed[i] != context.running_stack);
        context_stack_close(context.doomed[i]);
    }
    context.doomed_count = 0;
}

// Moves the running reference to `stack` (taken first, so a switch to the same stack keeps it).
static void context_run_on(int slot, int stack) {
    int left = context.running_stack;
    context_stack_take(stack);
    context.running = slot;
    context.running_stack = stack;
    context_stack_leave(left);
}

// ---- telling the sanitizer ----

// Before a switch to `stack`.
static void context_sanitizer_leave(int stack) {
#if CONTEXT_TELLS_SANITIZER
    if (stack == CONTEXT_NONE)
        __sanitizer_start_switch_fiber(nullptr, context.own_stack_bottom, context.own_stack_bytes);
    else
        __sanitizer_start_switch_fiber(nullptr, context.stacks[stack].base, CONTEXT_STACK_BYTES);
#else
    (void)stack;
#endif
}

// On the new stack, first thing. The first arrival from the guest thread's own stack learns its
// bounds, for the switches back to it.
static void context_sanitizer_arrived(void) {
#if CONTEXT_TELLS_SANITIZER
    const void *left_bottom = nullptr;
    size_t left_bytes = 0;
    __sanitizer_finish_switch_fiber(nullptr, &left_bottom, &left_bytes);
    if (!context.own_stack_bottom) {
        context.own_stack_bottom = left_bottom;
        context.own_stack_bytes = left_bytes;
    }
#endif
}

static void (*const CONTEXT_ARRIVED)(void) = CONTEXT_TELLS_SANITIZER ? context_sanitizer_arrived : nullptr;

// ---- slots ----

static void context_forget_continuation(context_slot *slot) {
    if (slot->recorded)
        context_stack_drop(slot->continuation_stack);
    slot->recorded = false;
    slot->continuation_stack = CONTEXT_NONE;
}

// Records the capture as the slot's continuation, living on the running stack.
static void context_record(context_slot *slot, const context_continuation *capture, bool by_exception) {
    context_stack_take(context.running_stack);
    context_forget_continuation(slot);
    slot->recorded = true;
    slot->by_exception = by_exception;
    slot->resumed = false;
    slot->owner = (int16_t)context.running;
    slot->continuation_stack = (int16_t)context.running_stack;
    slot->interpreter_frames = interpreter_frames_top();
    if (capture)
        slot->continuation = *capture;
}

static void context_claim(context_slot *slot, uint32_t address) {
    context_forget_continuation(slot);
    memset(slot, 0, sizeof *slot);
    slot->address = address;
    slot->owner = CONTEXT_NONE;
    slot->continuation_stack = CONTEXT_NONE;
}

static int context_index_of(const context_slot *slot) { return (int)(slot - context.slots); }

// Collects the OS's active threads: from the head at 0x800000DC along the +0x2FC links, while each
// thread lies in guest RAM (keeps invariant 5), at most CONTEXT_ACTIVE_WALK_LIMIT of them.
static int context_active_threads(uint32_t *found) {
    int count = 0;
    uint32_t link = guest_read32(CONTEXT_ACTIVE_HEAD_ADDR);
    while (count < CONTEXT_ACTIVE_WALK_LIMIT && guest_range_is_ram(link, CONTEXT_THREAD_LINK + 4)) {
        found[count++] = link;
        link = guest_read32(link + CONTEXT_THREAD_LINK);
    }
    return count;
}

static bool context_is_listed(uint32_t address, const uint32_t *threads, int count) {
    for (int i = 0; i < count; i++) {
        if (threads[i] == address)
            return true;
    }
    return false;
}

// The least recently used context slot whose thread has left the OS's active list; null when none.
static context_slot *context_inactive_victim(void) {
    uint32_t threads[CONTEXT_ACTIVE_WALK_LIMIT];
    int count = context_active_threads(threads);
    context_slot *victim = nullptr;
    for (int i = 0; i < CONTEXT_SLOTS; i++) {
        context_slot *slot = &context.slots[i];
        if (i == context.running || (slot->recorded && slot->by_exception)) // keeps invariant 3
            continue;
        if (context_is_listed(slot->address, threads, count))
            continue;
        if (!victim || slot->last_use < victim->last_use)
            victim = slot;
    }
    return victim;
}

static context_slot *context_least_recent_jump(void) {
    context_slot *victim = nullptr;
    for (int i = CONTEXT_SLOTS; i < CONTEXT_ALL_SLOTS; i++) {
        context_slot *slot = &context.slots[i];
        if (i != context.running && (!victim || slot->last_use < victim->last_use))
            victim = slot;
    }
    return victim;
}

// The first slot of [first, end) that holds the address, else the first free one (claimed); null
// when the range is full.
static context_slot *context_find_or_claim(uint32_t address, int first, int end) {
    context_slot *free_slot = nullptr;
    for (int i = first; i < end; i++) {
        context_slot *slot = &context.slots[i];
        if (slot->address == address)
            return slot;
        if (!slot->address && !free_slot)
            free_slot = slot;
    }
    if (free_slot)
        context_claim(free_slot, address);
    return free_slot;
}

// The slot of a guest context: found, claimed, or taken from a thread that has ended. Stops with
// exit 5 when every slot belongs to a live thread.
static context_slot *slot_for(uint32_t address) {
    context_slot *slot = context_find_or_claim(address, 0, CONTEXT_SLOTS);
    if (!slot) {
        slot = context_inactive_victim();
        if (!slot)
            stop_now(STOP_CONTEXTS, "too many thread contexts\n");
        if (context.reuse_messages < CONTEXT_REUSE_MESSAGES) {
            context.reuse_messages++;
            fprintf(stderr, "threads: context %08x isn't in use any more, its slot goes to %08x\n", slot->address, address);
        }
        context_claim(slot, address);
    }
    slot->last_use = ++context.uses;
    return slot;
}

// The slot of a jump buffer. A full table gives up its least recently used buffer: a longjmp to that
// buffer later starts afresh at the buffer's LR instead of resuming.
static context_slot *context_jump_slot_for(uint32_t address) {
    context_slot *slot = context_find_or_claim(address, CONTEXT_SLOTS, CONTEXT_ALL_SLOTS);
    if (!slot) {
        slot = context_least_recent_jump();
        context_claim(slot, address);
    }
    slot->last_use = ++context.uses;
    return slot;
}

// ---- history ----

static void context_note(const char *kind, uint32_t address, uint32_t pc) {
    const processor_state *state = cpu();
    context_event *event = &context.history[context.history_count++ % CONTEXT_HISTORY];
    *event = {kind, address, pc, state->gpr[1], state->lr};
}

void print_history(void) {
    uint32_t count = context.history_count < CONTEXT_HISTORY ? context.history_count : CONTEXT_HISTORY;
    for (uint32_t i = context.history_count - count; i < context.history_count; i++) {
        const context_event *event = &context.history[i % CONTEXT_HISTORY];
        fprintf(stderr, "  %-9s context %08x pc %08x stack %08x link %08x\n", event->kind, event->address, event->pc,
                event->r1, event->lr);
    }
}

// ---- guest registers and the context record ----

static uint32_t context_cr_get(const processor_state *state) {
    uint32_t cr = 0;
    for (int i = 0; i < 8; i++)
        cr = cr << 4 | (state->cr[i] & 0xF);
    return cr;
}

static void context_cr_set(processor_state *state, uint32_t cr) {
    for (int i = 0; i < 8; i++)
        state->cr[i] = (uint8_t)(cr >> (28 - 4 * i) & 0xF);
}

static uint32_t context_xer_get(const processor_state *state) {
    return state->xer_so << 31 | state->xer_ov << 30 | state->xer_ca << 29 | (state->xer_rest & 0xFF7F);
}

static void context_xer_set(processor_state *state, uint32_t xer) {
    state->xer_so = xer >> 31 & 1;
    state->xer_ov = xer >> 30 & 1;
    state->xer_ca = xer >> 29 & 1;
    state->xer_rest = xer & 0xFF7F;
}

static uint64_t context_bits_of(double value) {
    uint64_t bits;
    memcpy(&bits, &value, sizeof bits);
    return bits;
}

static double context_double_of(uint64_t bits) {
    double value;
    memcpy(&value, &bits, sizeof value);
    return value;
}

// Writes the guest registers into the context record at `address`, with SRR0 = pc.
static void write_registers(uint32_t address, uint32_t pc) {
    const processor_state *state = cpu();
    for (uint32_t i = 0; i < 32; i++) {
        guest_write32(address + CONTEXT_GPRS + 4 * i, state->gpr[i]);
        guest_write64(address + CONTEXT_FPRS + 8 * i, context_bits_of(state->fpr[i]));
        guest_write64(address + CONTEXT_PS1 + 8 * i, context_bits_of(state->ps1[i]));
    }
    guest_write32(address + CONTEXT_CR, context_cr_get(state));
    guest_write32(address + CONTEXT_LR, state->lr);
    guest_write32(address + CONTEXT_CTR, state->ctr);
    guest_write32(address + CONTEXT_XER, context_xer_get(state));
    guest_write32(address + CONTEXT_SRR0, pc);
    guest_write32(address + CONTEXT_SRR1, state->msr);
    for (uint32_t i = 0; i < 8; i++)
        guest_write32(address + CONTEXT_GQRS + 4 * i, state->spr[SPR_GQR0 + i]);
}

static void context_read_registers(uint32_t address) {
    processor_state *state = cpu();
    for (uint32_t i = 0; i < 32; i++) {
        state->gpr[i] = guest_read32(address + CONTEXT_GPRS + 4 * i);
        state->fpr[i] = context_double_of(guest_read64(address + CONTEXT_FPRS + 8 * i));
        state->ps1[i] = context_double_of(guest_read64(address + CONTEXT_PS1 + 8 * i));
    }
    context_cr_set(state, guest_read32(address + CONTEXT_CR));
    state->lr = guest_read32(address + CONTEXT_LR);
    state->ctr = guest_read32(address + CONTEXT_CTR);
    context_xer_set(state, guest_read32(address + CONTEXT_XER));
    state->msr = guest_read32(address + CONTEXT_SRR1);
    for (uint32_t i = 0; i < 8; i++)
        state->spr[SPR_GQR0 + i] = guest_read32(address + CONTEXT_GQRS + 4 * i);
}

static void context_set_state_bits(uint32_t address, uint16_t set, uint16_t clear) {
    uint16_t value = guest_read16(address + CONTEXT_STATE);
    guest_write16(address + CONTEXT_STATE, (uint16_t)((value | set) & ~clear));
}

// ---- starting afresh ----

static bool context_tracing(void) {
    if (context.trace_threads < 0)
        context.trace_threads = getenv("TRACE_THREADS") != nullptr;
    return context.trace_threads;
}

// The first function on every fresh stack. A guest thread's return address is its exit routine, so
// a thread that returns runs that, for as long as it keeps returning.
[[noreturn]] static void thread_start(void) {
    context_sanitizer_arrived();
    context_release_doomed();
    processor_state *state = cpu();
    if (context_tracing())
        fprintf(stderr, "thread starts at %08x, stack %08x, link %08x\n", context.start_pc, state->gpr[1], state->lr);
    dispatch(context.start_pc);
    if (context_tracing())
        fprintf(stderr, "thread from %08x returned, link %08x\n", context.start_pc, state->lr);
    for (;;)
        dispatch(state->lr);
}

// Runs the slot's context from `pc` on a new host stack; its old continuation is forgotten.
[[noreturn]] static void start_fresh(context_slot *slot, uint32_t pc) {
    context_forget_continuation(slot);
    int stack = context_stack_open();
    context.start_pc = pc;
    slot->pc = 0;
    interpreter_frames_restore(nullptr); // none of them lives on the new stack
    int left = context.running_stack;
    context.running = context_index_of(slot);
    context.running_stack = stack; // the reference context_stack_open gave
    context_stack_leave(left);
    uint64_t top = (uint64_t)(uintptr_t)(context.stacks[stack].base + CONTEXT_STACK_BYTES);
    context_sanitizer_leave(stack);
    context_start_on_stack(top, thread_start);
}

[[noreturn]] static void context_resume_slot(context_slot *slot) {
    slot->resumed = true;
    context_run_on(slot->owner, slot->continuation_stack);
    interpreter_frames_restore(slot->interpreter_frames);
    context_sanitizer_leave(slot->continuation_stack);
    context_resume(&slot->continuation, CONTEXT_ARRIVED);
}

// ---- contexts ----

void context_save_body(void) {
    context_continuation capture = context_entry_capture;
    context_release_doomed();
    processor_state *state = cpu();
    uint32_t address = state->gpr[3];
    state->gpr[3] = 1; // what the save returns when the context is loaded again
    write_registers(address, state->lr);
    state->gpr[3] = address;
    context_note("save", address, state->lr);
    context_slot *slot = slot_for(address);
    slot->pc = state->lr;
    slot->r1 = state->gpr[1];
    context_record(slot, &capture, false);
    state->gpr[3] = 0;
}

void load_context(void) {
    context_release_doomed();
    processor_state *state = cpu();
    uint32_t address = state->gpr[3];
    uint32_t pc = guest_read32(address + CONTEXT_SRR0);
    if (pc == 0) {
        fprintf(stderr, "stop: context %08x has no start address (called from %08x)\n", address, state->lr);
        print_history();
        stop_quietly(STOP_CONTEXTS);
    }
    context_note("load", address, pc);
    context_read_registers(address);
    if (state->msr & MSR_EE)
        interrupts_turned_on_soon();
    context_set_state_bits(address, 0, CONTEXT_STATE_EXCEPTION);
    context_slot *slot = slot_for(address);
    if (slot->recorded && slot->pc == pc && slot->r1 == state->gpr[1]) // keeps invariant 1
        context_resume_slot(slot);
    start_fresh(slot, pc);
}

void enter_exception(int kind, uint32_t handler) {
    context_release_doomed();
    processor_state *state = cpu();
    uint32_t address = guest_read32(CONTEXT_CURRENT_ADDR);
    // Keeps invariant 4: after 0xFFFFFFFC the markers start over instead of wrapping to code addresses.
    context.marker = context.marker >= CONTEXT_MARKER_LAST ? CONTEXT_MARKER_FIRST : context.marker + 4;
    uint32_t marker = context.marker;
    context_note(kind == CONTEXT_EXCEPTION_DECREMENTER ? "timer" : "external", address, marker);
    write_registers(address, marker);
    context_set_state_bits(address, CONTEXT_STATE_EXCEPTION, 0);
    context_slot *slot = slot_for(address);
    slot->pc = marker;
    slot->r1 = state->gpr[1];
    context_record(slot, nullptr, true);
    if (context_capture(&slot->continuation) != 0)
        return; // the context was loaded again: its registers are in place
    state->gpr[3] = (uint32_t)kind;
    state->gpr[4] = address;
    state->msr &= ~MSR_EE;
    // The handler's code must never unwind into the interrupted code: the poll is still under way.
    interpreter_frames_restore(nullptr);
    dispatch(handler);
    stop_now(STOP_HANDLER_RETURNED, "exception handler %08x returned\n", handler);
}

// ---- jump buffers ----

// Quantized single stores and loads through a GQR, as psq_st/psq_l do: type 4 u8, 5 u16, 6 s8,
// 7 s16, anything else a float; the scale is a signed 6-bit power of two.
static int context_quantized_bytes(uint32_t type) { return type < 4 ? 4 : (type & 1) ? 2 : 1; }

static double context_scale(uint32_t gqr_scale) {
    int exponent = (int)(gqr_scale & 0x3F);
    if (exponent >= 32)
        exponent -= 64;
    return ldexp(1.0, exponent);
}

static double context_clamp(double value, double low, double high) { return value < low ? low : value > high ? high : value; }

static uint32_t context_store_quantized(uint32_t address, double value, uint32_t gqr) {
    uint32_t type = gqr & 7;
    double scaled = value * context_scale(gqr >> 8);
    switch (type) {
    case 4: guest_write8(address, (uint8_t)context_clamp(scaled, 0, 255)); break;
    case 5: guest_write16(address, (uint16_t)context_clamp(scaled, 0, 65535)); break;
    case 6: guest_write8(address, (uint8_t)(int8_t)context_clamp(scaled, -128, 127)); break;
    case 7: guest_write16(address, (uint16_t)(int16_t)context_clamp(scaled, -32768, 32767)); break;
    default: {
        float single = (float)value;
        uint32_t bits;
        memcpy(&bits, &single, sizeof bits);
        guest_write32(address, bits);
    }
    }
    return (uint32_t)context_quantized_bytes(type);
}

static double context_load_quantized(uint32_t address, uint32_t gqr, uint32_t *bytes) {
    uint32_t type = gqr >> 16 & 7;
    *bytes = (uint32_t)context_quantized_bytes(type);
    double unscale = 1.0 / context_scale(gqr >> 24);
    switch (type) {
    case 4: return guest_read8(address) * unscale;
    case 5: return guest_read16(address) * unscale;
    case 6: return (int8_t)guest_read8(address) * unscale;
    case 7: return (int16_t)guest_read16(address) * unscale;
    default: {
        uint32_t bits = guest_read32(address);
        float single;
        memcpy(&single, &bits, sizeof single);
        return single;
    }
    }
}

static void context_write_jump_buffer(uint32_t buffer, const context_jump_layout *layout) {
    const processor_state *state = cpu();
    guest_write32(buffer + CONTEXT_JUMP_LR, state->lr);
    guest_write32(buffer + CONTEXT_JUMP_CR, context_cr_get(state));
    guest_write32(buffer + CONTEXT_JUMP_R1, state->gpr[1]);
    guest_write32(buffer + CONTEXT_JUMP_R2, state->gpr[2]);
    for (uint32_t i = 0; i < 19; i++)
        guest_write32(buffer + CONTEXT_JUMP_R13 + 4 * i, state->gpr[13 + i]);
    uint32_t gqr0 = state->spr[SPR_GQR0];
    for (uint32_t i = 0; i < 18; i++) {
        uint32_t entry = buffer + CONTEXT_JUMP_FPRS + layout->stride * i;
        guest_write64(entry, context_bits_of(state->fpr[14 + i]));
        if (layout->paired) {
            uint32_t used = context_store_quantized(entry + 8, state->fpr[14 + i], gqr0);
            context_store_quantized(entry + 8 + used, state->ps1[14 + i], gqr0);
        }
    }
    guest_write32(buffer + layout->fpscr_offset, CONTEXT_JUMP_FPSCR_HIGH);
    guest_write32(buffer + layout->fpscr_offset + 4, state->fpscr);
}

// FPSCR as written by mtfsf: the reserved bit cleared, VX and FEX derived again.
static uint32_t context_fpscr_with_summaries(uint32_t fpscr) {
    fpscr &= ~0x800u;
    fpscr = (fpscr & 0x01F80700u) ? fpscr | 0x20000000u : fpscr & ~0x20000000u;
    uint32_t exceptions = fpscr >> 25 & 0x1F; // VX OX UX ZX XX
    uint32_t enables = fpscr >> 3 & 0x1F;     // VE OE UE ZE XE
    return (exceptions & enables) ? fpscr | 0x40000000u : fpscr & ~0x40000000u;
}

static void context_read_jump_buffer(uint32_t buffer, const context_jump_layout *layout) {
    processor_state *state = cpu();
    state->lr = guest_read32(buffer + CONTEXT_JUMP_LR);
    context_cr_set(state, guest_read32(buffer + CONTEXT_JUMP_CR));
    state->gpr[1] = guest_read32(buffer + CONTEXT_JUMP_R1);
    state->gpr[2] = guest_read32(buffer + CONTEXT_JUMP_R2);
    for (uint32_t i = 0; i < 19; i++)
        state->gpr[13 + i] = guest_read32(buffer + CONTEXT_JUMP_R13 + 4 * i);
    uint32_t gqr0 = state->spr[SPR_GQR0];
    for (uint32_t i = 0; i < 18; i++) {
        uint32_t entry = buffer + CONTEXT_JUMP_FPRS + layout->stride * i;
        state->fpr[14 + i] = context_double_of(guest_read64(entry));
        state->ps1[14 + i] = state->fpr[14 + i];
        if (layout->paired) {
            uint32_t used = 0, ignored = 0;
            state->fpr[14 + i] = context_load_quantized(entry + 8, gqr0, &used);
            state->ps1[14 + i] = context_load_quantized(entry + 8 + used, gqr0, &ignored);
        }
    }
    uint32_t old_fpscr = state->fpscr;
    state->fpscr = context_fpscr_with_summaries(guest_read32(buffer + layout->fpscr_offset + 4));
    if ((old_fpscr ^ state->fpscr) & 7) // RN or NI changed
        fpscr_mode_changed(state->fpscr);
}

static void context_setjmp(const context_jump_layout *layout) {
    context_continuation capture = context_entry_capture;
    context_release_doomed();
    processor_state *state = cpu();
    uint32_t buffer = state->gpr[3];
    context_write_jump_buffer(buffer, layout);
    context_note("setjmp", buffer, state->lr);
    context_slot *slot = context_jump_slot_for(buffer);
    slot->pc = state->lr;
    slot->r1 = state->gpr[1];
    context_record(slot, &capture, false);
    state->gpr[3] = 0;
}

[[noreturn]] static void context_longjmp(const context_jump_layout *layout) {
    context_release_doomed();
    processor_state *state = cpu();
    uint32_t buffer = state->gpr[3];
    uint32_t value = state->gpr[4];
    context_read_jump_buffer(buffer, layout);
    state->gpr[3] = value ? value : 1;
    context_note("longjmp", buffer, state->lr);
    context_slot *slot = context_jump_slot_for(buffer);
    if (slot->recorded && !slot->by_exception && slot->pc == state->lr && slot->r1 == state->gpr[1])
        context_resume_slot(slot);
    start_fresh(slot, state->lr); // the code after the setjmp runs on a new host stack
}

void context_setjmp_paired_body(void) { context_setjmp(&CONTEXT_JUMP_PAIRED); }
void context_setjmp_plain_body(void) { context_setjmp(&CONTEXT_JUMP_PLAIN); }
void guest_longjmp(void) { context_longjmp(&CONTEXT_JUMP_PAIRED); }
void guest_longjmp_plain(void) { context_longjmp(&CONTEXT_JUMP_PLAIN); }

// ---- module ----

void context_init(void) {
    context_shutdown();
    context_reset();
}

void context_shutdown(void) {
    for (int i = 0; i < CONTEXT_STACKS; i++) {
        if (context.stacks[i].base && i != context.running_stack)
            context_stack_close(i);
    }
    context_reset();
}

int context_debug_stack_count(void) {
    int count = 0;
    for (const context_host_stack &stack : context.stacks)
        count += stack.base != nullptr;
    return count;
}

int context_debug_slot_of(uint32_t address) {
    for (int i = 0; i < CONTEXT_ALL_SLOTS; i++) {
        if (context.slots[i].address == address)
            return i;
    }
    return CONTEXT_NONE;
}

void context_debug_set_marker(uint32_t marker) { context.marker = marker; }
