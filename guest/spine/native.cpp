// The spine program's native code. SPINE_CASE chooses what the entry point does:
//   low-memory   check the words the boot code leaves in low memory (Wii with IOS 28, or GameCube)
//   dispatch     run native functions by cached, physical and MEM2 addresses
//   modules      bind a module, move it (let go, bound again), call it again through its slot
//   panic/fatal  report a game panic or fatal error the way the game's libraries do
//   uncached     dispatch an address that has no native code
//   crash        fault outside guest memory, as a broken native function would
//   stray        touch guest memory nobody committed, then return normally
#include "kit_native.h"

#include <stdlib.h>
#include <string.h>

static uint32_t spine_calls_mem1, spine_calls_mem2, spine_calls_module;

extern "C" void native_spine_mem1(void) { spine_calls_mem1++; }
extern "C" void native_spine_mem2(void) { spine_calls_mem2++; }
extern "C" void native_spine_module_hello(void) { spine_calls_module++; }
extern "C" void native_spine_module_twice(void) { spine_calls_module += 2; }

static void spine_check_low_memory(void) {
    uint32_t file_table = guest_read32(0x80000038);
    KIT_EXPECT_EQ(guest_read32(0x80000020), 0x0D15EA5E);
    KIT_EXPECT_EQ(guest_read32(0x80000024), 1);
    KIT_EXPECT_EQ(guest_read32(0x80000028), 0x01800000);
    KIT_EXPECT_EQ(guest_read32(0x80000030), 0);
    KIT_EXPECT_EQ(guest_read32(0x80000034), file_table);
    KIT_EXPECT_EQ(guest_read32(0x800000F0), 0x01800000);
    KIT_EXPECT_EQ(guest_read32(0x800000CC), 0); // an "E" disc: NTSC
    KIT_EXPECT_EQ(file_table & 31, 0);
    // The file table at F holds the root entry: a directory whose count is at least 1.
    KIT_EXPECT_EQ(guest_read8(file_table), 1);
    KIT_EXPECT_EQ(guest_read32(0x8000003C) >= 12, 1);
    if (gamecube_mode) {
        KIT_EXPECT_EQ(guest_read32(0x8000002C), 0x10000006);
        KIT_EXPECT_EQ(guest_read32(0x800000F8), 162000000);
        KIT_EXPECT_EQ(guest_read32(0x800000FC), 486000000);
        KIT_EXPECT_EQ(guest_read32(0x800000D0), 0x01000000);
        KIT_EXPECT_EQ(guest_read32(0x8000001C), 0xC2339F3D);
        KIT_EXPECT_EQ(file_table + guest_read32(0x8000003C) <= 0x81800000, 1);
        KIT_EXPECT_EQ(guest_read32(0x80003100), 0); // no Wii globals
    } else {
        KIT_EXPECT_EQ(guest_read32(0x80000018), 0x5D1C9EA3);
        KIT_EXPECT_EQ(guest_read32(0x8000002C), 0x00000023);
        KIT_EXPECT_EQ(guest_read32(0x800000F8), 243000000);
        KIT_EXPECT_EQ(guest_read32(0x800000FC), 729000000);
        KIT_EXPECT_EQ(guest_read32(0x80003110), file_table);
        KIT_EXPECT_EQ(guest_read32(0x80003120), 0x93800000); // IOS 28
        KIT_EXPECT_EQ(guest_read32(0x80003128), 0x937E0000);
        KIT_EXPECT_EQ(guest_read32(0x80003140), 28u << 16);
        KIT_EXPECT_EQ(guest_read32(0x80003148), 0x93800000);
        KIT_EXPECT_EQ(guest_read32(0x8000314C), 0x93820000);
        KIT_EXPECT_EQ(guest_read32(0x80003180), 0x534B5745); // "SKWE"
        KIT_EXPECT_EQ(file_table + guest_read32(0x8000003C) <= 0x817FEC60, 1);
    }
    fprintf(stderr, "spine: low memory as the boot code leaves it\n");
}

