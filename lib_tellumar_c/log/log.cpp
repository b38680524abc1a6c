/*
 * Formats log messages and sends them to a stream, a file, the Windows event log and a callback,
 * each with its own conditions. Logs form a family: a child starts as a byte copy of its parent,
 * so it shares the parent's mutex, tuple, stream, file, source and callback until its own are set.
 * A message runs through `log_vprintf`, which counts it, formats it once, lets `LineCache` add the
 * chosen fields, and passes the line to `Sink`, where repeats are held back. Held repeats come out
 * with the next different line, at the repeat limit, or on a flush, which destruction also does.
 * Children must be destroyed before their parent.
 */
#include "log/log.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "base/assertion.h"
#include "base/diagnost.h"
#include "base/errstack.h"
#include "base/stacktrace.h"
#include "files/file.h"
#include "files/o_stream.h"
#include "memory/mem_thin.h"
#include "os/win_reg.h"
#include "text/rope.h"
#include "text/tl_string.h"
#include "threads/tl_mutex.h"
#include "threads/tl_thread.h"
#include "time/datetime.h"

static constexpr const char *AS_MODULE = "log";

namespace {

// Attaching and reopening both use these flags, so a reopened file is written the same way as one
// opened for the first time.
constexpr uint32_t kFileFlags = FILE_WRONLY | FILE_CREATE | FILE_APPEND | FILE_TEXT | FILE_BUFFERED;
constexpr const char *kEventSourceKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
// The low seven bits. `log_set_fields` compares with `>`, so this must stay an unbroken run of
// ones for the test to catch every unknown bit.
constexpr uint16_t kFieldsValid = 0x7F;
// Together 0xF1, which leaves 0x02, 0x04 and 0x08 as the facility bits that `log_set_fields`
// accepts.
constexpr uint8_t kFacilitiesInvalid = 0x01 | 0x10 | 0x20 | 0x40 | 0x80;
// One byte more than the stamp buffer, for the space that `current_time_text` puts after the
// stamp.
constexpr size_t kTimeSize = DATETIME_TEXT_SIZE + 1;

// Indexed directly by `log_level`, from 0 up to and including LOG_LEVEL_SILENCE. A level added or
// moved in the enumeration needs the same change here, or names and levels drift apart.
constexpr const char *kLevelNames[] = {"Debug_3", "Debug_2", "Debug_1", "Debug", "Information", "Notice",
                                       "Warning", "Error",   "Severe",  "Fatal", "Assert",      "Silence"};

// Steps back from the embedded link to the log that holds it. REQUIRES: `node` is the `link`
// member of a log. The list head `children` is also a link_t, but passing it would give a bogus
// address, so loops stop before they reach it.
log_t *from_link(link_t *node) {
    return reinterpret_cast<log_t *>(reinterpret_cast<char *>(node) - offsetof(log_t, link));
}

// Calls `fn` for `log` and every descendant. REQUIRES: the family's mutex.
template <typename Fn>
void for_family(log_t *log, Fn &&fn) {
    // The log itself comes first, then each child's whole subtree, so the recursion is as deep as
    // the family is nested. `fn` must not unlink members, because `node->next` is read after it
    // has run.
    fn(log);
    for (link_t *node = log->children.next; node != &log->children; node = node->next)
        for_family(from_link(node), fn);
}

// One mutex serves the whole family, since children copy the pointer. Locking any member therefore
// guards the lists, settings and repeat state of all its relatives.
void lock(const log_t *log) { tl_mutex_lock(log->mutex); }
void unlock(const log_t *log) { tl_mutex_unlock(log->mutex); }

// Registers `source` as an event-log source; every failure is dropped.
void register_event_source(const char *source) {
    // With an empty name the path would end at the key above all the sources, and the failure
    // branch below would then ask to delete that key.
    if (source[0] == '\0')
        return;
    char safe[LOG_LINE_SIZE];
    // A backslash in the name would otherwise start a further subkey: "My\App" becomes "My_App"
    // and stays one key below the fixed path.
    log_safe_source_name(source, safe);
    rope_t *key = rope_create(kEventSourceKey);
    rope_append_string(key, safe);
    errstack_t *error = win_reg_set_string(WIN_REG_LOCAL_MACHINE, key->buffer, "EventMessageFile",
                                           "%SystemRoot%\\System32\\netmsg.dll");
    if (error == nullptr)
        error = win_reg_set_number(WIN_REG_LOCAL_MACHINE, key->buffer, "TypesSupported", 7);
    // A half-written source is removed again: if either value fails, the whole key goes. Each
    // error stack is destroyed here because logging has to work without the registration too.
    if (error != nullptr) {
        es_destroy(error);
        errstack_t *removal = win_reg_delete_key(WIN_REG_LOCAL_MACHINE, key->buffer);
        if (removal != nullptr)
            es_destroy(removal);
    }
    rope_destroy(key);
}

// True when a parent or a child of `log` holds the same file object.
bool file_shared(const log_t *log) {
    // Looking at direct relatives is enough. A file pointer is inherited from parent to child, a
    // log that shares one may not close or replace it, and a log with children cannot be
    // destroyed, so no sharing can skip a generation.
    if (log->file == nullptr)
        return false;
    if (log->parent != nullptr && log->parent->file == log->file)
        return true;
    for (const link_t *node = log->children.next; node != &log->children; node = node->next)
        if (from_link(const_cast<link_t *>(node))->file == log->file)
            return true;
    return false;
}

bool source_shared(const log_t *log) {
    // The same neighbour test as `file_shared`, by pointer and not by text: two logs with
    // separately created but equal names do not share.
    if (log->source == nullptr)
        return false;
    if (log->parent != nullptr && log->parent->source == log->source)
        return true;
    for (const link_t *node = log->children.next; node != &log->children; node = node->next)
        if (from_link(const_cast<link_t *>(node))->source == log->source)
            return true;
    return false;
}

// Appends formatted text to a line of LOG_LINE_SIZE bytes; once a part fills the
// buffer it is cut there and nothing more is taken.
class LineBuilder {
public:
    explicit LineBuilder(char *buffer) : buffer_(buffer) { buffer_[0] = '\0'; }

