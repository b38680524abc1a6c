// libFuzzer target over the storage server's dispatcher: a server runs in-process on
// loopback over a temporary store; each input connects with the client's scripted
// handshake, agreeing on the channel count the input chooses (and may open the
// store), then its bytes become transaction names and channel payloads in
// well-formed parcels, one transaction after another, until the input ends or the
// server closes the connection. Whatever the bytes, the server must
// answer or close, never crash, assert, hang or allocate without bound, and every
// connection must be gone before the next input.
#include <bitset>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

#include "base/errstack.h"
#include "base/progparam.h"
#include "base/tellumarlib.h"
#include "engine/sq_client.h"
#include "engine/sq_config.h"
#include "engine/sq_credential.h"
#include "engine/sq_param.h"
#include "engine/sq_qnp.h"
#include "engine/sq_server.h"
#include "engine/sq_server_state.h"
#include "engine/sq_server_transaction.h"
#include "engine/sq_strathom_registry.h"
#include "engine/sq_strathom_store.h"
#include "engine/sq_trans.h"
#include "fuzz_support.h"
#include "support/narrow_client.h"
#include "handle/sq_handle.h"
#include "log/log.h"
#include "net/server.h"
#include "net/transact.h"
#include "text/linemac.h"
#include "threads/tl_mutex_hold.h"

