// Diagnostics: the thread dump, the diagnostics poll, frame statistics, unsupported settings and
// the call trace.
#include "launcher/launcher.h"

#include "hardware/hardware.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <string>

// ---- fake sources ----

static uint64_t debug_test_ticks = 0;
// These count the module's calls to diag_start and diag_frame.
static int debug_test_diag_starts = 0;
static int debug_test_diag_frames = 0;
static debug_sound_second debug_test_sound = {};

// The module's clock is debug_test_ticks, so tests move time by adding ticks. The expected outputs
// put 60750 ticks in a millisecond, so 607500000 ticks is ten seconds.
static uint64_t debug_test_time_base(void) { return debug_test_ticks; }
// This value appears as "decrementer -5" in the dump's interrupt line.
static int32_t debug_test_decrementer(void) { return -5; }
static uint64_t debug_test_work_cycles_taken(void) { return 972000; }
static void debug_test_stream_report(void) { fputs("stream: fake\n", stderr); }
// In order these fill the activity line: 10 draws, 2 copies, 1 to screen, 3 draw done, 4 new
// shaders, 5.5 ms slowest, 16.7 ms worst frame, passes 6, pipelines 7, drains 8 and waited reads
// 9.
static void debug_test_take_graphics_second(debug_graphics_second *out) {
    *out = {10, 2, 1, 3, 4, 5.5, 16.7, 6, 7, 8, 9};
}
// Taking a second hands over the pending one and resets it to a quiet one, with nothing counted
// and fill_low at 0xFFFFFFFF. A second poll of the same second then has nothing to report.
static void debug_test_take_sound_second(debug_sound_second *out) {
    *out = debug_test_sound;
    debug_test_sound = {};
    debug_test_sound.fill_low = 0xFFFFFFFFu;
}
static void debug_test_diag_start(void) { debug_test_diag_starts++; }
static void debug_test_diag_frame(void) { debug_test_diag_frames++; }

static const debug_sources debug_test_sources = {
    .time_base = debug_test_time_base,
    .decrementer = debug_test_decrementer,
    .work_cycles_taken = debug_test_work_cycles_taken,
    .stream_report = debug_test_stream_report,
    .take_graphics_second = debug_test_take_graphics_second,
    .take_sound_second = debug_test_take_sound_second,
    .diag_start = debug_test_diag_start,
    .diag_frame = debug_test_diag_frame,
};

// These are the settings the tests set. Clearing them in SetUp and TearDown keeps one test's
// environment from reaching the next.
static const char *const debug_test_settings[] = {
    "SKERRY_FRAME_LOG", "SKERRY_SLOW_SAMPLES", "SKERRY_ACTIVITY", "SKERRY_DUMP_AFTER",
    "SKERRY_TRACE_TALLY", "SKERRY_TRACE_FROM", "SKERRY_GAPS", "SKERRY_GAPS_STRICT",
};

class Debug : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *name : debug_test_settings)
            unsetenv(name);
        guest_memory_init();
        // Zeroing the processor state up to its reserved field leaves lr and every register at
        // zero, as the script test's final call line shows.
        memset(cpu(), 0, offsetof(processor_state, reserved));
        gap_init();
        Restart();
        debug_test_ticks = 1000000;
        debug_test_diag_starts = 0;
        debug_test_diag_frames = 0;
        debug_test_sound = {};
        debug_test_sound.fill_low = 0xFFFFFFFFu;
    }
    void TearDown() override {
        debug_shutdown();
        gap_shutdown();
        guest_memory_shutdown();
        host_file_use(nullptr);
        for (const char *name : debug_test_settings)
            unsetenv(name);
    }
    // A fresh module that reads its settings again.
    void Restart() {
        // Tests change the environment and then call Restart so debug_init reads the new values.
        // The sources are installed again after it.
        debug_init();
        debug_use_sources(&debug_test_sources);
    }
    // The length comes from ftell before rewinding. Resizing to the bytes actually read keeps a
    // short read from leaving zero bytes in the text.
    static std::string Dump() {
        FILE *file = tmpfile();
        debug_threads_to(file);
        long length = ftell(file);
        std::string text((size_t)length, '\0');
        rewind(file);
        size_t got = fread(text.data(), 1, text.size(), file);
        fclose(file);
        text.resize(got);
        return text;
    }
};

