// Event clips as a unit: the store's names, bounds and rescan; FLAC files read
// back sample for sample; the recorder's spans against positions worked out
// here from the engine's times; the ring hand-over; disks that refuse.
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include "alloc_counter.h"
#include "app_clips.h"
#include "event_clips_http.h"
#include "log_capture.h"
#include "test_support.h"

namespace {

// Exercises event clips from file names and byte ranges up to a recorder with its own writer
// thread. The recorder tests push a computed signal in as 256-sample frames, report START and END
// records in engine time, and compare the finished FLAC with the same signal recomputed over the
// expected sample span. Most of them keep the writer off its thread, so a clip reaches disk when
// the test asks for it. Order matters there: audio must be fed past a clip's end before the
// pending clips are written and read back.
constexpr uint32_t kRate = 16000;
// At 16000 samples a second, 256 samples last 16 ms, which is the factor time_of_frame uses.
constexpr uint32_t kFrame = 256;
// In samples these are 48000 before the START, 32000 after the END and at most 320000 for a whole
// clip. 32000 is exactly 125 frames, but 48000 is 187.5, so clips usually begin in the middle of a
// frame.
constexpr uint32_t kPre = 3 * kRate, kPost = 2 * kRate, kLongest = 20 * kRate;

// The test signal: a different value at every position, so that a clip cut one
// sample off compares unequal.
int16_t signal_at(uint32_t i) {
    // The product wraps modulo 2^32, which is well defined for unsigned values. Both the feeding
    // code and expected() compute samples from the absolute position, so the tests need no stored
    // copy of the audio.
    uint32_t x = i * 2654435761u;
    x ^= x >> 15;
    return (int16_t)(x & 0xFFFF);
}

// Returns the names sorted as text, so "10-11.flac" comes before "10-2.flac". The store's own
// order is numeric, and expectations written for one do not fit the other. With -A, hidden files
// show up too, but "." and ".." do not.
std::vector<std::string> listing(const std::string &dir) {
    command_result r = run_command("ls -A '" + dir + "'");
    std::vector<std::string> out;
    size_t at = 0;
    while (at < r.out.size()) {
        size_t nl = r.out.find('\n', at);
        // A last line without a newline still counts: the end of the output stands in for the
        // missing newline.
        if (nl == std::string::npos) nl = r.out.size();
        if (nl > at) out.push_back(r.out.substr(at, nl - at));
        at = nl + 1;
    }
    std::sort(out.begin(), out.end());
    return out;
}

// The content is filler and not FLAC, so tests using it depend on file names and sizes alone. An
// existing file is replaced.
void touch(const std::string &path, size_t bytes) {
    std::ofstream f(path, std::ios::binary);
    f << std::string(bytes, 'x');
}

// Returns an empty vector when the file cannot be opened, which is how tests check that a clip was
// not written. The format checks are EXPECTs, so a wrong format is reported and reading goes on.
std::vector<int16_t> read_flac(const std::string &path, int *rate = nullptr,
                               std::string *title = nullptr) {
    SF_INFO info = {};
    SNDFILE *sf = sf_open(path.c_str(), SFM_READ, &info);
    if (!sf) return {};
    EXPECT_EQ(info.channels, 1);
    EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, SF_FORMAT_FLAC);
    EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_16);
    if (rate) *rate = info.samplerate;
    if (title) {
        const char *t = sf_get_string(sf, SF_STR_TITLE);
        *title = t ? t : "";
    }
    std::vector<int16_t> out((size_t)info.frames);
    EXPECT_EQ(sf_readf_short(sf, out.data(), info.frames), info.frames);
    sf_close(sf);
    return out;
}

// Covers the half-open span from begin up to but not including end, so the length is end - begin.
// Callers must keep begin from dropping below zero, since the positions are unsigned.
std::vector<int16_t> expected(uint32_t begin, uint32_t end) {
    std::vector<int16_t> v;
    for (uint32_t i = begin; i < end; i++) v.push_back(signal_at(i));
    return v;
}

// ---- Names ------------------------------------------------------------------------

TEST(ClipNames, OnlyTheStorePatternParses) {
    struct row {
        const char *name;
        bool ok;
        uint64_t run, seq;
    };
    // The rows pin the accepted form: two decimal numbers from 1 to 2^64 - 1 without leading
    // zeros, a single dash and a lower-case ".flac" with nothing around it. Names carrying a path
    // separator fail the same way.
    const row rows[] = {
        {"1-1.flac", true, 1, 1},
        {"1765432101234-17.flac", true, 1765432101234ull, 17},
        {"18446744073709551615-18446744073709551615.flac", true, UINT64_MAX, UINT64_MAX},
        {"18446744073709551616-1.flac", false, 0, 0},  // 2^64
        {"99999999999999999999-1.flac", false, 0, 0},
        {"0-1.flac", false, 0, 0},
        {"1-0.flac", false, 0, 0},
        {"01-1.flac", false, 0, 0},
        {"1-01.flac", false, 0, 0},
        {"1-1.FLAC", false, 0, 0},
        {"1-1.wav", false, 0, 0},
        {"1-1.flac.part", false, 0, 0},
        {"1-1.flacx", false, 0, 0},
        {"1-1flac", false, 0, 0},
        {"1--1.flac", false, 0, 0},
        {"-1.flac", false, 0, 0},
        {"1-.flac", false, 0, 0},
        {".flac", false, 0, 0},
        {"1.flac", false, 0, 0},
        {"a-1.flac", false, 0, 0},
        {"+1-1.flac", false, 0, 0},
        {" 1-1.flac", false, 0, 0},
        {"1-1.flac ", false, 0, 0},
        {"1-1-1.flac", false, 0, 0},
        {"../1-1.flac", false, 0, 0},
        {"1-1.flac/", false, 0, 0},
        {"x/1-1.flac", false, 0, 0},
        {".1-1.flac", false, 0, 0},
        {"", false, 0, 0},
    };
    for (const row &r : rows) {
        uint64_t run = 0, seq = 0;
        EXPECT_EQ(Clip_Name_Parse(r.name, &run, &seq), r.ok) << "'" << r.name << "'";
        if (!r.ok) continue;
        EXPECT_EQ(run, r.run) << r.name;
        EXPECT_EQ(seq, r.seq) << r.name;
        // Formatting the parsed numbers must give back the identical text, so a clip has exactly
        // one valid name. The return value is the length without the terminating NUL.
        char back[64];
        EXPECT_EQ(Clip_Name_Format(run, seq, back, sizeof back), strlen(r.name));
        EXPECT_STREQ(back, r.name);
    }
    // A null name is refused even when the places for the results are null as well.
    EXPECT_FALSE(Clip_Name_Parse(nullptr, nullptr, nullptr));
    char out[64];
    // Zero is refused as a run or as a sequence number, matching the parser, so no name can be
    // formatted that would not parse again.
    EXPECT_EQ(Clip_Name_Format(0, 1, out, sizeof out), 0u);
    EXPECT_EQ(Clip_Name_Format(1, 0, out, sizeof out), 0u);
    EXPECT_EQ(Clip_Name_Format(12, 34, out, 9), 0u);  // "12-34.flac" needs 11 bytes
    // On failure the buffer holds an empty string and not a truncated name.
    EXPECT_STREQ(out, "");
    EXPECT_EQ(Clip_Name_Format(12, 34, out, 11), 10u);
    // Two 20-digit numbers, the dash and ".flac" make 20 + 1 + 20 + 5 = 46 characters, so the
    // constant has to be 46 and leaves out the NUL.
    EXPECT_EQ(Clip_Name_Format(UINT64_MAX, UINT64_MAX, out, sizeof out), EVENT_CLIP_NAME_MAX);
}

