#include "base/object_types.h"

#include <cstdint>

#include "base/errstack.h"
#include "base/objtable.h"
#include "text/rope.h"
#include "threads/tl_mutex.h"

namespace {

struct object_type_t {
    uint32_t magic;  // the type's first magic word
    const char *name;
    ot_dump_t dump = nullptr;
};

// In registration order. Names need not be unique ("bitmap" is also an engine
// type); magic words are, across the base and the engine tables. Only "error
// stack", "mutex" and "rope" take a dump callback.
constexpr object_type_t BASE_TYPES[] = {
    {0xB3B8435F, "array"},                   // array_t
    {0x807AA17B, "array2"},                  // array2_t
    {0xC7957EAC, "array file"},              // tl_array_file_t
    {0xEB6B825C, "array file queue"},        // tl_array_file_queue_t
    {0x65700168, "barrier"},                 // no magic word of its own: value chosen here
    {0xE636A664, "tl_bitmap"},               // tl_bitmap_t
    {0xF8FC55B0, "bitmap"},                  // bitmap_t
    {0xA5CFB5EF, "bitmap2"},                 // bitmap2_t
    {0xD0A05B33, "chunklets_array"},         // chunklets_array
    {0xAEBB9453, "chunklets_counter"},       // chunklets_counter
    {0xD1F30905, "chunklets_hash_thread"},   // chunklets_hash_thread
    {0xB6F106D0, "chunklets object"},        // chunklets
    {0x2A769C70, "chunklet span"},           // no magic word of its own: value chosen here
    {0xC5436283, "bplus element"},           // bplustree element record
    {0xBB084953, "bplus iterator"},          // bplustree_iterator_t
    {0xA5321FF1, "bplus node"},              // bplustree node record
    {0xAB1AB2A1, "bplustree"},               // bplustree_t
    {0x2C6783B4, "buffered disk array"},     // tl_buffered_disk_array_t
    {0xABFBFE87, "cache"},                   // tl_cache_t
    {0xA5DFE3FA, "cache iterator"},          // tl_cache_iterator_t
    {0xFCD550E5, "cache_lib"},               // tl_cache_lib_t
    {0xF911C0E2, "cache_lib entry"},         // tl_cache_lib_entry_t
    {0x9A73F871, "cache_lib iterator"},      // tl_cache_lib_iterator_t
    {0xEDA52566, "cache_reference"},         // tl_cache_reference_t
    {0x1923573B, "comline"},                 // comline_t
    {0xAD76E7A6, "compress header"},         // compress_header
    {0xD532E5B3, "condition"},               // condition_t
    {0x1F5F28CD, "client/server"},           // cs_t
    {0x09AB81FE, "diskheap data list"},      // disk heap data-list header, initial
    {0xEA77C90B, "diskheap data sublist"},   // disk heap data-list header, subsequent
    {0x6C5009A2, "disk heap block"},         // disk heap block-span header
    {0xD931FAC6, "disk array"},              // tl_disk_array_t
    {0xA4BB7FFF, "disk array buffer"},       // tl_disk_array_buffer_t
    {0xD699C778, "disk bitmap"},             // tl_disk_bitmap_t
    {0xA6C7526F, "disk heap"},               // tl_disk_heap_t
    {0x7FB4DEE3, "disk heap repair"},        // tl_disk_heap_repair_t
    {0x4F226DAC, "disk heap stats"},         // tl_disk_heap_stats_t
    {0xD703662D, "disk stash"},              // tl_disk_stash_t
    {0x4FC4ED9C, "disk stash overflow"},     // tl_disk_stash_overflow_t
    {0xEF43E963, "dll"},                     // tl_dll_t
    {0x7ED61D3B, "dirpath"},                 // dirpath_t
    {0x00002691, "dirread"},                 // dirread_t (a small number, by design)
    {0xB6D10BDC, "encryption"},              // encrypt_context
    {ES_MAGIC1, "error stack", es_dump},     // errstack_t
    {0xFB8A5D30, "exception"},               // exception context
    {0xBCE321AC, "exception state"},         // per-thread exception state
    {0xD809AF12, "file"},                    // file_t
    {0xC6A15084, "file parallel"},           // tl_file_parallel_t
    {0x575E9E52, "file path"},               // tl_file_path_t
    {0xDBDB7652, "free list"},               // tl_free_list_t
    {0x904571A3, "hash table"},              // hash_table_t
    {0xC6F6C184, "hash thread"},             // hash_thread_t
    {0x35DEDD71, "histogram"},               // no magic word of its own: value chosen here
    {0xFBFF585B, "huge pool"},               // mem_huge_pool_t
    {0x8778666E, "io rope"},                 // no magic word of its own: value chosen here
    {0xEED9C232, "io stat"},                 // iostat_t
    {0xE9B6B060, "i stream"},                // i_stream_t
    {0xC8F5DA28, "key/value store"},         // tl::kvparam::Store
    {0x5FF9816C, "tl_latch"},                // tl_latch_t
    {0x84690F35, "linemac"},                 // linemac_t
    {0xFFD0C5F3, "log"},                     // log_t
    {0x5CE33457, "mem cache"},               // mem_cache_t
    {0xBC1DA946, "mem cache_slab"},          // slab record of a memory cache
    {0x6C88FDCC, "mem direct"},              // no magic word of its own: value chosen here
    {0x59446107, "mem malloc"},              // no magic word of its own: value chosen here
    {0x669691F3, "mem slab"},                // mem_slab_t
    {0x01A92E21, "mem thin"},                // mem_bank_t
    {0x07F101DC, "metrics"},                 // tl::metrics::Registry
    {0x6C876E1B, "mutex array"},             // tl_mutex_array
    {TL_MUTEX_MAGIC1, "mutex", tl_mutex_print_name},
    {0x8CA23BB4, "mutex order"},             // no magic word of its own: value chosen here
    {0xE29881BF, "mutex pool"},              // mutex_pool_t
    {0xF5DD92C7, "mutex shared"},            // mutex_shared_t
    {0xC04122AF, "mutex space"},             // mutex_space_t
    {0xAC35CFB1, "mutex variable"},          // mutex_variable_t
    {0x54A9C21F, "object pool"},             // object_pool_t
    {0x9ACC1095, "observe"},                 // tl_observe_t
    {0x94E687D5, "options"},                 // no magic word of its own: value chosen here
    {0x704DD72D, "o stream"},                // o_stream_t
    {0xD74D28C0, "param"},                   // progparam_t
    {0xB2471FC2, "chunklet_parser"},         // chunklet_parser
    {0xE2C5AD1F, "parse_name_value"},        // parse_name_value_t
    {0x956F1A43, "tellumar progress"},       // tl_progress_t
    {0xC4C9546A, "queue"},                   // tl_queue_t
    {0xBAB4386B, "range list"},              // tl_range_list_t
    {0xB89AA35B, "regexp"},                  // tl_regexp_t
    {0xD4F0CF84, "read thread"},             // read_thread_t
    {0x187404AA, "random"},                  // tl_random_t
    {ROPE_MAGIC1, "rope", rope_dump},
    {0x6BE9A46D, "quarantine"},              // tl_quarantine_t
    {0xE9DE13D7, "quarantine event"},        // tl_quarantine_event_t
    {0xBA331DC5, "seer"},                    // tl::Seer
    {0x0C012EA2, "scalable counter"},        // per-thread entry counter
    {0xDDA63DE9, "scanner"},                 // tl_scanner_t
    {0xE58EE820, "secure socket"},           // tl_secure_socket_state_t
    {0x414D7C40, "security credentials"},    // tl_secure_socket_t
    {0x9C593C00, "semaphore"},               // no magic word of its own: value chosen here
    {0x8F485B72, "server thread"},           // server_thread_t
    {0x4D7FD19A, "server thread arg"},       // server_thread_arg_t
    {0xC5F0033A, "server"},                  // server_t
    {0x00000B7F, "signature"},               // sg_instance (a small number, by design)
    {0xA82D69E6, "signature table"},         // sg_descriptor
    {0xF11FE0FB, "shell"},                   // no magic word of its own: value chosen here
    {0xD7E0F751, "simple_file"},             // simple_file_t
    {0x859D88C4, "socket"},                  // tl_socket_t
    {0x9AA852CA, "strand"},                  // tl_strand_t
    {0xCB010253, "strand iterator"},         // tl_strand_iterator_t
    {0xDA07C9CD, "strand order iterator"},   // tl_strand_order_iterator_t
    {0xD52EE7E8, "strand system"},           // tl_strand_system_t
    {0x78C4F896, "strand system repair"},    // tl_strand_repair_t
    {0xD68690F4, "shared memory"},           // tl_shared_memory_t
    {0xE669AC75, "stack"},                   // tl_stack_t
    {0xD4BFAD78, "thread key"},              // tl_thread_key_t
    {0x45DFE1B3, "thread"},                  // tl_thread_t
    {0x26A43BB5, "timed run context"},       // no magic word of its own: value chosen here
    {0x881C6A04, "transact"},                // transact_t
    {0xD4AD15F9, "transact receive"},        // transact_receive_t
    {0xD401D24F, "transact send"},           // transact_send_t
    {0x882F6A19, "user"},                    // user_t
    {0xDD4E72A6, "write thread"},            // write_thread_t
};

static_assert(sizeof BASE_TYPES / sizeof BASE_TYPES[0] == TL_OBJECT_TYPE_COUNT);

}  // namespace

void tl_object_types_register() {
    for (const object_type_t &type : BASE_TYPES)
        ot_add(type.magic, type.name, type.dump);
}
