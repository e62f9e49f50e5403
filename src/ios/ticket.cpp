// Tickets: the shape of a tickets file and the view ES hands to games.
//
// A ticket is 676 bytes; a title's tickets file holds one or more of them back to back. Only byte
// 444 and bytes 464-675 are read, for the view; signatures and keys are carried, never used.
//
// The module has no state. Threads: any.
#include "ios/ios.h"

#include <string.h>

int32_t ticket_count(uint64_t length) {
    if (length == 0 || length % TICKET_BYTES != 0 || length / TICKET_BYTES > INT32_MAX)
        return -1;
    return (int32_t)(length / TICKET_BYTES);
}

void ticket_view(const uint8_t *ticket, uint8_t *out) {
    // The first view word holds the ticket's one-byte field, big-endian.
    memset(out, 0, 3);
    out[3] = ticket[TICKET_VIEW_WORD_AT];
    memcpy(out + 4, ticket + TICKET_VIEW_TAIL_AT, TICKET_BYTES - TICKET_VIEW_TAIL_AT);
}
