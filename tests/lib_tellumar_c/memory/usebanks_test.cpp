/*
 * Checks how the usebanks layer sets up the default bank, enforces its memory limit, keeps a
 * reserve block and reports failures and leaks. The bank, its limit and its callbacks are
 * process-wide, so the fixture puts them back after each test, and a test that finalises the bank
 * sets it up again before it ends, because the others allocate without initialising. Events reach
 * the tests through a hook that fills a vector, while fatal paths are caught as assertion text.
 */
#include "memory/usebanks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/assertion.h"
#include "base/progparam.h"
#include "platform/plat_eventlog.h"
#include "support/assert_capture.h"

namespace usebanks_test {

namespace {

// Each text belongs to one failure reason: soft when the set limit refuses a request, hard when
// the heap side refuses it. The unknown text is also the answer while no failure has been
// recorded.
constexpr const char *kSoftText = "The application ran into its self-imposed memory limit.";
constexpr const char *kHardText = "The machine ran out of memory. The application is within its memory budget.";
constexpr const char *kUnknownText =
    "The application ran into an unknown memory limit. Internal reference #7D4703D9.";

// Holds its own copies of the strings, so a test can compare them after the hook has returned.
struct Event {
    std::string source;
    plat_event_type type;
    std::string text;
};

// A block deliberately left in a finalised bank, held by the start of its heap block
// so that leak checkers see it as reachable.
void *volatile g_abandoned = nullptr;

int g_reclaims = 0;
// Returning true has the allocation tried again. It then succeeds because the limit that refused
// it is gone, so one failing request costs exactly one call here.
bool reclaim_by_lifting_limit() {
    ++g_reclaims;
    usebanks_set_memory_limit(UINT64_MAX);
    return true;
}
// Returning false says nothing was gained, which sends the failing request on to the out-of-memory
// path.
bool reclaim_nothing() {
    ++g_reclaims;
    return false;
}

int g_out_of_memory_calls = 0;
// Returns normally instead of asserting, so a test can see what the allocator does after an
// installed function comes back.
void count_out_of_memory() { ++g_out_of_memory_calls; }

// Reports go to the event log only under a source name, so the tests give one.
class UsebanksTest : public testing::Test {
protected:
    void SetUp() override {
        static progparam_t params;
        progparam_init(&params);
        params.event_source = "tltest";
        progparam_apply(&params);
        // The hook writes into a member of this test object, so TearDown has to remove it before
        // the object goes away.
        plat_eventlog_set_hook(capture, &events_);
        g_reclaims = 0;
        g_out_of_memory_calls = 0;
    }
    void TearDown() override {
        plat_eventlog_set_hook(nullptr, nullptr);
        // The setters below assert on a bank that is not set up, so a test that stopped between
        // finalise and initialise must leave here.
        if (!usebanks_is_initialised())
            return;
        usebanks_set_memory_limit(UINT64_MAX);
        usebanks_set_reclaim_function(nullptr);
        usebanks_set_out_of_memory_function(usebanks_out_of_memory);
        // Size 0 gives back any reserve a test took, so the next test's byte counts start without
        // one.
        usebanks_set_reserve_size(0);
    }

    static void capture(const plat_event_t *event, void *context) {
        // Only the fifth string of an event is kept as its text; that is the one the tests
        // compare.
        static_cast<std::vector<Event> *>(context)->push_back({event->source, event->type, event->strings[4]});
    }

    std::vector<Event> events_;
};

}  // namespace

TEST_F(UsebanksTest, FailureReasonTextBeforeAnyFailureIsTheUnknownLimit) {
    usebanks_finalise();  // a fresh set-up, whatever ran before in this process
    ASSERT_TRUE(usebanks_initialise(0, UINT64_MAX));
    EXPECT_EQ(usebanks_last_failure_reason(), MEM_STATUS_OK);
    EXPECT_EQ(usebanks_last_request_size(), 0u);
    EXPECT_STREQ(usebanks_failure_reason_text(), kUnknownText);
}

TEST_F(UsebanksTest, SoftFailureIsRecordedReportedAndReclaimed) {
    usebanks_set_reclaim_function(reclaim_by_lifting_limit);
    // With the limit equal to the bytes already in use, even the smallest further request goes
    // over it.
    usebanks_set_memory_limit(usebanks_bytes_allocated());

    void *block = mem_alloc(100);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(g_reclaims, 1);
    EXPECT_EQ(usebanks_last_failure_reason(), MEM_STATUS_SOFT);
    // The recorded size includes the 16-byte header, 100 + 16 = 116, while the event text below
    // names the 100 bytes the caller asked for.
    EXPECT_EQ(usebanks_last_request_size(), 116u);
    EXPECT_STREQ(usebanks_failure_reason_text(), kSoftText);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].source, "tltest");
    EXPECT_EQ(events_[0].type, PLAT_EVENT_WARNING);
    EXPECT_EQ(events_[0].text, "Memory handler reclaiming memory. Reason: soft. Requested: 100 bytes.");
    mem_free(block);
}

