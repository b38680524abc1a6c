// A scripted QNP4 store target for the client stream's tests and benchmark: the
// server half of one "QNP4Server" transaction, built on the message codecs. It
// answers the options exchange with a chosen version text and configuration, matches
// every menu entry against the hashes it has seen (MATCHED) or asks for its data,
// checks each received chunklet's bytes against its hash, answers cancels and
// stitches, and records what crossed the wire. Its tag answers are scripted.
//
// One target serves one transaction at a time on the caller's thread; `seen`
// survives between runs, so a second store of the same data finds its chunklets.
// No GoogleTest here: the benchmark includes it too.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/errstack.h"
#include "chunking/sq_parsed_chunklet.h"
#include "engine/sq_blob_tag.h"
#include "hash/signature.h"
#include "net/transact.h"
#include "qnp4/sq_qnp4_cancel.h"
#include "qnp4/sq_qnp4_chunklet_reply.h"
#include "qnp4/sq_qnp4_chunklet_request.h"
#include "qnp4/sq_qnp4_common.h"
#include "qnp4/sq_qnp4_menu_reply.h"
#include "qnp4/sq_qnp4_menu_request.h"
#include "qnp4/sq_qnp4_server.h"
#include "qnp4/sq_qnp4_stitch_reply.h"
#include "qnp4/sq_qnp4_stitch_request.h"

namespace tl_test {

struct Qnp4TargetScript {
    std::string version_text = "QNP4Server_V5";  // on channel 0; "Cancelled" refuses
    bool hello = true;                           // send the 401
    uint32_t hello_length = 12;                  // 8: no compress header version
    uint32_t menu_size = 1024;
    uint32_t header_version = 2;
    uint32_t pending_menus = 6;                  // in the hello: menus the source may have unanswered
    int64_t await_second_menu_us = 0;            // > 0: the first menu's reply waits this long for the second
    std::vector<uint8_t> server_tag;             // non-empty: the tag every tag/finish reply names
    bool omit_tag = false;                       // tag menus answered without a tag
    int fail_menu = -1;                          // this menu's reply carries `fail_code`
    int32_t fail_code = SQ_ERROR_CORRUPT;
    bool reorder_request = false;                // ask for entries 1, 0 and an unknown hash
    int signature_type = 9;                      // of the chunklet hashes (md5)
    bool version_after_menu = false;             // the version reply waits for the first menu
};

struct Qnp4TargetRecord {
    uint32_t client_flags = 0;
    uint16_t client_version = 0;
    std::string name;                    // the transaction name on channel 0
    std::vector<uint16_t> menu_flags;
    std::vector<uint32_t> menu_counts;
    std::vector<uint32_t> menu_positions;
    std::vector<uint64_t> menu_lengths;  // BLOB length of each menu
    std::vector<std::vector<uint8_t>> menu_tags;
    uint64_t chunklets_received = 0;
    uint64_t data_bytes = 0;             // chunklet data bytes on the wire
    uint64_t plain_bytes = 0;            // their uncompressed lengths
    uint64_t menu_bytes = 0;             // the lengths of all menu entries, matched or not
    uint64_t compressed = 0;             // chunklets that came compressed
    uint64_t incompressible = 0;         // chunklets flagged incompressible
    uint64_t bad_hashes = 0;             // chunklets whose bytes do not give their hash
    uint64_t replies_unasked = 0;        // chunklet replies beyond the hashes requested
    bool menu_before_reply = false;      // a menu arrived while one was unanswered
    bool cancelled = false;
    int32_t cancel_code = -2;            // carried by the 301 (0: none)
    std::string cancel_text;
    uint64_t stitches = 0;
    errstack_t *error = nullptr;         // the target's own failure
};

class Qnp4Target {
public:
    explicit Qnp4Target(Qnp4TargetScript script = {}) : script_(std::move(script)) {
        signature_ = sg_create(script_.signature_type);
    }
    ~Qnp4Target() {
        sg_destroy(signature_);
        if (record.error != nullptr)
            es_destroy(record.error);
    }
    Qnp4Target(const Qnp4Target &) = delete;
    Qnp4Target &operator=(const Qnp4Target &) = delete;

