// Start-up, low memory, dispatch, modules and the stop lines, through the real executable.
#include "e2e/e2e.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

// Builds the environment entry that points SKERRY_NATIVE at the program's guest library; the
// default program is "spine".
static std::string spine_library(const char *program = "spine") { return "SKERRY_NATIVE=" + e2e_guest_library(program); }

// `env` is taken by value, so adding SPINE_CASE leaves the caller's vector unchanged. The guest
// program reads SPINE_CASE to choose which case to run.
static e2e_result spine_run(const char *which, const char *program = "spine", std::vector<std::string> env = {}) {
    env.push_back(std::string("SPINE_CASE=") + which);
    return e2e_run_guest(program, env);
}

static bool spine_has(const e2e_result &run, const std::string &text) { return run.output.find(text) != std::string::npos; }

// A copy of a program's boot folder whose main.dol the test may change.
static std::string spine_copy_boot(const char *program) {
    // Copies the contents of the boot folder, hidden files included because of "/.", into a new
    // temp folder. This lets a test damage main.dol without touching the shared boot folder.
    std::string folder = e2e_temp_folder();
    std::string command = "cp -r " + e2e_guest_boot(program) + "/. " + folder;
    EXPECT_EQ(system(command.c_str()), 0);
    return folder;
}

// Reads the whole file as bytes; a file that can't be opened gives an empty vector.
static std::vector<char> spine_read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), {});
}

static void spine_write(const std::string &path, const std::vector<char> &bytes) {
    // `trunc` makes a shorter program replace a longer one completely, with no old bytes left at
    // the end.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
}

// Leaves `options.program` unset, so the default executable runs the given boot folder, using the
// low-memory case.
static e2e_result spine_run_folder(const std::string &folder, const std::string &library) {
    e2e_run_options options;
    options.args = {folder};
    options.env = {"SKERRY_NATIVE=" + library, "SPINE_CASE=low-memory"};
    return e2e_run(options);
}

TEST(Spine, WiiAndGameCubeBootsLeaveTheLowMemoryWords) {
    // Both the Wii and GameCube builds must leave low memory as expected. Because the EXPECT_EQ
    // compares a bool, the GameCube-mode line must appear for spine_gc and must be absent for
    // spine.
    for (const char *program : {"spine", "spine_gc"}) {
        SCOPED_TRACE(program);
        e2e_result run = spine_run("low-memory", program);
        EXPECT_EQ(run.exit_code, 0) << run.output;
        EXPECT_TRUE(spine_has(run, "spine: low memory as the boot code leaves it")) << run.output;
        EXPECT_TRUE(spine_has(run, "running from 8000")) << run.output;
        EXPECT_TRUE(spine_has(run, "the program returned\n")) << run.output;
        EXPECT_EQ(spine_has(run, "console: a GameCube disc, so the console runs in GameCube mode\n"),
                  std::string(program) == "spine_gc");
    }
}

TEST(Spine, DispatchReachesNativeCodeByEveryAddressForm) {
    e2e_result run = spine_run("dispatch");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_TRUE(spine_has(run, "spine: dispatch reached every native function")) << run.output;
    // No "interpreting" line may appear, so every address form reached native code without falling
    // back to the interpreter.
    EXPECT_FALSE(spine_has(run, "interpreting")) << run.output;
}

TEST(Spine, ModuleIsBoundLetGoWhenMovedAndBoundAgain) {
    e2e_result run = spine_run("modules");
    EXPECT_EQ(run.exit_code, 0) << run.output;
    const char *lines[] = {
        "module spine_module: linked at 80400000, 2 native functions ready\n",
        "module spine_module: no longer at 80400000, let go\n",
        "module spine_module: linked at 80500000, 2 native functions ready\n",
        "spine: the module ran at both places\n",
    };
    size_t at = 0;
    // Each search starts where the previous line was found, so the lines must appear in this
    // order. A missing line leaves `at` unchanged, so the lines after it are still searched from
    // the last line that was found.
    for (const char *line : lines) {
        size_t found = run.output.find(line, at);
        EXPECT_NE(found, std::string::npos) << line << run.output;
        at = found == std::string::npos ? at : found;
    }
}

