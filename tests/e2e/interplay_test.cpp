// Interpreted guest programs meeting native code, and the interpreter's two stops, run by the real
// build/skerry.
#include "e2e/e2e.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <fstream>
#include <sstream>

// The disassembly of one function of a kit program's ELF.
static std::string interplay_disassembly(const char *program, const char *function) {
    // objdump's -d --disassemble=function limits the listing to that one function of the program's
    // ELF.
    std::string command = std::string(SKERRY_GUEST_OBJDUMP) + " -d --disassemble=" + function + " " +
                          e2e_guest_folder(program) + "/" + program + ".elf";
    std::string text;
    FILE *pipe = popen(command.c_str(), "r");
    char line[512];
    // If popen fails, the text stays empty, and the test's ASSERT on the branch search fails.
    while (pipe && fgets(line, sizeof line, pipe))
        text += line;
    if (pipe)
        pclose(pipe);
    return text;
}

TEST(Interplay, InterpretedAndNativeCodeCallEachOtherEveryWay) {
    std::string tail = interplay_disassembly("interplay", "interplay_tail");
    // A tab, then "b" padded with spaces, matches only a plain branch; a mnemonic such as bl or
    // blr would not be followed by those spaces.
    size_t branch = tail.find("\tb       ");
    ASSERT_NE(branch, std::string::npos) << tail;
    // The target name must end exactly where the branch's line ends, which proves the plain branch
    // goes to native_interplay_twice.
    ASSERT_EQ(tail.find("<native_interplay_twice>", branch), tail.find('\n', branch) - strlen("<native_interplay_twice>"))
        << "the tail call is a plain branch into native code, which the interpreter must hand over:\n" << tail;
    std::string discovered = e2e_temp_folder() + "/discovered.txt";
    e2e_result run = e2e_run_guest("interplay", {"SKERRY_DISCOVERED=" + discovered});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("interplay: all checks passed"), std::string::npos) << run.output;
    std::ifstream file(discovered);
    std::stringstream logged;
    logged << file.rdbuf();
    // The entry point must sit at position 0, and the search from position 1 below must find it
    // nowhere else.
    EXPECT_EQ(logged.str().find("80004000\n"), 0u) << "the entry point is logged first:\n" << logged.str();
    EXPECT_NE(logged.str().find("90100000\n"), std::string::npos) << "the MEM2 function is logged";
    EXPECT_EQ(logged.str().find("80004000\n", 1), std::string::npos) << "each address once";
}

TEST(Interplay, AnUnknownInstructionStopsWithExitThree) {
    // KIT_FAULT picks which fault the faults program makes; an unknown instruction stops the run
    // with exit code 3.
    e2e_result run = e2e_run_guest("faults", {"KIT_FAULT=1"});
    EXPECT_EQ(run.exit_code, 3) << run.output;
    EXPECT_NE(run.output.find("stop: unknown instruction 00000000 at 800"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("faults: nothing went wrong"), std::string::npos) << run.output;
}

TEST(Interplay, CodeOutsideGuestRamStopsWithTheNoCodeReport) {
    e2e_result run = e2e_run_guest("faults", {"KIT_FAULT=2"});
    // A jump to an address outside guest RAM stops the run with exit code 4, followed by a
    // register dump that shows ctr and the caller.
    EXPECT_EQ(run.exit_code, 4) << run.output;
    EXPECT_NE(run.output.find("stop: no code at 70000000 (return address 800"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("\n  r28 "), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("\n  ctr 70000000\n  called from 800"), std::string::npos) << run.output;
}
