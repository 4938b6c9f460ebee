// Feature front end: pre-emphasis, block-scaled two-frame FFT, quarter-octave band
// energies, cepstrum, zero crossings, harmonic peak, spectral slope, RMS, amplitude
// entropy, spectral flatness, deltas and the level meter. See zu_fe.h.
//
// Scales used below. The block after scaling holds values in -2^15 .. 2^15 - 1, and the
// real FFT returns X[k]/N (N = 2n), so by Parseval the power bins P[k] = |X[k]/N|^2 of one
// window sum to at most the block's mean square: below 2^30 (about 0.53 * 2^30 for a
// full-scale block, the Kaiser window's mean square), plus a few units of FFT rounding.
// Every sum of power bins below therefore fits 31 bits unsigned, and a bin times a 16.16
// weight fits 47 bits. S = spectrum_shift (1 .. 16) undoes the block scaling: a power
// value stands for P * 2^(2S) / 2^32 of the input's full-scale power.
#include "dsp/zu_fe.h"

#include <string.h>

#include "dsp/zu_fixed.h"
#include "dsp/zu_math.h"

namespace {

using zu_fixed::ce_bessel_i0;
using zu_fixed::ce_exp2_unit;
using zu_fixed::ce_sin_cos;
using zu_fixed::ce_sqrt;
using zu_fixed::ce_table;
using zu_fixed::clz32;
using zu_fixed::high32;
using zu_fixed::mul_wrap64;
using zu_fixed::round_shift;
using zu_fixed::round_shift_wrap32;
using zu_fixed::sat16;

// ---- Constant tables, generated from their rules at compile time ----

// First half of a symmetric Kaiser window of length 2H, beta = 3, Q15 rounded.
template <int H>
constexpr ce_table<uint16_t, H> make_kaiser() {
    ce_table<uint16_t, H> t{};
    const double half = (2.0 * H - 1.0) / 2.0;
    const double i0_beta = ce_bessel_i0(3.0);
    for (int m = 0; m < H; m++) {
        const double r = (m - half) / half;
        const double w = ce_bessel_i0(3.0 * ce_sqrt(1.0 - r * r)) / i0_beta;
        t.v[m] = static_cast<uint16_t>(32768.0 * w + 0.5);
    }
    return t;
}

struct dct_table {
    int16_t v[16][16];
};

// Row i, column k: trunc(32768 cos(pi i (2k + 1) / 32)), limited to 32767. The angle
// pi i (2k + 1) / 32 is 2 pi (16 i (2k + 1)) / 1024.
constexpr dct_table make_dct() {
    dct_table t{};
    for (int i = 0; i < 16; i++) {
        for (int k = 0; k < 16; k++) {
            const double c = 32768.0 * ce_sin_cos(16 * i * (2 * k + 1)).c;
            const int q = static_cast<int>(c);  // truncates towards zero
            t.v[i][k] = static_cast<int16_t>(q > 32767 ? 32767 : q);
        }
    }
    return t;
}

// Entry i: floor(2^31 2^((i + 0.5) / 64)).
constexpr ce_table<uint32_t, 64> make_exp2_frac() {
    ce_table<uint32_t, 64> t{};
    for (int i = 0; i < 64; i++) {
        t.v[i] = static_cast<uint32_t>(2147483648.0 * ce_exp2_unit((i + 0.5) / 64.0));
    }
    return t;
}

// Entry k: ceil(2^32 / (k + 1)), entry 0 limited to 2^32 - 1.
constexpr ce_table<uint32_t, 16> make_reciprocal() {
    ce_table<uint32_t, 16> t{};
    for (uint64_t k = 0; k < 16; k++) {
        const uint64_t q = ((uint64_t)1 << 32) / (k + 1) + (((uint64_t)1 << 32) % (k + 1) != 0);
        t.v[k] = static_cast<uint32_t>(q > 0xFFFFFFFFu ? 0xFFFFFFFFu : q);
    }
    return t;
}

constexpr ce_table<uint16_t, 128> kKaiser256 = make_kaiser<128>();
constexpr ce_table<uint16_t, 256> kKaiser512 = make_kaiser<256>();
constexpr ce_table<uint16_t, 512> kKaiser1024 = make_kaiser<512>();
constexpr dct_table kCepstrumDct = make_dct();
constexpr ce_table<uint32_t, 64> kExp2Frac = make_exp2_frac();
constexpr ce_table<uint32_t, 16> kReciprocal = make_reciprocal();

static_assert(kKaiser256.v[0] == 6714 && kKaiser512.v[0] == 6714 && kKaiser1024.v[0] == 6714);
static_assert(kKaiser256.v[127] == 32767 && kKaiser512.v[255] == 32768 &&
              kKaiser1024.v[511] == 32768);
static_assert(kExp2Frac.v[0] == 2159144271u && kExp2Frac.v[63] == 4271771996u);
static_assert(kCepstrumDct.v[0][0] == 32767 && kReciprocal.v[0] == 0xFFFFFFFFu);

// Quarter-octave growth of a 16.16 bin position: 77936 / 65536 = 2^(1/4), rounded half up.
inline int32_t next_quarter_octave(int32_t edge_q16) {
    return (int32_t)round_shift<int64_t>(77936 * (int64_t)edge_q16, 16);
}

// Harmonic-peak search range K: bins 1 .. K-1 (2 kHz, or 1 kHz below 12 kHz rates).
inline int32_t harmonic_bins(int32_t sample_rate, int32_t n) {
    const int32_t f = sample_rate > 11999 ? 2000 : 1000;
    return (2 * n * f + sample_rate / 2) / sample_rate;
}

}  // namespace

