// Binding of the FUSE layer (libfuse 2, high-level interface, API version 26). The
// library is loaded by name at start-up and its four functions that the daemon calls are
// bound then; the program itself does not link it.
#pragma once

#ifndef FUSE_USE_VERSION
#define FUSE_USE_VERSION 26
#endif
#include <fuse.h>
#include <fuse_opt.h>

#include <cstddef>

inline constexpr const char *FUSE_LIBRARY_NAME = "libfuse.so.2";

// Loads the FUSE library `name` and binds fuse_opt_parse, fuse_opt_add_arg,
// fuse_get_context and fuse_main_real. Throws std::runtime_error ("Cannot find the FUSE
// library libfuse.so.2", or which function is missing) and keeps earlier bindings when it
// fails. Call at start-up, before any other thread uses the binding.
void fuse_library_load(const char *name = FUSE_LIBRARY_NAME);

// True once a library has been bound.
bool fuse_library_loaded();

// fuse_opt_parse: parses args with the option table; non-zero on failure (-1 when the
// library is not loaded).
int fsp_fuse_opt_parse(struct fuse_args *args, void *data, const struct fuse_opt opts[],
                       fuse_opt_proc_t proc);

// fuse_opt_add_arg: appends one argument; non-zero on failure (-1 when not loaded).
int fsp_fuse_opt_add_arg(struct fuse_args *args, const char *arg);

// The calling thread's FUSE context while it serves a FUSE request (from the file system's
// init operation to its destroy operation). Otherwise (before the mount, after it, on a
// thread that serves no request, or when not loaded) a process-wide context is returned,
// with the process's uid, gid and pid, whose private_data the caller may set: this is
// where start-up stores the global state before the mount. Never null.
struct fuse_context *fsp_fuse_get_context();

// fuse_main_real: mounts, runs the FUSE main loop until unmounted and returns its result;
// 1 when the library is not loaded. The table's init and destroy operations are called
// through the binding (which tracks when libfuse has contexts). Called once, from the main
// thread.
int fsp_fuse_main_real(int argc, char *argv[], const struct fuse_operations *op, size_t op_size,
                       void *private_data);
