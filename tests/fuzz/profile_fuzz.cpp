// Fuzzes the profile reader: any bytes against a small title with counted modules.
#include "launcher/launcher.h"

#include <string.h>

// One empty body is shared by every function entry in both the title table and the module table.
static void profile_fuzz_native(void) {}

static const title_function profile_fuzz_functions[] = {
    {0x80001000, 0, profile_fuzz_native}, {0x80002000, 0, profile_fuzz_native}, {0x90003000, 0, profile_fuzz_native}};
static const module_function profile_fuzz_module_functions[] = {
    {0x10, 0, profile_fuzz_native}, {0x40, 0, profile_fuzz_native}, {0x7FFFFFF0, 0, profile_fuzz_native}};
// Each counter array has one slot per entry of the three-entry function table it pairs with.
static uint64_t profile_fuzz_module_counters[3];
static uint64_t profile_fuzz_counters[3];

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    module_record counted = {};
    counted.name = "kitmod";
    counted.functions = profile_fuzz_module_functions;
    counted.function_count = 3;
    counted.counters = profile_fuzz_module_counters;
    // Left with no counters, unlike the counted module, and given only the first module function.
    module_record plain = {};
    plain.name = "plainmod";
    plain.functions = profile_fuzz_module_functions;
    plain.function_count = 1;
    // The list ends in a null slot, and module_count still counts it as the third module.
    const module_record *modules[] = {&counted, &plain, nullptr};
    title_record record = {};
    record.program_hash = 0x0123456789ABCDEFull;
    record.functions = profile_fuzz_functions;
    record.function_count = 3;
    record.modules = modules;
    record.module_count = 3;
    record.counters = profile_fuzz_counters;

    uint64_t functions[3] = {}, in_counted[3] = {};
    // Per-module count arrays line up with modules: only the counted module gets one, the other
    // two stay null.
    uint64_t *in_module[3] = {in_counted, nullptr, nullptr};
    profile_counts counts = {functions, in_module};
    uint32_t unmatched = 0;
    // The reader must not rely on a terminating zero: give it exactly the bytes.
    char *text = new char[size ? size : 1];
    memcpy(text, data, size);
    (void)profile_read(text, size, &record, &counts, &unmatched);
    delete[] text;
    return 0;
}
