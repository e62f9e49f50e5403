// ES, the IOS service of titles and tickets: the /dev/es device.
//
// Games and system software ask ES for the running title's ID, for installed and owned titles, for
// TMD and ticket views, for a title's data folder, for the device's identity, and read their
// contents through content handles. Everything is answered from the title store (titles.cpp);
// nothing is verified cryptographically and nothing is decrypted.
//
// Every request is an ioctlv. Its record holds the ioctl number (+12), the numbers of inputs (+16)
// and outputs (+20) and the vector table (+24): 8 bytes per vector {buffer address, length},
// inputs first. Addresses are physical and are used with 0x80000000 added. A request is looked up
// in three tables of {ioctl, inputs, outputs, handler}; its counts must match exactly.
//
// Answers: 0 or a count or handle on success, ES_ERROR_INVALID (-1017) for a malformed request
// (counts, short or zero buffers, buffers outside guest RAM, bad handles, bad seeks, no free
// handle), ES_ERROR_NOT_FOUND (-106) for a missing or malformed TMD, a content the TMD doesn't list
// or a content file that isn't in storage. Other commands and unknown ioctls are not modelled.
//
// Invariants:
//   1. Every guest buffer is used only after es_buffer has checked that the whole vector, as the
//      game declared it, lies in one guest RAM region; sizes derived from guest counts
//      (N x wanted) are computed in 64 bits, so no count can wrap a check.
//   2. A content handle is in use exactly when `in_use` is set; then either `file` is an open
//      descriptor or `memory` holds the content (never both), and position <= size <= INT32_MAX,
//      so every answer that is a position or a count stays non-negative.
//   3. Content data is announced to the write watch before it is written into guest memory.
//
// Content handles (the lowest free one of ES_CONTENT_HANDLES is taken):
//   free --open_own_content / open_title_content--> open (a file, or a changed memory copy)
//   open --read_content / seek_content--> open (position moves)
//   open --close_content--> free
// Handles stay open until the game closes them; a title switch replaces the process.
//
// Threads: the guest thread, inside IOS request execution. Nothing is locked.
#include "ios/ios.h"

#include "console/console.h"
#include "runtime/runtime.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#define ES_VECTOR_BYTES 8u
#define ES_PHYSICAL_BASE 0x80000000u
#define ES_TITLE_DIR_BYTES 30u
#define ES_TITLE_ID_BYTES 8u
#define ES_WORD_BYTES 4u
#define ES_CERT_ISSUER_AT 0x080u
#define ES_CERT_KEY_TYPE_AT 0x0C0u
#define ES_CERT_NAME_AT 0x0C4u
#define ES_CERT_KEY_AT 0x108u
#define ES_CERT_KEY_BYTES 60u
#define ES_CERT_SIGNATURE_TYPE 0x00010002u
#define ES_CERT_KEY_TYPE 2u

// One request as the record gives it. `table` is the vector table's guest address (0: none).
struct es_call {
    uint32_t ioctl;
    uint32_t inputs;
    uint32_t outputs;
    uint32_t table;
};

typedef int32_t (*es_handler)(const es_call *call);

struct es_request_entry {
    uint32_t ioctl;
    uint32_t inputs;
    uint32_t outputs;
    es_handler handler; // null ends a table
};

struct es_handle {
    bool in_use;
    int file;        // -1 when the content is read from `memory`
    uint8_t *memory; // a changed copy of the content, or null
    uint32_t size;
    uint32_t position;
};

struct es_state {
    // Open contents (invariant 2); live for the process.
    es_handle handles[ES_CONTENT_HANDLES];
    // Fixed buffers, reused by every request.
    uint8_t tmd[TMD_LARGEST_BYTES];      // for requests that load a TMD
    uint8_t open_tmd[TMD_LARGEST_BYTES]; // for content opening
    uint8_t tickets[ES_TICKETS_LIMIT * TICKET_BYTES];
    uint8_t disc_ticket[TICKET_BYTES];
    uint64_t titles[ES_TITLE_LIST_LIMIT];
};

static constinit es_state es = {};

void es_init(void) { es_shutdown(); }

void es_shutdown(void) {
    for (es_handle &handle : es.handles) {
        if (handle.in_use && handle.file >= 0)
            close(handle.file);
        free(handle.memory);
        handle = {.in_use = false, .file = -1, .memory = nullptr, .size = 0, .position = 0};
    }
}

