// Time base, decrementer, work budget, interrupt delivery and the idle wait, on a fake clock.
#include "runtime/runtime.h"

#include "hardware/hardware.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <string>
#include <vector>

// A fake clock in nanoseconds, so one simulated second is this many clock units.
#define TIME_TEST_SECOND_NS 1000000000ull
#define TIME_TEST_MAIN 0x80100000u
#define TIME_TEST_EXTERNAL_HANDLER 0x80010000u
#define TIME_TEST_DECREMENTER_HANDLER 0x80010100u

struct time_test_clock_state {
    uint64_t now_ns;
    std::vector<uint64_t> slept_ns; // each sleep's length
};
static time_test_clock_state time_test_clock;

static uint64_t time_test_now(void) { return time_test_clock.now_ns; }
static void time_test_sleep_until(uint64_t deadline) {
    // Records how long each sleep was, then jumps the clock to the deadline, so a test can check
    // sleep lengths without waiting.
    time_test_clock.slept_ns.push_back(deadline - time_test_clock.now_ns);
    time_test_clock.now_ns = deadline;
}
static const time_host_clock TIME_TEST_FAKE = {.now_ns = time_test_now, .sleep_until_ns = time_test_sleep_until};

static void time_test_advance_ns(uint64_t ns) { time_test_clock.now_ns += ns; }

// The handlers record which exception came, then return to the interrupted context.
static std::vector<int> time_test_taken;

static void time_test_return_to_main(void) {
    // Sets gpr[3] to the main address before load_context resumes; the delivery tests then expect
    // the interrupted MSR to come back.
    cpu()->gpr[3] = TIME_TEST_MAIN;
    load_context();
}
static void time_test_external_handler(void) {
    // On entry gpr[3] holds the exception kind, so the taken list reads as, for example,
    // {CONTEXT_EXCEPTION_EXTERNAL}.
    time_test_taken.push_back((int)cpu()->gpr[3]);
    // Lowers the DSP line before returning, so later polls do not take the same interrupt again.
    clear_irq(HW_IRQ_DSP);
    time_test_return_to_main();
}
static void time_test_decrementer_handler(void) {
    time_test_taken.push_back((int)cpu()->gpr[3]);
    time_test_return_to_main();
}

class Time : public ::testing::Test {
  protected:
    void SetUp() override {
        unsetenv("SKERRY_SPEED");
        unsetenv("SKERRY_IDLE_SPIN");
        guest_memory_init();
        dispatch_reset();
        time_init();
        hw_init();
        pi_init();
        context_init();
        memset(cpu(), 0, offsetof(processor_state, budget));
        gamecube_mode = 0;
        title_counts_work = 0;
        // Starts the clock at 1000 seconds rather than zero, so differences between readings are
        // what the tests check.
        time_test_clock = {1000 * TIME_TEST_SECOND_NS, {}};
        time_use_clock(&TIME_TEST_FAKE);
        time_test_taken.clear();
        dispatch_register(TIME_TEST_EXTERNAL_HANDLER, time_test_external_handler);
        dispatch_register(TIME_TEST_DECREMENTER_HANDLER, time_test_decrementer_handler);
        // Handler addresses stored at these two words are where delivery goes; storing 0 there
        // gives the "without a handler" case in the idle-wait test.
        guest_write32(0x80003010, TIME_TEST_EXTERNAL_HANDLER);
        guest_write32(0x80003020, TIME_TEST_DECREMENTER_HANDLER);
        guest_write32(0x800000D4, TIME_TEST_MAIN);
        // Unmasks every line; AMaskedLineIsNotPending narrows this to one line.
        hw_poke(HW_MASK_ADDR, 0xFFFFFFFF, 4);
        cpu()->gpr[1] = 0x80400000u;
        cpu()->lr = 0x80009000u;
        // A budget of 2000, which the work-budget test treats as the first slice.
        cpu()->budget = 2000;
    }
    void TearDown() override {
        context_shutdown();
        time_shutdown();
        gamecube_mode = 0;
        title_counts_work = 0;
        unsetenv("SKERRY_SPEED");
        unsetenv("SKERRY_IDLE_SPIN");
    }
};

// ---- the time base ----

TEST_F(Time, TheTimeBaseRunsAtTheSpeedFactor) {
    // An unset speed and "0" both give a factor of 1; other values scale the time base directly.
    static const struct {
        const char *speed; // null: unset
        uint64_t factor;
    } cases[] = {{nullptr, 1}, {"0", 1}, {"1", 1}, {"2", 2}, {"5", 5}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.speed ? c.speed : "unset");
        if (c.speed)
            setenv("SKERRY_SPEED", c.speed, 1);
        else
            unsetenv("SKERRY_SPEED");
        // time_init runs again so it takes up the new setting, and the fake clock is installed
        // again after it.
        time_init();
        time_use_clock(&TIME_TEST_FAKE);
        uint64_t before = time_base();
        time_test_advance_ns(TIME_TEST_SECOND_NS);
        EXPECT_EQ(time_base() - before, c.factor * TIME_TICKS_PER_SECOND);
    }
}

