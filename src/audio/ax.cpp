// The AX mixer: the DSP program most games mix their sound with, run as C. Once per audio frame
// the CPU announces a command list by mail (0xBABE and its length), sends its address, and waits
// for the frame-done mail 0xDCD10002; the list sets up the buses, runs the voice chains (see
// ax_voice.cpp), sends and returns the aux effects through the CPU, and writes the final stereo
// frame (big-endian right, left) to guest memory, where the audio DMA plays it. The Wii form mixes
// 96 samples a frame, the GameCube form 160; the version (by the program's hash) chooses the
// command numbering and the voice block's layout.
//
// States of `mail_state`:
//   0 waiting for an announcement --(0xBABExxxx; ax_mail)--> 1
//   1 waiting for the list's address --(any mail; the list runs, frame done)--> 2
//   2 waiting for the continue word --(0, 1, 3; ax_mail)--> 0   (2: back to the boot ROM)
//
// Invariants:
//   1. A list runs only over the words copied this frame: a refused or empty list runs as an
//      empty one, never as an earlier frame's list, and a command that would read past the copied
//      words ends the list with gap "limit.ax_command_list".
//   2. Every bus, output and table address is checked against guest RAM; outside it the command's
//      access is skipped with gap "audio.ax_memory_range".
//   3. At most AX_REPLACEMENTS list replacements run per frame ("limit.ax_list_replacements").
//
// Threads: the guest thread (DSP mail and update).
#include "audio/audio.h"

#include "launcher/launcher.h"
#include "runtime/runtime.h"

#include <string.h>

#define AX_ANNOUNCEMENT 0xBABEu
#define AX_READY 0xDCD10000u
#define AX_RESUMED 0xDCD10001u
#define AX_FRAME_DONE 0xDCD10002u
#define AX_OUTPUT_DONE 0xDCD10004u
#define AX_FRAME_DONE_DELAY 2500u // DSP cycles the frame takes
#define AX_LIST_WORDS 512u
#define AX_LIST_LARGEST 511u
#define AX_LIST_LAST_INDEX 495u
#define AX_REPLACEMENTS 16u
#define AX_UNITY 0x8000u
#define AX_SET_UP_BYTES 6u
#define AX_AUX_COUNT 3

enum ax_mail_state { AX_WAITING_FOR_LIST = 0, AX_WAITING_FOR_ADDRESS = 1, AX_WAITING_TO_CONTINUE = 2 };
enum ax_bus_name {
    AX_MAIN_L = 0, AX_MAIN_R, AX_MAIN_S, AX_AUX_A_L, AX_AUX_A_R, AX_AUX_A_S, AX_AUX_B_L, AX_AUX_B_R, AX_AUX_B_S,
    AX_AUX_C_L, AX_AUX_C_R, AX_AUX_C_S,
};

struct ax_state {
    uint32_t mail_state;
    uint32_t list_words;
    uint32_t hash;
    uint32_t voice_list; // the remembered voice list's address
    uint32_t replacements;
    // State kept between frames.
    uint16_t compressor_index;
    uint16_t master_volume;
    uint16_t return_volume[AX_AUX_COUNT];
    uint16_t list[AX_LIST_WORDS];
    ax_mixer mixer;
};

static constinit ax_state ax = {};

ax_mixer *ax_debug_mixer(void) { return &ax.mixer; }

ax_group ax_group_for(uint32_t hash) {
    switch (hash) {
    case 0x7699AF32: case 0xFA450138: return AX_GROUP_U;
    case 0x4CC52064: case 0x347112BA: return AX_GROUP_F;
    case 0xADBC06BD: case 0xD9C4BF34: return AX_GROUP_S;
    case 0x4E8A8B21: return AX_GROUP_GAMECUBE_OLD;
    case 0x3AD3B7AC: case 0x3DAF59B9: case 0x07F88145: case 0xE2136399: case 0x3389A79E: return AX_GROUP_GAMECUBE;
    default: return AX_GROUP_NONE;
    }
}

static bool ax_wii(void) { return ax.mixer.group <= AX_GROUP_S; }
static uint32_t ax_frame(void) { return ax.mixer.frame; }
static int32_t *ax_bus(int bus) { return ax.mixer.bus[bus]; }

