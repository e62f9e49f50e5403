/* The AX program. For each version of the AX mixer (chosen by a forged code hash: Wii groups U,
   F and S, and the standard GameCube form) it boots the program through the DSP mailbox, builds a
   voice block in the version's layout and plays it for a while: a looping PCM16 sine of 64
   samples read at a ratio of 1.5 through the polyphase resampler (750 Hz at 32 kHz), main left
   at full volume and main right at half. Each AX frame's command list sets the buses up, runs the
   voice list and writes the stereo output into the free half of a double buffer that the audio
   DMA plays. After each version it checks the block was written back where the layout says: the
   current address moved on within the loop and the last mixed samples are set. */
#include "kit.h"
#include "kit_ax.h"

#define SINE_PERIOD 64u
#define SINE_AMPLITUDE 20000.0f
#define RATIO 0x18000u
#define PLAY_TICKS (KIT_OS_TICKS_A_SECOND / 10u * 12u) /* 1.2 s per version */
#define PAUSE_TICKS (KIT_OS_TICKS_A_SECOND / 20u)

struct version {
    u32 hash;
    enum kit_ax_form form;
    const char *name;
};

static const struct version versions[] = {
    {0x7699AF32u, KIT_AX_WII_U, "ax: group U played"},
    {0x4CC52064u, KIT_AX_WII_F, "ax: group F played"},
    {0xD9C4BF34u, KIT_AX_WII_S, "ax: group S played"},
    {0x3AD3B7ACu, KIT_AX_GAMECUBE, "ax: GameCube played"},
};

static short sine[SINE_PERIOD] __attribute__((aligned(32)));
static u8 voice[KIT_AX_BLOCK_BYTES] __attribute__((aligned(32)));
static u16 local[KIT_AX_LOCAL_WORDS];

static void make_sine(void) {
    float c = 0.99518472667220f; /* cos(2 pi / 64) */
    float previous = 0.0f, current = 0.09801714032956f;
    sine[0] = 0;
    for (u32 n = 1; n < SINE_PERIOD; n++) {
        sine[n] = (short)(current * SINE_AMPLITUDE);
        float next = 2.0f * c * current - previous;
        previous = current;
        current = next;
    }
}

static void check_voice(enum kit_ax_form form) {
    const struct kit_ax_fields *f = kit_ax_fields_of(form);
    u32 start = ((u32)sine & 0x1FFFFFFFu) / 2;
    kit_ax_load(form, voice, local);
    u32 current = (u32)local[f->current / 2] << 16 | local[f->current / 2 + 1];
    KIT_CHECK_EQ(current >= start && current < start + SINE_PERIOD, 1, "the current address stays in the loop");
    KIT_CHECK_EQ(local[f->running / 2], 1, "the looping voice runs on");
    KIT_CHECK_EQ(local[f->last_l / 2] != 0 || local[f->last_l / 2 + 4] != 0, 1, "last mixed samples written back");
}

static void play(const struct version *v) {
    kit_ax_boot(v->hash);
    kit_ax_pcm16_voice(v->form, voice, sine, SINE_PERIOD, RATIO, 0x7FFF, 0x4000);
    kit_ax_play_start(v->form, voice);
    u64 start = kit_os_time_base();
    while (kit_os_time_base() - start < PLAY_TICKS) {
        kit_ax_play_poll();
        kit_os_idle();
    }
    kit_ax_play_stop();
    start = kit_os_time_base();
    while (kit_os_time_base() - start < PAUSE_TICKS)
        kit_os_idle(); /* a pause that marks where the next version's sound begins */
    check_voice(v->form);
    native_kit_print(v->name);
}

int main(void) {
    kit_os_start();
    kit_os_enable();
    make_sine();
    for (u32 i = 0; i < sizeof versions / sizeof versions[0]; i++)
        play(&versions[i]);
    native_kit_print_hex("ax: buffers filled:", kit_ax_filled());
    return 0;
}
