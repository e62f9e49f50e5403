// Dispatch: running guest code at a guest address.
//
// `dispatch` is the single way to run guest code by address. Translated code calls it for every
// branch whose target it does not know statically; start-up, threads and exception entry call it
// too. It looks, in this order, for:
//   1. the code slot of a cached MEM1 address (one index, one load, one compare of the module tag);
//   2. the title's function table, by binary search (MEM2, uncached and other addresses);
//   3. the cached twin of a physical MEM1/MEM2 address;
//   4. a relocatable module or the disc's apploader that can be bound to the address;
//   5. a hand-over to another title (console mode);
//   6. the interpreter, after logging the address once ("interpreting ..." and the discovered-code
//      file), unless SKERRY_NATIVE_ONLY says the interpreter is off.
// Each step that finds code tail-calls it, so the common path adds no host frame.
//
// Invariants:
//   1. code_slots[i] != null and slot_module[i] == 0: a main-program function; slot_module[i] == m + 1:
//      a function of module m, valid only while modules_still_bound(m) says so.
//   2. `logged` always keeps one free cell, so the probe loop ends.
//
// Threads: only the guest thread dispatches, binds and unbinds; slots are plain stores.
#include "runtime/runtime.h"

#include "console/console.h"

#include <errno.h>

#include <stdio.h>
#include <stdlib.h>

#define DISPATCH_LOGGED_CELLS 65536u
#define DISPATCH_LOGGED_LIMIT 65535u

extern "C" {
native_function code_slots[DISPATCH_SLOTS];
uint16_t slot_module[DISPATCH_SLOTS];
}

struct dispatch_state {
    uint32_t logged[DISPATCH_LOGGED_CELLS]; // 0 = free; addresses are never 0 here (not interpreted)
    uint32_t logged_count;
    FILE *discovered;
    bool discovered_tried;
    int native_only; // -1 until read
};

static constinit dispatch_state dispatch_module = {.logged = {}, .logged_count = 0, .discovered = nullptr,
                                                   .discovered_tried = false, .native_only = -1};

void fill_code_slots(void) {
    if (!title)
        return;
    for (int32_t i = 0; i < title->function_count; i++) {
        uint32_t slot = dispatch_slot_index(title->functions[i].address);
        if (slot < DISPATCH_SLOTS && (title->functions[i].address & 3) == 0) {
            code_slots[slot] = title->functions[i].function;
            slot_module[slot] = 0;
        }
    }
}

void dispatch_reset(void) {
    memset(code_slots, 0, sizeof code_slots);
    memset(slot_module, 0, sizeof slot_module);
    memset(dispatch_module.logged, 0, sizeof dispatch_module.logged);
    dispatch_module.logged_count = 0;
    dispatch_module.native_only = -1;
    modules_reset();
}

uint32_t dispatch_logged_count(void) { return dispatch_module.logged_count; }

static void dispatch_refuse_outside(uint32_t address) {
    stop_now(STOP_NO_CODE, "a module's code at %08x is outside main memory, which isn't supported yet\n", address);
}

void dispatch_register(uint32_t address, native_function function) {
    uint32_t slot = dispatch_slot_index(address);
    if (slot >= DISPATCH_SLOTS)
        dispatch_refuse_outside(address);
    code_slots[slot] = function;
    slot_module[slot] = 0;
}

void dispatch_register_module(uint32_t address, native_function function, int module_index) {
    uint32_t slot = dispatch_slot_index(address);
    if (slot >= DISPATCH_SLOTS)
        dispatch_refuse_outside(address);
    code_slots[slot] = function;
    slot_module[slot] = (uint16_t)(module_index + 1);
}

void dispatch_forget_module(uint32_t address, int module_index) {
    uint32_t slot = dispatch_slot_index(address);
    if (slot < DISPATCH_SLOTS && slot_module[slot] == module_index + 1) {
        code_slots[slot] = nullptr;
        slot_module[slot] = 0;
    }
}

// The slot's function, honouring the module tag (a stale module is let go here).
static native_function dispatch_slot_function(uint32_t slot) {
    native_function function = code_slots[slot];
    if (!function)
        return nullptr;
    uint16_t module = slot_module[slot];
    if (module == 0 || modules_still_bound(module - 1))
        return function;
    return nullptr;
}

static native_function dispatch_lookup(uint32_t address) {
    uint32_t slot = dispatch_slot_index(address);
    if (slot < DISPATCH_SLOTS) {
        native_function function = dispatch_slot_function(slot);
        if (function)
            return function;
    }
    return title ? title_find(title->functions, title->function_count, address) : nullptr;
}

