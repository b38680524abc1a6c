// The daemon's command line, credentials file, usage text and version.
#include "sfs_options.h"

#include <termios.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "com_util.h"
#include "pgnconfig.h"

namespace {

// Enumerators count up from 0, so they cannot collide with the negative keys that libfuse
// reserves, such as FUSE_OPT_KEY_NONOPT, which reach the same switch in sfs_opt_proc.
enum sfs_key {
    KEY_CREDENTIALS,
    KEY_HELP,
    KEY_PASSWORD_STDIN,
    KEY_PASSWORD_STDOUT,
    KEY_FAILUREPOINT,
    KEY_VERSION,
};

// Entries without a leading dash match inside -o lists, the dashed ones match whole arguments.
// FUSE_OPT_KEY stores nothing itself: it hands the entire text, such as "credentials=/etc/a", to
// sfs_opt_proc with the key, which is why value_of has to cut off the name. An option absent from
// this table still reaches sfs_opt_proc and is kept for FUSE.
const struct fuse_opt kOptionTable[] = {
    FUSE_OPT_KEY("credentials=%s", KEY_CREDENTIALS),
    FUSE_OPT_KEY("-h", KEY_HELP),
    FUSE_OPT_KEY("--help", KEY_HELP),
    FUSE_OPT_KEY("password_stdin=%s", KEY_PASSWORD_STDIN),
    FUSE_OPT_KEY("password_stdout", KEY_PASSWORD_STDOUT),
    FUSE_OPT_KEY("libfailurepoint=%s", KEY_FAILUREPOINT),
    FUSE_OPT_KEY("-V", KEY_VERSION),
    FUSE_OPT_KEY("--version", KEY_VERSION),
    FUSE_OPT_END,
};

constexpr const char *kVersion = "10.0.0-4674";

// The text after the first '=' of an option.
std::string value_of(const char *arg) {
    // Only the first '=' separates, so a value may contain more of them: "credentials=a=b" gives
    // "a=b". Text without '=' gives an empty string.
    const char *eq = std::strchr(arg, '=');
    return eq != nullptr ? std::string(eq + 1) : std::string();
}

// OPENSSL_cleanse is used because a plain memset before the memory is freed may be optimised away.
// The string keeps its length and becomes zero bytes, so a wiped string does not test as empty.
void wipe(std::string &secret) { OPENSSL_cleanse(secret.data(), secret.size()); }

// Replaces a secret, wiping the old value first.
void replace_secret(std::string &secret, const std::string &value) {
    // The wipe has to come before the assignment: assigning may free the old buffer with its
    // contents intact, or leave the tail of a longer old secret behind a shorter new one.
    wipe(secret);
    secret = value;
}

// Names the credentials file may be given by, as the usage text's or the daemon's key.
bool is_tls_key(const std::string &key) { return key == "tls_credentials" || key == "tls_certificates"; }

// One line of a credentials file. False after printing why the line is not "key=value".
bool parse_credentials_line(sfs_options *o, const std::string &file, std::string line) {
    std::string key;
    std::string value;
    // A failed split makes the caller stop at this line and fail the whole file, though options
    // set by earlier lines stay set.
    if (!com_split_at(line, '=', key, value)) {
        std::fprintf(stderr, "Error parsing credentials file at %s.\n", file.c_str());
        std::fprintf(stderr, "  Expected to read a line of the form \"key=value\", got \"%s\".\n", line.c_str());
        wipe(line);
        return false;
    }
    com_trim(key);
    com_trim(value);
    // A key that matches none of these branches is ignored and the line still counts as good. When
    // a key is repeated, the later line wins.
    if (key == "username") {
        o->username = value;
    } else if (key == "password") {
        replace_secret(o->password, value);
    } else if (key == "storage_password") {
        replace_secret(o->storage_password, value);
    } else if (key == "remote") {
        if (!sfs_split_remote(value, &o->host, &o->share))
            std::fprintf(stderr, "Unable to parse a host and share from \"%s\".\n", value.c_str());
    } else if (is_tls_key(key)) {
        // Naming a directory is what turns TLS on; no separate key exists for it.
        o->tls_directory = value;
        o->use_tls = true;
    }
    // Every value is wiped, whichever key it belongs to, since the copy kept in the options is
    // separate. The line is a by-value parameter so that it can be wiped here as well.
    wipe(value);
    wipe(line);
    return true;
}

}  // namespace

// Covers the two secrets on every path that destroys the options, including the temporary that
// sfs_build_fuse_args assigns from.
sfs_options::~sfs_options() {
    wipe(password);
    wipe(storage_password);
}

