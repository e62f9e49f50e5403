// ES's content reads and title listing, each against a baseline in the same run.
//
//   - Content reads: 64 KiB reads of a 4 MiB content through /dev/es requests (request record,
//     vector checks, handle, write watch, pread into guest memory), against plain preads of the same
//     file into the same guest buffer.
//   - Listing 300 installed titles: titles_installed and an ES title-list request, against a bare
//     walk of the same folders (readdir and one stat per title) with no checks, no dedup, no sort.
#include "ios/ios.h"

#include "support/title_builders.h"
#include "runtime/runtime.h"

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#define ES_BENCH_CONTENT_BYTES (4u << 20)
#define ES_BENCH_CHUNK_BYTES 0x10000u
#define ES_BENCH_TITLES 300u
#define ES_BENCH_REQUEST 0x80010000u
#define ES_BENCH_TABLE 0x80010100u
#define ES_BENCH_WORDS 0x80010200u
#define ES_BENCH_BUFFER 0x80100000u

static const uint64_t es_bench_game = 0x00010000534B5245ull;

// A storage folder with the game's 4 MiB content and 300 installed titles, made once.
static const std::string &es_bench_storage(void) {
    static std::string storage;
    if (!storage.empty())
        return storage;
    char pattern[] = "/tmp/skerry-bench-es-XXXXXX";
    storage = std::string(mkdtemp(pattern) ? pattern : "/tmp") + "/storage";
    test_install(storage, es_bench_game, test_tmd(es_bench_game, 0, 1, {{0x10, 0, 1, ES_BENCH_CONTENT_BYTES, 1}}));
    test_put_file(storage, test_content_path(es_bench_game, 0x10), test_content_bytes(0x10, ES_BENCH_CONTENT_BYTES));
    for (uint32_t i = 1; i < ES_BENCH_TITLES; i++) {
        uint64_t title_id = (uint64_t)(0x00010000u + i % 4) << 32 | (0x41410000u + i);
        test_install(storage, title_id, test_tmd(title_id, 0, 1, {}));
    }
    return storage;
}

static void es_bench_start(void) {
    guest_memory_init();
    titles_init();
    setenv("SKERRY_SAVES", (es_bench_storage() + "/../saves").c_str(), 1);
    files_init();
    files_start(es_bench_storage().c_str());
    es_init();
}

static void es_bench_stop(void) {
    es_shutdown();
    titles_shutdown();
    files_shutdown();
    guest_memory_shutdown();
}

// An ioctlv record with its vectors {physical address, length}.
static int32_t es_bench_call(uint32_t ioctl, uint32_t inputs, uint32_t outputs, const uint32_t (*vectors)[2]) {
    guest_write32(ES_BENCH_REQUEST + 12, ioctl);
    guest_write32(ES_BENCH_REQUEST + 16, inputs);
    guest_write32(ES_BENCH_REQUEST + 20, outputs);
    guest_write32(ES_BENCH_REQUEST + 24, ES_BENCH_TABLE & 0x3FFFFFFF);
    for (uint32_t i = 0; i < inputs + outputs; i++) {
        guest_write32(ES_BENCH_TABLE + 8 * i, vectors[i][0] & 0x3FFFFFFF);
        guest_write32(ES_BENCH_TABLE + 8 * i + 4, vectors[i][1]);
    }
    return es_request(7, ES_BENCH_REQUEST);
}

static void BM_EsContentReadBaselinePread(benchmark::State &state) {
    es_bench_start();
    std::string path = es_bench_storage() + test_content_path(es_bench_game, 0x10);
    int file = open(path.c_str(), O_RDONLY);
    uint64_t position = 0;
    for (auto _ : state) {
        ssize_t got = pread(file, guest_host(ES_BENCH_BUFFER), ES_BENCH_CHUNK_BYTES, (off_t)position);
        position = got == ES_BENCH_CHUNK_BYTES ? position + ES_BENCH_CHUNK_BYTES : 0;
        benchmark::DoNotOptimize(got);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * ES_BENCH_CHUNK_BYTES);
    close(file);
    es_bench_stop();
}
BENCHMARK(BM_EsContentReadBaselinePread);

