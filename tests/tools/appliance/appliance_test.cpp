// The appliance emulator: its store (overlaps, holes, truncation, renames, crash safety) and
// its MI service (refused rows, listings, space, faults, TLS).
#include "appliance_server.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "mi_comm.h"
#include "pgn_mi.h"
#include "xcomm_ssl.h"
#include "tools/appliance/appliance_fixture.h"
#include "tools/appliance/launcher_support.h"

namespace appliance_test {

using namespace appliance;
using namespace appliance_test;

namespace {

// Gives a test its own store with share "s" and one file, s:/f (mode 0644, uid 1, gid 2), whose
// number is kept in ino_. The helpers below work on that file alone.
class StoreTest : public ::testing::Test {
 protected:
    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on with
        // ino_ still 0.
        ASSERT_EQ(store_.open(dir_.path() + "/s.db"), 0);
        store_.add_share("s");
        ASSERT_EQ(store_.create("s:/f", KIND_FILE, 0644, 1, 2, "", true, &ino_), 0);
    }
    struct Ext {
        std::string tag;
        uint64_t tag_offset;
        uint64_t length;
    };
    // Looks up what covers `offset`. A hole is a success too, with an empty tag and the length of
    // the hole. The check is an EXPECT because GoogleTest's ASSERT macros need a function that
    // returns void.
    Ext at(uint64_t offset) {
        Ext e{};
        EXPECT_EQ(store_.get_extent(ino_, offset, &e.tag, &e.tag_offset, &e.length), 0);
        return e;
    }
    // Stores an extent with zero statistics, so the input and unique byte totals do not move. A
    // failed ASSERT here leaves this helper, not the test that called it.
    void put(uint64_t offset, uint64_t length, const std::string &tag, uint64_t tag_offset = 0) {
        ASSERT_EQ(store_.set_extent(ino_, offset, length, tag, tag_offset, {}), 0);
    }
    // The extent found at each offset: its tag, where in the tag it starts and its length.
    struct Found {
        uint64_t offset;
        const char *tag;
        uint64_t tag_offset;
        uint64_t length;
    };
    // Checks each row with a lookup of its own. The trace adds the offset to a failure message,
    // which would otherwise show the same source line whichever row failed.
    void expect_extents(std::initializer_list<Found> cases) {
        for (const Found &c : cases) {
            SCOPED_TRACE(c.offset);
            Ext e = at(c.offset);
            EXPECT_EQ(e.tag, c.tag);
            EXPECT_EQ(e.tag_offset, c.tag_offset);
            EXPECT_EQ(e.length, c.length);
        }
    }

    // Declared before store_ and so destroyed after it: the store is gone before the directory
    // that holds its database.
    xmtest::TempDir dir_;
    Store store_;
    uint64_t ino_ = 0;
};

}  // namespace

// An overlap splits the older extent. B covers 40 to 59, so A answers for 0 to 39 and 60 to 99.
// The offset within the tag follows the file offset: at 39 A has one byte left (40 - 39), and at
// 60 it resumes at 60 in its tag, not at 40.
TEST_F(StoreTest, NewerExtentWinsWhereTheyOverlap) {
    put(0, 100, "A");
    put(40, 20, "B");
    expect_extents({{0, "A", 0, 40}, {39, "A", 39, 1}, {40, "B", 0, 20}, {59, "B", 19, 1},
                    {60, "A", 60, 40}, {99, "A", 99, 1}, {100, "", 0, 0}});
    // C covers the whole range, so B and both pieces of A are removed rather than hidden, and a
    // single extent is left.
    put(0, 100, "C");
    EXPECT_EQ(at(50).tag, "C");
    EXPECT_EQ(store_.report().extents, 1u);
}

TEST_F(StoreTest, HolesAndTruncation) {
    put(100, 50, "A");
    // Nothing is stored before 100, so the hole seen from 10 is 100 - 10 = 90 bytes long.
    Ext hole = at(10);
    EXPECT_EQ(hole.tag, "");
    EXPECT_EQ(hole.length, 90u);  // up to the next extent
    // Truncating upwards moves the size without storing an extent. From 150, where A ends, the
    // hole then runs to 400, which is 250 bytes; at the size itself nothing is left.
    ASSERT_EQ(store_.truncate(ino_, 400), 0);
    Attr a;
    ASSERT_EQ(store_.lookup("s:/f", &a), 0);
    EXPECT_EQ(a.size, 400u);
    EXPECT_EQ(at(150).length, 250u);  // a hole up to the size
    EXPECT_EQ(at(400).length, 0u);
    // Truncating downwards cuts the extent that crosses the new size: A covered 100 to 149 and
    // keeps 120 - 100 = 20 bytes.
    ASSERT_EQ(store_.truncate(ino_, 120), 0);
    EXPECT_EQ(at(100).length, 20u);
    EXPECT_EQ(at(120).length, 0u);
    ASSERT_EQ(store_.lookup("s:/f", &a), 0);
    EXPECT_EQ(a.size, 120u);
    put(200, 10, "B");  // writing past the size extends it
    ASSERT_EQ(store_.lookup("s:/f", &a), 0);
    EXPECT_EQ(a.size, 210u);
}

// Extents from the size on (appends, a new file's) overlap none, also after a truncation cut
// the ones that reached past the new size; one over them all replaces them.
TEST_F(StoreTest, AppendsAfterATruncationKeepEveryExtentWhole) {
    put(0, 100, "A");
    ASSERT_EQ(store_.truncate(ino_, 50), 0);
    put(50, 30, "B");
    put(80, 20, "C");
    // Each extent begins where the one before it ends: A is cut at 50, B runs from 50 to 80 and C
    // from 80 to 100. Touching is not overlapping, so nothing is split and the count stays at
    // three.
    expect_extents({{0, "A", 0, 50}, {49, "A", 49, 1}, {50, "B", 0, 30}, {80, "C", 0, 20},
                    {100, "", 0, 0}});
    EXPECT_EQ(store_.report().extents, 3u);
    put(0, 100, "D");
    EXPECT_EQ(store_.report().extents, 1u);
    EXPECT_EQ(at(90).tag, "D");
}

TEST_F(StoreTest, NamesUseErrnoValues) {
    uint64_t ino = 0;
    // An exclusive create of an existing name fails with EEXIST. The next one fails with ENOENT
    // because the parent s:/d is missing, even though it is not exclusive.
    EXPECT_EQ(store_.create("s:/f", KIND_FILE, 0644, 0, 0, "", true, &ino), EEXIST);
    EXPECT_EQ(store_.create("s:/d/x", KIND_FILE, 0644, 0, 0, "", false, &ino), ENOENT);
    ASSERT_EQ(store_.create("s:/d", KIND_DIR, 0755, 0, 0, "", true, &ino), 0);
    ASSERT_EQ(store_.create("s:/d/x", KIND_FILE, 0644, 0, 0, "", false, &ino), 0);
    EXPECT_EQ(store_.remove("s:/d", true), ENOTEMPTY);
    EXPECT_EQ(store_.remove("s:/nothing", false), ENOENT);
    // Renaming a directory takes its contents along. `ino` still holds the number of x from the
    // last create, so the lookup under the new path shows that x is the same file and not a copy.
    ASSERT_EQ(store_.rename("s:/d", "s:/e"), 0);
    Attr a;
    EXPECT_EQ(store_.lookup("s:/e/x", &a), 0);
    EXPECT_EQ(a.ino, ino);
    EXPECT_EQ(store_.lookup("s:/d/x", &a), ENOENT);
    std::vector<std::pair<std::string, Attr>> entries;
    ASSERT_EQ(store_.list("s:/", &entries), 0);
    // A listing holds direct children, sorted by name: e and f, but not x, which lies inside e.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].first, "e");
    EXPECT_EQ(entries[1].first, "f");
    std::string key;
    // key_of turns a request path into a store key. The first component becomes the share, and
    // doubled and trailing slashes drop out. It returns false for a share that was not added, such
    // as "other".
    EXPECT_TRUE(store_.key_of("generic:/s//e/x/", &key));
    EXPECT_EQ(key, "s:/e/x");
    EXPECT_FALSE(store_.key_of("generic:/other/x", &key));
}

