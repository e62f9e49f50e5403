// The IPC registers: requests from the game to IOS, descriptors, and replies.
//
// The game writes the physical address of a request record to the message register and sets the
// execute bit of the control register. The runtime then runs the request at once: an open finds a
// device of the device table or a NAND file and hands out a descriptor; any other command goes to
// the device or file behind its descriptor. The answer is written into the record (ios_complete)
// and the record is queued for the game; devices that hold a request complete it later the same way.
// Closing a NAND file answers what writing it back gave: 0, or the storage's error when its changes
// could not be saved (they stay cached and are tried again), so a lost save never looks like success.
// Besides the IPC registers this module keeps the Hollywood registers that share the page: the
// processor interrupt flags and mask, the GPIOs (disc slot light and eject, disc presence) and the
// VI solid-colour register.
//
// The handshake, as on the console. Each transition names the function that performs it:
//   execute bit written    the request runs, ack = 1                         (ipc_write_control)
//   ack bit written        ack = 0                                           (ipc_write_control)
//   reply bit written      reply = 0                                         (ipc_write_control)
//   interrupt poll         with ack = 0, reply = 0 and a reply queued: the
//                          oldest becomes reply_address, reply = 1           (ipc_update)
// So replies reach the game one at a time, each only after it cleared the previous reply and the
// ack. The IPC line (cause bit HW_IRQ_IPC) follows the rule: raised when (reply and enable_reply) or
// (ack and enable_ack) after every control write; a delivery raises it when enable_reply is set;
// a write of the interrupt flags clears it and raises it again while a reply waits to be taken.
//
// Invariants:
//   1. A descriptor d (3-31) is free when open_device[d] and open_file[d] are both 0; at most one
//      of them is non-zero (the device index + 1, or the file handle + 1).
//   2. No guest address from a request is used before it is checked against guest RAM: the record,
//      the path, read/write buffers, ioctl buffers, the ioctlv vector table and every vector. A bad
//      one answers an IOS error (-4, or -101 for a path with no end) and no handler sees it.
//   3. A NAND file handle taken by an open is either stored in a descriptor or closed again.
//   4. The reply queue is a ring of queue_room entries (0 or a power of two from 64), queued of
//      them in use from queue_head on, in the order the requests were completed.
//
// Threads: the guest thread only (register accesses, device handlers and the interrupt poll).
#include "ios/ios.h"

#include "console/console.h"
#include "hardware/hardware.h"
#include "runtime/runtime.h"

#include <stdio.h>
#include <stdlib.h>

#define IPC_QUEUE_FIRST_ROOM 64u
#define IPC_PATH_BYTES 64u

// Registers by offset within the page (0xCD000000, mirrored at 0xCD800000).
enum ipc_register {
    IPC_MESSAGE = 0x00,
    IPC_CONTROL = 0x04,
    IPC_REPLY_ADDRESS = 0x08,
    IPC_VI_SOLID = 0x24,
    IPC_IRQ_FLAGS = 0x30,
    IPC_IRQ_MASK = 0x34,
    IPC_GPIO_OUT = 0xC0,
    IPC_GPIO_DIRECTION = 0xC4,
    IPC_GPIO_IN = 0xC8,
};

#define IPC_CONTROL_EXECUTE 0x01u
#define IPC_CONTROL_ACK 0x02u
#define IPC_CONTROL_REPLY 0x04u
#define IPC_CONTROL_ENABLE_REPLY 0x10u
#define IPC_CONTROL_ENABLE_ACK 0x20u
#define IPC_HOLLYWOOD_IPC 0x40000000u // the IPC bit of the Hollywood interrupt flags and mask
#define IPC_GPIO_OWNED 0xC3A0u        // the outputs and directions the processor may change
#define IPC_GPIO_EJECT 0x0200u
#define IPC_GPIO_DISC_IN 0x80u
#define IPC_VI_SOLID_ON 0x1u

