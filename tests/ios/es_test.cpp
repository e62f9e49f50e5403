// /dev/es: argument checks, answers byte for byte, and content handles, over real NAND folders and
// request records in guest memory.
#include "ios/ios.h"

#include "runtime/runtime.h"
#include "support/ios_request.h"
#include "support/title_builders.h"

#include <gtest/gtest.h>

#include <algorithm>

// es_test_game is the running title that SetUp makes current; install_game keeps the other title
// under saves and the menu in storage.
static const uint64_t es_test_game = 0x00010000534B5245ull;   // the running title
static const uint64_t es_test_other = 0x0001000148414141ull;
static const uint64_t es_test_menu = 0x0000000100000002ull;

// The request record, the vector table and the start of the buffers that place hands out.
#define ES_TEST_REQUEST 0x80010000u
#define ES_TEST_TABLE 0x80010100u
#define ES_TEST_BUFFERS 0x80020000u

enum es_test_kind {
    ES_TEST_WORD,  // a 4-byte input holding `value`
    ES_TEST_TITLE, // an 8-byte input holding `value`
    ES_TEST_SPACE, // `length` bytes filled with 0xEE
    ES_TEST_AT,    // the physical address `value` with `length`, as the game wrote them
};

// length is written into the table as the vector's length. For WORD and TITLE it can be set short,
// such as a 7-byte title, to exercise ES's size checks.
struct es_test_vec {
    es_test_kind kind;
    uint64_t value;
    uint32_t length;
};

static es_test_vec es_word(uint32_t value) { return {ES_TEST_WORD, value, 4}; }
static es_test_vec es_title(uint64_t value) { return {ES_TEST_TITLE, value, 8}; }
static es_test_vec es_space(uint32_t length) { return {ES_TEST_SPACE, 0, length}; }
static es_test_vec es_at(uint32_t physical, uint32_t length) { return {ES_TEST_AT, physical, length}; }

// Every test runs with es_test_game as the current title, set through a record before any request.
class Es : public NandFixture {
  protected:
    title_record record = {};
    // Buffers are handed out upward from ES_TEST_BUFFERS and never given back within a test, so
    // earlier calls' outputs stay readable.
    uint32_t next = ES_TEST_BUFFERS;
    std::vector<uint32_t> addresses; // guest address of each vector of the last call

    void SetUp() override {
        NandFixture::SetUp();
        titles_init();
        es_init();
        record.stamp = TITLE_STAMP;
        record.title_high = (uint32_t)(es_test_game >> 32);
        record.title_low = (uint32_t)es_test_game;
        title_use(&record);
    }
    void TearDown() override {
        es_shutdown();
        titles_shutdown();
        title_use(nullptr);
        NandFixture::TearDown();
    }

    // Gives the physical address the game would write. ES_TEST_AT passes its value through and
    // touches no memory.
    uint32_t place(const es_test_vec &vec) {
        if (vec.kind == ES_TEST_AT)
            return (uint32_t)vec.value;
        uint32_t address = next;
        // Each buffer is rounded up to 32 bytes, so a 216-byte view takes 224.
        next += (vec.length + 31) & ~31u;
        if (vec.kind == ES_TEST_WORD)
            guest_write32(address, (uint32_t)vec.value);
        else if (vec.kind == ES_TEST_TITLE)
            guest_write64(address, vec.value);
        else
            memset(guest_host(address), 0xEE, vec.length);
        return address & 0x3FFFFFFF;
    }

