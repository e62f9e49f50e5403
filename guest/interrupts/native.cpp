// The interrupts program's native code: a game's main loop and its OS's interrupt handlers, as
// translated code would run them, against the real register bus, clock and idle wait.
//
// Each case prints one line that the end-to-end test reads:
//   order      an interrupt raised with interrupts off waits; turning them on takes it at once, and
//              a pending external interrupt is taken before a decrementer that is also due
//   audio      the audio interface's interrupt arrives when its sample counter passes the value set
//   timer      a decrementer of 1 ms fires no earlier than 1 ms of guest time, and soon after
//   idle       idle loops sleep: little processor time while idle, even with an interrupt pending
//              that cannot be taken; a 1 ms decrementer wakes an idle loop (how often depends on
//              the host's load, so the count is only reported; the unit tests check the sleep's
//              length on a fake clock)
#include "kit_native.h"

#include "hardware/hardware.h"

#include <time.h>

#include <vector>

#define INTERRUPTS_WORK_STEP 25
#define INTERRUPTS_ONE_MS 60750u // Wii time-base ticks
#define INTERRUPTS_DSP_CONTROL_ARAM_MASK 0x40u
#define INTERRUPTS_DSP_CONTROL_ARAM_STATUS 0x20u
#define INTERRUPTS_AI_PLAY_AND_ENABLE 0x05u
#define INTERRUPTS_AI_CLEAR_STATUS 0x0Du

struct interrupts_record {
    uint32_t context;
    std::vector<int> taken;      // exception kinds, in order
    std::vector<uint32_t> lines; // cause & mask seen by each external interrupt
    uint64_t decrementer_at;     // guest time base at the last decrementer interrupt
    uint32_t decrementers;
};
static interrupts_record interrupts;

// ---- the OS's handlers ----

[[noreturn]] static void interrupts_return_to_main(void) {
    cpu()->gpr[3] = interrupts.context;
    load_context();
}

extern "C" void native_interrupts_external_handler(void) {
    KIT_EXPECT_EQ(kit_arg(0), 4);
    KIT_EXPECT_EQ(cpu()->msr & MSR_EE, 0);
    uint32_t lines = hw_read(HW_CAUSE_ADDR, 4) & hw_read(HW_MASK_ADDR, 4);
    interrupts.taken.push_back(4);
    interrupts.lines.push_back(lines);
    if (lines & (1u << HW_IRQ_DSP)) // acknowledge the ARAM DMA, keep its mask
        hw_write(HW_DSP_CONTROL_ADDR, INTERRUPTS_DSP_CONTROL_ARAM_MASK | INTERRUPTS_DSP_CONTROL_ARAM_STATUS, 2);
    if (lines & (1u << HW_IRQ_AUDIO)) // acknowledge, and stop playing
        hw_write(HW_AUDIO_CONTROL_ADDR, INTERRUPTS_AI_CLEAR_STATUS & ~1u, 4);
    interrupts_return_to_main();
}

extern "C" void native_interrupts_decrementer_handler(void) {
    KIT_EXPECT_EQ(kit_arg(0), 8);
    interrupts.taken.push_back(8);
    interrupts.decrementer_at = guest_time_base();
    interrupts.decrementers++;
    interrupts_return_to_main();
}

// ---- the game's side ----

// Guest work that counts down the budget and polls when it runs out, as translated code does.
static void interrupts_work(void) {
    processor_state *state = cpu();
    state->budget -= INTERRUPTS_WORK_STEP;
    if (state->budget < 0)
        poll_interrupts();
}

static void interrupts_set_ee(bool on) {
    processor_state *state = cpu();
    state->msr = on ? state->msr | MSR_EE : state->msr & ~MSR_EE;
    if (on)
        interrupts_turned_on();
}

static uint64_t interrupts_clock_ns(clockid_t clock) {
    struct timespec now;
    clock_gettime(clock, &now);
    return (uint64_t)now.tv_sec * 1000000000ull + (uint64_t)now.tv_nsec;
}

static void interrupts_order(void) {
    interrupts.taken.clear();
    interrupts_set_ee(false);
    hw_write(HW_DSP_CONTROL_ADDR, INTERRUPTS_DSP_CONTROL_ARAM_MASK, 2);
    hw_write(HW_ARAM_DMA_COUNT_ADDR, 0, 4); // an empty ARAM DMA: its interrupt only
    decrementer_set(1);
    for (int i = 0; i < 1000; i++)
        interrupts_work();
    KIT_EXPECT_EQ(interrupts.taken.size(), 0);
    interrupts_set_ee(true);
    KIT_EXPECT_EQ(interrupts.taken.size(), 1); // at once, before any more work
    for (int i = 0; i < 1000; i++)
        interrupts_work();
    KIT_EXPECT_EQ(interrupts.taken.size(), 2);
    KIT_EXPECT_EQ(interrupts.taken[0], 4);
    KIT_EXPECT_EQ(interrupts.taken[1], 8);
    KIT_EXPECT_EQ(interrupts.lines[0], 1u << HW_IRQ_DSP);
    fprintf(stderr, "interrupts: order external %u then decrementer %u\n", interrupts.taken[0], interrupts.taken[1]);
}

