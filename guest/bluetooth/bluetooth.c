/* The Bluetooth program: the game's side of the console's Bluetooth, as a small stack over the
   kit's IPC client. It opens the dongle, keeps one event read (interrupt endpoint 0x81) and one
   ACL read (bulk endpoint 0x82) pending, and sends HCI commands (control messages) and ACL data
   (bulk endpoint 0x02). It resets the controller, turns page scan on, accepts every device the
   controller offers (the remotes of players 1 and 2 and the Balance Board), sets their link policy and answers
   their L2CAP signalling until both HID channels of each are configured. On the remote it sets the
   LEDs, reads the accelerometer calibration and the Nunchuk's identity, plain and with the
   all-zero key (decrypted with (x ^ 0x17) + 0x17), activates the MotionPlus and reads its identity
   at 0xA4, turns the camera on in extended mode and sets report mode 0x33; on the board it reads
   the identity and sets mode 0x32. It prints every data report that changed (buttons,
   accelerometer and IR dots; board weights) until player 1 has pressed and released a button. */
#include "kit.h"
#include "kit_os.h"
#include "ipc_client.h"

#define BT_IOCTLV 7
#define BT_CONTROL 0
#define BT_BULK 1
#define BT_INTERRUPT 2
#define BT_CONTROL_CID 0x50 /* the console's channel IDs */
#define BT_INTERRUPT_CID 0x51

static s32 bt_device;
static struct ipc_client_request bt_event_request, bt_data_request;
static struct ipc_client_vector bt_event_vectors[3] __attribute__((aligned(32)));
static struct ipc_client_vector bt_data_vectors[3] __attribute__((aligned(32)));
static struct ipc_client_vector bt_out_vectors[7] __attribute__((aligned(32)));
static u8 bt_event[260] __attribute__((aligned(32)));
static u8 bt_data[128] __attribute__((aligned(32)));
static u8 bt_out[260] __attribute__((aligned(32)));
static u8 bt_endpoints[4] __attribute__((aligned(32))) = {0x81, 0x82, 0x02, 0};
static u8 bt_length[4] __attribute__((aligned(32)));

/* What the stack has learned, per controller slot (the handle's low bits: 0-3 remotes, 4 board). */
#define BT_SLOTS 5
#define BT_BOARD 4
struct bt_device {
    u16 handle;
    u16 remote_control_cid, remote_interrupt_cid; /* the device's channel IDs */
    int configured;                                /* channel configurations the device accepted */
    u8 last[21];                                   /* the last data report printed */
    int reports;
};
static struct bt_device bt_devices[BT_SLOTS];
static int bt_pressed, bt_released; /* remote 1: a button was pressed, and then all were released */
static int bt_board_reports;
static u8 bt_signal_id = 0x20;
static u8 bt_answer[22];
static int bt_answered;
static int bt_current; /* the slot output reports go to */

static char bt_line[96];

/* ---- printing ---- */

static char *bt_put_text(char *at, const char *text) {
    while (*text)
        *at++ = *text++;
    return at;
}

static char *bt_put_hex(char *at, u32 value, int digits) {
    static const char hex[] = "0123456789abcdef";
    for (int i = digits - 1; i >= 0; i--)
        *at++ = hex[(value >> (4 * i)) & 15];
    return at;
}

static void bt_print_bytes(const char *label, const u8 *bytes, int count) {
    char *at = bt_put_text(bt_line, label);
    for (int i = 0; i < count; i++) {
        *at++ = ' ';
        at = bt_put_hex(at, bytes[i], 2);
    }
    *at = 0;
    native_kit_print(bt_line);
}

/* ---- USB messages ---- */

static int bt_acknowledged(void) {
    for (const char *letter = ipc_client_log(); *letter; letter++)
        if (*letter == 'a')
            return 1;
    return 0;
}

/* Sends a request IOS holds, and waits for its acknowledgement before anything else is sent. */
static void bt_send_held(struct ipc_client_request *request) {
    ipc_client_log_reset();
    ipc_client_send(request);
    while (!bt_acknowledged())
        kit_os_idle();
}

