"""Acoustic model of one sound: projection, window normalisation, HMMs, scoring.

The engine scores a model at every frame over its ring window of the last R projected
frames: each projected dimension is normalised over the window to zero mean and unit
variance, the target HMM's and the background HMM's forward log-likelihoods are
divided by the window length, and the score is target minus background negative
log-likelihood per frame (nats; lower means more target-like). Training here sees
exactly those normalised windows.
"""
import math

import numpy as np
import scipy.linalg
from scipy.special import logsumexp
from sklearn.cluster import KMeans

from engine_io import FEATURES

# Static features used by the projection: quarter-octave log energies (0..28), cepstrum
# (34..49), zero crossings, harmonic peak bin and level, slope, RMS, entropy (50..55),
# spectral flatness (56..74). Every row starts at feature 0 and spans 75 features
# (statics) or 156 (statics and their deltas at 81..155); unused entries weigh 0.
SPAN_START, SPAN_LEN = 0, 75
STATIC = np.r_[0:29, 34:75]
DYNAMIC_SPAN_LEN = 156
DYNAMIC = np.r_[STATIC, STATIC + 81]

SQRT_2_23 = math.sqrt(2.0 ** 23)   # precision = SQRT_2_23 / sigma (sigma in std units)
VAR_FLOOR = 0.15 ** 2               # smallest state variance, in window-std units squared
LOG_2PI = math.log(2 * math.pi)


# ---- projection ---------------------------------------------------------------------

def project(weights, feats):
    """The engine's projection: Q15 weights, 32-bit wrapping sum, rounded >> 15, int16.

    weights: (D, span) int array over features 0..span-1; feats: (T, 243) int16.
    Returns (T, D) int16.
    """
    x = feats[:, SPAN_START:SPAN_START + weights.shape[1]].astype(np.int64)
    acc = x @ weights.T.astype(np.int64)
    acc = ((acc + 2 ** 31) % 2 ** 32) - 2 ** 31            # 32-bit wrap
    y = (acc + 16384) >> 15
    return (((y + 2 ** 15) % 2 ** 16) - 2 ** 15).astype(np.int16)


def window_deviations(feats, ring, step):
    """Deviations of each frame from its window's mean, over windows every `step` frames."""
    out = []
    for end in range(ring, len(feats) + 1, step):
        w = feats[end - ring:end].astype(np.float64)
        out.append(w - w.mean(axis=0))
    return np.concatenate(out) if out else np.zeros((0, feats.shape[1]))


def fit_projection(target_dev, background_dev, dims, target_share=0.7):
    """PCA of the within-window variation, quantised to Q15 rows over the static span.

    target_dev, background_dev: within-window deviations of the 243 raw features (rows
    of frames). The covariance mixes both with the given share so that the directions
    that move when the target sound is present dominate. Returns (D, SPAN_LEN) ints.
    """
    t = target_dev[:, STATIC]
    b = background_dev[:, STATIC]
    scale = np.sqrt(0.5 * t.var(axis=0) + 0.5 * b.var(axis=0)) + 1e-3
    cov = target_share * np.cov((t / scale).T) + (1 - target_share) * np.cov((b / scale).T)
    evals, evecs = np.linalg.eigh(cov)
    order = np.argsort(evals)[::-1][:dims]
    comps = evecs[:, order].T / scale             # (D, len(STATIC)) on raw features
    w = np.zeros((dims, SPAN_LEN))
    w[:, STATIC - SPAN_START] = comps
    return w


def fit_contrast_projection(target_dev, background_dev, dims, ridge=0.1):
    """Directions whose within-window variation is large in target windows and small in
    background windows: the leading generalised eigenvectors of the two covariances
    (over statics and deltas, each feature scaled to unit pooled spread; the background
    covariance is regularised by `ridge` times its mean variance). Returns (D, 156)."""
    t = target_dev[:, DYNAMIC]
    b = background_dev[:, DYNAMIC]
    scale = np.sqrt(0.5 * t.var(axis=0) + 0.5 * b.var(axis=0)) + 1e-3
    ct = np.cov((t / scale).T)
    cb = np.cov((b / scale).T)
    cb += ridge * np.trace(cb) / len(cb) * np.eye(len(cb))
    evals, evecs = scipy.linalg.eigh(ct, cb)
    order = np.argsort(evals)[::-1][:dims]
    comps = (evecs[:, order] / np.linalg.norm(evecs[:, order], axis=0)).T / scale
    w = np.zeros((dims, DYNAMIC_SPAN_LEN))
    w[:, DYNAMIC - SPAN_START] = comps
    return w


