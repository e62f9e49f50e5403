// The shader cache across runs: the renderer's shader machinery (tests/e2e/shader_cache_driver.cpp,
// the real back end drawing a fixed scene) run as a child process over a cache folder. A second run
// of the same scene compiles and builds nothing; every kind of damage to the cache files ends
// cleanly with the same picture, heals the files, and the run after loads everything again.
#include "e2e/e2e.h"
#include "support/test_folder.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace {

// Each call starts a fresh child process, so anything a later run finds ready can only have come
// from the files in `folder`. Validation is turned on so that every run reports its validation
// count for the checks below.
e2e_result run_scene(const std::string &folder) {
    e2e_run_options options;
    options.program = SKERRY_SHADER_CACHE_DRIVER;
    options.no_display = true;
    options.env = {"SKERRY_SHADER_CACHE=" + folder, "SKERRY_VULKAN_VALIDATION=1"};
    return e2e_run(options);
}

// Returns the text from the first `start` up to the next newline, or an empty string if `start` is
// absent. If no newline follows, `find` gives npos and `substr` stops at the end of the output.
// For example, "a\npixels 3f\n" with "pixels " gives "pixels 3f".
std::string line_of(const std::string &output, const char *start) {
    size_t at = output.find(start);
    return at == std::string::npos ? "" : output.substr(at, output.find('\n', at) - at);
}

// Reads four bytes at `at` as a little-endian unsigned value; bytes 10 00 00 00 give 16. There is
// no bounds check, so the caller keeps `at + 4` within `bytes`.
uint32_t le32(const std::string &bytes, size_t at) {
    const uint8_t *p = (const uint8_t *)bytes.data() + at;
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// The baseline: a clean first run in a fresh folder.
struct Baseline {
    // `pixels` is the "pixels " line of the clean run, and it is the picture every later run must
    // reproduce. The other three strings are the raw contents of the cache files that run left
    // behind.
    std::string folder, pixels;
    std::string stages, pipelines, driver;
};

// The checks use EXPECT rather than ASSERT, so a failing first run still returns a Baseline. The
// caller's own checks then report what is missing.
Baseline make_baseline() {
    Baseline base;
    base.folder = e2e_temp_folder();
    e2e_result first = run_scene(base.folder);
    EXPECT_EQ(first.exit_code, 0) << first.output;
    EXPECT_NE(first.output.find("compiled 4 built 4 stages 4 pipelines 4 validation 0"), std::string::npos)
        << first.output;
    base.pixels = line_of(first.output, "pixels ");
    base.stages = test_read(base.folder + "/stages.bin");
    base.pipelines = test_read(base.folder + "/pipelines.bin");
    base.driver = test_read(base.folder + "/driver.bin");
    return base;
}

} // namespace

// The second run uses the folder the baseline filled. It must find all four stages and four
// pipelines, compile and build none of them, draw the same picture and leave both cache files byte
// for byte as they were.
TEST(ShaderCache, ASecondRunOfTheSameSceneBuildsNothing) {
    Baseline base = make_baseline();
    e2e_result second = run_scene(base.folder);
    EXPECT_EQ(second.exit_code, 0) << second.output;
    EXPECT_NE(second.output.find("shader cache: 4 stages and 4 pipelines ready in"), std::string::npos) << second.output;
    EXPECT_NE(second.output.find("compiled 0 built 0 stages 4 pipelines 4 validation 0"), std::string::npos)
        << second.output;
    EXPECT_EQ(line_of(second.output, "pixels "), base.pixels);
    EXPECT_EQ(test_read(base.folder + "/stages.bin"), base.stages);
    EXPECT_EQ(test_read(base.folder + "/pipelines.bin"), base.pipelines);
}

