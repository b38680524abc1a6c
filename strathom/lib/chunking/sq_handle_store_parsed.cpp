/*
 * Keeps an in-memory list of the chunklets reported as stored for one BLOB and answers queries on
 * it. sq_handle_store_parsed_record appends an entry with its own copy of the hash and raises the
 * length; the getters and the position lookup only read that state. Functions that take an
 * operation pass it to check first, which expects the magic word that create sets and destroy
 * replaces.
 */
#include "chunking/sq_handle_store_parsed.h"

#include <algorithm>
#include <new>

#include "base/assertion.h"
#include "blob/sq_blob_chunklet.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "sq_handle_store_parsed";

namespace {

constexpr uint32_t kMagic = 0x5A17C0DE;
constexpr uint32_t kDead = 0xA5E83F21;

void check(const sq_handle_store_parsed_t *operation) {
    if (operation == nullptr) {
        TL_FAIL("Store operation is NULL.");
        return;
    }
    TL_ASSERT(operation->magic == kMagic, "Store operation magic.");
}

}  // namespace

sq_handle_store_parsed_t *sq_handle_store_parsed_create(uint64_t hash_width, sq_blob_t *blob) {
    void *block = mem_alloc(sizeof(sq_handle_store_parsed_t));
    // mem_alloc returns raw memory, so placement new constructs the vector and zeroes the other
    // fields; destroy must therefore run the destructor by hand before mem_free.
    auto *operation = new (block) sq_handle_store_parsed_t{};
    operation->magic = kMagic;
    operation->hash_width = hash_width;
    operation->blob = blob;
    return operation;
}

void sq_handle_store_parsed_destroy(sq_handle_store_parsed_t *operation) {
    check(operation);
    operation->magic = kDead;
    operation->~sq_handle_store_parsed_t();
    mem_free(operation);
}

void sq_handle_store_parsed_record(sq_handle_store_parsed_t *operation, uint64_t offset, uint32_t length,
                                   const void *hash) {
    check(operation);
    const auto *bytes = static_cast<const uint8_t *>(hash);
    operation->chunklets.push_back({offset, length, std::vector<uint8_t>(bytes, bytes + operation->hash_width)});
    // Taking the maximum keeps the length right when chunklets arrive out of order: after 0 to
    // 100, recording 20 bytes at 50 leaves it at 100.
    operation->length = std::max(operation->length, offset + length);
}

uint64_t sq_handle_store_parsed_get_length(const sq_handle_store_parsed_t *operation) {
    check(operation);
    return operation->length;
}

uint64_t sq_handle_store_parsed_get_chunklet_count(const sq_handle_store_parsed_t *operation) {
    check(operation);
    return operation->chunklets.size();
}

sq_blob_t *sq_handle_store_parsed_get_blob(const sq_handle_store_parsed_t *operation) {
    check(operation);
    return operation->blob;
}

errstack_t *sq_handle_store_parsed_get_chunklets_at(const sq_handle_store_parsed_t *operation, log_t *log,
                                                    uint64_t position, uint64_t index, bool *found, bool *more,
                                                    sq_blob_chunklet_t *record) {
    (void)log;
    check(operation);
    *found = false;
    *more = false;
    uint64_t seen = 0;
    // With three entries at `position` and index 1, the first is skipped, the second fills
    // `record`, and the third only sets `*more` and ends the scan. An index past the last match
    // leaves both flags false and `record` untouched.
    for (const auto &stored : operation->chunklets) {
        if (stored.offset != position)
            continue;
        if (seen == index) {
            *found = true;
            sq_blob_chunklet_set_entry(record, stored.offset, stored.hash.data(), operation->hash_width, 0,
                                       stored.length, stored.length, 0);
        } else if (seen > index) {
            *more = true;
            break;
        }
        ++seen;
    }
    return nullptr;
}
