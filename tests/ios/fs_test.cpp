// The file-system device /dev/fs, driven through its handler with request records in guest memory.
#include "support/ios_request.h"

class Fs : public NandFixture {
  protected:
    // Lists a folder with 2 inputs (limit, names buffer); "<error N>" on failure.
    std::string list(const char *path, uint32_t limit = 100, uint32_t names_bytes = 0x1000) {
        // The path goes at TEST_INPUT and the limit word 0x100 bytes beyond it.
        test_put_path(TEST_INPUT, path);
        guest_write32(TEST_INPUT + 0x100, limit);
        // The output is filled with 0xEE, so bytes the handler never wrote can be spotted.
        memset(guest_host(TEST_OUTPUT), 0xEE, 0x1000);
        // Ioctlv 4 has two outputs: the names buffer and a count word at TEST_OUTPUT + 0x1000.
        int32_t result = test_fs_ioctlv(4, {{TEST_INPUT, 64}, {TEST_INPUT + 0x100, 4}},
                                        {{TEST_OUTPUT, names_bytes}, {TEST_OUTPUT + 0x1000, 4}});
        if (result != 0)
            return "<error " + std::to_string(result) + ">";
        std::string names;
        uint32_t at = TEST_OUTPUT;
        // Names are packed one after another, each ended by a NUL, and the count says how many to
        // walk.
        for (uint32_t i = 0; i < guest_read32(TEST_OUTPUT + 0x1000); i++) {
            std::string name((const char *)guest_host(at));
            names += (names.empty() ? "" : " ") + name;
            at += (uint32_t)name.size() + 1;
        }
        return names;
    }
};

TEST_F(Fs, CreateFolderAndFileAnswers) {
    in_storage("/title/00010000/old.bin", "x");
    struct {
        const char *name;
        uint32_t ioctl;
        const char *path;
        int32_t expected;
    } cases[] = {
        {"a folder", 3, "/shared2/menu", IOS_ERROR_NOT_FOUND},
        {"its parent", 3, "/shared2", 0},
        {"then the folder", 3, "/shared2/menu", 0},
        {"again", 3, "/shared2/menu", IOS_ERROR_EXISTS},
        {"a file in storage's folder", 9, "/title/00010000/new.bin", 0},
        {"a file storage has", 9, "/title/00010000/old.bin", IOS_ERROR_EXISTS},
        {"12 characters", 9, "/shared2/abcdefghijkl", 0},
        {"13 characters", 9, "/shared2/abcdefghijklm", IOS_ERROR_INVALID},
        {"below a file", 9, "/shared2/abcdefghijkl/x", IOS_ERROR_NOT_FOUND},
        {"the root", 3, "/", IOS_ERROR_INVALID},
        {"relative", 9, "shared2/x", IOS_ERROR_INVALID},
    };
    // The cases run in order and build on each other. /shared2/menu fails until /shared2 exists,
    // and a second create of it gives EXISTS. Ioctl 3 makes folders and 9 makes files. A file can
    // be created in a folder only storage has, and a file storage holds counts as existing.
    // 12-character names pass and 13-character ones are refused.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(test_fs_create(c.ioctl, c.path), c.expected);
    }
    // The new file lands empty in the saves layer.
    EXPECT_EQ(test_read(saves + "/title/00010000/new.bin"), "");
    EXPECT_TRUE(test_exists(saves + "/shared2/menu"));
    EXPECT_FALSE(test_exists(saves + "/.attributes")); // only defaults were given
}

