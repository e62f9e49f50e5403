/* A small AX client (see kit_ax.h). */
#include "kit_ax.h"

/* Writing a status bit acknowledges it, so these bits are masked out of every write back to the
   control register. Only the one bit deliberately ORed in gets cleared, and other pending DSP
   interrupts survive. */
#define KIT_AX_STATUS_BITS 0x00A8u
#define KIT_AX_DMA_STATUS 0x0008u
#define KIT_AX_DMA_MASK 0x0010u
#define KIT_AX_DSP_LINE 6
#define KIT_AX_DMA_START_HIGH 0xCC005030u
#define KIT_AX_DMA_START_LOW 0xCC005032u
#define KIT_AX_DMA_CONTROL 0xCC005036u
#define KIT_AX_DMA_ENABLE 0x8000u
/* 960 / 8 = 120, the length written with the enable bit to start the DMA. */
#define KIT_AX_BUFFER_BLOCKS (KIT_AX_BUFFER_FRAMES / 8u)

/* Where the local block's runs sit in each form's guest block: (local, guest, bytes). */
static const u16 kit_ax_runs[5][3][3] = {
    {{0, 0, 212}, {224, 212, 86}, {0, 0, 0}},
    {{0, 0, 106}, {116, 106, 194}, {0, 0, 0}},
    {{0, 0, 106}, {116, 106, 96}, {224, 202, 86}},
    {{0, 0, 244}, {0, 0, 0}, {0, 0, 0}},
    {{0, 0, 186}, {194, 186, 50}, {0, 0, 0}},
};
/* Rows here and in kit_ax_runs are indexed by the enum's order, KIT_AX_WII_U at 0 through
   KIT_AX_GAMECUBE_OLD at 4. Reordering the enum would give forms the wrong layouts. */
static const u16 kit_ax_bytes[5] = {298, 300, 288, 244, 236};

/* The three Wii forms share this table and both GameCube forms share the next, chosen by
   kit_ax_fields_of. Values follow the struct's field order. */
static const struct kit_ax_fields kit_ax_wii = {8,   14,  16,  18,  20,  24,  82,  116, 120, 122, 124, 128,
                                                 132, 168, 176, 136, 170, 172, 174, 190, 192, 194, 0};
static const struct kit_ax_fields kit_ax_gamecube = {8,   12,  14,  16,  18,  22,  82,  100, 110, 112, 114, 118,
                                                      122, 158, 166, 126, 160, 162, 164, 180, 182, 184, 194};

/* Every buffer handed to the DSP is aligned and passed by physical address. */
static u8 kit_ax_code[KIT_DSP_CODE_BYTES] __attribute__((aligned(32)));
static u8 kit_ax_setup[20 * 6] __attribute__((aligned(32)));
static u16 kit_ax_list[32] __attribute__((aligned(32)));
static u32 kit_ax_surround[2 * 160] __attribute__((aligned(32)));
static u32 kit_ax_aux[3 * 96] __attribute__((aligned(32)));
/* The master starts at 0x8000. An aux return of 0 leaves the aux command out of the list. */
static u16 kit_ax_master = 0x8000, kit_ax_aux_return;
/* A null pointer means the fixed kit_ax_master is used. */
static const u16 *kit_ax_master_steps;
static u32 kit_ax_master_count, kit_ax_frames_run;
/* Two buffers of interleaved left and right samples, two u16 per frame, which is why fill steps
   through them by 2 * at. */
static u16 kit_ax_buffers[2][KIT_AX_BUFFER_FRAMES * 2] __attribute__((aligned(32)));
/* Raised only by the DSP interrupt handler; kit_ax_play_poll compares it with kit_ax_seen to find
   new interrupts. */
static volatile u32 kit_ax_interrupts;
static u32 kit_ax_seen, kit_ax_filled_count;
static enum kit_ax_form kit_ax_form_playing;
static u8 *kit_ax_block_playing;
/* The handler is installed on the first start only and stays installed after a stop. */
static int kit_ax_handler_on;

/* The order matters: the code is forged, then the reset brings the boot ROM up and checks its
   greeting, then the upload goes to that boot ROM, and only then can AX greet. */
