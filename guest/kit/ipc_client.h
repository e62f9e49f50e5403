/* A small IPC client for kit programs: requests to IOS the way a game's IOS library sends them.
 *
 * Each request is a 0x40-byte record handed over through the message and control registers; the
 * client then waits, idling, for IOS to acknowledge it and later to reply, both through the IPC
 * interrupt (processor-interface cause bit 14, Hollywood flag 0x40000000). The interrupt handler
 * clears the ack, takes replies one at a time and clears the Hollywood flag, as the game's library
 * does. Every interrupt it sees is logged as a letter: 'a' for an acknowledgement, 'r' for a reply,
 * so programs can check the order of events.
 *
 * Requests that IOS holds never reply: ipc_client_send leaves them in flight and a program checks
 * on them with ipc_client_replied. Needs kit_os_start before ipc_client_start. */
#ifndef IPC_CLIENT_H
#define IPC_CLIENT_H

#include "kit.h"

#define IPC_CLIENT_LOG_BYTES 256

struct ipc_client_request {
    u32 words[16]; /* the record IOS reads and answers in (words 0-7); word 15 is the client's */
} __attribute__((aligned(32)));

struct ipc_client_vector {
    u32 address;
    u32 length;
};

void ipc_client_start(void);
/* Sends a prepared record and returns at once; the reply comes later. */
void ipc_client_send(struct ipc_client_request *request);
/* True once the reply interrupt for the record was taken. */
int ipc_client_replied(const struct ipc_client_request *request);
/* Sends a prepared record and waits for its reply; returns the result. */
s32 ipc_client_call(struct ipc_client_request *request);

s32 ipc_client_open(const char *path, u32 mode);
s32 ipc_client_close(s32 descriptor);
s32 ipc_client_read(s32 descriptor, void *buffer, u32 length);
s32 ipc_client_write(s32 descriptor, const void *buffer, u32 length);
s32 ipc_client_seek(s32 descriptor, s32 offset, u32 whence);
s32 ipc_client_ioctl(s32 descriptor, u32 number, const void *in, u32 in_length, void *out, u32 out_length);
s32 ipc_client_ioctlv(s32 descriptor, u32 number, u32 inputs, u32 outputs, struct ipc_client_vector *vectors);
/* Fills a record for any command (the first word) with up to five arguments. */
void ipc_client_prepare(struct ipc_client_request *request, u32 command, s32 descriptor, const u32 *arguments, int count);

/* The letters of the interrupts seen so far ('a' ack, 'r' reply), NUL-ended; cleared by the reset. */
const char *ipc_client_log(void);
void ipc_client_log_reset(void);

#endif
