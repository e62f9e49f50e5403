// The driver's pipeline cache and "driver.bin": checked against the card, ignored and rewritten when
// it isn't this card's, saved whole and only when it changed.
#include "test_support.h"
#include "vulkan/offscreen.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

// Tests the driver's pipeline cache in two ways. vk_cache_check is judged on header bytes built
// here, and the pipeline cache is run on the offscreen card. On the card, vk_cache_open reads
// driver.bin from a folder, vk_cache_note_change marks the cache as changed, and
// gx_vulkan_save_cache writes it through driver.bin.new. Tests that open the cache again first
// call vk_cache_shutdown and then vk_cache_init. The fixture reads the saved file back and judges
// it against the card's own vendor, device and cache identifier. The sixteen bytes here are only
// an identifier that the first test treats as the card's.
static const uint8_t vk_cache_test_uuid[VK_UUID_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Stores value little-endian in the four bytes from `at`, so 32 at 0 gives bytes 0x20, 0, 0, 0.
// The caller must leave at + 4 within the vector, because operator[] does not check.
static void vk_cache_test_le32(std::vector<uint8_t> *bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; i++)
        (*bytes)[at + (size_t)i] = (uint8_t)(value >> (8 * i));
}

// A header as a driver writes it: length 32, version 1, vendor, device, pipeline-cache identifier.
static std::vector<uint8_t> vk_cache_test_header(uint32_t vendor, uint32_t device, const uint8_t *uuid, size_t size) {
    // The 0xEE filler past the 32 header bytes stands for cached data. size must be at least 32,
    // since the identifier fills bytes 16 to 31.
    std::vector<uint8_t> bytes(size, 0xEE);
    vk_cache_test_le32(&bytes, 0, 32);
    vk_cache_test_le32(&bytes, 4, 1);
    vk_cache_test_le32(&bytes, 8, vendor);
    vk_cache_test_le32(&bytes, 12, device);
    memcpy(bytes.data() + 16, uuid, VK_UUID_SIZE);
    return bytes;
}

TEST(VkCache, JudgesFilesAgainstTheCard) {
    uint8_t other_uuid[VK_UUID_SIZE] = {};
    std::vector<uint8_t> good = vk_cache_test_header(0x10DE, 0x2204, vk_cache_test_uuid, 64);
    // The header length is changed to 48, which still fits the 64-byte file (usable), and to 65,
    // which runs past the file (damaged). The version is changed to 2 (foreign).
    std::vector<uint8_t> long_header = good, huge_header = good, version_two = good;
    vk_cache_test_le32(&long_header, 0, 48);
    vk_cache_test_le32(&huge_header, 0, 65);
    vk_cache_test_le32(&version_two, 4, 2);
    std::vector<uint8_t> short_header = good;
    vk_cache_test_le32(&short_header, 0, 16);
    // Static, so the reference in the case table stays valid. It gives an empty buffer of size 0.
    static const std::vector<uint8_t> empty;
    const struct {
        const char *name;
        const std::vector<uint8_t> &bytes;
        size_t size;
        vk_cache_verdict expected;
    } cases[] = {
        {"this card's", good, good.size(), VK_CACHE_USABLE},
        {"a longer header that fits", long_header, long_header.size(), VK_CACHE_USABLE},
        {"no data", empty, 0, VK_CACHE_EMPTY},
        {"cut inside the header", good, 31, VK_CACHE_DAMAGED},
        {"header longer than the file", huge_header, huge_header.size(), VK_CACHE_DAMAGED},
        {"header shorter than a header", short_header, short_header.size(), VK_CACHE_DAMAGED},
        {"another header version", version_two, version_two.size(), VK_CACHE_FOREIGN},
        {"another vendor", vk_cache_test_header(0x1002, 0x2204, vk_cache_test_uuid, 64), 64, VK_CACHE_FOREIGN},
        {"another device", vk_cache_test_header(0x10DE, 0x2208, vk_cache_test_uuid, 64), 64, VK_CACHE_FOREIGN},
        {"another driver build", vk_cache_test_header(0x10DE, 0x2204, other_uuid, 64), 64, VK_CACHE_FOREIGN},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Every case is judged against the vendor, device and identifier that `good` was built
        // with, so only the changed field decides the verdict.
        EXPECT_EQ(vk_cache_check(c.bytes.data(), c.size, 0x10DE, 0x2204, vk_cache_test_uuid), c.expected);
    }
}

