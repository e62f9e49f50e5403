// The commands thread: parses the command ring, runs work handed to the renderer's thread, and
// owns the graphics lock for when commands run on the game's thread instead.
//
// The ring is 16 MiB of shared memory (a memfd) mapped twice back to back, so ring byte i and byte
// i + 16 MiB are the same memory and a command that crosses the ring's end is still contiguous for
// the parser. `ring_written` and `ring_parsed` are running byte counts that never wrap; the ring
// offset is the count modulo the ring size. The game's thread (through gx_pipe) is the only
// producer, the commands thread the only consumer.
//
// Hand-over: gx_run_on_graphics stores one piece of work and waits until the commands thread has
// run it. Plain work runs only when the commands thread has nothing left to parse, so it sees the
// effect of every command handed over before it; soon work runs at the next command boundary, and
// also while the commands thread holds a picture for its video field. Without the thread (inline
// mode, or from the commands thread itself) work runs at once under the graphics lock.
//
// Invariants:
//   1. Producer: bytes are copied into the ring before `ring_written` is published (release);
//      consumer: `ring_written` is read (acquire) before the bytes, and `ring_parsed` is published
//      (release) only after the command is fully parsed, so the producer never overwrites bytes
//      the parser may still read.
//   2. ring_written - ring_parsed ≤ GX_RING_BYTES at all times.
//   3. One hand-over at a time: `handing` is held by the waiting caller from storing the work
//      until it has seen `handed_done`; the work's fields are written before `handed_waiting` is
//      set (release) and read after it is seen (acquire).
//   4. At any time exactly one thread parses commands: the commands thread, or (inline) whichever
//      thread holds the graphics lock.
//   5. Plain work runs only after a turn that found nothing complete to parse in a view of the
//      ring taken after the work was seen waiting, so every byte handed over before the work
//      has been parsed (an incomplete command at the end excepted).
//
// Threads: gx_commands_put and gx_commands_room run on the game's thread; gx_run_on_graphics and
// the lock on any thread; the rest of the module is the commands thread itself.
#include "gx/gx.h"

#include "launcher/launcher.h"
#include "runtime/runtime.h"

#include <assert.h>
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#define GX_COMMANDS_RING_MASK (GX_RING_BYTES - 1)
#define GX_COMMANDS_STACK_BYTES 0x1000000u
#define GX_COMMANDS_YIELDS 200
#define GX_COMMANDS_WAIT_NS 50000
#define GX_COMMANDS_SAMPLE_SLOT 1  // the frame statistics' slot for the commands thread

struct gx_commands_state {
    // The ring and the thread; set up by gx_commands_start.
    uint8_t *ring;
    int idle_wake;  // eventfd: a hand-over or new bytes for a sleeping thread
    pthread_t thread;
    std::atomic<bool> running;
    std::atomic<bool> quit;
    std::atomic<uint64_t> ring_written;
    std::atomic<uint64_t> ring_parsed;
    std::atomic<bool> sleeping;
    // Hand-over.
    std::atomic<bool> handing;
    gx_work handed_work;
    void *handed_argument;
    bool handed_soon;
    std::atomic<bool> handed_waiting;
    std::atomic<bool> handed_done;
    // The graphics lock: a recursive spin lock.
    std::atomic<uint8_t> graphics_lock;
    std::atomic<uintptr_t> lock_owner;  // 0 when free
    uint32_t lock_depth;
};

static constinit gx_commands_state gx_commands = {};
static thread_local bool gx_commands_on_thread = false;
static thread_local char gx_commands_thread_marker = 0;

std::atomic<int> gx_shows_held{0};

void gx_commands_init(void) {
    gx_commands.ring = nullptr;
    gx_commands.idle_wake = -1;
    gx_commands.running.store(false);
    gx_commands.quit.store(false);
    gx_commands.ring_written.store(0);
    gx_commands.ring_parsed.store(0);
    gx_commands.sleeping.store(false);
    gx_commands.handing.store(false);
    gx_commands.handed_work = nullptr;
    gx_commands.handed_argument = nullptr;
    gx_commands.handed_soon = false;
    gx_commands.handed_waiting.store(false);
    gx_commands.handed_done.store(false);
    gx_commands.graphics_lock.store(0);
    gx_commands.lock_owner.store(0);
    gx_commands.lock_depth = 0;
    gx_shows_held.store(0);
}

static void gx_commands_wake(void) {
    uint64_t one = 1;
    if (gx_commands.idle_wake >= 0 && write(gx_commands.idle_wake, &one, sizeof one) < 0) {
        // A full counter already wakes the thread; nothing is lost.
    }
}

