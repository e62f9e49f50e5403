// AX's voices: the voice parameter blocks in guest memory, their layouts per version, and the
// pipeline that turns one voice into bus samples each frame: the sample accelerator as source
// (ADPCM, PCM8, PCM16, with loop and stream ends), resampling (none, linear or four-tap
// polyphase), the volume envelope, the one-pole filter and the biquad, and the mix into the buses
// by the mixer control's bus mask, with per-bus volume ramps. On the Wii a voice may also feed
// the Wii Remote speakers: its own filter, resampling to 6 kHz and eight remote buses.
//
// A block is copied into a local form (host-order 16-bit words at the Wii or GameCube block's
// local byte offsets), processed, and copied back. Each version stores its block as up to three
// runs of the local form; local bytes without a guest counterpart stay 0 and are never written.
//
// Invariants:
//   1. Every guest range (block, update list) is checked against guest RAM before it is touched;
//      a block outside ends its chain with gap "audio.ax_memory_range".
//   2. At most AX_VOICES_PER_FRAME blocks run per frame (a looped chain cannot hang the game);
//      the rest of the chain is skipped with gap "limit.ax_voices". A resampling ratio above 16
//      is taken as 16 ("limit.ax_resampling_ratio"), so a voice reads at most 16 samples an output.
//
// Threads: the guest thread (inside the DSP's mail).
#include "audio/audio.h"

#include "runtime/runtime.h"

#include <emmintrin.h>
#include <math.h>
#include <string.h>

#define AX_VOICE_ABSENT 0xFFFFu
#define AX_VOICE_MIX_BUSES 12
#define AX_VOICE_SUBFRAME 32u
#define AX_VOICE_UPDATES 32u
#define AX_VOICE_ONE 0x10000u
#define AX_VOICE_SETS 3u
#define AX_VOICE_PHASES 128u
#define AX_VOICE_TAP_SUM 32730.0
#define AX_VOICE_LARGEST_RATIO 0x100000u // 16: source samples read per output at most

// ---- layouts ----

struct ax_voice_run_map {
    uint16_t local, guest, bytes;
};

struct ax_voice_layout {
    ax_voice_run_map runs[3];
    uint32_t run_count;
    uint32_t guest_bytes;
};

// Byte offsets of the fields in the local block (AX_VOICE_ABSENT: the form has no such field).
// Bus order everywhere: main L, R, S, aux A L, R, S, aux B L, R, S, aux C L, R, S.
struct ax_voice_fields {
    uint16_t resampling, coefficient_set, control_high, control, running, stream;
    uint16_t volume[AX_VOICE_MIX_BUSES], last[AX_VOICE_MIX_BUSES];
    uint16_t time_delay, update_counts, update_count_n, update_address;
    uint16_t voice_volume, voice_delta, loop, format, loop_start, end, current, adpcm, gain, pred_scale, yn1, yn2;
    uint16_t ratio, fraction, history, loop_pred_scale, loop_yn1, loop_yn2;
    uint16_t one_pole, biquad, loop_count, update_limit;
};

static const ax_voice_fields AX_VOICE_WII = {
    .resampling = 8, .coefficient_set = 10, .control_high = 12, .control = 14, .running = 16, .stream = 18,
    .volume = {20, 24, 52, 28, 32, 56, 36, 40, 60, 44, 48, 64},
    .last = {82, 90, 98, 84, 92, 100, 86, 94, 102, 88, 96, 104},
    .time_delay = 68, .update_counts = 106, .update_count_n = 3, .update_address = 112,
    .voice_volume = 116, .voice_delta = 118, .loop = 120, .format = 122, .loop_start = 124, .end = 128,
    .current = 132, .adpcm = 136, .gain = 168, .pred_scale = 170, .yn1 = 172, .yn2 = 174,
    .ratio = 176, .fraction = 180, .history = 182, .loop_pred_scale = 190, .loop_yn1 = 192, .loop_yn2 = 194,
    .one_pole = 196, .biquad = 204, .loop_count = AX_VOICE_ABSENT, .update_limit = 154,
};

