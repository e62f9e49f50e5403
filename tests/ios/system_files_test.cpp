// First-boot system files: which files are made, and their contents read back by parsers written
// here from the formats' own rules (not from the writer).
#include "support/ios_request.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>

class SystemFiles : public NandFixture {
  protected:
    // system_files_make's stderr is returned, so tests can count the files made.
    std::string made_log(void) {
        testing::internal::CaptureStderr();
        system_files_make();
        return testing::internal::GetCapturedStderr();
    }
    // `path` is appended to the saves folder, so it must begin with a slash.
    std::string saved(const char *path) { return test_read(saves + path); }
};

// These are the eleven files a first run makes, with their exact byte sizes. Both the first test's
// loop and its count of log lines use this table.
static const std::map<std::string, size_t> system_files_sizes = {
    {"/shared2/sys/SYSCONF", 16384},
    {"/shared2/wc24/nwc24msg.cfg", 1024},
    {"/shared2/wc24/nwc24msg.cbk", 1024},
    {"/shared2/wc24/nwc24fl.bin", 32864},
    {"/shared2/wc24/nwc24fls.bin", 12800},
    {"/shared2/wc24/nwc24dl.bin", 63488},
    {"/shared2/wc24/mbox/wc24send.ctl", 16384},
    {"/shared2/wc24/mbox/wc24recv.ctl", 32768},
    {"/shared2/wc24/mbox/wc24send.mbx", 2097152},
    {"/shared2/wc24/mbox/wc24recv.mbx", 7340032},
    {"/shared2/menu/FaceLib/RFL_DB.dat", 779968},
};

static uint32_t be32(const std::string &bytes, size_t at) { return read_be32((const uint8_t *)bytes.data() + at); }
static uint16_t be16(const std::string &bytes, size_t at) { return read_be16((const uint8_t *)bytes.data() + at); }
// FAT fields are little-endian, unlike the big-endian headers read by be32 and be16.
static uint16_t le16(const std::string &bytes, size_t at) { return (uint16_t)((uint8_t)bytes[at] | (uint8_t)bytes[at + 1] << 8); }

// The function counts occurrences of `text` rather than lines. Each search resumes one byte past
// the previous match.
static size_t system_files_count_lines(const std::string &log, const std::string &text) {
    size_t count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
        count++;
    return count;
}

TEST_F(SystemFiles, EmptySavesGetElevenFilesAndASecondRunWritesNothing) {
    std::string log = made_log();
    for (const auto &[path, size] : system_files_sizes) {
        SCOPED_TRACE(path);
        EXPECT_EQ(saved(path.c_str()).size(), size);
        EXPECT_NE(log.find("storage: made a new " + path + ", as the Wii Menu does when a Wii first starts\n"), std::string::npos);
    }
    EXPECT_EQ(system_files_count_lines(log, "storage: made a new "), 11u);
    // Nothing is made in storage. All eleven files and a tmp folder are made in saves.
    EXPECT_EQ(test_digest(storage), "");
    std::string after_first = test_digest(saves);
    EXPECT_NE(after_first.find("d tmp\n"), std::string::npos);

    // The second run finds every file present, logs nothing and leaves the saves digest identical.
    EXPECT_EQ(made_log(), "");
    EXPECT_EQ(test_digest(saves), after_first);
}

TEST_F(SystemFiles, StorageThatHasSysconfGetsTheOtherTen) {
    // A SYSCONF in storage counts as present, so it is not made in saves, and only the other ten
    // files are.
    in_storage("/shared2/sys/SYSCONF", std::string(16384, 'S'));
    std::string log = made_log();
    EXPECT_EQ(system_files_count_lines(log, "storage: made a new "), 10u);
    EXPECT_FALSE(test_exists(saves + "/shared2/sys/SYSCONF"));
    EXPECT_EQ(saved("/shared2/wc24/nwc24msg.cfg").size(), 1024u);
}

TEST_F(SystemFiles, NothingWithTheSwitchSet) {
    setenv("SKERRY_NO_SYSTEM_FILES", "1", 1);
    EXPECT_EQ(made_log(), "");
    // The switch is unset right after the run so that it cannot reach later tests.
    unsetenv("SKERRY_NO_SYSTEM_FILES");
    EXPECT_EQ(test_digest(saves), "");
}

