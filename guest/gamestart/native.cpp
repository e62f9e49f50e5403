// The gamestart program's native code: the requests a game sends to /dev/es and /dev/di as it starts.
// Each request is built in the program's memory (gamestart_request, gamestart_vectors, gamestart_buffer) the
// way the game's IOS library builds it, and handed to IOS by gamestart_submit. Every answer is printed
// as "gamestart: <what> -> <answer>" with the bytes it produced in hexadecimal, for the end-to-end test
// to compare with the files it made.
#include "kit_native.h"

#include "ios/ios.h"

#include <string.h>

#include <string>

#define GAMESTART_DESCRIPTORS 32
#define GAMESTART_NO_DEVICE (-6)

struct gamestart_room {
    uint32_t request, vectors, buffer;
    uint32_t next; // the next free byte of the buffer
};

static gamestart_room gamestart_memory;
static int32_t gamestart_descriptors[GAMESTART_DESCRIPTORS]; // 1 /dev/es, 2 /dev/di

// ---- IOS ----

// Stands in for the IPC interface: descriptors opened by path, requests to the device's handler.
static int32_t gamestart_submit(uint32_t request) {
    uint32_t command = guest_read32(request), descriptor = guest_read32(request + 8);
    if (command == IOS_OPEN) {
        std::string path;
        for (uint32_t at = guest_read32(request + 12); guest_read8(at) && path.size() < 63; at++)
            path.push_back((char)guest_read8(at));
        int32_t device = path == "/dev/es" ? 1 : path == "/dev/di" ? 2 : 0;
        for (int32_t d = 3; device && d < GAMESTART_DESCRIPTORS; d++) {
            if (!gamestart_descriptors[d]) {
                gamestart_descriptors[d] = device;
                return d;
            }
        }
        return GAMESTART_NO_DEVICE;
    }
    if (descriptor >= GAMESTART_DESCRIPTORS || !gamestart_descriptors[descriptor])
        return ES_ERROR_NOT_FOUND;
    if (command == IOS_CLOSE) {
        gamestart_descriptors[descriptor] = 0;
        return 0;
    }
    int32_t answer = gamestart_descriptors[descriptor] == 1 ? es_request(command, request) : di_request(command, request);
    return answer == IOS_ANSWER_NOT_MODELLED ? -4 : answer;
}

static void gamestart_clear_request(uint32_t command, int32_t descriptor) {
    memset(guest_host(gamestart_memory.request), 0, IOS_REQUEST_BYTES);
    guest_write32(gamestart_memory.request, command);
    guest_write32(gamestart_memory.request + 8, (uint32_t)descriptor);
}

// A buffer of `bytes` in the program's memory, filled with 0xEE so untouched bytes show.
static uint32_t gamestart_buffer(uint32_t bytes) {
    uint32_t address = gamestart_memory.buffer + gamestart_memory.next;
    gamestart_memory.next += (bytes + 31) & ~31u;
    KIT_EXPECT_EQ(gamestart_memory.next <= 0x8000, 1);
    memset(guest_host(address), 0xEE, bytes);
    return address;
}

static int32_t gamestart_open(const char *path) {
    uint32_t name = gamestart_buffer(64);
    memset(guest_host(name), 0, 64);
    memcpy(guest_host(name), path, strlen(path));
    gamestart_clear_request(IOS_OPEN, 0);
    guest_write32(gamestart_memory.request + 12, name & 0x3FFFFFFF);
    return gamestart_submit(gamestart_memory.request);
}

struct gamestart_vector {
    uint32_t address, length;
};

static int32_t gamestart_ioctlv(int32_t descriptor, uint32_t ioctl, std::initializer_list<gamestart_vector> inputs,
                             std::initializer_list<gamestart_vector> outputs) {
    gamestart_clear_request(IOS_IOCTLV, descriptor);
    guest_write32(gamestart_memory.request + 12, ioctl);
    guest_write32(gamestart_memory.request + 16, (uint32_t)inputs.size());
    guest_write32(gamestart_memory.request + 20, (uint32_t)outputs.size());
    guest_write32(gamestart_memory.request + 24, gamestart_memory.vectors & 0x3FFFFFFF);
    uint32_t at = gamestart_memory.vectors;
    for (const std::initializer_list<gamestart_vector> *list : {&inputs, &outputs}) {
        for (const gamestart_vector &vector : *list) {
            guest_write32(at, vector.address & 0x3FFFFFFF);
            guest_write32(at + 4, vector.length);
            at += 8;
        }
    }
    return gamestart_submit(gamestart_memory.request);
}

static int32_t gamestart_ioctl(int32_t descriptor, uint32_t ioctl, uint32_t input, uint32_t output, uint32_t output_length) {
    gamestart_clear_request(IOS_IOCTL, descriptor);
    guest_write32(gamestart_memory.request + 12, ioctl);
    guest_write32(gamestart_memory.request + 16, input & 0x3FFFFFFF);
    guest_write32(gamestart_memory.request + 20, 0x20);
    guest_write32(gamestart_memory.request + 24, output & 0x3FFFFFFF);
    guest_write32(gamestart_memory.request + 28, output_length);
    return gamestart_submit(gamestart_memory.request);
}

// ---- printing ----

