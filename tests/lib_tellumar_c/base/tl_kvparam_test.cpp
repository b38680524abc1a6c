/*
 * Checks the key/value parameter store: parsing of INI files, typed reads with range checks,
 * change notices to subscribers, and the registered help texts. A load fills the store with keys
 * of the form section.name, which the getters then look up. The C functions report failure by a
 * returned error stack or null, while the C++ getters throw. The store must be initialised once
 * before use and finalised after it, which the fixture does around each of its tests; the last
 * tests check that rule itself and the mutex wrapper.
 */
#include "base/tl_kvparam.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/errstack.h"
#include "base/progparam.h"
#include "files/o_stream.h"
#include "support/assert_capture.h"
#include "support/errstack_checks.h"
#include "text/rope.h"

namespace tl_kvparam_test {

namespace {

constexpr const char *kIndexKey = "chunklet_index.load_threads";
constexpr int64_t kU32Max = 4294967295;

// Gives each test a temporary directory and an empty store. The store is ended before the
// directory, the reverse of the order in which they were set up.
class KvparamTest : public tl_test::TempDirTest {
protected:
    void SetUp() override {
        TempDirTest::SetUp();
        tl_kvparam_initialise();
    }
    void TearDown() override {
        tl_kvparam_finalise();
        TempDirTest::TearDown();
    }

    // Binary mode keeps the bytes exactly as given. The stream is a temporary, so the file is
    // closed and complete before the path is returned.
    std::string write(const std::string &name, const std::string &text) {
        std::string file = path(name);
        std::ofstream(file, std::ios::binary) << text;
        return file;
    }

    // The error stack thrown by `fn` (NULL when nothing was thrown); the caller owns it.
    template <typename Fn>
    static errstack_t *thrown(Fn &&fn) {
        // Releasing the stack from the caught exception hands it on, so it outlives the exception
        // object.
        try {
            fn();
        } catch (tl::ErrorStack &error) {
            return error.release();
        }
        return nullptr;
    }
};

// Counts the notices and reads "threads" back at each one, which shows which values are visible at
// that moment. A missing key is recorded as an empty string.
class CountingSubscriber : public tl::kvparam::Subscriber {
public:
    void changed() override {
        ++calls;
        // The returned rope belongs to the caller, and null stands for a missing key.
        rope_t *value = tl_kvparam_get("threads");  // get is allowed from changed()
        last = value != nullptr ? rope_get_string(value) : "";
        if (value != nullptr)
            rope_destroy(value);
    }
    int calls = 0;
    std::string last;
};

// One file covers the syntax. It opens with a UTF-8 byte order mark, which must not become part of
// the first key, and both '=' and ':' separate names from values.
TEST_F(KvparamTest, SectionsSeparatorsCommentsAndContinuations) {
    std::string file = write("a.ini",
                             "\xEF\xBB\xBF"
                             "threads = 4\n"
                             "; a comment\n"
                             "# another comment\n"
                             "\n"
                             "[chunklet_index]   ; inline comment after the header\n"
                             "load_threads = 8 ; inline comment\n"
                             "[chunklet_extractor]\n"
                             "thread_count: 3\n"
                             "spaced name   =   a value with blanks   \n"
                             "semi=a;b\n"
                             "twice = 1\n"
                             "twice = 2\n"
                             "multi = first\n"
                             "   second line\n"
                             "[Chunklet_Index]\n"
                             "load_threads = 99\n");
    tl::kvparam::load(file.c_str());
    EXPECT_EQ(tl::kvparam::get_int(kIndexKey, 1, kU32Max), 8);
    EXPECT_EQ(tl::kvparam::get("threads"), "4");  // before any section: no full stop
    EXPECT_EQ(tl::kvparam::get_int("chunklet_extractor.thread_count", 0, INT64_MAX), 3);
    EXPECT_EQ(tl::kvparam::get("chunklet_extractor.spaced name"), "a value with blanks");
    EXPECT_EQ(tl::kvparam::get("chunklet_extractor.semi"), "a;b");  // ';' without a blank before it
    // When a key is repeated within a section, the last value wins.
    EXPECT_EQ(tl::kvparam::get("chunklet_extractor.twice"), "2");
    // An indented line belongs to the key above it, but its text replaces the earlier value:
    // "first" is gone.
    EXPECT_EQ(tl::kvparam::get("chunklet_extractor.multi"), "second line");
    EXPECT_EQ(tl::kvparam::get("Chunklet_Index.load_threads"), "99");  // keys are case-sensitive
}

TEST_F(KvparamTest, LongLinesAndSectionNamesAreCut) {
    // A line longer than the 200-byte buffer is read in pieces, each a line of its own.
    std::string long_value(250, 'v');
    // Sixty characters, so that the name is longer than the 49 that are kept.
    std::string section(60, 's');
    std::string file = write("long.ini", "[" + section + "]\nkey=" + long_value + "\n");
    errstack_t *error = tl_kvparam_load(file.c_str());
    // The second piece holds no separator, so it is an error line (line 3 by count).
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), TL_ERROR_PARSE);
    es_destroy(error);
    // The first piece of the line holds 199 characters; "key=" takes 4 of them and leaves 195 for
    // the value. This good piece stays stored although the load reported an error.
    EXPECT_EQ(tl::kvparam::get((section.substr(0, 49) + ".key").c_str()), long_value.substr(0, 195));
}

