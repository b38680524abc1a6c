/*
 * Keeps one process-wide map of text parameters behind a mutex, with a second mutex for those who
 * want to hear of changes. A load fills the map from an INI file under the first mutex, closes the
 * file, then walks the subscribers under the second. Readers copy a text out of the map, and the
 * integer read is built on the text read. The store must be initialised before loads, reads and
 * subscriptions; the documentation list has its own global head. The plain-call functions at the
 * end wrap the same operations.
 */
#include "base/tl_kvparam.h"

#include <ini.h>

#include <cstdio>
#include <new>
#include <string>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/progparam.h"
#include "files/o_stream.h"
#include "memory/mem_thin.h"
#include "text/rope.h"
#include "text/tl_string.h"

static constexpr const char *AS_MODULE = "tl_kvparam";

// ---- tl::Mutex ---------------------------------------------------------------------

namespace tl {

// Formats twice: the first pass only measures, the second writes into a name of that length.
// "worker %d" with 12 measures 9 characters.
Mutex::Mutex(int32_t rank, const char *format, ...) {
    if (format == nullptr) {  // an empty name
        tl_mutex_init(&mutex_, name_.c_str(), rank);
        return;
    }
    va_list args;
    va_start(args, format);
    va_list copy;
    // Measuring uses up the argument list it is given, so it gets a copy and `args` stays unread
    // for the second pass.
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    // A length of zero or a negative error result leaves the name empty; the mutex is still
    // initialised below.
    if (length > 0) {
        name_.resize(static_cast<size_t>(length));
        std::vsnprintf(name_.data(), name_.size() + 1, format, args);
    }
    va_end(args);
    tl_mutex_init(&mutex_, name_.c_str(), rank);
}

Mutex::~Mutex() { tl_mutex_deinit(&mutex_); }

void Mutex::init(int32_t rank, const std::string &name) {
    // The mutex is ended before name_ changes, because it was started with a pointer to the old
    // text.
    tl_mutex_deinit(&mutex_);
    name_ = name;
    tl_mutex_init(&mutex_, name_.c_str(), rank);
}

}  // namespace tl

// ---- The store ---------------------------------------------------------------------

