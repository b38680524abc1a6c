// A client of the storage server that agrees on a transaction channel count of its
// own choosing: the client library always asks for all of them, so the connection is
// made step by step as the client does, with a "Hello" of its own. Its own
// transaction may keep more channels than were agreed, so it can send what a narrow
// peer could not. No GoogleTest here: the dispatcher's fuzz target uses it too.
#pragma once

#include <cstdint>
#include <string>

#include "base/errstack.h"
#include "engine/sq_qnp.h"
#include "engine/sq_trans.h"
#include "engine/sq_trans_authenticate.h"
#include "engine/sq_trans_compress.h"
#include "engine/sq_trans_difference.h"
#include "engine/sq_trans_hello.h"
#include "engine/sq_trans_interactive.h"
#include "engine/sq_trans_open.h"
#include "handle/sq_handle.h"
#include "net/clientsv.h"
#include "net/transact.h"
#include "settings/sq_settings.h"
#include "text/rope.h"

struct log_t;
struct sq_credential_t;

namespace tl_test {

class NarrowClient {
public:
    struct Options {
        uint64_t timeout = 10000;      // connecting, in milliseconds
        uint64_t read_timeout = 0;     // of every read, in milliseconds; 0: none
        uint32_t own_channels = 0;     // the transaction's own count; 0: its default
        bool open = false;             // also opens the store
    };

    // Connects to 127.0.0.1:`port`, says "Hello" for `channels` channels and, when that
    // is agreed, selects virtual server "a" and authenticates with `credential` as any
    // client does (then agrees on compression and differencing, and may open the store).
    NarrowClient(uint16_t port, uint32_t channels, const sq_credential_t *credential, log_t *log,
                 const Options &options) {
        hello_ = cs_connect("127.0.0.1", port, options.timeout, log, nullptr, &connection_);
        if (hello_ != nullptr)
            return;
        if (options.read_timeout != 0)
            cs_set_read_timeout(connection_, options.read_timeout);
        hello_ = sq_trans_check_greeting(connection_);
        if (hello_ != nullptr)
            return;
        transaction_ = transact_create(connection_);
        if (options.own_channels != 0)
            (void)transact_set_channel_count(transaction_, options.own_channels);
        hello_ = hello(channels);
        if (hello_ == nullptr)
            ready_ = discard(handshake(credential, options.open));
    }
    NarrowClient(uint16_t port, uint32_t channels, const sq_credential_t *credential, log_t *log)
        : NarrowClient(port, channels, credential, log, Options{}) {}
    ~NarrowClient() {
        discard(hello_);
        if (transaction_ != nullptr)
            transact_destroy(transaction_);
        if (connection_ != nullptr)
            discard(cs_destroy(connection_));
    }
    NarrowClient(const NarrowClient &) = delete;
    NarrowClient &operator=(const NarrowClient &) = delete;

    transact_t *transaction() const { return transaction_; }
    // Why the connection did not get past "Hello": the server's answer to it, or the
    // failure to connect or read the greeting; NULL when it agreed.
    errstack_t *hello() const { return hello_; }
    // Past "Hello" and the rest of the handshake.
    bool ready() const { return ready_; }

private:
    // True when `error` is NULL; destroys it otherwise.
    static bool discard(errstack_t *error) {
        if (error == nullptr)
            return true;
        es_destroy(error);
        return false;
    }
    errstack_t *hello(uint32_t channels) {
        rope_t *banner = rope_create("");
        sq_trans_own_banner(banner);
        const std::string parameters = "CHANNELS=" + std::to_string(channels) + ",CONNECTION_ID=1";
        errstack_t *error = nullptr;
        try {
            tr_write_string(transaction_, 0, "Hello");
            tr_write_string(transaction_, 1, SQ_TRANS_PROTOCOL);
            tr_write_string(transaction_, 2, rope_get_string(banner));
            tr_write_string(transaction_, 3, parameters.c_str());
            tr_end(transaction_);
            tr_wait_end(transaction_);
            error = sq_trans_error_read(transaction_, 1, 2);
            tr_finish(transaction_);
        } catch (const tl::TransactError &) {
            error = es_keep_first(error, sq_trans_exception_error(transaction_));
        }
        rope_destroy(banner);
        return error;
    }
    errstack_t *handshake(const sq_credential_t *credential, bool open) {
        rope_t *offer = rope_create("");
        uint32_t compression = 0;
        int32_t differencing = 0;
        errstack_t *error = sq_trans_select_server_client(transaction_, "127.0.0.1", "a");
        if (error == nullptr)
            error = sq_trans_authenticate_client(transaction_, credential, "127.0.0.1");
        if (error == nullptr)
            error = sq_trans_select_compression_client(transaction_, offer, &compression);
        if (error == nullptr)
            error = sq_trans_select_difference_client(transaction_, offer, &differencing, SQ_QNP_4);
        if (error == nullptr && open) {
            sq_settings *settings = sq_settings_create();
            uint32_t count = 0;
            uint64_t compression_set = 0;
            error = sq_trans_open_client(transaction_, SQ_OPEN_RECOVER_BACKGROUND, settings, &count, &compression_set,
                                         offer);
            sq_settings_destroy(settings);
        }
        rope_destroy(offer);
        return error;
    }

    cs_t *connection_ = nullptr;
    transact_t *transaction_ = nullptr;
    errstack_t *hello_ = nullptr;
    bool ready_ = false;
};

}  // namespace tl_test