const uint16_t (&kaiser_window_256)[128] = kKaiser256.v;
const uint16_t (&kaiser_window_512)[256] = kKaiser512.v;
const uint16_t (&kaiser_window_1024)[512] = kKaiser1024.v;
const uint16_t filter_edges_128[17] = {3,  6,  9,  13, 17, 21, 27,  32, 39,
                                       46, 54, 64, 74, 85, 98, 112, 128};
const uint16_t filter_edges_256[17] = {4,  8,  13,  18,  25,  32,  41,  51, 63,
                                       76, 92, 110, 131, 156, 185, 218, 256};
const uint16_t filter_edges_512[17] = {4,   8,   14,  21,  29,  39,  52,  67, 86,
                                       110, 138, 173, 217, 270, 334, 414, 512};
const int16_t (&cepstrum_dct)[16][16] = kCepstrumDct.v;
const uint32_t (&exp2_frac_table)[64] = kExp2Frac.v;
const uint32_t (&reciprocal_table)[16] = kReciprocal.v;

namespace {

// Analysis set-up for each supported frame length.
struct fe_setup {
    int32_t frame_length;  // samples
    int32_t log2_frame_length;
    const uint16_t *window;  // Q15 half window of length frame_length
    int32_t band_count;
    int32_t first_band_edge;  // 16.16 bins
    int32_t flatness_start;   // 16.16 bins
    int32_t flatness_band_count;
    const uint16_t *filter_edges;
    int32_t slope_low_bins;
    uint32_t level_len;  // frames averaged by the level meter
};

const fe_setup kSetups[] = {
    {128, 7, kKaiser256.v, 25, 131072 /* 2.0 */, 524288 /* 8.0 */, 15, filter_edges_128, 2, 63},
    {256, 8, kKaiser512.v, 29, 131072 /* 2.0 */, 524288 /* 8.0 */, 19, filter_edges_256, 2, 63},
    {512, 9, kKaiser1024.v, 34, 95108 /* 1.4512 */, 380436 /* 5.8050 */, 25, filter_edges_512, 1,
     86},
};

}  // namespace

