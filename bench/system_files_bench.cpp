// Start-up's first-boot step: a cold first boot that makes all eleven system files and the region
// settings in an empty saves folder, against a warm start that finds them all. The baseline of
// the cold run is the warm one (per_baseline: cold time / warm time); the warm run's baseline is
// writing one 16 KiB file through the same atomic whole-file write.
#include "ios/ios.h"
#include "runtime/runtime.h"

#include "baseline.h"
#include "support/test_folder.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

static std::string system_files_bench_folder;

static void system_files_bench_open(const std::string &saves) {
    setenv("SKERRY_SAVES", saves.c_str(), 1);
    files_shutdown();
    files_start(nullptr);
}

// Both runs log what they do; the bench keeps standard error quiet while they run.
static void system_files_bench_quietly(void (*run)(void)) {
    fflush(stderr);
    int saved = dup(2), nothing = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(nothing, 2);
    close(nothing);
    run();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
}

static void system_files_bench_boot(void) {
    system_files_make();
    console_settings_make('E');
}

static void system_files_bench_cold(void) {
    test_remove_folder(system_files_bench_folder + "/cold");
    system_files_bench_open(system_files_bench_folder + "/cold");
    system_files_bench_boot();
}

static void system_files_bench_warm(void) {
    system_files_bench_open(system_files_bench_folder + "/warm");
    system_files_bench_boot();
}

static void system_files_bench_one_file(void) {
    static std::string bytes(16384, 'w');
    if (!files_write_whole("/shared2/sys/ONE", bytes.data(), bytes.size()))
        abort();
}

static void system_files_bench_start(void) {
    if (!system_files_bench_folder.empty())
        return;
    system_files_bench_folder = test_make_folder();
    guest_memory_init();
    files_init();
    system_files_bench_quietly(system_files_bench_warm); // the warm folder has everything from here on
}

static void system_files_bench_cold_boot(benchmark::State &state) {
    system_files_bench_start();
    bench_against(state, [] { system_files_bench_quietly(system_files_bench_cold); },
                  [] { system_files_bench_quietly(system_files_bench_warm); });
}
BENCHMARK(system_files_bench_cold_boot)->Unit(benchmark::kMillisecond);

static void system_files_bench_warm_start(benchmark::State &state) {
    system_files_bench_start();
    bench_against(state, [] { system_files_bench_quietly(system_files_bench_warm); }, system_files_bench_one_file);
}
BENCHMARK(system_files_bench_warm_start)->Unit(benchmark::kMicrosecond);
