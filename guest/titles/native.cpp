// The titles program's native code: the requests a game sends to /dev/es and /dev/di as it starts.
// Each request is built in the program's memory (titles_request, titles_vectors, titles_buffer) the
// way the game's IOS library builds it, and handed to IOS by titles_submit. Every answer is printed
// as "titles: <what> -> <answer>" with the bytes it produced in hexadecimal, for the end-to-end test
// to compare with the files it made.
#include "kit_native.h"

#include "ios/ios.h"

#include <string.h>

#include <string>

// Size of the descriptor table. Opens hand out slots from 3 upward, so 0 to 2 are never given out
// and at most 29 devices can be open at once.
#define TITLES_DESCRIPTORS 32
// Returned by an open when the path names no known device or when every slot from 3 to 31 is
// taken.
#define TITLES_NO_DEVICE (-6)

// Holds the guest addresses of the one request block, the vector array and the scratch area.
// `next` only grows, so buffers are never reused within a run.
struct titles_room {
    uint32_t request, vectors, buffer;
    uint32_t next; // the next free byte of the buffer
};

static titles_room titles_memory;
static int32_t titles_descriptors[TITLES_DESCRIPTORS]; // 1 /dev/es, 2 /dev/di

// ---- IOS ----

// Stands in for the IPC interface: descriptors opened by path, requests to the device's handler.
static int32_t titles_submit(uint32_t request) {
    // Every request keeps its command at +0 and its descriptor at +8. An open keeps the address of
    // its path at +12 instead of a descriptor.
    uint32_t command = guest_read32(request), descriptor = guest_read32(request + 8);
    if (command == IOS_OPEN) {
        std::string path;
        // The path is read up to its NUL and at most 63 characters, so a longer path is cut short
        // and matches neither device.
        for (uint32_t at = guest_read32(request + 12); guest_read8(at) && path.size() < 63; at++)
            path.push_back((char)guest_read8(at));
        int32_t device = path == "/dev/es" ? 1 : path == "/dev/di" ? 2 : 0;
        // When `device` is 0 the loop never runs, so an unknown path falls through to
        // TITLES_NO_DEVICE. With an empty table, the first open gets 3 and the second gets 4.
        for (int32_t d = 3; device && d < TITLES_DESCRIPTORS; d++) {
            if (!titles_descriptors[d]) {
                titles_descriptors[d] = device;
                return d;
            }
        }
        return TITLES_NO_DEVICE;
    }
    // The descriptor is read as unsigned, so a negative one written by the caller also fails the
    // range check here.
    if (descriptor >= TITLES_DESCRIPTORS || !titles_descriptors[descriptor])
        return ES_ERROR_NOT_FOUND;
    if (command == IOS_CLOSE) {
        // Freeing the slot lets a later open reuse this number.
        titles_descriptors[descriptor] = 0;
        return 0;
    }
    // Device kind 1 goes to the ES handler and anything else to the DI handler. An answer the
    // handlers do not model comes back as -4.
    int32_t answer = titles_descriptors[descriptor] == 1 ? es_request(command, request) : di_request(command, request);
    return answer == IOS_ANSWER_NOT_MODELLED ? -4 : answer;
}

static void titles_clear_request(uint32_t command, int32_t descriptor) {
    // Clearing the whole block keeps words from the previous request out of one that does not
    // write them.
    memset(guest_host(titles_memory.request), 0, IOS_REQUEST_BYTES);
    guest_write32(titles_memory.request, command);
    guest_write32(titles_memory.request + 8, (uint32_t)descriptor);
}

// A buffer of `bytes` in the program's memory, filled with 0xEE so untouched bytes show.
static uint32_t titles_buffer(uint32_t bytes) {
    // Bump allocation rounded up to 32 bytes: a 4-byte buffer advances `next` by 32, and a
    // 0x200-byte one by 0x200. Only `bytes` are filled with 0xEE, not the padding.
    uint32_t address = titles_memory.buffer + titles_memory.next;
    titles_memory.next += (bytes + 31) & ~31u;
    KIT_EXPECT_EQ(titles_memory.next <= 0x8000, 1);
    memset(guest_host(address), 0xEE, bytes);
    return address;
}