struct ipc_state {
    // Registers.
    uint32_t message;
    uint32_t reply_address;
    bool ack, reply, enable_reply, enable_ack;
    uint32_t irq_mask, gpio_out, gpio_direction, vi_solid;
    // Replies waiting for the game (invariant 4).
    uint32_t *queue;
    uint32_t queue_room, queue_head, queued;
    // Descriptors (invariant 1).
    int32_t open_device[IOS_DESCRIPTORS];
    int32_t open_file[IOS_DESCRIPTORS];
};

static constinit ipc_state ipc = {};

// ---- module ----

void ipc_init(void) {
    free(ipc.queue);
    ipc = {};
}

void ipc_shutdown(void) { ipc_init(); }

uint32_t ipc_debug_queued(void) { return ipc.queued; }

// ---- the IPC line and the reply queue ----

static void ipc_set_line(bool raised) {
    if (raised)
        raise_irq(HW_IRQ_IPC);
    else
        clear_irq(HW_IRQ_IPC);
}

static void ipc_update_line(void) { ipc_set_line((ipc.reply && ipc.enable_reply) || (ipc.ack && ipc.enable_ack)); }

static void ipc_grow_queue(void) {
    uint32_t room = ipc.queue_room ? ipc.queue_room * 2 : IPC_QUEUE_FIRST_ROOM;
    uint32_t *grown = room > ipc.queue_room ? (uint32_t *)malloc(room * sizeof *grown) : nullptr;
    if (!grown)
        stop_now(STOP_IOS, "no memory for IOS replies\n");
    for (uint32_t i = 0; i < ipc.queued; i++)
        grown[i] = ipc.queue[(ipc.queue_head + i) & (ipc.queue_room - 1)];
    free(ipc.queue);
    ipc.queue = grown;
    ipc.queue_room = room;
    ipc.queue_head = 0;
}

static void ipc_queue_reply(uint32_t request) {
    if (ipc.queued == ipc.queue_room)
        ipc_grow_queue();
    ipc.queue[(ipc.queue_head + ipc.queued) & (ipc.queue_room - 1)] = request;
    ipc.queued++;
}

void ios_complete(uint32_t request, int32_t result) {
    if (!guest_range_is_ram(request, IOS_REQUEST_BYTES)) {
        fprintf(stderr, "ios: can't reply at %08x, outside guest RAM\n", request);
        return;
    }
    uint32_t command = guest_read32(request + IOS_REQUEST_COMMAND);
    guest_write32(request + IOS_REQUEST_RESULT, (uint32_t)result);
    guest_write32(request + IOS_REQUEST_DESCRIPTOR, command);
    guest_write32(request + IOS_REQUEST_COMMAND, IOS_REPLY);
    ipc_queue_reply(request & 0x7FFFFFFFu);
}

void ipc_update(void) {
    if (ipc.ack || ipc.reply || !ipc.queued)
        return;
    ipc.reply_address = ipc.queue[ipc.queue_head];
    ipc.queue_head = (ipc.queue_head + 1) & (ipc.queue_room - 1);
    ipc.queued--;
    ipc.reply = true;
    ipc_set_line(ipc.enable_reply);
}

// ---- checking a request's guest addresses (invariant 2) ----

static uint32_t ipc_argument(uint32_t request, uint32_t n) { return guest_read32(request + IOS_REQUEST_ARG(n)); }

static bool ipc_buffer_is_ram(uint32_t address, uint32_t length) {
    return length == 0 || guest_range_is_ram(address, length);
}

static bool ipc_vectors_are_ram(uint32_t request) {
    uint64_t count = (uint64_t)ipc_argument(request, 1) + ipc_argument(request, 2);
    uint32_t table = ipc_argument(request, 3);
    if (count == 0)
        return true;
    if (!guest_range_is_ram(table, count * IOS_VECTOR_BYTES))
        return false;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t vector = table + i * IOS_VECTOR_BYTES;
        if (!ipc_buffer_is_ram(guest_read32(vector), guest_read32(vector + 4)))
            return false;
    }
    return true;
}

