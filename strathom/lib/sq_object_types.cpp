/*
 * Supplies the engine's rows for the base library's object-type table, pairing a 32-bit magic word
 * with a readable name. The rows sit in one constant array fixed at compile time. A compile-time
 * check ties its length to the count published in the header, and one function walks it from first
 * row to last, handing each pair to ot_add. Nothing here changes at run time; the state that does
 * is behind ot_add, where the base types must already be registered. Adding a type means a new row
 * here and a higher count in the header.
 */
#include "sq_object_types.h"

#include <cstdint>

#include "base/objtable.h"

namespace {

// One row of the table, filled by brace initialisation in declaration order, magic word first and
// name second. Swapping the two members would stop the rows from compiling, since a string literal
// does not convert to an integer nor a nonzero integer to a pointer. Being a plain aggregate of
// constants, it lets the whole array be constexpr, so the rows exist before any code runs and
// registration does not depend on the order in which static objects are constructed.
struct sq_object_type_t {
    // Braces forbid narrowing, so a constant that needs more than 32 bits, such as 0x1B537D0A7, is
    // a compile error rather than being cut silently to 0xB537D0A7. The compiler does not compare
    // rows with one another, though: a repeated value would build without complaint, so look for
    // it by hand when adding a row.
    uint32_t magic;  // the type's first magic word
    // Points at a string literal, which lives as long as the program, so the pointer given to
    // ot_add stays valid even if the table keeps it instead of copying the text. A name built in a
    // temporary buffer would lose that guarantee. Capitals are not uniform ("Chunklet map" but
    // "cluster chunklets"), so a search by name should ignore case.
    const char *name;
};

// In registration order. No magic word here repeats one of the base library's,
// so registering both tables leaves the duplicate count at 0. None of these types
// takes a dump callback.
constexpr sq_object_type_t ENGINE_TYPES[] = {
    {0xB537D0A7, "strathom"},                                // sq_strathom
    {0xD97D840D, "strathom access lock"},                    // sq_access_lock
    {0xB283FDBD, "strathom access waiter"},                  // sq_access_waiter
    {0xD45BC68B, "strathom access"},                         // sq_access
    {0xE24943FA, "bitmap"},                                  // not the base library's "bitmap"
    {0xD9520F87, "BLOB attributes"},
    {0x85DD0F5E, "BLOB chunklet list"},                      // sq_blob_chunklet_list_t
    {0x0B8D170A, "BLOB chunklet"},                           // sq_blob_chunklet_t
    {0xAF50C5B9, "BLOB B+ tree iterator"},                   // sq_blob_bplus_tree_iterator_t
    {0xB3FF8710, "BLOB B+ tree"},                            // sq_blob_bplus_tree_t
    {0x5ECE90E8, "BLOB B+ tree repair"},                     // sq_blob_bplus_tree_repair_t
    {0x868B1DC5, "BLOB budget"},                             // sq_blob_budget_t
    {0xD462DB23, "BLOB header"},                             // sq_blob_header_t
    {0xF51F5C7E, "BLOB iterator"},                           // sq_blob_iterator_t
    {0xD54EBD59, "BLOB"},
    {0x16652B60, "BLOB map"},
    {0xDE5C74AB, "BLOB order iterator"},
    {0xE4761C9A, "BLOB parser"},
    {0xCE33B766, "BLOB record"},                             // sq_blob_record_t
    {0xFCC0D7AE, "BLOB space"},                              // sq_blob_space_t
    {0xF9F06F7E, "BLOB store"},                              // sq_blob_store_t
    {0xD5247490, "BLOB tag"},                                // sq_blob_tag_t
    {0x83E4CC31, "BLOB tree"},
    {0x75F04ABC, "BLOB tree repair"},                        // sq_blob_tree_repair_t
    {0x5BBCD410, "Chunklet extractor"},                      // sq_chunklet_extractor_t
    {0x2192DD88, "Chunklet filter"},
    {0xD1FDEAF2, "Chunklet hash"},                           // sq_chunklet_hash
    {0xBC68FAFD, "Chunklet map"},                            // sq_chunklet_map_t
    {0x97B32EEE, "Chunklet quarantine"},
    {0x0BC0F16D, "QNP 4 menu reply"},
    {0x69BBFA24, "QNP 4 menu request"},
    {0xCFFC4B22, "QNP"},                                     // no magic word of its own: value chosen here
    {0x9139A600, "QNP 4 chunklet reply"},
    {0xEA2C3574, "QNP 4 chunklet request"},
    {0x4B646985, "QNP 4 chunklet server"},                   // sq_qnp4_chunklet_server_t
    {0x347E0012, "QNP 4 match"},
    {0x0AF730A0, "QNP 4 stitch reply"},
    {0x464BACF5, "QNP 4 stitch request"},
    {0x4BA3D9E4, "QNP 4 store request"},
    {0x50CDD863, "QNP 4 menu server"},                       // sq_qnp4_menu_server_t
    {0x2EA6B14B, "QNP 4 tag reply"},
    {0x257F70DC, "QNP 4 tag request"},
    {0xDD7859AD, "client"},                                  // sq_client_t
    {0xE9620F78, "cluster allocator"},
    {0xC398691A, "cluster chunklets"},                       // sq_cluster_chunklets_t
    {0xB7E85E98, "cluster body"},                            // sq_cluster_body_t
    {0x1111FD12, "cluster body tree"},
    {0x6124A7F2, "cluster body tree path"},
    {0x23DEF381, "Cluster body tree strategy analysis"},
    {0xBA838B43, "Cluster body tree strategy filesystem"},
    {0xB8CC98BD, "cluster cache index"},
    {0xD732BACF, "cluster cache"},
    {0xD1BCF3DE, "cluster context"},                         // sq_cluster_context_t
    {0x10EB39B1, "cluster creator"},
    {0xB96C34F8, "cluster reuse table"},
    {0xD0749EF0, "cluster header index"},
    {0x442C8D68, "cluster header log iterator"},
    {0x77A78EB8, "cluster header log"},
    {0x978B5573, "cluster header"},                          // sq_cluster_header_t
    {0xF91A93D0, "cluster iterator"},
    {0xF51798A7, "cluster"},                                 // sq_cluster_t
    {0xA121A97D, "cluster pool"},
    {0xBF6751AE, "cluster pre-allocator"},
    {0xDFE6C924, "cluster queue entry"},                     // sq_cluster_queue_entry_t
    {0xDA27D539, "cluster queue"},
    {0xDD57FE69, "cluster table iterator"},
    {0xD22F4DB8, "cluster table"},                           // sq_cluster_table_t
    {0x822D442B, "cluster view"},
    {0xA1D1516E, "compact context"},
    {0x17C07385, "compact thread"},
    {0xD2B14ECD, "connection"},
    {0xF74366AC, "credential"},
    {0xB1AC08D3, "cycle buffer"},
    {0xD7790156, "cycle cache"},
    {0x9EA1ED42, "cycle lock"},
    {0x37D4A942, "defer blob stitches"},
    {0xD2B1DB3D, "disk cache cycle"},
    {0xEBC33660, "dump context"},                            // sq_dump_context
    {0xC977C1AE, "filter"},                                  // sq_filter_t
    {0xE289A3EC, "handle"},                                  // sq_handle
    {0xD515AC76, "hybrid cycle"},
    {0xD8F12032, "index cache"},
    {0xD61F0057, "index disk cache buffer"},
    {0xE0B1B806, "index disk cache"},
    {0xD45D5613, "index"},                                   // sq_index_t
    {0xD300AA1A, "index write cache"},                       // sq_index_write_cache_t
    {0xDE4FAD32, "integrity"},
    {0xB950A5D0, "journal"},
    {0x92915F8E, "liberate"},
    {0x231A9CA4, "tag list file"},                           // no magic word of its own: value chosen here
    {0xDE0AF6F7, "master filter"},                           // sq_master_filter
    {0xD2718779, "master journal"},
    {0xEAA10873, "meta data array"},
    {0x741F1F85, "index tree node"},                         // nodes carry no magic word: value chosen here
    {0xBFD0E82A, "pattern chunklet matcher"},
    {0xACD0C294, "query iterator"},
    {0xDADF45CC, "query handle iterator"},
    {0xD2644D1D, "retrieve stream handle"},                  // sq_handle_retrieve_stream
    {0xD57478D0, "store parsed handle"},                     // sq_handle_store_parsed
    {0xE8849DD3, "store stream handle"},                     // sq_handle_store_stream
    {0x69DA7205, "verify references online"},                // RCVOL
    {0xD8C72F2D, "report"},
    {0x04A7C4B6, "replicate parsed"},
    {0xD5C8FCCB, "retrieve parsed"},
    {0xA481E7B5, "retrieve queue"},
    {0xFC9F2369, "retrieve queue entry"},
    {0xD6516DCE, "retrieve queue thread"},
    {0xD348B013, "retrieve stream"},
    {0xBBD6FB06, "retrieve stream request"},
    {0xDC0DCEC4, "server access"},
    {0xC732301A, "server features"},
    {0xE67D40E9, "session handle"},                          // sq_session_handle
    {0xE2266861, "session journal"},                         // sq_session_journal
    {0xD320F02A, "settings"},                                // sq_settings
    {0x80DA6DC7, "setting"},                                 // sq_setting
    {0x664B4441, "settings_array"},                          // sq_settings_array
    {0x05F62496, "source blob"},
    {0xDE7F821A, "statistics"},                              // sq_statistics_t
    {0x45A967BB, "statistics operation"},                    // sq_operation_statistics_t
    {0xE86EDB42, "states"},                                  // sq_states
    {0x096CA406, "stitch master"},
    {0xD47E0012, "parsed store"},                            // sq_parsed_store_t
    {0xD000E012, "stream store"},                            // sq_stream_store_t
    {0x81B94C8A, "stream buffer"},
    {0x95F1FBC7, "upgrade cluster header"},                  // no magic word of its own: value chosen here
    {0xB8D0C1F5, "transaction"},                             // sq_transaction
    {0x0265AC43, "BLOB tag calculator"},
    {0xDFC22BDB, "compact transaction"},
    {0xDFE17E65, "transaction stream"},
    {0xCEC9C654, "transaction tunnel server"},               // no magic word of its own: value chosen here
    {0x4141DA1C, "transaction tunnel client"},               // no magic word of its own: value chosen here
    {0xD16252B1, "transaction write file"},
    {0xFC494333, "index tree"},                              // sq_index_tree_t
    {0x14E38C21, "verify BLOBs"},
    {0x618807AF, "verify cluster"},
    {0x856EDAB1, "verify clusters"},
    {0x2204D856, "verify scrub"},
    {0x2365851B, "verify scrub thread"},
    {0xBD014ABE, "verify thread"},
    {0x6B5DACBD, "work queue"},
    {0x8FE6467C, "work queue entry"},
    {0xAB4A28A2, "work queue thread"},
    {0x8C76CD70, "write file"},
};

// The array is declared without a bound, so its length is the number of rows written, and dividing
// the total size by the size of one row recovers it. With 16-byte rows, as on common 64-bit
// platforms, 2288 / 16 = 143. A row added or dropped without changing SQ_OBJECT_TYPE_COUNT gives
// 144 or 142 and stops the build. Using that constant as the array's bound would defeat the check
// for dropped rows, since they would be filled with a zero magic word and a null name.
static_assert(sizeof ENGINE_TYPES / sizeof ENGINE_TYPES[0] == SQ_OBJECT_TYPE_COUNT);

}  // namespace

// Keeps no record of having run, so a second call would pass all the rows to ot_add again; the
// caller has to see that it runs once. It takes no lock itself and relies on start-up being
// single-threaded.
void sq_object_types_register() {
    // Array order is registration order, so moving a row changes its place in the sequence: the
    // first call passes 0xB537D0A7 with "strathom", the last 0x8C76CD70 with "write file". The
    // null third argument applies to every row; a type that needed a dump callback would need a
    // further member in the row.
    for (const sq_object_type_t &type : ENGINE_TYPES)
        ot_add(type.magic, type.name, nullptr);
}