// ---- the thread dump ----

// Two threads of the game's operating system: the running one in MEM1, one more in MEM2.
static void debug_test_make_threads(void) {
    // The dump prints 0x800000C4 and 0x800000C8 as its "os masks". It walks the thread list from
    // 0x800000DC and marks the thread at 0x800000E4 as running.
    guest_write32(0x800000C4, 0x11111111);
    guest_write32(0x800000C8, 0x22222222);
    guest_write32(0x800000DC, 0x80100000);
    guest_write32(0x800000E4, 0x80100000);
    // The second thread's priority of 0xFFFFFFFF prints as -1, so priority is shown signed.
    static const struct {
        uint32_t thread, state, priority, base, pc, lr, r1, queue, next;
    } threads[] = {
        {0x80100000, 2, 16, 16, 0x80004000, 0x80004100, 0, 0, 0x90000100},
        {0x90000100, 4, 0xFFFFFFFF, 20, 0x80005000, 0x80005100, 0x80200000, 0x80300000, 0},
    };
    // Fields sit at fixed offsets from the record: state (16 bits) at 0x2C8, priority 0x2D0, base
    // 0x2D4, pc 0x198, link 0x84, saved r1 0x4, queue 0x2DC and next thread 0x2FC.
    for (const auto &t : threads) {
        guest_write16(t.thread + 0x2C8, (uint16_t)t.state);
        guest_write32(t.thread + 0x2D0, t.priority);
        guest_write32(t.thread + 0x2D4, t.base);
        guest_write32(t.thread + 0x198, t.pc);
        guest_write32(t.thread + 0x84, t.lr);
        guest_write32(t.thread + 0x4, t.r1);
        guest_write32(t.thread + 0x2DC, t.queue);
        guest_write32(t.thread + 0x2FC, t.next);
    }
    // The running thread's live stack, then the other's saved one; its last frame sits in the
    // last word of MEM1, too short for a frame, so the walk ends there.
    static const uint32_t frames[][3] = {
        {0x80210000, 0x80210040, 0x80001000}, {0x80210040, 0, 0x80001100},
        {0x80200000, 0x80200020, 0x80002000}, {0x80200020, 0x817FFFFC, 0x80002100},
    };
    // A frame's first word links to the next frame and its second is a return address. A zero link
    // ends the running thread's chain after two calls.
    for (const auto &f : frames) {
        guest_write32(f[0], f[1]);
        guest_write32(f[0] + 4, f[2]);
    }
    // The running thread's calls come from this live r1, not from its saved r1 of 0.
    cpu()->gpr[1] = 0x80210000;
    cpu()->gpr[3] = 0x1234;
    cpu()->lr = 0x80009999;
    cpu()->msr = 0x8032;
    // These set the interrupt cause, mask and pe status, printed as 00004000, 00005000 and 000c.
    hw_poke(0xCC003000, 0x4000, 4);
    hw_poke(0xCC003004, 0x5000, 4);
    hw_poke(0xCC00100A, 0x000C, 2);
}

TEST_F(Debug, ThreadDumpListsTheGamesThreadsAndTheInterruptState) {
    debug_test_make_threads();
    EXPECT_EQ(Dump(),
              "interrupts: cause 00004000 mask 00005000 msr 00008032 decrementer -5 os masks 11111111 22222222 pe status 000c\n"
              "thread 80100000 (running) state 2 priority 16 (base 16) pc 80004000 link 80004100 calls: 80001000 80001100 "
              "waits on queue 00000000\n"
              "thread 90000100 state 4 priority -1 (base 20) pc 80005000 link 80005100 calls: 80002000 80002100 "
              "waits on queue 80300000\n"
              "processor now: lr 80009999 r1 80210000 r3 00001234\n");
}

