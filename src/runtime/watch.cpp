// The write watch: page-granular notice of guest writes to MEM1 and MEM2.
//
// The graphics caches keep decoded copies of guest memory (textures, display lists, vertex arrays).
// To learn cheaply whether the game rewrote such memory, a cache asks `watch_range` for the pages
// under its data: the pages are write-protected and the answer is the sum of the pages' write
// counts. The first write to a protected page faults; the fault handler hands it here, the page is
// made writable again and its count goes up. Later, a different sum means "written since".
//
// A page can also be held: made inaccessible because its real contents live elsewhere (a graphics
// result not yet written back). Any access to a held page calls the resolver, which writes the
// contents back, and the page is released.
//
// A page written in four consecutive frames is left alone for 600 frames (the streak rule), so a
// buffer the game rewrites every frame does not fault every frame.
//
// Invariants:
//   1. page_watched[p] is 1 exactly while page p is protected (read-only, or no access when held).
//   2. page_held[p] implies page_watched[p].
//   3. Every change of page_watched and of page protection happens under watch_lock.
//   4. page_counts only grow, and each change is atomic, so a sum read without the lock is never torn
//      per page.
//
// Threads: queries come from the commands thread and the guest thread; faults arrive on any thread;
// `watch_next_frame` runs on the presenting thread. `frame` is read without the lock: a stale frame
// only delays the streak rule by one frame.
#include "runtime/runtime.h"

#include <stdlib.h>
#include <sys/mman.h>

#include <atomic>

#define WATCH_LIMIT_OFFSET 0x14000000u
#define WATCH_BUSY_FRAMES 600
#define WATCH_STREAK_LIMIT 3

struct watch_state {
    std::atomic<uint32_t> *page_counts;
    uint8_t *page_watched;
    uint8_t *page_held;
    int32_t *busy_until;
    int32_t *last_written;
    uint8_t *streak;
    uint32_t page_shift;
    uint32_t page_count;
    std::atomic<int32_t> frame;
    int watching;
    std::atomic<uint8_t> lock;
    watch_resolver resolver;
    std::atomic<uint64_t> releases;
    std::atomic<uint64_t> faults;
};

static constinit watch_state watch = {};

static void watch_lock(void) {
    while (watch.lock.exchange(1, std::memory_order_acquire) != 0) {
        while (watch.lock.load(std::memory_order_relaxed) != 0)
            __builtin_ia32_pause();
    }
}

static void watch_unlock(void) { watch.lock.store(0, std::memory_order_release); }

static void watch_protect(uint32_t first_page, uint32_t pages, int protection) {
    mprotect(guest_host(first_page << watch.page_shift), (size_t)pages << watch.page_shift, protection);
}

// Range check shared by every entry point: the range lies wholly in MEM1 or wholly in MEM2. On
// success gives the first and last page.
static bool watch_pages_of(uint32_t address, uint32_t length, uint32_t *first, uint32_t *last) {
    if (!watch.watching || length == 0)
        return false;
    uint32_t offset = address & GUEST_OFFSET_MASK;
    uint64_t end = (uint64_t)offset + length;
    if (length >= WATCH_LIMIT_OFFSET + 2 || end > WATCH_LIMIT_OFFSET)
        return false;
    bool in_mem1 = end <= GUEST_MEM1_BYTES;
    bool in_mem2 = offset >= GUEST_MEM1_BYTES && ((address >> 26) & 0xF) == 0x4 && end > GUEST_MEM2_OFFSET;
    if (!in_mem1 && !in_mem2)
        return false;
    *first = offset >> watch.page_shift;
    *last = (uint32_t)((end - 1) >> watch.page_shift);
    return true;
}

// The streak rule, on each counted write of a page. Caller holds the lock.
static void watch_apply_streak(uint32_t page) {
    int32_t frame = watch.frame.load(std::memory_order_relaxed);
    int32_t last = watch.last_written[page];
    if (last == frame)
        return;
    if (last == frame - 1) {
        if (watch.streak[page] >= WATCH_STREAK_LIMIT) {
            watch.busy_until[page] = frame + WATCH_BUSY_FRAMES;
            watch.streak[page] = 0;
        } else {
            watch.streak[page]++;
        }
    } else {
        watch.streak[page] = 1;
    }
    watch.last_written[page] = frame;
}

