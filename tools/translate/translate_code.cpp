// skerry-translate's reading, discovery and C++ writing (the design is in translate.cpp).
#include "translate.h"

#include "kit_elf.h"

#include <inttypes.h>
#include <string.h>

#define TRANSLATE_DOL_HEADER 0x100u
#define TRANSLATE_DOL_TEXTS 7
#define TRANSLATE_DOL_SECTIONS 18
#define TRANSLATE_WORD_BLR 0x4E800020u
#define TRANSLATE_WORD_BCTR 0x4E800420u
#define TRANSLATE_BO_NO_COND 16u
#define TRANSLATE_BO_COND_TRUE 8u
#define TRANSLATE_BO_NO_CTR 4u
#define TRANSLATE_BO_CTR_ZERO 2u
#define TRANSLATE_XO_BCLR 16u
#define TRANSLATE_XO_RFI 50u
#define TRANSLATE_XO_BCCTR 528u
#define TRANSLATE_BRANCH_RESERVED 0x0000E000u

// ---- reading the program ----

bool translate_parse_dol(std::vector<uint8_t> bytes, const char *path, translate_program *program, std::string *error) {
    program->bytes = std::move(bytes);
    const std::vector<uint8_t> &dol = program->bytes;
    // Every header field read below lies within the first 0x100 bytes (the last is the entry word
    // at 0xE0), so this one length check guards all of them.
    if (dol.size() < TRANSLATE_DOL_HEADER) {
        *error = std::string(path) + " is too short to be a DOL";
        return false;
    }
    // loaded_bytes starts at the header size and grows to the furthest end of any non-empty
    // section. The hash covers exactly this prefix, so bytes past every section never change it.
    program->loaded_bytes = TRANSLATE_DOL_HEADER;
    for (int i = 0; i < TRANSLATE_DOL_SECTIONS; i++) {
        // The eighteen offsets start at 0, the addresses at 0x48 (18 × 4 bytes later) and the
        // sizes at 0x90. Offset and size are widened to 64 bits so offset + size cannot wrap:
        // offset 0xFFFFFFF0 with size 0x20 gives 0x100000010, which exceeds the file instead of
        // wrapping to 0x10.
        uint64_t offset = kit_be32(&dol[4 * (size_t)i]);
        uint32_t address = kit_be32(&dol[0x48 + 4 * (size_t)i]);
        uint64_t size = kit_be32(&dol[0x90 + 4 * (size_t)i]);
        // An empty slot is skipped before any bounds check, so its offset and address are never
        // validated.
        if (!size)
            continue;
        // A single section that runs past the file fails the whole parse, even if the other
        // sections are fine.
        if (offset + size > dol.size()) {
            *error = std::string(path) + ": section " + std::to_string(i) + " lies beyond the end of the file";
            return false;
        }
        if (offset + size > program->loaded_bytes)
            program->loaded_bytes = offset + size;
        // Sections at an unaligned address, or ones that would run past 4 GiB, go into neither
        // texts nor datas, so fetches never see their words.
        if ((address & 3) || (uint64_t)address + size > 0x100000000ull)
            continue;
        translate_text section = {address, {}};
        // Words are read big-endian, and a trailing one to three bytes are dropped: a size of 10
        // yields only the words at offsets 0 and 4.
        for (uint64_t at = 0; at + 4 <= size; at += 4)
            section.words.push_back(kit_be32(&dol[offset + at]));
        (i < TRANSLATE_DOL_TEXTS ? program->texts : program->datas).push_back(section);
    }
    program->entry = kit_be32(&dol[0xE0]);
    return true;
}

// Returns the word from the first section that covers the address. The unsigned subtraction makes
// an address below a section's start wrap to a huge offset: for a 4-word section at 0x80003100,
// address 0x8000310C gives index 3 (a hit), but 0x800030FC gives index 0x3FFFFFFF (a miss).
// Unaligned addresses never match.
static bool translate_fetch_from(const std::vector<translate_text> &sections, uint32_t address, uint32_t *word) {
    for (const translate_text &section : sections) {
        uint32_t offset = address - section.address;
        if ((address & 3) == 0 && offset / 4 < section.words.size()) {
            *word = section.words[offset / 4];
            return true;
        }
    }
    return false;
}

// A word of the program's code.
static bool translate_fetch(const translate_program &program, uint32_t address, uint32_t *word) {
    return translate_fetch_from(program.texts, address, word);
}

// A word anywhere in the program: code or data.
static bool translate_fetch_any(const translate_program &program, uint32_t address, uint32_t *word) {
    return translate_fetch_from(program.texts, address, word) || translate_fetch_from(program.datas, address, word);
}

static uint64_t translate_program_hash(const translate_program &program) {
    uint64_t hash = 0xCBF29CE484222325ull;
    for (uint64_t i = 0; i < program.loaded_bytes; i++) {
        hash ^= program.bytes[i];
        hash *= 0x100000001B3ull;
    }
    return hash;
}

// Each line is a hex address and a name, and a later line with the same address replaces the
// earlier name. The first malformed line stops reading and returns false, but entries read before
// it stay in the map. If the file cannot be opened, the map is left untouched.
bool translate_read_natives(const char *path, std::map<uint32_t, std::string> *natives) {
    FILE *file = fopen(path, "r");
    if (!file)
        return false;
    char line[512], name[256];
    unsigned address;
    bool ok = true;
    while (ok && fgets(line, sizeof line, file)) {
        // Only a line that starts with a newline is skipped. A line of spaces makes sscanf return
        // EOF, which fails the parse.
        if (line[0] == '\n')
            continue;
        // %255s keeps the name within name[256], including its terminator.
        ok = sscanf(line, "%x %255s", &address, name) == 2;
        if (ok)
            (*natives)[address] = name;
    }
    fclose(file);
    return ok;
}

