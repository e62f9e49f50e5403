// The launcher's settings: their defaults, the file "launcher-settings.ini", the folders the
// launcher's files live in, and the SKERRY_ environment variables a game is started with.
//
// The settings file is a text file of "key = value" lines. The launcher writes it whole: a comment
// line, then one line per field in the record's order. Reading is forgiving: comment lines ("#",
// "[") and lines without "=" are skipped, unknown keys are ignored, and a value that can't be read
// leaves the field as it was (its default).
//
// Invariants:
//   1. A saved file never holds more lines than the record has fields: a text value with a line
//      break in it is written empty (a folder path with a newline can't add settings of its own).
//   2. The file is replaced whole, through a temporary file renamed over it, so a game that reads it
//      every second never sees half a file.
//   3. After reading, the volume lies in 0-200; a volume that isn't a whole number keeps the default.
//   4. The environment a game starts with never overrides what the user set: each variable is set
//      only when it isn't set already.
//
// Folders: the files live beside the executable while its folder is writable (the portable layout);
// a system-wide install keeps them in the XDG folders instead (launcher_folders_for).
//
// Threads: launcher_load from any thread (the game window re-reads the file once a second); the
// folders are found once, on first use, and read-only afterwards; the rest on the launcher's thread.
#include "launcher/launcher.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <string>

#define LAUNCHER_FILE_BYTES 8192
#define LAUNCHER_FILE_MOST (1u << 20) // read no further into a settings file than this
#define LAUNCHER_XDG_NAME "morrow"

struct launcher_state {
    std::mutex lock; // guards the folders while they are found
    bool looked;     // the folders were looked for (found or not)
    bool found;
    launcher_folders folders;
};

static constinit launcher_state launcher = {};

static const char launcher_heading[] =
    "# Morrow " WINDOW_VERSION " settings. The launcher writes this file; the program reads it when it starts.\n";

// ---- the record's fields ----

enum launcher_field_kind { LAUNCHER_TEXT, LAUNCHER_FLAG, LAUNCHER_NUMBER };

struct launcher_field {
    const char *key;
    launcher_field_kind kind;
    size_t offset;
    size_t capacity; // text: the array's size
};