static const ax_voice_fields AX_VOICE_GAMECUBE = {
    .resampling = 8, .coefficient_set = 10, .control_high = AX_VOICE_ABSENT, .control = 12, .running = 14,
    .stream = 16,
    .volume = {18, 22, 46, 26, 30, 50, 34, 38, 42, AX_VOICE_ABSENT, AX_VOICE_ABSENT, AX_VOICE_ABSENT},
    .last = {82, 88, 94, 84, 90, 96, 86, 92, 98, AX_VOICE_ABSENT, AX_VOICE_ABSENT, AX_VOICE_ABSENT},
    .time_delay = 54, .update_counts = 68, .update_count_n = 5, .update_address = 78,
    .voice_volume = 100, .voice_delta = 102, .loop = 110, .format = 112, .loop_start = 114, .end = 118,
    .current = 122, .adpcm = 126, .gain = 158, .pred_scale = 160, .yn1 = 162, .yn2 = 164,
    .ratio = 166, .fraction = 170, .history = 172, .loop_pred_scale = 180, .loop_yn1 = 182, .loop_yn2 = 184,
    .one_pole = 186, .biquad = AX_VOICE_ABSENT, .loop_count = 194, .update_limit = 121,
};

static const ax_voice_layout *ax_voice_layout_for(ax_group group) {
    static const ax_voice_layout AX_VOICE_U = {{{0, 0, 212}, {224, 212, 86}}, 2, 298};
    static const ax_voice_layout AX_VOICE_F = {{{0, 0, 106}, {116, 106, 194}}, 2, 300};
    static const ax_voice_layout AX_VOICE_S = {{{0, 0, 106}, {116, 106, 96}, {224, 202, 86}}, 3, 288};
    static const ax_voice_layout AX_VOICE_OLD = {{{0, 0, 186}, {194, 186, 50}}, 2, 236};
    static const ax_voice_layout AX_VOICE_STANDARD = {{{0, 0, 244}}, 1, 244};
    switch (group) {
    case AX_GROUP_U: return &AX_VOICE_U;
    case AX_GROUP_F: return &AX_VOICE_F;
    case AX_GROUP_S: return &AX_VOICE_S;
    case AX_GROUP_GAMECUBE_OLD: return &AX_VOICE_OLD;
    default: return &AX_VOICE_STANDARD;
    }
}

static bool ax_voice_is_wii(ax_group group) {
    return group == AX_GROUP_U || group == AX_GROUP_F || group == AX_GROUP_S;
}

uint32_t ax_voice_block_bytes(ax_group group) { return ax_voice_layout_for(group)->guest_bytes; }

bool ax_voice_guest_ok(uint32_t address, uint32_t bytes) {
    if (guest_range_is_ram(address, bytes))
        return true;
    gap_hit("audio.ax_memory_range", address);
    return false;
}

bool ax_voice_copy_in(ax_group group, uint32_t address, uint16_t local[AX_VOICE_WORDS]) {
    const ax_voice_layout *layout = ax_voice_layout_for(group);
    if (!ax_voice_guest_ok(address, layout->guest_bytes))
        return false;
    memset(local, 0, AX_VOICE_WORDS * sizeof local[0]);
    for (uint32_t r = 0; r < layout->run_count; r++) {
        const ax_voice_run_map *run = &layout->runs[r];
        const uint8_t *from = guest_host(address + run->guest); // one RAM region: contiguous
        for (uint32_t b = 0; b < run->bytes; b += 2)
            local[(run->local + b) / 2] = read_be16(from + b);
    }
    return true;
}

bool ax_voice_copy_out(ax_group group, uint32_t address, const uint16_t local[AX_VOICE_WORDS]) {
    const ax_voice_layout *layout = ax_voice_layout_for(group);
    if (!ax_voice_guest_ok(address, layout->guest_bytes))
        return false;
    for (uint32_t r = 0; r < layout->run_count; r++) {
        const ax_voice_run_map *run = &layout->runs[r];
        uint8_t *to = guest_host(address + run->guest);
        for (uint32_t b = 0; b < run->bytes; b += 2) {
            to[b] = (uint8_t)(local[(run->local + b) / 2] >> 8);
            to[b + 1] = (uint8_t)local[(run->local + b) / 2];
        }
    }
    return true;
}

// ---- the resampling coefficients ----

// The interpolation kernel of set s at distance d (in samples): sets 0 and 1 are Gaussians that
// smooth (for strong down-sampling), set 2 is the Catmull-Rom cubic, which keeps the samples.
static double ax_voice_kernel(uint32_t set, double d) {
    static const double AX_VOICE_SIGMA[2] = {0.68, 0.49};
    d = fabs(d);
    if (set < 2)
        return exp(-d * d / (2 * AX_VOICE_SIGMA[set] * AX_VOICE_SIGMA[set]));
    if (d < 1)
        return 1.5 * d * d * d - 2.5 * d * d + 1;
    if (d < 2)
        return -0.5 * d * d * d + 2.5 * d * d - 4 * d + 2;
    return 0;
}

