// Builders of the title store's files, made from their byte layouts: TMDs, tickets, the
// shared-content map and U8 archives, and a NAND folder that holds installed titles. Unit tests,
// end-to-end tests, benchmarks and fuzz corpora all make their inputs here; no console file is used.
#pragma once

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include "support/test_folder.h"

#include <map>
#include <string>
#include <vector>

typedef std::vector<uint8_t> test_bytes;

inline void test_put32(test_bytes *bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; i++)
        (*bytes)[at + (size_t)i] = (uint8_t)(value >> (24 - 8 * i));
}

inline void test_put16(test_bytes *bytes, size_t at, uint16_t value) {
    (*bytes)[at] = (uint8_t)(value >> 8);
    (*bytes)[at + 1] = (uint8_t)value;
}

inline void test_put64(test_bytes *bytes, size_t at, uint64_t value) {
    test_put32(bytes, at, (uint32_t)(value >> 32));
    test_put32(bytes, at + 4, (uint32_t)value);
}

// A recognisable 20-byte hash for a seed.
inline test_bytes test_hash(uint32_t seed) {
    test_bytes hash(20);
    for (size_t i = 0; i < hash.size(); i++)
        hash[i] = (uint8_t)(seed * 31 + i * 7 + 1);
    return hash;
}

struct test_content {
    uint32_t id;
    uint16_t index;
    uint16_t type; // 0x8000: shared
    uint64_t size;
    uint32_t hash_seed;
};

// A TMD: signature block and header filled with a pattern (so views can be checked byte for byte),
// then the fields the store reads and one 36-byte record per content.
inline test_bytes test_tmd(uint64_t title_id, uint64_t ios, uint16_t version, const std::vector<test_content> &contents) {
    test_bytes tmd(484 + 36 * contents.size());
    for (size_t i = 0; i < 484; i++)
        tmd[i] = (uint8_t)(i * 13 + 5);
    test_put64(&tmd, 388, ios);
    test_put64(&tmd, 396, title_id);
    test_put16(&tmd, 476, version);
    test_put16(&tmd, 478, (uint16_t)contents.size());
    for (size_t i = 0; i < contents.size(); i++) {
        size_t at = 484 + 36 * i;
        test_put32(&tmd, at, contents[i].id);
        test_put16(&tmd, at + 4, contents[i].index);
        test_put16(&tmd, at + 6, contents[i].type);
        test_put64(&tmd, at + 8, contents[i].size);
        test_bytes hash = test_hash(contents[i].hash_seed);
        memcpy(&tmd[at + 16], hash.data(), hash.size());
    }
    return tmd;
}

// A 676-byte ticket filled with a pattern of its seed.
inline test_bytes test_ticket(uint32_t seed) {
    test_bytes ticket(676);
    for (size_t i = 0; i < ticket.size(); i++)
        ticket[i] = (uint8_t)(seed + i * 3);
    return ticket;
}

// The 216-byte view the console gives of a ticket: three zeros and byte 444, then bytes 464-675.
inline test_bytes test_ticket_view(const test_bytes &ticket) {
    test_bytes view(216, 0);
    view[3] = ticket[444];
    memcpy(&view[4], &ticket[464], 212);
    return view;
}

// The TMD view: bytes 384-471, 476-479, then the first 16 bytes of each record.
inline test_bytes test_tmd_view(const test_bytes &tmd) {
    test_bytes view(tmd.begin() + 384, tmd.begin() + 472);
    view.insert(view.end(), tmd.begin() + 476, tmd.begin() + 480);
    for (size_t at = 484; at + 36 <= tmd.size(); at += 36)
        view.insert(view.end(), tmd.begin() + (long)at, tmd.begin() + (long)at + 16);
    return view;
}

struct test_map_entry {
    std::string name; // 8 characters as stored (not checked here)
    uint32_t hash_seed;
};

inline test_bytes test_content_map(const std::vector<test_map_entry> &entries) {
    test_bytes map;
    for (const test_map_entry &entry : entries) {
        std::string name = entry.name;
        name.resize(8, '0');
        map.insert(map.end(), name.begin(), name.end());
        test_bytes hash = test_hash(entry.hash_seed);
        map.insert(map.end(), hash.begin(), hash.end());
    }
    return map;
}

// ---- U8 archives ----

struct test_u8_tree {
    std::map<std::string, test_u8_tree> folders;
    std::map<std::string, test_bytes> files;
};

inline void test_u8_add(test_u8_tree *tree, const std::string &path, const test_bytes &data) {
    size_t slash = path.find('/');
    if (slash == std::string::npos)
        tree->files[path] = data;
    else
        test_u8_add(&tree->folders[path.substr(0, slash)], path.substr(slash + 1), data);
}

