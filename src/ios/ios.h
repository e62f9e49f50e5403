// System services: IOS, the console's second processor, with its IPC interface and devices.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---- shared constants ----

// A device handler's two answers that never reach the game: it completes the request later itself,
// or the request is not modelled (the game gets -4 and a gap is reported).
#define IOS_ANSWER_HELD ((int32_t)0x80000001u)
#define IOS_ANSWER_NOT_MODELLED ((int32_t)0x80000002u)

// A request record in guest memory: 0x40 bytes, big-endian.
#define IOS_REQUEST_BYTES 0x40u

// Request commands (word 0 of a request record).
enum ios_command {
    IOS_OPEN = 1,
    IOS_CLOSE = 2,
    IOS_READ = 3,
    IOS_WRITE = 4,
    IOS_SEEK = 5,
    IOS_IOCTL = 6,
    IOS_IOCTLV = 7,
};

// ---- di.cpp: the disc device /dev/di ----

// Answers of the disc device (its own codes, not IOS errors).
#define DI_OK 1
#define DI_ERROR 2          // no disc, a failed read, a buffer outside guest RAM
#define DI_NO_BUFFER 32     // the output buffer is missing or too small (for the queries that say so)

void di_init(void);
void di_shutdown(void);
// The /dev/di entry of the device table: (command, request address) -> answer.
int32_t di_request(uint32_t command, uint32_t request);
// Reads `length` bytes of the game partition at `offset` into guest memory; DI_OK or DI_ERROR.
int32_t di_read_disc(uint64_t offset, uint32_t length, uint32_t address);
// Reads the area before the partition with the region adjustments; DI_OK or DI_ERROR.
int32_t di_read_unencrypted(uint64_t offset, uint32_t length, uint32_t address);

// ---- es.cpp: titles, tickets and ES ----

// ES answers: a malformed request (counts, sizes, buffers, handles) and a missing title or content.
#define ES_ERROR_INVALID (-1017)
#define ES_ERROR_NOT_FOUND (-106)
#define ES_CONTENT_HANDLES 16
#define ES_DEVICE_ID 0x0403AC68u
#define ES_DEVICE_CERT_BYTES 384u
#define ES_TITLE_LIST_LIMIT 1024u
#define ES_TICKETS_LIMIT 16u
#define ES_TITLE_BC 0x0000000100000100ull // the GameCube compatibility title

void es_init(void);
// Closes every content handle (tests; a title switch replaces the process).
void es_shutdown(void);
// The /dev/es entry of the device table: (command, request address) -> answer.
int32_t es_request(uint32_t command, uint32_t request);
// The version of an installed title, from its TMD in storage; false when the title isn't there.
[[nodiscard]] bool es_title_version(uint64_t title_id, uint16_t *version);
// Content handles in use (tests and bug reports).
uint32_t es_debug_open_handles(void);

// ---- opera.cpp: the browser's trusted authorities inside a channel's contents ----

// Offered a content that is a U8 archive (heap, `*size` bytes); true when it changed the archive
// (it may reallocate `*data`). This runtime has no authority to add: it never changes it.
bool opera_trust_add(uint8_t **data, uint64_t *size);

// ---- ticket.cpp: tickets and their views ----
// Exceptions to the prefix: none; ticket_ names the file.

#define TICKET_BYTES 676u
#define TICKET_VIEW_BYTES 216u
#define TICKET_VIEW_WORD_AT 444u
#define TICKET_VIEW_TAIL_AT 464u

// The number of tickets in a tickets file of `length` bytes, or -1 when it isn't a non-zero
// multiple of TICKET_BYTES.
int32_t ticket_count(uint64_t length);
// Writes the 216-byte view of one ticket.
void ticket_view(const uint8_t *ticket, uint8_t *out);

// ---- titles.cpp: the title store ----

// A content's NAND path: "/title/%08x/%08x/content/%08x.app" and the like, at most 63 characters.
#define TITLES_PATH_BYTES 64u
#define TITLES_MAP_LIMIT 0x100000u // the shared-content map is read whole into 1 MiB
#define TITLES_MAP_ENTRY_BYTES 28u

// Region numbers of the console, as discs and ES give them.
enum titles_region {
    TITLES_REGION_JAPAN = 0,
    TITLES_REGION_AMERICA = 1,
    TITLES_REGION_EUROPE = 2,
    TITLES_REGION_KOREA = 4,
};

struct tmd_content_record;

