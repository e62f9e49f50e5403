// System services: IOS, the console's second processor, with its IPC interface and devices.
//
// Chief header of the IOS subsystem. The game talks to IOS through request records in guest memory
// (0x40 bytes, big-endian) that it hands over through the IPC registers; the runtime answers each
// through a device of the device table or a NAND file, and replies the way the console does. This
// header holds the answers every device shares (IOS error codes and the two answers that never
// reach the game), the request record's layout, the NAND storage records, the device table's and
// the storage's function tables, then one section per module.
//
// Threads: every device runs on the guest thread; nothing here takes a lock.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

// ---- shared constants ----

// Answers the game receives: a descriptor, a count or IOS_OK for success, or one of these errors
// of IOS itself and of its file system.
#define IOS_OK 0
enum ios_error {
    IOS_ERROR_ARGUMENT = -4,      // a bad argument or pointer; what requests nobody models answer
    IOS_ERROR_NO_DEVICE = -6,     // an unknown /dev/ path
    IOS_ERROR_INVALID = -101,     // a malformed argument or path, a wrong kind of object
    IOS_ERROR_ACCESS = -102,      // not opened for that, or the file can't be read
    IOS_ERROR_EXISTS = -105,
    IOS_ERROR_NOT_FOUND = -106,   // no such file; also a bad or exhausted descriptor
    IOS_ERROR_NO_SPACE = -108,    // the flash can't hold that much
    IOS_ERROR_NO_HANDLE = -109,
    IOS_ERROR_IO = -114,          // the flash didn't take the data
    IOS_ERROR_NOT_ALLOWED = -115,
};

// A device handler's two answers that never reach the game: it completes the request later itself,
// or the request is not modelled (the game gets -4 and a gap is reported).
#define IOS_ANSWER_HELD ((int32_t)0x80000001u)
#define IOS_ANSWER_NOT_MODELLED ((int32_t)0x80000002u)

// Request commands (word 0 of a request record; a reply keeps the command in word 8).
enum ios_command {
    IOS_OPEN = 1,
    IOS_CLOSE = 2,
    IOS_READ = 3,
    IOS_WRITE = 4,
    IOS_SEEK = 5,
    IOS_IOCTL = 6,
    IOS_IOCTLV = 7,
    IOS_REPLY = 8, // what a replied record holds in word 0
};

// A request record, and the words in it. The arguments depend on the command:
//   open:   path address, mode (low byte)      read/write: buffer, length
//   seek:   offset, whence                     ioctl: number, input, input length, output, output length
//   ioctlv: number, inputs, outputs, vector table (8 bytes a vector: address, length)
#define IOS_REQUEST_BYTES 0x40u
#define IOS_REQUEST_COMMAND 0x00u
#define IOS_REQUEST_RESULT 0x04u
#define IOS_REQUEST_DESCRIPTOR 0x08u // in a reply: the command that was at 0x00
#define IOS_REQUEST_ARG(n) (0x0Cu + 4u * (n))
#define IOS_VECTOR_BYTES 8u

// Descriptors the game may hold: 3 to 31.
#define IOS_FIRST_DESCRIPTOR 3
#define IOS_DESCRIPTORS 32

// NAND paths: "/" and components, at most 63 characters (64 bytes with the NUL in the game's buffers).
#define NAND_PATH_BYTES 64u
#define NAND_NAME_LIMIT 12u // longest name a new file or folder may have

// The console's flash: 31680 clusters of 16 KiB for the file system, 6143 inodes.
#define NAND_CLUSTER_BYTES 0x4000u
#define NAND_CLUSTERS 31680u
#define NAND_INODES 6143u

// ---- shared records ----

enum nand_kind {
    NAND_NONE = 0,
    NAND_FILE = 1,
    NAND_FOLDER = 2,
};

// A NAND path checked for host use: the same path without its leading "/", so that it names a
// place beneath a layer's folder ("" is the root), and where its last component starts.
struct nand_path {
    char relative[NAND_PATH_BYTES];
    uint32_t leaf_at; // offset of the last component in `relative`
};

// One host folder that NAND paths resolve beneath. `folder` is a descriptor of the folder itself
// (0 when the layer is absent; a layer never takes descriptors 0-2); every access goes through it,
// never through `host` as a string.
struct nand_layer {
    int folder;
    char host[4096];
};

