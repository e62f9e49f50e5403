// Audio: the audio DMA and the host's sound output, the DSP's mailboxes and the choice of its
// programs, the DSP's sample accelerator, and the AX mixer run as C.
//
// Chief header of the audio subsystem. Guest time drives everything: the interrupt poll advances
// the DMA (audio_update) and the hardware update advances the DSP (dsp_update), both on the guest
// thread. The only other thread is the sound device's callback, which drains the sample ring
// (audio_pull) without locks.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---- shared constants ----

#define AUDIO_RATE 32000u        // host frames per second
#define AUDIO_RING_FRAMES 16384u // stereo frames in the ring
#define AUDIO_BLOCK_FRAMES 8u    // stereo frames in one 32-byte DMA block
#define AUDIO_BLOCK_BYTES 32u

// Audio DMA registers.
#define AUDIO_DMA_START_HIGH_ADDR 0xCC005030u
#define AUDIO_DMA_START_LOW_ADDR 0xCC005032u
#define AUDIO_DMA_CONTROL_ADDR 0xCC005036u
#define AUDIO_DMA_BLOCKS_LEFT_ADDR 0xCC00503Au

// DSP mailboxes.
#define DSP_TO_DSP_HIGH_ADDR 0xCC005000u
#define DSP_TO_DSP_LOW_ADDR 0xCC005002u
#define DSP_FROM_DSP_HIGH_ADDR 0xCC005004u
#define DSP_FROM_DSP_LOW_ADDR 0xCC005006u

// The DSP's own bits of the DSP control register.
#define DSP_CONTROL_RESET 0x0001u
#define DSP_CONTROL_HALT 0x0004u
#define DSP_CONTROL_INIT_BUSY 0x0400u
#define DSP_CONTROL_INIT 0x0800u

#define DSP_MAIL_ROM_READY 0x8071FEEDu
#define DSP_MAIL_INIT_READY 0x80544348u
#define DSP_HASH_BOOT_ROM 0u
#define DSP_HASH_START_UP 1u
#define DSP_HASH_NONE 0xFFFFFFFFu

// ---- shared records ----

// The sound statistics, swapped out once a second. fill_low is 0xFFFFFFFF when the ring was never
// seen playing.
struct audio_counts {
    uint32_t ran_dry, silence_played, samples_dropped, times_let_go, fill_low, fill_high;
};

// The pull side's settings: playback starts once the ring holds `target` frames; each run-dry
// raises the target by `step` while it is below `max_target`.
struct audio_buffer_setting {
    uint32_t target, step, max_target;
};

// One user's sample accelerator (AX keeps one, the interpreter another). Addresses count samples
// of the format: nibbles for 4-bit, bytes for 8-bit, 16-bit words for 16-bit.
struct dsp_accelerator {
    uint32_t start_address; // 30 bits
    uint32_t end_address;   // 30 bits
    uint32_t current_address; // bit 30 always clear; bit 31 selects writing
    uint16_t format;        // bits 0-1 size, bit 2 input register, bits 2-3 00 ADPCM, bits 4-5 PCM shift
    int16_t gain;
    int16_t yn1, yn2;
    uint16_t pred_scale;    // bits 0-3 scale, bits 4-6 coefficient pair
    int16_t input;
    uint32_t ended;
    uint8_t (*read_byte)(void *context, uint32_t byte_address);
    void (*write_byte)(void *context, uint32_t byte_address, uint8_t value);
    void (*raw_read_end)(dsp_accelerator *acc);  // null: nothing happens
    void (*raw_write_end)(dsp_accelerator *acc); // null: nothing happens
    void (*sample_end)(dsp_accelerator *acc);    // null: nothing happens
    void *context;
};

// ---- function tables ----

// The sound device: what audio_start opens. The host's is SDL2's callback device; tests install
// one that fails to open.
struct audio_device {
    const char *name;
    bool (*open)(void); // false after printing "sound device: <reason>"
    void (*close)(void);
};

// A DSP program that runs as C in place of the game's microcode. Every slot is filled.
struct dsp_program {
    const char *name;
    void (*start)(uint32_t hash);
    void (*mail)(uint32_t value); // one mail from the CPU
    void (*update)(void);         // every millisecond of guest time
};

