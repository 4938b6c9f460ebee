// Arithmetic primitives of the HMM decoder's inner loops, each with one portable body
// and, where the target has a shorter instruction sequence, an ARM body (ARMv5TE DSP
// instructions: QADD, SMLAxy, SMLAL). Every body computes the same bits as the plain
// rule stated above it; tests/decoder/test_hmmdec_ops.cpp holds the plain rules and
// compares the two over random and edge values.
//
// Log values are natural logarithms in 16.16 (65536 = 1 nat) in int32_t, INT32_MIN
// standing for log 0.
#ifndef HMMDEC_OPS_H
#define HMMDEC_OPS_H

#include <stdint.h>

#if defined(__arm__) && defined(__ARM_FEATURE_DSP) && !defined(__thumb__)
#define HMMDEC_OPS_ARM_DSP 1
#include <arm_acle.h>
#endif

// Differences below this many 1/65536 nats (192 table entries of 1/16 nat) take a
// log-add table entry; the others leave the larger value.
inline constexpr uint32_t kHmmLogaddRange = 192u << 12;

// Saturating 32-bit addition: a + b limited to INT32_MIN .. INT32_MAX.
inline int32_t hmm_sat_add(int32_t a, int32_t b) {
#if defined(HMMDEC_OPS_ARM_DSP)
    return __qadd(a, b);
#else
    int32_t sum;
    if (__builtin_add_overflow(a, b, &sum)) return a < 0 ? INT32_MIN : INT32_MAX;
    return sum;
#endif
}

// The log-add table followed by a 0 (193 entries): an index clamped to 192 adds nothing.
extern const int32_t (&hmmdec_logadd_padded)[193];

// log(e^r + e^s) by the table: a = max(r, s), delta = a - min(r, s) as a true
// difference; a + table[delta >> 12] (plain 32-bit addition) when delta >> 12 <= 191,
// else a (also when delta does not fit 32 bits). The true difference of two int32_t
// values lies in 0 .. 2^32 - 1, so it is exactly the unsigned 32-bit difference, and
// both range checks of the rule are the one unsigned compare delta < 192 * 4096.
// table: hmmdec_logadd_padded. ARM executes the compare form conditionally; elsewhere
// the body has no branches (the comparisons follow the audio and mispredict): the index
// is clamped to the table's trailing 0.
inline int32_t hmm_logadd(int32_t r, int32_t s, const int32_t *table) {
#if defined(HMMDEC_OPS_ARM_DSP)
    uint32_t delta = (uint32_t)r - (uint32_t)s;
    int32_t larger = r;
    if (r < s) {
        larger = s;
        delta = 0u - delta;
    }
    if (delta < kHmmLogaddRange) larger = (int32_t)((uint32_t)larger + (uint32_t)table[delta >> 12]);
    return larger;
#else
    const int32_t a = r > s ? r : s;
    const int32_t b = r > s ? s : r;
    uint32_t index = ((uint32_t)a - (uint32_t)b) >> 12;
    index = index < 192u ? index : 192u;
    return (int32_t)((uint32_t)a + (uint32_t)table[index]);
#endif
}

