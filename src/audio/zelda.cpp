// The Zelda family's greeting and control mails, as far as the DSP's program choice needs it.
//
// A program of the family greets by its checksum: 0x88881111 for the versions that speak the
// light protocol, else 0xDCD10000 (with an interrupt) and 0xF3551111. While idle, a mail with the
// top bit set is a control mail: 0 halts, 1 prepares for a new program upload (the DSP's
// new-program handshake), 2 halts and hands the DSP back to the boot ROM, 3 carries on. A program
// resumed after a hand-over sends 0xDCD10001 at its next update. Commands (mails with the top bit
// clear) are not rendered yet: each is a gap note.
//
// Threads: the guest thread (DSP mail and update).
#include "audio/audio.h"

#include "runtime/runtime.h"

#define ZELDA_LIGHT_PROTOCOL 0x004u
#define ZELDA_CONTROL_MAIL 0x80000000u
#define ZELDA_LIGHT_GREETING 0x88881111u
#define ZELDA_READY 0xDCD10000u
#define ZELDA_GREETING 0xF3551111u
#define ZELDA_RESUMED 0xDCD10001u

struct zelda_version {
    uint32_t checksum;
    uint32_t flags;
};

static const zelda_version ZELDA_VERSIONS[] = {
    {0x24B22038, 0x2BC}, {0x267FD05A, 0x0C0}, {0x56D36052, 0x0C0}, {0x2FCDF1EC, 0x002}, {0x42F64AC4, 0x284},
    {0x4BE6A5CB, 0x184}, {0xDF059F68, 0x184}, {0x6BA3B3EA, 0x08C}, {0x6CA33A6D, 0x402}, {0x6C3F6F94, 0x403},
    {0xB7EB9A9C, 0x403}, {0xD643001F, 0x403}, {0xEAEB38CC, 0x403}, {0x86840740, 0x000},
};

struct zelda_state {
    uint32_t flags;
    bool halted;
};

static constinit zelda_state zelda = {};

static bool zelda_find_flags(uint32_t checksum, uint32_t *flags) {
    for (const zelda_version &version : ZELDA_VERSIONS) {
        if (version.checksum == checksum) {
            *flags = version.flags;
            return true;
        }
    }
    return false;
}

static void zelda_start(uint32_t hash) {
    zelda = {};
    if (!zelda_find_flags(hash, &zelda.flags))
        gap_hit("audio.zelda_galaxy_twilight_princess_pikmin", hash);
    if (hash == 0x6CA33A6D)
        gap_hit("audio.zelda_frame_filter", hash);
    if (zelda.flags & ZELDA_LIGHT_PROTOCOL) {
        dsp_push_mail(ZELDA_LIGHT_GREETING, false, 0);
        return;
    }
    dsp_push_mail(ZELDA_READY, true, 0);
    dsp_push_mail(ZELDA_GREETING, false, 0);
}

static void zelda_control(uint32_t mail) {
    switch (mail & 0xFFFFu) {
    case 0: zelda.halted = true; break;
    case 1: dsp_expect_new_program(); break;
    case 2:
        zelda.halted = true;
        dsp_set_program(DSP_HASH_BOOT_ROM);
        break;
    case 3: break;
    default:
        gap_hit("audio.zelda_unexpected_mail", 4);
        zelda.halted = true;
        break;
    }
}

static void zelda_mail(uint32_t mail) {
    if (zelda.halted) {
        gap_hit("audio.zelda_unexpected_mail", 6);
        return;
    }
    if (mail & ZELDA_CONTROL_MAIL)
        zelda_control(mail);
    else
        gap_note("audio.zelda_commands_not_rendered", mail);
}

static void zelda_update(void) {
    if (dsp_needs_resume_mail())
        dsp_push_mail(ZELDA_RESUMED, true, 0);
}

const dsp_program zelda_program = {.name = "Zelda family", .start = zelda_start, .mail = zelda_mail, .update = zelda_update};
