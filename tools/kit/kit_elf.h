// A small reader of the 32-bit big-endian ELF files that the guest cross compiler writes, for the
// guest-program kit's tools (DOL conversion, title-library generation).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

struct kit_elf_segment {
    uint32_t address;
    uint32_t file_bytes;
    uint32_t memory_bytes;
    bool executable;
    std::vector<uint8_t> bytes;
};

struct kit_elf_section {
    std::string name;
    uint32_t address;
    uint32_t bytes;
    bool loaded;
    std::vector<uint8_t> contents;
};

struct kit_elf_symbol {
    std::string name;
    uint32_t address;
    bool function;
};

struct kit_elf {
    uint32_t entry;
    std::vector<kit_elf_segment> segments;
    std::vector<kit_elf_section> sections;
    std::vector<kit_elf_symbol> symbols;
};

// Reads the file; false with a message in `error`.
[[nodiscard]] bool kit_elf_read(const char *path, kit_elf *elf, std::string *error);
[[nodiscard]] bool kit_read_file(const char *path, std::vector<uint8_t> *bytes);
[[nodiscard]] bool kit_write_file(const char *path, const std::vector<uint8_t> &bytes);
uint32_t kit_be32(const uint8_t *p);
void kit_put_be32(std::vector<uint8_t> *bytes, size_t at, uint32_t value);
