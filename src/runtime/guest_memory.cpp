// Guest memory, the processor state and faults.
//
// Translated code and the runtime reach the console's memory and the guest processor's registers at
// fixed host addresses, so a guest load or store is one host access with no lookup. This module
// reserves guest memory (1 GiB and 64 KiB at GUEST_BASE, no access), commits MEM1, MEM2 and the
// locked cache, commits the processor state before `main`, and turns every stray access inside the
// reservation into a committed page instead of a crash. A stray access is what the console would
// have answered with a storage exception the game did not expect: it is recorded here and reported
// as a "cpu.dsi_isi" gap later, from the debug poll, because the fault handler may not take locks.
// Faults anywhere else print a crash report and go on to the previous handler, which ends the process.
//
// On Linux the reservation is an anonymous PROT_NONE mapping placed with MAP_FIXED_NOREPLACE (so it
// never lands on top of something already mapped), a commit is an mprotect to read-write, and faults
// arrive as SIGSEGV on the alternate signal stack of the faulting thread.
//
// Invariants:
//   1. Every offset below GUEST_RESERVATION_BYTES is either committed or reserved: a fault there is
//      always resumable, by the write watch or by committing the page.
//   2. The fault handler takes no lock and allocates nothing; it only records page offsets in
//      `opened` (the first GUEST_MEMORY_RECORDED) and counts them atomically.
//   3. `reported` only grows, and only the debug poll (guest_memory_report) advances it.
//
// Threads: guest_memory_init and _shutdown run on the main thread before/after the guest thread;
// the fault handler runs on whichever thread faults; guest_memory_report runs on the guest thread.
#include "runtime/runtime.h"

#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>

#define GUEST_MEMORY_RECORDED 64
#define GUEST_MEMORY_PAGE 4096u
#define GUEST_MEMORY_ALT_STACK_BYTES 0x10000u

struct guest_memory_state {
    // Fault bookkeeping, written by the fault handler.
    std::atomic<uint32_t> opened[GUEST_MEMORY_RECORDED];
    std::atomic<uint32_t> opened_count;
    uint32_t reported;
    bool limit_reported;
    // Set once at init.
    bool reserved;
    bool handler_installed;
    bool log_faults;
    struct sigaction previous;
};

static constinit guest_memory_state guest_memory = {};
static thread_local bool guest_memory_thread_armed = false;

extern "C" {
uint8_t *mem1 = nullptr;
uint8_t *mem2 = nullptr;
}

// ---- the processor state ----

