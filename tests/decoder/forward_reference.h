// Double-precision forward algorithm, the oracle for the decoder tests: the same
// window normalisation and whitening in double, Gaussian-mixture emissions and a
// true log-sum-exp over mixtures and states, natural logarithms throughout.
#ifndef DECODER_TEST_FORWARD_REFERENCE_H
#define DECODER_TEST_FORWARD_REFERENCE_H

#include <stdint.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "model_blob.h"

using ref_frames = std::vector<std::vector<int16_t>>;  // T frames of D values

inline double ref_log_value(int32_t fix) {  // 16.16 nats, INT32_MIN = log 0
    return fix == INT32_MIN ? -std::numeric_limits<double>::infinity() : fix / 65536.0;
}

inline double ref_logsumexp(const std::vector<double> &v) {
    double top = -std::numeric_limits<double>::infinity();
    for (double x : v) top = std::max(top, x);
    if (std::isinf(top)) return top;
    double sum = 0;
    for (double x : v) sum += std::exp(x - top);
    return top + std::log(sum);
}

// Average negative log-likelihood per frame (nats) of frames under dec, the
// frames whitened with the mean and standard deviation of stats (the window
// itself unless given: the decoder's renormalise = 0 reuses earlier statistics).
inline double reference_score(const model_decoder &dec, uint32_t dim, const ref_frames &frames,
                              const ref_frames *stats = nullptr) {
    const ref_frames &window = stats ? *stats : frames;
    const size_t n = dec.states.size();
    const size_t T = frames.size();
    std::vector<double> mean(dim), sigma(dim);
    for (uint32_t i = 0; i < dim; i++) {
        double s = 0;
        for (const auto &f : window) s += f[i];
        mean[i] = s / window.size();
        double v = 0;
        for (const auto &f : window) v += (f[i] - mean[i]) * (f[i] - mean[i]);
        sigma[i] = std::sqrt(v / window.size());
    }
    auto emission = [&](size_t j, const std::vector<int16_t> &x) {
        const model_state &st = dec.states[j];
        std::vector<double> mix;
        for (size_t k = 0; k < st.constants.size(); k++) {
            double dist = 0;
            for (uint32_t i = 0; i < dim; i++) {
                const double w = sigma[i] > 0 ? (x[i] - mean[i]) / sigma[i] * 4096.0 : 0.0;
                const double e = st.precisions[k * dim + i] * (w - st.means[k * dim + i]);
                dist += e * e;
            }
            mix.push_back(ref_log_value(st.constants[k]) - dist / 281474976710656.0);  // 2^48
        }
        return ref_logsumexp(mix);
    };
    auto tr = [&](size_t row, size_t col) { return ref_log_value(dec.transitions[row * n + col]); };

    std::vector<double> alpha(n), next(n);
    for (size_t j = 0; j < n; j++) alpha[j] = emission(j, frames[0]) + tr(0, j);
    for (size_t t = 1; t < T; t++) {
        for (size_t j = 0; j < n; j++) {
            std::vector<double> in(n);
            for (size_t i = 0; i < n; i++) in[i] = alpha[i] + tr(1 + j, i);
            next[j] = ref_logsumexp(in) + emission(j, frames[t]);
        }
        alpha.swap(next);
    }
    std::vector<double> out(n);
    for (size_t i = 0; i < n; i++) out[i] = alpha[i] + tr(n + 1, i);
    return -ref_logsumexp(out) / T;
}

#endif
