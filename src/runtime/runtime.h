// The execution runtime: start-up, guest memory and the processor state, the title library and
// dispatch, guest contexts, the interpreter, gap reports, time and interrupts.
//
// This is the chief header of the runtime. It holds, in order: the shared constants (stop codes,
// the fixed host addresses), the shared records (processor state, title and module records), the
// inline guest-memory accessors that translated code and every device use on hot paths, and then
// one section per module.
//
// Names fixed from outside (the services the title library links against, the exported globals and
// the record layouts) are used exactly and have C linkage; they sit in the `extern "C"` blocks.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

// ---- shared constants ----

// Classes of fatal stop: the exit code names the class of failure.
enum stop_code {
    STOP_POWER_OFF = 0,
    STOP_INPUT = 1,            // command line, unreadable input, processor features, guest memory
    STOP_UNIMPLEMENTED = 3,    // a guest operation the runtime does not implement
    STOP_NO_CODE = 4,          // no native code where it is needed; a module or apploader mismatch
    STOP_CONTEXTS = 5,         // thread contexts, jump buffers or thread stacks exhausted
    STOP_HANDLER_RETURNED = 6, // a guest exception handler returned
    STOP_GAME_PANIC = 7,
    STOP_GAME_FATAL = 8,
    STOP_IOS = 9,              // IOS cannot answer; shader text errors
    STOP_LIBRARY = 10,         // title library, host graphics and memory
    STOP_BLUETOOTH = 11,
    STOP_STRICT_GAP = 12,
};

// Guest memory is one host reservation; guest address A lives at GUEST_BASE + (A & GUEST_OFFSET_MASK).
// Sanitizer builds move it (AddressSanitizer's shadow memory covers the console's usual base), which
// is why the base is a build setting and not written out anywhere else.
#ifndef SKERRY_GUEST_BASE
#define SKERRY_GUEST_BASE 0x100000000000ULL
#endif
#define GUEST_BASE ((uint64_t)SKERRY_GUEST_BASE)
#define GUEST_OFFSET_MASK 0x3FFFFFFFu
#define GUEST_RESERVATION_BYTES 0x40010000ull // 1 GiB and 64 KiB, so an access just below 1 GiB stays inside
#define PROCESSOR_STATE_ADDR (GUEST_BASE + 0x50000000ull)
#define PROCESSOR_STATE_BYTES 0x10000u

// Guest RAM regions, as offsets (address & GUEST_OFFSET_MASK).
#define GUEST_MEM1_BYTES 0x01800000u
#define GUEST_MEM2_OFFSET 0x10000000u
#define GUEST_MEM2_BYTES 0x04000000u
#define GUEST_LOCKED_CACHE_OFFSET 0x20000000u
#define GUEST_LOCKED_CACHE_BYTES 0x4000u
#define GUEST_VIRTUAL_WINDOW_OFFSET 0x3E000000u
#define GUEST_VIRTUAL_WINDOW_BYTES 0x02000000u

// ---- shared records ----

// The registers of the one guest processor, at PROCESSOR_STATE_ADDR. Host byte order. The offsets
// are an interface shared with translated code and must never move.
struct processor_state {
    uint32_t gpr[32];      // 0x0000
    double fpr[32];        // 0x0080: first (or only) value; paired-single slot 0
    double ps1[32];        // 0x0180: paired-single slot 1
    uint8_t cr[8];         // 0x0280: cr0..cr7, each the 4-bit field LT 8, GT 4, EQ 2, SO 1
    uint32_t lr;           // 0x0288
    uint32_t ctr;          // 0x028C
    uint32_t xer_ca;       // 0x0290: 0 or 1
    uint32_t xer_so;       // 0x0294: 0 or 1
    uint32_t msr;          // 0x0298: external interrupts enabled = MSR_EE
    uint32_t fpscr;        // 0x029C
    uint32_t spr[1024];    // 0x02A0: by SPR number (LR, CTR, XER, DEC, TB live elsewhere)
    uint32_t xer_ov;       // 0x12A0: 0 or 1
    uint32_t xer_rest;     // 0x12A4: the other XER bits, masked with 0xFF7F
    uint32_t sr[16];       // 0x12A8: segment registers
    uint8_t reserved[0x8000 - 0x12E8];
    int32_t budget;        // 0x8000: work budget; interrupts are polled when it runs out
    uint8_t tail[PROCESSOR_STATE_BYTES - 0x8004];
};
static_assert(sizeof(processor_state) == PROCESSOR_STATE_BYTES);
static_assert(offsetof(processor_state, fpr) == 0x80);
static_assert(offsetof(processor_state, ps1) == 0x180);
static_assert(offsetof(processor_state, cr) == 0x280);
static_assert(offsetof(processor_state, lr) == 0x288);
static_assert(offsetof(processor_state, ctr) == 0x28C);
static_assert(offsetof(processor_state, xer_ca) == 0x290);
static_assert(offsetof(processor_state, msr) == 0x298);
static_assert(offsetof(processor_state, fpscr) == 0x29C);
static_assert(offsetof(processor_state, spr) == 0x2A0);
static_assert(offsetof(processor_state, xer_ov) == 0x12A0);
static_assert(offsetof(processor_state, xer_rest) == 0x12A4);
static_assert(offsetof(processor_state, sr) == 0x12A8);
static_assert(offsetof(processor_state, budget) == 0x8000);

