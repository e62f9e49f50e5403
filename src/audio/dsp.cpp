// The DSP's mailboxes, its control bits and the choice of the program that runs in its place.
//
// The runtime does not run the game's DSP microcode. It hashes each program the game uploads and
// runs a C version chosen by the hash (dsp_program records: the boot ROM's upload protocol, the
// start-up program, the memory-card program, AX, the Zelda family); programs with no C version
// report their gap and then ignore mail until a DSP interpreter takes them over.
//
// Mail from the DSP waits in `queue` (64 mails, each with a flag that raises the DSP interrupt when
// the CPU takes it); delayed mails wait in `later` (16, their times never decreasing) and interrupt
// timers in `timers` (16). Mail to the DSP is completed by the write of its low half and handed to
// the current program, or to the new-program handshake while one is expected.
//
// Programs:
//   boot ROM --(control: init bit cleared; dsp_control_write)--> start-up
//   any --(control: reset bit; dsp_control_write)--> boot ROM
//   boot ROM --(0x80F3D001 with the entry point; dsp_rom_boot)--> the program for the code's hash
//   program --(the ten handshake mails; dsp_new_program_finish)--> the program for the new hash,
//       the old one parked; or the parked one again, resumed, when the hash is its own
//   program --(dsp_set_program)--> the program for a hash
//
// Invariants:
//   1. queue_count ≤ 64, later_count ≤ 16; the excess is dropped with a gap.
//   2. The due times along `later` never decrease.
//   3. Code is hashed only when it lies wholly in guest RAM; otherwise the hash is DSP_HASH_NONE
//      and nothing is read.
//   4. A reset always returns to the boot ROM with no handshake in progress and nothing parked, so
//      the next upload reaches the C versions again.
//
// Threads: the guest thread only (register accesses and the hardware update).
#include "audio/audio.h"

#include "hardware/hardware.h"
#include "runtime/runtime.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define DSP_QUEUE_MAILS 64u
#define DSP_LATER_MAILS 16u
#define DSP_TIMERS 16u
#define DSP_MAIL_WAITING 0x80000000u
#define DSP_CPU_CYCLES_PER_TICK 12u
#define DSP_UPDATE_TICKS 60750u // 1 ms
#define DSP_INIT_BUSY_TICKS 130u
#define DSP_KEPT_ON_RESET 0x0C06u
#define DSP_KEPT 0x0C07u
#define DSP_ROM_COMMAND 0x80F3u
#define DSP_ROM_CODE_ADDRESS 0x80F3A001u
#define DSP_ROM_CODE_LENGTH 0x80F3A002u
#define DSP_ROM_CODE_DSP_ADDRESS 0x80F3C002u
#define DSP_ROM_ENTRY 0x80F3D001u
#define DSP_ROM_ANSWER 0xFEEE0000u
#define DSP_CARD_READY 0xDCD10000u
#define DSP_CARD_DONE 0xDCD10003u
#define DSP_HANDSHAKE_MAILS 10u

struct dsp_mail {
    uint32_t mail;
    bool interrupt;
};

struct dsp_later_mail {
    uint64_t due;
    uint32_t mail;
    bool interrupt;
};

struct dsp_choice {
    const dsp_program *program; // null: none (code that could not be hashed)
    uint32_t hash;
};

struct dsp_state {
    // Mail both ways.
    dsp_mail queue[DSP_QUEUE_MAILS];
    uint32_t queue_first, queue_count;
    dsp_later_mail later[DSP_LATER_MAILS];
    uint32_t later_first, later_count;
    uint64_t timers[DSP_TIMERS];
    uint32_t to_dsp;
    uint32_t last_mail;
    // Control bits.
    uint32_t control;
    bool halted;
    uint64_t init_code_clear_at;
    // Programs.
    dsp_choice current, parked;
    uint64_t next_update;
    // The boot ROM's upload protocol.
    uint32_t rom_key, rom_address, rom_length, rom_dsp_address;
    // The new-program handshake.
    bool taking_new_program;
    uint32_t new_program_mails;
    uint32_t new_mram_length, new_iram_address, new_iram_length, new_iram_dsp_address, new_start, new_dram_length;
    bool resume_mail_wanted;
};