TEST_F(Fs, AttributesAreRecordedAndGuarded) {
    // After the path come the owner, the group, then the owner, group and other permissions and an
    // attribute byte. The fourth byte here is 0x10 for the folder.
    ASSERT_EQ(test_fs_create(3, "/title", 0x1000, 0x3031, 3, 1, 0, 0x10), 0);
    ASSERT_EQ(test_fs_create(9, "/title/save.bin", 0x1000, 0x3031, 3, 3, 1, 0), 0);
    // Ioctl 6 fills a 76-byte block: the owner word at 0, the 16-bit group at 4, the path from 6,
    // and the three permissions and the attribute byte at 70 to 73.
    EXPECT_EQ(test_fs_path_ioctl(6, "/title", TEST_OUTPUT, 76), 0);
    EXPECT_EQ(guest_read32(TEST_OUTPUT), 0x1000u); // owner and group as created
    EXPECT_EQ(guest_read16(TEST_OUTPUT + 4), 0x3031);
    EXPECT_STREQ((const char *)guest_host(TEST_OUTPUT + 6), "/title");
    EXPECT_EQ(test_get_bytes(TEST_OUTPUT + 70, 4), std::string("\x03\x01\x00\x10", 4));

    // Changing the owner of a file with data is not allowed; of an empty one it is.
    EXPECT_EQ(test_fs_create(5, "/title/save.bin", 0x2000, 0x3031, 3, 3, 3, 0), 0);
    // data.bin has four bytes, so ioctl 5 can't give it owner 0x2000, but the call with owner and
    // group 0 is accepted.
    in_saves("/title/data.bin", "data");
    EXPECT_EQ(test_fs_create(5, "/title/data.bin", 0x2000, 0, 3, 3, 3, 0), IOS_ERROR_NOT_ALLOWED);
    EXPECT_EQ(test_fs_create(5, "/title/data.bin", 0, 0, 1, 1, 1, 0), 0);
    // Ioctl 5 needs the path to exist.
    EXPECT_EQ(test_fs_create(5, "/title/none.bin", 0, 0, 1, 1, 1, 0), IOS_ERROR_NOT_FOUND);
    EXPECT_EQ(fs_attributes_get("/title/save.bin").owner_id, 0x2000u);
    EXPECT_EQ(fs_attributes_get("/title/data.bin").other_permission, 1);

    // An output too small to hold the block is left alone.
    memset(guest_host(TEST_OUTPUT), 0xAB, 76);
    // 75 bytes is one short of the block: the call answers 0 but writes nothing, and the 0xAB fill
    // survives.
    EXPECT_EQ(test_fs_path_ioctl(6, "/title/save.bin", TEST_OUTPUT, 75), 0);
    EXPECT_EQ(guest_read8(TEST_OUTPUT), 0xAB);
    EXPECT_EQ(test_fs_path_ioctl(6, "/title/none.bin", TEST_OUTPUT, 76), IOS_ERROR_NOT_FOUND);

    // Deleting the folder drops its lines and those below it; defaults come back.
    EXPECT_EQ(test_fs_path_ioctl(7, "/title"), 0);
    // Ioctl 7 deleted /title, so the file now reads owner 0.
    EXPECT_EQ(fs_attributes_get("/title/save.bin").owner_id, 0u);
    fs_attributes folder = fs_attributes_get("/title");
    EXPECT_TRUE(fs_attributes_are_default(&folder));
}

TEST_F(Fs, DeleteTouchesOnlyTheSavesLayer) {
    in_storage("/shared2/stored.bin", "s");
    in_saves("/shared2/mine/a.bin", "a");
    std::string storage_before = test_digest(storage);
    struct {
        const char *name, *path;
        int32_t expected;
    } cases[] = {
        {"a folder of saves", "/shared2/mine", 0},
        {"gone", "/shared2/mine", IOS_ERROR_NOT_FOUND},
        {"only in storage", "/shared2/stored.bin", 0},
        {"the root", "/", IOS_ERROR_INVALID},
        {"above the root", "/..", IOS_ERROR_INVALID},
        {"our own file", "/.attributes", IOS_ERROR_INVALID},
    };
    // Ioctl 7 deletes from saves only. A file only storage has answers 0, yet it stays visible.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(test_fs_path_ioctl(7, c.path), c.expected);
    }
    EXPECT_FALSE(test_exists(saves + "/shared2/mine"));
    EXPECT_EQ(files_kind("/shared2/stored.bin", nullptr), NAND_FILE); // still visible from storage
    EXPECT_EQ(test_digest(storage), storage_before);
}

