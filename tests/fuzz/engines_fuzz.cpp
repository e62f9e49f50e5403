// Fuzzes the cipher, hash, SD and event-hook devices with request records whose vectors, lengths,
// alignments and numbers come from the input: they may point into the input itself, anywhere else
// in guest memory or outside it. The immediate state transitions are left out (they end the process).
#include "ios/ios.h"
#include "runtime/runtime.h"

#include "fuzz_quiet.h"

#define ENGINES_FUZZ_AREA 0x80020000u
#define ENGINES_FUZZ_AREA_BYTES 0x10000u
#define ENGINES_FUZZ_RECORDS 16u

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool started;
    if (!started) {
        started = true;
        fuzz_quiet_stderr();
        guest_memory_init();
    }
    ipc_init();
    stm_init();
    sdio_init();
    static const ios_request_handler handlers[4] = {aes_request, sha_request, sdio_request, stm_event_hook};
    size_t length = size < ENGINES_FUZZ_AREA_BYTES ? size : ENGINES_FUZZ_AREA_BYTES;
    memset(guest_host(ENGINES_FUZZ_AREA), 0, ENGINES_FUZZ_AREA_BYTES);
    memcpy(guest_host(ENGINES_FUZZ_AREA), data, length);
    for (uint32_t i = 0; i < ENGINES_FUZZ_RECORDS && (i + 1) * IOS_REQUEST_BYTES <= length; i++) {
        uint32_t record = ENGINES_FUZZ_AREA + i * IOS_REQUEST_BYTES;
        uint8_t choice = guest_read8(record);
        uint32_t command = choice & 1 ? IOS_IOCTLV : IOS_IOCTL;
        guest_write32(record, command);
        (void)handlers[(choice >> 1) & 3](command, record);
        if (choice & 0x80)
            stm_reset_button();
    }
    stm_shutdown();
    sdio_shutdown();
    ipc_shutdown();
    return 0;
}
