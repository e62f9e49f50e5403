// Programs translated by skerry-translate (title-translated.so beside each kit program's title.so)
// run by the real build/skerry: the same output and exit code as interpreted, the twin kernels
// bit-identical to the host's, and nothing the translator found left to the interpreter.
#include "e2e/e2e.h"

#include "twin.h"

#include <gtest/gtest.h>

#include <ctype.h>
#include <inttypes.h>
#include <stdio.h>

#include <sstream>

static e2e_result translate_run(const char *program, bool translated, const std::vector<std::string> &env = {}) {
    e2e_run_options options = e2e_guest_options(program, env);
    if (translated)
        options.env.back() = "SKERRY_NATIVE=" + e2e_guest_folder(program) + "/title-translated.so";
    return e2e_run(options);
}

// The line with every word that has a digit in it (a number, a hexadecimal value) as '#'.
static std::string translate_masked(const std::string &line) {
    std::string masked;
    for (size_t i = 0; i < line.size();) {
        size_t end = i;
        while (end < line.size() && isalnum((unsigned char)line[end]))
            end++;
        if (end == i) {
            masked += line[i++];
            continue;
        }
        std::string word = line.substr(i, end - i);
        masked += word.find_first_of("0123456789") == std::string::npos ? word : "#";
        i = end;
    }
    return masked;
}

// The lines a guest program prints for itself: everything but the runtime's own reports on where
// code ran and what it set up (which name each run's own folder). With `mask`, masked: the threads,
// interrupts and demo programs report counts, timings and register values that differ from run to run.
static std::string translate_guest_lines(const std::string &output, bool mask) {
    std::istringstream lines(output);
    std::string line, kept;
    while (std::getline(lines, line)) {
        bool runtime = line.rfind("interpreting ", 0) == 0 || line.rfind("title ", 0) == 0 ||
                       line.rfind("storage: ", 0) == 0 || line.rfind("ALSA", 0) == 0 ||
                       line.find("/skerry-e2e-") != std::string::npos;
        if (runtime)
            continue;
        kept += (mask ? translate_masked(line) : line) + "\n";
    }
    return kept;
}

// The kit programs, and whether the interpreter runs any of their code (threads and interrupts
// are native code that drives the processor state, and must run the same with a translated table).
static const struct {
    const char *name;
    bool interpreted_code;
    bool varies; // prints timings and counts of its own
    std::vector<std::string> env;
} translate_programs[] = {
    {"twin", true, false, {}},       {"interplay", true, false, {}},
    {"gxfifo", true, false, {}},     {"threads", false, true, {}},
    {"interrupts", false, true, {}}, {"demo", true, true, {"SKERRY_DEMO_SECONDS=3"}},
};

TEST(Translate, TranslatedProgramsPrintWhatTheInterpretedOnesDo) {
    for (const auto &program : translate_programs) {
        SCOPED_TRACE(program.name);
        e2e_result interpreted = translate_run(program.name, false, program.env);
        e2e_result translated = translate_run(program.name, true, program.env);
        EXPECT_EQ(translated.exit_code, interpreted.exit_code) << translated.output;
        EXPECT_EQ(translate_guest_lines(translated.output, program.varies),
                  translate_guest_lines(interpreted.output, program.varies));
        EXPECT_EQ(interpreted.output.find("interpreting 8000") != std::string::npos, program.interpreted_code)
            << interpreted.output;
        EXPECT_EQ(translated.output.find("interpreting 8000"), std::string::npos)
            << "code in the program's text ran in the interpreter:\n" << translated.output;
    }
}

TEST(Translate, TranslatedTwinKernelsMatchTheHostBitForBit) {
    e2e_result run = translate_run("twin", true);
    ASSERT_EQ(run.exit_code, 0) << run.output;
    for (int i = 0; i < twin_kernel_count; i++) {
        char expected[128];
        snprintf(expected, sizeof expected, "twin: %s %016" PRIx64 "\n", twin_kernels[i].name, twin_kernels[i].run());
        EXPECT_NE(run.output.find(expected), std::string::npos) << expected << run.output;
    }
}

TEST(Translate, AProgramThatIsNotADolIsRefusedClearly) {
    std::string folder = e2e_temp_folder();
    std::string bad = folder + "/short.dol";
    FILE *file = fopen(bad.c_str(), "wb");
    ASSERT_TRUE(file);
    fputs("not a program", file);
    fclose(file);
    e2e_run_options options;
    options.program = SKERRY_TRANSLATE;
    options.args = {"--dol", bad, "--out", folder + "/title.so"};
    options.no_display = true;
    e2e_result run = e2e_run(options);
    EXPECT_EQ(run.exit_code, 1) << run.output;
    EXPECT_NE(run.output.find("translate: " + bad + " is too short to be a DOL"), std::string::npos) << run.output;
}
