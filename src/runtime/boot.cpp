// The game's program and the state the console's boot code leaves behind.
//
// Start-up reads the disc's header, its program (a DOL executable) and its file table, either from
// an extracted disc folder or through the drive. On the guest thread the program is checked against
// the title library, loaded into guest memory, and the low-memory globals that the console's boot
// code would have written are set up; then the program's entry point is dispatched. This module
// also holds the three services that report a game's panic or fatal error and print guest strings.
//
// Names fixed from outside: gamecube_mode, guest_panic, guest_fatal, print_guest_text,
// program_bytes, load_program, set_up_low_memory, set_up_video, boot_from_folder, boot_from_disc.
//
// Invariants:
//   1. A program is loaded only when every section and the BSS lie wholly in guest RAM and every
//      section's bytes lie inside the program that was read; anything else stops with exit 1.
//   2. Sections are copied after the BSS is zeroed, in order 0..17, so a section overlapping the
//      BSS keeps its contents.
//   3. Guest strings are read only from guest RAM or hardware registers and never past 400 bytes.
//
// Threads: boot_from_* on the main thread before the guest thread starts; the rest on the guest thread.
#include "runtime/runtime.h"

#include "console/console.h"
#include "hardware/hardware.h"
#include "ios/ios.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#define BOOT_SECTIONS 18
#define BOOT_GUEST_TEXT_LIMIT 400
#define BOOT_WII_MAGIC_WORD 0x5D1C9EA3u
#define BOOT_CONSOLE_SETTINGS_ADDR 0x80003800u

extern "C" {
int gamecube_mode = 0;
}
boot_record boot = {};

// ---- reading the disc's system files ----

static uint8_t *boot_read_whole(const char *folder, const char *name, uint64_t *length) {
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", folder, name);
    FILE *file = fopen(path, "rbe");
    uint8_t *bytes = nullptr;
    long size = -1;
    if (file && fseek(file, 0, SEEK_END) == 0 && (size = ftell(file)) >= 0 && fseek(file, 0, SEEK_SET) == 0) {
        bytes = (uint8_t *)malloc((size_t)size + 1);
        if (bytes && fread(bytes, 1, (size_t)size, file) != (size_t)size) {
            free(bytes);
            bytes = nullptr;
        }
    }
    int error = errno;
    if (file)
        fclose(file);
    if (!bytes) {
        fprintf(stderr, "%s: %s\n", path, strerror(error ? error : EIO));
        stop_quietly(STOP_INPUT);
    }
    *length = (uint64_t)size;
    return bytes;
}

static void boot_choose_console(const boot_record *record) {
    gamecube_mode = read_be32(record->header + 0x1C) == BOOT_GAMECUBE_MAGIC;
    if (gamecube_mode)
        fprintf(stderr, "console: a GameCube disc, so the console runs in GameCube mode\n");
}

void boot_from_folder(const char *folder, boot_record *record) {
    uint64_t header_length = 0;
    uint8_t *header = boot_read_whole(folder, "boot.bin", &header_length);
    memset(record->header, 0, sizeof record->header);
    memcpy(record->header, header, header_length < BOOT_HEADER_BYTES ? header_length : BOOT_HEADER_BYTES);
    free(header);
    record->program = boot_read_whole(folder, "main.dol", &record->program_length);
    record->file_table = boot_read_whole(folder, "fst.bin", &record->file_table_length);
    boot_choose_console(record);
}

// Disc offsets in a Wii header are stored divided by 4.
static uint64_t boot_disc_offset(const boot_record *record, uint32_t header_at) {
    uint64_t stored = read_be32(record->header + header_at);
    return gamecube_mode ? stored : stored << 2;
}

void boot_from_disc(boot_record *record) {
    if (!drive_read(0, BOOT_HEADER_BYTES, record->header))
        stop_now(STOP_INPUT, "the disc's header can't be read\n");
    boot_choose_console(record);
    uint64_t program_at = boot_disc_offset(record, 0x420);
    uint8_t dol_header[BOOT_DOL_HEADER_BYTES];
    if (!drive_read(program_at, sizeof dol_header, dol_header))
        stop_now(STOP_INPUT, "the disc's program can't be read\n");
    record->program_length = program_bytes(dol_header);
    record->program = (uint8_t *)malloc(record->program_length);
    if (!record->program || !drive_read(program_at, record->program_length, record->program))
        stop_now(STOP_INPUT, "the disc's %s can't be read\n", "program");
    record->file_table_length = boot_disc_offset(record, 0x428);
    if (record->file_table_length > GUEST_MEM1_BYTES)
        stop_now(STOP_INPUT, "the disc's %s can't be read\n", "file table");
    record->file_table = (uint8_t *)malloc(record->file_table_length + 1);
    if (!record->file_table || !drive_read(boot_disc_offset(record, 0x424), record->file_table_length, record->file_table))
        stop_now(STOP_INPUT, "the disc's %s can't be read\n", "file table");
}

