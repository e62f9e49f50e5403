/* The AX program. For each version of the AX mixer (chosen by a forged code hash: Wii groups U,
   F and S, the standard GameCube form and the old GameCube version) it boots the program through
   the DSP mailbox, builds a voice block in the version's layout and plays it for a while: a
   looping PCM16 sine of 64 samples read at a ratio of 1.5 through the polyphase resampler
   (750 Hz at 32 kHz), main left at full volume and main right at half. Each AX frame's command
   list sets the buses up, runs the voice list and writes the stereo output into the free half of
   a double buffer that the audio DMA plays. After each version it checks the block was written
   back where the layout says: the current address moved on within the loop, the last mixed
   samples are set, and nothing past the version's block was written. On the GameCube forms the
   voice is a stream, which counts its loops in the block: the count must match the samples the
   frames read (3.75 loops a frame), at guest byte 194 in the standard layout and 186 in the old.

   Then group F plays the same sine as ADPCM (encoded here against the decoder, looping over seven
   periods with the loop's decoder state) at a ratio of 1 (500 Hz), mixed half into main and half
   into aux A, whose send comes back through the aux return at unity, under a master volume of a
   half: left at half the sine's level, right at a quarter. Then the GameCube form plays the sine
   once as 6400 PCM8 samples (a hundred periods, one-shot, 500 Hz): the voice stops at its end.

   Last, group F plays the PCM16 sine at a ratio of 1 (500 Hz) under a master volume that changes
   per frame (see ramp_steps): a quarter for 120 frames, a ramp up to unity over 96 frames, unity
   for 60 frames, then 0 in one frame, which ends the sound. */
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
    {0x4E8A8B21u, KIT_AX_GAMECUBE_OLD, "ax: old GameCube played"},
};

static short sine[SINE_PERIOD] __attribute__((aligned(32)));
static u8 voice[KIT_AX_BLOCK_BYTES] __attribute__((aligned(32)));
static u16 local[KIT_AX_LOCAL_WORDS];

static void make_sine(void) {
    kit_sine_table(sine, SINE_PERIOD, 0.99518472667220f /* cos(2 pi / 64) */, 0.09801714032956f, SINE_AMPLITUDE);
}

/* ---- ADPCM ---- */

#define ADPCM_FRAMES 32u                      /* 14 samples each: 448, seven periods */
#define ADPCM_SCALE 4u
#define ADPCM_C1 4076                         /* 2 cos(2 pi / 64) in 4.11 */
#define ADPCM_C2 (-2048)

static u8 adpcm[ADPCM_FRAMES * 8 + 8] __attribute__((aligned(32)));

static s32 clamp16(s32 v) { return v > 32767 ? 32767 : v < -32768 ? -32768 : v; }

/* Each sample's nibble is the one whose decoded value comes nearest the sine, given what the
   decoder will have decoded before it, so the decoder follows the sine with no drift. */
static void encode_adpcm(void) {
    s32 yn1 = sine[SINE_PERIOD - 1], yn2 = sine[SINE_PERIOD - 2];
    u32 k = 0;
    for (u32 f = 0; f < ADPCM_FRAMES; f++) {
        adpcm[8 * f] = ADPCM_SCALE; /* coefficient pair 0 */
        for (u32 i = 0; i < 14; i++, k++) {
            s32 predicted = (ADPCM_C1 * yn1 + ADPCM_C2 * yn2 + 1024) >> 11;
            s32 residual = sine[k % SINE_PERIOD] - predicted;
            s32 nibble = (residual + (residual >= 0 ? 8 : -8)) / 16;
            nibble = nibble > 7 ? 7 : nibble < -8 ? -8 : nibble;
            s32 yn = clamp16(nibble * 16 + predicted);
            yn2 = yn1;
            yn1 = yn;
            u8 *byte = &adpcm[8 * f + 1 + i / 2];
            *byte = (u8)(i % 2 ? (*byte & 0xF0) | (nibble & 15) : (nibble & 15) << 4);
        }
    }
}

