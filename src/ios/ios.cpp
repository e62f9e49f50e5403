// The IOS device table and request tracing.
//
// The device table lists every device the game can open by path, in the console's fixed order, with
// the handler that answers its requests and, for the two devices that hold requests open, the
// handler told when a descriptor on them is closed. /dev/es answers for titles and tickets, /dev/fs
// is the file-system device and /dev/di the disc device; /dev/stm/* are the state transitions and
// buttons, /dev/aes and /dev/sha the cipher and hash engines, /dev/sdio/ an empty SD slot. Devices
// the runtime does not model answer
// IOS_ANSWER_NOT_MODELLED (the game gets -4 and a gap note is left): /dev/net/wd/command and
// /dev/wl0 for good, and the others until their devices are built.
// /dev/usb/oh1 always holds its requests (nothing is ever plugged in), and the Bluetooth device holds
// them when the title doesn't use Bluetooth, so the game's library waits quietly instead of failing.
//
// Tracing turns answered requests into lines on standard error and gap notes:
//   - a not-modelled answer leaves a gap note whose key names the request (a known device and
//     ioctl pair has its own key, other devices a key made from their path);
//   - each kind of request, (name, command, ioctl number), is printed the first time it is seen,
//     or every time with SKERRY_IOS_TRACE=all. The kinds seen are remembered in a fixed hash set
//     of their 64-bit FNV-1a hashes (invariant 1: at most IOS_TRACE_REMEMBERED kinds, so the set is
//     at most half full and every probe ends); once it is full, new kinds are printed every time;
//   - with SKERRY_IOS_STRICT set, a not-modelled request stops the process (exit 9).
//
// Tracing reads the request record only when it lies in guest RAM, and reads strings from guest
// buffers byte by byte within RAM, so a bad record can't fault the host.
//
// Threads: the guest thread only.
#include "ios/ios.h"

#include "input/input.h"
#include "runtime/runtime.h"

#include <stdio.h>
#include <stdlib.h>

#define IOS_TRACE_REMEMBERED 1024u
#define IOS_TRACE_SLOTS 2048u // a power of two, twice IOS_TRACE_REMEMBERED (invariant 1)
#define IOS_TRACE_SLOT_BITS 11u
#define IOS_TRACE_PATH_BYTES 64u
#define IOS_SDIO_PREFIX "/dev/sdio/"

struct ios_state {
    // Read once from the environment; -1 until then.
    int trace_all;
    int strict;
    // Kinds of request already printed: FNV-1a 64 hashes, 0 for an empty slot.
    uint64_t seen[IOS_TRACE_SLOTS];
    uint32_t remembered;
};

static constinit ios_state ios = {.trace_all = -1, .strict = -1, .seen = {}, .remembered = 0};

// ---- device handlers of this module ----

static int32_t ios_unmodelled(uint32_t command, uint32_t request) {
    (void)command, (void)request;
    return IOS_ANSWER_NOT_MODELLED;
}

// /dev/usb/oh1: no USB device is ever attached, so requests wait for ever, as on a bare console.
static int32_t ios_usb_oh1(uint32_t command, uint32_t request) {
    (void)command, (void)request;
    return IOS_ANSWER_HELD;
}

// The Bluetooth dongle: a title that doesn't use Bluetooth gets its requests held; the host
// controller answers the others.
static int32_t ios_bluetooth(uint32_t command, uint32_t request) {
    if (!title || !title->uses_bluetooth)
        return IOS_ANSWER_HELD;
    return bluetooth_request(command, request);
}

static void ios_closed_nothing(int32_t reason) {
    (void)reason; // the device holds no requests
}

