// libFuzzer target over the arguments the "WriteFile" and "StoreParsedTag" server
// halves take from their peer. The input is cut into four channel contents by its
// first three bytes (lengths modulo what is left). For WriteFile they are the path
// and the three parameter channels: a path accepted must be relative, without NUL
// byte and without ".." component; parameters accepted must give a block size from 1
// to the 64 MiB limit. For StoreParsedTag they are the tag, the count and the
// accept-corrupt word against tag widths of 16, 20 and 32 bytes: a request accepted
// has exactly a 4-byte count and a tag of the width.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "trans/sq_trans_store_parsed.h"
#include "trans/sq_trans_write_file.h"
#include "fuzz_support.h"

namespace {

bool has_parent_component(const std::string &path) {
    const std::string marked = "/" + path + "/";
    return marked.find("/../") != std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 3)
        return 0;
    const std::string input(reinterpret_cast<const char *>(data) + 3, size - 3);
    size_t at = 0;
    std::string parts[4];
    for (int i = 0; i < 3; ++i) {
        const size_t left = input.size() - at;
        const size_t length = left == 0 ? 0 : data[i] % (left + 1);
        parts[i] = input.substr(at, length);
        at += length;
    }
    parts[3] = input.substr(at);

    if (sq_trans_write_file_path_acceptable(parts[0])) {
        require(!parts[0].empty() && parts[0][0] != '/');
        require(parts[0].find('\0') == std::string::npos);
        require(!has_parent_component(parts[0]));
    }
    sq_write_file_received_t received{};
    const char *why = nullptr;
    if (sq_trans_write_file_parse_parameters(parts[1], parts[2], parts[3], &received, &why)) {
        require(received.block_size != 0 && received.block_size <= SQ_WRITE_FILE_BLOCK_SIZE_MAX);
        require(parts[2] == "Yes" || parts[2] == "No");
    } else {
        require(why != nullptr);
    }
    for (uint64_t width : {16u, 20u, 32u}) {
        sq_store_parsed_tag_request_t request{};
        if (sq_trans_store_parsed_tag_parse(parts[0], parts[1], parts[2], width, &request) == nullptr) {
            require(parts[0].size() == width && parts[1].size() == 4);
            require(request.accept_corrupt == (parts[2] == "Yes"));
        }
    }
    return 0;
}
