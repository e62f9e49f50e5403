// NAND storage through the real executable: the nand program's requests leave exactly what it
// wrote in the saves folder, never touch the storage folder, and hostile paths reach nothing.
#include "e2e/e2e.h"
#include "support/test_folder.h"

#include <gtest/gtest.h>

#define NAND_TITLE_DATA "/title/00010000/534b4e44/data"

struct nand_setup {
    std::string root, saves, storage;
};

static nand_setup nand_prepare(void) {
    nand_setup setup;
    setup.root = e2e_temp_folder();
    setup.saves = setup.root + "/saves";
    setup.storage = setup.root + "/storage";
    EXPECT_TRUE(test_write_making(setup.storage + NAND_TITLE_DATA "/old.sav", "stored save"));
    EXPECT_TRUE(test_write_making(setup.storage + "/shared2/sys/SYSCONF", std::string(0x4000, 'S')));
    // The console's own region settings, which start-up leaves alone.
    EXPECT_TRUE(test_write_making(setup.storage + "/title/00000001/00000002/data/setting.txt", std::string(256, 'R')));
    EXPECT_TRUE(test_write(setup.root + "/canary", "canary"));
    return setup;
}

static e2e_result nand_run(const nand_setup &setup, const char *which) {
    e2e_run_options options;
    options.args = {e2e_guest_boot("nand"), setup.storage};
    // Without the first-boot files, the saves folder holds only what the program made.
    options.env = {"SKERRY_NATIVE=" + e2e_guest_library("nand"), "SKERRY_SAVES=" + setup.saves, "SKERRY_NO_SYSTEM_FILES=1",
                   std::string("NAND_CASE=") + which};
    return e2e_run(options);
}

TEST(Nand, SavesHoldExactlyWhatTheProgramWroteAndStorageIsUntouched) {
    nand_setup setup = nand_prepare();
    std::string storage_before = test_digest(setup.storage);
    e2e_result run = nand_run(setup, "sequence");
    ASSERT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("nand: 22 steps answered as the console does"), std::string::npos) << run.output;

    // The same tree built by hand: the title's folders start-up makes, the two saves, the attribute line.
    std::string expected = e2e_temp_folder();
    test_write_making(expected + NAND_TITLE_DATA "/saves/slot2.bin", "Morrow save slot 1: level 7, 12345 coins");
    test_write_making(expected + NAND_TITLE_DATA "/old.sav", "stored save + more");
    test_make_folders(expected + "/title/00010000/534b4e44/content");
    test_write(expected + "/.attributes", "00001000 0000 00 3 3 1 " NAND_TITLE_DATA "/saves/slot2.bin\n");
    EXPECT_EQ(test_digest(setup.saves), test_digest(expected));
    EXPECT_EQ(test_digest(setup.storage), storage_before);
}

TEST(Nand, HostilePathsReachNothingOutsideTheLayers) {
    nand_setup setup = nand_prepare();
    std::string storage_before = test_digest(setup.storage);
    e2e_result run = nand_run(setup, "hostile");
    ASSERT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("nand: 18 steps answered as the console does"), std::string::npos) << run.output;
    EXPECT_EQ(test_read(setup.root + "/canary"), "canary");
    EXPECT_EQ(test_digest(setup.storage), storage_before);
    // Beside the layers nothing new; in the saves folder only the title's folders start-up makes.
    EXPECT_EQ(test_digest(setup.root).find("escape"), std::string::npos);
    EXPECT_EQ(test_digest(setup.saves), "d title\nd title/00010000\nd title/00010000/534b4e44\n"
                                        "d title/00010000/534b4e44/content\n");
}
