// Library lifecycle: start and stop of the base library and the engine, the banner,
// the assertion handler registration, and the exports with fixed answers.
#include <cstring>

#include "base/assertion.h"
#include "base/errstack.h"
#include "base/progparam.h"
#include "base/tellumarlib.h"
#include "dstx2_frame.h"
#include "dstx2_remote.h"
#include "engine/sq_credential.h"
#include "engine/sq_error.h"
#include "log/log.h"
#include "text/rope.h"
#include "engine/sq_misc.h"
#include "engine/sq_param.h"
#include "engine/sq_strathom_registry.h"
#include "memory/mem_huge_pool.h"
#include "memory/usebanks.h"
#include "settings/sq_save.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_text.h"
#include "settings/sq_settings_verify.h"
#include "sq_object_types.h"
#include "files/o_stream.h"
#include "threads/tl_mutex_hold.h"

static constexpr const char *AS_MODULE = "dstx2_library";

namespace {

constexpr uint32_t kHandleTableKind = 0x0D713196;

// Undoes a partial or full start; `stage` says how far the start had come. Refused
// while handles are alive. Clears both flags and hands out an assertion report.
uint32_t finalise_internal(char **text, int stage) {
    // `stage` names the last step reached: 1 means nothing is up yet, 2 the base library runs, 4
    // the engine runs too, 5 the handle table exists. A start that fails at 4 therefore stops the
    // engine and then the base library, while a full stop passes 5 and goes through every block.
    // The blocks run in the reverse order of the start and must stay that way.
    dstx2_api_state_t &state = dstx2_api_state();
    if (stage < 1) return 0;
    int32_t count = state.handle_count.load();
    // This refusal comes before any undo step, so the library keeps running and the stop can be
    // repeated once the handles are gone.
    if (count > 0) {
        dstx2_api_report_error(text, "%s() failed: There are %u allocated DSTX handles.", "finalise_internal",
                               static_cast<unsigned>(count));
        return DSTX2_STATUS_HANDLES_STILL_ALLOCATED;
    }
    if (stage >= 5 && state.handles != nullptr) {
        hash_table_destroy(state.handles);
        state.handles = nullptr;
    }
    if (stage >= 4)
        sq_library_finalise();
    // Stage 3 (object types) ends with the base library.
    if (stage >= 2 && !tellumarlib_finalise()) as_fail(AS_MODULE, "", __LINE__, "Failed to finalize Tellumar C library.");
    uint32_t status = 0;
    // A stored assertion report turns the result into DSTX2_STATUS_INTERNAL_ERROR although the
    // stop has been carried out, so that status does not mean the library still runs. Emptying the
    // first character keeps the next stop from handing out the same report again.
    if (state.assertion_report[0] != '\0') {
        dstx2_api_copy_error_string(text, state.assertion_report);
        state.assertion_report[0] = '\0';
        status = DSTX2_STATUS_INTERNAL_ERROR;
    } else if (text != nullptr) {
        *text = nullptr;
    }
    state.initialised = 0;
    state.internal_error.store(0);
    return status;
}

// Undo after a failed start: return trace, staged undo without a text, unlock.
uint32_t fail_initialise(uint32_t status, int stage) {
    dstx2_api_trace("dstx2_initialize", false, status);
    (void)finalise_internal(nullptr, stage);
    tl_mutex_unlock(dstx2_api_mutex());
    return status;
}

// The names are assigned after sq_param_fill, which would otherwise overwrite them. The caller
// passes the copy held in the API state, so the block never refers to memory of the program that
// called dstx2_initialize.
void apply_program_parameters(const char *name) {
    progparam_t block;
    sq_param_fill(&block);
    block.program_name = name;
    block.event_source = name;
    progparam_apply(&block);  // the base library keeps only the first block of a process
    progparam_fini(&block);
}

// Fixed buffer that banner_write appends to. `length` excludes the terminator and stays at or
// below `capacity` - 1, so `capacity` must be at least 1.
struct banner_sink_t {
    char *buffer;
    size_t length;
    size_t capacity;
};

// Appends what fits and silently drops the rest, always leaving room for the terminator. With a
// capacity of 8 and 5 characters stored, a write of 4 is cut to 8 - 1 - 5 = 2; the buffer then
// holds 7 characters and every further write copies nothing.
void banner_write(void *context, const void *data, uint64_t length) {
    auto *sink = static_cast<banner_sink_t *>(context);
    size_t n = std::min<size_t>(length, sink->capacity - 1 - sink->length);
    std::memcpy(sink->buffer + sink->length, data, n);
    sink->length += n;
    sink->buffer[sink->length] = '\0';
}

}  // namespace