TEST_F(UsebanksTest, ExhaustionReleasesTheReserveAndReportsTheFailure) {
    const uint64_t before = usebanks_bytes_allocated();
    ASSERT_TRUE(usebanks_set_reserve_size(65536));
    EXPECT_FALSE(usebanks_reserve_released());
    usebanks_set_reclaim_function(reclaim_nothing);

    // A size that overflows with its header is refused by the heap side: "hard".
    std::string report = tl_test::assertion_of([] { mem_alloc(UWIDE_MAX); });
    // The total in the report equals the one sampled before the 65536-byte reserve was taken, so
    // the reserve has already been given back when the report is built.
    EXPECT_NE(report.find(std::string("Out of memory.\n") + kHardText + "\nBytes allocated (malloc)  = " +
                          std::to_string(before) + ".\nBytes available from OS   = "),
              std::string::npos)
        << report;
    // This is UWIDE_MAX, 2^64 - 1: the report shows the caller's size, not a sum with the header.
    EXPECT_NE(report.find("\nBytes in failed request   = 18446744073709551615.\n"), std::string::npos) << report;
    EXPECT_NE(report.find("usebanks"), std::string::npos) << report;
    EXPECT_EQ(g_reclaims, 1);
    EXPECT_TRUE(usebanks_reserve_released());
    EXPECT_EQ(usebanks_bytes_allocated(), before);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].text,
              "Memory handler reclaiming memory. Reason: hard. Requested: 18446744073709551615 bytes.");
}

TEST_F(UsebanksTest, InstalledOutOfMemoryFunctionIsCalledOnceBeforeTheAssertion) {
    usebanks_set_out_of_memory_function(count_out_of_memory);
    usebanks_set_memory_limit(usebanks_bytes_allocated());
    std::string report = tl_test::assertion_of([] { mem_alloc(10); });
    EXPECT_EQ(g_out_of_memory_calls, 1);
    EXPECT_EQ(report.rfind("Out of memory.\n", 0), 0u) << report;
    // Once the installed function has returned, the assertion carries the allocator's own name; in
    // the next test, with no function installed, it carries "usebanks".
    EXPECT_NE(report.find("mem_thin"), std::string::npos) << report;
}

TEST_F(UsebanksTest, WithoutOutOfMemoryFunctionExhaustionAssertsPlainly) {
    usebanks_set_out_of_memory_function(nullptr);
    usebanks_set_memory_limit(0);
    std::string report = tl_test::assertion_of([] { mem_alloc(10); });
    EXPECT_EQ(report.rfind("Out of memory.\n", 0), 0u) << report;
    EXPECT_NE(report.find("usebanks"), std::string::npos) << report;
}

TEST_F(UsebanksTest, ReserveSizeChangeTakesANewBlockOnlyWhenTheSizeDiffers) {
    ASSERT_TRUE(usebanks_set_reserve_size(4096));
    // Includes the reserve with its header, 4096 + 16 = 4112 bytes.
    const uint64_t held = usebanks_bytes_allocated();
    // Below the present total: freeing and taking the reserve again would fail.
    usebanks_set_memory_limit(held - 1);
    EXPECT_TRUE(usebanks_set_reserve_size(4096));
    EXPECT_FALSE(usebanks_reserve_released());
    EXPECT_EQ(usebanks_bytes_allocated(), held);

    // A new size frees the old block first and then asks for 8192 + 16 = 8208 bytes. That would
    // end at held - 4112 + 8208, above the limit of held - 1, so the call fails and no reserve is
    // left.
    EXPECT_FALSE(usebanks_set_reserve_size(8192));
    EXPECT_TRUE(usebanks_reserve_released());
    EXPECT_EQ(usebanks_bytes_allocated(), held - 4112);

    usebanks_set_memory_limit(UINT64_MAX);
    // The size of 8192 stays set although taking it failed, so this call needs no size and gets
    // the 8208-byte block once the limit is lifted.
    EXPECT_TRUE(usebanks_reserve_allocate());
    EXPECT_EQ(usebanks_bytes_allocated(), held - 4112 + 8208);
    EXPECT_ASSERTION(usebanks_reserve_allocate(), "Reserve block is present.");
    EXPECT_TRUE(usebanks_set_reserve_size(0));
    EXPECT_TRUE(usebanks_reserve_released());
    EXPECT_EQ(usebanks_bytes_allocated(), held - 4112);
}

TEST_F(UsebanksTest, MemoryLimitIsKeptInStepWithTheAllocator) {
    usebanks_set_memory_limit(1 << 30);
    EXPECT_EQ(usebanks_get_memory_limit(), 1u << 30);
    EXPECT_EQ(mem_thin_get_limit(), 1u << 30);
    // Goes round usebanks and changes only the allocator's limit; the getter compares both values
    // and asserts when they differ.
    mem_thin_set_limit(1 << 20);
    EXPECT_ASSERTION(usebanks_get_memory_limit(), "Memory limit mismatch between usebanks and mem_thin.");
}