TEST(ClipRanges, SingleRangesAreHonouredAndTheRestServedWhole) {
    struct row {
        const char *header;
        uint64_t size;
        clip_range_kind kind;
        uint64_t first, last;
    };
    // Three outcomes are told apart. A well-formed range that selects no byte is unsatisfied,
    // while a malformed, reversed or multiple range is ignored and the whole file served. Last is
    // inclusive and cut to the size: "bytes=500-5000" of 1000 gives 500 to 999, and the suffix
    // form "bytes=-100" gives 900 to 999.
    const row rows[] = {
        {nullptr, 1000, CLIP_RANGE_WHOLE, 0, 0},
        {"bytes=0-", 1000, CLIP_RANGE_PART, 0, 999},
        {"bytes=0-0", 1000, CLIP_RANGE_PART, 0, 0},
        {"bytes=0-499", 1000, CLIP_RANGE_PART, 0, 499},
        {"bytes=500-999", 1000, CLIP_RANGE_PART, 500, 999},
        {"bytes=500-5000", 1000, CLIP_RANGE_PART, 500, 999},
        {"BYTES=10-19", 1000, CLIP_RANGE_PART, 10, 19},
        {"bytes=-100", 1000, CLIP_RANGE_PART, 900, 999},
        {"bytes=-5000", 1000, CLIP_RANGE_PART, 0, 999},
        {"bytes=999-", 1000, CLIP_RANGE_PART, 999, 999},
        {"bytes=1000-", 1000, CLIP_RANGE_UNSATISFIED, 0, 0},
        {"bytes=2000-3000", 1000, CLIP_RANGE_UNSATISFIED, 0, 0},
        {"bytes=-0", 1000, CLIP_RANGE_UNSATISFIED, 0, 0},
        {"bytes=0-", 0, CLIP_RANGE_UNSATISFIED, 0, 0},
        {"bytes=5-4", 1000, CLIP_RANGE_WHOLE, 0, 0},
        {"bytes=0-1,5-6", 1000, CLIP_RANGE_WHOLE, 0, 0},
        {"bytes=-", 1000, CLIP_RANGE_WHOLE, 0, 0},
        {"bytes=a-b", 1000, CLIP_RANGE_WHOLE, 0, 0},
        {"bytes= 0-1", 1000, CLIP_RANGE_WHOLE, 0, 0},
        {"bytes=0x10-", 1000, CLIP_RANGE_WHOLE, 0, 0},
        {"bytes=-1-2", 1000, CLIP_RANGE_WHOLE, 0, 0},
        {"bytes=99999999999999999999-", 1000, CLIP_RANGE_WHOLE, 0, 0},
        {"items=0-1", 1000, CLIP_RANGE_WHOLE, 0, 0},
        {"bytes", 1000, CLIP_RANGE_WHOLE, 0, 0},
        {"", 1000, CLIP_RANGE_WHOLE, 0, 0},
    };
    for (const row &r : rows) {
        const clip_range got = Clip_Parse_Range(r.header, r.size);
        const std::string what = r.header ? r.header : "(none)";
        EXPECT_EQ(got.kind, r.kind) << what << " of " << r.size;
        // Bounds are compared just for partial ranges; the zeros in the other rows are
        // placeholders.
        if (got.kind != CLIP_RANGE_PART || r.kind != CLIP_RANGE_PART) continue;
        EXPECT_EQ(got.first, r.first) << what;
        EXPECT_EQ(got.last, r.last) << what;
    }
}

