// Fuzz target: USB messages to the Bluetooth controller as the game's stack sends them.
//
// The input is a run of messages: one type byte (0 HCI command, otherwise ACL data for slot 0 or
// whatever handle the bytes name), one length byte, then that many bytes. Before the run the
// controller is brought to a connected remote with both channels open, so ACL data reaches the
// signalling and the remote's output reports (reads, writes, modes) as well as the HCI commands.
// Pending reads are kept so that queued events and packets are delivered and the queues never stop
// the run; every message is followed by an update.
#include "input/input.h"
#include "ios/ios.h"
#include "runtime/runtime.h"

#include "fuzz_quiet.h"

#include <string.h>

#define BLUETOOTH_FUZZ_REQUEST 0x80010000u
#define BLUETOOTH_FUZZ_TABLE 0x80011000u
#define BLUETOOTH_FUZZ_ENDPOINT 0x80012000u
#define BLUETOOTH_FUZZ_DATA 0x80013000u
#define BLUETOOTH_FUZZ_READS 0x80020000u // read records, 0x40 apart; their buffers 0x200 apart above

static title_record bluetooth_fuzz_title = {};

static int32_t bluetooth_fuzz_usb(uint32_t type, uint8_t endpoint, const uint8_t *bytes, uint32_t length, uint32_t at,
                                  uint32_t buffer) {
    uint32_t vector = type == 0 ? 6 : 2;
    memset(guest_host(at), 0, 0x40);
    guest_write32(at, IOS_IOCTLV);
    guest_write32(at + 12, type);
    guest_write32(at + 16, vector + 1);
    guest_write32(at + 24, BLUETOOTH_FUZZ_TABLE + (at & 0xFFF));
    guest_write8(BLUETOOTH_FUZZ_ENDPOINT, endpoint);
    for (uint32_t i = 0; i <= vector; i++) {
        uint32_t table = BLUETOOTH_FUZZ_TABLE + (at & 0xFFF) + 8 * i;
        guest_write32(table, i == 0 ? BLUETOOTH_FUZZ_ENDPOINT : i == vector ? buffer : 0);
        guest_write32(table + 4, i == 0 ? 1 : i == vector ? (bytes ? length : 0x200) : 0);
    }
    if (bytes)
        memcpy(guest_host(buffer), bytes, length);
    return bluetooth_request(IOS_IOCTLV, at);
}

static void bluetooth_fuzz_keep_reading(void) {
    for (uint32_t i = 0; i < 16; i++) {
        uint32_t at = BLUETOOTH_FUZZ_READS + 0x40 * i;
        bool events = i < 8;
        (void)bluetooth_fuzz_usb(events ? 2 : 1, events ? 0x81 : 0x82, nullptr, 0, at, BLUETOOTH_FUZZ_READS + 0x1000 + 0x200 * i);
    }
}

static void bluetooth_fuzz_hci(const uint8_t *bytes, uint32_t length) {
    (void)bluetooth_fuzz_usb(0, 0, bytes, length, BLUETOOTH_FUZZ_REQUEST, BLUETOOTH_FUZZ_DATA);
}

static void bluetooth_fuzz_acl(const uint8_t *bytes, uint32_t length) {
    (void)bluetooth_fuzz_usb(1, 0x02, bytes, length, BLUETOOTH_FUZZ_REQUEST, BLUETOOTH_FUZZ_DATA);
}

static void bluetooth_fuzz_connect(void) {
    static const uint8_t scan[] = {0x1A, 0x0C, 1, 0x02};
    static const uint8_t accept[] = {0x09, 0x04, 7, 0x01, 0x00, 0x1F, 0x19, 0x00, 0x00, 0};
    static const uint8_t policy[] = {0x0D, 0x08, 4, 0x00, 0x01, 0x0F, 0x00};
    static const uint8_t frames[][20] = {
        {0x00, 0x21, 16, 0, 12, 0, 1, 0, 0x03, 1, 8, 0, 0x50, 0, 0x40, 0, 0, 0, 0, 0},
        {0x00, 0x21, 14, 0, 10, 0, 1, 0, 0x05, 2, 6, 0, 0x40, 0, 0, 0, 0, 0},
        {0x00, 0x21, 16, 0, 12, 0, 1, 0, 0x03, 3, 8, 0, 0x51, 0, 0x41, 0, 0, 0, 0, 0},
        {0x00, 0x21, 14, 0, 10, 0, 1, 0, 0x05, 4, 6, 0, 0x41, 0, 0, 0, 0, 0},
    };
    bluetooth_fuzz_hci(scan, sizeof scan);
    bluetooth_fuzz_hci(accept, sizeof accept);
    bluetooth_fuzz_hci(policy, sizeof policy);
    for (const auto &frame : frames)
        bluetooth_fuzz_acl(frame, 4u + frame[2]);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool started;
    if (!started) {
        started = true;
        fuzz_quiet_stderr();
        guest_memory_init();
        bluetooth_fuzz_title.uses_bluetooth = 1;
        title = &bluetooth_fuzz_title;
    }
    ipc_init();
    input_init();
    bluetooth_init();
    wii_remote_init();
    attachment_init();
    bluetooth_fuzz_keep_reading();
    bluetooth_fuzz_connect();
    uint64_t now = 1;
    for (size_t at = 0; at + 2 <= size; ) {
        uint8_t type = data[at], length = data[at + 1];
        at += 2;
        if (length > size - at)
            length = (uint8_t)(size - at);
        if (type == 0)
            bluetooth_fuzz_hci(data + at, length);
        else
            bluetooth_fuzz_acl(data + at, length);
        at += length;
        bluetooth_fuzz_keep_reading();
        now += 300000;
        bluetooth_update(now);
        ipc_init(); // drop the replies
    }
    return 0;
}
