// skerry-pack: turns an extracted disc folder or a plain GameCube disc image into a packed game
// file ("SKERDISC", version 1) that build/skerry boots.
//
// The game build tool that translates a game's code is an outside program; this tool stands in for
// its packing step. It puts the disc's contents in as pieces (partition offset -> data), the raw
// area's header and region data, the ticket and TMD when the folder has them, and one title library
// for "linux-x86_64": the one given with --title-library, or a stub with no native functions (built
// with the tree and embedded here) whose record gets the game's program hash, title ID, IOS number
// and flags, so that the whole game runs in the interpreter.
//
// Inputs are checked as the drive checks them: the file table is walked by fst_walk, every range
// must lie inside its source, pieces may not overlap, and at most 16384 entries fit. Encrypted Wii
// images and compressed images are refused with a message that says what to do instead.
//
// Output: progress lines for the launcher ("== heading", "[i/n] piece") on standard output; the
// file is written as "<out>.part", flushed, and renamed over <out> only when complete. Exit 0 on
// success, 1 with a "pack: " line on standard error otherwise.
//
// With --translate the title library is skerry-translate's (found beside this tool): the game's
// program translated to native code, built with the host C++ compiler, with the same record.
//
// Usage: skerry-pack [--title-library <title.so> | --translate] [--title <high>-<low>] [--ios <n>] [--bluetooth]
//        [--no-bluetooth] [--fifo-exact] <extracted disc folder (its sys folder) | GameCube image> <out.skd>
#include "console/console.h"
#include "runtime/runtime.h"

#include "pack_stub.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

// Sources are copied into the output through one reusable buffer of this many bytes (1 MiB), so
// memory use does not grow with the size of a disc file.
#define PACK_COPY_BYTES (1u << 20)
// Every entry's data starts on a 32-byte boundary of the packed file; pack_write rounds each start
// up to it.
#define PACK_ALIGN 32u
// The largest boot.bin, ticket or TMD accepted; pack_read_whole refuses anything bigger before
// reading it.
#define PACK_BOOT_LIMIT (1u << 20)
#define PACK_TABLE_LIMIT (64u << 20)
// An apploader begins with a 0x20-byte header; its code size (at 0x14) and trailer size (at 0x18)
// follow, and pack_plan_image adds them to find where the system area ends.
#define PACK_APPLOADER_HEADER_BYTES 0x20u
// A DOL header holds 18 section offsets from 0x00 and 18 section sizes from 0x90, within its first
// 0x100 bytes.
#define PACK_DOL_HEADER_BYTES 0x100u
#define PACK_DOL_SECTIONS 18
// The TMD's IOS field is a 64-bit title ID; pack_title_of reads only its low word, at this offset
// plus 4, as the IOS number.
#define PACK_TMD_IOS_AT 0x184u
#define PACK_TMD_TITLE_AT 0x18Cu
#define PACK_DEFAULT_WII_IOS 58u

// One entry of the packed file and where its data comes from: a range of a host file, or bytes.
struct pack_item {
    // One of the DRIVE_ENTRY_ kinds: a disc piece, raw-area bytes, the ticket, the TMD or a title
    // library.
    uint32_t type;
    // Where the data lies on the disc; pack_check_plan keeps pieces from overlapping there, and
    // the other kinds all use 0 in this tool.
    uint64_t partition_offset;
    std::string source; // empty: the data is `bytes`
    // For a source file, reading starts here; for image ranges it equals partition_offset, which
    // pack_merge_image_ranges depends on.
    uint64_t source_offset;
    // The byte count copied, which is also bytes.size() for in-memory items.
    uint64_t length;
    std::vector<uint8_t> bytes;
    std::string name;  // the platform of a title library
    std::string label; // for the progress line
};

struct pack_options {
    const char *input = nullptr, *output = nullptr, *library = nullptr;
    // These flags tell "not given" apart from a given 0 or false, so pack_title_of keeps the
    // disc's own values unless the user overrode them.
    bool title_given = false, ios_given = false, bluetooth_given = false;
    uint32_t title_high = 0, title_low = 0, ios = 0;
    bool bluetooth = false, fifo_exact = false, translate = false;
};

// What the title record says about the game, from the disc and the options.
struct pack_title {
    // The 32-bit halves of the title ID, then the IOS number the record carries.
    uint32_t high, low, ios;
    bool bluetooth;
};

struct pack_plan {
    std::vector<pack_item> items;
    std::vector<uint8_t> header;  // the disc header (0x440 bytes)
    std::vector<uint8_t> program; // main.dol
    std::vector<uint8_t> tmd;
    // Set by pack_take_header from the GameCube magic; it decides whether header offsets are
    // shifted and whether the Wii-only raw area, ticket and TMD are looked for.
    bool gamecube = false;
};

// Declared first so the printf format attribute lets the compiler check every call's arguments.
[[noreturn]] static void pack_fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Set by pack_write before it opens "<out>.part" and cleared after the rename, so any failure in
// between deletes the half-written file and later failures leave the finished one alone.
static std::string pack_partial_path;

