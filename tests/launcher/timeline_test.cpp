// The timeline recorder: the setting, recordings over frames, requests and marks from many threads.
#include "launcher/launcher.h"

#include "test_support.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

// Each test starts from a freshly initialised recorder with SKERRY_TIMELINE unset, so a setting
// left by one test cannot arm the next one. TearDown shuts the recorder down and clears the
// variable again.
class Timeline : public ::testing::Test {
protected:
    std::string folder;

    void SetUp() override {
        // Recordings are written under this folder, so each run of the tests gets a place of its
        // own for its files.
        folder = test_temp_folder();
        unsetenv("SKERRY_TIMELINE");
        timeline_init();
    }
    void TearDown() override {
        timeline_shutdown();
        unsetenv("SKERRY_TIMELINE");
    }
    // Each call counts as one shown frame. The recorder decides from this count when a recording
    // starts and when it ends.
    static void ShowFrames(int count) {
        for (int i = 0; i < count; i++)
            timeline_frame_shown();
    }
};

// The path is everything after the second colon, colons and spaces included ("a:b c"). The first
// frame must fit in 32 bits: 4294967295 is accepted and 4294967296 is refused. A missing field, a
// sign, a leading space or empty input are all refused.
TEST_F(Timeline, SettingIsFirstCountAndPath) {
    static const struct {
        const char *text;
        bool parses;
        uint32_t first, count;
        const char *path;
    } cases[] = {
        {"100:5:/tmp/t.json", true, 100, 5, "/tmp/t.json"},
        {"0:0:", true, 0, 0, ""},
        {"7:3:a:b c", true, 7, 3, "a:b c"},
        {"4294967295:1:x", true, 4294967295u, 1, "x"},
        {"4294967296:1:x", false, 0, 0, ""},
        {"100:5", false, 0, 0, ""},
        {":5:x", false, 0, 0, ""},
        {"-1:5:x", false, 0, 0, ""},
        {" 1:5:x", false, 0, 0, ""},
        {"", false, 0, 0, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        timeline_setting setting = {};
        // ASSERT stops the case here, so the fields of a setting that failed to parse are never
        // compared.
        ASSERT_EQ(timeline_parse_setting(c.text, &setting), c.parses);
        if (!c.parses)
            continue;
        EXPECT_EQ(setting.first_frame, c.first);
        EXPECT_EQ(setting.frame_count, c.count);
        EXPECT_STREQ(setting.path, c.path);
    }
    // A path of exactly TIMELINE_PATH_BYTES characters is refused, so the longest accepted path is
    // shorter than that.
    std::string too_long = "1:1:" + std::string(TIMELINE_PATH_BYTES, 'p');
    timeline_setting setting = {};
    EXPECT_FALSE(timeline_parse_setting(too_long.c_str(), &setting));
}

// With 100:5, frame 100 switches the recorder on and frame 105 is the last one recorded. That
// gives 6 frame marks, plus "present" and "game idle", for 8 in all. "before" and "after" fall
// outside the window and are dropped.
TEST_F(Timeline, ASettingRecordsFromItsFirstFrameToFirstPlusCount) {
    std::string path = folder + "/frames.json";
    setenv("SKERRY_TIMELINE", ("100:5:" + path).c_str(), 1);
    timeline_start();
    ShowFrames(99);
    timeline_mark("before", 'i');
    EXPECT_FALSE(timeline_is_on());
    // Capture starts before the recording, so the single "wrote" line must be all that it prints.
    testing::internal::CaptureStderr();
    ShowFrames(1);
    EXPECT_TRUE(timeline_is_on());
    timeline_mark("present", 'B');
    // Zero entries are left out of the written list, which becomes "80001000 80003000": bare hex,
    // separated by spaces.
    const uint32_t calls[4] = {0x80001000, 0, 0x80003000, 0};
    timeline_mark_calls("game idle", 'E', calls);
    ShowFrames(5);
    EXPECT_FALSE(timeline_is_on());
    timeline_mark("after", 'i');
    ShowFrames(20);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "timeline: wrote 8 marks to " + path + "\n");
    std::string text = test_read_file(path);
    // The first event is the frame that started the recording, at time 0.000, so timestamps count
    // from the start.
    EXPECT_EQ(text.rfind("{\"traceEvents\":[\n{\"name\":\"frame shown\",\"ph\":\"i\",\"ts\":0.000,\"pid\":1,\"tid\":", 0), 0u) << text;
    EXPECT_EQ(test_count(text, "{\"name\":\"frame shown\",\"ph\":\"i\","), 6) << "frames 100 to 105";
    EXPECT_EQ(test_count(text, ",\"s\":\"t\"}\n"), 6);
    // Every record after the first begins its own line with the separating comma.
    EXPECT_EQ(test_count(text, "\n,{\"name\":\"present\",\"ph\":\"B\","), 1);
    EXPECT_EQ(test_count(text, ",\"args\":{\"calls\":\"80001000 80003000\"}}\n"), 1);
    EXPECT_EQ(test_count(text, "before") + test_count(text, "after"), 0);
    EXPECT_EQ(text.substr(text.size() - 5), "}\n]}\n");
}