// Renames replace what POSIX lets them replace, in one step, and refuse the rest with nothing
// changed; the counts below a directory and the share's totals follow.
TEST_F(StoreTest, RenamesReplaceAtomicallyOrRefuseWithNothingChanged) {
    uint64_t ino = 0;
    put(0, 100, "A");
    ASSERT_EQ(store_.create("s:/g", KIND_FILE, 0644, 0, 0, "", true, &ino), 0);
    // Parents come before their children in this list, as a create needs its parent to exist.
    for (const char *dir : {"s:/d", "s:/d/sub", "s:/empty", "s:/full", "s:/full/x"}) {
        ASSERT_EQ(store_.create(dir, KIND_DIR, 0755, 0, 0, "", true, &ino), 0);
    }
    ASSERT_EQ(store_.create("s:/d/sub/leaf", KIND_FILE, 0644, 0, 0, "", true, &ino), 0);
    struct Case {
        const char *from, *to;
        int expect;
    };
    // The refusals in order: a file onto a directory, a directory onto a file, onto a directory
    // that is not empty, into its own subtree, from a missing name, and to a missing parent. The
    // last two rows succeed; renaming a name to itself is accepted and changes nothing.
    for (const Case c : {Case{"s:/f", "s:/d", EISDIR}, Case{"s:/d", "s:/f", ENOTDIR}, Case{"s:/d", "s:/full", ENOTEMPTY},
                         Case{"s:/d", "s:/d/sub/in", EINVAL}, Case{"s:/nothing", "s:/n2", ENOENT},
                         Case{"s:/f", "s:/none/f", ENOENT}, Case{"s:/f", "s:/f", 0},
                         Case{"s:/f", "s:/x", 0}}) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        EXPECT_EQ(store_.rename(c.from, c.to), c.expect);
        // A rename that succeeded is undone, so the next row and the checks after the loop meet
        // the tree as it was built. A rename to itself has nothing to undo.
        if (c.expect == 0 && std::string(c.from) != c.to) {
            ASSERT_EQ(store_.rename(c.to, c.from), 0);
        }
    }
    Attr a;
    ASSERT_EQ(store_.lookup("s:/f", &a), 0);
    EXPECT_EQ(a.ino, ino_);
    // The three files are f, g and leaf. The 100 bytes are those of A in f, as the other two are
    // empty.
    EXPECT_EQ(store_.report().files, 3u);
    EXPECT_EQ(store_.used_bytes(), 100u);
    // Over a file: the target's contents go, the source takes its name.
    ASSERT_EQ(store_.rename("s:/f", "s:/g"), 0);
    EXPECT_EQ(store_.lookup("s:/f", &a), ENOENT);
    ASSERT_EQ(store_.lookup("s:/g", &a), 0);
    EXPECT_EQ(a.ino, ino_);
    EXPECT_EQ(a.size, 100u);
    // The replaced g is gone and f lives on under its name with its own number and size, so the
    // count falls from three to two.
    EXPECT_EQ(store_.report().files, 2u);
    // Over an empty directory, moving a tree: everything below follows.
    ASSERT_EQ(store_.lookup("s:/", &a), 0);
    // A directory's link count is 2 plus its direct subdirectories, here 2 + 3; files such as g
    // add nothing.
    EXPECT_EQ(a.nlink, 5u);  // d, empty, full
    ASSERT_EQ(store_.rename("s:/d", "s:/empty"), 0);
    EXPECT_EQ(store_.lookup("s:/d/sub/leaf", &a), ENOENT);
    ASSERT_EQ(store_.lookup("s:/empty/sub/leaf", &a), 0);
    ASSERT_EQ(store_.lookup("s:/", &a), 0);
    // The directory that was replaced no longer counts, so two subdirectories of the root remain
    // and the count is 2 + 2 = 4.
    EXPECT_EQ(a.nlink, 4u);
    EXPECT_EQ(a.mode, 0755u);
    // Moves a subtree between two parents. Its leaf must be listed under the new path, and the
    // parent it left must fall back to a link count of 2, having no subdirectory any more.
    ASSERT_EQ(store_.rename("s:/empty/sub", "s:/full/x/sub"), 0);
    std::vector<std::pair<std::string, Attr>> entries;
    ASSERT_EQ(store_.list("s:/full/x/sub", &entries), 0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, "leaf");
    ASSERT_EQ(store_.lookup("s:/empty", &a), 0);
    EXPECT_EQ(a.nlink, 2u);
    // s:/full still holds x and cannot be removed. Removing g takes the last 100 bytes; the file
    // that remains is the empty leaf.
    EXPECT_EQ(store_.remove("s:/full", true), ENOTEMPTY);
    EXPECT_EQ(store_.remove("s:/g", false), 0);
    EXPECT_EQ(store_.report().files, 1u);
    EXPECT_EQ(store_.used_bytes(), 0u);
}

// Times keep their nanoseconds; stored extents and truncations move the modification time.
TEST_F(StoreTest, TimesKeepNanosecondsAndFollowChanges) {
    const Time at{1000000000, 123456789}, mt{1200000000, 987654321};
    ASSERT_EQ(store_.set_attr(ino_, nullptr, nullptr, nullptr, &at, &mt), 0);
    Attr a;
    ASSERT_EQ(store_.lookup("s:/f", &a), 0);
    EXPECT_EQ(a.atime.sec, at.sec);
    EXPECT_EQ(a.atime.nsec, at.nsec);
    EXPECT_EQ(a.mtime.sec, mt.sec);
    EXPECT_EQ(a.mtime.nsec, mt.nsec);
    // Nanoseconds run up to 999999999, so one billion is the first value out of range.
    const Time bad{1, 1000000000};
    EXPECT_EQ(store_.set_attr(ino_, nullptr, nullptr, nullptr, nullptr, &bad), EINVAL);
    // The modification time was just set to a much older value. Finding it at or after this clock
    // reading therefore proves that storing the extent moved it.
    const int64_t before = time(nullptr);
    put(0, 10, "A");
    ASSERT_EQ(store_.lookup("s:/f", &a), 0);
    EXPECT_GE(a.mtime.sec, before);
    EXPECT_GE(a.ctime.sec, before);
    // Puts the old time back, since otherwise the time left by the extent would satisfy the check
    // on the truncation.
    ASSERT_EQ(store_.set_attr(ino_, nullptr, nullptr, nullptr, nullptr, &mt), 0);
    ASSERT_EQ(store_.truncate(ino_, 5), 0);
    ASSERT_EQ(store_.lookup("s:/f", &a), 0);
    EXPECT_GE(a.mtime.sec, before);
}

namespace {

// One change of attributes: those it names (the others NULL), each alone in the table below.
struct AttrChange {
    const char *name;
    const uint32_t *mode, *uid, *gid;
    const Time *atime, *mtime;
};
// The table keeps pointers to these values, so they must live as long as it does. They differ from
// what the two test files are created with (0644, 1, 2 and 0640, 3, 4), so a change that was not
// applied shows up.
const uint32_t kMode = 0600, kUid = 7, kGid = 8;
const Time kAtime{1000, 1}, kMtime{2000, 2};
const AttrChange kSingleChanges[] = {{"mode", &kMode, nullptr, nullptr, nullptr, nullptr},
                                     {"owner", nullptr, &kUid, nullptr, nullptr, nullptr},
                                     {"group", nullptr, nullptr, &kGid, nullptr, nullptr},
                                     {"access time", nullptr, nullptr, nullptr, &kAtime, nullptr},
                                     {"modification time", nullptr, nullptr, nullptr, nullptr, &kMtime}};

// `a` holds what `c` names, and what it does not name as `was` held it.
void expect_changed(const Attr &a, const AttrChange &c, const Attr &was, const std::string &what) {
    EXPECT_EQ(a.mode, c.mode != nullptr ? *c.mode : was.mode) << what;
    EXPECT_EQ(a.uid, c.uid != nullptr ? *c.uid : was.uid) << what;
    EXPECT_EQ(a.gid, c.gid != nullptr ? *c.gid : was.gid) << what;
    // A pointer that is not null gives the wanted value, a null one falls back to `was`. The
    // change time and the size are not compared here; a test that cares about them checks them
    // itself.
    const Time want_at = c.atime != nullptr ? *c.atime : was.atime;
    const Time want_mt = c.mtime != nullptr ? *c.mtime : was.mtime;
    EXPECT_EQ(a.atime.sec, want_at.sec) << what;
    EXPECT_EQ(a.atime.nsec, want_at.nsec) << what;
    EXPECT_EQ(a.mtime.sec, want_mt.sec) << what;
    EXPECT_EQ(a.mtime.nsec, want_mt.nsec) << what;
}

}  // namespace

// Each attribute a change names moves, the others stay; every change moves the change time.
TEST_F(StoreTest, AttributeChangesSetWhatTheyNameAndNothingElse) {
    std::vector<AttrChange> changes(std::begin(kSingleChanges), std::end(kSingleChanges));
    // A change that names nothing must be accepted too and leave the attributes as they were.
    changes.push_back({"nothing", nullptr, nullptr, nullptr, nullptr, nullptr});
    Attr was;
    ASSERT_EQ(store_.lookup("s:/f", &was), 0);
    for (const AttrChange &c : changes) {
        ASSERT_EQ(store_.set_attr(ino_, c.mode, c.uid, c.gid, c.atime, c.mtime), 0) << c.name;
        Attr a;
        ASSERT_EQ(store_.lookup("s:/f", &a), 0);
        expect_changed(a, c, was, c.name);
        // Seconds and nanoseconds are compared as one value. Equality passes, because two changes
        // can fall on the same clock reading.
        EXPECT_TRUE(a.ctime.sec > was.ctime.sec || (a.ctime.sec == was.ctime.sec && a.ctime.nsec >= was.ctime.nsec))
            << c.name;
        EXPECT_EQ(a.size, was.size) << c.name;
        // Changes add up, so each row is compared with the state just before it. After the "mode"
        // row has set 0600, the "owner" row expects 0600 as well and not the original 0644.
        was = a;
    }
    // A name that is gone takes no change.
    ASSERT_EQ(store_.remove("s:/f", false), 0);
    // The two calls report a removed number differently: ENOENT for attributes, EBADF for an
    // extent.
    EXPECT_EQ(store_.set_attr(ino_, &kMode, nullptr, nullptr, nullptr, nullptr), ENOENT);
    EXPECT_EQ(store_.set_extent(ino_, 0, 10, "A", 0, {}), EBADF);
}