uint32_t es_debug_open_handles(void) {
    uint32_t count = 0;
    for (const es_handle &handle : es.handles)
        count += handle.in_use;
    return count;
}

static uint64_t es_running_title(void) { return title ? (uint64_t)title->title_high << 32 | title->title_low : 0; }

// ---- vectors and buffers ----

static uint32_t es_guest_address(uint32_t physical) { return physical + ES_PHYSICAL_BASE; }

// Vector i's buffer address (physical, as the game wrote it) and length; false when it doesn't exist.
static bool es_vector(const es_call *call, uint32_t i, uint32_t *address, uint32_t *length) {
    if (!call->table || i >= call->inputs + call->outputs)
        return false;
    *address = guest_read32(call->table + ES_VECTOR_BYTES * i);
    *length = guest_read32(call->table + ES_VECTOR_BYTES * i + 4);
    return true;
}

enum es_buffer_state {
    ES_BUFFER_ABSENT, // no such vector, shorter than asked, or a zero address
    ES_BUFFER_BAD,    // the declared buffer doesn't lie in guest RAM
    ES_BUFFER_USABLE,
};

// Vector i as a buffer of at least `bytes` bytes (invariant 1); its guest address when usable.
static es_buffer_state es_buffer_find(const es_call *call, uint32_t i, uint64_t bytes, uint32_t *address) {
    uint32_t physical, length;
    if (!es_vector(call, i, &physical, &length) || length < bytes || physical == 0)
        return ES_BUFFER_ABSENT;
    if (!guest_range_is_ram(es_guest_address(physical), length))
        return ES_BUFFER_BAD;
    *address = es_guest_address(physical);
    return ES_BUFFER_USABLE;
}

// The usable buffer of vector i, or 0.
static uint32_t es_buffer(const es_call *call, uint32_t i, uint64_t bytes) {
    uint32_t address = 0;
    return es_buffer_find(call, i, bytes, &address) == ES_BUFFER_USABLE ? address : 0;
}

static uint32_t es_input(const es_call *call, uint32_t i, uint64_t bytes) { return es_buffer(call, i, bytes); }

static uint32_t es_output(const es_call *call, uint32_t i, uint64_t bytes) {
    return es_buffer(call, call->inputs + i, bytes);
}

// The length the game declared for output i (0 when it doesn't exist).
static uint32_t es_output_length(const es_call *call, uint32_t i) {
    uint32_t address, length;
    return es_vector(call, call->inputs + i, &address, &length) ? length : 0;
}

// The title ID in input i; false when the input doesn't hold 8 usable bytes.
static bool es_input_title(const es_call *call, uint32_t i, uint64_t *title_id) {
    uint32_t address = es_input(call, i, ES_TITLE_ID_BYTES);
    if (!address)
        return false;
    *title_id = guest_read64(address);
    return true;
}

// The number wanted in input i: 0 when the input doesn't hold 4 bytes at a non-zero address;
// false when it names a buffer outside guest RAM.
static bool es_input_wanted(const es_call *call, uint32_t i, uint32_t *wanted) {
    uint32_t address = 0;
    es_buffer_state state = es_buffer_find(call, i, ES_WORD_BYTES, &address);
    if (state == ES_BUFFER_BAD)
        return false;
    *wanted = state == ES_BUFFER_USABLE ? guest_read32(address) : 0;
    return true;
}

// Output 0 for `wanted` items of `item_bytes` each, the size in 64 bits (invariant 1). 0 when it is
// too small, zero or outside guest RAM.
static uint32_t es_output_for(const es_call *call, uint32_t wanted, uint32_t item_bytes) {
    return es_output(call, 0, (uint64_t)wanted * item_bytes);
}

static int32_t es_write_word(const es_call *call, uint32_t value) {
    uint32_t address = es_output(call, 0, ES_WORD_BYTES);
    if (!address)
        return ES_ERROR_INVALID;
    guest_write32(address, value);
    return 0;
}

// ---- device identity and the running title ----

static int32_t es_get_device_id(const es_call *call) { return es_write_word(call, ES_DEVICE_ID); }