// One step of the forward recursion into a state, or the exit sum:
//   r = sat(alpha[0] + row[0]); r = logadd(r, sat(alpha[i] + row[i])) for i = 1 .. n - 1,
// in this order (the table log-add is not associative). n >= 1; table: hmmdec_logadd_padded.
inline int32_t hmm_logadd_row(const int32_t *alpha, const int32_t *row, uint32_t n, const int32_t *table) {
#if defined(HMMDEC_OPS_ARM_DSP)
    // Two steps per pass with LDM into r4/r5 (alpha) and r6/r7 (row): 10 instructions
    // per step. After SUBS d = r - s the LT condition is the signed r < s (N != V holds
    // through an overflow of the difference); QADD leaves the N, Z, C, V flags alone.
    // An even n starts with the log-add of the first two terms, so that the rest goes
    // in pairs.
    int32_t r;
    uint32_t d, t;
    uint32_t pairs = (n - 1) >> 1;
    const int32_t *a = alpha + 1;
    const int32_t *w = row + 1;
    r = hmm_sat_add(alpha[0], row[0]);
    if ((n & 1u) == 0) {
        r = hmm_logadd(r, hmm_sat_add(alpha[1], row[1]), table);
        a++;
        w++;
    }
    if (pairs != 0) {
        __asm__(
            "1:\n\t"
            "ldmia  %[a]!, {r4, r5}\n\t"
            "ldmia  %[w]!, {r6, r7}\n\t"
            "qadd   r4, r4, r6\n\t"
            "qadd   r5, r5, r7\n\t"
            "subs   %[d], %[r], r4\n\t"
            "movlt  %[r], r4\n\t"
            "rsblt  %[d], %[d], #0\n\t"
            "cmp    %[d], #786432\n\t"
            "movlo  %[d], %[d], lsr #12\n\t"
            "ldrlo  %[t], [%[tbl], %[d], lsl #2]\n\t"
            "addlo  %[r], %[r], %[t]\n\t"
            "subs   %[d], %[r], r5\n\t"
            "movlt  %[r], r5\n\t"
            "rsblt  %[d], %[d], #0\n\t"
            "cmp    %[d], #786432\n\t"
            "movlo  %[d], %[d], lsr #12\n\t"
            "ldrlo  %[t], [%[tbl], %[d], lsl #2]\n\t"
            "addlo  %[r], %[r], %[t]\n\t"
            "subs   %[pairs], %[pairs], #1\n\t"
            "bne    1b\n\t"
            : [r] "+r"(r), [d] "=&r"(d), [t] "=&r"(t), [a] "+r"(a), [w] "+r"(w), [pairs] "+r"(pairs)
            : [tbl] "r"(table)
            : "r4", "r5", "r6", "r7", "cc", "memory");
    }
    return r;
#else
    int32_t r = hmm_sat_add(alpha[0], row[0]);
    for (uint32_t i = 1; i < n; i++) r = hmm_logadd(r, hmm_sat_add(alpha[i], row[i]), table);
    return r;
#endif
}

// hmm_logadd_row for `count` consecutive rows (rows + j * n), out[j] its result. The
// portable body runs four rows side by side: each row's log-adds form one dependent
// chain, and four independent chains keep a superscalar core busy.
inline void hmm_logadd_rows(const int32_t *alpha, const int32_t *rows, uint32_t n, uint32_t count, int32_t *out,
                            const int32_t *table) {
    uint32_t j = 0;
#if !defined(HMMDEC_OPS_ARM_DSP)
    for (; j + 4 <= count; j += 4) {
        const int32_t *w = rows + (size_t)j * n;
        int32_t r0 = hmm_sat_add(alpha[0], w[0]);
        int32_t r1 = hmm_sat_add(alpha[0], w[n]);
        int32_t r2 = hmm_sat_add(alpha[0], w[2 * n]);
        int32_t r3 = hmm_sat_add(alpha[0], w[3 * n]);
        for (uint32_t i = 1; i < n; i++) {
            const int32_t a = alpha[i];
            r0 = hmm_logadd(r0, hmm_sat_add(a, w[i]), table);
            r1 = hmm_logadd(r1, hmm_sat_add(a, w[n + i]), table);
            r2 = hmm_logadd(r2, hmm_sat_add(a, w[2 * n + i]), table);
            r3 = hmm_logadd(r3, hmm_sat_add(a, w[3 * n + i]), table);
        }
        out[j] = r0;
        out[j + 1] = r1;
        out[j + 2] = r2;
        out[j + 3] = r3;
    }
#endif
    for (; j < count; j++) out[j] = hmm_logadd_row(alpha, rows + (size_t)j * n, n, table);
}

// Two dimensions of one mixture, as the distance reads them: the precisions and the
// products precision * neg_mean (16 x 16 bits, exact in 32), formed at load.
struct hmm_dim_pair {
    int16_t precision[2];
    int32_t scaled_mean[2];
};

