// Titles, tickets and the disc device through the real executable: the gamestart program asks ES and
// /dev/di, from guest code through IPC, what a game asks as it starts, from a packed game file made by skerry-pack and a NAND
// storage folder made by the title builders, and every answer matches what the builders made.
#include "e2e/e2e.h"
#include "support/test_folder.h"
#include "support/title_builders.h"

#include <gtest/gtest.h>

// The title ID of the gamestart program; its upper and lower 32 bits become the two folders of the
// expected data path "/title/00010000/534b5445/data".
static const uint64_t gamestart_title = 0x00010000534B5445ull; // the program's title record

// Two lowercase hex digits per byte with no separators, the form the program prints its output
// buffers in; digits holds two digits and the terminator. For example, {0, 0, 0, 124} gives
// "0000007c".
static std::string gamestart_hex(const test_bytes &bytes) {
    std::string text;
    char digits[3];
    for (uint8_t byte : bytes) {
        snprintf(digits, sizeof digits, "%02x", byte);
        text += digits;
    }
    return text;
}

// Copies the string's bytes rather than its C string, so the NUL and 0xEE bytes inside the 32-byte
// data folder answer are kept.
static std::string gamestart_hex(const std::string &bytes) { return gamestart_hex(test_bytes(bytes.begin(), bytes.end())); }

static test_bytes gamestart_tmd(void) {
    return test_tmd(gamestart_title, 0x000000010000003Aull, 7, {{0x10, 0, 1, 300, 1}, {0x11, 1, 0x8001, 64, 2}});
}

// The builders' own bytes are kept beside the paths so the test can work out the answers the
// program should print.
struct gamestart_setup {
    std::string root, game, storage;
    test_bytes tmd, content;
    std::vector<test_bytes> tickets;
};

// The disc (the program's folder with a TMD and a ticket beside it, packed) and the NAND storage
// with the title installed: its TMD, two tickets, a private content and a shared one.
static gamestart_setup gamestart_prepare(void) {
    gamestart_setup setup;
    setup.root = e2e_temp_folder();
    setup.game = setup.root + "/game.skd";
    setup.storage = setup.root + "/storage";
    setup.tmd = gamestart_tmd();
    setup.tickets = {test_ticket(0x21), test_ticket(0x42)};
    setup.content = test_content_bytes(0x10, 300);

    std::string disc = setup.root + "/disc";
    std::string copy = "mkdir -p " + disc + " && cp -r " + e2e_guest_folder("gamestart") + "/sys " +
                       e2e_guest_folder("gamestart") + "/files " + disc;
    // A helper that returns a value can't use gtest's ASSERT, so a failed setup step is only
    // recorded and the run goes on.
    EXPECT_EQ(system(copy.c_str()), 0);
    EXPECT_TRUE(test_write(disc + "/tmd.bin", std::string(setup.tmd.begin(), setup.tmd.end())));
    // Only the first ticket goes on the disc; both are installed in storage below.
    EXPECT_TRUE(test_write(disc + "/ticket.bin", std::string(setup.tickets[0].begin(), setup.tickets[0].end())));
    e2e_run_options pack;
    pack.program = SKERRY_PACK;
    // Only disc/sys is passed to skerry-pack, with the program's title library, and it writes the
    // packed game to setup.game.
    pack.args = {"--title-library", e2e_guest_library("gamestart"), disc + "/sys", setup.game};
    e2e_result packed = e2e_run(pack);
    EXPECT_EQ(packed.exit_code, 0) << packed.output;

    // Installing both tickets is why the program expects a ticket view count of 2.
    test_install(setup.storage, gamestart_title, setup.tmd, setup.tickets);
    test_put_file(setup.storage, test_content_path(gamestart_title, 0x10), setup.content);
    test_put_file(setup.storage, "/shared1/content.map", test_content_map({{"00000003", 2}}));
    test_put_file(setup.storage, "/shared1/00000003.app", test_content_bytes(3, 64));
    return setup;
}

