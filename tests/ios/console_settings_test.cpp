// Region settings: the rows, the scramble, which file is written, keys read back, the region that
// ES and the disc device give from them, and the WiiConnect24 user ID.
#include "support/ios_request.h"

#include "console/console.h"
#include "support/disc_builder.h"

// Each test starts with the default key, because the key variable is cleared before
// console_settings_init reads it. Titles are pointed at console_setting so that ES takes the
// console region from these settings, and TearDown undoes the same steps in reverse order.
class ConsoleSettings : public NandFixture {
  protected:
    void SetUp() override {
        NandFixture::SetUp();
        unsetenv("SKERRY_SETTING_KEY");
        console_settings_init();
        titles_use_settings(console_setting);
    }
    void TearDown() override {
        titles_use_settings(nullptr);
        unsetenv("SKERRY_SETTING_KEY");
        console_settings_shutdown();
        NandFixture::TearDown();
    }
    // Runs console_settings_make with stderr captured and returns what it logged; an empty string
    // means it wrote nothing.
    std::string make(uint8_t letter) {
        testing::internal::CaptureStderr();
        console_settings_make(letter);
        return testing::internal::GetCapturedStderr();
    }
    std::string setting(const char *name) {
        char value[64];
        return console_setting(name, value, sizeof value) ? value : "<none>";
    }
    // Reads one byte of IPL.E60 from the system settings file; -1 means the read did not give
    // exactly one byte.
    int e60(void) {
        uint8_t value = 0xEE;
        return files_system_setting("IPL.E60", &value, 1) == 1 ? value : -1;
    }
};

// The unscrambled settings text for a region letter, CONSOLE_SETTINGS_BYTES long; the other tests
// compare scrambled files against it.
static std::string console_settings_plain(uint8_t letter) {
    uint8_t text[CONSOLE_SETTINGS_BYTES];
    EXPECT_TRUE(console_settings_text(letter, text));
    return std::string((const char *)text, sizeof text);
}

// Letter 0 gets the same European rows and IPL.E60 value as 'P'. IPL.E60 is 1 for the PAL row and
// 0 for every NTSC row.
TEST_F(ConsoleSettings, RowsForEachRegion) {
    static const struct {
        uint8_t letter;
        const char *area, *model, *code, *video, *game;
        int e60;
    } cases[] = {
        {'P', "EUR", "RVL-001(EUR)", "LEH", "PAL", "EU", 1},
        {'E', "USA", "RVL-001(USA)", "LU", "NTSC", "US", 0},
        {'J', "JPN", "RVL-001(JPN)", "LJ", "NTSC", "JP", 0},
        {'K', "KOR", "RVL-001(KOR)", "LKH", "NTSC", "KR", 0},
        {0, "EUR", "RVL-001(EUR)", "LEH", "PAL", "EU", 1},
    };
    uint32_t size = 0;
    // A SYSCONF has to exist before make runs, so that make has a file in which to set IPL.E60 for
    // e60 to read.
    uint8_t *sysconf = system_files_build(0, &size);
    ASSERT_TRUE(files_write_whole("/shared2/sys/SYSCONF", sysconf, size));
    free(sysconf);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.area);
        char expected[256];
        snprintf(expected, sizeof expected,
                 "AREA=%s\r\nMODEL=%s\r\nDVD=0\r\nMPCH=0x7FFE\r\nCODE=%s\r\nSERNO=000000000\r\nVIDEO=%s\r\nGAME=%s\r\n", c.area,
                 c.model, c.code, c.video, c.game);
        std::string plain = console_settings_plain(c.letter);
        // The CRLF lines come first and the rest of the buffer is NULs, so the settings text is
        // exactly 256 bytes.
        EXPECT_EQ(plain, expected + std::string(256 - strlen(expected), '\0'));
        std::string log = make(c.letter);
        // Each make logs the area it wrote, which is how a write shows.
        EXPECT_NE(log.find(std::string("storage: setting.txt made for a ") + c.area + " console\n"), std::string::npos) << log;
        EXPECT_EQ(setting("AREA"), c.area);
        EXPECT_EQ(setting("VIDEO"), c.video);
        EXPECT_EQ(setting("MPCH"), "0x7FFE");
        EXPECT_EQ(e60(), c.e60);
    }
}

