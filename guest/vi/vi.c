/* The video program: sets up the video interface the way a game's video library does, takes the
   retrace interrupts through the kit's minimal OS, sees the beam move, and counts the retraces in
   one second of guest time. VI_MODE (read by native code) picks NTSC or PAL timing. */
#include "kit.h"
#include "kit_os.h"

#define VI_VERTICAL_TIMING 0xCC002000u
#define VI_DISPLAY_CONFIG 0xCC002002u
#define VI_HORIZONTAL_TIMING 0xCC002004u
#define VI_ODD_FIELD_TIMING 0xCC00200Cu
#define VI_EVEN_FIELD_TIMING 0xCC002010u
#define VI_BEAM_VERTICAL 0xCC00202Cu
#define VI_DISPLAY_INTERRUPT 0xCC002030u
#define VI_CLOCK_SELECT 0xCC00206Cu
#define VI_INTERRUPT_ENABLE 0x10000000u
#define VI_INTERRUPT_STATUS 0x80000000u
#define VI_LINE 8

/* 0 NTSC, 1 PAL. */
KIT_NATIVE_STUB(u32, native_vi_mode, (void))
/* 0 at the start of the counted second, 1 at its end: native code compares guest and host time. */
KIT_NATIVE_STUB(void, native_vi_clock_mark, (u32 which))

struct vi_timing {
    u16 equ, acv;            /* equalisation half-lines, active lines */
    u16 prb_odd, psb_odd, prb_even, psb_even;
    u16 samples;             /* samples per half-line */
    u16 second_field_line;   /* where the second display interrupt fires */
    u16 format;              /* display configuration bits 8-9 */
};

static const struct vi_timing vi_ntsc = {6, 240, 24, 3, 25, 2, 429, 263, 0};
static const struct vi_timing vi_pal = {5, 287, 35, 1, 36, 0, 432, 313, 1};

static volatile u32 vi_retraces;

/* Both display interrupts stand for the retrace of a field: count it and clear its status. */
static void vi_on_video(void) {
    for (u32 k = 0; k < 2; k++) {
        u32 address = VI_DISPLAY_INTERRUPT + 4 * k;
        u32 value = kit_read32(address);
        if (value & VI_INTERRUPT_STATUS) {
            kit_write32(address, value & ~VI_INTERRUPT_STATUS);
            vi_retraces++;
        }
    }
}

static void vi_set_up(const struct vi_timing *t) {
    kit_write16(VI_VERTICAL_TIMING, (u16)(t->equ | t->acv << 4));
    kit_write32(VI_HORIZONTAL_TIMING, t->samples);
    kit_write32(VI_ODD_FIELD_TIMING, t->prb_odd | (u32)t->psb_odd << 16);
    kit_write32(VI_EVEN_FIELD_TIMING, t->prb_even | (u32)t->psb_even << 16);
    kit_write16(VI_CLOCK_SELECT, 0);
    kit_write32(VI_DISPLAY_INTERRUPT, VI_INTERRUPT_ENABLE | 1u << 16 | 1);
    kit_write32(VI_DISPLAY_INTERRUPT + 4, VI_INTERRUPT_ENABLE | (u32)t->second_field_line << 16 | 1);
    kit_write16(VI_DISPLAY_CONFIG, (u16)(1 | t->format << 8));
}

static int vi_beam_moves(void) {
    u16 first = kit_read16(VI_BEAM_VERTICAL);
    for (int i = 0; i < 1000; i++) {
        kit_os_idle();
        if (kit_read16(VI_BEAM_VERTICAL) != first)
            return 1;
    }
    return 0;
}

int main(void) {
    const struct vi_timing *timing = native_vi_mode() ? &vi_pal : &vi_ntsc;
    u32 expected = native_vi_mode() ? 50 : 60;
    kit_os_start();
    vi_set_up(timing);
    kit_os_on(VI_LINE, vi_on_video);
    kit_os_enable();
    KIT_CHECK_EQ(vi_beam_moves(), 1, "the beam moves");
    native_kit_print("vi: the beam moves");
    u32 seen = vi_retraces;
    while (vi_retraces == seen)
        kit_os_idle();
    native_vi_clock_mark(0);
    u64 start = kit_os_time_base();
    seen = vi_retraces;
    while (kit_os_time_base() - start < KIT_OS_TICKS_A_SECOND)
        kit_os_idle();
    u32 counted = vi_retraces - seen;
    native_vi_clock_mark(1);
    native_kit_print_hex("vi: retraces in a second of guest time:", counted);
    KIT_CHECK_EQ(counted + 1 >= expected && counted <= expected + 1, 1, "retraces a second");
    return 0;
}
