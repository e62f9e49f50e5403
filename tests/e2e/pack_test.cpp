// skerry-pack and the drive through the real executables: packed game files made from a disc folder
// and from a plain GameCube image boot and read their files; broken inputs are refused.
#include "e2e/e2e.h"
#include "support/test_folder.h"

#include <gtest/gtest.h>

#include <dirent.h>

// Runs the packer executable with no display and the given arguments, and hands back its exit code
// and output; every packing step in these tests goes through it.
static e2e_result pack_run(const std::vector<std::string> &args) {
    e2e_run_options options;
    options.program = SKERRY_PACK;
    options.no_display = true;
    options.args = args;
    return e2e_run(options);
}

// Substring test over the combined output of a run.
static bool pack_has(const e2e_result &run, const std::string &text) { return run.output.find(text) != std::string::npos; }

// 64-bit FNV-1a (xor each byte in, then multiply by the prime) printed as 16 lowercase hex digits;
// the text must match the digest the guest program prints for lines.txt byte for byte. An empty
// string gives the offset basis itself.
static std::string pack_fnv(const std::string &bytes) {
    uint64_t hash = 0xCBF29CE484222325ull;
    for (unsigned char c : bytes)
        hash = (hash ^ c) * 0x100000001B3ull;
    char text[24];
    snprintf(text, sizeof text, "%016llx", (unsigned long long)hash);
    return text;
}

// Packs each input with its own title library, then boots the packed file and checks the guest's
// reports of reading its disc files.
TEST(Pack, FolderAndGameCubeImageBootAndReadTheirFilesThroughTheDrive) {
    struct {
        const char *name, *program, *input;
    } cases[] = {
        {"a Wii disc folder", "disc", "/sys"},
        {"a GameCube image", "disc_gc", "/disc.iso"},
    };
    // Read once from the Wii disc program's folder and used for both cases, so the GameCube image
    // must carry a lines.txt with the same bytes.
    std::string lines = test_read(e2e_guest_folder("disc") + "/files/lines.txt");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh folder per case keeps one case's game and cache from being seen by the next.
        std::string folder = e2e_temp_folder(), game = folder + "/game.skd";
        e2e_result packed = pack_run({"--title-library", e2e_guest_library(c.program), e2e_guest_folder(c.program) + c.input, game});
        ASSERT_EQ(packed.exit_code, 0) << packed.output;
        EXPECT_TRUE(pack_has(packed, "== Packing ")) << packed.output;
        EXPECT_TRUE(pack_has(packed, "[1/")) << packed.output;
        // A finished pack leaves no "game.skd.part" beside the game.
        EXPECT_FALSE(test_exists(game + ".part"));

        e2e_run_options options;
        options.args = {game};
        // The cache goes inside the case's folder, so nothing from another run is reused.
        options.env = {"SKERRY_CACHE=" + folder + "/cache"};
        e2e_result run = e2e_run(options);
        EXPECT_EQ(run.exit_code, 0) << run.output;
        EXPECT_TRUE(pack_has(run, "disc: hello.txt says: Morrow disc: hello from a file on the disc\n")) << run.output;
        EXPECT_TRUE(pack_has(run, "disc: lines.txt has " + std::to_string(lines.size()) + " bytes, fnv " + pack_fnv(lines)))
            << run.output;
        EXPECT_TRUE(pack_has(run, "disc: a read across the gap")) << run.output;
    }
}

// Without --title-library the packer reports a title with no native functions. The run checks only
// that the disc and library were taken up and execution began at 80004000; beyond that, only exit
// codes 1 and 10 are ruled out.
TEST(Pack, StubTitleLibraryHandsTheGameToTheInterpreter) {
    std::string folder = e2e_temp_folder(), game = folder + "/game.skd";
    e2e_result packed = pack_run({e2e_guest_folder("disc_gc") + "/disc.iso", game});
    ASSERT_EQ(packed.exit_code, 0) << packed.output;
    EXPECT_TRUE(pack_has(packed, "== Title 00000000-534b4445, IOS 0, no native functions")) << packed.output;

    e2e_run_options options;
    options.args = {game};
    options.env = {"SKERRY_CACHE=" + folder + "/cache"};
    e2e_result run = e2e_run(options);
    // The disc is in and its title library loaded; what the interpreter makes of the program is its own affair.
    EXPECT_TRUE(pack_has(run, "drive: " + game + ", a GameCube disc, ")) << run.output;
    EXPECT_TRUE(pack_has(run, "title 00000000-534b4445: 0 native functions")) << run.output;
    EXPECT_TRUE(pack_has(run, "running from 80004000")) << run.output;
    EXPECT_NE(run.exit_code, 1);
    EXPECT_NE(run.exit_code, 10);
}