extern "C" uint32_t dstx2_initialize(const char *program_name, char **message) {
    dstx2_api_state_t &state = dstx2_api_state();
    // The name is cut to the size of the state's buffer, and a NULL name becomes "DSTX_API".
    std::snprintf(state.program_name, sizeof state.program_name, "%s",
                  program_name != nullptr ? program_name : "DSTX_API");
    apply_program_parameters(state.program_name);

    char *check_text = nullptr;
    // The entry check is read the other way round here: 0 means the library already runs, which is
    // the refusal, and the "not initialized" answer is the normal way in. Its text goes to a local
    // pointer so that this expected answer never reaches the caller as an error.
    uint32_t status = dstx2_api_check_entry("dstx2_initialize", &check_text);
    if (status == 0) {
        dstx2_api_report_error(message, "%s() called when API already initialized.", "dstx2_initialize");
        tl_mutex_hold hold(dstx2_api_mutex());
        dstx2_api_trace("dstx2_initialize", false, DSTX2_STATUS_API_ALREADY_INITIALIZED);
        return DSTX2_STATUS_API_ALREADY_INITIALIZED;
    }
    if (status == DSTX2_STATUS_PREVIOUS_INTERNAL_ERROR) {
        // Exactly one side ends up owning the text: the caller if there is a place to put it,
        // otherwise it is freed here.
        if (message != nullptr) *message = check_text;
        else dstx2_free_error_string(check_text);
        tl_mutex_hold hold(dstx2_api_mutex());
        dstx2_api_trace("dstx2_initialize", false, status);
        return status;
    }
    if (check_text != nullptr) dstx2_free_error_string(check_text);

    // Set before the start steps, so that an assertion raised by one of them finds the handler in
    // place.
    as_set_handler(dstx2_api_assert_handler);
    // Held by hand and not through tl_mutex_hold because the failure paths give it up inside
    // fail_initialise. Each return below must go through that function or the unlock at the end,
    // and never through both.
    tl_mutex_lock(dstx2_api_mutex());
    dstx2_api_trace("dstx2_initialize", true, 0);
    sq_misc_set_quiet(false);
    if (!tellumarlib_initialise()) {
        dstx2_api_report_error(message, "%s() failed: %s", "dstx2_initialize", "Failed to initialize Tellumar C library.");
        return fail_initialise(DSTX2_STATUS_INITIALIZATION_FAILURE, 1);
    }
    usebanks_set_memory_limit(UINT64_MAX);  // no limit
    if (!usebanks_set_reserve_size(65536)) as_fail(AS_MODULE, "", __LINE__, "Unable to set reserve memory bank size.");
    // The mapped status is ignored on purpose of a fixed answer: whatever the cause, the caller
    // gets DSTX2_STATUS_INITIALIZATION_FAILURE, with the details in the message.
    if (errstack_t *error = mem_huge_pool_set_size(0)) {
        uint32_t ignored = 0;
        dstx2_api_error_from_stack(error, "dstx2_initialize", &ignored, message);
        return fail_initialise(DSTX2_STATUS_INITIALIZATION_FAILURE, 2);
    }
    sq_object_types_register();
    if (errstack_t *error = sq_library_initialise()) {
        // Code 13 is the one engine error that does not stop the start: it is destroyed and the
        // steps below run as after a success. Any other code ends the start with the status mapped
        // from the error.
        if (es_get_code(error) == 13) {
            es_destroy(error);
        } else {
            // The registry may have started beside a failing filter library: it stops
            // here so that a later start finds it stopped.
            if (sq_strathom_registry_is_started(sq_strathom_registry_get()))
                sq_library_finalise();
            uint32_t mapped = 0;
            dstx2_api_error_from_stack(error, "dstx2_initialize", &mapped, message);
            // Stage 2 and not 4, because the engine has either been stopped just above or its
            // registry never started. Passing 4 would call sq_library_finalise here as well.
            return fail_initialise(mapped, 2);
        }
    }
    // Set before the handle table exists, which is harmless to a failed start because
    // finalise_internal clears the flag again while the mutex is still held.
    state.initialised = 1;
    state.handles = hash_table_create(kHandleTableKind, 32, 8, 8);
    // Stage 4: there is no table to destroy, but the engine and the base library have to be
    // stopped.
    if (state.handles == nullptr) return fail_initialise(DSTX2_STATUS_INITIALIZATION_FAILURE, 4);
    // A successful start leaves a null message, so the caller never reads a leftover pointer.
    if (message != nullptr) *message = nullptr;
    dstx2_api_trace("dstx2_initialize", false, 0);
    tl_mutex_unlock(dstx2_api_mutex());
    return 0;
}

