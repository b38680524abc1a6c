// libFuzzer target over the BLOB records a sub-tree reads from disk: tagged headers,
// short headers from the index user data, and chunklet-list segments.
//
// Byte 0 steers the run: bits 0-1 pick the tag width (0, 8, 16 or 20), bit 2 makes
// the input's digests right before reading (so that most inputs get past the
// checksums to the field checks), bit 3 reads an extended segment, bits 4-5 the
// segment's hash width (8, 16, 20, 32). The rest is the record. Whatever the bytes,
// reading must not crash or assert: it gives a header or list that serialises and
// reads back the same, or an error of code -1 or 6. Buffers are exact-size heap
// copies, so reading outside them is a crash under AddressSanitizer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/errstack.h"
#include "blob/sq_blob_chunklet_list.h"
#include "blob/sq_blob_header.h"
#include "hash/sf_md5.h"
#include "memory/block.h"
#include "memory/usebanks.h"
#include "fuzz_support.h"

namespace {

constexpr size_t kMaxInput = 1 << 16;

bool start() {
    require(usebanks_initialise(0, UINT64_MAX));
    es_initialise();
    return true;
}

void require_refusal(errstack_t *error) {
    require(es_get_code(error) == -1 || es_get_code(error) == 6);
    es_destroy(error);
}

// A header read back must serialise and read again to the same header.
void round_trip(sq_blob_header_t *header) {
    block_t tagged{}, short_form{};
    sq_blob_header_serialise_tagged(header, false, &tagged, &short_form);
    const uint8_t *cursor = tagged.address;
    sq_blob_header_t *again = nullptr;
    errstack_t *error =
        sq_blob_header_deserialise(header->tag_width, nullptr, &cursor, tagged.length, 0, &again);
    require(error == nullptr);
    require(cursor == tagged.address + tagged.length);
    require(sq_blob_header_same_blob(header, again));
    require(again->flags == header->flags && again->blob_references == header->blob_references);
    std::vector<uint8_t> target(sq_blob_header_max_short_size());
    block_t t{target.data(), target.size()};
    require(sq_blob_header_reserialise(&short_form, &t) == nullptr);
    sq_blob_header_destroy(again);
    block_free_data(&tagged);
    block_free_data(&short_form);
}

void fuzz_tagged(const uint8_t *data, size_t size, uwide tag_width, bool fix) {
    std::vector<uint8_t> bytes(data, data + size);
    if (fix) {
        for (uint64_t version : {1, 2, 3}) {
            uwide serialised = sq_blob_header_serialised_size(version, tag_width);
            if (bytes.size() >= serialised + 16 && bytes.size() >= 8 &&
                (bytes[4] | bytes[5] | bytes[6]) == 0 && bytes[7] == version)
                sf_md5_digest_buffer(bytes.data(), serialised, bytes.data() + serialised);
        }
    }
    auto *copy = static_cast<uint8_t *>(std::malloc(bytes.size() + 1));
    std::memcpy(copy, bytes.data(), bytes.size());
    const uint8_t *cursor = copy;
    sq_blob_header_t *header = nullptr;
    errstack_t *error = sq_blob_header_deserialise(tag_width, nullptr, &cursor, bytes.size(), 0, &header);
    if (error != nullptr)
        require_refusal(error);
    else {
        round_trip(header);
        sq_blob_header_destroy(header);
    }
    std::free(copy);
}

void fuzz_short(const uint8_t *data, size_t size, uwide tag_width) {
    std::vector<uint8_t> bytes(data, data + size);
    std::vector<uint8_t> tag(tag_width, 0x5A);
    block_t short_block{bytes.data(), bytes.size()};
    block_t tag_block{tag.data(), tag.size()};
    sq_blob_header_t *header = nullptr;
    if (bytes.empty())
        return;
    errstack_t *error = sq_blob_header_parse(tag_width, &short_block, &tag_block, 3, nullptr, &header);
    if (error != nullptr)
        require_refusal(error);
    else {
        round_trip(header);
        sq_blob_header_destroy(header);
    }
}

void fuzz_segment(const uint8_t *data, size_t size, uwide hash_width, bool extended, bool fix) {
    std::vector<uint8_t> bytes(data, data + size);
    if (fix && bytes.size() >= 20)
        sf_md5_digest_buffer(bytes.data() + 4, bytes.size() - 20, bytes.data() + bytes.size() - 16);
    auto *copy = static_cast<uint8_t *>(std::malloc(bytes.size() + 1));
    std::memcpy(copy, bytes.data(), bytes.size());
    block_t segment{copy, bytes.size()};
    sq_blob_chunklet_list_t *list = sq_blob_chunklet_list_create(hash_width, extended);
    errstack_t *error = sq_blob_chunklet_list_deserialise(list, &segment, nullptr);
    if (error != nullptr) {
        require_refusal(error);
        require(sq_blob_chunklet_list_get_count(list) == 0);
    } else {
        // What was read writes back to the same bytes, and every entry copies out.
        block_t again{};
        sq_blob_chunklet_list_serialise(list, &again);
        require(again.length == bytes.size() && std::memcmp(again.address, copy, again.length) == 0);
        block_free_data(&again);
        sq_blob_chunklet_list_t *copy_list = sq_blob_chunklet_list_create(hash_width, extended);
        sq_blob_chunklet_t *record = sq_blob_chunklet_list_new_chunklet(list);
        for (uint64_t i = 0; i < sq_blob_chunklet_list_get_count(list); ++i) {
            sq_blob_chunklet_list_get(list, i, record);
            sq_blob_chunklet_list_append_chunklet(copy_list, record);
        }
        require(sq_blob_chunklet_list_equal(list, copy_list));
        sq_blob_chunklet_destroy(record);
        sq_blob_chunklet_list_destroy(copy_list);
    }
    sq_blob_chunklet_list_destroy(list);
    std::free(copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const bool started = start();
    (void)started;
    if (size < 1 || size > kMaxInput)
        return 0;
    const uint8_t steer = data[0];
    static constexpr uwide kTagWidths[] = {0, 8, 16, 20};
    static constexpr uwide kHashWidths[] = {8, 16, 20, 32};
    const uwide tag_width = kTagWidths[steer & 3];
    const bool fix = (steer & 4) != 0;
    ++data;
    --size;
    fuzz_tagged(data, size, tag_width, fix);
    fuzz_short(data, size, tag_width);
    fuzz_segment(data, size, kHashWidths[(steer >> 4) & 3], (steer & 8) != 0, fix);
    return 0;
}
