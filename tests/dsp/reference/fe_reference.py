#!/usr/bin/env python3
"""Reference model of the engine's signal front end, written apart from the C++ code.

The feature front end (with its FFT, logarithm tables and level meter) and the spike
remover are transcribed from their rules in a different style: whole-array numpy
operations where the rules allow, Python's unbounded integers elsewhere, with every
wrap to 16, 32 or 64 bits written out where the rules keep only those bits. Constant
tables are computed here from their defining formulas in double precision.

Usage:
  fe_reference.py --make-clips    write the short test clips (clip_<rate>.wav) in this folder
  fe_reference.py --write-golden  compute the golden feature files (golden/*.txt)
  fe_reference.py --check         recompute them and compare with the committed files

A golden file has one line per frame t, as `zutool features` prints it:
  t spectrum_shift audio_level peak_level peak_band v0 ... v242
"""

import math
import os
import random
import sys
import wave

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
GOLDEN = os.path.join(HERE, "golden")
RATES = (8000, 16000, 44100)
FRAME_LENGTHS = (128, 256, 512)
CLIP_SAMPLES = 6144
# (rate, frame length, spike removal) of every golden file.
CASES = [(r, n, False) for r in RATES for n in FRAME_LENGTHS] + [(r, 256, True) for r in RATES]


# ---- Integer widths ----

def s16(x):
    return ((x + 0x8000) & 0xFFFF) - 0x8000


def s32(x):
    return ((x + 0x80000000) & 0xFFFFFFFF) - 0x80000000


def u32(x):
    return x & 0xFFFFFFFF


def u64(x):
    return x & 0xFFFFFFFFFFFFFFFF


def s64(x):
    return ((x + (1 << 63)) & 0xFFFFFFFFFFFFFFFF) - (1 << 63)


