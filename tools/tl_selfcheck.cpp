// Runs the base runtime's self-checks: starts the library in its stages, exercises
// each package's main path once and reports what it found, then ends the library.
// Exit status 0 when every check passed; a broken constant table or digest ends the
// program with the library's own fatal report.
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/objtable.h"
#include "base/tellumarlib.h"
#include "base/tl_random.h"
#include "chunking/chunklet_parser.h"
#include "compress/cf_lzjb.h"
#include "crypto/encrypt.h"
#include "hash/signature.h"
#include "memory/mem_thin.h"

namespace {

int g_failures = 0;

// A failed check is only counted, so the checks after it still run; main turns the count into the
// closing line and the exit status.
void check(bool ok, const char *what) {
    std::printf("%-48s %s\n", what, ok ? "ok" : "FAILED");
    if (!ok)
        ++g_failures;
}

void check_memory() {
    void *block = mem_alloc(100);
    std::memset(block, 0xA5, 100);
    // The resize takes the address of the pointer because the block may move; from here on only
    // the updated pointer is valid.
    mem_realloc(&block, 1000);
    // Byte 99 is the last one filled before the resize, so finding 0xA5 there shows that the old
    // contents survived the growth to 1000 bytes.
    bool ok = mem_block_size(block) == 1000 && static_cast<unsigned char *>(block)[99] == 0xA5;
    mem_free(block);
    check(ok, "memory bank: allocate, resize, free");
}

// Nothing is registered here: the lookup relies on main having started the library first.
void check_object_table() {
    check(ot_is_registered(0xFFD0C5F3), "object-type table: library types registered");
}

// Every signature row but random, whose answer "NOTHING" matches no digest by design.
void check_signatures() {
    static constexpr int kTypes[] = {SG_ADLER, SG_CRC32,    SG_CRC32C,   SG_FLE,      SG_IPC,
                                     SG_LEN,   SG_MD2,      SG_MD4,      SG_MD5,      SG_CHKTQ1,
                                     SG_SHA0,  SG_SHA1,     SG_SNEFRU44, SG_SNEFRU48, SG_SNEFRU84,
                                     SG_SNEFRU88, SG_SUM1,  SG_SUM2,     SG_SUM4,     SG_SHA256,
                                     SG_COLLISION, SG_PARTIAL_COLLISION, SG_PLAYBACK_MD5};
    for (int type : kTypes)
        sg_tes(type, 1);
    // The loop collects no result, because a bad table or digest ends the program inside sg_tes;
    // reaching this line is itself the pass.
    check(true, "signature functions: tables and standard tests");
}

// Each call builds its own generator from the same fixed number, so no generator state carries
// over from one caller to the next.
std::vector<uint8_t> random_bytes(size_t length) {
    std::vector<uint8_t> data(length);
    tl_random_t *generator = tl_random_create(1182);
    for (auto &byte : data)
        byte = static_cast<uint8_t>(tl_random_u32(generator));
    tl_random_destroy(generator);
    return data;
}

void check_chunking() {
    std::vector<uint8_t> data = random_bytes(8 << 20);
    chunklet_parser_t *parser = chunklet_parser_create(chunklet_parser_find_by_id(CHUNKLET_PARSER_ID_FLEX5));
    chunklet_parser_set_minimum(parser, 8192);
    chunklet_parser_set_expected(parser, 16384);
    chunklet_parser_set_maximum(parser, 32768);
    size_t offset = 0, count = 0;
    bool bounded = true;
    while (offset < data.size()) {
        // The parser is offered all the remaining data and answers with the length of the next
        // chunklet. The final one may fall short of the 8192 minimum when the data runs out, so
        // the test below checks only for a nonzero length and the maximum.
        uint64_t length = chunklet_parser_parse(parser, data.data() + offset, data.size() - offset);
        bounded = bounded && length > 0 && length <= 32768;
        offset += length;
        ++count;
    }
    chunklet_parser_destroy(parser);
    double mean = static_cast<double>(data.size()) / static_cast<double>(count);
    std::printf("  Flex5 cut 8 MiB into %zu chunklets, mean %.0f bytes\n", count, mean);
    // The loop also ends if the offset passes the end, so equality is what proves that the lengths
    // add up to the input exactly. For 8388608 bytes the mean limits admit 420 to 699 chunklets.
    check(bounded && offset == data.size() && mean > 12000 && mean < 20000, "Flex5 chunking: bounded, mean near 16 KiB");
}

void check_compression() {
    std::vector<uint8_t> text;
    const char *line = "The quick brown fox jumps over the lazy dog. ";
    // Whole 45-byte lines are appended until the size reaches 65536, which takes 1457 of them and
    // gives 65565 bytes.
    while (text.size() < 65536)
        text.insert(text.end(), line, line + std::strlen(line));
    std::vector<uint8_t> body(text.size()), back(text.size());
    uwide size = 0;
    bool ok = cf_lzjb_compress(text.data(), text.size(), body.data(), body.size(), &size) &&
              cf_lzjb_decompress(body.data(), size, back.data(), back.size()) && back == text;
    // With 65565 bytes of input the quarter is 16391, so the compressed body may take at most
    // 16390 bytes.
    check(ok && size < text.size() / 4, "LZJB compression: shrinks and restores");
}

void check_cipher() {
    // The 4096 bytes are exactly 256 AES blocks of 16, which lets the output buffers be the same
    // size as the input. Another length would have to keep to whole blocks.
    std::vector<uint8_t> key = random_bytes(32), plain = random_bytes(4096);
    std::vector<uint8_t> cipher(plain.size()), back(plain.size());
    encrypt_context *forward = encrypt_create(CIPHER_AES256_CBC, CRYPT_ACTION_ENCRYPT, key.data(), key.size());
    encrypt_context *reverse = encrypt_create(CIPHER_AES256_CBC, CRYPT_ACTION_DECRYPT, key.data(), key.size());
    uwide length = 0;
    // The comparison of cipher with plain matters because a cipher that merely copied its input
    // would still pass the round trip.
    bool ok = encrypt_process(forward, plain.data(), plain.size(), cipher.data(), cipher.size(), &length) &&
              cipher != plain &&
              encrypt_process(reverse, cipher.data(), cipher.size(), back.data(), back.size(), &length) &&
              back == plain;
    encrypt_destroy(reverse);
    encrypt_destroy(forward);
    check(ok, "AES-256-CBC: encipher and decipher");
}

}  // namespace

int main() {
    if (!tellumarlib_initialise()) {
        std::printf("Unable to start the library.\n");
        return 1;
    }
    check_memory();
    check_object_table();
    check_signatures();
    check_chunking();
    check_compression();
    check_cipher();
    // This comes after the last check, since the checks use the library's memory, tables and
    // ciphers.
    tellumarlib_finalise();
    std::printf("%s\n", g_failures == 0 ? "All self-checks passed." : "Some self-checks FAILED.");
    return g_failures == 0 ? 0 : 1;
}