TEST_F(Time, TheTimeBaseStartsAtLocalWallClockTimeSince2000) {
    time_t now = time(nullptr);
    struct tm local = {};
    localtime_r(&now, &local);
    // Local wall time in seconds shifted to a 2000 epoch; the check at 116 allows 2 seconds of
    // drift.
    int64_t expected = (int64_t)now + local.tm_gmtoff - 946684800;
    int64_t seconds = (int64_t)(time_base() / TIME_TICKS_PER_SECOND);
    EXPECT_LE(llabs(seconds - expected), 2);
    // At the 2000 epoch itself the result is only the second argument's seconds: 5 ×
    // TIME_TICKS_PER_SECOND.
    EXPECT_EQ(wii_ticks_at(946684800, 5), 5 * TIME_TICKS_PER_SECOND);
}

TEST_F(Time, GuestTimeBaseRunsAtTheConsolesRateAndKeepsTheHalfNotWritten) {
    uint64_t start = guest_time_base();
    time_test_advance_ns(TIME_TEST_SECOND_NS);
    EXPECT_EQ(guest_time_base() - start, TIME_TICKS_PER_SECOND);
    gamecube_mode = 1;
    start = guest_time_base();
    time_test_advance_ns(TIME_TEST_SECOND_NS);
    // A GameCube runs at 40,500,000 ticks per second.
    EXPECT_EQ(guest_time_base() - start, 40500000u);
    gamecube_mode = 0;

    uint32_t lower = (uint32_t)guest_time_base();
    // guest_time_base_set with 1 writes the upper half (here 5) and leaves the lower half running.
    guest_time_base_set(1, 5);
    EXPECT_EQ(guest_time_base() >> 32, 5u);
    EXPECT_EQ((uint32_t)guest_time_base(), lower);
    time_test_advance_ns(1000000);
    // One millisecond at 60,750,000 ticks per second adds 60,750.
    EXPECT_EQ((uint32_t)guest_time_base(), lower + 60750) << "the lower half runs on";
    guest_time_base_set(0, 0x100);
    EXPECT_EQ(guest_time_base(), 5ull << 32 | 0x100);
}

TEST_F(Time, TheDecrementerExpiresOneSecondLaterOnEitherConsole) {
    static const struct {
        int gamecube;
        uint32_t value;
    } cases[] = {{0, 60750000}, {1, 40500000}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.gamecube ? "GameCube" : "Wii");
        gamecube_mode = c.gamecube;
        // Each value is one second of ticks for its console. Half a second leaves half of it, 100
        // ns short of a second is not yet due, and the full second is.
        decrementer_set(c.value);
        time_test_advance_ns(TIME_TEST_SECOND_NS / 2);
        EXPECT_EQ(decrementer_get(), c.value / 2);
        time_test_advance_ns(TIME_TEST_SECOND_NS / 2 - 100);
        EXPECT_FALSE(something_due());
        time_test_advance_ns(100);
        EXPECT_TRUE(something_due());
    }
}

// ---- delivery ----

TEST_F(Time, AnInterruptWaitsWhileInterruptsAreOffAndIsTakenWhenTheyComeOn) {
    // The line is raised while MSR_EE is clear, so the poll takes nothing.
    raise_irq(HW_IRQ_DSP);
    poll_interrupts();
    EXPECT_TRUE(time_test_taken.empty());
    cpu()->msr |= MSR_EE;
    // Setting MSR_EE and then calling interrupts_turned_on delivers the waiting interrupt.
    interrupts_turned_on();
    EXPECT_EQ(time_test_taken, std::vector<int>{CONTEXT_EXCEPTION_EXTERNAL});
    EXPECT_EQ(cpu()->msr & MSR_EE, MSR_EE) << "the interrupted context came back with its MSR";
}

TEST_F(Time, AnExternalInterruptIsTakenBeforeADueDecrementer) {
    cpu()->msr = MSR_EE;
    // After a full second a 100-tick decrementer is long overdue, so both it and the DSP line are
    // due at once.
    decrementer_set(100);
    time_test_advance_ns(TIME_TEST_SECOND_NS);
    raise_irq(HW_IRQ_DSP);
    // Three polls: the first takes the external interrupt, a later one the decrementer, and no
    // poll takes either a second time.
    poll_interrupts();
    poll_interrupts();
    poll_interrupts();
    EXPECT_EQ(time_test_taken, (std::vector<int>{CONTEXT_EXCEPTION_EXTERNAL, CONTEXT_EXCEPTION_DECREMENTER}))
        << "and the decrementer once, at a later poll";
}

