// A scripted StreamBLOB server half for the client tests and benchmarks: serves one
// transaction on the server end of a transaction pair, reading a BLOB held in memory
// (OpenBLOB) or taking a stored one (CreateBLOB), and records what crossed the wire.
// Scripted faults: a corrupted byte served, a store answered with an error.
//
// One peer serves one transaction at a time on the calling thread. No GoogleTest here:
// the benchmark includes it too.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "base/errstack.h"
#include "engine/sq_trans.h"
#include "net/transact.h"

namespace tl_test {

struct StreamBlobPeer {
    std::vector<uint8_t> blob;       // served by OpenBLOB, filled by CreateBLOB
    std::vector<uint8_t> tag;        // what a close of a store answers
    int64_t corrupt_at = -1;         // this byte of the BLOB is served flipped
    int32_t fail_code = 0;           // a store's close answers this error
    std::string name, mode;          // channels 0 and 1
    std::vector<uint8_t> commands;
    uint64_t data_bytes = 0;         // bytes served or received on the data channels

    // Serves until the close or end command; false when the transaction failed.
    bool serve(transact_t *t) {
        try {
            run(t);
            return true;
        } catch (const tl::TransactError &) {
            return false;
        }
    }

private:
    static std::string text(transact_t *t, uint32_t channel) {
        tr_wait_channel_end(t, channel);
        std::string out(transact_get_available(t, channel), '\0');
        if (!out.empty())
            (void)transact_read_available(t, channel, out.data(), out.size());
        return out;
    }
    static uint64_t be64(transact_t *t, uint32_t channel) {
        uint64_t value = 0;
        if (errstack_t *error = transact_read_be64(t, channel, &value)) {
            es_destroy(error);
            throw tl::TransactError();
        }
        return value;
    }
    static void send_be64(transact_t *t, uint32_t channel, uint64_t value) {
        if (errstack_t *error = transact_write_be64(t, channel, value)) {
            es_destroy(error);
            throw tl::TransactError();
        }
    }

    void run(transact_t *t) {
        name = text(t, 0);
        mode = text(t, 1);
        const bool reading = mode == "OpenBLOB";
        uint64_t offset = 0;
        if (reading) {
            (void)text(t, 5);
            send_be64(t, 2, blob.size());
            tr_flush_channel(t, 2);
        } else {
            blob.clear();
        }
        for (;;) {
            uint8_t command = 0;
            bool complete = false;
            uint64_t count = 0;
            errstack_t *error = transact_read(t, 6, &command, 1, &complete, &count);
            if (error != nullptr || !complete) {
                es_destroy(error);
                throw tl::TransactError();
            }
            commands.push_back(command);
            if (command == 1) {
                const uint64_t want = be64(t, 7);
                const uint64_t n = offset >= blob.size() ? 0 : std::min<uint64_t>(want, blob.size() - offset);
                std::vector<uint8_t> part(blob.begin() + static_cast<std::ptrdiff_t>(offset),
                                          blob.begin() + static_cast<std::ptrdiff_t>(offset + n));
                if (corrupt_at >= 0 && static_cast<uint64_t>(corrupt_at) >= offset &&
                    static_cast<uint64_t>(corrupt_at) < offset + n)
                    part[corrupt_at - offset] ^= 0xFF;
                if (n != 0)
                    tr_write(t, 3, part.data(), n);
                tr_flush_channel(t, 3);
                send_be64(t, 2, n);
                tr_flush_channel(t, 2);
                offset += n;
                data_bytes += n;
            } else if (command == 2) {
                const uint64_t n = be64(t, 7);
                std::vector<uint8_t> part(n);
                if (n != 0) {
                    error = transact_read(t, 8, part.data(), n, &complete, &count);
                    if (error != nullptr || !complete) {
                        es_destroy(error);
                        throw tl::TransactError();
                    }
                }
                if (blob.size() < offset + n)
                    blob.resize(offset + n);
                std::copy(part.begin(), part.end(), blob.begin() + static_cast<std::ptrdiff_t>(offset));
                offset += n;
                data_bytes += n;
            } else if (command == 3) {
                offset = be64(t, 7);
            } else {
                errstack_t *reply = nullptr;
                if (command == 5 && !reading && fail_code != 0)
                    reply = es_create(fail_code, "Scripted store failure.");
                if (command == 5 && !reading && reply == nullptr && !tag.empty()) {
                    tr_write(t, 4, tag.data(), tag.size());
                    tr_flush_channel(t, 4);
                }
                sq_trans_error_write(t, reply, 0, 1);
                if (reply != nullptr)
                    es_destroy(reply);
                tr_end(t);
                tr_wait_end(t);
                tr_finish(t);
                return;
            }
        }
    }
};

}  // namespace tl_test
