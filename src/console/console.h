// Disc and console: the disc drive with its packed game files and extracted folders, and console mode.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct boot_record;

// ---- shared constants ----

// Packed game file: a little-endian header, a table of 64-byte entries, and their data.
#define DRIVE_IMAGE_MAGIC "SKERDISC"
#define DRIVE_IMAGE_VERSION 1u
#define DRIVE_IMAGE_HEADER_BYTES 64u
#define DRIVE_IMAGE_ENTRY_BYTES 64u
#define DRIVE_IMAGE_NAME_BYTES 32u
#define DRIVE_PIECES_LIMIT 0x4000u
#define DRIVE_RAW_BYTES 0x50000u
#define DRIVE_SHADERS_LIMIT (64u << 20)
#define DRIVE_PLATFORM "linux-x86_64" // the platform name of this build's title libraries

enum drive_entry_type {
    DRIVE_ENTRY_PIECE = 1,   // a piece of the game partition
    DRIVE_ENTRY_RAW = 2,     // a piece of the unencrypted area before the partition
    DRIVE_ENTRY_TICKET = 3,
    DRIVE_ENTRY_TMD = 4,
    DRIVE_ENTRY_IGNORED = 5,
    DRIVE_ENTRY_NATIVE = 6,  // the title library for the platform named in the entry
    DRIVE_ENTRY_SHADERS = 7, // prebuilt shaders
};

// Disc header words (big-endian): the program, the file table and its length; on a Wii disc they
// are stored divided by 4.
#define DISC_HEADER_BYTES 0x440u
#define DISC_HEADER_LEAST_BYTES 0x428u // enough to hold the words below
#define DISC_PROGRAM_AT 0x420u
#define DISC_FILE_TABLE_AT 0x424u
#define DISC_FILE_TABLE_LENGTH_AT 0x428u
#define DISC_GAMECUBE_MAGIC_AT 0x1Cu
#define DISC_GAMECUBE_MAGIC 0xC2339F3Du
#define DISC_WII_MAGIC_AT 0x18u
#define DISC_WII_MAGIC 0x5D1C9EA3u
#define DISC_BI2_AT 0x440u
#define DISC_APPLOADER_AT 0x2440u

// ---- drive.cpp: the disc drive ----

void drive_init(void);
void drive_shutdown(void);
// 1 when the path was understood (a disc in, or a folder that holds no disc), 0 with one message.
int drive_insert(const char *path);
void drive_eject(void);
// Reads partition offsets; gaps between pieces read as zeros. 0 with no disc or a host read error.
int drive_read(uint64_t offset, uint64_t length, void *buffer);
// Reads the 0x50000-byte area before the partition; 0 when the range leaves it or no disc is in.
int drive_read_raw(uint64_t offset, uint64_t length, void *buffer);
size_t drive_ticket(void *buffer, size_t capacity);
size_t drive_tmd(void *buffer, size_t capacity);
// Unpacks the disc's title library for this platform into the cache folder; 1 with its path.
int drive_native(const char *cache_folder, char *path_out, size_t capacity);
// The prebuilt shaders (heap; the caller frees), or null.
uint8_t *drive_shaders(size_t *size);
int drive_has_disc(void);
int drive_is_gamecube(void);
const char *drive_platform(void);
// The number of partition pieces of the disc in the drive (tests).
uint32_t drive_piece_count(void);

// ---- fst.cpp: the disc's file table ----

// A file of the table as the walk reports it: its path below the files folder ("a/b.bin"), where it
// lies on the disc and how long it is.
struct fst_file {
    const char *path;
    uint64_t offset;
    uint32_t length;
};

typedef bool (*fst_visit)(const fst_file *file, void *context);

// Walks every file of a file table; offsets are shifted left by 2 on a Wii disc. False when the
// table is malformed (counts, name offsets, folder ends, names that could leave the files folder)
// or when `visit` answers false; the reason goes to `why`.
[[nodiscard]] bool fst_walk(const uint8_t *table, uint64_t length, bool wii, fst_visit visit, void *context, char *why,
                            size_t why_capacity);

// ---- console.cpp: console mode and title switching ----

void console_start(const char *program, const char *folder, uint64_t title_id, boot_record *boot);
void console_hand_over(uint32_t address);
// Takes the disc out of the drive now (the console's eject button or an eject request).
void console_eject(void);
// A launch request from the running software (ES): restarts the process for the title when console
// mode can; otherwise it reports why not and returns.
void console_launch(uint64_t title_id);
