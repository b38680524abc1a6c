// Binding of the FUSE library loaded by name.
#include "fuse_library.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace {

std::string load_error(const char *name) {
    try {
        fuse_library_load(name);
    } catch (const std::runtime_error &e) {
        return e.what();
    }
    return "";
}

// The library allocated the vector with malloc (the binding does not include its free call).
void free_args(struct fuse_args *args) {
    for (int i = 0; i < args->argc; ++i) free(args->argv[i]);
    free(args->argv);
    *args = FUSE_ARGS_INIT(0, nullptr);
}

struct Options {
    char *credentials = nullptr;
};

const struct fuse_opt kOptions[] = {
    {"credentials=%s", offsetof(Options, credentials), 0},
    FUSE_OPT_END,
};

}  // namespace

TEST(FuseLibrary, MissingLibraryIsNamed) {
    EXPECT_EQ(load_error("libfuse-not-installed.so.2"),
              "Cannot find the FUSE library libfuse-not-installed.so.2");
    if (fuse_library_loaded()) GTEST_SKIP() << "an earlier test of this process bound the library";
    // Without a binding the calls fail cleanly.
    struct fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    EXPECT_NE(fsp_fuse_opt_add_arg(&args, "x"), 0);
    EXPECT_NE(fsp_fuse_opt_parse(&args, nullptr, kOptions, nullptr), 0);
    EXPECT_EQ(fsp_fuse_main_real(0, nullptr, nullptr, 0, nullptr), 1);
    EXPECT_NE(fsp_fuse_get_context(), nullptr);
}

TEST(FuseLibrary, LibraryWithoutTheFunctionsIsRefused) {
    bool before = fuse_library_loaded();
    EXPECT_EQ(load_error("libm.so.6"), "Cannot find fuse_opt_parse in the FUSE library libm.so.6");
    EXPECT_EQ(fuse_library_loaded(), before);  // an earlier binding stays
}

TEST(FuseLibrary, RealLibraryBindsItsFunctions) {
    ASSERT_EQ(load_error(FUSE_LIBRARY_NAME), "");
    EXPECT_TRUE(fuse_library_loaded());

    // Option appending and parsing go through the library.
    struct fuse_args args = FUSE_ARGS_INIT(0, nullptr);
    ASSERT_EQ(fsp_fuse_opt_add_arg(&args, "sorvelfs"), 0);
    ASSERT_EQ(fsp_fuse_opt_add_arg(&args, "-o"), 0);
    ASSERT_EQ(fsp_fuse_opt_add_arg(&args, "credentials=/tmp/creds,big_writes"), 0);
    ASSERT_EQ(fsp_fuse_opt_add_arg(&args, "host:share"), 0);
    ASSERT_EQ(args.argc, 4);
    Options opts;
    ASSERT_EQ(fsp_fuse_opt_parse(&args, &opts, kOptions, nullptr), 0);
    ASSERT_NE(opts.credentials, nullptr);
    EXPECT_STREQ(opts.credentials, "/tmp/creds");
    // The options it consumed are gone; the rest is kept for the main loop.
    ASSERT_EQ(args.argc, 4);
    EXPECT_STREQ(args.argv[1], "-o");
    EXPECT_STREQ(args.argv[2], "big_writes");
    EXPECT_STREQ(args.argv[3], "host:share");
    free(opts.credentials);
    free_args(&args);

    // Loading again keeps a working binding; a failing load leaves it in place.
    EXPECT_EQ(load_error(FUSE_LIBRARY_NAME), "");
    EXPECT_NE(load_error("libfuse-not-installed.so.2"), "");
    EXPECT_TRUE(fuse_library_loaded());
    struct fuse_args more = FUSE_ARGS_INIT(0, nullptr);
    EXPECT_EQ(fsp_fuse_opt_add_arg(&more, "x"), 0);
    free_args(&more);
}

TEST(FuseLibrary, ContextOutsideTheMainLoop) {
    ASSERT_EQ(load_error(FUSE_LIBRARY_NAME), "");
    struct fuse_context *ctx = fsp_fuse_get_context();
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->uid, getuid());
    EXPECT_EQ(ctx->gid, getgid());
    EXPECT_EQ(ctx->pid, getpid());
    // Start-up stores its global state here before the mount.
    int globals = 0;
    ctx->private_data = &globals;
    EXPECT_EQ(fsp_fuse_get_context()->private_data, &globals);
    ctx->private_data = nullptr;
}

TEST(FuseLibrary, MainLoopWithoutMountPointFails) {
    ASSERT_EQ(load_error(FUSE_LIBRARY_NAME), "");
    char prog[] = "sorvelfs";
    char *argv[] = {prog, nullptr};
    struct fuse_operations ops;
    std::memset(&ops, 0, sizeof ops);
    // The library refuses before mounting anything and the call returns its failure.
    testing::internal::CaptureStderr();
    int rc = fsp_fuse_main_real(1, argv, &ops, sizeof ops, nullptr);
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(rc, 0);
    EXPECT_NE(out.find("mount"), std::string::npos) << out;
    // Back outside the loop, the process-wide context answers again.
    EXPECT_EQ(fsp_fuse_get_context()->pid, getpid());
}
