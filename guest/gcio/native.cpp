// The GameCube I/O program has no native code of its own: everything it does is guest code, and it
// prints through the kit's services.
#include "kit_native.h"
