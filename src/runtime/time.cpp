// Time base, decrementer and interrupt delivery.
//
// Guest time is derived from the host's monotonic clock: ticks of the Wii's 60.75 MHz time base
// (`time_base`), scaled by SKERRY_SPEED and offset so that the time base starts at the local
// wall-clock time counted from 2000-01-01. Every emulated device is advanced from one place, the
// interrupt poll, which translated code calls whenever its work budget (processor state 0x8000) runs
// out; the interpreter polls on entry and on backward jumps. After advancing the devices the poll
// delivers one interrupt: a pending external (hardware) interrupt wins over a due decrementer. The
// game's idle loops call `idle_wait`, which sleeps until the earliest event any device expects.
//
// The host clock is a table (time_host_clock) so tests run on a fake clock; the host's own reads
// CLOCK_MONOTONIC and sleeps with absolute clock_nanosleep deadlines and a small timer slack, so a
// sleep ends close to the event it waits for.
//
// Invariants:
//   1. The scaled clock never goes back: scaled = first + factor × (now − first) with `first` the
//      first reading after time_start (or time_use_clock).
//   2. The decrementer is armed by each guest write and disarmed only when the poll takes it.
//   3. idle_wait never returns without sleeping or polling, and it sleeps whenever nothing can be
//      delivered now; an interrupt that is pending but cannot be taken (MSR EE clear, or no
//      handler in the OS's table) does not cut the sleep short, so an idle loop never spins.
//
// Threads: everything runs on the guest thread, except work_cycles_taken (the presenting thread),
// which is why work_cycles is atomic.
#include "runtime/runtime.h"

#include "audio/audio.h"
#include "gx/gx.h"
#include "hardware/hardware.h"
#include "input/input.h"
#include "ios/ios.h"
#include "launcher/launcher.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <time.h>

#include <atomic>

#define TIME_NS_PER_SECOND 1000000000ull
#define TIME_SECONDS_1970_TO_2000 946684800ull
#define TIME_SLICE 2000                  // work between polls when the title does not count its own
#define TIME_COUNTED_SLICE 20000         // work between polls when the title library counts its work
#define TIME_LONGEST_SLEEP_TICKS 243000u // 4 ms
#define TIME_BUSY_SLEEP_TICKS 6075u      // 0.1 ms while graphics or network work is in flight
#define TIME_SLEEP_LATE_NS 2000000ull    // SKERRY_SLEEP_LOG reports sleeps later than this
#define TIME_TIMER_SLACK_NS 10000ul
#define TIME_BACK_CHAIN_FRAMES 8

// The OS's exception table in low memory: handler addresses by exception number.
#define TIME_EXTERNAL_HANDLER_ADDR 0x80003010u
#define TIME_DECREMENTER_HANDLER_ADDR 0x80003020u

struct time_state {
    // The clock: set by time_start or time_use_clock.
    const time_host_clock *clock;
    uint64_t first_ns;
    int64_t speed;           // SKERRY_SPEED, at least 1; -1 until read
    int64_t time_base_offset;
    int64_t guest_time_offset;
    // The decrementer.
    bool decrementer_armed;
    uint64_t decrementer_deadline;
    // The work budget.
    int32_t slice_length;
    std::atomic<uint64_t> work_cycles;
    // Counters.
    uint64_t interrupt_polls;
    uint64_t interrupt_polls_masked;
    uint64_t interrupts_taken;
    uint64_t first_poll_tick;
    bool polled;
    // Switches, read once.
    int idle_spin;  // -1 until read
    int sleep_log;  // -1 until read
    bool slack_set; // the guest thread's timer slack is small
};

static uint64_t time_host_now_ns(void);
static void time_host_sleep_until_ns(uint64_t deadline);

static const time_host_clock time_host = {
    .now_ns = time_host_now_ns,
    .sleep_until_ns = time_host_sleep_until_ns,
};

static constinit time_state time_module = {
    .clock = &time_host, .speed = -1, .slice_length = TIME_SLICE, .idle_spin = -1, .sleep_log = -1};

