// The disc drive: packed game files and extracted folders, reads by disc offset, the raw area,
// ticket, TMD, shaders and native code.
#include "runtime/runtime.h"
#include "support/disc_builder.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/time.h>

// Fixture that gives each test its own scratch folder and a freshly initialised drive, so no disc
// or piece count carries over from one test to the next.
class Drive : public ::testing::Test {
  protected:
    std::string root;

    void SetUp() override {
        root = test_make_folder();
        drive_init();
    }
    void TearDown() override {
        // The drive is shut down before the folder is removed, because the images it was given
        // live in that folder.
        drive_shutdown();
        test_remove_folder(root);
    }

    // Writes a packed file and inserts it; the drive's answer.
    int insert(const std::string &bytes, const char *name = "game.skd") {
        // The image is written under `root`. A failed write is only reported by EXPECT_TRUE, so
        // the insert is still tried. Tests compare the result with 1 for an accepted disc and 0
        // for a refused one.
        std::string path = root + "/" + name;
        EXPECT_TRUE(test_write(path, bytes));
        return drive_insert(path.c_str());
    }

    std::string read(uint64_t offset, size_t length) {
        // The buffer starts as '?' so that any byte the drive fails to fill shows up in a
        // comparison. The "<failed>" result can't be confused with the empty string a zero-length
        // read returns.
        std::string bytes(length, '?');
        return drive_read(offset, length, bytes.data()) ? bytes : "<failed>";
    }
};

// Passing false asks for a Wii header; the GameCube test below passes true, and drive_is_gamecube
// then holds.
static std::string drive_test_wii_header(void) { return test_disc_header(false, 0x10000, 0x20000, 12); }

TEST_F(Drive, ReadsSpanPiecesAndTheGapsBetweenThem) {
    // The pieces are listed out of offset order, and every read below must still find each one by
    // its disc offset.
    ASSERT_EQ(insert(test_pack({
                  {DRIVE_ENTRY_PIECE, 0x1300, std::string(0x100, 'B'), ""},
                  {DRIVE_ENTRY_PIECE, 0, drive_test_wii_header(), ""},
                  {DRIVE_ENTRY_PIECE, 0x1000, std::string(0x100, 'A'), ""},
              })),
              1);
    EXPECT_TRUE(drive_has_disc());
    EXPECT_FALSE(drive_is_gamecube());
    EXPECT_EQ(drive_piece_count(), 3u);
    // Worked read: 0x10F0..0x1310 takes the last 0x10 bytes of A (which ends at 0x1100), then the
    // 0x200-byte gap up to 0x1300 as zeros, then the first 0x10 bytes of B.
    EXPECT_EQ(read(0x10F0, 0x220), std::string(0x10, 'A') + std::string(0x200, '\0') + std::string(0x10, 'B'));
    // B ends at 0x1400, so the second half of this read lies past the last piece and comes back as
    // zeros rather than failing.
    EXPECT_EQ(read(0x13F0, 0x20), std::string(0x10, 'B') + std::string(0x10, '\0'));
    EXPECT_EQ(read(0x1000, 0), "");
    // The end of this range wraps past UINT64_MAX, so the read must fail instead of wrapping
    // around to offset 0.
    EXPECT_EQ(read(UINT64_MAX - 4, 16), "<failed>");

    testing::internal::CaptureStderr();
    EXPECT_EQ(read(0x1100, 0x200), std::string(0x200, '\0'));
    EXPECT_EQ(read(0x1100, 0x1FF), std::string(0x1FF, '\0'));
    // Both reads lie wholly in the gap, yet only one line is expected. The exact 0x200-byte read
    // logs its length and offset in hex without a prefix, and the read one byte shorter adds
    // nothing.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "drive: read of 200 bytes at 1100 is in no file (given as zeros)\n");

    drive_eject();
    EXPECT_FALSE(drive_has_disc());
    // With no disc inserted, reads fail outright instead of returning zeros.
    EXPECT_EQ(read(0, 4), "<failed>");
}

