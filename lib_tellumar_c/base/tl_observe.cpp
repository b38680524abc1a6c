/*
 * Holds a list of described text values that can be set directly or produced by registered
 * functions. A function belongs to a context, which must be attached before the function is
 * registered; a refresh runs the functions context by context and stores their results. Two
 * objects can be linked so that refreshing one also refreshes the other and copies its values.
 * Public calls cut the description to size, take the object's lock and hand over to helpers that
 * expect it held. The `attached` counter follows the number of contexts, and destroying an object
 * waits until it reaches zero.
 */
#include "base/tl_observe.h"

#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "containers/array.h"
#include "engine/sq_wrapper.h"
#include "files/o_stream.h"
#include "memory/mem_thin.h"
#include "text/tl_string.h"
#include "threads/mutex_variable.h"

static constexpr const char *AS_MODULE = "tl_observe";

namespace {

// One registered function. The description is stored already cut, and the hint is the position in
// the value list where the search for its value starts.
struct function_entry_t {
    char description[TL_OBSERVE_DESCRIPTION_MAX + 1];
    uint32_t hint;
    tl_observe_function_t function;
};

// The functions array belongs to this entry and must be destroyed whenever the entry is dropped;
// the context itself is only pointed to.
struct context_entry_t {
    void *context;
    array_t *functions;  // of function_entry_t, in registration order
};

constexpr int NOT_FOUND = -1;

// `text` cut to `maximum` characters into `buffer` (maximum + 1 bytes).
void copy_cut(char *buffer, const char *text, uwide maximum) {
    // A null text counts as empty, and the length test below then keeps it away from memcpy.
    uwide length = text == nullptr ? 0 : std::strlen(text);
    if (length > maximum)
        length = maximum;
    if (length > 0)
        std::memcpy(buffer, text, length);
    // The index can be `maximum` itself, which is why the buffer needs one byte more than that.
    buffer[length] = '\0';
}

tl_observe_value_t *value_at(const tl_observe_t *observe, uwide i) {
    return static_cast<tl_observe_value_t *>(array_get(observe->values, i));
}

context_entry_t *context_at(const tl_observe_t *observe, uwide i) {
    return static_cast<context_entry_t *>(array_get(observe->contexts, i));
}

// The first exact match searched from `hint` around the valid entries; NOT_FOUND
// also for a hint at or above the count.
int find_value(const tl_observe_t *observe, const char *description, uint32_t hint) {
    uint32_t count = observe->value_count;
    if (hint >= count)
        return NOT_FOUND;
    for (uint32_t k = 0; k < count; ++k) {
        // Wraps past the end, so a good hint hits at once and a stale one still finds the entry.
        // With 5 entries and hint 3 the order is 3, 4, 0, 1, 2.
        uint32_t i = (hint + k) % count;
        if (std::strcmp(value_at(observe, i)->description, description) == 0)
            return static_cast<int>(i);
    }
    return NOT_FOUND;
}

// Stores under the lock; the description is already cut.
void store_value(tl_observe_t *observe, const char *description, const char *value, uint32_t hint) {
    // Overwrites the entry found or appends a new one. A hint at or above the count makes it
    // append without a search.
    int found = find_value(observe, description, hint);
    tl_observe_value_t *entry;
    if (found != NOT_FOUND) {
        entry = value_at(observe, static_cast<uwide>(found));
    } else {
        // The array's length is the number of slots and value_count the number in use, so the
        // array grows only when no spare slot is left.
        if (observe->value_count >= array_get_length(observe->values))
            array_resize(observe->values, observe->value_count + 1);
        // Looked up after the resize, so that the pointer refers to the array's present storage.
        entry = value_at(observe, observe->value_count);
        copy_cut(entry->description, description, TL_OBSERVE_DESCRIPTION_MAX);
        ++observe->value_count;
    }
    copy_cut(entry->value, value, TL_OBSERVE_VALUE_MAX);
}

int find_context(const tl_observe_t *observe, const void *context) {
    uwide count = array_get_length(observe->contexts);
    for (uwide i = 0; i < count; ++i)
        if (context_at(observe, i)->context == context)
            return static_cast<int>(i);
    return NOT_FOUND;
}

void attach_locked(tl_observe_t *observe, void *context) {
    // Attaching twice has no effect, so the counter goes up once for each context and one detach
    // undoes it.
    if (find_context(observe, context) != NOT_FOUND)
        return;
    // The entry is appended by content, so the contexts array takes over the new functions array.
    context_entry_t entry{context, array_create(sizeof(function_entry_t))};
    array_append(observe->contexts, &entry);
    mutex_variable_increment(observe->attached);
}

void detach_locked(tl_observe_t *observe, void *context) {
    int found = find_context(observe, context);
    if (found == NOT_FOUND)
        return;
    // Destroyed before the entry is removed, as the entry holds the pointer to it. Values already
    // stored by these functions stay in the list.
    array_destroy(context_at(observe, static_cast<uwide>(found))->functions);
    array_remove(observe->contexts, static_cast<uwide>(found));
    mutex_variable_decrement(observe->attached);
}

// True when some context registered a function under `description`, ignoring case.
bool function_exists(const tl_observe_t *observe, const char *description) {
    uwide contexts = array_get_length(observe->contexts);
    for (uwide c = 0; c < contexts; ++c) {
        array_t *functions = context_at(observe, c)->functions;
        uwide count = array_get_length(functions);
        for (uwide f = 0; f < count; ++f) {
            auto *entry = static_cast<function_entry_t *>(array_get(functions, f));
            // Looks through all contexts, so a description has one function in the whole object,
            // and "Load" and "load" clash.
            if (tl_string_equal(entry->description, description, TL_CASE_INSENSITIVE))
                return true;
        }
    }
    return false;
}

errstack_t *remove_locked(tl_observe_t *observe, const char *description, uint32_t hint) {
    int found = NOT_FOUND;
    uint32_t count = observe->value_count;
    // The hint is only a shortcut for an exact match. A wrong or too large one leads to a search
    // from the start that ignores case.
    if (hint < count && std::strcmp(value_at(observe, hint)->description, description) == 0) {
        found = static_cast<int>(hint);
    } else {
        for (uint32_t i = 0; i < count && found == NOT_FOUND; ++i)
            if (tl_string_equal(value_at(observe, i)->description, description, TL_CASE_INSENSITIVE))
                found = static_cast<int>(i);
    }
    if (found == NOT_FOUND)
        return es_create(-1, "tl_observe_remove: Description \"%s\" could not be found", description);
    auto at = static_cast<uwide>(found);
    // Closes the gap and keeps the order. Removing index 1 of 4 moves 4 - 1 - 1 = 2 entries down,
    // after which slot 3 is zeroed and the count is 3.
    if (at + 1 < count)
        std::memmove(value_at(observe, at), value_at(observe, at + 1), (count - at - 1) * sizeof(tl_observe_value_t));
    std::memset(value_at(observe, count - 1), 0, sizeof(tl_observe_value_t));
    --observe->value_count;
    return nullptr;
}

// Reads the magic words through an untyped pointer, so the memory must reach as far as a
// tl_observe_t. It is asked only about contexts registered under the link's description.
bool is_observe(const void *context) {
    const auto *candidate = static_cast<const tl_observe_t *>(context);
    return candidate != nullptr && candidate->magic1 == TL_OBSERVE_MAGIC1 && candidate->magic2 == TL_OBSERVE_MAGIC2;
}

// Declared ahead because pull and refresh_locked call each other: an observed object may itself
// observe another one.
errstack_t *refresh_locked(tl_observe_t *observe);

// Refreshes the observed object `source` and copies its values into `observe`. Lock
// order: the observer's lock is held, the observed object's is taken here.
errstack_t *pull(tl_observe_t *observe, tl_observe_t *source) {
    tl_observe_check(source, TL_CHECK_MEDIUM);
    tl_mutex_lock(&source->lock);
    // The source is refreshed first, so its current values are copied. If that fails nothing is
    // copied, but the lock is still released before the error goes back.
    errstack_t *error = refresh_locked(source);
    if (error == nullptr) {
        for (uint32_t i = 0; i < source->value_count; ++i) {
            const tl_observe_value_t *entry = value_at(source, i);
            store_value(observe, entry->description, entry->value, i);
        }
    }
    tl_mutex_unlock(&source->lock);
    return error;
}

errstack_t *refresh_locked(tl_observe_t *observe) {
    char buffer[TL_OBSERVE_VALUE_SIZE];
    std::memset(buffer, 0, sizeof buffer);
    uwide contexts = array_get_length(observe->contexts);
    for (uwide c = 0; c < contexts; ++c) {
        context_entry_t *context = context_at(observe, c);
        uwide count = array_get_length(context->functions);
        for (uwide f = 0; f < count; ++f) {
            auto *entry = static_cast<function_entry_t *>(array_get(context->functions, f));
            // Runs with the object's lock held. The first error ends the refresh, and values
            // stored before it stay updated.
            errstack_t *error = entry->function(context->context, buffer);
            if (error != nullptr)
                return error;
            // Ends the text at the last allowed character, even if the function filled the buffer
            // without a terminator.
            buffer[TL_OBSERVE_VALUE_MAX] = '\0';
            store_value(observe, entry->description, buffer, entry->hint);
            // The link's description marks a context that may be another observed object; the
            // magic words confirm it before its values are pulled in.
            if (tl_string_equal(entry->description, TL_OBSERVE_ATTACHED, TL_CASE_INSENSITIVE) &&
                is_observe(context->context)) {
                error = pull(observe, static_cast<tl_observe_t *>(context->context));
                if (error != nullptr)
                    return error;
            }
        }
    }
    return nullptr;
}

// Removes one function of one context, and on request its value too. The same hint serves both
// lists: first as an index among the context's functions, then as one among the values.
errstack_t *deregister_locked(tl_observe_t *observe, void *context, const char *description, bool remove_value,
                              uint32_t hint) {
    int found_context = find_context(observe, context);
    if (found_context == NOT_FOUND)
        return es_create(-1, "tl_observe: Cannot deregister observation, Attempted to deregister with a context "
                             "that has not been attached.");
    array_t *functions = context_at(observe, static_cast<uwide>(found_context))->functions;
    uwide count = array_get_length(functions);
    int found = NOT_FOUND;
    if (hint < count && std::strcmp(static_cast<function_entry_t *>(array_get(functions, hint))->description,
                                    description) == 0) {
        found = static_cast<int>(hint);
    } else {
        for (uwide f = 0; f < count && found == NOT_FOUND; ++f)
            if (tl_string_equal(static_cast<function_entry_t *>(array_get(functions, f))->description, description,
                                TL_CASE_INSENSITIVE))
                found = static_cast<int>(f);
    }
    if (found == NOT_FOUND)
        return es_create(-1, "tl_observe_deregister: Description \"%s\" could not be found", description);
    array_remove(functions, static_cast<uwide>(found));
    // The function is already removed at this point, so an error here means only that no value was
    // found under the description.
    return remove_value ? remove_locked(observe, description, hint) : nullptr;
}

// RAII hold of an object's lock.
class Hold {
public:
    explicit Hold(tl_observe_t *observe) : observe_(observe) {
        // Checked before locking, because the lock is part of the object being checked.
        tl_observe_check(observe, TL_CHECK_MEDIUM);
        tl_mutex_lock(&observe_->lock);
    }
    ~Hold() { tl_mutex_unlock(&observe_->lock); }
    Hold(const Hold &) = delete;
    Hold &operator=(const Hold &) = delete;

private:
    tl_observe_t *observe_;
};

}  // namespace