struct test_u8_node {
    uint8_t type;
    std::string name;
    uint32_t parent_or_offset;
    uint32_t size_or_end;
    const test_bytes *data;
};

inline void test_u8_flatten(const test_u8_tree &tree, uint32_t self, std::vector<test_u8_node> *nodes) {
    for (const auto &[name, data] : tree.files)
        nodes->push_back({0, name, 0, (uint32_t)data.size(), &data});
    for (const auto &[name, folder] : tree.folders) {
        size_t at = nodes->size();
        nodes->push_back({1, name, self, 0, nullptr});
        test_u8_flatten(folder, (uint32_t)at, nodes);
        (*nodes)[at].size_or_end = (uint32_t)nodes->size();
    }
}

// A U8 archive of the files (paths with "/" make folders), laid out as the console's tools do:
// header, nodes, names, then the data of each file aligned to 32 bytes.
inline test_bytes test_u8(const std::vector<std::pair<std::string, test_bytes>> &files) {
    test_u8_tree tree;
    for (const auto &[path, data] : files)
        test_u8_add(&tree, path, data);
    std::vector<test_u8_node> nodes = {{1, "", 0, 0, nullptr}};
    test_u8_flatten(tree, 0, &nodes);
    nodes[0].size_or_end = (uint32_t)nodes.size();
    std::string names;
    std::vector<uint32_t> name_at;
    for (const test_u8_node &node : nodes) {
        name_at.push_back((uint32_t)names.size());
        names += node.name;
        names.push_back(0);
    }
    uint32_t nodes_at = 0x20, header_bytes = (uint32_t)(nodes.size() * 12 + names.size());
    uint32_t data_at = (nodes_at + header_bytes + 31) & ~31u;
    test_bytes archive(data_at);
    test_put32(&archive, 0, 0x55AA382D);
    test_put32(&archive, 4, nodes_at);
    test_put32(&archive, 8, header_bytes);
    test_put32(&archive, 12, data_at);
    memcpy(&archive[nodes_at + nodes.size() * 12], names.data(), names.size());
    for (size_t i = 0; i < nodes.size(); i++) {
        test_u8_node *node = &nodes[i];
        if (node->data) {
            node->parent_or_offset = (uint32_t)archive.size();
            archive.insert(archive.end(), node->data->begin(), node->data->end());
            archive.resize((archive.size() + 31) & ~(size_t)31);
        }
        size_t at = nodes_at + i * 12;
        test_put32(&archive, at, (uint32_t)node->type << 24 | name_at[i]);
        test_put32(&archive, at + 4, node->parent_or_offset);
        test_put32(&archive, at + 8, node->size_or_end);
    }
    return archive;
}

// ---- NAND folders ----

// Writes a file below a layer folder, making its parents.
inline void test_put_file(const std::string &layer, const std::string &nand_path, const test_bytes &bytes) {
    std::string host = layer + nand_path;
    test_make_folders(host.substr(0, host.rfind('/')));
    FILE *file = fopen(host.c_str(), "wb");
    if (!file)
        return;
    if (!bytes.empty())
        fwrite(bytes.data(), 1, bytes.size(), file);
    fclose(file);
}

inline std::string test_title_path(uint64_t title_id, const char *rest) {
    char path[96];
    snprintf(path, sizeof path, "/title/%08x/%08x/%s", (uint32_t)(title_id >> 32), (uint32_t)title_id, rest);
    return path;
}

inline std::string test_ticket_path(uint64_t title_id) {
    char path[64];
    snprintf(path, sizeof path, "/ticket/%08x/%08x.tik", (uint32_t)(title_id >> 32), (uint32_t)title_id);
    return path;
}

inline std::string test_content_path(uint64_t title_id, uint32_t content_id) {
    char name[32];
    snprintf(name, sizeof name, "content/%08x.app", content_id);
    return test_title_path(title_id, name);
}

// Installs a title in a layer: its TMD, and its tickets when given.
inline void test_install(const std::string &layer, uint64_t title_id, const test_bytes &tmd,
                         const std::vector<test_bytes> &tickets = {}) {
    test_put_file(layer, test_title_path(title_id, "content/title.tmd"), tmd);
    if (tickets.empty())
        return;
    test_bytes file;
    for (const test_bytes &ticket : tickets)
        file.insert(file.end(), ticket.begin(), ticket.end());
    test_put_file(layer, test_ticket_path(title_id), file);
}

// Content bytes that name their title and content, so a read shows which file it came from.
inline test_bytes test_content_bytes(uint32_t content_id, size_t size) {
    test_bytes bytes(size);
    for (size_t i = 0; i < size; i++)
        bytes[i] = (uint8_t)(content_id * 17 + i * 5 + (i >> 8));
    return bytes;
}
