// A small mutation fuzzer for targets written against libFuzzer's entry point
// (LLVMFuzzerTestOneInput), so the same targets build with g++ and its sanitizers here and with
// clang's libFuzzer where that is available.
//
// Usage: fuzz_<name> <seconds> [corpus folder]. Runs every corpus file once, then mutates them
// (bit flips, byte sets, interesting values, splices, truncation, growth) until the time is up.
// A crash is the sanitizer's report; the input that caused it is written to ./fuzz-crash-<name>
// before each run so it survives the crash.
#include <dirent.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static std::vector<std::vector<uint8_t>> fuzz_load_corpus(const char *folder) {
    std::vector<std::vector<uint8_t>> corpus;
    DIR *dir = folder ? opendir(folder) : nullptr;
    while (dir) {
        struct dirent *entry = readdir(dir);
        if (!entry)
            break;
        if (entry->d_name[0] == '.')
            continue;
        std::string path = std::string(folder) + "/" + entry->d_name;
        FILE *file = fopen(path.c_str(), "rb");
        if (!file)
            continue;
        std::vector<uint8_t> bytes;
        int c;
        while ((c = fgetc(file)) != EOF && bytes.size() < (1u << 20))
            bytes.push_back((uint8_t)c);
        fclose(file);
        corpus.push_back(bytes);
    }
    if (dir)
        closedir(dir);
    if (corpus.empty())
        corpus.push_back(std::vector<uint8_t>(64, 0));
    return corpus;
}

static void fuzz_mutate(std::vector<uint8_t> *bytes, const std::vector<std::vector<uint8_t>> &corpus, std::mt19937_64 *rng) {
    static const uint32_t interesting[] = {0, 1, 0x7F, 0x80, 0xFF, 0x7FFF, 0x8000, 0xFFFF, 0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu};
    int rounds = 1 + (int)((*rng)() % 8);
    for (int i = 0; i < rounds; i++) {
        size_t size = bytes->size();
        size_t at = size ? (*rng)() % size : 0;
        switch ((*rng)() % 7) {
        case 0: if (size) (*bytes)[at] ^= (uint8_t)(1u << ((*rng)() % 8)); break;
        case 1: if (size) (*bytes)[at] = (uint8_t)(*rng)(); break;
        case 2:
            if (size >= 4) {
                uint32_t value = interesting[(*rng)() % (sizeof interesting / sizeof interesting[0])];
                size_t word = (*rng)() % (size - 3);
                for (int b = 0; b < 4; b++)
                    (*bytes)[word + (size_t)b] = (uint8_t)(value >> (8 * ((*rng)() % 2 ? b : 3 - b)));
            }
            break;
        case 3: if (size) bytes->resize(at); break;
        case 4: bytes->insert(bytes->begin() + (long)at, 1 + (*rng)() % 64, (uint8_t)(*rng)()); break;
        case 5: {
            const std::vector<uint8_t> &other = corpus[(*rng)() % corpus.size()];
            if (!other.empty()) {
                size_t from = (*rng)() % other.size();
                size_t length = std::min(other.size() - from, (size_t)(1 + (*rng)() % 256));
                bytes->insert(bytes->begin() + (long)at, other.begin() + (long)from, other.begin() + (long)(from + length));
            }
            break;
        }
        default: if (size >= 2) std::swap((*bytes)[at], (*bytes)[(*rng)() % size]); break;
        }
    }
    if (bytes->size() > (1u << 20))
        bytes->resize(1u << 20);
}

// An empty input still comes with a valid pointer, as libFuzzer gives it (an empty vector's data()
// may be null, which memcpy and fwrite must not see even for zero bytes).
static void fuzz_run(const std::vector<uint8_t> &input, const char *crash_path) {
    static const uint8_t empty = 0;
    const uint8_t *bytes = input.empty() ? &empty : input.data();
    FILE *file = fopen(crash_path, "wb");
    if (file) {
        fwrite(bytes, 1, input.size(), file);
        fclose(file);
    }
    LLVMFuzzerTestOneInput(bytes, input.size());
}

int main(int argc, char **argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 10;
    std::vector<std::vector<uint8_t>> corpus = fuzz_load_corpus(argc > 2 ? argv[2] : nullptr);
    const char *name = strrchr(argv[0], '/') ? strrchr(argv[0], '/') + 1 : argv[0];
    std::string crash_path = std::string("./fuzz-crash-") + name;
    for (const std::vector<uint8_t> &input : corpus)
        fuzz_run(input, crash_path.c_str());
    std::mt19937_64 rng(0x5EED0001u);
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    uint64_t runs = 0;
    do {
        for (int i = 0; i < 64; i++, runs++) {
            std::vector<uint8_t> input = corpus[rng() % corpus.size()];
            fuzz_mutate(&input, corpus, &rng);
            fuzz_run(input, crash_path.c_str());
            if (rng() % 64 == 0 && corpus.size() < 4096)
                corpus.push_back(input);
        }
        clock_gettime(CLOCK_MONOTONIC, &now);
    } while ((double)(now.tv_sec - start.tv_sec) + (double)(now.tv_nsec - start.tv_nsec) / 1e9 < seconds);
    remove(crash_path.c_str());
    printf("fuzz: %s ran %llu inputs clean\n", name, (unsigned long long)runs);
    return 0;
}