#define LAUNCHER_TEXT_FIELD(name)                                                                                                \
    { #name, LAUNCHER_TEXT, offsetof(launcher_settings, name), sizeof(launcher_settings::name) }
#define LAUNCHER_FLAG_FIELD(name)                                                                                                \
    { #name, LAUNCHER_FLAG, offsetof(launcher_settings, name), 0 }

// In the order the file lists them.
static const launcher_field launcher_fields[] = {
    LAUNCHER_TEXT_FIELD(scale),
    LAUNCHER_TEXT_FIELD(aspect),
    LAUNCHER_TEXT_FIELD(vsync),
    LAUNCHER_TEXT_FIELD(attachment),
    LAUNCHER_FLAG_FIELD(fullscreen),
    LAUNCHER_FLAG_FIELD(shader_cache),
    {"volume", LAUNCHER_NUMBER, offsetof(launcher_settings, volume), 0},
    LAUNCHER_FLAG_FIELD(show_fps),
    LAUNCHER_TEXT_FIELD(audio_buffer),
    LAUNCHER_FLAG_FIELD(save_backups),
    LAUNCHER_FLAG_FIELD(auto_play),
    LAUNCHER_FLAG_FIELD(verbose_log),
    LAUNCHER_TEXT_FIELD(anti_aliasing),
    LAUNCHER_TEXT_FIELD(anisotropic),
    LAUNCHER_TEXT_FIELD(last_folder),
};

static char *launcher_text_at(launcher_settings *settings, const launcher_field *field) {
    return (char *)settings + field->offset;
}
static bool *launcher_flag_at(launcher_settings *settings, const launcher_field *field) {
    return (bool *)((char *)settings + field->offset);
}

void launcher_defaults(launcher_settings *settings) {
    *settings = {};
    snprintf(settings->scale, sizeof settings->scale, "5/2");
    snprintf(settings->aspect, sizeof settings->aspect, "16:9");
    snprintf(settings->vsync, sizeof settings->vsync, "on");
    snprintf(settings->attachment, sizeof settings->attachment, "nunchuk");
    settings->shader_cache = true;
    settings->volume = 100;
    settings->show_fps = true;
    snprintf(settings->audio_buffer, sizeof settings->audio_buffer, "150");
    settings->save_backups = true;
    snprintf(settings->anti_aliasing, sizeof settings->anti_aliasing, "Off");
    snprintf(settings->anisotropic, sizeof settings->anisotropic, "Off");
}

bool launcher_flag_is_on(const char *text) {
    return strcmp(text, "yes") == 0 || strcmp(text, "true") == 0 || strcmp(text, "1") == 0 || strcmp(text, "on") == 0;
}

// ---- reading ----

// A whole decimal number (with an optional sign), or false.
static bool launcher_read_number(const char *text, int *value) {
    char *end = nullptr;
    errno = 0;
    long number = strtol(text, &end, 10);
    if (end == text || *end != 0 || errno == ERANGE)
        return false;
    *value = number < -100000 ? -100000 : number > 100000 ? 100000 : (int)number;
    return true;
}

static char *launcher_trim(char *text);

// A text value cut to the field's capacity, without white space the cut left at its end (which
// the file couldn't keep: reading trims it).
static void launcher_take_text(char *field, size_t capacity, const char *value) {
    snprintf(field, capacity, "%s", value);
    memmove(field, launcher_trim(field), strlen(field) + 1);
}

static void launcher_set_field(launcher_settings *settings, const char *key, const char *value) {
    for (const launcher_field &field : launcher_fields) {
        if (strcmp(field.key, key) != 0)
            continue;
        if (field.kind == LAUNCHER_TEXT)
            launcher_take_text(launcher_text_at(settings, &field), field.capacity, value);
        else if (field.kind == LAUNCHER_FLAG)
            *launcher_flag_at(settings, &field) = launcher_flag_is_on(value);
        else
            (void)launcher_read_number(value, &settings->volume); // keeps invariant 3: unreadable, unchanged
        return;
    }
}

static char *launcher_trim(char *text) {
    while (*text == ' ' || *text == '\t')
        text++;
    size_t length = strlen(text);
    while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\t' || text[length - 1] == '\r'))
        text[--length] = 0;
    return text;
}

// One line (without its line feed), at most LAUNCHER_LINE_MOST characters.
static void launcher_take_line(char *line, launcher_settings *settings) {
    if (line[0] == '#' || line[0] == '[')
        return;
    char *equals = strchr(line, '=');
    if (!equals)
        return;
    *equals = 0;
    launcher_set_field(settings, launcher_trim(line), launcher_trim(equals + 1));
}

void launcher_settings_from_text(const char *text, size_t length, launcher_settings *settings) {
    launcher_defaults(settings);
    size_t at = 0;
    while (at < length) {
        const char *end = (const char *)memchr(text + at, '\n', length - at);
        size_t line_length = end ? (size_t)(end - (text + at)) : length - at;
        if (line_length <= LAUNCHER_LINE_MOST && !memchr(text + at, 0, line_length)) {
            char line[LAUNCHER_LINE_MOST + 1];
            memcpy(line, text + at, line_length);
            line[line_length] = 0;
            launcher_take_line(line, settings);
        }
        at += line_length + 1;
    }
    if (settings->volume < 0)
        settings->volume = 0;
    if (settings->volume > LAUNCHER_VOLUME_MOST)
        settings->volume = LAUNCHER_VOLUME_MOST;
}

void launcher_load(launcher_settings *settings) {
    launcher_defaults(settings);
    char path[PATH_MAX];
    if (!launcher_config_path(LAUNCHER_SETTINGS_FILE, path, sizeof path))
        return;
    FILE *file = fopen(path, "rb");
    if (!file)
        return;
    std::string text; // whole, however many comment lines a player added
    char piece[LAUNCHER_FILE_BYTES];
    for (size_t got; (got = fread(piece, 1, sizeof piece, file)) > 0 && text.size() < LAUNCHER_FILE_MOST;)
        text.append(piece, got);
    fclose(file);
    launcher_settings_from_text(text.data(), text.size(), settings);
}

// ---- writing ----

size_t launcher_settings_text(const launcher_settings *settings, char *buffer, size_t size) {
    size_t used = 0;
    auto add = [&](const char *format, const char *key, const char *value) {
        int wrote = snprintf(buffer + used, used < size ? size - used : 0, format, key, value);
        used += wrote > 0 ? (size_t)wrote : 0;
    };
    add("%s%s", launcher_heading, "");
    for (const launcher_field &field : launcher_fields) {
        const char *value = (const char *)settings + field.offset;
        char number[16];
        if (field.kind == LAUNCHER_FLAG)
            value = *(const bool *)value ? "yes" : "no";
        else if (field.kind == LAUNCHER_NUMBER)
            snprintf(number, sizeof number, "%d", settings->volume), value = number;
        else if (strpbrk(value, "\r\n"))
            value = ""; // keeps invariant 1
        add("%s = %s\n", field.key, value);
    }
    return used < size ? used : 0;
}

bool launcher_save(const launcher_settings *settings) {
    char path[PATH_MAX], text[LAUNCHER_FILE_BYTES];
    const launcher_folders *folders = launcher_folders_get();
    size_t length = launcher_settings_text(settings, text, sizeof text);
    if (!folders || length == 0 || !launcher_make_folders(folders->config) ||
        !launcher_config_path(LAUNCHER_SETTINGS_FILE, path, sizeof path))
        return false;
    if (host_file_replace(path, ".part", text, length) == HOST_FILE_SAVED)
        return true;
    fprintf(stderr, "launcher: can't save %s: %s\n", path, strerror(errno));
    return false;
}

// ---- the environment for a game ----

static void launcher_set_default(const char *name, const char *value) { setenv(name, value, 0); }

void launcher_apply_env(const launcher_settings *settings) {
    char volume[16];
    snprintf(volume, sizeof volume, "%d", settings->volume);
    launcher_set_default("SKERRY_SCALE", settings->scale);
    launcher_set_default("SKERRY_ASPECT", settings->aspect);
    launcher_set_default("SKERRY_VOLUME", volume);
    launcher_set_default("SKERRY_FPS", settings->show_fps ? "1" : "0");
    launcher_set_default("SKERRY_AUDIO_BUFFER", settings->audio_buffer);
    if (settings->fullscreen)
        launcher_set_default("SKERRY_FULLSCREEN", "1");
    if (!settings->shader_cache)
        launcher_set_default("SKERRY_NO_SHADER_CACHE", "1");
    if (strcmp(settings->vsync, "off") == 0)
        launcher_set_default("SKERRY_PRESENT", "immediate");
    else if (strcmp(settings->vsync, "mailbox") == 0)
        launcher_set_default("SKERRY_PRESENT", "mailbox");
    launcher_set_default("SKERRY_ATTACHMENT", settings->attachment);
    launcher_set_default("SKERRY_AA", settings->anti_aliasing);
    launcher_set_default("SKERRY_ANISO", settings->anisotropic);
    if (settings->verbose_log)
        launcher_set_default("SKERRY_VERBOSE", "1");
}

// ---- folders ----

bool launcher_make_folders(const char *path) {
    char partial[PATH_MAX];
    if (snprintf(partial, sizeof partial, "%s", path) >= (int)sizeof partial)
        return false;
    for (char *at = partial + 1; *at; at++) {
        if (*at != '/')
            continue;
        *at = 0;
        mkdir(partial, 0755);
        *at = '/';
    }
    mkdir(partial, 0755);
    struct stat info;
    return stat(partial, &info) == 0 && S_ISDIR(info.st_mode);
}

bool launcher_app_folder(char *buffer, size_t size) {
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return false;
    path[length] = 0;
    char *slash = strrchr(path, '/');
    if (!slash)
        return false;
    *slash = 0;
    return snprintf(buffer, size, "%s", path) < (int)size;
}

// "$VARIABLE/morrow", or "$HOME/<fallback>/morrow" when the variable is unset or not absolute.
static bool launcher_xdg_folder(const char *variable, const char *fallback, char *buffer, size_t size) {
    const char *chosen = getenv(variable), *home = getenv("HOME");
    int wrote;
    if (chosen && chosen[0] == '/')
        wrote = snprintf(buffer, size, "%s/%s", chosen, LAUNCHER_XDG_NAME);
    else if (home && home[0] == '/')
        wrote = snprintf(buffer, size, "%s/%s/%s", home, fallback, LAUNCHER_XDG_NAME);
    else
        return false;
    return wrote > 0 && (size_t)wrote < size;
}

bool launcher_folders_for(const char *app, launcher_folders *folders) {
    launcher_folders found = {};
    if (snprintf(found.app, sizeof found.app, "%s", app) >= (int)sizeof found.app)
        return false;
    found.portable = access(app, W_OK) == 0;
    if (found.portable) {
        snprintf(found.config, sizeof found.config, "%s", app);
        snprintf(found.data, sizeof found.data, "%s", app);
    } else if (!launcher_xdg_folder("XDG_CONFIG_HOME", ".config", found.config, sizeof found.config) ||
               !launcher_xdg_folder("XDG_DATA_HOME", ".local/share", found.data, sizeof found.data)) {
        return false;
    }
    *folders = found;
    return true;
}

const launcher_folders *launcher_folders_get(void) {
    std::lock_guard<std::mutex> hold(launcher.lock);
    if (!launcher.looked) {
        char app[PATH_MAX];
        launcher.found = launcher_app_folder(app, sizeof app) && launcher_folders_for(app, &launcher.folders);
        launcher.looked = true;
    }
    return launcher.found ? &launcher.folders : nullptr;
}

void launcher_use_folders(const launcher_folders *folders) {
    std::lock_guard<std::mutex> hold(launcher.lock);
    launcher.looked = folders != nullptr;
    launcher.found = folders != nullptr;
    if (folders)
        launcher.folders = *folders;
}

static bool launcher_path_in(const char *folder, const char *name, char *buffer, size_t size) {
    int wrote = snprintf(buffer, size, "%s/%s", folder, name);
    return wrote > 0 && (size_t)wrote < size;
}

bool launcher_config_path(const char *name, char *buffer, size_t size) {
    const launcher_folders *folders = launcher_folders_get();
    return folders && launcher_path_in(folders->config, name, buffer, size);
}

bool launcher_data_path(const char *name, char *buffer, size_t size) {
    const launcher_folders *folders = launcher_folders_get();
    return folders && launcher_path_in(folders->data, name, buffer, size);
}

void launcher_init(void) { launcher_use_folders(nullptr); }
void launcher_shutdown(void) { launcher_use_folders(nullptr); }
