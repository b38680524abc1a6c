// storage_server: serves the virtual servers of a server configuration.
//
//   storage_server -c CONFIG [--create [--settings FILE]]
//                                          serve until SIGINT (soft) or SIGTERM (hard)
//   storage_server -c CONFIG --stop [--hard]
//
// Once listening it prints "Listening on ADDRESS port PORT" on standard output (with
// "Port 0" the system's choice). --create first makes an empty store in each
// SQRootDir that holds none, with the settings of FILE (a settings text block) when
// given; a store is never created at open. --stop sends the
// running instance named by the configuration's PID file a soft (or hard)
// termination and waits until it has gone. Instances with their own listen address,
// PID file and store directories run side by side.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "base/errstack.h"
#include "base/miscsys.h"
#include "base/progparam.h"
#include "base/tellumarlib.h"
#include "engine/sq_config.h"
#include "engine/sq_param.h"
#include "engine/sq_server.h"
#include "engine/sq_strathom.h"
#include "platform/plat_file.h"
#include "engine/sq_strathom_registry.h"
#include "engine/sq_strathom_store.h"
#include "files/o_stream.h"
#include "handle/sq_handle.h"
#include "log/log.h"
#include "net/server.h"
#include "platform/plat_file_fault.h"
#include "platform/plat_memory.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_text.h"
#include "text/linemac.h"
#include "text/rope.h"
#include "threads/tl_deferred_sync.h"