TEST(ClipSettings, BoundsFromTheEnvironmentTexts) {
    struct row {
        const char *files, *bytes;
        int bits;
        uint32_t max_files;
        uint64_t max_bytes;
    };
    // An empty text counts as unset. Files may range from 1 to 10000 and bytes from 1048576 to
    // 2^40, with upper-case K, M or G shifting by 10, 20 or 30 bits: "2048K" is 2048 << 10 =
    // 2097152. A refused text sets its own bit and leaves the default of 200 files or 64 MiB, so
    // the result can be used even when the return value is not 0.
    const row rows[] = {
        {nullptr, nullptr, 0, 200, 64ull << 20},
        {"", "", 0, 200, 64ull << 20},
        {"1", "1048576", 0, 1, 1048576},
        {"10000", "1G", 0, 10000, 1ull << 30},
        {"50", "2048K", 0, 50, 2048ull << 10},
        {"50", "16M", 0, 50, 16ull << 20},
        {"50", "1024G", 0, 50, 1ull << 40},
        {"0", nullptr, CLIP_SETTINGS_BAD_MAX_FILES, 200, 64ull << 20},
        {"10001", nullptr, CLIP_SETTINGS_BAD_MAX_FILES, 200, 64ull << 20},
        {"-5", nullptr, CLIP_SETTINGS_BAD_MAX_FILES, 200, 64ull << 20},
        {" 5", nullptr, CLIP_SETTINGS_BAD_MAX_FILES, 200, 64ull << 20},
        {"5x", nullptr, CLIP_SETTINGS_BAD_MAX_FILES, 200, 64ull << 20},
        {nullptr, "1048575", CLIP_SETTINGS_BAD_MAX_BYTES, 200, 64ull << 20},
        {nullptr, "1025G", CLIP_SETTINGS_BAD_MAX_BYTES, 200, 64ull << 20},
        {nullptr, "99999999999999999999999", CLIP_SETTINGS_BAD_MAX_BYTES, 200, 64ull << 20},
        {nullptr, "16m", CLIP_SETTINGS_BAD_MAX_BYTES, 200, 64ull << 20},
        {nullptr, "16MB", CLIP_SETTINGS_BAD_MAX_BYTES, 200, 64ull << 20},
        {nullptr, "M", CLIP_SETTINGS_BAD_MAX_BYTES, 200, 64ull << 20},
        {"x", "y", CLIP_SETTINGS_BAD_MAX_FILES | CLIP_SETTINGS_BAD_MAX_BYTES, 200, 64ull << 20},
    };
    for (const row &r : rows) {
        clip_settings s;
        const std::string what = std::string(r.files ? r.files : "(unset)") + " / " +
                                  (r.bytes ? r.bytes : "(unset)");
        EXPECT_EQ(Clip_Settings_From_Text(r.files, r.bytes, &s), r.bits) << what;
        EXPECT_EQ(s.max_files, r.max_files) << what;
        EXPECT_EQ(s.max_bytes, r.max_bytes) << what;
    }
}

// ---- Store ------------------------------------------------------------------------

struct store_fixture : ::testing::Test {
    // Must stay declared before dir, which is built from its path. It is also destroyed after the
    // destructor body has run, so the store is closed while its directory still exists.
    temp_dir tmp{"sonivale-clips"};
    std::string dir = tmp.path + "/events";
    clip_store store = {};
    // Runs after tests whose open failed too, so closing has to cope with a store that is not
    // open.
    ~store_fixture() override { Clip_Store_Close(&store); }
    // Keeps the order of the index instead of sorting, because that order decides which clip is
    // removed next.
    std::vector<std::string> indexed() const {
        std::vector<std::string> out;
        for (uint32_t i = 0; i < store.count; i++)
            out.push_back(std::to_string(store.files[i].run) + "-" + std::to_string(store.files[i].seq) +
                          ".flac");
        return out;
    }
};

TEST_F(store_fixture, RescanIndexesOnlyItsPatternAndRemovesOnlyItsOwnFiles) {
    // The directory is made here, ahead of the store, so that opening finds files from an earlier
    // time.
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    // Theirs (left alone) and ours, in no particular order.
    for (const char *other : {"notes.txt", "01-1.flac", "1-1.flac.bak", "1-1.wav", "x.part",
                              "1-1.flac.part.old", "readme"})
        touch(dir + "/" + other, 10);
    // 10-11 and 10-2 tell numeric order from text order: the index must put sequence 2 before 11,
    // although the text "10-11" sorts first.
    touch(dir + "/10-11.flac", 100);
    touch(dir + "/10-2.flac", 100);
    touch(dir + "/9-30.flac", 100);
    touch(dir + "/11-1.flac", 100);
    touch(dir + "/11-2.flac.part", 50);  // a write cut short: removed
    ASSERT_EQ(mkdir((dir + "/12-1.flac").c_str(), 0700), 0);                 // not a file
    ASSERT_EQ(symlink("/etc/passwd", (dir + "/13-1.flac").c_str()), 0);      // not followed
    ASSERT_EQ(mkdir((dir + "/14-1.flac.part").c_str(), 0700), 0);            // a directory stays

    clip_settings bounds = {200, 64ull << 20};
    ASSERT_EQ(Clip_Store_Open(&store, dir.c_str(), &bounds), 0);
    // Numeric (run, seq) order, oldest first.
    EXPECT_EQ(indexed(), (std::vector<std::string>{"9-30.flac", "10-2.flac", "10-11.flac", "11-1.flac"}));
    // Four clips of 100 bytes. Neither the 50 bytes of the removed partial file nor the foreign
    // files count towards the bound.
    EXPECT_EQ(store.bytes, 400u);
    // Of everything placed above, 11-2.flac.part alone is gone. The directory and the symbolic
    // link that carry clip names are left out of the index, yet stay on disk.
    EXPECT_EQ(listing(dir),
              (std::vector<std::string>{"01-1.flac", "1-1.flac.bak", "1-1.flac.part.old", "1-1.wav",
                                        "10-11.flac", "10-2.flac", "11-1.flac", "12-1.flac",
                                        "13-1.flac", "14-1.flac.part", "9-30.flac", "notes.txt",
                                        "readme", "x.part"}));
}

TEST_F(store_fixture, OpeningCreatesTheDirectoryPrivately) {
    clip_settings bounds = {200, 64ull << 20};
    ASSERT_EQ(Clip_Store_Open(&store, dir.c_str(), &bounds), 0);
    struct stat st;
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The mask drops the file type bits, leaving the permissions: access for the owner and nobody
    // else.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(store.count, 0u);
}

