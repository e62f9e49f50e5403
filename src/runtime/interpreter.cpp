// The interpreter: guest code with no native translation.
//
// `dispatch` sends here every address that has no native function. The interpreter runs the
// processor's instructions one at a time directly on the processor state, and leaves as soon as
// control reaches native code, so interpreted stretches stay short. It shares the processor state,
// the memory rules and the services with translated code, so either may call the other.
//
// This module owns the fetch-execute loop and the opcode tables. The instructions themselves live
// in the interpreter_* modules (integer, memory, system, float, paired), each listing its
// instructions in one const table of interpreter_op; interpreter_init builds from those lists:
//   - `slots`: one entry per (primary opcode, low 11 bits) for the five opcode groups (4, 19, 31,
//     59, 63) and one entry per primary opcode for the rest. An entry holds the handler and the
//     bits that must have fixed values (reserved fields, bit 0); `groups` gives each primary
//     opcode its base and the low-bit mask: decoding a word is one table lookup.
//   - `names`: the instruction each entry decodes as, for interpreter_name. Naming and execution
//     read the same entries, so the name says exactly what the loop would do with the word.
//
// The loop (`interpret`): on entry it charges the work budget and records r1 and LR. Code is
// decoded once into blocks: a run of straight-line steps (handler, argument and word) from a start
// address, usually ending at a branch. A block is decoded when its start is first reached, after
// the fetch check (word-aligned, cached segment, MEM1 or MEM2), and then each of its steps costs
// one compare with the word in memory and one indirect call. A step's argument is its address,
// or, for the forms interpreter_integer_specialise offers (rlwinm's mask, li's value), what the
// instruction would otherwise work out each time it runs. When the title library counts its work,
// the budget drops by one per instruction run. Branches (primary 16, 18 and bclr, bcctr, rfi of
// 19) are the loop's own, and follow the processor exactly, whatever host frames the interpreter
// holds:
//   - a taken branch with LK is a call: LR = next. bl to next and bcl 20,31 to anywhere only read
//     the PC (libgcc's trampolines use the second), so they just go on at the target. A call to
//     code with no native function (after dispatch's later steps: physical twins, modules, the
//     apploader) goes on in this same loop, charged once; a call to native code is a nested host
//     call, after which the loop goes on at next;
//   - bclr, bcctr and rfi without LK return from `interpret` when their target and LR are the entry
//     LR (the guest went back to the host caller); otherwise they jump, first leaving frames when r1
//     is above the entry r1 (invariant 7);
//   - every other taken branch is a jump: when the target has native code and LR is still the
//     entry LR, the native code finishes the function, so the loop leaves by calling `dispatch`;
//     with another LR the native code is called and the loop goes on where it returned (LR).
//     Otherwise the loop goes on at the target, charging the budget on backward jumps.
// So one `interpret` frame runs a whole tree of interpreted calls, and host frames pile up only
// where native code and interpreted code call each other.
// b and bc without LK have fixed targets, worked out when the block is built along with the kind
// of test (none, CTR only as in bdnz, or the general one). Native lookups of jump targets are
// cheap: the code slot is read afresh, and the function table's answer (for MEM2, uncached and
// physical addresses, or an empty slot) is cached, "none" included, in the block for fixed
// targets and in a small table for the others, so a loop does not search the function table
// each turn.
//
// Invariants:
//   1. After interpreter_init every slot has a handler: an instruction's or interpreter_unknown;
//      every entry point builds the tables first if nothing has.
//   2. No two instructions claim one slot (asserted while building).
//   3. The native cache and a block's `target_none_under` hold function-table answers for the
//      title they were filled under; the title's function table never changes while the title is
//      current. Code slots, which do change as modules come and go, are always read afresh.
//   4. A block's steps are the decoding of the words at start, start + 4, ... as they were when
//      it was built; before each step runs, the word in memory is compared with the one decoded,
//      and a block whose code was rewritten is decoded again from that step. A block never
//      extends past the end of the region (MEM1, MEM2) it starts in.
//   5. The only straight-line instruction that can run guest code is mtmsr (turning interrupts on
//      may take one at once); hardware and IOS devices never call dispatch from a register access.
//      So mtmsr ends its block, and the loop looks at `generation` once per block: a change means
//      a nested call built blocks, and this block's fields are read no further.
//   6. `interpreter.frames` chains the frames of `interpret` on the running host stack, innermost
//      first; a frame further out is always inside interpreter_run_native (its loop called the
//      native code that led to the frames inside it). Context switches keep the chain with every
//      continuation; a new host stack and an exception handler start with an empty one.
//   7. Host frames are abandoned only when the guest has left them: a register branch with r1
//      above the current frame's entry r1 unwinds to the innermost frame further out whose host
//      caller it returns to (target and LR are that frame's entry LR: the frame returns), or whose
//      code it is back in (r1 is the stack frame that frame's loop called native code from, or a
//      caller's frame along the back chain: the frame goes on at the target). The native code and
//      frames inside are skipped, as the processor skips the guest frames a longjmp leaves. Where
//      no frame qualifies (r1 inside the guest frame of native code between two frames, or on a
//      stack the guest made itself) the current frame goes on at the target: what the guest runs
//      is right either way, and only host stack is held. Native code that called interpreted code
//      without a guest frame of its own leaves the entry r1 where the caller's was, so a jump back
//      to that r1 stays in the current frame until the guest returns past it.
//
// Names fixed from outside (called by dispatch, translated code and other modules) keep their
// agreed names without the prefix: interpret, interpret_instruction, execute_19, execute_31,
// execute_59, execute_63, execute_paired, execute_quantized, unimplemented.
//
// Threads: guest thread only. The tables are built before the guest thread starts.
#include "runtime/runtime.h"

