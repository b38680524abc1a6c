// "Dump": a diagnostic transaction. The client names a dump type and up to seven
// arguments; the server writes human-readable text about that part of its store on
// channel 0 while the client copies it to an output stream, then answers the counts of
// the warnings and errors met while dumping as a diagnostic tuple text. A client may
// cancel a long dump by writing "Cancel" on channel 2 (polled by the dump context).
//
// Request: channel 0 "Dump", 1 the type name, 2 "Cancel" (only to cancel), 3 to 9 the
// arguments. Reply: 0 the text, 1 and 2 the error reply, 3 the tuple text.
//
// The client half runs on the caller's thread, the server half on the connection's
// server thread; a transaction is used by one thread at a time. Returned error stacks
// are the caller's. Misuse is an assertion of module "sq_trans_dump".
#pragma once

#include <cstdint>

struct array_t;
struct dg_tuple_t;
struct errstack_t;
struct log_t;
struct o_stream_t;
struct rope_t;
struct sq_session_handle;
struct transact_t;

// Channel on which a dump's client writes its cancel request.
constexpr unsigned SQ_TRANS_DUMP_CANCEL_CHANNEL = 2;
// Most arguments of one dump.
constexpr uint32_t SQ_TRANS_DUMP_ARGUMENTS_MAX = 7;

// Receives the parcels already waiting (a bounded number per call), then reads what
// waits on channel 2 (at most 255 bytes). True when that text is exactly "Cancel" or
// when the transaction has failed; false otherwise (nothing waiting included).
bool sq_trans_dump_poll_cancel(transact_t *transaction);

// Runs one dump of `type` with `count` arguments (more than 7 asserts "Too many
// arguments."), copying the text to `output` as it arrives. The server's tuple is
// added to `diagnostics` when given; a tuple text that does not parse is 10021
// "Received invalid diagnostic tuple from the server." (the text was delivered). A
// lost connection is 10021 with "Network connection lost.".
[[nodiscard]] errstack_t *sq_trans_dump_client(o_stream_t *output, dg_tuple_t *diagnostics, transact_t *transaction,
                                               const char *type, const rope_t *const *arguments, uint32_t count);

// Typed requests: each builds its type's arguments and runs sq_trans_dump_client.
// Option flags send the first word when true, the second when false.
[[nodiscard]] errstack_t *sq_trans_dump_tag(o_stream_t *output, dg_tuple_t *diagnostics, transact_t *transaction,
                                            const rope_t *tag, bool list_metadata, bool cluster_info);
// `clusters`: array of uint32_t.
[[nodiscard]] errstack_t *sq_trans_dump_blob_list(o_stream_t *output, dg_tuple_t *diagnostics,
                                                  transact_t *transaction, const array_t *clusters);
// `tag` NULL or empty: every BLOB.
[[nodiscard]] errstack_t *sq_trans_dump_blobs_report(o_stream_t *output, dg_tuple_t *diagnostics,
                                                     transact_t *transaction, const rope_t *tag);
[[nodiscard]] errstack_t *sq_trans_dump_blob_tree_stats(o_stream_t *output, dg_tuple_t *diagnostics,
                                                        transact_t *transaction);
[[nodiscard]] errstack_t *sq_trans_dump_blob_tree_free_list(o_stream_t *output, dg_tuple_t *diagnostics,
                                                            transact_t *transaction);
[[nodiscard]] errstack_t *sq_trans_dump_blob_tree(o_stream_t *output, dg_tuple_t *diagnostics,
                                                  transact_t *transaction, bool nodes);
[[nodiscard]] errstack_t *sq_trans_dump_chunklet(o_stream_t *output, dg_tuple_t *diagnostics, transact_t *transaction,
                                                 const uint8_t *hash, uint64_t hash_length, uint32_t cluster,
                                                 bool dump_data, bool list_metadata);
[[nodiscard]] errstack_t *sq_trans_dump_all_chunklets(o_stream_t *output, dg_tuple_t *diagnostics,
                                                      transact_t *transaction, bool dump_data, bool list_metadata,
                                                      uint32_t minimum_references);
[[nodiscard]] errstack_t *sq_trans_dump_cluster(o_stream_t *output, dg_tuple_t *diagnostics, transact_t *transaction,
                                                uint32_t cluster, bool dump_data, bool list_metadata);
[[nodiscard]] errstack_t *sq_trans_dump_cluster_stats(o_stream_t *output, dg_tuple_t *diagnostics,
                                                      transact_t *transaction, bool yes);
[[nodiscard]] errstack_t *sq_trans_dump_cluster_cache(o_stream_t *output, dg_tuple_t *diagnostics,
                                                      transact_t *transaction);
[[nodiscard]] errstack_t *sq_trans_dump_cluster_cache_index(o_stream_t *output, dg_tuple_t *diagnostics,
                                                            transact_t *transaction);
[[nodiscard]] errstack_t *sq_trans_dump_cluster_queue(o_stream_t *output, dg_tuple_t *diagnostics,
                                                      transact_t *transaction);
// `clusters` (array of uint32_t) NULL or empty: every cluster.
[[nodiscard]] errstack_t *sq_trans_dump_cluster_table(o_stream_t *output, dg_tuple_t *diagnostics,
                                                      transact_t *transaction, bool entire_table,
                                                      const array_t *clusters);
[[nodiscard]] errstack_t *sq_trans_dump_cycle(o_stream_t *output, dg_tuple_t *diagnostics, transact_t *transaction,
                                              uint32_t cycle, bool list_cycle_data, bool dump_cycle_cache);
[[nodiscard]] errstack_t *sq_trans_dump_cluster_header_log(o_stream_t *output, dg_tuple_t *diagnostics,
                                                           transact_t *transaction);
[[nodiscard]] errstack_t *sq_trans_dump_cluster_header_index(o_stream_t *output, dg_tuple_t *diagnostics,
                                                             transact_t *transaction);
[[nodiscard]] errstack_t *sq_trans_dump_index_tree(o_stream_t *output, dg_tuple_t *diagnostics,
                                                   transact_t *transaction, bool dump_array, bool dump_graph,
                                                   uint32_t number);
[[nodiscard]] errstack_t *sq_trans_dump_find_chunklet(o_stream_t *output, dg_tuple_t *diagnostics,
                                                      transact_t *transaction, const rope_t *text);
[[nodiscard]] errstack_t *sq_trans_dump_metrics(o_stream_t *output, dg_tuple_t *diagnostics, transact_t *transaction,
                                                bool reset);
[[nodiscard]] errstack_t *sq_trans_dump_retrieve_queue(o_stream_t *output, dg_tuple_t *diagnostics,
                                                       transact_t *transaction);
[[nodiscard]] errstack_t *sq_trans_dump_work_queue(o_stream_t *output, dg_tuple_t *diagnostics,
                                                   transact_t *transaction);

// NULL when channels `first` to 10 hold nothing; else code 7 "Dump type %s received
// unexpected data on channel %hu." with the text found and the channel.
[[nodiscard]] errstack_t *sq_trans_dump_no_extra_data(transact_t *transaction, uint32_t first);

// Server half on the connection's session: runs the named dump and answers its tuple
// and error. Always SQ_SERVER_RESULT_OK once the reply is written; raises
// tl::TransactError when the package fails.
int32_t sq_trans_dump_server(transact_t *transaction, log_t *log, sq_session_handle *session);