namespace {

// The heap of a server whose connection threads come and go: a few arenas, and blocks
// the size of transfer buffers mapped alone, so that memory freed after a load goes
// back to the system instead of growing with every round of new data.
constexpr unsigned kHeapArenas = 8;
constexpr size_t kHeapMappedFrom = 1u << 20;

int usage() {
    std::fprintf(stderr,
                 "usage: storage_server -c CONFIG [--create [--settings FILE]]\n"
                 "       storage_server -c CONFIG --stop [--hard]\n");
    return 2;
}

int fail(const char *what, errstack_t *error) {
    char text[ES_TEXT_SIZE];
    uwide length = 0;
    es_format(error, text, sizeof text, &length, ES_STYLE_ONE_LINE);
    std::fprintf(stderr, "storage_server: %s: %s\n", what, text);
    es_destroy(error);
    return 1;
}

// An o_stream on standard error for start-up messages and the server log.
void write_stderr(void *, const void *data, uint64_t length) {
    (void)!::write(2, data, static_cast<size_t>(length));
}

// Makes an empty store in each SQRootDir that lacks one, with the settings of
// `settings_path` (NULL: the defaults).
errstack_t *create_stores(sq_config *config, const char *settings_path, log_t *log) {
    sq_settings *settings = nullptr;
    if (settings_path != nullptr) {
        settings = sq_settings_create();
        if (errstack_t *error = sq_settings_load_text_file(settings, settings_path)) {
            sq_settings_destroy(settings);
            es_push(error, "Error reading the settings file \"%s\".", settings_path);
            return error;
        }
    }
    errstack_t *error = nullptr;
    for (sq_virtual_server *server = config->servers; server != nullptr; server = server->next) {
        if (server->sqrootdir == nullptr)
            continue;
        const std::string root = rope_get_string(server->sqrootdir);
        rope_t *existing = sq_strathom_settings_path(root.c_str());
        const bool present = std::filesystem::exists(rope_get_string(existing));
        rope_destroy(existing);
        if (present)
            continue;
        error = sq_strathom_create_store(root.c_str(), settings, log);
        if (error != nullptr) {
            es_push(error, "Error creating the store of virtual server \"%s\".", rope_get_string(server->id));
            break;
        }
        std::printf("Created the store at %s\n", root.c_str());
    }
    if (settings != nullptr)
        sq_settings_destroy(settings);
    return error;
}

int stop(sq_config *config, bool hard) {
    if (config->pid_file == nullptr || !sq_config_is_not_none(rope_get_string(config->pid_file))) {
        std::fprintf(stderr, "storage_server: the configuration names no PID file.\n");
        return 1;
    }
    o_stream_t *out = o_stream_create();
    os_att(out, nullptr, write_stderr, nullptr);
    uint32_t problems = 0;
    server_stop_pid(out, &problems, rope_get_string(config->pid_file), "storage server", hard ? 'Y' : '8');
    o_stream_destroy(out);
    return problems == 0 ? 0 : 1;
}

int serve(sq_config *config, const char *config_path) {
    o_stream_t *err = o_stream_create();
    os_att(err, nullptr, write_stderr, nullptr);
    sq_handle_set_local_engine(sq_server_store_engine());
    const bool monitored = ms_termination_monitor_start();
    sq_server_t *server = nullptr;
    errstack_t *error = sq_server_create(err, nullptr, err, config, &server);
    if (error == nullptr)
        (void)sq_server_warn_config(server, config, config_path);
    if (error == nullptr) {
        errstack_t *served = nullptr;
        std::atomic<bool> done{false};
        std::thread runner([&] {
            served = sq_server_serve(server);
            done = true;
        });
        while (!done && sq_server_get_port(server) == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (const uint16_t port = sq_server_get_port(server); port != 0) {
            const char *address = config->listen_ip != nullptr ? rope_get_string(config->listen_ip) : "*";
            std::printf("Listening on %s port %u\n", address, port);
            std::fflush(stdout);
        }
        runner.join();
        error = served;
    }
    sq_server_destroy(server);
    if (monitored)
        ms_termination_monitor_stop();
    sq_handle_set_local_engine(nullptr);
    o_stream_destroy(err);
    return error == nullptr ? 0 : fail("the server stopped", error);
}

}  // namespace

int main(int argc, char **argv) {
    const char *config_path = nullptr, *settings_path = nullptr;
    bool create = false, stopping = false, hard = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-c") == 0 && i + 1 < argc)
            config_path = argv[++i];
        else if (std::strcmp(argv[i], "--create") == 0)
            create = true;
        else if (std::strcmp(argv[i], "--settings") == 0 && i + 1 < argc)
            settings_path = argv[++i];
        else if (std::strcmp(argv[i], "--stop") == 0)
            stopping = true;
        else if (std::strcmp(argv[i], "--hard") == 0)
            hard = true;
        else
            return usage();
    }
    if (config_path == nullptr || (hard && !stopping) || (create && stopping) ||
        (settings_path != nullptr && !create))
        return usage();
    // Fault rules of the test suites (TL_FAULTS, TL_FAULTS_FILE); none without them.
    if (!plat_file_fault_load_environment())
        return 2;
    // A commit's data-file syncs overlap the clients' next requests.
    tl_deferred_sync_use_thread(true);
    // The stores hold the bytes of every client and the log their names: whatever
    // the mask the server is started with, what it creates is private.
    plat_file_create_private();
    (void)plat_heap_limit_retention(kHeapArenas, kHeapMappedFrom);
    progparam_t block;
    sq_param_fill(&block);
    progparam_apply(&block);
    if (!tellumarlib_initialise()) {
        std::fprintf(stderr, "storage_server: unable to start the library.\n");
        return 1;
    }
    int status = 0;
    if (errstack_t *error = sq_library_initialise()) {
        status = fail("unable to start the engine", error);
    } else {
        linemac_t *macros = lm_create();
        sq_config *config = nullptr;
        if (errstack_t *error = sq_config_load(config_path, macros, &config)) {
            status = fail("unable to load the configuration", error);
        } else {
            if (stopping) {
                status = stop(config, hard);
            } else {
                log_t *log = log_create(nullptr, "storage_server", nullptr);
                errstack_t *error = create ? create_stores(config, settings_path, log) : nullptr;
                log_destroy(log);
                status = error != nullptr ? fail("--create", error) : serve(config, config_path);
            }
            sq_config_destroy(config);
        }
        lm_destroy(macros);
        sq_library_finalise();
    }
    // The stores are closed: the sync threads have nothing left and are joined.
    tl_deferred_sync_use_thread(false);
    tellumarlib_finalise();
    return status;
}
