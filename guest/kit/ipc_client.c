/* The kit's IPC client: requests through the IPC registers, acks and replies through its interrupt. */
#include "ipc_client.h"

#include "kit_os.h"

/* The client drives these registers: a record's physical address goes to the message register, and
   the execute, ack and reply bits with their enables go to the control register. The reply-address
   register names the record IOS answered, and writing the Hollywood IPC bit to the flags register
   clears that flag. */
#define IPC_CLIENT_MESSAGE 0xCD000000u
#define IPC_CLIENT_CONTROL 0xCD000004u
#define IPC_CLIENT_REPLY_ADDRESS 0xCD000008u
#define IPC_CLIENT_FLAGS 0xCD000030u
#define IPC_CLIENT_HOLLYWOOD_MASK 0xCD000034u
#define IPC_CLIENT_HOLLYWOOD_IPC 0x40000000u
#define IPC_CLIENT_EXECUTE 0x01u
#define IPC_CLIENT_ACK 0x02u
#define IPC_CLIENT_REPLY 0x04u
#define IPC_CLIENT_ENABLES 0x30u /* reply and ack interrupts */
#define IPC_CLIENT_LINE 14
#define IPC_CLIENT_DONE_WORD 15 /* past what IOS reads: set when the reply interrupt names the record */

/* Holds at most IPC_CLIENT_LOG_BYTES - 1 letters and always a NUL after the last one. */
static char ipc_client_letters[IPC_CLIENT_LOG_BYTES];
/* The interrupt handler advances this while the main code reads or resets the log. */
static volatile u32 ipc_client_logged;
/* Open has its own record; every other helper reuses one shared record. This works because each
   helper waits for its reply before returning. */
static struct ipc_client_request ipc_client_open_request, ipc_client_other_request;
static char ipc_client_path[64] __attribute__((aligned(32)));

/* When the log is full, the letter is dropped and the NUL is rewritten in place. With 256 bytes,
   letters stop at index 254 and index 255 keeps the NUL. */
static void ipc_client_note(char letter) {
    if (ipc_client_logged + 1 < IPC_CLIENT_LOG_BYTES)
        ipc_client_letters[ipc_client_logged++] = letter;
    ipc_client_letters[ipc_client_logged] = 0;
}

/* Control is read once, so an ack and a reply pending together are both handled in one interrupt,
   ack first, which keeps the logged order as "ar". */
static void ipc_client_interrupt(void) {
    u32 control = kit_read32(IPC_CLIENT_CONTROL);
    if (control & IPC_CLIENT_ACK) {
        ipc_client_note('a');
        /* Writing the ack bit back with the enables clears it and keeps both interrupts on. */
        kit_write32(IPC_CLIENT_CONTROL, IPC_CLIENT_ENABLES | IPC_CLIENT_ACK);
    }
    if (control & IPC_CLIENT_REPLY) {
        ipc_client_note('r');
        /* IOS reports the physical address; setting the top bit turns it into the cached address
           the program used for the record. */
        struct ipc_client_request *replied = (struct ipc_client_request *)(kit_read32(IPC_CLIENT_REPLY_ADDRESS) | 0x80000000u);
        ((volatile u32 *)replied->words)[IPC_CLIENT_DONE_WORD] = 1;
        kit_write32(IPC_CLIENT_CONTROL, IPC_CLIENT_ENABLES | IPC_CLIENT_REPLY);
    }
    kit_write32(IPC_CLIENT_FLAGS, IPC_CLIENT_HOLLYWOOD_IPC);
}

void ipc_client_start(void) {
    kit_write32(IPC_CLIENT_CONTROL, IPC_CLIENT_ENABLES | IPC_CLIENT_ACK | IPC_CLIENT_REPLY);
    kit_write32(IPC_CLIENT_HOLLYWOOD_MASK, IPC_CLIENT_HOLLYWOOD_IPC);
    kit_os_on(IPC_CLIENT_LINE, ipc_client_interrupt);
}

const char *ipc_client_log(void) { return ipc_client_letters; }

void ipc_client_log_reset(void) {
    ipc_client_logged = 0;
    ipc_client_letters[0] = 0;
}