// ---- audio.cpp: audio DMA, the sample ring, the pull side, statistics and the WAV recording ----

// Reads SKERRY_VOLUME, SKERRY_AUDIO_BUFFER, SKERRY_AUDIO_WAV and SKERRY_MUTE, then opens the device.
void audio_start(void);
// Consumes every DMA block due by `now` (guest thread); returns when the next block is due.
uint64_t audio_update(uint64_t now);
// When the next DMA interrupt falls due; 0 when none is.
uint64_t audio_next_due(void);
[[nodiscard]] bool audio_dma_write(uint32_t address, uint32_t value, int size);
[[nodiscard]] bool audio_dma_read(uint32_t address, int size, uint32_t *value);
void audio_dma_reset(void);
// The device thread: writes exactly `count` stereo frames (left, right) into `out`. Never locks or
// allocates.
void audio_pull(int16_t *out, uint32_t count);
void audio_set_volume(int percent);
// Swaps the statistics out and resets them (any thread).
void audio_take_counts(audio_counts *out);
// Whether a sound device plays the ring (false when muted or when none could be opened).
bool audio_has_device(void);
// The pull settings for SKERRY_AUDIO_BUFFER's value (null or not a positive number: the defaults).
audio_buffer_setting audio_buffer_setting_from(const char *value);
// Installs the sound device audio_start opens (null: the host's).
void audio_use_device(const audio_device *device);
// Frames in the ring, the pull target, whether it plays (tests and benchmarks).
uint32_t audio_debug_fill(void);
uint32_t audio_debug_target(void);
bool audio_debug_playing(void);
// Frame `n` after the next one to play, left and right (tests).
void audio_debug_frame(uint32_t n, int16_t out[2]);
// Pretends the recording already holds `bytes` sample bytes (tests of its size limit).
void audio_debug_set_wave_bytes(uint64_t bytes);
void audio_init(void);
void audio_shutdown(void);

// ---- audio_output.cpp: the host's sound device (SDL2's callback audio) ----

extern const audio_device audio_output_sdl;

// ---- dsp.cpp: the DSP's mailboxes, its control bits and the choice of its programs ----

void dsp_start(void);
[[nodiscard]] bool dsp_read(uint32_t address, int size, uint32_t *value);
[[nodiscard]] bool dsp_write(uint32_t address, uint32_t value, int size);
uint32_t dsp_control_read(void);
uint32_t dsp_control_write(uint32_t value);
void dsp_update(uint64_t now);
uint64_t dsp_next_due(void);
// For the programs: queue a mail now; with `interrupt`, raise the DSP interrupt `delay` DSP cycles
// later (or when the CPU takes the oldest waiting mail, if one waits).
void dsp_push_mail(uint32_t mail, bool interrupt, uint32_t delay);
// Queue a mail `delay` DSP cycles from now, never before one queued earlier.
void dsp_push_mail_later(uint32_t mail, bool interrupt, uint32_t delay);
void dsp_mail_interrupt(uint32_t delay);
bool dsp_mail_pending(void);
uint32_t dsp_program_crc(void);
void dsp_set_program(uint32_t hash);
void dsp_expect_new_program(void);
bool dsp_taking_new_program(void);
// True once after a parked program was resumed.
bool dsp_needs_resume_mail(void);
// The current program's name when it runs as C; null otherwise.
const char *dsp_c_version(void);
uint32_t dsp_hash(const uint8_t *bytes, size_t count);
const dsp_program *dsp_program_for(uint32_t hash);
void dsp_init(void);
void dsp_shutdown(void);

extern const dsp_program dsp_rom_program, dsp_init_program, dsp_card_program, dsp_gba_missing,
    dsp_ax_wii_layout_missing, dsp_homebrew_missing, dsp_unknown_missing;

// ---- dsp_accelerator.cpp: the sample accelerator ----

