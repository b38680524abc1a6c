/*
 * Turns a settings object into the bytes of its file and back, and completes the settings of older
 * stores. The file is a big-endian header, the settings in number order and an MD5 digest of
 * everything before it. A load checks the digest, parses the contents, fills in settings the file
 * lacks, refuses values from newer programs, verifies the whole set and only then records an
 * upgrade; the later steps rely on the earlier ones. Saving and the quarantine dump share one
 * function that builds the image. Failures are returned as errstack_t pointers, with null for
 * success.
 */
#include "settings/sq_settings_file.h"

#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "engine/sq_statistics.h"
#include "engine/sq_wrapper.h"
#include "files/file.h"
#include "hash/sf_md5.h"
#include "memory/mem_thin.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_verify.h"
#include "storage/tl_quarantine.h"
#include "text/rope.h"
#include "time/datetime.h"
#include "time/version.h"

static constexpr const char *AS_MODULE = "sq_settings_file";

namespace {

// Header of versions 110 to 127: 20 bytes as today, 8 skipped, then the id, the
// upgrader, the times, 108 reserved bytes and the count of bare values.
constexpr uwide OLD_HEADER_SIZE = 168;
// Has to agree with OLD_HEADER_SIZE: 20 + 8 + 28 + 108 + 4 = 168, where 28 covers the id, the
// upgrader and the two times.
constexpr uwide RESERVED_SIZE = 108;
// Smallest file looked at: anything shorter cannot be a settings file.
constexpr uwide SMALLEST_FILE = 36;
constexpr uwide DESCRIPTION_SIZE = 128;

// The %s takes the creation description. read_contents uses this text for a format version that is
// too high, sq_settings_check_newer for a setting value that is too high.
constexpr const char *NEWER_TEXT = "You need a newer version of this program to read this Strathom.\n%s";
constexpr const char *OLDER_TEXT = "You need an older version of this program to read this Strathom.\n%s";

// Writes the most significant byte first whatever the byte order of the host, so 0x01020304
// becomes 01 02 03 04. Going byte by byte also avoids any need for alignment; the 64-bit id, for
// one, is written at offset 20.
void put_be32(uint8_t *out, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        out[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

void put_be64(uint8_t *out, uint64_t value) {
    put_be32(out, static_cast<uint32_t>(value >> 32));
    put_be32(out + 4, static_cast<uint32_t>(value));
}

// The bytes are widened before the shift, because a uint8_t would become a signed int and a value
// of 0x80 or more shifted by 24 would reach the sign bit.
uint32_t get_be32(const uint8_t *in) {
    return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
           (static_cast<uint32_t>(in[2]) << 8) | in[3];
}

// The high half must be made 64 bits wide first: shifting a 32-bit value by 32 is undefined.
uint64_t get_be64(const uint8_t *in) { return (static_cast<uint64_t>(get_be32(in)) << 32) | get_be32(in + 4); }

// The creation description as a plain string for error texts.
struct description_t {
    // Owned by this object and destroyed with it, so the early returns below need no clean-up.
    // Copying is disabled because two copies would destroy the same rope.
    rope_t *rope;
    explicit description_t(const sq_settings *settings) : rope(sq_settings_describe_creation(settings)) {}
    ~description_t() { rope_destroy(rope); }
    description_t(const description_t &) = delete;
    description_t &operator=(const description_t &) = delete;
    const char *text() const { return rope_get_string(rope); }
};

// Upgrade value of setting `number` where it differs from the table default: the
// value an older store behaved with before the setting existed.
bool upgrade_value(const sq_settings *settings, uint32_t number, int64_t *value) {
    // Returns true and sets the value for the listed numbers; for others the value is left alone
    // and the table default stands. The cluster header file count, for example, is 4 in the table
    // but 1 for an upgraded store. Some cases repeat the present default, such as 1024 for the
    // QNP4 menu count, so a later change to the table would not alter what upgraded stores get.
    switch (number) {
    case SQ_SETTINGS_CLUSTER_HEADER_FILE_COUNT:
    case SQ_SETTINGS_INDEX_FILE_COUNT:
    case SQ_SETTINGS_INDEX_FILE_CYCLES_PER_RUN:
    case SQ_SETTINGS_CLUSTER_HEADER_FILE_BLOCKS_PER_RUN:
    case SQ_SETTINGS_CHUNKLET_INDEX_FREQUENCY:
    case SQ_SETTINGS_STORE_BLOB_REFERENCE_COUNTS_IN_HEAP:
        *value = 1;
        return true;
    case SQ_SETTINGS_CLUSTER_HEADER_FILE_GROWTH:
    case SQ_SETTINGS_INDEX_FILE_GROWTH:
    case SQ_SETTINGS_CLUSTER_HEADER_INDEX_FILE_GROWTH:
    case SQ_SETTINGS_VERIFY_CHUNKLETS_ON_READ:
    case SQ_SETTINGS_REPLICATE_DEFER_BLOB_TREE_FLUSH:
    case SQ_SETTINGS_STORE_COMPACT_CLUSTERS:
    case SQ_SETTINGS_RETRIEVE_STREAM_REQUEST_LIMIT:
    case SQ_SETTINGS_FILE_AFFINITIES:
        *value = 0;
        return true;
    // Taken from the store itself and not from the table's 16384: a store with a minimum chunklet
    // length of 4096 gets 4096 here. That setting has number 2 against 89, so it is already in
    // place when the numbers are filled in rising order.
    case SQ_SETTINGS_MINIMUM_FILTER_CHUNKLET_LENGTH:
        *value = sq_settings_get_integer(settings, SQ_SETTINGS_MINIMUM_CHUNKLET_LENGTH);
        return true;
    case SQ_SETTINGS_QNP4_MENU_COUNT:
    case SQ_SETTINGS_CLUSTER_BODY_QUARANTINE_EVENTS_LIMIT:
        *value = 1024;
        return true;
    case SQ_SETTINGS_QNP4_PENDING_MENU_COUNT:
        *value = 6;
        return true;
    case SQ_SETTINGS_CLUSTER_HEADER_VERSION:
        *value = 2;
        return true;
    case SQ_SETTINGS_STORE_MAXIMUM_BLO_BS_TO_EXAMINE:
    case SQ_SETTINGS_RETRIEVE_STREAM_NETWORK_BUFFER_SIZE:
    case SQ_SETTINGS_S3_REQUEST_RETRY_COUNT:
        *value = -1;
        return true;
    default:
        return false;
    }
}

// Reads the header fields into the object from `header`, which holds the file's
// first bytes zero-padded to the old header's size.
void read_header(sq_settings *settings, const uint8_t *header, uint64_t *bare_count) {
    // The version is read first because it decides where the fields after byte 20 lie. The caller
    // judges it only after this function has run, since the error text for an unsuitable version
    // needs the creator and upgrader fields.
    uint64_t version = get_be32(header);
    settings->format_version = version;
    sq_settings_set_loaded_version(settings, version);
    settings->minor_version = get_be32(header + 4);
    settings->creator_version = get_be32(header + 8);
    settings->creator_release_date = get_be32(header + 12);
    settings->creator_revision = get_be32(header + 16);
    const uint8_t *at = header + 20;
    // In the old layout the id is at offset 28, in the newer one at 20.
    if (version < SQ_SETTINGS_FILE_RECORDS_VERSION)
        at += 8;
    settings->id = get_be64(at);
    settings->upgrader_version = get_be32(at + 8);
    settings->upgrader_release_date = get_be32(at + 12);
    settings->upgrader_revision = get_be32(at + 16);
    settings->created_time = get_be32(at + 20);
    settings->upgrade_time = get_be32(at + 24);
    // In the old layout this leads to 20 + 8 + 28 + 108 = 164, where the four-byte count ends the
    // header. The newer layout has no count, and the 0 makes the loop over bare values do nothing.
    at += 28 + RESERVED_SIZE;
    *bare_count = version < SQ_SETTINGS_FILE_RECORDS_VERSION ? get_be32(at) : 0;
}

// Stores one record read from the file; the file's records must continue the
// numbering without gaps.
errstack_t *store_read_record(sq_settings *settings, const sq_setting *record, uint64_t expected) {
    // As gaps are refused, the number of settings read is also the number of the first one the
    // file lacks, which is where the upgrade defaults begin. A duplicate fails too: after 0, 1 and
    // 2, a second 2 meets an expected 3.
    int32_t number = sq_setting_number(record);
    if (number < 0 || static_cast<uint64_t>(number) != expected) {
        errstack_t *error =
            es_create(SQ_ERROR_CORRUPT, "Setting %d is out of order in the settings file (expected %llu).", number,
                      static_cast<unsigned long long>(expected));
        es_push(error, "Error deserializing setting.");
        return error;
    }
    errstack_t *error = sq_settings_store_record(settings, record);
    if (error != nullptr)
        es_push(error, "Error deserializing setting.");
    return error;
}

// Steps 3 to 6 of the load over the checked bytes [0, body): header, version, bare
// values and records. `*read` receives the number of settings read.
errstack_t *read_contents(sq_settings *settings, const uint8_t *data, uwide body, uint64_t *read) {
    *read = 0;
    // A zero-filled copy lets read_header use fixed offsets without running past the end of a
    // short file. Fields that the file does not reach read as 0.
    uint8_t header[OLD_HEADER_SIZE] = {};
    memcpy(header, data, body < OLD_HEADER_SIZE ? body : OLD_HEADER_SIZE);
    uint64_t bare_count = 0;
    read_header(settings, header, &bare_count);

    uint64_t version = settings->format_version;
    // Both version limits are tested before the header size, so a file from an unsupported program
    // is reported by its version and not as truncated.
    if (version > SQ_SETTINGS_FORMAT_VERSION) {
        description_t description(settings);
        return es_create(SQ_ERROR_VERSION_TOO_NEW, NEWER_TEXT, description.text());
    }
    if (version < SQ_SETTINGS_FILE_OLDEST_VERSION) {
        description_t description(settings);
        return es_create(SQ_ERROR_VERSION_TOO_OLD, OLDER_TEXT, description.text());
    }
    uwide header_size = version < SQ_SETTINGS_FILE_RECORDS_VERSION ? OLD_HEADER_SIZE : SQ_SETTINGS_FILE_HEADER_SIZE;
    // After this test, body - header_size cannot wrap around in the checks below.
    if (body < header_size)
        return es_create(SQ_ERROR_CORRUPT, "The settings file header is truncated.");

    // Bare values: at most one per setting, all before the digest.
    if (bare_count > SQ_SETTINGS_COUNT)
        return es_create(SQ_ERROR_CORRUPT, "The settings file holds %llu bare values, more than there are settings.",
                         static_cast<unsigned long long>(bare_count));
    // The count is already limited, so the product cannot overflow. With 100 values and a body of
    // 900 bytes, 800 are needed but only 732 follow the 168-byte header, and the file is refused.
    if (bare_count * 8 > body - header_size)
        return es_create(SQ_ERROR_CORRUPT, "The settings file holds %llu bare values, but only %llu bytes follow.",
                         static_cast<unsigned long long>(bare_count),
                         static_cast<unsigned long long>(body - header_size));
    const uint8_t *at = data + header_size;
    sq_setting record;
    // One record is reused for all settings and released once at the end, so the loops leave
    // through `error` and do not return directly.
    sq_setting_init(&record);
    errstack_t *error = nullptr;
    // A bare value has no number of its own; its position supplies it.
    for (uint64_t i = 0; i < bare_count && error == nullptr; ++i, at += 8) {
        sq_setting_set_number(&record, static_cast<int32_t>(i));
        sq_setting_set_integer(&record, static_cast<int64_t>(get_be64(at)));
        error = store_read_record(settings, &record, i);
    }
    *read = bare_count;

    // Records up to the digest.
    const uint8_t *end = data + body;
    // Numbering goes on from the bare values. Each call moves `at` past the record it read, and
    // the length passed keeps it out of the digest.
    while (error == nullptr && at < end) {
        try {
            sq_setting_deserialise(&record, &at, static_cast<uwide>(end - at));
        } catch (tl::ErrorStack &thrown) {
            // Deserialising reports bad data by throwing; here that becomes a returned error like
            // the others, and the record is still released below.
            error = thrown.release();
            break;
        }
        error = store_read_record(settings, &record, *read);
        if (error == nullptr)
            ++*read;
    }
    sq_setting_fini(&record);
    return error;
}

}  // namespace

// Must be exact: sq_settings_serialise allocates this many bytes and asserts that the records end
// right where the digest starts.
uwide sq_settings_serialised_size(const sq_settings *settings) {
    uint32_t count = sq_settings_count(settings);
    uwide size = SQ_SETTINGS_FILE_HEADER_SIZE + SQ_SETTINGS_FILE_DIGEST_SIZE;
    for (uint32_t n = 0; n < count; ++n)
        size += sq_setting_serialised_size(sq_settings_record(settings, n));
    return size;
}

rope_t *sq_settings_serialise(const sq_settings *settings) {
    uwide size = sq_settings_serialised_size(settings);
    rope_t *image = rope_create_length(size);
    uint8_t *data = rope_get_data(image);
    // The fields below end at byte 48 and the records start after the header, so the reserved
    // bytes between them are set only here. Left unset, they could put stray memory into the file
    // and its digest.
    memset(data, 0, size);
    // These offsets must stay in step with the newer layout in read_header.
    put_be32(data, static_cast<uint32_t>(settings->format_version));
    put_be32(data + 4, static_cast<uint32_t>(settings->minor_version));
    put_be32(data + 8, settings->creator_version);
    put_be32(data + 12, settings->creator_release_date);
    put_be32(data + 16, settings->creator_revision);
    put_be64(data + 20, settings->id);
    put_be32(data + 28, settings->upgrader_version);
    put_be32(data + 32, settings->upgrader_release_date);
    put_be32(data + 36, settings->upgrader_revision);
    put_be32(data + 40, settings->created_time);
    put_be32(data + 44, settings->upgrade_time);
    uint8_t *at = data + SQ_SETTINGS_FILE_HEADER_SIZE;
    uint32_t count = sq_settings_count(settings);
    for (uint32_t n = 0; n < count; ++n)
        sq_setting_serialise(sq_settings_record(settings, n), &at);
    TL_ASSERT(static_cast<uwide>(at - data) == size - SQ_SETTINGS_FILE_DIGEST_SIZE,
              "Serialised settings size is incorrect.");
    // Comes last because it covers the header and all records; a byte changed afterwards would
    // make the next load report a checksum mismatch.
    sf_md5_digest_buffer(data, size - SQ_SETTINGS_FILE_DIGEST_SIZE, data + size - SQ_SETTINGS_FILE_DIGEST_SIZE);
    return image;
}

errstack_t *sq_settings_save(sq_statistics_t *stats, log_t *log, const sq_settings *settings, const char *path) {
    sq_settings_check(settings);
    TL_ASSERT(path != nullptr, "NULL path.");
    rope_t *image = sq_settings_serialise(settings);
    // The new image goes to a file beside the old one and replaces it by a rename:
    // a crash while writing must not leave the store without readable settings.
    errstack_t *error = sq_wrap_file_replace(stats, log, true, path, rope_get_data(image),
                                             static_cast<uint32_t>(rope_get_length(image)));
    if (error != nullptr)
        es_push(error, "Error writing settings to settings file.");
    rope_destroy(image);
    return error;
}

// Attaches the same bytes that a save would write, digest included.
errstack_t *sq_settings_dump_to_quarantine(const sq_settings *settings, tl_quarantine_event_t *event, log_t *log) {
    sq_settings_check(settings);
    rope_t *image = sq_settings_serialise(settings);
    errstack_t *error = tl_quarantine_event_attach(event, log, "serialized settings", rope_get_data(image),
                                                   static_cast<uint32_t>(rope_get_length(image)));
    rope_destroy(image);
    return error;
}

errstack_t *sq_settings_load(sq_statistics_t *stats, log_t *log, sq_settings *settings, const char *path) {
    sq_settings_check(settings);
    TL_ASSERT(path != nullptr, "NULL path.");
    // A load that fails before the header is parsed thus leaves 0 here and not an earlier time.
    settings->created_time = 0;
    // Freed at the single exit below, so the branches set `error` and do not return.
    auto *data = static_cast<uint8_t *>(mem_alloc(SQ_SETTINGS_FILE_MAXIMUM));
    uint32_t length = 0;
    bool missing = false;
    errstack_t *error =
        sq_wrap_file_load(stats, log, true, path, SQ_SETTINGS_FILE_MAXIMUM, 0, &missing, data, &length);
    if (error != nullptr) {
        // Only a missing file is given the corrupt code; other read errors keep their own.
        if (missing) {
            es_set_code(error, SQ_ERROR_CORRUPT);
            es_push(error, "The settings file is missing.");
        }
    } else if (length < SMALLEST_FILE) {
        error = es_create(SQ_ERROR_CORRUPT, "The settings file is far too small. Is the Strathom corrupt?");
    } else {
        // Cannot wrap around, since files shorter than 36 bytes have been turned away and an MD5
        // digest takes 16.
        uwide body = length - SQ_SETTINGS_FILE_DIGEST_SIZE;
        uint8_t digest[SF_MD5_DIGEST_SIZE];
        sf_md5_digest_buffer(data, body, digest);
        if (memcmp(digest, data + body, sizeof digest) != 0) {
            error = es_create(SQ_ERROR_CORRUPT, "Settings file checksum mismatch.");
        } else {
            uint64_t read = 0;
            error = read_contents(settings, data, body, &read);
            bool version_known = settings->format_version >= SQ_SETTINGS_FILE_OLDEST_VERSION &&
                                 settings->format_version <= SQ_SETTINGS_FORMAT_VERSION;
            bool upgrading = false;
            if (version_known) {
                // An older layout holds fewer settings: the next save writes a longer
                // file (counted twice, as the store's other files count a rewrite).
                uwide now = sq_settings_serialised_size(settings);
                // With a file of 3000 bytes and 3400 needed now, 2 * 400 = 800 is added to the
                // disk statistic.
                if (length < now) {
                    if (stats != nullptr)
                        sq_statistics_add(stats, log, SQ_STAT_DISK, 2 * static_cast<int64_t>(now - length));
                    // Only noted here: the upgrade is recorded at the end, once the settings have
                    // passed the checks.
                    upgrading = true;
                }
            }
            if (error == nullptr) {
                // Filling comes before the checks because they read settings that an older file
                // may not contain.
                sq_settings_fill_upgrade_defaults(settings, static_cast<uint32_t>(read));
                error = sq_settings_check_newer(settings);
            }
            if (error == nullptr) {
                uint32_t failed = 0;
                error = sq_settings_verify_all(settings, &failed);
                if (error != nullptr)
                    es_push(error, "The settings are not valid for this system configuration or program version.");
            }
            if (error == nullptr && upgrading)
                sq_settings_upgrade(settings, log, SQ_SETTINGS_FORMAT_VERSION, SQ_SETTINGS_MINOR_VERSION);
        }
    }
    mem_free(data);
    return error;
}

// The caller owns the returned rope and must destroy it.
rope_t *sq_settings_describe_creation(const sq_settings *settings) {
    sq_settings_check(settings);
    rope_t *text = rope_create("This Strathom was created with ");
    char description[DESCRIPTION_SIZE];
    // These fields may come straight from a file whose version has been refused, so they are
    // tested before being formatted.
    if (settings->creator_version != 0 && version_is_valid(settings->creator_version) &&
        datetime_is_valid(settings->creator_release_date)) {
        sq_settings_describe_program(settings->creator_version, settings->creator_release_date,
                                     settings->creator_revision, description, sizeof description);
        rope_append_string(text, description);
    } else {
        rope_append_string(text, "an unknown older version");
    }
    // Revision 0 stands for no recorded upgrade. The buffer can be reused, as the creator's text
    // has already been appended.
    if (settings->upgrader_revision != 0) {
        sq_settings_describe_program(settings->upgrader_version, settings->upgrader_release_date,
                                     settings->upgrader_revision, description, sizeof description);
        rope_append_printf(text, ",\nand upgraded with %s.", description);
    } else {
        rope_append_string(text, ".");
    }
    return text;
}

errstack_t *sq_settings_check_newer(const sq_settings *settings) {
    sq_settings_check(settings);
    // Each limit is the lowest value this program does not know: chunklet parser 7 passes and 8 is
    // refused. Supporting a new algorithm means raising its limit here.
    static constexpr struct {
        uint32_t number;
        int64_t first_unknown;
        const char *text;
    } LIMITS[] = {
        {SQ_SETTINGS_CHUNKLET_PARSER, 8, "Unknown chunklet parser."},
        {SQ_SETTINGS_COMPRESSION_FUNCTION, 11, "Unknown compression function."},
        {SQ_SETTINGS_HASH_FUNCTION, 12, "Unknown hash function."},
        {SQ_SETTINGS_BLOB_TAG, 3, "Unknown BLOB tag algorithm."},
        {SQ_SETTINGS_BITMAP_COMPRESSION_FUNCTION, 4, "Unknown bitmap compression function."},
        {SQ_SETTINGS_INDEX_CACHE_MODE, 5, "Unknown index cache mode."},
        {SQ_SETTINGS_INDEX_SIFT_METHOD, 7, "Unknown index sift method."},
        {SQ_SETTINGS_POOL_TYPE, 3, "Unknown pool type."},
        {SQ_SETTINGS_CLUSTER_HEADER_VERSION, 3, "Unknown cluster header version."},
    };
    for (const auto &limit : LIMITS) {
        if (sq_settings_get_integer(settings, limit.number) >= limit.first_unknown) {
            errstack_t *error = es_create(SQ_ERROR_VERSION_TOO_NEW, "%s", limit.text);
            description_t description(settings);
            es_push(error, NEWER_TEXT, description.text());
            return error;
        }
    }
    return nullptr;
}

// Works upwards from `first`: a file with 190 settings gets 190 to 195, and a complete one gets
// nothing. The rising order matters, since upgrade_value may read a setting with a lower number.
void sq_settings_fill_upgrade_defaults(sq_settings *settings, uint32_t first) {
    sq_settings_check(settings);
    sq_setting record;
    for (uint32_t n = first; n < SQ_SETTINGS_COUNT; ++n) {
        const sq_settings_field *row = sq_settings_field_row(n);
        if (row->number != n) {
            TL_FAIL("Missing/out of order setting in SETTINGS.");
            return;
        }
        sq_setting_from_table(&record, row);
        int64_t value = 0;
        if (upgrade_value(settings, n, &value))
            sq_setting_set_integer(&record, value);
        errstack_t *error = sq_settings_store_record(settings, &record);
        TL_ASSERT(error == nullptr, "Default of setting %u refused.", n);
        // Reached with an error only where TL_ASSERT lets the run go on; it is destroyed because
        // this function cannot return it.
        if (error != nullptr)
            es_destroy(error);
        sq_setting_fini(&record);
    }
}
