/* The gamestart program: the requests a game sends to ES and to the disc device as it starts, sent
   from guest code through the kit's IPC client. Each answer is printed with the bytes it produced
   ("gamestart: <what> -> <answer> <hex>"), so the end-to-end test can hold them against the files
   it made; the program itself knows nothing of what the answers should be. */
#include "ipc_client.h"
#include "kit_os.h"

/* Caps the bytes asked for the TMD view: if ES reports a size of 0x1000, only 0x800 bytes are
   requested and printed. */
#define GAMESTART_VIEW_LIMIT 0x800
/* Caps the ticket views asked for; each view takes 216 bytes of `gamestart_tickets`, so four fill
   864 bytes. */
#define GAMESTART_TICKETS_LIMIT 4

/* The native side prints the bytes in hexadecimal only when the length is nonzero and the whole
   range lies in guest RAM, so passing 0, 0 prints just the answer. */
KIT_NATIVE_STUB(void, native_gamestart_print, (const char *what, s32 answer, const void *bytes, u32 length))

static struct ipc_client_vector gamestart_vectors[4] __attribute__((aligned(32)));
static u64 gamestart_title_id __attribute__((aligned(32)));
/* Each request owns one slot: 0 the view size, 1 the ticket count, 2 the count asked for, 3 the
   content index, 4 the content handle, 5 the oversized count, 6 the cover status. */
static u32 gamestart_words[8] __attribute__((aligned(32)));
static u8 gamestart_view[GAMESTART_VIEW_LIMIT] __attribute__((aligned(32)));
static u8 gamestart_tickets[216 * GAMESTART_TICKETS_LIMIT] __attribute__((aligned(32)));
static char gamestart_folder[32] __attribute__((aligned(32)));
static u8 gamestart_content[0x200] __attribute__((aligned(32)));
/* The 0x20-byte command block for the disc device; its first word carries the ioctl number in the
   top byte. */
static u32 gamestart_input[8] __attribute__((aligned(32)));
static u8 gamestart_block[0x20] __attribute__((aligned(32)));
static u8 gamestart_tmd[0x400] __attribute__((aligned(32)));
static u32 gamestart_error[1] __attribute__((aligned(32)));

static void gamestart_vector(int i, const void *address, u32 length) {
    gamestart_vectors[i].address = (u32)address;
    gamestart_vectors[i].length = length;
}

/* Every ES request shares `gamestart_vectors`, so the caller fills slots 0 to inputs + outputs - 1
   first, inputs before outputs. */
static s32 gamestart_ioctlv(s32 es, u32 number, u32 inputs, u32 outputs) {
    return ipc_client_ioctlv(es, number, inputs, outputs, gamestart_vectors);
}

/* Each view is fetched in two steps: one request for the size or count, then one that passes it
   back with a buffer of that size. */
static void gamestart_views(s32 es) {
    s32 answer;
    u32 size, count;
    gamestart_vector(0, &gamestart_title_id, 8);
    gamestart_vector(1, &gamestart_words[0], 4);
    native_gamestart_print("TMD view size", gamestart_ioctlv(es, 20, 1, 1), &gamestart_words[0], 4);
    size = gamestart_words[0] < GAMESTART_VIEW_LIMIT ? gamestart_words[0] : GAMESTART_VIEW_LIMIT;
    /* The 0xEE filler shows in the printed bytes wherever ES wrote nothing. */
    memset(gamestart_view, 0xEE, sizeof gamestart_view);
    gamestart_vector(0, &gamestart_title_id, 8);
    gamestart_vector(1, &gamestart_words[0], 4);
    gamestart_vector(2, gamestart_view, size);
    native_gamestart_print("TMD view", gamestart_ioctlv(es, 21, 2, 1), gamestart_view, size);

    gamestart_vector(0, &gamestart_title_id, 8);
    gamestart_vector(1, &gamestart_words[1], 4);
    native_gamestart_print("ticket views", gamestart_ioctlv(es, 18, 1, 1), &gamestart_words[1], 4);
    count = gamestart_words[1] < GAMESTART_TICKETS_LIMIT ? gamestart_words[1] : GAMESTART_TICKETS_LIMIT;
    /* The clamped count goes back as the second input of request 19, so ES is told how many
       216-byte views the buffer holds. */
    gamestart_words[2] = count;
    gamestart_vector(0, &gamestart_title_id, 8);
    gamestart_vector(1, &gamestart_words[2], 4);
    gamestart_vector(2, gamestart_tickets, 216 * count);
    answer = gamestart_ioctlv(es, 19, 2, 1);
    native_gamestart_print("ticket view bytes", answer, gamestart_tickets, 216 * count);
}

static void gamestart_content_read(s32 es) {
    s32 handle;
    gamestart_words[3] = 0; /* content index 0 */
    gamestart_vector(0, &gamestart_words[3], 4);
    handle = gamestart_ioctlv(es, 9, 1, 0);
    native_gamestart_print("open content 0", handle, 0, 0);
    /* The handle is passed on as it came, so a failed open sends its negative answer as the
       handle. */
    gamestart_words[4] = (u32)handle;
    memset(gamestart_content, 0xEE, sizeof gamestart_content);
    gamestart_vector(0, &gamestart_words[4], 4);
    gamestart_vector(1, gamestart_content, sizeof gamestart_content);
    native_gamestart_print("read content", gamestart_ioctlv(es, 10, 1, 1), gamestart_content, sizeof gamestart_content);
    gamestart_vector(0, &gamestart_words[4], 4);
    gamestart_vector(1, gamestart_content, sizeof gamestart_content);
    /* The same read a second time on the same handle; only its answer is printed. */
    native_gamestart_print("read at the end", gamestart_ioctlv(es, 10, 1, 1), 0, 0);
    gamestart_vector(0, &gamestart_words[4], 4);
    native_gamestart_print("close content", gamestart_ioctlv(es, 11, 1, 0), 0, 0);
}

