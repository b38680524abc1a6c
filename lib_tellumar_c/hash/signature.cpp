/*
 * Runs every hash or checksum type through one interface: a type number selects a constant
 * descriptor, and an instance pairs that descriptor with the running state its function pointers
 * work on. Data flows from the add functions through the descriptor's block slot into the state,
 * and the retrieval slot then turns the state into digest bytes, which may be rendered as hex.
 * Creation, reset and retyping all run the initializer, which must happen before the first block
 * call. Public operations on an instance validate it first, so a damaged or null one stops at an
 * assertion. The rest computes batches, checks constant tables and tests each type against known
 * answers.
 */
#include "hash/signature.h"

#include <array>
#include <cstring>

#include "base/assertion.h"
#include "hash/sf_adler.h"
#include "hash/sf_fletcher.h"
#include "hash/sf_ipc.h"
#include "hash/sf_length.h"
#include "hash/sf_md2.h"
#include "hash/sf_md4.h"
#include "hash/sf_md5.h"
#include "hash/sf_sha.h"
#include "hash/sf_snefru.h"
#include "hash/sf_sum.h"
#include "hash/sf_tq1.h"
#include "memory/mem_thin.h"
#include "text/rope.h"
#include "text/tl_string.h"

static constexpr const char *AS_MODULE = "signature";

