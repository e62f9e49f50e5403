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

// ---- es.cpp: titles, tickets and ES ----

// The version of an installed title, from its TMD in storage; false when the title isn't there.
[[nodiscard]] bool es_title_version(uint64_t title_id, uint16_t *version);

// ---- ios.cpp: the device table and request tracing ----

#define IOS_DEVICE_COUNT 20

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
