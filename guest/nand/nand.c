/* The NAND program: a sequence of IOS requests on /dev/fs and on NAND files, each with the answer
   the console gives, as a table the program carries (`nand_steps`, and `nand_hostile_steps` for
   paths that try to leave the NAND). main() runs a table in guest code, sending every request to
   IOS through the kit's IPC client, the way a game's IOS library does. */
#include "ipc_client.h"
#include "kit.h"
#include "kit_os.h"

enum {
    NAND_OPEN = 1,
    NAND_CLOSE,
    NAND_READ,
    NAND_WRITE,
    NAND_SEEK,
    NAND_CREATE_FILE,
    NAND_CREATE_FOLDER,
    NAND_DELETE,
    NAND_RENAME,
    NAND_GET_ATTRIBUTES,
    NAND_LIST,
    NAND_END,
};

/* One request and its answer. `slot` names one of four descriptors the program keeps. */
struct nand_step {
    u32 op;
    u32 slot;
    const char *path;  /* the path; a rename's source */
    const char *data;  /* a rename's destination; bytes to write; bytes a read must give; names a listing must give */
    u32 value;         /* open mode; read length; seek offset; the owner ID to create with or to find */
    s32 expected;      /* the answer */
};

#define NAND_SAVES "/title/00010000/534b4e44/data"
#define NAND_SAVE_TEXT "Morrow save slot 1: level 7, 12345 coins"

const struct nand_step nand_steps[] = {
    {NAND_OPEN, 0, "/dev/fs", 0, 0, 3},
    {NAND_CREATE_FOLDER, 0, NAND_SAVES "/saves", 0, 0, 0},
    {NAND_CREATE_FILE, 0, NAND_SAVES "/saves/slot1.bin", 0, 0x1000, 0},
    {NAND_CREATE_FILE, 0, NAND_SAVES "/saves/slot1.bin", 0, 0x1000, -105},
    {NAND_OPEN, 1, NAND_SAVES "/saves/slot1.bin", 0, 3, 4},
    {NAND_WRITE, 1, 0, NAND_SAVE_TEXT, 0, sizeof NAND_SAVE_TEXT - 1},
    {NAND_SEEK, 1, 0, 0, 0, 0},
    {NAND_READ, 1, 0, NAND_SAVE_TEXT, 64, sizeof NAND_SAVE_TEXT - 1},
    {NAND_CLOSE, 1, 0, 0, 0, 0},
    {NAND_GET_ATTRIBUTES, 0, NAND_SAVES "/saves/slot1.bin", 0, 0x1000, 0},
    {NAND_RENAME, 0, NAND_SAVES "/saves/slot1.bin", NAND_SAVES "/saves/slot2.bin", 0, 0},
    {NAND_OPEN, 1, NAND_SAVES "/saves/slot1.bin", 0, 1, -106},
    {NAND_CREATE_FILE, 0, NAND_SAVES "/saves/scratch.tmp", 0, 0, 0},
    {NAND_DELETE, 0, NAND_SAVES "/saves/scratch.tmp", 0, 0, 0},
    {NAND_OPEN, 2, NAND_SAVES "/old.sav", 0, 3, 4},
    {NAND_READ, 2, 0, "stored save", 64, 11},
    {NAND_WRITE, 2, 0, " + more", 0, 7},
    {NAND_CLOSE, 2, 0, 0, 0, 0},
    {NAND_LIST, 0, NAND_SAVES, "old.sav saves", 0, 0},
    {NAND_LIST, 0, NAND_SAVES "/saves", "slot2.bin", 0, 0},
    {NAND_DELETE, 0, "/", 0, 0, -101},
    {NAND_CLOSE, 0, 0, 0, 0, 0},
    {NAND_END, 0, 0, 0, 0, 0},
};

#define NAND_LONG "/aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"

const struct nand_step nand_hostile_steps[] = {
    {NAND_OPEN, 0, "/dev/fs", 0, 0, 3},
    {NAND_OPEN, 1, "/../canary", 0, 3, -101},
    {NAND_OPEN, 1, "/title/../../canary", 0, 3, -101},
    {NAND_OPEN, 1, "/.attributes", 0, 3, -101},
    {NAND_CREATE_FILE, 0, "/../canary", 0, 0, -101},
    {NAND_CREATE_FILE, 0, "/a/../../escape", 0, 0, -101},
    {NAND_CREATE_FOLDER, 0, "/title/../../escape", 0, 0, -101},
    {NAND_CREATE_FILE, 0, NAND_LONG, 0, 0, -101},
    {NAND_DELETE, 0, "/..", 0, 0, -101},
    {NAND_DELETE, 0, "/", 0, 0, -101},
    {NAND_DELETE, 0, "/../canary", 0, 0, -101},
    {NAND_DELETE, 0, NAND_LONG, 0, 0, -101},
    {NAND_RENAME, 0, "/title", "/../escape", 0, -101},
    {NAND_RENAME, 0, "/../canary", "/title/x", 0, -101},
    {NAND_GET_ATTRIBUTES, 0, "/../canary", 0, 0, -101},
    {NAND_GET_ATTRIBUTES, 0, "/.attributes", 0, 0, -101},
    {NAND_LIST, 0, "/..", 0, 0, -101},
    {NAND_CLOSE, 0, 0, 0, 0, 0},
    {NAND_END, 0, 0, 0, 0, 0},
};

/* Room for one request record, its buffers and an ioctlv's vectors, in the program's memory. */
struct ipc_client_request nand_request;
u8 nand_buffer[4096] __attribute__((aligned(32)));
u32 nand_vectors[8] __attribute__((aligned(32)));

