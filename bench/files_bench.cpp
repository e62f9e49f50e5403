// A NAND file's open, read and close round trip (through the file cache, with the request record
// and buffer in guest memory) against the host's open, read and close of the same file. The
// reported time is the NAND round trip; the counter vs_posix is NAND time / host time.
#include "ios/ios.h"
#include "runtime/runtime.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>

#define FILES_BENCH_REQUEST 0x80001000u
#define FILES_BENCH_BUFFER 0x80100000u
#define FILES_BENCH_FILE_BYTES 16384u

static std::string files_bench_host_path;
static std::string files_bench_folder;

static void files_bench_clean(void) {
    // Removes the file, then each parent folder in turn; from
    // folder/title/00010000/534b5259/data/save.bin that is data, 534b5259, 00010000, title and
    // finally the temporary folder itself, each rmdir only taking effect if the folder is empty.
    unlink(files_bench_host_path.c_str());
    std::string path = files_bench_host_path;
    while (path.size() > files_bench_folder.size()) {
        path = path.substr(0, path.rfind('/'));
        rmdir(path.c_str());
    }
}

static void files_bench_start(void) {
    // The host path is set only after the file is written, so it doubles as the once-only flag.
    if (!files_bench_host_path.empty())
        return;
    char folder[] = "/tmp/skerry-bench-nand-XXXXXX";
    if (!mkdtemp(folder))
        exit(1);
    setenv("SKERRY_SAVES", folder, 1);
    guest_memory_init();
    files_init();
    files_start(nullptr);
    std::string bytes(FILES_BENCH_FILE_BYTES, 's');
    if (!files_write_whole("/title/00010000/534b5259/data/save.bin", bytes.data(), bytes.size()))
        exit(1);
    files_bench_folder = folder;
    files_bench_host_path = std::string(folder) + "/title/00010000/534b5259/data/save.bin";
    atexit(files_bench_clean);
}

static void files_bench_round_trip(benchmark::State &state) {
    files_bench_start();
    static char host_buffer[FILES_BENCH_FILE_BYTES];
    double nand_seconds = 0, host_seconds = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        int32_t handle = files_open("/title/00010000/534b5259/data/save.bin", 1);
        // The read request's buffer address goes at +12 and its length at +16.
        guest_write32(FILES_BENCH_REQUEST + 12, FILES_BENCH_BUFFER);
        guest_write32(FILES_BENCH_REQUEST + 16, FILES_BENCH_FILE_BYTES);
        int32_t got = files_request(handle, IOS_READ, FILES_BENCH_REQUEST);
        int32_t closed = files_close(handle);
        auto middle = std::chrono::steady_clock::now();
        // The host side reads into a plain host buffer, with no guest memory involved.
        int file = open(files_bench_host_path.c_str(), O_RDONLY | O_CLOEXEC);
        ssize_t host_got = read(file, host_buffer, sizeof host_buffer);
        close(file);
        auto end = std::chrono::steady_clock::now();
        // Results are checked after both clocks stop, so the checks count toward neither time.
        if (got != (int32_t)FILES_BENCH_FILE_BYTES || closed != 0 || host_got != (ssize_t)FILES_BENCH_FILE_BYTES)
            state.SkipWithError("a read fell short");
        double nand_time = std::chrono::duration<double>(middle - start).count();
        nand_seconds += nand_time;
        host_seconds += std::chrono::duration<double>(end - middle).count();
        // Manual time reports only the NAND round trip; the ratio comes from the summed times.
        state.SetIterationTime(nand_time);
    }
    state.counters["vs_posix"] = host_seconds > 0 ? nand_seconds / host_seconds : 0;
}
BENCHMARK(files_bench_round_trip)->UseManualTime();
