// The tinyos program's native code: the game OS's context save and load, setjmp and longjmp,
// replaced by the runtime's services as a title library replaces them.
#include "kit_native.h"

extern "C" void native_tinyos_save_context(void) { save_context(); }
extern "C" void native_tinyos_load_context(void) { load_context(); }
extern "C" void native_tinyos_setjmp(void) { guest_setjmp(); }
extern "C" void native_tinyos_longjmp(void) { guest_longjmp(); }