int16_t dsp_accelerator_read_sample(dsp_accelerator *acc, const int16_t coefficients[16]);
uint16_t dsp_accelerator_read_raw(dsp_accelerator *acc);
void dsp_accelerator_write_raw(dsp_accelerator *acc, uint16_t value);
void dsp_accelerator_set_yn2(dsp_accelerator *acc, int16_t value);
// Sample memory: audio RAM in GameCube mode, MEM1 and MEM2 on the Wii (context unused).
uint8_t dsp_accelerator_wii_read(void *context, uint32_t byte_address);
void dsp_accelerator_wii_write(void *context, uint32_t byte_address, uint8_t value);
void dsp_accelerator_use_aram(void);
void dsp_accelerator_init(void);
void dsp_accelerator_shutdown(void);

// ---- ax.cpp: the AX mixer: its mail protocol, command lists, buses and output ----

#define AX_BUSES 20           // 12 mix buses (main, aux A, B, C: left, right, surround) and 8 remote
#define AX_FRAME_WII 96u      // samples per frame, Wii
#define AX_FRAME_GAMECUBE 160u
#define AX_FRAME_REMOTE 18u   // samples per frame of a Wii Remote bus (6 kHz)
#define AX_BUS_REMOTE 12      // the first Wii Remote bus: remote n main 12 + 2n, aux 13 + 2n
#define AX_COEFFICIENTS 2048u

// The program's versions by hash: three Wii groups, the old GameCube version and the standard one.
enum ax_group { AX_GROUP_NONE = 0, AX_GROUP_U, AX_GROUP_F, AX_GROUP_S, AX_GROUP_GAMECUBE_OLD, AX_GROUP_GAMECUBE };

// One frame's mixing: the buses and the per-frame limits. Buses are 32-bit sums of 16-bit samples.
struct ax_mixer {
    ax_group group;
    uint32_t frame;      // samples per frame: 96 (Wii) or 160 (GameCube)
    uint32_t voices_run; // voice blocks processed this frame (capped)
    int16_t coefficients[AX_COEFFICIENTS];
    int32_t bus[AX_BUSES][AX_FRAME_GAMECUBE];
};

extern const dsp_program ax_program;
ax_group ax_group_for(uint32_t hash);
// The current frame's mixer (tests).
ax_mixer *ax_debug_mixer(void);
void ax_init(void);
void ax_shutdown(void);

// ---- ax_voice.cpp: voice blocks, the voice pipeline and the resampling coefficients ----

#define AX_VOICE_WORDS 160u      // local block words (the largest layout is 310 bytes)
#define AX_VOICES_PER_FRAME 512u // voice blocks processed per frame at most

// The resampling coefficient image: three sets of 128 phases of four Q15 taps, then zeros.
void ax_voice_coefficients(int16_t out[AX_COEFFICIENTS]);
// Guest bytes of a voice block for the group.
uint32_t ax_voice_block_bytes(ax_group group);
// Copies a block between guest memory and its local form (host-order words, zeros where the
// group's block has no field); false with a gap when the block is not wholly in guest RAM.
[[nodiscard]] bool ax_voice_copy_in(ax_group group, uint32_t address, uint16_t local[AX_VOICE_WORDS]);
[[nodiscard]] bool ax_voice_copy_out(ax_group group, uint32_t address, const uint16_t local[AX_VOICE_WORDS]);
// The bus mask (two bits per bus: mix, ramp) of a mixer control for the group.
uint32_t ax_voice_bus_mask(ax_group group, uint32_t control);
// Processes the chain of voice blocks starting at `address` into the mixer's buses.
void ax_voice_run_list(ax_mixer *mixer, uint32_t address);
// Mixing at a constant volume, bus[i] += clamp(volume × s[i] >> 15): eight samples at a time in
// wide integer vectors, or one at a time; both give the same buses.
struct ax_voice_adder {
    const char *name;
    void (*add)(int32_t *bus, const int16_t *samples, uint32_t count, uint16_t volume);
};
extern const ax_voice_adder ax_voice_adder_scalar, ax_voice_adder_wide;
// Checks a guest range is RAM; otherwise gap "audio.ax_memory_range" with the address.
[[nodiscard]] bool ax_voice_guest_ok(uint32_t address, uint32_t bytes);

// ---- zelda.cpp: the Zelda family's greeting and control mails ----

extern const dsp_program zelda_program;
