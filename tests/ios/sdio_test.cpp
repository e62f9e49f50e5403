// The SD slot: always empty; a wait for a card is held until the game gives it up.
#include "support/ios_request.h"

// A second guest request slot for the held wait keeps its reply words apart from TEST_REQUEST,
// which is used for the cancels.
#define SDIO_TEST_WAIT 0x80008000u

class Sdio : public GuestFixture {
  protected:
    void SetUp() override {
        GuestFixture::SetUp();
        sdio_init();
    }
    void TearDown() override {
        sdio_shutdown();
        GuestFixture::TearDown();
    }
    // The helper places an ioctl with its input at TEST_INPUT and its output at TEST_OUTPUT in the
    // guest, then dispatches it.
    int32_t ioctl(uint32_t number, uint32_t input_bytes, uint32_t output_bytes, uint32_t request = TEST_REQUEST) {
        test_request(IOS_IOCTL, number, TEST_INPUT, input_bytes, TEST_OUTPUT, output_bytes, request);
        return sdio_request(IOS_IOCTL, request);
    }
};

TEST_F(Sdio, StatusSaysNoCard) {
    // The output is preset to a pattern so that the zero read back proves the status was actually
    // written.
    guest_write32(TEST_OUTPUT, 0xEEEEEEEE);
    EXPECT_EQ(ioctl(11, 0, 4), 0);
    EXPECT_EQ(guest_read32(TEST_OUTPUT), 0u);
    // A 2-byte output is too small for the status word and is refused with -4.
    EXPECT_EQ(ioctl(11, 0, 2), -4);
    EXPECT_EQ(ioctl(12, 0, 4), IOS_ANSWER_NOT_MODELLED);
    EXPECT_EQ(sdio_request(IOS_IOCTLV, TEST_REQUEST), IOS_ANSWER_NOT_MODELLED);
}

// The input word chooses the action: 64 leaves a wait held and 65 cancels it. A cancel with
// nothing held gives -4. After a real cancel, the held request's word at +4 receives the value
// checked below, and exactly one reply is queued. Input 66, and a 2-byte input, are not modelled.
TEST_F(Sdio, AWaitIsHeldUntilCancelled) {
    guest_write32(TEST_INPUT, 65);
    EXPECT_EQ(ioctl(7, 4, 0), -4); // nothing to cancel
    guest_write32(TEST_INPUT, 64);
    EXPECT_EQ(ioctl(7, 4, 0, SDIO_TEST_WAIT), IOS_ANSWER_HELD);
    EXPECT_EQ(ipc_debug_queued(), 0u);
    guest_write32(TEST_INPUT, 65);
    EXPECT_EQ(ioctl(7, 4, 0), 0);
    EXPECT_EQ(guest_read32(SDIO_TEST_WAIT + 4), 0x0C210000u);
    EXPECT_EQ(ipc_debug_queued(), 1u);
    guest_write32(TEST_INPUT, 66);
    EXPECT_EQ(ioctl(7, 4, 0), IOS_ANSWER_NOT_MODELLED);
    EXPECT_EQ(ioctl(7, 2, 0), IOS_ANSWER_NOT_MODELLED);
}