TEST_F(KvparamTest, IntegerRangeAndParseErrors) {
    std::string file = write("b.ini", "[chunklet_index]\nload_threads=0\nbad=eight\nbig=99999999999999999999\nneg=-5\n");
    tl::kvparam::load(file.c_str());

    // The first entry gives the cause and the second names the key and its text. Zero parses as a
    // number but lies below the minimum of 1.
    tl_test::expect_error(thrown([] { tl::kvparam::get_int(kIndexKey, 1, kU32Max); }), TL_ERROR_PARSE,
                          {"Value must be between 1 and 4294967295, not 0.",
                           "Error parsing an integer value for chunklet_index.load_threads. String value is \"0\"."});
    tl_test::expect_error(thrown([] { tl::kvparam::get_int("chunklet_index.bad", 1, kU32Max); }), TL_ERROR_PARSE,
                          {"Bad decimal constant.",
                           "Error parsing an integer value for chunklet_index.bad. String value is \"eight\"."});
    // Twenty digits exceed a 64-bit integer, so this must fail even with the widest upper limit.
    errstack_t *big = thrown([] { tl::kvparam::get_int("chunklet_index.big", 0, INT64_MAX); });
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(es_get_code(big), TL_ERROR_PARSE);
    EXPECT_EQ(big->count, 2u);
    es_destroy(big);
    // Both limits are inclusive: -5 passes a range that holds only -5.
    EXPECT_EQ(tl::kvparam::get_int("chunklet_index.neg", -5, -5), -5);

    errstack_t *missing = thrown([] { tl::kvparam::get_int("chunklet_index.absent", 1, kU32Max); });
    ASSERT_NE(missing, nullptr);
    // An absent key has its own error code and a single entry, unlike a value that cannot be
    // parsed.
    EXPECT_EQ(es_get_code(missing), TL_ERROR_NOT_FOUND);
    EXPECT_EQ(tl_test::entries(missing),
              std::vector<std::string>{"No value found for \"chunklet_index.absent\"."});
    es_destroy(missing);

    // An inverted range is a caller's mistake and asserts, even though the stored value is bad as
    // well.
    EXPECT_ASSERTION(tl::kvparam::get_int(kIndexKey, 2, 1), "min (2) must be <= max (1).");
}

// The store exists but is empty. The C++ getter throws a not-found error for this, and the C
// getter returns null.
TEST_F(KvparamTest, MissingKeyBeforeAnyLoad) {
    errstack_t *error = thrown([] { tl::kvparam::get(kIndexKey); });
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(es_get_code(error), TL_ERROR_NOT_FOUND);
    EXPECT_EQ(tl_test::entries(error),
              std::vector<std::string>{"No value found for \"chunklet_index.load_threads\"."});
    es_destroy(error);
    EXPECT_EQ(tl_kvparam_get(kIndexKey), nullptr);
}

