// Start-up and the command line.
//
// The program's entry point decides from the command line (or, with no arguments, from a game file
// beside the executable) what to run, loads the title library, brings up every emulated device in a
// fixed order, and starts the guest thread with a 1 GiB stack, because translated code nests host
// calls as deeply as the guest's own calls. On the guest thread, `startup_run` loads the program and
// the low-memory globals and enters the program through `dispatch`.
//
// The steps that must run before `main` live together at the top of this file, each a named
// function with an explicit constructor priority, so their order is written down in one place.
//
// Once the guest thread runs, the main thread belongs to the game window's event loop, which never
// returns: the process ends through the window (closing it powers the console off, exit 0), when the
// program returns ("the program returned", the same power-off), or when something stops it.
//
// Threads: everything here runs on the main thread except startup_run (the guest thread).
#include "runtime/runtime.h"

#include "audio/audio.h"
#include "console/console.h"
#include "gx/gx.h"
#include "hardware/hardware.h"
#include "input/input.h"
#include "ios/ios.h"
#include "launcher/launcher.h"
#include "window/window.h"

#include <cpuid.h>
#include <errno.h>
#include <glob.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#define STARTUP_GUEST_STACK_BYTES 0x40000000u

static const char startup_usage[] =
    "usage: skerry <disc image, or folder holding main.dol, boot.bin and fst.bin> [Wii storage folder, wii/nand by default]\n"
    "       skerry --console <console folder> [--boot-disc | --title <high>-<low>]\n";

struct startup_state {
    char exe_folder[PATH_MAX];
    char default_game[PATH_MAX];
    char storage_folder[PATH_MAX];
    int argc;
    char **argv;
};

static constinit startup_state startup = {};

// ---- before main ----

void guest_memory_make_host_state(void);

static uint64_t startup_xgetbv(uint32_t index) {
    uint32_t low, high;
    __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(index));
    return (uint64_t)high << 32 | low;
}

// The title library's code needs AVX2, FMA and BMI1/2.
static void startup_check_processor(void) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    bool avx = false, avx2 = false, fma = false, bmi = false;
    if (__get_cpuid(1, &a, &b, &c, &d)) {
        bool osxsave = c & bit_OSXSAVE;
        avx = osxsave && (c & bit_AVX) && (startup_xgetbv(0) & 6) == 6;
        fma = c & bit_FMA;
    }
    if (__get_cpuid_max(0, nullptr) >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        avx2 = b & bit_AVX2;
        bmi = (b & bit_BMI) && (b & bit_BMI2);
    }
    if (avx && avx2 && fma && bmi)
        return;
    fprintf(stderr,
            "stop: this build needs a processor with AVX2, FMA and BMI (Intel Haswell, AMD Zen or later); this one lacks%s%s%s%s\n",
            avx ? "" : " AVX", avx2 ? "" : " AVX2", fma ? "" : " FMA", bmi ? "" : " BMI");
    _exit(STOP_INPUT);
}

__attribute__((constructor(101))) static void startup_before_main_state(void) { guest_memory_make_host_state(); }
__attribute__((constructor(102))) static void startup_before_main_processor(void) { startup_check_processor(); }
__attribute__((constructor(103))) static void startup_before_main_budget(void) { budget_start(); }
__attribute__((constructor(104))) static void startup_before_main_timeline(void) { timeline_start(); }

// ---- the environment ----

const char *startup_exe_folder(void) { return startup.exe_folder; }

static void startup_find_exe_folder(void) {
    char path[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0)
        return;
    path[length] = 0;
    char *slash = strrchr(path, '/');
    if (!slash)
        return;
    *slash = 0;
    snprintf(startup.exe_folder, sizeof startup.exe_folder, "%s", path);
}

static void startup_set_default(const char *name, const char *value) { setenv(name, value, 0); }

// The folders and files of the player's games, each only when the user hasn't chosen it: beside
// the executable, or in the XDG folders when the executable's folder isn't writable.
static void startup_set_folder_defaults(void) {
    static const struct {
        const char *variable, *name;
    } defaults[] = {
        {"SKERRY_SAVES", "saves"},
        {"SKERRY_SHADER_CACHE", "shader-cache"},
        {"SKERRY_TITLE_DATA", "title-data"},
        {"SKERRY_CACHE", "native-cache"},
        {"SKERRY_GAPS", "gaps.txt"},
        {"SKERRY_REMOTE_SLOTS", "remotes.txt"},
        {"SKERRY_CONTROLLERS", "controllers.ini"},
        {"SKERRY_CERTIFICATES", "certificates"},
        {"SKERRY_MEMORY_CARD_A", "memory-card-a.raw"},
    };
    const launcher_folders *folders = launcher_folders_get();
    if (!startup.exe_folder[0] || !folders)
        return;
    for (const auto &entry : defaults) {
        char path[PATH_MAX + 64];
        bool config = strcmp(entry.variable, "SKERRY_CONTROLLERS") == 0;
        snprintf(path, sizeof path, "%s/%s", config ? folders->config : folders->data, entry.name);
        startup_set_default(entry.variable, path);
    }
}

