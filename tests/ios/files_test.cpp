// NAND storage: the two layers, the file cache, descriptors, write-back and system settings.
#include "input/input.h"
#include "support/ios_request.h"

#include <errno.h>
#include <signal.h>
#include <sys/wait.h>

class Files : public NandFixture {};

TEST_F(Files, SavesLayerWinsAndChangesLandOnlyThere) {
    in_storage("/shared2/both.bin", "from storage");
    in_saves("/shared2/both.bin", "from saves");
    in_storage("/shared2/only.bin", "old");
    // The digest of the storage layer is taken before any open, so the last check shows that
    // opening, appending and closing never touched storage.
    std::string storage_before = test_digest(storage);

    // Mode 1 is read-only, 2 write-only and 3 read-write, as the access checks in
    // ReadWriteSeekAndStats show.
    int32_t both = files_open("/shared2/both.bin", 1);
    ASSERT_GE(both, 0);
    // Both layers hold this file, and the saves copy is the one served.
    EXPECT_EQ(test_file_rest(both), "from saves");
    EXPECT_EQ(files_close(both), 0);

    // only.bin exists only in storage, yet a read-write open of it succeeds.
    int32_t only = files_open("/shared2/only.bin", 3);
    ASSERT_GE(only, 0);
    // Whence 2 counts from the end, so offset 0 lands after the 3 bytes of "old".
    EXPECT_EQ(test_file_seek(only, 0, 2), 3);
    EXPECT_EQ(test_file_write(only, " and new"), 8);
    EXPECT_EQ(files_close(only), 0);

    // The close writes the whole file into the saves layer: storage's 3 bytes plus the 8 appended
    // ones, 11 in all.
    EXPECT_EQ(test_read(saves + "/shared2/only.bin"), "old and new");
    EXPECT_EQ(test_digest(storage), storage_before);
    // No .part sibling is left in the saves folder after a successful close.
    EXPECT_FALSE(test_exists(saves + "/shared2/.only.bin.part"));
}

TEST_F(Files, OpenAnswers) {
    in_storage("/title/data/a.bin", "a");
    struct {
        const char *name, *path;
        int32_t expected;
    } cases[] = {
        {"missing", "/title/data/b.bin", IOS_ERROR_NOT_FOUND},
        {"a folder", "/title/data", IOS_ERROR_INVALID},
        {"the root", "/", IOS_ERROR_INVALID},
        {"a climb", "/title/../title/data/a.bin", IOS_ERROR_INVALID},
        {"relative", "title/data/a.bin", IOS_ERROR_INVALID},
        {"our own files", "/.attributes", IOS_ERROR_INVALID},
    };
    // Each bad path is refused before any handle is taken. A missing file is NOT_FOUND; folders,
    // the root, ".." components, relative paths and /.attributes are INVALID.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(files_open(c.path, 3), c.expected);
    }
    std::vector<int32_t> handles;
    // Handles count up from 0, so 32 opens of one file end at handle 31 and the 33rd open gets
    // NO_HANDLE.
    for (int i = 0; i < 32; i++)
        handles.push_back(files_open("/title/data/a.bin", 1));
    EXPECT_EQ(handles.back(), 31);
    EXPECT_EQ(files_open("/title/data/a.bin", 1), IOS_ERROR_NO_HANDLE);
    for (int32_t handle : handles)
        EXPECT_EQ(files_close(handle), 0);
}

TEST_F(Files, HandlesShareOneCachedCopy) {
    in_saves("/tmp/shared.bin", "0123456789");
    // A writer and a reader on one path share one cached copy, so the reader sees the write before
    // any write-back.
    int32_t writer = files_open("/tmp/shared.bin", 2);
    int32_t reader = files_open("/tmp/shared.bin", 1);
    ASSERT_GE(writer, 0);
    ASSERT_GE(reader, 0);
    // Whence 0 counts from the start, so "ab" overwrites "45" at offset 4.
    EXPECT_EQ(test_file_seek(writer, 4, 0), 4);
    EXPECT_EQ(test_file_write(writer, "ab"), 2);
    EXPECT_EQ(test_file_rest(reader), "0123ab6789");
    EXPECT_EQ(test_read(saves + "/tmp/shared.bin"), "0123456789"); // not written back before a close
    // Closing the writer writes the cache back even though the reader still holds the file open.
    EXPECT_EQ(files_close(writer), 0);
    EXPECT_EQ(test_read(saves + "/tmp/shared.bin"), "0123ab6789");
    EXPECT_STREQ(files_name(reader), "/tmp/shared.bin");
    EXPECT_EQ(files_close(reader), 0);
    // After its close, the handle's name reads as an empty string.
    EXPECT_STREQ(files_name(reader), "");
}