namespace tl::kvparam {
namespace {

Store *g_store = nullptr;
// Documentation list: static storage of the documenting modules, changed only during
// static initialisation and unload, so it needs no lock and no store.
DocumentationNode *g_documentation = nullptr;

Store *store() {
    TL_ASSERT(g_store != nullptr, "Key/value store must be initialised.");
    g_store->check();
    return g_store;
}

// Closes the parameter file however the load ends.
class FileCloser {
public:
    explicit FileCloser(std::FILE *file) : file_(file) {}
    ~FileCloser() { close(); }
    void close() {
        if (file_ != nullptr)
            std::fclose(file_);
        // Cleared so that the destructor does nothing after an explicit close; closing the same
        // FILE twice is undefined.
        file_ = nullptr;
    }
    FileCloser(const FileCloser &) = delete;
    FileCloser &operator=(const FileCloser &) = delete;

private:
    std::FILE *file_;
};

// inih's entry callback: key = section "." name (no full stop without a section); the
// last value delivered for a key wins, so a continuation line replaces the value.
int store_entry(void *user, const char *section, const char *name, const char *value) {
    auto *parameters = static_cast<std::map<std::string, std::string> *>(user);
    std::string key = section;
    if (!key.empty())
        key += '.';
    key += name;
    (*parameters)[std::move(key)] = value;
    // inih takes a zero result as an error on the current line, so a stored entry answers 1.
    return 1;
}

}  // namespace

Store::Store()
    : magic1(STORE_MAGIC1),
      subscribers_mutex(TL_MUTEX_RANK_NONE, "kvparam subscribers mutex"),
      parameters_mutex(TL_MUTEX_RANK_NONE, "kvparam parameters mutex"),
      seer(nullptr),
      magic2(STORE_MAGIC2) {}

Store::~Store() {
    // A seer is never attached in this system (the pointer stays NULL).
    magic1 = STORE_DEAD1;
    magic2 = STORE_DEAD2;
}

void Store::check() const {
    TL_ASSERT(magic1 == STORE_MAGIC1, "Key/value store mag1.");
    TL_ASSERT(magic2 == STORE_MAGIC2, "Key/value store mag2.");
}

Store *initialise() {
    TL_ASSERT(g_store == nullptr, "Must not already be initialised.");
    void *memory = mem_alloc(sizeof(Store));
    // The block comes from mem_alloc, so finalise runs the destructor by hand and gives the block
    // back with mem_free.
    g_store = new (memory) Store();
    return g_store;
}

void finalise() {
    Store *s = store();
    // Cleared before the destruction, so a later call meets the assertion in store() and not a
    // dead object.
    g_store = nullptr;
    s->~Store();  // stamps the dead magic words
    mem_free(s);
}

void load(const char *path) {
    Store *s = store();
    std::FILE *file = std::fopen(path, "rb");
    if (file == nullptr)
        throw ErrorStack::from_last_os_error("Unable to open \"%s\".", path);
    FileCloser closer(file);
    int error_line = 0;
    {
        // Clearing and parsing share one hold of the lock, so a concurrent get waits and does not
        // see a map that is being filled.
        MutexLock lock(s->parameters_mutex);
        s->parameters.clear();
        // The result is 0 on success, otherwise the number of the first bad line, which goes into
        // the error text below.
        error_line = ini_parse_file(file, store_entry, &s->parameters);
    }
    if (error_line != 0)
        throw ErrorStack(TL_ERROR_PARSE, "Error parsing %s:%d.", path, error_line);
    closer.close();
    // The parameters mutex is free again here; a changed() that calls get would otherwise block on
    // it.
    MutexLock lock(s->subscribers_mutex);
    for (Subscriber *subscriber : s->subscribers)
        subscriber->changed();
}

std::string get(const char *key) {
    Store *s = store();
    // The text is copied into the result before the lock is released, so a later load cannot alter
    // what the caller holds.
    MutexLock lock(s->parameters_mutex);
    auto found = s->parameters.find(key);
    if (found != s->parameters.end())
        return found->second;
    throw ErrorStack(TL_ERROR_NOT_FOUND, "No value found for \"%s\".", key);
}

int64_t get_int(const char *key, int64_t min, int64_t max) {
    // The result is dropped: the call only makes a missing store assert before the range is
    // examined.
    store();
    TL_ASSERT(min <= max, "min (%lld) must be <= max (%lld).", static_cast<long long>(min),
              static_cast<long long>(max));
    std::string text = get(key);
    int64_t value = 0;
    if (const char *message = tl_string_to_i64(text.c_str(), &value)) {
        ErrorStack error(TL_ERROR_PARSE, "%s", message);
        error.push("Error parsing an integer value for %s. String value is \"%s\".", key, text.c_str());
        throw error;
    }
    // Both bounds are allowed values: with 1 and 64, 64 passes and 65 throws, and the key and its
    // text are pushed onto the error.
    if (value < min || value > max) {
        ErrorStack error(TL_ERROR_PARSE, "Value must be between %lld and %lld, not %lld.", static_cast<long long>(min),
                         static_cast<long long>(max), static_cast<long long>(value));
        error.push("Error parsing an integer value for %s. String value is \"%s\".", key, text.c_str());
        throw error;
    }
    return value;
}

void subscribe(Subscriber *subscriber) {
    Store *s = store();
    // A subscriber that is already in the set is not added twice, but it is notified again.
    MutexLock lock(s->subscribers_mutex);
    s->subscribers.insert(subscriber);
    subscriber->changed();
}

void unsubscribe(Subscriber *subscriber) {
    Store *s = store();
    // Waits for a running notification round to end, so after the return no load still calls this
    // subscriber.
    MutexLock lock(s->subscribers_mutex);
    s->subscribers.erase(subscriber);
}

DocumentationNode *register_documentation(DocumentationNode *node, DocumentationPrinter printer) {
    node->printer = printer;
    // The node must not be listed yet: pushing the front node again would make it its own
    // successor and the walks would not end.
    node->next = g_documentation;
    g_documentation = node;
    return node;
}

void unregister_documentation(DocumentationNode *node) {
    // `link` is the pointer that leads to the current node, so the head needs no special case.
    // Removing B from A, B, C writes C into A's next.
    for (DocumentationNode **link = &g_documentation; *link != nullptr; link = &(*link)->next) {
        if (*link == node) {
            *link = node->next;
            node->next = nullptr;
            return;
        }
    }
    TL_FAIL("Couldn't find this doco struct in central list.");
}

void print_documentation(o_stream_t *stream) {
    if (g_documentation == nullptr) {
        o_stream_printf(stream, "This build of %s does not have any kvparams documented.\n",
                        progparam_program_name());
        return;
    }
    for (DocumentationNode *node = g_documentation; node != nullptr; node = node->next) {
        node->printer(stream);
        if (node->next != nullptr)
            o_stream_write_string(stream, "\n\n");
    }
}

}  // namespace tl::kvparam

// ---- Plain-call entry points ----------------------------------------------------

tl::kvparam::Store *tl_kvparam_initialise() { return tl::kvparam::initialise(); }

void tl_kvparam_finalise() { tl::kvparam::finalise(); }

errstack_t *tl_kvparam_load(const char *path) {
    try {
        tl::kvparam::load(path);
    } catch (tl::ErrorStack &error) {
        // release() hands the error stack to the caller, so it outlives the caught exception.
        return error.release();
    }
    return nullptr;
}

rope_t *tl_kvparam_get(const char *key) {
    try {
        std::string value = tl::kvparam::get(key);
        return rope_create_bytes(value.data(), value.size());
    } catch (tl::ErrorStack &) {
        return nullptr;
    }
}

void tl_kvparam_print_documentation(o_stream_t *stream) { tl::kvparam::print_documentation(stream); }