// The dump also runs off the guest thread: a pointer it can't follow safely ends the walk.
TEST_F(Debug, ThreadDumpRefusesPointersOutsideGuestRam) {
    // A record that reaches offset 0x2FC would cross the end of MEM1 or MEM2 from these heads.
    // Those heads, and ones outside cached RAM, give no thread line. A thread whose next link is
    // itself is listed 32 times before the walk stops.
    static const struct {
        const char *name;
        uint32_t head;
        int threads;
    } cases[] = {
        {"thread record crosses the end of MEM1", 0x817FFE00, 0},
        {"thread record crosses the end of MEM2", 0x93FFFF00, 0},
        {"uncached mirror", 0xC0100000, 0},
        {"stray address", 0xB0000000, 0},
        {"hardware register", 0xCC003000, 0},
        {"a thread that lists itself", 0x80100000, 32},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        guest_write32(0x800000DC, c.head);
        guest_write32(0x80100000 + 0x2FC, 0x80100000);
        guest_write32(0x80100000 + 0x4, 0x817FFFF8); // one whole frame, the last of MEM1
        // This frame links to itself and its return word reads 00000000. Exactly twenty such calls
        // per thread shows the frame walk stops at twenty.
        guest_write32(0x817FFFF8, 0x817FFFF8);
        // The open count must be the same after the dump, so walking the records opens no guest
        // memory.
        uint32_t opened = guest_memory_opened_count();
        std::string dump = Dump();
        EXPECT_EQ(test_count(dump, "\nthread "), c.threads) << dump;
        EXPECT_EQ(guest_memory_opened_count(), opened);
        std::string twenty_frames = "calls:";
        for (int i = 0; i < 20; i++)
            twenty_frames += " 00000000";
        EXPECT_EQ(test_count(dump, twenty_frames + " waits on queue"), c.threads) << dump;
    }
}

TEST_F(Debug, ThreadDumpWithoutGuestMemorySaysSo) {
    // Guest memory is set up again because TearDown shuts it down.
    guest_memory_shutdown();
    EXPECT_EQ(Dump(), "threads: guest memory isn't set up yet\n");
    guest_memory_init();
}

// ---- the diagnostics poll ----

TEST_F(Debug, PollTurnsStrayPagesIntoGapsAndWritesTheGapsFile) {
    std::string path = test_temp_folder() + "/gaps.txt";
    setenv("SKERRY_GAPS", path.c_str(), 1);
    // gap_init runs again after setenv so the new SKERRY_GAPS path is taken.
    gap_init();
    // 0x30000010 is outside guest memory, so it is recorded as a stray access to page 0x30000000.
    // volatile keeps the read from being dropped.
    volatile uint32_t stray = guest_read32(0x30000010);
    (void)stray;
    testing::internal::CaptureStderr();
    debug_poll(0);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "gap: cpu.dsi_isi 0x30000000\n");
    EXPECT_EQ(debug_test_diag_starts, 1);
    EXPECT_NE(test_read_file(path).find("cpu.dsi_isi 0x30000000 1 0x00000000\n"), std::string::npos);
}