errstack_t *tl_observe_create(tl_observe_t **observe) {
    TL_ASSERT(observe != nullptr, "Output pointer is NULL.");
    *observe = nullptr;
    mutex_variable_t *attached = nullptr;
    // Created first because it is the one step that can return an error; at this point there is
    // nothing else to undo, and the output is already null.
    errstack_t *error = sq_wrap_mutex_variable_create_internal(nullptr, 0, "observe attached variable", &attached);
    if (error != nullptr)
        return error;
    auto *object = static_cast<tl_observe_t *>(mem_alloc(sizeof(tl_observe_t)));
    object->magic1 = TL_OBSERVE_MAGIC1;
    tl_mutex_init(&object->lock, "observe lock mutex", TL_MUTEX_RANK_NONE);
    object->attached = attached;
    object->value_count = 0;
    // Reserves slots ahead of use; value_count at 0 marks them all as free.
    object->values = array_create_length(sizeof(tl_observe_value_t), TL_OBSERVE_INITIAL_VALUES);
    object->contexts = array_create(sizeof(context_entry_t));
    object->magic2 = TL_OBSERVE_MAGIC2;
    *observe = object;
    return nullptr;
}

void tl_observe_destroy(tl_observe_t *observe) {
    tl_observe_check(observe, TL_CHECK_MEDIUM);
    // Blocks until the contexts are detached or cleared. It must not hold the lock meanwhile,
    // since detaching needs it.
    mutex_variable_wait_equal(observe->attached, 0);
    // The detach that brought the counter to zero may still hold the lock; taking it here waits
    // for that call to finish with the object.
    tl_mutex_lock(&observe->lock);
    uwide contexts = array_get_length(observe->contexts);
    for (uwide c = 0; c < contexts; ++c)
        array_destroy(context_at(observe, c)->functions);
    array_destroy(observe->contexts);
    array_destroy(observe->values);
    observe->magic1 = TL_OBSERVE_DEAD1;
    observe->magic2 = TL_OBSERVE_DEAD2;
    tl_mutex_unlock(&observe->lock);
    tl_mutex_deinit(&observe->lock);
    mutex_variable_destroy(observe->attached);
    mem_free(observe);
}