    void add(const char *format, ...) TL_PRINTF(2, 3) {
        if (full_)
            return;
        va_list args;
        va_start(args, format);
        int n = vsnprintf(buffer_ + used_, LOG_LINE_SIZE - used_, format, args);
        va_end(args);
        // vsnprintf returns the length it wanted to write. With 10 bytes left, a part of 10
        // characters returns 10, keeps 9 and the terminator, and marks the line full; a part of 9
        // fits exactly. A negative result also closes the line, so `used_` never passes the last
        // byte.
        if (n < 0 || static_cast<size_t>(n) >= LOG_LINE_SIZE - used_) {
            used_ = LOG_LINE_SIZE - 1;
            buffer_[used_] = '\0';
            full_ = true;
        } else {
            used_ += static_cast<size_t>(n);
        }
    }

private:
    char *buffer_;
    size_t used_ = 0;
    bool full_ = false;
};

void build_line(const log_t *log, uint16_t fields, log_level level, const char *file, const char *function,
                int line, const char *message, char *out) {
    LineBuilder b(out);
    if (fields & LOG_FIELD_LEVEL)
        b.add("%s: ", low_log_level_code(level));
    if (fields & LOG_FIELD_THREAD)
        b.add("%ld: ", static_cast<long>(tl_thread_current_id()));
    if ((fields & LOG_FIELD_NAME) && log->prefix != nullptr)
        b.add("%s ", log->prefix->buffer);
    if ((fields & LOG_FIELD_FUNCTION) && function != nullptr)
        b.add("%s: ", function);
    if ((fields & LOG_FIELD_FILE) && (fields & LOG_FIELD_LINE) && file != nullptr && line != 0)
        b.add("%s:%d: ", file, line);
    else if ((fields & LOG_FIELD_FILE) && file != nullptr)
        b.add("%s: ", file);
    else if ((fields & LOG_FIELD_LINE) && line != 0)
        b.add("%d: ", line);
    b.add("%s", message);
}

// Builds each distinct mask (time bit not counted) once per message.
class LineCache {
public:
    LineCache(const log_t *log, log_level level, const char *file, const char *function, int line,
              const char *message)
        : log_(log), level_(level), file_(file), function_(function), line_(line), message_(message) {}

