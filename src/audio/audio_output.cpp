// The host's sound device: SDL2's callback audio device at 32 kHz, signed 16-bit stereo, asking
// for 512-frame buffers, whose callback drains the sample ring through audio_pull.
//
// The device's thread only calls `fill`, which neither allocates nor locks: it hands the device's
// own buffer to audio_pull. When the device can't be opened, the reason is printed and the caller
// carries on without sound.
//
// Names fixed from outside: `fill` (the device callback).
//
// Threads: open and close on the thread that starts audio; `fill` on the device's thread.
#include "audio/audio.h"

#include <SDL2/SDL.h>

#include <stdio.h>
#include <sys/resource.h>

#define AUDIO_OUTPUT_FRAMES_ASKED 512
#define AUDIO_OUTPUT_BYTES_PER_FRAME 4
#define AUDIO_OUTPUT_ABOVE_NORMAL_NICE (-5)

struct audio_output_state {
    SDL_AudioDeviceID device;
};

static constinit audio_output_state audio_output = {};

static void fill(void *userdata, Uint8 *stream, int len) {
    (void)userdata;
    if (len < AUDIO_OUTPUT_BYTES_PER_FRAME) {
        SDL_memset(stream, 0, (size_t)(len > 0 ? len : 0));
        return;
    }
    uint32_t frames = (uint32_t)len / AUDIO_OUTPUT_BYTES_PER_FRAME;
    audio_pull((int16_t *)(void *)stream, frames);
    SDL_memset(stream + frames * AUDIO_OUTPUT_BYTES_PER_FRAME, 0, (size_t)len % AUDIO_OUTPUT_BYTES_PER_FRAME);
}

static bool audio_output_open(void) {
    // Above-normal priority, so the callback is served in time; without the right to raise it the
    // process keeps its own.
    (void)setpriority(PRIO_PROCESS, 0, AUDIO_OUTPUT_ABOVE_NORMAL_NICE);
    if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
        fprintf(stderr, "sound device: %s\n", SDL_GetError());
        return false;
    }
    SDL_AudioSpec want = {};
    want.freq = AUDIO_RATE;
    want.format = AUDIO_S16LSB;
    want.channels = 2;
    want.samples = AUDIO_OUTPUT_FRAMES_ASKED;
    want.callback = fill;
    SDL_AudioSpec have = {};
    audio_output.device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (audio_output.device == 0) {
        fprintf(stderr, "sound device: %s\n", SDL_GetError());
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
        return false;
    }
    SDL_PauseAudioDevice(audio_output.device, 0);
    return true;
}

static void audio_output_close(void) {
    if (audio_output.device == 0)
        return;
    SDL_CloseAudioDevice(audio_output.device);
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    audio_output.device = 0;
}

const audio_device audio_output_sdl = {
    .name = "SDL2 audio",
    .open = audio_output_open,
    .close = audio_output_close,
};
