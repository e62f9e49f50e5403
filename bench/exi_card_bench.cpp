// Memory-card writes through the external interface's registers, as a game's card library makes
// them, against plain pwrite calls of the same bytes at the same offsets of the same card file
// (the writes the card file cannot do without; the same file, so the file system's state for
// both is the same). The counter vs_pwrite is card time / pwrite time
// (goal: at most 1.5).
//   page program, by DMA:       address bytes, a 128-byte DMA, deselect (one save)
//   page program, by immediate: address bytes and 128 data bytes one by one, deselect
//   64 KiB save:                8 sector erases and 512 page programs by DMA (520 saves)
#include "hardware/hardware.h"
#include "runtime/runtime.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#define EXI_CARD_BENCH_STATUS 0xCC006800u
#define EXI_CARD_BENCH_DMA_ADDRESS 0xCC006804u
#define EXI_CARD_BENCH_DMA_LENGTH 0xCC006808u
#define EXI_CARD_BENCH_CONTROL 0xCC00680Cu
#define EXI_CARD_BENCH_DATA 0xCC006810u
#define EXI_CARD_BENCH_SOURCE 0x80200000u
#define EXI_CARD_BENCH_PAGE 128u
#define EXI_CARD_BENCH_SAVE_BYTES 0x10000u

struct exi_card_bench_state {
    int baseline_file;
    std::vector<uint8_t> erased;
};
static exi_card_bench_state exi_card_bench = {-1, {}};

static void exi_card_bench_start(void) {
    if (exi_card_bench.baseline_file >= 0)
        return;
    const char *card = "/tmp/skerry-bench-card.raw";
    remove(card);
    setenv("SKERRY_MEMORY_CARD_A", card, 1);
    guest_memory_init();
    time_init();
    gamecube_mode = 1;
    hardware_start();
    exi_card_bench.baseline_file = open(card, O_WRONLY | O_CLOEXEC);
    exi_card_bench.erased.assign(EXI_CARD_SECTOR_BYTES, 0xFF);
    for (uint32_t i = 0; i < EXI_CARD_BENCH_SAVE_BYTES; i++)
        guest_write8(EXI_CARD_BENCH_SOURCE + i, (uint8_t)(i * 29 + 1));
    if (exi_card_bench.baseline_file < 0 || !exi_card_present()) {
        fprintf(stderr, "bench: can't make the card or its baseline file\n");
        exit(1);
    }
}

static void exi_card_bench_byte(uint8_t out) {
    hw_write(EXI_CARD_BENCH_DATA, (uint32_t)out << 24, 4);
    hw_write(EXI_CARD_BENCH_CONTROL, 0x09, 4);
}

static void exi_card_bench_begin(uint8_t command, uint32_t address) {
    hw_write(EXI_CARD_BENCH_STATUS, EXI_SELECT_DEVICE0, 4);
    exi_card_bench_byte(command);
    exi_card_bench_byte((uint8_t)(address >> 17));
    exi_card_bench_byte((uint8_t)(address >> 9));
    exi_card_bench_byte((uint8_t)((address >> 7) & 3));
    exi_card_bench_byte((uint8_t)(address & 0x7F));
}

static void exi_card_bench_end(void) { hw_write(EXI_CARD_BENCH_STATUS, 0, 4); }

static void exi_card_bench_program_dma(uint32_t address, uint32_t source) {
    exi_card_bench_begin(0xF2, address);
    hw_write(EXI_CARD_BENCH_DMA_ADDRESS, source, 4);
    hw_write(EXI_CARD_BENCH_DMA_LENGTH, EXI_CARD_BENCH_PAGE, 4);
    hw_write(EXI_CARD_BENCH_CONTROL, 0x07, 4);
    exi_card_bench_end();
}

static void exi_card_bench_pwrite(const void *bytes, size_t length, uint64_t offset) {
    if (pwrite(exi_card_bench.baseline_file, bytes, length, (off_t)offset) != (ssize_t)length)
        abort();
}

