// The memory card in slot A: device 0 of the external interface's channel 0 (GameCube only).
//
// The card is the whole image of a flash card in memory, backed by a host file of the same bytes
// (SKERRY_MEMORY_CARD_A). The game speaks the card's command protocol one byte at a time between a
// chip select and a deselect: the first byte is the command, the next bytes an address, then data.
// Commands that change flash (erase sector 0xF1, erase card 0xF4, page program 0xF2) take effect
// when the card is deselected; data moved by DMA reaches the image at once. Reads (0x52) answer from
// the fifth byte after the address on, within one 512-byte page that wraps.
//
// The file:
//   - a file that exists is never truncated or replaced: a file that is not a card image (a size
//     that is not a power of two from 512 KiB to 16 MiB) leaves the slot empty; one that can't be
//     opened for writing is used in memory only, and the run says so;
//   - a blank 2 MiB card is made only where no file exists (an exclusive create), or in a 0-byte
//     file left behind by a run that could not write its card;
//   - changed bytes are collected as one range and written when the command that changed them
//     finishes (one write per command, never byte by byte); a write that fails keeps the range, says
//     so once, and is tried again with the next command's save, so no save is lost while the run
//     lasts.
//
// Invariants:
//   1. `size` is 0 (no card) or a power of two from 512 KiB to 16 MiB; every image index is taken
//      modulo `size`.
//   2. [dirty_from, dirty_to) covers every image byte changed since the file last took a save;
//      empty when dirty_from == dirty_to.
//   3. A card file is only ever opened through the store and written through exi_card_write_range,
//      at the offset of its bytes; it is never opened with O_TRUNC.
//
// Threads: the guest thread only.
#include "hardware/hardware.h"

#include "runtime/runtime.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#define EXI_CARD_STATUS_READY 0xC1u
#define EXI_CARD_WRITE_BUFFER_BYTES 128u
#define EXI_CARD_PATH_BYTES 4096

enum exi_card_command : uint8_t {
    EXI_CARD_IDENTIFY = 0x00,
    EXI_CARD_READ = 0x52,
    EXI_CARD_INTERRUPT_ENABLE = 0x81,
    EXI_CARD_STATUS = 0x83,
    EXI_CARD_FLASH_ID = 0x85,
    EXI_CARD_CLEAR_STATUS = 0x89,
    EXI_CARD_ERASE_SECTOR = 0xF1,
    EXI_CARD_PROGRAM = 0xF2,
    EXI_CARD_ERASE_CARD = 0xF4,
};

struct exi_card_state {
    uint8_t *image;
    uint32_t size;       // invariant 1
    // The command in progress.
    uint32_t address;
    uint32_t count;      // bytes of the command so far, the command byte included
    uint8_t command;
    uint8_t status, interrupt_enable;
    bool finished;       // a command finished since the last clear status
    uint8_t write_buffer[EXI_CARD_WRITE_BUFFER_BYTES];
    // The file.
    int fd;              // -1: the card lives in memory only
    bool save_failing;   // the last save failed (said once until one succeeds)
    uint32_t dirty_from, dirty_to; // invariant 2
    char path[EXI_CARD_PATH_BYTES];
};

static bool exi_card_host_write_at(int fd, const uint8_t *data, size_t bytes, uint64_t offset) {
    while (bytes > 0) {
        ssize_t wrote = pwrite(fd, data, bytes, (off_t)offset);
        if (wrote < 0 && errno == EINTR)
            continue;
        if (wrote <= 0) {
            if (wrote == 0)
                errno = ENOSPC;
            return false;
        }
        data += wrote, bytes -= (size_t)wrote, offset += (uint64_t)wrote;
    }
    return true;
}

static int exi_card_host_open(const char *path, int flags, int mode) { return open(path, flags, mode); }

static const exi_card_store exi_card_host_store = {
    .open_file = exi_card_host_open,
    .write_at = exi_card_host_write_at,
};

static constinit exi_card_state exi_card = {.fd = -1};
static constinit const exi_card_store *exi_card_storage = &exi_card_host_store;

// ---- saving ----