// ---- decoding ----

static uint32_t translate_primary(uint32_t word) { return word >> 26; }
// xo is the ten bits above Rc. rd doubles as BO for branches and rs for logical forms, ra doubles
// as BI, and simm sign-extends the low half-word.
static uint32_t translate_xo(uint32_t word) { return (word >> 1) & 0x3FF; }
static uint32_t translate_rd(uint32_t word) { return (word >> 21) & 31; }
static uint32_t translate_ra(uint32_t word) { return (word >> 16) & 31; }
static uint32_t translate_rb(uint32_t word) { return (word >> 11) & 31; }
static int32_t translate_simm(uint32_t word) { return (int16_t)word; }

// The 24-bit LI field, shifted into place, is sign-extended from bit 25. The AA bit (value 2)
// makes it absolute. Example: 0x4BFFFFFC at 0x80004000 gives displacement 0x03FFFFFC, which has
// 0x02000000 set, so it becomes -4 and the target is 0x80003FFC.
static uint32_t translate_b_target(uint32_t address, uint32_t word) {
    int32_t displacement = (int32_t)(word & 0x03FFFFFCu);
    if (displacement & 0x02000000)
        displacement -= 0x04000000;
    return (word & 2) ? (uint32_t)displacement : address + (uint32_t)displacement;
}

// The BD field is sign-extended by the int16_t cast: 0xFFF8 becomes -8, so at 0x80004000 the
// target is 0x80003FF8 unless AA makes it the absolute 0xFFFFFFF8.
static uint32_t translate_bc_target(uint32_t address, uint32_t word) {
    int32_t displacement = (int16_t)(word & 0xFFFCu);
    return (word & 2) ? (uint32_t)displacement : address + (uint32_t)displacement;
}

// AA is not checked, so absolute calls count as calls too.
static bool translate_is_bl(uint32_t word) { return translate_primary(word) == 18 && (word & 1); }

// A stack-frame prologue right after the end of another function.
static bool translate_is_prologue(uint32_t previous, uint32_t word) {
    // The mask keeps the primary opcode, rS, rA and the sign bit of the displacement, so it
    // matches stwu r1 with any negative offset from r1.
    bool frame = (word & 0xFFFF8000u) == 0x94218000u; // stwu r1,-n(r1)
    // The word before it ends a function if it is blr, bctr, an unconditional b without link, or
    // zero padding.
    bool after_end = previous == TRANSLATE_WORD_BLR || previous == TRANSLATE_WORD_BCTR ||
                     (translate_primary(previous) == 18 && (previous & 1) == 0) || previous == 0;
    return frame && after_end;
}

// ---- discovery ----

static void translate_find_starts(translate_state *state) {
    // The entry point is always a candidate, even when no call or prologue points at it.
    std::set<uint32_t> starts = {state->program.entry};
    for (const translate_text &text : state->program.texts) {
        for (size_t i = 0; i < text.words.size(); i++) {
            uint32_t address = text.address + 4 * (uint32_t)i;
            uint32_t word = text.words[i];
            if (translate_is_bl(word))
                starts.insert(translate_b_target(address, word));
            if (i > 0 && translate_is_prologue(text.words[i - 1], word))
                starts.insert(address);
        }
    }
    // calls is a snapshot of the entry, bl targets and prologues only, taken before data words
    // join. translate_is_local treats these as calls, while pointer-only starts stay reachable by
    // goto.
    state->calls = starts;
    // Code pointers in data (callbacks, tables of functions, jump tables) start functions of their
    // own, but branches to them stay local jumps, so a loop through one never nests host calls.
    // A DOL may carry read-only data in a text section, so its words count too.
    for (const translate_text &data : state->program.datas)
        starts.insert(data.words.begin(), data.words.end());
    for (const translate_text &text : state->program.texts)
        starts.insert(text.words.begin(), text.words.end());
    for (uint32_t start : starts) {
        uint32_t word;
        // Natives are never walked or translated. Each new function starts as translatable with
        // empty sets, and the walk decides the rest.
        if (translate_fetch(state->program, start, &word) && !state->natives.count(start))
            state->functions[start] = translate_function{start, true, {}, {}};
    }
}

// Words that keep a function in the interpreter: exception returns, system calls and branch
// forms the processor does not define.
static bool translate_refuses(uint32_t word) {
    // Only the system-call opcode, link forms of bc, and bclr, bcctr or rfi with the conditions
    // below are refused; all other words pass.
    uint32_t primary = translate_primary(word);
    if (primary == 17)
        return true;
    // Of all bc forms with link, only this exact word is accepted; any other BO, BI or
    // displacement is refused.
    if (primary == 16 && (word & 1))
        return word != 0x429F0005u; // bcl 20,31,$+4 only reads the PC
    if (primary != 19)
        return false;
    uint32_t xo = translate_xo(word);
    if (xo == TRANSLATE_XO_RFI)
        return true;
    // A bclr or bcctr with any of bits 13 to 15 set is refused. So is a bcctr whose BO asks for a
    // CTR decrement: with BO = 0, bit 0x04 is clear, so it is refused.
    if (xo == TRANSLATE_XO_BCLR || xo == TRANSLATE_XO_BCCTR)
        return (word & TRANSLATE_BRANCH_RESERVED) != 0 ||
               (xo == TRANSLATE_XO_BCCTR && !(translate_rd(word) & TRANSLATE_BO_NO_CTR));
    return false;
}

