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
#include "dsp/hmmdec.h"

#include <stdlib.h>
#include <string.h>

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

// ln(1 + y) for 0 <= y <= 1 as 2 atanh(z), z = y / (2 + y) <= 1/3.
constexpr double ce_ln_1p(double y) {
    const double z = y / (2.0 + y);
    const double z2 = z * z;
    double term = z;
    double sum = 0.0;
    for (int k = 1; k < 64; k += 2) {
        sum += term / k;
        term *= z2;
    }
    return 2.0 * sum;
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
        const double nats = ce_ln_1p(ce_exp_neg((i + 0.5) / 16.0));
        t.v[i] = static_cast<int32_t>(65536.0 * nats + 0.5);
    }
    return t;
}

constexpr logadd_gen kLogadd = make_logadd();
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

// log(e^r + e^s): the larger value plus the table correction for their difference;
// a difference of 192 * 4096 or more (or one beyond 32 bits) leaves the larger one.
int32_t logadd(int32_t r, int32_t s) {
    const int32_t a = r > s ? r : s;
    const int32_t b = r > s ? s : r;
    const int64_t delta = (int64_t)a - (int64_t)b;  // >= 0
    if (delta > INT32_MAX || (delta >> 12) > 191) return a;
    return (int32_t)((uint32_t)a + (uint32_t)kLogadd.v[delta >> 12]);  // plain 32-bit add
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
    const uint64_t padded_row_bytes = (uint64_t)round_up_even(dim) * 2;
    for (uint32_t j = 0; j < n; j++) {
        if (at + 2 > section_len) return HMMDEC_SECTION_MALFORMED;
        const uint32_t m = rd_u16(h + at);
        if (m == 0) return HMMDEC_SECTION_MALFORMED;
        at += 2 + (uint64_t)m * 4 + (uint64_t)m * dim * 4;
        if (at > section_len) return HMMDEC_SECTION_MALFORMED;
        out->state_bytes += (uint64_t)m * 4 + 2 * (uint64_t)m * padded_row_bytes;
        if (m > out->max_mixtures) out->max_mixtures = m;
    }
    return HMMDEC_SECTION_OK;
}

// Offsets inside the decoder allocation: header, state records, then 4-byte
// aligned transitions, alpha rows, norm_scale, norm_mean, whitened, and from the
// next 8-byte boundary each state's neg_means, precisions and constants.
struct decoder_layout {
    uint64_t states_at;
    uint64_t transitions_at;
    uint64_t alpha_at;
    uint64_t norm_scale_at;
    uint64_t norm_mean_at;
    uint64_t whitened_at;
    uint64_t tables_at;
    uint64_t total;
};

decoder_layout lay_out(uint32_t n, uint32_t dim, uint64_t state_bytes) {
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
    l.total = l.tables_at + state_bytes;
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
    return (int64_t)lay_out(walk->n, dim, walk->state_bytes).total;
}

// ---- Scoring ----

// out[i] = (x[i] - mean) / sigma in units of 1/4096, low 16 bits.
void whiten_frame(int16_t *out, const int16_t *x, const int32_t *norm_mean, const uint32_t *norm_scale,
                  uint32_t dim) {
    for (uint32_t i = 0; i < dim; i++) {
        const int64_t centred = (int64_t)x[i] * 1024 - norm_mean[i];  // 1/1024 feature units
        const int64_t scaled = centred * (int64_t)norm_scale[i] + ((int64_t)1 << 25);
        out[i] = (int16_t)(scaled >> 26);
    }
}

// Score of one mixture: constant - (upper 32 bits of the distance), with the
// borrow of an unsigned constant below the distance turned into log 0.
int32_t mixture_score(const hmm_state *s, uint32_t k, const int16_t *whitened) {
    const int16_t *neg_mean = s->neg_means + (size_t)k * s->row_stride;
    const int16_t *precision = s->precisions + (size_t)k * s->row_stride;
    uint64_t distance = 0;  // 64-bit sum of squares, wrapping like the target's accumulator
    for (uint32_t i = 0; i < s->row_stride; i++) {
        // precision * x + precision * neg_mean formed in 32 bits (wrapping).
        const uint32_t px = (uint32_t)((int32_t)precision[i] * whitened[i]);
        const uint32_t pm = (uint32_t)((int32_t)precision[i] * neg_mean[i]);
        const int32_t term = (int32_t)(px + pm);
        distance += (uint64_t)((int64_t)term * term);
    }
    const uint32_t hi = (uint32_t)(distance >> 32);
    const uint32_t constant = (uint32_t)s->constants[k];
    const int32_t score = (int32_t)(constant - hi);
    if (constant < hi && score >= 0) return kLogZero;
    return score;
}

