// skerry-titlegen: writes the C++ source of a title library for a kit guest program.
//
// The outside build tool translates every function of a game; a kit program instead maps chosen
// guest functions to native code by name: every function symbol that starts with "native_" in the
// guest program becomes a function-table entry that calls the host function of the same name (the
// program's native source defines it with C linkage). The source written here holds the title
// record `skerry_title` with the program hash of the DOL, the title ID, IOS number and flags, and
// optionally relocatable-module records: a module's text is an ELF section of the guest program,
// which the program copies somewhere at run time behind a header of the layout kit_module.h gives.
// With --counters every function-table entry is a small wrapper that counts its calls in the
// record's call counters before it calls the native function, as translated code built for the
// execution profile does.
//
// For a program that skerry-translate translates, --no-record writes only the symbol lookup (the
// translator writes the record) and --natives-out lists the native_ functions, "<address> <name>"
// a line, for the translator to leave to their host code.
//
// Usage: skerry-titlegen --elf <program.elf> --dol <main.dol> --out <record.cpp>
//        [--title <high>-<low>] [--ios <n>] [--balance-board <word>] [--fifo-exact] [--bluetooth] [--charges] [--counters]
//        [--module <name>:<section>:<id>]... [--no-record] [--natives-out <file>]
#include "kit_elf.h"

#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#define TITLEGEN_PREFIX "native_"
// The header layout of kit modules (see guest/kit/kit_module.h).
#define TITLEGEN_MODULE_TEXT_OFFSET 0x100u
#define TITLEGEN_MODULE_SECTIONS 2u
#define TITLEGEN_MODULE_TEXT_INDEX 1u
#define TITLEGEN_MODULE_COUNT_AT 12u
#define TITLEGEN_MODULE_TABLE_AT 16u
#define TITLEGEN_MODULE_TABLE_BUILT 0x40u

struct titlegen_module {
    std::string name, section;
    uint32_t id;
};

struct titlegen_options {
    const char *elf = nullptr, *dol = nullptr, *out = nullptr, *natives_out = nullptr;
    uint32_t title_high = 0x00010000, title_low = 0x534B5259; // "SKRY"
    uint32_t ios = 58;
    uint32_t balance_board = 0; // the title's Balance Board word: non-zero when it uses the board
    bool fifo_exact = false, bluetooth = false, charges = false, counters = false, no_record = false;
    std::vector<titlegen_module> modules;
};

static bool titlegen_parse_module(const char *text, titlegen_module *module) {
    const char *first = strchr(text, ':');
    const char *second = first ? strchr(first + 1, ':') : nullptr;
    if (!second)
        return false;
    module->name.assign(text, first);
    module->section.assign(first + 1, second);
    module->id = (uint32_t)strtoul(second + 1, nullptr, 0);
    return true;
}

static bool titlegen_parse(int argc, char **argv, titlegen_options *options) {
    for (int i = 1; i < argc; i++) {
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (strcmp(argv[i], "--fifo-exact") == 0) {
            options->fifo_exact = true;
        } else if (strcmp(argv[i], "--bluetooth") == 0) {
            options->bluetooth = true;
        } else if (strcmp(argv[i], "--charges") == 0) {
            options->charges = true;
        } else if (strcmp(argv[i], "--counters") == 0) {
            options->counters = true;
        } else if (strcmp(argv[i], "--no-record") == 0) {
            options->no_record = true;
        } else if (!value) {
            return false;
        } else if (strcmp(argv[i], "--elf") == 0) {
            options->elf = argv[++i];
        } else if (strcmp(argv[i], "--dol") == 0) {
            options->dol = argv[++i];
        } else if (strcmp(argv[i], "--out") == 0) {
            options->out = argv[++i];
        } else if (strcmp(argv[i], "--balance-board") == 0) {
            options->balance_board = (uint32_t)strtoul(argv[++i], nullptr, 0);
        } else if (strcmp(argv[i], "--natives-out") == 0) {
            options->natives_out = argv[++i];
        } else if (strcmp(argv[i], "--title") == 0) {
            if (sscanf(argv[++i], "%8x-%8x", &options->title_high, &options->title_low) != 2)
                return false;
        } else if (strcmp(argv[i], "--ios") == 0) {
            options->ios = (uint32_t)strtoul(argv[++i], nullptr, 0);
        } else if (strcmp(argv[i], "--module") == 0) {
            titlegen_module module;
            if (!titlegen_parse_module(argv[++i], &module))
                return false;
            options->modules.push_back(module);
        } else {
            return false;
        }
    }
    return options->elf && options->dol && options->out;
}

