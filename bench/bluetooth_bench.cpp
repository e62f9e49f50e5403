// The Bluetooth controller on the guest thread's interrupt poll. Two figures:
//   - bluetooth_update with five connected devices (four remotes and the board) and no report
//     due: what every poll costs a Bluetooth game between reports (goal: under 300 ns);
//   - one report from the snapshot to the completed bulk read: the update that finds a report
//     due, builds it from a snapshot, queues it and hands it to the game's pending read, plus the
//     game posting its next read (goal: under 2 us).
// Baselines: five player reads of the input model (its lock taken five times), the floor of any
// poll that checks each device's input; and one snapshot, the floor of any report built from it.
#include "baseline.h"

#include "input/input.h"
#include "ios/ios.h"
#include "runtime/runtime.h"

#include <string.h>

#define BLUETOOTH_BENCH_REQUEST 0x80010000u
#define BLUETOOTH_BENCH_TABLE 0x80011000u
#define BLUETOOTH_BENCH_ENDPOINT 0x80012000u
#define BLUETOOTH_BENCH_DATA 0x80013000u
#define BLUETOOTH_BENCH_READ 0x80014000u
#define BLUETOOTH_BENCH_BUFFER 0x80015000u

static title_record bluetooth_bench_title = {};
static uint64_t bluetooth_bench_now;

static int32_t bluetooth_bench_usb(uint32_t type, uint8_t endpoint, const uint8_t *bytes, uint32_t length, uint32_t at,
                                   uint32_t buffer) {
    uint32_t vector = type == 0 ? 6 : 2;
    memset(guest_host(at), 0, 0x40);
    guest_write32(at + 12, type);
    guest_write32(at + 16, vector + 1);
    guest_write32(at + 24, BLUETOOTH_BENCH_TABLE);
    guest_write8(BLUETOOTH_BENCH_ENDPOINT, endpoint);
    for (uint32_t i = 0; i <= vector; i++) {
        guest_write32(BLUETOOTH_BENCH_TABLE + 8 * i, i == 0 ? BLUETOOTH_BENCH_ENDPOINT : i == vector ? buffer : 0);
        guest_write32(BLUETOOTH_BENCH_TABLE + 8 * i + 4, i == 0 ? 1 : i == vector ? length : 0);
    }
    if (bytes)
        memcpy(guest_host(buffer), bytes, length);
    return bluetooth_request(IOS_IOCTLV, at);
}

static void bluetooth_bench_hci(const uint8_t *bytes, uint32_t length) {
    (void)bluetooth_bench_usb(0, 0, bytes, length, BLUETOOTH_BENCH_REQUEST, BLUETOOTH_BENCH_DATA);
}

// Console-side signalling frames for one slot: both channel responses and configurations.
static void bluetooth_bench_open_channels(uint8_t slot) {
    const uint8_t frames[][20] = {
        {slot, 0x21, 16, 0, 12, 0, 1, 0, 0x03, 1, 8, 0, 0x50, 0, 0x40, 0, 0, 0, 0, 0},
        {slot, 0x21, 14, 0, 10, 0, 1, 0, 0x05, 2, 6, 0, 0x40, 0, 0, 0, 0, 0},
        {slot, 0x21, 16, 0, 12, 0, 1, 0, 0x03, 3, 8, 0, 0x51, 0, 0x41, 0, 0, 0, 0, 0},
        {slot, 0x21, 14, 0, 10, 0, 1, 0, 0x05, 4, 6, 0, 0x41, 0, 0, 0, 0, 0},
    };
    for (const auto &frame : frames)
        (void)bluetooth_bench_usb(1, 0x02, frame, 4u + frame[2], BLUETOOTH_BENCH_REQUEST, BLUETOOTH_BENCH_DATA);
}

static void bluetooth_bench_drain(void) {
    uint8_t scratch[300];
    while (bluetooth_debug_take_event(scratch) || bluetooth_debug_take_packet(scratch)) {
    }
    ipc_init();
}

