// skerry-translate's model of a program: its sections, the functions found in it, and the C++
// written for them (translate_code.cpp). translate.cpp holds the design and the command line.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <map>
#include <set>
#include <string>
#include <vector>

struct translate_text {
    uint32_t address;
    std::vector<uint32_t> words;
};

struct translate_program {
    std::vector<uint8_t> bytes;
    uint64_t loaded_bytes; // what the runtime loads and hashes
    uint32_t entry;
    std::vector<translate_text> texts;
    std::vector<translate_text> datas; // the data sections, word by word
};

struct translate_function {
    uint32_t start;
    bool translatable;
    std::set<uint32_t> body; // instruction addresses, in order
    std::set<uint32_t> labels;
    std::map<uint32_t, std::vector<uint32_t>> tables; // bctr address -> the jump table's targets
};

struct translate_options {
    const char *dol = nullptr, *out = nullptr, *source = nullptr, *natives = nullptr, *cxx = nullptr,
               *keep = nullptr;
    uint32_t title_high = 0x00010000, title_low = 0x534B5259; // "SKRY"
    uint32_t ios = 58;
    bool bluetooth = false, fifo_exact = false;
};

struct translate_state {
    translate_program program;
    std::map<uint32_t, std::string> natives; // address -> host symbol
    std::map<uint32_t, translate_function> functions;
    std::set<uint32_t> calls; // starts that code reaches as functions: entry, bl targets, prologues
};

// Takes a DOL's bytes: its header, text and data sections. False, with a reason naming `name`, when
// they aren't a DOL.
bool translate_parse_dol(std::vector<uint8_t> bytes, const char *name, translate_program *program, std::string *error);
// Reads a natives list ("<address in hex> <symbol>" a line).
bool translate_read_natives(const char *path, std::map<uint32_t, std::string> *natives);
// Finds the program's functions and what each one's body is; marks those that stay interpreted.
void translate_discover(translate_state *state);
// Writes the C++ of the title library: the translated functions, the table and the title record.
// `translated` is the number of translated functions in the table.
bool translate_write_source(FILE *out, const translate_state &state, const translate_options &options, size_t *translated);
// The same split into `parts` sources compiled apart: part p holds every parts-th function from
// the p-th on; part 0 also holds the table and the record.
bool translate_write_part(FILE *out, const translate_state &state, const translate_options &options, int part, int parts,
                          size_t *translated);

