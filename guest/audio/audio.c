/* The audio program. First it boots DSP programs through the real mailbox registers, the way a
   game's audio library does: a reset gives the boot ROM's greeting, uploads whose code hashes to
   a known program reach that program (the code is forged to the hash: zeros and eleven bytes that
   each set their own bits of the rotating hash), and a program that hands over to another and is
   uploaded again resumes. Then it plays a 1 kHz sine at 32 kHz through the audio DMA for a few
   seconds: two buffers of 37 blocks, the one not playing refilled in the DMA interrupt with the
   sine's next samples (left = the table, right = its negation). */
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

#define HASH_AX 0x3AD3B7ACu
#define HASH_ZELDA 0x86840740u
#define HASH_CARD 0x65D6CC6Fu
#define HASH_UNKNOWN 0x12345678u
#define CODE_BYTES KIT_DSP_CODE_BYTES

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

/* The ten mails of a running program's new-program handshake. */
static void hand_over(const u8 *code) {
    for (u32 i = 0; i < 10; i++)
        kit_dsp_mail(i == 3 ? (u32)code & 0x1FFFFFFFu : i == 4 ? CODE_BYTES : i == 6 ? 0x10 : 0);
}

static void ax_frame(void) {
    kit_dsp_mail(0xBABE0010);
    kit_dsp_mail(0x00300000);
    KIT_CHECK_EQ(kit_dsp_read_mail(), 0xDCD10002u, "AX's frame done");
}

static void check_programs(void) {
    kit_dsp_forge(ax_code, HASH_AX);
    kit_dsp_forge(zelda_code, HASH_ZELDA);
    kit_dsp_reset();
    kit_dsp_upload(ax_code);
    KIT_CHECK_EQ(kit_dsp_read_mail(), 0xDCD10000u, "AX greets");
    native_kit_print("audio: AX reached");

    kit_dsp_reset();
    kit_dsp_upload(zelda_code);
    KIT_CHECK_EQ(kit_dsp_read_mail(), 0xDCD10000u, "Zelda greets");
    KIT_CHECK_EQ(kit_dsp_read_mail(), 0xF3551111u, "Zelda greets twice");
    native_kit_print("audio: Zelda reached");

    kit_dsp_forge(other_code, HASH_CARD);
    kit_dsp_reset();
    kit_dsp_upload(other_code);
    KIT_CHECK_EQ(kit_dsp_read_mail(), 0xDCD10000u, "the card program greets");
    kit_dsp_mail(0xFF000000);
    KIT_CHECK_EQ(kit_dsp_read_mail(), 0xDCD10003u, "the card program is done");
    KIT_CHECK_EQ(kit_dsp_read_mail(), 0x8071FEEDu, "and back in the boot ROM");
    native_kit_print("audio: memory card reached");

    kit_dsp_forge(other_code, HASH_UNKNOWN);
    kit_dsp_reset();
    kit_dsp_upload(other_code);
    native_kit_print("audio: unknown uploaded");

    kit_dsp_reset();
    kit_dsp_upload(ax_code);
    KIT_CHECK_EQ(kit_dsp_read_mail(), 0xDCD10000u, "AX greets again");
    ax_frame();
    kit_dsp_mail(0xCDD10001); /* AX: hand over */
    hand_over(zelda_code);
    KIT_CHECK_EQ(kit_dsp_read_mail(), 0xDCD10000u, "Zelda greets after the hand-over");
    KIT_CHECK_EQ(kit_dsp_read_mail(), 0xF3551111u, "Zelda greets twice after the hand-over");
    kit_dsp_mail(0x80000001); /* Zelda: hand over */
    hand_over(ax_code);
    KIT_CHECK_EQ(kit_dsp_read_mail(), 0xDCD10001u, "AX resumed, not greeting again");
    ax_frame();
    native_kit_print("audio: AX parked and resumed");
}

/* ---- the sine through the audio DMA ---- */

static short sine[SINE_PERIOD];
static u16 buffers[2][BUFFER_FRAMES * 2] __attribute__((aligned(32)));
static u32 phase;
static volatile u32 dma_interrupts;

static void make_sine(void) {
    kit_sine_table(sine, SINE_PERIOD, 0.98078528040323f /* cos(2 pi / 32) */, 0.19509032201613f, SINE_AMPLITUDE);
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
