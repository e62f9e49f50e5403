// The guest kit's ELF reader: program headers (for the DOL), section headers and the symbol table
// (for the title library). Every offset is checked against the file before it is used.
#include "kit_elf.h"

#include <stdio.h>

// Values fixed by the ELF standard: the loadable segment type, the executable segment flag, the
// symbol table and no-file-bytes section types, the allocated section flag and the function symbol
// type.
#define KIT_ELF_PT_LOAD 1
#define KIT_ELF_PF_X 1
#define KIT_ELF_SHT_SYMTAB 2
#define KIT_ELF_SHT_NOBITS 8
#define KIT_ELF_SHF_ALLOC 2
#define KIT_ELF_STT_FUNC 2

// Reads four bytes, high byte first, so the caller must have checked that all four lie inside the
// buffer.
uint32_t kit_be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
static uint16_t kit_be16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }

// Grows the vector with zero bytes when the field runs past its end, which lets elf2dol fill in
// header slots and the BSS fields without sizing the buffer first.
void kit_put_be32(std::vector<uint8_t> *bytes, size_t at, uint32_t value) {
    if (bytes->size() < at + 4)
        bytes->resize(at + 4);
    for (int i = 0; i < 4; i++)
        (*bytes)[at + (size_t)i] = (uint8_t)(value >> (24 - 8 * i));
}

// Clears the buffer first. Success only means the file opened and no read error occurred, so an
// empty file succeeds with no bytes.
bool kit_read_file(const char *path, std::vector<uint8_t> *bytes) {
    FILE *file = fopen(path, "rb");
    if (!file)
        return false;
    bytes->clear();
    uint8_t chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes->insert(bytes->end(), chunk, chunk + got);
    bool ok = !ferror(file);
    fclose(file);
    return ok;
}

// fwrite's count and fclose are both checked, because buffered data is only flushed at close and a
// write error may show up only there.
bool kit_write_file(const char *path, const std::vector<uint8_t> &bytes) {
    FILE *file = fopen(path, "wb");
    if (!file)
        return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return fclose(file) == 0 && ok;
}

// Compares the length against the room left after the offset rather than adding the two, so a huge
// offset or length can't wrap around and pass.
static bool kit_elf_fits(const std::vector<uint8_t> &file, uint64_t offset, uint64_t length) {
    return offset <= file.size() && length <= file.size() - offset;
}

// The header fields at 28, 42 and 44 are always present because kit_elf_read has already required
// 52 bytes. Entries under 32 bytes are rejected because fields up to byte 28 of each entry are
// read. Segments with no memory bytes are skipped, but BSS-only segments with no file bytes are
// kept.
static bool kit_elf_read_segments(const std::vector<uint8_t> &file, kit_elf *elf) {
    uint32_t table = kit_be32(&file[28]);
    uint16_t size = kit_be16(&file[42]), count = kit_be16(&file[44]);
    if (size < 32 || !kit_elf_fits(file, table, (uint64_t)size * count))
        return false;
    for (uint16_t i = 0; i < count; i++) {
        const uint8_t *header = &file[table + (size_t)i * size];
        if (kit_be32(header) != KIT_ELF_PT_LOAD || kit_be32(header + 20) == 0)
            continue;
        kit_elf_segment segment;
        uint32_t offset = kit_be32(header + 4);
        segment.address = kit_be32(header + 8);
        segment.file_bytes = kit_be32(header + 16);
        segment.memory_bytes = kit_be32(header + 20);
        segment.executable = kit_be32(header + 24) & KIT_ELF_PF_X;
        if (!kit_elf_fits(file, offset, segment.file_bytes))
            return false;
        segment.bytes.assign(file.begin() + offset, file.begin() + offset + segment.file_bytes);
        elf->segments.push_back(segment);
    }
    return true;
}

// Stops at a NUL, at the end of the table or at the end of the file, so a name index past the
// table gives an empty name.
static std::string kit_elf_string(const std::vector<uint8_t> &file, uint32_t table, uint32_t table_bytes, uint32_t at) {
    std::string text;
    for (uint32_t i = at; i < table_bytes && kit_elf_fits(file, (uint64_t)table + i, 1) && file[table + i]; i++)
        text.push_back((char)file[table + i]);
    return text;
}