static constinit dsp_state dsp = {};

// ---- mail queues ----

static void dsp_clear_queue(void) {
    dsp.queue_first = 0;
    dsp.queue_count = 0;
}

static void dsp_clear_later(void) {
    dsp.later_first = 0;
    dsp.later_count = 0;
}

// Keeps invariant 1.
static void dsp_append(uint32_t mail, bool interrupt) {
    if (dsp.queue_count == DSP_QUEUE_MAILS) {
        gap_hit("limit.dsp_mail_queue", mail);
        return;
    }
    dsp.queue[(dsp.queue_first + dsp.queue_count) % DSP_QUEUE_MAILS] = {mail, interrupt};
    dsp.queue_count++;
}

static uint64_t dsp_ticks_from_cycles(uint32_t cycles) {
    return (cycles + DSP_CPU_CYCLES_PER_TICK - 1) / DSP_CPU_CYCLES_PER_TICK;
}

void dsp_mail_interrupt(uint32_t delay) {
    if (delay == 0) {
        dsp_interrupt();
        return;
    }
    for (uint64_t &timer : dsp.timers) {
        if (timer == 0) {
            timer = time_base() + dsp_ticks_from_cycles(delay);
            return;
        }
    }
    gap_hit("limit.dsp_interrupts_waiting", DSP_TIMERS);
    dsp_interrupt();
}

// The interrupt of a mail: raised when the CPU takes the oldest waiting mail, or now (after
// `delay`) when none waits.
static void dsp_interrupt_for_mail(uint32_t delay) {
    if (dsp.queue_count != 0)
        dsp.queue[dsp.queue_first].interrupt = true;
    else
        dsp_mail_interrupt(delay);
}

void dsp_push_mail(uint32_t mail, bool interrupt, uint32_t delay) {
    if (interrupt)
        dsp_interrupt_for_mail(delay);
    dsp_append(mail, false);
}

// Keeps invariants 1 and 2.
void dsp_push_mail_later(uint32_t mail, bool interrupt, uint32_t delay) {
    if (dsp.later_count == DSP_LATER_MAILS) {
        gap_hit("limit.dsp_mail_queue", mail);
        return;
    }
    uint64_t due = time_base() + dsp_ticks_from_cycles(delay);
    if (dsp.later_count != 0) {
        uint64_t newest = dsp.later[(dsp.later_first + dsp.later_count - 1) % DSP_LATER_MAILS].due;
        due = due < newest ? newest : due;
    }
    dsp.later[(dsp.later_first + dsp.later_count) % DSP_LATER_MAILS] = {due, mail, interrupt};
    dsp.later_count++;
}

bool dsp_mail_pending(void) { return dsp.queue_count != 0; }

// ---- programs ----

uint32_t dsp_hash(const uint8_t *bytes, size_t count) {
    uint32_t h = 0;
    for (size_t i = 0; i < count; i++) {
        h ^= bytes[i];
        h = h << 3 | h >> 29;
    }
    return h;
}

// Keeps invariant 3.
static uint32_t dsp_hash_code(uint32_t address, uint32_t length) {
    if (!guest_range_is_ram(address, length)) {
        gap_hit("hw.instruction_ram_rom_real_dsp_code", address);
        return DSP_HASH_NONE;
    }
    return dsp_hash(guest_host(address), length);
}

struct dsp_known_hashes {
    const dsp_program *program;
    uint32_t hashes[16];
    uint32_t count;
};

