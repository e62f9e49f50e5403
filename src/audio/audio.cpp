// Audio DMA and the host side of the sound: the DMA registers, the block clock, the sample ring,
// the pull side with its rate correction, the statistics and the WAV recording.
//
// The game points the audio DMA at a buffer of 32-byte blocks (8 stereo frames, big-endian, right
// sample first) in guest memory. `audio_update`, called by every interrupt poll, counts the blocks
// whose time has come on a clock of 4000 (32 kHz) or 6000 (48 kHz) blocks a second of guest time,
// reads each one, scales it by the output volume, swaps it into left-right host order and writes it
// into the ring. The DMA interrupt comes when the DMA takes up a buffer (so what the handler writes
// applies to the buffer after the one being played); a start interrupt comes 17 ticks after the
// DMA is turned on. A disabled DMA clocks silence into the ring, so the ring always fills at the
// guest's rate.
//
// The sound device's thread drains the ring through `audio_pull` at the host's 32 kHz. The two
// clocks drift, so the pull resamples by linear interpolation at a step of 1 ± up to 0.6 %, faster
// when the ring is above its fill target and slower below it. The output has two states, kept in
// `refilling`:
//   waiting --(the ring holds `target` frames; audio_pull, 96-frame fade-in)--> playing
//   playing --(fewer than two frames to interpolate between; audio_pull, fade-out, target raised)--> waiting
//
// The block clock stalls at the start of a buffer while the game has not answered the previous DMA
// interrupt, and lets go after a grace time (a message, the hardware description, a thread dump and
// a restarted clock). A guest-time jump of more than 1200 blocks restarts the clock rather than
// producing the missed blocks in a burst, and so does a change of the 32/48 kHz bit (the clock's
// past blocks would otherwise be re-timed at the new rate).
//
// Invariants:
//   1. `written - played` never exceeds AUDIO_RING_FRAMES: the producer writes a block only when
//      eight frames are free, and the consumer only advances `played` up to `written`.
//   2. `target` never exceeds AUDIO_TARGET_CEILING, which is less than the ring holds, so a waiting
//      output always starts again once the guest has produced enough.
//   3. Every block the DMA reads lies wholly in guest RAM; any other block is silence and a gap.
//   4. The WAV header's two size fields never wrap: the recording ends before they would.
//
// Threads: the guest thread runs everything except `audio_pull` (the device thread). The ring is
// single-producer, single-consumer: the producer stores samples then publishes `written` with a
// release store; the consumer reads `written` with acquire and publishes `played` with release.
// The pull state belongs to the consumer alone, except `target`, which the producer reads for the
// stall's grace time. The statistics are atomics that audio_take_counts swaps out from any thread.
#include "audio/audio.h"

#include "hardware/hardware.h"
#include "launcher/launcher.h"
#include "runtime/runtime.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#define AUDIO_RING_MASK (AUDIO_RING_FRAMES - 1)
#define AUDIO_TICKS_PER_SECOND 60750000ull
#define AUDIO_BLOCKS_32K 4000u
#define AUDIO_BLOCKS_48K 6000u
#define AUDIO_CONTROL_32K 0x40u
#define AUDIO_DMA_ENABLE 0x8000u
#define AUDIO_DMA_LENGTH_MASK 0x7FFFu
#define AUDIO_DMA_START_MASK 0x1FFFFFE0u
#define AUDIO_START_INTERRUPT_TICKS 17u
#define AUDIO_LET_GO_BLOCKS 1200u
#define AUDIO_LEAST_GRACE_BLOCKS 160u
#define AUDIO_FADE_FRAMES 96u
#define AUDIO_RATE_CORRECTION 0.006f
#define AUDIO_DEFAULT_TARGET 4800u
#define AUDIO_DEFAULT_STEP 1600u
#define AUDIO_DEFAULT_MAX_TARGET 12800u
#define AUDIO_TARGET_CEILING 14336u // the largest maximum a buffer setting gives; the ring holds more
#define AUDIO_SHORTEST_BUFFER_MS 60
#define AUDIO_LONGEST_BUFFER_MS 400
#define AUDIO_MAX_VOLUME 200
#define AUDIO_WAV_HEADER_BYTES 44u
#define AUDIO_WAV_LARGEST_DATA (0xFFFFFFFFull - 36u) // the RIFF size field holds data + 36

