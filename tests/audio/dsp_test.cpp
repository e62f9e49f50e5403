// The DSP's mailboxes: mail both ways with its interrupts and timers, the control bits, the boot
// ROM's upload protocol, the choice of programs by hash and the hand-over between programs.
#include "audio/audio.h"

#include "hardware/hardware.h"
#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <string>

// Guest address the forged programs are written to; the log line prints it without 0x.
#define DSP_TEST_CODE 0x80200000u
// Status bit of the DSP interrupt in the control register; tests write it to clear the interrupt
// and test it to see one raised.
#define DSP_TEST_STATUS 0x80u
// Hashes the tests use to select programs. The second one is also taken as AX, so switching to it
// while AX is parked is reported. The third selects the Zelda family.
#define DSP_TEST_AX 0x3AD3B7ACu
#define DSP_TEST_AX_OTHER 0x7699AF32u
#define DSP_TEST_ZELDA 0x86840740u

// Fake clock: tests move time by adding nanoseconds. Sleeping jumps straight to the deadline, so
// nothing blocks.
static uint64_t dsp_test_now_ns;
static uint64_t dsp_test_now(void) { return dsp_test_now_ns; }
static void dsp_test_sleep_until(uint64_t deadline) { dsp_test_now_ns = deadline; }
static const time_host_clock DSP_TEST_CLOCK = {.now_ns = dsp_test_now, .sleep_until_ns = dsp_test_sleep_until};

// Writes code whose hash is `hash` at `address`: zeros (which leave the hash at 0) and then eleven
// bytes, each of which sets its own three (the last one two) bits of the rotating hash.
static uint32_t dsp_test_forge(uint32_t address, uint32_t hash) {
    // 43 bytes: 32 zeros then 11 hash-setting bytes, so every forged program has the length
    // printed in the log.
    uint8_t code[32 + 11] = {};
    for (uint32_t k = 0; k < 10; k++) {
        uint32_t shift = 3 * (k + 1);
        // Byte 42 − k holds the low three bits of the hash rotated right by 3(k + 1). For example,
        // k = 0 takes the hash rotated right by 3.
        code[sizeof code - 1 - k] = (uint8_t)((hash >> shift % 32 | hash << (32 - shift) % 32) & 7u);
    }
    // The first of the eleven bytes takes the last two bits, from a rotate right by 1.
    code[sizeof code - 11] = (uint8_t)((hash >> 1 | hash << 31) & 3u);
    memcpy(guest_host(address), code, sizeof code);
    return sizeof code;
}