TEST_F(store_fixture, BoundsRemoveTheOldestFirstByCountAndByBytes) {
    struct row {
        const char *what;
        uint32_t max_files;
        uint64_t max_bytes;
        std::vector<uint64_t> sizes;  // written in this order, seq 1, 2, ...
        std::vector<std::string> kept;
    };
    // In "bytes, several go" the first three clips fill the bound of 300 exactly and stay. The
    // fourth brings the sum to 550, and removals take it to 450, 350 and then 250. In "newest
    // alone too big" the 500-byte clip stays although the bound is 100, because the clip just
    // added is not removed.
    const std::vector<row> rows = {
        {"count", 3, 1 << 20, {10, 10, 10, 10, 10}, {"5-3.flac", "5-4.flac", "5-5.flac"}},
        {"bytes", 100, 250, {100, 100, 100, 100}, {"5-3.flac", "5-4.flac"}},
        {"both", 3, 250, {10, 200, 10, 10, 10}, {"5-3.flac", "5-4.flac", "5-5.flac"}},
        {"bytes, several go", 100, 300, {100, 100, 100, 250}, {"5-4.flac"}},
        {"newest alone too big", 100, 100, {50, 500}, {"5-2.flac"}},
    };
    for (const row &r : rows) {
        // Each row gets its own directory and store, so no clip is carried over from the row
        // before.
        temp_dir t("sonivale-clips");
        const std::string d = t.path + "/events";
        clip_store s = {};
        clip_settings bounds = {r.max_files, r.max_bytes};
        ASSERT_EQ(Clip_Store_Open(&s, d.c_str(), &bounds), 0);
        for (size_t i = 0; i < r.sizes.size(); i++) {
            const std::string name = "5-" + std::to_string(i + 1) + ".flac";
            // The file has to exist under the matching name before it is added: the store receives
            // just the numbers and the size, and later removes the file by that name.
            touch(d + "/" + name, r.sizes[i]);
            ASSERT_EQ(Clip_Store_Add(&s, 5, i + 1, r.sizes[i]), 0);
            EXPECT_LE(s.count, r.max_files) << r.what;
        }
        EXPECT_EQ(listing(d), r.kept) << r.what;
        // The running total is checked against a fresh sum, since a removal that forgot to
        // subtract would make later bounds act too early.
        uint64_t bytes = 0;
        for (uint32_t i = 0; i < s.count; i++) bytes += s.files[i].bytes;
        EXPECT_EQ(s.bytes, bytes) << r.what;
        EXPECT_EQ(s.count, r.kept.size()) << r.what;
        Clip_Store_Close(&s);
    }
}

TEST_F(store_fixture, ARestartRescansAndCountsWhatItFoundAsOlder) {
    clip_settings bounds = {4, 64ull << 20};
    ASSERT_EQ(Clip_Store_Open(&store, dir.c_str(), &bounds), 0);
    for (uint64_t seq = 1; seq <= 3; seq++) {
        touch(dir + "/900-" + std::to_string(seq) + ".flac", 10);
        ASSERT_EQ(Clip_Store_Add(&store, 900, seq, 10), 0);
    }
    Clip_Store_Close(&store);

    // The next run's clock is behind (no time source yet): its run id is smaller,
    // yet its clips are the newest and the older run's go first.
    ASSERT_EQ(Clip_Store_Open(&store, dir.c_str(), &bounds), 0);
    // Nothing is removed yet: three clips are within the bound of four.
    EXPECT_EQ(indexed(), (std::vector<std::string>{"900-1.flac", "900-2.flac", "900-3.flac"}));
    for (uint64_t seq = 1; seq <= 3; seq++) {
        touch(dir + "/5-" + std::to_string(seq) + ".flac", 10);
        ASSERT_EQ(Clip_Store_Add(&store, 5, seq, 10), 0);
    }
    // Clips added while the store is open go to the end whatever their run number. Six clips
    // against a bound of four remove 900-1 and 900-2, where sorting by number would have
    // sacrificed run 5.
    EXPECT_EQ(indexed(), (std::vector<std::string>{"900-3.flac", "5-1.flac", "5-2.flac", "5-3.flac"}));
    EXPECT_EQ(listing(dir), (std::vector<std::string>{"5-1.flac", "5-2.flac", "5-3.flac", "900-3.flac"}));
    Clip_Store_Close(&store);

    // Lower bounds at the next start are applied at once.
    clip_settings lower = {2, 64ull << 20};
    ASSERT_EQ(Clip_Store_Open(&store, dir.c_str(), &lower), 0);
    // The order of arrival does not survive closing. The rescan sorts by number again, giving 5-1,
    // 5-2, 5-3, 900-3, so a bound of two now removes 5-1 and 5-2.
    EXPECT_EQ(indexed(), (std::vector<std::string>{"5-3.flac", "900-3.flac"}));
    EXPECT_EQ(listing(dir), (std::vector<std::string>{"5-3.flac", "900-3.flac"}));
}

TEST_F(store_fixture, ADirectoryThatCannotBeMadeIsReported) {
    touch(dir, 1);  // a file where the directory should be
    clip_settings bounds = {200, 64ull << 20};
    // Cleared first so that a value left by an earlier call cannot satisfy the check below.
    errno = 0;
    EXPECT_EQ(Clip_Store_Open(&store, dir.c_str(), &bounds), -1);
    EXPECT_EQ(errno, ENOTDIR);
    // The parent directory is missing here and cannot be created under /proc, so the open fails
    // whoever runs the test.
    EXPECT_EQ(Clip_Store_Open(&store, "/proc/sonivale-no-such/events", &bounds), -1);
}

// ---- FLAC files ---------------------------------------------------------------------