void ipc_client_prepare(struct ipc_client_request *request, u32 command, s32 descriptor, const u32 *arguments, int count) {
    /* The memset also clears word 15, so a reused record reads as unreplied until its new reply
       arrives. At most five arguments are taken, into words 3 to 7. */
    memset(request, 0, sizeof *request);
    request->words[0] = command;
    request->words[2] = (u32)descriptor;
    for (int i = 0; i < count && i < 5; i++)
        request->words[3 + i] = arguments[i];
}

void ipc_client_send(struct ipc_client_request *request) {
    /* The record must be in memory before IOS is told about it: no store may move past here. */
    __asm__ volatile("sync" : : : "memory");
    kit_write32(IPC_CLIENT_MESSAGE, (u32)request & 0x3FFFFFFFu); /* IOS takes physical addresses */
    /* Execute is written together with the enables so that starting a request leaves both
       interrupts on. */
    kit_write32(IPC_CLIENT_CONTROL, IPC_CLIENT_ENABLES | IPC_CLIENT_EXECUTE);
}

int ipc_client_replied(const struct ipc_client_request *request) {
    return ((volatile const u32 *)request->words)[IPC_CLIENT_DONE_WORD] != 0;
}

s32 ipc_client_call(struct ipc_client_request *request) {
    ipc_client_send(request);
    while (!ipc_client_replied(request))
        kit_os_idle();
    /* IOS writes its result into word 1: a descriptor, a byte count, or a negative error such as
       -106. */
    return (s32)((volatile u32 *)request->words)[1];
}

static s32 ipc_client_simple(u32 command, s32 descriptor, u32 a, u32 b) {
    u32 arguments[2] = {a, b};
    ipc_client_prepare(&ipc_client_other_request, command, descriptor, arguments, 2);
    return ipc_client_call(&ipc_client_other_request);
}

/* The path is copied into the aligned buffer and cut to 63 characters plus a NUL, so IOS never
   sees a path without an end from here. A longer path is opened under its truncated name. */
s32 ipc_client_open(const char *path, u32 mode) {
    u32 i = 0;
    for (; path[i] && i < sizeof ipc_client_path - 1; i++)
        ipc_client_path[i] = path[i];
    ipc_client_path[i] = 0;
    u32 arguments[2] = {(u32)ipc_client_path & 0x3FFFFFFFu, mode};
    ipc_client_prepare(&ipc_client_open_request, 1, 0, arguments, 2);
    return ipc_client_call(&ipc_client_open_request);
}

s32 ipc_client_close(s32 descriptor) { return ipc_client_simple(2, descriptor, 0, 0); }

s32 ipc_client_read(s32 descriptor, void *buffer, u32 length) {
    return ipc_client_simple(3, descriptor, (u32)buffer & 0x3FFFFFFFu, length);
}

s32 ipc_client_write(s32 descriptor, const void *buffer, u32 length) {
    return ipc_client_simple(4, descriptor, (u32)buffer & 0x3FFFFFFFu, length);
}

/* A negative offset travels as its two's-complement bits: -5 becomes 0xFFFFFFFB in word 3. */
s32 ipc_client_seek(s32 descriptor, s32 offset, u32 whence) { return ipc_client_simple(5, descriptor, (u32)offset, whence); }

s32 ipc_client_ioctl(s32 descriptor, u32 number, const void *in, u32 in_length, void *out, u32 out_length) {
    u32 arguments[5] = {number, (u32)in & 0x3FFFFFFFu, in_length, (u32)out & 0x3FFFFFFFu, out_length};
    ipc_client_prepare(&ipc_client_other_request, 6, descriptor, arguments, 5);
    return ipc_client_call(&ipc_client_other_request);
}

s32 ipc_client_ioctlv(s32 descriptor, u32 number, u32 inputs, u32 outputs, struct ipc_client_vector *vectors) {
    /* The caller's vectors are rewritten in place to physical addresses. Masking is idempotent, so
       passing the same vectors again gives the same table. */
    for (u32 i = 0; i < inputs + outputs; i++)
        vectors[i].address &= 0x3FFFFFFFu;
    u32 arguments[4] = {number, inputs, outputs, (u32)vectors & 0x3FFFFFFFu};
    ipc_client_prepare(&ipc_client_other_request, 7, descriptor, arguments, 4);
    return ipc_client_call(&ipc_client_other_request);
}
