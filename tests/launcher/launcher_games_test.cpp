// The game list, disc image checks and names, and backups of the saves.
#include "launcher/launcher.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

class LauncherGames : public ::testing::Test {
  protected:
    std::string folder;
    void SetUp() override { folder = test_make_folder(); }
    void TearDown() override { test_remove_folder(folder); }
};

// Gives back the folder's entries in sorted order, without names that begin with '.', such as "."
// and "..". A folder that can't be opened gives an empty list. The loop ends when readdir returns
// null.
static std::vector<std::string> launcher_games_test_entries(const std::string &path) {
    std::vector<std::string> names;
    DIR *listing = opendir(path.c_str());
    while (listing && (errno = 0, true)) {
        struct dirent *entry = readdir(listing);
        if (!entry)
            break;
        if (entry->d_name[0] != '.')
            names.push_back(entry->d_name);
    }
    if (listing)
        closedir(listing);
    std::sort(names.begin(), names.end());
    return names;
}

// Local time as the backup folders name it.
static time_t launcher_games_test_time(int year, int month, int day, int hour, int minute, int second) {
    // struct tm counts years from 1900 and months from 0, so 2026 becomes 126 and March becomes 2.
    // tm_isdst = -1 lets mktime decide whether summer time applies.
    struct tm local = {};
    local.tm_year = year - 1900, local.tm_mon = month - 1, local.tm_mday = day;
    local.tm_hour = hour, local.tm_min = minute, local.tm_sec = second, local.tm_isdst = -1;
    return mktime(&local);
}

TEST_F(LauncherGames, ListsOnlyFinishedGameFilesInNameOrder) {
    // Only finished ".skd" files with a name before the extension are listed, so
    // "Broken.skd.part", "notes.txt" and ".skd" are left out. Names come back without the
    // extension and in name order.
    for (const char *name : {"Zelda.skd", "Animal.skd", "Broken.skd.part", "notes.txt", ".skd", "Mario Party.skd"})
        ASSERT_TRUE(test_write(folder + "/" + name, "x"));
    launcher_games games;
    launcher_games_list(folder.c_str(), &games);
    ASSERT_EQ(games.count, 3);
    EXPECT_STREQ(games.names[0], "Animal");
    EXPECT_STREQ(games.names[1], "Mario Party");
    EXPECT_STREQ(games.names[2], "Zelda");
    // A missing folder replaces the earlier result with a count of 0.
    launcher_games_list((folder + "/missing").c_str(), &games);
    EXPECT_EQ(games.count, 0);
}

TEST_F(LauncherGames, ChecksAndNamesDiscImages) {
    // A folder holding "sys" stands for an extracted disc.
    test_make_folders(folder + "/Metroid/sys");
    for (const char *name : {"Game.ISO", "Other.gcm", "Wii.wbfs", "noextension"})
        ASSERT_TRUE(test_write(folder + "/" + name, "x"));
    const struct {
        const char *name;
        std::string typed;
        launcher_games_image_check check;
        const char *game;
    } cases[] = {
        {"upper-case ISO in quotes", "  \"" + folder + "/Game.ISO\" ", LAUNCHER_GAMES_IMAGE_OK, "Game"},
        {"GCM image", folder + "/Other.gcm", LAUNCHER_GAMES_IMAGE_OK, "Other"},
        {"extracted disc's sys folder", folder + "/Metroid/sys/", LAUNCHER_GAMES_IMAGE_OK, "Metroid"},
        {"extracted disc's folder", folder + "/Metroid", LAUNCHER_GAMES_IMAGE_OK, "Metroid"},
        {"compressed image", folder + "/Wii.wbfs", LAUNCHER_GAMES_IMAGE_NOT_IMAGE, "Wii"},
        {"no extension", folder + "/noextension", LAUNCHER_GAMES_IMAGE_NOT_IMAGE, "noextension"},
        {"missing", folder + "/missing.iso", LAUNCHER_GAMES_IMAGE_MISSING, "missing"},
        {"empty", "", LAUNCHER_GAMES_IMAGE_MISSING, nullptr},
    };
    // The cases show the rules. Cleaning trims spaces and surrounding quotes, and extensions match
    // in any case. A path ending in a disc's sys folder takes the disc folder's name. A .wbfs file
    // fails the check but still gets a name. An empty path fails both the check and the naming.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        char path[PATH_MAX];
        // The typed text is copied into a writable PATH_MAX buffer because
        // launcher_games_clean_path takes the path as a char pointer and works on it.
        snprintf(path, sizeof path, "%s", c.typed.c_str());
        launcher_games_clean_path(path);
        EXPECT_EQ(launcher_games_check_image(path), c.check);
        char name[LAUNCHER_GAMES_NAME_BYTES] = "";
        EXPECT_EQ(launcher_games_name_of(path, name, sizeof name), c.game != nullptr);
        if (c.game) {
            EXPECT_STREQ(name, c.game);
        }
    }
}

TEST_F(LauncherGames, BackupsAreNamedByTheClockAndOnlyTheNewestTenAreKept) {
    std::string saves = folder + "/saves", backups = folder + "/SaveBackups";
    ASSERT_TRUE(test_write_making(saves + "/title/00010000/data/save.bin", "progress"));
    test_make_folders(backups + "/my own copy");
    std::vector<std::string> expected;
    // Makes eleven backups one second apart. Each folder is named YYYYMMDD-HHMMSS in local time,
    // so i = 7 gives "20260309-140507".
    for (int i = 0; i < 11; i++) {
        time_t now = launcher_games_test_time(2026, 3, 9, 14, 5, i);
        ASSERT_TRUE(launcher_games_back_up(saves.c_str(), backups.c_str(), now));
        char name[32];
        snprintf(name, sizeof name, "20260309-1405%02d", i);
        expected.push_back(name);
        // Each backup copies the whole saves tree, down to the nested save file.
        EXPECT_EQ(test_read(backups + "/" + name + "/title/00010000/data/save.bin"), "progress");
    }
    // The eleventh removed the one whose name sorts first; a folder the player made stays.
    expected.erase(expected.begin());
    // "my own copy" sorts after the digit-led backup names, so it is last in the listing. It is
    // not one of the ten kept backups and is never removed.
    expected.push_back("my own copy");
    EXPECT_EQ(launcher_games_test_entries(backups), expected);
    // When the saves folder is missing, back_up reports failure.
    EXPECT_FALSE(launcher_games_back_up((folder + "/no-saves").c_str(), backups.c_str(), time(nullptr)));
}