native_function translated_at(uint32_t address) { return dispatch_lookup(address); }

// A physical MEM1 or MEM2 address with a cached twin. The low vectors (0–0x30FF) are left alone.
static bool dispatch_is_physical(uint32_t address) {
    uint32_t nibble = address >> 28;
    bool physical = nibble == 1 || (nibble == 0 && address >= 0x3100);
    bool in_ram = address < GUEST_MEM1_BYTES || (address >= GUEST_MEM2_OFFSET && address < GUEST_MEM2_OFFSET + GUEST_MEM2_BYTES);
    return physical && in_ram;
}

// ---- addresses that are interpreted ----

static void dispatch_open_discovered(void) {
    dispatch_module.discovered_tried = true;
    char path[4096];
    const char *chosen = getenv("SKERRY_DISCOVERED");
    if (!chosen) {
        if (!title_data_path("discovered.txt", path, sizeof path))
            return;
        chosen = path;
    }
    dispatch_module.discovered = fopen(chosen, "ae");
    if (!dispatch_module.discovered)
        fprintf(stderr, "dispatch: can't open %s: %s\n", chosen, strerror(errno));
}

// True when the address was not logged before (and there was room to log it).
static bool dispatch_log_once(uint32_t address) {
    uint16_t cell = (uint16_t)(((address >> 2) * 0x9E3779B1u) >> 16);
    while (dispatch_module.logged[cell] != 0) {
        if (dispatch_module.logged[cell] == address)
            return false;
        cell = (uint16_t)(cell + 1);
    }
    if (dispatch_module.logged_count >= DISPATCH_LOGGED_LIMIT)
        return false;
    dispatch_module.logged[cell] = address;
    dispatch_module.logged_count++;
    return true;
}

static void dispatch_report_interpreted(uint32_t address) {
    if (!dispatch_log_once(address))
        return;
    fprintf(stderr, "interpreting %08x (return address %08x)\n", address, cpu()->lr);
    if (!dispatch_module.discovered_tried)
        dispatch_open_discovered();
    if (dispatch_module.discovered) {
        fprintf(dispatch_module.discovered, "%08x\n", address);
        fflush(dispatch_module.discovered);
    }
}

static bool dispatch_native_only(void) {
    if (dispatch_module.native_only < 0)
        dispatch_module.native_only = getenv("SKERRY_NATIVE_ONLY") != nullptr;
    return dispatch_module.native_only;
}

native_function dispatch_find_untranslated(uint32_t *address) {
    uint32_t wanted = *address;
    if (dispatch_is_physical(wanted)) {
        if (wanted < GUEST_MEM1_BYTES) {
            native_function function = dispatch_slot_function(wanted >> 2);
            if (function)
                return function;
        }
        wanted |= 0x80000000u;
        native_function function = title ? title_find(title->functions, title->function_count, wanted) : nullptr;
        if (function)
            return function;
    }
    if (modules_bind(wanted) || apploader_bind(wanted)) {
        native_function function = dispatch_lookup(wanted);
        if (function)
            return function;
    }
    console_hand_over(wanted);
    if (dispatch_native_only())
        stop_now(STOP_NO_CODE, "no native code at %08x (return address %08x), and the interpreter is off\n", wanted,
                 cpu()->lr);
    dispatch_report_interpreted(wanted);
    *address = wanted;
    return nullptr;
}

// Everything after the fast paths. Kept out of line so `dispatch` itself stays a leaf tail jump.
static __attribute__((noinline)) void dispatch_untranslated(uint32_t address) {
    native_function function = dispatch_find_untranslated(&address);
    if (function)
        return function();
    return interpret(address);
}

// Everything but a main-program function's slot: module slots, the table search, then the rest.
static __attribute__((noinline)) void dispatch_beyond_slot(uint32_t address) {
    native_function function = dispatch_lookup(address);
    if (function)
        return function();
    return dispatch_untranslated(address);
}

// The common path keeps no frame: an index, a load, a compare of the module tag, a tail jump.
void dispatch(uint32_t address) {
    uint32_t slot = dispatch_slot_index(address);
    if (slot < DISPATCH_SLOTS) {
        native_function function = code_slots[slot];
        if (function && slot_module[slot] == 0)
            return function();
    }
    return dispatch_beyond_slot(address);
}