namespace {

// Rows with 32-bit lengths (adler, crc32, crc32c, sha256) never see a larger feed:
// the interface hands long inputs over in pieces of this size.
constexpr uint64_t kMaxFeed = uint64_t{1} << 30;

const char kHexDigits[] = "0123456789ABCDEF";

// Emits the high nibble before the low one, so byte 0xA7 becomes "A7". The caller's text buffer
// needs 2 * width + 1 bytes: a 16-byte digest fills 32 characters and the terminator goes to index
// 32.
void to_hex(const uint8_t *digest, uwide width, char *text) {
    for (uwide k = 0; k < width; ++k) {
        text[2 * k] = kHexDigits[digest[k] >> 4];
        text[2 * k + 1] = kHexDigits[digest[k] & 15];
    }
    text[2 * width] = 0;
}

// Case is ignored because to_hex writes upper-case digits while an expected text may be written in
// lower case.
bool hex_equal(const char *a, const char *b) { return tl_string_equal(a, b, TL_CASE_INSENSITIVE); }

// Tests the upper bound only. In sg_descriptor_of_type a negative type passes here and ends in the
// default case of select_row, with that function's message.
void check_type(int type) {
    if (type > SG_TYPE_MAX)
        TL_FAIL("Invalid signature function %d.", type);
}

// The table's selector; the test-signature rows (3, 10, 11, 12) have no module yet.
const sg_descriptor *select_row(int type) {
    switch (type) {
    case SG_ADLER: return sf_adler_descriptor();
    case SG_CRC32: return sf_crc32_descriptor();
    case SG_CRC32C: return tl_sf_crc32c_descriptor();
    case SG_FLE: return sf_fletcher_descriptor();
    case SG_IPC: return sf_ipc_descriptor();
    case SG_LEN: return sf_length_descriptor();
    case SG_MD2: return sf_md2_descriptor();
    case SG_MD4: return sf_md4_descriptor();
    case SG_MD5: return sf_md5_descriptor();
    case SG_CHKTQ1: return sf_tq1_descriptor();
    case SG_COLLISION: return sf_collision_descriptor();
    case SG_PARTIAL_COLLISION: return sf_partial_collision_descriptor();
    case SG_PLAYBACK_MD5: return sf_playback_md5_descriptor();
    case SG_RANDOM: return sf_random_descriptor();
    // The SHA, Snefru and sum families each share one accessor, which needs the type again to pick
    // the row within its family.
    case SG_SHA0:
    case SG_SHA1:
    case SG_SHA256: return sf_sha_descriptor(type);
    case SG_SNEFRU44:
    case SG_SNEFRU48:
    case SG_SNEFRU84:
    case SG_SNEFRU88: return sf_snefru_descriptor(type);
    case SG_SUM1:
    case SG_SUM2:
    case SG_SUM4: return sf_sum_descriptor(type);
    default:
        TL_FAIL("No implementation for signature function %d.", type);
        return nullptr;
    }
}

// One block call per piece; see kMaxFeed.
void feed(const sg_descriptor *descriptor, void *state, const void *data, uint64_t length) {
    const auto *in = static_cast<const uint8_t *>(data);
    // The comparison is strict, so exactly 2^30 bytes still go in one call. A feed of 2^31 + 5
    // bytes becomes two full pieces and a final one of 5. The rows must therefore carry their
    // state from one block call to the next without a visible seam.
    while (length > kMaxFeed) {
        descriptor->block(state, in, kMaxFeed);
        in += kMaxFeed;
        length -= kMaxFeed;
    }
    // Runs even when nothing is left, so a block function must accept length 0 and leave the
    // digest unaffected; an empty feed reaches it this way.
    descriptor->block(state, in, length);
}

// Sizes everything from instance->descriptor, which must be set beforehand. The state bytes are
// left unset, so the caller has to run the initializer before any block or retrieval call.
void allocate_buffers(sg_instance *instance) {
    const sg_descriptor *d = instance->descriptor;
    // A row may keep no state of its own; its state buffer still exists.
    instance->state = static_cast<uint8_t *>(mem_alloc(d->state_size != 0 ? d->state_size : 1));
    instance->digest = static_cast<uint8_t *>(mem_alloc(d->width));
    instance->second_digest = static_cast<uint8_t *>(mem_alloc(d->width));
    instance->hex = static_cast<char *>(mem_alloc(2 * d->width + 1));
    // Both digest buffers start as zeros, so sg_copy can copy them before anything has been
    // retrieved.
    memset(instance->digest, 0, d->width);
    memset(instance->second_digest, 0, d->width);
    instance->hex[0] = 0;
}

// Leaves the instance itself and its descriptor alone, which lets sg_retype allocate new buffers
// into the same instance. Pointers handed out earlier by sg_hex or sg_retrieve die here.
void free_buffers(sg_instance *instance) {
    mem_free(instance->state);
    mem_free(instance->digest);
    mem_free(instance->second_digest);
    mem_free(instance->hex);
    instance->state = nullptr;
    instance->digest = nullptr;
    instance->second_digest = nullptr;
    instance->hex = nullptr;
}

// ---- Standard test inputs -----------------------------------------------------

constexpr std::array<uint8_t, 256> kTest100Block = [] {
    std::array<uint8_t, 256> block{};
    // Because 59 is odd, multiplying by it modulo 256 is a permutation: each byte value occurs
    // exactly once in the block. For example, index 5 gives 295 % 256 = 39.
    for (unsigned i = 0; i < 256; ++i)
        block[i] = static_cast<uint8_t>(i * 59 % 256);
    return block;
}();

constexpr std::array<uint8_t, 1000> kTest101Block = [] {
    std::array<uint8_t, 1000> block{};
    for (auto &b : block)
        b = 'a';
    return block;
}();

// Indexed by test number. Entries 0 to 15 are both the hashed input and its display text, while
// entry 16 is display text only; sg_test_input supplies the real bytes for that test.
const char *const kShortTests[17] = {
    "",
    "1",
    "12",
    "123",
    "1234",
    "12345",
    "123456",
    "1234567",
    "12345678",
    "123456789",
    "a",
    "abc",
    "abcdefghijklmnopqrstuvwxyz",
    "message digest",
    "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
    "1234567890...",
};

constexpr uwide kBatchRecords = 19;  // tests 0 to 16, 100 and 101

}  // namespace

// ---- Operations on a type ---------------------------------------------------

void sg_descriptor_check(const sg_descriptor *d) {
    if (d == nullptr || d->magic1 != SG_DESCRIPTOR_MAGIC1)
        TL_FAIL("Signature implementation mag1.");
    if (d->width == 0)
        TL_FAIL("Signature width is zero.");
    if (d->nickname == nullptr)
        TL_FAIL("Signature nickname is NULL.");
    if (d->name == nullptr)
        TL_FAIL("Signature name is NULL.");
    if (d->initializer == nullptr)
        TL_FAIL("Signature initializer function is NULL.");
    if (d->block == nullptr)
        TL_FAIL("Signature block function is NULL.");
    if (d->retrieval == nullptr)
        TL_FAIL("Signature retrieval function is NULL.");
    if (d->answer == nullptr)
        TL_FAIL("Signature answer function is NULL.");
    if (d->magic2 != SG_DESCRIPTOR_MAGIC2)
        TL_FAIL("Signature implementation mag2.");
}

// Returns the row without running sg_descriptor_check; callers that go on to use its function
// slots, such as sg_create, do that themselves.
const sg_descriptor *sg_descriptor_of_type(int type) {
    check_type(type);
    return select_row(type);
}

