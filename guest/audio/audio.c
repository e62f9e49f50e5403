/* The audio program. First it boots DSP programs through the real mailbox registers, the way a
   game's audio library does: a reset gives the boot ROM's greeting, uploads whose code hashes to
   a known program reach that program (the code is forged to the hash: zeros and eleven bytes that
   each set their own bits of the rotating hash), and a program that hands over to another and is
   uploaded again resumes. Then it plays a 1 kHz sine at 32 kHz through the audio DMA for a few
   seconds: two buffers of 37 blocks, the one not playing refilled in the DMA interrupt with the
   sine's next samples (left = the table, right = its negation). */
#include "kit.h"
#include "kit_os.h"

#define DSP_TO_DSP_HIGH 0xCC005000u
#define DSP_TO_DSP_LOW 0xCC005002u
#define DSP_FROM_DSP_HIGH 0xCC005004u
#define DSP_FROM_DSP_LOW 0xCC005006u
#define DSP_CONTROL 0xCC00500Au
#define DSP_STATUS_BITS 0x00A8u
#define DSP_AUDIO_DMA_STATUS 0x0008u
#define DSP_AUDIO_DMA_MASK 0x0010u
#define DSP_LINE 6
#define AUDIO_DMA_START_HIGH 0xCC005030u
#define AUDIO_DMA_START_LOW 0xCC005032u
#define AUDIO_DMA_CONTROL 0xCC005036u
#define AUDIO_DMA_ENABLE 0x8000u

#define HASH_AX 0x3AD3B7ACu
#define HASH_ZELDA 0x86840740u
#define HASH_CARD 0x65D6CC6Fu
#define HASH_UNKNOWN 0x12345678u
#define CODE_BYTES 43u

#define SINE_PERIOD 32u
#define SINE_AMPLITUDE 16000.0f
#define BUFFER_BLOCKS 37u
#define BUFFER_FRAMES (BUFFER_BLOCKS * 8u)
#define PLAY_SECONDS 4u

/* Tells the host the sine table, so the test knows every sample the DMA must stream. */
KIT_NATIVE_STUB(void, native_audio_table, (const short *table))

static u8 ax_code[CODE_BYTES] __attribute__((aligned(32)));
static u8 zelda_code[CODE_BYTES] __attribute__((aligned(32)));
static u8 other_code[CODE_BYTES] __attribute__((aligned(32)));

/* ---- the DSP's mailboxes ---- */

static void forge(u8 *code, u32 hash) {
    for (u32 i = 0; i < CODE_BYTES; i++)
        code[i] = 0;
    for (u32 k = 0; k < 10; k++) {
        u32 shift = 3 * (k + 1);
        u32 rotated = shift == 32 ? hash : (hash >> (shift % 32) | hash << (32 - shift % 32));
        code[CODE_BYTES - 1 - k] = (u8)(rotated & 7u);
    }
    code[CODE_BYTES - 11] = (u8)((hash >> 1 | hash << 31) & 3u);
}

static void mail(u32 value) {
    kit_write16(DSP_TO_DSP_HIGH, (u16)(value >> 16));
    kit_write16(DSP_TO_DSP_LOW, (u16)value);
    while (kit_read16(DSP_TO_DSP_HIGH) & 0x8000u)
        kit_os_idle();
}

/* Waits for the DSP's next mail and takes it. */
static u32 read_mail(void) {
    for (int i = 0; i < 1000; i++) {
        u32 high = kit_read16(DSP_FROM_DSP_HIGH);
        if (high & 0x8000u)
            return high << 16 | kit_read16(DSP_FROM_DSP_LOW);
        kit_os_idle();
    }
    return 0;
}

static void dsp_reset(void) {
    kit_write16(DSP_CONTROL, 0x0805); /* reset, halt, init */
    kit_write16(DSP_CONTROL, 0x0800); /* running, init kept */
    KIT_CHECK_EQ(read_mail(), 0x8071FEEDu, "the boot ROM's greeting");
}

static void upload(const u8 *code) {
    mail(0x80F3A001);
    mail((u32)code & 0x1FFFFFFFu);
    mail(0x80F3A002);
    mail(CODE_BYTES);
    mail(0x80F3C002);
    mail(0);
    mail(0x80F3D001);
    mail(0x0010);
}

/* The ten mails of a running program's new-program handshake. */
static void hand_over(const u8 *code) {
    for (u32 i = 0; i < 10; i++)
        mail(i == 3 ? (u32)code & 0x1FFFFFFFu : i == 4 ? CODE_BYTES : i == 6 ? 0x10 : 0);
}

static void ax_frame(void) {
    mail(0xBABE0010);
    mail(0x00300000);
    KIT_CHECK_EQ(read_mail(), 0xDCD10002u, "AX's frame done");
}