#define MSR_EE 0x8000u
#define SPR_SRR0 26
#define SPR_SRR1 27
#define SPR_GQR0 912
#define SPR_HID2 920
#define SPR_WPAR 921
#define SPR_DMA_U 922
#define SPR_DMA_L 923

// A native function runs one guest function to its return; arguments and results travel in the
// processor state.
typedef void (*native_function)(void);

// One entry of a function table: 16 bytes, sorted by guest address.
struct title_function {
    uint32_t address;
    uint32_t unused;
    native_function function;
};
static_assert(sizeof(title_function) == 16);

// One entry of a module's function table: offset from the module's text start.
struct module_function {
    int32_t offset;
    uint32_t unused;
    native_function function;
};
static_assert(sizeof(module_function) == 16);

// A link record: what linking wrote at one place of a module's text.
struct module_link {
    int32_t kind;     // MODULE_LINK_*
    int32_t offset_a;
    int32_t offset_b;
    int32_t addend;
    int32_t expected;
};
static_assert(sizeof(module_link) == 20);

enum module_link_kind {
    MODULE_LINK_IMPORT_CALL = 1,   // a call to an import: the target must have native code
    MODULE_LINK_HIGH_LOW = 2,      // an address built from a high/low instruction pair
    MODULE_LINK_KNOWN_BRANCH = 3,  // a branch with a known target
};

// A relocatable module the game may load and link at run time, as the title library describes it.
struct module_record {
    const char *name;                    // 0
    uint32_t text_offset;                // 8: from the module's header
    uint32_t text_bytes;                 // 12
    uint32_t section_count;              // 16
    uint32_t text_index;                 // 20
    uint32_t section_count_at;           // 24: header offset of the section-count word
    uint32_t section_table_at;           // 28: header offset of the section-table word
    uint32_t section_table_built;        // 32: that word's value as built (relative to the header)
    uint32_t module_id;                  // 36: 0 = not checked
    const module_function *functions;    // 40
    int32_t function_count;              // 48
    const int32_t *entries;              // 56: extra entry offsets
    int32_t entry_count;                 // 64
    const uint32_t *linked_words;        // 72: text offsets that linking changes, ascending
    int32_t linked_word_count;           // 80
    uint64_t text_hash;                  // 88
    const module_link *links;            // 96
    int32_t link_count;                  // 104
    uint32_t *text_address;              // 112: written by the runtime
    uint32_t *section_addresses;         // 120: written by the runtime, one per section
    uint32_t *link_results;              // 128: written by the runtime, one per link record
    uint64_t *counters;                  // 136: call counters or null
};
static_assert(sizeof(module_record) == 144);
static_assert(offsetof(module_record, functions) == 40);
static_assert(offsetof(module_record, text_hash) == 88);
static_assert(offsetof(module_record, counters) == 136);

#define TITLE_STAMP 0xBFA9F5147A3B1D60ull

