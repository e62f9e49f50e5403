// Disc-interface reads of 32 KiB (the registers written as a game does, the read command run into
// MEM1) against the drive's own read of the same bytes into the same memory. The counter
// vs_drive_read is register-path time / drive_read time (goal: at most 1.1).
#include "console/console.h"
#include "hardware/hardware.h"
#include "runtime/runtime.h"

#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

// The packed disc holds 8 MiB of data in one piece, so every read below stays inside that piece.
#define DVDI_BENCH_DISC_BYTES (8u << 20)
#define DVDI_BENCH_HEADER_BYTES 4096u
#define DVDI_BENCH_BUFFER 0x80100000u

static void dvdi_bench_le(uint8_t *at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; i++)
        at[i] = (uint8_t)(value >> (8 * i));
}

// A packed GameCube disc of 8 MiB in one piece, in the drive, with the hardware started.
static void dvdi_bench_start(void) {
    // Setup runs once per process; later runs reuse the inserted disc and the started hardware.
    static bool started = false;
    if (started)
        return;
    char path[] = "/tmp/skerry-bench-XXXXXX";
    int file = mkstemp(path);
    std::vector<uint8_t> head(DVDI_BENCH_HEADER_BYTES, 0), disc(DVDI_BENCH_DISC_BYTES);
    memcpy(head.data(), DRIVE_IMAGE_MAGIC, 8);
    dvdi_bench_le(&head[8], DRIVE_IMAGE_VERSION, 4);
    dvdi_bench_le(&head[12], 1, 4);
    dvdi_bench_le(&head[16], DRIVE_IMAGE_HEADER_BYTES, 8);
    // The single table entry follows the header; its bytes 8 to 15 stay zero from the fill, so the
    // piece starts at disc offset 0 and its data sits right after the 4096-byte header.
    uint8_t *entry = &head[DRIVE_IMAGE_HEADER_BYTES];
    dvdi_bench_le(entry, DRIVE_ENTRY_PIECE, 4);
    dvdi_bench_le(entry + 16, DVDI_BENCH_HEADER_BYTES, 8);
    dvdi_bench_le(entry + 24, DVDI_BENCH_DISC_BYTES, 8);
    for (size_t i = 0; i < disc.size(); i++)
        disc[i] = (uint8_t)(i * 131 + 7);
    // The pattern is overwritten at the GameCube magic offset, with gamecube_mode set below before
    // the hardware starts.
    write_be32(&disc[DISC_GAMECUBE_MAGIC_AT], DISC_GAMECUBE_MAGIC);
    bool ok = file >= 0 && write(file, head.data(), head.size()) == (ssize_t)head.size() &&
              write(file, disc.data(), disc.size()) == (ssize_t)disc.size();
    guest_memory_init();
    time_init();
    if (!ok || !drive_insert(path)) {
        fprintf(stderr, "bench: can't make the packed disc %s\n", path);
        exit(1);
    }
    // Once inserted, the path is removed and this descriptor closed, so the bench leaves no disc
    // file behind.
    unlink(path);
    close(file);
    gamecube_mode = 1;
    setenv("SKERRY_MEMORY_CARD_A", "/tmp/skerry-bench-card.raw", 1);
    hardware_start();
    started = true;
}

// Offset and length must be multiples of 4: the offset register takes offset >> 2, so low bits
// would be dropped.
static void dvdi_bench_register_read(uint64_t offset, uint32_t length) {
    hw_write(0xCC006008, 0xA8000000, 4);
    hw_write(0xCC00600C, (uint32_t)(offset >> 2), 4);
    hw_write(0xCC006010, length, 4);
    hw_write(0xCC006014, DVDI_BENCH_BUFFER, 4);
    hw_write(0xCC006018, length, 4);
    hw_write(0xCC00601C, 3, 4);
    hw_write(0xCC006000, hw_read(0xCC006000, 4), 4); // the game's interrupt handler clears the status
}

static double dvdi_bench_seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

static void dvdi_bench_read(benchmark::State &state) {
    dvdi_bench_start();
    const uint32_t length = 32u << 10;
    uint64_t offset = 0;
    double registers = 0, drive = 0;
    bool registers_first = true;
    for (auto _ : state) {
        // The % is applied before the & ~3. With 32 KiB reads, each step is 32768 * 7 + 4096 =
        // 233472 bytes, wrapped modulo 8388608 - 32768 = 8355840 so a read never runs past the
        // disc's end; the mask keeps the offset word-aligned for the shift above.
        offset = (offset + length * 7 + 4096) % (DVDI_BENCH_DISC_BYTES - length) & ~3ull;
        // Whichever reads second finds the bytes warm: take turns.
        double baseline = 0;
        // The order alternates each iteration so neither path always finds the bytes already
        // cached.
        if (!registers_first) {
            auto start = std::chrono::steady_clock::now();
            (void)drive_read(offset, length, guest_host(DVDI_BENCH_BUFFER));
            baseline = dvdi_bench_seconds_since(start);
        }
        auto start = std::chrono::steady_clock::now();
        dvdi_bench_register_read(offset, length);
        double subject = dvdi_bench_seconds_since(start);
        if (registers_first) {
            auto again = std::chrono::steady_clock::now();
            (void)drive_read(offset, length, guest_host(DVDI_BENCH_BUFFER));
            baseline = dvdi_bench_seconds_since(again);
        }
        registers_first = !registers_first;
        registers += subject, drive += baseline;
        // Only the register path is reported as the iteration time; the drive time feeds the
        // counter alone.
        state.SetIterationTime(subject);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * length));
    // The ratio is 0 when no drive time was measured, to avoid dividing by zero.
    state.counters["vs_drive_read"] = drive > 0 ? registers / drive : 0;
}
BENCHMARK(dvdi_bench_read)->UseManualTime();