TEST_F(UsebanksTest, EmergencyFunctionsRefuseUnknownReasons) {
    mem_bank_t *bank = mem_get_default_bank();
    // Reason 7 is neither reclaim nor exhausted, so it reaches the default branch of the switch.
    EXPECT_ASSERTION(usebanks_default_bank_emergency(7, bank, 1, 17), "Switch defaulted.");
    // The static bank has nothing to reclaim with: it answers false here and asserts only when
    // told that memory is exhausted.
    EXPECT_FALSE(usebanks_static_bank_emergency(MEM_REASON_RECLAIM, bank, 1, 17));
    EXPECT_ASSERTION(usebanks_static_bank_emergency(MEM_REASON_EXHAUSTED, bank, 1, 17),
                     "Static heap memory is exhausted!");
    EXPECT_ASSERTION(usebanks_static_bank_emergency(7, bank, 1, 17), "Switch defaulted.");
}

TEST_F(UsebanksTest, BaseIsTheDefaultAndStaticBank) {
    mem_bank_t *bank = mem_get_default_bank();
    ASSERT_NE(bank, nullptr);
    EXPECT_STREQ(bank->name, "Base");
    EXPECT_EQ(mem_get_static_bank(), bank);
    EXPECT_EQ(bank->emergency, usebanks_default_bank_emergency);
    EXPECT_EQ(mem_thin_get_limit(), UINT64_MAX);
    EXPECT_ASSERTION(usebanks_initialise(0, UINT64_MAX), "This package is already initialised.");
}

TEST_F(UsebanksTest, FinaliseReportsALeakAndTheBankCanBeSetUpAgain) {
    void *leaked = mem_alloc(100);
    g_abandoned = static_cast<char *>(leaked) - MEM_HEADER_SIZE;
    usebanks_finalise();
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].source, "tltest");
    EXPECT_EQ(events_[0].type, PLAT_EVENT_WARNING);
    // The figure is the 100 requested bytes plus the 16-byte header.
    EXPECT_EQ(events_[0].text,
              "\nA memory leak was detected just before termination.\nThe memory bank still contains 116 block(s).");
    EXPECT_FALSE(usebanks_is_initialised());
    EXPECT_EQ(mem_get_default_bank(), nullptr);

    EXPECT_ASSERTION(usebanks_set_memory_limit(1), "Usebanks package is not initialized.");
    EXPECT_ASSERTION(usebanks_finalise(), "Usebanks package is not initialized.");
    EXPECT_ASSERTION(usebanks_reserve_allocate(), "Not init.");
    EXPECT_ASSERTION(usebanks_default_bank_emergency(MEM_REASON_RECLAIM, nullptr, 1, 17), "Not init!");

    ASSERT_TRUE(usebanks_initialise(0, 1 << 20));
    EXPECT_EQ(usebanks_get_memory_limit(), 1u << 20);
    // A new set-up counts from zero, even though the abandoned block was never freed.
    EXPECT_EQ(usebanks_bytes_allocated(), 0u);
    EXPECT_EQ(usebanks_last_failure_reason(), MEM_STATUS_OK);
}

TEST_F(UsebanksTest, ReserveIsNotReportedAsALeak) {
    usebanks_finalise();
    ASSERT_TRUE(usebanks_initialise(4096, UINT64_MAX));
    EXPECT_FALSE(usebanks_reserve_released());
    // The reserve counts as allocated while the bank is up, yet the finalise that follows sends no
    // leak event for it.
    EXPECT_EQ(usebanks_bytes_allocated(), 4096u + 16);
    usebanks_finalise();
    EXPECT_TRUE(events_.empty());
    ASSERT_TRUE(usebanks_initialise(0, UINT64_MAX));
}

TEST_F(UsebanksTest, ReserveThatCannotBeTakenFailsInitialisation) {
    usebanks_finalise();
    // Adding the 16-byte header to 2^64 - 9 passes the 64-bit range, so the reserve cannot be
    // taken. The failed call must leave nothing half set up, or the initialise below would assert.
    EXPECT_FALSE(usebanks_initialise(UWIDE_MAX - 8, UINT64_MAX));
    EXPECT_FALSE(usebanks_is_initialised());
    EXPECT_EQ(mem_get_default_bank(), nullptr);
    ASSERT_TRUE(usebanks_initialise(0, UINT64_MAX));
    EXPECT_TRUE(usebanks_reserve_released());
}

TEST_F(UsebanksTest, LeakReportCarriesTheCallersTextAndSkipsAnEmptyBank) {
    mem_bank_t empty{};
    mem_thin_bank_init(&empty, "empty");
    char text[AS_REPORT_SIZE] = "live objects";
    mem_bank_leak_report(&empty, true, text);
    EXPECT_TRUE(events_.empty());
    mem_thin_bank_finalise(&empty);

    void *block = mem_alloc(30);
    // The text is still exactly "live objects" here, since the report on the empty bank left it
    // alone. The event puts it ahead of the leak message, and 46 is 30 + 16.
    mem_bank_leak_report(mem_get_default_bank(), false, text);
    ASSERT_EQ(events_.size(), 1u);
    EXPECT_EQ(events_[0].text, "live objects\nA memory leak was detected just before termination.\n"
                               "The memory bank still contains 46 block(s).");
    mem_free(block);
}

}  // namespace usebanks_test
