// The interpreter's loop and decoding: the return rules, calls into native code and back, the
// hand-over of jumps, the stops, and the decode census against the cross binutils' disassembler.
#include "runtime/interpreter_fixture.h"

#include <random>
#include <set>

// ---- the decode census ----

struct census_entry {
    uint32_t word;
    std::string theirs; // objdump's mnemonic, or "unknown" for a .long
};

// objdump's view of every word of a raw big-endian file or an object file.
static std::vector<census_entry> census_objdump(const std::string &arguments) {
    std::vector<census_entry> entries;
    std::string command = std::string(SKERRY_GUEST_OBJDUMP) + " -M750cl,raw " + arguments;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return entries;
    char line[512];
    while (fgets(line, sizeof line, pipe)) {
        unsigned address, b0, b1, b2, b3;
        char mnemonic[64];
        if (sscanf(line, " %x: %x %x %x %x %63s", &address, &b0, &b1, &b2, &b3, mnemonic) != 6)
            continue;
        std::string name = strcmp(mnemonic, ".long") == 0 ? "unknown" : mnemonic;
        entries.push_back({b0 << 24 | b1 << 16 | b2 << 8 | b3, name});
    }
    pclose(pipe);
    return entries;
}

// A branch's BO field with a bit set that the architecture says must be zero (its "z" bits).
static bool census_bo_is_invalid(unsigned bo) {
    if ((bo & 0x14) == 0x04)
        return bo & 0x2;
    if ((bo & 0x14) == 0x10)
        return bo & 0x8;
    return (bo & 0x14) == 0x14 && bo != 0x14;
}

// lswi's registers, rD onwards with wrap-around, include rA.
static bool census_lswi_loads_ra(unsigned rd, unsigned ra, unsigned nb) {
    unsigned registers = ((nb ? nb : 32) + 3) / 4;
    return ((ra - rd) & 31) < registers;
}

// The invalid forms: encodings the architecture calls invalid (boundedly undefined) that the
// processor still executes; objdump refuses to name them, the interpreter runs them as the
// processor would. No compiler emits them.
static bool census_is_invalid_form(uint32_t word) {
    unsigned primary = word >> 26, rd = (word >> 21) & 31, ra = (word >> 16) & 31, rb = (word >> 11) & 31;
    unsigned extended = (word >> 1) & 0x3FF;
    static const std::set<unsigned> load_update = {33, 35, 41, 43}, store_update = {37, 39, 45, 49, 51, 53, 55};
    static const std::set<unsigned> load_update_x = {55, 119, 311, 375}, store_update_x = {183, 247, 439, 567, 631, 695, 759};
    if (primary == 16 || (primary == 19 && (extended == 16 || extended == 528)))
        return census_bo_is_invalid(rd);
    if (load_update.count(primary))
        return ra == 0 || ra == rd;
    if (store_update.count(primary))
        return ra == 0;
    if (primary == 46)
        return ra >= rd;
    if (primary != 31)
        return false;
    if (load_update_x.count(extended))
        return ra == 0 || ra == rd;
    if (store_update_x.count(extended))
        return ra == 0;
    if (extended == 597)
        return census_lswi_loads_ra(rd, ra, rb);
    if (extended == 533)
        return rd == ra || rd == rb;
    return false;
}

// Where the interpreter and this objdump are allowed to differ, and why.
static bool census_allowed(uint32_t word, const std::string &ours, const std::string &theirs) {
    // mftb: the 750 reads its time base with mftb, but objdump's 750CL table lacks the instruction.
    if (ours == "mftb" && theirs == "unknown")
        return true;
    // dcba: a cache hint the runtime runs as a no-op; objdump's 750CL table lacks it.
    if (ours == "dcba" && theirs == "unknown")
        return true;
    // Optional instructions the 750 does not have (they raise a program exception on the console):
    // square roots, and the TLB loads and invalidate-all of other processors.
    static const std::set<std::string> absent = {"fsqrt", "fsqrt.", "fsqrts", "fsqrts.", "tlbia", "tlbld", "tlbli"};
    if (ours == "unknown" && absent.count(theirs))
        return true;
    return theirs == "unknown" && census_is_invalid_form(word);
}

