// The launcher window: a GLFW window drawn with Dear ImGui (OpenGL 3), in a dark theme, laid out on
// a fixed 960 × 760 grid that is centred when the window is wider. Three tabs:
//   Library   the installed games, PLAY, adding a game from a disc image (the packer runs on the
//             build thread; its progress lines move the bar and its output fills the log box);
//   Settings  the launcher settings, saved to launcher-settings.ini;
//   About     the product, its version and where its files are.
//
// The window is drawn only when something happened (an event, or text from the build thread, which
// wakes the event wait), so an idle launcher takes no processor time.
//
// States: browsing the tabs -> building (`busy`, from "Add this game" until the build thread's end)
// -> browsing; -> closing (the window closed; while busy only after the player agrees, and then the
// build's whole process group is ended); -> playing (a game was started: the window closes and the
// launcher returns 0 while the game runs in its own process).
//
// Invariants:
//   1. While `busy`, Play and Add do nothing and Browse and Add are disabled.
//   2. The build thread touches nothing here but the inbox, under its lock.
//   3. The settings are written only by Play, Browse and "Save settings".
//
// Names fixed from outside (no module prefix): launcher_run, which start-up calls.
//
// Threads: everything runs on the main thread except launcher_window_post_text/_post_end (the build
// thread), which only fill the inbox and wake the event wait.
#include "launcher/launcher.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <imgui.h>
#include <imgui/backends/imgui_impl_glfw.h>
#include <imgui/backends/imgui_impl_opengl3.h>

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <float.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

// The fixed layout grid. Every launcher_window_at position is on it, and open_window makes it the
// window's smallest size, so the layout never has to shrink.
#define LAUNCHER_WINDOW_WIDTH 960
#define LAUNCHER_WINDOW_HEIGHT 760
// How many frames the loop draws after anything wakes it. Each new event, and each pass that takes
// text from the inbox, resets the count to this value.
#define LAUNCHER_WINDOW_FRAMES_AFTER_EVENT 3
// The longest sleep in the event wait while a build runs. A caught stop signal can't wake the
// wait, so this bounds how late the loop sees it to a quarter second.
#define LAUNCHER_WINDOW_BUSY_WAIT_SECONDS 0.25
// Both DejaVu files must be readable for either to be used; otherwise load_fonts falls back to
// ImGui's own font.
#define LAUNCHER_WINDOW_FONT "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
#define LAUNCHER_WINDOW_BOLD_FONT "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"

// The theme's colours, 0xRRGGBB.
#define LAUNCHER_WINDOW_COLOUR_BACKGROUND 0x15151C
#define LAUNCHER_WINDOW_COLOUR_PANEL 0x24212A
#define LAUNCHER_WINDOW_COLOUR_ACCENT 0xE8B53A
#define LAUNCHER_WINDOW_COLOUR_ACCENT_PRESSED 0xC89A2C
#define LAUNCHER_WINDOW_COLOUR_ACCENT_DISABLED 0x5A5032
#define LAUNCHER_WINDOW_COLOUR_SELECTED 0x3A301E
#define LAUNCHER_WINDOW_COLOUR_BORDER 0x403A34
#define LAUNCHER_WINDOW_COLOUR_PRESSED 0x34303C
#define LAUNCHER_WINDOW_COLOUR_TEXT 0xF0ECE2
#define LAUNCHER_WINDOW_COLOUR_DIM 0xA09682
#define LAUNCHER_WINDOW_COLOUR_ON_ACCENT 0x1A1408
#define LAUNCHER_WINDOW_COLOUR_SEPARATOR 0x3C362E

// The values follow the order of the tab buttons in draw_frame, whose loop index i is stored
// straight into current_tab.
enum launcher_window_tab { LAUNCHER_WINDOW_TAB_LIBRARY = 0, LAUNCHER_WINDOW_TAB_SETTINGS = 1, LAUNCHER_WINDOW_TAB_ABOUT = 2 };
// Picks fill, outline, text colour and alignment in paint_button. The two tab looks start the text
// 18 pixels from the left; the others centre it.
enum launcher_window_button_look {
    LAUNCHER_WINDOW_LOOK_NORMAL,
    LAUNCHER_WINDOW_LOOK_ACCENT,
    LAUNCHER_WINDOW_LOOK_TAB,
    LAUNCHER_WINDOW_LOOK_CURRENT_TAB
};

// A drop-down of the Settings tab: its options and the field it sets.
struct launcher_window_choice {
    // The caption drawn left of the drop-down. It also seeds the ImGui ID, so two choices need
    // different labels.
    const char *label;
    // The chosen option's text is copied into the settings field, so an option's text is also the
    // value the field holds.
    const char *const *options;
    int option_count;
    size_t field;    // offset of the text field
    size_t capacity; // the field's size
    // Drawn right of the row, but only for the four launcher_window_rows. The three standalone
    // choices pass "" and get their notes drawn separately.
    const char *help;
};

// The in-app file browser (GLFW has no file dialog).
struct launcher_window_browser {
    // While true, draw_browser opens its popup if it isn't up. Cancel or a pick sets it false and
    // the popup closes in that frame.
    bool open;
    // False lists only .iso and .gcm files. Sub-folders are listed either way.
    bool all_files;
    // Absolute path of the listed folder, with no trailing slash except at the root "/".
    char folder[PATH_MAX];
    std::vector<std::string> folders, files;
    int selected; // index into files, -1 none
};

struct launcher_window_state {
    GLFWwindow *window;
    // From launcher_folders_get. launcher_run returns 1 when it is null, so every later use may
    // dereference it.
    const launcher_folders *folders;
    // This program's own path from /proc/self/exe, handed to launcher_games_start and
    // steam_add_shortcut.
    char executable[PATH_MAX];
    launcher_settings settings;
    // One of launcher_window_tab. Any value other than Library or Settings shows About.
    int current_tab;
    // Set only once launcher_build_start succeeded and cleared in build_ended. It gates Play, Add,
    // Browse, the close question and the catching of stop signals.
    bool busy;
    launcher_games games;
    // Reset to 0 on each refresh when there are games. Play and Add to Steam index games.names
    // with it.
    int selected_game; // -1 none
    // The Library tab's path box, filled by typing, by the browser or by a drop, and read by
    // prepare_install.
    char image_path[PATH_MAX];
    // Set only after the build started. build_ended deletes that file only after a failure, then
    // empties this field either way.
    char building_part[PATH_MAX + 8]; // the packer's temporary file while a build runs
    char status[256];
    char settings_status[128];
    // Percent of the progress bar, from 0 to 100, taken from the packer's progress lines; set to
    // 100 after a successful build.
    int progress;
    // Every non-progress line of the current build, each ending in a newline; cleared when a build
    // starts.
    std::string log;
    // Set when a line was appended, so the log box scrolls to its end once. The log box clears it
    // every frame.
    bool log_grew;
    // Joins the packer's bytes into lines across inbox pieces. It is reset at each build, so no
    // half line carries over.
    launcher_output output;
    // Horizontal offset that centres the 960-wide grid; draw recomputes it every frame.
    float shift_x;
    // All three point at ImGui's default font when DejaVu is missing.
    ImFont *font, *big_font, *small_font;
    char message[700]; // the message box's text while it is up
    // Set by show_message. draw_dialogs opens the message box on its next pass and clears it.
    bool message_wanted;
    // Set by the close callback during a build. The question is opened while this stays true,
    // until Yes or No.
    bool ask_close;
    // Ends the loop. Set by Play, by the close question's Yes, by a window whose close flag stayed
    // set, or by a stop signal.
    bool quit;
    launcher_window_browser browser;
    // Filled by the build thread (invariant 2).
    std::mutex inbox_lock;
    // Raw packer bytes not yet taken by the main thread; take_inbox swaps it out whole.
    std::string inbox;
    // Set by post_end. take_inbox reads it together with inbox_succeeded and clears it, so each
    // end is handled once.
    bool inbox_ended;
    bool inbox_succeeded;
    // Written by the signal handler and read only by the loop; a nonzero value makes the loop
    // quit.
    volatile sig_atomic_t stop_signal; // SIGINT or SIGTERM arrived during a build
};

// constinit makes this zeroed state a static initialisation, so it is in place before any code,
// handler or thread can touch it.
static constinit launcher_window_state launcher_window = {};

// The option lists' counts come from sizeof in LAUNCHER_WINDOW_CHOICE, so these must stay arrays,
// not pointers.
static const char *const launcher_window_scale_options[] = {"1", "3/2", "2", "5/2", "3", "4", "5", "6"};
static const char *const launcher_window_aspect_options[] = {"16:9", "4:3", "Fill"};
static const char *const launcher_window_vsync_options[] = {"on", "off", "mailbox"};
static const char *const launcher_window_attachment_options[] = {"nunchuk", "classic", "none"};
static const char *const launcher_window_buffer_options[] = {"60", "100", "150", "200", "300", "400"};
static const char *const launcher_window_aa_options[] = {"Off", "2x", "4x"};
static const char *const launcher_window_aniso_options[] = {"Off", "2x", "4x", "8x", "16x"};

// Expands to four initialisers: the options, their count, the field's offset and the field's size.
// name must be a char array member of launcher_settings, so that sizeof gives its capacity.
#define LAUNCHER_WINDOW_CHOICE(options, name)                                                                                    \
    options, (int)(sizeof options / sizeof options[0]), offsetof(launcher_settings, name), sizeof(launcher_settings::name)