// Phase p interpolates at t = (p + 0.5) / 128 past the second of the four samples, so phase 127 is
// phase 0 reversed. Each phase's taps are scaled to sum to just under unity and rounded.
void ax_voice_coefficients(int16_t out[AX_COEFFICIENTS]) {
    memset(out, 0, AX_COEFFICIENTS * sizeof out[0]);
    for (uint32_t set = 0; set < AX_VOICE_SETS; set++) {
        for (uint32_t p = 0; p < AX_VOICE_PHASES; p++) {
            double t = (p + 0.5) / AX_VOICE_PHASES, taps[4], sum = 0;
            for (int k = 0; k < 4; k++) {
                taps[k] = ax_voice_kernel(set, t + 1 - k);
                sum += taps[k];
            }
            for (int k = 0; k < 4; k++)
                out[512 * set + 4 * p + k] = (int16_t)lround(taps[k] / sum * AX_VOICE_TAP_SUM);
        }
    }
}

// ---- bus masks ----

// Wii: (control bit, buses it enables, whether it also ramps them).
struct ax_voice_bit {
    uint8_t bit;
    uint8_t buses[2];
    uint8_t count;
    bool ramp;
};

static uint32_t ax_voice_mask_from(const ax_voice_bit *bits, uint32_t count, uint32_t control) {
    uint32_t mask = 0;
    for (uint32_t i = 0; i < count; i++) {
        if (!(control >> bits[i].bit & 1))
            continue;
        for (uint32_t b = 0; b < bits[i].count; b++)
            mask |= (bits[i].ramp ? 3u : 1u) << (2 * bits[i].buses[b]);
    }
    return mask;
}

static const ax_voice_bit AX_VOICE_WII_BITS[] = {
    {0, {0}, 1, false},  {1, {1}, 1, false},  {2, {0, 1}, 2, true},  {3, {2}, 1, false},  {4, {2}, 1, true},
    {16, {3}, 1, false}, {17, {4}, 1, false}, {18, {3, 4}, 2, true}, {19, {5}, 1, false}, {20, {5}, 1, true},
    {21, {6}, 1, false}, {22, {7}, 1, false}, {23, {6, 7}, 2, true}, {24, {8}, 1, false}, {25, {8}, 1, true},
    {26, {9}, 1, false}, {27, {10}, 1, false}, {28, {9, 10}, 2, true}, {29, {11}, 1, false}, {30, {11}, 1, true},
};

// GameCube: enable bits, then the ramp bits (which ramp without enabling).
static const ax_voice_bit AX_VOICE_GAMECUBE_BITS[] = {
    {0, {0}, 1, false}, {1, {1}, 1, false}, {2, {2}, 1, false}, {4, {3}, 1, false}, {5, {4}, 1, false},
    {7, {5}, 1, false}, {9, {6}, 1, false}, {10, {7}, 1, false}, {12, {8}, 1, false},
};
static const ax_voice_bit AX_VOICE_GAMECUBE_RAMPS[] = {
    {3, {0, 1}, 2, true}, {3, {2}, 1, true}, {6, {3, 4}, 2, true}, {8, {5}, 1, true}, {11, {6, 7}, 2, true},
    {13, {8}, 1, true},
};

#define AX_VOICE_COUNT(table) (uint32_t)(sizeof table / sizeof table[0])

static uint32_t ax_voice_pair(uint32_t bus) { return 1u << (2 * bus); }

// The old GameCube version's own mapping.
static uint32_t ax_voice_old_mask(uint32_t control) {
    uint32_t mask = ax_voice_pair(0) | ax_voice_pair(1);
    if (control & 0x10u) {
        mask |= ax_voice_pair(6) | ax_voice_pair(7);
        if ((control & 7u) == 1)
            mask |= ax_voice_pair(3) | ax_voice_pair(4);
    } else {
        // Bit 2 adds the surround of every pair mixed, main's included.
        bool surround = control & 4u;
        mask |= surround ? ax_voice_pair(2) : 0;
        if (control & 1u)
            mask |= ax_voice_pair(3) | ax_voice_pair(4) | (surround ? ax_voice_pair(5) : 0);
        if (control & 2u)
            mask |= ax_voice_pair(6) | ax_voice_pair(7) | (surround ? ax_voice_pair(8) : 0);
    }
    if (control & 8u)
        mask |= mask << 1;
    return mask;
}