TEST_F(ConsoleSettings, ScrambleWithATestKeyAndTheDefaultKey) {
    // With key 1 the mask is 1, 2, 4 ... 0x80 for the first eight bytes of every 32, and 0 between.
    uint8_t bytes[40] = {};
    // Scrambling is an XOR with a mask built from the key, so each zero byte shows the mask
    // itself.
    console_settings_scramble(bytes, sizeof bytes, 1);
    const uint8_t expected[8] = {1, 2, 4, 8, 16, 32, 64, 128};
    EXPECT_EQ(memcmp(bytes, expected, 8), 0);
    EXPECT_EQ(memcmp(bytes + 32, expected, 8), 0);
    for (int i = 8; i < 32; i++)
        EXPECT_EQ(bytes[i], 0) << i;

    // With the variable unset the default key is used. Its low byte 0xFA is the first mask byte,
    // just as key 1 gave a first mask byte of 1.
    EXPECT_EQ(console_settings_key(), 0x73B5DBFAu);
    ASSERT_TRUE(make('E').size() > 0);
    uint8_t raw[CONSOLE_SETTINGS_BYTES];
    ASSERT_TRUE(console_settings_raw(raw));
    EXPECT_EQ(raw[0], 'A' ^ 0xFA);
    EXPECT_NE(std::string((const char *)raw, 5), "AREA=");
    // Because the mask is an XOR, scrambling the raw file a second time with the same key gives
    // the plain text back.
    console_settings_scramble(raw, sizeof raw, console_settings_key());
    EXPECT_EQ(std::string((const char *)raw, sizeof raw), console_settings_plain('E'));
}

// console_settings_init reads SKERRY_SETTING_KEY as hex; text that isn't hex falls back to the
// default key.
TEST_F(ConsoleSettings, TheKeyIsASetting) {
    setenv("SKERRY_SETTING_KEY", "1", 1);
    console_settings_init();
    EXPECT_EQ(console_settings_key(), 1u);
    (void)make('J');
    EXPECT_EQ(setting("GAME"), "JP");
    uint8_t raw[CONSOLE_SETTINGS_BYTES];
    ASSERT_TRUE(console_settings_raw(raw));
    EXPECT_EQ(raw[0], 'A' ^ 1);

    setenv("SKERRY_SETTING_KEY", "not hex", 1);
    console_settings_init();
    // Capture starts after init, so the warning naming the bad value is printed when
    // console_settings_key is asked, not by init.
    testing::internal::CaptureStderr();
    EXPECT_EQ(console_settings_key(), 0x73B5DBFAu);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("SKERRY_SETTING_KEY=not hex"), std::string::npos);
}

// make writes the runtime's copy under saves whenever that copy's region differs from the letter.
// A file already in storage wins for reads, and it is neither rewritten nor copied to saves.
TEST_F(ConsoleSettings, StorageFileIsNeverRewrittenAndTheSavesFileFollowsTheDisc) {
    (void)make('E');
    EXPECT_EQ(setting("AREA"), "USA");
    EXPECT_EQ(make('E'), ""); // already right: nothing written
    (void)make('P');
    EXPECT_EQ(setting("AREA"), "EUR"); // the runtime's own file follows the disc

    // Removing the saves title folder drops the copy made above, which leaves only the storage
    // file for lookups.
    test_remove_folder(saves + "/title");
    uint8_t korean[CONSOLE_SETTINGS_BYTES];
    ASSERT_TRUE(console_settings_text('K', korean));
    // The storage file must be scrambled with the current key to be readable, the same way make
    // writes its file.
    console_settings_scramble(korean, sizeof korean, console_settings_key());
    in_storage(CONSOLE_SETTINGS_PATH, std::string((const char *)korean, sizeof korean));
    // The digest shows that storage stays byte for byte the same, even though its KOR file
    // disagrees with the 'E' letter.
    std::string storage_before = test_digest(storage);
    EXPECT_EQ(make('E'), "");
    EXPECT_EQ(setting("AREA"), "KOR");
    EXPECT_FALSE(test_exists(saves + CONSOLE_SETTINGS_PATH));
    EXPECT_EQ(test_digest(storage), storage_before);
}