static void interrupts_audio(void) {
    interrupts.taken.clear();
    interrupts.lines.clear();
    hw_write(HW_SAMPLE_COUNTER_ADDR, 0, 4);
    hw_write(HW_AUDIO_TIMING_ADDR, 48, 4); // about 1 ms of samples
    hw_write(HW_AUDIO_CONTROL_ADDR, INTERRUPTS_AI_PLAY_AND_ENABLE, 4);
    uint64_t began = interrupts_clock_ns(CLOCK_MONOTONIC);
    while (interrupts.taken.empty() && interrupts_clock_ns(CLOCK_MONOTONIC) - began < 2000000000ull)
        interrupts_work();
    KIT_EXPECT_EQ(interrupts.lines.size(), 1);
    KIT_EXPECT_EQ(interrupts.lines[0], 1u << HW_IRQ_AUDIO);
    KIT_EXPECT_EQ(hw_read(HW_SAMPLE_COUNTER_ADDR, 4) >= 48, 1);
    fprintf(stderr, "interrupts: audio at sample %u\n", hw_read(HW_SAMPLE_COUNTER_ADDR, 4));
}

static void interrupts_timer(void) {
    interrupts.taken.clear();
    uint64_t set_at = guest_time_base();
    decrementer_set(INTERRUPTS_ONE_MS);
    uint64_t began = interrupts_clock_ns(CLOCK_MONOTONIC);
    while (interrupts.taken.empty() && interrupts_clock_ns(CLOCK_MONOTONIC) - began < 2000000000ull)
        interrupts_work();
    KIT_EXPECT_EQ(interrupts.taken.size(), 1);
    uint64_t late_us = (interrupts.decrementer_at - set_at - INTERRUPTS_ONE_MS) * 1000000 / TIME_TICKS_PER_SECOND;
    KIT_EXPECT_EQ(interrupts.decrementer_at - set_at >= INTERRUPTS_ONE_MS, 1);
    fprintf(stderr, "interrupts: timer of 1 ms fired %llu us late\n", (unsigned long long)late_us);
}

// Idles for `ms` of guest time; returns the share of processor time used, in percent.
static uint64_t interrupts_idle_for(uint64_t ms) {
    uint64_t until = guest_time_base() + ms * INTERRUPTS_ONE_MS;
    uint64_t wall = interrupts_clock_ns(CLOCK_MONOTONIC), used = interrupts_clock_ns(CLOCK_PROCESS_CPUTIME_ID);
    while (guest_time_base() < until)
        idle_wait();
    wall = interrupts_clock_ns(CLOCK_MONOTONIC) - wall;
    used = interrupts_clock_ns(CLOCK_PROCESS_CPUTIME_ID) - used;
    return used * 100 / wall;
}

static void interrupts_idle(void) {
    uint64_t quiet = interrupts_idle_for(200);

    // A line raised with interrupts off: nothing can be taken, so the idle loop must still sleep.
    interrupts_set_ee(false);
    hw_write(HW_DSP_CONTROL_ADDR, INTERRUPTS_DSP_CONTROL_ARAM_MASK, 2);
    hw_write(HW_ARAM_DMA_COUNT_ADDR, 0, 4);
    uint64_t blocked = interrupts_idle_for(200);
    interrupts.lines.clear();
    interrupts_set_ee(true);
    KIT_EXPECT_EQ(interrupts.lines.size(), 1);

    // A decrementer re-armed every millisecond wakes the idle loop every millisecond.
    interrupts.decrementers = 0;
    uint64_t until = guest_time_base() + 100 * INTERRUPTS_ONE_MS;
    decrementer_set(INTERRUPTS_ONE_MS);
    while (guest_time_base() < until) {
        uint32_t seen = interrupts.decrementers;
        idle_wait();
        if (interrupts.decrementers != seen)
            decrementer_set(INTERRUPTS_ONE_MS);
    }
    KIT_EXPECT_EQ(quiet < 25 && blocked < 25, 1);
    KIT_EXPECT_EQ(interrupts.decrementers > 0, 1);
    fprintf(stderr, "interrupts: idle used %llu%% of the processor, %llu%% with an interrupt held off; %u wake-ups in 100 ms\n",
            (unsigned long long)quiet, (unsigned long long)blocked, interrupts.decrementers);
}

extern "C" void native_interrupts_start(void) {
    interrupts.context = kit_guest_address("interrupts_main_context");
    KIT_EXPECT_EQ(interrupts.context != 0, 1);
    guest_write32(0x80003010, kit_guest_address("native_interrupts_external_handler"));
    guest_write32(0x80003020, kit_guest_address("native_interrupts_decrementer_handler"));
    guest_write32(0x800000D4, interrupts.context);
    guest_write32(0x800000DC, interrupts.context);
    hw_write(HW_MASK_ADDR, 1u << HW_IRQ_DSP | 1u << HW_IRQ_AUDIO, 4);
    cpu()->gpr[1] = 0x81600000u;
    interrupts_order();
    interrupts_audio();
    interrupts_timer();
    interrupts_idle();
    cpu()->gpr[3] = 0;
}