TEST_F(Files, ReadWriteSeekAndStats) {
    in_saves("/f.bin", "hello");
    int32_t read_only = files_open("/f.bin", 1);
    int32_t write_only = files_open("/f.bin", 2);
    // Writes through a read-only handle and reads through a write-only one are refused with
    // ACCESS.
    EXPECT_EQ(test_file_write(read_only, "x"), IOS_ERROR_ACCESS);
    EXPECT_EQ(test_file_read(write_only, TEST_DATA, 1), IOS_ERROR_ACCESS);

    struct {
        const char *name;
        int32_t offset;
        uint32_t whence;
        int32_t expected;
    } seeks[] = {
        {"to the end exactly", 5, 0, 5}, {"one past the end", 6, 0, IOS_ERROR_INVALID},
        {"back from here", -2, 1, 3},    {"before the start", -4, 1, IOS_ERROR_INVALID},
        {"from the end", -1, 2, 4},      {"an unknown whence", 0, 3, IOS_ERROR_INVALID},
    };
    // The seeks run in order on one handle. 5 from the start reaches the end of "hello", and -2
    // from there gives 3. -4 from 3 would be -1, so it is refused. -1 from the end gives 4. The
    // refused whence 3 leaves the position at 4, so the rest is "o".
    for (const auto &c : seeks) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(test_file_seek(read_only, c.offset, c.whence), c.expected);
    }
    EXPECT_EQ(test_file_rest(read_only), "o");
    // A read at the end answers 0 bytes rather than an error.
    EXPECT_EQ(test_file_read(read_only, TEST_DATA, 16), 0);

    // Ioctl 11 fills 8 bytes with two 32-bit words. Both are 5 here, for a 5-byte file that has
    // been read to its end.
    test_request(IOS_IOCTL, 11, 0, 0, TEST_OUTPUT, 8);
    EXPECT_EQ(files_request(read_only, IOS_IOCTL, TEST_REQUEST), 0);
    EXPECT_EQ(guest_read32(TEST_OUTPUT), 5u);
    EXPECT_EQ(guest_read32(TEST_OUTPUT + 4), 5u);
    // A 4-byte output can't hold the two words and is refused.
    test_request(IOS_IOCTL, 11, 0, 0, TEST_OUTPUT, 4);
    EXPECT_EQ(files_request(read_only, IOS_IOCTL, TEST_REQUEST), IOS_ERROR_INVALID);
    // Ioctl 12 is refused on a file handle.
    test_request(IOS_IOCTL, 12, 0, 0, TEST_OUTPUT, 8);
    EXPECT_EQ(files_request(read_only, IOS_IOCTL, TEST_REQUEST), IOS_ERROR_INVALID);
    EXPECT_EQ(files_close(read_only), 0);
    EXPECT_EQ(files_close(write_only), 0);
}