uint32_t ax_voice_bus_mask(ax_group group, uint32_t control) {
    if (ax_voice_is_wii(group))
        return ax_voice_mask_from(AX_VOICE_WII_BITS, AX_VOICE_COUNT(AX_VOICE_WII_BITS), control);
    if (group == AX_GROUP_GAMECUBE_OLD)
        return ax_voice_old_mask(control);
    if (control & 0x4000u)
        gap_hit("audio.ax_gamecube_dolby_aux_b", control);
    uint32_t enabled = ax_voice_mask_from(AX_VOICE_GAMECUBE_BITS, AX_VOICE_COUNT(AX_VOICE_GAMECUBE_BITS), control);
    uint32_t ramps = ax_voice_mask_from(AX_VOICE_GAMECUBE_RAMPS, AX_VOICE_COUNT(AX_VOICE_GAMECUBE_RAMPS), control);
    return enabled | (ramps & 0xAAAAAAAAu);
}

// ---- one voice ----

struct ax_voice {
    uint16_t *w; // the local block
    const ax_voice_fields *f;
    ax_group group;
    dsp_accelerator acc;
    int16_t adpcm[16];
};

static uint16_t ax_voice_get(const ax_voice *v, uint16_t offset) { return v->w[offset / 2]; }
static int16_t ax_voice_signed(const ax_voice *v, uint16_t offset) { return (int16_t)v->w[offset / 2]; }
static void ax_voice_set(ax_voice *v, uint16_t offset, uint32_t value) { v->w[offset / 2] = (uint16_t)value; }
static uint32_t ax_voice_get32(const ax_voice *v, uint16_t offset) {
    return (uint32_t)v->w[offset / 2] << 16 | v->w[offset / 2 + 1];
}
static void ax_voice_set32(ax_voice *v, uint16_t offset, uint32_t value) {
    v->w[offset / 2] = (uint16_t)(value >> 16);
    v->w[offset / 2 + 1] = (uint16_t)value;
}

static int16_t ax_voice_clamp(int64_t value) {
    return (int16_t)(value > 32767 ? 32767 : value < -32768 ? -32768 : value);
}

// The accelerator's sample end: a looping voice takes the loop's decoder state (a stream keeps its
// history); a one-shot voice stops, and the accelerator gives zeros for the rest of the frame.
static void ax_voice_sample_end(dsp_accelerator *acc) {
    ax_voice *v = (ax_voice *)acc->context;
    const ax_voice_fields *f = v->f;
    if (!ax_voice_get(v, f->loop)) {
        ax_voice_set(v, f->running, 0);
        return;
    }
    acc->pred_scale = ax_voice_get(v, f->loop_pred_scale) & 0x7Fu;
    if (!ax_voice_get(v, f->stream)) {
        acc->yn1 = ax_voice_signed(v, f->loop_yn1);
        acc->yn2 = ax_voice_signed(v, f->loop_yn2);
    } else if (f->loop_count != AX_VOICE_ABSENT) {
        ax_voice_set(v, f->loop_count, ax_voice_get(v, f->loop_count) + 1u);
    }
    acc->ended = 0; // a looping voice plays on
}

static void ax_voice_source_open(ax_voice *v) {
    const ax_voice_fields *f = v->f;
    v->acc = {};
    v->acc.start_address = ax_voice_get32(v, f->loop_start) & 0x3FFFFFFFu;
    v->acc.end_address = ax_voice_get32(v, f->end) & 0x3FFFFFFFu;
    v->acc.current_address = ax_voice_get32(v, f->current) & 0x3FFFFFFFu;
    v->acc.format = ax_voice_get(v, f->format);
    v->acc.gain = ax_voice_signed(v, f->gain);
    v->acc.pred_scale = ax_voice_get(v, f->pred_scale) & 0x7Fu;
    v->acc.yn1 = ax_voice_signed(v, f->yn1);
    v->acc.yn2 = ax_voice_signed(v, f->yn2);
    v->acc.read_byte = dsp_accelerator_wii_read;
    v->acc.sample_end = ax_voice_sample_end;
    v->acc.context = v;
    for (int i = 0; i < 16; i++)
        v->adpcm[i] = ax_voice_signed(v, (uint16_t)(f->adpcm + 2 * i));
}