int32_t zu_fe_init(zu_fe *fe, int32_t sample_rate, int32_t frame_length) {
    memset(fe, 0, sizeof *fe);
    fe->sample_rate = sample_rate;
    fe->frame_length = frame_length;
    const fe_setup *setup = nullptr;
    for (const fe_setup &c : kSetups) {
        if (c.frame_length == frame_length) setup = &c;
    }
    if (!setup) return ZU_ERR_FAILED;
    fe->log2_frame_length = setup->log2_frame_length;
    fe->window = setup->window;
    fe->band_count = setup->band_count;
    fe->first_band_edge = setup->first_band_edge;
    fe->flatness_start = setup->flatness_start;
    fe->flatness_band_count = setup->flatness_band_count;
    fe->filter_edges = setup->filter_edges;
    fe->slope_low_bins = setup->slope_low_bins;
    fe->level_len = setup->level_len;
    // The harmonic sum reads power bins up to 3(K-1)+2; at very low rates that would run
    // past bin frame_length, and a rate of 0 would divide by zero.
    if (sample_rate <= 0 || 3 * harmonic_bins(sample_rate, frame_length) - 1 > frame_length) {
        memset(fe, 0, sizeof *fe);
        fe->sample_rate = sample_rate;
        fe->frame_length = frame_length;
        return ZU_ERR_FAILED;
    }
    fe->flatness_fine_bands = 8;
    fe->filter_count = 16;
    return ZU_OK;
}

int32_t zu_fe_close(zu_fe *fe) {
    (void)fe;
    return ZU_ERR_FAILED;  // nothing to release; the result has always been -1
}

void zu_fe_sparse_matrix_vec_mult(int16_t *out, const int16_t *weights, const uint16_t *start,
                                  const uint16_t *len, const int16_t *in, uint32_t rows) {
    uint32_t p = 0;  // running position in weights
    for (uint32_t i = 0; i < rows; i++) {
        const int16_t *x = in + start[i];
        const uint32_t count = len[i] ? len[i] : 1;
        uint32_t acc = 0;  // 32-bit sum of Q15 x feature products, wrapping
        for (uint32_t j = 0; j < count; j++) acc += (uint32_t)(weights[p + j] * x[j]);
        p += count;
        out[i] = (int16_t)round_shift_wrap32(acc, 15);
    }
}

