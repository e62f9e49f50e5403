/* The bundled demo: a kit program whose C runs in the interpreter from its first instruction. It
   greets, computes a few things, prints them through the kit's native stubs, then runs a game's
   frame loop for three seconds, paced by the video interface's retrace interrupt, and ends with 0. */
#include "kit.h"
#include "kit_os.h"

#define DEMO_SECONDS 3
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

static volatile u32 demo_retraces;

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
static void demo_frame_loop(void) {
    kit_os_start();
    demo_set_up_video();
    kit_os_on(DEMO_VIDEO_LINE, demo_on_retrace);
    kit_os_enable();
    for (u32 frame = 1; frame <= DEMO_SECONDS * DEMO_FIELDS_A_SECOND; frame++) {
        u32 seen = demo_retraces;
        while (demo_retraces == seen)
            kit_os_idle();
        if (frame % DEMO_FIELDS_A_SECOND == 0)
            native_kit_print_hex("frames shown:", frame);
    }
}

int main(void) {
    native_kit_print(demo_greeting);
    native_kit_print_hex("fibonacci(24):", demo_fibonacci(24));
    native_kit_print_hex("primes below 10000:", demo_primes_below(10000));
    native_kit_print_hex("crc32 of the greeting:", demo_crc32(demo_greeting));
    demo_frame_loop();
    native_kit_print("Morrow demo: three seconds of frames on the retrace interrupt, done");
    return 0;
}