// Writes one "pack: " line to standard error, removes the partial output if there is one, and
// exits with 1.
[[noreturn]] static void pack_fail(const char *format, ...) {
    va_list args;
    va_start(args, format);
    fputs("pack: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
    if (!pack_partial_path.empty())
        unlink(pack_partial_path.c_str());
    exit(1);
}

// ---- host files ----

static bool pack_pread(int file, uint64_t at, uint64_t length, uint8_t *into) {
    // Loops because pread may return fewer bytes than asked; an interrupted call is retried, and
    // end of file (0) or any other error gives false.
    uint64_t done = 0;
    while (done < length) {
        ssize_t got = pread(file, into + done, length - done, (off_t)(at + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += (uint64_t)got;
    }
    return true;
}

// Same loop as pack_pread for writing: partial writes continue at the next byte, EINTR retries,
// and 0 or an error gives false.
static bool pack_pwrite(int file, uint64_t at, const uint8_t *bytes, uint64_t length) {
    uint64_t done = 0;
    while (done < length) {
        ssize_t wrote = pwrite(file, bytes + done, length - done, (off_t)(at + done));
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0)
            return false;
        done += (uint64_t)wrote;
    }
    return true;
}

// The size of a regular file, or -1 when it is missing or not a file.
static int64_t pack_file_size(const std::string &path) {
    // A directory or other non-regular path counts as missing, which lets callers probe for
    // optional files with one call.
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return -1;
    return (int64_t)info.st_size;
}

// Reads a whole file into memory, refusing it when it is larger than `limit`; it never returns on
// failure.
static std::vector<uint8_t> pack_read_whole(const std::string &path, uint64_t limit) {
    int64_t size = pack_file_size(path);
    if (size < 0)
        pack_fail("can't read %s: %s", path.c_str(), errno ? strerror(errno) : "it isn't a file");
    if ((uint64_t)size > limit)
        pack_fail("%s is larger than a disc's %s can be", path.c_str(), "system file");
    std::vector<uint8_t> bytes((size_t)size);
    int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0 || !pack_pread(file, 0, bytes.size(), bytes.data()))
        pack_fail("can't read %s: %s", path.c_str(), strerror(errno ? errno : EIO));
    close(file);
    return bytes;
}

// ---- the disc ----

static uint64_t pack_program_bytes(const uint8_t *dol) {
    // Starts at the header size so a DOL whose sections are all empty still counts its header.
    uint64_t length = PACK_DOL_HEADER_BYTES;
    // The loaded length is the furthest end of any non-empty section; for example a section at
    // offset 0x100 of 0x2000 bytes and one at 0x2100 of 0x500 bytes give 0x2600.
    for (int i = 0; i < PACK_DOL_SECTIONS; i++) {
        uint64_t size = read_be32(dol + 0x90 + 4 * i);
        uint64_t end = read_be32(dol + 4 * i) + size;
        if (size != 0 && end > length)
            length = end;
    }
    return length;
}

// Wii headers store offsets divided by 4 while GameCube headers store bytes, so a stored 0x1000
// means 0x4000 on a Wii disc and 0x1000 on a GameCube disc; pack_take_header must have run first.
static uint64_t pack_header_offset(const pack_plan *plan, uint32_t at) {
    uint64_t stored = read_be32(plan->header.data() + at);
    return plan->gamecube ? stored : stored << 2;
}

// Zero-length ranges are dropped here, so empty disc files become no entry at all.
static void pack_add_range(pack_plan *plan, uint32_t type, uint64_t at, const std::string &source, uint64_t source_offset,
                           uint64_t length, const std::string &label) {
    if (length == 0)
        return;
    pack_item item;
    item.type = type;
    item.partition_offset = at;
    item.source = source;
    item.source_offset = source_offset;
    item.length = length;
    item.label = label;
    plan->items.push_back(item);
}

// Takes its bytes by value and moves them into the item, so callers may pass temporaries without a
// second copy; unlike pack_add_range an empty vector is still added.
static void pack_add_bytes(pack_plan *plan, uint32_t type, uint64_t at, std::vector<uint8_t> bytes, const std::string &label) {
    pack_item item;
    item.type = type;
    item.partition_offset = at;
    item.length = bytes.size();
    item.bytes = std::move(bytes);
    item.label = label;
    plan->items.push_back(item);
}

// Adds a whole host file as a piece; `required` files must exist.
static void pack_add_file(pack_plan *plan, const std::string &path, uint64_t at, uint64_t most, bool required, const char *label) {
    int64_t size = pack_file_size(path);
    if (size < 0) {
        if (required)
            pack_fail("the extracted disc has no %s (%s)", label, path.c_str());
        return;
    }
    pack_add_range(plan, DRIVE_ENTRY_PIECE, at, path, 0, std::min<uint64_t>((uint64_t)size, most), label);
}

// Context that fst_walk hands to pack_add_table_file: for a folder `files` names the host folder,
// for an image `image` and `image_size` name the file the ranges come from.
struct pack_walk {
    pack_plan *plan;
    std::string files; // folder input: the files folder; empty for an image
    std::string image;
    uint64_t image_size;
};

// Called once for each file of the table; every failure exits through pack_fail, so it returns
// true on each call.
static bool pack_add_table_file(const fst_file *file, void *context) {
    pack_walk *walk = (pack_walk *)context;
    if (!walk->files.empty()) {
        pack_add_file(walk->plan, walk->files + "/" + file->path, file->offset, file->length, true, file->path);
        return true;
    }
    // The check subtracts instead of adding offset and length, so huge values from a corrupt table
    // can't wrap around and pass.
    if (file->offset > walk->image_size || file->length > walk->image_size - file->offset)
        pack_fail("%s lies past the end of the image", file->path);
    pack_add_range(walk->plan, DRIVE_ENTRY_PIECE, file->offset, walk->image, file->offset, file->length, file->path);
    return true;
}

// The last argument pair receives fst_walk's reason when it refuses the table, and that reason
// ends the message.
static void pack_walk_table(pack_walk *walk, const std::vector<uint8_t> &table) {
    char why[160];
    if (!fst_walk(table.data(), table.size(), !walk->plan->gamecube, pack_add_table_file, walk, why, sizeof why))
        pack_fail("the disc's file table is broken: %s", why);
}

static void pack_take_header(pack_plan *plan, const std::vector<uint8_t> &header) {
    // Shorter headers are refused; longer ones are cut and shorter ones padded with zeros to
    // DISC_HEADER_BYTES, so later reads at fixed header offsets stay inside the vector.
    if (header.size() < DISC_HEADER_LEAST_BYTES)
        pack_fail("the disc header is only %zu bytes", header.size());
    plan->header.assign(DISC_HEADER_BYTES, 0);
    memcpy(plan->header.data(), header.data(), std::min<size_t>(header.size(), DISC_HEADER_BYTES));
    plan->gamecube = read_be32(plan->header.data() + DISC_GAMECUBE_MAGIC_AT) == DISC_GAMECUBE_MAGIC;
}

// An extracted folder: the drive's own layout (sys/ given, files/ and the rest beside it).
static void pack_plan_folder(pack_plan *plan, const std::string &sys) {
    // The folder given is sys/, and files/, disc/, ticket.bin and tmd.bin are looked for beside
    // it.
    std::string beside = sys + "/..";
    // The header comes first: pack_header_offset below needs both the header and the gamecube flag
    // it sets.
    pack_take_header(plan, pack_read_whole(sys + "/boot.bin", PACK_BOOT_LIMIT));
    std::vector<uint8_t> table = pack_read_whole(sys + "/fst.bin", PACK_TABLE_LIMIT);
    // The program is also kept in memory, for pack_check_plan's length check and the record's
    // program hash.
    plan->program = pack_read_whole(sys + "/main.dol", UINT32_MAX);
    pack_add_file(plan, sys + "/boot.bin", 0, UINT64_MAX, true, "boot.bin");
    pack_add_file(plan, sys + "/bi2.bin", DISC_BI2_AT, UINT64_MAX, false, "bi2.bin");
    pack_add_file(plan, sys + "/apploader.img", DISC_APPLOADER_AT, UINT64_MAX, false, "apploader.img");
    pack_add_file(plan, sys + "/main.dol", pack_header_offset(plan, DISC_PROGRAM_AT), UINT64_MAX, true, "main.dol");
    pack_add_file(plan, sys + "/fst.bin", pack_header_offset(plan, DISC_FILE_TABLE_AT), UINT64_MAX, true, "fst.bin");
    pack_walk walk = {plan, beside + "/files", "", 0};
    pack_walk_table(&walk, table);
    if (!plan->gamecube) {
        std::string header_file = beside + "/disc/header.bin";
        // A Wii disc's raw area starts with the partition-independent header; when disc/header.bin
        // is missing, boot.bin's header stands in for it.
        if (pack_file_size(header_file) >= 0)
            pack_add_range(plan, DRIVE_ENTRY_RAW, 0, header_file, 0, DISC_HEADER_BYTES, "disc header");
        else
            pack_add_bytes(plan, DRIVE_ENTRY_RAW, 0, plan->header, "disc header");
        // At most 32 bytes of region data are stored, at raw offset 0x4E000; an empty or missing
        // file adds nothing.
        int64_t region = pack_file_size(beside + "/disc/region.bin");
        if (region > 0)
            pack_add_range(plan, DRIVE_ENTRY_RAW, 0x4E000, beside + "/disc/region.bin", 0, std::min<int64_t>(region, 32), "region");
    }
    if (pack_file_size(beside + "/ticket.bin") >= 0)
        pack_add_bytes(plan, DRIVE_ENTRY_TICKET, 0, pack_read_whole(beside + "/ticket.bin", PACK_BOOT_LIMIT), "ticket");
    if (pack_file_size(beside + "/tmd.bin") >= 0) {
        // The TMD is kept in the plan because pack_title_of reads the title ID and IOS from it.
        plan->tmd = pack_read_whole(beside + "/tmd.bin", PACK_BOOT_LIMIT);
        pack_add_bytes(plan, DRIVE_ENTRY_TMD, 0, plan->tmd, "TMD");
    }
}

// Refuses images this tool can't read as they stand, saying what they are.
static void pack_check_image_kind(const char *path, const uint8_t *start, const std::vector<uint8_t> &header) {
    // Compressed formats are recognised by the first bytes of the file, so they are checked before
    // the disc magics, which such files don't carry at the disc offsets.
    static const struct {
        const char *magic;
        size_t length;
        const char *format;
    } compressed[] = {{"WBFS", 4, "WBFS"}, {"RVZ\x01", 4, "RVZ"}, {"WIA\x01", 4, "WIA"}, {"CISO", 4, "CISO"},
                      {"\x01\xC0\x0B\xB1", 4, "GCZ"}};
    for (const auto &kind : compressed) {
        if (memcmp(start, kind.magic, kind.length) == 0)
            pack_fail("%s is a compressed (%s) disc image; convert it to a plain .iso first", path, kind.format);
    }
    // A Wii image is refused before the GameCube check so the message says what to do with it
    // rather than only that it isn't a GameCube disc.
    if (read_be32(header.data() + DISC_WII_MAGIC_AT) == DISC_WII_MAGIC)
        pack_fail("%s is a Wii disc image, whose partitions are encrypted; extract its game partition to a folder "
                  "(sys/ and files/) and pack that folder instead", path);
    if (read_be32(header.data() + DISC_GAMECUBE_MAGIC_AT) != DISC_GAMECUBE_MAGIC)
        pack_fail("%s isn't a GameCube disc image", path);
}

// Merges touching or overlapping ranges of the image, so each byte is stored once.
static void pack_merge_image_ranges(pack_plan *plan) {
    // Only image ranges are in the plan at this point, all from the same file with source offset
    // equal to partition offset, so widening one range to cover its neighbour still reads the
    // right bytes.
    std::vector<pack_item> &items = plan->items;
    std::sort(items.begin(), items.end(), [](const pack_item &a, const pack_item &b) { return a.partition_offset < b.partition_offset; });
    std::vector<pack_item> merged;
    for (pack_item &item : items) {
        pack_item *last = merged.empty() ? nullptr : &merged.back();
        // Touching counts as mergeable: ranges [0, 0x2440) and [0x2440, 0x3000) become one range
        // [0, 0x3000); overlaps are absorbed the same way, so pack_check_plan finds none for
        // images.
        if (last && item.partition_offset <= last->partition_offset + last->length) {
            uint64_t end = std::max(last->partition_offset + last->length, item.partition_offset + item.length);
            last->length = end - last->partition_offset;
            // A merged range may cover several files, so its label names its disc offset instead.
            last->label = "disc area at " + std::to_string(last->partition_offset);
            continue;
        }
        merged.push_back(item);
    }
    items = merged;
}

// A plain GameCube image: the system area, the program, the file table and every file, as ranges of the image.
static void pack_plan_image(pack_plan *plan, const std::string &path) {
    int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    int64_t size = pack_file_size(path);
    std::vector<uint8_t> header(DISC_HEADER_BYTES);
    if (file < 0 || size < (int64_t)DISC_HEADER_BYTES || !pack_pread(file, 0, header.size(), header.data()))
        pack_fail("%s isn't a disc image this tool can read", path.c_str());
    // The same buffer is passed twice because the compressed-format magics are checked at the
    // start of the file, which is also where the disc header begins.
    pack_check_image_kind(path.c_str(), header.data(), header);
    pack_take_header(plan, header);
    uint64_t image_size = (uint64_t)size;
    // True when [at, at + length) lies inside the image, written with a subtraction so it can't
    // overflow.
    auto inside = [&](uint64_t at, uint64_t length) { return at <= image_size && length <= image_size - at; };
    uint8_t apploader[PACK_APPLOADER_HEADER_BYTES], dol[PACK_DOL_HEADER_BYTES];
    uint64_t program_at = pack_header_offset(plan, DISC_PROGRAM_AT);
    // The file table's length is read through pack_header_offset too; only GameCube images get
    // this far, so both values are byte counts as stored.
    uint64_t table_at = pack_header_offset(plan, DISC_FILE_TABLE_AT), table_bytes = pack_header_offset(plan, DISC_FILE_TABLE_LENGTH_AT);
    if (!pack_pread(file, DISC_APPLOADER_AT, sizeof apploader, apploader) || !inside(program_at, sizeof dol) ||
        !pack_pread(file, program_at, sizeof dol, dol) || table_bytes > PACK_TABLE_LIMIT || !inside(table_at, table_bytes))
        pack_fail("%s is cut short: its program or file table lies past its end", path.c_str());
    // The system area runs from 0 through the apploader: for example 0x2440 + 0x20 + a 0x1000-byte
    // apploader + a 0x200-byte trailer ends at 0x3660, covering boot, bi2 and the apploader in one
    // piece.
    uint64_t apploader_end = DISC_APPLOADER_AT + PACK_APPLOADER_HEADER_BYTES + (uint64_t)read_be32(apploader + 0x14) + read_be32(apploader + 0x18);
    uint64_t program_bytes = pack_program_bytes(dol);
    if (!inside(0, apploader_end) || !inside(program_at, program_bytes))
        pack_fail("%s is cut short: its apploader or program lies past its end", path.c_str());
    // Only the loaded length of main.dol is read into memory, not the rest of the image after it.
    plan->program.resize(program_bytes);
    std::vector<uint8_t> table(table_bytes);
    if (!pack_pread(file, program_at, program_bytes, plan->program.data()) || !pack_pread(file, table_at, table_bytes, table.data()))
        pack_fail("can't read %s: %s", path.c_str(), strerror(errno ? errno : EIO));
    close(file);
    // The system area, program and table are added before the walk so pack_merge_image_ranges can
    // fold them together with any files lying next to them.
    pack_add_range(plan, DRIVE_ENTRY_PIECE, 0, path, 0, apploader_end, "system area");
    pack_add_range(plan, DRIVE_ENTRY_PIECE, program_at, path, program_at, program_bytes, "main.dol");
    pack_add_range(plan, DRIVE_ENTRY_PIECE, table_at, path, table_at, table_bytes, "fst.bin");
    pack_walk walk = {plan, "", path, image_size};
    pack_walk_table(&walk, table);
    pack_merge_image_ranges(plan);
}

// ---- the title library ----

static void pack_put_le32(std::vector<uint8_t> *bytes, size_t at, uint32_t value) {
    // The packed file's header and the title record are little-endian, whatever the byte order of
    // the disc data.
    for (int i = 0; i < 4; i++)
        (*bytes)[at + (size_t)i] = (uint8_t)(value >> (8 * i));
}

static void pack_put_le64(std::vector<uint8_t> *bytes, size_t at, uint64_t value) {
    pack_put_le32(bytes, at, (uint32_t)value);
    pack_put_le32(bytes, at + 4, (uint32_t)(value >> 32));
}

static size_t pack_find_stub_record(const std::vector<uint8_t> &library) {
    // The stamp followed by the stub's marker, in host byte order as the compiled record holds
    // them; the offset where they start is taken as the record's start, so field offsets from
    // title_record are added to it.
    uint8_t pattern[16];
    uint64_t stamp = TITLE_STAMP, marker = PACK_STUB_MARKER;
    memcpy(pattern, &stamp, 8);
    memcpy(pattern + 8, &marker, 8);
    auto found = std::search(library.begin(), library.end(), pattern, pattern + sizeof pattern);
    // The record must fit entirely after the match, so the patches below stay inside the library.
    if (found == library.end() || library.end() - found < (long)sizeof(title_record))
        pack_fail("the embedded stub title library has no record to fill in; rebuild skerry-pack");
    return (size_t)(found - library.begin());
}

// FNV-1a 64, with the same constants as skerry-titlegen's hash, so a stub record and a generated
// one agree on the same program.
static uint64_t pack_fnv(const std::vector<uint8_t> &bytes) {
    uint64_t hash = 0xCBF29CE484222325ull;
    for (uint8_t byte : bytes)
        hash = (hash ^ byte) * 0x100000001B3ull;
    return hash;
}

static pack_title pack_title_of(const pack_plan *plan, const pack_options *options) {
    // Defaults: a GameCube title gets high word 0 and IOS 0, a Wii title 0x00010000 and IOS 58;
    // the low word is the first four bytes of the disc header, its game ID.
    pack_title game = {plan->gamecube ? 0 : 0x00010000u, read_be32(plan->header.data()),
                       plan->gamecube ? 0 : PACK_DEFAULT_WII_IOS, false};
    // A TMD, when present and long enough to reach the title ID, replaces the defaults;
    // command-line values then replace either.
    if (plan->tmd.size() >= PACK_TMD_TITLE_AT + 8) {
        game.ios = read_be32(plan->tmd.data() + PACK_TMD_IOS_AT + 4);
        game.high = read_be32(plan->tmd.data() + PACK_TMD_TITLE_AT);
        game.low = read_be32(plan->tmd.data() + PACK_TMD_TITLE_AT + 4);
    }
    if (options->title_given)
        game.high = options->title_high, game.low = options->title_low;
    if (options->ios_given)
        game.ios = options->ios;
    // Bluetooth is on by default for Wii discs and off for GameCube discs unless --bluetooth or
    // --no-bluetooth says otherwise.
    game.bluetooth = options->bluetooth_given ? options->bluetooth : !plan->gamecube;
    return game;
}

static std::vector<uint8_t> pack_loaded_program(const pack_plan *plan) {
    // Hashes only up to the largest section end, the bytes the runtime loads; the min keeps the
    // copy inside the vector when the DOL claims more than it has.
    uint64_t length = std::min<uint64_t>(plan->program.size(), pack_program_bytes(plan->program.data()));
    return std::vector<uint8_t>(plan->program.begin(), plan->program.begin() + (long)length);
}

// The stub library with the game's record: program hash, game ID, IOS and flags.
static std::vector<uint8_t> pack_stub_library_for(const pack_plan *plan, const pack_options *options) {
    // A fresh copy of the embedded stub, so the fields below can be patched without touching the
    // embedded bytes.
    std::vector<uint8_t> library(pack_stub_library, pack_stub_library_end);
    size_t record = pack_find_stub_record(library);
    pack_title game = pack_title_of(plan, options);
    pack_put_le64(&library, record + offsetof(title_record, program_hash), pack_fnv(pack_loaded_program(plan)));
    pack_put_le32(&library, record + offsetof(title_record, title_high), game.high);
    pack_put_le32(&library, record + offsetof(title_record, title_low), game.low);
    pack_put_le32(&library, record + offsetof(title_record, ios_number), game.ios);
    // The booleans are stored as 32-bit words of 0 or 1 in the record.
    pack_put_le32(&library, record + offsetof(title_record, uses_bluetooth), game.bluetooth);
    pack_put_le32(&library, record + offsetof(title_record, fifo_exact), options->fifo_exact);
    printf("== Title %08x-%08x, IOS %u, no native functions: the game runs in the interpreter\n", game.high, game.low,
           game.ios);
    return library;
}

// skerry-translate, beside this tool.
static std::string pack_translator_path(void) {
    char self[4096];
    // The link is read without a terminating zero, so the length it returns is what bounds the
    // string built from it.
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        pack_fail("can't find where skerry-pack is, to find skerry-translate beside it");
    std::string path(self, (size_t)length);
    // Keeps everything up to and including the last '/', the folder of this executable; with no
    // '/' the name stands alone.
    return path.substr(0, path.rfind('/') + 1) + "skerry-translate";
}

static bool pack_run_translator(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &arg : args)
        argv.push_back((char *)arg.c_str());
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child == 0) {
        // The translator's standard output is sent to standard error, so only this tool's own
        // lines reach the launcher as progress lines.
        dup2(STDERR_FILENO, STDOUT_FILENO); // its lines are not progress lines
        // execv takes the path as given and does not search PATH, so the translator must be at the
        // path pack_translator_path built.
        execv(argv[0], argv.data());
        fprintf(stderr, "pack: can't run %s: %s\n", argv[0], strerror(errno));
        // _exit leaves at once without flushing stdio buffers copied from the parent, so no parent
        // output is written twice.
        _exit(127);
    }
    int status = 0;
    // Success needs a started child that exited normally with status 0; a failed fork (-1), a
    // signal or a non-zero exit all give false.
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The game's program translated by skerry-translate into a game library with the game's record.
static std::vector<uint8_t> pack_translated_library_for(const pack_plan *plan, const pack_options *options) {
    pack_title game = pack_title_of(plan, options);
    // mkdtemp replaces the X's in place, so the array must be writable.
    char folder_template[] = "/tmp/skerry-pack-XXXXXX";
    if (!mkdtemp(folder_template))
        pack_fail("can't make a folder to translate in: %s", strerror(errno));
    std::string folder = folder_template, dol = folder + "/main.dol", library_path = folder + "/title.so";
    FILE *file = fopen(dol.c_str(), "wb");
    // The whole main.dol as read is handed to the translator, not only its loaded length.
    bool written = file && fwrite(plan->program.data(), 1, plan->program.size(), file) == plan->program.size();
    written = file && fclose(file) == 0 && written;
    char title_text[32], ios_text[16];
    snprintf(title_text, sizeof title_text, "%08x-%08x", game.high, game.low);
    snprintf(ios_text, sizeof ios_text, "%u", game.ios);
    std::vector<std::string> args = {pack_translator_path(), "--dol", dol, "--out", library_path, "--title", title_text,
                                     "--ios", ios_text};
    if (game.bluetooth)
        args.push_back("--bluetooth");
    if (options->fifo_exact)
        args.push_back("--fifo-exact");
    printf("== Translating the game's code\n");
    bool translated = written && pack_run_translator(args);
    std::vector<uint8_t> library;
    if (translated)
        library = pack_read_whole(library_path, 1ull << 31);
    // The temporary files and folder are removed before a translation failure is reported, so a
    // failed run leaves none of them behind.
    unlink(dol.c_str());
    unlink(library_path.c_str());
    rmdir(folder.c_str());
    if (!translated)
        pack_fail("the game's code wasn't translated (see above); --translate needs skerry-translate beside skerry-pack "
                  "and the host C++ compiler (c++, or the one $CXX names)");
    printf("== Title %08x-%08x, IOS %u, translated to native code\n", game.high, game.low, game.ios);
    return library;
}

