// The Bluetooth host controller: HCI commands and their events, offering devices, L2CAP signalling
// up to a connected remote, the queues and pending reads, and the paired-device list.
#include "input/input.h"

#include "support/ios_request.h"

#include <string>
#include <vector>

// Guest addresses the helpers stage data into: the HCI command bytes, the single endpoint byte
// that vector 0 points at, and the ACL data.
#define BT_TEST_COMMAND 0x80005000u
#define BT_TEST_ENDPOINT 0x80005400u
#define BT_TEST_DATA 0x80005800u
#define BT_TEST_READS 0x80010000u   // pending read records, 0x40 apart
#define BT_TEST_BUFFERS 0x80020000u // their buffers, 0x200 apart
// The console's own channel IDs, sent in connect_remote's Connection Responses and expected back
// in the channel record.
#define BT_TEST_CONSOLE_CONTROL 0x0050u
#define BT_TEST_CONSOLE_INTERRUPT 0x0051u

typedef std::vector<uint8_t> bt_bytes;

class Bluetooth : public GuestFixture {
  protected:
    // A title marked as using Bluetooth. SetUp swaps it in for the global title and TearDown puts
    // the saved one back.
    title_record record = {};
    const title_record *saved_title = nullptr;

    void SetUp() override {
        GuestFixture::SetUp();
        input_init();
        bluetooth_init();
        wii_remote_init();
        attachment_init();
        saved_title = title;
        record.uses_bluetooth = 1;
        title = &record;
    }
    void TearDown() override {
        title = saved_title;
        attachment_shutdown();
        wii_remote_shutdown();
        bluetooth_shutdown();
        input_shutdown();
        GuestFixture::TearDown();
    }
    // An ioctlv USB message with three or seven vectors; vector 0 holds the endpoint byte.
    int32_t usb(uint32_t type, uint8_t endpoint, uint32_t data, uint32_t length, uint32_t at = TEST_REQUEST,
                uint32_t vector = 2) {
        // The vector table sits 0x8000 past the request. Each 8-byte entry is an address word
        // followed by a length word.
        uint32_t table = at + 0x8000;
        // Gives vector + 1 input vectors and no output vectors: 3 by default, 7 for HCI commands.
        test_request(IOS_IOCTLV, type, vector + 1, 0, table, 0, at);
        guest_write8(BT_TEST_ENDPOINT, endpoint);
        for (uint32_t i = 0; i <= vector; i++) {
            // Vector 0 points at the endpoint byte with length 1, the last vector points at the
            // data, and the vectors in between are zero.
            guest_write32(table + 8 * i, i == 0 ? BT_TEST_ENDPOINT : i == vector ? data : 0);
            guest_write32(table + 8 * i + 4, i == 0 ? 1 : i == vector ? length : 0);
        }
        return bluetooth_request(IOS_IOCTLV, at);
    }
    int32_t hci(uint16_t opcode, const bt_bytes &parameters = {}) {
        // HCI command header: the opcode little-endian, then a one-byte parameter length, so
        // parameters must stay under 256 bytes.
        bt_bytes command = {(uint8_t)opcode, (uint8_t)(opcode >> 8), (uint8_t)parameters.size()};
        command.insert(command.end(), parameters.begin(), parameters.end());
        memcpy(guest_host(BT_TEST_COMMAND), command.data(), command.size());
        // Type 0 with endpoint 0 and seven vectors carries an HCI command.
        return usb(0, 0, BT_TEST_COMMAND, (uint32_t)command.size(), TEST_REQUEST, 6);
    }
    void acl(const bt_bytes &bytes) {
        memcpy(guest_host(BT_TEST_DATA), bytes.data(), bytes.size());
        // Type 1 on endpoint 0x02 sends ACL data and answers with the byte count taken.
        EXPECT_EQ(usb(1, 0x02, BT_TEST_DATA, (uint32_t)bytes.size()), (int32_t)bytes.size());
    }
    // An L2CAP frame from the console to slot 0.
    void l2cap(uint16_t cid, const bt_bytes &payload, int slot = 0) {
        uint16_t n = (uint16_t)payload.size();
        // The ACL header carries handle 0x100 + slot with flag 2 in the top nibble, then length n
        // + 4. The L2CAP header follows with length n and the channel ID, all little-endian.
        bt_bytes bytes = {(uint8_t)(slot), 0x21, (uint8_t)(n + 4), (uint8_t)((n + 4) >> 8), (uint8_t)n, (uint8_t)(n >> 8),
                          (uint8_t)cid, (uint8_t)(cid >> 8)};
        bytes.insert(bytes.end(), payload.begin(), payload.end());
        acl(bytes);
    }
    void signal(uint8_t code, uint8_t id, const bt_bytes &data) {
        // Signalling header: code, identifier and a 16-bit length. Every signal goes to channel 1,
        // the L2CAP signalling channel.
        bt_bytes payload = {code, id, (uint8_t)data.size(), 0};
        payload.insert(payload.end(), data.begin(), data.end());
        l2cap(1, payload);
    }
    std::vector<bt_bytes> events() {
        std::vector<bt_bytes> out;
        uint8_t bytes[300];
        // Drains the event queue. A take that returns 0 bytes ends the loop.
        while (uint32_t n = bluetooth_debug_take_event(bytes))
            out.emplace_back(bytes, bytes + n);
        return out;
    }
    std::vector<bt_bytes> packets() {
        std::vector<bt_bytes> out;
        uint8_t bytes[200];
        while (uint32_t n = bluetooth_debug_take_packet(bytes))
            out.emplace_back(bytes, bytes + n);
        return out;
    }
    static std::vector<uint8_t> codes(const std::vector<bt_bytes> &list) {
        std::vector<uint8_t> out;
        for (const bt_bytes &e : list)
            out.push_back(e[0]);
        return out;
    }
    // address(slot) ends with the slot number. handle(slot) is 0x0100 + slot, little-endian.
    static bt_bytes address(int slot) { return {0x01, 0x00, 0x1F, 0x19, 0x00, (uint8_t)slot}; }
    static bt_bytes handle(int slot) { return {(uint8_t)slot, 0x01}; }
    // Brings slot 0 up to both HID channels configured; returns the packets and events since.
    void connect_remote() {
        // Page scan on, as OffersOnlyWhilePageScanIsOn shows 2 is enough, then accept slot 0's
        // address. After the next command slot 0 counts as connected.
        hci(0x0C1A, {0x02});
        hci(0x0409, address(0));
        hci(0x080D, {0x00, 0x01, 0x0F, 0x00});
        // Drops what those commands produced, so the signalling below starts with empty queues.
        events();
        packets();
        signal(0x03, 1, {BT_TEST_CONSOLE_CONTROL, 0, 0x40, 0, 0, 0, 0, 0}); // Connection Response
        signal(0x04, 7, {0x40, 0, 0, 0});                                  // Configuration Request
        signal(0x05, 2, {0x40, 0, 0, 0, 0, 0});                            // Configuration Response
        // The same three steps again, this time for the interrupt channel.
        signal(0x03, 3, {BT_TEST_CONSOLE_INTERRUPT, 0, 0x41, 0, 0, 0, 0, 0});
        signal(0x04, 8, {0x41, 0, 0, 0});
        signal(0x05, 4, {0x41, 0, 0, 0, 0, 0});
    }
};