static std::vector<std::string> census_compare(const std::vector<census_entry> &entries) {
    std::vector<std::string> mismatches;
    char ours[64];
    for (const census_entry &entry : entries) {
        interpreter_name(entry.word, ours, sizeof ours);
        if (entry.theirs != ours && !census_allowed(entry.word, ours, entry.theirs)) {
            char text[160];
            snprintf(text, sizeof text, "%08x: interpreter %s, objdump %s", entry.word, ours, entry.theirs.c_str());
            mismatches.push_back(text);
        }
    }
    return mismatches;
}

static std::string census_first(const std::vector<std::string> &mismatches, size_t count) {
    std::string text;
    for (size_t i = 0; i < mismatches.size() && i < count; i++)
        text += mismatches[i] + "\n";
    return text;
}

using InterpreterCensus = InterpreterFixture;

TEST_F(InterpreterCensus, EveryMnemonicOfTheProcessorDecodesAsObjdumpSays) {
    char folder[] = "/tmp/skerry-census-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string object = std::string(folder) + "/census.o";
    std::string command =
        std::string(SKERRY_GUEST_AS) + " -m750cl -o " + object + " " + SKERRY_TESTS_DIR "/runtime/interpreter_census.s";
    ASSERT_EQ(system(command.c_str()), 0);
    std::vector<census_entry> entries = census_objdump("-d " + object);
    ASSERT_GT(entries.size(), 300u);
    std::set<std::string> named;
    char ours[64];
    for (const census_entry &entry : entries)
        named.insert(interpreter_name(entry.word, ours, sizeof ours));
    EXPECT_EQ(named.count("unknown"), 0u) << "every listed instruction is one the interpreter runs";
    std::vector<std::string> mismatches = census_compare(entries);
    EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " differ:\n" << census_first(mismatches, 40);
    std::string clean = "rm -rf " + std::string(folder);
    EXPECT_EQ(system(clean.c_str()), 0);
}

// Random words, and words with every extended opcode of every group under random operands, so
// reserved fields and unassigned opcodes are covered as well as the assigned ones.
static std::vector<uint32_t> census_words(void) {
    std::mt19937 random(0xC0DEu);
    std::vector<uint32_t> words;
    for (int i = 0; i < 100000; i++)
        words.push_back(random());
    for (uint32_t primary = 0; primary < 64; primary++) {
        for (int i = 0; i < 64; i++)
            words.push_back(primary << 26 | (random() & 0x03FFFFFF));
    }
    static const uint32_t groups[] = {4, 19, 31, 59, 63};
    for (uint32_t primary : groups) {
        for (uint32_t low = 0; low < 2048; low++) {
            words.push_back(primary << 26 | low);
            for (int i = 0; i < 3; i++)
                words.push_back(primary << 26 | (random() & 0x03FFF800) | low);
        }
    }
    return words;
}

TEST_F(InterpreterCensus, RandomWordsDecodeAsObjdumpSays) {
    char folder[] = "/tmp/skerry-census-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string binary = std::string(folder) + "/words.bin";
    std::vector<uint32_t> words = census_words();
    FILE *file = fopen(binary.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    for (uint32_t word : words) {
        uint8_t bytes[4];
        write_be32(bytes, word);
        fwrite(bytes, 1, 4, file);
    }
    fclose(file);
    std::vector<census_entry> entries = census_objdump("-D -b binary -m powerpc:common -EB " + binary);
    ASSERT_EQ(entries.size(), words.size());
    std::vector<std::string> mismatches = census_compare(entries);
    EXPECT_TRUE(mismatches.empty()) << mismatches.size() << " differ:\n" << census_first(mismatches, 40);
    std::string clean = "rm -rf " + std::string(folder);
    EXPECT_EQ(system(clean.c_str()), 0);
}
