// skerry-translate's own speed: seconds of processor time per MB of guest code, to write the C++
// alone and to write and compile it into a title library, for the demo program's DOL. Both are
// counted on the child processes (the translator and the compiler it runs), so other programs'
// turns on the shared machine don't count.
#include "kit_elf.h"

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <string>

#define TRANSLATE_BENCH_DOL SKERRY_BUILD_DIR "/guest/demo/sys/main.dol"

// The processor time all finished children have used, in seconds.
static double translate_bench_children_seconds(void) {
    struct rusage usage;
    getrusage(RUSAGE_CHILDREN, &usage);
    return (double)usage.ru_utime.tv_sec + (double)usage.ru_utime.tv_usec / 1e6 + (double)usage.ru_stime.tv_sec +
           (double)usage.ru_stime.tv_usec / 1e6;
}

// The bytes of the DOL's text sections.
static double translate_bench_code_megabytes(void) {
    std::vector<uint8_t> dol;
    if (!kit_read_file(TRANSLATE_BENCH_DOL, &dol) || dol.size() < 0x100)
        return 0;
    uint64_t bytes = 0;
    for (int i = 0; i < 7; i++)
        bytes += kit_be32(&dol[0x90 + 4 * (size_t)i]);
    return (double)bytes / (1 << 20);
}

static void translate_bench_run(benchmark::State &state, bool compile) {
    double megabytes = translate_bench_code_megabytes();
    if (megabytes == 0) {
        state.SkipWithError("the demo program is not built");
        return;
    }
    char folder[] = "/tmp/skerry-translate-bench-XXXXXX";
    if (!mkdtemp(folder)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    std::string output = compile ? std::string(" --out ") + folder + "/title.so" : std::string(" --source ") + folder + "/title.cpp";
    std::string command = std::string(SKERRY_TRANSLATE) + " --dol " TRANSLATE_BENCH_DOL + output + " > /dev/null";
    double start = translate_bench_children_seconds();
    for (auto _ : state) {
        if (system(command.c_str()) != 0) {
            state.SkipWithError("skerry-translate failed");
            break;
        }
    }
    double seconds = (translate_bench_children_seconds() - start) / (double)state.iterations();
    state.counters["seconds_per_mb"] = seconds / megabytes;
    std::string clean = std::string("rm -rf ") + folder;
    if (system(clean.c_str()) != 0)
        state.SkipWithError("the temporary folder wasn't removed");
}

BENCHMARK_CAPTURE(translate_bench_run, source_only, false)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK_CAPTURE(translate_bench_run, source_and_compile, true)->Unit(benchmark::kMillisecond)->Iterations(1);
