// Texture decoding and palette loads on random BP registers and texel data: every read stays in
// guest RAM and palette memory, whatever the address, size, format, levels, palette and decoder set.
//
// Input: 7 register words (texture mode 0 and 1, image 0, an address word, the palette register,
// BP 0x64 and 0x65), then texel bytes copied to the texture's address in guest memory. The second byte
// also chooses the shape (low bits) and the decoder set (high bits).
#include "gx/gx.h"

#include "runtime/runtime.h"

#include <stdlib.h>
#include <string.h>

static const uint32_t texture_fuzz_bases[8] = {0x80000000, 0x817FF000, 0x90000000, 0x93FFF000,
                                               0x81800000, 0x88000000, 0x817FFFE0, 0x93FFFFE0};

struct texture_fuzz_state {
    uint32_t cp[256];
    uint32_t bp[256];
    uint32_t cp_written;
    gx_texture_record record;
    bool ready;
};

static texture_fuzz_state texture_fuzz;

static void texture_fuzz_start(void) {
    guest_memory_init();
    gx_texture_init();
    gx_register_source source = {.cp = texture_fuzz.cp, .bp = texture_fuzz.bp, .cp_written = &texture_fuzz.cp_written,
                                 .called_list = nullptr};
    gx_texture_attach(&source);
    texture_fuzz.ready = true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (!texture_fuzz.ready)
        texture_fuzz_start();
    if (size < 28)
        return 0;
    uint32_t map = data[0] & 7, low = map & 3, high = map >= 4;
    uint32_t image0 = read_be32(data + 8) & 0xFFFFFF;
    // Mostly small textures, so the fuzzer spends its time on shapes, not on texels.
    if (data[1] & 0xF)
        image0 &= ~(0x3E0u | 0x3E0u << 10);
    uint32_t address_word = read_be32(data + 12);
    uint32_t address = texture_fuzz_bases[address_word & 7] + ((address_word >> 3) & 0xFE0);
    texture_fuzz.bp[(high ? 0xA0 : 0x80) + low] = read_be32(data + 0) & 0xFFFFFF;
    texture_fuzz.bp[(high ? 0xA4 : 0x84) + low] = read_be32(data + 4) & 0xFFFFFF;
    texture_fuzz.bp[(high ? 0xA8 : 0x88) + low] = image0;
    texture_fuzz.bp[(high ? 0xB4 : 0x94) + low] = (address & 0x3FFFFFFF) >> 5;
    texture_fuzz.bp[(high ? 0xB8 : 0x98) + low] = read_be32(data + 16) & 0xFFFFFF;
    texture_fuzz.bp[0x64] = (address & 0x3FFFFFFF) >> 5 ^ (read_be32(data + 20) & 0xFFFF);
    texture_fuzz.bp[0x65] = read_be32(data + 24) & 0xFFFFFF;
    for (size_t i = 28; i < size; i++) {
        if (guest_range_is_ram(address + (uint32_t)(i - 28), 1))
            guest_write8(address + (uint32_t)(i - 28), data[i]);
    }
    // Any decoder set this processor runs.
    const gx_texel_decoders *set = gx_texture_decoder_sets[(data[1] >> 4) % GX_TEXTURE_DECODER_SETS];
    gx_texture_use_decoders(set->runs_here() ? set : &gx_texture_sse2_decoders);
    gx_load_palette();
    gx_texture_result result;
    gx_decode_texture(&result, map, nullptr);
    gx_decode_texture(&result, map, &texture_fuzz.record);
    gx_decode_texture(&result, map, &texture_fuzz.record);
    if (result.texels)
        abort(); // unchanged data must not decode twice
    // A read outside guest RAM does not crash: guest memory commits the page and counts it.
    if (guest_memory_opened_count() != 0)
        abort();
    return 0;
}