TEST_F(Debug, AnIdlePollPrintsAndWritesNothing) {
    std::string path = test_temp_folder() + "/gaps.txt";
    setenv("SKERRY_GAPS", path.c_str(), 1);
    gap_init();
    // The file layer fails nothing here and only counts opens. The first poll with a new gap opens
    // the gaps file once, and later polls with nothing new open none.
    host_file_use(&test_failing_files);
    test_failing_at = TEST_FAIL_NONE;
    test_failing_opens = 0;
    gap_hit("hw.before", 1);
    debug_poll(0);
    EXPECT_EQ(test_failing_opens, 1);
    testing::internal::CaptureStderr();
    for (int i = 0; i < 1000; i++)
        debug_poll(0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(test_failing_opens, 1);
}

TEST_F(Debug, PollWritesTheLinesOfEachNewSecond) {
    static const char activity_line[] =
        "second %d: 10 draws, 2 copies, 1 to screen, 3 draw done, 4 new shaders, slowest 5.5 ms, worst frame 16.7 ms, "
        "passes 6, new pipelines 7, drains 8, waited reads 9\n";
    // The third to sixth sound fields count dry runs, samples of silence, dropped samples and
    // times time was let go. With fill_low at 0xFFFFFFFF and all counts zero, nothing played, and
    // there is no sound line unless activity is on.
    static const struct {
        const char *name;
        bool activity;
        debug_sound_second sound;
        bool activity_line, sound_line;
    } cases[] = {
        {"quiet", false, {0xFFFFFFFFu, 0, 0, 0, 0, 0}, false, false},
        {"ran dry", false, {100, 900, 2, 480, 0, 0}, false, true},
        {"dropped samples", false, {100, 900, 0, 0, 8, 0}, false, true},
        {"let time go", false, {100, 900, 0, 0, 0, 1}, false, true},
        {"activity, playing", true, {100, 900, 0, 0, 0, 0}, true, true},
        {"activity, never played", true, {0xFFFFFFFFu, 0, 0, 0, 0, 0}, true, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.activity)
            setenv("SKERRY_ACTIVITY", "1", 1);
        else
            unsetenv("SKERRY_ACTIVITY");
        // Each case restarts the module so SKERRY_ACTIVITY is read afresh and second 3 hasn't been
        // reported yet.
        Restart();
        debug_test_sound = c.sound;
        testing::internal::CaptureStderr();
        debug_poll(3);
        debug_poll(3); // the same second: nothing more
        std::string said = testing::internal::GetCapturedStderr();
        char expected[512];
        snprintf(expected, sizeof expected, activity_line, 3);
        EXPECT_EQ(test_count(said, expected), c.activity_line ? 1 : 0) << said;
        EXPECT_EQ(test_count(said, "sound: second 3, the ring held "), c.sound_line ? 1 : 0) << said;
    }
    unsetenv("SKERRY_ACTIVITY");
    Restart();
    // This poll takes second 3's quiet sound, so the poll of second 4 reports only its own three
    // dry runs. The unplayed ring prints as 0 to 0.
    debug_poll(3);
    debug_test_sound = {0xFFFFFFFFu, 0, 3, 960, 0, 0};
    testing::internal::CaptureStderr();
    debug_poll(4);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "sound: second 4, the ring held 0 to 0 samples, ran dry 3 times (960 samples of silence), 0 samples "
              "dropped as it was full, the clock let time go 0 times\n");
}

// With SKERRY_DUMP_AFTER at 2, only second 2 dumps on its own. debug_request_threads then makes
// exactly one further poll dump, giving two dumps, each starting with the stream report.
TEST_F(Debug, ThreadDumpsComeWhenAskedAndOnceAtTheDumpSecond) {
    debug_test_make_threads();
    setenv("SKERRY_DUMP_AFTER", "2", 1);
    Restart();
    testing::internal::CaptureStderr();
    debug_poll(0);
    debug_poll(1);
    std::string before = testing::internal::GetCapturedStderr();
    EXPECT_EQ(before, "");
    testing::internal::CaptureStderr();
    debug_poll(2);
    debug_poll(3);
    debug_request_threads();
    debug_poll(3);
    debug_poll(3);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(test_count(said, "stream: fake\ninterrupts: "), 2) << said;
    EXPECT_EQ(test_count(said, "thread 80100000 (running)"), 2) << said;
}

// ---- frame statistics ----

