// zutool scan and zutool trace as processes. The --raw output is compared line by
// line with the engine driven directly in this test on the same samples; the
// trace written by a scan is dumped and compared with the scan's own scores.
#include <cjson/cJSON.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>
#include <string>
#include <vector>

#include "classify_fixture.h"
#include "model_blob.h"
#include "spk_write.h"
#include "store/zurfile.h"
#include "test_support.h"
#include "zu.h"

namespace {

// Runs the tool through a shell command line. The redirection decides which streams a test sees:
// by default stderr is dropped, so out holds stdout alone and can be compared line by line, while
// with_stderr folds notes and error messages into the same text. The arguments are joined
// unquoted, so a path in args must not contain spaces.
command_result zutool(const std::string &args, bool with_stderr = false) {
    return run_command(std::string(ZUTOOL_PATH) + " " + args + (with_stderr ? " 2>&1" : " 2>/dev/null"));
}

// Splits as std::getline does: a final line feed adds no empty element and empty text gives an
// empty vector, so the size of the result is the number of lines printed.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

// The checks are EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value. After a failed open the read is skipped and the test carries on with the failure
// recorded.
std::vector<int16_t> read_wav(const std::string &path, int *rate) {
    SF_INFO info{};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(f, nullptr) << path;
    std::vector<int16_t> s((size_t)info.frames);
    if (f != nullptr) {
        // sf_read_short counts items, not frames. The two numbers agree only for a single-channel
        // file, which is what this reader expects.
        EXPECT_EQ(sf_read_short(f, s.data(), info.frames), info.frames);
        sf_close(f);
    }
    *rate = info.samplerate;
    return s;
}

// One scan described once for both sides: scan_args turns it into a command line and expected_raw
// into engine calls. Sensitivity and trigger level stay text so that the tool receives the same
// characters that atof converts for the engine. The order of sources counts, because expected_raw
// loads them in that order and the ids it gets back appear in the E lines.
struct scan_setup {
    int32_t frame_length;       // -1 automatic
    const char *sensitivity;    // or none
    const char *trigger_level;  // or none
    bool clip_detection;
    bool spike_removal;
    std::vector<std::pair<bool, const char *>> sources;  // (is soundpack, file)
};

std::string scan_args(const scan_setup &s) {
    std::string a = "scan --raw";
    // Automatic framing is expressed by leaving the option out, whereas expected_raw hands the -1
    // on to the engine.
    if (s.frame_length > 0) a += " --frame-length " + std::to_string(s.frame_length);
    if (s.sensitivity != nullptr) a += std::string(" --sensitivity ") + s.sensitivity;
    if (s.trigger_level != nullptr) a += std::string(" --trigger-level ") + s.trigger_level;
    if (s.clip_detection) a += " --clip-detection";
    if (s.spike_removal) a += " --spike-removal";
    // Soundpacks and models share one list so that a row can mix them in either order, such as a
    // model loaded ahead of two soundpacks.
    for (const auto &[spk, file] : s.sources) a += (spk ? " --spk " : " --model ") + classify_data(file);
    return a;
}

// The --raw lines the engine gives for these samples, driven directly.
std::vector<std::string> expected_raw(const scan_setup &s, const std::vector<int16_t> &pcm, uint32_t rate) {
    // Each whole frame gives one F line, with the frame number and a score per model, followed by
    // one E line per event of that frame.
    std::vector<std::string> out;
    zu_instance *inst = nullptr;
    EXPECT_EQ(zu_new_instance_input_config(rate, s.frame_length, &inst), 0);
    // A new instance has no sensitivity range, so one is defined before any sensitivity is set.
    // The values the rows use, 30, 50 and 75, lie inside 0 to 100.
    EXPECT_EQ(zu_define_sensitivity(inst, 0.0f, 100.0f, 100), 0);
    if (s.spike_removal) {
        EXPECT_EQ(zu_set_instance_flags(inst, ZU_SPIKE_REMOVAL), 0);
    }
    std::vector<int32_t> mids;
    for (const auto &[spk, file] : s.sources) {
        // A soundpack is addressed by its spid and a single model by its mid, through separate
        // calls. Sensitivity is set for soundpacks only: in a row that mixes both kinds, the plain
        // model gets the trigger level and the flag but no sensitivity.
        if (spk) {
            int32_t spid = -1;
            EXPECT_EQ(zu_add_and_start_soundpack(inst, classify_data(file).c_str(), nullptr, &spid), 0);
            if (s.sensitivity) {
                EXPECT_EQ(zu_set_sensitivity_for_soundpack(inst, spid, (float)atof(s.sensitivity)), 0);
            }
            if (s.trigger_level) {
                EXPECT_EQ(zu_set_trigger_level(inst, spid, (float)atof(s.trigger_level)), 0);
            }
            if (s.clip_detection) {
                EXPECT_EQ(zu_set_soundpack_flags(inst, spid, ZU_CLIP_DETECTION), 0);
            }
            // The array comes from the engine and is freed here by the caller. Starting from null
            // and zero means that a failed call inserts an empty range and frees nothing.
            int32_t *ids = nullptr;
            uint32_t n = 0;
            EXPECT_EQ(zu_get_mids_for_spid(inst, spid, &ids, &n), 0);
            mids.insert(mids.end(), ids, ids + n);
            free(ids);
        } else {
            int32_t mid = -1;
            EXPECT_EQ(zu_load_model(inst, classify_data(file).c_str(), &mid), 0);
            if (s.trigger_level) {
                EXPECT_EQ(zu_set_trigger_level_mid(inst, mid, (float)atof(s.trigger_level)), 0);
            }
            if (s.clip_detection) {
                EXPECT_EQ(zu_set_model_flags(inst, mid, ZU_CLIP_DETECTION), 0);
            }
            mids.push_back(mid);
        }
    }
    // The scores on an F line run in ascending order of model id, whatever order the sources were
    // given in.
    std::sort(mids.begin(), mids.end());
    // The automatic lengths are restated here so that the samples can be cut to the size the
    // instance expects: 8000 Hz gives 128, 16000 Hz gives 256 and 44100 Hz gives 512.
    const size_t n = s.frame_length > 0 ? (size_t)s.frame_length : rate < 16000 ? 128 : rate < 32000 ? 256 : 512;
    std::vector<int16_t> frame(n);
    // Only whole frames are classified. With 112000 samples and n = 256, t = 436 ends at sample
    // 111872 and still fits, t = 437 would need 112128 and does not, so 437 frames run and 128
    // samples are left over.
    for (size_t t = 0; (t + 1) * n <= pcm.size(); t++) {
        memcpy(frame.data(), pcm.data() + t * n, n * 2);
        EXPECT_EQ(zu_classify_sound_frame(inst, frame.data(), (uint32_t)n), 0);
        zu_event *ev = nullptr;
        uint32_t count = 0;
        // Events belong to the frame just classified, so they are fetched once per frame, before
        // the next one goes in. The array is released with free at the end of the loop body.
        EXPECT_EQ(zu_get_frame_events(inst, &ev, &count), 0);
        std::string line = "F " + std::to_string(t);
        for (int32_t mid : mids) {
            fix16 sc = 0;
            // Scores are printed as raw fix16 integers, so the comparison with the tool is exact
            // and no decimal rounding can hide a difference.
            EXPECT_EQ(zu_get_frame_score(inst, mid, &sc), 0);
            line += " " + std::to_string(sc);
        }
        out.push_back(line);
        for (uint32_t i = 0; i < count; i++) {
            const zu_event &e = ev[i];
            char buf[512];
            // The order and format of the fields must stay in step with what the tool prints,
            // since the lines are compared as text. An event without a model name prints "-" to
            // keep the number of fields constant.
            snprintf(buf, sizeof buf, "E %zu %d %d %llu %d %d %d %d %d %s", t, e.end, e.type,
                     (unsigned long long)e.time_ms, e.mid, e.spid, e.last_score, e.score, e.threshold,
                     e.model_name ? e.model_name : "-");
            out.push_back(buf);
        }
        free(ev);
    }
    EXPECT_EQ(zu_delete_instance(inst), 0);
    return out;
}

TEST(ClassifyZutool, ScanRawMatchesTheEngine) {
    // Between them the rows cover automatic framing and the three explicit lengths, all four
    // combinations of clip detection and spike removal, sensitivity and trigger level present and
    // absent, and a model loaded before as well as after a soundpack.
    const scan_setup setups[] = {
        {-1, nullptr, nullptr, false, false, {{true, "mixed.spk"}, {false, "window.bsmf"}}},
        {128, "30", "-60", true, false, {{false, "level.bsmf"}, {true, "quick.spk"}, {true, "mixed.spk"}}},
        {256, "75", nullptr, true, true, {{true, "mixed.spk"}, {false, "window.bsmf"}, {true, "fm40.spk"}}},
        {512, "50", "-40", false, true, {{true, "quick.spk"}, {false, "level.bsmf"}}},
    };
    int rate = 0;
    const std::vector<int16_t> pcm = read_wav(classify_data("clip.wav"), &rate);
    ASSERT_EQ(rate, 16000);
    size_t events = 0;
    for (const auto &s : setups) {
        const std::string args = scan_args(s);
        SCOPED_TRACE(args);
        const command_result r = zutool(args + " " + classify_data("clip.wav"));
        ASSERT_EQ(r.status, 0);
        const std::vector<std::string> got = lines(r.out);
        const std::vector<std::string> want = expected_raw(s, pcm, 16000);
        // Equal sizes are required first because the loop below indexes both vectors with the same
        // i.
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); i++) {
            ASSERT_EQ(got[i], want[i]) << "line " << i;
            events += got[i][0] == 'E';
        }
    }
    // Guards against a comparison that holds only because nothing was detected. The count runs
    // over all the setups together, so a single one may stay silent.
    EXPECT_GT(events, 0u) << "the clip raises some events";
}

