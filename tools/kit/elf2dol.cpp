// skerry-elf2dol: turns a guest program linked by the cross compiler into a DOL executable.
//
// Every loadable segment with file bytes becomes a section (text when executable, data otherwise);
// the bytes a segment has in memory beyond its file bytes become the BSS, which a DOL holds as one
// range (the union of all such tails). Usage: skerry-elf2dol <program.elf> <main.dol>
#include "kit_elf.h"

#include <stdio.h>

#define ELF2DOL_TEXT_SLOTS 7
#define ELF2DOL_DATA_SLOTS 11
#define ELF2DOL_ALIGN 32u

static size_t elf2dol_align(size_t value) { return (value + ELF2DOL_ALIGN - 1) & ~(size_t)(ELF2DOL_ALIGN - 1); }

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: skerry-elf2dol <program.elf> <main.dol>\n");
        return 1;
    }
    kit_elf elf;
    std::string error;
    if (!kit_elf_read(argv[1], &elf, &error)) {
        fprintf(stderr, "elf2dol: %s\n", error.c_str());
        return 1;
    }
    std::vector<uint8_t> dol(0x100, 0);
    int texts = 0, datas = 0;
    uint32_t bss_start = UINT32_MAX, bss_end = 0;
    for (const kit_elf_segment &segment : elf.segments) {
        if (segment.memory_bytes > segment.file_bytes) {
            bss_start = std::min(bss_start, segment.address + segment.file_bytes);
            bss_end = std::max(bss_end, segment.address + segment.memory_bytes);
        }
        if (segment.file_bytes == 0)
            continue;
        int slot = segment.executable ? texts++ : ELF2DOL_TEXT_SLOTS + datas++;
        if (texts > ELF2DOL_TEXT_SLOTS || datas > ELF2DOL_DATA_SLOTS) {
            fprintf(stderr, "elf2dol: %s has more segments than a DOL holds\n", argv[1]);
            return 1;
        }
        size_t offset = elf2dol_align(dol.size());
        dol.resize(offset, 0);
        dol.insert(dol.end(), segment.bytes.begin(), segment.bytes.end());
        kit_put_be32(&dol, 0x00 + 4 * (size_t)slot, (uint32_t)offset);
        kit_put_be32(&dol, 0x48 + 4 * (size_t)slot, segment.address);
        kit_put_be32(&dol, 0x90 + 4 * (size_t)slot, segment.file_bytes);
    }
    if (bss_end > bss_start) {
        kit_put_be32(&dol, 0xD8, bss_start);
        kit_put_be32(&dol, 0xDC, bss_end - bss_start);
    }
    kit_put_be32(&dol, 0xE0, elf.entry);
    dol.resize(elf2dol_align(dol.size()), 0);
    if (!kit_write_file(argv[2], dol)) {
        fprintf(stderr, "elf2dol: can't write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
