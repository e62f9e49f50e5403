// First-boot system files: what the Wii Menu writes when a console starts for the first time.
//
// Games read the system configuration, the WiiConnect24 mail and friend files and the Mii database,
// and a console that was never set up (an empty saves folder with no storage, or an imported NAND
// that lacks some of them) has none. system_files_make creates each missing one in the saves layer
// with the contents of a freshly set-up console, then empties the NAND's /tmp, as IOS does at boot.
//
// The files, their sizes and their contents are fixed (the table `system_files_table`). Numbers in
// them are big-endian, except inside the mailbox volumes, which are FAT volumes behind a big-endian
// header: their allocation tables and directory entries are little-endian, as FAT's always are.
//
// Invariants:
//   1. A file either layer already holds is never written: only missing files are made.
//   2. The /tmp reset touches nothing outside the saves folder: it is skipped when the saves folder
//      resolves to the host's root, and the removal goes through nand_remove_tree, which never
//      follows a link (a link planted at or under /tmp is removed itself, its target left alone).
//
// Threads: start-up, on the main thread, before the guest thread exists.
#include "ios/ios.h"

#include "runtime/runtime.h"

#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define SYSTEM_FILES_SYSCONF_BYTES 0x4000u
#define SYSTEM_FILES_SYSCONF_ITEMS 27u
#define SYSTEM_FILES_SYSCONF_FIRST_AT 62u
#define SYSTEM_FILES_MAIL_SEND_BYTES 0x00200000u
#define SYSTEM_FILES_MAIL_RECEIVE_BYTES 0x00700000u
#define SYSTEM_FILES_MAIL_ENTRY_BYTES 128u
#define SYSTEM_FILES_FAT_ROOT_BYTES 4096u
#define SYSTEM_FILES_FAT16_LEAST 2091520u // data bytes from which a volume's tables hold 16-bit entries
#define SYSTEM_FILES_FAT_DATE 0x3C21u     // 2010-01-01
#define SYSTEM_FILES_MII_RECORDS 1000u
#define SYSTEM_FILES_MII_RECORD_BYTES 120u
#define SYSTEM_FILES_MII_RECORDS_AT 7440u
#define SYSTEM_FILES_MII_CRC_AT 127454u

// The WiiConnect24 service of a freshly set-up console.
#define SYSTEM_FILES_WC24_DOMAIN "@wii.com"
#define SYSTEM_FILES_WC24_ACCOUNT "https://amw.wc24.wii.com/cgi-bin/account.cgi"
#define SYSTEM_FILES_WC24_SERVER "http://mtw.wc24.wii.com/cgi-bin/"
#define SYSTEM_FILES_WC24_CHECK "http://rcw.wc24.wii.com/cgi-bin/check.cgi"

typedef void (*system_files_fill)(uint8_t *data, uint32_t size);

struct system_files_entry {
    const char *path;
    uint32_t size;
    system_files_fill fill;
};

// One SYSCONF item: its type, name, value length and the first bytes of its value.
struct system_files_item {
    uint8_t type;
    const char *name;
    uint16_t length;
    uint8_t value[4];
    uint8_t value_bytes;
};

static void system_files_put16(uint8_t *at, uint16_t value) {
    at[0] = (uint8_t)(value >> 8);
    at[1] = (uint8_t)value;
}

static void system_files_put_le16(uint8_t *at, uint16_t value) {
    at[0] = (uint8_t)value;
    at[1] = (uint8_t)(value >> 8);
}

// ---- the system configuration ----