static void es_make_device_cert(uint8_t *cert) {
    memset(cert, 0, ES_DEVICE_CERT_BYTES);
    write_be32(cert, ES_CERT_SIGNATURE_TYPE);
    snprintf((char *)cert + ES_CERT_ISSUER_AT, 64, "Root-CA00000001-MS00000002");
    write_be32(cert + ES_CERT_KEY_TYPE_AT, ES_CERT_KEY_TYPE);
    snprintf((char *)cert + ES_CERT_NAME_AT, 64, "NG%08x", ES_DEVICE_ID);
    // No key is ever used: the public key is a fixed pattern with no zero byte.
    for (uint32_t i = 0; i < ES_CERT_KEY_BYTES; i++)
        cert[ES_CERT_KEY_AT + i] = (uint8_t)(0x40 + i);
}

static int32_t es_get_device_cert(const es_call *call) {
    uint32_t address = es_output(call, 0, ES_DEVICE_CERT_BYTES);
    if (!address)
        return ES_ERROR_INVALID;
    es_make_device_cert(guest_host(address));
    return 0;
}

static int32_t es_get_title_id(const es_call *call) {
    uint32_t address = es_output(call, 0, ES_TITLE_ID_BYTES);
    if (!address)
        return ES_ERROR_INVALID;
    guest_write64(address, es_running_title());
    return 0;
}

static int32_t es_get_title_dir(const es_call *call) {
    uint64_t title_id;
    uint32_t address = es_output(call, 0, ES_TITLE_DIR_BYTES);
    if (!es_input_title(call, 0, &title_id) || !address)
        return ES_ERROR_INVALID;
    char path[ES_TITLE_DIR_BYTES + 1];
    snprintf(path, sizeof path, "/title/%08x/%08x/data", (uint32_t)(title_id >> 32), (uint32_t)title_id);
    memcpy(guest_host(address), path, ES_TITLE_DIR_BYTES); // with its terminating zero
    return 0;
}

static int32_t es_set_uid(const es_call *call) {
    return es_input(call, 0, ES_TITLE_ID_BYTES) ? 0 : ES_ERROR_INVALID;
}

static int32_t es_check_korea_region(const es_call *call) {
    (void)call;
    return ES_ERROR_INVALID; // this console is never a Korean one
}

// ---- launching ----

// Console mode restarts the process for the title; when it can't, the request comes back here.
static int32_t es_launch_title(const es_call *call) {
    uint64_t title_id;
    if (es_input_title(call, 0, &title_id))
        console_launch(title_id);
    return ES_ERROR_INVALID;
}

static int32_t es_launch_bc(const es_call *call) {
    (void)call;
    console_launch(ES_TITLE_BC);
    return ES_ERROR_INVALID;
}

// ---- title lists ----

static int32_t es_write_titles(const es_call *call, uint32_t count) {
    uint32_t wanted;
    if (!es_input_wanted(call, 0, &wanted))
        return ES_ERROR_INVALID;
    if (wanted == 0)
        return 0;
    uint32_t address = es_output_for(call, wanted, ES_TITLE_ID_BYTES);
    if (!address)
        return ES_ERROR_INVALID;
    for (uint32_t i = 0; i < count && i < wanted; i++)
        guest_write64(address + ES_TITLE_ID_BYTES * i, es.titles[i]);
    return 0;
}

static int32_t es_get_owned_title_count(const es_call *call) {
    return es_write_word(call, titles_owned(es.titles, ES_TITLE_LIST_LIMIT));
}

static int32_t es_get_owned_titles(const es_call *call) {
    return es_write_titles(call, titles_owned(es.titles, ES_TITLE_LIST_LIMIT));
}

static int32_t es_get_title_count(const es_call *call) {
    return es_write_word(call, titles_installed(es.titles, ES_TITLE_LIST_LIMIT));
}

static int32_t es_get_titles(const es_call *call) {
    return es_write_titles(call, titles_installed(es.titles, ES_TITLE_LIST_LIMIT));
}

// ---- TMDs and their contents ----

// Loads the TMD of the title in input 0 into es.tmd: its length, ES_ERROR_INVALID for a bad input,
// ES_ERROR_NOT_FOUND for a missing or malformed TMD.
static int64_t es_load_tmd(const es_call *call) {
    uint64_t title_id;
    if (!es_input_title(call, 0, &title_id))
        return ES_ERROR_INVALID;
    int64_t length = titles_tmd(title_id, es.tmd, sizeof es.tmd);
    return length < 0 ? ES_ERROR_NOT_FOUND : length;
}