// A branch to the function's own start is a loop. Otherwise the target must be code that is
// neither a call target nor a native, so a jump to a start known only from a data pointer still
// becomes a goto.
static bool translate_is_local(const translate_state &state, const translate_function &function, uint32_t target) {
    uint32_t word;
    return target == function.start ||
           (!state.calls.count(target) && !state.natives.count(target) && translate_fetch(state.program, target, &word));
}

// Search windows in words: 12 back from a bctr for the switch pattern, and 256 back for the table
// address. The table may hold at most 4096 entries.
#define TRANSLATE_TABLE_LOOKBACK 12
#define TRANSLATE_TABLE_BASE_LOOKBACK 256
#define TRANSLATE_TABLE_LIMIT 4096u

// The table's address: the nearest lis/addi pair before `address` that builds it in `base`
// (compilers hoist it out of loops, so it may lie well before the switch).
static bool translate_table_base(const translate_program &program, uint32_t address, uint32_t base, uint32_t *table) {
    bool have_low = false;
    for (uint32_t back = 1; back <= TRANSLATE_TABLE_BASE_LOOKBACK; back++) {
        uint32_t word;
        if (!translate_fetch(program, address - 4 * back, &word))
            return false;
        uint32_t primary = translate_primary(word);
        if (translate_rd(word) != base)
            continue;
        if (primary == 14 && !have_low && translate_ra(word) == base) {
            have_low = true;
            *table = (uint32_t)translate_simm(word);
        } else if (primary == 15 && have_low && translate_ra(word) == 0) {
            *table += (word & 0xFFFF) << 16;
            return true;
        }
    }
    return false;
}

// The compiler's switch: cmplwi rI,n-1 and a branch away when above, lwzx of the entry from a
// table whose address lis/addi built, for a table of offsets an add of the table's address, mtctr,
// bctr. Answers the targets when the words before the bctr at `address` have that shape and every
// entry lands in the text. The translated switch compares CTR with each target and dispatches
// anything else, so a table read wrongly costs only code, never a wrong jump.
static bool translate_jump_table(const translate_program &program, uint32_t address, std::vector<uint32_t> *targets) {
    uint32_t count = 0, base = 0, table = 0;
    bool relative = false, have_load = false;
    // The loop stops as soon as count is set. The nearest lwzx fixes base, an add is only noticed
    // between the load and the bctr, and the compare must lie before the load.
    for (uint32_t back = 1; back <= TRANSLATE_TABLE_LOOKBACK && !count; back++) {
        uint32_t word;
        if (!translate_fetch(program, address - 4 * back, &word))
            return false;
        if (translate_primary(word) == 31 && translate_xo(word) == 23 && !have_load) { // lwzx
            have_load = true;
            base = translate_ra(word);
        } else if ((word & 0xFC0007FFu) == 0x7C000214u && !have_load) { // add after the load
            relative = true;
        } else if (translate_primary(word) == 10 && (word & 0x00600000u) == 0 && have_load) { // cmplwi
            // cmplwi rI,5 bounds the index at 5, so the table holds 6 entries.
            count = (word & 0xFFFF) + 1;
        }
    }
    // A base of r0 is rejected, as is a missing compare or a count above 4096, and the table's
    // address must be found as well.
    if (!count || !base || count > TRANSLATE_TABLE_LIMIT || !translate_table_base(program, address, base, &table))
        return false;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t entry, word;
        // Entries may sit in data or in text, and an unreadable entry rejects the whole table.
        if (!translate_fetch_any(program, table + 4 * i, &entry))
            return false;
        // Relative tables store offsets from the table's start: a table at 0x80100000 with entry
        // 0x40 targets 0x80100040.
        uint32_t target = relative ? table + entry : entry;
        // Each target must be a code word, or the whole table is rejected. Targets may repeat; the
        // writer drops the duplicates.
        if (!translate_fetch(program, target, &word))
            return false;
        targets->push_back(target);
    }
    return true;
}

// Follows the function's control flow from its start; marks it untranslatable when it leaves the
// text or holds a word the translator refuses.
static void translate_walk(const translate_state &state, translate_function *function) {
    // Depth-first over a worklist: body collects every visited address and labels collects every
    // local branch target. The loop ends early once the function is marked untranslatable.
    std::vector<uint32_t> work = {function->start};
    while (!work.empty() && function->translatable) {
        uint32_t address = work.back();
        work.pop_back();
        if (function->body.count(address))
            continue;
        uint32_t word;
        // One unreadable or refused word makes the whole function untranslatable. Its partial body
        // is then ignored by translate_fill_gaps and by the writer.
        if (!translate_fetch(state.program, address, &word) || translate_refuses(word)) {
            function->translatable = false;
            break;
        }
        function->body.insert(address);
        uint32_t primary = translate_primary(word);
        bool ends = false;
        // An unconditional b always ends this path. A non-local target is not followed here; the
        // writer turns it into a call followed by a return.
        if (primary == 18 && !(word & 1)) {
            uint32_t target = translate_b_target(address, word);
            if (translate_is_local(state, *function, target)) {
                function->labels.insert(target);
                work.push_back(target);
            }
            ends = true;
        } else if (primary == 16) {
            uint32_t target = translate_bc_target(address, word);
            // The accepted bcl form never adds its target. Other bc forms follow local targets,
            // and they end the path only when BO has both 0x10 and 0x04 set (branch always, for
            // example BO = 20).
            if (!(word & 1) && translate_is_local(state, *function, target)) {
                function->labels.insert(target);
                work.push_back(target);
            }
            ends = (word & 1) == 0 && (translate_rd(word) & 0x14) == 0x14;
        } else if (primary == 19 && (translate_xo(word) == TRANSLATE_XO_BCLR || translate_xo(word) == TRANSLATE_XO_BCCTR)) {
            // bclr and bcctr end the path under the same branch-always test, while conditional or
            // linking forms also fall through.
            ends = !(word & 1) && (translate_rd(word) & 0x14) == 0x14;
            std::vector<uint32_t> targets;
            bool jump = translate_xo(word) == TRANSLATE_XO_BCCTR && !(word & 1);
            // Only the plain bctr word is checked for a jump table. Its targets become labels and
            // are walked, and the writer finds them in tables by the bctr's address.
            if (word == TRANSLATE_WORD_BCTR && translate_jump_table(state.program, address, &targets)) {
                for (uint32_t target : targets) {
                    function->labels.insert(target);
                    work.push_back(target);
                }
                function->tables[address] = targets;
            } else if (jump) {
                // A jump through CTR to anywhere: a computed goto inside the function or a jump
                // back into a caller's frame (__builtin_longjmp) as much as a tail call. The
                // interpreter follows each exactly, so the function stays with it.
                function->translatable = false;
            }
        }
        // Every word that doesn't end the path continues at the next address; after a bl this is
        // the return point.
        if (!ends)
            work.push_back(address + 4);
    }
}