static int16_t ax_clamp(int64_t value) {
    return (int16_t)(value > 32767 ? 32767 : value < -32768 ? -32768 : value);
}

// ---- guest buffers ----

// Reads `count` 32-bit samples; false (and zeros) when they are not in guest RAM.
static bool ax_read_samples(uint32_t address, int32_t *out, uint32_t count) {
    if (!ax_voice_guest_ok(address, 4ull * count)) {
        memset(out, 0, 4 * count);
        return false;
    }
    for (uint32_t i = 0; i < count; i++)
        out[i] = (int32_t)guest_read32(address + 4 * i);
    return true;
}

static void ax_write_bus(uint32_t address, int bus, uint32_t count) {
    if (!ax_voice_guest_ok(address, 4ull * count))
        return;
    for (uint32_t i = 0; i < count; i++)
        guest_write32(address + 4 * i, (uint32_t)ax_bus(bus)[i]);
}

// Adds the samples at `address`, times volume >> 15 (0x8000: as they are; negative: subtracted),
// into a bus.
static void ax_add_from(uint32_t address, int bus, int32_t volume) {
    int32_t in[AX_FRAME_GAMECUBE];
    if (!ax_read_samples(address, in, ax_frame()))
        return;
    for (uint32_t i = 0; i < ax_frame(); i++)
        ax_bus(bus)[i] += (int32_t)((int64_t)in[i] * volume >> 15);
}

static void ax_add_ramped(uint32_t address, int bus, const int32_t *volume) {
    int32_t in[AX_FRAME_GAMECUBE];
    if (!ax_read_samples(address, in, ax_frame()))
        return;
    for (uint32_t i = 0; i < ax_frame(); i++)
        ax_bus(bus)[i] += (int32_t)((int64_t)in[i] * volume[i] >> 15);
}

// The per-sample volumes of a ramp from the stored volume to `value`, which is then stored.
static void ax_ramp(uint16_t *stored, uint16_t value, int32_t *out) {
    float step = ((float)value - (float)*stored) / (float)AX_FRAME_WII, volume = (float)*stored;
    for (uint32_t i = 0; i < AX_FRAME_WII; i++)
        out[i] = (int32_t)(volume += step);
    *stored = value;
}

// ---- the list ----

struct ax_list {
    const uint16_t *words;
    uint32_t count; // words copied
    uint32_t at;
};

static uint32_t ax_word(const ax_list *list, uint32_t k) { return list->words[list->at + k]; }
static uint32_t ax_address(const ax_list *list, uint32_t k) { return ax_word(list, k) << 16 | ax_word(list, k + 1); }

// Copies a list of `count` words from guest memory; a refused copy leaves an empty list.
static uint32_t ax_copy_list(uint32_t address, uint32_t count) {
    if (count > AX_LIST_LARGEST) {
        gap_hit("limit.ax_command_list", count);
        return 0;
    }
    if (!ax_voice_guest_ok(address, 2ull * count))
        return 0;
    for (uint32_t i = 0; i < count; i++)
        ax.list[i] = guest_read16(address + 2 * i);
    return count;
}

static void ax_set_up(uint32_t address, int buses) {
    if (!ax_voice_guest_ok(address, AX_SET_UP_BYTES * (uint32_t)buses))
        return;
    for (int k = 0; k < buses; k++) {
        uint32_t record = address + AX_SET_UP_BYTES * (uint32_t)k;
        int32_t value = (int32_t)guest_read32(record), delta = (int16_t)guest_read16(record + 4);
        uint32_t n = k >= AX_BUS_REMOTE ? AX_FRAME_REMOTE : ax_frame();
        for (uint32_t j = 0; j < n; j++)
            ax_bus(k)[j] = value + (int32_t)j * delta;
    }
}