static int32_t titles_open(const char *path) {
    // The name buffer is zeroed first because memcpy does not copy the terminator, so the NUL
    // comes from the zeroing.
    uint32_t name = titles_buffer(64);
    memset(guest_host(name), 0, 64);
    memcpy(guest_host(name), path, strlen(path));
    titles_clear_request(IOS_OPEN, 0);
    // Masking clears the top two bits, giving the physical form of a cached 0x80000000-range
    // address, as in every address this file puts in a request.
    guest_write32(titles_memory.request + 12, name & 0x3FFFFFFF);
    return titles_submit(titles_memory.request);
}

struct titles_vector {
    uint32_t address, length;
};

// The ioctlv layout: the ioctl number at +12, the input and output counts at +16 and +20, and the
// vector array at +24. Inputs are written first, then outputs, 8 bytes each, so one input and two
// outputs fill 24 bytes.
static int32_t titles_ioctlv(int32_t descriptor, uint32_t ioctl, std::initializer_list<titles_vector> inputs,
                             std::initializer_list<titles_vector> outputs) {
    titles_clear_request(IOS_IOCTLV, descriptor);
    guest_write32(titles_memory.request + 12, ioctl);
    guest_write32(titles_memory.request + 16, (uint32_t)inputs.size());
    guest_write32(titles_memory.request + 20, (uint32_t)outputs.size());
    guest_write32(titles_memory.request + 24, titles_memory.vectors & 0x3FFFFFFF);
    uint32_t at = titles_memory.vectors;
    for (const std::initializer_list<titles_vector> *list : {&inputs, &outputs}) {
        for (const titles_vector &vector : *list) {
            guest_write32(at, vector.address & 0x3FFFFFFF);
            guest_write32(at + 4, vector.length);
            at += 8;
        }
    }
    return titles_submit(titles_memory.request);
}

// The plain ioctl layout: the input address at +16 with its length fixed at 0x20, and the output
// address and length at +24 and +28.
static int32_t titles_ioctl(int32_t descriptor, uint32_t ioctl, uint32_t input, uint32_t output, uint32_t output_length) {
    titles_clear_request(IOS_IOCTL, descriptor);
    guest_write32(titles_memory.request + 12, ioctl);
    guest_write32(titles_memory.request + 16, input & 0x3FFFFFFF);
    guest_write32(titles_memory.request + 20, 0x20);
    guest_write32(titles_memory.request + 24, output & 0x3FFFFFFF);
    guest_write32(titles_memory.request + 28, output_length);
    return titles_submit(titles_memory.request);
}

// ---- printing ----

static void titles_print(const char *what, int32_t answer, uint32_t address = 0, uint32_t bytes = 0) {
    // The bytes are printed even when the answer is negative, so a failed request shows whether
    // its buffer stayed at 0xEE.
    fprintf(stderr, "titles: %s -> %d", what, answer);
    if (bytes)
        fputc(' ', stderr);
    for (uint32_t i = 0; i < bytes; i++)
        fprintf(stderr, "%02x", guest_read8(address + i));
    fputc('\n', stderr);
}

// Puts `value` in a fresh buffer and returns its address, for use as an input vector.
static uint32_t titles_word(uint32_t value) {
    uint32_t address = titles_buffer(4);
    guest_write32(address, value);
    return address;
}

static uint32_t titles_title(uint64_t value) {
    uint32_t address = titles_buffer(8);
    guest_write64(address, value);
    return address;
}

// ---- the requests ----

