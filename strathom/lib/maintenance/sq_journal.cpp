#include "maintenance/sq_journal.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/tl_endian.h"
#include "base/tl_metrics.h"
#include "containers/array.h"
#include "engine/sq_statistics.h"
#include "engine/sq_strathom.h"
#include "engine/sq_wrapper.h"
#include "files/dirread.h"
#include "files/file.h"
#include "hash/sf_md5.h"
#include "log/log.h"
#include "maintenance/sq_journal_spare.h"
#include "memory/mem_aligned.h"
#include "memory/mem_thin.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "storage/tl_disk_array.h"
#include "text/rope.h"
#include "threads/tl_deferred_sync.h"

static constexpr const char *AS_MODULE = "sq_journal";

namespace {

constexpr uint32_t kFileTypeMask = 0170000;  // file type bits of a status mode
constexpr uint32_t kRegularFile = 0100000;
constexpr uint32_t kEntryHead = 10;                             // state, kind, sequence
errstack_t *corrupt(const char *path, const char *why) {
    errstack_t *error = es_create(SQ_ERROR_CORRUPT, "%s", why);
    es_push(error, "The journal file is corrupt.");
    es_push(error, "Error reading journal file \"%s\".", path);
    return error;
}

uint64_t entry_size(uint32_t kind, uint64_t tag_width) {
    return kind == SQ_JOURNAL_KIND_BLOB ? tag_width + kEntryHead : kEntryHead + 4;
}

int compare_keys(const sq_journal_entry_t &a, const sq_journal_entry_t &b, uint64_t tag_width) {
    if (a.kind != b.kind)
        return a.kind < b.kind ? -1 : 1;
    if (a.kind == SQ_JOURNAL_KIND_BLOB)
        return sq_blob_tag_compare_bytes(a.tag.data, b.tag.data, tag_width);
    return a.cluster < b.cluster ? -1 : a.cluster > b.cluster ? 1 : 0;
}

std::vector<sq_journal_entry_t> to_vector(const array_t *entries) {
    const uwide n = array_get_length(entries);
    const auto *data = static_cast<const sq_journal_entry_t *>(array_data(entries));
    return n == 0 ? std::vector<sq_journal_entry_t>() : std::vector<sq_journal_entry_t>(data, data + n);
}

void reduce_vector(std::vector<sq_journal_entry_t> &v, uint64_t tag_width) {
    std::sort(v.begin(), v.end(), [tag_width](const sq_journal_entry_t &a, const sq_journal_entry_t &b) {
        const int c = compare_keys(a, b, tag_width);
        return c != 0 ? c < 0 : a.sequence < b.sequence;
    });
    std::vector<bool> keep(v.size(), true);
    size_t end = v.size();
    while (end > 0) {
        size_t start = end - 1;
        while (start > 0 && compare_keys(v[start - 1], v[end - 1], tag_width) == 0)
            --start;
        // Newest to oldest within the group of one key.
        size_t pending = SIZE_MAX;
        uint64_t surplus = 0;
        size_t processed = 0;
        for (size_t i = end; i-- > start;) {
            ++processed;
            if (v[i].state == SQ_JOURNAL_STATE_CLOSED) {
                if (pending != SIZE_MAX) {
                    keep[pending] = false;
                    ++surplus;
                }
                pending = i;
            } else if (pending != SIZE_MAX) {
                keep[i] = keep[pending] = false;
                pending = SIZE_MAX;
            } else if (surplus > 0) {
                keep[i] = false;
                --surplus;
            }
        }
        TL_ASSERT(processed > 0, "Expected to process at least one entry.");
        if (pending != SIZE_MAX)
            keep[pending] = false;
        end = start;
    }
    size_t out = 0;
    for (size_t i = 0; i < v.size(); ++i)
        if (keep[i])
            v[out++] = v[i];
    v.resize(out);
}

std::vector<sq_journal_entry_t> reduced_copy(const sq_journal_t *journal) {
    std::vector<sq_journal_entry_t> v = to_vector(journal->entries);
    reduce_vector(v, journal->tag_width);
    return v;
}

// The entries in memory are what the file holds: its open clusters are noted.
void note_on_disk(sq_journal_t *journal) {
    journal->open_on_disk->clear();
    for (const sq_journal_entry_t &e : reduced_copy(journal))
        if (e.kind == SQ_JOURNAL_KIND_CLUSTER)
            journal->open_on_disk->push_back(e.cluster);
    // Reduced entries are sorted by key, clusters ascending; a key opened twice stays twice.
    auto &open = *journal->open_on_disk;
    open.erase(std::unique(open.begin(), open.end()), open.end());
}

bool open_on_disk(const sq_journal_t *journal, uint32_t cluster) {
    return std::binary_search(journal->open_on_disk->begin(), journal->open_on_disk->end(), cluster);
}

void append_entry(sq_journal_t *journal, uint32_t state, uint32_t kind, uint32_t cluster, const sq_blob_tag_t *tag) {
    sq_journal_entry_t entry;
    std::memset(&entry, 0, sizeof(entry));
    entry.state = state;
    entry.kind = kind;
    entry.cluster = cluster;
    if (tag != nullptr) {
        sq_blob_tag_check(tag);
        TL_ASSERT(tag->length >= journal->tag_width, "BLOB tag is shorter than the tag width.");
        sq_blob_tag_init(&entry.tag, tag->data, journal->tag_width);
    } else {
        sq_blob_tag_init(&entry.tag, nullptr, 0);
    }
    entry.sequence = journal->next_sequence++;
    array_append(journal->entries, &entry);
    ++journal->added_since_write;
    if (state == SQ_JOURNAL_STATE_CLOSED)
        journal->dirty = 1;
    else
        journal->opened_since_write = 1;
}

void seal_block(uint8_t *block) { sf_md5_digest_buffer(block, SQ_JOURNAL_DIGEST_OFFSET, block + SQ_JOURNAL_DIGEST_OFFSET); }

// Fills `n` entry blocks at `buffer` and feeds each block's digest into `running`.
void serialise_entries(const sq_journal_t *journal, uint8_t *buffer, uint64_t n, sf_md5_context_t *running) {
    const uwide count = array_get_length(journal->entries);
    const auto *entries = static_cast<const sq_journal_entry_t *>(array_data(journal->entries));
    uwide next = 0;
    for (uint64_t b = 0; b < n; ++b) {
        uint8_t *block = buffer + b * SQ_JOURNAL_BLOCK_SIZE;
        uint32_t at = 1;
        uint32_t in_block = 0;
        while (next < count) {
            const sq_journal_entry_t &e = entries[next];
            const uint64_t size = entry_size(e.kind, journal->tag_width);
            if (at + size > SQ_JOURNAL_DIGEST_OFFSET)
                break;
            TL_ASSERT(in_block < 255, "Too many entries!");
            uint8_t *p = block + at;
            p[0] = static_cast<uint8_t>(e.state);
            p[1] = static_cast<uint8_t>(e.kind);
            en_put_le(p + 2, e.sequence, 8);
            if (e.kind == SQ_JOURNAL_KIND_BLOB)
                std::memcpy(p + kEntryHead, e.tag.data, journal->tag_width);
            else
                en_put_le32(p + kEntryHead, e.cluster);
            at += static_cast<uint32_t>(size);
            ++in_block;
            ++next;
        }
        block[0] = static_cast<uint8_t>(in_block);
        std::memset(block + at, SQ_JOURNAL_FILL, SQ_JOURNAL_DIGEST_OFFSET - at);
        seal_block(block);
        sf_md5_update(running, block + SQ_JOURNAL_DIGEST_OFFSET, 16);
    }
    TL_ASSERT(next == count, "Bad log size.");
}

void build_header(uint8_t *block, const uint8_t digest[16]) {
    en_put_le32(block, SQ_JOURNAL_FILE_MAGIC);
    en_put_le(block + 4, SQ_JOURNAL_VERSION, 2);
    std::memcpy(block + 6, digest, 16);
    std::memset(block + 22, SQ_JOURNAL_FILL, SQ_JOURNAL_DIGEST_OFFSET - 22);
    seal_block(block);
}

errstack_t *write_failed(errstack_t *error, const sq_journal_t *journal) {
    es_push(error, "An error was encountered while writing to the journal file \"%s\".",
            rope_get_string(journal->temporary_path));
    return error;
}

// How a write makes its rename durable.
enum class Rename {
    synced,     // the directory is synced before the write returns
    lazy,       // never: closing entries only, the next synced write carries them
    unsettled,  // exchanged and synced on a thread apart, collected by sq_journal_settle
};

// The exchange and directory sync of an unsettled write, run apart: a name change on a
// busy file system waits for the commit of other files' syncs, as long as a sync of its
// own, and the caller's next syncs need not wait for it. A collector in a forked child
// runs this again: the move looks first whether the journal is the written file
// already, since a second exchange would swap the old journal back.
errstack_t *run_settle(void *argument) {
    auto *journal = static_cast<sq_journal_t *>(argument);
    const char *temporary = rope_get_string(journal->temporary_path);
    const char *path = rope_get_string(journal->path);
    if (errstack_t *error =
            sq_journal_spare_move(journal->spare, journal->statistics, nullptr, temporary, path, true, true))
        return error;
    return sq_wrap_file_sync_rename(journal->statistics, nullptr, true, temporary, path);
}

// Rewrites the whole journal through the temporary file, which then takes the journal's
// name (an exchange: the previous journal becomes the temporary file). A synced write
// syncs the directory after the exchange, so the new journal is the one found after a
// crash. A lazy write (closing entries only) renames and may be lost to a crash: the
// journal found is then the previous one, whole, whose opening entries only make the
// next open check more; the next write that is not lazy makes it durable with its own.
// An unsettled write leaves the exchange and the directory sync to a thread apart,
// collected by sq_journal_settle; until then the file in place may still be the
// previous one.
errstack_t *write_through_temporary(sq_journal_t *journal, log_t *log, Rename mode) {
    const uint64_t started = tl_metrics_now();
    const char *temporary = rope_get_string(journal->temporary_path);
    if (journal->dirty) {
        sq_journal_reduce(journal->entries, journal->tag_width);
        journal->dirty = 0;
    }
    const uint64_t n = sq_journal_serialised_blocks(journal->entries, journal->tag_width) - 1;
    TL_ASSERT(array_get_length(journal->entries) == 0 || n > 0, "Non-empty journal must have some log entries.");
    sf_md5_context_t running;
    sf_md5_context_init(&running);
    const uint64_t new_size = (n + 1) * SQ_JOURNAL_BLOCK_SIZE;
    TL_ASSERT(new_size <= UINT32_MAX, "Journal file too big.");
    auto *buffer = static_cast<uint8_t *>(mem_aligned_alloc(new_size, 512));
    serialise_entries(journal, buffer + SQ_JOURNAL_BLOCK_SIZE, n, &running);
    uint8_t digest[16];
    sf_md5_final(&running, digest);
    build_header(buffer, digest);
    // The temporary file is written whole (in place, cut when it was longer) and synced
    // by one write and one sync; its blocks are what the journal's block files hold,
    // without a header of their own.
    const char *path = rope_get_string(journal->path);
    errstack_t *error = sq_journal_spare_write(journal->spare, journal->statistics, log, temporary, path, buffer,
                                               static_cast<uint32_t>(new_size));
    mem_aligned_free(buffer);
    if (error != nullptr)
        error = write_failed(error, journal);
    if (error == nullptr && mode != Rename::unsettled) {
        // A lazy write renames: the journal it replaces may come back after a crash, so
        // its file must not become the next temporary file before a directory sync.
        error = sq_journal_spare_move(journal->spare, journal->statistics, log, temporary, path,
                                      mode == Rename::synced, false);
        bool durable = true;
        if (error == nullptr && mode == Rename::synced) {
            error = sq_wrap_file_sync_rename(journal->statistics, log, true, temporary, path);
            durable = error == nullptr;
        }
        sq_journal_spare_moved(journal->spare, durable);
    }
    if (error == nullptr && mode == Rename::unsettled) {
        if (journal->settling == nullptr)
            journal->settling = tl_deferred_sync_create();
        tl_deferred_sync_start_apart(journal->settling, run_settle, journal);
    }
    if (error == nullptr) {
        sq_statistics_add(journal->statistics, log, SQ_STAT_DISK,
                          static_cast<int64_t>(new_size) - static_cast<int64_t>(journal->size));
        journal->size = new_size;
        // Counted as written only once on disk, so that a failed write is retried.
        journal->added_since_write = 0;
        journal->opened_since_write = 0;
        note_on_disk(journal);
    }
    tl_metrics_record_since("journal write", started);
    return error;
}

// On a full volume the store's disk reserve is given back once: deletes and compaction,
// which free space, need their journals written.
errstack_t *journal_write(sq_journal_t *journal, log_t *log, Rename mode = Rename::synced) {
    // An unsettled write's sync ends before the file is replaced again, and its failure
    // is reported rather than covered by a later write.
    errstack_t *error = sq_journal_settle(journal, log);
    if (error != nullptr)
        return error;
    error = write_through_temporary(journal, log, mode);
    if (sq_strathom_is_out_of_disk(error) &&
        sq_strathom_disk_reserve_release(rope_get_string(journal->path), journal->statistics, log)) {
        es_destroy(error);
        error = write_through_temporary(journal, log, mode);
    }
    return error;
}

// Parses one entry block into `out`. Never reads past the block.
errstack_t *parse_block(const sq_journal_t *journal, const uint8_t *block, std::vector<sq_journal_entry_t> &out) {
    const char *path = rope_get_string(journal->path);
    const uint32_t count = block[0];
    uint32_t at = 1;
    for (uint32_t i = 0; i < count; ++i) {
        if (at + 2 > SQ_JOURNAL_DIGEST_OFFSET)
            return corrupt(path, "Log entry too big.");
        const uint32_t state = block[at];
        const uint32_t kind = block[at + 1];
        if (state > SQ_JOURNAL_STATE_CLOSED)
            return corrupt(path, "Unknown entry state.");
        if (kind > SQ_JOURNAL_KIND_CLUSTER)
            return corrupt(path, "Unknown entry type.");
        const uint64_t size = entry_size(kind, journal->tag_width);
        if (at + size > SQ_JOURNAL_DIGEST_OFFSET)
            return corrupt(path, "Log entry too big.");
        sq_journal_entry_t entry;
        std::memset(&entry, 0, sizeof(entry));
        entry.state = state;
        entry.kind = kind;
        entry.sequence = en_get_le64(block + at + 2);
        if (kind == SQ_JOURNAL_KIND_BLOB)
            sq_blob_tag_init(&entry.tag, block + at + kEntryHead, journal->tag_width);
        else {
            sq_blob_tag_init(&entry.tag, nullptr, 0);
            entry.cluster = en_get_le32(block + at + kEntryHead);
        }
        out.push_back(entry);
        at += static_cast<uint32_t>(size);
    }
    return nullptr;
}

errstack_t *read_entries(sq_journal_t *journal, log_t *log, tl_disk_array_t *file) {
    const char *path = rope_get_string(journal->path);
    const uint64_t blocks = tl_disk_array_get_block_count(file);
    if (blocks == 0)
        return corrupt(path, "The journal file has no header block.");
    auto *block = static_cast<uint8_t *>(mem_aligned_alloc(SQ_JOURNAL_BLOCK_SIZE, 512));
    std::vector<sq_journal_entry_t> entries;
    errstack_t *error = nullptr;
    uint8_t header_digest[16] = {};
    uint32_t version = 1;
    sf_md5_context_t running;
    sf_md5_context_init(&running);
    for (uint64_t b = 0; error == nullptr && b < blocks; ++b) {
        bool short_read = true;
        uint64_t bytes = 0;
        error = sq_wrap_disk_array_read_blocks(journal->statistics, log, file, b, 1, &short_read, block, &bytes);
        if (error != nullptr)
            break;
        if (short_read || bytes != SQ_JOURNAL_BLOCK_SIZE) {
            error = corrupt(path, "Short read of a journal block.");
            break;
        }
        if (!sf_md5_matches(block, SQ_JOURNAL_DIGEST_OFFSET, block + SQ_JOURNAL_DIGEST_OFFSET)) {
            error = corrupt(path, "Journal block digest mismatch.");
            break;
        }
        if (b == 0) {
            const uint32_t magic = en_get_le32(block);
            if (magic == SQ_JOURNAL_FILE_MAGIC_V1) {
                version = 1;
            } else if (magic == SQ_JOURNAL_FILE_MAGIC) {
                version = static_cast<uint32_t>(en_get_le(block + 4, 2));
                if (version > SQ_JOURNAL_VERSION) {
                    error = es_create(SQ_ERROR_VERSION_TOO_NEW, "Unknown journal file format.");
                    es_push(error, "You need a newer version of this program to read this Strathom.");
                    break;
                }
            } else {
                error = corrupt(path, "Bad journal magic word.");
                break;
            }
            std::memcpy(header_digest, block + 6, 16);
            continue;
        }
        sf_md5_update(&running, block + SQ_JOURNAL_DIGEST_OFFSET, 16);
        error = parse_block(journal, block, entries);
    }
    mem_aligned_free(block);
    if (error == nullptr && version >= 2) {
        uint8_t digest[16];
        sf_md5_final(&running, digest);
        if (std::memcmp(digest, header_digest, 16) != 0)
            error = corrupt(path, "Journal header digest mismatch.");
    }
    if (error == nullptr)
        array_append_many(journal->entries, entries.data(), entries.size());
    return error;
}

sq_journal_t *journal_create(const char *path, const sq_settings *settings, sq_statistics_t *statistics) {
    auto *journal = static_cast<sq_journal_t *>(mem_alloc(sizeof(sq_journal_t)));
    std::memset(journal, 0, sizeof(*journal));
    journal->magic1 = SQ_JOURNAL_MAGIC1;
    journal->statistics = statistics;
    journal->tag_width = sq_settings_get_tag_width(settings);
    TL_ASSERT(journal->tag_width <= SQ_BLOB_TAG_MAX, "Unsupported BLOB tag width.");
    journal->size_limit = static_cast<uint64_t>(sq_settings_get_integer(settings, SQ_SETTINGS_JOURNAL_FILE_SIZE));
    journal->entries = array_create(sizeof(sq_journal_entry_t));
    journal->path = rope_create(path);
    journal->temporary_path = rope_create_printf("%s.tmp", path);
    journal->open_on_disk = new std::vector<uint32_t>();
    journal->spare = new sq_journal_spare_t();
    journal->magic2 = SQ_JOURNAL_MAGIC2;
    return journal;
}

void journal_free(sq_journal_t *journal) {
    if (journal->settling != nullptr && tl_deferred_sync_pending(journal->settling)) {
        errstack_t *error = tl_deferred_sync_collect(journal->settling);
        sq_journal_spare_moved(journal->spare, error == nullptr);
        if (error != nullptr)
            es_destroy(error);
    }
    tl_deferred_sync_destroy(journal->settling);
    sq_journal_spare_close(journal->spare, rope_get_string(journal->temporary_path));
    delete journal->spare;
    array_destroy(journal->entries);
    rope_destroy(journal->path);
    rope_destroy(journal->temporary_path);
    delete journal->open_on_disk;
    journal->magic1 = SQ_JOURNAL_DEAD1;
    journal->magic2 = SQ_JOURNAL_DEAD2;
    mem_free(journal);
}

// Loads the journal (algorithm of the open); with `read` clear the entries are skipped.
errstack_t *journal_load(const char *path, log_t *log, const sq_settings *settings, sq_statistics_t *statistics,
                         bool read, sq_journal_t **out) {
    *out = nullptr;
    sq_journal_t *journal = journal_create(path, settings, statistics);
    const char *temporary = rope_get_string(journal->temporary_path);
    errstack_t *error = sq_wrap_disk_array_delete(statistics, log, temporary, "", 1);
    bool created = false;
    if (error == nullptr) {
        // Only a regular file is a journal: never read or write through anything else.
        bool present = false;
        if (!sq_journal_is_regular_file(path, &present) && present)
            error = es_create(SQ_ERROR_STORE_IO, "The journal file \"%s\" is not a regular file.", path);
    }
    bool exists = false;
    if (error == nullptr)
        error = sq_wrap_disk_array_exists(statistics, log, path, "", 1, &exists);
    if (error == nullptr && !exists) {
        created = true;
        error = journal_write(journal, log);
    }
    tl_disk_array_t *file = nullptr;
    bool incomplete = false;
    if (error == nullptr)
        error = sq_wrap_disk_array_open(statistics, log, &file, nullptr, path, "", 1, 1, SQ_JOURNAL_BLOCK_SIZE, 0,
                                        false, &incomplete);
    if (error != nullptr) {
        if (created) {
            error = es_keep_first(error, sq_wrap_disk_array_delete(statistics, log, path, "", 1));
            sq_statistics_subtract(statistics, log, SQ_STAT_DISK, static_cast<int64_t>(journal->size));
            journal->size = 0;
        }
        journal_free(journal);
        return error;
    }
    journal->size = tl_disk_array_get_size(file);
    if (read) {
        if (incomplete)
            log_printf(log, LOG_LEVEL_WARNING, __FILE__, "", __LINE__,
                       "The journal file is incomplete, using partial journal.");
        error = read_entries(journal, log, file);
        if (error == nullptr)
            note_on_disk(journal);
    }
    error = es_keep_first(error, sq_wrap_disk_array_close(statistics, log, file));
    if (error != nullptr) {
        journal_free(journal);
        return error;
    }
    *out = journal;
    return nullptr;
}

void check_cluster_array(const array_t *clusters) {
    TL_ASSERT(array_element_size(clusters) == sizeof(uint32_t), "Array is wrong type.");
}

}  // namespace