static const ios_device ios_devices[] = {
    {"/dev/es", false, es_request, ios_closed_nothing},
    {"/dev/fs", false, fs_request, ios_closed_nothing},
    {"/dev/di", false, di_request, ios_closed_nothing},
    {"/dev/stm/immediate", false, stm_immediate, ios_closed_nothing},
    {"/dev/stm/eventhook", false, stm_event_hook, stm_event_hook_closed},
    {"/dev/usb/oh1/57e/305", false, ios_bluetooth, bluetooth_closed},
    {"/dev/usb/oh1", false, ios_usb_oh1, ios_closed_nothing},
    {"/dev/usb/oh0", false, ios_unmodelled, ios_closed_nothing},
    {"/dev/usb/hid", false, ios_unmodelled, ios_closed_nothing},
    {"/dev/usb/kbd", false, ios_unmodelled, ios_closed_nothing},
    {"/dev/net/kd/request", false, ios_unmodelled, ios_closed_nothing},
    {"/dev/net/kd/time", false, ios_unmodelled, ios_closed_nothing},
    {"/dev/net/ncd/manage", false, ios_unmodelled, ios_closed_nothing},
    {"/dev/net/wd/command", false, ios_unmodelled, ios_closed_nothing},
    {"/dev/net/ip/top", false, ios_unmodelled, ios_closed_nothing},
    {"/dev/net/ssl", false, ios_unmodelled, ios_closed_nothing},
    {IOS_SDIO_PREFIX, true, sdio_request, ios_closed_nothing},
    {"/dev/aes", false, aes_request, ios_closed_nothing},
    {"/dev/sha", false, sha_request, ios_closed_nothing},
    {"/dev/wl0", false, ios_unmodelled, ios_closed_nothing},
};
static_assert(sizeof ios_devices / sizeof ios_devices[0] == IOS_DEVICE_COUNT);

// ---- module ----

void ios_init(void) {
    ios.trace_all = -1;
    ios.strict = -1;
    memset(ios.seen, 0, sizeof ios.seen);
    ios.remembered = 0;
}

void ios_shutdown(void) { ios_init(); }

// ---- the device table ----

int ios_find_device(const char *path) {
    for (int i = 0; i < IOS_DEVICE_COUNT; i++) {
        const ios_device *device = &ios_devices[i];
        size_t length = strlen(device->path);
        if (device->prefix ? strncmp(path, device->path, length) == 0 : strcmp(path, device->path) == 0)
            return i;
    }
    return -1;
}

const char *ios_device_name(int index) {
    if (index < 0 || index >= IOS_DEVICE_COUNT)
        return "?";
    return ios_devices[index].path;
}

int32_t ios_device_request(int index, uint32_t command, uint32_t request) {
    if (index < 0 || index >= IOS_DEVICE_COUNT)
        return IOS_ERROR_NOT_FOUND;
    return ios_devices[index].request(command, request);
}

void ios_device_closed(int index, int32_t reason) {
    if (index >= 0 && index < IOS_DEVICE_COUNT)
        ios_devices[index].closed(reason);
}

bool ios_read_vectors(uint32_t request, ios_vectors *out) {
    uint32_t inputs = guest_read32(request + IOS_REQUEST_ARG(1));
    uint32_t outputs = guest_read32(request + IOS_REQUEST_ARG(2));
    uint32_t table = guest_read32(request + IOS_REQUEST_ARG(3));
    uint64_t count = (uint64_t)inputs + outputs;
    if (count > IOS_VECTORS_LIMIT || (count && !guest_range_is_ram(table, count * IOS_VECTOR_BYTES)))
        return false;
    *out = {};
    out->number = guest_read32(request + IOS_REQUEST_ARG(0));
    out->inputs = inputs;
    out->outputs = outputs;
    for (uint32_t i = 0; i < count; i++) {
        out->items[i].address = guest_read32(table + IOS_VECTOR_BYTES * i);
        out->items[i].length = guest_read32(table + IOS_VECTOR_BYTES * i + 4);
    }
    return true;
}

const char *ios_command_name(uint32_t command) {
    static const char *const names[] = {"?", "open", "close", "read", "write", "seek", "ioctl", "ioctlv"};
    return command < sizeof names / sizeof names[0] ? names[command] : "?";
}

// ---- tracing ----

static int ios_read_switch(const char *name, bool (*is_on)(const char *value)) {
    const char *value = getenv(name);
    return value && is_on(value) ? 1 : 0;
}

static bool ios_value_is_all(const char *value) { return strcmp(value, "all") == 0; }
static bool ios_value_is_set(const char *value) { return value[0] && strcmp(value, "0") != 0; }

bool ios_trace_all(void) {
    if (ios.trace_all < 0)
        ios.trace_all = ios_read_switch("SKERRY_IOS_TRACE", ios_value_is_all);
    return ios.trace_all == 1;
}