/* 1 when the run asks for the hostile table (NAND_CASE=hostile), else 0. */
KIT_NATIVE_STUB(u32, native_nand_case, (void))
/* Prints how many steps answered as the console does. */
KIT_NATIVE_STUB(void, native_nand_report, (u32 steps))

static u32 nand_length(const char *text) {
    u32 length = 0;
    while (text[length])
        length++;
    return length;
}

/* A 64-byte path buffer; a longer path fills it with no room for the NUL, as a careless game would. */
static void nand_copy_path(u8 *to, const char *path) {
    u32 i, length = nand_length(path);
    for (i = 0; i < 64; i++)
        to[i] = i < length ? (u8)path[i] : 0;
}

static s32 nand_submit(u32 command, s32 descriptor, u32 a, u32 b, u32 c, u32 d, u32 e) {
    u32 arguments[5] = {a, b, c, d, e};
    ipc_client_prepare(&nand_request, command, descriptor, arguments, 5);
    return ipc_client_call(&nand_request);
}

static s32 nand_create(u32 ioctl, s32 fs, const struct nand_step *step) {
    memset(nand_buffer, 0, 76);
    *(u32 *)nand_buffer = step->value;
    nand_copy_path(nand_buffer + 6, step->path);
    nand_buffer[70] = 3, nand_buffer[71] = 3, nand_buffer[72] = step->value ? 1 : 3;
    return nand_submit(6, fs, ioctl, (u32)nand_buffer, 76, 0, 0);
}

static s32 nand_list(s32 fs, const struct nand_step *step) {
    u8 *names = nand_buffer + 256;
    u32 i, at = 0, count;
    s32 result;
    nand_copy_path(nand_buffer, step->path);
    *(u32 *)(nand_buffer + 64) = 64;
    nand_vectors[0] = (u32)nand_buffer, nand_vectors[1] = 64;
    nand_vectors[2] = (u32)nand_buffer + 64, nand_vectors[3] = 4;
    nand_vectors[4] = (u32)names, nand_vectors[5] = 1024;
    nand_vectors[6] = (u32)nand_buffer + 128, nand_vectors[7] = 4;
    result = nand_submit(7, fs, 4, 2, 2, (u32)nand_vectors, 0);
    if (result != 0 || !step->data)
        return result;
    count = *(u32 *)(nand_buffer + 128);
    for (i = 0; i < count; i++) { /* names NUL-separated become names separated by spaces */
        at += nand_length((const char *)names + at);
        if (i + 1 < count)
            names[at] = ' ';
        at++;
    }
    for (i = 0; step->data[i]; i++)
        KIT_CHECK_EQ(names[i], (u8)step->data[i], "a folder's names");
    return 0;
}

static s32 nand_step_run(const struct nand_step *step, s32 *slots) {
    s32 fs = slots[0], file = slots[step->slot];
    s32 result = -1;
    u32 i;
    switch (step->op) {
    case NAND_OPEN:
        nand_copy_path(nand_buffer, step->path);
        result = nand_submit(1, 0, (u32)nand_buffer, step->value, 0, 0, 0);
        slots[step->slot] = result;
        return result;
    case NAND_CLOSE: return nand_submit(2, file, 0, 0, 0, 0, 0);
    case NAND_READ:
        result = nand_submit(3, file, (u32)nand_buffer, step->value, 0, 0, 0);
        for (i = 0; result > 0 && i < (u32)result; i++)
            KIT_CHECK_EQ(nand_buffer[i], (u8)step->data[i], "bytes read back");
        return result;
    case NAND_WRITE:
        memcpy(nand_buffer, step->data, nand_length(step->data));
        return nand_submit(4, file, (u32)nand_buffer, nand_length(step->data), 0, 0, 0);
    case NAND_SEEK: return nand_submit(5, file, step->value, 0, 0, 0, 0);
    case NAND_CREATE_FILE: return nand_create(9, fs, step);
    case NAND_CREATE_FOLDER: return nand_create(3, fs, step);
    case NAND_DELETE:
        nand_copy_path(nand_buffer, step->path);
        return nand_submit(6, fs, 7, (u32)nand_buffer, 64, 0, 0);
    case NAND_RENAME:
        nand_copy_path(nand_buffer, step->path);
        nand_copy_path(nand_buffer + 64, step->data);
        return nand_submit(6, fs, 8, (u32)nand_buffer, 128, 0, 0);
    case NAND_GET_ATTRIBUTES:
        nand_copy_path(nand_buffer, step->path);
        result = nand_submit(6, fs, 6, (u32)nand_buffer, 64, (u32)nand_buffer + 128, 76);
        if (result == 0)
            KIT_CHECK_EQ(*(u32 *)(nand_buffer + 128), step->value, "the owner ID");
        return result;
    case NAND_LIST: return nand_list(fs, step);
    default: return -1;
    }
}

/* Runs a table to its end and gives the number of steps; a wrong answer ends the program through
   native_kit_fail. */
u32 nand_run(const struct nand_step *steps) {
    s32 slots[4] = {-1, -1, -1, -1};
    u32 count = 0;
    for (; steps->op != NAND_END; steps++, count++)
        KIT_CHECK_EQ(nand_step_run(steps, slots), steps->expected, steps->path ? steps->path : "a request");
    return count;
}

int main(void) {
    kit_os_start();
    ipc_client_start();
    kit_os_enable();
    native_nand_report(nand_run(native_nand_case() ? nand_hostile_steps : nand_steps));
    return 0;
}