// Runs before `main` (see startup.cpp): the processor state must exist before anything touches it.
void guest_memory_make_host_state(void) {
    void *want = (void *)(uintptr_t)PROCESSOR_STATE_ADDR;
    void *got = mmap(want, PROCESSOR_STATE_BYTES, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (got != want) {
        fprintf(stderr, "processor state: can't take memory at %#llx (error %lu)\n",
                (unsigned long long)PROCESSOR_STATE_ADDR, (unsigned long)errno);
        _exit(STOP_INPUT);
    }
}

// ---- address classes ----

bool guest_range_is_ram(uint32_t address, uint64_t length) {
    uint64_t offset = address & GUEST_OFFSET_MASK;
    if (length > GUEST_MEM2_BYTES)
        return false;
    uint64_t end = offset + length;
    if (offset < GUEST_MEM1_BYTES)
        return end <= GUEST_MEM1_BYTES;
    if ((address & 0x3C000000u) == GUEST_MEM2_OFFSET)
        return end <= (uint64_t)GUEST_MEM2_OFFSET + GUEST_MEM2_BYTES;
    if ((address & 0x3FFFC000u) == GUEST_LOCKED_CACHE_OFFSET)
        return end <= (uint64_t)GUEST_LOCKED_CACHE_OFFSET + GUEST_LOCKED_CACHE_BYTES;
    return false;
}

// ---- crash reports and the fault handler ----

static uintptr_t guest_memory_fault_instruction(void *context) {
    ucontext_t *uc = (ucontext_t *)context;
    return uc ? (uintptr_t)uc->uc_mcontext.gregs[REG_RIP] : 0;
}

// Prints the crash report for a fault the runtime can't resume.
static void guest_memory_say_crash(const void *fault_address, uintptr_t instruction) {
    Dl_info info = {};
    const char *name = "?";
    unsigned long long offset = instruction;
    if (instruction && dladdr((void *)instruction, &info) && info.dli_fname) {
        name = strrchr(info.dli_fname, '/') ? strrchr(info.dli_fname, '/') + 1 : info.dli_fname;
        offset = instruction - (uintptr_t)info.dli_fbase;
    }
    fprintf(stderr, "crash: a fault at %#llx, instruction %p\ncrash: in %s at offset %#llx\n",
            (unsigned long long)(uintptr_t)fault_address, (void *)instruction, name, offset);
    fflush(stderr);
}

// Lets a fault the runtime does not own go on to the handler that was there before ours; with none,
// the default action ends the process when the faulting instruction runs again.
static void guest_memory_pass_on(int signal, siginfo_t *info, void *context) {
    struct sigaction *previous = &guest_memory.previous;
    if ((previous->sa_flags & SA_SIGINFO) && previous->sa_sigaction) {
        previous->sa_sigaction(signal, info, context);
        return;
    }
    if (previous->sa_handler != SIG_DFL && previous->sa_handler != SIG_IGN && previous->sa_handler) {
        previous->sa_handler(signal);
        return;
    }
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigaction(signal, &fallback, nullptr);
}

static void guest_memory_record_opened(uint32_t offset) {
    uint32_t index = guest_memory.opened_count.fetch_add(1);
    if (index < GUEST_MEMORY_RECORDED)
        guest_memory.opened[index].store(offset);
    if (guest_memory.log_faults) {
        char line[64];
        int length = snprintf(line, sizeof line, "guard page opened at 0x%08x\n", offset);
        ssize_t written = write(STDERR_FILENO, line, (size_t)length);
        (void)written;
    }
}

static void guest_memory_on_fault(int signal, siginfo_t *info, void *context) {
    uintptr_t address = (uintptr_t)info->si_addr;
    if (address < GUEST_BASE || address >= GUEST_BASE + GUEST_RESERVATION_BYTES) {
        guest_memory_say_crash(info->si_addr, guest_memory_fault_instruction(context));
        guest_memory_pass_on(signal, info, context);
        return;
    }
    uint32_t offset = (uint32_t)(address - GUEST_BASE);
    if (offset < 0x14000000u && watch_fault(offset, context))
        return;
    void *page = (void *)(address & ~(uintptr_t)(GUEST_MEMORY_PAGE - 1));
    if (mprotect(page, GUEST_MEMORY_PAGE, PROT_READ | PROT_WRITE) != 0) {
        guest_memory_say_crash(info->si_addr, guest_memory_fault_instruction(context));
        guest_memory_pass_on(signal, info, context);
        return;
    }
    guest_memory_record_opened(offset & ~(GUEST_MEMORY_PAGE - 1));
}

void guest_memory_arm_thread(void) {
    if (guest_memory_thread_armed)
        return;
    void *stack = mmap(nullptr, GUEST_MEMORY_ALT_STACK_BYTES, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (stack == MAP_FAILED)
        return;
    stack_t alt = {};
    alt.ss_sp = stack;
    alt.ss_size = GUEST_MEMORY_ALT_STACK_BYTES;
    if (sigaltstack(&alt, nullptr) == 0)
        guest_memory_thread_armed = true;
    else
        munmap(stack, GUEST_MEMORY_ALT_STACK_BYTES);
}

static void guest_memory_install_handler(void) {
    if (guest_memory.handler_installed)
        return;
    struct sigaction action = {};
    action.sa_sigaction = guest_memory_on_fault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    sigaction(SIGSEGV, &action, &guest_memory.previous);
    guest_memory.handler_installed = true;
}

// ---- reservation ----

static void guest_memory_commit(uint32_t offset, uint32_t bytes) {
    if (mprotect(guest_host(offset), bytes, PROT_READ | PROT_WRITE) != 0) {
        perror("guest memory");
        stop_quietly(STOP_INPUT);
    }
}

void guest_memory_init(void) {
    void *want = (void *)(uintptr_t)GUEST_BASE;
    if (guest_memory.reserved)
        guest_memory_shutdown();
    void *got = mmap(want, GUEST_RESERVATION_BYTES, PROT_NONE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
    if (got != want) {
        fprintf(stderr, "guest memory: can't reserve 1 GiB at %#llx, something else is there\n",
                (unsigned long long)GUEST_BASE);
        stop_quietly(STOP_INPUT);
    }
    guest_memory.reserved = true;
    guest_memory_commit(0, GUEST_MEM1_BYTES);
    guest_memory_commit(GUEST_MEM2_OFFSET, GUEST_MEM2_BYTES);
    guest_memory_commit(GUEST_LOCKED_CACHE_OFFSET, GUEST_LOCKED_CACHE_BYTES);
    mem1 = guest_host(0);
    mem2 = guest_host(GUEST_MEM2_OFFSET);
    guest_memory.log_faults = getenv("SKERRY_GUARD_LOG") != nullptr;
    guest_memory.opened_count.store(0);
    for (std::atomic<uint32_t> &slot : guest_memory.opened)
        slot.store(0);
    guest_memory.reported = 0;
    guest_memory.limit_reported = false;
    watch_start(GUEST_MEMORY_PAGE);
    guest_memory_arm_thread();
    guest_memory_install_handler();
}

void guest_memory_shutdown(void) {
    watch_shutdown();
    if (guest_memory.reserved)
        munmap((void *)(uintptr_t)GUEST_BASE, GUEST_RESERVATION_BYTES);
    guest_memory.reserved = false;
    mem1 = nullptr;
    mem2 = nullptr;
}

void guest_memory_open_virtual(void) {
    if (mprotect(guest_host(GUEST_VIRTUAL_WINDOW_OFFSET), GUEST_VIRTUAL_WINDOW_BYTES, PROT_READ | PROT_WRITE) != 0)
        fprintf(stderr, "guest memory: can't open the virtual memory window (error %lu)\n", (unsigned long)errno);
}

// ---- reports ----

uint32_t guest_memory_opened_count(void) { return guest_memory.opened_count.load(); }

void guest_memory_report(void) {
    uint32_t count = guest_memory.opened_count.load();
    uint32_t recorded = count < GUEST_MEMORY_RECORDED ? count : GUEST_MEMORY_RECORDED;
    while (guest_memory.reported < recorded) {
        // A slot is claimed before it is filled; offset 0 (MEM1, never opened) means not filled yet,
        // and the next poll picks it up.
        uint32_t offset = guest_memory.opened[guest_memory.reported].load();
        if (offset == 0)
            break;
        gap_hit("cpu.dsi_isi", offset);
        guest_memory.reported++;
    }
    if (count > GUEST_MEMORY_RECORDED && guest_memory.reported == GUEST_MEMORY_RECORDED && !guest_memory.limit_reported) {
        guest_memory.limit_reported = true;
        gap_hit("limit.guard_pages_opened", count);
    }
}