static const dsp_known_hashes DSP_KNOWN[] = {
    {&dsp_card_program, {0x65D6CC6F}, 1},
    {&dsp_gba_missing, {0xDD7E72D5}, 1},
    {&ax_program,
     {0x3AD3B7AC, 0x3DAF59B9, 0x4E8A8B21, 0x07F88145, 0xE2136399, 0x3389A79E, 0x347112BA, 0xADBC06BD, 0x4CC52064,
      0xD9C4BF34, 0xFA450138, 0x7699AF32},
     12},
    {&zelda_program,
     {0x86840740, 0x6CA33A6D, 0xD643001F, 0x6BA3B3EA, 0x24B22038, 0x2FCDF1EC, 0xDF059F68, 0x4BE6A5CB, 0x267FD05A,
      0x42F64AC4, 0x56D36052, 0x6C3F6F94, 0xB7EB9A9C, 0xEAEB38CC},
     14},
    {&dsp_ax_wii_layout_missing, {0x2EA36CE6, 0x5EF56DA3}, 2},
    {&dsp_homebrew_missing,
     {0x8D69A19B, 0xCC2FD441, 0xA81582E2, 0xDBBEEB61, 0xBAD876EF, 0xFA9C576F, 0x614DD145, 0x5DBF8BF1, 0x373A950E,
      0x008366AF, 0x078066AB, 0x5AD4D933, 0x84C680A9, 0xA02A6131, 0x2E5E4100, 0x002E5E41},
     16},
};

const dsp_program *dsp_program_for(uint32_t hash) {
    if (hash == DSP_HASH_BOOT_ROM)
        return &dsp_rom_program;
    if (hash == DSP_HASH_START_UP)
        return &dsp_init_program;
    if (hash == DSP_HASH_NONE)
        return nullptr;
    for (const dsp_known_hashes &known : DSP_KNOWN) {
        for (uint32_t i = 0; i < known.count; i++) {
            if (known.hashes[i] == hash)
                return known.program;
        }
    }
    return &dsp_unknown_missing;
}

static bool dsp_has_c_version(const dsp_program *program) {
    return program && program != &dsp_gba_missing && program != &dsp_ax_wii_layout_missing &&
           program != &dsp_homebrew_missing && program != &dsp_unknown_missing;
}

const char *dsp_c_version(void) { return dsp_has_c_version(dsp.current.program) ? dsp.current.program->name : nullptr; }

uint32_t dsp_program_crc(void) { return dsp.current.hash; }

static void dsp_run_program(uint32_t hash) {
    dsp.current = {dsp_program_for(hash), hash};
    if (dsp.current.program)
        dsp.current.program->start(hash);
}

void dsp_set_program(uint32_t hash) { dsp_run_program(hash); }

// A program with no C version would go to the DSP interpreter here. This build has none, so the
// program's own start reports its gap and it then ignores mail; false: nobody took it.
static bool dsp_hand_over(const dsp_program *program) {
    (void)program;
    return false;
}

// Keeps invariant 4. The reset wipes the DSP, so no parked program survives it either.
static void dsp_reset_to_rom(void) {
    dsp_clear_later();
    dsp_clear_queue();
    dsp.current = {&dsp_rom_program, DSP_HASH_BOOT_ROM};
    dsp.parked = {};
    dsp.rom_key = 0;
    dsp.taking_new_program = false;
    dsp.new_program_mails = 0;
    dsp_append(DSP_MAIL_ROM_READY, false);
}

// ---- the control bits ----

uint32_t dsp_control_read(void) {
    if ((dsp.control & DSP_CONTROL_INIT_BUSY) && time_base() >= dsp.init_code_clear_at)
        dsp.control &= ~DSP_CONTROL_INIT_BUSY;
    return dsp.control;
}

uint32_t dsp_control_write(uint32_t value) {
    uint32_t old = dsp.control;
    dsp.halted = (value & DSP_CONTROL_HALT) != 0;
    uint32_t kept = DSP_KEPT;
    if (value & DSP_CONTROL_RESET) {
        dsp_reset_to_rom();
        kept = DSP_KEPT_ON_RESET;
    }
    dsp.control = value & kept;
    if ((old & DSP_CONTROL_INIT) && !(value & DSP_CONTROL_INIT)) {
        dsp_clear_later();
        dsp_clear_queue();
        dsp.current = {&dsp_init_program, DSP_HASH_START_UP};
        dsp_append(DSP_MAIL_INIT_READY, false);
        dsp.init_code_clear_at = time_base() + DSP_INIT_BUSY_TICKS;
        dsp.control |= DSP_CONTROL_INIT_BUSY;
    }
    return dsp.control;
}