// The fixture gives each test a folder under the test's temporary folder. SetUp does not create
// it.
class VkCacheOnCard : public OffscreenDevice {
protected:
    std::string folder;
    void SetUp() override {
        OffscreenDevice::SetUp();
        folder = test_temp_folder() + "/shader-cache"; // made by vk_cache_open
    }
    std::string path(const char *name) const { return folder + "/" + name; }
    // Replaces driver.bin with the given bytes. A failed open ends only this helper, not the test.
    void write(const std::vector<uint8_t> &bytes) const {
        FILE *file = fopen(path("driver.bin").c_str(), "wb");
        ASSERT_NE(file, nullptr);
        fwrite(bytes.data(), 1, bytes.size(), file);
        fclose(file);
    }
    // A missing file counts as empty. At most 1 MiB is read, so a longer file is judged on its
    // first 1 MiB.
    vk_cache_verdict saved_verdict() const {
        FILE *file = fopen(path("driver.bin").c_str(), "rb");
        if (!file)
            return VK_CACHE_EMPTY;
        std::vector<uint8_t> bytes(1 << 20);
        size_t got = fread(bytes.data(), 1, bytes.size(), file);
        fclose(file);
        return vk_cache_check(bytes.data(), got, vk.vendor_id, vk.device_id, vk.cache_uuid);
    }
};

TEST_F(VkCacheOnCard, SavesOnlyAfterAChange) {
    vk_cache_open(folder.c_str());
    ASSERT_NE(vk.pipeline_cache, VK_NULL_HANDLE);
    gx_vulkan_save_cache();
    // With no change noted, saving must not create the file at all.
    EXPECT_EQ(access(path("driver.bin").c_str(), F_OK), -1) << "nothing changed, nothing written";
    vk_cache_note_change();
    gx_vulkan_save_cache();
    EXPECT_EQ(saved_verdict(), VK_CACHE_USABLE);
    // After a successful save the temporary file must be gone.
    EXPECT_EQ(access(path("driver.bin.new").c_str(), F_OK), -1);
}

TEST_F(VkCacheOnCard, IgnoresAndRewritesFilesNotOfThisCard) {
    static const struct {
        const char *name;
        bool foreign; // else damaged
        const char *message;
    } cases[] = {
        {"another card's", true, "was made by another card or driver, so it is ignored and made again"},
        {"cut short", false, "is damaged, so it is ignored and made again"},
    };
    uint8_t other_uuid[VK_UUID_SIZE];
    memset(other_uuid, 0x77, sizeof other_uuid);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Resets the cache state so that each case's vk_cache_open starts fresh.
        vk_cache_shutdown();
        vk_cache_init();
        // The folder must exist before write() can place driver.bin in it. mkdir fails harmlessly
        // when it is already there.
        mkdir(folder.c_str(), 0777);
        // vendor_id + 1 makes the header another card's. Keeping only 20 bytes cuts the file
        // inside the 32-byte header, which makes it damaged.
        std::vector<uint8_t> bytes = vk_cache_test_header(vk.vendor_id + 1, vk.device_id, other_uuid, 256);
        write(c.foreign ? bytes : std::vector<uint8_t>(bytes.begin(), bytes.begin() + 20));
        testing::internal::CaptureStderr();
        vk_cache_open(folder.c_str());
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find(c.message), std::string::npos) << said;
        gx_vulkan_save_cache(); // no pipeline built, but the file is replaced all the same
        EXPECT_EQ(saved_verdict(), VK_CACHE_USABLE);
    }
}

TEST_F(VkCacheOnCard, AFailedSaveLeavesTheFileAndTriesAgain) {
    vk_cache_open(folder.c_str());
    vk_cache_note_change();
    gx_vulkan_save_cache();
    ASSERT_EQ(saved_verdict(), VK_CACHE_USABLE);
    struct stat before;
    ASSERT_EQ(stat(path("driver.bin").c_str(), &before), 0);
    // The temporary file can't be made (a folder is in the way): the old file stays as it was.
    ASSERT_EQ(mkdir(path("driver.bin.new").c_str(), 0777), 0);
    vk_cache_note_change();
    gx_vulkan_save_cache();
    EXPECT_EQ(saved_verdict(), VK_CACHE_USABLE);
    // The folder in the way and the old file are both removed. No change is noted again, so a file
    // appearing proves that the failed save left its change pending.
    rmdir(path("driver.bin.new").c_str());
    remove(path("driver.bin").c_str());
    gx_vulkan_save_cache(); // the change is still pending
    EXPECT_EQ(saved_verdict(), VK_CACHE_USABLE);
}

TEST_F(VkCacheOnCard, WorksWithoutAFolder) {
    // With no folder, a pipeline cache is still made and saving still runs.
    vk_cache_open(nullptr);
    EXPECT_NE(vk.pipeline_cache, VK_NULL_HANDLE);
    vk_cache_note_change();
    gx_vulkan_save_cache();
    testing::internal::CaptureStderr();
    vk_cache_shutdown();
    vk_cache_init();
    // Nothing can be created under /proc, so opening must report that and go on with an in-memory
    // cache.
    vk_cache_open("/proc/no-such-place/cache"); // can't be made
    EXPECT_NE(testing::internal::GetCapturedStderr().find("shader cache: can't make /proc/no-such-place/cache"),
              std::string::npos);
    EXPECT_NE(vk.pipeline_cache, VK_NULL_HANDLE);
}
