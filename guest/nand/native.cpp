// The NAND program's native code. NAND_CASE chooses the table the entry point runs:
//   sequence   create, write, read back, rename, delete, list and read attributes of saves
//   hostile    paths that try to leave the NAND; every one must be refused
// The runner builds each request in the program's memory the way nand.c's nand_run does and hands
// it to nand_submit, which stands in for the IPC interface: descriptors 3-31 opened by path, /dev/fs
// to the file-system device, anything else to a NAND file.
#include "kit_native.h"

#include "ios/ios.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#define NAND_DESCRIPTORS 32
#define NAND_FS 1           // a descriptor's value for /dev/fs; files are their handle + 2
#define NAND_NO_DEVICE (-6) // an unknown /dev/ path
#define NAND_NOT_MODELLED (-4)

enum { NAND_OPEN = 1, NAND_CLOSE, NAND_READ, NAND_WRITE, NAND_SEEK, NAND_CREATE_FILE, NAND_CREATE_FOLDER,
       NAND_DELETE, NAND_RENAME, NAND_GET_ATTRIBUTES, NAND_LIST, NAND_END };

struct nand_step {
    uint32_t op, slot, path, data, value;
    int32_t expected;
};

static int32_t nand_descriptors[NAND_DESCRIPTORS];

static std::string nand_guest_string(uint32_t address) {
    std::string text;
    while (address && text.size() < 256 && guest_read8(address + (uint32_t)text.size()))
        text.push_back((char)guest_read8(address + (uint32_t)text.size()));
    return text;
}

// ---- the IPC stand-in ----

static int32_t nand_open(uint32_t request) {
    std::string path = nand_guest_string(guest_read32(request + 12)).substr(0, 63);
    int32_t opened = NAND_FS;
    if (path.compare(0, 5, "/dev/") == 0 && path != "/dev/fs")
        return NAND_NO_DEVICE;
    if (path != "/dev/fs") {
        int32_t handle = files_open(path.c_str(), guest_read32(request + 16) & 0xFF);
        if (handle < 0)
            return handle;
        opened = handle + 2;
    }
    for (int32_t d = 3; d < NAND_DESCRIPTORS; d++) {
        if (!nand_descriptors[d]) {
            nand_descriptors[d] = opened;
            return d;
        }
    }
    if (opened != NAND_FS)
        (void)files_close(opened - 2);
    return IOS_ERROR_NOT_FOUND;
}

static int32_t nand_submit(uint32_t request) {
    uint32_t command = guest_read32(request), descriptor = guest_read32(request + 8);
    if (command == IOS_OPEN)
        return nand_open(request);
    if (descriptor < 3 || descriptor >= NAND_DESCRIPTORS || !nand_descriptors[descriptor])
        return IOS_ERROR_NOT_FOUND;
    int32_t opened = nand_descriptors[descriptor];
    if (command == IOS_CLOSE) {
        nand_descriptors[descriptor] = 0;
        return opened == NAND_FS ? 0 : files_close(opened - 2);
    }
    int32_t result = opened == NAND_FS ? fs_request(command, request) : files_request(opened - 2, command, request);
    return result == IOS_ANSWER_NOT_MODELLED ? NAND_NOT_MODELLED : result;
}

extern "C" void native_nand_submit(void) { kit_return((uint32_t)nand_submit(kit_arg(0))); }

// ---- the runner ----

struct nand_room {
    uint32_t request, buffer, vectors;
};

static int32_t nand_call(const nand_room *room, uint32_t command, int32_t descriptor, uint32_t a, uint32_t b, uint32_t c,
                         uint32_t d, uint32_t e) {
    memset(guest_host(room->request), 0, 0x40);
    const uint32_t words[8] = {command, 0, (uint32_t)descriptor, a, b, c, d, e};
    for (uint32_t i = 0; i < 8; i++)
        guest_write32(room->request + 4 * i, words[i]);
    return nand_submit(room->request);
}

static void nand_put_path(uint32_t address, uint32_t path) {
    std::string text = nand_guest_string(path);
    memset(guest_host(address), 0, 64);
    memcpy(guest_host(address), text.data(), text.size() < 64 ? text.size() : 64);
}

static int32_t nand_create(const nand_room *room, uint32_t ioctl, int32_t fs, const nand_step *step) {
    memset(guest_host(room->buffer), 0, 76);
    guest_write32(room->buffer, step->value);
    nand_put_path(room->buffer + 6, step->path);
    guest_write8(room->buffer + 70, 3), guest_write8(room->buffer + 71, 3), guest_write8(room->buffer + 72, step->value ? 1 : 3);
    return nand_call(room, IOS_IOCTL, fs, ioctl, room->buffer, 76, 0, 0);
}