TEST_F(Fs, RenameMovesCopiesAndRefuses) {
    in_saves("/tmp/save.bin", "mine");
    in_storage("/title/stored.bin", "stored");
    in_storage("/title/stored_dir/x", "x");
    in_saves("/title/folder/y", "y");
    // Gives the save other permission 1, so its attributes can be followed.
    ASSERT_EQ(test_fs_create(5, "/tmp/save.bin", 0, 0, 3, 3, 1, 0), 0);
    std::string storage_before = test_digest(storage);
    struct {
        const char *name, *from, *to;
        int32_t expected;
    } cases[] = {
        {"a save", "/tmp/save.bin", "/title/save.bin", 0},
        {"a stored file", "/title/stored.bin", "/title/copy.bin", 0},
        {"a folder only in storage", "/title/stored_dir", "/title/moved_dir", IOS_ERROR_INVALID},
        {"onto a folder", "/title/save.bin", "/title/folder", IOS_ERROR_INVALID},
        {"into itself", "/title/folder", "/title/folder/inner", IOS_ERROR_INVALID},
        {"no destination folder", "/title/save.bin", "/nowhere/save.bin", IOS_ERROR_NOT_FOUND},
        {"no source", "/tmp/none.bin", "/tmp/other.bin", IOS_ERROR_NOT_FOUND},
        {"a long name", "/title/save.bin", "/title/abcdefghijklm", IOS_ERROR_INVALID},
        {"a climb", "/title/save.bin", "/../save.bin", IOS_ERROR_INVALID},
        {"a file over a file", "/title/copy.bin", "/title/save.bin", 0},
    };
    // The cases build on each other. A save moves, and a stored file is copied into saves under
    // the new name. A storage-only folder can't move. A folder target, a target inside the source,
    // a missing parent, a 13-character name and a climb are all refused. Last, the copy replaces
    // the moved save.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(test_fs_rename(c.from, c.to), c.expected);
    }
    EXPECT_FALSE(test_exists(saves + "/tmp/save.bin"));
    // "stored" now sits at /title/save.bin, and copy.bin is gone from saves.
    EXPECT_EQ(test_read(saves + "/title/save.bin"), "stored");
    EXPECT_FALSE(test_exists(saves + "/title/copy.bin"));
    EXPECT_EQ(fs_attributes_get("/title/save.bin").other_permission, 3); // the destination's line went with it
    EXPECT_EQ(test_digest(storage), storage_before);
}

TEST_F(Fs, RenamedAttributesFollowTheFile) {
    in_saves("/a/b/c.bin", "c");
    ASSERT_EQ(test_fs_create(5, "/a/b/c.bin", 0, 0, 3, 3, 1, 0), 0);
    // Renaming a folder carries the attribute lines of the files below it, and the old path reads
    // back 3.
    EXPECT_EQ(test_fs_rename("/a/b", "/a/e"), 0);
    EXPECT_EQ(fs_attributes_get("/a/e/c.bin").other_permission, 1);
    EXPECT_EQ(fs_attributes_get("/a/b/c.bin").other_permission, 3);
}

