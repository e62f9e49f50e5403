/* The engines program: the AES and SHA-1 engines with the standard vectors, the state-transition
   device's event hook answered by the reset button, and a power-off asked for by the program after
   it wrote a save. Every request goes to IOS through the kit's IPC client, as a game's IOS library
   sends it. */
#include "ipc_client.h"
#include "kit.h"
#include "kit_os.h"

#define ENGINES_SAVE "/title/00010000/534b4545/data/engines.sav"
#define ENGINES_OPEN_SAVE "/title/00010000/534b4545/data/open.sav"
#define ENGINES_CHUNK 65536u

/* 1 for the power-off (ENGINES_CASE=power-off), 2 for the power button (power-button), else 0. */
KIT_NATIVE_STUB(u32, native_engines_case, (void))
/* Presses the console's reset button. */
KIT_NATIVE_STUB(void, native_engines_press_reset, (void))
/* Prints how many checks passed. */
KIT_NATIVE_STUB(void, native_engines_report, (u32 checks))

u8 engines_key[16] __attribute__((aligned(32)));
u8 engines_iv[16] __attribute__((aligned(32)));
u8 engines_in[128] __attribute__((aligned(32)));
u8 engines_out[128] __attribute__((aligned(32)));
u8 engines_context[32] __attribute__((aligned(32)));
u8 engines_digest[32] __attribute__((aligned(32)));
u8 engines_chunk[ENGINES_CHUNK] __attribute__((aligned(32)));
u8 engines_block[96] __attribute__((aligned(32)));
u32 engines_event[8] __attribute__((aligned(32)));
struct ipc_client_vector engines_vectors[4] __attribute__((aligned(32)));
struct ipc_client_request engines_hook;
u32 engines_checks;

static void engines_check(s32 got, s32 expected, const char *what) {
    KIT_CHECK_EQ(got, expected, what);
    engines_checks++;
}

static void engines_same(const u8 *got, const u8 *expected, u32 length, const char *what) {
    for (u32 i = 0; i < length; i++)
        KIT_CHECK_EQ(got[i], expected[i], what);
    engines_checks++;
}

static u8 engines_digit(char c) { return (u8)(c <= '9' ? c - '0' : c - 'a' + 10); }

/* Bytes from lower-case hexadecimal digits. */
static void engines_hex(u8 *to, const char *hex) {
    for (u32 i = 0; hex[2 * i]; i++)
        to[i] = (u8)(engines_digit(hex[2 * i]) << 4 | engines_digit(hex[2 * i + 1]));
}

static u32 engines_length(const char *text) {
    u32 n = 0;
    while (text[n])
        n++;
    return n;
}

/* ---- the region settings start-up leaves in low memory ---- */

/* Unscrambles the copy at 0x80003800 the way a game's library does and checks its first lines: the
   disc's game code ends in E, so the console is American. */
static void engines_settings(void) {
    static const char expected[] = "AREA=USA\r\nMODEL=RVL-001(USA)\r\n";
    const volatile u8 *block = (const volatile u8 *)0x80003800;
    u32 key = 0x73B5DBFAu;
    for (u32 i = 0; i < sizeof expected - 1; i++) {
        KIT_CHECK_EQ(block[i] ^ (u8)key, (u8)expected[i], "the settings block in low memory");
        key = key << 1 | key >> 31;
    }
    engines_checks++;
}

/* ---- AES ---- */

static s32 engines_cipher(s32 aes, u32 number, const u8 *in, u32 in_length, u8 *out, u32 out_length, u32 key_length,
                          u8 *iv) {
    engines_vectors[0] = (struct ipc_client_vector){(u32)in, in_length};
    engines_vectors[1] = (struct ipc_client_vector){(u32)engines_key, key_length};
    engines_vectors[2] = (struct ipc_client_vector){(u32)out, out_length};
    engines_vectors[3] = (struct ipc_client_vector){(u32)iv, 16};
    return ipc_client_ioctlv(aes, number, 2, 2, engines_vectors);
}

#define ENGINES_SP800_KEY "2b7e151628aed2a6abf7158809cf4f3c"
#define ENGINES_SP800_IV "000102030405060708090a0b0c0d0e0f"
#define ENGINES_SP800_PLAIN                                                                                     \
    "6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411e5fbc1191a0a52ef"          \
    "f69f2445df4f9b17ad2b417be66c3710"
#define ENGINES_SP800_CIPHER                                                                                    \
    "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b273bed6b8e3c1743b7116e69e22229516"          \
    "3ff1caa1681fac09120eca307586e1a7"

