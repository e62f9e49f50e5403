// The Bluetooth host controller: the console's USB dongle "/dev/usb/oh1/57e/305" and the Bluetooth
// side of the devices behind it.
//
// The game's Bluetooth stack sends HCI commands as USB control messages, reads HCI events from the
// interrupt endpoint (0x81) and exchanges ACL data with the bulk endpoints (0x82 in, 0x02 out). The
// controller answers every command with the events a real one sends, offers present devices to the
// console as incoming connections while page scan is on, runs the device side of the L2CAP
// signalling that opens the two HID channels (control, PSM 0x11; interrupt, PSM 0x13) and carries
// HID reports between the console and the simulated remotes (wii_remote.cpp).
//
// Slots: 0-3 are the remotes of players 1-4, 4 the Balance Board; slot i has the handle 0x100 + i.
// A slot moves: absent -> present (find_devices) -> offered (Connection Request, only while
// scanning; next_device) -> connected (Write Link Policy Settings; the device opens its control
// channel) -> channels configured (wii_remote_connected) -> reports flow. A console Disconnect puts
// the slot into hung_up, from which a button press brings it back; a change of kind disconnects it
// with reason 0x13; Reset returns every slot to present-and-idle.
//
// Invariants:
//   1. At most one present slot is offered and not connected at a time (next_device).
//   2. Every length the console claims (the HCI parameter length, the ACL and L2CAP lengths, a
//      signalling command's length, link-key counts) is clamped to the bytes that arrived before
//      anything is read; the copies are zero-filled, so fixed-offset reads past the end read 0.
//   3. Events hold up to 255 parameter bytes; packets up to 128 bytes. A full event queue, or a full
//      packet queue with no input data report to skip, stops the program (exit 11).
//   4. Pending reads are answered oldest first, each with the oldest waiting item.
//
// With SKERRY_BLUETOOTH_SNOOP set, the exchange is recorded as a btsnoop file (see the recording).
//
// Real remotes are not linked yet: every present device is simulated, and the mode is "auto".
//
// Threads: the guest thread only (requests and the interrupt poll).
#include "input/input.h"

#include "ios/ios.h"
#include "runtime/runtime.h"

#include <assert.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#define BLUETOOTH_HANDLE_BASE 0x100u
#define BLUETOOTH_BOUNDARY_FLAG 0x2000u
#define BLUETOOTH_SIGNAL_CID 0x0001u
#define BLUETOOTH_CONTROL_CID 0x0040u
#define BLUETOOTH_INTERRUPT_CID 0x0041u
#define BLUETOOTH_PSM_SDP 0x01u
#define BLUETOOTH_PSM_CONTROL 0x11u
#define BLUETOOTH_PSM_INTERRUPT 0x13u
#define BLUETOOTH_ACL_HEADER 4u
#define BLUETOOTH_L2CAP_HEADER 4u
#define BLUETOOTH_COMMAND_BYTES (3u + 255u)
#define BLUETOOTH_LINK_KEY_BYTES 16u
#define BLUETOOTH_NAME_FIELD_BYTES 248u
#define BLUETOOTH_REASON_POWER_OFF 0x13u
#define BLUETOOTH_PAIRED_ENTRY_BYTES 70u
#define BLUETOOTH_PAIRED_ENTRIES 10u
#define BLUETOOTH_DINF_MIN_LENGTH 1050u // the length field (data size - 1) must reach the fifth active entry
#define BLUETOOTH_SKIP_REPORT_EVERY 1000u

enum bluetooth_usb_type {
    BLUETOOTH_USB_CONTROL = 0,
    BLUETOOTH_USB_BULK = 1,
    BLUETOOTH_USB_INTERRUPT = 2,
};
#define BLUETOOTH_ENDPOINT_EVENTS 0x81u
#define BLUETOOTH_ENDPOINT_DATA_IN 0x82u

enum bluetooth_event_code {
    BLUETOOTH_EV_INQUIRY_COMPLETE = 0x01,
    BLUETOOTH_EV_CONNECTION_COMPLETE = 0x03,
    BLUETOOTH_EV_CONNECTION_REQUEST = 0x04,
    BLUETOOTH_EV_DISCONNECTION_COMPLETE = 0x05,
    BLUETOOTH_EV_AUTHENTICATION_COMPLETE = 0x06,
    BLUETOOTH_EV_REMOTE_NAME_COMPLETE = 0x07,
    BLUETOOTH_EV_REMOTE_FEATURES_COMPLETE = 0x0B,
    BLUETOOTH_EV_REMOTE_VERSION_COMPLETE = 0x0C,
    BLUETOOTH_EV_COMMAND_COMPLETE = 0x0E,
    BLUETOOTH_EV_COMMAND_STATUS = 0x0F,
    BLUETOOTH_EV_COMPLETED_PACKETS = 0x13,
    BLUETOOTH_EV_MODE_CHANGE = 0x14,
    BLUETOOTH_EV_RETURN_LINK_KEYS = 0x15,
    BLUETOOTH_EV_PIN_CODE_REQUEST = 0x16,
    BLUETOOTH_EV_LINK_KEY_REQUEST = 0x17,
    BLUETOOTH_EV_LINK_KEY_NOTIFICATION = 0x18,
    BLUETOOTH_EV_CLOCK_OFFSET_COMPLETE = 0x1C,
    BLUETOOTH_EV_PACKET_TYPE_CHANGED = 0x1D,
};

enum bluetooth_signal_code {
    BLUETOOTH_SIG_CONNECTION_REQUEST = 0x02,
    BLUETOOTH_SIG_CONNECTION_RESPONSE = 0x03,
    BLUETOOTH_SIG_CONFIGURATION_REQUEST = 0x04,
    BLUETOOTH_SIG_CONFIGURATION_RESPONSE = 0x05,
    BLUETOOTH_SIG_DISCONNECTION_REQUEST = 0x06,
    BLUETOOTH_SIG_DISCONNECTION_RESPONSE = 0x07,
};

// HID transaction headers.
#define BLUETOOTH_HID_DATA_INPUT 0xA1u
#define BLUETOOTH_HID_DATA_OUTPUT 0xA2u
#define BLUETOOTH_HID_SET_REPORT_OUTPUT 0x52u

static const uint8_t bluetooth_chip_address[6] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
static const uint8_t bluetooth_features[8] = {0xFF, 0xFF, 0x8D, 0xFE, 0x9B, 0xF9, 0x00, 0x80};
static const uint8_t bluetooth_remote_features[8] = {0xBC, 0x02, 0x04, 0x38, 0x08, 0x00, 0x00, 0x00};
static const uint8_t bluetooth_device_class[3] = {0x04, 0x25, 0x00};
// Any fixed 16 bytes serve: the console only stores the key and hands it back.
static const uint8_t bluetooth_link_key[BLUETOOTH_LINK_KEY_BYTES] = {0xA7, 0x1D, 0x36, 0x5C, 0x02, 0xE9, 0x8B, 0x40,
                                                                     0x77, 0x13, 0xC5, 0x6E, 0x91, 0x28, 0xF4, 0x0B};
