/* The bundled demo: a kit program that greets through native code and ends.
   Its entry point is native (native_demo_start) until the interpreter runs the rest. */
#include "kit.h"

const char demo_greeting[] = "Morrow demo: hello from the guest program";

KIT_NATIVE_STUB(void, native_demo_start, (void))
