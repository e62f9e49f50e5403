/* The bundled demo: a kit program whose C runs in the interpreter from its first instruction. It
   greets, computes a few things, prints them through the kit's native stubs, then runs a game's
   frame loop paced by the video interface's retrace interrupt, and ends with 0.

   Every frame it reads player 1's controller through the runtime's input host calls, as a game's
   title library does in place of the game's own input routines, and shows it: the buttons held and
   the pointer (the keys and mouse controllers.ini names) are printed whenever they change, with a
   marker that the left and right keys move along a track. The loop runs for the seconds
   SKERRY_DEMO_SECONDS gives, or until the window is closed.

   It also plays a tone of its own making through the AX mixer: a sine voice whose pitch follows
   the marker (406.25 Hz at the start), mixed by AX and played through the audio DMA. */
#include "kit.h"
#include "kit_ax.h"
#include "kit_os.h"

#define DEMO_FIELDS_A_SECOND 60
#define DEMO_DISPLAY_INTERRUPT 0xCC002030u
#define DEMO_INTERRUPT_ENABLE 0x10000000u
#define DEMO_INTERRUPT_STATUS 0x80000000u
#define DEMO_VIDEO_LINE 8

static const char demo_greeting[] = "Morrow demo: hello from the guest program";

static u32 demo_fibonacci(u32 n) { return n < 2 ? n : demo_fibonacci(n - 1) + demo_fibonacci(n - 2); }