// The title record: exported by the title library under the name `skerry_title`.
struct title_record {
    uint64_t stamp;                      // 0: TITLE_STAMP
    uint64_t program_hash;               // 8: FNV-1a 64 of the translated program
    uint32_t title_high;                 // 16
    uint32_t title_low;                  // 20
    uint32_t ios_number;                 // 24
    uint32_t balance_board;              // 28
    uint32_t uses_bluetooth;             // 32
    uint32_t fifo_exact;                 // 36
    uint32_t scale_numerator;            // 40
    uint32_t scale_denominator;          // 44
    const title_function *functions;     // 48
    int32_t function_count;              // 56
    const module_record *const *modules; // 64
    int32_t module_count;                // 72
    uint32_t apploader_address;          // 76
    uint32_t apploader_bytes;            // 80
    uint32_t unused;                     // 84
    uint64_t apploader_hash;             // 88
    const title_function *apploader_functions; // 96
    int32_t apploader_function_count;    // 104
    uint64_t *counters;                  // 112: call counters or null
};
static_assert(sizeof(title_record) == 120);
static_assert(offsetof(title_record, functions) == 48);
static_assert(offsetof(title_record, modules) == 64);
static_assert(offsetof(title_record, apploader_address) == 76);
static_assert(offsetof(title_record, apploader_hash) == 88);
static_assert(offsetof(title_record, counters) == 112);

// ---- guest memory access (hot paths) ----

inline processor_state *cpu() { return (processor_state *)(uintptr_t)PROCESSOR_STATE_ADDR; }

// The host byte of a guest address. Every mirror (cached, uncached, physical) is the same byte.
inline uint8_t *guest_host(uint32_t address) {
    return (uint8_t *)(uintptr_t)(GUEST_BASE + (address & GUEST_OFFSET_MASK));
}

inline uint8_t guest_read8(uint32_t address) { return *guest_host(address); }
inline uint16_t guest_read16(uint32_t address) {
    uint16_t v;
    memcpy(&v, guest_host(address), 2);
    return __builtin_bswap16(v);
}
inline uint32_t guest_read32(uint32_t address) {
    uint32_t v;
    memcpy(&v, guest_host(address), 4);
    return __builtin_bswap32(v);
}
inline uint64_t guest_read64(uint32_t address) {
    uint64_t v;
    memcpy(&v, guest_host(address), 8);
    return __builtin_bswap64(v);
}
inline void guest_write8(uint32_t address, uint8_t value) { *guest_host(address) = value; }
inline void guest_write16(uint32_t address, uint16_t value) {
    value = __builtin_bswap16(value);
    memcpy(guest_host(address), &value, 2);
}
inline void guest_write32(uint32_t address, uint32_t value) {
    value = __builtin_bswap32(value);
    memcpy(guest_host(address), &value, 4);
}
inline void guest_write64(uint32_t address, uint64_t value) {
    value = __builtin_bswap64(value);
    memcpy(guest_host(address), &value, 8);
}

