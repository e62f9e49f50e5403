// Relocatable modules and the disc's apploader: code whose address is known only at run time.
//
// A game loads relocatable modules (REL files) and links them wherever its allocator put them. The
// title library describes each module it translated: where the text lies relative to the module's
// header, how to recognise a linked header in memory, the text's hash (leaving out the words that
// linking changes), the native functions by text offset and the link records to check. When
// `dispatch` meets an address with no native code, `modules_bind` tries to explain it as a function
// of a module linked at some address; on success the module's functions are registered in the code
// slots, tagged with the module, and every later dispatch into the module checks that it is still
// there (`modules_still_bound`). A module the game unlinked or moved is let go, and bound again at
// its new place on the next call into it.
//
// The disc's apploader runs before the game, from code the disc's own title library carries. It is
// bound once, when its bytes match; functions it copies elsewhere are recognised word by word.
//
// Invariants:
//   1. headers[m] != 0 exactly while module m's functions are in the code slots.
//   2. A module is bound only after its whole text hashed to the translated hash; any other mismatch
//      between a recognised module and its translation stops the program (exit 4).
//   3. Every guest word read here comes from guest RAM or the hardware bus; a header that points
//      anywhere else is simply not a linked module.
//
// Threads: the guest thread only.
#include "runtime/runtime.h"

#include "console/console.h"
#include "hardware/hardware.h"

#include <stdio.h>
#include <stdlib.h>

#define MODULES_BLR 0x4E800020u
#define MODULES_COPY_SEARCH_WORDS 64

struct modules_state {
    uint32_t *headers; // per module index: the header address it is bound at, 0 = not bound
    int32_t header_count;
    int skip_all; // -1 until SKERRY_NO_MODULES is read
    const char *skip_names;
    // The disc's apploader.
    const title_record *disc;
    bool tried;
    bool bound;
};

static constinit modules_state modules = {.headers = nullptr, .header_count = 0, .skip_all = -1,
                                          .skip_names = nullptr, .disc = nullptr, .tried = false, .bound = false};

void modules_reset(void) {
    free(modules.headers);
    modules.headers = nullptr;
    modules.header_count = 0;
    modules.skip_all = -1;
    modules.disc = nullptr;
    modules.tried = false;
    modules.bound = false;
}

static uint32_t *modules_headers(void) {
    if (!modules.headers && title && title->module_count > 0) {
        modules.headers = (uint32_t *)calloc((size_t)title->module_count, sizeof(uint32_t));
        modules.header_count = modules.headers ? title->module_count : 0;
    }
    return modules.headers;
}

// Reads a big-endian guest word; false when the address is neither RAM nor a hardware register.
static bool modules_read_word(uint32_t address, uint32_t *value) {
    if (guest_is_hardware(address)) {
        *value = hw_read(address, 4);
        return true;
    }
    if (!guest_range_is_ram(address, 4))
        return false;
    *value = guest_read32(address);
    return true;
}

static bool modules_word_is(uint32_t address, uint32_t expected) {
    uint32_t value;
    return modules_read_word(address, &value) && value == expected;
}

static bool modules_in_cached_mem1(uint64_t address) { return address >= 0x80000000u && address <= 0x817FFFFFu; }

// Recognises a module linked with its text at `text`; gives its header and section table.
static bool modules_looks_linked(const module_record *module, uint32_t text, uint32_t *header_out, uint32_t *table_out) {
    uint32_t header = text - module->text_offset;
    if (!modules_in_cached_mem1(header) || module->text_bytes == 0 ||
        !modules_in_cached_mem1((uint64_t)text + module->text_bytes - 1))
        return false;
    if (module->module_id != 0 && !modules_word_is(header, module->module_id))
        return false;
    if (!modules_word_is(header + module->section_count_at, module->section_count))
        return false;
    uint32_t table;
    if (!modules_read_word(header + module->section_table_at, &table) || table != header + module->section_table_built)
        return false;
    uint32_t text_entry = table + 8 * module->text_index;
    uint32_t text_start, text_size;
    if (!modules_read_word(text_entry, &text_start) || (text_start & ~1u) != text)
        return false;
    if (!modules_read_word(text_entry + 4, &text_size) || text_size != module->text_bytes)
        return false;
    *header_out = header;
    *table_out = table;
    return true;
}

// FNV-1a 64 over the text's words, leaving out the words linking changes.
static uint64_t modules_text_hash(const module_record *module, uint32_t text) {
    uint64_t hash = 0xCBF29CE484222325ull;
    int32_t skip = 0;
    for (uint32_t offset = 0; offset + 4 <= module->text_bytes; offset += 4) {
        while (skip < module->linked_word_count && module->linked_words[skip] < offset)
            skip++;
        if (skip < module->linked_word_count && module->linked_words[skip] == offset)
            continue;
        uint32_t word = guest_read32(text + offset);
        for (int shift = 24; shift >= 0; shift -= 8) {
            hash ^= (word >> shift) & 0xFF;
            hash *= 0x100000001B3ull;
        }
    }
    return hash;
}