/* CRC-32 of a text, bit by bit. */
static u32 demo_crc32(const char *text) {
    u32 crc = 0xFFFFFFFFu;
    for (const u8 *p = (const u8 *)text; *p; p++) {
        crc ^= *p;
        for (int k = 0; k < 8; k++)
            crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
}

/* The number of primes below a limit, by trial division. */
static u32 demo_primes_below(u32 limit) {
    u32 count = 0;
    for (u32 n = 2; n < limit; n++) {
        u32 d = 2;
        while (d * d <= n && n % d)
            d++;
        count += d * d > n;
    }
    return count;
}

#define DEMO_STATUS_BYTES 176
#define DEMO_BUTTON_LEFT 0x1u
#define DEMO_BUTTON_RIGHT 0x2u
#define DEMO_BAR_MOST 39

/* The runtime's input host calls (r3 channel, r4 record) and the demo's own native side. */
KIT_NATIVE_STUB(s32, native_demo_probe, (u32 channel, u32 *kind))
KIT_NATIVE_STUB(u32, native_demo_read, (u32 channel, u8 *status))
KIT_NATIVE_STUB(u32, native_demo_seconds, (void))
KIT_NATIVE_STUB(void, native_demo_show, (u32 buttons, u32 pressed, u32 released, s32 x_milli, s32 y_milli, u32 bar))

static volatile u32 demo_retraces;

/* ---- the tone ---- */

#define DEMO_AX_HASH 0x7699AF32u /* a Wii AX version */
#define DEMO_SINE_PERIOD 64u
#define DEMO_TONE_VOLUME 0x2000u /* a quarter */

static short demo_sine[DEMO_SINE_PERIOD] __attribute__((aligned(32)));
static u8 demo_voice[KIT_AX_BLOCK_BYTES] __attribute__((aligned(32)));

/* The tone's resampling ratio for a marker position: 0.5 to 1.1 of the table's 500 Hz. */
static u32 demo_tone_ratio(u32 bar) { return 0x8000u + bar * 0x400u; }

static void demo_start_tone(u32 bar) {
    float c = 0.99518472667220f; /* cos(2 pi / 64) */
    float previous = 0.0f, current = 0.09801714032956f;
    for (u32 n = 1; n < DEMO_SINE_PERIOD; n++) {
        demo_sine[n] = (short)(current * 16000.0f);
        float next = 2.0f * c * current - previous;
        previous = current;
        current = next;
    }
    kit_ax_boot(DEMO_AX_HASH);
    kit_ax_pcm16_voice(KIT_AX_WII_U, demo_voice, demo_sine, DEMO_SINE_PERIOD, demo_tone_ratio(bar), DEMO_TONE_VOLUME,
                       DEMO_TONE_VOLUME);
    kit_ax_play_start(KIT_AX_WII_U, demo_voice);
}

/* The state of player 1 the demo last showed. */
static u8 demo_status[DEMO_STATUS_BYTES] __attribute__((aligned(8)));
static u32 demo_buttons = 0xFFFFFFFFu;
static s32 demo_x, demo_y;
static u32 demo_bar = 20;

static u32 demo_word(u32 offset) { return *(volatile u32 *)(demo_status + offset); }
static s32 demo_milli(u32 offset) { return (s32)(*(volatile float *)(demo_status + offset) * 1000.0f); }

/* One frame's look at player 1: shows it when the buttons, the pointer or the bar changed. */
static void demo_read_player(void) {
    if (!native_demo_read(0, demo_status))
        return;
    u32 buttons = demo_word(0);
    s32 x = demo_milli(32), y = demo_milli(36);
    u32 bar = demo_bar;
    if ((buttons & DEMO_BUTTON_RIGHT) && bar < DEMO_BAR_MOST)
        bar++;
    if ((buttons & DEMO_BUTTON_LEFT) && bar > 0)
        bar--;
    if (bar != demo_bar)
        kit_ax_set_ratio(KIT_AX_WII_U, demo_voice, demo_tone_ratio(bar));
    if (buttons == demo_buttons && x == demo_x && y == demo_y && bar == demo_bar)
        return;
    native_demo_show(buttons, demo_word(4), demo_word(8), x, y, bar);
    demo_buttons = buttons;
    demo_x = x;
    demo_y = y;
    demo_bar = bar;
}

/* A retrace: one display interrupt at the top of each field. Count it and clear its status. */
static void demo_on_retrace(void) {
    for (u32 k = 0; k < 2; k++) {
        u32 address = DEMO_DISPLAY_INTERRUPT + 4 * k;
        u32 value = kit_read32(address);
        if (value & DEMO_INTERRUPT_STATUS) {
            kit_write32(address, value & ~DEMO_INTERRUPT_STATUS);
            demo_retraces++;
        }
    }
}

/* NTSC timing as a game's video library sets it, with a display interrupt at the start of each field. */
static void demo_set_up_video(void) {
    kit_write16(0xCC002000, 6 | 240 << 4);     /* equalisation, active lines */
    kit_write32(0xCC002004, 429);              /* samples per half-line */
    kit_write32(0xCC00200C, 24 | 3 << 16);     /* odd field: pre- and post-blanking */
    kit_write32(0xCC002010, 25 | 2 << 16);     /* even field */
    kit_write32(DEMO_DISPLAY_INTERRUPT, DEMO_INTERRUPT_ENABLE | 1 << 16 | 1);
    kit_write32(DEMO_DISPLAY_INTERRUPT + 4, DEMO_INTERRUPT_ENABLE | 263 << 16 | 1);
    kit_write16(0xCC002002, 1);                /* enabled, interlaced */
}

/* The game's main loop: each frame waits for the next retrace. */
/* The game's main loop: each frame waits for the next retrace and reads player 1. */
static void demo_frame_loop(void) {
    u32 seconds = native_demo_seconds(); /* 0: until the window is closed */
    kit_os_start();
    demo_set_up_video();
    kit_os_on(DEMO_VIDEO_LINE, demo_on_retrace);
    kit_os_enable();
    u32 kind = 0;
    native_kit_print_hex(native_demo_probe(0, &kind) == 0 ? "player 1 is there, kind" : "player 1 is missing, kind", kind);
    demo_start_tone(demo_bar);
    for (u32 frame = 1; seconds == 0 || frame <= seconds * DEMO_FIELDS_A_SECOND; frame++) {
        u32 seen = demo_retraces;
        while (demo_retraces == seen) {
            kit_ax_play_poll();
            kit_os_idle();
        }
        demo_read_player();
        if (frame % DEMO_FIELDS_A_SECOND == 0 && frame <= 3 * DEMO_FIELDS_A_SECOND)
            native_kit_print_hex("frames shown:", frame);
    }
    kit_ax_play_stop();
}

int main(void) {
    native_kit_print(demo_greeting);
    native_kit_print_hex("fibonacci(24):", demo_fibonacci(24));
    native_kit_print_hex("primes below 10000:", demo_primes_below(10000));
    native_kit_print_hex("crc32 of the greeting:", demo_crc32(demo_greeting));
    demo_frame_loop();
    native_kit_print("Morrow demo: frames on the retrace interrupt, done");
    return 0;
}