static int32_t nand_list(const nand_room *room, int32_t fs, const nand_step *step) {
    uint32_t names = room->buffer + 256;
    nand_put_path(room->buffer, step->path);
    guest_write32(room->buffer + 64, 64);
    const uint32_t vectors[8] = {room->buffer, 64, room->buffer + 64, 4, names, 1024, room->buffer + 128, 4};
    for (uint32_t i = 0; i < 8; i++)
        guest_write32(room->vectors + 4 * i, vectors[i]);
    int32_t result = nand_call(room, IOS_IOCTLV, fs, 4, 2, 2, room->vectors, 0);
    if (result != 0 || !step->data)
        return result;
    std::string listed;
    uint32_t at = names;
    for (uint32_t i = 0; i < guest_read32(room->buffer + 128); i++) {
        std::string name = nand_guest_string(at);
        listed += (i ? " " : "") + name;
        at += (uint32_t)name.size() + 1;
    }
    if (listed != nand_guest_string(step->data)) {
        fprintf(stderr, "nand: %s lists \"%s\"\n", nand_guest_string(step->path).c_str(), listed.c_str());
        KIT_EXPECT_EQ(listed == nand_guest_string(step->data), 1);
    }
    return 0;
}

static int32_t nand_step_run(const nand_room *room, const nand_step *step, int32_t *slots) {
    int32_t fs = slots[0], file = slots[step->slot];
    switch (step->op) {
    case NAND_OPEN:
        nand_put_path(room->buffer, step->path);
        return slots[step->slot] = nand_call(room, IOS_OPEN, 0, room->buffer, step->value, 0, 0, 0);
    case NAND_CLOSE: return nand_call(room, IOS_CLOSE, file, 0, 0, 0, 0, 0);
    case NAND_READ: {
        int32_t got = nand_call(room, IOS_READ, file, room->buffer, step->value, 0, 0, 0);
        if (got > 0)
            KIT_EXPECT_EQ(std::string((const char *)guest_host(room->buffer), (size_t)got) == nand_guest_string(step->data), 1);
        return got;
    }
    case NAND_WRITE: {
        std::string bytes = nand_guest_string(step->data);
        memcpy(guest_host(room->buffer), bytes.data(), bytes.size());
        return nand_call(room, IOS_WRITE, file, room->buffer, (uint32_t)bytes.size(), 0, 0, 0);
    }
    case NAND_SEEK: return nand_call(room, IOS_SEEK, file, step->value, 0, 0, 0, 0);
    case NAND_CREATE_FILE: return nand_create(room, 9, fs, step);
    case NAND_CREATE_FOLDER: return nand_create(room, 3, fs, step);
    case NAND_DELETE:
        nand_put_path(room->buffer, step->path);
        return nand_call(room, IOS_IOCTL, fs, 7, room->buffer, 64, 0, 0);
    case NAND_RENAME:
        nand_put_path(room->buffer, step->path);
        nand_put_path(room->buffer + 64, step->data);
        return nand_call(room, IOS_IOCTL, fs, 8, room->buffer, 128, 0, 0);
    case NAND_GET_ATTRIBUTES: {
        nand_put_path(room->buffer, step->path);
        int32_t result = nand_call(room, IOS_IOCTL, fs, 6, room->buffer, 64, room->buffer + 128, 76);
        if (result == 0)
            KIT_EXPECT_EQ(guest_read32(room->buffer + 128), step->value);
        return result;
    }
    case NAND_LIST: return nand_list(room, fs, step);
    default: return -1;
    }
}

// Runs a table from the program's memory; a wrong answer ends the process (exit 99).
static uint32_t nand_run(uint32_t table) {
    nand_room room = {kit_guest_address("nand_request"), kit_guest_address("nand_buffer"), kit_guest_address("nand_vectors")};
    int32_t slots[4] = {-1, -1, -1, -1};
    uint32_t count = 0;
    for (uint32_t at = table;; at += 24, count++) {
        nand_step step = {guest_read32(at), guest_read32(at + 4), guest_read32(at + 8), guest_read32(at + 12),
                          guest_read32(at + 16), (int32_t)guest_read32(at + 20)};
        if (step.op == NAND_END)
            return count;
        int32_t result = nand_step_run(&room, &step, slots);
        if (result != step.expected) {
            fprintf(stderr, "nand: step %u (%s) answered %d, the console answers %d\n", count,
                    nand_guest_string(step.path).c_str(), result, step.expected);
            fflush(stderr);
            _exit(KIT_FAILED_EXIT);
        }
    }
}

extern "C" void native_nand_start(void) {
    const char *which = getenv("NAND_CASE");
    bool hostile = which && strcmp(which, "hostile") == 0;
    uint32_t table = kit_guest_address(hostile ? "nand_hostile_steps" : "nand_steps");
    KIT_EXPECT_EQ(table != 0, 1);
    uint32_t count = nand_run(table);
    fprintf(stderr, "nand: %u steps answered as the console does\n", count);
}