// ---- the boot ROM's upload protocol ----

static void dsp_rom_boot(uint32_t entry) {
    (void)entry;
    uint32_t hash = dsp_hash_code(dsp.rom_address, dsp.rom_length);
    fprintf(stderr, "audio: program %08x (%u bytes at %08x)\n", hash, dsp.rom_length, dsp.rom_address);
    if (dsp_hand_over(dsp_program_for(hash)))
        return;
    dsp_clear_queue();
    dsp_clear_later();
    dsp_run_program(hash);
}

static void dsp_rom_mail(uint32_t value) {
    if (value >> 16 == DSP_ROM_COMMAND) {
        dsp.rom_key = value;
        return;
    }
    uint32_t key = dsp.rom_key;
    dsp.rom_key = 0;
    switch (key) {
    case 0: dsp_push_mail(DSP_ROM_ANSWER | (value & 0xFFFFu), false, 0); break;
    case DSP_ROM_CODE_ADDRESS: dsp.rom_address = value; break;
    case DSP_ROM_CODE_LENGTH: dsp.rom_length = value & 0xFFFFu; break;
    case DSP_ROM_CODE_DSP_ADDRESS: dsp.rom_dsp_address = value & 0xFFFFu; break;
    case DSP_ROM_ENTRY: dsp_rom_boot(value & 0xFFFFu); break;
    default: break; // an unknown command is dropped with its argument
    }
}

// ---- the new-program handshake ----

void dsp_expect_new_program(void) {
    dsp.taking_new_program = true;
    dsp.new_program_mails = 0;
}

bool dsp_taking_new_program(void) { return dsp.taking_new_program; }

bool dsp_needs_resume_mail(void) {
    bool wanted = dsp.resume_mail_wanted;
    dsp.resume_mail_wanted = false;
    return wanted;
}

static void dsp_new_program_finish(void) {
    dsp.new_program_mails = 0;
    dsp.taking_new_program = false;
    if (dsp.new_mram_length != 0 || dsp.new_dram_length != 0)
        gap_hit("audio.program_memory_upload", dsp.new_mram_length | dsp.new_dram_length << 16);
    uint32_t hash = dsp_hash_code(dsp.new_iram_address, dsp.new_iram_length);
    dsp_clear_queue();
    dsp_clear_later();
    if (dsp.parked.program && dsp.parked.hash == hash) {
        dsp.current = dsp.parked;
        dsp.parked = {};
        dsp.resume_mail_wanted = true;
        return;
    }
    const dsp_program *program = dsp_program_for(hash);
    if (dsp_hand_over(program))
        return;
    if (!dsp.parked.program)
        dsp.parked = dsp.current;
    if (dsp.parked.program == program)
        gap_hit("limit.dsp_same_program_twice", hash);
    dsp_run_program(hash);
}

static void dsp_new_program_mail(uint32_t value) {
    switch (dsp.new_program_mails++) {
    case 1: dsp.new_mram_length = value & 0xFFFFu; break;
    case 3: dsp.new_iram_address = value; break;
    case 4: dsp.new_iram_length = value & 0xFFFFu; break;
    case 5: dsp.new_iram_dsp_address = value & 0xFFFFu; break;
    case 6: dsp.new_start = value & 0xFFFFu; break;
    case 8: dsp.new_dram_length = value & 0xFFFFu; break;
    case DSP_HANDSHAKE_MAILS - 1: dsp_new_program_finish(); break;
    default: break; // mails 0, 2 and 7 carry nothing the choice needs
    }
}

// ---- the mailbox registers ----

static bool dsp_is_register(uint32_t address, uint32_t which) { return (address & 0x0FFFFFFFu) == (which & 0x0FFFFFFFu); }

