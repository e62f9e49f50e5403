// Non-local jumps of ordinary C run interpreted by the real build/skerry exactly as on the processor:
// guest/nonlocal's forms at -O2 and -Os report the same results as the same forms built as a Linux
// program and run by qemu-ppc as a 750, and their loops leave the host's stack and memory flat.
#include "e2e/e2e.h"

#include <gtest/gtest.h>

#include <stdio.h>

#include <map>
#include <sstream>

#define NONLOCAL_REPORTS 16u

// The "nonlocal: <name> <hex>" lines of a run.
static std::map<std::string, uint32_t> nonlocal_reports(const std::string &output) {
    std::map<std::string, uint32_t> reports;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        char name[64];
        unsigned value;
        if (sscanf(line.c_str(), "nonlocal: %63s %x", name, &value) == 2)
            reports[name] = value;
    }
    return reports;
}

// The oracle program's standard output under qemu-ppc as a 750; empty when it could not run.
static std::string nonlocal_oracle_output(const char *oracle) {
    std::string command = std::string(SKERRY_QEMU_PPC) + " -cpu 750 " + e2e_guest_folder("nonlocal") + "/" + oracle;
    std::string text;
    FILE *pipe = popen(command.c_str(), "r");
    char line[256];
    while (pipe && fgets(line, sizeof line, pipe))
        text += line;
    if (pipe && pclose(pipe) != 0)
        text.clear();
    return text;
}

struct nonlocal_build {
    const char *program; // the kit program build/skerry runs
    const char *oracle;  // the same forms as a static Linux program
};

static const nonlocal_build nonlocal_builds[] = {{"nonlocal", "oracle-O2"}, {"nonlocal_os", "oracle-Os"}};

// What the forms compute, worked out by hand from forms.c.
static const std::pair<const char *, uint32_t> nonlocal_known[] = {
    {"longjmp-1", 200 * 16 + 8},       // longjmp(200) from one call deep; `before` as set after setjmp
    {"longjmp-3", 204 * 16 + 8},       // three calls deep
    {"longjmp-between", 102 * 16 + 4}, // through native code
    {"longjmp-between-frameless", 102 * 16 + 4}, // through native code with no guest frame
    {"builtin", 34 * 1000 + 36},       // the value live across __builtin_longjmp
    {"nested-goto", 29 * 256 + 13},    // out of the walk at 13, after 3 + 5 + 8 + 13
    {"nested-goto-missed", 0xDEAD0000u | 84},
    {"trampoline-stack-flat", 1},
    {"loop-stack-flat", 1},
    {"loop-memory-flat", 1},
    {"loop-between-stack-flat", 1},
    {"loop-between-memory-flat", 1},
};

TEST(Nonlocal, EveryFormRunsAsOnTheProcessorWithFlatHostStacks) {
    for (const nonlocal_build &build : nonlocal_builds) {
        SCOPED_TRACE(build.program);
        e2e_result run = e2e_run_guest(build.program);
        EXPECT_EQ(run.exit_code, 0) << run.output;
        EXPECT_NE(run.output.find("nonlocal: done\n"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("interpreting 816f"), std::string::npos)
            << "a trampoline the program wrote on its stack ran:\n" << run.output;
        std::map<std::string, uint32_t> reports = nonlocal_reports(run.output);
        EXPECT_EQ(reports.size(), NONLOCAL_REPORTS) << run.output;
        for (const auto &[name, value] : nonlocal_known)
            EXPECT_EQ(reports[name], value) << name;
        if (!*SKERRY_QEMU_PPC)
            continue;
        std::string oracle = nonlocal_oracle_output(build.oracle);
        ASSERT_NE(oracle.find("nonlocal: done\n"), std::string::npos) << "qemu-ppc ran " << build.oracle << ":\n" << oracle;
        EXPECT_EQ(reports, nonlocal_reports(oracle)) << "build/skerry:\n" << run.output << "qemu-ppc:\n" << oracle;
    }
    if (!*SKERRY_QEMU_PPC)
        GTEST_SKIP() << "qemu-ppc is not installed (tools/deps.txt lists qemu-user): checked without the oracle";
}