#include <assert.h>
#include <stdio.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

#define INTERPRETER_GROUP_LOW_BITS 0x7FFu
#define INTERPRETER_GROUP_COUNT 5
#define INTERPRETER_SLOT_COUNT (64 + INTERPRETER_GROUP_COUNT * 2048)
#define INTERPRETER_NATIVE_CACHE_SIZE 1024u
#define INTERPRETER_BLOCK_STEPS 31
#define INTERPRETER_BLOCK_COUNT 4096u
#define INTERPRETER_CACHED_SEGMENT 0x80000000u
#define INTERPRETER_CACHED_SEGMENT_BYTES 0x20000000u
#define INTERPRETER_BO_NO_CTR 0x00800000u   // BO bit 2: leave CTR alone
#define INTERPRETER_BO_CTR_ZERO 0x00400000u // BO bit 3: branch when CTR reaches 0
#define INTERPRETER_BO_NO_COND 0x02000000u  // BO bit 0: ignore the CR bit
#define INTERPRETER_BO_COND_TRUE 0x01000000u // BO bit 1: the CR bit's wanted value
#define INTERPRETER_XO_BCLR 16u
#define INTERPRETER_XO_RFI 50u
#define INTERPRETER_XO_BCCTR 528u
#define INTERPRETER_REPORT_CHAIN 24

struct interpreter_slot {
    interpreter_handler handler;
    uint32_t fixed_mask;  // these bits of the word ...
    uint32_t fixed_value; // ... must equal these, or the word is unknown
};

struct interpreter_group {
    uint32_t base; // first slot of the primary opcode
    uint32_t mask; // low bits that select within it (0 for a primary without a group)
};

// What one call of `interpret` remembers, on its own host stack frame. The frames of the running
// host stack are chained innermost first from `interpreter.frames` (invariant 6).
struct interpreter_frame {
    uint32_t entry_r1;          // r1 on entry: the guest stack above it belongs to the host caller
    uint32_t entry_lr;          // LR on entry (bits 0-1 clear): where the host caller goes on
    uint32_t call_r1;           // r1 when the loop last called native code (valid while `calling`)
    bool calling;               // the loop is inside interpreter_run_native, at `call_point`
    bool unwound_return;        // written by an unwind: the frame returns to its host caller ...
    uint32_t unwound_pc;        // ... or goes on here
    interpreter_frame *outer;   // the next frame out on this host stack; null at the outermost
    context_continuation call_point; // captured by interpreter_run_native, for unwinding to here
};

enum interpreter_outcome {
    INTERPRETER_GO_ON,     // continue at the new pc
    INTERPRETER_RETURN,    // the interpreted function returned
    INTERPRETER_HAND_OVER, // a jump reached native code: leave through dispatch(pc)
    INTERPRETER_NATIVE,    // a fixed jump's target at pc has native code (interpreter_jump_native decides)
};

struct interpreter_native_entry {
    uint32_t key; // address | 1; 0 = empty
    native_function function;
};

// One predecoded instruction of a block: the handler and what it is called with.
struct interpreter_step {
    interpreter_handler handler;
    uint32_t argument;    // the instruction's address, or what a predecoded form takes instead
    uint32_t instruction; // as the handler takes it
    uint32_t raw;         // as guest memory holds it (big-endian), to notice rewritten code
};

// How a block ends: it falls through into the next block, or with a branch the loop handles.
enum interpreter_block_end : uint8_t {
    INTERPRETER_END_FALL,    // no branch: the next block starts at `next`
    INTERPRETER_END_JUMP,    // b, or bc that always branches, without LK: to the fixed `target`
    INTERPRETER_END_BDNZ,    // bc without LK that decrements CTR and branches while it is not 0
    INTERPRETER_END_BC,      // every other bc without LK
    INTERPRETER_END_OTHER,   // every other branch (calls, bclr, bcctr, rfi)
    INTERPRETER_END_UNKNOWN, // a branch word with reserved bits set: the unknown-instruction stop
};

// A run of instructions from `start`: up to INTERPRETER_BLOCK_STEPS that fall through, then
// possibly one branch (steps[straight]), which the loop handles itself. A fixed jump target
// remembers that it has no native code: `target_slot` is its code slot (or an always-empty one),
// read afresh every time, and `target_none_under` the title whose function table answered "none"
// (INTERPRETER_NOT_ASKED until asked), so a loop does not search the table every turn.
struct interpreter_block {
    uint32_t start; // 0 = empty (0 is never fetchable)
    uint16_t straight;
    interpreter_block_end end;
    uint32_t next;   // start + 4 * straight: the branch's address, or where a falling block goes on
    int32_t work;    // the instructions the block runs when it runs whole, for the work budget
    uint32_t target;
    const native_function *target_slot;
    const title_record *target_none_under;
    interpreter_step steps[INTERPRETER_BLOCK_STEPS + 1];
};