uint64_t sg_width_of_type(int type) { return sg_descriptor_of_type(type)->width; }

const char *sg_nickname_of_type(int type) { return sg_descriptor_of_type(type)->nickname; }

void sg_digest_batch(int type, sg_batch_record *records, uint64_t count) {
    const sg_descriptor *d = sg_descriptor_of_type(type);
    // A batch slot takes over completely and is called even with count 0, so it has to cope with
    // an empty array. The early return below serves the fallback only, where it avoids creating an
    // instance for nothing.
    if (d->batch != nullptr) {
        d->batch(records, count);
        return;
    }
    if (count == 0)
        return;
    // One instance serves all records, so buffers are allocated once; the reset in the loop keeps
    // one record's bytes out of the next digest.
    sg_instance *instance = sg_create(type);
    for (uint64_t k = 0; k < count; ++k) {
        sg_reset(instance);
        sg_add_bytes(instance, records[k].data, records[k].length);
        sg_retrieve_to(instance, records[k].digest);
    }
    sg_destroy(instance);
}

rope_t *sg_rope_double_hex(int type, const rope_t *rope) {
    sg_instance *first = sg_create(type);
    sg_add_bytes(first, rope_get_data(rope), rope_get_length(rope));
    // This pointer refers to a buffer inside the first instance, so that instance must live until
    // its digest has been fed to the second. The raw digest bytes are hashed, not their hex text:
    // with MD5 the second pass sees 16 bytes, not 32.
    const uint8_t *inner = sg_retrieve(first);
    sg_instance *second = sg_create(type);
    sg_add_bytes(second, inner, sg_width(first));
    // sg_hex returns text held by the second instance, so the rope has to be created before that
    // instance is destroyed.
    rope_t *result = rope_create(sg_hex(second));
    sg_destroy(second);
    sg_destroy(first);
    return result;
}

// Two running sums modulo 255 make the result depend on byte order as well as on content, since s2
// accumulates every intermediate s1. Byte values 0 and 255 count the same under this modulus.
uint64_t sg_table_checksum(const void *table, uwide unit_size, uwide unit_count, uint64_t expected,
                           const char *text) {
    uint64_t s1 = 0;
    uint64_t s2 = 0;
    if (unit_size != 1 && unit_size != 2 && unit_size != 4) {
        TL_FAIL("Bad unit size.");
    } else {
        const auto *bytes = static_cast<const uint8_t *>(table);
        for (uwide unit = 0; unit < unit_count; ++unit) {
            const uint8_t *u = bytes + unit * unit_size;
            // Most significant byte of the unit's little-endian value first.
            for (uwide k = unit_size; k-- > 0;) {
                s1 = (s1 + u[k]) % 255;
                s2 = (s2 + s1) % 255;
            }
        }
    }
    // The check bytes are chosen so that running y and then x through the same sums would bring
    // both to 0 modulo 255. Each lies between 1 and 255. A table of the single byte 1 gives s1 =
    // s2 = 1, y = 255 - 2 = 253, x = 255 - 254 = 1 and the check value 1 * 256 + 253 = 509. An
    // empty table gives 255 * 256 + 255 = 65535.
    uint64_t y = 255 - ((s1 + s2) % 255);
    uint64_t x = 255 - ((s1 + y) % 255);
    uint64_t check = x * 256 + y;
    if (check != expected)
        TL_FAIL("Checksum failure in signature function table.\n%s\nComputed checksum is : %llu\n"
                "Correct  checksum is : %llu\n%s\n",
                text, static_cast<unsigned long long>(check), static_cast<unsigned long long>(expected),
                "Aborting program after table checksum failure.");
    return check;
}

void sg_sanity_check(int type, const char *input, const char *expected_hex) {
    sg_instance *instance = sg_create(type);
    // Stops at the terminator, so an input containing a zero byte cannot be tested this way.
    for (const char *p = input; *p != 0; ++p)
        sg_add_byte(instance, static_cast<uint8_t>(*p));
    const char *hex = sg_hex(instance);
    if (!hex_equal(hex, expected_hex))
        TL_FAIL("A sanity check of a signature function failed.\n"
                "The name of the signature function was sg_\"%s\"\n"
                "The input, signature, and correct signature were:\n"
                "   Inp : \"%s\".\n"
                "   Sig : \"%s\".\n"
                "   Ans : \"%s\".\n"
                "Bombing the program after signature sanity check failed.",
                sg_nickname(instance), input, hex, expected_hex);
    sg_destroy(instance);
}