def fit_whole_projection(deviations, dims):
    """The leading principal directions of the within-window variation of all the
    windows given (every kind of sound alike, not the few of one class), over
    statics and deltas, each feature scaled to unit spread. Returns (D, 156)."""
    x = deviations[:, DYNAMIC]
    scale = x.std(axis=0) + 1e-3
    evals, evecs = np.linalg.eigh(np.cov((x / scale).T))
    order = np.argsort(evals)[::-1][:dims]
    w = np.zeros((dims, DYNAMIC_SPAN_LEN))
    w[:, DYNAMIC - SPAN_START] = evecs[:, order].T / scale
    return w


def quantise_projection(w, sample_feats, limit=20000.0):
    """Scales each row so that its output stays within +-limit on the sample, Q15 ints."""
    x = sample_feats[:, SPAN_START:SPAN_START + w.shape[1]].astype(np.float64)
    q = np.zeros(w.shape, dtype=np.int64)
    for d in range(w.shape[0]):
        y = x @ w[d]
        peak = np.abs(y).max() + 1e-9
        row = w[d] * (limit / peak) * 32768.0
        big = np.abs(row).max()
        if big > 32767:
            row *= 32767 / big
        q[d] = np.round(row).astype(np.int64)
        if not q[d].any():
            q[d, 0] = 1
    return q


# ---- window normalisation -------------------------------------------------------------

def normalise_windows(y):
    """y: (N, T, D) projected frames of N windows -> values in window-std units.

    The decoder's whitening: per window and dimension, (x - mean) / population std,
    0 where the window is constant (it stores the result in units of 1/4096).
    """
    y = y.astype(np.float64)
    mu = y.mean(axis=1, keepdims=True)
    sd = y.std(axis=1, keepdims=True)
    return np.where(sd > 0, (y - mu) / np.where(sd > 0, sd, 1.0), 0.0)


def windows(y, ring, ends):
    """(len(ends), ring, D) windows of projected frames y ending (inclusive) at `ends`."""
    idx = np.asarray(ends)[:, None] - ring + 1 + np.arange(ring)[None, :]
    return y[idx]


# ---- HMM with diagonal Gaussian-mixture states ----------------------------------------