// ---- the host clock ----

static uint64_t time_host_now_ns(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (uint64_t)now.tv_sec * TIME_NS_PER_SECOND + (uint64_t)now.tv_nsec;
}

static void time_host_sleep_until_ns(uint64_t deadline) {
    if (!time_module.slack_set) {
        prctl(PR_SET_TIMERSLACK, TIME_TIMER_SLACK_NS);
        time_module.slack_set = true;
    }
    struct timespec until = {(time_t)(deadline / TIME_NS_PER_SECOND), (long)(deadline % TIME_NS_PER_SECOND)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

// ---- the time base ----

static uint64_t time_speed(void) {
    if (time_module.speed < 0) {
        const char *text = getenv("SKERRY_SPEED");
        long factor = text ? strtol(text, nullptr, 10) : 1;
        time_module.speed = factor < 2 ? 1 : factor;
    }
    return (uint64_t)time_module.speed;
}

// Scaled host nanoseconds (keeps invariant 1).
static uint64_t time_scaled_ns(void) {
    uint64_t now = time_module.clock->now_ns();
    if (time_module.first_ns == 0 || now < time_module.first_ns)
        time_module.first_ns = now;
    return time_module.first_ns + time_speed() * (now - time_module.first_ns);
}

static uint64_t time_ticks_of_ns(uint64_t ns) {
    return ns / TIME_NS_PER_SECOND * TIME_TICKS_PER_SECOND + ns % TIME_NS_PER_SECOND * TIME_TICKS_PER_SECOND / TIME_NS_PER_SECOND;
}

uint64_t time_base(void) { return time_ticks_of_ns(time_scaled_ns()) + (uint64_t)time_module.time_base_offset; }

uint64_t wii_ticks_at(uint64_t seconds, uint64_t extra) {
    return (seconds + extra) * TIME_TICKS_PER_SECOND - TIME_SECONDS_1970_TO_2000 * TIME_TICKS_PER_SECOND;
}

// Local wall-clock seconds: the Unix time plus the local zone's offset.
static int64_t time_local_seconds(void) {
    time_t now = time(nullptr);
    struct tm local = {};
    localtime_r(&now, &local);
    return (int64_t)now + (int32_t)local.tm_gmtoff;
}

void time_start(void) {
    time_module.first_ns = 0;
    uint64_t scaled = time_scaled_ns();
    int64_t whole_seconds = (int64_t)(scaled / TIME_NS_PER_SECOND);
    int64_t within = (int64_t)(scaled % TIME_NS_PER_SECOND * TIME_TICKS_PER_SECOND / TIME_NS_PER_SECOND);
    time_module.time_base_offset = (time_local_seconds() - whole_seconds) * (int64_t)TIME_TICKS_PER_SECOND - within -
                                   (int64_t)(TIME_SECONDS_1970_TO_2000 * TIME_TICKS_PER_SECOND);
}

// The guest counts at 40.5 MHz on a GameCube: two thirds of the Wii's rate.
static uint64_t time_guest_of(uint64_t ticks) { return gamecube_mode ? ticks / 3 * 2 + ticks % 3 * 2 / 3 : ticks; }

uint64_t guest_time_base(void) { return time_guest_of(time_base()) + (uint64_t)time_module.guest_time_offset; }

void guest_time_base_set(int upper, uint32_t value) {
    uint64_t now = guest_time_base();
    uint64_t wanted = upper ? (uint64_t)value << 32 | (now & 0xFFFFFFFFu) : (now & ~0xFFFFFFFFull) | value;
    time_module.guest_time_offset += (int64_t)(wanted - now);
}

// ---- the decrementer ----

void decrementer_set(uint32_t value) {
    uint64_t ticks = gamecube_mode ? (uint64_t)value * 3 / 2 : value;
    time_module.decrementer_deadline = time_base() + ticks;
    time_module.decrementer_armed = true;
}

uint32_t decrementer_get(void) {
    int64_t left = (int64_t)(time_module.decrementer_deadline - time_base());
    return (uint32_t)(gamecube_mode ? left * 2 / 3 : left);
}

static bool time_decrementer_due(uint64_t now) {
    return time_module.decrementer_armed && now >= time_module.decrementer_deadline;
}

bool something_due(void) { return irq_pending() || time_decrementer_due(time_base()); }

// ---- the work budget ----

void budget_start(void) {
    time_module.slice_length = TIME_SLICE;
    cpu()->budget = TIME_SLICE;
}

// Charges the slice that ran out and starts the next one.
static void time_refill_budget(void) {
    processor_state *state = cpu();
    int32_t slice = TIME_SLICE;
    if (title_counts_work) {
        time_module.work_cycles.fetch_add((uint64_t)(int64_t)(time_module.slice_length - state->budget));
        slice = TIME_COUNTED_SLICE;
    }
    time_module.slice_length = slice;
    state->budget = slice;
}

uint64_t work_cycles_taken(void) { return time_module.work_cycles.exchange(0); }

void interrupts_turned_on(void) {
    if (something_due())
        poll_interrupts();
}

void interrupts_turned_on_soon(void) {
    if (!something_due())
        return;
    processor_state *state = cpu();
    time_module.slice_length -= state->budget; // the work not done is not charged
    state->budget = 0;
}

// ---- the poll ----

static void time_advance_devices(uint64_t now) {
    debug_poll((now - time_module.first_poll_tick) / TIME_TICKS_PER_SECOND);
    vi_update(now);
    net_update();
    if (title && title->uses_bluetooth)
        bluetooth_update(now);
    ipc_update();
    graphics_update();
    audio_update(now);
    hardware_update(now);
    floating_point_exceptions_check();
}

void poll_interrupts(void) {
    time_module.interrupt_polls++;
    time_refill_budget();
    uint64_t now = time_base();
    if (!time_module.polled) {
        time_module.polled = true;
        time_module.first_poll_tick = now;
    }
    time_advance_devices(now);
    processor_state *state = cpu();
    if (!(state->msr & MSR_EE)) {
        time_module.interrupt_polls_masked++;
        return;
    }
    if (irq_pending()) {
        time_module.interrupts_taken++;
        timeline_mark("interrupt taken", 'i');
        uint32_t handler = guest_read32(TIME_EXTERNAL_HANDLER_ADDR);
        if (handler) // without one the line stays pending for the next poll
            enter_exception(CONTEXT_EXCEPTION_EXTERNAL, handler);
        return;
    }
    if (time_decrementer_due(now)) {
        time_module.decrementer_armed = false; // keeps invariant 2
        uint32_t handler = guest_read32(TIME_DECREMENTER_HANDLER_ADDR);
        if (handler)
            enter_exception(CONTEXT_EXCEPTION_DECREMENTER, handler);
    }
}

// ---- idle ----

static bool time_switch_is_set(int *cached, const char *name) {
    if (*cached < 0)
        *cached = getenv(name) != nullptr;
    return *cached;
}

// True when a poll now would enter an exception handler or consume a due decrementer.
static bool time_can_deliver(uint64_t now) {
    if (!(cpu()->msr & MSR_EE))
        return false;
    if (irq_pending() && guest_read32(TIME_EXTERNAL_HANDLER_ADDR) != 0)
        return true;
    return time_decrementer_due(now);
}

static uint64_t time_shorter(uint64_t wait, uint64_t now, uint64_t due) {
    return due > now && due - now < wait ? due - now : wait;
}

// Ticks until the earliest event a device expects, at most 4 ms (0.1 ms while work is in flight).
// Events at or before now were handled by the poll that preceded this wait.
static uint64_t time_idle_ticks(uint64_t now) {
    uint64_t wait = time_shorter(TIME_LONGEST_SLEEP_TICKS, now, vi_next_due(now));
    if (time_module.decrementer_armed)
        wait = time_shorter(wait, now, time_module.decrementer_deadline);
    wait = time_shorter(wait, now, graphics_next_due());
    wait = time_shorter(wait, now, audio_next_due());
    wait = time_shorter(wait, now, dsp_next_due());
    if ((graphics_busy() || net_waiting()) && wait > TIME_BUSY_SLEEP_TICKS)
        wait = TIME_BUSY_SLEEP_TICKS;
    return wait;
}

// Up to four return addresses from the guest stack's back chain, for the timeline.
static void time_guest_calls(uint32_t calls[4]) {
    uint32_t frame = cpu()->gpr[1];
    int found = 0;
    for (int walked = 0; walked < TIME_BACK_CHAIN_FRAMES && found < 4 && guest_range_is_ram(frame, 8); walked++) {
        uint32_t back = guest_read32(frame);
        if (!guest_range_is_ram(back, 8))
            break;
        uint32_t call = guest_read32(back + 4);
        if (call)
            calls[found++] = call;
        frame = back;
    }
}

static void time_sleep_ticks(uint64_t ticks) {
    uint64_t asked_ns = ticks * TIME_NS_PER_SECOND / TIME_TICKS_PER_SECOND / time_speed();
    uint64_t began = time_module.clock->now_ns();
    time_module.clock->sleep_until_ns(began + asked_ns);
    uint64_t took_ns = time_module.clock->now_ns() - began;
    if (time_switch_is_set(&time_module.sleep_log, "SKERRY_SLEEP_LOG") && took_ns > asked_ns + TIME_SLEEP_LATE_NS)
        fprintf(stderr, "sleep: asked %.2f ms, took %.2f\n", asked_ns / 1e6, took_ns / 1e6);
}

void idle_wait(void) {
    processor_state *state = cpu();
    if (time_switch_is_set(&time_module.idle_spin, "SKERRY_IDLE_SPIN")) {
        if (--state->budget < 0)
            poll_interrupts();
        return;
    }
    uint64_t now = time_base();
    uint64_t wait = time_idle_ticks(now);
    if (time_can_deliver(now)) { // keeps invariant 3: only what can be taken cuts the sleep
        poll_interrupts();
        return;
    }
    if (timeline_is_on()) {
        uint32_t calls[4] = {};
        time_guest_calls(calls);
        timeline_mark_calls("game idle", 'B', calls);
    }
    time_sleep_ticks(wait);
    timeline_mark("game idle", 'E');
    stage_add(DEBUG_STAGE_IDLE, time_base() - now);
    poll_interrupts();
}

// ---- reports and the module ----

void interrupts_describe(void) {
    fprintf(stderr, "state: %llu checks, %llu with interrupts off, %llu interrupts taken\n",
            (unsigned long long)time_module.interrupt_polls, (unsigned long long)time_module.interrupt_polls_masked,
            (unsigned long long)time_module.interrupts_taken);
}

uint64_t time_debug_polls(void) { return time_module.interrupt_polls; }
uint64_t time_debug_interrupts_taken(void) { return time_module.interrupts_taken; }

void time_init(void) {
    const time_host_clock *clock = time_module.clock;
    time_shutdown();
    time_module.clock = clock;
}

void time_shutdown(void) {
    time_module.clock = &time_host;
    time_module.first_ns = 0;
    time_module.speed = -1;
    time_module.time_base_offset = 0;
    time_module.guest_time_offset = 0;
    time_module.decrementer_armed = false;
    time_module.decrementer_deadline = 0;
    time_module.slice_length = TIME_SLICE;
    time_module.work_cycles.store(0);
    time_module.interrupt_polls = 0;
    time_module.interrupt_polls_masked = 0;
    time_module.interrupts_taken = 0;
    time_module.first_poll_tick = 0;
    time_module.polled = false;
    time_module.idle_spin = -1;
    time_module.sleep_log = -1;
}

void time_use_clock(const time_host_clock *clock) {
    time_module.clock = clock ? clock : &time_host;
    time_start();
}