TEST_F(Files, BuffersOutsideGuestRamAndWritesPastTheLimitChangeNothing) {
    in_saves("/f.bin", "12345678");
    // Caps a file at 16 bytes, which leaves this 8-byte file 8 bytes of room.
    files_debug_limit(16);
    int32_t handle = files_open("/f.bin", 3);
    // Buffers in hardware space are refused, and so are buffers that straddle or lie past MEM1's
    // end at 0x81800000 (0x817FFFFE + 4 = 0x81800002). A length of 0xFFFFFFFF is refused too. 9
    // bytes at offset 8 would make 17 > 16, so that write gives NO_SPACE.
    struct {
        const char *name;
        uint32_t command, buffer, length;
        int32_t expected;
    } cases[] = {
        {"read into hardware", IOS_READ, 0xCC000000u, 4, IOS_ERROR_INVALID},
        {"read past MEM1's end", IOS_READ, 0x817FFFFEu, 4, IOS_ERROR_INVALID},
        {"write from the gap after MEM1", IOS_WRITE, 0x81800000u, 4, IOS_ERROR_INVALID},
        {"write of 4 GiB - 1", IOS_WRITE, TEST_DATA, 0xFFFFFFFFu, IOS_ERROR_INVALID},
        {"write past the limit", IOS_WRITE, TEST_DATA, 9, IOS_ERROR_NO_SPACE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int32_t at = c.command == IOS_READ ? 0 : 8; // reads need bytes left; writes go at the end
        EXPECT_EQ(test_file_seek(handle, at, 0), at);
        test_request(c.command, c.buffer, c.length, 0, 0, 0);
        EXPECT_EQ(files_request(handle, c.command, TEST_REQUEST), c.expected);
    }
    // The position is still 8, so none of the refused requests moved it.
    EXPECT_EQ(test_file_seek(handle, 0, 1), 8);
    EXPECT_EQ(test_file_rest(handle), ""); // nothing was written
    EXPECT_EQ(test_file_write(handle, "abcdefgh"), 8); // exactly up to the limit
    EXPECT_EQ(files_close(handle), 0);
    // The file is now 8 + 8 = 16 bytes, written whole at the limit.
    EXPECT_EQ(test_read(saves + "/f.bin"), "12345678abcdefgh");
}

// ---- write-back failures ----

static int files_test_failing_step = -1; // 0 open, 1 write, 2 sync, 3 rename

// Each hook fails only at the step chosen in files_test_failing_step, setting errno the way a full
// disk or an I/O error would. Otherwise it passes straight through to nand_posix_ops.
static int files_test_open_at(int folder, const char *name, int flags, mode_t mode) {
    if (files_test_failing_step == 0)
        return errno = ENOSPC, -1;
    return nand_posix_ops.open_at(folder, name, flags, mode);
}
static ssize_t files_test_write(int file, const void *bytes, size_t length) {
    if (files_test_failing_step == 1)
        return errno = ENOSPC, -1;
    return nand_posix_ops.write(file, bytes, length);
}
static int files_test_sync(int file) {
    if (files_test_failing_step == 2)
        return errno = EIO, -1;
    return nand_posix_ops.sync(file);
}
static int files_test_rename_at(int folder, const char *from, const char *to) {
    if (files_test_failing_step == 3)
        return errno = EIO, -1;
    return nand_posix_ops.rename_at(folder, from, to);
}
// Only these four host operations are overridden, and the members not named are left zero.
static const nand_host_ops files_test_failing_ops = {
    .open_at = files_test_open_at,
    .write = files_test_write,
    .sync = files_test_sync,
    .rename_at = files_test_rename_at,
};

TEST_F(Files, FailedWriteBackKeepsTheSaveUntilItLands) {
    nand_use_ops(&files_test_failing_ops);
    // Each pass fails a different step of the write-back (open, write, sync or rename) and expects
    // the same outcome.
    for (int step = 0; step < 4; step++) {
        SCOPED_TRACE(step);
        in_saves("/save.bin", "old");
        files_test_failing_step = step;
        int32_t handle = files_open("/save.bin", 3);
        // The write only touches the cache, so it succeeds even with the host set to fail.
        EXPECT_EQ(test_file_write(handle, "new!"), 4);
        testing::internal::CaptureStderr();
        // The failed close answers IO and logs the path, so stderr is captured to check the
        // message.
        EXPECT_EQ(files_close(handle), IOS_ERROR_IO);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("files: can't save /save.bin"), std::string::npos);
        // Whichever step failed, the old save is intact and no .part file remains.
        EXPECT_EQ(test_read(saves + "/save.bin"), "old");
        EXPECT_FALSE(test_exists(saves + "/.save.bin.part"));

        // The game opens it again: it sees what it wrote; a later close tries again.
        handle = files_open("/save.bin", 1);
        // The unsaved change stays cached, so a fresh read-only open reads "new!" and not the old
        // file on disk.
        EXPECT_EQ(test_file_rest(handle), "new!");
        testing::internal::CaptureStderr();
        // Closing again retries the write-back, even from a read-only handle, and it still fails.
        EXPECT_EQ(files_close(handle), IOS_ERROR_IO);
        // files_save_all answers false while any change is still unsaved.
        EXPECT_FALSE(files_save_all());
        // Throws away the log from the retries.
        testing::internal::GetCapturedStderr();

        files_test_failing_step = -1;
        // With the hooks passing through, one files_save_all writes the kept change.
        EXPECT_TRUE(files_save_all());
        EXPECT_EQ(test_read(saves + "/save.bin"), "new!");
        EXPECT_TRUE(files_save_all()); // nothing left to write
    }
}

