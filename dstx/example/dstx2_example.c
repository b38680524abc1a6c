/* A small client of the dstx2 interface: connects to a store server, opens its
 * repository, makes a session, starts and finishes it and prints the repository's
 * tag width.
 *
 *   dstx2_example <server> <port> <server id> <password>
 *
 * Exits 0 on success; otherwise prints the failing call, its status, the status
 * text and the message, and exits 1. */
#include <stdio.h>
#include <stdlib.h>

#include "dstx2.h"

/* Runs a full client life cycle in order: initialise, credential, handle, connect, open, session,
   then the same steps undone in reverse. A failing step is printed by a shared helper, which also
   frees the message and returns 1, and then jumps to the label that undoes just the steps already
   completed. The labels fall through to one another, so a later entry point undoes less. */
static int report(const char *call, uint32_t status, char *message) {
    fprintf(stderr, "%s: %u (%s)%s%s\n", call, (unsigned)status, dstx2_strerror(status), message != NULL ? ": " : "",
            message != NULL ? message : "");
    if (message != NULL) dstx2_free_error_string(message);
    return 1;
}

int main(int argc, char **argv) {
    char *message = NULL;
    dstx_credential *credential = NULL;
    dstx_handle *handle = NULL;
    dstx_session *session = NULL;
    int32_t tag_length = 0;
    uint32_t status;
    /* Becomes 1 on any reported failure and is not reset, so a clean-up that succeeds does not
       hide an earlier error. */
    int failed = 0;

    /* The program name counts, so four arguments make argc 5. A wrong count exits with 2 before
       anything has been set up. */
    if (argc != 5) {
        fprintf(stderr, "usage: %s <server> <port> <server id> <password>\n", argv[0]);
        return 2;
    }
    status = dstx2_initialize("dstx2_example", &message);
    /* Returns directly, because no later step has run and there is nothing to undo. */
    if (status != 0) return report("dstx2_initialize", status, message);
    printf("%s\n", dstx2_get_version_string());

    status = dstx2_credential_create_password(DSTX2_SECURITY_SHA256_AES256, argv[4], 0, &credential, &message);
    if (status != 0) {
        failed = report("dstx2_credential_create_password", status, message);
        goto finalise;
    }
    /* atoi gives 0 for a port that does not start with a number; the text is not checked here. */
    status = dstx2_handle_create_remote_with_credential(argv[1], atoi(argv[2]), 0, argv[3], credential, 0, &handle,
                                                        &message);
    if (status != 0) {
        failed = report("dstx2_handle_create_remote_with_credential", status, message);
        goto credential;
    }
    status = dstx2_connect(handle, 0, &message);
    if (status != 0) {
        failed = report("dstx2_connect", status, message);
        goto handle;
    }
    status = dstx2_open(handle, DSTX2_FLAG_FOREGROUND, &message);
    if (status != 0) {
        failed = report("dstx2_open", status, message);
        goto disconnect;
    }
    status = dstx2_session_create(handle, 0, &session, &message);
    if (status != 0) {
        failed = report("dstx2_session_create", status, message);
        goto close;
    }
    /* A failed start needs no jump: the session exists either way, so both branches go on to
       destroy it, and only a started one is finished. */
    status = dstx2_session_start(session, 0, &message);
    if (status != 0) {
        failed = report("dstx2_session_start", status, message);
    } else {
        status = dstx2_session_get_tag_length(session, &tag_length, &message);
        if (status != 0) failed = report("dstx2_session_get_tag_length", status, message);
        else printf("tag width: %d bytes\n", (int)tag_length);
        /* Runs even when reading the tag width failed, because the session is still started. */
        status = dstx2_session_finish(session, 0, &message);
        if (status != 0) failed = report("dstx2_session_finish", status, message);
    }

    status = dstx2_session_destroy(session, 0, &message);
    if (status != 0) failed = report("dstx2_session_destroy", status, message);
/* Entered by jump when no session could be created; the success path arrives here after destroying
   its session. */
close:
    status = dstx2_close(handle, 0, &message);
    if (status != 0) failed = report("dstx2_close", status, message);
disconnect:
    status = dstx2_disconnect(handle, 0, &message);
    if (status != 0) failed = report("dstx2_disconnect", status, message);
/* Labels have their own name space in C, so this one and credential below do not clash with the
   variables of the same names. */
handle:
    status = dstx2_handle_destroy(handle, 0, &message);
    if (status != 0) failed = report("dstx2_handle_destroy", status, message);
/* The credential goes after the handle that was created with it. */
credential:
    status = dstx2_credential_destroy(credential, 0, &message);
    if (status != 0) failed = report("dstx2_credential_destroy", status, message);
finalise:
    status = dstx2_finalize(&message);
    if (status != 0) failed = report("dstx2_finalize", status, message);
    return failed;
}