static bool ios_strict(void) {
    if (ios.strict < 0)
        ios.strict = ios_read_switch("SKERRY_IOS_STRICT", ios_value_is_set);
    return ios.strict == 1;
}

// A word of the request record, or 0 when the record isn't in guest RAM.
static uint32_t ios_request_word(uint32_t request, uint32_t offset) {
    return guest_range_is_ram(request, IOS_REQUEST_BYTES) ? guest_read32(request + offset) : 0;
}

static uint64_t ios_fnv1a(uint64_t hash, const void *bytes, size_t length) {
    const uint8_t *p = (const uint8_t *)bytes;
    for (size_t i = 0; i < length; i++)
        hash = (hash ^ p[i]) * 0x100000001B3ull;
    return hash;
}

static uint64_t ios_kind_hash(const char *name, uint32_t command, uint32_t ioctl) {
    uint64_t hash = ios_fnv1a(0xCBF29CE484222325ull, name, strlen(name) + 1);
    hash = ios_fnv1a(hash, &command, sizeof command);
    hash = ios_fnv1a(hash, &ioctl, sizeof ioctl);
    return hash ? hash : 1;
}

// True the first time a kind of request is seen, and for every kind once the set is full.
static bool ios_first_sighting(const char *name, uint32_t command, uint32_t ioctl) {
    uint64_t hash = ios_kind_hash(name, command, ioctl);
    uint32_t slot = (uint32_t)((hash * 0x9E3779B97F4A7C15ull) >> (64 - IOS_TRACE_SLOT_BITS));
    while (ios.seen[slot]) {
        if (ios.seen[slot] == hash)
            return false;
        slot = (slot + 1) & (IOS_TRACE_SLOTS - 1);
    }
    if (ios.remembered < IOS_TRACE_REMEMBERED) {
        ios.seen[slot] = hash;
        ios.remembered++;
    }
    return true;
}

uint32_t ios_debug_remembered_count(void) { return ios.remembered; }

// The gap key of a not-modelled request (written into `key` when it has to be built).
static const char *ios_gap_key(const char *name, uint32_t ioctl, char *key, size_t capacity) {
    static const struct {
        const char *device;
        uint32_t ioctl;
        const char *key;
    } known[] = {
        {"/dev/fs", 10, "ios.setfileverctrl"},
        {"/dev/fs", 13, "ios.shutdown"},
        {"/dev/es", 8, "ios.launch_return_to_menu_start_title"},
        {"/dev/es", 28, "ios.identify_ticket_tmd_verify"},
        {"/dev/es", 30, "ios.getdeviceid_getdevicecert_sign"},
        {"/dev/es", 44, "ios.encrypt_decrypt"},
        {"/dev/es", 45, "ios.encrypt_decrypt"},
        {"/dev/di", 18, "ios.inquiry_0x12"},
        {"/dev/di", 147, "ios.openpartition_with_tmd_0x93_0x94"},
        {"/dev/di", 148, "ios.openpartition_with_tmd_0x93_0x94"},
        {"/dev/di", 171, "ios.getlength_seek_readdvd"},
        {"/dev/di", 208, "ios.getlength_seek_readdvd"},
    };
    for (const auto &entry : known) {
        if (entry.ioctl == ioctl && strcmp(entry.device, name) == 0)
            return entry.key;
    }
    if (strncmp(name, "/dev/net/kd/", 12) == 0)
        return "ios.dev_net_kd_request_dev_net_kd_time";
    if (strncmp(name, "/dev/", 5) != 0)
        return "unlisted.ios.file";
    int length = snprintf(key, capacity, "ios.%s", name + 1);
    for (int i = 4; i < length && (size_t)i < capacity; i++)
        key[i] = key[i] == '/' ? '_' : key[i];
    return key;
}

// The NUL-ended string in a guest buffer, cut at the buffer's end and at the end of guest RAM;
// bytes that aren't printable become '?', so guest text can't steer the terminal.
static void ios_copy_guest_string(uint32_t address, uint32_t length, char *out, size_t capacity) {
    size_t used = 0;
    for (uint32_t i = 0; i < length && used + 1 < capacity; i++) {
        if (!guest_range_is_ram(address + i, 1))
            break;
        uint8_t c = guest_read8(address + i);
        if (!c)
            break;
        out[used++] = c >= 0x20 && c < 0x7F ? (char)c : '?';
    }
    out[used] = 0;
}