// The first game file: the player's games/*.skd, then *.skd beside the executable.
static bool startup_find_default_game(void) {
    const launcher_folders *folders = launcher_folders_get();
    const char *games = folders ? folders->data : startup.exe_folder;
    const char *const searches[][2] = {{"%s/games/*.skd", games}, {"%s/*.skd", startup.exe_folder}};
    for (const auto &search : searches) {
        char query[PATH_MAX + 16];
        snprintf(query, sizeof query, search[0], search[1]);
        glob_t found = {};
        bool any = glob(query, 0, nullptr, &found) == 0 && found.gl_pathc > 0;
        if (any)
            snprintf(startup.default_game, sizeof startup.default_game, "%s", found.gl_pathv[0]);
        globfree(&found);
        if (any)
            return true;
    }
    return false;
}

// ---- the disc and the title library ----

static void startup_load_folder_library(void) {
    const char *chosen = getenv("SKERRY_NATIVE");
    char path[PATH_MAX + 16];
    if (chosen && *chosen) {
        snprintf(path, sizeof path, "%s", chosen);
    } else {
        if (!startup.exe_folder[0]) {
            fprintf(stderr, "%s: %s\n", startup.argv[0], strerror(errno ? errno : ENOENT));
            stop_quietly(STOP_INPUT);
        }
        snprintf(path, sizeof path, "%s/title.so", startup.exe_folder);
    }
    title_load(path);
}

static void startup_load_disc_library(void) {
    char path[PATH_MAX];
    const char *cache = getenv("SKERRY_CACHE");
    if (!cache || !drive_native(cache, path, sizeof path))
        stop_now(STOP_LIBRARY, "this disc has no native code for %s\n", drive_platform());
    title_load(path);
}

static int startup_insert_disc(const char *disc) {
    startup_set_folder_defaults();
    if (!drive_insert(disc))
        return 1;
    struct stat info;
    if (stat(disc, &info) != 0) {
        fprintf(stderr, "%s: %s\n", disc, strerror(errno));
        stop_quietly(STOP_INPUT);
    }
    if (S_ISDIR(info.st_mode)) {
        startup_load_folder_library();
        boot_from_folder(disc, &boot);
    } else {
        startup_load_disc_library();
        boot_from_disc(&boot);
    }
    return 0;
}

static void startup_console_mode(int argc, char **argv) {
    uint64_t title_id = 0x0000000100000002ull;
    if (argc == 3) {
        // The Wii Menu.
    } else if (strcmp(argv[3], "--boot-disc") == 0) {
        title_id = 0;
    } else {
        unsigned high = 0, low = 0;
        if (argc < 5 || strcmp(argv[3], "--title") != 0 || sscanf(argv[4], "%8x-%8x", &high, &low) != 2)
            stop_now(STOP_INPUT, "a console starts with nothing, --boot-disc or --title <high>-<low>, not %s\n", argv[3]);
        title_id = (uint64_t)high << 32 | low;
    }
    console_start(argv[0], argv[2], title_id, &boot);
}

// The Wii storage folder: given on the command line, or wii/nand when it is there.
static void startup_choose_storage(int argc, char **argv, bool console_mode) {
    startup.storage_folder[0] = 0;
    if (console_mode)
        return;
    if (argc >= 3) {
        snprintf(startup.storage_folder, sizeof startup.storage_folder, "%s", argv[2]);
        return;
    }
    struct stat info;
    if (stat("wii/nand", &info) == 0 && S_ISDIR(info.st_mode))
        snprintf(startup.storage_folder, sizeof startup.storage_folder, "wii/nand");
    else if (stat("wii/nand.bin", &info) == 0)
        fprintf(stderr, "storage: wii/nand.bin isn't decrypted yet: run python3 skerry/tools/import_nand.py\n");
}

// ---- the guest thread ----

// SIGINT and SIGTERM are the window's, on the main thread: the guest thread (and every thread it
// starts) blocks them, so they interrupt the window's wait and never a guest system call.
static void startup_block_stop_signals(void) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

static void *startup_run(void *) {
    startup_block_stop_signals();
    guest_memory_arm_thread();
    fill_code_slots();
    window_loading("Loading the game's program", 20);
    uint32_t entry = load_program(&boot);
    set_up_low_memory(&boot);
    fprintf(stderr, "running from %08x\n", entry);
    window_loading("Starting the game", 40);
    dispatch(entry);
    fprintf(stderr, "the program returned\n");
    // NAND files the program left open are saved here, on the guest thread that owns them.
    if (!files_save_all())
        fprintf(stderr, "storage: some saves couldn't be written\n");
    console_power_off("off");
}