// What one change sets stays with that change: a later change of another attribute of another
// name leaves the first attribute of that name as it was.
TEST_F(StoreTest, AttributeChangesLeaveOtherNamesAlone) {
    uint64_t other = 0;
    ASSERT_EQ(store_.create("s:/g", KIND_FILE, 0640, 3, 4, "", true, &other), 0);
    Attr before;
    ASSERT_EQ(store_.lookup("s:/g", &before), 0);
    // Walks the ordered pairs of two different changes, 5 x 4 = 20 of them. Order matters, as the
    // first change goes to one file and the second to the other.
    for (const AttrChange &first : kSingleChanges) {
        for (const AttrChange &then : kSingleChanges) {
            if (&first == &then) continue;
            // The two changes run back to back with no lookup between them, so anything carried
            // over from the first would end up in s:/g. With "mode" then "owner", for example,
            // s:/g must get uid 7 and keep 0640, although 0600 was just set on s:/f.
            ASSERT_EQ(store_.set_attr(ino_, first.mode, first.uid, first.gid, first.atime, first.mtime), 0);
            ASSERT_EQ(store_.set_attr(other, then.mode, then.uid, then.gid, then.atime, then.mtime), 0);
            Attr a;
            ASSERT_EQ(store_.lookup("s:/g", &a), 0);
            // What the second change does not name is as it was, whatever the first one set.
            expect_changed(a, then, before, std::string(first.name) + " then " + then.name);
            // The second change is undone on its own terms for the next pair.
            ASSERT_EQ(store_.set_attr(other, &before.mode, &before.uid, &before.gid, &before.atime, &before.mtime), 0);
        }
    }
}

// A create reports what is in its way before it changes anything; a name that is there is
// opened as it is unless the create must make it.
TEST_F(StoreTest, CreatesRefuseOrOpenWithoutChangingWhatIsThere) {
    uint64_t dir = 0, ino = 0;
    ASSERT_EQ(store_.create("s:/d", KIND_DIR, 0755, 0, 0, "", true, &dir), 0);
    struct Case {
        const char *key;
        int kind;
        bool exclusive;
        int rc;
        uint64_t ino;  // what a successful create opens (0: a new number)
    };
    // Taken after s:/d was made, so these figures and the root's attributes are the baseline that
    // the creates in the table must not move.
    const Report before = store_.report();
    Attr root;
    ASSERT_EQ(store_.lookup("s:/", &root), 0);
    // Opening an existing name works for the same kind without the exclusive flag and returns the
    // number it already has. Opening a directory as a file gives EISDIR, a path that leads through
    // a file ENOTDIR, a missing parent ENOENT. The root counts as an existing name.
    for (const Case &c : {Case{"s:/f", KIND_FILE, true, EEXIST, 0}, Case{"s:/f", KIND_FILE, false, 0, ino_},
                          Case{"s:/d", KIND_FILE, false, EISDIR, 0}, Case{"s:/d", KIND_DIR, true, EEXIST, 0},
                          Case{"s:/f/x", KIND_FILE, false, ENOTDIR, 0}, Case{"s:/none/x", KIND_FILE, true, ENOENT, 0},
                          Case{"s:/", KIND_DIR, true, EEXIST, 0}}) {
        // Cleared for each row, so that a number left by an earlier row cannot pass for this row's
        // result.
        ino = 0;
        EXPECT_EQ(store_.create(c.key, c.kind, 0600, 9, 9, "", c.exclusive, &ino), c.rc) << c.key;
        if (c.rc == 0) {
            EXPECT_EQ(ino, c.ino) << c.key;
        }
    }
    Attr a;
    ASSERT_EQ(store_.lookup("s:/f", &a), 0);
    // The create that opened s:/f asked for mode 0600 and owner 9. Both are ignored for a name
    // that exists, so it keeps 0644 and 1.
    EXPECT_EQ(a.mode, 0644u);
    EXPECT_EQ(a.uid, 1u);
    Attr root_after;
    ASSERT_EQ(store_.lookup("s:/", &root_after), 0);
    EXPECT_EQ(root_after.nlink, root.nlink);
    EXPECT_EQ(root_after.mtime.sec, root.mtime.sec);
    EXPECT_EQ(root_after.mtime.nsec, root.mtime.nsec);
    EXPECT_EQ(store_.report().files, before.files);
    // A new directory counts in its parent and moves the parent's times; a file counts in the totals.
    ASSERT_EQ(store_.create("s:/d/e", KIND_DIR, 0700, 0, 0, "", true, &ino), 0);
    ASSERT_EQ(store_.create("s:/d/g", KIND_FILE, 0600, 0, 0, "", true, &ino), 0);
    Attr d;
    ASSERT_EQ(store_.lookup("s:/d", &d), 0);
    // Only the subdirectory e adds to the base of 2; the file g does not.
    EXPECT_EQ(d.nlink, 3u);
    Attr e;
    ASSERT_EQ(store_.lookup("s:/d/e", &e), 0);
    // e's change time dates from its creation, so the parent's modification time must be at least
    // as late. Making g afterwards may move it further.
    EXPECT_TRUE(d.mtime.sec > e.ctime.sec || (d.mtime.sec == e.ctime.sec && d.mtime.nsec >= e.ctime.nsec));
    // One more than before: g counts as a file, the directory e does not.
    EXPECT_EQ(store_.report().files, before.files + 1);
}