#define INTERPRETER_NOT_ASKED (&interpreter_not_asked)

struct interpreter_state {
    // Built by interpreter_init, read-only afterwards.
    interpreter_group groups[64];
    interpreter_slot slots[INTERPRETER_SLOT_COUNT];
    const interpreter_op *names[INTERPRETER_SLOT_COUNT];
    bool ready;
    // The function-table answers for jump targets (invariant 3).
    const title_record *native_title;
    interpreter_native_entry native[INTERPRETER_NATIVE_CACHE_SIZE];
    // Predecoded blocks, direct-mapped by start address (invariant 4), and the number of blocks
    // built so far, which tells a running block that a nested call (an interrupt taken inside an
    // instruction) may have rebuilt it.
    interpreter_block blocks[INTERPRETER_BLOCK_COUNT];
    uint32_t generation;
    // The innermost frame of `interpret` on the running host stack (invariant 6).
    interpreter_frame *frames;
    // The text of the unknown-instruction stop.
    char unknown_text[40];
};

static constinit interpreter_state interpreter = {};

// The code slot of a jump target that has none: never filled.
static const native_function interpreter_no_slot = nullptr;
// A title no function table answered for: a fixed jump target not looked up yet.
static const title_record interpreter_not_asked = {};

// Branches run in the loop itself; interpret_instruction refuses them.
static void interpreter_branch_alone(uint32_t address, uint32_t instruction) {
    char what[48];
    snprintf(what, sizeof what, "branch %08x outside the interpreter's loop", instruction);
    unimplemented(address, what);
}

static const interpreter_op interpreter_branch_op_table[] = {
    {"bc", 16, INTERPRETER_FORM_D, 0, INTERPRETER_BIT0_LK_AA, 0, interpreter_branch_alone},
    {"b", 18, INTERPRETER_FORM_D, 0, INTERPRETER_BIT0_LK_AA, 0, interpreter_branch_alone},
    {"bclr", 19, INTERPRETER_FORM_X, 16, INTERPRETER_BIT0_LK, 0x0000E000, interpreter_branch_alone},
    {"rfi", 19, INTERPRETER_FORM_X, 50, INTERPRETER_BIT0_ZERO, 0x03FFF800, interpreter_branch_alone},
    {"bcctr", 19, INTERPRETER_FORM_X, 528, INTERPRETER_BIT0_LK, 0x0000E000, interpreter_branch_alone},
};
static const interpreter_op_list interpreter_branch_ops = {interpreter_branch_op_table,
                                                           (int)(sizeof interpreter_branch_op_table / sizeof interpreter_branch_op_table[0])};

static const interpreter_op_list *const interpreter_lists[] = {
    &interpreter_branch_ops, &interpreter_integer_ops, &interpreter_memory_ops,
    &interpreter_system_ops, &interpreter_float_ops,   &interpreter_paired_ops,
};

// The primary opcodes whose instructions share the opcode with an extended opcode field.
static const uint8_t interpreter_group_primaries[INTERPRETER_GROUP_COUNT] = {4, 19, 31, 59, 63};

// ---- tables ----

static void interpreter_unknown_handler(uint32_t address, uint32_t instruction) {
    interpreter_unknown(address, instruction);
}

// True when the low 11 bits of a word select this op's extended opcode.
static bool interpreter_form_matches(const interpreter_op *op, uint32_t low) {
    switch (op->form) {
    case INTERPRETER_FORM_X: return ((low >> 1) & 0x3FF) == op->extended;
    case INTERPRETER_FORM_XO: return ((low >> 1) & 0x1FF) == op->extended;
    case INTERPRETER_FORM_A: return ((low >> 1) & 0x1F) == op->extended;
    case INTERPRETER_FORM_Q: return ((low >> 1) & 0x3F) == op->extended;
    default: return false;
    }
}

static void interpreter_claim(uint32_t index, const interpreter_op *op) {
    assert(interpreter.names[index] == nullptr && "two instructions claim one opcode");
    interpreter_slot *slot = &interpreter.slots[index];
    slot->handler = op->handler;
    slot->fixed_mask = (op->reserved & ~1u) | op->required;
    slot->fixed_value = op->required;
    if (op->bit0 == INTERPRETER_BIT0_ZERO)
        slot->fixed_mask |= 1;
    interpreter.names[index] = op;
}

static void interpreter_place(const interpreter_op *op) {
    const interpreter_group *group = &interpreter.groups[op->primary];
    if (group->mask == 0) {
        assert(op->form == INTERPRETER_FORM_D);
        interpreter_claim(group->base, op);
        return;
    }
    assert(op->form != INTERPRETER_FORM_D);
    for (uint32_t low = 0; low <= INTERPRETER_GROUP_LOW_BITS; low++) {
        if (interpreter_form_matches(op, low))
            interpreter_claim(group->base + low, op);
    }
}