// True when every buffer the command names lies in guest RAM.
static bool ipc_arguments_are_ram(uint32_t request, uint32_t command) {
    switch (command) {
    case IOS_READ:
    case IOS_WRITE: return ipc_buffer_is_ram(ipc_argument(request, 0), ipc_argument(request, 1));
    case IOS_IOCTL:
        return ipc_buffer_is_ram(ipc_argument(request, 1), ipc_argument(request, 2)) &&
               ipc_buffer_is_ram(ipc_argument(request, 3), ipc_argument(request, 4));
    case IOS_IOCTLV: return ipc_vectors_are_ram(request);
    default: return true;
    }
}

// The NUL-ended path at `address` into `path` (IPC_PATH_BYTES): IOS_OK, IOS_ERROR_ARGUMENT when it
// leaves guest RAM, IOS_ERROR_INVALID when its 64 bytes hold no NUL.
static int32_t ipc_read_path(uint32_t address, char *path) {
    for (uint32_t i = 0; i < IPC_PATH_BYTES; i++) {
        if (!guest_range_is_ram(address + i, 1))
            return IOS_ERROR_ARGUMENT;
        path[i] = (char)guest_read8(address + i);
        if (!path[i])
            return IOS_OK;
    }
    return IOS_ERROR_INVALID;
}

// ---- descriptors ----

static int32_t ipc_free_descriptor(void) {
    for (int32_t d = IOS_FIRST_DESCRIPTOR; d < IOS_DESCRIPTORS; d++) {
        if (!ipc.open_device[d] && !ipc.open_file[d])
            return d;
    }
    return -1;
}

// Gives what the path names a descriptor: the device index, or the file handle (closed again when
// no descriptor is free, invariant 3). Answers the descriptor or an IOS error.
static int32_t ipc_take_descriptor(int device, int32_t handle) {
    int32_t d = ipc_free_descriptor();
    if (d < 0) {
        if (handle >= 0)
            (void)files_close(handle); // nothing was written through it
        return IOS_ERROR_NOT_FOUND;
    }
    if (device >= 0)
        ipc.open_device[d] = device + 1;
    else
        ipc.open_file[d] = handle + 1;
    return d;
}

static int32_t ipc_open(uint32_t request) {
    uint32_t path_address = ipc_argument(request, 0);
    uint32_t mode = ipc_argument(request, 1) & 0xFF;
    char path[IPC_PATH_BYTES];
    int32_t answer = ipc_read_path(path_address, path);
    if (answer != IOS_OK) {
        fprintf(stderr, "ios open (path at %08x) -> %d\n", path_address, answer);
        return answer;
    }
    if (strncmp(path, "/dev/usb/ven", 12) == 0)
        gap_hit("ios.dev_usb_ven", 0);
    int device = ios_find_device(path);
    int32_t handle = -1;
    if (device >= 0)
        answer = ipc_take_descriptor(device, -1);
    else if (strncmp(path, "/dev/", 5) == 0)
        answer = IOS_ERROR_NO_DEVICE;
    else if ((handle = files_open(path, mode)) >= 0)
        answer = ipc_take_descriptor(-1, handle);
    else
        answer = handle;
    if (answer >= 0)
        fprintf(stderr, "ios open %s -> ok\n", path);
    else
        fprintf(stderr, "ios open %s -> %d\n", path, answer);
    return answer;
}

static int32_t ipc_file_request(int32_t d, uint32_t command, uint32_t request) {
    int32_t handle = ipc.open_file[d] - 1;
    if (command == IOS_CLOSE) {
        ipc.open_file[d] = 0;
        return files_close(handle); // an error when the file's changes couldn't be saved
    }
    int32_t answer = files_request(handle, command, request);
    ios_trace(files_name(handle), command, request, answer);
    return answer;
}

