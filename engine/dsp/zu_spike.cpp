// Spike remover: normalised matched filter over the latest 33 samples and a
// three-sample linear repair. See zu_spike.h.
#include "dsp/zu_spike.h"

#include <stddef.h>

#include "zu.h"

namespace {

// Template and window length N. The ring occupies history[0 .. N-1]; history[N .. 2N-1]
// mirrors it (history[p + N] == history[p] always), so the N samples that start at any
// ring position p <= N-1 lie contiguously in history[p .. p + N-1].
constexpr uint32_t kTaps = 33;
static_assert(sizeof(wd_state::history) / sizeof(int16_t) >= 2 * kTaps,
              "history must hold the ring and its mirror");

// Spike template, tap 0 applied to the oldest sample, tap 32 to the newest; the peak sits
// at taps 15 to 17, about 16 samples back. Entry 33 is padding.
constexpr uint16_t kTemplate[34] = {1844, 1614, 1416, 1524, 1752, 1684, 1840,  1938,  1848,
                                    1728, 1642, 1702, 1540, 1444, 1462, 36198, 65534, 15542,
                                    2940, 1670, 1996, 2212, 2322, 2270, 2170,  2038,  1952,
                                    1810, 1522, 1492, 1618, 1776, 1758, 0};

// The correlation in two parts with the same exact sum. Taps 15 and 16 do not fit 16 bits
// and tap 32 lies past the last group of eight: those three are multiplied in 64 bits.
// The other taps 0 .. 31, as 16-bit values, go to eight 32-bit lanes, lane r taking taps
// r, r + 8, r + 16, r + 24: a loop the compiler turns into 16 x 16 multiply-adds.
constexpr uint32_t kLanes = 8;
constexpr uint32_t kLaneTaps = 32;

struct lane_template {
    int16_t t[kLaneTaps];
};

constexpr bool is_wide_tap(uint32_t k) {
    return k == 15 || k == 16;
}

constexpr lane_template make_lane_template() {
    lane_template l{};
    for (uint32_t k = 0; k < kLaneTaps; k++) l.t[k] = is_wide_tap(k) ? 0 : (int16_t)kTemplate[k];
    return l;
}

constexpr lane_template kLaneTemplate = make_lane_template();

// Every lane tap fits 16 bits, and a lane's sum of |tap| x 32768 (its largest magnitude
// for 16-bit samples) stays below 2^31, so the 32-bit lanes cannot overflow.
constexpr bool lanes_fit() {
    for (uint32_t k = 0; k < kLaneTaps; k++) {
        if (!is_wide_tap(k) && kTemplate[k] > 32767) return false;
    }
    for (uint32_t r = 0; r < kLanes; r++) {
        int64_t bound = 0;
        for (uint32_t k = r; k < kLaneTaps; k += kLanes)
            bound += (int64_t)kLaneTemplate.t[k] * 32768;
        if (bound >= ((int64_t)1 << 31)) return false;
    }
    return kTemplate[33] == 0;
}
static_assert(lanes_fit(), "the 32-bit correlation lanes could overflow");

constexpr int32_t template_sum() {
    int32_t sum = 0;
    for (uint32_t k = 0; k < kTaps; k++) sum += kTemplate[k];
    return sum;
}
static_assert(template_sum() == 171798);

// sum over k = 0 .. 32 of kTemplate[k] x window[k], exactly.
inline int64_t correlate(const int16_t *window) {
    int32_t lane[kLanes] = {0};
    for (uint32_t k = 0; k < kLaneTaps; k += kLanes) {
        for (uint32_t r = 0; r < kLanes; r++) lane[r] += kLaneTemplate.t[k + r] * window[k + r];
    }
    int64_t corr = (int64_t)kTemplate[15] * window[15] + (int64_t)kTemplate[16] * window[16] +
                   (int64_t)kTemplate[32] * window[32];
    for (uint32_t r = 0; r < kLanes; r++) corr += lane[r];
    return corr;
}

}  // namespace

// The initial remover state. The ring (and its mirror) starts full of zeros with
// write_pos 32, so the window is complete from the first sample.
constexpr wd_state make_initial_state() {
    wd_state s{};
    s.oldest = 0;
    s.write_pos = 32;
    for (uint32_t k = 0; k < 34; k++) s.spike_tmpl[k] = kTemplate[k];
    s.taps = kTaps;
    s.mean_factor = 993;         // 1/65536 units
    s.template_sum = 171798;     // sum of the 33 template values
    s.template_energy = 77123;   // (sum t^2 - (sum t)^2 / 33) / 65536
    s.detect_threshold = 45875;  // 0.7 in 16.16
    return s;
}

// The one remover state of the process.
constinit static wd_state spike = make_initial_state();

const wd_state *const spike_template = &spike;
const uint32_t spike_template_len = 352;

