// The installed games, the disc images the packer can take, backups of the saves, and starting a game.
//
// A game is installed when "games/<name>.skd" exists. The packer writes "<name>.skd.part" and renames
// it only when the file is complete, so a build that fails or is killed never shows up in the list.
//
// Backups: each start from the launcher (when asked for) copies the saves folder into
// "SaveBackups/YYYYMMDD-HHMMSS" and keeps the newest ten. Only folders whose names have that exact
// form are ever removed, so anything else a player keeps in the backups folder stays.
//
// Invariants:
//   1. The game list holds only names of "*.skd" files, sorted by name.
//   2. Pruning removes the backups whose names sort first, and only backup-named folders.
//
// Threads: the launcher's thread.
#include "launcher/launcher.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <glob.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#define LAUNCHER_GAMES_BACKUP_NAME_BYTES 16 // "YYYYMMDD-HHMMSS"

// ---- the game list ----

void launcher_games_list(const char *games_folder, launcher_games *games) {
    games->count = 0;
    char pattern[PATH_MAX + 8];
    if (snprintf(pattern, sizeof pattern, "%s/*.skd", games_folder) >= (int)sizeof pattern)
        return;
    glob_t found = {};
    if (glob(pattern, 0, nullptr, &found) == 0) {
        for (size_t i = 0; i < found.gl_pathc && games->count < LAUNCHER_GAMES_MOST; i++) {
            const char *name = strrchr(found.gl_pathv[i], '/') + 1;
            size_t length = strlen(name) - 4; // without ".skd"
            if (length == 0 || length >= LAUNCHER_GAMES_NAME_BYTES)
                continue;
            memcpy(games->names[games->count], name, length);
            games->names[games->count++][length] = 0;
        }
    }
    globfree(&found);
}

// ---- disc images ----

void launcher_games_clean_path(char *path) {
    size_t length = strlen(path), start = 0;
    while (start < length && (isspace((unsigned char)path[start]) || path[start] == '"'))
        start++;
    while (length > start && (isspace((unsigned char)path[length - 1]) || path[length - 1] == '"'))
        length--;
    memmove(path, path + start, length - start);
    path[length - start] = 0;
}

launcher_games_image_check launcher_games_check_image(const char *path) {
    static const char *const extensions[] = {".iso", ".gcm"};
    struct stat info;
    if (!path[0] || stat(path, &info) != 0)
        return LAUNCHER_GAMES_IMAGE_MISSING;
    if (S_ISDIR(info.st_mode))
        return LAUNCHER_GAMES_IMAGE_OK; // an extracted disc: the packer says what it misses
    const char *dot = strrchr(path, '.'), *slash = strrchr(path, '/');
    if (!dot || (slash && dot < slash))
        return LAUNCHER_GAMES_IMAGE_NOT_IMAGE;
    for (const char *extension : extensions) {
        if (strcasecmp(dot, extension) == 0)
            return LAUNCHER_GAMES_IMAGE_OK;
    }
    return LAUNCHER_GAMES_IMAGE_NOT_IMAGE;
}

bool launcher_games_name_of(const char *path, char *name, size_t size) {
    std::string text = path;
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    std::string base = text.substr(text.rfind('/') + 1);
    if (base == "sys" && text.rfind('/') != std::string::npos) { // an extracted disc's system folder
        std::string above = text.substr(0, text.rfind('/'));
        base = above.substr(above.rfind('/') + 1);
    } else if (base.rfind('.') != std::string::npos && base.rfind('.') > 0) {
        base = base.substr(0, base.rfind('.'));
    }
    if (base.empty() || base == "." || base == ".." || base.size() >= size || base.size() >= LAUNCHER_GAMES_NAME_BYTES)
        return false;
    snprintf(name, size, "%s", base.c_str());
    return true;
}

// ---- backups ----

static bool launcher_games_is_backup_name(const char *name) {
    if (strlen(name) != LAUNCHER_GAMES_BACKUP_NAME_BYTES - 1 || name[8] != '-')
        return false;
    for (int i = 0; i < LAUNCHER_GAMES_BACKUP_NAME_BYTES - 1; i++) {
        if (i != 8 && !isdigit((unsigned char)name[i]))
            return false;
    }
    return true;
}

// Removes the backups beyond the newest LAUNCHER_GAMES_BACKUPS_KEPT (invariant 2).
static void launcher_games_prune(const char *backups) {
    std::vector<std::string> names;
    DIR *folder = opendir(backups);
    if (!folder)
        return;
    while (struct dirent *entry = readdir(folder)) {
        if (launcher_games_is_backup_name(entry->d_name))
            names.push_back(entry->d_name);
    }
    closedir(folder);
    std::sort(names.begin(), names.end());
    for (size_t i = 0; i + LAUNCHER_GAMES_BACKUPS_KEPT < names.size(); i++) {
        std::error_code error;
        std::filesystem::remove_all(std::string(backups) + "/" + names[i], error);
        if (error)
            fprintf(stderr, "launcher: can't remove the old backup %s: %s\n", names[i].c_str(), error.message().c_str());
    }
}

bool launcher_games_back_up(const char *saves, const char *backups, time_t now) {
    struct tm local = {};
    localtime_r(&now, &local);
    char target[PATH_MAX];
    int wrote = snprintf(target, sizeof target, "%s/%04d%02d%02d-%02d%02d%02d", backups, local.tm_year + 1900, local.tm_mon + 1,
                         local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    if (wrote <= 0 || (size_t)wrote >= sizeof target || !launcher_make_folders(backups))
        return false;
    std::error_code error;
    std::filesystem::copy(saves, target,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing, error);
    if (error) {
        fprintf(stderr, "launcher: can't back up %s into %s: %s\n", saves, target, error.message().c_str());
        return false;
    }
    launcher_games_prune(backups);
    return true;
}

// ---- starting programs ----

int launcher_games_start(const char *executable, const char *game_file, const char *folder, const char *log_path) {
    int log = open(log_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (log < 0) {
        fprintf(stderr, "launcher: can't write %s: %s\n", log_path, strerror(errno));
        return 0;
    }
    const char *argv[] = {executable, game_file, nullptr};
    pid_t pid = launcher_build_spawn(argv, folder, log, true);
    close(log);
    return (int)pid;
}

// Whether a program of that name is on the search path.
static bool launcher_games_on_path(const char *program) {
    const char *path = getenv("PATH");
    std::string folders = path ? path : "";
    for (size_t at = 0; at <= folders.size();) {
        size_t end = folders.find(':', at);
        if (end == std::string::npos)
            end = folders.size();
        std::string candidate = folders.substr(at, end - at) + "/" + program;
        if (end > at && access(candidate.c_str(), X_OK) == 0)
            return true;
        at = end + 1;
    }
    return false;
}

static void *launcher_games_reap(void *pid) {
    while (waitpid((pid_t)(intptr_t)pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return nullptr;
}

bool launcher_games_open_with_desktop(const char *path) {
    if (!launcher_games_on_path("xdg-open"))
        return false;
    const char *argv[] = {"xdg-open", path, nullptr};
    int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    pid_t pid = launcher_build_spawn(argv, nullptr, devnull, true);
    if (devnull >= 0)
        close(devnull);
    if (pid == 0)
        return false;
    // A thread of its own waits for the opener, so it never lingers as a zombie.
    pthread_t reaper;
    if (pthread_create(&reaper, nullptr, launcher_games_reap, (void *)(intptr_t)pid) == 0)
        pthread_detach(reaper);
    return true;
}
