// The shader cache's record files: SPIR-V and key checks, torn and damaged tails cut back, dropped
// records rewritten away, single-write appends, and the folder's lock.
#include "vulkan/vulkan.h"

#include "vulkan/shader_fixtures.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

// Lays out one stage record: an 8-byte key, a 4-byte SPIR-V size, then the SPIR-V bytes, all
// written in the order vk_records_le64 reads back. A record is therefore always 12 bytes plus its
// payload; a 100-byte module gives a 112-byte record.
std::vector<uint8_t> stage_record(uint64_t key, const std::vector<uint8_t> &spirv) {
    std::vector<uint8_t> record(12 + spirv.size());
    vk_records_put(record.data(), key, 8);
    vk_records_put(record.data() + 8, spirv.size(), 4);
    // The guard keeps memcpy from being handed an empty vector's data pointer. The zero-size
    // record built this way is the one the walk test uses as its stopping point.
    if (!spirv.empty())
        memcpy(record.data() + 12, spirv.data(), spirv.size());
    return record;
}

// Lays out a pipeline key of VK_PIPELINE_KEY_BYTES: the vertex stage key in bytes 0-7, the
// fragment stage key in bytes 8-15, and the render state from byte 16 on. Any key bytes past the
// given state stay zero, so an empty state gives an all-zero state area.
std::vector<uint8_t> pipeline_key(uint64_t vertex, uint64_t fragment, std::vector<uint8_t> state) {
    std::vector<uint8_t> key(VK_PIPELINE_KEY_BYTES, 0);
    vk_records_put(key.data(), vertex, 8);
    vk_records_put(key.data() + 8, fragment, 8);
    if (!state.empty())
        memcpy(key.data() + 16, state.data(), state.size());
    return key;
}

// The flag picks the stage file's header (true) or the pipeline file's (false), and the records
// follow back to back. The offsets in these tests take the header to be 16 bytes.
std::vector<uint8_t> with_header(bool stages, std::vector<std::vector<uint8_t>> records) {
    std::vector<uint8_t> file(VK_RECORDS_HEADER_BYTES);
    vk_records_header(file.data(), stages);
    for (auto &record : records)
        file.insert(file.end(), record.begin(), record.end());
    return file;
}

// Keys and kinds are appended in the order the callback receives records. A record whose key
// equals drop_key is dropped instead and never appears in either list.
struct Taken {
    std::vector<uint64_t> keys;
    std::vector<int> kinds;
    uint64_t drop_key = 0;
};

// Serves as the callback for both vk_records_walk and vk_records_open, and ignores the payload
// pointer and size. The key is the record's first 8 bytes, so for a pipeline key it is the vertex
// stage key. Returning VK_RECORDS_DROP is how these tests make the records code compact or rewrite
// a file.
vk_records_verdict take_record(const uint8_t *record, const uint8_t *, uint32_t, int kind, void *context) {
    Taken *taken = (Taken *)context;
    uint64_t key = vk_records_le64(record);
    if (key == taken->drop_key)
        return VK_RECORDS_DROP;
    taken->keys.push_back(key);
    taken->kinds.push_back(kind);
    return VK_RECORDS_KEEP;
}

// Each test gets its own mkdtemp folder, and TearDown expects rm -rf to succeed on it. Every file
// a test writes or opens lives there.
class RecordFiles : public ::testing::Test {
protected:
    std::string folder;
    void SetUp() override {
        char pattern[] = "/tmp/skerry-records-XXXXXX";
        folder = mkdtemp(pattern);
    }
    void TearDown() override { EXPECT_EQ(system(("rm -rf " + folder).c_str()), 0); }
    std::string path(const char *name) const { return folder + "/" + name; }
};

} // namespace