static void adpcm_voice(enum kit_ax_form form) {
    const struct kit_ax_fields *f = kit_ax_fields_of(form);
    u32 nibbles = ((u32)adpcm & 0x1FFFFFFFu) * 2;
    kit_ax_pcm16_voice(form, voice, sine, SINE_PERIOD, 0x10000, 0x4000, 0x2000);
    kit_ax_load(form, voice, local);
    local[f->format / 2] = 0;
    local[f->gain / 2] = 0;
    local[f->control / 2 - 1] = 3; /* aux A left and right */
    local[28 / 2] = 0x4000;        /* aux A left */
    local[32 / 2] = 0x2000;        /* aux A right */
    local[f->loop_start / 2] = (u16)((nibbles + 2) >> 16);
    local[f->loop_start / 2 + 1] = (u16)(nibbles + 2);
    local[f->current / 2] = (u16)((nibbles + 2) >> 16);
    local[f->current / 2 + 1] = (u16)(nibbles + 2);
    local[f->end / 2] = (u16)((nibbles + ADPCM_FRAMES * 16 - 1) >> 16);
    local[f->end / 2 + 1] = (u16)(nibbles + ADPCM_FRAMES * 16 - 1);
    local[f->adpcm / 2] = (u16)ADPCM_C1;
    local[f->adpcm / 2 + 1] = (u16)ADPCM_C2;
    local[f->pred_scale / 2] = local[f->loop_pred_scale / 2] = ADPCM_SCALE;
    local[f->yn1 / 2] = local[f->loop_yn1 / 2] = (u16)sine[SINE_PERIOD - 1];
    local[f->yn2 / 2] = local[f->loop_yn2 / 2] = (u16)sine[SINE_PERIOD - 2];
    kit_ax_store(form, voice, local);
}

/* ---- PCM8, one-shot ---- */

#define PCM8_SAMPLES 6400u

static signed char pcm8[PCM8_SAMPLES] __attribute__((aligned(32)));

static void pcm8_voice(enum kit_ax_form form) {
    const struct kit_ax_fields *f = kit_ax_fields_of(form);
    u32 bytes = (u32)pcm8 & 0x1FFFFFFFu;
    for (u32 i = 0; i < PCM8_SAMPLES; i++)
        pcm8[i] = (signed char)(sine[i % SINE_PERIOD] / 256);
    kit_ax_pcm16_voice(form, voice, sine, SINE_PERIOD, 0x10000, 0x7FFF, 0x4000);
    kit_ax_load(form, voice, local);
    local[f->format / 2] = 0x19;
    local[f->gain / 2] = 0x0100;
    local[f->loop / 2] = 0;
    local[f->loop_start / 2] = local[f->current / 2] = (u16)(bytes >> 16);
    local[f->loop_start / 2 + 1] = local[f->current / 2 + 1] = (u16)bytes;
    local[f->end / 2] = (u16)((bytes + PCM8_SAMPLES - 1) >> 16);
    local[f->end / 2 + 1] = (u16)(bytes + PCM8_SAMPLES - 1);
    kit_ax_store(form, voice, local);
}

#define CANARY 0xA5u

/* Marks the bytes past the version's block, which AX must never write. */
static void mark_past_block(enum kit_ax_form form) {
    for (u32 b = kit_ax_block_bytes(form); b < KIT_AX_BLOCK_BYTES; b++)
        voice[b] = CANARY;
}

static void check_voice(enum kit_ax_form form) {
    const struct kit_ax_fields *f = kit_ax_fields_of(form);
    u32 start = ((u32)sine & 0x1FFFFFFFu) / 2;
    kit_ax_load(form, voice, local);
    u32 current = (u32)local[f->current / 2] << 16 | local[f->current / 2 + 1];
    KIT_CHECK_EQ(current >= start && current < start + SINE_PERIOD, 1, "the current address stays in the loop");
    KIT_CHECK_EQ(local[f->running / 2], 1, "the looping voice runs on");
    KIT_CHECK_EQ(local[f->last_l / 2] != 0 || local[f->last_l / 2 + 4] != 0, 1, "last mixed samples written back");
    u32 untouched = 1;
    for (u32 b = kit_ax_block_bytes(form); b < KIT_AX_BLOCK_BYTES; b++)
        untouched &= voice[b] == CANARY;
    KIT_CHECK_EQ(untouched, 1, "nothing written past the version's block");
    if (f->loop_count) {
        /* Each frame reads 160 x 1.5 samples; the count may trail by the loop in progress. */
        s32 off = (s32)local[f->loop_count / 2] * (s32)SINE_PERIOD - (s32)kit_ax_frames() * 240;
        KIT_CHECK_EQ(off > -2 * (s32)SINE_PERIOD && off <= (s32)SINE_PERIOD, 1, "the stream's loop count written back");
    }
}