static int32_t ipc_device_request(int32_t d, uint32_t command, uint32_t request) {
    int device = ipc.open_device[d] - 1;
    if (command == IOS_CLOSE) {
        ipc.open_device[d] = 0;
        ios_device_closed(device, IOS_ERROR_NOT_FOUND);
        return IOS_OK;
    }
    int32_t answer = ios_device_request(device, command, request);
    ios_trace(ios_device_name(device), command, request, answer);
    return answer;
}

static int32_t ipc_descriptor_request(uint32_t request, uint32_t command) {
    uint32_t d = guest_read32(request + IOS_REQUEST_DESCRIPTOR);
    if (d < IOS_FIRST_DESCRIPTOR || d >= IOS_DESCRIPTORS || (!ipc.open_device[d] && !ipc.open_file[d]))
        return IOS_ERROR_NOT_FOUND;
    if (!ipc_arguments_are_ram(request, command))
        return IOS_ERROR_ARGUMENT;
    if (ipc.open_file[d])
        return ipc_file_request((int32_t)d, command, request);
    return ipc_device_request((int32_t)d, command, request);
}

// Runs the request at the message register's address and answers it unless its handler holds it.
static void ipc_execute(void) {
    uint32_t request = ipc.message | 0x80000000u;
    if (!guest_range_is_ram(request, IOS_REQUEST_BYTES)) {
        fprintf(stderr, "ios: the request at %08x isn't in guest RAM, so it isn't run\n", request);
        return;
    }
    uint32_t command = guest_read32(request + IOS_REQUEST_COMMAND);
    int32_t answer = command == IOS_OPEN ? ipc_open(request) : ipc_descriptor_request(request, command);
    if (answer == IOS_ANSWER_NOT_MODELLED)
        answer = IOS_ERROR_ARGUMENT;
    if (answer != IOS_ANSWER_HELD)
        ios_complete(request, answer);
}

// ---- registers ----

// The register offset of an address in the IPC page or its mirror; false for other addresses.
static bool ipc_register_of(uint32_t address, uint32_t *offset) {
    if ((address & 0x0F7FFF00u) != 0x0D000000u || (address & 3))
        return false;
    *offset = address & 0xFFu;
    return true;
}

static uint32_t ipc_control_value(void) {
    return (ipc.ack ? IPC_CONTROL_ACK : 0) | (ipc.reply ? IPC_CONTROL_REPLY : 0) |
           (ipc.enable_reply ? IPC_CONTROL_ENABLE_REPLY : 0) | (ipc.enable_ack ? IPC_CONTROL_ENABLE_ACK : 0);
}

bool ipc_read(uint32_t address, uint32_t *out) {
    uint32_t offset;
    if (!ipc_register_of(address, &offset))
        return false;
    switch (offset) {
    case IPC_MESSAGE: *out = ipc.message; return true;
    case IPC_CONTROL: *out = ipc_control_value(); return true;
    case IPC_REPLY_ADDRESS: *out = ipc.reply_address; return true;
    case IPC_VI_SOLID: *out = ipc.vi_solid; return true;
    case IPC_IRQ_FLAGS: *out = irq_pending() ? IPC_HOLLYWOOD_IPC : 0; return true;
    case IPC_IRQ_MASK: *out = ipc.irq_mask; return true;
    case IPC_GPIO_OUT: *out = ipc.gpio_out; return true;
    case IPC_GPIO_DIRECTION: *out = ipc.gpio_direction; return true;
    case IPC_GPIO_IN: *out = drive_has_disc() ? IPC_GPIO_DISC_IN : 0; return true;
    default: return false;
    }
}

static void ipc_write_control(uint32_t value) {
    if (value & IPC_CONTROL_ACK)
        ipc.ack = false;
    if (value & IPC_CONTROL_REPLY)
        ipc.reply = false;
    ipc.enable_reply = value & IPC_CONTROL_ENABLE_REPLY;
    ipc.enable_ack = value & IPC_CONTROL_ENABLE_ACK;
    if (value & IPC_CONTROL_EXECUTE) {
        ipc_execute();
        ipc.ack = true;
    }
    ipc_update_line();
}

