// The daemon's start-up.
#include "sorvelfsd.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "fuse_library.h"
#include "pgn_password.h"
#include "pgnconfig.h"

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
        sfs_decrypt_passwords(&options);
        // The mount itself comes with the FUSE operations and the storage IO path.
        throw std::runtime_error("mounting is not available in this build");
    } catch (const std::runtime_error &e) {
        return sfs_report_startup_failure(e.what());
    }
}