// The IDs of the TMD's contents that are in storage, in TMD order, at most `limit` of them written
// to `out` (when not null); the number present.
static uint32_t es_present_contents(const uint8_t *tmd, uint64_t length, uint32_t *out, uint32_t limit) {
    int32_t count = tmd_check(tmd, length);
    uint64_t title_id = tmd_title(tmd);
    uint32_t present = 0;
    for (int32_t i = 0; i < count; i++) {
        tmd_content_record content = tmd_content(tmd, (uint32_t)i);
        char path[TITLES_PATH_BYTES];
        if (!titles_content_path(title_id, &content, path, sizeof path))
            continue;
        if (out && present < limit)
            out[present] = content.id;
        present++;
    }
    return present;
}

// Writes the present content IDs of a TMD to output 0, for the number wanted in input 1.
static int32_t es_write_contents(const es_call *call, const uint8_t *tmd, uint64_t length) {
    uint32_t wanted;
    if (!es_input_wanted(call, 1, &wanted))
        return ES_ERROR_INVALID;
    if (wanted == 0)
        return 0;
    uint32_t address = es_output_for(call, wanted, ES_WORD_BYTES);
    if (!address)
        return ES_ERROR_INVALID;
    uint32_t ids[TMD_CONTENTS_LIMIT];
    uint32_t present = es_present_contents(tmd, length, ids, TMD_CONTENTS_LIMIT);
    for (uint32_t i = 0; i < present && i < wanted; i++)
        guest_write32(address + ES_WORD_BYTES * i, ids[i]);
    return 0;
}

static int32_t es_get_title_contents_count(const es_call *call) {
    int64_t length = es_load_tmd(call);
    if (length < 0)
        return (int32_t)length;
    return es_write_word(call, es_present_contents(es.tmd, (uint64_t)length, nullptr, 0));
}

static int32_t es_get_title_contents(const es_call *call) {
    int64_t length = es_load_tmd(call);
    if (length < 0)
        return (int32_t)length;
    return es_write_contents(call, es.tmd, (uint64_t)length);
}

static int32_t es_get_tmd_view_size(const es_call *call) {
    int64_t length = es_load_tmd(call);
    if (length < 0)
        return (int32_t)length;
    return es_write_word(call, tmd_view_bytes(es.tmd, (uint64_t)length));
}

static int32_t es_get_tmd_views(const es_call *call) {
    int64_t length = es_load_tmd(call);
    if (length < 0)
        return (int32_t)length;
    uint32_t bytes = tmd_view_bytes(es.tmd, (uint64_t)length);
    uint32_t address = es_output(call, 0, bytes);
    if (!address)
        return ES_ERROR_INVALID;
    (void)tmd_view(es.tmd, (uint64_t)length, guest_host(address), bytes);
    return 0;
}

// The TMD the game passes in input 0 (the whole vector); null when the buffer is unusable or the
// TMD not valid.
static const uint8_t *es_input_tmd(const es_call *call, uint32_t *length) {
    uint32_t physical;
    if (!es_vector(call, 0, &physical, length))
        return nullptr;
    uint32_t address = es_input(call, 0, *length);
    if (!address || tmd_check(guest_host(address), *length) < 0)
        return nullptr;
    return guest_host(address);
}

static int32_t es_get_stored_content_count(const es_call *call) {
    uint32_t length;
    const uint8_t *tmd = es_input_tmd(call, &length);
    if (!tmd)
        return ES_ERROR_INVALID;
    return es_write_word(call, es_present_contents(tmd, length, nullptr, 0));
}

static int32_t es_get_stored_contents(const es_call *call) {
    uint32_t length;
    const uint8_t *tmd = es_input_tmd(call, &length);
    if (!tmd)
        return ES_ERROR_INVALID;
    return es_write_contents(call, tmd, length);
}

static int32_t es_get_stored_tmd_size(const es_call *call) {
    int64_t length = es_load_tmd(call);
    if (length < 0)
        return (int32_t)length;
    return es_write_word(call, (uint32_t)length);
}