namespace {

// ---- The steps of zu_fe_process, in calling order ----
//
// n is frame_length; v the feature slot written by this call; P (fe->power) the power
// spectrum; S the spectrum shift of this window.

// Pre-emphasis y = x - 0.95 x[-1] (31130 = 0.95 in Q15) of the new frame into cur_frame,
// limited to 16 bits. In: 16-bit samples; out: 16-bit samples. |y| < 2^16 before the limit.
void step_pre_emphasis(zu_fe *fe, const int16_t *samples) {
    const int32_t n = fe->frame_length;
    int32_t prev = fe->last_sample;
    for (int32_t i = 0; i < n; i++) {
        fe->cur_frame[i] = sat16(samples[i] - ((prev * 31130) >> 15));
        prev = samples[i];
    }
    fe->last_sample = samples[n - 1];
}

// Windowed, block-scaled two-frame block in fft_in. The Q15 window rises over the previous
// frame and falls over the current one; each product of a 16-bit sample and a window value
// (at most 32768) lies in -2^30 .. 2^30 - 1. q ^ (q >> 1) marks the highest bit that
// differs from the sign, so after a shift by e = max(0, 17 - clz(OR of them)) every value
// fits 15 bits and a sign (e <= 15, since no mark reaches bit 30). Returns S = 16 - e
// (1 .. 16): the block is the window's products times 2^(S-16).
int32_t step_block_scale(zu_fe *fe) {
    const int32_t n = fe->frame_length;
    const uint16_t *w = fe->window;
    uint32_t bits = 0;
    for (int32_t m = 0; m < n; m++) {
        const int32_t rising = w[m] * fe->prev_frame[m];
        const int32_t falling = fe->cur_frame[m] * w[n - 1 - m];
        bits |= (uint32_t)(rising ^ (rising >> 1)) | (uint32_t)(falling ^ (falling >> 1));
    }
    int32_t e = bits == 0 ? 0 : 17 - clz32(bits);
    if (e < 0) e = 0;
    for (int32_t m = 0; m < n; m++) {
        fe->fft_in[m] = (int16_t)((w[m] * fe->prev_frame[m]) >> e);
        fe->fft_in[n + m] = (int16_t)((fe->cur_frame[m] * w[n - 1 - m]) >> e);
    }
    return 16 - e;
}

// Power spectrum P[k] = re^2 + im^2, k = 0 .. n, of the real FFT of the 2n-value block.
// In: 16-bit block; out: fe->power, below 2^30 per bin (|X[k]/N| <= 2^15 and the bins'
// sum is below 2^30 by Parseval), formed from 16 x 16 products in 32 bits.
void step_power_spectrum(zu_fe *fe) {
    const int32_t n = fe->frame_length;
    (void)fft_real(fe->fft_out, fe->fft_in, 2 * n);  // 2n is 256, 512 or 1024: accepted
    for (int32_t k = 0; k <= n; k++) {
        const int32_t re = fe->fft_out[k].re, im = fe->fft_out[k].im;
        fe->power[k] = (int32_t)((uint32_t)(re * re) + (uint32_t)(im * im));
    }
}

// Quarter-octave band energies over fractional bin edges (16.16 bins): bins inside a band
// count whole, the partial bins at either end by the 16.16 fraction they cover (rounded
// half up). Edges grow by 2^(1/4) from first_band_edge; the last band ends at bin n.
// Out: band_energy[b] = (sum + 32) >> 6, power units / 64 (the sum is below 2^31).
void step_band_energies(zu_fe *fe) {
    const int32_t *P = fe->power;
    int32_t lo = 0, hi = fe->first_band_edge;  // 16.16 bins
    for (int32_t b = 0; b < fe->band_count; b++) {
        if (b == fe->band_count - 1) hi = fe->frame_length << 16;
        const int32_t lo_bin = lo >> 16, hi_bin = hi >> 16;
        int64_t acc = 0;
        if (lo_bin == hi_bin) {
            if (lo < hi) acc = round_shift<int64_t>((int64_t)P[lo_bin] * (hi - lo), 16);
        } else {
            acc = round_shift<int64_t>((int64_t)P[lo_bin] * (65536 - (lo & 0xFFFF)), 16);
            for (int32_t k = lo_bin + 1; k < hi_bin; k++) acc += P[k];
            acc += round_shift<int64_t>((int64_t)P[hi_bin] * (hi & 0xFFFF), 16);
        }
        fe->band_energy[b] = (uint32_t)round_shift<int64_t>(acc, 6);
        lo = hi;
        hi = next_quarter_octave(hi);
    }
}

// Normalised log band energies, v[0 .. band_count-1]. Each energy E (0 taken as 1) gives
// 512 (log2 E - 2S - 24) in units of 1/512 log2, from the leading-one position and a
// rational approximation of the mantissa's logarithm; the vector is then scaled to a
// length of 32768 (Q15) unless its squares sum to less than 1024.
void step_log_band_energies(const zu_fe *fe, int32_t S, int16_t *v) {
    int64_t sum_sq = 0;  // sum of squares: 34 values below 2^16 each, far below 2^63
    int32_t logs[34];    // 1/512 log2 units
    for (int32_t b = 0; b < fe->band_count; b++) {
        uint32_t E = fe->band_energy[b];
        if (E == 0) E = 1;
        const int32_t z = clz32(E);
        const uint32_t top = z > 15 ? E << (z - 15) : E >> (15 - z);  // leading one at bit 16
        const uint32_t t = top & 0xFFFF;                              // mantissa fraction, 0.16
        // q ~ 1024 ln(1 + t/65536) (rational approximation); t^2 < 2^32, q <= 710.
        const uint32_t q = ((t * t >> 6) + 6146 * t + 196608) / (4 * t + 393216);
        // 94548 / 65536 = 1 / ln 2: r ~ 1024 log2(1 + t/65536).
        const int32_t r = (int32_t)round_shift<uint32_t>(q * 94548, 16);
        const int32_t lv = ((7 - z) * 1024 - S * 2048 + 1 + r) >> 1;
        logs[b] = lv;
        sum_sq += (int64_t)lv * lv;
    }
    if (sum_sq >= 1024) {
        const uint32_t A = zu_sqrt((uint32_t)round_shift<int64_t>(sum_sq, 10));  // ~ length / 32
        const uint32_t g = ((A >> 1) + (1u << 26)) / A;  // ~ 2^26 / A, rounded: 16.16 gain
        for (int32_t b = 0; b < fe->band_count; b++) {
            logs[b] = (int32_t)round_shift<int64_t>((int64_t)g * logs[b], 16);
        }
    }
    for (int32_t b = 0; b < fe->band_count; b++) v[b] = (int16_t)logs[b];
}

// Cepstrum v[34 .. 49] of 16 triangular-filter log energies. Segment k runs from edge k-1
// to edge k (edge -1 = bin 0); its bin j adds P s j to the rising half of filter k and
// P (65536 - s j) to the falling half of filter k - 1, with s = 65536 / length (16.16
// weights below 65536; sums below 2^47). L[f] is the filter energy's 16.16 log2, corrected
// by 2S bits; the Q15 DCT gives c0 .. c15 in 16.16 log2 units, stored as log2 x 64.
void step_cepstrum(const zu_fe *fe, int32_t S, int16_t *v) {
    const int32_t *P = fe->power;
    const uint16_t *edges = fe->filter_edges;
    int64_t acc[17] = {0};  // power x 16.16 weight per filter
    int32_t L[16];          // 16.16 log2 of each filter's energy
    int32_t from = 0;
    for (int32_t k = 0; k <= 16; k++) {
        const int32_t to = edges[k];
        const uint32_t d = (uint32_t)(to - from);
        const uint32_t s = 65536u / d;
        for (uint32_t j = 0; j < d; j++) {
            const int64_t p = P[from + (int32_t)j];
            acc[k] += p * (int64_t)(s * j);
            if (k > 0) acc[k - 1] += p * (int64_t)(65536 - s * j);
        }
        if (k >= 1) L[k - 1] = al_log2((uint32_t)((acc[k - 1] >> 16) + 1)) - (S << 17);
        from = to;
    }
    for (int32_t i = 0; i < 16; i++) {
        int64_t sum = 0;  // 16.16 log2 x Q15: 16 terms below 2^21 x 2^15
        for (int32_t k = 0; k < 16; k++) sum += (int64_t)L[k] * cepstrum_dct[i][k];
        const int64_t cep = round_shift<int64_t>(sum, 15);  // 16.16 log2
        v[34 + i] = (int16_t)round_shift<int64_t>(cep, 10);
    }
}

// Zero crossings v[50]: sign-bit changes between neighbouring samples of the current frame.
void step_zero_crossings(const zu_fe *fe, int16_t *v) {
    int32_t zc = 0;
    for (int32_t k = 1; k < fe->frame_length; k++) {
        zc += (fe->cur_frame[k] < 0) != (fe->cur_frame[k - 1] < 0);
    }
    v[50] = (int16_t)zc;
}

// Harmonic peak v[51], v[52]: the bin k of 1 .. K-1 whose power plus its smoothed second
// and third harmonics is largest (bin 0 weighs twice, bin 1 once, as the start), and that
// sum's log2 x 256 corrected by 2S bits. Sums of bins stay below 2^31 (Parseval), so the
// unsigned 32-bit harmonic sum cannot wrap. zu_fe_init keeps 3(K-1)+2 within bin n.
void step_harmonic_peak(const zu_fe *fe, int32_t S, int16_t *v) {
    const int32_t K = harmonic_bins(fe->sample_rate, fe->frame_length);
    const uint32_t *P = (const uint32_t *)fe->power;
    uint32_t best = 2 * P[0] + P[1];
    int32_t peak = 0;
    for (int32_t k = 1; k < K; k++) {
        const uint32_t h = P[k] + ((P[2 * k] + P[2 * k + 1] + 1) >> 1) +
                           ((P[3 * k] + 2 * P[3 * k + 1] + P[3 * k + 2] + 2) >> 2);
        if (h > best) {  // ties keep the earlier bin
            best = h;
            peak = k;
        }
    }
    v[51] = (int16_t)peak;
    v[52] = (int16_t)((al_log2(best + 1) - (S << 17)) >> 8);
}

// Spectral slope v[53]: the least-squares slope of the power over the bin index divided by
// the mean power, as a signed log2 (x 256) plus 16, floored at 0 (1048576 = 16.0 in 16.16).
// Bins below slope_low_bins are merged into the start, bin 0 and bin n weigh one half.
// Returns M, the mean power per bin (T / n) for the RMS step. Headroom: T < 2^31,
// H <= n T < 2^40, N1 = n (n H - Sk T) < 2^59; O T is taken modulo 2^64 (O < 2^33).
uint32_t step_spectral_slope(const zu_fe *fe, int16_t *v) {
    const int32_t *P = fe->power;
    const int32_t n = fe->frame_length;
    const int32_t low = fe->slope_low_bins;
    int64_t total = P[0] >> 1;  // D: running sum of the power
    for (int32_t k = 1; k < low; k++) total += P[k];
    int64_t moment = total;  // H: sum of k P[k], the merged low bins counted at k = 1
    for (int32_t k = low; k < n; k++) {
        total += P[k];
        moment += (int64_t)k * P[k];
    }
    const int64_t top_half = P[n] >> 1;  // I
    const int64_t T = total + top_half;
    moment += (int64_t)n * top_half;
    const uint32_t mean_power = (uint32_t)(T >> fe->log2_frame_length);
    int32_t slope = 0;
    if (T != 0) {
        const uint32_t un = (uint32_t)n;
        const uint32_t Sk = (un >> 1) * (un + 1);               // sum of k, k = 0..n
        const uint32_t Skk = un * (un + 1) * (2 * un + 1) / 6;  // sum of k^2 (< 2^32)
        const int64_t N1 = (int64_t)n * ((int64_t)n * moment - (int64_t)Sk * T);
        const int64_t O = (int64_t)n * Skk - (int64_t)Sk * Sk;
        const int32_t Lden = log2_64(mul_wrap64((uint64_t)O, (uint64_t)T));
        if (N1 > 0) {
            slope = maxz(log2_64((uint64_t)N1) + 1048576 - Lden) >> 8;
        } else if (N1 < 0) {
            slope = (-maxz(log2_64((uint64_t)-N1) + 1048576 - Lden)) >> 8;
        }
    }
    v[53] = (int16_t)slope;
    return mean_power;
}

// RMS v[54]: sqrt of the mean power, linear x 32, corrected by S bits.
void step_rms(uint32_t mean_power, int32_t S, int16_t *v) {
    v[54] = (int16_t)((zu_sqrt(mean_power) * 32) >> S);
}

// Amplitude-histogram entropy v[55] over the 2n pre-emphasised samples of both frames,
// in bits x 2048. A sample's bin is its squared distance from full scale, squared again
// (fine near full scale, coarse near zero), 128 bins per sign. The histogram reuses
// fft_in. Each term count (log2 count - log2 2n) is 16.16 and is divided by 2n.
void step_histogram_entropy(zu_fe *fe, int16_t *v) {
    const int32_t n = fe->frame_length;
    uint32_t *hist = fe->histogram;
    memset(hist, 0, 256 * sizeof hist[0]);
    for (int32_t part = 0; part < 2; part++) {
        const int16_t *x = part == 0 ? fe->cur_frame : fe->prev_frame;
        for (int32_t k = 0; k < n; k++) {
            const int32_t s = x[k] < 0;
            const int32_t a = x[k] ^ -s;  // |x| - 1 for negative samples
            const int32_t dist = 32767 - a;
            const int32_t d2 = (dist * dist) >> 15;  // below 2^15
            hist[128 * s + (int32_t)(((uint32_t)d2 * (uint32_t)d2) >> 23)]++;
        }
    }
    const int32_t B = 32 - clz32((uint32_t)n);  // log2(2n)
    int32_t sum = 0;
    for (int32_t i = 0; i < 256; i++) {
        const int32_t count = (int32_t)hist[i];
        if (count == 0) continue;
        // count (log2 count - B) in 16.16, then / 2n: one term of sum p log2 p.
        sum += (count * (al_log2((uint32_t)count) - B * 65536)) >> B;
    }
    v[55] = (int16_t)(-sum >> 5);
}

// Spectral flatness v[56 ..]: per band, the geometric over the arithmetic mean of the power,
// Q15, at most 32767. Band j runs from floor(0.95 c - 0.5) to floor(1.05 c' - 0.5) with c
// its 16.16 centre and c' = c 2^(1/4) the next one (62259 = 0.95, 68813 = 1.05 in 16.16).
// Above the fine bands the bins are first averaged in groups of 2^h. Group means are below
// 2^31, so their sum T and the 16.16 log2 sums of at most 16 groups fit 32 bits.
void step_flatness(const zu_fe *fe, int16_t *v) {
    const int32_t *P = fe->power;
    int32_t centre = fe->flatness_start;  // 16.16 bins
    for (int32_t j = 0; j < fe->flatness_band_count; j++) {
        const int32_t first = high32(62259 * (int64_t)centre - 2147483648LL);
        const int32_t next = next_quarter_octave(centre);
        int32_t last = high32(68813 * (int64_t)next - 2147483648LL);
        int32_t h = 0, g = 1;  // group size g = 2^h bins
        if (j >= fe->flatness_fine_bands) {
            h = (j + 4 - fe->flatness_fine_bands) >> 2;
            g = 1 << h;
            last = first - 1 + ((last - first + 1 + g / 2) & -g);  // whole groups
        }
        uint32_t T = 0;    // sum of group means
        int32_t Lsum = 0;  // sum of their 16.16 log2
        uint32_t O = 0;    // number of groups
        int32_t start = first;
        do {
            int64_t gsum = 0;
            for (int32_t k = 0; k < g; k++) gsum += P[start + k];
            const uint32_t avg = (uint32_t)((gsum + g / 2) >> h);  // mean, rounded half up
            T += avg;
            Lsum += al_log2(avg + 1);
            O++;
            start += g;
        } while ((uint32_t)start <= (uint32_t)last);
        // A = T / O by the reciprocal table (O <= 16).
        const uint32_t A = (uint32_t)(((uint64_t)T * reciprocal_table[O - 1]) >> 32);
        int32_t flat = 32767;
        if (A != 0) {
            const int32_t G = (Lsum + (int32_t)(O / 2)) / (int32_t)O;  // mean log2, 16.16
            // 2^G: mantissa from 6 fraction bits, integer part 0 .. 30 as the shift.
            const uint32_t Gm = exp2_frac_table[(G >> 10) & 63] >> (31 - (G >> 16));
            const int32_t z = clz32(Gm);
            // Gm / A in Q15, keeping as many bits of Gm as fit; with z <= 14 the geometric
            // mean is at least 2^17, so A >> (15 - z) is not 0.
            const uint32_t R = z <= 14 ? (Gm << z) / (A >> (15 - z)) : (Gm << 15) / A;
            flat = R > 32767 ? 32767 : (int32_t)R;
        }
        v[56 + j] = (int16_t)flat;
        centre = next;
    }
}

// Deltas of the previous frame's vector (slot mid) from its neighbours: v[81 + i] =
// (new - old) / 2 and v[162 + i] = (new + old - 2 mid) / 4, both rounded half up.
void step_deltas(zu_fe *fe, int32_t slot) {
    const int16_t *nw = fe->feature_ring[slot];
    int16_t *mid = fe->feature_ring[(slot + 2) % 3];
    const int16_t *old = fe->feature_ring[(slot + 1) % 3];
    for (int32_t i = 0; i < 81; i++) {
        mid[81 + i] = (int16_t)round_shift<int32_t>(nw[i] - old[i], 1);
        mid[162 + i] = (int16_t)round_shift<int32_t>(nw[i] + old[i] - 2 * mid[i], 2);
    }
}

// Level meter over the band energies: peak_band and peak_level (16.16 dB) of the strongest
// band, and audio_level (16.16 dB), the mean of the last level_len frames' total energy.
// 197283 / 65536 = 10 log10 2 turns a 16.16 log2 into dB; the offsets are 31 and 35 log2
// units (197283 x 31 x 65536 = 400803299328: 93.32 dB; x 35: 105.36 dB). A ring entry,
// E_sum 2^8 / 2^(2S), is 4 mean((w x)^2) / 2^32 whatever S: at most 0.53 x 2^30 for a
// full-scale input (0.53 being the window's mean square), so R / 16 over 86 entries
// stays below 2^32.
void step_level_meter(zu_fe *fe, int32_t S) {
    uint32_t e_max = 0;
    int32_t peak_band = 0;
    uint64_t e_sum = 0;
    for (int32_t b = 0; b < fe->band_count; b++) {
        if (fe->band_energy[b] >= e_max) {  // ties go to the later band
            e_max = fe->band_energy[b];
            peak_band = b;
        }
        e_sum += fe->band_energy[b];
    }
    fe->peak_band = peak_band;
    fe->level_ring[fe->level_pos] = (uint32_t)((e_sum << 8) >> (2 * S));
    const int64_t peak_log = (int64_t)al_log2(e_max + 1) - ((int64_t)S << 17);
    fe->peak_level = (fix16)((197283 * peak_log - 400803299328LL) >> 16);
    uint64_t R = 0;
    for (uint32_t i = 0; i < fe->level_len; i++) R += fe->level_ring[i];
    const int64_t mean_log =
        (int64_t)al_log2((uint32_t)(round_shift<uint64_t>(R, 4) + 1)) - al_log2(fe->level_len);
    fe->audio_level = (fix16)((197283 * mean_log - 452519854080LL) >> 16);  // -105.36 dB
    if (++fe->level_pos == fe->level_len) fe->level_pos = 0;
}

}  // namespace

int32_t zu_fe_process(zu_fe *fe, const int16_t *samples, int32_t rate) {
    (void)rate;
    const int32_t slot = fe->feature_slot;
    int16_t *v = fe->feature_ring[slot];

    step_pre_emphasis(fe, samples);
    const int32_t S = step_block_scale(fe);
    fe->spectrum_shift = S;
    step_power_spectrum(fe);
    step_band_energies(fe);
    step_log_band_energies(fe, S, v);
    step_cepstrum(fe, S, v);
    step_zero_crossings(fe, v);
    step_harmonic_peak(fe, S, v);
    const uint32_t mean_power = step_spectral_slope(fe, v);
    step_rms(mean_power, S, v);
    step_histogram_entropy(fe, v);
    step_flatness(fe, v);
    step_deltas(fe, slot);
    fe->feature_count = 243;
    // The current frame becomes the previous one.
    memcpy(fe->prev_frame, fe->cur_frame, (size_t)fe->frame_length * sizeof fe->cur_frame[0]);
    step_level_meter(fe, S);
    fe->feature_slot = (slot + 1) % 3;
    return ZU_OK;
}
