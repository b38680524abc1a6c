/*
 * Makes and frees the plain record a caller fills in before connecting; its three texts are ropes
 * from creation on, so replacing one means destroying the old rope first.
 */
#include "engine/sq_connect_info.h"

#include "base/assertion.h"
#include "memory/mem_thin.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "sq_connect_info";

sq_connect_info_t *sq_connect_info_create() {
    auto *info = static_cast<sq_connect_info_t *>(mem_alloc(sizeof(sq_connect_info_t)));
    *info = sq_connect_info_t{rope_create(""), rope_create(""), SQ_CONNECT_INFO_DEFAULT_PORT, nullptr, 0,
                              SQ_HANDLE_LOCAL, rope_create("")};
    return info;
}

void sq_connect_info_destroy(sq_connect_info_t *info) {
    TL_ASSERT(info != nullptr, "Connect info is NULL.");
    // Keeps the dereferences below from NULL should the assertion return.
    if (info == nullptr)
        return;
    rope_destroy(info->server_name);
    rope_destroy(info->host);
    rope_destroy(info->root_directory);
    mem_free(info);
}