    // Writes an ioctlv request (vectors at physical addresses, as the game gives them) and runs it.
    int32_t call(uint32_t ioctl, const std::vector<es_test_vec> &inputs, const std::vector<es_test_vec> &outputs,
                 uint32_t command = 7) {
        addresses.clear();
        // The record holds the command at 0, the ioctl at +12, the input and output counts at +16
        // and +20, and the table's physical address at +24.
        guest_write32(ES_TEST_REQUEST, command);
        guest_write32(ES_TEST_REQUEST + 12, ioctl);
        guest_write32(ES_TEST_REQUEST + 16, (uint32_t)inputs.size());
        guest_write32(ES_TEST_REQUEST + 20, (uint32_t)outputs.size());
        guest_write32(ES_TEST_REQUEST + 24, ES_TEST_TABLE & 0x3FFFFFFF);
        uint32_t at = ES_TEST_TABLE;
        // Inputs come first in the table, then outputs, 8 bytes each as address then length.
        // addresses keeps the same order, so with two inputs the first output is vector 2.
        for (const std::vector<es_test_vec> *list : {&inputs, &outputs}) {
            for (const es_test_vec &vec : *list) {
                uint32_t physical = place(vec);
                guest_write32(at, physical);
                guest_write32(at + 4, vec.length);
                addresses.push_back(physical | 0x80000000u);
                at += 8;
            }
        }
        // Command 7 is the ioctlv; command 6 is refused.
        return es_request(command, ES_TEST_REQUEST);
    }

    // Bytes of a vector from the last call, by its index in addresses; an ES_TEST_AT vector at
    // address 0 reads from 0x80000000.
    test_bytes read(uint32_t vector, uint32_t length) {
        const uint8_t *host = guest_host(addresses[vector]);
        return test_bytes(host, host + length);
    }

    uint32_t word(uint32_t vector, uint32_t at = 0) { return guest_read32(addresses[vector] + at); }

    // Installs the running game with three contents (one of them shared), two tickets, and
    // another title with one ticket; content 0x11 is absent from storage.
    test_bytes install_game(void) {
        // Contents 0x10, 0x11 and 0x12 sit at indexes 0-2, and 0x12 has type 0x8001 and is found
        // through content.map. Only 0x10 gets its own file, so 0x11 is absent.
        test_bytes tmd = test_tmd(es_test_game, 0x000000010000003Aull, 3,
                                  {{0x10, 0, 1, 64, 1}, {0x11, 1, 1, 64, 2}, {0x12, 2, 0x8001, 64, 3}});
        test_install(storage, es_test_game, tmd, {test_ticket(1), test_ticket(2)});
        test_put_file(storage, test_content_path(es_test_game, 0x10), test_content_bytes(0x10, 5000));
        test_put_file(storage, "/shared1/content.map", test_content_map({{"00000007", 3}}));
        test_put_file(storage, "/shared1/00000007.app", test_content_bytes(7, 100));
        // The other title lives under saves with one ticket and the menu in storage with none, so
        // three titles are installed and two of them have tickets.
        test_install(saves, es_test_other, test_tmd(es_test_other, 0, 1, {}), {test_ticket(3)});
        test_install(storage, es_test_menu, test_tmd(es_test_menu, 0, 1, {}));
        return tmd;
    }
};

