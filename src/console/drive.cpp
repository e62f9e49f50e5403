// The disc drive: the disc that is in the console.
//
// A disc is never a raw, encrypted console disc. It arrives as a packed game file ("SKERDISC": the
// game partition's decrypted contents as pieces, plus the ticket, the TMD, the title library for
// each platform and prebuilt shaders) or as an extracted partition folder (sys/ with boot.bin,
// bi2.bin, apploader.img, main.dol and fst.bin; files/ beside it). Either way the drive keeps a
// sorted list of pieces, each mapping a range of partition offsets to a range of a host file, and
// answers a read of any range by copying from the pieces and filling the gaps with zeros (games
// read the padding between files). It also keeps `raw`, the 0x50000 bytes before the partition
// that the disc device reads unencrypted, and hands out the ticket, TMD, native code and shaders.
//
// Both inputs are outside data, so insertion checks them before the disc counts as in:
//   1. A packed file's entry table and every used entry's data lie inside the file (64-bit sums
//      that can't wrap); partition pieces don't overlap; a native-code entry's name ends with a NUL
//      inside its 32 bytes and its length is bounded; shaders are at most 64 MiB; more than 0x4000
//      pieces refuse the file instead of dropping the rest.
//   2. A folder's file table is walked by fst_walk (bounded names and folder ends, names that can't
//      leave files/); every piece's source exists and pieces don't overlap.
//   3. A refused input prints one message and leaves the drive empty.
// While a disc is in:
//   4. `pieces` is sorted by partition offset and pieces don't overlap, so a read walks forward
//      from one binary search.
//   5. At most one source file is open (`open_file`, `open_source`); every descriptor is close-on-exec.
//
// States: empty --drive_insert (accepted)--> disc in --drive_eject or drive_insert--> empty.
// Threads: the guest thread and start-up; calls never overlap (one open source file).
#include "console/console.h"

#include "runtime/runtime.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#define DRIVE_BOOT_LIMIT (1u << 20)
#define DRIVE_FILE_TABLE_LIMIT (64u << 20)
#define DRIVE_NATIVE_LIMIT (1ull << 31)
#define DRIVE_ZERO_REPORT_BYTES 512u
#define DRIVE_REGION_AT 0x4E000u
#define DRIVE_REGION_BYTES 32u
#define DRIVE_PARTITION_TABLE_AT 0x40000u
#define DRIVE_PARTITION_ENTRY_AT 0x40020u
#define DRIVE_PARTITION_OFFSET_STORED 0x03E00000u // 0xF800000 divided by 4
#define DRIVE_TAIL_WORD_AT 0x4FFFCu
#define DRIVE_TAIL_WORD 0xC3F81A8Eu

struct drive_piece {
    uint64_t offset;        // partition offset
    uint64_t source_offset; // offset in its source file
    uint64_t length;
    int32_t source;
    uint32_t zero;
};
static_assert(sizeof(drive_piece) == 32);

// An entry's data in a packed file.
struct drive_blob {
    uint64_t offset;
    uint64_t size;
    bool present;
};

struct drive_state {
    // The disc in the drive (cleared by drive_eject).
    drive_piece *pieces;
    uint32_t piece_count;
    char **sources;
    uint32_t source_count;
    uint32_t capacity; // of both arrays; grows by doubling up to DRIVE_PIECES_LIMIT
    int open_file;       // descriptor + 1; 0 = none
    int32_t open_source; // meaningful while open_file is set
    drive_blob ticket, tmd, native, shaders;
    char *folder_ticket, *folder_tmd;
    bool has_disc, is_image, is_gamecube;
    uint8_t raw[DRIVE_RAW_BYTES];
    // Read once.
    int disc_log; // -1 until read
};

static constinit drive_state drive = {.disc_log = -1};

static inline uint32_t drive_le32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }
static inline uint64_t drive_le64(const uint8_t *p) { return drive_le32(p) | (uint64_t)drive_le32(p + 4) << 32; }