static void titles_ask_es(int32_t es) {
    // The title ID answered here is copied into its own buffer, `running`, which later requests
    // pass as their input.
    uint32_t title_id = titles_buffer(8);
    int32_t answer = titles_ioctlv(es, 32, {}, {{title_id, 8}});
    titles_print("title ID", answer, title_id, 8);
    uint32_t running = titles_title(guest_read64(title_id));

    uint32_t view_size = titles_buffer(4);
    titles_print("TMD view size", titles_ioctlv(es, 20, {{running, 8}}, {{view_size, 4}}), view_size, 4);
    uint32_t size = guest_read32(view_size);
    uint32_t view = titles_buffer(size);
    titles_print("TMD view", titles_ioctlv(es, 21, {{running, 8}, {titles_word(size), 4}}, {{view, size}}), view, size);

    uint32_t count_at = titles_buffer(4);
    titles_print("ticket views", titles_ioctlv(es, 18, {{running, 8}}, {{count_at, 4}}), count_at, 4);
    uint32_t count = guest_read32(count_at);
    // Each ticket view is 216 bytes, so the buffer is sized by the count the previous request
    // returned.
    uint32_t views = titles_buffer(216 * count);
    answer = titles_ioctlv(es, 19, {{running, 8}, {titles_word(count), 4}}, {{views, 216 * count}});
    titles_print("ticket view bytes", answer, views, 216 * count);

    uint32_t folder = titles_buffer(32);
    // The output vector is 30 bytes but 32 are printed, so the last two show 0xEE unless the
    // handler wrote past the vector's length.
    titles_print("data folder", titles_ioctlv(es, 29, {{running, 8}}, {{folder, 30}}), folder, 32);

    // The answer is the content handle itself; it is stored in a word so the read and close
    // requests can pass it as input.
    int32_t handle = titles_ioctlv(es, 9, {{titles_word(0), 4}}, {});
    titles_print("open content 0", handle);
    uint32_t content = titles_buffer(0x200);
    uint32_t handle_at = titles_word((uint32_t)handle);
    titles_print("read content", titles_ioctlv(es, 10, {{handle_at, 4}}, {{content, 0x200}}), content, 0x200);
    titles_print("read at the end", titles_ioctlv(es, 10, {{handle_at, 4}}, {{content, 0x200}}));
    titles_print("close content", titles_ioctlv(es, 11, {{handle_at, 4}}, {}));

    // Asking for 0x20000001 titles of 8 bytes each means 0x100000008 bytes, which does not fit in
    // 32 bits, while the output vector holds only 8.
    uint32_t wanted_too_many = titles_word(0x20000001);
    uint32_t small = titles_buffer(8);
    titles_print("titles, 8 x wanted past 4 GiB", titles_ioctlv(es, 15, {{wanted_too_many, 4}}, {{small, 8}}));
    titles_print("title count with an input", titles_ioctlv(es, 12, {{running, 8}}, {{small, 4}}));
}

static void titles_ask_di(int32_t di) {
    uint32_t input = titles_buffer(0x20);
    uint32_t disc_id = titles_buffer(0x20);
    // Apart from the words set below, the input buffer still holds the 0xEE fill.
    titles_print("disc ID", titles_ioctl(di, 0x70, input, disc_id, 0x20), disc_id, 0x20);

    guest_write32(input + 4, 0x20);   // length
    guest_write32(input + 8, 0x10);   // word offset: bytes 0x40-0x5F of the partition
    uint32_t block = titles_buffer(0x20);
    titles_print("disc block", titles_ioctl(di, 0x71, input, block, 0x20), block, 0x20);
    guest_write32(input + 4, 0x40);   // longer than the buffer
    titles_print("disc block longer than its buffer", titles_ioctl(di, 0x71, input, block, 0x20), block, 0x20);

    uint32_t cover = titles_buffer(0x20);
    // Only the first 4 of the 0x20 output bytes are printed.
    titles_print("cover status", titles_ioctl(di, 0x88, input, cover, 0x20), cover, 4);

    uint32_t tmd = titles_buffer(0x400);
    uint32_t error = titles_buffer(4);
    // One input and two outputs, a 0x400-byte TMD and a 4-byte error word. The same answer is
    // printed once with each buffer.
    int32_t answer = titles_ioctlv(di, 0x8B, {{input, 0x20}}, {{tmd, 0x400}, {error, 4}});
    titles_print("open partition", answer, tmd, 0x400);
    titles_print("open partition error word", answer, error, 4);
}

extern "C" void native_titles_start(void) {
    // The scratch area's offset `next` starts at 0 for this run.
    titles_memory = {kit_guest_address("titles_request"), kit_guest_address("titles_vectors"),
                     kit_guest_address("titles_buffer"), 0};
    KIT_EXPECT_EQ(titles_memory.request && titles_memory.vectors && titles_memory.buffer, 1);
    // The descriptor table starts zeroed, so /dev/es normally gets 3 and /dev/di gets 4.
    int32_t es = titles_open("/dev/es"), di = titles_open("/dev/di");
    titles_print("open /dev/es", es);
    titles_print("open /dev/di", di);
    titles_ask_es(es);
    titles_ask_di(di);
    fprintf(stderr, "titles: done\n");
}
