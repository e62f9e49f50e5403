// Helpers for unit tests that work on real host folders: a fresh temporary folder per test, whole
// file reads and writes, and a digest of a folder tree to prove it was left alone.
#pragma once

#include <dirent.h>
#include <ftw.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

inline std::string test_make_folder(void) {
    char pattern[] = "/tmp/skerry-unit-XXXXXX";
    const char *made = mkdtemp(pattern);
    return made ? made : "";
}

inline int test_remove_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

inline void test_remove_folder(const std::string &folder) {
    if (!folder.empty())
        nftw(folder.c_str(), test_remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

inline bool test_write(const std::string &path, const std::string &bytes) {
    FILE *file = fopen(path.c_str(), "wb");
    if (!file)
        return false;
    bool ok = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return fclose(file) == 0 && ok;
}

// Makes a folder and every folder on the way to it.
inline void test_make_folders(const std::string &path) {
    for (size_t at = 1; at <= path.size(); at++) {
        if (at == path.size() || path[at] == '/')
            mkdir(path.substr(0, at).c_str(), 0755);
    }
}

// Makes the folders on the way, then writes the file.
inline bool test_write_making(const std::string &path, const std::string &bytes) {
    size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0)
        test_make_folders(path.substr(0, slash));
    return test_write(path, bytes);
}

inline std::string test_read(const std::string &path) {
    FILE *file = fopen(path.c_str(), "rb");
    if (!file)
        return "<missing>";
    std::string bytes;
    char chunk[65536];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.append(chunk, got);
    fclose(file);
    return bytes;
}

inline bool test_exists(const std::string &path) {
    struct stat info;
    return lstat(path.c_str(), &info) == 0;
}

// Every path below the folder with its kind and, for files, an FNV-1a hash of the contents.
inline void test_digest_into(const std::string &folder, const std::string &prefix, std::vector<std::string> *lines) {
    DIR *dir = opendir(folder.c_str());
    if (!dir)
        return;
    while (struct dirent *entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = folder + "/" + name;
        struct stat info;
        if (lstat(path.c_str(), &info) != 0)
            continue;
        if (S_ISDIR(info.st_mode)) {
            lines->push_back("d " + prefix + name);
            test_digest_into(path, prefix + name + "/", lines);
        } else {
            uint64_t hash = 0xCBF29CE484222325ull;
            for (unsigned char c : test_read(path))
                hash = (hash ^ c) * 0x100000001B3ull;
            char text[32];
            snprintf(text, sizeof text, " %016llx", (unsigned long long)hash);
            lines->push_back("f " + prefix + name + text);
        }
    }
    closedir(dir);
}

inline std::string test_digest(const std::string &folder) {
    std::vector<std::string> lines;
    test_digest_into(folder, "", &lines);
    std::sort(lines.begin(), lines.end());
    std::string all;
    for (const std::string &line : lines)
        all += line + "\n";
    return all;
}
