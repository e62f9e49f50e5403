// The game window. Until it opens, the loading stages are only remembered.
#include "window/window.h"

#include <stdio.h>

struct window_state {
    char loading_text[96];
    int loading_percent;
};

static constinit window_state window = {};

void window_loading(const char *text, int percent) {
    snprintf(window.loading_text, sizeof window.loading_text, "%s", text);
    window.loading_percent = percent;
}