static uint64_t titlegen_fnv(const uint8_t *bytes, uint64_t length) {
    uint64_t hash = 0xCBF29CE484222325ull;
    for (uint64_t i = 0; i < length; i++) {
        hash ^= bytes[i];
        hash *= 0x100000001B3ull;
    }
    return hash;
}

// FNV-1a 64 over the bytes of the program that the runtime loads: the largest section end.
static bool titlegen_program_hash(const char *path, uint64_t *hash) {
    std::vector<uint8_t> dol;
    if (!kit_read_file(path, &dol) || dol.size() < 0x100)
        return false;
    uint64_t length = 0x100;
    for (int i = 0; i < 18; i++) {
        uint64_t size = kit_be32(&dol[0x90 + 4 * (size_t)i]);
        uint64_t end = kit_be32(&dol[4 * (size_t)i]) + size;
        if (size && end > length)
            length = end;
    }
    if (length > dol.size())
        return false;
    *hash = titlegen_fnv(dol.data(), length);
    return true;
}

static const kit_elf_section *titlegen_section(const kit_elf &elf, const std::string &name) {
    for (const kit_elf_section &section : elf.sections) {
        if (section.name == name)
            return &section;
    }
    return nullptr;
}

static bool titlegen_is_native(const kit_elf_symbol &symbol) {
    return symbol.function && symbol.name.compare(0, strlen(TITLEGEN_PREFIX), TITLEGEN_PREFIX) == 0;
}

static bool titlegen_inside(const kit_elf_section *section, uint32_t address) {
    return section && address >= section->address && address - section->address < section->bytes;
}

static void titlegen_declare(FILE *out, const kit_elf &elf) {
    std::vector<std::string> names;
    for (const kit_elf_symbol &symbol : elf.symbols) {
        if (titlegen_is_native(symbol))
            names.push_back(symbol.name);
    }
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    fprintf(out, "extern \"C\" {\n");
    for (const std::string &name : names)
        fprintf(out, "void %s(void);\n", name.c_str());
    fprintf(out, "}\n\n");
}

// With counters, the table's entries are wrappers that count each call in `counters` (named by
// `group`) first; the names the table then holds replace the native names in `functions`.
static void titlegen_write_counted(FILE *out, const char *group, std::vector<std::pair<uint32_t, std::string>> *functions) {
    fprintf(out, "static uint64_t %s_counters[%zu];\n", group, functions->empty() ? (size_t)1 : functions->size());
    for (size_t i = 0; i < functions->size(); i++) {
        std::string wrapper = std::string(group) + "_counted_" + std::to_string(i);
        fprintf(out, "static void %s(void) {\n    %s_counters[%zu]++;\n    %s();\n}\n", wrapper.c_str(), group, i,
                (*functions)[i].second.c_str());
        (*functions)[i].second = wrapper;
    }
    fprintf(out, "\n");
}