// Makes a page writable and counts the write. Caller holds the lock.
static void watch_unwatch_page(uint32_t page) {
    watch.page_watched[page] = 0;
    watch.page_held[page] = 0;
    watch_protect(page, 1, PROT_READ | PROT_WRITE);
    watch.page_counts[page].fetch_add(1);
    watch_apply_streak(page);
}

static uint64_t watch_sum(uint32_t first, uint32_t last) {
    uint64_t sum = 0;
    for (uint32_t page = first; page <= last; page++)
        sum += watch.page_counts[page].load();
    return sum;
}

int64_t watch_range(uint32_t address, uint32_t length) {
    uint32_t first, last;
    if (!watch_pages_of(address, length, &first, &last))
        return -1;
    int32_t frame = watch.frame.load(std::memory_order_relaxed);
    for (uint32_t page = first; page <= last; page++) {
        if (watch.busy_until[page] - frame > 0)
            return -1;
    }
    watch_lock();
    uint32_t run_start = 0, run_length = 0;
    for (uint32_t page = first; page <= last + 1; page++) {
        bool arm = page <= last && !watch.page_watched[page];
        if (arm) {
            watch.page_watched[page] = 1;
            if (run_length == 0)
                run_start = page;
            run_length++;
            continue;
        }
        if (run_length)
            watch_protect(run_start, run_length, PROT_READ);
        run_length = 0;
    }
    watch_unlock();
    uint64_t sum = watch_sum(first, last);
    if (sum >= UINT64_MAX - 1)
        return -2;
    return (int64_t)sum;
}

int64_t watch_count(uint32_t address, uint32_t length) {
    uint32_t first, last;
    if (!watch_pages_of(address, length, &first, &last))
        return -1;
    for (uint32_t page = first; page <= last; page++) {
        if (!watch.page_watched[page])
            return -1;
    }
    return (int64_t)watch_sum(first, last);
}

int watch_hold(uint32_t address, uint32_t length) {
    uint32_t first, last;
    if (!watch_pages_of(address, length, &first, &last))
        return 0;
    watch_lock();
    for (uint32_t page = first; page <= last; page++) {
        if (watch.page_held[page])
            continue;
        watch.page_held[page] = 1;
        watch.page_watched[page] = 1;
        watch.page_counts[page].fetch_add(1);
        watch_protect(page, 1, PROT_NONE);
    }
    watch_unlock();
    return 1;
}

// Releases one held page. Caller holds the lock.
static void watch_release_page(uint32_t page) {
    watch_unwatch_page(page);
    watch.releases.fetch_add(1);
}

void watch_release(uint32_t address, uint32_t length) {
    uint32_t first, last;
    if (!watch_pages_of(address, length, &first, &last))
        return;
    watch_lock();
    for (uint32_t page = first; page <= last; page++) {
        if (watch.page_held[page])
            watch_release_page(page);
    }
    watch_unlock();
}

int watch_held(uint32_t address, uint32_t length) {
    uint32_t first, last;
    if (!watch_pages_of(address, length, &first, &last))
        return 0;
    for (uint32_t page = first; page <= last; page++) {
        if (watch.page_held[page])
            return 1;
    }
    return 0;
}

// The resolver's second word: which memory the offset lies in.
static uint32_t watch_region_word(uint32_t offset) {
    return offset >= GUEST_MEM1_BYTES ? (offset & 0x1C000000u) : 1u;
}

// Resolves and releases a held page before its contents are touched. Called without the lock,
// because the resolver itself writes guest memory.
static void watch_resolve_page(uint32_t page, uint32_t offset, void *context) {
    if (watch.resolver)
        watch.resolver(offset, watch_region_word(offset), context);
    watch_lock();
    if (watch.page_held[page])
        watch_release_page(page);
    watch_unlock();
}