static void ax_voice_source_close(ax_voice *v) {
    const ax_voice_fields *f = v->f;
    ax_voice_set32(v, f->current, v->acc.current_address & 0x3FFFFFFFu);
    ax_voice_set(v, f->pred_scale, v->acc.pred_scale);
    ax_voice_set(v, f->yn1, (uint16_t)v->acc.yn1);
    ax_voice_set(v, f->yn2, (uint16_t)v->acc.yn2);
}

static int16_t ax_voice_next(ax_voice *v) { return dsp_accelerator_read_sample(&v->acc, v->adpcm); }

// Resampling into `out`: the fraction advances by the ratio per output; each whole step reads
// one source sample into the four-sample history.
static void ax_voice_resample(ax_voice *v, const int16_t *coefficients, int16_t *out, uint32_t n) {
    const ax_voice_fields *f = v->f;
    uint32_t type = ax_voice_get(v, f->resampling);
    if (type > 1) {
        for (uint32_t i = 0; i < n; i++)
            out[i] = ax_voice_next(v);
        return;
    }
    uint32_t ratio = ax_voice_get32(v, f->ratio), fraction = ax_voice_get(v, f->fraction);
    if (ratio > AX_VOICE_LARGEST_RATIO) {
        // A ratio of up to 65536 would read millions of samples a frame: the game would hang.
        gap_hit("limit.ax_resampling_ratio", ratio);
        ratio = AX_VOICE_LARGEST_RATIO;
    }
    // The history, then every source sample the frame reads (decoded in one run, in the order
    // the outputs would read them); output i stands on the four samples before its read count.
    int32_t src[4 + AX_VOICE_LARGEST_RATIO / AX_VOICE_ONE * AX_FRAME_GAMECUBE + 1];
    for (int k = 0; k < 4; k++)
        src[k] = ax_voice_signed(v, (uint16_t)(f->history + 2 * k));
    uint32_t reads = (uint32_t)(((uint64_t)fraction + (uint64_t)ratio * n) >> 16);
    for (uint32_t r = 0; r < reads; r++)
        src[4 + r] = ax_voice_next(v);
    const int16_t *set = coefficients + 512 * (ax_voice_get(v, f->coefficient_set) % AX_VOICE_SETS);
    uint32_t read = 0;
    for (uint32_t i = 0; i < n; i++) {
        fraction += ratio;
        read += fraction >> 16;
        fraction &= AX_VOICE_ONE - 1;
        const int32_t *h = src + read;
        if (type == 0) {
            const int16_t *c = set + 4 * ((fraction >> 9) & 127u);
            out[i] = ax_voice_clamp((int64_t)(c[0] * h[0] + c[1] * h[1] + c[2] * h[2] + c[3] * h[3]) >> 15);
        } else {
            out[i] = fraction ? (int16_t)(((int64_t)h[0] * (AX_VOICE_ONE - fraction) + (int64_t)h[1] * fraction) >> 16)
                              : (int16_t)h[0];
        }
    }
    ax_voice_set(v, f->fraction, fraction);
    for (int k = 0; k < 4; k++)
        ax_voice_set(v, (uint16_t)(f->history + 2 * k), (uint16_t)src[read + (uint32_t)k]);
}

static void ax_voice_envelope(ax_voice *v, int16_t *s, uint32_t n) {
    uint32_t volume = ax_voice_get(v, v->f->voice_volume);
    int32_t delta = ax_voice_signed(v, v->f->voice_delta);
    for (uint32_t i = 0; i < n; i++)
        s[i] = ax_voice_clamp((int32_t)s[i] * (int32_t)(uint16_t)(volume + i * (uint32_t)delta) >> 15);
    ax_voice_set(v, v->f->voice_volume, volume + n * (uint32_t)delta);
}

// The one-pole filter whose state sits at `at` and its two coefficients after it.
static void ax_voice_one_pole(ax_voice *v, uint16_t at, int16_t *s, uint32_t n) {
    int32_t y = ax_voice_signed(v, at), a = ax_voice_signed(v, at + 2), b = ax_voice_signed(v, at + 4);
    for (uint32_t i = 0; i < n; i++)
        s[i] = (int16_t)(y = ax_voice_clamp((a * s[i] + b * y) >> 15));
    ax_voice_set(v, at, (uint16_t)y);
}

