// The collision and partial_collision rows.
#include "hash/sf_collision.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>

#include "hash/sf_partial_collision.h"
#include "hash/signature.h"
#include "support/assert_capture.h"

namespace sf_collision_test {

namespace {

std::string digest_hex(int type, const char *text) {
    sg_instance *instance = sg_create(type);
    // The length comes from strlen, so the helper suits only text without embedded zero bytes.
    sg_add_bytes(instance, text, strlen(text));
    std::string hex = sg_hex(instance);
    sg_destroy(instance);
    return hex;
}

TEST(SfCollisionTest, RowsAsTheTableSays) {
    struct Row {
        int type;
        const sg_descriptor *row;
        const char *nickname;
        const char *name;
    };
    const Row rows[] = {
        {SG_COLLISION, sf_collision_descriptor(), "collision", "collision: Collision Prone Test Hash."},
        {SG_PARTIAL_COLLISION, sf_partial_collision_descriptor(), "partial_collision",
         "partial_collision: Partial Hash Collision Prone Test."},
    };
    for (const Row &r : rows) {
        const sg_descriptor *d = sg_descriptor_of_type(r.type);
        // The lookup by type and the row's own accessor must return the same object, not just
        // equal contents.
        EXPECT_EQ(d, r.row);
        sg_descriptor_check(d);
        EXPECT_STREQ(d->nickname, r.nickname);
        EXPECT_STREQ(d->name, r.name);
        EXPECT_EQ(d->width, 16u);
        EXPECT_EQ(d->copy, nullptr);
        EXPECT_EQ(d->self_test, nullptr);
        EXPECT_EQ(d->batch, nullptr);
        EXPECT_ASSERTION(d->answer(17), "Unknown standard test 17.");
    }
}

TEST(SfCollisionTest, DigestsDeriveFromMd5) {
    EXPECT_EQ(digest_hex(SG_MD5, "1"), "C4CA4238A0B923820DCC509A6F75849B");
    // The collision row keeps the first two MD5 bytes, C4 CA, and sets the other fourteen to zero.
    EXPECT_EQ(digest_hex(SG_COLLISION, "1"), "C4CA0000000000000000000000000000");
    EXPECT_EQ(digest_hex(SG_COLLISION, "12"), "C20A0000000000000000000000000000");
    // The first eight bytes are overwritten with the ninth MD5 byte, here 0D, and the last seven
    // are kept. For the empty input the ninth byte is E9, which gives the run of nine E9 below.
    EXPECT_EQ(digest_hex(SG_PARTIAL_COLLISION, "1"), "0D0D0D0D0D0D0D0D0DCC509A6F75849B");
    EXPECT_EQ(digest_hex(SG_COLLISION, ""), "D41D0000000000000000000000000000");
    EXPECT_EQ(digest_hex(SG_PARTIAL_COLLISION, ""), "E9E9E9E9E9E9E9E9E9800998ECF8427E");
}

// Any two inputs whose MD5 begins with the same two bytes collide: search a few
// thousand short texts for such a pair.
TEST(SfCollisionTest, EqualLeadingMd5BytesCollide) {
    std::map<std::string, std::string> seen;  // first four MD5 digits -> text
    bool found = false;
    // Four hex digits allow 65536 different prefixes, so 70000 distinct texts must contain a
    // repeat; the loop stops at the first one.
    for (int i = 0; i < 70000 && !found; ++i) {
        std::string text = std::to_string(i);
        std::string md5 = digest_hex(SG_MD5, text.c_str());
        // On a repeated prefix emplace leaves the map unchanged and returns the earlier entry, so
        // it->second is the other text of the pair.
        auto [it, inserted] = seen.emplace(md5.substr(0, 4), text);
        if (!inserted) {
            // The full MD5 values must differ, which shows that the equal collision digests come
            // from the dropped bytes and not from equal MD5 digests.
            EXPECT_NE(digest_hex(SG_MD5, it->second.c_str()), md5);
            EXPECT_EQ(digest_hex(SG_COLLISION, it->second.c_str()), digest_hex(SG_COLLISION, text.c_str()));
            found = true;
        }
    }
    EXPECT_TRUE(found);
}

TEST(SfCollisionTest, PassTheStandardTests) {
    sg_tes(SG_COLLISION, 1);
    sg_tes(SG_PARTIAL_COLLISION, 1);
}

}  // namespace

}  // namespace sf_collision_test
