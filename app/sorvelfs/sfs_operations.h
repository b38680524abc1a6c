// The daemon's file system: the FUSE operations over the appliance and the storage IO path.
// Every operation finds the global state through the calling thread's FUSE context and
// returns 0, a byte count (read, write) or a negative errno that Linux knows: an MI
// transport code or a status without an errno of its own becomes -EIO here.
//
// File handles (fi->fh) hold a pgn::File owned by the file table, directory handles a
// pgn::Directory owned by the handle until releasedir. Thread-safe as the tables are.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>

#include "fuse_library.h"

// The operations table handed to the FUSE main loop: 26 operations, the rest null.
const struct fuse_operations &sfs_operations();

// The FUSE result of an operation: 0, or -errno where `rc` (a positive errno from the layers
// below, or a negative one) is a value Linux knows, else -EIO.
int sfs_fuse_result(int rc);

int sfs_getattr(const char *path, struct stat *st);
int sfs_fgetattr(const char *path, struct stat *st, struct fuse_file_info *fi);
int sfs_readlink(const char *path, char *buffer, size_t size);
int sfs_mkdir(const char *path, mode_t mode);
int sfs_unlink(const char *path);
// At the daemon's start, before the mount: removes the files that daemons of this host no
// longer running left unlinked but held (killed before their last release), and their
// directories. What fails is logged and left.
void sfs_sweep_unlinked_files();
int sfs_rmdir(const char *path);
int sfs_symlink(const char *target, const char *link_path);
int sfs_rename(const char *path, const char *new_path);
// Hard links and special files are refused with EPERM: MI has no message for them.
int sfs_link(const char *path, const char *new_path);
int sfs_mknod(const char *path, mode_t mode, dev_t device);
int sfs_chmod(const char *path, mode_t mode);
int sfs_chown(const char *path, uid_t uid, gid_t gid);
int sfs_truncate(const char *path, off_t size);
int sfs_ftruncate(const char *path, off_t size, struct fuse_file_info *fi);
int sfs_utimens(const char *path, const struct timespec times[2]);
int sfs_open(const char *path, struct fuse_file_info *fi);
int sfs_create(const char *path, mode_t mode, struct fuse_file_info *fi);
int sfs_read(const char *path, char *buffer, size_t size, off_t offset, struct fuse_file_info *fi);
int sfs_write(const char *path, const char *data, size_t size, off_t offset, struct fuse_file_info *fi);
int sfs_statfs(const char *path, struct statvfs *out);
int sfs_flush(const char *path, struct fuse_file_info *fi);
int sfs_release(const char *path, struct fuse_file_info *fi);
int sfs_fsync(const char *path, int datasync, struct fuse_file_info *fi);
int sfs_setxattr(const char *path, const char *name, const char *value, size_t size, int flags);
int sfs_opendir(const char *path, struct fuse_file_info *fi);
int sfs_readdir(const char *path, void *buffer, fuse_fill_dir_t filler, off_t offset, struct fuse_file_info *fi);
int sfs_releasedir(const char *path, struct fuse_file_info *fi);
void *sfs_init(struct fuse_conn_info *connection);