// Each test gets fresh guest memory, time on the fake clock at 10^12 ns, started hardware and a
// halted DSP. stderr is captured so reports can be searched; TearDown stops in reverse order.
class Dsp : public ::testing::Test {
  protected:
    void SetUp() override {
        guest_memory_init();
        time_init();
        dsp_test_now_ns = 1000000000000ull;
        time_use_clock(&DSP_TEST_CLOCK);
        hardware_start();
        dsp_start();
        testing::internal::CaptureStderr();
    }
    void TearDown() override {
        said += testing::internal::GetCapturedStderr();
        dsp_shutdown();
        hw_shutdown();
        time_shutdown();
    }
    void mail(uint32_t value) {
        // High half first: the test that reads back the to-DSP high register shows the mail went
        // through once the low half was written.
        hw_write(DSP_TO_DSP_HIGH_ADDR, value >> 16, 2);
        hw_write(DSP_TO_DSP_LOW_ADDR, value & 0xFFFF, 2);
    }
    uint32_t read_mail() {
        // The high half only peeks and the low half takes the mail, so the order of these two
        // reads matters.
        uint32_t high = hw_read(DSP_FROM_DSP_HIGH_ADDR, 2);
        return high << 16 | hw_read(DSP_FROM_DSP_LOW_ADDR, 2);
    }
    void control(uint32_t value) { hw_write(HW_DSP_CONTROL_ADDR, value, 2); }
    // Clears the DSP interrupt's status, keeping every other bit as it reads.
    void answer_interrupt() { control((hw_read(HW_DSP_CONTROL_ADDR, 2) & ~0xA9u) | DSP_TEST_STATUS); }
    bool interrupt_raised() { return (hw_peek(HW_DSP_CONTROL_ADDR, 2) & DSP_TEST_STATUS) != 0; }
    // Steps the fake clock one millisecond at a time and updates the DSP at each new time base, so
    // timed events due inside each step fire in order.
    void run_ms(int ms) {
        for (int i = 0; i < ms; i++) {
            dsp_test_now_ns += 1000000;
            dsp_update(time_base());
        }
    }
    // Running and out of the boot ROM's greeting.
    void boot() {
        control(0x0800); // halt cleared, init kept
        // A fatal failure here returns only from boot, not from the calling test.
        ASSERT_EQ(read_mail(), DSP_MAIL_ROM_READY);
    }
    // Eight mails to the boot ROM, each command word followed by its value: first the code
    // address, then its length, then two more fixed pairs.
    void upload(uint32_t address, uint32_t length) {
        mail(0x80F3A001);
        mail(address);
        mail(0x80F3A002);
        mail(length);
        mail(0x80F3C002);
        mail(0x0000);
        mail(0x80F3D001);
        mail(0x0010);
    }
    // Ten mails sent once a program has agreed to take a new one: the code address in slot 3, its
    // length in slot 4, 0x10 in slot 6 and zeros elsewhere.
    void hand_over(uint32_t address, uint32_t length) {
        static const uint32_t fill[] = {0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0};
        for (uint32_t i = 0; i < 10; i++)
            mail(i == 3 ? address : i == 4 ? length : fill[i]);
    }
    // Boots AX from `code`, runs one frame and answers it with the word that hands over.
    void ax_until_hand_over(uint32_t code, uint32_t length) {
        boot();
        upload(code, length);
        // AX greets, runs one frame on 0xBABE0010 and 0x80300000, and reports the frame after a
        // millisecond; 0xCDD10001 then asks for a new program.
        EXPECT_EQ(read_mail(), 0xDCD10000u);
        mail(0xBABE0010);
        mail(0x80300000);
        run_ms(1);
        EXPECT_EQ(read_mail(), 0xDCD10002u);
        mail(0xCDD10001);
    }
    std::string stderr_so_far() {
        said += testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        return said;
    }
    std::string said;
};

TEST_F(Dsp, TheForgedCodeHasItsHash) {
    // Covers a real program hash, a value with nearly every bit set, a mixed pattern and a single
    // low bit.
    for (uint32_t hash : {0x3AD3B7ACu, 0xFFFFFFFEu, 0x12345678u, 0x00000001u}) {
        uint32_t length = dsp_test_forge(DSP_TEST_CODE, hash);
        EXPECT_EQ(dsp_hash(guest_host(DSP_TEST_CODE), length), hash);
    }
}

TEST_F(Dsp, TheBootRomGreetsOnceTheHaltIsCleared) {
    // The DSP starts halted, so no mail has been posted.
    EXPECT_EQ(hw_read(DSP_FROM_DSP_HIGH_ADDR, 2), 0u) << "halted: the last mail taken, none yet";
    EXPECT_EQ(hw_read(HW_DSP_CONTROL_ADDR, 2) & 0xC07, 0x804u);
    // Clearing halt while keeping init lets the boot ROM post its greeting.
    control(0x0800);
    EXPECT_EQ(hw_read(DSP_FROM_DSP_HIGH_ADDR, 2), 0x8071u);
    EXPECT_EQ(hw_read(DSP_FROM_DSP_HIGH_ADDR, 2), 0x8071u) << "the high half only peeks";
    EXPECT_EQ(hw_read(DSP_FROM_DSP_LOW_ADDR, 2), 0xFEEDu);
    // Taking the mail clears bit 15 of the high half, the mail-waiting flag.
    EXPECT_EQ(hw_read(DSP_FROM_DSP_HIGH_ADDR, 2), 0x0071u) << "taken: no mail waiting";
    mail(0x12345678);
    EXPECT_EQ(hw_read(DSP_FROM_DSP_LOW_ADDR, 2), 0x5678u) << "the low half alone takes the mail";
    EXPECT_EQ(hw_read(DSP_FROM_DSP_HIGH_ADDR, 2), 0x7EEEu) << "0xFEEE5678, taken";
    EXPECT_EQ(hw_read(DSP_TO_DSP_HIGH_ADDR, 2), 0x1234u) << "the DSP took the CPU's mail";
}

