// Where a store's bytes go, for the tree benchmark's repository figure:
//
//   bench_store_bytes STORE [ROOT LIST]
//
// STORE is a store's root directory (the storage server stopped, or at least idle).
// Prints:
//   - every file of the store grouped by kind (digits of cluster and journal names
//     folded), with its length and the bytes the volume holds for it (allocated
//     blocks, what du counts): preallocated and sparse space show as the difference;
//   - each BLOB heap: blocks in use against the bytes its BLOB records hold;
//   - the cluster bodies element by element: chunklets kept plain and compressed, the
//     chunklet bytes before compression, the coder's output, the bytes of the element
//     and compress headers, the 0xFE padding to whole transfer blocks, anything else
//     after the last element, and chunklets held twice (same MD5 in two elements);
//   - with ROOT and LIST (paths relative to ROOT, one a line, as bench_dstx2_tree
//     backup takes them): every file cut by the store's default chunk parser, as a
//     client storing one BLOB per file cuts it, and what perfect deduplication of those
//     chunklets would keep: unique chunklets, their bytes, and their bytes compressed
//     by the store's default coder as a cluster compresses an element; then the store's
//     chunklets against that set (missing ones, ones from no file). With
//     BENCH_STORE_BYTES_ALSO="2 4" also those unique chunklets compressed by the
//     compression functions named there (GZip, FastGZip), for comparison.
// Bytes are printed exactly and in MB (10^6). Exits 1 on a body that does not parse.
#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench_support.h"
#include "chunking/chunklet_parser.h"
#include "chunking/sq_blob_parser.h"
#include "chunking/sq_parsed_chunklet.h"
#include "compress/compress.h"
#include "engine/sq_strathom.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"

