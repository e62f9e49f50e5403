// The Bluetooth program needs no native code of its own: everything it does goes through IOS.
#include "kit_native.h"