    Qnp4TargetScript script_;
    Qnp4TargetRecord record;
    std::set<std::string> seen;

    // Serves one store on `transaction` (the server end) until the finish menu, a
    // cancel, or a failure, kept in `record.error`.
    void serve(transact_t *transaction) {
        if (record.error != nullptr)
            es_destroy(record.error);
        const std::set<std::string> kept = seen;
        record = Qnp4TargetRecord{};
        seen = kept;
        record.error = run(transaction);
    }

private:
    static std::string key(const sq_parsed_chunklet &c) {
        return std::string(reinterpret_cast<const char *>(sq_chunklet_hash_bytes(&c.hash)),
                           sq_chunklet_hash_width(&c.hash));
    }

    errstack_t *exchange(transact_t *t) {
        if (transact_get_available(t, SQ_QNP4_CHANNEL_HELLO) == 0 && !tr_wait_available(t, SQ_QNP4_CHANNEL_HELLO, 1))
            return es_create(-1, "no options");
        if (errstack_t *e = sq_qnp4_client_answer_read(t, SQ_QNP4_CHANNEL_HELLO, &record.client_flags,
                                                       &record.client_version))
            return e;
        tr_wait_channel_end(t, 0);
        char name[64] = {};
        transact_read_available(t, 0, name, sizeof name - 1);
        record.name = name;
        // A source that waits for the version reply before its first menu never gets it.
        if (script_.version_after_menu && !tr_wait_available(t, SQ_QNP4_CHANNEL_MENU, 8))
            return es_create(-1, "no menu before the version reply");
        tr_write_string_end(t, 0, script_.version_text.c_str());
        if (script_.version_text == "Cancelled") {
            tr_end(t);
            return nullptr;
        }
        if (errstack_t *e = transact_reset_channel(t, 0))
            return e;
        if (!script_.hello) {
            // Something must arrive for the client's wait: an empty parcel elsewhere.
            return transact_write_direct(t, 7, nullptr, 0, true);
        }
        if (script_.hello_length == 12)
            return sq_qnp4_server_hello_write(t, SQ_QNP4_CHANNEL_HELLO, script_.pending_menus, script_.menu_size,
                                              script_.header_version);
        std::vector<uint8_t> out;
        sq_qnp4_put_header(&out, SQ_QNP4_SERVER_HELLO, 8);
        sq_qnp4_put_be32(&out, script_.pending_menus);
        sq_qnp4_put_be32(&out, script_.menu_size);
        return sq_qnp4_send_flush(t, SQ_QNP4_CHANNEL_HELLO, out);
    }

    // Asks for the data of the entries not matched; returns how many were asked.
    errstack_t *request(transact_t *t, const sq_qnp4_menu_request_t &menu,
                        const std::vector<sq_qnp4_outcome_t> &outcomes, uint32_t *asked) {
        const bool compressed = (menu.flags & SQ_QNP4_MENU_COMPRESSED_CHUNKLETS) != 0;
        if (!script_.reorder_request || menu.entries.size() < 2)
            return sq_qnp4_chunklet_request_write(t, SQ_QNP4_CHANNEL_CHUNKLET, SQ_QNP4_LAYOUT_HIGHEST, false,
                                                  compressed, &menu.tag, menu.entries, outcomes, 0, nullptr,
                                                  asked);
        // Entry 1, then entry 0 (behind it: no longer among the remaining entries),
        // then a hash the menu does not hold. Only entry 1 can be answered.
        sq_parsed_chunklet unknown = menu.entries[0];
        uint8_t other[32];
        std::memset(other, 0xEE, sizeof other);
        sq_chunklet_hash_set(&unknown.hash, other, sq_chunklet_hash_width(&unknown.hash));
        std::vector<uint8_t> body;
        sq_qnp4_put_be16(&body, compressed ? SQ_QNP4_CHUNKLET_REQUEST_COMPRESSED : 0);
        sq_qnp4_tag_put(&body, nullptr);
        sq_qnp4_put_be32(&body, 3);
        sq_qnp4_reference_record_put(&body, &menu.entries[1]);
        sq_qnp4_reference_record_put(&body, &menu.entries[0]);
        sq_qnp4_reference_record_put(&body, &unknown);
        std::vector<uint8_t> out;
        sq_qnp4_put_header(&out, SQ_QNP4_CHUNKLET_REQUEST, static_cast<uint32_t>(body.size()));
        out.insert(out.end(), body.begin(), body.end());
        *asked = 1;
        return sq_qnp4_send_flush(t, SQ_QNP4_CHANNEL_CHUNKLET, out);
    }