TEST_F(Es, ArgumentChecks) {
    install_game();
    const int32_t invalid = ES_ERROR_INVALID, missing = ES_ERROR_NOT_FOUND;
    struct es_test_case {
        const char *name;
        uint32_t ioctl;
        std::vector<es_test_vec> inputs, outputs;
        int32_t answer;
    };
    // Several cases check 32-bit wraparound. 0x20000001 * 8 = 0x100000008, which wraps to 8 and
    // would seem to fit an 8-byte buffer; 216 * 0x20000001 likewise wraps to 216 and 4 *
    // 0x40000001 to 4, and each is refused. A count input of 3 bytes counts as 0, and one byte
    // less than the view or TMD size for three contents is refused.
    const es_test_case cases[] = {
        {"device ID", 7, {}, {es_space(4)}, 0},
        {"device ID: 3 bytes", 7, {}, {es_space(3)}, invalid},
        {"device ID: zero address", 7, {}, {es_at(0, 4)}, invalid},
        {"device ID: hardware address", 7, {}, {es_at(0x0C000000, 4)}, invalid},
        {"device ID: across the end of MEM1", 7, {}, {es_at(0x017FFFFE, 4)}, invalid},
        {"device ID: past MEM2", 7, {}, {es_at(0x14000000, 4)}, invalid},
        {"title count: one input too many", 14, {es_word(1)}, {es_space(4)}, invalid},
        {"unknown ioctl", 99, {}, {}, IOS_ANSWER_NOT_MODELLED},
        {"title ID: 7 bytes", 32, {}, {es_space(7)}, invalid},
        {"title folder", 29, {es_title(es_test_game)}, {es_space(30)}, 0},
        {"title folder: 29 bytes out", 29, {es_title(es_test_game)}, {es_space(29)}, invalid},
        {"title folder: title of 7 bytes", 29, {{ES_TEST_TITLE, es_test_game, 7}}, {es_space(30)}, invalid},
        {"owned titles: 5 wanted, 3 owned", 13, {es_word(5)}, {es_space(40)}, 0},
        {"owned titles: none wanted, no buffer", 13, {es_word(0)}, {es_at(0, 0)}, 0},
        {"owned titles: 2 wanted, 15 bytes", 13, {es_word(2)}, {es_space(15)}, invalid},
        {"owned titles: 8 x wanted wraps 32 bits", 13, {es_word(0x20000001)}, {es_space(8)}, invalid},
        {"owned titles: wanted outside RAM", 13, {es_at(0x0C000000, 4)}, {es_space(8)}, invalid},
        {"owned titles: wanted of 3 bytes counts 0", 13, {{ES_TEST_WORD, 5, 3}}, {es_at(0, 0)}, 0},
        {"views: 216 x wanted wraps 32 bits", 19, {es_title(es_test_game), es_word(0x20000001)}, {es_space(216)}, invalid},
        {"contents: 4 x wanted wraps 32 bits", 17, {es_title(es_test_game), es_word(0x40000001)}, {es_space(4)}, invalid},
        {"contents of a missing title", 16, {es_title(0x00010000DEADBEEFull)}, {es_space(4)}, missing},
        {"TMD view size of a missing title", 20, {es_title(0x00010000DEADBEEFull)}, {es_space(4)}, missing},
        {"TMD view: one byte short", 21, {es_title(es_test_game), es_word(0)}, {es_space(92 + 16 * 3 - 1)}, invalid},
        {"stored TMD: one byte short", 53, {es_title(es_test_game), es_word(0)}, {es_space(484 + 36 * 3 - 1)}, invalid},
        {"stored TMD size of a missing title", 52, {es_title(0x00010000DEADBEEFull)}, {es_space(4)}, missing},
        {"view count of a title without tickets", 18, {es_title(es_test_menu)}, {es_space(4)}, 0},
        {"view count: title at zero", 18, {es_at(0, 8)}, {es_space(4)}, invalid},
        {"stored contents: not a TMD", 50, {es_space(483)}, {es_space(4)}, invalid},
        {"set UID", 33, {es_title(es_test_game)}, {}, 0},
        {"set UID: zero address", 33, {es_at(0, 8)}, {}, invalid},
        {"consumption", 22, {es_title(es_test_game)}, {es_space(4), es_space(4)}, 0},
        {"consumption: no count buffer", 22, {es_title(es_test_game)}, {es_space(4), es_at(0, 4)}, invalid},
        {"Korean console", 69, {}, {}, invalid},
        {"device certificate: 383 bytes", 30, {}, {es_space(383)}, invalid},
        {"disc ticket view: 215 bytes", 27, {es_space(676)}, {es_space(215)}, invalid},
        {"disc ticket view: given ticket outside RAM", 27, {es_at(0x0D000000, 676)}, {es_space(216)}, invalid},
        {"disc ticket view: no disc ticket", 27, {es_space(10)}, {es_space(216)}, invalid},
    };
    // Every case runs against the same installed titles, with fresh buffers from place.
    for (const es_test_case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call(c.ioctl, c.inputs, c.outputs), c.answer);
    }
    // Command 6 sends the same number as a plain ioctl, which ES does not model.
    EXPECT_EQ(call(14, {}, {es_space(4)}, 6), IOS_ANSWER_NOT_MODELLED); // an ioctl, not an ioctlv
}

TEST_F(Es, WrongCountsArePrinted) {
    testing::internal::CaptureStderr();
    // Ioctl 12 takes no inputs; the log gives its number in hex and the counts in decimal.
    EXPECT_EQ(call(12, {es_word(0)}, {es_space(4)}), ES_ERROR_INVALID);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "es: request c came with 1 inputs and 1 outputs\n");
}