// The biquad at `at`: the flag, x1, x2, y1, y2, then b0, b1, b2, a1, a2.
static void ax_voice_biquad(ax_voice *v, uint16_t at, int16_t *s, uint32_t n) {
    int64_t st[4], c[5];
    for (int k = 0; k < 4; k++)
        st[k] = ax_voice_signed(v, (uint16_t)(at + 2 + 2 * k));
    for (int k = 0; k < 5; k++)
        c[k] = ax_voice_signed(v, (uint16_t)(at + 10 + 2 * k));
    for (uint32_t i = 0; i < n; i++) {
        int64_t y = c[0] * s[i] + c[1] * st[0] + c[2] * st[1] + c[3] * st[2] + c[4] * st[3];
        int16_t out = ax_voice_clamp((y * 4 + ((y >> 12) & 4) + 32764) >> 16);
        st[1] = st[0], st[0] = s[i], st[3] = st[2], st[2] = out;
        s[i] = out;
    }
    for (int k = 0; k < 4; k++)
        ax_voice_set(v, (uint16_t)(at + 2 + 2 * k), (uint16_t)st[k]);
}

// ---- mixing at a constant volume: bus[i] += clamp(volume × s[i] >> 15) ----

static void ax_voice_add_scalar(int32_t *out, const int16_t *s, uint32_t n, uint16_t volume) {
    for (uint32_t i = 0; i < n; i++)
        out[i] += ax_voice_clamp((int32_t)volume * s[i] >> 15);
}

// Eight samples at a time: the 32-bit products of the signed samples and the unsigned volume from
// their low and high halves, shifted, saturated to 16 bits (the clamp) and widened again.
static void ax_voice_add_wide(int32_t *out, const int16_t *s, uint32_t n, uint16_t volume) {
    __m128i v = _mm_set1_epi16((short)volume), zero = _mm_setzero_si128();
    uint32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m128i x = _mm_loadu_si128((const __m128i *)(s + i));
        __m128i low = _mm_mullo_epi16(x, v);
        __m128i high = _mm_sub_epi16(_mm_mulhi_epu16(x, v), _mm_and_si128(_mm_cmplt_epi16(x, zero), v));
        __m128i p0 = _mm_srai_epi32(_mm_unpacklo_epi16(low, high), 15);
        __m128i p1 = _mm_srai_epi32(_mm_unpackhi_epi16(low, high), 15);
        __m128i clamped = _mm_packs_epi32(p0, p1);
        __m128i w0 = _mm_srai_epi32(_mm_unpacklo_epi16(clamped, clamped), 16);
        __m128i w1 = _mm_srai_epi32(_mm_unpackhi_epi16(clamped, clamped), 16);
        __m128i *bus = (__m128i *)(out + i);
        _mm_storeu_si128(bus, _mm_add_epi32(_mm_loadu_si128(bus), w0));
        _mm_storeu_si128(bus + 1, _mm_add_epi32(_mm_loadu_si128(bus + 1), w1));
    }
    ax_voice_add_scalar(out + i, s + i, n - i, volume);
}

const ax_voice_adder ax_voice_adder_scalar = {"scalar", ax_voice_add_scalar};
const ax_voice_adder ax_voice_adder_wide = {"wide", ax_voice_add_wide};

// Adds the samples into one bus, ramping its volume by its delta after each sample when asked;
// stores the final volume and the last sample mixed.
static void ax_voice_mix_bus(ax_voice *v, int32_t *out, uint16_t volume_at, uint16_t last_at, bool ramp,
                             const int16_t *s, uint32_t n) {
    uint32_t volume = ax_voice_get(v, volume_at);
    int16_t last = 0;
    if (ramp) {
        int32_t delta = ax_voice_signed(v, volume_at + 2);
        for (uint32_t i = 0; i < n; i++, volume += (uint32_t)delta)
            out[i] += last = ax_voice_clamp((int32_t)(uint16_t)volume * s[i] >> 15);
        ax_voice_set(v, volume_at, volume);
    } else {
        ax_voice_adder_wide.add(out, s, n, (uint16_t)volume);
        last = n ? ax_voice_clamp((int32_t)(uint16_t)volume * s[n - 1] >> 15) : 0;
    }
    ax_voice_set(v, last_at, (uint16_t)last);
}

// Mixes into the buses the mask enables; a bus not mixed records 0 as its last sample.
static void ax_voice_mix(ax_voice *v, ax_mixer *mixer, uint32_t mask, const int16_t *s, uint32_t n, uint32_t at) {
    const ax_voice_fields *f = v->f;
    for (int bus = 0; bus < AX_VOICE_MIX_BUSES; bus++) {
        if (f->volume[bus] == AX_VOICE_ABSENT)
            continue;
        if (mask >> (2 * bus) & 1)
            ax_voice_mix_bus(v, mixer->bus[bus] + at, f->volume[bus], f->last[bus], mask >> (2 * bus + 1) & 1, s, n);
        else
            ax_voice_set(v, f->last[bus], 0);
    }
}

