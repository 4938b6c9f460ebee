// HMM decoder: see hmmdec.h for the record and the formats.
//
// Scaling and overflow. Frames are signed 16-bit projected features. The window
// mean is kept in units of 1/1024 (S1 * 1024 / T), the scale as 2^28 / sigma, so
// a whitened value ((x * 1024 - mean) * scale) >> 26 is (x - mean) / sigma in
// units of 1/4096; values beyond +-8 sigma wrap to 16 bits. A mixture's distance
// is the 64-bit sum of (precision * (x - mean))^2, each term formed in 32 bits;
// its upper 32 bits are subtracted from the mixture constant (16.16 nats), so a
// precision of 2^23.5 / sigma gives the Gaussian term 1/2 ((x - mu) / sigma)^2.
// Log values add with saturation at the 32-bit limits; the log-add adds a table
// entry (at most 44410) with a plain 32-bit addition.
//
// Cost. Every frame re-scores the whole window, T * n^2 log-adds and T * n * m * D
// multiply-adds per decoder; the inner loops are the primitives of hmmdec_ops.h (one
// QADD per saturating sum on ARM, one unsigned compare per log-add, two dimensions per
// SMLAxy pair, one block per state of a single-mixture decoder). precision * (-mean)
// is formed once at load (the states' terms), as the 32-bit product the distance adds
// to precision * x. A model's two decoders share the
// window statistics and each whitened frame (hmmdec_evaluate_pair).
#include "dsp/hmmdec.h"

#include <stdlib.h>
#include <string.h>

#include "dsp/hmmdec_ops.h"
#include "dsp/zu_fixed.h"
#include "dsp/zu_math.h"
#include "src/zu_bytes.h"

