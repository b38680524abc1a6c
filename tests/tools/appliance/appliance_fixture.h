// Test support: an appliance emulator on a loopback address of its own (port 10002 is fixed),
// over a database in a temporary directory.
#pragma once

#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include "XM/xcomm_test_support.h"
#include "appliance_server.h"
#include "xm.h"

namespace appliance_test {

inline constexpr const char *kUser = "backup";
inline constexpr const char *kPassword = "s3cret-pass";
inline constexpr const char *kShare = "share1";

// A loopback address no other test process picks at the same time: 127.<pid>.<n>.
inline std::string unique_loopback() {
    static std::atomic<int> n{0};
    const unsigned pid = unsigned(getpid());
    const int k = n++;
    return "127." + std::to_string(1 + pid % 250) + "." + std::to_string((pid / 250) % 250) + "." +
           std::to_string(2 + k % 250);
}

// Makes every appliance reply `ms` late and sets the client's reply time limit to one second,
// both undone at the end of the scope (which sends the replies held back at once).
struct StalledReplies {
    StalledReplies(appliance::Server &server, int ms) : server_(server) {
        const int one = 1;
        xm_set_option(XM_OPT_REPLY_TIMEOUT, &one, sizeof one);
        appliance::Faults f;
        f.slow_ms = ms;
        server_.set_faults(f);
    }
    ~StalledReplies() {
        xm_set_option(XM_OPT_REPLY_TIMEOUT, &saved_, sizeof saved_);
        server_.set_faults({});
    }
    StalledReplies(const StalledReplies &) = delete;
    StalledReplies &operator=(const StalledReplies &) = delete;

 private:
    appliance::Server &server_;
    int saved_ = xm_get_option(XM_OPT_REPLY_TIMEOUT);
};

struct Appliance {
    explicit Appliance(appliance::Options opts = {}) {
        opts.db_path = dir.path() + "/appliance.db";
        opts.users = {{kUser, kPassword}};
        opts.shares = {kShare};
        if (opts.addr == "127.0.0.1") opts.addr = unique_loopback();
        options = opts;
        restart(true);
    }
    // Stops the server (the database stays) and starts it again, on the same address when
    // `same_addr` (retrying while the old listener's address is still taken).
    void restart(bool same_addr = false) {
        server.reset();
        int attempts = 0;
        // On the same address for up to a minute; elsewhere on eight addresses.
        xmtest::wait_until(
            [&] {
                if (!same_addr) options.addr = unique_loopback();
                server = std::make_unique<appliance::Server>(options);
                rc = server->start();
                if (rc != 0) server.reset();
                return rc == 0 || (!same_addr && ++attempts >= 8);
            },
            std::chrono::seconds(60), std::chrono::milliseconds(same_addr ? 100 : 0));
    }
    void stop() { server.reset(); }

    xmtest::TempDir dir;
    appliance::Options options;
    std::unique_ptr<appliance::Server> server;
    int rc = -1;
};

}  // namespace appliance_test