// Four remotes and the board, connected with both channels open; queues emptied.
static void bluetooth_bench_start(void) {
    guest_memory_init();
    time_init();
    time_start();
    ipc_init();
    input_init();
    bluetooth_init();
    wii_remote_init();
    attachment_init();
    motionplus_init();
    bluetooth_bench_title.uses_bluetooth = 1;
    bluetooth_bench_title.balance_board = 1;
    title = &bluetooth_bench_title;
    for (int p = 0; p < INPUT_PLAYERS; p++)
        input_connect(p, 1);
    static const uint8_t scan[] = {0x1A, 0x0C, 1, 0x02};
    bluetooth_bench_hci(scan, sizeof scan);
    for (uint8_t slot = 0; slot < BLUETOOTH_SLOTS; slot++) {
        const uint8_t accept[] = {0x09, 0x04, 7, 0x01, 0x00, 0x1F, 0x19, 0x00, slot, 0};
        const uint8_t policy[] = {0x0D, 0x08, 4, slot, 0x01, 0x0F, 0x00};
        bluetooth_bench_hci(accept, sizeof accept);
        bluetooth_bench_hci(policy, sizeof policy);
        bluetooth_bench_open_channels(slot);
        bluetooth_bench_drain();
    }
    bluetooth_bench_drain();
    bluetooth_bench_now = time_base();
}

// Report mode 0x31 for a slot, over its interrupt channel.
static void bluetooth_bench_set_mode(uint8_t slot) {
    const uint8_t mode[] = {slot, 0x21, 8, 0, 4, 0, 0x51, 0, 0xA2, 0x12, 0x00, 0x31};
    (void)bluetooth_bench_usb(1, 0x02, mode, sizeof mode, BLUETOOTH_BENCH_REQUEST, BLUETOOTH_BENCH_DATA);
}

static void bluetooth_bench_stop(void) {
    title = nullptr;
    ipc_shutdown();
    time_shutdown();
}

static void bluetooth_bench_update_idle(void) { bluetooth_update(bluetooth_bench_now); }

static void bluetooth_bench_player_reads(void) {
    uint32_t any = 0;
    for (int p = 0; p < INPUT_PLAYERS; p++)
        any |= input_buttons(p);
    any |= (uint32_t)input_board_enabled();
    benchmark::DoNotOptimize(any);
}

// Every device in mode 0x31 has just reported; guest time stands still, so none is due again.
static void BM_BluetoothUpdateNothingDue(benchmark::State &state) {
    bluetooth_bench_start();
    for (uint8_t slot = 0; slot < BLUETOOTH_SLOTS; slot++)
        bluetooth_bench_set_mode(slot);
    bluetooth_bench_update_idle();
    bluetooth_bench_drain();
    bench_against(state, bluetooth_bench_update_idle, bluetooth_bench_player_reads);
    bluetooth_bench_stop();
}
BENCHMARK(BM_BluetoothUpdateNothingDue);

// Slot 0 in mode 0x31 (reported every 10 ms, button change or not); each call moves guest time on
// by 10 ms, so exactly one report is built, queued and collected by the waiting bulk read.
static void bluetooth_bench_one_report(void) {
    bluetooth_bench_now += WII_REMOTE_REPORT_TICKS;
    (void)bluetooth_bench_usb(1, 0x82, nullptr, 0x40, BLUETOOTH_BENCH_READ, BLUETOOTH_BENCH_BUFFER);
    bluetooth_update(bluetooth_bench_now);
}

static void bluetooth_bench_snapshot(void) {
    input_snapshot_record snapshot;
    input_snapshot(0, &snapshot);
    benchmark::DoNotOptimize(snapshot);
}

static void BM_BluetoothOneReport(benchmark::State &state) {
    bluetooth_bench_start();
    bluetooth_bench_set_mode(0);
    bluetooth_bench_drain();
    bench_against(state, bluetooth_bench_one_report, bluetooth_bench_snapshot);
    if (bluetooth_debug_packets() != 0)
        state.SkipWithError("a report was left in the queue");
    bluetooth_bench_stop();
}
BENCHMARK(BM_BluetoothOneReport);
