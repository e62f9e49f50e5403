/* The graphics FIFO program: sets up the command FIFO the way the game's graphics library does,
   writes commands through the CPU's write pipe as its command macros do (byte, half-word, word and
   float stores to 0xCC008000), then waits for the token and draw-done interrupts and checks the
   registers a game reads afterwards. Everything here is guest code, the interrupt handler
   included; only installing the handler and returning from it (loading the interrupted context,
   as the game's OS does) are native. */
#include "kit.h"

KIT_NATIVE_STUB(void, native_gxfifo_install, (void *handler, void *context))
KIT_NATIVE_STUB(void, native_gxfifo_return, (void))

#define FIFO_PHYSICAL 0x00400000u
#define FIFO_BYTES 0x10000u

#define CP_STATUS 0xCC000000u
#define CP_CONTROL 0xCC000002u
#define CP_CLEAR 0xCC000004u
#define CP_BASE 0xCC000020u
#define CP_END 0xCC000024u
#define CP_HIGH_WATERMARK 0xCC000028u
#define CP_LOW_WATERMARK 0xCC00002Cu
#define CP_DISTANCE 0xCC000030u
#define CP_WRITE_POINTER 0xCC000034u
#define CP_READ_POINTER 0xCC000038u
#define PE_INTERRUPT_CONTROL 0xCC00100Au
#define PE_TOKEN 0xCC00100Eu
#define PI_CAUSE 0xCC003000u
#define PI_MASK 0xCC003004u
#define PI_FIFO_BASE 0xCC00300Cu
#define PI_FIFO_END 0xCC003010u
#define PI_FIFO_WRITE_POINTER 0xCC003014u

#define IRQ_TOKEN (1u << 9)
#define IRQ_DRAW_DONE (1u << 10)
#define TOKEN 0x4321u
#define WAIT_LIMIT 200000000u

#define PIPE_U8 (*(volatile u8 *)0xCC008000u)
#define PIPE_U16 (*(volatile u16 *)0xCC008000u)
#define PIPE_U32 (*(volatile u32 *)0xCC008000u)
#define PIPE_F32 (*(volatile float *)0xCC008000u)

u8 gxfifo_context[0x300] __attribute__((aligned(32)));
volatile u32 gxfifo_lines[4];   /* cause & mask at each interrupt taken */
volatile u32 gxfifo_taken;
volatile u32 gxfifo_token_seen; /* the token register as the handler read it */

static void write16(u32 address, u32 value) { *(volatile u16 *)address = (u16)value; }
static u32 read16(u32 address) { return *(volatile u16 *)address; }
static u32 cp_pointer(u32 reg) { return read16(reg) | read16(reg + 2) << 16; }
static void set_cp_pointer(u32 reg, u32 value) {
    write16(reg, value & 0xFFFF);
    write16(reg + 2, value >> 16);
}

/* The game's OS calls this with interrupts off when a line it unmasked is raised. */
__attribute__((noreturn)) void gxfifo_external_handler(void) {
    u32 lines = kit_read32(PI_CAUSE) & kit_read32(PI_MASK);
    u32 enables = read16(PE_INTERRUPT_CONTROL) & 3;
    if (gxfifo_taken < 4)
        gxfifo_lines[gxfifo_taken] = lines;
    gxfifo_taken++;
    if (lines & IRQ_TOKEN) {
        gxfifo_token_seen = read16(PE_TOKEN);
        write16(PE_INTERRUPT_CONTROL, enables | 4);
    }
    if (lines & IRQ_DRAW_DONE)
        write16(PE_INTERRUPT_CONTROL, enables | 8);
    native_gxfifo_return();
    __builtin_unreachable();
}

/* As the graphics library's start-up: the CPU's FIFO and the graphics processor's FIFO are the
   same memory, linked, with reading on and the FIFO interrupts off. */
static void set_up_fifo(void) {
    write16(CP_CONTROL, 0);
    write16(CP_CLEAR, 3);
    kit_write32(PI_FIFO_BASE, FIFO_PHYSICAL);
    kit_write32(PI_FIFO_END, FIFO_PHYSICAL + FIFO_BYTES - 4);
    kit_write32(PI_FIFO_WRITE_POINTER, FIFO_PHYSICAL);
    set_cp_pointer(CP_BASE, FIFO_PHYSICAL);
    set_cp_pointer(CP_END, FIFO_PHYSICAL + FIFO_BYTES - 4);
    set_cp_pointer(CP_HIGH_WATERMARK, FIFO_BYTES - 0x4000);
    set_cp_pointer(CP_LOW_WATERMARK, FIFO_BYTES / 2);
    set_cp_pointer(CP_WRITE_POINTER, FIFO_PHYSICAL);
    set_cp_pointer(CP_READ_POINTER, FIFO_PHYSICAL);
    write16(PE_INTERRUPT_CONTROL, 0xF); /* both enabled, anything pending cleared */
    kit_write32(PI_MASK, IRQ_TOKEN | IRQ_DRAW_DONE);
    write16(CP_CONTROL, 0x11);          /* read enable, linked to the CPU's FIFO */
}