static const char bluetooth_remote_name[] = "Nintendo RVL-CNT-01";
static const char bluetooth_board_name[] = "Nintendo RVL-WBC-01";

struct bluetooth_event {
    uint8_t bytes[2 + BLUETOOTH_EVENT_PARAMETER_BYTES];
    uint32_t length;
};

struct bluetooth_packet {
    uint8_t bytes[BLUETOOTH_PACKET_BYTES];
    uint32_t length;
};

// A list of pending reads, oldest first.
struct bluetooth_reads {
    uint32_t requests[BLUETOOTH_READS];
    uint32_t count;
};

// Parameters being built for one event or one signalling packet.
struct bluetooth_builder {
    uint8_t bytes[BLUETOOTH_EVENT_PARAMETER_BYTES];
    uint32_t length;
};

struct bluetooth_state {
    // Never cleared by Reset.
    int log; // SKERRY_BLUETOOTH_LOG, read once; -1 until then
    int snoop; // SKERRY_BLUETOOTH_SNOOP names a recording file: -1 unread, 0 off, 1 on
    FILE *snoop_file;
    bool started;
    bluetooth_device devices[BLUETOOTH_SLOTS];
    bluetooth_channel channels[BLUETOOTH_SLOTS];
    bool scanning;
    // Queues, as rings.
    bluetooth_event events[BLUETOOTH_EVENTS];
    uint32_t event_first, event_count;
    bluetooth_packet packets[BLUETOOTH_PACKETS];
    uint32_t packet_first, packet_count;
    bluetooth_reads waiting_events, waiting_data;
    uint32_t skipped;
    uint8_t logged_buttons[2];
};

static constinit bluetooth_state bluetooth = {};

void bluetooth_init(void) {
    memset(&bluetooth, 0, sizeof bluetooth);
    bluetooth.log = -1;
    bluetooth.snoop = -1;
}

void bluetooth_shutdown(void) {
    if (bluetooth.snoop_file)
        fclose(bluetooth.snoop_file);
    bluetooth_init();
}

static bool bluetooth_logging(void) {
    if (bluetooth.log < 0) {
        const char *value = getenv("SKERRY_BLUETOOTH_LOG");
        bluetooth.log = value && *value && strcmp(value, "0") != 0;
    }
    return bluetooth.log == 1;
}

// ---- the recording ----
// With SKERRY_BLUETOOTH_SNOOP set to a file name, every HCI command, event and ACL packet the game
// exchanges is written there in the btsnoop format (HCI UART framing, as Wireshark reads it), in
// the order the game sees them: commands and outgoing data when sent, events and incoming data
// when the game's read collects them.

#define BLUETOOTH_SNOOP_UART 1002u
#define BLUETOOTH_SNOOP_EPOCH_US 0x00DCDDB30F2F8000ull // microseconds from year 0 to 1970
enum bluetooth_snoop_kind {
    BLUETOOTH_SNOOP_COMMAND = 0x01,
    BLUETOOTH_SNOOP_ACL = 0x02,
    BLUETOOTH_SNOOP_EVENT = 0x04,
};

static void bluetooth_put_be32(uint8_t *at, uint32_t value) {
    for (int i = 0; i < 4; i++)
        at[i] = (uint8_t)(value >> (24 - 8 * i));
}

static bool bluetooth_snooping(void) {
    if (bluetooth.snoop < 0) {
        const char *path = getenv("SKERRY_BLUETOOTH_SNOOP");
        bluetooth.snoop = 0;
        if (!path || !*path)
            return false;
        bluetooth.snoop_file = fopen(path, "wbe");
        if (!bluetooth.snoop_file) {
            fprintf(stderr, "bluetooth: can't write the recording %s: %s\n", path, strerror(errno));
            return false;
        }
        uint8_t header[16] = {'b', 't', 's', 'n', 'o', 'o', 'p', 0};
        bluetooth_put_be32(header + 8, 1);
        bluetooth_put_be32(header + 12, BLUETOOTH_SNOOP_UART);
        fwrite(header, 1, sizeof header, bluetooth.snoop_file);
        bluetooth.snoop = 1;
    }
    return bluetooth.snoop == 1;
}

// One packet of a kind; `to_console` is its direction.
static void bluetooth_snoop(uint8_t kind, bool to_console, const uint8_t *bytes, uint32_t length) {
    if (!bluetooth_snooping())
        return;
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    uint64_t stamp = BLUETOOTH_SNOOP_EPOCH_US + (uint64_t)now.tv_sec * 1000000u + (uint64_t)now.tv_nsec / 1000u;
    uint32_t flags = (to_console ? 1u : 0u) | (kind == BLUETOOTH_SNOOP_ACL ? 0u : 2u);
    uint8_t record[25];
    bluetooth_put_be32(record, length + 1);
    bluetooth_put_be32(record + 4, length + 1);
    bluetooth_put_be32(record + 8, flags);
    bluetooth_put_be32(record + 12, 0);
    bluetooth_put_be32(record + 16, (uint32_t)(stamp >> 32));
    bluetooth_put_be32(record + 20, (uint32_t)stamp);
    record[24] = kind;
    fwrite(record, 1, sizeof record, bluetooth.snoop_file);
    fwrite(bytes, 1, length, bluetooth.snoop_file);
    fflush(bluetooth.snoop_file);
}

// ---- small helpers ----

static uint16_t bluetooth_le16(const uint8_t *at) { return (uint16_t)(at[0] | at[1] << 8); }

static void bluetooth_put(bluetooth_builder *b, const void *bytes, uint32_t length) {
    assert(b->length + length <= sizeof b->bytes);
    if (length == 0) // an empty field may come with no bytes at all
        return;
    memcpy(b->bytes + b->length, bytes, length);
    b->length += length;
}

static void bluetooth_put8(bluetooth_builder *b, uint32_t value) {
    uint8_t byte = (uint8_t)value;
    bluetooth_put(b, &byte, 1);
}

static void bluetooth_put16(bluetooth_builder *b, uint32_t value) {
    bluetooth_put8(b, value & 0xFF);
    bluetooth_put8(b, value >> 8 & 0xFF);
}

static uint16_t bluetooth_handle_of(int slot) { return (uint16_t)(BLUETOOTH_HANDLE_BASE + (uint32_t)slot); }

// The slot of a connection handle, or -1 unless it names a present slot.
static int bluetooth_slot_of_handle(uint32_t handle) {
    uint32_t slot = (handle & 0xFFFu) - BLUETOOTH_HANDLE_BASE;
    return slot < BLUETOOTH_SLOTS && bluetooth.devices[slot].present ? (int)slot : -1;
}

// The present slot with this address, or -1.
static int bluetooth_slot_of_address(const uint8_t *address) {
    for (int i = 0; i < BLUETOOTH_SLOTS; i++)
        if (bluetooth.devices[i].present && memcmp(bluetooth.devices[i].address, address, 6) == 0)
            return i;
    return -1;
}

// ---- pending reads and delivery ----

