// A title library built for another interface version: its stamp is not the runtime's.
#include "runtime/runtime.h"

extern "C" __attribute__((visibility("default"))) const title_record skerry_title = {
    .stamp = 0x1234, .program_hash = 0, .title_high = 0, .title_low = 0, .ios_number = 0, .balance_board = 0,
    .uses_bluetooth = 0, .fifo_exact = 0, .scale_numerator = 0, .scale_denominator = 0, .functions = nullptr,
    .function_count = 0, .modules = nullptr, .module_count = 0, .apploader_address = 0, .apploader_bytes = 0,
    .unused = 0, .apploader_hash = 0, .apploader_functions = nullptr, .apploader_function_count = 0, .counters = nullptr,
};