static void pack_add_library(pack_plan *plan, const pack_options *options) {
    std::vector<uint8_t> library;
    // An explicit library wins, then --translate, then the stub; pack_parse refuses --translate
    // together with --title-library.
    if (options->library)
        library = pack_read_whole(options->library, 1ull << 31);
    else if (options->translate)
        library = pack_translated_library_for(plan, options);
    else
        library = pack_stub_library_for(plan, options);
    pack_add_bytes(plan, DRIVE_ENTRY_NATIVE, 0, std::move(library), "title library");
    // back() is the entry just added; its name is the platform the library is built for, written
    // into the entry's name field.
    plan->items.back().name = DRIVE_PLATFORM;
}

// ---- writing ----

static void pack_check_plan(const pack_plan *plan) {
    // The entry count is checked here, after the title library has been added, since the library
    // takes an entry too.
    if (plan->items.size() > DRIVE_PIECES_LIMIT)
        pack_fail("the disc has more than %d files; a packed game file holds at most that many", (int)DRIVE_PIECES_LIMIT);
    if (plan->program.size() < PACK_DOL_HEADER_BYTES || pack_program_bytes(plan->program.data()) > plan->program.size())
        pack_fail("the disc's program (main.dol) is cut short");
    // Only disc pieces share the partition offset space; raw, ticket, TMD and library entries are
    // left out of the overlap test.
    std::vector<const pack_item *> pieces;
    for (const pack_item &item : plan->items) {
        if (item.type == DRIVE_ENTRY_PIECE)
            pieces.push_back(&item);
    }
    std::sort(pieces.begin(), pieces.end(), [](const pack_item *a, const pack_item *b) { return a->partition_offset < b->partition_offset; });
    for (size_t i = 1; i < pieces.size(); i++) {
        // After sorting by start, only neighbours need comparing: a piece at 0x1000 of 0x200 bytes
        // and one at 0x1100 overlap by 0x100 bytes and are refused.
        if (pieces[i - 1]->partition_offset + pieces[i - 1]->length > pieces[i]->partition_offset)
            pack_fail("%s and %s overlap on the disc", pieces[i - 1]->label.c_str(), pieces[i]->label.c_str());
    }
}