TEST_F(Fs, ReadFolderListsBothLayersOnceAndStaysInItsBuffers) {
    in_storage("/title/x", "1");
    in_storage("/shared2/x", "1");
    in_storage("/fst.bin", "fst");
    in_storage("/.hidden", "h");
    in_saves("/title/y", "1");
    in_saves("/ticket/y", "1");
    in_saves("/import/y", "1");
    // Saves' names come first, then the storage names not yet listed. Storage's fst.bin and
    // .hidden are not listed.
    EXPECT_EQ(list("/"), "import ticket title shared2");
    // A limit of 2 stops after two names.
    EXPECT_EQ(list("/", 2), "import ticket");
    EXPECT_EQ(list("/", 100, 14), "import ticket"); // "import\0ticket\0" is 14 bytes; "title" doesn't fit
    // The byte after those 14 keeps the 0xEE fill.
    EXPECT_EQ(guest_read8(TEST_OUTPUT + 14), 0xEE);
    EXPECT_EQ(list("/title"), "y x");
    // Listing a file and listing a missing folder fail with different codes.
    EXPECT_EQ(list("/title/x"), "<error -101>");
    EXPECT_EQ(list("/none"), "<error -106>");

    // With one input only the count is answered.
    test_put_path(TEST_INPUT, "/");
    EXPECT_EQ(test_fs_ioctlv(4, {{TEST_INPUT, 64}}, {{TEST_OUTPUT, 4}}), 0);
    // Only the count of the four root names is written.
    EXPECT_EQ(guest_read32(TEST_OUTPUT), 4u);
    // A count output in hardware space is refused.
    EXPECT_EQ(test_fs_ioctlv(4, {{TEST_INPUT, 64}}, {{0xCC000000u, 4}}), IOS_ERROR_INVALID);
    EXPECT_EQ(test_fs_ioctlv(4, {{TEST_INPUT, 64}, {TEST_INPUT + 0x100, 4}}, {{0x817FFF00u, 0x1000}, {TEST_OUTPUT, 4}}),
              IOS_ERROR_INVALID); // a names buffer that runs off the end of MEM1
}

TEST_F(Fs, StatisticsAndFolderUsageCountBothLayers) {
    in_storage("/title/a.bin", std::string(0x4001, 'a')); // 2 clusters
    in_saves("/title/b.bin", "b");                      // 1 cluster
    in_saves("/title/a.bin", "a");                      // replaces storage's: 1 cluster
    in_saves("/shared2/c.bin", "");                     // 0 clusters
    // Ioctl 2 answers seven words in 28 bytes. The 2 is one cluster each for the saves a.bin and
    // b.bin, since storage's 2-cluster a.bin is replaced. The 5 matches two folders and three
    // files, and the fields beside them are totals minus these.
    EXPECT_EQ(test_fs_ioctl(2, 0, 0, TEST_OUTPUT, 28), 0);
    uint32_t expected[7] = {0x4000, 31680 - 2, 2, 0, 0x300, 6143 - 5, 5};
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(guest_read32(TEST_OUTPUT + 4 * i), expected[i]) << i;
    // 24 bytes is one word short and is refused.
    EXPECT_EQ(test_fs_ioctl(2, 0, 0, TEST_OUTPUT, 24), IOS_ERROR_INVALID);

    test_put_path(TEST_INPUT, "/title");
    // Ioctlv 12 answers a folder's clusters and entries: 2 clusters from the two saves files.
    EXPECT_EQ(test_fs_ioctlv(12, {{TEST_INPUT, 64}}, {{TEST_OUTPUT, 4}, {TEST_OUTPUT + 4, 4}}), 0);
    EXPECT_EQ(guest_read32(TEST_OUTPUT), 2u);
    EXPECT_EQ(guest_read32(TEST_OUTPUT + 4), 3u); // the folder and its two files
    test_put_path(TEST_INPUT, "/title/b.bin");
    // A file is not accepted in place of a folder.
    EXPECT_EQ(test_fs_ioctlv(12, {{TEST_INPUT, 64}}, {{TEST_OUTPUT, 4}, {TEST_OUTPUT + 4, 4}}), IOS_ERROR_INVALID);
}

TEST_F(Fs, UnmodelledRequestsAndBadRecords) {
    // Unhandled ioctls, ioctlvs and plain reads answer IOS_ANSWER_NOT_MODELLED and not an error.
    EXPECT_EQ(test_fs_ioctl(10, 0, 0, 0, 0), IOS_ANSWER_NOT_MODELLED);
    EXPECT_EQ(test_fs_ioctlv(5, {}, {}), IOS_ANSWER_NOT_MODELLED);
    EXPECT_EQ(fs_request(IOS_READ, TEST_REQUEST), IOS_ANSWER_NOT_MODELLED);
    // A request record address in hardware space is refused.
    EXPECT_EQ(fs_request(IOS_IOCTL, 0xCD000000u), IOS_ERROR_INVALID);
    EXPECT_EQ(test_fs_ioctl(7, 0x817FFFF0u, 64, 0, 0), IOS_ERROR_INVALID); // path buffer runs off MEM1
    memset(guest_host(TEST_INPUT), 'a', 64);                            // a path with no NUL
    guest_write8(TEST_INPUT, '/');
    EXPECT_EQ(test_fs_ioctl(7, TEST_INPUT, 64, 0, 0), IOS_ERROR_INVALID);
    // A record that claims 40 vectors is built here.
    test_request(IOS_IOCTLV, 4, 40, 0, TEST_VECTORS, 0);
    EXPECT_EQ(fs_request(IOS_IOCTLV, TEST_REQUEST), IOS_ERROR_INVALID); // too many vectors
}