// A new store takes small pages (a commit writes each page it changed whole); a database made
// with other pages keeps them and works as before, long names (beyond what a small page holds
// of a key) included.
TEST(StorePages, NewStoresTakeSmallPagesOlderOnesKeepTheirs) {
    xmtest::TempDir dir;
    // Reads the page size through a read-only connection of its own and gives -1 when any step
    // fails, which matches no expected size. Finalizing a null statement does nothing in SQLite,
    // and the handle is closed even if the open failed, because SQLite may still have allocated
    // it.
    const auto page_size = [](const std::string &path) {
        sqlite3 *db = nullptr;
        int64_t size = -1;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt *s = nullptr;
            if (sqlite3_prepare_v2(db, "PRAGMA page_size", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
                size = sqlite3_column_int64(s, 0);
            sqlite3_finalize(s);
        }
        sqlite3_close(db);
        return size;
    };
    const std::string fresh = dir.path() + "/fresh.db", older = dir.path() + "/older.db";
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(older.c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "PRAGMA page_size=4096; CREATE TABLE before_the_store(x);", nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    const std::string long_name(1000, 'n');
    for (const auto &[path, pages] : {std::pair{fresh, int64_t(1024)}, {older, int64_t(4096)}}) {
        {
            // The inner scope closes the store before the page size is read and before the second
            // store opens the same file.
            Store store;
            ASSERT_EQ(store.open(path, true), 0) << path;
            store.add_share("s");
            uint64_t ino = 0;
            ASSERT_EQ(store.create("s:/" + long_name, KIND_DIR, 0755, 0, 0, "", true, &ino), 0);
            for (int i = 0; i < 200; i++)
                ASSERT_EQ(store.create("s:/" + long_name + "/" + long_name + std::to_string(i), KIND_FILE, 0644, 0, 0,
                                       "", true, &ino), 0);
            // `ino` still holds the last file made, the one ending in 199. Its size becomes 10,
            // which the reopened store must report below.
            ASSERT_EQ(store.set_extent(ino, 0, 10, "T", 0, {}), 0);
        }
        EXPECT_EQ(page_size(path), pages) << path;
        Store again;
        ASSERT_EQ(again.open(path, true), 0) << path;
        Attr a;
        EXPECT_EQ(again.lookup("s:/" + long_name + "/" + long_name + "199", &a), 0) << path;
        EXPECT_EQ(a.size, 10u) << path;
        std::vector<std::pair<std::string, Attr>> entries;
        ASSERT_EQ(again.list("s:/" + long_name, &entries), 0);
        EXPECT_EQ(entries.size(), 200u) << path;
    }
}

// Each committed change survives a killed emulator.
TEST_F(StoreTest, ExtentsSurviveSigkill) {
    const std::string db = dir_.path() + "/s.db";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child opens a store of its own, because an SQLite connection must not be carried
        // across a fork. It leaves with _exit on failure so that it does not run on as a second
        // copy of the test program.
        Store s;
        if (s.open(db) != 0) _exit(1);
        for (uint64_t i = 0; i < 20; i++) s.set_extent(ino_, 1000 + i * 10, 10, "K" + std::to_string(i), 0, {});
        s.truncate(ino_, 5000);
        // SIGKILL cannot be handled and no destructor runs, so what the parent finds later was
        // already in the database files when each call returned.
        raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Fails if the child exited by itself, which it does with code 1 when it could not open the
    // store.
    ASSERT_TRUE(WIFSIGNALED(status));
    Store reopened;
    ASSERT_EQ(reopened.open(db), 0);
    std::string tag;
    uint64_t off = 0, len = 0;
    // The last extent, i = 19, starts at 1000 + 190 = 1190 and is 10 bytes long. Offset 1195 is
    // therefore 5 bytes into K19.
    ASSERT_EQ(reopened.get_extent(ino_, 1195, &tag, &off, &len), 0);
    EXPECT_EQ(tag, "K19");
    EXPECT_EQ(off, 5u);
    Attr a;
    ASSERT_EQ(reopened.lookup("s:/f", &a), 0);
    EXPECT_EQ(a.size, 5000u);
}

namespace {

// Every kind of change the MI requests make, in order, with the share's totals after it
// (files, bytes, input bytes, unique bytes). A refused change leaves them as they were.
struct Change {
    const char *what;
    // A plain function pointer, so the rows use lambdas without captures. `f` is the number of
    // s:/f as it was before the first row; rows that need another file look its number up by name.
    int (*run)(Store &s, uint64_t f);
    int rc;
    // The two zeros in the middle of each row fill members that expect_totals does not compare.
    Report after;
};

// Gives 0 for a name that is not there, which the tests use to check that a name is gone.
uint64_t ino_of(Store &s, const std::string &key) {
    Attr a;
    return s.lookup(key, &a) == 0 ? a.ino : 0;
}

// Each row builds on the state left by the rows before it, so they cannot be reordered. Bytes
// count file sizes, holes included: 50 bytes stored at 50 make an empty file 100 long, taking the
// total from 100 to 200. Truncating s:/f from 100 to 40 gives 140, and renaming x over it drops
// those 40, leaving 100. An overlap leaves the bytes alone but adds its statistics. Directories
// and symlinks do not count as files.
const Change kChanges[] = {
    {"mkdir", [](Store &s, uint64_t) { uint64_t i; return s.create("s:/d", KIND_DIR, 0755, 0, 0, "", true, &i); }, 0,
     {1, 0, 0, 0, 0, 0}},
    {"file below it", [](Store &s, uint64_t) { uint64_t i; return s.create("s:/d/e/x", KIND_FILE, 0644, 0, 0, "", true, &i); },
     ENOENT, {1, 0, 0, 0, 0, 0}},
    {"mkdir below", [](Store &s, uint64_t) { uint64_t i; return s.create("s:/d/e", KIND_DIR, 0755, 0, 0, "", true, &i); }, 0,
     {1, 0, 0, 0, 0, 0}},
    {"open-create", [](Store &s, uint64_t) { uint64_t i; return s.create("s:/d/e/x", KIND_FILE, 0644, 0, 0, "", false, &i); },
     0, {2, 0, 0, 0, 0, 0}},
    {"symlink", [](Store &s, uint64_t) { uint64_t i; return s.create("s:/l", KIND_SYMLINK, 0777, 0, 0, "d/e", true, &i); }, 0,
     {2, 0, 0, 0, 0, 0}},
    {"extent", [](Store &s, uint64_t f) { return s.set_extent(f, 0, 100, "A", 0, {1000, 10}); }, 0, {2, 100, 0, 0, 1000, 10}},
    {"extent past the end", [](Store &s, uint64_t) { return s.set_extent(ino_of(s, "s:/d/e/x"), 50, 50, "B", 0, {500, 5}); },
     0, {2, 200, 0, 0, 1500, 15}},
    {"overlapping extent", [](Store &s, uint64_t f) { return s.set_extent(f, 20, 10, "C", 0, {10, 1}); }, 0,
     {2, 200, 0, 0, 1510, 16}},
    {"extent of no name", [](Store &s, uint64_t) { return s.set_extent(999999, 0, 10, "D", 0, {7, 7}); }, EBADF,
     {2, 200, 0, 0, 1510, 16}},
    {"truncate", [](Store &s, uint64_t f) { return s.truncate(f, 40); }, 0, {2, 140, 0, 0, 1510, 16}},
    {"attributes", [](Store &s, uint64_t f) { const uint32_t m = 0600; return s.set_attr(f, &m, nullptr, nullptr, nullptr, nullptr); },
     0, {2, 140, 0, 0, 1510, 16}},
    {"hold", [](Store &s, uint64_t f) { return s.hold_tag(f, "A"); }, 0, {2, 140, 0, 0, 1510, 16}},
    {"drop", [](Store &s, uint64_t f) { return s.drop_tag(f, "A"); }, 0, {2, 140, 0, 0, 1510, 16}},
    {"alert", [](Store &s, uint64_t f) { s.add_alert(f, 1, 2, "slow", 3); return 0; }, 0, {2, 140, 0, 0, 1510, 16}},
    {"rename a directory", [](Store &s, uint64_t) { return s.rename("s:/d", "s:/m"); }, 0, {2, 140, 0, 0, 1510, 16}},
    {"rename over a directory", [](Store &s, uint64_t) { return s.rename("s:/f", "s:/m"); }, EISDIR,
     {2, 140, 0, 0, 1510, 16}},
    // The removed file's statistics stay counted: they were sent.
    {"rename over a file", [](Store &s, uint64_t) { return s.rename("s:/m/e/x", "s:/f"); }, 0, {1, 100, 0, 0, 1510, 16}},
    {"rmdir of a full one", [](Store &s, uint64_t) { return s.remove("s:/m", true); }, ENOTEMPTY, {1, 100, 0, 0, 1510, 16}},
    {"unlink", [](Store &s, uint64_t) { return s.remove("s:/f", false); }, 0, {0, 0, 0, 0, 1510, 16}},
    {"rmdir", [](Store &s, uint64_t) { return s.remove("s:/m/e", true); }, 0, {0, 0, 0, 0, 1510, 16}},
    {"file again", [](Store &s, uint64_t) { uint64_t i; return s.create("s:/g", KIND_FILE, 0644, 0, 0, "", true, &i); }, 0,
     {1, 0, 0, 0, 1510, 16}},
    {"its extent", [](Store &s, uint64_t) { return s.set_extent(ino_of(s, "s:/g"), 0, 8, "E", 0, {8, 8}); }, 0,
     {1, 8, 0, 0, 1518, 24}},
};

// Compares the four totals that the table spells out. The number of extents is left out and
// checked separately where it matters.
void expect_totals(const Report &r, const Report &want, const std::string &where) {
    EXPECT_EQ(r.files, want.files) << where;
    EXPECT_EQ(r.bytes, want.bytes) << where;
    EXPECT_EQ(r.input_bytes, want.input_bytes) << where;
    EXPECT_EQ(r.unique_bytes, want.unique_bytes) << where;
}

}  // namespace

// The totals are kept in memory and summed from the rows again at open: they agree after each
// change, after the store is closed, and after the emulator is killed.
TEST(StoreTotals, FollowEveryChangeAndSurviveReopenAndSigkill) {
    xmtest::TempDir dir;
    uint64_t f = 0;
    // Makes, removes and remakes s:/f, so the store has already retired a number before the first
    // change; `f` ends up as the second one. It returns a bool instead of asserting because the
    // child process uses it too and reports through its exit code.
    const auto start = [&](Store &s, const std::string &path) {
        if (s.open(path, true) != 0) return false;
        s.add_share("s");
        return s.create("s:/f", KIND_FILE, 0644, 0, 0, "", true, &f) == 0 && s.remove("s:/f", false) == 0 &&
               s.create("s:/f", KIND_FILE, 0644, 0, 0, "", true, &f) == 0;
    };
    // The state after the last row is what a store opened later must add up to.
    const Report last = std::end(kChanges)[-1].after;
    {
        Store s;
        ASSERT_TRUE(start(s, dir.path() + "/closed.db"));
        const uint64_t first = f;
        for (const Change &c : kChanges) {
            EXPECT_EQ(c.run(s, first), c.rc) << c.what;
            expect_totals(s.report(), c.after, c.what);
        }
        // The changes moved s:/d to s:/m and then removed its child e, so e is gone while m is
        // still there.
        EXPECT_EQ(ino_of(s, "s:/m/e"), 0u);
        EXPECT_NE(ino_of(s, "s:/m"), 0u);
        EXPECT_GT(ino_of(s, "s:/g"), first) << "a number given while the store was open came back";
        EXPECT_EQ(s.alert_count(), 1u);
    }
    Store reopened;
    ASSERT_EQ(reopened.open(dir.path() + "/closed.db"), 0);
    expect_totals(reopened.report(), last, "reopened");
    // Just the extent of s:/g is left. Those of the other files went when the files were replaced
    // or removed.
    EXPECT_EQ(reopened.report().extents, 1u);

    const std::string killed = dir.path() + "/killed.db";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    // The child repeats the whole sequence on a second database. It exits with 1 if the start
    // failed and 2 if a change returned an unexpected code, and the message on the signal check
    // below shows which.
    if (child == 0) {
        Store s;
        if (!start(s, killed)) _exit(1);
        const uint64_t first = f;
        for (const Change &c : kChanges) {
            if (c.run(s, first) != c.rc) _exit(2);
        }
        raise(SIGKILL);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child exit " << WEXITSTATUS(status);
    Store after_kill;
    ASSERT_EQ(after_kill.open(killed), 0);
    expect_totals(after_kill.report(), last, "after SIGKILL");
    std::string tag;
    uint64_t off = 0, len = 0;
    // The totals alone could agree by chance, so the one remaining extent is also read back
    // through its file's name.
    ASSERT_EQ(after_kill.get_extent(ino_of(after_kill, "s:/g"), 0, &tag, &off, &len), 0);
    EXPECT_EQ(tag, "E");
    EXPECT_EQ(len, 8u);
}

// A database of the previous layout (names keyed by their whole path, a totals row) opens
// with its names, extents, holds and totals, and takes new names beside them.
// The daemon may hold a handle to a removed name across an emulator restart: its number must
// never reach a new name, also when it was the highest one.
TEST(StoreTotals, NumbersOfRemovedNamesNeverComeBackAfterAReopen) {
    xmtest::TempDir dir;
    const std::string path = dir.path() + "/n.db";
    uint64_t highest = 0;
    {
        Store s;
        ASSERT_EQ(s.open(path, true), 0);
        s.add_share("s");
        uint64_t ino = 0;
        for (const char *key : {"s:/a", "s:/b", "s:/c"}) {
            ASSERT_EQ(s.create(key, KIND_FILE, 0644, 0, 0, "", true, &ino), 0);
            highest = std::max(highest, ino);
        }
        // Removes the two highest numbers, leaving a's as the highest one in use. A store that
        // continued from the highest remaining name would hand out b's number again, so it has to
        // remember what it gave out.
        ASSERT_EQ(s.remove("s:/c", false), 0);
        ASSERT_EQ(s.remove("s:/b", false), 0);
    }
    Store reopened;
    ASSERT_EQ(reopened.open(path, true), 0);
    reopened.add_share("s");
    uint64_t ino = 0;
    ASSERT_EQ(reopened.create("s:/d", KIND_FILE, 0644, 0, 0, "", true, &ino), 0);
    // Strictly greater than c's number, although c was removed before the store was closed.
    EXPECT_GT(ino, highest);
}

TEST(StoreLayout, PreviousLayoutMovesOverWhole) {
    xmtest::TempDir dir;
    const std::string path = dir.path() + "/old.db";
    {
        sqlite3 *db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        // Builds the older layout by hand: the root (1), a directory (2) and a file (7) with one
        // extent. The sequence is set to 20, as if names up to that number had come and gone. The
        // totals row holds 77 and 7, which cannot be worked out from the single 10-byte extent, so
        // they survive only if they are carried over.
        const char *sql = R"(
CREATE TABLE users(name TEXT PRIMARY KEY, password TEXT NOT NULL);
CREATE TABLE names(ino INTEGER PRIMARY KEY AUTOINCREMENT, key TEXT UNIQUE NOT NULL,
  parent TEXT NOT NULL, name TEXT NOT NULL, kind INTEGER, mode INTEGER, uid INTEGER, gid INTEGER,
  atime INTEGER, atime_ns INTEGER DEFAULT 0, mtime INTEGER, mtime_ns INTEGER DEFAULT 0,
  ctime INTEGER, ctime_ns INTEGER DEFAULT 0, size INTEGER DEFAULT 0, subdirs INTEGER DEFAULT 0,
  target TEXT DEFAULT '');
CREATE INDEX names_by_parent ON names(parent, name);
CREATE TABLE extents(id INTEGER PRIMARY KEY AUTOINCREMENT, ino INTEGER,
  offset INTEGER, length INTEGER, tag TEXT, tag_offset INTEGER);
CREATE INDEX extents_by_ino ON extents(ino, offset);
CREATE TABLE holds(ino INTEGER, tag TEXT, PRIMARY KEY(ino, tag));
CREATE TABLE alerts(id INTEGER PRIMARY KEY AUTOINCREMENT, ino INTEGER, pid INTEGER,
  duration INTEGER, text TEXT, type INTEGER);
CREATE TABLE totals(id INTEGER PRIMARY KEY CHECK(id = 0), files INTEGER,
  bytes INTEGER, input_bytes INTEGER, unique_bytes INTEGER);
INSERT INTO users VALUES('u', 'p');
INSERT INTO names(ino, key, parent, name, kind, mode, uid, gid, atime, mtime, ctime, subdirs)
  VALUES(1, 's:/', '', '', 1, 493, 0, 0, 1, 1, 1, 1);
INSERT INTO names(ino, key, parent, name, kind, mode, uid, gid, atime, mtime, ctime)
  VALUES(2, 's:/d', 's:/', 'd', 1, 493, 0, 0, 1, 1, 1);
INSERT INTO names(ino, key, parent, name, kind, mode, uid, gid, atime, mtime, ctime, size)
  VALUES(7, 's:/d/f', 's:/d', 'f', 0, 420, 5, 6, 1, 2, 3, 10);
INSERT INTO extents(ino, offset, length, tag, tag_offset) VALUES(7, 0, 10, 'T', 4);
INSERT INTO holds VALUES(7, 'T');
INSERT INTO totals VALUES(0, 1, 10, 77, 7);
UPDATE sqlite_sequence SET seq = 20 WHERE name = 'names';
PRAGMA user_version = 2;
)";
        ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
        sqlite3_close(db);
    }
    Store s;
    // Opening is all it takes to convert the database; the checks below go through the ordinary
    // store calls.
    ASSERT_EQ(s.open(path, true), 0);
    std::string password;
    EXPECT_TRUE(s.password_of("u", &password));
    Attr a;
    ASSERT_EQ(s.lookup("s:/d/f", &a), 0);
    EXPECT_EQ(a.ino, 7u);
    EXPECT_EQ(a.uid, 5u);
    EXPECT_EQ(a.size, 10u);
    ASSERT_EQ(s.lookup("s:/", &a), 0);
    // The old root row records one subdirectory, which gives 2 + 1 = 3.
    EXPECT_EQ(a.nlink, 3u);
    std::vector<std::pair<std::string, Attr>> entries;
    ASSERT_EQ(s.list("s:/d", &entries), 0);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].first, "f");
    std::string tag;
    uint64_t off = 0, len = 0;
    // Two bytes into an extent that starts at 4 in its tag: the tag offset is 4 + 2 = 6, and 10 -
    // 2 = 8 bytes remain.
    ASSERT_EQ(s.get_extent(7, 2, &tag, &off, &len), 0);
    EXPECT_EQ(tag, "T");
    EXPECT_EQ(off, 6u);
    EXPECT_EQ(len, 8u);
    const Report r = s.report();
    EXPECT_EQ(r.files, 1u);
    EXPECT_EQ(r.bytes, 10u);
    EXPECT_EQ(r.input_bytes, 77u);
    EXPECT_EQ(r.unique_bytes, 7u);
    EXPECT_EQ(r.extents, 1u);
    uint64_t ino = 0;
    ASSERT_EQ(s.create("s:/d/g", KIND_FILE, 0644, 0, 0, "", true, &ino), 0);
    // The new number must follow the old sequence of 20 and not the highest row, which is 7.
    EXPECT_GT(ino, 20u) << "numbers the older layout gave out come back";
    EXPECT_EQ(s.remove("s:/d/f", false), 0);
    // Removing the file takes its size out of the totals but not its input bytes, which count what
    // was sent.
    EXPECT_EQ(s.report().input_bytes, 77u);
}