// The compressor: a frame louder than the threshold takes the table row at the stored index (and
// resets it); a quieter one after a loud one walks back through the release rows.
static void ax_compressor(uint32_t threshold, uint16_t reset, uint32_t table) {
    uint32_t n = ax_frame(), row = ax_wii() ? 192 : 320, release = ax_wii() ? 2112 : 3520, offset = 0;
    bool loud = false;
    for (uint32_t i = 0; i < n; i++) {
        int32_t l = ax_bus(AX_MAIN_L)[i], r = ax_bus(AX_MAIN_R)[i];
        loud |= (uint32_t)(l < 0 ? -(int64_t)l : l) > threshold || (uint32_t)(r < 0 ? -(int64_t)r : r) > threshold;
    }
    if (loud) {
        offset = ax.compressor_index * row;
        ax.compressor_index = reset;
    } else if (ax.compressor_index > 0) {
        offset = --ax.compressor_index * row + release;
    } else {
        return;
    }
    if (!ax_voice_guest_ok(table + offset, 2 * n))
        return;
    for (uint32_t i = 0; i < n; i++) {
        int32_t gain = (int16_t)guest_read16(table + offset + 2 * i);
        ax_bus(AX_MAIN_L)[i] = (int32_t)((int64_t)ax_bus(AX_MAIN_L)[i] * gain >> 15);
        ax_bus(AX_MAIN_R)[i] = (int32_t)((int64_t)ax_bus(AX_MAIN_R)[i] * gain >> 15);
    }
}

// The final frame: `frames` (right, left) pairs, clamped, big-endian, scaled by the volumes.
static void ax_write_output(uint32_t address, const int32_t *volume) {
    uint32_t n = ax_frame();
    if (!ax_voice_guest_ok(address, 4 * n))
        return;
    for (uint32_t i = 0; i < n; i++) {
        int64_t l = ax_bus(AX_MAIN_L)[i], r = ax_bus(AX_MAIN_R)[i];
        if (volume) {
            l = ax_clamp(l * volume[i] >> 15);
            r = ax_clamp(r * volume[i] >> 15);
        }
        guest_write16(address + 4 * i, (uint16_t)ax_clamp(r));
        guest_write16(address + 4 * i + 2, (uint16_t)ax_clamp(l));
    }
}

// ---- Wii commands ----

// Words of each Wii command (table numbering); 0: not a command.
static const uint8_t AX_WII_WORDS[16] = {3, 3, 3, 3, 3, 3, 6, 6, 6, 14, 14, 5, 5, 5, 9, 1};

static uint32_t ax_wii_words(uint32_t command) {
    if (command == 5 && ax.mixer.group == AX_GROUP_U)
        return 1;
    if ((command == 12 || command == 13) && (ax.mixer.group == AX_GROUP_F || ax.hash == 0xADBC06BDu))
        return 6;
    return AX_WII_WORDS[command];
}

// Aux return (and send) for aux `aux` (0 A, 1 B, 2 C): three channels.
static void ax_wii_aux(const ax_list *list, int aux) {
    int32_t volume[AX_FRAME_WII];
    ax_ramp(&ax.return_volume[aux], (uint16_t)ax_word(list, 1), volume);
    int first = AX_AUX_A_L + 3 * aux;
    uint32_t send = ax_address(list, 2), back = ax_address(list, 4);
    for (int c = 0; c < 3; c++) {
        if (send)
            ax_write_bus(send + 4 * AX_FRAME_WII * (uint32_t)c, first + c, AX_FRAME_WII);
        ax_add_ramped(back + 4 * AX_FRAME_WII * (uint32_t)c, AX_MAIN_L + c, volume);
    }
}

// Aux A or B with a fourth channel (bus 10 for A, 11 for B), returned into main L, R, S and bus 9.
static void ax_wii_aux_four(const ax_list *list, int aux) {
    int32_t volume[AX_FRAME_WII];
    ax_ramp(&ax.return_volume[aux], (uint16_t)ax_word(list, 1), volume);
    int first = AX_AUX_A_L + 3 * aux;
    uint32_t send = ax_address(list, 2);
    for (int c = 0; c < 3; c++)
        ax_write_bus(send + 4 * AX_FRAME_WII * (uint32_t)c, first + c, AX_FRAME_WII);
    ax_write_bus(ax_address(list, 4), aux == 0 ? AX_AUX_C_R : AX_AUX_C_S, AX_FRAME_WII);
    static const int AX_WII_INTO[4] = {AX_MAIN_L, AX_MAIN_R, AX_MAIN_S, AX_AUX_C_L};
    for (int c = 0; c < 4; c++)
        ax_add_ramped(ax_address(list, 6 + 2 * (uint32_t)c), AX_WII_INTO[c], volume);
}