TEST_F(Debug, OnlyFramesLongerThanTwentyMillisecondsAreSlow) {
    static const struct {
        double ms;
        bool slow;
    } cases[] = {{16.7, false}, {20.0, false}, {20.1, true}, {250.0, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ms);
        testing::internal::CaptureStderr();
        stage_frame(c.ms);
        EXPECT_EQ(test_count(testing::internal::GetCapturedStderr(), "slow frame "), c.slow ? 1 : 0);
    }
    EXPECT_EQ(debug_test_diag_frames, 4);
}

TEST_F(Debug, ASlowFrameShowsWhereItsTimeWentAndTheSumsStartAgain) {
    // At 60750 ticks per millisecond the idle adds sum to 14.0, and the longest single add is 7.0.
    static const uint64_t ms = 60750;
    stage_add(DEBUG_STAGE_STREAM, 2 * ms);
    stage_add(DEBUG_STAGE_PRESENT, 3 * ms);
    stage_add(DEBUG_STAGE_DISC, 4 * ms);
    stage_add(DEBUG_STAGE_AUDIO, 1 * ms);
    stage_add(DEBUG_STAGE_IDLE, 5 * ms);
    stage_add(DEBUG_STAGE_IDLE, 7 * ms);
    stage_add(DEBUG_STAGE_IDLE, 2 * ms);
    stage_add(DEBUG_STAGE_WAITED_FOR_GRAPHICS, ms / 2);
    stage_add(DEBUG_STAGE_COUNT, ms); // not a stage: ignored
    for (int note : {DEBUG_NOTE_PEEKS, DEBUG_NOTE_PEEKS, DEBUG_NOTE_POKES, DEBUG_NOTE_BOX_READS, DEBUG_NOTE_COPIES_TOUCHED,
                     DEBUG_NOTE_COPIES_TOUCHED, DEBUG_NOTE_COPIES_TOUCHED, DEBUG_NOTE_COUNT})
        stage_note(note);
    testing::internal::CaptureStderr();
    stage_frame(33.3);
    // The second frame shows all zeros, so the sums and notes start again once a frame is logged.
    stage_frame(40.0);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "slow frame 33.3 ms: stream 2.0, present 3.0, disc 4.0, audio 1.0, idle 14.0 (longest 7.0), preempted 0, "
                    "waited for graphics 0.5 (2 peeks, 1 pokes, 1 box reads, 3 copies touched)\n"
                    "slow frame 40.0 ms: stream 0.0, present 0.0, disc 0.0, audio 0.0, idle 0.0 (longest 0.0), preempted 0, "
                    "waited for graphics 0.0 (0 peeks, 0 pokes, 0 box reads, 0 copies touched)\n");
}

TEST_F(Debug, FrameLogLevelsChooseTheLine) {
    // Level 3 prints the running thread stored here. Level 2 prints idle, present, the longest
    // idle and the two token reads. Level 0 prints nothing.
    guest_write32(0x800000E4, 0x80123400);
    static const struct {
        const char *level;
        const char *line;
    } cases[] = {
        {"1", "frame 16.50\n"},
        {"0", ""},
        {"2", "frame 16.50 idle 3.00 present 0.00 longest 3.00 token reads 2\n"},
        {"3", "frame 16.50 thread 80123400\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.level);
        setenv("SKERRY_FRAME_LOG", c.level, 1);
        Restart();
        stage_add(DEBUG_STAGE_IDLE, 3 * 60750);
        stage_note(DEBUG_NOTE_TOKEN_READS);
        stage_note(DEBUG_NOTE_TOKEN_READS);
        testing::internal::CaptureStderr();
        stage_frame(16.5);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    }
}

TEST_F(Debug, WaitsForGraphicsAreSummedOverSixHundredFrames) {
    // Every 600 frames a line sums the waits: 600 × 0.1 ms gives 60.0, and pokes on every other
    // frame give 300. The second equal line shows the sums start again. 16 ms frames aren't slow,
    // so nothing else prints.
    setenv("SKERRY_SLOW_SAMPLES", "1", 1);
    Restart();
    testing::internal::CaptureStderr();
    for (int frame = 0; frame < 1200; frame++) {
        stage_add(DEBUG_STAGE_WAITED_FOR_GRAPHICS, 6075); // 0.1 ms
        stage_note(DEBUG_NOTE_PEEKS);
        if (frame % 2 == 0)
            stage_note(DEBUG_NOTE_POKES);
        stage_frame(16.0);
    }
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "waits for graphics in 600 frames: 60.0 ms (600 peeks, 300 pokes, 0 box reads, 0 copies touched)\n"
                    "waits for graphics in 600 frames: 60.0 ms (600 peeks, 300 pokes, 0 box reads, 0 copies touched)\n");
}

