// Disc and console: the disc drive with its packed game files and extracted folders, and console mode.
#pragma once

#include <stddef.h>
#include <stdint.h>

struct boot_record;

// ---- drive.cpp: the disc drive ----

int drive_insert(const char *path);
void drive_eject(void);
int drive_read(uint64_t offset, uint64_t length, void *buffer);
// Reads the 0x50000-byte area before the partition; 0 when the range leaves it or no disc is in.
int drive_read_raw(uint64_t offset, uint64_t length, void *buffer);
size_t drive_ticket(void *buffer, size_t capacity);
size_t drive_tmd(void *buffer, size_t capacity);
int drive_has_disc(void);
int drive_is_gamecube(void);
int drive_native(const char *cache_folder, char *path_out, size_t capacity);
const char *drive_platform(void);

// ---- console.cpp: console mode and title switching ----

void console_start(const char *program, const char *folder, uint64_t title_id, boot_record *boot);
void console_hand_over(uint32_t address);
// Takes the disc out of the drive now (the console's eject button or an eject request).
void console_eject(void);
// A launch request from the running software (ES): restarts the process for the title when console
// mode can; otherwise it reports why not and returns.
void console_launch(uint64_t title_id);