static void ax_wii_output(const ax_list *list, uint32_t command) {
    bool has_volume = ax_wii_words(command) == 6;
    uint32_t k = has_volume ? 2 : 1;
    int32_t volume[AX_FRAME_WII];
    ax_ramp(&ax.master_volume, has_volume ? (uint16_t)ax_word(list, 1) : AX_UNITY, volume);
    uint32_t surround = ax_address(list, k);
    ax_write_bus(surround, AX_MAIN_S, AX_FRAME_WII);
    if (command == 13)
        ax_write_bus(surround + 4 * AX_FRAME_WII, AX_AUX_C_L, AX_FRAME_WII);
    ax_write_output(ax_address(list, k + 2), volume);
    dsp_push_mail(AX_OUTPUT_DONE, true, 0);
}

static void ax_wii_remote_output(const ax_list *list) {
    for (uint32_t r = 0; r < 4; r++) {
        uint32_t address = ax_address(list, 1 + 2 * r);
        if (!ax_voice_guest_ok(address, 2 * AX_FRAME_REMOTE))
            continue;
        for (uint32_t i = 0; i < AX_FRAME_REMOTE; i++)
            guest_write16(address + 2 * i, (uint16_t)ax_clamp(ax_bus(AX_BUS_REMOTE + 2 * (int)r)[i]));
    }
}

// Runs one Wii command; false ends the list.
static bool ax_wii_command(ax_list *list, uint32_t command) {
    switch (command) {
    case 0: ax_set_up(ax_address(list, 1), AX_BUSES); break;
    case 1: case 2: case 3: {
        uint32_t address = ax_address(list, 1);
        ax_add_from(address, AX_MAIN_L, command == 2 ? -(int32_t)AX_UNITY : (int32_t)AX_UNITY);
        ax_add_from(command == 3 ? address + 4 * AX_FRAME_WII : address, AX_MAIN_R,
                    command == 1 ? (int32_t)AX_UNITY : -(int32_t)AX_UNITY);
        break;
    }
    case 4: ax.voice_list = ax_address(list, 1); break;
    case 5: ax_voice_run_list(&ax.mixer, ax.mixer.group == AX_GROUP_U ? ax.voice_list : ax_address(list, 1)); break;
    case 6: case 7: case 8: ax_wii_aux(list, (int)command - 6); break;
    case 9: case 10: ax_wii_aux_four(list, (int)command - 9); break;
    case 11: ax_compressor(ax_word(list, 1), (uint16_t)ax_word(list, 2), ax_address(list, 3)); break;
    case 12: case 13: ax_wii_output(list, command); break;
    case 14: ax_wii_remote_output(list); break;
    default: return false;
    }
    return true;
}

// The table number of a list's command word: groups F and S have no command 4.
static uint32_t ax_wii_number(uint32_t word) {
    if (ax.mixer.group != AX_GROUP_U && word >= 4)
        return word + 1;
    return word;
}

// ---- GameCube commands ----

static const uint8_t AX_GAMECUBE_WORDS[20] = {3, 6, 3, 1, 5, 5, 3, 3, 11, 3, 1, 1, 1, 4, 5, 1, 5, 3, 5, 13};
#define AX_GAMECUBE_CHANNEL (4u * AX_FRAME_GAMECUBE)

static void ax_gamecube_send(uint32_t address, int first, int channels) {
    for (int c = 0; c < channels; c++)
        ax_write_bus(address + AX_GAMECUBE_CHANNEL * (uint32_t)c, first + c, AX_FRAME_GAMECUBE);
}

static void ax_gamecube_return(uint32_t address, int first, int channels) {
    for (int c = 0; c < channels; c++)
        ax_add_from(address + AX_GAMECUBE_CHANNEL * (uint32_t)c, first + c, (int32_t)AX_UNITY);
}

