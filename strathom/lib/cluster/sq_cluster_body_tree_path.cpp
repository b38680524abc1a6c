// Where bodies live: names of the tree's levels and files, making directories, and
// finding the highest body on disk.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "cluster/sq_cluster_body_tree.h"
#include "engine/sq_wrapper.h"
#include "files/dirread.h"
#include "files/file.h"
#include "files/filemisc.h"
#include "files/filetype.h"
#include "log/log.h"
#include "text/rope.h"

// Maps a cluster number to a path by writing v = n - 1 in base F, one digit for each directory
// level and the lowest digit for the file name, and maps names back to numbers by scanning the
// directories. The functions that build names and those that parse them share one format, so a
// change to either side needs the same change in the other. New directories are normally made only
// where cluster n - 1 does not have them already; when a parent turns out to be missing, the whole
// chain is made from the root down. Nothing here takes a lock or changes the path structure.
static constexpr const char *AS_MODULE = "sq_cluster_body_tree";

namespace {

// The widths are minimums: level 1 with digit 37 gives "01_0037", while digit 12345 gives the
// longer "01_12345", which is why level_digit accepts 7 or 8 characters.
std::string level_name(uint32_t level, uint64_t digit) {
    char name[48];
    snprintf(name, sizeof name, "%02llu_%04llu", static_cast<unsigned long long>(level),
             static_cast<unsigned long long>(digit));
    return name;
}

// Ignores one trailing slash, so "a/b/" gives "a/"; a name without any other slash gives ".".
std::string parent_of(const std::string &directory) {
    std::string parent = directory;
    if (!parent.empty() && parent.back() == '/')
        parent.pop_back();
    const size_t slash = parent.rfind('/');
    return slash == std::string::npos ? std::string(".") : parent.substr(0, slash + 1);
}

// Makes one directory; an existing one is no error. `*missing_parent` tells a parent
// was missing.
errstack_t *make_directory(const std::string &directory, bool *missing_parent) {
    *missing_parent = false;
    errstack_t *error = file_create(directory.c_str(), directory.size(), FT_DIRECTORY);
    // The entry of a new directory lives in its parent, so the parent is synced before success is
    // reported.
    if (error == nullptr)
        return file_sync_directory(parent_of(directory).c_str());
    if (es_get_code(error) == TL_ERROR_EXISTS) {
        es_destroy(error);
        return nullptr;
    }
    *missing_parent = es_get_code(error) == TL_ERROR_NOT_FOUND;
    return error;
}

// Checks the half-open range [from, to); an empty range is not a number.
bool all_digits(const std::string &text, size_t from, size_t to) {
    if (from >= to)
        return false;
    for (size_t i = from; i < to; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

// The caller must have passed the range through all_digits first; the callers here hand over at
// most five digits, so the value cannot overflow.
uint64_t number_of(const std::string &text, size_t from, size_t to) {
    uint64_t value = 0;
    for (size_t i = from; i < to; ++i)
        value = value * 10 + static_cast<uint64_t>(text[i] - '0');
    return value;
}

struct Entry {
    std::string name;
    ft_k kind;
};

// Appends to the entries, without "." and "..". After an error the vector may hold part of the
// listing, so callers must not use it then.
errstack_t *list(const std::string &directory, std::vector<Entry> *entries) {
    dirread_t *listing = dirread_create();
    errstack_t *error = dirread_open(listing, directory.c_str(), directory.size());
    if (error != nullptr) {
        dirread_destroy(listing);
        return error;
    }
    for (;;) {
        rope_t *name = rope_create("");
        bool end = false;
        ft_k kind = 0;
        error = dirread_next(listing, name, &end, false, &kind);
        if (error == nullptr && !end) {
            std::string text = rope_get_string(name);
            if (text != "." && text != "..")
                entries->push_back({text, kind});
        }
        rope_destroy(name);
        if (error != nullptr || end)
            break;
    }
    // The listing is closed even when reading it failed, and the reading error takes precedence
    // over one from closing.
    error = es_keep_first(error, dirread_close(listing));
    dirread_destroy(listing);
    return error;
}

void foreign(log_t *log, const std::string &path) {
    log_printf_optional(log, LOG_LEVEL_WARNING, AS_MODULE, "Found foreign file \"%s\" in repository. Ignored.",
                        path.c_str());
}

// Valid leaf file digit, or -1.
int64_t leaf_digit(const std::string &name, uint32_t furcation) {
    if (name.size() != 8)
        return -1;
    // Length of the digit part: "0042.dat" has four digits, and "12345.da" has five because names
    // are cut to 8 characters.
    size_t stem = 0;
    if (name.compare(4, 4, ".dat") == 0 || name.compare(4, 4, ".tmp") == 0)
        stem = 4;
    else if (furcation >= 10000 && name.compare(5, 3, ".da") == 0)
        stem = 5;
    else
        return -1;
    if (!all_digits(name, 0, stem))
        return -1;
    const uint64_t digit = number_of(name, 0, stem);
    // A digit of F or more is never written by this tree, and accepting it would yield the number
    // of a cluster that belongs in another directory.
    return digit < furcation ? static_cast<int64_t>(digit) : -1;
}

int64_t level_digit(const std::string &name, uint32_t level, uint32_t furcation) {
    if ((name.size() != 7 && name.size() != 8) || name[2] != '_')
        return -1;
    // The level in the name must match the level being scanned, so "02_0005" is foreign among the
    // level 1 directories.
    if (!all_digits(name, 0, 2) || number_of(name, 0, 2) != level || !all_digits(name, 3, name.size()))
        return -1;
    const uint64_t digit = number_of(name, 3, name.size());
    return digit < furcation ? static_cast<int64_t>(digit) : -1;
}

// `base` is the number of clusters that come before this directory, and `level` is the digit its
// subdirectories stand for, 0 meaning that it holds body files. The result is a cluster number
// counted from 1, which leaves 0 free to mean that nothing was found.
errstack_t *scan(sq_cluster_body_tree_path_t *path, log_t *log, const std::string &directory, uint32_t level,
                 uint64_t base, uint64_t *highest) {
    *highest = 0;
    std::vector<Entry> entries;
    errstack_t *error = list(directory, &entries);
    if (error != nullptr)
        return error;
    const uint64_t f = path->furcation;
    if (level == 0) {
        int64_t best = -1;
        for (const Entry &entry : entries) {
            const int64_t digit = entry.kind == FT_FILE ? leaf_digit(entry.name, path->furcation) : -1;
            if (digit < 0)
                foreign(log, directory + entry.name);
            else
                best = std::max(best, digit);
        }
        // With F = 100, "0005.dat" in "01_0002" has base 200 and gives cluster 206; the final 1
        // undoes the v = n - 1 of the path functions.
        if (best >= 0)
            *highest = base + static_cast<uint64_t>(best) + 1;
        return nullptr;
    }
    std::vector<std::pair<uint64_t, std::string>> candidates;
    for (const Entry &entry : entries) {
        const int64_t digit = entry.kind == FT_DIRECTORY ? level_digit(entry.name, level, path->furcation) : -1;
        if (digit < 0)
            foreign(log, directory + entry.name);
        else
            candidates.push_back({static_cast<uint64_t>(digit), entry.name});
    }
    // The largest digit first; a descent that finds nothing falls back to the next.
    std::sort(candidates.rbegin(), candidates.rend());
    // Clusters held by one subdirectory, F^level: with F = 100 that is 100 at level 1 and 10000 at
    // level 2.
    uint64_t weight = 1;
    for (uint32_t k = 0; k < level; ++k)
        weight *= f;
    // The first hit is the answer, since every cluster under a larger digit is higher than all
    // those under a smaller one. Foreign entries in directories that are not visited therefore go
    // unlogged.
    for (const auto &[digit, name] : candidates) {
        error = scan(path, log, directory + name + "/", level - 1, base + digit * weight, highest);
        if (error != nullptr || *highest != 0)
            return error;
    }
    return nullptr;
}

}  // namespace

// For v = 12345 and F = 100 the digits for k = 0, 1, 2 are 45, 23 and 1, and higher ones are 0.
uint64_t sq_cluster_body_tree_digit(uint64_t v, uint64_t furcation, uint32_t k) {
    TL_ASSERT(k <= 100, "Digit arg.");
    TL_ASSERT(furcation >= 1 && furcation <= 65536, "Base arg.");
    if (furcation <= 1)
        return 0;
    for (uint32_t i = 0; i < k && v != 0; ++i)
        v /= furcation;
    return v % furcation;
}

// The depth must be at least 1, because k is unsigned and depth - 1 would wrap. Depth 1 has no
// levels and puts all bodies directly in `bodies`. With F = 100 and D = 3, cluster 12346 lands in
// "02_0001/01_0023/".
std::string sq_cluster_body_tree_path_directory(const sq_cluster_body_tree_path_t *path, uint32_t cluster) {
    TL_ASSERT(cluster != 0, "Cluster is zero.");
    const uint64_t v = static_cast<uint64_t>(cluster) - 1;
    std::string directory = path->bodies;
    for (uint32_t k = path->depth - 1; k >= 1; --k)
        directory += level_name(k, sq_cluster_body_tree_digit(v, path->furcation, k)) + "/";
    return directory;
}

std::string sq_cluster_body_tree_path_file(const sq_cluster_body_tree_path_t *path, uint32_t cluster, bool temporary) {
    const uint64_t v = static_cast<uint64_t>(cluster) - 1;
    char name[48];
    snprintf(name, sizeof name, "%04llu%s",
             static_cast<unsigned long long>(sq_cluster_body_tree_digit(v, path->furcation, 0)),
             temporary ? ".tmp" : ".dat");
    // Cuts "12345.dat" to "12345.da", the form leaf_digit looks for when F is 10000 or more; names
    // with four digits end here anyway.
    name[8] = '\0';
    return sq_cluster_body_tree_path_directory(path, cluster) + name;
}

// Existing directories count as success, so this works whichever level was lost. The parent of the
// root is not made.
errstack_t *sq_cluster_body_tree_path_recreate_directories(sq_cluster_body_tree_path_t *path, log_t *log,
                                                          uint32_t cluster) {
    (void)log;
    const uint64_t v = static_cast<uint64_t>(cluster) - 1;
    std::vector<std::string> chain{path->root, path->bodies};
    for (uint32_t k = path->depth - 1; k >= 1; --k)
        chain.push_back(chain.back() + level_name(k, sq_cluster_body_tree_digit(v, path->furcation, k)) + "/");
    // The chain runs from the root down, so each directory's parent is in place before its own
    // turn.
    for (const std::string &directory : chain) {
        bool missing_parent = false;
        errstack_t *error = make_directory(directory, &missing_parent);
        if (error != nullptr) {
            es_push(error, "Internal reference #3F0CC7B7.");
            es_push(error, "Error re-creating directory \"%s\".", directory.c_str());
            return sq_wrap_error_classify(error, true);
        }
    }
    return nullptr;
}

errstack_t *sq_cluster_body_tree_path_create_directories(sq_cluster_body_tree_path_t *path, log_t *log,
                                                        uint32_t cluster) {
    TL_ASSERT(cluster != 0, "Cluster is zero.");
    const uint64_t f = path->furcation;
    // With F = 100 only clusters 1, 101, 201 and so on start a leaf directory. For the others NULL
    // does not prove that the directory exists; a body write that finds it missing recreates it.
    if (cluster != 1 && (static_cast<uint64_t>(cluster) - 1) % f != 0)
        return nullptr;
    const uint64_t v = static_cast<uint64_t>(cluster) - 1;
    std::string directory = path->bodies;
    for (uint32_t k = path->depth - 1; k >= 1; --k) {
        const uint64_t digit = sq_cluster_body_tree_digit(v, f, k);
        directory += level_name(k, digit) + "/";
        // With F = 100 and D = 3, cluster 10101 shares "02_0001" with cluster 10100 and makes only
        // "01_0001", while cluster 10001 makes both its levels. Cluster 1 has no predecessor to
        // compare with, as v - 1 would wrap.
        if (cluster != 1 && digit == sq_cluster_body_tree_digit(v - 1, f, k))
            continue;  // cluster n - 1 already has this level
        bool missing_parent = false;
        errstack_t *error = make_directory(directory, &missing_parent);
        if (error == nullptr)
            continue;
        // A skipped level was only presumed to exist, so this is where its absence shows; the
        // error is dropped in favour of the result of the full rebuild.
        if (missing_parent) {
            es_destroy(error);
            return sq_cluster_body_tree_path_recreate_directories(path, log, cluster);
        }
        es_push(error, "Error creating cluster directory.");
        return sq_wrap_error_classify(error, true);
    }
    return nullptr;
}

errstack_t *sq_cluster_body_tree_path_find_highest(sq_cluster_body_tree_path_t *path, log_t *log, uint32_t *highest) {
    *highest = 0;
    TL_ASSERT(path->depth >= 1, "Depth too low.");
    // Kept in 64 bits because valid names in a deep or wide tree can combine to a number beyond 32
    // bits; the result is then capped at the largest uint32_t.
    uint64_t found = 0;
    errstack_t *error = scan(path, log, path->bodies, path->depth - 1, 0, &found);
    if (error != nullptr)
        return sq_wrap_error_classify(error, true);
    *highest = found > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(found);
    return nullptr;
}