// Only the exact blr and bctr words count here, together with any b without link and rfi. A
// conditional bclr does not count as an end.
static bool translate_ends_flow(uint32_t word) {
    bool jump = translate_primary(word) == 18 && !(word & 1);
    bool exception_return = translate_primary(word) == 19 && translate_xo(word) == TRANSLATE_XO_RFI;
    return word == TRANSLATE_WORD_BLR || word == TRANSLATE_WORD_BCTR || jump || exception_return;
}

// Code that nothing found yet but that follows the end of a function (after any zero padding)
// is taken to start one: functions reached only through pointers the host or the program builds
// at run time. Runs in address order, so a function found here covers the ends inside it.
static void translate_fill_gaps(translate_state *state) {
    std::set<uint32_t> covered;
    for (const auto &entry : state->functions) {
        if (entry.second.translatable)
            covered.insert(entry.second.body.begin(), entry.second.body.end());
    }
    for (const translate_text &text : state->program.texts) {
        for (size_t i = 0; i < text.words.size(); i++) {
            if (!translate_ends_flow(text.words[i]))
                continue;
            size_t next = i + 1;
            // Zero words after the end are skipped: an end, two zero words and then code gives a
            // start 12 bytes past the end.
            while (next < text.words.size() && text.words[next] == 0)
                next++;
            uint32_t start = text.address + 4 * (uint32_t)next;
            // Skips ends at the close of a section, addresses already covered, existing functions
            // (translatable or not) and natives.
            if (next == text.words.size() || covered.count(start) || state->functions.count(start) ||
                state->natives.count(start))
                continue;
            // The new entry stays in the map even if its walk fails, so no later end tries that
            // start again. Its walk sees the calls snapshot from translate_find_starts.
            translate_function &function = state->functions[start] = translate_function{start, true, {}, {}, {}};
            translate_walk(*state, &function);
            if (function.translatable)
                covered.insert(function.body.begin(), function.body.end());
        }
    }
}

// ---- writing C++ ----

struct translate_writer {
    FILE *out;
    const translate_state *state;
    const translate_function *function;
};

// For example, 0x80003100 becomes translated_80003100: 19 characters plus the terminator fit in
// 32.
static std::string translate_name(uint32_t address) {
    char name[32];
    snprintf(name, sizeof name, "translated_%08x", address);
    return name;
}

// True for a translatable function or a native. An untranslatable function at the address does not
// count.
static bool translate_has_native(const translate_state &state, uint32_t address) {
    auto found = state.functions.find(address);
    return (found != state.functions.end() && found->second.translatable) || state.natives.count(address);
}

// A call of the guest code at a fixed address: direct when it has native code, else dispatch.
static std::string translate_call(const translate_state &state, uint32_t target) {
    // A native name wins over a translated function at the same address. An address with neither
    // goes to the runtime's dispatch.
    char text[64];
    auto native = state.natives.find(target);
    if (native != state.natives.end())
        return native->second + "();";
    if (translate_has_native(state, target))
        return translate_name(target) + "();";
    snprintf(text, sizeof text, "dispatch(0x%08xu);", target);
    return text;
}

// After a guest call: the callee returns to `next` by setting LR to it, so another LR means it
// jumped somewhere else (a longjmp past this function's frame). The interpreter then goes on
// from there, as the processor would, until the guest returns to this function's caller.
static void translate_after_call(FILE *out, uint32_t next, const char *indent) {
    fprintf(out, "%sif (s->lr != 0x%08xu) {\n%s    translate_resume(entry_lr);\n%s    return;\n%s}\n", indent, next, indent,
            indent, indent);
}

// The branch condition of a bc-form word (BO, BI) as a C++ expression; CTR is decremented first.
static std::string translate_condition(FILE *out, uint32_t word) {
    uint32_t bo = translate_rd(word), bi = translate_ra(word);
    std::string condition = "true";
    if (!(bo & TRANSLATE_BO_NO_CTR)) {
        fprintf(out, "    s->ctr--;\n");
        condition = (bo & TRANSLATE_BO_CTR_ZERO) ? "s->ctr == 0" : "s->ctr != 0";
    }
    if (!(bo & TRANSLATE_BO_NO_COND)) {
        char test[80];
        // BI's upper three bits pick the CR field, and its low two bits pick a mask from 8 down to
        // 1, matching the 8/4/2 that the compares store.
        snprintf(test, sizeof test, "((s->cr[%u] & %u) %s 0)", bi >> 2, 8u >> (bi & 3),
                 (bo & TRANSLATE_BO_COND_TRUE) ? "!=" : "==");
        condition = condition == "true" ? test : "(" + condition + ") && " + test;
    }
    return condition;
}

