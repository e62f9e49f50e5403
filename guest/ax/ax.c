/* The AX program. For each version of the AX mixer (chosen by a forged code hash: Wii groups U,
   F and S, and the standard GameCube form) it boots the program through the DSP mailbox, builds a
   voice block in the version's layout and plays it for a while: a looping PCM16 sine of 64
   samples read at a ratio of 1.5 through the polyphase resampler (750 Hz at 32 kHz), main left
   at full volume and main right at half. Each AX frame's command list sets the buses up, runs the
   voice list and writes the stereo output into the free half of a double buffer that the audio
   DMA plays. After each version it checks the block was written back where the layout says: the
   current address moved on within the loop and the last mixed samples are set. */
#include "kit.h"
#include "kit_dsp.h"

#define DSP_CONTROL KIT_DSP_CONTROL
#define DSP_STATUS_BITS 0x00A8u
#define DSP_AUDIO_DMA_STATUS 0x0008u
#define DSP_AUDIO_DMA_MASK 0x0010u
#define DSP_LINE 6
#define AUDIO_DMA_START_HIGH 0xCC005030u
#define AUDIO_DMA_START_LOW 0xCC005032u
#define AUDIO_DMA_CONTROL 0xCC005036u
#define AUDIO_DMA_ENABLE 0x8000u

#define CODE_BYTES KIT_DSP_CODE_BYTES
#define SINE_PERIOD 64u
#define SINE_AMPLITUDE 20000.0f
#define RATIO 0x18000u
#define BUFFER_FRAMES 960u /* ten Wii frames, six GameCube frames */
#define BUFFER_BLOCKS (BUFFER_FRAMES / 8u)
#define PLAY_TICKS (KIT_OS_TICKS_A_SECOND / 10u * 12u) /* 1.2 s per version */
#define PAUSE_TICKS (KIT_OS_TICKS_A_SECOND / 20u)
#define LOCAL_WORDS 160u

enum form { WII_U, WII_F, WII_S, GAMECUBE };

struct version {
    u32 hash;
    enum form form;
    const char *name;
};

static const struct version versions[] = {
    {0x7699AF32u, WII_U, "ax: group U played"},
    {0x4CC52064u, WII_F, "ax: group F played"},
    {0xD9C4BF34u, WII_S, "ax: group S played"},
    {0x3AD3B7ACu, GAMECUBE, "ax: GameCube played"},
};

/* Where the local block's runs sit in each form's guest block: (local, guest, bytes). */
static const u16 runs[4][3][3] = {
    {{0, 0, 212}, {224, 212, 86}, {0, 0, 0}},
    {{0, 0, 106}, {116, 106, 194}, {0, 0, 0}},
    {{0, 0, 106}, {116, 106, 96}, {224, 202, 86}},
    {{0, 0, 244}, {0, 0, 0}, {0, 0, 0}},
};

/* Local offsets: resampling, control (low word), running, main L volume, main R volume, main L
   last sample, voice volume, loop, format, loop start, end, current, gain, ratio. */
struct fields {
    u16 resampling, control, running, main_l, main_r, last_l, volume, loop, format, loop_start, end, current, gain,
        ratio;
};
static const struct fields wii = {8, 14, 16, 20, 24, 82, 116, 120, 122, 124, 128, 132, 168, 176};
static const struct fields gamecube = {8, 12, 14, 18, 22, 82, 100, 110, 112, 114, 118, 122, 158, 166};

static u8 code[CODE_BYTES] __attribute__((aligned(32)));
static short sine[SINE_PERIOD] __attribute__((aligned(32)));
static u8 voice[320] __attribute__((aligned(32)));
static u16 local[LOCAL_WORDS];
static u8 setup[20 * 6] __attribute__((aligned(32)));
static u16 list[32] __attribute__((aligned(32)));
static u32 surround[2 * 160] __attribute__((aligned(32)));
static u16 buffers[2][BUFFER_FRAMES * 2] __attribute__((aligned(32)));
static volatile u32 dma_interrupts, filled;

/* ---- the mailbox ---- */

static void boot(u32 hash) {
    kit_dsp_forge(code, hash);
    kit_dsp_reset();
    kit_dsp_upload(code);
    KIT_CHECK_EQ(kit_dsp_read_mail(), 0xDCD10000u, "AX greets");
}

/* ---- the voice ---- */

static void set32(u16 offset, u32 value) {
    local[offset / 2] = (u16)(value >> 16);
    local[offset / 2 + 1] = (u16)value;
}

static u32 get32(u16 offset) { return (u32)local[offset / 2] << 16 | local[offset / 2 + 1]; }

static void copy_block(enum form form, int out) {
    u8 *bytes = (u8 *)local;
    for (int r = 0; r < 3; r++) {
        const u16 *run = runs[form][r];
        if (out)
            memcpy(voice + run[1], bytes + run[0], run[2]);
        else
            memcpy(bytes + run[0], voice + run[1], run[2]);
    }
}

