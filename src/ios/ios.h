// System services: IOS, the console's second processor, with its IPC interface and devices.
//
// Chief header of the IOS subsystem. The game talks to IOS through request records in guest memory
// (0x40 bytes, big-endian) that it hands over through the IPC registers; the runtime answers each
// through a device of the device table or a NAND file, and replies the way the console does.
#pragma once

#include <stdint.h>

// ---- shared constants ----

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

// Answers the game receives. Non-negative results are successes (a descriptor, a count, 0).
#define IOS_OK 0
enum ios_error {
    IOS_ERROR_ARGUMENT = -4,    // IOS itself: a bad argument or pointer; what unmodelled requests answer
    IOS_ERROR_NO_DEVICE = -6,   // IOS itself: an unknown /dev/ path
    IOS_ERROR_INVALID = -101,   // the file system: a malformed argument or path
    IOS_ERROR_NOT_FOUND = -106, // no such file; also a bad or exhausted descriptor
};

// A device handler's two answers that never reach the game: it completes the request later itself
// (through ios_complete), or the request is not modelled (the game gets IOS_ERROR_ARGUMENT and a
// gap note is left).
#define IOS_ANSWER_HELD ((int32_t)0x80000001u)
#define IOS_ANSWER_NOT_MODELLED ((int32_t)0x80000002u)

// Descriptors the game may hold: 3 to 31.
#define IOS_FIRST_DESCRIPTOR 3
#define IOS_DESCRIPTORS 32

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
    bool prefix;                 // matches every path that begins with `path`
    ios_request_handler request;
    ios_close_handler closed;
};

// The NAND file layer behind descriptors opened by path. Handles are 0 to 31; `open` answers a
// handle or a negative IOS error.
struct ipc_file_layer {
    int32_t (*open)(const char *path, uint32_t mode);
    int32_t (*request)(int32_t handle, uint32_t command, uint32_t request);
    void (*close)(int32_t handle);
    const char *(*name)(int32_t handle);
};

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
// Chooses the NAND file layer (start-up); the default has no storage, so no NAND path exists.
void ipc_use_files(const ipc_file_layer *layer);
extern const ipc_file_layer ipc_no_files;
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