TEST_F(KvparamTest, ParseErrorKeepsGoodEntriesAndTellsNobody) {
    CountingSubscriber subscriber;
    tl::kvparam::subscribe(&subscriber);
    EXPECT_EQ(subscriber.calls, 1);  // told at once
    // Subscribing again gives another immediate notice but no second entry, so the load below
    // raises the count by one only, from 2 to 3.
    tl::kvparam::subscribe(&subscriber);  // a second subscription keeps one entry
    EXPECT_EQ(subscriber.calls, 2);

    std::string good = write("good.ini", "threads=1\nold=yes\n");
    tl::kvparam::load(good.c_str());
    EXPECT_EQ(subscriber.calls, 3);
    EXPECT_EQ(subscriber.last, "1");

    std::string bad = write("bad.ini", "threads=2\n[s]\nnoseparator\nafter=3\n");
    errstack_t *error = tl_kvparam_load(bad.c_str());
    // Lines count from 1 and include the section header, so the line without a separator is number
    // 3.
    tl_test::expect_error(error, TL_ERROR_PARSE, {"Error parsing " + bad + ":3."});
    // The failed load sends no notice, although the new values can already be read.
    EXPECT_EQ(subscriber.calls, 3);
    EXPECT_EQ(tl::kvparam::get("threads"), "2");
    EXPECT_EQ(tl::kvparam::get("s.after"), "3");  // parsing goes on after the error line
    EXPECT_EQ(tl_kvparam_get("old"), nullptr);    // every load starts from an empty map

    // The subscriber is a local object, so it must leave the store's list before the test ends.
    tl::kvparam::unsubscribe(&subscriber);
    tl::kvparam::unsubscribe(&subscriber);  // absent: ignored
    tl::kvparam::load(good.c_str());
    EXPECT_EQ(subscriber.calls, 3);
}

TEST_F(KvparamTest, UnopenableFileKeepsEarlierValues) {
    std::string good = write("good.ini", "threads=7\n");
    tl::kvparam::load(good.c_str());
    std::string absent = path("absent.ini");
    errstack_t *error = tl_kvparam_load(absent.c_str());
    // The open fails before the map is emptied, so 7 is still there below; a parse error, by
    // contrast, has already dropped the old values.
    tl_test::expect_error(error, TL_ERROR_NOT_FOUND, {"Unable to open \"" + absent + "\"."});
    rope_t *value = tl_kvparam_get("threads");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(rope_get_string(value), "7");
    rope_destroy(value);
}

// Printers with the two documented sections' texts.
void print_index(o_stream_t *stream) {
    o_stream_write_string(stream,
                          "Chunklet Index Configuration (chunklet_index section)\n"
                          "-----------------------------------------------------\n"
                          "load_threads\n  The number of threads to use when loading the index.\n");
}
void print_extractor(o_stream_t *stream) {
    o_stream_write_string(stream, "Chunklet Extractor Configuration (chunklet_extractor section)\n");
}

// Gathers the printed help in a rope attached to the stream. The text is copied out first, then
// the stream is destroyed before the rope it writes to.
std::string documentation() {
    o_stream_t *stream = o_stream_create();
    rope_t *collected = rope_create(nullptr);
    os_att_rope(stream, collected);
    tl_kvparam_print_documentation(stream);
    std::string out(rope_get_string(collected), rope_get_length(collected));
    o_stream_destroy(stream);
    rope_destroy(collected);
    return out;
}