static_assert((AUDIO_RING_FRAMES & AUDIO_RING_MASK) == 0, "the ring's size is a power of two");
static_assert(AUDIO_TARGET_CEILING + AUDIO_BLOCK_FRAMES <= AUDIO_RING_FRAMES, "keeps invariant 2");

struct audio_state {
    // DMA and its clock: the guest thread.
    uint32_t dma_start;
    uint16_t dma_control;
    uint32_t dma_address;
    uint32_t dma_left;
    uint64_t dma_clock_start;
    uint64_t dma_blocks_done;
    uint64_t start_interrupt_at;
    uint32_t clock_rate; // blocks a second the clock counts at; 0 before the first update
    // The ring.
    int16_t ring[AUDIO_RING_FRAMES * 2];
    std::atomic<uint32_t> written;
    std::atomic<uint32_t> played;
    // The pull side: the device thread (the producer reads `target`).
    std::atomic<uint32_t> target;
    uint32_t target_step;
    uint32_t max_target;
    float read_frac;
    bool refilling;
    bool sound_began;
    // Statistics.
    std::atomic<uint32_t> ran_dry, silence_played, samples_dropped, times_let_go, fill_low, fill_high;
    // Settings.
    std::atomic<int> output_volume;
    // The recording: the guest thread.
    FILE *wave;
    uint64_t wave_bytes;
    // The sound device.
    const audio_device *device;
    bool device_open;
};

static constinit audio_state audio = {};

// ---- the block clock ----

static bool audio_dma_enabled(void) { return (audio.dma_control & AUDIO_DMA_ENABLE) != 0; }
static uint32_t audio_dma_length(void) { return audio.dma_control & AUDIO_DMA_LENGTH_MASK; }

static uint32_t audio_block_rate(void) {
    return (hw_peek(HW_AUDIO_CONTROL_ADDR, 4) & AUDIO_CONTROL_32K) ? AUDIO_BLOCKS_32K : AUDIO_BLOCKS_48K;
}

// When block k (counted from 1) of the current clock ends.
static uint64_t audio_block_end(uint64_t k) {
    return audio.dma_clock_start + k * AUDIO_TICKS_PER_SECOND / audio.clock_rate;
}

static void audio_restart_clock(uint64_t now) {
    audio.dma_clock_start = now;
    audio.dma_blocks_done = 0;
}

// ---- the recording ----

static void audio_put_le(uint8_t *at, uint32_t value, int bytes) {
    for (int i = 0; i < bytes; i++)
        at[i] = (uint8_t)(value >> (8 * i));
}

static void audio_wave_header(uint8_t header[AUDIO_WAV_HEADER_BYTES], uint32_t data_bytes) {
    memcpy(header, "RIFF", 4);
    audio_put_le(header + 4, data_bytes + 36, 4);
    memcpy(header + 8, "WAVEfmt ", 8);
    audio_put_le(header + 16, 16, 4);
    audio_put_le(header + 20, 1, 2); // PCM
    audio_put_le(header + 22, 2, 2);
    audio_put_le(header + 24, AUDIO_RATE, 4);
    audio_put_le(header + 28, AUDIO_RATE * 4, 4);
    audio_put_le(header + 32, 4, 2);
    audio_put_le(header + 34, 16, 2);
    memcpy(header + 36, "data", 4);
    audio_put_le(header + 40, data_bytes, 4);
}

static bool audio_wave_write_header(void) {
    uint8_t header[AUDIO_WAV_HEADER_BYTES];
    audio_wave_header(header, (uint32_t)audio.wave_bytes);
    return fseek(audio.wave, 0, SEEK_SET) == 0 && fwrite(header, sizeof header, 1, audio.wave) == 1 &&
           fseek(audio.wave, 0, SEEK_END) == 0;
}

