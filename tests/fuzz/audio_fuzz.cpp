// Fuzzes what a game can do to the audio hardware: mail to the DSP (with the boot ROM's upload
// commands and the new-program handshake made likely), reads of its mailboxes, the DSP control
// register, the audio DMA registers, guest time moving on, the sound device pulling, and the
// sample accelerator walking guest memory with any addresses and formats. Whatever the game does,
// nothing crashes and nothing outside guest RAM is read or written.
#include "audio/audio.h"
#include "fuzz/fuzz_quiet.h"
#include "hardware/hardware.h"

#include "runtime/runtime.h"

#include <stdlib.h>

// One step per 12 bytes: operation, selector, 2 spare bytes, two 32-bit values.
#define AUDIO_FUZZ_RECORD_BYTES 12

static const uint32_t AUDIO_FUZZ_ROM_COMMANDS[] = {0x80F3A001u, 0x80F3A002u, 0x80F3C002u, 0x80F3D001u};
static const uint32_t AUDIO_FUZZ_DMA_REGISTERS[] = {AUDIO_DMA_START_HIGH_ADDR, AUDIO_DMA_START_LOW_ADDR,
                                                    AUDIO_DMA_CONTROL_ADDR, AUDIO_DMA_BLOCKS_LEFT_ADDR};
static const uint32_t AUDIO_FUZZ_MAILBOXES[] = {DSP_TO_DSP_HIGH_ADDR, DSP_TO_DSP_LOW_ADDR, DSP_FROM_DSP_HIGH_ADDR,
                                                DSP_FROM_DSP_LOW_ADDR};
static const int16_t AUDIO_FUZZ_COEFFICIENTS[16] = {0, 0, 2048, 0, 4096, -2048, 3600, -1600, 1024, 0, 3000, -1000, 1800, -200, 3900, -1900};

static void audio_fuzz_mail(uint32_t value) {
    hw_write(DSP_TO_DSP_HIGH_ADDR, value >> 16, 2);
    hw_write(DSP_TO_DSP_LOW_ADDR, value & 0xFFFF, 2);
}

static void audio_fuzz_accelerator(uint8_t selector, uint32_t a, uint32_t b) {
    dsp_accelerator acc = {};
    acc.start_address = a & 0x3FFFFFFFu;
    acc.end_address = acc.start_address + (b & 0xFFF);
    acc.current_address = a + (b >> 24);
    acc.format = (uint16_t)(selector & 0x7F);
    acc.gain = (int16_t)(b >> 8);
    acc.pred_scale = (uint16_t)(b >> 16 & 0x7F);
    acc.read_byte = dsp_accelerator_wii_read;
    acc.write_byte = dsp_accelerator_wii_write;
    for (int i = 0; i < 64; i++) {
        if (selector & 0x80)
            dsp_accelerator_read_raw(&acc);
        else
            dsp_accelerator_read_sample(&acc, AUDIO_FUZZ_COEFFICIENTS);
    }
    if (selector & 0x80)
        dsp_accelerator_write_raw(&acc, (uint16_t)b);
}

static void audio_fuzz_once(const uint8_t *record, uint64_t *now) {
    uint8_t selector = record[1];
    uint32_t a = read_be32(record + 4), b = read_be32(record + 8);
    int size = selector & 1 ? 4 : 2;
    static int16_t out[2 * 1024];
    switch (record[0] % 10) {
    case 0: audio_fuzz_mail(a); break;
    case 1: audio_fuzz_mail(AUDIO_FUZZ_ROM_COMMANDS[selector & 3]); audio_fuzz_mail(a); break;
    case 2: hw_read(AUDIO_FUZZ_MAILBOXES[selector & 3], size); break;
    case 3: hw_write(HW_DSP_CONTROL_ADDR, a & 0xFFFF, 2); break;
    case 4: hw_write(AUDIO_FUZZ_DMA_REGISTERS[selector & 3], a, size); break;
    case 5: hw_read(AUDIO_FUZZ_DMA_REGISTERS[selector & 3], size); break;
    case 6:
        *now += a & 0xFFFFF;
        audio_update(*now);
        dsp_update(*now);
        break;
    case 7: audio_pull(out, a & 0x3FF); break;
    case 8: audio_fuzz_accelerator(selector, a, b); break;
    default:
        dsp_push_mail_later(a, selector & 1, b & 0xFFFF);
        dsp_mail_interrupt(b >> 16);
        break;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool started = false;
    if (!started) {
        fuzz_quiet_stderr();
        guest_memory_init();
        hardware_start();
        started = true;
    }
    setenv("SKERRY_MUTE", "1", 1);
    dsp_start();
    audio_start();
    uint64_t now = 1000;
    for (size_t at = 0; at + AUDIO_FUZZ_RECORD_BYTES <= size; at += AUDIO_FUZZ_RECORD_BYTES)
        audio_fuzz_once(data + at, &now);
    return 0;
}