static void make_voice(enum form form) {
    const struct fields *f = form == GAMECUBE ? &gamecube : &wii;
    u32 start = ((u32)sine & 0x1FFFFFFFu) / 2; /* PCM16 addresses count samples */
    memset(local, 0, sizeof local);
    local[f->resampling / 2] = 0; /* polyphase */
    local[f->control / 2] = 3;    /* main left and right */
    local[f->running / 2] = 1;
    local[f->main_l / 2] = 0x7FFF;
    local[f->main_r / 2] = 0x4000;
    local[f->volume / 2] = 0x8000;
    local[f->loop / 2] = 1;
    local[f->format / 2] = 0x0A;
    local[f->gain / 2] = 0x0800;
    set32(f->loop_start, start);
    set32(f->end, start + SINE_PERIOD - 1);
    set32(f->current, start);
    set32(f->ratio, RATIO);
    memset(voice, 0, sizeof voice);
    copy_block(form, 1);
}

static void check_voice(enum form form) {
    const struct fields *f = form == GAMECUBE ? &gamecube : &wii;
    u32 start = ((u32)sine & 0x1FFFFFFFu) / 2;
    memset(local, 0, sizeof local);
    copy_block(form, 0);
    u32 current = get32(f->current);
    KIT_CHECK_EQ(current >= start && current < start + SINE_PERIOD, 1, "the current address stays in the loop");
    KIT_CHECK_EQ(local[f->running / 2], 1, "the looping voice runs on");
    KIT_CHECK_EQ(local[f->last_l / 2] != 0 || local[f->last_l / 2 + 4] != 0, 1, "last mixed samples written back");
}

/* ---- frames ---- */

static u16 hi(const void *p) { return (u16)(((u32)p & 0x1FFFFFFFu) >> 16); }
static u16 lo(const void *p) { return (u16)((u32)p & 0xFFFFu); }

static u32 make_list(enum form form, const void *output) {
    u32 n = 0;
    list[n++] = 0;
    list[n++] = hi(setup);
    list[n++] = lo(setup);
    list[n++] = form == GAMECUBE ? 2 : 4; /* remember or process the voice list */
    list[n++] = hi(voice);
    list[n++] = lo(voice);
    if (form == GAMECUBE || form == WII_U)
        list[n++] = form == GAMECUBE ? 3 : 5;
    list[n++] = form == GAMECUBE ? 14 : form == WII_U ? 12 : 11;
    if (form == WII_F)
        list[n++] = 0x8000; /* master volume */
    list[n++] = hi(surround);
    list[n++] = lo(surround);
    list[n++] = hi(output);
    list[n++] = lo(output);
    list[n++] = form == WII_U || form == GAMECUBE ? 15 : 14;
    return n;
}

static void ax_frame(enum form form, u16 *output) {
    u32 words = make_list(form, output);
    kit_dsp_mail(0xBABE0000u | words);
    kit_dsp_mail((u32)list & 0x1FFFFFFFu);
    u32 got = kit_dsp_read_mail();
    if (form != GAMECUBE) {
        KIT_CHECK_EQ(got, 0xDCD10004u, "AX wrote the output");
        got = kit_dsp_read_mail();
    }
    KIT_CHECK_EQ(got, 0xDCD10002u, "AX's frame done");
    kit_dsp_mail(0xCDD10003u);
}

static void fill(enum form form, u16 *buffer) {
    u32 frame = form == GAMECUBE ? 160u : 96u;
    for (u32 at = 0; at < BUFFER_FRAMES; at += frame)
        ax_frame(form, buffer + 2 * at);
    filled++;
}

static void point_dma_at(const u16 *buffer) {
    u32 address = (u32)buffer & 0x1FFFFFFFu;
    kit_write16(AUDIO_DMA_START_HIGH, (u16)(address >> 16));
    kit_write16(AUDIO_DMA_START_LOW, (u16)address);
}

/* Interrupt n: the DMA has taken up buffer n % 2; the main loop refills the other one. */
static void on_dsp(void) {
    u16 control = kit_read16(DSP_CONTROL);
    if (!(control & DSP_AUDIO_DMA_STATUS))
        return;
    kit_write16(DSP_CONTROL, (u16)((control & ~DSP_STATUS_BITS) | DSP_AUDIO_DMA_STATUS));
    u32 n = dma_interrupts++;
    point_dma_at(buffers[(n + 1) % 2]);
}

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

/* A reset of the DSP also stops the audio DMA, so each version starts the DMA afresh. */
static void play(const struct version *v) {
    boot(v->hash);
    make_voice(v->form);
    fill(v->form, buffers[0]);
    fill(v->form, buffers[1]);
    dma_interrupts = 0;
    kit_write16(DSP_CONTROL, (u16)((kit_read16(DSP_CONTROL) & ~DSP_STATUS_BITS) | DSP_AUDIO_DMA_MASK));
    point_dma_at(buffers[0]);
    kit_write16(AUDIO_DMA_CONTROL, AUDIO_DMA_ENABLE | BUFFER_BLOCKS);
    u64 start = kit_os_time_base();
    u32 seen = 0;
    while (kit_os_time_base() - start < PLAY_TICKS) {
        u32 n = dma_interrupts;
        if (n != seen && n >= 1) {
            seen = n;
            fill(v->form, buffers[(n + 1) % 2]); /* the one the DMA takes up after the current one */
        }
        kit_os_idle();
    }
    kit_write16(AUDIO_DMA_CONTROL, 0);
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
    kit_os_on(DSP_LINE, on_dsp);
    for (u32 i = 0; i < sizeof versions / sizeof versions[0]; i++)
        play(&versions[i]);
    native_kit_print_hex("ax: buffers filled:", filled);
    return 0;
}