static void audio_wave_end(const char *why) {
    fprintf(stderr, "audio: the WAV recording ends here: %s\n", why);
    fclose(audio.wave);
    audio.wave = nullptr;
}

// Appends one block (left-right, host byte order) and rewrites the header, so the file is whole
// whenever the process stops. Keeps invariant 4.
static void audio_wave_append(const int16_t block[AUDIO_BLOCK_FRAMES * 2]) {
    if (audio.wave_bytes + AUDIO_BLOCK_BYTES > AUDIO_WAV_LARGEST_DATA) {
        audio_wave_end("it reached the 4 GiB a WAV file can hold");
        return;
    }
    uint8_t bytes[AUDIO_BLOCK_BYTES];
    for (uint32_t i = 0; i < AUDIO_BLOCK_FRAMES * 2; i++)
        audio_put_le(bytes + 2 * i, (uint16_t)block[i], 2);
    audio.wave_bytes += AUDIO_BLOCK_BYTES;
    if (fwrite(bytes, sizeof bytes, 1, audio.wave) != 1 || !audio_wave_write_header())
        audio_wave_end("the file can't be written");
}

// ---- producing blocks ----

static int16_t audio_scaled(int32_t sample, int32_t volume) {
    int32_t scaled = sample * volume / 100;
    return (int16_t)(scaled > 32767 ? 32767 : scaled < -32768 ? -32768 : scaled);
}

// Reads the block at dma_address into left-right order; silence and a gap outside guest RAM
// (keeps invariant 3).
static void audio_read_block(int16_t block[AUDIO_BLOCK_FRAMES * 2]) {
    if (!guest_range_is_ram(audio.dma_address, AUDIO_BLOCK_BYTES)) {
        gap_hit("hw.audio_dma_start_length", audio.dma_address);
        memset(block, 0, AUDIO_BLOCK_BYTES);
        return;
    }
    const uint8_t *from = guest_host(audio.dma_address);
    for (uint32_t i = 0; i < AUDIO_BLOCK_FRAMES; i++) {
        block[2 * i] = (int16_t)read_be16(from + 4 * i + 2);
        block[2 * i + 1] = (int16_t)read_be16(from + 4 * i);
    }
}

// Moves the DMA on by one block; at the end of a buffer takes up the next one and raises the
// interrupt.
static void audio_dma_advance(void) {
    if (audio.dma_left != 0) {
        audio.dma_address += AUDIO_BLOCK_BYTES;
        audio.dma_left--;
    }
    if (audio.dma_left == 0) {
        audio.dma_address = audio.dma_start;
        audio.dma_left = audio_dma_length();
        audio_dma_interrupt();
    }
}

// Keeps invariant 1: a full ring drops the block and counts it.
static void audio_ring_store(const int16_t block[AUDIO_BLOCK_FRAMES * 2]) {
    uint32_t written = audio.written.load(std::memory_order_relaxed);
    uint32_t played = audio.played.load(std::memory_order_acquire);
    if (written - played > AUDIO_RING_FRAMES - AUDIO_BLOCK_FRAMES) {
        audio.samples_dropped.fetch_add(AUDIO_BLOCK_FRAMES, std::memory_order_relaxed);
        return;
    }
    int32_t volume = audio.output_volume.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < AUDIO_BLOCK_FRAMES; i++) {
        int16_t *slot = audio.ring + 2 * ((written + i) & AUDIO_RING_MASK);
        slot[0] = audio_scaled(block[2 * i], volume);
        slot[1] = audio_scaled(block[2 * i + 1], volume);
    }
    audio.written.store(written + AUDIO_BLOCK_FRAMES, std::memory_order_release);
}