// The prefix and trailing newline make this a whole-line match, so "done -> 0" can't match a
// longer line that merely starts the same way.
static bool gamestart_has(const e2e_result &run, const std::string &line) {
    return run.output.find("gamestart: " + line + "\n") != std::string::npos;
}

TEST(Gamestart, EsAndTheDiscDeviceAnswerFromTheStoreAndTheDisc) {
    gamestart_setup setup = gamestart_prepare();
    e2e_run_options options;
    // The packed game and then the storage folder; cache and saves are kept inside this run's
    // temporary root.
    options.args = {setup.game, setup.storage};
    options.env = {"SKERRY_CACHE=" + setup.root + "/cache", "SKERRY_SAVES=" + setup.root + "/saves"};
    e2e_result run = e2e_run(options);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    ASSERT_TRUE(gamestart_has(run, "done -> 0")) << run.output;

    test_bytes tmd_view = test_tmd_view(setup.tmd);
    test_bytes ticket_views = test_ticket_view(setup.tickets[0]);
    test_bytes second_view = test_ticket_view(setup.tickets[1]);
    // The expected ticket view bytes are both views back to back, in install order.
    ticket_views.insert(ticket_views.end(), second_view.begin(), second_view.end());
    // The program prints a 0x200-byte read buffer. Only its first 300 bytes are expected to hold
    // the content, and the rest stays 0xEE, so a read that wrote past 300 bytes would not match.
    test_bytes content(0x200, 0xEE);
    std::copy(setup.content.begin(), setup.content.end(), content.begin());
    std::string boot = test_read(e2e_guest_folder("gamestart") + "/sys/boot.bin");
    std::string program = test_read(e2e_guest_folder("gamestart") + "/sys/main.dol");
    // The partition answer is compared over a full 0x400 bytes: the builder's TMD with byte 403
    // set to 0x41 and zero-filled to that size.
    test_bytes partition_tmd = setup.tmd;
    partition_tmd[403] = 0x41;
    partition_tmd.resize(0x400, 0);

    // Each line is an answer, then " -> ", the return value and the output in hex. The view size
    // is 92 + 16 * 2 = 124, which prints as 0000007c. The data folder is 29 characters plus a NUL
    // and two 0xEE bytes, making 32.
    const std::string expected[] = {
        "open /dev/es -> 3",
        "open /dev/di -> 4",
        "title ID -> 0 00010000534b5445",
        "TMD view size -> 0 " + gamestart_hex(test_bytes{0, 0, 0, 92 + 16 * 2}),
        "TMD view -> 0 " + gamestart_hex(tmd_view),
        "ticket views -> 0 00000002",
        "ticket view bytes -> 0 " + gamestart_hex(ticket_views),
        "data folder -> 0 " + gamestart_hex(std::string("/title/00010000/534b5445/data\0\xEE\xEE", 32)),
        "open content 0 -> 0",
        "read content -> 300 " + gamestart_hex(content),
        "read at the end -> 0",
        "close content -> 0",
        "titles, 8 x wanted past 4 GiB -> -1017",
        "title count with an input -> -1017",
        "disc ID -> 1 " + gamestart_hex(boot.substr(0, 0x20)),
        "disc header at 420 -> 1 " + gamestart_hex(boot.substr(0x420, 0x20)),
        "disc program start -> 1 " + gamestart_hex(program.substr(0, 0x20)),
        "disc block longer than its buffer -> 2 " + gamestart_hex(program.substr(0, 0x20)),
        "cover status -> 1 00000002",
        "open partition -> 1 " + gamestart_hex(partition_tmd),
        "open partition error word -> 1 00000000",
    };
    // Each line is searched for anywhere in the output, so their order isn't checked.
    for (const std::string &line : expected)
        EXPECT_TRUE(gamestart_has(run, line)) << line << "\n" << run.output;
    EXPECT_NE(run.output.find("es: request c came with 1 inputs and 1 outputs\n"), std::string::npos) << run.output;
}