// The pointers returned refer to static storage and must not be freed. Here count means
// repetitions of the block, so the total input is block_length * count bytes.
sg_test_input_t sg_test_input(uint64_t test) {
    if (test <= 15)
        return {kShortTests[test], reinterpret_cast<const uint8_t *>(kShortTests[test]), strlen(kShortTests[test]),
                1};
    // The display text is an abbreviation; the hashed input is the ten digits repeated eight
    // times, 80 bytes.
    if (test == 16)
        return {kShortTests[16], reinterpret_cast<const uint8_t *>("1234567890"), 10, 8};
    // 256 bytes repeated 4096 times make 1,048,576 bytes; test 101 below makes 1,000,000 bytes of
    // the letter a.
    if (test == 100)
        return {"<Test 100>", kTest100Block.data(), kTest100Block.size(), 4096};
    if (test == 101)
        return {"<Test 101>", kTest101Block.data(), kTest101Block.size(), 1000};
    TL_FAIL("Bad test number %llu.", static_cast<unsigned long long>(test));
    return {"", nullptr, 0, 0};
}

// Has no end marker: after 101 it simply counts on, so callers must bound their loops themselves,
// as test_sg_many does by its record count.
uint64_t sg_next_test(uint64_t test) { return test == 16 ? 100 : test + 1; }

void sg_run_test(sg_instance *instance, uint64_t test) {
    sg_check(instance);
    sg_test_input_t input = sg_test_input(test);
    // Clears whatever an earlier test left behind, which lets sg_tes reuse a single instance for
    // all its tests.
    sg_reset(instance);
    for (uwide round = 0; round < input.count; ++round) {
        // The short tests go in a byte at a time, which exercises how a row gathers partial input
        // across block calls. The long ones go in whole blocks; the 1000-byte block of test 101 is
        // no multiple of 64, so a function working on 64-byte blocks meets pieces that end
        // mid-block.
        if (test <= 16) {
            for (uwide k = 0; k < input.block_length; ++k)
                sg_add_byte(instance, input.block[k]);
        } else {
            sg_add_bytes(instance, input.block, input.block_length);
        }
    }
    const char *hex = sg_hex(instance);
    const char *answer = instance->descriptor->answer(test);
    // A missing answer counts as a failure, and testing for it first keeps a null pointer out of
    // the comparison.
    if (answer == nullptr || !hex_equal(hex, answer))
        TL_FAIL("A standard test of a signature function failed.\n"
                "The name of the signature function was sg_\"%s\".\n"
                "The test number, input, signature, and correct signature were:\n"
                "  Test    : \"%llu\".\n"
                "  Input   : \"%s\".\n"
                "  Result  : \"%s\".\n"
                "  Correct : \"%s\".\n"
                "Bombing the program after standard sig function test failed.",
                sg_nickname(instance), static_cast<unsigned long long>(test), input.display, hex,
                answer != nullptr ? answer : "");
}

void sg_tes(int type, int extensive) {
    const sg_descriptor *d = sg_descriptor_of_type(type);
    sg_descriptor_check(d);
    if (strlen(d->nickname) > SG_MAX_NAME_LENGTH)
        TL_FAIL("Nickname is too long.");
    if (strlen(d->name) > SG_MAX_NAME_LENGTH)
        TL_FAIL("Name is too long.");
    // test_sg_many relies on this limit, because it writes hex text into a stack buffer sized for
    // SG_MAX_WIDTH.
    if (d->width > SG_MAX_WIDTH)
        TL_FAIL("Width is too large.");
    if (static_cast<uint8_t>(extensive) > 1)
        TL_FAIL("sg_tes: Boolean argument is not FALSE or TRUE.");
    // The row's own table check runs before any digest is computed, so a damaged table is reported
    // as such and not as a wrong hash.
    if (d->self_test != nullptr)
        d->self_test();
    sg_instance *instance = sg_create(type);
    for (uint64_t test = 0; test <= 16; ++test)
        sg_run_test(instance, test);
    if (static_cast<uint8_t>(extensive) != 0) {
        sg_run_test(instance, 100);
        sg_run_test(instance, 101);
        // Covers the other route to a digest: the row's batch slot or, without one, the fallback
        // loop in sg_digest_batch.
        test_sg_many(type);
    }
    sg_destroy(instance);
}

