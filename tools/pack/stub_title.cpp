// The title library skerry-pack puts into a packed game file when no translated code is given: a
// title record with no native functions, so the whole game runs in the interpreter.
//
// skerry-pack embeds this library and fills in the record's program hash, title ID, IOS number and
// flags for each game. It finds the record by the interface stamp followed by the marker below in
// the program hash's place, so the record must keep both, in this order, and hold no pointers that
// need relocating (all of them are null).
#include "runtime/runtime.h"

#include "pack_stub.h"

extern "C" __attribute__((visibility("default"))) const title_record skerry_title = {
    .stamp = TITLE_STAMP, .program_hash = PACK_STUB_MARKER, .title_high = 0, .title_low = 0, .ios_number = 0,
    .balance_board = 0, .uses_bluetooth = 0, .fifo_exact = 0, .scale_numerator = 0, .scale_denominator = 0,
    .functions = nullptr, .function_count = 0, .modules = nullptr, .module_count = 0, .apploader_address = 0,
    .apploader_bytes = 0, .unused = 0, .apploader_hash = 0, .apploader_functions = nullptr,
    .apploader_function_count = 0, .counters = nullptr,
};
