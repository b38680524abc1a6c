/*
 * Keeps a fixed table of object types and uses it to put names to memory blocks. Rows are filled
 * in registration order, and one linear search by magic word serves registration, queries and
 * dumps alike. A dump walks the live blocks and appends a description of each to the caller's
 * text.
 */
#include "base/objtable.h"

#include <cstdio>
#include <cstring>

#include "base/assertion.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "objtable";

namespace {

struct ot_row_t {
    uint32_t magic;
    const char *name;
    ot_dump_t dump;
};

ot_row_t g_rows[OT_MAX_TYPES];
uwide g_count = 0;
uwide g_duplicates = 0;

const ot_row_t *find(uint32_t magic) {
    for (uwide i = 0; i < g_count; ++i)
        if (g_rows[i].magic == magic)
            return &g_rows[i];
    return nullptr;
}

}  // namespace

void ot_add(uint32_t magic, const char *name, ot_dump_t dump) {
    // The search comes before the capacity check, so a repeated magic counts as a duplicate even
    // in a full table. The first row keeps its name and dump routine.
    if (find(magic) != nullptr) {
        ++g_duplicates;
        return;
    }
    if (g_count >= OT_MAX_TYPES) {
        TL_FAIL("ot_add: Object table is full.");
        return;
    }
    g_rows[g_count++] = {magic, name, dump};
}

bool ot_is_registered(uint32_t magic) { return find(magic) != nullptr; }

bool ot_get_entry(uwide index, uint32_t *magic, char *name, size_t size) {
    if (index >= g_count)
        return false;
    const ot_row_t &row = g_rows[index];
    if (magic != nullptr)
        *magic = row.magic;
    if (name != nullptr && size != 0)
        snprintf(name, size, "%s", row.name != nullptr ? row.name : "[NULL]");
    return true;
}

uwide ot_chk() {
    TL_ASSERT(g_count < OT_MAX_TYPES, "ot_chk: Overfull.");
    return g_count;
}

bool ot_is_empty() { return ot_chk() == 0; }

uwide ot_duplicate_count() { return g_duplicates; }

void ot_clear() {
    // Rows from g_count up are still zero, because ot_add writes only at g_count.
    memset(g_rows, 0, sizeof(ot_row_t) * g_count);
    g_count = 0;
    g_duplicates = 0;
}

void ot_dmp_block(const void *block, char *text) {
    uint32_t first;
    memcpy(&first, block, sizeof first);
    const ot_row_t *row = find(first);
    if (row == nullptr) {
        // Reached only when the first word matches no row, so a match at byte 0 wins.
        uint32_t at8;
        memcpy(&at8, static_cast<const char *>(block) + 8, sizeof at8);
        row = find(at8);
    }
    if (row == nullptr) {
        as_append_printf(text, "ot_dmp: Unknown object: Block[0..3]=%u\n", first);
        return;
    }
    as_append_printf(text, "%s\n", row->name != nullptr ? row->name : "[NULL]");
    // The routine gets the start of the block even when the match was at byte 8.
    if (row->dump != nullptr)
        row->dump(block, text);
}

void ot_dmp(mem_bank_t *bank, char *text) {
    (void)bank;  // every bank's blocks come from the same walk
    for (void *block = mem_first_block(); block != nullptr; block = mem_next_block(block))
        ot_dmp_block(block, text);
}