def div_trunc(a, b):
    """Integer division rounding towards zero, as C does."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def clz32(x):
    return 32 - u32(x).bit_length()


# ---- Constant tables from their formulas ----

def round_half_up(x):
    return int(math.floor(x + 0.5))


def q15(v):
    return min(round_half_up(v * 32768.0), 32767)


LOG2_FRAC = [round_half_up(65536.0 * math.log2(1.0 + (i + 0.5) / 64.0)) for i in range(64)]
EXP2_FRAC = [int(math.floor(2.0 ** 31 * 2.0 ** ((i + 0.5) / 64.0))) for i in range(64)]
RECIPROCAL = [min(-(-(1 << 32) // (k + 1)), 0xFFFFFFFF) for k in range(16)]
DCT = [[min(int(math.trunc(32768.0 * math.cos(math.pi * i * (k + 0.5) / 16.0))), 32767)
        for k in range(16)] for i in range(16)]


def kaiser_half(n):
    big_n = 2 * n
    mid = (big_n - 1) / 2.0
    m = np.arange(n, dtype=np.float64)
    w = np.i0(3.0 * np.sqrt(1.0 - ((m - mid) / mid) ** 2)) / np.i0(3.0)
    return np.floor(32768.0 * w + 0.5).astype(np.int64)


def fft_tables():
    m = np.arange(256)
    theta = 2.0 * np.pi * m / 1024.0
    tw = {}
    for name, f in (("c1", np.cos(theta)), ("s1", np.sin(theta)), ("c2", np.cos(2 * theta)),
                    ("s2", np.sin(2 * theta)), ("c3", np.cos(3 * theta)), ("s3", np.sin(3 * theta))):
        tw[name] = np.array([q15(v) for v in f], dtype=np.int64)
    phi = 2.0 * np.pi * np.arange(257) / 1024.0
    real = {
        "ka": np.array([q15(v) for v in (1.0 - np.sin(phi)) / 2.0], dtype=np.int64),
        "kb": np.array([q15(v) for v in -np.cos(phi) / 2.0], dtype=np.int64),
        "kc": np.array([q15(v) for v in (1.0 + np.sin(phi)) / 2.0], dtype=np.int64),
    }
    return tw, real


TW, REAL_TW = fft_tables()
KAISER = {n: kaiser_half(n) for n in FRAME_LENGTHS}
FILTER_EDGES = {
    128: [3, 6, 9, 13, 17, 21, 27, 32, 39, 46, 54, 64, 74, 85, 98, 112, 128],
    256: [4, 8, 13, 18, 25, 32, 41, 51, 63, 76, 92, 110, 131, 156, 185, 218, 256],
    512: [4, 8, 14, 21, 29, 39, 52, 67, 86, 110, 138, 173, 217, 270, 334, 414, 512],
}
# frame length: band count, first band edge, flatness start (16.16 bins), flatness bands,
# slope low bins, level ring length
SETUP = {
    128: (25, 131072, 524288, 15, 2, 63),
    256: (29, 131072, 524288, 19, 2, 63),
    512: (34, 95108, 380436, 25, 1, 86),
}


# ---- Logarithms and roots ----

def al_log2(v):
    v = u32(v)
    if v == 0:
        return -0x80000000
    z = clz32(v)
    i = (u32(v << z) >> 25) & 63
    return ((31 - z) << 16) + LOG2_FRAC[i]


def log2_64(v):
    v = u64(v)
    z = 64 - v.bit_length()
    i = (u64(v << z) >> 57) & 63
    return ((63 - z) << 16) | LOG2_FRAC[i]


def zu_sqrt(v):
    """Bit-by-bit root keeping a bit only while the square stays strictly below v."""
    if v == 0:
        return 0
    k = (v.bit_length() - 1) // 2
    r = 1 << k
    for bit in range(k - 1, -1, -1):
        t = r | (1 << bit)
        if t * t < v:
            r = t
    return r


def maxz(v):
    return max(v, 0)


# ---- FFT ----

def digit_reverse(g, bits):
    digits = bits // 2
    r = np.zeros_like(g)
    for d in range(digits):
        r = (r << 2) | ((g >> (2 * d)) & 3)
    if bits & 1:
        r = (r << 1) | ((g >> (bits - 1)) & 1)
    return r


def first_pass(re, im, n):
    g = np.arange(0, n, 4)
    r = digit_reverse(g, n.bit_length() - 1)
    q = n // 4
    x = [(re[r + i * q], im[r + i * q]) for i in range(4)]
    a = (x[0][0] - x[2][0], x[0][1] - x[2][1])
    s02 = (x[0][0] + x[2][0], x[0][1] + x[2][1])
    d = (x[1][0] - x[3][0], x[1][1] - x[3][1])
    s13 = (x[1][0] + x[3][0], x[1][1] + x[3][1])
    out_re = np.zeros(n, dtype=np.int64)
    out_im = np.zeros(n, dtype=np.int64)
    out_re[g], out_im[g] = s16((s02[0] + s13[0]) >> 2), s16((s02[1] + s13[1]) >> 2)
    out_re[g + 1], out_im[g + 1] = s16((a[0] + d[1]) >> 2), s16((a[1] - d[0]) >> 2)
    out_re[g + 2], out_im[g + 2] = s16((s02[0] - s13[0]) >> 2), s16((s02[1] - s13[1]) >> 2)
    out_re[g + 3], out_im[g + 3] = s16((a[0] - d[1]) >> 2), s16((a[1] + d[0]) >> 2)
    return out_re, out_im


def radix4_pass(re, im, a, n, step):
    idx = (np.arange(0, n, 4 * a)[:, None] + np.arange(a)[None, :]).ravel()
    m = np.tile(np.arange(a) * step // 6, n // (4 * a))
    x = [(re[idx + i * a], im[idx + i * a]) for i in range(4)]

    def rot(c, s, v):  # v times the conjugate twiddle, times 2^14
        return (c[m] * v[0] + s[m] * v[1]) >> 1, (c[m] * v[1] - s[m] * v[0]) >> 1

    t1, t2, t3 = rot(TW["c1"], TW["s1"], x[1]), rot(TW["c2"], TW["s2"], x[2]), rot(TW["c3"], TW["s3"], x[3])
    p_re, p_im = x[0][0] * 16384 + 32768, x[0][1] * 16384 + 32768
    re[idx] = s16((p_re + t2[0] + t1[0] + t3[0]) >> 16)
    im[idx] = s16((p_im + t2[1] + t1[1] + t3[1]) >> 16)
    re[idx + a] = s16((p_re - t2[0] + (t1[1] - t3[1])) >> 16)
    im[idx + a] = s16((p_im - t2[1] - (t1[0] - t3[0])) >> 16)
    re[idx + 2 * a] = s16((p_re + t2[0] - (t1[0] + t3[0])) >> 16)
    im[idx + 2 * a] = s16((p_im + t2[1] - (t1[1] + t3[1])) >> 16)
    re[idx + 3 * a] = s16((p_re - t2[0] - (t1[1] - t3[1])) >> 16)
    im[idx + 3 * a] = s16((p_im - t2[1] + (t1[0] - t3[0])) >> 16)


def radix2_pass(re, im, a, n, step):
    idx = (np.arange(0, n, 2 * a)[:, None] + np.arange(a)[None, :]).ravel()
    m = np.tile(np.arange(a) * step // 6, n // (2 * a))
    c, s = TW["c2"][m], TW["s2"][m]
    x1_re, x1_im = re[idx + a], im[idx + a]
    t_re, t_im = c * x1_re + s * x1_im, c * x1_im - s * x1_re
    p_re, p_im = re[idx] * 32768 + 32768, im[idx] * 32768 + 32768
    re[idx], im[idx] = s16((p_re + t_re) >> 16), s16((p_im + t_im) >> 16)
    re[idx + a], im[idx + a] = s16((p_re - t_re) >> 16), s16((p_im - t_im) >> 16)


def fft_real(x):
    """X[k] / N for k = 0 .. N/2 of N real samples, as two int64 arrays."""
    big_n = len(x)
    n = big_n // 2
    re, im = first_pass(x[0::2].astype(np.int64), x[1::2].astype(np.int64), n)
    a, step = 4, 384
    while 4 * a <= n:
        radix4_pass(re, im, a, n, step)
        step //= 4
        a *= 4
    if 2 * a <= n:
        radix2_pass(re, im, a, n, step)
    re, im = np.append(re, re[0]), np.append(im, im[0])
    k = np.arange(big_n // 4 + 1)
    m = k * 1024 // big_n
    ka, kb, kc = REAL_TW["ka"][m], REAL_TW["kb"][m], REAL_TW["kc"][m]
    p_re, p_im, q_re, q_im = re[k], im[k], re[n - k], im[n - k]
    sum_im, diff_re = p_im + q_im, p_re - q_re
    lo_re = s16((ka * p_re + kc * q_re - kb * sum_im + 32768) >> 16)
    lo_im = s16((ka * p_im - kc * q_im + kb * diff_re + 32768) >> 16)
    hi_re = s16((ka * q_re + kc * p_re + kb * sum_im + 32768) >> 16)
    hi_im = s16((ka * q_im - kc * p_im + kb * diff_re + 32768) >> 16)
    re[k], im[k] = lo_re, lo_im
    re[n - k], im[n - k] = hi_re, hi_im  # at k = N/4 this second write is the one kept
    return re, im


# ---- Feature front end ----

class FrontEnd:
    def __init__(self, rate, n):
        self.rate, self.n = rate, n
        (self.bands, self.first_edge, self.flat_start, self.flat_bands, self.slope_low,
         self.level_len) = SETUP[n]
        self.window = KAISER[n]
        self.edges = FILTER_EDGES[n]
        self.slots = [[0] * 256 for _ in range(3)]
        self.slot = 0
        self.prev = np.zeros(n, dtype=np.int64)
        self.last = 0
        self.ring = [0] * 128
        self.ring_pos = 0

    def process(self, x):
        n = self.n
        v = [0] * 256
        # Pre-emphasis against the previous raw sample.
        raw_prev = np.concatenate(([self.last], x[:-1])).astype(np.int64)
        cur = np.clip(x.astype(np.int64) - ((raw_prev * 31130) >> 15), -32768, 32767)
        self.last = int(x[-1])
        # Window rising over the previous frame and falling over this one; block shift.
        prods = np.concatenate((self.window * self.prev, cur * self.window[::-1]))
        marks = 0
        for q in prods.tolist():
            marks |= q ^ (q >> 1)
        e = 0 if marks == 0 else max(0, 17 - clz32(marks))
        S = 16 - e
        re, im = fft_real(s16(prods >> e))
        P = [s32(a * a + b * b) for a, b in zip(re.tolist(), im.tolist())]

        # Quarter-octave bands over fractional edges (16.16 bins).
        energy = []
        lo, hi = 0, self.first_edge
        for b in range(self.bands):
            if b == self.bands - 1:
                hi = n << 16
            lb, hb = lo >> 16, hi >> 16
            if lb == hb:
                acc = (P[lb] * (hi - lo) + 32768) >> 16 if lo < hi else 0
            else:
                acc = (P[lb] * (65536 - (lo & 0xFFFF)) + 32768) >> 16
                acc += sum(P[lb + 1:hb])
                acc += (P[hb] * (hi & 0xFFFF) + 32768) >> 16
            energy.append(u32((acc + 32) >> 6))
            lo, hi = hi, (77936 * hi + 32768) >> 16

        # Band log energies in 1/512 log2, normalised to length 32768.
        logs = []
        for E in energy:
            E = E or 1
            z = clz32(E)
            top = (E << (z - 15)) if z > 15 else (E >> (15 - z))
            t = top & 0xFFFF
            q = ((t * t >> 6) + 6146 * t + 196608) // (4 * t + 393216)
            r = (q * 94548 + 32768) >> 16
            logs.append((((7 - z) << 10) - (S << 11) + 1 + r) >> 1)
        total = sum(l * l for l in logs)
        if total >= 1024:
            A = zu_sqrt(u32((total + 512) >> 10))
            g = ((A >> 1) + (1 << 26)) // A
            logs = [(g * l + 32768) >> 16 for l in logs]
        v[:self.bands] = [s16(l) for l in logs]

        # Triangular filters: one accumulator per filter takes its rising and falling half.
        acc = [0] * 17
        L = []
        start = 0
        for k, end in enumerate(self.edges):
            d = end - start
            s = 65536 // d
            for j in range(d):
                p = P[start + j]
                acc[k] += p * s * j
                if k > 0:
                    acc[k - 1] += p * (65536 - s * j)
            if k > 0:
                L.append(al_log2(u32((acc[k - 1] >> 16) + 1)) - (S << 17))
            start = end
        for i in range(16):
            cep = (sum(L[k] * DCT[i][k] for k in range(16)) + 16384) >> 15
            v[34 + i] = s16((cep + 512) >> 10)

        # Zero crossings: sign-bit changes.
        neg = cur < 0
        v[50] = int(np.count_nonzero(neg[1:] != neg[:-1]))

        # Harmonic peak over bins 1 .. K-1 (unsigned 32-bit sums).
        K = div_trunc(2 * n * (2000 if self.rate > 11999 else 1000) + self.rate // 2, self.rate)
        U = [u32(p) for p in P]
        best, peak = u32(2 * U[0] + U[1]), 0
        for k in range(1, K):
            h = u32(U[k] + (u32(U[2 * k] + U[2 * k + 1] + 1) >> 1)
                    + (u32(U[3 * k] + 2 * U[3 * k + 1] + U[3 * k + 2] + 2) >> 2))
            if h > best:
                best, peak = h, k
        v[51] = peak
        v[52] = s16(s32(al_log2(u32(best + 1)) - (S << 17)) >> 8)

        # Spectral slope: regression of power on bin index, over the mean power.
        D = (P[0] >> 1) + sum(P[1:self.slope_low])
        H = D
        for k in range(self.slope_low, n):
            D += P[k]
            H += k * P[k]
        I = P[n] >> 1
        T = D + I
        H += n * I
        M = T >> (n.bit_length() - 1)
        slope = 0
        if T != 0:
            Sk = (n >> 1) * (n + 1)
            Skk = u32(n * (n + 1) * (2 * n + 1)) // 6
            N1 = n * (n * H - Sk * T)
            O = n * Skk - Sk * Sk
            Lden = log2_64(O * T)
            if N1 > 0:
                slope = maxz(log2_64(N1) + 1048576 - Lden) >> 8
            elif N1 < 0:
                slope = (-maxz(log2_64(-N1) + 1048576 - Lden)) >> 8
        v[53] = s16(slope)

        # RMS.
        v[54] = s16((zu_sqrt(u32(M)) * 32) >> S)

        # Amplitude-histogram entropy over both frames.
        both = np.concatenate((cur, self.prev))
        sign = (both < 0).astype(np.int64)
        dist = 32767 - (both ^ -sign)
        d2 = (dist * dist) >> 15
        counts = np.bincount(128 * sign + ((d2 * d2) >> 23), minlength=256).tolist()
        B = 32 - clz32(n)  # log2(2n)
        ent = 0
        for c in counts:
            if c:
                ent += (c * (al_log2(c) - B * 65536)) >> B
        v[55] = s16((-ent) >> 5)

        # Spectral flatness per band: geometric over arithmetic mean, Q15.
        c = self.flat_start
        for j in range(self.flat_bands):
            first = (62259 * c - (1 << 31)) >> 32
            c_next = (77936 * c + 32768) >> 16
            last = (68813 * c_next - (1 << 31)) >> 32
            h, g = 0, 1
            if j >= 8:
                h = (j + 4 - 8) >> 2
                g = 1 << h
                last = first - 1 + ((last - first + 1 + g // 2) & -g)
            T, Lsum, O = 0, 0, 0
            s = first
            while True:
                avg = u32((sum(P[s:s + g]) + g // 2) >> h)
                T = u32(T + avg)
                Lsum = s32(Lsum + al_log2(u32(avg + 1)))
                O += 1
                s += g
                if s > last:
                    break
            A = (T * RECIPROCAL[O - 1]) >> 32
            flat = 32767
            if A != 0:
                G = div_trunc(Lsum + O // 2, O)
                Gm = EXP2_FRAC[(G >> 10) & 63] >> (31 - (G >> 16))
                z = clz32(Gm)
                R = (Gm << z) // (A >> (15 - z)) if z <= 14 else (Gm << 15) // A
                flat = min(R, 32767)
            v[56 + j] = flat
            c = c_next

        # This frame's static part; the previous frame's vector gets its deltas.
        self.slots[self.slot] = v
        new, mid, old = v, self.slots[(self.slot + 2) % 3], self.slots[(self.slot + 1) % 3]
        for i in range(81):
            mid[81 + i] = s16((new[i] + 1 - old[i]) >> 1)
            mid[162 + i] = s16((new[i] + old[i] + 2 - 2 * mid[i]) >> 2)
        self.prev = cur

        # Level meter.
        e_max, peak_band = 0, 0
        for b, E in enumerate(energy):
            if E >= e_max:
                e_max, peak_band = E, b
        self.ring[self.ring_pos] = u32((sum(energy) << 8) >> (2 * S))
        peak_level = s32((197283 * (al_log2(u32(e_max + 1)) - (S << 17)) - 400803299328) >> 16)
        R = sum(self.ring[:self.level_len])
        mean_log = al_log2(u32(((R + 8) >> 4) + 1)) - al_log2(self.level_len)
        audio_level = s32((197283 * mean_log - 452519854080) >> 16)
        self.ring_pos = (self.ring_pos + 1) % self.level_len
        self.slot = (self.slot + 1) % 3
        return [S, audio_level, peak_level, peak_band] + mid[:243]


# ---- Spike remover ----

SPIKE_TEMPLATE = [1844, 1614, 1416, 1524, 1752, 1684, 1840, 1938, 1848, 1728, 1642, 1702,
                  1540, 1444, 1462, 36198, 65534, 15542, 2940, 1670, 1996, 2212, 2322, 2270,
                  2170, 2038, 1952, 1810, 1522, 1492, 1618, 1776, 1758]


class SpikeRemover:
    """The window statistics recomputed from the last 33 received samples at every step."""

    def __init__(self):
        self.received = [0] * 32  # the ring starts full of zeros

    def process(self, frame):
        out = list(frame)
        for i, x in enumerate(frame):
            self.received.append(x)
            w = self.received[-33:]
            total = sum(w)
            squares = sum(s * s for s in w)
            corr = sum(t * s for t, s in zip(SPIKE_TEMPLATE, w))
            den = s64(77123 * s64(squares - (s64(993 * u64(total * total)) >> 16)))
            mc = s32(u64(993 * 171798 * u64(total << 16)) >> 32)
            cc = corr - mc
            r = s32(div_trunc(s64(u64(cc * cc)), den)) if den != 0 else 0
            if i > 17 and r > 45875:
                a, b = out[i - 18], out[i - 14]
                d = s16(div_trunc(b - a, 5))
                out[i - 17], out[i - 16], out[i - 15] = s16(a + d), s16(a + 2 * d), s16(a + 3 * d)
        return np.array(out, dtype=np.int64)


# ---- Clips and golden files ----

def clip_path(rate):
    return os.path.join(HERE, "clip_%d.wav" % rate)


def golden_path(rate, n, spike):
    return os.path.join(GOLDEN, "fe_%d_%d%s.txt" % (rate, n, "_despiked" if spike else ""))


def make_clip(rate):
    """Eight scenes of 768 samples: silence, faint noise, a tone, noise with clicks, a
    clipped square wave, alternating full scale then a tone near Nyquist, a decaying burst,
    and two tones over noise."""
    rnd = random.Random(rate)
    x = []
    seg = CLIP_SAMPLES // 8
    for i in range(CLIP_SAMPLES):
        scene, t = divmod(i, seg)
        if scene == 0:
            s = 0
        elif scene == 1:
            s = rnd.randint(-40, 40)
        elif scene == 2:
            s = 12000 * math.sin(2 * math.pi * 1000 * i / rate)
        elif scene == 3:
            s = rnd.randint(-300, 300)
            if t % 37 == 20:
                s = rnd.choice((-1, 1)) * rnd.randint(5000, 32767)
        elif scene == 4:
            s = 32767 if (t // 20) % 2 else -32768
        elif scene == 5:
            s = (32767 if t % 2 else -32768) if t < seg // 2 else \
                20000 * math.sin(2 * math.pi * 0.45 * rate * i / rate)
        elif scene == 6:
            s = rnd.randint(-30000, 30000) * math.exp(-t / 120.0)
        else:
            s = (6000 * math.sin(2 * math.pi * 440 * i / rate)
                 + 3000 * math.sin(2 * math.pi * 2500 * i / rate) + rnd.randint(-500, 500))
        x.append(max(-32768, min(32767, int(round(s)))))
    with wave.open(clip_path(rate), "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(np.array(x, dtype="<i2").tobytes())


def read_clip(rate):
    with wave.open(clip_path(rate), "rb") as w:
        assert w.getnchannels() == 1 and w.getsampwidth() == 2 and w.getframerate() == rate
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").astype(np.int64)


def feature_lines(rate, n, spike):
    x = read_clip(rate)
    fe = FrontEnd(rate, n)
    remover = SpikeRemover() if spike else None
    lines = []
    for t in range(len(x) // n):
        frame = x[t * n:(t + 1) * n]
        if remover:
            frame = remover.process(frame.tolist())
        lines.append(" ".join(str(int(f)) for f in [t] + fe.process(frame)) + "\n")
    return "".join(lines)


def main(argv):
    mode = argv[1] if len(argv) > 1 else "--check"
    if mode == "--make-clips":
        for rate in RATES:
            make_clip(rate)
        return 0
    if mode == "--write-golden":
        os.makedirs(GOLDEN, exist_ok=True)
        for rate, n, spike in CASES:
            with open(golden_path(rate, n, spike), "w") as f:
                f.write(feature_lines(rate, n, spike))
        return 0
    if mode != "--check":
        print(__doc__)
        return 2
    failures = 0
    for rate, n, spike in CASES:
        name = os.path.basename(golden_path(rate, n, spike))
        with open(golden_path(rate, n, spike)) as f:
            want = f.read().splitlines()
        got = feature_lines(rate, n, spike).splitlines()
        if got == want:
            print("ok   %s (%d frames)" % (name, len(got)))
            continue
        failures += 1
        if len(got) != len(want):
            print("FAIL %s: %d lines, golden file has %d" % (name, len(got), len(want)))
            continue
        t = next(i for i in range(len(got)) if got[i] != want[i])
        g, w = got[t].split(), want[t].split()
        field = next(i for i in range(len(g)) if g[i] != w[i])
        print("FAIL %s: frame %d, field %d: model %s, golden %s" % (name, t, field, g[field], w[field]))
    # The clips must exercise the spike remover: its golden files differ from the plain ones.
    for rate in RATES:
        with open(golden_path(rate, 256, False)) as plain, open(golden_path(rate, 256, True)) as fixed:
            if plain.read() == fixed.read():
                print("FAIL clip_%d.wav: spike removal changes nothing" % rate)
                failures += 1
    print("%d passed, %d failed" % (len(CASES) + len(RATES) - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