void interpreter_init(void) {
    memset(&interpreter, 0, sizeof interpreter);
    uint32_t next = 64;
    for (uint32_t primary = 0; primary < 64; primary++)
        interpreter.groups[primary] = {primary, 0};
    for (uint8_t primary : interpreter_group_primaries) {
        interpreter.groups[primary] = {next, INTERPRETER_GROUP_LOW_BITS};
        next += INTERPRETER_GROUP_LOW_BITS + 1;
    }
    assert(next == INTERPRETER_SLOT_COUNT);
    for (const interpreter_op_list *list : interpreter_lists) {
        for (int i = 0; i < list->count; i++)
            interpreter_place(&list->ops[i]);
    }
    for (interpreter_slot &slot : interpreter.slots) {
        if (!slot.handler)
            slot = {interpreter_unknown_handler, 0, 0};
    }
    interpreter_float_init();
    interpreter.ready = true;
}

void interpreter_shutdown(void) { memset(&interpreter, 0, sizeof interpreter); }

// Start-up builds the tables before the guest thread runs; a caller that reaches the interpreter
// without that (a tool, a test of another module) gets them built on first use.
static inline void interpreter_make_ready(void) {
    if (__builtin_expect(!interpreter.ready, 0))
        interpreter_init();
}

static inline uint32_t interpreter_slot_index(uint32_t instruction) {
    const interpreter_group *group = &interpreter.groups[instruction >> 26];
    return group->base + (instruction & group->mask);
}

// The slot of a word, or the unknown handler's when its fixed bits are wrong.
static inline const interpreter_slot *interpreter_decode(uint32_t instruction) {
    static const interpreter_slot unknown = {interpreter_unknown_handler, 0, 0};
    const interpreter_slot *slot = &interpreter.slots[interpreter_slot_index(instruction)];
    return (instruction & slot->fixed_mask) == slot->fixed_value ? slot : &unknown;
}

const char *interpreter_name(uint32_t instruction, char *buffer, size_t size) {
    interpreter_make_ready();
    uint32_t index = interpreter_slot_index(instruction);
    const interpreter_op *op = interpreter.names[index];
    const interpreter_slot *slot = &interpreter.slots[index];
    if (!op || (instruction & slot->fixed_mask) != slot->fixed_value) {
        snprintf(buffer, size, "unknown");
        return buffer;
    }
    bool oe = op->form == INTERPRETER_FORM_XO && interpreter_has_oe(instruction);
    bool rc = op->bit0 == INTERPRETER_BIT0_RC && (instruction & 1);
    bool lk = (op->bit0 == INTERPRETER_BIT0_LK || op->bit0 == INTERPRETER_BIT0_LK_AA) && (instruction & 1);
    bool aa = op->bit0 == INTERPRETER_BIT0_LK_AA && (instruction & 2);
    snprintf(buffer, size, "%s%s%s%s%s", op->name, oe ? "o" : "", lk ? "l" : "", aa ? "a" : "", rc ? "." : "");
    return buffer;
}

// ---- executing one instruction ----

void interpret_instruction(uint32_t address, uint32_t instruction) {
    interpreter_make_ready();
    interpreter_decode(instruction)->handler(address, instruction);
}

// The groups, for callers that know the primary opcode already.
static void interpreter_execute_group(uint32_t address, uint32_t instruction, uint32_t primary) {
    if (instruction >> 26 != primary)
        interpreter_unknown(address, instruction);
    interpret_instruction(address, instruction);
}

void execute_19(uint32_t address, uint32_t instruction) { interpreter_execute_group(address, instruction, 19); }
void execute_31(uint32_t address, uint32_t instruction) { interpreter_execute_group(address, instruction, 31); }
void execute_59(uint32_t address, uint32_t instruction) { interpreter_execute_group(address, instruction, 59); }
void execute_63(uint32_t address, uint32_t instruction) { interpreter_execute_group(address, instruction, 63); }
void execute_paired(uint32_t address, uint32_t instruction) { interpreter_execute_group(address, instruction, 4); }

// The quantized loads and stores with a displacement (psq_l, psq_lu, psq_st, psq_stu).
void execute_quantized(uint32_t address, uint32_t instruction) {
    uint32_t primary = instruction >> 26;
    if (primary != 56 && primary != 57 && primary != 60 && primary != 61)
        interpreter_unknown(address, instruction);
    interpret_instruction(address, instruction);
}

// ---- stops ----

void unimplemented(uint32_t address, const char *what) {
    stop_now(STOP_UNIMPLEMENTED, "%s at %08x, return address %08x\n", what, address, cpu()->lr);
}

void interpreter_unknown(uint32_t address, uint32_t instruction) {
    snprintf(interpreter.unknown_text, sizeof interpreter.unknown_text, "unknown instruction %08x", instruction);
    unimplemented(address, interpreter.unknown_text);
}

// Sixteen words at a guest address, when it is RAM with 64 bytes to spare.
static bool interpreter_report_words(uint32_t address) {
    if (!guest_range_is_ram(address, 64))
        return false;
    fprintf(stderr, "  at %08x:", address);
    for (uint32_t i = 0; i < 16; i++)
        fprintf(stderr, " %08x", guest_read32(address + 4 * i));
    fputc('\n', stderr);
    return true;
}

// The saved return addresses of the guest's stack frames, from r1's back chain.
static void interpreter_report_chain(void) {
    fputs("  called from", stderr);
    uint32_t frame = cpu()->gpr[1];
    for (int i = 0; i < INTERPRETER_REPORT_CHAIN; i++) {
        if (!guest_range_is_ram(frame, 8))
            break;
        uint32_t link = guest_read32(frame);
        if (link == 0 || !guest_range_is_ram(link, 8))
            break;
        fprintf(stderr, " %08x", guest_read32(link + 4));
        frame = link;
    }
    fputc('\n', stderr);
}