void tl_observe_check(const tl_observe_t *observe, uint32_t strength) {
    if (observe == nullptr)
        TL_FAIL("tl_observe_check: Observe is NULL.");
    else if (observe->magic1 != TL_OBSERVE_MAGIC1)
        TL_FAIL("tl_observe_check: Observe MAG1.");
    else if (observe->magic2 != TL_OBSERVE_MAGIC2)
        TL_FAIL("tl_observe_check: Observe MAG2.");
    else if (strength == TL_CHECK_FULL && observe->value_count > array_get_length(observe->values))
        TL_FAIL("tl_observe_check: Too many elements in data array.");
}

void tl_observe_attach_context(tl_observe_t *observe, void *context) {
    Hold hold(observe);
    attach_locked(observe, context);
}

void tl_observe_detach_context(tl_observe_t *observe, void *context) {
    Hold hold(observe);
    detach_locked(observe, context);
}

errstack_t *tl_observe(tl_observe_t *observe, tl_observe_function_t function, void *context,
                       const char *description, uint32_t hint) {
    TL_ASSERT(function != nullptr, "tl_observe: Observation function is NULL.");
    TL_ASSERT(description != nullptr, "tl_observe: Description is NULL.");
    char cut[TL_OBSERVE_DESCRIPTION_MAX + 1];
    // Cut before the duplicate test, so two long descriptions that differ only beyond the limit
    // count as the same.
    copy_cut(cut, description, TL_OBSERVE_DESCRIPTION_MAX);
    Hold hold(observe);
    int found = find_context(observe, context);
    if (found == NOT_FOUND)
        return es_create(-1, "tl_observe: Cannot register observation, Attempted to register with a context that "
                             "has not been attached.");
    if (function_exists(observe, cut))
        return es_create(-1, "tl_observe: Cannot register observation function, Description \"%s\" already exists "
                             "in this observe object", cut);
    char buffer[TL_OBSERVE_VALUE_SIZE];
    std::memset(buffer, 0, sizeof buffer);
    // Called once before it is registered: a failing function is not added, and a working one has
    // a value before the first refresh.
    errstack_t *error = function(context, buffer);
    if (error != nullptr)
        return error;
    buffer[TL_OBSERVE_VALUE_MAX] = '\0';
    store_value(observe, cut, buffer, hint);
    function_entry_t entry{};
    // Both buffers are TL_OBSERVE_DESCRIPTION_MAX + 1 bytes, so the terminator is copied too.
    std::memcpy(entry.description, cut, sizeof cut);
    entry.hint = hint;
    entry.function = function;
    array_append(context_at(observe, static_cast<uwide>(found))->functions, &entry);
    return nullptr;
}

