// The IPC program needs no native code of its own: everything it does goes through the registers.
#include "kit_native.h"