// The metadata fields the engine only reports (BUFFER_LEN, FRAME_LEN,
// MODIFIED_TIME, MEMORY_USAGE) change no score and no event: the same models under
// odd values of them, in either metadata form, scan the clip to the same lines as
// under the values spk pack writes.
TEST(ClassifyZutool, ReportedMetadataChangesNoDetection) {
    // Takes mixed.spk apart into its model files and its settings, so that each scan below repacks
    // the same model bytes and only the metadata differs.
    std::vector<spk_entry> entries;
    spk_settings base;
    {
        zurfile *z = nullptr;
        ASSERT_EQ(zurfile_open(classify_data("mixed.spk").c_str(), &z), 0);
        spk_meta m;
        ASSERT_EQ(zurfile_get_spk_meta(z, &m), 0);
        base.name = m.soundpack_name;
        base.floor_multiplier = m.floor_multiplier;
        base.buffer_len = m.buffer_len;
        base.modified_time = m.modified_time;
        base.min_detection = 0;  // the fixed form has none
        // The contents are copied into a vector of their own, so the entries remain usable after
        // the archive is closed.
        while (zurfile_advance(z) == 0) {
            const uint8_t *c = zurfile_get_file_contents(z);
            entries.push_back({zurfile_get_filename(z), std::vector<uint8_t>(c, c + zurfile_get_file_size(z))});
        }
        zurfile_close(z);
        base.model_count = (uint16_t)entries.size();
    }
    ASSERT_GT(entries.size(), 1u);
    temp_dir dir("classify_meta");
    // Packs the entries with the given settings, scans the clip with the result and returns the
    // output. The && chain stops at the first step that fails, so error holds that step's message.
    // Each call overwrites the same p.spk, which keeps the command line identical between scans.
    auto scan = [&](const spk_settings &s, bool tagged) {
        std::vector<uint8_t> area, archive;
        std::string error;
        const bool ok = (tagged ? spk_tagged_area(spk_settings_elements(s), &area, &error)
                                : spk_fixed_area(s, &area, &error)) &&
                        spk_archive(tagged, area, entries, &archive, &error) &&
                        write_whole_file(dir.file("p.spk").c_str(), archive, &error);
        EXPECT_TRUE(ok) << error;
        // Clip detection adds saturation events, which follow the soundpack in slot 0.
        return zutool("scan --raw --sensitivity 75 --clip-detection --spk " + dir.file("p.spk") + " " +
                      classify_data("clip.wav"));
    };
    const command_result before = scan(base, true);
    ASSERT_EQ(before.status, 0);
    // Searching for a line feed before the E is enough, because the first line of output is an F
    // line and never an event.
    ASSERT_NE(before.out.find("\nE "), std::string::npos) << "the clip raises events";
    size_t scored = 0;
    // An F line counts as scored only when none of its models shows 2147483647. Without at least
    // one such line, equal outputs would prove little about the scores.
    for (const std::string &line : lines(before.out)) scored += line[0] == 'F' && line.find("2147483647") == std::string::npos;
    ASSERT_GT(scored, 0u) << "the models score the clip";

    // Each row alters a copy of the base settings, so changes do not add up from row to row. The
    // lambdas capture nothing, which lets them convert to plain function pointers. The frame
    // length is stored as a power of two: 7 stands for 128 and 9 for 512.
    struct row {
        const char *what;
        bool tagged;
        void (*change)(spk_settings *);
    } rows[] = {
        {"BUFFER_LEN 16000, above every model's", true, [](spk_settings *s) { s->buffer_len = 16000; }},
        {"BUFFER_LEN 256, below the longest model's", true, [](spk_settings *s) { s->buffer_len = 256; }},
        {"fixed form, BUFFER_LEN stored as 16 thousands", false, [](spk_settings *s) { s->buffer_len = 16000; }},
        {"FRAME_LEN 128", true, [](spk_settings *s) { s->frame_len_log2 = 7; }},
        {"FRAME_LEN 512", true, [](spk_settings *s) { s->frame_len_log2 = 9; }},
        {"MODIFIED_TIME 0, MEMORY_USAGE 255 KiB", true, [](spk_settings *s) {
             s->modified_time = 0;
             s->memory_usage_kib = 255;
         }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        spk_settings s = base;
        r.change(&s);
        const command_result after = scan(s, r.tagged);
        EXPECT_EQ(after.status, 0);
        // The reference was packed in the tagged form, so the fixed-form row also shows that the
        // two forms lead to the same detections.
        EXPECT_EQ(after.out, before.out);
    }
}

// Files at a rate the engine does not take are resampled to 16000 Hz; 8000 Hz is
// taken as it is (automatic frame length 128).
TEST(ClassifyZutool, ScanRatesAndFraming) {
    // Stderr is merged in so that the resampling note can be searched for. The frame count further
    // down looks only at lines that start with F, so the extra text does not disturb it.
    command_result r = zutool("scan --raw --model " + classify_data("window.bsmf") + " " + classify_data("clip22k.wav"),
                              true);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("resampled from 22050 Hz to 16000 Hz"), std::string::npos);
    size_t frames = 0;
    for (const auto &l : lines(r.out)) frames += l[0] == 'F';
    // Three seconds at 16000 Hz make 187.5 frames of 256 samples. The tolerance of 2 leaves room
    // for a resampler whose output is a few samples longer or shorter than the ideal length.
    EXPECT_NEAR((double)frames, 3.0 * 16000 / 256, 2.0);

    r = zutool("scan --raw --model " + classify_data("window8k.bsmf") + " " + classify_data("clip8k.wav"), true);
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out.find("resampled"), std::string::npos);
    frames = 0;
    for (const auto &l : lines(r.out)) frames += l[0] == 'F';
    // Without resampling the count is exact: 7 * 8000 = 56000 samples, and the integer division by
    // 128 drops the half frame, giving 437.
    EXPECT_EQ(frames, 7u * 8000 / 128);
    // A model made for 16000 Hz does not load into an 8000 Hz instance: reported, status 2.
    r = zutool("scan --raw --spk " + classify_data("mixed.spk") + " " + classify_data("clip8k.wav"), true);
    // What is pinned here is that the scan fails and that its message names the soundpack.
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find("mixed.spk"), std::string::npos) << r.out;
}