// With remove_value false the last value stays in the list, but this function no longer updates
// it.
errstack_t *tl_observe_deregister(tl_observe_t *observe, void *context, const char *description, bool remove_value,
                                  uint32_t hint) {
    TL_ASSERT(description != nullptr, "tl_observe_deregister: Description is NULL.");
    char cut[TL_OBSERVE_DESCRIPTION_MAX + 1];
    copy_cut(cut, description, TL_OBSERVE_DESCRIPTION_MAX);
    Hold hold(observe);
    return deregister_locked(observe, context, cut, remove_value, hint);
}

// Needs no context or function. A refresh leaves the value alone unless a function or a linked
// object supplies the same description; a null value is stored as empty text.
void tl_observe_set_value(tl_observe_t *observe, const char *description, const char *value, uint32_t hint) {
    TL_ASSERT(description != nullptr, "tl_observe_set_value: Description is NULL.");
    char cut[TL_OBSERVE_DESCRIPTION_MAX + 1];
    copy_cut(cut, description, TL_OBSERVE_DESCRIPTION_MAX);
    Hold hold(observe);
    store_value(observe, cut, value, hint);
}

errstack_t *tl_observe_remove(tl_observe_t *observe, const char *description, uint32_t hint) {
    TL_ASSERT(description != nullptr, "tl_observe_remove: Description is NULL.");
    char cut[TL_OBSERVE_DESCRIPTION_MAX + 1];
    copy_cut(cut, description, TL_OBSERVE_DESCRIPTION_MAX);
    Hold hold(observe);
    return remove_locked(observe, cut, hint);
}

