// Tickets: whole tickets files and the view.
#include "ios/ios.h"

#include "support/title_builders.h"

#include <gtest/gtest.h>

// ticket_count takes a tickets file length and expects only a nonzero whole multiple of 676 bytes.
// It gives the ticket count, so 17 × 676 gives 17, while 0, 1000 and 1351 give -1.
TEST(Ticket, CountAcceptsOnlyWholeTickets) {
    static const struct {
        const char *name;
        uint64_t length;
        int32_t count;
    } cases[] = {
        {"one", 676, 1},
        {"two", 1352, 2},
        {"seventeen", 17 * 676, 17},
        {"empty", 0, -1},
        {"1000 bytes", 1000, -1},
        {"one byte short", 1351, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ticket_count(c.length), c.count);
    }
}

TEST(Ticket, ViewHoldsTheWordAndTheTail) {
    test_bytes ticket = test_ticket(0x31);
    // The view starts as 0xEE everywhere, so any byte ticket_view doesn't write shows up as a
    // mismatch.
    test_bytes view(TICKET_VIEW_BYTES, 0xEE);
    ticket_view(ticket.data(), view.data());
    EXPECT_EQ(view, test_ticket_view(ticket));
    EXPECT_EQ(view[3], ticket[444]);
    EXPECT_EQ(view[4], ticket[464]);
    EXPECT_EQ(view[215], ticket[675]);
}
