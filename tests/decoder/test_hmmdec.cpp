// HMM decoder: the log-add table against its rule, the section checks, the
// decoder record as read, the forward algorithm against a double-precision
// reference on random small models, and the exact fixed-point cases.
#include <stdlib.h>
#include <string.h>

#include <cmath>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "dsp/hmmdec.h"
#include "dsp/zu_math.h"
#include "forward_reference.h"
#include "signed_blob.h"

namespace {

constexpr int32_t kLogZero = INT32_MIN;

int32_t nats(double v) { return (int32_t)std::lround(v * 65536.0); }

// A model source around one decoder with D one-weight matrix rows.
model_source source_with(const model_decoder &dec, uint32_t dim) {
    model_source src;
    src.sample_rate = 16000;
    src.buffer_len = 16000;
    for (uint32_t i = 0; i < dim; i++) {
        src.start.push_back((uint16_t)i);
        src.len.push_back(1);
        src.weights.push_back(32767);
    }
    src.decoders.push_back(dec);
    src.name = "decoder";
    return src;
}

// The decoder section of dec as the blob writer lays it out.
std::vector<uint8_t> section_bytes(const model_decoder &dec, uint32_t dim) {
    const std::vector<uint8_t> part = signed_part_of(source_with(dec, dim));
    return std::vector<uint8_t>(part.begin() + first_section_offset(part), part.end());
}

// A decoder built from dec; closed on destruction.
struct built {
    hmmdec_params params = {0, 0, 0};
    hmmdec *d = nullptr;
    built(const model_decoder &dec, uint32_t dim) {
        const std::vector<uint8_t> s = section_bytes(dec, dim);
        d = hmmdec_init(s.data(), (uint32_t)s.size(), dim, &params);
    }
    ~built() { hmmdec_close(d); }
};

model_state state_of(std::vector<int32_t> constants, std::vector<int16_t> means, std::vector<int16_t> precisions) {
    model_state s;
    s.constants = std::move(constants);
    s.means = std::move(means);
    s.precisions = std::move(precisions);
    return s;
}

// A ring of frames laid out row after row with the given stride (extra columns hold junk).
std::vector<int16_t> ring_of(const ref_frames &frames, uint32_t stride) {
    std::vector<int16_t> ring(frames.size() * stride, 12345);
    for (size_t t = 0; t < frames.size(); t++) {
        for (size_t i = 0; i < frames[t].size(); i++) ring[t * stride + i] = frames[t][i];
    }
    return ring;
}

// The log-add by its rule, for exact expectations.
int32_t rule_logadd(int32_t r, int32_t s) {
    const int32_t a = std::max(r, s);
    const int64_t delta = (int64_t)a - std::min(r, s);
    if (delta > INT32_MAX || (delta >> 12) > 191) return a;
    return (int32_t)((uint32_t)a + (uint32_t)hmmdec_logadd_table[delta >> 12]);
}

int32_t rule_sat(int64_t v) { return (int32_t)std::clamp<int64_t>(v, INT32_MIN, INT32_MAX); }

// The decoder's fixed-point rules transcribed frame by frame from the model
// source (not from the decoder record): window mean (S1 * 1024 + T/2) / T and
// scale n_rsqrt(T, T*S2 - S1^2) per dimension; whitening ((x * 1024 - mean) *
// scale + 2^25) >> 26 kept to 16 bits; the mixture distance as the 64-bit sum of
// 32-bit (p*x + p*(-mean)) squared, its upper half taken from the constant;
// the forward pass with saturating sums and the table log-add; the score
// sat(-r + T/2) / T. Used for exact comparison, so a changed rounding term,
// shift or table entry shows.
int32_t rule_score(const model_decoder &dec, uint32_t dim, const ref_frames &frames) {
    const size_t n = dec.states.size(), T = frames.size();
    std::vector<int64_t> mean(dim);
    std::vector<uint32_t> scale(dim);
    for (uint32_t i = 0; i < dim; i++) {
        int64_t s1 = 0;
        uint64_t s2 = 0;
        for (const auto &f : frames) {
            s1 += f[i];
            s2 += (uint64_t)((int64_t)f[i] * f[i]);
        }
        mean[i] = (s1 * 1024 + (int64_t)(T / 2)) / (int64_t)T;
        scale[i] = n_rsqrt((uint32_t)T, (uint64_t)T * s2 - (uint64_t)(s1 * s1));
    }
    auto emission = [&](size_t j, const std::vector<int16_t> &w) {
        const model_state &st = dec.states[j];
        int32_t r = 0;
        for (size_t k = 0; k < st.constants.size(); k++) {
            uint64_t d = 0;
            for (uint32_t i = 0; i < dim; i++) {
                const int32_t p = st.precisions[k * dim + i];
                const int16_t neg_mean = (int16_t)-st.means[k * dim + i];
                const int32_t term = (int32_t)((uint32_t)(p * w[i]) + (uint32_t)(p * neg_mean));
                d += (uint64_t)((int64_t)term * term);
            }
            const uint32_t c = (uint32_t)st.constants[k], hi = (uint32_t)(d >> 32);
            int32_t score = (int32_t)(c - hi);
            if (c < hi && score >= 0) score = INT32_MIN;
            r = k == 0 ? score : rule_logadd(r, score);
        }
        return r;
    };
    auto trans = [&](size_t row, size_t col) { return dec.transitions[row * n + col]; };
    std::vector<int32_t> alpha(n), next(n);
    for (size_t t = 0; t < T; t++) {
        std::vector<int16_t> w(dim);
        for (uint32_t i = 0; i < dim; i++) {
            const int64_t v = ((int64_t)frames[t][i] * 1024 - mean[i]) * (int64_t)scale[i] + ((int64_t)1 << 25);
            w[i] = (int16_t)(v >> 26);
        }
        for (size_t j = 0; j < n; j++) {
            if (t == 0) {
                next[j] = rule_sat((int64_t)emission(j, w) + trans(0, j));
                continue;
            }
            int32_t r = rule_sat((int64_t)alpha[0] + trans(1 + j, 0));
            for (size_t i = 1; i < n; i++) r = rule_logadd(r, rule_sat((int64_t)alpha[i] + trans(1 + j, i)));
            next[j] = rule_sat((int64_t)r + emission(j, w));
        }
        alpha.swap(next);
    }
    int32_t r = rule_sat((int64_t)alpha[0] + trans(n + 1, 0));
    for (size_t i = 1; i < n; i++) r = rule_logadd(r, rule_sat((int64_t)alpha[i] + trans(n + 1, i)));
    const int32_t neg_r = (int32_t)(0u - (uint32_t)r);
    return rule_sat((int64_t)neg_r + (int64_t)(T / 2)) / (int32_t)T;
}

// ---- The log-add table ----

TEST(HmmdecLogaddTable, EveryEntryFollowsItsRule) {
    for (int i = 0; i < 192; i++) {
        const double rule = std::round(65536.0 * std::log1p(std::exp(-(i + 0.5) / 16.0)));
        EXPECT_EQ(hmmdec_logadd_table[i], (int32_t)rule) << "entry " << i;
    }
    EXPECT_EQ(hmmdec_logadd_table[0], 44410);
    EXPECT_EQ(hmmdec_logadd_table[1], 42426);
    EXPECT_EQ(hmmdec_logadd_table[2], 40506);
    EXPECT_EQ(hmmdec_logadd_table[188], 1);
    EXPECT_EQ(hmmdec_logadd_table[189], 0);
    EXPECT_EQ(hmmdec_logadd_table[191], 0);
}

// ---- Construction ----

// Two states, D = 3 (odd: one padding column), two mixtures in state 0.
model_decoder two_state_decoder(uint8_t format) {
    model_decoder dec;
    dec.format = format;
    dec.transitions = {nats(-0.5), nats(-1.0),  // initial
                       nats(-0.1), kLogZero,    // into 0: from 0, from 1
                       nats(-2.0), nats(-0.2),  // into 1
                       nats(-0.7), nats(-0.3)}; // exit
    dec.states.push_back(state_of({nats(-3.0), nats(-3.5)}, {100, -200, 300, -32768, 0, 5}, {2896, 1448, 2048, 1, 2, 3}));
    dec.states.push_back(state_of({nats(-4.0)}, {7, 8, 9}, {10, 11, 12}));
    return dec;
}

TEST(HmmdecInit, RecordHoldsTheSectionAsRead) {
    for (uint8_t format : {MODEL_TRANSITIONS_DENSE, MODEL_TRANSITIONS_SPARSE}) {
        SCOPED_TRACE(format == MODEL_TRANSITIONS_DENSE ? "dense" : "sparse");
        const model_decoder dec = two_state_decoder(format);
        built b(dec, 3);
        ASSERT_NE(b.d, nullptr);
        EXPECT_EQ(b.params.state_count, 2u);
        EXPECT_EQ(b.params.max_mixtures, 2u);
        EXPECT_EQ(b.d->state_count, 2u);
        EXPECT_EQ(b.d->row_stride, 2u);
        for (int c = 0; c < 8; c++) EXPECT_EQ(b.d->transitions[c], dec.transitions[c]) << c;
        for (uint32_t j = 0; j < 2; j++) {
            const hmm_state &s = b.d->states[j];
            const model_state &src = dec.states[j];
            EXPECT_EQ(s.mixture_count, src.constants.size());
            EXPECT_EQ(s.dim, 3u);
            EXPECT_EQ(s.row_stride, 4u);
            for (uint32_t k = 0; k < s.mixture_count; k++) {
                EXPECT_EQ(s.constants[k], src.constants[k]);
                for (uint32_t i = 0; i < 3; i++) {
                    // -(-32768) wraps to -32768 in 16 bits.
                    EXPECT_EQ(s.neg_means[k * 4 + i], (int16_t)(uint16_t)(0u - (uint16_t)src.means[k * 3 + i]));
                    EXPECT_EQ(s.precisions[k * 4 + i], src.precisions[k * 3 + i]);
                }
                EXPECT_EQ(s.neg_means[k * 4 + 3], 0);  // padding
                EXPECT_EQ(s.precisions[k * 4 + 3], 0);
            }
        }
    }
}

TEST(HmmdecInit, SparseRowWithoutEntriesIsLogZero) {
    model_decoder dec = two_state_decoder(MODEL_TRANSITIONS_SPARSE);
    dec.transitions[4] = dec.transitions[5] = kLogZero;  // nothing enters state 1
    built b(dec, 3);
    ASSERT_NE(b.d, nullptr);
    EXPECT_EQ(b.d->transitions[4], kLogZero);
    EXPECT_EQ(b.d->transitions[5], kLogZero);

    // State 1 cannot be entered: after the second frame its alpha is log 0 plus its
    // emission (at most -1 nat here), saturated.
    const ref_frames frames = {{1, 2, 3}, {4, 5, 6}};
    const std::vector<int16_t> ring = ring_of(frames, 3);
    hmmdec_evaluate_frames(b.d, ring.data(), 3, 0, 0, 2, 1);
    const int32_t *last_alpha = b.d->alpha + 2 * 1;  // frame 2 was written to the second row
    EXPECT_EQ(last_alpha[1], kLogZero);
    EXPECT_GT(last_alpha[0], kLogZero);
}

// Byte-level faults of a section, each refused by the check and by hmmdec_init.
TEST(HmmdecInit, MalformedSectionsAreRefusedBeforeAnyRead) {
    const model_decoder dense = two_state_decoder(MODEL_TRANSITIONS_DENSE);
    const model_decoder sparse = two_state_decoder(MODEL_TRANSITIONS_SPARSE);
    // Sparse layout: 9 header bytes, 5 row pointers, nnz = 7 columns, 7 values.
    const uint32_t sparse_cols = 9 + 2 * 5, sparse_states = sparse_cols + 7 * 6;
    const uint32_t dense_states = 9 + 4 * 4 * 2;
    struct fault {
        const char *name;
        bool is_sparse;
        void (*edit)(std::vector<uint8_t> *s, uint32_t cols, uint32_t states);
        int32_t expected;
    };
    const fault cases[] = {
        {"section longer than the bytes available", false,
         [](std::vector<uint8_t> *s, uint32_t, uint32_t) { put_be32(s, 0, (uint32_t)s->size() - 3); },
         HMMDEC_SECTION_TOO_LONG},
        {"section length near 2^32", false,
         [](std::vector<uint8_t> *s, uint32_t, uint32_t) { put_be32(s, 0, 0xFFFFFFFEu); }, HMMDEC_SECTION_TOO_LONG},
        {"transition format 2", false, [](std::vector<uint8_t> *s, uint32_t, uint32_t) { (*s)[6] = 2; },
         HMMDEC_SECTION_FORMAT},
        {"0 states", false, [](std::vector<uint8_t> *s, uint32_t, uint32_t) { put_be16(s, 7, 0); },
         HMMDEC_SECTION_MALFORMED},
        {"dense table beyond the section", false, [](std::vector<uint8_t> *s, uint32_t, uint32_t) { put_be16(s, 7, 40); },
         HMMDEC_SECTION_MALFORMED},
        {"state 0 of 0 mixtures", false,
         [](std::vector<uint8_t> *s, uint32_t, uint32_t st) { put_be16(s, st, 0); }, HMMDEC_SECTION_MALFORMED},
        {"state tables beyond the section", false,
         [](std::vector<uint8_t> *s, uint32_t, uint32_t st) { put_be16(s, st, 3); }, HMMDEC_SECTION_MALFORMED},
        {"sparse row pointers decreasing", true,
         [](std::vector<uint8_t> *s, uint32_t, uint32_t) { put_be16(s, 9 + 2 * 2, 0); }, HMMDEC_SECTION_MALFORMED},
        {"sparse column equal to n", true,
         [](std::vector<uint8_t> *s, uint32_t c, uint32_t) { put_be16(s, c + 2, 2); }, HMMDEC_SECTION_MALFORMED},
        {"sparse entries beyond the section", true,
         [](std::vector<uint8_t> *s, uint32_t, uint32_t) { put_be16(s, 9 + 2 * 4, 60000); }, HMMDEC_SECTION_MALFORMED},
        {"section cut inside the header", false,
         [](std::vector<uint8_t> *s, uint32_t, uint32_t) { put_be32(s, 0, 3); }, HMMDEC_SECTION_MALFORMED},
    };
    for (const fault &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> s = section_bytes(c.is_sparse ? sparse : dense, 3);
        ASSERT_EQ(hmmdec_check_section(s.data(), (uint32_t)s.size(), 3), HMMDEC_SECTION_OK);
        c.edit(&s, sparse_cols, c.is_sparse ? sparse_states : dense_states);
        // A copy of exactly the section's bytes, so ASan sees any read past them.
        uint8_t *exact = (uint8_t *)malloc(s.size());
        memcpy(exact, s.data(), s.size());
        EXPECT_EQ(hmmdec_check_section(exact, (uint32_t)s.size(), 3), c.expected);
        hmmdec_params params = {0, 0, 0};
        EXPECT_EQ(hmmdec_init(exact, (uint32_t)s.size(), 3, &params), nullptr);
        EXPECT_EQ(params.max_mixtures, 0u);
        free(exact);
    }
    std::vector<uint8_t> s = section_bytes(dense, 3);
    EXPECT_EQ(hmmdec_init(s.data(), (uint32_t)s.size(), 3, nullptr), nullptr);  // no params
}

TEST(HmmdecClose, NoneIsMinusOneDecoderIsZero) {
    EXPECT_EQ(hmmdec_close(nullptr), -1);
    const std::vector<uint8_t> s = section_bytes(two_state_decoder(MODEL_TRANSITIONS_DENSE), 3);
    hmmdec_params params = {0, 0, 0};
    EXPECT_EQ(hmmdec_close(hmmdec_init(s.data(), (uint32_t)s.size(), 3, &params)), 0);
}

// ---- Load figure ----

TEST(HmmdecLoad, FigureFollowsItsRule) {
    struct row {
        uint32_t ring_frames, max_mixtures;
        uint64_t load;
    };
    const row cases[] = {
        {63, 4, 0},         // q = 1422580
        {1, 1, 28},         // q = 350000 / 62 = 5645
        {4, 1, 7},          // q = 22580
        {12272, 1, 42},     // 12272 * 350000 wraps to 232704; q = 3753
        {0, 4, 0},          // q = 0
        {62, 0, 0},         // q = 0
        {16384, 16384, 0},  // the product wraps to exactly 0: q = 0
    };
    for (const row &c : cases) {
        hmmdec_params p = {c.max_mixtures, 2, c.ring_frames};
        EXPECT_EQ(hmmdec_calculate_load(&p), c.load) << c.ring_frames << " x " << c.max_mixtures;
    }
}

TEST(HmmdecLoad, CpuLoadFillsTheSizingRecord) {
    const std::vector<uint8_t> s = section_bytes(two_state_decoder(MODEL_TRANSITIONS_SPARSE), 3);
    hmmdec_params p = {0, 0, 2};
    EXPECT_EQ(hmmdec_cpu_load(s.data(), (uint32_t)s.size(), 3, &p), 7u);  // q = 2 * 2 * 350000 / 62 = 22580
    EXPECT_EQ(p.state_count, 2u);
    EXPECT_EQ(p.max_mixtures, 2u);
    EXPECT_EQ(hmmdec_cpu_load(nullptr, 100, 3, &p), (uint32_t)-1);
    EXPECT_EQ(hmmdec_cpu_load(s.data(), (uint32_t)s.size(), 3, nullptr), (uint32_t)-1);
}

// ---- Scoring: exact cases ----

// One state per (constant, initial, exit); single mixtures with mean 0.
model_decoder flat_decoder(const std::vector<int32_t> &constants, const std::vector<int32_t> &initial,
                           const std::vector<int32_t> &exit, uint32_t dim) {
    const size_t n = constants.size();
    model_decoder dec;
    dec.transitions.assign((n + 2) * n, nats(-1.0));
    for (size_t j = 0; j < n; j++) {
        dec.transitions[j] = initial[j];
        dec.transitions[(n + 1) * n + j] = exit[j];
        dec.states.push_back(state_of({constants[j]}, std::vector<int16_t>(dim, 0), std::vector<int16_t>(dim, 2896)));
    }
    return dec;
}

TEST(HmmdecEvaluate, OneFrameWindowIsTheNegatedLogaddOfInitialEmissionAndExit) {
    const std::vector<int32_t> c = {nats(-2.0), nats(-2.5), nats(-9.0)};
    const std::vector<int32_t> init = {nats(-0.2), nats(-1.7), nats(-0.1)};
    const std::vector<int32_t> exit = {nats(-0.4), nats(-0.6), kLogZero};
    built b(flat_decoder(c, init, exit, 2), 2);
    ASSERT_NE(b.d, nullptr);
    const int16_t ring[3 * 2] = {0, 0, 1234, -77, 0, 0};
    const int32_t score = hmmdec_evaluate_frames(b.d, ring, 2, 1, 2, 3, 1);
    EXPECT_EQ(b.d->norm_mean[0], 1234 * 1024);
    EXPECT_EQ(b.d->norm_mean[1], -77 * 1024);
    EXPECT_EQ(b.d->norm_scale[0], 1u << 28);  // V = 0
    EXPECT_EQ(b.d->norm_scale[1], 1u << 28);
    EXPECT_EQ(b.d->whitened[0], 0);
    EXPECT_EQ(b.d->whitened[1], 0);
    int32_t r = rule_sat((int64_t)rule_sat((int64_t)c[0] + init[0]) + exit[0]);
    for (int j = 1; j < 3; j++) r = rule_logadd(r, rule_sat((int64_t)rule_sat((int64_t)c[j] + init[j]) + exit[j]));
    EXPECT_EQ(score, -r);
}

TEST(HmmdecEvaluate, MixtureLogaddOfEqualAndDistantValues) {
    const int32_t c = nats(-3.0);
    struct row {
        const char *name;
        int32_t second;
        int32_t expected;
    };
    const row cases[] = {
        {"equal values add entry 0", c, c + 44410},
        {"difference 188 * 4096 adds 1", c - 188 * 4096, c + 1},
        {"difference 192 * 4096 leaves the larger", c - 192 * 4096, c},
        {"difference 191 * 4096 + 4095 adds entry 191", c - 191 * 4096 - 4095, c + hmmdec_logadd_table[191]},
        {"difference beyond 32 bits leaves the larger", kLogZero + 5, c},
    };
    for (const row &r : cases) {
        SCOPED_TRACE(r.name);
        model_decoder dec = flat_decoder({c}, {0}, {0}, 1);
        dec.states[0].constants.push_back(r.second);
        dec.states[0].means.push_back(0);
        dec.states[0].precisions.push_back(2896);
        built b(dec, 1);
        const int16_t ring[1] = {5};
        // One frame, transitions 0: the score is the mixture's log-likelihood, negated.
        EXPECT_EQ(hmmdec_evaluate_frames(b.d, ring, 1, 0, 1, 1, 1), -r.expected);
    }
    // A large positive value against a large negative one: the 32-bit difference would wrap.
    model_decoder dec = flat_decoder({nats(30000.0)}, {0}, {0}, 1);
    dec.states[0].constants.push_back(nats(-30000.0));
    dec.states[0].means.push_back(0);
    dec.states[0].precisions.push_back(2896);
    built b(dec, 1);
    const int16_t ring[1] = {5};
    EXPECT_EQ(hmmdec_evaluate_frames(b.d, ring, 1, 0, 1, 1, 1), -nats(30000.0));
}

TEST(HmmdecEvaluate, FirstEqualToEndScoresTheWholeRingFromFirst) {
    const model_decoder dec = two_state_decoder(MODEL_TRANSITIONS_DENSE);
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> v(-2000, 2000);
    ref_frames frames(9, std::vector<int16_t>(3));
    for (auto &f : frames)
        for (auto &x : f) x = (int16_t)v(rng);
    const std::vector<int16_t> ring = ring_of(frames, 3);
    // The same rows in window order, in a ring one row longer, scored from 0 up to 9.
    ref_frames rotated(frames.begin() + 4, frames.end());
    rotated.insert(rotated.end(), frames.begin(), frames.begin() + 4);
    rotated.push_back({0, 0, 0});
    const std::vector<int16_t> ring2 = ring_of(rotated, 3);
    built a(dec, 3), b(dec, 3);
    EXPECT_EQ(hmmdec_evaluate_frames(a.d, ring.data(), 3, 4, 4, 9, 1),
              hmmdec_evaluate_frames(b.d, ring2.data(), 3, 0, 9, 10, 1));
    // end = ring_len stops at the ring's last row, like end = 0.
    EXPECT_EQ(hmmdec_evaluate_frames(a.d, ring.data(), 3, 0, 9, 9, 1),
              hmmdec_evaluate_frames(b.d, ring.data(), 3, 0, 0, 9, 1));
    EXPECT_EQ(hmmdec_evaluate_frames(a.d, ring.data(), 3, 5, 9, 9, 1),
              hmmdec_evaluate_frames(b.d, ring.data(), 3, 5, 0, 9, 1));
}

TEST(HmmdecEvaluate, OddDimensionScoresLikeOneMoreWithZeroPrecision) {
    const model_decoder odd = two_state_decoder(MODEL_TRANSITIONS_DENSE);
    model_decoder even = odd;
    for (model_state &s : even.states) {
        std::vector<int16_t> m, p;
        for (size_t k = 0; k < s.constants.size(); k++) {
            for (int i = 0; i < 3; i++) {
                m.push_back(s.means[k * 3 + i]);
                p.push_back(s.precisions[k * 3 + i]);
            }
            m.push_back(-4321);  // any mean: a zero precision ignores it
            p.push_back(0);
        }
        s.means = m;
        s.precisions = p;
    }
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> v(-5000, 5000);
    ref_frames frames(12, std::vector<int16_t>(4));
    for (auto &f : frames)
        for (auto &x : f) x = (int16_t)v(rng);
    const std::vector<int16_t> ring = ring_of(frames, 4);
    built b3(odd, 3), b4(even, 4);
    EXPECT_EQ(hmmdec_evaluate_frames(b3.d, ring.data(), 4, 2, 11, 12, 1),
              hmmdec_evaluate_frames(b4.d, ring.data(), 4, 2, 11, 12, 1));
}

TEST(HmmdecEvaluate, WindowOutsideTheRingHasNoScore) {
    built b(two_state_decoder(MODEL_TRANSITIONS_DENSE), 3);
    const int16_t ring[6] = {};
    EXPECT_EQ(hmmdec_evaluate_frames(b.d, ring, 3, 0, 0, 0, 1), INT32_MAX);
    EXPECT_EQ(hmmdec_evaluate_frames(b.d, ring, 3, 2, 0, 2, 1), INT32_MAX);
    EXPECT_EQ(hmmdec_evaluate_frames(b.d, ring, 3, 0, 3, 2, 1), INT32_MAX);
    EXPECT_EQ(hmmdec_evaluate_frames(nullptr, ring, 3, 0, 1, 2, 1), INT32_MAX);
}

// ---- Scoring against the double-precision forward algorithm ----

uint32_t test_seed() {
    const char *s = getenv("DECODER_TEST_SEED");
    return s ? (uint32_t)strtoul(s, nullptr, 0) : 20261212u;
}

// A random model of n states, up to max_m mixtures, dimension D, in 16.16 nats:
// log-probability transitions (some log 0 between states), Gaussian mixtures with
// means within 2 sigma of the window mean and deviations of 0.5 to 2 sigma.
model_decoder random_decoder(std::mt19937 &rng, uint32_t n, uint32_t max_m, uint32_t dim, uint8_t format) {
    std::uniform_real_distribution<double> logp(-4.0, -0.01), sd(0.5, 2.0), unit(0.0, 1.0);
    std::uniform_int_distribution<int> mean(-8192, 8192);
    std::uniform_int_distribution<uint32_t> mixtures(1, max_m);
    model_decoder dec;
    dec.format = format;
    for (uint32_t row = 0; row < n + 2; row++) {
        const bool between_states = row >= 1 && row <= n;
        const uint32_t reachable_from = std::uniform_int_distribution<uint32_t>(0, n - 1)(rng);
        for (uint32_t col = 0; col < n; col++) {
            // Every state keeps one way in, so every state stays reachable (the double
            // reference would give an infinite score for a window no path explains).
            const bool log_zero = between_states && col != reachable_from && unit(rng) < 0.25;
            dec.transitions.push_back(log_zero ? kLogZero : nats(logp(rng)));
        }
    }
    for (uint32_t j = 0; j < n; j++) {
        const uint32_t m = mixtures(rng);
        model_state s;
        for (uint32_t k = 0; k < m; k++) {
            double log_norm = std::log(1.0 / m) - dim / 2.0 * std::log(2 * M_PI);
            for (uint32_t i = 0; i < dim; i++) {
                const double sigma = sd(rng);
                log_norm -= std::log(sigma);
                s.means.push_back((int16_t)mean(rng));
                s.precisions.push_back((int16_t)std::lround(std::sqrt(8388608.0) / sigma));  // 2^23.5 / sigma
            }
            s.constants.push_back(nats(log_norm));
        }
        dec.states.push_back(s);
    }
    return dec;
}

// Tolerance of the per-frame score in nats: each table log-add errs by at most
// 1/64 nat (half a 1/16-nat bin at slope 1/2), per frame (n - 1) over states
// and (m - 1) over mixtures; whitening with a 2^-12 step and a reciprocal square
// root within 1.3e-4 moves each Gaussian term by a few thousandths of a nat.
double tolerance(uint32_t n, uint32_t max_m, uint32_t dim) {
    return (n - 1 + max_m - 1) / 64.0 + 0.004 * dim + 0.001;
}

// Exactly the fixed-point rules, and within the stated tolerance of the real-valued
// forward algorithm.
TEST(HmmdecEvaluate, MatchesDoublePrecisionForwardAlgorithmOnRandomModels) {
    const uint32_t seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (DECODER_TEST_SEED overrides)");
    std::mt19937 rng(seed);
    std::uniform_int_distribution<uint32_t> states(1, 5), mixtures(1, 4), dims(1, 16), window(1, 62);
    std::uniform_int_distribution<int> offset(-6000, 6000), spread(20, 3000);
    std::normal_distribution<double> gauss(0.0, 1.0);
    double worst = 0;
    for (int trial = 0; trial < 200; trial++) {
        const uint32_t n = states(rng), max_m = mixtures(rng), dim = dims(rng), T = window(rng);
        const uint8_t format = trial % 2 ? MODEL_TRANSITIONS_SPARSE : MODEL_TRANSITIONS_DENSE;
        const model_decoder dec = random_decoder(rng, n, max_m, dim, format);
        uint32_t m_seen = 0;
        for (const model_state &s : dec.states) m_seen = std::max<uint32_t>(m_seen, (uint32_t)s.constants.size());

        // The window sits in a longer ring, wrapping past its end, in rows wider than D.
        const uint32_t ring_len = T + 3, stride = dim + 2, first = (uint32_t)(trial % ring_len);
        std::vector<int> centre(dim), width(dim);
        for (uint32_t i = 0; i < dim; i++) {
            centre[i] = offset(rng);
            width[i] = spread(rng);
        }
        ref_frames frames(T, std::vector<int16_t>(dim));
        std::vector<int16_t> ring(ring_len * stride, -999);
        for (uint32_t t = 0; t < T; t++) {
            for (uint32_t i = 0; i < dim; i++) {
                frames[t][i] = (int16_t)std::clamp<long>(std::lround(centre[i] + width[i] * gauss(rng)), -32768, 32767);
                ring[((first + t) % ring_len) * stride + i] = frames[t][i];
            }
        }
        const uint32_t end = (first + T) % ring_len;

        built b(dec, dim);
        ASSERT_NE(b.d, nullptr);
        const int32_t score = hmmdec_evaluate_frames(b.d, ring.data(), stride, first, end, ring_len, 1);
        ASSERT_EQ(score, rule_score(dec, dim, frames)) << "trial " << trial << ": the fixed-point rules";
        const double got = score / 65536.0;
        const double want = reference_score(dec, dim, frames);
        const double tol = tolerance(n, m_seen, dim);
        ASSERT_NEAR(got, want, tol) << "trial " << trial << ": n " << n << ", m " << m_seen << ", D " << dim
                                    << ", T " << T;
        worst = std::max(worst, std::fabs(got - want) / tol);
    }
    RecordProperty("worst_error_over_tolerance", std::to_string(worst));
}

TEST(HmmdecEvaluate, WithoutRenormalisingTheEarlierWindowStatisticsAreUsed) {
    std::mt19937 rng(3);
    const model_decoder dec = random_decoder(rng, 3, 2, 4, MODEL_TRANSITIONS_DENSE);
    std::uniform_int_distribution<int> v(-3000, 3000);
    ref_frames a(20, std::vector<int16_t>(4)), b(20, std::vector<int16_t>(4));
    for (auto &f : a)
        for (auto &x : f) x = (int16_t)v(rng);
    for (auto &f : b)
        for (auto &x : f) x = (int16_t)(v(rng) / 2 + 500);
    const std::vector<int16_t> ring_a = ring_of(a, 4), ring_b = ring_of(b, 4);
    built d(dec, 4);
    hmmdec_evaluate_frames(d.d, ring_a.data(), 4, 0, 0, 20, 1);
    const double got = hmmdec_evaluate_frames(d.d, ring_b.data(), 4, 0, 0, 20, 0) / 65536.0;
    EXPECT_NEAR(got, reference_score(dec, 4, b, &a), tolerance(3, 2, 4));
    EXPECT_GT(std::fabs(got - reference_score(dec, 4, b)), tolerance(3, 2, 4));  // not b's own statistics
}

}  // namespace
