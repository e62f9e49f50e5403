// The title store over real NAND folders: TMDs, tickets, listings, shared contents and the region.
#include "ios/ios.h"

#include "support/ios_request.h"
#include "support/title_builders.h"

#include <gtest/gtest.h>

// The game's high word 00010000 and low word 534b5245 are the folder names in the private content
// paths below.
static const uint64_t titles_test_game = 0x00010000534B5245ull;
static const uint64_t titles_test_menu = 0x0000000100000002ull;

// titles_init runs only after NandFixture has made the folders, and titles_shutdown runs before
// they are removed, so the store lives inside the fixture.
class Titles : public NandFixture {
  protected:
    void SetUp() override {
        NandFixture::SetUp();
        titles_init();
    }
    void TearDown() override {
        titles_shutdown();
        NandFixture::TearDown();
    }
};

// Storage holds version 1 with one content, and saves holds version 2 with none. The 484-byte
// result is the zero-content TMD from saves, and version 2 confirms saves was read first.
TEST_F(Titles, TmdIsReadFromTheSavesLayerFirstAndMustBeValid) {
    test_install(storage, titles_test_game, test_tmd(titles_test_game, 0, 1, {{1, 0, 1, 4, 1}}));
    test_install(saves, titles_test_game, test_tmd(titles_test_game, 0, 2, {}));
    uint8_t buffer[TMD_LARGEST_BYTES];
    EXPECT_EQ(titles_tmd(titles_test_game, buffer, sizeof buffer), 484);
    EXPECT_EQ(tmd_title_version(buffer), 2);

    test_bytes truncated = test_tmd(titles_test_menu, 0, 1, {{1, 0, 1, 4, 1}, {2, 1, 1, 4, 2}});
    truncated.pop_back();
    test_install(storage, titles_test_menu, truncated);
    EXPECT_EQ(titles_tmd(titles_test_menu, buffer, sizeof buffer), -1);

    // A file one byte past TMD_LARGEST_BYTES is refused even though the buffer is that large. A
    // title with no TMD at all also gives -1.
    test_bytes overlong = test_tmd(0x0000000100000009ull, 0, 1, {});
    overlong.resize(TMD_LARGEST_BYTES + 1);
    test_install(storage, 0x0000000100000009ull, overlong);
    EXPECT_EQ(titles_tmd(0x0000000100000009ull, buffer, sizeof buffer), -1);
    EXPECT_EQ(titles_tmd(0x00010000DEADBEEFull, buffer, sizeof buffer), -1);

    // Start-up's IOS revision comes from the same TMD.
    uint16_t version = 0;
    EXPECT_TRUE(es_title_version(titles_test_game, &version));
    EXPECT_EQ(version, 2);
    // The menu's only TMD is the truncated one, so its version can't be read either.
    EXPECT_FALSE(es_title_version(titles_test_menu, &version));
}

TEST_F(Titles, TicketsFilesMustHoldWholeTickets) {
    static const struct {
        const char *name;
        size_t bytes;
        int64_t length;
    } cases[] = {
        {"two tickets", 1352, 1352},
        {"1000 bytes", 1000, -1},
        {"empty", 0, -1},
        {"seventeen tickets, more than the buffer", 17 * 676, -1},
    };
    // The buffer holds 16 tickets, or 10816 bytes. A file of 17 whole tickets (11492 bytes) is
    // refused although its length is a valid multiple.
    uint8_t buffer[16 * 676];
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case overwrites the same file with bytes of 7, because only its length is judged.
        test_put_file(storage, test_ticket_path(titles_test_game), test_bytes(c.bytes, 7));
        EXPECT_EQ(titles_tickets(titles_test_game, buffer, sizeof buffer), c.length);
    }
}

TEST_F(Titles, ListingsAreSortedUniqueAndSkipWhatIsNotATitle) {
    // The game is in both layers but is listed once. 0x0000000100000001 has a TMD and no ticket,
    // so it is installed but not owned.
    test_install(saves, titles_test_game, test_tmd(titles_test_game, 0, 1, {}), {test_ticket(1)});
    test_install(storage, titles_test_game, test_tmd(titles_test_game, 0, 1, {}), {test_ticket(1)});
    test_install(storage, titles_test_menu, test_tmd(titles_test_menu, 0, 1, {}), {test_ticket(2)});
    test_install(storage, 0x0000000100000001ull, test_tmd(0x0000000100000001ull, 0, 1, {}));
    test_make_folders(storage + "/title/00010000/00000099/content"); // no TMD: not installed
    test_make_folders(storage + "/title/0001000g/00000001/content"); // not hexadecimal
    test_make_folders(storage + "/title/00010000/.hidden");
    test_put_file(storage, "/title/00010000/0000000A1/content/title.tmd", test_tmd(1, 0, 1, {})); // 9 digits
    test_put_file(storage, "/ticket/00010000/00000077.tikx", test_ticket(3)); // not ".tik"
    test_put_file(storage, "/ticket/00010000/00000078.tik", test_ticket(3));

    uint64_t list[8];
    // The ids come back in ascending order, so the game sorts last by its larger high word.
    ASSERT_EQ(titles_installed(list, 8), 3u);
    EXPECT_EQ(list[0], 0x0000000100000001ull);
    EXPECT_EQ(list[1], titles_test_menu);
    EXPECT_EQ(list[2], titles_test_game);
    EXPECT_EQ(titles_installed(list, 2), 2u); // a full list takes no more

    // The owned list is built from ticket files. 00000078.tik under 00010000 yields
    // 0x0001000000000078 with no TMD behind it, while the .tikx file is skipped.
    ASSERT_EQ(titles_owned(list, 8), 3u);
    EXPECT_EQ(list[0], titles_test_menu);
    EXPECT_EQ(list[1], 0x0001000000000078ull);
    EXPECT_EQ(list[2], titles_test_game);
}