// The target of the branch instruction at an address.
static uint32_t modules_branch_target(uint32_t address) {
    uint32_t instruction = guest_read32(address);
    int32_t displacement = (int32_t)(instruction & 0x03FFFFFCu);
    if (instruction & 0x02000000u)
        displacement -= 0x4000000;
    return (instruction & 2) ? (uint32_t)displacement : address + (uint32_t)displacement;
}

static void modules_check_links(const module_record *module, uint32_t text) {
    for (int32_t i = 0; i < module->link_count; i++) {
        const module_link *link = &module->links[i];
        uint32_t result = 0;
        if (link->kind == MODULE_LINK_IMPORT_CALL || link->kind == MODULE_LINK_KNOWN_BRANCH) {
            result = modules_branch_target(text + (uint32_t)link->offset_a);
            if (link->kind == MODULE_LINK_KNOWN_BRANCH && result != (uint32_t)link->expected)
                stop_now(STOP_NO_CODE, "module %s branches to %08x at %x, where it was translated to call %08x\n",
                         module->name, result, (uint32_t)link->offset_a, (uint32_t)link->expected);
            if (link->kind == MODULE_LINK_IMPORT_CALL) {
                if (!translated_at(result))
                    stop_now(STOP_NO_CODE, "module %s calls %08x, which has no native code\n", module->name, result);
                if (link->expected != 0 && result != (uint32_t)link->expected)
                    stop_now(STOP_NO_CODE, "module %s's import %d is linked to %08x, but the build placed it at %08x\n",
                             module->name, i, result, (uint32_t)link->expected);
            }
        } else if (link->kind == MODULE_LINK_HIGH_LOW) {
            uint32_t high = guest_read32(text + (uint32_t)link->offset_a);
            uint32_t low = guest_read32(text + (uint32_t)link->offset_b);
            result = (high << 16) + (uint32_t)(int32_t)(int16_t)(low & 0xFFFF) - (uint32_t)link->addend;
        } else {
            continue;
        }
        if (module->link_results)
            module->link_results[i] = result;
    }
}

// Clears a bound module's slots: the module was unlinked or moved.
static void modules_let_go(int index, const module_record *module) {
    uint32_t header = modules.headers[index];
    uint32_t text = module->text_address ? *module->text_address : header + module->text_offset;
    for (int32_t i = 0; i < module->function_count; i++)
        dispatch_forget_module(text + (uint32_t)module->functions[i].offset, index);
    modules.headers[index] = 0;
    fprintf(stderr, "module %s: no longer at %08x, let go\n", module->name, header);
}

static void modules_bind_at(int index, const module_record *module, uint32_t text, uint32_t header, uint32_t table) {
    if (modules_headers()[index] != 0)
        modules_let_go(index, module);
    if (module->text_address)
        *module->text_address = text;
    for (uint32_t section = 0; module->section_addresses && section < module->section_count; section++) {
        uint32_t start = 0;
        modules_read_word(table + 8 * section, &start);
        module->section_addresses[section] = start & ~1u;
    }
    modules_headers()[index] = header;
    for (int32_t i = 0; i < module->function_count; i++)
        dispatch_register_module(text + (uint32_t)module->functions[i].offset, module->functions[i].function, index);
    modules_check_links(module, text);
    fprintf(stderr, "module %s: linked at %08x, %d native functions ready\n", module->name, header, module->function_count);
}

static bool modules_try_code(int index, const module_record *module, uint32_t text) {
    uint32_t header, table;
    if (!modules_looks_linked(module, text, &header, &table))
        return false;
    if (modules_text_hash(module, text) != module->text_hash)
        stop_now(STOP_NO_CODE, "module %s is linked at %08x, but its code isn't what was translated\n", module->name, header);
    modules_bind_at(index, module, text, header, table);
    return true;
}

static void modules_read_skips(void) {
    if (modules.skip_all >= 0)
        return;
    modules.skip_names = getenv("SKERRY_NO_MODULES");
    modules.skip_all = modules.skip_names && strcmp(modules.skip_names, "all") == 0;
}

static bool modules_skipped(const module_record *module) {
    return modules.skip_names && module->name && strstr(modules.skip_names, module->name);
}