TEST_F(Dsp, ClearingInitRunsTheStartUpProgramAndResetReturnsToTheBootRom) {
    // Clearing both halt and init starts the start-up program, which holds the init-busy bit for a
    // short time.
    control(0x0000);
    EXPECT_EQ(hw_read(HW_DSP_CONTROL_ADDR, 2) & 0x400, 0x400u) << "init busy";
    EXPECT_EQ(read_mail(), DSP_MAIL_INIT_READY);
    // 3000 ns is past the busy period, so the bit reads clear.
    dsp_test_now_ns += 3000; // 182 ticks
    EXPECT_EQ(hw_read(HW_DSP_CONTROL_ADDR, 2) & 0x400, 0u);
    // Bit 0 resets; clearing halt again brings the boot ROM back with its greeting.
    control(0x0801);
    EXPECT_EQ(hw_read(HW_DSP_CONTROL_ADDR, 2) & 0x1, 0u) << "the reset bit is not kept";
    control(0x0800);
    EXPECT_EQ(read_mail(), DSP_MAIL_ROM_READY);
    EXPECT_STREQ(dsp_c_version(), "boot ROM");
}

TEST_F(Dsp, UploadsReachTheProgramTheirHashNames) {
    static const struct {
        const char *name;
        uint32_t hash;
        uint32_t greeting[2];
        const char *program; // null: no C version
        const char *gap;
    } cases[] = {
        {"AX", DSP_TEST_AX, {0xDCD10000, 0}, "AX", nullptr},
        {"Zelda", DSP_TEST_ZELDA, {0xDCD10000, 0xF3551111}, "Zelda family", nullptr},
        {"Zelda, light protocol", 0x24B22038, {0x88881111, 0}, "Zelda family", nullptr},
        {"memory card", 0x65D6CC6F, {0xDCD10000, 0}, "memory card", nullptr},
        {"Game Boy Advance", 0xDD7E72D5, {0, 0}, nullptr, "gap: audio.card_gba 0xdd7e72d5"},
        {"homebrew", 0x8D69A19B, {0, 0}, nullptr, "gap: audio.asnd_aesnd_homebrew 0x8d69a19b"},
        {"unknown", 0x12345678, {0, 0}, nullptr, "gap: audio.unknown_program 0x12345678"},
    };
    // Every case resets to the boot ROM before its upload, so programs from earlier cases don't
    // carry over.
    boot();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        control(0x0801);
        control(0x0800);
        ASSERT_EQ(read_mail(), DSP_MAIL_ROM_READY);
        upload(DSP_TEST_CODE, dsp_test_forge(DSP_TEST_CODE, c.hash));
        // Zero entries mean no greeting expected, so at most two mails are checked before checking
        // that none is left.
        for (uint32_t greeting : c.greeting) {
            if (greeting) {
                EXPECT_EQ(read_mail(), greeting);
            }
        }
        EXPECT_FALSE(dsp_mail_pending());
        EXPECT_EQ(dsp_program_crc(), c.hash);
        if (c.program) {
            EXPECT_STREQ(dsp_c_version(), c.program);
        } else {
            EXPECT_EQ(dsp_c_version(), nullptr);
        }
        char line[80];
        // The program line carries the hash as eight hex digits and the forged 43-byte length.
        snprintf(line, sizeof line, "audio: program %08x (43 bytes at 80200000)\n", c.hash);
        EXPECT_NE(stderr_so_far().find(line), std::string::npos) << said;
        if (c.gap) {
            EXPECT_NE(said.find(c.gap), std::string::npos) << said;
        }
    }
}

TEST_F(Dsp, TheMemoryCardProgramAnswersOnceAndReturnsToTheBootRom) {
    boot();
    upload(DSP_TEST_CODE, dsp_test_forge(DSP_TEST_CODE, 0x65D6CC6F));
    // Cleared first so the raise seen after a millisecond comes from the card program.
    answer_interrupt();
    run_ms(1);
    EXPECT_TRUE(interrupt_raised()) << "the card program calls while its mail waits";
    EXPECT_EQ(read_mail(), 0xDCD10000u);
    // Once its mail is taken, the program stops raising the interrupt.
    answer_interrupt();
    run_ms(1);
    EXPECT_FALSE(interrupt_raised());
    // 0xFF000000 makes it answer 0xDCD10003 and hand back to the boot ROM, which greets again.
    mail(0xFF000000);
    EXPECT_EQ(read_mail(), 0xDCD10003u);
    EXPECT_EQ(read_mail(), DSP_MAIL_ROM_READY);
    EXPECT_STREQ(dsp_c_version(), "boot ROM");
}