TEST_F(Bluetooth, OffersOnlyWhilePageScanIsOn) {
    static const struct {
        uint8_t scan;
        bool offered;
    } cases[] = {{0, false}, {1, false}, {2, true}, {3, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.scan);
        // A fresh controller each round, followed by a reset command and an update before the scan
        // value is set.
        bluetooth_init();
        hci(0x0C03);
        bluetooth_update(0);
        hci(0x0C1A, {c.scan});
        std::vector<bt_bytes> list = events();
        // An offer shows up as a last event with code 0x04.
        bool offered = !list.empty() && list.back()[0] == 0x04;
        EXPECT_EQ(offered, c.offered);
        if (offered) {
            // The offer carries address(0) right after the code and length bytes.
            EXPECT_EQ(list.back(), (bt_bytes{0x04, 10, 0x01, 0x00, 0x1F, 0x19, 0x00, 0x00, 0x04, 0x25, 0x00, 0x01}));
        }
    }
}

TEST_F(Bluetooth, OffersOneDeviceAtATimeAndWithdrawsAfterTenSeconds) {
    // Slot 2 has a device too, yet it is not offered while slot 0's offer is open.
    input_connect(2, 1);
    hci(0x0C1A, {0x02});
    EXPECT_TRUE(bluetooth_debug_slot(0)->offered);
    events();
    uint64_t at = bluetooth_debug_slot(0)->offered_at;
    bluetooth_update(at + BLUETOOTH_OFFER_TICKS); // exactly 10 s: still open
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(bluetooth_debug_slot(2)->offered);
    bluetooth_update(at + BLUETOOTH_OFFER_TICKS + 1); // withdrawn and made again
    std::vector<bt_bytes> list = events();
    ASSERT_EQ(list.size(), 1u);
    // Byte 7 is the last address byte, which is the slot number.
    EXPECT_EQ(list[0][7], 0x00); // slot 0 again
    EXPECT_EQ(bluetooth_debug_slot(0)->offered_at, at + BLUETOOTH_OFFER_TICKS + 1);
    hci(0x0409, address(0));
    hci(0x080D, {0x00, 0x01, 0x0F, 0x00}); // connected: the next device is offered
    list = events();
    // Ends with a new offer, whose address names slot 2.
    EXPECT_EQ(codes(list), (std::vector<uint8_t>{0x0F, 0x03, 0x0E, 0x04}));
    EXPECT_EQ(list.back()[7], 0x02);
}

