// The classification pipeline on real instances with tool-built models: warm-up,
// the ring window, the trigger gate, clip detection, levels and score queries.
#include <gtest/gtest.h>
#include <math.h>
#include <stdlib.h>

#include <vector>

#include "classify_fixture.h"
#include "src/zu_instance.h"
#include "zu.h"

namespace {

TEST(ClassifyTables, BandFrequenciesFollowTheQuarterOctaveRule) {
    const uint32_t listed[30] = {0,   63,  74,   88,   105,  125,  149,  177,  210,  250,
                                 297, 354, 420,  500,  595,  707,  841,  1000, 1189, 1414,
                                 1682, 2000, 2378, 2828, 3363, 4000, 4757, 5657, 6727, 8000};
    for (int i = 0; i < 34; i++) {
        const double rule = i == 0 ? 0.0 : floor(1000.0 * pow(2.0, (i - 17) / 4.0) + 0.5);
        if (i < 30) {
            EXPECT_EQ(band_frequency_table[i], listed[i]) << i;
        }
        if (i == 24) {
            EXPECT_EQ(rule, 3364.0);  // the one listed entry below the rule's rounding
        } else {
            EXPECT_EQ((double)band_frequency_table[i], rule) << i;
        }
    }
    EXPECT_EQ(band_frequency_table[33], 16000u);
}

// Frames 1 to 3 after creation (and after a reset) are warm-up: no score. From
// frame 4 the window grows by one frame per frame until it holds ring_len frames
// (buffer_len / frame_length), then slides. The window model's score tells the
// window's length.
TEST(ClassifyPipeline, WarmUpAndRingWindow) {
    for (int32_t n : {128, 256, 512}) {
        SCOPED_TRACE(n);
        instance_guard g(16000, n);
        const int32_t mid = g.load_model("window.bsmf");
        ASSERT_GE(mid, 0);
        const uint32_t ring = 1280 / (uint32_t)n;
        noise_source noise;
        for (int round = 0; round < 2; round++) {
            for (int f = 1; f <= 3; f++) {
                ASSERT_EQ(g.classify(noise.frame((uint32_t)n, 3000)), 0);
                EXPECT_EQ(g.score(mid), ZU_NO_SCORE) << "warm-up frame " << f;
            }
            for (uint32_t f = 4; f < 4 + ring + 5; f++) {
                ASSERT_EQ(g.classify(noise.frame((uint32_t)n, 3000)), 0);
                const uint32_t window = std::min(f - 3, ring);
                EXPECT_EQ(g.score(mid), window_model_score(window)) << "frame " << f;
            }
            ASSERT_EQ(zu_reset_buffer(g.inst), 0);  // the second round starts over
        }
        EXPECT_EQ(zu_reset_frame_buffer(g.inst), 0);
        EXPECT_EQ(g.inst->warmup_frames, 3u);
    }
}

// The window model's threshold (0.7) lies between the scores of windows of 3
// frames (0.667) and 4 (0.75): its first ready frame (samples_seen reaches
// buffer_len 1280 at frame 5, window 2) starts a detection. A reset during it
// ends it with the next frame's no-score.
TEST(ClassifyPipeline, ResetDuringDetectionEndsIt) {
    instance_guard g(16000, 256);
    const int32_t mid = g.load_model("window.bsmf");
    noise_source noise;
    std::vector<std::string> seen;
    for (int f = 1; f <= 7; f++) {
        if (f == 6) {
            ASSERT_EQ(zu_reset_buffer(g.inst), 0);
        }
        ASSERT_EQ(g.classify(noise.frame(256, 3000)), 0);
        zu_event *ev = nullptr;
        uint32_t count = 0;
        ASSERT_EQ(zu_get_frame_events(g.inst, &ev, &count), 0);
        for (uint32_t i = 0; i < count; i++) {
            seen.push_back(std::to_string(f) + (ev[i].end ? " end " : " start ") + std::to_string(ev[i].score));
            EXPECT_EQ(ev[i].mid, mid);
            EXPECT_STREQ(ev[i].model_name, "window_length");
            EXPECT_EQ(ev[i].time_ms, (uint64_t)f * 16);
        }
        free(ev);
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"5 start " + std::to_string(window_model_score(2)),
                                              "6 end " + std::to_string(ZU_NO_SCORE)}));
}