// Big-endian words in host buffers (file formats, headers read from disc).
inline uint32_t read_be32(const uint8_t *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
inline uint16_t read_be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
inline void write_be32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

// A hardware register address goes to the hardware bus, never to memory (covers 0xCC…, 0xCD…).
inline bool guest_is_hardware(uint32_t address) { return (address & 0x38000000u) == 0x08000000u; }

// Guest RAM: MEM1, MEM2 or the locked cache, in any mirror.
inline bool guest_is_ram(uint32_t address) {
    return (address & 0x3FFFC000u) == GUEST_LOCKED_CACHE_OFFSET || (address & GUEST_OFFSET_MASK) < GUEST_MEM1_BYTES ||
           (address & 0x3C000000u) == GUEST_MEM2_OFFSET;
}

// True when [address, address + length) lies wholly inside one guest RAM region. Every guest
// buffer the runtime reads or fills goes through this first; a zero length needs a RAM start.
bool guest_range_is_ram(uint32_t address, uint64_t length);

// ---- stop.cpp: the one fatal stop ----

// Prints "stop: " and the formatted text to standard error, flushes what must not be lost, and ends
// the process with the code. Safe from any thread; runs no exit hooks.
[[noreturn]] void stop_now(int code, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Ends the process like stop_now, for messages that are not "stop:" lines (a path with its system error).
[[noreturn]] void stop_quietly(int code);
// Registers something to flush before a stop ends the process (the gaps file). At most a few.
void stop_on_exit(void (*flush)(void));

// ---- guest_memory.cpp: guest memory, the processor state and faults ----
// Exported: mem1, mem2 (host addresses of MEM1 and MEM2 once reserved).

extern "C" {
extern uint8_t *mem1;
extern uint8_t *mem2;
void guest_memory_init(void);
void guest_memory_open_virtual(void);
void guest_memory_report(void);
}
// Gives the calling thread an alternate signal stack, so a fault on an exhausted stack still
// reaches the fault handler. Threads that run guest code or touch guest memory call it once.
void guest_memory_arm_thread(void);
// Counts of pages committed on stray accesses (for tests and reports).
uint32_t guest_memory_opened_count(void);
// Releases the whole reservation (tests that want a fresh guest memory call guest_memory_init again).
void guest_memory_shutdown(void);

// ---- watch.cpp: the write watch over MEM1 and MEM2 pages ----

typedef void (*watch_resolver)(uint32_t offset, uint32_t region, void *context);

extern "C" {
int64_t watch_range(uint32_t address, uint32_t length);
int64_t watch_count(uint32_t address, uint32_t length);
int watch_hold(uint32_t address, uint32_t length);
void watch_release(uint32_t address, uint32_t length);
int watch_held(uint32_t address, uint32_t length);
void watch_before_write(const void *host, uint64_t length);
void watch_set_resolver(watch_resolver resolver);
void watch_next_frame(void);
int watch_enabled(void);
uint64_t watch_releases(void);
uint64_t watch_faults(void);
void watch_start(uint32_t page_bytes);
}
// Called by the fault handler for a fault at a guest offset below 0x14000000; true when the watch
// took the fault (the access may be retried).
bool watch_fault(uint32_t offset, void *context);
void watch_shutdown(void);
uint32_t watch_debug_frame(void);

// ---- title.cpp: the title library ----

extern "C" {
extern const title_record *title;
extern int title_counts_work;
void title_load(const char *path);
const title_record *title_open(const char *path);
void title_verify_program(const uint8_t *bytes, uint64_t length);
uint64_t title_check(const uint8_t *bytes, uint64_t length);
int title_data_path(const char *name, char *buffer, size_t size);
}
// Makes a record current without loading a library (unit tests, the stub packer).
void title_use(const title_record *record);
// The exact-address search of a function table; null when absent (an empty table is legal).
native_function title_find(const title_function *table, int32_t count, uint32_t address);

// ---- dispatch.cpp: code slots and dispatch ----

#define DISPATCH_SLOTS 0x600000u

extern "C" {
extern native_function code_slots[DISPATCH_SLOTS];
extern uint16_t slot_module[DISPATCH_SLOTS];
void fill_code_slots(void);
void dispatch(uint32_t address);
native_function translated_at(uint32_t address);
void dispatch_register(uint32_t address, native_function function);
void dispatch_register_module(uint32_t address, native_function function, int module_index);
void dispatch_forget_module(uint32_t address, int module_index);
}
// The slot index of a cached MEM1 address, or DISPATCH_SLOTS and above when it has none.
inline uint32_t dispatch_slot_index(uint32_t address) { return (address >> 2) ^ 0x20000000u; }
// Clears the slots, the logged set and the module bindings (tests).
void dispatch_reset(void);
// The later steps of dispatch for an address the code slots and the function table have no code
// for: a physical address's cached twin, a module or the apploader bound now, a hand-over to another
// title. Returns the native function to run, or null when the code is to be interpreted; then
// *address is the address to interpret (a physical address becomes its cached twin) and has been
// reported once. Stops when the interpreter is off.
native_function dispatch_find_untranslated(uint32_t *address);
// How many distinct addresses were reported as interpreted.
uint32_t dispatch_logged_count(void);

// ---- modules.cpp: relocatable modules and the apploader ----

extern "C" {
int modules_bind(uint32_t address);
int modules_still_bound(int module_index);
int apploader_bind(uint32_t address);
}
void modules_reset(void);

// ---- boot.cpp: the game's program and the low-memory globals ----
// Exported: gamecube_mode, guest_panic, guest_fatal, print_guest_text.

#define BOOT_HEADER_BYTES 0x440u
#define BOOT_DOL_HEADER_BYTES 0x100u
#define BOOT_GAMECUBE_MAGIC 0xC2339F3Du

struct boot_record {
    uint8_t header[BOOT_HEADER_BYTES];
    uint8_t *program;
    uint64_t program_length;
    uint8_t *file_table;
    uint64_t file_table_length;
};

extern "C" {
extern int gamecube_mode;
void guest_panic(void);
void guest_fatal(void);
void print_guest_text(uint32_t address);
}
extern boot_record boot;
uint64_t program_bytes(const uint8_t *dol_header);
void boot_from_folder(const char *folder, boot_record *record);
void boot_from_disc(boot_record *record);
uint32_t load_program(const boot_record *record);
void set_up_low_memory(const boot_record *record);
void set_up_video(uint8_t region);
// Checks a program's sections against guest RAM and its own length; false with a message.
[[nodiscard]] bool boot_program_is_sound(const uint8_t *program, uint64_t length, char *why, size_t why_size);

// ---- startup.cpp: command line and the order of start-up ----

int startup_main(int argc, char **argv);
// The folder holding the executable (no trailing slash), or empty when it can't be resolved.
const char *startup_exe_folder(void);

// ---- gap.cpp: gap reports ----
// The table needs no start: it records from before `main` on, from any thread.

extern "C" {
// Records a gap (key and detail together); the first time, prints "gap: <key> 0x<detail>".
void gap_hit(const char *key, uint32_t detail);
// Records a gap without printing it (for cases reported elsewhere in detail).
void gap_note(const char *key, uint32_t detail);
// Writes the gaps file (SKERRY_GAPS) when the table changed since the last write (a new gap or
// a higher count); otherwise a single atomic load.
void gap_flush(void);
}
// The debug poll's flush: writes new gaps at once, higher counts alone at most every 10 seconds;
// otherwise a single atomic load.
void gap_flush_when_due(void);
// Lists the table into a bug report; never waits for the table's lock.
void gap_describe(FILE *file);
// Forgets every gap and the settings read (tests: a fresh table; SKERRY_GAPS and
// SKERRY_GAPS_STRICT are read again on next use).
void gap_init(void);
void gap_shutdown(void);
// How many distinct gaps the table holds, and the count of one (0 when absent). For tests.
uint32_t gap_debug_used(void);
uint64_t gap_debug_count(const char *key, uint32_t detail);
// Replaces the clock of gap_flush_when_due (whole seconds; null: the monotonic clock). For tests.
void gap_debug_use_clock(int64_t (*clock)(void));

// ---- host_file.cpp: reading and replacing a host file whole ----

// The host calls a whole-file replacement goes through; tests install failing ones. Each slot
// leaves errno set when it fails.
struct host_file_io {
    FILE *(*open)(const char *path); // for writing, binary, truncated; null on failure
    bool (*write)(FILE *file, const void *bytes, size_t length);
    bool (*close)(FILE *file);          // false when the bytes couldn't all be written out
    bool (*rename)(const char *from, const char *to); // replaces `to`
    void (*remove)(const char *path);
};

enum host_file_outcome {
    HOST_FILE_SAVED,
    HOST_FILE_CANT_OPEN, // the temporary file couldn't be made; errno says why
    HOST_FILE_CANT_SAVE, // writing, closing or renaming failed; errno says why
};

extern const host_file_io host_file_posix;
// Writes the bytes to "<path><suffix>", then renames that over the path. On any failure the old
// file stays as it was and the temporary file is removed. errno is kept for the caller's message.
[[nodiscard]] host_file_outcome host_file_replace(const char *path, const char *suffix, const void *bytes, size_t length);
// Chooses the host calls (null: the real file system).
void host_file_use(const host_file_io *io);
// The whole of a file of 1 to `limit` bytes (heap; the caller frees) and its size; null when it is
// missing, empty, larger, or can't be read completely.
uint8_t *host_file_read(const char *path, uint64_t limit, uint64_t *size);

// ---- interpreter.cpp: code with no native translation ----
// The fetch-execute loop, the opcode tables every interpreter module fills, the instruction names
// those tables give, and the no-code and unknown-instruction stops. Guest thread only.

// Executes one instruction word fetched at a guest address (branches excepted).
typedef void (*interpreter_handler)(uint32_t address, uint32_t instruction);

// Where an instruction keeps its extended opcode.
enum interpreter_form : uint8_t {
    INTERPRETER_FORM_D,  // the primary opcode alone
    INTERPRETER_FORM_X,  // bits 1-10
    INTERPRETER_FORM_XO, // bits 1-9, with OE in bit 10
    INTERPRETER_FORM_A,  // bits 1-5
    INTERPRETER_FORM_Q,  // bits 1-6 (indexed quantized loads and stores)
};

// What bit 0 of the word means for an instruction.
enum interpreter_bit0 : uint8_t {
    INTERPRETER_BIT0_ZERO,  // reserved: must be 0
    INTERPRETER_BIT0_RC,    // the record form (name + ".")
    INTERPRETER_BIT0_LK,    // link (name + "l")
    INTERPRETER_BIT0_LK_AA, // link in bit 0, absolute in bit 1 (name + "l", + "a")
    INTERPRETER_BIT0_FIELD, // part of an immediate field
};

// One instruction of the processor: where its opcode lives, which bits must be zero, and the
// handler that executes it. Each interpreter module lists its instructions in one const table.
struct interpreter_op {
    const char *name;     // the base mnemonic, without the o, ., l and a suffixes
    uint8_t primary;
    uint8_t form;         // interpreter_form
    uint16_t extended;
    uint8_t bit0;         // interpreter_bit0
    uint32_t reserved;    // bits 1-31 that must be zero (an unused register field, say)
    interpreter_handler handler;
    uint32_t required;    // bits that must be one (sc's bit 1, stwcx.'s bit 0)
};

struct interpreter_op_list {
    const interpreter_op *ops;
    int count;
};

// Instruction fields, named by the operand they usually hold.
inline unsigned interpreter_rd(uint32_t instruction) { return (instruction >> 21) & 31; } // rD, rS, frD, BO, TO
inline unsigned interpreter_ra(uint32_t instruction) { return (instruction >> 16) & 31; } // rA, frA, BI
inline unsigned interpreter_rb(uint32_t instruction) { return (instruction >> 11) & 31; } // rB, frB
inline unsigned interpreter_rc(uint32_t instruction) { return (instruction >> 6) & 31; }  // frC, MB
inline unsigned interpreter_crfd(uint32_t instruction) { return (instruction >> 23) & 7; }
inline unsigned interpreter_crfs(uint32_t instruction) { return (instruction >> 18) & 7; }
inline int32_t interpreter_simm(uint32_t instruction) { return (int16_t)instruction; }
inline uint32_t interpreter_uimm(uint32_t instruction) { return instruction & 0xFFFFu; }
inline bool interpreter_has_rc(uint32_t instruction) { return instruction & 1; }
inline bool interpreter_has_oe(uint32_t instruction) { return instruction & 0x400; }

// (rA|0): register rA, or the value 0 when the field names r0.
inline uint32_t interpreter_base(uint32_t instruction) {
    unsigned a = interpreter_ra(instruction);
    return a ? cpu()->gpr[a] : 0;
}

// A compare's field value for a signed result, with XER SO ORed in: LT 8, GT 4, EQ 2, SO 1.
inline uint8_t interpreter_cr_signed(int32_t value) {
    return (uint8_t)((value < 0 ? 8 : value > 0 ? 4 : 2) | cpu()->xer_so);
}
// The record form of an integer instruction: CR0 from the result.
inline void interpreter_record(uint32_t result) { cpu()->cr[0] = interpreter_cr_signed((int32_t)result); }

extern "C" {
void interpret(uint32_t address);
void interpret_instruction(uint32_t address, uint32_t instruction);
void execute_19(uint32_t address, uint32_t instruction);
void execute_31(uint32_t address, uint32_t instruction);
void execute_59(uint32_t address, uint32_t instruction);
void execute_63(uint32_t address, uint32_t instruction);
void execute_paired(uint32_t address, uint32_t instruction);
void execute_quantized(uint32_t address, uint32_t instruction);
[[noreturn]] void unimplemented(uint32_t address, const char *what);
}
// Builds the opcode tables from every module's instruction list; asserts no opcode is claimed twice.
void interpreter_init(void);
void interpreter_shutdown(void);
// Writes the mnemonic the interpreter decodes the word as ("addo.", "bcl", "psq_lux"), or
// "unknown" when it would stop on it. Returns the buffer.
const char *interpreter_name(uint32_t instruction, char *buffer, size_t size);
// Stops for an instruction word the processor does not have ("unknown instruction %08x", exit 3).
[[noreturn]] void interpreter_unknown(uint32_t address, uint32_t instruction);
// The chain of `interpret` calls on the running host stack, innermost first. Context switches keep it
// with each host continuation they record and put it back when they resume one; a fresh host stack
// and an exception handler start with none (null), so an unwind never leaves the stack it runs on nor
// skips the interrupt poll an exception was taken in.
struct interpreter_frame;
interpreter_frame *interpreter_frames_top(void);
void interpreter_frames_restore(interpreter_frame *innermost);

// ---- interpreter_integer.cpp: integer arithmetic, logic, compares, rotates and shifts ----

extern const interpreter_op_list interpreter_integer_ops;
// Offers a faster form of an instruction the word decodes to (`*handler`, from the op table) for
// a predecoded block: the form's handler takes `*argument`, worked out here once (a rotate mask,
// say), in place of the instruction's address. Leaves both alone when there is none.
void interpreter_integer_specialise(uint32_t instruction, interpreter_handler *handler, uint32_t *argument);

// ---- interpreter_memory.cpp: loads and stores ----
// Every access whose address is a hardware register goes to the hardware bus; the rest go
// straight to guest memory, big-endian, with no alignment or permission check.

extern const interpreter_op_list interpreter_memory_ops;
uint32_t interpreter_memory_read8(uint32_t address);
uint32_t interpreter_memory_read16(uint32_t address);
uint32_t interpreter_memory_read32(uint32_t address);
uint64_t interpreter_memory_read64(uint32_t address);
void interpreter_memory_write8(uint32_t address, uint32_t value);
void interpreter_memory_write16(uint32_t address, uint32_t value);
void interpreter_memory_write32(uint32_t address, uint32_t value);
void interpreter_memory_write64(uint32_t address, uint64_t value);

// ---- interpreter_system.cpp: special registers, CR moves, system calls, traps and caches ----

extern const interpreter_op_list interpreter_system_ops;
extern "C" {
uint32_t read_spr(uint32_t spr);
void write_spr(uint32_t spr, uint32_t value);
uint32_t condition_register(void);
void system_call(uint32_t address);
void trap_taken(uint32_t address);
}

// ---- interpreter_float.cpp: scalar floating point and the FPSCR ----
// Decisions translated code shares (the design comment of interpreter_float.cpp has the reasons):
// the host's MXCSR rounding control and flush-to-zero follow FPSCR RN and NI; fused forms use a
// real fused multiply-add and the single-precision ones round once to single; a NaN result is the
// first NaN operand in the order frA, frB, frC, quieted, or the console's default NaN 0x7FF8000000000000.

extern const interpreter_op_list interpreter_float_ops;
extern "C" {
void floating_point_exceptions_check(void);
void fpscr_mode_changed(uint32_t fpscr);
}
// Single <-> double conversions that keep NaN and infinity payloads bit-exact.
double interpreter_float_from_single(uint32_t bits);
uint32_t interpreter_float_to_single(double value);
// Rounds a double result to single precision (in the guest's rounding mode) and back to a double.
double interpreter_float_round_single(double value);
enum interpreter_float_operation {
    INTERPRETER_FLOAT_ADD,  // a + b
    INTERPRETER_FLOAT_SUB,  // a - b
    INTERPRETER_FLOAT_MUL,  // a * b (b holds frC)
    INTERPRETER_FLOAT_DIV,  // a / b
    INTERPRETER_FLOAT_MADD, // a * c + b, fused
    INTERPRETER_FLOAT_MSUB, // a * c - b, fused
};
// One arithmetic operation with the console's NaN rules; `single` rounds the result once to
// single precision (and gives it back as a double).
double interpreter_float_operate(int operation, double a, double b, double c, bool single);
// Both slots of a paired-single operation at once: out[k] = operation(a[k], b[k], c[k]), single.
void interpreter_float_operate_pair(int operation, const double a[2], const double b[2], const double c[2], double out[2]);
// Quiets a NaN the way the processor does (sets the top fraction bit).
double interpreter_float_quiet(double value);
// The CR field value of an unordered-aware compare: LT 8, GT 4, EQ 2, unordered 1.
uint8_t interpreter_float_compare(double a, double b);
// Resets the once-only floating-point exception report (tests).
void interpreter_float_init(void);

// ---- interpreter_paired.cpp: paired singles and quantized loads and stores ----

extern const interpreter_op_list interpreter_paired_ops;
extern "C" {
void ps_load(uint32_t address, int single, int gqr, int reg);
void ps_store(uint32_t address, int single, int gqr, int reg);
}

// ---- context.cpp: guest threads and contexts on host stacks ----
// Exported services: save_context, load_context, guest_setjmp(_plain), guest_longjmp(_plain); each
// takes its guest arguments from the processor state. The first three entries are assembly
// (context_switch.S): they capture the host continuation at the service's own entry.

#define CONTEXT_SLOTS 256        // guest contexts with a host continuation
#define CONTEXT_JUMP_SLOTS 1024  // setjmp buffers with a host continuation
#define CONTEXT_EXCEPTION_EXTERNAL 4
#define CONTEXT_EXCEPTION_DECREMENTER 8

// The host's half of a saved guest thread: where to go back to on the host stack it was captured on.
// The layout is shared with context_switch.S. MXCSR and the x87 control word are deliberately not
// part of it: the guest's rounding mode is global guest state, and a switch must leave it alone.
struct context_continuation {
    uint64_t rbx, rbp, r12, r13, r14, r15; // callee-saved general registers
    uint64_t rsp;                          // the stack pointer after the capture point returns
    uint64_t rip;                          // where the capture point returns to
};
static_assert(sizeof(context_continuation) == 64);
static_assert(offsetof(context_continuation, rsp) == 48 && offsetof(context_continuation, rip) == 56);

extern "C" {
// Return with r3 = 0, and return again (r3 = 1, or the longjmp value) when resumed.
__attribute__((returns_twice)) void save_context(void);
__attribute__((returns_twice)) void guest_setjmp(void);
__attribute__((returns_twice)) void guest_setjmp_plain(void);
[[noreturn]] void load_context(void);
[[noreturn]] void guest_longjmp(void);
[[noreturn]] void guest_longjmp_plain(void);
// Captures the calling point: returns 0 now, and 1 when context_resume is given the continuation.
__attribute__((returns_twice)) int context_capture(context_continuation *continuation);
// Switches to the captured point's stack and makes its context_capture (or service) return; calls
// `arrived` (unless null) first, on that stack.
[[noreturn]] void context_resume(const context_continuation *continuation, void (*arrived)(void));
// Switches to a fresh stack (`top` 16-byte aligned) and enters `entry` with a zero return address.
[[noreturn]] void context_start_on_stack(uint64_t top, void (*entry)(void));
}
// Enters the game's exception handler for an interrupt (kind 4 external, 8 decrementer) on behalf of
// the context the OS calls current; returns when that context is loaded again. Stops with exit 6 if
// the handler returns.
void enter_exception(int kind, uint32_t handler);
// Prints the last switch events (oldest first) to standard error.
void print_history(void);
// Fresh module state. Shutdown releases every host stack the module made; it must run on the stack
// the guest thread started on.
void context_init(void);
void context_shutdown(void);
// For tests: the host stacks alive now, the slot of a guest context (-1 when it has none), and the
// last exception marker handed out.
int context_debug_stack_count(void);
int context_debug_slot_of(uint32_t context);
void context_debug_set_marker(uint32_t marker);

// ---- time.cpp: time base, decrementer and interrupt delivery ----
// Exported: poll_interrupts, idle_wait, interrupts_turned_on, wii_ticks_at.

#define TIME_TICKS_PER_SECOND 60750000ull // the Wii time base, 60.75 MHz

// The host clock behind guest time. Tests install a fake one; everything else uses the host's
// monotonic clock with absolute sleeps.
struct time_host_clock {
    uint64_t (*now_ns)(void);                 // monotonic nanoseconds
    void (*sleep_until_ns)(uint64_t deadline); // returns at or after the deadline, on the same clock
};

extern "C" {
void poll_interrupts(void);
void idle_wait(void);
void interrupts_turned_on(void);
uint64_t wii_ticks_at(uint64_t seconds, uint64_t extra);
// The guest's 64-bit time base (mftb, TBL/TBU): 40.5 MHz in GameCube mode, plus what the guest
// wrote. A write of TBU (upper) or TBL sets that half and keeps the other running.
uint64_t guest_time_base(void);
void guest_time_base_set(int upper, uint32_t value);
// The decrementer (SPR 22): a write arms it; a read gives what is left, negative once it passed.
void decrementer_set(uint32_t value);
uint32_t decrementer_get(void);
}
// Runs before main: the work budget exists before any translated code.
void budget_start(void);
// Starts the clock (reads SKERRY_SPEED) and sets the time base to local wall-clock time since 2000.
void time_start(void);
// Ticks now: the host-side clock every device schedules by.
uint64_t time_base(void);
// True when a hardware interrupt is pending or the armed decrementer's deadline has passed.
bool something_due(void);
// For context loading, which cannot poll where it stands: when something is due, the next budget
// check polls.
void interrupts_turned_on_soon(void);
// The work charged by a title library that counts its work, since the last call.
uint64_t work_cycles_taken(void);
void interrupts_describe(void);
// Installs a host clock (null: the host's own) and restarts guest time on it (tests).
void time_use_clock(const time_host_clock *clock);
void time_init(void);
void time_shutdown(void);
// Counters for tests and reports.
uint64_t time_debug_polls(void);
uint64_t time_debug_interrupts_taken(void);

// ---- stand_ins.cpp: devices and services whose modules are not built yet ----
// Weak definitions that answer the way an absent device does (claims nothing, nothing due, never
// busy). A module that builds one of these defines it normally; the linker then takes that
// definition, and the module moves the declaration into its own section and deletes the stand-in.

void net_update(void);
bool net_waiting(void);
void console_update_drive(void);