namespace {

// An authenticated MI session to an emulator.
struct Client {
    // Uses TLS when a certificate directory is given and a plain connection otherwise. The
    // constructor throws when no session comes about, which the TLS test relies on.
    explicit Client(Appliance &app, const std::string &tls_dir = "")
        : session(pgn::create_mi_session(app.options.addr, kUser, kPassword, !tls_dir.empty(), tls_dir,
                                         "client")) {}
    template <typename Req, typename Reply>
    int call(uint32_t id, Req *req, Reply *reply) {
        // Keeps two kinds of failure apart: a request that got no valid reply gives a negative
        // errno value, while a refusal by the emulator gives the positive status from its reply.
        const int rc = miSendRequest(session->ostc(), id, req, reply);
        return rc != 0 ? -rc : reply->status;
    }
    // Opens `path` for a test and returns its handle. The tests also use it to make files: a
    // missing name is created with mode 0644. A failure is recorded, but the calling test goes on.
    uint64_t open(const char *path, uint32_t access = 8, uint32_t *flags = nullptr) {
        mi_open_file_v2_req_t req{access, const_cast<char *>(path), 0644, 0, 0};
        mi_open_file_v2_reply_t reply{};
        EXPECT_EQ(call(MI_OPEN_FILE_V2, &req, &reply), 0);
        if (flags != nullptr) *flags = reply.flags;
        return reply.handle;
    }
    std::shared_ptr<pgn::MISession> session;
};

}  // namespace