int modules_bind(uint32_t address) {
    if (!title || title->module_count <= 0 || !modules_headers())
        return 0;
    modules_read_skips();
    if (modules.skip_all)
        return 0;
    for (int index = 0; index < title->module_count; index++) {
        const module_record *module = title->modules[index];
        if (modules_skipped(module))
            continue;
        for (int32_t i = 0; i < module->entry_count; i++) {
            if (modules_try_code(index, module, address - (uint32_t)module->entries[i]))
                return 1;
        }
        for (int32_t i = 0; i < module->function_count; i++) {
            if (modules_try_code(index, module, address - (uint32_t)module->functions[i].offset))
                return 1;
        }
    }
    return 0;
}

int modules_still_bound(int index) {
    if (!modules.headers || index < 0 || index >= modules.header_count || modules.headers[index] == 0)
        return 0;
    const module_record *module = title->modules[index];
    uint32_t header = modules.headers[index];
    uint32_t text = module->text_address ? *module->text_address : header + module->text_offset;
    if (module->module_id != 0) {
        if (modules_word_is(header, module->module_id))
            return 1;
    } else {
        uint32_t now_header, table;
        if (modules_looks_linked(module, text, &now_header, &table) && now_header == header)
            return 1;
    }
    modules_let_go(index, module);
    return 0;
}

// ---- the apploader ----

static void modules_open_disc_library(void) {
    modules.tried = true;
    const char *cache = getenv("SKERRY_CACHE");
    char path[4096];
    if (!drive_has_disc() || !cache || !drive_native(cache, path, sizeof path))
        return;
    modules.disc = title_open(path);
}

static bool modules_apploader_first_bind(uint32_t address) {
    const title_record *disc = modules.disc;
    if (address - disc->apploader_address >= disc->apploader_bytes)
        return false;
    if (!guest_range_is_ram(disc->apploader_address, disc->apploader_bytes) ||
        title_check(guest_host(disc->apploader_address), disc->apploader_bytes) != disc->apploader_hash)
        stop_now(STOP_NO_CODE, "the apploader in memory at %08x isn't the one on the disc\n", disc->apploader_address);
    for (int32_t i = 0; i < disc->apploader_function_count; i++)
        dispatch_register(disc->apploader_functions[i].address, disc->apploader_functions[i].function);
    fprintf(stderr, "apploader: %d native functions ready at %08x\n", disc->apploader_function_count,
            disc->apploader_address);
    modules.bound = true;
    return true;
}

// Words in the function that starts at `from` up to and including its first blr inside the apploader;
// 0 when there is none within the first 64 words.
static uint32_t modules_function_words(uint32_t from) {
    const title_record *disc = modules.disc;
    uint32_t apploader_end = disc->apploader_address + disc->apploader_bytes;
    for (uint32_t k = 0; k < MODULES_COPY_SEARCH_WORDS; k++) {
        uint32_t at = from + 4 * k;
        if (at + 4 > apploader_end)
            return 0;
        if (guest_read32(at) == MODULES_BLR)
            return k + 1;
    }
    return 0;
}

// A copy matches when every word equals the original and every relative branch stays inside it
// without linking (a call out of a copy would land somewhere the original never called).
static bool modules_copy_matches(uint32_t original, uint32_t copy, uint32_t words) {
    for (uint32_t k = 0; k < words; k++) {
        if (!guest_range_is_ram(copy + 4 * k, 4))
            return false;
        uint32_t word = guest_read32(copy + 4 * k);
        if (word != guest_read32(original + 4 * k))
            return false;
        uint32_t opcode = word >> 26;
        if ((opcode != 16 && opcode != 18) || (word & 2))
            continue;
        if (word & 1)
            return false;
        int32_t displacement = opcode == 18 ? ((int32_t)(word << 6) >> 6) & ~3 : (int16_t)(word & 0xFFFC);
        int64_t target = (int64_t)(4 * k) + displacement;
        if (target < 0 || target >= (int64_t)(4 * words))
            return false;
    }
    return true;
}

static bool modules_apploader_copy(uint32_t address) {
    const title_record *disc = modules.disc;
    if (address - disc->apploader_address < disc->apploader_bytes)
        return false;
    for (int32_t i = 0; i < disc->apploader_function_count; i++) {
        uint32_t from = disc->apploader_functions[i].address;
        uint32_t words = modules_function_words(from);
        if (words == 0 || !modules_copy_matches(from, address, words))
            continue;
        dispatch_register(address, disc->apploader_functions[i].function);
        fprintf(stderr, "apploader: its code from %08x, copied to %08x, runs natively there\n", from, address);
        return true;
    }
    return false;
}

int apploader_bind(uint32_t address) {
    if (!modules.tried)
        modules_open_disc_library();
    if (!modules.disc || modules.disc->apploader_bytes == 0)
        return 0;
    if (!modules.bound)
        return modules_apploader_first_bind(address);
    return modules_apploader_copy(address);
}
