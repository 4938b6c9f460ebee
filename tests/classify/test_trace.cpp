// The trace file: switching logging on and off, the records' exact layout, and
// the reader on whole, cut and damaged files.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "classify_fixture.h"
#include "src/zu_instance.h"
#include "test_support.h"
#include "trace_read.h"
#include "zu.h"

namespace {

// Gives -1 when stat fails, so a path that does not exist is told apart from an empty file, which
// gives 0. EnableCloseAndFailures relies on this to see that a refused enable created nothing.
long file_size(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? (long)st.st_size : -1;
}

// A file that cannot be opened gives the same empty vector as an empty file, so callers check the
// byte or record count as well.
std::vector<uint8_t> file_bytes(const std::string &path) {
    std::vector<uint8_t> b;
    FILE *f = fopen(path.c_str(), "rb");
    if (f == nullptr) return b;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
    fclose(f);
    return b;
}

// Reads every record of a byte string; returns the reader's last result (0 clean, -1 damaged).
int read_all(const std::vector<uint8_t> &bytes, std::vector<trace_record> *out, std::string *error = nullptr,
             uint64_t *stop = nullptr) {
    // The cast is needed because fmemopen takes a non-const buffer; the "rb" mode only reads from
    // it.
    FILE *f = fmemopen(const_cast<uint8_t *>(bytes.data()), bytes.size(), "rb");
    // fmemopen may refuse a zero-length buffer, so empty input is read from /dev/null, which
    // reports end of file at once. The cut at 0 in ReaderOnCutAndDamagedFiles takes this path.
    if (bytes.empty()) f = fopen("/dev/null", "rb");
    trace_reader r;
    trace_reader_init(&r, f);
    trace_record rec;
    int got;
    // Records are appended to out and earlier contents stay, so a caller that reuses its vector
    // must clear it first. Records read before the damage are kept even when the result is -1.
    while ((got = trace_next(&r, &rec)) == 1) {
        if (out != nullptr) out->push_back(rec);
    }
    if (error != nullptr) *error = r.error;
    if (stop != nullptr) *stop = r.offset;
    fclose(f);
    return got;
}

// The engine adds "_" and the instance id to the base name it is given. This mirrors that for the
// base dir.file("t"), so two enables with that base on one instance lead to the same file.
std::string trace_path(const temp_dir &dir, zu_instance *inst) {
    return dir.file("t") + "_" + std::to_string(inst->id);
}

TEST(ClassifyTrace, EnableCloseAndFailures) {
    temp_dir dir("classify_trace");
    instance_guard g(16000, 256);
    EXPECT_EQ(zu_close_logging(g.inst), 0) << "closing while off changes nothing";
    // The parent directory does not exist, so the open fails; the two checks after it show that a
    // failed enable leaves logging off and no path behind.
    EXPECT_EQ(zu_enable_logging(g.inst, (dir.path + "/missing/dir/t").c_str()), ZU_ERR_LOG_OPEN);
    EXPECT_EQ(g.inst->logging, 0);
    EXPECT_EQ(g.inst->log_path, nullptr);
    EXPECT_EQ(zu_enable_logging(g.inst, nullptr), ZU_ERR_ARGUMENT);
    EXPECT_EQ(zu_enable_logging(nullptr, "x"), ZU_ERR_INSTANCE);
    EXPECT_EQ(zu_close_logging(nullptr), ZU_ERR_INSTANCE);

    const std::string base = dir.file("t");
    ASSERT_EQ(zu_enable_logging(g.inst, base.c_str()), 0);
    EXPECT_STREQ(g.inst->log_path, trace_path(dir, g.inst).c_str());
    EXPECT_EQ(zu_enable_logging(g.inst, dir.file("other").c_str()), ZU_ERR_LOG_ACTIVE);
    EXPECT_STREQ(g.inst->log_path, trace_path(dir, g.inst).c_str()) << "the first file stays open";
    // The refused second enable must not create its file either.
    EXPECT_EQ(file_size(dir.file("other") + "_" + std::to_string(g.inst->id)), -1);
    EXPECT_EQ(zu_close_logging(g.inst), 0);
    EXPECT_EQ(g.inst->logging, 0);
    EXPECT_EQ(g.inst->log_path, nullptr);
    const std::vector<uint8_t> start = file_bytes(trace_path(dir, g.inst));
    // The start record is the 6-byte marker followed by two little-endian 32-bit values: the
    // version 0x00020001 and the sample rate 0x3E80 = 16000, 14 bytes together.
    const uint8_t expected[14] = {'S', 'T', 'A', 'R', 'T', '\n', 0x01, 0x00, 0x02, 0x00, 0x80, 0x3E, 0x00, 0x00};
    ASSERT_EQ(start.size(), 14u);
    EXPECT_EQ(memcmp(start.data(), expected, 14), 0);
}

// Two models at 256-sample frames: one frame record is 6 + 4 + 512 + 16 + 8 = 546
// bytes. Enabling again on the same instance appends to the same file after a
// new start record.
TEST(ClassifyTrace, RecordsAndAppending) {
    temp_dir dir("classify_trace");
    instance_guard g(16000, 256);
    const std::string base = dir.file("t");
    const std::string path = trace_path(dir, g.inst);
    ASSERT_EQ(zu_enable_logging(g.inst, base.c_str()), 0);
    // Logging is on while the models load, so each load writes a model record.
    const int32_t a = g.load_model("window.bsmf");
    const int32_t b = g.load_model("level.bsmf");
    ASSERT_EQ(zu_close_logging(g.inst), 0);
    const long after_models = file_size(path);
    const std::string wpath = classify_data("window.bsmf"), lpath = classify_data("level.bsmf");
    // Each model record holds 18 bytes up to the name, the name (13 characters for both
    // window_length and level_tracker), 4 more bytes and the path without a terminator.
    EXPECT_EQ(after_models, 14 + (long)(18 + 13 + 4 + wpath.size()) + (long)(18 + 13 + 4 + lpath.size()));

    ASSERT_EQ(zu_enable_logging(g.inst, base.c_str()), 0);
    noise_source noise;
    std::vector<std::vector<int16_t>> frames;
    std::vector<std::vector<fix16>> scores;
    std::vector<zu_audio_levels> levels;
    for (int f = 0; f < 6; f++) {
        frames.push_back(noise.frame(256, 2000));
        ASSERT_EQ(g.classify(frames.back()), 0);
        // Scores and levels belong to the latest frame, so they are saved before the next classify
        // call replaces them. The order a, b is slot order, which is also the order in the frame
        // record.
        scores.push_back({g.score(a), g.score(b)});
        zu_audio_levels lv{};
        ASSERT_EQ(zu_get_audio_levels(g.inst, &lv), 0);
        levels.push_back(lv);
    }
    ASSERT_EQ(zu_close_logging(g.inst), 0);
    // The size leaves room only for a start record and six frames: models that are already loaded
    // are not written again by the second enable.
    EXPECT_EQ(file_size(path) - after_models, 14 + 6 * 546);

    std::vector<trace_record> recs;
    ASSERT_EQ(read_all(file_bytes(path), &recs), 0);
    // Index 0 is the first start, 1 and 2 the models, 3 the second start, and 4 to 9 the frames.
    ASSERT_EQ(recs.size(), 1u + 2 + 1 + 6);
    EXPECT_EQ(recs[0].kind, trace_start);
    EXPECT_EQ(recs[0].version, 0x00020001u);
    EXPECT_EQ(recs[0].sample_rate, 16000u);
    EXPECT_EQ(recs[1].kind, trace_model);
    EXPECT_EQ(recs[1].name, "window_length");
    EXPECT_EQ(recs[1].path, wpath);
    // The threshold is 16.16 fixed point, rounded: 0.7 * 65536 + 0.5 = 45875.7, cut to 45875.
    EXPECT_EQ(recs[1].threshold, (int32_t)(0.7 * 65536 + 0.5));
    EXPECT_EQ(recs[1].buffer_len, 1280u);
    EXPECT_EQ(recs[2].name, "level_tracker");
    EXPECT_EQ(recs[2].buffer_len, 2048u);
    EXPECT_EQ(recs[3].kind, trace_start);
    for (int f = 0; f < 6; f++) {
        const trace_record &r = recs[4 + (size_t)f];
        ASSERT_EQ(r.kind, trace_frame);
        EXPECT_EQ(r.samples, frames[(size_t)f]);
        ASSERT_TRUE(r.has_levels);
        EXPECT_EQ(r.audio_level, levels[(size_t)f].audio_level);
        EXPECT_EQ(r.peak_level, levels[(size_t)f].peak_level);
        EXPECT_EQ(r.peak_frequency, levels[(size_t)f].peak_frequency);
        EXPECT_EQ(r.scores, std::vector<int32_t>(scores[(size_t)f].begin(), scores[(size_t)f].end()));
    }
}

// A freed slot below the high-water mark still has its place in the frame
// record, with the no-score value.
TEST(ClassifyTrace, EmptySlotsKeepTheirPlace) {
    temp_dir dir("classify_trace");
    instance_guard g(16000, 128);
    const int32_t a = g.load_model("window.bsmf");
    const int32_t b = g.load_model("window.bsmf");
    // Freeing the lower slot leaves b above a gap. Both loads came before logging was enabled, so
    // the trace holds no model records, just one start and five frames.
    ASSERT_EQ(zu_unload_model(g.inst, a), 0);
    ASSERT_EQ(zu_enable_logging(g.inst, dir.file("t").c_str()), 0);
    noise_source noise;
    for (int f = 0; f < 5; f++) ASSERT_EQ(g.classify(noise.frame(128, 2000)), 0);
    // Frame 5 is past the three warm-up frames, so b has a score from a two-frame window here,
    // which differs from the empty slot's value.
    const fix16 last = g.score(b);
    ASSERT_EQ(zu_close_logging(g.inst), 0);
    std::vector<trace_record> recs;
    ASSERT_EQ(read_all(file_bytes(trace_path(dir, g.inst)), &recs), 0);
    ASSERT_EQ(recs.size(), 6u);
    EXPECT_EQ(recs[5].scores, (std::vector<int32_t>{ZU_NO_SCORE, last}));
    // The last 8 bytes are two 4-byte scores, one of them for the empty slot.
    EXPECT_EQ(file_size(trace_path(dir, g.inst)), 14 + 5 * (6 + 4 + 256 + 16 + 8));
}

TEST(ClassifyTrace, SoundpackModelsRecordTheirEntryNames) {
    temp_dir dir("classify_trace");
    instance_guard g(16000, 256);
    ASSERT_EQ(zu_enable_logging(g.inst, dir.file("t").c_str()), 0);
    ASSERT_GE(g.add_soundpack("mixed.spk"), 0);
    ASSERT_EQ(zu_close_logging(g.inst), 0);
    std::vector<trace_record> recs;
    ASSERT_EQ(read_all(file_bytes(trace_path(dir, g.inst)), &recs), 0);
    ASSERT_EQ(recs.size(), 4u);
    const char *names[] = {"example_tone", "example_knock", "level_tracker"};
    const char *entries[] = {"tone.bsmf", "knock.bsmf", "level.bsmf"};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(recs[1 + (size_t)i].kind, trace_model);
        EXPECT_EQ(recs[1 + (size_t)i].name, names[i]);
        // A model from a soundpack has its entry name in the path field, where a model loaded from
        // a file has the file's path.
        EXPECT_EQ(recs[1 + (size_t)i].path, entries[i]);
    }
}

