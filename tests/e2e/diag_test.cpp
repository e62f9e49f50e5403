// Diagnostics end to end: a timeline recording of a short run, and a profile kept across runs.
#include "e2e/e2e.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

TEST(Diagnostics, ATimelineRecordingIsValidJsonWithItsEvents) {
    std::string folder = e2e_temp_folder();
    std::string path = folder + "/timeline.json";
    // SKERRY_TIMELINE is given as two numbers and a path separated by colons; the checks below
    // expect four frame marks, for frames 2 to 5, and 16 marks in all.
    e2e_result run = e2e_run_guest("diag", {"SKERRY_TIMELINE=2:3:" + path});
    ASSERT_EQ(run.exit_code, 0) << run.output;
    EXPECT_NE(run.output.find("timeline: wrote 16 marks to " + path + "\n"), std::string::npos) << run.output;
    // json.tool exits with a nonzero status when the file is not valid JSON, so a zero from system
    // proves the recording parses; the pretty copy is only its output.
    std::string command = "python3 -m json.tool '" + path + "' > '" + folder + "/pretty.json'";
    EXPECT_EQ(system(command.c_str()), 0);
    std::string text = test_read_file(path);
    // These match exact substrings of the compact JSON, so any change to key order or spacing in
    // the writer breaks the counts.
    EXPECT_EQ(test_count(text, "{\"name\":\"frame shown\",\"ph\":\"i\","), 4) << "frames 2 to 5";
    EXPECT_EQ(test_count(text, ",\"s\":\"t\"}"), 4);
    EXPECT_EQ(test_count(text, "{\"name\":\"kit work\",\"ph\":\"B\","), 3) << text;
    EXPECT_EQ(test_count(text, ",\"args\":{\"calls\":\"80004100 80004200\"}}"), 3) << text;
    EXPECT_EQ(test_count(text, "{\"name\":\"present\",\"ph\":\"E\","), 3) << text;
}

// The counts of one profile: the numbers after each entry's name, sorted.
static std::vector<unsigned long long> diag_test_counts(const std::string &profile) {
    // The first line is the header (checked to begin with "# program "), so the scan starts at the
    // first newline and takes each following line's number after its first space.
    std::vector<unsigned long long> counts;
    size_t at = profile.find('\n');
    // The second condition stops at a trailing newline, so the file's final newline adds no zero
    // count.
    while (at != std::string::npos && at + 1 < profile.size()) {
        size_t space = profile.find(' ', at + 1);
        counts.push_back(strtoull(profile.c_str() + space + 1, nullptr, 10));
        at = profile.find('\n', at + 1);
    }
    std::sort(counts.begin(), counts.end());
    return counts;
}

TEST(Diagnostics, AProfileWrittenByOneRunIsReadByTheNext) {
    std::string data = e2e_temp_folder();
    std::string path = data + "/00010000-534b5259/profile.txt";
    // Both runs share one title-data folder, so the second run reads the profile the first one
    // wrote and its counts double: run 1 expects {1, 8, 8}, run 2 expects {2, 16, 16}.
    for (int run = 1; run <= 2; run++) {
        SCOPED_TRACE(run);
        e2e_result result = e2e_run_guest("diag", {"SKERRY_TITLE_DATA=" + data});
        ASSERT_EQ(result.exit_code, 0) << result.output;
        std::string profile = test_read_file(path);
        EXPECT_EQ(profile.rfind("# program ", 0), 0u) << profile;
        unsigned long long n = (unsigned long long)run;
        EXPECT_EQ(diag_test_counts(profile), (std::vector<unsigned long long>{n, 8 * n, 8 * n})) << profile;
    }
}
