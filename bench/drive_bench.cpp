// Drive reads from a packed game file against a plain pread of the same bytes from the same file.
// Each benchmark times the drive (its reported time) and, in the same loop, the pread baseline;
// the counter vs_pread is drive time / pread time (1.0 = no cost over the host read).
#include "console/console.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#define DRIVE_BENCH_PIECE_BYTES (16u << 20)
#define DRIVE_BENCH_PIECES 4u
#define DRIVE_BENCH_DATA_AT 4096u

struct drive_bench_image {
    std::string path;
    int file;
};

static void drive_bench_le(uint8_t *at, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; i++)
        at[i] = (uint8_t)(value >> (8 * i));
}

// A packed file of four 16 MiB pieces, stored in order after the header and table.
static const drive_bench_image *drive_bench_image_get(void) {
    static drive_bench_image image = {"", -1};
    if (image.file >= 0)
        return &image;
    char path[] = "/tmp/skerry-bench-XXXXXX";
    int file = mkstemp(path);
    std::vector<uint8_t> head(DRIVE_BENCH_DATA_AT, 0);
    memcpy(head.data(), DRIVE_IMAGE_MAGIC, 8);
    drive_bench_le(&head[8], DRIVE_IMAGE_VERSION, 4);
    drive_bench_le(&head[12], DRIVE_BENCH_PIECES, 4);
    drive_bench_le(&head[16], DRIVE_IMAGE_HEADER_BYTES, 8);
    for (uint32_t i = 0; i < DRIVE_BENCH_PIECES; i++) {
        uint8_t *entry = &head[DRIVE_IMAGE_HEADER_BYTES + DRIVE_IMAGE_ENTRY_BYTES * i];
        drive_bench_le(entry, DRIVE_ENTRY_PIECE, 4);
        drive_bench_le(entry + 8, (uint64_t)i * DRIVE_BENCH_PIECE_BYTES, 8);
        drive_bench_le(entry + 16, DRIVE_BENCH_DATA_AT + (uint64_t)i * DRIVE_BENCH_PIECE_BYTES, 8);
        drive_bench_le(entry + 24, DRIVE_BENCH_PIECE_BYTES, 8);
    }
    std::vector<uint8_t> data(DRIVE_BENCH_PIECE_BYTES);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = (uint8_t)(i * 131 + 7);
    bool ok = file >= 0 && write(file, head.data(), head.size()) == (ssize_t)head.size();
    for (uint32_t i = 0; ok && i < DRIVE_BENCH_PIECES; i++)
        ok = write(file, data.data(), data.size()) == (ssize_t)data.size();
    if (!ok || !drive_insert(path)) {
        fprintf(stderr, "bench: can't make the packed file %s\n", path);
        exit(1);
    }
    unlink(path); // the drive and the baseline keep it open; nothing is left behind
    image = {path, file};
    return &image;
}

// The baseline: the same bytes straight from the file; its time in seconds.
static double drive_bench_pread(const drive_bench_image *image, uint64_t offset, uint64_t length, uint8_t *into,
                                benchmark::State *state) {
    auto start = std::chrono::steady_clock::now();
    if (pread(image->file, into, length, (off_t)(DRIVE_BENCH_DATA_AT + offset)) != (ssize_t)length)
        state->SkipWithError("pread failed");
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

static void drive_bench_read(benchmark::State &state) {
    const drive_bench_image *image = drive_bench_image_get();
    uint64_t length = (uint64_t)state.range(0);
    std::vector<uint8_t> buffer(length);
    uint64_t span = (uint64_t)DRIVE_BENCH_PIECES * DRIVE_BENCH_PIECE_BYTES;
    uint64_t offset = 0;
    double drive_seconds = 0, pread_seconds = 0;
    bool drive_first = true;
    for (auto _ : state) {
        // Walk the disc in steps that cross piece boundaries now and then, as a game's streaming does.
        offset = (offset + length * 7 + 4096) % (span - length);
        // Whichever reads second finds the bytes warm in the processor's caches: take turns.
        double baseline = drive_first ? 0 : drive_bench_pread(image, offset, length, buffer.data(), &state);
        auto start = std::chrono::steady_clock::now();
        if (!drive_read(offset, length, buffer.data()))
            state.SkipWithError("drive_read failed");
        double drive_time = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (drive_first)
            baseline = drive_bench_pread(image, offset, length, buffer.data(), &state);
        drive_first = !drive_first;
        drive_seconds += drive_time;
        pread_seconds += baseline;
        state.SetIterationTime(drive_time);
    }
    state.SetBytesProcessed((int64_t)(state.iterations() * length));
    state.counters["vs_pread"] = pread_seconds > 0 ? drive_seconds / pread_seconds : 0;
}
BENCHMARK(drive_bench_read)->Arg(32 << 10)->Arg(1 << 20)->UseManualTime();