static void pack_copy_item(int out, uint64_t at, const pack_item *item, std::vector<uint8_t> *buffer) {
    if (item->source.empty()) {
        if (!pack_pwrite(out, at, item->bytes.data(), item->bytes.size()))
            pack_fail("can't write %s: %s", pack_partial_path.c_str(), strerror(errno ? errno : ENOSPC));
        return;
    }
    int in = open(item->source.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        pack_fail("can't read %s: %s", item->source.c_str(), strerror(errno));
    // Sources are copied in pieces of at most the buffer's size, reading and writing at explicit
    // offsets so no file position is shared.
    for (uint64_t done = 0; done < item->length;) {
        uint64_t count = std::min<uint64_t>(buffer->size(), item->length - done);
        if (!pack_pread(in, item->source_offset + done, count, buffer->data()))
            pack_fail("can't read %s: %s", item->source.c_str(), errno ? strerror(errno) : "it ends early");
        if (!pack_pwrite(out, at + done, buffer->data(), count))
            pack_fail("can't write %s: %s", pack_partial_path.c_str(), strerror(errno ? errno : ENOSPC));
        done += count;
    }
    close(in);
}

static void pack_write(const pack_plan *plan, const char *output) {
    // The path is recorded before the file exists so that any failure from here on makes pack_fail
    // remove it.
    pack_partial_path = std::string(output) + ".part";
    int out = open(pack_partial_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0)
        pack_fail("can't write %s: %s", pack_partial_path.c_str(), strerror(errno));
    size_t count = plan->items.size();
    // The header and entry table are built in memory and written last at offset 0, so data can be
    // written first without knowing each entry's place in advance.
    std::vector<uint8_t> head(DRIVE_IMAGE_HEADER_BYTES + DRIVE_IMAGE_ENTRY_BYTES * count, 0);
    memcpy(head.data(), DRIVE_IMAGE_MAGIC, 8);
    pack_put_le32(&head, 8, DRIVE_IMAGE_VERSION);
    pack_put_le32(&head, 12, (uint32_t)count);
    // The field at 16 holds the byte offset of the entry table, which follows the fixed header
    // directly.
    pack_put_le64(&head, 16, DRIVE_IMAGE_HEADER_BYTES);
    // Data begins after the header and table, rounded up to a multiple of 32.
    uint64_t at = (head.size() + PACK_ALIGN - 1) & ~(uint64_t)(PACK_ALIGN - 1);
    std::vector<uint8_t> buffer(PACK_COPY_BYTES);
    printf("== Packing %zu entries into %s\n", count, output);
    for (size_t i = 0; i < count; i++) {
        const pack_item *item = &plan->items[i];
        printf("[%zu/%zu] %s\n", i + 1, count, item->label.c_str());
        fflush(stdout);
        pack_copy_item(out, at, item, &buffer);
        size_t entry = DRIVE_IMAGE_HEADER_BYTES + DRIVE_IMAGE_ENTRY_BYTES * i;
        pack_put_le32(&head, entry, item->type);
        pack_put_le64(&head, entry + 8, item->partition_offset);
        pack_put_le64(&head, entry + 16, at);
        pack_put_le64(&head, entry + 24, item->length);
        // The name is cut to one byte short of its field, and the field is pre-zeroed, so it
        // always ends in a zero byte.
        memcpy(&head[entry + 32], item->name.data(), std::min<size_t>(item->name.size(), DRIVE_IMAGE_NAME_BYTES - 1));
        // The next entry starts at this one's end rounded up: for example 0x1234 plus 0x10 bytes
        // is 0x1244, which rounds to 0x1260.
        at = (at + item->length + PACK_ALIGN - 1) & ~(uint64_t)(PACK_ALIGN - 1);
    }
    // The header is written, the file synced and closed before the rename, so <out> appears only
    // once complete and on disk.
    if (!pack_pwrite(out, 0, head.data(), head.size()) || fsync(out) != 0 || close(out) != 0)
        pack_fail("can't write %s: %s", pack_partial_path.c_str(), strerror(errno ? errno : EIO));
    if (rename(pack_partial_path.c_str(), output) != 0)
        pack_fail("can't rename %s to %s: %s", pack_partial_path.c_str(), output, strerror(errno));
    // Cleared so nothing after this point can delete the finished file.
    pack_partial_path.clear();
    printf("== Done: %s holds %zu entries\n", output, count);
}

// ---- the command line ----

static bool pack_parse(int argc, char **argv, pack_options *options) {
    std::vector<const char *> positional;
    for (int i = 1; i < argc; i++) {
        // Options that take a value need a following argument; without one they fall through to
        // the unknown-option case and parsing fails.
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (strcmp(argv[i], "--bluetooth") == 0 || strcmp(argv[i], "--no-bluetooth") == 0) {
            options->bluetooth_given = true;
            options->bluetooth = strcmp(argv[i], "--bluetooth") == 0;
        } else if (strcmp(argv[i], "--fifo-exact") == 0) {
            options->fifo_exact = true;
        } else if (strcmp(argv[i], "--translate") == 0) {
            options->translate = true;
        } else if (strcmp(argv[i], "--title-library") == 0 && value) {
            options->library = argv[++i];
        } else if (strcmp(argv[i], "--title") == 0 && value) {
            // Both halves must parse as hexadecimal, or the command line is refused.
            options->title_given = sscanf(argv[++i], "%8x-%8x", &options->title_high, &options->title_low) == 2;
            if (!options->title_given)
                return false;
        } else if (strcmp(argv[i], "--ios") == 0 && value) {
            char *end = nullptr;
            options->ios = (uint32_t)strtoul(argv[++i], &end, 0);
            // The whole argument must be a number: trailing text such as "58x" leaves `end` on a
            // non-zero character and is refused.
            options->ios_given = end && *end == 0;
            if (!options->ios_given)
                return false;
        } else if (argv[i][0] == '-' && argv[i][1] == '-') {
            return false;
        } else {
            positional.push_back(argv[i]);
        }
    }
    // Exactly an input and an output are required, and --translate and --title-library exclude
    // each other.
    if (positional.size() != 2 || (options->translate && options->library))
        return false;
    options->input = positional[0];
    options->output = positional[1];
    return true;
}

int main(int argc, char **argv) {
    // Progress lines go out as they are written, in order with the error lines, even into a pipe.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    pack_options options;
    if (!pack_parse(argc, argv, &options)) {
        fprintf(stderr, "usage: skerry-pack [--title-library <title.so> | --translate] [--title <high>-<low>] [--ios <n>] [--bluetooth | "
                        "--no-bluetooth] [--fifo-exact] <extracted disc folder | GameCube disc image> <out.skd>\n");
        return 1;
    }
    struct stat info;
    if (stat(options.input, &info) != 0)
        pack_fail("%s: %s", options.input, strerror(errno));
    printf("== Reading %s\n", options.input);
    pack_plan plan;
    // A directory is taken as an extracted disc's sys folder, anything else as a disc image.
    if (S_ISDIR(info.st_mode))
        pack_plan_folder(&plan, options.input);
    else
        pack_plan_image(&plan, options.input);
    // The library is added after planning because the stub and translated libraries need the
    // program and TMD the plan read, and before the check so its entry is counted.
    pack_add_library(&plan, &options);
    pack_check_plan(&plan);
    pack_write(&plan, options.output);
    return 0;
}