static void ipc_write_irq_flags(void) {
    clear_irq(HW_IRQ_IPC);
    if (ipc.reply && ipc.enable_reply)
        raise_irq(HW_IRQ_IPC);
}

static void ipc_write_vi_solid(uint32_t value) {
    ipc.vi_solid = value;
    if (value & IPC_VI_SOLID_ON)
        gap_hit("hw.vi_solid_color_hollywood_0x24", value);
}

static void ipc_write_irq_mask(uint32_t value) {
    ipc.irq_mask = value;
    if (value & ~IPC_HOLLYWOOD_IPC)
        gap_hit("hw.other_hollywood_interrupts_timer_gpio", value);
}

static void ipc_write_gpio_direction(uint32_t value) {
    ipc.gpio_direction = (ipc.gpio_direction & ~IPC_GPIO_OWNED) | (value & IPC_GPIO_OWNED);
}

static void ipc_write_gpio_out(uint32_t value) {
    uint32_t before = ipc.gpio_out;
    ipc.gpio_out = (before & ~IPC_GPIO_OWNED) | (value & IPC_GPIO_OWNED);
    if (!(before & IPC_GPIO_EJECT) && (ipc.gpio_out & IPC_GPIO_EJECT))
        console_eject();
}

bool ipc_write(uint32_t address, uint32_t value) {
    uint32_t offset;
    if (!ipc_register_of(address, &offset))
        return false;
    switch (offset) {
    case IPC_MESSAGE: ipc.message = value; return true;
    case IPC_CONTROL: ipc_write_control(value); return true;
    case IPC_REPLY_ADDRESS: return true; // read only
    case IPC_VI_SOLID: ipc_write_vi_solid(value); return true;
    case IPC_IRQ_FLAGS: ipc_write_irq_flags(); return true;
    case IPC_IRQ_MASK: ipc_write_irq_mask(value); return true;
    case IPC_GPIO_OUT: ipc_write_gpio_out(value); return true;
    case IPC_GPIO_DIRECTION: ipc_write_gpio_direction(value); return true;
    case IPC_GPIO_IN: return true; // read only
    default: return false;
    }
}

void ipc_describe(void) {
    fprintf(stderr, "state: IPC reply %u ack %u, %zu replies waiting, enabled reply %u ack %u, Hollywood mask %08x\n",
            ipc.reply, ipc.ack, (size_t)ipc.queued, ipc.enable_reply, ipc.enable_ack, ipc.irq_mask);
}

// ---- the bus ----

// The registers are 32 bits wide: a narrower read gets its bytes of the word, and a narrower write
// is the word with those bytes and zeros elsewhere.
static uint32_t ipc_byte_shift(uint32_t address, int size) { return 8 * (4 - (address & 3) - (uint32_t)size); }

static bool ipc_size_fits(uint32_t address, int size) { return size >= 1 && size <= 4 && (address & 3) + (uint32_t)size <= 4; }

static bool ipc_bus_read(uint32_t address, int size, uint32_t *value) {
    uint32_t word;
    if (!ipc_size_fits(address, size) || !ipc_read(address & ~3u, &word))
        return false;
    *value = size == 4 ? word : (word >> ipc_byte_shift(address, size)) & ((1u << (8 * size)) - 1);
    return true;
}

static bool ipc_bus_write(uint32_t address, uint32_t value, int size) {
    if (!ipc_size_fits(address, size))
        return false;
    return ipc_write(address & ~3u, size == 4 ? value : value << ipc_byte_shift(address, size));
}

static const hw_device ipc_device = {
    .name = "ipc",
    .read = ipc_bus_read,
    .write = ipc_bus_write,
};

void ipc_start(void) { hw_attach(HW_SLOT_IPC, &ipc_device); }