// Walks SYSCONF's items by their own headers and checks the table of the freshly set-up console.
TEST_F(SystemFiles, SysconfItemsWalkAndReadBackThroughTheSettingLookup) {
    (void)made_log();
    std::string sysconf = saved("/shared2/sys/SYSCONF");
    ASSERT_EQ(sysconf.size(), 16384u);
    EXPECT_EQ(sysconf.substr(0, 4), "SCv0");
    EXPECT_EQ(sysconf.substr(16380), "SCed");
    // The big-endian word at 4 is the item count, 27.
    ASSERT_EQ(be16(sysconf, 4), 27);
    static const struct {
        const char *name;
        int type;
        size_t length;
    } items[27] = {{"BT.DINF", 1, 1121}, {"BT.CDIF", 1, 517}, {"BT.SENS", 5, 4},   {"BT.BAR", 3, 1},    {"BT.SPKV", 3, 1},
                   {"BT.MOT", 3, 1},     {"IPL.NIK", 2, 22},  {"IPL.LNG", 3, 1},   {"IPL.SADR", 1, 4104}, {"IPL.PC", 2, 74},
                   {"IPL.CB", 5, 4},     {"IPL.AR", 3, 1},    {"IPL.SSV", 3, 1},   {"IPL.CD", 7, 1},    {"IPL.CD2", 7, 1},
                   {"IPL.EULA", 7, 1},   {"IPL.UPT", 3, 1},   {"IPL.PGS", 3, 1},   {"IPL.E60", 3, 1},   {"IPL.DH", 3, 1},
                   {"IPL.INC", 5, 4},    {"IPL.FRC", 5, 4},   {"IPL.IDL", 2, 2},   {"NET.WCFG", 5, 4},  {"NET.CTPC", 5, 4},
                   {"WWW.RST", 3, 1},    {"MPLS.MOVIE", 7, 1}};
    // The offset table starts at byte 6 with 2 bytes per entry, and it holds 28 entries. The last
    // entry is the end offset. The table therefore ends at 6 + 56 = 62, where the first item
    // begins.
    size_t at = 62;
    std::map<std::string, size_t> value_at;
    for (int i = 0; i < 27; i++) {
        SCOPED_TRACE(items[i].name);
        ASSERT_EQ(be16(sysconf, 6 + 2 * i), at);
        uint8_t head = (uint8_t)sysconf[at];
        // The head byte's top 3 bits are the type, and its low 5 bits are the name length minus
        // one. For example, "BT.DINF" has 7 characters, so its low bits hold 6.
        size_t name_length = (head & 31) + 1;
        EXPECT_EQ(head >> 5, items[i].type);
        EXPECT_EQ(sysconf.substr(at + 1, name_length), items[i].name);
        at += 1 + name_length;
        // Type 1 stores its length minus one in 2 big-endian bytes; BT.DINF stores 1120 for 1121.
        // Type 2 stores its length minus one in 1 byte. Other types have the fixed sizes given in
        // the table.
        size_t length = head >> 5 == 1 ? be16(sysconf, at) + 1u : head >> 5 == 2 ? (uint8_t)sysconf[at] + 1u : items[i].length;
        at += head >> 5 == 1 ? 2 : head >> 5 == 2 ? 1 : 0;
        EXPECT_EQ(length, items[i].length);
        value_at[items[i].name] = at;
        at += length;
    }
    // The extra 28th offset must point just past the last item.
    EXPECT_EQ(be16(sysconf, 6 + 2 * 27), at);
    // IPL.NIK begins with 16-bit big-endian characters. Its byte 21 and the first bytes of
    // IPL.SADR and IPL.PC are compared raw.
    EXPECT_EQ(sysconf.substr(value_at["IPL.NIK"], 6), std::string("\0W\0i\0i", 6));
    EXPECT_EQ(sysconf[value_at["IPL.NIK"] + 21], 3);
    EXPECT_EQ(sysconf[value_at["IPL.SADR"]], 0x6C);
    EXPECT_EQ(sysconf.substr(value_at["IPL.PC"], 3), std::string("\0\x04\x14", 3));

    static const struct {
        const char *name;
        uint32_t value;
    } values[] = {{"BT.SENS", 3}, {"BT.BAR", 1}, {"BT.SPKV", 0x58}, {"IPL.LNG", 1}, {"IPL.AR", 1}, {"IPL.CD", 0},
                  {"IPL.EULA", 1}, {"IPL.UPT", 2}, {"IPL.E60", 1}, {"IPL.INC", 8}, {"IPL.FRC", 0x28}, {"NET.WCFG", 1},
                  {"MPLS.MOVIE", 1}};
    for (const auto &c : values) {
        SCOPED_TRACE(c.name);
        uint8_t value[4] = {};
        // The lookup returns the value's size. One-byte values are compared directly and four-byte
        // values as big-endian words.
        size_t size = files_system_setting(c.name, value, sizeof value);
        ASSERT_TRUE(size == 1 || size == 4);
        EXPECT_EQ(size == 1 ? value[0] : read_be32(value), c.value);
    }
}

