// Fuzzes the AX mixer with whatever a game can hand it: the input becomes guest memory at one
// place (the command list first, then the voice blocks, update lists and sample data the list's
// addresses may point at), for a version chosen by its first byte, and two frames run through the
// mail protocol. Whatever the list says, nothing crashes, hangs, or reads or writes outside guest
// RAM.
#include "audio/audio.h"
#include "fuzz/fuzz_quiet.h"
#include "hardware/hardware.h"

#include "runtime/runtime.h"

#include <string.h>

#define AX_FUZZ_AT 0x80010000u
#define AX_FUZZ_MOST 0x10000u

static const uint32_t AX_FUZZ_HASHES[] = {0x7699AF32u, 0x4CC52064u, 0xADBC06BDu, 0xD9C4BF34u, 0x4E8A8B21u, 0x3AD3B7ACu};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool started = false;
    if (!started) {
        fuzz_quiet_stderr();
        guest_memory_init();
        hardware_start();
        dsp_start();
        started = true;
    }
    if (size < 4)
        return 0;
    size_t bytes = size - 3 < AX_FUZZ_MOST ? size - 3 : AX_FUZZ_MOST;
    memcpy(guest_host(AX_FUZZ_AT), data + 3, bytes);
    ax_program.start(AX_FUZZ_HASHES[data[0] % (sizeof AX_FUZZ_HASHES / sizeof AX_FUZZ_HASHES[0])]);
    uint32_t words = (uint32_t)data[1] << 8 | data[2];
    for (int frame = 0; frame < 2; frame++) {
        ax_program.mail(0xBABE0000u | (words & 0x3FFu));
        ax_program.mail(AX_FUZZ_AT);
        ax_program.mail(0xCDD10003u);
    }
    return 0;
}
