// What skerry-pack and its stub title library agree on.
#pragma once

// Stands in the stub record's program hash until skerry-pack fills in the game's ("STUBTTLE").
#define PACK_STUB_MARKER 0x454C545442555453ull

// The stub library's bytes, embedded in skerry-pack (stub_blob.S).
extern "C" const unsigned char pack_stub_library[];
extern "C" const unsigned char pack_stub_library_end[];
