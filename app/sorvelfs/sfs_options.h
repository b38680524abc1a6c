// The daemon's command line: "-o credentials=CREDS HOST:SHARE MOUNTPOINT". The FUSE option
// parser walks the arguments and calls sfs_opt_proc, which fills sfs_options (reading the
// credentials file or the password from standard input as the options say); what it keeps is
// passed on to FUSE, the mount point among it. Messages go to standard error, the usage text
// and the version to standard output.
//
// Used at start-up, on the only thread.
#pragma once

#include <cstdio>
#include <string>

#include "fuse_library.h"

inline constexpr const char *SFS_PRODUCT_NAME = "KestovaFS";
inline constexpr const char *SFS_SUBTYPE = "kestovafs";

struct sfs_options {
    sfs_options() = default;
    ~sfs_options();  // wipes the passwords
    sfs_options(const sfs_options &) = delete;
    sfs_options &operator=(const sfs_options &) = delete;
    sfs_options(sfs_options &&) = default;
    sfs_options &operator=(sfs_options &&) = default;

    std::string host;
    std::string share;
    std::string username;
    std::string password;          // possibly an encrypted "Enc:" value
    bool password_stdout = false;  // write "OK\n" once the session is up
    bool use_tls = false;
    std::string tls_directory;     // cert.pem, key.pem, cacert.pem and optionally crl.pem
    std::string storage_password;  // the storage server's password; empty: none given
    std::string program;           // argument 0, for the usage text
};

// Parses `args` (argc, argv, allocated) into `options`, rewriting the vector: the options the
// daemon consumes are removed and "-odefault_permissions", "-obig_writes", "-ouse_ino",
// "-ofsname=HOST:SHARE" and "-osubtype=kestovafs" appended. use_ino: a file's inode number is
// the appliance's number for it, not libfuse's node id, which changes when the kernel forgets
// the node and looks it up again (a stat and an fstat after open would disagree). Throws std::runtime_error "Error
// parsing arguments.\n" when the parser fails and "No credentials were provided.\n" when no
// user name was given. -h/--help and -V/--version print and exit with status 0.
// REQUIRES: the FUSE library loaded.
void sfs_build_fuse_args(struct fuse_args *args, sfs_options *options);

// The parser's callback: -1 (error, parsing stops), 0 (consumed) or 1 (kept for FUSE).
int sfs_opt_proc(void *data, const char *arg, int key, struct fuse_args *outargs);

// Reads the credentials file `name` (with a relative name that cannot be opened, then
// <configuration directory>/<name>.creds) into `options`. 0, or -1 after printing why.
int sfs_read_credentials_file(sfs_options *options, const std::string &name);

// Stores `user` and reads one line of `in` (up to '\n', nothing trimmed) as the password, with
// echo turned off while `in` is a terminal. 0, or -1 after printing why.
int sfs_read_password_stdin(sfs_options *options, const std::string &user, FILE *in = stdin);

// Splits HOST:SHARE at its first ':'. False (and the parts as far as they were split) when
// there is no ':' or either part is empty.
bool sfs_split_remote(const std::string &text, std::string *host, std::string *share);

void sfs_print_usage(FILE *out, const char *program);
void sfs_print_version(FILE *out);

// Escapes ',' and '\' so that a text stays one value inside a FUSE -o list.
std::string sfs_escape_option_value(const std::string &value);