TEST_F(Titles, ContentPathsForPrivateAndSharedContents) {
    // Hash 5 is listed first under "0000000x" and then under "00000003". Hash 6 appears only under
    // "../../x", hash 7 under "00000004", and hash 8 nowhere.
    test_put_file(storage, "/shared1/content.map",
                  test_content_map({{"0000000x", 5}, {"../../x", 6}, {"00000003", 5}, {"00000004", 7}}));
    test_put_file(storage, "/shared1/00000003.app", {1});
    test_put_file(storage, test_content_path(titles_test_game, 0x21), {1});
    // The records are {id, index, type, size, hash}. Type 1 resolves by id in the title's own
    // content folder, and type 0x8001 resolves by hash through shared1/content.map.
    static const struct {
        const char *name;
        tmd_content_record content;
        uint32_t hash_seed;
        const char *path;
        bool found;
    } cases[] = {
        {"private, present", {0x21, 0, 1, 1, nullptr}, 0, "/title/00010000/534b5245/content/00000021.app", true},
        {"private, absent", {0x22, 1, 1, 1, nullptr}, 0, "/title/00010000/534b5245/content/00000022.app", false},
        {"shared: the first entry with a file name", {0x99, 2, 0x8001, 1, nullptr}, 5, "/shared1/00000003.app", true},
        {"shared: a name that can't be a file", {0x99, 2, 0x8001, 1, nullptr}, 6, "", false},
        {"shared: in the map, not in storage", {0x99, 2, 0x8001, 1, nullptr}, 7, "/shared1/00000004.app", false},
        {"shared: hash not in the map", {0x99, 2, 0x8001, 1, nullptr}, 8, "", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test_bytes hash = test_hash(c.hash_seed);
        tmd_content_record content = c.content;
        content.hash = hash.data();
        // The buffer starts as "unchanged" so each case shows what gets written. A private or
        // mapped path is written even when its file is absent, while a hash with no usable name
        // empties the buffer.
        char path[TITLES_PATH_BYTES] = "unchanged";
        EXPECT_EQ(titles_content_path(titles_test_game, &content, path, sizeof path), c.found);
        EXPECT_STREQ(path, c.path);
    }
}

// A content.map longer than TITLES_MAP_LIMIT fails the lookup without being kept, so the next call
// reads the corrected file.
TEST_F(Titles, SharedMapIsReadAgainUntilItCanBeRead) {
    test_bytes hash = test_hash(5);
    tmd_content_record content = {1, 0, 0x8001, 1, hash.data()};
    char path[TITLES_PATH_BYTES];
    test_put_file(storage, "/shared1/content.map", test_bytes(TITLES_MAP_LIMIT + 28, '0')); // too long
    EXPECT_FALSE(titles_content_path(1, &content, path, sizeof path));
    test_put_file(storage, "/shared1/content.map", test_content_map({{"0000000a", 5}}));
    test_put_file(storage, "/shared1/0000000a.app", {1});
    EXPECT_TRUE(titles_content_path(1, &content, path, sizeof path));
    // Once read, the map is kept: a later change of the file isn't seen.
    test_put_file(storage, "/shared1/content.map", test_content_map({}));
    EXPECT_TRUE(titles_content_path(1, &content, path, sizeof path));
}

// The callback keeps its answer in a static pointer. A null name stores out as the value, and a
// lookup answers only "GAME" and fails while no value is set.
static bool titles_test_settings(const char *name, char *out, size_t capacity) {
    static const char *value = nullptr;
    if (!name) { // the test sets the value through a null name
        value = out;
        return true;
    }
    if (strcmp(name, "GAME") != 0 || !value)
        return false;
    snprintf(out, capacity, "%s", value);
    return true;
}

TEST_F(Titles, RegionFromTheGameSetting) {
    static const struct {
        const char *game;
        bool known;
        uint32_t region;
    } cases[] = {
        {"JP", true, 0}, {"US", true, 1}, {"EU", true, 2}, {"KR", true, 4}, {"CN", false, 0}, {"", false, 0}, {nullptr, false, 0},
    };
    // Through this callback JP, US, EU and KR give regions 0, 1, 2 and 4. CN, an empty value or no
    // value leave the region unknown.
    titles_use_settings(titles_test_settings);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.game ? c.game : "no setting");
        (void)titles_test_settings(nullptr, (char *)c.game, 0);
        uint32_t region = 99;
        EXPECT_EQ(titles_console_region(&region), c.known);
        if (c.known) {
            EXPECT_EQ(region, c.region);
        }
    }
    // With no callback installed, the region can't be found at all.
    titles_use_settings(nullptr);
    uint32_t region;
    EXPECT_FALSE(titles_console_region(&region));
}