// The no-code stop: what was running, the registers and the call chain, then exit 4.
[[noreturn]] static void interpreter_no_code(uint32_t pc) {
    processor_state *state = cpu();
    fprintf(stderr, "stop: no code at %08x (return address %08x)\n", pc, state->lr);
    for (int r = 0; r < 32; r += 4)
        fprintf(stderr, "  r%-2d %08x %08x %08x %08x\n", r, state->gpr[r], state->gpr[r + 1], state->gpr[r + 2],
                state->gpr[r + 3]);
    if (interpreter_report_words(state->gpr[3]))
        interpreter_report_words(guest_read32(state->gpr[3]));
    fprintf(stderr, "  ctr %08x\n", state->ctr);
    interpreter_report_chain();
    stop_quietly(STOP_NO_CODE);
}

// ---- branches ----

static inline bool interpreter_can_fetch(uint32_t pc) {
    uint32_t offset = pc - INTERPRETER_CACHED_SEGMENT;
    if (offset >= INTERPRETER_CACHED_SEGMENT_BYTES || (pc & 3))
        return false;
    return offset < GUEST_MEM1_BYTES || (offset & 0x1C000000u) == GUEST_MEM2_OFFSET;
}

static inline void interpreter_charge(void) {
    if (--cpu()->budget < 0)
        poll_interrupts();
}

// translated_at, with the function table's answers cached (invariant 3).
static native_function interpreter_native_at(uint32_t address) {
    uint32_t slot = dispatch_slot_index(address);
    if (slot < DISPATCH_SLOTS && code_slots[slot])
        return translated_at(address);
    if (interpreter.native_title != title) {
        memset(interpreter.native, 0, sizeof interpreter.native);
        interpreter.native_title = title;
    }
    interpreter_native_entry *entry = &interpreter.native[(address >> 2) & (INTERPRETER_NATIVE_CACHE_SIZE - 1)];
    if (entry->key != (address | 1)) {
        entry->key = address | 1;
        entry->function = translated_at(address);
    }
    return entry->function;
}

// Steps 5's condition: CTR and the CR bit as BO asks.
static inline __attribute__((always_inline)) bool interpreter_condition_holds(uint32_t instruction) {
    processor_state *state = cpu();
    if (!(instruction & INTERPRETER_BO_NO_CTR)) {
        state->ctr--;
        if ((state->ctr == 0) != ((instruction & INTERPRETER_BO_CTR_ZERO) != 0))
            return false;
    }
    if (!(instruction & INTERPRETER_BO_NO_COND)) {
        unsigned bit = interpreter_ra(instruction);
        bool set = (state->cr[bit >> 2] & (8u >> (bit & 3))) != 0;
        if (set != ((instruction & INTERPRETER_BO_COND_TRUE) != 0))
            return false;
    }
    return true;
}

// ---- frames: calls into native code, returns and unwinding ----

// Runs native code from the loop of `frame`, recording where an unwind from a frame further in lands
// (invariant 7). True when the native code returned; false when an unwind landed here instead, and
// frame->unwound_return and unwound_pc say how to go on. Never inlined: only this function returns
// twice, so the loop itself keeps its registers.
static __attribute__((noinline)) bool interpreter_run_native(interpreter_frame *frame, native_function function) {
    frame->call_r1 = cpu()->gpr[1];
    frame->calling = true;
    if (context_capture(&frame->call_point) != 0)
        return false;
    function();
    frame->calling = false;
    return true;
}

// Abandons every host frame inside `to` (frames of `interpret` and the native code between them)
// and makes `to`'s call of native code come back as unwound. Nothing in those frames has anything
// left to do: the guest has left the code they were running.
[[noreturn]] static void interpreter_unwind(interpreter_frame *to, bool returns, uint32_t pc) {
    to->unwound_return = returns;
    to->unwound_pc = pc;
    to->calling = false;
    interpreter.frames = to;
#if defined(__SANITIZE_ADDRESS__)
    __asan_handle_no_return();
#endif
    context_resume(&to->call_point, nullptr);
}

#define INTERPRETER_BACK_CHAIN_LINKS 256

// True when `r1` is the stack frame at `from` or one of its callers' frames along the back chain
// (each frame's first word links to its caller's). Stacks switched along the way are followed.
static bool interpreter_in_back_chain(uint32_t from, uint32_t r1) {
    uint32_t link = from;
    for (int i = 0; i < INTERPRETER_BACK_CHAIN_LINKS; i++) {
        if (link == r1)
            return true;
        if (link == 0 || !guest_range_is_ram(link, 4))
            return false;
        link = guest_read32(link);
    }
    return false;
}