// A library that is not running is refused by the entry check before the mutex is taken. Stage 5
// asks for the complete undo, and the return trace is written while the mutex is still held, also
// when live handles make the stop fail.
extern "C" uint32_t dstx2_finalize(char **message) {
    uint32_t status = dstx2_api_check_entry("dstx2_finalize", message);
    if (status != 0) return status;
    tl_mutex_hold hold(dstx2_api_mutex());
    dstx2_api_trace("dstx2_finalize", true, 0);
    status = finalise_internal(message, 5);
    dstx2_api_trace("dstx2_finalize", false, status);
    return status;
}

// Returns a status and not a truth value: 0 means initialized, anything else is the reason the
// entry check refuses. The text of that refusal is freed since there is no parameter to return it
// in.
extern "C" uint32_t dstx2_is_initialized(void) {
    char *text = nullptr;
    uint32_t status = dstx2_api_check_entry("dstx2_is_initialized", &text);
    if (text != nullptr) dstx2_free_error_string(text);
    return status;
}

// The result points into the API state, so the caller must not free it, and the next call rewrites
// it. Only the "not initialized" status gives the fixed text; after an internal error the banner
// is still produced.
extern "C" const char *dstx2_get_version_string(void) {
    if (dstx2_is_initialized() == DSTX2_STATUS_API_NOT_INITIALIZED) return "API uninitialized";
    dstx2_api_state_t &state = dstx2_api_state();
    tl_mutex_hold hold(dstx2_api_mutex());
    banner_sink_t sink{state.version_text, 0, sizeof state.version_text};
    // Makes the result an empty string if the banner writes nothing.
    state.version_text[0] = '\0';
    o_stream_t *stream = o_stream_create();
    os_att(stream, &sink, banner_write, nullptr);
    sq_misc_write_banner(stream, false);
    // The stream refers to `sink` on this stack frame, so it has to be gone before the function
    // returns.
    o_stream_destroy(stream);
    return state.version_text;
}

