// The program's entry point; start-up itself lives in startup.cpp so tests can link everything else.
#include "runtime/runtime.h"

int main(int argc, char **argv) { return startup_main(argc, argv); }