// The record is built by hand because call always puts the table at ES_TEST_TABLE.
TEST_F(Es, VectorTableOutsideRamIsRefused) {
    guest_write32(ES_TEST_REQUEST + 12, 7);
    guest_write32(ES_TEST_REQUEST + 16, 0);
    guest_write32(ES_TEST_REQUEST + 20, 1);
    guest_write32(ES_TEST_REQUEST + 24, 0x017FFFFC); // the table's 8 bytes cross the end of MEM1
    EXPECT_EQ(es_request(7, ES_TEST_REQUEST), ES_ERROR_INVALID);
}

TEST_F(Es, IdentityAndTitleFolder) {
    ASSERT_EQ(call(7, {}, {es_space(4)}), 0);
    EXPECT_EQ(word(0), ES_DEVICE_ID);

    // Ioctl 32 gives the running title's ID.
    ASSERT_EQ(call(32, {}, {es_space(8)}), 0);
    EXPECT_EQ(guest_read64(addresses[0]), es_test_game);

    // The data folder path is 30 bytes with its terminator, so byte 30 of the 32-byte buffer is
    // left untouched.
    ASSERT_EQ(call(29, {es_title(es_test_menu)}, {es_space(32)}), 0);
    test_bytes folder = read(1, 32);
    EXPECT_EQ(std::string((const char *)folder.data(), 30), std::string("/title/00000001/00000002/data\0", 30));
    EXPECT_EQ(folder[30], 0xEE); // nothing past the 30 bytes

    // The 384-byte device certificate has word 0x00010002 at 0, the issuer at 0x80 and 2 at 0xC0.
    // It then has the name at 0xC4, 0 at 0x104, 60 nonzero bytes at 0x108-0x143, and zeros in its
    // last 60 bytes.
    ASSERT_EQ(call(30, {}, {es_space(384)}), 0);
    test_bytes cert = read(0, 384);
    EXPECT_EQ(word(0), 0x00010002u);
    EXPECT_STREQ((const char *)&cert[0x80], "Root-CA00000001-MS00000002");
    EXPECT_EQ(word(0, 0xC0), 2u);
    EXPECT_STREQ((const char *)&cert[0xC4], "NG0403ac68");
    EXPECT_EQ(word(0, 0x104), 0u);
    EXPECT_EQ(std::count(cert.begin() + 0x108, cert.begin() + 0x144, 0), 0);
    EXPECT_EQ(test_bytes(cert.begin() + 0x144, cert.end()), test_bytes(60, 0));
}

TEST_F(Es, TitleListsAndCounts) {
    install_game();
    // There are three titles in all; listed with room for five, they come in ascending ID order:
    // menu, game, other.
    ASSERT_EQ(call(14, {}, {es_space(4)}), 0);
    EXPECT_EQ(word(0), 3u);
    ASSERT_EQ(call(15, {es_word(5)}, {es_space(48)}), 0);
    EXPECT_EQ(guest_read64(addresses[1]), es_test_menu);
    EXPECT_EQ(guest_read64(addresses[1] + 8), es_test_game);
    EXPECT_EQ(guest_read64(addresses[1] + 16), es_test_other);
    EXPECT_EQ(word(1, 24), 0xEEEEEEEEu); // only as many as there are

    // Owned titles are the two with tickets; asking for one gives the game, the lower of their two
    // IDs.
    ASSERT_EQ(call(12, {}, {es_space(4)}), 0);
    EXPECT_EQ(word(0), 2u);
    ASSERT_EQ(call(13, {es_word(1)}, {es_space(16)}), 0);
    EXPECT_EQ(guest_read64(addresses[1]), es_test_game);
    EXPECT_EQ(word(1, 8), 0xEEEEEEEEu); // only as many as wanted
}