TEST_F(Drive, HostileImagesAreRefusedAndLeaveTheDriveEmpty) {
    std::string good = test_pack({{DRIVE_ENTRY_PIECE, 0, drive_test_wii_header(), ""}});
    // Builds a copy of the good image with one little-endian field overwritten: 4 bytes when
    // `bytes` is 4, otherwise 8.
    auto patched = [&](size_t at, uint64_t value, int bytes) {
        std::string copy = good;
        bytes == 4 ? test_put_le32(&copy, at, (uint32_t)value) : test_put_le64(&copy, at, value);
        return copy;
    };
    // The native entry's name field is 32 'x' bytes, which leaves no room for a terminating NUL.
    std::string no_nul = test_pack({{DRIVE_ENTRY_PIECE, 0, drive_test_wii_header(), ""},
                                    {DRIVE_ENTRY_NATIVE, 0, "lib", std::string(32, 'x')}});
    // The second piece starts at 0x400, inside the bytes of the header piece at offset 0.
    std::string overlapping = test_pack({{DRIVE_ENTRY_PIECE, 0, drive_test_wii_header(), ""},
                                         {DRIVE_ENTRY_PIECE, 0x400, "overlaps the header", ""}});
    std::string too_many = good;
    // The entry count sits at byte 12 of the image; setting it one past DRIVE_PIECES_LIMIT must be
    // refused with the limit's own message.
    test_put_le32(&too_many, 12, DRIVE_PIECES_LIMIT + 1);
    const char *unreadable = "isn't a readable disc image\n";
    struct {
        const char *name;
        std::string bytes;
        const char *message;
    } cases[] = {
        {"empty", "", unreadable},
        {"wrong magic", "SKERDISK" + good.substr(8), unreadable},
        {"version 2", patched(8, 2, 4), "is a disc image of version 2, and this console reads version 1\n"},
        {"table past the end", patched(16, good.size() - 32, 8), unreadable},
        {"table offset wraps", patched(16, UINT64_MAX - 8, 8), unreadable},
        {"data past the end", patched(64 + 24, good.size(), 8), unreadable},
        {"data offset wraps", patched(64 + 16, UINT64_MAX - 0x10, 8), unreadable},
        {"partition offset wraps", patched(64 + 8, UINT64_MAX - 0x10, 8), unreadable},
        {"native name without NUL", no_nul, unreadable},
        {"overlapping pieces", overlapping, unreadable},
        {"more entries than pieces", too_many, "the disc has more than 16384 files\n"},
    };
    // For every case the insert must return 0, print the case's message, and leave no disc and
    // zero pieces. The table offset is at byte 16, and the first entry at byte 64 holds the
    // partition offset at +8, the data offset at +16 and the length at +24.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testing::internal::CaptureStderr();
        EXPECT_EQ(insert(c.bytes), 0);
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find(c.message), std::string::npos) << said;
        EXPECT_FALSE(drive_has_disc());
        EXPECT_EQ(drive_piece_count(), 0u);
    }
    testing::internal::CaptureStderr();
    // A version-2 image prints both the version line and the generic unreadable line.
    EXPECT_EQ(insert(patched(8, 2, 4)), 0);
    std::string both = testing::internal::GetCapturedStderr();
    EXPECT_NE(both.find("version 2"), std::string::npos);
    EXPECT_NE(both.find(unreadable), std::string::npos);
}

TEST_F(Drive, ShadersLargerThan64MiBAreRefused) {
    std::string image = test_pack({{DRIVE_ENTRY_PIECE, 0, drive_test_wii_header(), ""}, {DRIVE_ENTRY_SHADERS, 0, "s", ""}});
    size_t entry = DRIVE_IMAGE_HEADER_BYTES + DRIVE_IMAGE_ENTRY_BYTES;
    test_put_le64(&image, entry + 16, 0);
    // The shaders entry gets offset 0 and a length one byte over the limit. Once the file is
    // stretched to limit+2 bytes, only the size limit can reject it.
    test_put_le64(&image, entry + 24, DRIVE_SHADERS_LIMIT + 1ull);
    std::string path = root + "/big.skd";
    ASSERT_TRUE(test_write(path, image));
    ASSERT_EQ(truncate(path.c_str(), DRIVE_SHADERS_LIMIT + 2ll), 0); // sparse: the range lies inside the file
    testing::internal::CaptureStderr();
    EXPECT_EQ(drive_insert(path.c_str()), 0);
    // Stderr is captured only to keep the refusal message out of the test output.
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(drive_has_disc());
}

TEST_F(Drive, TicketTmdAndShadersFromAnImage) {
    ASSERT_EQ(insert(test_pack({{DRIVE_ENTRY_PIECE, 0, drive_test_wii_header(), ""},
                                {DRIVE_ENTRY_TICKET, 0, "ticket!", ""},
                                {DRIVE_ENTRY_TMD, 0, "the tmd", ""},
                                {DRIVE_ENTRY_SHADERS, 0, "shader bytes", ""},
                                {DRIVE_ENTRY_IGNORED, 0, "ignored", ""},
                                {99, 0, "unknown", ""}})),
              1);
    char buffer[64] = {};
    // The ticket holds 7 bytes, but with a 4-byte buffer only 4 are copied and 4 is returned. The
    // returned count is clipped to the buffer.
    EXPECT_EQ(drive_ticket(buffer, 4), 4u);
    EXPECT_EQ(std::string(buffer, 4), "tick");
    EXPECT_EQ(drive_tmd(buffer, sizeof buffer), 7u);
    EXPECT_EQ(std::string(buffer, 7), "the tmd");
    size_t size = 0;
    // The shaders come back as a heap block whose size is written through the pointer; the caller
    // frees it. The ignored entry and the unknown type 99 don't stop the insert.
    uint8_t *shaders = drive_shaders(&size);
    ASSERT_NE(shaders, nullptr);
    EXPECT_EQ(std::string((char *)shaders, size), "shader bytes");
    free(shaders);
}

