/* The IPC program: a game's view of IOS through the kit's IPC client. It opens devices and NAND
   files (a save the host prepared), sends ioctls and ioctlvs, and checks the answers, the descriptor numbers and the order of
   the IPC interrupts (each request: an ack, then a reply), including the errors IOS gives for bad
   descriptors, unknown devices, paths with no end and pointers outside memory. */
#include "kit.h"
#include "kit_os.h"
#include "ipc_client.h"

#define IPC_ERROR_ARGUMENT (-4)
#define IPC_ERROR_NO_DEVICE (-6)
#define IPC_ERROR_INVALID (-101)
#define IPC_ERROR_NOT_FOUND (-106)

static u8 ipc_buffer[64] __attribute__((aligned(32)));
static struct ipc_client_vector ipc_vectors[4] __attribute__((aligned(32)));
static struct ipc_client_request ipc_request, ipc_held_request;
static char ipc_endless_path[80] __attribute__((aligned(32)));

static int ipc_same_bytes(const void *a, const void *b, u32 count) {
    const u8 *x = a, *y = b;
    for (u32 i = 0; i < count; i++)
        if (x[i] != y[i])
            return 0;
    return 1;
}

static int ipc_same(const char *a, const char *b) {
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

/* Each request of a call is acknowledged and then replied to, one interrupt each. */
static void ipc_check_interrupts(const char *expected) {
    KIT_CHECK_EQ(ipc_same(ipc_client_log(), expected), 1, "the IPC interrupts came as ack, reply");
    ipc_client_log_reset();
}

static void ipc_check_descriptors(void) {
    KIT_CHECK_EQ(ipc_client_open("/dev/fs", 0), 3, "first open");
    KIT_CHECK_EQ(ipc_client_open("/dev/fs", 0), 4, "second open");
    KIT_CHECK_EQ(ipc_client_close(3), 0, "close");
    KIT_CHECK_EQ(ipc_client_open("/dev/es", 0), 3, "the lowest free descriptor again");
    ipc_check_interrupts("arararar");
    KIT_CHECK_EQ(ipc_client_close(7), IPC_ERROR_NOT_FOUND, "a descriptor not open");
    KIT_CHECK_EQ(ipc_client_ioctl(2, 1, 0, 0, 0, 0), IPC_ERROR_NOT_FOUND, "descriptor 2");
    native_kit_print("ipc: descriptors 3, 4, then 3 again");
}

static void ipc_check_paths(void) {
    KIT_CHECK_EQ(ipc_client_open("/dev/nothing", 0), IPC_ERROR_NO_DEVICE, "an unknown device");
    KIT_CHECK_EQ(ipc_client_open("/dev/sdio", 0), IPC_ERROR_NO_DEVICE, "the SD folder itself");
    KIT_CHECK_EQ(ipc_client_open("/shared2/nothing.bin", 1), IPC_ERROR_NOT_FOUND, "a NAND file that isn't there");
    memset(ipc_endless_path, 'a', sizeof ipc_endless_path);
    ipc_endless_path[0] = '/';
    u32 endless[2] = {(u32)ipc_endless_path & 0x3FFFFFFFu, 1};
    ipc_client_prepare(&ipc_request, 1, 0, endless, 2);
    KIT_CHECK_EQ(ipc_client_call(&ipc_request), IPC_ERROR_INVALID, "a path with no end in 64 bytes");
    u32 nowhere[2] = {0x01800000, 1};
    ipc_client_prepare(&ipc_request, 1, 0, nowhere, 2);
    KIT_CHECK_EQ(ipc_client_call(&ipc_request), IPC_ERROR_ARGUMENT, "a path outside memory");
    native_kit_print("ipc: unknown devices, missing files and bad paths answered");
}

static void ipc_check_unmodelled(void) {
    s32 sd = ipc_client_open("/dev/sdio/slot0", 0);
    KIT_CHECK_EQ(sd, 5, "the SD device");
    KIT_CHECK_EQ(ipc_client_ioctl(sd, 1, ipc_buffer, 4, ipc_buffer, 4), IPC_ERROR_ARGUMENT, "an SD ioctl");
    s32 wl = ipc_client_open("/dev/wl0", 0);
    KIT_CHECK_EQ(wl, 6, "the wireless device");
    ipc_vectors[0].address = (u32)ipc_buffer, ipc_vectors[0].length = 8;
    ipc_vectors[1].address = (u32)ipc_buffer + 32, ipc_vectors[1].length = 8;
    KIT_CHECK_EQ(ipc_client_ioctlv(wl, 0x1C, 1, 1, ipc_vectors), IPC_ERROR_ARGUMENT, "a wireless ioctlv");
    KIT_CHECK_EQ(ipc_client_read(wl, (void *)0x81800000, 4), IPC_ERROR_ARGUMENT, "a read into no memory");
    KIT_CHECK_EQ(ipc_client_close(wl), 0, "closing the wireless device");
    KIT_CHECK_EQ(ipc_client_close(sd), 0, "closing the SD device");
    native_kit_print("ipc: devices nobody models answer -4");
}

/* A save file the host put in the saves folder: read it, write over its start, read it again. The
   host sees the change once the descriptor is closed. */
static void ipc_check_nand_file(void) {
    s32 file = ipc_client_open("/title/00010000/534b5045/data/save.txt", 3);
    KIT_CHECK_EQ(file, 5, "the save file");
    KIT_CHECK_EQ(ipc_client_read(file, ipc_buffer, sizeof ipc_buffer), 19, "reading the save");
    KIT_CHECK_EQ(ipc_same_bytes(ipc_buffer, "written by the host", 19), 1, "the save's bytes");
    KIT_CHECK_EQ(ipc_client_seek(file, 0, 0), 0, "seeking to the start");
    KIT_CHECK_EQ(ipc_client_write(file, "WRITTEN", 7), 7, "writing the save");
    KIT_CHECK_EQ(ipc_client_seek(file, -5, 2), 14, "seeking from the end");
    KIT_CHECK_EQ(ipc_client_read(file, ipc_buffer, sizeof ipc_buffer), 5, "reading the end");
    KIT_CHECK_EQ(ipc_client_close(file), 0, "closing the save");
    native_kit_print("ipc: a save file read, changed and closed");
}

/* /dev/usb/oh1 holds every request: acknowledged, never replied. */
static void ipc_check_held(void) {
    s32 usb = ipc_client_open("/dev/usb/oh1", 0);
    KIT_CHECK_EQ(usb, 5, "the USB host");
    ipc_client_log_reset();
    u32 arguments[1] = {0};
    ipc_client_prepare(&ipc_held_request, 6, usb, arguments, 1);
    ipc_client_send(&ipc_held_request);
    for (int i = 0; i < 20; i++)
        kit_os_idle();
    KIT_CHECK_EQ(ipc_client_replied(&ipc_held_request), 0, "a held request");
    ipc_check_interrupts("a");
    native_kit_print("ipc: a held request is acknowledged and waits");
}

/* 29 descriptors in all, from 3 to 31. */
static void ipc_check_exhaustion(void) {
    s32 last = 0, opened = 0;
    for (;;) {
        s32 d = ipc_client_open("/dev/fs", 0);
        if (d < 0) {
            KIT_CHECK_EQ(d, IPC_ERROR_NOT_FOUND, "no descriptor left");
            break;
        }
        last = d, opened++;
    }
    KIT_CHECK_EQ(last, 31, "the last descriptor");
    KIT_CHECK_EQ(opened, 29 - 3, "descriptors left after the three open ones");
    native_kit_print("ipc: 29 descriptors, then -106");
}

int main(void) {
    kit_os_start();
    ipc_client_start();
    kit_os_enable();
    ipc_check_descriptors();
    ipc_check_paths();
    ipc_check_unmodelled();
    ipc_check_nand_file();
    ipc_check_held();
    ipc_check_exhaustion();
    return 0;
}