    const char *get(uint16_t fields) {
        // The time bit does not change the text, so masks that differ only there share one build.
        uint16_t key = fields & static_cast<uint16_t>(~LOG_FIELD_TIME);
        // There is a single slot: equal stream and file masks build once, but masks A, B, A would
        // build three times. The returned pointer is to `text_`, so a line must be used up before
        // `get` is called with another mask.
        if (!valid_ || key != key_) {
            build_line(log_, key, level_, file_, function_, line_, message_, text_);
            key_ = key;
            valid_ = true;
        }
        return text_;
    }

private:
    const log_t *log_;
    log_level level_;
    const char *file_;
    const char *function_;
    int line_;
    const char *message_;
    bool valid_ = false;
    uint16_t key_ = 0;
    char text_[LOG_LINE_SIZE];
};

// The trailing space belongs to the stamp, so a sink without the time bit can print an empty
// string and leave no gap. REQUIRES: `out` holds kTimeSize bytes.
void current_time_text(char *out) {
    datetime_tv_t now;
    datetime_tv_now(&now);
    char stamp[DATETIME_TEXT_SIZE];
    datetime_tv_format(&now, stamp);
    snprintf(out, kTimeSize, "%s ", stamp);
}

// REQUIRES: the family's mutex, as relatives share the tuple and the increments are plain.
// Information and notice messages go to the two user counters.
void count_in_tuple(dg_tuple_t *tuple, log_level level) {
    if (tuple == nullptr)
        return;
    switch (level) {
    case LOG_LEVEL_INFORMATION: ++tuple->user1; break;
    case LOG_LEVEL_NOTICE: ++tuple->user2; break;
    case LOG_LEVEL_WARNING: ++tuple->warnings; break;
    case LOG_LEVEL_ERROR: ++tuple->errors; break;
    case LOG_LEVEL_SEVERE: ++tuple->severe; break;
    case LOG_LEVEL_FATAL: ++tuple->fatal; break;
    case LOG_LEVEL_ASSERT: ++tuple->assertions; break;
    default: break;  // the debug levels are not counted
    }
}

// The repeat state and output of one facility (stream or file).
struct Sink {
    log_t *log;
    bool is_file;
    uint16_t fields;
    char *last;
    uint32_t *last_level;
    uint32_t *repeats;

    static Sink stream(log_t *log) {
        return {log, false, log->stream_fields, log->stream_last, &log->stream_last_level, &log->stream_repeats};
    }
    static Sink file(log_t *log) {
        return {log, true, log->file_fields, log->file_last, &log->file_last_level, &log->file_repeats};
    }

    // Writes one finished line: time text (time bit) and the text.
    void emit(const char *time_text, const char *text, bool flush) const {
        const char *stamp = (fields & LOG_FIELD_TIME) ? time_text : "";
        // The stream branch ignores `flush`; streams are flushed in `flush_locked`.
        if (!is_file) {
            o_stream_printf(log->stream, "%s%s\n", stamp, text);
            return;
        }
        char joined[kTimeSize + LOG_LINE_SIZE + 64];
        snprintf(joined, sizeof joined, "%s%s", stamp, text);
        errstack_t *error = file_write_string(log->file, true, joined);
        if (error == nullptr && flush)
            error = file_flush(log->file);
        if (error != nullptr)
            es_destroy(error);  // output errors never reach the writer
    }

    bool has_pending() const { return last[0] != '\0' && *repeats != 0; }

    // Writes the held repeats and resets the count. One repeat gives the line once and two give it
    // twice. Five give the line once and then "repeated 4 times", so with the first output all six
    // messages are accounted for. The stamp is the time of this call, not of the repeats.
    void write_pending(const char *time_text) const {
        uint32_t n = *repeats;
        if (!has_pending())
            return;
        emit(time_text, last, is_file);
        if (n == 2)
            emit(time_text, last, is_file);
        if (n >= 3) {
            char summary[LOG_LINE_SIZE];
            // The summary takes the level code of the repeated message, and only if the sink shows
            // levels; no other field is added.
            snprintf(summary, sizeof summary, "%s%sThe last message was repeated %u times.",
                     (fields & LOG_FIELD_LEVEL) ? low_log_level_code(*last_level) : "",
                     (fields & LOG_FIELD_LEVEL) ? ": " : "", n - 1);
            emit(time_text, summary, is_file);
        }
        *repeats = 0;
    }

