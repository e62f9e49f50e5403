/* Diagnostics end to end: eight frames of work and pictures, for the timeline recorder, run by a
   title library that counts its calls, for the execution profile.
   Its entry point is native (native_diag_start) until the interpreter runs the rest. */
#include "kit.h"

KIT_NATIVE_STUB(void, native_diag_start, (void))
KIT_NATIVE_STUB(void, native_diag_work, (void))
KIT_NATIVE_STUB(void, native_diag_picture, (void))
