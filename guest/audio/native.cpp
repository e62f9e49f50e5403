// Native side of the audio program: prints the sine table the guest streams.
#include "kit_native.h"

extern "C" void native_audio_table(void) {
    uint32_t table = kit_arg(0);
    fprintf(stderr, "audio: table");
    for (uint32_t i = 0; i < 32; i++)
        fprintf(stderr, " %d", (int16_t)guest_read16(table + 2 * i));
    fprintf(stderr, "\n");
}