    void write(const char *time_text, log_level level, const char *line) const {
        // The level is compared as well as the text, because a mask without the level bit can give
        // equal lines for different levels. If the thread field is on, the same message from two
        // threads is not a repeat.
        if (level == *last_level && strcmp(line, last) == 0) {
            ++*repeats;
            // With a limit of 5 the fifth repeat writes the group and the count restarts, while
            // `last` stays, so further copies are held again. A limit of 0 or 1 writes every
            // repeat at once.
            if (*repeats >= log->repeat_limit)
                write_pending(time_text);
            return;
        }
        // Held repeats belong before the new line, and they need the old `last` and `last_level`,
        // so this must come before both are replaced.
        write_pending(time_text);
        // An ordinary line is not flushed to the file; it may wait in the file's buffer until a
        // later flush.
        emit(time_text, line, false);
        snprintf(last, LOG_LINE_SIZE, "%s", line);
        *last_level = level;
        *repeats = 0;
    }
};

// REQUIRES: the family's mutex. Covers this log's own repeats only, not those of its children.
// Repeats are written before the sinks are flushed, so that they go out in the same flush.
void flush_locked(log_t *log) {
    // The clock is read and formatted only for a repeat still to be written: a server
    // ends a child log with every transaction, mostly with nothing pending.
    char time_text[kTimeSize] = "";
    if ((log->stream != nullptr && Sink::stream(log).has_pending()) ||
        (log->file != nullptr && Sink::file(log).has_pending()))
        current_time_text(time_text);
    if (log->stream != nullptr)
        Sink::stream(log).write_pending(time_text);
    if (log->file != nullptr)
        Sink::file(log).write_pending(time_text);
    if (log->stream != nullptr)
        o_stream_flush(log->stream);
    if (log->file != nullptr) {
        errstack_t *error = file_flush(log->file);
        if (error != nullptr)
            es_destroy(error);
    }
}

// Takes exactly one facility bit. A combination or an unknown bit gives nullptr, which
// `log_set_facility_level` and `log_get_level` turn into an assertion.
uint32_t *level_field(log_t *log, uint8_t facility) {
    switch (facility) {
    case LOG_FACILITY_STREAM: return &log->stream_level;
    case LOG_FACILITY_EVENTLOG: return &log->eventlog_level;
    case LOG_FACILITY_FILE: return &log->file_level;
    default: return nullptr;
    }
}

uint16_t *fields_field(log_t *log, uint8_t facility) {
    switch (facility) {
    case LOG_FACILITY_STREAM: return &log->stream_fields;
    case LOG_FACILITY_EVENTLOG: return &log->eventlog_fields;
    case LOG_FACILITY_FILE: return &log->file_fields;
    default: return nullptr;
    }
}

// Changes `log` and its descendants, never its parent. REQUIRES: `facility` is one that
// `level_field` knows, as the result is dereferenced unchecked.
void set_family_level(log_t *log, uint8_t facility, uint32_t level) {
    lock(log);
    for_family(log, [&](log_t *member) { *level_field(member, facility) = level; });
    unlock(log);
}

struct StackTraceContext {
    uint32_t magic;
    log_t *log;
    log_level level;
};

void stack_trace_line(void *context, const char *format, va_list args) {
    // The magic value guards the cast from `void *`. Each line goes through `log_vprintf`, which
    // takes the mutex for that line alone, so lines of other threads can fall between those of a
    // trace.
    auto *ctx = static_cast<StackTraceContext *>(context);
    if (ctx == nullptr || ctx->magic != LOG_STACK_TRACE_MAGIC) {
        TL_FAIL("Invalid context object.");
        return;
    }
    log_vprintf(ctx->log, ctx->level, nullptr, nullptr, 0, format, args);
}

// LOG_LEVEL_NONE and empty text mark that nothing has been written yet. A child needs this after
// the copy, or it would write its parent's held repeats a second time.
void init_repeat_state(log_t *log) {
    log->stream_last[0] = '\0';
    log->file_last[0] = '\0';
    log->stream_last_level = LOG_LEVEL_NONE;
    log->file_last_level = LOG_LEVEL_NONE;
    log->stream_repeats = 0;
    log->file_repeats = 0;
}

}  // namespace

// ---- Creation and destruction -------------------------------------------------------

