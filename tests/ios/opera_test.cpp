// The browser's trust list: found, reported and left exactly as it is.
#include "ios/ios.h"

#include "support/title_builders.h"

#include <gtest/gtest.h>

// test_u8 builds each archive from named files. opera_trust_add must return false and leave the
// bytes and size exactly as given. The report appears only when a file named opcacrt6.dat sits
// directly in a folder named exactly opera, at the top or nested. It does not appear for a folder
// whose name merely ends in opera, or when that name is itself a folder.
TEST(Opera, TrustListIsLeftAsItIs) {
    static const struct {
        const char *name;
        std::vector<std::pair<std::string, test_bytes>> files;
        bool reported;
    } cases[] = {
        {"the browser's list", {{"arc/opera/opcacrt6.dat", {1, 2, 3}}, {"arc/x.bin", {4}}}, true},
        {"at the top", {{"opera/opcacrt6.dat", {1}}}, true},
        {"another folder", {{"xopera/opcacrt6.dat", {1}}}, false},
        {"a folder of that name", {{"opera/opcacrt6.dat/inner", {1}}}, false},
        {"no list", {{"banner.bin", {1}}}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test_bytes archive = test_u8(c.files);
        // The function takes the buffer's address and the size by pointer, so the test passes a
        // heap copy it owns and frees it after each case.
        uint8_t *data = (uint8_t *)malloc(archive.size());
        memcpy(data, archive.data(), archive.size());
        uint64_t size = archive.size();
        // Stderr is captured around the call so the report line can be searched for. The whole
        // capture is printed when the check fails.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(opera_trust_add(&data, &size));
        std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(said.find("net: Opera's trusted list is left as it is") != std::string::npos, c.reported) << said;
        EXPECT_EQ(size, archive.size());
        EXPECT_EQ(test_bytes(data, data + size), archive);
        free(data);
    }
}