errstack_t *sq_journal_open(const char *path, log_t *log, const sq_settings *settings, sq_statistics_t *statistics,
                            bool raw, sq_journal_t **journal) {
    TL_ASSERT(path != nullptr && journal != nullptr, "Journal is NULL.");
    errstack_t *error = journal_load(path, log, settings, statistics, true, journal);
    if (error != nullptr || raw)
        return error;
    sq_journal_t *j = *journal;
    sq_journal_reduce(j->entries, j->tag_width);
    // The next number follows the highest kept, so that a later closing entry is
    // always newer than the opening entry it cancels.
    uint64_t highest = 0;
    bool any = false;
    for (uwide i = 0; i < array_get_length(j->entries); ++i) {
        highest = std::max(highest, static_cast<const sq_journal_entry_t *>(array_get(j->entries, i))->sequence);
        any = true;
    }
    j->next_sequence = any ? highest + 1 : 0;
    return nullptr;
}

errstack_t *sq_journal_close(sq_journal_t *journal, log_t *log, bool skip_write) {
    sq_journal_check(journal);
    errstack_t *error = skip_write ? nullptr : journal_write(journal, log);
    journal_free(journal);
    return error;
}

errstack_t *sq_journal_reset_file(const char *path, log_t *log, const sq_settings *settings,
                                  sq_statistics_t *statistics) {
    sq_journal_t *journal = nullptr;
    errstack_t *error = journal_load(path, log, settings, statistics, false, &journal);
    if (error != nullptr)
        return error;
    return sq_journal_close(journal, log, false);
}