TEST_F(Fs, ShutDownWritesEveryChangedFile) {
    in_saves("/a.bin", "old");
    int32_t handle = files_open("/a.bin", 3);
    EXPECT_EQ(test_file_write(handle, "new"), 3);
    // Ioctl 13 writes back every changed cached file while the handle is still open, so the file
    // holds "new" before the close.
    EXPECT_EQ(test_fs_ioctl(13, 0, 0, 0, 0), 0);
    EXPECT_EQ(test_read(saves + "/a.bin"), "new");
    EXPECT_EQ(files_close(handle), 0);
}

// Paths from the game never reach anything beside the layers: a canary next to them stays as it
// is, and nothing new appears outside them.
TEST_F(Fs, HostilePathsNeverLeaveTheLayers) {
    // The canary sits at the fixture's root beside the layers, and the root's digest catches any
    // change around them.
    ASSERT_TRUE(test_write(root + "/canary", "canary"));
    // An /.attributes file in saves makes sure that name is refused even when it exists.
    in_saves("/.attributes", "");
    in_storage("/title/x", "x");
    std::string around_before = test_digest(root);
    // Each path is malformed: climbs, the bookkeeping file, dot components, doubled or trailing
    // slashes, control characters and a relative path.
    const char *hostile[] = {
        "/../canary", "/a/../../canary", "/..", "/.attributes", "/title/../../canary", "../canary",
        "/./title",   "//canary",        "/title/", "/\x01",    "/title\n/x",
    };
    // Every entry point must refuse with INVALID: open, create file or folder, set and get
    // attributes, delete, rename either way, and listing.
    for (const char *path : hostile) {
        SCOPED_TRACE(path);
        EXPECT_EQ(files_open(path, 3), IOS_ERROR_INVALID);
        EXPECT_EQ(test_fs_create(9, path), IOS_ERROR_INVALID);
        EXPECT_EQ(test_fs_create(3, path), IOS_ERROR_INVALID);
        EXPECT_EQ(test_fs_create(5, path), IOS_ERROR_INVALID);
        EXPECT_EQ(test_fs_path_ioctl(6, path, TEST_OUTPUT, 76), IOS_ERROR_INVALID);
        EXPECT_EQ(test_fs_path_ioctl(7, path), IOS_ERROR_INVALID);
        EXPECT_EQ(test_fs_rename("/title/x", path), IOS_ERROR_INVALID);
        EXPECT_EQ(test_fs_rename(path, "/title/y"), IOS_ERROR_INVALID);
        EXPECT_TRUE(list(path).rfind("<error", 0) == 0);
    }
    // 64 characters with no NUL in the buffer, and the longest path IOS allows.
    std::string long_path = "/" + std::string(63, 'a');
    // Exactly 64 bytes with no NUL fill the path buffer unterminated.
    memcpy(guest_host(TEST_INPUT), long_path.data(), 64);
    EXPECT_EQ(test_fs_ioctl(7, TEST_INPUT, 64, 0, 0), IOS_ERROR_INVALID);
    // As a C string, the 64-character path is over the limit too.
    EXPECT_EQ(files_open(long_path.c_str(), 3), IOS_ERROR_INVALID);
    EXPECT_EQ(test_fs_create(9, long_path.substr(0, 63).c_str()), IOS_ERROR_INVALID); // its name is too long
    EXPECT_EQ(test_digest(root), around_before);
}