static void BM_EsContentRead(benchmark::State &state) {
    es_bench_start();
    title_record record = {};
    record.title_high = (uint32_t)(es_bench_game >> 32);
    record.title_low = (uint32_t)es_bench_game;
    title_use(&record);
    guest_write32(ES_BENCH_WORDS, 0); // content index 0, then handle 0
    guest_write32(ES_BENCH_WORDS + 4, 0); // seek offset 0 ...
    guest_write32(ES_BENCH_WORDS + 8, 0); // ... from the start
    const uint32_t open_vectors[1][2] = {{ES_BENCH_WORDS, 4}};
    const uint32_t read_vectors[2][2] = {{ES_BENCH_WORDS, 4}, {ES_BENCH_BUFFER, ES_BENCH_CHUNK_BYTES}};
    const uint32_t seek_vectors[3][2] = {{ES_BENCH_WORDS, 4}, {ES_BENCH_WORDS + 4, 4}, {ES_BENCH_WORDS + 8, 4}};
    if (es_bench_call(9, 1, 0, open_vectors) != 0)
        state.SkipWithError("the content didn't open");
    for (auto _ : state) {
        int32_t got = es_bench_call(10, 1, 1, read_vectors);
        if (got != (int32_t)ES_BENCH_CHUNK_BYTES)
            (void)es_bench_call(35, 3, 0, seek_vectors);
        benchmark::DoNotOptimize(got);
    }
    state.SetBytesProcessed((int64_t)state.iterations() * ES_BENCH_CHUNK_BYTES);
    title_use(nullptr);
    es_bench_stop();
}
BENCHMARK(BM_EsContentRead);

// The bare walk: every name of /title/<high>/ and one stat of its TMD.
static uint32_t es_bench_bare_walk(const std::string &root) {
    uint32_t found = 0;
    DIR *highs = opendir((root + "/title").c_str());
    for (struct dirent *high = highs ? readdir(highs) : nullptr; high; high = readdir(highs)) {
        if (high->d_name[0] == '.')
            continue;
        std::string folder = root + "/title/" + high->d_name;
        DIR *lows = opendir(folder.c_str());
        for (struct dirent *low = lows ? readdir(lows) : nullptr; low; low = readdir(lows)) {
            struct stat info;
            found += low->d_name[0] != '.' && stat((folder + "/" + low->d_name + "/content/title.tmd").c_str(), &info) == 0;
        }
        if (lows)
            closedir(lows);
    }
    if (highs)
        closedir(highs);
    return found;
}

static void BM_TitlesListBaselineBareWalk(benchmark::State &state) {
    const std::string &storage = es_bench_storage();
    for (auto _ : state)
        benchmark::DoNotOptimize(es_bench_bare_walk(storage));
}
BENCHMARK(BM_TitlesListBaselineBareWalk);

static void BM_TitlesInstalled300(benchmark::State &state) {
    es_bench_start();
    static uint64_t list[ES_TITLE_LIST_LIMIT];
    for (auto _ : state) {
        if (titles_installed(list, ES_TITLE_LIST_LIMIT) != ES_BENCH_TITLES)
            state.SkipWithError("not 300 titles");
    }
    es_bench_stop();
}
BENCHMARK(BM_TitlesInstalled300);

// The game's way: the count, then the list (two requests, two listings).
static void BM_EsTitleCountAndList300(benchmark::State &state) {
    es_bench_start();
    guest_write32(ES_BENCH_WORDS, ES_BENCH_TITLES);
    const uint32_t count_vectors[1][2] = {{ES_BENCH_WORDS + 4, 4}};
    const uint32_t list_vectors[2][2] = {{ES_BENCH_WORDS, 4}, {ES_BENCH_BUFFER, 8 * ES_BENCH_TITLES}};
    for (auto _ : state) {
        (void)es_bench_call(14, 0, 1, count_vectors);
        benchmark::DoNotOptimize(es_bench_call(15, 1, 1, list_vectors));
    }
    es_bench_stop();
}
BENCHMARK(BM_EsTitleCountAndList300);