log_t *log_create(dg_tuple_t *tuple, const char *source, o_stream_t *stream) {
    auto *log = static_cast<log_t *>(mem_alloc(sizeof(log_t)));
    // The zeroes also stand for no parent, no prefix, no file, no callback and no children.
    memset(log, 0, sizeof *log);
    log->magic1 = LOG_MAGIC1;
    // All three facilities start at silence, so a new log writes nothing until a level is set.
    // Messages are still counted in the tuple.
    log->stream_level = LOG_LEVEL_SILENCE;
    log->stream_fields = LOG_DEFAULT_STREAM_FIELDS;
    log->eventlog_level = LOG_LEVEL_SILENCE;
    log->eventlog_fields = LOG_DEFAULT_EVENTLOG_FIELDS;
    log->file_level = LOG_LEVEL_SILENCE;
    log->file_fields = LOG_DEFAULT_FILE_FIELDS;
    log->mutex = tl_mutex_create("log mutex", false, TL_MUTEX_RANK_NONE);
    log->source = source != nullptr ? rope_create(source) : nullptr;
    log->tuple = tuple;
    if (stream != nullptr)
        o_stream_check(stream);
    log->stream = stream;
    // The caller keeps the stream and must keep it alive as long as the log uses it;
    // `log_create_console` changes this flag for the stream it makes itself.
    log->stream_owned = 0;
    link_init(&log->children);
    link_init(&log->link);
    init_repeat_state(log);
    log->repeat_limit = LOG_DEFAULT_REPEAT_LIMIT;
    log->magic2 = LOG_MAGIC2;
    if (source != nullptr)
        register_event_source(source);
    return log;
}

log_t *log_create_console(const char *source) {
    o_stream_t *stream = o_stream_create();
    os_att_file(stream, file_console(FILE_CONSOLE_STDOUT));
    log_t *log = log_create(nullptr, source, stream);
    log->stream_owned = 1;
    return log;
}

namespace {

// A child of `parent` with `text` after the parent's prefix, or with the parent's
// prefix alone when `text` is NULL.
log_t *make_child(log_t *parent, const char *text) {
    auto *child = static_cast<log_t *>(mem_alloc(sizeof(log_t)));
    lock(parent);
    // Copies levels, fields, repeat limit and all sink pointers in one go, under the mutex so that
    // no half-made change is caught. Whatever must not be shared is replaced below. Sinks attached
    // to the parent later do not reach this child.
    memcpy(child, parent, sizeof *child);
    if (text == nullptr)
        child->prefix = parent->prefix != nullptr ? rope_create(parent->prefix->buffer) : nullptr;
    else
        child->prefix = parent->prefix != nullptr ? rope_create_printf("%s %s", parent->prefix->buffer, text)
                                                  : rope_create(text);
    child->stream_owned = 0;  // the stream stays the root's
    child->parent = parent;
    child->child_count = 0;
    // The copied links still point into the parent's lists, so both must be reset before the child
    // is inserted.
    link_init(&child->children);
    link_init(&child->link);
    init_repeat_state(child);
    link_insert_before(&parent->children, &child->link);
    ++parent->child_count;
    unlock(parent);
    return child;
}

}  // namespace