// draw_settings_choices walks exactly four entries of this table, at 34-pixel steps.
static const launcher_window_choice launcher_window_rows[] = {
    {"Picture size (times the Wii's)", LAUNCHER_WINDOW_CHOICE(launcher_window_scale_options, scale),
     "Higher is sharper and needs a stronger graphics card. 6x is about 4K."},
    {"Screen shape", LAUNCHER_WINDOW_CHOICE(launcher_window_aspect_options, aspect),
     "Wide (16:9), classic 4:3, or Fill to stretch to the whole window."},
    {"Vertical sync", LAUNCHER_WINDOW_CHOICE(launcher_window_vsync_options, vsync), "Off shows pictures at once and can tear."},
    {"Wii Remote attachment", LAUNCHER_WINDOW_CHOICE(launcher_window_attachment_options, attachment),
     "F2 changes it while playing."},
};
// Standalone choices placed by hand in draw_settings_choices; their empty help strings are never
// drawn.
static const launcher_window_choice launcher_window_buffer_choice = {
    "Audio buffer (ms)", LAUNCHER_WINDOW_CHOICE(launcher_window_buffer_options, audio_buffer), ""};
static const launcher_window_choice launcher_window_aa_choice = {
    "Anti-aliasing", LAUNCHER_WINDOW_CHOICE(launcher_window_aa_options, anti_aliasing), ""};
static const launcher_window_choice launcher_window_aniso_choice = {
    "Sharper textures", LAUNCHER_WINDOW_CHOICE(launcher_window_aniso_options, anisotropic), ""};

// WINDOW_VERSION is joined to the text at compile time, so it must be a string literal.
static const char launcher_window_about_text[] =
    "Morrow " WINDOW_VERSION "\n\n"
    "Plays your own Wii and GameCube games on this computer. Add a game from your disc image on the Library tab; "
    "Morrow packs it into the games folder once, and Play starts it from there.\n\n"
    "Where things are: settings in launcher-settings.ini, controls in controllers.ini, saves in saves/, backups in "
    "SaveBackups/, and the messages from the last game run in logs/last-run.log. If something goes wrong, that file is "
    "what to send along.";

// ---- drawing helpers ----

static ImU32 launcher_window_rgb(uint32_t rgb) { return IM_COL32((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF, 0xFF); }
// The float form for style colours and PushStyleColor, with the same channels as
// launcher_window_rgb. That function splits 0xRRGGBB into bytes: 0x123456 gives red 0x12, green
// 0x34 and blue 0x56, fully opaque.
static ImVec4 launcher_window_rgb4(uint32_t rgb) { return ImGui::ColorConvertU32ToFloat4(launcher_window_rgb(rgb)); }

// A layout position (before centring) in screen coordinates.
static ImVec2 launcher_window_at(float x, float y) { return ImVec2(x + launcher_window.shift_x, y); }

// Places a real text item through SetCursorPos, so it moves the ImGui cursor and obeys a pushed
// wrap position, unlike small_text_at.
static void launcher_window_text_at(float x, float y, uint32_t colour, const char *text) {
    ImGui::SetCursorPos(launcher_window_at(x, y));
    ImGui::PushStyleColor(ImGuiCol_Text, launcher_window_rgb4(colour));
    ImGui::TextUnformatted(text);
    ImGui::PopStyleColor();
}

// Help and notes: the normal face at the small size, so they fit their boxes.
static void launcher_window_small_text_at(float x, float y, uint32_t colour, const char *text) {
    // Draws straight onto the draw list at 13 pixels in the normal face. No item is made, so the
    // cursor doesn't move and the text never wraps.
    ImGui::GetWindowDrawList()->AddText(launcher_window.font, 13.0f, launcher_window_at(x, y + 1), launcher_window_rgb(colour),
                                        text);
}

// Fill, outline and text of a button in one of the looks; pressed and disabled change the fill.
static void launcher_window_paint_button(ImVec2 low, ImVec2 high, launcher_window_button_look look, bool pressed, bool disabled,
                                         const char *text, ImFont *font) {
    // The normal and tab looks keep these defaults; only pressed changes their fill.
    uint32_t fill = pressed ? LAUNCHER_WINDOW_COLOUR_PRESSED : LAUNCHER_WINDOW_COLOUR_PANEL,
             outline = LAUNCHER_WINDOW_COLOUR_BORDER;
    uint32_t ink = LAUNCHER_WINDOW_COLOUR_TEXT;
    float thickness = 1.0f;
    // The accent look's outline equals its fill, so a disabled accent button is one flat, darker
    // block.
    if (look == LAUNCHER_WINDOW_LOOK_ACCENT) {
        fill = disabled  ? LAUNCHER_WINDOW_COLOUR_ACCENT_DISABLED
               : pressed ? LAUNCHER_WINDOW_COLOUR_ACCENT_PRESSED
                         : LAUNCHER_WINDOW_COLOUR_ACCENT;
        outline = fill, ink = LAUNCHER_WINDOW_COLOUR_ON_ACCENT;
    } else if (look == LAUNCHER_WINDOW_LOOK_CURRENT_TAB) {
        // The current tab gets a 2-pixel accent outline and accent text, and its fill ignores
        // pressed.
        fill = LAUNCHER_WINDOW_COLOUR_SELECTED, outline = LAUNCHER_WINDOW_COLOUR_ACCENT, ink = LAUNCHER_WINDOW_COLOUR_ACCENT,
        thickness = 2.0f;
    }
    ImDrawList *draw = ImGui::GetWindowDrawList();
    draw->AddRectFilled(low, high, launcher_window_rgb(fill), 6.0f);
    draw->AddRect(low, high, launcher_window_rgb(outline), 6.0f, 0, thickness);
    ImGui::PushFont(font);
    ImVec2 size = ImGui::CalcTextSize(text);
    // Tab text starts 18 pixels in; other text is centred both ways. For example, text 40 wide in
    // a 174-wide button starts (174 − 40) / 2 = 67 pixels in.
    bool tab = look == LAUNCHER_WINDOW_LOOK_TAB || look == LAUNCHER_WINDOW_LOOK_CURRENT_TAB;
    float x = tab ? low.x + 18 : (low.x + high.x - size.x) / 2;
    draw->AddText(ImVec2(x, (low.y + high.y - size.y) / 2),
                  launcher_window_rgb(disabled && !tab ? LAUNCHER_WINDOW_COLOUR_DIM : ink), text);
    ImGui::PopFont();
}

// An owner-drawn button at a layout position; true when it was clicked (never while disabled).
static bool launcher_window_button(const char *text, float x, float y, float width, float height,
                                   launcher_window_button_look look, bool disabled = false, ImFont *font = nullptr) {
    ImGui::SetCursorPos(launcher_window_at(x, y));
    // The ImGui ID comes from the text, so two buttons with the same text in one window share
    // their state.
    ImGui::PushID(text);
    bool clicked = ImGui::InvisibleButton("button", ImVec2(width, height));
    // True while the mouse is held down on it, so the pressed fill shows before the release that
    // InvisibleButton reports as the click.
    bool pressed = ImGui::IsItemActive();
    ImGui::PopID();
    // Painted after the item so that its rectangle is known. A disabled button still takes clicks;
    // only the result is dropped.
    launcher_window_paint_button(ImGui::GetItemRectMin(), ImGui::GetItemRectMax(), look, pressed && !disabled, disabled, text,
                                 font ? font : launcher_window.font);
    return clicked && !disabled;
}

// A check box: a text-less box with its label 24 pixels to its right, 3 pixels lower.
static void launcher_window_check(const char *label, float x, float y, bool *value, bool small = false) {
    ImGui::SetCursorPos(launcher_window_at(x, y));
    ImGui::PushID(label);
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(3, 3)); // a 21-pixel box
    // "##box" hides the label. The box's ID stays unique through PushID(label), and the label is
    // drawn separately below.
    ImGui::Checkbox("##box", value);
    ImGui::PopStyleVar();
    ImGui::PopID();
    // Small labels sit 3 pixels down plus small_text_at's own 1, and normal labels 2, so both line
    // up with the 21-pixel box.
    if (small)
        launcher_window_small_text_at(x + 24, y + 3, LAUNCHER_WINDOW_COLOUR_TEXT, label);
    else
        launcher_window_text_at(x + 24, y + 2, LAUNCHER_WINDOW_COLOUR_TEXT, label);
}

// A drop-down selecting one option of a text field; the first option shows when none is equal.
static void launcher_window_combo(const launcher_window_choice *choice, float x, float y) {
    // Reaches the settings field by its byte offset, so one routine serves every text choice.
    char *field = (char *)&launcher_window.settings + choice->field;
    int current = 0;
    // When the stored text equals no option, current stays 0. The first option is then shown but
    // isn't written until one is picked.
    for (int i = 0; i < choice->option_count; i++) {
        if (strcmp(field, choice->options[i]) == 0)
            current = i;
    }
    ImGui::SetCursorPos(launcher_window_at(x, y));
    ImGui::SetNextItemWidth(120);
    ImGui::PushID(choice->label);
    if (ImGui::Combo("##options", &current, choice->options, choice->option_count))
        snprintf(field, choice->capacity, "%s", choice->options[current]);
    ImGui::PopID();
}