static int32_t es_get_stored_tmd(const es_call *call) {
    int64_t length = es_load_tmd(call);
    if (length < 0)
        return (int32_t)length;
    uint32_t address = es_output(call, 0, (uint64_t)length);
    if (!address)
        return ES_ERROR_INVALID;
    memcpy(guest_host(address), es.tmd, (size_t)length);
    return 0;
}

static int32_t es_get_consumption(const es_call *call) {
    uint32_t address = es_output(call, 1, ES_WORD_BYTES);
    if (!address)
        return ES_ERROR_INVALID;
    guest_write32(address, 0); // no consumption records: nothing here is rented
    return 0;
}

// ---- tickets ----

// Loads the tickets of the title in input 0: their number (0 when the file is missing or not
// valid), or ES_ERROR_INVALID for a bad input.
static int32_t es_load_tickets(const es_call *call) {
    uint64_t title_id;
    if (!es_input_title(call, 0, &title_id))
        return ES_ERROR_INVALID;
    int64_t length = titles_tickets(title_id, es.tickets, sizeof es.tickets);
    return length < 0 ? 0 : ticket_count((uint64_t)length);
}

static int32_t es_get_view_count(const es_call *call) {
    int32_t count = es_load_tickets(call);
    return count < 0 ? count : es_write_word(call, (uint32_t)count);
}

static int32_t es_get_views(const es_call *call) {
    int32_t count = es_load_tickets(call);
    uint32_t wanted;
    if (count < 0 || !es_input_wanted(call, 1, &wanted))
        return ES_ERROR_INVALID;
    if (wanted == 0)
        return 0;
    uint32_t address = es_output_for(call, wanted, TICKET_VIEW_BYTES);
    if (!address)
        return ES_ERROR_INVALID;
    for (uint32_t i = 0; i < (uint32_t)count && i < wanted; i++)
        ticket_view(es.tickets + TICKET_BYTES * i, guest_host(address + TICKET_VIEW_BYTES * i));
    return 0;
}

// The view of the ticket in input 0, or of the disc's ticket when input 0 holds none.
static int32_t es_di_get_ticket_view(const es_call *call) {
    uint32_t out = es_output(call, 0, TICKET_VIEW_BYTES);
    uint32_t given = 0;
    es_buffer_state state = es_buffer_find(call, 0, TICKET_BYTES, &given);
    if (!out || state == ES_BUFFER_BAD)
        return ES_ERROR_INVALID;
    const uint8_t *ticket = state == ES_BUFFER_USABLE ? guest_host(given) : es.disc_ticket;
    if (state != ES_BUFFER_USABLE && drive_ticket(es.disc_ticket, TICKET_BYTES) != TICKET_BYTES)
        return ES_ERROR_INVALID;
    ticket_view(ticket, guest_host(out));
    return 0;
}

// ---- contents ----

static es_handle *es_handle_find(const es_call *call) {
    uint32_t address = es_input(call, 0, ES_WORD_BYTES);
    if (!address)
        return nullptr;
    uint32_t index = guest_read32(address);
    if (index >= ES_CONTENT_HANDLES || !es.handles[index].in_use)
        return nullptr;
    return &es.handles[index];
}

static int32_t es_free_handle(void) {
    for (int32_t i = 0; i < ES_CONTENT_HANDLES; i++) {
        if (!es.handles[i].in_use)
            return i;
    }
    return -1;
}

// A content that is a U8 archive is offered to the browser's trust list; when that changes it, the
// handle reads the changed copy. Otherwise (not an archive, a short read, no memory, no change) the
// file is read as it is.
static void es_offer_archive(es_handle *handle) {
    uint8_t magic[4];
    if (handle->size < sizeof magic || !titles_read_exactly(handle->file, magic, sizeof magic) ||
        !u8_is_archive(magic, sizeof magic))
        return;
    uint64_t size = handle->size;
    uint8_t *copy = (uint8_t *)malloc(size);
    if (!copy || !titles_read_exactly(handle->file, copy, size) || !opera_trust_add(&copy, &size) || size > INT32_MAX) {
        free(copy);
        return;
    }
    close(handle->file);
    *handle = {.in_use = true, .file = -1, .memory = copy, .size = (uint32_t)size, .position = 0};
}