TEST(ClipFiles, AFlacReadsBackSampleForSample) {
    temp_dir t("sonivale-clips");
    // Covers a single sample, the lengths just below, at and above 4096, and the longest clip the
    // recorder makes.
    for (uint32_t count : {1u, 4095u, 4096u, 4097u, kLongest}) {
        // The span from 7 * count to 8 * count holds exactly count samples, and each length starts
        // at a different place in the signal.
        std::vector<int16_t> in = expected(count * 7, count * 8);
        // Both extremes of the sample range must survive unscaled and unclipped. With one sample
        // the two assignments hit the same element and INT16_MAX remains.
        in[0] = INT16_MIN;
        in[count - 1] = INT16_MAX;
        const std::string name = "7-" + std::to_string(count) + ".flac";
        uint64_t bytes = 0;
        ASSERT_EQ(Clip_Write_Flac(t.path.c_str(), name.c_str(), in.data(), count, kRate,
                                  "Demo_Gunshot", &bytes),
                  0)
            << strerror(errno);
        struct stat st;
        ASSERT_EQ(stat(t.file(name).c_str(), &st), 0);
        // The reported size feeds the store's byte bound, so it must equal what is on disk.
        EXPECT_EQ((uint64_t)st.st_size, bytes);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        int rate = 0;
        std::string title;
        EXPECT_EQ(read_flac(t.file(name), &rate, &title), in) << count;
        EXPECT_EQ(rate, (int)kRate);
        EXPECT_EQ(title, "Demo_Gunshot");
    }
    // A successful write must leave the final name alone, with no temporary .part file beside it.
    for (const std::string &f : listing(t.path)) EXPECT_EQ(f.find(".part"), std::string::npos) << f;
}

TEST(ClipFiles, ARefusedWriteLeavesNothingBehind) {
    std::vector<int16_t> in = expected(0, kRate * 5);
    struct row {
        const char *what;
        int err;
    };
    temp_dir t("sonivale-clips");
    const std::string file_as_dir = t.file("plain-file");
    touch(file_as_dir, 1);
    // Missing directory, a file in its place, a file system that takes nothing.
    uint64_t bytes = 0;
    errno = 0;
    EXPECT_EQ(Clip_Write_Flac(t.file("missing").c_str(), "1-1.flac", in.data(), (uint32_t)in.size(),
                              kRate, nullptr, &bytes),
              -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(Clip_Write_Flac(file_as_dir.c_str(), "1-1.flac", in.data(), (uint32_t)in.size(), kRate,
                              nullptr, &bytes),
              -1);
    EXPECT_EQ(errno, ENOTDIR);
    EXPECT_EQ(Clip_Write_Flac("/proc", "1-1.flac", in.data(), (uint32_t)in.size(), kRate, nullptr,
                              &bytes),
              -1);

    // A full disk, as the file size limit makes one: the write stops part way.
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit small = old_limit;
    // The soft limit alone is lowered, so the process may raise it again. Five seconds are 80000
    // samples or 160000 bytes of noise-like audio, which compresses poorly and runs well past
    // 20000 bytes.
    small.rlim_cur = 20000;
    // Exceeding the limit raises SIGXFSZ, which by default ends the process. Ignored, it lets the
    // write fail with EFBIG instead.
    void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    errno = 0;
    const int rc = Clip_Write_Flac(t.path.c_str(), "1-2.flac", in.data(), (uint32_t)in.size(), kRate,
                                   nullptr, &bytes);
    // Saved at once, because the calls that restore the limit and the handler may change errno.
    // Both are process-wide and are put back before any check, so later tests and output are not
    // affected.
    const int err = errno;
    setrlimit(RLIMIT_FSIZE, &old_limit);
    signal(SIGXFSZ, old_handler);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, EFBIG);
    // Neither the clip nor its partial file may remain; the plain file was put there by the test
    // itself.
    EXPECT_EQ(listing(t.path), (std::vector<std::string>{"plain-file"}));
}

// ---- Recorder -----------------------------------------------------------------------

// A recorder fed the test signal frame by frame, its writer run when the test
// says so.
struct recorder_fixture : ::testing::Test {
    temp_dir tmp{"sonivale-clips"};
    std::string dir = tmp.path + "/events";
    clip_recorder *r = new clip_recorder();
    // Doubles as the absolute position of the next sample, and stays a multiple of kFrame because
    // whole frames are fed.
    uint32_t fed = 0;  // samples of the test signal fed so far
    std::vector<clip_notice> notices;

    void SetUp() override {
        clip_settings bounds = {200, 64ull << 20};
        // The last argument leaves out the writer thread, so clips stay pending until write() is
        // called and the tests do not depend on timing.
        ASSERT_EQ(Clips_Start(r, dir.c_str(), &bounds, kRate, false), 1);
    }
    ~recorder_fixture() override {
        // Stopping comes before the delete and before tmp removes the directory. Tests may already
        // have stopped the recorder, so a second stop has to be harmless.
        Clips_Stop(r, 1000);
        delete r;
    }
    // Feeds frames up to (at least) sample position until, polling after each.
    void feed_to(uint32_t until) {
        int16_t frame[kFrame];
        // Whole frames may overshoot the target by up to 255 samples: a target of 168000 ends at
        // 657 frames, or 168192. A position already passed feeds nothing.
        while (fed < until) {
            for (uint32_t i = 0; i < kFrame; i++) frame[i] = signal_at(fed + i);
            Clips_Audio(r, frame, kFrame);
            fed += kFrame;
            poll();
        }
    }
    void poll() {
        clip_notice n;
        while (Clips_Poll(r, &n)) notices.push_back(n);
    }
    // Does the writer's work on the calling thread, then collects the notices it produced.
    void write() {
        Clips_Write_Pending(r);
        poll();
    }
    std::vector<int16_t> clip(uint64_t run, uint64_t seq) const {
        return read_flac(dir + "/" + std::to_string(run) + "-" + std::to_string(seq) + ".flac");
    }
};

// The engine's time of a record at the end of frame k (1-based) of an instance
// created at sample origin: k * 16 ms. Its sample position: origin + k * 256.
uint64_t time_of_frame(uint32_t k) {
    return (uint64_t)k * 16;
}

