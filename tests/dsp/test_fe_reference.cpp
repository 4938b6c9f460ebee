// The front end and the spike remover against golden feature files computed by an
// independent reference model (reference/fe_reference.py, a numpy transcription of the
// rules, checked by its own CTest test). Every field of every frame must match exactly:
// short clips of silence, noise, clicks, tones and full-scale input at 8000, 16000 and
// 44100 Hz with frames of 128, 256 and 512 samples, and with spike removal at 256.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <stdint.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dsp/zu_fe.h"
#include "dsp/zu_spike.h"

namespace {

const std::string kDir = FE_REFERENCE_DIR;

// Expects a mono clip recorded at the given rate. Checks here are EXPECT, since ASSERT cannot be
// used in a function that returns a value; a clip that will not open therefore comes back empty,
// and the caller's frame count check has to stop the test.
std::vector<int16_t> read_clip(int rate) {
    const std::string path = kDir + "/clip_" + std::to_string(rate) + ".wav";
    SF_INFO info = {};
    SNDFILE *f = sf_open(path.c_str(), SFM_READ, &info);
    EXPECT_NE(f, nullptr) << path << ": " << sf_strerror(nullptr);
    if (f == nullptr) return {};
    EXPECT_EQ(info.samplerate, rate) << path;
    EXPECT_EQ(info.channels, 1) << path;
    std::vector<int16_t> x((size_t)info.frames);
    // The count passed is in samples, not frames; the two agree only because the clip has one
    // channel.
    EXPECT_EQ(sf_read_short(f, x.data(), info.frames), info.frames) << path;
    sf_close(f);
    return x;
}

// Gives one row per line. Parsing of a line stops at the first field that is not an integer, so a
// damaged or blank line yields a short row, which the test's size check reports.
std::vector<std::vector<long>> read_golden(const std::string &name) {
    std::ifstream in(kDir + "/golden/" + name);
    EXPECT_TRUE(in) << name;
    std::vector<std::vector<long>> lines;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::vector<long> row;
        long value;
        while (fields >> value) row.push_back(value);
        lines.push_back(row);
    }
    return lines;
}

// What a field of a line is: its position in "t S audio_level peak_level peak_band v0..v242".
std::string field_name(size_t field, int band_count) {
    const char *head[] = {"frame number", "spectrum_shift", "audio_level", "peak_level",
                          "peak_band"};
    if (field < 5) return head[field];
    // Splits the vector into three blocks of 81: statics, deltas, delta-deltas. Field 140 gives i
    // = 135 and s = 54, so it is named "v[135], delta of RMS".
    const int i = (int)field - 5;
    const int s = i % 81;
    std::string what;
    if (s < band_count) {
        what = "band log energy";
    } else if (s < 34) {
        what = "unused band slot";
    } else if (s < 50) {
        what = "cepstrum";
    } else {
        const char *single[] = {
            "zero crossings", "harmonic peak bin", "harmonic peak level", "spectral slope", "RMS",
            "entropy"};
        what = s < 56 ? single[s - 50] : "spectral flatness";
    }
    const char *part = i < 81 ? "" : i < 162 ? "delta of " : "delta-delta of ";
    return "v[" + std::to_string(i) + "], " + part + what;
}

// The spike remover's state is process-wide; 64 zeros empty its window, which is the
// state a fresh process starts from.
wd_state *fresh_spike_state() {
    wd_state *st = nullptr;
    EXPECT_EQ(wd_init(spike_template, spike_template_len, &st), ZU_OK);
    std::vector<int16_t> zeros(64, 0);
    wd_classify(st, zeros.data(), 64);
    return st;
}

struct reference_case {
    int rate, n;
    bool spike;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// reference_case; without it, failures would show the parameter as raw bytes.
void PrintTo(const reference_case &c, std::ostream *os) {
    *os << c.rate << " Hz, frames of " << c.n << (c.spike ? ", spike removal" : "");
}

class FeReference : public ::testing::TestWithParam<reference_case> {};

TEST_P(FeReference, EveryFieldMatchesTheGoldenFile) {
    const reference_case c = GetParam();
    const std::string name = "fe_" + std::to_string(c.rate) + "_" + std::to_string(c.n) +
                             (c.spike ? "_despiked" : "") + ".txt";
    const std::vector<int16_t> x = read_clip(c.rate);
    const auto golden = read_golden(name);
    // The division drops an incomplete last frame. This must be fatal, because the loop below
    // slices x by the number of golden rows.
    ASSERT_EQ(golden.size(), x.size() / (size_t)c.n) << name;

    auto fe = std::make_unique<zu_fe>();
    ASSERT_EQ(zu_fe_init(fe.get(), c.rate, c.n), ZU_OK);
    // A null state also means "no spike removal" in the loop.
    wd_state *st = c.spike ? fresh_spike_state() : nullptr;
    int repaired = 0;
    for (size_t t = 0; t < golden.size(); t++) {
        std::vector<int16_t> frame(x.begin() + (long)(t * c.n), x.begin() + (long)((t + 1) * c.n));
        if (st) {
            // wd_classify repairs the frame in place, so a copy is needed to tell whether it
            // changed; repaired counts changed frames, not clicks.
            const std::vector<int16_t> before = frame;
            ASSERT_EQ(wd_classify(st, frame.data(), (uint32_t)c.n), ZU_OK);
            repaired += frame != before;
        }
        ASSERT_EQ(zu_fe_process(fe.get(), frame.data(), c.rate), ZU_OK);
        std::vector<long> got = {(long)t, fe->spectrum_shift, fe->audio_level, fe->peak_level,
                                 fe->peak_band};
        // The slot has already advanced, so this is the vector begun by the previous call. After
        // call 1 the slot is 2 and (2 + 1) % 3 = 0, the slot call 0 wrote. The level fields beside
        // it belong to the current frame.
        const int16_t *v = fe->feature_ring[(fe->feature_slot + 1) % 3];
        got.insert(got.end(), v, v + 243);
        ASSERT_EQ(golden[t].size(), got.size()) << name << ", frame " << t;
        for (size_t f = 0; f < got.size(); f++) {
            ASSERT_EQ(got[f], golden[t][f])
                << name << ", frame " << t << ", " << field_name(f, fe->band_count);
        }
    }
    if (c.spike) {
        // If no frame changed, matching the golden file would say nothing about the repair.
        EXPECT_GT(repaired, 0) << name << ": the clip did exercise the repair";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Clips, FeReference,
    ::testing::Values(reference_case{8000, 128, false}, reference_case{8000, 256, false},
                      reference_case{8000, 512, false}, reference_case{16000, 128, false},
                      reference_case{16000, 256, false}, reference_case{16000, 512, false},
                      reference_case{44100, 128, false}, reference_case{44100, 256, false},
                      reference_case{44100, 512, false}, reference_case{8000, 256, true},
                      reference_case{16000, 256, true}, reference_case{44100, 256, true}),
    [](const ::testing::TestParamInfo<reference_case> &p) {
        // Test names must be unique and use only letters, digits and underscores; the suffix
        // separates 16000Hz_256 from 16000Hz_256_despiked.
        return std::to_string(p.param.rate) + "Hz_" + std::to_string(p.param.n) +
               (p.param.spike ? "_despiked" : "");
    });

}  // namespace