// Two equal channels mix down to the mono samples exactly: the same lines.
TEST(ClassifyZutool, ScanMixesChannelsToMono) {
    temp_dir dir("classify_zutool");
    int rate = 0;
    const std::vector<int16_t> mono = read_wav(classify_data("clip.wav"), &rate);
    std::vector<int16_t> stereo(mono.size() * 2);
    // Samples are interleaved left, right. With both channels equal the average of a pair is the
    // sample itself, so no rounding can creep into the mix.
    for (size_t i = 0; i < mono.size(); i++) stereo[2 * i] = stereo[2 * i + 1] = mono[i];
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE *f = sf_open(dir.file("stereo.wav").c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr);
    // sf_writef_short counts frames, so the length is that of the mono vector although the buffer
    // holds twice as many values.
    ASSERT_EQ(sf_writef_short(f, stereo.data(), (sf_count_t)mono.size()), (sf_count_t)mono.size());
    // The file has to be closed before the tool opens it, as closing completes the header and
    // flushes the data.
    sf_close(f);
    const std::string models = " --clip-detection --spk " + classify_data("mixed.spk") + " ";
    const command_result m = zutool("scan --raw" + models + classify_data("clip.wav"));
    const command_result st = zutool("scan --raw" + models + dir.file("stereo.wav"), true);
    ASSERT_EQ(m.status, 0);
    ASSERT_EQ(st.status, 0);
    const std::string note = "zutool: " + dir.file("stereo.wav") + ": 2 channels mixed down to mono\n";
    // rfind with position 0 is a starts-with test. Once the note is cut off, what remains must
    // equal the mono output byte for byte.
    ASSERT_EQ(st.out.rfind(note, 0), 0u) << st.out.substr(0, 200);
    EXPECT_EQ(st.out.substr(note.size()), m.out);
}