// ---- the Wii Remote path ----

#define AX_VOICE_REMOTE_ON 224
#define AX_VOICE_REMOTE_CONTROL 226
#define AX_VOICE_REMOTE_VOLUMES 228
#define AX_VOICE_REMOTE_LAST 260
#define AX_VOICE_REMOTE_PHASE 276
#define AX_VOICE_REMOTE_HISTORY 278
#define AX_VOICE_REMOTE_FILTER 286
#define AX_VOICE_REMOTE_STEP 21845u   // 32 kHz to 6 kHz: 16/3 input samples per output
#define AX_VOICE_REMOTE_SIXTH 43690u  // above this phase an output takes six inputs, else five

// Resamples the voice's 32 kHz samples to the remote's 6 kHz (6 outputs per 32 inputs) with
// coefficient set 0; returns the outputs made.
static uint32_t ax_voice_remote_resample(ax_voice *v, const int16_t *coefficients, const int16_t *s, uint32_t n,
                                         int16_t *out) {
    uint32_t phase = ax_voice_get(v, AX_VOICE_REMOTE_PHASE), read = 0, made = n * 6 / 32;
    int32_t h[4];
    for (int k = 0; k < 4; k++)
        h[k] = ax_voice_signed(v, (uint16_t)(AX_VOICE_REMOTE_HISTORY + 2 * k));
    for (uint32_t o = 0; o < made; o++) {
        uint32_t take = phase > AX_VOICE_REMOTE_SIXTH ? 6 : 5;
        for (uint32_t t = 0; t < take; t++, read++) {
            h[0] = h[1], h[1] = h[2], h[2] = h[3];
            h[3] = s[read < n ? read : n - 1];
        }
        phase = (phase + AX_VOICE_REMOTE_STEP) & 0xFFFFu;
        const int16_t *c = coefficients + 4 * ((phase >> 9) & 127u);
        out[o] = ax_voice_clamp((int64_t)(c[0] * h[0] + c[1] * h[1] + c[2] * h[2] + c[3] * h[3]) >> 15);
    }
    ax_voice_set(v, AX_VOICE_REMOTE_PHASE, phase);
    for (int k = 0; k < 4; k++)
        ax_voice_set(v, (uint16_t)(AX_VOICE_REMOTE_HISTORY + 2 * k), (uint16_t)h[k]);
    return made;
}

// The voice's share of the four Wii Remote speakers: filtered, resampled to 6 kHz and mixed into
// the eight remote buses by the remote mixer control's bit pairs (either bit mixes, the high one
// also ramps).
static void ax_voice_remote(ax_voice *v, ax_mixer *mixer, const int16_t *voice, uint32_t n, uint32_t at) {
    if (!ax_voice_get(v, AX_VOICE_REMOTE_ON))
        return;
    int16_t s[AX_FRAME_GAMECUBE], out[AX_FRAME_REMOTE];
    memcpy(s, voice, n * sizeof s[0]);
    uint32_t filter = ax_voice_get(v, AX_VOICE_REMOTE_FILTER);
    if (filter == 1)
        ax_voice_one_pole(v, AX_VOICE_REMOTE_FILTER + 2, s, n);
    else if (filter == 2 && v->group == AX_GROUP_F)
        ax_voice_biquad(v, AX_VOICE_REMOTE_FILTER, s, n);
    uint32_t made = ax_voice_remote_resample(v, mixer->coefficients, s, n, out);
    uint32_t control = ax_voice_get(v, AX_VOICE_REMOTE_CONTROL);
    for (uint32_t r = 0; r < 8; r++) {
        uint32_t bits = control >> (2 * r) & 3u;
        uint16_t last = (uint16_t)(AX_VOICE_REMOTE_LAST + 2 * r);
        if (bits)
            ax_voice_mix_bus(v, mixer->bus[AX_BUS_REMOTE + r] + at * 6 / 32, (uint16_t)(AX_VOICE_REMOTE_VOLUMES + 4 * r),
                             last, bits & 2u, out, made);
        else
            ax_voice_set(v, last, 0);
    }
}