// ---- the three subjects and their baselines ----

static void exi_card_bench_page_by_dma(void) { exi_card_bench_program_dma(0x4000, EXI_CARD_BENCH_SOURCE); }

static void exi_card_bench_page_by_immediate(void) {
    exi_card_bench_begin(0xF2, 0x4000);
    for (uint32_t i = 0; i < EXI_CARD_BENCH_PAGE; i++)
        exi_card_bench_byte(guest_read8(EXI_CARD_BENCH_SOURCE + i));
    exi_card_bench_end();
}

static void exi_card_bench_page_baseline(void) {
    exi_card_bench_pwrite(guest_host(EXI_CARD_BENCH_SOURCE), EXI_CARD_BENCH_PAGE, 0x4000);
}

static void exi_card_bench_save(void) {
    for (uint32_t sector = 0; sector < EXI_CARD_BENCH_SAVE_BYTES; sector += EXI_CARD_SECTOR_BYTES) {
        hw_write(EXI_CARD_BENCH_STATUS, EXI_SELECT_DEVICE0, 4);
        exi_card_bench_byte(0xF1);
        exi_card_bench_byte((uint8_t)((0x10000 + sector) >> 17));
        exi_card_bench_byte((uint8_t)((0x10000 + sector) >> 9));
        exi_card_bench_end();
    }
    for (uint32_t at = 0; at < EXI_CARD_BENCH_SAVE_BYTES; at += EXI_CARD_BENCH_PAGE)
        exi_card_bench_program_dma(0x10000 + at, EXI_CARD_BENCH_SOURCE + at);
}

static void exi_card_bench_save_baseline(void) {
    for (uint32_t sector = 0; sector < EXI_CARD_BENCH_SAVE_BYTES; sector += EXI_CARD_SECTOR_BYTES)
        exi_card_bench_pwrite(exi_card_bench.erased.data(), EXI_CARD_SECTOR_BYTES, 0x10000 + sector);
    for (uint32_t at = 0; at < EXI_CARD_BENCH_SAVE_BYTES; at += EXI_CARD_BENCH_PAGE)
        exi_card_bench_pwrite(guest_host(EXI_CARD_BENCH_SOURCE + at), EXI_CARD_BENCH_PAGE, 0x10000 + at);
}

// Takes turns on which runs first, so neither always finds the other's pages warm.
static void exi_card_bench_run(benchmark::State &state, void (*subject)(void), void (*baseline)(void)) {
    exi_card_bench_start();
    double card = 0, plain = 0;
    bool card_first = true;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        if (!card_first)
            baseline();
        auto middle = std::chrono::steady_clock::now();
        subject();
        auto end = std::chrono::steady_clock::now();
        if (card_first)
            baseline();
        double subject_seconds = std::chrono::duration<double>(end - middle).count();
        plain += card_first ? std::chrono::duration<double>(std::chrono::steady_clock::now() - end).count()
                            : std::chrono::duration<double>(middle - start).count();
        card += subject_seconds;
        card_first = !card_first;
        state.SetIterationTime(subject_seconds);
    }
    state.counters["vs_pwrite"] = plain > 0 ? card / plain : 0;
}

static void exi_card_bench_page_program_dma(benchmark::State &state) {
    exi_card_bench_run(state, exi_card_bench_page_by_dma, exi_card_bench_page_baseline);
}
static void exi_card_bench_page_program_immediate(benchmark::State &state) {
    exi_card_bench_run(state, exi_card_bench_page_by_immediate, exi_card_bench_page_baseline);
}
static void exi_card_bench_save_64k(benchmark::State &state) {
    exi_card_bench_run(state, exi_card_bench_save, exi_card_bench_save_baseline);
}
BENCHMARK(exi_card_bench_page_program_dma)->UseManualTime();
BENCHMARK(exi_card_bench_page_program_immediate)->UseManualTime();
BENCHMARK(exi_card_bench_save_64k)->UseManualTime();