TEST_F(recorder_fixture, AClipIsTheAudioFromThreeSecondsBeforeStartToTwoAfterEnd) {
    // Recording is on and the instance is announced before the first frame, so engine time 0 and
    // sample position 0 coincide in this test.
    Clips_Set_Recording(r, true);
    Clips_Instance_Started(r);
    struct row {
        uint32_t start_frame, end_frame;  // of the records
        int32_t mid;
    };
    // Detections at 10 s, at 30.5 s lasting 14.3 s (a clip of 19.3 s), at 55 s lasting
    // 23.4 s (cut to 20 s, before its END is reported).
    const row rows[] = {{625, 700, 0}, {1906, 2800, 1}, {3437, 4900, 0}};
    uint64_t seq = 1;
    std::vector<std::pair<uint32_t, uint32_t>> spans;
    for (const row &d : rows) {
        // The START is reported 500 ms late (minimum detection), as is the END.
        feed_to(d.start_frame * kFrame + 8000);
        // The record carries the time of the detection and not of the report, so the recorder has
        // to reach back 56000 samples or more: 48000 of lead and 8000 of delay.
        Clips_Record(r, false, 1, d.mid, time_of_frame(d.start_frame), 77, seq, "Demo_Gunshot");
        feed_to(d.end_frame * kFrame + 8000);
        Clips_Record(r, true, 1, d.mid, time_of_frame(d.end_frame), 77, seq + 1, "Demo_Gunshot");
        const uint32_t begin = d.start_frame * kFrame - kPre;
        const uint32_t end = std::min(begin + kLongest, d.end_frame * kFrame + kPost);
        spans.push_back({begin, end});
        // The tail must have been fed before the write. For the third detection the audio is
        // already past the end, so this does nothing.
        feed_to(end + 2 * kFrame);
        write();
        EXPECT_EQ(clip(77, seq), expected(begin, end)) << "START at frame " << d.start_frame;
        // A clip is named after its START, and the END uses the number after it, so the clips are
        // 1, 3 and 5.
        seq += 2;
    }
    ASSERT_EQ(notices.size(), 3u);
    for (size_t i = 0; i < notices.size(); i++) {
        EXPECT_EQ(notices[i].run, 77u);
        EXPECT_EQ(notices[i].seq, 1 + 2 * i);
        EXPECT_EQ(notices[i].samples, spans[i].second - spans[i].first);
        EXPECT_EQ(notices[i].lead, kPre);
        EXPECT_EQ(std::string(notices[i].name), "77-" + std::to_string(1 + 2 * i) + ".flac");
        EXPECT_GT(notices[i].bytes, 0u);
    }
    EXPECT_EQ(r->counts.written.load(), 3u);
    EXPECT_EQ(spans[2].second - spans[2].first, kLongest);
}

TEST_F(recorder_fixture, AClipDoesNotReachBeforeTheFirstSampleKept) {
    // Audio before recording was switched on is not kept.
    feed_to(40 * kFrame);
    Clips_Instance_Started(r);  // engine instance at 40 frames
    feed_to(100 * kFrame);
    Clips_Set_Recording(r, true);  // from 100 frames on
    feed_to(200 * kFrame);
    // Frame 150 of the instance is frame 190 of the audio. Three seconds earlier would be sample
    // 640, but samples are kept from 100 * 256 = 25600 on, so the clip begins there.
    Clips_Record(r, false, 0, 0, time_of_frame(150), 5, 1, nullptr);
    Clips_Record(r, true, 0, 0, time_of_frame(190), 5, 2, nullptr);
    feed_to(40 * kFrame + 190 * kFrame + kPost);
    write();
    EXPECT_EQ(clip(5, 1), expected(100 * kFrame, 40 * kFrame + 190 * kFrame + kPost));
    ASSERT_EQ(notices.size(), 1u);
    // The lead shrinks with the clip: (190 - 100) * 256 = 23040 samples instead of 48000.
    EXPECT_EQ(notices[0].lead, 40 * kFrame + 150 * kFrame - 100 * kFrame);
}

TEST_F(recorder_fixture, EngineTimesCountFromTheCurrentInstance) {
    Clips_Set_Recording(r, true);
    Clips_Instance_Started(r);
    feed_to(1000 * kFrame);
    // A START at frame 900 of the first instance stays open across a rebuild:
    // it is cut 2 s after the rebuild. The new instance's times start at 0 again.
    Clips_Record(r, false, 0, 3, time_of_frame(900), 9, 1, nullptr);
    feed_to(1200 * kFrame);
    // This position is the new instance's time 0, and the expected spans below are counted from
    // it.
    const uint32_t rebuilt = fed;
    Clips_Instance_Started(r);
    Clips_Record(r, true, 0, 3, time_of_frame(5), 9, 2, nullptr);  // the new instance's END: no clip of its own
    feed_to(rebuilt + 400 * kFrame);
    Clips_Record(r, false, 0, 3, time_of_frame(300), 9, 3, nullptr);
    Clips_Record(r, true, 0, 3, time_of_frame(350), 9, 4, nullptr);
    feed_to(rebuilt + 350 * kFrame + kPost);
    write();
    // The rebuild acts as the END: the clip runs from 182400 to 307200 + 32000 = 339200.
    EXPECT_EQ(clip(9, 1), expected(900 * kFrame - kPre, rebuilt + kPost));
    EXPECT_EQ(clip(9, 3), expected(rebuilt + 300 * kFrame - kPre, rebuilt + 350 * kFrame + kPost));
    EXPECT_TRUE(clip(9, 2).empty());
}

TEST_F(recorder_fixture, OverlappingDetectionsOfTwoModelsEachHaveTheirClip) {
    Clips_Set_Recording(r, true);
    Clips_Instance_Started(r);
    feed_to(700 * kFrame);
    Clips_Record(r, false, 0, 0, time_of_frame(600), 3, 1, "A");
    Clips_Record(r, false, 1, 0, time_of_frame(650), 3, 2, "B");  // another soundpack, same mid
    feed_to(800 * kFrame);
    // The ENDs come in the opposite order to what their STARTs would suggest, and both models have
    // mid 0. Matching on mid alone would close the wrong clip.
    Clips_Record(r, true, 1, 0, time_of_frame(700), 3, 3, "B");
    Clips_Record(r, true, 0, 0, time_of_frame(760), 3, 4, "A");
    feed_to(760 * kFrame + kPost);
    write();
    // The two spans share samples, so finishing one clip must not use up audio the other still
    // needs.
    EXPECT_EQ(clip(3, 1), expected(600 * kFrame - kPre, 760 * kFrame + kPost));
    EXPECT_EQ(clip(3, 2), expected(650 * kFrame - kPre, 700 * kFrame + kPost));
}

