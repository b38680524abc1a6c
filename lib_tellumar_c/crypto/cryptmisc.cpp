#include "crypto/cryptmisc.h"

#include <cstring>

#include "base/assertion.h"
#include "files/file.h"
#include "hash/signature.h"
#include "memory/mem_thin.h"

static constexpr const char *AS_MODULE = "cryptmisc";

namespace {

constexpr uint32_t kFileBufferSize = 2097152;  // 2 MiB per read

}  // namespace

void cryptmisc_digest_iterated(int type, const void *data, uwide length, uint64_t times, uint8_t *output) {
    if (times == 0) {
        TL_FAIL("\"times\" parameter must be greater than 0.");
        return;
    }
    sg_instance *instance = sg_create(type);
    uwide width = sg_width(instance);
    sg_add_bytes(instance, data, length);
    sg_retrieve_to(instance, output);
    sg_destroy(instance);
    // Each further round digests exactly the previous digest.
    uint8_t digest[SG_MAX_WIDTH];
    for (uint64_t round = 1; round < times; ++round) {
        instance = sg_create(type);
        sg_add_bytes(instance, output, width);
        sg_retrieve_to(instance, digest);
        memcpy(output, digest, width);
        sg_destroy(instance);
    }
}

void cryptmisc_sha1_iterated(const void *data, uwide length, uint64_t times, uint8_t *output) {
    cryptmisc_digest_iterated(SG_SHA1, data, length, times, output);
}

void cryptmisc_sha256_iterated(const void *data, uwide length, uint64_t times, uint8_t *output) {
    cryptmisc_digest_iterated(SG_SHA256, data, length, times, output);
}

errstack_t *cryptmisc_digest_file(const char *path, int type, uint8_t *output) {
    file_t *file = nullptr;
    errstack_t *error = file_open(&file, path, FILE_RDONLY | FILE_BINARY);
    if (error != nullptr)
        return error;
    sg_instance *instance = sg_create(type);
    auto *buffer = static_cast<uint8_t *>(mem_alloc(kFileBufferSize));
    for (;;) {
        uint32_t count = 0;
        error = file_read(file, buffer, kFileBufferSize, &count);
        if (error != nullptr || count == 0)
            break;
        sg_add_bytes(instance, buffer, count);
    }
    error = es_keep_first(error, file_close(file));
    if (error == nullptr)
        sg_retrieve_to(instance, output);
    mem_free(buffer);
    sg_destroy(instance);
    return error;
}
