/* The DSP's mailbox as a game's audio library drives it: mail to the DSP and from it, a reset to
 * the boot ROM, and the upload of a DSP program. Programs run as C by their code's hash, so the
 * kit forges code that hashes to the program wanted: zeros (which leave the rotating hash at 0)
 * and then eleven bytes that each set their own bits of it. */
#ifndef KIT_DSP_H
#define KIT_DSP_H

#include "kit_os.h"

#define KIT_DSP_CONTROL 0xCC00500Au
#define KIT_DSP_CODE_BYTES 43u

/* Writes KIT_DSP_CODE_BYTES bytes of code whose hash is `hash`. */
void kit_dsp_forge(u8 *code, u32 hash);
/* Sends a mail and waits until the DSP has taken it. */
void kit_dsp_mail(u32 value);
/* Waits for the DSP's next mail and takes it; 0 when none comes. */
u32 kit_dsp_read_mail(void);
/* Resets the DSP to the boot ROM and checks its greeting. */
void kit_dsp_reset(void);
/* Uploads forged code to the boot ROM and starts it. */
void kit_dsp_upload(const u8 *code);
/* One period of a sine of `amplitude` into table[0..period), starting at 0, from the cosine and
 * sine of one step (2 pi / period: there is no maths library to work them out). */
void kit_sine_table(short *table, u32 period, float cos_step, float sin_step, float amplitude);

#endif