TEST(Spine, StopLinesAndExitCodes) {
    // Each case gives its own arguments, environment, exit code and expected text. The text is
    // searched as a substring, so the entries without a trailing newline are checked as prefixes
    // only.
    struct {
        const char *name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int exit_code;
        std::string line;
    } cases[] = {
        {"panic", {e2e_guest_boot("spine")}, {spine_library(), "SPINE_CASE=panic"}, 7,
         "game panic: main.c line 42: it broke %d (called from 80001234; values 1 20 abc)\n"},
        {"fatal", {e2e_guest_boot("spine")}, {spine_library(), "SPINE_CASE=fatal"}, 8,
         "game fatal error: it broke %d (called from 80001234)\n"},
        {"program hash", {e2e_guest_boot("spine")}, {"SKERRY_NATIVE=" + e2e_guest_library("demo")}, 10,
         "stop: the program isn't the one this native code was translated from ("},
        {"stamp", {e2e_guest_boot("spine")}, {"SKERRY_NATIVE=" SKERRY_E2E_LIBS "/bad_stamp.so"}, 10,
         "stop: " SKERRY_E2E_LIBS "/bad_stamp.so was built for another version of the console "
         "(0000000000001234, this is bfa9f5147a3b1d60); build it again\n"},
        {"no title record", {e2e_guest_boot("spine")}, {"SKERRY_NATIVE=" SKERRY_E2E_LIBS "/not_a_title.so"}, 10,
         "stop: " SKERRY_E2E_LIBS "/not_a_title.so isn't a title's native code\n"},
        {"no library", {e2e_guest_boot("spine")}, {"SKERRY_NATIVE=/nonexistent/title.so"}, 10,
         "stop: can't load the title's native code: /nonexistent/title.so"},
        {"interpreter off", {e2e_guest_boot("spine")}, {spine_library(), "SPINE_CASE=uncached", "SKERRY_NATIVE_ONLY=1"}, 4,
         "stop: no native code at c0004000 (return address 00000000), and the interpreter is off\n"},
        {"console alone", {"--console"}, {}, 1,
         "usage: skerry <disc image, or folder holding main.dol, boot.bin and fst.bin> [Wii storage folder, wii/nand by "
         "default]\n       skerry --console <console folder> [--boot-disc | --title <high>-<low>]\n"},
        {"console title without an ID", {"--console", "/tmp", "--title"}, {}, 1,
         "stop: a console starts with nothing, --boot-disc or --title <high>-<low>, not --title\n"},
        {"missing folder", {"/nonexistent-disc"}, {}, 1, "/nonexistent-disc: No such file or directory\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        e2e_run_options options;
        options.args = c.args;
        options.env = c.env;
        e2e_result run = e2e_run(options);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.output;
        EXPECT_TRUE(spine_has(run, c.line)) << run.output;
    }
}

TEST(Spine, BrokenProgramsAreRefusedNotLoaded) {
    std::string folder = spine_copy_boot("spine");
    std::vector<char> dol = spine_read(folder + "/main.dol");
    // The size check keeps the offsets used below inside the program, and leaves bytes in place
    // after the 64-byte cut.
    ASSERT_GT(dol.size(), 0x200u);

    std::vector<char> short_dol(dol.begin(), dol.end() - 64);
    spine_write(folder + "/main.dol", short_dol);
    e2e_result run = spine_run_folder(folder, e2e_guest_library("spine"));
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_TRUE(spine_has(run, "stop: the program is cut short\n")) << run.output;

    std::vector<char> outside = dol;
    outside[0x48] = (char)0x85; // section 0 loads at 0x85xxxxxx: neither RAM nor registers
    spine_write(folder + "/main.dol", outside);
    run = spine_run_folder(folder, e2e_guest_library("spine"));
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_TRUE(spine_has(run, "stop: the program's section 0 (85")) << run.output;
    // The bad address must be refused with a stop line before anything is loaded there, so no
    // crash report may appear.
    EXPECT_FALSE(spine_has(run, "crash:")) << run.output;

    // Each damage starts again from a copy of the original `dol`, so the three checks test one
    // change each.
    std::vector<char> bss = dol;
    bss[0xD8] = (char)0x81, bss[0xD9] = 0x7F, bss[0xDC] = 0x01; // BSS runs past the end of MEM1
    spine_write(folder + "/main.dol", bss);
    run = spine_run_folder(folder, e2e_guest_library("spine"));
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_TRUE(spine_has(run, "stop: the program's BSS (817f")) << run.output;
}

TEST(Spine, StrayAccessInsideGuestMemoryDoesNotCrash) {
    // SKERRY_GUARD_LOG=1 makes the runtime print the guard page it opened. The stray access must
    // then end in a normal exit with code 0.
    e2e_result run = spine_run("stray", "spine", {"SKERRY_GUARD_LOG=1"});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_TRUE(spine_has(run, "guard page opened at 0x30000000\n")) << run.output;
}

TEST(Spine, HostFaultOutsideGuestMemoryPrintsTheCrashReport) {
    e2e_result run = spine_run("crash");
    // 139 is 128 plus 11, the number of SIGSEGV.
    EXPECT_EQ(run.exit_code, 128 + 11) << run.output; // the fault goes on and ends the process
    EXPECT_TRUE(spine_has(run, "crash: a fault at 0x10, instruction 0x")) << run.output;
    // The report names both the faulting address and the offset inside title.so where the fault
    // happened.
    EXPECT_TRUE(spine_has(run, "crash: in title.so at offset 0x")) << run.output;
}