/* Plays the voice already laid out in `voice`, then pauses. */
static void play_voice(enum kit_ax_form form) {
    kit_ax_play_start(form, voice);
    u64 start = kit_os_time_base();
    while (kit_os_time_base() - start < PLAY_TICKS) {
        kit_ax_play_poll();
        kit_os_idle();
    }
    kit_ax_play_stop();
    start = kit_os_time_base();
    while (kit_os_time_base() - start < PAUSE_TICKS)
        kit_os_idle(); /* a pause that marks where the next version's sound begins */
}

static void play(const struct version *v) {
    kit_ax_boot(v->hash);
    kit_ax_pcm16_voice(v->form, voice, sine, SINE_PERIOD, RATIO, 0x7FFF, 0x4000);
    if (kit_ax_is_gamecube(v->form)) {
        kit_ax_load(v->form, voice, local);
        local[kit_ax_fields_of(v->form)->stream / 2] = 1;
        kit_ax_store(v->form, voice, local);
    }
    mark_past_block(v->form);
    play_voice(v->form);
    check_voice(v->form);
    native_kit_print(v->name);
}

static void play_adpcm(void) {
    encode_adpcm();
    kit_ax_boot(versions[1].hash); /* group F */
    adpcm_voice(KIT_AX_WII_F);
    kit_ax_set_mix(0x4000, 0x8000);
    play_voice(KIT_AX_WII_F);
    kit_ax_set_mix(0x8000, 0);
    native_kit_print("ax: ADPCM with aux A and master volume played");
}

static void play_pcm8(void) {
    kit_ax_boot(versions[3].hash); /* GameCube */
    pcm8_voice(KIT_AX_GAMECUBE);
    play_voice(KIT_AX_GAMECUBE);
    kit_ax_load(KIT_AX_GAMECUBE, voice, local);
    KIT_CHECK_EQ(local[kit_ax_fields_of(KIT_AX_GAMECUBE)->running / 2], 0, "the one-shot voice stopped at its end");
    native_kit_print("ax: PCM8 one-shot played");
}

/* ---- a master-volume ramp ---- */

#define RAMP_QUARTER 120u /* frames at a quarter */
#define RAMP_UP 96u       /* frames of the ramp to unity, 0x100 a frame */
#define RAMP_UNITY 60u    /* frames at unity; the next frame ramps to 0 */
#define RAMP_FRAMES (RAMP_QUARTER + RAMP_UP + RAMP_UNITY + 1u)

static u16 ramp_steps[RAMP_FRAMES];

static void play_ramp(void) {
    for (u32 k = 0; k < RAMP_FRAMES; k++) {
        u32 up = k < RAMP_QUARTER ? 0 : k - RAMP_QUARTER + 1;
        ramp_steps[k] = (u16)(0x2000u + 0x100u * (up < RAMP_UP ? up : RAMP_UP));
    }
    ramp_steps[RAMP_FRAMES - 1] = 0;
    kit_ax_boot(versions[1].hash); /* group F */
    kit_ax_pcm16_voice(KIT_AX_WII_F, voice, sine, SINE_PERIOD, 0x10000, 0x7FFF, 0x4000);
    kit_ax_set_master_steps(ramp_steps, RAMP_FRAMES);
    play_voice(KIT_AX_WII_F);
    KIT_CHECK_EQ(kit_ax_frames() > RAMP_FRAMES + 20u, 1, "the ramp played out before the stop");
    kit_ax_set_mix(0x8000, 0);
    native_kit_print("ax: master-volume ramp played");
}

int main(void) {
    kit_os_start();
    kit_os_enable();
    make_sine();
    for (u32 i = 0; i < sizeof versions / sizeof versions[0]; i++)
        play(&versions[i]);
    play_adpcm();
    play_pcm8();
    play_ramp();
    native_kit_print_hex("ax: buffers filled:", kit_ax_filled());
    return 0;
}