// The first registration wins and later ones get DSTX2_STATUS_ALREADY_CALLED. Registering NULL
// leaves the slot open for another call. There is no entry check, so a handler can be registered
// before dstx2_initialize, and finalise_internal leaves it in place.
extern "C" uint32_t dstx2_assert_register_handler(dstx2_assert_handler_t handler, uint64_t user_value,
                                                  uint64_t flags) {
    dstx2_api_state_t &state = dstx2_api_state();
    if (flags != 0) return DSTX2_STATUS_INVALID_ARGUMENT;
    if (state.user_handler != nullptr) return DSTX2_STATUS_ALREADY_CALLED;
    state.user_handler = handler;
    state.user_value = user_value;
    return 0;
}

// A valid `result` is set to 0 even though the call then reports the feature as unsupported; the
// other inputs are not looked at.
extern "C" uint32_t dstx2_selftest(const void *, const void *, const void *, const void *, int32_t *result,
                                   char **message) {
    return dstx2_api_call("dstx2_selftest", message, false, 0, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_parameter("dstx2_selftest", result, "result", message)) return status;
        *result = 0;
        dstx2_api_report_error(message, "%s(): dstx2_selftest() not compiled in.", "dstx2_selftest");
        return DSTX2_STATUS_FEATURE_UNSUPPORTED;
    });
}

extern "C" uint32_t dstx2_get_file_mtime(const char *path, uint64_t *mtime, char **message) {
    return dstx2_api_call("dstx2_get_file_mtime", message, false, 0, 0,
                          [&]() { return dstx2_api_file_mtime(path, mtime, message); });
}

// `settings_file` selects the source of the settings: "" keeps those of sq_settings_create, "_abc"
// loads the predefined settings "abc", and any other text is a file path. A lone "_" has nothing
// after the underscore and is therefore taken as a path. `location` is only checked for NULL.
extern "C" uint32_t dstx2_create(const char *location, const char *settings_file, uint64_t flags,
                                 char **message) {
    static constexpr const char *kName = "dstx2_create";
    return dstx2_api_call(kName, message, true, flags, 0, [&]() -> uint32_t {
        if (uint32_t status = dstx2_api_check_parameter(kName, location, "location", message)) return status;
        if (uint32_t status = dstx2_api_check_parameter(kName, settings_file, "settings_file", message))
            return status;
        sq_settings *settings = sq_settings_create();
        uint32_t status = 0;
        errstack_t *error = nullptr;
        if (settings_file[0] == '_' && settings_file[1] != '\0') {
            if (errstack_t *load = sq_save_predefined_settings(settings_file + 1, settings)) {
                // Used for its message; the mapped status is replaced by
                // DSTX2_STATUS_INVALID_ARGUMENT.
                dstx2_api_error_from_stack(load, kName, &status, message);
                sq_settings_destroy(settings);
                return DSTX2_STATUS_INVALID_ARGUMENT;
            }
        } else if (settings_file[0] != '\0') {
            if (errstack_t *load = sq_settings_load_text_file(settings, settings_file)) {
                dstx2_api_error_from_stack(load, kName, &status, message);
                // A load error that maps to status 0 does not end the call: the settings go on to
                // verification as they are.
                if (status != 0) {
                    sq_settings_destroy(settings);
                    return status;
                }
            }
        }
        uint32_t failed = 0;
        // A verification error takes precedence, so the caller learns about bad settings before
        // hearing that the feature is missing.
        error = sq_settings_verify_all(settings, &failed);
        // Local stores are not built: good settings meet the unsupported-feature answer.
        if (error == nullptr) error = es_create(7, "Strathom feature is not supported.");
        sq_settings_destroy(settings);
        dstx2_api_error_from_stack(error, kName, &status, message);
        return status;
    });
}

namespace {
// Shared answer of the parser exports. `name` is the export's own name, so the message shows the
// function the caller used.
uint32_t parser_unsupported(const char *name, char **message) {
    return dstx2_api_call(name, message, false, 0, 0, [&]() -> uint32_t {
        dstx2_api_report_error(message, "%s() failed: Function is not supported in this build.", name);
        return DSTX2_STATUS_FEATURE_UNSUPPORTED;
    });
}
}  // namespace