TEST_F(SystemFiles, WiiConnect24FilesAndTheirSums) {
    (void)made_log();
    std::string settings = saved("/shared2/wc24/nwc24msg.cfg");
    // The settings file and its backup must be byte-identical.
    EXPECT_EQ(settings, saved("/shared2/wc24/nwc24msg.cbk"));
    EXPECT_EQ(settings.substr(0, 4), "WcCf");
    EXPECT_EQ(be32(settings, 4), 8u);
    EXPECT_EQ(settings[24], '@');
    static const struct {
        size_t at;
        const char *scheme, *path;
    } addresses[] = {{156, "https://", "/cgi-bin/account.cgi"}, {284, "http://", "/cgi-bin/check.cgi"},
                     {412, "http://", "/cgi-bin/receive.cgi"},  {540, "http://", "/cgi-bin/delete.cgi"},
                     {668, "http://", "/cgi-bin/send.cgi"}};
    for (const auto &c : addresses) {
        // Each address is a NUL-terminated string at a fixed offset. Only its scheme prefix and
        // path suffix are checked.
        std::string address = settings.c_str() + c.at;
        EXPECT_EQ(address.rfind(c.scheme, 0), 0u) << address;
        EXPECT_EQ(address.substr(address.size() - strlen(c.path)), c.path);
    }
    // The last word is the 32-bit wrapping sum of the 255 big-endian words before it, covering
    // bytes 0 to 1019.
    uint32_t sum = 0;
    for (size_t i = 0; i < 255; i++)
        sum += be32(settings, 4 * i);
    EXPECT_EQ(be32(settings, 1020), sum);

    std::string friends = saved("/shared2/wc24/nwc24fl.bin"), states = saved("/shared2/wc24/nwc24fls.bin");
    std::string downloads = saved("/shared2/wc24/nwc24dl.bin");
    EXPECT_EQ(friends.substr(0, 4) + states.substr(0, 4) + downloads.substr(0, 4), "WcFlWcFsWcDl");
    EXPECT_EQ(be32(friends, 4), 2u);
    EXPECT_EQ(be32(friends, 8), 100u);
    EXPECT_EQ(be32(states, 4), 2u);
    EXPECT_EQ(be32(states, 8), 0x150u);
    EXPECT_EQ(be32(downloads, 4), 1u);
    // Bytes 16-23 of the download list are compared raw.
    EXPECT_EQ(downloads.substr(16, 8), std::string("\0\x20\0\x08\0\x78\0\0", 8));
}

