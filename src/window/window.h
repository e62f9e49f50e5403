// The game window, presentation and the overlay.
#pragma once

// ---- window.cpp: the window and the loading screen ----

// Sets the loading screen's text and progress (start-up stages).
void window_loading(const char *text, int percent);