// Both arguments are section headers (offset at 16, size at 20). Entry 0, the null symbol, is
// skipped, and any partial entry at the end is ignored. Unnamed symbols are dropped.
static bool kit_elf_read_symbols(const std::vector<uint8_t> &file, const uint8_t *symtab, const uint8_t *strtab,
                                 kit_elf *elf) {
    uint32_t offset = kit_be32(symtab + 16), bytes = kit_be32(symtab + 20);
    uint32_t names = kit_be32(strtab + 16), names_bytes = kit_be32(strtab + 20);
    if (!kit_elf_fits(file, offset, bytes) || !kit_elf_fits(file, names, names_bytes))
        return false;
    for (uint32_t at = 16; at + 16 <= bytes; at += 16) {
        const uint8_t *symbol = &file[offset + at];
        kit_elf_symbol entry;
        entry.name = kit_elf_string(file, names, names_bytes, kit_be32(symbol));
        entry.address = kit_be32(symbol + 4);
        entry.function = (symbol[12] & 0xF) == KIT_ELF_STT_FUNC;
        if (!entry.name.empty())
            elf->symbols.push_back(entry);
    }
    return true;
}

// A file with no sections succeeds with none. A section whose bytes don't fit is still listed, but
// its contents stay empty. A symbol table's link field names its string table, which must be one
// of the headers checked here.
static bool kit_elf_read_sections(const std::vector<uint8_t> &file, kit_elf *elf) {
    uint32_t table = kit_be32(&file[32]);
    uint16_t size = kit_be16(&file[46]), count = kit_be16(&file[48]), names_index = kit_be16(&file[50]);
    if (count == 0)
        return true;
    if (size < 40 || names_index >= count || !kit_elf_fits(file, table, (uint64_t)size * count))
        return false;
    const uint8_t *names = &file[table + (size_t)names_index * size];
    uint32_t names_at = kit_be32(names + 16), names_bytes = kit_be32(names + 20);
    for (uint16_t i = 0; i < count; i++) {
        const uint8_t *header = &file[table + (size_t)i * size];
        kit_elf_section section;
        section.name = kit_elf_string(file, names_at, names_bytes, kit_be32(header));
        section.address = kit_be32(header + 12);
        section.bytes = kit_be32(header + 20);
        section.loaded = kit_be32(header + 8) & KIT_ELF_SHF_ALLOC;
        uint32_t offset = kit_be32(header + 16);
        if (kit_be32(header + 4) != KIT_ELF_SHT_NOBITS && kit_elf_fits(file, offset, section.bytes))
            section.contents.assign(file.begin() + offset, file.begin() + offset + section.bytes);
        elf->sections.push_back(section);
        if (kit_be32(header + 4) == KIT_ELF_SHT_SYMTAB) {
            uint32_t link = kit_be32(header + 24);
            if (link >= count || !kit_elf_read_symbols(file, header, &file[table + (size_t)link * size], elf))
                return false;
        }
    }
    return true;
}

// The file must be at least the 52-byte ELF32 header, with class 1 (32-bit) and data 2
// (big-endian). Segments and symbols are appended to `elf`, so pass a fresh one.
bool kit_elf_read(const char *path, kit_elf *elf, std::string *error) {
    std::vector<uint8_t> file;
    if (!kit_read_file(path, &file)) {
        *error = std::string("can't read ") + path;
        return false;
    }
    if (file.size() < 52 || file[0] != 0x7F || file[1] != 'E' || file[4] != 1 || file[5] != 2) {
        *error = std::string(path) + " isn't a 32-bit big-endian ELF file";
        return false;
    }
    elf->entry = kit_be32(&file[24]);
    if (!kit_elf_read_segments(file, elf) || !kit_elf_read_sections(file, elf)) {
        *error = std::string(path) + " has headers that run past its end";
        return false;
    }
    return true;
}