TEST(ApplianceService, UnnamedRowsAreRefused) {
    Appliance app;
    // The fixture only records whether the server started. Without this check a failed start would
    // appear later as a client error, with app.server null.
    ASSERT_EQ(app.rc, 0);
    Client c(app);
    mi_rec_i_t req{1};
    mi_rec_i_t reply{};
    // Sent directly and not through Client::call, because these replies have no `status` member;
    // their status is in f0. The request itself succeeds, and the refusal is in the answer.
    EXPECT_EQ(miSendRequest(c.session->ostc(), 0x20000001, &req, &reply), 0);
    EXPECT_EQ(reply.f0, MI_STS_ENOTSUP);
    mi_rec_s_t sreq{const_cast<char *>("x")};
    mi_rec_is_t sreply{};
    EXPECT_EQ(miSendRequest(c.session->ostc(), 0x20000032, &sreq, &sreply), 0);
    EXPECT_EQ(sreply.f0, MI_STS_ENOTSUP);
    mi_free_reply(0x20000032, &sreply);
}

// Requests and replies travel in messages the emulator reuses: replies of many lengths to two
// sessions taking turns each carry their own answer, and every request is counted once.
TEST(ApplianceService, RepliesInReusedMessagesCarryTheirOwnAnswers) {
    Appliance app;
    ASSERT_EQ(app.rc, 0);
    Client a(app), b(app);
    constexpr int kLinks = 12;
    // Link i gets a target of 1 + 150 * i bytes, from 1 up to 1651, filled with a letter of its
    // own. Remains of another reply would show in the length or in the text.
    const auto target_of = [](int i) { return std::string(size_t(1 + i * 150), char('a' + i)); };
    for (int i = 0; i < kLinks; i++) {
        const std::string target = target_of(i), path = "generic:/share1/l" + std::to_string(i);
        mi_symlink_req_t req{const_cast<char *>(target.c_str()), const_cast<char *>(path.c_str()), 0, 0};
        mi_status_reply_t reply{};
        ASSERT_EQ(a.call(MI_SYMLINK, &req, &reply), 0);
    }
    const uint64_t before = app.server->request_counts()[MI_READLINK];
    constexpr int kRounds = 200;
    for (int round = 0; round < kRounds; round++) {
        // 7 and 12 have no common factor, so the rounds visit all twelve links, in the order 0, 7,
        // 2, 9, 4 and so on. Long and short replies thus follow each other.
        const int i = (round * 7) % kLinks;
        const std::string path = "generic:/share1/l" + std::to_string(i);
        mi_path_req_t req{const_cast<char *>(path.c_str())};
        mi_readlink_reply_t reply{};
        Client &c = round % 2 == 0 ? a : b;
        ASSERT_EQ(c.call(MI_READLINK, &req, &reply), 0) << round;
        EXPECT_EQ(std::string(reply.content), target_of(i)) << round;
        mi_free_reply(MI_READLINK, &reply);
        // A refusal between: a short reply after a long one.
        mi_path_req_t missing{const_cast<char *>("generic:/share1/none")};
        EXPECT_EQ(c.call(MI_READLINK, &missing, &reply), ENOENT);
        mi_free_reply(MI_READLINK, &reply);
    }
    // Each round sends two readlinks, one answered and one refused, and both count: 400 for the
    // 200 rounds.
    EXPECT_EQ(app.server->request_counts()[MI_READLINK] - before, uint64_t(2 * kRounds));
}

// A name's attributes are the same whether it is asked for by its path or by an open handle,
// and a refusal names what is missing.
TEST(ApplianceService, StatByPathOrHandleAgree) {
    Appliance app;
    ASSERT_EQ(app.rc, 0);
    Client c(app);
    mi_mkdir_req_t mk{const_cast<char *>("generic:/share1/d"), 0750, 5, 6};
    mi_status_reply_t st{};
    ASSERT_EQ(c.call(MI_MKDIR, &mk, &st), 0);
    mi_symlink_req_t ln{const_cast<char *>("target-text"), const_cast<char *>("generic:/share1/d/l"), 7, 8};
    ASSERT_EQ(c.call(MI_SYMLINK, &ln, &st), 0);
    const uint64_t file = c.open("generic:/share1/d/f");
    const auto stat = [&](mi_path_or_handle_t target, mi_stat_t *out) {
        mi_stat_req_t req{target};
        mi_stat_reply_t reply{};
        const int rc = c.call(MI_STAT, &req, &reply);
        *out = reply.attributes;
        return rc;
    };
    // The first member of a target selects the path (0) or the handle (1). The one not selected is
    // still filled in, with an empty string or 0.
    const auto by_path = [](const char *path) { return mi_path_or_handle_t{0, const_cast<char *>(path), 0}; };
    const mi_path_or_handle_t by_handle{1, const_cast<char *>(""), file};
    mi_stat_t f{}, h{}, d{}, l{}, none{};
    ASSERT_EQ(stat(by_path("generic:/share1/d/f"), &f), 0);
    ASSERT_EQ(stat(by_handle, &h), 0);
    EXPECT_EQ(f.ino, h.ino);
    EXPECT_EQ(f.mode, h.mode);
    // The mode carries the file type as well: 0100000 for a regular file plus the 0644 that
    // Client::open asks for. The directory below has 040000 plus 0750.
    EXPECT_EQ(f.mode, 0100644u);
    EXPECT_EQ(f.size, h.size);
    EXPECT_EQ(f.mtime.seconds, h.mtime.seconds);
    EXPECT_EQ(f.mtime.nanoseconds, h.mtime.nanoseconds);
    ASSERT_EQ(stat(by_path("generic:/share1/d"), &d), 0);
    EXPECT_EQ(d.mode, 040750u);
    EXPECT_EQ(d.uid, 5u);
    // A file and a symlink lie in this directory, but no subdirectory, so the count stays at 2.
    EXPECT_EQ(d.nlink, 2u);
    ASSERT_EQ(stat(by_path("generic:/share1/d/l"), &l), 0);
    // Masks out the permissions and compares the type bits of a symlink alone. Its size is the
    // length of the target text, 11 bytes.
    EXPECT_EQ(l.mode & 0170000u, 0120000u);
    EXPECT_EQ(l.size, std::string("target-text").size());
    EXPECT_EQ(l.gid, 8u);
    EXPECT_NE(f.ino, d.ino);
    EXPECT_NE(f.ino, l.ino);
    EXPECT_EQ(stat(by_path("generic:/share1/d/none"), &none), ENOENT);
    // A handle that was not given out is refused with EBADF, where an unknown path gives ENOENT.
    EXPECT_EQ(stat(mi_path_or_handle_t{1, const_cast<char *>(""), file + 1000}, &none), EBADF);
}

TEST(ApplianceService, ListingsAreFixedAtOpenTenPerRequest) {
    Appliance app;
    ASSERT_EQ(app.rc, 0);
    Client c(app);
    for (int i = 0; i < 23; i++) {
        const std::string path = "generic:/share1/f" + std::to_string(100 + i);
        c.open(path.c_str());
    }
    mi_path_req_t open_req{const_cast<char *>("generic:/share1/")};
    mi_open_dir_reply_t open_reply{};
    ASSERT_EQ(c.call(MI_OPEN_DIR, &open_req, &open_reply), 0);
    c.open("generic:/share1/later");  // not in the listing
    uint64_t offset = 0;
    std::vector<size_t> batches;
    for (;;) {
        // Asks for 100 entries but gets at most ten per reply. The offset for the next request
        // comes from the reply before it.
        mi_read_dir_req_t req{open_reply.handle, offset, 100};
        mi_read_dir_reply_t reply{};
        const int status = c.call(MI_READ_DIR, &req, &reply);
        // The loop accepts two ways for a listing to end: a status of 6, or a next offset of 0 in
        // a reply that still carried entries. The reply is freed on either path.
        if (status == 6) {
            mi_free_reply(MI_READ_DIR, &reply);
            break;
        }
        ASSERT_EQ(status, 0);
        batches.push_back(reply.entries_len);
        offset = reply.next_offset;
        mi_free_reply(MI_READ_DIR, &reply);
        if (offset == 0) break;
    }
    // 23 names give 10 + 10 + 3. Had the name made after the open been included, the last batch
    // would hold 4.
    EXPECT_EQ(batches, (std::vector<size_t>{10, 10, 3}));
    mi_dir_handle_req_t close_req{open_reply.handle};
    mi_status_reply_t close_reply{};
    EXPECT_EQ(c.call(MI_CLOSE_DIR, &close_req, &close_reply), 0);
}