// Log-likelihood (16.16 nats) of the state's mixture for the whitened frame:
// mixture 0 log-added with mixtures 1 .. m - 1 in order.
int32_t calc_frame_log_prob(const hmm_state *s, const int16_t *whitened) {
    int32_t r = mixture_score(s, 0, whitened);
    for (uint32_t k = 1; k < s->mixture_count; k++) r = logadd(r, mixture_score(s, k, whitened));
    return r;
}

// Mean (1/1024 units) and scale (2^28 / sigma) of each dimension over the window.
void normalise_window(hmmdec *d, const int16_t *ring, uint32_t ring_stride, uint32_t first, uint32_t end,
                      uint32_t ring_len, uint32_t dim) {
    for (uint32_t i = 0; i < dim; i++) {
        int64_t s1 = 0;   // sum of x
        uint64_t s2 = 0;  // sum of x^2
        uint32_t frames = 0;
        uint32_t row = first;
        do {
            const int32_t x = ring[(size_t)row * ring_stride + i];
            s1 += x;
            s2 += (uint64_t)(x * x);
            frames++;
            row = row + 1 == ring_len ? 0 : row + 1;
        } while (row != end);
        d->norm_mean[i] = (int32_t)((s1 * 1024 + frames / 2) / (int64_t)frames);
        // T * S2 - S1^2 = T^2 sigma^2 >= 0; unsigned so an absurd window wraps instead of overflowing.
        const uint64_t variance_t2 = (uint64_t)frames * s2 - (uint64_t)s1 * (uint64_t)s1;
        d->norm_scale[i] = n_rsqrt(frames, variance_t2);
    }
}

}  // namespace

const int32_t (&hmmdec_logadd_table)[192] = kLogadd.v;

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
    const decoder_layout l = lay_out(n, dim, walk.state_bytes);
    hmmdec *d = (hmmdec *)base;
    d->states = (hmm_state *)(base + l.states_at);
    d->state_count = n;
    d->row_stride = n;
    d->transitions = (int32_t *)(base + l.transitions_at);
    d->alpha = (int32_t *)(base + l.alpha_at);
    d->norm_scale = (uint32_t *)(base + l.norm_scale_at);
    d->norm_mean = (int32_t *)(base + l.norm_mean_at);
    d->whitened = (int16_t *)(base + l.whitened_at);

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
    if (!decoder || !ring || ring_len == 0 || first >= ring_len || end > ring_len) return INT32_MAX;
    if (end == ring_len) end = 0;
    const uint32_t n = decoder->state_count;
    const uint32_t dim = decoder->states[0].dim;
    if (renormalise) normalise_window(decoder, ring, ring_stride, first, end, ring_len, dim);

    const int32_t *tr = decoder->transitions;
    int32_t *prev = decoder->alpha;
    int32_t *cur = decoder->alpha + n;

    // First frame: initial log value plus emission.
    whiten_frame(decoder->whitened, ring + (size_t)first * ring_stride, decoder->norm_mean, decoder->norm_scale,
                 dim);
    for (uint32_t j = 0; j < n; j++) {
        prev[j] = sat32((int64_t)calc_frame_log_prob(&decoder->states[j], decoder->whitened) + tr[j]);
    }
    uint32_t frames = 1;

    for (uint32_t row = first + 1 == ring_len ? 0 : first + 1; row != end; row = row + 1 == ring_len ? 0 : row + 1) {
        whiten_frame(decoder->whitened, ring + (size_t)row * ring_stride, decoder->norm_mean, decoder->norm_scale,
                     dim);
        for (uint32_t j = 0; j < n; j++) {
            const int32_t *into_j = tr + (size_t)(1 + j) * n;  // column i: from state i
            int32_t r = sat32((int64_t)prev[0] + into_j[0]);
            for (uint32_t i = 1; i < n; i++) r = logadd(r, sat32((int64_t)prev[i] + into_j[i]));
            cur[j] = sat32((int64_t)r + calc_frame_log_prob(&decoder->states[j], decoder->whitened));
        }
        int32_t *swap = prev;
        prev = cur;
        cur = swap;
        frames++;
    }

    // Exit: log P of the window.
    const int32_t *exit_row = tr + (size_t)(n + 1) * n;
    int32_t r = sat32((int64_t)prev[0] + exit_row[0]);
    for (uint32_t i = 1; i < n; i++) r = logadd(r, sat32((int64_t)prev[i] + exit_row[i]));

    const int32_t neg_r = (int32_t)(0u - (uint32_t)r);  // 32-bit negation: -(-2^31) stays -2^31
    return sat32((int64_t)neg_r + frames / 2) / (int32_t)frames;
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