u8 engines_plain[64], engines_expected[64];

static void engines_sp800(void) {
    engines_hex(engines_key, ENGINES_SP800_KEY);
    engines_hex(engines_iv, ENGINES_SP800_IV);
    engines_hex(engines_in, ENGINES_SP800_PLAIN);
}

static void engines_aes(void) {
    s32 aes = ipc_client_open("/dev/aes", 0);
    engines_check(aes >= 0, 1, "opening /dev/aes");
    /* FIPS-197 C.1: one block with a zero vector is the block cipher itself. */
    engines_hex(engines_key, "000102030405060708090a0b0c0d0e0f");
    memset(engines_iv, 0, 16);
    engines_hex(engines_in, "00112233445566778899aabbccddeeff");
    engines_hex(engines_expected, "69c4e0d86a7b0430d8cdb78070b4c55a");
    engines_check(engines_cipher(aes, 2, engines_in, 16, engines_out, 16, 16, engines_iv), 0, "FIPS-197 encryption");
    engines_same(engines_out, engines_expected, 16, "FIPS-197 cipher text");
    memset(engines_iv, 0, 16);
    engines_check(engines_cipher(aes, 3, engines_out, 16, engines_out, 16, 16, engines_iv), 0, "FIPS-197 decryption in place");
    engines_same(engines_out, engines_in, 16, "FIPS-197 plain text");

    /* SP 800-38A F.2.1 in one call, then in two calls chained through the vector buffer. */
    engines_hex(engines_plain, ENGINES_SP800_PLAIN);
    engines_hex(engines_expected, ENGINES_SP800_CIPHER);
    engines_sp800();
    engines_check(engines_cipher(aes, 2, engines_in, 64, engines_out, 64, 16, engines_iv), 0, "CBC encryption");
    engines_same(engines_out, engines_expected, 64, "CBC cipher text");
    engines_same(engines_iv, engines_expected + 48, 16, "the vector holds the last block");
    engines_sp800();
    memset(engines_out, 0, 64);
    engines_check(engines_cipher(aes, 2, engines_in, 16, engines_out, 16, 16, engines_iv), 0, "the first block");
    engines_check(engines_cipher(aes, 2, engines_in + 16, 48, engines_out + 16, 48, 16, engines_iv), 0, "the rest");
    engines_same(engines_out, engines_expected, 64, "split calls equal one call");
    engines_sp800();
    engines_check(engines_cipher(aes, 3, engines_out, 64, engines_out, 64, 16, engines_iv), 0, "CBC decryption in place");
    engines_same(engines_out, engines_plain, 64, "CBC plain text");

    /* Refused forms: -4, and the destination keeps its bytes. */
    engines_sp800();
    memset(engines_out, 0x5A, 64);
    engines_check(engines_cipher(aes, 2, engines_in, 64, engines_out, 64, 24, engines_iv), -4, "a 24-byte key");
    engines_check(engines_cipher(aes, 2, engines_in, 24, engines_out, 24, 16, engines_iv), -4, "a part block");
    engines_check(engines_cipher(aes, 2, engines_in, 64, engines_out, 64, 16, engines_block + 2), -4, "an unaligned vector");
    for (u32 i = 0; i < 64; i++)
        KIT_CHECK_EQ(engines_out[i], 0x5A, "the destination is untouched");
    engines_check(ipc_client_close(aes), 0, "closing /dev/aes");
}

/* ---- SHA-1 ---- */

static s32 engines_sha(s32 sha, u32 number, const u8 *data, u32 length) {
    engines_vectors[0] = (struct ipc_client_vector){(u32)data, length};
    engines_vectors[1] = (struct ipc_client_vector){(u32)engines_context, 28};
    engines_vectors[2] = (struct ipc_client_vector){(u32)engines_digest, 20};
    return ipc_client_ioctlv(sha, number, 1, 2, engines_vectors);
}

static void engines_sha_text(s32 sha, const char *text, const char *digest) {
    u32 length = engines_length(text);
    u8 expected[20];
    memcpy(engines_block, text, length);
    engines_hex(expected, digest);
    engines_check(engines_sha(sha, 0, 0, 0), 0, "SHA-1 init");
    engines_check(engines_sha(sha, 2, length ? engines_block : 0, length), 0, "SHA-1 final");
    engines_same(engines_digest, expected, 20, text);
}