// The check returns the entry point's kind, 0 for the vertex module and 1 for the fragment module,
// and -1 for a damaged module.
TEST(VkRecords, SpirvCheckGivesTheEntryPointKindAndRefusesDamage) {
    std::vector<uint8_t> vertex = shader_fixture_spirv(0, SHADER_FIXTURE_VERTEX);
    std::vector<uint8_t> fragment = shader_fixture_spirv(1, SHADER_FIXTURE_FRAGMENT);
    EXPECT_EQ(vk_records_check_spirv(vertex.data(), (uint32_t)vertex.size()), 0);
    EXPECT_EQ(vk_records_check_spirv(fragment.data(), (uint32_t)fragment.size()), 1);
    // In SPIR-V the header is five words with the id bound in word 3 (bytes 12-15), and the first
    // instruction starts at byte 20 with its word count in the upper half (bytes 22-23,
    // little-endian). The cases trim below the header, leave a partial word, raise the last
    // instruction's count, break the magic, or set the bound or the first word count out of range.
    struct Case {
        const char *what;
        void (*damage)(std::vector<uint8_t> &);
    } cases[] = {
        {"too short", [](std::vector<uint8_t> &s) { s.resize(16); }},
        {"not whole words", [](std::vector<uint8_t> &s) { s.pop_back(); }},
        {"the last instruction runs past the end", [](std::vector<uint8_t> &s) { s[s.size() - 2] = 2; }},
        {"wrong magic", [](std::vector<uint8_t> &s) { s[0] ^= 1; }},
        {"id bound zero", [](std::vector<uint8_t> &s) { memset(&s[12], 0, 4); }},
        {"id bound over the limit", [](std::vector<uint8_t> &s) { vk_records_put(&s[12], 0x10001, 4); }},
        {"zero word count", [](std::vector<uint8_t> &s) { memset(&s[20], 0, 4); }},
        {"word count past the end", [](std::vector<uint8_t> &s) { s[22] = 0xFF, s[23] = 0xFF; }},
    };
    // Every case damages a fresh copy of the vertex module, so one damage never masks another.
    for (const Case &c : cases) {
        std::vector<uint8_t> damaged = vertex;
        c.damage(damaged);
        EXPECT_EQ(vk_records_check_spirv(damaged.data(), (uint32_t)damaged.size()), -1) << c.what;
    }
}

// Starts from a sound key carrying 13 state bytes, which occupy bytes 16-28.
TEST(VkRecords, KeyCheckRangesEveryStateByte) {
    std::vector<uint8_t> good = pipeline_key(5, 6, {1, 1, 1, 11, 11, 11, 11, 1, 7, 1, 1, 1, 3});
    EXPECT_TRUE(vk_records_check_key(good.data()));
    EXPECT_TRUE(vk_records_check_key(pipeline_key(5, 6, {}).data())); // an all-zero state is sound
    // Each state byte is raised one past the value the sound key holds there, and the key must
    // then be refused. Bytes from 29 on lie past the 13 state bytes and are zero in the sound key,
    // so setting them to 1 shows that padding must stay zero.
    for (int byte = 16; byte < VK_PIPELINE_KEY_BYTES; byte++) {
        std::vector<uint8_t> bad = good;
        bad[byte] = byte >= 29 ? 1 : (uint8_t)(good[byte] + 1);
        EXPECT_FALSE(vk_records_check_key(bad.data())) << "byte " << byte;
    }
    // A zero vertex or zero fragment stage key is refused even when the state is sound.
    EXPECT_FALSE(vk_records_check_key(pipeline_key(0, 6, {}).data()));
    EXPECT_FALSE(vk_records_check_key(pipeline_key(5, 0, {}).data()));
}

