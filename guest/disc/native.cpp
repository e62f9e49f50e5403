// The disc program's native code: finds its files in the file table the boot code placed in low
// memory, reads them through the drive into guest memory and prints what it read, and checks a read
// that spans the gap between two files and the disc header against low memory.
#include "kit_native.h"

#include "console/console.h"

#include <string.h>

#include <string>

struct disc_file {
    uint64_t offset;
    uint32_t length;
};

// A file of the (flat) file table at the address the boot code left in low memory.
static disc_file disc_find(const char *name) {
    uint32_t table = guest_read32(0x80000038);
    uint32_t count = guest_read32(table + 8);
    uint32_t strings = table + 12 * count;
    for (uint32_t i = 1; i < count; i++) {
        uint32_t entry = table + 12 * i;
        const char *entry_name = (const char *)guest_host(strings + (guest_read32(entry) & 0xFFFFFF));
        if (strcmp(entry_name, name) == 0) {
            uint64_t stored = guest_read32(entry + 4);
            return {gamecube_mode ? stored : stored << 2, guest_read32(entry + 8)};
        }
    }
    KIT_EXPECT_EQ(0, 1); // the file must be on the disc
    return {};
}

static std::string disc_read(uint64_t offset, uint32_t length) {
    uint32_t buffer = kit_guest_address("disc_buffer");
    KIT_EXPECT_EQ(length <= 16384, 1);
    KIT_EXPECT_EQ(drive_read(offset, length, guest_host(buffer)), 1);
    return std::string((const char *)guest_host(buffer), length);
}

static uint64_t disc_fnv(const std::string &bytes) {
    uint64_t hash = 0xCBF29CE484222325ull;
    for (unsigned char c : bytes)
        hash = (hash ^ c) * 0x100000001B3ull;
    return hash;
}

extern "C" void native_disc_start(void) {
    KIT_EXPECT_EQ(drive_has_disc(), 1);
    KIT_EXPECT_EQ(drive_is_gamecube(), gamecube_mode);
    KIT_EXPECT_EQ(disc_read(0, 32) == std::string((const char *)guest_host(0x80000000), 32), 1);

    disc_file hello = disc_find("hello.txt"), lines = disc_find("lines.txt");
    fprintf(stderr, "disc: hello.txt says: %s", disc_read(hello.offset, hello.length).c_str());
    std::string second = disc_read(lines.offset, lines.length);
    fprintf(stderr, "disc: lines.txt has %u bytes, fnv %016llx\n", lines.length, (unsigned long long)disc_fnv(second));

    // From the last 4 bytes of hello.txt, across the padding, into the first 4 of lines.txt.
    KIT_EXPECT_EQ(hello.offset + hello.length < lines.offset, 1);
    uint64_t from = hello.offset + hello.length - 4;
    std::string span = disc_read(from, (uint32_t)(lines.offset + 4 - from));
    std::string padding(lines.offset - hello.offset - hello.length, '\0');
    KIT_EXPECT_EQ(span == "isc\n" + padding + second.substr(0, 4), 1);
    fprintf(stderr, "disc: a read across the gap between the files gives both and zeros between\n");
}
