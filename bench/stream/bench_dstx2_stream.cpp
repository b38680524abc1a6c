// A backup application's stream through the exported interface, for
// bench/stream/run-stream-bench.sh, which times it beside other backup tools:
//
//   bench_dstx2_stream store  NODE FILE TAGFILE
//       stores FILE as one BLOB (dstx2_store_file, DSTX2_FLAG_QNP) and writes its tag
//       (hexadecimal) to TAGFILE;
//   bench_dstx2_stream file   NODE TAGFILE OUT
//       writes the BLOB to OUT (dstx2_retrieve_file);
//   bench_dstx2_stream memory NODE TAGFILE OUT [PIECE]
//       reads the BLOB into memory with dstx2_retrieve_buffer, PIECE bytes a call
//       (default 20 MiB: half the default RetrieveBufferSize) into one buffer used
//       again for each piece; each piece is written to OUT off the clock, for the
//       caller to compare.
//
// NODE names the store as dstx2_handle_create_remote_string takes it. One session; the
// connection is made before the clock starts. Prints "bytes B seconds S" (the call or
// calls alone) and exits 0, or names the failure and exits 1.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <sys/mman.h>

#include "../bench_node_session.h"
#include "dstx2.h"

namespace {

[[noreturn]] void die(const std::string &what, uint32_t status, char *message) {
    std::cerr << "bench_dstx2_stream: " << what << ": " << (message != nullptr ? message : dstx2_strerror(status))
              << '\n';
    if (message != nullptr) dstx2_free_error_string(message);
    std::exit(1);
}

void check(const char *what, uint32_t status, char *message) {
    if (status != 0) die(what, status, message);
}

struct Session : BenchNodeSession {
    explicit Session(const char *node) {
        char *message = nullptr;
        check("session", BenchNodeSession::open(node, &message), message);
    }
};

using Clock = std::chrono::steady_clock;

double since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

dstx_tag *read_tag(const Session &session, const char *path) {
    std::ifstream in(path);
    std::string ascii;
    in >> ascii;
    char *message = nullptr;
    dstx_tag *tag = nullptr;
    check("tag", dstx2_tag_create(&tag, static_cast<uint32_t>(session.tag_length), &message), message);
    check("tag text", dstx2_ascii_to_tag(ascii.data(), static_cast<uint32_t>(ascii.size()), tag, &message), message);
    return tag;
}

int store(const Session &session, const char *file, const char *tag_file) {
    char *message = nullptr;
    dstx_store *context = nullptr;
    dstx_tag *tag = nullptr;
    check("store", dstx2_store_create(session.session, 0, &context, &message), message);
    check("tag", dstx2_tag_create(&tag, static_cast<uint32_t>(session.tag_length), &message), message);
    const Clock::time_point start = Clock::now();
    check("store file", dstx2_store_file(context, file, nullptr, 0, DSTX2_FLAG_QNP, &message), message);
    const double seconds = since(start);
    check("store tag", dstx2_store_tag(context, 0, tag, &message), message);
    std::string ascii(static_cast<size_t>(session.tag_length) * 2, '0');
    check("tag text", dstx2_tag_to_ascii(tag, ascii.data(), static_cast<uint32_t>(ascii.size()), &message), message);
    std::ofstream(tag_file) << ascii << '\n';
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    std::printf("bytes %lld seconds %.3f\n", static_cast<long long>(in.tellg()), seconds);
    (void)dstx2_tag_destroy(tag, nullptr);
    (void)dstx2_store_destroy(context, 0, nullptr);
    return 0;
}

int retrieve_file(const Session &session, const char *tag_file, const char *out) {
    char *message = nullptr;
    dstx_retrieve *retrieve = nullptr;
    dstx_tag *tag = read_tag(session, tag_file);
    check("retrieve", dstx2_retrieve_create(session.session, 0, &retrieve, &message), message);
    const Clock::time_point start = Clock::now();
    check("retrieve file", dstx2_retrieve_file(retrieve, tag, nullptr, out, nullptr, 0, 0, &message), message);
    const double seconds = since(start);
    std::ifstream in(out, std::ios::binary | std::ios::ate);
    std::printf("bytes %lld seconds %.3f\n", static_cast<long long>(in.tellg()), seconds);
    (void)dstx2_retrieve_destroy(retrieve, 0, nullptr);
    (void)dstx2_tag_destroy(tag, nullptr);
    return 0;
}

int retrieve_memory(const Session &session, const char *tag_file, const char *out, uint64_t piece) {
    char *message = nullptr;
    dstx_retrieve *retrieve = nullptr;
    dstx_buffer *buffer = nullptr;
    dstx_tag *tag = read_tag(session, tag_file);
    std::FILE *file = std::fopen(out, "wb");
    if (file == nullptr) {
        std::cerr << "bench_dstx2_stream: cannot create " << out << '\n';
        return 1;
    }
    // An application's buffer for one piece, used again for the next as it would be
    // once the piece is dealt with (here: written out for the comparison, off the clock).
    void *memory = mmap(nullptr, piece, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
        std::cerr << "bench_dstx2_stream: no memory for " << piece << " bytes\n";
        return 1;
    }
    check("retrieve", dstx2_retrieve_create(session.session, 0, &retrieve, &message), message);
    check("buffer", dstx2_buffer_create(0, &buffer, &message), message);
    check("attach", dstx2_buffer_attach_memory(buffer, memory, piece, 0, &message), message);
    Clock::duration spent{};
    Clock::time_point start = Clock::now();
    check("retrieve start", dstx2_retrieve_start(retrieve, tag, 0, &message), message);
    uint64_t length = 0;
    check("length", dstx2_retrieve_get_length(retrieve, 0, &length, &message), message);
    uint64_t done = 0;
    while (done < length) {
        uint64_t got = 0;
        uint64_t remaining = 0;
        check("buffer seek", dstx2_buffer_seek(buffer, 0, 0, &message), message);
        check("retrieve buffer",
              dstx2_retrieve_buffer(retrieve, buffer, std::min(piece, length - done), 0, &got, &remaining, &message),
              message);
        if (got == 0) break;
        done += got;
        spent += Clock::now() - start;
        if (std::fwrite(memory, 1, got, file) != got) {
            std::cerr << "bench_dstx2_stream: cannot write " << out << '\n';
            return 1;
        }
        start = Clock::now();
    }
    check("retrieve finish", dstx2_retrieve_finish(retrieve, 0, &message), message);
    spent += Clock::now() - start;
    if (std::fclose(file) != 0) {
        std::cerr << "bench_dstx2_stream: cannot write " << out << '\n';
        return 1;
    }
    std::printf("bytes %llu seconds %.3f\n", static_cast<unsigned long long>(done),
                std::chrono::duration<double>(spent).count());
    (void)dstx2_buffer_destroy(buffer, 0, nullptr);
    munmap(memory, piece);
    (void)dstx2_retrieve_destroy(retrieve, 0, nullptr);
    (void)dstx2_tag_destroy(tag, nullptr);
    return 0;
}

int usage() {
    std::cerr << "usage: bench_dstx2_stream store NODE FILE TAGFILE\n"
                 "       bench_dstx2_stream file NODE TAGFILE OUT\n"
                 "       bench_dstx2_stream memory NODE TAGFILE OUT [PIECE]\n";
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 5) return usage();
    const std::string verb = argv[1];
    if (verb != "store" && verb != "file" && verb != "memory") return usage();
    if (dstx2_initialize("bench_dstx2_stream", nullptr) != 0) {
        std::cerr << "bench_dstx2_stream: the library did not initialise\n";
        return 1;
    }
    int result = 0;
    {
        Session session(argv[2]);
        if (verb == "store")
            result = store(session, argv[3], argv[4]);
        else if (verb == "file")
            result = retrieve_file(session, argv[3], argv[4]);
        else
            result = retrieve_memory(session, argv[3], argv[4],
                                     argc > 5 ? std::strtoull(argv[5], nullptr, 10) : uint64_t{20} << 20);
    }
    (void)dstx2_finalize(nullptr);
    return result;
}