// Lays out five records: 1 (vertex), 2 (fragment, dropped by the callback), 3 (vertex), a
// zero-size record, and 4 (vertex).
TEST(VkRecords, WalkStopsAtTheFirstDamagedRecordAndCompactsDropped) {
    std::vector<uint8_t> vertex = shader_fixture_spirv(0, SHADER_FIXTURE_VERTEX);
    std::vector<uint8_t> fragment = shader_fixture_spirv(1, SHADER_FIXTURE_FRAGMENT);
    std::vector<uint8_t> zero_size = stage_record(9, {});
    std::vector<uint8_t> file = with_header(true, {stage_record(1, vertex), stage_record(2, fragment),
                                                   stage_record(3, vertex), zero_size, stage_record(4, vertex)});
    Taken taken;
    taken.drop_key = 2;
    // The walk stops at the zero-size record, so record 4 is never offered. Only records 1 and 3
    // reach the lists, both of kind 0, because the sole fragment record is dropped.
    vk_records_scan scan = vk_records_walk(file.data(), file.size(), true, take_record, &taken);
    EXPECT_EQ(taken.keys, (std::vector<uint64_t>{1, 3}));
    EXPECT_EQ(taken.kinds, (std::vector<int>{0, 0}));
    EXPECT_EQ(scan.dropped, 1u);
    // good ends just before the zero-size record, counting the header and records 1, 2 and 3,
    // including the dropped one. kept counts only the header and the two kept records.
    EXPECT_EQ(scan.good, 16 + 3 * 12 + 2 * vertex.size() + fragment.size());
    EXPECT_EQ(scan.kept, 16 + 2 * (12 + vertex.size()));
    // Compaction happens in place in the caller's buffer: the slot just after record 1 now holds
    // record 3's key.
    EXPECT_EQ(vk_records_le64(file.data() + 16 + 12 + vertex.size()), 3u); // record 3 moved up over record 2
}

// Each case leaves record 1 whole and damages record 2.
TEST_F(RecordFiles, DamagedTailsAreCutBackAndAppendsFollowTheLastGoodRecord) {
    std::vector<uint8_t> vertex = shader_fixture_spirv(0, SHADER_FIXTURE_VERTEX);
    std::vector<uint8_t> whole = with_header(true, {stage_record(1, vertex), stage_record(2, vertex)});
    // first_end is the offset just past record 1. From there, +8 is the low byte of record 2's
    // size and +12 is the first byte of its SPIR-V magic.
    size_t first_end = 16 + 12 + vertex.size();
    struct Case {
        const char *what;
        size_t cut;          // the file is cut to this many bytes, or
        size_t flip;         // this byte is flipped (0: none)
        // The number of records the open hands to the callback; in every case only record 1
        // survives.
        size_t loaded;
    } cases[] = {
        {"cut inside a key", first_end + 5, 0, 1},
        {"cut inside a size", first_end + 10, 0, 1},
        {"cut inside SPIR-V", whole.size() - 3, 0, 1},
        {"a flipped bit in the SPIR-V magic", whole.size(), first_end + 12, 1},
        {"a flipped size", whole.size(), first_end + 8, 1},
    };
    // Flip cases keep the full length, because their cut is whole.size().
    for (const Case &c : cases) {
        std::vector<uint8_t> bytes(whole.begin(), whole.begin() + c.cut);
        if (c.flip)
            bytes[c.flip] ^= 1;
        shader_fixture_write(path("stages.bin"), bytes);
        Taken taken;
        vk_records_file file;
        testing::internal::CaptureStderr();
        // The fourth argument true opens the file as its writer, which heals the file. The test at
        // the end of this file shows that a reader leaves a damaged file as it is.
        vk_records_open(&file, folder.c_str(), true, true, take_record, &taken);
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(taken.keys.size(), c.loaded) << c.what;
        // The damage must be reported in exactly one stderr line.
        EXPECT_NE(said.find("is damaged after"), std::string::npos) << c.what;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << c.what;
        std::vector<uint8_t> record = stage_record(7, vertex);
        // The reopen below expects keys {1, 7}. That holds only if the open cut the file back to
        // first_end before this append; a record written after the damaged bytes would be lost on
        // the next walk.
        EXPECT_TRUE(vk_records_append(&file, record.data(), (uint32_t)record.size())) << c.what;
        vk_records_close(&file);
        Taken again;
        vk_records_open(&file, folder.c_str(), true, true, take_record, &again);
        vk_records_close(&file);
        EXPECT_EQ(again.keys, (std::vector<uint64_t>{1, 7})) << c.what;
    }
}

