// Binding of the FUSE library loaded by name.
#include "fuse_library.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace fuse_library_test {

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

namespace {

// What the operations of a mounted file system saw of their FUSE context.
struct MountProbe {
    std::mutex lock;
    std::condition_variable changed;
    bool init_called = false;
    bool main_returned = false;
    int main_rc = 0;
    struct fuse_context init_ctx {};
    struct fuse_context getattr_ctx {};
    bool getattr_seen = false;
    bool destroy_called = false;
    void *destroy_arg = nullptr;
    bool destroy_had_fuse = false;
};
MountProbe *g_probe = nullptr;

void *probe_init(struct fuse_conn_info *) {
    struct fuse_context *ctx = fsp_fuse_get_context();
    std::lock_guard<std::mutex> guard(g_probe->lock);
    g_probe->init_ctx = *ctx;
    g_probe->init_called = true;
    g_probe->changed.notify_all();
    return ctx->private_data;
}

int probe_getattr(const char *path, struct stat *st) {
    std::memset(st, 0, sizeof *st);
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (std::strcmp(path, "/probe") == 0) {
        std::lock_guard<std::mutex> guard(g_probe->lock);
        g_probe->getattr_ctx = *fsp_fuse_get_context();
        g_probe->getattr_seen = true;
    }
    return -ENOENT;
}

void probe_destroy(void *private_data) {
    std::lock_guard<std::mutex> guard(g_probe->lock);
    g_probe->destroy_called = true;
    g_probe->destroy_arg = private_data;
    g_probe->destroy_had_fuse = fsp_fuse_get_context()->fuse != nullptr;
}

}  // namespace

TEST(FuseLibrary, MountedOperationsSeeTheRequestsContext) {
    ASSERT_EQ(load_error(FUSE_LIBRARY_NAME), "");
    MountProbe probe;
    g_probe = &probe;
    std::string tmpl = (std::filesystem::temp_directory_path() / "fusebindXXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    const std::string mnt = tmpl;

    // Start-up stores its state in the context outside the loop; the loop gets its own.
    int outside = 0;
    int globals = 0;
    fsp_fuse_get_context()->private_data = &outside;

    struct fuse_operations ops;
    std::memset(&ops, 0, sizeof ops);
    ops.init = probe_init;
    ops.getattr = probe_getattr;
    ops.destroy = probe_destroy;
    std::thread loop([&] {
        std::string a0 = "sorvelfs", a1 = "-f", a2 = "-s", a3 = mnt;
        char *argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};
        testing::internal::CaptureStderr();  // a refused mount explains itself there
        int rc = fsp_fuse_main_real(4, argv, &ops, sizeof ops, &globals);
        testing::internal::GetCapturedStderr();
        std::lock_guard<std::mutex> guard(probe.lock);
        probe.main_rc = rc;
        probe.main_returned = true;
        probe.changed.notify_all();
    });
    {
        std::unique_lock<std::mutex> guard(probe.lock);
        probe.changed.wait(guard, [&] { return probe.init_called || probe.main_returned; });
    }
    if (!probe.init_called) {
        loop.join();
        std::filesystem::remove(mnt);
        g_probe = nullptr;
        GTEST_SKIP() << "FUSE cannot mount here";
    }

    struct stat st;
    EXPECT_EQ(stat((mnt + "/probe").c_str(), &st), -1);
    EXPECT_EQ(errno, ENOENT);
    // A thread that serves no request still gets the process-wide context.
    EXPECT_EQ(fsp_fuse_get_context()->fuse, nullptr);
    EXPECT_EQ(fsp_fuse_get_context()->private_data, &outside);

    std::string unmount = "fusermount -u " + mnt + " 2>/dev/null";
    ASSERT_EQ(std::system(unmount.c_str()), 0);
    loop.join();
    std::filesystem::remove(mnt);
    g_probe = nullptr;

    EXPECT_EQ(probe.main_rc, 0);
    EXPECT_NE(probe.init_ctx.fuse, nullptr);
    EXPECT_EQ(probe.init_ctx.private_data, &globals);
    ASSERT_TRUE(probe.getattr_seen);
    EXPECT_NE(probe.getattr_ctx.fuse, nullptr);
    EXPECT_EQ(probe.getattr_ctx.private_data, &globals);
    EXPECT_EQ(probe.getattr_ctx.uid, getuid());  // the process whose request is served
    EXPECT_EQ(probe.getattr_ctx.gid, getgid());
    EXPECT_EQ(probe.getattr_ctx.pid, getpid());
    EXPECT_TRUE(probe.destroy_called);
    EXPECT_EQ(probe.destroy_arg, &globals);
    EXPECT_TRUE(probe.destroy_had_fuse);
    // After the loop the process-wide context answers again.
    EXPECT_EQ(fsp_fuse_get_context()->fuse, nullptr);
    EXPECT_EQ(fsp_fuse_get_context()->private_data, &outside);
}

}  // namespace fuse_library_test