// The gate compares the front end's audio level with the trigger level scaled by
// the soundpack's floor multiplier / 32. A twin instance fed the same frames one
// step ahead tells the level the frame will have, so the trigger level can be
// set right at the edge before each frame.
TEST(ClassifyPipeline, TriggerGateWithFloorMultipliers) {
    instance_guard g(16000, 256), twin(16000, 256);
    const int32_t sp32 = g.add_soundpack("fm32.spk");
    const int32_t sp40 = g.add_soundpack("fm40.spk");
    const int32_t file_mid = g.load_model("window.bsmf");
    int32_t *mids = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(zu_get_mids_for_spid(g.inst, sp32, &mids, &count), 0);
    const int32_t mid32 = mids[0];
    free(mids);
    ASSERT_EQ(zu_get_mids_for_spid(g.inst, sp40, &mids, &count), 0);
    const int32_t mid40 = mids[0];
    free(mids);

    noise_source a, b;
    int scored[3] = {0, 0, 0}, gated[3] = {0, 0, 0};
    for (int f = 1; f <= 60; f++) {
        const int amplitude = 200 + 150 * (f % 7);
        ASSERT_EQ(twin.classify(a.frame(256, amplitude)), 0);
        zu_audio_levels lv{};
        ASSERT_EQ(zu_get_audio_levels(twin.inst, &lv), 0);
        const fix16 level = lv.audio_level;
        ASSERT_LE(level, -65536) << "test audio stays below 0 dB";
        // Alternate between the highest trigger level that still lets the frame
        // through and the next one up, for each of the three gates.
        const int above = f % 2;
        const fix16 t32 = level + above;
        // Highest t with (t * 40) >> 5 <= level: floor((level * 32 + 31) / 40) ... found by search.
        fix16 t40 = (fix16)((int64_t)level * 32 / 40);
        while ((((int64_t)(t40 + 1) * 40) >> 5) <= level) t40++;
        while ((((int64_t)t40 * 40) >> 5) > level) t40--;
        t40 += above;
        ASSERT_EQ(zu_set_trigger_level_fx(g.inst, sp32, t32), 0);
        ASSERT_EQ(zu_set_trigger_level_fx(g.inst, sp40, t40), 0);
        ASSERT_EQ(zu_set_trigger_level_mid_fx(g.inst, file_mid, t32), 0);
        ASSERT_EQ(g.classify(b.frame(256, amplitude)), 0);
        ASSERT_EQ(zu_get_audio_levels(g.inst, &lv), 0);
        ASSERT_EQ(lv.audio_level, level);
        if (f <= 3) continue;  // warm-up
        const int32_t ids[3] = {mid32, mid40, file_mid};
        for (int k = 0; k < 3; k++) {
            const fix16 s = g.score(ids[k]);
            if (above) {
                EXPECT_EQ(s, ZU_NO_SCORE) << "frame " << f << " gate " << k;
                gated[k]++;
            } else {
                EXPECT_NE(s, ZU_NO_SCORE) << "frame " << f << " gate " << k;
                scored[k]++;
            }
        }
    }
    for (int k = 0; k < 3; k++) {
        EXPECT_GT(scored[k], 20);
        EXPECT_GT(gated[k], 20);
    }
}