// Opens a dialog of a fixed size (height 0: as tall as its content), centred on the window, with
// room around its content. Call launcher_window_end_dialog when it returned true.
static bool launcher_window_begin_dialog(const char *name, float width, float height) {
    ImVec2 window = ImGui::GetIO().DisplaySize;
    // The pivot (0.5, 0.5) pins the dialog's centre to the window's middle every frame, whatever
    // the window's size.
    ImGui::SetNextWindowPos(ImVec2(window.x / 2, window.y / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(ImVec2(width, height));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(16, 14));
    // NoResize and NoMove keep the fixed size and the centred place. The padding pushed above is
    // taken when the popup begins, so it can be popped at once.
    bool open = ImGui::BeginPopupModal(name, nullptr, ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove);
    ImGui::PopStyleVar();
    return open;
}

// There is one message at a time. A second call before the next frame replaces the first, and text
// beyond 699 bytes is cut.
static void launcher_window_show_message(const char *format, ...) __attribute__((format(printf, 1, 2)));
static void launcher_window_show_message(const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(launcher_window.message, sizeof launcher_window.message, format, args);
    va_end(args);
    launcher_window.message_wanted = true;
}

// The Library tab's status line; `say` also writes it to standard error, so the terminal (or a log
// the launcher's output goes to) keeps a trail of what happened. Progress lines aren't said.
static void launcher_window_status(bool say, const char *format, ...) __attribute__((format(printf, 2, 3)));
// The status is cut at 255 bytes. say=false keeps the frequent progress updates off standard
// error.
static void launcher_window_status(bool say, const char *format, ...) {
    va_list args;
    va_start(args, format);
    vsnprintf(launcher_window.status, sizeof launcher_window.status, format, args);
    va_end(args);
    if (say)
        fprintf(stderr, "launcher: %s\n", launcher_window.status);
}

// The Settings tab's status line, said as the Library's is.
static void launcher_window_settings_status(const char *text) {
    // Always also written to standard error; unlike launcher_window_status, it has no say flag.
    snprintf(launcher_window.settings_status, sizeof launcher_window.settings_status, "%s", text);
    fprintf(stderr, "launcher: %s\n", text);
}

// ---- the game list ----

static void launcher_window_refresh_games(void) {
    char folder[PATH_MAX];
    // The count is cleared first, so a data path that can't be made leaves an empty list.
    launcher_window.games.count = 0;
    if (launcher_data_path("games", folder, sizeof folder))
        launcher_games_list(folder, &launcher_window.games);
    // The selection always returns to the first game, even when the list itself is unchanged.
    launcher_window.selected_game = launcher_window.games.count > 0 ? 0 : -1;
    // During a build the status line belongs to the build, so the empty-list hint is skipped.
    if (launcher_window.games.count == 0 && !launcher_window.busy)
        launcher_window_status(true, "No game yet: pick your disc image and press Add this game.");
}

// The text, or as much of it as fits the width followed by "...".
static void launcher_window_fit_text(const char *text, float width, char *shown, size_t size) {
    // Works on a copy cut to the buffer's size. The caller's buffer needs room for "..." after the
    // longest cut.
    snprintf(shown, size, "%s", text);
    size_t length = strlen(shown);
    if (ImGui::CalcTextSize(shown).x <= width)
        return;
    // Each pass drops one whole UTF-8 character from the end, writes "..." there, and measures
    // again. If nothing fits, only "..." remains.
    while (length > 0) {
        length--;
        while (length > 0 && (shown[length] & 0xC0) == 0x80) // never cut a character in two
            length--;
        // Writes "..." over the old tail at the cut. The bound size − length keeps it inside the
        // buffer.
        snprintf(shown + length, size - length, "...");
        if (ImGui::CalcTextSize(shown).x <= width)
            return;
    }
}

static void launcher_window_paint_game(const char *name, bool selected, ImVec2 low, ImVec2 high) {
    ImDrawList *draw = ImGui::GetWindowDrawList();
    // The box is inset 2 pixels sideways and 3 pixels vertically, so stacked 80-pixel rows show a
    // gap between them.
    ImVec2 box_low(low.x + 2, low.y + 3), box_high(high.x - 2, high.y - 3);
    draw->AddRectFilled(box_low, box_high,
                        launcher_window_rgb(selected ? LAUNCHER_WINDOW_COLOUR_SELECTED : LAUNCHER_WINDOW_COLOUR_PANEL), 6.0f);
    draw->AddRect(box_low, box_high,
                  launcher_window_rgb(selected ? LAUNCHER_WINDOW_COLOUR_ACCENT : LAUNCHER_WINDOW_COLOUR_BORDER), 6.0f, 0,
                  selected ? 2.0f : 1.0f);
    // The tile is 44 pixels wide and as tall as the row less 20: 60 pixels for an 80-pixel row.
    ImVec2 square_low(low.x + 10, low.y + 10), square_high(low.x + 54, high.y - 10);
    draw->AddRectFilled(square_low, square_high, launcher_window_rgb(LAUNCHER_WINDOW_COLOUR_ACCENT), 4.0f);
    ImFont *tile_font = launcher_window.big_font;
    float tile_size = tile_font->FontSize * 0.75f; // "MW" fits the 44-pixel tile
    // The text is measured at the reduced size, so the centring below uses the size actually
    // drawn: 19.5 pixels with the 26-pixel DejaVu bold font.
    ImVec2 size = tile_font->CalcTextSizeA(tile_size, FLT_MAX, 0, "MW");
    draw->AddText(tile_font, tile_size,
                  ImVec2((square_low.x + square_high.x - size.x) / 2, (square_low.y + square_high.y - size.y) / 2),
                  launcher_window_rgb(LAUNCHER_WINDOW_COLOUR_ON_ACCENT), "MW");
    // The four spare bytes hold "..." and the terminator beyond the longest name.
    char shown[LAUNCHER_GAMES_NAME_BYTES + 4];
    // The name's space runs from 68 pixels in to 10 pixels short of the row's right edge.
    launcher_window_fit_text(name, high.x - 10 - (low.x + 68), shown, sizeof shown);
    draw->AddText(ImVec2(low.x + 68, low.y + 16), launcher_window_rgb(LAUNCHER_WINDOW_COLOUR_TEXT), shown);
    draw->AddText(ImVec2(low.x + 68, low.y + 44), launcher_window_rgb(LAUNCHER_WINDOW_COLOUR_DIM),
                  "Installed and ready. Press Play.");
}

static void launcher_window_play(void);

static void launcher_window_draw_game_list(void) {
    ImGui::SetCursorPos(launcher_window_at(200, 256));
    ImGui::PushStyleColor(ImGuiCol_ChildBg, launcher_window_rgb4(LAUNCHER_WINDOW_COLOUR_BACKGROUND));
    // 84 pixels tall shows one 80-pixel row; further games scroll.
    ImGui::BeginChild("games", ImVec2(540, 84), false);
    for (int i = 0; i < launcher_window.games.count; i++) {
        ImGui::PushID(i);
        // Rows are narrowed by the scrollbar's width, so a scrollbar never covers them.
        if (ImGui::InvisibleButton("game", ImVec2(540 - ImGui::GetStyle().ScrollbarSize, 80)))
            launcher_window.selected_game = i;
        // A double click starts the game, because its first click has already set the selection.
        // launcher_window_play itself refuses while busy.
        if (ImGui::IsItemHovered() && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left))
            launcher_window_play();
        // Painted after the item so that its rectangle is known.
        launcher_window_paint_game(launcher_window.games.names[i], i == launcher_window.selected_game, ImGui::GetItemRectMin(),
                                   ImGui::GetItemRectMax());
        ImGui::PopID();
    }
    ImGui::EndChild();
    ImGui::PopStyleColor();
}

// ---- building a game ----

static void launcher_window_on_stop_signal(int number) { launcher_window.stop_signal = number; }

