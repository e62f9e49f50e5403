// The SD slot, /dev/sdio/...: a slot with no card in it.
//
// The status query (ioctl 11) answers "no card". A game that waits for a card to be inserted sends
// command 64 through ioctl 7 and leaves the request pending; command 65 gives that request up,
// completing it with the slot's answer, as the console does when the wait is cancelled. Everything
// else is not modelled.
//
// Threads: the guest thread only.
#include "ios/ios.h"

#include "runtime/runtime.h"

#define SDIO_SEND_COMMAND 7u
#define SDIO_STATUS 11u
#define SDIO_WAIT_FOR_CHANGE 64u
#define SDIO_CANCEL_WAIT 65u
#define SDIO_CANCELLED 0x0C210000
#define SDIO_NO_CARD 0u

struct sdio_state {
    uint32_t waiting; // the pending wait's request address, 0 for none
};

static constinit sdio_state sdio = {};

void sdio_init(void) { sdio.waiting = 0; }

void sdio_shutdown(void) { sdio_init(); }

static int32_t sdio_status(uint32_t output, uint32_t output_bytes) {
    if (output_bytes < 4 || !guest_range_is_ram(output, 4))
        return IOS_ERROR_ARGUMENT;
    guest_write32(output, SDIO_NO_CARD);
    return IOS_OK;
}

static int32_t sdio_command(uint32_t request, uint32_t input, uint32_t input_bytes) {
    if (input_bytes < 4 || !guest_range_is_ram(input, 4))
        return IOS_ANSWER_NOT_MODELLED;
    switch (guest_read32(input)) {
    case SDIO_WAIT_FOR_CHANGE:
        sdio.waiting = request;
        return IOS_ANSWER_HELD;
    case SDIO_CANCEL_WAIT:
        if (!sdio.waiting)
            return IOS_ERROR_ARGUMENT;
        ios_complete(sdio.waiting, SDIO_CANCELLED);
        sdio.waiting = 0;
        return IOS_OK;
    default: return IOS_ANSWER_NOT_MODELLED;
    }
}

int32_t sdio_request(uint32_t command, uint32_t request) {
    if (command != IOS_IOCTL)
        return IOS_ANSWER_NOT_MODELLED;
    uint32_t input = guest_read32(request + IOS_REQUEST_ARG(1));
    uint32_t input_bytes = guest_read32(request + IOS_REQUEST_ARG(2));
    uint32_t output = guest_read32(request + IOS_REQUEST_ARG(3));
    uint32_t output_bytes = guest_read32(request + IOS_REQUEST_ARG(4));
    switch (guest_read32(request + IOS_REQUEST_ARG(0))) {
    case SDIO_STATUS: return sdio_status(output, output_bytes);
    case SDIO_SEND_COMMAND: return sdio_command(request, input, input_bytes);
    default: return IOS_ANSWER_NOT_MODELLED;
    }
}
