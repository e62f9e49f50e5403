// Titles, tickets and ES. The title store is not built yet: no title is installed.
#include "ios/ios.h"

bool es_title_version(uint64_t title_id, uint16_t *version) {
    (void)title_id, (void)version;
    return false;
}