extern "C" uint32_t dstx2_parser_create(const void *, const void *, const void *, char **message) {
    return parser_unsupported("dstx2_parser_create", message);
}
extern "C" uint32_t dstx2_parser_destroy(const void *, const void *, char **message) {
    return parser_unsupported("dstx2_parser_destroy", message);
}
extern "C" uint32_t dstx2_parser_parse_data(const void *, const void *, const void *, const void *, const void *,
                                            char **message) {
    return parser_unsupported("dstx2_parser_parse_data", message);
}
extern "C" uint32_t dstx2_parser_get_chunklets(const void *, const void *, const void *, const void *,
                                               uint32_t *chunklet_count, char **message) {
    // The count is cleared only while the library runs, so a caller that ignores the status sees
    // no chunklets; otherwise the variable is left untouched.
    if (chunklet_count != nullptr && dstx2_is_initialized() == 0) *chunklet_count = 0;
    return parser_unsupported("dstx2_parser_get_chunklets", message);
}
extern "C" uint32_t dstx2_parser_chunklets_destroy(const void *, const void *, const void *, char **message) {
    return parser_unsupported("dstx2_parser_chunklets_destroy", message);
}

// Succeeds without reading the list.
extern "C" uint32_t dstx2_failure_set(const char *, char **message) {
    return dstx2_api_call("dstx2_failure_set", message, false, 0, 0, [&]() -> uint32_t {
        if (message != nullptr) *message = nullptr;
        return 0;
    });
}

extern "C" uint32_t dstx2_failure_reset(char **message) {
    return dstx2_api_call("dstx2_failure_reset", message, false, 0, 0, []() -> uint32_t { return 0; });
}

namespace {

// Sets (list) or clears (NULL) the failure points of the server a node names, over
// a connection of its own.
uint32_t failure_remote_internal(const char *node_text, uint32_t timeout_ms, const char *list, char **text) {
    static constexpr const char *kName = "dstx2_failure_remote_internal";
    dstx2_node_t *node = dstx2_node_create();
    // A NULL node is parsed as an empty text, so it is refused by the parser's result and needs no
    // check of its own.
    uint32_t parsed = dstx2_node_parse(node_text != nullptr ? node_text : "", node, nullptr);
    if (parsed != DSTX2_NODE_PARSED) {
        dstx2_node_destroy(node);
        // Text the command-line parser rejects is an invalid argument; text it accepts but that
        // yields no usable node is an invalid network argument.
        return parsed == DSTX2_NODE_BAD_COMMAND_LINE ? DSTX2_STATUS_INVALID_ARGUMENT
                                                     : DSTX2_STATUS_INVALID_NETWORK_ARGUMENT;
    }
    log_t *log = log_create(nullptr, nullptr, nullptr);
    errstack_t *error = dstx2_remote_failure_points(node, timeout_ms, list, log);
    log_destroy(log);
    dstx2_node_destroy(node);
    if (error == nullptr) return 0;
    uint32_t status = 0;
    dstx2_api_error_from_stack(error, kName, &status, text);
    return status;
}

}  // namespace

extern "C" uint32_t dstx2_failure_remote_set(const char *node, uint32_t timeout_ms, const char *failure_list,
                                             char **message) {
    return dstx2_api_call("dstx2_failure_remote_set", message, false, 0, 0, [&]() {
        // NULL becomes an empty list here because failure_remote_internal takes NULL as the order
        // to clear the failure points.
        return failure_remote_internal(node, timeout_ms, failure_list != nullptr ? failure_list : "", message);
    });
}

extern "C" uint32_t dstx2_failure_remote_reset(const char *node, uint32_t timeout_ms, char **message) {
    return dstx2_api_call("dstx2_failure_remote_reset", message, false, 0, 0,
                          [&]() { return failure_remote_internal(node, timeout_ms, nullptr, message); });
}
