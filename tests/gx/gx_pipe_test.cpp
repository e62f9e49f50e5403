// The write pipe, the FIFO registers and the PE interrupts: a realistic stream arrives intact
// whatever the store size, FIFO size, wrap point and parsing thread; breakpoints, token pacing,
// watermarks and PE interrupts behave as the game expects; bad FIFO set-ups never hang the game.
#include "gx/gx_test.h"

#include <time.h>

#include <string>
#include <vector>

namespace {

const uint32_t fifo_base = 0x80400000u;
const uint32_t list_address = 0x80300000u;
const uint32_t array_base = 0x80310000u;

void wait_ms(int ms) {
    struct timespec pause = {0, ms * 1000000L};
    nanosleep(&pause, nullptr);
}

void cp_set(uint32_t reg, uint32_t value) {
    EXPECT_TRUE(graphics_write(reg, value & 0xFFFF, 2));
    EXPECT_TRUE(graphics_write(reg + 2, value >> 16, 2));
}

uint32_t read16(uint32_t address) {
    uint32_t value = 0;
    EXPECT_TRUE(graphics_read(address, 2, &value)) << std::hex << address;
    return value;
}

uint32_t cp_pointer(uint32_t reg) { return (hw_peek(reg, 2) | hw_peek(reg + 2, 2) << 16) & GX_ADDRESS_MASK; }

// Two frames of the realistic stream, with its display list and arrays put in guest memory.
gx_stream scene(void) {
    gx_stream list = gx_stream_list();
    gx_stream_put(list_address, &list);
    gx_stream_put_arrays(array_base);
    gx_stream s;
    for (uint32_t frame = 0; frame < 2; frame++)
        gx_stream_scene(&s, frame, list_address, (uint32_t)list.bytes.size(), array_base);
    return s;
}

class GxPipe : public GxTest {};

TEST_F(GxPipe, AStreamParsesIdenticallyWhateverItsPath) {
    gx_stages_log_start(1u << 16);
    gx_stream reference = scene();
    ASSERT_EQ(gx_parse(reference.bytes.data(), (uint32_t)reference.bytes.size()), reference.bytes.size());
    std::vector<gx_stages_call> expected = gx_stream_log();
    ASSERT_GT(expected.size(), 100u);
    std::string described = gx_stream_describe(expected, false);
    EXPECT_NE(described.find("draw:p3/4 draw:p0/8"), std::string::npos) << described;
    EXPECT_NE(described.find("enter:80300000/"), std::string::npos) << described;
    EXPECT_NE(described.find("present:d100 clear shown"), std::string::npos) << described;

    static const struct {
        bool threaded;
        uint32_t fifo_bytes, start;
    } fifos[] = {
        {false, 0x10000, 0},  {false, 0x10000, 0x10000 - 64}, {false, 0x8000, 0x2000}, {false, 0x100000, 0x40},
        {true, 0x10000, 0},   {true, 0x10000, 0x10000 - 64},  {true, 0x8000, 0x2000},  {true, 0x100000, 0x40},
    };
    for (const auto &fifo : fifos) {
        for (int store : {1, 2, 4}) {
            SCOPED_TRACE(testing::Message() << (fifo.threaded ? "threaded" : "inline") << ", FIFO " << std::hex << fifo.fifo_bytes
                                            << " from +" << fifo.start << ", stores of " << store);
            gx_test_stop();
            gx_test_start();
            if (!fifo.threaded)
                setenv("SKERRY_GX_INLINE", "1", 1);
            else
                unsetenv("SKERRY_GX_INLINE");
            gx_stream s = scene();
            gx_stages_log_start(1u << 16);
            gx_stream_set_fifo(fifo_base, fifo.fifo_bytes, fifo.start);
            gx_stream_feed(&s, store);
            gx_test_settle();
            EXPECT_EQ(gx_commands_written() > 0, fifo.threaded);
            EXPECT_TRUE(gx_stream_log() == expected);
            EXPECT_EQ(cp_pointer(GX_CP_READ_POINTER), cp_pointer(GX_CP_WRITE_POINTER));
            EXPECT_FALSE(graphics_busy());
        }
    }
}

// A game's loads and stores arrive through the register bus: the pipe at 0xCC008000, the CP, PE
// and PI registers, each in the size the game used.
TEST_F(GxPipe, TheBusReachesTheGraphicsRegisters) {
    gx_pipe_start();
    setenv("SKERRY_GX_INLINE", "1", 1);
    const uint32_t physical = fifo_base & GX_ADDRESS_MASK;
    hw_write(GX_PI_FIFO_BASE, physical, 4);
    hw_write(GX_PI_FIFO_END, physical + 0xFFC, 4);
    hw_write(GX_PI_FIFO_WRITE_POINTER, physical, 4);
    for (uint32_t reg : {GX_CP_FIFO_BASE, GX_CP_WRITE_POINTER, GX_CP_READ_POINTER}) {
        hw_write(reg, physical & 0xFFFF, 2);
        hw_write(reg + 2, physical >> 16, 2);
    }
    hw_write(GX_CP_FIFO_END, (physical + 0xFFC) & 0xFFFF, 2);
    hw_write(GX_CP_FIFO_END + 2, (physical + 0xFFC) >> 16, 2);
    hw_write(GX_CP_CONTROL, GX_CP_READ_ENABLE | GX_CP_LINKED, 2);
    hw_write(GX_PIPE_FIRST, 0x61, 1);
    hw_write(GX_PIPE_FIRST, 0x48, 1);
    hw_write(GX_PIPE_FIRST, 0x00, 2);
    hw_write(GX_PIPE_FIRST, 0x77000000u, 4);  // a token without interrupt: 0x0077, then no-ops
    for (int i = 0; i < 6; i++)
        hw_write(GX_PIPE_FIRST, 0, 4);
    EXPECT_EQ(hw_read(GX_PE_TOKEN, 2), 0x77u);
    EXPECT_EQ(hw_read(GX_CP_STATUS, 2), GX_CP_STATUS_IDLE);
    EXPECT_EQ(hw_read(GX_CP_READ_POINTER, 2), (physical + 32) & 0xFFFF);
    EXPECT_EQ(hw_read(GX_CP_FIFO_BASE + 2, 2), physical >> 16);  // stored registers read back
    EXPECT_EQ(hw_read(GX_PI_FIFO_WRITE_POINTER, 4), physical + 32);
}

TEST_F(GxPipe, StoresStraddlingABurstGoInOrder) {
    setenv("SKERRY_GX_INLINE", "1", 1);
    gx_stream_set_fifo(fifo_base, 0x1000, 0);
    for (int i = 0; i < 7; i++)
        graphics_pipe_write(0, 4);
    graphics_pipe_write(0x0061, 2);  // bytes 28-29: a no-op and the BP opcode
    EXPECT_EQ(hw_peek(GX_PI_FIFO_WRITE_POINTER, 4), fifo_base & GX_ADDRESS_MASK);
    graphics_pipe_write(0x41ABCDEFu, 4);  // straddles: two bytes end the burst, two begin the next
    EXPECT_EQ(hw_peek(GX_PI_FIFO_WRITE_POINTER, 4), (fifo_base & GX_ADDRESS_MASK) + 32);
    EXPECT_EQ(guest_read32(fifo_base + 28), 0x006141ABu);
    graphics_pipe_write(0x00, 1);
    for (int i = 0; i < 29; i++)
        graphics_pipe_write(0, 1);
    EXPECT_EQ(gx.bp[0x41], 0xABCDEFu);
    graphics_pipe_write(0x61, 1);
    graphics_pipe_reset();  // the pipe is emptied: the lone BP opcode never arrives
    for (int i = 0; i < 32; i++)
        graphics_pipe_write(0, 1);
    EXPECT_EQ(guest_read8(fifo_base + 64), 0u);
}

TEST_F(GxPipe, CpStatusDistanceAndReset) {
    EXPECT_EQ(read16(GX_CP_STATUS), GX_CP_STATUS_IDLE);
    hw_poke(GX_CP_FIFO_BASE, 0x0000, 2);
    hw_poke(GX_CP_FIFO_BASE + 2, 0x0040, 2);
    hw_poke(GX_CP_FIFO_END, 0xFFFC, 2);
    hw_poke(GX_CP_FIFO_END + 2, 0x0041, 2);  // a 128 KiB FIFO at 0x00400000
    static const struct {
        uint32_t read, write, distance;
    } cases[] = {{0x400000, 0x400100, 0x100}, {0x410000, 0x400020, 0x10020}, {0x41FFE0, 0x41FFE0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.read << " " << c.write);
        hw_poke(GX_CP_READ_POINTER, c.read & 0xFFFF, 2);
        hw_poke(GX_CP_READ_POINTER + 2, c.read >> 16, 2);
        hw_poke(GX_CP_WRITE_POINTER, c.write & 0xFFFF, 2);
        hw_poke(GX_CP_WRITE_POINTER + 2, c.write >> 16, 2);
        EXPECT_EQ(read16(GX_CP_DISTANCE), c.distance & 0xFFFF);
        EXPECT_EQ(read16(GX_CP_DISTANCE + 2), c.distance >> 16);
        uint32_t both = 0;
        EXPECT_TRUE(graphics_read(GX_CP_DISTANCE, 4, &both));
        EXPECT_EQ(both, (c.distance & 0xFFFF) << 16 | c.distance >> 16);
    }
    EXPECT_TRUE(graphics_write(GX_PI_FIFO_RESET, 1, 4));
    EXPECT_EQ(hw_peek(GX_CP_CONTROL, 2), 0x0010u);
    EXPECT_EQ(cp_pointer(GX_CP_HIGH_WATERMARK), 0x1FFFFFE0u);
    EXPECT_EQ(cp_pointer(GX_CP_LOW_WATERMARK), 0u);
    EXPECT_TRUE(graphics_write(GX_CP_STATUS, 0x00000011u, 4));  // status and control together
    EXPECT_EQ(hw_peek(GX_CP_CONTROL, 2), 0x0011u);
    EXPECT_FALSE(graphics_write(GX_CP_STATUS, 0, 2));
    uint32_t unclaimed = 0;
    EXPECT_FALSE(graphics_read(GX_CP_FIFO_BASE, 2, &unclaimed));
    EXPECT_FALSE(graphics_write(0xCC001000u, 0, 2));
}

// Titles that need exact FIFO behaviour see the watermarks.
TEST_F(GxPipe, WatermarksRaiseTheFifoInterrupt) {
    title_record exact = {};
    exact.fifo_exact = 1;
    title_use(&exact);
    gx_stream_set_fifo(fifo_base, 0x1000, 0);
    cp_set(GX_CP_HIGH_WATERMARK, 0x20);
    cp_set(GX_CP_LOW_WATERMARK, 0x10);
    EXPECT_TRUE(graphics_write(GX_CP_CONTROL, GX_CP_READ_ENABLE | GX_CP_LINKED | GX_CP_OVERFLOW_IRQ, 2));
    for (int i = 0; i < 32; i++)
        graphics_pipe_write(0, 1);
    EXPECT_EQ(read16(GX_CP_STATUS), GX_CP_STATUS_IDLE | 1u);
    EXPECT_TRUE(gx_test_irq(HW_IRQ_FIFO));
    EXPECT_TRUE(graphics_write(GX_CP_CLEAR, 0, 2));  // clears nothing
    EXPECT_EQ(read16(GX_CP_STATUS), GX_CP_STATUS_IDLE | 1u);
    EXPECT_TRUE(gx_test_irq(HW_IRQ_FIFO));
    EXPECT_TRUE(graphics_write(GX_CP_CLEAR, 1, 2));
    EXPECT_EQ(read16(GX_CP_STATUS), GX_CP_STATUS_IDLE);
    EXPECT_FALSE(gx_test_irq(HW_IRQ_FIFO));

    EXPECT_TRUE(graphics_write(GX_CP_CONTROL, GX_CP_READ_ENABLE | GX_CP_LINKED | GX_CP_UNDERFLOW_IRQ, 2));
    for (int i = 0; i < 32; i++)
        graphics_pipe_write(0, 1);
    EXPECT_EQ(read16(GX_CP_STATUS), GX_CP_STATUS_IDLE | 2u);  // all read: the FIFO ran low
    EXPECT_TRUE(gx_test_irq(HW_IRQ_FIFO));
}

// A game that paces its FIFO with a breakpoint: the stream stops there until the game moves the
// breakpoint away, then resumes at the next video field; from then on every token with an
// interrupt holds the stream until the game has seen the token.
TEST_F(GxPipe, BreakpointsAndTokenPacing) {
    setenv("SKERRY_GX_INLINE", "1", 1);
    gx_stream_set_fifo(fifo_base, 0x10000, 0);
    cp_set(GX_CP_BREAKPOINT, (fifo_base & GX_ADDRESS_MASK) + 0x40);
    uint32_t paced = GX_CP_READ_ENABLE | GX_CP_LINKED | GX_CP_BREAKPOINT_ENABLE | GX_CP_BREAKPOINT_IRQ;
    EXPECT_TRUE(graphics_write(GX_CP_CONTROL, paced, 2));
    gx_stream before, after;
    gx_stream_bp(&before, 0x41, 1);
    gx_stream_pad(&before);
    gx_stream_pad(&before);
    before.bytes.resize(64, 0);
    gx_stream_bp(&after, 0x42, 2);
    gx_stream_pad(&after);
    gx_stream_feed(&before, 4);
    gx_stream_feed(&after, 4);
    EXPECT_EQ(gx.bp[0x41], 1u);
    EXPECT_EQ(gx.bp[0x42], 0u);
    EXPECT_EQ(read16(GX_CP_STATUS), GX_CP_STATUS_IDLE | GX_CP_STATUS_BREAKPOINT);
    EXPECT_TRUE(gx_test_irq(HW_IRQ_FIFO));

    EXPECT_TRUE(graphics_write(GX_CP_CONTROL, GX_CP_READ_ENABLE | GX_CP_LINKED, 2));
    EXPECT_FALSE(gx_test_irq(HW_IRQ_FIFO));
    EXPECT_EQ(read16(GX_CP_STATUS), GX_CP_STATUS_IDLE);
    graphics_update();
    EXPECT_EQ(gx.bp[0x42], 0u);  // released, but waits for the next field
    graphics_retrace(60.0);
    EXPECT_EQ(gx.bp[0x42], 0u);
    graphics_update();
    EXPECT_EQ(gx.bp[0x42], 2u);

    gx_stream held;
    gx_stream_token(&held, 0xAAAA, true);
    gx_stream_bp(&held, 0x43, 3);
    gx_stream_pad(&held);
    gx_stream_feed(&held, 4);
    EXPECT_EQ(gx.bp[0x43], 0u);
    EXPECT_EQ(read16(GX_PE_TOKEN), 0u);  // read while the token is due: changes nothing
    graphics_update();
    EXPECT_EQ(gx.bp[0x43], 0u);
    wait_ms(1);
    graphics_update();  // the token becomes pending
    EXPECT_EQ(gx.bp[0x43], 0u);
    EXPECT_EQ(read16(GX_PE_TOKEN), 0xAAAAu);
    graphics_update();
    EXPECT_EQ(gx.bp[0x43], 3u);

    gx_stream unread;
    gx_stream_token(&unread, 0xBBBB, true);
    gx_stream_bp(&unread, 0x44, 4);
    gx_stream_pad(&unread);
    gx_stream_feed(&unread, 4);
    for (int field = 1; field < 120; field++)
        graphics_retrace(60.0);
    graphics_update();
    EXPECT_EQ(gx.bp[0x44], 0u);
    graphics_retrace(60.0);
    graphics_update();
    EXPECT_EQ(gx.bp[0x44], 4u);  // a game that never reads the token is let go after 120 fields
}

TEST_F(GxPipe, TokenAndDrawDoneInterrupts) {
    gx_stream_set_fifo(fifo_base, 0x1000, 0);
    EXPECT_TRUE(graphics_write(GX_PE_INTERRUPT_CONTROL, GX_PE_TOKEN_ENABLE | GX_PE_FINISH_ENABLE, 2));
    gx_stream s;
    gx_stream_token(&s, 0x1234, true);
    gx_stream_draw_done(&s);
    gx_stream_pad(&s);
    gx_stream_feed(&s, 4);
    gx_test_settle();
    EXPECT_NE(graphics_next_due(), 0u);
    wait_ms(1);
    graphics_update();
    EXPECT_TRUE(gx_test_irq(HW_IRQ_TOKEN));
    EXPECT_EQ(read16(GX_PE_INTERRUPT_CONTROL), 0x7u);
    EXPECT_EQ(read16(GX_PE_TOKEN), 0x1234u);
    graphics_update();
    EXPECT_FALSE(gx_test_irq(HW_IRQ_DRAW_DONE));  // waits until the token is acknowledged
    EXPECT_TRUE(graphics_write(GX_PE_INTERRUPT_CONTROL, 0x3 | GX_PE_TOKEN_PENDING, 2));
    EXPECT_FALSE(gx_test_irq(HW_IRQ_TOKEN));
    graphics_update();
    EXPECT_TRUE(gx_test_irq(HW_IRQ_DRAW_DONE));
    EXPECT_EQ(read16(GX_PE_INTERRUPT_CONTROL), 0xBu);
    EXPECT_EQ(graphics_next_due(), 0u);
    EXPECT_TRUE(graphics_write(GX_PE_INTERRUPT_CONTROL, 0x3 | GX_PE_FINISH_PENDING, 2));
    EXPECT_FALSE(gx_test_irq(HW_IRQ_DRAW_DONE));
    EXPECT_EQ(read16(GX_PE_INTERRUPT_CONTROL), 0x3u);
}

TEST_F(GxPipe, RemembersTheLastFourDisplayCopies) {
    gx_stream s;
    for (uint32_t i = 1; i <= 5; i++) {
        gx_stream_bp(&s, GX_BP_COPY_DESTINATION, i * 0x100);
        gx_stream_bp(&s, GX_BP_COPY_EXECUTE, 0x004000);
    }
    gx_parse(s.bytes.data(), (uint32_t)s.bytes.size());
    EXPECT_FALSE(gx_screen_copy_went_to(0x100u << 5));
    for (uint32_t i = 2; i <= 5; i++)
        EXPECT_TRUE(gx_screen_copy_went_to(0xC0000000u | (i * 0x100u) << 5)) << i;
}

// A FIFO outside guest RAM reads as no-ops and a burst aimed outside guest RAM is dropped; the
// game goes on either way, on either parsing thread.
TEST_F(GxPipe, FifosOutsideGuestRamNeitherHangNorStop) {
    for (bool threaded : {false, true}) {
        SCOPED_TRACE(threaded ? "threaded" : "inline");
        gx_test_stop();
        gx_test_start();
        if (!threaded)
            setenv("SKERRY_GX_INLINE", "1", 1);
        else
            unsetenv("SKERRY_GX_INLINE");
        // Gaps print once per address in the process: each pass uses its own addresses.
        uint32_t cp_fifo = threaded ? 0x05100000u : 0x05000000u, pi_fifo = threaded ? 0x06100000u : 0x06000000u;
        testing::internal::CaptureStderr();
        cp_set(GX_CP_FIFO_BASE, cp_fifo);
        cp_set(GX_CP_FIFO_END, cp_fifo + 0xFFC);
        cp_set(GX_CP_READ_POINTER, cp_fifo);
        cp_set(GX_CP_WRITE_POINTER, cp_fifo + 0x800);
        EXPECT_TRUE(graphics_write(GX_CP_CONTROL, GX_CP_READ_ENABLE, 2));
        gx_test_settle();
        EXPECT_EQ(cp_pointer(GX_CP_READ_POINTER), cp_fifo + 0x800);

        hw_poke(GX_PI_FIFO_BASE, pi_fifo, 4);
        hw_poke(GX_PI_FIFO_END, pi_fifo + 0xFFC, 4);
        hw_poke(GX_PI_FIFO_WRITE_POINTER, pi_fifo, 4);
        for (int i = 0; i < 8; i++)
            graphics_pipe_write(0x61414141u, 4);
        EXPECT_EQ(hw_peek(GX_PI_FIFO_WRITE_POINTER, 4), pi_fifo + 0x20);
        std::string printed = testing::internal::GetCapturedStderr();
        char fifo_gap[64], pi_gap[64];
        snprintf(fifo_gap, sizeof fifo_gap, "gap: gx.fifo_outside_ram 0x%x", cp_fifo);
        snprintf(pi_gap, sizeof pi_gap, "gap: gx.pi_fifo_outside_ram 0x%x", pi_fifo);
        EXPECT_NE(printed.find(fifo_gap), std::string::npos) << printed;
        EXPECT_NE(printed.find(pi_gap), std::string::npos) << printed;
    }
}

// A FIFO the game filled itself and pointed the CP at, larger than the commands thread's ring,
// flows through the ring in pieces.
TEST_F(GxPipe, AFifoLargerThanTheRingFlows) {
    const uint32_t base = 0x90000000u, bytes = 0x1400000u;  // 20 MiB in MEM2
    gx_stream s;
    std::vector<uint32_t> words(0x10000, 0x3F800000u);
    while (s.bytes.size() < 0x1200000u)
        gx_stream_xf(&s, 0, words.data(), 0x10000);
    gx_stream_bp(&s, 0x41, 0x5151);
    gx_stream_pad(&s);
    gx_stream_put(base, &s);
    cp_set(GX_CP_FIFO_BASE, base & GX_ADDRESS_MASK);
    cp_set(GX_CP_FIFO_END, (base & GX_ADDRESS_MASK) + bytes - 4);
    cp_set(GX_CP_READ_POINTER, base & GX_ADDRESS_MASK);
    cp_set(GX_CP_WRITE_POINTER, (base & GX_ADDRESS_MASK) + (uint32_t)s.bytes.size());
    testing::internal::CaptureStderr();
    EXPECT_TRUE(graphics_write(GX_CP_CONTROL, GX_CP_READ_ENABLE, 2));
    gx_test_settle();
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("gap: limit.gx_fifo_larger_than_ring 0x1400000"), std::string::npos) << printed;
    EXPECT_EQ(gx.bp[0x41], 0x5151u);
    EXPECT_EQ(gx_pipe_bytes_handed(), s.bytes.size());
}

TEST_F(GxPipe, StreamReportNamesTheState) {
    setenv("SKERRY_GX_INLINE", "1", 1);
    gx_stream_set_fifo(fifo_base, 0x1000, 0);
    graphics_pipe_write(0x61, 1);
    testing::internal::CaptureStderr();
    gx_stream_report();
    std::string printed = testing::internal::GetCapturedStderr();
    EXPECT_NE(printed.find("stream: 0 bytes waiting, control 11, read 400000, write 400000, cpu write 400000:\n"), std::string::npos)
        << printed;
    EXPECT_NE(printed.find("threaded 0"), std::string::npos) << printed;
    EXPECT_NE(printed.find("the CPU's write pipe holds 1 bytes not yet sent: 61\n"), std::string::npos) << printed;
}

}  // namespace
