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

// Loads model blobs through model_load and checks the status, the filled record and the load
// budget. Input comes from fixture files or from a model_source that build_blob turns into a
// finished blob. For contents that are wrong under a valid signature, a test takes signed_part_of,
// edits those bytes and passes them to sign_and_finish. Records start zeroed from calloc, and the
// status decides how they are freed: model_free after a successful load, plain free after a failed
// one. The loaded struct wraps that rule; tests that need exact-size buffers or reuse one record
// call model_load directly.
constexpr uint32_t kRate = 16000;
constexpr uint32_t kFrame = 256;

// A model record loaded from bytes; freed on destruction.
struct loaded {
    // Both members are set before the constructor body runs, so model_load gets a zeroed record
    // and the destructor has a definite status to test.
    zu_model *model = (zu_model *)calloc(1, sizeof(zu_model));
    int32_t status = ZU_ERR_FAILED;

    // Several tests pass a temporary vector, which is gone when the constructor's statement ends,
    // while the record is read afterwards. A loaded record must therefore not point into the input
    // bytes. The size the blob states and the bytes available go in as separate arguments, because
    // a trailer may follow the signed bytes.
    loaded(const std::vector<uint8_t> &bytes, zu_load_budget *budget = nullptr, uint32_t rate = kRate,
           uint32_t frame = kFrame) {
        status = model_load(model, bytes.data(), blob_size(bytes), (uint32_t)bytes.size(), frame, rate, budget);
    }
    ~loaded() {
        if (status == ZU_OK) {
            // model_free takes the address of the pointer, frees the record with its contents and
            // sets the pointer to null.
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
    // Each of the four matrix rows is a run of consecutive input features, given by start and
    // length. The weights of the rows lie end to end in one array, so there are 2 + 1 + 4 + 2 = 9
    // of them and row 2 begins at weight 3.
    const uint16_t starts[] = {0, 4, 81, 162}, lens[] = {2, 1, 4, 2};
    const int16_t weights[] = {16384, 16384, 32767, 8192, 8192, 8192, 8192, -16384, 16384};
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(z.matrix_start[i], starts[i]);
        EXPECT_EQ(z.matrix_len[i], lens[i]);
    }
    for (int i = 0; i < 9; i++) EXPECT_EQ(z.matrix_weights[i], weights[i]);
    EXPECT_EQ(z.ring_frames, 62u);  // 16000 / 256, rounded down
    EXPECT_EQ(z.ring_stride, 4u);
    // The ring holds ring_frames rows of ring_stride values, 62 * 4 = 248 here. ASSERT stops at
    // the first nonzero value instead of reporting up to 248 failures.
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
    // Curve thresholds are 16.16 fixed point like the default threshold: 131072 / 65536 = 2.0 at
    // position 0 and -393216 / 65536 = -6.0 at position 255.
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
    // The fixed seed repeats the same frames from run to run, so a score outside the tolerance can
    // be reproduced.
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> value(-3000, 3000);
    ref_frames frames(62, std::vector<int16_t>(4));
    for (uint32_t t = 0; t < 62; t++) {
        // One assignment fills both copies, so the engine and the reference score identical
        // values. Frame t starts at t * 4 because the stride equals the four features. The record
        // is a const reference, yet the memory its ring pointer leads to stays writable.
        for (uint32_t i = 0; i < 4; i++) z.ring[t * 4 + i] = frames[t][i] = (int16_t)value(rng);
    }
    const int32_t score = hmmdec_evaluate_frames(z.decoder, z.ring, z.ring_stride, 0, 0, z.ring_frames, 1);
    // The engine's score is 16.16 fixed point, so dividing by 65536.0 brings it to the scale of
    // the reference. The tolerance of 0.03 is about 1966 raw units.
    EXPECT_NEAR(score / 65536.0, reference_score(src.decoders[0], 4, frames), 0.03);
}

// The order of the decoder sections assigns their roles: the first becomes the target and the
// second the background. The different state counts, 3 and 1, would expose a swap, and
// decoder_params has to follow the target.
TEST(ModelLoad, SecondDecoderSectionIsTheBackgroundDecoder) {
    loaded m(read_bytes(fixture_model_path("example_knock")));
    ASSERT_EQ(m.status, ZU_OK);
    ASSERT_NE(m.model->decoder, nullptr);
    ASSERT_NE(m.model->background_decoder, nullptr);
    EXPECT_EQ(m.model->decoder->state_count, 3u);             // the sparse target
    EXPECT_EQ(m.model->background_decoder->state_count, 1u);  // the dense background
    EXPECT_EQ(m.model->decoder_params.state_count, 3u);       // sizing of the target only
    EXPECT_EQ(m.model->decoder_params.max_mixtures, 2u);
    EXPECT_EQ(m.model->ring_frames, 31u);  // 8000 / 256
    EXPECT_STREQ(m.model->name, "example_knock");
    EXPECT_EQ(m.model->curve_points, 5u);
}

model_source tiny_source() { return load_source(model_source_path("tiny.json")); }

// The ring length is buffer_len / frame_length rounded down, and the same number must reach the
// record and decoder_params. Of the versions listed, 2.0 and 2.1 load, while a higher minor number
// or another major number gives ZU_ERR_FORMAT. A buffer shorter than one frame, 256 / 512 = 0
// frames, still loads and still has a non-null ring pointer.
TEST(ModelLoad, VersionSampleRateAndFrameLength) {
    struct row {
        const char *name;
        uint32_t version, blob_rate, instance_rate, buffer_len, frame_length;
        int32_t status;
        uint32_t ring_frames;
    };
    const row cases[] = {
        {"version 0x00020000", 0x00020000, 16000, 16000, 16000, 256, ZU_OK, 62},
        {"version 0x00020001", 0x00020001, 16000, 16000, 16000, 256, ZU_OK, 62},
        {"version 0x00020002", 0x00020002, 16000, 16000, 16000, 256, ZU_ERR_FORMAT, 0},
        {"version 0x00010001", 0x00010001, 16000, 16000, 16000, 256, ZU_ERR_FORMAT, 0},
        {"version 0x00030000", 0x00030000, 16000, 16000, 16000, 256, ZU_ERR_FORMAT, 0},
        {"8000 Hz model, 16000 Hz instance", 0x00020001, 8000, 16000, 16000, 256, ZU_ERR_SAMPLE_RATE, 0},
        {"8000 Hz model, 8000 Hz instance", 0x00020001, 8000, 8000, 8000, 128, ZU_OK, 62},
        {"frame length 512", 0x00020001, 16000, 16000, 16000, 512, ZU_OK, 31},
        {"buffer shorter than a frame", 0x00020001, 16000, 16000, 256, 512, ZU_OK, 0},
    };
    for (const row &c : cases) {
        SCOPED_TRACE(c.name);
        model_source src = tiny_source();
        src.version = c.version;
        src.sample_rate = c.blob_rate;
        src.buffer_len = c.buffer_len;
        loaded m(build_blob(src), nullptr, c.instance_rate, c.frame_length);
        EXPECT_EQ(m.status, c.status);
        // A refused load leaves no ring to inspect, so those rows end with the status.
        if (c.status != ZU_OK) continue;
        EXPECT_EQ(m.model->ring_frames, c.ring_frames);
        EXPECT_EQ(m.model->decoder_params.ring_frames, c.ring_frames);
        EXPECT_NE(m.model->ring, nullptr);
        EXPECT_EQ(m.model->sample_rate, c.instance_rate);
    }
}

// Works in three steps on one blob: the trailer as built, the trailer edited in place without
// signing again, and the trailer cut at each possible length.
TEST(ModelLoad, NameThresholdAndTrailer) {
    model_source src = tiny_source();
    src.name = "a_forty_character_model_name_0123456789";  // 39 + 1
    src.name += "X";
    ASSERT_EQ(src.name.size(), 40u);
    src.default_threshold = -123456;
    src.curve = {{7, 1000}};
    std::vector<uint8_t> blob = build_blob(src);
    {
        loaded m(blob);
        ASSERT_EQ(m.status, ZU_OK);
        // The record keeps the first 31 characters and a terminating zero, although the trailer
        // stores 40.
        EXPECT_EQ(std::string(m.model->name), src.name.substr(0, 31));
        EXPECT_EQ(m.model->default_threshold, -123456);  // read after all 40 characters
        EXPECT_EQ(m.model->threshold, -123456);
        ASSERT_EQ(m.model->curve_points, 1u);
        EXPECT_EQ(m.model->curve_position[0], 7);
        EXPECT_EQ(m.model->curve_threshold[0], 1000);
    }
    // The trailer is not signed: changing it changes the model, not its acceptance.
    const uint32_t S = blob_size(blob);
    blob[S + 5] = 'Z';
    // The name starts 5 bytes into the trailer and takes 40 bytes, so the default threshold lies
    // at S + 45. The cast stores -777 as its two's complement bit pattern.
    put_be32(&blob, S + 5 + 40, (uint32_t)-777);
    {
        loaded m(blob);
        ASSERT_EQ(m.status, ZU_OK);
        EXPECT_EQ(m.model->name[0], 'Z');
        EXPECT_EQ(m.model->threshold, -777);
    }
    // A trailer cut anywhere counts as none; the bytes past `available` are never read.
    for (uint32_t keep = S; keep < (uint32_t)blob.size(); keep++) {
        SCOPED_TRACE("trailer cut to " + std::to_string(keep - S) + " bytes");
        uint8_t *exact = (uint8_t *)malloc(keep);
        memcpy(exact, blob.data(), keep);
        zu_model *model = (zu_model *)calloc(1, sizeof(zu_model));
        ASSERT_EQ(model_load(model, exact, S, keep, kFrame, kRate, nullptr), ZU_OK);
        // This is the raw value -1, not -1.0, which would be -65536. Without a trailer the
        // threshold in use and the default differ (-1 and 0); with one they are equal.
        EXPECT_EQ(model->threshold, -1);
        EXPECT_EQ(model->default_threshold, 0);
        EXPECT_EQ(model->curve_points, 0u);
        EXPECT_STREQ(model->name, "");
        EXPECT_EQ(model->trigger_level, (fix16)0xFFA60000);
        model_free(&model);
        EXPECT_EQ(model, nullptr);
        free(exact);
    }
}

// The expected rows follow a step of entries / 16 rounded up, with the last entry kept as well. If
// that gives 17 points, the last stepped one gives way. With 48 entries the step is 3: 0, 3, ...
// 45 is 16 points and 47 would be the 17th, so 45 is dropped.
TEST(ModelLoad, SensitivityCurveThinnedToSixteenPoints) {
    struct row {
        uint32_t entries;
        std::vector<uint32_t> kept;  // entry numbers in order
    };
    // The bound is exclusive and the last entry is appended without a check, so below must not
    // exceed last or an entry could appear twice.
    auto every = [](uint32_t step, uint32_t below, uint32_t last) {
        std::vector<uint32_t> v;
        for (uint32_t t = 0; t < below; t += step) v.push_back(t);
        v.push_back(last);
        return v;
    };
    const row cases[] = {
        {0, {}},
        {1, {0}},
        {5, {0, 1, 2, 3, 4}},
        {16, every(1, 15, 15)},
        {17, every(2, 16, 16)},        // step 2: 0, 2, ... 16 is 9 points
        {20, every(2, 19, 19)},        // 0, 2, ... 18 and 19: 11 points
        {32, every(2, 29, 31)},        // 17 by the step: 30 dropped, 31 kept
        {47, every(3, 43, 46)},        // 17 by the step: 45 dropped, 46 kept
        {48, every(3, 43, 47)},
        {255, every(16, 225, 254)},    // 17 by the step: 240 dropped, 254 kept
    };
    for (const row &c : cases) {
        SCOPED_TRACE(std::to_string(c.entries) + " entries");
        model_source src = tiny_source();
        // Position and threshold both derive from the entry number, so the checks below identify
        // which entry was kept. Positions are one byte wide, and 255 entries use 0 to 254 without
        // wrapping.
        for (uint32_t e = 0; e < c.entries; e++) src.curve.push_back({(uint8_t)e, (int32_t)(e * 1000 - 7)});
        loaded m(build_blob(src));
        ASSERT_EQ(m.status, ZU_OK);
        ASSERT_LE(c.kept.size(), 16u);
        ASSERT_EQ(m.model->curve_points, c.kept.size());
        for (size_t i = 0; i < c.kept.size(); i++) {
            EXPECT_EQ(m.model->curve_position[i], c.kept[i]) << "point " << i;
            EXPECT_EQ(m.model->curve_threshold[i], (int32_t)(c.kept[i] * 1000 - 7)) << "point " << i;
        }
    }
}

// tiny.json: 1024 samples = 4 frames of 256, one mixture: load 160000 / (4 * 350000 / 62) = 7.
TEST(ModelLoad, OverloadPolicies) {
    const std::vector<uint8_t> blob = build_blob(tiny_source());
    struct row {
        const char *name;
        uint32_t action, limit, used_before;
        int32_t status;
        uint32_t flags, used_after;
    };
    const row cases[] = {
        {"within the limit", ZU_OVERLOAD_REJECT, 10, 3, ZU_OK, ZU_ACTIVE, 10},
        {"disable: loaded stopped, nothing counted", ZU_OVERLOAD_DISABLE, 10, 5, ZU_OK, 0, 5},
        {"reject", ZU_OVERLOAD_REJECT, 10, 5, ZU_ERR_OVERLOAD, 0, 5},
        {"unknown action rejects", 0, 10, 5, ZU_ERR_OVERLOAD, 0, 5},
        {"allow: loaded running and counted", ZU_OVERLOAD_ALLOW, 10, 5, ZU_OK, ZU_ACTIVE, 12},
    };
    for (const row &c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t used = c.used_before;
        // The budget holds a pointer to the running total, so model_load updates the caller's
        // variable directly.
        zu_load_budget budget = {c.action, c.limit, &used};
        loaded m(blob, &budget);
        EXPECT_EQ(m.status, c.status);
        EXPECT_EQ(used, c.used_after);
        if (c.status == ZU_OK) {
            EXPECT_EQ(m.model->flags, c.flags);
            // The figure depends on the model and not on the policy, so a model loaded stopped
            // reports 7 too.
            EXPECT_EQ(model_load_figure(m.model), 7u);
        }
    }
}

TEST(ModelLoad, FailureAfterTheLoadWasCountedTakesItBack) {
    // A ring too large to allocate fails after the accounting; find a buffer length
    // whose (wrapping) load figure is not 0, so the give-back is visible.
    model_source src = tiny_source();
    // Brings the matrix to 100 rows of one weight each. The means and precisions below must then
    // have 100 entries per state, or the model would not match its own feature count.
    for (int i = 0; i < 99; i++) {
        src.start.push_back(0);
        src.len.push_back(1);
        src.weights.push_back(1);
    }
    for (model_state &st : src.decoders[0].states) {
        st.means.assign(100, 0);
        st.precisions.assign(100, 2896);
    }
    // Raised until the load figure is nonzero. With a figure of 0 the final check of the total
    // would pass even if nothing were given back.
    uint32_t frames = 700000;  // 700000 x 100 values x 2 bytes: far beyond any real model
    hmmdec_params p = {1, 1, frames};
    while (hmmdec_calculate_load(&p) == 0) p.ring_frames = ++frames;
    // A whole multiple of the 256-sample frame, so the loader's division gives back exactly the
    // frame count used for the figure.
    src.buffer_len = frames * 256;
    uint32_t used = 0;
    // The allow action keeps the budget from refusing the model first, so the load gets as far as
    // the ring allocation.
    zu_load_budget budget = {ZU_OVERLOAD_ALLOW, 100, &used};
    loaded m(build_blob(src), &budget);
    EXPECT_EQ(m.status, ZU_ERR_NO_MEMORY);
    EXPECT_EQ(used, 0u);
}

// ---- Malformed but validly signed blobs ----

struct blob_fault {
    const char *name;
    void (*edit)(std::vector<uint8_t> *part);  // edits the signed part; the size word is fixed after
    int32_t status;
};

// Offsets in the signed part of tiny.json (N = 1, one dense state):
// 28 N | 30 start | 32 len | 34 weight | 36 section: M, 2 bytes, format 42, n 43,
// transitions 45 (3 values), state 57: m, constant, mean, precision.
constexpr size_t kTinySection = 36, kTinyState = 57;

// Each edit is signed again afterwards, so the structural checks have to catch it, not the
// signature. Some lengths are chosen to wrap in 32 bits: 0xFFFFFFF0 + 20 gives 4 and 0xFFFFFFFD +
// 4 gives 1, which a bounds check on the wrapped sum would accept. An unknown transition format is
// expected as ZU_ERR_NO_MEMORY, not ZU_ERR_FILE.
TEST(ModelLoad, MalformedButSignedBlobsAreRefused) {
    const blob_fault cases[] = {
        {"row reaching past the 243 features", [](std::vector<uint8_t> *b) { put_be16(b, 30, 243); }, ZU_ERR_FILE},
        {"row of length 0",
         [](std::vector<uint8_t> *b) {
             // Removes the row's only weight and lowers the section length from 16 to 14, so the
             // sizes still agree and the zero length is the one thing wrong.
             put_be16(b, 32, 0);
             b->erase(b->begin() + 34, b->begin() + 36);
             put_be32(b, 16, 14);
         },
         ZU_ERR_FILE},
        {"no matrix rows", [](std::vector<uint8_t> *b) { put_be16(b, 28, 0); }, ZU_ERR_FILE},
        {"more rows than the section holds", [](std::vector<uint8_t> *b) { put_be16(b, 28, 3); }, ZU_ERR_FILE},
        {"weights past the section", [](std::vector<uint8_t> *b) { put_be16(b, 32, 2); }, ZU_ERR_FILE},
        {"matrix section shorter than its fixed fields", [](std::vector<uint8_t> *b) { put_be32(b, 16, 9); },
         ZU_ERR_FILE},
        {"matrix section past the signature", [](std::vector<uint8_t> *b) { put_be32(b, 16, 0xFFFFFFF0u); },
         ZU_ERR_FILE},
        {"decoder section past the signature", [](std::vector<uint8_t> *b) { put_be32(b, kTinySection, 1000); },
         ZU_ERR_FILE},
        {"decoder length near 2^32", [](std::vector<uint8_t> *b) { put_be32(b, kTinySection, 0xFFFFFFFDu); },
         ZU_ERR_FILE},
        {"0 states", [](std::vector<uint8_t> *b) { put_be16(b, kTinySection + 7, 0); }, ZU_ERR_FILE},
        {"transitions past the section", [](std::vector<uint8_t> *b) { put_be16(b, kTinySection + 7, 2); },
         ZU_ERR_FILE},
        {"state of 0 mixtures", [](std::vector<uint8_t> *b) { put_be16(b, kTinyState, 0); }, ZU_ERR_FILE},
        {"state tables past the section", [](std::vector<uint8_t> *b) { put_be16(b, kTinyState, 2); }, ZU_ERR_FILE},
        {"unknown transition format", [](std::vector<uint8_t> *b) { (*b)[kTinySection + 6] = 7; }, ZU_ERR_NO_MEMORY},
    };
    const model_source src = tiny_source();
    for (const blob_fault &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> part = signed_part_of(src);
        c.edit(&part);
        const std::vector<uint8_t> blob = sign_and_finish(part, src);
        // Exactly the blob's bytes, so ASan sees any read past them.
        uint8_t *exact = (uint8_t *)malloc(blob.size());
        memcpy(exact, blob.data(), blob.size());
        zu_model *model = (zu_model *)calloc(1, sizeof(zu_model));
        // Starts above zero, so both a load left counted and a total reset to 0 would show.
        uint32_t used = 4;
        zu_load_budget budget = {ZU_OVERLOAD_ALLOW, 100, &used};
        EXPECT_EQ(model_load(model, exact, blob_size(blob), (uint32_t)blob.size(), kFrame, kRate, &budget), c.status);
        EXPECT_EQ(used, 4u);
        EXPECT_EQ(model->matrix_start, nullptr);
        EXPECT_EQ(model->decoder, nullptr);
        EXPECT_EQ(model->ring, nullptr);
        free(model);
        free(exact);
    }
}

// The first decoder section stays intact in these rows. A background length far past the area
// means no background and the load succeeds, whereas the same mistake in the first section is
// refused with ZU_ERR_FILE.
TEST(ModelLoad, MalformedBackgroundSectionsAreRefused) {
    const model_source src = load_source(model_source_path("example_knock.json"));
    const std::vector<uint8_t> good = signed_part_of(src);
    const uint32_t sec1 = first_section_offset(good);
    // Reads the big-endian length word of the first section. The top byte is widened to unsigned
    // before the shift, since a value of 128 or more shifted by 24 would not fit a signed int.
    const uint32_t m1 = (uint32_t)good[sec1] << 24 | good[sec1 + 1] << 16 | good[sec1 + 2] << 8 | good[sec1 + 3];
    const uint32_t sec2 = sec1 + 4 + m1;
    struct row {
        const char *name;
        size_t at;
        int kind;  // 0: u16 at, 1: u8 at, 2: u32 at
        uint32_t value;
        int32_t status;
    };
    const row cases[] = {
        {"0 states", sec2 + 7, 0, 0, ZU_ERR_FILE},
        {"state of 0 mixtures", sec2 + 9 + 3 * 4, 0, 0, ZU_ERR_FILE},
        {"state tables past the section", sec2 + 9 + 3 * 4, 0, 9, ZU_ERR_FILE},
        {"unknown format", sec2 + 6, 1, 3, ZU_ERR_NO_MEMORY},
        {"length one word past the area (refused by the decoder)", sec2, 2, 0, ZU_ERR_NO_MEMORY},
        {"length past the area: no background", sec2, 2, 1000, ZU_OK},
    };
    for (const row &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> part = good;
        uint32_t value = c.value;
        // A value of 0 in a u32 row is a marker for a length computed here, so such a row cannot
        // write a literal 0. The correct length is part.size() - sec2 - 4; leaving out the - 4
        // makes the section claim one word too many.
        if (c.kind == 2 && value == 0) value = (uint32_t)(part.size() - sec2);  // M2 + 4 = A - (M1 + 4) + 4
        if (c.kind == 0) put_be16(&part, c.at, (uint16_t)value);
        if (c.kind == 1) part[c.at] = (uint8_t)value;
        if (c.kind == 2) put_be32(&part, c.at, value);
        loaded m(sign_and_finish(part, src));
        EXPECT_EQ(m.status, c.status);
        if (c.status == ZU_OK) {
            EXPECT_EQ(m.model->background_decoder, nullptr);
        }
    }
}

// One record serves all the failing calls, which is possible because a refused load leaves nothing
// inside it to free. Each call breaks a single argument and keeps the others valid.
TEST(ModelLoad, ArgumentsAndIncompleteBlobs) {
    const std::vector<uint8_t> blob = build_blob(tiny_source());
    const uint32_t S = blob_size(blob);
    EXPECT_EQ(model_load(nullptr, blob.data(), S, (uint32_t)blob.size(), kFrame, kRate, nullptr), ZU_ERR_ARGUMENT);
    zu_model *model = (zu_model *)calloc(1, sizeof(zu_model));
    EXPECT_EQ(model_load(model, blob.data(), 83, 83, kFrame, kRate, nullptr), ZU_ERR_FORMAT);  // below 84
    EXPECT_EQ(model_load(model, blob.data(), S, S - 1, kFrame, kRate, nullptr), ZU_ERR_FORMAT);  // more than held
    EXPECT_EQ(model_load(model, blob.data(), S, S, 0, kRate, nullptr), ZU_ERR_ARGUMENT);
    zu_load_budget no_total = {ZU_OVERLOAD_ALLOW, 100, nullptr};
    EXPECT_EQ(model_load(model, blob.data(), S, S, kFrame, kRate, &no_total), ZU_ERR_ARGUMENT);
    free(model);
    zu_model *none = nullptr;
    model_free(&none);  // an empty slot is left alone
    model_free(nullptr);
}

// Every single-bit change of the signed bytes (0 .. S - 1: the signed part and the
// signature) makes the load fail with -10.
TEST(ModelLoad, EveryBitFlipOfTheSignedBytesIsRefused) {
    std::vector<uint8_t> blob = read_bytes(fixture_model_path("tiny"));
    const uint32_t S = blob_size(blob);
    {
        loaded m(blob);
        ASSERT_EQ(m.status, ZU_OK);
    }
    zu_model *model = (zu_model *)calloc(1, sizeof(zu_model));
    int refused = 0;
    // S is taken from the intact blob and passed unchanged, so a flip in the blob's own size word
    // has to be noticed against it.
    for (uint32_t byte = 0; byte < S; byte++) {
        // Bytes 8 .. 11 and the size word's effect are signed too; every byte counts.
        for (int bit = 0; bit < 8; bit++) {
            blob[byte] ^= (uint8_t)(1u << bit);
            const int32_t status = model_load(model, blob.data(), S, (uint32_t)blob.size(), kFrame, kRate, nullptr);
            // The second XOR restores the bit, so each load sees exactly one changed bit.
            blob[byte] ^= (uint8_t)(1u << bit);
            if (status == ZU_OK) {
                model_free(&model);
                // If a flip were accepted, the loop would still need a zeroed record for the next
                // load. The expectation below reports the failure.
                model = (zu_model *)calloc(1, sizeof(zu_model));
            }
            EXPECT_EQ(status, ZU_ERR_FORMAT) << "byte " << byte << " bit " << bit;
            refused += status == ZU_ERR_FORMAT;
        }
    }
    free(model);
    EXPECT_EQ(refused, (int)S * 8);
}

}  // namespace