// An ioctlv's number and vectors as its record gives them, inputs first.
#define IOS_VECTORS_LIMIT 8u

struct ios_vector {
    uint32_t address;
    uint32_t length;
};

struct ios_vectors {
    uint32_t number;
    uint32_t inputs;
    uint32_t outputs;
    ios_vector items[IOS_VECTORS_LIMIT];
};

// ---- function tables ----

// A device of the device table. `request` runs on the guest thread with the command and the
// request address: it reads its arguments from the record, writes its outputs to guest memory, and
// returns a result, IOS_ANSWER_HELD (then it must call ios_complete later, or never for requests
// that stay pending on the console too) or IOS_ANSWER_NOT_MODELLED. `closed` lets a device give up
// requests it holds when the game closes a descriptor on it.
typedef int32_t (*ios_request_handler)(uint32_t command, uint32_t request);
typedef void (*ios_close_handler)(int32_t reason);

struct ios_device {
    const char *path;
    bool prefix; // matches every path that begins with `path`
    ios_request_handler request;
    ios_close_handler closed;
};

// The host calls that make data durable. Storage writes go through one table so that tests can
// install one that fails (a full disk, a failing flush) and see that nothing is lost.
struct nand_host_ops {
    int (*open_at)(int folder, const char *name, int flags, mode_t mode);
    ssize_t (*write)(int file, const void *bytes, size_t length);
    int (*sync)(int file);
    int (*rename_at)(int folder, const char *from, const char *to);
};

extern const nand_host_ops nand_posix_ops;

// ---- aes.cpp: the AES engine /dev/aes ----

// The /dev/aes entry of the device table: ioctlv 0 copy, 2 encrypt, 3 decrypt (AES-128-CBC).
int32_t aes_request(uint32_t command, uint32_t request);

// ---- console_settings.cpp: the region settings (setting.txt) and the WiiConnect24 user ID ----
// Exceptions to the prefix: console_setting, wc24_request_user_id (names other parts call).

#define CONSOLE_SETTINGS_PATH "/title/00000001/00000002/data/setting.txt"
#define CONSOLE_SETTINGS_BYTES 256u

void console_settings_init(void);
void console_settings_shutdown(void);
// Writes the region file for a disc region letter (0: no disc) and sets IPL.E60 to match, unless
// the storage layer holds a console's own region file; logs what it made.
void console_settings_make(uint8_t region_letter);
// The value of one key ("AREA", "VIDEO", "GAME", ...); false when the file is missing or short, the
// key is absent or the value doesn't fit `size` with its NUL.
[[nodiscard]] bool console_setting(const char *name, char *out, size_t size);
// The file's first 256 bytes, still scrambled; false unless all 256 were read.
[[nodiscard]] bool console_settings_raw(uint8_t buffer[CONSOLE_SETTINGS_BYTES]);
// The scramble key (SKERRY_SETTING_KEY, read once; the console's own by default).
uint32_t console_settings_key(void);
// Scrambles or unscrambles in place: XOR with the key's low byte, the key rotating left a bit a byte.
void console_settings_scramble(uint8_t *data, size_t length, uint32_t key);
// The plain 256-byte text for a region letter; false when it can't be built.
[[nodiscard]] bool console_settings_text(uint8_t region_letter, uint8_t out[CONSOLE_SETTINGS_BYTES]);
// Looks a key up in plain settings text (also what the fuzz target drives).
[[nodiscard]] bool console_settings_lookup(const uint8_t *text, size_t length, const char *name, char *out, size_t size);

// The WiiConnect24 user-ID request. The reply: the result word, the 64-bit ID and the state word.
// Makes the ID when the settings file has none (writing the file and its backup): result 0, or
// 0xF0 when a write failed; WC24_ID_EXISTS or WC24_ID_NOT_MADE when the state word is already set;
// -1 when the region settings lack AREA or MODEL; 0xF0FFFFFF when the settings file can't be read.
#define WC24_USER_ID_REPLY_BYTES 16u
#define WC24_ID_EXISTS (-35)
#define WC24_ID_NOT_MADE (-36)
int32_t wc24_request_user_id(uint8_t reply[WC24_USER_ID_REPLY_BYTES]);
// The 48-bit ID this console makes for an area, a model and the settings file's counter, and the
// CRC-10 check of a 38-bit payload: the ID is (payload << 10 | check) XOR a fixed pattern.
uint64_t console_settings_user_id(const char *area, const char *model, uint32_t counter);
uint64_t console_settings_id_check(uint64_t fields);

