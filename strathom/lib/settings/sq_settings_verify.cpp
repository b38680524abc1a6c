/*
 * Checks setting values against the limits of their own kind and against the other settings they
 * depend on. sq_settings_verify takes one number, skips inactive settings and sends string
 * settings to sq_settings_verify_str and the others to the large switch in verify_integer;
 * sq_settings_verify_all runs it over the whole table and stops at the first refusal. A rule
 * yields NULL for an accepted value, or a new error stack that is passed up without being kept or
 * released here. Nothing is stored or changed in the settings object, so values must be set before
 * they are verified. The last two functions serve callers with limits of their own.
 */
#include "settings/sq_settings_verify.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "blob/sq_blob_budget.h"
#include "chunking/chunklet_parser.h"
#include "compress/compress.h"
#include "files/pathname.h"
#include "maintenance/sq_verify_scrub.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "text/misc.h"
#include "text/rope.h"

static constexpr const char *AS_MODULE = "sq_settings_verify";

namespace {

// Serves as the upper end of rules that have only a lower bound but whose message prints both
// ends. An int64_t cannot exceed it, so in those rules only the lower bound can fail.
constexpr int64_t I64_MAX = INT64_MAX;
// The largest 32-bit unsigned value, held in a signed 64-bit constant so that comparisons with
// setting values stay signed: -1 is then below the range instead of wrapping to a huge number.
constexpr int64_t U32_MAX = 4294967295LL;

using ull = unsigned long long;
using ll = long long;

// The size text of a value: the largest unit that divides it exactly ("512K", "100T").
struct SizeText {
    // Used as a temporary inside the argument list of fail. It lives until the end of the full
    // expression, so the pointer to its text stays valid for the whole call; keeping that pointer
    // in a variable for a later statement would leave it dangling.
    explicit SizeText(int64_t value) { misc_format_exact_size_signed(value, text); }
    // For bounds beyond the signed range (8192P).
    struct Unsigned {};
    // The empty tag type selects this constructor explicitly. Without it, a value such as 2^63
    // would have to pass through int64_t, where it does not fit.
    SizeText(Unsigned, uint64_t value) { misc_format_exact_size(value, text); }
    char text[MISC_BUFFER_SIZE];
};

// Relations between settings may meet extreme values of other settings: these
// saturate instead of overflowing.
int64_t sat_add(int64_t a, int64_t b) {
    // An addition can overflow only when both operands have the same sign, so the sign of b alone
    // tells which end was passed. For example, INT64_MAX plus 64 gives INT64_MAX, and INT64_MIN
    // plus -64 gives INT64_MIN. A bound computed from an extreme neighbour thus stays extreme
    // instead of wrapping round to a value that would let a bad setting through.
    int64_t r;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

int64_t sat_mul(int64_t a, int64_t b) {
    // An overflowing product has two nonzero operands, so comparing their signs is enough to
    // choose the end: different signs saturate downwards, equal signs upwards. Twice a body size
    // of INT64_MAX therefore stays INT64_MAX.
    int64_t r;
    if (__builtin_mul_overflow(a, b, &r))
        return (a < 0) != (b < 0) ? INT64_MIN : INT64_MAX;
    return r;
}

// Creates every error that originates in these rules and gives it code SQ_ERROR_BAD_SETTING at
// once, so functions that are called directly, without passing through sq_settings_verify, return
// the same code. The argument types must match the format exactly, which is why int64_t values are
// cast to ll or ull before they are passed.
errstack_t *fail(const char *format, ...) TL_PRINTF(1, 2);
errstack_t *fail(const char *format, ...) {
    va_list args;
    va_start(args, format);
    errstack_t *error = es_vcreate(SQ_ERROR_BAD_SETTING, format, args);
    va_end(args);
    return error;
}

// Adds a second entry to an existing stack and hands the same pointer back, so that a rule can
// build both entries within one return expression. The error must not be NULL. The entry goes
// through "%s", so percent signs in it are not read as conversions.
errstack_t *with_entry(errstack_t *error, const char *entry) {
    es_push(error, "%s", entry);
    return error;
}

// Both ends are included. When low is greater than high no value passes, and some rules with
// computed bounds rely on that.
bool in(int64_t value, int64_t low, int64_t high) { return value >= low && value <= high; }

// A unit of zero or less gives false before the remainder is taken, so an unverified cycle size of
// 0 leads to a refusal and not to a division by zero. A value of 0 is a multiple of any positive
// unit.
bool multiple_of(int64_t value, int64_t unit) { return unit > 0 && value % unit == 0; }

// The format must hold exactly two %lld conversions, for low and then high. It is a real format
// string, so a literal percent sign in it has to be doubled, as the cluster table flush percentage
// does.
errstack_t *between(int64_t value, int64_t low, int64_t high, const char *format) {
    return in(value, low, high) ? nullptr : fail(format, static_cast<ll>(low), static_cast<ll>(high));
}

// The same test as between, for messages that spell out the lower bound themselves: the format
// takes one %lld, the upper bound. When a lower bound changes, the number inside the text has to
// be changed too.
errstack_t *upper(int64_t value, int64_t low, int64_t high, const char *format) {
    return in(value, low, high) ? nullptr : fail(format, static_cast<ll>(high));
}

// Takes a finished text, not a format: it is passed through "%s", so conversions in it are not
// expanded and a percent sign is written once. The same holds for require.
errstack_t *boolean(int64_t value, const char *text) { return value == 0 || value == 1 ? nullptr : fail("%s", text); }

errstack_t *require(bool valid, const char *text) { return valid ? nullptr : fail("%s", text); }

// Checks one of the three lengths against the other two, which are read from the settings object.
// The distances are tested under the mean length only, so after a change of the minimum or the
// maximum the mean must be verified as well. Together the rules force a ladder: a minimum of 64
// needs a mean of at least 128, and that needs a maximum of at least 192.
errstack_t *verify_chunklet_lengths(const sq_settings *s, uint64_t number, int64_t v) {
    // The parser decides the limit of the maximum length, so an id other than these two is refused
    // first, whichever of the three lengths is being checked. A further parser needs its id here
    // and its limit in the default branch below.
    const int64_t parser = sq_settings_get_integer(s, SQ_SETTINGS_CHUNKLET_PARSER);
    if (parser != CHUNKLET_PARSER_ID_FLEX5 && parser != CHUNKLET_PARSER_ID_MD5)
        return with_entry(fail("Internal reference #E76FAF86."), "Unknown chunklet parser.");
    const int64_t minimum = sq_settings_get_integer(s, SQ_SETTINGS_MINIMUM_CHUNKLET_LENGTH);
    const int64_t maximum = sq_settings_get_integer(s, SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH);
    switch (number) {
    case SQ_SETTINGS_MINIMUM_CHUNKLET_LENGTH:
        return v >= 64 ? nullptr : fail("The minimum chunklet length must be at least %s.", SizeText(64).text);
    case SQ_SETTINGS_MEAN_CHUNKLET_LENGTH:
        // The subtraction is done on the maximum with saturation, so an extreme maximum cannot
        // wrap. With a maximum of 65536 the largest mean accepted is 65472.
        if (v > sat_add(maximum, -64))
            return fail("The maximum chunklet length must be at least %s bytes greater than the mean\nchunklet length.",
                        SizeText(64).text);
        if (v < sat_add(minimum, 64))
            return fail("The mean chunklet length must be between the minimum and the maximum\nchunklet lengths, and "
                        "the minimum distance between the mean and the minimum\nchunklet lengths must be %s bytes.",
                        SizeText(64).text);
        return nullptr;
    // Reached for the maximum length. Only the upper limit is tested here, 1048576 bytes for FLEX5
    // and 102400 for MD5; the lower limit follows from the distance rule of the mean length.
    default: {
        const int64_t limit = parser == CHUNKLET_PARSER_ID_FLEX5 ? 1048576 : 102400;
        return v <= limit ? nullptr
                          : fail("The maximum chunklet length must be less than or equal to %s.", SizeText(limit).text);
    }
    }
}

// P = furcation ^ depth by repeated signed products; a product below its predecessor
// counts as overflow (the tree is then surely large enough).
errstack_t *verify_tree_depth(const sq_settings *s, int64_t depth) {
    // Bounds the loop below to ten rounds as well as the setting itself.
    if (!in(depth, 1, 10))
        return fail("Cluster tree depth must be between 1 and %lld.", 10LL);
    const int64_t furcation = sq_settings_get_integer(s, SQ_SETTINGS_CLUSTER_TREE_FURCATION);
    const int64_t clusters = sq_settings_get_integer(s, SQ_SETTINGS_MAX_CLUSTER_COUNT);
    // With a furcation of 256, a depth of 3 gives 16777216 and a depth of 4 gives 4294967296,
    // which holds even the largest cluster count allowed, 4294967295. With a furcation of 65536
    // and a depth of 4 the last product is 2^64, which wraps to 0; that is below the previous
    // 2^48, so the overflow flag is set and the tree is accepted although the final product is 0.
    int64_t product = 1;
    bool overflowed = false;
    for (int64_t i = 0; i < depth; ++i) {
        // The multiplication is done on unsigned values because overflow of a signed product is
        // undefined behaviour, and the comparison that follows needs the wrapped result.
        const auto next = static_cast<int64_t>(static_cast<uint64_t>(product) * static_cast<uint64_t>(furcation));
        if (next < product)
            overflowed = true;
        product = next;
    }
    // The flag is tested first because after a wrap the product no longer says anything about the
    // size of the tree. Equality is enough: each cluster needs one place.
    if (overflowed || product >= clusters)
        return nullptr;
    return fail("The cluster tree depth and furcation do not create a large enough tree (%lld) to\nhold the maximum "
                "number of clusters (%lld).",
                static_cast<ll>(product), static_cast<ll>(clusters));
}

// Checks the header space settings as a group and takes no value of its own, because the low and
// the critical threshold share it. A fault in the group is reported under whichever of the two is
// verified first, even when the round up size is the cause. Both thresholds may run from 1 MB to
// 100 GB, and the critical one must be strictly below the low one.
errstack_t *verify_header_space(const sq_settings *s) {
    const int64_t round_up = sq_settings_get_integer(s, SQ_SETTINGS_CLUSTER_HEADER_ROUND_UP_SIZE);
    const int64_t low = sq_settings_get_integer(s, SQ_SETTINGS_CLUSTER_HEADER_LOW_SPACE_THRESHOLD);
    const int64_t critical = sq_settings_get_integer(s, SQ_SETTINGS_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD);
    errstack_t *error = nullptr;
    if (!in(round_up, 512, 2048))
        error = fail("Cluster header log round up size must be between %lld and %lld.", 512LL, 2048LL);
    else if (!in(low, 1048576, 107374182400LL))
        error = fail("Cluster header low space threshold must be between %lld and %lld.", 1048576LL, 107374182400LL);
    else if (!in(critical, 1048576, 107374182400LL))
        error = fail("Cluster header critical space threshold must be between %lld and %lld.", 1048576LL,
                     107374182400LL);
    else if (critical >= low)
        error = fail("Cluster header critical space threshold must be lower than the cluster header low space "
                     "threshold.");
    // Pushed on top of whichever error the chain above produced, so the caller also learns which
    // settings belong to the group. The chain stops at the first fault, so there is one specific
    // entry below this one.
    if (error != nullptr)
        es_push(error, "The combination of ClusterHeaderLowSpaceThreshold and ClusterHeaderCriticalSpaceThreshold "
                       "settings is invalid.");
    return error;
}

// A compact index cycle grows at target + tolerance percent of its slots: above 100
// no array could hold its entries.
errstack_t *verify_compact_fullness(int64_t target, int64_t tolerance) {
    if (target + tolerance <= 100)
        return nullptr;
    return fail("The compact index target size plus its tolerance must be no more than %lld.", 100LL);
}

// Holds one rule for each active integer setting. The argument v is the value under test, and
// other settings are read through get, possibly before their own rules have run; bounds derived
// from them must therefore cope with any value. A relation is often tested under just one of its
// settings: a larger maximum chunklet length, for example, is refused under the cluster body size.
// After changing one setting, verify all of them.
errstack_t *verify_integer(const sq_settings *s, uint64_t number, int64_t v) {
    auto get = [s](uint64_t n) { return sq_settings_get_integer(s, n); };
    switch (number) {
    case SQ_SETTINGS_CHUNKLET_PARSER:
        // The sign is tested first because the cast would turn a negative id into a very large
        // unsigned one before the lookup.
        if (v < 0 || chunklet_parser_find_by_id(static_cast<uint64_t>(v)) == nullptr)
            return with_entry(fail("Internal reference #C46A19EC."), "Unknown chunklet parser.");
        return nullptr;
    case SQ_SETTINGS_MINIMUM_CHUNKLET_LENGTH:
    case SQ_SETTINGS_MEAN_CHUNKLET_LENGTH:
    case SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH:
        return verify_chunklet_lengths(s, number, v);
    // Lists the functions that may not be selected, not those that may. A new compression function
    // that must not be used for a store has to be added here.
    case SQ_SETTINGS_COMPRESSION_FUNCTION:
        if (v == COMPRESS_LZ || v == COMPRESS_PLAYBACK_LZ || v == COMPRESS_UNKNOWN)
            return fail("Unsupported compression function \"%s\".", compress_description(static_cast<uint32_t>(v)));
        return nullptr;
    case SQ_SETTINGS_HASH_FUNCTION:
        return require(v == 0 || v == 1 || in(v, 7, 11), "Unknown hash function.");
    case SQ_SETTINGS_BLOB_TAG:
        return require(in(v, 0, 2), "Unknown BLOB tag algorithm.");
    case SQ_SETTINGS_REFERENCE_COUNTING:
        return boolean(v, "Unknown reference counting mode.");
    case SQ_SETTINGS_BITMAP_RUNS_PER_CYCLE:
        if (!in(v, 1, 16))
            return fail("Bitmap runs per cycle must be between 1 and %lld.", 16LL);
        // One run needs no compression, so 1 passes whatever the compression function is; 4 runs
        // with function 0 are refused.
        return require(v == 1 || get(SQ_SETTINGS_BITMAP_COMPRESSION_FUNCTION) != 0,
                       "Multiple bitmap runs per cycle is only supported for compressed bitmaps.");
    case SQ_SETTINGS_BITMAP_SET_BIT_COUNT:
        return upper(v, 1, 10, "Bitmap set bit count must be between 1 and %lld.");
    case SQ_SETTINGS_BITMAP_COMPRESSION_FUNCTION:
        return require(in(v, 0, 3), "Unknown bitmap compression function.");
    case SQ_SETTINGS_INDEX_CACHE_MODE:
        return require(in(v, 0, 4), "Unknown index cache mode.");
    case SQ_SETTINGS_INDEX_CYCLE_MIN_SPLIT_THRESHOLD:
        return between(v, 5, 95, "The minimum index cycle split threshold must be betweeen %lld and %lld.");
    case SQ_SETTINGS_INDEX_CYCLE_MAX_SPLIT_THRESHOLD:
        // Compared with the minimum before the range test, so a value that breaks both rules gets
        // the message about the minimum. Equal thresholds are accepted.
        if (v < get(SQ_SETTINGS_INDEX_CYCLE_MIN_SPLIT_THRESHOLD))
            return fail("The maximum index cycle split threshold must be greater or equal to the\nminimum split "
                        "threshold.");
        return between(v, 5, 95, "The maximum index cycle split threshold must be between %lld and %lld.");
    case SQ_SETTINGS_INDEX_CYCLE_WRITE_CACHE_SIZE:
        if (v < 1024)
            return fail("The index cycle write cache must be at least %s.", SizeText(1024).text);
        if (v > 524288)
            return fail("The index cycle write cache must be less than or equal to %s.", SizeText(524288).text);
        return nullptr;
    case SQ_SETTINGS_INDEX_MAX_SIZE: {
        // The range of the cycle size, 512K to 512M, is enforced here, while the rule of the cycle
        // size itself tests only the multiple of 512K. A cycle size of 0 passes that rule and is
        // stopped by this one, so both settings have to be verified together.
        const int64_t cycle = get(SQ_SETTINGS_INDEX_CYCLE_SIZE);
        if (!in(cycle, 524288, 536870912))
            return fail("The index cycle size must be at least %s and no more than %s.", SizeText(524288).text,
                        SizeText(536870912).text);
        // Zero means that no maximum is set: it skips this test and the duplication test and
        // passes the multiple test, since 0 is a multiple of any cycle. Negative sizes are nonzero
        // and below the limit, so they are refused here. With a cycle of 524288, a maximum of
        // 1048576 is accepted and one of 786432 is not.
        if (v != 0 && v < 524288)
            return fail("The maximum index size must be at least %s.", SizeText(524288).text);
        if (v != 0 && get(SQ_SETTINGS_DUPLICATE_THRESHOLD) != 0)
            return fail("You cannot use both a maximum index size and enable chunklet duplication.");
        if (!multiple_of(v, cycle))
            return fail("The maximum index size must be a multiple of %s.", SizeText(cycle).text);
        return nullptr;
    }
    case SQ_SETTINGS_INDEX_SIFT_METHOD:
        return require(in(v, 1, 6), "Unknown index sift method.");
    case SQ_SETTINGS_INDEX_SIFT_STRENGTH:
        return between(v, 1, 100, "The index sift strength must be between %lld and %lld.");
    case SQ_SETTINGS_CLUSTER_BODY_SIZE:
        // First link of a chain of sizes: the body must hold two chunklets of maximum length, and
        // the body cache and the cluster queue must each hold two bodies. A maximum chunklet
        // length of 102400 needs a body of at least 204800, and with that body the cache and the
        // queue need at least 409600 each.
        if (v < sat_mul(2, get(SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH)))
            return fail("Average cluster body size must be at least twice the maximum chunklet length.");
        if (v > 104857600)
            return fail("Cluster body size must be less than or equal to %s.", SizeText(104857600).text);
        return nullptr;
    case SQ_SETTINGS_CLUSTER_FAT_CHUNKLET_PERCENT:
        return between(v, 50, 100, "Cluster fat chunklet percent must be between %lld and %lld.");
    case SQ_SETTINGS_CLUSTER_HEADER_CACHE_SIZE:
        return v >= 1048576 ? nullptr
                            : fail("The cluster header cache size must be at least %s.", SizeText(1048576).text);
    case SQ_SETTINGS_CLUSTER_BODY_CACHE_SIZE:
    case SQ_SETTINGS_CLUSTER_QUEUE_SIZE: {
        // The two settings share the bound and differ in the message only, so the number is looked
        // at again when the error is built.
        const int64_t bound = sat_mul(2, get(SQ_SETTINGS_CLUSTER_BODY_SIZE));
        if (v >= bound)
            return nullptr;
        return fail(number == SQ_SETTINGS_CLUSTER_BODY_CACHE_SIZE ? "The cluster body cache size must be at least %s."
                                                                  : "The cluster queue size must be at least %s.",
                    SizeText(bound).text);
    }
    case SQ_SETTINGS_CLUSTER_QUEUE_THREAD_COUNT:
    case SQ_SETTINGS_RETRIEVE_QUEUE_THREAD_COUNT:
        return upper(v, 1, 128, "The number of cluster queue write threads must be between 1 and %lld.");
    case SQ_SETTINGS_CLUSTER_TREE_FURCATION:
        return upper(v, 1, 65536, "Cluster tree furcation must be between 1 and %lld.");
    case SQ_SETTINGS_CLUSTER_TREE_DEPTH:
        return verify_tree_depth(s, v);
    case SQ_SETTINGS_RETRIEVE_MAX_GAP_SIZE: {
        // Both ends come from other settings and are included. If the block transfer size were
        // larger than the body size, no gap size would pass, and the message would show the two
        // conflicting values.
        const int64_t block = get(SQ_SETTINGS_OPTIMUM_BLOCK_TRANSFER_SIZE);
        const int64_t body = get(SQ_SETTINGS_CLUSTER_BODY_SIZE);
        if (in(v, block, body))
            return nullptr;
        return fail("The retrieve maximum gap size must have a minimum value of the\nOptimumBlockTransferSize (%lld), "
                    "and a maximum value of ClusterBodySize (%s).",
                    static_cast<ll>(block), SizeText(body).text);
    }
    case SQ_SETTINGS_DELETE_BUFFER_SIZE:
        return v >= 1 ? nullptr : fail("The delete buffer size must be at least %s.", SizeText(1).text);
    case SQ_SETTINGS_RETRIEVE_BUFFER_SIZE:
    case SQ_SETTINGS_RETRIEVE_STREAM_BUFFER_SIZE: {
        // Room for one chunklet of maximum length, counted as at least 102400 bytes, plus one
        // transfer block. With chunklets of up to 65536 and a block of 262144 the bound is 102400
        // + 262144 = 364544, shown as 356K.
        const int64_t bound = sat_add(std::max<int64_t>(get(SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH), 102400),
                                      get(SQ_SETTINGS_OPTIMUM_BLOCK_TRANSFER_SIZE));
        if (v >= bound)
            return nullptr;
        return fail(number == SQ_SETTINGS_RETRIEVE_BUFFER_SIZE ? "The retrieve buffer size must be at least %s."
                                                               : "The retrieve stream buffer size must be at least %s.",
                    SizeText(bound).text);
    }
    case SQ_SETTINGS_STORE_BUFFER_SIZE: {
        // Like the retrieve buffers but with room for three chunklets of maximum length. For 65536
        // and a block of 262144 this gives 196608 + 262144 = 458752, shown as 448K. The 102400
        // floor applies while three chunklets are smaller than that.
        const int64_t bound = sat_add(std::max<int64_t>(sat_mul(3, get(SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH)), 102400),
                                      get(SQ_SETTINGS_OPTIMUM_BLOCK_TRANSFER_SIZE));
        return v >= bound ? nullptr : fail("The store buffer size must be at least %s.", SizeText(bound).text);
    }
    case SQ_SETTINGS_VERIFY_BUFFER_SIZE:
        return v >= 1 ? nullptr : fail("The verify buffer size must be at least %s.", SizeText(1).text);
    case SQ_SETTINGS_MAX_DISK:
        return require(v >= 0, "Max disk parameter must be non-negative.");
    case SQ_SETTINGS_INDEX_MUTEX_COUNT:
        return require(v >= 1, "Index mutex count must be at least 1.");
    case SQ_SETTINGS_INDEX_SWEEP_COUNT:
        return require(v >= 0, "Index sweep count must be non-negative (zero disables).");
    case SQ_SETTINGS_INDEX_SWEEP_DELAY:
        return require(v >= 0, "Index sweep delay must be non-negative.");
    case SQ_SETTINGS_DUPLICATE_THRESHOLD:
        // Zero switches duplication off and is taken before the range test. A threshold of 1 is
        // refused, as the range starts at 2.
        return v == 0 ? nullptr : upper(v, 2, 1000000000, "Duplicate threshold must be between 2 and %lld.");
    case SQ_SETTINGS_DEDUPLICATE_THRESHOLD: {
        // Zero disables the setting and goes with any duplicate threshold, so it must be taken
        // first; otherwise the default pairing of two zeros would be refused by the next test.
        if (v == 0)
            return nullptr;
        const int64_t duplicate = get(SQ_SETTINGS_DUPLICATE_THRESHOLD);
        if (duplicate == 0)
            return fail("Deduplicate threshold must be disabled if duplicate threshold is.");
        // The comparison is strict, so a duplicate threshold of 2 leaves 1 as the single nonzero
        // choice.
        if (v >= duplicate)
            return fail("Deduplicate threshold must be less than duplicate threshold.");
        // Zero has already returned, so this catches negative values.
        return require(v >= 0, "Deduplicate threshold must be at least 1.");
    }
    case SQ_SETTINGS_CHUNKLET_TENURE_THRESHOLD:
        return upper(v, 1, U32_MAX, "Chunklet tenure threshold must be between 1 and %lld.");
    case SQ_SETTINGS_POOL_TYPE:
        return boolean(v, "Unknown pool type.");
    case SQ_SETTINGS_DIRECT_IO:
        return boolean(v, "Unknown Direct I/O mode.");
    case SQ_SETTINGS_OPTIMUM_BLOCK_TRANSFER_SIZE:
        // A multiple of 512 from 512 to 262144: 4096 passes and 1000 does not. Many bounds above
        // and below add this size to a buffer or compare with it, so a change of it can make those
        // other settings fail.
        if (in(v, 512, 262144) && v % 512 == 0)
            return nullptr;
        return with_entry(fail("The value %lld is not a multiple of %d between %llu and %s.", static_cast<ll>(v), 512,
                               512ULL, SizeText(262144).text),
                          "Optimum block transfer size is not valid.");
    case SQ_SETTINGS_CHUNKLET_BUFFER_SIZE:
        return v >= 1 ? nullptr : fail("The chunklet buffer size must be at least %s.", SizeText(1).text);
    case SQ_SETTINGS_CLUSTER_TABLE_REUSE_CLUSTERS:
        return boolean(v, "Unknown cluster reuse setting.");
    case SQ_SETTINGS_BLOB_TENURE_THRESHOLD:
        return upper(v, 1, U32_MAX, "BLOB tenure threshold must be between 1 and %lld.");
    case SQ_SETTINGS_MAX_CLUSTER_COUNT:
        return upper(v, 1, U32_MAX, "Max cluster count must be between 1 and %lld.");
    case SQ_SETTINGS_CLUSTER_ALLOCATE_LOW_THRESHOLD:
        // Zero is the one value accepted for the two allocation thresholds; any other gets an
        // internal reference and a plain explanation as two entries of one error.
        return v == 0 ? nullptr
                      : with_entry(fail("Internal reference #67EEC50D."),
                                   "Cluster allocation is not supported by this build.");
    case SQ_SETTINGS_CLUSTER_ALLOCATE_HIGH_THRESHOLD:
        return v == 0 ? nullptr
                      : with_entry(fail("Internal reference #AC90DAA6."),
                                   "Cluster allocation is not supported by this build.");
    case SQ_SETTINGS_AUTOMATIC_REPOPULATE_INDEX:
        return boolean(v, "Automatic repopulate index must be either 0 (disabled) or 1 (enabled).");
    case SQ_SETTINGS_REPLICATE_SOURCE_BUFFER_SIZE: {
        const int64_t stream = get(SQ_SETTINGS_RETRIEVE_STREAM_BUFFER_SIZE);
        // The source buffer must exceed the retrieve stream buffer by 10485760 bytes. The fixed
        // floor after it is the same amount plus 102400. A stream buffer that meets its own rule,
        // with a block size of at least 512, is already above 102400, so the floor matters when
        // the stream buffer is smaller than its rule allows.
        if (v < sat_add(stream, 10485760))
            return fail("The replicate source buffer size must be at least %s greater than the retrieve stream "
                        "buffer size which is %s.",
                        SizeText(10485760).text, SizeText(stream).text);
        return v >= 10588160 ? nullptr
                             : fail("The replicate source buffer size must be at least %s.", SizeText(10588160).text);
    }
    case SQ_SETTINGS_REPLICATE_TARGET_BUFFER_SIZE:
        return v >= 10485760 ? nullptr
                             : fail("The replicate target buffer size must be at least %s.", SizeText(10485760).text);
    case SQ_SETTINGS_CLUSTER_CACHE_AGING_ALGORITHM:
        return v == 0 || v == 1 ? nullptr : fail("Invalid cache algorithm, must be \"%s\" or \"%s\".", "LRU", "LFU");
    case SQ_SETTINGS_VERIFY_THREAD_COUNT:
        return upper(v, 1, 32, "Verify thread count must be between 1 and %lld.");
    case SQ_SETTINGS_BLOB_INDEX_BPLUS_NODE_SIZE:
        return in(v, 1024, 1073741824) ? nullptr
                                       : fail("The %s B+ node size must be between %lld and %s.", "BLOB index", 1024LL,
                                              SizeText(1073741824).text);
    case SQ_SETTINGS_BLOB_INDEX_BPLUS_INTERNAL_CACHE_SIZE:
        return in(v, 10, U32_MAX) ? nullptr
                                  : fail("The %s B+ tree internal node cache size must be at least %lld and no more "
                                         "than %lld.",
                                         "BLOB index", 10LL, static_cast<ll>(U32_MAX));
    case SQ_SETTINGS_BLOB_INDEX_BPLUS_LEAF_CACHE_SIZE:
        return in(v, 3, U32_MAX) ? nullptr
                                 : fail("The %s B+ tree leaf node cache size must be at least %lld and no more than "
                                        "%lld.",
                                        "BLOB index", 3LL, static_cast<ll>(U32_MAX));
    case SQ_SETTINGS_BLOB_INDEX_DATA_BLOCK_SIZE:
        return in(v, 256, 1073741824) && v % 4 == 0
                   ? nullptr
                   : fail("The %s strand data block size must be between %lld and %s, and a multiple of 4.",
                          "BLOB index", 256LL, SizeText(1073741824).text);
    case SQ_SETTINGS_INDEX_COMPACT_TARGET:
        // The setting's own range goes first, so the sum is computed from a target already known
        // to lie between 85 and 95. The tolerance rule below does the same from its side.
        if (errstack_t *error =
                between(v, 85, 95, "The compact index target size must be at least %lld and no more than %lld."))
            return error;
        return verify_compact_fullness(v, get(SQ_SETTINGS_INDEX_COMPACT_TOLERANCE));
    case SQ_SETTINGS_INDEX_COMPACT_TOLERANCE:
        if (errstack_t *error =
                between(v, 5, 10, "The compact index tolerance must be at least %lld and no more than %lld."))
            return error;
        return verify_compact_fullness(get(SQ_SETTINGS_INDEX_COMPACT_TARGET), v);
    case SQ_SETTINGS_INDEX_MIN_SIZE: {
        const int64_t maximum = get(SQ_SETTINGS_INDEX_MAX_SIZE);
        const int64_t cycle = get(SQ_SETTINGS_INDEX_CYCLE_SIZE);
        if (v < 524288)
            return fail("The minimum index size must be at least %s.", SizeText(524288).text);
        // A maximum of zero sets no upper bound, so it must not be compared with the minimum.
        // Otherwise every minimum would be refused while the index size is unlimited.
        if (maximum != 0 && v > maximum)
            return fail("The minimum index size must be less than or equal to the maximum index\nsize.");
        if (!multiple_of(v, cycle))
            return fail("The minimum index size must be a multiple of %s.", SizeText(cycle).text);
        return nullptr;
    }
    case SQ_SETTINGS_INDEX_LOAD_BACKGROUND:
        return boolean(v, "Unknown index load background setting.");
    case SQ_SETTINGS_CLUSTER_HEADER_FILE_COUNT:
    case SQ_SETTINGS_INDEX_FILE_COUNT:
        // Both file counts use one rule and one text. The number passed back by
        // sq_settings_verify_all tells which of them failed.
        return between(v, 1, 255, "The cluster header and index file count must be at least %lld and no more than %lld.");
    case SQ_SETTINGS_CLUSTER_HEADER_FILE_GROWTH:
    case SQ_SETTINGS_INDEX_FILE_GROWTH:
    case SQ_SETTINGS_CLUSTER_HEADER_INDEX_FILE_GROWTH:
        return between(v, 0, I64_MAX,
                       "The cluster header and index file growth must be at least %lld and no more than %lld.");
    case SQ_SETTINGS_INDEX_DISK_CACHE:
        return boolean(v, "Unknown index disk cache setting.");
    case SQ_SETTINGS_JOURNAL_FILE_SIZE:
        return between(v, 10240, 1048576, "The journal file size must be at least %lld and no more than %lld.");
    case SQ_SETTINGS_BITMAP_SIZE:
        // Zero is what the text "Disabled" stands for and lies outside the range, so it is
        // accepted before the range is looked at.
        return v == 0 ? nullptr
                      : between(v, 1024, 536870912,
                                "The index cycle bitmap size must be at least %lld and no more than %lld, or "
                                "\"Disabled\".");
    case SQ_SETTINGS_MINIMUM_FILTER_CHUNKLET_LENGTH: {
        const int64_t maximum = get(SQ_SETTINGS_MAXIMUM_CHUNKLET_LENGTH);
        if (v < 0)
            return fail("The minimum filter chunklet length must be at least 1.");
        if (v > maximum)
            return fail("The minimum filter chunklet length must be less than or equal to the\nmaximum chunklet "
                        "length (%s).",
                        SizeText(maximum).text);
        return nullptr;
    }
    // Any integer is accepted for these settings. They are listed so that they do not fall into
    // the default branch, which would assert.
    case SQ_SETTINGS_DISABLED_FILTERS:
    case SQ_SETTINGS_FILTER_SCAN_WINDOW:
    case SQ_SETTINGS_SHARED_MEMORY_MODIFICATION_CHECK:
        return nullptr;
    case SQ_SETTINGS_CLUSTER_ALLOCATE_BATCH_COUNT:
        return between(v, 1, 128, "The cluster allocate batch count must be at least %lld and no more than %lld.");
    case SQ_SETTINGS_INDEX_CYCLE_SIZE:
        // The remainder test lets 0 and negative multiples through; the bounds of the cycle size
        // are applied by the rule of the maximum index size.
        return v % 524288 == 0 ? nullptr
                               : fail("The index cycle size must be a multiple of %s.", SizeText(524288).text);
    case SQ_SETTINGS_CLUSTER_TABLE_BLOCK_SIZE:
        // 262144 itself is accepted. The message says "less than", so it is given 262145, which no
        // larger unit divides and which is therefore shown in bytes. The lower end of 17 leaves
        // one byte, or 8 clusters, after the 16 bytes that the reuse threshold rule subtracts.
        return in(v, 17, 262144) ? nullptr
                                 : fail("The cluster table block size must be at least %lld bytes and less than %s.",
                                        17LL, SizeText(262145).text);
    case SQ_SETTINGS_CLUSTER_TABLE_FLUSH_PERCENT:
        return between(v, 1, 100,
                       "The cluster table flush percentage must be at least %lld%% and less than or equal to %lld%%.");
    case SQ_SETTINGS_CLUSTER_TABLE_CACHE_SIZE: {
        // No upper test is needed. The limit in the message is 8192 * 2^50 = 2^63, which is above
        // any int64_t; for the same reason its text has to come from the unsigned constructor.
        if (v < 1024)
            return fail("The cluster table cache size must be at least %lld bytes and less than %s.", 1024LL,
                        SizeText(SizeText::Unsigned{}, uint64_t{8192} << 50).text);
        const int64_t block = get(SQ_SETTINGS_CLUSTER_TABLE_BLOCK_SIZE);
        // The product saturates, so a huge unverified block size refuses the cache size instead of
        // wrapping to a small bound.
        if (v < sat_mul(2, block))
            return fail("The cluster table cache size must be at least twice the cluster table block size, which is "
                        "%s.",
                        SizeText(block).text);
        return nullptr;
    }
    case SQ_SETTINGS_CLUSTER_TABLE_REUSE_THRESHOLD: {
        // The upper end is the bit count of the largest block: (262144 - 16) * 8 = 2097024. It
        // must move along if the block size limit or the 16 bytes change.
        if (!in(v, 1, 2097024))
            return fail("The cluster table reuse threshold must be at least %lld and less than or equal to %lld.", 1LL,
                        2097024LL);
        // The bits of one disk bitmap run of a cluster table block.
        const int64_t n = std::min<int64_t>(get(SQ_SETTINGS_CLUSTER_TABLE_BLOCK_SIZE), 262144);
        // One bit for each cluster after 16 bytes of the block: a block of 4096 gives (4096 - 16)
        // * 8 = 32640. Capping the block at 262144 above keeps the product small, and the test for
        // more than 15 yields 0 for tiny or negative block sizes, so that no threshold passes with
        // them.
        const int64_t bits = n > 15 ? (n - 16) * 8 : 0;
        if (v > bits)
            return fail("The cluster table reuse threshold must be less than or equal to the cluster table block size "
                        "(in clusters), which is %llu.",
                        static_cast<ull>(bits));
        return nullptr;
    }
    case SQ_SETTINGS_INDEX_FILE_CYCLES_PER_RUN:
    case SQ_SETTINGS_CLUSTER_HEADER_FILE_BLOCKS_PER_RUN:
        // Spreading runs over files needs more than one file. Both pairs are tested whichever
        // setting is asked for, so an index run of 2 cycles with one index file also makes the
        // cluster header setting fail. The range test afterwards applies to the value under test
        // alone.
        if ((get(SQ_SETTINGS_CLUSTER_HEADER_FILE_BLOCKS_PER_RUN) != 1 &&
             get(SQ_SETTINGS_CLUSTER_HEADER_FILE_COUNT) == 1) ||
            (get(SQ_SETTINGS_INDEX_FILE_CYCLES_PER_RUN) != 1 && get(SQ_SETTINGS_INDEX_FILE_COUNT) == 1))
            return fail("The cluster header file blocks per run and index file cycles per run settings may only be "
                        "larger than one if the corresponding file count is also larger than one.");
        return between(v, 1, I64_MAX,
                       "The cluster header file blocks per run and index file cycles per run settings  must be at "
                       "least %lld and no more than %lld.");
    case SQ_SETTINGS_CHUNKLET_INDEX_FREQUENCY:
        if (!in(v, 1, 256))
            return fail("The chunklet index frequency must be at least %lld and less than or equal to %lld.", 1LL,
                        256LL);
        // A power of two has a single bit set, so clearing its lowest bit leaves 0: 64 & 63 is 0,
        // while 96 & 95 is 64. Zero would pass this test too, so the range test has to come first.
        return require((v & (v - 1)) == 0, "The chunklet index frequency must be a power of 2.");
    case SQ_SETTINGS_BLOB_STORES_FULL_HASH:
        return boolean(v, "Expecting either \"Enabled\" or \"Disabled\" for BLOB stores full hash.");
    case SQ_SETTINGS_BLOB_BUDGET_OPERATIONS:
        // The bit mask is judged by the budget module, which also builds the error.
        // sq_settings_verify sets the settings code on it afterwards; the scrub types are handled
        // in the same way.
        return sq_blob_budget_check_mask(static_cast<uint64_t>(v));
    case SQ_SETTINGS_BLOB_BUDGET_WINDOW:
        return between(v, 16384, I64_MAX,
                       "The BLOB budget window size must be at least %lld and less than or equal to %lld.");
    case SQ_SETTINGS_BLOB_BUDGET_READ_COUNT:
    case SQ_SETTINGS_BLOB_BUDGET_WRITE_COUNT:
        // -1 is the stored form of "Unlimited" and is the one negative value accepted. The message
        // names the text form and the range from 0.
        return v >= -1 ? nullptr
                       : fail("The BLOB budget read and write counts must either be \"Unlimited\", or be at least %lld "
                              "and less than or equal to %lld.",
                              0LL, static_cast<ll>(I64_MAX));
    case SQ_SETTINGS_QNP4_MENU_COUNT:
        return between(v, 1, 32768, "The menu count must be between %lld and %lld.");
    case SQ_SETTINGS_QNP4_PENDING_MENU_COUNT:
        return between(v, 1, 32, "The pending menu count must be between %lld and %lld.");
    case SQ_SETTINGS_BLOB_INDEX_DATA_GROWTH_BLOCKS:
        if (v < 0)
            return fail("BLOB index data growth blocks must not be less than zero, value is %lld.", static_cast<ll>(v));
        if (v > U32_MAX)
            return fail("BLOB index data growth blocks must be no more than %lld, value is %lld.",
                        static_cast<ll>(U32_MAX), static_cast<ll>(v));
        return nullptr;
    case SQ_SETTINGS_BLOB_INDEX_DATA_FREE_LIST_PREF_BLOCKS:
        if (v < 0)
            return fail("BLOB index data free list preferred blocks must not be less than zero, value is %lld.",
                        static_cast<ll>(v));
        if (v > U32_MAX)
            return fail("BLOB index data free list preferred blocks must be no more than %lld, value is %lld.",
                        static_cast<ll>(U32_MAX), static_cast<ll>(v));
        return nullptr;
    case SQ_SETTINGS_CLUSTER_HEADER_VERSION:
        return require(v == 1 || v == 2, "Unsupported cluster header version.");
    case SQ_SETTINGS_CLUSTER_HEADER_BUFFER_SIZE:
        if (!in(v, 1048576, 1073741824))
            return fail("Cluster header buffer size must be between %lld and %lld.", 1048576LL, 1073741824LL);
        // Part of a chain across four settings: the buffer may equal the critical threshold, which
        // in turn must be below both the low threshold and the minimum capacity. Raising the
        // buffer size may therefore require raising the other three.
        return require(v <= get(SQ_SETTINGS_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD),
                       "ClusterHeaderBuffer settings must be not larger than ClusterHeaderCriticalSpace settings.");
    case SQ_SETTINGS_CLUSTER_HEADER_RATIO:
        return between(v, 105, 500, "Cluster header ratio must be between %lld and %lld.");
    case SQ_SETTINGS_CLUSTER_HEADER_LOW_SPACE_THRESHOLD:
    case SQ_SETTINGS_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD:
        return verify_header_space(s);
    case SQ_SETTINGS_CLUSTER_HEADER_INDEX_BUFFER_SIZE:
        if (v < get(SQ_SETTINGS_OPTIMUM_BLOCK_TRANSFER_SIZE))
            return fail("Cluster header index buffer size must not be smaller than the optimum block size.");
        return v <= 104857600
                   ? nullptr
                   : fail("Cluster header index buffer size must not be greater than %lld.", 104857600LL);
    case SQ_SETTINGS_CLUSTER_HEADER_MINIMUM_CAPACITY:
        if (!in(v, 1048576, 107374182400LL))
            return fail("Cluster header minimum capacity must be between %lld and %lld.", 1048576LL, 107374182400LL);
        // The comparison is strict: a log of minimum capacity has to be larger than the space at
        // which the critical state begins.
        return require(v > get(SQ_SETTINGS_CLUSTER_HEADER_CRITICAL_SPACE_THRESHOLD),
                       "ClusterHeaderMinimumCapacity settings must be larger than ClusterHeaderCriticalSpaceThreshold "
                       "settings.");
    case SQ_SETTINGS_CLUSTER_HEADER_ROUND_UP_SIZE:
        return between(v, 512, 2048, "Cluster header log round up size must be between %lld and %lld.");
    case SQ_SETTINGS_CLUSTER_HEADER_EXTRA_CHECKING:
        return boolean(v, "Expecting either \"Enabled\" or \"Disabled\" for ClusterHeaderExtraChecking.");
    case SQ_SETTINGS_CLUSTER_HEADER_MIN_READ_SIZE:
        // The upper end is the current buffer size, so shrinking the buffer can make an unchanged
        // minimum read size invalid. Zero is accepted.
        return require(in(v, 0, get(SQ_SETTINGS_CLUSTER_HEADER_BUFFER_SIZE)),
                       "Cluster header min read size must be between 0 and cluster header buffer size.");
    case SQ_SETTINGS_CLUSTER_HEADER_LOG_ROLL_OVER_DUMP:
        return boolean(v, "Cluster header log roll over dump setting must be either \"Disabled\" or \"Enabled\".");
    case SQ_SETTINGS_STORE_MAXIMUM_BLO_BS_TO_EXAMINE:
        return require(v >= -1, "StoreMaximumBLOBsToExamine is invalid. The value must be >= 0 or \"Unlimited\"");
    case SQ_SETTINGS_VERIFY_CHUNKLETS_ON_READ:
        return boolean(v, "Verify chunklets on read setting must be either \"Disabled\" or \"Enabled\".");
    case SQ_SETTINGS_COMPACT_CLUSTERS_BATCH_COUNT:
        return in(v, 1, U32_MAX) ? nullptr
                                 : fail("CompactClustersBatchCount_ is invalid. The value must be greater than zero and "
                                        "less than %llu.",
                                        static_cast<ull>(U32_MAX));
    case SQ_SETTINGS_FILTER_SKIP_LENGTH:
        // The limit is shown as the unsigned decimal it is.
        return v <= U32_MAX ? nullptr
                            : fail("The must filter skip length must be most %llu.", static_cast<ull>(U32_MAX));
    case SQ_SETTINGS_REFERENCE_COUNT_VERIFY_CACHE_SIZE:
        return between(v, 1048576, I64_MAX,
                       "The reference count verify buffer size must be between %lld and %lld.");
    case SQ_SETTINGS_COMPACT_THREAD_COUNT:
        return upper(v, 1, 32, "Compact thread count must be between 1 and %lld.");
    case SQ_SETTINGS_REPLICATE_DEFER_BLOB_TREE_FLUSH:
    case SQ_SETTINGS_STORE_BLOB_REFERENCE_COUNTS_IN_HEAP:
    case SQ_SETTINGS_UPDATE_REPLICATED_BLOB_REFERENCE_COUNTS:
    case SQ_SETTINGS_COMPACT_CHUNKLETS_WITH_SUSPECT_REFERENCES:
    case SQ_SETTINGS_FILE_AFFINITIES:
    case SQ_SETTINGS_BLOB_BUDGET_REPLICATION:
    case SQ_SETTINGS_CLUSTER_CACHE_INDEX_MODE:
        // The on/off settings of this group share one text, and the table name of the setting is
        // filled in. A new setting of this kind can join the list without a message of its own.
        return v == 0 || v == 1 ? nullptr
                                : fail("Expecting either \"Enabled\" or \"Disabled\" for setting \"%s\".",
                                       sq_settings_field_name(number));
    // The limit is 100 * 2^40 bytes, shown as 100T. Zero passes and is the "Disabled" of the
    // message.
    case SQ_SETTINGS_CLUSTER_BODY_QUARANTINE_QUOTA:
        // Compared unsigned: a negative quota is refused.
        return static_cast<uint64_t>(v) <= 109951162777600ULL
                   ? nullptr
                   : fail("ClusterBodyQuarantineQuota must be a positive value no more than %s, or \"Disabled\".",
                          SizeText(109951162777600LL).text);
    case SQ_SETTINGS_STORE_COMPACT_CLUSTERS:
        return require(v != 1 || get(SQ_SETTINGS_CLUSTER_TABLE_REUSE_CLUSTERS) == 1,
                       "StoreCompactClusters cannot be enabled with cluster reuse disabled.");
    case SQ_SETTINGS_WORK_QUEUE_THREAD_COUNT:
        return upper(v, 1, I64_MAX, "The number of work queue threads must be between 1 and %lld.");
    case SQ_SETTINGS_WORK_QUEUE_THROTTLE_PERCENT:
        // The unsigned comparison covers both ends at once: -1 becomes 2^64 - 1 and is refused as
        // too large, so no separate test for negative values is needed.
        return static_cast<uint64_t>(v) <= 100
                   ? nullptr
                   : fail("Work queue throttle percent must be between %lld and %lld.", 0LL, 100LL);
    case SQ_SETTINGS_SCRUB_TYPES:
        return sq_verify_scrub_types_check(static_cast<uint64_t>(v));
    case SQ_SETTINGS_SCRUB_INTERVAL:
        return between(v, 1, U32_MAX, "Verify scrub clusters interval must be between %lld and %lld.");
    case SQ_SETTINGS_RETRIEVE_STREAM_REQUEST_LIMIT:
        return require(v >= 0, "RetrieveStreamRequestLimit must be a non-negative value.");
    case SQ_SETTINGS_VERIFY_BLO_BS_THREAD_COUNT:
        return between(v, 0, I64_MAX, "Verify BLOBs thread count must be between %lld and %lld.");
    case SQ_SETTINGS_VERIFY_BLO_BS_BATCH_SIZE:
        return between(v, 1, I64_MAX, "Verify BLOBs batch size must be between %lld and %lld.");
    case SQ_SETTINGS_BLOB_TREE_MAXIMUM_SUB_TREES:
        return in(v, 1, U32_MAX) ? nullptr
                                 : fail("%s must be a value between %lld and %lld.", sq_settings_field_name(number),
                                        1LL, static_cast<ll>(U32_MAX));
    case SQ_SETTINGS_RETRIEVE_STREAM_NETWORK_BUFFER_SIZE:
        return require(v >= -1, "RetrieveStreamNetworkBufferSize must be a non-negative value.");
    case SQ_SETTINGS_DEFERRED_BLOB_STITCH_COUNT:
        return require(v >= 0, "DeferredBLOBStitchCount must be a positive value or \"Disabled\".");
    case SQ_SETTINGS_DEFERRED_BLOB_STITCH_SOURCES:
        return require(v >= 0, "DeferredBLOBStitchSources must be a positive value or \"Disabled\".");
    case SQ_SETTINGS_VERIFY_REFERENCES_ONLINE_BATCH_SIZE:
        return require(v >= 1, "Verify references online batch size must be greater than 0.");
    case SQ_SETTINGS_VERIFY_CHUNKLETS_THREAD_COUNT:
        return between(v, 1, I64_MAX, "VerifyChunkletsThreadCount must be between %lld and %lld.");
    case SQ_SETTINGS_CLUSTER_QUEUE_MAX_HEADER_APPEND_BATCH:
        return between(v, 1, U32_MAX, "ClusterQueueMaxHeaderAppendBatch must be between %lld and %lld.");
    case SQ_SETTINGS_CACHED_BLOB_STITCH_SOURCES:
        return require(v >= 0, "CachedBLOBStitchSources must be a positive value or \"Disabled\".");
    case SQ_SETTINGS_BLOB_TREE_REPAIR_BATCH_BLOCKS: {
        // A zero block size (itself refused by its own rule) must not divide.
        const int64_t block = get(SQ_SETTINGS_BLOB_INDEX_DATA_BLOCK_SIZE);
        // Keeps the batch, counted in bytes, within 32 bits: blocks of 262144 allow 4294967295 /
        // 262144 = 16383 blocks. A block size of zero gives an upper end of 0, below the lower end
        // of 1, so every batch size is refused until the block size is valid.
        const int64_t high = block == 0 ? 0 : U32_MAX / block;
        return in(v, 1, high) ? nullptr
                              : fail("%s must be a value between %lld and %lld.", sq_settings_field_name(number), 1LL,
                                     static_cast<ll>(high));
    }
    case SQ_SETTINGS_S3_REQUEST_TIMEOUT:
        return v >= 1 ? nullptr : fail("S3RequestTimeout value %lld, must be greater than 0.", static_cast<ll>(v));
    case SQ_SETTINGS_S3_REQUEST_RETRY_COUNT:
        // -1 is the stored form of "Infinite"; 0 is accepted and lower values are refused.
        return v >= -1 ? nullptr
                       : fail("S3RequestRetryCount must be a non-negative value or \"Infinite\", value is %lld.",
                              static_cast<ll>(v));
    case SQ_SETTINGS_CLUSTER_HEADER_BASE_REWRITE_RATIO:
        return between(v, 1, 1000, "Cluster header log base rewrite ratio must be between %lld and %lld.");
    case SQ_SETTINGS_CLUSTER_HEADER_LOW_SPACE_GRADES:
        return between(v, 1, 10, "Cluster header log low space grades must be between %lld and %lld.");
    case SQ_SETTINGS_CLUSTER_BODY_QUARANTINE_EVENTS_LIMIT:
        return require(v >= -1, "ClusterBodyQuarantineEventsLimit must be a non-negative value or \"Unlimited\".");
    case SQ_SETTINGS_LIBERATE_CLUSTER_COUNT:
        return require(v >= 1, "Liberate cluster count must be a positive integer.");
    case SQ_SETTINGS_BLOB_TREE_DEFRAG_THREAD_COUNT:
        return require(v >= 1, "BLOB tree defragmentation thread count must be a positive integer.");
    case SQ_SETTINGS_LIBERATE_FLUSH_COUNT:
        return require(v >= 1, "Liberate flush count must be a positive integer.");
    case SQ_SETTINGS_LIBERATE_BLOB_BUFFER_SIZE:
        return require(v >= 0, "Liberate BLOB buffer size must be a positive integer or \"Disabled\".");
    default:
        // Reached when an active integer setting has no case above. Whoever adds a setting to the
        // table has to add its rule here as well, even if the rule accepts everything.
        TL_FAIL("Missing setting in sq_settings_verify()!\nMissing setting is %s, value is %lld.",
                sq_settings_field_name(number), static_cast<ll>(v));
        return nullptr;
    }
}

}  // namespace

// Checks a text handed in by the caller and does not look at the one stored under the number, so a
// new text can be tested before it is set. The settings object is still needed for rules that
// depend on other settings. NULL counts as the empty string, and an empty text is accepted for
// each string setting listed.
errstack_t *sq_settings_verify_str(const sq_settings *settings, uint64_t number, const char *text) {
    sq_settings_check(settings);
    if (text == nullptr)
        text = "";
    switch (number) {
    case SQ_SETTINGS_S3_ENDPOINT:
    case SQ_SETTINGS_S3_REGION:
    case SQ_SETTINGS_S3_BUCKET:
    case SQ_SETTINGS_S3_OBJECT_PREFIX:
        return require(text[0] == '\0' || sq_settings_get_integer(settings, SQ_SETTINGS_POOL_TYPE) == 2,
                       "S3 settings must not be set unless PoolType is set to \"S3\".");
    case SQ_SETTINGS_INI_FILE_PATH: {
        if (text[0] == '\0')
            return nullptr;
        // The file part (name, extension and version) must not be empty.
        rope_t *name = rope_create(nullptr);
        // The path is split by the pathname module and the name part is collected in a temporary
        // rope. The result is saved in a variable before the rope is destroyed, so the rope is
        // released on both outcomes.
        pathname_get_name(text, std::strlen(text), name);
        const bool valid = rope_get_length(name) != 0;
        rope_destroy(name);
        return require(valid, "INIFilePath must be a syntactically valid path to a file.");
    }
    default:
        // String settings without a rule end here, so a new one in the table needs its own case in
        // this switch.
        TL_FAIL("Missing setting in sq_settings_verify_str()!\nMissing setting is %s, value is %s.",
                sq_settings_field_name(number), text);
        return nullptr;
    }
}

// The order of the steps matters: the range test protects the table lookups that follow, and
// inactive settings return before the dispatch because the two switches assert on numbers they do
// not know. Inactive settings are accepted with whatever value they hold.
errstack_t *sq_settings_verify(const sq_settings *settings, uint64_t number) {
    sq_settings_check(settings);
    if (number >= SQ_SETTINGS_COUNT) {
        TL_FAIL("Settings field %llu out of range.", static_cast<ull>(number));
        return nullptr;
    }
    if (!sq_settings_is_active(number))
        return nullptr;
    errstack_t *error;
    if (sq_settings_is_string_field(number)) {
        const sq_setting *record = sq_settings_record(settings, number);
        // A record without a text is checked as an empty string, just as the callee treats NULL.
        error = sq_settings_verify_str(settings, number, record->text != nullptr ? record->text : "");
    } else {
        error = verify_integer(settings, number, sq_settings_get_integer(settings, number));
    }
    if (error != nullptr)
        es_set_code(error, SQ_ERROR_BAD_SETTING);
    return error;
}

// Goes through the table in number order and returns the first error, leaving later settings
// unchecked. The number reported is that of the rule that failed, which need not be the setting
// that was changed: a larger maximum chunklet length may be reported as a fault of the cluster
// body size.
errstack_t *sq_settings_verify_all(const sq_settings *settings, uint32_t *failed) {
    sq_settings_check(settings);
    for (uint32_t number = 0; number < SQ_SETTINGS_COUNT; ++number) {
        errstack_t *error = sq_settings_verify(settings, number);
        if (error != nullptr) {
            if (failed != nullptr)
                *failed = number;
            return error;
        }
    }
    // On success the number is set to SQ_SETTINGS_COUNT, one past the last valid setting, so it
    // cannot be mistaken for setting 0. The pointer may be NULL in both outcomes.
    if (failed != nullptr)
        *failed = SQ_SETTINGS_COUNT;
    return nullptr;
}

// Compares two settings objects, which the rules for a single object cannot do: the number of
// subtrees may stay the same or grow. With a current value of 1000, an update to 1000 passes and
// one to 999 is refused. The upper limit is tested first, and its message gives the current value
// as the lower end, since that is the smallest value still allowed.
errstack_t *sq_settings_check_subtree_growth(const sq_settings *current, const sq_settings *updated) {
    const int64_t old_value = sq_settings_get_integer(current, SQ_SETTINGS_BLOB_TREE_MAXIMUM_SUB_TREES);
    const int64_t new_value = sq_settings_get_integer(updated, SQ_SETTINGS_BLOB_TREE_MAXIMUM_SUB_TREES);
    const char *name = sq_settings_field_name(SQ_SETTINGS_BLOB_TREE_MAXIMUM_SUB_TREES);
    if (new_value > U32_MAX)
        return fail("%s must be a value between %lld and %lld.", name, static_cast<ll>(old_value),
                    static_cast<ll>(U32_MAX));
    if (new_value < old_value)
        return fail("%s is currently set to %lld. It cannot be set lower than this.", name, static_cast<ll>(old_value));
    return nullptr;
}

// Applies limits chosen by the caller, both ends included, to the value stored in the settings. It
// does not run the setting's own rule, so it adds to sq_settings_verify and does not replace it.
// The number must be that of an integer setting, because the value is read as one.
errstack_t *sq_settings_check_range(const sq_settings *settings, uint64_t number, int64_t low, int64_t high) {
    const int64_t value = sq_settings_get_integer(settings, number);
    if (in(value, low, high))
        return nullptr;
    return fail("%s setting must be between %lld and %lld.", sq_settings_field_name(number), static_cast<ll>(low),
                static_cast<ll>(high));
}
