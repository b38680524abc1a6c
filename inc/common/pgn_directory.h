// One open directory of the share: the appliance's directory handle, the MI session it was
// opened under, the read offset and the last batch of entries read, which serves the reads
// that follow until it is used up.
//
// A Directory belongs to the FUSE directory handle that opened it. Its mutex serialises open,
// read and close; the directory table takes it to rename the directory or to drop its batch.
// Lock order: the directory's mutex, then the context's (a read that reconnects).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "mi_comm.h"
#include "pgn_context.h"

namespace pgn {

// Entries asked for by one MI_READ_DIR: what fits the MI payload at the largest entry size.
int directory_batch_count();

class Directory {
 public:
    // A directory not yet opened; `context` must outlive it.
    Directory(Context *context, std::string path);
    // Closes the appliance's handle when one is open.
    ~Directory();
    Directory(const Directory &) = delete;
    Directory &operator=(const Directory &) = delete;

    // Opens the directory on the appliance under the context's current session. 0 or an
    // errno. REQUIRES: mutex held.
    int open();
    // Closes the handle (nothing is sent when its session has dropped) and forgets handle and
    // session. 0 or an errno. REQUIRES: mutex held, the directory opened.
    int close_locked();
    // Delivers the entry at the read offset: its name (valid until the next read, reopen or
    // destruction), its attributes when `st` is given, and the offset after it. At the end of
    // the listing *name is null and *next_offset 0. Entries whose names the kernel must not
    // see are skipped. 0 or an errno. Takes the mutex. REQUIRES: the directory opened.
    int read(const char **name, struct stat *st, uint64_t *next_offset);
    // Moves the read offset (the FUSE offset of a readdir). Takes the mutex.
    void seek(uint64_t offset);

    // Fields the directory table changes under `mutex`.
    std::mutex mutex;
    std::string path;
    bool reopen = false;       // the path changed: the next read reopens the handle first
    bool batch_valid = false;  // the batch may serve reads

    uint64_t handle() const { return handle_; }
    uint64_t read_offset() const { return read_offset_; }

 private:
    enum class Fetch { Entry, End, Failed };
    // Requests a batch from the read offset (one reconnect and one restart from offset 0
    // allowed); *rc holds the errno when it fails.
    Fetch fetch_batch(int *rc);
    void release_batch();

    Context *context_;
    uint64_t handle_ = 0;
    std::shared_ptr<MISession> session_;
    uint64_t read_offset_ = 0;
    mi_read_dir_req_t request_{};
    mi_read_dir_reply_t reply_{};
};

}  // namespace pgn
