// Test helper: holds a message text returned by an export and frees it.
#pragma once

#include <string>

#include "dstx2.h"

namespace dstx_test {

struct message_t {
    char *text = nullptr;
    ~message_t() { reset(); }
    void reset() {
        if (text != nullptr) dstx2_free_error_string(text);
        text = nullptr;
    }
    // Where the next call writes its text, the previous one freed first.
    char **out() {
        reset();
        return &text;
    }
    std::string str() const { return text != nullptr ? text : "<null>"; }
    // The text, then frees it for the next call.
    std::string take() {
        std::string out = str();
        reset();
        return out;
    }
};

}  // namespace dstx_test