// A register branch to `target` with r1 above the current frame's entry r1: the guest left the part
// of its stack this frame runs. Unwinds to the first frame further out whose host caller the guest
// now returns to (LR and the target are that frame's entry LR), or whose own code the guest is back
// in: r1 is one of the frames that were active in that frame's loop when it called native code
// (the stack frame it called from, or a caller's along the back chain). Returns when no frame
// qualifies (r1 lies in a stack frame of native code between two frames, which only that code could
// go on with, or on a stack of the guest's own making): the current frame then goes on at the
// target itself.
static __attribute__((noinline)) void interpreter_leave_frame(const interpreter_frame *frame, uint32_t target) {
    const processor_state *state = cpu();
    uint32_t r1 = state->gpr[1];
    bool returns = (state->lr & ~3u) == target;
    for (interpreter_frame *outer = frame->outer; outer; outer = outer->outer) {
        assert(outer->calling);
        if (returns && target == outer->entry_lr)
            interpreter_unwind(outer, true, target);
        if (interpreter_in_back_chain(outer->call_r1, r1))
            interpreter_unwind(outer, false, target);
    }
}

// How the loop goes on after an unwind landed in its call of native code.
static interpreter_outcome interpreter_unwound(const interpreter_frame *frame, uint32_t *next_pc) {
    *next_pc = frame->unwound_pc;
    return frame->unwound_return ? INTERPRETER_RETURN : INTERPRETER_GO_ON;
}

// A jump without LK to native code. While LR is still the return address the host caller gave this
// frame, the native code finishes the function and returns there: hand over. Otherwise it returns to
// LR inside code this frame runs: call it, and go on where it returned to.
static __attribute__((noinline)) interpreter_outcome interpreter_jump_native(interpreter_frame *frame,
                                                                           native_function function,
                                                                           uint32_t target, uint32_t *next_pc) {
    *next_pc = target;
    if ((cpu()->lr & ~3u) == frame->entry_lr)
        return INTERPRETER_HAND_OVER;
    if (!interpreter_run_native(frame, function))
        return interpreter_unwound(frame, next_pc);
    *next_pc = cpu()->lr & ~3u;
    return *next_pc == frame->entry_lr ? INTERPRETER_RETURN : INTERPRETER_GO_ON;
}

// A taken jump without LK to `target`: native code is entered as above; otherwise the loop goes on
// there, charging the budget when the jump goes backwards.
static interpreter_outcome interpreter_jump_to(interpreter_frame *frame, uint32_t pc, uint32_t target,
                                               uint32_t *next_pc) {
    native_function function = interpreter_native_at(target);
    if (function)
        return interpreter_jump_native(frame, function, target, next_pc);
    *next_pc = target;
    if (target <= pc)
        interpreter_charge();
    return INTERPRETER_GO_ON;
}

// bclr, bcctr or rfi without LK. Returns from `interpret` when the guest goes back to the host
// caller (target and LR are the entry LR); leaves frames when r1 says the guest left this one.
static interpreter_outcome interpreter_register_jump(interpreter_frame *frame, uint32_t pc, uint32_t target,
                                                     uint32_t *next_pc) {
    const processor_state *state = cpu();
    if (target == frame->entry_lr && (state->lr & ~3u) == target)
        return INTERPRETER_RETURN;
    if (state->gpr[1] > frame->entry_r1 && frame->outer)
        interpreter_leave_frame(frame, target);
    return interpreter_jump_to(frame, pc, target, next_pc);
}

#define INTERPRETER_READ_PC_MASK 0xFFFF0001u
#define INTERPRETER_READ_PC 0x429F0001u // bcl 20,31,X: branch always, with link, only to read the PC

// A taken branch with LK: LR = next. bl to the next instruction and bcl 20,31 to anywhere only read
// the PC: they set LR and go on at the target. Interpreted code is called in this same loop (one
// budget charge, as for entering `interpret`); native code is called, and the loop goes on at next
// when it returns.
static interpreter_outcome interpreter_call(interpreter_frame *frame, uint32_t pc, uint32_t instruction,
                                            uint32_t target, uint32_t *next_pc) {
    uint32_t next = pc + 4;
    cpu()->lr = next;
    if (target == next) {
        *next_pc = next;
        return INTERPRETER_GO_ON;
    }
    if ((instruction & INTERPRETER_READ_PC_MASK) == INTERPRETER_READ_PC)
        return interpreter_jump_to(frame, pc, target, next_pc);
    native_function function = interpreter_native_at(target);
    if (!function)
        function = dispatch_find_untranslated(&target);
    if (function) {
        if (!interpreter_run_native(frame, function))
            return interpreter_unwound(frame, next_pc);
        // Written only now: a context save returns a second time into this same host frame after
        // later calls reused the memory below it; `next` lives in a register the save captured.
        *next_pc = next;
        return INTERPRETER_GO_ON;
    }
    interpreter_charge();
    *next_pc = target;
    return INTERPRETER_GO_ON;
}

// ---- branches ----

// The target of b (primary 18) or bc (16) at `pc`: the displacement, relative unless AA is set.
static inline uint32_t interpreter_fixed_target(uint32_t pc, uint32_t instruction) {
    int32_t displacement = instruction >> 26 == 18 ? (int32_t)(instruction << 6) >> 6 & ~3
                                                   : (int32_t)(int16_t)(instruction & 0xFFFC);
    return (uint32_t)displacement + ((instruction & 2) ? 0 : pc);
}

static interpreter_outcome interpreter_return_from_interrupt(interpreter_frame *frame, uint32_t pc,
                                                             uint32_t *next_pc) {
    processor_state *state = cpu();
    uint32_t target = state->spr[SPR_SRR0] & ~3u;
    state->msr = state->spr[SPR_SRR1];
    return interpreter_register_jump(frame, pc, target, next_pc);
}