// Builds fake inputs in memory: 0x2460 zero bytes with a four-byte value set at offset 0x18, the
// same size prefixed with "WBFS", 0x2460 bytes of 0x55, and the real GameCube image cut to its
// first 0x3000 bytes.
TEST(Pack, RefusesEncryptedCompressedAndBrokenInputs) {
    std::string folder = e2e_temp_folder();
    std::string wii(0x2460, '\0'), wbfs = "WBFS" + std::string(0x2460, '\0'), broken(0x2460, '\x55');
    wii[0x18] = '\x5D', wii[0x19] = '\x1C', wii[0x1A] = '\x9E', wii[0x1B] = '\xA3';
    std::string gamecube = test_read(e2e_guest_folder("disc_gc") + "/disc.iso");
    std::string cut = gamecube.substr(0, 0x3000);
    ASSERT_TRUE(test_write(folder + "/wii.iso", wii) && test_write(folder + "/game.wbfs", wbfs) &&
                test_write(folder + "/broken.iso", broken) && test_write(folder + "/cut.iso", cut));
    // An empty "sys" folder, which the packer must refuse with "can't read".
    mkdir((folder + "/sys").c_str(), 0755);
    struct {
        const char *name, *input, *message;
    } cases[] = {
        {"an encrypted Wii image", "/wii.iso", "is a Wii disc image, whose partitions are encrypted"},
        {"a compressed image", "/game.wbfs", "is a compressed (WBFS) disc image"},
        {"not a disc", "/broken.iso", "isn't a GameCube disc image"},
        {"a cut-short image", "/cut.iso", "is cut short"},
        {"an empty folder", "/sys", "can't read"},
        {"nothing there", "/none", "No such file or directory"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case writes to the same output name, so a file left by one case would also fail
        // the checks of the next.
        std::string game = folder + "/out.skd";
        e2e_result run = pack_run({folder + c.input, game});
        EXPECT_EQ(run.exit_code, 1) << run.output;
        // The message either names the input path after "pack: " or says "pack: can't read".
        EXPECT_TRUE(pack_has(run, std::string("pack: ") + folder + c.input) || pack_has(run, "pack: can't read")) << run.output;
        EXPECT_TRUE(pack_has(run, c.message)) << run.output;
        EXPECT_FALSE(test_exists(game));
        EXPECT_FALSE(test_exists(game + ".part"));
    }
}

// Every hostile packed file of the fuzz corpus is refused at start-up with the drive's message.
TEST(Pack, HostilePackedFilesAreRefusedAtStartUp) {
    // Only entries whose names start with "hostile-" are run; any other files in the corpus folder
    // are skipped.
    std::string corpus = SKERRY_FUZZ_CORPUS "/drive_image";
    DIR *dir = opendir(corpus.c_str());
    ASSERT_NE(dir, nullptr);
    int seen = 0;
    while (struct dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        // rfind with position 0 can only match at the start, so this is a prefix test.
        if (name.rfind("hostile-", 0) != 0)
            continue;
        SCOPED_TRACE(name);
        seen++;
        e2e_run_options options;
        options.args = {corpus + "/" + name};
        e2e_result run = e2e_run(options);
        EXPECT_EQ(run.exit_code, 1) << run.output;
        EXPECT_TRUE(pack_has(run, "drive: " + corpus + "/" + name + " isn't a readable disc image\n")) << run.output;
    }
    closedir(dir);
    // At least five hostile files must have been run, so an empty or misplaced corpus can't pass
    // with nothing checked.
    EXPECT_GE(seen, 5);
}

// Packs the same image twice, once plain and once with --translate, and runs both with the same
// cache folder.
TEST(Pack, TranslatedGameRunsNativelyWithTheStubsOutcome) {
    std::string folder = e2e_temp_folder(), stub = folder + "/stub.skd", translated = folder + "/translated.skd";
    std::string image = e2e_guest_folder("disc_gc") + "/disc.iso";
    ASSERT_EQ(pack_run({image, stub}).exit_code, 0);
    e2e_result packed = pack_run({"--translate", image, translated});
    ASSERT_EQ(packed.exit_code, 0) << packed.output;
    EXPECT_TRUE(pack_has(packed, "== Title 00000000-534b4445, IOS 0, translated to native code")) << packed.output;

    // Index 0 is the stub game, index 1 the translated one. The translated run must exit as the
    // stub does, never print "interpreting 8000", report native functions and reach "the program
    // returned".
    e2e_result runs[2];
    for (int i = 0; i < 2; i++) {
        e2e_run_options options;
        options.args = {i ? translated : stub};
        options.env = {"SKERRY_CACHE=" + folder + "/cache"};
        runs[i] = e2e_run(options);
    }
    EXPECT_EQ(runs[1].exit_code, runs[0].exit_code) << runs[1].output;
    EXPECT_TRUE(pack_has(runs[0], "interpreting 80004000")) << runs[0].output;
    EXPECT_FALSE(pack_has(runs[1], "interpreting 8000")) << runs[1].output;
    EXPECT_FALSE(pack_has(runs[1], ": 0 native functions")) << runs[1].output;
    EXPECT_TRUE(pack_has(runs[1], "the program returned")) << runs[1].output;
}

// CXX names a compiler that doesn't exist. The packer must exit with 1, name that compiler, say
// the code wasn't translated and leave no game file.
TEST(Pack, TranslateWithoutACompilerSaysSo) {
    std::string folder = e2e_temp_folder();
    e2e_run_options options;
    options.program = SKERRY_PACK;
    options.no_display = true;
    options.env = {"CXX=" + folder + "/no-such-compiler"};
    options.args = {"--translate", e2e_guest_folder("disc_gc") + "/disc.iso", folder + "/game.skd"};
    e2e_result run = e2e_run(options);
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_TRUE(pack_has(run, "can't run the C++ compiler " + folder + "/no-such-compiler")) << run.output;
    EXPECT_TRUE(pack_has(run, "pack: the game's code wasn't translated")) << run.output;
    EXPECT_FALSE(test_exists(folder + "/game.skd")) << "no packed file is left behind";
}