void kit_ax_boot(u32 hash) {
    kit_dsp_forge(kit_ax_code, hash);
    kit_dsp_reset();
    kit_dsp_upload(kit_ax_code);
    KIT_CHECK_EQ(kit_dsp_read_mail(), 0xDCD10000u, "AX greets");
}

int kit_ax_is_gamecube(enum kit_ax_form form) { return form == KIT_AX_GAMECUBE || form == KIT_AX_GAMECUBE_OLD; }

const struct kit_ax_fields *kit_ax_fields_of(enum kit_ax_form form) {
    return kit_ax_is_gamecube(form) ? &kit_ax_gamecube : &kit_ax_wii;
}

u32 kit_ax_block_bytes(enum kit_ax_form form) { return kit_ax_bytes[form]; }

/* Only the form's runs are written; guest bytes outside them keep what they held. Rows of zero
   length copy nothing. */
void kit_ax_store(enum kit_ax_form form, u8 *block, const u16 *local) {
    for (int r = 0; r < 3; r++)
        memcpy(block + kit_ax_runs[form][r][1], (const u8 *)local + kit_ax_runs[form][r][0], kit_ax_runs[form][r][2]);
}

void kit_ax_load(enum kit_ax_form form, const u8 *block, u16 *local) {
    /* Clearing first makes every local field outside the form's runs read 0. */
    memset(local, 0, KIT_AX_LOCAL_WORDS * 2);
    for (int r = 0; r < 3; r++)
        memcpy((u8 *)local + kit_ax_runs[form][r][0], block + kit_ax_runs[form][r][1], kit_ax_runs[form][r][2]);
}

/* Offsets are in bytes and are halved to index words; the high half goes first. For example,
   offset 20 puts the high half in local[10] and the low half in local[11]. */
static void kit_ax_set32(u16 *local, u16 offset, u32 value) {
    local[offset / 2] = (u16)(value >> 16);
    local[offset / 2 + 1] = (u16)value;
}

void kit_ax_pcm16_voice(enum kit_ax_form form, u8 *block, const short *samples, u32 count, u32 ratio, u16 left,
                        u16 right) {
    static u16 local[KIT_AX_LOCAL_WORDS];
    const struct kit_ax_fields *f = kit_ax_fields_of(form);
    /* Samples at 0x80001000 have physical address 0x1000, so start is 0x800. */
    u32 start = ((u32)samples & 0x1FFFFFFFu) / 2; /* PCM16 addresses count samples */
    memset(local, 0, sizeof local);
    local[f->resampling / 2] = 0; /* polyphase */
    local[f->control / 2] = 3;    /* main left and right */
    local[f->running / 2] = 1;
    local[f->main_l / 2] = left;
    local[f->main_r / 2] = right;
    local[f->volume / 2] = 0x8000;
    local[f->loop / 2] = 1;
    local[f->format / 2] = 0x0A;
    local[f->gain / 2] = 0x0800;
    kit_ax_set32(local, f->loop_start, start);
    /* The end is the last sample itself, inclusive, so count samples give start + count - 1. */
    kit_ax_set32(local, f->end, start + count - 1);
    kit_ax_set32(local, f->current, start);
    kit_ax_set32(local, f->ratio, ratio);
    /* The whole KIT_AX_BLOCK_BYTES is zeroed whatever the form, so the block must hold 320 bytes
       even for shorter forms. */
    memset(block, 0, KIT_AX_BLOCK_BYTES);
    kit_ax_store(form, block, local);
}

void kit_ax_set_ratio(enum kit_ax_form form, u8 *block, u32 ratio) {
    /* The write goes straight into the guest block at the local offset, which only holds because
       the ratio sits before any gap. The stores are volatile so they reach a block the DSP may
       already be reading. */
    u16 offset = kit_ax_fields_of(form)->ratio; /* before any gap in every layout */
    *(volatile u16 *)(block + offset) = (u16)(ratio >> 16);
    *(volatile u16 *)(block + offset + 2) = (u16)ratio;
}

void kit_ax_set_mix(u16 master, u16 aux_return) {
    kit_ax_master = master;
    kit_ax_aux_return = aux_return;
    /* A fixed mix ends any per-frame table. */
    kit_ax_master_steps = 0;
}