// Three input channels into main, aux A and aux B, each at its own unsigned volume (0x8000 unity).
static void ax_gamecube_input(const ax_list *list) {
    uint32_t address = ax_address(list, 1);
    for (int target = 0; target < 3; target++) {
        int32_t volume = (int32_t)ax_word(list, 3 + (uint32_t)target);
        for (int c = 0; c < 3; c++)
            ax_add_from(address + AX_GAMECUBE_CHANNEL * (uint32_t)c, 3 * target + c, volume);
    }
}

static void ax_gamecube_main_from(uint32_t address, bool negate) {
    int32_t in[AX_FRAME_GAMECUBE];
    ax_read_samples(address, in, AX_FRAME_GAMECUBE);
    for (uint32_t i = 0; i < AX_FRAME_GAMECUBE; i++) {
        ax_bus(AX_MAIN_L)[i] = ax_bus(AX_MAIN_R)[i] = negate ? -in[i] : in[i];
        ax_bus(AX_MAIN_S)[i] = 0;
    }
}

static void ax_gamecube_replace(ax_list *list) {
    uint32_t address = ax_address(list, 1), count = ax_word(list, 3);
    list->at = 0;
    if (++ax.replacements > AX_REPLACEMENTS) {
        gap_hit("limit.ax_list_replacements", address);
        list->count = 0;
        return;
    }
    list->count = ax_copy_list(address, count);
}

// Runs one GameCube command; false ends the list. A list replacement sets `restarted`: the new
// list runs from its first word.
static bool ax_gamecube_command(ax_list *list, uint32_t command, bool *restarted) {
    switch (command) {
    case 0: ax_set_up(ax_address(list, 1), AX_AUX_B_S + 1); break;
    case 1: ax_gamecube_input(list); break;
    case 2: ax.voice_list = ax_address(list, 1); break;
    case 3: ax_voice_run_list(&ax.mixer, ax.voice_list); break;
    case 4: case 5: {
        int first = command == 4 ? AX_AUX_A_L : AX_AUX_B_L;
        if (ax_address(list, 1))
            ax_gamecube_send(ax_address(list, 1), first, 3);
        ax_gamecube_return(ax_address(list, 3), AX_MAIN_L, 3);
        break;
    }
    case 6: ax_gamecube_send(ax_address(list, 1), AX_MAIN_L, 3); break;
    case 7: case 17: ax_gamecube_main_from(ax_address(list, 1), command == 17); break;
    case 8: gap_hit("audio.ax_gamecube_command_08", ax_address(list, 1)); break;
    case 9: ax_gamecube_return(ax_address(list, 1), AX_MAIN_L, 3); break;
    case 10: case 11: case 12: break;
    case 13: ax_gamecube_replace(list); *restarted = true; break;
    case 14:
        ax_write_bus(ax_address(list, 1), AX_MAIN_S, AX_FRAME_GAMECUBE);
        ax_write_output(ax_address(list, 3), nullptr);
        break;
    case 16: {
        ax_gamecube_send(ax_address(list, 1), AX_AUX_B_L, 2);
        int32_t in[AX_FRAME_GAMECUBE];
        for (int c = 0; c < 2; c++) {
            ax_read_samples(ax_address(list, 3) + AX_GAMECUBE_CHANNEL * (uint32_t)c, in, AX_FRAME_GAMECUBE);
            for (uint32_t i = 0; i < AX_FRAME_GAMECUBE; i++) {
                ax_bus(AX_MAIN_L + c)[i] += in[i];
                ax_bus(AX_AUX_B_L + c)[i] = in[i];
            }
        }
        break;
    }
    case 18:
        if (ax.mixer.group == AX_GROUP_GAMECUBE_OLD)
            gap_hit("audio.ax_command_not_in_version", 18);
        ax_compressor(ax_word(list, 1), (uint16_t)ax_word(list, 2), ax_address(list, 3));
        break;
    case 19:
        ax_gamecube_send(ax_address(list, 1), AX_AUX_A_L, 3);
        ax_write_bus(ax_address(list, 3), AX_AUX_B_S, AX_FRAME_GAMECUBE);
        ax_gamecube_return(ax_address(list, 5), AX_MAIN_L, 1);
        ax_gamecube_return(ax_address(list, 7), AX_MAIN_R, 1);
        ax_gamecube_return(ax_address(list, 9), AX_AUX_B_L, 1);
        ax_gamecube_return(ax_address(list, 11), AX_AUX_B_R, 1);
        break;
    default: return false;
    }
    return true;
}

