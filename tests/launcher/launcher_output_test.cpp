// The build output's line assembler and what each line means.
#include "launcher/launcher.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Appends each finished line to the vector passed as context.
static void launcher_output_test_collect(void *context, const char *line) {
    ((std::vector<std::string> *)context)->push_back(line);
}

// Feeds the stream in two chunks cut at split, with one assembler state kept across both. This
// checks that a line cut in two is joined again.
static std::vector<std::string> launcher_output_test_feed(const std::string &stream, size_t split) {
    launcher_output output = {};
    std::vector<std::string> lines;
    launcher_output_take(&output, stream.data(), split, launcher_output_test_collect, &lines);
    launcher_output_take(&output, stream.data() + split, stream.size() - split, launcher_output_test_collect, &lines);
    return lines;
}

TEST(LauncherOutput, LinesDoNotDependOnWhereTheStreamIsSplit) {
    std::string stream = "== Reading disc.iso\r\n[1/3] system area\n[2/3] main.dol\r\rpack: can't read x\n" +
                         std::string(1500, 'L') + "\nlast without end";
    std::vector<std::string> whole = launcher_output_test_feed(stream, stream.size());
    // Each CR and each LF ends a line, so CR LF gives the text and then an empty line. The
    // unterminated "last without end" is held back. That makes seven lines: heading, empty, two
    // progress lines, the empty line from CR CR, the error text, and the long line.
    ASSERT_EQ(whole.size(), 7u);
    EXPECT_EQ(whole[0], "== Reading disc.iso");
    EXPECT_EQ(whole[1], "");
    // The 1500-byte line keeps only its first 1023 bytes.
    EXPECT_EQ(whole[6].size(), 1023u); // the rest of a long line is dropped
    // Every cut point from 0 to the full length must give exactly the same lines.
    for (size_t split = 0; split <= stream.size(); split++) {
        SCOPED_TRACE(split);
        ASSERT_EQ(launcher_output_test_feed(stream, split), whole);
    }
    // Byte by byte, too.
    launcher_output output = {};
    std::vector<std::string> lines;
    // Feeding one byte per call must also give the same lines.
    for (char c : stream)
        launcher_output_take(&output, &c, 1, launcher_output_test_collect, &lines);
    EXPECT_EQ(lines, whole);
}

TEST(LauncherOutput, ClassifiesProgressHeadingsAndText) {
    static const struct {
        const char *name, *line;
        launcher_output_line_kind kind;
        int percent, done, total;
    } cases[] = {
        {"progress", "[12/340] files/a.bin", LAUNCHER_OUTPUT_LINE_PROGRESS, 3, 12, 340},
        {"progress complete", "[5/5] TMD", LAUNCHER_OUTPUT_LINE_PROGRESS, 100, 5, 5},
        {"done beyond total is clamped", "[900/10] x", LAUNCHER_OUTPUT_LINE_PROGRESS, 100, 10, 10},
        {"negative done is clamped", "[-4/10] x", LAUNCHER_OUTPUT_LINE_PROGRESS, 0, 0, 10},
        {"huge numbers", "[9223372036854775806/9223372036854775807]", LAUNCHER_OUTPUT_LINE_PROGRESS, 99, 0x7FFFFFFF, 0x7FFFFFFF},
        {"zero total is text", "[1/0] x", LAUNCHER_OUTPUT_LINE_TEXT, -1, -1, -1},
        {"no closing bracket is text", "[1/2 x", LAUNCHER_OUTPUT_LINE_TEXT, -1, -1, -1},
        {"heading", "== Packing 5 entries", LAUNCHER_OUTPUT_LINE_HEADING, -1, -1, -1},
        {"two equals without a space", "==x", LAUNCHER_OUTPUT_LINE_TEXT, -1, -1, -1},
        {"empty", "", LAUNCHER_OUTPUT_LINE_EMPTY, -1, -1, -1},
        {"text", "pack: disc.iso isn't a GameCube disc image", LAUNCHER_OUTPUT_LINE_TEXT, -1, -1, -1},
    };
    // Percent is done times 100 over total, truncated, so 12/340 gives 3. done is clamped into
    // 0..total, and huge values clamp to 0x7FFFFFFF. In that case percent is 99 rather than the
    // 100 that the clamped equal pair would give, so it comes from the values as read. A zero
    // total, a missing ']' or "==" without a space is plain text.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The outputs start at -1 to show that lines other than progress leave them untouched.
        int percent = -1, done = -1, total = -1;
        EXPECT_EQ(launcher_output_classify(c.line, &percent, &done, &total), c.kind);
        EXPECT_EQ(percent, c.percent);
        EXPECT_EQ(done, c.done);
        EXPECT_EQ(total, c.total);
    }
}