TEST_F(ConsoleSettings, KeysThatCantBeRead) {
    EXPECT_EQ(setting("AREA"), "<none>"); // no file
    // A file shorter than the settings size yields no keys.
    in_saves(CONSOLE_SETTINGS_PATH, "short");
    EXPECT_EQ(setting("AREA"), "<none>");
    uint8_t text[CONSOLE_SETTINGS_BYTES];
    ASSERT_TRUE(console_settings_text('E', text));
    char small[4];
    // MODEL's value "RVL-001(USA)" needs 13 bytes with its terminator, so the 4-byte buffer fails
    // the lookup rather than getting a cut value.
    EXPECT_FALSE(console_settings_lookup(text, sizeof text, "MODEL", small, sizeof small)); // doesn't fit
    // The name is matched without '=', so passing it with one finds nothing.
    EXPECT_FALSE(console_settings_lookup(text, sizeof text, "AREA=", small, sizeof small));
    EXPECT_FALSE(console_settings_lookup(text, sizeof text, "REA", small, sizeof small)); // a line must begin with it
    // "0" and its terminator need 2 bytes, which fit.
    EXPECT_TRUE(console_settings_lookup(text, sizeof text, "DVD", small, sizeof small));
    EXPECT_STREQ(small, "0");
}

// Settings -> ES's console region -> the region word the disc device reads for the game.
TEST_F(ConsoleSettings, TheDiscDeviceReportsTheRegionOfTheSettings) {
    // A partition entry plus a region-data entry at 0x4E000, read back through the drive and
    // di_read_unencrypted.
    std::string partition = test_disc_header(false, 0x10000, 0x20000, 12);
    partition.resize(0x1000, 0);
    std::string region(0x20, '\0');
    test_put_be32(&region, 0, 1); // the disc says America
    std::string game = root + "/game.skd";
    ASSERT_TRUE(test_write(game, test_pack({{1, 0, partition, ""}, {2, 0x4E000, region, ""}})));
    titles_init();
    drive_eject();
    ASSERT_EQ(drive_insert(game.c_str()), 1);
    static const struct {
        uint8_t letter;
        uint32_t region;
    } cases[] = {{'P', 2}, {'E', 1}, {'J', 0}, {'K', 4}, {0, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.letter);
        (void)make(c.letter);
        uint32_t from_settings = 99;
        ASSERT_TRUE(titles_console_region(&from_settings));
        EXPECT_EQ(from_settings, c.region);
        // Filled with 0xEE so that the check only passes on a word the read actually wrote.
        memset(guest_host(TEST_DATA), 0xEE, 0x20);
        ASSERT_EQ(di_read_unencrypted(0x4E000, 0x20, TEST_DATA), DI_OK);
        // The disc device reports the console's region in place of the disc's stored 1.
        EXPECT_EQ(guest_read32(TEST_DATA), c.region);
    }
    drive_eject();
    titles_shutdown();
}

// CRC-10 (polynomial 0x633, initial value 0) by the bit-serial register: the check of a payload
// is the CRC of its 38 bits.
static uint64_t console_settings_test_crc10(uint64_t payload) {
    uint32_t crc = 0;
    for (int bit = 37; bit >= 0; bit--) {
        // The register's bit 9 XOR the next payload bit decides whether the polynomial is applied;
        // payload bits are taken from bit 37 down to bit 0.
        uint32_t top = (crc >> 9 & 1) ^ (uint32_t)(payload >> bit & 1);
        crc = (crc << 1) & 0x3FF;
        // 0x233 is 0x633 without its bit 10, which the 10-bit mask on the shift has already
        // dropped.
        if (top)
            crc ^= 0x233;
    }
    return crc;
}

