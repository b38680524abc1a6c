// The filter framework and the master filter, over archives made here by GNU tar
// and GNU cpio and over streams built by hand.
#include "filters/sq_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "base/errstack.h"
#include "containers/array.h"
#include "filters/sq_filter_library.h"
#include "filters/sq_master_filter.h"
#include "settings/sq_settings.h"
#include "settings/sq_settings_field.h"
#include "support/assert_capture.h"
#include "text/rope.h"

namespace sq_filter_test {

namespace fs = std::filesystem;

namespace {

// Bit n of a mask enables the filter with type id n: 10 is tar and 20 is cpio_newc.
constexpr uint64_t TAR_AND_CPIO = uint64_t{1} << 10 | uint64_t{1} << 20;

// A location with its offset counted from the start of the stream. In the expected lists kind 1 is
// metadata and kind 0 a boundary, which has length 0.
struct Loc {
    uint32_t kind;
    int64_t offset;
    uint64_t length;
    bool operator==(const Loc &) const = default;
};

// Lets gtest print the values when a comparison fails. It must stay in the namespace of Loc to be
// found by argument-dependent lookup.
std::ostream &operator<<(std::ostream &out, const Loc &l) {
    return out << "{" << l.kind << ", " << l.offset << ", " << l.length << "}";
}

void errors_ready() {
    // Initialises the error stack at most once per process, and leaves it alone if other code in
    // the same test program has already done so.
    static bool ready = false;
    if (!ready && !es_is_initialised())
        es_initialise();
    ready = true;
}

// Gives each test an initialised filter library and a fresh directory, where the real archives are
// made by running shell commands. Both are undone after the test, so no registration or file
// carries over to the next one.
class FilterTest : public testing::Test {
protected:
    void SetUp() override {
        errors_ready();
        // The call returns nullptr on success. A failure here is fatal, and gtest then skips the
        // test's body.
        ASSERT_EQ(sq_filter_library_initialise(), nullptr);
        std::random_device seed;
        // Two random numbers make up the name, so that test processes running at the same time get
        // different directories.
        directory_ = fs::temp_directory_path() / ("sq_filter_test_" + std::to_string(seed()) + std::to_string(seed()));
        fs::create_directories(directory_);
    }
    void TearDown() override {
        sq_filter_library_finalise();
        // With an error code argument remove_all reports a failure instead of throwing, so a
        // cleanup problem does not fail the test.
        std::error_code ignored;
        fs::remove_all(directory_, ignored);
    }

    void write_member(const std::string &name, size_t size) {
        // The contents cycle through the letters a to w. They hold no digits and never the run
        // "ustar", so member data cannot be mistaken for a magic.
        std::ofstream out(directory_ / name, std::ios::binary);
        for (size_t i = 0; i < size; ++i)
            out.put(static_cast<char>('a' + i % 23));
    }

    std::string run(const std::string &command) {
        // The command runs inside the test's directory, and && keeps it from running elsewhere if
        // cd fails. The result is its standard output; an exit status other than 0 is recorded as
        // a test failure but does not end the test.
        const std::string full = "cd '" + directory_.string() + "' && " + command;
        std::string output;
        FILE *pipe = popen(full.c_str(), "r");
        if (pipe == nullptr)
            return output;
        char buffer[512];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            output.append(buffer, n);
        EXPECT_EQ(pclose(pipe), 0) << command;
        return output;
    }