TEST_F(Es, TmdAndTicketAnswersMatchTheStore) {
    test_bytes tmd = install_game();
    // The view size for three contents is 92 + 16 * 3 = 140, and the view matches one built from
    // the same TMD.
    ASSERT_EQ(call(20, {es_title(es_test_game)}, {es_space(4)}), 0);
    EXPECT_EQ(word(1), 92u + 16 * 3);
    ASSERT_EQ(call(21, {es_title(es_test_game), es_word(0)}, {es_space(92 + 16 * 3)}), 0);
    EXPECT_EQ(read(2, 92 + 16 * 3), test_tmd_view(tmd));

    // The stored TMD comes back at its own size and byte for byte.
    ASSERT_EQ(call(52, {es_title(es_test_game)}, {es_space(4)}), 0);
    EXPECT_EQ(word(1), tmd.size());
    ASSERT_EQ(call(53, {es_title(es_test_game), es_word(0)}, {es_space((uint32_t)tmd.size())}), 0);
    EXPECT_EQ(read(2, (uint32_t)tmd.size()), tmd);

    // Two tickets give two 216-byte views out of five slots, so the third slot stays 0xEE.
    ASSERT_EQ(call(18, {es_title(es_test_game)}, {es_space(4)}), 0);
    EXPECT_EQ(word(1), 2u);
    ASSERT_EQ(call(19, {es_title(es_test_game), es_word(5)}, {es_space(216 * 5)}), 0);
    test_bytes views = read(2, 432);
    EXPECT_EQ(test_bytes(views.begin(), views.begin() + 216), test_ticket_view(test_ticket(1)));
    EXPECT_EQ(test_bytes(views.begin() + 216, views.end()), test_ticket_view(test_ticket(2)));
    EXPECT_EQ(word(2, 432), 0xEEEEEEEEu);

    // The ticket view of a ticket the game passes in.
    test_bytes ticket = test_ticket(9);
    // The first run views 676 bytes of 0xEE. Copying a real ticket into that same input and
    // rerunning the unchanged record then gives that ticket's view.
    es_test_vec given = es_space(676);
    ASSERT_EQ(call(27, {given}, {es_space(216)}), 0);
    test_bytes filled(676, 0xEE);
    EXPECT_EQ(read(1, 216), test_ticket_view(filled));
    memcpy(guest_host(addresses[0]), ticket.data(), ticket.size());
    ASSERT_EQ(es_request(7, ES_TEST_REQUEST), 0);
    EXPECT_EQ(read(1, 216), test_ticket_view(ticket));
}

TEST_F(Es, ContentsPresentInStorage) {
    test_bytes tmd = install_game();
    ASSERT_EQ(call(16, {es_title(es_test_game)}, {es_space(4)}), 0);
    EXPECT_EQ(word(1), 2u); // 0x11 is absent
    // Asking for three gives the two present IDs in TMD order and leaves the third slot untouched;
    // asking for one gives only the first.
    ASSERT_EQ(call(17, {es_title(es_test_game), es_word(3)}, {es_space(12)}), 0);
    EXPECT_EQ(word(2), 0x10u);
    EXPECT_EQ(word(2, 4), 0x12u);
    EXPECT_EQ(word(2, 8), 0xEEEEEEEEu);
    ASSERT_EQ(call(17, {es_title(es_test_game), es_word(1)}, {es_space(4)}), 0);
    EXPECT_EQ(word(2), 0x10u);

    // The same for a TMD the game passes in (its own title's contents).
    uint32_t length = (uint32_t)tmd.size();
    // Ioctl 50 reads the TMD from its input. Rerunning the same record after copying the real TMD
    // in gives the count of two.
    ASSERT_EQ(call(50, {es_space(length)}, {es_space(4)}), ES_ERROR_INVALID); // 0xEE bytes: too many contents
    memcpy(guest_host(addresses[0]), tmd.data(), length);
    ASSERT_EQ(es_request(7, ES_TEST_REQUEST), 0);
    EXPECT_EQ(word(1), 2u);
    // Ioctl 51 lists contents from a given TMD the same way, with two wanted in 8 bytes.
    ASSERT_EQ(call(51, {es_space(length), es_word(2)}, {es_space(8)}), ES_ERROR_INVALID);
    memcpy(guest_host(addresses[0]), tmd.data(), length);
    ASSERT_EQ(es_request(7, ES_TEST_REQUEST), 0);
    EXPECT_EQ(word(2), 0x10u);
    EXPECT_EQ(word(2, 4), 0x12u);
}