// While a build runs, SIGINT and SIGTERM end the launcher through its loop, so the build's process
// group ends with it (it has a group of its own, which a terminal's Ctrl+C doesn't reach); at other
// times they end the launcher the default way. A second signal always does.
static void launcher_window_catch_stop_signals(bool catch_them) {
    struct sigaction action = {};
    // The handler only records the signal's number; the loop acts on it.
    action.sa_handler = catch_them ? launcher_window_on_stop_signal : SIG_DFL;
    // SA_RESETHAND restores the default action after one delivery, which is why a second signal
    // always ends the launcher.
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// The build thread's text and end go to the inbox and wake the event wait (invariant 2).
static void launcher_window_post_text(void *, const char *bytes, size_t count) {
    {
        // Held only for the append; the wake-up is posted after the lock is released.
        std::lock_guard<std::mutex> hold(launcher_window.inbox_lock);
        launcher_window.inbox.append(bytes, count);
    }
    // Wakes glfwWaitEvents on the main thread. GLFW allows this call from any thread.
    glfwPostEmptyEvent();
}

static void launcher_window_post_end(void *, bool succeeded) {
    {
        std::lock_guard<std::mutex> hold(launcher_window.inbox_lock);
        // Both values are set under one lock, so take_inbox sees them together.
        launcher_window.inbox_ended = true;
        launcher_window.inbox_succeeded = succeeded;
    }
    glfwPostEmptyEvent();
}

static void launcher_window_take_line(void *, const char *line) {
    int percent = 0, done = 0, total = 0;
    // classify fills percent, done and total only for progress lines; the zeros above stand
    // otherwise.
    switch (launcher_output_classify(line, &percent, &done, &total)) {
    case LAUNCHER_OUTPUT_LINE_EMPTY:
        return;
    case LAUNCHER_OUTPUT_LINE_PROGRESS:
        // A progress line moves the bar and updates the status without saying it, then returns
        // before the log append, so it is never logged.
        launcher_window.progress = percent;
        launcher_window_status(false, "Building: %d of %d files", done, total);
        return;
    case LAUNCHER_OUTPUT_LINE_HEADING:
        // Skips the "== " so the status shows only the heading's text. The whole line still
        // reaches the log below.
        launcher_window_status(true, "%s", line + 3);
        break;
    case LAUNCHER_OUTPUT_LINE_TEXT:
        break;
    }
    // Only text and heading lines reach this point. Each gets back a newline, since
    // launcher_output_take ends a line at its \r or \n without keeping it.
    launcher_window.log.append(line).append("\n");
    launcher_window.log_grew = true;
}

static void launcher_window_build_ended(bool succeeded) {
    // launcher_build_wait runs first, before the part file is removed and the window leaves the
    // building state.
    launcher_build_wait();
    // Only after a failed build; after a success the .part name is just forgotten.
    if (!succeeded && launcher_window.building_part[0])
        unlink(launcher_window.building_part); // a killed packer can't remove its own temporary file
    launcher_window.building_part[0] = 0;
    launcher_window_refresh_games(); // still busy: the status is the build's, said below
    launcher_window.busy = false;
    // Signals go back to their default action now that no process group needs ending.
    launcher_window_catch_stop_signals(false);
    // On failure the bar stays where the last progress line left it.
    if (succeeded)
        launcher_window.progress = 100;
    launcher_window_status(true, "%s", succeeded ? "Done. Press Play." : "That did not finish; the log above says why.");
}

// Applies what the build thread sent since the last frame; true when anything came.
static bool launcher_window_take_inbox(void) {
    std::string text;
    bool ended = false, succeeded = false;
    {
        std::lock_guard<std::mutex> hold(launcher_window.inbox_lock);
        // Swapping takes the whole inbox and leaves it empty, so the lock is held only briefly and
        // the parsing runs unlocked.
        text.swap(launcher_window.inbox);
        ended = launcher_window.inbox_ended, succeeded = launcher_window.inbox_succeeded;
        // inbox_succeeded isn't reset, because it is read only together with a set inbox_ended.
        launcher_window.inbox_ended = false;
    }
    // Text is parsed before the end is handled, so the last lines reach the log before the final
    // status.
    launcher_output_take(&launcher_window.output, text.data(), text.size(), launcher_window_take_line, nullptr);
    if (ended)
        launcher_window_build_ended(succeeded);
    // Any text, or an end, counts. The loop then keeps drawing for a few frames after build
    // output.
    return ended || !text.empty();
}

// The packer beside the executable, else the one on the search path.
static void launcher_window_find_packer(char *path, size_t size) {
    // The path beside the executable is kept only when snprintf didn't cut it short and the file
    // is executable.
    if (snprintf(path, size, "%s/skerry-pack", launcher_window.folders->app) < (int)size && access(path, X_OK) == 0)
        return;
    snprintf(path, size, "skerry-pack");
}

static bool launcher_window_prepare_install(char *game_file, size_t size) {
    launcher_games_clean_path(launcher_window.image_path);
    launcher_games_image_check check = launcher_games_check_image(launcher_window.image_path);
    // Missing is checked first. A file that isn't an image, or one whose name can't be made, gets
    // the second message.
    if (check == LAUNCHER_GAMES_IMAGE_MISSING) {
        launcher_window_show_message("That file can't be found. Pick your disc image with Browse.");
        return false;
    }
    char name[LAUNCHER_GAMES_NAME_BYTES], games[PATH_MAX];
    if (check == LAUNCHER_GAMES_IMAGE_NOT_IMAGE || !launcher_games_name_of(launcher_window.image_path, name, sizeof name)) {
        launcher_window_show_message(
            "That is not a disc image Morrow can add (a GameCube ISO or GCM image, or an extracted disc's folder).");
        return false;
    }
    char logs[PATH_MAX];
    // The games and logs folders are both made now. A .skd path cut short by snprintf counts as a
    // failure, with the same message.
    if (!launcher_data_path("games", games, sizeof games) || !launcher_make_folders(games) ||
        !launcher_data_path("logs", logs, sizeof logs) || !launcher_make_folders(logs) ||
        snprintf(game_file, size, "%s/%s.skd", games, name) >= (int)size) {
        launcher_window_show_message("The games folder can't be made in %s.", launcher_window.folders->data);
        return false;
    }
    return true;
}

static void launcher_window_begin_install(void) {
    char game_file[PATH_MAX], packer[PATH_MAX], log_path[PATH_MAX];
    // Busy is checked here as well as through the disabled button (invariant 1).
    if (launcher_window.busy || !launcher_window_prepare_install(game_file, sizeof game_file))
        return;
    launcher_window_find_packer(packer, sizeof packer);
    // Without a log path the build doesn't start, and nothing is shown to the player.
    if (!launcher_data_path("logs/launcher.log", log_path, sizeof log_path))
        return;
    // The packer is called as: packer, image path, game file, ending in a null.
    const char *argv[] = {packer, launcher_window.image_path, game_file, nullptr};
    launcher_build_step step = {"Packing the game", argv, launcher_window.folders->data, log_path};
    launcher_build_sink sink = {launcher_window_post_text, launcher_window_post_end, nullptr};
    launcher_window.log.clear();
    // A fresh assembler, so a line left unfinished by an earlier build can't prefix this build's
    // first line.
    launcher_window.output = {};
    launcher_window.progress = 0;
    if (!launcher_build_start(&step, &sink)) {
        launcher_window_show_message("The build could not be started.");
        return;
    }
    // busy, the signal catching and the part name are set only once the build has started.
    launcher_window.busy = true;
    launcher_window_catch_stop_signals(true);
    // The part file's name is the game file's name with ".part" added, so games/Name.skd becomes
    // games/Name.skd.part. The field's 8 spare bytes hold the suffix.
    snprintf(launcher_window.building_part, sizeof launcher_window.building_part, "%s.part", game_file);
    launcher_window_status(true, "Working...");
}

// ---- playing ----

static void launcher_window_back_up_saves(void) {
    char saves[PATH_MAX], backups[PATH_MAX];
    struct stat info;
    const char *chosen = getenv("SKERRY_SAVES"); // the saves the game will use
    // A chosen SKERRY_SAVES too long for the buffer counts as unknown, so no backup is made from a
    // cut path.
    bool saves_known = chosen && *chosen ? snprintf(saves, sizeof saves, "%s", chosen) < (int)sizeof saves
                                         : launcher_data_path("saves", saves, sizeof saves);
    // No backup is made when backups are off, when the saves folder is missing or isn't a folder,
    // or when the backups path can't be made.
    if (!launcher_window.settings.save_backups || !saves_known || stat(saves, &info) != 0 || !S_ISDIR(info.st_mode) ||
        !launcher_data_path("SaveBackups", backups, sizeof backups))
        return;
    // The current time goes with the backup. A failure is only reported, and the game still
    // starts.
    if (!launcher_games_back_up(saves, backups, time(nullptr)))
        fprintf(stderr, "launcher: the saves weren't backed up this time\n");
}

static void launcher_window_play(void) {
    // This also guards double clicks on the game list during a build.
    if (launcher_window.selected_game < 0 || launcher_window.busy)
        return;
    // Written before the game starts, as one of the three writers in invariant 3.
    if (!launcher_save(&launcher_window.settings))
        fprintf(stderr, "launcher: the settings couldn't be saved; the game starts with them anyway\n");
    launcher_window_back_up_saves();
    char logs[PATH_MAX], log_path[PATH_MAX], game[PATH_MAX];
    const char *name = launcher_window.games.names[launcher_window.selected_game];
    // Each step runs only if the one before it succeeded. The game path has the form
    // data/games/name.skd, the same one begin_install writes.
    bool paths = launcher_data_path("logs", logs, sizeof logs) && launcher_make_folders(logs) &&
                 launcher_data_path("logs/last-run.log", log_path, sizeof log_path) &&
                 snprintf(game, sizeof game, "%s/games/%s.skd", launcher_window.folders->data, name) < (int)sizeof game;
    // A pid of 0 means failure, whether from the paths or from launcher_games_start.
    int pid = paths ? launcher_games_start(launcher_window.executable, game, launcher_window.folders->data, log_path) : 0;
    if (pid == 0) {
        launcher_window_show_message("The game could not be started.");
        return;
    }
    fprintf(stderr, "launcher: %s runs as process %d\n", name, pid);
    // Ends the loop. launcher_run then closes the window and returns 0 while the game keeps
    // running.
    launcher_window.quit = true;
}

// ---- browsing for a disc image ----

static bool launcher_window_browser_takes(const char *name) {
    if (launcher_window.browser.all_files)
        return true;
    // Compares from the last dot on, ignoring case: "disc.ISO" passes, while "disc.iso.txt" and a
    // name with no dot don't.
    const char *dot = strrchr(name, '.');
    return dot && (strcasecmp(dot, ".iso") == 0 || strcasecmp(dot, ".gcm") == 0);
}

// Lists the browser's folder: sub-folders, then the files the filter lets through, each sorted.
static void launcher_window_browser_list(void) {
    launcher_window_browser *browser = &launcher_window.browser;
    browser->folders.clear();
    browser->files.clear();
    // Indices change with each listing, so the file selection is cleared.
    browser->selected = -1;
    DIR *folder = opendir(browser->folder);
    // A folder that can't be opened lists as empty, and Up still works from it.
    if (!folder)
        return;
    while (struct dirent *entry = readdir(folder)) {
        // Skips ".", ".." and every hidden entry.
        if (entry->d_name[0] == '.')
            continue;
        std::string path = std::string(browser->folder) + "/" + entry->d_name;
        struct stat info;
        // stat follows symbolic links, so a link to a folder lists as a folder. Entries stat can't
        // read are left out.
        if (stat(path.c_str(), &info) != 0)
            continue;
        if (S_ISDIR(info.st_mode))
            browser->folders.push_back(entry->d_name);
        else if (launcher_window_browser_takes(entry->d_name))
            browser->files.push_back(entry->d_name);
    }
    closedir(folder);
    // Sorted by plain byte order, so capitals come before small letters.
    std::sort(browser->folders.begin(), browser->folders.end());
    std::sort(browser->files.begin(), browser->files.end());
}

static void launcher_window_browse(void) {
    launcher_window_browser *browser = &launcher_window.browser;
    const char *home = getenv("HOME");
    const char *last = launcher_window.settings.last_folder;
    struct stat info;
    // The last folder is used only while it still exists as a folder; otherwise HOME is used, and
    // without HOME the root.
    bool last_is_there = last[0] && stat(last, &info) == 0 && S_ISDIR(info.st_mode);
    snprintf(browser->folder, sizeof browser->folder, "%s", last_is_there ? last : home ? home : "/");
    browser->open = true;
    launcher_window_browser_list();
}

static void launcher_window_browser_enter(const char *name) {
    launcher_window_browser *browser = &launcher_window.browser;
    // At the root the slash isn't doubled: "/" and "media" make "/media".
    std::string next = strcmp(browser->folder, "/") == 0 ? std::string("/") + name : std::string(browser->folder) + "/" + name;
    // A path too long for the buffer is ignored, and the current folder stays.
    if (next.size() < sizeof browser->folder) {
        snprintf(browser->folder, sizeof browser->folder, "%s", next.c_str());
        launcher_window_browser_list();
    }
}

static void launcher_window_browser_up(void) {
    launcher_window_browser *browser = &launcher_window.browser;
    char *slash = strrchr(browser->folder, '/');
    if (!slash)
        return;
    // Trace: "/home/player" becomes "/home", "/home" becomes "/", and "/" stays "/".
    if (slash == browser->folder)
        slash[1] = 0;
    else
        *slash = 0;
    launcher_window_browser_list();
}

// Takes the picked path: into the path box, its folder into `last_folder`, and the settings saved.
static void launcher_window_browser_pick(const char *path) {
    snprintf(launcher_window.image_path, sizeof launcher_window.image_path, "%s", path);
    // A folder too long for the setting isn't remembered rather than remembered cut short.
    size_t length = strlen(launcher_window.browser.folder);
    char *last = launcher_window.settings.last_folder;
    bool fits = length < sizeof launcher_window.settings.last_folder;
    // For "/home/me/games", all 14 characters are copied. For a folder too long for the field,
    // none are, and the setting becomes empty, so the next Browse starts at HOME.
    memcpy(last, launcher_window.browser.folder, fits ? length : 0);
    last[fits ? length : 0] = 0;
    // One of the three places the settings are written (invariant 3).
    if (!launcher_save(&launcher_window.settings))
        fprintf(stderr, "launcher: the settings couldn't be saved\n");
    // Clearing this lets draw_browser close the popup in the same frame.
    launcher_window.browser.open = false;
}

static void launcher_window_draw_browser_entries(void) {
    launcher_window_browser *browser = &launcher_window.browser;
    ImGui::BeginChild("entries", ImVec2(640, 340), true);
    // Walks a copy, because entering a folder relists and clears browser->folders; the break then
    // stops the loop at once.
    for (const std::string &name : std::vector<std::string>(browser->folders)) {
        // A single click does nothing on a folder; only a double click enters it.
        if (ImGui::Selectable((name + "/").c_str(), false, ImGuiSelectableFlags_AllowDoubleClick) &&
            ImGui::IsMouseDoubleClicked(0)) {
            launcher_window_browser_enter(name.c_str());
            break;
        }
    }
    for (int i = 0; i < (int)browser->files.size(); i++) {
        // A click selects a file; a double click picks it, which also closes the browser.
        if (ImGui::Selectable(browser->files[(size_t)i].c_str(), browser->selected == i, ImGuiSelectableFlags_AllowDoubleClick)) {
            browser->selected = i;
            if (ImGui::IsMouseDoubleClicked(0))
                launcher_window_browser_pick((std::string(browser->folder) + "/" + browser->files[(size_t)i]).c_str());
        }
    }
    ImGui::EndChild();
}

static void launcher_window_draw_browser(void) {
    launcher_window_browser *browser = &launcher_window.browser;
    // Opens the popup when open is set and it isn't already up. After a pick or Cancel, open is
    // false and the popup is closed below.
    if (browser->open && !ImGui::IsPopupOpen("Pick your own copy of the game"))
        ImGui::OpenPopup("Pick your own copy of the game");
    if (!launcher_window_begin_dialog("Pick your own copy of the game", 680, 500))
        return;
    if (ImGui::Button("Up"))
        launcher_window_browser_up();
    ImGui::SameLine();
    ImGui::TextUnformatted(browser->folder);
    launcher_window_draw_browser_entries();
    static const char *const filters[] = {"GameCube disc images (*.iso, *.gcm)", "All files (*)"};
    int filter = browser->all_files ? 1 : 0;
    ImGui::SetNextItemWidth(300);
    if (ImGui::Combo("##filter", &filter, filters, 2)) {
        browser->all_files = filter == 1;
        // Relisting under the new filter also clears the selection.
        launcher_window_browser_list();
    }
    // Open does nothing until a file is selected.
    bool chosen = browser->selected >= 0;
    if (ImGui::Button("Open") && chosen)
        launcher_window_browser_pick((std::string(browser->folder) + "/" + browser->files[(size_t)browser->selected]).c_str());
    ImGui::SameLine();
    // Picks the listed folder itself, for an extracted disc. That same folder then becomes
    // last_folder.
    if (ImGui::Button("Use this folder (an extracted disc)"))
        launcher_window_browser_pick(browser->folder);
    ImGui::SameLine();
    if (ImGui::Button("Cancel"))
        browser->open = false;
    // Every way out (Open, a double click, this folder, Cancel) clears open, and the popup closes
    // here in that same frame.
    if (!browser->open)
        ImGui::CloseCurrentPopup();
    ImGui::EndPopup();
}

// ---- the other commands ----

static void launcher_window_add_to_steam(void) {
    // options stays empty when no game is selected. Otherwise it holds the packed game's path, in
    // the same data/games/name.skd form that Play uses.
    char options[PATH_MAX + 32] = "", message[400] = "";
    if (launcher_window.selected_game >= 0)
        snprintf(options, sizeof options, "%s/games/%s.skd", launcher_window.folders->data,
                 launcher_window.games.names[launcher_window.selected_game]);
    steam_add_shortcut(launcher_window.folders->app, launcher_window.executable, options, message, sizeof message);
    // The return value isn't looked at; whatever message was written is shown.
    launcher_window_show_message("%s", message);
}

// The controls file the game uses: SKERRY_CONTROLLERS when the player chose one.
static void launcher_window_edit_controls(void) {
    char path[PATH_MAX];
    const char *chosen = getenv("SKERRY_CONTROLLERS");
    if (chosen && *chosen)
        snprintf(path, sizeof path, "%s", chosen);
    else if (!launcher_config_path("controllers.ini", path, sizeof path))
        return;
    // Only the file's existence is checked before handing it to the desktop's opener.
    if (access(path, F_OK) != 0)
        launcher_window_show_message(
            "controllers.ini is written the first time the game starts. Play once, then come back here.");
    else if (!launcher_games_open_with_desktop(path))
        launcher_window_show_message("There is no program here to open it with (xdg-open is missing). The controls are in %s",
                                     path);
}

static void launcher_window_open_game_folder(void) {
    if (!launcher_games_open_with_desktop(launcher_window.folders->data))
        launcher_window_show_message("There is no program here to open folders with (xdg-open is missing). The game folder is %s",
                                     launcher_window.folders->data);
}

static void launcher_window_save_settings(void) {
    bool saved = launcher_save(&launcher_window.settings);
    launcher_window_settings_status(saved ? "Saved." : "Could not save the settings file.");
}

static void launcher_window_make_report(void) {
    // The window isn't redrawn before diag_report returns, so this line reaches only standard
    // error before the result replaces it.
    launcher_window_settings_status("Making the report...");
    // The true argument is passed as open_folder.
    bool made = diag_report("made from the launcher", true);
    launcher_window_settings_status(made ? "Report zip is in the diagnostics folder."
                                         : "Bug reports aren't available in this build yet.");
}

// ---- the tabs ----

static void launcher_window_draw_library(void) {
    launcher_window_text_at(200, 230, LAUNCHER_WINDOW_COLOUR_DIM, "YOUR GAMES");
    launcher_window_draw_game_list();
    // PLAY is disabled only when there is no game. During a build it looks enabled, but
    // launcher_window_play refuses.
    if (launcher_window_button("PLAY", 754, 256, 174, 80, LAUNCHER_WINDOW_LOOK_ACCENT, launcher_window.selected_game < 0,
                               launcher_window.big_font))
        launcher_window_play();
    launcher_window_text_at(
        200, 352, LAUNCHER_WINDOW_COLOUR_TEXT,
        "ADD A GAME: pick your own disc image (GameCube ISO or GCM, or an extracted disc), or drop it on this window.");
    ImGui::SetCursorPos(launcher_window_at(200, 378));
    ImGui::SetNextItemWidth(540);
    // Edits image_path in place; the buffer's size bounds what can be typed.
    ImGui::InputText("##image", launcher_window.image_path, sizeof launcher_window.image_path);
    // Browse and Add are disabled while busy (invariant 1); Add to Steam never is.
    if (launcher_window_button("Browse...", 754, 376, 174, 30, LAUNCHER_WINDOW_LOOK_NORMAL, launcher_window.busy))
        launcher_window_browse();
    if (launcher_window_button("Add this game", 200, 416, 170, 32, LAUNCHER_WINDOW_LOOK_ACCENT, launcher_window.busy))
        launcher_window_begin_install();
    if (launcher_window_button("Add to Steam", 382, 416, 150, 32, LAUNCHER_WINDOW_LOOK_NORMAL))
        launcher_window_add_to_steam();
    ImGui::PushTextWrapPos(launcher_window_at(928, 0).x); // a long status takes a second line
    launcher_window_text_at(546, 423, LAUNCHER_WINDOW_COLOUR_TEXT, launcher_window.status);
    ImGui::PopTextWrapPos();
    ImDrawList *draw = ImGui::GetWindowDrawList();
    ImVec2 bar = launcher_window_at(200, 458);
    // The bar is 728 pixels wide, and its filled part is 728 × progress / 100: for example, 364
    // pixels at 50 percent.
    draw->AddRectFilled(bar, ImVec2(bar.x + 728, bar.y + 10), launcher_window_rgb(LAUNCHER_WINDOW_COLOUR_PANEL));
    draw->AddRectFilled(bar, ImVec2(bar.x + 728 * launcher_window.progress / 100.0f, bar.y + 10),
                        launcher_window_rgb(LAUNCHER_WINDOW_COLOUR_ACCENT));
    ImGui::SetCursorPos(launcher_window_at(200, 480));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(6, 4));
    ImGui::BeginChild("log", ImVec2(728, 190), true);
    // The end pointer is passed, so the whole log string is drawn in one call up to its size.
    ImGui::TextUnformatted(launcher_window.log.data(), launcher_window.log.data() + launcher_window.log.size());
    // Scrolls to the bottom only on the frame after new lines arrive, so a player who scrolled up
    // stays there until more output comes.
    if (launcher_window.log_grew)
        ImGui::SetScrollHereY(1.0f);
    launcher_window.log_grew = false;
    ImGui::EndChild();
    ImGui::PopStyleVar();
}