TEST_F(Bluetooth, DisconnectHangsUpUntilAButtonIsPressed) {
    hci(0x0C1A, {0x02});
    hci(0x0409, address(0));
    hci(0x080D, {0x00, 0x01, 0x0F, 0x00});
    events();
    // Disconnect of handle 0x0100 with reason 0x13. A status event comes first, then an event
    // repeating the handle and the reason.
    hci(0x0406, {0x00, 0x01, 0x13});
    EXPECT_EQ(events(), (std::vector<bt_bytes>{{0x0F, 4, 0, 1, 0x06, 0x04}, {0x05, 4, 0, 0x00, 0x01, 0x13}}));
    EXPECT_TRUE(bluetooth_debug_slot(0)->hung_up);
    EXPECT_EQ(bluetooth_debug_channel(0)->control_cid, 0);
    // Updates without a button press make no offer for the hung-up slot.
    bluetooth_update(1);
    EXPECT_TRUE(events().empty());
    input_hold(0, INPUT_BUTTON_A, true);
    bluetooth_update(2);
    // Holding A on device 0 lifts the hang-up, and the offer follows.
    EXPECT_EQ(codes(events()), std::vector<uint8_t>{0x04});
    // An unknown handle still gets its answers.
    hci(0x0406, {0x07, 0x01, 0x13});
    EXPECT_EQ(codes(events()), (std::vector<uint8_t>{0x0F, 0x05}));
}

TEST_F(Bluetooth, ResetMidwayReturnsSlotsToIdle) {
    connect_remote();
    ASSERT_TRUE(bluetooth_debug_slot(0)->connected);
    ASSERT_GT(bluetooth_debug_packets(), 0u);
    events();
    // Reset mid-connection answers with a single completion event.
    hci(0x0C03);
    EXPECT_EQ(events(), (std::vector<bt_bytes>{{0x0E, 4, 1, 0x03, 0x0C, 0}}));
    EXPECT_FALSE(bluetooth_debug_slot(0)->connected);
    EXPECT_FALSE(bluetooth_debug_slot(0)->offered);
    EXPECT_EQ(bluetooth_debug_channel(0)->interrupt_cid, 0);
    EXPECT_EQ(bluetooth_debug_packets(), 0u);
    bluetooth_update(1); // scanning is off again
    EXPECT_TRUE(events().empty());
}