static void titlegen_write_module(FILE *out, const kit_elf &elf, const titlegen_module &module, size_t index,
                                  bool counters) {
    const kit_elf_section *section = titlegen_section(elf, module.section);
    std::vector<std::pair<uint32_t, std::string>> functions;
    for (const kit_elf_symbol &symbol : elf.symbols) {
        if (titlegen_is_native(symbol) && titlegen_inside(section, symbol.address))
            functions.push_back({symbol.address - section->address, symbol.name});
    }
    std::sort(functions.begin(), functions.end());
    std::string group = "titlegen_module" + std::to_string(index);
    if (counters)
        titlegen_write_counted(out, group.c_str(), &functions);
    fprintf(out, "static const module_function titlegen_module%zu_functions[] = {\n", index);
    for (const auto &function : functions)
        fprintf(out, "    {%u, 0, %s},\n", function.first, function.second.c_str());
    fprintf(out, "};\nstatic uint32_t titlegen_module%zu_text;\nstatic uint32_t titlegen_module%zu_sections[%u];\n", index,
            index, TITLEGEN_MODULE_SECTIONS);
    uint32_t text_bytes = (uint32_t)section->contents.size() & ~3u;
    uint64_t hash = titlegen_fnv(section->contents.data(), text_bytes);
    fprintf(out,
            "static const module_record titlegen_module%zu = {\n"
            "    .name = \"%s\", .text_offset = %#x, .text_bytes = %#x, .section_count = %u, .text_index = %u,\n"
            "    .section_count_at = %u, .section_table_at = %u, .section_table_built = %#x, .module_id = %#x,\n"
            "    .functions = titlegen_module%zu_functions, .function_count = %zu, .entries = nullptr, .entry_count = 0,\n"
            "    .linked_words = nullptr, .linked_word_count = 0, .text_hash = %#" PRIx64 "ull, .links = nullptr,\n"
            "    .link_count = 0, .text_address = &titlegen_module%zu_text, .section_addresses = titlegen_module%zu_sections,\n"
            "    .link_results = nullptr, .counters = %s,\n};\n\n",
            index, module.name.c_str(), TITLEGEN_MODULE_TEXT_OFFSET, text_bytes, TITLEGEN_MODULE_SECTIONS,
            TITLEGEN_MODULE_TEXT_INDEX, TITLEGEN_MODULE_COUNT_AT, TITLEGEN_MODULE_TABLE_AT, TITLEGEN_MODULE_TABLE_BUILT,
            module.id, index, functions.size(), hash, index, index, counters ? (group + "_counters").c_str() : "nullptr");
}

static bool titlegen_in_any_module(const kit_elf &elf, const titlegen_options &options, uint32_t address) {
    for (const titlegen_module &module : options.modules) {
        if (titlegen_inside(titlegen_section(elf, module.section), address))
            return true;
    }
    return false;
}

// The main program's native_ functions, sorted by address.
static std::vector<std::pair<uint32_t, std::string>> titlegen_main_natives(const kit_elf &elf, const titlegen_options &options) {
    std::vector<std::pair<uint32_t, std::string>> functions;
    for (const kit_elf_symbol &symbol : elf.symbols) {
        if (titlegen_is_native(symbol) && !titlegen_in_any_module(elf, options, symbol.address))
            functions.push_back({symbol.address, symbol.name});
    }
    std::sort(functions.begin(), functions.end());
    functions.erase(std::unique(functions.begin(), functions.end()), functions.end());
    return functions;
}

static bool titlegen_write_natives(const char *path, const kit_elf &elf, const titlegen_options &options) {
    FILE *out = fopen(path, "w");
    if (!out)
        return false;
    for (const auto &function : titlegen_main_natives(elf, options))
        fprintf(out, "%08x %s\n", function.first, function.second.c_str());
    return fclose(out) == 0;
}

static void titlegen_write_functions(FILE *out, const kit_elf &elf, const titlegen_options &options, size_t *count) {
    std::vector<std::pair<uint32_t, std::string>> functions = titlegen_main_natives(elf, options);
    *count = functions.size();
    if (options.counters)
        titlegen_write_counted(out, "titlegen", &functions);
    if (functions.empty())
        return;
    fprintf(out, "static const title_function titlegen_functions[] = {\n");
    for (const auto &function : functions)
        fprintf(out, "    {%#x, 0, %s},\n", function.first, function.second.c_str());
    fprintf(out, "};\n\n");
}

// Every named object and function of the guest program, so native code can find guest data by name
// (kit_guest_address in kit_native.h).
static void titlegen_write_symbols(FILE *out, const kit_elf &elf) {
    fprintf(out, "static const struct { const char *name; uint32_t address; } titlegen_symbols[] = {\n");
    for (const kit_elf_symbol &symbol : elf.symbols) {
        if (symbol.address >= 0x80000000u && symbol.name.find_first_of("\\\"") == std::string::npos)
            fprintf(out, "    {\"%s\", %#x},\n", symbol.name.c_str(), symbol.address);
    }
    fprintf(out, "    {nullptr, 0},\n};\n\n");
    fprintf(out, "uint32_t kit_guest_address(const char *name) {\n"
                 "    for (int i = 0; titlegen_symbols[i].name; i++)\n"
                 "        if (strcmp(titlegen_symbols[i].name, name) == 0)\n"
                 "            return titlegen_symbols[i].address;\n"
                 "    return 0;\n}\n\n");
}

