// Fuzz target: IPC request records as the game hands them over.
//
// The input is copied into guest memory at IPC_FUZZ_AREA and read as a run of 0x40-byte request
// records there, so paths, buffers and vector tables may point into the input itself, anywhere else
// in guest RAM, or outside it. Each record is executed through the registers, as the game does, and
// every reply is taken. Command and descriptor are folded into small ranges so that most records
// reach a handler; every other word is the input's. Tracing prints everything (SKERRY_IOS_TRACE=all,
// which also reads the paths of /dev/fs requests) into /dev/null; sanitizer reports still show.
#include "hardware/hardware.h"
#include "ios/ios.h"
#include "runtime/runtime.h"

#include "fuzz_quiet.h"

#include <stdio.h>
#include <stdlib.h>

#define IPC_FUZZ_AREA 0x80020000u
#define IPC_FUZZ_AREA_BYTES 0x10000u
#define IPC_FUZZ_RECORDS 16u

static void ipc_fuzz_start(void) {
    static bool started;
    if (started)
        return;
    started = true;
    fuzz_quiet_stderr();
    setenv("SKERRY_IOS_TRACE", "all", 1);
    guest_memory_init();
}

static void ipc_fuzz_take_replies(void) {
    uint32_t ignored;
    for (int i = 0; i < 4; i++) {
        (void)ipc_write(0xCD000004, 0x32); // clear the ack
        ipc_update();
        (void)ipc_read(0xCD000008, &ignored);
        (void)ipc_write(0xCD000004, 0x34); // take the reply
        (void)ipc_write(0xCD000030, 0x40000000);
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    ipc_fuzz_start();
    ipc_init();
    ios_init();
    size_t length = size < IPC_FUZZ_AREA_BYTES ? size : IPC_FUZZ_AREA_BYTES;
    memset(guest_host(IPC_FUZZ_AREA), 0, IPC_FUZZ_AREA_BYTES);
    memcpy(guest_host(IPC_FUZZ_AREA), data, length);
    for (uint32_t i = 0; i < IPC_FUZZ_RECORDS && (i + 1) * IOS_REQUEST_BYTES <= length; i++) {
        uint32_t record = IPC_FUZZ_AREA + i * IOS_REQUEST_BYTES;
        guest_write32(record, guest_read8(record) % 9);
        guest_write32(record + 8, guest_read8(record + 8) % 40);
        (void)ipc_write(0xCD000000, record & 0x7FFFFFFF);
        (void)ipc_write(0xCD000004, 0x31);
        ipc_fuzz_take_replies();
    }
    ipc_shutdown();
    ios_shutdown();
    return 0;
}
