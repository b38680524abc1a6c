/*
 * Writes, recognises and converts mock chunklets. Reading a header is the gate for the yes-or-no
 * test and for the conversion: bytes that fail it are treated as ordinary data. The conversion
 * runs one loop for both directions, parsing each mock's header, writing it again unchanged and
 * making new fill for the size wanted, so the fill in the input is never looked at. The digest
 * getter makes its own, stricter test, because it wants one whole mock and not just a header.
 */
#include "chunking/tl_mocklet.h"

#include <atomic>
#include <cstring>

#include "base/assertion.h"
#include "memory/block.h"

static constexpr const char *AS_MODULE = "tl_mocklet";

namespace {

constexpr char FILL[] = "MOCKTANK";
// Leaves out the terminating zero, so the repeated pattern is 8 bytes long.
constexpr uwide FILL_LENGTH = sizeof FILL - 1;

// Relaxed access is enough: the flag stands alone and publishes no other data.
std::atomic<bool> g_simulate_work{true};

// Integers of mocks and segment streams are little-endian whatever the host.
uint32_t get_u32(const uint8_t *at) {
    // Each byte is widened before its shift; as a plain int, a top byte of 0x80 or more would not
    // fit when shifted by 24.
    return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 | static_cast<uint32_t>(at[2]) << 16 |
           static_cast<uint32_t>(at[3]) << 24;
}

void put_u32(uint8_t *at, uint32_t value) {
    at[0] = static_cast<uint8_t>(value);
    at[1] = static_cast<uint8_t>(value >> 8);
    at[2] = static_cast<uint8_t>(value >> 16);
    at[3] = static_cast<uint8_t>(value >> 24);
}

void put_fill(uint8_t *at, uwide n) {
    if (n != 0)
        block_mem_fill_pattern(at, n, FILL, FILL_LENGTH);
}

}  // namespace

void tl_mocklet_build(uint32_t length, uint32_t compressed_length, uint8_t digest_length, const void *digest,
                      void *output) {
    // With a 16-byte digest this is 30, the smallest length such a mock can have.
    const uwide header_size = TL_MOCKLET_HEADER_SIZE + digest_length;
    TL_ASSERT(length >= header_size, "Playback chunklet is too small.");
    const bool compressed = compressed_length != TL_MOCKLET_NOT_COMPRESSED;
    if (compressed)
        TL_ASSERT(compressed_length >= header_size, "Compressed playback chunklet is too small.");
    if (length < header_size)
        return;  // the assertion handler returned: nothing fits

    auto *out = static_cast<uint8_t *>(output);
    put_u32(out, TL_MOCKLET_MAGIC);
    put_u32(out + 4, length);
    // The sentinel is stored as 0 with the flag clear; the conversion goes by the flag, not by
    // this number.
    put_u32(out + 8, compressed ? compressed_length : 0);
    out[12] = compressed ? TL_MOCKLET_FLAG_COMPRESSED : 0;
    out[13] = digest_length;
    if (digest_length != 0)
        memcpy(out + TL_MOCKLET_HEADER_SIZE, digest, digest_length);
    put_fill(out + header_size, length - header_size);
}

bool tl_mocklet_read_header(const void *bytes, uwide count, tl_mocklet_header_t *header) {
    const auto *in = static_cast<const uint8_t *>(bytes);
    // The count is tested first, so the magic is read only when a whole fixed header is there.
    if (count < TL_MOCKLET_HEADER_SIZE || get_u32(in) != TL_MOCKLET_MAGIC)
        return false;
    const uint8_t digest_length = in[13];
    // The digest length comes from the data, so it is held against both the record's array and the
    // bytes present before anything is copied. The recorded mock length is not compared with the
    // count; callers that need a whole mock do that themselves.
    if (digest_length > TL_MOCKLET_MAX_DIGEST || count < TL_MOCKLET_HEADER_SIZE + digest_length)
        return false;
    header->length = get_u32(in + 4);
    header->compressed_length = get_u32(in + 8);
    header->flags = in[12];
    header->digest_length = digest_length;
    // Bytes behind a shorter digest read as zero instead of being left undefined.
    memset(header->digest, 0, sizeof header->digest);
    memcpy(header->digest, in + TL_MOCKLET_HEADER_SIZE, digest_length);
    return true;
}

bool tl_mocklet_write_header(const tl_mocklet_header_t *header, void *output, uwide capacity) {
    // A longer digest length would read past the record's digest.
    if (header->digest_length > TL_MOCKLET_MAX_DIGEST || capacity < TL_MOCKLET_HEADER_SIZE + header->digest_length)
        return false;
    auto *out = static_cast<uint8_t *>(output);
    put_u32(out, TL_MOCKLET_MAGIC);
    put_u32(out + 4, header->length);
    put_u32(out + 8, header->compressed_length);
    out[12] = header->flags;
    out[13] = header->digest_length;
    memcpy(out + TL_MOCKLET_HEADER_SIZE, header->digest, header->digest_length);
    return true;
}

