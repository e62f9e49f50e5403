// Fuzzes /dev/es and /dev/di requests: any sequence of request records, with vectors and buffers
// anywhere (zero, near the ends of MEM1 and MEM2, hardware, a preset area holding titles, handles,
// counts, a TMD and a ticket), against a NAND folder with an installed title whose contents include
// a shared one and a U8 archive, and a packed game file in the drive. Every answer must be one the console gives; nothing may be written
// outside guest RAM.
//
// Input: 24-byte requests. Byte 0 picks the device and ioctl, byte 1 the counts (exact or any),
// bytes 2-3 the counts, then four vectors of {address class, offset (2 bytes), length (2 bytes)}.
#include "ios/ios.h"

#include "console/console.h"
#include "runtime/runtime.h"
#include "support/disc_builder.h"
#include "support/title_builders.h"

#include <stdlib.h>

#define TITLE_REQUESTS_FUZZ_RECORD 0x80010000u
#define TITLE_REQUESTS_FUZZ_TABLE 0x80010100u
#define TITLE_REQUESTS_FUZZ_INPUT 0x00020000u  // physical: a copy of the fuzz input
#define TITLE_REQUESTS_FUZZ_PRESET 0x00030000u // physical: the preset area
#define TITLE_REQUESTS_FUZZ_REQUEST_BYTES 24u

static const uint64_t title_requests_fuzz_game = 0x00010000534B5245ull;

struct title_requests_fuzz_entry {
    uint32_t ioctl, inputs, outputs;
};

static const title_requests_fuzz_entry title_requests_fuzz_es[] = {
    {7, 0, 1},  {8, 2, 0},  {9, 1, 0},  {10, 1, 1}, {11, 1, 0}, {12, 0, 1}, {13, 1, 1}, {14, 0, 1},
    {15, 1, 1}, {16, 1, 1}, {17, 2, 1}, {18, 1, 1}, {19, 2, 1}, {20, 1, 1}, {21, 2, 1}, {22, 1, 2},
    {27, 1, 1}, {29, 1, 1}, {30, 0, 1}, {32, 0, 1}, {33, 1, 0}, {35, 3, 0}, {36, 3, 0}, {37, 0, 0},
    {50, 1, 1}, {51, 2, 1}, {52, 1, 1}, {53, 2, 1}, {69, 0, 0}, {99, 1, 1},
};

static const uint32_t title_requests_fuzz_di[] = {0x12, 0x70, 0x71, 0x7A, 0x86, 0x88, 0x8A, 0x8B, 0x8C,
                                                  0x8D, 0x95, 0xAB, 0xDA, 0xE0, 0xE1, 0xE2, 0xE4, 0x75};

static test_bytes title_requests_fuzz_tmd;

static void title_requests_fuzz_set_up(void) {
    guest_memory_init();
    std::string root = "/tmp/skerry-fuzz-titles-XXXXXX";
    root = mkdtemp(root.data()) ? root : "/tmp";
    std::string storage = root + "/storage";
    test_bytes archive = test_u8({{"arc/opera/opcacrt6.dat", {1, 2, 3}}, {"arc/banner.bin", {4, 5}}});
    title_requests_fuzz_tmd = test_tmd(title_requests_fuzz_game, 0x000000010000003Aull, 1,
                                       {{0x10, 0, 1, 300, 1}, {0x11, 1, 0x8001, 64, 2}, {0x12, 2, 1, 64, 3}});
    test_install(storage, title_requests_fuzz_game, title_requests_fuzz_tmd, {test_ticket(1), test_ticket(2)});
    test_put_file(storage, test_content_path(title_requests_fuzz_game, 0x10), test_content_bytes(0x10, 300));
    test_put_file(storage, test_content_path(title_requests_fuzz_game, 0x12), archive);
    test_put_file(storage, "/shared1/content.map", test_content_map({{"00000007", 2}}));
    test_put_file(storage, "/shared1/00000007.app", test_content_bytes(7, 64));
    setenv("SKERRY_SAVES", (root + "/saves").c_str(), 1);
    files_init();
    files_start(storage.c_str());
    // The disc: a Wii partition with a piece past 4 GiB, region data and a TMD (no eject request is
    // sent, so it stays in).
    std::string partition = test_disc_header(false, 0x10000, 0x20000, 12);
    partition.resize(0x2000, 'P');
    std::string region(32, '\x85');
    std::string tmd(title_requests_fuzz_tmd.begin(), title_requests_fuzz_tmd.end());
    std::string game = root + "/game.skd";
    (void)test_write(game, test_pack({{1, 0, partition, ""}, {1, 0x100000000ull, "far", ""}, {2, 0x4E000, region, ""}, {4, 0, tmd, ""}}));
    (void)drive_insert(game.c_str());
    static title_record record = {};
    record.stamp = TITLE_STAMP;
    record.title_high = (uint32_t)(title_requests_fuzz_game >> 32);
    record.title_low = (uint32_t)title_requests_fuzz_game;
    title_use(&record);
}

