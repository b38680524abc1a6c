// A SQLite VFS over the default one that writes a commit's write-ahead-log frames with one call.
//
// SQLite writes every WAL frame as two calls (its header, then the page), some ten per request
// of the emulator. Opened through this VFS the WAL file gathers contiguous writes in memory and
// writes them at once (in calls of up to 64 KiB, the most the base VFS takes) when SQLite syncs
// the log at the end of a commit (synchronous=FULL), and
// before any other use of the file (read, size, truncation, close, or the buffer filling up).
// The commit's sync itself becomes that write alone: a commit is in the page cache, not on the
// disk, when it returns, as with synchronous=NORMAL. Syncs that NORMAL makes (the log before a
// checkpoint, a new log's header) still reach the disk. A failing write fails the commit.
#pragma once

namespace appliance {

// Registers the VFS (once, not as the default) and returns its name for sqlite3_open_v2.
// nullptr when SQLite has no default VFS to build on.
const char *wal_vfs();

}  // namespace appliance
