/* The GameCube I/O program: what a game's libraries do with the disc interface, the memory card
   and the clock chip, through their registers, with the kit's minimal OS taking the interrupts.
     disc   reads the disc ID and 64 KiB of block.bin (found in the file table) by DMA, each ending
            in the transfer-complete interrupt; a read past MEM1 ends in the device-error
            interrupt, and request error answers the error once
     card   erases a sector, programs one page by immediate bytes and the next by DMA, and reads
            both back by DMA
     clock  reads the real-time clock, sleeps 2 s of guest time, reads it again
     font   reads the head of the boot ROM's Western font by DMA
     pad    takes the serial interface's polling interrupt each field for half a second of guest
            time, reading port 1's report (nothing is held), and identifies the controller
   Each part prints lines the end-to-end test reads; any wrong answer ends the program. */
#include "kit.h"
#include "kit_os.h"

#define DI_STATUS 0xCC006000u
#define DI_COMMAND0 0xCC006008u
#define DI_COMMAND1 0xCC00600Cu
#define DI_COMMAND2 0xCC006010u
#define DI_DMA_ADDRESS 0xCC006014u
#define DI_DMA_LENGTH 0xCC006018u
#define DI_CONTROL 0xCC00601Cu
#define DI_IMMEDIATE 0xCC006020u
#define DI_LINE 2
#define DI_ERROR 0x04u
#define DI_COMPLETE 0x10u
#define DI_MASKS 0x0Au /* device-error and transfer-complete masks */

#define EXI_STATUS 0xCC006800u
#define EXI_DMA_ADDRESS 0xCC006804u
#define EXI_DMA_LENGTH 0xCC006808u
#define EXI_CONTROL 0xCC00680Cu
#define EXI_DATA 0xCC006810u
#define EXI_CARD 0x80u
#define EXI_CLOCK 0x100u

#define SI_IN_HIGH0 0xCC006404u
#define SI_IN_LOW0 0xCC006408u
#define SI_POLL 0xCC006430u
#define SI_COMMUNICATION 0xCC006434u
#define SI_BUFFER 0xCC006480u
#define SI_LINE 3
#define SI_RDSTINT_MASK 0x08000000u
#define SI_TCINT 0x80000000u

#define TICKS_A_SECOND 40500000u /* a GameCube's time base */

#define BLOCK_BYTES 0x10000u
#define CARD_AT 0x8000u
#define CARD_PAGE 128u

static u8 disc_id[32] __attribute__((aligned(32)));
static u8 block[BLOCK_BYTES] __attribute__((aligned(32)));
static u8 page[2 * CARD_PAGE] __attribute__((aligned(32)));
static u8 back[2 * CARD_PAGE] __attribute__((aligned(32)));
static u8 font_head[32] __attribute__((aligned(32)));
static volatile u32 di_completed, di_errors;
static volatile u32 si_reports, si_high, si_low;

static u32 fnv32(const u8 *bytes, u32 length) {
    u32 hash = 0x811C9DC5u;
    for (u32 i = 0; i < length; i++)
        hash = (hash ^ bytes[i]) * 0x01000193u;
    return hash;
}

