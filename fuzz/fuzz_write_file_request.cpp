// libFuzzer target over the arguments a "WriteFile" server half takes from its peer:
// the path and the three parameter channels. The input is cut into the four channel
// contents by its first three bytes (lengths modulo what is left). A path accepted
// must be relative, without NUL byte and without ".." component; parameters accepted
// must give a block size from 1 to the 64 MiB limit.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "trans/sq_trans_write_file.h"

namespace {

void require(bool condition) {
    if (!condition)
        std::abort();
}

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
    return 0;
}