TEST_F(KvparamTest, Documentation) {
    static progparam_t params;
    progparam_init(&params);
    params.program_name = "tltest";
    progparam_apply(&params);
    // With nothing registered, a fallback sentence appears that takes its name from the applied
    // program parameters.
    EXPECT_EQ(documentation(), "This build of tltest does not have any kvparams documented.\n");

    // The caller provides the nodes and registration returns the same node. Being static, they
    // stay valid for as long as the list refers to them.
    static tl::kvparam::DocumentationNode index_node, extractor_node, stray_node;
    EXPECT_EQ(tl::kvparam::register_documentation(&index_node, print_index), &index_node);
    tl::kvparam::register_documentation(&extractor_node, print_extractor);
    // The node registered last prints first, and two newlines are added between texts but not
    // after the last one.
    EXPECT_EQ(documentation(), "Chunklet Extractor Configuration (chunklet_extractor section)\n\n\n"
                               "Chunklet Index Configuration (chunklet_index section)\n"
                               "-----------------------------------------------------\n"
                               "load_threads\n  The number of threads to use when loading the index.\n");

    // A node that was never registered asserts and leaves the others in place, as the next
    // printout shows.
    EXPECT_ASSERTION(tl::kvparam::unregister_documentation(&stray_node),
                     "Couldn't find this doco struct in central list.");
    tl::kvparam::unregister_documentation(&extractor_node);  // the first node
    EXPECT_EQ(documentation(), "Chunklet Index Configuration (chunklet_index section)\n"
                               "-----------------------------------------------------\n"
                               "load_threads\n  The number of threads to use when loading the index.\n");
    // The list outlasts this test unless it is emptied; with the last node gone, the fallback
    // sentence returns.
    tl::kvparam::unregister_documentation(&index_node);
    EXPECT_EQ(documentation(), "This build of tltest does not have any kvparams documented.\n");
}

// Uses no fixture, because it has to see the store both absent and present. Reading or finalising
// without a store asserts, as does a second initialise.
TEST(KvparamLifecycleTest, StoreMustExistOnce) {
    EXPECT_ASSERTION(tl::kvparam::get("x"), "Key/value store must be initialised.");
    EXPECT_ASSERTION(tl_kvparam_finalise(), "Key/value store must be initialised.");
    tl::kvparam::Store *store = tl_kvparam_initialise();
    ASSERT_NE(store, nullptr);
    EXPECT_ASSERTION(tl_kvparam_initialise(), "Must not already be initialised.");
    // Each magic value is spoiled in turn and put back before the next check, so that the
    // assertion seen belongs to that field and finalise meets an intact store.
    store->magic2 = 0;
    EXPECT_ASSERTION(tl::kvparam::get("x"), "Key/value store mag2.");
    store->magic2 = tl::kvparam::STORE_MAGIC2;
    store->magic1 = 0;
    EXPECT_ASSERTION(tl::kvparam::get("x"), "Key/value store mag1.");
    store->magic1 = tl::kvparam::STORE_MAGIC1;
    tl_kvparam_finalise();
    EXPECT_ASSERTION(tl::kvparam::get("x"), "Key/value store must be initialised.");
}

// The name is built from a printf-style format, and the wrapper and the C mutex inside it report
// the same one.
TEST(KvparamMutexTest, NamedAndGuarded) {
    tl::Mutex mutex(TL_MUTEX_RANK_NONE, "cluster %s mutex", "body");
    EXPECT_EQ(mutex.name(), "cluster body mutex");
    EXPECT_STREQ(tl_mutex_name(mutex.get()), "cluster body mutex");
    try {
        tl::MutexLock lock(mutex);
        // Trying a mutex that is already held fails at once, even on the thread that holds it.
        EXPECT_FALSE(tl_mutex_try_lock(mutex.get()));
        // Leaves the scope by an exception, so that only the lock's destructor can release the
        // mutex.
        throw 1;
    } catch (int) {
    }
    EXPECT_TRUE(tl_mutex_try_lock(mutex.get()));  // released as the exception left
    // Undoes the successful try above, so the mutex is free before init sets it up under a new
    // name.
    mutex.unlock();
    mutex.init(TL_MUTEX_RANK_NONE, "renamed");
    EXPECT_STREQ(tl_mutex_name(mutex.get()), "renamed");
}

}  // namespace

}  // namespace tl_kvparam_test
