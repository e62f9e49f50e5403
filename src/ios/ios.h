// System services: IOS, the console's second processor, with its IPC interface and devices.
#pragma once

#include <stdint.h>

// ---- es.cpp: titles, tickets and ES ----

// The version of an installed title, from its TMD in storage; false when the title isn't there.
[[nodiscard]] bool es_title_version(uint64_t title_id, uint16_t *version);