namespace {

sq_config *config = nullptr;
sq_server_t *server = nullptr;
sq_credential_t *none = nullptr;
log_t *client_log = nullptr;

void drop(errstack_t *error) {
    if (error != nullptr)
        es_destroy(error);
}

void start() {
    // The whole base library (threads, sockets, TLS), not only what fuzz_start sets up.
    require(tellumarlib_initialise());
    const std::string dir = fuzz_temp_dir("fuzz_server_dispatch");
    progparam_t block;
    sq_param_fill(&block);
    progparam_apply(&block);
    require(sq_library_initialise() == nullptr);
    client_log = log_create(nullptr, "fuzz", nullptr);
    log_set_level(client_log, 0xFF, LOG_LEVEL_SILENCE);
    const std::string root = dir + "store/";
    require(sq_strathom_create_store(root.c_str(), nullptr, client_log) == nullptr);
    sq_handle_set_local_engine(sq_server_store_engine());
    // The server makes ServerDir its working directory; libFuzzer writes its corpus
    // and crash files relative to the directory it started in, so keep that one.
    std::string here(4096, '\0');
    require(getcwd(here.data(), here.size()) != nullptr);
    here.resize(std::strlen(here.c_str()));
    here += "/";
    std::ofstream(dir + "server.cfg")
        << "=====(BeginStrathomServerConfigV1)=====\n-----(BeginMasterServer)-----\n"
           "Arguments None\nListenIP 127.0.0.1\nServerIP *\nClientIP *\nPort 0\nMemoryLimit None\nServerDir "
        << here
        << "\nLogFile None\nPIDFile None\nUser *\nGroup *\nTimeoutMillisecs 5000\nNeedsSuper No\n"
           "AdminEmail a@b\nLogStreamSeverity Silence\nLogFileSeverity Silence\nLogSystemSeverity Silence\n"
           "-----(EndMasterServer)-----\n-----(BeginDefaultSettings)-----\n"
           "Enabled Yes\nServerIP *\nClientIP *\nSecurity None\nCompression None\nSQRootDir "
        << root
        << "\nUser *\nGroup *\nTimeoutMillisecs 5000\nAdminEmail a@b\nFileWriteRoot "
        << dir
        << "\nDomain None\nDomainAlias None\n-----(EndDefaultSettings)-----\n"
           "-----(BeginVirtualServer)-----\nID a\nDesc Server a\n-----(EndVirtualServer)-----\n"
           "=====(EndStrathomServerConfigV1)=====\n";
    linemac_t *macros = lm_create();
    require(sq_config_load((dir + "server.cfg").c_str(), macros, &config) == nullptr);
    lm_destroy(macros);
    require(sq_server_create(nullptr, nullptr, nullptr, config, &server) == nullptr);
    std::thread([] { drop(sq_server_serve(server)); }).detach();
    while (sq_server_get_port(server) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    require(sq_credential_create("", "", &none) == nullptr);
}

// Undoes what an earlier input changed server-wide, so that every input connects.
void reset_limits() {
    server_set_max_clients(server->frame, 16);
    sq_virtual_server *vserver = sq_config_find_by_id(config, "a");
    tl_mutex_hold hold(vserver->mutex);
    vserver->max_clients_number = SQ_CONFIG_UNLIMITED;
}

// Reads a byte of the input, 0 past its end.
struct Input {
    const uint8_t *data;
    size_t size;
    size_t at = 0;
    bool done() const { return at >= size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
};

// Sends one transaction of the input; false once the connection is gone.
bool one_transaction(transact_t *transaction, Input &in) {
    const uint8_t selector = in.byte();
    std::string name;
    if (selector < 2 * SQ_SERVER_TRANSACTION_COUNT) {
        name = sq_server_transaction_table[selector % SQ_SERVER_TRANSACTION_COUNT].wire_name;
    } else {  // a raw name of up to 15 bytes
        for (uint8_t n = in.byte() % 16; n > 0; --n)
            name.push_back(static_cast<char>(in.byte()));
    }
    // A remote connection would resolve and connect to hosts the input names: the
    // fuzzer stays on its socket pair.
    if (name == sq_server_transaction_table[SQ_TRANS_REMOTE_CONNECT].wire_name)
        return true;
    try {
        tr_write_end(transaction, 0, name.data(), name.size());
        std::bitset<SQ_TRANS_CHANNELS> ended;  // a client never writes to a channel it ended
        for (uint8_t writes = in.byte() % 5; writes > 0 && !in.done(); --writes) {
            // Mostly the channels every request has, now and then one beyond them.
            const uint8_t pick = in.byte();
            const uint32_t channel = pick < 224 ? 1 + pick % 7 : 1 + pick % (SQ_TRANS_CHANNELS - 1);
            const size_t length = in.byte();
            std::string bytes;
            for (size_t i = 0; i < length && !in.done(); ++i)
                bytes.push_back(static_cast<char>(in.byte()));
            const bool end = in.byte() & 1;
            if (ended[channel])
                continue;
            if (end) {
                tr_write_end(transaction, channel, bytes.data(), bytes.size());
                ended[channel] = true;
            } else {
                tr_write(transaction, channel, bytes.data(), bytes.size());
            }
        }
        tr_end(transaction);
        tr_wait_end(transaction);
        tr_finish(transaction);
    } catch (const tl::TransactError &) {
        return false;
    }
    return true;
}

// The threads of this process, as the kernel lists them.
size_t thread_count() {
    std::error_code error;
    size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
         it.increment(error))
        ++count;
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static bool started = (start(), true);
    (void)started;
    reset_limits();
    const size_t threads_before = thread_count();
    Input in{data, size};
    const uint8_t first = in.byte();
    const bool open = first & 1;
    // Bits 1 to 5 choose the agreed channel count; 0 leaves it to the client (all 32).
    const uint32_t channels = (first >> 1) & 0x1f;
    // An input whose handshake does not succeed is skipped, not counted against the
    // server.
    if (channels != 0) {
        // Its own transaction keeps every channel, so the input can send what a narrow
        // peer could not.
        const tl_test::NarrowClient narrow(
            sq_server_get_port(server), channels, none, client_log,
            {.timeout = 5000, .read_timeout = 5000, .own_channels = SQ_TRANS_CHANNELS, .open = open});
        if (narrow.ready())
            while (!in.done() && one_transaction(narrow.transaction(), in)) {
            }
    } else {
        sq_client_t *client = sq_client_create();
        errstack_t *error = sq_client_connect(client, "127.0.0.1", sq_server_get_port(server), "a", none, SQ_QNP_4,
                                              5000, false, open, client_log, nullptr);
        if (error == nullptr) {
            sq_client_set_read_timeout(client, 5000);
            while (!in.done() && one_transaction(sq_client_get_transaction(client), in)) {
            }
            drop(sq_client_abort(client));
        }
        drop(error);
        sq_client_destroy(client);
    }
    // The connection's thread must have released everything before the next input.
    for (int i = 0; i < 1000 && sq_server_connection_count(server->state) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    require(sq_server_connection_count(server->state) == 0);
    // A connection's thread still ends after it left the count; the leak check that
    // follows an input must not meet it half gone. (A thread the input started that
    // stays, such as a store's, only makes this wait run out.)
    for (int i = 0; i < 200 && thread_count() > threads_before; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return 0;
}
