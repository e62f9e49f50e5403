/* The guest side of the kit: freestanding C for the console's processor.
 *
 * A function declared with KIT_NATIVE_STUB is a guest stub whose body is a trap: the title library
 * built for the program maps every function named native_... to the host function of the same
 * name, so calling the stub runs native code. `noipa` keeps the compiler from assuming anything
 * about the stub's body at its call sites. */
#ifndef KIT_H
#define KIT_H

typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;
typedef unsigned long long u64;
typedef signed int s32;

#define KIT_NATIVE_STUB(ret, name, params) \
    __attribute__((noipa, noinline, used)) ret name params { __asm__ volatile("trap"); return (ret)0; }

#define KIT_NATIVE_DECLARE(ret, name, params) __attribute__((noipa, noinline)) ret name params;

/* Services every kit program has (guest/kit/kit.c and kit_native.cpp). */
KIT_NATIVE_DECLARE(void, native_kit_print, (const char *text))
KIT_NATIVE_DECLARE(void, native_kit_print_hex, (const char *label, u32 value))
KIT_NATIVE_DECLARE(void, native_kit_exit, (int code))
KIT_NATIVE_DECLARE(void, native_kit_fail, (const char *what, u32 got, u32 expected))

/* Evaluates each operand once: a check of a call with side effects (a request) makes it once. */
#define KIT_CHECK_EQ(got, expected, what)                                 \
    do {                                                                  \
        u32 kit_got_ = (u32)(got), kit_expected_ = (u32)(expected);        \
        if (kit_got_ != kit_expected_)                                    \
            native_kit_fail(what, kit_got_, kit_expected_);               \
    } while (0)

static inline u32 kit_read32(u32 address) { return *(volatile u32 *)address; }
static inline void kit_write32(u32 address, u32 value) { *(volatile u32 *)address = value; }

void *memcpy(void *to, const void *from, unsigned long bytes);
void *memset(void *to, int value, unsigned long bytes);

#endif