TEST_F(Drive, RawAreaOfWiiAndGameCubeDiscs) {
    std::string region(32, 'R');
    ASSERT_EQ(insert(test_pack({{DRIVE_ENTRY_PIECE, 0, drive_test_wii_header(), ""},
                                {DRIVE_ENTRY_RAW, 0, "HEADER", ""},
                                {DRIVE_ENTRY_RAW, 0x4E000, region, ""},
                                {DRIVE_ENTRY_RAW, 0x4FFF0, std::string(64, 'C'), ""}})), // clipped at the end
              1);
    uint8_t raw[DRIVE_RAW_BYTES];
    // The whole raw area is read in one call and assembled from the RAW entries.
    ASSERT_EQ(drive_read_raw(0, sizeof raw, raw), 1);
    EXPECT_EQ(std::string((char *)raw, 6), "HEADER");
    EXPECT_EQ(std::string((char *)raw + 0x4E000, 32), region);
    EXPECT_EQ(read_be32(raw + 0x40000), 1u);
    EXPECT_EQ(read_be32(raw + 0x40004), 0x00010008u);
    EXPECT_EQ(read_be32(raw + 0x40020), 0x03E00000u);
    // The clipped 'C' entry covers this word, yet a different value is expected. The drive
    // therefore writes the last word itself, after laying out the RAW entries.
    EXPECT_EQ(read_be32(raw + 0x4FFFC), 0xC3F81A8Eu);
    // A range that runs past the raw area's end is refused, and so is one whose end wraps.
    EXPECT_EQ(drive_read_raw(0x4FFFF, 2, raw), 0);
    EXPECT_EQ(drive_read_raw(UINT64_MAX, 2, raw), 0);

    std::string gamecube = test_disc_header(true, 0x10000, 0x20000, 12);
    // Inserting a second image replaces the first without an eject. For a GameCube disc, the raw
    // area is read from the disc pieces themselves.
    ASSERT_EQ(insert(test_pack({{DRIVE_ENTRY_PIECE, 0, gamecube, ""}, {DRIVE_ENTRY_PIECE, 0x40000, "deep", ""}}), "gc.skd"), 1);
    EXPECT_TRUE(drive_is_gamecube());
    ASSERT_EQ(drive_read_raw(0, sizeof raw, raw), 1);
    EXPECT_EQ(std::string((char *)raw, gamecube.size()), gamecube);
    EXPECT_EQ(std::string((char *)raw + 0x40000, 4), "deep");
}

TEST_F(Drive, NativeCodeIsUnpackedOnceForThisPlatform) {
    std::string library = "pretend this is a title library";
    // Two native entries for different platforms; the assertions expect the linux-x86_64 one to be
    // chosen.
    ASSERT_EQ(insert(test_pack({{DRIVE_ENTRY_PIECE, 0, drive_test_wii_header(), ""},
                                {DRIVE_ENTRY_NATIVE, 0, "windows bytes", "windows-x86_64"},
                                {DRIVE_ENTRY_NATIVE, 0, library, "linux-x86_64"}})),
              1);
    std::string cache = root + "/cache/native";
    char path[4096];
    ASSERT_EQ(drive_native(cache.c_str(), path, sizeof path), 1);
    char expected[128];
    // The unpacked file is named after title_check of the library bytes, as 16 hex digits followed
    // by ".so".
    snprintf(expected, sizeof expected, "/%016llx.so",
             (unsigned long long)title_check((const uint8_t *)library.data(), library.size()));
    EXPECT_EQ(std::string(path), cache + expected);
    EXPECT_EQ(test_read(path), library);
    // No file under the ".partial" name may be left behind after unpacking.
    EXPECT_FALSE(test_exists(std::string(path) + ".partial"));

    // Unpacking again reuses the file: its time stamp stays.
    struct timeval old_times[2] = {{1000000, 0}, {1000000, 0}};
    // The file's modification time is set far in the past. If a second unpack rewrote the file,
    // that time stamp would change.
    ASSERT_EQ(utimes(path, old_times), 0);
    char again[4096];
    ASSERT_EQ(drive_native(cache.c_str(), again, sizeof again), 1);
    struct stat info;
    ASSERT_EQ(stat(again, &info), 0);
    EXPECT_EQ(info.st_mtime, 1000000);
    EXPECT_EQ(drive_native(cache.c_str(), again, 8), 0); // the path doesn't fit

    ASSERT_EQ(insert(test_pack({{DRIVE_ENTRY_PIECE, 0, drive_test_wii_header(), ""},
                                {DRIVE_ENTRY_NATIVE, 0, "windows bytes", "windows-x86_64"}}), "other.skd"),
              1);
    // An image with no native code for this platform gives 0.
    EXPECT_EQ(drive_native(cache.c_str(), again, sizeof again), 0);
}

