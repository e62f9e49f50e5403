// Helpers for unit tests of IOS devices: request records and buffers built in guest memory, and a
// fixture with fresh guest memory and a fresh NAND (saves and storage folders in a temporary folder).
#pragma once

#include "ios/ios.h"
#include "runtime/runtime.h"
#include "support/test_folder.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>

#include <utility>
#include <vector>

#define TEST_REQUEST 0x80001000u // the request record
#define TEST_INPUT 0x80002000u   // an input buffer
#define TEST_OUTPUT 0x80003000u  // an output buffer
#define TEST_DATA 0x80100000u    // room for file data
#define TEST_VECTORS 0x80004000u // an ioctlv's vector table

inline void test_request(uint32_t command, uint32_t a, uint32_t b, uint32_t c, uint32_t d, uint32_t e, uint32_t at = TEST_REQUEST) {
    memset(guest_host(at), 0, 0x40);
    guest_write32(at, command);
    guest_write32(at + 12, a);
    guest_write32(at + 16, b);
    guest_write32(at + 20, c);
    guest_write32(at + 24, d);
    guest_write32(at + 28, e);
}

// A NUL-padded 64-byte path buffer, as the game's file-system library passes them.
inline void test_put_path(uint32_t address, const char *path) {
    memset(guest_host(address), 0, NAND_PATH_BYTES);
    memcpy(guest_host(address), path, strnlen(path, NAND_PATH_BYTES));
}

inline void test_put_bytes(uint32_t address, const std::string &bytes) { memcpy(guest_host(address), bytes.data(), bytes.size()); }

inline std::string test_get_bytes(uint32_t address, size_t length) { return std::string((const char *)guest_host(address), length); }

inline int32_t test_file_read(int32_t handle, uint32_t buffer, uint32_t length) {
    test_request(IOS_READ, buffer, length, 0, 0, 0);
    return files_request(handle, IOS_READ, TEST_REQUEST);
}

inline int32_t test_file_write(int32_t handle, const std::string &bytes) {
    test_put_bytes(TEST_DATA, bytes);
    test_request(IOS_WRITE, TEST_DATA, (uint32_t)bytes.size(), 0, 0, 0);
    return files_request(handle, IOS_WRITE, TEST_REQUEST);
}

inline int32_t test_file_seek(int32_t handle, int32_t offset, uint32_t whence) {
    test_request(IOS_SEEK, (uint32_t)offset, whence, 0, 0, 0);
    return files_request(handle, IOS_SEEK, TEST_REQUEST);
}

// Reads what is left of an open file (up to 64 KiB) as a string; "<error N>" on failure.
inline std::string test_file_rest(int32_t handle) {
    int32_t got = test_file_read(handle, TEST_DATA, 0x10000);
    return got < 0 ? "<error " + std::to_string(got) + ">" : test_get_bytes(TEST_DATA, (size_t)got);
}

inline int32_t test_fs_ioctl(uint32_t number, uint32_t input, uint32_t input_bytes, uint32_t output, uint32_t output_bytes) {
    test_request(IOS_IOCTL, number, input, input_bytes, output, output_bytes);
    return fs_request(IOS_IOCTL, TEST_REQUEST);
}

// An ioctl whose input is one 64-byte path.
inline int32_t test_fs_path_ioctl(uint32_t number, const char *path, uint32_t output = 0, uint32_t output_bytes = 0) {
    test_put_path(TEST_INPUT, path);
    return test_fs_ioctl(number, TEST_INPUT, NAND_PATH_BYTES, output, output_bytes);
}

// An attribute block: owner, group, path, permissions, attribute.
inline int32_t test_fs_create(uint32_t number, const char *path, uint32_t owner = 0, uint16_t group = 0, uint8_t owner_permission = 3,
                              uint8_t group_permission = 3, uint8_t other_permission = 3, uint8_t attribute = 0) {
    memset(guest_host(TEST_INPUT), 0, 76);
    guest_write32(TEST_INPUT, owner);
    guest_write16(TEST_INPUT + 4, group);
    test_put_path(TEST_INPUT + 6, path);
    guest_write8(TEST_INPUT + 70, owner_permission);
    guest_write8(TEST_INPUT + 71, group_permission);
    guest_write8(TEST_INPUT + 72, other_permission);
    guest_write8(TEST_INPUT + 73, attribute);
    return test_fs_ioctl(number, TEST_INPUT, 76, 0, 0);
}

inline int32_t test_fs_rename(const char *from, const char *to) {
    test_put_path(TEST_INPUT, from);
    test_put_path(TEST_INPUT + NAND_PATH_BYTES, to);
    return test_fs_ioctl(8, TEST_INPUT, 2 * NAND_PATH_BYTES, 0, 0);
}

// An ioctlv to any device's handler, with its vector table at TEST_VECTORS.
inline int32_t test_ioctlv(ios_request_handler handler, uint32_t number, const std::vector<std::pair<uint32_t, uint32_t>> &inputs,
                           const std::vector<std::pair<uint32_t, uint32_t>> &outputs) {
    uint32_t at = TEST_VECTORS;
    for (const auto &vector : inputs) {
        guest_write32(at, vector.first), guest_write32(at + 4, vector.second);
        at += 8;
    }
    for (const auto &vector : outputs) {
        guest_write32(at, vector.first), guest_write32(at + 4, vector.second);
        at += 8;
    }
    test_request(IOS_IOCTLV, number, (uint32_t)inputs.size(), (uint32_t)outputs.size(), TEST_VECTORS, 0);
    return handler(IOS_IOCTLV, TEST_REQUEST);
}

inline int32_t test_fs_ioctlv(uint32_t number, const std::vector<std::pair<uint32_t, uint32_t>> &inputs,
                              const std::vector<std::pair<uint32_t, uint32_t>> &outputs) {
    return test_ioctlv(fs_request, number, inputs, outputs);
}

// Bytes from hexadecimal digits (spaces ignored).
inline std::string test_from_hex(const char *hex) {
    std::string bytes;
    for (const char *p = hex; *p;) {
        if (*p == ' ') {
            p++;
            continue;
        }
        char digits[3] = {p[0], p[1], 0};
        bytes += (char)strtoul(digits, nullptr, 16);
        p += 2;
    }
    return bytes;
}

// A fixture with fresh guest memory and an empty reply queue, for devices that keep no files.
class GuestFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        guest_memory_init();
        ipc_init();
    }
    void TearDown() override {
        ipc_shutdown();
        guest_memory_shutdown();
    }
};

// A fixture with fresh guest memory, a saves folder and a storage folder.
class NandFixture : public ::testing::Test {
  protected:
    std::string root, saves, storage;

    void SetUp() override {
        guest_memory_init();
        root = test_make_folder();
        saves = root + "/saves";
        storage = root + "/storage";
        mkdir(storage.c_str(), 0755);
        setenv("SKERRY_SAVES", saves.c_str(), 1);
        files_init();
        files_start(storage.c_str());
    }

    void TearDown() override {
        files_shutdown();
        nand_use_ops(nullptr);
        nand_debug_force_walk(false);
        unsetenv("SKERRY_SAVES");
        test_remove_folder(root);
        guest_memory_shutdown();
    }

    void in_storage(const std::string &path, const std::string &bytes) { ASSERT_TRUE(test_write_making(storage + path, bytes)); }
    void in_saves(const std::string &path, const std::string &bytes) { ASSERT_TRUE(test_write_making(saves + path, bytes)); }
};