class HMM:
    """Ergodic HMM whose states emit diagonal Gaussian mixtures, trained by Baum-Welch.

    K states of M components each over D dimensions. With M = 1 every state is one
    Gaussian and the log weights are all 0.
    """

    def __init__(self, start, trans, means, variances, log_weights=None):
        if means.ndim == 2:                     # one component per state
            means, variances = means[:, None, :], variances[:, None, :]
        self.start = start            # (K,) log initial probabilities
        self.trans = trans            # (K, K) log P(j | i), row i = from
        self.means = means            # (K, M, D)
        self.variances = variances    # (K, M, D)
        self.log_weights = (np.zeros(means.shape[:2]) if log_weights is None
                            else log_weights)   # (K, M) log mixture weights

    @property
    def mixtures(self):
        return self.means.shape[1]

    def component_emission(self, z):
        """z: (N, T, D) -> (N, T, K, M) log weight plus log density of each component."""
        k, m, d = self.means.shape
        mu = self.means.reshape(k * m, d)
        inv = 1.0 / self.variances.reshape(k * m, d)
        const = (self.log_weights.reshape(k * m)
                 - 0.5 * (d * LOG_2PI + np.log(self.variances.reshape(k * m, d)).sum(axis=1)
                          + (mu ** 2 * inv).sum(axis=1)))
        # sum_d (z - mu)^2 / v expanded into two matrix products
        q = (z * z) @ inv.T - 2.0 * z @ (mu * inv).T
        return (const - 0.5 * q).reshape(z.shape[:2] + (k, m))

    def emission(self, z):
        """z: (N, T, D) -> (N, T, K) log densities of the states."""
        return _state_density(self.component_emission(z))

    def nll_per_frame(self, z):
        """Mean negative log-likelihood per frame of each window: (N,)."""
        return -scaled_forward(self.start, self.trans, self.emission(z)) / z.shape[1]

    @staticmethod
    def train(z, states, iterations=8, seed=0, mixtures=1):
        """Baum-Welch from a k-means start: the states' components start from k-means
        within each state's cluster (equal weights)."""
        n, t, d = z.shape
        flat = z.reshape(-1, d)
        rng = np.random.default_rng(seed)
        sample = flat[rng.choice(len(flat), size=min(len(flat), 20000), replace=False)]
        km = KMeans(n_clusters=states, n_init=2, random_state=seed).fit(sample)
        means = km.cluster_centers_
        variances = np.maximum(np.array([sample[km.labels_ == k].var(axis=0) if (km.labels_ == k).sum() > 1
                                         else np.ones(d) for k in range(states)]), VAR_FLOOR)
        log_weights = None
        if mixtures > 1:
            means, variances = _split_states(sample, km.labels_, means, variances, mixtures, seed)
            log_weights = np.full((states, mixtures), -math.log(mixtures))
        trans = np.log(np.full((states, states), 0.2 / max(states - 1, 1)) + np.eye(states) * (0.8 - 0.2 / max(states - 1, 1)))
        if states == 1:
            trans = np.zeros((1, 1))
        start = np.log(np.full(states, 1.0 / states))
        hmm = HMM(start, trans, means, variances, log_weights)
        for _ in range(iterations):
            hmm = hmm._reestimate(z)
        return hmm

    def _reestimate(self, z):
        """One Baum-Welch step with the scaled (probability-domain) recursions."""
        d = z.shape[2]
        k = len(self.start)
        gamma, xi, g = self._expectations(z)
        trans = np.log(np.maximum(xi / xi.sum(axis=1, keepdims=True), 1e-4))
        trans -= logsumexp(trans, axis=1, keepdims=True)
        start = np.log(np.maximum(gamma[:, 0].mean(axis=0), 1e-4))
        start -= logsumexp(start)
        zf = z.reshape(-1, d)
        m = self.mixtures
        w = g.sum(axis=0) + 1e-6
        means = (g.T @ zf) / w[:, None]
        variances = np.maximum((g.T @ (zf * zf)) / w[:, None] - means ** 2, VAR_FLOOR)
        w = w.reshape(k, m)
        log_weights = np.log(np.maximum(w / w.sum(axis=1, keepdims=True), 1e-3))
        log_weights -= logsumexp(log_weights, axis=1, keepdims=True)
        return HMM(start, trans, means.reshape(k, m, d), variances.reshape(k, m, d), log_weights)

    def _expectations(self, z):
        """The E-step over windows z (N, T, D): state posteriors gamma (N, T, K),
        expected transition counts xi (K, K) and component responsibilities
        (N * T, K * M), each frame's summing to 1."""
        n, t, d = z.shape
        k = len(self.start)
        comp = self.component_emission(z)
        em = _state_density(comp)
        peak = em.max(axis=2, keepdims=True)
        b = np.exp(em - peak)                       # (n, t, k) scaled emission likelihoods
        a_mat = np.exp(self.trans)
        alpha = np.empty((n, t, k))
        c = np.empty((n, t))
        x = np.exp(self.start)[None] * b[:, 0]
        c[:, 0] = x.sum(axis=1)
        alpha[:, 0] = x / c[:, 0, None]
        for i in range(1, t):
            x = (alpha[:, i - 1] @ a_mat) * b[:, i]
            c[:, i] = x.sum(axis=1)
            alpha[:, i] = x / c[:, i, None]
        beta = np.ones((n, t, k))
        for i in range(t - 2, -1, -1):
            beta[:, i] = ((b[:, i + 1] * beta[:, i + 1]) @ a_mat.T) / c[:, i + 1, None]
        gamma = alpha * beta
        gamma /= gamma.sum(axis=2, keepdims=True)
        xi = np.zeros((k, k))
        for i in range(t - 1):
            xi += alpha[:, i].T @ ((b[:, i + 1] * beta[:, i + 1]) / c[:, i + 1, None])
        xi *= a_mat
        # component responsibilities: state posterior times the component's share
        # (with one component the share is exp(0) = 1 and the weights stay log 1 = 0)
        g = (gamma[..., None] * np.exp(comp - em[..., None])).reshape(-1, k * self.mixtures)
        return gamma, xi, g

    def map_adapt(self, z, relevance, iterations=1):
        """A model of the windows z (N, T, D) MAP-adapted from this HMM (a universal
        background): the means and the mixture weights move toward the data's as
        far as it has frames to show for each component; the variances,
        transitions and start stay this model's.

        Per component with n frames' responsibility (soft counts) and data mean
        E[x] under it, alpha = n / (n + relevance):
            mean'   = alpha E[x] + (1 - alpha) mean
            weight' = alpha n / N_state + (1 - alpha) weight, normalised per state,
        N_state the frames of the component's state (with one state, every frame).
        `iterations` > 1 repeats the step from the adapted model's responsibilities,
        always toward the background's parameters."""
        k, m, d = self.means.shape
        zf = z.reshape(-1, d)
        cur = self
        for _ in range(iterations):
            _, _, g = cur._expectations(z)
            n = g.sum(axis=0)                                   # (K * M,) soft counts
            ex = (g.T @ zf) / np.maximum(n, 1e-10)[:, None]     # E[x] per component
            alpha = (n / (n + relevance))[:, None]
            means = (alpha * ex + (1 - alpha) * self.means.reshape(k * m, d)).reshape(k, m, d)
            n = n.reshape(k, m)
            state = np.maximum(n.sum(axis=1, keepdims=True), 1e-10)
            a = n / (n + relevance)
            w = a * n / state + (1 - a) * np.exp(self.log_weights)
            log_weights = np.log(np.maximum(w / w.sum(axis=1, keepdims=True), 1e-3))
            log_weights -= logsumexp(log_weights, axis=1, keepdims=True)
            cur = HMM(self.start.copy(), self.trans.copy(), means, self.variances.copy(), log_weights)
        return cur