void gx_commands_shutdown(void) {
    if (gx_commands.running.load()) {
        gx_commands.quit.store(true);
        gx_commands_wake();
        pthread_join(gx_commands.thread, nullptr);
    }
    if (gx_commands.ring)
        munmap(gx_commands.ring, 2 * (size_t)GX_RING_BYTES);
    if (gx_commands.idle_wake >= 0)
        close(gx_commands.idle_wake);
    gx_commands_init();
}

bool gx_commands_is_commands_thread(void) { return gx_commands_on_thread; }

uint64_t gx_commands_written(void) { return gx_commands.ring_written.load(); }
uint64_t gx_commands_parsed(void) { return gx_commands.ring_parsed.load(); }

// ---- the ring ----

// Maps 16 MiB of shared memory twice in a row; null when the host can't.
static uint8_t *gx_commands_map_ring(void) {
    int fd = memfd_create("skerry-commands", MFD_CLOEXEC);
    if (fd < 0)
        return nullptr;
    if (ftruncate(fd, GX_RING_BYTES) != 0) {
        close(fd);
        return nullptr;
    }
    size_t ring = GX_RING_BYTES;
    uint8_t *region = (uint8_t *)mmap(nullptr, 2 * ring, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    bool mapped = region != MAP_FAILED &&
                  mmap(region, ring, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED &&
                  mmap(region + ring, ring, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0) != MAP_FAILED;
    int error = errno;
    close(fd);
    if (mapped)
        return region;
    if (region != MAP_FAILED)
        munmap(region, 2 * ring);
    fprintf(stderr, "graphics: no ring of commands (error %lu), so they run on the game's thread\n", (unsigned long)error);
    return nullptr;
}

uint32_t gx_commands_room(void) {
    uint64_t used = gx_commands.ring_written.load(std::memory_order_relaxed) - gx_commands.ring_parsed.load(std::memory_order_acquire);
    return GX_RING_BYTES - (uint32_t)used;
}

void gx_commands_put(uint32_t length, void (*fill)(uint8_t *destination, uint32_t length, void *context), void *context) {
    assert(length <= gx_commands_room());
    if (length == 0)
        return;
    uint64_t written = gx_commands.ring_written.load(std::memory_order_relaxed);
    fill(gx_commands.ring + (written & GX_COMMANDS_RING_MASK), length, context);
    gx_commands.ring_written.store(written + length, std::memory_order_seq_cst);
    // Paired with the consumer announcing its sleep before it looks at ring_written once more.
    if (gx_commands.sleeping.load(std::memory_order_seq_cst))
        gx_commands_wake();
}

bool gx_commands_busy(void) {
    return gx_commands.ring_parsed.load(std::memory_order_relaxed) != gx_commands.ring_written.load(std::memory_order_relaxed);
}

// ---- the commands thread ----

static void gx_commands_run_handed(void) {
    gx_parse_bump(&gx_settings_written);
    timeline_mark("handed work", 'B');
    gx_commands.handed_work(gx_commands.handed_argument);
    timeline_mark("handed work", 'E');
    gx_commands.handed_waiting.store(false, std::memory_order_relaxed);
    gx_commands.handed_done.store(true, std::memory_order_release);
}

void gx_commands_show_held(void) {
    if (gx_backend && gx_backend->show_held)
        gx_backend->show_held();
}

// Waits for a wake-up or 50 microseconds, unless there is something to do already.
static void gx_commands_wait(void) {
    gx_commands.sleeping.store(true, std::memory_order_seq_cst);
    bool idle = gx_commands.ring_written.load(std::memory_order_seq_cst) == gx_commands.ring_parsed.load(std::memory_order_relaxed) &&
                !gx_commands.handed_waiting.load(std::memory_order_seq_cst) && !gx_commands.quit.load();
    if (idle) {
        struct pollfd wake = {gx_commands.idle_wake, POLLIN, 0};
        struct timespec timeout = {0, GX_COMMANDS_WAIT_NS};
        ppoll(&wake, 1, &timeout, nullptr);
    }
    gx_commands.sleeping.store(false, std::memory_order_relaxed);
    uint64_t count;
    if (read(gx_commands.idle_wake, &count, sizeof count) < 0) {
        // Nothing was signalled: the wait timed out.
    }
}

// One turn: parses at most one command, runs handed work when it may, shows held pictures.
// Returns the bytes parsed.
static uint32_t gx_commands_turn(void) {
    // The hand-over flag is read before the ring's count (invariant 5): work seen here was handed
    // after its bytes were published, so the count read next covers them all.
    bool waiting = gx_commands.handed_waiting.load(std::memory_order_acquire);
    uint64_t parsed = gx_commands.ring_parsed.load(std::memory_order_relaxed);
    uint64_t written = gx_commands.ring_written.load(std::memory_order_acquire);
    uint32_t taken = 0;
    if (parsed != written)
        taken = gx_parse_next(gx_commands.ring + (parsed & GX_COMMANDS_RING_MASK), (uint32_t)(written - parsed));
    if (waiting && (taken == 0 || gx_commands.handed_soon))
        gx_commands_run_handed();
    gx_commands_show_held();
    if (taken)
        gx_commands.ring_parsed.store(parsed + taken, std::memory_order_release);
    return taken;
}

static void *gx_commands_main(void *) {
    gx_commands_on_thread = true;
    guest_memory_arm_thread();
    stage_sample_thread(GX_COMMANDS_SAMPLE_SLOT);
    uint32_t empty_turns = 0;
    while (!gx_commands.quit.load(std::memory_order_relaxed)) {
        if (gx_commands_turn()) {
            empty_turns = 0;
            continue;
        }
        if (++empty_turns < GX_COMMANDS_YIELDS) {
            sched_yield();
            continue;
        }
        timeline_mark("no commands", 'B');
        gx_commands_wait();
        timeline_mark("no commands", 'E');
    }
    return nullptr;
}

bool gx_commands_start(void) {
    if (gx_commands.running.load())
        return true;
    gx_commands.ring = gx_commands_map_ring();
    if (!gx_commands.ring)
        return false;
    gx_commands.idle_wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    gx_shows_held.store(1);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, GX_COMMANDS_STACK_BYTES);
    int error = pthread_create(&gx_commands.thread, &attributes, gx_commands_main, nullptr);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        fprintf(stderr, "graphics: can't start the commands thread (error %d), so commands run on the game's thread\n", error);
        munmap(gx_commands.ring, 2 * (size_t)GX_RING_BYTES);
        close(gx_commands.idle_wake);
        gx_commands_init();
        return false;
    }
    pthread_setname_np(gx_commands.thread, "gx-commands");
    gx_commands.running.store(true);
    return true;
}