static const system_files_item system_files_items[SYSTEM_FILES_SYSCONF_ITEMS] = {
    {1, "BT.DINF", 1121, {}, 0},           {1, "BT.CDIF", 517, {}, 0},
    {5, "BT.SENS", 4, {0, 0, 0, 3}, 4},    {3, "BT.BAR", 1, {1}, 1},
    {3, "BT.SPKV", 1, {0x58}, 1},          {3, "BT.MOT", 1, {1}, 1},
    {2, "IPL.NIK", 22, {}, 0},             {3, "IPL.LNG", 1, {1}, 1},
    {1, "IPL.SADR", 4104, {0x6C}, 1},      {2, "IPL.PC", 74, {0, 4, 0x14}, 3},
    {5, "IPL.CB", 4, {0, 0, 0, 0}, 4},     {3, "IPL.AR", 1, {1}, 1},
    {3, "IPL.SSV", 1, {1}, 1},             {7, "IPL.CD", 1, {0}, 1},
    {7, "IPL.CD2", 1, {0}, 1},             {7, "IPL.EULA", 1, {1}, 1},
    {3, "IPL.UPT", 1, {2}, 1},             {3, "IPL.PGS", 1, {0}, 1},
    {3, "IPL.E60", 1, {1}, 1},             {3, "IPL.DH", 1, {0}, 1},
    {5, "IPL.INC", 4, {0, 0, 0, 8}, 4},    {5, "IPL.FRC", 4, {0, 0, 0, 0x28}, 4},
    {2, "IPL.IDL", 2, {0, 1}, 2},          {5, "NET.WCFG", 4, {0, 0, 0, 1}, 4},
    {5, "NET.CTPC", 4, {0, 0, 0, 0}, 4},   {3, "WWW.RST", 1, {0}, 1},
    {7, "MPLS.MOVIE", 1, {1}, 1},
};

// The console's nickname: "Wii" in 16-bit characters, and 3 (its length) in the last byte.
static void system_files_nickname(uint8_t *value, uint16_t length) {
    system_files_put16(value, 'W');
    system_files_put16(value + 2, 'i');
    system_files_put16(value + 4, 'i');
    value[length - 1] = 3;
}

// Writes one item at `at`; the offset just past it.
static uint32_t system_files_put_item(uint8_t *data, uint32_t at, const system_files_item *item) {
    uint32_t name_length = (uint32_t)strlen(item->name);
    data[at++] = (uint8_t)(item->type << 5 | (name_length - 1));
    memcpy(data + at, item->name, name_length);
    at += name_length;
    if (item->type == 1) {
        system_files_put16(data + at, (uint16_t)(item->length - 1));
        at += 2;
    } else if (item->type == 2) {
        data[at++] = (uint8_t)(item->length - 1);
    }
    memcpy(data + at, item->value, item->value_bytes);
    if (strcmp(item->name, "IPL.NIK") == 0)
        system_files_nickname(data + at, item->length);
    return at + item->length;
}

static void system_files_fill_sysconf(uint8_t *data, uint32_t size) {
    memcpy(data, "SCv0", 4);
    system_files_put16(data + 4, SYSTEM_FILES_SYSCONF_ITEMS);
    uint32_t at = SYSTEM_FILES_SYSCONF_FIRST_AT;
    for (uint32_t i = 0; i < SYSTEM_FILES_SYSCONF_ITEMS; i++) {
        system_files_put16(data + 6 + 2 * i, (uint16_t)at);
        at = system_files_put_item(data, at, &system_files_items[i]);
    }
    system_files_put16(data + 6 + 2 * SYSTEM_FILES_SYSCONF_ITEMS, (uint16_t)at);
    memcpy(data + size - 4, "SCed", 4);
}

// ---- WiiConnect24 ----

void system_files_fill_wc24_settings(uint8_t *data, uint32_t size) {
    memcpy(data, "WcCf", 4);
    write_be32(data + 4, 8);
    snprintf((char *)data + 24, 64, "%s", SYSTEM_FILES_WC24_DOMAIN);
    const char *addresses[5] = {SYSTEM_FILES_WC24_ACCOUNT, SYSTEM_FILES_WC24_CHECK,
                                SYSTEM_FILES_WC24_SERVER "receive.cgi", SYSTEM_FILES_WC24_SERVER "delete.cgi",
                                SYSTEM_FILES_WC24_SERVER "send.cgi"};
    for (uint32_t i = 0; i < 5; i++)
        snprintf((char *)data + 156 + 128 * i, 128, "%s", addresses[i]);
    system_files_seal_wc24_settings(data, size);
}

