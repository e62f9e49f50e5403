// The register bus: the register file, the order in which devices are offered an access, the
// computed registers and the first-access report.
#include "hardware/hardware.h"

#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>
#include <vector>

// Devices that record the order they are offered accesses in, and claim one address each.
static std::vector<std::string> hw_test_offers;
// Only the serial recorder claims this address: a read of it answers 0x5E41A1 and a write is
// accepted, while every other offer is declined.
static const uint32_t HW_TEST_CLAIMED = 0xCC006404u; // a serial register, claimed by the serial slot

// Each generated handler logs its label on every offer, claimed or not, so the log shows which
// devices were asked before a claim ended the search.
#define HW_TEST_RECORDER(slot_name, label, claims)                                                  \
    static bool hw_test_read_##slot_name(uint32_t address, int, uint32_t *value) {                  \
        hw_test_offers.push_back(label);                                                             \
        if (!(claims) || address != HW_TEST_CLAIMED)                                                 \
            return false;                                                                            \
        *value = 0x5E41A1u;                                                                          \
        return true;                                                                                 \
    }                                                                                                \
    static bool hw_test_write_##slot_name(uint32_t address, uint32_t, int) {                         \
        hw_test_offers.push_back(label);                                                             \
        return (claims) && address == HW_TEST_CLAIMED;                                               \
    }                                                                                                \
    static const hw_device hw_test_##slot_name = {label, hw_test_read_##slot_name, hw_test_write_##slot_name};

HW_TEST_RECORDER(efb, "efb", false)
HW_TEST_RECORDER(video, "video", false)
HW_TEST_RECORDER(dsp, "dsp", false)
HW_TEST_RECORDER(audio_dma, "audio dma", false)
HW_TEST_RECORDER(disc, "disc", false)
HW_TEST_RECORDER(serial, "serial", true)
HW_TEST_RECORDER(external, "external", false)
HW_TEST_RECORDER(ipc, "ipc", false)
HW_TEST_RECORDER(graphics, "graphics", false)

class Hw : public ::testing::Test {
  protected:
    // SKERRY_CABLE is cleared before hardware_start so the default cable is in effect, and the
    // offer log is cleared after it so accesses made while starting are not counted.
    void SetUp() override {
        unsetenv("SKERRY_CABLE");
        guest_memory_init();
        time_init();
        gamecube_mode = 0;
        hardware_start();
        hw_test_offers.clear();
    }
    void TearDown() override {
        hw_shutdown();
        time_shutdown();
        unsetenv("SKERRY_CABLE");
    }
    // Puts a recorder in each of the nine slots in place of the started devices; the read and
    // write orders checked below come from the bus, not from this call's order.
    static void attach_recorders() {
        hw_attach(HW_SLOT_EFB, &hw_test_efb);
        hw_attach(HW_SLOT_VIDEO, &hw_test_video);
        hw_attach(HW_SLOT_DSP, &hw_test_dsp);
        hw_attach(HW_SLOT_AUDIO_DMA, &hw_test_audio_dma);
        hw_attach(HW_SLOT_DISC, &hw_test_disc);
        hw_attach(HW_SLOT_SERIAL, &hw_test_serial);
        hw_attach(HW_SLOT_EXTERNAL, &hw_test_external);
        hw_attach(HW_SLOT_IPC, &hw_test_ipc);
        hw_attach(HW_SLOT_GRAPHICS, &hw_test_graphics);
    }
};

TEST_F(Hw, AnUnclaimedRegisterReadsBackByteExactly) {
    static const struct {
        uint32_t address;
        int size;
        uint32_t expected;
    } reads[] = {
        {0xCC004010, 4, 0x11223344}, {0xCC004010, 2, 0x1122}, {0xCC004012, 2, 0x3344},
        {0xCC004011, 1, 0x22},       {0xCD004010, 4, 0x11223344}, // the 0xCD page shares the file
    };
    testing::internal::CaptureStderr();
    // The register file is big-endian: the word 0x11223344 gives 0x1122 at +0, 0x3344 at +2 and
    // 0x22 at +1; then a byte at +3 and a halfword at +0 leave 0xCDEF33AB.
    hw_write(0xCC004010, 0x11223344, 4);
    for (const auto &r : reads)
        EXPECT_EQ(hw_read(r.address, r.size), r.expected) << std::hex << r.address << " size " << r.size;
    hw_write(0xCC004013, 0xAB, 1);
    hw_write(0xCC004010, 0xCDEF, 2);
    EXPECT_EQ(hw_read(0xCC004010, 4), 0xCDEF33ABu);
    testing::internal::GetCapturedStderr();
}

TEST_F(Hw, AccessesAtTheTopOfTheFileStayInsideIt) {
    testing::internal::CaptureStderr();
    // Only the two bytes inside the file are stored; the bytes past its top read as zero and
    // nothing lands at 0xCC000000.
    hw_write(0xCCFFFFFE, 0xAABBCCDD, 4);
    EXPECT_EQ(hw_read(0xCCFFFFFE, 4), 0xAABB0000u);
    EXPECT_EQ(hw_read(0xCCFFFFFF, 2), 0xBB00u);
    EXPECT_EQ(hw_read(0xCC000000, 2), 0u) << "nothing wrapped to the bottom";
    testing::internal::GetCapturedStderr();
}