// ---- di.cpp: the disc device /dev/di ----

// Answers of the disc device (its own codes, not IOS errors).
#define DI_OK 1
#define DI_ERROR 2          // no disc, a failed read, a buffer outside guest RAM
#define DI_NO_BUFFER 32     // the output buffer is missing or too small (for the queries that say so)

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

// ---- ios.cpp: the device table and request tracing ----

#define IOS_DEVICE_COUNT 20

// Reads an ioctlv record's number, counts and vector table; false when the table isn't in guest
// RAM or holds more than IOS_VECTORS_LIMIT vectors.
[[nodiscard]] bool ios_read_vectors(uint32_t request, ios_vectors *out);

void ios_init(void);
void ios_shutdown(void);
// The device a path opens: an exact match, or the SD entry for any path under "/dev/sdio/"; -1 when none.
int ios_find_device(const char *path);
const char *ios_device_name(int index);
// Calls device `index`'s handler with the command and the request address.
int32_t ios_device_request(int index, uint32_t command, uint32_t request);
// Tells device `index` that a descriptor on it was closed (reason: IOS_ERROR_NOT_FOUND).
void ios_device_closed(int index, int32_t reason);
// "open", "close", ... "ioctlv", or "?".
const char *ios_command_name(uint32_t command);
// Notes and prints one answered request under `name` (a device path or a NAND file's path):
// a gap note for not-modelled answers, a line the first time each (name, command, ioctl) is seen,
// and a stop when SKERRY_IOS_STRICT asks for one.
void ios_trace(const char *name, uint32_t command, uint32_t request, int32_t result);
// True when SKERRY_IOS_TRACE is "all": every request is printed, not only the first of its kind.
bool ios_trace_all(void);
// How many distinct (name, command, ioctl) kinds tracing remembers.
uint32_t ios_debug_remembered_count(void);

// ---- ipc.cpp: the IPC registers, requests, descriptors and replies ----
// Exception to the prefix: ios_complete, the name every device calls.

// Answers a request: writes the reply into the record and queues it for delivery to the game.
void ios_complete(uint32_t request, int32_t result);

void ipc_init(void);
void ipc_shutdown(void);
// Puts the IPC and Hollywood registers on the bus (hardware start, on a Wii).
void ipc_start(void);
// The IPC and Hollywood registers (0xCD000000 page and its 0xCD800000 mirror), 32 bits wide;
// true when the address is one of them.
[[nodiscard]] bool ipc_read(uint32_t address, uint32_t *out);
[[nodiscard]] bool ipc_write(uint32_t address, uint32_t value);
// From every interrupt poll: delivers the oldest queued reply once the game has taken the last one.
void ipc_update(void);
// Prints the IPC state line (control pipe and bug reports).
void ipc_describe(void);
// Replies queued and not yet delivered.
uint32_t ipc_debug_queued(void);

// ---- files.cpp: NAND storage: the two layers, the file cache and file descriptors ----
// Readable by other modules: files_saves, files_storage (written only by files.cpp).

extern nand_layer files_saves;   // the writable layer: every change lands here
extern nand_layer files_storage; // the read-only layer: an imported copy of a console's NAND, or absent

void files_init(void);
// Drops the cache without saving and closes the layers (tests; the process ends through files_save_all).
void files_shutdown(void);
// Opens the layers: the saves folder (SKERRY_SAVES, made when missing) and the storage folder (may be null).
void files_start(const char *storage);

// For IPC: a NAND file opened by path. Answers a handle 0-31 or an IOS error.
int32_t files_open(const char *path, uint32_t mode);
int32_t files_request(int32_t handle, uint32_t command, uint32_t request);
// Closes a handle; the file is written back when it changed. 0, or IOS_ERROR_IO when the write-back
// failed (the changes stay cached and are tried again at the next close and by files_save_all).
int32_t files_close(int32_t handle);
// The NAND path of an open handle ("" for a handle not in use).
const char *files_name(int32_t handle);

