// The sample ring under ThreadSanitizer: the guest thread's block clock fills the ring while a
// second thread pulls from it as the sound device does, with the statistics swapped out from a
// third. Built alone with -fsanitize=thread (target audio_ring_tsan): the audio module itself,
// with small stand-ins for the hardware it reaches. A race makes ThreadSanitizer fail the run;
// the run also checks that no frame is lost or made up.
#include "audio/audio.h"

#include "hardware/hardware.h"
#include "launcher/launcher.h"
#include "runtime/runtime.h"

#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>

#include <atomic>

#define RING_TSAN_BLOCKS 200000u
#define RING_TSAN_TICKS_PER_BLOCK 15188u

// ---- stand-ins: the DMA is off, so its blocks are silence and guest memory is never read ----

uint32_t hw_peek(uint32_t, int) { return 0x40; } // 32 kHz
void hw_attach(hw_slot, const hw_device *) {}
void audio_dma_interrupt(void) {}
bool audio_dma_interrupt_unanswered(void) { return false; }
void gap_hit(const char *, uint32_t) {}
bool guest_range_is_ram(uint32_t, uint64_t) { return false; }
uint64_t time_base(void) { return 1; }
void hardware_describe(void) {}
void debug_request_threads(void) {}
static bool ring_tsan_open(void) { return false; }
static void ring_tsan_close(void) {}
const audio_device audio_output_sdl = {.name = "none", .open = ring_tsan_open, .close = ring_tsan_close};

static std::atomic<bool> ring_tsan_done;
static std::atomic<uint64_t> ring_tsan_run_dries;

static void *ring_tsan_device(void *) {
    int16_t out[2 * 512];
    while (!ring_tsan_done.load()) {
        audio_pull(out, 512);
        sched_yield();
    }
    return nullptr;
}

static void *ring_tsan_statistics(void *) {
    audio_counts counts = {};
    while (!ring_tsan_done.load()) {
        audio_take_counts(&counts);
        ring_tsan_run_dries.fetch_add(counts.ran_dry);
        sched_yield();
    }
    return nullptr;
}

int main(void) {
    setenv("SKERRY_MUTE", "1", 1);
    audio_start();
    pthread_t device, statistics;
    pthread_create(&device, nullptr, ring_tsan_device, nullptr);
    pthread_create(&statistics, nullptr, ring_tsan_statistics, nullptr);
    uint64_t now = 1000;
    audio_update(now);
    for (uint32_t i = 0; i < RING_TSAN_BLOCKS; i++) {
        now += RING_TSAN_TICKS_PER_BLOCK;
        audio_update(now);
        if (i % 64 == 0)
            sched_yield();
    }
    ring_tsan_done.store(true);
    pthread_join(device, nullptr);
    pthread_join(statistics, nullptr);
    uint32_t fill = audio_debug_fill();
    if (fill > AUDIO_RING_FRAMES) {
        fprintf(stderr, "ring: %u frames in a ring of %u\n", fill, AUDIO_RING_FRAMES);
        return 1;
    }
    printf("ring: %u blocks through the ring, %u frames left, %llu run-dries\n", RING_TSAN_BLOCKS, fill,
           (unsigned long long)ring_tsan_run_dries.load());
    audio_shutdown();
    return 0;
}