TEST(ShaderCache, EveryDamagedFileEndsCleanlyAndHeals) {
    Baseline base = make_baseline();
    // This is an ASSERT because `le32` below reads bytes 24 to 27 of this string.
    ASSERT_FALSE(base.stages.empty());
    // The first stage record starts after a 16-byte header. It has 12 bytes before its payload,
    // and the payload size is the value at offset 8 of the record. A size of 1000, for example,
    // gives first_end = 1028, where the second record begins.
    size_t first_end = 16 + 12 + le32(base.stages, 16 + 8); // end of the first stage record
    // These are 300 fixed bytes, (i * 167 + 13) truncated to a char: i = 0 gives 13 and i = 1
    // gives 180. Every run therefore damages driver.bin the same way.
    std::string random(300, 0);
    for (size_t i = 0; i < random.size(); i++)
        random[i] = (char)(i * 167 + 13);
    struct Variant {
        const char *what;
        const char *file;
        std::function<void(std::string &)> damage;
    } variants[] = {
        {"stages cut inside the header", "stages.bin", [](std::string &b) { b.resize(10); }},
        {"stages cut inside a key", "stages.bin", [&](std::string &b) { b.resize(first_end + 5); }},
        {"stages cut inside a size", "stages.bin", [&](std::string &b) { b.resize(first_end + 10); }},
        {"stages cut inside SPIR-V", "stages.bin", [](std::string &b) { b.resize(b.size() - 7); }},
        {"a flipped bit in SPIR-V", "stages.bin", [&](std::string &b) { b[first_end + 12 + 22] ^= 4; }},
        {"a zero-size record", "stages.bin",
         [&](std::string &b) {
             // Inserts a 12-byte record header between the first and second records. Its size
             // field is zero and only its first byte is set.
             std::string empty(12, 0);
             empty[0] = 7;
             b.insert(b.begin() + (long)first_end, empty.begin(), empty.end());
         }},
        {"stages with a wrong magic", "stages.bin", [](std::string &b) { b[0] = 'X'; }},
        {"pipelines cut inside a key", "pipelines.bin", [](std::string &b) { b.resize(b.size() - 9); }},
        {"a pipeline key with an out-of-range byte", "pipelines.bin",
         [](std::string &b) {
             // Copies the 32 bytes that follow the 16-byte pipelines header, sets byte 19 of the
             // copy to 12, and appends the copy as an extra record.
             std::string key(b.begin() + 16, b.begin() + 48);
             key[16 + 3] = 12;
             b.insert(b.end(), key.begin(), key.end());
         }},
        {"a pipeline key with its stage keys swapped", "pipelines.bin",
         [](std::string &b) {
             std::string key(b.begin() + 16, b.begin() + 48);
             // `swap_ranges` swaps bytes 0 to 7 of the copied key with bytes 8 to 15 before the
             // copy is appended.
             std::swap_ranges(key.begin(), key.begin() + 8, key.begin() + 8);
             b.insert(b.end(), key.begin(), key.end());
         }},
        {"pipelines with a wrong magic", "pipelines.bin", [](std::string &b) { b[1] = 'X'; }},
        {"driver.bin empty", "driver.bin", [](std::string &b) { b.clear(); }},
        {"driver.bin cut short", "driver.bin", [](std::string &b) { b.resize(b.size() / 2); }},
        {"driver.bin random", "driver.bin", [&](std::string &b) { b = random; }},
        {"driver.bin with a valid header over garbage", "driver.bin",
         [&](std::string &b) {
             // Keeps the first 32 bytes of driver.bin and replaces everything after them with the
             // fixed pattern.
             b.resize(32);
             b.insert(b.end(), random.begin(), random.end());
         }},
    };
    // Each variant gets its own fresh folder seeded with the baseline files, so no damage or
    // healing carries over from one variant to the next.
    for (const Variant &v : variants) {
        SCOPED_TRACE(v.what);
        std::string folder = e2e_temp_folder();
        ASSERT_TRUE(test_write(folder + "/stages.bin", base.stages));
        ASSERT_TRUE(test_write(folder + "/pipelines.bin", base.pipelines));
        ASSERT_TRUE(test_write(folder + "/driver.bin", base.driver));
        std::string damaged = test_read(folder + "/" + v.file);
        v.damage(damaged);
        ASSERT_TRUE(test_write(folder + "/" + v.file, damaged));
        e2e_result run = run_scene(folder);
        EXPECT_EQ(run.exit_code, 0) << run.output;
        // Damage must never end the run with a stop line, whichever file it touched.
        EXPECT_EQ(run.output.find("stop:"), std::string::npos) << run.output;
        EXPECT_NE(run.output.find("validation 0"), std::string::npos) << run.output;
        EXPECT_EQ(line_of(run.output, "pixels "), base.pixels);
        // Healed: the files hold every unique record again, and the next run loads all of them.
        EXPECT_EQ(test_read(folder + "/stages.bin").size(), base.stages.size());
        EXPECT_EQ(test_read(folder + "/pipelines.bin").size(), base.pipelines.size());
        // The third run must load everything again, which shows the rewritten files are whole.
        e2e_result again = run_scene(folder);
        EXPECT_NE(again.output.find("compiled 0 built 0 stages 4 pipelines 4 validation 0"), std::string::npos)
            << again.output;
        EXPECT_EQ(line_of(again.output, "pixels "), base.pixels);
    }
}

// Both processes are started before either is waited on, so they run at the same time over an
// empty folder. A third run afterwards must build nothing, so the files the two runs left between
// them still hold every record.
TEST(ShaderCache, TwoRunsSharingTheFolderLeaveItWhole) {
    std::string folder = e2e_temp_folder();
    e2e_run_options options;
    options.program = SKERRY_SHADER_CACHE_DRIVER;
    options.no_display = true;
    options.env = {"SKERRY_SHADER_CACHE=" + folder};
    e2e_process first, second;
    ASSERT_TRUE(e2e_start(options, &first));
    ASSERT_TRUE(e2e_start(options, &second));
    e2e_result a = e2e_wait(&first), b = e2e_wait(&second);
    EXPECT_EQ(a.exit_code, 0) << a.output;
    EXPECT_EQ(b.exit_code, 0) << b.output;
    EXPECT_EQ(line_of(a.output, "pixels "), line_of(b.output, "pixels "));
    e2e_result after = run_scene(folder);
    EXPECT_NE(after.output.find("compiled 0 built 0 stages 4 pipelines 4 validation 0"), std::string::npos)
        << a.output << b.output << after.output;
}