TEST_F(Dsp, CodeOutsideGuestMemoryIsNotHashed) {
    boot();
    // 32 bytes starting 16 bytes before 0x81800000, so the code runs past that address. It is
    // reported, and its hash is logged as ffffffff.
    upload(0x81800000 - 16, 32);
    EXPECT_NE(stderr_so_far().find("gap: hw.instruction_ram_rom_real_dsp_code 0x817ffff0"), std::string::npos) << said;
    EXPECT_NE(said.find("audio: program ffffffff (32 bytes at 817ffff0)"), std::string::npos) << said;
    EXPECT_EQ(dsp_c_version(), nullptr);
    mail(0x12345678); // no program: the mail goes nowhere
    control(0x0801);
    control(0x0800);
    EXPECT_EQ(read_mail(), DSP_MAIL_ROM_READY) << "a reset brings the boot ROM back";
}

TEST_F(Dsp, HandingOverParksTheProgramAndHandingBackResumesIt) {
    uint32_t ax_code = DSP_TEST_CODE, zelda_code = DSP_TEST_CODE + 0x100;
    uint32_t ax_length = dsp_test_forge(ax_code, DSP_TEST_AX);
    uint32_t zelda_length = dsp_test_forge(zelda_code, DSP_TEST_ZELDA);
    boot();
    upload(ax_code, ax_length);
    EXPECT_EQ(read_mail(), 0xDCD10000u);
    // One AX frame, then the continue word that hands over.
    mail(0xBABE0010);
    // Cleared so the raise checked below can only come from the frame.
    answer_interrupt();
    mail(0x80300000);
    EXPECT_FALSE(interrupt_raised()) << "the frame-done interrupt comes 2500 cycles later";
    run_ms(1);
    EXPECT_TRUE(interrupt_raised());
    EXPECT_EQ(read_mail(), 0xDCD10002u);
    mail(0xCDD10001);
    // After the continue word the DSP waits for hand_over's ten mails.
    EXPECT_TRUE(dsp_taking_new_program());
    hand_over(zelda_code, zelda_length);
    EXPECT_FALSE(dsp_taking_new_program());
    EXPECT_STREQ(dsp_c_version(), "Zelda family");
    EXPECT_EQ(read_mail(), 0xDCD10000u);
    EXPECT_EQ(read_mail(), 0xF3551111u);

    // Zelda is asked to prepare before AX is handed back.
    mail(0x80000001); // Zelda: prepare for an upload
    hand_over(ax_code, ax_length);
    EXPECT_STREQ(dsp_c_version(), "AX");
    // AX was parked, so it resumes without greeting again.
    EXPECT_FALSE(dsp_mail_pending()) << "resumed, not started again";
    run_ms(2);
    // The resumed program mails 0xDCD10001 at its next update, which comes within the two
    // milliseconds.
    EXPECT_EQ(read_mail(), 0xDCD10001u) << "the resumed program says so at its next update";
    EXPECT_FALSE(dsp_mail_pending());
    EXPECT_EQ(stderr_so_far().find("limit.dsp_same_program_twice"), std::string::npos) << said;
}

TEST_F(Dsp, SameProgramTwiceIsReported) {
    uint32_t ax_length = dsp_test_forge(DSP_TEST_CODE, DSP_TEST_AX);
    dsp_test_forge(DSP_TEST_CODE + 0x100, DSP_TEST_AX_OTHER);
    ax_until_hand_over(DSP_TEST_CODE, ax_length);
    // The second hash is AX too, and parked AX makes this a second copy, reported with the new
    // hash. ax_length is used because every forged program is 43 bytes.
    hand_over(DSP_TEST_CODE + 0x100, ax_length);
    EXPECT_NE(stderr_so_far().find("gap: limit.dsp_same_program_twice 0x7699af32"), std::string::npos) << said;
    EXPECT_EQ(read_mail(), 0xDCD10000u);
}