static void spine_check_dispatch(void) {
    uint32_t in_mem1 = kit_guest_address("native_spine_mem1");
    uint32_t in_mem2 = kit_guest_address("native_spine_mem2");
    dispatch(in_mem1);               // the code slot
    dispatch(in_mem1 & 0x3FFFFFFF);  // the physical twin, by its slot
    KIT_EXPECT_EQ(spine_calls_mem1, 2);
    dispatch(in_mem2);               // MEM2: the function-table search
    dispatch(in_mem2 & 0x3FFFFFFF);  // physical MEM2: its cached twin
    KIT_EXPECT_EQ(spine_calls_mem2, 2);
    KIT_EXPECT_EQ(translated_at(in_mem2) != nullptr, 1);
    // An uncached address has no slot and no table entry of its own.
    KIT_EXPECT_EQ(translated_at((in_mem1 & 0x3FFFFFFF) | 0xC0000000u) == nullptr, 1);
    fprintf(stderr, "spine: dispatch reached every native function\n");
}

// Copies the module's text behind a header at `header`, the way the game's module loader links it.
static uint32_t spine_place_module(uint32_t header) {
    uint32_t start = kit_guest_address("__kitmodule_start"), end = kit_guest_address("__kitmodule_end");
    uint32_t text = header + 0x100, table = header + 0x40;
    memset(guest_host(header), 0, 0x100);
    guest_write32(header, 7);             // module ID
    guest_write32(header + 12, 2);        // sections
    guest_write32(header + 16, table);    // section table
    guest_write32(table + 8, text | 1);   // section 1: the text, executable
    guest_write32(table + 12, end - start);
    memcpy(guest_host(text), guest_host(start), end - start);
    return text;
}

static void spine_check_modules(void) {
    uint32_t offset = kit_guest_address("native_spine_module_twice") - kit_guest_address("__kitmodule_start");
    uint32_t first = spine_place_module(0x80400000);
    dispatch(first + offset);
    KIT_EXPECT_EQ(spine_calls_module, 2);
    // The game unlinks the module and loads it again elsewhere.
    guest_write32(0x80400000, 0);
    uint32_t second = spine_place_module(0x80500000);
    dispatch(second + offset);
    dispatch(second + offset);
    KIT_EXPECT_EQ(spine_calls_module, 6);
    fprintf(stderr, "spine: the module ran at both places\n");
}

static void spine_panic(bool fatal) {
    processor_state *state = cpu();
    state->gpr[3] = kit_guest_address("spine_file_name");
    state->gpr[4] = 42;
    state->gpr[5] = kit_guest_address("spine_panic_text");
    state->gpr[6] = 1, state->gpr[7] = 0x20, state->gpr[8] = 0xABC;
    state->lr = 0x80001234;
    if (fatal)
        guest_fatal();
    guest_panic();
}

// A store through a host address that comes from elsewhere, as a broken native function might make.
static void spine_write_through(uintptr_t address) {
    volatile uintptr_t where = address; // opaque to the compiler, as such an address would be
    *(volatile int *)where = 1;
}

extern "C" void native_spine_start(void) {
    const char *which = getenv("SPINE_CASE");
    if (!which) {
        fprintf(stderr, "spine: set SPINE_CASE\n");
        _exit(2);
    }
    if (strcmp(which, "low-memory") == 0)
        spine_check_low_memory();
    else if (strcmp(which, "dispatch") == 0)
        spine_check_dispatch();
    else if (strcmp(which, "modules") == 0)
        spine_check_modules();
    else if (strcmp(which, "panic") == 0 || strcmp(which, "fatal") == 0)
        spine_panic(strcmp(which, "fatal") == 0);
    else if (strcmp(which, "uncached") == 0)
        dispatch((kit_guest_address("native_spine_mem1") & 0x3FFFFFFF) | 0xC0000000u);
    else if (strcmp(which, "crash") == 0)
        spine_write_through(16);
    else if (strcmp(which, "stray") == 0)
        guest_write32(0x30000000, 1); // nobody committed this page
}