errstack_t *sq_journal_add_open_blob(sq_journal_t *journal, log_t *log, const sq_blob_tag_t *tag) {
    sq_journal_check(journal);
    append_entry(journal, SQ_JOURNAL_STATE_OPEN, SQ_JOURNAL_KIND_BLOB, 0, tag);
    return journal_write(journal, log);
}

errstack_t *sq_journal_add_open_blob_unsettled(sq_journal_t *journal, log_t *log, const sq_blob_tag_t *tag) {
    sq_journal_check(journal);
    append_entry(journal, SQ_JOURNAL_STATE_OPEN, SQ_JOURNAL_KIND_BLOB, 0, tag);
    return journal_write(journal, log, Rename::unsettled);
}

errstack_t *sq_journal_settle(sq_journal_t *journal, log_t *log) {
    sq_journal_check(journal);
    if (journal->settling == nullptr || !tl_deferred_sync_pending(journal->settling))
        return nullptr;
    errstack_t *error = tl_deferred_sync_collect(journal->settling);
    sq_journal_spare_moved(journal->spare, error == nullptr);
    if (error == nullptr)
        return nullptr;
    // The file in place may not be the one found after a crash: the next write rewrites
    // it and syncs the directory, whatever it adds.
    journal->added_since_write = std::max<uint64_t>(journal->added_since_write, 1);
    journal->opened_since_write = 1;
    // Nor may clusters be opened again on the strength of what it holds.
    journal->open_on_disk->clear();
    (void)log;
    return write_failed(error, journal);
}