// For other parts. Paths are NAND paths; `out` receives a host path.
[[nodiscard]] bool files_find(const char *path, char *out, size_t capacity);
[[nodiscard]] bool files_save_path(const char *path, char *out, size_t capacity);
[[nodiscard]] bool files_storage_path(const char *path, char *out, size_t capacity);
// The kind of a NAND path as the game sees it (saves layer first) and, for a file, its size.
nand_kind files_kind(const char *path, uint64_t *size);
[[nodiscard]] bool files_make_parents(const char *path);
[[nodiscard]] bool files_write_whole(const char *path, const void *data, size_t length);
[[nodiscard]] bool files_remove_tree(const char *path);
// Writes every changed cached file; true when every one was saved.
[[nodiscard]] bool files_save_all(void);
void files_make_title_folders(uint64_t title_id);
// True while a handle has the NAND path open.
bool files_is_open(const char *path);
// For /dev/fs: changes that could not be saved yet and no handle holds follow their file when it is
// renamed, and go when it is deleted (so they never come back over a newer file).
void files_forget_unsaved(const char *path);
void files_rename_unsaved(const char *from, const char *to);

// Tests: a lower limit on a file's size than the whole flash (0 restores it).
void files_debug_limit(uint64_t bytes);

size_t files_system_setting(const char *name, void *buffer, size_t capacity);
int files_system_setting_set(const char *name, uint8_t value);
// The setting lookup itself, on a SYSCONF image in memory (also what the fuzz target drives).
size_t files_system_setting_from(const uint8_t *sysconf, size_t size, const char *name, void *buffer, size_t capacity);

// ---- fs.cpp: the file-system device /dev/fs ----

int32_t fs_request(uint32_t command, uint32_t request);

// ---- fs_attributes.cpp: owners and permissions, kept beside the saves ----

// The attributes of one NAND path. A path without a line has owner 0, group 0, permissions 3, 3, 3
// and attribute 0.
struct fs_attributes {
    uint32_t owner_id;
    uint16_t group_id;
    uint8_t attribute;
    uint8_t owner_permission;
    uint8_t group_permission;
    uint8_t other_permission;
};

fs_attributes fs_attributes_default(void);
bool fs_attributes_are_default(const fs_attributes *attributes);
fs_attributes fs_attributes_get(const char *path);
// Replaces the path's own line (or removes it when the attributes are the defaults).
[[nodiscard]] bool fs_attributes_set(const char *path, const fs_attributes *attributes);
// Drops the lines of the path and of everything below it.
[[nodiscard]] bool fs_attributes_drop(const char *path);
// Moves the lines of a path and everything below it to a new name, after dropping the new name's.
[[nodiscard]] bool fs_attributes_move(const char *from, const char *to);

// ---- nand.cpp: host folders behind NAND paths ----

// Checks a NAND path from the game: "/" or "/" followed by components separated by single "/",
// at most 63 characters, no empty component, no component that starts with "." (so ".", ".." and
// the storage's own files are unreachable) and no control characters. False when it isn't one.
[[nodiscard]] bool nand_path_parse(const char *path, nand_path *out);
const char *nand_path_leaf(const nand_path *path);
bool nand_path_is_root(const nand_path *path);

// Opens a layer's folder (making it and its parents first when asked). False with errno set.
[[nodiscard]] bool nand_layer_open(nand_layer *layer, const char *host, bool make);
void nand_layer_close(nand_layer *layer);
bool nand_layer_exists(const nand_layer *layer);

// Opens a place beneath the layer: the host never resolves it outside the folder, whatever the
// folder holds (symbolic links included). A descriptor, or -1 with errno set. Always close-on-exec.
int nand_open(const nand_layer *layer, const char *relative, int flags);
nand_kind nand_kind_of(const nand_layer *layer, const nand_path *path, uint64_t *size);
// Reads a whole file of at most `limit` bytes into a heap buffer (one spare byte); false with errno set.
[[nodiscard]] bool nand_read_whole(const nand_layer *layer, const char *relative, uint64_t limit, uint8_t **data,
                                   uint64_t *size);
// Makes every folder on the way to the path (the path itself too when `include_leaf`).
[[nodiscard]] bool nand_make_parents(const nand_layer *layer, const nand_path *path, bool include_leaf);
[[nodiscard]] bool nand_create_file(const nand_layer *layer, const nand_path *path);
// Writes a whole file atomically: a temporary file "." + name + ".part" beside it, flushed to the
// disk and renamed over the name. On failure the old file is untouched and the temporary file gone.
[[nodiscard]] bool nand_write_whole(const nand_layer *layer, const nand_path *path, const void *data, size_t length);
// The same for a file directly in the layer's folder, with its own temporary name.
[[nodiscard]] bool nand_replace(const nand_layer *layer, const char *name, const char *temporary, const void *data,
                                size_t length);