static void exi_card_mark(uint32_t from, uint32_t to) {
    if (exi_card.dirty_from == exi_card.dirty_to) {
        exi_card.dirty_from = from, exi_card.dirty_to = to;
        return;
    }
    exi_card.dirty_from = from < exi_card.dirty_from ? from : exi_card.dirty_from;
    exi_card.dirty_to = to > exi_card.dirty_to ? to : exi_card.dirty_to;
}

// Keeps invariant 3.
static bool exi_card_write_range(uint32_t from, uint32_t to) {
    return exi_card_storage->write_at(exi_card.fd, exi_card.image + from, to - from, from);
}

bool exi_card_save(void) {
    if (exi_card.fd < 0 || exi_card.dirty_from == exi_card.dirty_to)
        return exi_card.fd >= 0 || exi_card.dirty_from == exi_card.dirty_to;
    if (!exi_card_write_range(exi_card.dirty_from, exi_card.dirty_to)) {
        if (!exi_card.save_failing)
            fprintf(stderr, "memory card: can't write %s: %s; the game's saves stay in memory and are tried again\n",
                    exi_card.path, strerror(errno));
        exi_card.save_failing = true;
        return false;
    }
    if (exi_card.save_failing)
        fprintf(stderr, "memory card: %s takes the game's saves again\n", exi_card.path);
    exi_card.save_failing = false;
    exi_card.dirty_from = exi_card.dirty_to = 0;
    return true;
}

// The process ends: a last try for saves the file refused, and a clear word if they are lost.
static void exi_card_save_at_exit(void) {
    if (exi_card.dirty_from == exi_card.dirty_to || exi_card_save())
        return;
    fprintf(stderr, "memory card: %u bytes of the game's saves never reached %s and are lost\n",
            exi_card.dirty_to - exi_card.dirty_from, exi_card.path);
}

void exi_card_use_store(const exi_card_store *store) { exi_card_storage = store ? store : &exi_card_host_store; }

// ---- loading ----

static bool exi_card_size_is_valid(int64_t size) {
    return size >= EXI_CARD_SMALLEST && size <= EXI_CARD_LARGEST && (size & (size - 1)) == 0;
}

static bool exi_card_allocate(uint32_t size) {
    exi_card.image = (uint8_t *)malloc(size);
    if (!exi_card.image) {
        fprintf(stderr, "memory card: no memory for a card of %u bytes, so slot A is empty\n", size);
        return false;
    }
    memset(exi_card.image, 0xFF, size);
    exi_card.size = size;
    return true;
}

// A blank card in a file that has no card yet: made exclusively, or the empty file left behind.
static void exi_card_make_blank(bool empty_file_exists) {
    if (!exi_card_allocate(EXI_CARD_BLANK_BYTES))
        return;
    int flags = empty_file_exists ? O_RDWR : O_RDWR | O_CREAT | O_EXCL;
    exi_card.fd = exi_card_storage->open_file(exi_card.path, flags | O_CLOEXEC, 0644);
    if (exi_card.fd >= 0 && exi_card_write_range(0, exi_card.size)) {
        fprintf(stderr, "memory card: a blank one in %s\n", exi_card.path);
        return;
    }
    fprintf(stderr, "memory card: can't make %s: %s; saves stay in memory only\n", exi_card.path, strerror(errno));
    if (exi_card.fd >= 0)
        close(exi_card.fd);
    exi_card.fd = -1;
}