void test_sg_many(int type) {
    const sg_descriptor *d = sg_descriptor_of_type(type);
    uwide width = d->width;
    sg_batch_record records[kBatchRecords];
    uint64_t tests[kBatchRecords];
    uint64_t test = 0;
    uwide filled = 0;
    for (; filled < kBatchRecords; ++filled, test = sg_next_test(test)) {
        sg_test_input_t input = sg_test_input(test);
        // A record holds one contiguous buffer, so the repeated blocks are laid out in full here,
        // unlike in sg_run_test, which feeds the same block again and again.
        uwide length = input.block_length * input.count;
        // Asks for at least one byte, since test 0 is empty and its record should still own a real
        // buffer to free later.
        auto *data = static_cast<uint8_t *>(mem_alloc(length != 0 ? length : 1));
        for (uwide round = 0; round < input.count; ++round)
            memcpy(data + round * input.block_length, input.block, input.block_length);
        tests[filled] = test;
        records[filled] = {data, length, static_cast<uint8_t *>(mem_alloc(width))};
    }
    // Confirms that kBatchRecords matches the running order: indexes 0 to 16 hold those tests, 17
    // holds test 100 and 18 holds test 101. If a test is added, the constant and sg_next_test must
    // change together.
    if (tests[kBatchRecords - 1] != 101)
        TL_FAIL("Didn't completely fill record array.");

    sg_digest_batch(type, records, kBatchRecords);

    char hex[2 * SG_MAX_WIDTH + 1];
    for (uwide k = 0; k < kBatchRecords; ++k) {
        to_hex(records[k].digest, width, hex);
        const char *answer = d->answer(tests[k]);
        if (answer == nullptr || !hex_equal(hex, answer))
            TL_FAIL("Incorrect hash result for %s:%llu in test_sg_many().", d->nickname,
                    static_cast<unsigned long long>(tests[k]));
    }
    for (auto &record : records) {
        // The record declares its data as const, but this function allocated the buffer, so the
        // cast is needed only to free it.
        mem_free(const_cast<void *>(record.data));
        mem_free(record.digest);
    }
}

// ---- Operations on an instance ----------------------------------------------

void sg_check(const sg_instance *instance) {
    if (instance == nullptr) {
        TL_FAIL("Argument pointer is NULL.");
        return;
    }
    if (instance->sgf_mag1 != SG_INSTANCE_MAGIC1)
        TL_FAIL("sgf_mag1 is bad.");
    if (instance->sgf_mag2 != SG_INSTANCE_MAGIC2)
        TL_FAIL("sgf_mag2 is bad.");
    check_type(instance->type);
    sg_descriptor_check(instance->descriptor);
}

sg_instance *sg_create(int type) {
    const sg_descriptor *d = sg_descriptor_of_type(type);
    sg_descriptor_check(d);
    auto *instance = static_cast<sg_instance *>(mem_alloc(sizeof(sg_instance)));
    instance->sgf_mag1 = SG_INSTANCE_MAGIC1;
    instance->type = type;
    instance->descriptor = d;
    instance->byte_count = 0;
    instance->sgf_mag2 = SG_INSTANCE_MAGIC2;
    // Must follow the descriptor assignment, which supplies the buffer sizes, and precede the
    // initializer, which writes into the new state.
    allocate_buffers(instance);
    d->initializer(instance->state);
    return instance;
}

void sg_retype(sg_instance *instance, int type) {
    sg_check(instance);
    // The new row is looked up and checked before the old buffers are released, so a bad type is
    // reported while the instance is still whole.
    const sg_descriptor *d = sg_descriptor_of_type(type);
    sg_descriptor_check(d);
    free_buffers(instance);
    instance->type = type;
    instance->descriptor = d;
    allocate_buffers(instance);
    instance->byte_count = 0;
    d->initializer(instance->state);
}

// Keeps the buffers, so pointers from sg_hex and sg_retrieve stay valid and still show the
// previous digest until the next retrieval.
void sg_reset(sg_instance *instance) {
    sg_check(instance);
    instance->descriptor->initializer(instance->state);
    instance->byte_count = 0;
}

void sg_add_bytes(sg_instance *instance, const void *data, uint64_t length) {
    sg_check(instance);
    feed(instance->descriptor, instance->state, data, length);
    instance->byte_count += length;
}

// Calls the block slot directly, because a single byte never needs the splitting done by feed.
void sg_add_byte(sg_instance *instance, uint8_t byte) {
    sg_check(instance);
    instance->descriptor->block(instance->state, &byte, 1);
    instance->byte_count += 1;
}