TEST_F(Debug, ShownPicturesLogTheTimeSinceThePreviousOne) {
    setenv("SKERRY_FRAME_LOG", "1", 1);
    Restart();
    testing::internal::CaptureStderr();
    // The first picture has no previous one and logs 0.00.
    stage_shown();
    debug_test_ticks += 1012500; // 16.67 ms
    stage_shown();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "shown 0.00\nshown 16.67\n");
}

// ---- unsupported graphics settings ----

TEST_F(Debug, UnsupportedSettingsAreLoggedOncePerValueAndAlwaysCounted) {
    // Each new value of a name prints a gap line and an unsupported line once. Repeats print
    // nothing but still count, so value 3 counts 2.
    testing::internal::CaptureStderr();
    debug_unsupported("vtx.emboss", "emboss from a later coordinate", 3);
    debug_unsupported("vtx.emboss", "emboss from a later coordinate", 3);
    debug_unsupported("vtx.emboss", "emboss from a later coordinate", 4);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "gap: vtx.emboss 0x3\nunsupported graphics: vtx.emboss = 0x3 (emboss from a later coordinate)\n"
                    "gap: vtx.emboss 0x4\nunsupported graphics: vtx.emboss = 0x4 (emboss from a later coordinate)\n");
    EXPECT_EQ(gap_debug_count("vtx.emboss", 3), 2u);
}

// ---- the call trace ----

TEST_F(Debug, TraceNumbersCallsFromTheChosenOneForFourThousand) {
    // With SKERRY_TRACE_FROM at 2, 4000 calls are printed and the other ten of the 4010 are not.
    // The first printed call shows time 0.00 although the clock had moved.
    setenv("SKERRY_TRACE_FROM", "2", 1);
    Restart();
    guest_write32(0x800000E4, 0x80100000);
    cpu()->lr = 0x80001234;
    cpu()->gpr[3] = 3;
    cpu()->gpr[4] = 4;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 4010; i++) {
        debug_trace_call(0x80010000);
        debug_test_ticks += 60750;
    }
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(test_count(said, "call 80010000 from 80001234 r3 00000003 r4 00000004 thread 80100000 at "), 4000);
    // rfind from position 0 matches only at the start, so the text must begin with the first
    // traced call.
    EXPECT_EQ(said.rfind("call 80010000 from 80001234 r3 00000003 r4 00000004 thread 80100000 at 0.00\n", 0), 0u);
}

TEST_F(Debug, TraceTalliesCallsEveryTenSeconds) {
    // Calls are counted per address. The first call ten seconds on prints the tally with itself
    // included, so 80020000 shows 2.
    setenv("SKERRY_TRACE_TALLY", "1", 1);
    Restart();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; i++)
        debug_trace_call(0x80010000);
    debug_trace_call(0x80020000);
    debug_test_ticks += 607500000; // 10 s
    debug_trace_call(0x80020000);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "tally 80010000=3 80020000=2\n");
}