// Produces the next block; false when the DMA stalls at the start of a buffer whose interrupt the
// game has not answered yet.
static bool audio_produce_block(void) {
    int16_t block[AUDIO_BLOCK_FRAMES * 2] = {};
    if (audio_dma_enabled()) {
        if (audio.dma_left == audio_dma_length() && audio_dma_interrupt_unanswered())
            return false;
        audio_read_block(block);
        audio_dma_advance();
    }
    audio.dma_blocks_done++;
    audio_ring_store(block);
    if (audio.wave)
        audio_wave_append(block);
    return true;
}

// The clock stalled: wait out the grace time, then give up waiting for the game.
static uint64_t audio_stalled(uint64_t now) {
    uint64_t grace = audio.target.load(std::memory_order_relaxed) / 16;
    if (grace < AUDIO_LEAST_GRACE_BLOCKS)
        grace = AUDIO_LEAST_GRACE_BLOCKS;
    uint64_t until = audio_block_end(audio.dma_blocks_done + grace + 1);
    if (now < until)
        return until;
    fprintf(stderr, "audio: the game left the interrupt unanswered\n");
    hardware_describe();
    debug_request_threads();
    audio.times_let_go.fetch_add(1, std::memory_order_relaxed);
    audio_restart_clock(now);
    return audio_block_end(1);
}

uint64_t audio_update(uint64_t now) {
    uint32_t rate = audio_block_rate();
    if (audio.dma_clock_start == 0 || rate != audio.clock_rate) {
        audio.clock_rate = rate;
        audio_restart_clock(now);
    }
    if (audio.start_interrupt_at != 0 && audio.start_interrupt_at <= now) {
        audio.start_interrupt_at = 0;
        audio_dma_interrupt();
    }
    if (audio_dma_enabled() && rate == AUDIO_BLOCKS_48K)
        gap_hit("hw.control", 48000);
    if (now > audio_block_end(audio.dma_blocks_done + AUDIO_LET_GO_BLOCKS)) {
        if (audio.dma_blocks_done != 0)
            audio.times_let_go.fetch_add(1, std::memory_order_relaxed);
        audio_restart_clock(now);
    }
    for (;;) {
        uint64_t due = audio_block_end(audio.dma_blocks_done + 1);
        if (now < due)
            return due;
        if (!audio_produce_block())
            return audio_stalled(now);
    }
}

uint64_t audio_next_due(void) {
    if (audio.start_interrupt_at != 0)
        return audio.start_interrupt_at;
    if (!audio_dma_enabled() || audio.clock_rate == 0)
        return 0;
    return audio_block_end(audio.dma_blocks_done + (audio.dma_left ? audio.dma_left : 1));
}

// ---- the DMA registers ----

static bool audio_is_register(uint32_t address, uint32_t which) { return (address & 0x0FFFFFFFu) == (which & 0x0FFFFFFFu); }

static void audio_dma_control_write(uint32_t value) {
    bool rising = (value & AUDIO_DMA_ENABLE) && !audio_dma_enabled();
    audio.dma_control = (uint16_t)value;
    if (!rising)
        return;
    audio.dma_address = audio.dma_start;
    audio.dma_left = value & AUDIO_DMA_LENGTH_MASK;
    audio.start_interrupt_at = time_base() + AUDIO_START_INTERRUPT_TICKS;
}

bool audio_dma_write(uint32_t address, uint32_t value, int size) {
    if (audio_is_register(address, AUDIO_DMA_START_HIGH_ADDR) && size == 4) {
        audio.dma_start = value & AUDIO_DMA_START_MASK;
    } else if (audio_is_register(address, AUDIO_DMA_START_HIGH_ADDR) && size == 2) {
        audio.dma_start = (value & 0x1FFFu) << 16 | (audio.dma_start & 0xFFFFu);
    } else if (audio_is_register(address, AUDIO_DMA_START_LOW_ADDR) && size == 2) {
        audio.dma_start = (audio.dma_start & 0xFFFF0000u) | (value & 0xFFE0u);
    } else if (audio_is_register(address, AUDIO_DMA_CONTROL_ADDR) && size == 2) {
        audio_dma_control_write(value & 0xFFFFu);
    } else if (audio_is_register(address, AUDIO_DMA_BLOCKS_LEFT_ADDR) && size == 2) {
        gap_hit("hw.audio_dma_blocks_left", value);
    } else {
        return false;
    }
    return true;
}