errstack_t *sq_journal_add_open_clusters(sq_journal_t *journal, log_t *log, const array_t *clusters) {
    sq_journal_check(journal);
    check_cluster_array(clusters);
    const uwide n = array_get_length(clusters);
    if (n == 0)
        return nullptr;
    const uint8_t opened = journal->opened_since_write;
    bool on_disk = true;
    for (uwide i = 0; i < n; ++i) {
        const uint32_t cluster = *static_cast<const uint32_t *>(array_get(clusters, i));
        on_disk = on_disk && open_on_disk(journal, cluster);
        append_entry(journal, SQ_JOURNAL_STATE_OPEN, SQ_JOURNAL_KIND_CLUSTER, cluster, nullptr);
    }
    if (!on_disk)
        return journal_write(journal, log);
    // Nothing new for the file to say: a later write need not be durable for these.
    journal->opened_since_write = opened;
    return nullptr;
}

void sq_journal_add_closed_blob(sq_journal_t *journal, const sq_blob_tag_t *tag) {
    sq_journal_check(journal);
    append_entry(journal, SQ_JOURNAL_STATE_CLOSED, SQ_JOURNAL_KIND_BLOB, 0, tag);
}

void sq_journal_add_closed_cluster(sq_journal_t *journal, uint32_t cluster) {
    sq_journal_check(journal);
    append_entry(journal, SQ_JOURNAL_STATE_CLOSED, SQ_JOURNAL_KIND_CLUSTER, cluster, nullptr);
}