// Answers one read: copies what fits into vector 2's buffer and completes with the full length.
static void bluetooth_answer(uint32_t request, const uint8_t *bytes, uint32_t length) {
    ios_vectors vectors;
    if (ios_read_vectors(request, &vectors) && vectors.inputs + vectors.outputs > 2) {
        const ios_vector *buffer = &vectors.items[2];
        uint32_t copied = length < buffer->length ? length : buffer->length;
        if (guest_range_is_ram(buffer->address, copied))
            memcpy(guest_host(buffer->address), bytes, copied);
    }
    ios_complete(request, (int32_t)length);
}

static uint32_t bluetooth_take_read(bluetooth_reads *reads) {
    uint32_t request = reads->requests[0];
    reads->count--;
    memmove(reads->requests, reads->requests + 1, reads->count * sizeof reads->requests[0]);
    return request;
}

static void bluetooth_log_collected(const bluetooth_packet *packet) {
    const uint8_t *p = packet->bytes;
    if (packet->length < 12 || p[8] != BLUETOOTH_HID_DATA_INPUT || p[9] < 0x30 ||
        (p[10] == bluetooth.logged_buttons[0] && p[11] == bluetooth.logged_buttons[1]))
        return;
    bluetooth.logged_buttons[0] = p[10];
    bluetooth.logged_buttons[1] = p[11];
    fprintf(stderr, "bluetooth: the game collected buttons %02x%02x, %d still waiting\n", p[11], p[10],
            (int)bluetooth.packet_count);
}

static void bluetooth_deliver_events(void) {
    while (bluetooth.waiting_events.count && bluetooth.event_count) {
        const bluetooth_event *event = &bluetooth.events[bluetooth.event_first];
        bluetooth.event_first = (bluetooth.event_first + 1) % BLUETOOTH_EVENTS;
        bluetooth.event_count--;
        bluetooth_snoop(BLUETOOTH_SNOOP_EVENT, true, event->bytes, event->length);
        bluetooth_answer(bluetooth_take_read(&bluetooth.waiting_events), event->bytes, event->length);
    }
}

static void bluetooth_deliver_packets(void) {
    while (bluetooth.waiting_data.count && bluetooth.packet_count) {
        const bluetooth_packet *packet = &bluetooth.packets[bluetooth.packet_first];
        bluetooth.packet_first = (bluetooth.packet_first + 1) % BLUETOOTH_PACKETS;
        bluetooth.packet_count--;
        if (bluetooth_logging())
            bluetooth_log_collected(packet);
        bluetooth_snoop(BLUETOOTH_SNOOP_ACL, true, packet->bytes, packet->length);
        bluetooth_answer(bluetooth_take_read(&bluetooth.waiting_data), packet->bytes, packet->length);
    }
}

// Keeps a read for later (once per request address); false when the list is full.
static void bluetooth_keep_read(bluetooth_reads *reads, uint32_t request) {
    for (uint32_t i = 0; i < reads->count; i++)
        if (reads->requests[i] == request)
            return;
    if (reads->count == BLUETOOTH_READS) {
        gap_hit("limit.bluetooth_reads_open", request);
        return;
    }
    reads->requests[reads->count++] = request;
}

// ---- the queues ----

static void bluetooth_queue_event(uint8_t code, const bluetooth_builder *parameters) {
    if (bluetooth.event_count == BLUETOOTH_EVENTS)
        stop_now(STOP_BLUETOOTH, "bluetooth: too many events waiting");
    bluetooth_event *event = &bluetooth.events[(bluetooth.event_first + bluetooth.event_count) % BLUETOOTH_EVENTS];
    event->bytes[0] = code;
    event->bytes[1] = (uint8_t)parameters->length;
    memcpy(event->bytes + 2, parameters->bytes, parameters->length);
    event->length = parameters->length + 2;
    bluetooth.event_count++;
    if (bluetooth_logging())
        fprintf(stderr, "bluetooth event %02x, %u bytes\n", code, event->length);
    bluetooth_deliver_events();
}

static bool bluetooth_is_input_report(const bluetooth_packet *packet) {
    return packet->length >= 10 && packet->bytes[8] == BLUETOOTH_HID_DATA_INPUT && packet->bytes[9] >= 0x30;
}

// Makes room in a full packet queue by dropping its oldest input data report (keeps invariant 3).
static void bluetooth_skip_old_report(void) {
    for (uint32_t i = 0; i < bluetooth.packet_count; i++) {
        uint32_t at = (bluetooth.packet_first + i) % BLUETOOTH_PACKETS;
        if (!bluetooth_is_input_report(&bluetooth.packets[at]))
            continue;
        for (uint32_t j = i; j + 1 < bluetooth.packet_count; j++)
            bluetooth.packets[(bluetooth.packet_first + j) % BLUETOOTH_PACKETS] =
                bluetooth.packets[(bluetooth.packet_first + j + 1) % BLUETOOTH_PACKETS];
        bluetooth.packet_count--;
        bluetooth.skipped++;
        if (bluetooth.skipped == 1 || bluetooth.skipped % BLUETOOTH_SKIP_REPORT_EVERY == 0)
            fprintf(stderr, "bluetooth: the game is collecting slowly, %u old reports skipped so far\n",
                    bluetooth.skipped);
        return;
    }
    stop_now(STOP_BLUETOOTH, "bluetooth: the game stopped collecting data, and the queue is full");
}

static void bluetooth_send_packet(const uint8_t *bytes, uint32_t length) {
    assert(length <= BLUETOOTH_PACKET_BYTES);
    if (bluetooth.packet_count == BLUETOOTH_PACKETS)
        bluetooth_skip_old_report();
    bluetooth_packet *packet = &bluetooth.packets[(bluetooth.packet_first + bluetooth.packet_count) % BLUETOOTH_PACKETS];
    memcpy(packet->bytes, bytes, length);
    packet->length = length;
    bluetooth.packet_count++;
    bluetooth_deliver_packets();
}

uint32_t bluetooth_packet_room(void) { return BLUETOOTH_PACKETS - bluetooth.packet_count; }

// One L2CAP frame from a slot's device on a channel.
static void bluetooth_send_l2cap(int slot, uint16_t cid, const uint8_t *payload, uint32_t length) {
    uint8_t bytes[BLUETOOTH_PACKET_BYTES];
    uint32_t limit = BLUETOOTH_PACKET_BYTES - BLUETOOTH_ACL_HEADER - BLUETOOTH_L2CAP_HEADER;
    if (length > limit)
        length = limit;
    uint16_t handle = (uint16_t)(bluetooth_handle_of(slot) | BLUETOOTH_BOUNDARY_FLAG);
    uint16_t words[4] = {handle, (uint16_t)(length + BLUETOOTH_L2CAP_HEADER), (uint16_t)length, cid};
    for (int i = 0; i < 4; i++) {
        bytes[2 * i] = (uint8_t)words[i];
        bytes[2 * i + 1] = (uint8_t)(words[i] >> 8);
    }
    memcpy(bytes + 8, payload, length);
    bluetooth_send_packet(bytes, length + 8);
}