void kit_ax_set_master_steps(const u16 *per_frame, u32 count) {
    kit_ax_master_steps = per_frame;
    kit_ax_master_count = count;
}

static u16 kit_ax_master_now(void) {
    if (!kit_ax_master_steps)
        return kit_ax_master;
    /* The index is clamped to the last entry: with count 3, frames 2, 3, 4 and on all take
       per_frame[2]. frames_run restarts at 0 with each kit_ax_play_start. */
    u32 k = kit_ax_frames_run < kit_ax_master_count ? kit_ax_frames_run : kit_ax_master_count - 1;
    return kit_ax_master_steps[k];
}

/* ---- frames ---- */

static u16 kit_ax_hi(const void *p) { return (u16)(((u32)p & 0x1FFFFFFFu) >> 16); }
/* Unlike kit_ax_hi there is no mask, since the low 16 bits of cached and physical addresses are
   the same. */
static u16 kit_ax_lo(const void *p) { return (u16)((u32)p & 0xFFFFu); }

/* Set up the buses, run the voice list, write the output: in the version's numbering. */
static u32 kit_ax_make_list(enum kit_ax_form form, const u8 *block, const void *output) {
    /* One static list serves every frame. It is rebuilt only after kit_ax_frame has read the
       previous frame's done mail. */
    u16 *l = kit_ax_list;
    u32 n = 0;
    int gamecube = kit_ax_is_gamecube(form);
    l[n++] = 0;
    l[n++] = kit_ax_hi(kit_ax_setup);
    l[n++] = kit_ax_lo(kit_ax_setup);
    l[n++] = gamecube ? 2 : 4; /* remember, or (groups F and S) process the voice list */
    l[n++] = kit_ax_hi(block);
    l[n++] = kit_ax_lo(block);
    if (gamecube || form == KIT_AX_WII_U)
        l[n++] = gamecube ? 3 : 5;
    if (!gamecube && kit_ax_aux_return) {
        l[n++] = form == KIT_AX_WII_U ? 6 : 5; /* aux A: send, then return from the same buffer */
        l[n++] = kit_ax_aux_return;
        l[n++] = kit_ax_hi(kit_ax_aux);
        l[n++] = kit_ax_lo(kit_ax_aux);
        l[n++] = kit_ax_hi(kit_ax_aux);
        l[n++] = kit_ax_lo(kit_ax_aux);
    }
    /* Word counts by path: a Wii S list without aux is 12 words (0, setup, 4, block, 11, surround,
       output, 14), and Wii F adds the master for 13. A GameCube list is 13 words. A Wii U list
       with aux is 19 words. */
    l[n++] = gamecube ? 14 : form == KIT_AX_WII_U ? 12 : 11;
    if (form == KIT_AX_WII_F)
        l[n++] = kit_ax_master_now();
    l[n++] = kit_ax_hi(kit_ax_surround);
    l[n++] = kit_ax_lo(kit_ax_surround);
    l[n++] = kit_ax_hi(output);
    l[n++] = kit_ax_lo(output);
    l[n++] = form == KIT_AX_WII_U || gamecube ? 15 : 14;
    return n;
}

static void kit_ax_frame(enum kit_ax_form form, const u8 *block, u16 *output) {
    u32 words = kit_ax_make_list(form, block, output);
    /* The list's word count rides in the low half of the first mail; a 12-word list sends
       0xBABE000C. */
    kit_dsp_mail(0xBABE0000u | words);
    kit_dsp_mail((u32)kit_ax_list & 0x1FFFFFFFu);
    u32 got = kit_dsp_read_mail();
    /* Wii forms send one mail more than GameCube forms before the done mail. Any other order fails
       the checks. */
    if (!kit_ax_is_gamecube(form)) {
        KIT_CHECK_EQ(got, 0xDCD10004u, "AX wrote the output");
        got = kit_dsp_read_mail();
    }
    KIT_CHECK_EQ(got, 0xDCD10002u, "AX's frame done");
    /* Answers the done mail; frames are counted only after this exchange. */
    kit_dsp_mail(0xCDD10003u);
    kit_ax_frames_run++;
}