void gx_commands_wait_holding(void) {
    if (gx_commands.handed_waiting.load(std::memory_order_acquire) && gx_commands.handed_soon)
        gx_commands_run_handed();
    gx_commands_show_held();
    gx_commands_wait();
}

// ---- the graphics lock ----

static uintptr_t gx_commands_me(void) { return (uintptr_t)&gx_commands_thread_marker; }

void gx_commands_lock(void) {
    uintptr_t me = gx_commands_me();
    if (gx_commands.lock_owner.load(std::memory_order_relaxed) == me) {
        gx_commands.lock_depth++;
        return;
    }
    while (gx_commands.graphics_lock.exchange(1, std::memory_order_acquire) != 0)
        sched_yield();
    gx_commands.lock_owner.store(me, std::memory_order_relaxed);
    gx_commands.lock_depth = 1;
}

void gx_commands_unlock(void) {
    if (--gx_commands.lock_depth != 0)
        return;
    gx_commands.lock_owner.store(0, std::memory_order_relaxed);
    gx_commands.graphics_lock.store(0, std::memory_order_release);
}

// ---- hand-over ----

static void gx_commands_sleep_briefly(void) {
    struct timespec pause = {0, GX_COMMANDS_WAIT_NS};
    nanosleep(&pause, nullptr);
}

static void gx_commands_hand_over(gx_work work, void *argument, bool soon) {
    while (gx_commands.handing.exchange(true, std::memory_order_acquire))
        gx_commands_sleep_briefly();
    gx_commands.handed_work = work;
    gx_commands.handed_argument = argument;
    gx_commands.handed_soon = soon;
    gx_commands.handed_done.store(false, std::memory_order_relaxed);
    gx_commands.handed_waiting.store(true, std::memory_order_seq_cst);
    gx_commands_wake();
    uint64_t began = time_base();
    while (!gx_commands.handed_done.load(std::memory_order_acquire))
        sched_yield();
    stage_add(DEBUG_STAGE_WAITED_FOR_GRAPHICS, time_base() - began);
    gx_commands.handing.store(false, std::memory_order_release);
}

static void gx_commands_run_here(gx_work work, void *argument) {
    gx_commands_lock();
    gx_parse_bump(&gx_settings_written);
    work(argument);
    gx_commands_unlock();
}

void gx_run_on_graphics(gx_work work, void *argument) {
    if (gx_commands.running.load(std::memory_order_acquire) && !gx_commands_on_thread)
        gx_commands_hand_over(work, argument, false);
    else
        gx_commands_run_here(work, argument);
}

void gx_run_on_graphics_soon(gx_work work, void *argument) {
    if (gx_commands.running.load(std::memory_order_acquire) && !gx_commands_on_thread)
        gx_commands_hand_over(work, argument, true);
    else
        gx_commands_run_here(work, argument);
}