// Both outputs are overwritten even when the result is false, so a caller must not count on their
// old values after a failure. "nas1:backup" gives "nas1" and "backup" and true; an empty half on
// either side gives false.
bool sfs_split_remote(const std::string &text, std::string *host, std::string *share) {
    std::string h;
    std::string s;
    const bool split = com_split_at(text, ':', h, s);
    *host = h;
    *share = s;
    return split && !h.empty() && !s.empty();
}

// In a mount option list a comma starts the next option and a backslash escapes, so both get a
// backslash in front: a,b\c becomes a\,b\\c. Other characters pass unchanged.
std::string sfs_escape_option_value(const std::string &value) {
    std::string out;
    for (const char c : value) {
        if (c == ',' || c == '\\') out += '\\';
        out += c;
    }
    return out;
}

// Returns 0 when the file was read and a username and password are present, else -1 after printing
// the reason to stderr. The -1 travels through sfs_opt_proc and ends option parsing.
int sfs_read_credentials_file(sfs_options *o, const std::string &name) {
    std::string tried = name;
    FILE *f = std::fopen(name.c_str(), "r");
    int err = errno;
    std::string prefix;
    // Only a relative name gets a second try: "site" is looked for as given, then as "site.creds"
    // in the configuration directory. The first error is kept in prefix and printed only if the
    // second try fails too, so the user sees both paths.
    if (f == nullptr && !name.empty() && name[0] != '/') {
        prefix = com_format("Error opening credentials file at %s: %s.\n", name.c_str(), std::strerror(err));
        try {
            tried = pgn_config_dir() + "/" + name + ".creds";
            f = std::fopen(tried.c_str(), "r");
            err = errno;
        } catch (const std::runtime_error &e) {
            // Without a configuration directory there is no second path to open. The name and
            // ENOENT are filled in so that the shared error message below still has something to
            // report.
            tried = name + ".creds";
            err = ENOENT;
        }
    }
    if (f == nullptr) {
        std::fprintf(stderr, "%sError opening credentials file at %s: %s.\n", prefix.c_str(), tried.c_str(),
                     std::strerror(err));
        return -1;
    }
    char *buf = nullptr;
    size_t cap = 0;
    ssize_t n;
    int rc = 0;
    // getline allocates and grows one buffer that is reused for each line, so it is released once,
    // after the loop. Its negative result at the end of the file ends the loop.
    while ((n = getline(&buf, &cap, f)) >= 0) {
        std::string line(buf, size_t(n));
        // The newline must go first, as the carriage return is last only after that:
        // "username=bob\r\n" becomes "username=bob". A line holding nothing but its ending is then
        // empty and skipped.
        if (!line.empty() && line.back() == '\n') line.pop_back();
        // Text mode on the platform the files come from drops the carriage return too.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A '#' marks a comment only in the first column; anywhere else it is part of the line, so
        // a password may contain it.
        if (line.empty() || line[0] == '#') continue;
        if (!parse_credentials_line(o, tried, std::move(line))) {
            rc = -1;
            break;
        }
    }
    if (buf != nullptr) {
        // The full capacity is cleansed rather than the last line's length, because a longer
        // earlier line may have left part of a password further along.
        OPENSSL_cleanse(buf, cap);
        std::free(buf);
    }
    std::fclose(f);
    if (rc != 0) return rc;
    // Checked after the loop because the keys may come in any order. The test is on the options,
    // not the file, so a value set by an earlier option also satisfies it.
    if (o->username.empty()) {
        std::fprintf(stderr, "No username found in credentials file %s.\n", tried.c_str());
        return -1;
    }
    if (o->password.empty()) {
        std::fprintf(stderr, "No password found in credentials file %s.\n", tried.c_str());
        return -1;
    }
    return 0;
}

