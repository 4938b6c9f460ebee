// Model loader: zutool-built models load into the record the decoders and the
// pipeline use; every malformed or tampered blob is refused before a read
// could leave it.
#include <stdlib.h>
#include <string.h>

#include <random>

#include <gtest/gtest.h>

#include "forward_reference.h"
#include "signed_blob.h"
#include "store/zu_model.h"

namespace {

constexpr uint32_t kRate = 16000;
constexpr uint32_t kFrame = 256;

// A model record loaded from bytes; freed on destruction.
struct loaded {
    zu_model *model = (zu_model *)calloc(1, sizeof(zu_model));
    int32_t status = ZU_ERR_FAILED;

    loaded(const std::vector<uint8_t> &bytes, zu_load_budget *budget = nullptr, uint32_t rate = kRate,
           uint32_t frame = kFrame) {
        status = model_load(model, bytes.data(), blob_size(bytes), (uint32_t)bytes.size(), frame, rate, budget);
    }
    ~loaded() {
        if (status == ZU_OK) {
            model_free(&model);
        } else {
            free(model);  // a failed load leaves nothing to free inside the record
        }
    }
};

TEST(ModelLoad, ZutoolBuiltModelLoadsAndItsDecoderScoresTheRing) {
    const std::vector<uint8_t> bytes = read_bytes(fixture_model_path("example_tone"));
    loaded m(bytes);
    ASSERT_EQ(m.status, ZU_OK);
    const zu_model &z = *m.model;
    EXPECT_EQ(z.flags, ZU_ACTIVE);
    EXPECT_EQ(z.sample_rate, 16000u);
    EXPECT_EQ(z.buffer_len, 16000u);
    EXPECT_EQ(z.feature_dim, 4u);
    const uint16_t starts[] = {0, 4, 81, 162}, lens[] = {2, 1, 4, 2};
    const int16_t weights[] = {16384, 16384, 32767, 8192, 8192, 8192, 8192, -16384, 16384};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(z.matrix_start[i], starts[i]);
        EXPECT_EQ(z.matrix_len[i], lens[i]);
    }
    for (int i = 0; i < 9; i++) EXPECT_EQ(z.matrix_weights[i], weights[i]);
    EXPECT_EQ(z.ring_frames, 62u);  // 16000 / 256, rounded down
    EXPECT_EQ(z.ring_stride, 4u);
    for (uint32_t i = 0; i < 62 * 4; i++) ASSERT_EQ(z.ring[i], 0) << i;
    EXPECT_NE(z.decoder, nullptr);
    EXPECT_EQ(z.background_decoder, nullptr);  // one decoder section
    EXPECT_EQ(z.decoder_params.max_mixtures, 2u);
    EXPECT_EQ(z.decoder_params.state_count, 2u);
    EXPECT_EQ(z.decoder_params.ring_frames, 62u);
    EXPECT_STREQ(z.name, "example_tone");
    EXPECT_EQ(z.default_threshold, -98304);  // -1.5
    EXPECT_EQ(z.threshold, -98304);
    ASSERT_EQ(z.curve_points, 3u);
    EXPECT_EQ(z.curve_position[0], 0);
    EXPECT_EQ(z.curve_threshold[0], 131072);
    EXPECT_EQ(z.curve_position[2], 255);
    EXPECT_EQ(z.curve_threshold[2], -393216);
    EXPECT_EQ(z.trigger_level, (fix16)0xFFA60000);  // -90.0 dB
    EXPECT_EQ(z.ring_write, 0u);
    EXPECT_EQ(z.ring_len, 0u);
    EXPECT_EQ(z.samples_seen, 0u);
    EXPECT_EQ(z.soundpack, nullptr);
    EXPECT_EQ(z.event_start_node, nullptr);

    // The decoder scores a full ring like the double-precision forward algorithm.
    const model_source src = load_source(model_source_path("example_tone.json"));
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> value(-3000, 3000);
    ref_frames frames(62, std::vector<int16_t>(4));
    for (uint32_t t = 0; t < 62; t++) {
        for (uint32_t i = 0; i < 4; i++) z.ring[t * 4 + i] = frames[t][i] = (int16_t)value(rng);
    }
    const int32_t score = hmmdec_evaluate_frames(z.decoder, z.ring, z.ring_stride, 0, 0, z.ring_frames, 1);
    EXPECT_NEAR(score / 65536.0, reference_score(src.decoders[0], 4, frames), 0.03);
}

}  // namespace
