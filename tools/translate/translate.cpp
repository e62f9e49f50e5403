// skerry-translate: turns a game's PowerPC program (a DOL) into C++ and builds that into a title
// library, so the game's code runs natively instead of in the interpreter.
//
// Design
// - One meaning per instruction. Translated code runs on the same processor state as the
//   interpreter and reaches it through the same inline helpers of runtime/runtime.h (guest memory,
//   CR0 recording, signed compares). The instructions written out inline here are the common
//   integer, compare, load/store and SPR-move forms; every other straight-line instruction is
//   written as a call of `interpret_instruction(address, word)`, which runs the interpreter's own
//   handler for it. So no instruction has a second definition that could drift, and an instruction
//   the interpreter stops on stops translated code the same way.
// - Branches are the translator's own and follow the dispatcher's rules: a guest function becomes
//   one native function (no arguments, the guest's registers in the processor state); a call (bl,
//   bctrl, blrl) is a nested host call, direct to the translated function when the target is one,
//   through `dispatch` otherwise; blr returns; a jump inside the function is a goto; any other jump
//   is a call through `dispatch` followed by a return (the target returns to the same LR).
//   A callee returns by setting LR to the address after the call, so a call that comes back with
//   another LR went somewhere else (a longjmp past this frame): the interpreter goes on from there
//   until the guest returns to this function's caller, as it does for its own non-local jumps.
//   A jump through CTR that is not a recognised jump table (a computed goto, __builtin_longjmp,
//   an indirect tail call) keeps its function in the interpreter, which follows each exactly.
// - The work budget is charged as the interpreter charges it for a title that does not count its
//   work: once on entry and once per backward jump, polling interrupts when it runs out.
// - Discovery: functions start at the entry point, at every bl target inside the program's text,
//   at every stack-frame prologue (stwu r1,-n(r1)) that follows a blr, bctr or b, at every word of
//   the program that points into the text (callbacks, tables of functions), and at code that no
//   function reaches but that follows the end of one. Jump tables (the compiler's bounded switch
//   through a table of addresses or offsets) become a C++ switch over local labels. A function's
//   body is everything reachable from its start through fall-through and conditional or local
//   branches. A function that runs off the text, or holds rfi, sc, a branch form with reserved bits
//   set, a CTR-decrementing bcctr or an unrecognised jump through CTR, is left out of the table:
//   the interpreter runs it, so code the translator can't prove is never a crash.
// - Code loaded later is the runtime's business: the program hash ties the library to this DOL,
//   and addresses the table does not hold are interpreted. Not yet handled: translated code does
//   not notice words the program rewrites inside its own text after start (the interpreter's
//   check of rewritten words covers interpreted code only), and relocatable modules aren't
//   translated.
//
// Output: with --source only the C++ is written, as one file; otherwise it is written in parts of
// about TRANSLATE_FUNCTIONS_PER_PART functions, compiled two at a time with the host C++ compiler
// (--cxx, else $CXX, else c++) and linked into the title library --out. runtime/runtime.h, which
// the source includes, is written beside it from the copy built into this tool.
//
// Usage: skerry-translate --dol <main.dol> (--out <title.so> | --source <file.cpp>)
//        [--natives <file>] [--title <high>-<low>] [--ios <n>] [--bluetooth] [--fifo-exact]
//        [--cxx <compiler>] [--keep <folder>]
// A natives file lists functions that stay the host functions of other sources, one
// "<address in hex> <symbol>" a line (the kit's native_ functions); they are left untranslated.
#include "translate.h"

#include "kit_elf.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" const char translate_runtime_header[];
extern "C" const char translate_runtime_header_end[];

// ---- building the library ----

static bool translate_write_file(const char *path, const translate_state &state, const translate_options &options,
                                 int part, int parts, size_t *translated) {
    FILE *out = fopen(path, "w");
    if (!out)
        return false;
    bool ok = translate_write_part(out, state, options, part, parts, translated);
    return fclose(out) == 0 && ok;
}

static bool translate_write_header(const std::string &folder) {
    std::string directory = folder + "/runtime";
    if (mkdir(directory.c_str(), 0755) != 0 && errno != EEXIST)
        return false;
    FILE *out = fopen((directory + "/runtime.h").c_str(), "w");
    if (!out)
        return false;
    size_t length = (size_t)(translate_runtime_header_end - translate_runtime_header);
    bool ok = fwrite(translate_runtime_header, 1, length, out) == length;
    return fclose(out) == 0 && ok;
}

#define TRANSLATE_FUNCTIONS_PER_PART 256
#define TRANSLATE_JOBS 2

// Starts a program; its own messages go to standard error. 0 when it can't be started.
static pid_t translate_start(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    for (const std::string &arg : args)
        argv.push_back((char *)arg.c_str());
    argv.push_back(nullptr);
    pid_t child = fork();
    if (child == 0) {
        execvp(argv[0], argv.data());
        fprintf(stderr, "translate: can't run the C++ compiler %s: %s\n", argv[0], strerror(errno));
        _exit(127);
    }
    return child > 0 ? child : 0;
}