static void bt_post_read(struct ipc_client_request *request, struct ipc_client_vector *vectors, u32 type, u8 *endpoint,
                         u8 *buffer, u32 size) {
    vectors[0].address = (u32)endpoint & 0x3FFFFFFFu, vectors[0].length = 1;
    vectors[1].address = (u32)bt_length & 0x3FFFFFFFu, vectors[1].length = 2;
    vectors[2].address = (u32)buffer & 0x3FFFFFFFu, vectors[2].length = size;
    u32 arguments[4] = {type, 2, 1, (u32)vectors & 0x3FFFFFFFu};
    ipc_client_prepare(request, BT_IOCTLV, bt_device, arguments, 4);
    bt_send_held(request);
}

static void bt_post_event_read(void) {
    bt_post_read(&bt_event_request, bt_event_vectors, BT_INTERRUPT, &bt_endpoints[0], bt_event, 255);
}

static void bt_post_data_read(void) { bt_post_read(&bt_data_request, bt_data_vectors, BT_BULK, &bt_endpoints[1], bt_data, 128); }

static void bt_command(u16 opcode, const u8 *parameters, u32 length) {
    bt_out[0] = (u8)opcode, bt_out[1] = (u8)(opcode >> 8), bt_out[2] = (u8)length;
    memcpy(bt_out + 3, parameters, length);
    for (int i = 0; i < 6; i++)
        bt_out_vectors[i].address = (u32)bt_length, bt_out_vectors[i].length = 1;
    bt_out_vectors[6].address = (u32)bt_out, bt_out_vectors[6].length = length + 3;
    KIT_CHECK_EQ(ipc_client_ioctlv(bt_device, BT_CONTROL, 6, 1, bt_out_vectors), (s32)(length + 3), "an HCI command");
}

/* One L2CAP frame to the remote on a channel. */
static void bt_send_l2cap(int slot, u16 cid, const u8 *payload, u32 length) {
    u16 handle = bt_devices[slot].handle | 0x2000;
    u8 header[8] = {(u8)handle, (u8)(handle >> 8), (u8)(length + 4), (u8)((length + 4) >> 8),
                    (u8)length, (u8)(length >> 8), (u8)cid, (u8)(cid >> 8)};
    memcpy(bt_out, header, 8);
    memcpy(bt_out + 8, payload, length);
    bt_out_vectors[0].address = (u32)&bt_endpoints[2], bt_out_vectors[0].length = 1;
    bt_out_vectors[1].address = (u32)bt_length, bt_out_vectors[1].length = 2;
    bt_out_vectors[2].address = (u32)bt_out, bt_out_vectors[2].length = length + 8;
    KIT_CHECK_EQ(ipc_client_ioctlv(bt_device, BT_BULK, 2, 1, bt_out_vectors), (s32)(length + 8), "ACL data out");
}

static void bt_signal(int slot, u8 code, u8 id, const u8 *data, u32 length) {
    u8 payload[32] = {code, id, (u8)length, 0};
    memcpy(payload + 4, data, length);
    bt_send_l2cap(slot, 1, payload, length + 4);
}

/* The console's channel IDs for a slot. */
static u16 bt_control_cid(int slot) { return (u16)(BT_CONTROL_CID + 2 * slot); }
static u16 bt_interrupt_cid(int slot) { return (u16)(BT_INTERRUPT_CID + 2 * slot); }

/* An output report on the current device's interrupt channel. */
static void bt_output(const u8 *report, u32 length) {
    u8 payload[24] = {0xA2};
    memcpy(payload + 1, report, length);
    bt_send_l2cap(bt_current, bt_interrupt_cid(bt_current), payload, length + 1);
}

/* ---- what arrives ---- */

static void bt_on_event(void) {
    u8 code = bt_event[0];
    const u8 *p = bt_event + 2;
    if (code == 0x04) { /* Connection Request */
        bt_print_bytes("bluetooth: offered", p, 6);
        u8 accept[7];
        memcpy(accept, p, 6);
        accept[6] = 0;
        bt_command(0x0409, accept, 7);
    } else if (code == 0x03 && p[0] == 0) { /* Connection Complete */
        u16 handle = (u16)(p[1] | p[2] << 8);
        bt_devices[handle & 7].handle = handle;
        native_kit_print_hex("bluetooth: connected, handle", handle);
        u8 policy[4] = {(u8)handle, (u8)(handle >> 8), 0x0F, 0};
        bt_command(0x080D, policy, 4);
    }
}