// Mixture distance over `pairs` pairs of dimensions: the 64-bit sum (wrapping) of
// term^2, term = precision[i] * x[i] + scaled_mean[i] formed in 32 bits (wrapping),
// which is precision * x + precision * neg_mean of the rule. x is 4-byte aligned.
inline uint64_t hmm_distance(const hmm_dim_pair *terms, const int16_t *x, uint32_t pairs) {
#if defined(HMMDEC_OPS_ARM_DSP)
    // One LDM per pair record, SMLABB / SMLATT for the two 32-bit terms (their
    // additions wrap; the Q flag they may set is never read), SMLAL for the squares:
    // 8 instructions per pair.
    uint32_t lo = 0;
    uint32_t hi = 0;
    if (pairs != 0) {
        __asm__(
            "1:\n\t"
            "ldmia  %[t]!, {r4, r5, r6}\n\t"
            "ldr    r7, [%[x]], #4\n\t"
            "smlabb r5, r4, r7, r5\n\t"
            "smlatt r6, r4, r7, r6\n\t"
            "smlal  %[lo], %[hi], r5, r5\n\t"
            "smlal  %[lo], %[hi], r6, r6\n\t"
            "subs   %[pairs], %[pairs], #1\n\t"
            "bne    1b\n\t"
            : [lo] "+r"(lo), [hi] "+r"(hi), [t] "+r"(terms), [x] "+r"(x), [pairs] "+r"(pairs)
            :
            : "r4", "r5", "r6", "r7", "cc", "memory");
    }
    return (uint64_t)hi << 32 | lo;
#else
    uint64_t distance = 0;
    for (uint32_t k = 0; k < pairs; k++, x += 2) {
        for (int h = 0; h < 2; h++) {
            const uint32_t px = (uint32_t)((int32_t)terms[k].precision[h] * x[h]);
            const int32_t term = (int32_t)(px + (uint32_t)terms[k].scaled_mean[h]);
            distance += (uint64_t)((int64_t)term * term);
        }
    }
    return distance;
#endif
}

// Mixture score from its constant (16.16 nats) and distance: constant - (upper 32 bits
// of the distance) as a 32-bit difference; log 0 when the constant is below the
// distance's upper half as unsigned values and the difference comes out non-negative.
inline int32_t hmm_mixture_score(int32_t constant, uint64_t distance) {
    const uint32_t hi = (uint32_t)(distance >> 32);
    const int32_t score = (int32_t)((uint32_t)constant - hi);
    if ((uint32_t)constant < hi && score >= 0) return INT32_MIN;
    return score;
}

// Mixture terms as the emission reads them: per mixture one int32_t constant (16.16
// nats) followed by `pairs` hmm_dim_pair records (three words each), mixtures and
// states one after another. The next mixture's terms follow this one's.
inline const int32_t *hmm_next_terms(const int32_t *terms, uint32_t pairs) { return terms + 1 + 3 * pairs; }
inline const hmm_dim_pair *hmm_terms_pairs(const int32_t *terms) { return (const hmm_dim_pair *)(terms + 1); }