TEST_F(Files, DeletedOrRenamedFilesDropOrCarryUnsavedChanges) {
    nand_use_ops(&files_test_failing_ops);
    // Step 1 makes every write-back's write fail, so the close leaves "new" unsaved.
    files_test_failing_step = 1;
    in_saves("/a.bin", "old");
    int32_t handle = files_open("/a.bin", 3);
    EXPECT_EQ(test_file_write(handle, "new"), 3);
    testing::internal::CaptureStderr();
    EXPECT_EQ(files_close(handle), IOS_ERROR_IO);
    testing::internal::GetCapturedStderr();
    // The pending change moves to the new name: the later write-back creates /b.bin and leaves
    // /a.bin's old bytes.
    files_rename_unsaved("/a.bin", "/b.bin");
    files_test_failing_step = -1;
    EXPECT_TRUE(files_save_all());
    EXPECT_EQ(test_read(saves + "/b.bin"), "new");
    EXPECT_EQ(test_read(saves + "/a.bin"), "old");

    files_test_failing_step = 1;
    handle = files_open("/b.bin", 3);
    EXPECT_EQ(test_file_write(handle, "newer"), 5);
    testing::internal::CaptureStderr();
    EXPECT_EQ(files_close(handle), IOS_ERROR_IO);
    testing::internal::GetCapturedStderr();
    // The pending "newer" is dropped, so /b.bin keeps the "new" saved earlier.
    files_forget_unsaved("/b.bin");
    files_test_failing_step = -1;
    EXPECT_TRUE(files_save_all());
    EXPECT_EQ(test_read(saves + "/b.bin"), "new");
}

// A save killed at any moment leaves the old contents or the new, whole.
TEST_F(Files, SaveKilledMidwayLeavesOldOrNewContents) {
    // The same length: a write doesn't shorten a file, so a torn save would mix the two.
    std::string first(300000, 'a'), second(300000, 'b');
    // Every 97th byte of the first image is marked, so it is not a uniform fill.
    for (size_t i = 0; i < first.size(); i += 97)
        first[i] = 'A';
    in_saves("/title/save.bin", first);
    for (int round = 0; round < 12; round++) {
        // The child rewrites the save forever, alternating the two images. The parent kills it
        // after 2000 + 1700 * round microseconds, from 2 ms to 20.7 ms over rounds 0 to 11, so the
        // kill falls at different points of a save.
        pid_t child = fork();
        if (child == 0) {
            for (uint32_t i = 0;; i++) {
                // A write-only open writes from position 0 over all 300000 bytes, and the close
                // does the write-back.
                int32_t handle = files_open("/title/save.bin", 2);
                (void)test_file_write(handle, i % 2 ? first : second);
                (void)files_close(handle);
            }
        }
        ASSERT_GT(child, 0);
        usleep(2000 + 1700 * (useconds_t)round);
        kill(child, SIGKILL);
        int status = 0;
        // The killed child is reaped before the save is read.
        waitpid(child, &status, 0);
        std::string now = test_read(saves + "/title/save.bin");
        // Only a whole old or new image passes, and the size in the message shows a cut file.
        EXPECT_TRUE(now == first || now == second) << "round " << round << ": " << now.size() << " bytes";
    }
}

// ---- other parts' calls ----