namespace {

// ---- Compile-time generation of the log-add table (double, never run on the target) ----

// e^-x for x >= 0: e^-(x / 2^k) by its series, squared k times.
constexpr double ce_exp_neg(double x) {
    int halvings = 0;
    while (x > 0.5) {
        x *= 0.5;
        halvings++;
    }
    double term = 1.0;
    double sum = 1.0;
    for (int k = 1; k < 30; k++) {
        term *= -x / k;
        sum += term;
    }
    for (int i = 0; i < halvings; i++) sum *= sum;
    return sum;
}

struct logadd_gen {
    int32_t v[192];
};

// Entry i: round(65536 ln(1 + e^-((i + 0.5) / 16))), the correction log(e^a + e^b) - a
// for a difference a - b of i / 16 to (i + 1) / 16 nats (the table index is the
// difference in 16.16 shifted right by 12).
constexpr logadd_gen make_logadd() {
    logadd_gen t{};
    for (int i = 0; i < 192; i++) {
        const double nats = zu_fixed::ce_ln_1_2(1.0 + ce_exp_neg((i + 0.5) / 16.0));
        t.v[i] = static_cast<int32_t>(65536.0 * nats + 0.5);
    }
    return t;
}

constexpr logadd_gen kLogadd = make_logadd();

// The table and a trailing 0, for the log-add's clamped index.
struct logadd_padded {
    int32_t v[193];
};
constexpr logadd_padded make_logadd_padded() {
    logadd_padded t{};
    for (int i = 0; i < 192; i++) t.v[i] = kLogadd.v[i];
    return t;
}
constexpr logadd_padded kLogaddPadded = make_logadd_padded();
static_assert(kLogaddPadded.v[191] == 0 && kLogaddPadded.v[192] == 0);
static_assert(kLogadd.v[0] == 44410 && kLogadd.v[1] == 42426 && kLogadd.v[2] == 40506);
static_assert(kLogadd.v[188] == 1 && kLogadd.v[189] == 0 && kLogadd.v[191] == 0);

constexpr int32_t kLogZero = INT32_MIN;  // log 0 in 16.16 nats

// No decoder of a real model comes near this; a section asking for more (a sparse
// table of many states, say) is treated as a failed allocation. It also keeps
// every size below 2^32, so the 64-bit size arithmetic fits size_t on 32-bit ARM.
constexpr uint64_t kMaxDecoderBytes = 64u << 20;

// Decoder section header: M (4), 2 unread bytes, format (1), n (2).
constexpr uint32_t kSectionHeader = 9;
constexpr uint8_t kDense = 0;
constexpr uint8_t kSparse = 1;

// ---- 16.16 log-domain arithmetic ----

int32_t sat32(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return (int32_t)v;
}

uint32_t round_up_even(uint32_t v) { return v + (v & 1u); }
uint64_t round_up4(uint64_t v) { return (v + 3u) & ~(uint64_t)3u; }
uint64_t round_up8(uint64_t v) { return (v + 7u) & ~(uint64_t)7u; }

// ---- Section layout ----

// What a walk over a checked section found.
struct section_layout {
    uint8_t format;
    uint32_t n;               // states
    uint32_t nnz;             // sparse: entries given
    uint32_t max_mixtures;    // largest m
    uint64_t state_bytes;     // per-state tables in the decoder allocation
    uint64_t term_bytes;      // the states' mixture terms, after all per-state tables
    bool single_mixture;      // every state has one mixture
    uint32_t first_state;     // offset of the first state record in the section
};

// Checks the section's header, transitions and state records against its M + 4
// bytes (and M + 4 against available) before anything is read from them.
int32_t walk_section(const uint8_t *h, uint32_t available, uint32_t dim, section_layout *out) {
    *out = section_layout{};
    const uint64_t section_len = (uint64_t)rd_u32(h) + 4;  // M + 4
    if (section_len > available) return HMMDEC_SECTION_TOO_LONG;
    if (section_len < kSectionHeader) return HMMDEC_SECTION_MALFORMED;
    out->format = h[6];
    out->n = rd_u16(h + 7);
    out->nnz = 0;
    if (out->format != kDense && out->format != kSparse) return HMMDEC_SECTION_FORMAT;
    const uint32_t n = out->n;
    if (n == 0) return HMMDEC_SECTION_MALFORMED;

    uint64_t at = kSectionHeader;
    if (out->format == kDense) {
        at += (uint64_t)(n + 2) * n * 4;
        if (at > section_len) return HMMDEC_SECTION_MALFORMED;
    } else {
        const uint64_t row_ptr_bytes = (uint64_t)(n + 3) * 2;
        if (at + row_ptr_bytes > section_len) return HMMDEC_SECTION_MALFORMED;
        uint32_t previous = 0;
        for (uint32_t k = 0; k < n + 3; k++) {
            const uint32_t ptr = rd_u16(h + at + 2 * k);
            if (ptr < previous) return HMMDEC_SECTION_MALFORMED;
            previous = ptr;
        }
        out->nnz = previous;  // row_ptr[n + 2]
        const uint64_t cols_at = at + row_ptr_bytes;
        at = cols_at + (uint64_t)out->nnz * 6;  // columns (2) and values (4)
        if (at > section_len) return HMMDEC_SECTION_MALFORMED;
        for (uint32_t e = 0; e < out->nnz; e++) {
            if (rd_u16(h + cols_at + 2 * e) >= n) return HMMDEC_SECTION_MALFORMED;
        }
    }

    out->first_state = (uint32_t)at;
    out->max_mixtures = 0;
    out->state_bytes = 0;
    out->term_bytes = 0;
    out->single_mixture = dim != 0;
    const uint64_t padded_row_bytes = (uint64_t)round_up_even(dim) * 2;
    for (uint32_t j = 0; j < n; j++) {
        if (at + 2 > section_len) return HMMDEC_SECTION_MALFORMED;
        const uint32_t m = rd_u16(h + at);
        if (m == 0) return HMMDEC_SECTION_MALFORMED;
        at += 2 + (uint64_t)m * 4 + (uint64_t)m * dim * 4;
        if (at > section_len) return HMMDEC_SECTION_MALFORMED;
        out->state_bytes += (uint64_t)m * 4 + 2 * (uint64_t)m * padded_row_bytes;
        // per mixture a constant and 12 bytes per two dimensions (three 16-bit rows)
        out->term_bytes += (uint64_t)m * 4 + 3 * (uint64_t)m * padded_row_bytes;
        if (m != 1) out->single_mixture = false;
        if (m > out->max_mixtures) out->max_mixtures = m;
    }
    return HMMDEC_SECTION_OK;
}

// Offsets inside the decoder allocation: header, state records, then 4-byte
// aligned transitions, alpha rows, norm_scale, norm_mean, whitened, and from the
// next 8-byte boundary each state's neg_means, precisions and constants, then the
// mixture terms of all states.
struct decoder_layout {
    uint64_t states_at;
    uint64_t transitions_at;
    uint64_t alpha_at;
    uint64_t norm_scale_at;
    uint64_t norm_mean_at;
    uint64_t whitened_at;
    uint64_t tables_at;
    uint64_t terms_at;
    uint64_t total;
};

decoder_layout lay_out(uint32_t n, uint32_t dim, uint64_t state_bytes, uint64_t term_bytes) {
    decoder_layout l;
    l.states_at = round_up8(sizeof(hmmdec));
    l.transitions_at = round_up4(l.states_at + (uint64_t)n * sizeof(hmm_state));
    l.alpha_at = l.transitions_at + (uint64_t)(n + 2) * n * 4;
    l.norm_scale_at = l.alpha_at + (uint64_t)2 * n * 4;
    l.norm_mean_at = l.norm_scale_at + (uint64_t)dim * 4;
    l.whitened_at = l.norm_mean_at + (uint64_t)dim * 4;
    // whitened holds D rounded up to even entries: the padding entry of an odd D
    // stays 0 and meets a zero precision.
    l.tables_at = round_up8(l.whitened_at + round_up4((uint64_t)dim * 2));
    l.terms_at = l.tables_at + state_bytes;
    l.total = l.terms_at + term_bytes;
    return l;
}

// Bytes of the decoder allocation for a section, or -1 when the section fails
// its check. Fills params->state_count once n is read and params->max_mixtures
// when the whole section checks out.
int64_t compute_state_size(const uint8_t *section, uint32_t available, uint32_t dim, hmmdec_params *params,
                           section_layout *walk) {
    if ((uint64_t)rd_u32(section) + 4 > available) return -1;
    const int32_t check = walk_section(section, available, dim, walk);
    if (walk->n != 0) params->state_count = walk->n;
    if (check != HMMDEC_SECTION_OK) return -1;
    params->max_mixtures = walk->max_mixtures;
    return (int64_t)lay_out(walk->n, dim, walk->state_bytes, walk->term_bytes).total;
}

// ---- Scoring ----

constexpr const int32_t *kLogaddTable = kLogaddPadded.v;

// out[i] = (x[i] - mean) / sigma in units of 1/4096, low 16 bits. x * 1024 and the
// mean both lie within +-2^25 (the mean is a rounded average of such values), so the
// centred value fits 32 bits; the product with the scale is taken to 64 bits.
void whiten_frame(int16_t *out, const int16_t *x, const int32_t *norm_mean, const uint32_t *norm_scale,
                  uint32_t dim) {
    for (uint32_t i = 0; i < dim; i++) {
        const int32_t centred = (int32_t)x[i] * 1024 - norm_mean[i];  // 1/1024 feature units
        const int64_t scaled = (int64_t)centred * (int64_t)norm_scale[i] + ((int64_t)1 << 25);
        out[i] = (int16_t)(scaled >> 26);
    }
}

// Log-likelihood (16.16 nats) of the state's mixture for the whitened frame:
// mixture 0 log-added with mixtures 1 .. m - 1 in order.
inline int32_t calc_frame_log_prob(const hmm_state *s, const int16_t *whitened) {
    const uint32_t pairs = s->row_stride / 2;
    const int32_t *terms = s->terms;
    int32_t r = hmm_mixture_score(terms[0], hmm_distance(hmm_terms_pairs(terms), whitened, pairs));
    for (uint32_t k = 1; k < s->mixture_count; k++) {
        terms = hmm_next_terms(terms, pairs);
        const uint64_t distance = hmm_distance(hmm_terms_pairs(terms), whitened, pairs);
        r = hmm_logadd(r, hmm_mixture_score(terms[0], distance), kLogaddTable);
    }
    return r;
}

// Sums of x and x^2 over rows [from, to) of column 0 of `column` (a ring column).
void add_column(const int16_t *column, uint32_t ring_stride, uint32_t from, uint32_t to, int64_t *s1, int64_t *s2) {
    int64_t sum = *s1;
    int64_t squares = *s2;  // x^2 <= 2^30: the 64-bit sum of the rule, wrapping alike
    for (uint32_t row = from; row < to; row++) {
        const int32_t x = column[(size_t)row * ring_stride];
        sum += x;
        squares += (int64_t)x * x;
    }
    *s1 = sum;
    *s2 = squares;
}

// Mean (1/1024 units) and scale (2^28 / sigma) of each dimension over the window,
// which covers rows [first, end) or, wrapping, [first, ring_len) and [0, end).
void normalise_window(hmmdec *d, const int16_t *ring, uint32_t ring_stride, uint32_t first, uint32_t end,
                      uint32_t ring_len, uint32_t dim) {
    const uint32_t frames = end > first ? end - first : ring_len - first + end;
    for (uint32_t i = 0; i < dim; i++) {
        int64_t s1 = 0;  // sum of x
        int64_t s2 = 0;  // sum of x^2
        if (end > first) {
            add_column(ring + i, ring_stride, first, end, &s1, &s2);
        } else {
            add_column(ring + i, ring_stride, first, ring_len, &s1, &s2);
            add_column(ring + i, ring_stride, 0, end, &s1, &s2);
        }
        // (S1 * 1024 + T/2) / T truncating; in 32 bits when it fits (the same quotient
        // without the target's 64-bit division routine).
        const int64_t numerator = s1 * 1024 + frames / 2;
        if (numerator >= INT32_MIN && numerator <= INT32_MAX && frames <= (uint32_t)INT32_MAX) {
            d->norm_mean[i] = (int32_t)numerator / (int32_t)frames;
        } else {
            d->norm_mean[i] = (int32_t)(numerator / (int64_t)frames);
        }
        // T * S2 - S1^2 = T^2 sigma^2 >= 0; unsigned so an absurd window wraps instead of overflowing.
        const uint64_t variance_t2 = (uint64_t)frames * (uint64_t)s2 - (uint64_t)s1 * (uint64_t)s1;
        d->norm_scale[i] = n_rsqrt(frames, variance_t2);
    }
}

// Forward variables after the first frame: initial log value plus emission.
void forward_first(const hmmdec *d, const int16_t *whitened, int32_t *alpha) {
    const uint32_t n = d->state_count;
    for (uint32_t j = 0; j < n; j++) {
        alpha[j] = hmm_sat_add(calc_frame_log_prob(&d->states[j], whitened), d->transitions[j]);
    }
}

// Forward variables of the next frame from those of the previous one.
void forward_next(const hmmdec *d, const int16_t *whitened, const int32_t *prev, int32_t *cur) {
    const uint32_t n = d->state_count;
    const int32_t *into_j = d->transitions + n;  // row 1 + j, column i: from state i
    if (d->single_mixture) {
        hmm_forward_single(prev, into_j, d->states[0].terms, whitened, n, d->states[0].row_stride / 2, cur,
                           kLogaddTable);
        return;
    }
    hmm_logadd_rows(prev, into_j, n, n, cur, kLogaddTable);
    for (uint32_t j = 0; j < n; j++) cur[j] = hmm_sat_add(cur[j], calc_frame_log_prob(&d->states[j], whitened));
}

// The average negative log-likelihood per frame from the last forward variables.
int32_t forward_end(const hmmdec *d, const int32_t *alpha, uint32_t frames) {
    const uint32_t n = d->state_count;
    const int32_t r = hmm_logadd_row(alpha, d->transitions + (size_t)(n + 1) * n, n, kLogaddTable);  // log P
    const int32_t neg_r = (int32_t)(0u - (uint32_t)r);  // 32-bit negation: -(-2^31) stays -2^31
    return sat32((int64_t)neg_r + frames / 2) / (int32_t)frames;
}

// A window inside the ring; end = ring_len is taken as 0 by the caller.
bool window_ok(const int16_t *ring, uint32_t first, uint32_t end, uint32_t ring_len) {
    return ring && ring_len != 0 && first < ring_len && end <= ring_len;
}

// The forward pass of `count` decoders (1 or 2, the same D) over the window, each frame
// whitened once with the first decoder's window statistics into its whitened row;
// scores[c] is decoder c's score. Each decoder's alpha rows alternate as frames pass.
void forward_window(hmmdec *const *decoders, uint32_t count, const int16_t *ring, uint32_t ring_stride,
                    uint32_t first, uint32_t end, uint32_t ring_len, int32_t *scores) {
    hmmdec *stats = decoders[0];
    const uint32_t dim = stats->states[0].dim;
    int16_t *whitened = stats->whitened;
    whiten_frame(whitened, ring + (size_t)first * ring_stride, stats->norm_mean, stats->norm_scale, dim);
    for (uint32_t c = 0; c < count; c++) forward_first(decoders[c], whitened, decoders[c]->alpha);
    uint32_t frames = 1;
    for (uint32_t row = first + 1 == ring_len ? 0 : first + 1; row != end; row = row + 1 == ring_len ? 0 : row + 1) {
        whiten_frame(whitened, ring + (size_t)row * ring_stride, stats->norm_mean, stats->norm_scale, dim);
        const uint32_t from_row = (frames - 1) & 1u;  // alpha row of the previous frame
        for (uint32_t c = 0; c < count; c++) {
            hmmdec *d = decoders[c];
            const uint32_t n = d->state_count;
            forward_next(d, whitened, d->alpha + from_row * n, d->alpha + (from_row ^ 1u) * n);
        }
        frames++;
    }
    const uint32_t last_row = (frames - 1) & 1u;
    for (uint32_t c = 0; c < count; c++) {
        scores[c] = forward_end(decoders[c], decoders[c]->alpha + last_row * decoders[c]->state_count, frames);
    }
}

}  // namespace