void sq_journal_add_closed_clusters(sq_journal_t *journal, const array_t *clusters) {
    sq_journal_check(journal);
    check_cluster_array(clusters);
    for (uwide i = 0; i < array_get_length(clusters); ++i)
        append_entry(journal, SQ_JOURNAL_STATE_CLOSED, SQ_JOURNAL_KIND_CLUSTER,
                     *static_cast<const uint32_t *>(array_get(clusters, i)), nullptr);
}

void sq_journal_release_files(sq_journal_t *journal, log_t *log) {
    sq_journal_check(journal);
    if (errstack_t *error = sq_journal_settle(journal, log))
        es_destroy(error);
    sq_journal_spare_release(journal->spare);
}

errstack_t *sq_journal_clear(sq_journal_t *journal, log_t *log) {
    sq_journal_check(journal);
    array_clear(journal->entries);
    journal->dirty = 0;
    journal->added_since_write = 0;
    return journal_write(journal, log);
}

errstack_t *sq_journal_write_if_changed(sq_journal_t *journal, log_t *log) {
    sq_journal_check(journal);
    // Closing entries alone need not be durable at once (they reach the disk with the
    // next write): their write skips the directory sync.
    if (journal->added_since_write == 0)
        return nullptr;
    return journal_write(journal, log, journal->opened_since_write == 0 ? Rename::lazy : Rename::synced);
}