// Reads the whole file into the image; fd stays open for saves only when `writable`.
static void exi_card_read_file(int fd, bool writable) {
    uint32_t got = 0;
    while (got < exi_card.size) {
        ssize_t n = pread(fd, exi_card.image + got, exi_card.size - got, got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += (uint32_t)n;
    }
    if (got < exi_card.size)
        fprintf(stderr, "memory card: %s reads short\n", exi_card.path);
    if (writable) {
        exi_card.fd = fd;
        return;
    }
    close(fd);
}

static void exi_card_open_existing(int64_t size) {
    if (!exi_card_size_is_valid(size)) {
        fprintf(stderr, "memory card: %s isn't a card image (%ld bytes), so slot A is empty\n", exi_card.path, (long)size);
        return;
    }
    int fd = exi_card_storage->open_file(exi_card.path, O_RDWR | O_CLOEXEC, 0);
    bool writable = fd >= 0;
    if (!writable) {
        int why = errno;
        fd = exi_card_storage->open_file(exi_card.path, O_RDONLY | O_CLOEXEC, 0);
        if (fd < 0) {
            fprintf(stderr, "memory card: can't read %s: %s, so slot A is empty\n", exi_card.path, strerror(errno));
            return;
        }
        fprintf(stderr, "memory card: can't write %s: %s; the game's saves stay in memory only\n", exi_card.path,
                strerror(why));
    }
    if (!exi_card_allocate((uint32_t)size)) {
        close(fd);
        return;
    }
    exi_card_read_file(fd, writable);
}

void exi_card_load(void) {
    exi_card_unload();
    const char *path = getenv("SKERRY_MEMORY_CARD_A");
    snprintf(exi_card.path, sizeof exi_card.path, "%s", path && *path ? path : "memory-card-a.raw");
    struct stat info;
    bool exists = stat(exi_card.path, &info) == 0;
    if (exists && info.st_size > 0)
        exi_card_open_existing((int64_t)info.st_size);
    else
        exi_card_make_blank(exists);
    if (!exi_card.image)
        return;
    exi_card.status = EXI_CARD_STATUS_READY;
    static bool exi_card_exit_save_registered = false;
    if (!exi_card_exit_save_registered) {
        exi_card_exit_save_registered = true;
        atexit(exi_card_save_at_exit);
        stop_on_exit(exi_card_save_at_exit);
    }
}

void exi_card_unload(void) {
    if (exi_card.image)
        (void)exi_card_save();
    if (exi_card.fd >= 0)
        close(exi_card.fd);
    free(exi_card.image);
    exi_card = {};
    exi_card.fd = -1;
}

bool exi_card_present(void) { return exi_card.image != nullptr; }

const uint8_t *exi_card_image(uint32_t *size) {
    *size = exi_card.size;
    return exi_card.image;
}

uint8_t exi_card_debug_status(void) { return exi_card.status; }

bool exi_card_wants_interrupt(void) { return exi_card.image && exi_card.interrupt_enable && exi_card.finished; }

// ---- commands ----

static uint32_t exi_card_offset(uint32_t address) { return address & (exi_card.size - 1); } // keeps invariant 1

// The next address within the same 512-byte page.
static uint32_t exi_card_page_next(uint32_t address) {
    return (address & ~(EXI_CARD_PAGE_BYTES - 1)) | ((address + 1) & (EXI_CARD_PAGE_BYTES - 1));
}

static bool exi_card_accepts(uint8_t command) {
    switch (command) {
    case 0x00: case 0x52: case 0x53: case 0x81: case 0x82: case 0x83: case 0x85: case 0x86: case 0x87:
    case 0x88: case 0x89: case 0xF1: case 0xF2: case 0xF3: case 0xF4: return true;
    default: return false;
    }
}

static void exi_card_take_command(uint8_t command) {
    exi_card.command = command;
    if (!exi_card_accepts(command))
        gap_hit("hw.gc_memory_card", command);
    if (command == EXI_CARD_CLEAR_STATUS) {
        exi_card.status = (uint8_t)((exi_card.status & 0xE6) | 1);
        exi_card.finished = false;
    }
}

// The address bytes of read, erase sector and page program.
static void exi_card_take_address(uint32_t k, uint8_t b) {
    uint8_t c = exi_card.command;
    bool addressed = c == EXI_CARD_READ || c == EXI_CARD_ERASE_SECTOR || c == EXI_CARD_PROGRAM;
    bool fine = c == EXI_CARD_READ || c == EXI_CARD_PROGRAM;
    if (!addressed)
        return;
    if (k == 1)
        exi_card.address = (uint32_t)b << 17;
    else if (k == 2)
        exi_card.address += (uint32_t)b << 9;
    else if (k == 3 && fine)
        exi_card.address += (uint32_t)(b & 3) << 7;
    else if (k == 4 && fine)
        exi_card.address += b & 0x7Fu;
}

static uint8_t exi_card_read_answer(uint32_t k) {
    if (k < 2)
        return 0xFF;
    uint8_t answer = exi_card.image[exi_card_offset(exi_card.address)];
    if (k >= 9) // bytes 5-8 are the card's latency; data flows from byte 9
        exi_card.address = exi_card_page_next(exi_card.address);
    return answer;
}

// The answer to byte k (k ≥ 1) of the current command, after taking the byte.
static uint8_t exi_card_answer(uint32_t k, uint8_t b) {
    switch (exi_card.command) {
    case EXI_CARD_IDENTIFY:
        if (k == 1)
            return 0x80;
        return k <= 5 ? (uint8_t)((exi_card.size >> 17) >> (8 * (5 - k))) : 0xFF;
    case EXI_CARD_READ: return exi_card_read_answer(k);
    case EXI_CARD_INTERRUPT_ENABLE:
        if (k == 1)
            exi_card.interrupt_enable = b;
        return 0xFF;
    case EXI_CARD_STATUS: return exi_card.status;
    case EXI_CARD_FLASH_ID: return (k == 1 || k % 2 == 0) ? 0xC2 : 0x21;
    case EXI_CARD_PROGRAM:
        if (k >= 5)
            exi_card.write_buffer[(k - 5) % EXI_CARD_WRITE_BUFFER_BYTES] = b;
        return 0xFF;
    default: return 0xFF;
    }
}

uint8_t exi_card_byte(uint8_t out) {
    if (!exi_card.image)
        return 0;
    uint32_t k = exi_card.count++;
    if (k == 0) {
        exi_card_take_command(out);
        return exi_card.command == EXI_CARD_STATUS ? exi_card.status : 0xFF;
    }
    exi_card_take_address(k, out);
    return exi_card_answer(k, out);
}

void exi_card_select(void) { exi_card.count = 0; }

static void exi_card_command_done(void) {
    exi_card.status = (uint8_t)((exi_card.status & 0x7E) | 1);
    exi_card.finished = true;
}

static void exi_card_erase_sector(void) {
    uint32_t sector = exi_card_offset(exi_card.address) & ~(EXI_CARD_SECTOR_BYTES - 1);
    memset(exi_card.image + sector, 0xFF, EXI_CARD_SECTOR_BYTES);
    exi_card_mark(sector, sector + EXI_CARD_SECTOR_BYTES);
    exi_card_command_done();
}

static void exi_card_erase_card(void) {
    memset(exi_card.image, 0xFF, exi_card.size);
    exi_card_mark(0, exi_card.size);
    exi_card.status &= 0x7F;
}

// The bytes sent after the address, written from the address on and wrapping within its page.
static void exi_card_program(uint32_t bytes) {
    if (bytes > EXI_CARD_WRITE_BUFFER_BYTES)
        bytes = EXI_CARD_WRITE_BUFFER_BYTES;
    for (uint32_t i = 0; i < bytes; i++) {
        uint32_t at = exi_card_offset(exi_card.address);
        exi_card.image[at] = exi_card.write_buffer[i];
        exi_card_mark(at, at + 1);
        exi_card.address = exi_card_page_next(exi_card.address);
    }
    exi_card_command_done();
}

void exi_card_deselect(void) {
    if (!exi_card.image)
        return;
    uint32_t n = exi_card.count;
    if (exi_card.command == EXI_CARD_ERASE_SECTOR && n > 2)
        exi_card_erase_sector();
    else if (exi_card.command == EXI_CARD_ERASE_CARD && n > 2)
        exi_card_erase_card();
    else if (exi_card.command == EXI_CARD_PROGRAM && n > 4)
        exi_card_program(n - 5);
    (void)exi_card_save(); // a failure keeps the range for the next save
}

bool exi_card_dma(uint32_t guest_address, uint32_t length, bool to_card) {
    uint32_t at = exi_card.image ? exi_card_offset(exi_card.address) : 0;
    if (!exi_card.image || !guest_range_is_ram(guest_address, length) || (uint64_t)at + length > exi_card.size)
        return false;
    uint8_t *memory = guest_host(guest_address);
    if (to_card) {
        memcpy(exi_card.image + at, memory, length);
        exi_card_mark(at, at + length);
        return true;
    }
    watch_before_write(memory, length);
    memcpy(memory, exi_card.image + at, length);
    return true;
}