// Removes a file or a folder with everything in it, except names that begin with "." (those and the
// folders holding them stay). True when nothing was there or all of it went.
[[nodiscard]] bool nand_remove_tree(const nand_layer *layer, const nand_path *path);
[[nodiscard]] bool nand_rename(const nand_layer *layer, const nand_path *from, const nand_path *to);
// Calls `visit` for each name in a folder that does not begin with "."; stops early when it answers false.
typedef bool (*nand_visit)(const char *name, void *context);
[[nodiscard]] bool nand_list(const nand_layer *layer, const nand_path *path, nand_visit visit, void *context);
// Installs the host calls storage writes go through (tests install a failing table; null restores POSIX).
void nand_use_ops(const nand_host_ops *ops);
// Tests: resolve paths by walking them one component at a time, as hosts without openat2 do.
void nand_debug_force_walk(bool walk);

// ---- opera.cpp: the browser's trusted authorities inside a channel's contents ----

// Offered a content that is a U8 archive (heap, `*size` bytes); true when it changed the archive
// (it may reallocate `*data`). This runtime has no authority to add: it never changes it.
bool opera_trust_add(uint8_t **data, uint64_t *size);

// ---- sdio.cpp: the SD slot, always empty ----

void sdio_init(void);
void sdio_shutdown(void);
// The /dev/sdio/ entry of the device table.
int32_t sdio_request(uint32_t command, uint32_t request);

// ---- sha.cpp: the SHA-1 engine /dev/sha ----

// The /dev/sha entry of the device table: ioctlv 0 init, 1 update, 2 final over the guest's context.
int32_t sha_request(uint32_t command, uint32_t request);

// ---- stm.cpp: state transitions, /dev/stm/immediate and /dev/stm/eventhook ----
// Threads: stm_listening from any thread; everything else on the guest thread.

void stm_init(void);
void stm_shutdown(void);
int32_t stm_immediate(uint32_t command, uint32_t request);
int32_t stm_event_hook(uint32_t command, uint32_t request);
void stm_event_hook_closed(int32_t reason);
// Button presses, handed over by the hardware layer: answer a pending event hook, if any.
void stm_reset_button(void);
void stm_power_button(void);
// True while the game has an event hook pending.
bool stm_listening(void);

// ---- system_files.cpp: the files the Wii Menu makes when a console first starts ----

#define SYSTEM_FILES_COUNT 11u
#define SYSTEM_FILES_WC24_SETTINGS "/shared2/wc24/nwc24msg.cfg"
#define SYSTEM_FILES_WC24_BACKUP "/shared2/wc24/nwc24msg.cbk"
#define SYSTEM_FILES_WC24_SETTINGS_BYTES 1024u

// Makes every missing file in the saves layer and empties the NAND's /tmp (nothing with
// SKERRY_NO_SYSTEM_FILES set). Logs each file made or not made.
void system_files_make(void);
// File `index`'s NAND path ("" past the end), and its fresh contents (heap; the caller frees; null
// when out of memory or past the end).
const char *system_files_path(uint32_t index);
uint8_t *system_files_build(uint32_t index, uint32_t *size);
// The WiiConnect24 settings: fresh contents, and the closing sum written again after a change.
void system_files_fill_wc24_settings(uint8_t *data, uint32_t size);
void system_files_seal_wc24_settings(uint8_t *data, uint32_t size);
// The checksum of an 11-byte FAT short name that its long-name entries carry.
uint8_t system_files_long_name_checksum(const uint8_t short_name[11]);
// CRC-16, polynomial 0x1021, initial value 0, most significant bit first.
uint16_t system_files_crc16(const uint8_t *data, size_t length);
// Tests: whether the saves folder, every link resolved, is the host's root (then /tmp is left alone).
bool system_files_debug_saves_are_root(void);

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

// Reads exactly `length` bytes from the start of an open file (retrying short reads); false on an
// error or an early end.
[[nodiscard]] bool titles_read_exactly(int file, uint8_t *buffer, uint64_t length);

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
uint16_t tmd_title_version(const uint8_t *tmd);
// Exported for title libraries and tools: the IOS title a TMD names.
extern "C" {
uint64_t tmd_ios(const uint8_t *tmd);
}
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
