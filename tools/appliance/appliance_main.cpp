// sorvel-appliance: serves MI on ADDR:10002 over a SQLite store until SIGINT or SIGTERM.
//
//   sorvel-appliance --addr A --db FILE [--tls DIR [--tls-required]] [--user U --password P | --password-file F]
//                    [--share S] [--protocol N] [--quota BYTES] [--open-flags N] [--control FILE]
// --tls-required refuses MI clients that do not ask for TLS.
// --password-file reads the user's password from the first line of F, keeping it out
// of the process list.
// With --control, SIGHUP makes the emulator read its fault settings from FILE (see
// appliance::parse_faults).
// SIGUSR1 writes the requests served so far per message to the log (as at the end), so a
// run can be measured between two points, and then what the store holds (the lines of
// --report, each behind "sorvel-appliance: report ", ending with "sorvel-appliance: report
// end"): the database is the emulator's alone while it runs.
//   sorvel-appliance --db FILE --report
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "appliance_server.h"

namespace {

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_reload = 0;
volatile sig_atomic_t g_counts = 0;

void on_signal(int) { g_stop = 1; }
void on_hangup(int) { g_reload = 1; }
void on_usr1(int) { g_counts = 1; }

// What was asked, by message, for whoever measures a run from the log.
void print_counts(appliance::Server &server) {
    for (const auto &[id, n] : server.request_counts())
        std::fprintf(stderr, "sorvel-appliance: served %#x %llu times\n", id, static_cast<unsigned long long>(n));
    std::fflush(stderr);
}

void print_report(FILE *out, const char *prefix, const appliance::Report &r) {
    std::fprintf(out, "%sfiles %llu\n%sbytes %llu\n%sextents %llu\n%sdistinct tags %llu\n%sinput bytes %llu\n"
                 "%sunique bytes %llu\n",
                 prefix, (unsigned long long)r.files, prefix, (unsigned long long)r.bytes, prefix,
                 (unsigned long long)r.extents, prefix, (unsigned long long)r.distinct_tags, prefix,
                 (unsigned long long)r.input_bytes, prefix, (unsigned long long)r.unique_bytes);
}

// Applies the control file's fault settings.
void reload(appliance::Server &server, const std::string &control) {
    std::ifstream in(control);
    std::stringstream text;
    text << in.rdbuf();
    appliance::Faults faults;
    std::string bad;
    if (!appliance::parse_faults(text.str(), &faults, &bad)) {
        std::fprintf(stderr, "sorvel-appliance: unknown control line: %s\n", bad.c_str());
        return;
    }
    server.set_faults(faults);
}

int usage() {
    std::fprintf(stderr,
                 "usage: sorvel-appliance --addr A --db FILE [--tls DIR [--tls-required]] [--user U --password P | --password-file F] "
                 "[--share S] [--protocol N] [--quota BYTES] [--open-flags N] [--control FILE]\n"
                 "       sorvel-appliance --db FILE --report\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    appliance::Options opts;
    std::string user, password, share, control;
    bool report = false;
    for (int i = 1; i < argc; i++) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        const char *v = nullptr;
        if (arg == "--report") {
            report = true;
        } else if (arg == "--tls-required") {
            opts.tls_required = true;
        } else if ((v = value()) == nullptr) {
            return usage();
        } else if (arg == "--addr") {
            opts.addr = v;
        } else if (arg == "--db") {
            opts.db_path = v;
        } else if (arg == "--tls") {
            opts.tls_dir = v;
        } else if (arg == "--user") {
            user = v;
        } else if (arg == "--password") {
            password = v;
        } else if (arg == "--password-file") {
            std::ifstream in(v);
            if (!std::getline(in, password)) {
                std::fprintf(stderr, "sorvel-appliance: cannot read a password from %s\n", v);
                return 1;
            }
        } else if (arg == "--share") {
            share = v;
        } else if (arg == "--protocol") {
            opts.protocol = std::atoi(v);
        } else if (arg == "--quota") {
            opts.quota = std::strtoull(v, nullptr, 10);
        } else if (arg == "--control") {
            control = v;
        } else if (arg == "--open-flags") {
            opts.open_flags = uint32_t(std::strtoul(v, nullptr, 0));
        } else {
            return usage();
        }
    }
    if (opts.db_path.empty() || (opts.tls_required && opts.tls_dir.empty())) return usage();
    if (report) {
        appliance::Store store;
        if (store.open(opts.db_path) != 0) return 1;
        print_report(stdout, "", store.report());
        return 0;
    }
    if (!user.empty()) opts.users.emplace_back(user, password);
    if (!share.empty()) opts.shares.push_back(share);
    opts.keep_request_log = false;  // a long-running emulator keeps counts, not every request
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    signal(SIGHUP, on_hangup);
    signal(SIGUSR1, on_usr1);
    appliance::Server server(opts);
    if (int rc = server.start(); rc != 0) {
        std::fprintf(stderr, "sorvel-appliance: cannot serve on %s: %d\n", opts.addr.c_str(), rc);
        return 1;
    }
    while (g_stop == 0) {
        pause();
        if (g_reload != 0 && !control.empty()) {
            g_reload = 0;
            reload(server, control);
        }
        if (g_counts != 0) {
            g_counts = 0;
            print_counts(server);
            try {
                print_report(stderr, "sorvel-appliance: report ", server.report());
                std::fprintf(stderr, "sorvel-appliance: report end\n");
            } catch (const std::exception &e) {
                std::fprintf(stderr, "sorvel-appliance: no report: %s\n", e.what());
            }
            std::fflush(stderr);
        }
    }
    print_counts(server);
    return 0;
}