TEST_F(Es, LaunchesComeBackAsErrorsOutsideConsoleMode) {
    testing::internal::CaptureStderr();
    // Outside console mode, each launch is logged and then refused. Ioctl 37 takes no inputs yet
    // logs a title of its own, and a launch whose title is at address 0 is refused without a line.
    EXPECT_EQ(call(8, {es_title(es_test_menu), es_space(216)}, {}), ES_ERROR_INVALID);
    EXPECT_EQ(call(37, {}, {}), ES_ERROR_INVALID);
    EXPECT_EQ(call(8, {es_at(0, 8), es_space(216)}, {}), ES_ERROR_INVALID); // no title: no launch
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "es: launch 00000001-00000002\nes: launch 00000001-00000100\n");
}

// ---- content handles ----

TEST_F(Es, OpeningContents) {
    // Own contents open by TMD index through ioctl 9; another title's contents open through ioctl
    // 36 with a title, a 216-byte space and an index. Handles go out as 0, 1, 2 in order, and
    // failed opens take none.
    install_game();
    static const struct {
        const char *name;
        uint64_t title_id; // 0: open_own_content
        uint32_t index;
        int32_t answer;
    } cases[] = {
        {"own content 0", 0, 0, 0},
        {"own shared content", 0, 2, 1},
        {"own content absent from storage", 0, 1, ES_ERROR_NOT_FOUND},
        {"index the TMD doesn't list", 0, 9, ES_ERROR_NOT_FOUND},
        {"another title's content", es_test_game, 0, 2},
        {"title without a TMD", 0x00010000DEADBEEFull, 0, ES_ERROR_NOT_FOUND},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int32_t answer = c.title_id ? call(36, {es_title(c.title_id), es_space(216), es_word(c.index)}, {})
                                    : call(9, {es_word(c.index)}, {});
        EXPECT_EQ(answer, c.answer);
    }
    // An index word of 3 bytes is refused, which leaves the three handles opened above.
    EXPECT_EQ(call(36, {es_title(es_test_game), es_space(216), {ES_TEST_WORD, 0, 3}}, {}), ES_ERROR_INVALID);
    EXPECT_EQ(es_debug_open_handles(), 3u);
}

TEST_F(Es, SixteenHandlesAndTheLowestFreeOne) {
    install_game();
    // Handles go out from 0 to ES_CONTENT_HANDLES - 1, and one more open is refused.
    for (int32_t i = 0; i < ES_CONTENT_HANDLES; i++)
        ASSERT_EQ(call(9, {es_word(0)}, {}), i);
    EXPECT_EQ(call(9, {es_word(0)}, {}), ES_ERROR_INVALID);
    // Closing 4 frees it, while closing it again or closing 16, past the table, is refused. The
    // next open then gets 4 as the lowest free handle.
    EXPECT_EQ(call(11, {es_word(4)}, {}), 0);
    EXPECT_EQ(call(11, {es_word(4)}, {}), ES_ERROR_INVALID); // already closed
    EXPECT_EQ(call(11, {es_word(16)}, {}), ES_ERROR_INVALID);
    EXPECT_EQ(call(9, {es_word(0)}, {}), 4);
}

