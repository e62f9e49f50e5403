/* The DSP's mailbox (see kit_dsp.h). */
#include "kit_dsp.h"

#define KIT_DSP_TO_DSP_HIGH 0xCC005000u
#define KIT_DSP_TO_DSP_LOW 0xCC005002u
#define KIT_DSP_FROM_DSP_HIGH 0xCC005004u
#define KIT_DSP_FROM_DSP_LOW 0xCC005006u

/* Zeroes all the code, then puts three bits of the hash, rotated right by 3(k + 1), into each of
   the last ten bytes. The byte before them takes two bits of the hash rotated by one. For k = 0,
   the last byte gets (hash rotated right by 3) & 7. */
void kit_dsp_forge(u8 *code, u32 hash) {
    for (u32 i = 0; i < KIT_DSP_CODE_BYTES; i++)
        code[i] = 0;
    for (u32 k = 0; k < 10; k++) {
        u32 shift = 3 * (k + 1);
        u32 rotated = shift == 32 ? hash : (hash >> (shift % 32) | hash << (32 - shift % 32));
        code[KIT_DSP_CODE_BYTES - 1 - k] = (u8)(rotated & 7u);
    }
    code[KIT_DSP_CODE_BYTES - 11] = (u8)((hash >> 1 | hash << 31) & 3u);
}

void kit_dsp_mail(u32 value) {
    kit_write16(KIT_DSP_TO_DSP_HIGH, (u16)(value >> 16));
    kit_write16(KIT_DSP_TO_DSP_LOW, (u16)value);
    /* The DSP clears the top bit of the high half once it has taken the mail. */
    while (kit_read16(KIT_DSP_TO_DSP_HIGH) & 0x8000u)
        kit_os_idle();
}

u32 kit_dsp_read_mail(void) {
    /* Gives up after 1000 idles and returns 0, so a check of the greeting then fails with got 0. */
    for (int i = 0; i < 1000; i++) {
        u32 high = kit_read16(KIT_DSP_FROM_DSP_HIGH);
        if (high & 0x8000u)
            return high << 16 | kit_read16(KIT_DSP_FROM_DSP_LOW);
        kit_os_idle();
    }
    return 0;
}

void kit_dsp_reset(void) {
    /* Reset and halt first, then release into running; the boot ROM's greeting must follow. */
    kit_write16(KIT_DSP_CONTROL, 0x0805); /* reset, halt, init */
    kit_write16(KIT_DSP_CONTROL, 0x0800); /* running, init kept */
    KIT_CHECK_EQ(kit_dsp_read_mail(), 0x8071FEEDu, "the boot ROM's greeting");
}

void kit_dsp_upload(const u8 *code) {
    /* The upload is sent as mails in pairs, and the last pair starts the code. */
    kit_dsp_mail(0x80F3A001);
    kit_dsp_mail((u32)code & 0x1FFFFFFFu);
    kit_dsp_mail(0x80F3A002);
    kit_dsp_mail(KIT_DSP_CODE_BYTES);
    kit_dsp_mail(0x80F3C002);
    kit_dsp_mail(0);
    kit_dsp_mail(0x80F3D001);
    kit_dsp_mail(0x0010);
}

void kit_sine_table(short *table, u32 period, float cos_step, float sin_step, float amplitude) {
    float previous = 0.0f, current = sin_step;
    table[0] = 0;
    /* Uses sin((n + 1)x) = 2 cos x sin(nx) - sin((n - 1)x) from the two sines before, so table[1]
       is sin_step * amplitude. The cast truncates toward zero. */
    for (u32 n = 1; n < period; n++) {
        table[n] = (short)(current * amplitude);
        float next = 2.0f * cos_step * current - previous;
        previous = current;
        current = next;
    }
}