TEST_F(Files, WholeFilesFindAndTitleFolders) {
    // The bytes go straight into the saves layer in one call.
    EXPECT_TRUE(files_write_whole("/shared2/sys/net/config.dat", "cfg", 3));
    EXPECT_EQ(test_read(saves + "/shared2/sys/net/config.dat"), "cfg");
    // A path with ".." is refused with false.
    EXPECT_FALSE(files_write_whole("/shared2/../x", "x", 1));

    char host[4096];
    in_storage("/ticket/a.tik", "t");
    // When only storage has the file, the answer is true and the host path points into storage.
    EXPECT_TRUE(files_find("/ticket/a.tik", host, sizeof host));
    EXPECT_EQ(std::string(host), storage + "/ticket/a.tik");
    // For a missing file the answer is false, but the buffer still gets the saves-layer path.
    EXPECT_FALSE(files_find("/ticket/b.tik", host, sizeof host));
    EXPECT_EQ(std::string(host), saves + "/ticket/b.tik");
    // An 8-byte buffer can't hold the host path, so the answer is false.
    EXPECT_FALSE(files_find("/ticket/a.tik", host, 8));

    in_storage("/title/00010000/534b5259/data/keep", "x");
    // The 64-bit title ID splits into two 8-digit lowercase hex folders, 00010000 and 534b5259.
    files_make_title_folders(0x00010000534B5259ull);
    // content is made in saves, but data, which storage already holds, is not made there.
    EXPECT_TRUE(test_exists(saves + "/title/00010000/534b5259/content"));
    EXPECT_FALSE(test_exists(saves + "/title/00010000/534b5259/data"));

    // Deleting a tree removes it from saves, and the root itself is refused.
    EXPECT_TRUE(files_remove_tree("/shared2"));
    EXPECT_FALSE(test_exists(saves + "/shared2"));
    EXPECT_FALSE(files_remove_tree("/"));
}

// ---- system settings ----

// A settings file with a byte, a word, a boolean and a small array, in the console's layout.
static std::string files_test_sysconf(void) {
    // A 0x4000-byte image: the "SCv0" magic, a 16-bit count at bytes 4-5 (only the low byte is
    // set), then 16-bit offsets from byte 6.
    std::string file(0x4000, '\0');
    memcpy(&file[0], "SCv0", 4);
    struct {
        const char *name;
        uint8_t type;
        std::string value;
    } items[] = {
        {"IPL.AR", 3, std::string(1, '\1')},
        {"IPL.CB", 5, std::string("\0\0\0\x2a", 4)},
        {"IPL.CD", 7, std::string(1, '\0')},
        {"IPL.NIK", 2, std::string("\x01\0W", 3)},
    };
    // Entries start after the offset table, at 6 + 2 * 4 = 14.
    size_t at = 6 + 2 * (sizeof items / sizeof items[0]);
    file[5] = (char)(sizeof items / sizeof items[0]);
    for (size_t i = 0; i < sizeof items / sizeof items[0]; i++) {
        // Each entry's offset is stored high byte first.
        file[6 + 2 * i] = (char)(at >> 8), file[7 + 2 * i] = (char)at;
        // The header byte holds the type in the top three bits and the name length minus one in
        // the low five. "IPL.AR", type 3, gives 3 << 5 | 5 = 0x65.
        file[at++] = (char)(items[i].type << 5 | (strlen(items[i].name) - 1));
        memcpy(&file[at], items[i].name, strlen(items[i].name));
        at += strlen(items[i].name);
        // The value bytes follow the name directly.
        memcpy(&file[at], items[i].value.data(), items[i].value.size());
        at += items[i].value.size();
    }
    return file;
}