static int streq(const char *a, const char *b) {
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

/* ---- disc ---- */

static void di_on_interrupt(void) {
    u32 status = kit_read32(DI_STATUS);
    if (status & DI_COMPLETE)
        di_completed++;
    if (status & DI_ERROR)
        di_errors++;
    kit_write32(DI_STATUS, status); /* the pending bits clear, the masks stay */
}

/* Runs one drive command and waits for its interrupt; 1 when it completed, 0 on a device error. */
static int di_command(u32 c0, u32 c1, u32 c2, void *to, u32 length) {
    u32 completed = di_completed, errors = di_errors;
    kit_write32(DI_COMMAND0, c0);
    kit_write32(DI_COMMAND1, c1);
    kit_write32(DI_COMMAND2, c2);
    kit_write32(DI_DMA_ADDRESS, (u32)to);
    kit_write32(DI_DMA_LENGTH, length);
    kit_write32(DI_CONTROL, 3); /* DMA, start */
    while (di_completed == completed && di_errors == errors)
        kit_os_idle();
    return di_completed != completed;
}

/* The disc offset and length of a file in the flat file table the boot code left in low memory. */
static u32 disc_find(const char *name, u32 *length) {
    u32 table = kit_read32(0x80000038);
    u32 count = kit_read32(table + 8);
    const char *strings = (const char *)(table + 12 * count);
    for (u32 i = 1; i < count; i++) {
        u32 entry = table + 12 * i;
        if (streq(strings + (kit_read32(entry) & 0xFFFFFF), name)) {
            *length = kit_read32(entry + 8);
            return kit_read32(entry + 4);
        }
    }
    native_kit_fail("block.bin is on the disc", 0, 1);
    return 0;
}

static void disc_part(void) {
    kit_os_on(DI_LINE, di_on_interrupt);
    kit_write32(DI_STATUS, DI_MASKS);
    KIT_CHECK_EQ(di_command(0xA8000040, 0, 32, disc_id, 32), 1, "disc ID read");
    for (u32 i = 0; i < 32; i++)
        KIT_CHECK_EQ(disc_id[i], *(volatile u8 *)(0x80000000u + i), "disc ID byte");
    native_kit_print("gcio: the disc ID matches low memory");

    u32 length = 0, offset = disc_find("block.bin", &length);
    KIT_CHECK_EQ(length >= BLOCK_BYTES, 1, "block.bin holds 64 KiB");
    KIT_CHECK_EQ(di_command(0xA8000000, offset >> 2, BLOCK_BYTES, block, BLOCK_BYTES), 1, "block read");
    KIT_CHECK_EQ(kit_read32(DI_DMA_LENGTH), 0, "DMA length after the read");
    native_kit_print_hex("gcio: block fnv", fnv32(block, BLOCK_BYTES));
    native_kit_print_hex("gcio: transfer-complete interrupts", di_completed);

    KIT_CHECK_EQ(di_command(0xA8000000, offset >> 2, 0x20, (void *)0x81800000u, 0x20), 0, "read past MEM1");
    KIT_CHECK_EQ(di_command(0xE0000000, 0, 0, block, 0), 1, "request error");
    native_kit_print_hex("gcio: error after a read past MEM1", kit_read32(DI_IMMEDIATE));
    KIT_CHECK_EQ(di_command(0xE0000000, 0, 0, block, 0), 1, "request error again");
    native_kit_print_hex("gcio: error asked again", kit_read32(DI_IMMEDIATE));
    native_kit_print_hex("gcio: device-error interrupts", di_errors);
}

/* ---- external interface ---- */

static void exi_wait(void) {
    while (kit_read32(EXI_CONTROL) & 1)
        ;
}

static u8 exi_byte(u8 out) {
    kit_write32(EXI_DATA, (u32)out << 24);
    kit_write32(EXI_CONTROL, 0x09); /* immediate, read and write, 1 byte */
    exi_wait();
    return (u8)(kit_read32(EXI_DATA) >> 24);
}

static void exi_dma(void *at, u32 length, u32 direction) {
    kit_write32(EXI_DMA_ADDRESS, (u32)at);
    kit_write32(EXI_DMA_LENGTH, length);
    kit_write32(EXI_CONTROL, direction << 2 | 3);
    exi_wait();
}

static void card_begin(u8 command, u32 address) {
    kit_write32(EXI_STATUS, EXI_CARD);
    exi_byte(command);
    exi_byte((u8)(address >> 17));
    exi_byte((u8)(address >> 9));
    exi_byte((u8)((address >> 7) & 3));
    exi_byte((u8)(address & 0x7F));
}

static void card_end(void) { kit_write32(EXI_STATUS, 0); }

static void card_part(void) {
    for (u32 i = 0; i < sizeof page; i++)
        page[i] = (u8)(i * 13 + 5);
    kit_write32(EXI_STATUS, EXI_CARD);
    exi_byte(0xF1), exi_byte((u8)(CARD_AT >> 17)), exi_byte((u8)(CARD_AT >> 9));
    card_end();

    card_begin(0xF2, CARD_AT); /* by immediate bytes */
    for (u32 i = 0; i < CARD_PAGE; i++)
        exi_byte(page[i]);
    card_end();
    card_begin(0xF2, CARD_AT + CARD_PAGE); /* by DMA */
    exi_dma(page + CARD_PAGE, CARD_PAGE, 1);
    card_end();

    card_begin(0x52, CARD_AT);
    for (u32 i = 0; i < 4; i++)
        exi_byte(0); /* the card's latency */
    exi_dma(back, sizeof back, 0);
    card_end();
    for (u32 i = 0; i < sizeof back; i++)
        KIT_CHECK_EQ(back[i], page[i], "card byte read back");
    native_kit_print_hex("gcio: card pages read back, fnv", fnv32(back, sizeof back));
}

/* ---- clock ---- */

static u32 clock_read(void) {
    kit_write32(EXI_STATUS, EXI_CLOCK);
    kit_write32(EXI_DATA, 0x20000000u);
    kit_write32(EXI_CONTROL, 0x35); /* immediate, write, 4 bytes: the command word */
    exi_wait();
    kit_write32(EXI_CONTROL, 0x31); /* immediate, read, 4 bytes */
    exi_wait();
    u32 seconds = kit_read32(EXI_DATA);
    kit_write32(EXI_STATUS, 0);
    return seconds;
}

static void clock_part(void) {
    u32 first = clock_read();
    u64 start = kit_os_time_base();
    while (kit_os_time_base() - start < 2ull * TICKS_A_SECOND)
        kit_os_idle();
    native_kit_print_hex("gcio: clock seconds across a 2 s sleep", clock_read() - first);
}

/* ---- boot ROM ---- */

static void font_part(void) {
    kit_write32(EXI_STATUS, EXI_CLOCK);
    kit_write32(EXI_DATA, 0x1FCF00u << 6); /* a ROM read at the Western font */
    kit_write32(EXI_CONTROL, 0x35);
    exi_wait();
    exi_dma(font_head, sizeof font_head, 0);
    kit_write32(EXI_STATUS, 0);
    native_kit_print_hex("gcio: ROM font magic", kit_read32((u32)font_head));
    native_kit_print_hex("gcio: ROM font size", kit_read32((u32)font_head + 4));
}

/* ---- controller port ---- */

/* Seconds to wait for a held button after the first half second (GCIO_PAD_WAIT; 0: none). */
KIT_NATIVE_STUB(u32, native_gcio_pad_wait_seconds, (void))

/* Reading the report clears its read status, which lowers the line. */
static void si_on_interrupt(void) {
    si_high = kit_read32(SI_IN_HIGH0);
    si_low = kit_read32(SI_IN_LOW0);
    si_reports++;
}

static void pad_part(void) {
    kit_os_on(SI_LINE, si_on_interrupt);
    kit_write32(SI_POLL, 0x80); /* channel 0 polling */
    kit_write32(SI_COMMUNICATION, SI_RDSTINT_MASK);
    u64 start = kit_os_time_base();
    while (kit_os_time_base() - start < TICKS_A_SECOND / 2)
        kit_os_idle();
    native_kit_print_hex("gcio: pad reports in half a second", si_reports);
    native_kit_print_hex("gcio: pad report high", si_high);
    native_kit_print_hex("gcio: pad report low", si_low);
    kit_write32(SI_BUFFER, 0); /* identify */
    kit_write32(SI_COMMUNICATION, SI_TCINT | SI_RDSTINT_MASK | 1);
    KIT_CHECK_EQ(kit_read32(SI_COMMUNICATION) & SI_TCINT, SI_TCINT, "transfer complete");
    native_kit_print_hex("gcio: pad identifies as", kit_read32(SI_BUFFER) >> 8);
    u32 wait = native_gcio_pad_wait_seconds();
    if (wait == 0)
        return;
    /* Polling goes on: wait for a report with a button or a stick off centre. */
    native_kit_print("gcio: waiting for the pad\n");
    u64 waited_from = kit_os_time_base();
    while (kit_os_time_base() - waited_from < (u64)wait * TICKS_A_SECOND && (si_high & 0x1F7FFFFFu) == 0x00008080u)
        kit_os_idle();
    native_kit_print_hex("gcio: pad held high", si_high);
    native_kit_print_hex("gcio: pad held low", si_low);
}

int main(void) {
    kit_os_start();
    kit_os_enable();
    disc_part();
    card_part();
    clock_part();
    font_part();
    pad_part();
    return 0;
}
