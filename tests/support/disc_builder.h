// Builders for disc inputs in tests: packed game files, file tables and extracted disc folders.
#pragma once

#include "console/console.h"
#include "support/test_folder.h"

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

inline void test_put_le32(std::string *bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; i++)
        (*bytes)[at + (size_t)i] = (char)(value >> (8 * i));
}

inline void test_put_le64(std::string *bytes, size_t at, uint64_t value) {
    test_put_le32(bytes, at, (uint32_t)value);
    test_put_le32(bytes, at + 4, (uint32_t)(value >> 32));
}

inline void test_put_be32(std::string *bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; i++)
        (*bytes)[at + (size_t)i] = (char)(value >> (24 - 8 * i));
}

struct test_disc_entry {
    uint32_t type;
    uint64_t partition_offset;
    std::string data;
    std::string name; // type 6: the platform
};

// A packed game file: header, entry table right after it, then each entry's data.
inline std::string test_pack(const std::vector<test_disc_entry> &entries) {
    std::string file(DRIVE_IMAGE_HEADER_BYTES + DRIVE_IMAGE_ENTRY_BYTES * entries.size(), '\0');
    memcpy(&file[0], DRIVE_IMAGE_MAGIC, 8);
    test_put_le32(&file, 8, DRIVE_IMAGE_VERSION);
    test_put_le32(&file, 12, (uint32_t)entries.size());
    test_put_le64(&file, 16, DRIVE_IMAGE_HEADER_BYTES);
    for (size_t i = 0; i < entries.size(); i++) {
        size_t at = DRIVE_IMAGE_HEADER_BYTES + DRIVE_IMAGE_ENTRY_BYTES * i;
        test_put_le32(&file, at, entries[i].type);
        test_put_le64(&file, at + 8, entries[i].partition_offset);
        test_put_le64(&file, at + 16, file.size());
        test_put_le64(&file, at + 24, entries[i].data.size());
        memcpy(&file[at + 32], entries[i].name.data(), std::min<size_t>(entries[i].name.size(), 32));
        file += entries[i].data;
    }
    return file;
}

// A disc header: game code, the console's magic and the program and file-table words (stored
// divided by 4 on a Wii).
inline std::string test_disc_header(bool gamecube, uint64_t program_at, uint64_t table_at, uint64_t table_bytes) {
    std::string header(DISC_HEADER_BYTES, '\0');
    memcpy(&header[0], "SKTE01", 6);
    test_put_be32(&header, gamecube ? DISC_GAMECUBE_MAGIC_AT : DISC_WII_MAGIC_AT, gamecube ? DISC_GAMECUBE_MAGIC : DISC_WII_MAGIC);
    int shift = gamecube ? 0 : 2;
    test_put_be32(&header, DISC_PROGRAM_AT, (uint32_t)(program_at >> shift));
    test_put_be32(&header, DISC_FILE_TABLE_AT, (uint32_t)(table_at >> shift));
    test_put_be32(&header, DISC_FILE_TABLE_LENGTH_AT, (uint32_t)(table_bytes >> shift));
    return header;
}

// One file-table entry as it is stored.
struct test_fst_entry {
    bool folder;
    std::string name;
    uint32_t word4; // a file's stored offset, a folder's parent
    uint32_t word8; // a file's length, a folder's end index
};

// A file table: the root (its count from the entries) then the entries and their names.
inline std::string test_fst(const std::vector<test_fst_entry> &entries) {
    std::string table(12 * (entries.size() + 1), '\0'), names(1, '\0');
    table[0] = 1;
    test_put_be32(&table, 8, (uint32_t)entries.size() + 1);
    for (size_t i = 0; i < entries.size(); i++) {
        size_t at = 12 * (i + 1);
        test_put_be32(&table, at, (uint32_t)names.size());
        table[at] = entries[i].folder ? 1 : 0;
        test_put_be32(&table, at + 4, entries[i].word4);
        test_put_be32(&table, at + 8, entries[i].word8);
        names += entries[i].name;
        names.push_back('\0');
    }
    return table + names;
}

// An extracted GameCube or Wii disc in <root>/disc: sys/{boot.bin, main.dol, fst.bin} and files/,
// with the program at 0x10000, the file table at 0x20000 and two files "a.txt" (0x30000) and
// "dir/b.txt" (0x30100). Returns the sys folder.
inline std::string test_disc_folder(const std::string &root, bool gamecube) {
    std::string sys = root + "/disc/sys", files = root + "/disc/files";
    int shift = gamecube ? 0 : 2;
    std::string table = test_fst({
        {false, "a.txt", 0x30000u >> shift, 5},
        {true, "dir", 0, 4},
        {false, "b.txt", 0x30100u >> shift, 6},
    });
    test_write_making(sys + "/boot.bin", test_disc_header(gamecube, 0x10000, 0x20000, table.size()));
    test_write_making(sys + "/main.dol", std::string(0x100, 'D'));
    test_write_making(sys + "/fst.bin", table);
    test_write_making(files + "/a.txt", "apple");
    test_write_making(files + "/dir/b.txt", "banana");
    return sys;
}