static void bt_on_signal(int slot, const u8 *s) {
    struct bt_device *device = &bt_devices[slot];
    u8 code = s[0], id = s[1];
    const u8 *d = s + 4;
    if (code == 0x02) { /* the device opens a channel */
        u16 psm = (u16)(d[0] | d[1] << 8), source = (u16)(d[2] | d[3] << 8);
        u16 mine = psm == 0x11 ? bt_control_cid(slot) : bt_interrupt_cid(slot);
        if (psm == 0x11)
            device->remote_control_cid = source;
        else
            device->remote_interrupt_cid = source;
        u8 response[8] = {(u8)mine, 0, (u8)source, (u8)(source >> 8), 0, 0, 0, 0};
        bt_signal(slot, 0x03, id, response, 8);
        u8 configure[4] = {(u8)source, (u8)(source >> 8), 0, 0};
        bt_signal(slot, 0x04, bt_signal_id++, configure, 4);
    } else if (code == 0x04) { /* the device configures our end */
        u16 dest = (u16)(d[0] | d[1] << 8);
        u16 theirs = dest == bt_control_cid(slot) ? device->remote_control_cid : device->remote_interrupt_cid;
        u8 response[6] = {(u8)theirs, (u8)(theirs >> 8), 0, 0, 0, 0};
        bt_signal(slot, 0x05, id, response, 6);
    } else if (code == 0x05) {
        device->configured++;
    }
}

/* A data report: printed when it changed. Remotes use mode 0x33 (buttons, accelerometer and 12
   IR bytes), the board mode 0x32 (buttons and 8 bytes of sensor weights). */
static void bt_on_data_report(int slot, const u8 *r) {
    struct bt_device *device = &bt_devices[slot];
    int board = slot == BT_BOARD, count = board ? 10 : 17;
    int changed = device->reports++ == 0;
    for (int i = 0; i < count; i++)
        changed |= r[1 + i] != device->last[i];
    memcpy(device->last, r + 1, count);
    if (changed) {
        char label[64];
        char *at = bt_put_text(label, board ? "bluetooth: board" : "bluetooth: remote ");
        if (!board)
            *at++ = (char)('1' + slot);
        *bt_put_text(at, board ? " weights" : " buttons, accelerometer, dots") = 0;
        bt_print_bytes(label, board ? r + 3 : r + 1, board ? 8 : 17);
    }
    if (board) {
        bt_board_reports++;
    } else if (slot == 0 && (r[1] & 0x1F || r[2] & 0x9F)) {
        bt_pressed = 1;
    } else if (slot == 0 && bt_pressed) {
        bt_released = 1;
    }
}

static void bt_on_report(int slot, const u8 *r, u32 length) {
    if (r[0] == 0x20) {
        bt_print_bytes("bluetooth: status", r, 7);
    } else if (r[0] == 0x21 || r[0] == 0x22) {
        memcpy(bt_answer, r, length < 22 ? length : 22);
        bt_answered = 1;
    } else if (r[0] == 0x32 || r[0] == 0x33) {
        bt_on_data_report(slot, r);
    }
}

static void bt_on_data(void) {
    int slot = bt_data[0] & 7;
    u32 length = (u32)(bt_data[4] | bt_data[5] << 8);
    u16 cid = (u16)(bt_data[6] | bt_data[7] << 8);
    if (slot >= BT_SLOTS)
        return;
    if (cid == 1)
        bt_on_signal(slot, bt_data + 8);
    else if (bt_data[8] == 0xA1 && length > 1)
        bt_on_report(slot, bt_data + 9, length - 1);
}

/* Handles whatever has arrived; idles when nothing has. */
static void bt_pump(void) {
    int handled = 0;
    if (ipc_client_replied(&bt_event_request)) {
        bt_on_event();
        bt_post_event_read();
        handled = 1;
    }
    if (ipc_client_replied(&bt_data_request)) {
        bt_on_data();
        bt_post_data_read();
        handled = 1;
    }
    if (!handled)
        kit_os_idle();
}

/* Sends an output report that is answered by 0x21 or 0x22, and waits for the answer. */
static void bt_ask(const u8 *report, u32 length) {
    bt_answered = 0;
    bt_output(report, length);
    while (!bt_answered)
        bt_pump();
}

static void bt_read_identity(const char *label, int decrypt) {
    static const u8 read[7] = {0x17, 0x04, 0xA4, 0x00, 0xFA, 0x00, 0x06};
    bt_ask(read, 7);
    u8 identity[6];
    for (int i = 0; i < 6; i++)
        identity[i] = decrypt ? (u8)((bt_answer[6 + i] ^ 0x17) + 0x17) : bt_answer[6 + i];
    bt_print_bytes(label, identity, 6);
}