// Every prefix of a real trace reads as records up to the cut and then either
// ends cleanly (cut between records, or right after a frame's samples) or
// reports where it stopped; damaged markers and lengths are reported too.
TEST(ClassifyTrace, ReaderOnCutAndDamagedFiles) {
    temp_dir dir("classify_trace");
    instance_guard g(16000, 128);
    ASSERT_EQ(zu_enable_logging(g.inst, dir.file("t").c_str()), 0);
    g.load_model("window.bsmf");
    noise_source noise;
    for (int f = 0; f < 3; f++) ASSERT_EQ(g.classify(noise.frame(128, 2000)), 0);
    ASSERT_EQ(zu_close_logging(g.inst), 0);
    const std::vector<uint8_t> whole = file_bytes(trace_path(dir, g.inst));
    std::vector<trace_record> all;
    ASSERT_EQ(read_all(whole, &all), 0);
    // One start, one model and three frames; the damage cases below index into this list.
    ASSERT_EQ(all.size(), 5u);

    for (size_t cut = 0; cut < whole.size(); cut++) {
        const std::vector<uint8_t> part(whole.begin(), whole.begin() + (long)cut);
        std::vector<trace_record> recs;
        std::string error;
        uint64_t stop = 0;
        const int r = read_all(part, &recs, &error, &stop);
        bool boundary = false;
        // A record's offset is where it starts, so a cut there leaves the records before it whole.
        for (const auto &rec : all) boundary = boundary || rec.offset == cut;
        if (cut == 0 || boundary) {
            EXPECT_EQ(r, 0) << cut;
        } else if (r == 0) {
            // Only a frame cut right after its samples reads as a record without levels.
            ASSERT_FALSE(recs.empty()) << cut;
            // With 128 samples that point is 6 + 4 + 256 = 266 bytes into the frame record.
            EXPECT_EQ(recs.back().kind, trace_frame) << cut;
            EXPECT_FALSE(recs.back().has_levels) << cut;
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_NE(error.find("offset " + std::to_string(stop)), std::string::npos) << error;
            // The reported offset must lie within the bytes that were there to read.
            EXPECT_LE(stop, cut);
        }
    }

    std::vector<uint8_t> bad = whole;
    bad[all[2].offset + 1] = 'X';  // "CXUNK\n"
    std::string error;
    uint64_t stop = 0;
    std::vector<trace_record> recs;
    EXPECT_EQ(read_all(bad, &recs, &error, &stop), -1);
    EXPECT_EQ(recs.size(), 2u);
    // For an unknown marker the reader reports the start of the record, not the byte that differs.
    EXPECT_EQ(stop, all[2].offset);
    EXPECT_NE(error.find("unknown record marker; reading stopped at offset " + std::to_string(all[2].offset)), std::string::npos);

    bad = whole;
    // The length is little-endian, so setting its low three bytes turns 13 into 0x00FFFFFF =
    // 16777215.
    bad[all[1].offset + 14] = 0xFF;  // model name length beyond any name
    bad[all[1].offset + 15] = 0xFF;
    bad[all[1].offset + 16] = 0xFF;
    recs.clear();
    EXPECT_EQ(read_all(bad, &recs, &error, &stop), -1);
    EXPECT_NE(error.find("model name length"), std::string::npos) << error;
    // Here the stop is at the length field inside the record, since the marker before it was
    // accepted.
    EXPECT_EQ(stop, all[1].offset + 14);

    bad = whole;
    // The length follows the 6-byte marker, low byte first, so 0x80 (128) becomes 0x7F while the
    // higher bytes stay zero.
    bad[all[2].offset + 6] = 0x7F;  // frame length 127
    EXPECT_EQ(read_all(bad, nullptr, &error, &stop), -1);
    EXPECT_NE(error.find("frame length 127"), std::string::npos) << error;
}

}  // namespace