// Opens content `index` of a title: a handle, or an ES error.
static int32_t es_open_content(uint64_t title_id, uint32_t index) {
    int64_t length = titles_tmd(title_id, es.open_tmd, sizeof es.open_tmd);
    if (length < 0)
        return ES_ERROR_NOT_FOUND;
    int32_t count = tmd_check(es.open_tmd, (uint64_t)length);
    int32_t i = 0;
    while (i < count && tmd_content(es.open_tmd, (uint32_t)i).index != index)
        i++;
    char path[TITLES_PATH_BYTES];
    tmd_content_record content = i < count ? tmd_content(es.open_tmd, (uint32_t)i) : tmd_content_record{};
    if (i == count || !titles_content_path(title_id, &content, path, sizeof path))
        return ES_ERROR_NOT_FOUND;
    int32_t slot = es_free_handle();
    if (slot < 0)
        return ES_ERROR_INVALID;
    int file = titles_open(path);
    struct stat info;
    if (file < 0 || fstat(file, &info) != 0 || info.st_size > INT32_MAX) {
        if (file >= 0)
            close(file);
        return ES_ERROR_NOT_FOUND;
    }
    es_handle *handle = &es.handles[slot];
    *handle = {.in_use = true, .file = file, .memory = nullptr, .size = (uint32_t)info.st_size, .position = 0};
    es_offer_archive(handle);
    if (ios_trace_all())
        fprintf(stderr, "es: content %u of %016llx is %s\n", index, (unsigned long long)title_id, path);
    return slot;
}

static int32_t es_open_own_content(const es_call *call) {
    uint32_t address = es_input(call, 0, ES_WORD_BYTES);
    if (!address)
        return ES_ERROR_INVALID;
    return es_open_content(es_running_title(), guest_read32(address));
}

static int32_t es_open_title_content(const es_call *call) {
    uint64_t title_id;
    uint32_t address = es_input(call, 2, ES_WORD_BYTES);
    if (!es_input_title(call, 0, &title_id) || !address)
        return ES_ERROR_INVALID;
    return es_open_content(title_id, guest_read32(address));
}