/* One register write of up to 16 bytes (space 0x04A4 extension, 0x04A6 MotionPlus, 0x04B0 camera). */
static void bt_write(u16 space, u8 offset, const u8 *data, u32 count) {
    u8 report[22] = {0x16, (u8)(space >> 8), (u8)space, 0, offset, (u8)count};
    memcpy(report + 6, data, count);
    bt_ask(report, 22);
}

static int bt_ready(int slot) { return bt_devices[slot].configured >= 2 && bt_devices[slot].remote_interrupt_cid; }

/* Player 1's remote: LEDs, calibration, the Nunchuk's identity plain and encrypted, then the
   MotionPlus activated (it takes over 0xA4 after its switch), and the camera on in extended mode. */
static void bt_set_up_remote(void) {
    bt_current = 0;
    static const u8 leds[2] = {0x11, 0x12};
    bt_ask(leds, 2);
    static const u8 calibration[7] = {0x17, 0x00, 0x00, 0x00, 0x16, 0x00, 0x0A};
    bt_ask(calibration, 7);
    bt_print_bytes("bluetooth: calibration", bt_answer + 6, 10);
    bt_read_identity("bluetooth: extension", 0);
    static const u8 encrypt = 0xAA, zero_key[16] = {0};
    bt_write(0x04A4, 0xF0, &encrypt, 1);
    bt_write(0x04A4, 0x40, zero_key, 16);
    bt_read_identity("bluetooth: extension, decrypted", 1);
    static const u8 plain = 0x55, activate = 0x04;
    bt_write(0x04A4, 0xF0, &plain, 1);
    bt_write(0x04A6, 0xFE, &activate, 1);
    u64 until = kit_os_time_base() + 60750000ull / 10; /* 100 ms: past the 20 ms switch */
    while (kit_os_time_base() < until)
        bt_pump();
    bt_read_identity("bluetooth: MotionPlus", 0);
    static const u8 camera_on = 0x08, extended = 0x03;
    static const u8 camera_power[2] = {0x13, 0x06}, camera_enable[2] = {0x1A, 0x06}; /* bit 1: acknowledge */
    bt_ask(camera_power, 2);
    bt_ask(camera_enable, 2);
    bt_write(0x04B0, 0x30, &camera_on, 1);
    bt_write(0x04B0, 0x33, &extended, 1);
    static const u8 mode[3] = {0x12, 0x00, 0x33};
    bt_ask(mode, 3);
}

/* Player 2's remote: LED 2 and mode 0x33 with its camera off (IR bytes all 0xFF). */
static void bt_set_up_second_remote(void) {
    bt_current = 1;
    static const u8 leds[2] = {0x11, 0x22};
    bt_ask(leds, 2);
    static const u8 mode[3] = {0x12, 0x00, 0x33};
    bt_ask(mode, 3);
}

static void bt_set_up_board(void) {
    bt_current = BT_BOARD;
    static const u8 identity[7] = {0x17, 0x04, 0xA4, 0x00, 0xFA, 0x00, 0x06};
    bt_ask(identity, 7);
    bt_print_bytes("bluetooth: board identity", bt_answer + 6, 6);
    static const u8 mode[3] = {0x12, 0x04, 0x32};
    bt_ask(mode, 3);
}

int main(void) {
    kit_os_start();
    ipc_client_start();
    kit_os_enable();
    bt_device = ipc_client_open("/dev/usb/oh1/57e/305", 0);
    KIT_CHECK_EQ(bt_device >= 0, 1, "opening the Bluetooth dongle");
    bt_post_event_read();
    bt_post_data_read();
    bt_command(0x0C03, 0, 0);
    static const u8 page_scan = 0x02;
    bt_command(0x0C1A, &page_scan, 1);
    while (!bt_ready(0) || !bt_ready(1) || !bt_ready(BT_BOARD))
        bt_pump();
    native_kit_print("bluetooth: two remotes and the board are connected");
    bt_set_up_remote();
    bt_set_up_second_remote();
    bt_set_up_board();
    while (!bt_released || bt_board_reports < 2)
        bt_pump();
    native_kit_print("bluetooth: done");
    return 0;
}