static void titlegen_write_record(FILE *out, const titlegen_options &options, uint64_t hash, size_t count) {
    if (!options.modules.empty()) {
        fprintf(out, "static const module_record *const titlegen_modules[] = {");
        for (size_t i = 0; i < options.modules.size(); i++)
            fprintf(out, "&titlegen_module%zu, ", i);
        fprintf(out, "};\n\n");
    }
    fprintf(out,
            "extern \"C\" __attribute__((visibility(\"default\"))) const title_record skerry_title = {\n"
            "    .stamp = TITLE_STAMP, .program_hash = %#" PRIx64 "ull, .title_high = %#x, .title_low = %#x,\n"
            "    .ios_number = %u, .balance_board = %#x, .uses_bluetooth = %d, .fifo_exact = %d,\n"
            "    .scale_numerator = 0, .scale_denominator = 0, .functions = %s, .function_count = %zu,\n"
            "    .modules = %s, .module_count = %zu, .apploader_address = 0, .apploader_bytes = 0, .unused = 0,\n"
            "    .apploader_hash = 0, .apploader_functions = nullptr, .apploader_function_count = 0, .counters = %s,\n"
            "};\n",
            hash, options.title_high, options.title_low, options.ios, options.balance_board, options.bluetooth, options.fifo_exact,
            count ? "titlegen_functions" : "nullptr", count, options.modules.empty() ? "nullptr" : "titlegen_modules",
            options.modules.size(), options.counters ? "titlegen_counters" : "nullptr");
    if (options.charges)
        fprintf(out, "extern \"C\" __attribute__((visibility(\"default\"))) const int skerry_title_charges = 1;\n");
}

int main(int argc, char **argv) {
    titlegen_options options;
    if (!titlegen_parse(argc, argv, &options)) {
        fprintf(stderr, "usage: skerry-titlegen --elf <program.elf> --dol <main.dol> --out <record.cpp> [--title H-L] "
                        "[--ios N] [--balance-board W] [--fifo-exact] [--bluetooth] [--charges] [--counters] [--module name:section:id]... [--no-record] [--natives-out <file>]\n");
        return 1;
    }
    kit_elf elf;
    std::string error;
    uint64_t hash = 0;
    if (!kit_elf_read(options.elf, &elf, &error) || !titlegen_program_hash(options.dol, &hash)) {
        fprintf(stderr, "titlegen: %s\n", error.empty() ? "the DOL can't be read or is cut short" : error.c_str());
        return 1;
    }
    for (const titlegen_module &module : options.modules) {
        if (!titlegen_section(elf, module.section)) {
            fprintf(stderr, "titlegen: the program has no section %s\n", module.section.c_str());
            return 1;
        }
    }
    if (options.natives_out && !titlegen_write_natives(options.natives_out, elf, options)) {
        fprintf(stderr, "titlegen: can't write %s\n", options.natives_out);
        return 1;
    }
    FILE *out = fopen(options.out, "w");
    if (!out) {
        fprintf(stderr, "titlegen: can't write %s\n", options.out);
        return 1;
    }
    fprintf(out, "// Written by skerry-titlegen from %s: the title record of a kit guest program.\n", options.elf);
    fprintf(out, "#include \"runtime/runtime.h\"\n\n");
    if (options.no_record) {
        titlegen_write_symbols(out, elf);
        return fclose(out) == 0 ? 0 : 1;
    }
    titlegen_declare(out, elf);
    for (size_t i = 0; i < options.modules.size(); i++)
        titlegen_write_module(out, elf, options.modules[i], i, options.counters);
    size_t count = 0;
    titlegen_write_functions(out, elf, options, &count);
    titlegen_write_symbols(out, elf);
    titlegen_write_record(out, options, hash, count);
    return fclose(out) == 0 ? 0 : 1;
}
