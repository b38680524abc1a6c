// The daemon's single global state and the FUSE private data of the mounted file system: the
// MI context with the file and directory tables. A reconnect cuts every open file off from
// the lost MI session; uid and gid are those of the process whose FUSE request is served.
//
// One instance lives in main's frame for the whole run. Every FUSE operation reaches it
// through the private data of the calling thread's FUSE context (a pgn::Context pointer).
// Thread-safe as its parts are.
#pragma once

#include <string>

#include "pgn_context.h"
#include "pgn_file.h"
#include "sfs_directory_attributes.h"
#include "sfs_directory_table.h"
#include "sfs_file_table.h"

namespace sfs {

// "SorvelFS " and the daemon's version: the client name the MI session announces.
std::string client_name();
// uid and gid of the calling thread's FUSE context.
uint32_t fuse_uid();
uint32_t fuse_gid();

// The global state over the open-file record type `Record` (pgn::File in the daemon; the
// requirements are those of BasicFileTable).
template <class Record>
class BasicGlobals : public pgn::Context {
 public:
    // Starts the storage interface and opens the MI session (their runtime errors propagate),
    // then builds empty tables.
    BasicGlobals(const std::string &host, const std::string &share, const std::string &username,
                 const std::string &password, bool use_tls, const std::string &tls_directory,
                 const pgn::StorageApi &api = pgn::dstx_storage_api())
        : pgn::Context(host, share, username, password, use_tls, tls_directory, client_name(), api), files(this) {}

    // Called by a reconnect with the context's mutex held.
    void on_reconnect() override {
        PGN_LOG(PGN_LOG_DEBUG, "Invalidating all file handles before reconnecting.\n");
        files.invalidate_all_files();
    }
    uint32_t uid() override { return fuse_uid(); }
    uint32_t gid() override { return fuse_gid(); }

    // Destroyed in reverse order: the directory attributes and table, then the file table, then
    // the context.
    BasicFileTable<Record> files;
    DirectoryTable directories;
    DirectoryAttributes directory_attributes;
};

using FileTable = BasicFileTable<pgn::File>;
using Globals = BasicGlobals<pgn::File>;

// The global state of the calling thread's FUSE context (its private data).
Globals &globals();

}  // namespace sfs