static void cp_load(u32 reg, u32 value) {
    PIPE_U8 = 0x08;
    PIPE_U8 = (u8)reg;
    PIPE_U32 = value;
}

static void bp_load(u32 reg, u32 value) {
    PIPE_U8 = 0x61;
    PIPE_U32 = reg << 24 | value;
}

static void xf_load(u32 address, u32 value) {
    PIPE_U8 = 0x10;
    PIPE_U32 = address; /* one word: the count less one (0) in the high half */
    PIPE_U32 = value;
}

/* One triangle, a token with an interrupt and a draw done; 81 bytes of commands, then the
   library's flush: 32 bytes of no-ops push the last burst out. */
static u32 write_commands(void) {
    static const float corners[9] = {0.0f, 1.0f, -1.0f, -1.0f, -1.0f, -1.0f, 1.0f, -1.0f, -1.0f};
    cp_load(0x50, 1u << 9);    /* position direct */
    cp_load(0x60, 0);
    cp_load(0x70, 1 | 4u << 1); /* format 0: x, y, z as floats */
    xf_load(0x1009, 0);
    bp_load(0x41, 0x0004BC);
    PIPE_U8 = 0x90;             /* triangles, format 0 */
    PIPE_U16 = 3;
    for (int i = 0; i < 9; i++)
        PIPE_F32 = corners[i];
    bp_load(0x47, TOKEN);       /* token with an interrupt */
    bp_load(0x45, 0x02);        /* draw done */
    for (int i = 0; i < 8; i++)
        PIPE_U32 = 0;
    return 81 + 32;
}

static void interrupts_on(void) {
    u32 msr;
    __asm__ volatile("mfmsr %0" : "=r"(msr));
    msr |= 0x8000;
    __asm__ volatile("mtmsr %0" : : "r"(msr));
}

int main(void) {
    native_gxfifo_install((void *)gxfifo_external_handler, gxfifo_context);
    set_up_fifo();
    KIT_CHECK_EQ(read16(CP_STATUS), 0x0C, "CP status before any command");
    KIT_CHECK_EQ(cp_pointer(CP_DISTANCE), 0, "read-write distance before any command");

    u32 written = write_commands();
    u32 sent = written & ~31u; /* whole bursts; the rest waits in the write pipe */
    KIT_CHECK_EQ(kit_read32(PI_FIFO_WRITE_POINTER), FIFO_PHYSICAL + sent, "PI FIFO write pointer");

    interrupts_on();
    u32 waited = 0;
    while (gxfifo_taken < 2 && waited < WAIT_LIMIT)
        waited++;
    KIT_CHECK_EQ(gxfifo_taken, 2, "interrupts taken");
    KIT_CHECK_EQ(gxfifo_lines[0], IRQ_TOKEN, "first interrupt");
    KIT_CHECK_EQ(gxfifo_lines[1], IRQ_DRAW_DONE, "second interrupt");
    KIT_CHECK_EQ(gxfifo_token_seen, TOKEN, "token in the handler");

    KIT_CHECK_EQ(read16(PE_TOKEN), TOKEN, "PE token");
    KIT_CHECK_EQ(read16(PE_INTERRUPT_CONTROL), 0x3, "PE interrupt control after both were acknowledged");
    KIT_CHECK_EQ(read16(CP_STATUS), 0x0C, "CP status after the commands");
    KIT_CHECK_EQ(cp_pointer(CP_WRITE_POINTER), FIFO_PHYSICAL + sent, "CP write pointer");
    KIT_CHECK_EQ(cp_pointer(CP_READ_POINTER), FIFO_PHYSICAL + sent, "CP read pointer");
    KIT_CHECK_EQ(cp_pointer(CP_DISTANCE), 0, "read-write distance after the commands");
    KIT_CHECK_EQ(kit_read32(PI_CAUSE) & (IRQ_TOKEN | IRQ_DRAW_DONE), 0, "lines after acknowledging");
    native_kit_print_hex("gxfifo: token interrupt, then draw done; token", read16(PE_TOKEN));
    native_kit_print_hex("gxfifo: bytes sent through the write pipe", sent);
    return 0;
}