static void check_programs(void) {
    forge(ax_code, HASH_AX);
    forge(zelda_code, HASH_ZELDA);
    dsp_reset();
    upload(ax_code);
    KIT_CHECK_EQ(read_mail(), 0xDCD10000u, "AX greets");
    native_kit_print("audio: AX reached");

    dsp_reset();
    upload(zelda_code);
    KIT_CHECK_EQ(read_mail(), 0xDCD10000u, "Zelda greets");
    KIT_CHECK_EQ(read_mail(), 0xF3551111u, "Zelda greets twice");
    native_kit_print("audio: Zelda reached");

    forge(other_code, HASH_CARD);
    dsp_reset();
    upload(other_code);
    KIT_CHECK_EQ(read_mail(), 0xDCD10000u, "the card program greets");
    mail(0xFF000000);
    KIT_CHECK_EQ(read_mail(), 0xDCD10003u, "the card program is done");
    KIT_CHECK_EQ(read_mail(), 0x8071FEEDu, "and back in the boot ROM");
    native_kit_print("audio: memory card reached");

    forge(other_code, HASH_UNKNOWN);
    dsp_reset();
    upload(other_code);
    native_kit_print("audio: unknown uploaded");

    dsp_reset();
    upload(ax_code);
    KIT_CHECK_EQ(read_mail(), 0xDCD10000u, "AX greets again");
    ax_frame();
    mail(0xCDD10001); /* AX: hand over */
    hand_over(zelda_code);
    KIT_CHECK_EQ(read_mail(), 0xDCD10000u, "Zelda greets after the hand-over");
    KIT_CHECK_EQ(read_mail(), 0xF3551111u, "Zelda greets twice after the hand-over");
    mail(0x80000001); /* Zelda: hand over */
    hand_over(ax_code);
    KIT_CHECK_EQ(read_mail(), 0xDCD10001u, "AX resumed, not greeting again");
    ax_frame();
    native_kit_print("audio: AX parked and resumed");
}

/* ---- the sine through the audio DMA ---- */

static short sine[SINE_PERIOD];
static u16 buffers[2][BUFFER_FRAMES * 2] __attribute__((aligned(32)));
static u32 phase;
static volatile u32 dma_interrupts;

static void make_sine(void) {
    float c = 0.98078528040323f; /* cos(2 pi / 32) */
    float previous = 0.0f, current = 0.19509032201613f;
    sine[0] = 0;
    for (u32 n = 1; n < SINE_PERIOD; n++) {
        sine[n] = (short)(current * SINE_AMPLITUDE);
        float next = 2.0f * c * current - previous;
        previous = current;
        current = next;
    }
}

/* Each frame in memory: right, then left. */
static void fill(u16 *buffer) {
    for (u32 i = 0; i < BUFFER_FRAMES; i++) {
        short left = sine[phase++ % SINE_PERIOD];
        buffer[2 * i] = (u16)(short)-left;
        buffer[2 * i + 1] = (u16)left;
    }
}

static void point_dma_at(const u16 *buffer) {
    u32 address = (u32)buffer & 0x1FFFFFFFu;
    kit_write16(AUDIO_DMA_START_HIGH, (u16)(address >> 16));
    kit_write16(AUDIO_DMA_START_LOW, (u16)address);
}

/* Interrupt n: the DMA has taken up buffer n % 2; the other one is free from interrupt 1 on. */
static void on_dsp(void) {
    u16 control = kit_read16(DSP_CONTROL);
    if (!(control & DSP_AUDIO_DMA_STATUS))
        return;
    kit_write16(DSP_CONTROL, (u16)((control & ~DSP_STATUS_BITS) | DSP_AUDIO_DMA_STATUS));
    u32 n = dma_interrupts++;
    u16 *next = buffers[(n + 1) % 2];
    if (n >= 1)
        fill(next);
    point_dma_at(next);
}

static void play_sine(void) {
    make_sine();
    native_audio_table(sine);
    fill(buffers[0]);
    fill(buffers[1]);
    kit_os_on(DSP_LINE, on_dsp);
    kit_write16(DSP_CONTROL, (u16)((kit_read16(DSP_CONTROL) & ~DSP_STATUS_BITS) | DSP_AUDIO_DMA_MASK));
    point_dma_at(buffers[0]);
    kit_write16(AUDIO_DMA_CONTROL, AUDIO_DMA_ENABLE | BUFFER_BLOCKS);
    u64 start = kit_os_time_base();
    while (kit_os_time_base() - start < PLAY_SECONDS * (u64)KIT_OS_TICKS_A_SECOND)
        kit_os_idle();
    native_kit_print_hex("audio: DMA interrupts:", dma_interrupts);
    u32 expected = PLAY_SECONDS * 32000u / BUFFER_FRAMES;
    KIT_CHECK_EQ(dma_interrupts + 2 >= expected && dma_interrupts <= expected + 2, 1, "a buffer's worth of interrupts");
}

int main(void) {
    kit_os_start();
    kit_os_enable();
    check_programs();
    play_sine();
    return 0;
}