TEST(ApplianceService, ExtentsSpaceAndAlertsOverMi) {
    Options opts;
    // The quota is 300 MiB. The open flags set in the next line, 0x02 and 0x08, must come back
    // combined as 0x0a in the reply to an open.
    opts.quota = uint64_t(300) << 20;
    opts.open_flags = 0x02 | 0x08;
    Appliance app(opts);
    ASSERT_EQ(app.rc, 0);
    Client c(app);
    uint32_t flags = 0;
    const uint64_t h = c.open("generic:/share1/img", 8, &flags);
    EXPECT_EQ(flags, 0x0au);
    mi_file_handle_req_t space{0, h};
    mi_file_handle_reply_t space_reply{};
    EXPECT_EQ(c.call(MI_CHECK_SPACE, &space, &space_reply), 0);
    mi_dstx_set_extent_req_t ext{};
    ext.handle = h;
    ext.image_offset = 0;
    ext.tag = const_cast<char *>("T1");
    ext.length = uint64_t(100) << 20;
    ext.input_bytes = ext.length;
    ext.unique_after_compression = 1000;
    mi_status_reply_t st{};
    EXPECT_EQ(c.call(MI_DSTX_SET_EXTENT_3, &ext, &st), 0);
    // With 100 MiB stored, 200 MiB of the quota are still unused, yet the check already reports no
    // space. It passed above while the file was empty.
    EXPECT_EQ(c.call(MI_CHECK_SPACE, &space, &space_reply), MI_STS_ENOSPC);
    mi_dstx_get_extent_req_t get{h, 4096};
    mi_dstx_get_extent_reply_t got{};
    ASSERT_EQ(c.call(MI_DSTX_GET_EXTENT, &get, &got), 0);
    EXPECT_STREQ(got.tag, "T1");
    // The extent starts at 0 in the file and at 0 in its tag, so byte 4096 of the file is also
    // byte 4096 of the tag.
    EXPECT_EQ(got.blob_offset, 4096u);
    mi_free_reply(MI_DSTX_GET_EXTENT, &got);
    mi_admin_alert_req_t alert{h, 1, 400, const_cast<char *>("slow"), 1};
    EXPECT_EQ(c.call(MI_ADMIN_ALERT, &alert, &st), 0);
    mi_file_handle_req_t close{0, h};
    EXPECT_EQ(c.call(MI_CLOSE_FILE, &close, &space_reply), 0);
    // The first close gave the handle up, so closing it again is refused.
    EXPECT_EQ(c.call(MI_CLOSE_FILE, &close, &space_reply), EBADF);
    // While it runs the database is the emulator's alone: its report comes through it.
    const Report live = app.server->report();
    EXPECT_EQ(live.files, 1u);
    EXPECT_EQ(live.extents, 1u);
    EXPECT_EQ(live.input_bytes, uint64_t(100) << 20);
    // The server must be stopped before the test opens its database directly. The same figures
    // then have to come from the stored rows.
    app.stop();
    Store s;
    ASSERT_EQ(s.open(app.options.db_path), 0);
    Report r = s.report();
    EXPECT_EQ(r.files, 1u);
    EXPECT_EQ(r.extents, 1u);
    EXPECT_EQ(r.input_bytes, uint64_t(100) << 20);
    EXPECT_EQ(r.unique_bytes, 1000u);
    EXPECT_EQ(s.alert_count(), 1u);
}

// A reply goes out only once its change is committed: the emulator program, killed with
// SIGKILL while a client streams the per-file changes at it, comes back with every change it
// acknowledged.
TEST(ApplianceCrash, KilledEmulatorKeepsEveryAcknowledgedChange) {
    xmtest::TempDir dir;
    const std::string addr = unique_loopback(), db = dir.path() + "/appliance.db";
    // Runs the real program as a separate process, so SIGKILL ends the emulator and not the test.
    const std::string program = (build_dir() / "tools/appliance/sorvel-appliance").string();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        execl(program.c_str(), program.c_str(), "--addr", addr.c_str(), "--db", db.c_str(), "--user", kUser,
              "--password", kPassword, "--share", kShare, static_cast<char *>(nullptr));
        _exit(127);
    }
    // The emulator listens once its database is open: seconds in a sanitizer build on a busy machine.
    std::shared_ptr<pgn::MISession> session;
    std::string refused;
    xmtest::wait_until(
        [&] {
            // Connecting throws until the emulator listens. The last message is kept, so that a
            // timeout can say why no session came about.
            try {
                session = pgn::create_mi_session(addr, kUser, kPassword, false, "", "crash");
            } catch (const std::exception &e) {
                refused = e.what();
            }
            return session != nullptr;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(50));
    ASSERT_NE(session, nullptr) << "no session with the emulator within a minute: " << refused;
    const auto call = [&](uint32_t id, auto *req, auto *reply) {
        // Any failure to get a reply becomes -1. The loop below stops at the first result other
        // than 0, which is how it notices the kill.
        const int rc = miSendRequest(session->ostc(), id, req, reply);
        return rc != 0 ? -1 : reply->status;
    };
    // What each file had acknowledged: created, extent, hold, attributes.
    struct Acked {
        bool created = false, extent = false, hold = false, attr = false;
    };
    std::vector<Acked> acked;
    std::atomic<int> replies{0};
    constexpr int kKillAfter = 300;
    // Kills from a second thread while the main loop keeps sending, so the signal can arrive at
    // any point of a request. A round makes five replies, so 300 of them come to about 60 files.
    std::thread killer([&] {
        while (replies.load() < kKillAfter) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        kill(child, SIGKILL);
    });
    for (int i = 0; i < 100000; i++) {
        const std::string path = "generic:/share1/f" + std::to_string(i), tag = "T" + std::to_string(i);
        // The entry is added before the first request, which keeps acked[i] in step with file i. A
        // flag is set only after its reply has arrived; a change cut off in between may or may not
        // be stored, and is not checked.
        acked.emplace_back();
        mi_open_file_v2_req_t open{8, const_cast<char *>(path.c_str()), 0644, 0, 0};
        mi_open_file_v2_reply_t opened{};
        if (call(MI_OPEN_FILE_V2, &open, &opened) != 0) break;
        acked.back().created = true;
        replies++;
        mi_dstx_set_extent_req_t ext{};
        ext.handle = opened.handle;
        ext.tag = const_cast<char *>(tag.c_str());
        // Each file gets a length of its own, so the size read back later also shows that the
        // extent belongs to this file.
        ext.length = 100 + uint64_t(i);
        mi_status_reply_t st{};
        if (call(MI_DSTX_SET_EXTENT_3, &ext, &st) != 0) break;
        acked.back().extent = true;
        replies++;
        mi_dstx_tag_req_t hold{opened.handle, const_cast<char *>(tag.c_str())};
        if (call(MI_DSTX_HOLD_TAG, &hold, &st) != 0) break;
        acked.back().hold = true;
        replies++;
        mi_set_attr_req_t attr{};
        attr.target = {1, const_cast<char *>(""), opened.handle};
        attr.set_mode = 1;
        attr.mode = 0600;
        if (call(MI_SET_ATTR, &attr, &st) != 0) break;
        acked.back().attr = true;
        replies++;
        // The close counts as a reply but has no flag, as nothing it does is looked for in the
        // database afterwards.
        mi_file_handle_req_t close{0, opened.handle};
        mi_file_handle_reply_t closed{};
        if (call(MI_CLOSE_FILE, &close, &closed) != 0) break;
        replies++;
    }
    killer.join();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Accepts only death by SIGKILL. If the emulator had crashed or exited by itself, the test
    // would say nothing about surviving a kill.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    session.reset();
    ASSERT_GE(replies.load(), kKillAfter);
    Store s;
    ASSERT_EQ(s.open(db), 0);
    // The holds are counted with a direct query, on a read-only connection beside the store.
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt *holds = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw, "SELECT count(*) FROM holds WHERE tag = ?", -1, &holds, nullptr), SQLITE_OK);
    for (size_t i = 0; i < acked.size(); i++) {
        SCOPED_TRACE("file " + std::to_string(i));
        const std::string tag = "T" + std::to_string(i);
        Attr a;
        if (!acked[i].created) continue;
        // The store's key for a file differs from the path in the request: generic:/share1/f0 is
        // share1:/f0 here.
        ASSERT_EQ(s.lookup("share1:/f" + std::to_string(i), &a), 0);
        if (acked[i].extent) {
            std::string got;
            uint64_t off = 0, len = 0;
            ASSERT_EQ(s.get_extent(a.ino, 0, &got, &off, &len), 0);
            EXPECT_EQ(got, tag);
            EXPECT_EQ(a.size, 100 + i);
        }
        if (acked[i].hold) {
            sqlite3_bind_text(holds, 1, tag.c_str(), -1, SQLITE_TRANSIENT);
            ASSERT_EQ(sqlite3_step(holds), SQLITE_ROW);
            // Tags are unique to their file, so an acknowledged hold must be found exactly once.
            EXPECT_EQ(sqlite3_column_int(holds, 0), 1);
            // A statement has to be reset before the next tag can be bound to it.
            sqlite3_reset(holds);
        }
        if (acked[i].attr) {
            EXPECT_EQ(a.mode & 07777, 0600u);
        }
    }
    sqlite3_finalize(holds);
    sqlite3_close(raw);
}