static bool translate_finished_well(pid_t child) {
    int status = 0;
    return child && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Translated code finds guest memory where the runtime built beside this tool keeps it: a sanitizer
// build moves it, and the runtime header the parts include reads the base from this definition.
#ifndef SKERRY_GUEST_BASE
#define SKERRY_GUEST_BASE 0x100000000000ULL
#endif
#define TRANSLATE_TEXT_OF(x) #x
#define TRANSLATE_TEXT(x) TRANSLATE_TEXT_OF(x)
static const char TRANSLATE_GUEST_BASE_DEFINE[] = "-DSKERRY_GUEST_BASE=" TRANSLATE_TEXT(SKERRY_GUEST_BASE);

// Compiles every part, TRANSLATE_JOBS at a time, and links them into the library.
static bool translate_compile(const char *cxx, const std::string &folder, const std::vector<std::string> &sources,
                              const char *out) {
    std::vector<std::string> objects;
    std::vector<pid_t> running;
    bool ok = true;
    for (const std::string &source : sources) {
        objects.push_back(source + ".o");
        running.push_back(translate_start({cxx, "-std=c++20", "-O2", "-fPIC", "-fno-exceptions", "-fno-rtti", "-w",
                                           TRANSLATE_GUEST_BASE_DEFINE, "-I" + folder, "-c", source, "-o",
                                           objects.back()}));
        if (running.size() == TRANSLATE_JOBS) {
            ok = translate_finished_well(running.front()) && ok;
            running.erase(running.begin());
        }
    }
    for (pid_t child : running)
        ok = translate_finished_well(child) && ok;
    std::vector<std::string> link = {cxx, "-shared", "-o", out};
    link.insert(link.end(), objects.begin(), objects.end());
    ok = ok && translate_finished_well(translate_start(link));
    for (const std::string &object : objects)
        unlink(object.c_str());
    return ok;
}

static bool translate_build(const translate_options &options, const translate_state &state, size_t *translated) {
    char folder_template[] = "/tmp/skerry-translate-XXXXXX";
    std::string folder = options.keep ? options.keep : "";
    if (folder.empty()) {
        if (!mkdtemp(folder_template))
            return false;
        folder = folder_template;
    } else if (mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
        return false;
    }
    int parts = (int)(state.functions.size() / TRANSLATE_FUNCTIONS_PER_PART) + 1;
    std::vector<std::string> sources;
    bool ok = translate_write_header(folder);
    for (int part = 0; part < parts && ok; part++) {
        sources.push_back(folder + "/title-" + std::to_string(part) + ".cpp");
        ok = translate_write_file(sources.back().c_str(), state, options, part, parts, translated);
    }
    if (!ok)
        fprintf(stderr, "translate: can't write the source in %s\n", folder.c_str());
    const char *cxx = options.cxx ? options.cxx : getenv("CXX") ? getenv("CXX") : "c++";
    ok = ok && translate_compile(cxx, folder, sources, options.out);
    if (!options.keep) {
        for (const std::string &source : sources)
            unlink(source.c_str());
        unlink((folder + "/runtime/runtime.h").c_str());
        rmdir((folder + "/runtime").c_str());
        rmdir(folder.c_str());
    }
    return ok;
}

// ---- command line ----

static bool translate_parse(int argc, char **argv, translate_options *options) {
    for (int i = 1; i < argc; i++) {
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        if (strcmp(argv[i], "--bluetooth") == 0 || strcmp(argv[i], "--fifo-exact") == 0) {
            (argv[i][2] == 'b' ? options->bluetooth : options->fifo_exact) = true;
            continue;
        }
        if (!value)
            return false;
        std::string flag = argv[i++];
        if (flag == "--dol") options->dol = value;
        else if (flag == "--out") options->out = value;
        else if (flag == "--source") options->source = value;
        else if (flag == "--natives") options->natives = value;
        else if (flag == "--cxx") options->cxx = value;
        else if (flag == "--keep") options->keep = value;
        else if (flag == "--ios") options->ios = (uint32_t)strtoul(value, nullptr, 0);
        else if (flag == "--title") {
            if (sscanf(value, "%8x-%8x", &options->title_high, &options->title_low) != 2)
                return false;
        } else {
            return false;
        }
    }
    return options->dol && (options->out || options->source);
}

int main(int argc, char **argv) {
    translate_options options;
    if (!translate_parse(argc, argv, &options)) {
        fprintf(stderr, "usage: skerry-translate --dol <main.dol> (--out <title.so> | --source <file.cpp>) "
                        "[--natives <file>] [--title H-L] [--ios N] [--bluetooth] [--fifo-exact] [--cxx <compiler>] "
                        "[--keep <folder>]\n");
        return 1;
    }
    translate_state state;
    std::string error;
    std::vector<uint8_t> bytes;
    if (!kit_read_file(options.dol, &bytes))
        error = std::string("can't read ") + options.dol + ": " + strerror(errno);
    if (!error.empty() || !translate_parse_dol(std::move(bytes), options.dol, &state.program, &error)) {
        fprintf(stderr, "translate: %s\n", error.c_str());
        return 1;
    }
    if (options.natives && !translate_read_natives(options.natives, &state.natives)) {
        fprintf(stderr, "translate: can't read the natives list %s\n", options.natives);
        return 1;
    }
    translate_discover(&state);
    size_t translated = 0;
    bool ok = options.source ? translate_write_file(options.source, state, options, 0, 1, &translated)
                             : translate_build(options, state, &translated);
    if (!ok) {
        fprintf(stderr, "translate: no title library was built\n");
        return 1;
    }
    printf("translate: %zu of %zu functions translated\n", translated, state.functions.size());
    return 0;
}
