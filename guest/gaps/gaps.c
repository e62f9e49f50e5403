/* Gap reports end to end: a stray access, an unmodelled case met three times from one call site,
   a case noted without printing, then the program returns (or gives up with a fatal error).
   Its entry point is native (native_gaps_start) until the interpreter runs the rest. */
#include "kit.h"

const char gaps_fatal_text[] = "the gaps program gives up";

KIT_NATIVE_STUB(void, native_gaps_start, (void))
KIT_NATIVE_STUB(void, native_gaps_unmodelled, (void))

/* The guest code that meets the unmodelled case: each call returns to the instruction after it. */
__attribute__((used)) void gaps_caller(void) {
    native_gaps_unmodelled();
}