void sg_add_u32(sg_instance *instance, uint32_t value) {
    sg_check(instance);
    // Shifting makes the byte order independent of the processor: 0x01020304 is fed as 01, 02, 03,
    // 04. The cast keeps only the low eight bits of each shifted value.
    for (int shift = 24; shift >= 0; shift -= 8) {
        uint8_t byte = static_cast<uint8_t>(value >> shift);
        instance->descriptor->block(instance->state, &byte, 1);
    }
    instance->byte_count += 4;
}

sg_instance *sg_copy(const sg_instance *instance) {
    sg_check(instance);
    const sg_descriptor *d = instance->descriptor;
    // Creation gives the copy its own buffers and an initialized state, which is then overwritten.
    // Afterwards the two instances can be fed different data, for example to finish several
    // messages with a common prefix.
    sg_instance *copy = sg_create(instance->type);
    // A row supplies its own copy function when duplicating the bytes of the state is not enough.
    if (d->copy != nullptr)
        d->copy(instance->state, copy->state, d);
    else
        memcpy(copy->state, instance->state, d->state_size);
    copy->byte_count = instance->byte_count;
    memcpy(copy->digest, instance->digest, d->width);
    memcpy(copy->second_digest, instance->second_digest, d->width);
    memcpy(copy->hex, instance->hex, 2 * d->width + 1);
    return copy;
}

// Discards anything fed earlier. The state is left as it stands after this data, so a later
// sg_add_bytes continues the same computation; call sg_reset to begin another.
void sg_digest_buffer(sg_instance *instance, const void *data, uint64_t length, uint8_t *digest) {
    sg_check(instance);
    const sg_descriptor *d = instance->descriptor;
    d->initializer(instance->state);
    feed(d, instance->state, data, length);
    // Assigned, not added, because the initializer has just started a new computation.
    instance->byte_count = length;
    d->retrieval(instance->state, digest);
}

// Writes straight to the caller's buffer, so results previously obtained from sg_retrieve or
// sg_hex are not disturbed.
void sg_retrieve_to(sg_instance *instance, uint8_t *out) {
    sg_check(instance);
    instance->descriptor->retrieval(instance->state, out);
}

// Uses the second buffer so that the returned bytes survive later calls to sg_hex or
// sg_retrieve_u32, which overwrite the first one.
const uint8_t *sg_retrieve(sg_instance *instance) {
    sg_check(instance);
    instance->descriptor->retrieval(instance->state, instance->second_digest);
    return instance->second_digest;
}

void sg_hex_to(sg_instance *instance, char *text) {
    sg_check(instance);
    instance->descriptor->retrieval(instance->state, instance->digest);
    to_hex(instance->digest, instance->descriptor->width, text);
}

// Each call rewrites the same buffer, so a caller that needs two texts from one instance must copy
// the first or use sg_hex_to.
const char *sg_hex(sg_instance *instance) {
    sg_hex_to(instance, instance->hex);
    return instance->hex;
}

uint32_t sg_retrieve_u32(sg_instance *instance) {
    sg_check(instance);
    // Narrower digests would be read past their end.
    TL_ASSERT(instance->descriptor->width >= 4, "Signature %s is narrower than 32 bits.",
              instance->descriptor->nickname);
    instance->descriptor->retrieval(instance->state, instance->digest);
    const uint8_t *b = instance->digest;
    // Each byte is widened to 32 unsigned bits before shifting; left to integer promotion, a first
    // byte of 0x80 or more would be shifted into the sign bit of an int. Digest bytes 01 02 03 04
    // give 0x01020304.
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]};
}

const char *sg_nickname(const sg_instance *instance) {
    sg_check(instance);
    return instance->descriptor->nickname;
}

const char *sg_name(const sg_instance *instance) {
    sg_check(instance);
    return instance->descriptor->name;
}

int sg_type(const sg_instance *instance) {
    sg_check(instance);
    return instance->type;
}

uint64_t sg_width(const sg_instance *instance) {
    sg_check(instance);
    return instance->descriptor->width;
}

uint64_t sg_byte_count(const sg_instance *instance) {
    sg_check(instance);
    return instance->byte_count;
}

// Unlike free, this does not accept NULL, since sg_check asserts on it. The buffers go first
// because their pointers are stored in the instance.
void sg_destroy(sg_instance *instance) {
    sg_check(instance);
    free_buffers(instance);
    mem_free(instance);
}