TEST_F(Drive, ExtractedFoldersOfBothConsoles) {
    for (bool gamecube : {false, true}) {
        SCOPED_TRACE(gamecube ? "GameCube" : "Wii");
        std::string folder = root + (gamecube ? "/gc" : "/wii");
        // Builds an extracted disc under `folder` and returns the path that is handed to
        // drive_insert.
        std::string sys = test_disc_folder(folder, gamecube);
        test_write_making(folder + "/disc/ticket.bin", "folder ticket");
        testing::internal::CaptureStderr();
        ASSERT_EQ(drive_insert(sys.c_str()), 1);
        EXPECT_NE(testing::internal::GetCapturedStderr().find(gamecube ? ", a GameCube disc, 5 pieces" : ", 5 pieces"),
                  std::string::npos);
        EXPECT_EQ(drive_is_gamecube(), gamecube);
        EXPECT_EQ(read(0x30000, 5), "apple");
        EXPECT_EQ(read(0x30100, 6), "banana");
        EXPECT_EQ(read(0x10000, 4), "DDDD");
        char buffer[32] = {};
        // 13 is the length of "folder ticket". The folder has no TMD file, so 0 bytes come back
        // for it.
        EXPECT_EQ(drive_ticket(buffer, sizeof buffer), 13u);
        EXPECT_EQ(drive_tmd(buffer, sizeof buffer), 0u);
        uint8_t raw[16];
        ASSERT_EQ(drive_read_raw(0x40000, 8, raw), 1);
        EXPECT_EQ(read_be32(raw), gamecube ? 0u : 1u); // a Wii disc gets its partition table
    }
}

TEST_F(Drive, BrokenFoldersAreRefused) {
    std::string sys = test_disc_folder(root, false);
    // The good table and header are kept so that each case breaks exactly one thing and both files
    // are restored afterwards.
    std::string table = test_read(sys + "/fst.bin");
    struct {
        const char *name;
        std::string file, bytes;
    } cases[] = {
        {"a name that climbs", "fst.bin", test_fst({{false, "..", 0x30000 >> 2, 5}})},
        {"a name with a slash", "fst.bin", test_fst({{false, "../../etc/passwd", 0x30000 >> 2, 5}})},
        {"a folder that ends past the table", "fst.bin", test_fst({{true, "dir", 0, 9}})},
        {"a name offset past the strings", "fst.bin", table.substr(0, 12) + std::string("\0\xff\xff\xff", 4) + table.substr(16)},
        {"a missing file", "fst.bin", test_fst({{false, "none.txt", 0x30000 >> 2, 5}})},
        {"a short header", "boot.bin", std::string(0x400, 'x')},
        {"overlapping files", "fst.bin", test_fst({{false, "a.txt", 0x30000 >> 2, 5}, {false, "a.txt", (0x30000 >> 2) + 1, 5}})},
    };
    std::string header = test_read(sys + "/boot.bin");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(test_write(sys + "/" + c.file, c.bytes));
        testing::internal::CaptureStderr();
        EXPECT_EQ(drive_insert(sys.c_str()), 0);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("isn't an extracted disc\n"), std::string::npos);
        EXPECT_FALSE(drive_has_disc());
        ASSERT_TRUE(test_write(sys + "/boot.bin", header));
        ASSERT_TRUE(test_write(sys + "/fst.bin", table));
    }
    // A header whose first word is 0 stands for no disc at all.
    ASSERT_TRUE(test_write(sys + "/boot.bin", std::string(4, '\0') + header.substr(4)));
    // A header whose first word is 0 makes the insert succeed while leaving the drive empty.
    EXPECT_EQ(drive_insert(sys.c_str()), 1);
    EXPECT_FALSE(drive_has_disc());
    testing::internal::CaptureStderr();
    EXPECT_EQ(drive_insert((root + "/nothing").c_str()), 0);
    // A path that doesn't exist is refused with the system's error text.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("No such file or directory"), std::string::npos);
}
