// Memory bank set-up: creates the single bank "Base" that all memory comes from,
// keeps a reserve block that is released when memory is finally exhausted so that
// the fatal report can still be made, lets the program reclaim memory when a request
// fails, and reports a bank that still holds memory at termination.
//
// Initialise and finalise run on one thread, before and after all other library
// code. The setters run during start-up, when the store registry starts or stops, or
// when the server sets its limit. Unless said otherwise, every operation asserts
// "Usebanks package is not initialized." when the package is not initialised.
#pragma once

#include <cstdint>

#include "memory/mem_thin.h"

// Frees what it can and answers true to retry the failed request.
typedef bool (*usebanks_reclaim_function_t)();
// Called once when a request fails for good; the report it makes usually ends the process.
typedef void (*usebanks_out_of_memory_function_t)();

// Records the reserve size and the limit, creates "Base" with its reserve block and
// emergency function, applies the limit and starts the huge-page state. False (and
// nothing kept) when the bank or the huge-page state cannot be created. Asserts
// "This package is already initialised." when it is. Start-up passes (0, UINT64_MAX).
bool usebanks_initialise(uint64_t reserve_size, uint64_t memory_limit);

// Ends the huge-page state, frees the reserve, writes the leak report of the default
// bank and finalises the bank. Blocks still live must not be used afterwards.
void usebanks_finalise();

// False (no assertion) when the package is not initialised.
bool usebanks_is_initialised();

// Records the process memory limit and applies it to the allocator.
void usebanks_set_memory_limit(uint64_t bytes);
// The allocator's limit; asserts "Memory limit mismatch between usebanks and mem_thin."
// when it was changed behind the package's back.
uint64_t usebanks_get_memory_limit();

// Nothing when `bytes` is the current size (true). Otherwise frees the reserve and
// takes a new one of that size; false when that could not be taken. A size of 0
// holds no reserve block.
bool usebanks_set_reserve_size(uint64_t bytes);
// Takes the reserve from the default bank without recovery; true on success. Asserts
// "Not init." when not initialised, "Reserve block is present." when one is held.
bool usebanks_reserve_allocate();
// Frees the reserve block if one is held. Safe from several threads at once.
void usebanks_reserve_free();
// True when no reserve block is held.
bool usebanks_reserve_released();

// Installs the reclaim function (NULL removes it) / the out-of-memory function
// (NULL: exhaustion asserts "Out of memory." without a report).
void usebanks_set_reclaim_function(usebanks_reclaim_function_t function);
void usebanks_set_out_of_memory_function(usebanks_out_of_memory_function_t function);

// Byte counter of the default bank.
uint64_t usebanks_bytes_allocated();
// Request size and bank status recorded by the last failure (0 and MEM_STATUS_OK
// until a request failed).
uint64_t usebanks_last_request_size();
uint32_t usebanks_last_failure_reason();
void usebanks_check_banks();
// A sentence for the last failure, for error messages; NULL for an unknown status.
const char *usebanks_failure_reason_text();

// Emergency function of "Base": on MEM_REASON_RECLAIM records the failure, reports it
// to the event log and answers the reclaim function's result (false without one); on
// MEM_REASON_EXHAUSTED calls the out-of-memory function and answers false. Asserts
// "Not init!" when not initialised, "Switch defaulted." for another reason.
bool usebanks_default_bank_emergency(uint64_t reason, mem_bank_t *bank, uint64_t size, uint64_t request_size);
// Emergency function of a separate static bank: never reclaims; exhaustion asserts
// "Static heap memory is exhausted!". Installed only when the static bank differs.
bool usebanks_static_bank_emergency(uint64_t reason, mem_bank_t *bank, uint64_t size, uint64_t request_size);
// The default out-of-memory function: frees the reserve, then asserts "Out of memory."
// with the failure reason, the bytes allocated and available and the failed request.
void usebanks_out_of_memory();

// Initialises "Base", makes it the default and static bank, takes the reserve block
// and installs the emergency functions. False (bank finalised again) when the
// reserve cannot be taken. Called by usebanks_initialise.
bool usebanks_base_bank_create();

// When the bank holds memory: appends the object dump of its live blocks to `text`
// (a NUL-terminated buffer of AS_REPORT_SIZE bytes) when `with_dump`, then writes the
// text and the leak notice to the event log under the event-log source name.
// `text` may be NULL without the dump.
void mem_bank_leak_report(mem_bank_t *bank, bool with_dump, char *text);