// The extra dumps for one game's functions read game data: every address is checked first.
TEST_F(Debug, TraceExtrasStayInsideGuestMemory) {
    // For the call at 0x801213D0, r4 holds a pointer to a 12-word matrix, and all 12 words print.
    // A matrix at 0x817FFFF0 has only 16 of its 48 bytes in MEM1, so it is refused.
    guest_write32(0x80400000, 0x80400100); // a pointer to a matrix
    for (uint32_t i = 0; i < 12; i++)
        guest_write32(0x80400100 + 4 * i, i);
    guest_write32(0x817FFFFC, 0x817FFFF0); // a pointer to a matrix cut short by the end of MEM1
    static const struct {
        const char *name;
        uint32_t r4;
        const char *extra;
    } cases[] = {
        {"matrix", 0x80400000,
         "  matrix at 80400100: 00000000 00000001 00000002 00000003 00000004 00000005 00000006 00000007 00000008 00000009 "
         "0000000a 0000000b\n"},
        {"matrix cut short", 0x817FFFFC, "  matrix at 817ffff0: not in guest memory\n"},
        {"pointer past the end", 0x817FFFFE, "  matrix pointer at 817ffffe isn't in guest memory\n"},
        {"pointer in hardware", 0xCC003000, "  matrix pointer at cc003000 isn't in guest memory\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The first output line is compared away; only the extra dump after it is checked.
        Restart();
        cpu()->gpr[4] = c.r4;
        testing::internal::CaptureStderr();
        debug_trace_call(0x801213D0);
        std::string said = testing::internal::GetCapturedStderr();
        ASSERT_NE(said.find('\n'), std::string::npos);
        EXPECT_EQ(said.substr(said.find('\n') + 1), c.extra);
    }
}

// For 0x80116004, r3 is a script object. Its name is cut to 64 characters, the kind's 0x07 byte
// shows as '?', and name24 prints exactly 24 characters because it has no terminator.
TEST_F(Debug, TraceScriptObjectsOncePerObjectWithBoundedText) {
    const uint32_t object = 0x80500000;
    std::string long_name(100, 'n');
    for (size_t i = 0; i < long_name.size(); i++)
        guest_write8(0x80600000 + (uint32_t)i, (uint8_t)long_name[i]);
    guest_write8(0x80600000 + 100, 0);
    const uint8_t kind[] = {'a', 0x07, 'b', 0};
    for (uint32_t i = 0; i < sizeof kind; i++)
        guest_write8(0x80600100 + i, kind[i]);
    // The object spans 0x54 bytes: name pointer 0x00, kind 0x04, three w words from 0x08, q 0x14,
    // rules 0x18, name24 0x24 and six flags from 0x3C.
    guest_write32(object + 0x00, 0x80600000);
    guest_write32(object + 0x04, 0x80600100);
    for (uint32_t i = 0; i < 3; i++)
        guest_write32(object + 0x08 + 4 * i, 0xA0 + i);
    guest_write32(object + 0x14, 0xB0);
    guest_write32(object + 0x18, 0xC0);
    for (uint32_t i = 0; i < 24; i++) // no terminating zero before the flags
        guest_write8(object + 0x24 + i, (uint8_t)('A' + i));
    for (uint32_t i = 0; i < 6; i++)
        guest_write32(object + 0x3C + 4 * i, 0xF0 + i);
    testing::internal::CaptureStderr();
    cpu()->gpr[3] = object;
    debug_trace_call(0x80116004);
    // A repeated object prints nothing, so each object is described once.
    debug_trace_call(0x80116004);
    cpu()->gpr[3] = 0x817FFFE0; // too close to the end of MEM1
    // Only 0x20 bytes remain before the end of MEM1, fewer than the 0x54 the object spans, so it
    // is refused.
    debug_trace_call(0x80116004);
    debug_trace_call(0x80010000); // still call number 0
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "script 80500000 [" + std::string(64, 'n') + "] [a?b] w 000000a0 000000a1 000000a2\n"
                    "  name24 [ABCDEFGHIJKLMNOPQRSTUVWX] q 000000b0 rules 000000c0 flags 000000f0 000000f1 000000f2 "
                    "000000f3 000000f4 000000f5\n"
                    "script 817fffe0 isn't in guest memory\n"
                    "call 80010000 from 00000000 r3 817fffe0 r4 00000000 thread 00000000 at 0.00\n");
}