def _state_density(comp):
    """(N, T, K, M) component terms -> (N, T, K) state log densities (their log-sum)."""
    return comp[..., 0] if comp.shape[3] == 1 else logsumexp(comp, axis=3)


def _split_states(sample, labels, means, variances, mixtures, seed):
    """Initial components of every state: k-means within the state's cluster, or the
    state's Gaussian with its mean moved by +-0.5 standard deviation where the cluster
    is too small to split."""
    k, d = means.shape
    mu = np.repeat(means[:, None, :], mixtures, axis=1)
    var = np.repeat(variances[:, None, :], mixtures, axis=1)
    for s in range(k):
        members = sample[labels == s]
        if len(members) >= 4 * mixtures:
            km = KMeans(n_clusters=mixtures, n_init=2, random_state=seed).fit(members)
            for j in range(mixtures):
                part = members[km.labels_ == j]
                mu[s, j] = km.cluster_centers_[j]
                if len(part) > 1:
                    var[s, j] = np.maximum(part.var(axis=0), VAR_FLOOR)
        else:
            offsets = np.linspace(-0.5, 0.5, mixtures)
            mu[s] = means[s] + offsets[:, None] * np.sqrt(variances[s])
    return mu, var


def scaled_forward(start, trans, em):
    """log P(window) for each window: (N,), with start (K,), trans[from, to] (K, K)
    log-probabilities and em (N, T, K) log emission densities (float recursions)."""
    peak = em.max(axis=2, keepdims=True)
    b = np.exp(em - peak)
    a_mat = np.exp(trans)
    x = np.exp(start)[None] * b[:, 0]
    total = peak[:, :, 0].sum(axis=1)
    for i in range(1, em.shape[1]):
        s = x.sum(axis=1, keepdims=True)
        total += np.log(s[:, 0])
        x = ((x / s) @ a_mat) * b[:, i]
    return total + np.log(x.sum(axis=1))


# ---- quantised decoder ----------------------------------------------------------------

