// Texture packs and dumps: the hooks texture decoding calls for every decoded texture.
//
// Packs (folders of pictures that replace the game's textures) and dumps (the decoded textures
// written out) are not kept yet: no pack is ever active, so texture decoding never calls the
// dump and replace hooks, and they do nothing when called. The two hashes are what packs and
// dumps name their files by, so they are already exact.
//
// Threads: the thread that decodes textures.
//
// Names outside the prefix: gx_xxh64, the hash packs name their pictures by.
#include "gx/gx.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

#define GX_TEXTURE_PACK_BASIS 0x14650FB0739D0383ull
#define GX_TEXTURE_PACK_PRIME 0x100000001B3ull

int gx_texture_pack_active(void) { return 0; }

// FNV-1a over the source bytes, then the format, the size and the palette identity folded in.
uint64_t gx_texture_pack_hash(const uint8_t *data, uint32_t size, uint32_t format, uint32_t width, uint32_t height,
                              uint64_t palette_identity) {
    uint64_t h = GX_TEXTURE_PACK_BASIS;
    for (uint32_t i = 0; i < size; i++)
        h = (h ^ data[i]) * GX_TEXTURE_PACK_PRIME;
    h = (h ^ format) * GX_TEXTURE_PACK_PRIME;
    h = (h ^ (height | width << 16)) * GX_TEXTURE_PACK_PRIME;
    return (palette_identity ^ h) * GX_TEXTURE_PACK_PRIME;
}

uint64_t gx_xxh64(const uint8_t *data, uint64_t size) { return XXH64(data, size, 0); }

// No pack is active: there is no hash to remember.
void gx_texture_pack_dolphin_hint(uint64_t) {}

// No dump folder: nothing is written.
void gx_texture_pack_dump(uint64_t, uint32_t, uint32_t, uint32_t, const uint8_t *) {}

// No pack pictures: the result stays the decoded texture.
int gx_texture_pack_replace(uint64_t, uint32_t, uint32_t, uint32_t, gx_texture_result *) { return 0; }