/* Two requests a careless game could send: a count whose 8 x wanted passes 4 GiB, and wrong counts. */
static void gamestart_malformed(s32 es) {
    /* 0x20000001 x 8 is 0x100000008, past 4 GiB, while the output vector holds only 8 bytes. */
    gamestart_words[5] = 0x20000001;
    gamestart_vector(0, &gamestart_words[5], 4);
    gamestart_vector(1, gamestart_block, 8);
    native_gamestart_print("titles, 8 x wanted past 4 GiB", gamestart_ioctlv(es, 15, 1, 1), 0, 0);
    /* Request 12 sent with one input and one output. */
    gamestart_vector(0, &gamestart_title_id, 8);
    gamestart_vector(1, gamestart_block, 4);
    native_gamestart_print("title count with an input", gamestart_ioctlv(es, 12, 1, 1), 0, 0);
}

/* The title ID is asked for first because the later requests take it as their first input. */
static void gamestart_ask_es(s32 es) {
    gamestart_vector(0, &gamestart_title_id, 8);
    native_gamestart_print("title ID", gamestart_ioctlv(es, 32, 0, 1), &gamestart_title_id, 8);
    gamestart_views(es);
    memset(gamestart_folder, 0xEE, sizeof gamestart_folder);
    gamestart_vector(0, &gamestart_title_id, 8);
    /* The vector says 30 bytes while 32 are printed, so the last two show whether ES kept within
       the vector. */
    gamestart_vector(1, gamestart_folder, 30);
    native_gamestart_print("data folder", gamestart_ioctlv(es, 29, 1, 1), gamestart_folder, 32);
    gamestart_content_read(es);
    gamestart_malformed(es);
}

/* The offset is in 4-byte words, and the reply always lands in the 0x20-byte block. */
static s32 gamestart_read(s32 di, u32 length, u32 word_offset) {
    memset(gamestart_input, 0, sizeof gamestart_input);
    gamestart_input[0] = 0x71000000;
    gamestart_input[1] = length;
    gamestart_input[2] = word_offset;
    return ipc_client_ioctl(di, 0x71, gamestart_input, 0x20, gamestart_block, sizeof gamestart_block);
}

static void gamestart_ask_di(s32 di) {
    s32 answer;
    memset(gamestart_input, 0, sizeof gamestart_input);
    gamestart_input[0] = 0x70000000;
    answer = ipc_client_ioctl(di, 0x70, gamestart_input, 0x20, gamestart_block, sizeof gamestart_block);
    native_gamestart_print("disc ID", answer, gamestart_block, 0x20);
    /* The header's program word (0x420, stored divided by 4), then the program's first bytes. */
    native_gamestart_print("disc header at 420", gamestart_read(di, 0x20, 0x420 >> 2), gamestart_block, 0x20);
    /* The first word of the previous reply is used unchanged as the word offset of the next read. */
    answer = gamestart_read(di, 0x20, *(u32 *)gamestart_block);
    native_gamestart_print("disc program start", answer, gamestart_block, 0x20);
    /* Asks for 0x40 bytes into the 0x20-byte block; only the block's 0x20 bytes are printed. */
    answer = gamestart_read(di, 0x40, 0);
    native_gamestart_print("disc block longer than its buffer", answer, gamestart_block, 0x20);

    /* `gamestart_input` is reused as the input block as the last read left it. */
    answer = ipc_client_ioctl(di, 0x88, gamestart_input, 0x20, &gamestart_words[6], 4);
    native_gamestart_print("cover status", answer, &gamestart_words[6], 4);
    /* The 0xEE filler and the 0xEEEEEEEE word show which bytes the partition request left
       unwritten. */
    memset(gamestart_tmd, 0xEE, sizeof gamestart_tmd);
    gamestart_error[0] = 0xEEEEEEEE;
    gamestart_vector(0, gamestart_input, 0x20);
    gamestart_vector(1, gamestart_tmd, sizeof gamestart_tmd);
    gamestart_vector(2, gamestart_error, 4);
    answer = ipc_client_ioctlv(di, 0x8B, 1, 2, gamestart_vectors);
    native_gamestart_print("open partition", answer, gamestart_tmd, sizeof gamestart_tmd);
    native_gamestart_print("open partition error word", answer, gamestart_error, 4);
}

/* Both devices are opened before any request; a failed open is printed, and its negative handle is
   still used for that device's requests. */
int main(void) {
    s32 es, di;
    kit_os_start();
    ipc_client_start();
    kit_os_enable();
    es = ipc_client_open("/dev/es", 0);
    di = ipc_client_open("/dev/di", 0);
    native_gamestart_print("open /dev/es", es, 0, 0);
    native_gamestart_print("open /dev/di", di, 0, 0);
    gamestart_ask_es(es);
    gamestart_ask_di(di);
    native_gamestart_print("done", 0, 0, 0);
    return 0;
}