// -90 dB with multiplier 40 acts as -112.5 dB, with 32 (or without soundpack) as -90 dB.
TEST(ClassifyPipeline, MinusNinetyDecibelsWithMultiplierForty) {
    // Find a quiet noise whose level settles between -112.5 and -90 dB.
    const fix16 lo = (fix16)(-112.5 * 65536), hi = (fix16)(-90 * 65536);
    int amplitude = 0;
    for (int amp : {1, 2, 3, 4, 6, 8, 12, 16}) {
        instance_guard probe(16000, 256);
        noise_source n;
        for (int f = 0; f < 80; f++) ASSERT_EQ(probe.classify(n.frame(256, amp)), 0);
        zu_audio_levels lv{};
        ASSERT_EQ(zu_get_audio_levels(probe.inst, &lv), 0);
        if (lv.audio_level >= lo && lv.audio_level < hi) {
            amplitude = amp;
            break;
        }
    }
    if (amplitude == 0) GTEST_SKIP() << "no test noise between -112.5 and -90 dB";
    instance_guard g(16000, 256);
    const int32_t sp32 = g.add_soundpack("fm32.spk");
    const int32_t sp40 = g.add_soundpack("fm40.spk");
    const int32_t file_mid = g.load_model("window.bsmf");
    (void)sp32;
    (void)sp40;
    noise_source n;
    for (int f = 0; f < 80; f++) ASSERT_EQ(g.classify(n.frame(256, amplitude)), 0);
    zu_audio_levels lv{};
    ASSERT_EQ(zu_get_audio_levels(g.inst, &lv), 0);
    ASSERT_GE(lv.audio_level, lo);
    ASSERT_LT(lv.audio_level, hi);
    EXPECT_EQ(g.score(0), ZU_NO_SCORE) << "multiplier 32: -90 dB";
    EXPECT_NE(g.score(1), ZU_NO_SCORE) << "multiplier 40: -112.5 dB";
    EXPECT_EQ(g.score(file_mid), ZU_NO_SCORE) << "model file: -90 dB";
}

// Clip detection: more than 10 samples above 32667 or below -32668 make the
// frame saturated, also when the gate is closed; exactly 10, or samples right at
// those values, do not.
TEST(ClassifyPipeline, ClipCounts) {
    struct clip_case {
        const char *what;
        int count;
        int16_t value;
        bool saturated;
    } cases[] = {
        {"10 at 32700", 10, 32700, false},  {"11 at 32700", 11, 32700, true},
        {"11 at 32667", 11, 32667, false},  {"11 at -32668", 11, -32668, false},
        {"11 at 32668", 11, 32668, true},   {"11 at -32669", 11, -32669, true},
        {"40 at -32768", 40, -32768, true},
    };
    for (bool gate_closed : {false, true}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(c.what) + (gate_closed ? ", gate closed" : ", gate open"));
            instance_guard g(16000, 256);
            const int32_t mid = g.load_model("window.bsmf");
            const int32_t plain = g.load_model("window.bsmf");  // same model without clip detection
            ASSERT_EQ(zu_set_model_flags(g.inst, mid, ZU_CLIP_DETECTION), 0);
            if (gate_closed) {
                ASSERT_EQ(zu_set_trigger_level_mid(g.inst, mid, 0.0f), 0);
                ASSERT_EQ(zu_set_trigger_level_mid(g.inst, plain, 0.0f), 0);
            }
            noise_source noise;
            for (int f = 0; f < 10; f++) ASSERT_EQ(g.classify(noise.frame(256, 3000)), 0);
            std::vector<int16_t> frame = noise.frame(256, 3000);
            for (int i = 0; i < c.count; i++) frame[(size_t)(i * 23 % 256)] = c.value;
            ASSERT_EQ(g.classify(frame), 0);
            const fix16 expected_plain = gate_closed ? ZU_NO_SCORE : window_model_score(5);
            EXPECT_EQ(g.score(plain), expected_plain);
            EXPECT_EQ(g.score(mid), c.saturated ? ZU_SATURATED : expected_plain);
        }
    }
}