static void dsp_mail_to_dsp_complete(void) {
    if (dsp.current.program) {
        if (dsp.taking_new_program)
            dsp_new_program_mail(dsp.to_dsp);
        else
            dsp.current.program->mail(dsp.to_dsp);
    }
    dsp.to_dsp &= ~DSP_MAIL_WAITING; // the DSP has taken it
}

bool dsp_write(uint32_t address, uint32_t value, int size) {
    if (dsp_is_register(address & ~3u, DSP_FROM_DSP_HIGH_ADDR)) {
        gap_hit("hw.mail_from_dsp", value);
    } else if (dsp_is_register(address, DSP_TO_DSP_HIGH_ADDR) && size == 2) {
        dsp.to_dsp = (value & 0xFFFFu) << 16 | (dsp.to_dsp & 0xFFFFu);
    } else if (dsp_is_register(address, DSP_TO_DSP_HIGH_ADDR) && size == 4) {
        dsp.to_dsp = value;
        dsp_mail_to_dsp_complete();
    } else if (dsp_is_register(address, DSP_TO_DSP_LOW_ADDR) && size == 2) {
        dsp.to_dsp = (dsp.to_dsp & 0xFFFF0000u) | (value & 0xFFFFu);
        dsp_mail_to_dsp_complete();
    } else {
        return false;
    }
    return true;
}

// Takes the oldest waiting mail into last_mail (while the DSP runs), raising its interrupt.
static void dsp_take_mail(void) {
    if (dsp.halted || dsp.queue_count == 0)
        return;
    dsp_mail taken = dsp.queue[dsp.queue_first];
    dsp.queue_first = (dsp.queue_first + 1) % DSP_QUEUE_MAILS;
    dsp.queue_count--;
    dsp.last_mail = taken.mail;
    if (taken.interrupt)
        dsp_interrupt();
}

static uint32_t dsp_read_low(void) {
    dsp_take_mail();
    uint32_t mail = dsp.last_mail;
    dsp.last_mail &= ~DSP_MAIL_WAITING;
    return mail;
}

bool dsp_read(uint32_t address, int size, uint32_t *value) {
    if (dsp_is_register(address, DSP_TO_DSP_HIGH_ADDR)) {
        *value = size == 4 ? dsp.to_dsp : dsp.to_dsp >> 16;
    } else if (dsp_is_register(address, DSP_TO_DSP_LOW_ADDR)) {
        *value = dsp.to_dsp & 0xFFFFu;
    } else if (dsp_is_register(address, DSP_FROM_DSP_HIGH_ADDR) && size == 4) {
        *value = dsp_read_low();
    } else if (dsp_is_register(address, DSP_FROM_DSP_HIGH_ADDR)) {
        if (!dsp.halted && dsp.queue_count != 0)
            dsp.last_mail = dsp.queue[dsp.queue_first].mail;
        *value = dsp.last_mail >> 16;
    } else if (dsp_is_register(address, DSP_FROM_DSP_LOW_ADDR)) {
        *value = dsp_read_low() & 0xFFFFu;
    } else {
        return false;
    }
    return true;
}

static const hw_device dsp_device = {
    .name = "DSP mailboxes",
    .read = dsp_read,
    .write = dsp_write,
};

// ---- update ----

static void dsp_release_later(uint64_t now) {
    while (dsp.later_count != 0 && dsp.later[dsp.later_first].due <= now) {
        dsp_later_mail due = dsp.later[dsp.later_first];
        dsp.later_first = (dsp.later_first + 1) % DSP_LATER_MAILS;
        dsp.later_count--;
        if (due.interrupt)
            dsp_interrupt_for_mail(0);
        dsp_append(due.mail, false);
    }
}

static void dsp_fire_timers(uint64_t now) {
    for (uint64_t &timer : dsp.timers) {
        if (timer != 0 && timer <= now) {
            timer = 0;
            dsp_interrupt();
        }
    }
}

void dsp_update(uint64_t now) {
    dsp_release_later(now);
    dsp_fire_timers(now);
    if (now < dsp.next_update)
        return;
    dsp.next_update = now + DSP_UPDATE_TICKS;
    if (dsp.current.program)
        dsp.current.program->update();
}