static void gamestart_print(const char *what, int32_t answer, uint32_t address = 0, uint32_t bytes = 0) {
    fprintf(stderr, "gamestart: %s -> %d", what, answer);
    if (bytes)
        fputc(' ', stderr);
    for (uint32_t i = 0; i < bytes; i++)
        fprintf(stderr, "%02x", guest_read8(address + i));
    fputc('\n', stderr);
}

static uint32_t gamestart_word(uint32_t value) {
    uint32_t address = gamestart_buffer(4);
    guest_write32(address, value);
    return address;
}

static uint32_t gamestart_title(uint64_t value) {
    uint32_t address = gamestart_buffer(8);
    guest_write64(address, value);
    return address;
}

// ---- the requests ----

static void gamestart_ask_es(int32_t es) {
    uint32_t title_id = gamestart_buffer(8);
    int32_t answer = gamestart_ioctlv(es, 32, {}, {{title_id, 8}});
    gamestart_print("title ID", answer, title_id, 8);
    uint32_t running = gamestart_title(guest_read64(title_id));

    uint32_t view_size = gamestart_buffer(4);
    gamestart_print("TMD view size", gamestart_ioctlv(es, 20, {{running, 8}}, {{view_size, 4}}), view_size, 4);
    uint32_t size = guest_read32(view_size);
    uint32_t view = gamestart_buffer(size);
    gamestart_print("TMD view", gamestart_ioctlv(es, 21, {{running, 8}, {gamestart_word(size), 4}}, {{view, size}}), view, size);

    uint32_t count_at = gamestart_buffer(4);
    gamestart_print("ticket views", gamestart_ioctlv(es, 18, {{running, 8}}, {{count_at, 4}}), count_at, 4);
    uint32_t count = guest_read32(count_at);
    uint32_t views = gamestart_buffer(216 * count);
    answer = gamestart_ioctlv(es, 19, {{running, 8}, {gamestart_word(count), 4}}, {{views, 216 * count}});
    gamestart_print("ticket view bytes", answer, views, 216 * count);

    uint32_t folder = gamestart_buffer(32);
    gamestart_print("data folder", gamestart_ioctlv(es, 29, {{running, 8}}, {{folder, 30}}), folder, 32);

    int32_t handle = gamestart_ioctlv(es, 9, {{gamestart_word(0), 4}}, {});
    gamestart_print("open content 0", handle);
    uint32_t content = gamestart_buffer(0x200);
    uint32_t handle_at = gamestart_word((uint32_t)handle);
    gamestart_print("read content", gamestart_ioctlv(es, 10, {{handle_at, 4}}, {{content, 0x200}}), content, 0x200);
    gamestart_print("read at the end", gamestart_ioctlv(es, 10, {{handle_at, 4}}, {{content, 0x200}}));
    gamestart_print("close content", gamestart_ioctlv(es, 11, {{handle_at, 4}}, {}));

    uint32_t wanted_too_many = gamestart_word(0x20000001);
    uint32_t small = gamestart_buffer(8);
    gamestart_print("titles, 8 x wanted past 4 GiB", gamestart_ioctlv(es, 15, {{wanted_too_many, 4}}, {{small, 8}}));
    gamestart_print("title count with an input", gamestart_ioctlv(es, 12, {{running, 8}}, {{small, 4}}));
}

static void gamestart_ask_di(int32_t di) {
    uint32_t input = gamestart_buffer(0x20);
    uint32_t disc_id = gamestart_buffer(0x20);
    gamestart_print("disc ID", gamestart_ioctl(di, 0x70, input, disc_id, 0x20), disc_id, 0x20);

    // The header's program word (at 0x420, stored divided by 4), then the program's first bytes.
    guest_write32(input + 4, 0x20);    // length
    guest_write32(input + 8, 0x108);   // word offset of byte 0x420
    uint32_t block = gamestart_buffer(0x20);
    gamestart_print("disc header at 420", gamestart_ioctl(di, 0x71, input, block, 0x20), block, 0x20);
    guest_write32(input + 8, guest_read32(block));
    gamestart_print("disc program start", gamestart_ioctl(di, 0x71, input, block, 0x20), block, 0x20);
    guest_write32(input + 4, 0x40);    // longer than the buffer
    gamestart_print("disc block longer than its buffer", gamestart_ioctl(di, 0x71, input, block, 0x20), block, 0x20);

    uint32_t cover = gamestart_buffer(0x20);
    gamestart_print("cover status", gamestart_ioctl(di, 0x88, input, cover, 0x20), cover, 4);

    uint32_t tmd = gamestart_buffer(0x400);
    uint32_t error = gamestart_buffer(4);
    int32_t answer = gamestart_ioctlv(di, 0x8B, {{input, 0x20}}, {{tmd, 0x400}, {error, 4}});
    gamestart_print("open partition", answer, tmd, 0x400);
    gamestart_print("open partition error word", answer, error, 4);
}

extern "C" void native_gamestart_start(void) {
    gamestart_memory = {kit_guest_address("gamestart_request"), kit_guest_address("gamestart_vectors"),
                     kit_guest_address("gamestart_buffer"), 0};
    KIT_EXPECT_EQ(gamestart_memory.request && gamestart_memory.vectors && gamestart_memory.buffer, 1);
    int32_t es = gamestart_open("/dev/es"), di = gamestart_open("/dev/di");
    gamestart_print("open /dev/es", es);
    gamestart_print("open /dev/di", di);
    gamestart_ask_es(es);
    gamestart_ask_di(di);
    fprintf(stderr, "gamestart: done\n");
}
