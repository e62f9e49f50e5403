// IPC round trips per second of host time: open, ioctl and close of a device, each through the
// registers with the game's full handshake (execute, ack, reply delivered by a poll, reply taken).
//
// The baseline is the handshake alone: one request completed straight away by ios_complete, so
// "per_baseline" shows what descriptors, the device table and tracing add to the protocol, and
// items_per_second is round trips a second of host time. Standard error goes to /dev/null while it
// runs: every open prints a line, as it should.
#include "baseline.h"

#include "ios/ios.h"
#include "runtime/runtime.h"

#include <fcntl.h>
#include <unistd.h>

#define IPC_BENCH_RECORD 0x80010000u
#define IPC_BENCH_PATH 0x80010100u

struct ipc_bench_quiet {
    int saved;
};

static ipc_bench_quiet ipc_bench_silence(void) {
    fflush(stderr);
    ipc_bench_quiet quiet = {dup(STDERR_FILENO)};
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    close(null);
    return quiet;
}

static void ipc_bench_restore(ipc_bench_quiet quiet) {
    fflush(stderr);
    dup2(quiet.saved, STDERR_FILENO);
    close(quiet.saved);
}

static void ipc_bench_start(void) {
    guest_memory_init();
    ipc_init();
    ios_init();
    memcpy(guest_host(IPC_BENCH_PATH), "/dev/es", 8);
}

static void ipc_bench_stop(void) {
    ipc_shutdown();
    ios_shutdown();
    guest_memory_shutdown();
}

// The game's side after the execute bit: acknowledge, a poll delivers the reply, take it.
static int32_t ipc_bench_handshake(void) {
    (void)ipc_write(0xCD000004, 0x32);
    ipc_update();
    (void)ipc_write(0xCD000004, 0x34);
    return (int32_t)guest_read32(IPC_BENCH_RECORD + 4);
}

static int32_t ipc_bench_request(uint32_t command, uint32_t descriptor, uint32_t arg0, uint32_t arg1) {
    guest_write32(IPC_BENCH_RECORD, command);
    guest_write32(IPC_BENCH_RECORD + 8, descriptor);
    guest_write32(IPC_BENCH_RECORD + IOS_REQUEST_ARG(0), arg0);
    guest_write32(IPC_BENCH_RECORD + IOS_REQUEST_ARG(1), arg1);
    (void)ipc_write(0xCD000000, IPC_BENCH_RECORD & 0x7FFFFFFF);
    (void)ipc_write(0xCD000004, 0x31);
    return ipc_bench_handshake();
}

static void ipc_bench_handshake_only(void) {
    guest_write32(IPC_BENCH_RECORD, IOS_IOCTL);
    ios_complete(IPC_BENCH_RECORD, 0);
    benchmark::DoNotOptimize(ipc_bench_handshake());
}

static void ipc_bench_round_trip(void) {
    int32_t d = ipc_bench_request(IOS_OPEN, 0, IPC_BENCH_PATH, 1);
    benchmark::DoNotOptimize(ipc_bench_request(IOS_IOCTL, (uint32_t)d, 0x1D, 0));
    benchmark::DoNotOptimize(ipc_bench_request(IOS_CLOSE, (uint32_t)d, 0, 0));
}

static void BM_IpcOpenIoctlClose(benchmark::State &state) {
    ipc_bench_start();
    ipc_bench_quiet quiet = ipc_bench_silence();
    bench_against(state, ipc_bench_round_trip, ipc_bench_handshake_only);
    ipc_bench_restore(quiet);
    state.SetItemsProcessed(state.iterations());
    ipc_bench_stop();
}
BENCHMARK(BM_IpcOpenIoctlClose);