TEST(ClassifyZutool, ScanJsonAndUsageErrors) {
    command_result r = zutool("scan --sensitivity 75 --clip-detection --spk " + classify_data("mixed.spk") +
                              " --model " + classify_data("window.bsmf") + " " + classify_data("clip.wav"));
    ASSERT_EQ(r.status, 0);
    const std::vector<std::string> out = lines(r.out);
    ASSERT_FALSE(out.empty());
    size_t events = 0;
    // Without --raw each line is a JSON object of its own. The last one carries the summary and
    // those before it are events.
    for (size_t i = 0; i < out.size(); i++) {
        cJSON *obj = cJSON_Parse(out[i].c_str());
        ASSERT_NE(obj, nullptr) << out[i];
        EXPECT_STREQ(cJSON_GetStringValue(cJSON_GetObjectItem(obj, "file")), classify_data("clip.wav").c_str());
        if (i + 1 == out.size()) {
            cJSON *summary = cJSON_GetObjectItem(obj, "summary");
            ASSERT_NE(summary, nullptr);
            // 112000 samples make 437 whole frames; the remainder is dropped.
            EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(summary, "frames")), 437.0);
            // 437 * 256 / 16000 is 6.992 seconds: the time covered by the classified frames, not
            // the 7 seconds of the clip.
            EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(summary, "audio_seconds")), 437.0 * 256 / 16000);
            // The factor depends on the speed of the machine, so only its presence is checked.
            EXPECT_NE(cJSON_GetObjectItem(summary, "real_time_factor"), nullptr);
            EXPECT_NE(cJSON_GetObjectItem(summary, "events"), nullptr);
        } else {
            events++;
            EXPECT_NE(cJSON_GetObjectItem(obj, "time"), nullptr);
            EXPECT_NE(cJSON_GetObjectItem(obj, "threshold"), nullptr);
        }
        // The strings and items read above belong to obj, so it is deleted only after the last
        // check on them.
        cJSON_Delete(obj);
    }
    EXPECT_GT(events, 0u);

    // Each row breaks one rule of the command line: a missing argument, a value that is not
    // accepted, or an unknown option. The frame length 300 is none of 128, 256 and 512, and
    // sensitivity 101 lies just past the top of the range.
    const char *bad[] = {
        "scan " /* no sources */,
        "scan --model x.bsmf" /* no audio */,
        "scan --frame-length 300 --model x.bsmf a.wav",
        "scan --sensitivity 101 --model x.bsmf a.wav",
        "scan --trigger-level 3 --model x.bsmf a.wav",
        "scan --overload maybe,50 --model x.bsmf a.wav",
        "scan --overload allow,101 --model x.bsmf a.wav",
        "scan --bogus --model x.bsmf a.wav",
    };
    for (const char *args : bad) {
        SCOPED_TRACE(args);
        r = zutool(args, true);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.out.find("zutool: scan:"), std::string::npos) << r.out;
    }
    r = zutool("scan --model " + classify_data("window.bsmf") + " /nonexistent.wav", true);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.out.find("/nonexistent.wav"), std::string::npos);
}