// Reads from the handle's position into guest memory (invariant 3); the bytes read.
static uint32_t es_read_handle(es_handle *handle, uint32_t address, uint32_t count) {
    uint8_t *destination = guest_host(address);
    watch_before_write(destination, count);
    if (handle->memory) {
        memcpy(destination, handle->memory + handle->position, count);
        return count;
    }
    uint32_t done = 0;
    while (done < count) {
        ssize_t got = pread(handle->file, destination + done, count - done, (off_t)handle->position + done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break; // the file shrank or failed: what was read is what the game gets
        done += (uint32_t)got;
    }
    return done;
}

static int32_t es_read_content(const es_call *call) {
    es_handle *handle = es_handle_find(call);
    uint32_t length = es_output_length(call, 0);
    if (!handle)
        return ES_ERROR_INVALID;
    if (length == 0)
        return 0;
    uint32_t address = es_output(call, 0, length);
    if (!address)
        return ES_ERROR_INVALID;
    uint32_t count = std::min(length, handle->size - handle->position);
    uint32_t done = es_read_handle(handle, address, count);
    handle->position += done;
    return (int32_t)done;
}

static int32_t es_seek_content(const es_call *call) {
    es_handle *handle = es_handle_find(call);
    uint32_t offset_at = es_input(call, 1, ES_WORD_BYTES), origin_at = es_input(call, 2, ES_WORD_BYTES);
    if (!handle || !offset_at || !origin_at)
        return ES_ERROR_INVALID;
    static const int64_t no_base = -1;
    uint32_t origin = guest_read32(origin_at);
    int64_t base = origin == 0 ? 0 : origin == 1 ? handle->position : origin == 2 ? handle->size : no_base;
    int64_t target = base + (int32_t)guest_read32(offset_at);
    if (base == no_base || target < 0 || target > handle->size)
        return ES_ERROR_INVALID;
    handle->position = (uint32_t)target;
    return (int32_t)target;
}

static int32_t es_close_content(const es_call *call) {
    es_handle *handle = es_handle_find(call);
    if (!handle)
        return ES_ERROR_INVALID;
    if (handle->file >= 0)
        close(handle->file);
    free(handle->memory);
    *handle = {.in_use = false, .file = -1, .memory = nullptr, .size = 0, .position = 0};
    return 0;
}

// ---- request tables ----

static const es_request_entry es_requests[] = {
    {8, 2, 0, es_launch_title},
    {37, 0, 0, es_launch_bc},
    {29, 1, 1, es_get_title_dir},
    {32, 0, 1, es_get_title_id},
    {27, 1, 1, es_di_get_ticket_view},
    {69, 0, 0, es_check_korea_region},
    {0, 0, 0, nullptr},
};

static const es_request_entry es_title_requests[] = {
    {7, 0, 1, es_get_device_id},
    {12, 0, 1, es_get_owned_title_count},
    {13, 1, 1, es_get_owned_titles},
    {14, 0, 1, es_get_title_count},
    {15, 1, 1, es_get_titles},
    {16, 1, 1, es_get_title_contents_count},
    {17, 2, 1, es_get_title_contents},
    {18, 1, 1, es_get_view_count},
    {19, 2, 1, es_get_views},
    {20, 1, 1, es_get_tmd_view_size},
    {21, 2, 1, es_get_tmd_views},
    {22, 1, 2, es_get_consumption},
    {30, 0, 1, es_get_device_cert},
    {33, 1, 0, es_set_uid},
    {50, 1, 1, es_get_stored_content_count},
    {51, 2, 1, es_get_stored_contents},
    {52, 1, 1, es_get_stored_tmd_size},
    {53, 2, 1, es_get_stored_tmd},
    {0, 0, 0, nullptr},
};

static const es_request_entry es_content_requests[] = {
    {9, 1, 0, es_open_own_content},
    {10, 1, 1, es_read_content},
    {11, 1, 0, es_close_content},
    {35, 3, 0, es_seek_content},
    {36, 3, 0, es_open_title_content},
    {0, 0, 0, nullptr},
};

static const es_request_entry *es_find_request(uint32_t ioctl) {
    const es_request_entry *tables[] = {es_requests, es_title_requests, es_content_requests};
    for (const es_request_entry *table : tables) {
        for (const es_request_entry *entry = table; entry->handler; entry++) {
            if (entry->ioctl == ioctl)
                return entry;
        }
    }
    return nullptr;
}

// With tracing "all": one line per request, with the title in input 0 when there is one.
static void es_trace(const es_call *call, int32_t answer) {
    uint64_t title_id;
    if (!ios_trace_all() || !es_input_title(call, 0, &title_id))
        return;
    uint32_t out = es_output(call, 0, ES_WORD_BYTES);
    fprintf(stderr, "es: %x for %016llx -> %d, first word out %08x\n", call->ioctl, (unsigned long long)title_id,
            answer, out ? guest_read32(out) : 0);
}

int32_t es_request(uint32_t command, uint32_t request) {
    if (command != IOS_IOCTLV || !guest_range_is_ram(request, IOS_REQUEST_BYTES))
        return IOS_ANSWER_NOT_MODELLED;
    es_call call = {
        .ioctl = guest_read32(request + 12),
        .inputs = guest_read32(request + 16),
        .outputs = guest_read32(request + 20),
        .table = guest_read32(request + 24),
    };
    const es_request_entry *entry = es_find_request(call.ioctl);
    if (!entry)
        return IOS_ANSWER_NOT_MODELLED;
    if (call.inputs != entry->inputs || call.outputs != entry->outputs) {
        fprintf(stderr, "es: request %x came with %u inputs and %u outputs\n", call.ioctl, call.inputs, call.outputs);
        return ES_ERROR_INVALID;
    }
    if (call.table) {
        call.table = es_guest_address(call.table);
        uint64_t table_bytes = (uint64_t)ES_VECTOR_BYTES * (call.inputs + call.outputs);
        if (table_bytes && !guest_range_is_ram(call.table, table_bytes))
            return ES_ERROR_INVALID;
    }
    int32_t answer = entry->handler(&call);
    es_trace(&call, answer);
    return answer;
}

// ---- for start-up ----

bool es_title_version(uint64_t title_id, uint16_t *version) {
    if (titles_tmd(title_id, es.tmd, sizeof es.tmd) < 0)
        return false;
    *version = tmd_title_version(es.tmd);
    return true;
}