// A tick every 25 percent under the volume slider.
static void launcher_window_draw_ticks(ImVec2 low, ImVec2 high) {
    ImDrawList *draw = ImGui::GetWindowDrawList();
    // Insets by half the grab's width plus 2, so the ticks fall under the places the grab's centre
    // can reach.
    float grab = ImGui::GetStyle().GrabMinSize, left = low.x + grab / 2 + 2, right = high.x - grab / 2 - 2;
    for (int percent = 0; percent <= LAUNCHER_VOLUME_MOST; percent += 25) {
        // Example: a slider 300 wide from x 628 with a 10-pixel grab gives left 635 and right 921,
        // so the tick halfway through the range lands at 778.
        float x = left + (right - left) * percent / LAUNCHER_VOLUME_MOST;
        draw->AddLine(ImVec2(x, high.y + 2), ImVec2(x, high.y + 6), launcher_window_rgb(LAUNCHER_WINDOW_COLOUR_DIM));
    }
}

static void launcher_window_draw_settings_choices(void) {
    // Four is the number of entries in launcher_window_rows. The rows step down 34 pixels from
    // 244: 244, 278, 312, 346.
    for (int r = 0; r < 4; r++) {
        const launcher_window_choice *row = &launcher_window_rows[r];
        // Labels sit 4 pixels below their drop-downs (244 against 240), to line up with the text
        // inside the boxes.
        launcher_window_text_at(200, 244 + 34.0f * r, LAUNCHER_WINDOW_COLOUR_TEXT, row->label);
        launcher_window_combo(row, 428, 240 + 34.0f * r);
        launcher_window_small_text_at(560, 244 + 34.0f * r, LAUNCHER_WINDOW_COLOUR_DIM, row->help);
    }
    launcher_settings *settings = &launcher_window.settings;
    // The check boxes change the settings in memory only. They are written by Save settings, by
    // Play or by a browser pick (invariant 3).
    launcher_window_check("Start fullscreen (F11 or Alt+Enter switches while playing)", 200, 376, &settings->fullscreen);
    launcher_window_check("Keep a shader cache (fewer hitches after the first run)", 200, 402, &settings->shader_cache);
    launcher_window_check("Back up my saves each time the game starts (the last 10 are kept)", 200, 428, &settings->save_backups);
    launcher_window_check("Start the game at once when opened (hold Shift to see this window)", 200, 454, &settings->auto_play);
    launcher_window_check("Show the frame rate in the window title (F9 switches while playing)", 200, 480, &settings->show_fps);
    launcher_window_text_at(200, 510, LAUNCHER_WINDOW_COLOUR_TEXT, "Volume (percent)");
    ImGui::SetCursorPos(launcher_window_at(428, 504));
    ImGui::SetNextItemWidth(300);
    // The "" format hides the slider's own number; the value is drawn at x 740 instead.
    ImGui::SliderInt("##volume", &settings->volume, 0, LAUNCHER_VOLUME_MOST, "");
    launcher_window_draw_ticks(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
    char volume[16];
    snprintf(volume, sizeof volume, "%d", settings->volume);
    launcher_window_text_at(740, 510, LAUNCHER_WINDOW_COLOUR_TEXT, volume);
    launcher_window_text_at(200, 552, LAUNCHER_WINDOW_COLOUR_TEXT, launcher_window_buffer_choice.label);
    launcher_window_combo(&launcher_window_buffer_choice, 428, 548);
    launcher_window_small_text_at(560, 552, LAUNCHER_WINDOW_COLOUR_DIM, "Raise it if you hear crackling.");
    launcher_window_text_at(200, 582, LAUNCHER_WINDOW_COLOUR_TEXT, launcher_window_aa_choice.label);
    launcher_window_combo(&launcher_window_aa_choice, 428, 578);
    // The anisotropic choice shares the anti-aliasing row, with its label and drop-down in the
    // right half.
    launcher_window_text_at(560, 582, LAUNCHER_WINDOW_COLOUR_TEXT, launcher_window_aniso_choice.label);
    launcher_window_combo(&launcher_window_aniso_choice, 756, 578);
}

static void launcher_window_draw_settings(void) {
    launcher_window_draw_settings_choices();
    if (launcher_window_button("Edit the controls...", 200, 612, 170, 30, LAUNCHER_WINDOW_LOOK_NORMAL))
        launcher_window_edit_controls();
    if (launcher_window_button("Open the game folder", 380, 612, 170, 30, LAUNCHER_WINDOW_LOOK_NORMAL))
        launcher_window_open_game_folder();
    if (launcher_window_button("Create bug report", 560, 612, 170, 30, LAUNCHER_WINDOW_LOOK_NORMAL))
        launcher_window_make_report();
    if (launcher_window_button("Save settings", 740, 612, 170, 30, LAUNCHER_WINDOW_LOOK_ACCENT))
        launcher_window_save_settings();
    launcher_window_small_text_at(
        200, 650, LAUNCHER_WINDOW_COLOUR_DIM,
        "A running game picks up volume, frame rate display and fullscreen at once; the rest next start.");
    launcher_window_text_at(200, 680, LAUNCHER_WINDOW_COLOUR_TEXT, launcher_window.settings_status);
    // Uses small text, so the long label fits beside the status from x 524.
    launcher_window_check("Verbose log (extra status lines; F8 in the game also makes a bug report)", 524, 680,
                          &launcher_window.settings.verbose_log, true);
}

static void launcher_window_draw_about(void) {
    ImGui::SetCursorPos(launcher_window_at(200, 234));
    // Wraps at layout x 928, the right edge of the grid's content.
    ImGui::PushTextWrapPos(launcher_window_at(928, 0).x);
    ImGui::TextUnformatted(launcher_window_about_text);
    // After the first text the cursor returns to the window's left edge; this puts it back on the
    // grid's column.
    ImGui::SetCursorPosX(launcher_window_at(200, 0).x);
    ImGui::TextWrapped("\nThese files are in %s%s.", launcher_window.folders->data,
                       launcher_window.folders->portable ? "" : " (settings and controls in the configuration folder)");
    ImGui::PopTextWrapPos();
}

// ---- the frame ----

// The banner across the top, the tab buttons, the separator and the version in the corner.
static void launcher_window_draw_frame(float width, float height) {
    ImDrawList *draw = ImGui::GetWindowDrawList();
    // A vertical gradient across the full window width (not shifted), from the top edge down to
    // 212, fading from a brown into the background colour.
    draw->AddRectFilledMultiColor(ImVec2(0, 0), ImVec2(width, 212), launcher_window_rgb(0x2A2418), launcher_window_rgb(0x2A2418),
                                  launcher_window_rgb(LAUNCHER_WINDOW_COLOUR_BACKGROUND),
                                  launcher_window_rgb(LAUNCHER_WINDOW_COLOUR_BACKGROUND));
    ImGui::PushFont(launcher_window.big_font);
    // Scales the bold font twice over for the title, to 52 pixels with DejaVu. It is reset right
    // after, so nothing else grows.
    ImGui::SetWindowFontScale(2.0f);
    draw->AddText(ImGui::GetFont(), ImGui::GetFontSize(), launcher_window_at(40, 70),
                  launcher_window_rgb(LAUNCHER_WINDOW_COLOUR_ACCENT), "MORROW");
    ImGui::SetWindowFontScale(1.0f);
    ImGui::PopFont();
    draw->AddText(launcher_window_at(44, 140), launcher_window_rgb(LAUNCHER_WINDOW_COLOUR_DIM),
                  "Your Wii and GameCube games, on this computer");
    static const char *const tabs[] = {"Library", "Settings", "About"};
    // i is both the tab's index and its launcher_window_tab value. The tabs are 44 pixels tall at
    // 52-pixel steps from 234.
    for (int i = 0; i < 3; i++) {
        launcher_window_button_look look =
            i == launcher_window.current_tab ? LAUNCHER_WINDOW_LOOK_CURRENT_TAB : LAUNCHER_WINDOW_LOOK_TAB;
        if (launcher_window_button(tabs[i], 14, 234 + 52.0f * i, 156, 44, look))
            launcher_window.current_tab = i;
    }
    // The separator between the tabs and the content runs from 226 down to 14 pixels above the
    // bottom, so it follows the window's height.
    draw->AddLine(launcher_window_at(184, 226), launcher_window_at(184, height - 14),
                  launcher_window_rgb(LAUNCHER_WINDOW_COLOUR_SEPARATOR));
    ImGui::PushFont(launcher_window.small_font);
    // Version and platform sit 58 and 38 pixels above the bottom, following the height.
    draw->AddText(launcher_window_at(14, height - 58), launcher_window_rgb(LAUNCHER_WINDOW_COLOUR_ACCENT),
                  "Version " WINDOW_VERSION);
    draw->AddText(launcher_window_at(14, height - 38), launcher_window_rgb(LAUNCHER_WINDOW_COLOUR_DIM), "for Linux");
    ImGui::PopFont();
}

// The message box (one at a time) and the question asked when closing during a build. The
// question's buttons sit at fixed places in a 440 × 110 box, so they can be found without looking.
static void launcher_window_draw_dialogs(void) {
    // The flag turns each show_message call into a single OpenPopup on the next pass here.
    if (launcher_window.message_wanted) {
        ImGui::OpenPopup("Morrow");
        launcher_window.message_wanted = false;
    }
    // Height 0 lets the box fit the wrapped message.
    if (launcher_window_begin_dialog("Morrow", 520, 0)) {
        ImGui::TextWrapped("%s", launcher_window.message);
        if (ImGui::Button("OK", ImVec2(100, 0)))
            ImGui::CloseCurrentPopup();
        ImGui::EndPopup();
    }
    // Opened whenever ask_close is set and the popup isn't up yet.
    if (launcher_window.ask_close && !ImGui::IsPopupOpen("Morrow##close"))
        ImGui::OpenPopup("Morrow##close");
    // The "##close" part makes a popup separate from the message box, whose title still reads
    // "Morrow".
    if (launcher_window_begin_dialog("Morrow##close", 440, 110)) {
        ImGui::TextUnformatted("The game is still being built. Close anyway?");
        // Positions are inside the popup: Yes at 110 and No at 230, both 62 pixels down.
        ImGui::SetCursorPos(ImVec2(110, 62));
        bool yes = ImGui::Button("Yes", ImVec2(100, 30));
        ImGui::SetCursorPos(ImVec2(230, 62));
        bool no = ImGui::Button("No", ImVec2(100, 30));
        if (yes || no) {
            launcher_window.ask_close = false;
            // No leaves the build running and the window open. Yes ends the loop, which then stops
            // the build.
            launcher_window.quit = yes;
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }
}

static void launcher_window_draw(void) {
    int width = 0, height = 0;
    glfwGetWindowSize(launcher_window.window, &width, &height);
    // For example, a 1280-wide window gives shift_x (1280 − 960) / 2 = 160; at the 960 minimum it
    // is 0.
    launcher_window.shift_x = width > LAUNCHER_WINDOW_WIDTH ? (width - LAUNCHER_WINDOW_WIDTH) / 2.0f : 0;
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2((float)width, (float)height));
    // One undecorated window over the whole GLFW window holds everything, and the popups open from
    // within it.
    ImGui::Begin("launcher", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                     ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoScrollWithMouse);
    launcher_window_draw_frame((float)width, (float)height);
    if (launcher_window.current_tab == LAUNCHER_WINDOW_TAB_LIBRARY)
        launcher_window_draw_library();
    else if (launcher_window.current_tab == LAUNCHER_WINDOW_TAB_SETTINGS)
        launcher_window_draw_settings();
    else
        launcher_window_draw_about();
    // Drawn after the tab, so the browser and dialogs sit over it. Both run every frame and show
    // only when their popups are open.
    launcher_window_draw_browser();
    launcher_window_draw_dialogs();
    ImGui::End();
}

// ---- the window and its loop ----

typedef void (*launcher_window_gl_clear_colour_fn)(float red, float green, float blue, float alpha);
// The GL functions are looked up by name through GLFW, since no OpenGL header is included; these
// types match those calls.
typedef void (*launcher_window_gl_clear_fn)(unsigned int mask);
typedef void (*launcher_window_gl_viewport_fn)(int x, int y, int width, int height);
// OpenGL's colour buffer bit, passed to glClear.
#define LAUNCHER_WINDOW_GL_COLOR_BUFFER_BIT 0x00004000u

static void launcher_window_on_close(GLFWwindow *window) {
    // When not busy, GLFW's close flag stays set, and the loop quits after its next frame.
    if (!launcher_window.busy)
        return;
    // Clearing the flag keeps the window open until the close question is answered.
    glfwSetWindowShouldClose(window, GLFW_FALSE);
    launcher_window.ask_close = true;
}

static void launcher_window_on_drop(GLFWwindow *, int count, const char **paths) {
    if (count < 1)
        return;
    // Only the first dropped path is taken, cut to the path box's size. The Library tab is then
    // shown, so the player sees the path in the box.
    snprintf(launcher_window.image_path, sizeof launcher_window.image_path, "%s", paths[0]);
    launcher_window.current_tab = LAUNCHER_WINDOW_TAB_LIBRARY;
}

static void launcher_window_set_style(void) {
    ImGuiStyle *style = &ImGui::GetStyle();
    // Zero window padding makes layout positions exact pixels of the launcher window; dialogs push
    // their own padding.
    style->WindowPadding = ImVec2(0, 0);
    style->WindowBorderSize = 0;
    style->FramePadding = ImVec2(6, 5);
    style->FrameRounding = 3;
    style->PopupRounding = 6;
    style->Colors[ImGuiCol_WindowBg] = launcher_window_rgb4(LAUNCHER_WINDOW_COLOUR_BACKGROUND);
    style->FrameBorderSize = 1;
    style->Colors[ImGuiCol_PopupBg] = launcher_window_rgb4(LAUNCHER_WINDOW_COLOUR_BACKGROUND);
    style->Colors[ImGuiCol_TitleBg] = launcher_window_rgb4(LAUNCHER_WINDOW_COLOUR_SELECTED);
    style->Colors[ImGuiCol_TitleBgActive] = launcher_window_rgb4(LAUNCHER_WINDOW_COLOUR_SELECTED);
    // Child windows default to the panel colour; the game list pushes the background colour for
    // its own child instead.
    style->Colors[ImGuiCol_ChildBg] = launcher_window_rgb4(LAUNCHER_WINDOW_COLOUR_PANEL);
    style->Colors[ImGuiCol_FrameBg] = launcher_window_rgb4(LAUNCHER_WINDOW_COLOUR_PANEL);
    style->Colors[ImGuiCol_FrameBgHovered] = launcher_window_rgb4(LAUNCHER_WINDOW_COLOUR_PRESSED);
    style->Colors[ImGuiCol_FrameBgActive] = launcher_window_rgb4(LAUNCHER_WINDOW_COLOUR_SELECTED);
    style->Colors[ImGuiCol_Border] = launcher_window_rgb4(LAUNCHER_WINDOW_COLOUR_BORDER);
    style->Colors[ImGuiCol_Text] = launcher_window_rgb4(LAUNCHER_WINDOW_COLOUR_TEXT);
    style->Colors[ImGuiCol_TextDisabled] = launcher_window_rgb4(LAUNCHER_WINDOW_COLOUR_DIM);
    style->Colors[ImGuiCol_CheckMark] = launcher_window_rgb4(LAUNCHER_WINDOW_COLOUR_ACCENT);
    style->Colors[ImGuiCol_SliderGrab] = launcher_window_rgb4(LAUNCHER_WINDOW_COLOUR_ACCENT);
    style->Colors[ImGuiCol_SliderGrabActive] = launcher_window_rgb4(LAUNCHER_WINDOW_COLOUR_ACCENT_PRESSED);
    style->Colors[ImGuiCol_Button] = launcher_window_rgb4(LAUNCHER_WINDOW_COLOUR_PANEL);
    style->Colors[ImGuiCol_ButtonHovered] = launcher_window_rgb4(LAUNCHER_WINDOW_COLOUR_PRESSED);
    style->Colors[ImGuiCol_ButtonActive] = launcher_window_rgb4(LAUNCHER_WINDOW_COLOUR_SELECTED);
    style->Colors[ImGuiCol_Header] = launcher_window_rgb4(LAUNCHER_WINDOW_COLOUR_SELECTED);
    style->Colors[ImGuiCol_HeaderHovered] = launcher_window_rgb4(LAUNCHER_WINDOW_COLOUR_PRESSED);
    style->Colors[ImGuiCol_HeaderActive] = launcher_window_rgb4(LAUNCHER_WINDOW_COLOUR_ACCENT_PRESSED);
    // Modal popups darken the window behind them by half.
    style->Colors[ImGuiCol_ModalWindowDimBg] = ImVec4(0, 0, 0, 0.5f);
}

// DejaVu in three sizes; ImGui's own font when DejaVu isn't installed.
static void launcher_window_load_fonts(void) {
    ImGuiIO *io = &ImGui::GetIO();
    // Both files must be readable. With either one missing, all three fonts become ImGui's
    // default.
    bool have = access(LAUNCHER_WINDOW_FONT, R_OK) == 0 && access(LAUNCHER_WINDOW_BOLD_FONT, R_OK) == 0;
    if (!have) {
        fprintf(stderr, "launcher: the DejaVu fonts aren't installed; the window uses its plain font\n");
        launcher_window.font = launcher_window.big_font = launcher_window.small_font = io->Fonts->AddFontDefault();
        return;
    }
    // 15 pixels regular for body text; 26 bold for PLAY, the tiles and the title; 13 bold for the
    // version corner.
    launcher_window.font = io->Fonts->AddFontFromFileTTF(LAUNCHER_WINDOW_FONT, 15.0f);
    launcher_window.big_font = io->Fonts->AddFontFromFileTTF(LAUNCHER_WINDOW_BOLD_FONT, 26.0f);
    launcher_window.small_font = io->Fonts->AddFontFromFileTTF(LAUNCHER_WINDOW_BOLD_FONT, 13.0f);
}

static bool launcher_window_open_window(void) {
    // A failed glfwInit is reported as there being no display.
    if (!glfwInit()) {
        fprintf(stderr, "launcher: there is no display to open the launcher on\n");
        return false;
    }
    glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_API);
    // An OpenGL 3.0 context, matching the "#version 130" shaders given to the ImGui back end
    // below.
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 0);
    launcher_window.window =
        glfwCreateWindow(LAUNCHER_WINDOW_WIDTH, LAUNCHER_WINDOW_HEIGHT, WINDOW_TITLE " " WINDOW_VERSION, nullptr, nullptr);
    if (!launcher_window.window) {
        fprintf(stderr, "launcher: the window can't be made (OpenGL 3 is needed)\n");
        glfwTerminate();
        return false;
    }
    // The grid's size is the minimum. The window may grow, and draw centres the grid in any extra
    // width.
    glfwSetWindowSizeLimits(launcher_window.window, LAUNCHER_WINDOW_WIDTH, LAUNCHER_WINDOW_HEIGHT, GLFW_DONT_CARE,
                            GLFW_DONT_CARE);
    glfwMakeContextCurrent(launcher_window.window);
    // An interval of 1 waits for the display's refresh at each swap, so the frames after an event
    // are paced.
    glfwSwapInterval(1);
    glfwSetWindowCloseCallback(launcher_window.window, launcher_window_on_close);
    glfwSetDropCallback(launcher_window.window, launcher_window_on_drop);
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;              // nothing of the window's own state is kept
    ImGui::GetIO().ConfigInputTextCursorBlink = false; // a blinking cursor would redraw an idle window
    launcher_window_set_style();
    launcher_window_load_fonts();
    // true lets ImGui's GLFW back end install its input callbacks on the window.
    ImGui_ImplGlfw_InitForOpenGL(launcher_window.window, true);
    ImGui_ImplOpenGL3_Init("#version 130");
    return true;
}