/* A million "a": fifteen updates of 64 KiB, then a final of the 16960 bytes left. */
static void engines_sha_million(s32 sha) {
    u8 expected[20];
    engines_hex(expected, "34aa973cd4c4daa4f61eeb2bdbad27316534016f");
    memset(engines_chunk, 'a', ENGINES_CHUNK);
    engines_check(engines_sha(sha, 0, 0, 0), 0, "SHA-1 init");
    for (u32 i = 0; i < 15; i++)
        KIT_CHECK_EQ(engines_sha(sha, 1, engines_chunk, ENGINES_CHUNK), 0, "SHA-1 update");
    engines_check(engines_sha(sha, 2, engines_chunk, 1000000u - 15 * ENGINES_CHUNK), 0, "the last bytes");
    engines_same(engines_digest, expected, 20, "a million a");
}

static void engines_sha_all(void) {
    s32 sha = ipc_client_open("/dev/sha", 0);
    engines_check(sha >= 0, 1, "opening /dev/sha");
    engines_sha_text(sha, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d");
    engines_sha_text(sha, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709");
    engines_sha_text(sha, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
    engines_sha_million(sha);
    engines_check(engines_sha(sha, 1, engines_block, 3), -4, "an update of a part block");
    engines_check(ipc_client_close(sha), 0, "closing /dev/sha");
}

/* ---- the event hook and the power-off ---- */

/* Leaves an event hook pending, as the system software does to learn of the buttons. */
static void engines_hook_leave(void) {
    s32 hook = ipc_client_open("/dev/stm/eventhook", 0);
    engines_check(hook >= 0, 1, "opening the event hook");
    u32 arguments[5] = {0x1000, 0, 0, (u32)engines_event & 0x3FFFFFFFu, 4};
    engines_event[0] = 0xEEEEEEEE;
    ipc_client_prepare(&engines_hook, 6, hook, arguments, 5);
    ipc_client_send(&engines_hook);
    for (int i = 0; i < 5; i++)
        kit_os_idle();
    engines_check(ipc_client_replied(&engines_hook), 0, "the hook waits for a button");
}

/* Waits for the hook's answer; the event it carries. */
static u32 engines_hook_event(void) {
    while (!ipc_client_replied(&engines_hook))
        kit_os_idle();
    engines_check((s32)engines_hook.words[1], 0, "the hook's answer");
    return engines_event[0];
}

static void engines_reset_hook(void) {
    engines_hook_leave();
    native_engines_press_reset();
    engines_check((s32)engines_hook_event(), 0x00020000, "the reset button's event");
}

static s32 engines_write_save(const char *path, const char *text) {
    s32 fs = ipc_client_open("/dev/fs", 0);
    static u8 block[76] __attribute__((aligned(32)));
    memset(block, 0, sizeof block);
    memcpy(block + 6, path, engines_length(path));
    block[70] = 3, block[71] = 3, block[72] = 3;
    s32 created = ipc_client_ioctl(fs, 9, block, 76, 0, 0);
    KIT_CHECK_EQ(created == 0 || created == -105, 1, "creating a save (or finding it there)");
    s32 file = ipc_client_open(path, 3);
    KIT_CHECK_EQ(ipc_client_write(file, text, engines_length(text)), (s32)engines_length(text), "writing a save");
    ipc_client_close(fs);
    return file;
}

/* Turns the console off through /dev/stm/immediate after writing one save and leaving another open. */
static void engines_power_off(void) {
    s32 file = engines_write_save(ENGINES_SAVE, "saved before the power went");
    KIT_CHECK_EQ(ipc_client_close(file), 0, "closing the save");
    (void)engines_write_save(ENGINES_OPEN_SAVE, "left open when the power went"); /* never closed */
    s32 stm = ipc_client_open("/dev/stm/immediate", 0);
    ipc_client_ioctl(stm, 0x2003, 0, 0, 0, 0);
    native_kit_fail("the console is still on after a power-off", 0, 0);
}

int main(void) {
    kit_os_start();
    ipc_client_start();
    kit_os_enable();
    u32 which = native_engines_case();
    if (which == 2) {
        engines_hook_leave();
        native_kit_print("engines: waiting for the power button");
        engines_check((s32)engines_hook_event(), 0x00000800, "the power button's event");
        native_kit_print("engines: the power button was pressed, turning off");
    }
    if (which)
        engines_power_off();
    engines_settings();
    engines_aes();
    engines_sha_all();
    engines_reset_hook();
    native_engines_report(engines_checks);
    return 0;
}