// ---- the program ----

uint64_t program_bytes(const uint8_t *dol_header) {
    uint64_t length = BOOT_DOL_HEADER_BYTES;
    for (int i = 0; i < BOOT_SECTIONS; i++) {
        uint64_t size = read_be32(dol_header + 0x90 + 4 * i);
        uint64_t end = read_be32(dol_header + 4 * i) + size;
        if (size != 0 && end > length)
            length = end;
    }
    return length;
}

bool boot_program_is_sound(const uint8_t *program, uint64_t length, char *why, size_t why_size) {
    if (length < BOOT_DOL_HEADER_BYTES || program_bytes(program) > length) {
        snprintf(why, why_size, "the program is cut short");
        return false;
    }
    for (int i = 0; i < BOOT_SECTIONS; i++) {
        uint32_t address = read_be32(program + 0x48 + 4 * i);
        uint32_t size = read_be32(program + 0x90 + 4 * i);
        if (size != 0 && !guest_range_is_ram(address, size)) {
            snprintf(why, why_size, "the program's section %d (%08x, %#x bytes) lies outside guest RAM", i, address, size);
            return false;
        }
    }
    uint32_t bss = read_be32(program + 0xD8), bss_size = read_be32(program + 0xDC);
    if (bss_size != 0 && !guest_range_is_ram(bss, bss_size)) {
        snprintf(why, why_size, "the program's BSS (%08x, %#x bytes) lies outside guest RAM", bss, bss_size);
        return false;
    }
    return true;
}

uint32_t load_program(const boot_record *record) {
    const uint8_t *program = record->program;
    char why[128];
    if (!boot_program_is_sound(program, record->program_length, why, sizeof why))
        stop_now(STOP_INPUT, "%s\n", why);
    title_verify_program(program, program_bytes(program));
    uint32_t bss = read_be32(program + 0xD8), bss_size = read_be32(program + 0xDC);
    if (bss_size != 0)
        memset(guest_host(bss), 0, bss_size);
    for (int i = 0; i < BOOT_SECTIONS; i++) {
        uint32_t size = read_be32(program + 0x90 + 4 * i);
        if (size != 0)
            memcpy(guest_host(read_be32(program + 0x48 + 4 * i)), program + read_be32(program + 4 * i), size);
    }
    return read_be32(program + 0xE0);
}

// ---- low memory ----

// The console's region settings and system settings, as the first-boot files made them.
static bool boot_console_setting_is(const char *name, const char *value) {
    char found[32];
    return console_setting(name, found, sizeof found) && strcmp(found, value) == 0;
}
static bool boot_console_setting_exists(const char *name) {
    char found[32];
    return console_setting(name, found, sizeof found);
}
static int boot_system_setting(const char *name, int missing) {
    uint8_t value = 0;
    return files_system_setting(name, &value, 1) == 1 ? value : missing;
}

void set_up_video(uint8_t region) {
    bool pal;
    if (boot_console_setting_exists("VIDEO"))
        pal = boot_console_setting_is("VIDEO", "PAL");
    else
        pal = !(region == 0 || region == 'E' || region == 'J' || region == 'K' || region == 'W');
    if (pal && boot_system_setting("IPL.E60", 1) == 0)
        fprintf(stderr, "vi: a PAL console at 50 Hz isn't modelled; EuRGB60 is given\n");
    guest_write32(0x800000CC, pal ? 1 : 0);
    if (pal) {
        hw_write(0xCC002002, 1, 2);
        hw_write(0xCC002030, 0x110701AE, 4);
        hw_write(0xCC002034, 0x10010001, 4);
    }
}

// The IOS word: IOS number << 16 | the IOS title's version from the TMD in storage.
static uint32_t boot_ios_word(uint32_t ios) {
    uint16_t revision = 0;
    if (!es_title_version(0x0000000100000000ull | ios, &revision))
        fprintf(stderr, "IOS %u isn't in storage, so its revision is given as 0\n", ios);
    return ios << 16 | revision;
}

static uint32_t boot_arena_end(uint32_t ios) {
    if (ios < 23)
        return 0x93400000u;
    return ios == 28 ? 0x93800000u : 0x93600000u;
}