TEST(ClassifyPipeline, ScoresLevelsAndArguments) {
    instance_guard g(16000, 256);
    zu_audio_levels lv{1, 1, 1};
    ASSERT_EQ(zu_get_audio_levels(g.inst, &lv), 0);
    EXPECT_EQ(lv.audio_level, 0);
    EXPECT_EQ(lv.peak_level, 0);
    EXPECT_EQ(lv.peak_frequency, 0u);

    const int32_t a = g.load_model("window.bsmf");
    const int32_t b = g.load_model("level.bsmf");
    noise_source noise;
    std::vector<int16_t> frame = noise.frame(256, 3000);
    EXPECT_EQ(zu_classify_sound_frame(g.inst, frame.data(), 255), ZU_ERR_ARGUMENT);
    EXPECT_EQ(zu_classify_sound_frame(g.inst, frame.data(), 512), ZU_ERR_ARGUMENT);
    EXPECT_EQ(zu_classify_sound_frame(g.inst, nullptr, 256), ZU_ERR_ARGUMENT);
    EXPECT_EQ(zu_classify_sound_frame(nullptr, frame.data(), 256), ZU_ERR_INSTANCE);
    EXPECT_EQ(g.inst->frame_count, 0u) << "refused frames are not counted";
    for (int f = 0; f < 8; f++) ASSERT_EQ(g.classify(noise.frame(256, 3000)), 0);
    EXPECT_EQ(g.inst->frame_count, 8u);
    ASSERT_EQ(zu_get_audio_levels(g.inst, &lv), 0);
    EXPECT_EQ(lv.audio_level, g.inst->fe.audio_level);
    EXPECT_EQ(lv.peak_level, g.inst->fe.peak_level);
    EXPECT_EQ(lv.peak_frequency, band_frequency_table[g.inst->fe.peak_band]);
    EXPECT_EQ(zu_get_audio_levels(g.inst, nullptr), ZU_ERR_ARGUMENT);
    EXPECT_EQ(zu_get_audio_levels(nullptr, &lv), ZU_ERR_INSTANCE);

    fix16 s = 0;
    EXPECT_EQ(zu_get_frame_score(g.inst, 2, &s), ZU_ERR_MODEL_ID);
    EXPECT_EQ(zu_get_frame_score(g.inst, -1, &s), ZU_ERR_MODEL_ID);
    EXPECT_EQ(zu_get_frame_score(nullptr, a, &s), ZU_ERR_INSTANCE);
    EXPECT_NE(g.score(b), ZU_NO_SCORE);

    // Stopping: no score; the previous score stays as it was at the stop.
    const fix16 before = g.inst->prev_scores[a];
    ASSERT_EQ(zu_stop_model(g.inst, a), 0);
    for (int f = 0; f < 3; f++) {
        ASSERT_EQ(g.classify(noise.frame(256, 3000)), 0);
        EXPECT_EQ(g.score(a), ZU_NO_SCORE);
        EXPECT_EQ(g.inst->prev_scores[a], before);
    }
    // An empty slot below the high-water mark.
    ASSERT_EQ(zu_unload_model(g.inst, a), 0);
    EXPECT_EQ(zu_get_frame_score(g.inst, a, &s), ZU_ERR_MODEL_ID);
    ASSERT_EQ(g.classify(noise.frame(256, 3000)), 0);
    EXPECT_NE(g.score(b), ZU_NO_SCORE);
}

TEST(ClassifyPipeline, SpikeRemovalRepairsTheCallersFrame) {
    instance_guard g(16000, 256);
    ASSERT_EQ(zu_set_instance_flags(g.inst, ZU_SPIKE_REMOVAL), 0);
    noise_source noise;
    bool changed = false;
    for (int f = 0; f < 20; f++) {
        std::vector<int16_t> frame = noise.frame(256, 100);
        frame[100] = 30000;  // an isolated click
        const std::vector<int16_t> original = frame;
        ASSERT_EQ(zu_classify_sound_frame(g.inst, frame.data(), 256), 0);
        changed = changed || frame != original;
    }
    EXPECT_TRUE(changed);
}

}  // namespace