// ---- lifecycle ----

void drive_init(void) { drive_eject(); }

void drive_shutdown(void) { drive_eject(); }

static void drive_close_source(void) {
    if (drive.open_file)
        close(drive.open_file - 1);
    drive.open_file = 0;
}

void drive_eject(void) {
    drive_close_source();
    for (uint32_t i = 0; i < drive.source_count; i++)
        free(drive.sources[i]);
    free(drive.sources);
    free(drive.pieces);
    free(drive.folder_ticket);
    free(drive.folder_tmd);
    int disc_log = drive.disc_log;
    drive = {};
    drive.disc_log = disc_log;
}

int drive_has_disc(void) { return drive.has_disc; }

int drive_is_gamecube(void) { return drive.has_disc && drive.is_gamecube; }

const char *drive_platform(void) { return DRIVE_PLATFORM; }

uint32_t drive_piece_count(void) { return drive.piece_count; }

// ---- pieces and sources ----

// Room for one more entry in an array that holds `used` (pieces or sources); false at the limit or
// without memory.
static bool drive_make_room(uint32_t used) {
    if (used < drive.capacity)
        return true;
    if (used >= DRIVE_PIECES_LIMIT)
        return false;
    uint32_t capacity = drive.capacity ? std::min(drive.capacity * 2, DRIVE_PIECES_LIMIT) : 64;
    drive_piece *pieces = (drive_piece *)realloc(drive.pieces, capacity * sizeof(drive_piece));
    if (pieces)
        drive.pieces = pieces;
    char **sources = (char **)realloc(drive.sources, capacity * sizeof(char *));
    if (sources)
        drive.sources = sources;
    if (!pieces || !sources)
        return false;
    drive.capacity = capacity;
    return true;
}

// Adds a source path; its index, or -1 when there is no room.
static int32_t drive_add_source(const char *path) {
    if (!drive_make_room(drive.source_count))
        return -1;
    char *copy = strdup(path);
    if (!copy)
        return -1;
    drive.sources[drive.source_count] = copy;
    return (int32_t)drive.source_count++;
}

static bool drive_add_piece(uint64_t offset, uint64_t source_offset, uint64_t length, int32_t source) {
    if (length == 0)
        return true; // nothing to read there
    if (drive.piece_count == DRIVE_PIECES_LIMIT) {
        fprintf(stderr, "drive: the disc has more than %d files\n", (int)DRIVE_PIECES_LIMIT);
        return false;
    }
    if (!drive_make_room(drive.piece_count))
        return false;
    drive.pieces[drive.piece_count++] = {offset, source_offset, length, source, 0};
    return true;
}

// Sorts the pieces and checks invariant 4.
static bool drive_sort_pieces(void) {
    std::sort(drive.pieces, drive.pieces + drive.piece_count,
              [](const drive_piece &a, const drive_piece &b) { return a.offset < b.offset; });
    for (uint32_t i = 1; i < drive.piece_count; i++) {
        const drive_piece *before = &drive.pieces[i - 1];
        if (before->offset + before->length > drive.pieces[i].offset)
            return false;
    }
    return true;
}

// ---- reading ----

static bool drive_open_source(int32_t source) {
    if (drive.open_file && drive.open_source == source)
        return true;
    drive_close_source();
    int file = open(drive.sources[source], O_RDONLY | O_CLOEXEC);
    if (file < 0) {
        fprintf(stderr, "%s: %s\n", drive.sources[source], strerror(errno));
        return false;
    }
    drive.open_file = file + 1;
    drive.open_source = source;
    return true;
}