void bluetooth_send_report(int slot, const uint8_t *report, uint32_t length) {
    if (slot < 0 || slot >= BLUETOOTH_SLOTS || !bluetooth.channels[slot].interrupt_cid)
        return;
    uint8_t payload[BLUETOOTH_PACKET_BYTES];
    uint32_t limit = BLUETOOTH_PACKET_BYTES - BLUETOOTH_ACL_HEADER - BLUETOOTH_L2CAP_HEADER - 1;
    if (length > limit)
        length = limit;
    payload[0] = BLUETOOTH_HID_DATA_INPUT;
    memcpy(payload + 1, report, length);
    bluetooth_send_l2cap(slot, bluetooth.channels[slot].interrupt_cid, payload, length + 1);
}

// ---- events the controller sends ----

static void bluetooth_command_status(uint16_t opcode) {
    bluetooth_builder b = {};
    bluetooth_put8(&b, 0);
    bluetooth_put8(&b, 1);
    bluetooth_put16(&b, opcode);
    bluetooth_queue_event(BLUETOOTH_EV_COMMAND_STATUS, &b);
}

// Command Complete with status 0 and the given return values.
static void bluetooth_command_complete(uint16_t opcode, const void *returns, uint32_t length) {
    bluetooth_builder b = {};
    bluetooth_put8(&b, 1);
    bluetooth_put16(&b, opcode);
    bluetooth_put8(&b, 0);
    bluetooth_put(&b, returns, length);
    bluetooth_queue_event(BLUETOOTH_EV_COMMAND_COMPLETE, &b);
}

static void bluetooth_connection_complete(uint8_t status, uint16_t handle, const uint8_t *address) {
    bluetooth_builder b = {};
    bluetooth_put8(&b, status);
    bluetooth_put16(&b, handle);
    bluetooth_put(&b, address, 6);
    bluetooth_put8(&b, 1); // ACL link
    bluetooth_put8(&b, 0); // no encryption
    bluetooth_queue_event(BLUETOOTH_EV_CONNECTION_COMPLETE, &b);
}

static void bluetooth_disconnection_complete(uint16_t handle, uint8_t reason) {
    bluetooth_builder b = {};
    bluetooth_put8(&b, 0);
    bluetooth_put16(&b, handle);
    bluetooth_put8(&b, reason);
    bluetooth_queue_event(BLUETOOTH_EV_DISCONNECTION_COMPLETE, &b);
}

// Events whose parameters are a status 0 and a handle, then fixed bytes.
static void bluetooth_handle_event(uint8_t code, uint16_t handle, const void *rest, uint32_t length) {
    bluetooth_builder b = {};
    bluetooth_put8(&b, 0);
    bluetooth_put16(&b, handle);
    bluetooth_put(&b, rest, length);
    bluetooth_queue_event(code, &b);
}

static void bluetooth_address_event(uint8_t code, const uint8_t *address) {
    bluetooth_builder b = {};
    bluetooth_put(&b, address, 6);
    bluetooth_queue_event(code, &b);
}

static void bluetooth_close_channels(int slot) {
    bluetooth_channel *channel = &bluetooth.channels[slot];
    channel->control_cid = 0;
    channel->interrupt_cid = 0;
    channel->console_opened = false;
}

// ---- finding and offering devices ----

// What kind of device the slot holds now: simulated when its remote is switched on (slot 4: when
// the title uses the Balance Board and it is enabled), else none.
static int bluetooth_kind_now(int slot) {
    if (slot < BLUETOOTH_BOARD_SLOT)
        return input_connected(slot) ? 1 : 0;
    return title && title->balance_board && input_board_enabled() ? 1 : 0;
}

static void bluetooth_find_devices(void) {
    if (!bluetooth.started) {
        bluetooth.started = true;
        for (int i = 0; i < BLUETOOTH_SLOTS; i++) {
            static const uint8_t base[6] = {0x01, 0x00, 0x1F, 0x19, 0x00, 0x00};
            memcpy(bluetooth.devices[i].address, base, 6);
            bluetooth.devices[i].address[5] = (uint8_t)i;
        }
    }
    for (int i = 0; i < BLUETOOTH_SLOTS; i++) {
        bluetooth_device *device = &bluetooth.devices[i];
        int kind = bluetooth_kind_now(i);
        if (kind == device->kind)
            continue;
        if (device->connected) {
            bluetooth_disconnection_complete(bluetooth_handle_of(i), BLUETOOTH_REASON_POWER_OFF);
            bluetooth_close_channels(i);
        }
        device->offered = device->connected = false;
        device->hung_up = false;
        device->kind = kind;
        device->present = kind != 0;
    }
}

// Offers the first idle present slot, unless one offer is still open (keeps invariant 1).
static void bluetooth_next_device(uint64_t now) {
    if (!bluetooth.scanning)
        return;
    for (int i = 0; i < BLUETOOTH_SLOTS; i++) {
        const bluetooth_device *device = &bluetooth.devices[i];
        if (device->present && device->offered && !device->connected)
            return;
    }
    for (int i = 0; i < BLUETOOTH_SLOTS; i++) {
        bluetooth_device *device = &bluetooth.devices[i];
        if (!device->present || device->offered || device->hung_up || device->connected)
            continue;
        device->offered = true;
        device->offered_at = now;
        bluetooth_builder b = {};
        bluetooth_put(&b, device->address, 6);
        bluetooth_put(&b, bluetooth_device_class, 3);
        bluetooth_put8(&b, 1);
        bluetooth_queue_event(BLUETOOTH_EV_CONNECTION_REQUEST, &b);
        return;
    }
}

// ---- L2CAP signalling, device side ----

static void bluetooth_send_signal(int slot, uint8_t code, uint8_t id, const bluetooth_builder *data) {
    uint8_t payload[4 + BLUETOOTH_EVENT_PARAMETER_BYTES];
    payload[0] = code;
    payload[1] = id;
    payload[2] = (uint8_t)data->length;
    payload[3] = (uint8_t)(data->length >> 8);
    memcpy(payload + 4, data->bytes, data->length);
    bluetooth_send_l2cap(slot, BLUETOOTH_SIGNAL_CID, payload, data->length + 4);
}

static uint8_t bluetooth_next_id(int slot) { return ++bluetooth.channels[slot].next_signal_id; }

static void bluetooth_open_channel(int slot, uint16_t psm, uint16_t own_cid) {
    bluetooth_builder b = {};
    bluetooth_put16(&b, psm);
    bluetooth_put16(&b, own_cid);
    bluetooth_send_signal(slot, BLUETOOTH_SIG_CONNECTION_REQUEST, bluetooth_next_id(slot), &b);
}

static void bluetooth_configure_channel(int slot, uint16_t console_cid) {
    bluetooth_builder b = {};
    bluetooth_put16(&b, console_cid);
    bluetooth_put16(&b, 0);
    bluetooth_send_signal(slot, BLUETOOTH_SIG_CONFIGURATION_REQUEST, bluetooth_next_id(slot), &b);
}

