// Once per program, for the benchmarks that talk to a storage server: the runtime, the
// engine's parameters and the socket layer.
#pragma once

#include "base/progparam.h"
#include "bench_support.h"
#include "engine/sq_param.h"
#include "net/tl_secure_socket.h"

inline void tl_bench_set_up_network() {
    [[maybe_unused]] static const bool done = [] {
        tl_bench_set_up();
        progparam_t block;
        sq_param_fill(&block);
        progparam_apply(&block);
        (void)tl_secure_socket_initialise();
        return true;
    }();
}
