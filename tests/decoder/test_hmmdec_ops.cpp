// The decoder's fast paths against plain transcriptions of its rules: the primitives of
// hmmdec_ops.h (saturating add, log-add, a forward-recursion row, mixture distance and
// score, a frame of a single-mixture decoder) over random values and their edges, and whole decoders (hmmdec_evaluate_frames,
// hmmdec_evaluate_pair) over random models, windows and edge values: sums saturating at
// both ends, -2^31 as log 0, extreme means, precisions and frames, odd dimensions.
// The sections are written here byte by byte, so the suite also runs on the target.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dsp/hmmdec.h"
#include "dsp/hmmdec_ops.h"
#include "dsp/zu_math.h"

namespace {

// ---- Plain rules, written the long way (64-bit sums, two range checks) ----

int32_t plain_sat(int64_t v) { return (int32_t)std::clamp<int64_t>(v, INT32_MIN, INT32_MAX); }

int32_t plain_logadd(int32_t r, int32_t s) {
    const int32_t a = std::max(r, s);
    const int64_t delta = (int64_t)a - std::min(r, s);
    if (delta > INT32_MAX || (delta >> 12) > 191) return a;
    return (int32_t)((uint32_t)a + (uint32_t)hmmdec_logadd_table[delta >> 12]);
}

int32_t plain_row(const int32_t *alpha, const int32_t *row, uint32_t n) {
    int32_t r = plain_sat((int64_t)alpha[0] + row[0]);
    for (uint32_t i = 1; i < n; i++) r = plain_logadd(r, plain_sat((int64_t)alpha[i] + row[i]));
    return r;
}

// precision * x + precision * neg_mean, each product and their sum in 32 bits (wrapping).
uint64_t plain_distance(const int16_t *precision, const int16_t *neg_mean, const int16_t *x, uint32_t dims) {
    uint64_t d = 0;
    for (uint32_t i = 0; i < dims; i++) {
        const uint32_t px = (uint32_t)((int32_t)precision[i] * x[i]);
        const uint32_t pm = (uint32_t)((int32_t)precision[i] * neg_mean[i]);
        const int32_t term = (int32_t)(px + pm);
        d += (uint64_t)((int64_t)term * term);
    }
    return d;
}

int32_t plain_mixture_score(int32_t constant, uint64_t distance) {
    const uint32_t hi = (uint32_t)(distance >> 32), c = (uint32_t)constant;
    const int32_t score = (int32_t)(c - hi);
    return c < hi && score >= 0 ? INT32_MIN : score;
}

// ---- Values near the edges ----

const int32_t kEdges32[] = {INT32_MIN, INT32_MIN + 1, INT32_MIN + 44410, -(1 << 30), -786432, -4096, -1, 0, 1,
                            4095, 786431, 786432, 1 << 30, INT32_MAX - 44410, INT32_MAX - 1, INT32_MAX};
const int16_t kEdges16[] = {-32768, -32767, -16384, -1, 0, 1, 16384, 32766, 32767};

// A 32-bit value: an edge value a quarter of the time, else uniform over all 32 bits
// or small (a few nats).
int32_t value32(std::mt19937 &rng) {
    const uint32_t pick = rng() % 8;
    if (pick < 2) return kEdges32[rng() % (sizeof kEdges32 / sizeof kEdges32[0])];
    if (pick < 5) return (int32_t)rng();
    return (int32_t)(rng() % (1u << 21)) - (1 << 20);
}

int16_t value16(std::mt19937 &rng) {
    if (rng() % 4 == 0) return kEdges16[rng() % (sizeof kEdges16 / sizeof kEdges16[0])];
    return (int16_t)rng();
}

uint32_t test_seed() {
    const char *s = getenv("DECODER_TEST_SEED");
    return s ? (uint32_t)strtoul(s, nullptr, 0) : 20261213u;
}

// ---- Primitives ----

TEST(HmmdecOps, SaturatingAddMatchesTheClampedSum) {
    for (int32_t a : kEdges32) {
        for (int32_t b : kEdges32) ASSERT_EQ(hmm_sat_add(a, b), plain_sat((int64_t)a + b)) << a << " + " << b;
    }
    std::mt19937 rng(test_seed());
    for (int i = 0; i < 200000; i++) {
        const int32_t a = value32(rng), b = value32(rng);
        ASSERT_EQ(hmm_sat_add(a, b), plain_sat((int64_t)a + b)) << a << " + " << b;
    }
}

TEST(HmmdecOps, LogaddMatchesTheRuleAtEveryTableEdge) {
    // Differences at both sides of every bin boundary, the end of the table and the
    // 32-bit limit, in both argument orders, from bases at and near the limits.
    std::vector<uint32_t> deltas = {0, 1, 786431, 786432, 786433, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu};
    for (uint32_t k = 1; k <= 192; k++) {
        deltas.push_back(k * 4096 - 1);
        deltas.push_back(k * 4096);
    }
    for (int32_t base : kEdges32) {
        for (uint32_t delta : deltas) {
            const int32_t low = base;
            const int64_t high64 = (int64_t)base + delta;
            if (high64 > INT32_MAX) continue;
            const int32_t high = (int32_t)high64;
            ASSERT_EQ(hmm_logadd(high, low, hmmdec_logadd_padded), plain_logadd(high, low)) << high << ", " << low;
            ASSERT_EQ(hmm_logadd(low, high, hmmdec_logadd_padded), plain_logadd(low, high)) << low << ", " << high;
        }
    }
    EXPECT_EQ(hmm_logadd(INT32_MIN, INT32_MIN, hmmdec_logadd_padded), INT32_MIN + 44410);  // log 0 + log 0
    EXPECT_EQ(hmm_logadd(INT32_MAX, INT32_MIN, hmmdec_logadd_padded), INT32_MAX);          // beyond 32 bits
    std::mt19937 rng(test_seed() + 1);
    for (int i = 0; i < 200000; i++) {
        const int32_t r = value32(rng);
        const int32_t s = rng() % 2 ? value32(rng) : (int32_t)((uint32_t)r - rng() % (2 * 786432) + 786432);
        ASSERT_EQ(hmm_logadd(r, s, hmmdec_logadd_padded), plain_logadd(r, s)) << r << ", " << s;
    }
}

TEST(HmmdecOps, RecursionRowMatchesTheStepByStepRule) {
    std::mt19937 rng(test_seed() + 2);
    for (int trial = 0; trial < 20000; trial++) {
        const uint32_t n = 1 + rng() % 13;  // odd and even lengths, pairs and a tail
        std::vector<int32_t> alpha(n), row(n);
        // Mostly nearby values (the log-add table is used), with edges and log 0 mixed in.
        const int32_t centre = value32(rng);
        for (uint32_t i = 0; i < n; i++) {
            alpha[i] = rng() % 3 ? (int32_t)((uint32_t)centre + rng() % 400000) : value32(rng);
            row[i] = rng() % 3 ? -(int32_t)(rng() % 600000) : value32(rng);
        }
        ASSERT_EQ(hmm_logadd_row(alpha.data(), row.data(), n, hmmdec_logadd_padded), plain_row(alpha.data(), row.data(), n))
            << "trial " << trial << ", n " << n;
    }
}

TEST(HmmdecOps, DistanceAndMixtureScoreMatchTheRule) {
    std::mt19937 rng(test_seed() + 3);
    for (int trial = 0; trial < 20000; trial++) {
        const uint32_t dims = 2 * (1 + rng() % 12);
        std::vector<uint32_t> x_words(dims / 2);  // 4-byte aligned, as the decoder's whitened row
        int16_t *x = (int16_t *)x_words.data();
        std::vector<int16_t> p(dims), neg_mean(dims);
        std::vector<hmm_dim_pair> terms(dims / 2);
        for (uint32_t i = 0; i < dims; i++) {
            p[i] = value16(rng);
            x[i] = value16(rng);
            neg_mean[i] = value16(rng);
            terms[i / 2].precision[i % 2] = p[i];
            terms[i / 2].scaled_mean[i % 2] = (int32_t)p[i] * neg_mean[i];
        }
        const uint64_t want = plain_distance(p.data(), neg_mean.data(), x, dims);
        ASSERT_EQ(hmm_distance(terms.data(), x, dims / 2), want) << "trial " << trial << ", D " << dims;
        const int32_t constant = value32(rng);
        ASSERT_EQ(hmm_mixture_score(constant, want), plain_mixture_score(constant, want));
    }
    // The borrow rule at its edges: constants around the distance's upper half.
    for (uint32_t hi : {0u, 1u, 0x7FFFFFFFu, 0x80000000u, 0x80000001u, 0xFFFFFFFFu}) {
        for (int32_t c : kEdges32) {
            const uint64_t d = (uint64_t)hi << 32 | 0x1234u;
            ASSERT_EQ(hmm_mixture_score(c, d), plain_mixture_score(c, d)) << c << " - " << hi;
        }
    }
}

// ---- Whole decoders against the plain forward pass ----

struct plain_state {
    std::vector<int32_t> constants;  // m
    std::vector<int16_t> means;      // m x D
    std::vector<int16_t> precisions;  // m x D
};

struct plain_model {
    uint32_t dim = 0;
    bool sparse = false;
    std::vector<int32_t> transitions;  // (n + 2) x n
    std::vector<plain_state> states;
};

void put_u16(std::vector<uint8_t> &b, uint32_t v) {
    b.push_back((uint8_t)(v >> 8));
    b.push_back((uint8_t)v);
}
void put_u32(std::vector<uint8_t> &b, uint32_t v) {
    put_u16(b, v >> 16);
    put_u16(b, v & 0xFFFFu);
}

// The decoder section: M, two unread bytes, format, n, transitions (dense, or sparse
// with log 0 entries left out), then per state m, constants, means, precisions.
std::vector<uint8_t> section_of(const plain_model &pm) {
    const uint32_t n = (uint32_t)pm.states.size();
    std::vector<uint8_t> b(4, 0);
    put_u16(b, 0);
    b.push_back(pm.sparse ? 1 : 0);
    put_u16(b, n);
    if (!pm.sparse) {
        for (int32_t v : pm.transitions) put_u32(b, (uint32_t)v);
    } else {
        std::vector<uint32_t> ptr = {0}, cols;  // n + 3 row pointers: row k is [ptr[k], ptr[k + 1])
        std::vector<int32_t> vals;
        for (uint32_t row = 0; row < n + 2; row++) {
            for (uint32_t col = 0; col < n; col++) {
                if (pm.transitions[row * n + col] == INT32_MIN) continue;
                cols.push_back(col);
                vals.push_back(pm.transitions[row * n + col]);
            }
            ptr.push_back((uint32_t)cols.size());
        }
        for (uint32_t v : ptr) put_u16(b, v);
        for (uint32_t v : cols) put_u16(b, v);
        for (int32_t v : vals) put_u32(b, (uint32_t)v);
    }
    for (const plain_state &s : pm.states) {
        put_u16(b, (uint32_t)s.constants.size());
        for (int32_t c : s.constants) put_u32(b, (uint32_t)c);
        for (int16_t v : s.means) put_u16(b, (uint16_t)v);
        for (int16_t v : s.precisions) put_u16(b, (uint16_t)v);
    }
    const uint32_t m_len = (uint32_t)b.size() - 4;
    for (int i = 0; i < 4; i++) b[i] = (uint8_t)(m_len >> (24 - 8 * i));
    return b;
}

// The forward pass of the rules over frames (T x D, oldest first), with the window's
// own statistics.
int32_t plain_score(const plain_model &pm, const std::vector<std::vector<int16_t>> &frames) {
    const uint32_t n = (uint32_t)pm.states.size(), dim = pm.dim, T = (uint32_t)frames.size();
    std::vector<int32_t> mean(dim);
    std::vector<uint32_t> scale(dim);
    for (uint32_t i = 0; i < dim; i++) {
        int64_t s1 = 0;
        uint64_t s2 = 0;
        for (const auto &f : frames) {
            s1 += f[i];
            s2 += (uint64_t)((int64_t)f[i] * f[i]);
        }
        mean[i] = (int32_t)((s1 * 1024 + T / 2) / (int64_t)T);
        scale[i] = n_rsqrt(T, (uint64_t)T * s2 - (uint64_t)s1 * (uint64_t)s1);
    }
    auto emission = [&](uint32_t j, const std::vector<int16_t> &w) {
        const plain_state &s = pm.states[j];
        int32_t r = 0;
        for (size_t k = 0; k < s.constants.size(); k++) {
            std::vector<int16_t> neg_mean(dim);
            for (uint32_t i = 0; i < dim; i++) neg_mean[i] = (int16_t)(uint16_t)(0u - (uint16_t)s.means[k * dim + i]);
            const int32_t score =
                plain_mixture_score(s.constants[k], plain_distance(&s.precisions[k * dim], neg_mean.data(), w.data(), dim));
            r = k == 0 ? score : plain_logadd(r, score);
        }
        return r;
    };
    std::vector<int32_t> alpha(n), next(n);
    for (uint32_t t = 0; t < T; t++) {
        std::vector<int16_t> w(dim);
        for (uint32_t i = 0; i < dim; i++) {
            const int64_t v = ((int64_t)frames[t][i] * 1024 - mean[i]) * (int64_t)scale[i] + ((int64_t)1 << 25);
            w[i] = (int16_t)(v >> 26);
        }
        for (uint32_t j = 0; j < n; j++) {
            next[j] = t == 0 ? plain_sat((int64_t)emission(j, w) + pm.transitions[j])
                             : plain_sat((int64_t)plain_row(alpha.data(), &pm.transitions[(1 + j) * n], n) + emission(j, w));
        }
        alpha.swap(next);
    }
    const int32_t r = plain_row(alpha.data(), &pm.transitions[(n + 1) * n], n);
    const int32_t neg_r = (int32_t)(0u - (uint32_t)r);
    return plain_sat((int64_t)neg_r + T / 2) / (int32_t)T;
}

// A random model whose values reach the edges: log 0 and saturating transitions,
// constants at both limits, means and precisions at the 16-bit limits.
plain_model random_model(std::mt19937 &rng, uint32_t n, uint32_t dim, bool sparse, bool edges) {
    plain_model pm;
    pm.dim = dim;
    pm.sparse = sparse;
    for (uint32_t c = 0; c < (n + 2) * n; c++) {
        const uint32_t pick = rng() % 10;
        int32_t v = -(int32_t)(rng() % (10u << 16));  // 0 .. -10 nats
        if (pick == 0) v = INT32_MIN;
        if (edges && pick == 1) v = value32(rng);
        pm.transitions.push_back(v);
    }
    const bool single_mixture = rng() % 2 == 0;  // the path of decoders whose states have one mixture
    for (uint32_t j = 0; j < n; j++) {
        plain_state s;
        const uint32_t m = single_mixture ? 1 : 1 + rng() % 4;
        for (uint32_t k = 0; k < m; k++) {
            s.constants.push_back(edges && rng() % 4 == 0 ? value32(rng) : -(int32_t)(rng() % (30u << 16)));
            for (uint32_t i = 0; i < dim; i++) {
                s.means.push_back(edges && rng() % 4 == 0 ? value16(rng) : (int16_t)((int)(rng() % 16385) - 8192));
                s.precisions.push_back(edges && rng() % 4 == 0 ? value16(rng) : (int16_t)(1000 + rng() % 11000));
            }
        }
        pm.states.push_back(s);
    }
    return pm;
}

struct decoder_of {
    hmmdec_params params = {0, 0, 0};
    hmmdec *d = nullptr;
    decoder_of(const plain_model &pm) {
        const std::vector<uint8_t> section = section_of(pm);
        d = hmmdec_init(section.data(), (uint32_t)section.size(), pm.dim, &params);
    }
    ~decoder_of() { hmmdec_close(d); }
};

TEST(HmmdecOps, DecodersMatchThePlainForwardPassOnRandomAndEdgeModels) {
    const uint32_t seed = test_seed();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (DECODER_TEST_SEED overrides)");
    std::mt19937 rng(seed + 4);
    for (int trial = 0; trial < 300; trial++) {
        const bool edges = trial % 3 != 0;
        const uint32_t dim = 1 + rng() % 17;  // odd and even dimensions
        const plain_model target = random_model(rng, 1 + rng() % 12, dim, trial % 2 == 1, edges);
        const plain_model background = random_model(rng, 1 + rng() % 12, dim, trial % 4 == 0, edges);

        // A window of T frames inside a longer ring (wrapping past its end), rows wider than D.
        const uint32_t T = 1 + rng() % 50, ring_len = T + rng() % 4, stride = dim + rng() % 3;
        const uint32_t first = rng() % ring_len;
        std::vector<int16_t> ring(ring_len * stride, 777);
        std::vector<std::vector<int16_t>> frames(T, std::vector<int16_t>(dim));
        std::vector<int32_t> centre(dim), spread(dim);
        for (uint32_t i = 0; i < dim; i++) {
            centre[i] = (int32_t)(rng() % 20001) - 10000;
            spread[i] = rng() % 5 == 0 ? 0 : (int32_t)(rng() % 4000);  // some columns constant
        }
        for (uint32_t t = 0; t < T; t++) {
            for (uint32_t i = 0; i < dim; i++) {
                int32_t v = centre[i] + (spread[i] ? (int32_t)(rng() % (2 * spread[i] + 1)) - spread[i] : 0);
                if (edges && rng() % 16 == 0) v = value16(rng);
                frames[t][i] = (int16_t)std::clamp(v, -32768, 32767);
                ring[((first + t) % ring_len) * stride + i] = frames[t][i];
            }
        }
        const uint32_t end = (first + T) % ring_len;

        decoder_of a(target), b(background);
        ASSERT_NE(a.d, nullptr);
        ASSERT_NE(b.d, nullptr);
        const int32_t want_a = plain_score(target, frames), want_b = plain_score(background, frames);
        SCOPED_TRACE("trial " + std::to_string(trial) + ": D " + std::to_string(dim) + ", T " + std::to_string(T));
        ASSERT_EQ(hmmdec_evaluate_frames(a.d, ring.data(), stride, first, end, ring_len, 1), want_a);
        ASSERT_EQ(hmmdec_evaluate_frames(b.d, ring.data(), stride, first, end, ring_len, 1), want_b);

        // The pair shares the window statistics and whitened frames, and leaves both
        // records as their own calls did.
        std::vector<int32_t> mean_b(b.d->norm_mean, b.d->norm_mean + dim);
        std::vector<uint32_t> scale_b(b.d->norm_scale, b.d->norm_scale + dim);
        std::vector<int16_t> whitened_b(b.d->whitened, b.d->whitened + dim);
        memset(b.d->norm_mean, 0x55, dim * sizeof(int32_t));
        int32_t got_a = 0, got_b = 0;
        hmmdec_evaluate_pair(a.d, b.d, ring.data(), stride, first, end, ring_len, &got_a, &got_b);
        ASSERT_EQ(got_a, want_a);
        ASSERT_EQ(got_b, want_b);
        ASSERT_EQ(std::vector<int32_t>(b.d->norm_mean, b.d->norm_mean + dim), mean_b);
        ASSERT_EQ(std::vector<uint32_t>(b.d->norm_scale, b.d->norm_scale + dim), scale_b);
        ASSERT_EQ(std::vector<int16_t>(b.d->whitened, b.d->whitened + dim), whitened_b);
    }
}

TEST(HmmdecOps, PairOfDifferentDimensionsOrOutsideTheRingScoresEachAlone) {
    std::mt19937 rng(test_seed() + 5);
    const plain_model m3 = random_model(rng, 3, 3, false, false), m4 = random_model(rng, 4, 4, false, false);
    decoder_of a(m3), b(m4);
    std::vector<int16_t> ring(10 * 4);
    for (int16_t &v : ring) v = (int16_t)(rng() % 2000);
    std::vector<std::vector<int16_t>> f3(10, std::vector<int16_t>(3)), f4(10, std::vector<int16_t>(4));
    for (uint32_t t = 0; t < 10; t++) {
        for (uint32_t i = 0; i < 4; i++) {
            if (i < 3) f3[t][i] = ring[t * 4 + i];
            f4[t][i] = ring[t * 4 + i];
        }
    }
    int32_t sa = 0, sb = 0;
    hmmdec_evaluate_pair(a.d, b.d, ring.data(), 4, 0, 0, 10, &sa, &sb);
    EXPECT_EQ(sa, plain_score(m3, f3));
    EXPECT_EQ(sb, plain_score(m4, f4));
    hmmdec_evaluate_pair(a.d, b.d, ring.data(), 4, 10, 0, 10, &sa, &sb);  // first outside the ring
    EXPECT_EQ(sa, INT32_MAX);
    EXPECT_EQ(sb, INT32_MAX);
    hmmdec_evaluate_pair(a.d, nullptr, ring.data(), 4, 0, 0, 10, &sa, &sb);
    EXPECT_EQ(sa, plain_score(m3, f3));
    EXPECT_EQ(sb, INT32_MAX);
}

}  // namespace
