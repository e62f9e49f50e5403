// The AX mixer's mail protocol, as far as the DSP's program choice needs it.
//
// AX greets with 0xDCD10000 and then runs frames: the CPU announces a command list (0xBABE and
// its length), sends its address, and after the frame-done mail 0xDCD10002 sends a continue word:
// 0 another frame, 1 hand over to a new program (the DSP's new-program handshake), 2 back to the
// boot ROM, 3 just carry on. A program resumed after a hand-over sends 0xDCD10001 at its next
// update. The command lists themselves are not mixed yet: each list is a gap note and its frame
// ends at once.
//
// States of `mail_state`:
//   0 waiting for an announcement --(0xBABExxxx; ax_mail)--> 1
//   1 waiting for the list's address --(any mail; ax_mail, frame done)--> 2
//   2 waiting for the continue word --(0, 1, 3; ax_mail)--> 0   (2: back to the boot ROM)
//
// Threads: the guest thread (DSP mail and update).
#include "audio/audio.h"

#include "runtime/runtime.h"

#define AX_ANNOUNCEMENT 0xBABEu
#define AX_READY 0xDCD10000u
#define AX_RESUMED 0xDCD10001u
#define AX_FRAME_DONE 0xDCD10002u
#define AX_FRAME_DONE_DELAY 2500u // DSP cycles the frame takes

enum ax_mail_state { AX_WAITING_FOR_LIST = 0, AX_WAITING_FOR_ADDRESS = 1, AX_WAITING_TO_CONTINUE = 2 };

struct ax_state {
    uint32_t mail_state;
    uint32_t list_words;
};

static constinit ax_state ax = {};

static void ax_start(uint32_t hash) {
    (void)hash;
    ax = {};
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
    case AX_WAITING_FOR_ADDRESS:
        gap_note("audio.ax_lists_not_mixed", ax.list_words);
        dsp_push_mail(AX_FRAME_DONE, true, AX_FRAME_DONE_DELAY);
        ax.mail_state = AX_WAITING_TO_CONTINUE;
        return;
    default: ax_continue(value); return;
    }
}

static void ax_update(void) {
    if (dsp_needs_resume_mail())
        dsp_push_mail(AX_RESUMED, true, 0);
}

const dsp_program ax_program = {.name = "AX", .start = ax_start, .mail = ax_mail, .update = ax_update};
