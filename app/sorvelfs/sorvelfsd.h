// The daemon's start-up: FUSE library, logging and configuration, command line and
// credentials, password decryption; every failure ends the program with one line on standard
// output and exit status 1.
#pragma once

#include <string>

#include "sfs_options.h"

// Runs the daemon. Returns the process exit status.
int sfs_main(int argc, char *argv[]);

// Prints "Failed to initialize KestovaFS: <text>\n" on standard output. Returns 1.
int sfs_report_startup_failure(const char *text);

// Replaces "Enc:" values of the password and the storage password by their plain text with the
// key of PASSWORD_KEY_FILE; a value that cannot be decrypted stays as written (logged at INFO).
void sfs_decrypt_passwords(sfs_options *options);