static void startup_start_guest_thread(void) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, STARTUP_GUEST_STACK_BYTES);
    pthread_t thread;
    int error = pthread_create(&thread, &attributes, startup_run, nullptr);
    pthread_attr_destroy(&attributes);
    if (error != 0)
        stop_now(STOP_INPUT, "can't start the guest thread: %s\n", strerror(error));
    pthread_setname_np(thread, "guest");
}

// What the diagnostics read from the subsystems that exist; the rest stays their own stand-ins.
static int32_t startup_decrementer(void) { return (int32_t)decrementer_get(); }

// Without a sound device nothing plays the ring, so its filling up is no trouble worth a line.
static void startup_take_sound_second(debug_sound_second *out) {
    audio_counts counts = {};
    audio_take_counts(&counts);
    if (!audio_has_device()) {
        *out = {.fill_low = 0xFFFFFFFFu};
        return;
    }
    *out = {.fill_low = counts.fill_low,
            .fill_high = counts.fill_high,
            .ran_dry = counts.ran_dry,
            .silence_played = counts.silence_played,
            .samples_dropped = counts.samples_dropped,
            .times_let_go = counts.times_let_go};
}

static void startup_choose_debug_sources(void) {
    static debug_sources sources;
    sources = debug_own_sources;
    sources.time_base = time_base;
    sources.decrementer = startup_decrementer;
    sources.work_cycles_taken = work_cycles_taken;
    sources.stream_report = gx_stream_report;
    sources.take_graphics_second = gx_parse_take_second;
    sources.take_sound_second = startup_take_sound_second;
    debug_use_sources(&sources);
}

// SKERRY_ASPECT, when set, becomes the console's aspect setting (4:3 or wide) in a SYSCONF that exists.
static void startup_apply_aspect(void) {
    const char *aspect = getenv("SKERRY_ASPECT");
    if (!aspect || files_kind("/shared2/sys/SYSCONF", nullptr) != NAND_FILE)
        return;
    if (!files_system_setting_set("IPL.AR", strcmp(aspect, "4:3") == 0 ? 0 : 1))
        fprintf(stderr, "storage: couldn't set the aspect in SYSCONF\n");
}

static void startup_start_devices(void) {
    startup_set_folder_defaults();
    profile_start();
    guest_memory_init();
    if (gamecube_mode)
        guest_memory_open_virtual();
    time_start();
    startup_choose_debug_sources();
    hardware_start();
    dsp_start();
    audio_start();
    gx_parse_start();
    gx_pipe_start();
    interpreter_init();
}

int startup_main(int argc, char **argv) {
    startup.argc = argc;
    startup.argv = argv;
    startup_find_exe_folder();
    launcher_settings settings;
    launcher_load(&settings);
    if (argc == 2 && strcmp(argv[1], "--settings") == 0)
        return launcher_run(true);
    char *found_argv[3] = {argv[0], nullptr, nullptr};
    if (argc < 2) {
        if (!startup.exe_folder[0] || !startup_find_default_game() || !settings.auto_play || launcher_window_shift_is_held())
            return launcher_run(false);
        found_argv[1] = startup.default_game;
        argc = 2;
        argv = found_argv;
    }
    launcher_apply_env(&settings);
    startup_set_default("MVK_CONFIG_SYNCHRONOUS_QUEUE_SUBMITS", "0");
    startup_set_default("MVK_CONFIG_SPECIALIZED_QUEUE_FAMILIES", "1");
    if (argc == 2 && strcmp(argv[1], "--console") == 0) {
        fputs(startup_usage, stderr);
        return 1;
    }
    startup_set_default("SKERRY_SHOP_SERVER", "off");
    setvbuf(stderr, nullptr, _IONBF, 0);
    bool console_mode = strcmp(argv[1], "--console") == 0;
    if (!console_mode) {
        if (startup_insert_disc(argv[1]) != 0)
            return 1;
    } else {
        startup_console_mode(argc, argv);
    }
    startup_start_devices();
    startup_choose_storage(argc, argv, console_mode);
    files_start(startup.storage_folder[0] ? startup.storage_folder : nullptr);
    system_files_make();
    startup_apply_aspect();
    console_settings_make(boot.header[3]);
    titles_use_settings(console_setting);
    if (!gamecube_mode && title)
        files_make_title_folders((uint64_t)title->title_high << 32 | title->title_low);
    input_init();
    bluetooth_init();
    wii_remote_init();
    attachment_init();
    motionplus_init();
    controllers_start();
    if (gamecube_mode) {
        input_attach(0, INPUT_ATTACHMENT_CLASSIC);
        si_use_input(&input_gamecube_pad);
    }
    window_create();
    startup_start_guest_thread();
    window_run();
}