log_t *log_create_child(log_t *parent, const char *format, ...) {
    log_check(parent);
    char text[LOG_LINE_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return make_child(parent, text);
}

log_t *log_create_twin(log_t *parent) {
    log_check(parent);
    return make_child(parent, nullptr);
}

void log_destroy(log_t *log) {
    // Flushing first checks the object and writes held repeats while the sinks are still open.
    log_flush(log);
    if (log->parent != nullptr) {
        TL_FAIL("Trying to destroy child log.");
        return;
    }
    if (log->child_count != 0) {
        TL_FAIL("Children of log exist.");
        return;
    }
    rope_destroy(log->source);
    if (log->file != nullptr) {
        errstack_t *error = file_close(log->file);
        if (error != nullptr)
            es_destroy(error);
    }
    if (log->stream_owned && log->stream != nullptr)
        o_stream_destroy(log->stream);
    // Only a root gets here, and without children, so no other log can still be using the mutex.
    tl_mutex_destroy(log->mutex);
    log->magic1 = LOG_DEAD1;
    log->magic2 = LOG_DEAD2;
    mem_free(log);
}

void log_destroy_child(log_t *child) {
    log_check(child);
    if (child->child_count != 0) {
        TL_FAIL("Log still has children.");
        return;
    }
    if (child->parent == nullptr) {
        TL_FAIL("Log is not a child log.");
        return;
    }
    // `log_flush` takes the mutex itself, so it has to finish before the lock below.
    log_flush(child);
    log_t *parent = child->parent;
    lock(child);
    link_remove(&child->link);
    --parent->child_count;
    // Sinks the child set up on its own (not inherited) are the child's to end.
    if (child->source != nullptr && child->source != parent->source)
        rope_destroy(child->source);
    // A pointer equal to the parent's was inherited and stays open for the parent and the other
    // children.
    if (child->file != nullptr && child->file != parent->file) {
        errstack_t *error = file_close(child->file);
        if (error != nullptr)
            es_destroy(error);
    }
    rope_destroy(child->prefix);
    // The mutex belongs to the family and outlives the child, but the pointer to it is in the
    // memory about to be freed, so it is saved for the unlock.
    tl_mutex_t *mutex = child->mutex;
    child->magic1 = LOG_DEAD1;
    child->magic2 = LOG_DEAD2;
    mem_free(child);
    tl_mutex_unlock(mutex);
}

void log_check(const log_t *log) {
    if (log == nullptr) {
        TL_FAIL("NULL log object.");
        return;
    }
    if (log->magic1 != LOG_MAGIC1)
        TL_FAIL("Corrupt magic 1.");
    else if (log->magic2 != LOG_MAGIC2)
        TL_FAIL("Corrupt magic 2.");
}

log_t *log_get_root(log_t *log) {
    log_check(log);
    return log->parent != nullptr ? log->parent : log;
}

// ---- Sinks ---------------------------------------------------------------------------

o_stream_t *log_set_stream(log_t *log, o_stream_t *stream, bool owned) {
    log_check(log);
    // The former stream is handed back, neither flushed nor destroyed. Relatives that copied the
    // pointer keep writing to it, so the caller must not destroy it while they do.
    o_stream_t *previous = log->stream;
    if (stream != nullptr)
        o_stream_check(stream);
    log->stream = stream;
    log->stream_owned = owned ? 1 : 0;
    return previous;
}

o_stream_t *log_detach_stream(log_t *log) {
    log_check(log);
    o_stream_t *previous = log->stream;
    log->stream = nullptr;
    log->stream_owned = 0;
    return previous;
}

errstack_t *log_attach_file(log_t *log, const char *file_name) {
    if (file_name == nullptr) {
        TL_FAIL("filename cannot be NULL.");
        return nullptr;
    }
    log_check(log);
    lock(log);
    // Closing a file that a relative still points to would leave that log with a dead pointer, so
    // a shared file is refused. The mutex is released before the assertion is raised.
    if (file_shared(log)) {
        unlock(log);
        TL_FAIL("Log file is shared with a related log.");
        return nullptr;
    }
    if (log->file != nullptr) {
        // The old file is given up even if closing it fails. That error is returned and the new
        // file is not opened, so the log then has no file at all.
        errstack_t *error = file_close(log->file);
        log->file = nullptr;
        if (error != nullptr) {
            unlock(log);
            return error;
        }
    }
    file_t *file = nullptr;
    errstack_t *error = file_open(&file, file_name, kFileFlags);
    if (error != nullptr) {
        log->file = nullptr;
        es_push(error, "Error attaching log file.");
    } else {
        log->file = file;
    }
    unlock(log);
    return error;
}

void log_detach_file(log_t *log) {
    log_check(log);
    lock(log);
    if (file_shared(log)) {
        unlock(log);
        TL_FAIL("Log file is shared with a related log.");
        return;
    }
    if (log->file != nullptr) {
        errstack_t *error = file_close(log->file);
        if (error != nullptr)
            es_destroy(error);
        log->file = nullptr;
    }
    unlock(log);
}

errstack_t *log_reopen_file(log_t *log) {
    log_check(log);
    lock(log);
    // Reopens the same file object, so the pointers of relatives stay valid and no sharing test is
    // needed. Without a file this succeeds and does nothing.
    errstack_t *error = log->file != nullptr ? file_reopen(log->file, kFileFlags) : nullptr;
    unlock(log);
    return error;
}

void log_set_event_source(log_t *log, const char *name) {
    if (name == nullptr) {
        TL_FAIL("NULL identifier passed!");
        return;
    }
    log_check(log);
    lock(log);
    if (log->source != nullptr)
        rope_set_string(log->source, name);  // in place: relatives sharing it follow
    else
        log->source = rope_create(name);
    unlock(log);
}

void log_clear_event_source(log_t *log) {
    log_check(log);
    lock(log);
    if (source_shared(log)) {
        unlock(log);
        TL_FAIL("Event source is shared with a related log.");
        return;
    }
    rope_destroy(log->source);
    log->source = nullptr;
    unlock(log);
}

void log_set_callback(log_t *log, log_callback_t callback, void *context) {
    log_check(log);
    lock(log);
    // Function and context change under one lock, so a message never sees the new function with
    // the old context.
    log->callback = callback;
    log->callback_context = context;
    unlock(log);
}

void log_clear_callback(log_t *log) { log_set_callback(log, nullptr, nullptr); }

void log_get_callback(log_t *log, log_callback_t *callback, void **context) {
    log_check(log);
    lock(log);
    *callback = log->callback;
    *context = log->callback_context;
    unlock(log);
}

// ---- Levels, fields and repeats ---------------------------------------------------------

void log_set_level(log_t *log, uint8_t facilities, uint32_t level) {
    log_check(log);
    // Unknown facility bits are ignored here, unlike in `log_set_fields`. The level is tested only
    // once a known bit is found, before anything has been changed.
    for (uint8_t facility : {LOG_FACILITY_STREAM, LOG_FACILITY_EVENTLOG, LOG_FACILITY_FILE}) {
        if (!(facilities & facility))
            continue;
        if (level > LOG_LEVEL_SILENCE) {
            TL_FAIL("Unknown log level specified.");
            return;
        }
        set_family_level(log, facility, level);
    }
}

void log_set_facility_level(log_t *log, uint8_t facility, uint32_t level) {
    log_check(log);
    if (level_field(log, facility) == nullptr) {
        TL_FAIL("Unknown log facility specified.");
        return;
    }
    if (level > LOG_LEVEL_SILENCE) {
        TL_FAIL("Unknown log level specified.");
        return;
    }
    set_family_level(log, facility, level);
}

uint32_t log_get_level(log_t *log, uint8_t facility) {
    log_check(log);
    const uint32_t *field = level_field(log, facility);
    if (field == nullptr) {
        TL_FAIL("Unknown log facility specified.");
        return LOG_LEVEL_NONE;
    }
    return *field;
}

void log_set_fields(log_t *log, uint8_t facilities, uint16_t fields) {
    log_check(log);
    if (facilities & kFacilitiesInvalid) {
        TL_FAIL("Must only pass valid log facilities.");
        return;
    }
    if (fields > kFieldsValid) {
        TL_FAIL("Must only pass valid log fields.");
        return;
    }
    // One lock covers all chosen facilities, so no message sees only part of the change.
    lock(log);
    for (uint8_t facility : {LOG_FACILITY_STREAM, LOG_FACILITY_EVENTLOG, LOG_FACILITY_FILE})
        if (facilities & facility)
            for_family(log, [&](log_t *member) { *fields_field(member, facility) = fields; });
    unlock(log);
}

uint16_t log_get_fields(log_t *log, uint8_t facility) {
    log_check(log);
    const uint16_t *field = fields_field(log, facility);
    return field != nullptr ? *field : 0;
}

void log_set_repeat_limit(log_t *log, uint32_t count) {
    log_check(log);
    lock(log);
    log->repeat_limit = count;
    unlock(log);
}

// Case does not matter: "warning" gives the level at index 6. NULL and unknown names both give
// LOG_LEVEL_NONE without an assertion, so the caller must test for it.
log_level log_level_from_name(const char *text) {
    if (text == nullptr)
        return LOG_LEVEL_NONE;
    for (log_level level = 0; level <= LOG_LEVEL_SILENCE; ++level)
        if (tl_string_equal(text, kLevelNames[level], TL_CASE_INSENSITIVE))
            return level;
    return LOG_LEVEL_NONE;
}

const char *log_level_name(log_level level) {
    if (level > LOG_LEVEL_SILENCE) {
        TL_FAIL("Unknown log level.");
        return "";
    }
    return kLevelNames[level];
}

// ---- Writing -------------------------------------------------------------------------------

void log_vprintf(log_t *log, log_level level, const char *file, const char *function, int line,
                 const char *format, va_list args) {
    if (level == LOG_LEVEL_SILENCE)
        return;
    log_check(log);
    if (level > LOG_LEVEL_SILENCE) {
        TL_FAIL("Unknown log level.");
        return;
    }
    lock(log);
    // Counting comes before the level tests, so the tuple also counts messages that no sink takes.
    count_in_tuple(log->tuple, level);
    bool to_stream = log->stream != nullptr && level >= log->stream_level;
    bool to_file = log->file != nullptr && level >= log->file_level;
    bool to_eventlog = log->source != nullptr && level >= log->eventlog_level;
    // A message nothing takes (the debug lines of busy paths) is counted, never formatted.
    if (!to_stream && !to_file && !to_eventlog && log->callback == nullptr) {
        unlock(log);
        return;
    }
    char message[LOG_LINE_SIZE];
    // `args` can be read only once, so the message is formatted here and every output works from
    // this text. Longer messages are cut at LOG_LINE_SIZE - 1 characters.
    vsnprintf(message, sizeof message, format, args);
    char time_text[kTimeSize] = "";
    if (to_stream || to_file)
        current_time_text(time_text);

    LineCache lines(log, level, file, function, line, message);
    if (to_eventlog) {
        // The level goes to `low_log_report` as its own argument, so it is left out of the text.
        // The event log has no repeat state: each message that passes the level is reported.
        uint16_t mask = log->eventlog_fields & static_cast<uint16_t>(~(LOG_FIELD_LEVEL | LOG_FIELD_TIME));
        low_log_report(log->source->buffer, level, lines.get(mask));
    }
    if (to_stream)
        Sink::stream(log).write(time_text, level, lines.get(log->stream_fields));
    if (to_file)
        Sink::file(log).write(time_text, level, lines.get(log->file_fields));
    // The callback ignores the facility levels and gets the bare message, with prefix and position
    // as separate arguments. It runs with the family's mutex held, so other threads logging to the
    // family wait until it returns.
    if (log->callback != nullptr)
        log->callback(log->callback_context, level, log->source != nullptr ? log->source->buffer : nullptr,
                      log->prefix != nullptr ? log->prefix->buffer : nullptr, file, function, line, message);
    unlock(log);
}

void log_printf(log_t *log, log_level level, const char *file, const char *function, int line,
                const char *format, ...) {
    va_list args;
    va_start(args, format);
    log_vprintf(log, level, file, function, line, format, args);
    va_end(args);
}

void log_printf_optional(log_t *log, log_level level, const char *module, const char *format, ...) {
    if (log == nullptr)
        return;
    va_list args;
    va_start(args, format);
    log_vprintf(log, level, module, "", 0, format, args);
    va_end(args);
}

void log_error_stack(log_t *log, log_level level, const char *file, const char *function, int line,
                     errstack_t *stack) {
    if (log == nullptr) {
        TL_FAIL("NULL log object passed.");
        return;
    }
    if (stack == nullptr) {
        TL_FAIL("NULL error stack passed.");
        return;
    }
    char text[LOG_LINE_SIZE];
    uwide length = 0;
    es_format(stack, text, sizeof text, &length, ES_STYLE_ONE_LINE);
    // The text is passed through "%s", so a percent sign inside an error message is not taken as a
    // format. The stack is not destroyed here.
    log_printf(log, level, file, function, line, "%s", text);
}

void log_printf_error_stack(log_t *log, log_level level, errstack_t *stack, const char *file,
                            const char *function, int line, const char *format, ...) {
    if (stack == nullptr) {
        TL_FAIL("NULL error stack passed.");
        return;
    }
    char text[LOG_LINE_SIZE];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    char stack_text[LOG_LINE_SIZE];
    uwide length = 0;
    es_format(stack, stack_text, sizeof stack_text, &length, ES_STYLE_ONE_LINE);
    // The joined line is cut to LOG_LINE_SIZE again in `log_vprintf`, so a very long `text` can
    // push out part or all of the error stack.
    log_printf(log, level, file, function, line, "%s Error: %s", text, stack_text);
}

void log_stack_trace(log_t *log, log_level level) {
    // The mutex must not be held here, since `stack_trace_line` locks it for each line.
    log_check(log);
    stacktrace_t trace;
    stacktrace_capture(&trace);
    StackTraceContext context{LOG_STACK_TRACE_MAGIC, log, level};
    stacktrace_print_callback(&trace, stack_trace_line, &context);
}

void log_flush(log_t *log) {
    log_check(log);
    lock(log);
    flush_locked(log);
    unlock(log);
}

// REQUIRES: `buffer` holds LOG_LINE_SIZE bytes. NULL gives an empty string and a longer name is
// cut. The test works byte by byte on plain ASCII ranges, so a character of two UTF-8 bytes
// becomes two underscores.
void log_safe_source_name(const char *name, char *buffer) {
    size_t i = 0;
    for (; name != nullptr && name[i] != '\0' && i < LOG_LINE_SIZE - 1; ++i) {
        char c = name[i];
        bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == ' ';
        buffer[i] = safe ? c : '_';
    }
    buffer[i] = '\0';
}