int32_t wd_init(const wd_state *tmpl, uint32_t length, wd_state **out) {
    if (tmpl != spike_template || length != spike_template_len || out == nullptr) {
        return ZU_ERR_INSTANCE;
    }
    spike.samples_seen = 0;
    *out = &spike;
    return ZU_OK;
}

int32_t wd_close(wd_state *handle) {
    return handle == nullptr ? ZU_ERR_INSTANCE : ZU_OK;
}

int32_t wd_classify(wd_state *st, int16_t *samples, uint32_t count) {
    if (st == nullptr) return ZU_ERR_FAILED;
    const uint32_t n = kTaps;
    const uint32_t half = (n - 1) / 2;  // 16
    // mean_factor * template_sum: 993 * 171798, fits 32 bits.
    const int64_t mean_tmpl = (int64_t)st->mean_factor * st->template_sum;
    // Detection is R > threshold with R the low 32 bits of Cc^2 / Den. For 0 <= Cc^2 <
    // (threshold + 1) Den the quotient lies in 0 .. threshold, so the division can be left
    // out: the test is Cc^2 < limit_q * Den, which cannot overflow while Den <= den_max and
    // holds for every Cc^2 >= 0 once Den is larger.
    const int32_t threshold = (int32_t)(uint32_t)st->detect_threshold;
    const bool quick_test = threshold >= 0 && threshold < INT32_MAX;
    const int64_t limit_q = (int64_t)threshold + 1;
    const int64_t den_max = INT64_MAX / limit_q;

    uint32_t w = st->write_pos;
    int64_t run_sum = st->sum;
    int64_t run_sum_sq = st->sum_sq;
    int64_t corr = st->corr;
    for (uint32_t i = 0; i < count; i++) {
        const int16_t x = samples[i];

        // 1. Drop the sample that leaves the window, store the new one (ring and mirror).
        const int32_t gone = st->history[w];
        run_sum -= gone;
        run_sum_sq -= (int64_t)(gone * gone);
        st->history[w] = x;
        st->history[w + n] = x;

        // 2. Correlation, tap 0 on the oldest sample (one past w), tap n-1 on x: the
        //    window is history[w+1 .. w+n], contiguous thanks to the mirror.
        corr = correlate(st->history + w + 1);

        // 3. Running sums and ring position (oldest is always one past write_pos).
        run_sum += x;
        run_sum_sq += (int64_t)(x * x);
        if (++w == n) w = 0;

        // A repair needs both ends of its line in this call: nothing to decide before.
        if (i <= half + 1) continue;

        // 4. Den = template_energy * (sum_sq - mean_factor * sum^2 >> 16). The bracket is
        //    never negative (sum^2 <= 33 sum_sq) and both factors stay far below 2^63.
        const int64_t sum = run_sum;
        const int64_t sum2 = (int64_t)((uint64_t)sum * (uint64_t)sum);
        const int64_t den = st->template_energy * (run_sum_sq - ((st->mean_factor * sum2) >> 16));

        // 5. Mean correction: the high 32 bits, taken as signed, of the 64-bit product
        //    (mean_factor * template_sum) * (sum * 65536). The product wraps modulo 2^64
        //    when |sum| exceeds about 825000 (a window averaging above 25000), and the
        //    correction wraps with it.
        const uint64_t mc_prod = (uint64_t)mean_tmpl * ((uint64_t)sum << 16);
        const int32_t mc = (int32_t)(uint32_t)(mc_prod >> 32);
        const int64_t cc = corr - mc;

        // 6. R = Cc^2 / Den in 16.16 (squared normalised correlation). Cc^2 is kept to its
        //    low 64 bits and divided as a signed value; the quotient keeps its low 32 bits.
        //    Den = 0 (a silent window) gives R = 0.
        const int64_t cc2 = (int64_t)((uint64_t)cc * (uint64_t)cc);
        if (quick_test && den > 0 && cc2 >= 0 && (den > den_max || cc2 < limit_q * den)) {
            continue;  // R <= threshold
        }
        int32_t r = 0;
        if (den != 0) r = (int32_t)(uint32_t)(uint64_t)(cc2 / den);

        // 7. Repair the three samples around the spike (16 samples back) by a straight line
        //    from samples[i-18] to samples[i-14].
        if (r > threshold) {
            const int16_t a = samples[i - 18];
            const int16_t b = samples[i - 14];
            const int16_t d = (int16_t)((b - a) / 5);  // truncates towards zero
            samples[i - 17] = (int16_t)(a + d);
            samples[i - 16] = (int16_t)(a + 2 * d);
            samples[i - 15] = (int16_t)(a + 3 * d);
        }
    }
    st->write_pos = w;
    st->oldest = w + 1 == n ? 0 : w + 1;
    st->sum = run_sum;
    st->sum_sq = run_sum_sq;
    st->corr = corr;
    st->samples_seen += count;
    return ZU_OK;
}