// One frame of the forward recursion of a decoder whose n states all have one mixture:
//   cur[j] = sat(logadd_row(prev, rows + j * n, n) + mixture_score(c_j, distance_j(x)))
// for j = 0 .. n - 1, rows being the n transition rows into the states and `terms` the
// states' mixture terms in order. pairs >= 1.
inline void hmm_forward_single(const int32_t *prev, const int32_t *rows, const int32_t *terms, const int16_t *x,
                               uint32_t n, uint32_t pairs, int32_t *cur, const int32_t *table) {
#if defined(HMMDEC_OPS_ARM_DSP)
    // A state in one block: the recursion (one single step when n - 1 is odd, then two
    // steps per LDM pair), the distance (one LDM per pair record), the score and its
    // borrow rule (SUBS: carry clear when the constant is below the distance's upper
    // half), QADD. The block's values that do not fit the registers are read from ctx.
    struct {
        const int32_t *prev;
        const int16_t *x;
        const int32_t *table;
        uint32_t n;
        uint32_t pairs;
    } ctx = {prev, x, table, n, pairs};
    const int32_t *w = rows;
    const int32_t *e = terms;
#define HMMDEC_LOGADD_R(s)                      \
    "subs   %[d], %[r], " s "\n\t"              \
    "movlt  %[r], " s "\n\t"                    \
    "rsblt  %[d], %[d], #0\n\t"                 \
    "cmp    %[d], #786432\n\t"                  \
    "movlo  %[d], %[d], lsr #12\n\t"            \
    "ldrlo  %[t], [%[tbl], %[d], lsl #2]\n\t"   \
    "addlo  %[r], %[r], %[t]\n\t"
    for (uint32_t j = 0; j < n; j++) {
        int32_t r;
        uint32_t a, cnt, d, t, tbl;
        __asm__(
            "ldr    %[a], [%[ctx], #0]\n\t"
            "ldr    %[cnt], [%[ctx], #12]\n\t"
            "ldr    r4, [%[a]], #4\n\t"
            "ldr    r6, [%[w]], #4\n\t"
            "qadd   %[r], r4, r6\n\t"
            "subs   %[cnt], %[cnt], #1\n\t"
            "beq    3f\n\t"
            "ldr    %[tbl], [%[ctx], #8]\n\t"
            "tst    %[cnt], #1\n\t"
            "beq    1f\n\t"
            "ldr    r4, [%[a]], #4\n\t"
            "ldr    r6, [%[w]], #4\n\t"
            "qadd   r4, r4, r6\n\t"
            HMMDEC_LOGADD_R("r4")
            "subs   %[cnt], %[cnt], #1\n\t"
            "beq    3f\n"
            "1:\n\t"
            "ldmia  %[a]!, {r4, r5}\n\t"
            "ldmia  %[w]!, {r6, r7}\n\t"
            "qadd   r4, r4, r6\n\t"
            "qadd   r5, r5, r7\n\t"
            HMMDEC_LOGADD_R("r4")
            HMMDEC_LOGADD_R("r5")
            "subs   %[cnt], %[cnt], #2\n\t"
            "bne    1b\n"
            "3:\n\t"
            "ldr    %[a], [%[ctx], #4]\n\t"
            "ldr    %[cnt], [%[ctx], #16]\n\t"
            "ldr    %[tbl], [%[e]], #4\n\t"
            "mov    %[d], #0\n\t"
            "mov    %[t], #0\n"
            "2:\n\t"
            "ldmia  %[e]!, {r4, r5, r6}\n\t"
            "ldr    r7, [%[a]], #4\n\t"
            "smlabb r5, r4, r7, r5\n\t"
            "smlatt r6, r4, r7, r6\n\t"
            "smlal  %[d], %[t], r5, r5\n\t"
            "smlal  %[d], %[t], r6, r6\n\t"
            "subs   %[cnt], %[cnt], #1\n\t"
            "bne    2b\n\t"
            "subs   %[tbl], %[tbl], %[t]\n\t"
            "bcs    4f\n\t"
            "cmp    %[tbl], #0\n\t"
            "movge  %[tbl], #0x80000000\n"
            "4:\n\t"
            "qadd   %[r], %[r], %[tbl]\n\t"
            : [r] "=&r"(r), [a] "=&r"(a), [cnt] "=&r"(cnt), [d] "=&r"(d), [t] "=&r"(t), [tbl] "=&r"(tbl),
              [w] "+r"(w), [e] "+r"(e)
            : [ctx] "r"(&ctx)
            : "r4", "r5", "r6", "r7", "cc", "memory");
        cur[j] = r;
    }
#undef HMMDEC_LOGADD_R
#else
    hmm_logadd_rows(prev, rows, n, n, cur, table);
    for (uint32_t j = 0; j < n; j++, terms = hmm_next_terms(terms, pairs)) {
        cur[j] = hmm_sat_add(cur[j], hmm_mixture_score(terms[0], hmm_distance(hmm_terms_pairs(terms), x, pairs)));
    }
#endif
}

#endif