static void bluetooth_connection_response(int slot, uint8_t id, uint16_t dest, uint16_t source, uint16_t result) {
    bluetooth_builder b = {};
    bluetooth_put16(&b, dest);
    bluetooth_put16(&b, source);
    bluetooth_put16(&b, result);
    bluetooth_put16(&b, 0);
    bluetooth_send_signal(slot, BLUETOOTH_SIG_CONNECTION_RESPONSE, id, &b);
}

static void bluetooth_on_connection_request(int slot, uint8_t id, const uint8_t *data) {
    uint16_t psm = bluetooth_le16(data), source = bluetooth_le16(data + 2);
    bluetooth_channel *channel = &bluetooth.channels[slot];
    uint16_t *stored = nullptr, own = 0;
    if (psm == BLUETOOTH_PSM_CONTROL)
        stored = &channel->control_cid, own = BLUETOOTH_CONTROL_CID;
    else if (psm == BLUETOOTH_PSM_INTERRUPT)
        stored = &channel->interrupt_cid, own = BLUETOOTH_INTERRUPT_CID;
    else if (psm == BLUETOOTH_PSM_SDP)
        gap_hit("ctl.sdp_queries", psm);
    else
        gap_hit("unlisted.ctl.l2cap_psm", psm);
    if (!stored) {
        bluetooth_connection_response(slot, id, 0, source, 2); // PSM not supported
        return;
    }
    if (*stored) {
        bluetooth_connection_response(slot, id, 0, source, 4); // no resources: already open
        return;
    }
    *stored = source;
    channel->console_opened = true;
    bluetooth_connection_response(slot, id, own, source, 0);
    bluetooth_configure_channel(slot, source);
}

static void bluetooth_on_connection_response(int slot, const uint8_t *data) {
    uint16_t dest = bluetooth_le16(data), source = bluetooth_le16(data + 2), result = bluetooth_le16(data + 4);
    if (result != 0)
        return;
    bluetooth_channel *channel = &bluetooth.channels[slot];
    if (source == BLUETOOTH_CONTROL_CID)
        channel->control_cid = dest;
    else
        channel->interrupt_cid = dest;
    bluetooth_configure_channel(slot, dest);
}

static void bluetooth_on_configuration_request(int slot, uint8_t id, const uint8_t *data) {
    const bluetooth_channel *channel = &bluetooth.channels[slot];
    uint16_t dest = bluetooth_le16(data);
    bluetooth_builder b = {};
    bluetooth_put16(&b, dest == BLUETOOTH_CONTROL_CID ? channel->control_cid : channel->interrupt_cid);
    bluetooth_put16(&b, 0);
    bluetooth_put16(&b, 0);
    bluetooth_send_signal(slot, BLUETOOTH_SIG_CONFIGURATION_RESPONSE, id, &b);
}

static void bluetooth_on_configuration_response(int slot, const uint8_t *data) {
    const bluetooth_channel *channel = &bluetooth.channels[slot];
    if (bluetooth_le16(data) != BLUETOOTH_CONTROL_CID) {
        wii_remote_connected(slot);
        return;
    }
    if (!channel->console_opened && !channel->interrupt_cid)
        bluetooth_open_channel(slot, BLUETOOTH_PSM_INTERRUPT, BLUETOOTH_INTERRUPT_CID);
}

static void bluetooth_on_disconnection_request(int slot, uint8_t id, const uint8_t *data) {
    bluetooth_channel *channel = &bluetooth.channels[slot];
    uint16_t dest = bluetooth_le16(data), source = bluetooth_le16(data + 2);
    uint16_t *stored = dest == BLUETOOTH_CONTROL_CID     ? &channel->control_cid
                       : dest == BLUETOOTH_INTERRUPT_CID ? &channel->interrupt_cid
                                                         : nullptr;
    if (stored && *stored == source)
        *stored = 0;
    else
        fprintf(stderr, "bluetooth: device %d: the console closed channel %04x, which isn't open\n", slot, dest);
    if (!channel->control_cid && !channel->interrupt_cid)
        channel->console_opened = false;
    bluetooth_builder b = {};
    bluetooth_put16(&b, dest);
    bluetooth_put16(&b, source);
    bluetooth_send_signal(slot, BLUETOOTH_SIG_DISCONNECTION_RESPONSE, id, &b);
}

// One signalling command; `length` bytes of `payload` arrived (the command's own length is clamped
// to them, invariant 2).
static void bluetooth_on_signal(int slot, const uint8_t *payload, uint32_t length) {
    if (length < 4)
        return;
    uint8_t data[BLUETOOTH_PACKET_BYTES] = {};
    uint32_t claimed = bluetooth_le16(payload + 2);
    memcpy(data, payload + 4, claimed < length - 4 ? claimed : length - 4);
    uint8_t code = payload[0], id = payload[1];
    switch (code) {
    case BLUETOOTH_SIG_CONNECTION_REQUEST: bluetooth_on_connection_request(slot, id, data); break;
    case BLUETOOTH_SIG_CONNECTION_RESPONSE: bluetooth_on_connection_response(slot, data); break;
    case BLUETOOTH_SIG_CONFIGURATION_REQUEST: bluetooth_on_configuration_request(slot, id, data); break;
    case BLUETOOTH_SIG_CONFIGURATION_RESPONSE: bluetooth_on_configuration_response(slot, data); break;
    case BLUETOOTH_SIG_DISCONNECTION_REQUEST: bluetooth_on_disconnection_request(slot, id, data); break;
    default:
        fprintf(stderr, "bluetooth: device %d: L2CAP signal %02x\n", slot, code);
        gap_note("unlisted.ctl.l2cap_signal", code);
        break;
    }
}

// ACL data from the console: at most 128 bytes are looked at, and the L2CAP length is clamped to
// what arrived (invariant 2).
static void bluetooth_on_acl(const uint8_t *bytes, uint32_t length) {
    if (bluetooth_logging()) {
        fprintf(stderr, "bluetooth data out, %u bytes:", length);
        for (uint32_t i = 0; i < length && i < 24; i++)
            fprintf(stderr, " %02x", bytes[i]);
        fputc('\n', stderr);
    }
    if (length < 2)
        return;
    uint16_t handle = bluetooth_le16(bytes) & 0xFFF;
    int slot = bluetooth_slot_of_handle(handle);
    if (slot < 0) {
        fprintf(stderr, "bluetooth: data for connection %03x, which isn't ours\n", handle);
        return;
    }
    if (length >= 4 && 4u + bluetooth_le16(bytes + 2) < length)
        length = 4u + bluetooth_le16(bytes + 2);
    uint32_t arrived = length > 8 ? length - 8 : 0;
    uint32_t l2cap_length = length >= 8 ? bluetooth_le16(bytes + 4) : 0;
    if (l2cap_length > arrived)
        l2cap_length = arrived;
    uint16_t cid = length >= 8 ? bluetooth_le16(bytes + 6) : 0;
    const uint8_t *payload = bytes + 8;
    if (cid == BLUETOOTH_SIGNAL_CID)
        bluetooth_on_signal(slot, payload, l2cap_length);
    else if (l2cap_length >= 2 &&
             (payload[0] == BLUETOOTH_HID_DATA_OUTPUT || payload[0] == BLUETOOTH_HID_SET_REPORT_OUTPUT))
        wii_remote_output(slot, payload + 1, l2cap_length - 1);
    uint8_t done[5] = {1, (uint8_t)handle, (uint8_t)(handle >> 8), 1, 0};
    bluetooth_builder b = {};
    bluetooth_put(&b, done, sizeof done);
    bluetooth_queue_event(BLUETOOTH_EV_COMPLETED_PACKETS, &b);
}