TEST_F(recorder_fixture, StoppingWritesWhatIsOpenAsFarAsItWasHeard) {
    Clips_Set_Recording(r, true);
    Clips_Instance_Started(r);
    feed_to(500 * kFrame);
    Clips_Record(r, false, 0, 0, time_of_frame(400), 4, 1, nullptr);
    feed_to(520 * kFrame);
    // No END was reported and write() is not called: the stop itself closes the clip at the last
    // sample fed, 520 * 256 = 133120, and writes it.
    Clips_Stop(r, 1000);
    EXPECT_EQ(clip(4, 1), expected(400 * kFrame - kPre, 520 * kFrame));
}

TEST_F(recorder_fixture, TurningRecordingOffDropsWhatIsOpen) {
    Clips_Set_Recording(r, true);
    Clips_Instance_Started(r);
    feed_to(500 * kFrame);
    Clips_Record(r, false, 0, 0, time_of_frame(400), 4, 1, nullptr);
    // Both records after this must be ignored, the END because its clip is gone and the START
    // because recording is off.
    Clips_Set_Recording(r, false);
    Clips_Record(r, true, 0, 0, time_of_frame(450), 4, 2, nullptr);
    Clips_Record(r, false, 0, 0, time_of_frame(480), 4, 3, nullptr);
    feed_to(1000 * kFrame);
    write();
    EXPECT_TRUE(listing(dir).empty());
    EXPECT_TRUE(notices.empty());
}

TEST_F(recorder_fixture, AClipTheRingNoLongerHoldsIsLostAndCounted) {
    Clips_Set_Recording(r, true);
    Clips_Instance_Started(r);
    feed_to(500 * kFrame);
    Clips_Record(r, false, 0, 0, time_of_frame(400), 6, 1, nullptr);
    Clips_Record(r, true, 0, 0, time_of_frame(410), 6, 2, nullptr);
    feed_to(410 * kFrame + kPost);  // posted
    // The writer is held up while the ring goes round once more.
    feed_to(fed + r->ring_size);
    Clips_Record(r, false, 0, 0, time_of_frame(fed / kFrame - 10), 6, 3, nullptr);
    // Worked out before more audio is fed, because fed moves on. Since fed is a whole number of
    // frames, fed / kFrame is exact.
    const uint32_t second_begin = fed - 10 * kFrame - kPre;
    Clips_Record(r, true, 0, 0, time_of_frame(fed / kFrame - 5), 6, 4, nullptr);
    const uint32_t second_end = fed - 5 * kFrame + kPost;
    feed_to(second_end);
    write();
    EXPECT_TRUE(clip(6, 1).empty());
    EXPECT_EQ(clip(6, 3), expected(second_begin, second_end));
    // The lost clip is counted apart from failed writes, and the one after it is written as usual.
    EXPECT_EQ(r->counts.overwritten.load(), 1u);
    EXPECT_EQ(r->counts.written.load(), 1u);
}

TEST_F(recorder_fixture, FramesThatWouldOverwriteAClaimAreNotKept) {
    Clips_Set_Recording(r, true);
    Clips_Instance_Started(r);
    feed_to(r->ring_size);  // the ring is full
    // The writer holds a claim on the oldest samples; the producer goes on.
    const uint32_t claimed_from = fed - r->ring_size + 1000;
    // Stands in for a writer in the middle of copying. The position is stored before the flag, so
    // the flag does not go up with an old position behind it.
    r->claim.store(claimed_from);
    r->claimed.store(1);
    const uint32_t before = fed;
    // Eight frames are 2048 samples, enough to run over the slots of samples 1000 to 1999, which
    // the loop below compares.
    feed_to(before + 8 * kFrame);  // each of these frames would overwrite claimed slots
    // The claimed samples are intact; the frames that were not kept are unusable.
    for (uint32_t i = claimed_from; i < claimed_from + 1000; i++)
        ASSERT_EQ(r->ring[i & (r->ring_size - 1)], signal_at(i)) << i;
    EXPECT_EQ(r->valid_from.load(), fed);
    // The claim has to be released before feeding on, or the following frames would be dropped as
    // well.
    r->claimed.store(0);
    feed_to(fed + 100 * kFrame);
    // A clip reaching back over the gap begins after it.
    Clips_Record(r, false, 0, 0, time_of_frame(before / kFrame + 2), 8, 1, nullptr);
    Clips_Record(r, true, 0, 0, time_of_frame(before / kFrame + 3), 8, 2, nullptr);
    feed_to(fed + kPost);
    write();
    // START and END both fall inside the gap, at 2 and 3 frames after it opened. The clip still
    // exists because its tail reaches beyond the gap, leaving 3 * 256 + 32000 - 2048 = 30720
    // samples.
    const std::vector<int16_t> got = clip(8, 1);
    // Clamped to what the ring holds: it begins after the gap.
    EXPECT_EQ(got, expected(before + 8 * kFrame, (before / kFrame + 3) * kFrame + kPost));
}

