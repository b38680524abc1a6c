// Binding of the FUSE 2 library, loaded by name.
#include "fuse_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

namespace {

using opt_parse_fn = int (*)(struct fuse_args *, void *, const struct fuse_opt *, fuse_opt_proc_t);
using opt_add_arg_fn = int (*)(struct fuse_args *, const char *);
using get_context_fn = struct fuse_context *(*)();
using main_real_fn = int (*)(int, char **, const struct fuse_operations *, size_t, void *);

// The binding: written by the load at start-up, read by every thread afterwards.
std::atomic<opt_parse_fn> g_opt_parse{nullptr};
std::atomic<opt_add_arg_fn> g_opt_add_arg{nullptr};
std::atomic<get_context_fn> g_get_context{nullptr};
std::atomic<main_real_fn> g_main_real{nullptr};
std::mutex g_load_lock;

// libfuse keeps the contexts under a thread key that exists only while the file system does
// (created in fuse_new, deleted at the end of fuse_destroy, both inside fuse_main_real);
// asking without it reads a key that is not libfuse's. The key certainly exists from the
// init operation to the end of the destroy operation, so the bound versions of those two
// open and close the window in which libfuse is asked. Outside it the daemon gets this
// process-wide context instead.
std::atomic<bool> g_in_main{false};
struct fuse_context g_outside_context{};
std::once_flag g_outside_once;

// The caller's own init and destroy operations, called by the bound versions.
using init_fn = void *(*)(struct fuse_conn_info *);
using destroy_fn = void (*)(void *);
std::atomic<init_fn> g_user_init{nullptr};
std::atomic<destroy_fn> g_user_destroy{nullptr};

void *bound_init(struct fuse_conn_info *conn) {
    g_in_main = true;
    if (init_fn init = g_user_init.load(); init != nullptr) return init(conn);
    // Without an init of its own the file system keeps the private data it was given.
    return g_get_context.load()()->private_data;
}

void bound_destroy(void *private_data) {
    if (destroy_fn destroy = g_user_destroy.load(); destroy != nullptr) destroy(private_data);
    g_in_main = false;
}

template <typename Fn>
Fn bind(void *handle, const char *library, const char *symbol) {
    void *p = dlsym(handle, symbol);
    if (p == nullptr) {
        throw std::runtime_error(std::string("Cannot find ") + symbol + " in the FUSE library " +
                                 library);
    }
    return reinterpret_cast<Fn>(p);
}

}  // namespace

void fuse_library_load(const char *name) {
    std::lock_guard<std::mutex> guard(g_load_lock);
    void *handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        throw std::runtime_error(std::string("Cannot find the FUSE library ") + name);
    }
    try {
        auto opt_parse = bind<opt_parse_fn>(handle, name, "fuse_opt_parse");
        auto opt_add_arg = bind<opt_add_arg_fn>(handle, name, "fuse_opt_add_arg");
        auto get_context = bind<get_context_fn>(handle, name, "fuse_get_context");
        auto main_real = bind<main_real_fn>(handle, name, "fuse_main_real");
        g_opt_parse = opt_parse;
        g_opt_add_arg = opt_add_arg;
        g_get_context = get_context;
        g_main_real = main_real;
    } catch (...) {
        dlclose(handle);
        throw;
    }
    // The handle stays open for the life of the process: the bound functions live in it.
}

bool fuse_library_loaded() { return g_main_real.load() != nullptr; }

int fsp_fuse_opt_parse(struct fuse_args *args, void *data, const struct fuse_opt opts[],
                       fuse_opt_proc_t proc) {
    opt_parse_fn fn = g_opt_parse.load();
    return fn != nullptr ? fn(args, data, opts, proc) : -1;
}

int fsp_fuse_opt_add_arg(struct fuse_args *args, const char *arg) {
    opt_add_arg_fn fn = g_opt_add_arg.load();
    return fn != nullptr ? fn(args, arg) : -1;
}

struct fuse_context *fsp_fuse_get_context() {
    get_context_fn fn = g_get_context.load();
    if (fn != nullptr && g_in_main.load()) {
        if (struct fuse_context *ctx = fn(); ctx != nullptr && ctx->fuse != nullptr) return ctx;
    }
    std::call_once(g_outside_once, [] {
        g_outside_context.uid = getuid();
        g_outside_context.gid = getgid();
        g_outside_context.pid = getpid();
    });
    return &g_outside_context;
}

int fsp_fuse_main_real(int argc, char *argv[], const struct fuse_operations *op, size_t op_size,
                       void *private_data) {
    main_real_fn fn = g_main_real.load();
    if (fn == nullptr) return 1;
    constexpr size_t kWrapped = offsetof(struct fuse_operations, destroy) + sizeof(void *);
    if (op == nullptr || op_size < kWrapped || op_size > sizeof(struct fuse_operations)) {
        return fn(argc, argv, op, op_size, private_data);  // the outside context serves throughout
    }
    struct fuse_operations bound{};
    std::memcpy(&bound, op, op_size);
    g_user_init = bound.init;
    g_user_destroy = bound.destroy;
    bound.init = bound_init;
    bound.destroy = bound_destroy;
    int rc = fn(argc, argv, &bound, op_size, private_data);
    g_in_main = false;
    return rc;
}