TEST_F(Bluetooth, LinkKeyCommands) {
    input_connect(1, 1);
    // Reads all keys: one 0x15 event for each of the two keyed slots, then a completion whose last
    // words are 8 and 2, little-endian.
    hci(0x0C0D, {0, 0, 0, 0, 0, 0, 1});
    std::vector<bt_bytes> list = events();
    EXPECT_EQ(codes(list), (std::vector<uint8_t>{0x15, 0x15, 0x0E}));
    EXPECT_EQ(list.back(), (bt_bytes{0x0E, 8, 1, 0x0D, 0x0C, 0, 8, 0, 2, 0}));
    hci(0x0C12, {0, 0, 0, 0, 0, 0, 1}); // delete all
    EXPECT_EQ(events().back(), (bt_bytes{0x0E, 6, 1, 0x12, 0x0C, 0, 2, 0}));
    hci(0x0C0D, {0, 0, 0, 0, 0, 0, 1});
    // After the delete, the read brings no key events and a count of 0.
    EXPECT_EQ(events(), (std::vector<bt_bytes>{{0x0E, 8, 1, 0x0D, 0x0C, 0, 8, 0, 0, 0}}));
    // A count of five pairs with only one that arrived writes one.
    bt_bytes write = {5};
    bt_bytes a = address(1);
    write.insert(write.end(), a.begin(), a.end());
    write.resize(write.size() + 16, 0xAB);
    // The count byte says 5, but only one address and 16 key bytes follow. One key is written, so
    // slot 1's comes back while slot 0's stays deleted.
    hci(0x0C11, write);
    EXPECT_EQ(events(), (std::vector<bt_bytes>{{0x0E, 5, 1, 0x11, 0x0C, 0, 1}}));
    EXPECT_FALSE(bluetooth_debug_slot(1)->key_deleted);
    EXPECT_TRUE(bluetooth_debug_slot(0)->key_deleted);
    // Pairing: a negative reply asks for the PIN, and the PIN reply brings a fresh key.
    hci(0x040C, address(0));
    EXPECT_EQ(codes(events()), (std::vector<uint8_t>{0x0E, 0x16}));
    hci(0x040D, address(0));
    EXPECT_EQ(codes(events()), (std::vector<uint8_t>{0x0E, 0x18, 0x06}));
    // The PIN reply's fresh key clears slot 0's deleted mark.
    EXPECT_FALSE(bluetooth_debug_slot(0)->key_deleted);
}

TEST_F(Bluetooth, IdentityAndQueries) {
    static const struct {
        uint16_t opcode;
        // The last event each opcode produces. 0x041D, 0x0405 and 0x0803 echo their parameters in
        // it.
        bt_bytes parameters;
        bt_bytes last;
    } cases[] = {
        {0x1001, {}, {0x0E, 12, 1, 0x01, 0x10, 0, 0x03, 0x40, 0x0C, 0x03, 0x0F, 0x00, 0x40, 0x0C}},
        {0x1005, {}, {0x0E, 11, 1, 0x05, 0x10, 0, 0x53, 0x01, 0x40, 10, 0, 0, 0}},
        {0x1009, {}, {0x0E, 10, 1, 0x09, 0x10, 0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66}},
        {0x041D, {0x00, 0x01}, {0x0C, 8, 0, 0x00, 0x01, 0x02, 0x0F, 0x00, 0x29, 0x02}},
        {0x0405, {1, 2, 3, 4, 5, 6}, {0x03, 11, 0x04, 0, 0, 1, 2, 3, 4, 5, 6, 1, 0}},
        {0x0803, {0x07, 0x01, 0x20, 0x00}, {0x14, 6, 0x02, 0x07, 0x01, 2, 0x20, 0x00}},
        {0x0401, {}, {0x01, 2, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.opcode);
        hci(c.opcode, c.parameters);
        EXPECT_EQ(events().back(), c.last);
    }
    hci(0x0419, address(0));
    bt_bytes name = events().back();
    ASSERT_EQ(name.size(), 257u); // all 255 parameter bytes
    EXPECT_EQ(name[1], 255);
    // The name starts at byte 9, after the code, the length, a status byte and the six address
    // bytes.
    EXPECT_EQ(std::string((const char *)&name[9]), "Nintendo RVL-CNT-01");
}

TEST_F(Bluetooth, SignallingOpensBothChannelsAndReportsFlow) {
    connect_remote();
    const bluetooth_channel *channel = bluetooth_debug_channel(0);
    EXPECT_EQ(channel->control_cid, BT_TEST_CONSOLE_CONTROL);
    EXPECT_EQ(channel->interrupt_cid, BT_TEST_CONSOLE_INTERRUPT);
    // Packets the remote sent while the channels were set up.
    std::vector<bt_bytes> list = packets();
    ASSERT_FALSE(list.empty());
    // The last packet is the status report on the console's interrupt channel.
    EXPECT_EQ(list.back(), (bt_bytes{0x00, 0x21, 12, 0, 8, 0, 0x51, 0, 0xA1, 0x20, 0, 0, 0x02, 0, 0, 200}));
    // Every frame from the console is counted back as a completed packet.
    std::vector<bt_bytes> done = events();
    // Six events, one for each signal frame in connect_remote. The first counts one packet on
    // handle 0x0100.
    ASSERT_EQ(done.size(), 6u);
    EXPECT_EQ(done[0], (bt_bytes{0x13, 5, 1, 0x00, 0x01, 1, 0}));
    // A mode report over HID; the acknowledgement, then one core-button report.
    l2cap(BT_TEST_CONSOLE_INTERRUPT, {0xA2, 0x12, 0x00, 0x30});
    // The update lets the core-button report go out. Packet 0 is the acknowledgement, with 0x22 at
    // byte 9.
    bluetooth_update(1000);
    list = packets();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0][9], 0x22);
    // Its 0x30 is the mode the 0x12 report asked for in its last byte.
    EXPECT_EQ(list[1], (bt_bytes{0x00, 0x21, 8, 0, 4, 0, 0x51, 0, 0xA1, 0x30, 0, 0}));
}