TEST_F(recorder_fixture, AFailingDirectoryIsLoggedOnceCountedAndRecovers) {
    // Possible because starting the recorder has not made the directory yet; the store is opened
    // when a clip is to be written.
    touch(dir, 1);  // the store's directory is a file
    Clips_Set_Recording(r, true);
    Clips_Instance_Started(r);
    clear_log();
    // Each round makes one complete clip and tries to write it. ENDs are numbered from 101 so that
    // they do not collide with the STARTs 1 to 3.
    for (uint32_t k = 1; k <= 3; k++) {
        feed_to(k * 500 * kFrame);
        Clips_Record(r, false, 0, 0, time_of_frame(k * 500 - 10), 2, k, nullptr);
        Clips_Record(r, true, 0, 0, time_of_frame(k * 500 - 5), 2, 100 + k, nullptr);
        feed_to(k * 500 * kFrame + kPost);
        write();
    }
    EXPECT_EQ(r->counts.failed.load(), 3u);
    EXPECT_EQ(r->counts.written.load(), 0u);
    EXPECT_TRUE(notices.empty());
    EXPECT_TRUE(wait_logged("[Tarvik:sonivale] Event clip store " + dir + " cannot be opened: Not a directory\n", 0));
    EXPECT_TRUE(wait_logged("[Tarvik:sonivale] Event clip " + dir + "/2-1.flac not written: Not a directory "
                            "(further failures are only counted)\n", 0));
    // The second failure must leave no line of its own; the counter above shows that it did
    // happen.
    EXPECT_FALSE(wait_logged("[Tarvik:sonivale] Event clip " + dir + "/2-2.flac not written: Not a directory "
                             "(further failures are only counted)\n", 0));

    // The disk is mended: the next clip is written, said once, and indexed.
    unlink(dir.c_str());
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    feed_to(2000 * kFrame);
    Clips_Record(r, false, 0, 0, time_of_frame(1990), 2, 4, nullptr);
    Clips_Record(r, true, 0, 0, time_of_frame(1995), 2, 104, nullptr);
    feed_to(1995 * kFrame + kPost);
    write();
    EXPECT_EQ(clip(2, 4), expected(1990 * kFrame - kPre, 1995 * kFrame + kPost));
    EXPECT_TRUE(wait_logged("[Tarvik:sonivale] Event clips written again in " + dir + " after 3 failures\n", 0));
    // The store could not be opened before, so the successful write must also have opened it, with
    // this clip as its first entry.
    EXPECT_EQ(r->store.count, 1u);
    EXPECT_EQ(notices.size(), 1u);
}

TEST_F(recorder_fixture, TooManyClipsAtOnceAreCountedNotWaitedFor) {
    Clips_Set_Recording(r, true);
    Clips_Instance_Started(r);
    feed_to(1000 * kFrame);
    for (int32_t m = 0; m < (int32_t)CLIP_OPEN_MAX + 2; m++)
        Clips_Record(r, false, 0, m, time_of_frame(900), 1, (uint64_t)m + 1, nullptr);
    // Every START has a different mid and no audio is fed in between, so none of the clips can
    // close and free a place. The two beyond the limit are counted and dropped.
    EXPECT_EQ(r->counts.busy, 2u);
    EXPECT_EQ(r->open_count, CLIP_OPEN_MAX);
}

// The audio thread's part allocates nothing once clips are set up.
TEST_F(recorder_fixture, TheAudioThreadAllocatesNothing) {
    Clips_Set_Recording(r, true);
    Clips_Instance_Started(r);
    // A few frames go in first, so that setup done on first use falls outside the measured
    // stretch.
    feed_to(10 * kFrame);
    const int before = allocation_count();
    feed_to(800 * kFrame);
    Clips_Record(r, false, 0, 0, time_of_frame(700), 1, 1, "name");
    Clips_Record(r, true, 0, 0, time_of_frame(750), 1, 2, "name");
    feed_to(750 * kFrame + kPost + kFrame);
    // Checked before write(), because writing files and storing the notice may allocate. No notice
    // arrives during the stretch, so the test's own vector does not grow either.
    EXPECT_EQ(allocation_count(), before);
    write();
    EXPECT_EQ(notices.size(), 1u);
}

// The writer thread: clips posted from the audio thread appear without any call
// but the per-frame ones, and stopping waits for the clips posted.
TEST(ClipRecorderThread, TheWriterThreadWritesWhatIsPosted) {
    temp_dir t("sonivale-clips");
    const std::string dir = t.path + "/events";
    clip_recorder *r = new clip_recorder();
    clip_settings bounds = {200, 64ull << 20};
    // Here the writer runs on its own thread, so files and notices appear at moments the test does
    // not control.
    ASSERT_EQ(Clips_Start(r, dir.c_str(), &bounds, kRate, true), 1);
    Clips_Set_Recording(r, true);
    Clips_Instance_Started(r);
    int16_t frame[kFrame];
    uint32_t fed = 0;
    std::vector<clip_notice> notices;
    for (uint32_t k = 1; k <= 2000; k++) {
        for (uint32_t i = 0; i < kFrame; i++) frame[i] = signal_at(fed + i);
        Clips_Audio(r, frame, kFrame);
        fed += kFrame;
        // True at frames 200, 600, 1000, 1400 and 1800, which makes five clips. The last one ends
        // at frame 1810 plus 125 frames of tail, 1935, so it is complete before the loop stops at
        // 2000.
        if (k % 400 == 200) Clips_Record(r, false, 0, 0, time_of_frame(k), 3, k, nullptr);
        if (k % 400 == 210) Clips_Record(r, true, 0, 0, time_of_frame(k), 3, k, nullptr);
        clip_notice n;
        while (Clips_Poll(r, &n)) notices.push_back(n);
    }
    // The files and counters are checked after this, once the writer has finished. Notices it left
    // behind are collected by the poll that follows.
    Clips_Stop(r, 10000);
    clip_notice n;
    while (Clips_Poll(r, &n)) notices.push_back(n);
    EXPECT_EQ(r->counts.written.load(), 5u);
    EXPECT_EQ(notices.size(), 5u);
    for (uint32_t k = 200; k < 2000; k += 400)
        EXPECT_EQ(read_flac(dir + "/3-" + std::to_string(k) + ".flac"),
                  expected(k * kFrame - kPre, (k + 10) * kFrame + kPost))
            << k;
    // Must follow the stop, since the writer thread uses the recorder until then, and follow the
    // checks that read its counters.
    delete r;
}

}  // namespace