// The user comes from the option's value, the password from one line of `in`. Both must be
// non-empty, or -1 is returned.
int sfs_read_password_stdin(sfs_options *o, const std::string &user, FILE *in) {
    o->username = user;
    // Typed at a terminal, the password is not echoed.
    const int fd = fileno(in);
    struct termios saved {};
    // A pipe or file fails isatty and is read without touching terminal settings. The tcgetattr
    // call must succeed as well, since `saved` is what gets restored later.
    const bool terminal = fd >= 0 && isatty(fd) && tcgetattr(fd, &saved) == 0;
    if (terminal) {
        struct termios quiet = saved;
        quiet.c_lflag &= ~tcflag_t(ECHO);
        // TCSAFLUSH also discards input typed before echo went off, so earlier keystrokes do not
        // become part of the password.
        tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    char *buf = nullptr;
    size_t cap = 0;
    const ssize_t n = getline(&buf, &cap, in);
    if (terminal) {
        // Restored right after the read and before any return, so a failed read or an empty
        // password does not leave the terminal without echo. The newline replaces the one the user
        // typed unseen, and goes to stderr to keep stdout free of it.
        tcsetattr(fd, TCSAFLUSH, &saved);
        std::fputc('\n', stderr);
    }
    // End of input or a read error gives a negative count, which becomes an empty line and is
    // refused below as a missing password.
    std::string line = n > 0 ? std::string(buf, size_t(n)) : std::string();
    if (!line.empty() && line.back() == '\n') line.pop_back();
    if (buf != nullptr) {
        OPENSSL_cleanse(buf, cap);
        std::free(buf);
    }
    replace_secret(o->password, line);
    wipe(line);
    if (o->username.empty()) {
        std::fprintf(stderr, "No username specified in command line.\n");
        return -1;
    }
    if (o->password.empty()) {
        std::fprintf(stderr, "No password found in standard input.\n");
        return -1;
    }
    return 0;
}

// Follows the libfuse callback contract: -1 aborts parsing, 0 consumes the argument, 1 leaves it
// in the list for FUSE. Options of this daemon must therefore return 0, or FUSE would be given
// names it does not know.
int sfs_opt_proc(void *data, const char *arg, int key, struct fuse_args *) {
    auto *o = static_cast<sfs_options *>(data);
    switch (key) {
    case KEY_CREDENTIALS:
        return sfs_read_credentials_file(o, value_of(arg));
    case KEY_HELP:
        sfs_print_usage(stdout, o->program.c_str());
        std::fflush(stdout);
        std::exit(0);
    case KEY_PASSWORD_STDIN:
        return sfs_read_password_stdin(o, value_of(arg));
    case KEY_PASSWORD_STDOUT:
        o->password_stdout = true;
        return 0;
    // Recognised only to be refused with a clear message, instead of being passed on to FUSE.
    case KEY_FAILUREPOINT:
        std::fprintf(stderr, "This build of %s does not support failure points.\n", SFS_PRODUCT_NAME);
        return -1;
    case KEY_VERSION:
        sfs_print_version(stdout);
        std::fflush(stdout);
        std::exit(0);
    case FUSE_OPT_KEY_NONOPT:
        // Arguments are handled in order, and a host may already be set by a "remote" line of a
        // credentials file read earlier. The first plain argument is then the mount point;
        // otherwise it is HOST:SHARE and the next one is the mount point.
        if (!o->host.empty()) return 1;  // the mount point
        if (!sfs_split_remote(arg, &o->host, &o->share)) {
            std::fprintf(stderr, "Unable to parse a host and share from \"%s\".\n", arg);
            return -1;
        }
        return 0;
    default:
        return 1;
    }
}

// Resets the options, parses `args` into them and appends the mount options the daemon needs.
// Failure is a std::runtime_error whose text already ends in a newline.
void sfs_build_fuse_args(struct fuse_args *args, sfs_options *o) {
    *o = sfs_options();
    // Set before parsing because the help option prints the program name from inside the parse and
    // exits there.
    if (args->argc > 0 && args->argv[0] != nullptr) o->program = args->argv[0];
    if (fsp_fuse_opt_parse(args, o, kOptionTable, sfs_opt_proc) != 0)
        throw std::runtime_error("Error parsing arguments.\n");
    // The username is set only by the credentials and password_stdin options, so an empty one
    // means neither was given.
    if (o->username.empty()) throw std::runtime_error("No credentials were provided.\n");
    // Host and share come from outside: escaped, they cannot add mount options.
    const std::string fsname =
        "-ofsname=" + sfs_escape_option_value(o->host) + ":" + sfs_escape_option_value(o->share);
    const std::string subtype = std::string("-osubtype=") + SFS_SUBTYPE;
    // With default_permissions the kernel checks access from the reported modes, big_writes allows
    // writes larger than a page, and use_ino makes the inode numbers the file system fills in
    // visible to callers.
    std::vector<std::string> added = {"-odefault_permissions", "-obig_writes", "-ouse_ino", fsname, subtype};
    // A configured attribute time holds for the kernel's names, missing names and attributes
    // alike (the daemon keeps its answers as long).
    if (const int ms = pgn_settings().attribute_timeout_ms; ms >= 0) {
        // Milliseconds become seconds with three decimals, so none are lost: 1500 gives "1.500".
        // Zero is passed on as 0.000, which turns this caching off, while a negative setting adds
        // no option and leaves FUSE's defaults.
        const double s = ms / 1000.0;
        added.push_back(com_format("-oentry_timeout=%.3f,attr_timeout=%.3f,negative_timeout=%.3f", s, s, s));
    }
    for (const std::string &arg : added) {
        if (fsp_fuse_opt_add_arg(args, arg.c_str()) != 0) throw std::runtime_error("Error parsing arguments.\n");
    }
}

void sfs_print_version(FILE *out) { std::fprintf(out, "%s %s\n", SFS_PRODUCT_NAME, kVersion); }

// The text repeats behaviour coded above, so the two must change together: the accepted keys, the
// ".creds" fallback for relative names and the argument order.
void sfs_print_usage(FILE *out, const char *program) {
    const char *product = "kestovafs";
    const char *plugin = "ZENTAVO";
    std::fprintf(out, "Usage: %s -o credentials=CREDS HOST:SHARE MOUNTPOINT\n", program);
    std::fprintf(out, "Mount the deduplicated filesystem described by HOST:SHARE at MOUNTPOINT.\n");
    std::fprintf(out, "\n");
    std::fprintf(out, "CREDS is the path to a credentials file. This file must contain the username\n");
    std::fprintf(out, "and password of a user account on the %s. For example:\n", "Palomir");
    std::fprintf(out, "  username=backupuser\n");
    std::fprintf(out, "  password=your-password\n");
    std::fprintf(out, "\n");
    std::fprintf(out, "The credentials file may optionally contain the HOST:SHARE to connect to\n");
    std::fprintf(out, "using the syntax:\n");
    std::fprintf(out, "  remote=HOST:SHARE\n");
    std::fprintf(out, "\n");
    // This build has no built-in storage password: the daemon is told the storage server's.
    std::fprintf(out, "Unless TLS certificates secure the storage, it must also contain the\n");
    std::fprintf(out, "password of the %s's storage server:\n", "Palomir");
    std::fprintf(out, "  storage_password=storage-password\n");
    std::fprintf(out, "\n");
    std::fprintf(out, "To unmount the filesystem run\n");
    std::fprintf(out, "  $ fusermount -u MOUNTPOINT\n");
    std::fprintf(out, "\nSERVER CONFIGURATION:\n");
    std::fprintf(out, "  1) Create an \"Application Specific\" share:\n");
    std::fprintf(out, "     Via the GUI: Configuration->NAS->Summary->Add...\n");
    std::fprintf(out, "  2) Create a user account:\n");
    std::fprintf(out, "     Via the GUI: Configuration->System->Manage Users->Add...\n");
    std::fprintf(out, "\nTLS CONFIGURATION:\n");
    std::fprintf(out, "  %s can be configured to secure its communications with TLS by adding\n", SFS_PRODUCT_NAME);
    std::fprintf(out, "  \"tls_certificates=<directory>\" to the credentials file described above.\n");
    std::fprintf(out, "  The TLS certificates directory must contain the following files:\n\n");
    std::fprintf(out, "  cert.pem\n");
    std::fprintf(out, "    The client's public certificate.\n\n");
    std::fprintf(out, "  key.pem\n");
    std::fprintf(out, "    The client's private key.\n\n");
    std::fprintf(out, "  cacert.pem\n");
    std::fprintf(out, "    The certificate authority's certificate. This certificate will be used to\n");
    std::fprintf(out, "    verify the server's certificate.\n\n");
    std::fprintf(out, "  In addition, the TLS certificates directory may optionally contain:\n\n");
    std::fprintf(out, "  crl.pem\n");
    std::fprintf(out, "    A certificate revocation list.\n\n");
    std::fprintf(out, "\nFILES:\n");
    // Where the log really is: the directory "log", a ring of numbered files.
    std::fprintf(out, "  $XDG_DATA_HOME/%s/log/%sN.log\n", product, product);
    std::fprintf(out, "    Log messages are written to these files, N counting from 0 to LOG_FILE_LIMIT\n");
    std::fprintf(out, "    (10 by default) and round again; %sIndex.txt holds the current N.\n", product);
    std::fprintf(out, "    If $XDG_DATA_HOME is not set, they are in $HOME/.local/share/%s/log/.\n\n", product);
    std::fprintf(out, "  $XDG_CONFIG_HOME/%s/CREDS.creds\n", product);
    std::fprintf(out, "    If the credentials file supplied on the command line is given as a relative path,\n");
    std::fprintf(out, "    and that path is not readable, this path will be tried instead.\n\n");
    std::fprintf(out, "  $XDG_CONFIG_HOME/%s/%sPlugin.conf\n", product, plugin);
    std::fprintf(out, "    Additional configuration options may be set in this file, if it exists.\n");
    std::fprintf(out, "    This is typically only used for debugging - most installations do not\n");
    std::fprintf(out, "    require this file. If $XDG_CONFIG_HOME is not set, this file will be\n");
    std::fprintf(out, "    looked for at $HOME/.config/%s/%sPlugin.conf.\n", product, plugin);
    std::fprintf(out, "    See /opt/%s/%s/doc/%sPlugin.conf for possible\n", plugin, product, plugin);
    std::fprintf(out, "    configuration options.\n");
}
