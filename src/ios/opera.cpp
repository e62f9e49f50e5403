// The browser's list of trusted certificate authorities, inside a channel's contents.
//
// When ES opens a title's content that is a U8 archive, it offers the archive here: an archive
// holding "opera/opcacrt6.dat" is the Internet Channel's list of trusted authorities, to which the
// console's own authority would be added so that the browser trusts a local server. This runtime
// has no local server and no such authority, so a list that is found is left exactly as it is and
// the player is told so; the archive is never changed.
//
// The module has no state. Threads: the guest thread (ES content opening).
#include "ios/ios.h"

#include <stdio.h>
#include <string.h>

#define OPERA_LIST_NAME "opcacrt6.dat"
#define OPERA_FOLDER_NAME "opera"

// True for a path ".../opera/opcacrt6.dat" (or "opera/opcacrt6.dat" at the top).
static bool opera_is_trust_list(const char *path) {
    static const char tail[] = OPERA_FOLDER_NAME "/" OPERA_LIST_NAME;
    size_t length = strlen(path), tail_length = sizeof tail - 1;
    if (length < tail_length || strcmp(path + length - tail_length, tail) != 0)
        return false;
    return length == tail_length || path[length - tail_length - 1] == '/';
}

static bool opera_visit(const u8_node *node, void *context) {
    if (node->is_folder || !opera_is_trust_list(node->path))
        return true;
    *(bool *)context = true;
    return false;
}

bool opera_trust_add(uint8_t **data, uint64_t *size) {
    bool found = false;
    (void)u8_walk(*data, *size, opera_visit, &found);
    if (found)
        fprintf(stderr, "net: Opera's trusted list is left as it is, without the console's authority\n");
    return false;
}