namespace bench_store_bytes {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using Digest = std::array<uint8_t, 16>;

constexpr uint32_t kCompressedMarker = 0xFFFFFFFF;
constexpr uint64_t kCompressHeader = 32;

struct DigestHash {
    size_t operator()(const Digest &d) const {
        uint64_t x = 0;
        std::memcpy(&x, d.data(), sizeof x);
        return static_cast<size_t>(x);
    }
};

Digest md5(const uint8_t *data, size_t length) {
    Digest d{};
    unsigned int size = 0;
    EVP_Digest(data, length, d.data(), &size, EVP_md5(), nullptr);
    return d;
}

Bytes read_file(const fs::path &p) {
    std::ifstream in(p, std::ios::binary | std::ios::ate);
    if (!in)
        return {};
    Bytes bytes(static_cast<size_t>(in.tellg()));
    in.seekg(0);
    if (!bytes.empty() && !in.read(reinterpret_cast<char *>(bytes.data()), static_cast<std::streamsize>(bytes.size())))
        return {};
    return bytes;
}

uint32_t le32(const uint8_t *p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint32_t be32(const uint8_t *p) { return static_cast<uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

std::string mb(uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f MB", static_cast<double>(bytes) / 1e6);
    return text;
}

void line(const char *what, uint64_t bytes, const char *note = "") {
    std::printf("  %-58s %14llu  %11s  %s\n", what, static_cast<unsigned long long>(bytes), mb(bytes).c_str(), note);
}

// ---- Files by kind -------------------------------------------------------------------------------

// The file's path relative to the store with every run of digits folded to "#", so that
// bodies, journals and array members group by kind.
std::string kind_of(const std::string &relative) {
    std::string kind;
    for (size_t i = 0; i < relative.size(); ++i) {
        if (std::isdigit(static_cast<unsigned char>(relative[i])) != 0) {
            if (kind.empty() || kind.back() != '#')
                kind += '#';
        } else {
            kind += relative[i];
        }
    }
    return kind;
}

struct Kind {
    uint64_t files = 0, length = 0, allocated = 0;
};

void files_by_kind(const fs::path &store) {
    std::map<std::string, Kind> kinds;
    Kind total;
    for (const auto &entry : fs::recursive_directory_iterator(store)) {
        if (!entry.is_regular_file())
            continue;
        struct stat status{};
        if (::stat(entry.path().c_str(), &status) != 0)
            continue;
        Kind &k = kinds[kind_of(fs::relative(entry.path(), store).string())];
        for (Kind *t : {&k, &total}) {
            t->files += 1;
            t->length += static_cast<uint64_t>(status.st_size);
            t->allocated += static_cast<uint64_t>(status.st_blocks) * 512;
        }
    }
    std::printf("Files of the store by kind (length; allocated = what du counts):\n");
    std::printf("  %-50s %6s %14s %14s\n", "kind", "files", "length", "allocated");
    for (const auto &[name, k] : kinds)
        std::printf("  %-50s %6llu %14llu %14llu  %s\n", name.c_str(), static_cast<unsigned long long>(k.files),
                    static_cast<unsigned long long>(k.length), static_cast<unsigned long long>(k.allocated),
                    mb(k.allocated).c_str());
    std::printf("  %-50s %6llu %14llu %14llu  %s\n", "total", static_cast<unsigned long long>(total.files),
                static_cast<unsigned long long>(total.length), static_cast<unsigned long long>(total.allocated),
                mb(total.allocated).c_str());
}

// ---- BLOB heaps ----------------------------------------------------------------------------------

uint64_t be64(const uint8_t *p) { return static_cast<uint64_t>(be32(p)) << 32 | be32(p + 4); }

// Each BLOB sub-tree's heap file: its blocks in use against the bytes its data lists
// hold (every BLOB is a strand of a header data list and one per chunklet-list segment,
// each at least one block).
void blob_heaps(const fs::path &store) {
    if (!fs::exists(store / "blobs"))
        return;
    for (const auto &entry : fs::recursive_directory_iterator(store / "blobs")) {
        if (!entry.is_regular_file() || entry.path().filename() != "blob_data.dat")
            continue;
        Bytes header(124);
        std::ifstream in(entry.path(), std::ios::binary);
        if (!in.read(reinterpret_cast<char *>(header.data()), 124) || be32(&header[0]) != 0xA6C7526F)
            continue;
        const uint64_t block = be32(&header[8]);
        const uint64_t blocks = be64(&header[40]);
        const uint64_t lists = be64(&header[48]) + be64(&header[56]);
        std::printf("\nBLOB heap %s: %llu-byte blocks\n",
                    fs::relative(entry.path(), store).c_str(), static_cast<unsigned long long>(block));
        line("blocks allocated to data and free lists", blocks * block,
             (std::to_string(blocks) + " blocks").c_str());
        line("bytes the data lists hold", be64(&header[64]),
             (std::to_string(be64(&header[48])) + " strands, " + std::to_string(lists) + " data lists").c_str());
        line("heap file's recorded size", be64(&header[16]));
    }
}

// ---- Cluster bodies ------------------------------------------------------------------------------

struct Chunklet {
    uint32_t length = 0;      // plain bytes
    uint64_t serialised = 0;  // bytes of its element in a body
    uint32_t copies = 0;
};

struct Bodies {
    uint64_t files = 0, length = 0, allocated = 0;
    uint64_t plain = 0, compressed = 0;   // elements
    uint64_t data = 0;                    // chunklet bytes before compression
    uint64_t plain_data = 0;              // of plain elements
    uint64_t coder_output = 0;            // compressed bodies after their headers
    uint64_t element_headers = 0;         // u32 length or marker of every element
    uint64_t compress_headers = 0;        // 32 bytes per compressed element
    uint64_t padding = 0;                 // 0xFE to the transfer block
    uint64_t other_tail = 0;              // after the last element, not 0xFE
    std::unordered_map<Digest, Chunklet, DigestHash> chunklets;
    uint64_t twice = 0, twice_bytes = 0;  // second and later copies: elements, serialised bytes
};

bool scan_body(const fs::path &path, Bodies *b) {
    const Bytes body = read_file(path);
    struct stat status{};
    if (::stat(path.c_str(), &status) != 0)
        return false;
    b->files += 1;
    b->length += body.size();
    b->allocated += static_cast<uint64_t>(status.st_blocks) * 512;
    Bytes plain(1 << 20);
    size_t at = 0;
    while (at + 4 <= body.size()) {
        const uint32_t word = le32(&body[at]);
        const uint8_t *data = nullptr;
        uint32_t length = 0;
        uint64_t serialised = 0;
        if (word == kCompressedMarker) {
            if (at + 4 + kCompressHeader > body.size())
                return false;
            const uint8_t *block = &body[at + 4];
            const uint64_t block_size = kCompressHeader + be32(block + 5);
            if (block[0] != 0xFE || at + 4 + block_size > body.size())
                return false;
            uwide out = 0;
            errstack_t *error = compress_buffer_decompress(block, block_size, plain.data(), plain.size(), &out);
            if (error != nullptr) {
                std::fprintf(stderr, "%s: element at %zu does not decompress\n", path.c_str(), at);
                es_print(error);
                es_destroy(error);
                return false;
            }
            if (out < 4 || le32(plain.data()) != out - 4)
                return false;
            data = plain.data() + 4;
            length = static_cast<uint32_t>(out - 4);
            serialised = 4 + block_size;
            b->compressed += 1;
            b->compress_headers += kCompressHeader;
            b->coder_output += block_size - kCompressHeader;
        } else if (word <= (1u << 24) && at + 4 + word <= body.size()) {
            data = &body[at + 4];
            length = word;
            serialised = 4 + static_cast<uint64_t>(word);
            b->plain += 1;
            b->plain_data += word;
        } else {
            break;  // padding or whatever follows the last element
        }
        b->element_headers += 4;
        b->data += length;
        Chunklet &c = b->chunklets[md5(data, length)];
        if (c.copies++ > 0) {
            b->twice += 1;
            b->twice_bytes += serialised;
        }
        c.length = length;
        c.serialised = serialised;
        at += serialised;
    }
    for (size_t i = at; i < body.size(); ++i)
        (body[i] == 0xFE ? b->padding : b->other_tail) += 1;
    return true;
}

void print_bodies(const Bodies &b) {
    std::printf("\nCluster bodies: %llu files, %llu chunklets (%llu compressed, %llu plain), %llu distinct\n",
                static_cast<unsigned long long>(b.files), static_cast<unsigned long long>(b.compressed + b.plain),
                static_cast<unsigned long long>(b.compressed), static_cast<unsigned long long>(b.plain),
                static_cast<unsigned long long>(b.chunklets.size()));
    line("chunklet bytes before compression", b.data);
    line("held as: coder output of compressed chunklets", b.coder_output);
    line("held as: plain chunklets (incompressible)", b.plain_data);
    line("element headers (u32 length or marker, 4 per chunklet)", b.element_headers);
    line("compress headers (32 per compressed chunklet)", b.compress_headers);
    line("padding to the transfer block (0xFE)", b.padding);
    line("other bytes after the last element", b.other_tail);
    line("second copies of a chunklet held twice (their elements, counted above)", b.twice_bytes);
    line("body files' length", b.length);
    line("body files' allocated blocks (du)", b.allocated);
}

// ---- The tree cut as a client cuts it ------------------------------------------------------------

struct Tree {
    uint64_t files = 0, bytes = 0, chunklets = 0;
    std::unordered_map<Digest, uint32_t, DigestHash> unique;  // digest -> length
    uint64_t unique_bytes = 0;
    uint64_t unique_serialised = 0;  // as a cluster would hold them compressed
    // The same with other compression functions (BENCH_STORE_BYTES_ALSO="2 4 ..."), for
    // comparison: id -> elements' bytes.
    std::map<uint32_t, uint64_t> also;
};

// The serialised length of a chunklet of `length` bytes in a body after the cluster's
// compression: 4 + block when the coder's block (header included) fits in `length`.
uint64_t serialised_length(uint32_t algorithm, const uint8_t *data, uint32_t length, Bytes *scratch, Bytes *out) {
    scratch->resize(static_cast<size_t>(length) + 4);
    (*scratch)[0] = static_cast<uint8_t>(length);
    (*scratch)[1] = static_cast<uint8_t>(length >> 8);
    (*scratch)[2] = static_cast<uint8_t>(length >> 16);
    (*scratch)[3] = static_cast<uint8_t>(length >> 24);
    std::memcpy(scratch->data() + 4, data, length);
    out->resize(std::max<size_t>(length, 64));
    uwide block = 0;
    errstack_t *error =
        compress_buffer_compress(algorithm, 2, scratch->data(), scratch->size(), out->data(), length, &block);
    if (error != nullptr) {
        es_destroy(error);
        return static_cast<uint64_t>(length) + 4;
    }
    return 4 + block;
}

void cut_tree(const fs::path &root, const fs::path &list, Tree *t) {
    sq_settings *settings = sq_settings_create();
    chunklet_parser_t *object = sq_settings_create_parser(settings);
    const auto algorithm = static_cast<uint32_t>(sq_settings_get_integer(settings, SQ_SETTINGS_COMPRESSION_FUNCTION));
    if (const char *also = std::getenv("BENCH_STORE_BYTES_ALSO")) {
        std::istringstream ids(also);
        uint32_t id = 0;
        while (ids >> id)
            if (id != algorithm && id < COMPRESS_UNKNOWN && !compress_is_name_only(id))
                t->also[id] = 0;
    }
    std::ifstream names(list);
    std::string name;
    Bytes scratch, out;
    while (std::getline(names, name)) {
        const Bytes bytes = read_file(root / name);
        t->files += 1;
        t->bytes += bytes.size();
        if (bytes.empty())
            continue;
        sq_blob_parser *parser = nullptr;
        tl_bench_must(sq_blob_parser_create(settings, object, nullptr, false, bench_log(), 1, nullptr, &parser));
        tl_bench_must(sq_blob_parser_start(parser, bytes.data(), 0, bytes.size(), true));
        sq_parsed_chunklet c{};
        while (sq_blob_parser_next(parser, &c)) {
            t->chunklets += 1;
            const auto *data = static_cast<const uint8_t *>(c.data);
            if (t->unique.emplace(md5(data, c.length), c.length).second) {
                t->unique_bytes += c.length;
                t->unique_serialised += serialised_length(algorithm, data, c.length, &scratch, &out);
                for (auto &[id, bytes] : t->also)
                    bytes += serialised_length(id, data, c.length, &scratch, &out);
            }
        }
        (void)sq_blob_parser_finish(parser);
        sq_blob_parser_destroy(parser);
    }
    chunklet_parser_destroy(object);
    sq_settings_destroy(settings);
}

void print_tree(const Tree &t, const Bodies &b) {
    std::printf("\nThe tree cut by the default chunk parser, one BLOB per file: %llu files, %llu chunklets\n",
                static_cast<unsigned long long>(t.files), static_cast<unsigned long long>(t.chunklets));
    line("file bytes", t.bytes);
    line("unique chunklets' bytes (perfect deduplication)", t.unique_bytes);
    line("  as the cluster holds them compressed (elements)", t.unique_serialised);
    for (const auto &[id, bytes] : t.also)
        line(("  the same with compression function " + std::to_string(id) + " (" + compress_name(id) + ")").c_str(),
             bytes);
    uint64_t missing = 0, missing_bytes = 0, foreign = 0, foreign_bytes = 0;
    for (const auto &[digest, length] : t.unique)
        if (b.chunklets.find(digest) == b.chunklets.end()) {
            missing += 1;
            missing_bytes += length;
        }
    for (const auto &[digest, c] : b.chunklets)
        if (t.unique.find(digest) == t.unique.end()) {
            foreign += 1;
            foreign_bytes += c.serialised;
        }
    std::printf("  unique chunklets %llu; the store's distinct chunklets %llu\n",
                static_cast<unsigned long long>(t.unique.size()), static_cast<unsigned long long>(b.chunklets.size()));
    line("unique chunklets the store lacks (plain bytes)", missing_bytes, (std::to_string(missing) + " chunklets").c_str());
    line("store chunklets from no file of the list (elements)", foreign_bytes,
         (std::to_string(foreign) + " chunklets").c_str());
}

int run(int argc, char **argv) {
    if (argc != 2 && argc != 4) {
        std::cerr << "usage: bench_store_bytes STORE [ROOT LIST]\n";
        return 2;
    }
    if (!usebanks_initialise(0, UINT64_MAX)) {
        std::fprintf(stderr, "Unable to set up the memory banks.\n");
        return 1;
    }
    tl_bench_set_up();
    const fs::path store = argv[1];
    files_by_kind(store);
    blob_heaps(store);
    Bodies bodies;
    std::vector<fs::path> paths;
    if (fs::exists(store / "clusters" / "cluster_bodies"))
        for (const auto &entry : fs::recursive_directory_iterator(store / "clusters" / "cluster_bodies"))
            if (entry.is_regular_file() && entry.path().extension() == ".dat")
                paths.push_back(entry.path());
    std::sort(paths.begin(), paths.end());
    for (const fs::path &p : paths)
        if (!scan_body(p, &bodies)) {
            std::cerr << "bench_store_bytes: " << p << " does not parse as a cluster body\n";
            return 1;
        }
    print_bodies(bodies);
    if (argc == 4) {
        Tree tree;
        cut_tree(argv[2], argv[3], &tree);
        print_tree(tree, bodies);
    }
    return 0;
}

}  // namespace bench_store_bytes

int main(int argc, char **argv) { return bench_store_bytes::run(argc, argv); }
