// Log lines captured through a log's callback, for tests that check what a module
// logged. Thread-safe: modules may log from their worker threads.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "log/log.h"

namespace tl_test {

struct CapturedLog {
    std::mutex mutex;
    std::vector<std::pair<log_level, std::string>> lines;

    // Installs the capture on `log`.
    void attach(log_t *log) { log_set_callback(log, &CapturedLog::callback, this); }

    // A line of `level` that is exactly `text`.
    bool has(log_level level, const std::string &text) {
        std::lock_guard<std::mutex> hold(mutex);
        for (const auto &[l, t] : lines)
            if (l == level && t == text)
                return true;
        return false;
    }
    // Lines of `level` starting with `prefix`.
    size_t count(log_level level, const std::string &prefix) {
        std::lock_guard<std::mutex> hold(mutex);
        size_t n = 0;
        for (const auto &[l, t] : lines)
            if (l == level && t.compare(0, prefix.size(), prefix) == 0)
                ++n;
        return n;
    }
    // A line of any level holding `text`.
    bool contains(const std::string &text) {
        std::lock_guard<std::mutex> hold(mutex);
        for (const auto &line : lines)
            if (line.second.find(text) != std::string::npos)
                return true;
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> hold(mutex);
        lines.clear();
    }

private:
    static void callback(void *context, log_level level, const char *, const char *, const char *, const char *, int,
                         const char *message) {
        auto *captured = static_cast<CapturedLog *>(context);
        std::lock_guard<std::mutex> hold(captured->mutex);
        captured->lines.emplace_back(level, message);
    }
};

}  // namespace tl_test