uint64_t dsp_next_due(void) {
    uint64_t due = dsp.later_count ? dsp.later[dsp.later_first].due : 0;
    for (uint64_t timer : dsp.timers) {
        if (timer != 0 && (due == 0 || timer < due))
            due = timer;
    }
    return due;
}

// ---- start ----

void dsp_start(void) {
    dsp_init();
    ax_init();
    const char *choice = getenv("SKERRY_DSP");
    if (choice && strcmp(choice, "lle") == 0)
        fprintf(stderr, "audio: SKERRY_DSP=lle asks for the DSP interpreter, which this build doesn't have, so the C "
                        "versions run\n");
    else if (choice)
        fprintf(stderr, "SKERRY_DSP=%s isn't known: lle runs the interpreter\n", choice);
    dsp_reset_to_rom();
    dsp.control = DSP_CONTROL_INIT | DSP_CONTROL_HALT;
    dsp.halted = true;
    hw_attach(HW_SLOT_DSP, &dsp_device);
}

void dsp_init(void) { dsp_shutdown(); }

void dsp_shutdown(void) { dsp = {}; }

// ---- the programs without a mixer ----

static void dsp_rom_start(uint32_t) {
    dsp.rom_key = 0;
    dsp_push_mail(DSP_MAIL_ROM_READY, false, 0);
}

static void dsp_init_start(uint32_t) { dsp_push_mail(DSP_MAIL_INIT_READY, false, 0); }

static void dsp_card_start(uint32_t) { dsp_push_mail(DSP_CARD_READY, false, 0); }

// The card is unlocked: done, and back to the boot ROM.
static void dsp_card_mail(uint32_t) {
    dsp_push_mail(DSP_CARD_DONE, false, 0);
    dsp_clear_later();
    dsp.current = {&dsp_rom_program, DSP_HASH_BOOT_ROM};
    dsp.rom_key = 0;
    dsp_push_mail(DSP_MAIL_ROM_READY, false, 0);
}

// The CPU polls for the card program's answer by interrupt: every millisecond while one waits.
static void dsp_card_update(void) {
    if (dsp.queue_count != 0)
        dsp_interrupt();
}

static void dsp_ignores_mail(uint32_t) {}
static void dsp_has_no_update(void) {}

static void dsp_gba_start(uint32_t hash) { gap_hit("audio.card_gba", hash); }
static void dsp_ax_wii_layout_start(uint32_t hash) { gap_hit("audio.axwii_unknown_block_layout", hash); }
static void dsp_homebrew_start(uint32_t hash) { gap_hit("audio.asnd_aesnd_homebrew", hash); }
static void dsp_unknown_start(uint32_t hash) { gap_hit("audio.unknown_program", hash); }

const dsp_program dsp_rom_program = {.name = "boot ROM", .start = dsp_rom_start, .mail = dsp_rom_mail, .update = dsp_has_no_update};
const dsp_program dsp_init_program = {.name = "start-up", .start = dsp_init_start, .mail = dsp_ignores_mail, .update = dsp_has_no_update};
const dsp_program dsp_card_program = {.name = "memory card", .start = dsp_card_start, .mail = dsp_card_mail, .update = dsp_card_update};
const dsp_program dsp_gba_missing = {.name = "Game Boy Advance link", .start = dsp_gba_start, .mail = dsp_ignores_mail, .update = dsp_has_no_update};
const dsp_program dsp_ax_wii_layout_missing = {
    .name = "AXWii, unknown block layout", .start = dsp_ax_wii_layout_start, .mail = dsp_ignores_mail, .update = dsp_has_no_update};
const dsp_program dsp_homebrew_missing = {.name = "homebrew mixer", .start = dsp_homebrew_start, .mail = dsp_ignores_mail, .update = dsp_has_no_update};
const dsp_program dsp_unknown_missing = {.name = "unknown", .start = dsp_unknown_start, .mail = dsp_ignores_mail, .update = dsp_has_no_update};