void system_files_seal_wc24_settings(uint8_t *data, uint32_t size) {
    uint32_t sum = 0;
    for (uint32_t i = 0; i < 255; i++)
        sum += read_be32(data + 4 * i);
    write_be32(data + size - 4, sum);
}

static void system_files_fill_friends(uint8_t *data, uint32_t) {
    memcpy(data, "WcFl", 4);
    write_be32(data + 4, 2);
    write_be32(data + 8, 100);
}

static void system_files_fill_friend_states(uint8_t *data, uint32_t) {
    memcpy(data, "WcFs", 4);
    write_be32(data + 4, 2);
    write_be32(data + 8, 0x150);
}

static void system_files_fill_downloads(uint8_t *data, uint32_t) {
    static const uint8_t limits[8] = {0x00, 0x20, 0x00, 0x08, 0x00, 0x78, 0x00, 0x00};
    memcpy(data, "WcDl", 4);
    write_be32(data + 4, 1);
    memcpy(data + 16, limits, sizeof limits);
}

// A mail index of `size` bytes for a mailbox of `mailbox` bytes: a header entry, then free entries
// chained by the offset of the next one.
static void system_files_fill_mail_index(uint8_t *data, uint32_t size, uint32_t mailbox) {
    uint32_t entries = size / SYSTEM_FILES_MAIL_ENTRY_BYTES;
    memcpy(data, "WcTf", 4);
    write_be32(data + 4, 4);
    write_be32(data + 12, entries - 1);
    write_be32(data + 20, size);
    write_be32(data + 24, 1);
    write_be32(data + 28, SYSTEM_FILES_MAIL_ENTRY_BYTES);
    write_be32(data + 36, mailbox);
    memset(data + 88, '0', 39);
    for (uint32_t k = 1; k + 1 < entries; k++)
        system_files_put16(data + SYSTEM_FILES_MAIL_ENTRY_BYTES * k + 14, (uint16_t)(SYSTEM_FILES_MAIL_ENTRY_BYTES * (k + 1)));
}

static void system_files_fill_send_index(uint8_t *data, uint32_t size) {
    system_files_fill_mail_index(data, size, SYSTEM_FILES_MAIL_SEND_BYTES);
}

static void system_files_fill_receive_index(uint8_t *data, uint32_t size) {
    system_files_fill_mail_index(data, size, SYSTEM_FILES_MAIL_RECEIVE_BYTES);
}

// ---- mailbox volumes ----

// The checksum a long-name entry carries of the short name it belongs to.
uint8_t system_files_long_name_checksum(const uint8_t short_name[11]) {
    uint8_t sum = 0;
    for (int i = 0; i < 11; i++)
        sum = (uint8_t)(((sum & 1) << 7) + (sum >> 1) + short_name[i]);
    return sum;
}

// A folder's 32-byte directory entry (little-endian fields) for an 11-character short name.
static void system_files_put_folder_entry(uint8_t *entry, const char *short_name, uint16_t cluster) {
    memcpy(entry, short_name, 11);
    entry[11] = 0x10;
    system_files_put_le16(entry + 16, SYSTEM_FILES_FAT_DATE); // created
    system_files_put_le16(entry + 18, SYSTEM_FILES_FAT_DATE); // accessed
    system_files_put_le16(entry + 24, SYSTEM_FILES_FAT_DATE); // written
    system_files_put_le16(entry + 26, cluster);
}