// The path a /dev/fs ioctl or ioctlv works on: its input buffer (6 bytes in, past the owner and
// group, for ioctls that take an attribute block) or its first vector's buffer.
static void ios_fs_path(uint32_t command, uint32_t request, uint32_t ioctl, char *out, size_t capacity) {
    uint32_t buffer = 0, length = 0;
    out[0] = 0;
    if (command == IOS_IOCTL) {
        uint32_t skip = ioctl == 3 || ioctl == 5 || ioctl == 9 ? 6 : 0;
        buffer = ios_request_word(request, IOS_REQUEST_ARG(1)) + skip;
        length = ios_request_word(request, IOS_REQUEST_ARG(2));
        length = length > skip ? length - skip : 0;
    } else {
        uint32_t table = ios_request_word(request, IOS_REQUEST_ARG(3));
        uint32_t vectors = ios_request_word(request, IOS_REQUEST_ARG(1)) + ios_request_word(request, IOS_REQUEST_ARG(2));
        if (!vectors || !guest_range_is_ram(table, IOS_VECTOR_BYTES))
            return;
        buffer = guest_read32(table);
        length = guest_read32(table + 4);
    }
    ios_copy_guest_string(buffer, length < IOS_TRACE_PATH_BYTES ? length : IOS_TRACE_PATH_BYTES, out, capacity);
}

static void ios_print_unhandled(const char *name, uint32_t command, uint32_t request, uint32_t ioctl) {
    if (command == IOS_IOCTLV)
        fprintf(stderr, "ios %s ioctlv %x: unhandled, %u in, %u out\n", name, ioctl,
                ios_request_word(request, IOS_REQUEST_ARG(1)), ios_request_word(request, IOS_REQUEST_ARG(2)));
    else if (command == IOS_IOCTL)
        fprintf(stderr, "ios %s ioctl %x: unhandled, %u bytes in, %u out\n", name, ioctl,
                ios_request_word(request, IOS_REQUEST_ARG(2)), ios_request_word(request, IOS_REQUEST_ARG(4)));
    else
        fprintf(stderr, "ios %s %s %x: unhandled\n", name, ios_command_name(command), ioctl);
}

static void ios_print_answer(const char *name, uint32_t command, uint32_t request, uint32_t ioctl, int32_t result) {
    const char *verb = ios_command_name(command);
    if (result == IOS_ANSWER_HELD) {
        fprintf(stderr, "ios %s %s %x: held\n", name, verb, ioctl);
        return;
    }
    bool fs_request = command == IOS_IOCTL || command == IOS_IOCTLV;
    if (fs_request && ios_trace_all() && strcmp(name, "/dev/fs") == 0) {
        char path[IOS_TRACE_PATH_BYTES + 1];
        ios_fs_path(command, request, ioctl, path, sizeof path);
        fprintf(stderr, "ios %s %s %x %s: %d\n", name, verb, ioctl, path, result);
        return;
    }
    fprintf(stderr, "ios %s %s %x: %d\n", name, verb, ioctl, result);
}

void ios_trace(const char *name, uint32_t command, uint32_t request, int32_t result) {
    uint32_t ioctl = command == IOS_IOCTL || command == IOS_IOCTLV ? ios_request_word(request, IOS_REQUEST_ARG(0)) : 0;
    bool unhandled = result == IOS_ANSWER_NOT_MODELLED;
    if (unhandled) {
        char key[96];
        gap_note(ios_gap_key(name, ioctl, key, sizeof key), ioctl | command << 16);
    }
    if (ios_trace_all() || ios_first_sighting(name, command, ioctl)) {
        if (unhandled)
            ios_print_unhandled(name, command, request, ioctl);
        else
            ios_print_answer(name, command, request, ioctl, result);
    }
    if (unhandled && ios_strict())
        stop_now(STOP_IOS, "IOS can't answer %s %s %x yet\n", name, ios_command_name(command), ioctl);
}