class QuantDecoder:
    """An HMM as the decoder stores it: 16.16 transitions and constants, int16 means
    (1/4096 std) and precisions (sqrt(2^23) / sigma), per state and component."""

    def __init__(self, hmm):
        self.prec = np.clip(np.round(SQRT_2_23 / np.sqrt(hmm.variances)), 1, 32767).astype(np.int64)
        self.mean = np.clip(np.round(hmm.means * 4096), -32768, 32767).astype(np.int64)
        sigma_q = SQRT_2_23 / self.prec
        # a component's constant: its log weight and its Gaussian's normalisation
        const = hmm.log_weights - 0.5 * hmm.means.shape[2] * LOG_2PI - np.log(sigma_q).sum(axis=2)
        self.const = np.round(const * 65536).astype(np.int64)          # (K, M)
        self.start = np.round(hmm.start * 65536).astype(np.int64)
        self.trans = np.round(hmm.trans * 65536).astype(np.int64)   # [from, to]

    def to_json(self):
        k = len(self.start)
        rows = [[v / 65536 for v in self.start]]
        for j in range(k):                       # row 1 + j: into state j, column i: from i
            rows.append([self.trans[i, j] / 65536 for i in range(k)])
        rows.append([0.0] * k)                   # every state may end the window
        states = [{"constants": [int(c) / 65536 for c in self.const[s]],
                   "means": [[int(v) for v in row] for row in self.mean[s]],
                   "precisions": [[int(v) for v in row] for row in self.prec[s]]} for s in range(k)]
        return {"format": "dense", "transitions": rows, "states": states}


# ---- a whole model ------------------------------------------------------------------

class Model:
    def __init__(self, name, ring, weights, target, background):
        self.name = name
        self.ring = ring
        self.weights = weights          # (D, span) Q15 ints
        self.target = target            # HMM
        self.background = background    # HMM

    def frame_scores(self, feats, step=1, part="score"):
        """Float scores of a clip, frame by frame as the engine forms them.

        Returns (frames, values): frame f is scored over the projected vectors
        f - R + 1 .. f (frames from the fourth on; a shorter window early in the clip
        is left out: no model reports before its buffer is full anyway). part:
        "score" (target minus background), "target" or "background" (the mean
        negative log-likelihood per frame of one decoder).
        """
        y = project(self.weights, feats)
        ends = np.arange(self.ring + 2, len(y), step)
        out = np.empty(len(ends))
        for i in range(0, len(ends), 1024):
            z = normalise_windows(windows(y, self.ring, ends[i:i + 1024]))
            v = 0.0
            if part in ("score", "target"):
                v = self.target.nll_per_frame(z)
            if part in ("score", "background"):
                v = v - self.background.nll_per_frame(z) if part == "score" else self.background.nll_per_frame(z)
            out[i:i + 1024] = v
        return ends, out

    def to_json(self, threshold, curve):
        return {
            "name": self.name,
            "sample_rate": 16000,
            "buffer_len": self.ring * 256,
            "default_threshold": round(threshold, 4),
            "sensitivity_curve": [[int(p), round(t, 4)] for p, t in curve],
            "matrix": [{"start": SPAN_START, "weights": [int(v) for v in row]} for row in self.weights],
            "decoders": [QuantDecoder(self.target).to_json(), QuantDecoder(self.background).to_json()],
        }


def sensitivity_curve_span(threshold, least, most):
    """Nine points over positions 0..255 (least to most sensitive), linear on each half:
    position 0 gives `least`, 128 `threshold`, 255 `most` (least < threshold < most)."""
    pts = [0, 32, 64, 96, 128, 160, 192, 224, 255]
    return [(p, least + (threshold - least) * p / 128.0) if p <= 128
            else (p, threshold + (most - threshold) * (p - 128) / 127.0) for p in pts]


def sensitivity_curve(threshold, spread):
    """Nine points over positions 0..255 (least to most sensitive), linear in the
    threshold: position 128 gives `threshold`, 0 gives threshold - spread, 255 about
    threshold + spread."""
    pts = [0, 32, 64, 96, 128, 160, 192, 224, 255]
    return [(p, threshold + spread * (p - 128) / 128.0) for p in pts]