// The trace of a scan, dumped, holds the scan's own scores frame by frame (the
// dump lists every slot, the scan the occupied ones: all are, here).
TEST(ClassifyZutool, TraceDumpAgreesWithTheScan) {
    temp_dir dir("classify_zutool");
    const std::string base = dir.file("scan");
    command_result r = zutool("scan --raw --clip-detection --trace " + base + " --spk " + classify_data("mixed.spk") +
                              " --model " + classify_data("window.bsmf") + " " + classify_data("clip.wav"));
    ASSERT_EQ(r.status, 0);
    std::vector<std::string> scores;
    for (const auto &l : lines(r.out)) {
        // Drops the "F" and the frame number. In "F 12 345 678" the search from position 2 finds
        // the space after 12, which leaves "345 678".
        if (l[0] == 'F') scores.push_back(l.substr(l.find(' ', 2) + 1));
    }
    ASSERT_EQ(scores.size(), 437u);

    // The trace file carries the id of the scan's instance: the only file in the directory.
    const command_result ls = run_command("ls " + dir.path);
    // The listing is taken before the plot and the cut copy are written to the same directory,
    // since either would add names to it. With an empty listing, at(0) throws and fails the test.
    const std::string trace = dir.file(lines(ls.out).at(0));
    ASSERT_EQ(trace.rfind(base + "_", 0), 0u);
    r = zutool("trace dump " + trace);
    ASSERT_EQ(r.status, 0);
    const std::vector<std::string> dump = lines(r.out);
    // One start record, four model records and then one record per frame, so entry 5 of the dump
    // is frame 0.
    ASSERT_EQ(dump.size(), 1 + 4 + scores.size());
    for (size_t i = 0; i < dump.size(); i++) {
        cJSON *obj = cJSON_Parse(dump[i].c_str());
        ASSERT_NE(obj, nullptr);
        const char *kind = cJSON_GetStringValue(cJSON_GetObjectItem(obj, "record"));
        if (i == 0) {
            EXPECT_STREQ(kind, "start");
        }
        if (i >= 1 && i <= 4) {
            EXPECT_STREQ(kind, "model");
        }
        if (i >= 5) {
            EXPECT_STREQ(kind, "frame");
            EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(obj, "frame")), (double)(i - 5));
            std::string s;
            cJSON *item = nullptr;
            cJSON_ArrayForEach(item, cJSON_GetObjectItem(obj, "scores")) {
                // Rebuilds the score list in the spacing of an F line so that the two can be
                // compared as text. A 32-bit score passes through the JSON double unchanged.
                s += (s.empty() ? "" : " ") + std::to_string((long long)cJSON_GetNumberValue(item));
            }
            EXPECT_EQ(s, scores[i - 5]) << "frame " << i - 5;
            EXPECT_EQ(cJSON_GetNumberValue(cJSON_GetObjectItem(cJSON_GetObjectItem(obj, "samples"), "count")), 256.0);
        }
        cJSON_Delete(obj);
    }

    // The plot is a PNG; a cut copy of the trace is reported with the offset.
    r = zutool("trace plot " + trace + " -o " + dir.file("plot.png"));
    ASSERT_EQ(r.status, 0);
    FILE *png = fopen(dir.file("plot.png").c_str(), "rb");
    ASSERT_NE(png, nullptr);
    // A PNG file starts with a fixed signature of eight bytes, which tells a real image from an
    // empty or half-written output.
    unsigned char magic[8] = {};
    EXPECT_EQ(fread(magic, 1, 8, png), 8u);
    fclose(png);
    EXPECT_EQ(memcmp(magic, "\x89PNG\r\n\x1a\n", 8), 0);

    // The copy ends after 1000 bytes, in the middle of a record, and both commands must name that
    // same offset. Damaged input gives status 1, whereas the usage errors of scan give 2.
    ASSERT_EQ(run_command("head -c 1000 " + trace + " > " + dir.file("cut")).status, 0);
    r = zutool("trace dump " + dir.file("cut"), true);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("damaged trace: file ends inside the"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("reading stopped at offset 1000"), std::string::npos) << r.out;
    r = zutool("trace plot " + dir.file("cut") + " -o " + dir.file("cut.png"), true);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("reading stopped at offset 1000"), std::string::npos) << r.out;
}

}  // namespace