TEST_F(Files, SystemSettingsReadAndSet) {
    in_storage("/shared2/sys/SYSCONF", files_test_sysconf());
    struct {
        const char *name;
        size_t capacity, expected;
        uint32_t value;
    } reads[] = {
        {"IPL.AR", 4, 1, 1}, {"IPL.CB", 4, 4, 0x2a}, {"IPL.CB", 2, 0, 0}, {"IPL.CD", 1, 1, 0},
        {"IPL.NIK", 64, 0, 0}, {"IPL.A", 4, 0, 0},   {"IPL.ARX", 4, 0, 0}, {"", 4, 0, 0},
    };
    // Each read answers the bytes copied: 1 for the byte and boolean items, 4 for the word. It
    // answers 0 for a word that won't fit in 2 bytes, for the array, for a prefix ("IPL.A"), for a
    // longer name ("IPL.ARX") and for the empty name.
    for (const auto &c : reads) {
        SCOPED_TRACE(c.name);
        uint8_t value[8] = {};
        EXPECT_EQ(files_system_setting(c.name, value, c.capacity), c.expected);
        if (c.expected) {
            // One-byte results compare value[0]. Four-byte ones are read big-endian, so \0\0\0\x2a
            // is 0x2a.
            EXPECT_EQ(c.expected == 1 ? value[0] : read_be32(value), c.value);
        }
    }
    std::string storage_before = test_digest(storage);
    EXPECT_EQ(files_system_setting_set("IPL.AR", 1), 1); // already so: nothing written
    EXPECT_FALSE(test_exists(saves + "/shared2/sys/SYSCONF"));
    // A real change answers 1. The new value reads back while storage's digest stays the same.
    EXPECT_EQ(files_system_setting_set("IPL.AR", 0), 1);
    EXPECT_EQ(files_system_setting_set("IPL.CB", 0), 0); // not a one-byte item
    uint8_t value = 9;
    EXPECT_EQ(files_system_setting("IPL.AR", &value, 1), 1u);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(test_digest(storage), storage_before);

    int32_t handle = files_open("/shared2/sys/SYSCONF", 1);
    EXPECT_EQ(files_system_setting_set("IPL.AR", 1), 0); // refused while the game has it open
    EXPECT_EQ(files_close(handle), 0);
}

TEST(FilesSettings, MalformedImagesFindNothing) {
    std::string good = files_test_sysconf();
    struct {
        const char *name;
        std::string image;
    } cases[] = {
        {"too short", good.substr(0, 5)},
        {"offsets past the end", std::string("SCv0\x00\x02\xff\xff\xff\xf0", 10)},
        {"cut inside the name", good.substr(0, 14)},
        {"count beyond the table", std::string("SCv0\xff\xff", 6)},
    };
    // Each broken image answers 0 for a name the good image holds. The cases are fewer than 6
    // bytes, offsets 0xffff and 0xfff0 far past a 10-byte image, an image ending at byte 14 where
    // the first entry would begin, and a count of 0xffff with no table.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t value[8];
        EXPECT_EQ(files_system_setting_from((const uint8_t *)c.image.data(), c.image.size(), "IPL.AR", value, sizeof value), 0u);
    }
}

// A Bluetooth title that opens the settings file finds its remotes in the paired-device list
// (the file in storage stays as it was), and the sensor bar's place reaches the camera.
TEST_F(Files, BluetoothTitleFindsItsRemotesInTheSettings) {
    system_files_make();
    input_init();
    bluetooth_init();
    // A zeroed record with only uses_bluetooth set stands in as the running title, and the saved
    // pointer is put back after the close.
    title_record record = {};
    record.uses_bluetooth = 1;
    const title_record *saved = title;
    title = &record;
    std::string storage_before = test_digest(storage);
    int32_t handle = files_open("/shared2/sys/SYSCONF", 1);
    ASSERT_GE(handle, 0);
    std::string sysconf = test_file_rest(handle);
    EXPECT_EQ(files_close(handle), 0);
    title = saved;
    ASSERT_GT(sysconf.size(), 8u);
    size_t entry = (uint8_t)sysconf[6] << 8 | (uint8_t)sysconf[7]; // BT.DINF is the first item
    // The header byte comes first, so the 7-character name starts at entry + 1.
    ASSERT_EQ(sysconf.compare(entry + 1, 7, "BT.DINF"), 0);
    EXPECT_EQ(sysconf[entry + 10], 1); // player 1's remote
    EXPECT_EQ(sysconf.compare(entry + 11, 6, std::string("\x00\x00\x19\x1f\x00\x01", 6)), 0);
    EXPECT_EQ(test_digest(storage), storage_before);
    int32_t dots[4][2];
    camera_dots(0, 0, 0, dots);
    EXPECT_EQ(dots[0][1], 516); // BT.BAR 1: the bar sits above the screen
    // Resets the bar placement that the settings set, before Bluetooth and input are shut down.
    camera_set_bar_above(false);
    bluetooth_shutdown();
    input_shutdown();
}