TEST(ApplianceService, InjectedFaults) {
    Appliance app;
    ASSERT_EQ(app.rc, 0);
    Client c(app);
    Faults f;
    // Answers each mkdir with this status in place of its real result. The positive value from
    // Client::call shows that the reply arrived normally.
    f.status[MI_MKDIR] = MI_STS_EBUSY;
    app.server->set_faults(f);
    mi_mkdir_req_t mk{const_cast<char *>("generic:/share1/d"), 0755, 0, 0};
    mi_status_reply_t st{};
    EXPECT_EQ(c.call(MI_MKDIR, &mk, &st), MI_STS_EBUSY);
    f = Faults{};
    // 0 drops the connection at the very next request, while -1 is the value for off. The client
    // gets no reply, so the result is a negative EIO and the session is no longer connected.
    f.close_after = 0;
    app.server->set_faults(f);
    EXPECT_EQ(c.call(MI_MKDIR, &mk, &st), -EIO);
    EXPECT_FALSE(ost_mi_is_connected(c.session->ostc()));
    const auto log = app.server->request_log();
    ASSERT_GE(log.size(), 2u);
    // The request that was cut off is logged like an answered one.
    EXPECT_EQ(log.back(), MI_MKDIR);
}

// A database that cannot grow (a full disk) refuses the change with ENOSPC, not as an
// internal fault, keeps serving, and takes changes again once names are removed.
TEST(ApplianceService, AFullDatabaseRefusesChangesWithEnospcAndServesOn) {
    Options opts;
    opts.db_pages = 64;  // of 1 KiB: a few hundred names
    Appliance app(opts);
    ASSERT_EQ(app.rc, 0);
    Client c(app);
    const auto path = [](int i) { return "generic:/share1/directory-with-a-fairly-long-name-" + std::to_string(i); };
    mi_status_reply_t st{};
    int made = 0, refused = 0;
    // The bound only ends the loop if the limit does not take effect. On a refusal `made` is the
    // index of the refused name, so names 0 to made - 1 exist.
    for (; made < 20000; made++) {
        const std::string p = path(made);
        mi_mkdir_req_t mk{const_cast<char *>(p.c_str()), 0755, 0, 0};
        if ((refused = c.call(MI_MKDIR, &mk, &st)) != 0) break;
    }
    ASSERT_EQ(refused, int(MI_STS_ENOSPC)) << "after " << made << " names";
    // Guards against a database that refuses almost from the start, which would leave too few
    // names for the checks below.
    ASSERT_GT(made, 10);
    // The refused name is not there; the others are, and read back.
    const auto stat = [&](const std::string &p) {
        mi_stat_req_t req{mi_path_or_handle_t{0, const_cast<char *>(p.c_str()), 0}};
        mi_stat_reply_t reply{};
        return c.call(MI_STAT, &req, &reply);
    };
    EXPECT_EQ(stat(path(made)), ENOENT);
    EXPECT_EQ(stat(path(0)), 0);
    EXPECT_EQ(stat(path(made - 1)), 0);
    // Removes every second name, which must itself work in a full database and must free enough
    // room for the refused name to be made after all.
    for (int i = 0; i < made; i += 2) {
        const std::string p = path(i);
        mi_path_req_t rm{const_cast<char *>(p.c_str())};
        ASSERT_EQ(c.call(MI_RMDIR, &rm, &st), 0) << i;
    }
    const std::string again = path(made);
    mi_mkdir_req_t mk{const_cast<char *>(again.c_str()), 0755, 0, 0};
    EXPECT_EQ(c.call(MI_MKDIR, &mk, &st), 0);
    EXPECT_EQ(stat(again), 0);
}

TEST(ApplianceService, TlsWithCertificatesForItsAddress) {
    xmtest::Pki pki;
    xmtest::TempDir certs;
    Options opts;
    // The address is chosen here because the certificate has to name it. The fixture picks one by
    // itself only when the options still say 127.0.0.1.
    opts.addr = unique_loopback();
    opts.tls_dir = certs.sub("server");
    pki.write_dir(opts.tls_dir, {opts.addr, "IP:" + opts.addr});
    const std::string client_dir = certs.sub("client");
    pki.write_dir(client_dir, {"client", ""});
    {
        // The scope ends the first server and its session before the certificate directory is
        // rewritten and a second server starts on the same address.
        Appliance app(opts);
        ASSERT_EQ(app.rc, 0);
        Client c(app, client_dir);
        mi_mkdir_req_t mk{const_cast<char *>("generic:/share1/t"), 0755, 0, 0};
        mi_status_reply_t st{};
        EXPECT_EQ(c.call(MI_MKDIR, &mk, &st), 0);
    }
    // A certificate made for another name is refused.
    pki.write_dir(opts.tls_dir, {"other.example", "DNS:other.example"});
    Appliance app(opts);
    ASSERT_EQ(app.rc, 0);
    // The server starts normally with the other certificate; it is the client that compares the
    // name with the address and gives up.
    EXPECT_THROW(Client(app, client_dir), std::runtime_error);
    // TLS_VERIFY_HOSTNAME=0: the chain alone is checked.
    xcomm_ssl_set_default_host_check(false);
    EXPECT_NO_THROW(Client(app, client_dir));
    // An appliance refusing TLS drops the connection at negotiation; lifting the fault admits
    // the next session again.
    Faults f;
    f.refuse_tls = true;
    app.server->set_faults(f);
    EXPECT_THROW(Client(app, client_dir), std::runtime_error);
    app.server->set_faults(Faults{});
    EXPECT_NO_THROW(Client(app, client_dir));
    // The host check is a default for the whole process, so it is switched back on for the tests
    // that run after this one.
    xcomm_ssl_set_default_host_check(true);
}

TEST(ApplianceFaults, ControlText) {
    Faults f;
    std::string bad;
    // The control text holds one fault per line. Numbers may be decimal or hexadecimal and an
    // empty line is skipped. The two numbers after "status" are a request and the status to answer
    // it with, as the check against MI_MKDIR and MI_STS_EBUSY shows.
    ASSERT_TRUE(parse_faults("close_after 3\nstatus 0x2000003a 0x21e00005\n\nslow_ms 20\nstatus6_loop 1\n"
                             "bad_ost_type 1\nrefuse_tls 1\n",
                             &f, &bad));
    EXPECT_EQ(f.close_after, 3);
    EXPECT_EQ(f.status.at(MI_MKDIR), MI_STS_EBUSY);
    EXPECT_EQ(f.slow_ms, 20);
    EXPECT_TRUE(f.status6_loop);
    EXPECT_TRUE(f.bad_ost_type);
    EXPECT_TRUE(f.refuse_tls);
    // Parsing changes the faults it is given and does not start afresh, so "clear" is the way to
    // drop earlier ones.
    ASSERT_TRUE(parse_faults("clear\n", &f, &bad));
    EXPECT_EQ(f.close_after, -1);
    EXPECT_TRUE(f.status.empty());
    // An unknown line makes the call fail and is handed back whole in `bad`. Lines before it have
    // taken effect by then, so slow_ms is already 5.
    EXPECT_FALSE(parse_faults("slow_ms 5\nexplode now\n", &f, &bad));
    EXPECT_EQ(bad, "explode now");
    EXPECT_EQ(f.slow_ms, 5);
}

TEST(ApplianceFaults, ListingLoopAndBadOstType) {
    Appliance app;
    ASSERT_EQ(app.rc, 0);
    Client c(app);
    c.open("generic:/share1/x");
    mi_path_req_t open_req{const_cast<char *>("generic:/share1")};
    mi_open_dir_reply_t open_reply{};
    ASSERT_EQ(c.call(MI_OPEN_DIR, &open_req, &open_reply), 0);
    Faults f;
    f.status6_loop = true;
    app.server->set_faults(f);
    mi_read_dir_req_t req{open_reply.handle, 0, 10};
    mi_read_dir_reply_t reply{};
    // x has not been read yet, but the fault answers with 6, the same status that a client takes
    // as the end of a listing.
    EXPECT_EQ(c.call(MI_READ_DIR, &req, &reply), 6);
    mi_free_reply(MI_READ_DIR, &reply);
    // Starts from fresh faults, so that the listing fault no longer applies and the wrong reply
    // type is tested alone.
    f = Faults{};
    f.bad_ost_type = true;
    app.server->set_faults(f);
    // The client refuses a reply that is not an ost_mi reply and drops the connection.
    EXPECT_EQ(c.call(MI_READ_DIR, &req, &reply), -EIO);
    mi_free_reply(MI_READ_DIR, &reply);
}

}  // namespace appliance_test