// The long-name entry for "mb": 13 name characters in three runs, "m", "b", a 0 terminator and FFFF.
static void system_files_put_long_name(uint8_t *entry, const uint8_t short_name[11]) {
    static const uint8_t runs[3][2] = {{1, 5}, {14, 6}, {28, 2}};
    const uint16_t name[3] = {'m', 'b', 0};
    uint32_t n = 0;
    memset(entry, 0xFF, 32);
    entry[0] = 0x41;
    for (const auto &run : runs) {
        for (uint32_t i = 0; i < run[1]; i++, n++) {
            if (n < 3)
                system_files_put_le16(entry + run[0] + 2 * i, name[n]);
        }
    }
    entry[11] = 0x0F;
    entry[12] = 0;
    entry[13] = system_files_long_name_checksum(short_name);
    entry[26] = entry[27] = 0;
}

static void system_files_fill_mailbox(uint8_t *data, uint32_t size) {
    static const uint8_t fat12[5] = {0xF0, 0xFF, 0xFF, 0xFF, 0x0F};
    static const uint8_t fat16[6] = {0xF0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    static const uint8_t short_name[11] = {'M', 'B', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
    uint32_t table = (size >> 8) & ~1u;
    memcpy(data, "VFF \xFE\xFF\x01\x00", 8);
    write_be32(data + 8, size);
    system_files_put16(data + 12, 0x0020);
    bool wide = size - 2 * table - (SYSTEM_FILES_FAT_ROOT_BYTES + 32) >= SYSTEM_FILES_FAT16_LEAST;
    for (uint32_t copy = 0; copy < 2; copy++) {
        if (wide)
            memcpy(data + 32 + copy * table, fat16, sizeof fat16);
        else
            memcpy(data + 32 + copy * table, fat12, sizeof fat12);
    }
    uint8_t *root = data + 32 + 2 * table;
    system_files_put_long_name(root, short_name);
    system_files_put_folder_entry(root + 32, (const char *)short_name, 2);
    uint8_t *cluster = root + SYSTEM_FILES_FAT_ROOT_BYTES;
    system_files_put_folder_entry(cluster, ".          ", 2);
    system_files_put_folder_entry(cluster + 32, "..         ", 0);
}

// ---- the Mii database ----

// CRC-16 with the polynomial 0x1021, initial value 0, most significant bit first.
uint16_t system_files_crc16(const uint8_t *data, size_t length) {
    uint16_t crc = 0;
    for (size_t i = 0; i < length; i++) {
        crc ^= (uint16_t)(data[i] << 8);
        for (int bit = 0; bit < 8; bit++)
            crc = (uint16_t)(crc & 0x8000 ? crc << 1 ^ 0x1021 : crc << 1);
    }
    return crc;
}

static void system_files_fill_miis(uint8_t *data, uint32_t) {
    static const uint8_t empty_slot[4] = {0x7F, 0xFF, 0x7F, 0xFF};
    memcpy(data, "RNOD", 4);
    data[7404] = 0x80;
    memcpy(data + 7424, "RNHD\xFF\xFF\xFF\xFF", 8);
    for (uint32_t record = 0; record < SYSTEM_FILES_MII_RECORDS; record++) {
        uint8_t *at = data + SYSTEM_FILES_MII_RECORDS_AT + SYSTEM_FILES_MII_RECORD_BYTES * record;
        for (uint32_t slot = 0; slot < 10; slot++)
            memcpy(at + 12 * slot, empty_slot, sizeof empty_slot);
    }
    system_files_put16(data + SYSTEM_FILES_MII_CRC_AT, system_files_crc16(data, SYSTEM_FILES_MII_CRC_AT));
}

// ---- making them ----

static const system_files_entry system_files_table[SYSTEM_FILES_COUNT] = {
    {"/shared2/sys/SYSCONF", SYSTEM_FILES_SYSCONF_BYTES, system_files_fill_sysconf},
    {SYSTEM_FILES_WC24_SETTINGS, SYSTEM_FILES_WC24_SETTINGS_BYTES, system_files_fill_wc24_settings},
    {SYSTEM_FILES_WC24_BACKUP, SYSTEM_FILES_WC24_SETTINGS_BYTES, system_files_fill_wc24_settings},
    {"/shared2/wc24/nwc24fl.bin", 32864, system_files_fill_friends},
    {"/shared2/wc24/nwc24fls.bin", 12800, system_files_fill_friend_states},
    {"/shared2/wc24/nwc24dl.bin", 63488, system_files_fill_downloads},
    {"/shared2/wc24/mbox/wc24send.ctl", 16384, system_files_fill_send_index},
    {"/shared2/wc24/mbox/wc24recv.ctl", 32768, system_files_fill_receive_index},
    {"/shared2/wc24/mbox/wc24send.mbx", SYSTEM_FILES_MAIL_SEND_BYTES, system_files_fill_mailbox},
    {"/shared2/wc24/mbox/wc24recv.mbx", SYSTEM_FILES_MAIL_RECEIVE_BYTES, system_files_fill_mailbox},
    {"/shared2/menu/FaceLib/RFL_DB.dat", 779968, system_files_fill_miis},
};

const char *system_files_path(uint32_t index) { return index < SYSTEM_FILES_COUNT ? system_files_table[index].path : ""; }

uint8_t *system_files_build(uint32_t index, uint32_t *size) {
    if (index >= SYSTEM_FILES_COUNT)
        return nullptr;
    const system_files_entry *entry = &system_files_table[index];
    uint8_t *data = (uint8_t *)calloc(1, entry->size);
    if (!data)
        return nullptr;
    entry->fill(data, entry->size);
    *size = entry->size;
    return data;
}

// Makes one missing file in the saves layer (keeps invariant 1).
static void system_files_make_one(uint32_t index) {
    const char *path = system_files_table[index].path;
    if (files_kind(path, nullptr) != NAND_NONE)
        return;
    uint32_t size = 0;
    uint8_t *data = system_files_build(index, &size);
    bool made = data && files_make_parents(path) && files_write_whole(path, data, size);
    free(data);
    if (made)
        fprintf(stderr, "storage: made a new %s, as the Wii Menu does when a Wii first starts\n", path);
    else
        fprintf(stderr, "storage: couldn't make %s in the save folder\n", path);
}

// True when the saves folder, with every link resolved, is the host's root (invariant 2).
static bool system_files_saves_are_root(void) {
    char link[64], resolved[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", files_saves.folder);
    ssize_t length = readlink(link, resolved, sizeof resolved - 1);
    if (length <= 0) {
        if (!realpath(files_saves.host, resolved))
            return true; // can't tell where it is: leave /tmp alone
        length = (ssize_t)strlen(resolved);
    }
    resolved[length] = 0;
    return strspn(resolved, "/") == (size_t)length;
}

bool system_files_debug_saves_are_root(void) { return system_files_saves_are_root(); }

// Empties the NAND's /tmp in the saves layer (invariant 2).
static void system_files_reset_tmp(void) {
    if (!nand_layer_exists(&files_saves))
        return;
    if (system_files_saves_are_root()) {
        fprintf(stderr, "storage: the save folder is the file system's root, so its /tmp is left alone\n");
        return;
    }
    nand_path tmp;
    if (!nand_path_parse("/tmp", &tmp))
        return;
    if (!nand_remove_tree(&files_saves, &tmp) || !nand_make_parents(&files_saves, &tmp, true))
        fprintf(stderr, "storage: couldn't empty /tmp in the save folder: %s\n", strerror(errno));
}

void system_files_make(void) {
    if (getenv("SKERRY_NO_SYSTEM_FILES"))
        return;
    for (uint32_t i = 0; i < SYSTEM_FILES_COUNT; i++)
        system_files_make_one(i);
    system_files_reset_tmp();
}
