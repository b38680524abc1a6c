/*
 * Answers with a digest recorded in the data where there is one and falls back on the md5 row
 * otherwise. Each block fed refreshes `found`, and the retrieval reads that flag to choose between
 * `stored` and the embedded MD5 state. The batch slot reaches the same choice per record without a
 * running state.
 */
#include "hash/sf_playback_md5.h"

#include <cstring>

#include "base/assertion.h"
#include "chunking/tl_mocklet.h"

static constexpr const char *AS_MODULE = "sf_playback_md5";

namespace {

constexpr uwide WIDTH = SF_MD5_DIGEST_SIZE;

sf_playback_md5_state_t *state_of(void *state) { return static_cast<sf_playback_md5_state_t *>(state); }

void playback_init(void *state) {
    sf_playback_md5_state_t *s = state_of(state);
    s->md5 = sf_md5_descriptor();
    // The md5 slots work directly on the embedded `md5_state`, so a row with a larger state would
    // write past the field.
    TL_ASSERT(s->md5->state_size == sizeof s->md5_state, "MD5 state size %llu.",
              static_cast<unsigned long long>(s->md5->state_size));
    s->md5->initializer(&s->md5_state);
    s->found = 0;
}

void playback_copy(const void *source, void *destination, const sg_descriptor *) {
    const auto *from = static_cast<const sf_playback_md5_state_t *>(source);
    sf_playback_md5_state_t *to = state_of(destination);
    memcpy(to->stored, from->stored, sizeof to->stored);
    to->found = from->found;
    to->md5 = from->md5;
    // The nested state is copied by its own row's rule: its copy slot, or plain bytes where that
    // is null. The source must be initialised, as its row pointer is followed here.
    if (from->md5->copy != nullptr)
        from->md5->copy(&from->md5_state, &to->md5_state, from->md5);
    else
        memcpy(&to->md5_state, &from->md5_state, from->md5->state_size);
}

void playback_block(void *state, const void *data, uint64_t length) {
    sf_playback_md5_state_t *s = state_of(state);
    s->found = tl_mocklet_get_digest(data, length, s->stored, WIDTH) ? 1 : 0;
    // With the switch on, a mock is hashed too, although its recorded digest is what a retrieval
    // right after it returns.
    if (tl_mocklet_simulate_work() || s->found == 0)
        s->md5->block(&s->md5_state, data, length);
}

void playback_retrieve(const void *state, uint8_t *digest) {
    const auto *s = static_cast<const sf_playback_md5_state_t *>(state);
    if (s->found != 0)
        memcpy(digest, s->stored, WIDTH);
    else
        s->md5->retrieval(&s->md5_state, digest);
}

// The batch MD5 over all records, then the recorded digest of every mock.
void playback_batch(sg_batch_record *records, uint64_t count) {
    // MD5 must come first: run second, it would overwrite the recorded digests.
    sg_digest_batch(SG_MD5, records, count);
    for (uint64_t k = 0; k < count; ++k)
        (void)tl_mocklet_get_digest(records[k].data, records[k].length, records[k].digest, WIDTH);
}

constexpr sg_descriptor kRow = {
    SG_DESCRIPTOR_MAGIC1,
    WIDTH,
    sizeof(sf_playback_md5_state_t),
    "Playback_MD5",
    "Playback_MD5",
    playback_init,
    playback_copy,
    playback_block,
    playback_retrieve,
    sf_md5_standard_digest,
    nullptr,
    playback_batch,
    SG_DESCRIPTOR_MAGIC2,
};

}  // namespace

const sg_descriptor *sf_playback_md5_descriptor() { return &kRow; }