TEST_F(Bluetooth, RefusesChannelsItCannotOpen) {
    connect_remote();
    packets();
    static const struct {
        uint8_t psm;
        uint8_t result;
    } cases[] = {{0x11, 4}, {0x01, 2}, {0x33, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.psm);
        signal(0x02, 9, {c.psm, 0, 0x60, 0});
        std::vector<bt_bytes> list = packets();
        ASSERT_EQ(list.size(), 1u);
        // Starting at byte 8 skips the 4-byte ACL header and the 4-byte L2CAP header. The reply
        // echoes identifier 9 and source 0x60.
        EXPECT_EQ(bt_bytes(list[0].begin() + 8, list[0].end()), (bt_bytes{0x03, 9, 8, 0, 0, 0, 0x60, 0, c.result, 0, 0, 0}));
    }
}

TEST_F(Bluetooth, ClaimedLengthsAreClampedToWhatArrived) {
    connect_remote();
    packets();
    events();
    // The L2CAP length says 100, the signalling length 60; only a PSM arrived.
    acl({0x00, 0x21, 104, 0, 100, 0, 1, 0, 0x02, 5, 60, 0, 0x13, 0});
    std::vector<bt_bytes> list = packets();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0][16], 4); // refused: the interrupt channel is open; source ID read as 0
    EXPECT_EQ(list[0][14], 0);
    // Too short to hold an L2CAP header, and a handle that isn't ours: no crash, nothing sent.
    acl({0x00, 0x21, 0x04});
    acl({0x09, 0x21, 0, 0, 0, 0, 0, 0});
    EXPECT_TRUE(packets().empty());
}

TEST_F(Bluetooth, PendingReadsAnsweredInOrderAndLimited) {
    // Type 2 on endpoint 0x81 is a read. Each of the 65 requests has its own record and buffer,
    // and every one is held.
    for (uint32_t i = 0; i < 65; i++)
        EXPECT_EQ(usb(2, 0x81, BT_TEST_BUFFERS + 0x200 * i, 0x200, BT_TEST_READS + 0x40 * i), IOS_ANSWER_HELD);
    // The same request again is not kept twice.
    EXPECT_EQ(usb(2, 0x81, BT_TEST_BUFFERS, 0x200, BT_TEST_READS), IOS_ANSWER_HELD);
    // Each event fills the oldest held read. Its record's word at offset 4 gets the length, 12 and
    // then 14, and the first event's 0x11 lands at buffer offset 6.
    hci(0x1009);
    hci(0x1003);
    EXPECT_EQ(guest_read32(BT_TEST_READS + 4), 12u);
    EXPECT_EQ(guest_read8(BT_TEST_BUFFERS + 6), 0x11);
    EXPECT_EQ(guest_read32(BT_TEST_READS + 0x40 + 4), 14u);
    EXPECT_EQ(guest_read32(BT_TEST_READS + 0x80 + 4), 0u);
    // Only the two answered reads are queued. The third record is untouched.
    EXPECT_EQ(ipc_debug_queued(), 2u);
    bluetooth_closed(IOS_ERROR_NOT_FOUND); // forgotten, never answered
    // With the reads forgotten, the next event answers nothing and the queue stays at two.
    hci(0x1001);
    EXPECT_EQ(ipc_debug_queued(), 2u);
}