    errstack_t *receive(transact_t *t, uint32_t asked) {
        std::vector<uint8_t> buffer(1 << 20);
        for (uint32_t i = 0; i < asked; ++i) {
            sq_qnp4_chunklet_reply_t reply;
            sq_qnp4_chunklet_reply_init(&reply);
            errstack_t *e = sq_qnp4_chunklet_reply_read(t, SQ_QNP4_CHANNEL_CHUNKLET, buffer.data(), buffer.size(),
                                                        nullptr, nullptr, &reply);
            if (e == nullptr) {
                const sq_parsed_chunklet &c = reply.chunklet;
                ++record.chunklets_received;
                record.data_bytes += sq_qnp4_chunklet_stored_length(&c);
                record.plain_bytes += c.length;
                record.compressed += (c.flags & SQ_PARSED_CHUNKLET_COMPRESSED) != 0 ? 1 : 0;
                record.incompressible += (c.flags & SQ_PARSED_CHUNKLET_INCOMPRESSIBLE) != 0 ? 1 : 0;
                if (!sq_parsed_chunklet_check_hash(&c, signature_, true))
                    ++record.bad_hashes;
                seen.insert(key(c));
            }
            sq_qnp4_chunklet_reply_clear(&reply);
            if (e != nullptr)
                return e;
        }
        return nullptr;
    }

    // Waits at most `timeout_us` for bytes on the menu channel.
    static errstack_t *await_menu(transact_t *t, int64_t timeout_us) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(timeout_us);
        while (transact_get_available(t, SQ_QNP4_CHANNEL_MENU) == 0 && std::chrono::steady_clock::now() < end) {
            bool ready = false;
            if (errstack_t *e = transact_wait_input(t, 10000, &ready))
                return e;
        }
        return nullptr;
    }