bool tl_mocklet_is_mock(const void *bytes, uwide count) {
    tl_mocklet_header_t header;
    return tl_mocklet_read_header(bytes, count, &header);
}

bool tl_mocklet_get_digest(const void *bytes, uwide count, void *output, uwide width) {
    const auto *in = static_cast<const uint8_t *>(bytes);
    // Subtracting after the first test avoids adding the header size to a width so large that the
    // sum would wrap.
    if (count < TL_MOCKLET_HEADER_SIZE || count - TL_MOCKLET_HEADER_SIZE < width)
        return false;
    if (get_u32(in) != TL_MOCKLET_MAGIC || in[13] != width || get_u32(in + 4) != count)
        return false;
    memcpy(output, in + TL_MOCKLET_HEADER_SIZE, width);
    return true;
}

bool tl_mocklet_convert(const void *input, uwide input_size, void *output, uwide capacity, bool compress,
                        uwide *out_size) {
    const auto *in = static_cast<const uint8_t *>(input);
    auto *out = static_cast<uint8_t *>(output);
    uwide at = 0;     // next input byte
    uwide put = 0;    // next output byte
    uwide limit = capacity;
    *out_size = 0;

    if (compress) {
        if (capacity < TL_MOCKLET_STREAM_HEADER_SIZE)
            return false;
        put = TL_MOCKLET_STREAM_HEADER_SIZE;
    } else {
        // The magic and sizes are read only after the length test. The recorded input size must
        // fit the capacity before any segment is expanded.
        if (input_size < TL_MOCKLET_STREAM_HEADER_SIZE || get_u32(in) != TL_MOCKLET_STREAM_MAGIC ||
            get_u32(in + 4) != input_size || capacity < get_u32(in + 8))
            return false;
        at = TL_MOCKLET_STREAM_HEADER_SIZE;
    }

    bool ok = true;
    // The position never passes the input size, so this subtraction cannot wrap; the same holds
    // for the output position and its limit.
    while (input_size - at >= 4) {
        const uwide n = get_u32(in + at);
        at += 4;
        if (input_size - at < n) {
            // This must be noted here: when the input ends right after a nonzero length, the
            // position equals the input size and the test after the loop would not catch it.
            ok = false;
            break;
        }
        const uint8_t *segment = in + at;
        at += n;

        tl_mocklet_header_t header;
        if (tl_mocklet_read_header(segment, n, &header)) {
            // Only on the way in must a segment be the whole mock; on the way out it may be the
            // shortened one.
            if (compress && n != header.length) {
                ok = false;
                break;
            }
            const bool cut = compress && (header.flags & TL_MOCKLET_FLAG_COMPRESSED) != 0;
            // The header keeps both lengths, which makes the cut reversible. A flagged mock of
            // 4096 bytes with compressed length 1000 and a 16-byte digest becomes a 1000-byte
            // segment with 970 bytes of fill; expanding it takes 4096 from the header and writes
            // 4066 bytes of fill.
            const uwide m = cut ? header.compressed_length : header.length;
            const uwide header_size = TL_MOCKLET_HEADER_SIZE + header.digest_length;
            // A segment must hold its whole header, or its length would not describe
            // the bytes written and the stream would not expand again.
            if (m < header_size || limit - put < 4 || limit - put - 4 < m) {
                ok = false;
                break;
            }
            put_u32(out + put, static_cast<uint32_t>(m));
            put += 4;
            if (!tl_mocklet_write_header(&header, out + put, limit - put)) {
                ok = false;
                break;
            }
            put_fill(out + put + header_size, m - header_size);
            put += m;
        } else {
            // Other data is copied as it is in both directions. The room for the length field is
            // tested first, so taking 4 off cannot wrap.
            if (limit - put < 4 || limit - put - 4 < n) {
                ok = false;
                break;
            }
            put_u32(out + put, static_cast<uint32_t>(n));
            if (n != 0)
                memcpy(out + put + 4, segment, n);
            put += 4 + n;
        }
    }
    if (at != input_size)
        ok = false;  // a malformed segment, or 1 to 3 bytes after the last one

    if (compress) {
        // The header fields are 32-bit; a larger stream cannot be described.
        if (put > UINT32_MAX || input_size > UINT32_MAX)
            ok = false;
        // Written last because the total is known only now; the space was set aside at the start.
        // After a failure the total covers just the segments finished before it.
        put_u32(out, TL_MOCKLET_STREAM_MAGIC);
        put_u32(out + 4, static_cast<uint32_t>(put));
        put_u32(out + 8, static_cast<uint32_t>(input_size));
    }
    *out_size = put;
    return ok;
}

bool tl_mocklet_simulate_work() { return g_simulate_work.load(std::memory_order_relaxed); }

// Nothing here turns the switch on again, so the change lasts until the process ends.
void tl_mocklet_simulate_work_off() { g_simulate_work.store(false, std::memory_order_relaxed); }