// The native code of a block's fixed jump target, or null. The target's code slot is read every
// time; the function table's "none" is remembered in the block (invariant 3).
static inline native_function interpreter_target_native(interpreter_block *block) {
    if (!*block->target_slot && block->target_none_under == title)
        return nullptr;
    native_function function = interpreter_native_at(block->target);
    if (!function)
        block->target_none_under = title;
    return function;
}

// A taken b or bc without LK at the end of `block`, to the target worked out when it was built.
// INTERPRETER_NATIVE when the target has native code: the loop then enters it through
// interpreter_jump_native, out of this hot path.
static inline __attribute__((always_inline)) interpreter_outcome interpreter_jump(interpreter_block *block,
                                                                                uint32_t *next_pc) {
    uint32_t pc = block->next;
    uint32_t target = block->target;
    *next_pc = target;
    if (interpreter_target_native(block))
        return INTERPRETER_NATIVE;
    if (target <= pc)
        interpreter_charge(); // may run guest code, which may rebuild `block`: it is not read again
    return INTERPRETER_GO_ON;
}

// The branches the loop handles itself: bc (16), b (18), and bclr, bcctr and rfi (19).
static interpreter_outcome interpreter_flow(interpreter_frame *frame, uint32_t pc, uint32_t instruction,
                                            uint32_t *next_pc) {
    uint32_t primary = instruction >> 26;
    uint32_t extended = (instruction >> 1) & 0x3FF;
    if (primary == 19 && extended == INTERPRETER_XO_RFI)
        return interpreter_return_from_interrupt(frame, pc, next_pc);
    // The targets in LR and CTR as the instruction found them, before the link or a decrement.
    uint32_t target = primary != 19                       ? interpreter_fixed_target(pc, instruction)
                      : extended == INTERPRETER_XO_BCLR ? cpu()->lr & ~3u
                                                          : cpu()->ctr & ~3u;
    if (primary != 18 && !interpreter_condition_holds(instruction)) {
        *next_pc = pc + 4;
        return INTERPRETER_GO_ON;
    }
    if (instruction & 1)
        return interpreter_call(frame, pc, instruction, target, next_pc);
    if (primary == 19)
        return interpreter_register_jump(frame, pc, target, next_pc);
    return interpreter_jump_to(frame, pc, target, next_pc);
}

// ---- blocks ----

#define INTERPRETER_MTMSR_MASK 0xFC0007FEu
#define INTERPRETER_MTMSR 0x7C000124u // primary 31, extended 146

static inline bool interpreter_is_branch(uint32_t instruction) {
    uint32_t primary = instruction >> 26;
    if (primary == 16 || primary == 18)
        return true;
    uint32_t extended = (instruction >> 1) & 0x3FF;
    return primary == 19 && (extended == INTERPRETER_XO_BCLR || extended == INTERPRETER_XO_BCCTR || extended == INTERPRETER_XO_RFI);
}

// Records how a block ends at the branch `instruction` at `pc`, decoded as `handler`.
static void interpreter_note_branch(interpreter_block *block, uint32_t pc, uint32_t instruction,
                                    interpreter_handler handler) {
    uint32_t primary = instruction >> 26;
    block->end = INTERPRETER_END_OTHER;
    if (handler == interpreter_unknown_handler) {
        block->end = INTERPRETER_END_UNKNOWN;
        return;
    }
    if ((primary != 16 && primary != 18) || (instruction & 1))
        return;
    const uint32_t always = INTERPRETER_BO_NO_COND | INTERPRETER_BO_NO_CTR;
    uint32_t bo = instruction & (always | INTERPRETER_BO_CTR_ZERO);
    uint32_t target = interpreter_fixed_target(pc, instruction);
    uint32_t slot = dispatch_slot_index(target);
    block->end = INTERPRETER_END_BC;
    if (primary == 18 || (bo & always) == always)
        block->end = INTERPRETER_END_JUMP;
    else if (bo == INTERPRETER_BO_NO_COND)
        block->end = INTERPRETER_END_BDNZ;
    block->target = target;
    block->target_slot = slot < DISPATCH_SLOTS ? &code_slots[slot] : &interpreter_no_slot;
    block->target_none_under = INTERPRETER_NOT_ASKED;
}

// Decodes a block from `start`, which must be fetchable (invariant 4).
static void interpreter_build(interpreter_block *block, uint32_t start) {
    uint32_t limit_offset = (start - INTERPRETER_CACHED_SEGMENT) < GUEST_MEM1_BYTES
                                ? GUEST_MEM1_BYTES
                                : GUEST_MEM2_OFFSET + GUEST_MEM2_BYTES;
    uint32_t limit = INTERPRETER_CACHED_SEGMENT + limit_offset;
    interpreter.generation++;
    block->start = start;
    block->straight = 0;
    block->end = INTERPRETER_END_FALL;
    for (uint32_t pc = start; pc < limit && block->straight < INTERPRETER_BLOCK_STEPS; pc += 4) {
        uint32_t raw;
        memcpy(&raw, guest_host(pc), 4);
        uint32_t instruction = __builtin_bswap32(raw);
        interpreter_handler handler = interpreter_decode(instruction)->handler;
        uint32_t argument = pc;
        interpreter_integer_specialise(instruction, &handler, &argument);
        block->steps[block->straight] = {handler, argument, instruction, raw};
        if (interpreter_is_branch(instruction)) {
            interpreter_note_branch(block, pc, instruction, handler);
            break;
        }
        block->straight++;
        if ((instruction & INTERPRETER_MTMSR_MASK) == INTERPRETER_MTMSR)
            break; // invariant 5
    }
    block->next = start + 4 * block->straight;
    block->work = block->straight + (block->end != INTERPRETER_END_FALL);
}

