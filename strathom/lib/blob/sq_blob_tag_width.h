// The width check of a BLOB tag against a store: the tag object (engine/sq_blob_tag)
// takes any length up to 32 bytes; this ties it to the store's tag width (the hash
// width for hashed tags, 16 bytes for sequence tags). Pure; any thread.
#pragma once

#include "engine/sq_blob_tag.h"

struct errstack_t;
struct sq_settings;

// NULL when the tag is `sq_settings_get_tag_width` bytes long; otherwise error 10000
// (the caller's) "The tag argument is not the correct length.\nExpecting %llu
// characters, got %llu." and "The tag argument contained an error.".
[[nodiscard]] errstack_t *sq_blob_tag_check_width(const sq_blob_tag_t *tag, const sq_settings *settings);
