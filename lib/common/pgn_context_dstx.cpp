// The storage interface's real lifecycle calls. Kept apart so that only programs that start the
// interface link its library.
#include "dstx2.h"
#include "pgn_context.h"

namespace pgn {

const StorageApi &dstx_storage_api() {
    static const StorageApi api{dstx2_initialize, dstx2_finalize, dstx2_get_version_string,
                                dstx2_free_error_string, dstx2_strerror};
    return api;
}

}  // namespace pgn