// A jump to a fixed target: a goto inside the function, else the target finishes the function.
static void translate_jump(const translate_writer &writer, uint32_t address, uint32_t target, const char *indent) {
    // Only backward gotos take a budget tick, so every loop reaches poll_interrupts, while forward
    // jumps stay cheap.
    if (writer.function->labels.count(target)) {
        if (target <= address)
            fprintf(writer.out, "%sif (--s->budget < 0) poll_interrupts();\n", indent);
        fprintf(writer.out, "%sgoto L_%08x;\n", indent, target);
    } else {
        // A jump out of the function becomes a tail call followed by a host return.
        fprintf(writer.out, "%s%s\n%sreturn;\n", indent, translate_call(*writer.state, target).c_str(), indent);
    }
}

// A bctr through a known jump table: a goto for each entry, dispatch for anything else.
static void translate_write_table(const translate_writer &writer, uint32_t address, const std::vector<uint32_t> &targets) {
    FILE *out = writer.out;
    // The low two bits of CTR are dropped, as bcctr ignores them, so the case values are the
    // aligned targets.
    fprintf(out, "    switch (s->ctr & ~3u) {\n");
    std::set<uint32_t> written;
    for (uint32_t target : targets) {
        // A target that repeats in the table gets a single case, since duplicate case values would
        // not compile.
        if (!written.insert(target).second)
            continue;
        fprintf(out, "    case 0x%08xu:\n", target);
        translate_jump(writer, address, target, "        ");
    }
    fprintf(out, "    default:\n        dispatch(s->ctr & ~3u);\n        return;\n    }\n");
}

static void translate_write_branch(const translate_writer &writer, uint32_t address, uint32_t word) {
    FILE *out = writer.out;
    uint32_t primary = translate_primary(word), next = address + 4;
    bool link = word & 1;
    if (primary == 18) {
        uint32_t target = translate_b_target(address, word);
        if (!link)
            return translate_jump(writer, address, target, "    ");
        // LR is set before the call so the callee can return to next, and translate_after_call
        // checks that it did.
        fprintf(out, "    s->lr = 0x%08xu;\n", next);
        // A call to the very next word only reads the PC into LR, so nothing is called.
        if (target == next)
            return;
        fprintf(out, "    %s\n", translate_call(*writer.state, target).c_str());
        // Only calls to natives skip the LR check; translated and dispatched callees get it.
        if (!writer.state->natives.count(target))
            translate_after_call(out, next, "    ");
        return;
    }
    if (primary == 16) {
        if (link) { // bcl 20,31,$+4
            fprintf(out, "    s->lr = 0x%08xu;\n", next);
            return;
        }
        std::string condition = translate_condition(out, word);
        fprintf(out, "    if (%s) {\n", condition.c_str());
        translate_jump(writer, address, translate_bc_target(address, word), "        ");
        fprintf(out, "    }\n");
        return;
    }
    // A table exists only for an exact bctr whose pattern the walk matched.
    auto table = writer.function->tables.find(address);
    if (table != writer.function->tables.end())
        return translate_write_table(writer, address, table->second);
    // bclr, bcctr: the target is read before LK writes LR.
    const char *source = translate_xo(word) == TRANSLATE_XO_BCLR ? "s->lr" : "s->ctr";
    // The target is latched before the condition and before LK writes LR, so bclrl still uses the
    // old LR.
    fprintf(out, "    {\n        uint32_t target = %s & ~3u;\n", source);
    std::string condition = translate_condition(out, word);
    fprintf(out, "        if (%s) {\n", condition.c_str());
    if (link) {
        fprintf(out, "            s->lr = 0x%08xu;\n            dispatch(target);\n", next);
        translate_after_call(out, next, "            ");
    } else if (translate_xo(word) == TRANSLATE_XO_BCLR)
        fprintf(out, "            (void)target;\n            return;\n");
    else
        fprintf(out, "            dispatch(target);\n            return;\n");
    fprintf(out, "        }\n    }\n");
}

static bool translate_is_branch(uint32_t word) {
    uint32_t primary = translate_primary(word);
    return primary == 16 || primary == 18 ||
           (primary == 19 && (translate_xo(word) == TRANSLATE_XO_BCLR || translate_xo(word) == TRANSLATE_XO_BCCTR));
}

// rlwinm's mask from MB to ME, wrapping when MB > ME.
static uint32_t translate_rotate_mask(uint32_t mb, uint32_t me) {
    // me == 31 is special-cased because a shift by 32 is undefined in C++. For mb = 24, me = 31
    // the mask is 0xFF; for mb = 28, me = 3 the ends wrap to 0xF000000F.
    uint32_t from = 0xFFFFFFFFu >> mb, to = me == 31 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> (me + 1));
    return mb <= me ? from & to : from | to;
}

// Even primary opcodes are the plain forms and odd ones are the update forms. load16s is lha,
// which sign-extends.
static const char *translate_load(uint32_t primary, uint32_t *bits) {
    switch (primary) {
    case 32: case 33: *bits = 32; return "load32";
    case 34: case 35: *bits = 8; return "load8";
    case 40: case 41: *bits = 16; return "load16";
    case 42: case 43: *bits = 16; return "load16s";
    default: return nullptr;
    }
}

