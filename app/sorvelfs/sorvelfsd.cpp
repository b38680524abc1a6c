// The daemon's start-up.
#include "sorvelfsd.h"

#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "com_util.h"
#include "fuse_library.h"
#include "log.h"
#include "pgn_file.h"
#include "pgn_password.h"
#include "pgnconfig.h"
#include "pgndstx.h"
#include "pgnracache.h"
#include "sfs_globals.h"
#include "sfs_operations.h"

namespace {

// The argument vector the option parser rewrote (allocated by the FUSE library).
class FuseArgs {
 public:
    FuseArgs(int argc, char *argv[]) : args(FUSE_ARGS_INIT(argc, argv)) {}
    ~FuseArgs() {
        if (!args.allocated) return;
        for (int i = 0; i < args.argc; i++) std::free(args.argv[i]);
        std::free(args.argv);
    }
    FuseArgs(const FuseArgs &) = delete;
    FuseArgs &operator=(const FuseArgs &) = delete;
    struct fuse_args args;
};

// The daemon's threads come and go with the files opened: a few arenas hold what they free.
// An operator's own malloc settings in the environment win.
void limit_heap_retention() {
    for (const char *name : {"MALLOC_ARENA_MAX", "MALLOC_MMAP_THRESHOLD_"})
        if (std::getenv(name) != nullptr) return;
    if (const char *t = std::getenv("GLIBC_TUNABLES"); t != nullptr && std::strstr(t, "glibc.malloc.") != nullptr)
        return;
    mallopt(M_ARENA_MAX, 8);
}

// The daemon's global state in the FUSE context for as long as it lives.
class GlobalsInContext {
 public:
    explicit GlobalsInContext(sfs::Globals *globals) { fsp_fuse_get_context()->private_data = globals; }
    ~GlobalsInContext() { fsp_fuse_get_context()->private_data = nullptr; }
    GlobalsInContext(const GlobalsInContext &) = delete;
    GlobalsInContext &operator=(const GlobalsInContext &) = delete;
};

}  // namespace

int sfs_report_startup_failure(const char *text) {
    std::printf("Failed to initialize %s: %s\n", SFS_PRODUCT_NAME, text);
    std::fflush(stdout);
    return 1;
}

void sfs_decrypt_passwords(sfs_options *o) {
    const std::string &key_file = pgn_settings().password_key_file;
    pgn_decrypt_password_in_place(o->password, key_file);
    pgn_decrypt_password_in_place(o->storage_password, key_file);
}

int sfs_main(int argc, char *argv[]) {
    try {
        fuse_library_load();
        pgn_logging_scope logging;  // closes the log also when its set-up fails half-way
        pgn_start_logging();
        FuseArgs fuse(argc, argv);
        sfs_options options;
        sfs_build_fuse_args(&fuse.args, &options);
        // The daemon answers names and attributes from what it kept for as long as the kernel
        // keeps them.
        if (const int ms = pgn_settings().attribute_timeout_ms; ms >= 0) pgn::set_attributes_kept_ms(ms);
        sfs_decrypt_passwords(&options);
        pgndstx_set_storage_password(options.storage_password);
        auto globals = std::make_unique<sfs::Globals>(options.host, options.share, options.username,
                                                      options.password, options.use_tls, options.tls_directory);
        PGN_LOG(PGN_LOG_INFO, "SorvelFS %s.\n", sfs_version_string());
        if (options.password_stdout) {
            std::fputs("OK\n", stdout);
            std::fflush(stdout);
        }
        // Code that runs before the mount reaches the global state as the operations do, until
        // start-up fails or the mount ends.
        const GlobalsInContext in_context(globals.get());
        struct stat root {};
        if (const int rc = pgn::stat(*globals, "/", &root); rc != 0) {
            throw std::runtime_error(com_format("Authenticated to server %s but could not access share %s: %s.",
                                                options.host.c_str(), options.share.c_str(), pgn_error_text(rc)));
        }
        // Without TLS a file's bytes reach the storage server only under its password: a mount
        // without one would list names and refuse every file with "Permission denied".
        if (options.storage_password.empty() && !options.use_tls && pgn_settings().storage_builtin_passwords == 0)
            throw std::runtime_error("no storage password: set storage_password in the credentials file.");
        sfs_sweep_unlinked_files();
        // Opens reuse the storage connections of earlier closes; the context ends them.
        pgndstx_set_connection_reuse(uint32_t(std::max(0, pgn_settings().storage_connection_pool)));
        if (const int mb = pgn_settings().cache_memory_limit_mb; mb > 0) pgnracache_set_memory_limit(uint64_t(mb) << 20);
        limit_heap_retention();
        const struct fuse_operations &operations = sfs_operations();
        return fsp_fuse_main_real(fuse.args.argc, fuse.args.argv, &operations, sizeof operations, globals.get());
    } catch (const std::runtime_error &e) {
        return sfs_report_startup_failure(e.what());
    }
}
