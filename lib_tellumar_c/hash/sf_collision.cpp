/*
 * Feeds data through the ordinary MD5 context and blanks most of the digest only at retrieval. The
 * initializer and block routine are the ones from the MD5 module, so the difference lies in
 * collision_retrieve alone, and the answer table is cut to match it.
 */
#include "hash/sf_collision.h"

#include <cstring>

#include "base/assertion.h"
#include "hash/sf_md5.h"

static constexpr const char *AS_MODULE = "sf_collision";

namespace {

void collision_retrieve(const void *state, uint8_t *digest) {
    // Writes the full digest first, so the caller's buffer must hold all 16 bytes although only
    // two keep their value. Clearing has to come after this call, which would overwrite the zeros.
    sf_md5_signature_final(state, digest);
    // Bytes 0 and 1 stay and the 14 after them become zero: test 11 gives 90 01 and then zeros.
    memset(digest + 2, 0, SF_MD5_DIGEST_SIZE - 2);
}

// The md5 answers' first four digits followed by 28 zeros.
const char *collision_answer(uint64_t test) {
    switch (test) {
    case 0: return "D41D0000000000000000000000000000";
    case 1: return "C4CA0000000000000000000000000000";
    case 2: return "C20A0000000000000000000000000000";
    case 3: return "202C0000000000000000000000000000";
    case 4: return "81DC0000000000000000000000000000";
    case 5: return "827C0000000000000000000000000000";
    case 6: return "E10A0000000000000000000000000000";
    case 7: return "FCEA0000000000000000000000000000";
    case 8: return "25D50000000000000000000000000000";
    case 9: return "25F90000000000000000000000000000";
    case 10: return "0CC10000000000000000000000000000";
    case 11: return "90010000000000000000000000000000";
    case 12: return "C3FC0000000000000000000000000000";
    case 13: return "F96B0000000000000000000000000000";
    case 14: return "82150000000000000000000000000000";
    case 15: return "D1740000000000000000000000000000";
    case 16: return "57ED0000000000000000000000000000";
    case 100: return "55EB0000000000000000000000000000";
    case 101: return "77070000000000000000000000000000";
    default:
        TL_FAIL("Unknown standard test %llu.", static_cast<unsigned long long>(test));
        return nullptr;
    }
}

// The state size must stay that of the MD5 context, because the borrowed routines work directly on
// the caller's state.
constexpr sg_descriptor kRow = {
    SG_DESCRIPTOR_MAGIC1,
    SF_MD5_DIGEST_SIZE,
    sizeof(sf_md5_context_t),
    "collision",
    "collision: Collision Prone Test Hash.",
    sf_md5_signature_init,
    nullptr,
    sf_md5_signature_update,
    collision_retrieve,
    collision_answer,
    nullptr,
    nullptr,
    SG_DESCRIPTOR_MAGIC2,
};

}  // namespace

const sg_descriptor *sf_collision_descriptor() { return &kRow; }