// The recorder is re-initialised for each value. A zero count, an empty path or an unparsable
// value arms nothing, writes nothing and uses no marks. Only the unparsable one prints the usage
// line.
TEST_F(Timeline, AZeroCountOrEmptyPathArmsNothing) {
    for (const char *value : {"1:0:/tmp/never.json", "1:5:", "bad"}) {
        SCOPED_TRACE(value);
        timeline_init();
        setenv("SKERRY_TIMELINE", value, 1);
        testing::internal::CaptureStderr();
        timeline_start();
        ShowFrames(10);
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(said.find("timeline: wrote"), std::string::npos);
        EXPECT_EQ(timeline_debug_used(), 0u);
        if (strcmp(value, "bad") == 0) {
            EXPECT_EQ(said, "timeline: SKERRY_TIMELINE should be <first frame>:<frame count>:<path>, not bad\n");
        }
    }
    EXPECT_FALSE(test_file_exists("/tmp/never.json"));
}

// A request starts at the next shown frame and writes count + 1 frame marks: a count of 3 gives
// the 4 marks checked below. While it is pending or running, other requests are refused with a
// message.
TEST_F(Timeline, ARequestCoversTheNextFramesAndAnotherWaitsItsTurn) {
    std::string first = folder + "/first.json", second = folder + "/second.json";
    ShowFrames(10);
    timeline_request(3, first.c_str());
    testing::internal::CaptureStderr();
    timeline_request(2, second.c_str()); // pending: ignored
    ShowFrames(2);
    timeline_request(2, second.c_str()); // running: ignored
    ShowFrames(2);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(test_count(said, "timeline: another recording is pending or running, so this one is ignored\n"), 2);
    EXPECT_EQ(test_count(said, "timeline: wrote 4 marks to " + first), 1) << said;
    EXPECT_FALSE(test_file_exists(second));
    timeline_request(0, second.c_str()); // a count of 0 asks for nothing
    ShowFrames(5);
    EXPECT_FALSE(test_file_exists(second));
}

// The file is written when the recording ends. A folder that doesn't exist makes that write fail,
// and the failure is the only output.
TEST_F(Timeline, AnUnwritableFileIsReported) {
    std::string path = folder + "/missing/t.json";
    timeline_request(1, path.c_str());
    testing::internal::CaptureStderr();
    ShowFrames(3);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "timeline: can't write " + path + "\n");
}

// The frame mark plus TIMELINE_MARKS + 10 "busy" marks exceed the capacity. The usage stays at
// TIMELINE_MARKS, so the extra marks are dropped and nothing is overwritten.
TEST_F(Timeline, MarksStopAtTheCapacity) {
    timeline_request(1, (folder + "/full.json").c_str());
    ShowFrames(1);
    for (uint32_t i = 0; i < TIMELINE_MARKS + 10; i++)
        timeline_mark("busy", 'i');
    EXPECT_EQ(timeline_debug_used(), TIMELINE_MARKS);
    timeline_shutdown(); // ends the recording without writing 1 MiB of marks
    EXPECT_FALSE(test_file_exists(folder + "/full.json"));
}

// Each thread gets the shared stop flag and the name it marks with.
struct timeline_test_marker {
    std::atomic<bool> *stop;
    const char *name;
};

// Marks keep coming before, during and after every recording, with four nonzero call addresses
// each.
static void *timeline_test_mark_until_stopped(void *argument) {
    const timeline_test_marker *marker = (const timeline_test_marker *)argument;
    const uint32_t calls[4] = {0x80000100, 0x80000200, 0x80000300, 0x80000400};
    while (!marker->stop->load())
        timeline_mark_calls(marker->name, 'i', calls);
    return nullptr;
}

// Marks race the end of each recording; the file holds only whole records.
TEST_F(Timeline, MarksFromManyThreadsNeverLeaveHalfRecords) {
    std::atomic<bool> stop = false;
    const char *names[] = {"worker a", "worker b", "worker c"};
    std::vector<timeline_test_marker> markers;
    for (const char *name : names)
        markers.push_back({&stop, name});
    std::vector<pthread_t> threads(markers.size());
    for (size_t i = 0; i < markers.size(); i++)
        ASSERT_EQ(pthread_create(&threads[i], nullptr, timeline_test_mark_until_stopped, &markers[i]), 0);
    testing::internal::CaptureStderr();
    // Each round asks for 2 frames. One frame starts the recording, then the loop waits up to
    // about 2 s for 5000 marks. Three more frames end it, giving 3 frame marks.
    for (int round = 0; round < 5; round++) {
        std::string path = folder + "/race" + std::to_string(round) + ".json";
        timeline_request(2, path.c_str());
        ShowFrames(1);
        for (int wait = 0; wait < 2000 && timeline_debug_used() < 5000; wait++)
            usleep(1000);
        ShowFrames(3);
        std::string text = test_read_file(path);
        // Every record start is counted here. The next lines count only records whose name is
        // followed by the expected fields, so a torn record makes the two counts differ.
        int events = test_count(text, "{\"name\":\"");
        int whole = test_count(text, "{\"name\":\"frame shown\",\"ph\":\"i\"");
        for (const char *name : names)
            whole += test_count(text, std::string("{\"name\":\"") + name + "\",\"ph\":\"i\",\"ts\":");
        EXPECT_EQ(whole, events) << "round " << round;
        // Every event except the 3 frame marks comes from a worker and must carry the full call
        // list.
        EXPECT_EQ(test_count(text, "\"calls\":\"80000100 80000200 80000300 80000400\""), events - 3);
    }
    stop.store(true);
    for (pthread_t thread : threads)
        pthread_join(thread, nullptr);
    // The captured "wrote" lines are discarded; only the stderr capture needs ending.
    testing::internal::GetCapturedStderr();
}