const int32_t (&hmmdec_logadd_table)[192] = kLogadd.v;
const int32_t (&hmmdec_logadd_padded)[193] = kLogaddPadded.v;

int32_t hmmdec_check_section(const uint8_t *section, uint32_t available, uint32_t dim) {
    if (!section || available < 4) return HMMDEC_SECTION_TOO_LONG;
    section_layout walk;
    return walk_section(section, available, dim, &walk);
}

hmmdec *hmmdec_init(const uint8_t *section, uint32_t available, uint32_t dim, hmmdec_params *params) {
    if (!params || !section || available < 4) return nullptr;
    section_layout walk;
    const int64_t size = compute_state_size(section, available, dim, params, &walk);
    if (size < 0 || (uint64_t)size > kMaxDecoderBytes) return nullptr;
    uint8_t *base = (uint8_t *)calloc(1, (size_t)size);
    if (!base) return nullptr;

    const uint32_t n = walk.n;
    const decoder_layout l = lay_out(n, dim, walk.state_bytes, walk.term_bytes);
    hmmdec *d = (hmmdec *)base;
    d->states = (hmm_state *)(base + l.states_at);
    d->state_count = n;
    d->row_stride = n;
    d->transitions = (int32_t *)(base + l.transitions_at);
    d->alpha = (int32_t *)(base + l.alpha_at);
    d->norm_scale = (uint32_t *)(base + l.norm_scale_at);
    d->norm_mean = (int32_t *)(base + l.norm_mean_at);
    d->whitened = (int16_t *)(base + l.whitened_at);
    d->single_mixture = walk.single_mixture ? 1 : 0;

    // Transitions: (n + 2) rows of n values.
    const uint8_t *p = section + kSectionHeader;
    const size_t cells = (size_t)(n + 2) * n;
    if (walk.format == kDense) {
        for (size_t c = 0; c < cells; c++) d->transitions[c] = rd_i32(p + 4 * c);
    } else {
        for (size_t c = 0; c < cells; c++) d->transitions[c] = kLogZero;
        const uint8_t *row_ptr = p;
        const uint8_t *cols = row_ptr + (size_t)(n + 3) * 2;
        const uint8_t *vals = cols + (size_t)walk.nnz * 2;
        for (uint32_t k = 0; k < n + 2; k++) {
            const uint32_t from = rd_u16(row_ptr + 2 * k);
            const uint32_t to = rd_u16(row_ptr + 2 * (k + 1));
            for (uint32_t e = from; e < to; e++) {
                d->transitions[(size_t)k * n + rd_u16(cols + 2 * e)] = rd_i32(vals + 4 * e);
            }
        }
    }

    // States: m, m constants, m x D means (stored negated), m x D precisions.
    const uint32_t stride = round_up_even(dim);
    uint8_t *tables = base + l.tables_at;
    int32_t *terms = (int32_t *)(base + l.terms_at);
    p = section + walk.first_state;
    for (uint32_t j = 0; j < n; j++) {
        hmm_state *s = &d->states[j];
        const uint32_t m = rd_u16(p);
        p += 2;
        s->mixture_count = m;
        s->dim = dim;
        s->row_stride = stride;
        s->neg_means = (int16_t *)tables;
        tables += (size_t)m * stride * 2;
        s->precisions = (int16_t *)tables;
        tables += (size_t)m * stride * 2;
        s->constants = (int32_t *)tables;
        tables += (size_t)m * 4;
        for (uint32_t k = 0; k < m; k++, p += 4) s->constants[k] = rd_i32(p);
        for (uint32_t k = 0; k < m; k++) {
            for (uint32_t i = 0; i < dim; i++, p += 2) {
                // -(-32768) does not fit 16 bits; it wraps to -32768 like the target's negation.
                s->neg_means[(size_t)k * stride + i] = (int16_t)(uint16_t)(0u - rd_u16(p));
            }
        }
        for (uint32_t k = 0; k < m; k++) {
            for (uint32_t i = 0; i < dim; i++, p += 2) s->precisions[(size_t)k * stride + i] = rd_i16(p);
        }
        // Terms: the constant, then per two dimensions the precisions and precision *
        // neg_mean (a 16 x 16-bit product, exact in 32 bits; padding 0).
        s->terms = terms;
        for (uint32_t k = 0; k < m; k++) {
            terms[0] = s->constants[k];
            hmm_dim_pair *pairs = (hmm_dim_pair *)(terms + 1);
            for (uint32_t i = 0; i < stride; i++) {
                const size_t c = (size_t)k * stride + i;
                pairs[i / 2].precision[i % 2] = s->precisions[c];
                pairs[i / 2].scaled_mean[i % 2] = (int32_t)s->precisions[c] * s->neg_means[c];
            }
            terms = (int32_t *)hmm_next_terms(terms, stride / 2);
        }
    }
    return d;
}