bool sq_journal_is_blob_open(const sq_journal_t *journal, const sq_blob_tag_t *tag) {
    sq_journal_check(journal);
    for (const sq_journal_entry_t &e : reduced_copy(journal))
        if (e.kind == SQ_JOURNAL_KIND_BLOB && sq_blob_tag_bytes_equal(e.tag.data, tag->data, journal->tag_width))
            return true;
    return false;
}

bool sq_journal_is_cluster_open(const sq_journal_t *journal, uint32_t cluster) {
    sq_journal_check(journal);
    for (const sq_journal_entry_t &e : reduced_copy(journal))
        if (e.kind == SQ_JOURNAL_KIND_CLUSTER && e.cluster == cluster)
            return true;
    return false;
}

array_t *sq_journal_get_open_blobs(const sq_journal_t *journal) {
    sq_journal_check(journal);
    array_t *out = array_create(sizeof(sq_blob_tag_t));
    const sq_journal_entry_t *last = nullptr;
    const auto v = reduced_copy(journal);  // sorted by key: repeats are adjacent
    for (const sq_journal_entry_t &e : v) {
        if (e.kind != SQ_JOURNAL_KIND_BLOB)
            continue;
        if (last == nullptr || compare_keys(*last, e, journal->tag_width) != 0)
            array_append(out, &e.tag);
        last = &e;
    }
    return out;
}