// ---- running a list ----

static void ax_run_list(uint32_t count) {
    ax_list list = {ax.list, count, 0};
    ax.mixer.voices_run = 0;
    ax.replacements = 0;
    bool wii = ax_wii();
    uint32_t largest = wii ? (ax.mixer.group == AX_GROUP_U ? 15 : 14) : 19;
    while (list.at < list.count) {
        if (list.at > AX_LIST_LAST_INDEX) {
            gap_hit("limit.ax_command_list", list.at);
            return;
        }
        uint32_t word = ax_word(&list, 0);
        if (word > largest) {
            gap_note("unlisted.audio.ax_command", word);
            return;
        }
        uint32_t command = wii ? ax_wii_number(word) : word;
        uint32_t words = wii ? ax_wii_words(command) : AX_GAMECUBE_WORDS[command];
        if (command == 15)
            return;
        if (list.at + words > list.count) {
            gap_hit("limit.ax_command_list", list.at + words);
            return;
        }
        bool restarted = false;
        if (!(wii ? ax_wii_command(&list, command) : ax_gamecube_command(&list, command, &restarted)))
            return;
        if (!restarted)
            list.at += words;
    }
}

// ---- the program ----

static void ax_start(uint32_t hash) {
    ax = {};
    ax.hash = hash;
    ax.mixer.group = ax_group_for(hash);
    ax.mixer.frame = ax_wii() ? AX_FRAME_WII : AX_FRAME_GAMECUBE;
    ax.master_volume = AX_UNITY;
    for (int a = 0; a < AX_AUX_COUNT; a++)
        ax.return_volume[a] = AX_UNITY;
    ax_voice_coefficients(ax.mixer.coefficients);
    dsp_push_mail(AX_READY, true, 0);
}

static void ax_continue(uint32_t word) {
    ax.mail_state = AX_WAITING_FOR_LIST;
    switch (word & 0xFFFFu) {
    case 0: dsp_push_mail(AX_RESUMED, true, 0); break;
    case 1: dsp_expect_new_program(); break;
    case 2: dsp_set_program(DSP_HASH_BOOT_ROM); break;
    case 3: break;
    default:
        ax.mail_state = AX_WAITING_TO_CONTINUE;
        gap_note("unlisted.audio.ax_mail", word);
        break;
    }
}

static void ax_frame_mail(uint32_t address) {
    uint64_t began = time_base();
    ax_run_list(ax_copy_list(address, ax.list_words));
    ax.list_words = 0;
    stage_add(DEBUG_STAGE_AUDIO, time_base() - began);
    dsp_push_mail(AX_FRAME_DONE, true, AX_FRAME_DONE_DELAY);
    ax.mail_state = AX_WAITING_TO_CONTINUE;
}

static void ax_mail(uint32_t value) {
    switch (ax.mail_state) {
    case AX_WAITING_FOR_LIST:
        if (value >> 16 != AX_ANNOUNCEMENT) {
            gap_note("unlisted.audio.ax_mail", value);
            return;
        }
        ax.list_words = value & 0xFFFFu;
        ax.mail_state = AX_WAITING_FOR_ADDRESS;
        return;
    case AX_WAITING_FOR_ADDRESS: ax_frame_mail(value); return;
    default: ax_continue(value); return;
    }
}

static void ax_update(void) {
    if (dsp_needs_resume_mail())
        dsp_push_mail(AX_RESUMED, true, 0);
}

const dsp_program ax_program = {.name = "AX", .start = ax_start, .mail = ax_mail, .update = ax_update};

void ax_init(void) { ax_shutdown(); }

void ax_shutdown(void) { ax = {}; }