static const char *translate_store(uint32_t primary) {
    switch (primary) {
    case 36: case 37: return "store32";
    case 38: case 39: return "store8";
    case 44: case 45: return "store16";
    default: return nullptr;
    }
}

// D-form loads and stores; update forms only in the shapes the processor defines.
static bool translate_write_memory(FILE *out, uint32_t word) {
    uint32_t primary = translate_primary(word), bits = 0;
    uint32_t d = translate_rd(word), a = translate_ra(word);
    bool update = (primary & 1) != 0;
    const char *load = translate_load(primary, &bits);
    const char *store = translate_store(primary);
    // An update form with rA = 0, or an update load with rA = rD, is left to the interpreter by
    // returning false.
    if ((!load && !store) || (update && (a == 0 || (load && a == d))))
        return false;
    // rA = 0 means a literal zero base: lwz r3,-4(0) gives ea 0xFFFFFFFC.
    if (a)
        fprintf(out, "    { uint32_t ea = s->gpr[%u] + 0x%08xu;", a, (uint32_t)translate_simm(word));
    else
        fprintf(out, "    { uint32_t ea = 0x%08xu;", (uint32_t)translate_simm(word));
    if (load)
        fprintf(out, " s->gpr[%u] = translate_%s(ea);", d, load);
    else
        fprintf(out, " translate_%s(ea, s->gpr[%u]);", store, d);
    // The update writes ea back to rA after the access, so a store's value is the register's value
    // before the update.
    if (update)
        fprintf(out, " s->gpr[%u] = ea;", a);
    fprintf(out, " }\n");
    return true;
}

static bool translate_write_immediate(FILE *out, uint32_t word) {
    uint32_t d = translate_rd(word), a = translate_ra(word), u = word & 0xFFFF;
    uint32_t primary = translate_primary(word);
    char base[24];
    // With rA = 0 no base is printed, so addi becomes a load of the immediate and addis a load of
    // the shifted half-word.
    snprintf(base, sizeof base, a ? "s->gpr[%u] + " : "", a);
    switch (primary) {
    case 14: fprintf(out, "    s->gpr[%u] = %s0x%08xu;\n", d, base, (uint32_t)translate_simm(word)); return true;
    case 15: fprintf(out, "    s->gpr[%u] = %s0x%08xu;\n", d, base, u << 16); return true;
    // In the logical immediates the rd field is the source and ra the destination, hence the
    // swapped order.
    case 24: fprintf(out, "    s->gpr[%u] = s->gpr[%u] | 0x%xu;\n", a, d, u); return true;
    case 25: fprintf(out, "    s->gpr[%u] = s->gpr[%u] | 0x%xu;\n", a, d, u << 16); return true;
    case 26: fprintf(out, "    s->gpr[%u] = s->gpr[%u] ^ 0x%xu;\n", a, d, u); return true;
    case 27: fprintf(out, "    s->gpr[%u] = s->gpr[%u] ^ 0x%xu;\n", a, d, u << 16); return true;
    // andi. and andis. always record, setting CR0 from the result.
    case 28: fprintf(out, "    s->gpr[%u] = s->gpr[%u] & 0x%xu; interpreter_record(s->gpr[%u]);\n", a, d, u, a); return true;
    case 29: fprintf(out, "    s->gpr[%u] = s->gpr[%u] & 0x%xu; interpreter_record(s->gpr[%u]);\n", a, d, u << 16, a); return true;
    case 21: {
        // The shift sits in the rb field, and MB and ME are bits 6 to 10 and 1 to 5.
        uint32_t sh = translate_rb(word), mb = (word >> 6) & 31, me = (word >> 1) & 31;
        fprintf(out, "    s->gpr[%u] = translate_rotate(s->gpr[%u], %u) & 0x%08xu;\n", a, d, sh, translate_rotate_mask(mb, me));
        if (word & 1)
            fprintf(out, "    interpreter_record(s->gpr[%u]);\n", a);
        return true;
    }
    case 10: case 11:
        if (word & 0x00600000u) // L and the reserved bit: the interpreter's answer
            return false;
        // The CR field is crfD = d >> 2. cmpwi compares with the signed immediate and cmplwi with
        // the unsigned one.
        if (primary == 11)
            fprintf(out, "    s->cr[%u] = translate_compare_signed((int32_t)s->gpr[%u], %d);\n", d >> 2, a, translate_simm(word));
        else
            fprintf(out, "    s->cr[%u] = translate_compare_unsigned(s->gpr[%u], 0x%xu);\n", d >> 2, a, u);
        return true;
    default: return false;
    }
}

