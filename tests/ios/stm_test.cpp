// /dev/stm: the event hook answered by the buttons and by its release, the immediate commands that
// return, and the hook given up when its descriptor closes.
#include "support/ios_request.h"

#include <sys/wait.h>
#include <unistd.h>

// The event hook's request slot and its 4-byte event output word are placed at fixed guest
// addresses.
#define STM_TEST_HOOK 0x80008000u
#define STM_TEST_EVENT 0x80008100u

class Stm : public GuestFixture {
  protected:
    void SetUp() override {
        GuestFixture::SetUp();
        stm_init();
    }
    void TearDown() override {
        stm_shutdown();
        GuestFixture::TearDown();
    }
    // Leaves an event hook pending; its answer.
    int32_t hook(uint32_t number = 0x1000, uint32_t request = STM_TEST_HOOK) {
        test_request(IOS_IOCTL, number, 0, 0, STM_TEST_EVENT, 4, request);
        guest_write32(STM_TEST_EVENT, 0xEEEEEEEE);
        return stm_event_hook(IOS_IOCTL, request);
    }
    // Immediate commands carry no buffers and use the shared TEST_REQUEST slot.
    int32_t immediate(uint32_t number) {
        test_request(IOS_IOCTL, number, 0, 0, 0, 0);
        return stm_immediate(IOS_IOCTL, TEST_REQUEST);
    }
};

// For each button, a press with no hook pending queues nothing. A second hook while one is held is
// refused with -2. A press then answers the first hook: it writes the event word, zeroes the word
// at +4, sets the first word to IOS_REPLY and queues one reply.
TEST_F(Stm, ButtonsAnswerThePendingHook) {
    static const struct {
        const char *name;
        void (*press)(void);
        uint32_t event;
    } cases[] = {{"reset", stm_reset_button, 0x00020000}, {"power", stm_power_button, 0x00000800}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(stm_listening());
        c.press(); // nothing pending: nothing happens
        EXPECT_EQ(ipc_debug_queued(), 0u);
        EXPECT_EQ(hook(), IOS_ANSWER_HELD);
        EXPECT_TRUE(stm_listening());
        EXPECT_EQ(hook(0x1000, STM_TEST_HOOK + 0x40), -2);
        c.press();
        EXPECT_FALSE(stm_listening());
        EXPECT_EQ(guest_read32(STM_TEST_EVENT), c.event);
        EXPECT_EQ(guest_read32(STM_TEST_HOOK + 4), 0u);
        EXPECT_EQ(guest_read32(STM_TEST_HOOK), (uint32_t)IOS_REPLY);
        EXPECT_EQ(ipc_debug_queued(), 1u);
        // ipc_init clears the queued reply so the next case starts counting from zero.
        ipc_init();
    }
}

TEST_F(Stm, ImmediateCommandsThatReturn) {
    // Command 0x3002 releases a pending hook, answering it with event word 0. With nothing pending
    // it returns -6.
    EXPECT_EQ(immediate(0x3002), -6); // no hook to release
    EXPECT_EQ(hook(), IOS_ANSWER_HELD);
    EXPECT_EQ(immediate(0x3002), 0);
    EXPECT_EQ(guest_read32(STM_TEST_EVENT), 0u);
    EXPECT_FALSE(stm_listening());
    EXPECT_EQ(immediate(0x5001), 0);
    EXPECT_EQ(immediate(0x6002), 0);
    EXPECT_EQ(immediate(0x4001), IOS_ANSWER_NOT_MODELLED);
    EXPECT_EQ(stm_immediate(IOS_IOCTLV, TEST_REQUEST), IOS_ANSWER_NOT_MODELLED);
    EXPECT_EQ(hook(0x1001), IOS_ANSWER_NOT_MODELLED);
}

TEST_F(Stm, ClosingTheHookDropsIt) {
    EXPECT_EQ(hook(), IOS_ANSWER_HELD);
    // Closing the descriptor drops the hook, so a later button press writes nothing and queues
    // nothing.
    stm_event_hook_closed(IOS_ERROR_NOT_FOUND);
    EXPECT_FALSE(stm_listening());
    stm_power_button();
    EXPECT_EQ(ipc_debug_queued(), 0u);
    EXPECT_EQ(guest_read32(STM_TEST_EVENT), 0xEEEEEEEEu);
    EXPECT_EQ(hook(), IOS_ANSWER_HELD); // a new one may be left
}

TEST_F(Stm, PowerOffEndsTheProcessWithZero) {
    // The power-off command ends the process, so it runs in a forked child. The child's _exit(99)
    // is reached only if the command returns, so exit status 0 shows the command itself ended the
    // process.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        (void)immediate(0x2003);
        _exit(99);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