array_t *sq_journal_get_open_clusters(const sq_journal_t *journal) {
    sq_journal_check(journal);
    array_t *out = array_create(sizeof(uint32_t));
    const sq_journal_entry_t *last = nullptr;
    const auto v = reduced_copy(journal);
    for (const sq_journal_entry_t &e : v) {
        if (e.kind != SQ_JOURNAL_KIND_CLUSTER)
            continue;
        if (last == nullptr || last->cluster != e.cluster)
            array_append(out, &e.cluster);
        last = &e;
    }
    return out;
}

bool sq_journal_is_empty(const sq_journal_t *journal) {
    sq_journal_check(journal);
    return reduced_copy(journal).empty();
}

bool sq_journal_is_full(const sq_journal_t *journal) {
    sq_journal_check(journal);
    return journal->size >= journal->size_limit;
}

uint64_t sq_journal_get_size(const sq_journal_t *journal) {
    sq_journal_check(journal);
    return journal->size;
}

const char *sq_journal_get_path(const sq_journal_t *journal) {
    sq_journal_check(journal);
    return rope_get_string(journal->path);
}

void sq_journal_reduce(array_t *entries, uint64_t tag_width) {
    std::vector<sq_journal_entry_t> v = to_vector(entries);
    reduce_vector(v, tag_width);
    array_clear(entries);
    if (!v.empty())
        array_append_many(entries, v.data(), v.size());
}