static void launcher_window_close_window(void) {
    // Shuts down in the reverse order of open_window: renderer, platform, context, then the window
    // and GLFW.
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(launcher_window.window);
    glfwTerminate();
    launcher_window.window = nullptr;
}

static void launcher_window_render(void) {
    // Looked up once, on the first frame. The context is current by then, because open_window made
    // it so before the loop.
    static launcher_window_gl_clear_colour_fn clear_colour =
        (launcher_window_gl_clear_colour_fn)glfwGetProcAddress("glClearColor");
    static launcher_window_gl_clear_fn clear = (launcher_window_gl_clear_fn)glfwGetProcAddress("glClear");
    static launcher_window_gl_viewport_fn viewport = (launcher_window_gl_viewport_fn)glfwGetProcAddress("glViewport");
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    // Every frame starts with the normal font, so items drawn without a font of their own get it.
    ImGui::PushFont(launcher_window.font);
    launcher_window_draw();
    ImGui::PopFont();
    ImGui::Render();
    int width = 0, height = 0;
    // The viewport is sized from the framebuffer rather than the window, because the two can
    // differ on scaled displays.
    glfwGetFramebufferSize(launcher_window.window, &width, &height);
    viewport(0, 0, width, height);
    // The channels of LAUNCHER_WINDOW_COLOUR_BACKGROUND, each divided by 255, so the cleared area
    // matches the theme.
    clear_colour(0x15 / 255.0f, 0x15 / 255.0f, 0x1C / 255.0f, 1.0f);
    clear(LAUNCHER_WINDOW_GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(launcher_window.window);
}

// Draws a few frames after anything happens (ImGui settles a click over two frames and opens a
// popup on the next), then sleeps in the event wait until the next event or build output.
static void launcher_window_loop(void) {
    // Starts at the full count, so the first frames are drawn without waiting for an event.
    int frames_left = LAUNCHER_WINDOW_FRAMES_AFTER_EVENT;
    while (!launcher_window.quit) {
        // While frames are left, events are only polled, so nothing blocks.
        if (frames_left > 0)
            glfwPollEvents();
        else if (launcher_window.busy) // a stop signal can't wake the wait: look a few times a second
            glfwWaitEventsTimeout(LAUNCHER_WINDOW_BUSY_WAIT_SECONDS), frames_left = LAUNCHER_WINDOW_FRAMES_AFTER_EVENT;
        else
            glfwWaitEvents(), frames_left = LAUNCHER_WINDOW_FRAMES_AFTER_EVENT;
        // Trace: after a wake the count is 3 and drops to 2 on this pass; two more polled passes
        // take it to 0. So each event draws three frames before the next wait.
        frames_left--;
        // Checked on every pass. While busy, the timed wait makes a pass happen at least every
        // quarter second.
        if (launcher_window.stop_signal)
            launcher_window.quit = true;
        if (launcher_window_take_inbox())
            frames_left = LAUNCHER_WINDOW_FRAMES_AFTER_EVENT;
        if (glfwWindowShouldClose(launcher_window.window))
            launcher_window.quit = true;
        // The frame is drawn even on the pass that sets quit.
        launcher_window_render();
    }
    // Closing during a build (after Yes, or by a signal) stops it here, before the window is
    // destroyed.
    if (launcher_window.busy) {
        launcher_build_stop(); // the build's whole process group ends with the launcher
        // Takes whatever arrived by then; if the end was posted, build_ended runs and handles the
        // part file.
        launcher_window_take_inbox();
    }
}

int launcher_run(bool settings_first) {
    launcher_window.folders = launcher_folders_get();
    // One byte is kept back because readlink writes no terminator; the terminator is added once
    // the length is known to be good.
    ssize_t length = readlink("/proc/self/exe", launcher_window.executable, sizeof launcher_window.executable - 1);
    if (!launcher_window.folders || length <= 0) {
        fprintf(stderr, "launcher: the program's folder can't be found\n");
        return 1;
    }
    launcher_window.executable[length] = 0;
    launcher_load(&launcher_window.settings);
    // settings_first opens on the Settings tab; otherwise the window opens on Library.
    launcher_window.current_tab = settings_first ? LAUNCHER_WINDOW_TAB_SETTINGS : LAUNCHER_WINDOW_TAB_LIBRARY;
    launcher_window.quit = false;
    if (!launcher_window_open_window())
        return 1;
    // Runs after the window exists. An empty or unlistable games folder sets the no-game hint as
    // the first status.
    launcher_window_refresh_games();
    launcher_window_loop();
    launcher_window_close_window();
    // Also 0 when the player simply closed the window.
    return 0;
}

bool launcher_window_shift_is_held(void) {
    // Uses a connection of its own, closed before returning. With no display the answer is false.
    Display *display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    // XQueryKeymap fills 32 bytes, one bit for each keycode from 0 to 255.
    char keys[32];
    XQueryKeymap(display, keys);
    bool held = false;
    for (KeySym shift : {(KeySym)XK_Shift_L, (KeySym)XK_Shift_R}) {
        KeyCode code = XKeysymToKeycode(display, shift);
        // Keycode 50 is bit 2 of byte 6 (50 / 8 = 6, 50 % 8 = 2). A keysym with no key gives code
        // 0, which is skipped.
        held = held || (code && (keys[code / 8] & (1 << (code % 8))));
    }
    XCloseDisplay(display);
    return held;
}