// The most common primary-31 forms with no OE; a record form sets CR0 from the result.
static bool translate_write_31(FILE *out, uint32_t word) {
    uint32_t d = translate_rd(word), a = translate_ra(word), b = translate_rb(word);
    // The mask clears the rD field, so each pattern matches mflr, mfctr, mtlr or mtctr with any
    // register.
    uint32_t spr_move = word & 0xFC1FFFFFu;
    if (spr_move == 0x7C0802A6u) return fprintf(out, "    s->gpr[%u] = s->lr;\n", d) > 0;
    if (spr_move == 0x7C0902A6u) return fprintf(out, "    s->gpr[%u] = s->ctr;\n", d) > 0;
    if (spr_move == 0x7C0803A6u) return fprintf(out, "    s->lr = s->gpr[%u];\n", d) > 0;
    if (spr_move == 0x7C0903A6u) return fprintf(out, "    s->ctr = s->gpr[%u];\n", d) > 0;
    // cmpw and cmplw are inlined only with L and the reserved bit clear; other encodings go to the
    // interpreter.
    if ((word & 0xFC6007FFu) == 0x7C000000u)
        return fprintf(out, "    s->cr[%u] = translate_compare_signed((int32_t)s->gpr[%u], (int32_t)s->gpr[%u]);\n", d >> 2, a, b) > 0;
    if ((word & 0xFC6007FFu) == 0x7C000040u)
        return fprintf(out, "    s->cr[%u] = translate_compare_unsigned(s->gpr[%u], s->gpr[%u]);\n", d >> 2, a, b) > 0;
    const char *expression;
    uint32_t target = a;
    char text[64];
    // The mask keeps the primary opcode, OE and XO but not Rc, so record forms share a case and OE
    // forms fall to default. Logical ops write rA from rS, while add, subf (rB − rA) and mullw
    // write rD.
    switch (word & 0xFC0007FEu) {
    case 0x7C000378u: snprintf(text, sizeof text, "s->gpr[%u] | s->gpr[%u]", d, b); break;  // or
    case 0x7C000038u: snprintf(text, sizeof text, "s->gpr[%u] & s->gpr[%u]", d, b); break;  // and
    case 0x7C000278u: snprintf(text, sizeof text, "s->gpr[%u] ^ s->gpr[%u]", d, b); break;  // xor
    case 0x7C000214u: snprintf(text, sizeof text, "s->gpr[%u] + s->gpr[%u]", a, b); target = d; break; // add
    case 0x7C000050u: snprintf(text, sizeof text, "s->gpr[%u] - s->gpr[%u]", b, a); target = d; break; // subf
    case 0x7C0001D6u: snprintf(text, sizeof text, "s->gpr[%u] * s->gpr[%u]", a, b); target = d; break; // mullw
    default: return false;
    }
    expression = text;
    fprintf(out, "    s->gpr[%u] = %s;\n", target, expression);
    if (word & 1)
        fprintf(out, "    interpreter_record(s->gpr[%u]);\n", target);
    return true;
}

static void translate_write_instruction(const translate_writer &writer, uint32_t address, uint32_t word) {
    if (translate_is_branch(word))
        return translate_write_branch(writer, address, word);
    // Primary 31 tries only the register forms; other words try the immediates, then the D-form
    // memory accesses. Anything unhandled is interpreted one word at a time.
    bool inline_form = translate_primary(word) == 31 ? translate_write_31(writer.out, word)
                                                     : translate_write_immediate(writer.out, word) ||
                                                           translate_write_memory(writer.out, word);
    if (!inline_form)
        fprintf(writer.out, "    interpret_instruction(0x%08xu, 0x%08xu);\n", address, word);
}

// Whether control can go on from the word to the next address.
static bool translate_falls_through(uint32_t word) {
    // b falls through only with link. Conditional forms fall through unless they branch always
    // without link, and any other word falls through.
    uint32_t primary = translate_primary(word);
    bool always = (translate_rd(word) & 0x14) == 0x14;
    if (primary == 18)
        return word & 1;
    if (primary == 16)
        return (word & 1) || !always;
    if (primary == 19 && (translate_xo(word) == TRANSLATE_XO_BCLR || translate_xo(word) == TRANSLATE_XO_BCCTR))
        return (word & 1) || !always;
    return true;
}

// Every address a goto reaches: the local branch targets and the places where the body's
// fall-through continues somewhere other than the next written instruction.
static std::set<uint32_t> translate_labels(const translate_state &state, const translate_function &function) {
    std::set<uint32_t> labels = function.labels;
    for (uint32_t address : function.body) {
        uint32_t word = 0;
        // Body addresses were all fetched during the walk, so this fetch is not expected to fail.
        translate_fetch(state.program, address, &word);
        auto following = function.body.upper_bound(address);
        if (translate_falls_through(word) && (following == function.body.end() || *following != address + 4))
            labels.insert(address + 4);
    }
    return labels;
}

static void translate_write_function(FILE *out, const translate_state &state, const translate_function &function) {
    translate_writer writer = {out, &state, &function};
    std::set<uint32_t> labels = translate_labels(state, function);
    // Instructions are written in address order, since body is an ordered set, with a label
    // wherever a goto lands.
    fprintf(out, "void %s(void) {\n    processor_state *const s = cpu();\n", translate_name(function.start).c_str());
    fprintf(out, "    [[maybe_unused]] const uint32_t entry_lr = s->lr;\n");
    // Each entry takes a budget tick, so chains of calls also reach poll_interrupts.
    fprintf(out, "    if (--s->budget < 0) poll_interrupts();\n");
    for (auto at = function.body.begin(); at != function.body.end(); ++at) {
        uint32_t address = *at, word = 0;
        translate_fetch(state.program, address, &word);
        if (labels.count(address))
            fprintf(out, "L_%08x:\n", address);
        translate_write_instruction(writer, address, word);
        auto following = std::next(at);
        bool adjacent = following != function.body.end() && *following == address + 4;
        // When the next written instruction is not the next address, an explicit goto keeps the
        // guest's order.
        if (translate_falls_through(word) && !adjacent)
            fprintf(out, "    goto L_%08x;\n", address + 4);
    }
    fprintf(out, "}\n\n");
}

// The helpers every translated function uses: guest memory through the interpreter's rules
// (hardware addresses go to the bus) and compares as the interpreter forms CR fields.
static const char translate_preamble[] = R"(#include "runtime/runtime.h"