static inline interpreter_block *interpreter_block_slot(uint32_t pc) {
    return &interpreter.blocks[(pc >> 2) & (INTERPRETER_BLOCK_COUNT - 1)];
}

static inline interpreter_block *interpreter_block_at(uint32_t pc) {
    interpreter_block *block = interpreter_block_slot(pc);
    if (__builtin_expect(block->start != pc, 0)) {
        if (!interpreter_can_fetch(pc))
            interpreter_no_code(pc);
        interpreter_build(block, pc);
    }
    return block;
}

// Runs a block's straight-line steps. Returns null when every step ran, or the first step whose
// word in memory is no longer the one decoded (invariant 4), which has not run.
static inline const interpreter_step *interpreter_run_straight(const interpreter_block *block) {
    const uint8_t *host = guest_host(block->start); // a block lies in one region, so its words are contiguous
    for (const interpreter_step *step = block->steps, *end = step + block->straight; step != end; step++, host += 4) {
        uint32_t raw;
        memcpy(&raw, host, 4);
        if (__builtin_expect(raw != step->raw, 0))
            return step;
        step->handler(step->argument, step->instruction);
    }
    return nullptr;
}

// ---- the loop ----

void interpret(uint32_t address) {
    interpreter_make_ready();
    interpreter_charge();
    processor_state *state = cpu();
    if (address - INTERPRETER_CACHED_SEGMENT >= INTERPRETER_CACHED_SEGMENT_BYTES)
        interpreter_no_code(address);
    interpreter_frame frame = {};
    frame.entry_r1 = state->gpr[1];
    frame.entry_lr = state->lr & ~3u;
    frame.outer = interpreter.frames;
    interpreter.frames = &frame; // the loop reaches its frame through here (invariant 6), which
                                 // keeps a register free in its hot path
    bool counts_work = title_counts_work != 0;
    uint32_t pc = address;
    for (;;) {
        interpreter_block *block = interpreter_block_at(pc);
        uint32_t generation = interpreter.generation;
        const interpreter_step *rewritten = interpreter_run_straight(block);
        if (__builtin_expect(rewritten != nullptr || interpreter.generation != generation, 0)) {
            // Stopped at rewritten code, or a nested call may have rebuilt the block: go on from
            // where it stopped, reading nothing more of it.
            uint32_t stopped = rewritten ? block->start + 4 * (uint32_t)(rewritten - block->steps) : block->next;
            if (counts_work)
                state->budget -= (int32_t)((stopped - pc) / 4);
            if (rewritten)
                interpreter_build(interpreter_block_slot(stopped), stopped);
            pc = stopped;
            continue;
        }
        if (counts_work)
            state->budget -= block->work;
        pc = block->next;
        if (block->end == INTERPRETER_END_FALL)
            continue;
        const interpreter_step *branch = &block->steps[block->straight];
        uint32_t raw;
        memcpy(&raw, guest_host(pc), 4);
        if (__builtin_expect(raw != branch->raw, 0)) {
            interpreter_build(interpreter_block_slot(pc), pc);
            continue;
        }
        interpreter_outcome outcome;
        switch (block->end) {
        case INTERPRETER_END_BDNZ:
            if (--state->ctr == 0) {
                pc += 4;
                continue;
            }
            outcome = interpreter_jump(block, &pc);
            break;
        case INTERPRETER_END_BC:
            if (!interpreter_condition_holds(branch->instruction)) {
                pc += 4;
                continue;
            }
            outcome = interpreter_jump(block, &pc);
            break;
        case INTERPRETER_END_JUMP: outcome = interpreter_jump(block, &pc); break;
        case INTERPRETER_END_UNKNOWN: interpreter_unknown(pc, branch->instruction);
        default: {
            // Through a copy: the calls beyond take its address, and the loop's pc stays in a register.
            uint32_t to = pc;
            outcome = interpreter_flow(interpreter.frames, pc, branch->instruction, &to);
            pc = to;
            break;
        }
        }
        if (__builtin_expect(outcome == INTERPRETER_GO_ON, 1))
            continue;
        if (outcome == INTERPRETER_NATIVE) {
            uint32_t to = pc;
            outcome = interpreter_jump_native(interpreter.frames, interpreter_native_at(pc), pc, &to);
            pc = to;
            if (outcome == INTERPRETER_GO_ON)
                continue;
        }
        interpreter.frames = interpreter.frames->outer;
        if (outcome == INTERPRETER_HAND_OVER)
            return dispatch(pc);
        return;
    }
}

// ---- frames of other host stacks ----

interpreter_frame *interpreter_frames_top(void) { return interpreter.frames; }

void interpreter_frames_restore(interpreter_frame *innermost) { interpreter.frames = innermost; }