static void kit_ax_fill(u16 *buffer) {
    /* 960 samples per buffer make ten 96-sample Wii frames or six 160-sample GameCube frames. Each
       frame writes its own stretch, at buffer + 2 * at. */
    u32 frame = kit_ax_is_gamecube(kit_ax_form_playing) ? 160u : 96u;
    for (u32 at = 0; at < KIT_AX_BUFFER_FRAMES; at += frame)
        kit_ax_frame(kit_ax_form_playing, kit_ax_block_playing, buffer + 2 * at);
    kit_ax_filled_count++;
}

static void kit_ax_point_dma_at(const u16 *buffer) {
    u32 address = (u32)buffer & 0x1FFFFFFFu;
    kit_write16(KIT_AX_DMA_START_HIGH, (u16)(address >> 16));
    kit_write16(KIT_AX_DMA_START_LOW, (u16)address);
}

/* Interrupt n: the DMA has taken up buffer n % 2 and goes on to the other one next. */
static void kit_ax_on_dsp(void) {
    u16 control = kit_read16(KIT_DSP_CONTROL);
    /* Other DSP interrupts are left as they are, unacknowledged. */
    if (!(control & KIT_AX_DMA_STATUS))
        return;
    kit_write16(KIT_DSP_CONTROL, (u16)((control & ~KIT_AX_STATUS_BITS) | KIT_AX_DMA_STATUS));
    u32 n = kit_ax_interrupts++;
    /* Interrupt 0 queues buffer 1 and interrupt 1 queues buffer 0, alternating from then on. */
    kit_ax_point_dma_at(kit_ax_buffers[(n + 1) % 2]);
}

/* A reset of the DSP also stops the audio DMA, so each start starts the DMA afresh. */
void kit_ax_play_start(enum kit_ax_form form, u8 *block) {
    kit_ax_form_playing = form;
    kit_ax_block_playing = block;
    kit_ax_frames_run = 0;
    if (!kit_ax_handler_on) {
        kit_os_on(KIT_AX_DSP_LINE, kit_ax_on_dsp);
        kit_ax_handler_on = 1;
    }
    /* Both buffers are full before the DMA starts, so the first two interrupts need no refill. */
    kit_ax_fill(kit_ax_buffers[0]);
    kit_ax_fill(kit_ax_buffers[1]);
    /* A DMA interrupt left from an earlier run is answered first (its status bit is cleared by
       writing it), so interrupt 0 is this run's start. */
    kit_write16(KIT_DSP_CONTROL,
                (u16)((kit_read16(KIT_DSP_CONTROL) & ~KIT_AX_STATUS_BITS) | KIT_AX_DMA_STATUS | KIT_AX_DMA_MASK));
    /* The counters are reset only after the stale interrupt is cleared, so a late stale interrupt
       cannot count as interrupt 0. */
    kit_ax_interrupts = 0;
    kit_ax_seen = 0;
    kit_ax_point_dma_at(kit_ax_buffers[0]);
    /* The 16-bit DMA start address must already be set when the enable is written. */
    kit_write16(KIT_AX_DMA_CONTROL, KIT_AX_DMA_ENABLE | KIT_AX_BUFFER_BLOCKS);
}

/* After `taken` interrupts the DMA plays buffer (taken - 1) % 2; from the second on, the one it
   left, taken % 2, is free. */
void kit_ax_play_poll(void) {
    u32 taken = kit_ax_interrupts;
    /* At taken 1 the DMA is still on buffer 0 and both buffers are fresh, so nothing is refilled
       yet. */
    if (taken == kit_ax_seen || taken < 2)
        return;
    kit_ax_seen = taken;
    /* At taken 2 the DMA plays buffer 1, so buffer 0 is refilled; at taken 3 buffer 1 is refilled. */
    kit_ax_fill(kit_ax_buffers[taken % 2]);
}

/* Clearing the enable stops the DMA; the buffers, counters and handler are left as they are. */
void kit_ax_play_stop(void) { kit_write16(KIT_AX_DMA_CONTROL, 0); }

u32 kit_ax_filled(void) { return kit_ax_filled_count; }

u32 kit_ax_frames(void) { return kit_ax_frames_run; }