static inline uint32_t translate_load32(uint32_t ea) {
    return guest_is_hardware(ea) ? interpreter_memory_read32(ea) : guest_read32(ea);
}
static inline uint32_t translate_load16(uint32_t ea) {
    return guest_is_hardware(ea) ? interpreter_memory_read16(ea) : guest_read16(ea);
}
static inline uint32_t translate_load16s(uint32_t ea) { return (uint32_t)(int32_t)(int16_t)translate_load16(ea); }
static inline uint32_t translate_load8(uint32_t ea) {
    return guest_is_hardware(ea) ? interpreter_memory_read8(ea) : guest_read8(ea);
}
static inline void translate_store32(uint32_t ea, uint32_t value) {
    if (guest_is_hardware(ea)) interpreter_memory_write32(ea, value); else guest_write32(ea, value);
}
static inline void translate_store16(uint32_t ea, uint32_t value) {
    if (guest_is_hardware(ea)) interpreter_memory_write16(ea, value); else guest_write16(ea, (uint16_t)value);
}
static inline void translate_store8(uint32_t ea, uint32_t value) {
    if (guest_is_hardware(ea)) interpreter_memory_write8(ea, value); else guest_write8(ea, (uint8_t)value);
}
static inline uint32_t translate_rotate(uint32_t value, unsigned by) { return by ? value << by | value >> (32 - by) : value; }
static inline uint8_t translate_compare_signed(int32_t a, int32_t b) {
    return (uint8_t)((a < b ? 8 : a > b ? 4 : 2) | cpu()->xer_so);
}
static inline uint8_t translate_compare_unsigned(uint32_t a, uint32_t b) {
    return (uint8_t)((a < b ? 8 : a > b ? 4 : 2) | cpu()->xer_so);
}
// The guest is at LR after a call that didn't come back: interpret from there until it returns to
// where this function's caller called it from.
[[maybe_unused]] static void translate_resume(uint32_t entry_lr) {
    uint32_t pc = cpu()->lr;
    cpu()->lr = entry_lr;
    interpret(pc);
}

)";

// Each part gets the preamble and declarations for every native and every translatable function.
// Function bodies go out round-robin (with parts = 3, functions 0, 3, 6 go to part 0), and only
// part 0 writes the table and the title record.
bool translate_write_part(FILE *out, const translate_state &state, const translate_options &options, int part, int parts,
                          size_t *translated) {
    fprintf(out, "// Written by skerry-translate from %s: the program's code as native functions (part %d of %d).\n",
            options.dol, part + 1, parts);
    fputs(translate_preamble, out);
    if (!state.natives.empty()) {
        fprintf(out, "extern \"C\" {\n");
        for (const auto &native : state.natives)
            fprintf(out, "void %s(void);\n", native.second.c_str());
        fprintf(out, "}\n\n");
    }
    // Every part declares every function, so calls between parts are direct.
    for (const auto &entry : state.functions) {
        if (entry.second.translatable)
            fprintf(out, "__attribute__((visibility(\"hidden\"))) void %s(void);\n", translate_name(entry.first).c_str());
    }
    fprintf(out, "\n");
    // The table starts from the natives and gains each translatable function. As a std::map it
    // comes out sorted by address.
    std::map<uint32_t, std::string> table(state.natives);
    int index = 0;
    for (const auto &entry : state.functions) {
        if (!entry.second.translatable)
            continue;
        if (index++ % parts == part)
            translate_write_function(out, state, entry.second);
        // Every part builds the full table, so *translated is the same count in each.
        table[entry.first] = translate_name(entry.first);
    }
    *translated = table.size() - state.natives.size();
    if (part != 0)
        return !ferror(out);
    fprintf(out, "static const title_function translate_functions[] = {\n");
    for (const auto &entry : table)
        fprintf(out, "    {0x%08xu, 0, %s},\n", entry.first, entry.second.c_str());
    // An empty table gets one zero entry so the array is not empty, while function_count stays 0.
    if (table.empty())
        fprintf(out, "    {0, 0, nullptr},\n");
    fprintf(out,
            "};\n\n"
            "extern \"C\" __attribute__((visibility(\"default\"))) const title_record skerry_title = {\n"
            "    .stamp = TITLE_STAMP, .program_hash = 0x%016" PRIx64 "ull, .title_high = 0x%08xu, .title_low = 0x%08xu,\n"
            "    .ios_number = %u, .balance_board = 0, .uses_bluetooth = %d, .fifo_exact = %d,\n"
            "    .scale_numerator = 0, .scale_denominator = 0, .functions = translate_functions, .function_count = %zu,\n"
            "    .modules = nullptr, .module_count = 0, .apploader_address = 0, .apploader_bytes = 0, .unused = 0,\n"
            "    .apploader_hash = 0, .apploader_functions = nullptr, .apploader_function_count = 0, .counters = nullptr,\n"
            "};\n",
            translate_program_hash(state.program), options.title_high, options.title_low, options.ios, options.bluetooth,
            options.fifo_exact, table.size());
    return !ferror(out);
}

bool translate_write_source(FILE *out, const translate_state &state, const translate_options &options, size_t *translated) {
    // A single file is part 0 of 1, which holds every function, the table and the record.
    return translate_write_part(out, state, options, 0, 1, translated);
}

void translate_discover(translate_state *state) {
    // The order matters: find_starts sets calls, which the walks need, and fill_gaps needs the
    // walked bodies to know which code is covered.
    translate_find_starts(state);
    for (auto &entry : state->functions)
        translate_walk(*state, &entry.second);
    translate_fill_gaps(state);
}