bool audio_dma_read(uint32_t address, int size, uint32_t *value) {
    if (audio_is_register(address, AUDIO_DMA_START_HIGH_ADDR) && size == 4)
        *value = audio.dma_start;
    else if (audio_is_register(address, AUDIO_DMA_START_HIGH_ADDR) && size == 2)
        *value = audio.dma_start >> 16;
    else if (audio_is_register(address, AUDIO_DMA_START_LOW_ADDR) && size == 2)
        *value = audio.dma_start & 0xFFFFu;
    else if (audio_is_register(address, AUDIO_DMA_CONTROL_ADDR) && size == 2)
        *value = audio.dma_control;
    else if (audio_is_register(address, AUDIO_DMA_BLOCKS_LEFT_ADDR) && size == 2)
        *value = audio.dma_left ? audio.dma_left - 1 : 0;
    else
        return false;
    return true;
}

void audio_dma_reset(void) {
    audio.dma_control = 0;
    audio.start_interrupt_at = 0;
}

static const hw_device audio_dma_device = {
    .name = "audio DMA",
    .read = audio_dma_read,
    .write = audio_dma_write,
};

// ---- the pull side (device thread) ----

static void audio_lower_to(std::atomic<uint32_t> *counter, uint32_t value) {
    uint32_t seen = counter->load(std::memory_order_relaxed);
    while (value < seen && !counter->compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

static void audio_raise_to(std::atomic<uint32_t> *counter, uint32_t value) {
    uint32_t seen = counter->load(std::memory_order_relaxed);
    while (value > seen && !counter->compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

static void audio_silence(int16_t *out, uint32_t frames) { memset(out, 0, (size_t)frames * 4); }

// Frame `frame` of `out` times weight / AUDIO_FADE_FRAMES, truncated toward zero.
static void audio_weigh(int16_t *out, uint32_t frame, uint32_t weight) {
    for (int channel = 0; channel < 2; channel++) {
        int16_t *sample = out + 2 * frame + channel;
        *sample = (int16_t)(*sample * (int32_t)weight / (int32_t)AUDIO_FADE_FRAMES);
    }
}

// The interpolation step for a fill level: up to 0.6 % faster above the target, slower below it.
static float audio_step(uint32_t fill, uint32_t target) {
    float over = ((float)fill - (float)target) / (float)target;
    over = over > 1.0f ? 1.0f : over < -1.0f ? -1.0f : over;
    return 1.0f + AUDIO_RATE_CORRECTION * over;
}

// Interpolates up to `count` frames while two frames remain; returns the frames produced and
// moves *played on.
static uint32_t audio_interpolate(int16_t *out, uint32_t count, uint32_t *played, uint32_t fill, float step) {
    float frac = audio.read_frac;
    uint32_t at = *played;
    uint32_t produced = 0;
    while (produced < count && fill >= 2) {
        const int16_t *a = audio.ring + 2 * (at & AUDIO_RING_MASK);
        const int16_t *b = audio.ring + 2 * ((at + 1) & AUDIO_RING_MASK);
        out[2 * produced] = (int16_t)(int32_t)(frac * (float)(b[0] - a[0]) + (float)a[0]);
        out[2 * produced + 1] = (int16_t)(int32_t)(frac * (float)(b[1] - a[1]) + (float)a[1]);
        produced++;
        frac += step;
        while (frac >= 1.0f && fill > 1) {
            frac -= 1.0f;
            at++;
            fill--;
        }
    }
    audio.read_frac = frac;
    *played = at;
    return produced;
}

// The ring ran dry: fade out, count it, raise the target (keeps invariant 2) and wait again.
static void audio_ran_dry(int16_t *out, uint32_t count, uint32_t produced) {
    uint32_t fade = produced < AUDIO_FADE_FRAMES ? produced : AUDIO_FADE_FRAMES;
    for (uint32_t i = 0; i < fade; i++)
        audio_weigh(out, produced - 1 - i, i);
    audio.ran_dry.fetch_add(1, std::memory_order_relaxed);
    audio.silence_played.fetch_add(count - produced, std::memory_order_relaxed);
    audio.read_frac = 0;
    uint32_t target = audio.target.load(std::memory_order_relaxed);
    if (target < audio.max_target) {
        target += audio.target_step;
        audio.target.store(target < AUDIO_TARGET_CEILING ? target : AUDIO_TARGET_CEILING, std::memory_order_relaxed);
    }
    audio.refilling = false;
    audio_silence(out + 2 * produced, count - produced);
}

void audio_pull(int16_t *out, uint32_t count) {
    uint32_t played = audio.played.load(std::memory_order_relaxed);
    uint32_t fill = audio.written.load(std::memory_order_acquire) - played;
    uint32_t target = audio.target.load(std::memory_order_relaxed);
    bool starting = false;
    if (!audio.refilling) {
        if (fill < target) {
            if (count == 0)
                return;
            audio.read_frac = 0;
            if (audio.sound_began)
                audio.silence_played.fetch_add(count, std::memory_order_relaxed);
            audio_silence(out, count);
            return;
        }
        audio.refilling = true;
        starting = true;
    }
    audio.sound_began = true;
    audio_lower_to(&audio.fill_low, fill);
    audio_raise_to(&audio.fill_high, fill);
    float step = count > 0 && fill >= 2 ? audio_step(fill, target) : 1.0f;
    uint32_t produced = audio_interpolate(out, count, &played, fill, step);
    if (starting) {
        for (uint32_t i = 0; i < produced && i < AUDIO_FADE_FRAMES; i++)
            audio_weigh(out, i, i);
    }
    if (produced < count)
        audio_ran_dry(out, count, produced);
    audio.played.store(played, std::memory_order_release);
}

// ---- settings, statistics, start ----

void audio_set_volume(int percent) {
    audio.output_volume.store(percent < 0 ? 0 : percent > AUDIO_MAX_VOLUME ? AUDIO_MAX_VOLUME : percent,
                              std::memory_order_relaxed);
}

// A whole decimal number; false for anything else.
static bool audio_parse_number(const char *text, long *out) {
    if (!text || !*text)
        return false;
    char *end = nullptr;
    long value = strtol(text, &end, 10);
    if (*end != '\0')
        return false;
    *out = value;
    return true;
}

audio_buffer_setting audio_buffer_setting_from(const char *value) {
    long ms = 0;
    if (!audio_parse_number(value, &ms) || ms <= 0)
        return {AUDIO_DEFAULT_TARGET, AUDIO_DEFAULT_STEP, AUDIO_DEFAULT_MAX_TARGET};
    ms = ms < AUDIO_SHORTEST_BUFFER_MS ? AUDIO_SHORTEST_BUFFER_MS : ms > AUDIO_LONGEST_BUFFER_MS ? AUDIO_LONGEST_BUFFER_MS : ms;
    uint32_t frames = (uint32_t)ms * (AUDIO_RATE / 1000);
    uint32_t max_target = frames * 2;
    max_target = max_target < AUDIO_DEFAULT_MAX_TARGET ? AUDIO_DEFAULT_MAX_TARGET
                 : max_target > AUDIO_TARGET_CEILING   ? AUDIO_TARGET_CEILING
                                                       : max_target;
    return {frames, frames / 3, max_target};
}

void audio_take_counts(audio_counts *out) {
    out->ran_dry = audio.ran_dry.exchange(0);
    out->silence_played = audio.silence_played.exchange(0);
    out->samples_dropped = audio.samples_dropped.exchange(0);
    out->times_let_go = audio.times_let_go.exchange(0);
    out->fill_low = audio.fill_low.exchange(0xFFFFFFFFu);
    out->fill_high = audio.fill_high.exchange(0);
}

bool audio_has_device(void) { return audio.device_open; }

static void audio_open_recording(const char *path) {
    audio.wave = fopen(path, "w+b");
    if (!audio.wave) {
        fprintf(stderr, "audio: can't create the WAV recording %s: %s\n", path, strerror(errno));
        return;
    }
    audio.wave_bytes = 0;
    if (!audio_wave_write_header())
        audio_wave_end("the file can't be written");
}

static const audio_device *audio_device_get(void) { return audio.device ? audio.device : &audio_output_sdl; }

// Starts from a fresh module (the device chosen by audio_use_device is kept).
void audio_start(void) {
    audio_init();
    hw_attach(HW_SLOT_AUDIO_DMA, &audio_dma_device);
    long volume = 0;
    if (audio_parse_number(getenv("SKERRY_VOLUME"), &volume))
        audio_set_volume(volume < 0 ? 0 : volume > AUDIO_MAX_VOLUME ? AUDIO_MAX_VOLUME : (int)volume);
    audio_buffer_setting buffer = audio_buffer_setting_from(getenv("SKERRY_AUDIO_BUFFER"));
    audio.target.store(buffer.target, std::memory_order_relaxed);
    audio.target_step = buffer.step;
    audio.max_target = buffer.max_target;
    const char *wave = getenv("SKERRY_AUDIO_WAV");
    if (wave && *wave)
        audio_open_recording(wave);
    if (getenv("SKERRY_MUTE"))
        return;
    audio.device_open = audio_device_get()->open();
    if (!audio.device_open)
        fprintf(stderr, "no sound output: the game carries on silently\n");
}

void audio_use_device(const audio_device *device) { audio.device = device ? device : &audio_output_sdl; }

uint32_t audio_debug_fill(void) {
    return audio.written.load(std::memory_order_acquire) - audio.played.load(std::memory_order_acquire);
}
uint32_t audio_debug_target(void) { return audio.target.load(std::memory_order_relaxed); }
bool audio_debug_playing(void) { return audio.refilling; }

void audio_debug_frame(uint32_t n, int16_t out[2]) {
    const int16_t *frame = audio.ring + 2 * ((audio.played.load(std::memory_order_acquire) + n) & AUDIO_RING_MASK);
    out[0] = frame[0];
    out[1] = frame[1];
}

void audio_debug_set_wave_bytes(uint64_t bytes) { audio.wave_bytes = bytes; }

void audio_init(void) {
    audio_shutdown();
    audio.fill_low.store(0xFFFFFFFFu);
    audio.output_volume.store(100);
    audio.target.store(AUDIO_DEFAULT_TARGET);
    audio.target_step = AUDIO_DEFAULT_STEP;
    audio.max_target = AUDIO_DEFAULT_MAX_TARGET;
}

// Closes the device first, so its thread no longer reads the ring being cleared.
void audio_shutdown(void) {
    const audio_device *device = audio_device_get();
    if (audio.device_open)
        device->close();
    if (audio.wave)
        fclose(audio.wave);
    audio.dma_start = 0;
    audio.dma_control = 0;
    audio.dma_address = 0;
    audio.dma_left = 0;
    audio.dma_clock_start = 0;
    audio.dma_blocks_done = 0;
    audio.start_interrupt_at = 0;
    audio.clock_rate = 0;
    memset(audio.ring, 0, sizeof audio.ring);
    audio.written.store(0);
    audio.played.store(0);
    audio.target.store(AUDIO_DEFAULT_TARGET);
    audio.target_step = AUDIO_DEFAULT_STEP;
    audio.max_target = AUDIO_DEFAULT_MAX_TARGET;
    audio.read_frac = 0;
    audio.refilling = false;
    audio.sound_began = false;
    for (std::atomic<uint32_t> *counter : {&audio.ran_dry, &audio.silence_played, &audio.samples_dropped,
                                           &audio.times_let_go, &audio.fill_high})
        counter->store(0);
    audio.fill_low.store(0xFFFFFFFFu);
    audio.output_volume.store(100);
    audio.wave = nullptr;
    audio.wave_bytes = 0;
    audio.device = device;
    audio.device_open = false;
}
