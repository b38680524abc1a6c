// MI status names and their errno translation.
#include "pgn_mi.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <string>

namespace pgn_mi_test {

// The table covers each kind of input: statuses with an errno of their own, other statuses up to
// 0x21e003fe that become EIO, values from MI_STS_ECMNMAX up that pass unchanged, plain errno
// values, and negative codes that are negated. For INT32_MIN the negated value would be
// 2147483648, one more than an int32_t can hold.
TEST(MapMiError, TranslatesStatuses) {
    struct Case {
        int32_t code;
        int err;
    };
    const Case cases[] = {
        {0x21e0001f, ENOSPC},
        {0x21e00010, ENOSYS},
        {0x21e00015, EPROTO},
        {MI_STS_BASE, EIO},
        {MI_STS_EINVAL, EINVAL},
        {MI_STS_EMALLOC, ENOMEM},
        {MI_STS_EBUSY, EBUSY},
        {MI_STS_EEXIST, EEXIST},
        {MI_STS_EAGAIN, EAGAIN},
        {MI_STS_ENOENT, ENOENT},
        {MI_STS_EAUTH, EACCES},
        {MI_STS_EACCESS, EACCES},
        {MI_STS_EPERM, EPERM},
        {MI_STS_ENXIO, ENXIO},
        {MI_STS_ESYS, EIO},
        {MI_STS_EMAX, EIO},
        {0x21e00021, EIO},      // a gap in the table
        {0x21e0003f, EIO},      // undefined statuses are server errors too
        {0x21e003fe, EIO},
        {MI_STS_ECMNMAX, MI_STS_ECMNMAX},
        {0x21e00400, 0x21e00400},
        {2, 2},                 // plain errno values pass
        {6, 6},
        {0, 0},
        {-723, 723},            // XM and transport errors arrive negative
        {-5, 5},
        {INT32_MIN, EIO},       // cannot be negated
    };
    for (const Case &c : cases) EXPECT_EQ(pgn::map_mi_error(c.code), c.err) << std::hex << c.code;
}

TEST(MiStatusName, NamesListedStatuses) {
    EXPECT_STREQ(mi_status_name(0), "MI_STS_EOK");
    EXPECT_STREQ(mi_status_name(MI_STS_BASE), "MI_STS_BASE");
    EXPECT_STREQ(mi_status_name(0x21e0001f), "MI_STS_ENOSPC");
    EXPECT_STREQ(mi_status_name(0x21e00024), "MI_STS_ESAVEAS_MISMATCH");
    EXPECT_STREQ(mi_status_name(0x21e0003e), "MI_STS_EMAX");
    EXPECT_STREQ(mi_status_name(0x21e003ff), "MI_STS_ECMNMAX");
    EXPECT_STREQ(mi_status_name(0x21e00021), "UNKNOWN server error");
    // Walks the 960 codes between MI_STS_EMAX and MI_STS_ECMNMAX. ASSERT stops at the first wrong
    // one instead of reporting hundreds.
    for (int32_t code = 0x21e0003f; code <= 0x21e003fe; ++code) {
        ASSERT_STREQ(mi_status_name(code), "UNKNOWN server error") << std::hex << code;
    }
    // A plain errno value has no status name, although map_mi_error passes it through.
    EXPECT_STREQ(mi_status_name(2), "UNKNOWN server error");
    EXPECT_STREQ(mi_status_name(-1), "UNKNOWN server error");
}

// The prefix tells a listed status from the fallback text "UNKNOWN server error", so a status in
// this range that has no entry in the table fails here.
TEST(MiStatusName, EveryListedStatusHasItsOwnName) {
    for (int32_t code = MI_STS_BASE; code <= MI_STS_EMAX; ++code) {
        std::string name = mi_status_name(code);
        // This code is the gap in the range, and NamesListedStatuses expects the fallback text for
        // it.
        if (code == 0x21e00021) continue;
        EXPECT_EQ(name.rfind("MI_STS_", 0), 0u) << std::hex << code;
    }
}

}  // namespace pgn_mi_test