// Each of three inputs must be replaced by a bare pipeline header with no records loaded: an empty
// file, two bytes that are too short for a header, and a stage-file header found in pipelines.bin.
TEST_F(RecordFiles, ForeignOrShortHeadersAreReplacedAndDroppedRecordsRewrittenAway) {
    std::vector<uint8_t> header = with_header(false, {});
    for (std::vector<uint8_t> bytes : {std::vector<uint8_t>{}, std::vector<uint8_t>{'S', 'K'},
                                       with_header(true, {pipeline_key(1, 2, {1})})}) {
        // bytes is a copy of each list element, so the write gets its own buffer.
        shader_fixture_write(path("pipelines.bin"), bytes);
        vk_records_file file;
        Taken taken;
        vk_records_open(&file, folder.c_str(), false, true, take_record, &taken);
        vk_records_close(&file);
        EXPECT_TRUE(taken.keys.empty());
        EXPECT_EQ(shader_fixture_read(path("pipelines.bin")), header);
    }
    // Three pipeline records; take_record reads the vertex key, so drop_key 3 removes the middle
    // one.
    shader_fixture_write(path("pipelines.bin"),
              with_header(false, {pipeline_key(1, 2, {1}), pipeline_key(3, 4, {1}), pipeline_key(5, 6, {1})}));
    vk_records_file file;
    Taken taken;
    taken.drop_key = 3;
    testing::internal::CaptureStderr();
    vk_records_open(&file, folder.c_str(), false, true, take_record, &taken);
    // Dropping a record on open makes the writer rewrite the file without it and say so.
    EXPECT_NE(testing::internal::GetCapturedStderr().find("written again without them"), std::string::npos);
    vk_records_close(&file);
    // The rewritten file keeps the survivors in their original order.
    EXPECT_EQ(shader_fixture_read(path("pipelines.bin")), with_header(false, {pipeline_key(1, 2, {1}), pipeline_key(5, 6, {1})}));
}

// The first lock succeeds and yields a descriptor of at least 0. While it is held, a second
// attempt returns -1 and names the other run.
TEST_F(RecordFiles, OnlyTheRunHoldingTheLockRecords) {
    int first = vk_records_lock(folder.c_str());
    ASSERT_GE(first, 0);
    // The lock is per open file description, so a second open in this process stands for another run.
    testing::internal::CaptureStderr();
    EXPECT_EQ(vk_records_lock(folder.c_str()), -1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("in use by another run"), std::string::npos);
    // One whole record followed by a stray byte makes a torn tail.
    std::vector<uint8_t> torn = with_header(false, {pipeline_key(1, 2, {1})});
    torn.push_back(7);
    shader_fixture_write(path("pipelines.bin"), torn);
    vk_records_file reader;
    Taken taken;
    // With false as the fourth argument the open only reads. It keeps no descriptor, yet still
    // loads the one whole record.
    vk_records_open(&reader, folder.c_str(), false, false, take_record, &taken);
    EXPECT_EQ(reader.fd, -1);
    EXPECT_EQ(taken.keys.size(), 1u);
    EXPECT_EQ(shader_fixture_read(path("pipelines.bin")), torn); // a reader never heals: the writer does
    // Unlocking the first descriptor frees the folder for the next lock.
    vk_records_unlock(first);
    int again = vk_records_lock(folder.c_str());
    EXPECT_GE(again, 0);
    vk_records_unlock(again);
}

// The open is given no callback, and on an empty folder it still yields a writable descriptor.
TEST_F(RecordFiles, AFailedAppendCutsTheFileBackAndStopsRecording) {
    vk_records_file file;
    vk_records_open(&file, folder.c_str(), false, true, nullptr, nullptr);
    ASSERT_GE(file.fd, 0);
    std::vector<uint8_t> key = pipeline_key(1, 2, {1});
    ASSERT_TRUE(vk_records_append(&file, key.data(), (uint32_t)key.size()));
    // A descriptor that can't write stands in for a full disk.
    close(file.fd);
    // The descriptor is swapped for a read-only one of the same file, so the next write fails.
    file.fd = open(path("pipelines.bin").c_str(), O_RDONLY);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(vk_records_append(&file, key.data(), (uint32_t)key.size()));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("can't write"), std::string::npos);
    // After a failed write the file's descriptor is set to -1.
    EXPECT_EQ(file.fd, -1);
    // Later appends are refused at once.
    EXPECT_FALSE(vk_records_append(&file, key.data(), (uint32_t)key.size()));
    // The file holds only the header and the first key, so the failed append left no partial bytes
    // behind.
    EXPECT_EQ(shader_fixture_read(path("pipelines.bin")), with_header(false, {key}));
}