TEST_F(Es, ReadingAndSeeking) {
    install_game();
    test_bytes content = test_content_bytes(0x10, 5000);
    ASSERT_EQ(call(9, {es_word(0)}, {}), 0);

    // A read answers the number of bytes it gave and moves the position, here to 100.
    ASSERT_EQ(call(10, {es_word(0)}, {es_space(100)}), 100);
    EXPECT_EQ(read(1, 100), test_bytes(content.begin(), content.begin() + 100));

    // Origin 0 counts from the start, 1 from the current position and 2 from the end. Traced: 10,
    // then 10 + 5 = 15, then 15 - 15 = 0, then 0 - 1 refused with the position kept at 0, then the
    // end at 5000, 5001 from the start refused, 5000 - 4 = 4996, and origin 3 refused.
    static const struct {
        const char *name;
        int32_t offset;
        uint32_t origin;
        int32_t answer; // the new position, or an error (position unchanged)
    } seeks[] = {
        {"from the start", 10, 0, 10},
        {"from here", 5, 1, 15},
        {"back from here", -15, 1, 0},
        {"before the start", -1, 1, ES_ERROR_INVALID},
        {"exactly the size", 0, 2, 5000},
        {"one past the size", 5001, 0, ES_ERROR_INVALID},
        {"4 before the end", -4, 2, 4996},
        {"origin 3", 0, 3, ES_ERROR_INVALID},
    };
    for (const auto &c : seeks) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call(35, {es_word(0), es_word((uint32_t)c.offset), es_word(c.origin)}, {}), c.answer);
    }
    // At 4996: a read of 100 gives the last 4 bytes, then nothing.
    ASSERT_EQ(call(10, {es_word(0)}, {es_space(100)}), 4);
    EXPECT_EQ(read(1, 4), test_bytes(content.end() - 4, content.end()));
    EXPECT_EQ(call(10, {es_word(0)}, {es_space(100)}), 0);

    EXPECT_EQ(call(10, {es_word(0)}, {es_at(0, 0)}), 0);                 // nothing asked
    EXPECT_EQ(call(10, {es_word(0)}, {es_at(0, 16)}), ES_ERROR_INVALID);  // nowhere to put it
    EXPECT_EQ(call(10, {es_word(0)}, {es_at(0x017FFFF0, 0x20)}), ES_ERROR_INVALID); // past MEM1
    EXPECT_EQ(call(10, {es_word(7)}, {es_space(16)}), ES_ERROR_INVALID);  // not open
    // A seek whose origin word is only 3 bytes is refused.
    EXPECT_EQ(call(35, {es_word(0), es_word(0), {ES_TEST_WORD, 0, 3}}, {}), ES_ERROR_INVALID);
}

TEST_F(Es, ArchiveContentsAreReadUnchanged) {
    // A U8 archive holding a file on the trusted-list path and a banner; opening it logs that the
    // list is left as it is.
    test_bytes archive = test_u8({{"arc/opera/opcacrt6.dat", {1, 2, 3}}, {"arc/banner.bin", {4, 5}}});
    test_install(storage, es_test_game, test_tmd(es_test_game, 0, 1, {{0x30, 0, 1, archive.size(), 1}}));
    test_put_file(storage, test_content_path(es_test_game, 0x30), archive);
    testing::internal::CaptureStderr();
    ASSERT_EQ(call(9, {es_word(0)}, {}), 0);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("net: Opera's trusted list is left as it is"), std::string::npos);
    // The buffer is 32 bytes larger than the archive, yet exactly the archive's size comes back,
    // unchanged.
    ASSERT_EQ(call(10, {es_word(0)}, {es_space((uint32_t)archive.size() + 32)}), (int32_t)archive.size());
    EXPECT_EQ(read(1, (uint32_t)archive.size()), archive);
}

TEST_F(Es, TracingAllNamesEachRequestAndContent) {
    install_game();
    setenv("SKERRY_IOS_TRACE", "all", 1);
    // ios_init reads SKERRY_IOS_TRACE again, so tracing is turned on here and turned off again at
    // the end for later tests.
    ios_init(); // the setting is read again
    testing::internal::CaptureStderr();
    ASSERT_EQ(call(20, {es_title(es_test_game)}, {es_space(4)}), 0);
    ASSERT_EQ(call(9, {es_word(2)}, {}), 0);
    ASSERT_EQ(call(7, {}, {es_space(4)}), 0); // no title in input 0: no line
    std::string said = testing::internal::GetCapturedStderr();
    unsetenv("SKERRY_IOS_TRACE");
    ios_init();
    // Ioctl 20 is printed in hex as 14, with the title, the answer and the first output word 0x8C
    // = 140, the view size. Opening index 2 names the shared file that the content map resolves.
    EXPECT_EQ(said, "es: 14 for 00010000534b5245 -> 0, first word out 0000008c\n"
                    "es: content 2 of 00010000534b5245 is /shared1/00000007.app\n");
}