TEST_F(Bluetooth, FullQueueSkipsAnInputReportOrStops) {
    connect_remote();
    packets();
    // Report ID 0x20 for the status reports and 0x30 for the data report. The rest of each is
    // zero.
    uint8_t status[7] = {0x20};
    uint8_t data[3] = {0x30};
    bluetooth_send_report(0, data, 3);
    // One data report plus 63 status reports fills the queue to 64.
    for (int i = 0; i < 63; i++)
        bluetooth_send_report(0, status, 7);
    bluetooth_send_report(0, status, 7); // the data report goes
    // The 65th report found the queue full, so the one data report was dropped in its place and
    // the count stays 64.
    EXPECT_EQ(bluetooth_debug_skipped(), 1u);
    EXPECT_EQ(bluetooth_debug_packets(), 64u);
    // With no data report left to drop, one more report ends the process with code 11 and the stop
    // message.
    EXPECT_EXIT(bluetooth_send_report(0, status, 7), ::testing::ExitedWithCode(11),
                "stop: bluetooth: the game stopped collecting data, and the queue is full");
}

TEST_F(Bluetooth, LargeMemoryReadIsPacedAsTheGameCollects) {
    connect_remote();
    packets();
    // A memory read asking for 0x1000 bytes. At most 64 packets may be queued at once.
    l2cap(BT_TEST_CONSOLE_INTERRUPT, {0xA2, 0x17, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00}); // 4096 bytes
    EXPECT_LE(bluetooth_debug_packets(), 64u);
    uint32_t next_offset = 0;
    // Each round takes every queued packet, then an update refills the queue. 256 packets of 16
    // bytes are needed, and 100 rounds bound the loop.
    for (int round = 0; round < 100 && next_offset < 0x1000; round++) {
        for (const bt_bytes &p : packets()) {
            ASSERT_EQ(p[9], 0x21);
            // Bytes 13 and 14 hold the offset big-endian, stepping by 16. Byte 12 is 0xF0 in every
            // packet.
            ASSERT_EQ((uint32_t)(p[13] << 8 | p[14]), next_offset);
            EXPECT_EQ(p[12], 0xF0);
            if (next_offset == 0x10) {
                EXPECT_EQ(bt_bytes(p.begin() + 15 + 6, p.begin() + 15 + 16), (bt_bytes{0x80, 0x80, 0x80, 0x00, 0x9A, 0x9A, 0x9A, 0x00, 0x40, 0xE3}));
            }
            next_offset += 16;
        }
        bluetooth_update((uint64_t)round);
    }
    EXPECT_EQ(next_offset, 0x1000u);
}

TEST_F(Bluetooth, RegistersRemotesInTheSettings) {
    // A settings image: byte 5 set to 1 and bytes 6-7 giving the entry offset 0x100, big-endian.
    std::vector<uint8_t> settings(0x4000, 0);
    settings[5] = 1;
    settings[6] = 0x01, settings[7] = 0x00; // the entry at 0x100
    uint8_t *entry = &settings[0x100];
    entry[0] = 0x20 | 6;
    memcpy(entry + 1, "BT.DINF", 7);
    // The entry's size, 1120, big-endian in bytes 8-9. Its data starts at byte 10 with a count of
    // 3.
    entry[8] = 1120 >> 8, entry[9] = 1120 & 0xFF;
    entry[10] = 3;
    input_connect(3, 1);
    bluetooth_register_remote(settings.data(), settings.size());
    // Registering rewrites the count from 3 to 2.
    EXPECT_EQ(entry[10], 2);
    // Records are 70 bytes from byte 11. The first holds address(0) reversed with the name at 17.
    // The second starts with 0x03, slot 3's reversed address.
    EXPECT_EQ(bt_bytes(entry + 11, entry + 17), (bt_bytes{0x00, 0x00, 0x19, 0x1F, 0x00, 0x01}));
    EXPECT_EQ(std::string((const char *)entry + 17), "Nintendo RVL-CNT-01");
    EXPECT_EQ(entry[11 + 70], 0x03);
    // After ten records, at 711, come the active entries, 70 bytes a slot, so slot 3's is at 711 +
    // 210.
    EXPECT_EQ(entry[11 + 700 + 3 * 70], 0x03); // active entry of slot 3
    // A size of 1000 is refused as too short, and the process exits with code 11.
    entry[8] = 1000 >> 8, entry[9] = 1000 & 0xFF;
    EXPECT_EXIT(bluetooth_register_remote(settings.data(), settings.size()), ::testing::ExitedWithCode(11),
                "too short");
}