void titles_init(void);
void titles_shutdown(void);
// Reads a NAND file whole into `buffer`: its length, or -1 when it is in neither layer, can't be
// opened, is longer than `capacity` or can't be read whole.
int64_t titles_read_storage(const char *path, uint8_t *buffer, uint64_t capacity);
// The title's TMD: its length, or -1 when missing, too long or not valid.
int64_t titles_tmd(uint64_t title_id, uint8_t *buffer, uint64_t capacity);
// The title's tickets file: its length, or -1 when missing, too long or not whole tickets.
int64_t titles_tickets(uint64_t title_id, uint8_t *buffer, uint64_t capacity);
// Writes the content's NAND path into `out` (when there is one) and answers whether it exists in
// storage. A shared content is named by the shared-content map; one the map lacks is absent.
[[nodiscard]] bool titles_content_path(uint64_t title_id, const tmd_content_record *content, char *out, size_t capacity);
// Opens a NAND file for reading (saves layer first): a host descriptor, or -1.
int titles_open(const char *path);
// The installed titles (a folder with a TMD) and the owned ones (a tickets file): the number of
// title IDs written, sorted ascending, each once.
uint32_t titles_installed(uint64_t *list, uint32_t capacity);
uint32_t titles_owned(uint64_t *list, uint32_t capacity);
// The console's region from the region settings key "GAME"; false when it can't be read or is
// not one of JP, US, EU, KR.
[[nodiscard]] bool titles_console_region(uint32_t *out);
// The region named by a "GAME" value; false for any other text.
[[nodiscard]] bool titles_region_from_game(const char *value, uint32_t *out);
// Where the region settings are read from: a function that copies the value of a key of the
// region settings (false when it can't). Null: no region settings, so no region is known.
typedef bool (*titles_setting_reader)(const char *name, char *out, size_t capacity);
void titles_use_settings(titles_setting_reader reader);
// The folders behind NAND paths, saves layer first (null: that layer is absent).
void titles_use_folders(const char *saves, const char *storage);

// ---- tmd.cpp: title metadata ----

#define TMD_HEADER_AT 384u
#define TMD_IOS_AT 388u
#define TMD_TITLE_AT 396u
#define TMD_TITLE_VERSION_AT 476u
#define TMD_CONTENT_COUNT_AT 478u
#define TMD_CONTENTS_AT 484u
#define TMD_CONTENT_BYTES 36u
#define TMD_CONTENTS_LIMIT 512u
#define TMD_LARGEST_BYTES (TMD_CONTENTS_AT + TMD_CONTENT_BYTES * TMD_CONTENTS_LIMIT) // 18916
#define TMD_VIEW_HEADER_BYTES 88u
#define TMD_VIEW_FIXED_BYTES 92u
#define TMD_VIEW_CONTENT_BYTES 16u
#define TMD_CONTENT_SHARED 0x8000u
#define TMD_HASH_BYTES 20u

// One content record of a TMD, unpacked. `hash` points into the TMD.
struct tmd_content_record {
    uint32_t id;
    uint16_t index;
    uint16_t type; // TMD_CONTENT_SHARED marks a shared content
    uint64_t size;
    const uint8_t *hash;
};

// The TMD's content count n, or -1 when it is not valid: shorter than 484 bytes, n above 512, or
// shorter than its records.
int32_t tmd_check(const uint8_t *tmd, uint64_t length);
// Fields of a checked TMD.
uint64_t tmd_title(const uint8_t *tmd);
uint64_t tmd_ios(const uint8_t *tmd);
uint16_t tmd_title_version(const uint8_t *tmd);
// Record i (below the checked count).
tmd_content_record tmd_content(const uint8_t *tmd, uint32_t i);
// 92 + 16n, or 0 when the TMD is not valid.
uint32_t tmd_view_bytes(const uint8_t *tmd, uint64_t length);
// Writes the view; its size, or 0 (nothing written) when not valid or `capacity` is too small.
uint32_t tmd_view(const uint8_t *tmd, uint64_t length, uint8_t *out, uint64_t capacity);

// ---- u8.cpp: U8 archives ----

#define U8_MAGIC 0x55AA382Du
#define U8_PATH_BYTES 1024u

// One node as the walk reports it. `path` is the full path inside the archive ("a/b.bin"), valid
// during the visit; for a file, `offset` and `size` give its data, which lies inside the archive.
struct u8_node {
    const char *path;
    uint32_t index;
    bool is_folder;
    uint32_t offset;
    uint32_t size;
};

enum u8_walk_result {
    U8_WALK_DONE,      // every node was visited
    U8_WALK_STOPPED,   // the visitor answered false
    U8_WALK_MALFORMED, // the archive is not sound; nodes visited before were
};

typedef bool (*u8_visit)(const u8_node *node, void *context);

// True when the bytes begin with the U8 magic.
bool u8_is_archive(const uint8_t *bytes, uint64_t size);
// Visits every node after the root in order.
u8_walk_result u8_walk(const uint8_t *archive, uint64_t size, u8_visit visit, void *context);