TEST_F(Hw, DevicesAreOfferedAccessesInTheirOrderAndTheFirstClaimWins) {
    attach_recorders();
    testing::internal::CaptureStderr();
    hw_read(0xCC004010, 4);
    EXPECT_EQ(hw_test_offers, (std::vector<std::string>{"efb", "video", "dsp", "audio dma", "disc", "serial", "external",
                                                        "ipc", "graphics"}));
    hw_test_offers.clear();
    hw_write(0xCC004010, 1, 4);
    // Writes are offered in a different order from reads, and video is not offered this write at
    // all.
    EXPECT_EQ(hw_test_offers, (std::vector<std::string>{"efb", "disc", "serial", "external", "ipc", "graphics", "dsp",
                                                        "audio dma"}));
    hw_test_offers.clear();
    EXPECT_EQ(hw_read(HW_TEST_CLAIMED, 4), 0x5E41A1u);
    // The search stops at the first device that claims, so nothing after serial is asked.
    EXPECT_EQ(hw_test_offers, (std::vector<std::string>{"efb", "video", "dsp", "audio dma", "disc", "serial"}));
    hw_test_offers.clear();
    hw_write(HW_TEST_CLAIMED, 0x77, 4);
    EXPECT_EQ(hw_test_offers, (std::vector<std::string>{"efb", "disc", "serial"}));
    EXPECT_EQ(hw_peek(HW_TEST_CLAIMED, 4), 0u) << "a claimed write is not stored";
    hw_test_offers.clear();
    hw_write(0xCC008000, 0x61000000, 4);
    EXPECT_TRUE(hw_test_offers.empty()) << "the write pipe takes its writes before any device";
    // The write pipe's write is not kept in the register file either.
    EXPECT_EQ(hw_peek(0xCC008000, 4), 0u);
    testing::internal::GetCapturedStderr();
}

TEST_F(Hw, WithoutAFramebufferDevicePeeksReadZeroAndPokesLeaveTheRegistersAlone) {
    raise_irq(HW_IRQ_DSP);
    // With no device in the framebuffer slot this write is dropped and the read returns zero, so
    // the cause register keeps just the DSP bit and 0x10000.
    hw_write(0xC8003000, 0xFFFFFFFF, 4); // shares its index with the cause register
    EXPECT_EQ(hw_read(0xC8003000, 4), 0u);
    EXPECT_EQ(pi_cause_read(0), 1u << HW_IRQ_DSP | 0x10000u);
}

TEST_F(Hw, TheFirstReadAndFirstWriteOfAnAddressAreReportedOnce) {
    cpu()->lr = 0x80001234;
    testing::internal::CaptureStderr();
    // Only the first read and first write of an address are reported, each with the link register
    // as the caller; the repeated read of another size and the second write say nothing.
    hw_read(0xCC004020, 4);
    hw_read(0xCC004020, 2);
    hw_write(0xCC004020, 0x5, 4);
    hw_write(0xCC004020, 0x6, 4);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "hardware read  cc004020 = 00000000 from 80001234\n"
                                                       "hardware write cc004020 = 00000005 from 80001234\n");
}

TEST_F(Hw, ComputedRegistersReadTheSameInEverySize) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(hw_read(0xCC00302C, 4), 0x246500B1u);
    // A two-byte read at +2 returns the computed word's low half, as a stored register would.
    EXPECT_EQ(hw_read(0xCC00302E, 2), 0x00B1u);
    EXPECT_EQ(hw_read(0xCC003000, 4), 0x00010000u) << "reset switch released";
    EXPECT_EQ(hw_read(0xCC003000, 2), 0x0001u);
    EXPECT_EQ(hw_read(0xCC00206E, 2), 1u) << "component cable, not a Japanese console";
    testing::internal::GetCapturedStderr();
}

TEST_F(Hw, ACompositeCableShowsInTheVideoStatus) {
    setenv("SKERRY_CABLE", "composite", 1);
    hardware_start();
    testing::internal::CaptureStderr();
    // The same video status, read through the 0xCD mirror, reads 0 once the composite cable is set
    // and the hardware restarted.
    EXPECT_EQ(hw_read(0xCD00206E, 2), 0u);
    testing::internal::GetCapturedStderr();
}

TEST_F(Hw, WritingTheCauseClearsOnlyTheBitsWrittenAsOne) {
    raise_irq(HW_IRQ_DSP);
    raise_irq(HW_IRQ_AUDIO);
    raise_irq(HW_IRQ_IPC);
    testing::internal::CaptureStderr();
    // Writing 0x40 clears just that bit of 0x4060, leaving 0x4020; the halfword write at +2
    // reaches the word's low half and clears 0x4000, leaving 0x0020 beside the 0x10000.
    hw_write(0xCC003000, 0x40, 4);
    EXPECT_EQ(hw_read(0xCC003000, 4), 0x00014020u);
    hw_write(0xCC003002, 0x4000, 2);
    EXPECT_EQ(hw_read(0xCC003000, 4), 0x00010020u);
    testing::internal::GetCapturedStderr();
}

TEST_F(Hw, AWiiReportsItsFirstTouchOfTheGameCubeDiscInterface) {
    testing::internal::CaptureStderr();
    // SetUp set gamecube_mode to 0, so this read in the 0xCC006000 page is reported as a gap under
    // the 0xCD006000 name.
    hw_read(0xCC006004, 4);
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("gap: hw.registers_0xcd006000 0xcc006004"), std::string::npos) << said;
}