TEST_F(Time, AMaskedLineIsNotPending) {
    // Only the video line is unmasked, so the raised DSP line is not pending even with MSR_EE set.
    hw_poke(HW_MASK_ADDR, 1u << HW_IRQ_VIDEO, 4);
    cpu()->msr = MSR_EE;
    raise_irq(HW_IRQ_DSP);
    poll_interrupts();
    EXPECT_TRUE(time_test_taken.empty());
}

TEST_F(Time, ContextLoadingWithSomethingDueEndsTheBudgetAndChargesOnlyTheWorkDone) {
    title_counts_work = 1;
    cpu()->budget = 500; // 1500 of the first 2000 were used
    raise_irq(HW_IRQ_DSP);
    // A due line makes interrupts_turned_on_soon zero the budget, which ends the slice at once.
    interrupts_turned_on_soon();
    EXPECT_EQ(cpu()->budget, 0);
    poll_interrupts();
    // 2000 − 500 = 1500 cycles are charged.
    EXPECT_EQ(work_cycles_taken(), 1500u);
    EXPECT_EQ(cpu()->budget, 20000) << "a title that counts its work gets longer slices";
}

// ---- the idle wait ----

TEST_F(Time, TheIdleWaitSleepsUntilTheNextEventOrFourMilliseconds) {
    static const struct {
        const char *name;
        bool interrupts_on;
        bool line_raised;
        uint32_t handler;
        uint32_t decrementer_ticks; // 0: not armed
        uint64_t expected_sleep_ns; // 0: no sleep, a poll at once
    } cases[] = {
        {"nothing due", true, false, TIME_TEST_EXTERNAL_HANDLER, 0, 4000000},
        {"a decrementer in 1 ms", true, false, TIME_TEST_EXTERNAL_HANDLER, 60750, 1000000},
        {"an interrupt it can take", true, true, TIME_TEST_EXTERNAL_HANDLER, 0, 0},
        {"an interrupt with interrupts off", false, true, TIME_TEST_EXTERNAL_HANDLER, 0, 4000000},
        {"an interrupt without a handler", true, true, 0, 0, 4000000},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Clears sleeps, taken interrupts and the DSP line for each case, so cases stay
        // independent.
        time_test_clock.slept_ns.clear();
        time_test_taken.clear();
        cpu()->msr = c.interrupts_on ? MSR_EE : 0;
        // Case 5 stores 0 as the external handler. Its raised line then counts as nothing due, and
        // the wait sleeps the full 4 ms.
        guest_write32(0x80003010, c.handler);
        if (c.line_raised)
            raise_irq(HW_IRQ_DSP);
        if (c.decrementer_ticks)
            decrementer_set(c.decrementer_ticks);
        uint64_t polls = time_debug_polls();
        idle_wait();
        // Each idle_wait polls exactly once, whether or not it sleeps.
        EXPECT_EQ(time_debug_polls(), polls + 1);
        if (c.expected_sleep_ns == 0)
            EXPECT_TRUE(time_test_clock.slept_ns.empty());
        else
            EXPECT_EQ(time_test_clock.slept_ns, std::vector<uint64_t>{c.expected_sleep_ns});
        clear_irq(HW_IRQ_DSP);
    }
}

TEST_F(Time, TheIdleWaitDividesItsSleepByTheSpeedFactor) {
    setenv("SKERRY_SPEED", "2", 1);
    time_init();
    time_use_clock(&TIME_TEST_FAKE);
    // 60,750 ticks is 1 ms at the Wii rate; at speed 2 the sleep is 1,000,000 / 2 = 500,000 ns.
    decrementer_set(60750);
    idle_wait();
    EXPECT_EQ(time_test_clock.slept_ns, std::vector<uint64_t>{500000});
}

TEST_F(Time, WithIdleSpinTheIdleWaitOnlyCountsDownTheBudget) {
    setenv("SKERRY_IDLE_SPIN", "1", 1);
    time_init();
    time_use_clock(&TIME_TEST_FAKE);
    // With idle spin, a wait with budget left only takes one from the budget (1 → 0) and does not
    // poll. Once the budget is 0 the next wait polls, and neither sleeps.
    cpu()->budget = 1;
    idle_wait();
    EXPECT_EQ(cpu()->budget, 0);
    EXPECT_EQ(time_debug_polls(), 0u);
    idle_wait();
    EXPECT_EQ(time_debug_polls(), 1u);
    EXPECT_TRUE(time_test_clock.slept_ns.empty());
}