uint64_t sq_journal_serialised_blocks(const array_t *entries, uint64_t tag_width) {
    const uwide n = array_get_length(entries);
    const auto *data = static_cast<const sq_journal_entry_t *>(array_data(entries));
    uint64_t blocks = 0;
    uint32_t at = SQ_JOURNAL_DIGEST_OFFSET;  // no entry block started yet
    uint32_t in_block = 0;
    for (uwide i = 0; i < n; ++i) {
        const uint64_t size = entry_size(data[i].kind, tag_width);
        if (at + size > SQ_JOURNAL_DIGEST_OFFSET || in_block == 255) {
            ++blocks;
            at = 1;
            in_block = 0;
        }
        at += static_cast<uint32_t>(size);
        ++in_block;
    }
    return blocks + 1;
}

bool sq_journal_is_regular_file(const char *path, bool *exists) {
    file_status_t status;
    *exists = dirread_stat(path, false, &status);
    return *exists && (status.mode & kFileTypeMask) == kRegularFile;
}

void sq_journal_check(const sq_journal_t *journal) {
    TL_ASSERT(journal != nullptr, "Journal is NULL.");
    if (journal == nullptr)
        return;
    TL_ASSERT(journal->magic1 == SQ_JOURNAL_MAGIC1, "Journal mag1.");
    TL_ASSERT(journal->magic2 == SQ_JOURNAL_MAGIC2, "Journal mag2.");
}
