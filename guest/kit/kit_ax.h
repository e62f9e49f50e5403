/* A small AX client, as a game's audio library drives the AX mixer: boot it by forged hash, lay
 * out a looping PCM16 voice block in the version's layout, run frames of command lists through the
 * mailbox, and play AX's output through the audio DMA from two buffers that the caller's loop
 * refills (kit_ax_play_poll) whenever the DMA takes one up. */
#ifndef KIT_AX_H
#define KIT_AX_H

#include "kit_dsp.h"

enum kit_ax_form { KIT_AX_WII_U, KIT_AX_WII_F, KIT_AX_WII_S, KIT_AX_GAMECUBE, KIT_AX_GAMECUBE_OLD };

#define KIT_AX_BLOCK_BYTES 320u
#define KIT_AX_LOCAL_WORDS 160u
#define KIT_AX_BUFFER_FRAMES 960u /* ten Wii frames, six GameCube frames: 30 ms */

/* The fields of a voice block's local form that the kit sets (byte offsets). */
struct kit_ax_fields {
    u16 resampling, control, running, stream, main_l, main_r, last_l, volume, loop, format, loop_start, end, current,
        gain, ratio, adpcm, pred_scale, yn1, yn2, loop_pred_scale, loop_yn1, loop_yn2,
        loop_count; /* 0: the form counts no loops */
};

/* Boots the AX mixer whose code hashes to `hash` and checks its greeting. */
void kit_ax_boot(u32 hash);
const struct kit_ax_fields *kit_ax_fields_of(enum kit_ax_form form);
int kit_ax_is_gamecube(enum kit_ax_form form);
/* Bytes of the form's block in guest memory. */
u32 kit_ax_block_bytes(enum kit_ax_form form);
/* Copies a local block (host words at the local offsets) into the guest block or back. */
void kit_ax_store(enum kit_ax_form form, u8 *block, const u16 *local);
void kit_ax_load(enum kit_ax_form form, const u8 *block, u16 *local);
/* Lays out a running, looping PCM16 voice over `count` samples, read at `ratio` (16.16) through
 * the polyphase resampler, into main left and right at the two volumes. */
void kit_ax_pcm16_voice(enum kit_ax_form form, u8 *block, const short *samples, u32 count, u32 ratio, u16 left,
                        u16 right);
/* Sets the voice's resampling ratio (16.16). */
void kit_ax_set_ratio(enum kit_ax_form form, u8 *block, u32 ratio);
/* The next frames' master volume (groups F only; others mix at unity) and, on the Wii, an aux A
 * send and return through one buffer at `aux_return` volume (0: no aux command). */
void kit_ax_set_mix(u16 master, u16 aux_return);
/* A master volume per frame instead (group F): frame k of each run from kit_ax_play_start takes
 * per_frame[k], and the frames after the last take its last value; AX ramps from one frame's
 * volume to the next over the frame. The table must outlive the runs; kit_ax_set_mix ends it. */
void kit_ax_set_master_steps(const u16 *per_frame, u32 count);
/* Starts playing the voice list at `block`: fills both buffers and starts the DMA. */
void kit_ax_play_start(enum kit_ax_form form, u8 *block);
/* Refills the buffer the DMA left, when it has left one; call it often (at least every 30 ms). */
void kit_ax_play_poll(void);
/* Stops the DMA. */
void kit_ax_play_stop(void);
/* Buffers filled so far. */
u32 kit_ax_filled(void);
/* AX frames run since the last kit_ax_play_start. */
u32 kit_ax_frames(void);

#endif
