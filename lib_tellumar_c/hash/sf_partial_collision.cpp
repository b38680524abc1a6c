/*
 * Computes an ordinary MD5 and alters the finished digest. Setup and feeding go straight to the
 * md5 slots on an MD5 context; the retrieval takes the true digest and then flattens its front.
 * The difference from plain MD5 is thus confined to the retrieval and the answer table, which must
 * change together.
 */
#include "hash/sf_partial_collision.h"

#include <cstring>

#include "base/assertion.h"
#include "hash/sf_md5.h"

static constexpr const char *AS_MODULE = "sf_partial_collision";

namespace {

void partial_collision_retrieve(const void *state, uint8_t *digest) {
    sf_md5_signature_final(state, digest);
    // Byte 8 itself stays, as do bytes 9 to 15, so eight bytes still vary. For empty input MD5
    // gives D41D8CD98F00B204E9800998ECF8427E; byte 8 is E9, which yields the answer of test 0.
    memset(digest, digest[8], 8);
}

// The md5 answers with their first 16 digits replaced by eight copies of digits 17
// and 18.
const char *partial_collision_answer(uint64_t test) {
    switch (test) {
    case 0: return "E9E9E9E9E9E9E9E9E9800998ECF8427E";
    case 1: return "0D0D0D0D0D0D0D0D0DCC509A6F75849B";
    case 2: return "AAAAAAAAAAAAAAAAAA27A0C99BFF6710";
    case 3: return "9696969696969696964B07152D234B70";
    case 4: return "00000000000000000036DBD8313ED055";
    case 5: return "4C4C4C4C4C4C4C4C4C34A16891F84E7B";
    case 6: return "BEBEBEBEBEBEBEBEBE56E057F20F883E";
    case 7: return "7B7B7B7B7B7B7B7B7BE0CF42B8C93759";
    case 8: return "F4F4F4F4F4F4F4F4F464C76D713C07AD";
    case 9: return "858585858585858585F5181F1B624D0B";
    case 10: return "313131313131313131C399E269772661";
    case 11: return "D6D6D6D6D6D6D6D6D6963F7D28E17F72";
    case 12: return "7D7D7D7D7D7D7D7D7DFB496CCA67E13B";
    case 13: return "5252525252525252525A2F31AAF161D0";
    case 14: return "AAAAAAAAAAAAAAAAAAE116D3876C664A";
    case 15: return "A5A5A5A5A5A5A5A5A5611C2C9F419D9F";
    case 16: return "ACACACACACACACACAC49DA2E2107B67A";
    case 100: return "C6C6C6C6C6C6C6C6C68A8063C75AC475";
    case 101: return "EEEEEEEEEEEEEEEEEEA2A935C2296F21";
    default:
        TL_FAIL("Unknown standard test %llu.", static_cast<unsigned long long>(test));
        return nullptr;
    }
}

// The null slot after the initialiser is the copy: the context holds no pointers, so copying its
// bytes duplicates it.
constexpr sg_descriptor kRow = {
    SG_DESCRIPTOR_MAGIC1,
    SF_MD5_DIGEST_SIZE,
    sizeof(sf_md5_context_t),
    "partial_collision",
    "partial_collision: Partial Hash Collision Prone Test.",
    sf_md5_signature_init,
    nullptr,
    sf_md5_signature_update,
    partial_collision_retrieve,
    partial_collision_answer,
    nullptr,
    nullptr,
    SG_DESCRIPTOR_MAGIC2,
};

}  // namespace

const sg_descriptor *sf_partial_collision_descriptor() { return &kRow; }