errstack_t *tl_observe_refresh(tl_observe_t *observe) {
    Hold hold(observe);
    return refresh_locked(observe);
}

uint32_t tl_observe_count(tl_observe_t *observe) {
    Hold hold(observe);
    return observe->value_count;
}

// Copies the whole entry out under the lock, so the caller holds no pointer into the list. A
// failed search is not an error: the entry carries the description asked for and the unavailable
// text.
void tl_observe_get_value(tl_observe_t *observe, const char *description, uint32_t hint, tl_observe_value_t *entry) {
    TL_ASSERT(description != nullptr && entry != nullptr, "tl_observe_get_value: NULL argument.");
    char cut[TL_OBSERVE_DESCRIPTION_MAX + 1];
    copy_cut(cut, description, TL_OBSERVE_DESCRIPTION_MAX);
    Hold hold(observe);
    int found = find_value(observe, cut, hint);
    if (found != NOT_FOUND) {
        *entry = *value_at(observe, static_cast<uwide>(found));
        return;
    }
    std::memset(entry, 0, sizeof *entry);
    copy_cut(entry->description, cut, TL_OBSERVE_DESCRIPTION_MAX);
    copy_cut(entry->value, TL_OBSERVE_UNAVAILABLE, TL_OBSERVE_VALUE_MAX);
}

void tl_observe_get_values(tl_observe_t *observe, array_t *values) {
    TL_ASSERT(values != nullptr, "tl_observe_get_values: Array is NULL.");
    // Entries are copied as raw elements, so the caller's array must have the same element size.
    TL_ASSERT(array_element_size(values) == sizeof(tl_observe_value_t),
              "tl_observe_get_values: Wrong element size.");
    Hold hold(observe);
    array_clear(values);
    // Takes only the slots in use, not the spare ones behind them.
    if (observe->value_count > 0)
        array_append_many(values, value_at(observe, 0), observe->value_count);
}