    std::vector<uint8_t> read(const std::string &name) {
        // A file that cannot be opened gives an empty vector, so callers check the size or the
        // contents before they index into it.
        std::ifstream in(directory_ / name, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    // The archive GNU tar writes in `format` with the members m1000, m512 and m0.
    std::vector<uint8_t> tar_archive(const std::string &format) {
        // The three sizes cover data that needs padding (1000), data that fills its record exactly
        // (512) and no data at all.
        write_member("m1000", 1000);
        write_member("m512", 512);
        write_member("m0", 0);
        run("tar --format=" + format + " -cf out.tar m1000 m512 m0");
        return read("out.tar");
    }

    // Byte offsets of the member headers, as GNU tar lists them ("block N:").
    std::vector<int64_t> tar_member_offsets() {
        // Reads the out.tar left by tar_archive, which therefore has to run first. A line "block
        // 3: ..." gives 3 * 512 = 1536. Lines with ** report the zero records at the archive's end
        // and name no member.
        std::istringstream lines(run("tar -tvR -f out.tar"));
        std::vector<int64_t> offsets;
        std::string line;
        while (std::getline(lines, line))
            if (line.rfind("block ", 0) == 0 && line.find("**") == std::string::npos)
                offsets.push_back(std::stoll(line.substr(6)) * 512);
        return offsets;
    }

    fs::path directory_;
};

// Runs the stream through a master filter in pieces (the sizes in `pieces`, the last
// repeated), each piece an exact-size copy. Returns the locations at stream offsets;
// partial-header records are left out unless `keep_partial`.
std::vector<Loc> scan(const std::vector<uint8_t> &data, std::vector<size_t> pieces, uint64_t mask = TAR_AND_CPIO,
                      int mode = SQ_FILTER_MODE_AUTO_DETECT, int64_t window = -1, uint32_t skip = 0,
                      bool keep_partial = false, std::vector<int> *results = nullptr) {
    // One master serves all pieces, because a pending header or boundary is carried from one call
    // to the next. Both the master and the array are released before the return.
    sq_master_filter *master = sq_master_filter_create_from_values(window, skip, mask, mode, nullptr, nullptr);
    array_t *locations = array_create(sizeof(sq_filter_location));
    std::vector<Loc> found;
    size_t at = 0;
    size_t piece_index = 0;
    while (at < data.size()) {
        // With pieces {600, 7} the buffers are 600, 7, 7 and so on; the last one may be shorter.
        // The list must not be empty, and its last size must not be 0, or the loop would make no
        // progress.
        const size_t want = pieces[std::min(piece_index++, pieces.size() - 1)];
        const size_t n = std::min(want, data.size() - at);
        // The copy has its own allocation of exactly n bytes, so the scan cannot find later stream
        // bytes behind the piece.
        std::vector<uint8_t> piece(data.begin() + static_cast<std::ptrdiff_t>(at),
                                   data.begin() + static_cast<std::ptrdiff_t>(at + n));
        // Emptied before each call, because the loop below shifts all records in the array by the
        // start of the current piece.
        array_clear(locations);
        const int result = sq_master_filter_find_next(master, piece.data(), piece.size(), locations);
        if (results != nullptr)
            results->push_back(result);
        for (uwide i = 0; i < array_get_length(locations); ++i) {
            const auto *l = static_cast<const sq_filter_location *>(array_get(locations, i));
            if (l->kind == SQ_FILTER_LOCATION_PARTIAL && !keep_partial)
                continue;
            // Offsets count from the start of the current buffer and are negative for a header
            // that began in an earlier one: -300 in a buffer that starts at 300 is stream offset
            // 0.
            found.push_back({l->kind, l->offset + static_cast<int64_t>(at), l->length});
        }
        at += n;
    }
    array_destroy(locations);
    sq_master_filter_destroy(master);
    return found;
}

// Metadata as merged byte ranges and the set of boundaries: the same for any way of
// cutting the stream into buffers.
struct Coverage {
    // Half-open ranges, sorted and not touching each other. For the ustar archive they are 0..512,
    // 1512..2048 and 2560..3072.
    std::vector<std::pair<int64_t, int64_t>> metadata;
    std::set<int64_t> boundaries;
    bool operator==(const Coverage &) const = default;
};

// Reduces locations to what does not depend on buffer ends. Padding 1512..1536 and a header
// 1536..2048 become 1512..2048, whether they were reported as one record or as two. Partial
// records are ignored.
Coverage coverage_of(const std::vector<Loc> &locations) {
    Coverage c;
    std::vector<std::pair<int64_t, int64_t>> ranges;
    for (const Loc &l : locations) {
        if (l.kind == SQ_FILTER_LOCATION_BOUNDARY)
            c.boundaries.insert(l.offset);
        else if (l.kind == SQ_FILTER_LOCATION_METADATA)
            ranges.push_back({l.offset, l.offset + static_cast<int64_t>(l.length)});
    }
    std::sort(ranges.begin(), ranges.end());
    for (const auto &r : ranges) {
        // Touching ranges are joined as well as overlapping ones. The larger end is kept because a
        // range may lie wholly inside the one before it.
        if (!c.metadata.empty() && r.first <= c.metadata.back().second)
            c.metadata.back().second = std::max(c.metadata.back().second, r.second);
        else
            c.metadata.push_back(r);
    }
    return c;
}

void expect_same_for_any_cut(const std::vector<uint8_t> &data, const std::vector<Loc> &whole) {
    // Coverages are compared and not the lists, as a cut may split one metadata record into
    // several. Pieces of one byte put a cut at every position after the first 600 bytes.
    const Coverage expected = coverage_of(whole);
    // The first buffer holds the first header whole: auto detect needs the magic and
    // the header's start in one buffer; later headers are predicted.
    for (size_t piece : {size_t{1}, size_t{7}, size_t{100}, size_t{511}, size_t{512}, size_t{1000}, size_t{4096}})
        EXPECT_EQ(coverage_of(scan(data, {600, piece})), expected) << "pieces of " << piece;
}

std::vector<uint8_t> filler(size_t n) {
    // The bytes are letters from a to s. Neither "ustar" nor "070701" can occur, so the magics in
    // this data are the ones a test puts there.
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<uint8_t>('a' + (i * 7) % 19);
    return bytes;
}

void put_cpio_header(std::vector<uint8_t> &data, size_t at, const std::string &name, uint32_t file_size) {
    // Overwrites 110 bytes of header, the name and its NUL in place; the vector must already reach
    // that far. Alignment bytes and member data keep their old contents, and file_size is just a
    // number in the header.
    char text[120];
    snprintf(text, sizeof text, "070701%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X%08X", 1u, 0100644u, 0u, 0u,
             1u, 0u, file_size, 0u, 0u, 0u, 0u, static_cast<unsigned>(name.size() + 1), 0u);
    std::copy(text, text + 110, data.begin() + static_cast<std::ptrdiff_t>(at));
    std::copy(name.begin(), name.end(), data.begin() + static_cast<std::ptrdiff_t>(at + 110));
    data[at + 110 + name.size()] = 0;
}

}  // namespace

TEST_F(FilterTest, UstarArchiveFromGnuTar) {
    const std::vector<uint8_t> data = tar_archive("ustar");
    // m1000 ends at 512 + 1000 = 1512 and is padded to 1536. m512 then fills 1536..2560 with its
    // header and data, and m0 follows. The expected locations below rest on this layout.
    ASSERT_EQ(tar_member_offsets(), (std::vector<int64_t>{0, 1536, 2560}));
    std::vector<int> results;
    // The zero records after m0 must add nothing: the last location is m0's boundary at 3072.
    const std::vector<Loc> found = scan(data, {data.size()}, TAR_AND_CPIO, 3, -1, 0, false, &results);
    // m1000: header, boundary at the data's end, 24 bytes of padding that join m512's
    // header; m512 has no padding; m0's boundary is at its header's end.
    const std::vector<Loc> expected = {{1, 0, 512},    {0, 1512, 0}, {1, 1512, 536},
                                       {0, 2560, 0},   {1, 2560, 512}, {0, 3072, 0}};
    EXPECT_EQ(found, expected);
    EXPECT_EQ(results, std::vector<int>{SQ_FILTER_SCAN_DONE});
    expect_same_for_any_cut(data, found);
    // Directed at tar, the same; with tar disabled, nothing.
    EXPECT_EQ(scan(data, {data.size()}, TAR_AND_CPIO, 10), expected);
    // Bit 20 is still set, so this also shows that cpio finds nothing in a tar archive.
    EXPECT_EQ(scan(data, {data.size()}, ~(uint64_t{1} << 10)), std::vector<Loc>{});
    // An unregistered directed type falls back to auto detect.
    EXPECT_EQ(scan(data, {data.size()}, TAR_AND_CPIO, 99), expected);
}

TEST_F(FilterTest, PaxArchiveFromGnuTar) {
    const std::vector<uint8_t> data = tar_archive("pax");
    // GNU tar lists the member's own header, which comes after the extended one. The loop uses
    // these offsets to check the model before the scan is compared with it.
    const std::vector<int64_t> members = tar_member_offsets();
    ASSERT_EQ(members.size(), 3u);
    const uint64_t sizes[] = {1000, 512, 0};
    // Every member follows an extended header (type flag x) whose data is metadata.
    std::vector<Loc> model;
    // Start of the current extended header, moved at the end of each round to the record after the
    // member's padding.
    int64_t x = 0;
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(data[static_cast<size_t>(x) + 156], 'x');
        // The size field holds eleven octal digits at 124..134. The length of the extended data is
        // read from the archive because it is not fixed in advance.
        const uint64_t extended = std::stoull(std::string(data.begin() + x + 124, data.begin() + x + 135), nullptr, 8);
        const int64_t x_end = x + 512 + static_cast<int64_t>(extended);
        model.push_back({1, x, 512 + extended});
        model.push_back({0, x_end, 0});
        // The outer remainder turns a padding of 512 into 0: 1000 leaves 488 and needs 24, while
        // 512 leaves 0 and needs none. An empty range like that touches the header after it and
        // vanishes when coverage_of merges.
        model.push_back({1, x_end, (512 - extended % 512) % 512});
        ASSERT_EQ(x_end + static_cast<int64_t>((512 - extended % 512) % 512), members[i]);
        const int64_t end = members[i] + 512 + static_cast<int64_t>(sizes[i]);
        model.push_back({1, members[i], 512});
        model.push_back({0, end, 0});
        model.push_back({1, end, (512 - sizes[i] % 512) % 512});
        x = end + static_cast<int64_t>((512 - sizes[i] % 512) % 512);
    }
    const std::vector<Loc> found = scan(data, {data.size()});
    // The model lists headers and padding one by one while the scan joins neighbours, so the two
    // agree only as coverages.
    EXPECT_EQ(coverage_of(found), coverage_of(model));
    // The extended header and its data form one metadata location.
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found[0], model[0]);
    expect_same_for_any_cut(data, found);
}

TEST_F(FilterTest, NewcArchiveFromGnuCpio) {
    write_member("m1000", 1000);
    write_member("m512", 512);
    write_member("m3", 3);
    write_member("m0", 0);
    // cpio takes the names from its input and stores the members in that order, which the offsets
    // below depend on.
    run("printf 'm1000\\nm512\\nm3\\nm0\\n' | cpio --quiet -o -H newc > out.cpio");
    const std::vector<uint8_t> data = read("out.cpio");
    // The trailer starts at 1980 and is 124 bytes long, so 2104 bytes are the least the archive
    // can have. The check comes before the bytes are indexed.
    ASSERT_GE(data.size(), 2104u);
    ASSERT_EQ(std::string(data.begin() + 1980 + 110, data.begin() + 1980 + 120), "TRAILER!!!");
    // m1000 ends at 116 + 1000 = 1116, m512 at 1116 + 116 + 512 = 1744, m3 at 1744 + 116 + 3 =
    // 1863. The last metadata is 1 + 116 + 124 = 241 bytes. Unlike in tar, m0 has no boundary
    // here, as it has no data.
    const std::vector<Loc> found = scan(data, {data.size()});
    // Names pad each header to 116 bytes; m3's data is followed by one byte of
    // padding that joins m0's header and the 124-byte trailer.
    const std::vector<Loc> expected = {{1, 0, 116},    {0, 1116, 0}, {1, 1116, 116}, {0, 1744, 0},
                                       {1, 1744, 116}, {0, 1863, 0}, {1, 1863, 241}};
    EXPECT_EQ(found, expected);
    expect_same_for_any_cut(data, found);
    EXPECT_EQ(scan(data, {data.size()}, TAR_AND_CPIO, 20), expected);
    EXPECT_EQ(scan(data, {data.size()}, ~(uint64_t{1} << 20)), std::vector<Loc>{});
}

TEST_F(FilterTest, HeaderCutByTheBufferEndIsCarried) {
    const std::vector<uint8_t> data = tar_archive("ustar");
    sq_master_filter *master = sq_master_filter_create_from_values(-1, 0, TAR_AND_CPIO, 3, nullptr, nullptr);
    array_t *locations = array_create(sizeof(sq_filter_location));
    // The first header ends 212 bytes into the second buffer.
    EXPECT_EQ(sq_master_filter_find_next(master, data.data(), 300, locations), SQ_FILTER_SCAN_PENDING);
    ASSERT_EQ(array_get_length(locations), 1u);
    const auto *partial = static_cast<const sq_filter_location *>(array_get(locations, 0));
    EXPECT_EQ(partial->kind, SQ_FILTER_LOCATION_PARTIAL);
    EXPECT_EQ(partial->filter_type, 10u);
    EXPECT_EQ(partial->offset, 0);
    EXPECT_EQ(partial->length, 300u);
    // The start of the cut header is kept relative to the buffer that comes next, and lies 300
    // bytes before it.
    EXPECT_EQ(master->context->result.next_header_offset, -300);

    // Second buffer 300..1300: the header is judged whole; its boundary (1512) lies beyond.
    array_clear(locations);
    // In this buffer the boundary would be at 1512 - 300 = 1212, past its 1000 bytes, so the scan
    // stays pending with just the header reported.
    std::vector<uint8_t> second(data.begin() + 300, data.begin() + 1300);
    EXPECT_EQ(sq_master_filter_find_next(master, second.data(), second.size(), locations), SQ_FILTER_SCAN_PENDING);
    ASSERT_EQ(array_get_length(locations), 1u);
    const auto *header = static_cast<const sq_filter_location *>(array_get(locations, 0));
    EXPECT_EQ(header->kind, SQ_FILTER_LOCATION_METADATA);
    EXPECT_EQ(header->offset, -300);
    EXPECT_EQ(header->length, 512u);
    EXPECT_EQ(header->magic_kind, 1);

    // Third buffer from 1300: the boundary arrives moved by the buffers' lengths.
    array_clear(locations);
    // 1512 - 1300 = 212. The second header, 1536..2048, is whole in this buffer, but its own
    // boundary at 2560 is not, which leaves the scan pending again.
    std::vector<uint8_t> third(data.begin() + 1300, data.begin() + 2200);
    EXPECT_EQ(sq_master_filter_find_next(master, third.data(), third.size(), locations), SQ_FILTER_SCAN_PENDING);
    ASSERT_GE(array_get_length(locations), 2u);
    const auto *boundary = static_cast<const sq_filter_location *>(array_get(locations, 0));
    EXPECT_EQ(boundary->kind, SQ_FILTER_LOCATION_BOUNDARY);
    EXPECT_EQ(boundary->offset, 212);
    const auto *padding = static_cast<const sq_filter_location *>(array_get(locations, 1));
    EXPECT_EQ(padding->kind, SQ_FILTER_LOCATION_METADATA);
    EXPECT_EQ(padding->offset, 212);
    EXPECT_EQ(padding->length, 536u);  // padding joined with the next header

    // The first reset finds something pending and returns false. It also clears it, so the second
    // returns true.
    EXPECT_FALSE(sq_filter_reset(master->context));  // a header was pending
    EXPECT_TRUE(sq_filter_reset(master->context));
    array_destroy(locations);
    sq_master_filter_destroy(master);
}

TEST_F(FilterTest, FalseMagicIsPassedAndTheFilterDropped) {
    std::vector<uint8_t> data = filler(3000);
    // A tar header with its magic at 700 would start at 700 - 257 = 443, where there is just
    // filler. The search has to go on behind it and still find the cpio header at 1500.
    std::copy_n("ustar", 5, data.begin() + 700);  // a tar magic without a header around it
    put_cpio_header(data, 1500, "file", 8);
    sq_master_filter *master = sq_master_filter_create_from_values(-1, 0, ~uint64_t{0}, 3, nullptr, nullptr);
    array_t *locations = array_create(sizeof(sq_filter_location));
    sq_master_filter_find_next(master, data.data(), data.size(), locations);
    ASSERT_GE(array_get_length(locations), 2u);
    const auto *first = static_cast<const sq_filter_location *>(array_get(locations, 0));
    EXPECT_EQ(first->filter_type, 20u);
    EXPECT_EQ(first->offset, 1500);
    EXPECT_EQ(first->length, 116u);
    const auto *boundary = static_cast<const sq_filter_location *>(array_get(locations, 1));
    // 1500 + 116 for the header + 8 bytes of data.
    EXPECT_EQ(boundary->offset, 1624);
    ASSERT_NE(master->context->active, nullptr);
    EXPECT_STREQ(master->context->active->name, "cpio_newc");
    array_destroy(locations);
    sq_master_filter_destroy(master);

    // Only the false magic: tar is dropped again and nothing is reported.
    std::vector<uint8_t> lone = filler(1000);
    std::copy_n("ustar", 5, lone.begin() + 400);
    EXPECT_EQ(scan(lone, {lone.size()}, ~uint64_t{0}), std::vector<Loc>{});
    // scan destroys its master before it returns, so a context made directly is needed to see
    // which filter is active after the search.
    sq_filter_t *context = sq_filter_create(nullptr, 0, 3, 0xFFFFFFFF, 0, nullptr, 0, nullptr);
    array_t *none = array_create(sizeof(sq_filter_location));
    EXPECT_EQ(sq_filter_find_next(context, lone.data(), lone.size(), none), SQ_FILTER_SCAN_DONE);
    EXPECT_EQ(context->active, nullptr);
    EXPECT_EQ(array_get_length(none), 0u);
    array_destroy(none);
    sq_filter_destroy(context);
}

TEST_F(FilterTest, ScanWindowAndSkipAlternate) {
    // Window 1000, skip 3000: searched 0..1000, skipped 1000..4000, searched 4000..5000.
    std::vector<uint8_t> data = filler(12000);
    // A valid header inside the skipped range; if the skip failed, it would be the first location
    // found.
    put_cpio_header(data, 2000, "skipped", 0);
    put_cpio_header(data, 4200, "seen", 4);
    // The window and the skip count stream bytes across buffers. In each cut the header at 4200
    // lies whole in one piece, such as 3996..4329 with pieces of 333, so auto detect can find it.
    for (size_t piece : {size_t{12000}, size_t{500}, size_t{333}}) {
        const std::vector<Loc> found = scan(data, {piece}, TAR_AND_CPIO, 3, 1000, 3000);
        ASSERT_FALSE(found.empty()) << piece;
        EXPECT_EQ(found[0], (Loc{1, 4200, 116})) << piece;
        // 4200 + 116 for the header + 4 bytes of data.
        EXPECT_EQ(found[1], (Loc{0, 4320, 0})) << piece;
    }
    // Result 3 while the window is used up (searched 0..1000, skipping 1000..2500),
    // 1 once searching again (2500..3000).
    std::vector<int> results;
    // The first buffer uses up the window and the second is skipped whole. The third leaves the
    // skip at 2500 and searches 500 bytes, so half of the new window is still unused.
    scan(filler(3000), {1000}, TAR_AND_CPIO, 3, 1000, 1500, false, &results);
    EXPECT_EQ(results, (std::vector<int>{SQ_FILTER_SCAN_WINDOW_USED, SQ_FILTER_SCAN_WINDOW_USED, SQ_FILTER_SCAN_DONE}));
}

TEST_F(FilterTest, MasterFilterSettingsAndLifecycle) {
    sq_master_filter *unlimited = sq_master_filter_create_from_values(-1, 7, 5, 3, nullptr, nullptr);
    // A window of -1 is stored as the largest 32-bit value.
    EXPECT_EQ(unlimited->scan_window, 4294967295u);
    EXPECT_EQ(unlimited->skip_length, 7u);
    // The context does not exist before the first buffer, so code that reads it has to scan first.
    // The reset below must cope with its absence.
    EXPECT_EQ(unlimited->context, nullptr);
    sq_master_filter_reset(unlimited);  // nothing before the first buffer
    sq_master_filter_destroy(unlimited);

    rope_t *argument = rope_create("options");
    sq_master_filter *off = sq_master_filter_create_from_values(0, 0, ~uint64_t{0}, 3, argument, nullptr);
    // The caller's rope is destroyed while the master is still in use. The text must remain
    // readable through the master, which may not depend on the caller's handle.
    rope_destroy(argument);
    EXPECT_STREQ(rope_get_string(off->argument), "options");
    array_t *locations = array_create(sizeof(sq_filter_location));
    const std::vector<uint8_t> data = tar_archive("ustar");
    // A window of 0 turns the search off: even a real tar archive gives no locations, and the
    // result is the same as for a window that is used up.
    EXPECT_EQ(sq_master_filter_find_next(off, data.data(), data.size(), locations), SQ_FILTER_SCAN_WINDOW_USED);
    EXPECT_EQ(array_get_length(locations), 0u);
    EXPECT_EQ(sq_filter_get_mask(off->context), ~uint64_t{0});
    EXPECT_ASSERTION(sq_master_filter_find_next(off, data.data(), data.size(), nullptr), "NULL locations array.");
    // The length far exceeds the data behind the pointer, so it has to be refused before any byte
    // is read.
    EXPECT_ASSERTION(sq_master_filter_find_next(off, data.data(), ~uwide{0}, locations),
                     "sq_master_filter_find_next: length too large.");
    sq_master_filter_destroy(off);

    // Unfiltered mode reports nothing; no data or a zero length is result 0.
    sq_master_filter *unfiltered = sq_master_filter_create_from_values(-1, 0, ~uint64_t{0}, 1, nullptr, nullptr);
    EXPECT_EQ(sq_master_filter_find_next(unfiltered, data.data(), data.size(), locations), SQ_FILTER_SCAN_WINDOW_USED);
    sq_master_filter_destroy(unfiltered);
    sq_master_filter *automatic = sq_master_filter_create_from_values(-1, 0, ~uint64_t{0}, 3, nullptr, nullptr);
    EXPECT_EQ(sq_master_filter_find_next(automatic, data.data(), 0, locations), SQ_FILTER_SCAN_NOTHING);
    EXPECT_EQ(sq_master_filter_find_next(automatic, nullptr, 10, locations), SQ_FILTER_SCAN_NOTHING);
    sq_master_filter_destroy(automatic);
    array_destroy(locations);

    EXPECT_ASSERTION(sq_master_filter_check(nullptr), "sq_master_filter_check: Master filter is NULL.");
    // All fields are zero, so the first magic fails. Once that is set, the check gets as far as
    // the second, which shows the order in which they are tested.
    sq_master_filter broken{};
    EXPECT_ASSERTION(sq_master_filter_check(&broken), "sq_master_filter_check: Master filter MAG1.");
    broken.magic1 = SQ_MASTER_FILTER_MAGIC1;
    EXPECT_ASSERTION(sq_master_filter_check(&broken), "sq_master_filter_check: Master filter MAG2.");
    EXPECT_ASSERTION(sq_filter_check(nullptr), "Filter is NULL.");
    sq_filter_t broken_context{};
    EXPECT_ASSERTION(sq_filter_check(&broken_context), "Filter MAG1.");
}

TEST_F(FilterTest, MasterFilterFromStoreSettings) {
    sq_settings *settings = sq_settings_create();
    sq_master_filter *defaults = sq_master_filter_create(settings, 3, nullptr, nullptr);
    // Without stored values the window is 1 MiB and the skip 20 MiB, and all filters are enabled.
    EXPECT_EQ(defaults->scan_window, 1048576u);
    EXPECT_EQ(defaults->skip_length, 20971520u);
    EXPECT_EQ(defaults->enable_mask, ~uint64_t{0});
    sq_master_filter_destroy(defaults);

    sq_settings_set_integer(settings, SQ_SETTINGS_FILTER_SCAN_WINDOW, -1);
    // The stored integer becomes the enable mask unchanged: a set bit enables its type. Clearing
    // bit 10 alone therefore turns tar off and leaves the rest on.
    sq_settings_set_integer(settings, SQ_SETTINGS_DISABLED_FILTERS, static_cast<int64_t>(~(uint64_t{1} << 10)));
    sq_master_filter *master = sq_master_filter_create(settings, 3, nullptr, nullptr);
    EXPECT_EQ(master->scan_window, 4294967295u);
    EXPECT_EQ(master->enable_mask, ~(uint64_t{1} << 10));
    const std::vector<uint8_t> data = tar_archive("ustar");
    array_t *locations = array_create(sizeof(sq_filter_location));
    sq_master_filter_find_next(master, data.data(), data.size(), locations);
    EXPECT_EQ(array_get_length(locations), 0u);  // tar is disabled
    array_destroy(locations);
    sq_master_filter_destroy(master);
    sq_settings_destroy(settings);
}

TEST_F(FilterTest, FarNextHeaderIsCarriedAcrossBuffers) {
    // A member of 8 GiB - 1 bytes: its boundary and next header lie far beyond the
    // buffers; the carried offset shrinks by each buffer's length.
    write_member("big", 0);
    run("tar --format=ustar -cf out.tar big");
    std::vector<uint8_t> data = read("out.tar");
    ASSERT_GE(data.size(), 1024u);
    // Eleven octal sevens fill the size field completely; the byte after them is left as GNU tar
    // wrote it.
    const char size[] = "77777777777";
    std::copy(size, size + 11, data.begin() + 124);
    // The size has changed, so the sum must be taken again, or the header would be refused. Bytes
    // 148..155 count as blanks whatever they hold now.
    unsigned sum = 0;
    for (size_t i = 0; i < 512; ++i)
        sum += (i >= 148 && i < 156) ? ' ' : data[i];
    char check[8];
    snprintf(check, sizeof check, "%06o", sum);
    // Six digits and the NUL are copied. Byte 155 keeps the blank that GNU tar put there.
    std::copy(check, check + 7, data.begin() + 148);
    std::vector<int> results;
    const std::vector<Loc> found = scan(data, {1024, 4096}, TAR_AND_CPIO, 3, -1, 0, false, &results);
    // The zero records behind the header now count as member data, so nothing after the first 512
    // bytes is reported.
    EXPECT_EQ(found, (std::vector<Loc>{{1, 0, 512}}));
    // The expected vector takes its length from the results, so each call must be pending however
    // many buffers the archive needs.
    EXPECT_EQ(results, (std::vector<int>(results.size(), SQ_FILTER_SCAN_PENDING)));
}

TEST_F(FilterTest, MaskHelpers) {
    uint64_t mask = sq_filter_mask_all();
    EXPECT_EQ(mask, ~uint64_t{0});
    mask = sq_filter_mask_clear(mask, 10);
    EXPECT_FALSE(sq_filter_mask_test(mask, 10));
    EXPECT_FALSE(sq_filter_mask_test(mask, 74));  // type id mod 64
    // 74 mod 64 = 10, so setting type 74 brings back the bit that was cleared for type 10. Type
    // ids 64 apart share one bit.
    mask = sq_filter_mask_set(mask, 74);
    EXPECT_TRUE(sq_filter_mask_test(mask, 10));
}

}  // namespace sq_filter_test