// Reads exactly; false on a host error (errno set) or when the file ends first (errno 0).
static bool drive_pread(int file, uint64_t at, uint64_t length, uint8_t *into) {
    uint64_t done = 0;
    while (done < length) {
        ssize_t got = pread(file, into + done, length - done, (off_t)(at + done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got == 0)
            errno = 0;
        if (got <= 0)
            return false;
        done += (uint64_t)got;
    }
    return true;
}

static bool drive_read_source(int32_t source, uint64_t at, uint64_t length, uint8_t *into) {
    if (!drive_open_source(source))
        return false;
    watch_before_write(into, length);
    if (drive_pread(drive.open_file - 1, at, length, into))
        return true;
    fprintf(stderr, "drive: can't read %s: %s\n", drive.sources[source], errno ? strerror(errno) : "it ends early");
    return false;
}

static void drive_fill_zeros(uint64_t offset, uint64_t length, uint8_t *into, bool report) {
    if (report && length >= DRIVE_ZERO_REPORT_BYTES)
        fprintf(stderr, "drive: read of %llx bytes at %llx is in no file (given as zeros)\n", (unsigned long long)length,
                (unsigned long long)offset);
    watch_before_write(into, length);
    memset(into, 0, length);
}

// The first piece that ends after the offset (piece_count when none does).
static uint32_t drive_first_piece_after(uint64_t offset) {
    uint32_t low = 0, high = drive.piece_count;
    while (low < high) {
        uint32_t middle = low + (high - low) / 2;
        const drive_piece *piece = &drive.pieces[middle];
        if (piece->offset + piece->length <= offset)
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

// Keeps invariant 4's promise: one search, then forward through the pieces and the gaps between them.
static bool drive_read_pieces(uint64_t offset, uint64_t length, uint8_t *into, bool report_gaps) {
    uint64_t end = offset + length;
    if (end < offset)
        return false;
    uint32_t index = drive_first_piece_after(offset);
    while (offset < end) {
        const drive_piece *piece = index < drive.piece_count ? &drive.pieces[index] : nullptr;
        if (!piece || piece->offset > offset) {
            uint64_t gap_end = piece && piece->offset < end ? piece->offset : end;
            drive_fill_zeros(offset, gap_end - offset, into, report_gaps);
            into += gap_end - offset;
            offset = gap_end;
            continue;
        }
        uint64_t inside = offset - piece->offset;
        uint64_t count = std::min(piece->length - inside, end - offset);
        if (!drive_read_source(piece->source, piece->source_offset + inside, count, into))
            return false;
        into += count;
        offset += count;
        index++;
    }
    return true;
}

int drive_read(uint64_t offset, uint64_t length, void *buffer) {
    if (drive.disc_log < 0) {
        const char *log = getenv("SKERRY_DISC_LOG");
        drive.disc_log = log && *log ? 1 : 0;
    }
    if (drive.disc_log)
        fprintf(stderr, "disc read %llx %x\n", (unsigned long long)offset, (unsigned)length);
    if (!drive.has_disc)
        return 0;
    if (length == 0)
        return 1;
    return drive_read_pieces(offset, length, (uint8_t *)buffer, true);
}

int drive_read_raw(uint64_t offset, uint64_t length, void *buffer) {
    if (!drive.has_disc || offset > DRIVE_RAW_BYTES || length > DRIVE_RAW_BYTES - offset)
        return 0;
    watch_before_write(buffer, length);
    memcpy(buffer, drive.raw + offset, length);
    return 1;
}

// ---- packed game files ----

// A packed file's header and entries, read and checked (invariant 1) before anything is kept.
struct drive_image {
    const char *path;
    int file;
    uint64_t size;
    uint32_t count;
    uint64_t table_at;
    uint8_t *entries;
};

static bool drive_range_is_inside(const drive_image *image, uint64_t offset, uint64_t length) {
    return offset <= image->size && length <= image->size - offset;
}

static bool drive_image_header(drive_image *image) {
    uint8_t header[DRIVE_IMAGE_HEADER_BYTES];
    if (!drive_pread(image->file, 0, sizeof header, header) || memcmp(header, DRIVE_IMAGE_MAGIC, 8) != 0)
        return false;
    uint32_t version = drive_le32(header + 8);
    if (version != DRIVE_IMAGE_VERSION) {
        fprintf(stderr, "drive: %s is a disc image of version %u, and this console reads version %d\n", image->path, version,
                (int)DRIVE_IMAGE_VERSION);
        return false;
    }
    image->count = drive_le32(header + 12);
    image->table_at = drive_le64(header + 16);
    if (image->count > DRIVE_PIECES_LIMIT) {
        fprintf(stderr, "drive: the disc has more than %d files\n", (int)DRIVE_PIECES_LIMIT);
        return false;
    }
    return drive_range_is_inside(image, image->table_at, (uint64_t)image->count * DRIVE_IMAGE_ENTRY_BYTES);
}

static bool drive_image_blob(const drive_image *image, const uint8_t *entry, drive_blob *blob) {
    uint64_t offset = drive_le64(entry + 16), size = drive_le64(entry + 24);
    if (!drive_range_is_inside(image, offset, size))
        return false;
    *blob = {offset, size, true};
    return true;
}

// Keeps one entry; false when it breaks invariant 1.
static bool drive_image_entry(const drive_image *image, const uint8_t *entry) {
    uint32_t type = drive_le32(entry);
    uint64_t partition_offset = drive_le64(entry + 8);
    drive_blob blob = {};
    if (type < DRIVE_ENTRY_PIECE || type > DRIVE_ENTRY_SHADERS || type == DRIVE_ENTRY_IGNORED)
        return true;
    if (!drive_image_blob(image, entry, &blob))
        return false;
    switch (type) {
    case DRIVE_ENTRY_PIECE:
        return partition_offset + blob.size >= partition_offset && drive_add_piece(partition_offset, blob.offset, blob.size, 0);
    case DRIVE_ENTRY_RAW: return true; // read once every entry is checked
    case DRIVE_ENTRY_TICKET: drive.ticket = blob; return true;
    case DRIVE_ENTRY_TMD: drive.tmd = blob; return true;
    case DRIVE_ENTRY_SHADERS: drive.shaders = blob; return blob.size <= DRIVE_SHADERS_LIMIT;
    default: break;
    }
    const char *name = (const char *)entry + 32;
    if (!memchr(name, 0, DRIVE_IMAGE_NAME_BYTES) || blob.size > DRIVE_NATIVE_LIMIT)
        return false;
    if (strcmp(name, drive_platform()) == 0 && !drive.native.present)
        drive.native = blob;
    return true;
}

// Copies the raw-area pieces into `raw`, each clipped to its 0x50000 bytes.
static bool drive_image_raw(const drive_image *image) {
    for (uint32_t i = 0; i < image->count; i++) {
        const uint8_t *entry = image->entries + (size_t)i * DRIVE_IMAGE_ENTRY_BYTES;
        uint64_t at = drive_le64(entry + 8), data = drive_le64(entry + 16), size = drive_le64(entry + 24);
        if (drive_le32(entry) != DRIVE_ENTRY_RAW || at >= DRIVE_RAW_BYTES)
            continue;
        uint64_t count = std::min<uint64_t>(size, DRIVE_RAW_BYTES - at);
        if (!drive_pread(image->file, data, count, drive.raw + at))
            return false;
    }
    return true;
}

static bool drive_image_read(drive_image *image) {
    if (!drive_image_header(image))
        return false;
    size_t table_bytes = (size_t)image->count * DRIVE_IMAGE_ENTRY_BYTES;
    image->entries = (uint8_t *)malloc(table_bytes + 1);
    if (!image->entries || !drive_pread(image->file, image->table_at, table_bytes, image->entries))
        return false;
    if (drive_add_source(image->path) != 0)
        return false;
    for (uint32_t i = 0; i < image->count; i++) {
        if (!drive_image_entry(image, image->entries + (size_t)i * DRIVE_IMAGE_ENTRY_BYTES))
            return false;
    }
    return drive_sort_pieces() && drive_image_raw(image);
}

static int drive_insert_image(const char *path) {
    drive_image image = {path, open(path, O_RDONLY | O_CLOEXEC), 0, 0, 0, nullptr};
    struct stat info;
    bool read = image.file >= 0 && fstat(image.file, &info) == 0;
    if (read) {
        image.size = (uint64_t)info.st_size;
        read = drive_image_read(&image);
    }
    free(image.entries);
    if (!read) {
        if (image.file >= 0)
            close(image.file);
        drive_eject();
        fprintf(stderr, "drive: %s isn't a readable disc image\n", path);
        return 0;
    }
    drive.open_file = image.file + 1; // the image is source 0: keep it open for the reads to come
    drive.open_source = 0;
    drive.is_image = true;
    drive.has_disc = true;
    return 1;
}

// ---- extracted folders ----

// Reads a whole small file; false when it is missing, not a file, or larger than the limit.
static bool drive_read_small(const std::string &path, uint64_t limit, uint8_t **data, uint64_t *size) {
    int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat info;
    if (file < 0 || fstat(file, &info) != 0 || !S_ISREG(info.st_mode) || (uint64_t)info.st_size > limit) {
        if (file >= 0)
            close(file);
        return false;
    }
    uint8_t *bytes = (uint8_t *)malloc((size_t)info.st_size + 1);
    bool ok = bytes && drive_pread(file, 0, (uint64_t)info.st_size, bytes);
    close(file);
    if (!ok) {
        free(bytes);
        return false;
    }
    *data = bytes;
    *size = (uint64_t)info.st_size;
    return true;
}

// Adds a host file at a partition offset; false when it is not a readable regular file.
static bool drive_add_file(const std::string &path, uint64_t offset, uint64_t most) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    int32_t source = drive_add_source(path.c_str());
    uint64_t length = std::min<uint64_t>((uint64_t)info.st_size, most);
    return source >= 0 && drive_add_piece(offset, 0, length, source);
}

static bool drive_exists(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

struct drive_folder {
    std::string system;  // the folder given: boot.bin, main.dol, fst.bin, ...
    std::string files;   // its sibling ../files
    std::string beside;  // its parent: ticket.bin, tmd.bin, disc/
    const uint8_t *header;
    bool wii;
};

static uint64_t drive_header_offset(const drive_folder *folder, uint32_t at) {
    uint64_t stored = read_be32(folder->header + at);
    return folder->wii ? stored << 2 : stored;
}

static bool drive_add_table_file(const fst_file *file, void *context) {
    const drive_folder *folder = (const drive_folder *)context;
    return drive_add_file(folder->files + "/" + file->path, file->offset, file->length);
}

// The system files and every file of the table, each only while the previous one was added.
static bool drive_add_folder_pieces(const drive_folder *folder, const uint8_t *table, uint64_t table_length) {
    const std::string &sys = folder->system;
    if (!drive_add_file(sys + "/boot.bin", 0, UINT64_MAX))
        return false;
    if (drive_exists(sys + "/bi2.bin") && !drive_add_file(sys + "/bi2.bin", DISC_BI2_AT, UINT64_MAX))
        return false;
    if (drive_exists(sys + "/apploader.img") && !drive_add_file(sys + "/apploader.img", DISC_APPLOADER_AT, UINT64_MAX))
        return false;
    if (!drive_add_file(sys + "/main.dol", drive_header_offset(folder, DISC_PROGRAM_AT), UINT64_MAX) ||
        !drive_add_file(sys + "/fst.bin", drive_header_offset(folder, DISC_FILE_TABLE_AT), UINT64_MAX))
        return false;
    char why[160];
    return fst_walk(table, table_length, folder->wii, drive_add_table_file, (void *)folder, why, sizeof why);
}

// `raw` from the header, then the optional header and region files beside the folder.
static void drive_folder_raw(const drive_folder *folder, const uint8_t *header, uint64_t header_length) {
    memcpy(drive.raw, header, std::min<uint64_t>(header_length, DISC_HEADER_BYTES));
    uint8_t *data = nullptr;
    uint64_t size = 0;
    if (drive_read_small(folder->beside + "/disc/header.bin", DRIVE_BOOT_LIMIT, &data, &size)) {
        memcpy(drive.raw, data, std::min<uint64_t>(size, DISC_HEADER_BYTES));
        free(data);
    }
    if (drive_read_small(folder->beside + "/disc/region.bin", DRIVE_BOOT_LIMIT, &data, &size)) {
        memcpy(drive.raw + DRIVE_REGION_AT, data, std::min<uint64_t>(size, DRIVE_REGION_BYTES));
        free(data);
    }
    drive.folder_ticket = strdup((folder->beside + "/ticket.bin").c_str());
    drive.folder_tmd = strdup((folder->beside + "/tmd.bin").c_str());
}

static int drive_insert_folder(const char *path) {
    drive_folder folder = {path, std::string(path) + "/../files", std::string(path) + "/..", nullptr, false};
    uint8_t *header = nullptr, *table = nullptr;
    uint64_t header_length = 0, table_length = 0;
    bool loaded = drive_read_small(folder.system + "/boot.bin", DRIVE_BOOT_LIMIT, &header, &header_length) &&
                  drive_read_small(folder.system + "/fst.bin", DRIVE_FILE_TABLE_LIMIT, &table, &table_length) &&
                  header_length >= DISC_HEADER_LEAST_BYTES && table_length >= 12;
    int result = 1;
    if (loaded && read_be32(header) != 0) {
        folder.header = header;
        folder.wii = read_be32(header + DISC_GAMECUBE_MAGIC_AT) != DISC_GAMECUBE_MAGIC;
        drive.is_gamecube = !folder.wii;
        loaded = drive_add_folder_pieces(&folder, table, table_length) && drive_sort_pieces();
        if (loaded) {
            drive_folder_raw(&folder, header, header_length);
            drive.has_disc = true;
        }
    }
    if (!loaded) {
        drive_eject();
        fprintf(stderr, "drive: %s isn't an extracted disc\n", path);
        result = 0;
    }
    free(header);
    free(table);
    return result;
}

// ---- insertion ----

// The partition table that describes one data partition, as the disc device expects to find it.
static void drive_make_partition_table(void) {
    write_be32(drive.raw + DRIVE_PARTITION_TABLE_AT, 1);
    write_be32(drive.raw + DRIVE_PARTITION_TABLE_AT + 4, DRIVE_PARTITION_ENTRY_AT >> 2);
    write_be32(drive.raw + DRIVE_PARTITION_ENTRY_AT, DRIVE_PARTITION_OFFSET_STORED);
    write_be32(drive.raw + DRIVE_PARTITION_ENTRY_AT + 4, 0);
    write_be32(drive.raw + DRIVE_TAIL_WORD_AT, DRIVE_TAIL_WORD);
}

// Learns the console from the disc and fills `raw`; false when the disc can't be read.
static bool drive_finish_insert(void) {
    if (drive.is_image) {
        uint8_t start[32];
        if (!drive_read_pieces(0, sizeof start, start, false))
            return false;
        drive.is_gamecube = read_be32(start + DISC_GAMECUBE_MAGIC_AT) == DISC_GAMECUBE_MAGIC;
    }
    if (drive.is_gamecube)
        return drive_read_pieces(0, DRIVE_RAW_BYTES, drive.raw, false);
    drive_make_partition_table();
    return true;
}

int drive_insert(const char *path) {
    drive_eject();
    struct stat info;
    if (stat(path, &info) != 0) {
        fprintf(stderr, "%s: %s\n", path, strerror(errno));
        return 0;
    }
    int result = S_ISDIR(info.st_mode) ? drive_insert_folder(path) : drive_insert_image(path);
    if (!drive.has_disc)
        return result;
    if (!drive_finish_insert()) {
        drive_eject();
        fprintf(stderr, S_ISDIR(info.st_mode) ? "drive: %s isn't an extracted disc\n" : "drive: %s isn't a readable disc image\n", path);
        return 0;
    }
    fprintf(stderr, "drive: %s, %s%d pieces\n", path, drive.is_gamecube ? "a GameCube disc, " : "", (int)drive.piece_count);
    return 1;
}

// ---- ticket, TMD, shaders, native code ----

static size_t drive_blob_read(const drive_blob *blob, void *buffer, size_t capacity) {
    if (!drive.has_disc || !blob->present)
        return 0;
    size_t count = (size_t)std::min<uint64_t>(blob->size, capacity);
    return drive_read_source(0, blob->offset, count, (uint8_t *)buffer) ? count : 0;
}

static size_t drive_folder_file(const char *path, void *buffer, size_t capacity) {
    if (!drive.has_disc || !path)
        return 0;
    int file = open(path, O_RDONLY | O_CLOEXEC);
    if (file < 0)
        return 0;
    watch_before_write(buffer, capacity);
    size_t done = 0;
    while (done < capacity) {
        ssize_t got = read(file, (uint8_t *)buffer + done, capacity - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        done += (size_t)got;
    }
    close(file);
    return done;
}

size_t drive_ticket(void *buffer, size_t capacity) {
    return drive.is_image ? drive_blob_read(&drive.ticket, buffer, capacity) : drive_folder_file(drive.folder_ticket, buffer, capacity);
}

size_t drive_tmd(void *buffer, size_t capacity) {
    return drive.is_image ? drive_blob_read(&drive.tmd, buffer, capacity) : drive_folder_file(drive.folder_tmd, buffer, capacity);
}

uint8_t *drive_shaders(size_t *size) {
    if (!drive.has_disc || !drive.is_image || !drive.shaders.present)
        return nullptr;
    uint8_t *data = (uint8_t *)malloc(drive.shaders.size + 1);
    if (!data || drive_blob_read(&drive.shaders, data, drive.shaders.size) != drive.shaders.size) {
        free(data);
        return nullptr;
    }
    *size = drive.shaders.size;
    return data;
}

static bool drive_make_folders(const char *folder) {
    std::string path = folder;
    for (size_t at = 1; at <= path.size(); at++) {
        if ((at == path.size() || path[at] == '/') && mkdir(path.substr(0, at).c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

int drive_native(const char *cache_folder, char *path_out, size_t capacity) {
    if (!drive.has_disc || !drive.is_image || !drive.native.present)
        return 0;
    uint8_t *bytes = (uint8_t *)malloc(drive.native.size + 1);
    if (!bytes || drive_blob_read(&drive.native, bytes, drive.native.size) != drive.native.size) {
        free(bytes);
        return 0;
    }
    char path[4096];
    int length = snprintf(path, sizeof path, "%s/%016llx.so", cache_folder, (unsigned long long)title_check(bytes, drive.native.size));
    bool named = length > 0 && (size_t)length < sizeof path && (size_t)length < capacity;
    struct stat info;
    bool cached = named && stat(path, &info) == 0 && S_ISREG(info.st_mode) && (uint64_t)info.st_size == drive.native.size;
    // Written through "<name>.partial" and renamed, so a cut-short write never leaves a file under the name.
    bool ok = cached || (named && drive_make_folders(cache_folder) &&
                         host_file_replace(path, ".partial", bytes, drive.native.size) == HOST_FILE_SAVED);
    if (!ok)
        fprintf(stderr, "drive: can't write the disc's native code to %s: %s\n", path, named ? strerror(errno) : "the path is too long");
    free(bytes);
    if (ok)
        snprintf(path_out, capacity, "%s", path);
    return ok;
}