// Titles, handles and counts the handlers read, a TMD and a ticket, at fixed places.
static void title_requests_fuzz_preset(void) {
    uint32_t at = TITLE_REQUESTS_FUZZ_PRESET | 0x80000000u;
    guest_write64(at, title_requests_fuzz_game);
    static const uint32_t words[] = {0, 1, 2, 3, 5, 16, 0x20000001, 0x40000001, 0xFFFFFFFF, 0xFFFFFFFC};
    for (uint32_t i = 0; i < sizeof words / sizeof words[0]; i++)
        guest_write32(at + 8 + 4 * i, words[i]);
    memcpy(guest_host(at + 0x100), title_requests_fuzz_tmd.data(), title_requests_fuzz_tmd.size());
    test_bytes ticket = test_ticket(9);
    memcpy(guest_host(at + 0x2000), ticket.data(), ticket.size());
}

// A buffer address (physical, as the game writes it) of one of six classes.
static uint32_t title_requests_fuzz_address(uint8_t kind, uint16_t offset) {
    switch (kind % 6) {
    case 0: return 0;
    case 1: return TITLE_REQUESTS_FUZZ_INPUT + offset;
    case 2: return TITLE_REQUESTS_FUZZ_PRESET + (offset & 0x3FFF);
    case 3: return 0x017FFF00u + (offset & 0x1FF);
    case 4: return 0x0C000000u + offset;
    default: return 0x13FFFF00u + (offset & 0x1FF);
    }
}

static void title_requests_fuzz_run(const uint8_t *request) {
    bool es = request[0] < 0xA0;
    uint32_t ioctl, inputs = request[2] & 7, outputs = request[3] & 7;
    if (es) {
        const title_requests_fuzz_entry *entry =
            &title_requests_fuzz_es[request[0] % (sizeof title_requests_fuzz_es / sizeof title_requests_fuzz_es[0])];
        ioctl = entry->ioctl;
        if (request[1] & 1)
            inputs = entry->inputs, outputs = entry->outputs;
    } else {
        ioctl = title_requests_fuzz_di[request[0] % (sizeof title_requests_fuzz_di / sizeof title_requests_fuzz_di[0])];
    }
    uint32_t vectors[4][2];
    for (int i = 0; i < 4; i++) {
        const uint8_t *v = request + 4 + 5 * i;
        vectors[i][0] = title_requests_fuzz_address(v[0], (uint16_t)(v[1] << 8 | v[2]));
        vectors[i][1] = (uint32_t)(v[3] << 8 | v[4]);
        guest_write32(TITLE_REQUESTS_FUZZ_TABLE + 8 * (uint32_t)i, vectors[i][0]);
        guest_write32(TITLE_REQUESTS_FUZZ_TABLE + 8 * (uint32_t)i + 4, vectors[i][1]);
    }
    uint32_t record = TITLE_REQUESTS_FUZZ_RECORD;
    uint32_t command = es || (request[1] & 2) ? 7 : 6;
    guest_write32(record + 12, ioctl);
    if (command == 7) {
        guest_write32(record + 16, inputs);
        guest_write32(record + 20, outputs);
        guest_write32(record + 24, request[1] & 4 ? 0 : TITLE_REQUESTS_FUZZ_TABLE & 0x3FFFFFFF);
    } else {
        guest_write32(record + 16, vectors[0][0]);
        guest_write32(record + 20, vectors[0][1]);
        guest_write32(record + 24, vectors[1][0]);
        guest_write32(record + 28, vectors[1][1]);
    }
    int32_t answer = es ? es_request(command, record) : di_request(command, record);
    if (es && answer < 0 && answer != ES_ERROR_INVALID && answer != ES_ERROR_NOT_FOUND && answer != IOS_ANSWER_NOT_MODELLED)
        __builtin_trap();
    if (!es && answer != DI_OK && answer != DI_ERROR && answer != DI_NO_BUFFER && answer != IOS_ANSWER_NOT_MODELLED)
        __builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool ready = false;
    if (!ready) {
        title_requests_fuzz_set_up();
        ready = true;
    }
    es_init(); // a fresh handle table every run
    title_requests_fuzz_preset();
    memcpy(guest_host(TITLE_REQUESTS_FUZZ_INPUT | 0x80000000u), data, size < 0x10000 ? size : 0x10000);
    for (size_t at = 0; at + TITLE_REQUESTS_FUZZ_REQUEST_BYTES <= size && at < 64 * TITLE_REQUESTS_FUZZ_REQUEST_BYTES;
         at += TITLE_REQUESTS_FUZZ_REQUEST_BYTES)
        title_requests_fuzz_run(data + at);
    return 0;
}
