// skerry-bootfolder: makes an extracted disc folder around a DOL, the way a disc's game partition
// looks once extracted: <out>/sys/{boot.bin, main.dol, fst.bin} and <out>/files/ with the file table's files.
//
// With --image (GameCube only) it also writes the same disc as one plain disc image, the way a
// GameCube disc is read: every byte at its disc offset, zeros between.
//
// Usage: skerry-bootfolder --out <folder> --dol <main.dol> [--gamecube] [--game <4 letters, last is
//        the region>] [--file <disc name>=<host path>]... [--image <disc.iso>]
#include "kit_elf.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#define BOOTFOLDER_HEADER_BYTES 0x440u
#define BOOTFOLDER_PROGRAM_AT 0x20000u
#define BOOTFOLDER_WII_MAGIC 0x5D1C9EA3u
#define BOOTFOLDER_GAMECUBE_MAGIC 0xC2339F3Du

struct bootfolder_file {
    std::string name;
    std::vector<uint8_t> bytes;
    uint64_t disc_offset;
};

struct bootfolder_options {
    const char *out = nullptr;
    const char *dol = nullptr;
    const char *image = nullptr;
    bool gamecube = false;
    std::string game = "SKRE";
    std::vector<bootfolder_file> files;
};

static bool bootfolder_make(const std::string &path) {
    return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

static bool bootfolder_parse(int argc, char **argv, bootfolder_options *options) {
    for (int i = 1; i < argc; i++) {
        bool has_value = i + 1 < argc;
        if (strcmp(argv[i], "--gamecube") == 0) {
            options->gamecube = true;
        } else if (strcmp(argv[i], "--out") == 0 && has_value) {
            options->out = argv[++i];
        } else if (strcmp(argv[i], "--dol") == 0 && has_value) {
            options->dol = argv[++i];
        } else if (strcmp(argv[i], "--image") == 0 && has_value) {
            options->image = argv[++i];
        } else if (strcmp(argv[i], "--game") == 0 && has_value && strlen(argv[i + 1]) == 4) {
            options->game = argv[++i];
        } else if (strcmp(argv[i], "--file") == 0 && has_value && strchr(argv[i + 1], '=')) {
            const char *pair = argv[++i];
            bootfolder_file file;
            file.name.assign(pair, strchr(pair, '='));
            if (!kit_read_file(strchr(pair, '=') + 1, &file.bytes)) {
                fprintf(stderr, "bootfolder: can't read %s\n", strchr(pair, '=') + 1);
                return false;
            }
            options->files.push_back(file);
        } else {
            return false;
        }
    }
    return options->out && options->dol && (!options->image || options->gamecube);
}

// A disc offset as the header and file table store it: divided by 4 on a Wii disc.
static uint32_t bootfolder_stored(const bootfolder_options *options, uint64_t offset) {
    return (uint32_t)(options->gamecube ? offset : offset >> 2);
}

// The file table: the root, one entry per file, then the names. Files follow the table on the disc.
static std::vector<uint8_t> bootfolder_file_table(bootfolder_options *options, uint64_t table_at) {
    size_t count = options->files.size() + 1;
    std::vector<uint8_t> table(12 * count, 0);
    std::string names(1, '\0');
    uint64_t names_bytes = 1;
    for (const bootfolder_file &file : options->files)
        names_bytes += file.name.size() + 1;
    uint64_t data_at = (table_at + table.size() + names_bytes + 31) & ~31ull;
    table[0] = 1;
    kit_put_be32(&table, 8, (uint32_t)count);
    for (size_t i = 0; i < options->files.size(); i++) {
        size_t entry = 12 * (i + 1);
        kit_put_be32(&table, entry, (uint32_t)names.size());
        kit_put_be32(&table, entry + 4, bootfolder_stored(options, data_at));
        options->files[i].disc_offset = data_at;
        kit_put_be32(&table, entry + 8, (uint32_t)options->files[i].bytes.size());
        names += options->files[i].name;
        names.push_back('\0');
        data_at = (data_at + options->files[i].bytes.size() + 31) & ~31ull;
    }
    table.insert(table.end(), names.begin(), names.end());
    table.resize((table.size() + 3) & ~(size_t)3, 0); // a Wii disc stores the length divided by 4
    return table;
}

// Every byte at its disc offset: header, program, file table and files.
static bool bootfolder_write_image(const bootfolder_options *options, const std::vector<uint8_t> &header,
                                   const std::vector<uint8_t> &dol, uint64_t table_at, const std::vector<uint8_t> &table) {
    std::vector<uint8_t> image(table_at + table.size(), 0);
    std::copy(header.begin(), header.end(), image.begin());
    std::copy(dol.begin(), dol.end(), image.begin() + BOOTFOLDER_PROGRAM_AT);
    std::copy(table.begin(), table.end(), image.begin() + (long)table_at);
    for (const bootfolder_file &file : options->files) {
        if (image.size() < file.disc_offset + file.bytes.size())
            image.resize(file.disc_offset + file.bytes.size(), 0);
        std::copy(file.bytes.begin(), file.bytes.end(), image.begin() + (long)file.disc_offset);
    }
    return kit_write_file(options->image, image);
}

int main(int argc, char **argv) {
    bootfolder_options options;
    if (!bootfolder_parse(argc, argv, &options)) {
        fprintf(stderr, "usage: skerry-bootfolder --out <folder> --dol <main.dol> [--gamecube] [--game XXXX] "
                        "[--file <name>=<path>]... [--image <disc.iso> (GameCube only)]\n");
        return 1;
    }
    std::vector<uint8_t> dol;
    if (!kit_read_file(options.dol, &dol)) {
        fprintf(stderr, "bootfolder: can't read %s\n", options.dol);
        return 1;
    }
    std::string out = options.out;
    if (!bootfolder_make(out) || !bootfolder_make(out + "/sys") || !bootfolder_make(out + "/files")) {
        fprintf(stderr, "bootfolder: can't make %s: %s\n", out.c_str(), strerror(errno));
        return 1;
    }
    uint64_t table_at = (BOOTFOLDER_PROGRAM_AT + dol.size() + 31) & ~31ull;
    std::vector<uint8_t> table = bootfolder_file_table(&options, table_at);
    std::vector<uint8_t> header(BOOTFOLDER_HEADER_BYTES, 0);
    memcpy(header.data(), options.game.data(), 4);
    header[4] = '0', header[5] = '1';
    kit_put_be32(&header, options.gamecube ? 0x1C : 0x18, options.gamecube ? BOOTFOLDER_GAMECUBE_MAGIC : BOOTFOLDER_WII_MAGIC);
    memcpy(&header[0x20], "Morrow kit program", 18);
    kit_put_be32(&header, 0x420, bootfolder_stored(&options, BOOTFOLDER_PROGRAM_AT));
    kit_put_be32(&header, 0x424, bootfolder_stored(&options, table_at));
    kit_put_be32(&header, 0x428, bootfolder_stored(&options, table.size()));
    kit_put_be32(&header, 0x42C, bootfolder_stored(&options, table.size()));
    bool ok = kit_write_file((out + "/sys/boot.bin").c_str(), header) &&
              kit_write_file((out + "/sys/main.dol").c_str(), dol) && kit_write_file((out + "/sys/fst.bin").c_str(), table);
    for (const bootfolder_file &file : options.files)
        ok = ok && kit_write_file((out + "/files/" + file.name).c_str(), file.bytes);
    if (options.image)
        ok = ok && bootfolder_write_image(&options, header, dol, table_at, table);
    if (!ok) {
        fprintf(stderr, "bootfolder: can't write the folder %s\n", out.c_str());
        return 1;
    }
    return 0;
}