void watch_before_write(const void *host, uint64_t length) {
    uintptr_t start = (uintptr_t)host;
    if (!watch.watching || length == 0 || start < GUEST_BASE || start >= GUEST_BASE + WATCH_LIMIT_OFFSET)
        return;
    uint64_t offset = start - GUEST_BASE;
    uint64_t end = offset + length < WATCH_LIMIT_OFFSET ? offset + length : WATCH_LIMIT_OFFSET;
    uint32_t first = (uint32_t)(offset >> watch.page_shift);
    uint32_t last = (uint32_t)((end - 1) >> watch.page_shift);
    for (uint32_t page = first; page <= last; page++) {
        if (watch.page_held[page]) {
            uint32_t page_start = page << watch.page_shift;
            watch_resolve_page(page, (uint32_t)offset > page_start ? (uint32_t)offset : page_start, nullptr);
        }
    }
    watch_lock();
    for (uint32_t page = first; page <= last; page++) {
        if (watch.page_watched[page])
            watch_unwatch_page(page);
    }
    watch_unlock();
}

bool watch_fault(uint32_t offset, void *context) {
    if (!watch.watching || offset >= WATCH_LIMIT_OFFSET)
        return false;
    bool in_mem1 = offset < GUEST_MEM1_BYTES;
    bool in_mem2 = offset >= GUEST_MEM2_OFFSET;
    if (!in_mem1 && !in_mem2)
        return false;
    uint32_t page = offset >> watch.page_shift;
    if (watch.page_held[page]) {
        watch_resolve_page(page, offset, context);
    } else {
        // A watched page, or one another thread unwatched between our fault and now: either way the
        // page ends writable and the access is retried.
        watch_lock();
        if (watch.page_watched[page])
            watch_unwatch_page(page);
        else
            watch_protect(page, 1, PROT_READ | PROT_WRITE);
        watch_unlock();
    }
    watch.faults.fetch_add(1);
    return true;
}

void watch_set_resolver(watch_resolver resolver) { watch.resolver = resolver; }
void watch_next_frame(void) { watch.frame.fetch_add(1, std::memory_order_relaxed); }
int watch_enabled(void) { return watch.watching; }
uint64_t watch_releases(void) { return watch.releases.load(); }
uint64_t watch_faults(void) { return watch.faults.load(); }
uint32_t watch_debug_frame(void) { return (uint32_t)watch.frame.load(); }

void watch_shutdown(void) {
    if (watch.page_counts && watch.watching) {
        // Leave no page protected behind us: guest memory may outlive the watch.
        for (uint32_t page = 0; page < watch.page_count; page++) {
            if (watch.page_watched[page])
                watch_protect(page, 1, PROT_READ | PROT_WRITE);
        }
    }
    free(watch.page_counts);
    free(watch.page_watched);
    free(watch.page_held);
    free(watch.busy_until);
    free(watch.last_written);
    free(watch.streak);
    watch.page_counts = nullptr;
    watch.page_watched = watch.page_held = watch.streak = nullptr;
    watch.busy_until = watch.last_written = nullptr;
    watch.watching = 0;
    watch.frame.store(0);
    watch.releases.store(0);
    watch.faults.store(0);
}

void watch_start(uint32_t page_bytes) {
    watch_shutdown();
    watch.page_shift = (uint32_t)__builtin_ctz(page_bytes);
    watch.page_count = WATCH_LIMIT_OFFSET >> watch.page_shift;
    if (getenv("SKERRY_NO_WATCH"))
        return;
    size_t count = watch.page_count;
    watch.page_counts = (std::atomic<uint32_t> *)calloc(count, sizeof(std::atomic<uint32_t>));
    watch.page_watched = (uint8_t *)calloc(count, 1);
    watch.page_held = (uint8_t *)calloc(count, 1);
    watch.busy_until = (int32_t *)calloc(count, sizeof(int32_t));
    watch.last_written = (int32_t *)calloc(count, sizeof(int32_t));
    watch.streak = (uint8_t *)calloc(count, 1);
    watch.watching = watch.page_counts && watch.page_watched && watch.page_held && watch.busy_until &&
                     watch.last_written && watch.streak;
    if (watch.last_written) {
        // No page has been written yet: the first write starts a streak of 1.
        for (size_t page = 0; page < count; page++)
            watch.last_written[page] = INT32_MIN / 2;
    }
}