// ---- HCI commands ----

// One HCI command with its parameters copied into a zero-filled buffer (invariant 2).
struct bluetooth_command {
    uint16_t opcode;
    uint32_t length; // parameter bytes that arrived
    uint8_t parameters[BLUETOOTH_COMMAND_BYTES];
};

// Whether the link-key commands list a slot: its remote is switched on (slot 4: the board is used).
static bool bluetooth_is_listed(int slot) { return bluetooth_kind_now(slot) != 0; }

static void bluetooth_on_disconnect(const bluetooth_command *c) {
    uint16_t handle = bluetooth_le16(c->parameters);
    int slot = bluetooth_slot_of_handle(handle);
    uint8_t reason = c->parameters[2];
    fprintf(stderr, "bluetooth: the game hung up on device %d, reason %02x\n", slot, reason);
    bluetooth_command_status(c->opcode);
    bluetooth_disconnection_complete(handle, reason);
    if (slot < 0)
        return;
    bluetooth_device *device = &bluetooth.devices[slot];
    device->offered = device->connected = false;
    device->hung_up = true;
    bluetooth_close_channels(slot);
}

static void bluetooth_on_create_connection(const bluetooth_command *c) {
    int slot = bluetooth_slot_of_address(c->parameters);
    bluetooth_command_status(c->opcode);
    if (slot < 0) {
        bluetooth_connection_complete(0x04, 0, c->parameters); // page timeout: nobody answers
    } else if (bluetooth.devices[slot].connected) {
        bluetooth_connection_complete(0x0B, 0, c->parameters); // connection already exists
    } else {
        bluetooth.devices[slot].offered = true;
        bluetooth_connection_complete(0, bluetooth_handle_of(slot), bluetooth.devices[slot].address);
    }
}

static void bluetooth_on_remote_name(const bluetooth_command *c) {
    int slot = bluetooth_slot_of_address(c->parameters);
    bluetooth_command_status(c->opcode);
    if (slot < 0)
        return;
    const char *name = slot == BLUETOOTH_BOARD_SLOT ? bluetooth_board_name : bluetooth_remote_name;
    uint8_t field[BLUETOOTH_NAME_FIELD_BYTES] = {};
    memcpy(field, name, strlen(name));
    bluetooth_builder b = {};
    bluetooth_put8(&b, 0);
    bluetooth_put(&b, bluetooth.devices[slot].address, 6);
    bluetooth_put(&b, field, sizeof field);
    bluetooth_queue_event(BLUETOOTH_EV_REMOTE_NAME_COMPLETE, &b);
}

// Link Key Request Reply, its negative form and PIN Code Request Reply: Complete with the address,
// then the next step of pairing for a known device.
static void bluetooth_on_pairing_reply(const bluetooth_command *c) {
    int slot = bluetooth_slot_of_address(c->parameters);
    bluetooth_command_complete(c->opcode, c->parameters, 6);
    if (slot < 0)
        return;
    bluetooth_device *device = &bluetooth.devices[slot];
    if (c->opcode == 0x040C) {
        bluetooth_address_event(BLUETOOTH_EV_PIN_CODE_REQUEST, device->address);
        return;
    }
    if (c->opcode == 0x040D) {
        bluetooth_builder b = {};
        bluetooth_put(&b, device->address, 6);
        bluetooth_put(&b, bluetooth_link_key, BLUETOOTH_LINK_KEY_BYTES);
        bluetooth_put8(&b, 0);
        bluetooth_queue_event(BLUETOOTH_EV_LINK_KEY_NOTIFICATION, &b);
        device->key_deleted = false;
    }
    bluetooth_handle_event(BLUETOOTH_EV_AUTHENTICATION_COMPLETE, bluetooth_handle_of(slot), nullptr, 0);
}

static void bluetooth_on_read_stored_keys(const bluetooth_command *c) {
    uint16_t read = 0;
    for (int i = 0; i < BLUETOOTH_SLOTS; i++) {
        if (!bluetooth_is_listed(i) || bluetooth.devices[i].key_deleted)
            continue;
        bluetooth_builder b = {};
        bluetooth_put8(&b, 1);
        bluetooth_put(&b, bluetooth.devices[i].address, 6);
        bluetooth_put(&b, bluetooth_link_key, BLUETOOTH_LINK_KEY_BYTES);
        bluetooth_queue_event(BLUETOOTH_EV_RETURN_LINK_KEYS, &b);
        read++;
    }
    uint8_t returns[4] = {8, 0, (uint8_t)read, (uint8_t)(read >> 8)};
    bluetooth_command_complete(c->opcode, returns, sizeof returns);
}

// The count of (address, key) pairs is clamped to the pairs that arrived (invariant 2).
static void bluetooth_on_write_stored_keys(const bluetooth_command *c) {
    uint32_t pairs = c->parameters[0];
    uint32_t arrived = c->length ? (c->length - 1) / (6 + BLUETOOTH_LINK_KEY_BYTES) : 0;
    if (pairs > arrived)
        pairs = arrived;
    uint8_t written = 0;
    for (uint32_t p = 0; p < pairs; p++) {
        const uint8_t *address = c->parameters + 1 + p * 6;
        for (int i = 0; i < BLUETOOTH_SLOTS; i++) {
            if (!bluetooth_is_listed(i) || memcmp(bluetooth.devices[i].address, address, 6) != 0)
                continue;
            bluetooth.devices[i].key_deleted = false;
            written++;
        }
    }
    bluetooth_command_complete(c->opcode, &written, 1);
}

static void bluetooth_on_delete_stored_keys(const bluetooth_command *c) {
    bool all = c->parameters[6] != 0;
    uint16_t deleted = 0;
    for (int i = 0; i < BLUETOOTH_SLOTS; i++) {
        bluetooth_device *device = &bluetooth.devices[i];
        if (!bluetooth_is_listed(i) || device->key_deleted)
            continue;
        if (all || memcmp(device->address, c->parameters, 6) == 0) {
            device->key_deleted = true;
            deleted++;
        }
    }
    uint8_t returns[2] = {(uint8_t)deleted, (uint8_t)(deleted >> 8)};
    bluetooth_command_complete(c->opcode, returns, sizeof returns);
}