TEST_F(Dsp, AResetDuringAHandOverReturnsToTheBootRomForTheNextUpload) {
    uint32_t ax_length = dsp_test_forge(DSP_TEST_CODE, DSP_TEST_AX);
    uint32_t zelda_length = dsp_test_forge(DSP_TEST_CODE + 0x100, DSP_TEST_ZELDA);
    ax_until_hand_over(DSP_TEST_CODE, ax_length);
    hand_over(DSP_TEST_CODE + 0x100, zelda_length); // AX parked
    EXPECT_EQ(read_mail(), 0xDCD10000u);
    EXPECT_EQ(read_mail(), 0xF3551111u);
    mail(0x80000001);
    // The Zelda handshake is left half done before the reset.
    mail(0); // a handshake has begun
    control(0x0801);
    control(0x0800);
    EXPECT_EQ(read_mail(), DSP_MAIL_ROM_READY);
    // The reset drops the half-done handshake.
    EXPECT_FALSE(dsp_taking_new_program());
    upload(DSP_TEST_CODE + 0x100, zelda_length);
    EXPECT_EQ(read_mail(), 0xDCD10000u) << "the upload reached Zelda";
    EXPECT_EQ(read_mail(), 0xF3551111u);
    mail(0x80000001);
    hand_over(DSP_TEST_CODE, ax_length);
    // A fresh greeting shows parked AX was released by the reset rather than resumed.
    EXPECT_EQ(read_mail(), 0xDCD10000u) << "the reset let go of the parked AX: this one starts afresh";
}

TEST_F(Dsp, MailInterruptsFlagTheOldestWaitingMail) {
    boot();
    answer_interrupt();
    // The third argument is a delay; 0 raises at once when no mail is waiting.
    dsp_push_mail(0x80000001, true, 0);
    EXPECT_TRUE(interrupt_raised()) << "none waited: at once";
    answer_interrupt();
    dsp_push_mail(0x80000002, true, 0);
    dsp_push_mail(0x80000003, true, 0);
    EXPECT_FALSE(interrupt_raised());
    // Taking the oldest mail makes the flagged 0x80000002 the oldest waiting mail, which raises
    // the interrupt.
    EXPECT_EQ(read_mail(), 0x80000001u);
    EXPECT_TRUE(interrupt_raised()) << "taking the flagged mail raises it";
    answer_interrupt();
    EXPECT_EQ(read_mail(), 0x80000002u);
    EXPECT_EQ(read_mail(), 0x80000003u);
    EXPECT_FALSE(interrupt_raised());

    // A delay of 1200 is 100 ticks; dsp_next_due gives the tick it fires and 0 once nothing is
    // due.
    dsp_push_mail(0x80000004, true, 1200); // 100 ticks
    EXPECT_FALSE(interrupt_raised());
    EXPECT_EQ(dsp_next_due(), time_base() + 100);
    dsp_test_now_ns += 2000; // 121 ticks
    dsp_update(time_base());
    EXPECT_TRUE(interrupt_raised());
    EXPECT_EQ(dsp_next_due(), 0u);
}

TEST_F(Dsp, DelayedMailsKeepTheirOrder) {
    boot();
    uint64_t now = time_base();
    dsp_push_mail_later(0x80000001, false, 1200); // 100 ticks
    // Queued after the first, it waits for it despite its shorter delay.
    dsp_push_mail_later(0x80000002, true, 120);   // 10 ticks, but after the first
    EXPECT_EQ(dsp_next_due(), now + 100);
    // Neither mail is due yet, 50 ticks in.
    dsp_update(now + 50);
    EXPECT_FALSE(dsp_mail_pending());
    dsp_update(now + 100);
    EXPECT_EQ(read_mail(), 0x80000001u);
    EXPECT_EQ(read_mail(), 0x80000002u);
}

TEST_F(Dsp, LimitsAreReportedAndTheExcessDropped) {
    boot();
    // The 65th mail overflows a 64-entry queue and is reported with its value.
    for (uint32_t i = 0; i < 65; i++)
        dsp_push_mail(0x80000000 | i, false, 0);
    // The 17th waiting interrupt is reported with the count 0x10 (16).
    for (uint32_t i = 0; i < 17; i++)
        dsp_mail_interrupt(1200);
    for (uint32_t i = 0; i < 17; i++)
        dsp_push_mail_later(0x90000000 | i, false, 12);
    // A CPU write to the from-DSP mailbox is reported with the value written.
    hw_write(DSP_FROM_DSP_HIGH_ADDR, 0x1234, 2);
    std::string out = stderr_so_far();
    for (const char *gap : {"gap: limit.dsp_mail_queue 0x80000040", "gap: limit.dsp_interrupts_waiting 0x10",
                            "gap: hw.mail_from_dsp 0x1234"})
        EXPECT_NE(out.find(gap), std::string::npos) << gap << "\n" << out;
    // Exactly the first 64 mails come out in order; time never advanced, so no delayed mail
    // arrives.
    for (uint32_t i = 0; i < 64; i++)
        ASSERT_EQ(read_mail(), 0x80000000u | i);
    EXPECT_FALSE(dsp_mail_pending());
}