// Each index is made of 128-byte entries, with the first 128 bytes as the header. The word at 12
// counts the remaining entries, for example 16384/128 - 1 = 127. The word at 20 repeats the file
// size, and the word at 36 equals the size of the matching .mbx file.
TEST_F(SystemFiles, MailIndexesChainEveryFreeEntry) {
    (void)made_log();
    static const struct {
        const char *path;
        uint32_t size, mailbox;
    } cases[] = {{"/shared2/wc24/mbox/wc24send.ctl", 16384, 0x200000}, {"/shared2/wc24/mbox/wc24recv.ctl", 32768, 0x700000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        std::string index = saved(c.path);
        EXPECT_EQ(index.substr(0, 4), "WcTf");
        EXPECT_EQ(be32(index, 4), 4u);
        EXPECT_EQ(be32(index, 12), c.size / 128 - 1);
        EXPECT_EQ(be32(index, 20), c.size);
        EXPECT_EQ(be32(index, 24), 1u);
        EXPECT_EQ(be32(index, 28), 128u);
        EXPECT_EQ(be32(index, 36), c.mailbox);
        // Bytes 88-127 hold thirty-nine '0' characters followed by a NUL.
        EXPECT_EQ(index.substr(88, 40), std::string(39, '0') + '\0');
        // The free entries form a chain. The 16-bit link at +14 of each entry points 128 bytes
        // further on, starting at 128, and a zero link ends the chain. Every entry must be
        // reached: 127 for the 16384-byte index.
        uint32_t walked = 1, at = 128;
        while (uint16_t next = be16(index, at + 14)) {
            ASSERT_EQ(next, at + 128);
            at = next, walked++;
        }
        EXPECT_EQ(walked, c.size / 128 - 1);
    }
}

// The standard FAT long-name checksum of a short name.
static uint8_t system_files_test_lfn_sum(const char *name) {
    // Over the 11 bytes of the space-padded short name, the sum is rotated right by one bit and
    // the next byte is added, modulo 256.
    unsigned sum = 0;
    for (int i = 0; i < 11; i++)
        sum = (((sum & 1) ? 0x80 : 0) + (sum >> 1) + (uint8_t)name[i]) & 0xFF;
    return (uint8_t)sum;
}

TEST_F(SystemFiles, MailboxesAreEmptyFatVolumesOfTheRightWidth) {
    (void)made_log();
    static const struct {
        const char *path;
        uint32_t size;
        bool wide;
    } cases[] = {{"/shared2/wc24/mbox/wc24send.mbx", 2097152, false}, {"/shared2/wc24/mbox/wc24recv.mbx", 7340032, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        std::string volume = saved(c.path);
        ASSERT_EQ(volume.size(), c.size);
        EXPECT_EQ(volume.substr(0, 8), std::string("VFF \xFE\xFF\x01\x00", 8));
        EXPECT_EQ(be32(volume, 8), c.size);
        // The 0x20 at 12 matches the 32-byte header after which the first table copy begins.
        EXPECT_EQ(be16(volume, 12), 0x20);
        // The table size is size >> 8 rounded down to an even number: 8192 bytes for the send box
        // and 28672 for the receive box.
        size_t table = (c.size >> 8) & ~1u;
        // A FAT volume's table width follows from its cluster count: 12 bits below 4085 clusters.
        size_t clusters = (c.size - 2 * table - 4128) / 512;
        EXPECT_EQ(clusters >= 4085, c.wide);
        // Both table copies start the same way. They hold reserved entries 0 and 1 and an
        // end-of-chain entry 2 for MB's cluster, packed as 12 bits or stored as 16 bits.
        for (size_t copy = 0; copy < 2; copy++) {
            std::string head = volume.substr(32 + copy * table, 6);
            EXPECT_EQ(head, c.wide ? std::string("\xF0\xFF\xFF\xFF\xFF\xFF", 6) : std::string("\xF0\xFF\xFF\xFF\x0F\0", 6));
        }
        // The root directory follows both tables. Its first entry is a long-name entry, marked by
        // attribute 0x0F at byte 11 and sequence 0x41 as the last and only part. It holds "mb" in
        // UTF-16LE, ends with a zero character and is padded with 0xFFFF. Its byte 13 carries the
        // short name's checksum.
        size_t directory = 32 + 2 * table;
        EXPECT_EQ((uint8_t)volume[directory], 0x41);
        EXPECT_EQ(le16(volume, directory + 1), 'm');
        EXPECT_EQ(le16(volume, directory + 3), 'b');
        EXPECT_EQ(le16(volume, directory + 5), 0);
        EXPECT_EQ(le16(volume, directory + 7), 0xFFFF);
        EXPECT_EQ(le16(volume, directory + 30), 0xFFFF);
        EXPECT_EQ((uint8_t)volume[directory + 11], 0x0F);
        EXPECT_EQ((uint8_t)volume[directory + 13], system_files_test_lfn_sum("MB         "));
        EXPECT_EQ((uint8_t)volume[directory + 13], 0x94);
        // The short entry that follows names MB with the directory attribute 0x10. Its word at 24
        // is compared raw, and its first cluster is 2.
        EXPECT_EQ(volume.substr(directory + 32, 12), std::string("MB         \x10", 12));
        EXPECT_EQ(le16(volume, directory + 32 + 24), 0x3C21);
        EXPECT_EQ(le16(volume, directory + 32 + 26), 2);
        // Cluster 2 starts 4096 bytes past the root directory. It holds "." pointing to cluster 2
        // and ".." pointing to 0, the root, and is all zero after those two entries.
        size_t cluster = directory + 4096;
        EXPECT_EQ(volume.substr(cluster, 12), std::string(".          \x10", 12));
        EXPECT_EQ(le16(volume, cluster + 26), 2);
        EXPECT_EQ(volume.substr(cluster + 32, 12), std::string("..         \x10", 12));
        EXPECT_EQ(le16(volume, cluster + 32 + 26), 0);
        EXPECT_EQ(volume.find_first_not_of('\0', cluster + 64), std::string::npos);
    }
}

// CRC-16/XMODEM by polynomial division, one bit at a time through a wider register.
static uint16_t system_files_test_crc(const std::string &bytes) {
    // The register is kept 17 bits wide. Whenever bit 16 is set after a shift, the 17-bit
    // polynomial 0x11021 is XORed in. The initial value is zero and no bits are reflected.
    uint32_t remainder = 0;
    for (unsigned char c : bytes) {
        for (int bit = 7; bit >= 0; bit--) {
            remainder = remainder << 1 | ((c >> bit) & 1);
            if (remainder & 0x10000)
                remainder ^= 0x11021;
        }
    }
    // Shifting in 16 zero bits pushes the last message bits through the division, so the remainder
    // is the CRC.
    for (int i = 0; i < 16; i++) { // append 16 zero bits
        remainder <<= 1;
        if (remainder & 0x10000)
            remainder ^= 0x11021;
    }
    return (uint16_t)remainder;
}

TEST_F(SystemFiles, MiiDatabaseCarriesItsCrc) {
    EXPECT_EQ(system_files_test_crc("123456789"), 0x31C3); // the CRC's published check value
    // The program's own CRC function must give the same check value as the one here.
    EXPECT_EQ(system_files_crc16((const uint8_t *)"123456789", 9), 0x31C3);
    (void)made_log();
    std::string miis = saved("/shared2/menu/FaceLib/RFL_DB.dat");
    EXPECT_EQ(miis.substr(0, 4), "RNOD");
    EXPECT_EQ((uint8_t)miis[7404], 0x80);
    EXPECT_EQ(miis.substr(7424, 8), "RNHD\xFF\xFF\xFF\xFF");
    EXPECT_EQ(miis.substr(7440, 4), "\x7F\xFF\x7F\xFF");
    EXPECT_EQ(miis.substr(7440 + 999 * 120 + 9 * 12, 4), "\x7F\xFF\x7F\xFF");
    // The big-endian word at 127454 is the CRC of every byte before it.
    EXPECT_EQ(be16(miis, 127454), system_files_test_crc(miis.substr(0, 127454)));
}

// Old contents of tmp, including links to a folder outside, must be removed without following the
// links. The canary outside survives.
TEST_F(SystemFiles, TmpIsEmptiedWithoutFollowingLinks) {
    std::string outside = root + "/outside";
    ASSERT_TRUE(test_write_making(outside + "/canary", "canary"));
    in_saves("/tmp/old/file.bin", "stale");
    ASSERT_EQ(symlink(outside.c_str(), (saves + "/tmp/link").c_str()), 0);
    ASSERT_EQ(symlink(outside.c_str(), (saves + "/tmp/old/deeper").c_str()), 0);
    (void)made_log();
    EXPECT_EQ(test_digest(saves + "/tmp"), "");
    EXPECT_EQ(test_read(outside + "/canary"), "canary");

    // A /tmp that is itself a link: the link goes, what it points at stays.
    ASSERT_EQ(rmdir((saves + "/tmp").c_str()), 0);
    // The saves tmp is replaced by a link to the outside folder. After the run, lstat, which does
    // not follow links, must show a real directory there.
    ASSERT_EQ(symlink(outside.c_str(), (saves + "/tmp").c_str()), 0);
    (void)made_log();
    struct stat info;
    ASSERT_EQ(lstat((saves + "/tmp").c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(test_read(outside + "/canary"), "canary");
}

TEST_F(SystemFiles, ASavesFolderThatResolvesToTheRootIsRecognised) {
    // A normal saves folder is not the root.
    EXPECT_FALSE(system_files_debug_saves_are_root());
    std::string link = root + "/to-root";
    ASSERT_EQ(symlink("/", link.c_str()), 0);
    files_shutdown();
    // Saves is set to a link resolving to "/", with trailing slashes added. It must still be
    // recognised as the root after resolution. files_shutdown comes first so that files_start
    // reads the new variable.
    setenv("SKERRY_SAVES", (link + "//").c_str(), 1);
    files_start(nullptr);
    EXPECT_TRUE(system_files_debug_saves_are_root());
}