static void boot_set_up_wii_globals(const boot_record *record, uint32_t file_table) {
    uint32_t ios = title ? title->ios_number : 0;
    uint32_t arena_end = boot_arena_end(ios);
    static const struct {
        uint32_t address, value;
    } fixed[] = {
        {0x80003100, 0x01800000}, {0x80003104, 0x01800000}, {0x80003108, 0x81800000}, {0x8000310C, 0},
        {0x80003118, 0x04000000}, {0x8000311C, 0x04000000}, {0x80003124, 0x90000800}, {0x80003138, 0x00000011},
        {0x80003144, 0x00123120},
    };
    for (const auto &word : fixed)
        guest_write32(word.address, word.value);
    guest_write32(0x80003110, file_table);
    guest_write32(0x80003120, arena_end);
    guest_write32(0x80003128, arena_end - 0x20000);
    guest_write32(0x80003130, arena_end - 0x20000);
    guest_write32(0x80003134, arena_end);
    guest_write32(0x80003140, boot_ios_word(ios));
    if (ios >= 28) {
        guest_write32(0x80003148, arena_end);
        guest_write32(0x8000314C, arena_end | 0x20000);
    }
    memcpy(guest_host(0x80003180), record->header, 4);
    guest_write32(0x80003188, boot_ios_word(ios));
}

void set_up_low_memory(const boot_record *record) {
    memcpy(guest_host(0x80000000), record->header, 0x20);
    uint64_t length = record->file_table_length;
    uint32_t top = gamecube_mode ? 0x81800000u : 0x817FEC60u;
    // The file table sits just below the top of MEM1; one larger than MEM1's upper half can't be placed.
    if (length > GUEST_MEM1_BYTES / 2)
        stop_now(STOP_INPUT, "the disc's file table is too large (%llu bytes)\n", (unsigned long long)length);
    uint32_t file_table = (top - (uint32_t)length) & ~31u;
    if (length)
        memcpy(guest_host(file_table), record->file_table, length);
    guest_write32(0x80000020, 0x0D15EA5E);
    guest_write32(0x80000024, 1);
    guest_write32(0x80000028, 0x01800000);
    guest_write32(0x8000002C, gamecube_mode ? 0x10000006u : 0x00000023u);
    if (!gamecube_mode) {
        guest_write32(0x80000018, BOOT_WII_MAGIC_WORD);
        // Games unscramble this copy of the region settings themselves.
        uint8_t settings[CONSOLE_SETTINGS_BYTES];
        if (console_settings_raw(settings))
            memcpy(guest_host(BOOT_CONSOLE_SETTINGS_ADDR), settings, sizeof settings);
    }
    set_up_video(record->header[3]);
    guest_write32(0x80000030, 0);
    guest_write32(0x80000034, file_table);
    guest_write32(0x80000038, file_table);
    guest_write32(0x8000003C, (uint32_t)length);
    guest_write32(0x800000F0, 0x01800000);
    guest_write32(0x800000F8, gamecube_mode ? 162000000u : 243000000u);
    guest_write32(0x800000FC, gamecube_mode ? 486000000u : 729000000u);
    if (gamecube_mode) {
        guest_write32(0x800000D0, 0x01000000);
        return;
    }
    boot_set_up_wii_globals(record, file_table);
}

// ---- services for the title library ----

// Writes the NUL-terminated guest string at the address, at most 400 characters.
static void boot_write_guest_text(uint32_t address) {
    char text[BOOT_GUEST_TEXT_LIMIT + 1];
    int length = 0;
    for (; length < BOOT_GUEST_TEXT_LIMIT; length++) {
        uint32_t at = address + (uint32_t)length;
        uint8_t byte;
        if (guest_is_hardware(at))
            byte = (uint8_t)hw_read(at, 1);
        else if (guest_range_is_ram(at, 1))
            byte = guest_read8(at);
        else
            break;
        if (byte == 0)
            break;
        text[length] = (char)byte;
    }
    fwrite(text, 1, (size_t)length, stderr);
}

void print_guest_text(uint32_t address) { boot_write_guest_text(address); }

void guest_panic(void) {
    processor_state *state = cpu();
    fputs("game panic: ", stderr);
    boot_write_guest_text(state->gpr[3]);
    fprintf(stderr, " line %u: ", state->gpr[4]);
    boot_write_guest_text(state->gpr[5]);
    fprintf(stderr, " (called from %08x; values %x %x %x)\n", state->lr, state->gpr[6], state->gpr[7], state->gpr[8]);
    stop_quietly(STOP_GAME_PANIC);
}

void guest_fatal(void) {
    processor_state *state = cpu();
    fputs("game fatal error: ", stderr);
    boot_write_guest_text(state->gpr[5]);
    fprintf(stderr, " (called from %08x)\n", state->lr);
    stop_quietly(STOP_GAME_FATAL);
}
