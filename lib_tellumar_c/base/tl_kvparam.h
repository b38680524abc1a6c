// Key/value parameters: a process-wide store of tuning values read from an INI-form
// text file at run time. Keys are "section.name" ("chunklet_index.load_threads");
// entries before any section header have the bare name as key. Values are texts;
// readers ask for a text or for an integer within a range.
//
// The store lives in namespace `tl::kvparam`, whose operations report failure by
// throwing `tl::ErrorStack`; the plain-call entry points `tl_kvparam_*` catch it and
// return error stacks to the rest of the library. Modules that cache a parameter
// subscribe and are told after every successful load; modules that read parameters
// register a documentation printer for their section.
//
// Threads: get and get_int may run while another thread loads (the parameters mutex
// serialises the map); subscribers are notified under the subscribers mutex after the
// parameters mutex was released, so `changed()` may call get but must not subscribe or
// unsubscribe. The documentation list has no lock (static initialisation and unload).
//
// Misuse is an assertion of module "tl_kvparam". Every operation except initialise and
// the documentation list asserts "Key/value store must be initialised." without a store.
#pragma once

#include <cstdarg>
#include <cstdint>
#include <map>
#include <string>
#include <unordered_set>

#include "base/tl_types.h"
#include "threads/tl_mutex.h"

struct errstack_t;
struct o_stream_t;
struct rope_t;

namespace tl {

class SeerHandle;

// A named mutex for class-based modules: the name, then a `tl_mutex_t` initialised in
// place with it. Not copyable. Lock it through `MutexLock`.
class Mutex {
public:
    // `rank` is accepted and not used (TL_MUTEX_RANK_NONE when the caller has none).
    Mutex(int32_t rank, const char *format, ...) TL_PRINTF(3, 4);
    ~Mutex();
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;

    // Ends the mutex and starts it again under `name`. REQUIRES: not held.
    void init(int32_t rank, const std::string &name);

    void lock() { tl_mutex_lock(&mutex_); }
    void unlock() { tl_mutex_unlock(&mutex_); }
    const std::string &name() const { return name_; }
    tl_mutex_t *get() { return &mutex_; }

private:
    std::string name_;
    tl_mutex_t mutex_;
};

// Holds a `Mutex` for its scope, also when an exception leaves the scope.
class MutexLock {
public:
    explicit MutexLock(Mutex &mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() { mutex_.unlock(); }
    MutexLock(const MutexLock &) = delete;
    MutexLock &operator=(const MutexLock &) = delete;

private:
    Mutex &mutex_;
};

namespace kvparam {

constexpr uint32_t STORE_MAGIC1 = 0xC8F5DA28;
constexpr uint32_t STORE_MAGIC2 = 0x926C4E83;
constexpr uint32_t STORE_DEAD1 = 0x370A25D7;
constexpr uint32_t STORE_DEAD2 = 0x6D93B17C;

// Told after every successful load (and once on subscribing). The store holds
// subscribers by pointer and never destroys them.
class Subscriber {
public:
    virtual void changed() = 0;
    virtual ~Subscriber() = default;
};

// The process-wide store ("key/value store"); fields belong to this module.
class Store {
public:
    Store();
    ~Store();
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;

    // Asserts "Key/value store mag1." / "Key/value store mag2." on a bad magic word.
    void check() const;

    uint32_t magic1;
    std::unordered_set<Subscriber *> subscribers;
    Mutex subscribers_mutex;   // "kvparam subscribers mutex": the set and every notification
    Mutex parameters_mutex;    // "kvparam parameters mutex": the map
    std::map<std::string, std::string> parameters;  // byte order, case matters
    SeerHandle *seer;          // fallback for missing keys; NULL in this system
    uint32_t magic2;
};

// A documentation record in the documenting module's static storage.
typedef void (*DocumentationPrinter)(o_stream_t *stream);
struct DocumentationNode {
    DocumentationPrinter printer;
    DocumentationNode *next;
};

// Creates the store (the caller does not own it). Asserts "Must not already be
// initialised." when it exists. Start-up only, one thread.
Store *initialise();
// Destroys the store: the seer, the map, both mutexes and the subscriber set.
void finalise();

// Replaces all values from the INI file at `path`, then notifies every subscriber.
// Throws: the system's error and "Unable to open \"%s\"." when the file cannot be
// opened (previous values stay); 50003 "Error parsing %s:%d." with the first bad line
// (the values read stay, nobody is told).
void load(const char *path);

// The value of `key`. Throws 50005 "No value found for \"%s\"." when it is missing.
std::string get(const char *key);

// The value of `key` as a signed decimal in [min, max]. A missing key throws get's
// error unchanged; a parse failure or a value out of range throws 50003 with the
// parser's message or "Value must be between %lld and %lld, not %lld.", then "Error
// parsing an integer value for %s. String value is \"%s\".". min > max asserts.
int64_t get_int(const char *key, int64_t min, int64_t max);

// Adds `subscriber` (once) and calls its `changed()` at once, under the subscribers
// mutex. Unsubscribing an absent subscriber does nothing.
void subscribe(Subscriber *subscriber);
void unsubscribe(Subscriber *subscriber);

// Pushes `node` (static storage) at the front of the documentation list with
// `printer`; returns it. Needs no store.
DocumentationNode *register_documentation(DocumentationNode *node, DocumentationPrinter printer);
// Unlinks `node`; one not in the list asserts "Couldn't find this doco struct in
// central list.".
void unregister_documentation(DocumentationNode *node);
// Each section in list order (most recently registered first), "\n\n" between them;
// without sections "This build of %s does not have any kvparams documented.\n" with
// the program name.
void print_documentation(o_stream_t *stream);

}  // namespace kvparam
}  // namespace tl

// ---- Plain-call entry points ----------------------------------------------------

// Start-up stage 7 and its end.
tl::kvparam::Store *tl_kvparam_initialise();
void tl_kvparam_finalise();
// NULL on success, else the error stack of `tl::kvparam::load` (the caller owns it).
[[nodiscard]] errstack_t *tl_kvparam_load(const char *path);
// A new rope (caller destroys it) with the value, or NULL when the lookup failed (the
// error is dropped).
rope_t *tl_kvparam_get(const char *key);
void tl_kvparam_print_documentation(o_stream_t *stream);