    errstack_t *menu(transact_t *t, uint32_t code, uint32_t length, bool *done) {
        sq_qnp4_menu_request_t menu;
        sq_qnp4_menu_request_init(&menu, 0, 0, 0, nullptr);
        errstack_t *e = sq_qnp4_menu_request_read(t, SQ_QNP4_CHANNEL_MENU, code, length, nullptr, &menu);
        if (e != nullptr) {
            sq_qnp4_menu_request_clear(&menu);
            return e;
        }
        const int index = static_cast<int>(record.menu_flags.size());
        record.menu_flags.push_back(menu.flags);
        record.menu_counts.push_back(static_cast<uint32_t>(menu.entries.size()));
        record.menu_positions.push_back(menu.position);
        record.menu_lengths.push_back(menu.blob_length);
        record.menu_tags.emplace_back(sq_blob_tag_get_data(&menu.tag),
                                      sq_blob_tag_get_data(&menu.tag) + sq_blob_tag_get_length(&menu.tag));
        for (const sq_parsed_chunklet &c : menu.entries)
            record.menu_bytes += c.length;
        std::vector<sq_qnp4_outcome_t> outcomes;
        for (const sq_parsed_chunklet &c : menu.entries)
            outcomes.push_back(seen.count(key(c)) != 0 ? sq_qnp4_outcome_t{SQ_QNP4_OUTCOME_MATCHED, 1}
                                                       : sq_qnp4_outcome_t{SQ_QNP4_OUTCOME_NEEDED, 0});
        uint32_t asked = 0;
        for (const sq_qnp4_outcome_t &outcome : outcomes)
            asked += outcome.word != SQ_QNP4_OUTCOME_MATCHED ? 1 : 0;
        if (asked != 0)
            e = request(t, menu, outcomes, &asked);
        if (e == nullptr)
            e = receive(t, asked);
        // A source told that one menu may be unanswered sends nothing on channel 4 before
        // this reply; one told more may send the next menus meanwhile.
        if (e == nullptr) {
            const bool finish_menu = (menu.flags & SQ_QNP4_MENU_FINISH) != 0;
            if (index == 0 && !finish_menu && script_.await_second_menu_us > 0)
                e = await_menu(t, script_.await_second_menu_us);
            while (tr_receive_pending(t)) {
            }
            if (transact_get_available(t, SQ_QNP4_CHANNEL_MENU) != 0)
                record.menu_before_reply = true;
            if (transact_get_available(t, SQ_QNP4_CHANNEL_CHUNKLET) != 0)
                ++record.replies_unasked;
        }
        const bool tag_menu = (menu.flags & SQ_QNP4_MENU_TAG) != 0;
        const bool finish = (menu.flags & SQ_QNP4_MENU_FINISH) != 0;
        if (e == nullptr) {
            errstack_t *carried =
                index == script_.fail_menu ? es_create(script_.fail_code, "Unable to store data.") : nullptr;
            sq_blob_tag_t tag;
            sq_blob_tag_init(&tag, nullptr, 0);
            if ((tag_menu || finish) && carried == nullptr) {
                if (!script_.server_tag.empty())
                    sq_blob_tag_set(&tag, script_.server_tag.data(), script_.server_tag.size());
                else if (!(script_.omit_tag && tag_menu))
                    sq_blob_tag_set(&tag, sq_blob_tag_get_data(&menu.tag), sq_blob_tag_get_length(&menu.tag));
            }
            sq_qnp4_menu_reply_t reply;
            sq_qnp4_menu_reply_init(&reply, finish && carried == nullptr, menu.position,
                                    static_cast<uint32_t>(outcomes.size()), &tag, carried);
            reply.outcomes = outcomes;
            sq_operation_statistics_set(&reply.statistics, record.plain_bytes, record.plain_bytes,
                                        record.data_bytes);
            e = sq_qnp4_menu_reply_write(&reply, t, SQ_QNP4_CHANNEL_MENU, nullptr);
            sq_qnp4_menu_reply_clear(&reply);
            sq_blob_tag_finalise(&tag);
            *done = finish && carried == nullptr;
        }
        sq_qnp4_menu_request_clear(&menu);
        return e;
    }

    errstack_t *run(transact_t *t) {
        if (errstack_t *e = exchange(t))
            return e;
        if (script_.version_text == "Cancelled")
            return nullptr;
        for (bool done = false; !done;) {
            uint32_t code = 0;
            uint32_t length = 0;
            if (errstack_t *e = sq_qnp4_header_read(t, SQ_QNP4_CHANNEL_MENU, &code, &length))
                return e;
            if (code == SQ_QNP4_CANCEL_REQUEST) {
                errstack_t *reason = nullptr;
                if (errstack_t *e = sq_qnp4_cancel_request_read(t, SQ_QNP4_CHANNEL_MENU, length, &reason))
                    return e;
                record.cancelled = true;
                record.cancel_code = reason != nullptr ? es_get_code(reason) : 0;
                if (reason != nullptr) {
                    record.cancel_text = es_text(reason, ES_STYLE_ONE_LINE);
                    es_destroy(reason);
                }
                return sq_qnp4_cancel_reply_write(t, SQ_QNP4_CHANNEL_MENU);
            }
            if (code == SQ_QNP4_STITCH_REQUEST) {
                sq_qnp4_stitch_request_t stitch;
                if (errstack_t *e = sq_qnp4_stitch_request_read(&stitch, t, SQ_QNP4_CHANNEL_MENU, length))
                    return e;
                ++record.stitches;
                if (errstack_t *e = sq_qnp4_stitch_reply_write(stitch.length, false, nullptr, t,
                                                               SQ_QNP4_CHANNEL_MENU))
                    return e;
                if (errstack_t *e = transact_flush_channel(t, SQ_QNP4_CHANNEL_MENU))
                    return e;
                continue;
            }
            if (code != SQ_QNP4_MENU_REQUEST)
                return sq_qnp4_unexpected_command(code);
            if (errstack_t *e = menu(t, code, length, &done))
                return e;
        }
        return nullptr;
    }

    sg_instance *signature_ = nullptr;
};

}  // namespace tl_test