int32_t hmmdec_close(hmmdec *decoder) {
    if (!decoder) return -1;
    free(decoder);
    return 0;
}

int32_t hmmdec_evaluate_frames(hmmdec *decoder, const int16_t *ring, uint32_t ring_stride, uint32_t first,
                               uint32_t end, uint32_t ring_len, int32_t renormalise) {
    // A window outside the ring has no score (the walk from first would never meet end).
    // end = ring_len ends the window at the ring's last row, the same as end = 0.
    if (!decoder || !window_ok(ring, first, end, ring_len)) return INT32_MAX;
    if (end == ring_len) end = 0;
    if (renormalise) normalise_window(decoder, ring, ring_stride, first, end, ring_len, decoder->states[0].dim);
    int32_t score;
    forward_window(&decoder, 1, ring, ring_stride, first, end, ring_len, &score);
    return score;
}

void hmmdec_evaluate_pair(hmmdec *target, hmmdec *background, const int16_t *ring, uint32_t ring_stride,
                          uint32_t first, uint32_t end, uint32_t ring_len, int32_t *target_score,
                          int32_t *background_score) {
    if (!target || !background || !window_ok(ring, first, end, ring_len) ||
        target->states[0].dim != background->states[0].dim) {
        *target_score = hmmdec_evaluate_frames(target, ring, ring_stride, first, end, ring_len, 1);
        *background_score = hmmdec_evaluate_frames(background, ring, ring_stride, first, end, ring_len, 1);
        return;
    }
    if (end == ring_len) end = 0;
    const uint32_t dim = target->states[0].dim;
    normalise_window(target, ring, ring_stride, first, end, ring_len, dim);
    hmmdec *const pair[2] = {target, background};
    int32_t scores[2];
    forward_window(pair, 2, ring, ring_stride, first, end, ring_len, scores);
    // The background keeps the statistics and last whitened frame of its own call.
    memcpy(background->norm_mean, target->norm_mean, (size_t)dim * sizeof(int32_t));
    memcpy(background->norm_scale, target->norm_scale, (size_t)dim * sizeof(uint32_t));
    memcpy(background->whitened, target->whitened, (size_t)dim * sizeof(int16_t));
    *target_score = scores[0];
    *background_score = scores[1];
}

uint64_t hmmdec_calculate_load(const hmmdec_params *params) {
    if (!params) return 0;
    const uint32_t q = params->ring_frames * params->max_mixtures * 350000u / 62u;  // wraps at 2^32
    if (q == 0) return 0;
    return 160000u / (uint64_t)q;
}

uint32_t hmmdec_cpu_load(const uint8_t *section, uint32_t available, uint32_t dim, hmmdec_params *params) {
    if (!section || !params) return (uint32_t)-1;
    if (available >= 4) {
        section_layout walk;
        (void)compute_state_size(section, available, dim, params, &walk);
    }
    return (uint32_t)hmmdec_calculate_load(params);
}