static void bluetooth_on_reset(const bluetooth_command *c) {
    for (int i = 0; i < BLUETOOTH_SLOTS; i++) {
        bluetooth_device *device = &bluetooth.devices[i];
        if (device->connected)
            bluetooth_close_channels(i);
        device->offered = device->connected = device->hung_up = false;
    }
    bluetooth.scanning = false;
    bluetooth.packet_first = bluetooth.packet_count = 0;
    bluetooth_command_complete(c->opcode, nullptr, 0);
}

static void bluetooth_on_link_policy(const bluetooth_command *c) {
    uint16_t handle = bluetooth_le16(c->parameters);
    int slot = bluetooth_slot_of_handle(handle);
    bluetooth_command_complete(c->opcode, c->parameters, 2);
    if (slot < 0)
        return;
    bluetooth.devices[slot].connected = true;
    if (!bluetooth.channels[slot].control_cid)
        bluetooth_open_channel(slot, BLUETOOTH_PSM_CONTROL, BLUETOOTH_CONTROL_CID);
    bluetooth_next_device(time_base());
}

static void bluetooth_on_sniff_mode(const bluetooth_command *c) {
    uint16_t handle = bluetooth_le16(c->parameters);
    bluetooth_command_status(c->opcode);
    bluetooth_builder b = {};
    bluetooth_put8(&b, bluetooth_slot_of_handle(handle) >= 0 ? 0 : 0x02);
    bluetooth_put16(&b, handle);
    bluetooth_put8(&b, 2); // sniff
    bluetooth_put(&b, c->parameters + 2, 2); // the maximum interval
    bluetooth_queue_event(BLUETOOTH_EV_MODE_CHANGE, &b);
}

// Commands answered by Status and one event of status 0, the handle as given and fixed bytes.
static void bluetooth_on_handle_query(const bluetooth_command *c, uint8_t code, const void *rest, uint32_t length) {
    bluetooth_command_status(c->opcode);
    bluetooth_handle_event(code, bluetooth_le16(c->parameters) & 0xFFF, rest, length);
}

static void bluetooth_on_local_query(const bluetooth_command *c) {
    static const uint8_t version[8] = {0x03, 0x40, 0x0C, 0x03, 0x0F, 0x00, 0x40, 0x0C};
    static const uint8_t buffers[7] = {0x53, 0x01, 0x40, 10, 0, 0, 0};
    switch (c->opcode) {
    case 0x1001: bluetooth_command_complete(c->opcode, version, sizeof version); break;
    case 0x1003: bluetooth_command_complete(c->opcode, bluetooth_features, sizeof bluetooth_features); break;
    case 0x1005: bluetooth_command_complete(c->opcode, buffers, sizeof buffers); break;
    default: bluetooth_command_complete(c->opcode, bluetooth_chip_address, 6); break;
    }
}

static void bluetooth_on_other(const bluetooth_command *c) {
    bluetooth_command_complete(c->opcode, nullptr, 0);
    if (c->opcode == 0x0C1A && (c->parameters[0] & 2)) { // Write Scan Enable with page scan on
        bluetooth.scanning = true;
        bluetooth_next_device(time_base());
    }
}

// Inquiry never finds anyone: devices come to the console as incoming connections instead.
static void bluetooth_on_inquiry(const bluetooth_command *c) {
    bluetooth_command_status(c->opcode);
    bluetooth_builder b = {};
    bluetooth_put16(&b, 0);
    bluetooth_queue_event(BLUETOOTH_EV_INQUIRY_COMPLETE, &b);
}

static void bluetooth_on_command(const bluetooth_command *c) {
    static const uint8_t remote_version[5] = {0x02, 0x0F, 0x00, 0x29, 0x02};
    static const uint8_t clock_offset[2] = {0, 0};
    bluetooth_find_devices();
    int slot = -1;
    switch (c->opcode) {
    case 0x0401:
        bluetooth_on_inquiry(c);
        break;
    case 0x0405: bluetooth_on_create_connection(c); break;
    case 0x0406: bluetooth_on_disconnect(c); break;
    case 0x0409:
        bluetooth_command_status(c->opcode);
        slot = bluetooth_slot_of_address(c->parameters);
        if (slot >= 0)
            bluetooth_connection_complete(0, bluetooth_handle_of(slot), bluetooth.devices[slot].address);
        break;
    case 0x040B: case 0x040C: case 0x040D: bluetooth_on_pairing_reply(c); break;
    case 0x040F: bluetooth_on_handle_query(c, BLUETOOTH_EV_PACKET_TYPE_CHANGED, c->parameters + 2, 2); break;
    case 0x0411:
        bluetooth_command_status(c->opcode);
        slot = bluetooth_slot_of_handle(bluetooth_le16(c->parameters));
        if (slot >= 0)
            bluetooth_address_event(BLUETOOTH_EV_LINK_KEY_REQUEST, bluetooth.devices[slot].address);
        break;
    case 0x0419: bluetooth_on_remote_name(c); break;
    case 0x041B:
        bluetooth_on_handle_query(c, BLUETOOTH_EV_REMOTE_FEATURES_COMPLETE, bluetooth_remote_features, 8);
        break;
    case 0x041D: bluetooth_on_handle_query(c, BLUETOOTH_EV_REMOTE_VERSION_COMPLETE, remote_version, 5); break;
    case 0x041F: bluetooth_on_handle_query(c, BLUETOOTH_EV_CLOCK_OFFSET_COMPLETE, clock_offset, 2); break;
    case 0x0803: bluetooth_on_sniff_mode(c); break;
    case 0x080D: bluetooth_on_link_policy(c); break;
    case 0x0C03: bluetooth_on_reset(c); break;
    case 0x0C0D: bluetooth_on_read_stored_keys(c); break;
    case 0x0C11: bluetooth_on_write_stored_keys(c); break;
    case 0x0C12: bluetooth_on_delete_stored_keys(c); break;
    case 0x0C37: bluetooth_command_complete(c->opcode, c->parameters, 2); break;
    case 0x1001: case 0x1003: case 0x1005: case 0x1009: bluetooth_on_local_query(c); break;
    default: bluetooth_on_other(c); break;
    }
}

// ---- USB messages ----

// Copies up to `limit` bytes of vector `index` into `out`; the count copied (0 when the vector is
// missing or not in guest RAM).
static uint32_t bluetooth_vector_bytes(const ios_vectors *vectors, uint32_t index, uint8_t *out, uint32_t limit) {
    if (index >= vectors->inputs + vectors->outputs || index >= IOS_VECTORS_LIMIT)
        return 0;
    const ios_vector *vector = &vectors->items[index];
    uint32_t length = vector->length < limit ? vector->length : limit;
    if (!guest_range_is_ram(vector->address, length))
        return 0;
    memcpy(out, guest_host(vector->address), length);
    return length;
}