TEST(ConsoleSettingsId, CheckBitsAreTheCrc10OfThePayload) {
    // Zero, one, a mixed value and all 38 bits set cover both ends of the payload range.
    for (uint64_t payload : {0ull, 1ull, 0x2ABCDEF012ull, 0x3FFFFFFFFFull})
        EXPECT_EQ(console_settings_id_check(payload), console_settings_test_crc10(payload)) << payload;
}

TEST_F(ConsoleSettings, Wc24UserIdIsMadeOnceAndSealed) {
    uint8_t reply[WC24_USER_ID_REPLY_BYTES];
    // Before the WC24 settings file exists, both the answer and reply word 0 are 0xF0FFFFFF.
    EXPECT_EQ(wc24_request_user_id(reply), (int32_t)0xF0FFFFFF); // no settings file
    EXPECT_EQ(read_be32(reply), 0xF0FFFFFFu);
    uint32_t size = 0;
    // system_files_build(1) gives the 1024-byte WC24 settings file that the user ID is written
    // into.
    uint8_t *settings = system_files_build(1, &size);
    ASSERT_EQ(size, 1024u);
    ASSERT_TRUE(files_make_parents(SYSTEM_FILES_WC24_SETTINGS));
    ASSERT_TRUE(files_write_whole(SYSTEM_FILES_WC24_SETTINGS, settings, size));
    free(settings);
    // With that file present but no region settings, no ID can be made and the answer is -1.
    EXPECT_EQ(wc24_request_user_id(reply), -1); // no region settings yet
    (void)make('E');

    testing::internal::CaptureStderr();
    EXPECT_EQ(wc24_request_user_id(reply), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "wc24: made this console's user ID\n");
    // The reply holds the 64-bit ID in words 1 and 2, and 0x01000000 in word 3.
    uint64_t id = (uint64_t)read_be32(reply + 4) << 32 | read_be32(reply + 8);
    EXPECT_EQ(read_be32(reply + 12), 0x01000000u);
    EXPECT_NE(id, 0u);
    // The ID is 48 bits. Unmixing it with the constant gives 38 payload bits above a 10-bit CRC-10
    // check, since 38 + 10 = 48.
    EXPECT_EQ(id >> 48, 0u);
    uint64_t unmixed = id ^ 0x00005A5AC3C35A5Aull;
    EXPECT_EQ(unmixed & 0x3FF, console_settings_id_check(unmixed >> 10));
    // The ID follows from area, model and a third value; changing any one of them gives another
    // ID.
    EXPECT_EQ(id, console_settings_user_id("USA", "RVL-001(USA)", 0));
    EXPECT_NE(id, console_settings_user_id("USA", "RVL-001(USA)", 1));
    EXPECT_NE(id, console_settings_user_id("EUR", "RVL-001(EUR)", 0));

    // The settings file and its backup are identical. Each holds the ID at bytes 8-15 and
    // 0x01000000 at byte 20, and ends at byte 1020 with the wrapping 32-bit sum of its first 255
    // words.
    std::string file = test_read(saves + SYSTEM_FILES_WC24_SETTINGS);
    EXPECT_EQ(file, test_read(saves + SYSTEM_FILES_WC24_BACKUP));
    const uint8_t *bytes = (const uint8_t *)file.data();
    EXPECT_EQ((uint64_t)read_be32(bytes + 8) << 32 | read_be32(bytes + 12), id);
    EXPECT_EQ(read_be32(bytes + 20), 0x01000000u);
    uint32_t sum = 0;
    for (int i = 0; i < 255; i++)
        sum += read_be32(bytes + 4 * i);
    EXPECT_EQ(read_be32(bytes + 1020), sum);

    // A second request answers -35 but still fills the reply with the same ID.
    EXPECT_EQ(wc24_request_user_id(reply), -35); // already made
    EXPECT_EQ((uint64_t)read_be32(reply + 4) << 32 | read_be32(reply + 8), id);
}