// Prints the values as last stored, without a refresh. The lock is held throughout, so the lines
// belong to one state.
void tl_observe_print(tl_observe_t *observe, o_stream_t *stream) {
    Hold hold(observe);
    for (uint32_t i = 0; i < observe->value_count; ++i)
        o_stream_printf(stream, "%s = %s\n", value_at(observe, i)->description, value_at(observe, i)->value);
}

void tl_observe_log(tl_observe_t *observe, log_t *log, log_level level) {
    Hold hold(observe);
    for (uint32_t i = 0; i < observe->value_count; ++i)
        log_printf(log, level, "tl_observe", "", __LINE__, "%s = %s", value_at(observe, i)->description,
                   value_at(observe, i)->value);
}

void tl_observe_clear(tl_observe_t *observe) {
    Hold hold(observe);
    // Clears the used slots but keeps the array's length, so they can be filled again without
    // growing.
    std::memset(array_data(observe->values), 0, observe->value_count * sizeof(tl_observe_value_t));
    observe->value_count = 0;
    uwide contexts = array_get_length(observe->contexts);
    for (uwide c = 0; c < contexts; ++c)
        array_destroy(context_at(observe, c)->functions);
    array_clear(observe->contexts);
    // Uses the count taken before the array was cleared. Subtracting it keeps the counter in step
    // and can let a waiting destroy go on.
    mutex_variable_subtract(observe->attached, contexts);
}

// Makes `b` the observer of `a`: refreshing `b` then refreshes `a` and copies its values. Each
// object becomes a context of the other, so neither can be destroyed while the link stands.
errstack_t *tl_observe_attach(tl_observe_t *a, tl_observe_t *b) {
    tl_observe_check(a, TL_CHECK_MEDIUM);
    tl_observe_check(b, TL_CHECK_MEDIUM);
    {
        // An observer already linked keeps its link: undoing this attempt must not
        // take the contexts of the link it has.
        Hold hold(b);
        if (function_exists(b, TL_OBSERVE_ATTACHED)) {
            errstack_t *error = es_create(-1,
                                          "tl_observe: Cannot register observation function, Description \"%s\" "
                                          "already exists in this observe object",
                                          TL_OBSERVE_ATTACHED);
            es_push(error, "Observe objects may only be observed by one observer");
            return error;
        }
    }
    // The context must be attached before tl_observe accepts a function for it. These calls lock
    // one object at a time, so neither lock is held while waiting for the other.
    tl_observe_attach_context(b, a);
    tl_observe_attach_context(a, b);
    errstack_t *error = tl_observe(b, tl_observe_attached_function, a, TL_OBSERVE_ATTACHED, 0);
    if (error != nullptr) {
        es_push(error, "Observe objects may only be observed by one observer");
        // The failed attempt takes back both contexts; otherwise each object's counter would keep
        // its destroy waiting.
        tl_observe_detach_context(b, a);
        tl_observe_detach_context(a, b);
    }
    return error;
}

errstack_t *tl_observe_detach(tl_observe_t *a, tl_observe_t *b) {
    tl_observe_check(a, TL_CHECK_MEDIUM);
    tl_observe_check(b, TL_CHECK_MEDIUM);
    {
        Hold hold(a);
        // Without a link there is nothing to undo, so detaching again succeeds and changes
        // nothing.
        if (find_context(a, b) == NOT_FOUND)
            return nullptr;
    }
    // Comes before the contexts go, because deregistering looks the context up. Only the link's
    // own value is removed; values copied from `a` stay in `b`.
    errstack_t *error = tl_observe_deregister(b, a, TL_OBSERVE_ATTACHED, true, 0);
    // Both contexts are detached even if the deregistration failed, and its error is still
    // returned.
    tl_observe_detach_context(b, a);
    tl_observe_detach_context(a, b);
    return error;
}

errstack_t *tl_observe_attached_function(void *context, char *buffer) {
    (void)context;
    // The value of the link is its own description. The entry mainly serves as the mark that
    // refresh_locked looks for.
    copy_cut(buffer, TL_OBSERVE_ATTACHED, TL_OBSERVE_VALUE_MAX);
    return nullptr;
}