static int32_t bluetooth_on_control(const ios_vectors *vectors) {
    uint8_t bytes[BLUETOOTH_COMMAND_BYTES] = {};
    uint32_t arrived = bluetooth_vector_bytes(vectors, 6, bytes, sizeof bytes);
    if (arrived < 3)
        return IOS_ERROR_ARGUMENT;
    bluetooth_command command = {};
    command.opcode = bluetooth_le16(bytes);
    command.length = bytes[2] < arrived - 3 ? bytes[2] : arrived - 3;
    memcpy(command.parameters, bytes + 3, command.length);
    if (bluetooth_logging())
        fprintf(stderr, "bluetooth command %04x, %u bytes\n", command.opcode, command.length + 3);
    bluetooth_snoop(BLUETOOTH_SNOOP_COMMAND, false, bytes, command.length + 3);
    bluetooth_on_command(&command);
    return (int32_t)(command.length + 3);
}

int32_t bluetooth_request(uint32_t command, uint32_t request) {
    if (command != IOS_IOCTLV)
        return IOS_OK;
    ios_vectors vectors;
    if (!ios_read_vectors(request, &vectors))
        return IOS_ERROR_ARGUMENT;
    if (vectors.number == BLUETOOTH_USB_CONTROL)
        return bluetooth_on_control(&vectors);
    uint8_t endpoint = 0;
    (void)bluetooth_vector_bytes(&vectors, 0, &endpoint, 1);
    if (vectors.number == BLUETOOTH_USB_INTERRUPT && endpoint == BLUETOOTH_ENDPOINT_EVENTS) {
        bluetooth_keep_read(&bluetooth.waiting_events, request);
        bluetooth_deliver_events();
        return IOS_ANSWER_HELD;
    }
    if (vectors.number == BLUETOOTH_USB_BULK && endpoint == BLUETOOTH_ENDPOINT_DATA_IN) {
        bluetooth_keep_read(&bluetooth.waiting_data, request);
        bluetooth_deliver_packets();
        return IOS_ANSWER_HELD;
    }
    uint8_t bytes[BLUETOOTH_PACKET_BYTES] = {};
    uint32_t length = bluetooth_vector_bytes(&vectors, 2, bytes, sizeof bytes);
    bluetooth_snoop(BLUETOOTH_SNOOP_ACL, false, bytes, length);
    bluetooth_on_acl(bytes, length);
    return 2 < vectors.inputs + vectors.outputs ? (int32_t)vectors.items[2].length : 0;
}

void bluetooth_closed(int32_t reason) {
    (void)reason;
    bluetooth.waiting_events.count = 0;
    bluetooth.waiting_data.count = 0;
}

// ---- the update ----

void bluetooth_update(uint64_t now) {
    bluetooth_find_devices();
    for (int i = 0; i < BLUETOOTH_SLOTS; i++) {
        bluetooth_device *device = &bluetooth.devices[i];
        if (device->hung_up && device->kind == 1) {
            bool pressed = false;
            for (int p = 0; p < INPUT_PLAYERS; p++)
                if (i == BLUETOOTH_BOARD_SLOT || p == i)
                    pressed = pressed || input_buttons(p) != 0;
            if (pressed)
                device->offered = device->hung_up = false;
        } else if (device->offered && !device->connected && now > device->offered_at + BLUETOOTH_OFFER_TICKS) {
            device->offered = false;
        }
    }
    bluetooth_next_device(now);
    for (int i = 0; i < BLUETOOTH_SLOTS; i++)
        if (bluetooth.devices[i].connected)
            wii_remote_update(i, now);
}

// ---- the paired-device list in SYSCONF ----

static uint16_t bluetooth_be16(const uint8_t *at) { return (uint16_t)(at[0] << 8 | at[1]); }

// The offset of BT.DINF's data and its length field; false when the file has no such entry.
static bool bluetooth_find_dinf(const uint8_t *settings, size_t size, size_t *data_at, uint32_t *length) {
    if (size < 6)
        return false;
    uint32_t count = bluetooth_be16(settings + 4);
    for (uint32_t i = 0; i < count && 6 + 2 * (size_t)i + 2 <= size; i++) {
        size_t at = bluetooth_be16(settings + 6 + 2 * i);
        if (at + 10 > size || (settings[at] & 31) != 6 || memcmp(settings + at + 1, "BT.DINF", 7) != 0)
            continue;
        *data_at = at + 10;
        *length = bluetooth_be16(settings + at + 8);
        return true;
    }
    return false;
}

void bluetooth_register_remote(uint8_t *settings, size_t size) {
    size_t data_at = 0;
    uint32_t length = 0;
    if (!bluetooth_find_dinf(settings, size, &data_at, &length))
        return;
    if (data_at + length + 1 > size || length < BLUETOOTH_DINF_MIN_LENGTH)
        stop_now(STOP_BLUETOOTH, "bluetooth: the settings' list of paired devices is %u bytes, too short", length + 1);
    bluetooth_find_devices();
    uint8_t *data = settings + data_at;
    uint32_t was = data[0];
    int registered = 0;
    for (int i = 0; i < BLUETOOTH_SLOTS; i++) {
        if (!bluetooth_is_listed(i))
            continue;
        uint8_t entry[BLUETOOTH_PAIRED_ENTRY_BYTES] = {};
        for (int b = 0; b < 6; b++)
            entry[b] = bluetooth.devices[i].address[5 - b];
        const char *name = i == BLUETOOTH_BOARD_SLOT ? bluetooth_board_name : bluetooth_remote_name;
        memcpy(entry + 6, name, strlen(name));
        memcpy(data + 1 + BLUETOOTH_PAIRED_ENTRY_BYTES * (size_t)registered, entry, sizeof entry);
        memcpy(data + 1 + BLUETOOTH_PAIRED_ENTRY_BYTES * (BLUETOOTH_PAIRED_ENTRIES + (size_t)i), entry, sizeof entry);
        registered++;
    }
    fprintf(stderr, "bluetooth: registered %d devices, was %u paired\n", registered, was);
    data[0] = (uint8_t)registered;
}

// ---- for tests ----

const bluetooth_device *bluetooth_debug_slot(int slot) { return &bluetooth.devices[slot]; }
const bluetooth_channel *bluetooth_debug_channel(int slot) { return &bluetooth.channels[slot]; }

uint32_t bluetooth_debug_take_event(uint8_t *out) {
    if (!bluetooth.event_count)
        return 0;
    const bluetooth_event *event = &bluetooth.events[bluetooth.event_first];
    memcpy(out, event->bytes, event->length);
    bluetooth.event_first = (bluetooth.event_first + 1) % BLUETOOTH_EVENTS;
    bluetooth.event_count--;
    return event->length;
}

uint32_t bluetooth_debug_take_packet(uint8_t *out) {
    if (!bluetooth.packet_count)
        return 0;
    const bluetooth_packet *packet = &bluetooth.packets[bluetooth.packet_first];
    memcpy(out, packet->bytes, packet->length);
    bluetooth.packet_first = (bluetooth.packet_first + 1) % BLUETOOTH_PACKETS;
    bluetooth.packet_count--;
    return packet->length;
}

uint32_t bluetooth_debug_packets(void) { return bluetooth.packet_count; }
uint32_t bluetooth_debug_skipped(void) { return bluetooth.skipped; }