static void ax_voice_process(ax_voice *v, ax_mixer *mixer, uint32_t mask, uint32_t n, uint32_t at) {
    if (ax_voice_get(v, v->f->running) != 1)
        return;
    int16_t s[AX_FRAME_GAMECUBE];
    ax_voice_source_open(v);
    ax_voice_resample(v, mixer->coefficients, s, n);
    ax_voice_source_close(v);
    ax_voice_envelope(v, s, n);
    if (ax_voice_get(v, v->f->one_pole))
        ax_voice_one_pole(v, v->f->one_pole + 2, s, n);
    if (v->group == AX_GROUP_F && ax_voice_get(v, v->f->biquad))
        ax_voice_biquad(v, v->f->biquad, s, n);
    ax_voice_mix(v, mixer, mask, s, n, at);
    if (ax_voice_is_wii(v->group))
        ax_voice_remote(v, mixer, s, n, at);
}

static uint32_t ax_voice_mask(const ax_voice *v) {
    uint32_t control = ax_voice_get(v, v->f->control);
    if (v->f->control_high != AX_VOICE_ABSENT)
        control |= (uint32_t)ax_voice_get(v, v->f->control_high) << 16;
    return ax_voice_bus_mask(v->group, control);
}

static void ax_voice_report(const ax_voice *v) {
    if (v->group == AX_GROUP_S && ax_voice_get(v, v->f->running) && ax_voice_get(v, 204))
        gap_hit("audio.axwii_high_pass_filter", ax_voice_get(v, 204));
    if (ax_voice_get(v, v->f->time_delay))
        gap_hit("audio.ax_initial_time_delay", ax_voice_get(v, v->f->time_delay));
}

// Runs the block in sub-frames of 32 samples, applying each sub-frame's updates first.
static void ax_voice_with_updates(ax_voice *v, ax_mixer *mixer, uint32_t subframes) {
    const ax_voice_fields *f = v->f;
    uint16_t updates[2 * AX_VOICE_UPDATES] = {};
    uint32_t address = ax_voice_get32(v, f->update_address), total = 0;
    for (uint32_t k = 0; k < subframes; k++)
        total += ax_voice_get(v, (uint16_t)(f->update_counts + 2 * k));
    if (total && ax_voice_guest_ok(address, 4 * AX_VOICE_UPDATES)) {
        for (uint32_t i = 0; i < 2 * AX_VOICE_UPDATES; i++)
            updates[i] = guest_read16(address + 2 * i);
    }
    uint32_t taken = 0;
    for (uint32_t k = 0; k < subframes; k++) {
        uint32_t count = ax_voice_get(v, (uint16_t)(f->update_counts + 2 * k));
        if (taken + count <= AX_VOICE_UPDATES) {
            for (uint32_t u = taken; u < taken + count; u++) {
                if (updates[2 * u] <= f->update_limit)
                    v->w[updates[2 * u]] = updates[2 * u + 1];
            }
            taken += count;
        }
        if (!ax_voice_is_wii(v->group) && k > 0)
            ax_voice_report(v);
        ax_voice_process(v, mixer, ax_voice_mask(v), AX_VOICE_SUBFRAME, k * AX_VOICE_SUBFRAME);
    }
}

static bool ax_voice_has_updates(const ax_voice *v) {
    for (uint32_t k = 0; k < v->f->update_count_n; k++) {
        if (ax_voice_get(v, (uint16_t)(v->f->update_counts + 2 * k)))
            return true;
    }
    return false;
}

void ax_voice_run_list(ax_mixer *mixer, uint32_t address) {
    bool wii = ax_voice_is_wii(mixer->group);
    uint16_t local[AX_VOICE_WORDS];
    ax_voice v = {.w = local, .f = wii ? &AX_VOICE_WII : &AX_VOICE_GAMECUBE, .group = mixer->group, .acc = {}, .adpcm = {}};
    for (; address; address = ax_voice_get32(&v, 0)) {
        if (mixer->voices_run >= AX_VOICES_PER_FRAME) {
            gap_hit("limit.ax_voices", address);
            return;
        }
        mixer->voices_run++;
        if (!ax_voice_copy_in(mixer->group, address, local))
            return;
        ax_voice_report(&v);
        if (!wii)
            ax_voice_with_updates(&v, mixer, 5);
        else if (mixer->group == AX_GROUP_U && ax_voice_has_updates(&v))
            ax_voice_with_updates(&v, mixer, 3);
        else
            ax_voice_process(&v, mixer, ax_voice_mask(&v), AX_FRAME_WII, 0);
        if (!ax_voice_copy_out(mixer->group, address, local))
            return;
    }
}
